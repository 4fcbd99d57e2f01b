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

// A listening socket; for TCP, *resolved receives the port actually bound.
int RpcNetListen(const std::string& protseq, const std::string& endpoint, std::string* resolved,
                 RPC_STATUS* status);
int RpcNetConnect(const RpcBindingData& binding, RPC_STATUS* status);
// Accepts one connection; TCP connections get TCP_NODELAY.
int RpcNetAccept(int listener);
void RpcNetClose(int fd);
// Shuts both directions, waking a thread blocked reading the socket.
void RpcNetShutdown(int fd);
void RpcNetShutdownSend(int fd);

// Reads one PDU. 1 read, 0 orderly end before a header, -1 an error, a
// malformed header or a fragment longer than maxFrag.
int RpcNetReadPdu(int fd, std::vector<uint8_t>* pdu, size_t maxFrag);
bool RpcNetWrite(int fd, const void* data, size_t size);
// The peer's kernel-checked identity on a Unix socket.
bool RpcNetPeerIdentity(int fd, DWORD* uid, DWORD* gid, std::vector<DWORD>* groups);
bool RpcNetIsUnix(int fd);
// A random nonzero 32-bit number and a random UUID (version 4).
ULONG RpcRandom32();
GUID RpcRandomUuid();
