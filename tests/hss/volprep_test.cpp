// Preparing an NT volume in its drive: a blank medium made a volume, a
// medium without a valid record refused (also with auto-format when the
// volume has copies), the record reconciled with the VOLUME row case by case,
// and the intent log replayed through a replay function of the test's own,
// in slot order, with failed replays kept for the next mount. A real SQLite
// database holds the rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hss/mednt.h"
#include "hss/volcfg.h"
#include "hss/volrow.h"
#include "hss/volset.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "support/qe_database.h"
#include "tqmisc/convert.h"
#include "tqmisc/regkey.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqstring.h"
#include "tqmisc/uuid.h"
#include "tqqe/cprop.h"
#include "tqqe/qeprocess.h"
#include "tqqe/qesearch.h"
#include "tqqe/qeupdate.h"
#include "volprep_fixture.h"
#include "volset_reports.h"
#include "volume_fixture.h"

namespace fs = std::filesystem;

namespace {

using VolumePreparation = PreparationTest;

// Both folders are removed first, so finding them at the end shows that the mount with create made
// them. The test then looks at the result from three sides: the reports, the record read back from
// disk, and the volume's row. That catches a value that reached one of them but not the others.
TEST_F(VolumePreparation, ABlankMediumIsPreparedAndMounted) {
    fs::remove_all(root_ + "/DOCS");
    fs::remove_all(root_ + "/MODDOCS");
    volume_.SetImageNumber(500);  // the row has given out numbers up to 500
    // Reports made before this point, such as those of the fixture's setup, are left out by the
    // mark. Since(mark) returns what was added afterwards.
    const std::size_t mark = reports_->Texts().size();
    ASSERT_EQ(volume_.InitializeInDrive(TRUE), 0);
    std::vector<std::string> reports = Since(mark);
    EXPECT_NE(std::find(reports.begin(), reports.end(),
                        "Preparing volume VOL001 for use by Tessard Server"),
              reports.end())
        << testing::PrintToString(reports);
    EXPECT_EQ(volume_.GetState(), static_cast<DWORD>(VOLUME_STATE_MOUNTED));
    EXPECT_TRUE(fs::is_directory(root_ + "/DOCS"));
    EXPECT_TRUE(fs::is_directory(root_ + "/MODDOCS"));
    // The record is read back from the medium instead of asked of the volume, so these checks
    // cover what a later mount would find.
    VolumeConfig disk = OnDisk();
    // The revision is compared as four raw bytes, because nothing here promises a terminating null
    // after it, unlike the names below.
    EXPECT_EQ(std::memcmp(disk.revision, VOLCFG_REVISION, 4), 0);
    EXPECT_STREQ(disk.volumeName, "VOL001");
    EXPECT_STREQ(disk.volsetName, "Archive");
    EXPECT_STREQ(disk.rootFolder, "\\BVServer");
    EXPECT_EQ(disk.serialNumber, on_.drive.serialNumber);
    EXPECT_EQ(disk.lastImageNumber, 500u) << "the larger number survives";
    EXPECT_EQ(disk.openIntents, 0u);
    EXPECT_NE(disk.stamp, 0u);
    // The last number given out is 500, so the next is 501. The row is read after this call and
    // still has to say 500: giving out a number does not by itself bring the row up to date at
    // once.
    EXPECT_EQ(volume_.NextImageNumber(), 501u);
    EXPECT_EQ(RowCell("volLastShortName"), "500");
}

// Without create a medium whose record is missing, empty or cut is refused
// and nothing is written to it.
TEST_F(VolumePreparation, AMediumWithoutAValidRecordIsRefusedWithoutCreate) {
    // `file` says whether a record file exists at all and `bytes` what it holds. A missing file
    // and an empty one are separate cases because they end differently: the first gives the
    // system's own file error, the second the volume error.
    struct Case {
        const char* name;
        bool file;
        std::vector<BYTE> bytes;
        LONG status;
    } cases[] = {
        {"no record", false, {}, static_cast<LONG>(ERROR_FILE_NOT_FOUND)},
        {"an empty record", true, {}, HSM_ERROR_VOLUME_NOT_FOUND},
        {"a cut record", true, std::vector<BYTE>(100, 0x5A), HSM_ERROR_VOLUME_NOT_FOUND},
    };
    for (const Case& c : cases) {
        // The file of the case before is taken away, otherwise a case without a record would find
        // the old one.
        fs::remove(root_ + "/BVTQVOL.CFG");
        if (c.file) WriteBytes(c.bytes);
        // Each case gets a volume object of its own, so nothing a refused mount left in memory can
        // influence the next case.
        FreshVolume fresh(on_.drive, on_.set);
        const std::size_t mark = reports_->Texts().size();
        EXPECT_EQ(fresh.volume->InitializeInDrive(FALSE), c.status) << c.name;
        EXPECT_EQ(fresh.volume->GetState(), static_cast<DWORD>(VOLUME_STATE_IN_DRIVE)) << c.name;
        // This works in both directions: a refused mount must not create a record where there was
        // none, nor delete the one it could not use.
        EXPECT_EQ(fs::exists(root_ + "/BVTQVOL.CFG"), c.file) << c.name;
        if (c.file) {
            EXPECT_EQ(RecordBytes(), c.bytes) << c.name;
        }
        std::vector<std::string> reports = Since(mark);
        // The report about an incompatible file is expected once when there is a file to complain
        // about, and not at all when the record is missing. In that case the status alone tells
        // the caller.
        EXPECT_EQ(std::count(reports.begin(), reports.end(),
                             "Incompatible config file found on volume VOL001: Requested Volume "
                             "not Found"),
                  c.file ? 1 : 0)
            << c.name << testing::PrintToString(reports);
    }
}

// A record cut to nothing on a volume whose copies have rows is never made
// anew, not with auto-format nor in recovery mode: that would drop every
// document on the volume. A volume without copies is prepared afresh.
TEST_F(VolumePreparation, ACutRecordOfAVolumeWithCopiesIsNeverPreparedAfresh) {
    // The status also decides what else is checked. Zero stands for a volume that was prepared,
    // and the other values for a refusal that left the record's bytes as they were. The first two
    // cases differ in `create` alone: without it the bad record itself is the error, with it the
    // rows of the copies are what stands in the way.
    struct Case {
        const char* name;
        bool copies;
        BOOL create;
        bool recovery;
        std::vector<BYTE> bytes;
        LONG status;
    } cases[] = {
        {"empty, copies, no create", true, FALSE, false, {}, HSM_ERROR_VOLUME_NOT_FOUND},
        {"empty, copies, create", true, TRUE, false, {}, HSM_ERROR_NOT_RECONCILED},
        {"cut, copies, create", true, TRUE, false, std::vector<BYTE>(700, 7),
         HSM_ERROR_NOT_RECONCILED},
        {"empty, copies, create, recovery mode", true, TRUE, true, {}, HSM_ERROR_NOT_RECONCILED},
        {"empty, no copies, create", false, TRUE, false, {}, 0},
    };
    for (const Case& c : cases) {
        // The copy's row has to be there before the mount, since it is what makes the mount with
        // create refuse. The number 5 gives an id ending in 15, because the helper adds 10 to get
        // two digits.
        if (c.copies) AddCopyRow(5);
        WriteBytes(c.bytes);
        // The fixture installed the address of this flag in its setup, so storing to it switches
        // recovery mode for the mount below without any further call.
        recovery_ = c.recovery ? 1 : 0;
        FreshVolume fresh(on_.drive, on_.set);
        const std::size_t mark = reports_->Texts().size();
        EXPECT_EQ(fresh.volume->InitializeInDrive(c.create), c.status) << c.name;
        std::vector<std::string> reports = Since(mark);
        // Comparing with exactly one report means that a second preparation in the same mount
        // would fail the case too.
        const bool prepared = std::count(reports.begin(), reports.end(),
                                         "Preparing volume VOL001 for use by Tessard Server") == 1;
        EXPECT_EQ(prepared, c.status == 0) << c.name << testing::PrintToString(reports);
        if (c.status != 0) {
            EXPECT_EQ(RecordBytes(), c.bytes) << c.name << ": the record is not written";
            EXPECT_EQ(fresh.volume->GetState(), static_cast<DWORD>(VOLUME_STATE_IN_DRIVE))
                << c.name;
        } else {
            EXPECT_EQ(OnDisk().openIntents, 0u) << c.name;
            EXPECT_EQ(fresh.volume->GetState(), static_cast<DWORD>(VOLUME_STATE_MOUNTED)) << c.name;
            // The mounted volume is flushed while it still exists, as `fresh` is destroyed at the
            // end of this pass.
            fresh.volume->FlushConfig(TRUE, nullptr);
        }
        if (c.copies) {
            // The row is deleted after each case that added one. The last case depends on this:
            // with a copy left over on VOL001 its mount would be refused instead of preparing the
            // medium.
            ASSERT_EQ(qeDelete("immigrantVname\r\n=VOL001\r\n"), 0u) << c.name;
        }
    }
    recovery_ = 0;
}

// A volume that is the whole medium ("\") gets its document and modify
// folders at the medium's root, so documents can be filed on it.
TEST_F(VolumePreparation, AWholeMediumVolumeGetsItsFoldersAtTheRoot) {
    // This folder stands for the root of F:, and the volume's record and folders are looked for
    // directly in it, with no folder such as BVServer between.
    fs::create_directories(home_ / "drives/F");
    VolumeSet whole("Whole");
    RegKey key(&Settings::VolsetsKey, "Whole");
    // The set has to read this value before a volume is made from it. The single backslash is what
    // makes the root folder the medium's own root, as the check of GetRootFolder below confirms.
    RegValue(&key, "VolCfgDir", REG_SZ).SetText("\\");
    ASSERT_EQ(whole.ReadRegistry(&key), 0);
    // This is a list of two strings "-", each ended by a null, with one more null to close the
    // list: five bytes in all. It is put together piece by piece because a std::string made from a
    // single literal would stop at the first null inside it.
    const std::string none = std::string("-") + '\0' + "-" + '\0' + '\0';
    FakeDrive drive("F:", none.data());
    TestVolumePtr volume = MakeTestVolume("SIDE1", &whole);
    // The volume takes the drive's serial number before its row is written, so that row and medium
    // agree. A difference would be refused as a wrong volume when the two are reconciled.
    volume->SetSerialNumber(drive.serialNumber);
    drive.SetVolume(volume.get());
    ASSERT_EQ(volume->WriteRow(TRUE, TRUE), 0);
    ASSERT_EQ(volume->InitializeInDrive(TRUE), 0);
    EXPECT_STREQ(volume->GetRootFolder(), "\\");
    EXPECT_TRUE(fs::is_regular_file(home_ / "drives/F/BVTQVOL.CFG"));
    EXPECT_TRUE(fs::is_directory(home_ / "drives/F/DOCS"));
    EXPECT_TRUE(fs::is_directory(home_ / "drives/F/MODDOCS"));
    char folder[20];
    // Asking for the path of document 0x25 has to leave its folder, DOCS/3/4, on the medium. This
    // shows that the folders at the root can really be filed into, and not merely that they exist.
    EXPECT_EQ(volume->GetDocumentPath(0x25, folder, sizeof folder, TRUE), 0);
    EXPECT_TRUE(fs::is_directory(home_ / "drives/F/DOCS/3/4"));
    EXPECT_EQ(volume->GetStopUseCode(), 0);
    volume->FlushConfig(TRUE, nullptr);
    // The drive has to let go of the volume here. `volume` was declared after `drive` and is
    // therefore destroyed first, which would leave the drive holding a pointer to an object that
    // is gone.
    drive.SetVolume(nullptr);
}

// A record the row disagrees with is refused: nothing of the record is
// written, the volume stays in its drive unmounted, and the row learns the
// assimilation state the reconciliation set.
TEST_F(VolumePreparation, AReconciliationFailureLeavesTheRecordUnwritten) {
    // The stamps lie one minute to either side of the row's time. An earlier record is refused
    // with no assimilation state set, while a later one is refused because the state asks for a
    // check. `cause` is the end of the expected report, which is where the two differ, since
    // InitializeInDrive returns the same status for both.
    struct Case {
        const char* name;
        DWORD assim;
        ULONGLONG stamp;
        std::string cause;
    } cases[] = {
        {"the row is newer", VOLUME_ASSIM_NONE, kBase - kMinute, "TLM Mismatch"},
        {"a check that fails", VOLUME_ASSIM_CHECK, kBase + kMinute,
         "The Volume must be assimilated"},
    };
    for (const Case& c : cases) {
        VolumeConfig r = Sound();
        // Both copies of the stamp are set alike, so the time against the row is the one thing
        // that differs, and not the two copies from each other.
        r.stamp = r.stampCopy = c.stamp;
        WriteRecord(r);
        // The bytes are taken after the record is written and before the mount, so that the
        // comparison below would notice a change anywhere in the file, a new stamp included.
        const std::vector<BYTE> before = RecordBytes();
        // The same volume object serves both cases. This works because a refusal leaves it in its
        // drive, and because its time and assimilation state are set again at the start of each
        // pass.
        volume_.SetTimeLastModified(T(kBase));
        volume_.SetAssimState(c.assim);
        const std::size_t mark = reports_->Texts().size();
        EXPECT_EQ(volume_.InitializeInDrive(FALSE), HSM_ERROR_NOT_RECONCILED) << c.name;
        std::vector<std::string> reports = Since(mark);
        EXPECT_EQ(std::count(reports.begin(), reports.end(),
                             "Unable to reconcile volume VOL001: " + c.cause),
                  1)
            << c.name << testing::PrintToString(reports);
        EXPECT_EQ(RecordBytes(), before) << c.name;
        EXPECT_EQ(volume_.GetState(), static_cast<DWORD>(VOLUME_STATE_IN_DRIVE)) << c.name;
        // Nothing may be left waiting to be written: the new assimilation state has to be in the
        // row already, which the next line reads from the database. The cases start from different
        // states, and both end with 1 there.
        EXPECT_EQ(volume_.PendingChanges(), 0u) << c.name;
        EXPECT_EQ(RowCell("volAssimState"), "1") << c.name;
        volume_.SetAssimState(VOLUME_ASSIM_NONE);
    }
}

// Each step of the reconciliation of a record with the volume's row, in and
// out of recovery mode and for a backup set: the status, the reports in
// order, and what the volume and the record hold afterwards.
TEST_F(VolumePreparation, TheRecordIsReconciledWithTheRow) {
    constexpr DWORD S = 0x1234ABCD;  // the medium's serial number
    constexpr DWORD NONE = VOLCFG_NO_IMAGE;
    // The defaults describe a record and a row that agree, so a case names just what it changes
    // and what that leads to. Designated initializers must follow the order in which the fields
    // are declared, so a new field has to be placed with that in mind. `serialAfter` and
    // `recordSerialAfter` count for refused cases alone, since after a success both serial numbers
    // must be the medium's.
    struct Case {
        const char* name;
        bool recovery = false;
        bool backupSet = false;
        bool backupFlag = false;
        LONGLONG offset = 0;  // record stamp minus the row's time
        DWORD assim = VOLUME_ASSIM_NONE;
        DWORD rowSerial = S;
        DWORD recordSerial = S;
        DWORD rowImage = NONE;
        DWORD recordImage = NONE;
        const char* recordName = "VOL001";
        const char* recordSet = nullptr;  // null: the volume's own set
        LONG status = 0;
        std::vector<std::string> reports = {};
        DWORD assimAfter = VOLUME_ASSIM_NONE;
        bool tlmCorrected = false;
        DWORD serialAfter = S;
        DWORD recordSerialAfter = S;
        DWORD imageAfter = NONE;
        DWORD recordImageAfter = NONE;
        bool backupFlagAfter = false;
        const char* nameAfter = "VOL001";
        const char* setAfter = nullptr;
    };
    // The first time is kBase and the second kBase minus kMinute. FILETIME counts in units of 100
    // nanoseconds, so 600000000 of them are the 60 seconds between 12:26:38 and 12:25:38.
    const std::string newer =
        "Database tlm(2022-11-24 12:26:38.414) is newer than config file tlm(2022-11-24 "
        "12:25:38.414) for volume VOL001: TLM Mismatch";
    // Most groups run one disagreement normally, in recovery mode and for a backup set. Recovery
    // mode still reports the problem, then corrects it and goes on. With a check pending, 10
    // seconds' difference clears the state, while 60 seconds either way turns it into a need to
    // assimilate. Recovery from an earlier record corrects the time yet leaves that need standing.
    // Of two image numbers the larger ends up on both sides, so that numbers already given out are
    // not given out again.
    const Case cases[] = {
        {.name = "all agree"},
        {.name = "the record is later than the row", .offset = static_cast<LONGLONG>(kMinute)},
        {.name = "the record is earlier than the row",
         .offset = -static_cast<LONGLONG>(kMinute),
         .status = HSM_ERROR_TLM_MISMATCH,
         .reports = {newer},
         .assimAfter = VOLUME_ASSIM_NEEDED},
        {.name = "earlier, recovery mode",
         .recovery = true,
         .offset = -static_cast<LONGLONG>(kMinute),
         .reports = {newer, "Correcting tlm in database for volume VOL001"},
         .assimAfter = VOLUME_ASSIM_NEEDED,
         .tlmCorrected = true},
        {.name = "earlier, backup set",
         .backupSet = true,
         .offset = -static_cast<LONGLONG>(kMinute),
         .reports = {"Correcting tlm in database for volume VOL001"},
         .tlmCorrected = true},
        {.name = "check, times within the tolerance",
         .offset = static_cast<LONGLONG>(kTenSeconds),
         .assim = VOLUME_ASSIM_CHECK,
         .reports = {"Assimilation not needed for volume VOL001"}},
        {.name = "check, the record later",
         .offset = static_cast<LONGLONG>(kMinute),
         .assim = VOLUME_ASSIM_CHECK,
         .status = HSM_ERROR_MUST_ASSIMILATE,
         .reports = {"Time Last Modified check failed for volume VOL001: The Volume must be "
                     "assimilated",
                     "Volume VOL001 can not be mounted: The Volume must be assimilated"},
         .assimAfter = VOLUME_ASSIM_NEEDED},
        {.name = "check, the record earlier",
         .offset = -static_cast<LONGLONG>(kMinute),
         .assim = VOLUME_ASSIM_CHECK,
         .status = HSM_ERROR_MUST_ASSIMILATE,
         .reports = {"Time Last Modified check failed for volume VOL001: The Volume must be "
                     "assimilated",
                     "Volume VOL001 can not be mounted: The Volume must be assimilated"},
         .assimAfter = VOLUME_ASSIM_NEEDED},
        {.name = "assimilation needed",
         .assim = VOLUME_ASSIM_NEEDED,
         .status = HSM_ERROR_MUST_ASSIMILATE,
         .reports = {"Volume VOL001 can not be mounted: The Volume must be assimilated"},
         .assimAfter = VOLUME_ASSIM_NEEDED},
        {.name = "assimilation needed, recovery mode",
         .recovery = true,
         .assim = VOLUME_ASSIM_NEEDED,
         .reports = {"Volume VOL001 can not be mounted: The Volume must be assimilated",
                     "Clearing assimilation state in database for volume VOL001"}},
        {.name = "assimilation needed, backup set",
         .backupSet = true,
         .assim = VOLUME_ASSIM_NEEDED,
         .reports = {"Clearing assimilation state in database for volume VOL001"}},
        {.name = "a backup copy",
         .backupFlag = true,
         .status = HSM_ERROR_WRONG_VOLUME,
         .reports = {"Backup copy of volume VOL001 found (1234ABCD): Wrong Volume Mounted"},
         .backupFlagAfter = true},
        {.name = "a backup copy, recovery mode",
         .recovery = true,
         .backupFlag = true,
         .reports = {"Clearing backup flag for volume VOL001 (1234ABCD)"}},
        {.name = "the row's serial number differs",
         .rowSerial = 0x1111,
         .status = HSM_ERROR_WRONG_VOLUME,
         .reports = {"Serial number mismatch for volume VOL001 (database 1111, actual 1234ABCD): "
                     "Wrong Volume Mounted"},
         .serialAfter = 0x1111},
        {.name = "the row's serial number differs, recovery mode",
         .recovery = true,
         .rowSerial = 0x1111,
         .reports = {"Serial number mismatch for volume VOL001 (database 1111, actual 1234ABCD): "
                     "Wrong Volume Mounted",
                     "Correcting volume serial number in database for volume VOL001"}},
        {.name = "the row's serial number differs, backup set",
         .backupSet = true,
         .rowSerial = 0x1111,
         .reports = {"Serial number mismatch for volume VOL001 (database 1111, actual 1234ABCD)",
                     "Correcting volume serial number in database for volume VOL001"}},
        {.name = "the record's serial number differs",
         .recordSerial = 0x2222,
         .status = HSM_ERROR_WRONG_VOLUME,
         .reports = {"Serial number mismatch for volume VOL001 (config file 2222, actual "
                     "1234ABCD): Wrong Volume Mounted"},
         .recordSerialAfter = 0x2222},
        {.name = "the record's serial number differs, recovery mode",
         .recovery = true,
         .recordSerial = 0x2222,
         .reports = {"Serial number mismatch for volume VOL001 (config file 2222, actual "
                     "1234ABCD): Wrong Volume Mounted",
                     "Correcting volume serial number in config file for volume VOL001"}},
        {.name = "the row's image number 500, the record none",
         .rowImage = 500,
         .imageAfter = 500,
         .recordImageAfter = 500},
        {.name = "the row none, the record 500",
         .recordImage = 500,
         .imageAfter = 500,
         .recordImageAfter = 500},
        {.name = "the row 500, the record 300",
         .rowImage = 500,
         .recordImage = 300,
         .imageAfter = 500,
         .recordImageAfter = 500},
        {.name = "the row 300, the record 500",
         .rowImage = 300,
         .recordImage = 500,
         .imageAfter = 500,
         .recordImageAfter = 500},
        {.name = "recovery mode, the record names another volume",
         .recovery = true,
         .recordName = "VOL002",
         .reports = {"Correcting volume's name"},
         .nameAfter = "VOL002"},
        {.name = "recovery mode, the record's name is not plain",
         .recovery = true,
         .recordName = "..",
         .status = 12546,
         .reports = {"Volume VOL001: its config file names it with a name that is not a plain "
                     "volume name: Bad input"}},
        {.name = "recovery mode, the record names another set",
         .recovery = true,
         .recordSet = "Other",
         .reports = {"Correcting volume's volset"},
         .setAfter = "Other"},
        {.name = "recovery mode, the record names an unknown set",
         .recovery = true,
         .recordSet = "Nowhere",
         .status = HSM_ERROR_VOLSET_NOT_FOUND,
         .reports = {"Correcting volume's volset", "bad cfg file: Requested Volset not Found"}},
    };
    // This set is marked as the backup of Archive. Its cases expect differences in time, serial
    // number and assimilation state to be corrected where an ordinary set would refuse the volume.
    VolumeSet backup("ArchiveCopy");
    RegKey key(&Settings::VolsetsKey, "ArchiveCopy");
    RegValue(&key, "VolCfgDir", REG_SZ).SetText("\\");
    RegValue(&key, "BackupOf", REG_SZ).SetText("Archive");
    ASSERT_EQ(backup.ReadRegistry(&key), 0);
    // No line uses this object directly. It exists so that a record naming the set Other finds
    // one, whereas Nowhere has no set and must fail.
    VolumeSet other("Other");
    for (const Case& c : cases) {
        VolumeSet& set = c.backupSet ? backup : on_.set;
        VolumeConfig r = Sound();
        // A negative offset becomes a very large unsigned number, and the addition wraps round to
        // the intended result: kBase plus the converted -kMinute is kBase - kMinute.
        r.stamp = r.stampCopy = kBase + static_cast<ULONGLONG>(c.offset);
        r.serialNumber = c.recordSerial;
        r.lastImageNumber = c.recordImage;
        if (c.backupFlag) r.flags |= VOLCFG_FLAG_BACKUP;
        SetVolumeConfigText(r.volumeName, sizeof r.volumeName, c.recordName);
        SetVolumeConfigText(r.volsetName, sizeof r.volsetName,
                            c.recordSet ? c.recordSet : set.GetName());
        WriteRecord(r);
        FreshVolume fresh(on_.drive, set);
        MediaNT& v = *fresh.volume;
        v.SetSerialNumber(c.rowSerial);
        // A case without a row number leaves the new volume as it is, instead of setting the
        // marker as if it were a number.
        if (c.rowImage != NONE) v.SetImageNumber(c.rowImage);
        v.SetTimeLastModified(T(kBase));
        v.SetAssimState(c.assim);
        BOOL invalid = TRUE;
        // The record has to be in memory before it can be reconciled. A failure here ends the
        // test, as the checks below would have nothing to look at.
        ASSERT_EQ(v.ReadConfig(FALSE, &invalid, c.backupFlag, c.recovery), 0) << c.name;
        // The flag is raised for the reconciliation alone and lowered right after it. ReadConfig
        // above was told of recovery mode through its argument instead. The mark follows
        // ReadConfig for the same reason: its reports do not belong to the list compared below.
        recovery_ = c.recovery ? 1 : 0;
        const std::size_t mark = reports_->Texts().size();
        EXPECT_EQ(v.ReconcileConfig(S, FALSE), c.status) << c.name;
        recovery_ = 0;
        // The whole list is compared, so a report too many, one missing or two in the wrong order
        // all fail the case.
        EXPECT_EQ(Since(mark), c.reports) << c.name;
        EXPECT_EQ(v.GetAssimState(), c.assimAfter) << c.name;
        // The volume's time moves to the record's stamp where a correction is expected. A record
        // that is merely later is accepted without touching the row's time, which stays kBase.
        EXPECT_EQ(FileTimeToQuad(*v.GetTimeLastModified()), c.tlmCorrected ? r.stamp : kBase)
            << c.name;
        EXPECT_EQ(v.GetSerialNumber(), c.status == 0 ? S : c.serialAfter) << c.name;
        EXPECT_EQ(v.GetImageNumber(), c.imageAfter) << c.name;
        VolumeConfig now;
        ASSERT_TRUE(v.GetConfig(&now)) << c.name;
        EXPECT_EQ(now.serialNumber, c.status == 0 ? S : c.recordSerialAfter) << c.name;
        EXPECT_EQ(now.lastImageNumber, c.recordImageAfter) << c.name;
        EXPECT_EQ((now.flags & VOLCFG_FLAG_BACKUP) != 0, c.backupFlagAfter) << c.name;
        EXPECT_STREQ(v.GetName(), c.nameAfter) << c.name;
        EXPECT_STREQ(v.GetVolsetName(), c.setAfter ? c.setAfter : set.GetName()) << c.name;
        if (c.status == 0) {
            // The ledger follows the record, and through it the set's budget.
            SpaceRecord space;
            v.GetLedger()->GetCounts(&space);
            EXPECT_EQ(space, r.space) << c.name;
            // The set's budget can equal this one record's deleted space because the ledgers of
            // earlier cases were detached at the end of their passes. The sets outlive the cases,
            // so without that step the amounts would add up from case to case.
            EXPECT_EQ(v.GetVolumeSet()->GetBudget()->Deleted()->Quad(), r.space.deleted.Quad())
                << c.name;
        }
        // What the case left in the ledger leaves the budgets with it.
        v.GetLedger()->SetParent(nullptr);
    }
}

// ---- Log recovery ----------------------------------------------------------

using LogRecovery = LogRecoveryTest;

// The slots are handed to the fixture out of order, while the calls must come as 2, 5, 9. Slot 5
// fails in the middle, which shows both that the replay goes on to slot 9 and that the failure
// still makes the mount fail as a whole.
TEST_F(LogRecovery, UsedSlotsAreReplayedInSlotOrderAndAFailureWaitsForTheNextMount) {
    TestReplay replay;
    Crashed({9, 2, 5});
    Moddocs("99.IMG");  // a modify file whose intent never reached the record
    fs::create_directories(root_ + "/MODDOCS/SUB");
    std::ofstream(root_ + "/MODDOCS/SUB/inner") << "x";
    // A document's number is 0x30 plus its slot, so 0x35 is the one in slot 5. The list has to be
    // filled after `replay` is constructed, because its constructor clears it.
    TestReplay::failing = {0x35};

    const std::size_t mark = reports_->Texts().size();
    EXPECT_EQ(volume_.InitializeInDrive(FALSE), HSM_ERROR_LOG_RECOVERY);
    ASSERT_EQ(TestReplay::calls.size(), 3u);
    const DWORD order[] = {2, 5, 9};
    for (int i = 0; i < 3; ++i) {
        const Replayed& r = TestReplay::calls[i];
        EXPECT_EQ(r.slot, order[i]);
        EXPECT_EQ(r.shortName, 0x30 + order[i]);
        EXPECT_EQ(r.intent, static_cast<DWORD>(IntentWrite));
        EXPECT_EQ(r.tlm, kBase + order[i]);
        EXPECT_FALSE(r.lockHeld) << "replayed without the volume's lock";
        const Uuid doc = Id(static_cast<BYTE>(0x30 + order[i]));
        const BYTE* id = doc.bytes;
        // The object number is the first four bytes of the document's id, lowest byte first. For
        // slot 2 the id starts 32 33 34 35 in hex, which gives 0x35343332. The last byte is
        // widened to DWORD before the shift, so that a value from 0x80 up would not run into the
        // sign bit of an int.
        EXPECT_EQ(r.object, id[0] | id[1] << 8 | id[2] << 16 | static_cast<DWORD>(id[3]) << 24)
            << "reports name the document";
    }
    // The thread's record must not go on naming the last document replayed, or later reports from
    // this thread would be put down to it.
    EXPECT_EQ(ErrorThreadRecord()->object, 0u);
    std::vector<std::string> reports = Since(mark);
    EXPECT_EQ(std::count(reports.begin(), reports.end(),
                         "Volume VOL001: the transaction of slot 5 failed to replay (12345): Log "
                         "Recovery Failure"),
              1)
        << testing::PrintToString(reports);
    EXPECT_EQ(std::count(reports.begin(), reports.end(),
                         "Volume VOL001 keeps 1 transactions of its log for its next mount: Log "
                         "Recovery Failure"),
              1);
    // Refused and out of use, the failed slot kept on disk with its files.
    EXPECT_EQ(volume_.GetState(), static_cast<DWORD>(VOLUME_STATE_IN_DRIVE));
    // Slots 2 and 9 were freed by the commit that ends a successful replay. Slot 5 returned its
    // error before reaching that commit, so it stays used and the count on disk is 1.
    EXPECT_EQ(UsedOnDisk(), std::vector<DWORD>{5});
    EXPECT_EQ(OnDisk().openIntents, 1u);
    // The files of the failed document stay because its next replay needs them. Those of documents
    // 32 and 39 are gone, and so is 99.IMG, which belonged to no used slot.
    EXPECT_EQ(ModdocsEntries(), (std::vector<std::string>{"35.BVK", "35.IMG", "SUB"}));
    EXPECT_TRUE(fs::exists(root_ + "/MODDOCS/SUB/inner"));

    // The next mount finishes it.
    TestReplay::calls.clear();
    // With the list empty, document 0x35 replays this time. Clearing the calls as well makes the
    // count below that of the second mount alone.
    TestReplay::failing.clear();
    EXPECT_EQ(volume_.Verify(), 0) << "a volume in its drive is mounted at its next use";
    ASSERT_EQ(TestReplay::calls.size(), 1u);
    EXPECT_EQ(TestReplay::calls[0].slot, 5u);
    EXPECT_EQ(volume_.GetState(), static_cast<DWORD>(VOLUME_STATE_MOUNTED));
    EXPECT_TRUE(UsedOnDisk().empty());
    EXPECT_EQ(OnDisk().openIntents, 0u);
    EXPECT_EQ(ModdocsEntries(), std::vector<std::string>{"SUB"});
    // The mounted volume must offer exactly VOLCFG_SLOTS pre-commits. A slot still taken after
    // recovery would give fewer. The helper tries one more than that number, so a count given back
    // twice would show up as well.
    EXPECT_EQ(FreeCommitSlots(), static_cast<int>(VOLCFG_SLOTS));
}

// No TestReplay is made here, so no replay function is installed; the helper and the fixture both
// remove theirs when they finish. With nothing to replay them, the used slots must survive
// together with their files, slot 0 included, and the mount must fail.
TEST_F(LogRecovery, WithoutAReplayFunctionEveryUsedSlotIsKept) {
    Crashed({0, 1});
    const std::size_t mark = reports_->Texts().size();
    EXPECT_EQ(volume_.InitializeInDrive(FALSE), HSM_ERROR_LOG_RECOVERY);
    std::vector<std::string> reports = Since(mark);
    EXPECT_EQ(std::count(reports.begin(), reports.end(),
                         "Volume VOL001: no migration engine to replay the transaction of slot 0: "
                         "Log Recovery Failure"),
              1)
        << testing::PrintToString(reports);
    EXPECT_EQ(UsedOnDisk(), (std::vector<DWORD>{0, 1}));
    EXPECT_EQ(ModdocsEntries(), (std::vector<std::string>{"30.BVK", "30.IMG", "31.BVK", "31.IMG"}));
    EXPECT_EQ(volume_.GetState(), static_cast<DWORD>(VOLUME_STATE_IN_DRIVE));
}

// The property file a replay stores comes from the medium: one that names
// another document than its slot's, or cannot be read, fails that replay,
// which keeps its slot and files; the others go on. Mended files replay at
// the next mount.
TEST_F(LogRecovery, AReplayedPropertyFileMustNameTheSlotsDocument) {
    TestReplay replay;
    // This is set after the constructor, which turns it off. From here on each replay reads the
    // document's property file before it commits, and a read that fails ends that replay with its
    // slot still used.
    TestReplay::readSheet = true;
    Crashed({2, 5, 9});  // each BVK holds its own name: no property table
    // This overwrites a document's BVK file with a real property file that names the document
    // given. The two arguments are separate so that a file can be made to name the wrong one. An
    // ASSERT in here leaves the lambda and not the test around it.
    auto sheet = [this](DWORD shortName, BYTE document) {
        CProp prop;
        ASSERT_EQ(prop.SetUniqueID(Id(document)), 0u);
        DWORD written = 0;
        const std::string path = root_ + "/MODDOCS/" + ShortNameToHex(shortName) + ".BVK";
        ASSERT_EQ(prop.WriteFile(path.c_str(), &written, PROP_TABLE_BOTH, nullptr), 0u);
    };
    // The three slots now differ: 2 has a sheet naming its own document, 5 has one naming another,
    // and 9 keeps the plain text the fixture wrote. One replay should succeed and two should fail,
    // for different reasons.
    sheet(0x32, 0x32);
    sheet(0x35, 0x77);  // another document's sheet

    const std::size_t mark = reports_->Texts().size();
    EXPECT_EQ(volume_.InitializeInDrive(FALSE), HSM_ERROR_LOG_RECOVERY);
    // All three are counted because a call is written down before its property file is read, so
    // the failed replays appear as well.
    EXPECT_EQ(TestReplay::calls.size(), 3u);
    char want[UUID_TEXT_LENGTH + 1], found[UUID_TEXT_LENGTH + 1];
    FormatUuid(Id(0x35), want);
    FormatUuid(Id(0x77), found);
    std::vector<std::string> reports = Since(mark);
    EXPECT_EQ(std::count(reports.begin(), reports.end(),
                         std::string("Volume VOL001: the property file of document ") + want +
                             " names document " + found + ": Log Recovery Failure"),
              1)
        << testing::PrintToString(reports);
    EXPECT_EQ(UsedOnDisk(), (std::vector<DWORD>{5, 9}));
    EXPECT_EQ(ModdocsEntries(), (std::vector<std::string>{"35.BVK", "35.IMG", "39.BVK", "39.IMG"}));
    EXPECT_EQ(volume_.GetState(), static_cast<DWORD>(VOLUME_STATE_IN_DRIVE));

    // Both files are mended under the same names, and the slots left used on disk lead the next
    // mount back to them. Slot 2 is free by now, hence two calls and not three.
    sheet(0x35, 0x35);
    sheet(0x39, 0x39);
    TestReplay::calls.clear();
    EXPECT_EQ(volume_.InitializeInDrive(FALSE), 0);
    EXPECT_EQ(TestReplay::calls.size(), 2u);
    EXPECT_TRUE(UsedOnDisk().empty());
    EXPECT_TRUE(ModdocsEntries().empty());
    EXPECT_EQ(FreeCommitSlots(), static_cast<int>(VOLCFG_SLOTS));
}

// A replay that succeeds but leaves its slot used has its slot freed as a
// commit would, its count given back; a record that miscounts its open
// intents is corrected.
TEST_F(LogRecovery, WhatAReplayOrTheRecordLeftWrongIsPutRight) {
    TestReplay replay;
    // The replay now returns success without committing, so the mount itself has to notice that
    // slot 3 is still used and free it.
    TestReplay::noCommit = true;
    Crashed({3});
    // The record is read back after Crashed has written it, so the slot stays as it was and the
    // count alone is changed: 4 open intents are claimed where one slot is used.
    VolumeConfig r = OnDisk();
    r.openIntents = 4;
    WriteRecord(r);
    const std::size_t mark = reports_->Texts().size();
    EXPECT_EQ(volume_.InitializeInDrive(FALSE), 0);
    std::vector<std::string> reports = Since(mark);
    EXPECT_EQ(
        std::count(reports.begin(), reports.end(), "Recovered and not NOOP: Log Recovery Failure"),
        1)
        << testing::PrintToString(reports);
    EXPECT_EQ(
        std::count(reports.begin(), reports.end(), "Recovery Count Mismatch: Log Recovery Failure"),
        1);
    EXPECT_TRUE(UsedOnDisk().empty());
    EXPECT_EQ(OnDisk().openIntents, 0u);
    // Freeing slot 3 on disk is not enough, as its place among the pre-commits has to come back
    // too. Otherwise the volume would take one fewer than VOLCFG_SLOTS.
    EXPECT_EQ(FreeCommitSlots(), static_cast<int>(VOLCFG_SLOTS));
}

// Files in MODDOCS go at every mount, also with no slot used; a folder in
// it stays, with what it holds.
TEST_F(LogRecovery, ModdocsIsEmptiedAtEveryMountAndAFolderStays) {
    WriteRecord(Sound());
    fs::create_directories(root_ + "/MODDOCS/SUB");
    std::ofstream(root_ + "/MODDOCS/SUB/inner") << "x";
    // The second pass shows that clearing the folder is not tied to the first mount of a volume
    // object. The files are put there anew in each pass, since the mount before removed them.
    for (int mount = 0; mount < 2; ++mount) {
        Moddocs("1A.IMG");
        // A name that is neither a document number nor has an extension goes too, so the clearing
        // does not depend on how a file is named.
        Moddocs("NONAME");
        ASSERT_EQ(volume_.InitializeInDrive(FALSE), 0) << mount;
        EXPECT_EQ(ModdocsEntries(), std::vector<std::string>{"SUB"}) << mount;
        EXPECT_TRUE(fs::exists(root_ + "/MODDOCS/SUB/inner")) << mount;
        // The volume has to be back in its drive, no longer mounted, before the next pass can
        // mount it again.
        ASSERT_EQ(volume_.DismountFlush(), 0);
        EXPECT_EQ(volume_.GetState(), static_cast<DWORD>(VOLUME_STATE_IN_DRIVE));
    }
}

}  // namespace
