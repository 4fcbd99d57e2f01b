// ctest-labels: concurrency
// The Director's picks across threads, with the lock ranks checked: a
// crowd stopped, completed and destroyed by its owner while a Merger's pick
// of it is still in progress is not freed before the pick has ended.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "hss/director.h"
#include "migrator_fixture.h"
#include "platform/sync.h"

namespace {

class DirectorPicks : public EngineTest {};

TEST_F(DirectorPicks, ACrowdsDestructionWaitsForAMergersPickInProgress) {
    MakeJukebox(1);
    ScriptedMigrator migrator;
    auto source = std::make_unique<TokenSource>();
    auto crowd = std::make_unique<AsyncCrowd>(source.get(), nullptr);
    crowd->SetMigrator(&migrator);
    source->crowd = crowd.get();
    source->Add(crowd.get(), 512);
    migrator.Pass(jukebox_.get());
    ASSERT_EQ(crowd->GetState(), CROWD_RUNNING);
    std::atomic<bool> destroyed{false};
    std::thread destroyer;
    {
        // The crowd's lock, held here, stops the Merger inside its pick:
        // past the Director's lock, before SelectWork has the crowd's.
        CriticalSectionGuard hold(crowd->LockSection());
        Settings::HSM::MigrationThreads.SetNumber(1);
        ASSERT_EQ(director_->Start(0), 0);
        for (int i = 0; i < 5000 && crowd->GetPicks() == 0; ++i) Sleep(1);
        ASSERT_EQ(crowd->GetPicks(), 1);
        // Meanwhile its work goes, it stops, leaves the Director and is
        // dismounted and completed: its owner may destroy it now.
        crowd->Withdraw(FALSE);
        migrator.Pass(jukebox_.get());
        ASSERT_EQ(crowd->GetState(), CROWD_UNKNOWN);
        EXPECT_EQ(director_->GetCrowdCount(), 0u);
        destroyer = std::thread([&] {
            crowd.reset();
            destroyed = true;
        });
        Sleep(50);
        EXPECT_FALSE(destroyed.load()) << "the pick is still in progress";
    }
    destroyer.join();
    EXPECT_TRUE(destroyed.load());
    EXPECT_EQ(source->processed.load(), 0);
    EXPECT_EQ(director_->GetWorkCount(), 0u);
}

}  // namespace
