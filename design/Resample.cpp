#include "design/Resample.h"

#include <soxr.h>

#include <algorithm>

bool resampleResponse(const float* input, int inputs, double inputRate, float* output, int outputs, double outputRate) noexcept
{
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ | SOXR_LINEAR_PHASE, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    size_t inputDone = 0, outputDone = 0;
    const soxr_error_t error = soxr_oneshot(inputRate, outputRate, 1, input, (size_t) inputs, &inputDone, output, (size_t) outputs,
                                            &outputDone, &io, &quality, &runtime);
    if (error != nullptr)
        return false;
    std::fill(output + outputDone, output + outputs, 0.0f);
    const float scale = (float) (inputRate / outputRate);
    for (int i = 0; i < outputs; ++i)
        output[i] *= scale;
    return true;
}
