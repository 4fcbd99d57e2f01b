// ctest-labels: concurrency
// Crowds on the jukebox double, with volumes prepared through the real
// drive and volume code and cartridge moves on the virtual clock: a drive
// task's request, run and return across two threads; an asynchronous
// crowd whose mount latency elapses, whose items run on two Merger threads
// and which stops on its last, is dismounted and ends idle, and comes back
// for an item that arrives while it stops; failed mounts and releases.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "crowd_fixture.h"
#include "hss/insagent.h"
#include "hss/volset.h"
#include "jukebox_double.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "support/fatal_trace.h"
#include "support/qe_database.h"
#include "support/test_home.h"
#include "tqmisc/settings.h"
#include "tqqe/qeprocess.h"
#include "volset_reports.h"

namespace {

// Drives crowds through mount, run, stop and dismount on a jukebox double holding two cartridges.
// The test decides when the Migrator acts by calling Pass: one pass takes in posted crowds and
// mounts the Ready ones, and a later pass dismounts those that have stopped. Calls that block,
// such as a drive request, a timed mount or a waiting Abandon, go on threads of their own while
// the test thread moves things along. Each test must give back its drives and leave no work with
// the Director, as TearDown checks both counts.
class CrowdJukeboxTest : public HomeTest {
  protected:
    void SetUp() override {
        SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
        reports_ = std::make_unique<ReportCapture>(home_);
        TraceOptions = CROWD_TRACE;
        std::string error;
        ASSERT_EQ(UseEmbeddedEngineDatabase("qe", &error), ERROR_SUCCESS) << error;
        ASSERT_EQ(qeConnect(nullptr, nullptr, TRUE), 0u);
        set_ = std::make_unique<VolumeSet>("Optical");
        jukebox_ = std::make_unique<JukeboxDouble>(home_.path(), "JB1", 4, "JK");
        // Crowds of this jukebox's volumes find their Migrator through it, so it must be set
        // before any crowd is made.
        jukebox_->migrator = &migrator_;
        // Pass stops handing out drives once this many are in use.
        migrator_.drives = 2;
        // OPT001 and OPT002 are the two sides of one cartridge, while OPT003 is alone on its own.
        ASSERT_NE(jukebox_->AddCartridge(0, "OPT001", "OPT002", set_.get()), nullptr);
        ASSERT_NE(jukebox_->AddCartridge(1, "OPT003", nullptr, set_.get()), nullptr);
        opt1_ = jukebox_->VolumeNamed("OPT001");
        opt2_ = jukebox_->VolumeNamed("OPT002");
        opt3_ = jukebox_->VolumeNamed("OPT003");
    }
    void TearDown() override {
        EXPECT_EQ(migrator_.drivesInUse, 0);
        EXPECT_EQ(director_.work, 0);
        // The jukebox's volumes were added with a pointer to the set, so the set must outlive the
        // jukebox.
        jukebox_.reset();
        set_.reset();
        TraceOptions = 0;
        // TearDown runs even when an assertion in SetUp has failed, so there may be no process to
        // disconnect.
        if (qeProcess) {
            qeDisconnect();
            delete qeProcess;
        }
    }

