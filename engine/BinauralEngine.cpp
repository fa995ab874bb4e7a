#include "engine/BinauralEngine.h"
#include "engine/BuiltInDirectionalHrtfs.h"

#include "engine/MirrorSymmetry.h"
#include "engine/MultiplyAccumulate.h"

#include <cmath>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

namespace
{
constexpr int chunkFloats = RealFft::chunkFloats;
constexpr float inverseScale = 0.0009765625f; // 1 / 1024
constexpr float fadeStep = 0.001953125f;      // 1 / 512

void allocateOrThrow(AlignedFloats& buffer, size_t count)
{
    if (! buffer.allocate(count))
        throw std::bad_alloc();
}
} // namespace

bool BinauralEngine::Bank::allocate(const PartitionLayout& shape, int channels)
{
    layout = shape;
    const int slots = std::max(shape.headPartitions, 1); // a silent set still keeps one slot
    inputChannelFloats = (size_t) slots * chunkFloats;
    inputChunkStride = (size_t) channels * inputChannelFloats;
    if (! filters.allocate(shape.headPartitions, RealFft::numChunks, channels) ||
        ! delayLine.allocate(RealFft::numChunks * inputChunkStride))
        return false;
    if (shape.levelCount == 0)
        return true;

    // The rings hold every output sample from the one read now to the last a level
    // may add before it is read: at most a level's offset, its block and one
    // partition ahead.
    int span = 0;
    for (int l = 0; l < shape.levelCount; ++l)
    {
        span = std::max(span, shape.levels[l].offset + shape.levels[l].blockSize + partitionSize);
        if (! levels[l].allocate(shape.levels[l], channels))
            return false;
    }
    int ringSize = 1;
    while (ringSize < span)
        ringSize *= 2;
    tailMask = ringSize - 1;
    return tail.allocate((size_t) 2 * (size_t) ringSize);
}

// A resident bank takes over the storage of one just allocated for another
// capacity (which gets the old storage, to be freed with it).
void BinauralEngine::Bank::takeStorage(Bank& from) noexcept
{
    filters.swap(from.filters);
    delayLine.swap(from.delayLine);
    std::swap(layout, from.layout);
    std::swap(inputChannelFloats, from.inputChannelFloats);
    std::swap(inputChunkStride, from.inputChunkStride);
    step = 0;
    holdsSignal = false;
}

size_t BinauralEngine::Bank::getBytes() const noexcept
{
    size_t bytes = sizeof(float) * (filters.spectra.size() + delayLine.size() + tail.size());
    for (int l = 0; l < layout.levelCount; ++l)
        bytes += levels[l].getBytes();
    return bytes;
}

// Forgets the signal a bank of a kept custom set played, before it plays again.
void BinauralEngine::Bank::clearSignal() noexcept
{
    std::fill(delayLine.data(), delayLine.data() + delayLine.size(), 0.0f);
    for (int l = 0; l < layout.levelCount; ++l)
        levels[l].clear();
    std::fill(tail.data(), tail.data() + tail.size(), 0.0f);
    step = 0;
    holdsSignal = false;
}

BinauralEngine::BinauralEngine() : channelCapacity(defaultChannelCapacity)
{
    allocateOrThrow(inputFrames, (size_t) channelCapacity * fftSize);
    allocateOrThrow(earAccumulators, (size_t) RealFft::numChunks * accumulatorFloats);
    allocateOrThrow(earFrames, (size_t) 2 * fftSize);
    allocateOrThrow(outputRing, (size_t) 2 * ringSize);
    allocateOrThrow(parametricOutput, (size_t) 2 * partitionSize);
    allocateOrThrow(silence, (size_t) partitionSize);
    for (auto& bank : residentBanks)
    {
        if (! bank.allocate(PartitionLayout::withLevels(residentPartitions * partitionSize, 0), channelCapacity))
            throw std::bad_alloc();
        filterMemoryBytes += bank.getBytes();
    }
    stagingChannels = std::max(channelCapacity, (int) Ambisonics::tableChannels);
    allocateOrThrow(stagingFilters, (size_t) DecoderFilters::numEars * (size_t) stagingChannels * DecoderFilters::maxStagedLength);
    allocateOrThrow(filterFrame, (size_t) fftSize);

    if (! forwardAudio.isValid() || ! inverseAudio.isValid() || ! forwardLoading.isValid())
        throw std::bad_alloc();

    // The measured head of the built-in sets, parsed here on its first use so
    // the audio thread never does it.
    const DirectionalHrtfs& builtInHead = BuiltInDirectionalHrtfs::get();
    builtInHrtfs = builtInHead.isUsable() ? &builtInHead : nullptr;

    active = &residentBanks[0];
    spareBanks[spareCount++] = &residentBanks[1];
    spareBanks[spareCount++] = &residentBanks[2];

    std::memcpy(stagingFilters.data(), getStartupFilterTable(), sizeof(float) * DecoderFilters::tableSize);
    stagedChannels = Ambisonics::tableChannels;
    active->layout = PartitionLayout::plan(DecoderFilters::tableLength);
    fillBank(*active, stagingFilters.data(), DecoderFilters::tableLength, DecoderFilters::tableLength, stagedChannels);
}

