// Optical media in an emulated drive: their media states, the preparation
// that takes them from each state up to each step (the requests the disk
// sees, the command the console runs, the reports), and identifying the
// medium in the drive: a name that differs from its record, a known volume
// on a medium of another serial number, a foreign medium, an auto-formatted
// medium's name, and a drive at another SCSI address.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "hss/device.h"
#include "hss/mednt.h"
#include "hss/volcfg.h"
#include "hss/volset.h"
#include "hss/volume.h"
#include "platform/devices.h"
#include "platform/drives.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/jukedrive.h"
#include "platform/scsi.h"
#include "support/qe_database.h"
#include "support/test_home.h"
#include "tqmisc/llist.h"
#include "tqmisc/settings.h"
#include "tqqe/qeprocess.h"
#include "one_set_accounts.h"
#include "volset_reports.h"

namespace {

// What a disk request carried, for the cases that check the bytes.
struct DiskRequest {
    DWORD code;
    // A copy of the input buffer, empty if the request had none. The sender's own buffer is gone
    // when a test looks at it.
    std::vector<BYTE> input;
};

// The emulated "\\.\PhysicalDrive<n>", with every request written down.
class RecordingDisk : public KernelObject, public DeviceControlTarget {
  public:
    // Takes over the inner handle, which the destructor closes. The log belongs to the fixture and
    // has to outlive each open disk.
    RecordingDisk(HANDLE inner, std::vector<DiskRequest>* log) : inner_(inner), log_(log) {}
    ~RecordingDisk() override { CloseHandle(inner_); }
    void Close() override {}
    // Writes the request down before anything else, so refused ones are in the log too. It then
    // answers by itself or passes the call on unchanged.
    BOOL Control(DWORD code, LPVOID input, DWORD inputSize, LPVOID output, DWORD outputSize,
                 LPDWORD returned) override {
        const BYTE* bytes = static_cast<const BYTE*>(input);
        log_->push_back({code, std::vector<BYTE>(bytes, bytes + (input ? inputSize : 0))});
        // A refused request does not reach the emulated disk, so the medium keeps the state it
        // had.
        if (refuseFormatUnit && code == IOCTL_SCSI_PASS_THROUGH) {
            // The drive takes the request and answers with a check
            // condition: medium format corrupted (3/31/00).
            SCSI_PASS_THROUGH header;
            // The answer starts as a copy of the request. The header is edited in a local copy and
            // written back last, since the byte buffer need not be aligned for the structure.
            std::memcpy(output, input, inputSize);
            std::memcpy(&header, input, sizeof header);
            header.ScsiStatus = SCSISTAT_CHECK_CONDITION;
            BYTE* sense = static_cast<BYTE*>(output) + header.SenseInfoOffset;
            // Fixed-format sense data: the response code in byte 0, the sense key in byte 2, the
            // number of further bytes in byte 7, and the code and its qualifier in bytes 12 and
            // 13.
            sense[0] = 0x70, sense[2] = 3, sense[7] = 10, sense[12] = 0x31, sense[13] = 0;
            std::memcpy(output, &header, sizeof header);
            if (returned) *returned = inputSize;
            // The call itself succeeds. The failure stands in ScsiStatus alone, so a caller that
            // looks just at the return value would miss it.
            return TRUE;
        }
        return DeviceIoControl(inner_, code, input, inputSize, output, outputSize, returned,
                               nullptr);
    }
    // Shared by all disks because each open makes a new one that a test has no access to. It
    // outlives the test too, so whoever sets it must clear it.
    static inline bool refuseFormatUnit = false;

