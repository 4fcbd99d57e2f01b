// A small interface that proves the RPC run time: echo, context handles with
// rundown, a gate that holds calls, stop-listening from a call, impersonation,
// an exception, and a 60000-byte block. Served in-process by RpcTestServer.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ndrtypes.h"
#include "platform/rpc.h"
#include "platform/rpcclient.h"

enum RpcTestOp : USHORT {
    kOpEcho = 0,    // in RpcBuffer -> out RpcBuffer, status
    kOpOpen = 1,    // in string -> out ctx, status
    kOpClose = 2,   // in,out ctx -> ctx, status
    kOpName = 3,    // in ctx -> [string] char[38], status
    kOpGate = 4,    // waits at the gate -> status
    kOpStop = 5,    // stops listening -> status
    kOpWhoAmI = 6,  // -> long uid, status
    kOpRaise = 7,   // raises kRaisedCode
    kOpBlock = 8,   // in long count -> block, long count, status
    kOpCount = 9,
};

constexpr ULONG kRaisedCode = 0xC2FF3401;
extern const RPC_SERVER_INTERFACE kTestInterface;
extern const RPC_SYNTAX_IDENTIFIER kTestInterfaceId;

// What the managers record, for tests to wait on.
struct RpcTestState {
    std::mutex lock;
    std::condition_variable changed;
    int entered = 0;  // calls that reached the gate
    int permits = 0;  // calls the gate may let through
    std::vector<std::string> rundowns;

    void Release(int n);
    void WaitEntered(int n);
    void WaitRundowns(size_t n);
};
RpcTestState& TestState();

// Serves the test interface over TCP (a free port) and a pipe socket.
class RpcTestServer {
  public:
    explicit RpcTestServer(unsigned maxCalls = 20);
    ~RpcTestServer();
    void Stop();  // stops listening and waits for it to end
    const std::string& tcpBinding() const { return tcp_; }
    const std::string& npBinding() const { return np_; }

  private:
    std::string tcp_, np_;
    bool stopped_ = false;
};

// Opens a client connection to a string binding.
std::unique_ptr<RpcClientConnection> Connect(const std::string& binding,
                                             const RpcClientOptions& options = {},
                                             const RPC_SYNTAX_IDENTIFIER& iface = kTestInterfaceId);

// Stub data helpers.
std::vector<uint8_t> StubOf(const std::function<void(NdrWriter&)>& write);
NdrContextHandle OpenHandle(RpcClientConnection& c, const std::string& name);
