// ctest-lock: port1019
// Logon and sessions. The logon checks on a real server, in their order,
// for pipe callers of several Unix identities and plain TCP callers; then
// Reconnect, Disconnect, the rundowns and CLEANUP, in this process where the
// counters and the virtual clock are in reach.
#include "zeprpc/session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "inprocess.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/rpcpdu.h"
#include "support/nss_wrapper.h"
#include "support/program_runner.h"
#include "support/test_home.h"
#include "tqmisc/tqstats.h"
#include "zepserver.h"

namespace {

// root is the test process's own clients.
const std::vector<ZepAccount> kUsers = {{"root", 0, 0}, {"alice", 2001, 2001}, {"bob", 2002, 2002}};
const std::vector<ZepGroup> kGroups = {
    {"root", 0, {}}, {"alice", 2001, {}}, {"bob", 2002, {}}, {"imaging", 3001, {"alice"}}};
const std::string kAlice = "2001:2001:3001";
const std::string kBob = "2002:2002";

class LogonTest : public HomeTest {
  protected:
    void SetUp() override {
        chmod(home_.path().c_str(), 0755);  // other identities reach the pipe
        server_.UseAccounts(kUsers, kGroups);
        ASSERT_TRUE(server_.Install());
        server_.TraceToFile();
    }
    // One logon from a process of its own; Connect's status.
    std::string Logon(const std::string& as, const std::string& binding,
                      const std::string& version = "2.3", const std::string& name = "") {
        std::vector<std::string> args;
        if (!as.empty()) args = {"--as", as};
        args.push_back(binding);
        std::string step = "logon=" + version;
        if (!name.empty()) step += "=" + name;
        args.push_back(step);
        std::string out = server_.Caller(args);
        std::string status = CallerValue(out, "logon");
        return status.empty() ? "(" + out + ")" : status;
    }
    ZepTestServer server_;
};

TEST_F(LogonTest, ChecksRunInTheirOrder) {
    server_.Set("Permissions", "TessardServerGroup", "imaging");
    ASSERT_TRUE(server_.StartConsole());
    const std::string pipe = ZepTestServer::PipeBinding(), tcp = ZepTestServer::TcpBinding();
    std::string own = ZepTestServer::ServerName(), lower = own;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct Case {
        const char* what;
        std::string as, binding, version, name, status;
    } cases[] = {
        {"a member at 2.3", kAlice, pipe, "2.3", "", "0"},
        {"2.2 is new enough", kAlice, pipe, "2.2", "", "0"},
        {"3.0 is new enough", kAlice, pipe, "3.0", "", "0"},
        {"2.1 is too old", kAlice, pipe, "2.1", "", "12305"},
        {"the version before the group", kBob, pipe, "2.1", "", "12305"},
        {"outside the server group", kBob, pipe, "2.3", "", "12322"},
        {"the group before the server name", kBob, pipe, "2.3", "\\\\ELSEWHERE\\Tessard", "12322"},
        {"the server's name in other case", kAlice, pipe, "2.3", lower, "0"},
        {"another server's name", kAlice, pipe, "2.3", "\\\\ELSEWHERE\\Tessard", "12290"},
        {"plain TCP cannot be authenticated", "", tcp, "2.3", "", "12312"},
        {"the version before authentication", "", tcp, "2.1", "", "12305"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Logon(c.as, c.binding, c.version, c.name), c.status) << c.what;
    // Each session is named after its caller.
    std::string trace = server_.Trace();
    EXPECT_NE(trace.find("alice("), std::string::npos) << trace;
    EXPECT_NE(trace.find("User bob was not permitted to log on. Not a member of group imaging"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("Client/Server version mismatch.  No Connection"), std::string::npos);
    EXPECT_NE(trace.find("User UNKNOWN was not permitted to log on due to failed authentication."),
              std::string::npos);
    // Refusals go to the trace, never the event log.
    EXPECT_EQ(server_.Events().find("was not permitted"), std::string::npos);
}

TEST_F(LogonTest, WithoutAuthenticatedAccessPlainTcpLogsOnAsUnknown) {
    server_.Set("Permissions", "AuthenticatedAccess", "Off");
    server_.Set("Permissions", "TessardServerGroup", "imaging");  // not asked without it
    ASSERT_TRUE(server_.StartConsole());
    std::string out = server_.Caller({ZepTestServer::TcpBinding(), "logon", "name=ocr-station|3"});
    EXPECT_EQ(CallerValue(out, "logon"), "0") << out;
    EXPECT_EQ(CallerValue(out, "name"), "0") << out;
    EXPECT_EQ(Logon(kBob, ZepTestServer::PipeBinding()), "0");
    std::string trace = server_.Trace();
    EXPECT_NE(trace.find("UNKNOWN("), std::string::npos) << trace;
    // The declared name labels the session, for TCP.
    EXPECT_NE(trace.find("SetUserName=ocr-station Protocol=TCP"), std::string::npos) << trace;
}

TEST_F(LogonTest, PausedServiceRefusesLogons) {
    ASSERT_TRUE(server_.StartService());
    SERVICE_STATUS st;
    ASSERT_TRUE(ControlService(server_.Service(), SERVICE_CONTROL_PAUSE, &st));
    WaitForServiceState(server_.Service(), SERVICE_PAUSED);
    EXPECT_EQ(Logon(kAlice, ZepTestServer::PipeBinding()), "12306");
    // The service state comes before every other check.
    EXPECT_EQ(Logon(kAlice, ZepTestServer::PipeBinding(), "2.1"), "12306");
    ASSERT_TRUE(ControlService(server_.Service(), SERVICE_CONTROL_CONTINUE, &st));
    WaitForServiceState(server_.Service(), SERVICE_RUNNING);
    EXPECT_EQ(Logon(kAlice, ZepTestServer::PipeBinding()), "0");
}

TEST_F(LogonTest, SetUserNameLabelsOnlyAnUnauthenticatedSession) {
    server_.Set("Permissions", "AuthenticatedAccess", "Off");
    ASSERT_TRUE(server_.StartConsole());
    struct Case {
        std::string as, binding, request, status, traced;
    } cases[] = {
        {"", ZepTestServer::TcpBinding(), "scanner-7|3", "0", "SetUserName=scanner-7 Protocol=TCP"},
        {"", ZepTestServer::TcpBinding(), "no-protocol", "12292", "Protocol=UNKNOWN"},
        {"", ZepTestServer::TcpBinding(), std::string(30, 'x') + "|3", "12292",
         "SetUserName=UNKNOWN Protocol=TCP"},
        {"", ZepTestServer::TcpBinding(), "bad\x01name|3", "12292",
         "SetUserName=UNKNOWN Protocol=TCP"},
        // A pipe caller is who the kernel says, whatever it declares.
        {kAlice, ZepTestServer::PipeBinding(), "mallory|1", "0",
         "SetUserName=alice Protocol=Named Pipe"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args;
        if (!c.as.empty()) args = {"--as", c.as};
        args.push_back(c.binding);
        args.push_back("logon");
        args.push_back("name=" + c.request);
        std::string out = server_.Caller(args);
        EXPECT_EQ(CallerValue(out, "name"), c.status) << c.request << "\n" << out;
        EXPECT_NE(server_.Trace().find(c.traced), std::string::npos) << c.request;
    }
    EXPECT_EQ(server_.Trace().find("mallory"), std::string::npos);
}

// ---- sessions, in this process ------------------------------------------------

// The server here runs in a child of the test under nss_wrapper, so it
// knows the callers' accounts as a server process would.
class SessionTest : public HomeTest {
  protected:
    void SetUp() override {
        std::vector<NssUser> users;
        for (const auto& u : kUsers) users.push_back({u.name, u.uid, u.gid, u.name});
        std::vector<NssGroup> groups;
        for (const auto& g : kGroups) groups.push_back({g.name, g.gid, g.members});
        child_ = RunUnderNssWrapper(users, groups);
        if (!child_) return;
        chmod(home_.path().c_str(), 0755);
        server_.installed().UseAccounts(kUsers, kGroups);
        ASSERT_TRUE(server_.Install());
    }
    void Start() {
        ASSERT_TRUE(server_.Start());
        client_ = server_.Pipe();
        ASSERT_TRUE(client_);
        ASSERT_EQ(ZepLogon(*client_, ZEP_CLIENT_VERSION, "root", &session_), 0);
    }
    bool child_ = false;
    InProcessServer server_;
    std::unique_ptr<ZepClient> client_;
    ZepSession session_;
};

// In the parent the case's result is the child's.
#define CHILD_ONLY() \
    if (!child_) return

TEST_F(SessionTest, ReconnectGivesTheSessionOnlyToItsOwnIdentity) {
    CHILD_ONLY();
    Start();
    EXPECT_EQ(RpcStatistics.TotConn.load(), 1u);
    NdrContextHandle again;
    // Nobody made a session with this id.
    EXPECT_EQ(client_->Reconnect(ZepNewClientId(), &again), 12298);
    EXPECT_TRUE(again.IsNull());
    // Another identity does not get it.
    std::string id = GuidToString(session_.clientId);
    std::string out = server_.installed().Caller(
        {"--as", kAlice, ZepTestServer::PipeBinding(), "reconnect=" + id});
    EXPECT_EQ(CallerValue(out, "reconnect"), "12298") << out;
    EXPECT_EQ(CallerValue(out, "handle"), "0") << out;
    // The same identity gets the old session back, on a new connection.
    auto second = server_.Pipe();
    ASSERT_EQ(second->Reconnect(session_.clientId, &again), 12543);
    ASSERT_FALSE(again.IsNull());
    EXPECT_EQ(RpcStatistics.TotConn.load(), 1u);  // the same session, not a new one
    ZepBuffer reply;
    EXPECT_EQ(second->AdminCommand(again, 2, ZepBuffer::OfText("root\t1"), &reply), 0);
    // Two handles hold it: the first Disconnect leaves it to the second.
    EXPECT_EQ(client_->Disconnect(&session_.handle), 0);
    EXPECT_TRUE(session_.handle.IsNull());
    EXPECT_EQ(RpcStatistics.TotConn.load(), 1u);
    EXPECT_EQ(second->Disconnect(&again), 0);
    EXPECT_EQ(RpcStatistics.TotConn.load(), 0u);
    EXPECT_EQ(RpcStatistics.CurConn.load(), 0u);
}

TEST_F(SessionTest, DisconnectDuringAnotherCallLeavesTheSessionToCleanup) {
    CHILD_ONLY();
    Start();
    void* value = UserContextValue(session_.clientId);
    ASSERT_NE(value, nullptr);
    // Another call of the connection is in progress.
    UserContext* held = CallEntry(value);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(client_->Disconnect(&session_.handle), 0);
    EXPECT_TRUE(session_.handle.IsNull());  // cleared all the same
    EXPECT_EQ(RpcStatistics.TotConn.load(), 1u);
    EXPECT_EQ(RpcStatistics.CurConn.load(), 1u);  // only the call in progress
    CallExit(held);
    // Nothing holds it now; the next CLEANUP pass frees it and says so.
    CleanupPass();
    EXPECT_EQ(RpcStatistics.TotConn.load(), 0u);
    EXPECT_EQ(RpcStatistics.CurConn.load(), 0u);
    EXPECT_NE(server_.installed().Events().find("Lost connection to user: root"), std::string::npos)
        << server_.installed().Events();
}

TEST_F(SessionTest, AKilledClientIsRemovedThirtyOneToFortyOneSecondsAfterItsRundown) {
    CHILD_ONLY();
    ScopedVirtualClock clock;  // before CLEANUP starts waiting
    Start();
    SpawnOptions options;
    options.stdout_path = home_ / "caller.out";
    HANDLE caller = SpawnProcess(
        {ProgramPath("zepcaller"), "--as", kAlice, ZepTestServer::PipeBinding(), "logon", "hold"},
        options);
    ASSERT_NE(caller, nullptr);
    for (int i = 0; i < 1000 && Slurp(home_ / "caller.out").find("ready") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // real time: another process
    ASSERT_EQ(RpcStatistics.TotConn.load(), 2u);
    const DWORD rundowns = RpcStatistics.CntDisconn.load();
    kill(static_cast<pid_t>(GetProcessId(caller)), SIGKILL);
    WaitForProcess(caller, INFINITE);
    CloseHandle(caller);
    for (int i = 0; i < 1000 && RpcStatistics.CntDisconn.load() == rundowns; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the reader sees it close
    ASSERT_EQ(RpcStatistics.CntDisconn.load(), rundowns + 1);
    const ULONGLONG rundown = ClockNowMs();
    // From one CLEANUP pass to the next on the virtual clock, until the
    // session has gone.
    ULONGLONG removed = 0;
    for (int pass = 0; pass < 8 && !removed; ++pass) {
        WaitForTimedWaiters(1);
        ASSERT_TRUE(AdvanceVirtualClockToNextDeadline());
        // Real time, bounded: the pass runs on CLEANUP's thread.
        for (int i = 0; i < 50 && RpcStatistics.TotConn.load() != 1u; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (RpcStatistics.TotConn.load() == 1u) removed = ClockNowMs();
    }
    ASSERT_NE(removed, 0u);
    EXPECT_GE(removed - rundown, 31000u);
    EXPECT_LE(removed - rundown, 41000u);
    EXPECT_NE(server_.installed().Events().find("Lost connection to user: alice"),
              std::string::npos)
        << server_.installed().Events();
    // The test's own session, live all along, stays.
    RpcVersion v;
    EXPECT_EQ(client_->GetServerVersion(&v), 0);
}

TEST_F(SessionTest, RundownOfAnUnknownSessionIsCountedAndChangesNothing) {
    CHILD_ONLY();
    Start();
    UserContextRundown(reinterpret_cast<void*>(static_cast<std::uintptr_t>(0xDEAD)));
    EXPECT_EQ(RpcStatistics.BadDisconn.load(), 1u);
    EXPECT_EQ(RpcStatistics.TotConn.load(), 1u);
    ZepBuffer reply;
    EXPECT_EQ(client_->AdminCommand(session_.handle, 2, ZepBuffer::OfText("root\t1"), &reply), 0);
}

}  // namespace
