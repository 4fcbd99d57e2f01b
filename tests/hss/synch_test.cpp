// ctest-labels: concurrency
// The readers/writer lock of a document, raced on real threads; bounded
// waits run on the virtual clock.
#include "hss/synch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/sync.h"
#include "support/fatal_trace.h"
#include "support/test_home.h"
#include "tqmisc/lockrank.h"
#include "tqmisc/tqerror.h"
#include "volset_reports.h"

namespace {

// A thread named as the error records name it, running one lock call.
class Named {
  public:
    template <class F>
    Named(const char* name, F call)
        : thread_([this, name, call] {
              ErrorSetThreadName(ErrorThreadRecord(), "%s", name);
              result_ = call();
              done_ = true;
          }) {}
    LONG Join() {
        thread_.join();
        return result_;
    }
    bool Done() const { return done_.load(); }

  private:
    std::atomic<bool> done_{false};
    LONG result_ = -1;
    std::thread thread_;
};

// Reports go to a trace file in the home; the main thread is "Test".
class SynchTest : public HomeTest {
  protected:
    ReportCapture reports_{home_};
};

// Fatal reports go to standard error here.
class SynchFatal : public HomeTest {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

}  // namespace

TEST_F(SynchTest, TwoReadersShareAndTheFirstOwns) {
    synch lock;
    EXPECT_EQ(Named("ReaderOne", [&] { return lock.SharedLock(0); }).Join(), 0);
    // The second enters at once: a wait here would never end, as the first
    // has not left.
    EXPECT_EQ(Named("ReaderTwo", [&] { return lock.SharedLock(0); }).Join(), 0);
    EXPECT_EQ(lock.GetSharedCount(), 2);
    EXPECT_EQ(lock.GetOwner(), "ReaderOne");
    EXPECT_EQ(lock.SharedUnlock(), 0);
    EXPECT_EQ(lock.SharedUnlock(), 0);
    EXPECT_EQ(lock.GetOwner(), "");
}

TEST_F(SynchTest, AWriterWaitsForTheLastReaderWhicheverItIs) {
    for (bool firstLeavesLast : {true, false}) {
        ScopedVirtualClock clock;
        synch lock;
        ASSERT_EQ(Named("First", [&] { return lock.SharedLock(0); }).Join(), 0);
        ASSERT_EQ(Named("Second", [&] { return lock.SharedLock(0); }).Join(), 0);
        // A bounded wait parks as a timed waiter, so the test knows it waits.
        Named writer("Writer", [&] { return lock.ExclusiveLock(30000); });
        WaitForTimedWaiters(1);
        // Either reader's leave frees the lock only when it is the last:
        // the semaphores do not belong to threads.
        EXPECT_EQ(
            Named(firstLeavesLast ? "Second" : "First", [&] { return lock.SharedUnlock(); }).Join(),
            0);
        EXPECT_FALSE(writer.Done()) << firstLeavesLast;
        EXPECT_EQ(lock.GetSharedCount(), 1) << firstLeavesLast;
        EXPECT_EQ(
            Named(firstLeavesLast ? "First" : "Second", [&] { return lock.SharedUnlock(); }).Join(),
            0);
        EXPECT_EQ(writer.Join(), 0) << firstLeavesLast;
        EXPECT_EQ(lock.GetOwner(), "Writer") << firstLeavesLast;
        EXPECT_EQ(lock.ExclusiveUnlock(), 0);
    }
}

TEST_F(SynchTest, ABoundedWaitTimesOutHoldingNothing) {
    struct Case {
        const char* name;
        bool holderShares;
        bool waiterShares;
    } cases[] = {
        {"writer behind a writer", false, false},
        {"first reader behind a writer", false, true},
        {"writer behind a reader", true, false},
    };
    for (const Case& c : cases) {
        ScopedVirtualClock clock;
        synch lock;
        ASSERT_EQ(c.holderShares ? lock.SharedLock(0) : lock.ExclusiveLock(0), 0) << c.name;
        Named waiter("Client", [&] {
            return c.waiterShares ? lock.SharedLock(30000) : lock.ExclusiveLock(30000);
        });
        WaitForTimedWaiters(1);
        AdvanceVirtualClock(29999);
        EXPECT_FALSE(waiter.Done()) << c.name;
        AdvanceVirtualClock(1);
        EXPECT_EQ(waiter.Join(), static_cast<LONG>(ERROR_TIMEOUT)) << c.name;
        // The timed-out call left nothing behind: not the reader's count,
        // not the exclusive semaphore.
        EXPECT_EQ(lock.GetSharedCount(), c.holderShares ? 1 : 0) << c.name;
        EXPECT_EQ(lock.GetOwner(), "Test") << c.name;
        ASSERT_EQ(c.holderShares ? lock.SharedUnlock() : lock.ExclusiveUnlock(), 0) << c.name;
        EXPECT_EQ(lock.GetSharedCount(), 0) << c.name;
        EXPECT_EQ(lock.ExclusiveLock(30000), 0) << c.name;  // free at once
        EXPECT_EQ(lock.ExclusiveUnlock(), 0) << c.name;
    }
}

TEST_F(SynchTest, ZeroAndInfiniteWaitWithoutLimit) {
    for (DWORD timeout : {DWORD{0}, INFINITE}) {
        ScopedVirtualClock clock;
        synch lock;
        ASSERT_EQ(lock.ExclusiveLock(0), 0);
        Named waiter("Replay", [&] { return lock.SharedLock(timeout); });
        // Ten minutes pass: an unbounded wait is still there, not timed out.
        AdvanceVirtualClock(600000);
        EXPECT_FALSE(waiter.Done()) << timeout;
        ASSERT_EQ(lock.ExclusiveUnlock(), 0);
        EXPECT_EQ(waiter.Join(), 0) << timeout;
        EXPECT_EQ(lock.GetOwner(), "Replay") << timeout;
        EXPECT_EQ(lock.SharedUnlock(), 0);
    }
}

TEST_F(SynchTest, LockAndUnlockAreTraced) {
    TraceOptions = SYNCH_TRACE;
    synch lock;
    ASSERT_EQ(lock.SharedLock(0), 0);
    ASSERT_EQ(lock.SharedUnlock(), 0);
    TraceOptions = 0;
    EXPECT_EQ(reports_.Texts(),
              (std::vector<std::string>{"Shared synch Lock", "Exclusive synch Lock",
                                        "Shared synch Unlock", "Exclusive synch Unlock"}));
}

TEST_F(SynchFatal, DestroyingAHeldLockIsFatal) {
    // A shared hold keeps its first reader's name as the owner.
    for (bool shared : {false, true}) {
        EXPECT_DEATH(
            {
                TraceReportsToStderr();
                auto* lock = new synch;
                shared ? lock->SharedLock(0) : lock->ExclusiveLock(0);
                delete lock;
            },
            "synch\\([0-9]+\\)\n      still owned: Assert Failed")
            << shared;
    }
}

TEST_F(SynchFatal, AnUnlockOfAFreeLockIsFatal) {
    EXPECT_DEATH(
        {
            TraceReportsToStderr();
            synch lock;
            lock.SharedUnlock();
        },
        "synch\\([0-9]+\\)\n      not shared: Assert Failed");
    EXPECT_DEATH(
        {
            TraceReportsToStderr();
            synch lock;
            lock.ExclusiveUnlock();
        },
        "synch\\([0-9]+\\)\n      NT Error: ");
}

TEST(LockRankTest, ASynchWaitUnderADocumentLockAborts) {
    if (!kLockRanksChecked) GTEST_SKIP() << "built without the lock-rank checker";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string line =
        "lock rank violation: thread [0-9]+ \\(Test\\) waits for \"document readers/writer "
        "lock\" at 0x[0-9a-f]+ while holding \"document lock\" \\(rank 300\\) at 0x[0-9a-f]+\n";
    for (bool shared : {false, true}) {
        auto waitUnderDocumentLock = [shared] {
            SetThreadName("Test");
            CRITICAL_SECTION documentLock;
            InitializeCriticalSection(&documentLock);
            RankCriticalSection(&documentLock, LockKind::DocumentLock);
            synch lock;
            EnterCriticalSection(&documentLock);
            shared ? lock.SharedLock(0) : lock.ExclusiveLock(0);
        };
        EXPECT_DEATH(waitUnderDocumentLock(), line) << shared;
    }
    // Unlocking under the document lock waits for nothing that could be
    // held against it.
    CRITICAL_SECTION documentLock;
    InitializeCriticalSection(&documentLock);
    RankCriticalSection(&documentLock, LockKind::DocumentLock);
    synch lock;
    ASSERT_EQ(lock.SharedLock(0), 0);
    EnterCriticalSection(&documentLock);
    EXPECT_EQ(lock.SharedUnlock(), 0);
    LeaveCriticalSection(&documentLock);
}
