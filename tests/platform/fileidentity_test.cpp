// ctest-labels: concurrency
#include "platform/fileidentity.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/security.h"
#include "platform/sync.h"
#include "support/test_home.h"

namespace {

// Owners no account on the host has, so nothing depends on its users.
constexpr DWORD kOwner = 4201, kOther = 4202, kTeam = 4300;

// Gives one number for either ending: the exit code, or 128 plus the signal, so a child killed by
// signal 9 gives 137 and cannot pass for the 0 of success.
int Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

template <class Fn>
pid_t Child(Fn fn) {
    const pid_t pid = fork();
    // _exit ends the child without running the parent's exit handlers or flushing its copied stdio
    // buffers, and keeps it from going on with the tests.
    if (pid == 0) _exit(fn());
    return pid;
}

// A line of the calling thread's own status ("Uid", "Groups", "CapEff"), as
// the kernel keeps it for this thread alone.
std::string ThreadStatus(const std::string& field) {
    // /proc/self would show the main thread; ids and capabilities set for one thread need
    // thread-self.
    std::ifstream in("/proc/thread-self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
    return "";
}

// The file uid: the fourth number of the Uid line.
DWORD ThreadFsUid() {
    std::istringstream in(ThreadStatus("Uid"));
    // An empty line leaves fs at ~0u, which matches no identity used here, rather than at 0, which
    // is root.
    DWORD real, effective, saved, fs = ~0u;
    in >> real >> effective >> saved >> fs;
    return fs;
}

struct stat StatOf(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st;
}

void WriteAs(const std::string& path, const std::string& text, uid_t uid, gid_t gid, mode_t mode) {
    // The temporary stream closes at the end of the statement, so the text is written out before
    // the owner changes.
    std::ofstream(path, std::ios::binary) << text;
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << path;
    // Creation masks the mode with the umask; chmod sets exactly what the test asks for.
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void FolderAs(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
    ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// A home any user may pass through, holding an owner's private folder, a
// team's folder and one open to all; and a server file on drive C.
class FileIdentityTest : public HomeTest {
  protected:
    void SetUp() override {
        // Skipping here keeps the test body from running as well.
        if (!FileIdentityOffered()) GTEST_SKIP() << "needs root or CAP_SETUID and CAP_SETGID";
        // Other users need search permission on the home itself; with it, a refusal further down
        // comes from the inner folder's mode and not from the way there.
        ASSERT_EQ(chmod(home_.path().c_str(), 0755), 0);
        FolderAs(home_ / "private", kOwner, kOwner, 0700);
        WriteAs(home_ / "private/secret", "secret", kOwner, kOwner, 0600);
        // kOther has no rights here by itself; members of kTeam get in through the group bits of
        // 0770 and 0660.
        FolderAs(home_ / "team", kOwner, kTeam, 0770);
        WriteAs(home_ / "team/doc", "team doc", kOwner, kTeam, 0660);
        FolderAs(home_ / "public", 0, 0, 0777);
        HANDLE h = CreateFileA("C:\\SERVER.IMG", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        DWORD n;
        ASSERT_TRUE(WriteFile(h, "server image", 12, &n, nullptr));
        CloseHandle(h);
    }

    // The server's file, open at its start.
    static HANDLE ServerFile(DWORD access = GENERIC_READ) {
        HANDLE h = CreateFileA("C:\\SERVER.IMG", access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                               nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        return h;
    }

    // What a copy from a client's path put into a fresh server file.
    static DWORD CopyIn(const std::string& path, const FileIdentity& who, std::string* got) {
        // The server's file is opened under the process's own identity before the copy; the
        // client's identity is for the client path. CREATE_ALWAYS empties what an earlier CopyIn
        // left.
        HANDLE to = CreateFileA("C:\\IN.IMG", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                CREATE_ALWAYS, 0, nullptr);
        ULONGLONG copied = 0;
        const DWORD error = CopyFromClientPath(path, who, to, &copied);
        got->assign(copied, '\0');
        SetFilePointer(to, 0, nullptr, FILE_BEGIN);
        DWORD n = 0;
        if (copied) ReadFile(to, got->data(), static_cast<DWORD>(copied), &n, nullptr);
        // The file's real size must agree with the reported count, so bytes written but not
        // reported are caught too.
        const DWORD size = GetFileSize(to, nullptr);
        CloseHandle(to);
        if (size != copied) ADD_FAILURE() << "the server file holds " << size << " bytes";
        return error;
    }

    static DWORD CopyOut(const std::string& path, const FileIdentity& who) {
        HANDLE from = ServerFile();
        ULONGLONG copied = 0;
        const DWORD error = CopyToClientPath(from, path, who, &copied);
        CloseHandle(from);
        return error;
    }
};

}  // namespace

TEST_F(FileIdentityTest, AnotherUsersPrivateFolderIsRefusedAndNothingThereIsReadOrWritten) {
    const FileIdentity other{kOther, kOther, {}};
    const struct stat before = StatOf(home_ / "private/secret");
    std::string got;
    EXPECT_EQ(CopyIn(home_ / "private/secret", other, &got), ERROR_ACCESS_DENIED);
    EXPECT_EQ(got, "");
    EXPECT_EQ(CopyOut(home_ / "private/secret", other), ERROR_ACCESS_DENIED);
    EXPECT_EQ(CopyOut(home_ / "private/new.img", other), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Slurp(home_ / "private/secret"), "secret");
    const struct stat after = StatOf(home_ / "private/secret");
    // The write time is compared as well as the text, since rewriting the same bytes would leave
    // Slurp's result unchanged. The nanoseconds matter because the whole test may run within one
    // second.
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    // A refused copy must not leave an empty file behind either.
    EXPECT_NE(access((home_ / "private/new.img").c_str(), F_OK), 0);

    // Its owner reads and writes there, and what it writes is its own.
    const FileIdentity owner{kOwner, kOwner, {}};
    EXPECT_EQ(CopyIn(home_ / "private/secret", owner, &got), ERROR_SUCCESS);
    EXPECT_EQ(got, "secret");
    EXPECT_EQ(CopyOut(home_ / "private/new.img", owner), ERROR_SUCCESS);
    EXPECT_EQ(Slurp(home_ / "private/new.img"), "server image");
    EXPECT_EQ(StatOf(home_ / "private/new.img").st_uid, kOwner);
    EXPECT_EQ(CopyOut(home_ / "private/secret", owner), ERROR_SUCCESS);  // replaced whole
    EXPECT_EQ(Slurp(home_ / "private/secret"), "server image");
}

TEST_F(FileIdentityTest, GroupsComeFromTheIdentity) {
    HANDLE token = nullptr;
    ASSERT_TRUE(CreateTokenForCredentials(kOther, kOther, {kTeam}, &token));
    FileIdentity fromToken;
    ASSERT_TRUE(FileIdentityOfToken(token, &fromToken));
    // The token is closed before the identity is used, so the identity has to hold the uid, gid
    // and groups by itself.
    CloseHandle(token);
    EXPECT_EQ(fromToken.uid, kOther);
    EXPECT_EQ(fromToken.gid, kOther);
    struct Case {
        const char* name;
        FileIdentity who;
        DWORD error;
    } cases[] = {
        {"no group of the folder's", {kOther, kOther, {}}, ERROR_ACCESS_DENIED},
        {"the folder's group as a supplementary group", {kOther, kOther, {kTeam}}, ERROR_SUCCESS},
        {"the folder's group as the group id", {kOther, kTeam, {}}, ERROR_SUCCESS},
        {"the token's", fromToken, ERROR_SUCCESS},
    };
    // The uid is kOther in the four cases, so what decides is the group: 4300 as a supplementary
    // group or as the gid opens the 0770 folder and the 0660 file, and without it both stay shut.
    for (const Case& c : cases) {
        std::string got;
        EXPECT_EQ(CopyIn(home_ / "team/doc", c.who, &got), c.error) << c.name;
        EXPECT_EQ(got, c.error ? "" : "team doc") << c.name;
    }
}

TEST_F(FileIdentityTest, OnlyTheSafeFormOfAClientPathIsTaken) {
    struct PathCase {
        std::string path;
        DWORD error;
    } paths[] = {
        {"", ERROR_INVALID_NAME},
        {"relative/a.img", ERROR_INVALID_NAME},
        {"C:\\TEMP\\a.img", ERROR_INVALID_NAME},
        {"\\\\HOST\\share\\a.img", ERROR_INVALID_NAME},
        {"/tmp/../etc/passwd", ERROR_ACCESS_DENIED},
        {"/tmp/..", ERROR_ACCESS_DENIED},
        {"/tmp/a\nb", ERROR_INVALID_NAME},
        {"/tmp/a\x7f", ERROR_INVALID_NAME},
        {std::string("/tmp/a\0b", 8), ERROR_INVALID_NAME},
        {"/" + std::string(5000, 'a'), ERROR_FILENAME_EXCED_RANGE},
        {"/tmp/..a/b.img", ERROR_SUCCESS},
        {"/tmp/./a b.img", ERROR_SUCCESS},
    };
    // The path with a null inside is built with its length, 8, or the string would end at
    // "/tmp/a". ".." is refused as a whole component: "/tmp/.." fails but "/tmp/..a/b.img" passes,
    // as do a "." component and a space. The 5001-character path exceeds Linux's PATH_MAX of 4096.
    for (const PathCase& c : paths) EXPECT_EQ(CheckClientPath(c.path), c.error) << c.path;

    // The last component is never followed when it is a link; one before it is.
    const std::string pub = home_ / "public";
    // Mode 0666 in a 0777 folder lets anyone write the target, so refusals through the link are
    // due to the link and not to permissions.
    WriteAs(pub + "/target", "target", 0, 0, 0666);
    ASSERT_EQ(symlink((pub + "/target").c_str(), (pub + "/link").c_str()), 0);
    ASSERT_EQ(symlink(pub.c_str(), (home_ / "via").c_str()), 0);
    // Nobody opens the FIFO's other end, so an open that waited for a peer would hang the test
    // instead of being refused.
    ASSERT_EQ(mkfifo((pub + "/fifo").c_str(), 0666), 0);
    const FileIdentity anyone{kOther, kOther, {}};
    struct OpenCase {
        const char* name;
        std::string path;
        DWORD access, disposition, error;
    } opens[] = {
        {"a link, read", pub + "/link", GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {"a link, written", pub + "/link", GENERIC_WRITE, CREATE_ALWAYS, ERROR_ACCESS_DENIED},
        {"a folder", pub, GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {"a FIFO, read", pub + "/fifo", GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {"a FIFO, written", pub + "/fifo", GENERIC_WRITE, CREATE_ALWAYS, ERROR_ACCESS_DENIED},
        {"a missing file", pub + "/none", GENERIC_READ, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {"a new file over one", pub + "/target", GENERIC_WRITE, CREATE_NEW, ERROR_FILE_EXISTS},
        {"a read that creates", pub + "/x", GENERIC_READ, CREATE_ALWAYS, ERROR_INVALID_PARAMETER},
        {"a write that only opens", pub + "/target", GENERIC_WRITE, OPEN_EXISTING,
         ERROR_INVALID_PARAMETER},
        {"through a linked folder", home_ / "via/target", GENERIC_READ, OPEN_EXISTING,
         ERROR_SUCCESS},
    };
    for (const OpenCase& c : opens) {
        HANDLE h = OpenClientPath(c.path, anyone, c.access, c.disposition);
        // The last error has a meaning here only after a failed open, so a success is put as
        // ERROR_SUCCESS to compare both in one column.
        EXPECT_EQ(h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS, c.error) << c.name;
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    EXPECT_EQ(Slurp(pub + "/target"), "target");
    // A refused pair of access and disposition must be turned down before a file is created.
    EXPECT_NE(access((pub + "/x").c_str(), F_OK), 0);
}

TEST_F(FileIdentityTest, IsNotOfferedWithoutTheRightToChangeIds) {
    const std::string secret = home_ / "private/secret";
    // Opened by the parent while it has its rights, and inherited by the child, so what stops the
    // copy below is the client side.
    HANDLE to = CreateFileA("C:\\IN.IMG", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(to, INVALID_HANDLE_VALUE);
    const pid_t child = Child([&] {
        // The order matters: groups and gid go first, because once the uid has left root the
        // process may no longer change them. The distinct return codes tell which step failed.
        if (setgroups(0, nullptr) != 0 || setgid(kOwner) != 0 || setuid(kOwner) != 0) return 10;
        if (FileIdentityOffered()) return 11;
        ScopedFileIdentity as({kOwner, kOwner, {}});
        if (as.status() != ERROR_PRIVILEGE_NOT_HELD) return 12;
        // Even its own file: without the right, no client path is read.
        ULONGLONG copied = 0;
        if (CopyFromClientPath(secret, {kOwner, kOwner, {}}, to, &copied) !=
            ERROR_PRIVILEGE_NOT_HELD)
            return 13;
        return 0;
    });
    EXPECT_EQ(Wait(child), 0);
    // The parent checks through its own handle that the child's refused copy wrote nothing into
    // the file they share.
    EXPECT_EQ(GetFileSize(to, nullptr), 0u);
    CloseHandle(to);
}

// A process that holds the capabilities to change ids and to pass over file
// permissions without being root: the kernel leaves the latter in force when
// the file uid changes between two non-root ids, so the scope lays them down.
TEST_F(FileIdentityTest, CapabilitiesThatPassOverPermissionsAreLaidDownForTheScope) {
    const std::string secret = home_ / "private/secret";
    const pid_t child = Child([&] {
        // PR_SET_KEEPCAPS keeps the permitted capabilities when the uids leave root; the effective
        // ones are still cleared, which is why capset raises four of them again below.
        if (prctl(PR_SET_KEEPCAPS, 1) != 0 || setgroups(0, nullptr) != 0 ||
            setresgid(4210, 4210, 4210) != 0 || setresuid(4210, 4210, 4210) != 0)
            return 10;
        // Version 3 of the interface passes 64 capability bits in two structs, and pid 0 means the
        // calling thread. The four used here have numbers below 32 and so sit in caps[0].
        __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2] = {};
        if (syscall(SYS_capget, &header, caps) != 0) return 11;
        caps[0].effective = (1u << CAP_SETUID) | (1u << CAP_SETGID) | (1u << CAP_DAC_OVERRIDE) |
                            (1u << CAP_DAC_READ_SEARCH);
        if (syscall(SYS_capset, &header, caps) != 0) return 12;
        // Opens with the plain system call, so that the kernel's own check of file uid, groups and
        // capabilities decides.
        auto canOpen = [&] {
            const int fd = open(secret.c_str(), O_RDONLY);
            if (fd >= 0) close(fd);
            return fd >= 0;
        };
        if (!canOpen()) return 13;  // the process itself passes over the mode
        const std::string before = ThreadStatus("CapEff");
        {
            ScopedFileIdentity as({kOther, kOther, {}});
            if (as.status() != ERROR_SUCCESS) return 14;
            // kOther has no right to the 0700 folder, so an open that succeeds here means a
            // capability to pass over modes was left in force.
            if (canOpen()) return 15;
        }
        // Comparing the whole CapEff mask catches a capability lost or gained, and the open shows
        // that the restored ones work.
        if (ThreadStatus("CapEff") != before || !canOpen()) return 16;
        return 0;
    });
    EXPECT_EQ(Wait(child), 0);
}

TEST_F(FileIdentityTest, OtherThreadsKeepTheirIdentityMeanwhile) {
    const std::string uid = ThreadStatus("Uid"), groups = ThreadStatus("Groups"),
                      caps = ThreadStatus("CapEff");
    // Two manual-reset events set the order: the client signals entered once it has taken its
    // identity and written its file, then waits for checked, so the main thread's checks run while
    // that identity is in force.
    HANDLE entered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE checked = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD fsUidInside = 0;
    std::string groupsInside, uidAfter, groupsAfter, capsAfter;
    std::thread client([&] {
        {
            ScopedFileIdentity as({kOther, kOther, {kTeam}});
            EXPECT_EQ(as.status(), ERROR_SUCCESS);
            fsUidInside = ThreadFsUid();
            groupsInside = ThreadStatus("Groups");
            std::ofstream(home_ / "public/by-client") << "c";
            SetEvent(entered);
            WaitForSingleObject(checked, INFINITE);
        }
        uidAfter = ThreadStatus("Uid");
        groupsAfter = ThreadStatus("Groups");
        capsAfter = ThreadStatus("CapEff");
    });
    ASSERT_EQ(WaitForSingleObject(entered, INFINITE), WAIT_OBJECT_0);
    // This thread is still the process's own self while the other acts as
    // the client.
    EXPECT_EQ(ThreadStatus("Uid"), uid);
    EXPECT_EQ(ThreadStatus("Groups"), groups);
    EXPECT_EQ(ThreadStatus("CapEff"), caps);
    // File ownership shows which id the kernel really used: this file gets the process's uid,
    // while by-client, written in the same 0777 folder, gets 4202.
    std::ofstream(home_ / "public/by-server") << "s";
    EXPECT_EQ(StatOf(home_ / "public/by-server").st_uid, getuid());
    // The file is 0600 and belongs to kOwner, so this read needs the process's own rights to be
    // still in force on this thread.
    EXPECT_EQ(Slurp(home_ / "private/secret"), "secret");
    // Must come before the join, since the client waits for this event.
    SetEvent(checked);
    client.join();
    EXPECT_EQ(fsUidInside, kOther);
    EXPECT_EQ(groupsInside.find(std::to_string(kTeam)) != std::string::npos, true) << groupsInside;
    EXPECT_EQ(StatOf(home_ / "public/by-client").st_uid, kOther);
    // And the client's thread has its own back, exactly.
    EXPECT_EQ(uidAfter, uid);
    EXPECT_EQ(groupsAfter, groups);
    EXPECT_EQ(capsAfter, caps);
    CloseHandle(entered);
    CloseHandle(checked);
}
