/*
 * Opens, connects and moves bytes over the sockets beneath the RPC run time, and maps two protocol
 * sequences onto them: TCP by decimal port, and named pipes as Unix sockets in the home folder's
 * pipe directory. Listening and connecting share one endpoint check per protocol, so both sides
 * reach the same port or path, and both hand back a descriptor the caller must close, or -1 with
 * the reason in the status. Listeners and accepted sockets are non-blocking, while connected ones
 * start out blocking. The functions keep no state between calls; the spare descriptor used to turn
 * clients away belongs to the caller.
 */
#include "platform/rpcnet.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/home.h"
#include "platform/rpcpdu.h"

namespace {

// Folds ASCII letters only, so the result doesn't depend on the locale and other bytes pass
// unchanged.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Takes decimal digits only, without sign or spaces, and leaves the port untouched on failure.
// Five digits at most keep the sum at 99999 or below, so it cannot overflow before the range
// check: "00080" gives 80, "70000" is turned down. Zero passes, which a listener uses to let the
// system choose.
bool ParsePort(const std::string& text, uint16_t* port) {
    if (text.empty() || text.size() > 5) return false;
    unsigned v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + unsigned(c - '0');
    }
    if (v > 65535) return false;
    *port = static_cast<uint16_t>(v);
    return true;
}

// Decides by name alone, without asking the resolver: an empty host, a dot, the computer's name or
// localhost, the names in any ASCII case. An IP address doesn't match, not even the loopback one.
bool ThisComputer(const std::string& host) {
    return host.empty() || host == "." || Lower(host) == Lower(ComputerName()) ||
           Lower(host) == "localhost";
}

// The family is looked up first because accepted sockets may also be Unix ones, which have no TCP
// options.
void NoDelay(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.ss_family != AF_UNIX) {
        // Small request and reply PDUs would otherwise wait on Nagle and the
        // peer's delayed acknowledgement.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
}

}  // namespace

// Turns a pipe endpoint into a socket path: "\PIPE\Foo" becomes pipe/foo under the home folder.
// Folding the case lets client and server spell the name differently and still meet. The path is
// written only on success.
RPC_STATUS RpcPipePath(const std::string& endpoint, std::string* path) {
    static const char kPrefix[] = "\\pipe\\";
    // The prefix is six characters long, so an endpoint of six or fewer has no name after it.
    if (endpoint.size() <= 6 || Lower(endpoint.substr(0, 6)) != kPrefix)
        return RPC_S_INVALID_ENDPOINT_FORMAT;
    std::string name = Lower(endpoint.substr(6));
    // One plain name: nothing that could reach outside the pipe folder.
    if (name.find_first_of("/\\") != std::string::npos || name == "." || name == "..")
        return RPC_S_INVALID_ENDPOINT_FORMAT;
    std::string full = HomePath("pipe/" + name);
    // A path that just fills sun_path is refused too, as the terminating zero needs the last byte.
    // The callers copy size() + 1 bytes without a check of their own and rely on this one.
    if (full.size() >= sizeof(sockaddr_un{}.sun_path)) return RPC_S_INVALID_ENDPOINT_FORMAT;
    *path = full;
    return RPC_S_OK;
}

