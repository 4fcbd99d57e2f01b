// ctest-labels: peer
// ctest-lock: port3260
// Volumes backed up onto an outside SSC tape: Debian's tgtd serving a tape
// image over iSCSI on loopback. Two volumes go onto the tape, the second
// appended; the sets are read back with tqtape and listed with GNU tar;
// one is restored into a folder and recovered as its volume.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "hss/mednt.h"
#include "hss/volinfo.h"
#include "hss/volrow.h"
#include "platform/drives.h"
#include "platform/errors.h"
#include "support/fatal_trace.h"
#include "support/program_runner.h"
#include "support/qe_database.h"
#include "support/tape_support.h"
#include "support/tgtd.h"
#include "tqqe/qeprocess.h"
#include "volume_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr char kTarget[] = "iqn.2026-12.test:voltape";
constexpr char kTgtimg[] = "/usr/sbin/tgtimg";
constexpr ULONGLONG kStamp = 0x01D9000000000000ull;
constexpr time_t kFileTime = 900000000;  // 1998-07-09 16:00:00 UTC

// The address of this int gives kAgent a unique pointer that is not null, with no Agent object
// behind it. It serves as an identity when control of a volume is taken and resigned, so code
// reached from here must not follow it.
int agentToken;
Agent* const kAgent = reinterpret_cast<Agent*>(&agentToken);

// Set as the storage start function, it reports success for whatever level is asked and starts
// nothing.
LONG Started(DWORD) {
    return 0;
}

