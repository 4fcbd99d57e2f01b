// The server as a service: install, list, uninstall through the real
// program, and a service run through the supervisor with the server program
// whose run-loop parts are recording fakes.
#include "tessard/service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/sync.h"
#include "support/program_runner.h"
#include "support/scm_supervisor.h"
#include "support/test_home.h"
#include "tqmisc/settings.h"

namespace {

constexpr char kServiceKey[] = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Archive";

// Each test calls Start itself rather than in a SetUp, so a test can set the environment before
// the supervisor begins, or leave the supervisor out altogether. The manager handle is opened on
// first need and kept for the whole test.
class ServiceTest : public HomeTest {
  protected:
    // A failed ASSERT returns from this helper only, so the calling test goes on to its next line.
    void Start() { ASSERT_TRUE(supervisor_.Start()); }
    void TearDown() override {
        if (manager_) CloseServiceHandle(manager_);
        // This runs even for a test that never called Start, so stopping a supervisor that was not
        // started has to be harmless.
        supervisor_.Stop();
    }
    // Returns null when the service cannot be opened, with the reason left in GetLastError. The
    // absence checks below rely on that. A handle that is returned belongs to the caller, while
    // TearDown closes the manager handle.
    SC_HANDLE Open(const char* name) {
        if (!manager_) manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        return OpenServiceA(manager_, name, SERVICE_ALL_ACCESS);
    }
    // Polls the file the fakes write, up to 1000 times with 10 ms between, so about ten seconds at
    // most. The search is for a substring of the whole file, and a timeout is recorded as a
    // failure without ending the test.
    void WaitForStep(const std::string& step) {
        for (int i = 0; i < 1000; ++i) {
            if (Slurp(home_ / "steps.txt").find(step) != std::string::npos) return;
            Sleep(10);
        }
        ADD_FAILURE() << "no step " << step;
    }

