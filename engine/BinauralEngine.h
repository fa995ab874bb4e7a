#pragma once

#include "engine/Ambisonics.h"
#include "engine/CustomFilterSource.h"
#include "engine/DecoderFilters.h"
#include "engine/FilterBank.h"
#include "engine/ParametricDecoder.h"
#include "engine/PartitionLayout.h"
#include "engine/PartitionLevel.h"
#include "engine/RealFft.h"
#include "engine/SoundFieldRotator.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

// Rotates up to 64 ambisonic channels (seventh order) and convolves each with one
// filter per ear
// (partitioned overlap-add: a head of 512-tap partitions on 1024-point real FFTs
// with a frequency-domain delay line; a long set continues in levels of 2048- and
// 8192-tap partitions, see PartitionLayout and PartitionLevel), adding 512
// samples of latency for any host block size. The filter spectra and the delay
// lines they run on form a bank sized for the set it holds: three resident banks
// of residentPartitions partitions (every built-in table fits) are allocated at
// construction with every other buffer the audio thread uses; a longer set gets
// a bank of its own layout, allocated on the thread that loads it. Every
// per-channel buffer and the resident banks are sized for the channel capacity
// (16 until setChannelCapacity says otherwise), so an engine that never plays
// more than third order costs what a third-order engine needs. A set that is a
// left/right mirror image (as the symmetric built-in families are) keeps one
// ear's spectra and convolves each channel once; the ears are formed from the
// sums of its symmetric and antisymmetric channels (see MirrorSymmetry). Custom sets
// come from a CustomFilterSource (the design library's, over an HRIR set),
// whose design allocates its work buffers (about 20 MB) on the loading thread
// for the time it runs; the engine itself designs nothing. When chosen, the
// parametric decoder (ParametricDecoder) turns the same rotated channels and the
// playing bank's filters into the ear signals, at the same latency, crossfaded
// with the linear output; it runs inside process() and belongs to the audio
// thread like the convolution.
//
// Threads:
//  - process() and everything it touches belong to the audio thread. It never
//    allocates, frees, locks or waits.
//  - The setters forward to the SoundFieldRotator and may be called from any thread.
//  - The load functions may be called from any non-audio thread; concurrent loaders
//    are serialised among themselves. The audio thread may only use
//    tryLoadDecoderFilters, which gives up instead of waiting. A load fills a bank
//    no other thread holds and publishes it with one atomic exchange, so a loader
//    never touches the bank the audio thread reads and never waits for the audio
//    thread. At its next partition boundary the audio thread takes the newest
//    published bank, carries the current partition over into its delay line and
//    crossfades to it over 512 samples; if several loads land before that, the
//    last one wins and the loader takes the others back.
//  - Who allocates and frees the banks: the resident banks live as long as the
//    engine. A bank for a longer set is allocated by loadFilterSet or
//    loadDecoderFilters (never by tryLoadDecoderFilters, whose sets always fit a
//    resident bank). The audio thread hands the bank it leaves back through an
//    atomic list; the next load takes the list back, returns resident banks to
//    its spares and frees the others on its own thread. A try-load takes the
//    list back too but frees nothing: it keeps such banks for the next load.
//    The destructor frees whatever is left.
//  - The custom filter source belongs to the loaders: setCustomFilterSource
//    exchanges it whole under the loader mutex, so a design never sees a source
//    half replaced, and the engine calls it only under that mutex. Designing
//    from it (loadDecoderFilters with the custom source) takes milliseconds to
//    seconds and allocates its work buffers for the time of the design (the
//    engine releases them when the load ends); the audio thread never designs.
//  - A custom set is designed once for each input order the channel capacity
//    holds (1..3 at 16 channels, up to 7 at 64) into banks of its own, kept with
//    the source until it, the rate, the design method or the capacity changes.
//    The audio thread moves between these banks itself when the order it is
//    given changes (setDecoderOrder), at the next partition boundary, with no
//    loader involved; they come and go between the threads together, as one
//    bank does. A bank of them that played before is cleared by the thread
//    that takes it up again.
//  - setChannelCapacity reallocates the per-channel buffers and the resident
//    banks; it is a loader call made before processing starts (or from the
//    host's prepare call), never while process() runs.
class BinauralEngine
{
public:
    static constexpr int maxChannels = DecoderFilters::numChannels; // 64
    static constexpr int defaultChannelCapacity = Ambisonics::tableChannels;
    static constexpr int maxBlockSize = 8192;
    static constexpr int partitionSize = DecoderFilters::partitionSize;
    static constexpr int maxPartitions = DecoderFilters::maxPartitions;
    static constexpr int fftSize = RealFft::size;
    static constexpr int latencySamples = partitionSize;
    static constexpr int ringSize = maxBlockSize + fftSize; // 9216
    // Partitions of the resident banks: the longest built-in table, also after a
    // change of sample rate, so built-in sets never need a bank of their own.
    static constexpr int residentPartitions = (DecoderFilters::maxStagedLength + partitionSize - 1) / partitionSize;

