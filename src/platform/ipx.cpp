/*
 * Carries IPX datagram sockets, behind Winsock's calls, in UDP datagrams between hosts. The
 * sockets of the process share one Carrier, opened with the registry settings for the first socket
 * and shut down when the last one closes. sendto builds the IPX header and has the Carrier pick
 * the UDP targets; on the way in, the Carrier's thread queues valid datagrams on the sockets bound
 * to their destination number, where recvfrom takes them. Locks are taken in the order slot,
 * carrier, socket, so a socket's own lock is released before a call into the Carrier.
 */
#include "platform/ipx.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/byteorder.h"
#include "platform/errors.h"
#include "platform/ipxudp.h"
#include "platform/registry.h"
#include "platform/sync.h"

namespace {

constexpr size_t kNodeBytes = 6;
constexpr size_t kNetworkBytes = 4;
constexpr BYTE kBroadcastNode[kNodeBytes] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr size_t kMaxPacket = IPX_HEADER_BYTES + IPX_MAX_DATA;

// An IPX address as the header carries it: network, node, socket.
struct IpxAddress {
    BYTE bytes[IPX_ADDRESS_BYTES] = {};
    // Byte order of the whole address, socket number included, so that an address can be the key
    // of a map; two sockets on one node are different keys.
    friend bool operator<(const IpxAddress& a, const IpxAddress& b) {
        return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) < 0;
    }
};

IpxAddress FromSockaddr(const SOCKADDR_IPX& s) {
    IpxAddress a;
    std::memcpy(a.bytes, s.sa_netnum, kNetworkBytes);
    std::memcpy(a.bytes + kNetworkBytes, s.sa_nodenum, kNodeBytes);
    std::memcpy(a.bytes + kNetworkBytes + kNodeBytes, s.sa_socket, 2);
    return a;
}

SOCKADDR_IPX ToSockaddr(const BYTE* address) {
    SOCKADDR_IPX s{};
    s.sa_family = AF_IPX;
    std::memcpy(s.sa_netnum, address, kNetworkBytes);
    std::memcpy(s.sa_nodenum, address + kNetworkBytes, kNodeBytes);
    std::memcpy(s.sa_socket, address + kNetworkBytes + kNodeBytes, 2);
    return s;
}

int SocketError(DWORD error) {
    SetLastError(error);
    return SOCKET_ERROR;
}

SOCKET InvalidSocket(DWORD error) {
    SetLastError(error);
    return INVALID_SOCKET;
}

// The defaults stand for every setting the registry lacks: all the host's addresses, network 0,
// and the local host as the one peer that broadcasts go to.
struct IpxConfig {
    WORD udpPort = IPX_UDP_PORT;
    DWORD address = kIPv4Any;
    DWORD network = 0;
    std::vector<DWORD> peers{kIPv4Loopback};
};

// Reads the settings; false when one is of the wrong type or form.
bool ReadConfig(IpxConfig* config) {
    HKEY key = nullptr;
    // A key that does not open is no error: the defaults already in config are used.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, IPX_SETTINGS_KEY, 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS)
        return true;
    bool ok = true;
    // Both readers return true only when they stored a value. A missing value leaves the default
    // and ok alone; one of the wrong type, or one that cannot be read, clears ok and so fails the
    // whole configuration.
    auto dword = [&](const char* name, DWORD* value) {
        DWORD type = 0, v = 0, size = sizeof v;
        LONG rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
        if (rc == ERROR_FILE_NOT_FOUND) return false;
        if (rc != ERROR_SUCCESS || type != REG_DWORD) {
            ok = false;
            return false;
        }
        *value = v;
        return true;
    };
    // Asks for the size first, then for the data. REG_SZ is accepted whatever type is wanted, so
    // "Peers" may also be a plain string with one address.
    auto text = [&](const char* name, DWORD wanted, std::string* value) {
        DWORD type = 0, size = 0;
        LONG rc = RegQueryValueExA(key, name, nullptr, &type, nullptr, &size);
        if (rc == ERROR_FILE_NOT_FOUND) return false;
        std::string data(size, '\0');
        if (rc == ERROR_SUCCESS)
            rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                                  &size);
        if (rc != ERROR_SUCCESS || (type != REG_SZ && type != wanted)) {
            ok = false;
            return false;
        }
        data.resize(size);
        *value = data;
        return true;
    };

    DWORD port = 0;
    if (dword("UdpPort", &port)) {
        // A port such as 70000 would be cut by the cast below, but with ok cleared the caller
        // discards the configuration.
        if (port == 0 || port > 0xFFFF) ok = false;
        config->udpPort = static_cast<WORD>(port);
    }
    dword("Network", &config->network);
    std::string value;
    if (text("Address", REG_SZ, &value)) {
        // Empty: every address of the host, as when the value is missing.
        std::string address(value.c_str());
        if (!address.empty() &&
            (!ParseIPv4(address, &config->address) || !IsUnicastIPv4(config->address)))
            ok = false;
    }
    if (text("Peers", REG_MULTI_SZ, &value)) {
        // A list in the registry replaces the default peer, so the local host must be listed to
        // stay one. An empty list leaves no peers, and a broadcast then succeeds without sending
        // anything.
        config->peers.clear();
        for (size_t at = 0; at < value.size();) {
            std::string item(value.c_str() + at);
            at += item.size() + 1;
            if (item.empty()) continue;
            DWORD peer = 0;
            if (!ParseIPv4(item, &peer) || peer == kIPv4Any || !IsUnicastIPv4(peer)) ok = false;
            config->peers.push_back(peer);
        }
    }
    RegCloseKey(key);
    return ok;
}

