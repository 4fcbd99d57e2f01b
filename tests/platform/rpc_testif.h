// A small interface that proves the RPC run time (header only, so only the
// tests that serve it build it): echo, context handles with
// rundown, a gate that holds calls, stop-listening from a call, impersonation,
// an exception, and a 60000-byte block. Served in-process by RpcTestServer,
// or by the rpcserve program beside a control interface that gives a server
// in a child process its statistics and moves its virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/handle.h"
#include "platform/ndrtypes.h"
#include "platform/rpc.h"
#include "platform/rpcclient.h"
#include "platform/security.h"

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

enum RpcControlOp : USHORT {
    kOpStats = 0,    // -> the server's statistics (its fields in order), status
    kOpAdvance = 1,  // in long ms: moves the virtual clock on -> status
    kControlOpCount = 2,
};

// The fields of RPC_SERVER_STATISTICS in the order kOpStats sends them.
inline std::vector<ULONG*> StatsFields(RPC_SERVER_STATISTICS& s) {
    return {&s.CallsRunning,       &s.CallsWaiting,       &s.Connections,
            &s.PausedConnections,  &s.CallThreads,        &s.IdleCallThreads,
            &s.LoopThreads,        &s.RefusedAtMaximum,   &s.RefusedNoDescriptor,
            &s.CallThreadFailures, &s.ClosedPduTimeout,   &s.ClosedIdleTimeout,
            &s.ClosedSendTimeout,  &s.ClosedProtocolError};
}

constexpr ULONG kRaisedCode = 0xC2FF3401;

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

// Serves the test interface over TCP (a free port) and a pipe socket.
class RpcTestServer {
  public:
    explicit RpcTestServer(unsigned maxCalls = 20, unsigned minThreads = 1);
    ~RpcTestServer();
    void Stop();  // stops listening and waits for it to end
    const std::string& tcpBinding() const { return tcp_; }
    const std::string& npBinding() const { return np_; }

  private:
    std::string tcp_, np_;
    bool stopped_ = false;
};

inline const RPC_SYNTAX_IDENTIFIER kTestInterfaceId = {
    {0x906B0CE0, 0xC70B, 0x1067, {0xB3, 0x17, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}}, {1, 0}};

inline RpcTestState& TestState() {
    static RpcTestState state;
    return state;
}

inline void RpcTestState::Release(int n) {
    std::lock_guard<std::mutex> g(lock);
    permits += n;
    changed.notify_all();
}

inline void RpcTestState::WaitEntered(int n) {
    std::unique_lock<std::mutex> g(lock);
    changed.wait(g, [&] { return entered >= n; });
}

inline void RpcTestState::WaitRundowns(size_t n) {
    std::unique_lock<std::mutex> g(lock);
    changed.wait(g, [&] { return rundowns.size() >= n; });
}

namespace rpctest {

struct TestContext {
    std::string name;
};

inline void Rundown(void* value) {
    auto* ctx = static_cast<TestContext*>(value);
    RpcTestState& s = TestState();
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.rundowns.push_back(ctx->name);
        s.changed.notify_all();
    }
    delete ctx;
}

inline ULONG Echo(RpcServerCall& call) {
    RpcBuffer in = NdrReadBuffer(call.in());
    if (!call.in().ok() || !call.in().AtEnd()) {
        NdrFreeBuffer(in);
        return NCA_S_FAULT_NDR;
    }
    NdrWriteBuffer(call.out(), in);
    call.out().I32(0);
    NdrFreeBuffer(in);
    return 0;
}

inline ULONG Open(RpcServerCall& call) {
    std::string name = call.in().String();
    if (!call.in().ok()) return NCA_S_FAULT_NDR;
    void** slot = call.ContextNew();
    *slot = new TestContext{name};
    call.out().ContextHandle(call.ContextOut(slot, Rundown));
    call.out().I32(0);
    return 0;
}

inline ULONG Close(RpcServerCall& call) {
    NdrContextHandle wire = call.in().ContextHandle();
    if (!call.in().ok()) return NCA_S_FAULT_NDR;
    void** slot = call.ContextIn(wire, false);
    if (!slot) return NCA_S_FAULT_CONTEXT_MISMATCH;
    delete static_cast<TestContext*>(*slot);
    *slot = nullptr;
    call.out().ContextHandle(call.ContextOut(slot, Rundown));
    call.out().I32(0);
    return 0;
}

inline ULONG Name(RpcServerCall& call) {
    NdrContextHandle wire = call.in().ContextHandle();
    if (!call.in().ok()) return NCA_S_FAULT_NDR;
    void** slot = call.ContextIn(wire, false);
    if (!slot) return NCA_S_FAULT_CONTEXT_MISMATCH;
    call.out().FixedString(static_cast<TestContext*>(*slot)->name, RPC_DOCUMENT_ID_SIZE);
    call.out().I32(0);
    return 0;
}

inline ULONG Gate(RpcServerCall& call) {
    RpcTestState& s = TestState();
    std::unique_lock<std::mutex> g(s.lock);
    s.entered++;
    s.changed.notify_all();
    s.changed.wait(g, [&] { return s.permits > 0; });
    s.permits--;
    call.out().I32(0);
    return 0;
}

inline ULONG Stop(RpcServerCall& call) {
    call.out().I32(RpcMgmtStopServerListening(nullptr));
    return 0;
}

