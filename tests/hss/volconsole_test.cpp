// The console commands on volumes, called as the console calls them, with
// their standard output read back: -addspace on a hard-disk drive, the
// volume report by name, drive and path with the database sums and the
// correction, and the recovery of restored folders from a tape and from a
// cartridge in an emulated optical drive. VOLUME and copy rows live in an
// embedded engine database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "hss/cabinet.h"
#include "hss/device.h"
#include "hss/mednt.h"
#include "hss/volcfg.h"
#include "hss/volinfo.h"
#include "hss/volset.h"
#include "jukebox_double.h"
#include "platform/drives.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/jukedrive.h"
#include "support/fatal_trace.h"
#include "support/qe_database.h"
#include "tqmisc/convert.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqstring.h"
#include "tqqe/qeprocess.h"
#include "tqqe/qesearch.h"
#include "tqqe/qeupdate.h"
#include "volume_fixture.h"

namespace {

namespace fs = std::filesystem;

// Differs from the 0x0BADF00D that Record writes, so a test can tell whether a recovery took the
// serial number from the medium or left the saved one.
constexpr DWORD kMediumSerial = 0x1A2B3C4D;
constexpr ULONGLONG kStamp = 0x01D9000000000000ull;  // 12:26:38 on 11/24/2022 (UTC)
constexpr ULONGLONG kMiB = 1ull << 20;

// Slurp's text is compared with the captured output as it stands, so a golden file must match to
// the last newline.
std::string Golden(const std::string& name) {
    return Slurp(std::string(TESSARD_SOURCE_DIR) + "/tests/hss/golden/" + name);
}

// The golden text of a recovery, whose time is the record's new stamp.
std::string WithStamp(std::string golden, ULONGLONG stamp) {
    const FILETIME t = FileTimeFromUInt64(stamp);
    SYSTEMTIME st{};
    EXPECT_TRUE(FileTimeToSystemTime(&t, &st));
    char text[40];
    // The hour has no leading zero while minutes and seconds have two digits, as in 12:26:38 on
    // 11/24/2022; the format must stay the same as the one the command prints.
    std::snprintf(text, sizeof text, "%d:%02d:%02d on %d/%d/%d", st.wHour, st.wMinute, st.wSecond,
                  st.wMonth, st.wDay, st.wYear);
    const std::string mark = "<the record's stamp>";
    // The mark has to be in the golden text: if it is not found, replace throws std::out_of_range
    // and the test fails there.
    golden.replace(golden.find(mark), mark.size(), text);
    return golden;
}

// These are globals because the start hook is a plain function with no object to write to. They
// outlive a test, so SetUp resets both.
std::vector<DWORD> startedLevels;
LONG startStatus = 0;
// The level is recorded even when startStatus makes the start-up fail, so the list shows what was
// asked for and not what succeeded.
LONG RecordStart(DWORD level) {
    startedLevels.push_back(level);
    return startStatus;
}

// Builds a valid record that looks as if it had been saved from another medium. Its figures appear
// in the golden texts of the path report and the recoveries, so changing one here means changing
// those files too.
VolumeConfig Record(const char* name, const char* volset, const char* root) {
    VolumeConfig r;
    SetVolumeConfigText(r.volumeName, sizeof r.volumeName, name);
    SetVolumeConfigText(r.volsetName, sizeof r.volsetName, volset);
    SetVolumeConfigText(r.rootFolder, sizeof r.rootFolder, root);
    r.serialNumber = 0x0BADF00D;  // the medium it was saved from
    r.lastImageNumber = 41;
    r.documentCount = 40;
    r.stamp = r.stampCopy = kStamp;
    r.space.ungroomedBoth = uquad::FromQuad(300 * kMiB);
    r.space.groomedClean = uquad::FromQuad(20 * kMiB);
    r.space.groomedDirty = uquad::FromQuad(5 * kMiB);
    r.space.deleted = uquad::FromQuad(100 * kMiB);
    r.space.maxCreates = uquad::FromQuad(400 * kMiB);
    r.space.maxAllowed = uquad::FromQuad(500 * kMiB);
    return r;
}

// Makes the missing parent folders, so a test can place a record in a folder that does not exist
// yet, and replaces a record that is already there.
void WriteRecordFile(const std::string& path, const VolumeConfig& r) {
    std::vector<BYTE> bytes(VOLCFG_BYTES);
    EncodeVolumeConfig(r, bytes.data());
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A missing or short file is not reported here: the rest of the buffer stays zero and the
// difference shows in the caller's checks.
VolumeConfig RecordFile(const std::string& path) {
    std::vector<BYTE> bytes(VOLCFG_BYTES);
    std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(bytes.data()), VOLCFG_BYTES);
    VolumeConfig r;
    DecodeVolumeConfig(bytes.data(), &r);
    return r;
}

// The VOLUME rows of a set.
std::vector<VolInfo> Rows(const char* volset) {
    // There is room for 8 rows, more than any test here makes in a set. The vector is cut to the
    // number returned, so after a failed query that returned nothing it is empty.
    std::vector<VolInfo> rows(8);
    DWORD total = 0, returned = 0;
    EXPECT_EQ(VolumeSet::QueryVolumeInfo(volset, nullptr, rows.data(), 8, &total, &returned), 0);
    rows.resize(returned);
    return rows;
}

// A copy row of a volume.
void AddCopyRow(int n, const char* volume, const char* volset, DWORD size, int state) {
    char id[40];
    // The row number fills the last 12 digits, so 1 gives an id ending in 000000000001; each n can
    // be used once per test if ids are to stay distinct.
    std::snprintf(id, sizeof id, "00000000-0000-0000-0000-%012d", n);
    const std::string values =
        "immigrantID\timmigrantVolset\timmigrantVname\timmigrantShortName\timmigrantSize\t"
        "immigrantState\r\n" +
        std::string(id) + "\t" + volset + "\t" + volume + "\t" + std::to_string(n) + "\t" +
        std::to_string(size) + "\t" + std::to_string(state) + "\r\n";
    // A failed ASSERT leaves this helper only; the calling test goes on and fails later on its
    // sums as well.
    ASSERT_EQ(qeInsert(values.c_str()), 0u) << values;
}

// The sets Archive (VolCfgDir "\BVServer") and Backups (backs up Archive),
// an engine database, the storage start-up recorded, and the hard-disk drive
// E: of -addspace (2 GiB, 1 GiB free) with its folder "\BVServer".
class VolumeConsole : public HomeTest {
  protected:
    void SetUp() override {
        TraceReportsToStderr();
        SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
        std::string error;
        ASSERT_EQ(UseEmbeddedEngineDatabase("qe", &error), ERROR_SUCCESS) << error;
        ASSERT_EQ(qeConnect(nullptr, nullptr, TRUE), 0u);
        // Cleared before the hook is installed, so the list holds only what this test starts.
        startedLevels.clear();
        startStatus = 0;
        SetStorageStartFunction(RecordStart);
        archive_ = MakeSet("Archive", "", "\\BVServer");
        backups_ = MakeSet("Backups", "Archive", "\\");
        fs::create_directories(HomePath("drives/E/BVServer"));
    }
    void TearDown() override {
        SetStorageStartFunction(nullptr);
        // SetUp may have stopped before the connection was made, and then there is nothing to
        // disconnect.
        if (qeProcess) {
            qeDisconnect();
            delete qeProcess;
        }
    }