  private:
    HANDLE inner_;
    std::vector<DiskRequest>* log_;
};

// Drive E: stands alone at port 1, target 4, physical drive 3, holding side
// 1 of cartridge CART.
class OpticalMedium : public HomeTest {
  protected:
    void SetUp() override {
        reports_ = std::make_unique<ReportCapture>(home_);
        InstallEmulatedDrives();
        // Wraps each device that opens in a recorder. A failed open is handed back as it is, with
        // nothing to record.
        SetDeviceOpener([this](const std::string& name, DWORD access, DWORD share, DWORD disposition,
                               DWORD flags) -> HANDLE {
            HANDLE inner = JukeDeviceOpen(name, access, share, disposition, flags);
            if (inner == INVALID_HANDLE_VALUE) return inner;
            return RegisterHandle(std::make_shared<RecordingDisk>(inner, &requests_));
        });
        JukeDrive d;
        d.letter = "E:";
        d.port = 1;
        d.target = 4;
        d.number = 3;
        std::string why;
        ASSERT_EQ(JukeDriveCreate(d, &why), ERROR_SUCCESS) << why;
        ASSERT_EQ(JukeCartridgeCreate("CART", 2, &why), ERROR_SUCCESS) << why;
        ASSERT_EQ(JukeDriveInsert("E:", "CART", 1, &why), ERROR_SUCCESS) << why;
    }
    void TearDown() override {
        // The opener captured this fixture, so it must not stay installed once the fixture is
        // gone.
        SetDriveProvider(nullptr);
        SetDeviceOpener(nullptr);
    }
    // Replaces the whole description of side 1, so fields not given go back to empty or 0. The
    // serial number is what the medium has now; nextSerial is what it gets when it is next
    // formatted.
    static void Side(JukeMediumState state, const char* fs = "", const char* label = "",
                     DWORD serial = 0, DWORD nextSerial = 0) {
        JukeMedium m;
        m.state = state;
        m.fileSystem = fs;
        m.label = label;
        m.serial = serial;
        m.nextSerial = nextSerial;
        std::string why;
        ASSERT_EQ(JukeMediumWrite("CART", 1, m, &why), ERROR_SUCCESS) << why;
    }
    static JukeMedium Medium() {
        JukeMedium m;
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        // After a failure the caller gets a default medium.
        EXPECT_EQ(JukeMediumRead("CART", 1, &m), ERROR_SUCCESS);
        return m;
    }
    std::vector<std::string> Texts() const { return reports_->Texts(); }

