// ctest-lock: port1019
// RPCSTARTUP and Shutdown on a real server: what start-up reports, the
// endpoints it serves, the name-service entry, and who may stop listening.
#include "zeprpc/init.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "inprocess.h"
#include "platform/home.h"
#include "platform/scm.h"
#include "support/program_runner.h"
#include "support/test_home.h"
#include "tqmisc/tqstats.h"
#include "zeprpc/session.h"
#include "zepserver.h"

namespace {

class RpcStartupTest : public HomeTest {
  protected:
    size_t Count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
    ZepTestServer server_;
};

bool UdpPortBound(unsigned port) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local;
        f >> slot >> local;
        if (local.size() > 5 && local.substr(local.size() - 5) == want) return true;
    }
    return false;
}

TEST_F(RpcStartupTest, ListensOnPipeAndTcpAndWarnsOnceThatSpxIsMissing) {
    ASSERT_TRUE(server_.Install());
    ASSERT_TRUE(server_.StartConsole());
    for (bool tcp : {false, true}) {
        auto client = tcp ? server_.Tcp() : server_.Pipe();
        ASSERT_TRUE(client) << (tcp ? "TCP" : "pipe");
        RpcVersion v;
        EXPECT_EQ(client->GetServerVersion(&v), 0);
        EXPECT_EQ(v.major, 2);
        EXPECT_EQ(v.minor, 3);
    }
    std::string events = server_.Events();
    EXPECT_EQ(Count(events, "Listening for queries from clients."), 1u) << events;
    EXPECT_EQ(Count(events, "Warning SPX support for Novell clients not installed 1703"), 1u);
    EXPECT_EQ(Count(events, "Warning TCP/IP support not installed"), 0u);
    // No SAP: nothing listens on the IPX-in-UDP port.
    EXPECT_FALSE(UdpPortBound(213));
    EXPECT_EQ(server_.StopConsole(), 0u);
}

TEST_F(RpcStartupTest, TcpPortTakenGivesTheWarningWhileThePipeServes) {
    ASSERT_TRUE(server_.Install());
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;  // past connections of an earlier server may linger on the port
    setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1019);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << errno;
    ASSERT_EQ(listen(holder, 1), 0);
    ASSERT_TRUE(server_.StartConsole());
    EXPECT_EQ(Count(server_.Events(), "Warning TCP/IP support not installed"), 1u)
        << server_.Events();
    auto pipe = server_.Pipe();
    ASSERT_TRUE(pipe);
    RpcVersion v;
    EXPECT_EQ(pipe->GetServerVersion(&v), 0);
    EXPECT_EQ(server_.StopConsole(), 0u);
    close(holder);
}

TEST_F(RpcStartupTest, NameServiceEntryIsExportedAtTheFirstStartOnly) {
    ASSERT_TRUE(server_.Install());
    ASSERT_TRUE(server_.StartConsole());
    server_.StopConsole();
    // The store names the file; the one file the export made.
    std::string path;
    for (const auto& e : std::filesystem::directory_iterator(home_ / "rpcns")) path = e.path();
    ASSERT_FALSE(path.empty());
    std::string exported = Slurp(path);
    EXPECT_NE(exported.find("ncacn_np:"), std::string::npos) << exported;
    EXPECT_NE(exported.find("ncacn_ip_tcp:"), std::string::npos) << exported;

    // With the entry there, the next start exports nothing: a line taken
    // out stays out.
    std::string first = exported.substr(0, exported.find('\n') + 1);
    std::ofstream(path) << first;
    ASSERT_TRUE(server_.StartConsole());
    server_.StopConsole();
    EXPECT_EQ(Slurp(path), first);
}

TEST_F(RpcStartupTest, ShutdownByAnAdministratorStopsListeningWhileTheServiceRuns) {
    ASSERT_TRUE(server_.Install());
    ASSERT_TRUE(server_.StartService());
    auto client = server_.Pipe();  // this process runs as root: an administrator
    ASSERT_TRUE(client);
    ZepSession session;
    ASSERT_EQ(ZepLogon(*client, ZEP_CLIENT_VERSION, "admin", &session), 0);
    EXPECT_EQ(client->Shutdown(session.handle), RPC_S_OK);  // no status, an empty reply
    // Listening ends; the service goes on running.
    std::unique_ptr<ZepClient> again;
    RPC_STATUS status = RPC_S_OK;
    for (int i = 0; i < 500 && status == RPC_S_OK; ++i) {
        again.reset();
        status = ZepClient::Open(ZepTestServer::PipeBinding(), {}, &again);
        if (status == RPC_S_OK) usleep(10000);  // real time: another process stops
    }
    EXPECT_NE(status, RPC_S_OK);
    SERVICE_STATUS st;
    ASSERT_TRUE(QueryServiceStatus(server_.Service(), &st));
    EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
}