    // Writes the settings to the set's registry key first and then lets the set read them, so the
    // folder and the backup relation arrive the way they do from stored settings.
    static VolumeSet* MakeSet(const char* name, const char* backupOf, const char* folder) {
        auto* set = new VolumeSet(name);
        RegKey key(&Settings::VolsetsKey, name);
        RegValue(&key, "BackupOf", REG_SZ).SetText(backupOf);
        RegValue(&key, "VolCfgDir", REG_SZ).SetText(folder);
        EXPECT_EQ(set->ReadRegistry(&key), 0);
        return set;
    }

    // Runs a command with its standard output caught in out_.
    LONG Printed(const std::function<LONG()>& command) {
        // The capture ends before the status is returned, so messages of a failing check in the
        // caller are not swallowed with the command's output.
        testing::internal::CaptureStdout();
        LONG status = command();
        out_ = testing::internal::GetCapturedStdout();
        return status;
    }

    // HD01 made by -addspace on E: with both limits at the medium's size;
    // with a time, last modified then.
    MediaNT* AddHD01(ULONGLONG tlm = 0) {
        // The two -1 values mean that the limits are omitted.
        EXPECT_EQ(MediaNT::AddSpace("E:", "HD01", "Archive", -1, -1), 0);
        auto* v = static_cast<MediaNT*>(FindVolume("HD01", "Archive"));
        // The golden reports contain the time of last modification. Fixing it and flushing the
        // record with the same stamp makes the text repeatable; with a time of zero the volume
        // keeps the one it got when it was made.
        if (v && tlm) {
            const FILETIME stamp = FileTimeFromUInt64(tlm);
            v->SetTimeLastModified(stamp);
            EXPECT_EQ(v->FlushConfig(FALSE, &stamp), 0);
        }
        // Null if the volume was not made, so callers assert the result before using it.
        return v;
    }