    std::unique_ptr<ReportCapture> reports_;
    // Holds the requests in the order sent, across all opens of the disk during one test.
    std::vector<DiskRequest> requests_;
};

using MediaFormat = OpticalMedium;

TEST_F(MediaFormat, TheMediaStateFollowsTheSideAndTheWishes) {
    // Asks for a label made from the medium's serial number in place of a fixed text.
    const char* serial = DEVICE_LABEL_FROM_SERIAL;
    // A null wantFs or wantLabel means no wish, so the medium cannot fall short in that point.
    struct Case {
        const char* name;
        JukeMediumState side;
        const char* fs;
        const char* label;  // the side's
        const char* wantFs;
        const char* wantLabel;
        DWORD state;
    } cases[] = {
        {"raw", JukeMediumState::Raw, "", "", "NTFS", nullptr, MEDIA_NEEDS_HARDWARE_FORMAT},
        {"unpartitioned", JukeMediumState::Unpartitioned, "", "", "NTFS", nullptr,
         MEDIA_NEEDS_PARTITION},
        {"partitioned", JukeMediumState::Partitioned, "", "", "NTFS", nullptr,
         MEDIA_NEEDS_FILE_SYSTEM},
        {"another file system", JukeMediumState::Formatted, "FAT", "", "ntfs", nullptr,
         MEDIA_NEEDS_FILE_SYSTEM},
        {"a label from the serial number", JukeMediumState::Formatted, "NTFS", "V_0001-0001",
         "NTFS", serial, MEDIA_NEEDS_LABEL},
        {"another label", JukeMediumState::Formatted, "NTFS", "DOCS", "NTFS", "ARCHIVE",
         MEDIA_NEEDS_LABEL},
        {"the label, in another case", JukeMediumState::Formatted, "NTFS", "DOCS", "NTFS", "docs",
         MEDIA_READY},
        {"no file system asked for, no label", JukeMediumState::Formatted, "FAT", "X", nullptr,
         nullptr, MEDIA_READY},
    };
    for (const Case& c : cases) {
        // The serial number stays 0 in these cases. The side labelled V_0001-0001 therefore does
        // not carry the label of its own number, which would be V_0000-0000, and still needs one.
        Side(c.side, c.fs, c.label);
        DWORD state = 0;
        EXPECT_EQ(Device::GetMediaState("E:", c.wantFs, c.wantLabel, &state), 0) << c.name;
        EXPECT_EQ(state, c.state) << c.name;
    }
    std::string why;
    ASSERT_EQ(JukeDriveEject("E:", nullptr, &why), ERROR_SUCCESS);
    // A value that is no state: it must still be there after the call, which shows that a failure
    // leaves the output alone.
    DWORD state = 99;
    EXPECT_EQ(Device::GetMediaState("E:", "NTFS", nullptr, &state),
              static_cast<LONG>(ERROR_NOT_READY));
    EXPECT_EQ(state, 99u);
}

// The preparation starts at the medium's own state or at "highest", whichever is lower, and goes
// on from there. A formatted medium that needs step 3 but is given 2 is partitioned first; a ready
// one does nothing at 5 and gets its label again at 4.
TEST_F(MediaFormat, EachStateIsBroughtUpToTheHighestStep) {
    const char* serial = DEVICE_LABEL_FROM_SERIAL;
    const std::string hardware = "Hardware Formatting volume in drive E:";
    const std::string partition = "Partitioning volume in drive E:";
    const std::string fileSystem = "File system Formatting volume in drive E:";
    // The partition flag and the file system can end the work early. Without the flag an
    // unpartitioned medium stays as it is, and without a file system a partitioned one does, even
    // if a label was asked for.
    struct Case {
        const char* name;
        JukeMediumState side;
        const char* sideFs;
        DWORD highest;
        BOOL partition;
        const char* fs;
        const char* label;
        LONG status;
        JukeMediumState after;
        const char* afterFs;
        const char* afterLabel;
        std::vector<std::string> reports;
    } cases[] = {
        {"raw, all steps", JukeMediumState::Raw, "", 5, TRUE, "NTFS", serial, 0,
         JukeMediumState::Formatted, "NTFS", "V_1A2B-3C4D",
         {hardware, partition, fileSystem, "Setting label of volume in drive E: to V_1A2B-3C4D"}},
        {"raw, the hardware format only", JukeMediumState::Raw, "", 1, FALSE, "NTFS", serial, 0,
         JukeMediumState::Unpartitioned, "", "", {hardware}},
        {"unpartitioned, without the partition flag: nothing", JukeMediumState::Unpartitioned, "",
         5, FALSE, "NTFS", serial, 0, JukeMediumState::Unpartitioned, "", "", {}},
        {"partitioned, a file system and a label", JukeMediumState::Partitioned, "", 5, FALSE,
         "FAT", "DOCS", 0, JukeMediumState::Formatted, "FAT", "DOCS",
         {fileSystem, "Setting label of volume in drive E: to DOCS"}},
        {"partitioned, no file system asked for", JukeMediumState::Partitioned, "", 5, TRUE,
         nullptr, "DOCS", 0, JukeMediumState::Partitioned, "", "", {}},
        {"another file system, lowered to step 2", JukeMediumState::Formatted, "NTFS", 2, TRUE,
         "FAT", nullptr, 0, JukeMediumState::Formatted, "FAT", "", {partition, fileSystem}},
        {"ready, up to step 4: the label again", JukeMediumState::Formatted, "NTFS", 4, FALSE,
         "NTFS", "KEEP", 0, JukeMediumState::Formatted, "NTFS", "KEEP",
         {"Setting label of volume in drive E: to KEEP"}},
        {"ready, up to step 5: nothing", JukeMediumState::Formatted, "NTFS", 5, FALSE, "NTFS",
         "KEEP", 0, JukeMediumState::Formatted, "NTFS", "KEEP", {}},
        {"a file system other than FAT and NTFS", JukeMediumState::Partitioned, "", 5, FALSE,
         "HPFS", nullptr, TQ_ERROR_INVALID_ARGUMENT, JukeMediumState::Partitioned, "", "", {}},
        {"a file-system name that would reach a shell", JukeMediumState::Partitioned, "", 5,
         FALSE, "NTFS & del C:\\x", nullptr, TQ_ERROR_INVALID_ARGUMENT,
         JukeMediumState::Partitioned, "", "", {}},
    };
    for (const Case& c : cases) {
        // The present and the next serial number differ on purpose. The expected label V_1A2B-3C4D
        // holds the second, so it shows that the number is read after the format and not before.
        Side(c.side, c.sideFs, c.side == JukeMediumState::Formatted ? "KEEP" : "", 0x99999999,
             0x1A2B3C4D);
        // The capture keeps the reports of earlier rows, so just those added from here on are
        // compared.
        const std::size_t before = Texts().size();
        testing::internal::CaptureStdout();
        EXPECT_EQ(Device::Format("E:", c.highest, c.partition, c.fs, c.label), c.status) << c.name;
        const std::string console = testing::internal::GetCapturedStdout();
        const JukeMedium m = Medium();
        EXPECT_EQ(m.state, c.after) << c.name;
        EXPECT_EQ(m.fileSystem, c.afterFs) << c.name;
        EXPECT_EQ(m.label, c.afterLabel) << c.name;
        const std::vector<std::string> all = Texts();
        std::vector<std::string> reports(all.begin() + static_cast<long>(before), all.end());
        // Rows that fail are judged by status, medium and console; what they report is not
        // compared.
        if (c.status == 0) {
            EXPECT_EQ(reports, c.reports) << c.name;
        }
        // The table has no column for the console. Whether the format command ran follows from the
        // report that announces it.
        const bool ranFormat = std::find(c.reports.begin(), c.reports.end(), fileSystem) !=
                               c.reports.end();
        // For the FAT row this gives "format E: /u /FS:FAT" and the closing line. For the two
        // refused file-system names the console has to stay empty, which proves that no command
        // was started. The file system is read just in rows that expect a format, and those name
        // one.
        EXPECT_EQ(console, ranFormat ? std::string("cmd /c echo | format E: /u /FS:") + c.fs +
                                           "\n\nFormat complete - status 0"
                                     : "")
            << c.name;
    }
}

TEST_F(MediaFormat, TheDiskGetsFormatUnitAndAOnePartitionLayout) {
    JukeMedium big;
    // 10000 cylinders of 64 tracks, 32 sectors each, 512 bytes per sector. Sizes worked out in 32
    // bits would wrap here, which a small medium would not reveal.
    big.geometry = {10000, 64, 32, 512};  // 10 485 760 000 bytes: past 32 bits
    std::string why;
    ASSERT_EQ(JukeMediumWrite("CART", 1, big, &why), ERROR_SUCCESS);
    // With no file system asked for, the work ends after partitioning, so the log holds just the
    // requests of the first two steps.
    ASSERT_EQ(Device::Format("E:", 5, TRUE, nullptr, nullptr), 0);
    // Three requests in this order: the format, the question for the geometry, and the layout
    // worked out from the answer. The indexes below rely on it.
    ASSERT_EQ(requests_.size(), 3u);

    // FORMAT UNIT: a 6-byte command, 32 bytes of sense right behind the
    // request, 7200 s, no data phase.
    const DiskRequest& format = requests_[0];
    EXPECT_EQ(format.code, IOCTL_SCSI_PASS_THROUGH);
    // The request and its sense area travel as one buffer, which is why the size covers both and
    // the offset checked below equals the size of the header.
    ASSERT_EQ(format.input.size(), sizeof(SCSI_PASS_THROUGH) + 32);
    SCSI_PASS_THROUGH header;
    std::memcpy(&header, format.input.data(), sizeof header);
    EXPECT_EQ(header.Length, sizeof header);
    EXPECT_EQ(header.CdbLength, 6);
    // 4 is the operation code of FORMAT UNIT; the other bytes ask for no options.
    EXPECT_EQ(std::vector<BYTE>(header.Cdb, header.Cdb + 6), (std::vector<BYTE>{4, 0, 0, 0, 0, 0}));
    EXPECT_EQ(header.SenseInfoLength, 32);
    EXPECT_EQ(header.SenseInfoOffset, sizeof header);
    EXPECT_EQ(header.TimeOutValue, 7200u);
    EXPECT_EQ(header.DataIn, SCSI_IOCTL_DATA_UNSPECIFIED);
    EXPECT_EQ(header.DataTransferLength, 0u);

    EXPECT_EQ(requests_[1].code, IOCTL_DISK_GET_DRIVE_GEOMETRY);
    const DiskRequest& layout = requests_[2];
    EXPECT_EQ(layout.code, IOCTL_DISK_SET_DRIVE_LAYOUT);
    // The layout is sent with four entries although one partition is made. The size function
    // counts the header plus the given number of entries, so with 0 it also yields the offset of
    // the first entry.
    ASSERT_EQ(layout.input.size(), DriveLayoutSize(4));
    DRIVE_LAYOUT_INFORMATION drive;
    // Copies the header part alone; the entries go into an array of their own, as the structure
    // does not declare room for four.
    std::memcpy(&drive, layout.input.data(), DriveLayoutSize(0));
    EXPECT_EQ(drive.PartitionCount, 4u);
    PARTITION_INFORMATION entries[4];
    std::memcpy(entries, layout.input.data() + DriveLayoutSize(0), sizeof entries);
    // The partition starts one track in: 32 sectors of 512 bytes are 16384. The same 32 are its
    // hidden sectors, and its length is the rest of the disk, 10485743616 bytes.
    EXPECT_EQ(entries[0].StartingOffset.QuadPart, 16384);
    EXPECT_EQ(entries[0].PartitionLength.QuadPart, 10485760000LL - 16384);
    EXPECT_EQ(entries[0].HiddenSectors, 32u);
    EXPECT_EQ(entries[0].PartitionNumber, 1u);
    EXPECT_EQ(entries[0].PartitionType, 6);
    EXPECT_FALSE(entries[0].BootIndicator);
    EXPECT_TRUE(entries[0].RecognizedPartition);
    EXPECT_TRUE(entries[0].RewritePartition) << "else the disk driver writes nothing";
    // The three spare entries are empty and not marked for writing.
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(entries[i].PartitionType, 0) << i;
        EXPECT_FALSE(entries[i].RewritePartition) << i;
    }
    // Reads the result back from the medium: what was sent must also have arrived, the 64-bit
    // sizes and the signature included.
    const JukeMedium m = Medium();
    EXPECT_EQ(m.state, JukeMediumState::Partitioned);
    EXPECT_EQ(m.partitionOffset, 16384u);
    EXPECT_EQ(m.partitionLength, 10485760000ull - 16384);
    EXPECT_EQ(m.partitionType, 6);
    EXPECT_EQ(m.layoutSignature, drive.Signature);
}