bool BinauralEngine::setChannelCapacity(int channels)
{
    const int capacity = std::clamp(channels, 4, (int) maxChannels);
    std::lock_guard<std::mutex> lock(loaderMutex);
    if (capacity == channelCapacity)
        return true;

    // Everything for the new capacity first, so that a failure leaves the engine as it was.
    AlignedFloats frames, staging;
    Bank fresh[residentBankCount];
    const int newStagingChannels = std::max(capacity, (int) Ambisonics::tableChannels);
    const PartitionLayout residentLayout = PartitionLayout::withLevels(residentPartitions * partitionSize, 0);
    if (! frames.allocate((size_t) capacity * fftSize) ||
        ! staging.allocate((size_t) DecoderFilters::numEars * (size_t) newStagingChannels * DecoderFilters::maxStagedLength))
        return false;
    for (auto& bank : fresh)
        if (! bank.allocate(residentLayout, capacity))
            return false;

    // No audio thread runs: every bank comes back, and all but the resident ones go.
    takeBackRetired();
    if (Bank* untaken = published.exchange(nullptr))
        giveBack(untaken);
    if (! isResident(active))
        giveBack(active);
    dropCachedSet();
    lastPublished = nullptr;
    freeUnusedBanks();

    // The staged table keeps its layout, cut to the channels the new staging holds.
    const int keptChannels = std::min(stagedChannels, newStagingChannels);
    for (int ear = 0; ear < DecoderFilters::numEars; ++ear)
        for (int c = 0; c < keptChannels; ++c)
            std::memcpy(staging.data() + (size_t) (ear * keptChannels + c) * (size_t) stagedLength,
                        stagingFilters.data() + (size_t) (ear * stagedChannels + c) * (size_t) stagedLength,
                        sizeof(float) * (size_t) stagedLength);
    stagedChannels = keptChannels;

    size_t bytes = filterMemoryBytes.load(std::memory_order_relaxed);
    inputFrames.swap(frames);
    stagingFilters.swap(staging);
    stagingChannels = newStagingChannels;
    for (size_t i = 0; i < std::size(residentBanks); ++i)
    {
        bytes -= residentBanks[i].getBytes();
        residentBanks[i].takeStorage(fresh[i]);
        bytes += residentBanks[i].getBytes();
    }
    filterMemoryBytes.store(bytes, std::memory_order_relaxed);
    channelCapacity = capacity;

    active = &residentBanks[0];
    spareCount = 0;
    spareBanks[spareCount++] = &residentBanks[1];
    spareBanks[spareCount++] = &residentBanks[2];
    active->layout = PartitionLayout::plan(stagedLength);
    active->headModel = builtInHrtfs;
    fillBank(*active, stagingFilters.data(), stagedLength, stagedLength, stagedChannels);

    // The signal starts afresh; the positions stay, so the latency does not move.
    channelsInUse = 0;
    fdlWriteIndex = 0;
    resetSignalState();
    return true;
}

BinauralEngine::~BinauralEngine()
{
    // No other thread runs now: every bank not resident is freed, wherever it is.
    takeBackRetired();
    if (Bank* untaken = published.exchange(nullptr))
        giveBack(untaken);
    dropCachedSet();
    if (! isResident(active))
        discard(active);
    freeUnusedBanks();
}

bool BinauralEngine::isResident(const Bank* bank) const noexcept
{
    return bank >= residentBanks && bank < residentBanks + std::size(residentBanks);
}

void BinauralEngine::resetSignalState() noexcept
{
    // The positions stay, so the latency and the partition boundaries do not move.
    std::fill(inputFrames.data(), inputFrames.data() + inputFrames.size(), 0.0f);
    std::fill(active->delayLine.data(), active->delayLine.data() + active->delayLine.size(), 0.0f);
    for (int l = 0; l < active->layout.levelCount; ++l)
        active->levels[l].clear();
    std::fill(active->tail.data(), active->tail.data() + active->tail.size(), 0.0f);
    std::fill(earAccumulators.data(), earAccumulators.data() + earAccumulators.size(), 0.0f);
    std::fill(earFrames.data(), earFrames.data() + earFrames.size(), 0.0f);
    std::fill(outputRing.data(), outputRing.data() + outputRing.size(), 0.0f);
    parametric.reset();
    rotator.resetSmoothing();
}

