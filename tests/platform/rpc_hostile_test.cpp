// ctest-labels: peer
// Hostile peers against the RPC run time, speaking raw PDUs over sockets: a
// peer that pipelines requests and never reads, a server out of threads or
// descriptors (a child process under prlimit), huge and orphaned requests,
// slow and idle connections. During each a normal client is answered, the
// limit shows as its refusal or close, and afterwards the server's threads
// and connections are back to their idle count. Deadlines only end a hung test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/ndrtypes.h"
#include "platform/registry.h"
#include "platform/rpc.h"
#include "platform/rpcclient.h"
#include "platform/rpcpdu.h"
#include "rpc_testif.h"
#include "support/program_runner.h"
#include "support/test_home.h"

namespace {

class RpcHostileTest : public HomeTest {};

constexpr auto kDeadline = std::chrono::seconds(60);

// Polls until pred holds; false once the deadline has passed (a hung test).
bool WaitFor(const std::function<bool()>& pred) {
    auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

void SetRpcSetting(const char* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, RPC_SETTINGS_KEY, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                             sizeof value),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

RPC_SERVER_STATISTICS Stats() {
    RPC_SERVER_STATISTICS s{};
    RpcServerInqStatistics(&s);
    return s;
}

size_t Entries(const std::string& folder) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

size_t ThreadCount(pid_t pid = 0) {
    return Entries(pid ? "/proc/" + std::to_string(pid) + "/task" : "/proc/self/task");
}

// The records of the run time's event source with this id.
int EventCount(const TestHome& home, DWORD id) {
    std::ifstream log(home / "eventlog/Application.jsonl");
    std::string want =
        "\"source\":\"Rpc\",\"type\":2,\"category\":0,\"id\":" + std::to_string(id) + ",";
    int n = 0;
    for (std::string line; std::getline(log, line);)
        if (line.find(want) != std::string::npos) ++n;
    return n;
}

std::string PortOf(const std::string& binding) {
    std::string port = binding.substr(binding.find('[') + 1);
    port.pop_back();
    return port;
}

// ---- raw PDUs ---------------------------------------------------------------------

std::vector<uint8_t> BindPdu(USHORT maxFrag = 5840) {
    RpcPdu b;
    b.type = RPC_PDU_BIND;
    b.callId = 1;
    b.maxXmitFrag = b.maxRecvFrag = maxFrag;
    RpcPresentationContext pc;
    pc.abstractSyntax = {kTestInterfaceId.SyntaxGUID, 1, 0};
    pc.transferSyntaxes.push_back({NDR_TRANSFER_SYNTAX.SyntaxGUID, 2, 0});
    b.contexts.push_back(pc);
    return RpcEncodePdu(b);
}

std::vector<uint8_t> RequestPdu(ULONG callId, USHORT opnum, const std::vector<uint8_t>& stub,
                                BYTE flags = PFC_FIRST_FRAG | PFC_LAST_FRAG) {
    RpcPdu r;
    r.type = RPC_PDU_REQUEST;
    r.flags = flags;
    r.callId = callId;
    r.opnum = opnum;
    r.allocHint = static_cast<ULONG>(stub.size());
    r.stub = stub;
    return RpcEncodePdu(r);
}

std::vector<uint8_t> OrphanedPdu(ULONG callId) {
    RpcPdu o;
    o.type = RPC_PDU_ORPHANED;
    o.callId = callId;
    return RpcEncodePdu(o);
}

std::vector<uint8_t> I32Stub(int32_t v) {
    return StubOf([&](NdrWriter& w) { w.I32(v); });
}

std::vector<uint8_t> EchoStubOf(std::vector<uint8_t> data) {
    return StubOf([&](NdrWriter& w) {
        NdrWriteBuffer(w, RpcBuffer{reinterpret_cast<char*>(data.data()), LONG(data.size())});
    });
}

void Append(std::vector<uint8_t>* to, const std::vector<uint8_t>& bytes) {
    to->insert(to->end(), bytes.begin(), bytes.end());
}

// A peer on a raw socket.
class RawPeer {
  public:
    static RawPeer Tcp(const std::string& port, int rcvbuf = 0) {
        RawPeer p;
        p.fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A small receive buffer makes a peer that does not read stall the
        // server's sends soon.
        if (rcvbuf) setsockopt(p.fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
        if (connect(p.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) p.Close();
        return p;
    }
    static RawPeer Unix(const std::string& path) {
        RawPeer p;
        p.fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (connect(p.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) p.Close();
        return p;
    }
    RawPeer() = default;
    RawPeer(RawPeer&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    RawPeer& operator=(RawPeer&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~RawPeer() { Close(); }
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    bool Send(const std::vector<uint8_t>& bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            ssize_t w = send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (w <= 0) return false;
            at += size_t(w);
        }
        return true;
    }
    // Sends what the socket takes now: the bytes sent, -1 once it fails.
    long SendSome(const uint8_t* data, size_t n) {
        ssize_t w = send(fd_, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
        return static_cast<long>(w);
    }
    // Reads one whole PDU (blocking).
    bool ReadPdu(RpcPdu* pdu) {
        std::vector<uint8_t> bytes(RPC_PDU_HEADER_SIZE);
        if (!ReadFull(bytes.data(), bytes.size())) return false;
        size_t frag = RpcPeekFragLength(bytes.data());
        if (frag < RPC_PDU_HEADER_SIZE) return false;
        bytes.resize(frag);
        if (!ReadFull(bytes.data() + RPC_PDU_HEADER_SIZE, frag - RPC_PDU_HEADER_SIZE)) return false;
        return RpcDecodePdu(bytes.data(), bytes.size(), pdu);
    }
    // Whether the server has closed the connection (its end, after whatever
    // it sent), looking without waiting.
    bool ClosedByServer() {
        uint8_t buf[4096];
        for (;;) {
            ssize_t r = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (r == 0) return true;
            if (r < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
        }
    }

  private:
    bool ReadFull(uint8_t* p, size_t n) {
        while (n) {
            ssize_t r = recv(fd_, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }
    int fd_ = -1;
};

// A peer bound to the test interface.
RawPeer BoundPeer(RawPeer peer, USHORT maxFrag = 5840) {
    RpcPdu ack;
    if (!peer.Send(BindPdu(maxFrag)) || !peer.ReadPdu(&ack) || ack.type != RPC_PDU_BIND_ACK)
        peer.Close();
    return peer;
}

// A normal client's call, on a connection of its own: a 60000-byte block.
// The call runs on a thread so that a server that does not answer fails the
// test at the deadline instead of hanging it.
bool NormalCallAnswered(const std::string& binding) {
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> answer = done->get_future();
    std::thread([binding, done] {
        RPC_BINDING_HANDLE h = nullptr;
        RpcBindingFromStringBinding(binding.c_str(), &h);
        std::unique_ptr<RpcClientConnection> c;
        bool ok = RpcClientConnection::Open(h, kTestInterfaceId, {}, &c) == RPC_S_OK;
        RpcBindingFree(&h);
        std::vector<uint8_t> out;
        ok = ok && c->Call(kOpBlock, I32Stub(60000), &out) == RPC_S_OK &&
             out.size() == 8 + 60000 + 8;
        done->set_value(ok);
    }).detach();
    if (answer.wait_for(kDeadline) != std::future_status::ready) {
        ADD_FAILURE() << "a normal client's call was not answered";
        std::abort();  // the call's thread cannot be ended otherwise
    }
    return answer.get();
}

// A server of the test interface in a child process (tests/platform/bin/
// rpcserve), started through a command prefix (setpriv).
class ChildServer {
  public:
    ChildServer(const std::vector<std::string>& prefix, const std::vector<std::string>& args) {
        std::vector<std::string> argv = prefix;
        argv.push_back(ProgramPath("rpcserve"));
        argv.insert(argv.end(), args.begin(), args.end());
        ChildOptions options;
        options.pipeIn = options.pipeOut = true;
        options.searchPath = true;
        child_ = ChildProcess(argv, options);
        for (std::string line; child_.Started() && ReadLine(&line);) {
            if (line.rfind("tcp ", 0) == 0) port_ = line.substr(4);
            if (line.rfind("pid ", 0) == 0) pid_ = std::stoi(line.substr(4));
            if (line == "ready") break;
        }
    }
    bool ready() const { return pid_ > 0 && !port_.empty(); }
    pid_t pid() const { return pid_; }
    const std::string& port() const { return port_; }
    std::string tcpBinding() const { return "ncacn_ip_tcp:127.0.0.1[" + port_ + "]"; }

    // Asks the server to stop: true when it stopped listening and ended well.
    bool Stop() {
        (void)!write(child_.InFd(), "stop\n", 5);
        std::string line;
        bool stopped = ReadLine(&line) && line == "stopped";
        return child_.Wait() == 0 && stopped;
    }

  private:
    bool ReadLine(std::string* line) {
        char buf[256];
        if (!fgets(buf, sizeof buf, child_.Out())) return false;
        *line = buf;
        while (!line->empty() && line->back() == '\n') line->pop_back();
        return true;
    }
    ChildProcess child_;
    pid_t pid_ = 0;
    std::string port_;
};

// The child server's statistics, through its control interface; all zero
// while it refuses the connection.
RPC_SERVER_STATISTICS ChildStats(const std::string& binding) {
    RPC_SERVER_STATISTICS s{};
    RPC_BINDING_HANDLE h = nullptr;
    RpcBindingFromStringBinding(binding.c_str(), &h);
    std::unique_ptr<RpcClientConnection> c;
    RPC_STATUS opened = RpcClientConnection::Open(h, kControlInterfaceId, {}, &c);
    RpcBindingFree(&h);
    std::vector<uint8_t> out;
    if (opened != RPC_S_OK || c->Call(kOpStats, {}, &out) != RPC_S_OK) return s;
    NdrReader r(out.data(), out.size());
    for (ULONG* f : StatsFields(s)) *f = r.U32();
    return s;
}

// ---- a peer that pipelines and never reads ------------------------------------------

// Binds, opens a context handle, then pipelines 200 requests for 60000-byte
// blocks and reads nothing more.
RawPeer NeverReadingPeer(const std::string& port) {
    RawPeer peer = BoundPeer(RawPeer::Tcp(port, 4096));
    RpcPdu reply;
    if (!peer.Send(RequestPdu(2, kOpOpen, StubOf([](NdrWriter& w) { w.String("attacker"); }))) ||
        !peer.ReadPdu(&reply) || reply.type != RPC_PDU_RESPONSE)
        peer.Close();
    std::vector<uint8_t> requests;
    for (ULONG i = 0; i < 200; ++i) Append(&requests, RequestPdu(3 + i, kOpBlock, I32Stub(60000)));
    if (!peer.Send(requests)) peer.Close();
    return peer;
}

TEST_F(RpcHostileTest, APeerThatNeverReadsHoldsNoCallThreadAndIsClosedAtTheSendTimeOut) {
    ScopedVirtualClock clock;
    RpcTestServer server;
    size_t idleThreads = ThreadCount();
    RawPeer attacker = NeverReadingPeer(PortOf(server.tcpBinding()));
    ASSERT_TRUE(attacker.ok());

    // The connection is no longer read while its replies wait, and no call
    // thread waits with them.
    ASSERT_TRUE(WaitFor([] {
        RPC_SERVER_STATISTICS s = Stats();
        return s.PausedConnections == 1 && s.CallsRunning == 0 && s.CallsWaiting == 0;
    }));
    EXPECT_TRUE(NormalCallAnswered(server.tcpBinding()));
    EXPECT_TRUE(TestState().rundowns.empty());

    // Once the peer has taken nothing for the send time-out, the connection
    // closes and its context handle runs down.
    AdvanceVirtualClock(RPC_DEFAULT_SEND_TIMEOUT_MS);
    // A loaded kernel may still move a few bytes into the peer's buffer after
    // the connection paused, which restarts the stall as late.
    for (int more = 0; more < 60 && Stats().ClosedSendTimeout == 0; ++more) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        AdvanceVirtualClock(1000);
    }
    ASSERT_TRUE(WaitFor([] { return Stats().ClosedSendTimeout == 1; }));
    TestState().WaitRundowns(1);
    EXPECT_EQ(TestState().rundowns, std::vector<std::string>{"attacker"});
    EXPECT_TRUE(WaitFor([&] { return attacker.ClosedByServer(); }));
    // Threads the calls took have outlived their linger on the same clock.
    EXPECT_TRUE(WaitFor([&] { return Stats().Connections == 0 && ThreadCount() == idleThreads; }))
        << ThreadCount() << " threads, " << idleThreads << " when idle";
}

TEST_F(RpcHostileTest, AStopDuringTheNeverReadingAttackEndsWithinItsBound) {
    ScopedVirtualClock clock;
    // As many threads kept as calls allowed: none lingers on a timed wait,
    // so the stop's own wait is the one timed wait on the clock.
    RpcTestServer server(20, 20);
    RawPeer attacker = NeverReadingPeer(PortOf(server.tcpBinding()));
    ASSERT_TRUE(attacker.ok());
    ASSERT_TRUE(WaitFor([] { return Stats().PausedConnections == 1; }));

    // A call that never ends by itself.
    auto held = Connect(server.npBinding());
    std::thread heldCall([&] {
        std::vector<uint8_t> out;
        EXPECT_NE(held->Call(kOpGate, {}, &out), RPC_S_OK) << "its connection closes under it";
    });
    TestState().WaitEntered(1);

    ASSERT_EQ(RpcMgmtStopServerListening(nullptr), RPC_S_OK);
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        EXPECT_EQ(RpcMgmtWaitServerListen(), RPC_S_OK);
        returned = true;
    });
    // The running call is given the grace, and no more.
    WaitForTimedWaiters(1);
    AdvanceVirtualClock(RPC_STOP_GRACE_MS - 1);
    WaitForTimedWaiters(1);
    EXPECT_FALSE(returned);
    AdvanceVirtualClock(1);
    ASSERT_TRUE(WaitFor([&] { return returned.load(); }));
    waiter.join();
    heldCall.join();
    EXPECT_TRUE(attacker.ClosedByServer());
    // The held call's association runs down once the call ends.
    TestState().Release(1);
    EXPECT_TRUE(WaitFor([] { return Stats().Connections == 0; }));
}

// ---- a server out of threads or descriptors ----------------------------------------

TEST_F(RpcHostileTest, AThreadLimitLeavesCallsWaitingAndNeverAborts) {
    // The process thread limit binds only a user without privileges, and
    // counts every process of that user: the child runs as one of its own.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the server as a user of its own";
    std::string uid = std::to_string(3000000 + getpid() % 1000000);
    for (auto& e : std::filesystem::recursive_directory_iterator(home_.path()))
        ASSERT_EQ(lchown(e.path().c_str(), std::stoi(uid), std::stoi(uid)), 0);
    ASSERT_EQ(chown(home_.path().c_str(), std::stoi(uid), std::stoi(uid)), 0);
    std::vector<std::string> asUser = {"setpriv", "--reuid=" + uid, "--regid=" + uid,
                                       "--clear-groups"};
    ChildServer child(asUser, {"--virtual-clock", "1", "100"});
    ASSERT_TRUE(child.ready());
    size_t idleThreads = ThreadCount(child.pid());
    // Two threads more than it has: the pool cannot grow past them. The
    // limit is lowered as the child's own user, which needs no privilege.
    std::string limit = std::to_string(idleThreads + 2);
    std::vector<std::string> lower(asUser.begin() + 1, asUser.end());
    for (const std::string& a : {std::string("prlimit"), std::string("--pid"),
                                 std::to_string(child.pid()), "--nproc=" + limit + ":" + limit})
        lower.push_back(a);
    ASSERT_EQ(RunPeer("setpriv", lower).exitCode, 0);

    // Twenty peers pipeline eight block calls each: more calls at once than
    // the server can make threads for.
    std::vector<RawPeer> peers;
    std::vector<uint8_t> requests;
    for (ULONG i = 0; i < 8; ++i) Append(&requests, RequestPdu(2 + i, kOpBlock, I32Stub(60000)));
    for (int i = 0; i < 20; ++i) {
        peers.push_back(BoundPeer(RawPeer::Tcp(child.port())));
        ASSERT_TRUE(peers.back().ok());
    }
    for (auto& p : peers) ASSERT_TRUE(p.Send(requests));
    EXPECT_TRUE(NormalCallAnswered(child.tcpBinding()));
    // Every call is answered in the end, by the threads there are.
    for (auto& p : peers)
        for (int i = 0; i < 8; ++i) {
            RpcPdu reply;
            bool whole = false;
            while (!whole && p.ReadPdu(&reply) && reply.type == RPC_PDU_RESPONSE)
                whole = reply.flags & PFC_LAST_FRAG;
            ASSERT_TRUE(whole) << "a call was not answered";
        }
    RPC_SERVER_STATISTICS s = ChildStats(child.tcpBinding());
    EXPECT_GT(s.CallThreadFailures, 0u);
    EXPECT_TRUE(WaitFor([&] { return EventCount(home_, RPC_EVENT_NO_CALL_THREAD) == 1; }));

    // The threads it could make end after their linger on its clock.
    peers.clear();
    auto c = Connect(child.tcpBinding(), {}, kControlInterfaceId);
    std::vector<uint8_t> out;
    ASSERT_EQ(c->Call(kOpAdvance, I32Stub(60000), &out), RPC_S_OK);
    c.reset();
    EXPECT_TRUE(WaitFor([&] { return ThreadCount(child.pid()) == idleThreads; }))
        << ThreadCount(child.pid()) << " threads, " << idleThreads << " when idle";
    EXPECT_TRUE(child.Stop());
}

// utime + stime of a process, in clock ticks.
long CpuTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stol(f);
        if (i == 15) stime = std::stol(f);
    }
    return utime + stime;
}

TEST_F(RpcHostileTest, NoDescriptorLeftRefusesConnectionsAtOnceWithoutSpinning) {
    ChildServer child({}, {"1", "20"});
    ASSERT_TRUE(child.ready());
    auto normal = Connect(child.tcpBinding());
    ASSERT_TRUE(normal);
    // Room for ten connections more: new descriptors take the lowest numbers.
    std::string limit =
        std::to_string(Entries("/proc/" + std::to_string(child.pid()) + "/fd") + 10);
    ASSERT_EQ(RunPeer("prlimit",
                      {"--pid", std::to_string(child.pid()), "--nofile=" + limit + ":" + limit})
                  .exitCode,
              0);

    std::vector<RawPeer> peers;
    for (int i = 0; i < 40; ++i) peers.push_back(RawPeer::Tcp(child.port()));
    // Those past the limit are closed at once instead of waiting to time out.
    auto refused = [&] {
        int n = 0;
        for (auto& p : peers) n += p.ClosedByServer();
        return n;
    };
    ASSERT_TRUE(WaitFor([&] { return refused() >= 28; })) << refused() << " refused";
    // Meanwhile the accept loop rests: a second of the server's life, in real
    // time because spinning can only be seen as time used, takes little CPU.
    long before = CpuTicks(child.pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    long used = CpuTicks(child.pid()) - before;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << used << " ticks in one second";

    std::vector<uint8_t> out;
    EXPECT_EQ(normal->Call(kOpBlock, I32Stub(60000), &out), RPC_S_OK)
        << "a connected client is answered";

    // With the peers gone, new clients are served again, and the refusals,
    // reported once, reach the event log now that it can be opened.
    peers.clear();
    EXPECT_TRUE(WaitFor([&] { return ChildStats(child.tcpBinding()).RefusedNoDescriptor >= 28; }));
    EXPECT_TRUE(WaitFor([&] { return EventCount(home_, RPC_EVENT_NO_DESCRIPTOR) == 1; }));
    EXPECT_TRUE(WaitFor([&] { return ChildStats(child.tcpBinding()).Connections == 2; }));
    EXPECT_TRUE(NormalCallAnswered(child.tcpBinding()));
    normal.reset();
    EXPECT_TRUE(child.Stop());
}

// ---- huge and orphaned requests ------------------------------------------------------

TEST_F(RpcHostileTest, PipelinedHugeRequestsAreNotReadPastTheConnectionsBudget) {
    RpcTestServer server;
    size_t idleThreads = ThreadCount();
    RawPeer attacker = BoundPeer(RawPeer::Unix(home_ / "pipe/rpctest"), 65535);
    ASSERT_TRUE(attacker.ok());
    // One echo request of nearly 16 MB in the largest fragments; sixty of
    // them are offered, and the replies are never read.
    constexpr size_t kData = (16u << 20) - 64;
    std::vector<uint8_t> data(kData, 0x33);
    std::vector<uint8_t> stub = StubOf([&](NdrWriter& w) {
        NdrWriteBuffer(w, RpcBuffer{reinterpret_cast<char*>(data.data()), LONG(kData)});
    });
    constexpr size_t kRoom = (65528 - RPC_REQUEST_HEADER_SIZE) & ~size_t(7);
    std::vector<uint8_t> request;
    for (size_t at = 0; at < stub.size(); at += kRoom) {
        size_t n = std::min(kRoom, stub.size() - at);
        BYTE flags = (at == 0 ? PFC_FIRST_FRAG : 0) | (at + n == stub.size() ? PFC_LAST_FRAG : 0);
        Append(&request,
               RequestPdu(7, kOpEcho,
                          std::vector<uint8_t>(stub.begin() + at, stub.begin() + at + n), flags));
    }
    size_t offered = 60 * request.size(), sent = 0;
    // The server stops reading; the socket stops taking bytes for good once
    // it has and its first call has ended.
    for (int r = 0; r < 60;) {
        long w = attacker.SendSome(request.data() + sent % request.size(),
                                   request.size() - sent % request.size());
        ASSERT_GE(w, 0);
        sent += size_t(w);
        if (sent % request.size() == 0 && w > 0) ++r;
        if (w > 0) continue;
        RPC_SERVER_STATISTICS s = Stats();
        pollfd p{attacker.fd(), POLLOUT, 0};
        if (s.PausedConnections == 1 && s.CallsRunning == 0 && poll(&p, 1, 0) == 0) break;
        std::this_thread::yield();
    }
    EXPECT_LT(sent, size_t(64) << 20) << "of " << offered << " bytes offered";
    EXPECT_TRUE(NormalCallAnswered(server.tcpBinding()));
    attacker.Close();
    EXPECT_TRUE(WaitFor([&] { return Stats().Connections == 0; }));
    EXPECT_GE(ThreadCount(), idleThreads);
}

TEST_F(RpcHostileTest, OrphanedPdusDropOnlyTheReplyOfTheirOwnCall) {
    RpcTestServer server;
    RawPeer peer = BoundPeer(RawPeer::Tcp(PortOf(server.tcpBinding())));
    ASSERT_TRUE(peer.ok());
    // A million orphans naming calls that do not exist leave nothing behind.
    std::vector<uint8_t> flood;
    for (ULONG i = 0; i < 10000; ++i) Append(&flood, OrphanedPdu(100000 + i));
    for (int round = 0; round < 100; ++round) ASSERT_TRUE(peer.Send(flood));

    // An orphan for a running call drops its reply, and only its reply.
    ASSERT_TRUE(peer.Send(RequestPdu(5, kOpGate, {})));
    TestState().WaitEntered(1);
    std::vector<uint8_t> more = OrphanedPdu(5);
    Append(&more, RequestPdu(6, kOpEcho, EchoStubOf({1, 2, 3})));
    ASSERT_TRUE(peer.Send(more));
    RpcPdu reply;
    ASSERT_TRUE(peer.ReadPdu(&reply));
    EXPECT_EQ(reply.callId, 6u);
    TestState().Release(1);
    ASSERT_TRUE(peer.Send(RequestPdu(7, kOpEcho, EchoStubOf({4}))));
    ASSERT_TRUE(peer.ReadPdu(&reply));
    EXPECT_EQ(reply.callId, 7u) << "the orphaned call's reply is not sent";
    EXPECT_EQ(reply.type, RPC_PDU_RESPONSE);
    peer.Close();
    EXPECT_TRUE(WaitFor([] { return Stats().Connections == 0; }));
}

// ---- slow and idle peers -------------------------------------------------------------

TEST_F(RpcHostileTest, PeersSendingAByteASecondAreClosedAtThePduTimeOut) {
    ScopedVirtualClock clock;
    RpcTestServer server;
    size_t idleThreads = ThreadCount();
    std::vector<uint8_t> bind = BindPdu();
    std::vector<RawPeer> peers;
    for (int i = 0; i < 50; ++i) {
        peers.push_back(RawPeer::Tcp(PortOf(server.tcpBinding())));
        ASSERT_TRUE(peers.back().ok());
    }
    // One byte of a bind a second: 70 seconds would not finish it.
    for (size_t second = 0; second < 70; ++second) {
        for (auto& p : peers)
            if (p.ok()) p.SendSome(&bind[second], 1);
        if (second == 30) {
            EXPECT_TRUE(NormalCallAnswered(server.tcpBinding()));
            EXPECT_EQ(Stats().ClosedPduTimeout, 0u) << "closed before their time";
        }
        AdvanceVirtualClock(1000);
    }
    // A loop that saw a peer's first byte late closes it as much later.
    for (int more = 0; more < 60 && Stats().ClosedPduTimeout < 50; ++more) {
        std::this_thread::yield();
        AdvanceVirtualClock(1000);
    }
    ASSERT_TRUE(WaitFor([] { return Stats().ClosedPduTimeout == 50; }));
    for (auto& p : peers) EXPECT_TRUE(p.ClosedByServer());
    EXPECT_TRUE(WaitFor([&] { return Stats().Connections == 0; }));
    EXPECT_EQ(ThreadCount(), idleThreads) << "connections take no threads of their own";
}

TEST_F(RpcHostileTest, IdleConnectionsCloseLaterWhenTheyHoldContextHandles) {
    ScopedVirtualClock clock;
    RpcTestServer server;
    RawPeer silent = RawPeer::Tcp(PortOf(server.tcpBinding()));  // never binds
    RawPeer plain = BoundPeer(RawPeer::Tcp(PortOf(server.tcpBinding())));
    auto holder = Connect(server.tcpBinding());
    ASSERT_TRUE(silent.ok() && plain.ok() && holder);
    OpenHandle(*holder, "kept");
    ASSERT_TRUE(WaitFor([] { return Stats().Connections == 3; }));

    AdvanceVirtualClock(119000);
    EXPECT_EQ(Stats().ClosedIdleTimeout, 0u);
    EXPECT_TRUE(NormalCallAnswered(server.tcpBinding()));
    AdvanceVirtualClock(2000);
    ASSERT_TRUE(WaitFor([] { return Stats().ClosedIdleTimeout == 2; }));
    EXPECT_TRUE(silent.ClosedByServer());
    EXPECT_TRUE(plain.ClosedByServer());
    EXPECT_TRUE(TestState().rundowns.empty()) << "a connection with a handle stays";

    AdvanceVirtualClock(RPC_DEFAULT_IDLE_TIMEOUT_MS);
    ASSERT_TRUE(WaitFor([] { return Stats().ClosedIdleTimeout == 3; }));
    TestState().WaitRundowns(1);
    EXPECT_EQ(TestState().rundowns, std::vector<std::string>{"kept"});
}

TEST_F(RpcHostileTest, ThousandsOfIdleConnectionsTakeNoThreadAndTheMaximumRefusesTheRest) {
    // Both ends of every connection are in this process.
    rlimit fds{};
    getrlimit(RLIMIT_NOFILE, &fds);
    fds.rlim_cur = std::min<rlim_t>(fds.rlim_max, 8192);
    setrlimit(RLIMIT_NOFILE, &fds);
    if (fds.rlim_cur < 2400) GTEST_SKIP() << "too few descriptors for 1000 connections";
    SetRpcSetting("MaxConnections", 1000);
    RpcTestServer server;
    size_t idleThreads = ThreadCount();
    auto normal = Connect(server.tcpBinding());
    ASSERT_TRUE(normal);
    std::vector<RawPeer> peers;
    for (int i = 0; i < 999; ++i) {
        peers.push_back(RawPeer::Tcp(PortOf(server.tcpBinding())));
        ASSERT_TRUE(peers.back().ok());
    }
    ASSERT_TRUE(WaitFor([] { return Stats().Connections == 1000; }));
    EXPECT_EQ(ThreadCount(), idleThreads);
    std::vector<uint8_t> out;
    EXPECT_EQ(normal->Call(kOpBlock, I32Stub(60000), &out), RPC_S_OK);

    // Past the maximum, connections are closed at once.
    std::vector<RawPeer> late;
    for (int i = 0; i < 50; ++i) late.push_back(RawPeer::Tcp(PortOf(server.tcpBinding())));
    for (auto& p : late) EXPECT_TRUE(WaitFor([&] { return p.ClosedByServer(); }));
    EXPECT_EQ(Stats().RefusedAtMaximum, 50u);
    EXPECT_TRUE(WaitFor([&] { return EventCount(home_, RPC_EVENT_CONNECTION_LIMIT) == 1; }));

    peers.clear();
    late.clear();
    normal.reset();
    EXPECT_TRUE(WaitFor([] { return Stats().Connections == 0; }));
    EXPECT_EQ(ThreadCount(), idleThreads);
}

}  // namespace
