#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <mutex>

// The UDP side of the companion-player link: one socket bound to the local port
// (address reuse on, all IPv4 addresses), the player's address, and a queue of
// outgoing texts with the thread that sends them.
//
// Threads:
//  - construction, destruction, startSending: the processor's owner thread.
//  - receive: one receiving thread at a time (the socket's read lock is only tried).
//  - post: the audio thread only (one producer). It copies the text into a
//    preallocated slot of a lock-free queue and returns at once; a full queue drops
//    the message. The sender thread ("udpSendingThread") takes the texts from there
//    and writes them, so the audio thread neither resolves addresses nor calls the
//    network.
//  - setRemoteAddress / getRemoteAddress: any thread but the audio thread.
class CompanionLink : private juce::Thread
{
public:
    static constexpr int maxMessageLength = 96;

    CompanionLink(int localPort, int remotePort);
    ~CompanionLink() override;

    bool isBound() const noexcept { return bound; }
    int getLocalPort() const noexcept { return localPort; }
    int getRemotePort() const noexcept { return remotePort; }

    // Waits up to timeoutMs for a datagram and reads it without blocking into
    // buffer, which holds maxBytes + 1 bytes. Returns its length, 0 when nothing was
    // read, or -1 for a datagram longer than maxBytes, which is dropped whole (the
    // buffer then holds its first bytes).
    int receive(unsigned char* buffer, int maxBytes, juce::String& senderAddress, int timeoutMs);

    bool post(const char* text, int length) noexcept;
    void startSending();

    void setRemoteAddress(const juce::String& address);
    juce::String getRemoteAddress() const;

    // Datagrams handed to the socket so far (for tests and diagnostics).
    int getSentCount() const noexcept { return sentCount.load(std::memory_order_relaxed); }

private:
    void run() override;
    bool sendPending(); // true when something was taken from the queue

    struct Message
    {
        char text[maxMessageLength];
        int length;
    };

    const int localPort, remotePort;
    juce::DatagramSocket socket{ false };
    bool bound = false;

    static constexpr int queueSize = 64;
    std::array<Message, queueSize> queue{};
    juce::AbstractFifo fifo{ queueSize };

    mutable std::mutex addressMutex; // never taken by the audio thread
    juce::String remoteAddress{ "127.0.0.1" };
    std::atomic<int> sentCount{ 0 };

    JUCE_DECLARE_NON_COPYABLE(CompanionLink)
};
