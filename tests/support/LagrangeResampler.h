#pragma once

#include <algorithm>

// Stream resampling by Lagrange interpolation through the five most recent input
// samples, with the arithmetic of the framework's LagrangeInterpolator (the same
// history, start position, coefficient products and summation order), so that the
// engine resamples exactly as the plug-in framework would without depending on it.
// The output lags the input by two input samples.
//
// Threads: none of its own; one object per stream, used by one thread at a time.
// process() allocates nothing.
class LagrangeResampler
{
public:
    LagrangeResampler() noexcept { reset(); }

    // Forget the stream: history of zeros, next output at the next input sample.
    void reset() noexcept
    {
        std::fill(history, history + historySize, 0.0f);
        writeIndex = 0;
        position = 1.0;
    }

    // Produces numOutput samples, reading speedRatio input samples per output
    // sample from `input`; inputs at or beyond numInput are taken as zero.
    // Returns how many input samples were consumed (zeros included).
    int process(double speedRatio, const float* input, int numInput, float* output, int numOutput) noexcept
    {
        int used = 0;
        double pos = position;
        for (int i = 0; i < numOutput; ++i)
        {
            while (pos >= 1.0)
            {
                push(used < numInput ? input[used] : 0.0f);
                ++used;
                pos -= 1.0;
            }
            output[i] = valueAt((float) pos);
            pos += speedRatio;
        }
        position = pos;
        return used;
    }

private:
    static constexpr int historySize = 5;

    void push(float value) noexcept
    {
        history[writeIndex] = value;
        if (++writeIndex == historySize)
            writeIndex = 0;
    }

    // Sample k (0 oldest .. 4 newest) sits at time k - 2 relative to the point of
    // interest; its weight is the product over j != k of ((j - 2) - offset) / (j - k),
    // multiplied in order of j, each factor formed as ((j - 2) - offset) * (1 / (j - k)).
    template <int k> static float weighted(float value, float offset) noexcept
    {
        factor<0 - k>(value, -2.0f - offset);
        factor<1 - k>(value, -1.0f - offset);
        factor<2 - k>(value, 0.0f - offset);
        factor<3 - k>(value, 1.0f - offset);
        factor<4 - k>(value, 2.0f - offset);
        return value;
    }

    template <int d> static void factor(float& value, float numerator) noexcept
    {
        if constexpr (d != 0)
            value *= numerator * (1.0f / (float) d);
    }

    float valueAt(float offset) const noexcept
    {
        int index = writeIndex;
        float result = 0.0f;
        result += weighted<0>(history[index], offset);
        index = index == historySize - 1 ? 0 : index + 1;
        result += weighted<1>(history[index], offset);
        index = index == historySize - 1 ? 0 : index + 1;
        result += weighted<2>(history[index], offset);
        index = index == historySize - 1 ? 0 : index + 1;
        result += weighted<3>(history[index], offset);
        index = index == historySize - 1 ? 0 : index + 1;
        result += weighted<4>(history[index], offset);
        return result;
    }

    float history[historySize];
    int writeIndex = 0;
    double position = 1.0;
};
