/*
 * Converts impulse responses between sample rates with one-shot libsoxr calls, then rescales the
 * taps so that the filter gain survives. Both precisions use the same quality recipe but report
 * failure differently: the single-precision path returns false, the double-precision path throws.
 * The remaining functions steer or report the library's choice of engine.
 */
#include "design/Resample.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace Resample
{
namespace
{
// Shared by the conversions and getEngineName(), so the reported engine is chosen for the same
// quality.
soxr_quality_spec_t getQuality()
{
    return soxr_quality_spec(SOXR_VHQ | SOXR_LINEAR_PHASE, 0);
}
} // namespace

bool resampleResponse(const float* input, int inputs, double inputRate, float* output, int outputs, double outputRate) noexcept
{
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = getQuality();
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    size_t inputDone = 0, outputDone = 0;
    const soxr_error_t error = soxr_oneshot(inputRate, outputRate, 1, input, (size_t) inputs, &inputDone, output, (size_t) outputs,
                                            &outputDone, &io, &quality, &runtime);
    if (error != nullptr)
        return false;
    // The converter may deliver fewer samples than asked for, and the caller's buffer may hold old
    // data beyond them.
    std::fill(output + outputDone, output + outputs, 0.0f);
    // Going from 48000 to 96000 Hz gives about twice as many taps, so each is halved to keep their
    // sum.
    const float scale = (float) (inputRate / outputRate);
    for (int i = 0; i < outputs; ++i)
        output[i] *= scale;
    return true;
}

int getOutputLength(int inputLength, double inputRate, double outputRate)
{
    // 512 taps from 48000 to 44100 Hz give 470.4, hence 471. The small subtraction stops a
    // rounding error just above a whole number from adding a tap.
    return (int) std::ceil(inputLength * outputRate / inputRate - 1.0e-9);
}

std::vector<double> resampleFilter(const std::vector<double>& input, double inputRate, double outputRate)
{
    const int outputLength = getOutputLength((int) input.size(), inputRate, outputRate);
    // The zeros stand for any samples at the end that the converter does not deliver.
    std::vector<double> output((size_t) outputLength, 0.0);

    const auto io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    const auto quality = getQuality();
    const auto runtime = soxr_runtime_spec(1);
    size_t inputDone = 0, outputDone = 0;
    const soxr_error_t error = soxr_oneshot(inputRate, outputRate, 1, input.data(), input.size(), &inputDone, output.data(), output.size(),
                                            &outputDone, &io, &quality, &runtime);
    if (error != nullptr)
        throw std::runtime_error(std::string("resampling failed: ") + error);
    const double scale = inputRate / outputRate;
    for (auto& sample : output)
        sample *= scale;
    return output;
}

// The last argument of setenv replaces a value already present in the environment.
void useScalarCode()
{
    // The library chooses vector code at run time unless told not to.
    setenv("SOXR_USE_SIMD", "0", 1);
}

std::string getEngineName()
{
    soxr_error_t error = nullptr;
    const auto io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    const auto quality = getQuality();
    const auto runtime = soxr_runtime_spec(1);
    // A throwaway resampler is needed because the engine is chosen on creation. Its
    // double-precision format matches resampleFilter(), not resampleResponse().
    soxr_t resampler = soxr_create(48000.0, 44100.0, 1, &error, &io, &quality, &runtime);
    if (resampler == nullptr)
        return "unavailable";
    std::string name = soxr_engine(resampler);
    soxr_delete(resampler);
    return name;
}
} // namespace Resample
