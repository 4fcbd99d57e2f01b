/*
 * Drives the Windows file calls over a home whose drives/C and drives/E folders serve as C: and
 * E:, and checks both their results and the last error they leave. Put and Get make and read files
 * through the same calls, while HeldByChild runs tqchild to hold a file open from another process,
 * which is how sharing across processes is tested. Later tests plug in a device opener, registry
 * values that map a drive or set a quota, and fault plans that fail, hold or skew a copy. A close
 * is often part of a test's logic, since an open handle's share mode decides what the next call
 * may do.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/drives.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "support/test_home.h"

namespace {

class FilesTest : public HomeTest {
  protected:
    void SetUp() override {
        mkdir((home_ / "drives").c_str(), 0755);
        mkdir((home_ / "drives/C").c_str(), 0755);
        // E: lies in the same home as C:, yet the tests below expect a move between them to be
        // refused as ERROR_NOT_SAME_DEVICE unless copying is allowed.
        mkdir((home_ / "drives/E").c_str(), 0755);
    }

    // Makes or replaces a file through the calls under test. Share mode 0 makes it fail while
    // another handle reads or writes the file, and its own handle is closed before return so that
    // the next open meets no share.
    static void Put(const char* nt, const std::string& data) {
        HANDLE h = CreateFileA(nt, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << nt << " error " << GetLastError();
        DWORD n;
        ASSERT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr));
        CloseHandle(h);
    }

    static std::string Get(const char* nt) {
        HANDLE h =
            CreateFileA(nt, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        // A failed open comes back as text such as "<error 2>", so a comparison with expected
        // contents fails with the cause in its message. Reading is shared but writing is not, so a
        // file open for writing gives 32.
        if (h == INVALID_HANDLE_VALUE) return "<error " + std::to_string(GetLastError()) + ">";
        std::string out;
        // A file longer than 4096 bytes takes several reads; the loop ends at the successful read
        // of 0 bytes that marks the end.
        char buf[4096];
        DWORD n;
        while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n) out.append(buf, n);
        CloseHandle(h);
        return out;
    }
};

TEST_F(FilesTest, ErrorsCallersSee) {
    Put("C:\\exists.txt", "data");
    ASSERT_TRUE(CreateDirectoryA("C:\\Dir", nullptr));
    Put("C:\\Dir\\inner", "x");
    Put("C:\\readonly.txt", "keep");
    ASSERT_TRUE(SetFileAttributesA("C:\\readonly.txt", FILE_ATTRIBUTE_READONLY));
    auto open = [](const char* name, DWORD access, DWORD disposition, DWORD flags = 0) {
        // The call is wrapped and run later, after the loop has planted its own last error; the
        // capture is by value because the parameters are gone by then.
        return [=] {
            HANDLE h = CreateFileA(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   disposition, flags, nullptr);
            if (h == INVALID_HANDLE_VALUE) return FALSE;
            CloseHandle(h);
            return TRUE;
        };
    };
    struct Case {
        const char* what;
        std::function<BOOL()> call;
        DWORD error;  // the last error after the call; 0 for plain success
        bool succeeds = false;
    } cases[] = {
        {"open missing file", open("C:\\nofile", GENERIC_READ, OPEN_EXISTING),
         ERROR_FILE_NOT_FOUND},
        {"open in missing folder", open("C:\\nodir\\f", GENERIC_READ, OPEN_EXISTING),
         ERROR_PATH_NOT_FOUND},
        {"create in missing folder", open("C:\\nodir\\f", GENERIC_WRITE, CREATE_NEW),
         ERROR_PATH_NOT_FOUND},
        {"create new over existing", open("C:\\EXISTS.TXT", GENERIC_WRITE, CREATE_NEW),
         ERROR_FILE_EXISTS},
        {"open always existing", open("C:\\exists.txt", GENERIC_READ, OPEN_ALWAYS),
         ERROR_ALREADY_EXISTS, true},
        {"create always existing", open("C:\\exists.txt", GENERIC_WRITE, CREATE_ALWAYS),
         ERROR_ALREADY_EXISTS, true},
        {"truncate without write access", open("C:\\exists.txt", GENERIC_READ, TRUNCATE_EXISTING),
         ERROR_INVALID_PARAMETER},
        {"bad disposition", open("C:\\exists.txt", GENERIC_READ, 9), ERROR_INVALID_PARAMETER},
        {"write a read-only file", open("C:\\readonly.txt", GENERIC_WRITE, OPEN_EXISTING),
         ERROR_ACCESS_DENIED},
        {"open a folder as a file", open("C:\\Dir", GENERIC_READ, OPEN_EXISTING),
         ERROR_ACCESS_DENIED},
        {"open a folder with backup semantics",
         open("C:\\Dir", GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS), 0, true},
        {"open a changer nobody serves", open("\\\\.\\CHANGER0", GENERIC_READ, OPEN_EXISTING),
         ERROR_FILE_NOT_FOUND},
        {"open a pipe nobody serves", open("\\\\.\\pipe\\bvtqCtrl", GENERIC_READ, OPEN_EXISTING),
         ERROR_FILE_NOT_FOUND},
        {"create existing folder", [] { return CreateDirectoryA("C:\\dir", nullptr); },
         ERROR_ALREADY_EXISTS},
        {"create folder in missing folder", [] { return CreateDirectoryA("C:\\a\\b", nullptr); },
         ERROR_PATH_NOT_FOUND},
        {"remove non-empty folder", [] { return RemoveDirectoryA("C:\\Dir"); },
         ERROR_DIR_NOT_EMPTY},
        {"remove a file as a folder", [] { return RemoveDirectoryA("C:\\exists.txt"); },
         ERROR_DIRECTORY},
        {"remove missing folder", [] { return RemoveDirectoryA("C:\\none"); },
         ERROR_FILE_NOT_FOUND},
        {"remove a drive's folder", [] { return RemoveDirectoryA("E:\\"); }, ERROR_ACCESS_DENIED},
        {"delete a folder", [] { return DeleteFileA("C:\\Dir"); }, ERROR_ACCESS_DENIED},
        {"delete missing", [] { return DeleteFileA("C:\\none"); }, ERROR_FILE_NOT_FOUND},
        {"delete in missing folder", [] { return DeleteFileA("C:\\x\\none"); },
         ERROR_PATH_NOT_FOUND},
        {"delete read-only", [] { return DeleteFileA("C:\\readonly.txt"); }, ERROR_ACCESS_DENIED},
        {"move onto existing", [] { return MoveFileExA("C:\\exists.txt", "C:\\Dir\\inner", 0); },
         ERROR_ALREADY_EXISTS},
        {"move missing", [] { return MoveFileExA("C:\\none", "C:\\other", 0); },
         ERROR_FILE_NOT_FOUND},
        {"move across drives without copying",
         [] { return MoveFileExA("C:\\exists.txt", "E:\\moved", 0); }, ERROR_NOT_SAME_DEVICE},
        {"move until reboot without a service manager",
         [] { return MoveFileExA("C:\\exists.txt", "C:\\later", MOVEFILE_DELAY_UNTIL_REBOOT); },
         ERROR_NOT_SUPPORTED},
        {"copy onto existing", [] { return CopyFileA("C:\\exists.txt", "C:\\Dir\\inner", TRUE); },
         ERROR_FILE_EXISTS},
        {"attributes of missing", [] { return GetFileAttributesA("C:\\none") != 0xFFFFFFFFu; },
         ERROR_FILE_NOT_FOUND},
        {"attributes in missing folder",
         [] { return GetFileAttributesA("C:\\none\\x") != 0xFFFFFFFFu; }, ERROR_PATH_NOT_FOUND},
        {"free space of a missing folder",
         [] { return GetDiskFreeSpaceExA("C:\\none\\", nullptr, nullptr, nullptr); },
         ERROR_PATH_NOT_FOUND},
    };
    // The cases share one set of files and run in table order: "create always existing" empties
    // exists.txt, and the later cases need just its name. A refused move, copy or delete must
    // leave its files in place for the cases after it.
    for (const Case& k : cases) {
        // A value no case expects, so a call that fails without setting an error, or a success
        // that should leave ERROR_ALREADY_EXISTS and does not, is caught.
        SetLastError(0x12345);
        BOOL ok = k.call();
        EXPECT_EQ(ok != FALSE, k.succeeds) << k.what;
        if (k.error != 0) {
            EXPECT_EQ(GetLastError(), k.error) << k.what;
        }
    }
    // The refused write open and the refused delete must both have left the file whole.
    EXPECT_EQ(Get("C:\\readonly.txt"), "keep");
    EXPECT_EQ(GetFileAttributesA("C:\\Dir"), FILE_ATTRIBUTE_DIRECTORY);
    // A read-only file still shows the archive bit, while the folder above shows the directory bit
    // alone.
    EXPECT_EQ(GetFileAttributesA("C:\\readonly.txt"),
              FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
}

TEST_F(FilesTest, ReadWriteSeekAndSize) {
    HANDLE h = CreateFileA("C:\\data.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n;
    ASSERT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
    EXPECT_EQ(n, 10u);
    // The write left the pointer at 10, so going back 4 gives 6, and the next read gets the four
    // bytes left, "6789", though 16 were asked for.
    EXPECT_EQ(SetFilePointer(h, -4, nullptr, FILE_CURRENT), 6u);
    char buf[16] = {};
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "6789");
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(n, 0u) << "end of file reads nothing and succeeds";
    EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);

    // Positions past 4 GB need the high half; the file stays sparse.
    LONG high = 1;
    // The position is 1 x 4294967296 + 16: the low half is returned and the high half comes back
    // through the pointer. SetEndOfFile then makes that position the size.
    EXPECT_EQ(SetFilePointer(h, 16, &high, FILE_BEGIN), 16u);
    EXPECT_EQ(high, 1);
    ASSERT_TRUE(SetEndOfFile(h));
    DWORD size_high = 0;
    EXPECT_EQ(GetFileSize(h, &size_high), 16u);
    EXPECT_EQ(size_high, 1u);
    // Without a pointer for the high half, the end position 4294967312 cannot be given in full,
    // and the call fails rather than return 16.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    LARGE_INTEGER at{}, pos{};
    at.QuadPart = 3;
    ASSERT_TRUE(SetFilePointerEx(h, at, &pos, FILE_BEGIN));
    // Cuts the file back to its first three bytes, "012", which the positioned read below relies
    // on.
    ASSERT_TRUE(SetEndOfFile(h));
    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 3);

    OVERLAPPED o{};
    o.Offset = 1;
    o.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Two bytes from offset 1 of "012" are "12". The event starts unsignalled and the wait of 0
    // just polls, so the signal must already be there when ReadFile returns.
    ASSERT_TRUE(ReadFile(h, buf, 2, &n, &o));
    EXPECT_EQ(std::string(buf, n), "12");
    EXPECT_EQ(WaitForSingleObject(o.hEvent, 0), WAIT_OBJECT_0) << "positioned I/O sets the event";
    EXPECT_EQ(o.InternalHigh, 2u);
    CloseHandle(o.hEvent);
    EXPECT_TRUE(FlushFileBuffers(h));
    CloseHandle(h);

    h = CreateFileA("C:\\DATA.BIN", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                    nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The file itself may be written; it is the handle's read access that refuses.
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(h);
    EXPECT_FALSE(ReadFile(h, buf, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// A synchronous handle takes positioned transfers at their offset and moves
// its file pointer past them; an asynchronous one leaves the pointer alone.
TEST_F(FilesTest, PositionedTransfers) {
    HANDLE h = CreateFileA("C:\\pos.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n;
    ASSERT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
    struct Case {
        const char* name;
        bool write;
        DWORD offsetHigh, offset;
        std::string data;  // written, or expected from a read of `length`
        DWORD length;
        DWORD error;
        LONGLONG pointer;  // the file pointer afterwards
    } cases[] = {
        {"read inside", false, 0, 2, "234", 3, 0, 5},
        {"write past the end", true, 0, 12, "AB", 2, 0, 14},
        {"the gap reads as zeros", false, 0, 9, std::string("9\0\0AB", 5), 10, 0, 14},
        {"read at the end", false, 0, 14, "", 4, ERROR_HANDLE_EOF, 14},
        {"read past the end", false, 0, 20, "", 4, ERROR_HANDLE_EOF, 14},
        {"overwrite", true, 0, 0, "xy", 2, 0, 2},
        {"write above 4 GB", true, 1, 0, "Z", 1, 0, (1LL << 32) + 1},
        {"read above 4 GB", false, 1, 0, "Z", 1, 0, (1LL << 32) + 1},
    };
    // The cases build on one another. "write past the end" puts AB at 12 and makes the size 14
    // with zeros at 10 and 11, so a read of 10 bytes from 9 gives the five that are left and
    // leaves the pointer at 14.
    for (const Case& c : cases) {
        OVERLAPPED at{};
        at.Offset = c.offset;
        at.OffsetHigh = c.offsetHigh;
        char buf[16] = {};
        // Starting from 99, a failing read must set n to 0 itself for the empty text below to
        // match.
        n = 99;
        const BOOL ok = c.write ? WriteFile(h, c.data.data(), c.length, &n, &at)
                                : ReadFile(h, buf, c.length, &n, &at);
        // A positioned read at or past the end fails with ERROR_HANDLE_EOF, whereas the plain read
        // at the end in ReadWriteSeekAndSize succeeds with 0 bytes.
        EXPECT_EQ(ok, c.error == 0) << c.name;
        if (!ok) {
            EXPECT_EQ(GetLastError(), c.error) << c.name;
        }
        if (!c.write) {
            EXPECT_EQ(std::string(buf, n), c.data) << c.name;
        }
        LARGE_INTEGER zero{}, pointer{};
        // A move of 0 from the current position reports the pointer without changing it. Above 4
        // GB, offsetHigh 1 and a transfer of one byte give 4294967297.
        ASSERT_TRUE(SetFilePointerEx(h, zero, &pointer, FILE_CURRENT));
        EXPECT_EQ(pointer.QuadPart, c.pointer) << c.name;
    }
    // A plain read goes on from where the positioned one ended.
    OVERLAPPED at{};
    at.Offset = 2;
    char buf[4] = {};
    ASSERT_TRUE(ReadFile(h, buf, 2, &n, &at));
    // The positioned read took bytes 2 and 3 and left the pointer at 4.
    ASSERT_TRUE(ReadFile(h, buf, 2, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "45");
    CloseHandle(h);

    h = CreateFileA("C:\\pos.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The struct is used again with a new offset; the pointer checked below must stay 0 although
    // bytes 4 and 5 were read.
    at.Offset = 4;
    ASSERT_TRUE(ReadFile(h, buf, 2, &n, &at));
    EXPECT_EQ(std::string(buf, n), "45");
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 0u);
    CloseHandle(h);
}

// Times set through a handle stay as set while it reads and writes; a read
// through another handle marks the file accessed whatever the mount options.
TEST_F(FilesTest, FileTimesStayAsSet) {
    Put("C:\\times.dat", "0123456789");
    // FILETIME counts units of 100 nanoseconds; both values are whole multiples of 100, so they
    // convert without loss and can be compared exactly.
    const FILETIME accessed = FileTimeFromUnixNanos(946684800123456700LL);  // 2000
    const FILETIME written = FileTimeFromUnixNanos(978307200987654300LL);   // 2001
    auto same = [](const FILETIME& a, const FILETIME& b) {
        return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
    };
    // Takes the times from a directory search, so they can be checked without opening the file
    // again, which could itself disturb them.
    auto found = [](const char* name) {
        WIN32_FIND_DATAA fd{};
        HANDLE f = FindFirstFileA(name, &fd);
        EXPECT_NE(f, INVALID_HANDLE_VALUE) << name;
        FindClose(f);
        return fd;
    };
    HANDLE h = CreateFileA("C:\\times.dat", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetFileTime(h, nullptr, &accessed, &written));
    char buf[4];
    DWORD n;
    // Both transfers would normally move the times, which are then checked through the handle and
    // once more after it closes, when a late stamp would show.
    ASSERT_TRUE(ReadFile(h, buf, 4, &n, nullptr));
    ASSERT_TRUE(WriteFile(h, "more", 4, &n, nullptr));
    FILETIME a{}, w{};
    ASSERT_TRUE(GetFileTime(h, nullptr, &a, &w));
    EXPECT_TRUE(same(a, accessed));
    EXPECT_TRUE(same(w, written));
    CloseHandle(h);
    WIN32_FIND_DATAA fd = found("C:\\times.dat");
    EXPECT_TRUE(same(fd.ftLastAccessTime, accessed));
    EXPECT_TRUE(same(fd.ftLastWriteTime, written));

    // The kernel stamps with a coarse clock, so allow a second of slack.
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t before = (now.tv_sec - 1) * 1000000000LL;
    // No times are set through this handle, so its read does mark the file: the access time must
    // jump from 2000 to about now.
    h = CreateFileA("C:\\times.dat", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                    nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(ReadFile(h, buf, 1, &n, nullptr));
    CloseHandle(h);
    fd = found("C:\\times.dat");
    EXPECT_GE(UnixNanosFromFileTime(fd.ftLastAccessTime), before);
    EXPECT_TRUE(same(fd.ftLastWriteTime, written)) << "reading leaves the write time";
}

TEST_F(FilesTest, ShareModesWithinOneProcess) {
    Put("C:\\shared", "contents");
    constexpr DWORD R = GENERIC_READ, W = GENERIC_WRITE, D = DELETE;
    constexpr DWORD SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE, SD = FILE_SHARE_DELETE;
    struct Case {
        DWORD first_access, first_share, second_access, second_share;
        bool second_opens;
    } cases[] = {
        {R, 0, R, SR | SW, false},       {R, SR, R, SR, true},           {R, SR, W, SR | SW, false},
        {R, SR | SW, W, SR | SW, true},  {W, SR, R, SR, false},          {W, SR, R, SR | SW, true},
        {R, SR, D, SR | SW | SD, false}, {R, SR | SD, D, SR | SD, true}, {0, 0, R, SR | SW, true},
        {R, SR | SW | SD, 0, 0, true},
    };
    // Two opens go together when each one's access is shared by the other. R sharing R, then W
    // sharing both, fails on the first one's share; W sharing R, then R sharing R, fails the other
    // way, because the second does not share the first's writing. An open with access 0 takes no
    // part in this.
    for (const Case& k : cases) {
        HANDLE a = CreateFileA("C:\\shared", k.first_access, k.first_share, nullptr, OPEN_EXISTING,
                               0, nullptr);
        ASSERT_NE(a, INVALID_HANDLE_VALUE);
        // The name in another case must lead to the same shares.
        HANDLE b = CreateFileA("C:\\SHARED", k.second_access, k.second_share, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        const std::string name =
            std::to_string(k.first_access) + "/" + std::to_string(k.first_share) + " then " +
            std::to_string(k.second_access) + "/" + std::to_string(k.second_share);
        EXPECT_EQ(b != INVALID_HANDLE_VALUE, k.second_opens) << name;
        if (b == INVALID_HANDLE_VALUE) {
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION) << name;
        } else {
            CloseHandle(b);
        }
        CloseHandle(a);
    }
}

TEST_F(FilesTest, RefusedOpenLeavesContentsAndFileAlone) {
    Put("C:\\held", "precious");
    HANDLE a = CreateFileA("C:\\held", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    // CREATE_ALWAYS would empty the file, so the share check has to come before the truncation;
    // "precious" at the end shows that it did.
    HANDLE b = CreateFileA("C:\\held", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           CREATE_ALWAYS, 0, nullptr);
    EXPECT_EQ(b, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(DeleteFileA("C:\\held"));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(MoveFileExA("C:\\held", "C:\\moved", 0));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // The holder shares nothing, so it must be closed before Get can open the file.
    CloseHandle(a);
    EXPECT_EQ(Get("C:\\held"), "precious");
}

// Spawns tqchild to hold a file open; the child keeps it until a FIFO this
// side holds is closed.
class HeldByChild {
  public:
    HeldByChild(const TestHome& home, const char* nt, DWORD access, DWORD share) {
        const std::string in = home / "child.in", out = home / "child.out";
        mkfifo(in.c_str(), 0600);
        mkfifo(out.c_str(), 0600);
        process_ = SpawnProcess({ProgramPath("tqchild"), "hold", nt, std::to_string(access),
                                 std::to_string(share), in, out});
        // Without a child, the opens below would wait for a peer that does not come; status stays
        // empty and the caller's comparison fails instead.
        if (!process_) return;
        // Opening a FIFO waits until the other end is opened, so these two opens have to follow an
        // order the child keeps too: its input first, then its output. O_CLOEXEC keeps the write
        // end out of programs started later, where a copy would stop the child from seeing it
        // close.
        stdin_ = open(in.c_str(), O_WRONLY | O_CLOEXEC);
        int fd = open(out.c_str(), O_RDONLY | O_CLOEXEC);
        char buf[64];
        // Blocks until the child reports the outcome of its open, "held" or "error 32", so once
        // the constructor returns the caller can rely on it.
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) status_.assign(buf, static_cast<size_t>(n));
        close(fd);
    }
    ~HeldByChild() { Release(); }
    // Closing the FIFO comes first, as it is what lets the child end; waiting first would hang.
    // The fields are reset so that the destructor may call this again after an explicit release.
    void Release() {
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
        if (process_) {
            WaitForProcess(process_, INFINITE);
            CloseHandle(process_);
            process_ = nullptr;
        }
    }
    const std::string& status() const { return status_; }

  private:
    HANDLE process_ = nullptr;
    int stdin_ = -1;
    std::string status_;
};

TEST_F(FilesTest, ShareModeRefusalAcrossProcesses) {
    Put("C:\\Cross.dat", "x");
    {
        HeldByChild child(home_, "C:\\cross.dat", GENERIC_READ, 0);
        ASSERT_EQ(child.status(), "held\n");
        HANDLE h = CreateFileA("C:\\CROSS.DAT", GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        // Returns once the process has ended, so the open that follows cannot race with it.
        child.Release();
        h = CreateFileA("C:\\CROSS.DAT", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                        nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << "the lock ends with the holder";
        CloseHandle(h);
    }
    {
        HeldByChild child(home_, "C:\\cross.dat", GENERIC_READ, FILE_SHARE_READ);
        ASSERT_EQ(child.status(), "held\n");
        HANDLE h = CreateFileA("C:\\cross.dat", GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        // And the other way round: the child is refused while this side holds it.
        HANDLE mine =
            CreateFileA("C:\\cross.dat", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        // Share mode 0 clashes with the reading of this side's own handle and with the child's.
        EXPECT_EQ(mine, INVALID_HANDLE_VALUE);
        CloseHandle(h);
    }
    // The child of the block above has ended with its scope and this side's handle is closed, or
    // this open would be refused.
    HANDLE mine = CreateFileA("C:\\cross.dat", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(mine, INVALID_HANDLE_VALUE);
    HeldByChild child(home_, "C:\\cross.dat", GENERIC_READ, FILE_SHARE_READ);
    // 32 is ERROR_SHARING_VIOLATION, as the child prints it.
    EXPECT_EQ(child.status(), "error 32\n");
    CloseHandle(mine);
}

// A process's opens share one lock file: a kind of access or denial two
// opens hold lasts, for this process and others, until the last of them
// closes.
TEST_F(FilesTest, AShareTwoOpensHoldLastsUntilBothClose) {
    Put("C:\\Twice.dat", "x");
    HANDLE a = CreateFileA("C:\\Twice.dat", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           0, nullptr);
    HANDLE b = CreateFileA("C:\\Twice.dat", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           0, nullptr);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    // From here the second handle alone denies writing; giving up the process's lock at the first
    // close would let the opens below through.
    CloseHandle(a);
    const DWORD writeShared = FILE_SHARE_READ | FILE_SHARE_WRITE;
    // The sharing asked for covers the remaining handle's reading, so the refusal comes from that
    // handle's denial of writing.
    EXPECT_EQ(CreateFileA("C:\\Twice.dat", GENERIC_WRITE, writeShared, nullptr, OPEN_EXISTING, 0,
                          nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    {
        HeldByChild child(home_, "C:\\twice.dat", GENERIC_WRITE, writeShared);
        EXPECT_EQ(child.status(), "error 32\n");
    }
    CloseHandle(b);
    HeldByChild child(home_, "C:\\twice.dat", GENERIC_WRITE, writeShared);
    EXPECT_EQ(child.status(), "held\n");
}

// A child made by fork shares the parent's open of the lock file: its own
// opens still meet the parent's shares, and closing the handles it was
// born with takes none of them away.
TEST_F(FilesTest, AForkedChildNeitherPassesNorDropsTheParentsShares) {
    Put("C:\\Forked.dat", "x");
    HANDLE mine =
        CreateFileA("C:\\Forked.dat", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(mine, INVALID_HANDLE_VALUE);
    const pid_t pid = fork();
    if (pid == 0) {
        // Asks for shared reading, which clashes with the parent's handle because that one shares
        // nothing; a lock seen as the child's own would let it pass.
        HANDLE h = CreateFileA("C:\\forked.dat", GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        const bool refused = h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION;
        // Closes the child's copy while the parent still holds its own; the parent's lock must
        // survive this and the child's exit.
        CloseHandle(mine);
        // _exit keeps the child from running the test's teardown and the parent's exit handlers.
        _exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's open passed";
    // A separate program, started afterwards, asks from outside whether the parent's denial is
    // still there.
    HeldByChild child(home_, "C:\\forked.dat", GENERIC_READ, FILE_SHARE_READ);
    EXPECT_EQ(child.status(), "error 32\n");
    child.Release();
    CloseHandle(mine);
}

TEST_F(FilesTest, FindListsMatchesInNameOrder) {
    ASSERT_TRUE(CreateDirectoryA("C:\\Vol", nullptr));
    // Made out of order and in mixed case, so the sorted result owes nothing to the order of
    // creation.
    for (const char* n :
         {"C:\\Vol\\b.IMG", "C:\\Vol\\A.img", "C:\\Vol\\c.txt", "C:\\Vol\\1F.IMG"}) {
        Put(n, "12345");
    }
    ASSERT_TRUE(CreateDirectoryA("C:\\Vol\\Sub", nullptr));
    auto list = [](const char* pattern) {
        std::vector<std::string> names;
        WIN32_FIND_DATAA fd;
        HANDLE h = FindFirstFileA(pattern, &fd);
        if (h == INVALID_HANDLE_VALUE) {
            names.push_back("error " + std::to_string(GetLastError()));
            return names;
        }
        // FindFirstFileA already delivers the first match, hence the do loop.
        do {
            names.push_back(fd.cFileName);
        } while (FindNextFileA(h, &fd));
        // Tells the normal end of a listing from a failure partway through.
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
        FindClose(h);
        return names;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(list("c:\\vol\\*.img"), (V{"1F.IMG", "A.img", "b.IMG"}));
    // "*.*" also takes names without a dot, such as Sub. The order ignores case: by byte value Sub
    // would come before b.IMG. The root of a drive, listed next, has no "." and ".." entries.
    EXPECT_EQ(list("C:\\Vol\\*.*"), (V{".", "..", "1F.IMG", "A.img", "b.IMG", "c.txt", "Sub"}));
    EXPECT_EQ(list("C:\\*"), (V{"Vol"}));
    // An existing folder with no match gives 2, file not found; a missing folder gives 3, path not
    // found.
    EXPECT_EQ(list("C:\\Vol\\*.doc"), (V{"error 2"}));
    EXPECT_EQ(list("C:\\None\\*.*"), (V{"error 3"}));

    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA("C:\\Vol\\a.img", &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(fd.nFileSizeLow, 5u);
    EXPECT_EQ(fd.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);
    FindClose(h);
    h = FindFirstFileA("C:\\Vol\\Sub", &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(fd.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
    FindClose(h);
}

TEST_F(FilesTest, MoveCopyAndDelete) {
    Put("C:\\one", "first");
    Put("C:\\two", "second");
    ASSERT_TRUE(MoveFileExA("C:\\one", "C:\\two", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(Get("C:\\two"), "first");
    ASSERT_TRUE(CreateDirectoryA("C:\\Sub", nullptr));
    Put("C:\\Sub\\three", "third");
    ASSERT_TRUE(MoveFileExA("C:\\two", "C:\\Sub\\three",
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ(Get("C:\\Sub\\three"), "first");
    ASSERT_TRUE(MoveFileExA("C:\\Sub\\three", "C:\\two", MOVEFILE_WRITE_THROUGH));
    // A folder that is not empty cannot be removed, so this also shows that the move back took the
    // name away.
    ASSERT_TRUE(RemoveDirectoryA("C:\\Sub"));
    EXPECT_EQ(GetFileAttributesA("C:\\one"), INVALID_FILE_ATTRIBUTES);

    // A move that only changes case renames the file to the case asked for.
    ASSERT_TRUE(MoveFileExA("C:\\two", "C:\\TWO", 0));
    WIN32_FIND_DATAA fd;
    // Looked up in lower case, the search returns the name as stored, which shows the new case.
    HANDLE h = FindFirstFileA("C:\\two", &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_STREQ(fd.cFileName, "TWO");
    FindClose(h);

    // A move onto its own name succeeds and leaves the file as it was.
    for (DWORD flags : {DWORD{0}, DWORD{MOVEFILE_REPLACE_EXISTING}}) {
        // With replacement allowed, a move that removed its target first would destroy the source
        // too, as they are one file.
        EXPECT_TRUE(MoveFileExA("C:\\TWO", "C:\\TWO", flags)) << flags;
        EXPECT_EQ(Get("C:\\TWO"), "first") << flags;
    }

    // C: and E: count as different devices, so the move is carried out as a copy and needs the
    // flag.
    ASSERT_TRUE(MoveFileExA("C:\\TWO", "E:\\Moved", MOVEFILE_COPY_ALLOWED));
    EXPECT_EQ(Get("E:\\moved"), "first");

    ASSERT_TRUE(CreateDirectoryA("C:\\Folder", nullptr));
    ASSERT_TRUE(MoveFileExA("C:\\Folder", "C:\\Renamed", 0));
    EXPECT_EQ(GetFileAttributesA("C:\\renamed"), FILE_ATTRIBUTE_DIRECTORY);

    // A copy keeps the last-write time.
    h = CreateFileA("E:\\moved", FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                    nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // 900000000 seconds after 1970, far from now, so a copy that stamped the current time would be
    // noticed.
    const FILETIME when = FileTimeFromUnixNanos(1000000000LL * 900000000);
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &when));
    // Setting the creation time is reported as unsupported instead of being silently ignored.
    EXPECT_FALSE(SetFileTime(h, &when, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    CloseHandle(h);
    ASSERT_TRUE(CopyFileA("E:\\moved", "C:\\Copy", TRUE));
    EXPECT_EQ(Get("C:\\copy"), "first");
    h = CreateFileA("C:\\copy", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    FILETIME written{};
    ASSERT_TRUE(GetFileTime(h, nullptr, nullptr, &written));
    EXPECT_EQ(UnixNanosFromFileTime(written), UnixNanosFromFileTime(when));
    CloseHandle(h);

    ASSERT_TRUE(DeleteFileA("C:\\COPY"));
    EXPECT_EQ(GetFileAttributesA("C:\\copy"), INVALID_FILE_ATTRIBUTES);
    ASSERT_TRUE(RemoveDirectoryA("C:\\Renamed"));

    h = CreateFileA("C:\\temp", GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE,
                    nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The name stays visible while the handle is open and goes with the close.
    EXPECT_NE(GetFileAttributesA("C:\\temp"), INVALID_FILE_ATTRIBUTES);
    CloseHandle(h);
    EXPECT_EQ(GetFileAttributesA("C:\\temp"), INVALID_FILE_ATTRIBUTES);
}

TEST_F(FilesTest, DeviceOpenerReceivesDeviceNames) {
    std::string seen;
    // This opener keeps the name and fails with an error of its own. CreateFileA must hand over
    // "PhysicalDrive1" without the device prefix and leave the opener's last error as it was.
    SetDeviceOpener([&](const std::string& name, DWORD, DWORD, DWORD, DWORD) {
        seen = name;
        SetLastError(ERROR_NOT_READY);
        return INVALID_HANDLE_VALUE;
    });
    EXPECT_EQ(
        CreateFileA("\\\\.\\PhysicalDrive1", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
        INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    EXPECT_EQ(seen, "PhysicalDrive1");
    // The opener refers to a local string, so it must be taken out before the test returns.
    SetDeviceOpener(nullptr);
}

TEST_F(FilesTest, FreeSpaceOfADrive) {
    ULARGE_INTEGER avail{}, total{}, free{};
    ASSERT_TRUE(GetDiskFreeSpaceExA("C:\\", &avail, &total, &free));
    EXPECT_GT(total.QuadPart, 0u);
    // The space open to the caller can be less than the space free, which in turn is at most the
    // total.
    EXPECT_LE(avail.QuadPart, free.QuadPart);
    EXPECT_LE(free.QuadPart, total.QuadPart);
}

}  // namespace

namespace {

// Creates the key if needed and stores the text as REG_SZ, with its null counted in the size. The
// tests use it to map a drive letter to a folder and to set a drive's quota.
void SetPlatformValue(const char* subkey, const char* name, const std::string& text) {
    const std::string path = std::string("SOFTWARE\\Tessard\\Platform\\") + subkey;
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>(text.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

LONGLONG PointerOf(HANDLE h) {
    LARGE_INTEGER zero{}, at{};
    SetFilePointerEx(h, zero, &at, FILE_CURRENT);
    return at.QuadPart;
}

}  // namespace

// Two names of one file (a power loss can leave a rename's source beside
// its target): a move drops the source's name, as a rename over would, and
// never waits on the file's own delete lock.
TEST_F(FilesTest, MoveBetweenTwoNamesOfOneFileDropsTheSource) {
    Put("C:\\one", "data");
    ASSERT_TRUE(CreateDirectoryA("C:\\Sub", nullptr));
    // The link is made on the host's side of the home, giving one file two names.
    std::filesystem::create_hard_link(home_ / "drives/C/one", home_ / "drives/C/Sub/two");
    EXPECT_FALSE(MoveFileExA("C:\\one", "C:\\Sub\\two", 0));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // On POSIX, a rename between two links to one file succeeds and does nothing, so the source's
    // name would stay unless it is removed separately.
    ASSERT_TRUE(
        MoveFileExA("C:\\one", "C:\\Sub\\two", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ(GetFileAttributesA("C:\\one"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(Get("C:\\Sub\\two"), "data");
}

TEST_F(FilesTest, CopyFileDataCopiesTheRestAndMovesBothPointers) {
    // 3145851 bytes, an odd length, so that a last partial block has to be copied too.
    std::string data(3 * 1024 * 1024 + 123, '\0');
    // The i / 4099 term breaks the 256-byte cycle of i * 7, so a block copied twice or to the
    // wrong place changes the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4099);
    // A drive on another file system, where the kernel will not copy from
    // one to the other.
    char shm[] = "/dev/shm/tsc.XXXXXX";
    struct stat home_st, shm_st;
    // st_dev tells whether /dev/shm really is another file system; if it is not, or if the folder
    // cannot be made, the third case is left out.
    const bool other_fs = mkdtemp(shm) != nullptr && stat(home_.path().c_str(), &home_st) == 0 &&
                          stat(shm, &shm_st) == 0 && home_st.st_dev != shm_st.st_dev;
    if (other_fs) SetPlatformValue("DosDevices", "S:", shm);
    struct Case {
        const char* name;
        const char* source;
        DWORD access;  // of the destination
    } cases[] = {
        {"in the kernel", "C:\\src", GENERIC_READ | GENERIC_WRITE},
        {"to an appending file, which the kernel refuses", "C:\\src", FILE_APPEND_DATA},
        {"from another file system", "S:\\src", GENERIC_READ | GENERIC_WRITE},
    };
    for (const Case& c : cases) {
        if (c.source[0] == 'S' && !other_fs) continue;
        Put(c.source, data);
        Put("C:\\dst", "HEAD");
        HANDLE from = CreateFileA(c.source, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        HANDLE to = CreateFileA("C:\\dst", c.access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(from, INVALID_HANDLE_VALUE) << c.name;
        ASSERT_NE(to, INVALID_HANDLE_VALUE) << c.name;
        ASSERT_EQ(SetFilePointer(from, 1000, nullptr, FILE_BEGIN), 1000u) << c.name;
        // The append handle writes at the end by itself, and the end of "HEAD" is 4 as well, so
        // the expected contents are the same in the three cases.
        if (c.access != FILE_APPEND_DATA) SetFilePointer(to, 4, nullptr, FILE_BEGIN);
        ULONGLONG copied = 0;
        ASSERT_TRUE(CopyFileData(from, to, &copied)) << c.name << ": " << GetLastError();
        // The copy starts at the source's pointer, not at its beginning: 3145851 - 1000 = 3144851
        // bytes.
        EXPECT_EQ(copied, data.size() - 1000) << c.name;
        EXPECT_EQ(PointerOf(from), static_cast<LONGLONG>(data.size())) << c.name;
        if (c.access != FILE_APPEND_DATA) {
            EXPECT_EQ(PointerOf(to), static_cast<LONGLONG>(4 + copied)) << c.name;
        }
        // At the end, a copy has nothing left to take.
        EXPECT_TRUE(CopyFileData(from, to, &copied)) << c.name;
        EXPECT_EQ(copied, 0u) << c.name;
        CloseHandle(from);
        CloseHandle(to);
        // Compared inside EXPECT_TRUE, which keeps a mismatch from printing megabytes.
        EXPECT_TRUE(Get("C:\\dst") == "HEAD" + data.substr(1000)) << c.name;
    }
    if (other_fs) std::filesystem::remove_all(shm);
}

TEST_F(FilesTest, CopyFileDataRefusesWithoutWritingAnything) {
    // A quota of 65536 bytes for E:, less than the 200000 of the big file and more than the 5000
    // copied at the end.
    SetPlatformValue("DriveQuota", "E:", "65536");
    Put("C:\\big", std::string(200000, 'b'));
    Put("C:\\small", "small");
    // An event is a valid handle of another kind, for the case with no source name.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    struct Case {
        const char* name;
        const char* source;
        DWORD source_access;
        const char* dest;
        DWORD dest_access;
        DWORD error;
    } cases[] = {
        {"a source opened without read access", "C:\\small", FILE_WRITE_DATA, "C:\\out",
         GENERIC_WRITE, ERROR_ACCESS_DENIED},
        {"a destination opened without write access", "C:\\small", GENERIC_READ, "C:\\out",
         GENERIC_READ, ERROR_ACCESS_DENIED},
        {"more than the destination drive's quota", "C:\\big", GENERIC_READ, "E:\\out",
         GENERIC_WRITE, ERROR_DISK_FULL},
        {"a handle that is no file", nullptr, 0, "C:\\out", GENERIC_WRITE, ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        // CREATE_ALWAYS starts each case with an empty destination, so a size of 0 afterwards
        // means nothing was written.
        HANDLE to = CreateFileA(c.dest, c.dest_access, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(to, INVALID_HANDLE_VALUE) << c.name;
        HANDLE from =
            c.source ? CreateFileA(c.source, c.source_access, 0, nullptr, OPEN_EXISTING, 0, nullptr)
                     : event;
        ASSERT_NE(from, INVALID_HANDLE_VALUE) << c.name;
        // Starts at 1 so that the 0 expected after a refusal has to be stored by the call.
        ULONGLONG copied = 1;
        SetLastError(0);
        EXPECT_FALSE(CopyFileData(from, to, &copied)) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
        EXPECT_EQ(copied, 0u) << c.name;
        // For the quota case this means the whole length is weighed before the first byte is
        // written: a copy that ran until the drive was full would leave part of the data.
        EXPECT_EQ(GetFileSize(to, nullptr), 0u) << c.name;
        // The event serves the whole loop and is closed after it.
        if (from != event) CloseHandle(from);
        CloseHandle(to);
    }
    CloseHandle(event);

    // A copy that fits is counted against the drive, as writes are.
    ULARGE_INTEGER before{}, after{}, total{}, free{};
    ASSERT_TRUE(GetDiskFreeSpaceExA("E:\\", &before, &total, &free));
    HANDLE from = CreateFileA("C:\\big", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE to = CreateFileA("E:\\fits", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    // Leaves 5000 of the 200000 bytes to copy, well under the quota.
    SetFilePointer(from, 200000 - 5000, nullptr, FILE_BEGIN);
    ULONGLONG copied = 0;
    EXPECT_TRUE(CopyFileData(from, to, &copied)) << GetLastError();
    EXPECT_EQ(copied, 5000u);
    CloseHandle(from);
    CloseHandle(to);
    ASSERT_TRUE(GetDiskFreeSpaceExA("E:\\", &after, &total, &free));
    // The drive may be charged more than the 5000 bytes of data, so a range is tested rather than
    // an exact fall.
    EXPECT_GE(before.QuadPart - after.QuadPart, 5000u);
    EXPECT_LT(before.QuadPart - after.QuadPart, 65536u);
}

TEST_F(FilesTest, ACopyKeepsTheTimesWritesIntoASharedHolderAndCanBeFailedHeldOrSkewed) {
    Put("C:\\src", "payload");
    struct stat before {};
    ASSERT_EQ(stat((home_ / "drives/C/src").c_str(), &before), 0);
    // The new file is already open by a holder that shares it.
    HANDLE holder =
        CreateFileA("E:\\dst", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    // FALSE lets the copy replace an existing file, and because the holder shares reading and
    // writing, the copy can write into it while it is open.
    ASSERT_TRUE(CopyFileA("C:\\src", "E:\\dst", FALSE)) << GetLastError();
    // Get does not share writing, so the holder must close first.
    CloseHandle(holder);
    EXPECT_EQ(Get("E:\\dst"), "payload");
    struct stat after {};
    ASSERT_EQ(stat((home_ / "drives/E/dst").c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    FaultPlan fail;
    fail.call = FaultCall::FileCopy;
    fail.target = "E:\\";
    fail.status = ERROR_DISK_FULL;
    {
        // The block ends this plan's life: the hold plan below has the same target and must meet a
        // copy that does not fail.
        ArmedFault armed(fail);
        EXPECT_FALSE(CopyFileA("C:\\src", "E:\\other", FALSE));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
        EXPECT_TRUE(CopyFileA("C:\\src", "C:\\beside", FALSE)) << "only below the target";
    }
    FaultPlan hold = fail;
    // The plan is a copy of the failing one with the status cleared, so the file copy waits and
    // then goes on instead of failing.
    hold.status = 0;
    hold.hold = true;
    ArmedFault held(hold);
    std::atomic<BOOL> copied{FALSE};
    // Runs in its own thread because the call does not return until Release; the loop below waits
    // until the copy has reached the plan.
    std::thread copier([&] { copied = CopyFileA("C:\\src", "E:\\late", FALSE); });
    while (held.Held() == 0) Sleep(1);
    EXPECT_EQ(Get("E:\\late").rfind("<error", 0), 0u) << "nothing copied while held";
    // Has to come before the join, or the two threads would wait for each other.
    held.Release();
    copier.join();
    EXPECT_TRUE(copied);
    EXPECT_EQ(Get("E:\\late"), "payload");

    // The times seam: the data as usual, the last-write time moved.
    FaultPlan skew;
    skew.call = FaultCall::FileCopyTime;
    skew.target = "E:\\";
    // For this call the status is not an error but the number of seconds by which the write time
    // is moved: 3 gives tv_sec + 3 with the nanoseconds unchanged.
    skew.status = 3;
    ArmedFault skewed(skew);
    ASSERT_TRUE(CopyFileA("C:\\src", "E:\\skewed", FALSE)) << GetLastError();
    EXPECT_EQ(Get("E:\\skewed"), "payload");
    ASSERT_EQ(stat((home_ / "drives/E/skewed").c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec + 3);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(skewed.Fired(), 1u);
}