namespace
{
bool isValidLength(int length, int stride) noexcept
{
    return length >= 0 && length <= DecoderFilters::maxFilterLength && (length == 0 || stride >= length);
}

int partitionsFor(int length) noexcept
{
    return (length + DecoderFilters::partitionSize - 1) / DecoderFilters::partitionSize;
}
} // namespace

// The head's taps [0, length) of channels c < tapChannels,
// taps[(ear * tapChannels + c) * stride + tap]: the length must be valid and fit
// the bank. The bank's other channels get silent spectra. A mirror-image head
// (when mirroring is on) keeps the left ear alone.
void BinauralEngine::fillHead(FilterBank& bank, const float* taps, int length, int stride, int tapChannels) noexcept
{
    const int partitions = partitionsFor(length);
    float* frame = filterFrame.data();
    const int filled = std::min(tapChannels, bank.channels);
    const bool mirrored = mirroringEnabled && MirrorSymmetry::isMirrorImage(taps, tapChannels, length, stride);
    bank.setEars(mirrored ? 1 : 2);
    std::fill(bank.spectra.data(), bank.spectra.data() + bank.spectra.size(), 0.0f);

    for (int ear = 0; ear < bank.ears; ++ear)
    {
        for (int channel = 0; channel < filled; ++channel)
        {
            const float* filter = taps + (size_t) (ear * tapChannels + channel) * (size_t) stride;
            for (int m = 0; m < partitions; ++m)
            {
                const int start = m * partitionSize;
                const int count = std::min(partitionSize, length - start);
                std::memcpy(frame, filter + start, sizeof(float) * (size_t) count);
                std::fill(frame + count, frame + partitionSize, 0.0f);
                // A damaged tap must not reach a spectrum: it would never leave the output.
                for (int i = 0; i < count; ++i)
                    if (! std::isfinite(frame[i]))
                        frame[i] = 0.0f;

                forwardLoading.forward(frame, bank.spectrum(ear, channel, m), bank.chunkStride);
            }
        }
    }
    bank.partitionCount = partitions;
    bank.filledChannels = filled;
}

// The whole set into a bank whose layout is set: the head, then the levels.
void BinauralEngine::fillBank(Bank& bank, const float* taps, int length, int stride, int tapChannels) noexcept
{
    fillHead(bank.filters, taps, std::min(length, bank.layout.headPartitions * partitionSize), stride, tapChannels);
    for (int l = 0; l < bank.layout.levelCount; ++l)
        bank.levels[l].setFilters(taps, length, stride, tapChannels);
}

// Loader, under loaderMutex. A set that fits goes to a spare resident bank;
// a longer one to a bank of its own layout, allocated here when allowed.
BinauralEngine::Bank* BinauralEngine::takeBank(const PartitionLayout& layout, bool mayAllocate) noexcept
{
    if (layout.levelCount == 0 && layout.headPartitions <= residentPartitions)
    {
        // After takeBackRetired at least one resident bank is spare: the audio
        // thread holds one and at most one more is published or, after a
        // take-over since, retired.
        return spareCount > 0 ? spareBanks[--spareCount] : nullptr;
    }
    return mayAllocate ? allocateBank(layout, channelCapacity) : nullptr;
}

// Loader: a bank of its own for `layout`; null when out of memory.
BinauralEngine::Bank* BinauralEngine::allocateBank(const PartitionLayout& layout, int channels) noexcept
{
    // The levels' transforms are planned here too, on the loading thread.
    Bank* bank = nullptr;
    try
    {
        bank = new Bank();
        if (! bank->allocate(layout, channels))
        {
            delete bank;
            return nullptr;
        }
    }
    catch (const std::bad_alloc&)
    {
        delete bank;
        return nullptr;
    }
    filterMemoryBytes += bank->getBytes();
    return bank;
}

// Loader, under loaderMutex.
void BinauralEngine::publish(Bank* bank) noexcept
{
    // A bank published before and never taken is nobody's now.
    lastPublished = bank;
    if (Bank* untaken = published.exchange(bank, std::memory_order_acq_rel))
        giveBack(untaken);
}

