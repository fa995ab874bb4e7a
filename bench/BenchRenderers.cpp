#include "BenchRenderers.h"

#include "engine/BinauralEngine.h"

#include <zita-convolver.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if ZITA_CONVOLVER_MAJOR_VERSION != 4
#error "EngineBench is written against the zita-convolver 4 API"
#endif

namespace
{
using BenchSignals::maxChannels;
using BenchSignals::partitionSize;

// Non-uniform layout: partitions from 512 up to 8192 samples.
constexpr int zitaMaxPartition = 8192;

// The density argument steers how zita-convolver lays out its partition levels.
// 0 lets it choose: for 16 inputs and 2 outputs it picks the same levels as 0.5
// (512, 2048 and 8192), which ran fastest of 0.25, 0.5 and 1 with 51200 taps;
// 1 splits into five levels and ran about 10 to 20% slower.
constexpr float zitaDensity = 0.0f;

//==============================================================================
class SferavoxRenderer : public Renderer
{
public:
    SferavoxRenderer(const BenchSignals::FilterSet& filters, int channelCount)
        : engine(std::make_unique<BinauralEngine>()), channels(channelCount)
    {
        // As the processor does: the capacity of the field's channels, before the filters.
        if (! engine->setChannelCapacity(std::max(channelCount, BinauralEngine::defaultChannelCapacity)))
            throw std::runtime_error("sferavox: setChannelCapacity failed");
        if (engine->loadFilterSet(filters.taps.data(), filters.length, filters.length, maxChannels) != 0)
            throw std::runtime_error("sferavox: loadFilterSet refused the set");

        // Silence in whole partitions: the load is taken over at the first boundary,
        // the crossfade ends at the second, and the rotation settles after ~2300
        // samples. Input and output phase stay at a partition boundary.
        std::vector<float> silence(partitionSize, 0.0f), left(partitionSize), right(partitionSize);
        const float* inputs[maxChannels];
        for (auto& input : inputs)
            input = silence.data();
        for (int done = 0; done < settleSamples; done += partitionSize)
            engine->process(inputs, left.data(), right.data(), channels, partitionSize);

        const int expectedPartitions = (filters.length + partitionSize - 1) / partitionSize;
        if (engine->isHandoverPending() || engine->getPartitionCount() != expectedPartitions)
            throw std::runtime_error("sferavox: the loaded filter set did not become active");
    }

    void process(const float* const* inputs, float* left, float* right, int sampleCount) noexcept override
    {
        engine->process(inputs, left, right, channels, sampleCount);
    }

private:
    static constexpr int settleSamples = 10240;

    std::unique_ptr<BinauralEngine> engine;
    int channels;
};

//==============================================================================
// zita-convolver runs with quantum = minimum partition = 512 in its synchronous
// mode: process(true) returns the convolution of the 512 samples just written
// (the 512-sample level runs in the calling thread; the larger levels, if any,
// run in their own threads and are waited for when their results are due). Its
// own delay is therefore zero samples at 512-sample quanta.
//
// Hosts call with 64 or 2048 samples, so a 512-sample FIFO sits around it: input
// is written straight into its input buffers, and each host sample is answered
// with the output of the previous quantum. That gives exactly 512 samples of
// latency at every host block size, the same as the engine under test. The FIFO
// copies the same amount of audio that any host wrapper would.
class ZitaRenderer : public Renderer
{
public:
    ZitaRenderer(const BenchSignals::FilterSet& filters, int channelCount, bool nonUniform)
        : convolver(std::make_unique<Convproc>()), channels(channelCount)
    {
        convolver->set_options(Convproc::OPT_FFTW_MEASURE | Convproc::OPT_VECTOR_MODE);
        const int maxPartition = nonUniform ? zitaMaxPartition : partitionSize;
        if (convolver->configure((uint32_t) channels, 2, (uint32_t) filters.length, partitionSize, partitionSize, (uint32_t) maxPartition,
                                 zitaDensity) != 0)
            throw std::runtime_error("zita-convolver: configure failed");

        for (int ear = 0; ear < 2; ++ear)
        {
            for (int k = 0; k < channels; ++k)
            {
                auto* taps = const_cast<float*>(filters.filter(ear, k));
                if (convolver->impdata_create((uint32_t) k, (uint32_t) ear, 1, taps, 0, filters.length) != 0)
                    throw std::runtime_error("zita-convolver: impdata_create failed");
            }
        }

        if (convolver->start_process(0, SCHED_OTHER) != 0)
            throw std::runtime_error("zita-convolver: start_process failed");

        // Its level threads must be up and waiting before the first quantum, or the
        // first results of a level can land a cycle late.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

        // Before the first process() call the output buffers are not defined: one
        // silent quantum makes them hold silence, which the FIFO hands out for the
        // first 512 host samples.
        for (int k = 0; k < channels; ++k)
            std::fill(convolver->inpdata((uint32_t) k), convolver->inpdata((uint32_t) k) + partitionSize, 0.0f);
        convolver->process(true);
    }