struct Datagram {
    std::vector<BYTE> data;
    BYTE source[IPX_ADDRESS_BYTES];
};

class Carrier;

class IpxSocket : public KernelObject {
  public:
    explicit IpxSocket(BYTE packetType) : packetType_(packetType) {}
    void Close() override;

    const BYTE packetType_;
    std::mutex lock_;
    std::condition_variable arrived_;
    // All below: Requires: lock_ held.
    std::shared_ptr<Carrier> carrier_;  // null once closed
    bool reuse_ = false;
    bool broadcast_ = false;
    bool bound_ = false;
    bool nonBlocking_ = false;
    WORD number_ = 0;
    HANDLE readEvent_ = nullptr;
    std::deque<Datagram> queue_;

    // Requires: lock_ held.
    void SyncReadEvent() {
        // The event mirrors the queue's state: set while datagrams wait, reset when none do. It
        // must therefore be called after each change of the queue and when another event is
        // chosen.
        if (!readEvent_) return;
        if (queue_.empty())
            ResetEvent(readEvent_);
        else
            SetEvent(readEvent_);
    }
};

// The process's end of the tunnel: the UDP socket, the settings it was opened
// with, the sockets bound by number, and the thread that receives and hands
// out datagrams. Lock order: the carrier's lock before a socket's.
class Carrier {
  public:
    explicit Carrier(const IpxConfig& config) : config_(config) {}
    ~Carrier() { Shutdown(); }

    DWORD Open() {
        DWORD error = ERROR_SUCCESS;
        fd_ = UdpOpen(UdpEndpoint{config_.address, config_.udpPort}, &error);
        if (fd_ < 0) return error;
        // A manual-reset event stays set once signalled, so the receiver finds the request to stop
        // even if it was busy with a datagram at that moment.
        wake_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        int wakeFd = wake_ ? GetEventPollDescriptor(wake_) : -1;
        if (wakeFd < 0) {
            Shutdown();
            return WSAENOBUFS;
        }
        // The node is 00 00 and the IPv4 address, as the tunnel numbers hosts.
        const DWORD own = config_.address != kIPv4Any ? config_.address : LocalIPv4Address();
        PutBe32(node_ + 2, own);
        PutBe32(network_, config_.network);
        receiver_ = std::thread([this, wakeFd] { Receive(wakeFd); });
        return ERROR_SUCCESS;
    }

    // Stops the receiving thread and closes the UDP socket; idempotent.
    void Shutdown() {
        // The order matters: the receiver uses fd_ without fdLock_, so it must have ended before
        // the descriptor is closed, and it waits on the event's descriptor, so the event goes
        // last. Callers must hold neither the carrier's lock nor a socket's, since the receiver
        // may need both to finish its datagram before the join returns.
        if (wake_) SetEvent(wake_);
        if (receiver_.joinable()) receiver_.join();
        {
            // The exclusive lock waits for sends in progress; later ones see fd_ as -1 and fail
            // with WSAENETDOWN instead of using a closed descriptor.
            std::unique_lock hold(fdLock_);
            UdpClose(fd_);
            fd_ = -1;
        }
        if (wake_) CloseHandle(wake_);
        wake_ = nullptr;
    }