    // Throws std::bad_alloc if a buffer or an FFT plan cannot be made; whatever
    // was built by then is released.
    BinauralEngine();
    ~BinauralEngine();
    BinauralEngine(const BinauralEngine&) = delete;
    BinauralEngine& operator=(const BinauralEngine&) = delete;

    // Audio thread. inputs: channelCount channel buffers (ACN order) of at least
    // min(sampleCount, 8192) samples; channelCount is clamped to the channel
    // capacity, and channels above it are not read. Writes min(sampleCount, 8192)
    // samples to left and right.
    void process(const float* const* inputs, float* left, float* right, int channelCount, int sampleCount) noexcept;

    // Loader, never while process() runs (before processing starts, or from the
    // host's prepare call): sizes every per-channel buffer and the resident banks
    // for `channels` input channels (clamped to 4..64). A change frees the kept
    // custom sets and any bank of a longer set, forgets all signal and plays the
    // staged built-in table (its channels up to the new capacity) until the next
    // load; custom sets are designed again by the next custom load. Returns false,
    // keeping the capacity and filters it had, when the buffers cannot be had.
    bool setChannelCapacity(int channels);
    int getChannelCapacity() const noexcept { return channelCapacity; }

    // Loader. Copies `table` (a built-in table: 2 x tableChannels filters of
    // `tableLength` taps, 1..DecoderFilters::maxStagedLength, in that layout;
    // tableChannels 1..64) into the staging buffer when given, then publishes the
    // staged filters, or for the custom source the sets the custom filter source
    // designs for `sampleRate` at orders 1 up to the highest the channel capacity
    // holds, each level matched to the built-in set of its order; the one of the
    // order given to setDecoderOrder plays. Input channels at or above
    // tableChannels (or above the channels a custom design gives) have no filter
    // and are silent. They are designed at the first such
    // load and kept: a later one for the same source, rate and design method
    // publishes them again without designing, or does nothing while they play.
    // Returns 0 on success, -1 when the design's work buffers or a bank cannot be
    // allocated, designsToSilence when the source gives nothing audible at this
    // rate (none set, empty, resampled away, all but zero), -1 for a table length out of
    // range, implausibleResponse when the designed set would be far louder than
    // the built-in set somewhere in the band (a damaged set), -1 for a
    // channel count out of range. Nothing is published after a failure: the
    // filters playing before stay.
    static constexpr int designsToSilence = -2;
    static constexpr int implausibleResponse = -3;
    int loadDecoderFilters(HrirSource source, int sampleRate, const float* table = nullptr, int tableLength = DecoderFilters::tableLength,
                           int tableChannels = Ambisonics::tableChannels);

    // The same for the audio thread: never waits. If another thread is loading
    // right now it does nothing and returns loaderBusy; the caller tries later.
    // The custom source only stages the table; it returns 0 when the custom sets
    // for this rate play already (the order then follows setDecoderOrder alone)
    // and designOffThread otherwise: the caller has loadDecoderFilters run on
    // another thread.
    static constexpr int loaderBusy = 1;
    static constexpr int designOffThread = 2;
    int tryLoadDecoderFilters(HrirSource source, int sampleRate, const float* table = nullptr,
                              int tableLength = DecoderFilters::tableLength, int tableChannels = Ambisonics::tableChannels) noexcept;

