// The changer host in its own process, against the jukebox emulator: this
// test process is the client, opening \\.\CHANGER0 and sending the server's
// requests through the devices module.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "changer/changer.h"
#include "ioctl_calls.h"
#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/jukeemu.h"
#include "support/program_runner.h"
#include "support/test_home.h"

namespace {

// Runs the changer program as a child. The constructor blocks until the first line of output or
// its end, so afterwards a test may open devices at once or compare line() with the failure
// message. The destructor stops a host that is still running, also when an assertion ends the test
// early.
class Host {
  public:
    explicit Host(std::vector<std::string> arguments = {}) {
        std::vector<std::string> argv = {ProgramPath("changer")};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ChildOptions options;
        options.pipeOut = true;
        child_ = ChildProcess(argv, options);
        EXPECT_TRUE(child_.Started());
        char line[256] = {};
        // The host answers with one line once it serves (or has given up).
        if (child_.Out() && std::fgets(line, sizeof line, child_.Out())) first_ = line;
        child_.CloseOut();
    }
    ~Host() {
        if (child_.Running()) child_.Stop(SIGTERM);
    }
    const std::string& line() const { return first_; }
    int Stop() { return child_.Stop(SIGTERM); }
    int Wait() { return child_.Wait(); }

  private:
    ChildProcess child_;
    std::string first_;
};

// Must run before a Host is made: a host that finds no changer gives up. Only slot 10 is filled,
// which leaves slot 11 as an empty source.
void MakeJukebox() {
    JukeEmulator emulator(0);
    ASSERT_EQ(emulator.Create(JukeConfig{}), ERROR_SUCCESS);
    std::string why;
    ASSERT_EQ(emulator.NewCartridge("CART0001", 2, 10, &why), ERROR_SUCCESS) << why;
}

// Reads the emulator's state directly instead of asking the host, so the check does not rest on
// the answers under test.
std::string At(WORD address) {
    JukeState s;
    EXPECT_EQ(JukeEmulator(0).Read(&s), ERROR_SUCCESS);
    for (const JukeElement& e : s.elements)
        if (e.address == address) return e.cartridge;
    return "?";
}

bool Locked() {
    JukeState s;
    EXPECT_EQ(JukeEmulator(0).Read(&s), ERROR_SUCCESS);
    return s.prevent;
}

// Opening right after another process let go may still find its handle
// being closed by the host; retried briefly until the close has run.
HANDLE OpenWhenFree() {
    // Up to 400 tries with 5 ms between them, so about two seconds at least before giving up. Only
    // ERROR_ACCESS_DENIED is worth waiting for; another error returns at once, with the last error
    // still set for the caller's message.
    for (int i = 0; i < 400; ++i) {
        HANDLE h = DeviceCreateFile("\\\\.\\CHANGER0", GENERIC_READ, 0, 0);
        if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED) return h;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return INVALID_HANDLE_VALUE;
}

using ChangerHost = HomeTest;

TEST_F(ChangerHost, ClientMovesReadsAndLocksThroughTheHost) {
    MakeJukebox();
    Host host;
    ASSERT_EQ(host.line(), "ready CHANGER0\n");

    // As the server opens it: through CreateFile.
    HANDLE h = CreateFileA("\\\\.\\changer0", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    // Exclusive: a second handle is refused while this one is open.
    EXPECT_EQ(DeviceCreateFile("\\\\.\\CHANGER0", GENERIC_READ, 0, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    EXPECT_TRUE(SendIoctl(h, IOCTL_CHANGER_INITIALIZE_ELEMENT_STATUS, {}, 0).ok);
    IoctlResult r = SendIoctl(h, IOCTL_CHANGER_ELEMENT_ADDRESSES, {}, 24);
    ASSERT_TRUE(r.ok) << r.error;
    WORD words[8];
    // The eight words follow a 4-byte header and the page's own two bytes, hence offset 6.
    std::memcpy(words, r.output.data() + 6, sizeof words);
    EXPECT_EQ(std::vector<WORD>(words, words + 8),
              (std::vector<WORD>{1, 1, 10, 8, 100, 1, 500, 2}));
    r = SendIoctl(h, IOCTL_CHANGER_CAPABILITIES, {}, 20);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.output.size(), 20u);
    EXPECT_EQ(r.output[4], 0x1F);

    r = SendIoctl(h, IOCTL_CHANGER_ELEMENT_STATUS, ElementStatusInput(2, 10), 100);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.output[18] & 0x09, 0x09);  // full and accessible

    ASSERT_TRUE(SendIoctl(h, IOCTL_CHANGER_MOVE_MEDIUM, MoveInput(10, 500), 0).ok);
    EXPECT_EQ(At(500), "CART0001");
    r = SendIoctl(h, IOCTL_CHANGER_ELEMENT_STATUS, ElementStatusInput(4, 500), 100);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.output[18] & 0x01, 0x01);
    ASSERT_TRUE(SendIoctl(h, IOCTL_CHANGER_MOVE_MEDIUM, MoveInput(500, 10), 0).ok);
    EXPECT_EQ(At(10), "CART0001");

    // An empty source fails; the saved sense says 5/3B/0E.
    r = SendIoctl(h, IOCTL_CHANGER_MOVE_MEDIUM, MoveInput(11, 500), 0);
    EXPECT_FALSE(r.ok);
    // This is how a Win32 caller sees the driver's STATUS_INVALID_DEVICE_REQUEST.
    EXPECT_EQ(r.error, ERROR_INVALID_FUNCTION);
    r = SendIoctl(h, IOCTL_CHANGER_SENSE_DATA, {}, 18);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.output.size(), 18u);
    EXPECT_EQ(r.output[2] & 0x0F, 5);
    EXPECT_EQ(r.output[12], 0x3B);
    EXPECT_EQ(r.output[13], 0x0E);

