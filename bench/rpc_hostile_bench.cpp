// What hostile peers cost a server of the RPC run time: for each attack, the
// server's resident memory (peak while it lasts and after it ends), its
// threads, and a normal client's 60000-byte call time while it lasts (median
// and 99th percentile, wall time). The server runs in a child process on the
// default settings, so its memory and threads are its own. Each attack is one
// benchmark whose iterations are the normal client's calls; last comes the
// ratio of the normal client's mean call time (its tail counts) without an
// attack to that under each attack (1.0 is unharmed, higher is better).
//
//   bench_rpc_hostile_bench [calls per attack] [benchmark flags]
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_main.h"
#include "platform/environment.h"
#include "platform/ndrtypes.h"
#include "platform/rpc.h"
#include "platform/rpcclient.h"
#include "platform/rpcpdu.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"

namespace {

constexpr int32_t kBlock = 60000;
const RPC_SYNTAX_IDENTIFIER kInterfaceId = {
    {0x906B0CE0, 0xC70B, 0x1067, {0xB3, 0x17, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}}, {1, 0}};

// The server's procedures: 0 echoes a buffer, 1 answers with a block.
ULONG Echo(RpcServerCall& call) {
    RpcBuffer b = NdrReadBuffer(call.in());
    if (!call.in().ok()) return NCA_S_FAULT_NDR;
    NdrWriteBuffer(call.out(), b);
    NdrFreeBuffer(b);
    return 0;
}

ULONG Block(RpcServerCall& call) {
    static const std::vector<uint8_t> bytes(kBlock, 0x5A);
    int32_t count = call.in().I32();
    if (!call.in().ok() || count < 0 || count > kBlock) return NCA_S_FAULT_NDR;
    call.out().VaryingBytes(bytes.data(), static_cast<uint32_t>(count));
    call.out().I32(count);
    call.out().I32(0);
    return 0;
}

const RpcStubRoutine kStubs[] = {Echo, Block};
const RPC_SERVER_INTERFACE kInterface = {kInterfaceId, 2, kStubs};

// The child: writes its port, then serves until its control pipe closes.
[[noreturn]] void Serve(int portOut, int controlIn) {
    if (RpcServerUseProtseqEp("ncacn_ip_tcp", 100, "0", nullptr) != RPC_S_OK ||
        RpcServerRegisterIf(&kInterface, nullptr, nullptr) != RPC_S_OK ||
        RpcServerListen(1, 100, TRUE) != RPC_S_OK)
        _exit(1);
    RPC_BINDING_VECTOR* v = nullptr;
    RpcServerInqBindings(&v);
    char* text = nullptr;
    RpcBindingToStringBinding(v->BindingH[0], &text);
    std::string s = text;
    std::string port = s.substr(s.find('[') + 1, s.size() - s.find('[') - 2) + "\n";
    (void)!write(portOut, port.data(), port.size());
    char c;
    while (read(controlIn, &c, 1) > 0) {
    }
    RpcMgmtStopServerListening(nullptr);
    RpcMgmtWaitServerListen();
    _exit(0);
}

long Status(pid_t pid, const char* field) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

long RssMb(pid_t pid) {
    return (Status(pid, "VmRSS:") + 512) / 1024;
}

long Threads(pid_t pid) {
    return Status(pid, "Threads:");
}

int Dial(int port, int rcvbuf = 0) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void SendAll(int fd, const std::vector<uint8_t>& bytes) {
    for (size_t at = 0; at < bytes.size();) {
        ssize_t w = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (w <= 0) return;
        at += size_t(w);
    }
}

// Sends what the socket takes within a short while; the rest is dropped.
void SendSome(int fd, const std::vector<uint8_t>& bytes) {
    for (size_t at = 0; at < bytes.size();) {
        ssize_t w = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            at += size_t(w);
            continue;
        }
        pollfd p{fd, POLLOUT, 0};
        if (w < 0 && errno != EAGAIN) return;
        if (poll(&p, 1, 200) <= 0) return;  // the server stopped reading
    }
}

