// ctest-labels: concurrency
#include "tqmisc/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "platform/environment.h"
#include "support/test_home.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"

namespace {

// Waits for its go event, then returns a chosen result. Once it has set
// `started` it no longer touches the object, which may then be destroyed.
class Worker : public Thread {
  public:
    // The event is manual-reset, so it stays set once Main signals it: WaitStarted returns at once
    // even when it is called after the thread got going.
    Worker(HANDLE go, DWORD result)
        : go_(go), result_(result), started_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~Worker() override { CloseHandle(started_); }
    DWORD Main() override {
        // Both fields are copied before the signal, because the test may delete the object the
        // moment started_ is set. Reading go_ or result_ after that could touch freed memory.
        HANDLE go = go_;
        DWORD result = result_;
        SetEvent(started_);
        WaitForSingleObject(go, INFINITE);
        return result;
    }
    void WaitStarted() { WaitForSingleObject(started_, INFINITE); }

  private:
    HANDLE go_;
    DWORD result_;
    HANDLE started_;
};

// Works until it is asked to stop.
class Looper : public Thread {
  public:
    DWORD Main() override {
        // The wait has no timeout, so the body stays empty; the loop ends only when the stop event
        // is signalled.
        while (WaitForSingleObject(StopEvent(), INFINITE) != WAIT_OBJECT_0) {
        }
        // Stored before Main returns, so whoever has waited for the thread's end can read it.
        sawStop = StopRequested();
        return 0;
    }
    std::atomic<bool> sawStop{false};
};

// Thread objects write trace reports, which reach the home's log file.
class ThreadTest : public HomeTest {};

}  // namespace

TEST_F(ThreadTest, MainResultIsTheExitCode) {
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    Worker w(go, 5);
    // Until Start runs, the handle and the id hold their "no thread" values.
    EXPECT_EQ(w.GetHandle(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(w.GetId(), static_cast<DWORD>(-1));
    ASSERT_EQ(w.Start(), 0u);
    EXPECT_NE(w.GetId(), static_cast<DWORD>(-1));
    SetEvent(go);
    ASSERT_EQ(WaitForSingleObject(w.GetHandle(), INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(w.GetHandle(), &code);
    EXPECT_EQ(code, 5u);
    CloseHandle(w.GetHandle());
    CloseHandle(go);
}

TEST_F(ThreadTest, KillAsksTheThreadToStopAndWaitsForIt) {
    Looper looper;
    EXPECT_EQ(looper.Kill(), 0u);  // never started: nothing to stop
    ASSERT_EQ(looper.Start(), 0u);
    EXPECT_EQ(looper.Kill(), 0u);
    EXPECT_TRUE(looper.sawStop);  // Kill returned only after Main saw the request
    // Kill has put the handle back to its unstarted value, so there is nothing for this test to
    // close.
    EXPECT_EQ(looper.GetHandle(), INVALID_HANDLE_VALUE);
}

TEST_F(ThreadTest, DestroyingTheObjectLeavesTheThreadRunning) {
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    auto* w = new Worker(go, 9);
    ASSERT_EQ(w->Start(), 0u);
    // The handle is copied out while the object still exists; the wait and the exit code below
    // need it after the delete.
    HANDLE h = w->GetHandle();
    // Without this wait the delete could run before Main has copied its fields.
    w->WaitStarted();
    delete w;
    // A zero timeout only polls. The thread is still blocked on go, so a timeout here shows that
    // it outlived its object.
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    SetEvent(go);
    ASSERT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(h, &code);
    EXPECT_EQ(code, 9u);
    CloseHandle(h);
    CloseHandle(go);
}

TEST_F(ThreadTest, NonZeroMainResultIsTraced) {
    // The settings are written before the thread is named, because naming is what loads them.
    SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
    Settings::Debug::DebugTrace.SetText("Enabled");
    Settings::Debug::TraceFile.SetText((home_ / "trace.txt").c_str());
    ErrorSetThreadName(ErrorThreadRecord(), "Test");
    auto trace = [&] {
        std::ifstream in(home_ / "trace.txt");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    // Created already signalled, so each Main returns without waiting.
    HANDLE go = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    // Zero has to come first: the trace file keeps growing, and the line left by 5 would still be
    // found when 0 is checked.
    for (DWORD result : {0u, 5u}) {
        Worker w(go, result);
        ASSERT_EQ(w.Start(), 0u);
        ASSERT_EQ(WaitForSingleObject(w.GetHandle(), INFINITE), WAIT_OBJECT_0);
        CloseHandle(w.GetHandle());
        EXPECT_EQ(trace().find("thread main returned") != std::string::npos, result != 0)
            << "result " << result << ":\n"
            << trace();
    }
    // The result is reported as a status code, so 5 appears as its system error text.
    EXPECT_NE(trace().find("      thread main returned: Access is denied."), std::string::npos)
        << trace();
    CloseHandle(go);
}
