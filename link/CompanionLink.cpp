#include "link/CompanionLink.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

// One socket of the process on one local port, its receive thread and the links
// that take its datagrams.
//
// Threads: acquire/release under the registry's mutex (owner threads of the
// links); subscribe/unsubscribe on the links' owner threads; the receive loop on
// its own thread; send on the links' sender threads (serialised here, because the
// socket's write keeps the last resolved address in the socket object).
class CompanionLink::SharedPort : private juce::Thread
{
public:
    explicit SharedPort(int portNumber) : juce::Thread("udpListeningThread"), localPort(portNumber) {}

    ~SharedPort() override
    {
        signalThreadShouldExit();
        stopThread(1000);
        socket.shutdown();
    }

    // Registry mutex held. Binds if not bound yet (a port that another program
    // held may have been freed since) and starts the receive loop.
    bool bindIfNeeded()
    {
        if (! bound)
        {
            socket.setEnablePortReuse(true);
            bound = socket.bindToPort(localPort); // a failed bind may be tried again later
        }
        if (bound && ! isThreadRunning())
            startThread();
        return bound;
    }

    bool isBound() const noexcept { return bound; }

    // `receiver` takes datagrams of up to maxSize bytes.
    void subscribe(DatagramReceiver& receiver, int maxSize)
    {
        std::lock_guard<std::mutex> lock(receiversMutex);
        if (std::find_if(receivers.begin(), receivers.end(), [&](const Subscriber& s) { return s.receiver == &receiver; }) == receivers.end())
            receivers.push_back({ &receiver, std::clamp(maxSize, 1, maxReadSize) });
    }

    // Returns when no datagram is being handed to `receiver` any more.
    void unsubscribe(DatagramReceiver& receiver)
    {
        std::lock_guard<std::mutex> lock(receiversMutex);
        receivers.erase(std::remove_if(receivers.begin(), receivers.end(), [&](const Subscriber& s) { return s.receiver == &receiver; }),
                        receivers.end());
    }

    // Owner threads: the links open on this port in the order they opened. The
    // first reports the transport.
    void addLink(CompanionLink& link)
    {
        std::lock_guard<std::mutex> lock(linksMutex);
        if (std::find(links.begin(), links.end(), &link) == links.end())
            links.push_back(&link);
        updateReporter();
    }

    void removeLink(CompanionLink& link)
    {
        std::lock_guard<std::mutex> lock(linksMutex);
        links.erase(std::remove(links.begin(), links.end(), &link), links.end());
        link.reporting.store(false, std::memory_order_relaxed);
        updateReporter();
    }

    void rememberPeer(bool linked, const juce::String& address)
    {
        std::lock_guard<std::mutex> lock(peerMutex);
        peer.known = true;
        peer.linked = linked;
        if (address.isNotEmpty())
            peer.address = address;
    }

    Peer getPeer() const
    {
        std::lock_guard<std::mutex> lock(peerMutex);
        return peer;
    }

    void send(const juce::String& address, int port, const char* text, int length)
    {
        std::lock_guard<std::mutex> lock(sendMutex);
        if (bound)
            socket.write(address, port, text, length);
    }

private:
    // linksMutex held.
    void updateReporter()
    {
        for (size_t i = 0; i < links.size(); ++i)
            links[i]->reporting.store(i == 0, std::memory_order_relaxed);
    }

    void run() override
    {
        while (! threadShouldExit())
        {
            // Waiting on the socket (a stop is seen within 100 ms) instead of polling:
            // a datagram is handled as soon as it arrives, and nothing spins.
            if (socket.waitUntilReady(true, 100) != 1)
                continue;

            // Read whole (no UDP datagram is longer than maxReadSize; one byte more
            // would tell one apart, and it would go to nobody); a receiver whose limit
            // it exceeds does not get it at all.
            juce::String sender;
            int senderPort = 0;
            const int n = socket.read(buffer.data(), maxReadSize + 1, false, sender, senderPort);
            if (n > 0)
            {
                std::lock_guard<std::mutex> lock(receiversMutex);
                for (const auto& subscriber : receivers)
                    if (n <= subscriber.maxSize)
                        subscriber.receiver->datagramReceived(buffer.data(), n, sender);
            }
            // Zero again behind every datagram, as receivers are promised.
            std::fill(buffer.begin(), buffer.begin() + std::clamp(n, 0, maxReadSize + 1), (unsigned char) 0);
        }
    }

    const int localPort;
    juce::DatagramSocket socket{ false };
    std::atomic<bool> bound{ false }; // written under the registry mutex

    struct Subscriber
    {
        DatagramReceiver* receiver;
        int maxSize;
    };

    std::mutex receiversMutex;
    std::vector<Subscriber> receivers;
    std::mutex sendMutex;
    std::mutex linksMutex;
    std::vector<CompanionLink*> links;
    mutable std::mutex peerMutex;
    Peer peer;
    // Allocated with the port, on the thread that opens the first link on it. 16 zero
    // bytes past the largest datagram, which readers of short messages may look at.
    std::array<unsigned char, maxReadSize + 16> buffer{}; // receive thread
};

