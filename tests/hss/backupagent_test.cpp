// ctest-labels: concurrency
// The backup agent on fixed-disk volumes scheduled by the engine's
// fixed-disk Migrator on its own thread: a volume copied to a backup volume
// in a second drive (two drive requests at once), and the refusals of the
// targets: one drive for both, unknown volumes, backup paths and tape
// labels.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "agent/tqbureau.h"
#include "agent_progress.h"
#include "backup_fixture.h"
#include "hss/backupagent.h"
#include "hss/migrator.h"
#include "hss/volinfo.h"
#include "migrant_fixture.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "platform/jukedrive.h"
#include "platform/tape.h"

namespace {

namespace fs = std::filesystem;

TEST_P(BackupAgentTest, BackupAgentCopiesToABackupVolumeInASecondDrive) {
    StartMigrator(2);
    Document("DOCS/0/0/1.IMG", std::string(5000, 'i'));
    Document("DOCS/0/0/1.BVK", "props 1");
    Document("MODDOCS/2.BVK", "props 2");
    Agent* backup = nullptr;
    ASSERT_EQ(Run(AGENT_TYPE_BACKUP,
                  "Wait\tTarget\tVolsetName\tVolName\tBackupVolName\tBackupVolsetName\r\n"
                  "1\t1\tPrimary\tVOL001\tVOL002\tPrimary\r\n",
                  &backup),
              0u);
    EXPECT_EQ(ProgressRows(backup, {"Target", "State", "Status", "VolsetName", "VolName",
                                    "BackupVolName", "BackupVolsetName", "ProgNumer", "ProgDenom"}),
              "1\t2\t0\tPrimary\tVOL001\tVOL002\tPrimary\t1\t1\r\n");
    const std::string copy = home_ / "drives/F/BVServer";
    EXPECT_EQ(Slurp(copy + "/DOCS/0/0/1.IMG"), std::string(5000, 'i'));
    EXPECT_EQ(Slurp(copy + "/MODDOCS/2.BVK"), "props 2");
    // The copy carries the serial number its drive answers, which the next
    // mount checks.
    VolumeConfig record;
    ASSERT_TRUE(second_->GetConfig(&record));
    EXPECT_EQ(second_->GetSerialNumber(), 0x00C0FFEEu);
    EXPECT_EQ(record.serialNumber, 0x00C0FFEEu);
    EXPECT_EQ(volume_->GetExclusiveAgent(), nullptr);
    EXPECT_EQ(second_->GetExclusiveAgent(), nullptr);
    EXPECT_EQ(volume_->GetTransactionMode(), VOLUME_MODE_ON);
    EXPECT_EQ(migrator_->GetDrivesInUse(), 0);
}

TEST_P(BackupAgentTest, BackupAgentTargetsAreRefusedBeforeAnythingIsCopied) {
    StartMigrator(1);
    struct Case {
        const char* request;
        DWORD status;  // of the agent or of its row
    } cases[] = {
        // Both volumes behind one Migrator that schedules one drive.
        {"Wait\tTarget\tVolsetName\tVolName\tBackupVolName\tBackupVolsetName\r\n"
         "1\t1\tPrimary\tVOL001\tVOL002\tPrimary\r\n",
         TQ_ERROR_NOT_ENOUGH_DRIVES},
        {"Wait\tTarget\tVolsetName\tVolName\tBackupVolName\tBackupVolsetName\r\n"
         "1\t1\tPrimary\tVOL001\tNOPE\tPrimary\r\n",
         TQ_ERROR_BACKUP_VOLUME_NOT_FOUND},
        {"Wait\tTarget\tVolsetName\tVolName\r\n1\t1\tPrimary\tNOPE\r\n",
         HSM_ERROR_VOLUME_NOT_FOUND},
        {"Wait\tVolsetName\tVolName\r\n1\tPrimary\tVOL001\r\n", HSM_AGENT_BAD_REQUEST},
        {"Wait\tTarget\tVolsetName\tVolName\r\n1\t4\tPrimary\tVOL001\r\n", HSM_AGENT_BAD_REQUEST},
        // Backup paths: a drive and its colon, then nothing or a folder.
        {"Wait\tTarget\tVolsetName\tVolName\tBackupPath\tBackupVolName\tBackupVolsetName\r\n"
         "1\t2\tPrimary\tVOL001\tE:backup\tB1\tPrimary\r\n",
         TQ_ERROR_BACKUP_DRIVE_NOT_FOUND},
        {"Wait\tTarget\tVolsetName\tVolName\tBackupPath\tBackupVolName\tBackupVolsetName\r\n"
         "1\t2\tPrimary\tVOL001\tbackup\tB1\tPrimary\r\n",
         TQ_ERROR_BACKUP_DRIVE_NOT_FOUND},
        // A drive a compartment configured, enabled or not.
        {"Wait\tTarget\tVolsetName\tVolName\tBackupPath\tBackupVolName\tBackupVolsetName\r\n"
         "1\t2\tPrimary\tVOL001\tE:\tB1\tPrimary\r\n",
         HSM_AGENT_BACKUP_DRIVE},
        {"Wait\tTarget\tVolsetName\tVolName\tBackupPath\tBackupVolName\tBackupVolsetName\r\n"
         "1\t2\tPrimary\tVOL001\tE:\tB1\tNoSuchSet\r\n",
         TQ_ERROR_BACKUP_VOLSET_NOT_FOUND},
        {"Wait\tTarget\tVolsetName\tVolName\tTapeLabel\r\n1\t3\tPrimary\tVOL001\tA\x01"
         "B\r\n",
         HSM_ERROR_BAD_INPUT},
    };
    secondDrive_.SetDisabled(TRUE);
    for (const Case& c : cases) {
        Agent* agent = nullptr;
        EXPECT_EQ(Run(AGENT_TYPE_BACKUP, c.request, &agent), c.status) << c.request;
    }
    char drive[8], folder[260];
    ASSERT_TRUE(SplitBackupPath("E:", drive, sizeof drive, folder, sizeof folder));
    EXPECT_STREQ(folder, "\\") << "no folder: the root";
    ASSERT_TRUE(SplitBackupPath("e:\\SAVE", drive, sizeof drive, folder, sizeof folder));
    EXPECT_STREQ(drive, "e:");
    EXPECT_STREQ(folder, "\\SAVE");
    for (const char* bad : {"E:backup", "backup", "EE:\\x", "E:\\..\\x", ":\\x"})
        EXPECT_FALSE(SplitBackupPath(bad, drive, sizeof drive, folder, sizeof folder)) << bad;
    EXPECT_TRUE(IsTapeLabel("VOL001 [Primary]"));
    EXPECT_FALSE(IsTapeLabel(std::string(100, 'x').c_str()));
}

TEST_P(BackupOnFixedDisksTest, BackupAgentRunsAgainOntoTheSameBackupVolume) {
    StartMigrator(2);
    StateVolume* live = OnDisk("VOL003", &g_);
    StateVolume* copy = OnDisk("VOL004", &h_);
    const std::string liveRoot = HostRoot(&g_);
    fs::create_directories(liveRoot + "/DOCS/0/0");
    std::ofstream(liveRoot + "/DOCS/0/0/1.IMG") << "first";
    const std::string request =
        "Wait\tTarget\tVolsetName\tVolName\tBackupVolName\tBackupVolsetName\r\n"
        "1\t1\tPrimary\tVOL003\tVOL004\tPrimary\r\n";
    for (const char* bytes : {"first", "second"}) {
        std::ofstream(liveRoot + "/DOCS/0/0/1.IMG") << bytes;
        Agent* backup = nullptr;
        // The copy's record was closed by the first copy: the second mount
        // opens it again.
        ASSERT_EQ(Run(AGENT_TYPE_BACKUP, request, &backup), 0u) << bytes;
        EXPECT_EQ(Slurp(home_ / "drives/H/BVServer/DOCS/0/0/1.IMG"), bytes);
        const std::string serials = Serials(copy);
        EXPECT_EQ(serials, serials.substr(0, serials.find(' ')) + " " +
                               serials.substr(0, serials.find(' ')) + " " +
                               serials.substr(0, serials.find(' ')))
            << bytes;
    }
    (void)live;
}

TEST_P(BackupOnFixedDisksTest, RestoreAgentOverwritesAVolumeInPlaceFromItsBackup) {
    StartMigrator(2);
    StateVolume* live = OnDisk("VOL003", &g_);
    OnDisk("VOL004", &h_);
    const std::string liveRoot = HostRoot(&g_);
    fs::create_directories(liveRoot + "/DOCS/0/0");
    std::ofstream(liveRoot + "/DOCS/0/0/1.IMG") << "kept";
    const std::string rows =
        "Wait\tTarget\tVolsetName\tVolName\tBackupVolName\tBackupVolsetName\r\n"
        "1\t1\tPrimary\tVOL003\tVOL004\tPrimary\r\n";
    Agent* agent = nullptr;
    ASSERT_EQ(Run(AGENT_TYPE_BACKUP, rows, &agent), 0u);
    // Lost after the backup: the document, and a later one that never was.
    fs::remove(liveRoot + "/DOCS/0/0/1.IMG");
    std::ofstream(liveRoot + "/DOCS/0/0/2.IMG") << "later";
    const std::string before = Serials(live);
    ASSERT_EQ(Run(AGENT_TYPE_RESTORE, rows, &agent), 0u);
    EXPECT_EQ(ProgressRows(agent, {"Target", "State", "Status", "VolName", "BackupVolName"}),
              "1\t2\t0\tVOL003\tVOL004\r\n");
    EXPECT_EQ(Slurp(liveRoot + "/DOCS/0/0/1.IMG"), "kept");
    EXPECT_FALSE(fs::exists(liveRoot + "/DOCS/0/0/2.IMG"));
    // The volume is its own again: its drive's serial number in the object
    // and the record, its own names, marked for the check, in use.
    EXPECT_EQ(Serials(live), before);
    VolumeConfig record;
    ASSERT_TRUE(live->GetConfig(&record));
    EXPECT_STREQ(record.volumeName, "VOL003");
    // Marked for the check, which its re-initialisation ran: the copy is as
    // recent as the volume, so it is in use again.
    EXPECT_EQ(live->GetAssimState(), static_cast<DWORD>(VOLUME_ASSIM_NONE));
    EXPECT_EQ(live->GetState(), static_cast<DWORD>(VOLUME_STATE_MOUNTED));
    EXPECT_EQ(live->StartAccess(FALSE), 0);
    live->EndAccess(FALSE);
    // And it is backed up again.
    EXPECT_EQ(Run(AGENT_TYPE_BACKUP, rows, &agent), 0u);

    // A volume written after its backup: the copy is older than its row, so
    // the restored volume waits for an assimilation instead of being used.
    FILETIME later = *live->GetTimeLastModified();
    later.dwHighDateTime += 1;
    live->SetTimeLastModified(later);
    ASSERT_EQ(live->WriteRow(TRUE, FALSE), 0);
    ASSERT_EQ(Run(AGENT_TYPE_RESTORE, rows, &agent), 0u);
    EXPECT_EQ(Slurp(liveRoot + "/DOCS/0/0/1.IMG"), "kept");
    EXPECT_EQ(Serials(live), before);
    EXPECT_NE(live->GetAssimState(), static_cast<DWORD>(VOLUME_ASSIM_NONE));
    EXPECT_NE(live->StartAccess(FALSE), 0);
}

// R: is a stand-alone emulated removable drive: the backup disk of a backup
// path, with the side of cartridge DISK in it. VOL001 is on E:.
class BackupToDiskTest : public BackupAgentTest {
  protected:
    void SetUp() override {
        BackupAgentTest::SetUp();
        InstallEmulatedDrives();
        JukeDrive d;
        d.letter = "R:";
        d.port = 1;
        d.target = 6;
        d.number = 5;
        std::string why;
        ASSERT_EQ(JukeDriveCreate(d, &why), ERROR_SUCCESS) << why;
        ASSERT_EQ(JukeCartridgeCreate("DISK", 2, &why), ERROR_SUCCESS) << why;
        ASSERT_EQ(JukeDriveInsert("R:", "DISK", 1, &why), ERROR_SUCCESS) << why;
        Disk(JukeMediumState::Formatted);
        // The volume's medium holds little: the disk can take it.
        drive_.freeBytes = uquad::FromQuad(drive_.totalBytes.Quad() - (1ull << 20));
        Document("DOCS/0/0/1.IMG", std::string(5000, 'i'));
        Document("DOCS/0/0/1.BVK", "props 1");
        Document("MODDOCS/2.BVK", "props 2");
    }
    void TearDown() override {
        // The backup disk's drive stays listed for later backups.
        delete static_cast<Device*>(DeviceList().Find("R:"));
        SetDriveProvider(nullptr);
        SetDeviceOpener(nullptr);
        BackupAgentTest::TearDown();
    }
    static void Disk(JukeMediumState state) {
        JukeMedium m;
        m.state = state;
        m.fileSystem = state == JukeMediumState::Formatted ? "FAT" : "";
        m.serial = state == JukeMediumState::Formatted ? 0x0D15C001u : 0;
        m.nextSerial = 0x0D15C002u;
        std::string why;
        ASSERT_EQ(JukeMediumWrite("DISK", 1, m, &why), ERROR_SUCCESS) << why;
    }
    static std::string Tree() { return JukeMediumTree("DISK", 1); }
    static std::string Request(const char* path, const char* name = "COPY01",
                               const char* flag = "0") {
        return std::string(
                   "Wait\tTarget\tFlag\tVolsetName\tVolName\tBackupPath\tBackupVolName\t"
                   "BackupVolsetName\r\n1\t2\t") +
               flag + "\tPrimary\tVOL001\t" + path + "\t" + name + "\tPrimary\r\n";
    }
    // Nothing of the backup is left claimed or listed.
    void ExpectNothingLeft(const std::string& why) {
        EXPECT_EQ(FindVolume("COPY01", "Primary"), nullptr) << why;
        auto* r = static_cast<Device*>(DeviceList().Find("R:"));
        if (r != nullptr) {
            EXPECT_FALSE(r->IsInUse()) << why;
            EXPECT_EQ(r->GetVolume(), nullptr) << why;
            EXPECT_EQ(r->GetType(), static_cast<DWORD>(DEVICE_BACKUP_TARGET)) << why;
        }
        EXPECT_EQ(volume_->GetExclusiveAgent(), nullptr) << why;
        EXPECT_EQ(volume_->GetTransactionMode(), VOLUME_MODE_ON) << why;
        EXPECT_EQ(migrator_->GetDrivesInUse(), 0) << why;
    }
};

TEST_P(BackupToDiskTest, BackupAgentCopiesToABackupPathAndRestoresFromIt) {
    StartMigrator(1);
    Agent* agent = nullptr;
    ASSERT_EQ(Run(AGENT_TYPE_BACKUP, Request("R:\\SAVE"), &agent), 0u);
    EXPECT_EQ(ProgressRows(agent, {"Target", "State", "Status", "VolName", "BackupPath",
                                   "BackupVolName", "BackupVolsetName", "ProgNumer"}),
              "2\t2\t0\tVOL001\tR:\\SAVE\tCOPY01\tPrimary\t1\r\n");
    // The disk was formatted by the preparation command: a new serial
    // number, which the copy's record carries, with the copy's names.
    JukeMedium m;
    ASSERT_EQ(JukeMediumRead("DISK", 1, &m), ERROR_SUCCESS);
    EXPECT_EQ(m.serial, 0x0D15C002u);
    EXPECT_EQ(Slurp(Tree() + "/SAVE/DOCS/0/0/1.IMG"), std::string(5000, 'i'));
    EXPECT_EQ(Slurp(Tree() + "/SAVE/MODDOCS/2.BVK"), "props 2");
    VolumeConfig record;
    const std::string bytes = Slurp(Tree() + "/SAVE/BVTQVOL.CFG");
    ASSERT_EQ(bytes.size(), VOLCFG_BYTES);
    DecodeVolumeConfig(reinterpret_cast<const BYTE*>(bytes.data()), &record);
    EXPECT_STREQ(record.volumeName, "COPY01");
    EXPECT_STREQ(record.volsetName, "Primary");
    EXPECT_EQ(record.serialNumber, 0x0D15C002u);
    ExpectNothingLeft("after the backup");
    // No VOLUME row names the copy.
    VolInfo records[8];
    DWORD total = 0, returned = 0;
    ASSERT_EQ(VolumeSet::QueryVolumeInfo("Primary", nullptr, records, 8, &total, &returned), 0);
    for (DWORD i = 0; i < returned; ++i) EXPECT_STRNE(records[i].volumeName, "COPY01");

    // The volume loses a document and gains one; the restore brings it back
    // to the copy.
    fs::remove(root_ + "/DOCS/0/0/1.IMG");
    Document("DOCS/0/0/3.IMG", "later");
    // A disk holding another volume's copy is refused, and nothing moves.
    ASSERT_EQ(Run(AGENT_TYPE_RESTORE, Request("R:\\SAVE", "COPY02"), &agent),
              static_cast<DWORD>(HSM_ERROR_BACKUP_INVALID));
    EXPECT_FALSE(fs::exists(root_ + "/DOCS/0/0/1.IMG"));
    ExpectNothingLeft("after the refused restore");
    ASSERT_EQ(Run(AGENT_TYPE_RESTORE, Request("R:\\SAVE"), &agent), 0u);
    EXPECT_EQ(ProgressRows(agent, {"Target", "State", "Status", "VolName", "BackupVolName"}),
              "2\t2\t0\tVOL001\tCOPY01\r\n");
    EXPECT_EQ(Slurp(root_ + "/DOCS/0/0/1.IMG"), std::string(5000, 'i'));
    EXPECT_FALSE(fs::exists(root_ + "/DOCS/0/0/3.IMG"));
    VolumeConfig own;
    ASSERT_TRUE(volume_->GetConfig(&own));
    EXPECT_STREQ(own.volumeName, "VOL001");
    EXPECT_EQ(own.serialNumber, drive_.serialNumber);
    ExpectNothingLeft("after the restore");
    EXPECT_EQ(JukeMediumRead("DISK", 1, &m), ERROR_SUCCESS);
    EXPECT_EQ(m.serial, 0x0D15C002u) << "the restore does not prepare its disk";
}

TEST_P(BackupToDiskTest, BackupPathDisksThatCannotServeAreRefused) {
    StartMigrator(1);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string request;
        DWORD status;
    } cases[] = {
        // A fixed folder drive is not of the backup drive type.
        {"fixed", [] {}, Request("G:\\SAVE"), HSM_AGENT_BACKUP_DRIVE},
        {"no medium",
         [] {
             std::string cartridge, why;
             ASSERT_EQ(JukeDriveEject("R:", &cartridge, &why), ERROR_SUCCESS) << why;
         },
         Request("R:"), TQ_ERROR_BACKUP_DEVICE_NOT_READY},
        // A blank disk is used only when the request asks to prepare it.
        {"blank",
         [] {
             std::string why;
             ASSERT_EQ(JukeDriveInsert("R:", "DISK", 1, &why), ERROR_SUCCESS) << why;
             Disk(JukeMediumState::Raw);
         },
         Request("R:"), ERROR_CRC},
        {"blank, prepared", [] {}, Request("R:", "COPY01", "1"), 0},
    };
    fs::create_directories(home_ / "drives/G");
    for (Case& c : cases) {
        c.arrange();
        Agent* agent = nullptr;
        EXPECT_EQ(Run(AGENT_TYPE_BACKUP, c.request, &agent), c.status) << c.name;
        ExpectNothingLeft(c.name);
    }
    // The disk's root took the copy.
    EXPECT_EQ(Slurp(Tree() + "/DOCS/0/0/1.IMG"), std::string(5000, 'i'));

