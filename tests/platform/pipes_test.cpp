// ctest-labels: concurrency
#include "platform/pipes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/home.h"
#include "platform/security.h"
#include "platform/sync.h"
#include "support/test_home.h"

namespace {

constexpr DWORD kRead = 0x80000000u, kWrite = 0x40000000u;
constexpr char kName[] = "\\\\.\\pipe\\TestPipe";

HANDLE MessageServer(const char* name = kName, DWORD instances = 1,
                     SECURITY_ATTRIBUTES* sa = nullptr) {
    return CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                            instances, 1024, 1024, 0, sa);
}

HANDLE ByteServer(DWORD access = PIPE_ACCESS_DUPLEX) {
    return CreateNamedPipeA(kName, access, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
}

// Runs fn in a child process; returns its exit status.
template <class Fn>
pid_t Child(Fn fn) {
    const pid_t pid = fork();
    if (pid == 0) _exit(fn());
    return pid;
}

int Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

using Pipes = HomeTest;

TEST_F(Pipes, MessagesKeepTheirBoundsAndLongOnesComeInParts) {
    HANDLE server = MessageServer();
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    std::thread client([] {
        HANDLE c = OpenNamedPipeA(kName, kRead | kWrite, 0);
        ASSERT_NE(c, INVALID_HANDLE_VALUE) << GetLastError();
        DWORD n;
        EXPECT_TRUE(WritePipe(c, "0123456789", 10, &n, nullptr));
        EXPECT_TRUE(WritePipe(c, "", 0, &n, nullptr));  // an empty message is a message
        EXPECT_TRUE(WritePipe(c, "ab", 2, &n, nullptr));
        DWORD mode = PIPE_READMODE_MESSAGE;
        EXPECT_TRUE(SetNamedPipeHandleState(c, &mode, nullptr, nullptr));
        char reply[8];
        EXPECT_TRUE(ReadPipe(c, reply, sizeof reply, &n, nullptr));
        EXPECT_EQ(std::string(reply, n), "done");
        CloseHandle(c);
    });
    ASSERT_TRUE(ConnectNamedPipe(server, nullptr)) << GetLastError();
    struct Step {
        DWORD buffer;
        BOOL ok;
        const char* data;
    } steps[] = {
        {4, FALSE, "0123"}, {4, FALSE, "4567"}, {4, TRUE, "89"}, {64, TRUE, ""}, {64, TRUE, "ab"}};
    for (const Step& s : steps) {
        char buffer[64];
        DWORD n = 0;
        SetLastError(0);
        EXPECT_EQ(ReadPipe(server, buffer, s.buffer, &n, nullptr), s.ok) << s.data;
        if (!s.ok) {
            EXPECT_EQ(GetLastError(), ERROR_MORE_DATA) << s.data;
        }
        EXPECT_EQ(std::string(buffer, n), s.data);
    }
    DWORD n;
    EXPECT_TRUE(WritePipe(server, "done", 4, &n, nullptr));
    client.join();
    char buffer[4];
    EXPECT_FALSE(ReadPipe(server, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    EXPECT_TRUE(DisconnectNamedPipe(server));
    EXPECT_FALSE(ReadPipe(server, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_NOT_CONNECTED);
    CloseHandle(server);
}

TEST_F(Pipes, ByteModeStreamsAndReportsAGonePeer) {
    HANDLE server = ByteServer(PIPE_ACCESS_OUTBOUND);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    std::string got;
    std::thread client([&got] {
        HANDLE c = OpenNamedPipeA(kName, kRead, 0);
        ASSERT_NE(c, INVALID_HANDLE_VALUE) << GetLastError();
        char buffer[7];
        DWORD n;
        while (ReadPipe(c, buffer, sizeof buffer, &n, nullptr)) got.append(buffer, n);
        EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
        DWORD mode = PIPE_READMODE_MESSAGE;
        EXPECT_FALSE(SetNamedPipeHandleState(c, &mode, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        CloseHandle(c);
    });
    ASSERT_TRUE(ConnectNamedPipe(server, nullptr));
    std::string sent;
    for (int i = 0; i < 5000; ++i) sent += std::to_string(i) + ",";
    DWORD n;
    ASSERT_TRUE(WritePipe(server, sent.data(), static_cast<DWORD>(sent.size()), &n, nullptr));
    EXPECT_EQ(n, sent.size());
    char buffer[4];
    EXPECT_FALSE(ReadPipe(server, buffer, sizeof buffer, &n, nullptr));  // outbound only
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(FlushPipe(server));
    EXPECT_TRUE(DisconnectNamedPipe(server));
    client.join();
    EXPECT_EQ(got, sent);
    CloseHandle(server);
}

TEST_F(Pipes, WriteToAClosedClientFails) {
    HANDLE server = ByteServer();
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    HANDLE c = OpenNamedPipeA(kName, kRead | kWrite, 0);
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(ConnectNamedPipe(server, nullptr));
    CloseHandle(c);
    DWORD n;
    EXPECT_FALSE(WritePipe(server, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
    CloseHandle(server);
}

TEST_F(Pipes, RefusalsCarryTheirErrors) {
    HANDLE server = MessageServer(kName, 1);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    struct Call {
        const char* name;
        BOOL (*call)(HANDLE);
        DWORD error;
    } calls[] = {
        {"second instance past the limit",
         [](HANDLE) { return BOOL(MessageServer(kName, 1) != INVALID_HANDLE_VALUE); },
         ERROR_PIPE_BUSY},
        {"read before any client",
         [](HANDLE s) {
             char b[4];
             DWORD n;
             return ReadPipe(s, b, 4, &n, nullptr);
         },
         ERROR_PIPE_LISTENING},
        {"byte type over a message name",
         [](HANDLE) { return BOOL(ByteServer() != INVALID_HANDLE_VALUE); }, ERROR_ACCESS_DENIED},
        {"message read mode on byte type",
         [](HANDLE) {
             return BOOL(CreateNamedPipeA("\\\\.\\pipe\\other", PIPE_ACCESS_DUPLEX,
                                          PIPE_READMODE_MESSAGE, 1, 0, 0, 0,
                                          nullptr) != INVALID_HANDLE_VALUE);
         },
         ERROR_INVALID_PARAMETER},
        {"open of an unserved name",
         [](HANDLE) {
             return BOOL(OpenNamedPipeA("\\\\.\\pipe\\nobody", kRead, 0) != INVALID_HANDLE_VALUE);
         },
         ERROR_FILE_NOT_FOUND},
        {"wait for an unserved name",
         [](HANDLE) { return WaitNamedPipeA("\\\\.\\pipe\\nobody", 10); }, ERROR_FILE_NOT_FOUND},
        {"not a pipe name", [](HANDLE) { return WaitNamedPipeA("C:\\pipe\\a", 10); },
         ERROR_INVALID_NAME},
        {"climbing out",
         [](HANDLE) {
             return BOOL(MessageServer("\\\\.\\pipe\\..\\registry.db") != INVALID_HANDLE_VALUE);
         },
         ERROR_INVALID_NAME},
        {"another computer", [](HANDLE) { return WaitNamedPipeA("\\\\ELSEWHERE99\\pipe\\a", 10); },
         ERROR_BAD_NETPATH},
        {"disconnect without a client", [](HANDLE s) { return DisconnectNamedPipe(s); },
         ERROR_PIPE_NOT_CONNECTED},
        {"connect on a client end",
         [](HANDLE) {
             HANDLE c = OpenNamedPipeA(kName, kRead, 0);
             SetLastError(0);
             BOOL ok = ConnectNamedPipe(c, nullptr);
             DWORD e = GetLastError();
             CloseHandle(c);
             SetLastError(e);
             return ok;
         },
         ERROR_INVALID_FUNCTION},
    };
    for (const Call& c : calls) {
        SetLastError(0);
        EXPECT_FALSE(c.call(server)) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
    CloseHandle(server);
}

TEST_F(Pipes, InstancesServeClientsAtOnce) {
    HANDLE a = MessageServer(kName, 2), b = MessageServer(kName, 2);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    auto serve = [](HANDLE s) {
        ASSERT_TRUE(ConnectNamedPipe(s, nullptr));
        char buffer[16];
        DWORD n;
        ASSERT_TRUE(ReadPipe(s, buffer, sizeof buffer, &n, nullptr));
        std::string reply = "re:" + std::string(buffer, n);
        EXPECT_TRUE(WritePipe(s, reply.data(), static_cast<DWORD>(reply.size()), &n, nullptr));
    };
    std::thread ta(serve, a), tb(serve, b);
    // Both clients hold their connection until both replies are in, so the two
    // instances must be connected at once.
    HANDLE c1 = OpenNamedPipeA(kName, kRead | kWrite, 0);
    HANDLE c2 = OpenNamedPipeA(kName, kRead | kWrite, 0);
    ASSERT_NE(c1, INVALID_HANDLE_VALUE);
    ASSERT_NE(c2, INVALID_HANDLE_VALUE);
    DWORD mode = PIPE_READMODE_MESSAGE;
    char out[16];
    DWORD n;
    for (auto [c, text] : {std::pair{c1, "one"}, std::pair{c2, "two"}}) {
        ASSERT_TRUE(SetNamedPipeHandleState(c, &mode, nullptr, nullptr));
        ASSERT_TRUE(TransactNamedPipe(c, text, 3, out, sizeof out, &n, nullptr)) << GetLastError();
        EXPECT_EQ(std::string(out, n), std::string("re:") + text);
    }
    ta.join();
    tb.join();
    for (HANDLE h : {c1, c2, a, b}) CloseHandle(h);
}

TEST_F(Pipes, CallNamedPipeAcrossProcessesWithPeerIdentity) {
    HANDLE server = MessageServer();
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    const pid_t child = Child([] {
        char reply[32];
        DWORD n = 0;
        if (!CallNamedPipeA(kName, "ping", 4, reply, 3, &n, NMPWAIT_WAIT_FOREVER) &&
            GetLastError() == ERROR_MORE_DATA && std::string(reply, n) == "pon")
            return 0;
        return 1;
    });
    ASSERT_TRUE(ConnectNamedPipe(server, nullptr));
    PipePeer peer;
    ASSERT_TRUE(GetNamedPipePeer(server, &peer));
    EXPECT_EQ(peer.processId, static_cast<DWORD>(child));
    EXPECT_EQ(peer.userId, getuid());
    EXPECT_EQ(peer.groupId, getgid());
    ASSERT_TRUE(ImpersonateNamedPipeClient(server)) << GetLastError();
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenThreadToken(GetCurrentThreadPseudoHandle(), 0, TRUE, &token));
    DWORD uid = 0, gid = 0;
    std::vector<DWORD> groups;
    EXPECT_TRUE(GetTokenUnixIdentity(token, &uid, &gid, &groups));
    EXPECT_EQ(uid, getuid());
    EXPECT_EQ(gid, getgid());
    CloseHandle(token);
    EXPECT_TRUE(RevertToSelf());
    char buffer[8];
    DWORD n;
    ASSERT_TRUE(ReadPipe(server, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(std::string(buffer, n), "ping");
    ASSERT_TRUE(WritePipe(server, "pong", 4, &n, nullptr));
    EXPECT_EQ(Wait(child), 0);
    CloseHandle(server);
}

TEST_F(Pipes, ALiveServerKeepsItsNameAndAStaleSocketIsReplaced) {
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t holder = Child([&] {
        HANDLE h = MessageServer();
        char c = h != INVALID_HANDLE_VALUE ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(release[0], &c, 1);
        return 0;  // ends without closing: the socket file stays behind
    });
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_TRUE(WaitNamedPipeA(kName, 0));
    EXPECT_EQ(MessageServer(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    (void)!write(release[1], "x", 1);
    EXPECT_EQ(Wait(holder), 0);
    struct stat st;
    ASSERT_EQ(stat(NamedPipeSocketPath(kName).c_str(), &st), 0);  // left behind
    EXPECT_FALSE(WaitNamedPipeA(kName, 0));
    EXPECT_EQ(OpenNamedPipeA(kName, kRead, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    HANDLE server = MessageServer();
    EXPECT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(server);
    EXPECT_NE(stat(NamedPipeSocketPath(kName).c_str(), &st), 0);  // the last close removes it
}

TEST_F(Pipes, ModeBitsStandForTheDacl) {
    SECURITY_DESCRIPTOR nullDacl;
    ASSERT_TRUE(InitializeSecurityDescriptor(&nullDacl, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&nullDacl, TRUE, nullptr, FALSE));
    SECURITY_DESCRIPTOR noDacl;
    ASSERT_TRUE(InitializeSecurityDescriptor(&noDacl, SECURITY_DESCRIPTOR_REVISION));
    SECURITY_ATTRIBUTES everyone = {sizeof(SECURITY_ATTRIBUTES), &nullDacl, TRUE};
    SECURITY_ATTRIBUTES defaults = {sizeof(SECURITY_ATTRIBUTES), &noDacl, FALSE};
    struct Case {
        const char* name;
        SECURITY_ATTRIBUTES* sa;
        mode_t mode;
    } cases[] = {{"no attributes", nullptr, 0600},
                 {"no DACL", &defaults, 0600},
                 {"null DACL", &everyone, 0666}};
    for (const Case& c : cases) {
        HANDLE h = MessageServer(kName, 1, c.sa);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << c.name;
        struct stat st;
        ASSERT_EQ(stat(NamedPipeSocketPath(kName).c_str(), &st), 0) << c.name;
        EXPECT_EQ(st.st_mode & 0777, c.mode) << c.name;
        CloseHandle(h);
    }
}

// The lock file beside a pipe's socket is the owner's alone (one an earlier
// server left looser is tightened): another account can neither open it nor
// hold it, and still finds a live server through it.
TEST_F(Pipes, TheLockFileIsTheOwnersAlone) {
    const std::string lock = NamedPipeSocketPath(kName) + ".lock";
    CloseHandle(MessageServer());
    ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
    HANDLE h = MessageServer();
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    struct stat st;
    ASSERT_EQ(stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (geteuid() == 0) {
        // Another account may pass the folders, as on a shared home.
        for (const std::string& folder : {home_.path(), home_ / "pipe"})
            ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
        const pid_t other = Child([&] {
            if (setgid(4242) != 0 || setuid(4242) != 0) return 10;
            if (open(lock.c_str(), O_RDONLY) >= 0 || errno != EACCES) return 11;
            return WaitNamedPipeA(kName, 0) ? 0 : 12;
        });
        EXPECT_EQ(Wait(other), 0);
    }
    CloseHandle(h);
}

TEST_F(Pipes, ClosingAHandleEndsAWaitingConnect) {
    HANDLE server = MessageServer();
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    DWORD error = 0;
    std::thread waiter([&] {
        EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
        error = GetLastError();
    });
    // The waiter may close over a handle already gone: either way it must end.
    CloseHandle(server);
    waiter.join();
    EXPECT_TRUE(error == ERROR_OPERATION_ABORTED || error == ERROR_INVALID_HANDLE) << error;
}

TEST_F(Pipes, NamesMapBelowThePipeFolder) {
    struct Case {
        const char* name;
        const char* path;  // below the home; "" for a refusal
    } cases[] = {
        {"\\\\.\\PIPE\\bvtqCtrl", "pipe/bvtqctrl"},
        {"\\\\.\\pipe\\Tessard\\1a2b", "pipe/tessard/1a2b"},
        {"\\\\.\\pipe\\", ""},
        {"\\\\.\\pipe\\a\\..\\b", "pipe/b"},
        {"\\pipe\\a", ""},
    };
    for (const Case& c : cases) {
        const std::string got = NamedPipeSocketPath(c.name);
        EXPECT_EQ(got, *c.path ? home_ / c.path : std::string()) << c.name;
    }
    EXPECT_EQ(NamedPipeSocketPath("\\\\" + ComputerName() + "\\pipe\\x"), home_ / "pipe/x");
}

TEST_F(Pipes, OverlappedConnectSignalsItsEvent) {
    struct Case {
        const char* name;
        bool clientComes;
        DWORD status;
    } cases[] = {{"a client connects", true, ERROR_SUCCESS},
                 {"the handle is closed first", false, ERROR_OPERATION_ABORTED}};
    for (const Case& c : cases) {
        HANDLE server = ByteServer();
        ASSERT_NE(server, INVALID_HANDLE_VALUE) << c.name;
        OVERLAPPED ov = {};
        ov.hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
        EXPECT_FALSE(ConnectNamedPipe(server, &ov)) << c.name;
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING) << c.name;
        HANDLE client = INVALID_HANDLE_VALUE;
        if (c.clientComes) {
            client = OpenNamedPipeA(kName, kRead | kWrite, 0);
            ASSERT_NE(client, INVALID_HANDLE_VALUE) << c.name;
            EXPECT_EQ(WaitForSingleObject(ov.hEvent, INFINITE), WAIT_OBJECT_0) << c.name;
            DWORD n;
            EXPECT_TRUE(GetOverlappedResult(server, &ov, &n, FALSE)) << c.name;
            EXPECT_TRUE(WritePipe(server, "hi", 2, &n, &ov)) << c.name;
            char buffer[2];
            EXPECT_TRUE(ReadPipe(client, buffer, 2, &n, nullptr)) << c.name;
            CloseHandle(client);
            CloseHandle(server);
        } else {
            // Closing returns only once the connect has let go of `ov`.
            CloseHandle(server);
            EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0) << c.name;
            EXPECT_EQ(static_cast<DWORD>(ov.Internal), c.status) << c.name;
        }
        CloseHandle(ov.hEvent);
    }
}

TEST_F(Pipes, ChildProcessesInheritNoPipe) {
    SECURITY_ATTRIBUTES inheritable = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE server =
        CreateNamedPipeA(kName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 1, 0, 0, 0, &inheritable);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    HANDLE client = OpenNamedPipeA(kName, kRead | kWrite, 0);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(ConnectNamedPipe(server, nullptr));
    // The child lists what it was handed; none of it may be a socket.
    FILE* p = popen("for f in /proc/self/fd/*; do readlink $f; done", "r");
    ASSERT_NE(p, nullptr);
    std::string listing;
    char line[256];
    while (std::fgets(line, sizeof line, p)) listing += line;
    pclose(p);
    EXPECT_EQ(listing.find("socket:"), std::string::npos) << listing;
    CloseHandle(client);
    CloseHandle(server);
}