// Loader, under loaderMutex: the banks the audio thread has left since the last time.
void BinauralEngine::takeBackRetired() noexcept
{
    for (Bank* bank = retired.exchange(nullptr, std::memory_order_acquire); bank != nullptr;)
    {
        Bank* next = bank->nextRetired;
        giveBack(bank);
        bank = next;
    }
}

// Loader, under loaderMutex. Frees nothing, so that a try-load may call it. A
// bank of a custom set stands for its whole set: kept while it is the cached one.
void BinauralEngine::giveBack(Bank* bank) noexcept
{
    if (isResident(bank))
        spareBanks[spareCount++] = bank;
    else if (bank->orders[0] != nullptr && bank->orders[0] == cachedSet)
        cachedSetInUse = false;
    else
        discard(bank);
}

// Loader, under loaderMutex: an allocated bank (with the rest of its custom set)
// that no thread holds goes to be freed by the next load.
void BinauralEngine::discard(Bank* bank) noexcept
{
    Bank* single[1] = { bank };
    Bank* const* banks = bank->orders[0] != nullptr ? bank->orders : single;
    const int count = bank->orders[0] != nullptr ? bank->orderCount : 1;
    for (int i = 0; i < count; ++i)
    {
        banks[i]->nextRetired = unusedBanks;
        unusedBanks = banks[i];
    }
}

// Loader, under loaderMutex: forgets the cached custom set. An idle one goes to be
// freed now, one in use when it is handed back.
void BinauralEngine::dropCachedSet() noexcept
{
    if (cachedSet != nullptr && ! cachedSetInUse)
        discard(cachedSet);
    cachedSet = nullptr;
    cachedSetInUse = false;
}

// Loader, under loaderMutex; never a try-load.
void BinauralEngine::freeUnusedBanks() noexcept
{
    while (unusedBanks != nullptr)
    {
        Bank* bank = unusedBanks;
        unusedBanks = bank->nextRetired;
        filterMemoryBytes -= bank->getBytes();
        delete bank;
    }
}

int BinauralEngine::publishSet(const float* taps, int length, int stride, int tapChannels, bool mayAllocate, const DirectionalHrtfs* model,
                               double rate) noexcept
{
    const PartitionLayout layout = PartitionLayout::plan(length);
    Bank* bank = takeBank(layout, mayAllocate);
    if (bank == nullptr)
        return -1;
    bank->layout = layout;
    bank->headModel = model;
    bank->headRate = model != nullptr ? rate : 0.0;
    fillBank(*bank, taps, length, stride, tapChannels);
    publish(bank);
    return 0;
}

int BinauralEngine::loadFilterSet(const float* taps, int length, int stride, int channels)
{
    if (! isValidLength(length, stride) || channels < 1 || channels > maxChannels)
        return -1;
    std::lock_guard<std::mutex> lock(loaderMutex);
    takeBackRetired();
    const int result = publishSet(taps, length, stride, channels, true);
    freeUnusedBanks();
    return result;
}

int BinauralEngine::loadDecoderFilters(HrirSource source, int sampleRate, const float* table, int tableLength, int tableChannels)
{
    std::lock_guard<std::mutex> lock(loaderMutex);
    takeBackRetired();
    // The old sets' memory goes before a design allocates its own.
    freeUnusedBanks();
    const int staged = loadStaged(source, table, tableLength, tableChannels, true, sampleRate);
    const int result = staged == designOffThread ? loadDesigned(sampleRate) : staged;
    freeUnusedBanks();
    return result;
}

int BinauralEngine::tryLoadDecoderFilters(HrirSource source, int sampleRate, const float* table, int tableLength,
                                          int tableChannels) noexcept
{
    std::unique_lock<std::mutex> lock(loaderMutex, std::try_to_lock);
    if (! lock.owns_lock())
        return loaderBusy;
    takeBackRetired();
    const int staged = loadStaged(source, table, tableLength, tableChannels, false, sampleRate);
    if (staged == designOffThread && isCachedSetCurrent(sampleRate) && lastPublished != nullptr && lastPublished->orders[0] == cachedSet)
        return 0;
    return staged;
}

void BinauralEngine::setCustomFilterSource(std::unique_ptr<CustomFilterSource> source)
{
    std::lock_guard<std::mutex> lock(loaderMutex);
    customSource.swap(source);
    customHrtfs.reset();
    customHrtfsTried = false;
    takeBackRetired();
    dropCachedSet();
    freeUnusedBanks();
}

int BinauralEngine::getCustomMeasurementCount()
{
    std::lock_guard<std::mutex> lock(loaderMutex);
    return customSource != nullptr ? customSource->getMeasurementCount() : 0;
}

