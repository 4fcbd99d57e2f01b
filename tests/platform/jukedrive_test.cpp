// The emulator's optical drives as the server sees them through the drive
// calls and devices: media states and their errors, spin-up on the virtual
// clock, the letter's link, the usage count, labels, and the disk devices
// (SCSI address, geometry, layout, FORMAT UNIT), with a changer and jukeemu
// loading the drives.
#include "platform/jukedrive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "platform/clock.h"
#include "platform/devices.h"
#include "platform/drives.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/jukeemu.h"
#include "platform/process.h"
#include "platform/scsi.h"
#include "support/test_home.h"

namespace {

// Hooks the emulated drives into the platform's drive calls for the length of a test. Most tests
// work on one drive, E:, with side 1 of cartridge CART, and look at it through helpers that turn a
// Win32 result into one short value to compare.
class EmulatedDrive : public HomeTest {
  protected:
    void SetUp() override { InstallEmulatedDrives(); }
    // The drive provider and the device opener are global hooks, so both are removed again before
    // the next test.
    void TearDown() override {
        SetDriveProvider(nullptr);
        SetDeviceOpener(nullptr);
    }

    // Drive E: standing alone, with cartridge CART's side 1 in it.
    void StandAlone(JukeMedium medium, DWORD spinUp = 0) {
        // Port 1, target 4 and disk number 3 come back in other tests: in the SCSI address, in
        // \Device\Harddisk3 and in the name PhysicalDrive3. Change them together.
        JukeDrive d;
        d.letter = "E:";
        d.port = 1;
        d.target = 4;
        d.number = 3;
        d.timing.spinUp = spinUp;
        std::string why;
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_EQ(JukeDriveCreate(d, &why), ERROR_SUCCESS) << why;
        ASSERT_EQ(JukeCartridgeCreate("CART", 2, &why), ERROR_SUCCESS) << why;
        // The side gets its state before the cartridge goes in, so the drive starts with a
        // finished medium.
        ASSERT_EQ(JukeMediumWrite("CART", 1, medium, &why), ERROR_SUCCESS) << why;
        ASSERT_EQ(JukeDriveInsert("E:", "CART", 1, &why), ERROR_SUCCESS) << why;
    }

    static JukeMedium Formatted(const char* fs = "NTFS", DWORD serial = 0x1A2B3C4D) {
        JukeMedium m;
        m.state = JukeMediumState::Formatted;
        m.fileSystem = fs;
        m.serial = serial;
        return m;
    }

    // The volume information's error, or "FS serial label".
    static std::string Info(const char* root = "E:\\") {
        // An empty label still leaves the space in front of it, which is why several expected
        // texts end in a blank, as in "NTFS 1A2B3C4D ".
        char label[33] = {}, fs[32] = {};
        DWORD serial = 0;
        if (!GetVolumeInformationA(root, label, sizeof label, &serial, nullptr, nullptr, fs,
                                   sizeof fs))
            return "error " + std::to_string(GetLastError());
        char text[96];
        std::snprintf(text, sizeof text, "%s %08X %s", fs, static_cast<unsigned>(serial), label);
        return text;
    }

    // Returns 0 or the first error, from the opening or from the writing. CREATE_ALWAYS empties an
    // existing file, so its old size does not count against the new data.
    static DWORD Write(const char* path, DWORD bytes) {
        HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return GetLastError();
        const std::string data(bytes, 'x');
        DWORD n = 0;
        // The error is taken before CloseHandle, which may set another.
        const DWORD e = WriteFile(h, data.data(), bytes, &n, nullptr) ? 0 : GetLastError();
        CloseHandle(h);
        return e;
    }

