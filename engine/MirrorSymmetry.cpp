/*
 * Checks a two-ear filter set one channel at a time, giving up at the first channel whose ears
 * differ by more than its own peak allows.
 */
#include "engine/MirrorSymmetry.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

bool MirrorSymmetry::isMirrorImage(const float* taps, int channels, int length, int stride) noexcept
{
    for (int c = 0; c < channels; ++c)
    {
        const float* left = taps + (size_t) c * (size_t) stride;
        const float* right = taps + (size_t) (channels + c) * (size_t) stride;
        const float s = (float) sign(c);
        float peak = 0.0f, worst = 0.0f;
        for (int i = 0; i < length; ++i)
        {
            const float l = left[i], r = right[i];
            // Without this test a NaN would pass unnoticed, since std::max keeps its first
            // argument when the comparison with NaN is false.
            if (! std::isfinite(l) || ! std::isfinite(r))
                return false;
            peak = std::max(peak, std::max(std::abs(l), std::abs(r)));
            worst = std::max(worst, std::abs(r - s * l));
        }
        // Strictly greater, so an all-zero channel (0 > 0) still counts as mirrored.
        if (worst > relativeTolerance * peak)
            return false;
    }
    return true;
}
