// Fixed-disk drives and their volumes: identifying the medium in a real drive
// folder from its configuration record, configuring new volumes with their
// VOLUME row in a real SQLite database, starting and mounting.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "hss/device.h"
#include "hss/mednt.h"
#include "hss/volcfg.h"
#include "hss/volinfo.h"
#include "hss/volset.h"
#include "hss/volume.h"
#include "platform/dblib.h"
#include "platform/drives.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "support/fatal_trace.h"
#include "support/qe_database.h"
#include "support/test_home.h"
#include "tqmisc/llist.h"
#include "tqmisc/settings.h"
#include "tqqe/qeprocess.h"
#include "one_set_accounts.h"
#include "volset_reports.h"

namespace fs = std::filesystem;

namespace {

// Filled in by Printf with the recorded serial number first and the medium's second; the serial
// number case then appends the status text it expects, which may be empty.
constexpr char kMismatch[] =
    "Volume %s has mismatched volume serial number (expected %X, actual %X)";

// Builds the expected report text in a fixed buffer: snprintf cuts anything beyond 199 characters
// and still terminates it, so a longer expected text would no longer match its report.
std::string Printf(const char* format, const char* name, DWORD a, DWORD b) {
    char text[200];
    std::snprintf(text, sizeof text, format, name, a, b);
    return text;
}

// Drive E: is the folder drives/E of the case's home, with an engine
// database for the VOLUME rows. Volumes the cases make stay listed until the
// process ends, as the server's do.
class DriveFolderTest : public HomeTest {
  protected:
    // The service name set here is the one the expected reports carry, as in "added to Tessard
    // Server". The engine database is chosen before qeConnect, and a failed ASSERT ends the set-up
    // at once, so TearDown has to cope with a set-up that got only part of the way.
    void SetUp() override {
        SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
        fs::create_directories(home_ / "drives/E");
        std::string error;
        ASSERT_EQ(UseEmbeddedEngineDatabase("qe", &error), ERROR_SUCCESS) << error;
        ASSERT_EQ(qeConnect(nullptr, nullptr, TRUE), 0u);
    }
    void TearDown() override {
        // The volume leaves the drive while both still exist. The flag and the two hooks below are
        // process-wide, and cases point the hooks at their own locals, so they are cleared here
        // before another case can run with them.
        if (drive_.GetVolume()) drive_.SetVolume(nullptr);
        AutoFormatFlag = 0;
        SetRecoverModeFlag(nullptr);
        SetDefaultAccountHook(nullptr);
        // Null when the set-up stopped before the engine was connected; otherwise the connection
        // is closed before its process object is deleted.
        if (qeProcess) {
            qeDisconnect();
            delete qeProcess;
        }
    }

