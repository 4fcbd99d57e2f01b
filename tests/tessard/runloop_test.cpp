// The run loop's start-up and shutdown order and its fatal branches, through
// the console server (-d) of a server program with recording fakes.
#include "tessard/runloop.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hss/storage_fixture.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "support/program_runner.h"
#include "support/scm_supervisor.h"
#include "support/test_home.h"

namespace {

// The lines a start that succeeds leaves in steps.txt with faked storage, in the order they must
// come. Tests that end cleanly append their shutdown lines to it; the failure cases spell out
// their shorter lists themselves, so a changed start-up order has to be followed in both places.
constexpr char kStartUp[] =
    "stop-event\nstatistics-pipe\nconnect-database\nstorage-init 255\nrpc-listen\n";

// Runs the server as a separate process and judges it only by what it leaves behind: its exit
// code, the steps file and the event log. Environment variables choose which fake misbehaves.
class RunLoopTest : public HomeTest {
  protected:
    // The install has to come first: started with -d under a name that is not installed, the
    // server only prints a message and records no step.
    void SetUp() override {
        ScmSupervisor supervisor;
        ASSERT_TRUE(supervisor.Start());
        ProgramResult r = RunProgram("tqtestserver", {"Archive", "-i"});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }

    // Starts the console server; with `until` it waits (bounded) for that
    // step and then presses Ctrl+C.
    DWORD RunConsole(const std::vector<std::string>& environment, const char* until) {
        SpawnOptions options;
        options.environment = environment;
        options.stdout_path = home_ / "console.out";
        options.stderr_to_stdout = true;
        HANDLE p = SpawnProcess({ProgramPath("tqtestserver"), service_, "-d"}, options);
        EXPECT_NE(p, nullptr);
        if (until) {
            // At most 1000 waits of 10 ms, about ten seconds. Waiting on the process serves as the
            // polling delay and also leaves the loop early when the server ends before reaching
            // the step.
            for (int i = 0; i < 1000 && Steps().find(until) == std::string::npos; ++i) {
                if (WaitForProcess(p, 10) == WAIT_OBJECT_0) break;
            }
            // Sent even when the step never appeared, so that a server stuck earlier is still
            // asked to stop; the caller's comparison of the steps then shows how far it got.
            kill(static_cast<pid_t>(GetProcessId(p)), SIGINT);
        }
        // Unbounded. With a null `until` nothing signals the server, so null is only for starts
        // that are expected to end by themselves.
        WaitForProcess(p, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(p, &code);
        CloseHandle(p);
        return code;
    }
    std::string Steps() { return Slurp(home_ / "steps.txt"); }
    std::string Events() { return Slurp(home_ / "eventlog/Application.jsonl"); }
    // The name RunConsole starts; it must equal the name SetUp installed.
    std::string service_ = "Archive";
};

TEST_F(RunLoopTest, CtrlCShutsDownInOrderAfterTheLastCall) {
    EXPECT_EQ(RunConsole({"TQ_FAKE_CALLS=2"}, "rpc-listen"), 0u) << Slurp(home_ / "console.out");
    // TQ_FAKE_CALLS=2 shows up as two sleeps of 250 between the end of listening and the storage
    // shutdown: storage must stay up while calls are still running.
    EXPECT_EQ(Steps(), std::string(kStartUp) +
                           "stop-listening\nsleep 250\nsleep 250\nstorage-shutdown 0\n"
                           "disconnect-database\n");
    const std::string events = Events();
    EXPECT_NE(events.find("Belvorane Enterprise Tessard Server rev 2.000 starting service Archive "
                          "with arguments '"),
              std::string::npos);
    // The text stops after "version " so that the number itself is not pinned.
    EXPECT_NE(events.find("Executable file is " + ProgramPath("tqtestserver") + ", version "),
              std::string::npos);
    EXPECT_NE(events.find("Belvorane Tessard Server Shutdown"), std::string::npos);
}

TEST_F(RunLoopTest, FewerConnectionsThanConfiguredAreLoggedAndTheServerRuns) {
    EXPECT_EQ(RunConsole({"TQ_FAKE_FEWER=1"}, "rpc-listen"), 0u);
    EXPECT_EQ(Steps(),
              std::string(kStartUp) + "stop-listening\nstorage-shutdown 0\ndisconnect-database\n");
    EXPECT_NE(Events().find("Only 2 of 5 database connections could be opened"), std::string::npos);
}

TEST_F(RunLoopTest, EachStartUpFailureIsFatalAndStopsWhatFollows) {
    // `fail` becomes the value of TQ_FAKE_FAIL. Some cases record the same steps, such as database
    // and login, or storage and rpc, and only `message` tells them apart. `until` is set just for
    // storage-shutdown, the one case that gets through start-up and needs Ctrl+C.
    struct Case {
        const char* fail;
        const char* steps;
        const char* message;
        const char* until;
    } cases[] = {
        {"stop-event", "stop-event\n", "Null result", nullptr},
        {"database", "stop-event\nstatistics-pipe\nconnect-database\n",
         "Unable to open at least two database connections", nullptr},
        {"login", "stop-event\nstatistics-pipe\nconnect-database\n", "Login refused", nullptr},
        {"storage", "stop-event\nstatistics-pipe\nconnect-database\nstorage-init 255\n",
         "HSM could not be initialized", nullptr},
        {"rpc", "stop-event\nstatistics-pipe\nconnect-database\nstorage-init 255\n",
         "RPC listener could not be started", nullptr},
        // A failed storage shutdown leaves the database connected.
        {"storage-shutdown",
         "stop-event\nstatistics-pipe\nconnect-database\nstorage-init 255\n"
         "rpc-listen\nstop-listening\nstorage-shutdown 0\n",
         "HSM could not be shutdown normally", "rpc-listen"},
    };
    for (const Case& c : cases) {
        // Both files go before each case, so that steps or messages of an earlier case cannot
        // satisfy this one.
        std::remove((home_ / "steps.txt").c_str());
        std::remove((home_ / "eventlog/Application.jsonl").c_str());
        const DWORD code = RunConsole({std::string("TQ_FAKE_FAIL=") + c.fail}, c.until);
        EXPECT_NE(code, 0u) << c.fail;
        EXPECT_EQ(Steps(), c.steps) << c.fail;
        const std::string events = Events();
        EXPECT_NE(events.find(c.message), std::string::npos) << c.fail << ": " << events;
        // Holds for storage-shutdown too, which does begin to shut down: the event is logged only
        // when the shutdown succeeds.
        EXPECT_EQ(events.find("Belvorane Tessard Server Shutdown"), std::string::npos) << c.fail;
    }
}

TEST_F(RunLoopTest, UninstalledServiceWritesNothing) {
    ProgramResult r = RunProgram("tqtestserver", {"Other", "-d"});
    EXPECT_EQ(r.out, "There is no Belvorane Tessard Server named 'Other' currently installed.\n");
    // Not even stop-event, the first step of any start, is reached.
    EXPECT_EQ(Steps(), "");
    EXPECT_EQ(Events().find("Other"), std::string::npos);
}

// The run loop with the real database pool and storage manager: a fixed-disk
// volume made at the first start, found again at the second, the storage
// manager up before the RPC thread and down, with its final flush, before
// the database.
class RunLoopStorage : public RunLoopTest {
  protected:
    // Replaces the base set-up instead of extending it, so Tessard is the only service installed.
    // The database is created here because the real pool connects to it during start-up.
    void SetUp() override {
        service_ = "Tessard";
        ScmSupervisor supervisor;
        ASSERT_TRUE(supervisor.Start());
        ProgramResult r = RunProgram("tqtestserver", {"Tessard", "-i"});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        r = RunProgram("tqdb", {"create", "BelvoraneImaging"});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    DWORD Run(const char* until) { return RunConsole({"TQ_REAL_STORAGE=1"}, until); }
    // Counts over the whole event log, so the result adds up across the runs of one test unless
    // the log is removed.
    int Count(const std::string& text) {
        const std::string events = Events();
        int n = 0;
        for (std::size_t at = events.find(text); at != std::string::npos;
             at = events.find(text, at + 1))
            ++n;
        return n;
    }
};

TEST_F(RunLoopStorage, StartsAndStopsTheStorageManagerInOrder) {
    ImportRegistry(home_, FixedDiskRegistry());
    const std::string steps =
        "stop-event\nstatistics-pipe\nconnect-database\nstorage-init 255\n"
        "storage-ready 0 level 255\nrpc-listen\nstop-listening\nstorage-shutdown 0\n"
        "storage-stopped 0\ndisconnect-database\n";
    for (int run = 1; run <= 2; ++run) {
        // Only the steps are cleared; the event log is kept on purpose. After run 2 it must hold
        // two shutdown events but still one "formatted" event, which shows that the second start
        // found the existing volume.
        std::remove((home_ / "steps.txt").c_str());
        EXPECT_EQ(Run("rpc-listen"), 0u) << Slurp(home_ / "console.out");
        EXPECT_EQ(Steps(), steps) << run;
        EXPECT_EQ(Count("Belvorane Tessard Server Shutdown"), run);
        // Made at the first start only.
        EXPECT_EQ(Count("formatted and added to Tessard Server"), 1) << run;
        EXPECT_EQ(Count("Cache configured for"), 0);  // traced, not logged
    }
    // The server's start-up starts the Comptroller.
    EXPECT_EQ(Slurp(home_ / "console.out").find("Storage manager: the comptroller is not built"),
              std::string::npos);
    EXPECT_EQ(Count("the comptroller is not built"), 0);
}

TEST_F(RunLoopStorage, AStorageConfigurationFaultEndsTheStartUp) {
    // No volume set at all.
    ImportRegistry(home_, FixedDiskRegistry() + "[-" + std::string(kServiceKey) +
                              "\\HSM\\Volsets\\Primary]\r\n");
    EXPECT_NE(Run(nullptr), 0u);
    // storage-init is recorded but neither storage-ready nor rpc-listen follows, so no client is
    // ever listened for without storage.
    EXPECT_EQ(Steps(), "stop-event\nstatistics-pipe\nconnect-database\nstorage-init 255\n");
    EXPECT_EQ(Count("No Volsets"), 1);
    EXPECT_EQ(Count("Belvorane Tessard Server Shutdown"), 0);
}

}  // namespace