std::vector<uint8_t> Pdu(RpcPdu pdu) {
    return RpcEncodePdu(pdu);
}

std::vector<uint8_t> BindPdu(USHORT frag = 5840) {
    RpcPdu b;
    b.type = RPC_PDU_BIND;
    b.callId = 1;
    b.maxXmitFrag = b.maxRecvFrag = frag;
    RpcPresentationContext pc;
    pc.abstractSyntax = {kInterfaceId.SyntaxGUID, 1, 0};
    pc.transferSyntaxes.push_back({NDR_TRANSFER_SYNTAX.SyntaxGUID, 2, 0});
    b.contexts.push_back(pc);
    return Pdu(b);
}

std::vector<uint8_t> Request(ULONG callId, USHORT opnum, std::vector<uint8_t> stub,
                             BYTE flags = PFC_FIRST_FRAG | PFC_LAST_FRAG) {
    RpcPdu r;
    r.type = RPC_PDU_REQUEST;
    r.flags = flags;
    r.callId = callId;
    r.opnum = opnum;
    r.allocHint = static_cast<ULONG>(stub.size());
    r.stub = std::move(stub);
    return Pdu(r);
}

std::vector<uint8_t> BlockStub() {
    NdrWriter w;
    w.I32(kBlock);
    return w.data();
}

