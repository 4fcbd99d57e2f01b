// A jukebox Migrator's inventory and what follows it, on the passport
// fixture's volumes and database: the archive volumes ARC001 and ARC002
// sit in the cabinet of a jukebox double; after an inventory that no longer
// finds ARC002's cartridge, ARC002 is offline with its row written, and the
// request a last run left waiting for ARC001 (a stored row in state 3) is
// restarted and runs to completion.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "hss/migrator.h"
#include "hss/volinfo.h"
#include "hss/volset.h"
#include "jukebox_double.h"
#include "passport_fixture.h"
#include "volset_reports.h"

namespace {

class MigratorInventory : public PassportTestBase {
  protected:
    void SetUp() override {
        StartUp("miginv");
        if (!volume_) return;
        AddSecondArchive();
        reports_ = std::make_unique<ReportCapture>(home_);
        // A cabinet of its own: the volumes stay on their drives' folders.
        jukebox_ = std::make_unique<JukeboxDouble>(home_.path(), "JB1", 4, "");
        ASSERT_EQ(jukebox_->cabinet().SetSlot(0, arc1_, nullptr), 0);
        ASSERT_EQ(jukebox_->cabinet().SetSlot(1, arc2_, nullptr), 0);
        arc1_->SetCabinetDevice(jukebox_.get());
        arc2_->SetCabinetDevice(jukebox_.get());
        migrator_ = std::make_unique<EngineMigrator>(jukebox_.get(), 0);
        jukebox_->migrator = migrator_.get();
    }
    void TearDown() override {
        if (jukebox_) {
            for (Volume* v : {static_cast<Volume*>(arc1_), static_cast<Volume*>(arc2_)})
                v->SetCabinetDevice(nullptr);
            jukebox_->migrator = nullptr;
        }
        migrator_.reset();
        jukebox_.reset();
        PassportTestBase::TearDown();
    }

    std::unique_ptr<ReportCapture> reports_;
    std::unique_ptr<JukeboxDouble> jukebox_;
    std::unique_ptr<EngineMigrator> migrator_;
};

INSTANTIATE_TEST_SUITE_P(Backends, MigratorInventory, ::testing::Values(Backend::Sqlite),
                         BackendName);

TEST_P(MigratorInventory, SendsVolumesItNoLongerFindsOfflineAndRestartsTheOthersOfflineRequests) {
    if (!volume_) return;
    ASSERT_EQ(arc2_->WriteRow(TRUE, TRUE), 0);
    EXPECT_EQ(VolumeRowCabinet("Archive", "ARC002"), "JB1 0001,TOP");
    // A Clean for the archive set that waited for ARC001 when the last run
    // ended; its destination is chosen when it starts again.
    const Uuid id = MigrantDocument(8);
    Migrant* m = Created(id, "image", "OnClean");
    const LONG shortName = static_cast<LONG>(m->GetImmigrantAtLevel(0)->GetShortName());
    Drop(m);
    cache_->Flush(TRUE);
    PassportRow row;
    row.id = id;
    row.function = MIGRATE_CLEAN;
    row.priority = 700;
    row.srcShortName = shortName;
    row.state = REQUEST_OFFLINE;
    std::strcpy(row.srcVname, "VOL001");
    std::strcpy(row.srcVolset, "Primary");
    std::strcpy(row.schedVname, "ARC001");
    std::strcpy(row.schedVolset, "Archive");
    ASSERT_EQ(Passport::WriteRow(row, TRUE), 0);

    // The jukebox disagrees with its cabinet; its inventory finds only
    // ARC001's cartridge.
    jukebox_->verifyStatus = HSM_ERROR_GENERAL;
    ASSERT_EQ(migrator_->Init(), 0u);
    ASSERT_TRUE(migrator_->IsInventoryPending());
    jukebox_->inventoryScript = {{0, arc1_, nullptr}};
    migrator_->RunPass();
    EXPECT_EQ(jukebox_->inventories.load(), 1);
    EXPECT_FALSE(migrator_->IsInventoryPending());
    EXPECT_NE(reports_->EventLog().find("Volume ARC002 removed from device JB1"),
              std::string::npos);
    EXPECT_EQ(arc2_->GetState(), static_cast<DWORD>(VOLUME_STATE_OFFLINE));
    EXPECT_EQ(arc2_->GetCabinetDevice(), nullptr);
    EXPECT_EQ(VolumeRowCabinet("Archive", "ARC002"), " ") << "its row written";
    EXPECT_EQ(arc1_->GetCabinetDevice(), jukebox_.get());
    EXPECT_EQ(reports_->EventLog().find("Volume ARC001 removed"), std::string::npos);

    // The stored request is a passport again, waiting on ARC001's agent;
    // run, it leaves the copy in the set (on ARC001: ARC002 went first) and
    // no row.
    ASSERT_EQ(AgentOf(arc1_)->Waiting(), 1u);
    RunAll();
    EXPECT_TRUE(PassportRows().empty());
    Migrant* again = Acquire(id);
    ASSERT_EQ(again->Initialize(nullptr, TRUE), 0);
    EXPECT_EQ(again->GetCopyCount(), 2u);
    ImmigrantRow rows[MIGRANT_COPIES];
    ASSERT_EQ(Rows(id, rows), 2u);
    EXPECT_TRUE(std::string(rows[0].volumeName) == "ARC001" ||
                std::string(rows[1].volumeName) == "ARC001");
}

}  // namespace