    const BYTE* network() const { return network_; }
    const BYTE* node() const { return node_; }

    DWORD Bind(IpxSocket* socket, WORD number) {
        std::lock_guard hold(lock_);
        std::lock_guard holdSocket(socket->lock_);
        // This also keeps the socket out of the list walked below, where locking it a second time
        // would deadlock.
        if (socket->bound_) return WSAEINVAL;
        if (number == 0) {
            for (DWORD tried = 0; number == 0; ++tried) {
                // Every number of the dynamic range is tried once at most. The search goes on from
                // where the last one stopped and wraps from the last number to the first, so a
                // number just released is not handed out again at once while others are free.
                if (tried > IPX_DYNAMIC_SOCKET_LAST - IPX_DYNAMIC_SOCKET_FIRST) return WSAENOBUFS;
                WORD candidate = nextDynamic_;
                nextDynamic_ =
                    candidate == IPX_DYNAMIC_SOCKET_LAST ? IPX_DYNAMIC_SOCKET_FIRST : candidate + 1;
                if (bound_.find(candidate) == bound_.end()) number = candidate;
            }
        } else if (auto it = bound_.find(number); it != bound_.end()) {
            // Sharing needs SO_REUSEADDR on the new socket and on all those already bound to the
            // number; a single one without it gives WSAEADDRINUSE.
            bool shared = socket->reuse_;
            for (IpxSocket* other : it->second) {
                std::lock_guard holdOther(other->lock_);
                shared = shared && other->reuse_;
            }
            if (!shared) return WSAEADDRINUSE;
        }
        bound_[number].push_back(socket);
        socket->bound_ = true;
        socket->number_ = number;
        return ERROR_SUCCESS;
    }

    // Requires: the socket's lock is not held.
    void Unbind(IpxSocket* socket) {
        std::lock_guard hold(lock_);
        std::lock_guard holdSocket(socket->lock_);
        // bound_ is left set on the way out, so a closed socket that had a number cannot be bound
        // again.
        if (!socket->bound_) return;
        auto it = bound_.find(socket->number_);
        if (it == bound_.end()) return;
        std::erase(it->second, socket);
        if (it->second.empty()) bound_.erase(it);
    }

    DWORD Send(const BYTE* packet, size_t size, const IpxAddress& to) {
        const BYTE* node = to.bytes + kNetworkBytes;
        std::vector<UdpEndpoint> targets;
        // A broadcast becomes one UDP datagram for each configured peer, since the tunnel has no
        // wire that all hosts share.
        if (std::memcmp(node, kBroadcastNode, kNodeBytes) == 0) {
            for (DWORD peer : config_.peers) targets.push_back({peer, config_.udpPort});
        } else {
            std::lock_guard hold(lock_);
            if (auto it = senders_.find(to); it != senders_.end()) {
                targets.push_back(it->second);
            } else if (node[0] == 0 && node[1] == 0) {
                const DWORD v4 = GetBe32(node + 2);
                if (v4 == kIPv4Any || !IsUnicastIPv4(v4)) return WSAEADDRNOTAVAIL;
                targets.push_back({v4, config_.udpPort});
            } else {
                return WSAEHOSTUNREACH;
            }
        }
        // Shared, so that several threads can send at once while Shutdown is kept from closing the
        // descriptor under them.
        std::shared_lock hold(fdLock_);
        if (fd_ < 0) return WSAENETDOWN;
        DWORD first = ERROR_SUCCESS;
        // A failing peer does not keep the datagram from the rest; the first error is reported
        // after all have been tried.
        for (const UdpEndpoint& target : targets) {
            DWORD error = UdpSendTo(fd_, target, packet, size);
            if (first == ERROR_SUCCESS) first = error;
        }
        return first;
    }

    // Counts the sockets that use the carrier. Requires: the slot's lock held.
    int users_ = 0;

