#pragma once

#include "link/CompanionLink.h"
#include "link/HeadOrientation.h"

#include <array>
#include <atomic>
#include <functional>
#include <mutex>

// A head tracker's OSC input on its own UDP port: reads the datagrams
// (TrackerMessages), turns them into knob degrees by the chosen convention,
// relative to the orientation at the last recentring, with the axes the user
// inverted, and hands them to `onOrientation`.
//
// Threads:
//  - onOrientation is called on the port's shared receive thread for datagrams,
//    and on the caller's thread for recentre (never the audio thread).
//  - open and close: the owner's threads, one at a time (the owner serialises
//    them); close returns when no datagram is being handled any more.
//  - the convention and the inversions are atomics: any thread.
//  - recentre and handleDatagram: any thread but the audio thread. The last
//    orientation and the reference are kept under a mutex that only these take.
class TrackerInput : private DatagramReceiver
{
public:
    static constexpr int defaultPort = 9000;

    using Listener = std::function<void(const HeadOrientation::Angles& knobDegrees)>;
    explicit TrackerInput(Listener onOrientation);
    ~TrackerInput() override;

    CompanionLink::Status open(int port);
    void close() { listener.close(); }
    CompanionLink::Status getStatus() const noexcept { return listener.getStatus(); }
    int getPort() const noexcept { return listener.getPort(); }

    void setConvention(int index) noexcept;
    int getConvention() const noexcept { return convention.load(std::memory_order_relaxed); }
    // Axis 0, 1, 2: yaw, pitch, roll.
    void setInverted(int axis, bool inverted) noexcept;
    bool isInverted(int axis) const noexcept;
    // Bits 0, 1, 2: yaw, pitch, roll inverted.
    int getInversionBits() const noexcept { return inversions.load(std::memory_order_relaxed); }
    void setInversionBits(int bits) noexcept { inversions.store(bits & 7, std::memory_order_relaxed); }

    // The last orientation received becomes the front, and the listener hears the
    // centre. Before any orientation arrived it does nothing. Returns whether it
    // recentred.
    bool recentre();
    // Forgets the reference: orientations count from the tracker's own front again.
    void clearReference();

    // Reads one datagram as if it had arrived on the port.
    void handleDatagram(const unsigned char* data, int size);
    // Orientations handed to the listener so far (for tests and diagnostics).
    int getReceivedCount() const noexcept { return received.load(std::memory_order_relaxed); }

private:
    void datagramReceived(const unsigned char* data, int size, const juce::String& senderAddress) override;
    HeadOrientation::Angles invert(HeadOrientation::Angles angles) const noexcept; // the inverted axes flipped

    const Listener onOrientation;
    std::atomic<int> convention{ 0 };
    std::atomic<int> inversions{ 0 };
    std::atomic<int> received{ 0 };

    std::mutex orientationMutex;
    HeadOrientation::Matrix last = HeadOrientation::identity();
    HeadOrientation::Matrix reference = HeadOrientation::identity();
    bool haveLast = false, referenced = false;

    UdpListener listener; // last: closed first, before the state above goes

    JUCE_DECLARE_NON_COPYABLE(TrackerInput)
};