// Binds and reads the bind_ack.
int BoundPeer(int port, USHORT frag = 5840, int rcvbuf = 0) {
    int fd = Dial(port, rcvbuf);
    if (fd < 0) return -1;
    SendAll(fd, BindPdu(frag));
    uint8_t ack[256];
    if (recv(fd, ack, sizeof ack, 0) <= 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct Attack {
    const char* name;
    const char* what;
    // Starts the attack and returns its peers' descriptors; the attack's own
    // threads, if any, end when stop becomes true.
    std::function<std::vector<int>(int port, std::atomic<bool>& stop,
                                   std::vector<std::thread>& threads)>
        start;
};

const Attack kAttacks[] = {
    {"None", "no attack",
     [](int, std::atomic<bool>&, std::vector<std::thread>&) { return std::vector<int>{}; }},
    {"NeverReads", "20 peers x 200 pipelined blocks, never read",
     [](int port, std::atomic<bool>&, std::vector<std::thread>&) {
         std::vector<uint8_t> requests;
         for (ULONG i = 0; i < 200; ++i) {
             auto r = Request(2 + i, 1, BlockStub());
             requests.insert(requests.end(), r.begin(), r.end());
         }
         std::vector<int> peers;
         for (int i = 0; i < 20; ++i) {
             int fd = BoundPeer(port, 5840, 4096);
             if (fd >= 0) SendAll(fd, requests), peers.push_back(fd);
         }
         return peers;
     }},
    {"CallFlood", "64 peers x 8 pipelined blocks, again and again",
     [](int port, std::atomic<bool>& stop, std::vector<std::thread>& threads) {
         std::vector<int> peers;
         for (int i = 0; i < 64; ++i) {
             int fd = BoundPeer(port);
             if (fd < 0) continue;
             peers.push_back(fd);
             threads.emplace_back([fd, &stop] {
                 std::vector<uint8_t> requests;
                 for (ULONG k = 0; k < 8; ++k) {
                     auto r = Request(2 + k, 1, BlockStub());
                     requests.insert(requests.end(), r.begin(), r.end());
                 }
                 std::vector<uint8_t> sink(1 << 20);
                 while (!stop) {
                     SendAll(fd, requests);
                     // Eight replies of 60000 bytes and their headers.
                     size_t want = 8 * (kBlock + 16 + 11 * RPC_RESPONSE_HEADER_SIZE);
                     for (size_t got = 0; got < want && !stop;) {
                         ssize_t r = recv(fd, sink.data(), sink.size(), 0);
                         if (r <= 0) return;
                         got += size_t(r);
                     }
                 }
             });
         }
         return peers;
     }},
    {"HugeRequests", "8 peers x 60 pipelined 16 MB requests, never read",
     [](int port, std::atomic<bool>&, std::vector<std::thread>& threads) {
         constexpr size_t kData = (16u << 20) - 64;
         std::vector<uint8_t> data(kData, 0x33);
         NdrWriter w;
         NdrWriteBuffer(w, RpcBuffer{reinterpret_cast<char*>(data.data()), LONG(kData)});
         const std::vector<uint8_t>& stub = w.data();
         constexpr size_t kRoom = (65528 - RPC_REQUEST_HEADER_SIZE) & ~size_t(7);
         auto request = std::make_shared<std::vector<uint8_t>>();
         for (size_t at = 0; at < stub.size(); at += kRoom) {
             size_t n = std::min(kRoom, stub.size() - at);
             BYTE flags =
                 (at == 0 ? PFC_FIRST_FRAG : 0) | (at + n == stub.size() ? PFC_LAST_FRAG : 0);
             auto r = Request(7, 0, {stub.begin() + at, stub.begin() + at + n}, flags);
             request->insert(request->end(), r.begin(), r.end());
         }
         std::vector<int> peers;
         for (int i = 0; i < 8; ++i) {
             int fd = BoundPeer(port, 65535);
             if (fd < 0) continue;
             peers.push_back(fd);
             threads.emplace_back([fd, request] {
                 for (int k = 0; k < 60; ++k) SendSome(fd, *request);
             });
         }
         for (auto& t : threads) t.join();
         threads.clear();
         return peers;
     }},
    {"Orphans", "4 million orphaned PDUs (64 MB) on one connection",
     [](int port, std::atomic<bool>&, std::vector<std::thread>&) {
         int fd = BoundPeer(port);
         RpcPdu o;
         o.type = RPC_PDU_ORPHANED;
         std::vector<uint8_t> flood;
         for (ULONG i = 0; i < 65536; ++i) {
             o.callId = 1000 + i;
             auto b = Pdu(o);
             flood.insert(flood.end(), b.begin(), b.end());
         }
         for (int k = 0; k < 64; ++k) SendAll(fd, flood);
         return std::vector<int>{fd};
     }},
    // Idle connections stay under the default maximum: past it a normal
    // client is refused as well, which shows nothing of their cost.
    {"SlowAndIdle", "50 peers at a byte a second, 4000 idle connections",
     [](int port, std::atomic<bool>& stop, std::vector<std::thread>& threads) {
         std::vector<int> peers;
         for (int i = 0; i < 4000; ++i) {
             int fd = Dial(port);
             if (fd < 0) break;
             peers.push_back(fd);
         }
         std::vector<int> slow;
         for (int i = 0; i < 50; ++i) {
             int fd = Dial(port);
             if (fd >= 0) slow.push_back(fd), peers.push_back(fd);
         }
         threads.emplace_back([slow, &stop] {
             std::vector<uint8_t> bind = BindPdu();
             for (size_t b = 0; !stop && b < bind.size(); ++b) {
                 for (int fd : slow) send(fd, &bind[b], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                 for (int ms = 0; ms < 1000 && !stop; ms += 50)
                     std::this_thread::sleep_for(std::chrono::milliseconds(50));
             }
         });
         return peers;
     }},
};

// The server in a child process, forked once the fresh home is set: it
// writes its port, then serves until its control pipe closes.
struct Child {
    pid_t pid = 0;
    int port = 0;
    int control = -1;
    std::string binding;

    bool Start() {
        if (pid > 0) return true;
        int portPipe[2], controlPipe[2];
        if (pipe(portPipe) != 0 || pipe(controlPipe) != 0) return false;
        pid = fork();
        if (pid == 0) {
            // The home is the parent's to remove, whatever ends the child.
            for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGINT, SIGTERM, SIGHUP})
                signal(sig, SIG_DFL);
            close(portPipe[0]);
            close(controlPipe[1]);
            Serve(portPipe[1], controlPipe[0]);
        }
        close(portPipe[1]);
        close(controlPipe[0]);
        control = controlPipe[1];
        char text[16] = {};
        bool read = ::read(portPipe[0], text, sizeof text - 1) > 0;
        close(portPipe[0]);
        port = std::atoi(text);
        binding = "ncacn_ip_tcp:127.0.0.1[" + std::to_string(port) + "]";
        return pid > 0 && read && port > 0;
    }
    // True when the server stopped well.
    bool Stop() {
        if (pid <= 0) return true;
        close(control);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = 0;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
};

Child server;

// One normal client's calls while an attack lasts, an iteration a call.
void BM_Attack(benchmark::State& state, const Attack* attack) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::vector<int> peers = attack->start(server.port, stop, threads);
    std::atomic<long> peak{RssMb(server.pid)}, threadsDuring{Threads(server.pid)};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling) {
            peak = std::max(peak.load(), RssMb(server.pid));
            threadsDuring = std::max(threadsDuring.load(), Threads(server.pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    RPC_BINDING_HANDLE h = nullptr;
    RpcBindingFromStringBinding(server.binding.c_str(), &h);
    std::unique_ptr<RpcClientConnection> c;
    RPC_STATUS opened = RpcClientConnection::Open(h, kInterfaceId, {}, &c);
    RpcBindingFree(&h);
    std::vector<double> times;
    std::vector<uint8_t> out;
    const std::vector<uint8_t> stub = BlockStub();
    int failed = 0;
    for (auto _ : state) {
        auto at = std::chrono::steady_clock::now();
        if (opened != RPC_S_OK || c->Call(1, stub, &out) != RPC_S_OK) {
            failed++;
            continue;
        }
        times.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - at)
                .count());
    }
    c.reset();
    sampling = false;
    sampler.join();
    stop = true;
    for (int fd : peers) shutdown(fd, SHUT_RDWR);
    for (auto& t : threads) t.join();
    for (int fd : peers) close(fd);
    // Let the server see the peers go and give back what they held.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));

    std::sort(times.begin(), times.end());
    double median = times.empty() ? 0 : times[times.size() / 2];
    double p99 = times.empty() ? 0 : times[std::min(times.size() - 1, times.size() * 99 / 100)];
    state.counters["peak_MB"] = double(peak);
    state.counters["after_MB"] = double(RssMb(server.pid));
    state.counters["threads"] = double(threadsDuring);
    state.counters["median_us"] = median;
    state.counters["p99_us"] = p99;
    state.counters["failed"] = failed;
    state.SetLabel(attack->what);
    // A refused call takes no time: timed with the others it would make the
    // attack look harmless.
    if (failed > 0)
        state.SkipWithError(
            (std::to_string(failed) + " of the normal client's calls failed").c_str());
}

}  // namespace