inline ULONG WhoAmI(RpcServerCall& call) {
    RPC_STATUS status = RpcImpersonateClient(call.binding());
    DWORD uid = 0xFFFFFFFF;
    if (status == RPC_S_OK) {
        HANDLE token = nullptr;
        if (OpenThreadToken(GetCurrentThreadPseudoHandle(), TOKEN_QUERY, TRUE, &token)) {
            GetTokenUnixIdentity(token, &uid, nullptr, nullptr);
            CloseHandle(token);
        }
        RpcRevertToSelf();
        // Reverting ends the impersonation.
        if (OpenThreadToken(GetCurrentThreadPseudoHandle(), TOKEN_QUERY, TRUE, &token)) {
            CloseHandle(token);
            uid = 0xFFFFFFFE;
        }
    }
    call.out().U32(uid);
    call.out().I32(status);
    return 0;
}

inline ULONG Raise(RpcServerCall&) {
    RpcRaiseException(kRaisedCode);
}

inline ULONG Block(RpcServerCall& call) {
    int32_t count = call.in().I32();
    if (!call.in().ok() || count < 0 || count > int32_t(RPC_TRANSFER_BLOCK_SIZE))
        return NCA_S_FAULT_NDR;
    std::vector<uint8_t> bytes(static_cast<size_t>(count));
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i % 251);
    call.out().VaryingBytes(bytes.data(), static_cast<uint32_t>(count));
    call.out().I32(count);
    call.out().I32(0);
    return 0;
}

inline const RpcStubRoutine kStubs[kOpCount] = {Echo, Open,   Close, Name, Gate,
                                                Stop, WhoAmI, Raise, Block};

inline ULONG Stats(RpcServerCall& call) {
    RPC_SERVER_STATISTICS stats{};
    RPC_STATUS status = RpcServerInqStatistics(&stats);
    for (ULONG* field : StatsFields(stats)) call.out().U32(*field);
    call.out().I32(status);
    return 0;
}

inline ULONG Advance(RpcServerCall& call) {
    int32_t ms = call.in().I32();
    if (!call.in().ok() || ms < 0) return NCA_S_FAULT_NDR;
    call.out().I32(AdvanceVirtualClock(static_cast<ULONGLONG>(ms)) ? 0 : LONG(GetLastError()));
    return 0;
}

inline const RpcStubRoutine kControlStubs[kControlOpCount] = {Stats, Advance};

}  // namespace rpctest

inline const RPC_SERVER_INTERFACE kTestInterface = {kTestInterfaceId, kOpCount, rpctest::kStubs};

inline const RPC_SYNTAX_IDENTIFIER kControlInterfaceId = {
    {0x5F1C2A3B, 0x0D4E, 0x4F60, {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8}}, {1, 0}};
inline const RPC_SERVER_INTERFACE kControlInterface = {kControlInterfaceId, kControlOpCount,
                                                       rpctest::kControlStubs};

inline RpcTestServer::RpcTestServer(unsigned maxCalls, unsigned minThreads) {
    EXPECT_EQ(RpcServerUseProtseqEp("ncacn_ip_tcp", maxCalls, "0", nullptr), RPC_S_OK);
    EXPECT_EQ(RpcServerUseProtseqEp("ncacn_np", maxCalls, "\\pipe\\rpctest", nullptr), RPC_S_OK);
    EXPECT_EQ(RpcServerRegisterIf(&kTestInterface, nullptr, nullptr), RPC_S_OK);
    RPC_BINDING_VECTOR* v = nullptr;
    EXPECT_EQ(RpcServerInqBindings(&v), RPC_S_OK);
    for (RPC_BINDING_HANDLE b : v->BindingH) {
        char* text = nullptr;
        RpcBindingToStringBinding(b, &text);
        std::string s = text;
        RpcStringFree(&text);
        if (s.rfind("ncacn_ip_tcp:", 0) == 0)
            tcp_ = s;
        else
            np_ = s;
    }
    RpcBindingVectorFree(&v);
    EXPECT_EQ(RpcServerListen(minThreads, maxCalls, TRUE), RPC_S_OK);
}

inline RpcTestServer::~RpcTestServer() {
    Stop();
}

inline void RpcTestServer::Stop() {
    if (stopped_) return;
    stopped_ = true;
    // Calls held at the gate would keep listening from ending.
    TestState().Release(1000);
    RpcMgmtStopServerListening(nullptr);
    RpcMgmtWaitServerListen();
}

// Opens a client connection to a string binding.
inline std::unique_ptr<RpcClientConnection> Connect(
    const std::string& binding, const RpcClientOptions& options = {},
    const RPC_SYNTAX_IDENTIFIER& iface = kTestInterfaceId) {
    RPC_BINDING_HANDLE h = nullptr;
    EXPECT_EQ(RpcBindingFromStringBinding(binding.c_str(), &h), RPC_S_OK) << binding;
    std::unique_ptr<RpcClientConnection> c;
    RPC_STATUS status = RpcClientConnection::Open(h, iface, options, &c);
    RpcBindingFree(&h);
    EXPECT_EQ(status, RPC_S_OK) << binding;
    return c;
}

inline std::vector<uint8_t> StubOf(const std::function<void(NdrWriter&)>& write) {
    NdrWriter w;
    write(w);
    return w.data();
}

inline NdrContextHandle OpenHandle(RpcClientConnection& c, const std::string& name) {
    std::vector<uint8_t> out;
    EXPECT_EQ(c.Call(kOpOpen, StubOf([&](NdrWriter& w) { w.String(name); }), &out), RPC_S_OK);
    NdrReader r(out.data(), out.size());
    NdrContextHandle h = r.ContextHandle();
    EXPECT_EQ(r.I32(), 0);
    EXPECT_TRUE(r.ok() && r.AtEnd());
    return h;
}