// Writes one file of a volume with fixed access and modification times, so that the tar listing
// can be compared as text. The stream is a temporary that closes at the end of its statement; the
// times have to be set after that, since a later flush would bring the current time back.
void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    const struct timespec times[2] = {{kFileTime, 0}, {kFileTime, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A volume of Archive on its drive's "\BVServer", with its record, files and
// VOLUME row, under an agent's control with both modes off.
struct TapedVolume {
    // Puts the record and files on the disk before the volume reads them, then writes the row, and
    // takes the agent's control before switching the modes off. The root must be the host folder
    // behind the drive's "\BVServer", or ReadConfig finds no record there.
    TapedVolume(const char* name, const char* driveName, VolumeSet* set, const std::string& root,
                size_t imageBytes)
        : drive(driveName), volume(MakeTestVolume(name, set)) {
        VolumeConfig r;
        SetVolumeConfigText(r.volumeName, sizeof r.volumeName, name);
        SetVolumeConfigText(r.volsetName, sizeof r.volsetName, "Archive");
        SetVolumeConfigText(r.rootFolder, sizeof r.rootFolder, "\\BVServer");
        r.lastImageNumber = 1;
        r.documentCount = 1;
        r.stamp = r.stampCopy = kStamp;
        // The used space equals the size of 1.IMG, so the recovered record of VOL002 can be
        // checked against 70000.
        r.space.ungroomedBoth = uquad::FromQuad(imageBytes);
        r.space.maxCreates = r.space.maxAllowed = uquad::FromQuad(1ull << 30);
        std::vector<BYTE> bytes(VOLCFG_BYTES);
        EncodeVolumeConfig(r, bytes.data());
        fs::create_directories(root + "/MODDOCS");
        std::ofstream(root + "/BVTQVOL.CFG", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        Write(root + "/DOCS/0/0/1.IMG", std::string(imageBytes, 'i'));
        // The length shows up in the tar listing: 9 characters and the 6 of VOL002 give 15 bytes.
        Write(root + "/DOCS/0/0/1.BVK", std::string("props of ") + name);
        Write(root + "/MODDOCS/2.BVK", "changed");

        volume->SetRootFolder("\\BVServer");
        drive.SetVolume(volume.get());
        BOOL invalid = TRUE;
        EXPECT_EQ(volume->ReadConfig(FALSE, &invalid, FALSE), 0);
        EXPECT_FALSE(invalid);
        EXPECT_EQ(volume->WriteRow(TRUE, TRUE), 0);
        EXPECT_EQ(volume->GrabExclusiveAgent(kAgent, nullptr), 0);
        EXPECT_EQ(volume->SetModes(VOLUME_MODE_OFF, VOLUME_MODE_OFF, VOLUME_WAIT_FOREVER), 0);
    }
    ~TapedVolume() {
        SettleVolume(volume.get());
        volume->ForgetRowChanges();
        volume->ResignExclusiveAgent(kAgent);
        // The volume is declared after the drive and so is destroyed first; without this the drive
        // would be left pointing at a volume that is gone.
        drive.SetVolume(nullptr);
    }
    FakeDrive drive;
    TestVolumePtr volume;
};

class VolumeBackupPeer : public HomeTest {
  protected:
    void SetUp() override {
        // A skip ends SetUp here and the test body is not run, but TearDown still is, so it has to
        // cope with a database that was not connected.
        if (!TgtdPeer::Installed())
            GTEST_SKIP()
                << "tgtd is not installed (Debian package tgt; scripts/bootstrap installs it)";
        TraceReportsToStderr();
        SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
        const std::string image = home_ / "tape.img";
        // The image has to exist before AddUnit names it as the backing store of unit 1.
        ASSERT_EQ(RunTool({kTgtimg, "--op", "new", "--device-type", "tape", "--barcode=VOLT01",
                           "--size=32", "--type=data", "--file=" + image},
                          tgtd_.log()),
                  0);
        ASSERT_TRUE(tgtd_.Start(kTarget)) << "tgtd did not start:\n" << Slurp(tgtd_.log());
        ASSERT_EQ(tgtd_.AddUnit(
                      1, {"--device-type", "tape", "--bstype", "ssc", "--backing-store=" + image}),
                  0)
            << Slurp(tgtd_.log());
        SetTapeSetting(tgtd_.Url(kTarget, 1));
        std::string error;
        ASSERT_EQ(UseEmbeddedEngineDatabase("qe", &error), ERROR_SUCCESS) << error;
        ASSERT_EQ(qeConnect(nullptr, nullptr, TRUE), 0u);
        SetStorageStartFunction(Started);
    }
    void TearDown() override {
        SetStorageStartFunction(nullptr);
        if (qeProcess) {
            qeDisconnect();
            delete qeProcess;
        }
    }

    // Uses EXPECT because ASSERT works only in functions that return void. A failing run is
    // recorded and its result still goes back to the caller.
    static ProgramResult TqTape(const std::vector<std::string>& args) {
        const ProgramResult r = RunProgram("tqtape", args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r;
    }

    TgtdPeer tgtd_{home_ / "tgtd.log"};
    VolumeSet set_{"Archive"};
};

TEST_F(VolumeBackupPeer, TwoVolumesGoOntoTheTapeAndOneIsRecoveredFromIt) {
    // Different image sizes tell the two sets apart: 70000 in the listing and in the restored file
    // points to VOL002, 50000 would point to VOL001.
    TapedVolume one("VOL001", "E:", &set_, HomePath("drives/E/BVServer"), 50000);
    TapedVolume two("VOL002", "G:", &set_, HomePath("drives/G/BVServer"), 70000);
    std::string err;
    testing::internal::CaptureStderr();
    EXPECT_EQ(one.volume->BackupToTape("VOL001", FALSE), 0);
    // TRUE asks for the set to be appended, so the list below must still show VOL001 as set 1.
    EXPECT_EQ(two.volume->BackupToTape("VOL002", TRUE), 0);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(TqTape({"list"}).out, "Set 1: VOL001\nSet 2: VOL002\n") << err;
    // The record travelled in DOCS and is gone from there again.
    EXPECT_FALSE(fs::exists(HomePath("drives/G/BVServer/DOCS/BVTQVOL.CFG")));

    // The second set's archive, listed by GNU tar itself.
    const std::string archive = home_ / "set2.tar";
    {
        const ProgramResult r = TqTape({"extract", "2", "-"});
        std::ofstream(archive, std::ios::binary) << r.out;
    }
    // tar prints modification times in the local zone, and kFileTime reads as 16:00 in UTC.
    setenv("TZ", "UTC", 1);
    const ProgramResult listed = RunPeer("tar", {"-tvf", archive});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    // Size, time and path are matched together for the files made by Write. The record is matched
    // by its path alone, as this test does not set its time.
    for (const char* entry :
         {" 70000 1998-07-09 16:00 DOCS/0/0/1.IMG\n", " 15 1998-07-09 16:00 DOCS/0/0/1.BVK\n",
          " 7 1998-07-09 16:00 MODDOCS/2.BVK\n", " DOCS/BVTQVOL.CFG\n"})
        EXPECT_NE(listed.out.find(entry), std::string::npos) << entry << "\n" << listed.out;

    // Restored into a folder of drive H:, then recovered as VOL002.
    const std::string into = HomePath("drives/H/Restored");
    fs::create_directories(into);
    TqTape({"extract", "2", into});
    EXPECT_EQ(Slurp(into + "/DOCS/0/0/1.IMG"), std::string(70000, 'i'));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const LONG recovered = MediaNT::RecoverVolume("H:\\Restored", TRUE);
    const std::string printed = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(recovered, 0) << printed << err;
    DWORD serial = 0;
    // The serial number of H: is asked for here because the printed text, the record and the row
    // must agree on it.
    ASSERT_TRUE(GetVolumeInformationA("H:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(printed.substr(0, printed.find("Volume label")),
              "\nVolume VOL002 recovered.\nMember of volset Archive\nMounted on device H:\n"
              "Volume Serial Number " +
                  SerialText(serial) + "\n");
    // The live record is the one the tape carried, now on H:'s medium.
    std::vector<BYTE> bytes(VOLCFG_BYTES);
    std::ifstream(into + "/BVTQVOL.CFG", std::ios::binary)
        .read(reinterpret_cast<char*>(bytes.data()), VOLCFG_BYTES);
    VolumeConfig r;
    DecodeVolumeConfig(bytes.data(), &r);
    EXPECT_STREQ(r.volumeName, "VOL002");
    EXPECT_EQ(r.serialNumber, serial);
    EXPECT_EQ(r.space.ungroomedBoth, uquad::FromQuad(70000));
    std::vector<VolInfo> rows(4);
    DWORD total = 0, returned = 0;
    ASSERT_EQ(VolumeSet::QueryVolumeInfo("Archive", nullptr, rows.data(), 4, &total, &returned), 0);
    // The vector has 4 entries whatever the query returned, so the count is asserted before
    // rows[1] is read.
    ASSERT_EQ(returned, 2u);
    EXPECT_STREQ(rows[1].volumeName, "VOL002");
    EXPECT_EQ(rows[1].serialNumber, serial);
}

}  // namespace