// The number is written as two groups of four hex digits, the high half first, with leading zeros
// kept: 0x0000ABCD gives V_0000-ABCD.
TEST_F(MediaFormat, SerialLabelsTakeTheEightDigitForm) {
    struct Case {
        DWORD serial;
        const char* label;
    } cases[] = {{0x1A2B3C4D, "V_1A2B-3C4D"}, {0x0000ABCD, "V_0000-ABCD"}, {0xFFFF0000, "V_FFFF-0000"}};
    for (const Case& c : cases) {
        // The side already has the file system asked for, so just the label is set and the present
        // serial number remains the one that counts.
        Side(JukeMediumState::Formatted, "FAT", "OLD", c.serial);
        EXPECT_EQ(Device::Format("E:", 5, FALSE, "FAT", DEVICE_LABEL_FROM_SERIAL), 0) << c.label;
        EXPECT_EQ(Medium().label, c.label);
    }
}

TEST_F(MediaFormat, FailuresOfTheStepsAreReturned) {
    // A drive without a medium: the state cannot be read.
    std::string why;
    ASSERT_EQ(JukeDriveEject("E:", nullptr, &why), ERROR_SUCCESS);
    // Without a state there is no step to start from, so the error of the query is returned and
    // the disk gets no request.
    EXPECT_EQ(Device::Format("E:", 5, TRUE, "NTFS", nullptr), static_cast<LONG>(ERROR_NOT_READY));
    // A drive that answers FORMAT UNIT with a check condition: the request
    // went through, the command did not, and that is a failure.
    ASSERT_EQ(JukeDriveInsert("E:", "CART", 1, &why), ERROR_SUCCESS);
    RecordingDisk::refuseFormatUnit = true;
    EXPECT_EQ(Device::Format("E:", 5, TRUE, "NTFS", nullptr), static_cast<LONG>(ERROR_IO_DEVICE));
    // Cleared right after the call, since the flag would otherwise refuse the formats of later
    // tests as well.
    RecordingDisk::refuseFormatUnit = false;
    const std::vector<std::string> texts = Texts();
    // Compares the beginning of the report and leaves open what follows the closing bracket.
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
        return t.rfind("Hardware format of drive E: failed (SCSI status 02, sense key 03, sense "
                       "code 31, sense qualifier 00)",
                       0) == 0;
    })) << testing::PrintToString(Texts());
    EXPECT_EQ(Medium().state, JukeMediumState::Raw) << "no partition on an unformatted medium";
    // The refused format is the last request: neither the geometry nor a layout was sent after it.
    EXPECT_EQ(requests_.size(), 1u);
}