TEST_F(RpcStartupTest, ShutdownByAnyoneElseLeavesTheServerListening) {
    chmod(home_.path().c_str(), 0755);
    ASSERT_TRUE(server_.Install());
    ASSERT_TRUE(server_.StartService());
    std::string out = server_.Caller(
        {"--as", "2001:2001", ZepTestServer::PipeBinding(), "logon", "shutdown", "version"});
    EXPECT_EQ(CallerValue(out, "logon"), "0") << out;
    EXPECT_EQ(CallerValue(out, "shutdown"), "0") << out;
    EXPECT_EQ(CallerValue(out, "version"), "0") << out;
    auto client = server_.Pipe();
    ASSERT_TRUE(client);
    RpcVersion v;
    EXPECT_EQ(client->GetServerVersion(&v), 0);
}

TEST_F(RpcStartupTest, TessctlShowsInfoVersionAndTheLogonReply) {
    ASSERT_TRUE(server_.Install());
    ASSERT_TRUE(server_.StartConsole());
    ProgramResult info = RunProgram("tessctl", {"info"});
    EXPECT_EQ(info.exitCode, 0) << info.err;
    EXPECT_EQ(info.out, ZepTestServer::ServerName() + "\n" + ZepTestServer::kService + "\n1\n");
    ProgramResult version = RunProgram("tessctl", {"version"});
    EXPECT_EQ(version.out, "2.3\n");
    ProgramResult connect = RunProgram("tessctl", {"connect"});
    EXPECT_EQ(connect.exitCode, 0) << connect.err;
    EXPECT_EQ(connect.out, "~~" + ZepTestServer::ServerName() + "~\n");
    // A password never comes from the command line; unknown words are usage.
    EXPECT_EQ(RunProgram("tessctl",
                         {"--tcp", "127.0.0.1", "--user", "root", "--password", "x", "connect"})
                  .exitCode,
              87);
    EXPECT_EQ(RunProgram("tessctl", {"frobnicate"}).exitCode, 87);
    server_.StopConsole();
    // With the server gone, the failure prints its full status.
    ProgramResult gone = RunProgram("tessctl", {"version"});
    EXPECT_EQ(gone.exitCode, 255);
    EXPECT_NE(gone.err.find("status 1722"), std::string::npos) << gone.err;  // server unavailable
}

// In this process: a stop of listening waits for the call in progress.
TEST_F(RpcStartupTest, StopWaitsForACallInProgress) {
    InProcessServer server;
    ASSERT_TRUE(server.Install());
    ASSERT_TRUE(server.Start());
    auto client = server.Pipe();
    ASSERT_TRUE(client);
    RpcServerInfo info;
    ASSERT_EQ(client->GetServerInfo(&info), 0);
    // The session list lock held here keeps a logon in progress, inside Connect.
    UserContextListLock().Enter();
    NdrContextHandle handle;
    LONG status = -1;
    std::thread logon([&] {
        ZepBuffer reply;
        status =
            client->Connect(info.uncName, ZepNewClientId(), ZEP_CLIENT_VERSION, &reply, &handle);
    });
    while (RpcStatistics.CurConn.load() == 0) std::this_thread::yield();
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        server.Stop();
        stopped = true;
    });
    // Real time: nothing the stop does can move until the call ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(stopped.load());
    EXPECT_EQ(RpcStatistics.CurConn.load(), 1u);
    UserContextListLock().Leave();
    stopper.join();
    logon.join();
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(RpcStatistics.CurConn.load(), 0u);
    EXPECT_EQ(status, 0);  // the logon finished before the stop did
    EXPECT_FALSE(handle.IsNull());
    // Listening has ended and its connections are run down; the session list
    // lives on, so a late rundown or a CLEANUP pass is safe.
    UserContextRundown(reinterpret_cast<void*>(static_cast<std::uintptr_t>(0xBAD)));
    CleanupPass();
    EXPECT_EQ(RpcStatistics.TotConn.load(), 1u);  // run down, not yet lost for 31 s
}

}  // namespace
