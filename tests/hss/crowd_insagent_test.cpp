// INS agents of the fixed-disk volumes VOL001 and ARC001 with real
// passports: the waiting order and best priority, pauses, cancels, aging,
// the mount outcomes and a withdrawn passport.
#include "hss/insagent.h"

#include <gtest/gtest.h>

#include <vector>

#include "crowd_ins_fixture.h"
#include "support/fatal_trace.h"
#include "volset_reports.h"

namespace {

// Puts real passports through INS agents on the test's own thread. Clean queues a passport in
// ARC001's agent, and that agent's crowd is posted to the scripted Migrator. Nothing is scheduled
// or run until a test calls Drain, so the waiting order, the counts and the crowd's state can be
// checked exactly in between. The base TearDown drains whatever a test leaves waiting and expects
// both agents idle, so a test must leave no agent in a state that keeps passports waiting.
class INSAgentTest : public INSAgentTestBase {
  protected:
    void SetUp() override {
        StartEngine("insagent");
        reports_ = std::make_unique<ReportCapture>(home_);
        TraceOptions = INS_TRACE | INS_TRACE_CONTROL;
    }
    // A document of the account with its copy on VOL001, and a Clean of it
    // at the priority, which waits in ARC001's agent.
    Immigrant* Clean(BYTE n, DWORD priority, const char* account = "OnClean") {
        // The remainder is taken before the addition, so the fill stays a lowercase letter: 1
        // gives 'b', 25 gives 'z' and 26 wraps to 'a'.
        Migrant* m = Created(MigrantDocument(n), std::string(1024, 'a' + n % 26), account);
        Immigrant* copy = m->GetImmigrantAtLevel(0);
        EXPECT_EQ(copy->MigrateStart(MIGRATE_CLEAN, priority, FALSE, kNoDeadline), 0);
        return copy;
    }
    std::vector<DWORD> WaitingPriorities(INSAgent* a) {
        // The array's size is also the limit passed to WaitingPassports, so the two must change
        // together.
        Passport* p[16];
        std::vector<DWORD> out;
        for (DWORD i = 0, n = a->WaitingPassports(p, 16); i < n; ++i)
            out.push_back(p[i]->GetPriority());
        return out;
    }
    std::unique_ptr<ReportCapture> reports_;
};

TEST_P(INSAgentTest, PassportsWaitByPriorityInOrderOfArrivalAndAllRun) {
    INSAgent* agent = Agent(arc1_);
    EXPECT_EQ(agent->GetType(), INS_AGENT_TYPE);
    EXPECT_EQ(agent->GetCanDo(), 0u);
    EXPECT_EQ(agent->GetVolume(), arc1_);
    EXPECT_EQ(agent->Reprioritize(0), CROWD_NO_PRIORITY) << "nothing waits";
    EXPECT_NE(InsAgentList().FindNode(static_cast<CrowdAgent*>(agent)), nullptr);
    // 512 joins an empty queue at the tail and the first 100 is inserted before it. The second 512
    // goes to the tail, and the second 100 goes after the first 100 but before both 512s. That
    // makes the two tail and two insert reports counted below.
    const DWORD priorities[] = {512, 100, 512, 100};
    std::vector<Passport*> joined;
    BYTE n = 1;
    for (DWORD p : priorities)
        joined.push_back(static_cast<Passport*>(Clean(n++, p)->PassportIfAny()));
    EXPECT_EQ(WaitingPriorities(agent), (std::vector<DWORD>{100, 100, 512, 512}));
    Passport* order[4];
    ASSERT_EQ(agent->WaitingPassports(order, 4), 4u);
    EXPECT_EQ(order[0], joined[1]) << "the two 100s in order of arrival";
    EXPECT_EQ(order[1], joined[3]);
    EXPECT_EQ(order[2], joined[0]);
    EXPECT_EQ(order[3], joined[2]);
    EXPECT_EQ(agent->GetBestPriority(), 100u);
    // The stored priority passed in, 4095, gives way to the best one waiting.
    EXPECT_EQ(agent->GetPriority(4095), 100u);
    EXPECT_EQ(agent->GetCrowd()->GetWaiting(), 4u);
    // Still New, because only a Migrator pass makes a posted crowd Ready and none has run yet.
    EXPECT_EQ(agent->GetCrowd()->GetState(), CROWD_NEW);
    EXPECT_EQ(reports_->Count("Passport joining INS (tail)"), 2);
    EXPECT_EQ(reports_->Count("Passport joining INS (insert)"), 2);
    Drain();
    EXPECT_EQ(agent->WaitingCount(), 0u);
    EXPECT_EQ(agent->GetBestPriority(), CROWD_NO_PRIORITY);
    for (BYTE d = 1; d <= 4; ++d) {
        Migrant* m = Acquire(MigrantDocument(d));
        ASSERT_NE(m->GetImmigrantAtLevel(1), nullptr) << int(d);
        EXPECT_EQ(m->GetImmigrantAtLevel(1)->GetVolume(), arc1_);
    }
    EXPECT_EQ(HsmStatistics.HsmPassports.load(), 0u);
}

TEST_P(INSAgentTest, APausedAgentCountsPassportsButHandsOutNoneUntilResumed) {
    INSAgent* agent = Agent(arc1_);
    // With nothing running there is no drive to give back, so even a waiting Pause returns at
    // once, without a Migrator pass.
    EXPECT_EQ(agent->Pause(TRUE), nullptr);
    EXPECT_EQ(agent->GetCrowd()->GetState(), CROWD_ABANDONED);
    Clean(1, 1024);
    EXPECT_EQ(agent->WaitingCount(), 1u);
    EXPECT_EQ(agent->GetCrowd()->GetWaiting(), 1u);
    // Drain ends on an empty Migrator queue and no running crowd. It does not look at the agent's
    // waiting passports, so it returns here with one left.
    Drain();
    EXPECT_EQ(agent->WaitingCount(), 1u) << "not taken while paused";
    // Joining a paused agent raises the counts but does not post the crowd.
    EXPECT_EQ(migrator_.sends, 0);
    // One passport waits, so Resume posts the crowd itself; no later arrival is needed to start
    // it.
    agent->Resume();
    EXPECT_EQ(agent->GetCrowd()->GetState(), CROWD_NEW);
    Drain();
    EXPECT_EQ(agent->WaitingCount(), 0u);
    EXPECT_NE(Acquire(MigrantDocument(1))->GetImmigrantAtLevel(1), nullptr);
}

TEST_P(INSAgentTest, ACancelledAgentStillQueuesAndCancelsItsWaitingPassports) {
    INSAgent* agent = Agent(arc1_);
    agent->Pause(TRUE);
    // No passport waits yet, so this only leaves the cancel code in force for those that join
    // later.
    agent->CancelAll(HSM_ERROR_ABORTED);
    EXPECT_EQ(agent->GetCancelCode(), HSM_ERROR_ABORTED);
    Immigrant* copy = Clean(1, 1024);
    EXPECT_EQ(reports_->Count("Passport added to cancelled INS: The request has been aborted."), 1);
    EXPECT_EQ(agent->WaitingCount(), 1u);
    EXPECT_EQ(agent->GetCrowd()->GetWaiting(), 1u);
    // The passport joined after the first cancel and is not cancelled by joining. This second call
    // reaches it, hence exactly one cancelling report.
    agent->CancelAll(HSM_ERROR_ABORTED);
    EXPECT_EQ(reports_->Count("Second INS Cancel: The request has been aborted."), 1);
    EXPECT_EQ(reports_->Count("INS cancelling passport"), 1);
    auto* passport = static_cast<Passport*>(copy->PassportIfAny());
    EXPECT_EQ(passport->GetRequestState(MIGRATE_CLEAN), static_cast<DWORD>(HSM_ERROR_ABORTED));
    EXPECT_EQ(agent->WaitingCount(), 1u) << "cancelled passports stay waiting";
    // Cancelled passports are still in the queue, and it takes a resumed agent and a Drain to
    // clear them out.
    agent->Resume();
    EXPECT_EQ(agent->GetCancelCode(), 0);
    EXPECT_EQ(reports_->Count("INS Resuming and not unknown: The request has been aborted."), 1);
    Drain();
    EXPECT_EQ(agent->WaitingCount(), 0u);
    // CancelWork outside a cancel is a fault of the caller.
    EXPECT_DEATH((TraceReportsToStderr(), agent->CancelWork(nullptr)),
                 "cancelled and still unknown");
}

TEST_P(INSAgentTest, MountDoneAnswersByTheVolumesState) {
    INSAgent* agent = Agent(arc1_);
    const std::string failed = "Mounting volume ARC001 for document migration failed";
    EXPECT_EQ(agent->MountDone(nullptr, 7), 7u) << "mounted: unchanged";
    EXPECT_EQ(reports_->Count(failed + ": 7 (0x7)"), 0);
    // A success status does not count when the volume is not mounted: 0 becomes
    // HSM_ERROR_WRONG_VOLUME. The crowd is left as it was, unlike after the reconcile error below.
    arc1_->ForceState(VOLUME_STATE_IN_CABINET);
    EXPECT_EQ(agent->MountDone(nullptr, 0), static_cast<DWORD>(HSM_ERROR_WRONG_VOLUME));
    EXPECT_EQ(reports_->Count(failed), 1);
    EXPECT_EQ(agent->GetCrowd()->GetState(), CROWD_UNKNOWN);
    EXPECT_EQ(agent->MountDone(nullptr, HSM_ERROR_NOT_RECONCILED),
              static_cast<DWORD>(HSM_ERROR_NOT_RECONCILED));
    EXPECT_EQ(reports_->Count(failed + ": Volume can not be reconciled"), 1);
    EXPECT_EQ(agent->GetCrowd()->GetState(), CROWD_ABANDONED) << "abandoned without waiting";
    arc1_->ForceState(VOLUME_STATE_MOUNTED);
    // Nothing waits, so the resumed crowd goes back to Unknown and is not posted as New.
    agent->Resume();
    EXPECT_EQ(agent->GetCrowd()->GetState(), CROWD_UNKNOWN);
}

TEST_P(INSAgentTest, AWithdrawnPassportLeavesTheQueueAndTheCrowdsCount) {
    INSAgent* agent = Agent(arc1_);
    Immigrant* copy = Clean(1, 1024);
    Clean(2, 1024);
    EXPECT_EQ(agent->GetCrowd()->GetWaiting(), 2u);
    // The copy leaves its document while its passport waits.
    Migrant* m = copy->GetMigrant();
    // Removing the copy withdraws its passport from the agent's queue and from the crowd's count
    // together. If only one dropped, the crowd would expect work that its agent cannot supply.
    m->RemoveImmigrant(copy);
    EXPECT_EQ(agent->WaitingCount(), 1u);
    EXPECT_EQ(agent->GetCrowd()->GetWaiting(), 1u);
    Drain();
    EXPECT_EQ(Acquire(MigrantDocument(2))->GetImmigrantAtLevel(1)->GetVolume(), arc1_);
    EXPECT_EQ(m->GetImmigrantAtLevel(1), nullptr) << "its Clean never ran";
}

TEST_P(INSAgentTest, AgingMovesUrgentPassportsForward) {
    INSAgent* agent = Agent(arc1_);
    Clean(1, 500);
    Clean(2, 499);
    Clean(3, 2000);
    // 499 arrived after 500 but is more urgent by one, so it goes first.
    EXPECT_EQ(WaitingPriorities(agent), (std::vector<DWORD>{499, 500, 2000}));
    // The aging timers run on the platform clock: none has run out yet.
    EXPECT_EQ(agent->Reprioritize(0), 499u);
    EXPECT_EQ(agent->GetCrowd()->Reprioritize(), 1u) << "the crowd takes the agent's answer";
    // The three Cleans are still waiting here; TearDown drains them.
    EXPECT_EQ(agent->GetCrowd()->GetPriority(), 499u);
}

INSTANTIATE_TEST_SUITE_P(Backends, INSAgentTest, ::testing::Values(Backend::Sqlite), BackendName);

}  // namespace