    VolumeSet* archive_ = nullptr;
    VolumeSet* backups_ = nullptr;
    FakeDrive* e_ = new FakeDrive("E:");  // lives as the server's drives do
    std::string out_;
};

// ---- -addspace --------------------------------------------------------------

TEST_F(VolumeConsole, AddSpaceMakesAVolumeOnTheDrive) {
    MediaNT* v = AddHD01();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->GetState(), static_cast<DWORD>(VOLUME_STATE_MOUNTED));
    EXPECT_EQ(e_->GetVolume(), v);
    EXPECT_EQ(archive_->GetVolume(0), v);
    EXPECT_EQ(v->GetSerialNumber(), e_->serialNumber);
    EXPECT_EQ(v->GetClusterSize(), 4096u);
    SpaceRecord s;
    v->GetLedger()->GetCounts(&s);
    // With no limits given, both take the full 2 GiB of the drive. The free space is held in the
    // deleted count, here the drive's 1 GiB.
    EXPECT_EQ(s.maxAllowed, e_->totalBytes);
    EXPECT_EQ(s.maxCreates, e_->totalBytes);
    EXPECT_EQ(s.deleted, e_->freeBytes);
    const VolumeConfig r = RecordFile(HomePath("drives/E/BVServer/BVTQVOL.CFG"));
    EXPECT_STREQ(r.volumeName, "HD01");
    EXPECT_STREQ(r.volsetName, "Archive");
    EXPECT_EQ(r.serialNumber, e_->serialNumber);
    EXPECT_TRUE(fs::is_directory(HomePath("drives/E/BVServer/DOCS")));
    const std::vector<VolInfo> rows = Rows("Archive");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_STREQ(rows[0].volumeName, "HD01");
    // The row counts in megabytes: 2 GiB is 2048.
    EXPECT_EQ(rows[0].maxAllowedMB, 2048u);
    // No start-up of its own: the console starts what -addspace needs.
    EXPECT_TRUE(startedLevels.empty());
}

// The cases share one drive and one set, so each refusal must leave both as they were or the next
// case would start from a different state. The limits sit just past the edge: 2049 MB on a disk of
// 2048, and 101 to create where 100 are allowed.
TEST_F(VolumeConsole, AddSpaceRefusalsLeaveNothingRegistered) {
    struct Case {
        const char* name;
        const char* drive;
        const char* volume;
        const char* volset;
        LONG allow, create;
        LONG status;
    } cases[] = {
        {"no such drive", "Q:", "HD01", "Archive", -1, -1, HSM_ERROR_DEVICE_NOT_FOUND},
        {"no such set", "E:", "HD01", "Nowhere", -1, -1, HSM_ERROR_VOLSET_NOT_FOUND},
        {"more than the disk holds", "E:", "HD01", "Archive", 2049, -1, TQ_ERROR_SERVER_DISK_FULL},
        {"create limit above allowed", "E:", "HD01", "Archive", 100, 101,
         TQ_ERROR_SERVER_DISK_FULL},
        {"create limit above the disk", "E:", "HD01", "Archive", -1, 4096,
         TQ_ERROR_SERVER_DISK_FULL},
        {"a negative limit", "E:", "HD01", "Archive", -2, -1, HSM_ERROR_BAD_INPUT},
        {"a name that is no plain name", "E:", "HD\\01", "Archive", -1, -1, HSM_ERROR_BAD_INPUT},
    };
    // Taken beforehand because the list is global; the checks compare with this count instead of
    // zero.
    const DWORD listed = VolumeList().GetCount();
    for (const Case& c : cases) {
        EXPECT_EQ(MediaNT::AddSpace(c.drive, c.volume, c.volset, c.allow, c.create), c.status)
            << c.name;
        EXPECT_EQ(VolumeList().GetCount(), listed) << c.name;
        EXPECT_EQ(archive_->GetVolumeCount(), 0) << c.name;
        EXPECT_EQ(e_->GetVolume(), nullptr) << c.name;
        EXPECT_TRUE(Rows(nullptr).empty()) << c.name;
        EXPECT_FALSE(fs::exists(HomePath("drives/E/BVServer/BVTQVOL.CFG"))) << c.name;
    }
    // A drive that answers with an error is a refusal of its own, made with arguments that succeed
    // in the other tests.
    e_->status = ERROR_NOT_READY;
    EXPECT_EQ(MediaNT::AddSpace("E:", "HD01", "Archive", -1, -1), HSM_ERROR_IO_FAILURE);
    EXPECT_EQ(VolumeList().GetCount(), listed);
}