    // The medium's record naming a volume and its set.
    void WriteRecord(const char* volume, const char* volset, const char* revision = "0101",
                     const char* folder = "drives/E") {
        VolumeConfig record;
        // Copies exactly the size of the field, with no regard to a terminator, so the argument
        // must be at least that long.
        std::memcpy(record.revision, revision, sizeof record.revision);
        SetVolumeConfigText(record.volumeName, sizeof record.volumeName, volume);
        SetVolumeConfigText(record.volsetName, sizeof record.volsetName, volset);
        BYTE bytes[VOLCFG_BYTES];
        EncodeVolumeConfig(record, bytes);
        // The folder must exist already, since an ofstream creates none. Truncating lets a case
        // put one record after another on the same medium, as the loops below do.
        std::ofstream out(home_ / (std::string(folder) + "/BVTQVOL.CFG"),
                          std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    }
    // Uses EXPECT because ASSERT returns without a value and so cannot stand in a function that
    // returns one; if the query fails the result is 0.
    static DWORD MediumSerial() {
        DWORD serial = 0;
        EXPECT_TRUE(
            GetVolumeInformationA("E:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0));
        return serial;
    }
    // A volume the server already knows, as start-up makes it from its row.
    static Volume* Known(const char* name, VolumeSet* set, DWORD serial) {
        // Built directly, without getvolinfo or ConfigureNewVolume, so no record is written on the
        // medium; a case that needs one calls WriteRecord itself. The space record is empty, which
        // lets cases expect a budget of zero even with such a volume in the set.
        auto* v = new MediaNT(name, set, SpaceRecord{}, VOLCFG_NO_IMAGE, FILETIME{}, TRUE);
        v->SetSerialNumber(serial);
        EXPECT_EQ(set->AddVolume(v, FALSE), 0);
        return v;
    }
    static DWORD RowCount(const char* volset) {
        VolInfo records[8];
        DWORD total = 0, returned = 0;
        EXPECT_EQ(VolumeSet::QueryVolumeInfo(volset, nullptr, records, 8, &total, &returned), 0);
        // The total and not the number returned, so the answer does not depend on the eight slots
        // of the buffer.
        return total;
    }

    // gtest builds a new fixture object for each case, so every case starts with a set of its own
    // under this name, the one that the records and the FindVolume calls use.
    VolumeSet* primary_ = new VolumeSet("Primary");
    Device drive_{DEVICE_FIXED_DISK, nullptr, "E:", nullptr};
};

// The same with the reports read back from the trace.
class DriveVolumeTest : public DriveFolderTest {
  protected:
    // The base class is constructed first, so home_ exists by now, and SetUp runs only after
    // construction, so its reports are captured too. The cases that expect the process to die use
    // the base fixture and send their reports to stderr instead.
    ReportCapture reports_{home_};
};

TEST_F(DriveVolumeTest, AskingForAnotherNameThanTheRecordsIsRefused) {
    WriteRecord("VOL1", "Primary");
    // Starts as a non-null value so that the check for null below proves the refusal cleared it.
    Volume* out = reinterpret_cast<Volume*>(1);
    EXPECT_EQ(drive_.getvolinfo(&out, "VOL2", "Primary"), HSM_ERROR_NAME_MISMATCH);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(FindVolume("VOL2", "Primary"), nullptr);
}

TEST_F(DriveVolumeTest, AKnownVolumeIsCheckedAgainstTheMediumsSerialNumber) {
    auto* backupSet = new VolumeSet("Backup");
    RegKey key(&Settings::VolsetsKey, "Backup");
    // These values make the set a backup of Primary once ReadRegistry has read them, so they must
    // be written before that call; the ASSERT on IsBackup guards the premise of the BACKUP case.
    RegValue(&key, "BackupOf", REG_SZ).SetText("Primary");
    RegValue(&key, "VolCfgDir", REG_SZ).SetText("\\");
    ASSERT_EQ(backupSet->ReadRegistry(&key), 0);
    ASSERT_TRUE(backupSet->IsBackup());
    std::atomic<DWORD> recover{0};
    SetRecoverModeFlag(&recover);

    // With equal serial numbers the volume is found without a report. With different ones an
    // ordinary set refuses it and reports why, a backup set accepts it but still reports, and
    // recover mode accepts it silently.
    struct Case {
        const char* volume;
        bool backup;
        bool recoverMode;
        bool mismatch;
        LONG status;
        bool found;
        const char* report;  // the mismatch report's status text, or null for none
    } cases[] = {
        {"SAME", false, false, false, 0, true, nullptr},
        {"NORMAL", false, false, true, HSM_ERROR_VOLCFG_INVALID, false,
         ": Volume configuration file is invalid"},
        {"BACKUP", true, false, true, 0, true, ""},
        {"RECOVER", false, true, true, 0, true, nullptr},
    };
    const DWORD serial = MediumSerial();
    for (const Case& c : cases) {
        VolumeSet* set = c.backup ? backupSet : primary_;
        // Flipping sixteen bits gives a number that differs from the medium's whatever that is:
        // 0x12345678 would become 0x12CB5687.
        DWORD recorded = c.mismatch ? serial ^ 0x00FF00FF : serial;
        Volume* known = Known(c.volume, set, recorded);
        WriteRecord(c.volume, set->GetName());
        recover = c.recoverMode;
        Volume* out = nullptr;
        EXPECT_EQ(drive_.getvolinfo(&out, nullptr, nullptr), c.status) << c.volume;
        EXPECT_EQ(out, c.found ? known : nullptr) << c.volume;
        std::string text = Printf(kMismatch, c.volume, recorded, serial);
        // Every case has a volume name of its own, so a report from an earlier round cannot be
        // counted here. A null report looks for the bare mismatch text and expects none.
        EXPECT_EQ(reports_.Count(text + (c.report ? c.report : "")), c.report ? 1 : 0) << c.volume;
        EXPECT_EQ(drive_.GetVolume(), nullptr) << c.volume << ": identifying does not load";
    }
}

TEST_F(DriveVolumeTest, AnInvalidRecordIsReported) {
    // The revision differs from the default "0101" in its last character only, and that alone
    // makes the record invalid.
    WriteRecord("VOL1", "Primary", "0100");
    Volume* out = nullptr;
    EXPECT_EQ(drive_.getvolinfo(&out, nullptr, nullptr), HSM_ERROR_VOLCFG_INVALID);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(reports_.Count("Volume E: has an invalid volume config file: Volume configuration "
                             "file is invalid"),
              1);
}

TEST_F(DriveVolumeTest, AForeignMediumWithoutAutoFormatConfiguresNothing) {
    struct Case {
        const char* name;
        const char* recordVolume;  // null: a blank folder
    } cases[] = {
        {"blank folder", nullptr},
        {"a record of a volume this server does not know", "OTHER"},
    };
    // The order of the cases matters: the blank folder comes first, because the record written in
    // the second round stays on the medium.
    for (const Case& c : cases) {
        if (c.recordVolume) WriteRecord(c.recordVolume, "Primary");
        // Compared with its own earlier value and not with zero, since the list is shared by the
        // process and may still hold volumes of other cases.
        DWORD listed = VolumeList().GetCount();
        Volume* out = nullptr;
        EXPECT_EQ(drive_.getvolinfo(&out, nullptr, nullptr), HSM_ERROR_VOLUME_NOT_FOUND)
            << c.name;
        EXPECT_EQ(out, nullptr) << c.name;
        EXPECT_EQ(VolumeList().GetCount(), listed) << c.name;
        EXPECT_EQ(RowCount("Primary"), 0u) << c.name;
    }
}

// A new volume whose configuration record is written when it is initialised
// in the drive is configured: a member of its set, its row written, out of
// the drive again. When that step fails nothing of it is kept: it is in no
// set and no list, its row is gone and its space is not in the set's budget.
void ExpectConfigured(LONG status, Volume* out, const char* name, VolumeSet* set, DWORD serial) {
    Volume* made = FindVolume(name, set->GetName());
    if (status != 0) {
        EXPECT_EQ(out, nullptr) << name;
        EXPECT_EQ(made, nullptr) << name << ": not kept";
        for (DWORD i = 0; i < set->GetVolumeCount(); ++i)
            EXPECT_STRCASENE(set->GetVolume(i)->GetName(), name) << name;
        // These are absolute zeros, not a comparison with an earlier state, so the set passed in
        // must hold no space from any other volume.
        SpaceRecord budget;
        set->GetBudget()->GetCounts(&budget);
        EXPECT_EQ(budget.deleted.Quad(), 0u) << name;
        EXPECT_EQ(budget.maxCreates.Quad(), 0u) << name;
        EXPECT_EQ(budget.maxAllowed.Quad(), 0u) << name;
        return;
    }
    // This ASSERT leaves only the helper and the calling case goes on, so a caller that uses the
    // volume afterwards has to check the status or the pointer itself.
    ASSERT_NE(made, nullptr) << name;
    EXPECT_EQ(out, made) << name;
    EXPECT_EQ(made->GetVolumeSet(), set) << name;
    EXPECT_EQ(set->GetVolume(set->GetVolumeCount() - 1), made) << name;
    EXPECT_EQ(made->GetSerialNumber(), serial) << name;
    EXPECT_EQ(made->GetState(), VOLUME_STATE_IN_CABINET) << name;
    EXPECT_EQ(made->GetDevice(), nullptr) << name;
}

TEST_F(DriveVolumeTest, ABlankFolderBecomesTheNamedNewVolume) {
    fs::remove_all(home_ / "drives/E");
    fs::create_directories(home_ / "drives/E");
    Volume* out = nullptr;
    LONG status = drive_.getvolinfo(&out, "NEW1", "Primary");
    ExpectConfigured(status, out, "NEW1", primary_, MediumSerial());
    EXPECT_EQ(RowCount("Primary"), status == 0 ? 1u : 0u);
    EXPECT_EQ(drive_.GetVolume(), nullptr);
    EXPECT_EQ(reports_.Count("Volume NEW1 formatted and added to Tessard Server"), 1);

    ASSERT_EQ(status, 0) << "the blank folder is prepared";
    EXPECT_TRUE(fs::is_regular_file(home_ / "drives/E/BVTQVOL.CFG"));
    EXPECT_TRUE(fs::is_directory(home_ / "drives/E/DOCS"));
    EXPECT_TRUE(fs::is_directory(home_ / "drives/E/MODDOCS"));
    EXPECT_EQ(reports_.Count("Preparing volume NEW1 for use by Tessard Server"), 1);

    // Asked again, the volume its record names is the answer.
    Volume* again = nullptr;
    EXPECT_EQ(drive_.getvolinfo(&again, "NEW1", "Primary"), 0);
    EXPECT_EQ(again, FindVolume("NEW1", "Primary"));
    EXPECT_EQ(RowCount("Primary"), 1u);
    EXPECT_EQ(reports_.Count("Volume NEW1 formatted and added to Tessard Server"), 1);

    // The drive's start places it and the mount makes it usable.
    ASSERT_EQ(drive_.Start(FALSE), 0);
    EXPECT_EQ(drive_.GetVolume(), again);
    ASSERT_EQ(drive_.Mount(again), 0);
    EXPECT_EQ(again->GetState(), VOLUME_STATE_MOUNTED);
    EXPECT_EQ(again->StartAccess(TRUE), 0);
    again->EndAccess(TRUE);
    again->DismountFlush();
}

// A medium that is gone by the time the new volume is initialised: the
// failure is returned and the volume is not kept, so the name is free again.
TEST_F(DriveVolumeTest, AVolumeThatCannotBeInitialisedIsNotKept) {
    // SetUp makes a folder for E: only, so nothing stands behind F: and initialising the volume
    // ends in ERROR_PATH_NOT_FOUND.
    Device gone(DEVICE_FIXED_DISK, nullptr, "F:", nullptr);
    Volume* out = reinterpret_cast<Volume*>(1);
    LONG status = gone.ConfigureNewVolume("NEW6", "Primary", uquad::FromQuad(10),
                                          uquad::FromQuad(20), 0x1234, 4096, &out, TRUE);
    EXPECT_EQ(status, static_cast<LONG>(ERROR_PATH_NOT_FOUND));
    ExpectConfigured(status, out, "NEW6", primary_, 0x1234);
    EXPECT_EQ(primary_->GetVolumeCount(), 0u);
    EXPECT_EQ(RowCount("Primary"), 0u);
    EXPECT_EQ(gone.GetVolume(), nullptr);
    // This report is made even though the volume is then not kept, so its presence alone does not
    // prove success; the status and the second report tell the outcome.
    EXPECT_EQ(reports_.Count("Volume NEW6 formatted and added to Tessard Server"), 1);
    EXPECT_EQ(reports_.Count("Error creating configuration file for volume NEW6"), 1);

    // Known expects AddVolume to succeed, which it could not if the failed volume still held the
    // name in the set.
    Volume* known = Known("NEW6", primary_, 0x1234);
    EXPECT_EQ(FindVolume("NEW6", "Primary"), known) << "the name is free for the volume";

    // A second volume of that name is refused by the set and not kept either.
    EXPECT_EQ(gone.ConfigureNewVolume("NEW6", "Primary", uquad::FromQuad(10), uquad::FromQuad(20),
                                      0x1234, 4096, &out, TRUE),
              HSM_ERROR_VOLUME_IN_USE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(FindVolume("NEW6", "Primary"), known);
    EXPECT_EQ(primary_->GetVolumeCount(), 1u);
    // The known volume brought an empty space record, so anything but zero here would be left over
    // from the refused one.
    EXPECT_EQ(primary_->GetBudget()->Deleted()->Quad(), 0u) << "its space left the budget";
    EXPECT_EQ(primary_->GetBudget()->MaxAllowed()->Quad(), 0u);
}

TEST_F(DriveVolumeTest, AutoFormatTakesTheRecordedNamesOfAnUnknownMedium) {
    // The only difference from the foreign medium case above, where the same call without names
    // ends in HSM_ERROR_VOLUME_NOT_FOUND.
    AutoFormatFlag = 1;
    WriteRecord("OLD7", "Primary");
    Volume* out = nullptr;
    LONG status = drive_.getvolinfo(&out, nullptr, nullptr);
    ExpectConfigured(status, out, "OLD7", primary_, MediumSerial());
    EXPECT_EQ(RowCount("Primary"), status == 0 ? 1u : 0u);
}

TEST_F(DriveVolumeTest, NewVolumesThatCannotBeNamedOrPlacedAreRefused) {
    AutoFormatFlag = 1;
    struct Case {
        const char* name;
        const char* volume;
        const char* volset;
        LONG status;
    } cases[] = {
        // Named after its medium, but no account chooses a set for it.
        {"a blank medium and no name", nullptr, nullptr, HSM_ERROR_GENERAL},
        {"a set that does not exist", "NEW2", "Nowhere", HSM_ERROR_VOLSET_NOT_FOUND},
        {"a name with a tab", "NEW\t2", "Primary", HSM_ERROR_BAD_INPUT},
        {"a name with a line break", "NEW\r\n2", "Primary", HSM_ERROR_BAD_INPUT},
        {"a name with a separator", "..\\NEW2", "Primary", HSM_ERROR_BAD_INPUT},
        {"a dot-dot name", "..", "Primary", HSM_ERROR_BAD_INPUT},
        {"a 33-character name", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456", "Primary",
         HSM_ERROR_BAD_INPUT},
        {"a set name with a slash", "NEW2", "Pri/mary", HSM_ERROR_BAD_INPUT},
    };
    for (const Case& c : cases) {
        DWORD listed = VolumeList().GetCount();
        Volume* out = nullptr;
        EXPECT_EQ(drive_.getvolinfo(&out, c.volume, c.volset), c.status) << c.name;
        EXPECT_EQ(out, nullptr) << c.name;
        EXPECT_EQ(VolumeList().GetCount(), listed) << c.name;
    }
    // Asked without a set name, because the refused cases do not all name the same set.
    EXPECT_EQ(RowCount(nullptr), 0u);
}

TEST_F(DriveVolumeTest, WithoutASetNameTheDefaultAccountChooses) {
    Volume* out = nullptr;
    const DWORD serial = MediumSerial();
    EXPECT_EQ(drive_.ConfigureNewVolume("NEW3", nullptr, uquad::FromQuad(10), uquad::FromQuad(20),
                                        serial, 4096, &out, TRUE),
              HSM_ERROR_GENERAL)
        << "no accounts installed: refused plainly";
    EXPECT_EQ(FindVolume("NEW3", "Primary"), nullptr);

    OneSetAccounts accounts(primary_);
    SetDefaultAccountHook(&accounts);
    // The first amount is the free space and the second the total. Free space of 30 on a total of
    // 20 is cut to 20, and that is the figure all three counts below show.
    LONG status = drive_.ConfigureNewVolume("NEW3", nullptr, uquad::FromQuad(30),
                                            uquad::FromQuad(20), serial, 4096, &out, TRUE);
    ExpectConfigured(status, out, "NEW3", primary_, serial);
    // On failure the volume is not kept, so the FindVolume below would give null and must not be
    // dereferenced.
    if (status != 0) return;
    SpaceRecord space;
    FindVolume("NEW3", "Primary")->GetLedger()->GetCounts(&space);
    EXPECT_EQ(space.deleted.Quad(), 20u) << "free is capped by the total";
    EXPECT_EQ(space.maxCreates.Quad(), 20u);
    EXPECT_EQ(space.maxAllowed.Quad(), 20u);
    EXPECT_EQ(space.ungroomedBoth.Quad(), 0u);
}

TEST_F(DriveVolumeTest, StartPlacesTheKnownVolumeAndMountInitialisesIt) {
    Volume* known = Known("VOL1", primary_, MediumSerial());
    WriteRecord("VOL1", "Primary");
    ASSERT_EQ(drive_.Start(FALSE), 0);
    EXPECT_EQ(drive_.GetVolume(), known);
    EXPECT_TRUE(drive_.Holds(known));
    EXPECT_EQ(known->GetState(), VOLUME_STATE_IN_DRIVE);
    EXPECT_EQ(known->GetDevice(), &drive_);
    EXPECT_EQ(known->GetCabinetDevice(), &drive_);

    // The medium is gone when the volume is to be initialised: the failure
    // is reported and handed on.
    fs::remove_all(home_ / "drives/E");
    EXPECT_EQ(drive_.Mount(known), static_cast<LONG>(ERROR_PATH_NOT_FOUND));
    int reported = 0;
    for (const std::string& t : reports_.Texts())
        reported += t.rfind("Error mounting volume VOL1 on device E:: ", 0) == 0;
    EXPECT_EQ(reported, 1);
}

TEST_F(DriveVolumeTest, ADriveWithAFolderKeepsItsVolumeThere) {
    fs::create_directories(home_ / "drives/G/BVServer");
    // The folder is followed by two null characters, eleven characters in all. They are appended
    // one by one because a std::string built from a literal stops at its first null.
    std::string config = std::string("\\BVServer") + '\0' + '\0';
    Device drive(DEVICE_FIXED_DISK, nullptr, "G:", config.data());
    Volume* out = nullptr;
    LONG status = drive.getvolinfo(&out, "NEW5", "Primary");
    Volume* made = FindVolume("NEW5", "Primary");
    // MediumSerial reads E: and does not serve for this drive, so the number comes from the volume
    // itself, or is 0 when none was made.
    ExpectConfigured(status, out, "NEW5", primary_, made ? made->GetSerialNumber() : 0);
    if (made) {
        EXPECT_STREQ(static_cast<MediaNT*>(made)->GetRootFolder(), "\\BVServer");
    }

    // A known volume's record is read from the folder, not the drive's root.
    Volume* known = Known("VOL9", primary_, 0);
    DWORD serial = 0;
    ASSERT_TRUE(GetVolumeInformationA("G:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0));
    known->SetSerialNumber(serial);
    WriteRecord("VOL9", "Primary", "0101", "drives/G/BVServer");
    ASSERT_EQ(drive.Start(FALSE), 0);
    EXPECT_EQ(drive.GetVolume(), known);
    // TearDown empties drive_ only, so this local drive gives up its volume before it is
    // destroyed.
    drive.SetVolume(nullptr);
}

TEST_F(DriveVolumeTest, MountingAnEmptyDriveOnlyTraces) {
    EXPECT_EQ(drive_.Mount(nullptr), 0);
    EXPECT_EQ(reports_.Count("Drive E: doesn't contain a volume."), 1);
    Device multi(DEVICE_MULTIVOL, nullptr, "M:", nullptr);
    EXPECT_EQ(multi.Mount(nullptr), 0) << "its start placed its volumes";
}

TEST_F(DriveFolderTest, StartingAForeignFixedDiskIsFatal) {
    // EXPECT_DEATH runs the statement in a child process and matches the text against its stderr,
    // which is why the comma expression redirects the reports first.
    EXPECT_DEATH((TraceReportsToStderr(), drive_.Start(FALSE)), "get fixed vol: I/O Failure");
}

TEST_F(DriveFolderTest, MountingAnotherVolumeIsFatal) {
    Volume* known = Known("VOL1", primary_, MediumSerial());
    Device jukebox(DEVICE_JUKEBOX, nullptr, "Juke", nullptr);
    EXPECT_DEATH((TraceReportsToStderr(), drive_.Mount(known)),
                 "mount wrong volume: Assert Failed");
    // Without a volume a jukebox ends the process, whereas the fixed disk and multi-volume devices
    // above return 0.
    EXPECT_DEATH((TraceReportsToStderr(), jukebox.Mount(nullptr)), "mount vol: Bad input");
}

}  // namespace
