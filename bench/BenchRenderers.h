#pragma once

#include "BenchSignals.h"

#include <memory>

// The convolvers under test behind one streaming interface: 64 channel buffers
// in (channels at or beyond the configured count hold silence), two ears out,
// any block size up to 8192, 512 samples of latency.

enum class Implementation
{
    sferavox,
    zitaUniform,
    zitaNonUniform
};

constexpr int numImplementations = 3;

const char* getImplementationName(Implementation implementation) noexcept;

class Renderer
{
public:
    virtual ~Renderer() = default;

    virtual void process(const float* const* inputs, float* left, float* right, int sampleCount) noexcept = 0;

    // False once the convolver has stopped by itself (zita-convolver does that
    // when it falls behind repeatedly), which would make its output meaningless.
    virtual bool isRunning() const noexcept { return true; }
};

// Builds a renderer for `channelCount` inputs with the given filters and brings it
// to a state where the next sample is processed by the settled steady-state path:
//  - sferavox: the filters are loaded, the crossfade to them is over and the
//    sound-field rotation has settled to identity (10240 silent samples).
//  - zita-convolver: configured, filters created, processing threads started and
//    given time to come up.
// All state is silent afterwards, so a signal fed next starts from rest.
// Throws std::runtime_error when the convolver cannot be set up.
std::unique_ptr<Renderer> createRenderer(Implementation implementation, const BenchSignals::FilterSet& filters, int channelCount);

// Describes the zita-convolver set-up in a few lines, for the report header.
void printZitaSetup();