// Returns a listening descriptor, with the endpoint clients should use in resolved, or -1 with the
// reason in status; resolved is set only on success.
int RpcNetListen(const std::string& protseq, const std::string& endpoint, std::string* resolved,
                 RPC_STATUS* status) {
    if (protseq == RPC_PROTSEQ_TCP) {
        uint16_t port;
        if (!ParsePort(endpoint, &port)) {
            *status = RPC_S_INVALID_ENDPOINT_FORMAT;
            return -1;
        }
        // Listeners are non-blocking: the server's loop accepts until none waits.
        int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        bool v6 = fd >= 0;
        // IPv4 is the fallback for a system that cannot create an IPv6 socket at all.
        if (!v6) fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            *status = RPC_S_CANT_CREATE_ENDPOINT;
            return -1;
        }
        int one = 1, zero = 0;
        // Lets a restarted server bind its port again while connections of the earlier run linger
        // in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        int rc;
        if (v6) {
            // With the option off, the one IPv6 socket takes IPv4 clients as well.
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_any;
            a.sin6_port = htons(port);
            rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            a.sin_port = htons(port);
            rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        // errno is read for the status before close, which could overwrite it.
        if (rc != 0 || listen(fd, SOMAXCONN) != 0) {
            *status = errno == EADDRINUSE ? RPC_S_DUPLICATE_ENDPOINT : RPC_S_CANT_CREATE_ENDPOINT;
            close(fd);
            return -1;
        }
        // Port 0 makes the system pick a free port, so the number is read back from the socket:
        // endpoint "0" may resolve to "49731".
        sockaddr_storage got{};
        socklen_t len = sizeof got;
        getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len);
        uint16_t actual = got.ss_family == AF_INET6
                              ? ntohs(reinterpret_cast<sockaddr_in6*>(&got)->sin6_port)
                              : ntohs(reinterpret_cast<sockaddr_in*>(&got)->sin_port);
        *resolved = std::to_string(actual);
        *status = RPC_S_OK;
        return fd;
    }
    if (protseq == RPC_PROTSEQ_NP) {
        std::string path;
        if ((*status = RpcPipePath(endpoint, &path)) != RPC_S_OK) return -1;
        // The results are ignored because the folders normally exist already.
        mkdir(TessardHome().c_str(), 0755);
        mkdir(HomePath("pipe").c_str(), 0755);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            *status = RPC_S_CANT_CREATE_ENDPOINT;
            return -1;
        }
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
        // A socket file left by an earlier run is replaced only when no one
        // answers on it; a live server keeps its endpoint.
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE) {
            int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            bool live =
                probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            if (probe >= 0) close(probe);
            if (live) {
                close(fd);
                *status = RPC_S_DUPLICATE_ENDPOINT;
                return -1;
            }
            unlink(path.c_str());
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                close(fd);
                *status = RPC_S_CANT_CREATE_ENDPOINT;
                return -1;
            }
        }
        // Any local user may reach the interface, as with a pipe without a
        // security descriptor; who they are comes from the peer credentials.
        chmod(path.c_str(), 0666);
        // Also catches a bind that failed for a reason other than an address in use, since an
        // unbound Unix socket cannot listen.
        if (listen(fd, SOMAXCONN) != 0) {
            close(fd);
            *status = RPC_S_CANT_CREATE_ENDPOINT;
            return -1;
        }
        *resolved = endpoint;
        *status = RPC_S_OK;
        return fd;
    }
    *status = RPC_S_PROTSEQ_NOT_SUPPORTED;
    return -1;
}

// Returns a connected, blocking descriptor, or -1 with the reason in status.
int RpcNetConnect(const RpcBindingData& b, RPC_STATUS* status) {
    if (b.protseq == RPC_PROTSEQ_TCP) {
        uint16_t port;
        if (!ParsePort(b.endpoint, &port)) {
            *status = RPC_S_INVALID_ENDPOINT_FORMAT;
            return -1;
        }
        std::string host = b.host.empty() ? "127.0.0.1" : b.host;
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        if (getaddrinfo(host.c_str(), b.endpoint.c_str(), &hints, &res) != 0) {
            // This computer's own name need not be in the resolver.
            if (!ThisComputer(b.host) ||
                getaddrinfo("127.0.0.1", b.endpoint.c_str(), &hints, &res) != 0) {
                *status = RPC_S_SERVER_UNAVAILABLE;
                return -1;
            }
        }
        int fd = -1;
        // Tries the resolved addresses in order and keeps the first that connects. Resetting fd
        // after a failure lets the check below the loop tell that none did.
        for (addrinfo* ai = res; ai; ai = ai->ai_next) {
            fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) continue;
            if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
            close(fd);
            fd = -1;
        }
        freeaddrinfo(res);
        if (fd < 0) {
            *status = RPC_S_SERVER_UNAVAILABLE;
            return -1;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        *status = RPC_S_OK;
        return fd;
    }
    if (b.protseq == RPC_PROTSEQ_NP) {
        if (!ThisComputer(b.host)) {
            // Pipes are local sockets: another computer's pipe cannot be reached.
            *status = RPC_S_SERVER_UNAVAILABLE;
            return -1;
        }
        std::string path;
        if ((*status = RpcPipePath(b.endpoint, &path)) != RPC_S_OK) return -1;
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (fd >= 0) close(fd);
            *status = RPC_S_SERVER_UNAVAILABLE;
            return -1;
        }
        *status = RPC_S_OK;
        return fd;
    }
    *status = RPC_S_PROTSEQ_NOT_SUPPORTED;
    return -1;
}

