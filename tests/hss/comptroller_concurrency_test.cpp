// ctest-labels: concurrency
// The Comptroller's thread with completions from other threads: the pacing
// of grants against MaxPassports, the loop while grooming is disabled,
// pausing and resuming all grooming, and Limit grooming of VOL001's
// documents to ARC001 with a Migrator thread and two Merger threads.
#include "hss/comptroller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "budget_fixture.h"
#include "hss/budget.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqstats.h"

namespace {

// Budgets' balances scripted: each call grants the next count and records
// what it was offered and what was outstanding then.
class ScriptedChief : public Comptroller {
  public:
    struct Call {
        DWORD free;
        DWORD outstanding;
    };
    std::vector<DWORD> grants;
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> hold(mutex_);
        return calls_;
    }
    std::atomic<int> callCount{0};

  protected:
    LONG BalanceBudget(Budget*, DWORD allowance, DWORD* granted, BOOL) override {
        std::lock_guard<std::mutex> hold(mutex_);
        calls_.push_back({allowance, GetIssued()});
        *granted = grants[calls_.size() - 1];
        ++callCount;
        return 0;
    }

  private:
    std::mutex mutex_;
    std::vector<Call> calls_;
};

class ComptrollerThread : public BudgetTestBase {
  protected:
    void SetUp() override { StartBudgets("comptrollerthread"); }
    std::unique_ptr<Comptroller> MakeChief() override {
        if (!scripted_) return BudgetTestBase::MakeChief();
        auto chief = std::make_unique<ScriptedChief>();
        script_ = chief.get();
        return chief;
    }
    // Runs the Comptroller's thread until its loop runs.
    void StartChief() {
        ASSERT_EQ(chief_->Start(), 0u);
        for (int i = 0; i < 10000 && !chief_->IsRunning(); ++i) Sleep(1);
        ASSERT_TRUE(chief_->IsRunning());
    }
    bool scripted_ = false;
    ScriptedChief* script_ = nullptr;
};

// MaxPassports 20 and two budgets: the first may take all 20, the second
// is offered the rest once 10 or fewer are outstanding; with the queue
// empty the Comptroller waits until every one has completed.
TEST_P(ComptrollerThread, GrantsArePacedByMaxPassportsAndRefilledAtHalf) {
    scripted_ = true;
    MakeComptroller();
    script_->grants = {20, 3};
    chief_->GetBudgetQueue()->Append(primaryBudget_);
    chief_->GetBudgetQueue()->Append(archiveBudget_);
    std::atomic<DWORD> wakeSeenFirst{99}, wakeSeenLast{99};
    auto until = [](auto done) {
        for (int i = 0; i < 10000 && !done(); ++i) Sleep(1);
    };
    std::thread completer([&] {
        until([&] { return chief_->GetIssued() == 20 && chief_->GetWakeThreshold() == 10; });
        wakeSeenFirst = chief_->GetWakeThreshold();
        for (int i = 0; i < 10; ++i) chief_->MigrateDone(nullptr, MIGRATE_CLEAN, 0);
        until([&] { return script_->callCount.load() == 2 && chief_->GetIssued() == 13; });
        wakeSeenLast = chief_->GetWakeThreshold();
        for (int i = 0; i < 13; ++i) {
            chief_->MigrateDone(nullptr, MIGRATE_CLEAN, 0);
            Sleep(1);
        }
    });
    chief_->Pass();
    completer.join();
    const std::vector<ScriptedChief::Call> calls = script_->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].free, 20u);
    EXPECT_EQ(calls[0].outstanding, 0u);
    EXPECT_EQ(calls[1].outstanding, 10u);
    EXPECT_EQ(calls[1].free, 10u);
    EXPECT_EQ(wakeSeenFirst.load(), 10u) << "budgets still queued";
    EXPECT_EQ(wakeSeenLast.load(), 0u) << "the queue empty: wait for all";
    EXPECT_EQ(chief_->GetIssued(), 0u);
    EXPECT_EQ(chief_->GetDone(), 0u);
    EXPECT_EQ(chief_->GetWakeThreshold(), 0u);
    EXPECT_EQ(HsmStatistics.HSMGroomState & GROOM_STATE_ISSUING, 0u);
    EXPECT_EQ(WaitForSingleObject(chief_->GetQuiescentEvent(), 0), WAIT_OBJECT_0);
}

