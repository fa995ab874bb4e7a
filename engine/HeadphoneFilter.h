#pragma once

#include "engine/HeadphoneEqualisation.h"
#include "engine/RealFft.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

// Plays a HeadphoneEqualisation on the two ear signals: per ear the biquad
// cascade (double-precision state), then the minimum-phase FIR, then the output
// gain. The FIR adds no latency: its first headTaps taps run as a direct
// convolution in the time domain, the taps up to latePartition as a uniformly
// partitioned convolution of headTaps-tap partitions on 2 * headTaps-point FFTs
// (whose one partition of delay is exactly what the direct head covers), and the
// rest in latePartition-tap partitions on 2 * latePartition-point FFTs (whose
// delay the taps before cover). Each level's work runs whole when its partition
// of input is complete. Host blocks of any length.
//
// Every buffer the audio thread uses is sized for HeadphoneEqualisation's bounds
// and allocated off the audio thread: the transforms and scratch at construction,
// and the numSlots slots, each holding one correction and the signal state it runs
// on (about 2.2 MB in all), by the first load(), so that an instance that never
// plays a correction never holds them. A change of correction, clear() and a change of
// bypass crossfade over fadeSamples from the old output to the new (both run
// during the fade), on a raised cosine, whose slow start hides how the new
// filters start from silence; a change that comes during a fade is taken when it
// has ended. A correction bypassed stops running, and starts from silence again
// when it is heard again.
//
// Threads:
//  - process() and resetSignalState() belong to the audio thread (or whichever
//    single thread renders). They never allocate, lock or wait.
//  - load() and clear() may be called from any thread but the audio thread;
//    concurrent callers are serialised among themselves by a mutex the audio
//    thread never takes. A load fills a slot that no other thread holds and
//    publishes it with one atomic exchange, so the loader never waits for the
//    audio thread. At a block start with no fade running, the audio thread takes
//    the newest published slot; if loads overtake each other before that, the
//    last one wins and the loader takes the others back at once. The slot the
//    audio thread leaves goes back through an atomic list that the next load
//    takes back.
//  - setBypassed() and isBypassed() may be called from any thread.
//  - Construction and destruction: any thread but the audio thread, while no
//    other thread uses the object.
class HeadphoneFilter
{
public:
    static constexpr int numEars = HeadphoneEqualisation::numEars;
    static constexpr int headTaps = 128; // also the early partition
    static constexpr int latePartition = 1024;
    static constexpr int maxEarlyPartitions = latePartition / headTaps - 1;
    static constexpr int maxLatePartitions = (HeadphoneEqualisation::maxFirTaps - latePartition + latePartition - 1) / latePartition;
    static constexpr int fadeSamples = 512;
    // The audio thread plays at most two (during a fade), one is published and one
    // is being filled.
    static constexpr int numSlots = 4;

    HeadphoneFilter();
    ~HeadphoneFilter();
    HeadphoneFilter(const HeadphoneFilter&) = delete;
    HeadphoneFilter& operator=(const HeadphoneFilter&) = delete;

    // False (and nothing changes) for a correction beyond the bounds, with a
    // coefficient that is no finite number, an unstable biquad or an output gain
    // outside [0, 1]. An empty correction with unit gain is the same as clear().
    // The caller matches the correction's sample rate to the stream's.
    bool load(const HeadphoneEqualisation& equalisation);
    void clear();

    void setBypassed(bool shouldBeBypassed) noexcept { bypassed.store(shouldBeBypassed, std::memory_order_relaxed); }
    bool isBypassed() const noexcept { return bypassed.load(std::memory_order_relaxed); }

    // Filters both ears in place, n >= 0 samples. With no correction playing and no
    // fade running the samples are left untouched.
    void process(float* left, float* right, int n) noexcept;

    // Silences the filters' memories (after non-finite samples went through).
    void resetSignalState() noexcept;

    // Audio thread: whether a correction is audible or a fade runs (so process()
    // changes samples).
    bool isProcessing() const noexcept { return audible != nullptr || fading; }

private:
    struct Slot;
    struct Ear;

    bool allocateSlots() noexcept;
    Slot* takeSpare() noexcept;
    void publish(Slot* slot) noexcept;
    void retire(Slot* slot) noexcept;
    void startBlock() noexcept;
    void finishFade() noexcept;
    void run(Slot* slot, int ear, float* samples, int n) noexcept;
    void runEar(Ear& ear, float* samples, int n) noexcept;
    void runFir(Ear& ear, float* samples, int n) noexcept;
    void runLevel(int level, Ear& ear, const float* frame) noexcept;
    static void clearState(Slot& slot) noexcept;

    std::array<std::unique_ptr<Slot>, numSlots> slots;

    // Audio thread. playing: the correction taken last (null before the first, or
    // an empty slot after clear()); audible: what is heard when no fade runs (null:
    // the dry signal); fadeFrom/fadeTo: the two outputs of a running fade.
    Slot* playing = nullptr;
    Slot* audible = nullptr;
    Slot* fadeFrom = nullptr;
    Slot* fadeTo = nullptr;
    bool bypassPlaying = false;
    bool fading = false;
    int fadePosition = 0;
    std::array<float, fadeSamples> fadeCurve{};               // the new output's share, rising from 0 to 1
    std::array<std::unique_ptr<RealFft>, 2> forward, inverse; // the early and the late level's
    AlignedFloats scratch;                                    // the dry signal, the other output and the spectra

    // Shared. published: the newest filled slot the audio thread has not taken;
    // retired: the slots it left (linked through Slot::nextRetired).
    std::atomic<Slot*> published{ nullptr };
    std::atomic<Slot*> retired{ nullptr };
    std::atomic<bool> bypassed{ false };

    // Loaders, under loaderMutex: the slots no other thread holds, and their own
    // transform.
    std::mutex loaderMutex;
    std::array<Slot*, numSlots> spares{};
    int numSpares = 0;
    std::array<std::unique_ptr<RealFft>, 2> loaderForward;
    AlignedFloats loaderFrame;
};
