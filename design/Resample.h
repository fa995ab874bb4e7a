#pragma once

#include <string>
#include <vector>

// Band-limited sample-rate conversion of impulse responses and filters with
// libsoxr: very high quality, linear phase, one thread. The output is aligned
// with the input (a tap at time t seconds stays at t) and scaled by the rate
// ratio inputRate / outputRate, so that a filter keeps its frequency response
// (its gain is the sum of its taps).
//
// Threads: any thread but the audio thread (the converter allocates).
// useScalarCode() changes a process-wide setting: call it before any other
// thread converts.
namespace Resample
{
// A response in single precision: `outputs` samples at outputRate. Samples the
// converter does not produce are zero. False when the converter fails.
bool resampleResponse(const float* input, int inputs, double inputRate, float* output, int outputs, double outputRate) noexcept;

// A filter in double precision: getOutputLength(input.size(), ...) samples.
// Throws std::runtime_error when the converter fails.
std::vector<double> resampleFilter(const std::vector<double>& input, double inputRate, double outputRate);

int getOutputLength(int inputLength, double inputRate, double outputRate);

// Keeps the library to its scalar code paths for the rest of the process, so
// that a conversion rounds alike on every machine (the offline table designer
// needs that for tables reproducible bit for bit).
void useScalarCode();

// Name of the conversion engine the library picks, for a log.
std::string getEngineName();
} // namespace Resample