    // The front panel, as the server locks and unlocks it.
    ASSERT_TRUE(SendIoctl(h, IOCTL_CHANGER_MEDIA_REMOVAL, {1, 0, 0, 0}, 0).ok);
    EXPECT_TRUE(Locked());
    ASSERT_TRUE(SendIoctl(h, IOCTL_CHANGER_MEDIA_REMOVAL, {0, 0, 0, 0}, 0).ok);
    EXPECT_FALSE(Locked());

    // Short buffers come back as the Win32 error the caller reads.
    r = SendIoctl(h, IOCTL_CHANGER_ELEMENT_STATUS, std::vector<BYTE>(99, 0), 100);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, ERROR_INSUFFICIENT_BUFFER);

    EXPECT_TRUE(CloseHandle(h));
    // Exit code 0 shows an orderly end on SIGTERM, here with no handle open.
    EXPECT_EQ(host.Stop(), 0);
}

// The host has to notice that a client process is gone and undo its lock, since nobody sends the
// unlock.
TEST_F(ChangerHost, ClientThatDiesHoldingTheLockLeavesThePanelUnlocked) {
    MakeJukebox();
    Host host;
    ASSERT_EQ(host.line(), "ready CHANGER0\n");
    // The child leaves through _exit on each path. Returning from the test body instead would run
    // the destructor of its copy of Host and stop the host that the parent still uses. Codes 10
    // and 11 tell whether the open or the lock failed.
    const pid_t child = ::fork();
    if (child == 0) {
        HANDLE h = DeviceCreateFile("\\\\.\\CHANGER0", GENERIC_READ, 0, 0);
        if (h == INVALID_HANDLE_VALUE) ::_exit(10);
        if (!SendIoctl(h, IOCTL_CHANGER_MEDIA_REMOVAL, {1, 0, 0, 0}, 0).ok) ::_exit(11);
        ::_exit(0);  // without closing: as a crash would
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    // The child's end does not mean that the host has closed its handle yet. A successful open
    // does, because the device is exclusive, so the lock may be checked only after it.
    HANDLE h = OpenWhenFree();
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_FALSE(Locked());
    // The next client's lock and unlock pair really unlocks.
    ASSERT_TRUE(SendIoctl(h, IOCTL_CHANGER_MEDIA_REMOVAL, {1, 0, 0, 0}, 0).ok);
    EXPECT_TRUE(Locked());
    ASSERT_TRUE(SendIoctl(h, IOCTL_CHANGER_MEDIA_REMOVAL, {0, 0, 0, 0}, 0).ok);
    EXPECT_FALSE(Locked());
    CloseHandle(h);
}

TEST_F(ChangerHost, NamesAndOwners) {
    MakeJukebox();
    Host host;
    ASSERT_EQ(host.line(), "ready CHANGER0\n");
    // A well-formed name without a changer behind it is "not found"; a missing number, trailing
    // path parts or a drive path make the name itself invalid.
    struct Case {
        const char* name;
        DWORD error;
    } cases[] = {
        {"\\\\.\\CHANGER1", ERROR_FILE_NOT_FOUND},
        {"\\\\.\\CHANGER", ERROR_INVALID_NAME},
        {"\\\\.\\CHANGER0\\..\\x", ERROR_INVALID_NAME},
        {"C:\\CHANGER0", ERROR_INVALID_NAME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DeviceCreateFile(c.name, GENERIC_READ, 0, 0), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // Only root can switch to another account, so this part is skipped for other users.
    if (::geteuid() == 0) {
        // Another account may not use the device.
        const pid_t child = ::fork();
        if (child == 0) {
            // The group is changed first, because after setuid the process no longer has the right
            // to do it. Exit code 20 means the switch failed, 21 that the open was not refused as
            // expected.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(20);
            HANDLE h = DeviceCreateFile("\\\\.\\CHANGER0", GENERIC_READ, 0, 0);
            ::_exit(h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED ? 0 : 21);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // The refused opens must not have left the device in use.
    HANDLE h = DeviceCreateFile("\\\\.\\CHANGER0", GENERIC_READ, 0, 0);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
}

TEST_F(ChangerHost, ServesEveryChangerOnceAcrossPorts) {
    // The emulator numbers deliberately differ from the address order: emulator 1 (target 1)
    // becomes CHANGER0, emulator 0 (target 3) CHANGER1 and emulator 2, on port 1, CHANGER2.
    struct Unit {
        int number;
        UCHAR port, target;
    } units[] = {{0, 0, 3}, {1, 0, 1}, {2, 1, 1}};
    for (const Unit& u : units) {
        JukeConfig config;
        config.port = u.port;
        config.target = u.target;
        ASSERT_EQ(JukeEmulator(u.number).Create(config), ERROR_SUCCESS);
    }
    Host host;
    ASSERT_EQ(host.line(), "ready CHANGER0 CHANGER1 CHANGER2\n");
    // Port 0 in target order, then port 1.
    const char* expected[] = {"0 0 1 0", "0 0 3 0", "1 0 1 0"};
    for (int n = 0; n < 3; ++n) {
        const std::string name = "\\\\.\\CHANGER" + std::to_string(n);
        HANDLE h = DeviceCreateFile(name.c_str(), GENERIC_READ, 0, 0);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << name;
        // Of the eight bytes returned the last four are compared: the port comes first and the
        // target third, as the expected strings show.
        IoctlResult r = SendIoctl(h, 0x41018, {}, 8);
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.output.size(), 8u);
        char text[32];
        std::snprintf(text, sizeof text, "%u %u %u %u", r.output[4], r.output[5], r.output[6],
                      r.output[7]);
        EXPECT_STREQ(text, expected[n]) << name;
        CloseHandle(h);
    }
    // A changer that arrives later is found on request, and served.
    JukeConfig late;
    late.port = 1;
    late.target = 6;
    ASSERT_EQ(JukeEmulator(3).Create(late), ERROR_SUCCESS);
    HANDLE first = DeviceCreateFile("\\\\.\\CHANGER0", GENERIC_READ, 0, 0);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    // Sent through an open changer, this request makes the host look for new ones. The first call
    // finds the late changer; the second has nothing left to find and fails.
    EXPECT_TRUE(SendIoctl(first, 0x74818, {}, 0).ok);
    IoctlResult again = SendIoctl(first, 0x74818, {}, 0);
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.error, ERROR_FILE_NOT_FOUND);
    CloseHandle(first);
    // The newcomer takes the next free number, although its emulator was made after the host
    // started.
    HANDLE added = DeviceCreateFile("\\\\.\\CHANGER3", GENERIC_READ, 0, 0);
    ASSERT_NE(added, INVALID_HANDLE_VALUE) << GetLastError();
    IoctlResult address = SendIoctl(added, 0x41018, {}, 8);
    ASSERT_TRUE(address.ok);
    EXPECT_EQ(address.output[4], 1);
    EXPECT_EQ(address.output[6], 6);
    CloseHandle(added);

    // A second host finds every changer claimed by the first.
    Host second;
    EXPECT_EQ(second.line(), "changer: no changer found (status 0xC000000E)\n");
    // The host ends by itself, so the test waits for it and sends no signal.
    EXPECT_EQ(second.Wait(), 255);
}

TEST_F(ChangerHost, StoppingTheHostEndsOpenHandles) {
    MakeJukebox();
    Host host;
    ASSERT_EQ(host.line(), "ready CHANGER0\n");
    HANDLE h = DeviceCreateFile("\\\\.\\CHANGER0", GENERIC_READ, 0, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SendIoctl(h, IOCTL_CHANGER_MEDIA_REMOVAL, {1, 0, 0, 0}, 0).ok);
    // The host is stopped while the client's handle is still open and holding the panel lock.
    EXPECT_EQ(host.Stop(), 0);  // 0: every IRP was freed
    EXPECT_FALSE(Locked());     // the handle's lock went with it
    // The client's handle outlives the host: a request on it fails with an error instead of
    // hanging, and the client still has to close it.
    const IoctlResult r = SendIoctl(h, IOCTL_CHANGER_INITIALIZE_ELEMENT_STATUS, {}, 0);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, ERROR_DEVICE_NOT_CONNECTED);
    CloseHandle(h);
}

TEST_F(ChangerHost, WithoutAChangerTheHostEnds) {
    // No jukebox was made, and the outcome is the same as when every changer is claimed.
    Host host;
    EXPECT_EQ(host.line(), "changer: no changer found (status 0xC000000E)\n");
    EXPECT_EQ(host.Wait(), 255);
}

}  // namespace