    // A drive serving another backup path, and the same drive once free.
    auto* r = static_cast<Device*>(DeviceList().Find("R:"));
    ASSERT_NE(r, nullptr);
    r->SetInUse(TRUE);
    Agent* agent = nullptr;
    EXPECT_EQ(Run(AGENT_TYPE_BACKUP, Request("R:"), &agent),
              static_cast<DWORD>(HSM_AGENT_DRIVE_IN_USE));
    EXPECT_EQ(r->GetVolume(), nullptr);
    r->SetInUse(FALSE);
    EXPECT_EQ(Run(AGENT_TYPE_BACKUP, Request("R:\\AGAIN"), &agent), 0u);
    EXPECT_EQ(Slurp(Tree() + "/AGAIN/MODDOCS/2.BVK"), "props 2");
    EXPECT_EQ(DeviceList().Find("R:"), r) << "one drive for the letter";
    ExpectNothingLeft("again");
}

INSTANTIATE_TEST_SUITE_P(BackupAgent, BackupToDiskTest, ::testing::Values(Backend::Sqlite),
                         BackendName);

// The tape of the command map (a tape folder below the home): each row a
// set whose label is the volume's and its set's name, the later rows
// appended; a volume put back from its set and restored.
TEST_P(BackupOnFixedDisksTest, BackupAgentWritesEachVolumeAsASetOfTheTape) {
    StartMigrator(2);
    StateVolume* vol3 = OnDisk("VOL003", &g_);
    OnDisk("VOL004", &h_);
    // The volume's time is its record's, as its row says on a server.
    vol3->SetTimeLastModified(FILETIME{0, 0x01D90000});
    ASSERT_EQ(vol3->Flush(FALSE), 0);
    Document("DOCS/0/0/1.IMG", std::string(3000, 'a'));
    const std::string g = HostRoot(&g_);
    fs::create_directories(g + "/DOCS/0/0");
    std::ofstream(g + "/DOCS/0/0/1.IMG") << "on G";
    Agent* agent = nullptr;
    // A set already on the tape: the first row starts the tape again.
    ASSERT_EQ(Run(AGENT_TYPE_BACKUP,
                  "Wait\tTarget\tVolsetName\tVolName\tTapeLabel\r\n1\t3\tPrimary\tVOL004\tOLD\r\n",
                  &agent),
              0u);
    ASSERT_EQ(Run(AGENT_TYPE_BACKUP,
                  "Wait\tTarget\tVolsetName\tVolName\r\n1\t3\tPrimary\tVOL001\r\n"
                  "\t\tPrimary\tVOL003\r\n\t\tPrimary\tVOL004\r\n",
                  &agent),
              0u);
    EXPECT_EQ(ProgressRows(agent, {"Target", "State", "Status", "VolName", "TapeLabel"}),
              "3\t2\t0\tVOL001\tVOL001 [Primary]\r\n"
              "\t2\t0\tVOL003\tVOL003 [Primary]\r\n"
              "\t2\t0\tVOL004\tVOL004 [Primary]\r\n");
    std::unique_ptr<Tape> tape;
    ASSERT_EQ(OpenTape("", &tape), ERROR_SUCCESS);
    std::vector<TapeSetInfo> sets;
    ASSERT_EQ(tape->ListSets(&sets), ERROR_SUCCESS);
    std::string labels;
    for (const TapeSetInfo& set : sets) labels += set.label + "\n";
    EXPECT_EQ(labels, "VOL001 [Primary]\nVOL003 [Primary]\nVOL004 [Primary]\n");
    tape.reset();  // the tape is one user's at a time
    for (StateVolume* v : {volume_, disks_[0], disks_[1]}) {
        EXPECT_EQ(v->GetExclusiveAgent(), nullptr);
        EXPECT_EQ(v->GetTransactionMode(), VOLUME_MODE_ON);
    }
    // The record travels in DOCS only while the tape command runs.
    EXPECT_FALSE(fs::exists(g + "/DOCS/BVTQVOL.CFG"));

    // VOL003 loses its document; its set is put back below its folder, and
    // the restore takes the record the set carried.
    fs::remove(g + "/DOCS/0/0/1.IMG");
    DWORD tar = 0;
    ASSERT_EQ(RunTarOnTapeSet("", 2, {"-xf", "-", "-C", g}, &tar), ERROR_SUCCESS);
    ASSERT_EQ(tar, 0u);
    EXPECT_EQ(Slurp(g + "/DOCS/0/0/1.IMG"), "on G");
    ASSERT_EQ(Run(AGENT_TYPE_RESTORE,
                  "Wait\tTarget\tVolsetName\tVolName\r\n1\t3\tPrimary\tVOL003\r\n", &agent),
              0u);
    EXPECT_EQ(ProgressRows(agent, {"Target", "State", "Status", "VolName"}), "3\t2\t0\tVOL003\r\n");
    EXPECT_EQ(Slurp(g + "/BVTQVOL.CFG"), Slurp(g + "/DOCS/BVTQVOL.CFG"));
    EXPECT_EQ(disks_[0]->GetState(), static_cast<DWORD>(VOLUME_STATE_MOUNTED));
}

INSTANTIATE_TEST_SUITE_P(BackupAgent, BackupOnFixedDisksTest, ::testing::Values(Backend::Sqlite),
                         BackendName);

INSTANTIATE_TEST_SUITE_P(BackupAgent, BackupAgentTest, ::testing::Values(Backend::Sqlite),
                         BackendName);

}  // namespace