  private:
    void Receive(int wakeFd) {
        std::vector<BYTE> buffer(kMaxPacket);
        for (;;) {
            size_t length = 0;
            UdpEndpoint from;
            int got = UdpReceive(fd_, wakeFd, buffer.data(), buffer.size(), &length, &from);
            if (got == 0) return;
            if (got < 0) continue;
            Deliver(buffer.data(), length, from);
        }
    }

    // Hands one UDP datagram to the sockets bound to its destination socket,
    // if it is a whole IPX datagram; anything else is dropped unread.
    void Deliver(const BYTE* packet, size_t length, const UdpEndpoint& from) {
        // The length must be checked before any header field is read, as a shorter datagram would
        // not contain them all.
        if (length < IPX_HEADER_BYTES || length > kMaxPacket) return;
        if (GetBe16(packet + IPX_OFFSET_CHECKSUM) != IPX_CHECKSUM_NONE) return;
        if (GetBe16(packet + IPX_OFFSET_LENGTH) != length) return;
        // The socket number is the last two bytes of the address, after four of network and six of
        // node.
        const WORD number = GetBe16(packet + IPX_OFFSET_DESTINATION + IPX_ADDRESS_BYTES - 2);
        std::lock_guard hold(lock_);
        auto it = bound_.find(number);
        if (it == bound_.end()) return;
        Datagram datagram;
        datagram.data.assign(packet + IPX_HEADER_BYTES, packet + length);
        std::memcpy(datagram.source, packet + IPX_OFFSET_SOURCE, IPX_ADDRESS_BYTES);
        // Sockets that share a number each get their own copy of the datagram.
        for (IpxSocket* socket : it->second) {
            std::lock_guard holdSocket(socket->lock_);
            // A full queue loses the new datagram for this socket alone; the older ones stay and
            // the other sockets still get theirs.
            if (socket->queue_.size() >= IPX_RECEIVE_QUEUE_DATAGRAMS) continue;
            socket->queue_.push_back(datagram);
            socket->SyncReadEvent();
            socket->arrived_.notify_all();
        }
        // Reached only when some socket is bound to the destination number, so datagrams for
        // unused numbers do not fill the table of senders.
        Remember(datagram.source, from);
    }

    // Requires: lock_ held.
    void Remember(const BYTE* source, const UdpEndpoint& from) {
        IpxAddress key;
        std::memcpy(key.bytes, source, IPX_ADDRESS_BYTES);
        auto [it, added] = senders_.insert_or_assign(key, from);
        (void)it;
        // A known sender has its endpoint updated but keeps its place in senderOrder_. Each key is
        // thus listed there once, and the sender first seen longest ago is dropped, even if it was
        // heard from recently.
        if (!added) return;
        senderOrder_.push_back(key);
        if (senderOrder_.size() > IPX_REMEMBERED_SENDERS) {
            senders_.erase(senderOrder_.front());
            senderOrder_.pop_front();
        }
    }

    const IpxConfig config_;
    BYTE network_[kNetworkBytes] = {};
    BYTE node_[kNodeBytes] = {};
    int fd_ = -1;  // Requires: fdLock_ held to use or change it after Open
    std::shared_mutex fdLock_;
    HANDLE wake_ = nullptr;
    std::thread receiver_;

    std::mutex lock_;
    // All below: Requires: lock_ held.
    std::map<WORD, std::vector<IpxSocket*>> bound_;  // a socket is here only until it closes
    WORD nextDynamic_ = IPX_DYNAMIC_SOCKET_FIRST;
    std::map<IpxAddress, UdpEndpoint> senders_;
    std::deque<IpxAddress> senderOrder_;
};

// The carrier the process's sockets share while any is open.
struct CarrierSlot {
    std::mutex lock;
    std::shared_ptr<Carrier> carrier;  // Requires: lock held
};

CarrierSlot& Slot() {
    // Never destroyed: a socket may still be closed by a thread running at exit.
    static CarrierSlot* slot = new CarrierSlot;
    return *slot;
}