TEST_F(MediaFormat, ThePhysicalDriveIsTheFirstPartitionsDisk) {
    char path[64] = {};
    // The 3 in the expected path is the number SetUp gave the drive; the letter itself says
    // nothing about it.
    EXPECT_EQ(Device::GetPhysicalDriveName("E:", path, sizeof path), 0);
    EXPECT_STREQ(path, "\\\\.\\PhysicalDrive3");
    // A drive letter that is a folder of this computer names no disk.
    ASSERT_TRUE(CreateDirectoryA((home_ / "drives/G").c_str(), nullptr) ||
                GetLastError() == ERROR_ALREADY_EXISTS);
    EXPECT_EQ(Device::GetPhysicalDriveName("G:", path, sizeof path), HSM_ERROR_WIN32);
    EXPECT_EQ(reports_->Count("bad dos device string: Error %d from WIN/NT call"), 1)
        << testing::PrintToString(Texts());
}

// A backend whose disk has its volume on the second partition.
class SecondPartition : public DriveBackend {
  public:
    // Says it is a removable drive and names its device; the other calls answer "not ready".
    // Looking up the physical drive must therefore manage with the device name.
    UINT Type() override { return DRIVE_REMOVABLE; }
    DWORD QueryVolume(DriveVolumeInfo*) override { return ERROR_NOT_READY; }
    DWORD SetLabel(const std::string&) override { return ERROR_NOT_READY; }
    DWORD QuerySpace(DriveSpace*) override { return ERROR_NOT_READY; }
    DWORD DosDeviceTarget(std::string* out) override {
        *out = "\\Device\\Harddisk1\\Partition2";
        return ERROR_SUCCESS;
    }
    HANDLE Open(DWORD, DWORD, DWORD, DWORD) override {
        SetLastError(ERROR_NOT_READY);
        return INVALID_HANDLE_VALUE;
    }
};

