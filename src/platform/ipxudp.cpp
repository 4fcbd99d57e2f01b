/*
 * Wraps the kernel's IPv4 datagram sockets so that callers deal in host byte order and Windows
 * Sockets error codes. Addresses turn to network order on the way into a system call and back on
 * the way out. UdpOpen hands the caller a descriptor, which the send, receive and query functions
 * take until UdpClose ends it. Nothing is kept here between calls; what threads share is the
 * kernel's socket.
 */
#include "platform/ipxudp.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"

namespace {

sockaddr_in SocketAddress(const UdpEndpoint& e) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(e.address);
    a.sin_port = htons(e.port);
    return a;
}

}  // namespace

bool ParseIPv4(const std::string& text, DWORD* address) {
    in_addr a{};
    // inet_pton takes only the four-part dotted decimal form.
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    *address = ntohl(a.s_addr);
    return true;
}

std::string FormatIPv4(DWORD address) {
    in_addr a{};
    a.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

bool IsUnicastIPv4(DWORD address) {
    // The top four bits 1110 mark multicast: 0xE0000001 >> 28 is 0xE, so that address is refused.
    // A subnet's own broadcast address passes, since no netmask is known here.
    return address != 0xFFFFFFFFu && (address >> 28) != 0xE;
}

DWORD LocalIPv4Address() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return kIPv4Loopback;
    DWORD found = kIPv4Loopback;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        found = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        break;
    }
    freeifaddrs(list);
    return found;
}

int UdpOpen(const UdpEndpoint& local, DWORD* error) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        *error = WsaFromErrno(errno);
        return -1;
    }
    sockaddr_in a = SocketAddress(local);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        *error = WsaFromErrno(errno);
        // The error was taken from errno before this close, which may overwrite it.
        close(fd);
        return -1;
    }
    return fd;
}

void UdpClose(int fd) {
    if (fd >= 0) close(fd);
}

UdpEndpoint UdpBoundEndpoint(int fd) {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) return {};
    return UdpEndpoint{ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
}

DWORD UdpSendTo(int fd, const UdpEndpoint& to, const BYTE* data, size_t size) {
    sockaddr_in a = SocketAddress(to);
    ssize_t sent;
    do {
        sent =
            sendto(fd, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return WsaFromErrno(errno);
    return static_cast<size_t>(sent) == size ? ERROR_SUCCESS : WSAEMSGSIZE;
}

int UdpReceive(int fd, int wake, BYTE* data, size_t size, size_t* length, UdpEndpoint* from,
               int timeoutMs) {
    for (;;) {
        pollfd ready[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        int n = poll(ready, wake >= 0 ? 2 : 1, timeoutMs);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) return 0;
        // The wake descriptor is looked at first, so a wake wins even while datagrams keep coming.
        // It is not read here and stays readable for other waiters.
        if (wake >= 0 && (ready[1].revents & POLLIN)) return 0;
        // POLLERR goes on to recvfrom, which collects the socket's pending error; skipping it
        // would make poll return at once again and again.
        if (!(ready[0].revents & (POLLIN | POLLERR))) continue;
        sockaddr_in a{};
        socklen_t asize = sizeof a;
        // MSG_TRUNC: the whole length comes back even when the datagram is cut.
        ssize_t got = recvfrom(fd, data, size, MSG_TRUNC | MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&a), &asize);
        // Another thread may take the datagram between poll and recvfrom; MSG_DONTWAIT turns that
        // into EAGAIN, and the wait starts over.
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got < 0) return -1;
        *length = static_cast<size_t>(got);
        *from = UdpEndpoint{ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
        return 1;
    }
}