// Each success counts one user and must be matched by one DetachCarrier. The settings are read
// just when a carrier is made, so changed ones apply after all sockets have closed.
std::shared_ptr<Carrier> AttachCarrier(DWORD* error) {
    CarrierSlot& slot = Slot();
    std::lock_guard hold(slot.lock);
    std::shared_ptr<Carrier>& carrier = slot.carrier;
    if (!carrier) {
        IpxConfig config;
        if (!ReadConfig(&config)) {
            *error = WSAEINVAL;
            return nullptr;
        }
        auto made = std::make_shared<Carrier>(config);
        // The carrier goes into the slot only once it is open. After a failure the slot stays
        // empty, and the next socket reads the settings and tries again.
        if ((*error = made->Open()) != ERROR_SUCCESS) return nullptr;
        carrier = made;
    }
    ++carrier->users_;
    return carrier;
}

void DetachCarrier(const std::shared_ptr<Carrier>& which) {
    CarrierSlot& slot = Slot();
    // Held through Shutdown, so a socket being opened meanwhile waits until the UDP port is
    // released and then makes a new carrier.
    std::lock_guard hold(slot.lock);
    if (--which->users_ > 0) return;
    which->Shutdown();
    if (slot.carrier == which) slot.carrier.reset();
}

void IpxSocket::Close() {
    std::shared_ptr<Carrier> was;
    {
        std::lock_guard hold(lock_);
        // Taking carrier_ out marks the socket closed: threads blocked in recvfrom wake and return
        // WSAEINTR, and a second Close finds nothing to do. It also lets Unbind run without this
        // lock, which it takes itself after the carrier's.
        was = std::move(carrier_);
        carrier_.reset();
        readEvent_ = nullptr;
        arrived_.notify_all();
    }
    if (!was) return;
    was->Unbind(this);
    DetachCarrier(was);
}

std::shared_ptr<IpxSocket> Lookup(SOCKET s) {
    auto socket = std::dynamic_pointer_cast<IpxSocket>(LookupHandle(reinterpret_cast<HANDLE>(s)));
    // Replaces the ERROR_INVALID_HANDLE that LookupHandle records, as socket callers expect a
    // Winsock code.
    if (!socket) SetLastError(WSAENOTSOCK);
    return socket;
}

// The socket's carrier, binding it to a dynamic number first when asked;
// null with the last error set when it is closed.
std::shared_ptr<Carrier> CarrierOf(IpxSocket& socket, bool bindFirst) {
    std::shared_ptr<Carrier> c;
    bool bound;
    {
        // Copies the state and lets the lock go, because Bind takes the carrier's lock first. The
        // returned reference keeps the carrier's memory alive even if the socket closes meanwhile.
        std::lock_guard hold(socket.lock_);
        c = socket.carrier_;
        bound = socket.bound_;
    }
    if (!c) {
        SetLastError(WSAENOTSOCK);
        return nullptr;
    }
    if (bindFirst && !bound) {
        DWORD error = c->Bind(&socket, 0);
        if (error != ERROR_SUCCESS && error != WSAEINVAL) {  // WSAEINVAL: bound meanwhile
            SetLastError(error);
            return nullptr;
        }
    }
    return c;
}

}  // namespace

