// ctest-labels: peer
// ctest-lock: port1019
// NTLM logons over TCP to a real server from outside clients: impacket at
// each level, tessctl on the client library; refusals, and a full trace that
// holds no secret.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/ntlm.h"
#include "support/program_runner.h"
#include "support/test_home.h"
#include "zepserver.h"

namespace {

// Logs on to a running server over TCP from separate client programs and judges the result by what
// they print, their exit codes and the server's trace. The fixture installs the server, gives
// alice a password and leaves password files in the home directory, which the clients name instead
// of taking the password as an argument. Each test starts the console itself, because the trace
// settings go in before the start. The last test runs good and bad logons under a full trace and
// then searches what the server wrote for the password in several forms.
const char kPassword[] = "Lamp-Post-93";

class LogonNtlmTest : public HomeTest {
  protected:
    // Three kinds of user come out of this: alice has an account and a password, bob has an
    // account but is never given a password, and a name in neither list is unknown. The refusal
    // test needs all three.
    void SetUp() override {
        server_.UseAccounts({{"alice", 2001, 2001}, {"bob", 2002, 2002}},
                            {{"alice", 2001, {}}, {"bob", 2002, {}}});
        ASSERT_TRUE(server_.Install());
        ASSERT_EQ(RunProgram("tqpasswd", {"set", "alice"}, std::string(kPassword) + "\n").exitCode,
                  0);
        std::ofstream(home_ / "right") << kPassword << "\n";
        std::ofstream(home_ / "wrong") << "Lamp-Post-94\n";
        std::ofstream(home_ / "empty") << "\n";
    }
    // impacket's run of GetServerInfo, Connect, AdminCommand 2 and
    // Disconnect at a level; its "step value" lines.
    std::string Impacket(int level, const std::string& user, const std::string& passwordFile) {
        // Output and errors are joined, so that a script that dies early still shows its reason in
        // the failure message of the test that reads the step values.
        ProgramResult r = RunPeer(
            "/usr/bin/python3", {TESSARD_SOURCE_DIR "/tests/zeprpc/peers/zep_logon.py", "127.0.0.1",
                                 "1019", std::to_string(level), user, home_ / passwordFile});
        return r.out + r.err;
    }
    ZepTestServer server_;
};

TEST_F(LogonNtlmTest, ImpacketLogsOnAtEachLevelAsItsUser) {
    server_.TraceToFile();
    ASSERT_TRUE(server_.StartConsole());
    for (int level : {2, 5, 6}) {
        std::string out = Impacket(level, "alice", "right");
        EXPECT_EQ(CallerValue(out, "connect"), "0") << level << "\n" << out;
        EXPECT_EQ(CallerValue(out, "name"), "0") << level << "\n" << out;
        EXPECT_EQ(CallerValue(out, "disconnect"), "0") << level << "\n" << out;
    }
    // The sessions carry the logged-on name, not the declared one.
    std::string trace = server_.Trace();
    size_t named = 0;
    // Searching on from one past the last match counts each occurrence once. Three levels make
    // three sessions, hence the 3 below.
    for (size_t at = trace.find("SetUserName=alice Protocol=TCP"); at != std::string::npos;
         at = trace.find("SetUserName=alice Protocol=TCP", at + 1))
        ++named;
    EXPECT_EQ(named, 3u) << trace;
    EXPECT_EQ(trace.find("SetUserName=impacket"), std::string::npos);
}

TEST_F(LogonNtlmTest, WrongPasswordUnknownUserAndAnonymousFaultWithAccessDenied) {
    server_.TraceToFile();
    ASSERT_TRUE(server_.StartConsole());
    struct Case {
        const char* what;
        std::string user, password;
    } cases[] = {
        {"wrong password", "alice", "wrong"},
        {"a user without credentials", "bob", "right"},
        {"a user the system does not know", "mallory", "right"},
        {"anonymous", "", "empty"},
    };
    for (const auto& c : cases) {
        // The four cases must look the same to the client, which gets one fault for a wrong
        // password and for an unknown name. The reason is looked for in the server's trace
        // instead.
        std::string out = Impacket(6, c.user, c.password);
        EXPECT_EQ(CallerValue(out, "fault"), "rpc_s_access_denied") << c.what << "\n" << out;
    }
    // Refusals name the user and why, and nothing else.
    std::string trace = server_.Trace();
    EXPECT_NE(trace.find("NTLM logon of user alice was refused: wrong password"), std::string::npos)
        << trace;
    EXPECT_NE(trace.find("NTLM logon of user bob was refused"), std::string::npos) << trace;
}

TEST_F(LogonNtlmTest, TessctlLogsOnOverTcp) {
    ASSERT_TRUE(server_.StartConsole());
    for (const char* level : {"2", "5", "6"}) {
        ProgramResult r =
            RunProgram("tessctl", {"--tcp", "127.0.0.1", "--user", "alice", "--password-file",
                                   home_ / "right", "--level", level, "connect"});
        EXPECT_EQ(r.exitCode, 0) << level << r.err;
        EXPECT_EQ(r.out, "~~" + ZepTestServer::ServerName() + "~\n") << level;
    }
    ProgramResult bad = RunProgram("tessctl", {"--tcp", "127.0.0.1", "--user", "alice",
                                               "--password-file", home_ / "wrong", "connect"});
    EXPECT_EQ(bad.exitCode, 5);
    EXPECT_NE(bad.err.find("status 5"), std::string::npos) << bad.err;
    // Without a logon, TCP is refused by the server's check, with its status.
    ProgramResult plain = RunProgram("tessctl", {"--tcp", "127.0.0.1", "connect"});
    // An exit code holds eight bits on POSIX, so 12312 cannot pass through it; its low byte alone
    // would read 24. The status is therefore checked in the error text.
    EXPECT_EQ(plain.exitCode, 255);
    EXPECT_NE(plain.err.find("status 12312"), std::string::npos) << plain.err;
}

TEST_F(LogonNtlmTest, AFullTraceHoldsNeitherPasswordNorHash) {
    server_.Set("Debug", "DebugTrace", "Enabled");
    server_.Set("Debug", "TraceFile", home_ / "trace.log");
    server_.SetNumber("Debug", "TraceOptions", 0x07FFFFFF);  // every trace bit, no command
    ASSERT_TRUE(server_.StartConsole());
    Impacket(5, "alice", "right");
    Impacket(6, "alice", "wrong");
    RunProgram("tessctl", {"--tcp", "127.0.0.1", "--user", "alice", "--password-file",
                           home_ / "right", "connect"});
    // Stopped before the files are read, so that what the server writes while ending is searched
    // too.
    server_.StopConsole();
    Digest16 hash = NtOwfV1(kPassword);
    std::string lower, upper;
    static const char* digits = "0123456789abcdef";
    static const char* DIGITS = "0123456789ABCDEF";
    for (uint8_t b : hash) {
        // High half first, so the byte 0xA7 adds "a7" to one string and "A7" to the other.
        lower += {digits[b >> 4], digits[b & 15]};
        upper += {DIGITS[b >> 4], DIGITS[b & 15]};
    }
    // Built from the byte range and not from a C string, so a zero byte in the hash does not cut
    // it short. The wide password below needs the same, since every second byte of it is zero.
    std::string raw(hash.begin(), hash.end());
    std::vector<uint8_t> wide = Utf16LeFromUtf8(kPassword);
    std::string everything = server_.Trace() + server_.Events() + Slurp(home_ / "console.out");
    for (const auto& entry : std::filesystem::directory_iterator(home_ / "log"))
        everything += Slurp(entry.path());
    // An empty trace would pass the search below without proving anything, so a connection must be
    // seen in it first.
    ASSERT_NE(server_.Trace().find("Successful Connection"), std::string::npos);
    for (const std::string& secret : {std::string(kPassword), std::string("Lamp-Post-94"), lower,
                                      upper, raw, std::string(wide.begin(), wide.end())})
        EXPECT_EQ(everything.find(secret), std::string::npos);
}

}  // namespace