    static ULONGLONG Free(const char* root = "E:\\") {
        // Starts at zero, so a failing call returns 0 besides recording the failure.
        ULARGE_INTEGER avail{}, total{}, free{};
        EXPECT_TRUE(GetDiskFreeSpaceExA(root, &avail, &total, &free)) << GetLastError();
        return free.QuadPart;
    }
};

TEST_F(EmulatedDrive, VolumeInformationFollowsTheMediumState) {
    // The numbers are Win32 errors: 23 is ERROR_CRC, 1 is ERROR_INVALID_FUNCTION and 1005 is
    // ERROR_UNRECOGNIZED_VOLUME. An empty drive gives 21, ERROR_NOT_READY.
    struct Case {
        const char* name;
        JukeMediumState state;
        std::string expected;
    } cases[] = {
        {"raw", JukeMediumState::Raw, "error 23"},
        {"unpartitioned", JukeMediumState::Unpartitioned, "error 1"},
        {"partitioned", JukeMediumState::Partitioned, "error 1005"},
        {"formatted", JukeMediumState::Formatted, "NTFS 1A2B3C4D VOL1"},
    };
    JukeMedium first;
    StandAlone(first);
    EXPECT_EQ(GetDriveTypeA("E:\\"), DRIVE_REMOVABLE);
    char target[64] = {};
    ASSERT_GT(QueryDosDeviceA("E:", target, sizeof target), 0u);
    EXPECT_STREQ(target, "\\Device\\Harddisk3\\Partition1");
    for (const Case& c : cases) {
        JukeMedium m;
        m.state = c.state;
        if (c.state == JukeMediumState::Formatted) m = Formatted(), m.label = "VOL1";
        std::string why;
        // The cartridge stays in the drive while its side is rewritten, and the next query must
        // already show the new state.
        ASSERT_EQ(JukeMediumWrite("CART", 1, m, &why), ERROR_SUCCESS) << why;
        EXPECT_EQ(Info(), c.expected) << c.name;
    }
    std::string id, why;
    ASSERT_EQ(JukeDriveEject("E:", &id, &why), ERROR_SUCCESS) << why;
    EXPECT_EQ(id, "CART");
    EXPECT_EQ(Info(), "error 21") << "empty";
    // Still a removable drive with its device name, as an empty NT drive is.
    EXPECT_EQ(GetDriveTypeA("E:\\"), DRIVE_REMOVABLE);
    EXPECT_GT(QueryDosDeviceA("E:", target, sizeof target), 0u);
}

TEST_F(EmulatedDrive, SpinUpRunsOnThePlatformClock) {
    // The virtual clock has to be in place before the insertion, because the spin-up is counted
    // from there.
    ScopedVirtualClock clock;
    StandAlone(Formatted(), 15000);
    EXPECT_EQ(Info(), "error 21");
    EXPECT_EQ(GetFileAttributesA("E:\\"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    // One millisecond short of the 15000: the drive is still not ready, and it becomes ready
    // exactly when the last one passes.
    AdvanceVirtualClock(14999);
    EXPECT_EQ(Info(), "error 21");
    AdvanceVirtualClock(1);
    // A path reaches the medium at once, before anybody asked for the
    // volume information.
    EXPECT_NE(GetFileAttributesA("E:\\"), INVALID_FILE_ATTRIBUTES) << GetLastError();
    EXPECT_EQ(Info(), "NTFS 1A2B3C4D ");
}

TEST_F(EmulatedDrive, TheLetterShowsTheFacingSideThroughARenamedLink) {
    StandAlone(Formatted());
    std::string why;
    ASSERT_EQ(JukeMediumWrite("CART", 2, Formatted("FAT", 0x0000ABCD), &why), ERROR_SUCCESS);
    ASSERT_EQ(Write("E:\\ONE.TXT", 10), 0u);
    struct stat sideOne;
    // lstat looks at the link itself; stat would follow it to the tree of the side.
    ASSERT_EQ(::lstat((home_ / "drives/E").c_str(), &sideOne), 0);
    EXPECT_TRUE(S_ISLNK(sideOne.st_mode));
    // The file written through the letter lies in the tree of side 1, so the letter holds no data
    // of its own.
    EXPECT_EQ(::access((JukeMediumTree("CART", 1) + "/ONE.TXT").c_str(), F_OK), 0);

    // The other side: its own tree, behind a new link.
    ASSERT_EQ(JukeDriveEject("E:", nullptr, &why), ERROR_SUCCESS);
    EXPECT_EQ(GetFileAttributesA("E:\\ONE.TXT"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    ASSERT_EQ(JukeDriveInsert("E:", "CART", 2, &why), ERROR_SUCCESS) << why;
    EXPECT_EQ(Info(), "FAT 0000ABCD ");
    EXPECT_EQ(GetFileAttributesA("E:\\ONE.TXT"), INVALID_FILE_ATTRIBUTES);
    struct stat sideTwo;
    ASSERT_EQ(::lstat((home_ / "drives/E").c_str(), &sideTwo), 0);
    // The file system may hand the freed inode number to the new link; its
    // change time still differs, and a path cache compares both.
    EXPECT_TRUE(sideTwo.st_ino != sideOne.st_ino ||
                sideTwo.st_ctim.tv_sec != sideOne.st_ctim.tv_sec ||
                sideTwo.st_ctim.tv_nsec != sideOne.st_ctim.tv_nsec)
        << "a path cache sees the switch with one lstat";

    // A side that is not formatted shows nothing.
    JukeMedium raw;
    // Rewriting the side that is in the drive takes the tree away from the letter, without an
    // eject in between.
    ASSERT_EQ(JukeMediumWrite("CART", 2, raw, &why), ERROR_SUCCESS);
    EXPECT_EQ(GetFileAttributesA("E:\\"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
}

TEST_F(EmulatedDrive, UsageIsCountedByTheFileCallsNotWalked) {
    JukeMedium m = Formatted();
    // One cylinder of one track with 96 sectors of 512 bytes is 49152 bytes; less the 16384 in
    // front, the partition has 32768, or eight clusters of 4096.
    m.geometry = {1, 1, 96, 512};  // 48 KiB, of which 16 KiB go before the partition
    m.partitionOffset = 16384;
    m.partitionLength = 32768;
    StandAlone(m);
    EXPECT_EQ(Free(), 32768u);
    // 5000 bytes round up to two clusters of 4096, so 8192 are used and 24576 stay free.
    ASSERT_EQ(Write("E:\\A", 5000), 0u);  // two clusters
    EXPECT_EQ(Free(), 32768u - 8192);
    // One byte more than what is free would need a seventh cluster where only six are left, so it
    // is refused; exactly 24576 bytes then fill the side.
    EXPECT_EQ(Write("E:\\B", 24577), ERROR_DISK_FULL);
    ASSERT_EQ(Write("E:\\B", 24576), 0u);
    EXPECT_EQ(Free(), 0u);
    // Even one byte takes a whole cluster, and none is left.
    EXPECT_EQ(Write("E:\\C", 1), ERROR_DISK_FULL);

    // A file put there behind the platform's back is not seen: nothing walks.
    std::ofstream(JukeMediumTree("CART", 1) + "/HIDDEN") << std::string(4096, 'h');
    // Deleting B gives back its 24576 bytes. The hidden file's 4096 are missing from the count, so
    // the free space is again what it was before B.
    ASSERT_TRUE(DeleteFileA("E:\\B"));
    EXPECT_EQ(Free(), 32768u - 8192);
    // Without its count the side is walked once, and the file is found.
    ASSERT_EQ(::unlink((home_ / "media/cartridges/CART/side1/used").c_str()), 0);
    EXPECT_EQ(Free(), 32768u - 8192 - 4096);
    // Truncation and replacement give room back as deletion does.
    HANDLE h = CreateFileA("E:\\A", GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_EQ(Free(), 32768u - 4096);
    ASSERT_EQ(Write("E:\\D", 8192), 0u);
    // The 8192 bytes of the old D are given back, while the moved file keeps its single cluster
    // under the new name.
    ASSERT_TRUE(MoveFileExA("E:\\HIDDEN", "E:\\D", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(Free(), 32768u - 4096);
}

TEST_F(EmulatedDrive, LabelsKeepTheFileSystemsRules) {
    StandAlone(Formatted("FAT"));
    // Eleven characters are the most a FAT label can have, and this one just fits; it is stored in
    // capitals, while NTFS below keeps the letters as given.
    EXPECT_TRUE(SetVolumeLabelA("E:\\", "v_1a2b-3c4d"));
    EXPECT_EQ(Info(), "FAT 1A2B3C4D V_1A2B-3C4D");
    // Twelve characters, one over the limit.
    EXPECT_FALSE(SetVolumeLabelA("E:\\", "TWELVECHARSS"));
    EXPECT_EQ(GetLastError(), ERROR_LABEL_TOO_LONG);
    std::string why;
    ASSERT_EQ(JukeMediumWrite("CART", 1, Formatted("NTFS"), &why), ERROR_SUCCESS);
    EXPECT_TRUE(SetVolumeLabelA("E:\\", "A longer label of NTFS"));
    EXPECT_EQ(Info(), "NTFS 1A2B3C4D A longer label of NTFS");
}

// Header and sense bytes lie in one block because the same buffer is passed as input and output;
// the sense data is found by its offset from the start.
struct PassThrough {
    SCSI_PASS_THROUGH header;
    UCHAR sense[32];
};

// Builds a command without a data phase. The CDB field has room for 16 bytes and the copy does not
// check the count, so a caller must not pass more.
PassThrough Cdb(std::initializer_list<UCHAR> bytes) {
    PassThrough p{};
    p.header.Length = sizeof p.header;
    p.header.CdbLength = static_cast<UCHAR>(bytes.size());
    p.header.SenseInfoLength = sizeof p.sense;
    p.header.DataIn = SCSI_IOCTL_DATA_UNSPECIFIED;
    p.header.TimeOutValue = 7200;
    p.header.SenseInfoOffset = offsetof(PassThrough, sense);
    std::copy(bytes.begin(), bytes.end(), p.header.Cdb);
    return p;
}

// Gives sense key, additional code and qualifier from bytes 2, 12 and 13 of fixed-format sense
// data. The key is only the low half of byte 2, hence the mask.
std::string Sense(const PassThrough& p) {
    if (p.header.ScsiStatus == SCSISTAT_GOOD) return "good";
    char text[16];
    std::snprintf(text, sizeof text, "%X/%02X/%02X", p.sense[2] & 0x0F, p.sense[12], p.sense[13]);
    return text;
}

TEST_F(EmulatedDrive, DisksAnswerAddressGeometryLayoutAndFormatUnit) {
    StandAlone(Formatted());
    ASSERT_EQ(Write("E:\\KEEP", 100), 0u);
    // No access rights are asked for: the address query below works on such a handle.
    HANDLE volume = CreateFileA("\\\\.\\E:", 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(volume, INVALID_HANDLE_VALUE);
    SCSI_ADDRESS address{};
    DWORD n = 0;
    ASSERT_TRUE(DeviceIoControl(volume, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &address,
                                sizeof address, &n, nullptr));
    EXPECT_EQ(n, sizeof address);
    EXPECT_EQ(address.PortNumber, 1);
    EXPECT_EQ(address.TargetId, 4);
    CloseHandle(volume);

    HANDLE reader = CreateFileA("\\\\.\\PhysicalDrive3", GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    DISK_GEOMETRY g{};
    ASSERT_TRUE(DeviceIoControl(reader, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g,
                                &n, nullptr));
    EXPECT_EQ(g.Cylinders.QuadPart, 1000);
    EXPECT_EQ(g.TracksPerCylinder, 64u);
    EXPECT_EQ(g.SectorsPerTrack, 32u);
    EXPECT_EQ(g.BytesPerSector, 512u);
    EXPECT_EQ(g.MediaType, MEDIA_TYPE_REMOVABLE);
    // 0x04 is FORMAT UNIT. The read-only handle must stop it before it reaches the disk, which
    // still has to be formatted further down.
    PassThrough p = Cdb({0x04, 0, 0, 0, 0, 0});
    EXPECT_FALSE(DeviceIoControl(reader, IOCTL_SCSI_PASS_THROUGH, &p, sizeof p, &p, sizeof p, &n,
                                 nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "a pass-through needs write access";
    CloseHandle(reader);

    // Spelled in capitals on purpose, unlike the first opening: device names ignore case.
    HANDLE disk = CreateFileA("\\\\.\\PHYSICALDRIVE3", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    ASSERT_NE(disk, INVALID_HANDLE_VALUE);
    // 0x12 is INQUIRY, which this disk does not carry out. The control call itself still succeeds,
    // and the refusal is in the sense data: key 5, code 20, an invalid command.
    p = Cdb({0x12, 0, 0, 0, 36, 0});
    ASSERT_TRUE(DeviceIoControl(disk, IOCTL_SCSI_PASS_THROUGH, &p, sizeof p, &p, sizeof p, &n,
                                nullptr));
    EXPECT_EQ(Sense(p), "5/20/00");
    EXPECT_EQ(Info(), "NTFS 1A2B3C4D ") << "another command changes nothing";

    p = Cdb({0x04, 0, 0, 0, 0, 0});
    ASSERT_TRUE(DeviceIoControl(disk, IOCTL_SCSI_PASS_THROUGH, &p, sizeof p, &p, sizeof p, &n,
                                nullptr));
    EXPECT_EQ(Sense(p), "good");
    // After FORMAT UNIT the side counts as unpartitioned, so it needs a layout before it can be
    // formatted again.
    EXPECT_EQ(Info(), "error 1");
    EXPECT_EQ(::access((JukeMediumTree("CART", 1) + "/KEEP").c_str(), F_OK), -1) << "wiped";

    // Only an entry flagged for rewriting reaches the disk.
    std::vector<BYTE> layout(DriveLayoutSize(4), 0);
    DRIVE_LAYOUT_INFORMATION header{};
    header.PartitionCount = 4;
    header.Signature = 0x1234;
    std::memcpy(layout.data(), &header, DriveLayoutSize(0));
    PARTITION_INFORMATION entry{};
    entry.StartingOffset.QuadPart = 16384;
    // The rest of the disk: 1000 times 64 times 32 times 512 is 1048576000 bytes, less the 16384
    // before the partition. Those 16384 are also the 32 hidden sectors of 512.
    entry.PartitionLength.QuadPart = 1000LL * 64 * 32 * 512 - 16384;
    entry.HiddenSectors = 32;
    entry.PartitionNumber = 1;
    entry.PartitionType = PARTITION_HUGE;
    entry.RecognizedPartition = TRUE;
    std::memcpy(layout.data() + DriveLayoutSize(0), &entry, sizeof entry);
    ASSERT_TRUE(DeviceIoControl(disk, IOCTL_DISK_SET_DRIVE_LAYOUT, layout.data(),
                                static_cast<DWORD>(layout.size()), nullptr, 0, &n, nullptr));
    EXPECT_EQ(Info(), "error 1") << "rewrite flag clear: nothing written";
    entry.RewritePartition = TRUE;
    // The buffer holds a copy of the entry, so the changed flag has to be copied in again.
    std::memcpy(layout.data() + DriveLayoutSize(0), &entry, sizeof entry);
    ASSERT_TRUE(DeviceIoControl(disk, IOCTL_DISK_SET_DRIVE_LAYOUT, layout.data(),
                                static_cast<DWORD>(layout.size()), nullptr, 0, &n, nullptr));
    EXPECT_EQ(Info(), "error 1005");
    JukeMedium m;
    ASSERT_EQ(JukeMediumRead("CART", 1, &m), ERROR_SUCCESS);
    EXPECT_EQ(m.partitionOffset, 16384u);
    EXPECT_EQ(m.partitionType, PARTITION_HUGE);
    EXPECT_EQ(m.layoutSignature, 0x1234u);

    std::string why;
    ASSERT_EQ(JukeDriveEject("E:", nullptr, &why), ERROR_SUCCESS);
    // The disk handle was opened before the eject and stays usable; the missing medium is reported
    // as sense data, key 2 with code 3A.
    p = Cdb({0x04, 0, 0, 0, 0, 0});
    ASSERT_TRUE(DeviceIoControl(disk, IOCTL_SCSI_PASS_THROUGH, &p, sizeof p, &p, sizeof p, &n,
                                nullptr));
    EXPECT_EQ(Sense(p), "2/3A/00") << "no medium";
    // The geometry query has no sense data to carry the reason, so here the call itself fails.
    EXPECT_FALSE(DeviceIoControl(disk, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g, &n,
                                 nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    CloseHandle(disk);
    EXPECT_EQ(CreateFileA("\\\\.\\PhysicalDrive7", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                          nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// A changer's moves load and unload its drives, the inverted move the other
// side; the drive spins up on the changer's timing.
TEST_F(EmulatedDrive, ChangerMovesLoadItsDrives) {
    JukeConfig config;
    config.letters = {"E:", "F:"};
    config.timing.spinUp = 5000;
    JukeEmulator changer(0);
    ASSERT_EQ(changer.Create(config), ERROR_SUCCESS);
    std::string why;
    ASSERT_EQ(changer.NewCartridge("CART0001", 2, 10, &why), ERROR_SUCCESS) << why;
    // Both sides get different file systems and serials, so the volume information tells which one
    // faces the head.
    ASSERT_EQ(JukeMediumWrite("CART0001", 1, Formatted("NTFS", 0x11111111), &why), ERROR_SUCCESS);
    ASSERT_EQ(JukeMediumWrite("CART0001", 2, Formatted("FAT", 0x22222222), &why), ERROR_SUCCESS);
    JukeDrive f;
    ASSERT_EQ(JukeDriveRead("F:", &f), ERROR_SUCCESS);
    EXPECT_EQ(f.target, 3);  // the drive elements' bus targets, in order
    EXPECT_EQ(f.changer, 0);

    ScopedVirtualClock clock;
    // Sends MOVE MEDIUM, 0xA5, with source in bytes 4 and 5, destination in 6 and 7, high byte
    // first, and the invert bit in byte 10. Element 501 goes out as 01 F5.
    auto move = [&](WORD from, WORD to, bool invert) {
        UCHAR cdb[12] = {0xA5, 0, 0, 1, UCHAR(from >> 8), UCHAR(from), UCHAR(to >> 8), UCHAR(to),
                         0, 0, UCHAR(invert ? 1 : 0), 0};
        return changer.Execute(cdb, 12, ScsiDirection::None, nullptr, 0).srbStatus;
    };
    // From slot 10, where the cartridge was made, to element 501, the second drive, F:.
    ASSERT_EQ(move(10, 501, false), SRB_STATUS_SUCCESS);
    EXPECT_EQ(Info("F:\\"), "error 21");
    AdvanceVirtualClock(5000);
    EXPECT_EQ(Info("F:\\"), "NTFS 11111111 ");
    // Source and destination are the same drive and only the invert bit is set; the turned side
    // has to spin up anew.
    ASSERT_EQ(move(501, 501, true), SRB_STATUS_SUCCESS);  // a flip in the drive
    EXPECT_EQ(Info("F:\\"), "error 21");
    AdvanceVirtualClock(5000);
    EXPECT_EQ(Info("F:\\"), "FAT 22222222 ");
    // A drive that belongs to a changer is emptied only by the changer's moves, not by hand.
    EXPECT_EQ(JukeDriveEject("F:", nullptr, &why), ERROR_ACCESS_DENIED) << "the changer's";
    ASSERT_EQ(move(501, 11, false), SRB_STATUS_SUCCESS);
    EXPECT_EQ(Info("F:\\"), "error 21");
    EXPECT_EQ(Info("E:\\"), "error 21");
}

class EmulatedDriveCommand : public EmulatedDrive {
  protected:
    // Runs the program through the shell and returns its exit status, or -1 if it did not exit
    // normally. The program reports Win32 errors as that status; the ones expected below are all
    // under 256, so they survive its eight bits.
    int Jukeemu(const std::string& arguments, std::string* output = nullptr) {
        const std::string out = home_ / "jukeemu.out";
        const int status =
            std::system((ProgramPath("jukeemu") + " " + arguments + " >" + out + " 2>&1").c_str());
        if (output) *output = Slurp(out);
        ::unlink(out.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(EmulatedDriveCommand, JukeemuMakesDrivesAndChangesTheirMedia) {
    std::string out;
    ASSERT_EQ(Jukeemu("init letters=E:,F: cart=10:CART0001"), 0);
    ASSERT_EQ(Jukeemu("status", &out), 0);
    EXPECT_NE(out.find("drive 500 (E:): empty"), std::string::npos) << out;
    EXPECT_NE(out.find("drive 501 (F:): empty"), std::string::npos) << out;
    EXPECT_EQ(Jukeemu("insert E: CART0002"), int(ERROR_ACCESS_DENIED)) << "a changer's drive";

    ASSERT_EQ(Jukeemu("drive G: port=2 target=6"), 0);
    EXPECT_EQ(Jukeemu("drive G:"), int(ERROR_ALREADY_EXISTS));
    // Neither the cartridge nor its side was made before, so this command creates what it names.
    ASSERT_EQ(Jukeemu("medium DISC:2 state=formatted fs=FAT serial=0000ABCD label=BACK"), 0);
    ASSERT_EQ(Jukeemu("insert G: DISC:2"), 0);
    // The drive was made and loaded by other processes, so its state has to be shared outside
    // memory.
    EXPECT_EQ(Info("G:\\"), "FAT 0000ABCD BACK") << "this process sees what jukeemu did";
    ASSERT_EQ(Jukeemu("drives", &out), 0);
    EXPECT_NE(out.find("G: harddisk 2 at port 2 target 6: DISC side 2, formatted FAT serial "
                       "0000-ABCD label \"BACK\""),
              std::string::npos)
        << out;
    ASSERT_EQ(Jukeemu("eject G:", &out), 0);
    EXPECT_EQ(out, "DISC\n");
    EXPECT_EQ(Jukeemu("eject G:"), int(ERROR_NO_DATA));
    EXPECT_EQ(Jukeemu("drive C:"), int(ERROR_INVALID_NAME));
    EXPECT_EQ(Jukeemu("init profile=slow"), int(ERROR_INVALID_PARAMETER));
    ASSERT_EQ(Jukeemu("drive H: profile=realistic"), 0);
    JukeDrive h;
    ASSERT_EQ(JukeDriveRead("H:", &h), ERROR_SUCCESS);
    EXPECT_EQ(h.timing.spinUp, 15000u);
}

TEST_F(EmulatedDrive, AFixedDiskFolderIsNotTakenForADrive) {
    ASSERT_EQ(::mkdir((home_ / "drives").c_str(), 0755), 0);
    // A real folder where an emulated drive would have its link; creating a drive must refuse and
    // leave the folder as a fixed disk.
    ASSERT_EQ(::mkdir((home_ / "drives/E").c_str(), 0755), 0);
    JukeDrive d;
    d.letter = "E:";
    d.number = -1;
    std::string why;
    EXPECT_EQ(JukeDriveCreate(d, &why), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(GetDriveTypeA("E:\\"), DRIVE_FIXED);
}

// The format command of the command map, as the media preparation runs it.
class CommandMap : public EmulatedDrive {};

TEST_F(CommandMap, FormatFormatsAnEmulatedSideAndNothingElse) {
    JukeMedium m = Formatted("FAT", 0x99999999);
    // The first format takes this serial and uses it up; later ones take 00010001, 00010002 and so
    // on from the counter.
    m.nextSerial = 0x1A2B3C4D;  // given for this cartridge
    StandAlone(m);
    // The state after each row carries over to the next, so the order matters. A refused format
    // keeps the former file system and serial, and uses no number of the counter: after 00010002
    // two refusals follow, and the next format still gets 00010003.
    struct Case {
        const char* text;
        DWORD exit;
        const char* after;
    } cases[] = {
        {"cmd /c echo | format E: /u /FS:NTFS", 0, "NTFS 1A2B3C4D "},
        {"cmd /c echo | format E: /u /FS:HPFS", 1, "NTFS 1A2B3C4D "},
        {"cmd /c echo | format E: /u /X", 1, "NTFS 1A2B3C4D "},
        {"format E: /Q", 0, "NTFS 00010001 "},  // its own file system, the counter's serial
        {"format e: /fs:fat", 0, "FAT 00010002 "},
        {"format C: /Q", 1, "FAT 00010002 "},  // a fixed disk's folder
        {"format", 1, "FAT 00010002 "},
    };
    for (const Case& c : cases) {
        // A file and a label are put on the side before every row, so that both a wipe and an
        // untouched side can be seen.
        ASSERT_EQ(Write("E:\\OLD", 10), 0u) << c.text;
        ASSERT_TRUE(SetVolumeLabelA("E:\\", "KEEP")) << c.text;
        // A value that no row expects, so an exit code that was never written is noticed.
        DWORD code = 99;
        ASSERT_TRUE(RunCommandText(c.text, INFINITE, &code)) << c.text << " " << GetLastError();
        EXPECT_EQ(code, c.exit) << c.text;
        std::string expected = c.after;
        // A successful format also clears the label, so only a refusal still shows it.
        if (c.exit) expected += "KEEP";
        EXPECT_EQ(Info(), expected) << c.text;
        EXPECT_EQ(GetFileAttributesA("E:\\OLD") != INVALID_FILE_ATTRIBUTES, c.exit != 0)
            << c.text << ": a format wipes the side, a refusal touches nothing";
    }
    // A partitioned side takes FAT unless told; a raw one takes nothing.
    std::string why;
    JukeMedium partitioned;
    partitioned.state = JukeMediumState::Partitioned;
    ASSERT_EQ(JukeMediumWrite("CART", 1, partitioned, &why), ERROR_SUCCESS);
    DWORD code = 99;
    ASSERT_TRUE(RunCommandText("format E:", INFINITE, &code));
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(Info(), "FAT 00010003 ");
    // A default medium is a raw one, which a format must refuse even when told the file system.
    ASSERT_EQ(JukeMediumWrite("CART", 1, JukeMedium{}, &why), ERROR_SUCCESS);
    ASSERT_TRUE(RunCommandText("format E: /FS:FAT", INFINITE, &code));
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(Info(), "error 23");
}

}  // namespace
