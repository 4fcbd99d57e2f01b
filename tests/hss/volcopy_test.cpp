/*
 * Drives a MediaNT volume's copy, erase, record and backup calls against drives that are folders
 * under the test's home, or an emulated optical drive, and checks the outcome by status, files
 * left behind, decoded volume record and command texts. Most tests lay out a source tree on E:,
 * seat a source and a target volume with Rig, and call Rig::Control, which reads the source's
 * record, so the tree has to exist first. Operations run inside Commands, which captures the
 * output and picks the started commands out of the trace. The optical tests replace the folder
 * behind F: with an emulated cartridge side, so that a real format step can succeed.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "hss/mednt.h"
#include "hss/volinfo.h"
#include "platform/drives.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/jukedrive.h"
#include "platform/process.h"
#include "platform/tape.h"
#include "support/fatal_trace.h"
#include "support/qe_database.h"
#include "tqmisc/convert.h"
#include "tqmisc/settings.h"
#include "tqqe/qeprocess.h"
#include "volume_fixture.h"

namespace {

namespace fs = std::filesystem;

// The two serial numbers differ so that a test can tell whose number a record or row carries. The
// console output prints them as two hex words: 0x00C0FFEE appears as C0-FFEE.
constexpr DWORD kSourceSerial = 0x1234ABCD;
constexpr DWORD kTargetSerial = 0x00C0FFEE;
// Goes into both stamp fields of the source's record and, through QuadToFileTime, becomes the
// source volume's modification time, so one number can be looked for in copied records and rows.
constexpr ULONGLONG kSourceStamp = 0x01D9000000000000ull;

// Gives the agent pointer a unique address to be compared by. There is no Agent object behind it,
// so nothing reached from these tests may read through kAgent.
int agentToken;
Agent* const kAgent = reinterpret_cast<Agent*>(&agentToken);

// Missing parent folders are created and an existing file is replaced. The stream is a temporary,
// so the file is flushed and closed by the time the function returns.
void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Sets whole seconds with zero nanoseconds, so comparing tv_sec later loses nothing.
void SetTimes(const std::string& path, time_t atime, time_t mtime) {
    const struct timespec times[2] = {{atime, 0}, {mtime, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Reads from the source tree named at build time, not from the test's home, so the expected texts
// do not depend on where the test runs.
std::string Golden(const std::string& name) {
    return Slurp(std::string(TESSARD_SOURCE_DIR) + "/tests/hss/golden/" + name);
}

// The record on a drive's folder, decoded.
VolumeConfig RecordAt(const std::string& path) {
    // The buffer starts as zeros, so a missing or short file is decoded from zeros and this helper
    // reports no failure itself. Callers notice it through the field values they expect.
    std::vector<BYTE> bytes(VOLCFG_BYTES);
    std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(bytes.data()), VOLCFG_BYTES);
    VolumeConfig r;
    DecodeVolumeConfig(bytes.data(), &r);
    return r;
}

// Gives exactly VOLCFG_BYTES bytes, which some tests cut or alter before writing them out by hand.
std::vector<BYTE> Encoded(const VolumeConfig& r) {
    std::vector<BYTE> bytes(VOLCFG_BYTES);
    EncodeVolumeConfig(r, bytes.data());
    return bytes;
}

void WriteRecord(const std::string& path, const VolumeConfig& r) {
    const std::vector<BYTE> bytes = Encoded(r);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The counts fit the tree MakeSourceTree builds: documents 1 and 2, hence a last image number and
// document count of 2. The space figures are plain distinct numbers that a copy must bring across
// unchanged.
VolumeConfig SourceRecord(const char* root) {
    VolumeConfig r;
    SetVolumeConfigText(r.volumeName, sizeof r.volumeName, "VOL001");
    SetVolumeConfigText(r.volsetName, sizeof r.volsetName, "Archive");
    SetVolumeConfigText(r.rootFolder, sizeof r.rootFolder, root);
    r.serialNumber = kSourceSerial;
    r.lastImageNumber = 2;
    r.documentCount = 2;
    r.stamp = r.stampCopy = kSourceStamp;
    r.space.ungroomedBoth = uquad::FromQuad(300000);
    r.space.deleted = uquad::FromQuad(1ull << 30);
    r.space.maxCreates = r.space.maxAllowed = uquad::FromQuad(1ull << 31);
    return r;
}

// Drive E: holds the source VOL001 of Archive, drive F: the target: the
// backup volume BACKUP01 of Backups, or (for the console backup) a volume
// that stands for a copy of VOL001. Each drive's folder is given
// ("\BVServer" or the medium's root "\"), and is its volume's.
class Rig {
  public:
    // BackupVolume gives the target its own name and set, as the agents' backups need;
    // CopyOfSource gives it the source's name and set, which is what BackupToDrive is tested with.
    enum Target { BackupVolume, CopyOfSource };
    // Serial numbers and folders are set before the volumes are put into the drives, so a drive is
    // not handed a half-described volume.
    Rig(const char* sourceConfig, const char* targetConfig, Target kind = BackupVolume)
        : e_("E:", sourceConfig), f_("F:", targetConfig) {
        source = MakeTestVolume("VOL001", &set_);
        target = kind == BackupVolume ? MakeTestVolume("BACKUP01", &backups_)
                                      : MakeTestVolume("VOL001", &set_);
        source->SetSerialNumber(kSourceSerial);
        target->SetSerialNumber(kTargetSerial);
        source->SetRootFolder(sourceConfig);
        target->SetRootFolder(targetConfig);
        e_.SetVolume(source.get());
        f_.SetVolume(target.get());
    }
    // Also works when Control was not called: the agent is resigned only if a volume has one.
    // Unsaved row changes are dropped on purpose, since most tests have no database to write them
    // to.
    ~Rig() {
        for (MediaNT* v : {source.get(), target.get()}) {
            SettleVolume(v);
            v->ForgetRowChanges();
            if (v->GetExclusiveAgent()) v->ResignExclusiveAgent(kAgent);
        }
        // The drives were given raw pointers, so they are emptied before the volumes they point to
        // are destroyed.
        e_.SetVolume(nullptr);
        f_.SetVolume(nullptr);
        source.reset();
        target.reset();
    }

    // Reads the source's record and takes both volumes under the agent.
    void Control() {
        // Starts as TRUE so that ReadConfig has to clear it for the check to pass. The ASSERT
        // macros return from Control alone, so after a failure here the calling test still goes
        // on.
        BOOL invalid = TRUE;
        ASSERT_EQ(source->ReadConfig(FALSE, &invalid, FALSE), 0);
        ASSERT_FALSE(invalid);
        VolumeConfig record;
        ASSERT_TRUE(source->GetConfig(&record));
        // Puts the record's space figures into the volume's ledger; the backup test later expects
        // the same figures in the target's record.
        source->GetLedger()->Add(record.space, FALSE);
        // The row's time: what the copies must carry.
        source->SetTimeLastModified(QuadToFileTime(kSourceStamp));
        source->FlushConfig(FALSE, &*source->GetTimeLastModified());
        for (MediaNT* v : {source.get(), target.get()}) {
            // Both volumes go to the same agent before their modes are switched off. CopyVolume,
            // BackupToTape and EraseVolume end the process when the volume has no agent.
            ASSERT_EQ(v->GrabExclusiveAgent(kAgent, nullptr), 0);
            ASSERT_EQ(v->SetModes(VOLUME_MODE_OFF, VOLUME_MODE_OFF, VOLUME_WAIT_FOREVER), 0);
        }
    }

    FakeDrive& e() { return e_; }
    FakeDrive& f() { return f_; }

  private:
    // The sets and drives are declared before the volumes, so they are built first and destroyed
    // last. Volumes keep being tied to their set until then, so this order must stay.
    VolumeSet set_{"Archive"};
    VolumeSet backups_{"Backups"};
    FakeDrive e_;
    FakeDrive f_;

  public:
    TestVolumePtr source;
    TestVolumePtr target;
};

// Each literal packs several strings separated by NULs: the folder, a "-", and an empty one closed
// by the literal's own terminator. Read as an ordinary C string it yields just the folder.
constexpr char kBVServer[] = "\\BVServer\0-\0";
constexpr char kRootFolder[] = "\\\0-\0";

class VolumeCommandTest : public HomeTest {
  protected:
    // Reports must reach stderr because Commands finds the command lines there. F: gets an empty
    // folder here, while E: comes into being with MakeSourceTree.
    void SetUp() override {
        TraceReportsToStderr();
        e_ = HomePath("drives/E");
        f_ = HomePath("drives/F");
        fs::create_directories(f_);
    }

    // The source's tree below its folder on E: (root "" or "/BVServer").
    void MakeSourceTree(const std::string& root, const char* recordRoot) {
        const std::string top = e_ + root;
        WriteRecord(top + "/BVTQVOL.CFG", SourceRecord(recordRoot));
        Write(top + "/DOCS/0/0/1.BVK", "props 1");
        Write(top + "/DOCS/0/0/1.IMG", std::string(100000, 'i'));
        // Document 2 exists twice with different text, under DOCS and under MODDOCS, so a check of
        // the contents shows which tree was copied.
        Write(top + "/DOCS/0/0/2.BVK", "props 2");
        Write(top + "/MODDOCS/2.BVK", "props 2, changed");
        for (const char* p :
             {"/DOCS/0/0/1.BVK", "/DOCS/0/0/1.IMG", "/DOCS/0/0/2.BVK", "/MODDOCS/2.BVK"})
            SetTimes(top + p, 1000000000, 900000000);
        // Folders are stamped after every file has been written, because creating an entry changes
        // its folder's times. Their times lie 100 seconds after the files', which keeps the two
        // kinds apart in CopiedTreesKeepTheirTimes.
        for (const char* p : {"/DOCS/0/0", "/DOCS/0", "/DOCS", "/MODDOCS"})
            SetTimes(top + p, 1000000100, 900000100);
    }

    // Runs an operation with the trace captured; the command texts it ran.
    std::string Commands(const std::function<void()>& operation) {
        // Google Test allows one capture of a stream at a time, so calls to Commands must not be
        // nested.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        operation();
        stdout_ = testing::internal::GetCapturedStdout();
        const std::string trace = testing::internal::GetCapturedStderr();
        std::istringstream lines(trace);
        std::string line, commands;
        const std::string mark = "Command: ";
        // Keeps what follows the mark and drops whatever the trace puts before it. A line without
        // the mark adds nothing, so an operation that starts no program gives an empty string,
        // which several tests check for.
        while (std::getline(lines, line))
            if (size_t at = line.find(mark); at != std::string::npos)
                commands += line.substr(at + mark.size()) + "\n";
        return commands;
    }

    // stdout_ holds the output of the latest Commands call and is overwritten by the next one.
    std::string e_, f_, stdout_;
};

// ---- Copies --------------------------------------------------------------

class VolumeCopyTest : public VolumeCommandTest {};

// The texts of three layouts are joined and compared with one golden file at the end, so the order
// of the blocks and of the calls in them is part of the expected result.
TEST_F(VolumeCopyTest, CommandTextsMatchTheirGoldenAndRun) {
    std::string texts;
    {
        // The medium's root as the volume's folder: "E:\" + "\DOCS".
        MakeSourceTree("", "\\");
        Rig rig(kRootFolder, kRootFolder);
        rig.Control();
        texts += Commands([&] {
            EXPECT_EQ(rig.source->CopyVolume(rig.target.get(), "\\DOCS"), 0);
            EXPECT_EQ(rig.source->CopyVolume(rig.target.get(), "\\MODDOCS"), 0);
            // The same call takes a single file as well as a folder; the result must match the
            // source byte for byte.
            EXPECT_EQ(rig.source->CopyVolume(rig.target.get(), "\\BVTQVOL.CFG"), 0);
        });
        EXPECT_EQ(Slurp(f_ + "/DOCS/0/0/1.IMG"), std::string(100000, 'i'));
        EXPECT_EQ(Slurp(f_ + "/MODDOCS/2.BVK"), "props 2, changed");
        EXPECT_EQ(Slurp(f_ + "/BVTQVOL.CFG"), Slurp(e_ + "/BVTQVOL.CFG"));
    }
    // The first Rig is gone at this point, so no volume is using the trees. Clearing both drives
    // keeps files of the root layout from satisfying the checks of the next one.
    fs::remove_all(e_);
    fs::remove_all(f_);
    fs::create_directories(f_);
    {
        MakeSourceTree("/BVServer", "\\BVServer");
        Rig rig(kBVServer, kBVServer);
        rig.Control();
        texts += Commands([&] {
            EXPECT_EQ(rig.source->CopyVolume(rig.target.get(), "\\DOCS"), 0);
            // A null path is accepted in place of a subfolder. By now the target already holds
            // DOCS from the call before, so this also covers copying onto existing files.
            EXPECT_EQ(rig.source->CopyVolume(rig.target.get(), nullptr), 0);
        });
        EXPECT_EQ(Slurp(f_ + "/BVServer/DOCS/0/0/2.BVK"), "props 2");
    }
    {
        // A folder holding blanks and the interpreter's characters is one
        // argument, and runs nothing else.
        const char config[] = "\\Vol; $(touch pwned) & `id`\0-\0";
        MakeSourceTree("/Vol; $(touch pwned) & `id`", "\\Vol; $(touch pwned) & `id`");
        Rig rig(config, kBVServer);
        rig.Control();
        texts +=
            Commands([&] { EXPECT_EQ(rig.source->CopyVolume(rig.target.get(), "\\DOCS"), 0); });
        EXPECT_EQ(Slurp(f_ + "/BVServer/DOCS/0/0/1.BVK"), "props 1");
        // The path is relative, so this looks in the test process's working directory.
        EXPECT_FALSE(fs::exists("pwned"));
    }
    EXPECT_EQ(texts, Golden("volcopy_copy_commands.txt"));
}

// Comparing source with copy alone would also pass if both had drifted to the same time, so the
// modification time is checked against the fixed number too.
TEST_F(VolumeCopyTest, CopiedTreesKeepTheirTimes) {
    MakeSourceTree("/BVServer", "\\BVServer");
    Rig rig(kBVServer, kBVServer);
    rig.Control();
    Commands([&] {
        EXPECT_EQ(rig.source->CopyVolume(rig.target.get(), "\\DOCS"), 0);
        EXPECT_EQ(rig.source->CopyVolume(rig.target.get(), "\\MODDOCS"), 0);
    });
    for (const char* p : {"/DOCS/0/0/1.BVK", "/DOCS/0/0/1.IMG", "/MODDOCS/2.BVK", "/DOCS/0/0",
                          "/DOCS/0", "/DOCS", "/MODDOCS"}) {
        struct stat a, b;
        ASSERT_EQ(stat((f_ + "/BVServer" + p).c_str(), &a), 0) << p;
        ASSERT_EQ(stat((e_ + "/BVServer" + p).c_str(), &b), 0) << p;
        EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec) << p;
        EXPECT_EQ(a.st_atim.tv_sec, b.st_atim.tv_sec) << p;
        // A dot in the path marks a file: "/MODDOCS/2.BVK" must show 900000000, while "/DOCS/0/0"
        // has none and must show 900000100.
        EXPECT_EQ(a.st_mtim.tv_sec,
                  std::string(p).find('.') != std::string::npos ? 900000000 : 900000100)
            << p;
    }
}

// The setting has to hold two %s fields, for source and target. None, three, or a %d is answered
// with 12580, whereas a well-formed command that fails or cannot be started hands back its own
// code.
TEST_F(VolumeCopyTest, ASettingThatIsNoCopyCommandIs12580) {
    MakeSourceTree("/BVServer", "\\BVServer");
    Rig rig(kBVServer, kBVServer);
    rig.Control();
    struct Case {
        const char* setting;
        LONG status;
    } cases[] = {
        {"", 12580},
        {"xcopy %s %s %s", 12580},
        {"xcopy %s %d", 12580},
        {"xcopy %s %s /Z", 4},  // xcopy's own refusal comes back as the status
        {"nosuchprogram %s %s", static_cast<LONG>(ERROR_FILE_NOT_FOUND)},
    };
    for (const Case& k : cases) {
        // The setting is looked up at the time of the copy, so one Rig can serve all cases.
        Settings::HSM::BackupCommand.SetText(k.setting);
        Commands([&] {
            EXPECT_EQ(rig.source->CopyVolume(rig.target.get(), "\\DOCS"), k.status) << k.setting;
        });
    }
    EXPECT_FALSE(fs::exists(f_ + "/BVServer/DOCS"));
}

// These breaches of a precondition end the process with a report instead of returning a status.
// The report texts are matched as the program spells them, "controled" included.
TEST_F(VolumeCopyTest, CopiesOutsideAnAgentsControlOrADriveAreFatal) {
    MakeSourceTree("/BVServer", "\\BVServer");
    struct Case {
        const char* name;
        std::function<void(Rig&)> run;
        const char* report;
    } cases[] = {
        {"source without agent", [](Rig& r) { r.source->CopyVolume(r.target.get(), "\\DOCS"); },
         "volume is not controled by agent"},
        {"target out of its drive",
         [](Rig& r) {
             // Control has to come first here. Without an agent the copy would stop at the agent
             // check, as the first case shows, and the mount check would not be reached.
             r.Control();
             r.f().SetVolume(nullptr);
             r.source->CopyVolume(r.target.get(), "\\DOCS");
         },
         "backup mismount"},
        {"tape backup without agent", [](Rig& r) { r.source->BackupToTape("TAPE", FALSE); },
         "volume is not controled by agent"},
        {"erase out of the drive",
         [](Rig& r) {
             // No agent holds the target in this case either, so EraseVolume must test for the
             // mount before it tests for the agent to give this report.
             r.f().SetVolume(nullptr);
             r.target->EraseVolume(FALSE);
         },
         "the volume is not mounted"},
        {"erase without agent", [](Rig& r) { r.target->EraseVolume(FALSE); },
         "volume is not controled by agent"},
    };
    for (const Case& c : cases) {
        // The statement runs in a child process, so the Rig is built inside it and the parent's
        // state stays untouched. The source tree is made once, outside, and found by each child.
        EXPECT_DEATH(
            {
                TraceReportsToStderr();
                Rig rig(kBVServer, kBVServer);
                c.run(rig);
            },
            c.report)
            << c.name;
    }
}

// ---- Erase and the copied record ----------------------------------------------

TEST_F(VolumeCopyTest, ABackupToABlankMediumNamesTheTargetAndKeepsTheSourcesContents) {
    MakeSourceTree("/BVServer", "\\BVServer");
    Rig rig(kBVServer, kBVServer);
    rig.Control();
    // The serial number the drive answers for its medium, which the next
    // mount checks.
    const DWORD fSerial = rig.f().serialNumber;
    // The agents' sequence: erase the target, copy both trees, rewrite its record.
    const std::string texts = Commands([&] {
        EXPECT_EQ(rig.target->EraseVolume(FALSE), 0);
        EXPECT_EQ(rig.source->CopyVolume(rig.target.get(), "\\DOCS"), 0);
        EXPECT_EQ(rig.source->CopyVolume(rig.target.get(), "\\MODDOCS"), 0);
        // The two copied trees do not include the record, which lies beside them, so this call
        // completes it on the target. FALSE leaves the database row alone, which matters because
        // this test opens no database.
        EXPECT_EQ(rig.target->UpdateCopiedConfig(rig.source.get(), FALSE), 0);
    });
    const VolumeConfig r = RecordAt(f_ + "/BVServer/BVTQVOL.CFG");
    EXPECT_STREQ(r.volumeName, "BACKUP01");
    EXPECT_STREQ(r.volsetName, "Backups");
    EXPECT_STREQ(r.rootFolder, "\\BVServer");
    // The number comes from the drive's medium, replacing the kTargetSerial that Rig gave the
    // volume.
    EXPECT_EQ(r.serialNumber, fSerial);
    EXPECT_EQ(rig.target->GetSerialNumber(), fSerial);
    // The source's contents: its space, image number and document count.
    EXPECT_EQ(r.lastImageNumber, 2u);
    EXPECT_EQ(r.documentCount, 2u);
    EXPECT_EQ(r.space, SourceRecord("\\BVServer").space);
    EXPECT_EQ(r.stamp, kSourceStamp);
    EXPECT_EQ(rig.target->GetImageNumber(), 2u);
    EXPECT_EQ(rig.target->UnsavedRowChanges(), 0u);
    EXPECT_EQ(rig.target->GetState(), VOLUME_STATE_IN_DRIVE);
    EXPECT_EQ(Slurp(f_ + "/BVServer/DOCS/0/0/1.IMG"), std::string(100000, 'i'));
    EXPECT_EQ(texts, Golden("volcopy_agent_backup_commands.txt"));
}

// Runs the erase, copy and record update again with a database connected and the row flag set,
// then makes a row write fail to see that the status is passed on.
TEST_F(VolumeCopyTest, TheCopysRowIsUpdatedAndAFailedWriteReturned) {
    MakeSourceTree("/BVServer", "\\BVServer");
    std::string error;
    ASSERT_EQ(UseEmbeddedEngineDatabase("qe", &error), ERROR_SUCCESS) << error;
    ASSERT_EQ(qeConnect(nullptr, nullptr, TRUE), 0u);
    {
        Rig rig(kBVServer, kBVServer);
        rig.Control();
        // Puts a row with kTargetSerial into the table first, so that the later query shows an
        // update of an existing row.
        ASSERT_EQ(rig.target->WriteRow(TRUE, TRUE), 0);
        Commands([&] {
            EXPECT_EQ(rig.target->EraseVolume(TRUE), 0);
            EXPECT_EQ(rig.source->CopyVolume(rig.target.get(), "\\DOCS"), 0);
            EXPECT_EQ(rig.target->UpdateCopiedConfig(rig.source.get(), TRUE), 0);
        });
        std::vector<VolInfo> rows(4);
        DWORD total = 0, returned = 0;
        // There is room for four rows although one is expected, so a second row added by mistake
        // would show up in the count.
        ASSERT_EQ(VolumeSet::QueryVolumeInfo("Backups", nullptr, rows.data(), 4, &total, &returned),
                  0);
        ASSERT_EQ(returned, 1u);
        EXPECT_STREQ(rows[0].volumeName, "BACKUP01");
        EXPECT_EQ(rows[0].serialNumber, rig.target->GetSerialNumber());
        EXPECT_NE(rows[0].serialNumber, kTargetSerial);
        EXPECT_EQ(FileTimeToQuad(rows[0].timeLastModified), kSourceStamp);
        EXPECT_EQ(rig.target->UnsavedRowChanges(), 0u);
    }
    {
        // A row that cannot be written: the status comes back, the changes
        // stay counted for the next flush.
        VolumeSet broken("Back\tups");
        // No Rig is used here, so the drive, its folder and the volume are set up by hand.
        FakeDrive g("G:", kBVServer);
        fs::create_directories(HomePath("drives/G/BVServer"));
        TestVolumePtr v = MakeTestVolume("BACKUP02", &broken);
        v->SetRootFolder("\\BVServer");
        g.SetVolume(v.get());
        Commands([&] { EXPECT_EQ(v->UpdateCopiedConfig(nullptr, TRUE), 12546); });
        EXPECT_GT(v->UnsavedRowChanges(), 0u);
        // v is destroyed before g, as locals go in reverse order, so the drive must let go of the
        // volume first.
        g.SetVolume(nullptr);
    }
    // Both blocks have ended, so their volumes are gone before the connection they used is closed.
    qeDisconnect();
    delete qeProcess;
}

TEST_F(VolumeCopyTest, AFolderDriveIsErasedByRemovingTheVolumesTrees) {
    MakeSourceTree("/BVServer", "\\BVServer");
    // An earlier copy of BACKUP01 on F:.
    VolumeConfig old = SourceRecord("\\BVServer");
    // The old record must carry the target's own names. With the names of another volume the erase
    // would be refused, as AnEarlierCopyWithABrokenRecordIsNotErased shows.
    SetVolumeConfigText(old.volumeName, sizeof old.volumeName, "BACKUP01");
    SetVolumeConfigText(old.volsetName, sizeof old.volsetName, "Backups");
    WriteRecord(f_ + "/BVServer/BVTQVOL.CFG", old);
    Write(f_ + "/BVServer/DOCS/0/0/9.BVK", "old copy");
    Write(f_ + "/BVServer/MODDOCS/9.BVK", "old change");
    Write(f_ + "/Other/kept.txt", "not the volume's");
    Rig rig(kBVServer, kBVServer);
    rig.Control();
    // No command is expected: with the default setting, erasing a folder drive removes the
    // volume's trees directly. Files outside the volume's folder have to survive.
    EXPECT_EQ(Commands([&] { EXPECT_EQ(rig.target->EraseVolume(FALSE), 0); }), "");
    EXPECT_FALSE(fs::exists(f_ + "/BVServer/DOCS"));
    EXPECT_FALSE(fs::exists(f_ + "/BVServer/MODDOCS"));
    EXPECT_EQ(Slurp(f_ + "/Other/kept.txt"), "not the volume's");
    // A fresh record: the target's names, nothing in it.
    const VolumeConfig r = RecordAt(f_ + "/BVServer/BVTQVOL.CFG");
    EXPECT_STREQ(r.volumeName, "BACKUP01");
    EXPECT_STREQ(r.volsetName, "Backups");
    // Compares exactly four characters, so the check does not rely on a terminator after them.
    EXPECT_EQ(std::string(r.revision, 4), "0101");
    EXPECT_EQ(r.lastImageNumber, VOLCFG_NO_IMAGE);
    EXPECT_EQ(r.openIntents, 0u);
    EXPECT_EQ(r.flags & VOLCFG_FLAG_BACKUP, 0u);
}

// EraseVolume repeats a failing preparation until it succeeds or the tries run out, and then
// returns the exit code of the last run.
TEST_F(VolumeCopyTest, ThePreparationRunsUpToTryBackupPrepareTimes) {
    MakeSourceTree("/BVServer", "\\BVServer");
    Settings::HSM::BackupPrepare.SetText("prepare %s /Q");
    // The handler captures nothing, so the counters it shares with the test are static and are
    // reset for every case.
    static int runs;
    static int failures;
    RegisterCommandHandler("prepare", [](const std::vector<std::string>& args) {
        EXPECT_EQ(args, (std::vector<std::string>{"F:", "/Q"}));
        // With failures at 2, runs 1 and 2 end with 7 and run 3 with 0. Given three tries the
        // erase succeeds after three runs; given two it returns 7.
        return DWORD(++runs <= failures ? 7 : 0);
    });
    struct Case {
        DWORD tries;
        int failing;
        LONG status;
        int runs;
    } cases[] = {
        {3, 2, 0, 3}, {2, 2, 7, 2}, {5, 0, 0, 1}, {0, 1, 7, 1},  // at least one run
    };
    for (const Case& k : cases) {
        Rig rig(kBVServer, kBVServer);
        rig.Control();
        Settings::HSM::TryBackupPrepare.SetNumber(k.tries);
        runs = 0;
        failures = k.failing;
        const std::string texts =
            Commands([&] { EXPECT_EQ(rig.target->EraseVolume(FALSE), k.status) << k.tries; });
        EXPECT_EQ(runs, k.runs) << k.tries;
        std::string expected;
        for (int i = 0; i < k.runs; ++i) expected += "cmd /c echo | prepare F: /Q\n";
        EXPECT_EQ(texts, expected) << k.tries;
        // The fresh record is written after a successful preparation and must be absent after a
        // failed one.
        EXPECT_EQ(fs::exists(f_ + "/BVServer/BVTQVOL.CFG"), k.status == 0) << k.tries;
        // Removes the record just written, so the next case starts on a blank target again.
        fs::remove_all(f_ + "/BVServer");
    }
}

// With no preparation set, the old files stay and the volume keeps its serial number, yet a fresh
// record with the target's name is still written.
TEST_F(VolumeCopyTest, EmptyBackupPrepareErasesNothing) {
    MakeSourceTree("/BVServer", "\\BVServer");
    Write(f_ + "/BVServer/DOCS/0/0/9.BVK", "left");
    Settings::HSM::BackupPrepare.SetText("");
    Rig rig(kBVServer, kBVServer);
    rig.Control();
    EXPECT_EQ(Commands([&] { EXPECT_EQ(rig.target->EraseVolume(FALSE), 0); }), "");
    EXPECT_EQ(Slurp(f_ + "/BVServer/DOCS/0/0/9.BVK"), "left");
    EXPECT_STREQ(RecordAt(f_ + "/BVServer/BVTQVOL.CFG").volumeName, "BACKUP01");
    EXPECT_EQ(rig.target->GetSerialNumber(), kTargetSerial);
}

// The existing record is checked before anything is removed, so in all three cases the file under
// DOCS must still be there afterwards. A record of the wrong length gets a different status from
// one that has full length but unacceptable contents.
TEST_F(VolumeCopyTest, AnEarlierCopyWithABrokenRecordIsNotErased) {
    MakeSourceTree("/BVServer", "\\BVServer");
    struct Case {
        const char* name;
        std::function<std::vector<BYTE>()> record;
        LONG status;
    } cases[] = {
        {"cut record", [] { return std::vector<BYTE>(100, 1); }, HSM_ERROR_BACKUP_INVALID},
        {"torn record",
         [] {
             VolumeConfig r = SourceRecord("\\BVServer");
             SetVolumeConfigText(r.volumeName, sizeof r.volumeName, "BACKUP01");
             SetVolumeConfigText(r.volsetName, sizeof r.volsetName, "Backups");
             std::vector<BYTE> b = Encoded(r);
             // Flips one bit of a record that is otherwise right for BACKUP01, so the refusal can
             // only come from the damage and not from the names.
             b[2004] ^= 1;
             return b;
         },
         HSM_ERROR_VOLCFG_INVALID},
        {"another volume's record", [] { return Encoded(SourceRecord("\\BVServer")); },
         HSM_ERROR_VOLCFG_INVALID},
    };
    for (const Case& c : cases) {
        const std::vector<BYTE> bytes = c.record();
        fs::create_directories(f_ + "/BVServer/DOCS");
        std::ofstream(f_ + "/BVServer/BVTQVOL.CFG", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        Write(f_ + "/BVServer/DOCS/kept", "kept");
        Rig rig(kBVServer, kBVServer);
        rig.Control();
        Commands([&] { EXPECT_EQ(rig.target->EraseVolume(FALSE), c.status) << c.name; });
        EXPECT_EQ(Slurp(f_ + "/BVServer/DOCS/kept"), "kept") << c.name;
    }
}

// A refused record must not leave the target half changed: its name and set are compared with what
// they were before the call.
TEST_F(VolumeCopyTest, ACopiedRecordThatIsNotSoundIsRefused) {
    MakeSourceTree("/BVServer", "\\BVServer");
    Rig rig(kBVServer, kBVServer);
    rig.Control();
    // The source's record is cut: the copy carries a record that cannot be read.
    std::vector<BYTE> cut = Encoded(SourceRecord("\\BVServer"));
    cut.resize(1000);
    // The record is damaged after Control, which needs a sound one to read. 1000 bytes is less
    // than the full record, which reaches past offset 2004.
    std::ofstream(e_ + "/BVServer/BVTQVOL.CFG", std::ios::binary)
        .write(reinterpret_cast<const char*>(cut.data()), cut.size());
    fs::create_directories(f_ + "/BVServer");
    Commands([&] {
        EXPECT_EQ(rig.target->UpdateCopiedConfig(rig.source.get(), FALSE),
                  HSM_ERROR_VOLCFG_INVALID);
    });
    // The target keeps its own names.
    EXPECT_STREQ(rig.target->GetName(), "BACKUP01");
    EXPECT_STREQ(rig.target->GetVolsetName(), "Backups");
}

// The file is copied as it is and not decoded, which is why plain text can stand in for a record
// here. Null means the volume's own folder; otherwise the given folder is used, and a missing one
// is reported as ERROR_PATH_NOT_FOUND. No agent is needed.
TEST_F(VolumeCopyTest, TheRecordSavedInDocsBecomesTheLiveOne) {
    MakeSourceTree("/BVServer", "\\BVServer");
    Write(e_ + "/BVServer/DOCS/BVTQVOL.CFG", "saved record");
    Rig rig(kBVServer, kBVServer);
    EXPECT_EQ(rig.source->RestoreConfigFromDocs(nullptr), 0);
    EXPECT_EQ(Slurp(e_ + "/BVServer/BVTQVOL.CFG"), "saved record");
    Write(f_ + "/Restored/DOCS/BVTQVOL.CFG", "restored record");
    EXPECT_EQ(rig.source->RestoreConfigFromDocs("F:\\Restored"), 0);
    EXPECT_EQ(Slurp(f_ + "/Restored/BVTQVOL.CFG"), "restored record");
    EXPECT_EQ(rig.source->RestoreConfigFromDocs("F:\\Nowhere"),
              static_cast<LONG>(ERROR_PATH_NOT_FOUND));
}

// ---- Backups -------------------------------------------------------------------

class VolumeBackupTest : public VolumeCommandTest {};

// The second label holds a semicolon, quotes and a command substitution, and has to arrive on the
// tape unchanged as one argument.
TEST_F(VolumeBackupTest, TapeBackupsRunTheirTemplatesWithAndWithoutAppend) {
    MakeSourceTree("/BVServer", "\\BVServer");
    Rig rig(kBVServer, kBVServer);
    rig.Control();
    const std::string label = "VOL001;$(touch pwned) \"q\"";
    const std::string texts = Commands([&] {
        EXPECT_EQ(rig.source->BackupToTape("VOL001", FALSE), 0);
        EXPECT_EQ(rig.source->BackupToTape(label.c_str(), TRUE), 0);
    });
    EXPECT_EQ(texts, Golden("volcopy_tape_commands.txt"));
    std::unique_ptr<Tape> tape;
    ASSERT_EQ(OpenTape("", &tape), ERROR_SUCCESS);
    std::vector<TapeSetInfo> sets;
    ASSERT_EQ(tape->ListSets(&sets), ERROR_SUCCESS);
    // Two sets, with the first still in front, show that the appending backup did not overwrite
    // the earlier one.
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].label, "VOL001");
    EXPECT_EQ(sets[1].label, label);
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(e_ + "/BVServer/DOCS/BVTQVOL.CFG"));
}

// BackupToTape places a copy of the live record in DOCS for the duration of the command, so the
// tape carries it along. RestoreConfigFromDocs is the way back.
TEST_F(VolumeBackupTest, TheRecordIsInDocsOnlyWhileTheTapeCommandRuns) {
    MakeSourceTree("/BVServer", "\\BVServer");
    static std::string root;
    root = e_ + "/BVServer";
    static DWORD exitCode;
    // This handler runs in the middle of BackupToTape, the one moment at which the temporary copy
    // can be seen. It takes its inputs from statics because it captures nothing.
    RegisterCommandHandler("ntbackup", [](const std::vector<std::string>& args) {
        EXPECT_EQ(args.back(), "TAPE");
        EXPECT_EQ(Slurp(root + "/DOCS/BVTQVOL.CFG"), Slurp(root + "/BVTQVOL.CFG"));
        return exitCode;
    });
    Rig rig(kBVServer, kBVServer);
    rig.Control();
    // A failing exit code must be returned as the status, and the temporary record must be removed
    // then too.
    for (DWORD code : {0u, 3u}) {
        exitCode = code;
        Commands([&] { EXPECT_EQ(rig.source->BackupToTape("TAPE", FALSE), LONG(code)); });
        EXPECT_FALSE(fs::exists(root + "/DOCS/BVTQVOL.CFG")) << code;
    }
}

// The templates take %1 and %2 in their bare form. A third insert, a %2!s! format or a
// printf-style %s is refused with 12580, and no temporary record may remain in DOCS.
TEST_F(VolumeBackupTest, TapeTemplatesThatCannotRunAreRefused) {
    MakeSourceTree("/BVServer", "\\BVServer");
    Rig rig(kBVServer, kBVServer);
    rig.Control();
    struct Case {
        const char* tape;
        const char* append;
        BOOL appending;
        LONG status;
    } cases[] = {
        {"", "ntbackup backup %1 /a /d %2", TRUE, 12580},  // the plain setting decides
        {"", "ntbackup backup %1 /a /d %2", FALSE, 12580},
        {"ntbackup backup %1 /d %3", "", FALSE, 12580},
        {"ntbackup backup %1 /d %2!s!", "", FALSE, 12580},
        {"ntbackup backup %1 /d %2 %s", "", FALSE, 12580},
    };
    for (const Case& k : cases) {
        Settings::HSM::TapeBackup.SetText(k.tape);
        Settings::HSM::TapeBackupAppend.SetText(k.append);
        Commands(
            [&] { EXPECT_EQ(rig.source->BackupToTape("T", k.appending), k.status) << k.tape; });
        EXPECT_FALSE(fs::exists(e_ + "/BVServer/DOCS/BVTQVOL.CFG")) << k.tape;
    }
    // More than the formatter's 600 characters.
    Settings::HSM::TapeBackup.SetText("ntbackup backup %1 /d %2");
    // The label alone has 600 characters, so the words around it push the text over the limit. The
    // backup fails instead of running a shortened command.
    const std::string label(600, 'L');
    Commands([&] {
        EXPECT_EQ(rig.source->BackupToTape(label.c_str(), FALSE),
                  static_cast<LONG>(ERROR_INSUFFICIENT_BUFFER));
    });
}

// The target is a copy of VOL001, so its record keeps the source's names, unlike an agent's
// backup, and is told apart by the backup flag and the medium's own serial number. The volume
// label is carried over from E: as well.
TEST_F(VolumeBackupTest, TheConsoleBackupMarksTheCopyOnABlankMedium) {
    MakeSourceTree("/BVServer", "\\BVServer");
    ASSERT_TRUE(SetVolumeLabelA("E:\\", "LIVE01"));
    // The folder drive's format is refused: the medium is used unprepared.
    Settings::HSM::BackupPrepare.SetText("");
    Rig rig(kBVServer, kBVServer, Rig::CopyOfSource);
    rig.Control();
    Commands([&] { EXPECT_EQ(rig.source->BackupToDrive(rig.target.get()), 0); });
    EXPECT_EQ(stdout_, Golden("volcopy_backup_drive.txt"));
    // The target's record is the source's, marked a backup, on its medium.
    DWORD fSerial = 0;
    ASSERT_TRUE(GetVolumeInformationA("F:\\", nullptr, 0, &fSerial, nullptr, nullptr, nullptr, 0));
    const VolumeConfig r = RecordAt(f_ + "/BVServer/BVTQVOL.CFG");
    EXPECT_EQ(r.flags & VOLCFG_FLAG_BACKUP, VOLCFG_FLAG_BACKUP);
    EXPECT_STREQ(r.volumeName, "VOL001");
    EXPECT_STREQ(r.volsetName, "Archive");
    EXPECT_EQ(r.serialNumber, fSerial);
    EXPECT_NE(fSerial, kSourceSerial);
    EXPECT_EQ(rig.target->GetSerialNumber(), fSerial);
    char label[33] = {};
    ASSERT_TRUE(
        GetVolumeInformationA("F:\\", label, sizeof label, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_STREQ(label, "LIVE01");
    EXPECT_EQ(Slurp(f_ + "/BVServer/DOCS/0/0/1.IMG"), std::string(100000, 'i'));
}

// The backup flag alone is not enough: the record on the medium must also name the volume being
// backed up. The foreign record has to be left in place.
TEST_F(VolumeBackupTest, TheConsoleBackupRefusesAnotherVolumesMedium) {
    MakeSourceTree("/BVServer", "\\BVServer");
    VolumeConfig other = SourceRecord("\\BVServer");
    SetVolumeConfigText(other.volumeName, sizeof other.volumeName, "VOL999");
    other.flags = VOLCFG_FLAG_BACKUP;
    WriteRecord(f_ + "/BVServer/BVTQVOL.CFG", other);
    Rig rig(kBVServer, kBVServer, Rig::CopyOfSource);
    rig.Control();
    Commands([&] { EXPECT_EQ(rig.source->BackupToDrive(rig.target.get()), HSM_ERROR_GENERAL); });
    EXPECT_NE(stdout_.find("Drive F: does not contain a valid backup copy of VOL001.\n"),
              std::string::npos)
        << stdout_;
    EXPECT_STREQ(RecordAt(f_ + "/BVServer/BVTQVOL.CFG").volumeName, "VOL999");
}

// An exit code of 4 ends the backup before any copying and becomes the returned status. One
// command line in the trace shows that it was not tried again.
TEST_F(VolumeBackupTest, APreparationEndingWith4CopiesNothing) {
    MakeSourceTree("/BVServer", "\\BVServer");
    Settings::HSM::BackupPrepare.SetText("prepare %s /Q");
    RegisterCommandHandler("prepare", [](const std::vector<std::string>&) { return DWORD{4}; });
    Rig rig(kBVServer, kBVServer, Rig::CopyOfSource);
    rig.Control();
    const std::string texts =
        Commands([&] { EXPECT_EQ(rig.source->BackupToDrive(rig.target.get()), 4); });
    EXPECT_EQ(texts, "cmd /c echo | prepare F: /Q\n");
    // The command text goes to the console as well as to the trace.
    EXPECT_EQ(stdout_,
              "Erasing backup volume in drive F: (C0-FFEE)\n"
              "cmd /c echo | prepare F: /Q\n"
              "Error 0x4 from format command.\n");
    EXPECT_TRUE(fs::is_empty(f_));
}

// BackupToDrive does run the default format on a folder drive, unlike EraseVolume, which removes
// the trees itself. The format fails with 1, and F: must stay empty.
TEST_F(VolumeBackupTest, TheDefaultFormatOfAFolderDriveIsRefused) {
    MakeSourceTree("/BVServer", "\\BVServer");
    Rig rig(kBVServer, kBVServer, Rig::CopyOfSource);
    rig.Control();
    Commands([&] { EXPECT_EQ(rig.source->BackupToDrive(rig.target.get()), 1); });
    EXPECT_EQ(stdout_,
              "Erasing backup volume in drive F: (C0-FFEE)\n"
              "cmd /c echo | format F: /Q\n"
              "Error 0x1 from format command.\n");
    EXPECT_TRUE(fs::is_empty(f_));
}

// ---- Backups onto emulated optical media -----------------------------------------

// F: is an emulated optical drive holding side 1 of cartridge BACKUP;
// VOL001 is on E:'s root, as a cartridge side's volume is.
class VolumeBackupOptical : public VolumeCommandTest {
  protected:
    // Set as the medium's next serial number, so finding it on the medium or in a record shows
    // that a format took place.
    static constexpr DWORD kNewSerial = 0x5EED0001;
    // The order matters: the base class makes a folder for F:, which has to go before the emulated
    // drive takes the letter, and drive and cartridge must both exist before one is inserted into
    // the other.
    void SetUp() override {
        VolumeCommandTest::SetUp();
        fs::remove_all(f_);  // the emulated drive takes the letter
        InstallEmulatedDrives();
        JukeDrive d;
        d.letter = "F:";
        d.port = 1;
        d.target = 6;
        d.number = 5;
        std::string why;
        ASSERT_EQ(JukeDriveCreate(d, &why), ERROR_SUCCESS) << why;
        ASSERT_EQ(JukeCartridgeCreate("BACKUP", 2, &why), ERROR_SUCCESS) << why;
        ASSERT_EQ(JukeDriveInsert("F:", "BACKUP", 1, &why), ERROR_SUCCESS) << why;
        MakeSourceTree("", "\\");
        ASSERT_TRUE(SetVolumeLabelA("E:\\", "LIVE01"));
    }
    // The provider and the opener are set for the whole process, so they are taken out again for
    // the tests that follow.
    void TearDown() override {
        SetDriveProvider(nullptr);
        SetDeviceOpener(nullptr);
    }
    // Puts side 1 into a given state before a backup. A file system is named only for a formatted
    // side, so the partitioned one counts as blank.
    static void Side(JukeMediumState state, DWORD serial) {
        JukeMedium m;
        m.state = state;
        m.fileSystem = state == JukeMediumState::Formatted ? "FAT" : "";
        m.serial = serial;
        m.nextSerial = kNewSerial;
        std::string why;
        ASSERT_EQ(JukeMediumWrite("BACKUP", 1, m, &why), ERROR_SUCCESS) << why;
    }
    // The folder that holds the files of side 1, which lets a test place or read a record without
    // going through the drive.
    static std::string Tree() { return JukeMediumTree("BACKUP", 1); }
};

TEST_F(VolumeBackupOptical, ABlankMediumIsFormattedAndGetsAMarkedCopy) {
    // Partitioned and no file system: blank. The default preparation formats it.
    Side(JukeMediumState::Partitioned, 0);
    Rig rig(kRootFolder, kRootFolder, Rig::CopyOfSource);
    rig.Control();
    // Kept in a variable rather than checked inside the lambda, because stdout_, used in the
    // failure message, is filled only once Commands has returned. It starts at -1 so that an
    // operation that did not run cannot pass for a success.
    LONG status = -1;
    const std::string texts =
        Commands([&] { status = rig.source->BackupToDrive(rig.target.get()); });
    EXPECT_EQ(status, 0) << stdout_;
    EXPECT_EQ(texts, "cmd /c echo | format F: /Q\ncmd /c echo | xcopy E: F: /E /I /F\n") << stdout_;
    JukeMedium m;
    ASSERT_EQ(JukeMediumRead("BACKUP", 1, &m), ERROR_SUCCESS);
    EXPECT_EQ(m.state, JukeMediumState::Formatted);
    EXPECT_EQ(m.serial, kNewSerial);
    EXPECT_EQ(m.label, "LIVE01");
    // The record: the backup flag, the medium's serial number, the source's names.
    const VolumeConfig r = RecordAt(Tree() + "/BVTQVOL.CFG");
    EXPECT_EQ(r.flags & VOLCFG_FLAG_BACKUP, VOLCFG_FLAG_BACKUP);
    EXPECT_EQ(r.serialNumber, kNewSerial);
    EXPECT_STREQ(r.volumeName, "VOL001");
    EXPECT_STREQ(r.volsetName, "Archive");
    EXPECT_EQ(r.lastImageNumber, 2u);
    EXPECT_EQ(rig.target->GetSerialNumber(), kNewSerial);
    EXPECT_EQ(Slurp(Tree() + "/DOCS/0/0/1.IMG"), std::string(100000, 'i'));
    EXPECT_EQ(Slurp(Tree() + "/MODDOCS/2.BVK"), "props 2, changed");

    // Once more onto its own earlier copy, the live volume unchanged since:
    // accepted, formatted anew. The copy's stamp is the live volume's time.
    EXPECT_EQ(r.stamp, kSourceStamp);
    // Volume, medium and record are brought to the same serial number, as they would be for an
    // earlier copy. The record is written after Side has set the medium's state.
    rig.target->SetSerialNumber(kNewSerial);
    Side(JukeMediumState::Formatted, kNewSerial);
    WriteRecord(Tree() + "/BVTQVOL.CFG", r);
    Commands([&] { status = rig.source->BackupToDrive(rig.target.get()); });
    EXPECT_EQ(status, 0) << stdout_;
    EXPECT_EQ(RecordAt(Tree() + "/BVTQVOL.CFG").serialNumber, kNewSerial);
}

// The medium is sound and its record is flagged as a backup, but of VOL999. Empty command texts
// and the unchanged serial number show that the refusal comes before the format.
TEST_F(VolumeBackupOptical, AMediumWithAnotherVolumesBackupIsRefused) {
    Side(JukeMediumState::Formatted, 0x0DD0BEEF);
    VolumeConfig other = SourceRecord("\\");
    SetVolumeConfigText(other.volumeName, sizeof other.volumeName, "VOL999");
    other.flags = VOLCFG_FLAG_BACKUP;
    other.serialNumber = 0x0DD0BEEF;
    WriteRecord(Tree() + "/BVTQVOL.CFG", other);
    Rig rig(kRootFolder, kRootFolder, Rig::CopyOfSource);
    rig.Control();
    EXPECT_EQ(Commands([&] {
                  EXPECT_EQ(rig.source->BackupToDrive(rig.target.get()), HSM_ERROR_GENERAL);
              }),
              "");
    // The status is printed in hex: 0x312F is 12591 in the decimal form used for other statuses in
    // these tests. The call itself returns HSM_ERROR_GENERAL.
    EXPECT_EQ(stdout_,
              "Error 0x312F reading backup volcfg file.\n"
              "Drive F: does not contain a valid backup copy of VOL001.\n");
    JukeMedium m;
    ASSERT_EQ(JukeMediumRead("BACKUP", 1, &m), ERROR_SUCCESS);
    EXPECT_EQ(m.serial, 0x0DD0BEEFu);  // not formatted
    EXPECT_STREQ(RecordAt(Tree() + "/BVTQVOL.CFG").volumeName, "VOL999");
}

}  // namespace