namespace
{
struct PortRegistry
{
    std::mutex mutex;
    std::map<int, std::weak_ptr<CompanionLink::SharedPort>> ports;
};

PortRegistry& registry()
{
    static PortRegistry instance;
    return instance;
}

// The port's shared socket, bound now if it is not yet; null when it cannot be bound.
std::shared_ptr<CompanionLink::SharedPort> acquirePort(int localPort)
{
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto& entry = r.ports[localPort];
    auto port = entry.lock();
    if (port == nullptr)
    {
        port = std::make_shared<CompanionLink::SharedPort>(localPort);
        entry = port;
    }
    if (! port->bindIfNeeded())
        return nullptr;
    return port;
}

// The last user of a port closes its socket and ends its receive thread.
void releasePort(std::shared_ptr<CompanionLink::SharedPort>& port, int localPort)
{
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    port.reset();
    if (auto it = r.ports.find(localPort); it != r.ports.end() && it->second.expired())
        r.ports.erase(it);
}
} // namespace

int CompanionLink::getOpenSocketCount()
{
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    int count = 0;
    for (auto& entry : r.ports)
        if (auto port = entry.second.lock(); port != nullptr && port->isBound())
            ++count;
    return count;
}

//==============================================================================
CompanionLink::CompanionLink(int localPortToUse, int remotePortToUse)
    : juce::Thread("udpSendingThread"), localPort(localPortToUse), remotePort(remotePortToUse)
{
}

CompanionLink::~CompanionLink()
{
    close();
}

CompanionLink::Status CompanionLink::open(DatagramReceiver& receiver)
{
    if (! isEnabled())
        return Status::closed;
    if (isOpen())
        return Status::listening;

    port = acquirePort(localPort);
    if (port == nullptr)
    {
        status = Status::portInUse;
        return Status::portInUse;
    }

    // Messages queued before the link last closed are old news. With the sender
    // stopped, this thread may read the queue.
    while (fifo.getNumReady() > 0)
        fifo.read(1);

    port->subscribe(receiver, maxDatagramSize);
    subscribedReceiver = &receiver;
    port->addLink(*this);
    status = Status::listening;
    if (! isThreadRunning())
        startThread();
    return Status::listening;
}

void CompanionLink::close()
{
    // The sender goes first: it uses the port.
    stopThread(1000);

    if (port != nullptr)
    {
        port->removeLink(*this); // another open link takes over the reports
        if (subscribedReceiver != nullptr)
            port->unsubscribe(*subscribedReceiver);
        subscribedReceiver = nullptr;

        releasePort(port, localPort);
    }
    status = Status::closed;
}

void CompanionLink::rememberPeer(bool linked, const juce::String& address)
{
    // Called only while subscribed, and close unsubscribes before it lets the port go.
    if (port != nullptr)
        port->rememberPeer(linked, address);
}

CompanionLink::Peer CompanionLink::getKnownPeer() const
{
    return port != nullptr ? port->getPeer() : Peer{};
}

bool CompanionLink::post(const char* text, int length) noexcept
{
    if (length <= 0 || length > maxMessageLength || ! isOpen())
        return false;

    const auto scope = fifo.write(1);
    if (scope.blockSize1 != 1)
        return false; // the sender is behind; this message is dropped, the next one may pass

    auto& slot = queue[(size_t) scope.startIndex1];
    std::memcpy(slot.text, text, (size_t) length);
    slot.length = length;
    return true;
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
        port->send(address, remotePort, message.text, message.length);
        sentCount.fetch_add(1, std::memory_order_relaxed);
        if (address != "127.0.0.1")
        {
            port->send("127.0.0.1", remotePort, message.text, message.length);
            sentCount.fetch_add(1, std::memory_order_relaxed);
        }
        sentAny = true;
    }
    return sentAny;
}

//==============================================================================
UdpListener::~UdpListener()
{
    close();
}

CompanionLink::Status UdpListener::open(int localPort, DatagramReceiver& receiver, int maxDatagramSize)
{
    if (port != nullptr && localPort == openPort)
        return CompanionLink::Status::listening;
    close();
    if (localPort <= 0 || localPort > 65535)
        return CompanionLink::Status::closed;

    openPort = localPort;
    port = acquirePort(localPort);
    if (port == nullptr)
    {
        status = CompanionLink::Status::portInUse;
        return CompanionLink::Status::portInUse;
    }
    port->subscribe(receiver, maxDatagramSize);
    subscribedReceiver = &receiver;
    status = CompanionLink::Status::listening;
    return CompanionLink::Status::listening;
}

void UdpListener::close()
{
    if (port != nullptr)
    {
        if (subscribedReceiver != nullptr)
            port->unsubscribe(*subscribedReceiver);
        subscribedReceiver = nullptr;
        releasePort(port, openPort);
    }
    status = CompanionLink::Status::closed;
}
