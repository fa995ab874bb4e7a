#include "link/CompanionLink.h"

#include <cstring>

CompanionLink::CompanionLink(int localPortToUse, int remotePortToUse)
    : juce::Thread("udpSendingThread"), localPort(localPortToUse), remotePort(remotePortToUse)
{
    socket.setEnablePortReuse(true);
    bound = socket.bindToPort(localPort);
}

CompanionLink::~CompanionLink()
{
    stopThread(250);
    socket.shutdown();
}

int CompanionLink::receive(unsigned char* buffer, int maxBytes, juce::String& senderAddress, int timeoutMs)
{
    if (! bound)
        return 0;
    if (socket.waitUntilReady(true, timeoutMs) != 1)
        return 0;

    // Reading one byte more than a message may hold tells an oversized datagram apart.
    int senderPort = 0;
    const int n = socket.read(buffer, maxBytes + 1, false, senderAddress, senderPort);
    if (n <= 0)
        return 0;
    if (n > maxBytes)
        return -1;

    return n;
}

bool CompanionLink::post(const char* text, int length) noexcept
{
    if (length <= 0 || length > maxMessageLength)
        return false;

    const auto scope = fifo.write(1);
    if (scope.blockSize1 != 1)
        return false; // the sender is behind; this message is dropped, the next one may pass

    auto& slot = queue[(size_t) scope.startIndex1];
    std::memcpy(slot.text, text, (size_t) length);
    slot.length = length;
    return true;
}

void CompanionLink::startSending()
{
    if (! isThreadRunning())
        startThread();
}

void CompanionLink::setRemoteAddress(const juce::String& address)
{
    std::lock_guard<std::mutex> lock(addressMutex);
    remoteAddress = address;
}

juce::String CompanionLink::getRemoteAddress() const
{
    std::lock_guard<std::mutex> lock(addressMutex);
    return remoteAddress;
}

void CompanionLink::run()
{
    // Polling keeps the audio thread's side free of any call that could wake a
    // thread (and so take a lock). While messages flow (at most one or two per
    // block) the queue is looked at every 2 ms; after a quiet spell every 20 ms.
    int quietPasses = 0;
    while (! threadShouldExit())
    {
        quietPasses = sendPending() ? 0 : std::min(quietPasses + 1, 1000);
        wait(quietPasses < 100 ? 2 : 20);
    }
}

bool CompanionLink::sendPending()
{
    bool sentAny = false;
    while (fifo.getNumReady() > 0)
    {
        Message message;
        {
            const auto scope = fifo.read(1);
            message = queue[(size_t) scope.startIndex1];
        }

        // Every message goes to the player's address and, when that is another
        // machine, to this one as well. Send errors are not reported.
        const auto address = getRemoteAddress();
        if (bound)
        {
            socket.write(address, remotePort, message.text, message.length);
            sentCount.fetch_add(1, std::memory_order_relaxed);
            if (address != "127.0.0.1")
            {
                socket.write("127.0.0.1", remotePort, message.text, message.length);
                sentCount.fetch_add(1, std::memory_order_relaxed);
            }
        }
        sentAny = true;
    }
    return sentAny;
}
