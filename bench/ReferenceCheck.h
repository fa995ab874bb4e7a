#pragma once

#include "BenchRenderers.h"
#include "BenchSignals.h"

#include <vector>

// Checks a renderer against a direct time-domain convolution (in double precision)
// of the same noise input with the same filters.
//
// The renderer starts from rest and is fed the input from sample 0 on. Its output
// is compared with the reference in a few windows of convolution time t (the first
// one includes the leading silence, t < 0; one lies near the middle of the filter;
// one lies past its end, where every partition contributes), output sample t + lag
// against reference sample t. The lag is not assumed: it is the shift in
// 0..2048 that best matches the first window, and it must come out as the
// latency every renderer promises, 512 samples.
//
// Error measure: the largest absolute difference over all windows and both ears,
// divided by the RMS of the reference output there (t >= 0). Tolerance 1e-4.
struct CheckResult
{
    int lag = -1;
    double maxError = 0.0; // relative to the reference RMS
    double rmsError = 0.0; // relative to the reference RMS
    bool passed = false;
};

class ReferenceCheck
{
public:
    static constexpr double tolerance = 1.0e-4;
    static constexpr int maxLag = 2048;

    ReferenceCheck(const BenchSignals::FilterSet& filters, int channelCount);

    CheckResult run(Renderer& renderer, int blockSize) const;

private:
    struct Window
    {
        int start;
        int length;
    };

    void computeReference(const BenchSignals::FilterSet& filters);

    int channels;
    std::vector<Window> windows;
    int totalSamples;
    BenchSignals::MultiChannelSignal input;
    std::vector<double> reference[BenchSignals::numEars]; // all windows, one after the other
};
