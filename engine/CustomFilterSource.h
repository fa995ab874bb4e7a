#pragma once

#include "engine/DecoderFilters.h"
#include "engine/DirectionalHrtfs.h"

#include <memory>

// How a custom set is designed.
enum class CustomDesign : int
{
    magnitudeLs = 0, // magnitude least squares over all measurements (the default)
    classic = 1      // 32 virtual loudspeakers, nearest measurement each
};

// A stored or chosen number as a design: anything but classic is the default.
inline CustomDesign customDesignFromChoice(int choice) noexcept
{
    return choice == (int) CustomDesign::classic ? CustomDesign::classic : CustomDesign::magnitudeLs;
}

// Where the engine's custom decoder sets come from: something that designs one
// set of 2 x 16 filters for a processing rate, an input order and a design
// method (the design library's HrirFilterSource, over a listener's HRIR set).
// The engine only plays what it designs.
//
// Threads: none of its own. The engine calls it only under its loader mutex, so
// one thread at a time and never the audio thread. design() may allocate work
// buffers and take milliseconds to seconds; they live until release().
class CustomFilterSource
{
public:
    enum Result : int
    {
        designed = 0,
        outOfMemory = -1, // the work buffers or the rate converter could not be had
        silent = -2,      // nothing audible at this rate (an empty set, nothing left, all but zero)
        implausible = -3  // far louder than the built-in set somewhere in the band (a damaged set)
    };

    virtual ~CustomFilterSource() = default;

    // Designs the set for `sampleRate` and `order` (1..3) by `method`. After
    // designed, getFilters() holds getLength() taps per ear and channel,
    // getFilterStride() apart: taps[(ear * 16 + channel) * stride + tap], valid
    // until the next design or release(). After the other results nothing is to
    // be played.
    virtual Result design(int sampleRate, int order, CustomDesign method) noexcept = 0;
    virtual const float* getFilters() const noexcept = 0;
    virtual int getLength() const noexcept = 0; // 0..DecoderFilters::maxFilterLength
    virtual int getFilterStride() const noexcept = 0;
    // ACN channels per ear of the last set designed: those of the order it was
    // designed at, which may be below the order asked for when the measurement
    // grid carries no higher one. The layout is then
    // taps[(ear * getChannelCount() + channel) * stride + tap].
    virtual int getChannelCount() const noexcept { return Ambisonics::tableChannels; }

    // Frees the work buffers and forgets the last set.
    virtual void release() noexcept = 0;

    // Measurements the sets are designed from (0 when there are none).
    virtual int getMeasurementCount() const noexcept = 0;

    // The directional model of the head the sets are designed from, for the
    // parametric decoder, lookup prepared; the caller owns it. nullptr when the
    // source has no such head or the model cannot be made (out of memory,
    // nothing usable). Called under the engine's loader mutex, off the audio
    // thread; it may take as long as a design.
    virtual std::unique_ptr<DirectionalHrtfs> makeDirectionalHrtfs() noexcept { return nullptr; }
};
