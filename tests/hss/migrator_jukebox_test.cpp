// The jukebox Migrator with crowds on cartridge volumes of the jukebox
// double (prepared through the real drive and volume code, rows in an
// embedded engine database) and the real Director: a failed mount that
// leaves a ready crowd holding a drive and a failed dismount no longer hold
// the inventory they ask for; an inventory that keeps failing takes the
// jukebox's volumes offline (rows written) while another jukebox goes on,
// and a later one brings them back.
#include <gtest/gtest.h>

#include <memory>

#include "hss/ocache.h"
#include "hss/volinfo.h"
#include "hss/volset.h"
#include "migrator_fixture.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "support/qe_database.h"
#include "tqqe/qeprocess.h"

namespace {

class MigratorJukebox : public EngineTest {
  protected:
    void SetUp() override {
        SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
        EngineTest::SetUp();
        Settings::HSM::ReprioritizeInterval.SetNumber(30);
        ASSERT_EQ(director_->Start(0), 0);
        std::string error;
        ASSERT_EQ(UseEmbeddedEngineDatabase("qe", &error), ERROR_SUCCESS) << error;
        ASSERT_EQ(qeConnect(nullptr, nullptr, TRUE), 0u);
        set_ = std::make_unique<VolumeSet>("Optical");
        // Inventories restart the requests that waited for their volumes.
        cache_ = std::make_unique<OCache>(16, 0);
    }
    void TearDown() override {
        for (int round = 0; round < 20; ++round) {
            MergeAll();
            for (auto& m : migrators_) m->RunPass();
        }
        for (auto& w : work_) EXPECT_EQ(w->crowd->GetState(), CROWD_UNKNOWN);
        for (auto& m : migrators_) EXPECT_EQ(m->GetDrivesInUse(), 0);
        EXPECT_EQ(director_->GetWorkCount(), 0u);
        work_.clear();
        for (auto& j : jukeboxes_) j->migrator = nullptr;
        jukeboxes_.clear();
        migrators_.clear();
        set_.reset();
        cache_->Flush(TRUE);
        cache_.reset();
        EngineTest::TearDown();
        if (qeProcess) {
            qeDisconnect();
            delete qeProcess;
        }
    }

    // A jukebox of one drive with its Migrator, `carts` cartridges of two
    // sides named from the stem ("J1" gives J1A J1B, J1C J1D ...), and the
    // inventory's script: every cartridge in its slot.
    JukeboxDouble* Jukebox(const char* name, const char* letter, const char* stem, WORD carts) {
        jukeboxes_.push_back(std::make_unique<JukeboxDouble>(home_.path(), name, 4, letter));
        JukeboxDouble* j = jukeboxes_.back().get();
        j->listVolumes = true;
        migrators_.push_back(std::make_unique<EngineMigrator>(j, 1));
        j->migrator = migrators_.back().get();
        for (WORD c = 0; c < carts; ++c) {
            const std::string top = std::string(stem) + static_cast<char>('A' + 2 * c);
            const std::string bot = std::string(stem) + static_cast<char>('B' + 2 * c);
            EXPECT_NE(j->AddCartridge(c, top.c_str(), bot.c_str(), set_.get()), nullptr);
            j->inventoryScript.push_back(
                {c, j->VolumeNamed(top.c_str()), j->VolumeNamed(bot.c_str())});
        }
        return j;
    }
    EngineMigrator* MigratorOf(JukeboxDouble* j) {
        return static_cast<EngineMigrator*>(j->migrator.load());
    }

