// 60000-byte RPC replies against a plain socket that answers each 4-byte
// request with the same 60000 bytes, over TCP and over the pipe's Unix
// socket, for one client and for eight at once (the argument). An iteration
// is a round of 400 calls per client, timed by the wall clock from the
// clients' start to the last one's end. The speed ratio (the echo's time
// divided by the RPC's: 1.0 is equal, higher is better; the goal for one
// client is 0.67 or more) is printed last.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_main.h"
#include "platform/ndrtypes.h"
#include "platform/rpc.h"
#include "platform/rpcclient.h"

namespace {

// EchoCalls sends this number as fixed bytes, so the two must change together.
constexpr int32_t kBlock = 60000;
constexpr int kCalls = 400;  // per client and round

// Answers one call with `count` bytes, the count again and a zero. For 60000 bytes the reply is
// 60016 long, the size RpcCalls checks; the two integers make up 8 of the extra 16.
ULONG Block(RpcServerCall& call) {
    // Built on the first call and constant afterwards, so calls running at once can share it and
    // filling it is not part of each call.
    static const std::vector<uint8_t> bytes(kBlock, 0x5A);
    int32_t count = call.in().I32();
    // The count comes from the request and is checked before use: a larger one would read past the
    // end of `bytes`, and a negative one would turn into a huge unsigned length.
    if (!call.in().ok() || count < 0 || count > kBlock) return NCA_S_FAULT_NDR;
    call.out().VaryingBytes(bytes.data(), static_cast<uint32_t>(count));
    call.out().I32(count);
    call.out().I32(0);
    return 0;
}

// The position is the procedure number: Block is entry 0, the number RpcCalls passes to Call.
const RpcStubRoutine kStubs[] = {Block};
const RPC_SERVER_INTERFACE kInterface = {
    {{0x906B0CE0, 0xC70B, 0x1067, {0xB3, 0x17, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}}, {1, 0}},
    1,
    kStubs};

// ---- the plain echo ---------------------------------------------------------------

void EchoServe(int listener) {
    // Runs on one thread for each listener and gives each client a thread of its own, so eight
    // clients are served at once. It returns when accept fails.
    for (;;) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        int one = 1;
        // Stops small writes from being held back to be merged. The option does not apply to a
        // Unix socket; the result is ignored, so one function serves both listeners.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([fd] {
            std::vector<uint8_t> reply(kBlock, 0x5A);
            uint8_t req[4];
            for (;;) {
                size_t got = 0;
                // A stream may deliver the four bytes in pieces. A read of 0 means the client has
                // closed, which ends this thread.
                while (got < 4) {
                    ssize_t r = read(fd, req + got, 4 - got);
                    if (r <= 0) {
                        close(fd);
                        return;
                    }
                    got += size_t(r);
                }
                // The request's value is not looked at. MSG_NOSIGNAL turns a write to a closed
                // connection into an error, where a SIGPIPE would end the whole program.
                if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != ssize_t(reply.size()))
                    break;
            }
            close(fd);
        }).detach();
    }
}

struct Echo {
    int tcpPort = 0;
    std::string path;
};

int EchoConnect(const Echo& echo, bool tcp) {
    if (tcp) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(echo.tcpPort));
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, echo.path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    return fd;
}

void EchoCalls(int fd, int calls) {
    std::vector<uint8_t> buf(kBlock);
    // 60000 is 0xEA60, written here with its low byte first.
    uint8_t req[4] = {0x60, 0xEA, 0, 0};
    for (int i = 0; i < calls; ++i) {
        if (send(fd, req, 4, MSG_NOSIGNAL) != 4) std::abort();
        size_t got = 0;
        // The next request waits until the whole reply has arrived, so one call at a time is under
        // way on a connection, as with the RPC client.
        while (got < buf.size()) {
            ssize_t r = read(fd, buf.data() + got, buf.size() - got);
            if (r <= 0) std::abort();
            got += size_t(r);
        }
    }
}

void RpcCalls(RpcClientConnection& c, int calls) {
    // The request is built once and sent for every call, so its marshalling is not counted 400
    // times.
    NdrWriter w;
    w.I32(kBlock);
    std::vector<uint8_t> out;
    for (int i = 0; i < calls; ++i)
        if (c.Call(0, w.data(), &out) != RPC_S_OK || out.size() != size_t(kBlock) + 16)
            std::abort();
}

std::unique_ptr<RpcClientConnection> RpcConnect(const std::string& binding) {
    RPC_BINDING_HANDLE h = nullptr;
    RpcBindingFromStringBinding(binding.c_str(), &h);
    std::unique_ptr<RpcClientConnection> c;
    // The largest fragments, as a client moving blocks would ask for.
    RpcClientOptions options;
    options.maxXmitFrag = options.maxRecvFrag = 65535;
    if (RpcClientConnection::Open(h, kInterface.InterfaceId, options, &c) != RPC_S_OK) std::abort();
    // The handle is needed just for opening; the connection goes on without it.
    RpcBindingFree(&h);
    return c;
}

// Runs body(client) on each client at once; returns the wall time in seconds.
template <typename Body>
double Timed(int clients, Body body) {
    // Each thread reports itself ready and then waits for `go`, so creating the threads stays out
    // of the measured time. They use these locals by reference, which holds because all are joined
    // before the return.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, i] {
            ready++;
            while (!go) std::this_thread::yield();
            body(i);
        });
    while (ready < clients) std::this_thread::yield();
    // Read before `go` is set, so no client's work can begin ahead of the clock.
    auto start = std::chrono::steady_clock::now();
    go = true;
    for (auto& t : threads) t.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string g_tcp, g_np;
