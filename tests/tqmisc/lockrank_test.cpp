// The lock-rank checker of the critical sections with the kinds of the
// table: what aborts, with which line, and what passes.
#include "tqmisc/lockrank.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

class Section {
  public:
    explicit Section(LockKind kind) {
        InitializeCriticalSection(&cs);
        RankCriticalSection(&cs, kind);
    }
    Section() { InitializeCriticalSection(&cs); }
    ~Section() { DeleteCriticalSection(&cs); }
    void Enter() { EnterCriticalSection(&cs); }
    void Leave() { LeaveCriticalSection(&cs); }
    CRITICAL_SECTION cs;
};

// The one line a violation writes, for an enter of `entered` under `held`.
std::string EnterLine(LockKind entered, LockKind held) {
    return std::string("lock rank violation: thread [0-9]+ \\(Test\\) enters \"") +
           LockKindName(entered) + "\" \\(rank " + std::to_string(LockRank(entered)) +
           "\\) at 0x[0-9a-f]+ while holding \"" + LockKindName(held) + "\" \\(rank " +
           std::to_string(LockRank(held)) + "\\) at 0x[0-9a-f]+\n";
}

class LockRankTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!kLockRanksChecked) GTEST_SKIP() << "built without the lock-rank checker";
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        SetThreadName("Test");
    }
};

}  // namespace

TEST_F(LockRankTest, OuterKindUnderAnInnerOneAborts) {
    struct Case {
        LockKind held, entered;
    } cases[] = {
        {LockKind::List, LockKind::Volume},
        {LockKind::VolumeLedger, LockKind::VolumeSet},
        {LockKind::Timer, LockKind::DocumentLock},
    };
    for (const Case& c : cases) {
        auto enterUnder = [&] {
            Section held(c.held);
            Section entered(c.entered);
            held.Enter();
            entered.Enter();
        };
        EXPECT_DEATH(enterUnder(), EnterLine(c.entered, c.held)) << LockKindName(c.entered);
    }
}

TEST_F(LockRankTest, TwoOfOneKindAbort) {
    auto enterTwo = [] {
        Section first(LockKind::Volume);
        Section second(LockKind::Volume);
        first.Enter();
        second.Enter();
    };
    EXPECT_DEATH(enterTwo(), EnterLine(LockKind::Volume, LockKind::Volume));
}

TEST_F(LockRankTest, TryEnterRecordsItsHoldWithoutChecking) {
    Section list(LockKind::List), volume(LockKind::Volume);
    list.Enter();
    ASSERT_TRUE(TryEnterCriticalSection(&volume.cs));  // against the order, but cannot block
    volume.Leave();
    list.Leave();
    // The hold it recorded is checked against all the same.
    auto enterUnderTried = [] {
        Section timer(LockKind::Timer);
        Section ledger(LockKind::VolumeLedger);
        if (TryEnterCriticalSection(&timer.cs)) ledger.Enter();
    };
    EXPECT_DEATH(enterUnderTried(), EnterLine(LockKind::VolumeLedger, LockKind::Timer));
}

TEST_F(LockRankTest, ReentryAndTheTableOrderPass) {
    Section volume(LockKind::Volume), set(LockKind::VolumeSet), list(LockKind::List);
    volume.Enter();
    set.Enter();
    list.Enter();
    volume.Enter();  // re-entry of an outer kind under inner ones
    EXPECT_EQ(CriticalSectionRecursionCount(&volume.cs), 2);
    volume.Leave();
    list.Leave();
    set.Leave();
    // Left out of order, then taken again in order: the held set followed.
    volume.Leave();
    EXPECT_EQ(CriticalSectionRecursionCount(&volume.cs), 0);
    set.Enter();
    list.Enter();
    list.Leave();
    set.Leave();
    volume.Enter();
    volume.Leave();
}

TEST_F(LockRankTest, UnrankedSectionsAreNotChecked) {
    Section plain, other, list(LockKind::List), volume(LockKind::Volume);
    list.Enter();
    plain.Enter();  // unranked under ranked
    other.Enter();
    other.Leave();
    list.Leave();
    volume.Enter();  // ranked under unranked
    volume.Leave();
    plain.Leave();
}

TEST_F(LockRankTest, EachThreadHasItsOwnHeldSet) {
    Section list(LockKind::List), volume(LockKind::Volume);
    list.Enter();
    bool entered = false;
    std::thread([&] {
        volume.Enter();
        entered = CriticalSectionOwned(&volume.cs);
        volume.Leave();
    }).join();
    EXPECT_TRUE(entered);
    list.Leave();
}

// A watchdog's report: every thread holding ranked sections, with each
// section's kind and rank; a thread that let go of them is not listed.
TEST_F(LockRankTest, HeldLocksOfOtherThreadsAreDescribed) {
    Section crowd(LockKind::Crowd), volume(LockKind::Volume);
    HANDLE holding = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread holder([&] {
        SetThreadName("Holder");
        crowd.Enter();
        volume.Enter();
        SetEvent(holding);
        WaitForSingleObject(release, INFINITE);
        volume.Leave();
        crowd.Leave();
    });
    ASSERT_EQ(WaitForSingleObject(holding, 10000), WAIT_OBJECT_0);
    const std::string report = DescribeHeldLocks();
    const std::string crowdText = std::string("\"") + LockKindName(LockKind::Crowd) + "\" (rank " +
                                  std::to_string(LockRank(LockKind::Crowd)) + ")";
    EXPECT_NE(report.find("(Holder) holds " + crowdText), std::string::npos) << report;
    EXPECT_NE(report.find(std::string("\"") + LockKindName(LockKind::Volume) + "\""),
              std::string::npos)
        << report;
    SetEvent(release);
    holder.join();
    EXPECT_EQ(DescribeHeldLocks().find("(Holder)"), std::string::npos);
    CloseHandle(holding);
    CloseHandle(release);
}