namespace winsock {

int WSAGetLastError() {
    return static_cast<int>(GetLastError());
}

SOCKET socket(int af, int type, int protocol) {
    if (af != AF_IPX) return InvalidSocket(WSAEAFNOSUPPORT);
    if (type != SOCK_DGRAM) return InvalidSocket(WSAESOCKTNOSUPPORT);
    if (protocol < NSPROTO_IPX || protocol > NSPROTO_IPX + 255)
        return InvalidSocket(WSAEPROTONOSUPPORT);
    DWORD error = ERROR_SUCCESS;
    std::shared_ptr<Carrier> c = AttachCarrier(&error);
    if (!c) return InvalidSocket(error);
    // The offset from NSPROTO_IPX becomes the packet type in each header sent: NSPROTO_IPX + 4
    // sends type 4. The range check above makes it fit a byte.
    auto socket = std::make_shared<IpxSocket>(static_cast<BYTE>(protocol - NSPROTO_IPX));
    socket->carrier_ = c;
    return reinterpret_cast<SOCKET>(RegisterHandle(socket));
}

int closesocket(SOCKET s) {
    // The check keeps closesocket from closing a handle of another kind, such as an event.
    if (!Lookup(s)) return SOCKET_ERROR;
    CloseHandle(reinterpret_cast<HANDLE>(s));
    return 0;
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
    auto socket = Lookup(s);
    if (!socket) return SOCKET_ERROR;
    if (level != SOL_SOCKET) return SocketError(WSAEINVAL);
    if (optname != SO_REUSEADDR && optname != SO_BROADCAST) return SocketError(WSAENOPROTOOPT);
    if (!optval || optlen < static_cast<int>(sizeof(BOOL))) return SocketError(WSAEFAULT);
    BOOL on;
    // Copied out because optval is a char pointer and need not be aligned for a BOOL.
    std::memcpy(&on, optval, sizeof on);
    std::lock_guard hold(socket->lock_);
    if (!socket->carrier_) return SocketError(WSAENOTSOCK);
    (optname == SO_REUSEADDR ? socket->reuse_ : socket->broadcast_) = on != FALSE;
    return 0;
}

int bind(SOCKET s, const SOCKADDR_IPX* name, int namelen) {
    auto socket = Lookup(s);
    if (!socket) return SOCKET_ERROR;
    if (!name || namelen < static_cast<int>(sizeof(SOCKADDR_IPX))) return SocketError(WSAEFAULT);
    if (name->sa_family != AF_IPX) return SocketError(WSAEAFNOSUPPORT);
    std::shared_ptr<Carrier> c = CarrierOf(*socket, false);
    if (!c) return SOCKET_ERROR;
    static constexpr BYTE kZero[kNodeBytes] = {};
    // Network and node may each be zero, meaning this host's, or must equal the carrier's own; a
    // socket cannot be bound to another host's address. Socket number 0 asks Bind for a dynamic
    // one.
    if ((std::memcmp(name->sa_netnum, kZero, kNetworkBytes) != 0 &&
         std::memcmp(name->sa_netnum, c->network(), kNetworkBytes) != 0) ||
        (std::memcmp(name->sa_nodenum, kZero, kNodeBytes) != 0 &&
         std::memcmp(name->sa_nodenum, c->node(), kNodeBytes) != 0))
        return SocketError(WSAEADDRNOTAVAIL);
    DWORD error = c->Bind(socket.get(), GetBe16(name->sa_socket));
    return error == ERROR_SUCCESS ? 0 : SocketError(error);
}

int getsockname(SOCKET s, SOCKADDR_IPX* name, int* namelen) {
    auto socket = Lookup(s);
    if (!socket) return SOCKET_ERROR;
    if (!name || !namelen || *namelen < static_cast<int>(sizeof(SOCKADDR_IPX)))
        return SocketError(WSAEFAULT);
    std::shared_ptr<Carrier> c = CarrierOf(*socket, false);
    if (!c) return SOCKET_ERROR;
    std::lock_guard hold(socket->lock_);
    if (!socket->bound_) return SocketError(WSAEINVAL);
    *name = SOCKADDR_IPX{};
    name->sa_family = AF_IPX;
    std::memcpy(name->sa_netnum, c->network(), kNetworkBytes);
    std::memcpy(name->sa_nodenum, c->node(), kNodeBytes);
    PutBe16(name->sa_socket, socket->number_);
    *namelen = sizeof(SOCKADDR_IPX);
    return 0;
}

int sendto(SOCKET s, const char* buf, int len, int flags, const SOCKADDR_IPX* to, int tolen) {
    auto socket = Lookup(s);
    if (!socket) return SOCKET_ERROR;
    if (flags != 0) return SocketError(WSAEOPNOTSUPP);
    if (!to || tolen < static_cast<int>(sizeof(SOCKADDR_IPX)) || len < 0 || (len > 0 && !buf))
        return SocketError(WSAEFAULT);
    if (to->sa_family != AF_IPX) return SocketError(WSAEAFNOSUPPORT);
    if (static_cast<size_t>(len) > IPX_MAX_DATA) return SocketError(WSAEMSGSIZE);
    // Sending from an unbound socket gives it a dynamic number, so that the receiver has an
    // address to answer. The argument checks come first, so a call they refuse does not bind it.
    std::shared_ptr<Carrier> c = CarrierOf(*socket, true);
    if (!c) return SOCKET_ERROR;
    const bool broadcast = std::memcmp(to->sa_nodenum, kBroadcastNode, kNodeBytes) == 0;
    WORD number;
    {
        std::lock_guard hold(socket->lock_);
        if (broadcast && !socket->broadcast_) return SocketError(WSAEACCES);
        number = socket->number_;
    }
    std::vector<BYTE> packet(IPX_HEADER_BYTES + static_cast<size_t>(len));
    BYTE* h = packet.data();
    PutBe16(h + IPX_OFFSET_CHECKSUM, IPX_CHECKSUM_NONE);
    // Counts header and data together; Deliver at the other end drops a datagram whose length
    // field differs from the UDP length.
    PutBe16(h + IPX_OFFSET_LENGTH, static_cast<WORD>(packet.size()));
    h[IPX_OFFSET_TRANSPORT_CONTROL] = 0;
    h[IPX_OFFSET_PACKET_TYPE] = socket->packetType_;
    const IpxAddress destination = FromSockaddr(*to);
    std::memcpy(h + IPX_OFFSET_DESTINATION, destination.bytes, IPX_ADDRESS_BYTES);
    std::memcpy(h + IPX_OFFSET_SOURCE, c->network(), kNetworkBytes);
    std::memcpy(h + IPX_OFFSET_SOURCE + kNetworkBytes, c->node(), kNodeBytes);
    PutBe16(h + IPX_OFFSET_SOURCE + kNetworkBytes + kNodeBytes, number);
    if (len > 0) std::memcpy(h + IPX_HEADER_BYTES, buf, static_cast<size_t>(len));
    DWORD error = c->Send(packet.data(), packet.size(), destination);
    return error == ERROR_SUCCESS ? len : SocketError(error);
}

int recvfrom(SOCKET s, char* buf, int len, int flags, SOCKADDR_IPX* from, int* fromlen) {
    auto socket = Lookup(s);
    if (!socket) return SOCKET_ERROR;
    if (flags != 0) return SocketError(WSAEOPNOTSUPP);
    if (len < 0 || (len > 0 && !buf) ||
        (from && (!fromlen || *fromlen < static_cast<int>(sizeof(SOCKADDR_IPX)))))
        return SocketError(WSAEFAULT);
    std::unique_lock hold(socket->lock_);
    if (!socket->carrier_) return SocketError(WSAENOTSOCK);
    if (!socket->bound_) return SocketError(WSAEINVAL);
    // Checked again after every wake-up, since another thread may have taken the datagram or the
    // wake-up may have come from Close. The shared reference from Lookup keeps the socket alive
    // while this thread waits.
    while (socket->queue_.empty()) {
        if (socket->nonBlocking_) return SocketError(WSAEWOULDBLOCK);
        socket->arrived_.wait(hold);
        if (!socket->carrier_) return SocketError(WSAEINTR);
    }
    Datagram datagram = std::move(socket->queue_.front());
    socket->queue_.pop_front();
    socket->SyncReadEvent();
    hold.unlock();
    // A datagram is taken whole: with 100 bytes queued and a buffer of 60, the first 60 and the
    // sender are filled in, the other 40 are lost and the call fails with WSAEMSGSIZE.
    const size_t copied = std::min(datagram.data.size(), static_cast<size_t>(len));
    if (copied > 0) std::memcpy(buf, datagram.data.data(), copied);
    if (from) {
        *from = ToSockaddr(datagram.source);
        *fromlen = sizeof(SOCKADDR_IPX);
    }
    if (copied < datagram.data.size()) return SocketError(WSAEMSGSIZE);
    return static_cast<int>(copied);
}

int WSAEventSelect(SOCKET s, HANDLE event, long networkEvents) {
    auto socket = Lookup(s);
    if (!socket) return SOCKET_ERROR;
    if (networkEvents & ~FD_READ) return SocketError(WSAEINVAL);
    if (networkEvents != 0 && !LookupHandleAs<WaitableObject>(event)) return SocketError(WSAEINVAL);
    std::lock_guard hold(socket->lock_);
    if (!socket->carrier_) return SocketError(WSAENOTSOCK);
    // The socket stays non-blocking from here on, also when networkEvents is 0 and no event is
    // kept.
    socket->nonBlocking_ = true;
    socket->readEvent_ = networkEvents != 0 ? event : nullptr;
    // Datagrams that arrived before this call set the event at once, so the caller does not wait
    // for the next one.
    socket->SyncReadEvent();
    return 0;
}

}  // namespace winsock
