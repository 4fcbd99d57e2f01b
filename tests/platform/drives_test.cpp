// ctest-labels: peer
#include "platform/drives.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "support/program_runner.h"
#include "support/test_home.h"

namespace {

// Fixture that gives each test a small set of drives inside a temporary home: C with one
// subfolder, E empty, F known only from a registry value, and G a link to a missing target. Q is
// left undefined, so it stands for an unknown letter. The helpers go through the same Win32 calls
// that the tests check, and E must stay empty at the start because several tests count its space,
// list it or remove its folder.
class DrivesTest : public HomeTest {
  protected:
    void SetUp() override {
        mkdir((home_ / "drives").c_str(), 0755);
        mkdir((home_ / "drives/C").c_str(), 0755);
        mkdir((home_ / "drives/C/BVServer").c_str(), 0755);
        mkdir((home_ / "drives/E").c_str(), 0755);
        mkdir((home_ / "mapped").c_str(), 0755);
        // Nothing here creates the link's target, so G is a letter that exists without a medium:
        // its type is DRIVE_UNKNOWN and volume calls on it give ERROR_NOT_READY.
        symlink((home_ / "media/none").c_str(), (home_ / "drives/G").c_str());
        // F has no entry under drives, so only this mapping can make it resolve.
        SetValue("SOFTWARE\\Tessard\\Platform\\DosDevices", "F:", home_ / "mapped");
    }
    // The provider is global to the process and its lambda may refer to a test's locals, so it
    // must be gone before the next test looks up a letter.
    void TearDown() override { SetDriveProvider(nullptr); }

