// Round trips and bytes per second for 60000-byte RPC responses over TCP and
// the pipe socket, at the common 5840-byte fragments and at the largest,
// beside a plain socket that answers each 4-byte request with 60000 bytes.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/bench_main.h"
#include "platform/ndrtypes.h"
#include "platform/rpc.h"
#include "platform/rpcclient.h"

namespace {

constexpr int32_t kBlock = 60000;

ULONG Block(RpcServerCall& call) {
    static const std::vector<uint8_t> bytes(kBlock, 0x5A);
    int32_t count = call.in().I32();
    if (!call.in().ok() || count < 0 || count > kBlock) return NCA_S_FAULT_NDR;
    call.out().VaryingBytes(bytes.data(), static_cast<uint32_t>(count));
    call.out().I32(count);
    call.out().I32(0);
    return 0;
}

const RpcStubRoutine kStubs[] = {Block};
const RPC_SERVER_INTERFACE kInterface = {
    {{0x906B0CE0, 0xC70B, 0x1067, {0xB3, 0x17, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}}, {1, 0}},
    1,
    kStubs};

std::string g_tcp, g_np;
int g_echoTcpPort = 0;
std::string g_echoPath;

void RpcRoundTrips(benchmark::State& state, const std::string& binding) {
    RPC_BINDING_HANDLE h = nullptr;
    RpcBindingFromStringBinding(binding.c_str(), &h);
    RpcClientOptions options;
    options.maxXmitFrag = options.maxRecvFrag = static_cast<USHORT>(state.range(0));
    std::unique_ptr<RpcClientConnection> c;
    if (RpcClientConnection::Open(h, kInterface.InterfaceId, options, &c) != RPC_S_OK) {
        state.SkipWithError("bind failed");
        return;
    }
    RpcBindingFree(&h);
    NdrWriter w;
    w.I32(kBlock);
    std::vector<uint8_t> out;
    for (auto _ : state) {
        if (c->Call(0, w.data(), &out) != RPC_S_OK) {
            state.SkipWithError("call failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * kBlock);
}

void BM_RpcTcp(benchmark::State& state) {
    RpcRoundTrips(state, g_tcp);
}
void BM_RpcPipe(benchmark::State& state) {
    RpcRoundTrips(state, g_np);
}
BENCHMARK(BM_RpcTcp)->Arg(5840)->Arg(65535)->UseRealTime();
BENCHMARK(BM_RpcPipe)->Arg(5840)->Arg(65535)->UseRealTime();

// The plain echo: each 4-byte request is answered with kBlock bytes.
void EchoServe(int listener) {
    for (;;) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([fd] {
            std::vector<uint8_t> reply(kBlock, 0x5A);
            uint8_t req[4];
            for (;;) {
                size_t got = 0;
                while (got < 4) {
                    ssize_t r = read(fd, req + got, 4 - got);
                    if (r <= 0) {
                        close(fd);
                        return;
                    }
                    got += size_t(r);
                }
                if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != ssize_t(reply.size()))
                    break;
            }
            close(fd);
        }).detach();
    }
}

void EchoRoundTrips(benchmark::State& state, int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<uint8_t> buf(kBlock);
    uint8_t req[4] = {0x60, 0xEA, 0, 0};
    for (auto _ : state) {
        if (send(fd, req, 4, MSG_NOSIGNAL) != 4) break;
        size_t got = 0;
        while (got < buf.size()) {
            ssize_t r = read(fd, buf.data() + got, buf.size() - got);
            if (r <= 0) break;
            got += size_t(r);
        }
        benchmark::DoNotOptimize(buf.data());
    }
    close(fd);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * kBlock);
}

void BM_SocketEchoTcp(benchmark::State& state) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(g_echoTcpPort));
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    EchoRoundTrips(state, fd);
}

void BM_SocketEchoUnix(benchmark::State& state) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, g_echoPath.c_str());
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    EchoRoundTrips(state, fd);
}
BENCHMARK(BM_SocketEchoTcp)->UseRealTime();
BENCHMARK(BM_SocketEchoUnix)->UseRealTime();

// Serves the interface over TCP and the pipe socket, and the plain echo on a
// TCP port and a Unix socket in the home. False when the server cannot start.
bool StartServers() {
    if (RpcServerUseProtseqEp("ncacn_ip_tcp", 100, "0", nullptr) != RPC_S_OK ||
        RpcServerUseProtseqEp("ncacn_np", 100, "\\pipe\\rpcbench", nullptr) != RPC_S_OK ||
        RpcServerRegisterIf(&kInterface, nullptr, nullptr) != RPC_S_OK ||
        RpcServerListen(1, 100, TRUE) != RPC_S_OK)
        return false;
    RPC_BINDING_VECTOR* v = nullptr;
    RpcServerInqBindings(&v);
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
    bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(tcp, 8);
    socklen_t len = sizeof a;
    getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &len);
    g_echoTcpPort = ntohs(a.sin_port);
    g_echoPath = std::string(BenchHome()) + "/echo";
    int unixListener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    std::strcpy(u.sun_path, g_echoPath.c_str());
    bind(unixListener, reinterpret_cast<sockaddr*>(&u), sizeof u);
    listen(unixListener, 8);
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
            RpcMgmtStopServerListening(nullptr);
            RpcMgmtWaitServerListen();
        });
}