    ~ZitaRenderer() override
    {
        convolver->stop_process();
        for (int i = 0; i < 1000 && ! convolver->check_stop(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        convolver->cleanup();
    }

    void process(const float* const* inputs, float* left, float* right, int sampleCount) noexcept override
    {
        int done = 0;
        while (done < sampleCount)
        {
            const int take = std::min(partitionSize - fill, sampleCount - done);
            const size_t bytes = sizeof(float) * (size_t) take;
            for (int k = 0; k < channels; ++k)
                std::memcpy(convolver->inpdata((uint32_t) k) + fill, inputs[k] + done, bytes);
            std::memcpy(left + done, convolver->outdata(0) + fill, bytes);
            std::memcpy(right + done, convolver->outdata(1) + fill, bytes);
            fill += take;
            done += take;
            if (fill == partitionSize)
            {
                convolver->process(true);
                fill = 0;
            }
        }
    }

    bool isRunning() const noexcept override { return convolver->state() == Convproc::ST_PROC; }

private:
    std::unique_ptr<Convproc> convolver;
    int channels;
    int fill = 0;
};
} // namespace

const char* getImplementationName(Implementation implementation) noexcept
{
    switch (implementation)
    {
        case Implementation::sferavox:
            return "sferavox";
        case Implementation::zitaUniform:
            return "zitaUniform";
        case Implementation::zitaNonUniform:
            return "zitaNonUniform";
    }
    return "?";
}

std::unique_ptr<Renderer> createRenderer(Implementation implementation, const BenchSignals::FilterSet& filters, int channelCount)
{
    switch (implementation)
    {
        case Implementation::sferavox:
            return std::make_unique<SferavoxRenderer>(filters, channelCount);
        case Implementation::zitaUniform:
            return std::make_unique<ZitaRenderer>(filters, channelCount, false);
        case Implementation::zitaNonUniform:
            return std::make_unique<ZitaRenderer>(filters, channelCount, true);
    }
    throw std::runtime_error("unknown implementation");
}

void printZitaSetup()
{
    std::printf(
        "zita-convolver %d.%d (header %d.%d), FFTW single precision, OPT_FFTW_MEASURE | OPT_VECTOR_MODE, density %.1f (its own choice)\n",
        zita_convolver_major_version(), zita_convolver_minor_version(), ZITA_CONVOLVER_MAJOR_VERSION, ZITA_CONVOLVER_MINOR_VERSION,
        (double) zitaDensity);
    std::printf("  zitaUniform:    quantum 512, partitions 512..512 (one level, runs in the calling thread)\n");
    std::printf("  zitaNonUniform: quantum 512, partitions 512..%d (larger levels in their own threads)\n", zitaMaxPartition);
    Convproc layout;
    layout.set_options(Convproc::OPT_VECTOR_MODE);
    if (layout.configure(maxChannels, 2, 51200, partitionSize, partitionSize, zitaMaxPartition, zitaDensity) == 0)
    {
        std::printf("  zitaNonUniform levels for 16 x 2 channels and 51200 taps:\n");
        std::fflush(stdout);
        layout.print(stdout);
    }
    layout.cleanup();
    std::printf("  both: process(sync = true) per 512-sample quantum behind a 512-sample FIFO, so 512 samples of\n"
                "  latency at every host block size, as for sferavox\n");
}