bool BinauralEngine::isCachedSetCurrent(int sampleRate) const noexcept
{
    return cachedSet != nullptr && cachedRate == sampleRate && cachedMethod == getCustomDesign();
}

// Loader, under loaderMutex: the cached custom set plays, or is published to;
// false when it cannot be had without a new design.
bool BinauralEngine::playCachedSet() noexcept
{
    if (lastPublished != nullptr && lastPublished->orders[0] == cachedSet)
        return true; // it plays, or is about to
    // Something else was published since, and the audio thread has not handed the
    // set back yet (it may not run at all): the set is designed afresh.
    if (cachedSetInUse)
        return false;
    for (int i = 0; i < cachedSet->orderCount; ++i)
        if (cachedSet->orders[i]->holdsSignal)
            cachedSet->orders[i]->clearSignal();
    publish(cachedSet);
    cachedSetInUse = true;
    return true;
}

// Loader, under loaderMutex: the custom set of every order, designed now unless
// it is kept already. Designing all three at once makes every later change of
// order immediate and the same every time, as a reproducible render needs.
int BinauralEngine::loadDesigned(int sampleRate) noexcept
{
    const CustomDesign method = getCustomDesign();
    if (isCachedSetCurrent(sampleRate) && playCachedSet())
        return 0;
    dropCachedSet();
    freeUnusedBanks();

    // The source's work buffers live only as long as the design.
    const int orderCount = Ambisonics::highestOrderWithin(channelCapacity);
    Bank* banks[Ambisonics::maxOrder] = {};
    int result = 0;
    for (int order = 1; order <= orderCount && result == 0; ++order)
    {
        const CustomFilterSource::Result designed =
            customSource != nullptr ? customSource->design(sampleRate, order, method) : CustomFilterSource::silent;
        if (designed != CustomFilterSource::designed)
        {
            result = designed == CustomFilterSource::silent        ? designsToSilence
                     : designed == CustomFilterSource::implausible ? implausibleResponse
                                                                   : -1;
            break;
        }
        const float* taps = customSource->getFilters();
        const int length = customSource->getLength();
        const int stride = customSource->getFilterStride();
        const int channels = customSource->getChannelCount();
        // A set the banks cannot hold is played by no one.
        if (taps == nullptr || length < 0 || length > DecoderFilters::maxFilterLength || stride < length || channels < 1 ||
            channels > maxChannels)
        {
            result = -1;
            break;
        }
        // The bank holds the channels the design gives (all of them play, as
        // designed, whatever the order) that the capacity can play.
        const PartitionLayout layout = PartitionLayout::plan(length);
        Bank* bank = allocateBank(layout, std::min(channels, channelCapacity));
        if (bank == nullptr)
        {
            result = -1;
            break;
        }
        bank->layout = layout;
        fillBank(*bank, taps, length, stride, channels);
        bank->designOrder = order;
        banks[order - 1] = bank;
    }
    if (customSource != nullptr)
        customSource->release();
    if (result != 0)
    {
        for (Bank* bank : banks)
        {
            if (bank != nullptr)
            {
                bank->nextRetired = unusedBanks;
                unusedBanks = bank;
            }
        }
        return result;
    }

    // The head is made once per source: it does not depend on the rate or method.
    if (! customHrtfsTried && customSource != nullptr)
    {
        customHrtfsTried = true;
        std::unique_ptr<DirectionalHrtfs> made = customSource->makeDirectionalHrtfs();
        if (made != nullptr && made->isUsable())
            customHrtfs = std::move(made);
    }
    for (int i = 0; i < orderCount; ++i)
    {
        Bank* bank = banks[i];
        std::copy(std::begin(banks), std::end(banks), bank->orders);
        bank->orderCount = orderCount;
        bank->ownedHeadModel = customHrtfs;
        bank->headModel = customHrtfs.get();
        bank->headRate = customHrtfs != nullptr ? sampleRate : 0.0;
    }
    cachedSet = banks[0];
    cachedRate = sampleRate;
    cachedMethod = method;
    publish(cachedSet);
    cachedSetInUse = true;
    return 0;
}

int BinauralEngine::loadStaged(HrirSource source, const float* table, int tableLength, int tableChannels, bool mayAllocate,
                               int sampleRate) noexcept
{
    if (table != nullptr)
    {
        if (tableLength < 1 || tableLength > DecoderFilters::maxStagedLength || tableChannels < 1 || tableChannels > maxChannels)
            return -1;
        // Channels the capacity can never play are not kept; the layout stays the table's.
        stagedChannels = std::min(tableChannels, stagingChannels);
        for (int ear = 0; ear < DecoderFilters::numEars; ++ear)
            std::memcpy(stagingFilters.data() + (size_t) ear * (size_t) stagedChannels * (size_t) tableLength,
                        table + (size_t) ear * (size_t) tableChannels * (size_t) tableLength,
                        sizeof(float) * (size_t) stagedChannels * (size_t) tableLength);
        stagedLength = tableLength;
    }

    if (source != HrirSource::BuiltIn)
        return designOffThread;

    return publishSet(stagingFilters.data(), stagedLength, stagedLength, stagedChannels, mayAllocate, builtInHrtfs, sampleRate);
}