// The failure comes late, when the volume's record is to be written, so the earlier steps have to
// be taken back: the volume list, the set, the drive, the row and the set's budget. The retry
// under the same name then shows that no trace blocks it.
TEST_F(VolumeConsole, AFailedPreparationIsUndoneSoARetryStartsClean) {
    // The drive's folder is missing: the record cannot be made.
    fs::remove_all(HomePath("drives/E/BVServer"));
    const DWORD listed = VolumeList().GetCount();
    EXPECT_EQ(MediaNT::AddSpace("E:", "HD01", "Archive", -1, -1),
              static_cast<LONG>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(VolumeList().GetCount(), listed);
    EXPECT_EQ(FindVolume("HD01", "Archive"), nullptr);
    EXPECT_EQ(archive_->GetVolumeCount(), 0);
    EXPECT_EQ(e_->GetVolume(), nullptr);
    EXPECT_TRUE(Rows("Archive").empty());
    SpaceRecord budget;
    archive_->GetBudget()->GetCounts(&budget);
    // The set's budget must be zero again; a leftover share would be counted twice after the
    // retry.
    EXPECT_EQ(budget, SpaceRecord{});

    fs::create_directories(HomePath("drives/E/BVServer"));
    ASSERT_NE(AddHD01(), nullptr);
    EXPECT_EQ(Rows("Archive").size(), 1u);
}

TEST_F(VolumeConsole, AddSpaceOnAnExistingVolumeChangesItsLimits) {
    MediaNT* v = AddHD01();
    ASSERT_NE(v, nullptr);
    // Used space that the new limits keep.
    SpaceRecord used{};
    v->GetLedger()->GetCounts(&used);
    used.ungroomedBoth = uquad::FromQuad(100 * kMiB);
    used.deleted = uquad::FromQuad(900 * kMiB);
    // Puts the used space into the ledger directly, so the limits can be tested against a volume
    // that is not empty without storing any documents.
    v->GetLedger()->Reconcile(used, FALSE);

    ASSERT_EQ(MediaNT::AddSpace("E:", "HD01", "Archive", 1024, 512), 0);
    SpaceRecord s;
    v->GetLedger()->GetCounts(&s);
    EXPECT_EQ(s.ungroomedBoth, uquad::FromQuad(100 * kMiB));
    EXPECT_EQ(s.maxAllowed, uquad::FromQuad(1024 * kMiB));
    EXPECT_EQ(s.maxCreates, uquad::FromQuad(512 * kMiB));
    // Free: what the allowed space leaves, within the medium's free bytes.
    EXPECT_EQ(s.deleted, uquad::FromQuad(924 * kMiB));
    EXPECT_EQ(Rows("Archive")[0].maxCreatesMB, 512u);
    EXPECT_EQ(RecordFile(HomePath("drives/E/BVServer/BVTQVOL.CFG")).space, s);

    // Both omitted: the limits stay, free is the medium's.
    e_->freeBytes = uquad::FromQuad(800 * kMiB);
    ASSERT_EQ(MediaNT::AddSpace("E:", "HD01", "Archive", -1, -1), 0);
    v->GetLedger()->GetCounts(&s);
    EXPECT_EQ(s.maxAllowed, uquad::FromQuad(1024 * kMiB));
    EXPECT_EQ(s.maxCreates, uquad::FromQuad(512 * kMiB));
    // Now the drive decides: the limit would still leave 924 MiB, but the medium has only 800
    // free.
    EXPECT_EQ(s.deleted, uquad::FromQuad(800 * kMiB));

    // Another medium in the drive, or the volume out of use.
    e_->serialNumber = 0x55555555;
    EXPECT_EQ(MediaNT::AddSpace("E:", "HD01", "Archive", -1, -1),
              HSM_ERROR_INCONSISTENT_CONFIGURATION);
    // The serial number is set back so that the next refusal comes from the dismount and not from
    // a foreign medium.
    e_->serialNumber = 0x1234ABCD;
    ASSERT_EQ(v->DismountFlush(), 0);
    EXPECT_EQ(MediaNT::AddSpace("E:", "HD01", "Archive", -1, -1), HSM_ERROR_WRONG_VOLUME);
    // A new name on a drive that holds a volume.
    EXPECT_EQ(MediaNT::AddSpace("E:", "HD02", "Archive", -1, -1), HSM_ERROR_WRONG_VOLUME);
    EXPECT_EQ(archive_->GetVolumeCount(), 1);
}

// ---- -volreport ---------------------------------------------------------------

TEST_F(VolumeConsole, TheReportOfARegisteredVolumeByNameAndByDrive) {
    MediaNT* v = AddHD01(kStamp);
    ASSERT_NE(v, nullptr);
    // A name may come bare or in either kind of quotes, and a drive letter leads to the volume in
    // that drive; the report must be the same text each time.
    for (const char* target : {"HD01", "'HD01'", "\"HD01\"", "E:"}) {
        ASSERT_EQ(
            Printed([&] { return MediaNT::VolumeReport(target, "Archive", FALSE, FALSE, TRUE); }),
            0)
            << target;
        EXPECT_EQ(out_, Golden("volconsole_report_hd01.txt"));
    }
    // Each of the three names starts level 2 and then level 4, while the drive letter needs level
    // 2 alone: 3 * 2 + 1 = 7 entries.
    EXPECT_EQ(startedLevels, (std::vector<DWORD>{2, 4, 2, 4, 2, 4, 2}));

    // Nothing of that name, or a start-up that fails.
    EXPECT_EQ(Printed([&] { return MediaNT::VolumeReport("HD99", "Archive", FALSE, FALSE, TRUE); }),
              HSM_ERROR_VOLUME_NOT_FOUND);
    EXPECT_EQ(out_, "HD99 is not a valid Tessard Server volume or path");
    // After the dismount the volume is still registered, so the name is found but the message
    // differs from that for an unknown name.
    ASSERT_EQ(v->DismountFlush(), 0);
    EXPECT_EQ(Printed([&] { return MediaNT::VolumeReport("HD01", "Archive", FALSE, FALSE, TRUE); }),
              HSM_ERROR_VOLUME_NOT_FOUND);
    EXPECT_EQ(out_, "Volume HD01 is not available.\n");
    // The status of a failed start-up is handed back unchanged.
    startStatus = HSM_ERROR_IO_FAILURE;
    EXPECT_EQ(MediaNT::VolumeReport("HD01", "Archive", FALSE, FALSE, TRUE), HSM_ERROR_IO_FAILURE);
}

TEST_F(VolumeConsole, TheDatabaseSumsAreReportedAndCorrectTheRecordAndRow) {
    MediaNT* v = AddHD01(kStamp);
    ASSERT_NE(v, nullptr);
    // States 0 and 1 both count as ungroomed: 3 MiB + 2 MiB + 1 byte gives 5 MiB + 1. State 2 goes
    // to the clean sum and state 3 to the dirty one. The sizes are distinct, so a row added to the
    // wrong sum, or one of the last two slipping in, changes the result visibly.
    AddCopyRow(1, "HD01", "Archive", 3 * kMiB, 0);
    AddCopyRow(2, "HD01", "Archive", 2 * kMiB + 1, 1);
    AddCopyRow(3, "HD01", "Archive", 7 * kMiB, 2);
    AddCopyRow(4, "HD01", "Archive", 11 * kMiB, 3);
    AddCopyRow(5, "HD02", "Archive", 13 * kMiB, 0);  // another volume's
    AddCopyRow(6, "HD01", "Backups", 17 * kMiB, 0);  // another set's
    uquad ungroomed, clean, dirty;
    ASSERT_EQ(MediaNT::SumVolumeCopies("HD01", "Archive", &ungroomed, &clean, &dirty), 0);
    EXPECT_EQ(ungroomed, uquad::FromQuad(5 * kMiB + 1));
    EXPECT_EQ(clean, uquad::FromQuad(7 * kMiB));
    EXPECT_EQ(dirty, uquad::FromQuad(11 * kMiB));

    // The third argument asks for the database sums and the fourth for the correction, so this
    // first run may print differences but must not touch the ledger.
    ASSERT_EQ(Printed([&] { return MediaNT::VolumeReport("HD01", "Archive", TRUE, FALSE, TRUE); }),
              0);
    EXPECT_EQ(out_, Golden("volconsole_report_db.txt"));
    // Reported only: nothing changed.
    SpaceRecord s;
    v->GetLedger()->GetCounts(&s);
    EXPECT_EQ(s.ungroomedBoth, uquad());

    ASSERT_EQ(Printed([&] { return MediaNT::VolumeReport("HD01", "Archive", TRUE, TRUE, TRUE); }),
              0);
    EXPECT_EQ(out_, Golden("volconsole_report_recover.txt"));
    v->GetLedger()->GetCounts(&s);
    EXPECT_EQ(s.ungroomedBoth, uquad::FromQuad(5 * kMiB + 1));
    EXPECT_EQ(s.groomedClean, uquad::FromQuad(7 * kMiB));
    EXPECT_EQ(s.groomedDirty, uquad::FromQuad(11 * kMiB));
    // The correction has to reach the ledger, the record on the drive and the row; comparing the
    // file with the ledger catches a change that was not flushed.
    EXPECT_EQ(RecordFile(HomePath("drives/E/BVServer/BVTQVOL.CFG")).space, s);
    const VolInfo row = Rows("Archive")[0];
    // Megabytes are rounded up here: 5 MiB and one byte become 6, while 7 and 11 MiB are exact.
    EXPECT_EQ(row.ungroomedBothMB, 6u);
    EXPECT_EQ(row.groomedCleanMB, 7u);
    EXPECT_EQ(row.groomedDirtyMB, 11u);
    EXPECT_EQ(row.deletedMB, s.deleted.ToMega());
}

TEST_F(VolumeConsole, ACopyInAnUnknownStateEndsTheSummary) {
    AddCopyRow(1, "HD01", "Archive", kMiB, 0);
    AddCopyRow(2, "HD01", "Archive", kMiB, 5);
    uquad u, c, d;
    // The death test runs the summary in a child process, so the test program survives. State 5 is
    // none of the four that the sums know, and the summary ends the process instead of leaving the
    // row out.
    EXPECT_DEATH(MediaNT::SumVolumeCopies("HD01", "Archive", &u, &c, &d), "Bad immigrant state");
}

TEST_F(VolumeConsole, TheReportOfAVolumeInAJukeboxMountsItAndGivesTheDriveBack) {
    JukeboxDouble jukebox(home_.path(), "JB1", 4, "J");
    jukebox.listVolumes = true;
    // Both sides go into slot 2, and the report is asked for OPT002, the side that has to be
    // turned up before it can be mounted.
    ASSERT_NE(jukebox.AddCartridge(2, "OPT001", "OPT002", archive_), nullptr);
    MediaNT* v = jukebox.VolumeNamed("OPT002");
    AddCopyRow(1, "OPT002", "Archive", 3 * kMiB, 0);
    ASSERT_EQ(Printed([&] { return MediaNT::VolumeReport("OPT002", "Archive", TRUE, TRUE, TRUE); }),
              0);
    EXPECT_EQ(startedLevels, (std::vector<DWORD>{2, 4}));
    // The side was turned up in the drive and prepared there, reported and
    // corrected, and the drive given back with the cartridge in it.
    EXPECT_EQ(jukebox.mounts.load(), 1);
    // Drive 0 must not stay reserved after the report, or it would be blocked for later mounts.
    EXPECT_FALSE(jukebox.IsReserved(0));
    // This volume's time is not fixed in advance, so it is read back after the run and put into
    // the golden text, as is the serial number of the side.
    const FILETIME tlm = *v->GetTimeLastModified();
    std::string golden =
        WithStamp(Golden("volconsole_report_jukebox.txt"),
                  static_cast<ULONGLONG>(tlm.dwHighDateTime) << 32 | tlm.dwLowDateTime);
    const std::string mark = "<the side's serial number>";
    golden.replace(golden.find(mark), mark.size(), v->GetSerialText());
    EXPECT_EQ(out_, golden);
    bool found = false;
    for (const VolInfo& row : Rows("Archive")) {
        // The set has a row for each side. Without the found flag a missing row for OPT002 would
        // skip these checks and pass.
        if (std::string(row.volumeName) != "OPT002") continue;
        found = true;
        EXPECT_EQ(row.ungroomedBothMB, 3u);
        EXPECT_STREQ(row.cabinetDeviceName, "JB1");
        EXPECT_STREQ(row.cabinetLocation, "0002,TOP") << "the cartridge was turned for it";
    }
    EXPECT_TRUE(found);
    // The jukebox is local and the set outlives it, so the drives are emptied and both sides leave
    // the set before the jukebox is destroyed.
    jukebox.EmptyDrives();
    for (const char* name : {"OPT001", "OPT002"}) archive_->RemoveMember(jukebox.VolumeNamed(name));
}

// ---- Restored folders: the report and the recovery of a path -------------------

// Drive F: an emulated optical drive holding side 1 of CART, formatted
// "NTFS" with the label "RESTORE" and the serial number kMediumSerial; VOL001
// of Archive registered with its row (state 3: in its cabinet).
class RestoredVolume : public VolumeConsole {
  protected:
    void SetUp() override {
        VolumeConsole::SetUp();
        // The emulation is installed before the drive is made and filled; the cartridge must exist
        // before it is inserted, and the medium is described last, on side 1.
        InstallEmulatedDrives();
        JukeDrive d;
        d.letter = "F:";
        d.port = 1;
        d.target = 5;
        d.number = 4;
        std::string why;
        ASSERT_EQ(JukeDriveCreate(d, &why), ERROR_SUCCESS) << why;
        ASSERT_EQ(JukeCartridgeCreate("CART", 2, &why), ERROR_SUCCESS) << why;
        ASSERT_EQ(JukeDriveInsert("F:", "CART", 1, &why), ERROR_SUCCESS) << why;
        JukeMedium m;
        m.state = JukeMediumState::Formatted;
        m.fileSystem = "NTFS";
        m.label = "RESTORE";
        m.serial = kMediumSerial;
        ASSERT_EQ(JukeMediumWrite("CART", 1, m, &why), ERROR_SUCCESS) << why;
        // The folder on the host that holds the files of side 1; a path such as F:\Restored is the
        // folder Restored below it.
        tree_ = JukeMediumTree("CART", 1);
        // Registered with a stamp one unit older than the one in Record and with the same saved
        // serial number. The row that WriteRow makes from it is the one that a recovery has to
        // update and a refusal has to leave alone.
        registered_ = new MediaNT("VOL001", archive_, SpaceRecord{}, VOLCFG_NO_IMAGE,
                                  FileTimeFromUInt64(kStamp - 1), TRUE);
        registered_->SetSerialNumber(0x0BADF00D);
        ASSERT_EQ(archive_->AddVolume(registered_, FALSE), 0);
        ASSERT_EQ(registered_->WriteRow(TRUE, TRUE), 0);
    }
    void TearDown() override {
        // Provider and opener are process-wide settings, so they are taken away again before the
        // base class closes the database.
        SetDriveProvider(nullptr);
        SetDeviceOpener(nullptr);
        VolumeConsole::TearDown();
    }
    std::string tree_;
    MediaNT* registered_ = nullptr;
};

TEST_F(RestoredVolume, TheReportOfAPathPrintsTheBackupBannerAndKeepsTheFlag) {
    VolumeConfig r = Record("VOL001", "Archive", "\\Restored");
    r.flags = VOLCFG_FLAG_BACKUP;
    WriteRecordFile(tree_ + "/Restored/BVTQVOL.CFG", r);
    fs::create_directories(tree_ + "/Restored/DOCS");
    // A trailing backslash must make no difference to the report.
    for (const char* path : {"F:\\Restored", "F:\\Restored\\"}) {
        // No set is passed for a path: the record found there names its own.
        ASSERT_EQ(Printed([&] { return MediaNT::VolumeReport(path, nullptr, FALSE, FALSE, TRUE); }),
                  0)
            << path;
        EXPECT_EQ(out_, Golden("volconsole_report_path.txt"));
    }
    // Without -recover nothing is written: the flag and the record's
    // serial number stay, the row is the registered volume's.
    const VolumeConfig after = RecordFile(tree_ + "/Restored/BVTQVOL.CFG");
    EXPECT_EQ(after.flags & VOLCFG_FLAG_BACKUP, VOLCFG_FLAG_BACKUP);
    EXPECT_EQ(after.serialNumber, 0x0BADF00Du);
    EXPECT_EQ(Rows("Archive")[0].serialNumber, 0x0BADF00Du);

    // Not a volume's folder, or a torn record.
    EXPECT_EQ(Printed([&] {
                  // F:\Elsewhere was not made on the medium, so the drive is good and only the
                  // folder is missing.
                  return MediaNT::VolumeReport("F:\\Elsewhere", nullptr, FALSE, FALSE, TRUE);
              }),
              static_cast<LONG>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(out_, "F:\\Elsewhere is not a valid Tessard Server volume.\n");
    std::vector<BYTE> torn(VOLCFG_BYTES);
    EncodeVolumeConfig(r, torn.data());
    // Flipping one bit makes the copy differ from the stamp at the front, which is how a record
    // that was only partly written is recognized.
    torn[2004] ^= 1;  // the stamp's copy
    std::ofstream(tree_ + "/Restored/BVTQVOL.CFG", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(torn.data()), torn.size());
    EXPECT_EQ(
        Printed([&] { return MediaNT::VolumeReport("F:\\Restored", nullptr, FALSE, FALSE, TRUE); }),
        HSM_ERROR_VOLCFG_INVALID);
}

TEST_F(RestoredVolume, ARecoveryFromTapeTakesTheRecordSavedInDocs) {
    // What the tape gave back: the record as saved in DOCS, and an older one.
    WriteRecordFile(tree_ + "/Restored/DOCS/BVTQVOL.CFG",
                    Record("VOL001", "Archive", "\\BVServer"));
    VolumeConfig stale = Record("VOL001", "Archive", "\\BVServer");
    // The older record says 3 where the saved one says 41, so the last image number shows which of
    // the two the recovery used.
    stale.lastImageNumber = 3;
    WriteRecordFile(tree_ + "/Restored/BVTQVOL.CFG", stale);
    fs::create_directories(tree_ + "/Restored/MODDOCS");
    ASSERT_EQ(Printed([&] { return MediaNT::RecoverVolume("F:\\Restored", TRUE); }), 0);
    EXPECT_EQ(startedLevels, (std::vector<DWORD>{2}));
    // The record is the saved one, on its medium now.
    const VolumeConfig r = RecordFile(tree_ + "/Restored/BVTQVOL.CFG");
    EXPECT_EQ(out_, WithStamp(Golden("volconsole_recover_tape.txt"), r.stamp));
    EXPECT_EQ(r.lastImageNumber, 41u);
    // The saved record carried 0x0BADF00D; recovery must put in the serial number of the medium
    // that the files lie on now.
    EXPECT_EQ(r.serialNumber, kMediumSerial);
    // The row: the medium's serial number, the record's space, checked at
    // the next mount.
    const std::vector<VolInfo> rows = Rows("Archive");
    // Still one row: VOL001 was already registered, and its row is updated rather than joined by a
    // second.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].serialNumber, kMediumSerial);
    EXPECT_EQ(rows[0].ungroomedBothMB, 300u);
    // volAssimState is read by a search of its own, as VolInfo is not used for it here. The result
    // has a heading line first, so the value is looked for right after a line end.
    const std::string cell = [] {
        CQString text;
        LONG count = 0, end = 0;
        EXPECT_EQ(qeRunSearch("volName\tvolSet\r\n=VOL001\t=Archive\r\n", "volAssimState\r\n", 1,
                              &count, &end, text),
                  0u);
        return std::string(text.GetText());
    }();
    EXPECT_NE(cell.find("\r\n2"), std::string::npos) << cell;
}

TEST_F(RestoredVolume, ABackupCartridgeReturnsToTheSetItBacksUp) {
    // The side holds the backup set's copy of VOL001, at the medium's root.
    WriteRecordFile(tree_ + "/BVTQVOL.CFG", Record("VOL001", "Backups", "\\"));
    fs::create_directories(tree_ + "/DOCS");
    // FALSE means that nothing came from a tape, so the record beside DOCS is used as it is and no
    // copy is expected inside DOCS.
    ASSERT_EQ(Printed([&] { return MediaNT::RecoverVolume("F:\\", FALSE); }), 0);
    const VolumeConfig r = RecordFile(tree_ + "/BVTQVOL.CFG");
    EXPECT_EQ(out_, WithStamp(Golden("volconsole_recover_cartridge.txt"), r.stamp));
    // The record says Backups, whose BackupOf setting names Archive, so the volume is recovered
    // into Archive and the record on the medium is rewritten to match.
    EXPECT_STREQ(r.volsetName, "Archive");
    EXPECT_EQ(r.serialNumber, kMediumSerial);
    EXPECT_EQ(Rows("Archive")[0].serialNumber, kMediumSerial);
    // The update went to the row in Archive, and no row was added under the set that the cartridge
    // came from.
    EXPECT_TRUE(Rows("Backups").empty());
}

TEST_F(RestoredVolume, ARecoveredRowKeepsTheCabinetSlotOfItsVolume) {
    // VOL001's cartridge sits in slot 3 of JB1, its bottom side.
    JukeboxDouble jukebox(home_.path(), "JB1", 4, "");
    // The first side is empty and the volume is the second, which gives the location "0003,BOT".
    ASSERT_EQ(jukebox.cabinet().SetSlot(3, nullptr, registered_), 0);
    registered_->SetCabinetDevice(&jukebox);
    ASSERT_EQ(registered_->WriteRow(TRUE, FALSE), 0);
    // Makes sure that the slot was in the row beforehand; otherwise the check after the recovery
    // would prove nothing.
    ASSERT_STREQ(Rows("Archive")[0].cabinetLocation, "0003,BOT");
    WriteRecordFile(tree_ + "/BVTQVOL.CFG", Record("VOL001", "Archive", "\\"));
    fs::create_directories(tree_ + "/DOCS");
    ASSERT_EQ(Printed([&] { return MediaNT::RecoverVolume("F:\\", FALSE); }), 0);
    const VolInfo row = Rows("Archive")[0];
    EXPECT_EQ(row.serialNumber, kMediumSerial);
    // The record on the medium knows no cabinet, so device and location must be carried over from
    // the volume already registered.
    EXPECT_STREQ(row.cabinetDeviceName, "JB1");
    EXPECT_STREQ(row.cabinetLocation, "0003,BOT");
    // The volume outlives the local jukebox and must not keep a pointer to it.
    registered_->SetCabinetDevice(nullptr);
}

TEST_F(RestoredVolume, WhatCannotBeRecoveredIsRefused) {
    // A case without a prepare function needs no files. The two cases on F:\Empty build on each
    // other: the first leaves the folder there, and the second adds an empty DOCS folder to it.
    struct Case {
        const char* name;
        const char* path;
        std::function<void(const std::string&)> prepare;
        BOOL fromTape;
        LONG status;
        const char* printed;
    } cases[] = {
        {"no path", "Restored", nullptr, TRUE, HSM_ERROR_DEVICE_NOT_FOUND,
         "Restored is not a valid directory path"},
        {"no record", "F:\\Empty",
         [](const std::string& t) { fs::create_directories(t + "/Empty"); }, FALSE,
         static_cast<LONG>(ERROR_FILE_NOT_FOUND),
         "F:\\Empty is not the path to a valid Tessard Server volume.\n"},
        {"no record in DOCS either", "F:\\Empty",
         [](const std::string& t) { fs::create_directories(t + "/Empty/DOCS"); }, TRUE,
         static_cast<LONG>(ERROR_FILE_NOT_FOUND),
         "Warning - error 0x2 copying the volume's configuration file"
         "F:\\Empty is not the path to a valid Tessard Server volume.\n"},
        {"a cut record", "F:\\Cut",
         [](const std::string& t) {
             fs::create_directories(t + "/Cut");
             // Three bytes are far fewer than a record has, so the file exists but is refused as
             // invalid, not as missing.
             std::ofstream(t + "/Cut/BVTQVOL.CFG") << "cut";
         },
         FALSE, HSM_ERROR_VOLCFG_INVALID,
         "F:\\Cut is not the path to a valid Tessard Server volume.\n"},
        {"a set that does not exist", "F:\\Lost",
         [](const std::string& t) {
             // The record itself is valid; the refusal comes from its set, which was never made,
             // and this case prints nothing.
             WriteRecordFile(t + "/Lost/BVTQVOL.CFG", Record("VOL001", "Gone", "\\"));
         },
         FALSE, HSM_ERROR_VOLSET_NOT_FOUND, ""},
    };
    for (const Case& c : cases) {
        if (c.prepare) c.prepare(tree_);
        EXPECT_EQ(Printed([&] { return MediaNT::RecoverVolume(c.path, c.fromTape); }), c.status)
            << c.name;
        EXPECT_EQ(out_, c.printed) << c.name;
        // The serial number from the fixture must survive each refusal, which shows that the row
        // is not changed before the record and its set are accepted.
        EXPECT_EQ(Rows("Archive")[0].serialNumber, 0x0BADF00Du) << c.name;
    }
}

}  // namespace
