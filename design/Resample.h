#pragma once

// Band-limited rate conversion of one impulse response (very high quality, linear
// phase): `outputs` samples at outputRate, aligned with the input and scaled by
// the rate ratio so that the response keeps its frequency response. Samples the
// converter does not produce are zero. False when the converter fails.
//
// Threads: any thread but the audio thread (the converter allocates).
bool resampleResponse(const float* input, int inputs, double inputRate, float* output, int outputs, double outputRate) noexcept;
