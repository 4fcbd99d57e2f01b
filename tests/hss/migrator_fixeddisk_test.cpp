// The fixed-disk Migrator on real volumes: the storage manager started by
// hssInit (E: Primary at level 0, F: Secondary at level 1, a deadline on
// level 0 so every save schedules a Clean into F:), the real Director,
// Mergers and INS agents. F:'s folder is replaced by a copy of itself, as a
// restore from a backup would, so its medium's serial number no longer
// matches the volume's: the crowd of the Clean is abandoned and stopped by
// force, F: is taken out of use and its work waits, while the Migrator goes
// on scheduling; once the volume takes the medium's serial number and its
// agent is resumed, the Clean completes.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine_fixture.h"
#include "hss/device.h"
#include "hss/insagent.h"
#include "hss/migrator.h"
#include "platform/drives.h"
#include "support/program_runner.h"

namespace {

class MigratorFixedDisk : public EngineTestBase {};

INSTANTIATE_TEST_SUITE_P(Backends, MigratorFixedDisk, ::testing::Values(Backend::Sqlite),
                         BackendName);

TEST_P(MigratorFixedDisk, ASerialCheckThatFailsSetsTheVolumeAsideWithoutStallingTheMigrator) {
    EngineConfig config;
    config.level0Values += "\"GroomDeadline\"=dword:00000001\r\n";
    if (!StartEngine("migfixed", config)) return;
    auto* fixed = static_cast<EngineMigrator*>(GetFixedDiskMigrator());
    ASSERT_NE(fixed, nullptr);
    auto* agent = static_cast<INSAgent*>(f_->GetAgent());
    ASSERT_NE(agent, nullptr);

    // A document cleaned into F: while F: is sound.
    const Uuid other = DocumentId(2);
    ASSERT_EQ(Store(other, Content(2, 5000)), 0);
    ASSERT_TRUE(WaitFor([&] { return RowOn(Rows(other), f_) != nullptr; }, 20));
    ASSERT_TRUE(WaitFor([&] { return agent->GetCrowd()->GetState() == CROWD_UNKNOWN; }, 20));

    // The drive's folder restored from a copy: the same files on a new medium.
    const std::string folder = home_ / "drives/F";
    ASSERT_EQ(RunPeer("mv", {folder, folder + ".old"}).exitCode, 0);
    ASSERT_EQ(RunPeer("cp", {"-a", folder + ".old", folder}).exitCode, 0);
    std::filesystem::remove_all(folder + ".old");
    DWORD medium = 0;
    ASSERT_TRUE(GetVolumeInformationA("F:\\", nullptr, 0, &medium, nullptr, nullptr, nullptr, 0));
    ASSERT_NE(medium, f_->GetSerialNumber());

    const Uuid id = DocumentId(1);
    ASSERT_EQ(Store(id, Content(1, 20000)), 0);
    AsyncCrowd* crowd = agent->GetCrowd();
    ASSERT_TRUE(WaitFor([&] { return crowd->GetState() == CROWD_ABANDONED; }, 20))
        << "state " << crowd->GetState();
    EXPECT_EQ(f_->GetStopUseCode(), HSM_ERROR_WRONG_VOLUME);
    EXPECT_NE(reports_->EventLog().find("didn't verify"), std::string::npos);
    EXPECT_EQ(agent->WaitingCount(), 1u) << "the Clean waits";
    EXPECT_EQ(fixed->GetDrivesInUse(), 0);
    EXPECT_FALSE(fixed->IsInventoryPending()) << "there is no jukebox to inventory";
    EXPECT_EQ(RowOn(Rows(id), f_), nullptr);

    // The Migrator keeps scheduling: E:'s crowd runs the deletion of the
    // copy on E: of a document cleaned before.
    {
        Held m(other);
        ASSERT_EQ(m->Initialize(nullptr, FALSE), 0);
        FILETIME token{};
        ASSERT_EQ(m->DocumentDelete(&token, FALSE), 0);
    }
    EXPECT_TRUE(WaitFor([&] { return RowOn(Rows(other), e_) == nullptr; }, 20))
        << "E:'s copy was never deleted";

    // The volume takes the medium's serial number, its use and its agent
    // resumed: the Clean that waited completes.
    f_->SetSerialNumber(medium);
    f_->MarkRowChanged();
    ASSERT_EQ(f_->StopUse(0), 0);
    ASSERT_EQ(f_->ResumeAgent(), 0);
    ASSERT_TRUE(WaitFor([&] { return RowOn(Rows(id), f_) != nullptr; }, 20))
        << "state " << crowd->GetState();
    EXPECT_TRUE(WaitFor([&] { return crowd->GetState() == CROWD_UNKNOWN; }, 20));
    EXPECT_EQ(fixed->GetDrivesInUse(), 0);
    std::string back;
    ASSERT_EQ(Fetch(id, &back), 0);
    EXPECT_EQ(back, Content(1, 20000));
}

}  // namespace
