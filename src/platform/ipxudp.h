// The UDP side of the ipx module: IPv4 datagram sockets that carry IPX
// datagrams, and IPv4 address text. Kept apart from ipx.cpp because the
// Winsock names that module declares are the C library's socket macros. Tests
// use it as a raw peer. Functions are reentrant; one descriptor may be used by
// several threads at once.
#pragma once

#include <cstddef>
#include <string>

#include "platform/nttypes.h"

// An IPv4 address and port in host byte order.
struct UdpEndpoint {
    DWORD address = 0;
    WORD port = 0;
    friend bool operator==(const UdpEndpoint&, const UdpEndpoint&) = default;
};

constexpr DWORD kIPv4Any = 0;
constexpr DWORD kIPv4Loopback = 0x7F000001;

// Dotted-quad text ("127.0.0.1") to an address; false for anything else.
bool ParseIPv4(const std::string& text, DWORD* address);
std::string FormatIPv4(DWORD address);
// Multicast and limited-broadcast addresses name no single host.
bool IsUnicastIPv4(DWORD address);

// The first IPv4 address of an interface that is up and not the loopback,
// else the loopback address.
DWORD LocalIPv4Address();

// A UDP socket bound to `local` (port 0: any free port), never allowed to
// broadcast, so the kernel refuses a send to any broadcast address. The
// descriptor, or -1 with *error a Windows Sockets error.
int UdpOpen(const UdpEndpoint& local, DWORD* error);
void UdpClose(int fd);
// The address and port the socket is bound to.
UdpEndpoint UdpBoundEndpoint(int fd);

// Sends one datagram; 0 or a Windows Sockets error.
DWORD UdpSendTo(int fd, const UdpEndpoint& to, const BYTE* data, size_t size);

// Waits for a datagram or for `wake` (a descriptor that polls readable) and
// reads one datagram, at most `size` bytes of it. 1 with *length its whole
// length (more than size when it was cut) and *from its sender; 0 when `wake`
// became ready first; -1 on an error. With timeoutMs (real time; -1 for
// none) it may also return 0 when the time passes.
int UdpReceive(int fd, int wake, BYTE* data, size_t size, size_t* length, UdpEndpoint* from,
               int timeoutMs = -1);