    // How the custom source is designed (magnitude least squares unless chosen
    // otherwise); the next custom load uses it. Any thread.
    void setCustomDesign(CustomDesign method) noexcept { customDesign.store((int) method, std::memory_order_relaxed); }
    CustomDesign getCustomDesign() const noexcept { return (CustomDesign) customDesign.load(std::memory_order_relaxed); }

    // The order of the input, 1..7 (others count as 7); 3 until told. While a
    // custom set plays, its filters of this order (or of the highest order it was
    // designed at, when the capacity held no higher) take over at the next
    // partition boundary, crossfaded as a newly loaded set. Built-in tables ignore
    // it: their loader picks the table. Any thread; the audio thread sets it
    // before a block.
    void setDecoderOrder(int order) noexcept
    {
        decoderOrder.store(order >= 1 && order <= Ambisonics::maxOrder ? order : Ambisonics::maxOrder, std::memory_order_relaxed);
    }

    // Loader. Whether sets found to be left/right mirror images play through the
    // one-ear path (on unless told; the output is the same within float rounding).
    // Takes effect with the next load.
    void setMirroringEnabled(bool enabled) noexcept { mirroringEnabled = enabled; }

    // Audio thread: whether the head of the filters in use keeps one ear.
    bool isPlayingMirrored() const noexcept { return active->filters.isMirrored(); }

    // The decoder the engine plays from the next block on (linear until told);
    // changes crossfade. The parametric decoder plays for input of orders 1 and 2
    // only. Any thread.
    void setDecoderMode(DecoderMode mode) noexcept { decoderMode.store((int) mode, std::memory_order_relaxed); }
    DecoderMode getDecoderMode() const noexcept { return (DecoderMode) decoderMode.load(std::memory_order_relaxed); }

    // Whether the parametric decoder's output is what the engine plays now (or
    // fades to). Any thread.
    bool isParametricPlaying() const noexcept { return parametricPlaying.load(std::memory_order_relaxed); }

    // Audio thread: the order the custom set in use was designed for, 0 when the
    // filters in use are no custom set.
    int getPlayingDesignOrder() const noexcept { return active->designOrder; }

    // Loader. The head the parametric decoder renders built-in sets with: the
    // measurement they were designed from (BuiltInDirectionalHrtfs) unless told
    // otherwise; null for none, when the parametric decoder plays them as the
    // linear one. Takes effect with the next built-in load. The model must
    // outlive the engine.
    void setBuiltInDirectionalHrtfs(const DirectionalHrtfs* model) noexcept { builtInHrtfs = model; }

    // Loader. Replaces the source that custom sets are designed by (nullptr
    // leaves none: custom loads then design to silence) and forgets the sets
    // designed by the previous one (freed here, or once the audio thread has
    // left them); waits for a design in progress. The previous source is
    // destroyed on the calling thread.
    void setCustomFilterSource(std::unique_ptr<CustomFilterSource> source);

    // Loader. Measurements the custom filter source designs from (0 when there is
    // none); waits for a design in progress.
    int getCustomMeasurementCount();

    // Loader. Publishes a set of `length` taps (0..51200) per ear and channel of
    // `channels` channels (1..64; those above play silent);
    // taps[(ear * channels + channel) * stride + tap]. A length of 0 is a silent
    // set. Returns 0 on success, -1 for a length or channel count out of range or
    // when the bank of a set longer than residentPartitions cannot be allocated.
    int loadFilterSet(const float* taps, int length, int stride, int channels = Ambisonics::tableChannels);

    bool isHandoverPending() const noexcept;

    // Audio thread: forgets every signal held in the convolution (delay line, overlap,
    // output ring) and lets the rotation jump to its targets, as after a damaged
    // block. The filters, the latency and the partition boundaries stay.
    void resetSignalState() noexcept;

    // The built-in table staged by the last load, in the table layout with
    // getStagedChannels() channels (the table's, up to the larger of the capacity
    // and 16). Loader-owned: read it only while no load runs.
    const float* getStagedTable() const noexcept { return stagingFilters.data(); }
    int getStagedLength() const noexcept { return stagedLength; }
    int getStagedChannels() const noexcept { return stagedChannels; }