bool BinauralEngine::isHandoverPending() const noexcept
{
    return published.load(std::memory_order_acquire) != nullptr;
}

// The block goes through in pieces that end at partition boundaries: each piece
// is rotated straight into the partition's input frames (no copy of the block
// between), a completed partition is convolved, and the piece's output is read
// from the ring, where it is complete by then.
void BinauralEngine::process(const float* const* inputs, float* left, float* right, int channelCount, int sampleCount) noexcept
{
    const int n = std::min(sampleCount, maxBlockSize);
    if (n <= 0)
        return;
    const int channels = std::clamp(channelCount, 0, channelCapacity);
    if (channels > channelsInUse)
        forgetChannels(channelsInUse, channels);
    channelsInUse = channels;

    // The rotator adds into the channels it turns and always runs the first
    // order: below four channels it turns silence into frames no one reads (they
    // are cleared when their channels join).
    const int turned = std::min(channels, (int) SoundFieldRotator::numChannels);
    const int rotatorChannels = std::max(turned, 4);
    const float* pieceInputs[maxChannels] = {};
    float* frames[maxChannels] = {};
    for (int done = 0; done < n;)
    {
        const int take = std::min(n - done, partitionSize - inputFill);
        for (int k = 0; k < std::max(channels, rotatorChannels); ++k)
        {
            pieceInputs[k] = k < channels ? inputs[k] + done : silence.data();
            frames[k] = inputFrames.data() + (size_t) k * fftSize + inputFill;
        }
        for (int k = 1; k < rotatorChannels; ++k)
            std::fill(frames[k], frames[k] + take, 0.0f);
        rotator.applyRotation(pieceInputs, frames, turned, take);
        // Channels above those the rotator turns pass as they are.
        for (int k = turned; k < channels; ++k)
            std::memcpy(frames[k], pieceInputs[k], sizeof(float) * (size_t) take);

        inputFill += take;
        if (inputFill == partitionSize)
        {
            partitionStep(channels);
            inputFill = 0;
        }
        readOutput(left + done, right + done, take);
        // The frames still hold the piece's rotated channels.
        renderParametric(frames, channels, take, left + done, right + done);
        done += take;
    }
}

void BinauralEngine::readOutput(float* left, float* right, int n) noexcept
{
    float* outs[2] = { left, right };
    for (int e = 0; e < 2; ++e)
    {
        float* ring = outputRing.data() + (size_t) e * ringSize;
        const int first = std::min(n, ringSize - outputReadPos);
        std::memcpy(outs[e], ring + outputReadPos, sizeof(float) * (size_t) first);
        std::fill(ring + outputReadPos, ring + outputReadPos + first, 0.0f);
        if (first < n)
        {
            std::memcpy(outs[e] + first, ring, sizeof(float) * (size_t) (n - first));
            std::fill(ring, ring + (n - first), 0.0f);
        }
    }
    outputReadPos += n;
    if (outputReadPos >= ringSize)
        outputReadPos -= ringSize;
}

// The parametric decoder runs while it is chosen and can play (orders 1 and 2,
// a set with a head) and while its output fades out. It starts from silence, so
// its output joins only once its frames are whole; both decoders have the same
// latency, so the crossfade needs no alignment.
void BinauralEngine::renderParametric(float* const* rotated, int channels, int n, float* left, float* right) noexcept
{
    // The decoder reads the bank's spectra of the channels it plays.
    channels = std::min(channels, active->filters.channels);
    const bool wanted = getDecoderMode() == DecoderMode::parametric && (channels == 4 || channels == 9) && active->headModel != nullptr &&
                        active->headRate > 0.0;
    if (wanted && ! parametricRunning)
    {
        parametric.reset();
        parametricRunning = true;
        parametricWarmup = ParametricDecoder::frameSize + ParametricDecoder::hopSize;
    }
    if (! parametricRunning)
    {
        parametricPlaying.store(false, std::memory_order_relaxed);
        return;
    }

    float* parametricLeft = parametricOutput.data();
    float* parametricRight = parametricOutput.data() + partitionSize;
    parametric.process(rotated, channels, n, active->filters, active->headModel, active->headRate, parametricLeft, parametricRight);

    const float target = wanted ? 1.0f : 0.0f;
    for (int i = 0; i < n; ++i)
    {
        if (parametricWarmup > 0)
            --parametricWarmup;
        else if (parametricMix != target)
            parametricMix = wanted ? std::min(1.0f, parametricMix + fadeStep) : std::max(0.0f, parametricMix - fadeStep);
        if (parametricMix > 0.0f)
        {
            left[i] += parametricMix * (parametricLeft[i] - left[i]);
            right[i] += parametricMix * (parametricRight[i] - right[i]);
        }
    }
    if (! wanted && parametricMix <= 0.0f)
        parametricRunning = false;
    parametricPlaying.store(parametricRunning && wanted, std::memory_order_relaxed);
}