void RpcNetClose(int fd) {
    if (fd >= 0) close(fd);
}

// Ends both directions but keeps the descriptor open, so a thread blocked in a receive on it
// returns and the number cannot be reused under that thread. RpcNetClose is still due afterwards.
void RpcNetShutdown(int fd) {
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

// The peer reads end of stream after the data already sent, while its own data can still be
// received here.
void RpcNetShutdownSend(int fd) {
    if (fd >= 0) shutdown(fd, SHUT_WR);
}

// True only when all the bytes went. The descriptor must be in blocking mode: on a non-blocking
// one a full socket counts as failure, even after part was sent.
bool RpcNetWrite(int fd, const void* data, size_t size) {
    RpcNetSpan span{data, size};
    return RpcNetSendSpans(fd, &span, 1, true) == static_cast<long>(size);
}

// Sends the spans in order as one stream and returns the bytes sent, or -1 on an error, which
// hides how much went before it. Without block, a full socket ends the call early with a smaller
// total, possibly 0, and the caller resumes from there. MSG_NOSIGNAL turns a closed peer into an
// error instead of a SIGPIPE.
long RpcNetSendSpans(int fd, const RpcNetSpan* spans, size_t count, bool block) {
    // sendmsg takes at most IOV_MAX pieces; a longer list goes in batches.
    constexpr size_t kBatch = 1024;
    iovec iov[kBatch];
    long total = 0;
    size_t at = 0, skip = 0;  // the first span not yet sent whole, and its sent part
    while (at < count) {
        size_t n = 0;
        for (size_t i = at; i < count && n < kBatch; ++i) {
            size_t off = i == at ? skip : 0;
            // Empty spans take no slot in the batch; when only such spans remain, n stays 0 and
            // the loop ends.
            if (spans[i].size == off) continue;
            iov[n].iov_base =
                const_cast<uint8_t*>(static_cast<const uint8_t*>(spans[i].data) + off);
            iov[n].iov_len = spans[i].size - off;
            ++n;
        }
        if (n == 0) break;
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = n;
        ssize_t w = sendmsg(fd, &msg, MSG_NOSIGNAL | (block ? 0 : MSG_DONTWAIT));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && !block && (errno == EAGAIN || errno == EWOULDBLOCK)) return total;
        if (w < 0) return -1;
        total += w;
        // Step over what went.
        size_t left = static_cast<size_t>(w);
        // With spans of 10 and 20 bytes and 15 sent, the first is passed, left becomes 5 and skip
        // 5, so the next round sends the last 15 bytes of the second. Skip must return to 0 at
        // each new span. Empty spans are passed even when left is 0.
        while (at < count && left >= spans[at].size - skip) {
            left -= spans[at].size - skip;
            ++at;
            skip = 0;
        }
        skip += left;
        if (!block && at < count) {
            // A short non-blocking send: the socket is full now.
            size_t sent = 0;
            for (size_t i = 0; i < n; ++i) sent += iov[i].iov_len;
            if (static_cast<size_t>(w) < sent) return total;
        }
    }
    return total;
}

// Returns the bytes read, 0 once the peer has ended its stream, -1 when nothing is waiting on a
// non-blocking socket, and -2 on a real error.
long RpcNetRecv(int fd, void* buffer, size_t size) {
    for (;;) {
        ssize_t r = recv(fd, buffer, size, 0);
        if (r >= 0) return static_cast<long>(r);
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
    }
}