    void setYaw(float turns) noexcept { rotator.setYaw(turns); }
    void setPitch(float turns) noexcept { rotator.setPitch(turns); }
    void setRoll(float turns) noexcept { rotator.setRoll(turns); }
    void setWidth(float width) noexcept { rotator.setWidth(width); }

    SoundFieldRotator& getRotator() noexcept { return rotator; }

    // For tests and checks: how far the parametric decoder's model acts, 0..1
    // (1 by default; 0 makes its output the linear decoder's). Audio thread, or
    // before processing starts.
    void setParametricModelInfluence(float amount) noexcept { parametric.setModelInfluence(amount); }

    // Audio thread: 512-tap partitions of the filters in use, ceil(length / 512),
    // however the bank cuts them.
    int getPartitionCount() const noexcept { return (active->layout.length + partitionSize - 1) / partitionSize; }

    // Audio thread: levels of larger partitions of the filters in use (0 for short sets).
    int getLevelCount() const noexcept { return active->layout.levelCount; }

    // Any thread: bytes of filter spectra and delay lines allocated now, the
    // resident banks and the kept custom sets included.
    size_t getFilterMemoryBytes() const noexcept { return filterMemoryBytes.load(std::memory_order_relaxed); }

private:
    static constexpr int accumulatorFloats = FilterBank::blockFloats; // per chunk: both ears

    // A filter set's spectra and the delay lines of input spectra they run on,
    // sized for the set's layout and channels and handed between threads whole. The head's
    // delay line shares its bank's chunk-major layout: per chunk of 16 bins, then
    // channel, then slot, one block of 32 floats (re, im). The levels of a long
    // set add their output into the tail rings, indexed by the bank's own sample
    // time (`step` partitions since it took over). Banks with levels are always
    // allocated for their set and freed after it, never reused, so they reach the
    // audio thread with their levels and rings clear.
    struct Bank
    {
        PartitionLayout layout;
        FilterBank filters; // the head
        AlignedFloats delayLine;
        size_t inputChannelFloats = 0; // slots * 32
        size_t inputChunkStride = 0;   // 16 * inputChannelFloats
        PartitionLevel levels[PartitionLayout::maxLevels];
        AlignedFloats tail; // two rings of tailMask + 1 samples
        int tailMask = 0;
        int64_t step = 0;
        Bank* nextRetired = nullptr; // links the banks handed back to the loaders
        // A custom set designed at every order: its banks for orders 1..orderCount
        // (this one among them), null for any other set; and the order of this one.
        Bank* orders[Ambisonics::maxOrder] = {};
        int orderCount = 0;
        int designOrder = 0;
        // The head and rate the parametric decoder plays this set with (none for
        // a set loaded as bare taps). A custom set's banks share the model they
        // own; built-in sets point at the engine's.
        const DirectionalHrtfs* headModel = nullptr;
        double headRate = 0.0;
        std::shared_ptr<const DirectionalHrtfs> ownedHeadModel;
        bool holdsSignal = false; // played since its signal was last cleared

        bool allocate(const PartitionLayout& shape, int channels);
        void takeStorage(Bank& from) noexcept;
        size_t getBytes() const noexcept;
        void clearSignal() noexcept;
        float* inputSpectrum(int channel, int slot) noexcept
        {
            return delayLine.data() + (size_t) channel * inputChannelFloats + (size_t) slot * RealFft::chunkFloats;
        }
    };

