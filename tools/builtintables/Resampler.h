#pragma once

#include <string>
#include <vector>

// Band-limited sample-rate conversion of short filters with libsoxr (very high
// quality, linear phase, double precision, one thread, scalar code paths so the
// result does not depend on the machine's vector unit).
//
// The output is aligned with the input: a tap at time t seconds stays at t.
//
// Threads: plain functions; call from one thread at a time (the scalar-path
// switch is process-wide).
namespace Resampler
{
// Must be called once before the first resample (sets the library's scalar paths).
void configure();

// Name of the conversion engine the library picked, for the log.
std::string getEngineName();

// The input converted to outputRate: getOutputLength(input.size(), ...) samples.
// A filter keeps its frequency response: the samples are scaled by
// inputRate / outputRate, since a filter's gain is the sum of its taps.
std::vector<double> resampleFilter(const std::vector<double>& input, double inputRate, double outputRate);

int getOutputLength(int inputLength, double inputRate, double outputRate);
} // namespace Resampler
