// ctest-labels: concurrency
// Reports on several threads at once: a fatal report holds every later one
// back, and a report under the registry lock meets one already under way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/home.h"
#include "platform/sync.h"
#include "support/test_home.h"
#include "tqerror_fixture.h"
#include "tqmisc/regkey.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"
#include "tqmisc/tqlog.h"

namespace {

using ErrorConcurrency = ErrorTest;

// The fatal report is held inside its event-log write (the test keeps the
// event log locked) while a second thread reports: that report must never
// get out before the process ends.
TEST_F(ErrorConcurrency, ReportsBlockBehindAFatalOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Debug("Enabled", "stderr", "suppress");
    Settings::Debug::dereferenceOnCrash.SetText("abort");
    EXPECT_EXIT(
        {
            ErrorSetThreadName(rec_, "Main");
            CreateDirectoryA(HomePath("eventlog").c_str(), nullptr);
            const std::string path = HomePath("eventlog/Application.jsonl");
            int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
            flock(fd, LOCK_EX);
            std::thread fatal([] {
                ErrorRecord* r = ErrorThreadRecord();
                ErrorSetThreadName(r, "Crasher");
                ErrorPrintf(r, 12562, ERR_ALL, 1, nullptr, 0, "first and fatal");
            });
            // Wait until the fatal report owns the fatal lock.
            while (ErrorControl.fatalLock.owner.load() == 0) std::this_thread::yield();
            std::thread second([] {
                ErrorRecord* r = ErrorThreadRecord();
                ErrorSetThreadName(r, "Second");
                ErrorPrintf(r, 0, ERR_TRACE, 0, nullptr, 0, "second got out");
            });
            // A report that was not held back would print at once; give it
            // a moment to show itself before the fatal report may go on.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            flock(fd, LOCK_UN);
            fatal.join();
        },
        ::testing::KilledBySignal(SIGABRT),
        "^Crasher[^\n]*\n      first and fatal: Assert Failed\n\n\\*\\*\\*\\* Tessard Server "
        "Crashed  \\*\\*\\*\\*\n$");
}

// A thread that reports while it holds the registry lock (a value object
// reporting a failure) must not deadlock against a report already under way
// on another thread, which needs the registry for the log's name.
TEST_F(ErrorConcurrency, ReportUnderTheRegistryLockDoesNotDeadlock) {
    ErrorSetThreadName(rec_, "Main");
    CriticalSectionGuard registry(RegistryLock());
    std::thread other([] {
        ErrorRecord* r = ErrorThreadRecord();
        ErrorPrintf(r, 0, ERR_TRACE_LOG, 0, nullptr, 0, "from the other thread");
    });
    // Give the other report time to get as far as it can before this one.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ErrorPrintf(rec_, 0, ERR_TRACE_LOG, 0, nullptr, 0, "under the registry lock");
    registry.Leave();
    other.join();
    const std::string log = Slurp(TqLogPath());
    EXPECT_NE(log.find("from the other thread"), std::string::npos);
    EXPECT_NE(log.find("under the registry lock"), std::string::npos);
}

}  // namespace
