// ctest-labels: concurrency
// The Director, its Mergers and a jukebox Migrator under load, with the
// lock ranks checked: eight Merger threads and the Migrator's own thread
// schedule twenty crowds, one per cartridge side of the jukebox double's
// ten cartridges, over its four drives. Feeder threads join items of
// seeded priorities to seeded crowds (urgent ones preempt running ones
// after one item each), and a fault thread fails seeded mounts, each of
// which sends the jukebox through an inventory. Every item completes, and
// at the end no drive is in use, the Director's work count is 0 and every
// crowd is idle; all within a time limit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "hss/volset.h"
#include "migrator_fixture.h"
#include "platform/environment.h"
#include "support/qe_database.h"
#include "tqqe/qeprocess.h"

namespace {

constexpr WORD kCartridges = 10;
constexpr int kFeeders = 4;
constexpr int kItemsPerFeeder = 60;
constexpr int kMountFailures = 4;
constexpr std::chrono::seconds kLimit{60};

class MigratorStress : public EngineTest {
  protected:
    void SetUp() override {
        SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
        EngineTest::SetUp();
        TraceOptions = 0;
        Settings::Debug::TraceOptions.SetNumber(0);
        Settings::HSM::ReprioritizeInterval.SetNumber(1);
        Settings::HSM::MinMigrations.SetNumber(1);
        Settings::HSM::MigrationThreads.SetNumber(8);
        std::string error;
        ASSERT_EQ(UseEmbeddedEngineDatabase("qe", &error), ERROR_SUCCESS) << error;
        ASSERT_EQ(qeConnect(nullptr, nullptr, TRUE), 0u);
        set_ = std::make_unique<VolumeSet>("Optical");
        jukebox_ = std::make_unique<JukeboxDouble>(home_.path(), "JB1", kCartridges, "JKLM");
        migrator_ = std::make_unique<EngineMigrator>(jukebox_.get(), 4);
        jukebox_->migrator = migrator_.get();
        for (WORD c = 0; c < kCartridges; ++c) {
            const std::string top = "S" + std::to_string(2 * c);
            const std::string bot = "S" + std::to_string(2 * c + 1);
            ASSERT_NE(jukebox_->AddCartridge(c, top.c_str(), bot.c_str(), set_.get()), nullptr);
            volumes_.push_back(jukebox_->VolumeNamed(top.c_str()));
            volumes_.push_back(jukebox_->VolumeNamed(bot.c_str()));
            jukebox_->inventoryScript.push_back({c, volumes_[2 * c], volumes_[2 * c + 1]});
        }
        ASSERT_EQ(director_->Start(0), 0);
        ASSERT_EQ(director_->GetMergerCount(), 8u);
        ASSERT_EQ(migrator_->Init(), 0u);
    }
    void TearDown() override {
        director_->KillMergers();
        if (migrator_) migrator_->Kill();
        work_.clear();
        if (jukebox_) jukebox_->migrator = nullptr;
        migrator_.reset();
        jukebox_.reset();
        set_.reset();
        EngineTest::TearDown();
        if (qeProcess) {
            qeDisconnect();
            delete qeProcess;
        }
    }

    std::string States() {
        std::ostringstream out;
        out << "drives in use " << migrator_->GetDrivesInUse() << ", work "
            << director_->GetWorkCount() << ", inventory "
            << (migrator_->IsInventoryPending() ? "pending" : "no") << ";";
        for (auto& w : work_)
            out << " " << w->crowd->GetState() << "/" << w->crowd->GetWaiting() << "/"
                << w->crowd->GetActive();
        return out.str();
    }

    std::unique_ptr<VolumeSet> set_;
    std::unique_ptr<JukeboxDouble> jukebox_;
    std::unique_ptr<EngineMigrator> migrator_;
    std::vector<MediaNT*> volumes_;
};

TEST_F(MigratorStress, EightMergersTwentyCrowdsFourDrivesEveryItemCompletes) {
    std::mt19937 seed(2026);
    const DWORD priorities[] = {100, 512, 520, 1024};
    for (MediaNT* v : volumes_) {
        Work* w = AddCrowd(nullptr, priorities[seed() % 4], 0, v);
        ASSERT_EQ(w->crowd->GetMigrator(), migrator_.get());
    }
    ASSERT_EQ(migrator_->Start(), 0u);

    std::vector<std::thread> threads;
    for (int f = 0; f < kFeeders; ++f)
        threads.emplace_back([this, f] {
            std::mt19937 rng(100 + f);
            for (int i = 0; i < kItemsPerFeeder; ++i) {
                Work* w = work_[rng() % work_.size()].get();
                w->source.Add(w->crowd.get(), w->source.best);
                if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    threads.emplace_back([this] {
        std::mt19937 rng(7);
        for (int i = 0; i < kMountFailures; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 20));
            jukebox_->failNextMount = HSM_ERROR_IO_FAILURE;
        }
    });
    for (auto& t : threads) t.join();

    const int total = kFeeders * kItemsPerFeeder;
    const auto until = std::chrono::steady_clock::now() + kLimit;
    auto processed = [this] {
        int n = 0;
        for (auto& w : work_) n += w->source.processed.load();
        return n;
    };
    auto idle = [this] {
        for (auto& w : work_)
            if (w->crowd->GetState() != CROWD_UNKNOWN) return false;
        return migrator_->GetDrivesInUse() == 0 && director_->GetWorkCount() == 0;
    };
    while ((processed() < total || !idle()) && std::chrono::steady_clock::now() < until) {
        // A mount failure still armed is used up by the next mount.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(processed(), total) << States();
    ASSERT_TRUE(idle()) << States();
    for (auto& w : work_) {
        EXPECT_EQ(w->crowd->GetWaiting(), 0u);
        EXPECT_EQ(w->crowd->GetActive(), 0u);
        EXPECT_EQ(w->crowd->GetDrive(), nullptr);
    }
    EXPECT_GE(jukebox_->inventories.load(), 1) << "a failed mount asks for one";
    EXPECT_FALSE(migrator_->IsInventoryPending());
    for (WORD d = 0; d < jukebox_->DriveCount(); ++d) EXPECT_FALSE(jukebox_->IsReserved(d)) << d;
}

}  // namespace