// Channels that were not processed for a while hold the partition and delay-line
// spectra of their last active moment; when they come back they must start from
// silence rather than replay that old signal.
void BinauralEngine::forgetChannels(int first, int end) noexcept
{
    const int slots = std::max(active->filters.partitionCount, 1);
    for (int k = first; k < end; ++k)
        std::fill(inputFrames.data() + (size_t) k * fftSize, inputFrames.data() + (size_t) (k + 1) * fftSize, 0.0f);
    for (int k = first; k < std::min(end, active->filters.channels); ++k)
    {
        for (int c = 0; c < RealFft::numChunks; ++c)
        {
            float* slot0 = active->inputSpectrum(k, 0) + (size_t) c * active->inputChunkStride;
            std::fill(slot0, slot0 + slots * chunkFloats, 0.0f);
        }
    }
    for (int l = 0; l < active->layout.levelCount; ++l)
        active->levels[l].clearChannels(first, end);
}

void BinauralEngine::inverseToEarFrames() noexcept
{
    for (int e = 0; e < 2; ++e)
    {
        float* frame = earFrames.data() + (size_t) e * fftSize;
        inverseAudio.inverse(earAccumulators.data() + e * chunkFloats, accumulatorFloats, frame);
        for (int i = 0; i < fftSize; ++i)
            frame[i] *= inverseScale;
    }
}

// Input channels transformed for a bank: those it has filters for. The others
// would only multiply zero spectra.
static int transformedChannels(const FilterBank& filters, int channels) noexcept
{
    return std::min(channels, filters.filledChannels);
}

void BinauralEngine::partitionStep(int channels) noexcept
{
    Bank& bank = *active;

    for (int k = 0; k < transformedChannels(bank.filters, channels); ++k)
        forwardAudio.forward(inputFrames.data() + (size_t) k * fftSize, bank.inputSpectrum(k, fdlWriteIndex), bank.inputChunkStride);

    renderBank(bank, channels, bank.filters.partitionCount);

    Bank* const incoming = takeNextBank();
    if (incoming == nullptr)
    {
        for (int e = 0; e < 2; ++e)
        {
            float* ring = outputRing.data() + (size_t) e * ringSize + outputWritePos;
            const float* frame = earFrames.data() + (size_t) e * fftSize;
            for (int i = 0; i < partitionSize; ++i)
                ring[i] += frame[i];
        }
    }
    else
    {
        crossfadeTo(*incoming, channels);
    }

    outputWritePos += partitionSize;
    if (outputWritePos >= ringSize)
        outputWritePos = 0;

    for (int e = 0; e < 2; ++e)
    {
        std::memcpy(outputRing.data() + (size_t) e * ringSize + outputWritePos, earFrames.data() + (size_t) e * fftSize + partitionSize,
                    sizeof(float) * partitionSize);
    }

    // A set of zero partitions still keeps one delay-line slot.
    if (++fdlWriteIndex >= std::max(active->filters.partitionCount, 1))
        fdlWriteIndex = 0;
}