    void partitionStep(int channelCount) noexcept;
    void renderBank(Bank& bank, int channelCount, int headPartitions) noexcept;
    Bank* takeNextBank() noexcept;
    void crossfadeTo(Bank& incoming, int channelCount) noexcept;
    void inverseToEarFrames() noexcept;
    void forgetChannels(int first, int end) noexcept;
    void fillHead(FilterBank& bank, const float* taps, int length, int stride, int tapChannels) noexcept;
    void fillBank(Bank& bank, const float* taps, int length, int stride, int tapChannels) noexcept;
    int publishSet(const float* taps, int length, int stride, int tapChannels, bool mayAllocate, const DirectionalHrtfs* model = nullptr,
                   double rate = 0.0) noexcept;
    void renderParametric(float* const* rotated, int channels, int n, float* left, float* right) noexcept;
    int loadStaged(HrirSource source, const float* table, int tableLength, int tableChannels, bool mayAllocate, int sampleRate) noexcept;
    int loadDesigned(int sampleRate) noexcept;
    bool playCachedSet() noexcept;
    bool isCachedSetCurrent(int sampleRate) const noexcept;
    void dropCachedSet() noexcept;
    void discard(Bank* bank) noexcept;
    Bank* allocateBank(const PartitionLayout& layout, int channels) noexcept;
    Bank* takeBank(const PartitionLayout& layout, bool mayAllocate) noexcept;
    void publish(Bank* bank) noexcept;
    void takeBackRetired() noexcept;
    void giveBack(Bank* bank) noexcept;
    void freeUnusedBanks() noexcept;
    bool isResident(const Bank* bank) const noexcept;

    SoundFieldRotator rotator;

    // Audio thread; sized for the channel capacity.
    AlignedFloats rotatedChannels; // capacity x 8192
    AlignedFloats inputFrames;     // capacity x 1024, upper half always zero
    AlignedFloats earAccumulators; // 33 chunks x 2 ears x (re, im)
    AlignedFloats earFrames;       // 2 x 1024
    AlignedFloats outputRing;      // 2 x 9216
    Bank* active = nullptr;
    int inputFill = 0;
    int fdlWriteIndex = 0;
    int outputWritePos = partitionSize;
    int outputReadPos = 0;
    int channelsInUse = 0;
    RealFft forwardAudio{ RealFft::Direction::forward };
    RealFft inverseAudio{ RealFft::Direction::inverse };
    ParametricDecoder parametric;
    AlignedFloats parametricOutput; // 2 x 8192
    float parametricMix = 0.0f;     // 0: the linear decoder's output, 1: the parametric one's
    int parametricWarmup = 0;       // samples until the parametric output is whole
    bool parametricRunning = false;

    // Shared. published: the newest loaded bank the audio thread has not taken
    // (null when there is none). retired: the banks the audio thread has left,
    // linked through nextRetired, until a loader takes them back.
    std::atomic<Bank*> published{ nullptr };
    std::atomic<Bank*> retired{ nullptr };
    std::atomic<int> decoderOrder{ 3 };
    std::atomic<int> decoderMode{ (int) DecoderMode::linear };
    std::atomic<bool> parametricPlaying{ false };
    std::atomic<size_t> filterMemoryBytes{ 0 };
    static constexpr int residentBankCount = 3;
    Bank residentBanks[residentBankCount];

    // Loaders, under loaderMutex.
    std::mutex loaderMutex;
    Bank* spareBanks[3] = {}; // resident banks no other thread holds
    int spareCount = 0;
    Bank* unusedBanks = nullptr; // allocated banks taken back by a try-load, linked through nextRetired
    const Bank* lastPublished = nullptr;
    // The custom set designed at every order by the source (its order-1 bank),
    // for cachedRate and cachedMethod; in use while published, played or not yet
    // handed back. A set that is no longer the cached one is freed when it is.
    Bank* cachedSet = nullptr;
    bool cachedSetInUse = false;
    int cachedRate = 0;
    CustomDesign cachedMethod = CustomDesign::magnitudeLs;
    AlignedFloats stagingFilters; // one built-in table of up to stagingChannels channels and maxStagedLength taps
    int stagingChannels = 0;
    int stagedLength = DecoderFilters::tableLength;
    int stagedChannels = Ambisonics::tableChannels;
    int channelCapacity = 0; // written by setChannelCapacity alone, read by the audio thread between its calls
    bool mirroringEnabled = true;
    AlignedFloats filterFrame; // 1024, upper half always zero
    RealFft forwardLoading{ RealFft::Direction::forward };
    std::unique_ptr<CustomFilterSource> customSource;    // null when there is none
    std::shared_ptr<const DirectionalHrtfs> customHrtfs; // made from customSource on its first design
    bool customHrtfsTried = false;
    const DirectionalHrtfs* builtInHrtfs = nullptr;
    std::atomic<int> customDesign{ (int) CustomDesign::magnitudeLs };
};
