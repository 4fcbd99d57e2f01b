// 60000-byte RPC replies against a plain socket that answers each 4-byte
// request with the same 60000 bytes, over TCP and over the pipe's Unix
// socket, for one client and for eight at once. Each pair runs interleaved,
// round after round in one process, and is timed by the wall clock; the
// figures are the medians of the rounds, the speed ratio (the echo's time
// divided by the RPC's: 1.0 is equal, higher is better) printed last.
//
//   bench_rpc_bench [rounds] [calls per client and round] [only the cases named so]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// ---- the plain echo ---------------------------------------------------------------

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
    uint8_t req[4] = {0x60, 0xEA, 0, 0};
    for (int i = 0; i < calls; ++i) {
        if (send(fd, req, 4, MSG_NOSIGNAL) != 4) std::abort();
        size_t got = 0;
        while (got < buf.size()) {
            ssize_t r = read(fd, buf.data() + got, buf.size() - got);
            if (r <= 0) std::abort();
            got += size_t(r);
        }
    }
}

void RpcCalls(RpcClientConnection& c, int calls) {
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
    RpcBindingFree(&h);
    return c;
}

// Runs body(client) on each client at once; returns the wall time in seconds.
template <typename Body>
double Timed(int clients, Body body) {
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
    auto start = std::chrono::steady_clock::now();
    go = true;
    for (auto& t : threads) t.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    int calls = argc > 2 ? std::atoi(argv[2]) : 400;
    char home[] = "/tmp/tsb.XXXXXX";
    if (!mkdtemp(home)) return 1;
    setenv("TESSARD_HOME", home, 1);
    if (RpcServerUseProtseqEp("ncacn_ip_tcp", 100, "0", nullptr) != RPC_S_OK ||
        RpcServerUseProtseqEp("ncacn_np", 100, "\\pipe\\rpcbench", nullptr) != RPC_S_OK ||
        RpcServerRegisterIf(&kInterface, nullptr, nullptr) != RPC_S_OK ||
        RpcServerListen(1, 100, TRUE) != RPC_S_OK)
        return 1;
    std::string tcpBinding, npBinding;
    RPC_BINDING_VECTOR* v = nullptr;
    RpcServerInqBindings(&v);
    for (RPC_BINDING_HANDLE b : v->BindingH) {
        char* text = nullptr;
        RpcBindingToStringBinding(b, &text);
        (std::string(text).rfind("ncacn_ip_tcp", 0) == 0 ? tcpBinding : npBinding) = text;
        RpcStringFree(&text);
    }
    RpcBindingVectorFree(&v);

    Echo echo;
    int tcp = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(tcp, 16);
    socklen_t len = sizeof a;
    getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &len);
    echo.tcpPort = ntohs(a.sin_port);
    echo.path = std::string(home) + "/echo";
    int unixListener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    std::strcpy(u.sun_path, echo.path.c_str());
    bind(unixListener, reinterpret_cast<sockaddr*>(&u), sizeof u);
    listen(unixListener, 16);
    std::thread(EchoServe, tcp).detach();
    std::thread(EchoServe, unixListener).detach();

    struct Case {
        const char* name;
        bool tcp;
        int clients;
        std::vector<double> rpc, echo;
    } cases[] = {{"tcp, 1 client", true, 1, {}, {}},
                 {"tcp, 8 clients", true, 8, {}, {}},
                 {"unix, 1 client", false, 1, {}, {}},
                 {"unix, 8 clients", false, 8, {}, {}}};
    const char* only = argc > 3 ? argv[3] : nullptr;
    for (Case& k : cases) {
        if (only && !std::strstr(k.name, only)) continue;
        std::vector<std::unique_ptr<RpcClientConnection>> rpc;
        std::vector<int> plain;
        for (int i = 0; i < k.clients; ++i) {
            rpc.push_back(RpcConnect(k.tcp ? tcpBinding : npBinding));
            plain.push_back(EchoConnect(echo, k.tcp));
        }
        // A warm-up round of each, then the timed rounds, alternating.
        Timed(k.clients, [&](int i) { RpcCalls(*rpc[i], calls / 4); });
        Timed(k.clients, [&](int i) { EchoCalls(plain[i], calls / 4); });
        for (int r = 0; r < rounds; ++r) {
            k.echo.push_back(Timed(k.clients, [&](int i) { EchoCalls(plain[i], calls); }));
            k.rpc.push_back(Timed(k.clients, [&](int i) { RpcCalls(*rpc[i], calls); }));
        }
        for (int fd : plain) close(fd);
    }

    std::printf("60000-byte replies, %d rounds of %d calls per client (medians, wall time)\n",
                rounds, calls);
    std::printf("%-18s %14s %14s %12s\n", "case", "echo us/call", "rpc us/call", "MB/s rpc");
    for (Case& k : cases) {
        if (k.rpc.empty()) continue;
        double perCallEcho = Median(k.echo) * 1e6 / calls;
        double perCallRpc = Median(k.rpc) * 1e6 / calls;
        double mbs = double(kBlock) * calls * k.clients / Median(k.rpc) / 1e6;
        std::printf("%-18s %14.1f %14.1f %12.0f\n", k.name, perCallEcho, perCallRpc, mbs);
    }
    std::printf("speed ratio (echo time / rpc time; goal for one client >= 0.67):\n");
    for (Case& k : cases)
        if (!k.rpc.empty()) std::printf("  %-18s %.2f\n", k.name, Median(k.echo) / Median(k.rpc));

    RpcMgmtStopServerListening(nullptr);
    RpcMgmtWaitServerListen();
    std::filesystem::remove_all(home);
    return 0;
}