    ScmSupervisor supervisor_;
    SC_HANDLE manager_ = nullptr;
};

TEST_F(ServiceTest, InstallUpdateListAndUninstall) {
    Start();
    // The directory stands for the drive: C: is accepted once drives/C exists under the test home,
    // while Q:, which has none, is refused in the next test.
    std::filesystem::create_directories(home_ / "drives/C");
    ProgramResult r = RunProgram("tessard", {"Archive", "-i", "C:"});
    EXPECT_EQ(r.out, "Installing Archive (Archive Service) from " + ProgramPath("tessard") + "\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ProgramResult reg = RunProgram("tqreg", {"query", kServiceKey});
    for (const std::string& line : std::vector<std::string>{
             "Type    REG_DWORD    0x110", "Start    REG_DWORD    0x2",
             "ErrorControl    REG_DWORD    0x1",
             "DependOnService    REG_MULTI_SZ    RPCLOCATOR\\0RPCSS\\0SQLServer",
             "ImagePath    REG_EXPAND_SZ    " + ProgramPath("tessard"),
             "DisplayName    REG_SZ    Archive"}) {
        // Every expected line is searched for on its own, so neither the order of the values nor
        // further values in the key matter.
        EXPECT_NE(reg.out.find(line), std::string::npos) << line << "\n" << reg.out;
    }
    // Installing again updates the entry in place.
    r = RunProgram("tessard", {"Archive", "Archive Imaging", "-i", "C:"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    reg = RunProgram("tqreg", {"query", kServiceKey});
    // The plain name from the first install is a prefix of this one, so only the longer text
    // proves that the second install changed the value.
    EXPECT_NE(reg.out.find("DisplayName    REG_SZ    Archive Imaging"), std::string::npos);

    r = RunProgram("tessard", {"-s"});
    // The listing is compared whole, unlike the registry query, so an added or reordered entry
    // fails here.
    EXPECT_EQ(r.out, Slurp(std::string(TESSARD_SOURCE_DIR) + "/tests/tessard/golden/services.txt"));
    EXPECT_EQ(r.exitCode, 0) << r.err;

    r = RunProgram("tessard", {"Archive", "-u"});
    EXPECT_EQ(r.out, "uninstaling Archive");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(Open("Archive"), nullptr);
    // Read straight after the failed open, before another call can replace the last error.
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    // Removing it again is a fatal report.
    r = RunProgram("tessard", {"Archive", "-u"});
    // The same line as for a successful removal: it is printed before the lookup of the service
    // fails.
    EXPECT_EQ(r.out, "uninstaling Archive");
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(Slurp(home_ / "eventlog/Application.jsonl").find("Null result"), std::string::npos);
    // Standard error also carries the system's text for the status and the crash banner, directly
    // after the reason.
    EXPECT_NE(r.err.find("Null result: The specified service does not exist as an installed "
                         "service.\n\n**** Tessard Server Crashed  ****"),
              std::string::npos)
        << r.err;
}

// What the settings would refuse is refused before the service entry is
// made: a clear message, a non-zero exit, and neither an entry nor settings.
TEST_F(ServiceTest, InstallIsAllOrNothing) {
    Start();
    std::filesystem::create_directories(home_ / "drives/C");
    const std::string longName(10240, 'x');
    struct Case {
        std::string name, drive, says;
        // A refused name or event source exits with 123, a refused drive with 15.
        int exit;
        std::string source = "";
    } cases[] = {
        {"A%PATH%", "C:", "The service name cannot be installed", 123},
        {"A\\B", "C:", "The service name cannot be installed", 123},
        {longName, "C:", "The service name cannot be installed", 123},
        {"A\nB", "C:", "The service name cannot be installed", 123},
        {"A\tB", "C:", "The service name cannot be installed", 123},
        {"Good", "C:", "The event source name cannot hold line breaks", 123, "Ev\nent"},
        {"Good", "Q:", "The drive Q: does not exist.", 15},
        {"Good", "drive", "'drive' is not a drive name", 15},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {c.name, "-i", c.drive};
        // Only a case with an event source passes one. It goes right after the name, giving for
        // example Good, the source, -i, C:.
        if (!c.source.empty()) args.insert(args.begin() + 1, c.source);
        ProgramResult r = RunProgram("tessard", args);
        // The name is cut to 16 characters so that the 10240-character case does not flood a
        // failure message.
        const std::string what = c.name.substr(0, 16) + " -i " + c.drive;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << what << ": " << r.out;
        EXPECT_EQ(r.exitCode, c.exit) << what;
        EXPECT_EQ(Open(c.name.c_str()), nullptr) << what;
        HKEY key = nullptr;
        // The key is looked up directly as well as through the manager. For the name with a
        // backslash this path leads to a key B below a key A.
        const std::string path = "SYSTEM\\CurrentControlSet\\Services\\" + c.name;
        EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS)
            << what;
        // All cases share one home, so a setting written by one case would also fail the cases
        // after it.
        EXPECT_FALSE(Settings::Product::ActiveService.Exists()) << what << ": settings written";
    }
}

TEST_F(ServiceTest, ListThatDoesNotFitIsFatal) {
    Start();
    SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    // Each entry takes 36 + 2 * 201 bytes in NT's layout: 42 of them pass
    // 18000.
    for (int i = 0; i < 42; ++i) {
        // 197 letters and a four-digit number from 1000 to 1041 give every name the same length,
        // 201 characters, and keep the names distinct.
        std::string name = std::string(197, 'S') + std::to_string(1000 + i);
        std::string display = std::string(197, 'D') + std::to_string(1000 + i);
        SC_HANDLE s = CreateServiceA(m, name.c_str(), display.c_str(), 0, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/bin/true",
                                     nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(s, nullptr) << i;
        CloseServiceHandle(s);
    }
    CloseServiceHandle(m);
    ProgramResult r = RunProgram("tessard", {"-s"});
    // Nothing at all is printed: a list that does not fit must not come out in part.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.exitCode, 0);
}

TEST_F(ServiceTest, RunsPausesContinuesAndStopsUnderTheManager) {
    Start();
    // The test server installs itself, so the entry starts the program with the recording fakes
    // and not the real server.
    ASSERT_EQ(RunProgram("tqtestserver", {"Archive", "-i"}).exitCode, 0);
    SC_HANDLE s = Open("Archive");
    ASSERT_NE(s, nullptr);
    // ServiceMain gets the service name, then the start arguments: the
    // first of them names the event source.
    LPCSTR args[] = {"Imaging Events"};
    ASSERT_TRUE(StartServiceA(s, 1, args)) << GetLastError();
    EXPECT_EQ(WaitForServiceState(s, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
    // The running state alone is not taken as the end of start-up. The controls wait for the last
    // start-up step, which keeps the step order checked below fixed.
    WaitForStep("rpc-listen");

    struct Step {
        DWORD control, state, check_point, wait_hint;
    } steps[] = {
        {SERVICE_CONTROL_PAUSE, SERVICE_PAUSED, 0, 0},
        {SERVICE_CONTROL_CONTINUE, SERVICE_RUNNING, 0, 0},
        {SERVICE_CONTROL_INTERROGATE, SERVICE_RUNNING, 0, 0},
        // A control of no meaning to the server reports the state unchanged.
        {200, SERVICE_RUNNING, 0, 0},
        // The StopTimeout default.
        {SERVICE_CONTROL_STOP, SERVICE_STOP_PENDING, 1, 600000},
    };
    // The order of the table matters: continue needs the paused state before it, and stop must
    // come last because the service ends after it.
    for (const Step& step : steps) {
        SERVICE_STATUS reply{};
        ASSERT_TRUE(ControlService(s, step.control, &reply)) << step.control;
        EXPECT_EQ(reply.dwCurrentState, step.state) << step.control;
        EXPECT_EQ(reply.dwCheckPoint, step.check_point) << step.control;
        // The hint is in milliseconds, so the 600000 of the stop reply is ten minutes.
        EXPECT_EQ(reply.dwWaitHint, step.wait_hint) << step.control;
        // The accepted controls stay the same in every state, even while the stop is pending.
        EXPECT_EQ(reply.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE)
            << step.control;
    }
    SERVICE_STATUS st = WaitForServiceState(s, SERVICE_STOPPED);
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(st.dwWin32ExitCode, 0u);
    // The whole file is compared, which fixes the order of start-up and shutdown and also shows
    // that pause, continue and interrogate record no step.
    EXPECT_EQ(Slurp(home_ / "steps.txt"),
              "stop-event\nstatistics-pipe\nconnect-database\nstorage-init 255\nrpc-listen\n"
              "stop-listening\nstorage-shutdown 0\ndisconnect-database\n");
    const std::string events = Slurp(home_ / "eventlog/Application.jsonl");
    EXPECT_NE(events.find("\"source\":\"Imaging Events\""), std::string::npos) << events;
    // Control 200 was sent above and must pass without an event of this kind.
    EXPECT_EQ(events.find("unknown service-control-request"), std::string::npos);
    EXPECT_NE(events.find("Belvorane Tessard Server Stopping"), std::string::npos);
    EXPECT_NE(events.find("Belvorane Tessard Server Shutdown"), std::string::npos);
    CloseServiceHandle(s);
}

TEST_F(ServiceTest, ServerThatDiesAtStartUpShowsAborted) {
    // Set before the supervisor starts, so that the processes begun from here on can inherit it.
    setenv("TQ_FAKE_FAIL", "storage", 1);
    Start();
    ASSERT_EQ(RunProgram("tqtestserver", {"Archive", "-i"}).exitCode, 0);
    SC_HANDLE s = Open("Archive");
    ASSERT_TRUE(StartServiceA(s, 0, nullptr)) << GetLastError();
    // A service that has not been started is stopped too, so the wait is for an exit code and not
    // just for the state.
    SERVICE_STATUS st = WaitForServiceExitCode(s);
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(st.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
    EXPECT_NE(Slurp(home_ / "eventlog/Application.jsonl").find("HSM could not be initialized"),
              std::string::npos);
    // Started by the manager, it has no console: the report is not repeated
    // on its output.
    EXPECT_EQ(Slurp(home_ / "log/Archive.out").find("Tessard Server Crashed"), std::string::npos);
    CloseServiceHandle(s);
}

TEST_F(ServiceTest, PlainStartWithoutAnActiveServiceIsFatal) {
    // No supervisor runs and no setting names a service. The program has to fail on the missing
    // setting, and the event log must say so.
    ProgramResult r = RunProgram("tessard", {});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(Slurp(home_ / "eventlog/Application.jsonl")
                  .find("SCMRegistration: No Active Tessard Service on this computer"),
              std::string::npos);
}

}  // namespace