int main(int argc, char** argv) {
    int calls = 300;
    if (argc > 1 && argv[1][0] != '-') {
        calls = std::atoi(argv[1]);
        argv[1] = argv[0];
        --argc;
        ++argv;
    }
    // Both ends of the idle connections' sockets are counted here and in the child.
    rlimit fds{};
    getrlimit(RLIMIT_NOFILE, &fds);
    fds.rlim_cur = fds.rlim_max;
    setrlimit(RLIMIT_NOFILE, &fds);
    std::vector<BenchPair> pairs;
    for (const Attack& a : kAttacks)
        if (std::string(a.name) != "None") pairs.push_back({a.name, "None"});
    bool stoppedWell = true;
    const int rc = RunBenchmarks(
        argc, argv, pairs,
        [&] {
            SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
            ErrorSetThreadName(ErrorThreadRecord(), "Bench");
            if (!server.Start()) BenchFail("the server did not start");
            for (const Attack& a : kAttacks)
                benchmark::RegisterBenchmark(a.name, BM_Attack, &a)
                    ->Iterations(calls)
                    ->UseRealTime()
                    ->Unit(benchmark::kMicrosecond);
        },
        [&] { stoppedWell = server.Stop(); });
    return rc == 0 && stoppedWell ? 0 : 1;
}
