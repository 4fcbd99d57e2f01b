/*
 * Tests how a jukebox Migrator shares drives among crowds, one pass at a time on the test's own
 * thread. RunPass stands in for the Migrator's thread, and MergeAll or a direct SelectWork and
 * DoWork for the Mergers, so every state between two passes can be checked. Crowds enter through
 * AddCrowd, which posts them to the Migrator, and the next RunPass picks them up. A lower priority
 * number is more urgent. Outcomes are read from crowd states, the drive count, the jukebox
 * double's inventory counter and the captured trace and event log.
 */
#include "hss/migrator.h"

#include <gtest/gtest.h>

#include "migrator_fixture.h"
#include "platform/clock.h"

namespace {

class MigratorTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        // The retry test depends on this value: it advances the clock by 30000 ms, plus a margin,
        // to make the next inventory due.
        Settings::HSM::ReprioritizeInterval.SetNumber(30);
        ASSERT_EQ(director_->Start(0), 0);
    }
    void TearDown() override {
        // Everything run down, every crowd idle.
        for (int round = 0; round < 20; ++round) {
            MergeAll();
            if (migrator_) migrator_->RunPass();
        }
        for (auto& w : work_) EXPECT_EQ(w->crowd->GetState(), CROWD_UNKNOWN);
        if (migrator_) {
            EXPECT_EQ(migrator_->GetDrivesInUse(), 0);
        }
        EXPECT_EQ(director_->GetWorkCount(), 0u);
        migrator_.reset();
        EngineTest::TearDown();
    }
    void MakeMigrator(WORD drives) {
        MakeJukebox(drives);
        migrator_ = std::make_unique<EngineMigrator>(jukebox_.get(), drives);
        jukebox_->migrator = migrator_.get();
        ASSERT_EQ(migrator_->Init(), 0u);
        EXPECT_EQ(migrator_->GetWait(), 15000u);
    }
    std::unique_ptr<EngineMigrator> migrator_;
};

TEST_F(MigratorTest, AMoreUrgentReadyCrowdPreemptsTheNextRunningOneAfterItsMinimum) {
    MakeMigrator(2);
    Work* b = AddCrowd(migrator_.get(), 512, 8);
    Work* c = AddCrowd(migrator_.get(), 600, 8);
    migrator_->RunPass();
    ASSERT_EQ(b->crowd->GetState(), CROWD_RUNNING);
    ASSERT_EQ(c->crowd->GetState(), CROWD_RUNNING);
    // Both drives are taken, so A can only run if a crowd gives one up.
    Work* a = AddCrowd(migrator_.get(), 100, 2);
    migrator_->RunPass();
    EXPECT_EQ(a->crowd->GetState(), CROWD_READY);
    EXPECT_EQ(b->crowd->GetState(), CROWD_RUNNING) << "refuses before its minimum";
    EXPECT_EQ(reports_->Count("StopNext:Running"), 1);
    // B runs its minimum (4) items, then accepts the next stop.
    for (int i = 0; i < 4; ++i) {
        // Taken from B directly, because MergeAll would also run C's items. Four of B's eight are
        // left, which is why B ends up ready and not idle.
        void* item = b->crowd->SelectWork();
        ASSERT_NE(item, nullptr);
        b->crowd->DoWork(item);
    }
    migrator_->RunPass();
    EXPECT_EQ(b->crowd->GetState(), CROWD_STOPPED);
    // Preemption takes two passes: the one above only stops B, this one moves its drive to A.
    migrator_->RunPass();
    EXPECT_EQ(a->crowd->GetState(), CROWD_RUNNING) << "B's drive went to A";
    EXPECT_EQ(c->crowd->GetState(), CROWD_RUNNING) << "C kept its drive";
    EXPECT_EQ(b->crowd->GetState(), CROWD_READY) << "B has work left";
    EXPECT_EQ(migrator_->GetDrivesInUse(), 2);
}

TEST_F(MigratorTest, OneDriveConsidersOnlyTheHead) {
    MakeMigrator(1);
    Work* a = AddCrowd(migrator_.get(), 100, 1);
    Work* b = AddCrowd(migrator_.get(), 200, 1);
    Work* c = AddCrowd(migrator_.get(), 300, 1);
    migrator_->RunPass();
    EXPECT_EQ(a->crowd->GetState(), CROWD_RUNNING);
    EXPECT_EQ(b->crowd->GetState(), CROWD_READY);
    EXPECT_EQ(c->crowd->GetState(), CROWD_READY);
    EXPECT_EQ(reports_->Count("StopNext:not found"), 0) << "B's turn never came";
    EXPECT_EQ(migrator_->Crowds().front(), a->crowd.get());
}