    std::unique_ptr<VolumeSet> set_;
    std::unique_ptr<OCache> cache_;
    std::vector<std::unique_ptr<JukeboxDouble>> jukeboxes_;
    std::vector<std::unique_ptr<EngineMigrator>> migrators_;
};

TEST_F(MigratorJukebox, AFailedMountsDriveIsTakenBackSoTheInventoryRuns) {
    JukeboxDouble* j = Jukebox("JB1", "J", "J1", 2);
    EngineMigrator* m = MigratorOf(j);
    ASSERT_EQ(m->Init(), 0u);
    Work* w = AddCrowd(nullptr, 512, 2, j->VolumeNamed("J1A"));
    j->failNextMount = HSM_ERROR_IO_FAILURE;
    m->RunPass();
    // The cartridge is in the drive, the crowd Ready and holding it: the
    // inventory it asked for would wait for that drive for ever.
    EXPECT_EQ(w->crowd->GetState(), CROWD_READY);
    EXPECT_NE(w->crowd->GetDrive(), nullptr);
    EXPECT_EQ(m->GetDrivesInUse(), 1);
    EXPECT_TRUE(m->IsInventoryPending());
    EXPECT_NE(reports_->EventLog().find("Inventory scheduled for jukebox JB1"), std::string::npos);
    m->RunPass();
    EXPECT_EQ(j->inventories.load(), 1);
    EXPECT_FALSE(m->IsInventoryPending());
    EXPECT_EQ(w->crowd->GetState(), CROWD_RUNNING) << "mounted after the inventory";
    EXPECT_EQ(MergeAll(), 2);
}

TEST_F(MigratorJukebox, AFailedDismountGivesTheDriveUpForTheInventory) {
    JukeboxDouble* j = Jukebox("JB1", "J", "J1", 1);
    EngineMigrator* m = MigratorOf(j);
    ASSERT_EQ(m->Init(), 0u);
    Work* w = AddCrowd(nullptr, 512, 1, j->VolumeNamed("J1A"));
    m->RunPass();
    ASSERT_EQ(w->crowd->GetState(), CROWD_RUNNING);
    j->failRelease = HSM_ERROR_IO_FAILURE;
    EXPECT_EQ(MergeAll(), 1);
    ASSERT_EQ(w->crowd->GetState(), CROWD_STOPPED);
    m->RunPass();
    EXPECT_NE(reports_->EventLog().find("disusing drive"), std::string::npos);
    EXPECT_EQ(m->GetDrivesInUse(), 0);
    EXPECT_EQ(w->crowd->GetState(), CROWD_UNKNOWN);
    EXPECT_EQ(j->inventories.load(), 1) << "in the same pass";
    EXPECT_FALSE(m->IsInventoryPending());
    // The jukebox schedules again.
    j->failRelease = 0;
    w->source.Add(w->crowd.get(), 512);
    m->RunPass();
    EXPECT_EQ(w->crowd->GetState(), CROWD_RUNNING);
    EXPECT_EQ(MergeAll(), 1);
}

TEST_F(MigratorJukebox, AnInventoryThatKeepsFailingTakesOnlyItsJukeboxsVolumesOffline) {
    ScopedVirtualClock clock;
    JukeboxDouble* j1 = Jukebox("JB1", "J", "J1", 2);
    JukeboxDouble* j2 = Jukebox("JB2", "K", "K1", 1);
    EXPECT_EQ(VolumeRowCabinet("Optical", "J1C"), "JB1 0001,TOP");
    j1->verifyStatus = HSM_ERROR_GENERAL;
    j1->inventoryStatus = HSM_ERROR_IO_FAILURE;
    EngineMigrator* m1 = MigratorOf(j1);
    EngineMigrator* m2 = MigratorOf(j2);
    ASSERT_EQ(m1->Init(), 0u);
    ASSERT_EQ(m2->Init(), 0u);
    ASSERT_TRUE(m1->IsInventoryPending());
    Volume* j1a = j1->VolumeNamed("J1A");
    Work* a = AddCrowd(nullptr, 100, 1, j1a);
    Work* b = AddCrowd(nullptr, 100, 1, j2->VolumeNamed("K1A"));
    m1->RunPass();
    m2->RunPass();
    EXPECT_EQ(j1->inventories.load(), 1);
    EXPECT_NE(reports_->EventLog().find("Inventory Failed for jukebox JB1"), std::string::npos);
    for (const char* name : {"J1A", "J1B", "J1C", "J1D"}) {
        Volume* v = j1->VolumeNamed(name);
        EXPECT_EQ(v->GetState(), static_cast<DWORD>(VOLUME_STATE_OFFLINE)) << name;
        EXPECT_EQ(v->GetCabinetDevice(), nullptr) << name;
        EXPECT_EQ(VolumeRowCabinet("Optical", name), " ") << name << ": the row says it is nowhere";
    }
    EXPECT_NE(reports_->EventLog().find("Volume J1A offline until jukebox JB1 is inventoried"),
              std::string::npos);
    EXPECT_EQ(a->crowd->GetState(), CROWD_READY) << "nothing starts on JB1";
    EXPECT_TRUE(m1->IsInventoryPending());
    // The other jukebox goes on.
    EXPECT_EQ(b->crowd->GetState(), CROWD_RUNNING);
    EXPECT_EQ(j2->VolumeNamed("K1B")->GetCabinetDevice(), j2);
    EXPECT_EQ(MergeAll(), 1);
    m2->RunPass();
    // Within the interval nothing is tried again; after it the inventory
    // finds the cartridges and the crowd runs.
    AdvanceVirtualClock(10000);
    m1->RunPass();
    EXPECT_EQ(j1->inventories.load(), 1);
    j1->inventoryStatus = 0;
    AdvanceVirtualClock(20100);
    m1->RunPass();
    EXPECT_EQ(j1->inventories.load(), 2);
    EXPECT_FALSE(m1->IsInventoryPending());
    EXPECT_EQ(j1a->GetCabinetDevice(), j1);
    EXPECT_EQ(a->crowd->GetState(), CROWD_RUNNING);
    EXPECT_EQ(MergeAll(), 1);
    m1->RunPass();
    EXPECT_EQ(VolumeRowCabinet("Optical", "J1A"), "JB1 0000,TOP") << "written again at its mount";
}

}  // namespace
