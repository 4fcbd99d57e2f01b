// Transports of the RPC run time and client library: TCP for ncacn_ip_tcp and
// Unix stream sockets under the home's pipe/ folder for ncacn_np, with PDU
// framing on top. Internal to the rpc module; functions are reentrant.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/rpc.h"

constexpr const char* RPC_PROTSEQ_TCP = "ncacn_ip_tcp";
constexpr const char* RPC_PROTSEQ_NP = "ncacn_np";

struct RpcBindingData {
    std::string objectUuid;
    std::string protseq;
    std::string host;
    std::string endpoint;
    // Set on the binding of a server call: the connection it came in on.
    void* serverConnection = nullptr;
};

// The socket path standing for "\pipe\NAME": pipe/name under the home.
RPC_STATUS RpcPipePath(const std::string& endpoint, std::string* path);

// A non-blocking listening socket; for TCP, *resolved receives the port
// actually bound.
int RpcNetListen(const std::string& protseq, const std::string& endpoint, std::string* resolved,
                 RPC_STATUS* status);
int RpcNetConnect(const RpcBindingData& binding, RPC_STATUS* status);
void RpcNetClose(int fd);
// Shuts both directions, waking a thread blocked reading the socket.
void RpcNetShutdown(int fd);
void RpcNetShutdownSend(int fd);

bool RpcNetWrite(int fd, const void* data, size_t size);

// Bytes to send from where they lie.
struct RpcNetSpan {
    const void* data;
    size_t size;
};
// Sends the spans in order with as few system calls as the kernel allows.
// Blocking: every byte, or -1 once the peer is gone. Not blocking: the bytes
// the socket took now (0 when it is full), or -1 once the peer is gone.
long RpcNetSendSpans(int fd, const RpcNetSpan* spans, size_t count, bool block);
// What is there to read, up to size: >0 bytes, 0 an orderly end, -1 nothing
// yet (a non-blocking socket), -2 a failure.
long RpcNetRecv(int fd, void* buffer, size_t size);
// The same into two places with one system call: the bytes fill [first,
// first + firstSize) before any goes to [second, second + secondSize).
long RpcNetRecvSplit(int fd, void* first, size_t firstSize, void* second, size_t secondSize);

// ---- the server's loops ------------------------------------------------------

void RpcNetSetNonBlocking(int fd);
enum class RpcNetAccepted { kConnection, kNone, kNoDescriptor, kFailed };
// Accepts one waiting connection without blocking; it is non-blocking and
// close-on-exec, and TCP connections get TCP_NODELAY.
RpcNetAccepted RpcNetAcceptNonBlocking(int listener, int* fd);
// A descriptor kept in reserve (of /dev/null), -1 when none can be had.
int RpcNetOpenReserve();
// With no descriptor left, refuses one waiting connection: gives up the
// reserve, accepts the connection and closes it at once, takes the reserve
// back. False when there was no reserve or nothing could be accepted.
bool RpcNetRefuseWithReserve(int listener, int* reserve);
// The peer's kernel-checked identity on a Unix socket.
bool RpcNetPeerIdentity(int fd, DWORD* uid, DWORD* gid, std::vector<DWORD>* groups);
bool RpcNetIsUnix(int fd);
// A random nonzero 32-bit number and a random UUID (version 4).
ULONG RpcRandom32();
GUID RpcRandomUuid();
