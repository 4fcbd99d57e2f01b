/*
 * Checks which crowd the Director hands out next, how many Mergers it starts and how its semaphore
 * relates to its count of work. AddCrowd makes a crowd with its items, and a migrator's Pass over
 * the jukebox brings it to the Director. The items are then done either on the test's own thread
 * or by a Merger. Later passes take the finished crowd out again, which several cases confirm by
 * its state CROWD_UNKNOWN.
 */
#include "hss/director.h"

#include <gtest/gtest.h>

#include "migrator_fixture.h"
#include "platform/sync.h"

namespace {

class DirectorTest : public EngineTest {};

TEST_F(DirectorTest, StartsTheMergersTheSettingOrTheDrivesAsk) {
    struct Case {
        // A setting of 0 gives one Merger per drive, here 3; any other setting counts alone, so 5
        // stays 5 with 3 drives.
        DWORD setting, drives, mergers;
    } cases[] = {{0, 3, 3}, {5, 3, 5}};
    for (const Case& c : cases) {
        // The old Mergers end before their Director is replaced; MergerList is shared, so
        // leftovers would spoil the count below.
        director_->KillMergers();
        director_ = std::make_unique<EngineDirector>();
        SetDirector(director_.get());
        Settings::HSM::MigrationThreads.SetNumber(c.setting);
        ASSERT_EQ(director_->Start(c.drives), 0);
        EXPECT_EQ(director_->GetMergerCount(), c.mergers) << c.setting;
        EXPECT_EQ(MergerList().GetCount(), c.mergers) << c.setting;
    }
}

TEST_F(DirectorTest, TheWaitIsHalfTheReprioritizeInterval) {
    struct Case {
        DWORD seconds, wait, interval;
    } cases[] = {{30, 15000, 30000}, {1, 500, 1000}};
    for (const Case& c : cases) {
        Settings::HSM::ReprioritizeInterval.SetNumber(c.seconds);
        EngineDirector director;
        ASSERT_EQ(director.Start(0), 0);
        EXPECT_EQ(director.GetReprioritizeWait(), c.wait);
        EXPECT_EQ(director.GetReprioritizeInterval(), c.interval);
        EXPECT_EQ(director.GetMinMigrations(), 4u);
    }
}

TEST_F(DirectorTest, PicksGoRoundRobinAndBackToTheHeadAfterAnAddOrARemove) {
    MakeJukebox(3);
    ScriptedMigrator migrator;
    migrator.drives = 3;
    Work* a = AddCrowd(&migrator, 100, 10);
    Work* b = AddCrowd(&migrator, 200, 10);
    migrator.Pass(jukebox_.get());
    ASSERT_EQ(director_->GetCrowdCount(), 2u);
    // Picks and does one item on this thread, and returns null if no crowd had work. The case
    // starts no Mergers, so nothing else takes items and the order is exact.
    auto pick = [&]() {
        AsyncCrowd* c = nullptr;
        void* item = nullptr;
        director_->PickWork(&c, &item);
        if (item) c->DoWork(item);
        return c;
    };
    EXPECT_EQ(pick(), a->crowd.get());
    EXPECT_EQ(pick(), b->crowd.get());
    EXPECT_EQ(pick(), a->crowd.get());
    EXPECT_EQ(pick(), b->crowd.get());
    EXPECT_EQ(pick(), a->crowd.get());
    // A third crowd: the next pick starts at the most urgent again.
    Work* c = AddCrowd(&migrator, 300, 10);
    migrator.Pass(jukebox_.get());
    ASSERT_EQ(director_->GetCrowdCount(), 3u);
    EXPECT_EQ(pick(), a->crowd.get());
    EXPECT_EQ(pick(), b->crowd.get());
    // B, under the cursor, stops: the next pick starts at the head.
    b->crowd->RequestStop(TRUE);
    EXPECT_EQ(pick(), a->crowd.get());
    EXPECT_EQ(pick(), c->crowd.get());
    MergeAll();
    // B was stopped with work left, so it needs a drive again before its items can be done; hence
    // the passes on both sides of the second MergeAll.
    migrator.Pass(jukebox_.get());
    migrator.Pass(jukebox_.get());
    MergeAll();
    migrator.Pass(jukebox_.get());
    for (auto& w : work_) EXPECT_EQ(w->crowd->GetState(), CROWD_UNKNOWN);
    EXPECT_EQ(director_->GetWorkCount(), 0u);
}

TEST_F(DirectorTest, AddReleasesAUnitPerItemAndRemoveNone) {
    ASSERT_EQ(director_->Start(0), 0);
    MakeJukebox(1);
    ScriptedMigrator migrator;
    Work* w = AddCrowd(&migrator, 512, 3);
    migrator.Pass(jukebox_.get());
    EXPECT_EQ(director_->GetWorkCount(), 3u);
    w->crowd->RequestStop(TRUE);
    EXPECT_EQ(director_->GetWorkCount(), 0u);
    // The stop took the work count to 0 but left the semaphore alone: three waits succeed and the
    // fourth times out. A Merger can therefore wake and find nothing.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(WaitForSingleObject(director_->GetSemaphore(), 0), WAIT_OBJECT_0) << i;
    EXPECT_EQ(WaitForSingleObject(director_->GetSemaphore(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    migrator.Pass(jukebox_.get());  // Stopped with work: Ready, then a drive again
    MergeAll();
    migrator.Pass(jukebox_.get());
    EXPECT_EQ(w->crowd->GetState(), CROWD_UNKNOWN);
}

TEST_F(DirectorTest, AMergerWokenForASpareUnitWaitsAgainAndRunsLaterWork) {
    Settings::HSM::MigrationThreads.SetNumber(1);
    ASSERT_EQ(director_->Start(0), 0);
    // A unit with no work anywhere: the Merger finds nothing and waits again.
    ASSERT_TRUE(ReleaseSemaphore(director_->GetSemaphore(), 1, nullptr));
    Sleep(50);
    MakeJukebox(1);
    ScriptedMigrator migrator;
    Work* w = AddCrowd(&migrator, 512, 2);
    migrator.Pass(jukebox_.get());
    // Polls for about five seconds at most, 500 times 10 ms, and stops early once both items are
    // done.
    for (int i = 0; i < 500 && w->source.processed.load() < 2; ++i) Sleep(10);
    EXPECT_EQ(w->source.processed.load(), 2);
    for (int i = 0; i < 500 && w->crowd->GetState() != CROWD_STOPPED; ++i) Sleep(10);
    migrator.Pass(jukebox_.get());
    EXPECT_EQ(w->crowd->GetState(), CROWD_UNKNOWN);
    EXPECT_EQ(director_->GetWorkCount(), 0u);
}

TEST_F(DirectorTest, InconsistenciesEndTheProcess) {
    EXPECT_DEATH(director_->DecRunningCount(1), "too few threads");
    MakeJukebox(1);
    ScriptedMigrator migrator;
    Work* w = AddCrowd(&migrator, 512, 1);
    // The crowd holds one item, so a count of 0 does not match. The process that dies is a child,
    // so the crowd is intact for the passes below.
    EXPECT_DEATH(director_->Remove(w->crowd.get(), 0), "crowd mismatch");
    migrator.Pass(jukebox_.get());
    MergeAll();
    migrator.Pass(jukebox_.get());
}

}  // namespace
