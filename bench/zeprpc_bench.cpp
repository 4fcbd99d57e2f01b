// The client interface's cost over the bare run time: GetServerVersion (the
// real stub and manager) against a null call of a one-procedure interface,
// over TCP and the pipe socket, interleaved in one run; logons per second
// (Connect and Disconnect on the pipe, and a whole NTLM logon at the privacy
// level over TCP with its Connect and Disconnect); and one CLEANUP pass over
// 1000 lost sessions. The server runs in this process on a free TCP port and
// a pipe of its own. The ratios (baseline's time / ours: 1.0 is equal, higher
// is better) are printed last.
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "platform/clock.h"
#include "platform/credstore.h"
#include "platform/home.h"
#include "platform/ndrtypes.h"
#include "platform/registry.h"
#include "platform/rpc.h"
#include "platform/rpcauth.h"
#include "platform/rpcclient.h"
#include "platform/zepclient.h"
#include "tessard/service.h"
#include "tessard/tessard.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqstats.h"
#include "zeprpc/init.h"
#include "zeprpc/session.h"
#include "zeprpc/zepstubs.h"

namespace {

// Server and clients share this process, so the cases reach the server through real endpoints yet
// can also read its statistics and call its cleanup directly. SetUp opens the service instance,
// registers the real and the null interface on both transports and leaves the bindings in globals,
// which the cases read when they run. It must therefore succeed before any case is registered. The
// closing lambda stops the listener, waits for it to end and then prints the logon and cleanup
// figures.
constexpr int kLostSessions = 1000;
const char kService[] = "TessBench";
const char kPassword[] = "Bench-Pass-1";

// The baseline: one procedure with no parameters that answers status 0.
ULONG NullCall(RpcServerCall& call) {
    call.out().I32(0);
    return 0;
}
const RpcStubRoutine kNullStubs[] = {NullCall};
// The same object is registered by SetUp and supplies the id that the null client binds to, so
// both sides agree. The 1 is the length of the routine table and must follow it if procedures are
// added.
const RPC_SERVER_INTERFACE kNullInterface = {
    {{0x2F1D7A10, 0x5C3B, 0x4E21, {0x9A, 0x61, 0x0B, 0x7E, 0x33, 0xD4, 0x80, 0x15}}, {1, 0}},
    1,
    kNullStubs};

// Filled once by SetUp and only read by the cases.
std::string g_tcp, g_np, g_user, g_serverName;

// The status of Open is not passed on; a caller has to test the pointer for null. The binding
// handle is needed only while opening and is freed before the connection is returned.
std::unique_ptr<RpcClientConnection> Raw(const std::string& binding,
                                         const RPC_SYNTAX_IDENTIFIER& iface) {
    RPC_BINDING_HANDLE h = nullptr;
    RpcBindingFromStringBinding(binding.c_str(), &h);
    std::unique_ptr<RpcClientConnection> c;
    RpcClientConnection::Open(h, iface, {}, &c);
    RpcBindingFree(&h);
    return c;
}

// Binding happens once, before the loop, so an iteration is a single round trip of procedure 0.
// ServerVersions has the same shape, which makes the two times comparable.
void NullCalls(benchmark::State& state, const std::string& binding) {
    auto c = Raw(binding, kNullInterface.InterfaceId);
    if (!c) return state.SkipWithError("bind failed");
    std::vector<uint8_t> out;
    for (auto _ : state)
        if (c->Call(0, {}, &out) != RPC_S_OK) return state.SkipWithError("call failed");
    state.SetItemsProcessed(state.iterations());
}

void ServerVersions(benchmark::State& state, const std::string& binding) {
    std::unique_ptr<ZepClient> c;
    if (ZepClient::Open(binding, {}, &c) != RPC_S_OK) return state.SkipWithError("bind failed");
    RpcVersion v;
    for (auto _ : state)
        if (c->GetServerVersion(&v) != 0) return state.SkipWithError("call failed");
    state.SetItemsProcessed(state.iterations());
}

void BM_NullCallTcp(benchmark::State& s) {
    NullCalls(s, g_tcp);
}
void BM_NullCallPipe(benchmark::State& s) {
    NullCalls(s, g_np);
}
void BM_GetServerVersionTcp(benchmark::State& s) {
    ServerVersions(s, g_tcp);
}
void BM_GetServerVersionPipe(benchmark::State& s) {
    ServerVersions(s, g_np);
}

// All logons run over one connection opened beforehand, so the time covers Connect and Disconnect
// but no bind. Each session is ended in its own iteration, so they do not pile up on the server.
void BM_LogonPipe(benchmark::State& state) {
    std::unique_ptr<ZepClient> c;
    if (ZepClient::Open(g_np, {}, &c) != RPC_S_OK) return state.SkipWithError("bind failed");
    for (auto _ : state) {
        NdrContextHandle h;
        ZepBuffer reply;
        if (c->Connect(g_serverName, ZepNewClientId(), ZEP_CLIENT_VERSION, &reply, &h) != 0 ||
            c->Disconnect(&h) != 0)
            return state.SkipWithError("logon failed");
    }
    state.SetItemsProcessed(state.iterations());
}

// The client is opened inside the loop because the NTLM exchange belongs to a new connection;
// opening it once would measure only Connect and Disconnect. The password hash is worked out once,
// outside the timing.
void BM_LogonNtlmTcp(benchmark::State& state) {
    RpcClientOptions options;
    options.auth.level = RPC_C_AUTHN_LEVEL_PKT_PRIVACY;
    options.auth.user = g_user;
    options.auth.ntHash = NtOwfV1(kPassword);
    for (auto _ : state) {
        std::unique_ptr<ZepClient> c;
        NdrContextHandle h;
        ZepBuffer reply;
        if (ZepClient::Open(g_tcp, options, &c) != RPC_S_OK ||
            c->Connect(g_serverName, ZepNewClientId(), ZEP_CLIENT_VERSION, &reply, &h) != 0 ||
            c->Disconnect(&h) != 0)
            return state.SkipWithError("logon failed");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_CleanupPass(benchmark::State& state) {
    // Lets the lost sessions grow old without a real wait.
    ScopedVirtualClock clock;
    for (auto _ : state) {
        state.PauseTiming();
        // The counter runs on over the whole process, so each round looks at its growth from here.
        // Unsigned subtraction stays right even if the counter wraps.
        const DWORD rundowns = RpcStatistics.CntDisconn.load();
        {
            // The sessions of one connection, lost together with it.
            std::unique_ptr<ZepClient> c;
            ZepClient::Open(g_np, {}, &c);
            for (int i = 0; i < kLostSessions; ++i) {
                NdrContextHandle h;
                ZepBuffer reply;
                c->Connect(g_serverName, ZepNewClientId(), ZEP_CLIENT_VERSION, &reply, &h);
            }
        }
        // Closing the client only starts the rundowns. The clock may move on only after all 1000
        // are counted, so that the full waiting period passes for every session.
        while (RpcStatistics.CntDisconn.load() - rundowns < DWORD(kLostSessions))
            usleep(1000);  // the rundowns, on the connection's reader
        // The constant is in seconds, the clock takes milliseconds.
        AdvanceVirtualClock(ZEP_LOST_SESSION_SECONDS * 1000);
        state.ResumeTiming();
        CleanupPass();
        // A pass that left sessions behind did less work than the 1000 items reported, so its time
        // is thrown away.
        if (RpcStatistics.TotConn.load() != 0) return state.SkipWithError("sessions left");
    }
    state.SetItemsProcessed(state.iterations() * kLostSessions);
}

bool SetUp() {
    if (EnsureHome() != 0) return false;
    HKEY key = nullptr;
    std::string path = std::string("SYSTEM\\CurrentControlSet\\Services\\") + kService;
    // Opens the key if it is already there, so a second run in the same home works too. It is
    // closed at once: only its existence is wanted before the instance is opened.
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                    nullptr);
    RegCloseKey(key);
    OpenServiceInstance(kService);
    CommandLine.serviceName = kService;
    ServiceState = SERVICE_RUNNING;
    g_serverName = "\\\\" + ComputerName() + "\\" + kService;
    NdrSetUserMemory(MIDL_user_allocate, MIDL_user_free);
    // The NTLM logons are the running user's.
    if (struct passwd* pw = getpwuid(getuid())) g_user = pw->pw_name;
    // Stores the hash for the same user and password that BM_LogonNtlmTcp presents; if either side
    // changes alone, that logon fails.
    if (CredentialStoreSet(g_user, NtOwfV1(kPassword)) != 0) return false;

    // Port "0" lets the system choose a free port, so the real one is known only from the bindings
    // read back below. Both interfaces are served on both endpoints, which gives the baseline the
    // same transport as the real call.
    if (RpcServerUseProtseqEp("ncacn_ip_tcp", 100, "0", nullptr) != RPC_S_OK ||
        RpcServerUseProtseqEp("ncacn_np", 100, "\\pipe\\zepbench", nullptr) != RPC_S_OK ||
        RpcServerRegisterIf(&ZEP_SERVER_INTERFACE, nullptr, nullptr) != RPC_S_OK ||
        RpcServerRegisterIf(&kNullInterface, nullptr, nullptr) != RPC_S_OK ||
        RpcServerRegisterAuthInfo(ZEP_PRINCIPAL, RPC_C_AUTHN_WINNT, nullptr, nullptr) != RPC_S_OK)
        return false;
    RPC_BINDING_VECTOR* v = nullptr;
    RpcServerInqBindings(&v);
    for (RPC_BINDING_HANDLE b : v->BindingH) {
        char* text = nullptr;
        RpcBindingToStringBinding(b, &text);
        std::string s = text;
        RpcStringFree(&text);
        // Keeps only the bracketed endpoint and puts the loopback host in front: a binding ending
        // in "[49160]" keeps that port. Any other binding is taken to be the pipe's, which holds
        // while these two are the only endpoints.
        if (s.rfind("ncacn_ip_tcp:", 0) == 0)
            g_tcp = "ncacn_ip_tcp:127.0.0.1" + s.substr(s.find('['));
        else
            g_np = s;
    }
    RpcBindingVectorFree(&v);
    // TRUE makes the call return at once instead of blocking, so the cases can run in this
    // process. The matching wait is in main's closing lambda.
    return RpcServerListen(1, 100, TRUE) == RPC_S_OK;
}

}  // namespace

int main(int argc, char** argv) {
    // In each pair our case comes first and its baseline second.
    return RunBenchmarks(
        argc, argv,
        {{"GetServerVersionTcp", "NullCallTcp"}, {"GetServerVersionPipe", "NullCallPipe"}},
        [] {
            if (!SetUp()) BenchFail("the server did not start");
            benchmark::RegisterBenchmark("NullCallTcp", BM_NullCallTcp)->UseRealTime();
            benchmark::RegisterBenchmark("GetServerVersionTcp", BM_GetServerVersionTcp)
                ->UseRealTime();
            benchmark::RegisterBenchmark("NullCallPipe", BM_NullCallPipe)->UseRealTime();
            benchmark::RegisterBenchmark("GetServerVersionPipe", BM_GetServerVersionPipe)
                ->UseRealTime();
            benchmark::RegisterBenchmark("LogonPipe", BM_LogonPipe)->UseRealTime();
            benchmark::RegisterBenchmark("LogonNtlmTcp", BM_LogonNtlmTcp)->UseRealTime();
            // Three iterations are fixed because each needs 1000 untimed logons first, which the
            // library's own search for a count would repeat many times.
            benchmark::RegisterBenchmark("CleanupPass1000", BM_CleanupPass)
                ->UseRealTime()
                ->Iterations(3);
        },
        [] {
            // Stopping only asks the listener to end; the wait that follows returns when it has.
            RpcMgmtStopServerListening(nullptr);
            RpcMgmtWaitServerListen();
            // A case without a time gives 0 instead of a division by zero; 0.0005 s for a logon
            // gives 2000 per second.
            auto perSecond = [](const char* name) {
                const double seconds = BenchSeconds(name);
                return seconds > 0 ? 1 / seconds : 0.0;
            };
            std::printf("logons per second: %.0f on the pipe, %.0f with NTLM over TCP\n",
                        perSecond("LogonPipe"), perSecond("LogonNtlmTcp"));
            std::printf("CLEANUP pass over %d lost sessions: %.1f ms\n", kLostSessions,
                        BenchSeconds("CleanupPass1000") * 1e3);
        });
}
