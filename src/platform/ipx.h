// IPX datagram sockets with the Windows Sockets calls, carried in UDP as
// RFC 1234 tunnels them: each IPX datagram travels whole in one UDP datagram
// to and from one port of the host, and the process's sockets share that UDP
// socket, told apart by IPX socket number. Used by SAP advertising.
// Thread-safe: a socket may be used by several threads at once.
//
// The calls are in namespace winsock because their names (socket, bind,
// sendto, ...) are the C library's. The constants are Winsock's numbers, so a
// file that includes this header must not include the system socket headers.
//
// Settings, read when the first socket of the process is made (values of
// HKLM\SOFTWARE\Tessard\Platform\Ipx):
//   UdpPort  REG_DWORD     the UDP port of the tunnel, 213 by default
//   Address  REG_SZ        the IPv4 address to bind; all of the host's by default
//   Network  REG_DWORD     this host's IPX network number, 0 by default
//   Peers    REG_MULTI_SZ  the IPv4 addresses an IPX broadcast is sent to
//                          (each at UdpPort), 127.0.0.1 alone by default; an
//                          empty list sends broadcasts nowhere
// A setting of the wrong type or form fails socket() with WSAEINVAL. A
// socket's own node is 00 00 and the bound IPv4 address (with all addresses
// bound: the first address of a network interface that is up, else the
// loopback). The UDP socket may never broadcast, so an IPX broadcast never
// goes to a network's broadcast address: a peer given as one fails the send
// with WSAEACCES.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/handle.h"
#include "platform/nttypes.h"

using SOCKET = std::uintptr_t;
inline constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
constexpr int SOCKET_ERROR = -1;

constexpr int AF_IPX = 6;
constexpr int SOCK_DGRAM = 2;
// The protocol NSPROTO_IPX + n sends IPX packet type n (0 to 255).
constexpr int NSPROTO_IPX = 1000;
constexpr int SOL_SOCKET = 0xFFFF;
constexpr int SO_REUSEADDR = 0x0004;
constexpr int SO_BROADCAST = 0x0020;
constexpr long FD_READ = 0x01;

// An IPX address; every field as on the wire, most significant byte first.
struct SOCKADDR_IPX {
    short sa_family;
    BYTE sa_netnum[4];
    BYTE sa_nodenum[6];
    BYTE sa_socket[2];
};

// The IPX header that opens every datagram.
constexpr size_t IPX_HEADER_BYTES = 30;
constexpr size_t IPX_OFFSET_CHECKSUM = 0;
constexpr size_t IPX_OFFSET_LENGTH = 2;  // header and data
constexpr size_t IPX_OFFSET_TRANSPORT_CONTROL = 4;
constexpr size_t IPX_OFFSET_PACKET_TYPE = 5;
constexpr size_t IPX_OFFSET_DESTINATION = 6;  // network 4, node 6, socket 2
constexpr size_t IPX_OFFSET_SOURCE = 18;
constexpr size_t IPX_ADDRESS_BYTES = 12;
// No checksum: the only value a tunnel endpoint takes.
constexpr WORD IPX_CHECKSUM_NONE = 0xFFFF;
// The largest IPX packet: 576 bytes with its header.
constexpr size_t IPX_MAX_DATA = 546;
constexpr WORD IPX_UDP_PORT = 213;
// Socket numbers a socket bound to 0 (or never bound before a send) takes.
constexpr WORD IPX_DYNAMIC_SOCKET_FIRST = 0x4000;
constexpr WORD IPX_DYNAMIC_SOCKET_LAST = 0x7FFF;
// Datagrams a socket keeps until it receives them; more are dropped.
constexpr size_t IPX_RECEIVE_QUEUE_DATAGRAMS = 64;
// Senders whose UDP source the process remembers for answers.
constexpr size_t IPX_REMEMBERED_SENDERS = 256;

constexpr const char* IPX_SETTINGS_KEY = "SOFTWARE\\Tessard\\Platform\\Ipx";

namespace winsock {

// Each call fails with SOCKET_ERROR (INVALID_SOCKET for socket) and leaves
// the error for WSAGetLastError, which is the thread's last error.
int WSAGetLastError();

// A datagram socket of family AF_IPX; WSAEAFNOSUPPORT, WSAESOCKTNOSUPPORT or
// WSAEPROTONOSUPPORT for another family, type or protocol. The first socket
// of the process binds the tunnel's UDP port (the bind's error when it
// cannot); the last one closed releases it.
SOCKET socket(int af, int type, int protocol);
// A socket being received on is woken with WSAEINTR.
int closesocket(SOCKET s);

// SOL_SOCKET with SO_REUSEADDR or SO_BROADCAST, a BOOL; WSAENOPROTOOPT for
// another option, WSAEFAULT for a short value.
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);

// Binds to a socket number (0: a free dynamic one); network and node must be
// zero or this host's own (WSAEADDRNOTAVAIL). A number another socket holds
// is WSAEADDRINUSE unless both allow reuse; every socket sharing a number
// receives each datagram sent to it. Binding twice is WSAEINVAL.
int bind(SOCKET s, const SOCKADDR_IPX* name, int namelen);
// The configured network, this host's node and the bound socket number;
// WSAEINVAL while unbound.
int getsockname(SOCKET s, SOCKADDR_IPX* name, int* namelen);

// Sends one datagram of at most IPX_MAX_DATA bytes (WSAEMSGSIZE); flags must
// be 0. An unbound socket is bound to a dynamic number first. Node
// FF FF FF FF FF FF is a broadcast: it needs SO_BROADCAST (else WSAEACCES)
// and goes to every peer, failing with the first peer's error after trying
// them all. Any other address goes to the UDP source that the last datagram
// from it came from, so an answer reaches the one that asked whatever its
// header claims; failing that, to the IPv4 address of a node 00 00 a.b.c.d at
// the tunnel's port (WSAEHOSTUNREACH for other nodes). Returns len.
int sendto(SOCKET s, const char* buf, int len, int flags, const SOCKADDR_IPX* to, int tolen);
// Receives one datagram and its sender's IPX address (from the header). A
// datagram longer than len is cut: len bytes and WSAEMSGSIZE. Blocks until
// one comes, unless WSAEventSelect made the socket non-blocking
// (WSAEWOULDBLOCK). WSAEINVAL while unbound.
int recvfrom(SOCKET s, char* buf, int len, int flags, SOCKADDR_IPX* from, int* fromlen);

// With FD_READ, the event is set while a datagram waits and reset once the
// last is received, and the socket no longer blocks in recvfrom; with 0 the
// association ends (the socket stays non-blocking, as on Winsock).
int WSAEventSelect(SOCKET s, HANDLE event, long networkEvents);

}  // namespace winsock