// The bank's output for this partition into earFrames: its levels' share of work
// (they take the partition's input first), the head's products over
// `headPartitions` partitions of the delay line at fdlWriteIndex, and whatever
// the levels have finished for these 512 samples.
void BinauralEngine::renderBank(Bank& bank, int channels, int headPartitions) noexcept
{
    for (int l = 0; l < bank.layout.levelCount; ++l)
        bank.levels[l].process(inputFrames.data(), fftSize, channels, bank.step, bank.tail.data(), bank.tailMask);

    const int products = transformedChannels(bank.filters, channels);
    if (bank.filters.isMirrored())
        multiplyAccumulateMirrored(bank.delayLine.data(), bank.inputChunkStride, bank.inputChannelFloats, bank.filters.spectra.data(),
                                   bank.filters.chunkStride, bank.filters.channelFloats, products, headPartitions, fdlWriteIndex, 0,
                                   RealFft::numChunks, earAccumulators.data());
    else
        multiplyAccumulate(bank.delayLine.data(), bank.inputChunkStride, bank.inputChannelFloats, bank.filters.spectra.data(),
                           bank.filters.chunkStride, bank.filters.channelFloats, products, headPartitions, fdlWriteIndex, 0,
                           RealFft::numChunks, earAccumulators.data());
    inverseToEarFrames();

    if (bank.layout.levelCount > 0)
    {
        const int64_t start = bank.step * partitionSize;
        for (int e = 0; e < 2; ++e)
        {
            float* ring = bank.tail.data() + (size_t) e * (size_t) (bank.tailMask + 1);
            float* frame = earFrames.data() + (size_t) e * fftSize;
            for (int i = 0; i < partitionSize; ++i)
            {
                float& sample = ring[(start + i) & bank.tailMask];
                frame[i] += sample;
                sample = 0.0f;
            }
        }
    }
    ++bank.step;
}

// The bank to take over at this partition boundary, or null to stay: the newest
// published one, and within a custom set the bank of the order asked for.
BinauralEngine::Bank* BinauralEngine::takeNextBank() noexcept
{
    Bank* next = active;
    // Only loaders replace a published bank, never with null.
    if (published.load(std::memory_order_relaxed) != nullptr)
        next = published.exchange(nullptr, std::memory_order_acq_rel);
    if (next->orders[0] != nullptr)
        next = next->orders[std::min(decoderOrder.load(std::memory_order_relaxed), next->orderCount) - 1];
    return next == active ? nullptr : next;
}

void BinauralEngine::crossfadeTo(Bank& incoming, int channels) noexcept
{
    for (int e = 0; e < 2; ++e)
    {
        float* ring = outputRing.data() + (size_t) e * ringSize + outputWritePos;
        const float* frame = earFrames.data() + (size_t) e * fftSize;
        for (int i = 0; i < partitionSize; ++i)
            ring[i] += frame[i] * (1.0f - (float) i * fadeStep);
    }

    Bank* const outgoing = active;
    // A bank of a custom set that played before still holds that signal.
    if (incoming.holdsSignal)
        incoming.clearSignal();

    // The delay line restarts in the new bank: the current partition's spectrum
    // moves to slot 0 (or is made now, for a channel the old bank did not
    // transform) and every other slot the new set will read is cleared.
    const int newSlots = std::max(incoming.filters.partitionCount, 1);
    const int carried = transformedChannels(outgoing->filters, channels);
    for (int k = 0; k < transformedChannels(incoming.filters, channels); ++k)
    {
        if (k >= carried)
            forwardAudio.forward(inputFrames.data() + (size_t) k * fftSize, incoming.inputSpectrum(k, 0), incoming.inputChunkStride);
        for (int c = 0; c < RealFft::numChunks; ++c)
        {
            float* slot0 = incoming.inputSpectrum(k, 0) + (size_t) c * incoming.inputChunkStride;
            if (k < carried)
                std::memcpy(slot0, outgoing->inputSpectrum(k, fdlWriteIndex) + (size_t) c * outgoing->inputChunkStride,
                            sizeof(float) * chunkFloats);
            std::fill(slot0 + chunkFloats, slot0 + newSlots * chunkFloats, 0.0f);
        }
    }
    fdlWriteIndex = 0;
    incoming.step = 0;
    incoming.holdsSignal = incoming.orders[0] != nullptr;
    active = &incoming;

    // Hand the old bank back to the loaders, who free it if it was allocated for
    // its set, unless the audio thread only moved within a custom set. Only
    // loaders empty the list, so this loops at most a few times.
    if (outgoing->orders[0] == nullptr || outgoing->orders[0] != incoming.orders[0])
    {
        outgoing->nextRetired = retired.load(std::memory_order_relaxed);
        while (! retired.compare_exchange_weak(outgoing->nextRetired, outgoing, std::memory_order_release, std::memory_order_relaxed))
        {
        }
    }

    // Only the current partition holds signal yet.
    renderBank(incoming, channels, std::min(incoming.filters.partitionCount, 1));

    for (int e = 0; e < 2; ++e)
    {
        float* ring = outputRing.data() + (size_t) e * ringSize + outputWritePos;
        const float* frame = earFrames.data() + (size_t) e * fftSize;
        for (int i = 0; i < partitionSize; ++i)
            ring[i] += frame[i] * ((float) i * fadeStep);
    }
}