    ScriptedMigrator migrator_;
    // Its constructor installs it as the Director, so crowds that start running are added to it
    // without further setup.
    ScriptedDirector director_;
    TokenSource source_;
    std::unique_ptr<ReportCapture> reports_;
    std::unique_ptr<VolumeSet> set_;
    std::unique_ptr<JukeboxDouble> jukebox_;
    MediaNT* opt1_ = nullptr;
    MediaNT* opt2_ = nullptr;
    MediaNT* opt3_ = nullptr;
};

// There is no time limit, so the condition must be certain to come true. It is evaluated over and
// over while other threads work, so it may read only atomics or state behind a lock.
void WaitUntil(const std::function<bool()>& done) {
    while (!done()) std::this_thread::yield();
}

TEST_F(CrowdJukeboxTest, ADriveTaskRequestsRunsAndReturnsItsDriveAcrossTwoThreads) {
    ScopedVirtualClock clock(/*autoAdvance=*/true);
    const ULONGLONG start = ClockNowMs();
    // The move and the spin-up add up to 5000 + 3000 = 8000 virtual milliseconds, the least that
    // must have passed at the end.
    jukebox_->moveMs = 5000;
    jukebox_->spinUpMs = 3000;
    SyncCrowd crowd(&source_, opt2_);
    EXPECT_EQ(crowd.GetMigrator(), &migrator_) << "its volume's";
    EXPECT_TRUE(crowd.IsRunnable());
    std::atomic<bool> returned{false};
    // Plain variables are enough for these two: the task writes them and the test reads them only
    // after the join.
    Device* held = nullptr;
    DWORD stateWhileHeld = 0;
    std::thread task([&] {
        HANDLE running = crowd.RequestDrive(&migrator_, 100, TRUE);
        ASSERT_NE(running, INVALID_HANDLE_VALUE);
        ASSERT_EQ(WaitForSingleObject(running, INFINITE), WAIT_OBJECT_0);
        held = crowd.GetDrive();
        stateWhileHeld = opt2_->GetState();
        crowd.ReturnDrive();
        returned = true;
    });
    // A pass made before the request is queued would find nothing and return no statuses.
    WaitUntil([&] { return migrator_.Queued() == 1; });
    EXPECT_EQ(migrator_.Pass(jukebox_.get()), std::vector<LONG>{0});
    // Stopped and posted: the Migrator's queue holds it.
    WaitUntil([&] { return migrator_.Queued() == 1; });
    EXPECT_EQ(crowd.GetState(), CROWD_STOPPED);
    EXPECT_FALSE(returned) << "waits for the dismount";
    // This pass dismounts the stopped crowd and completes it, which lets ReturnDrive return in the
    // task.
    migrator_.Pass(jukebox_.get());
    task.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(held, jukebox_->GetDrive(0));
    EXPECT_EQ(stateWhileHeld, static_cast<DWORD>(VOLUME_STATE_MOUNTED));
    EXPECT_EQ(crowd.GetState(), CROWD_UNKNOWN);
    EXPECT_EQ(crowd.GetDrive(), nullptr);
    EXPECT_FALSE(jukebox_->IsReserved(0)) << "released; the cartridge stays in it";
    EXPECT_GE(ClockNowMs() - start, 8000u) << "the move and the spin-up";
    // The cartridge was turned for its bottom side.
    BOOL top = FALSE;
    EXPECT_EQ(jukebox_->cabinet().FindVolume(opt2_, &top), 0);
    EXPECT_TRUE(top);
}

TEST_F(CrowdJukeboxTest, AnAsyncCrowdMountsRunsOnTwoMergersStopsAndComesBackForLateWork) {
    ScopedVirtualClock clock;
    jukebox_->moveMs = 4000;
    jukebox_->spinUpMs = 2000;
    AsyncCrowd crowd(&source_, opt3_);
    source_.crowd = &crowd;
    // Only the first item writes. SelectWork hands it out as 2 and the others as 1, and Finish
    // turns that back into the flag for WorkDone.
    for (int i = 0; i < 3; ++i) source_.Add(&crowd, 512, i == 0);
    // The mount waits on virtual time that only the test advances, so the pass needs its own
    // thread; made here, it would never return.
    std::thread migrator([&] { EXPECT_EQ(migrator_.Pass(jukebox_.get()), std::vector<LONG>{0}); });
    // The clock may move only once the mount is waiting on it, otherwise the advance could come
    // before the wait began.
    WaitForTimedWaiters(1);
    EXPECT_EQ(crowd.GetState(), CROWD_READY) << "the cartridge is moving";
    EXPECT_EQ(crowd.GetDrive(), nullptr);
    AdvanceVirtualClock(4000);
    WaitForPendingTimedWaiters(1);
    EXPECT_EQ(crowd.GetState(), CROWD_READY) << "spinning up";
    AdvanceVirtualClock(2000);
    migrator.join();
    ASSERT_EQ(crowd.GetState(), CROWD_RUNNING);
    EXPECT_EQ(opt3_->GetState(), static_cast<DWORD>(VOLUME_STATE_MOUNTED));
    EXPECT_EQ(crowd.GetDrive(), opt3_->GetDevice());
    EXPECT_EQ(migrator_.drivesInUse, 1);
    // The first two items are in work at once, one on each Merger.
    std::atomic<int> inWork{0};
    // The first item makes the count 1 and waits, the second makes it 2 and frees both, and the
    // third makes it 3 and goes straight on. A single Merger would wait here for ever.
    source_.during = [&] {
        if (++inWork <= 2) WaitUntil([&] { return inWork >= 2; });
    };
    auto merger = [&] {
        // Taking the last waiting item already moves the crowd out of Running, so the active count
        // keeps the Mergers going until that item is done.
        while (crowd.GetState() == CROWD_RUNNING || crowd.GetActive() != 0)
            if (!director_.MergeOne()) std::this_thread::yield();
    };
    std::thread m1(merger), m2(merger);
    m1.join();
    m2.join();
    EXPECT_EQ(source_.processed, 3);
    EXPECT_EQ(crowd.GetState(), CROWD_STOPPED) << "its last item stopped it";
    EXPECT_EQ(reports_->Count("Crowd Stopping (idle)"), 1);
    migrator_.Pass(jukebox_.get());
    EXPECT_EQ(crowd.GetState(), CROWD_UNKNOWN);
    EXPECT_EQ(crowd.GetDrive(), nullptr);
    EXPECT_EQ(migrator_.drivesInUse, 0);
    // Late work: the cartridge is still in the drive, so only a check.
    source_.during = nullptr;
    source_.holdWork = true;
    source_.Add(&crowd, 512);
    // Any move would raise this count. It would also wait on a clock that nobody advances from
    // here on.
    const int moves = jukebox_->moves;
    migrator_.Pass(jukebox_.get());
    ASSERT_EQ(crowd.GetState(), CROWD_RUNNING);
    EXPECT_EQ(jukebox_->moves, moves);
    // Taking the only waiting item turns the crowd to Stopping, yet the item stays active until
    // Finish.
    void* item = crowd.SelectWork();
    ASSERT_EQ(crowd.GetState(), CROWD_STOPPING);
    // An item that arrives now is counted but does not turn the crowd back to Running; the crowd
    // still stops when the active item finishes.
    source_.Add(&crowd, 512);
    source_.Finish(item);
    ASSERT_EQ(crowd.GetState(), CROWD_STOPPED);
    const int readies = reports_->Count("Crowd Ready");
    // One pass does it all: the crowd is dismounted, Completed returns 0 because an item waits,
    // and the crowd is made Ready and given a drive again.
    migrator_.Pass(jukebox_.get());
    EXPECT_EQ(reports_->Count("Async crowd undone"), 1);
    EXPECT_EQ(reports_->Count("Crowd Ready"), readies + 1) << "Ready again";
    EXPECT_EQ(crowd.GetState(), CROWD_RUNNING);
    source_.Finish(crowd.SelectWork());
    migrator_.Pass(jukebox_.get());
    EXPECT_EQ(crowd.GetState(), CROWD_UNKNOWN);
}

TEST_F(CrowdJukeboxTest, AbandonWithWaitReturnsOnceTheRunningCrowdIsDismounted) {
    AsyncCrowd crowd(&source_, opt3_);
    source_.crowd = &crowd;
    source_.Add(&crowd, 512);
    source_.Add(&crowd, 512);
    migrator_.Pass(jukebox_.get());
    ASSERT_EQ(crowd.GetState(), CROWD_RUNNING);
    std::atomic<bool> back{false};
    // Abandon with a wait blocks until a pass dismounts the crowd, and that pass is made by this
    // thread.
    std::thread owner([&] {
        crowd.Abandon(TRUE);
        back = true;
    });
    // Before the mark is set, SelectWork could still hand out one of the two items.
    WaitUntil([&] { return crowd.IsAbandoned() != FALSE; });
    // A Merger notices the mark and stops the crowd by force.
    EXPECT_EQ(crowd.SelectWork(), nullptr);
    EXPECT_EQ(crowd.GetState(), CROWD_STOPPED);
    // Gives the owner time to return too early, if it were going to.
    Sleep(20);
    EXPECT_FALSE(back) << "not before the dismount";
    migrator_.Pass(jukebox_.get());
    owner.join();
    EXPECT_TRUE(back);
    EXPECT_EQ(crowd.GetState(), CROWD_ABANDONED);
    EXPECT_EQ(crowd.GetDrive(), nullptr);
    // The two items were never taken, so they still count as waiting after the dismount, and each
    // gets one CancelWork.
    crowd.CancelWaiting(TRUE);
    EXPECT_EQ(source_.cancels, 2);
    EXPECT_EQ(crowd.GetWaiting(), 0u);
}

TEST_F(CrowdJukeboxTest, AFailedMountReachesMountDoneAndAFailedReleaseKeepsTheDrive) {
    INSAgent agent(opt2_);
    AsyncCrowd* crowd = agent.GetCrowd();
    EXPECT_EQ(crowd->GetMigrator(), &migrator_);
    // Holds for one mount only: the later UseDrive succeeds without the test clearing it.
    // failRelease, in contrast, stays until it is set back to 0.
    jukebox_->failNextMount = HSM_ERROR_IO_FAILURE;
    EXPECT_EQ(crowd->UseDrive(jukebox_.get()), HSM_ERROR_IO_FAILURE);
    EXPECT_EQ(reports_->Count("Mounting volume OPT002 for document migration failed: I/O Failure"),
              1);
    EXPECT_EQ(reports_->Count("crowd mounting/verifying crowd: I/O Failure"), 1);
    // A failed mount still leaves the crowd with its drive, counted as in use, so a Dismount must
    // follow.
    EXPECT_EQ(crowd->GetDrive(), opt2_->GetDevice()) << "the cartridge is in the drive";
    EXPECT_EQ(migrator_.drivesInUse, 1);
    EXPECT_TRUE(jukebox_->NeedsInventory());
    jukebox_->failRelease = HSM_ERROR_JUKEBOX_IN_ERROR;
    // The crowd keeps both the drive and the count when the release fails, so the same call can be
    // made again.
    EXPECT_EQ(crowd->Dismount(jukebox_.get()), HSM_ERROR_JUKEBOX_IN_ERROR);
    EXPECT_EQ(reports_->Count("dismounting crowd: Jukebox is in error"), 1);
    EXPECT_NE(crowd->GetDrive(), nullptr);
    EXPECT_EQ(migrator_.drivesInUse, 1);
    jukebox_->failRelease = 0;
    EXPECT_EQ(crowd->Dismount(jukebox_.get()), 0);
    EXPECT_EQ(migrator_.drivesInUse, 0);
    // The inventory puts the cartridge back as the script says.
    jukebox_->inventoryScript = {{0, opt1_, opt2_}, {1, opt3_, nullptr}};
    EXPECT_EQ(jukebox_->Inventory(TRUE), 0);
    EXPECT_FALSE(jukebox_->NeedsInventory());
    EXPECT_EQ(opt2_->GetState(), static_cast<DWORD>(VOLUME_STATE_IN_CABINET));
    EXPECT_TRUE(crowd->IsRunnable());
    // Mounted now through the real preparation: MountDone passes it on.
    EXPECT_EQ(crowd->UseDrive(jukebox_.get()), 0);
    EXPECT_EQ(opt2_->GetState(), static_cast<DWORD>(VOLUME_STATE_MOUNTED));
    EXPECT_EQ(crowd->Dismount(jukebox_.get()), 0);
    // A volume the cabinet does not hold cannot run.
    jukebox_->cabinet().ClearSlot(1);
    EXPECT_FALSE(AsyncCrowd(&source_, opt3_).IsRunnable());
}

TEST_F(CrowdJukeboxTest, AVolumesCrowdMustUseItsOwnJukebox) {
    JukeboxDouble other(home_.path(), "JB2", 2, "L");
    SyncCrowd crowd(&source_, opt1_);
    // The death test matches what its child process writes to stderr, so the reports are sent
    // there first. The drive is asked for only in the child, and the crowd here stays without one.
    EXPECT_DEATH((TraceReportsToStderr(), crowd.UseDrive(&other)), "mounter mismatch");
}

}  // namespace