TEST_F(MediaFormat, AnotherPartitionIsRefused) {
    auto backend = std::make_shared<SecondPartition>();
    SetDriveProvider([&](char letter) -> std::shared_ptr<DriveBackend> {
        // R is the one drive there is; other letters find none.
        return letter == 'R' ? backend : nullptr;
    });
    // The text must survive the call: a refused partition leaves the caller's buffer as it was, so
    // no name of a wrong disk gets out.
    char path[64] = "unset";
    EXPECT_EQ(Device::GetPhysicalDriveName("R:", path, sizeof path), HSM_ERROR_WIN32);
    EXPECT_STREQ(path, "unset");
    EXPECT_EQ(reports_->Count("not partition 1: Error %d from WIN/NT call"), 1)
        << testing::PrintToString(Texts());
}

// ---- Identifying the medium -------------------------------------------------

// The same drive, formatted, as optical drive E: of the storage manager,
// with an engine database for the VOLUME rows.
class OpticalDrive : public OpticalMedium {
  protected:
    // The base has to come first, as it creates the cartridge that Side writes to, and the
    // database must be in place before the connect. The serial number given here is the one the
    // medium reports in the tests below.
    void SetUp() override {
        OpticalMedium::SetUp();
        SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
        std::string error;
        ASSERT_EQ(UseEmbeddedEngineDatabase("qe", &error), ERROR_SUCCESS) << error;
        ASSERT_EQ(qeConnect(nullptr, nullptr, TRUE), 0u);
        Side(JukeMediumState::Formatted, "NTFS", "DOCS", 0x1A2B3C4D);
        SetDefaultAccountHook(&accounts_);
    }
    // Resets what belongs to the process and not to the fixture. The recover flag may still point
    // to a local variable of the test that just ended.
    void TearDown() override {
        AutoFormatFlag = 0;
        SetRecoverModeFlag(nullptr);
        SetDefaultAccountHook(nullptr);
        // Null if SetUp failed before the connect; there is nothing to disconnect then.
        if (qeProcess) {
            qeDisconnect();
            delete qeProcess;
        }
        OpticalMedium::TearDown();
    }
    // Puts a volume record straight into the root folder of the medium, past the drive, and
    // replaces the one there. This is how a test makes a medium claim a name.
    void WriteRecord(const char* volume, const char* volset) {
        VolumeConfig record;
        SetVolumeConfigText(record.volumeName, sizeof record.volumeName, volume);
        SetVolumeConfigText(record.volsetName, sizeof record.volsetName, volset);
        BYTE bytes[VOLCFG_BYTES];
        EncodeVolumeConfig(record, bytes);
        std::ofstream out(JukeMediumTree("CART", 1) + "/BVTQVOL.CFG",
                          std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    }
    // Enters a volume in the set as one that exists already. The serial number is the one expected
    // of its medium, so any value other than 0x1A2B3C4D makes a mismatch.
    static Volume* Known(const char* name, VolumeSet* set, DWORD serial) {
        auto* v = new MediaNT(name, set, SpaceRecord{}, VOLCFG_NO_IMAGE, FILETIME{}, TRUE);
        v->SetSerialNumber(serial);
        EXPECT_EQ(set->AddVolume(v, FALSE), 0);
        return v;
    }
    // The order of these four members matters: the accounts are built from the set, and the drive
    // from the text in config_.
    VolumeSet* primary_ = new VolumeSet("Primary");
    OneSetAccounts accounts_{primary_};
    // A list of strings, each ended by a zero byte, with one more zero byte to close it. It is put
    // together from pieces because a single literal would end at its first zero. "1,4" is the SCSI
    // port and target.
    std::string config_ = std::string("-") + '\0' + "1,4" + '\0' + '\0';
    Device drive_{DEVICE_OPTICAL, nullptr, "E:", config_.data()};
};

TEST_F(OpticalDrive, TheMediumIsIdentifiedByItsRecord) {
    // Another name asked for than the record's.
    WriteRecord("VOL1", "Primary");
    // Not null, so that the check below shows that the failing call cleared it.
    Volume* out = reinterpret_cast<Volume*>(1);
    EXPECT_EQ(drive_.getvolinfo(&out, "VOL2", "Primary"), HSM_ERROR_NAME_MISMATCH);
    EXPECT_EQ(out, nullptr);

    // A known volume on a medium of another serial number.
    auto* backup = new VolumeSet("Backup");
    // The registry values make this set a backup of Primary. They must be written before
    // ReadRegistry, which takes them over.
    RegKey key(&Settings::VolsetsKey, "Backup");
    RegValue(&key, "BackupOf", REG_SZ).SetText("Primary");
    RegValue(&key, "VolCfgDir", REG_SZ).SetText("\\");
    ASSERT_EQ(backup->ReadRegistry(&key), 0);
    std::atomic<DWORD> recover{0};
    SetRecoverModeFlag(&recover);
    // One mismatch, three treatments: an ordinary volume is refused and the report ends in the
    // error, a volume of a backup set is accepted with a report, and in recover mode it is
    // accepted without one.
    struct Case {
        const char* volume;
        VolumeSet* set;
        bool recoverMode;
        LONG status;
        const char* report;  // the mismatch report's ending, null when none
    } cases[] = {
        {"NORMAL", primary_, false, HSM_ERROR_VOLCFG_INVALID,
         ": Volume configuration file is invalid"},
        {"INBACKUP", backup, false, 0, ""},
        {"RECOVER", primary_, true, 0, nullptr},
    };
    for (const Case& c : cases) {
        Volume* known = Known(c.volume, c.set, 0x11111111);
        // The record names the known volume and its set correctly, which leaves the serial number
        // as the one thing that differs.
        WriteRecord(c.volume, c.set->GetName());
        recover = c.recoverMode;
        out = nullptr;
        EXPECT_EQ(drive_.getvolinfo(&out, nullptr, nullptr), c.status) << c.volume;
        EXPECT_EQ(out, c.status == 0 ? known : nullptr) << c.volume;
        char text[160];
        std::snprintf(text, sizeof text,
                      "Volume %s has mismatched volume serial number (expected 11111111, actual "
                      "1A2B3C4D)",
                      c.volume);
        // An empty ending expects the report as it stands, null expects none. Each row has a
        // volume name of its own, so reports of earlier rows do not count here.
        EXPECT_EQ(reports_->Count(text + std::string(c.report ? c.report : "")), c.report ? 1 : 0)
            << c.volume;
    }
}

TEST_F(OpticalDrive, AForeignMediumWithoutAutoFormatIsNotTaken) {
    // The volume list belongs to the process, so its length is compared before and after in place
    // of a fixed number.
    const DWORD listed = VolumeList().GetCount();
    Volume* out = nullptr;
    EXPECT_EQ(drive_.getvolinfo(&out, nullptr, nullptr), HSM_ERROR_VOLUME_NOT_FOUND);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(VolumeList().GetCount(), listed);
    // A readable record does not help: it names a volume that is not in the list, and without
    // auto-format none is created for it.
    WriteRecord("STRANGER", "Primary");
    EXPECT_EQ(drive_.getvolinfo(&out, nullptr, nullptr), HSM_ERROR_VOLUME_NOT_FOUND);
    EXPECT_EQ(VolumeList().GetCount(), listed);
}

// Under auto-format a medium that records no names is named by its label,
// or by its serial number when a volume of its label's name exists; a
// medium whose both names are taken is not taken at all. A new volume is
// prepared on the medium, whose whole it is: its record names it, its
// document and modify folders are at the medium's root, and it is kept,
// out of the drive again.
TEST_F(OpticalDrive, AnAutoFormattedMediumIsNamedByItsLabelOrItsSerialNumber) {
    AutoFormatFlag = 1;
    struct Case {
        const char* name;
        std::vector<const char*> existing;  // volumes of these names exist already
        const char* expected;               // the name it gets, or null when refused
    } cases[] = {
        {"its label", {}, "DOCS"},
        {"its label taken", {"DOCS"}, "V_1A2B-3C4D"},
        {"both taken", {"DOCS", "V_1A2B-3C4D"}, nullptr},
    };
    // The existing volumes go into another set, while the new one goes into Primary. A name thus
    // counts as taken whichever set holds it.
    auto* other = new VolumeSet("Other");
    const std::string tree = JukeMediumTree("CART", 1);
    for (const Case& c : cases) {
        // Volumes made by earlier rows are still listed, and the lookup keeps them from being
        // entered twice. The first row creates DOCS, which is the name the second needs taken; the
        // second creates V_1A2B-3C4D, and then the third finds both.
        for (const char* name : c.existing)
            if (!VolumeList().Find(name)) Known(name, other, 0x22222222);
        // A blank medium each time: what the last case prepared goes.
        for (const auto& entry : std::filesystem::directory_iterator(tree))
            std::filesystem::remove_all(entry.path());
        const std::size_t before = reports_->Texts().size();
        Volume* out = nullptr;
        const LONG status = drive_.getvolinfo(&out, nullptr, nullptr);
        const std::vector<std::string> all = reports_->Texts();
        std::vector<std::string> reports(all.begin() + static_cast<long>(before), all.end());
        // A refusal is the whole result of such a row; no record or folders are looked for.
        if (!c.expected) {
            EXPECT_EQ(status, HSM_ERROR_VOLUME_NOT_FOUND) << c.name;
            EXPECT_EQ(out, nullptr) << c.name;
            continue;
        }
        // ASSERT, because the checks below use the new volume.
        ASSERT_EQ(status, 0) << c.name << testing::PrintToString(reports);
        EXPECT_NE(std::find(reports.begin(), reports.end(),
                            std::string("Volume ") + c.expected +
                                " dynamically configured into volset Primary"),
                  reports.end())
            << c.name << testing::PrintToString(reports);
        ASSERT_NE(out, nullptr) << c.name;
        EXPECT_EQ(FindVolume(c.expected, "Primary"), out) << c.name << ": kept";
        // Identifying the medium does not leave the volume in the drive: its state says cabinet
        // and the drive has no volume. A caller that wants to use it must place it there itself.
        EXPECT_EQ(out->GetState(), static_cast<DWORD>(VOLUME_STATE_IN_CABINET)) << c.name;
        EXPECT_EQ(drive_.GetVolume(), nullptr) << c.name;
        // The cast relies on a volume made for optical media being a MediaNT.
        EXPECT_STREQ(static_cast<MediaNT*>(out)->GetRootFolder(), "\\") << c.name;
        char volume[VOLCFG_NAME_BYTES] = {}, volset[VOLCFG_NAME_BYTES] = {};
        // Reads the record back through the drive, which shows that the name is on the medium and
        // not just in memory.
        EXPECT_EQ(MediaNT::ReadConfigFromDrive(&drive_, volume, volset, "Primary"), 0) << c.name;
        EXPECT_STREQ(volume, c.expected) << c.name;
        EXPECT_TRUE(std::filesystem::is_directory(tree + "/DOCS")) << c.name;
        EXPECT_TRUE(std::filesystem::is_directory(tree + "/MODDOCS")) << c.name;
        EXPECT_EQ(VolumeList().Find("DOCS") != nullptr, true)
            << c.name << ": a registered volume is never renamed";
    }
}

// The new volume of a blank medium mounts in the drive and takes documents.
TEST_F(OpticalDrive, ANewVolumeMountsInTheDriveAndTakesDocuments) {
    AutoFormatFlag = 1;
    Volume* out = nullptr;
    // Here the caller gives both names, so the medium's label DOCS is not used although the medium
    // has no record.
    ASSERT_EQ(drive_.getvolinfo(&out, "SIDE1", "Primary"), 0);
    ASSERT_NE(out, nullptr);
    // The new volume is out of the drive when getvolinfo returns, so it is put in before it can be
    // mounted.
    drive_.SetVolume(out);
    ASSERT_EQ(drive_.Mount(out), 0);
    EXPECT_EQ(out->GetState(), static_cast<DWORD>(VOLUME_STATE_MOUNTED));
    // Opens the access that the path request below runs under; EndAccess closes it with the same
    // argument before the flush.
    ASSERT_EQ(out->StartAccess(TRUE), 0);
    char folder[20];
    // TRUE has the folder created along with the path; the next line looks for it on the medium.
    EXPECT_EQ(out->GetDocumentPath(out->NextImageNumber(), folder, sizeof folder, TRUE), 0);
    EXPECT_TRUE(std::filesystem::is_directory(JukeMediumTree("CART", 1) + "/DOCS/0/0"));
    out->EndAccess(TRUE);
    ASSERT_EQ(out->DismountFlush(), 0);
    // The flush ends the mount but leaves the volume in the drive, so taking it out is a separate
    // step. It is done before the fixture destroys the drive.
    EXPECT_EQ(out->GetState(), static_cast<DWORD>(VOLUME_STATE_IN_DRIVE));
    drive_.SetVolume(nullptr);
}

TEST_F(OpticalDrive, ADriveAtAnotherAddressIsReported) {
    // The settings say port 1, target 4, which is where SetUp placed the emulated drive.
    EXPECT_EQ(drive_.CheckScsiAddress(), 0);
    // The same list with target 5. The letter is still E:, so both devices mean one drive and just
    // the configured address is wrong.
    const std::string wrong = std::string("-") + '\0' + "1,5" + '\0' + '\0';
    Device elsewhere(DEVICE_OPTICAL, nullptr, "E:", wrong.data());
    EXPECT_EQ(elsewhere.CheckScsiAddress(), HSM_ERROR_INCONSISTENCY);
    EXPECT_EQ(reports_->Count("Drive E: [port#:1, targetID:5] mismatches with its SCSI settings "
                              "[port#:1, targetID:4]: HSM Inconsistency"),
              1);
}

}  // namespace