    // A failed ASSERT returns from this helper only; the calling test carries on. The stored size
    // counts the terminating NUL, as REG_SZ data needs.
    static void SetValue(const char* path, const char* name, const std::string& text) {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>(text.size() + 1)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    // Returns a failure as text, so one comparison covers both outcomes. Getting "unset" back
    // means the call reported success without writing the buffer.
    static std::string Label(const char* root) {
        char label[64] = "unset";
        if (!GetVolumeInformationA(root, label, sizeof label, nullptr, nullptr, nullptr, nullptr,
                                   0))
            return "error " + std::to_string(GetLastError());
        return label;
    }

    // Yields 0 on failure after recording it with EXPECT, since ASSERT cannot be used in a
    // function that returns a value. The first call on a new medium is also what gives it its
    // serial number, so where a test makes that call matters.
    static DWORD Serial(const char* root) {
        DWORD serial = 0;
        EXPECT_TRUE(GetVolumeInformationA(root, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0))
            << root << " error " << GetLastError();
        return serial;
    }

    // Writes `bytes` bytes to a new file; the error, or 0.
    static DWORD WriteNew(const char* nt, DWORD bytes) {
        HANDLE h = CreateFileA(nt, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return GetLastError();
        const std::string data(bytes, 'x');
        DWORD n = 0;
        // The error is taken before CloseHandle, which may overwrite the thread's last error.
        const DWORD e = WriteFile(h, data.data(), bytes, &n, nullptr) ? 0 : GetLastError();
        CloseHandle(h);
        return e;
    }
};

TEST_F(DrivesTest, DriveTypes) {
    struct Case {
        const char* root;
        UINT type;
    } cases[] = {
        {"C:\\", DRIVE_FIXED},        {"e:\\", DRIVE_FIXED},
        {"E:", DRIVE_FIXED},          {"F:\\", DRIVE_FIXED},
        {nullptr, DRIVE_FIXED},       {"Q:\\", DRIVE_NO_ROOT_DIR},
        {"G:\\", DRIVE_UNKNOWN},      {"C:\\BVServer\\", DRIVE_NO_ROOT_DIR},
        {"bogus", DRIVE_NO_ROOT_DIR}, {"", DRIVE_NO_ROOT_DIR},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetDriveTypeA(c.root), c.type) << (c.root ? c.root : "(null)");
}

TEST_F(DrivesTest, FreshFixedDriveVolumeInformation) {
    char label[33] = "unset", fs[MAX_PATH] = "";
    DWORD serial = 0, component = 0, flags = 0;
    ASSERT_TRUE(GetVolumeInformationA("E:\\", label, sizeof label, &serial, &component, &flags, fs,
                                      sizeof fs))
        << GetLastError();
    // The buffer began as "unset", so this shows that an empty label is really written and not
    // just skipped.
    EXPECT_STREQ(label, "");
    EXPECT_STREQ(fs, "NTFS");
    EXPECT_NE(serial, 0u);
    EXPECT_EQ(component, 255u);
    EXPECT_TRUE(flags & FILE_CASE_PRESERVED_NAMES);
    // The serial number is the medium's: the same on every call, another
    // drive's differs, and a letter mapped to the same folder shares it.
    EXPECT_EQ(Serial("e:"), serial);
    EXPECT_NE(Serial("C:\\"), serial);
    // H is a second name for E's folder, which shows that the serial number follows the folder and
    // not the letter.
    SetValue("SOFTWARE\\Tessard\\Platform\\DosDevices", "H:", home_ / "drives/E");
    EXPECT_EQ(Serial("H:\\"), serial);
    // The metadata lives outside the drive's tree.
    WIN32_FIND_DATAA data;
    // This has to come after the calls above, which have already made E's serial number: a file
    // stored in the tree would turn up here. It also shows that an empty root lists no "." or ".."
    // entries.
    EXPECT_EQ(FindFirstFileA("E:\\*", &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Processes that use a drive for the first time at once agree on one serial
// number, and see a label another process set.
TEST_F(DrivesTest, ProcessesAgreeOnTheMedium) {
    constexpr int kChildren = 6;
    std::vector<std::string> seen(kChildren);
    std::vector<std::thread> children;
    // Each thread waits for one child and writes only its own slot of a vector sized beforehand,
    // so no lock is needed. The index is captured by value because the loop changes it.
    for (int i = 0; i < kChildren; ++i)
        children.emplace_back([&, i] { seen[i] = RunProgram("tqchild", {"volinfo", "E:\\"}).out; });
    for (std::thread& t : children) t.join();
    char mine[16];
    // The parent asks for the serial only after the joins; asking earlier would settle the number
    // and take away the children's race for first use. The child prints eight hex digits, a space
    // and the label, so an unlabelled drive gives the digits, the space and a newline.
    std::snprintf(mine, sizeof mine, "%08X ", static_cast<unsigned>(Serial("E:\\")));
    for (int i = 0; i < kChildren; ++i) EXPECT_EQ(seen[i], std::string(mine) + "\n") << i;
    ASSERT_TRUE(SetVolumeLabelA("E:\\", "SHARED"));
    EXPECT_EQ(RunProgram("tqchild", {"volinfo", "e:"}).out, std::string(mine) + "SHARED\n");
}

TEST_F(DrivesTest, AFolderMadeAnewIsANewMedium) {
    struct statx sx;
    // The new folder may get the old one's inode number, and then only the birth time tells the
    // two apart.
    if (statx(AT_FDCWD, (home_ / "drives/E").c_str(), 0, STATX_BTIME, &sx) != 0 ||
        !(sx.stx_mask & STATX_BTIME))
        GTEST_SKIP() << "this file system keeps no birth times: a reused inode looks the same";
    ASSERT_TRUE(SetVolumeLabelA("E:\\", "OLD"));
    const DWORD before = Serial("E:\\");
    // rmdir works only on an empty folder, so this step also relies on the label and serial being
    // kept outside the drive's tree.
    ASSERT_EQ(rmdir((home_ / "drives/E").c_str()), 0);
    ASSERT_EQ(mkdir((home_ / "drives/E").c_str(), 0755), 0);
    EXPECT_NE(Serial("E:\\"), before);
    EXPECT_EQ(Label("E:\\"), "");
}

// The cases run in order on one drive and depend on each other: every refused label must leave the
// "KEEP" set just before the refusals. The null case follows a non-empty label, so reading back ""
// proves a removal.
TEST_F(DrivesTest, LabelRules) {
    const std::string longest(kNtfsLabelMax, 'L');
    const std::string tooLong = longest + "X";
    struct Case {
        const char* label;  // null removes the label
        DWORD error;
        std::string after;  // the label read back
    } cases[] = {
        {"DOCS01", 0, "DOCS01"},
        {"With Space.1", 0, "With Space.1"},
        {longest.c_str(), 0, longest},
        {"", 0, ""},
        {"V_1A2B-3C4D", 0, "V_1A2B-3C4D"},
        {nullptr, 0, ""},
        {"KEEP", 0, "KEEP"},
        {tooLong.c_str(), ERROR_LABEL_TOO_LONG, "KEEP"},
        {"a*b", ERROR_INVALID_NAME, "KEEP"},
        {"a?b", ERROR_INVALID_NAME, "KEEP"},
        {"a\\b", ERROR_INVALID_NAME, "KEEP"},
        {"a:b", ERROR_INVALID_NAME, "KEEP"},
        {"a\nb", ERROR_INVALID_NAME, "KEEP"},
        {"a\"b", ERROR_INVALID_NAME, "KEEP"},
    };
    const DWORD serial = Serial("E:\\");
    for (const Case& c : cases) {
        const std::string name = c.label ? c.label : "(null)";
        // Clears the error left by an earlier case, so that a call which fails without setting one
        // cannot pass.
        SetLastError(0);
        // BOOL is an integer, so this comparison accepts only exactly 1 as success, not just any
        // nonzero value.
        EXPECT_EQ(SetVolumeLabelA("E:\\", c.label), c.error == 0) << name;
        if (c.error) {
            EXPECT_EQ(GetLastError(), c.error) << name;
        }
        EXPECT_EQ(Label("E:\\"), c.after) << name;
    }
    EXPECT_EQ(Serial("E:\\"), serial);  // labels never change the serial number
}

// A metadata write whose folder cannot be flushed is not durable: the call
// that made it fails with the flush's error instead of reporting success.
TEST_F(DrivesTest, AMetadataWriteThatIsNotDurableFails) {
    struct Case {
        const char* name;
        const char* root;
        bool label;  // set a label; else the first read gives the medium its serial
    } cases[] = {
        {"a new label", "E:\\", true},
        {"the first serial number of a medium", "C:\\", false},
    };
    for (const Case& c : cases) {
        // Without this read, the label case could fail while storing the medium's first serial
        // number and never reach the label write. The C case skips it, because there the first
        // read is itself the write under test.
        if (c.label) Serial(c.root);  // the medium is known before its label changes
        FailDriveMetadataSync(ERROR_IO_DEVICE);
        SetLastError(0);
        DWORD serial = 0;
        const BOOL ok = c.label ? SetVolumeLabelA(c.root, "NEWLABEL")
                                : GetVolumeInformationA(c.root, nullptr, 0, &serial, nullptr,
                                                        nullptr, nullptr, 0);
        // Saved before the next call can change it. The injected failure is then switched off
        // ahead of the checks, so it cannot affect the retry or a later case.
        const DWORD error = GetLastError();
        FailDriveMetadataSync(ERROR_SUCCESS);
        EXPECT_FALSE(ok) << c.name;
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_IO_DEVICE)) << c.name;
        // The retry must succeed, so a failed flush may not leave the metadata in a state that
        // blocks the next attempt.
        EXPECT_TRUE(c.label ? SetVolumeLabelA(c.root, "NEWLABEL")
                            : GetVolumeInformationA(c.root, nullptr, 0, &serial, nullptr, nullptr,
                                                    nullptr, 0))
            << c.name << ": flushed, the same write succeeds";
    }
}

TEST_F(DrivesTest, VolumeInformationErrors) {
    ASSERT_TRUE(SetVolumeLabelA("E:\\", "EIGHTCHR"));
    struct Case {
        const char* name;
        const char* root;
        // Sizes count the terminating NUL. "EIGHTCHR" has 8 characters, so 8 is one short and 9
        // fits; "NTFS" needs 5, so 4 fails. No size may exceed the 33 and 8 byte buffers declared
        // in the loop.
        DWORD labelSize;
        DWORD fsSize;
        DWORD error;
    } cases[] = {
        {"unknown drive", "Q:\\", 33, 8, ERROR_PATH_NOT_FOUND},
        {"not a root", "C:\\BVServer\\", 33, 8, ERROR_DIR_NOT_ROOT},
        {"not a drive", "bogus", 33, 8, ERROR_INVALID_NAME},
        {"no medium", "G:\\", 33, 8, ERROR_NOT_READY},
        {"label one short", "E:\\", 8, 8, ERROR_BAD_LENGTH},
        {"file system one short", "E:\\", 33, 4, ERROR_BAD_LENGTH},
        {"both fit", "E:\\", 9, 5, ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        char label[33], fs[8];
        SetLastError(0);
        const BOOL ok = GetVolumeInformationA(c.root, label, c.labelSize, nullptr, nullptr, nullptr,
                                              fs, c.fsSize);
        EXPECT_EQ(ok, c.error == ERROR_SUCCESS) << c.name;
        if (!ok) {
            EXPECT_EQ(GetLastError(), c.error) << c.name;
        }
    }
    struct SetCase {
        const char* root;
        DWORD error;
    } sets[] = {{"Q:\\", ERROR_PATH_NOT_FOUND},
                {"G:\\", ERROR_NOT_READY},
                {"E:\\DOCS\\", ERROR_DIR_NOT_ROOT}};
    for (const SetCase& c : sets) {
        EXPECT_FALSE(SetVolumeLabelA(c.root, "X")) << c.root;
        EXPECT_EQ(GetLastError(), c.error) << c.root;
    }
}

TEST_F(DrivesTest, QuotaFillsADrive) {
    SetValue("SOFTWARE\\Tessard\\Platform\\DriveQuota", "E:", "65536");
    DWORD perCluster = 0, perSector = 0, freeClusters = 0, totalClusters = 0;
    ASSERT_TRUE(GetDiskFreeSpaceA("E:\\", &perCluster, &perSector, &freeClusters, &totalClusters));
    const DWORD cluster = perCluster * perSector;
    ASSERT_GT(cluster, 0u);
    // The cluster size comes from the file system under the home, so the quota must be a whole
    // number of clusters for the sums below to be exact. With 4096-byte clusters it is 16.
    ASSERT_EQ(65536 % cluster, 0u) << cluster;
    EXPECT_EQ(totalClusters, 65536 / cluster);
    EXPECT_EQ(freeClusters, totalClusters);

    // The folder itself takes nothing from the quota: with 4096-byte clusters the free space after
    // the one-byte file is 65536 - 4096 = 61440.
    ASSERT_TRUE(CreateDirectoryA("E:\\DOCS", nullptr));
    ASSERT_EQ(WriteNew("E:\\DOCS\\one", 1), 0u);  // one byte takes a whole cluster
    ULARGE_INTEGER avail{}, total{}, free{};
    // The Ex call takes a folder below the root, where GetVolumeInformationA would refuse it.
    ASSERT_TRUE(GetDiskFreeSpaceExA("E:\\DOCS", &avail, &total, &free));
    EXPECT_EQ(total.QuadPart, 65536u);
    EXPECT_EQ(free.QuadPart, 65536u - cluster);
    EXPECT_EQ(avail.QuadPart, free.QuadPart);

    // Fill what is left, then one byte more fails and leaves the drive as it was.
    ASSERT_EQ(WriteNew("E:\\rest", static_cast<DWORD>(free.QuadPart)), 0u);
    ASSERT_TRUE(GetDiskFreeSpaceExA("E:\\", &avail, &total, &free));
    EXPECT_EQ(free.QuadPart, 0u);
    EXPECT_EQ(WriteNew("E:\\more", 1), ERROR_DISK_FULL);
    HANDLE h = CreateFileA("E:\\DOCS\\one", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Rewriting inside the file's last cluster needs no room; growing it does.
    OVERLAPPED at{};
    // Three bytes at offset 100 make the file 103 bytes long, still within the cluster its first
    // byte took, so this succeeds with no space free. The next offset is the first byte of a
    // second cluster.
    at.Offset = 100;
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(h, "abc", 3, &n, &at));
    at.Offset = cluster;
    EXPECT_FALSE(WriteFile(h, "abc", 3, &n, &at));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    // Extending a file takes room as writing does.
    EXPECT_EQ(SetFilePointer(h, static_cast<LONG>(cluster + 1), nullptr, FILE_BEGIN), cluster + 1);
    EXPECT_FALSE(SetEndOfFile(h));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    // This handle was opened with no sharing, so it must be closed before the file can be opened
    // again.
    CloseHandle(h);
    // The size is still 100 + 3, so neither the refused write nor the refused extension grew the
    // file.
    EXPECT_EQ(GetFileSize(CreateFileA("E:\\DOCS\\one", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, 0, nullptr),
                          nullptr),
              103u);

    // Deleting gives the space back; drives without a quota are unaffected.
    ASSERT_TRUE(DeleteFileA("E:\\rest"));
    ASSERT_TRUE(GetDiskFreeSpaceExA("E:\\", &avail, &total, &free));
    // The first file still holds its one cluster, and nothing from the refused writes may count
    // against the quota.
    EXPECT_EQ(free.QuadPart, 65536u - cluster);
    ASSERT_TRUE(GetDiskFreeSpaceExA("C:\\", &avail, &total, &free));
    EXPECT_GT(total.QuadPart, 65536u);
}

// stat -f answers from statvfs too: the sizes must agree exactly, the free
// counts closely (other tests write to the same file system meanwhile).
TEST_F(DrivesTest, FreeSpaceAgreesWithStat) {
    // The fields are the block size, the total blocks and the blocks available to ordinary users,
    // in the order they are read below.
    const ProgramResult r = RunPeer("stat", {"-f", "-c", "%S %b %a", home_ / "drives/E"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    unsigned long long block = 0, blocks = 0, avail = 0;
    std::istringstream(r.out) >> block >> blocks >> avail;
    ASSERT_GT(block, 0u);
    DWORD perCluster = 0, perSector = 0, freeClusters = 0, totalClusters = 0;
    ASSERT_TRUE(GetDiskFreeSpaceA("E:\\", &perCluster, &perSector, &freeClusters, &totalClusters));
    EXPECT_EQ(perSector, 512u);
    // Sectors are reported as 512 bytes, so a 4096-byte block must appear as 8 sectors per
    // cluster.
    EXPECT_EQ(static_cast<unsigned long long>(perCluster) * perSector, block);
    // The older call returns 32-bit counts, so a larger file system is expected to be capped at
    // the maximum and not to wrap.
    EXPECT_EQ(totalClusters, std::min<unsigned long long>(blocks, 0xFFFFFFFFull));
    const unsigned long long tolerance = (256ull << 20) / block;  // 256 MB
    const unsigned long long want = std::min<unsigned long long>(avail, 0xFFFFFFFFull);
    // The tolerance is in blocks, 65536 of them for 4096-byte blocks. It is added to one side or
    // the other, never subtracted, because an unsigned difference would wrap on a nearly full
    // disk.
    EXPECT_LE(freeClusters, want + tolerance);
    EXPECT_GE(freeClusters + tolerance, want);
    ULARGE_INTEGER callerFree{}, total{}, totalFree{};
    ASSERT_TRUE(GetDiskFreeSpaceExA("E:\\", &callerFree, &total, &totalFree));
    // The 64-bit call has no cap, so it is compared with the full block count.
    EXPECT_EQ(total.QuadPart, blocks * block);
}

TEST_F(DrivesTest, VolumeDeviceOpensFlushesAndCloses) {
    HANDLE h = CreateFileA("\\\\.\\E:", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_TRUE(FlushFileBuffers(h)) << GetLastError();
    char buffer[512];
    // Starts nonzero so that the check below shows a failed read resetting the count.
    DWORD n = 7;
    EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(DeviceIoControl(h, 0x41018, nullptr, 0, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_TRUE(CloseHandle(h));

    // Flushing a volume takes write access, as on NT.
    h = CreateFileA("\\\\.\\e:", 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                    nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(FlushFileBuffers(h));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(CloseHandle(h));

    // The device is treated as something that already exists: CREATE_NEW finds it there, and
    // CREATE_ALWAYS may not replace it. Q has neither folder nor mapping, while G resolves but has
    // no medium.
    struct Case {
        const char* name;
        DWORD disposition;
        DWORD error;
    } cases[] = {
        {"\\\\.\\Q:", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {"\\\\.\\G:", OPEN_EXISTING, ERROR_NOT_READY},
        {"\\\\.\\E:", CREATE_NEW, ERROR_FILE_EXISTS},
        {"\\\\.\\E:", CREATE_ALWAYS, ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CreateFileA(c.name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              c.disposition, 0, nullptr),
                  INVALID_HANDLE_VALUE)
            << c.name << " " << c.disposition;
        EXPECT_EQ(GetLastError(), c.error) << c.name << " " << c.disposition;
    }
}

TEST_F(DrivesTest, QueryDosDevice) {
    char target[MAX_PATH * 2];
    const std::string want = "\\??\\" + home_.path() + "/drives/E";
    DWORD n = QueryDosDeviceA("e:", target, sizeof target);
    // The count covers the string's own NUL and a second one that ends the list, hence the 2.
    ASSERT_EQ(n, want.size() + 2) << GetLastError();
    EXPECT_EQ(std::string(target), want);
    EXPECT_EQ(target[n - 1], '\0');
    // This size holds the string and its NUL but not the list's final NUL, so the call must fail
    // without a shortened answer.
    EXPECT_EQ(QueryDosDeviceA("E:", target, static_cast<DWORD>(want.size() + 1)), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(QueryDosDeviceA("Q:", target, sizeof target), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    n = QueryDosDeviceA(nullptr, target, sizeof target);
    ASSERT_GT(n, 0u);
    std::string all(target, n);
    // Four entries of 3 bytes and the closing NUL make 13; the length is given because the
    // embedded NULs would otherwise cut the string at "C:". F comes from the registry and still
    // sorts among the folders, and G is listed even without a medium.
    EXPECT_EQ(all, std::string("C:\0E:\0F:\0G:\0\0", 13));
}

// A backend's drive answers for its letter ahead of any folder.
class FakeRemovable : public DriveBackend {
  public:
    UINT Type() override { return DRIVE_REMOVABLE; }
    // Until loaded is set this reports a drive with no medium. It is the only method here that
    // looks at the flag, so the type and the device target can be read from an empty drive.
    DWORD QueryVolume(DriveVolumeInfo* out) override {
        if (!loaded) return ERROR_NOT_READY;
        out->label = label;
        out->serial = 0x1A2B3C4D;
        out->fileSystem = "FAT";
        return ERROR_SUCCESS;
    }
    // Checks only its own limit of 11 characters and leaves forbidden characters to the caller.
    // Errors are returned as values, and the old label stays when the text is too long.
    DWORD SetLabel(const std::string& text) override {
        if (text.size() > 11) return ERROR_LABEL_TOO_LONG;
        label = text;
        return ERROR_SUCCESS;
    }
    DWORD QuerySpace(DriveSpace* out) override {
        out->sectorsPerCluster = 4;
        out->total = 1 << 20;
        out->totalFree = out->callerFree = 1 << 19;
        return ERROR_SUCCESS;
    }
    DWORD DosDeviceTarget(std::string* out) override {
        *out = "\\Device\\Harddisk1\\Partition1";
        return ERROR_SUCCESS;
    }
    // Unlike the methods that return an error code, this one returns a handle and so has to set
    // the last error itself.
    HANDLE Open(DWORD, DWORD, DWORD, DWORD) override {
        SetLastError(ERROR_NOT_READY);
        return INVALID_HANDLE_VALUE;
    }
    bool loaded = false;
    std::string label;
};

TEST_F(DrivesTest, ProviderServesItsLetters) {
    auto drive = std::make_shared<FakeRemovable>();
    // The letter arrives in upper case even when the path says "r:". Returning null passes the
    // letter on to the ordinary folders, which is why E stays fixed below.
    SetDriveProvider([&](char letter) -> std::shared_ptr<DriveBackend> {
        return letter == 'R' ? drive : nullptr;
    });
    EXPECT_EQ(GetDriveTypeA("r:\\"), DRIVE_REMOVABLE);
    EXPECT_EQ(GetDriveTypeA("E:\\"), DRIVE_FIXED);
    EXPECT_EQ(Label("R:\\"), "error " + std::to_string(ERROR_NOT_READY));
    drive->loaded = true;
    EXPECT_TRUE(SetVolumeLabelA("R:\\", "SIDEA"));
    // Twelve characters, one over the fake's limit but well within what E accepts, so the refusal
    // must come from the backend.
    EXPECT_FALSE(SetVolumeLabelA("R:\\", "TWELVECHARS!"));
    EXPECT_EQ(GetLastError(), ERROR_LABEL_TOO_LONG);
    // The fake would store "A*B" if it were asked, so this error shows that the call never reached
    // it.
    EXPECT_FALSE(SetVolumeLabelA("R:\\", "A*B"));  // the common rules come first
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    // Neither refused label replaced the one set before them.
    EXPECT_EQ(Label("R:\\"), "SIDEA");
    char target[64];
    ASSERT_GT(QueryDosDeviceA("R:", target, sizeof target), 0u);
    EXPECT_STREQ(target, "\\Device\\Harddisk1\\Partition1");
    EXPECT_EQ(CreateFileA("\\\\.\\R:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
}

}  // namespace