TEST_F(MigratorTest, AStoppedCrowdWithNewWorkIsReadyAgainInTheSamePass) {
    MakeMigrator(1);
    Work* a = AddCrowd(migrator_.get(), 512, 1);
    migrator_->RunPass();
    // With holdWork set, DoWork leaves the item active until Finish, which opens a gap for new
    // work to arrive.
    a->source.holdWork = true;
    void* item = a->crowd->SelectWork();
    ASSERT_NE(item, nullptr);
    a->crowd->DoWork(item);
    a->source.Add(a->crowd.get(), 512);  // arrives while it stops
    a->source.Finish(item);
    a->source.holdWork = false;
    ASSERT_EQ(a->crowd->GetState(), CROWD_STOPPED);
    migrator_->RunPass();
    EXPECT_EQ(a->crowd->GetState(), CROWD_RUNNING);
}

TEST_F(MigratorTest, AMarkerForcesAWalkBeforeTheTimerIsDue) {
    MakeMigrator(1);
    AddCrowd(migrator_.get(), 512, 1);
    migrator_->RunPass();
    const DWORD walks = migrator_->GetWalks();
    migrator_->RunPass();
    EXPECT_EQ(migrator_->GetWalks(), walks) << "timer not due";
    // Two markers waiting at the same pass cost one walk, not two.
    migrator_->SendCrowd(CrowdRescheduleMarker());
    migrator_->SendCrowd(CrowdRescheduleMarker());
    migrator_->RunPass();
    EXPECT_EQ(migrator_->GetWalks(), walks + 1);
}

TEST_F(MigratorTest, AnInventoryStopsRunningCrowdsAndRunsOnceNoDriveIsInUse) {
    MakeMigrator(2);
    Work* a = AddCrowd(migrator_.get(), 100, 6);
    Work* b = AddCrowd(migrator_.get(), 200, 6);
    migrator_->RunPass();
    ASSERT_EQ(migrator_->GetDrivesInUse(), 2);
    jukebox_->verifyStatus = HSM_ERROR_GENERAL;
    ASSERT_NE(jukebox_->Verify(), 0);  // the jukebox now needs one
    migrator_->RunPass();
    EXPECT_NE(reports_->EventLog().find("Inventory scheduled for jukebox JB1"), std::string::npos);
    // Neither crowd has run an item, yet both stop: unlike preemption, an inventory doesn't wait
    // for the minimum. They still hold their drives, so it can't run before the next pass.
    EXPECT_EQ(a->crowd->GetState(), CROWD_STOPPED);
    EXPECT_EQ(b->crowd->GetState(), CROWD_STOPPED);
    EXPECT_EQ(jukebox_->inventories.load(), 0);
    migrator_->RunPass();
    EXPECT_EQ(jukebox_->inventories.load(), 1);
    EXPECT_FALSE(migrator_->IsInventoryPending());
    EXPECT_EQ(a->crowd->GetState(), CROWD_RUNNING) << "started again after it";
}

TEST_F(MigratorTest, AFailedInventoryIsReportedAndRetriedNotFatal) {
    // Installed before the Migrator exists, so that time moves only when the test advances it.
    InstallVirtualClock();
    MakeMigrator(1);
    jukebox_->verifyStatus = HSM_ERROR_GENERAL;
    jukebox_->inventoryStatus = HSM_ERROR_GENERAL;
    jukebox_->Verify();
    Work* a = AddCrowd(migrator_.get(), 100, 1);
    migrator_->RunPass();
    EXPECT_EQ(jukebox_->inventories.load(), 1);
    EXPECT_EQ(a->crowd->GetState(), CROWD_READY) << "nothing starts meanwhile";
    migrator_->RunPass();
    EXPECT_EQ(jukebox_->inventories.load(), 1) << "not retried before the interval";
    jukebox_->inventoryStatus = 0;
    AdvanceVirtualClock(30000 + 100);
    migrator_->RunPass();
    EXPECT_EQ(jukebox_->inventories.load(), 2);
    migrator_->RunPass();
    EXPECT_EQ(a->crowd->GetState(), CROWD_RUNNING);
    EXPECT_NE(reports_->EventLog().find("Inventory Failed for jukebox JB1"), std::string::npos);
    // TearDown's passes and later tests run on the real clock again.
    RemoveVirtualClock();
}

}  // namespace