// A budget queued while grooming is disabled keeps the queue's event set:
// the loop sleeps on its timer instead of spinning on it.
TEST_P(ComptrollerThread, WhileGroomingIsDisabledTheLoopWaitsOnItsTimer) {
    MakeComptroller();
    Account::DisableAllGrooming();
    chief_->GetBudgetQueue()->Append(primaryBudget_);
    StartChief();
    const DWORD before = chief_->GetPassCount();
    Sleep(300);
    EXPECT_LE(chief_->GetPassCount() - before, 1u);
    EXPECT_EQ(chief_->GetBudgetQueue()->GetCount(), 1u) << "not balanced while disabled";
    Account::EnableAllGrooming();
}

TEST_P(ComptrollerThread, DisablingGroomingPausesTheAgentsAndWaitsForQuiescence) {
    MakeComptroller();
    AsyncCrowd* crowds[] = {Agent(volume_)->GetCrowd(), Agent(arc1_)->GetCrowd()};
    StartChief();
    EXPECT_EQ(reports_->Count("Comptroller initialized"), 1);
    ASSERT_EQ(chief_->EnableGrooming(FALSE), 0);
    EXPECT_FALSE(Account::IsGroomingEnabled());
    EXPECT_EQ(HsmStatistics.HSMGroomState & GROOM_STATE_ENABLED, 0u);
    for (AsyncCrowd* c : crowds) EXPECT_EQ(c->GetState(), static_cast<DWORD>(CROWD_ABANDONED));
    EXPECT_EQ(WaitForSingleObject(chief_->GetQuiescentEvent(), 0), WAIT_OBJECT_0);
    ASSERT_EQ(chief_->EnableGrooming(FALSE), 0) << "disabled already: nothing";
    ASSERT_EQ(chief_->EnableGrooming(TRUE), 0);
    EXPECT_TRUE(Account::IsGroomingEnabled());
    EXPECT_EQ(HsmStatistics.HSMGroomState & GROOM_STATE_ENABLED, GROOM_STATE_ENABLED);
    for (AsyncCrowd* c : crowds) EXPECT_NE(c->GetState(), static_cast<DWORD>(CROWD_ABANDONED));
}

// Limit grooming end to end with MaxPassports 2: every document is cleaned
// to ARC001 by paced passports, and grooming ends balanced.
TEST_P(ComptrollerThread, LimitGroomingCleansEveryDocumentWithinMaxPassports) {
    Settings::HSM::MaxPassports.SetNumber(2);
    MakeComptroller();
    for (BYTE n = 1; n <= 5; ++n)
        Created(MigrantDocument(n), std::string(2048, 'a' + n), "OnClean");
    StartThreads(2);
    StartChief();
    {
        StatsGuard hold(HsmStatistics.lock);
        HsmStatistics.HsmMaxPassports = HsmStatistics.HsmPassports.load();
    }
    Thresholds(primary_.get(), {{"LimitStart", "0,0"}, {"LimitEnd", "0,0"}});
    primaryBudget_->Lock();
    primaryBudget_->CheckSpace();
    primaryBudget_->Unlock();
    for (int i = 0; i < 20000 && primaryBudget_->GetGroomingModes() != 0; ++i) Sleep(1);
    ASSERT_EQ(primaryBudget_->GetGroomingModes(), 0u) << "grooming never ended";
    ASSERT_EQ(WaitForSingleObject(chief_->GetQuiescentEvent(), 10000), WAIT_OBJECT_0);
    EXPECT_EQ(reports_->Count("All grooming for volset Primary completed (groomed 5 documents)"),
              1);
    EXPECT_LE(HsmStatistics.HsmMaxPassports.load(), 2u);
    EXPECT_EQ(chief_->GetIssued(), 0u);
    EXPECT_EQ(chief_->GetDone(), 0u);
    for (BYTE n = 1; n <= 5; ++n) {
        ImmigrantRow rows[MIGRANT_COPIES];
        ASSERT_EQ(Rows(MigrantDocument(n), rows), 2u) << int(n);
        for (DWORD i = 0; i < 2; ++i) {
            const bool outer = std::string(rows[i].volumeName) == "ARC001";
            EXPECT_EQ(rows[i].dirty, outer ? 1 : 0) << int(n);
            EXPECT_EQ(rows[i].state, outer ? 0 : 1) << int(n) << " the level-0 copy is groomed";
        }
    }
    const SpaceRecord c = Counts(primaryBudget_);
    EXPECT_EQ(c.ungroomedBoth, uquad());
    EXPECT_EQ(c.groomedDirty, uquad());
}

INSTANTIATE_TEST_SUITE_P(Backends, ComptrollerThread, ::testing::Values(Backend::Sqlite),
                         BackendName);

}  // namespace
