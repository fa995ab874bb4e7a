/*
 * Turns tracker datagrams into knob angles for the listener. handleDatagram converts each message
 * to an orientation matrix, keeps it as the last one, and expresses it either as it stands or
 * relative to the reference before flipping the inverted axes. recentre makes the last orientation
 * the reference, so both are guarded by one mutex, which is released before the listener is
 * called.
 */
#include "link/TrackerInput.h"

#include "link/TrackerMessages.h"

TrackerInput::TrackerInput(Listener listenerToUse) : onOrientation(std::move(listenerToUse)) {}

TrackerInput::~TrackerInput()
{
    // Closing in the destructor's body ends the callbacks while the members they use still exist.
    listener.close();
}

static_assert(TrackerMessages::maxDatagramSize <= CompanionLink::maxReadSize, "the shared socket reads every tracker datagram whole");

CompanionLink::Status TrackerInput::open(int port)
{
    return listener.open(port, *this, TrackerMessages::maxDatagramSize);
}

void TrackerInput::setConvention(int index) noexcept
{
    // The same fallback as in HeadOrientation::getConvention, so the stored index names the
    // convention really applied.
    convention.store(index >= 0 && index < HeadOrientation::numConventions ? index : 0, std::memory_order_relaxed);
}

void TrackerInput::setInverted(int axis, bool inverted) noexcept
{
    if (axis < 0 || axis > 2)
        return;
    // One atomic step per bit: threads switching different axes at once cannot undo each other's
    // change, as a separate load and store could.
    if (inverted)
        inversions.fetch_or(1 << axis, std::memory_order_relaxed);
    else
        inversions.fetch_and(~(1 << axis), std::memory_order_relaxed);
}

bool TrackerInput::isInverted(int axis) const noexcept
{
    return axis >= 0 && axis <= 2 && (getInversionBits() & (1 << axis)) != 0;
}

bool TrackerInput::recentre()
{
    {
        std::lock_guard<std::mutex> lock(orientationMutex);
        if (! haveLast)
            return false;
        reference = last;
        referenced = true;
    }
    // Called after the lock's scope has ended, so a listener that calls clearReference does not
    // block on the mutex. The empty braces are zero degrees on the three axes.
    onOrientation({});
    return true;
}

void TrackerInput::clearReference()
{
    std::lock_guard<std::mutex> lock(orientationMutex);
    // The last orientation is kept, so recentre still works straight afterwards.
    reference = HeadOrientation::identity();
    referenced = false;
}

void TrackerInput::datagramReceived(const unsigned char* data, int size, const juce::String&)
{
    handleDatagram(data, size);
}

HeadOrientation::Angles TrackerInput::invert(HeadOrientation::Angles angles) const noexcept
{
    // Read once, so the three axes of one orientation see the same set of switches.
    const int bits = getInversionBits();
    angles.yaw = (bits & 1) != 0 ? -angles.yaw : angles.yaw;
    angles.pitch = (bits & 2) != 0 ? -angles.pitch : angles.pitch;
    angles.roll = (bits & 4) != 0 ? -angles.roll : angles.roll;
    return angles;
}

void TrackerInput::handleDatagram(const unsigned char* data, int size)
{
    if (data == nullptr || size <= 0)
        return;

    TrackerMessages::Message messages[TrackerMessages::maxMessages];
    const int count = TrackerMessages::read(data, (size_t) size, messages, TrackerMessages::maxMessages);
    // Looked up once per datagram: a change made meanwhile takes effect from the next one.
    const auto& form = HeadOrientation::getConvention(getConvention());

    for (int i = 0; i < count; ++i)
    {
        const auto& message = messages[i];
        if (message.form == TrackerMessages::Message::recentre)
        {
            // Messages are handled in order, so this takes up an orientation sent earlier in the
            // same bundle. The mutex is not held here, and recentre locks it itself.
            recentre();
            continue;
        }

        HeadOrientation::Matrix orientation;
        HeadOrientation::Angles direct;
        bool isDirect = false;
        if (message.form == TrackerMessages::Message::quaternion)
        {
            // A rejected quaternion leaves the last orientation and the count as they were.
            if (! HeadOrientation::fromQuaternion(message.values, form, orientation))
                continue;
        }
        else
        {
            direct = HeadOrientation::fromTrackerAngles(message.values[0], message.values[1], message.values[2], form);
            orientation = HeadOrientation::fromAngles(direct);
            isDirect = true;
        }

        HeadOrientation::Angles angles;
        {
            // Storing the orientation and using the reference under one lock puts a recentre from
            // another thread wholly before or after this message. With a level head, a reference
            // at yaw 30 and a new yaw of 50 give 20.
            std::lock_guard<std::mutex> lock(orientationMutex);
            last = orientation;
            haveLast = true;
            if (referenced)
            {
                // Composed, not subtracted: the turn from the reference to now, seen
                // from the reference.
                angles = invert(HeadOrientation::toAngles(HeadOrientation::multiply(HeadOrientation::transpose(reference), orientation)));
            }
            else if (isDirect)
            {
                // Angles as sent (only wrapped later), so that e.g. a pitch beyond 90
                // degrees is not re-expressed.
                angles = invert(direct);
            }
            else
            {
                angles = invert(HeadOrientation::toAngles(orientation));
            }
        }
        received.fetch_add(1, std::memory_order_relaxed);
        onOrientation(angles);
    }
}
