#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

// Whoever takes a port's datagrams: called on the port's receive thread
// ("udpListeningThread") with a datagram of 1 byte up to the largest size it
// subscribed with, followed in `data` by zero bytes up to one byte past that size
// (and at least 16). Longer datagrams are not handed to it.
class DatagramReceiver
{
public:
    virtual ~DatagramReceiver() = default;
    virtual void datagramReceived(const unsigned char* data, int size, const juce::String& senderAddress) = 0;
};

// The UDP side of the companion-player link for one plug-in instance: its
// subscription to the process's socket on the local port, the player's address,
// and a queue of outgoing texts with the thread that sends them.
//
// All instances of one process that listen on the same port share one socket
// (all IPv4 addresses, address reuse on) and one receive thread, which hands every
// datagram to every open link. So no instance can take the datagrams away from
// another, however many a host creates, scans or keeps inactive. The socket is
// bound when the first link on its port opens and closed when the last one closes.
//
// Of the open links on one port, one reports the host's transport to the player:
// the first opened, and when it closes the one opened next after it. Every link
// still receives everything. The port also remembers the player as the links last
// heard it (linked or not, and its address when another machine), so that a link
// opened later, which may come to report, knows it without waiting for the player.
//
// Threads:
//  - construction, destruction, open, close: the processor's owner thread (the
//    message thread, or whichever thread prepares and releases). close returns
//    only when no datagram is being handed to this link's receiver any more.
//  - the receiver's datagramReceived: the shared receive thread.
//  - post: the audio thread only (one producer). It copies the text into a
//    preallocated slot of a lock-free queue and returns at once; a full queue, or a
//    closed link, drops the message. The sender thread ("udpSendingThread") takes
//    the texts from there and writes them, so the audio thread neither resolves
//    addresses nor calls the network.
//  - setRemoteAddress / getRemoteAddress, getStatus: any thread but the audio thread
//    (getStatus may be called from any thread).
//  - isReporting: any thread, lock-free (the audio thread asks it every block).
//  - rememberPeer: the receiver's datagramReceived; getKnownPeer: the owner thread.
class CompanionLink : private juce::Thread
{
public:
    static constexpr int maxMessageLength = 96;
    // The player's datagrams (LinkMessages::maxDatagramSize); longer ones are dropped.
    static constexpr int maxDatagramSize = 1024;
    // The most a shared socket reads of one datagram: more than UDP carries, so
    // every datagram is read whole and each receiver's own limit decides.
    static constexpr int maxReadSize = 65536;

    enum class Status
    {
        closed,    // never opened, or closed again
        listening, // receiving on the local port
        portInUse  // another program holds the local port: nothing can be received
    };

    // A local port of 0 or less makes a link that never opens (for offline use).
    CompanionLink(int localPort, int remotePort);
    ~CompanionLink() override;

    // Subscribes `receiver` to the local port (binding it if this is the first link
    // on it) and starts the sender. Does nothing if the link is open already.
    // Returns the resulting status.
    Status open(DatagramReceiver& receiver);
    void close();

    Status getStatus() const noexcept { return status.load(std::memory_order_relaxed); }
    bool isOpen() const noexcept { return getStatus() == Status::listening; }
    bool isEnabled() const noexcept { return localPort > 0; }
    int getLocalPort() const noexcept { return localPort; }
    int getRemotePort() const noexcept { return remotePort; }

    bool post(const char* text, int length) noexcept;

    void setRemoteAddress(const juce::String& address);
    juce::String getRemoteAddress() const;

    // Whether this link is the one of its port that reports the transport.
    bool isReporting() const noexcept { return reporting.load(std::memory_order_relaxed); }

    struct Peer
    {
        bool known = false;   // some link on the port has heard the player since it was bound
        bool linked = false;  // the player's last word linked it
        juce::String address; // the player's address when it was not this machine, else empty
    };
    // From a receiver's datagramReceived: what the datagram just handled says of the
    // player (`address` empty when it came from this machine).
    void rememberPeer(bool linked, const juce::String& address);
    // The player as the port remembers it; nothing known while the link is closed.
    Peer getKnownPeer() const;

    // Datagrams handed to the socket so far (for tests and diagnostics).
    int getSentCount() const noexcept { return sentCount.load(std::memory_order_relaxed); }

    // How many sockets this process holds open for links (for tests and diagnostics).
    static int getOpenSocketCount();

    class SharedPort;

private:
    void run() override;
    bool sendPending(); // true when something was taken from the queue

    struct Message
    {
        char text[maxMessageLength];
        int length;
    };

    const int localPort, remotePort;
    std::shared_ptr<SharedPort> port; // owner thread; the sender reads it while it runs
    DatagramReceiver* subscribedReceiver = nullptr;
    std::atomic<Status> status{ Status::closed };
    std::atomic<bool> reporting{ false }; // written by the port under its links' mutex

    static constexpr int queueSize = 64;
    std::array<Message, queueSize> queue{};
    juce::AbstractFifo fifo{ queueSize };

    mutable std::mutex addressMutex; // never taken by the audio thread
    juce::String remoteAddress{ "127.0.0.1" };
    std::atomic<int> sentCount{ 0 };

    JUCE_DECLARE_NON_COPYABLE(CompanionLink)
};

// A receive-only subscription to the process's shared socket on a local port that
// may change (the head tracker's input). Sockets, receive threads and the
// delivery to every subscriber are those of CompanionLink.
//
// Threads: open and close on one owner thread at a time (the caller serialises
// them); close returns only when no datagram is being handed to the receiver any
// more. getStatus and getPort from any thread.
class UdpListener
{
public:
    UdpListener() = default;
    ~UdpListener();

    // Subscribes `receiver` to the port, closing first if open on another one, for
    // datagrams of up to maxDatagramSize bytes (at most CompanionLink::maxReadSize).
    // Ports outside 1..65535 stay closed.
    CompanionLink::Status open(int localPort, DatagramReceiver& receiver, int maxDatagramSize);
    void close();

    CompanionLink::Status getStatus() const noexcept { return status.load(std::memory_order_relaxed); }
    // The port last asked for (also while it is in use by another program).
    int getPort() const noexcept { return openPort.load(std::memory_order_relaxed); }

private:
    std::shared_ptr<CompanionLink::SharedPort> port;
    DatagramReceiver* subscribedReceiver = nullptr;
    std::atomic<int> openPort{ 0 };
    std::atomic<CompanionLink::Status> status{ CompanionLink::Status::closed };

    JUCE_DECLARE_NON_COPYABLE(UdpListener)
};
