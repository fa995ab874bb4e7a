// The head tracker's port, the companion player's datagrams and the transport
// reports sent back to it.

#include "processor/SferavoxProcessor.h"

#include "common/TextNumbers.h"
#include "link/LinkMessages.h"

#include <cmath>

//==============================================================================
void SferavoxProcessor::setTrackerEnabled(bool shouldListen)
{
    trackerEnabled = shouldListen;
    updateTrackerSocket();
}

void SferavoxProcessor::setTrackerPort(int port)
{
    if (port < 1 || port > 65535)
        return;
    trackerPort = port;
    updateTrackerSocket();
}

void SferavoxProcessor::updateTrackerSocket()
{
    // An instance without the link (offline rendering) never listens to a tracker.
    std::lock_guard<std::mutex> lock(trackerMutex);
    if (prepared && trackerEnabled.load() && link.isEnabled())
        tracker.open(trackerPort.load());
    else
        tracker.close();
}

void SferavoxProcessor::applyTrackerOrientation(const HeadOrientation::Angles& knobDegrees)
{
    // Non-finite degrees give non-finite values, which the parameters ignore.
    const std::pair<int, double> axes[] = { { yawIndex, knobDegrees.yaw },
                                            { pitchIndex, knobDegrees.pitch },
                                            { rollIndex, knobDegrees.roll } };
    for (const auto& [index, degrees] : axes)
    {
        const float value = HeadOrientation::toParameter(degrees);
        if (value != getParameter(index))
            setParameterNotifyingHost(index, value);
    }
    headPathRecorder.orientationArrived();
}

//==============================================================================
void SferavoxProcessor::setCompanionAddress(const juce::String& address)
{
    link.setRemoteAddress(address);
}

juce::String SferavoxProcessor::getCompanionAddress() const
{
    return link.getRemoteAddress();
}

void SferavoxProcessor::datagramReceived(const unsigned char* data, int size, const juce::String& senderAddress)
{
    linkActive = true;
    if (senderAddress != "127.0.0.1")
        setCompanionAddress(senderAddress);

    const auto command = LinkMessages::parse(data, (size_t) size);
    const auto setIfMoved = [this](int index, float value)
    {
        // A number the link could not read (beyond the float range) leaves the axis alone.
        if (std::isfinite(value) && std::abs(value - getParameter(index)) > 0.001f)
            setParameterNotifyingHost(index, value);
    };

    switch (command.kind)
    {
        case LinkMessages::Command::setValue:
            setIfMoved(command.index, command.value);
            if (command.index == yawIndex || command.index == pitchIndex || command.index == rollIndex)
                headPathRecorder.orientationArrived();
            break;
        case LinkMessages::Command::connect:
        case LinkMessages::Command::disconnect:
            linkActive = command.kind == LinkMessages::Command::connect;
            setParameterNotifyingHost(yawIndex, 0.5f);
            setParameterNotifyingHost(pitchIndex, 0.5f);
            setParameterNotifyingHost(rollIndex, 0.5f);
            headPathRecorder.orientationArrived();
            break;
        case LinkMessages::Command::setDegrees:
            setIfMoved(yawIndex, command.yaw);
            setIfMoved(pitchIndex, command.pitch);
            setIfMoved(rollIndex, command.roll);
            headPathRecorder.orientationArrived();
            break;
        case LinkMessages::Command::unreadable:
            // Unlinks, but the loop goes on: a stray datagram from any program on the
            // network must not end head tracking until the host prepares again.
            linkActive = false;
            break;
        case LinkMessages::Command::ignored:
            break;
    }
    link.rememberPeer(linkActive.load(), senderAddress != "127.0.0.1" ? senderAddress : juce::String());
}

// Transport reporting to the player, from the audio thread.
void SferavoxProcessor::performLinkWork()
{
    char text[CompanionLink::maxMessageLength];

    if (sendOrientation.load(std::memory_order_relaxed))
    {
        const int n = LinkMessages::writeOrientation(text, getParameter(yawIndex), getParameter(pitchIndex), getParameter(rollIndex));
        link.post(text, n);
        sendOrientation.store(false, std::memory_order_relaxed);
    }

    auto* hostPlayHead = getPlayHead();
    if (hostPlayHead == nullptr)
        return;
    const auto position = hostPlayHead->getPosition();
    if (! position.hasValue() || ! position->getTimeInSeconds().hasValue())
        return;
    positionInfo = *position;

    const int t = TextNumbers::truncateToInt(*positionInfo.getTimeInSeconds() * 1000.0);
    if (awaitingFirstPlay.load(std::memory_order_relaxed))
        startPositionMs = t;

    int state = 2;
    bool forced = false;
    if (positionInfo.getIsPlaying() && t >= 0)
    {
        state = 1;
        positionMs = t;
        awaitingFirstPlay.store(false, std::memory_order_relaxed);
    }
    else if (positionInfo.getIsPlaying())
    {
        positionMs = startPositionMs; // pre-roll
    }
    else
    {
        positionMs = t;
        forced = true;
    }

    // One instance per port reports the transport; the others keep their state
    // current and, when they take over, report theirs at once.
    if (! link.isReporting())
    {
        lastSentTransportState = -1;
        return;
    }
    if (state != lastSentTransportState || forced)
    {
        lastSentTransportState = state;
        const int n = state == 2
                          ? LinkMessages::writePosition(text, (long long) positionMs + companionOffsetMs.load(std::memory_order_relaxed))
                          : LinkMessages::writePlay(text);
        link.post(text, n);
    }
}