// Fills the first buffer before touching the second, in one system call: with a first of 100
// bytes, a result of 130 means 30 are in the second. Results otherwise read as in RpcNetRecv.
long RpcNetRecvSplit(int fd, void* first, size_t firstSize, void* second, size_t secondSize) {
    iovec iov[2] = {{first, firstSize}, {second, secondSize}};
    for (;;) {
        ssize_t r = readv(fd, iov, secondSize ? 2 : 1);
        if (r >= 0) return static_cast<long>(r);
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
    }
}

// The current flags are read first so that the others survive.
void RpcNetSetNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The listener must be non-blocking itself, or the call waits instead of returning kNone; the flag
// given to accept4 covers only the new socket. fd is set for kConnection alone.
RpcNetAccepted RpcNetAcceptNonBlocking(int listener, int* fd) {
    for (;;) {
        int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c >= 0) {
            NoDelay(c);
            *fd = c;
            return RpcNetAccepted::kConnection;
        }
        switch (errno) {
            case EINTR:
            case ECONNABORTED:
            case EPROTO:
                continue;  // that client is gone; look at the next
            case EAGAIN:
#if EWOULDBLOCK != EAGAIN
            // Where both constants are equal, a second case label would not compile.
            case EWOULDBLOCK:
#endif
                return RpcNetAccepted::kNone;
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM:
                // errno is left as accept4 set it, because Loop::Accept reads it for its report.
                return RpcNetAccepted::kNoDescriptor;
            default:
                return RpcNetAccepted::kFailed;
        }
    }
}

int RpcNetOpenReserve() {
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Gives up the spare descriptor so that one waiting client can be accepted and closed at once,
// then takes a spare again. True means a client was turned away. Without a spare, it only tries to
// get one and returns false.
bool RpcNetRefuseWithReserve(int listener, int* reserve) {
    if (*reserve < 0) {
        *reserve = RpcNetOpenReserve();
        return false;
    }
    close(*reserve);
    *reserve = -1;
    int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) close(c);
    *reserve = RpcNetOpenReserve();
    return c >= 0;
}

bool RpcNetIsUnix(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.ss_family == AF_UNIX;
}

// The credentials are those the kernel recorded when the connection was made. False means they
// could not be had; a failed group lookup still returns true, with the groups empty.
bool RpcNetPeerIdentity(int fd, DWORD* uid, DWORD* gid, std::vector<DWORD>* groups) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    *uid = cred.uid;
    *gid = cred.gid;
    groups->clear();
    gid_t list[256];
    socklen_t glen = sizeof list;
    // The kernel sets glen to the bytes it filled in, hence the division.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, list, &glen) == 0)
        for (socklen_t i = 0; i < glen / sizeof(gid_t); ++i) groups->push_back(list[i]);
    return true;
}

// Zero is drawn again, so callers never receive it.
ULONG RpcRandom32() {
    ULONG v = 0;
    while (v == 0)
        if (getrandom(&v, sizeof v, 0) != sizeof v) v = 0;
    return v;
}

GUID RpcRandomUuid() {
    uint8_t b[16];
    while (getrandom(b, sizeof b, 0) != sizeof b) {
    }
    // Marks a random (version 4) UUID: the high half of byte 6 becomes 4 and the top two bits of
    // byte 8 become 10, so 0xAB turns into 0x4B and 0xFF into 0xBF.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    GUID g;
    // Assembled high byte first, so the version digit lands at the top of Data3 whatever the
    // machine's byte order.
    g.Data1 = (DWORD(b[0]) << 24) | (DWORD(b[1]) << 16) | (DWORD(b[2]) << 8) | b[3];
    g.Data2 = static_cast<WORD>((b[4] << 8) | b[5]);
    g.Data3 = static_cast<WORD>((b[6] << 8) | b[7]);
    std::memcpy(g.Data4, b + 8, 8);
    return g;
}