Echo g_echo;

// Rounds of calls on state.range(0) clients at once, after a warm-up round.
template <typename Open, typename Calls, typename Close>
void Rounds(benchmark::State& state, Open open, Calls calls, Close close) {
    const int clients = static_cast<int>(state.range(0));
    // One peer for each client, opened before any timing. Client i uses peers[i] alone, so no
    // connection is shared between threads.
    auto peers = open(clients);
    // The warm-up is a quarter round, 100 calls per client, and its time is dropped.
    Timed(clients, [&](int i) { calls(peers[i], kCalls / 4); });
    // The time is handed over by hand, which leaves out the thread creation in Timed; the
    // registrations need UseManualTime for it to count.
    for (auto _ : state)
        state.SetIterationTime(Timed(clients, [&](int i) { calls(peers[i], kCalls); }));
    close(peers);
    // Ten iterations with eight clients count 10 * 400 * 8 = 32000 calls. iterations() is 64 bits
    // wide and comes first, so the byte count below does not overflow an int.
    state.SetItemsProcessed(state.iterations() * kCalls * clients);
    state.SetBytesProcessed(state.iterations() * kCalls * clients * kBlock);
}

void RpcRounds(benchmark::State& state, const std::string& binding) {
    Rounds(
        state,
        [&](int clients) {
            std::vector<std::unique_ptr<RpcClientConnection>> rpc;
            for (int i = 0; i < clients; ++i) rpc.push_back(RpcConnect(binding));
            return rpc;
        },
        [](std::unique_ptr<RpcClientConnection>& c, int calls) { RpcCalls(*c, calls); },
        [](std::vector<std::unique_ptr<RpcClientConnection>>& rpc) { rpc.clear(); });
}

void EchoRounds(benchmark::State& state, bool tcp) {
    Rounds(
        state,
        [&](int clients) {
            std::vector<int> plain;
            for (int i = 0; i < clients; ++i) plain.push_back(EchoConnect(g_echo, tcp));
            return plain;
        },
        [](int fd, int calls) { EchoCalls(fd, calls); },
        [](std::vector<int>& plain) {
            // Plain descriptors have no owner to close them, unlike the RPC connections. Closing
            // one also ends the echo thread at its other end.
            for (int fd : plain) close(fd);
        });
}

void BM_RpcTcp(benchmark::State& state) {
    RpcRounds(state, g_tcp);
}
void BM_RpcPipe(benchmark::State& state) {
    RpcRounds(state, g_np);
}
void BM_SocketEchoTcp(benchmark::State& state) {
    EchoRounds(state, true);
}
void BM_SocketEchoUnix(benchmark::State& state) {
    EchoRounds(state, false);
}
BENCHMARK(BM_SocketEchoTcp)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RpcTcp)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SocketEchoUnix)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RpcPipe)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);

// Serves the interface over TCP and the pipe socket, and the plain echo on a
// TCP port and a Unix socket in the home. False when the server cannot start.
bool StartServers() {
    // The calls run in order and the first failure skips the rest. The TRUE given to
    // RpcServerListen makes it return at once and not block until the server stops.
    if (RpcServerUseProtseqEp("ncacn_ip_tcp", 100, "0", nullptr) != RPC_S_OK ||
        RpcServerUseProtseqEp("ncacn_np", 100, "\\pipe\\rpcbench", nullptr) != RPC_S_OK ||
        RpcServerRegisterIf(&kInterface, nullptr, nullptr) != RPC_S_OK ||
        RpcServerListen(1, 100, TRUE) != RPC_S_OK)
        return false;
    RPC_BINDING_VECTOR* v = nullptr;
    RpcServerInqBindings(&v);
    // The bindings are told apart by their protocol prefix: TCP goes to g_tcp, the other to g_np.
    // The string is copied before RpcStringFree releases it.
    for (RPC_BINDING_HANDLE b : v->BindingH) {
        char* text = nullptr;
        RpcBindingToStringBinding(b, &text);
        (std::string(text).rfind("ncacn_ip_tcp", 0) == 0 ? g_tcp : g_np) = text;
        RpcStringFree(&text);
    }
    RpcBindingVectorFree(&v);

    int tcp = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero, so the system picks a free one, and getsockname below finds out
    // which.
    bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(tcp, 16);
    socklen_t len = sizeof a;
    getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &len);
    g_echo.tcpPort = ntohs(a.sin_port);
    g_echo.path = std::string(BenchHome()) + "/echo";
    int unixListener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    std::strcpy(u.sun_path, g_echo.path.c_str());
    bind(unixListener, reinterpret_cast<sockaddr*>(&u), sizeof u);
    listen(unixListener, 16);
    // Both sockets are listening by now, so a client that connects before its thread reaches
    // accept waits in the queue and is not refused.
    std::thread(EchoServe, tcp).detach();
    std::thread(EchoServe, unixListener).detach();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    return RunBenchmarks(
        argc, argv, {{"BM_RpcTcp", "BM_SocketEchoTcp"}, {"BM_RpcPipe", "BM_SocketEchoUnix"}},
        [] {
            if (!StartServers()) BenchFail("the RPC server cannot start");
        },
        [] {
            // Stopping is just a request; the wait after it lets the server finish before the
            // program goes on to end.
            RpcMgmtStopServerListening(nullptr);
            RpcMgmtWaitServerListen();
        });
}
