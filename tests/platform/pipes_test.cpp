// ctest-labels: concurrency
#include "platform/pipes.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/home.h"
#include "platform/security.h"
#include "platform/sync.h"
#include "support/test_home.h"

namespace {

constexpr DWORD kRead = 0x80000000u, kWrite = 0x40000000u;
constexpr char kName[] = "\\\\.\\pipe\\TestPipe";

// Makes a blocking message instance. With the default limit of 1 a second call for the same name
// fails while the first handle is open, so tests that need two instances pass the same higher
// limit to both calls.
HANDLE MessageServer(const char* name = kName, DWORD instances = 1,
                     SECURITY_ATTRIBUTES* sa = nullptr) {
    return CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                            instances, 1024, 1024, 0, sa);
}

HANDLE ByteServer(DWORD access = PIPE_ACCESS_DUPLEX) {
    return CreateNamedPipeA(kName, access, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
}

// A byte-mode instance whose operations pend.
HANDLE OverlappedServer(DWORD access = PIPE_ACCESS_DUPLEX, const char* name = kName,
                        SECURITY_ATTRIBUTES* sa = nullptr) {
    // The flag changes the contract of the handle: a read on it must bring an OVERLAPPED, and
    // without one fails with ERROR_INVALID_PARAMETER. The buffers match kBlock, the size of the
    // transfers made further down.
    return CreateNamedPipeA(name, access | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE, 1, 60000, 60000, 0,
                            sa);
}

// Runs fn in a child process; returns its exit status.
template <class Fn>
pid_t Child(Fn fn) {
    // The caller gets the pid at once; fn's result becomes the exit status that Wait collects.
    // _exit skips the exit handlers and the flushing of output buffers, which are copies of the
    // parent's and would otherwise run or be printed twice.
    const pid_t pid = fork();
    if (pid == 0) _exit(fn());
    return pid;
}

int Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal gives 128 plus the signal's number, 139 for signal 11, so a crash
    // cannot pass for the success value 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

using Pipes = HomeTest;

TEST_F(Pipes, MessagesKeepTheirBoundsAndLongOnesComeInParts) {
    HANDLE server = MessageServer();
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    // The client needs a thread of its own because the server's connect and reads below block
    // until the other end acts.
    std::thread client([] {
        HANDLE c = OpenNamedPipeA(kName, kRead | kWrite, 0);
        ASSERT_NE(c, INVALID_HANDLE_VALUE) << GetLastError();
        DWORD n;
        EXPECT_TRUE(WritePipe(c, "0123456789", 10, &n, nullptr));
        EXPECT_TRUE(WritePipe(c, "", 0, &n, nullptr));  // an empty message is a message
        EXPECT_TRUE(WritePipe(c, "ab", 2, &n, nullptr));
        // The switch to message reads is made by the client itself before it reads the reply; the
        // server's read mode does not carry over to the other end.
        DWORD mode = PIPE_READMODE_MESSAGE;
        EXPECT_TRUE(SetNamedPipeHandleState(c, &mode, nullptr, nullptr));
        char reply[8];
        EXPECT_TRUE(ReadPipe(c, reply, sizeof reply, &n, nullptr));
        EXPECT_EQ(std::string(reply, n), "done");
        CloseHandle(c);
    });
    ASSERT_TRUE(ConnectNamedPipe(server, nullptr)) << GetLastError();
    // The ten-byte message read through a 4-byte buffer comes as 4, 4 and 2 bytes. The first two
    // reads return FALSE with ERROR_MORE_DATA but still deliver their bytes; the third returns
    // TRUE. The empty message is then a successful read of 0 bytes, and "ab" does not run into it.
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
    // The client closes its end before its thread finishes, so after the join the next read is
    // sure to find the peer gone.
    client.join();
    char buffer[4];
    // Two states are told apart: while the instance still belongs to a client that left, reads
    // give ERROR_BROKEN_PIPE, and after DisconnectNamedPipe they give ERROR_PIPE_NOT_CONNECTED.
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
        // A byte pipe keeps no message bounds, so switching its client to message reads is
        // refused.
        DWORD mode = PIPE_READMODE_MESSAGE;
        EXPECT_FALSE(SetNamedPipeHandleState(c, &mode, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        CloseHandle(c);
    });
    ASSERT_TRUE(ConnectNamedPipe(server, nullptr));
    std::string sent;
    // The text is 23890 bytes (10 * 2 + 90 * 3 + 900 * 4 + 4000 * 5), far more than the 4096-byte
    // buffers asked for. The client takes it 7 bytes at a time, so the pieces read bear no
    // relation to the single write.
    for (int i = 0; i < 5000; ++i) sent += std::to_string(i) + ",";
    DWORD n;
    ASSERT_TRUE(WritePipe(server, sent.data(), static_cast<DWORD>(sent.size()), &n, nullptr));
    EXPECT_EQ(n, sent.size());
    char buffer[4];
    EXPECT_FALSE(ReadPipe(server, buffer, sizeof buffer, &n, nullptr));  // outbound only
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(FlushPipe(server));
    EXPECT_TRUE(DisconnectNamedPipe(server));
    // `got` belongs to the client thread until it ends, so it may only be compared after the join.
    client.join();
    EXPECT_EQ(got, sent);
    CloseHandle(server);
}

TEST_F(Pipes, WriteToAClosedClientFails) {
    HANDLE server = ByteServer();
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    // An instance accepts clients from its creation, so the open succeeds before ConnectNamedPipe
    // is called and one thread can play both ends.
    HANDLE c = OpenNamedPipeA(kName, kRead | kWrite, 0);
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    // Without an OVERLAPPED, a client that came first simply makes the call succeed. The
    // overlapped form reports the same situation as FALSE with ERROR_PIPE_CONNECTED.
    ASSERT_TRUE(ConnectNamedPipe(server, nullptr));
    CloseHandle(c);
    DWORD n;
    // The very first write after the close must fail, not vanish into a buffer. A write reports
    // ERROR_NO_DATA where a read would report ERROR_BROKEN_PIPE.
    EXPECT_FALSE(WritePipe(server, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
    CloseHandle(server);
}

TEST_F(Pipes, RefusalsCarryTheirErrors) {
    HANDLE server = MessageServer(kName, 1);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    // The rows run in order against one server that has no client and a limit of one instance. The
    // lambdas capture nothing, so they convert to plain function pointers and get the server as an
    // argument. Asking for a byte instance of the message name gives ERROR_ACCESS_DENIED, not
    // ERROR_PIPE_BUSY, though the limit is reached as well.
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
        {"an overlapped handle's read without an OVERLAPPED",
         [](HANDLE) {
             HANDLE o = OverlappedServer(PIPE_ACCESS_DUPLEX, "\\\\.\\pipe\\ov");
             char b[4];
             DWORD n;
             BOOL ok = ReadPipe(o, b, 4, &n, nullptr);
             // The error is saved before CloseHandle, which may overwrite it, and put back for the
             // loop that checks it.
             DWORD e = GetLastError();
             CloseHandle(o);
             SetLastError(e);
             return ok;
         },
         ERROR_INVALID_PARAMETER},
        {"cancel with nothing pending", [](HANDLE s) { return CancelIoEx(s, nullptr); },
         ERROR_NOT_FOUND},
        {"connect on a client end",
         [](HANDLE) {
             // This row has to stay last: its open connects a client to the server's only
             // instance, and the rows for a read or a disconnect without a client rely on there
             // being none.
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
        // Clearing the error first means that a code left by the previous row cannot satisfy the
        // check.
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
    // Either thread may get either client, so the reply repeats the request; each client can then
    // tell that the answer belongs to what it sent.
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
        // TransactNamedPipe writes one message and reads one back, so the client end must be in
        // message read mode before the call. The 3 passed below is the length of both texts.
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
        // The reply "pong" has four bytes and the buffer holds three, so the call must return
        // FALSE with ERROR_MORE_DATA and still deliver "pon". The child reports the verdict by its
        // exit status, since a failed expectation inside it would not reach the parent's test
        // result.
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
    // Puts the client's identity on this thread, where OpenThreadToken then finds it. The child
    // runs as the same user, so the expected ids are this process's own.
    ASSERT_TRUE(ImpersonateNamedPipeClient(server)) << GetLastError();
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenThreadToken(GetCurrentThreadPseudoHandle(), 0, TRUE, &token));
    DWORD uid = 0, gid = 0;
    std::vector<DWORD> groups;
    EXPECT_TRUE(GetTokenUnixIdentity(token, &uid, &gid, &groups));
    EXPECT_EQ(uid, getuid());
    EXPECT_EQ(gid, getgid());
    CloseHandle(token);
    // The impersonation holds for the thread until it is reverted, so it is ended before the
    // exchange goes on.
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
    // Two ordinary pipes keep the processes in step: the child says over `ready` that its server
    // exists, then waits on `release` until the parent has made its checks.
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
    // The limit does not come into play here: a name held by another live process gives
    // ERROR_ACCESS_DENIED, while a second instance beyond the limit in one process gives
    // ERROR_PIPE_BUSY.
    EXPECT_EQ(MessageServer(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    (void)!write(release[1], "x", 1);
    EXPECT_EQ(Wait(holder), 0);
    struct stat st;
    ASSERT_EQ(stat(NamedPipeSocketPath(kName).c_str(), &st), 0);  // left behind
    // The socket file alone does not count as a server. With its process gone, both waiting and
    // opening report the name as not found, and a new server may take the name over.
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
    // A DACL that is present but null grants access to everyone. The descriptor below never has
    // one set, which means the default, and that is the owner alone. The two must not be treated
    // alike.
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
        // Each row has to close its instance, because with a limit of one the next row could not
        // create the name again.
        CloseHandle(h);
    }
}

// The lock file beside a pipe's socket is the owner's alone (one an earlier
// server left looser is tightened): another account can neither open it nor
// hold it, and still finds a live server through it.
TEST_F(Pipes, TheLockFileIsTheOwnersAlone) {
    const std::string lock = NamedPipeSocketPath(kName) + ".lock";
    // Creating and closing a server once leaves the lock file behind, so it can be loosened to
    // 0644 before the next server starts.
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
            // The group is changed first, because after setuid the process no longer has the right
            // to do so. The exit codes 10, 11 and 12 name the step that failed.
            if (setgid(4242) != 0 || setuid(4242) != 0) return 10;
            // The open must fail with EACCES in particular; a missing file or a closed folder
            // along the way should not be mistaken for the lock file's own protection, which is
            // why the folders were opened up first.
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
    // `error` is written by this thread and read only after the join, so it needs no lock.
    // GetLastError is kept per thread and has to be taken here, not in the main thread.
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
    // A ".." that stays inside the pipe folder is resolved, so a\..\b gives pipe/b. The bare
    // prefix and a name without a computer part give an empty string. Folders in a name are put in
    // lower case like the name itself.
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
    std::string lower = ComputerName();
    // tolower is undefined for negative values, which a plain char may hold, hence the step
    // through unsigned char.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(NamedPipeSocketPath("\\\\" + lower + "\\PIPE\\Belvoran\\1A2B"),
              home_ / "pipe/belvoran/1a2b");
}

TEST_F(Pipes, OverlappedConnectSignalsItsEvent) {
    struct Case {
        const char* name;
        bool clientComes;
        DWORD status;
    } cases[] = {{"a client connects", true, ERROR_SUCCESS},
                 {"the handle is closed first", false, ERROR_OPERATION_ABORTED}};
    for (const Case& c : cases) {
        HANDLE server = OverlappedServer();
        ASSERT_NE(server, INVALID_HANDLE_VALUE) << c.name;
        OVERLAPPED ov = {};
        // The event is created already set. Starting the connect must reset it, or the wait below
        // would return at once without a client.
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
            EXPECT_TRUE(WritePipe(server, "hi", 2, &n, &ov)) << c.name;  // room for it: at once
            char buffer[2];
            EXPECT_TRUE(ReadPipe(client, buffer, 2, &n, nullptr)) << c.name;
            CloseHandle(client);
            CloseHandle(server);
        } else {
            // Closing returns only once the connect has let go of `ov`.
            CloseHandle(server);
            // A timeout of 0 does not wait: the event has to be set already when CloseHandle
            // returns. The final status is then read from the OVERLAPPED, since the handle is gone
            // and cannot be asked.
            EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0) << c.name;
            EXPECT_EQ(static_cast<DWORD>(ov.Internal), c.status) << c.name;
        }
        CloseHandle(ov.hEvent);
    }
}

TEST_F(Pipes, ChildProcessesInheritNoPipe) {
    // The attributes ask for an inheritable handle, and even so the sockets behind both ends must
    // not reach a program this process starts. A copy there would keep the connection open after
    // this process had closed it.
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

namespace {

constexpr DWORD kBlock = 60000;

// Byte `at` of a transfer's data, so any slice can be checked.
BYTE PatternAt(size_t at) {
    // The product alone repeats every 256 bytes, so a loss of 256 bytes would go unseen; the added
    // at / 251 shifts the sequence and breaks that period. Byte 1 is 131, byte 2 is 262 - 256 = 6,
    // and byte 251 is 113 + 1 = 114.
    return static_cast<BYTE>(at * 131 + at / 251);
}

std::vector<BYTE> Pattern(size_t from, size_t size) {
    std::vector<BYTE> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = PatternAt(from + i);
    return bytes;
}

bool IsPattern(const std::string& got) {
    // Compares from the start of the transfer, so a lost, doubled or swapped piece spoils what
    // follows it. An empty string passes, which is why callers check the size as well.
    for (size_t i = 0; i < got.size(); ++i)
        if (static_cast<BYTE>(got[i]) != PatternAt(i)) return false;
    return true;
}

// Everything a blocking client end reads until the pipe ends, and how it ended.
std::string ReadToEnd(HANDLE client, DWORD* error) {
    std::string got;
    std::vector<char> buffer(kBlock);
    DWORD n;
    while (ReadPipe(client, buffer.data(), kBlock, &n, nullptr)) got.append(buffer.data(), n);
    *error = GetLastError();
    return got;
}

// An OVERLAPPED with its own manual-reset event, and the abort event a
// transfer thread waits on beside it.
struct Pending {
    // Both events are manual-reset and stay set after a wait has seen them. The object must
    // outlive its operation: the pending call writes to `ov` and signals its event, so a test has
    // to see the operation ended before this goes out of scope.
    OVERLAPPED ov = {};
    HANDLE abort = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    Pending() { ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    ~Pending() {
        CloseHandle(ov.hEvent);
        CloseHandle(abort);
    }
    // What a transfer thread's wait sees: 0 the operation, 1 the abort.
    DWORD Wait() {
        // The order of the handles is the order of the results. If both are set, the lowest index
        // is reported, so a finished operation takes precedence over an abort.
        const HANDLE both[2] = {ov.hEvent, abort};
        return WaitForMultipleObjects(2, both, FALSE, INFINITE) - WAIT_OBJECT_0;
    }
};

// Connects an overlapped instance to a client end opened on this thread.
HANDLE ConnectClient(HANDLE server, DWORD access, const char* name = kName) {
    Pending connect;
    // With no client there yet the connect has to pend. That is what lets the same thread go on to
    // open the client end, where a blocking connect would wait for ever.
    EXPECT_FALSE(ConnectNamedPipe(server, &connect.ov));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    HANDLE client = OpenNamedPipeA(name, access, 0);
    EXPECT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(connect.Wait(), 0u);
    DWORD n;
    EXPECT_TRUE(GetOverlappedResult(server, &connect.ov, &n, TRUE)) << GetLastError();
    return client;
}

// Writes blocks to a client that reads nothing until one pends; the bytes
// that went at once.
size_t FillUntilPending(HANDLE server, Pending* p, const std::vector<BYTE>& data) {
    // `data` must hold 200 blocks, the most this loop may write. The block that pends is not in
    // the returned count: if the third write pends, the result is 120000 and the bytes from there
    // on belong to the pending write, so the caller must keep them alive and unchanged.
    size_t sent = 0;
    for (int i = 0; i < 200; ++i) {
        DWORD n = 0;
        if (!WritePipe(server, data.data() + sent, kBlock, &n, &p->ov)) {
            EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
            return sent;
        }
        EXPECT_EQ(n, kBlock);
        sent += kBlock;
    }
    ADD_FAILURE() << "no write pended";
    return sent;
}

// Writes one block as a transfer thread does: at once, or pending until the
// client has taken enough. The count written; 0 after a failure.
DWORD WriteBlock(HANDLE server, const BYTE* data, DWORD size, Pending* p) {
    DWORD n = 0;
    if (WritePipe(server, data, size, &n, &p->ov)) return n;
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(p->Wait(), 0u);
    EXPECT_TRUE(GetOverlappedResult(server, &p->ov, &n, FALSE)) << GetLastError();
    return n;
}

}  // namespace

TEST_F(Pipes, AWriteToAClientThatDoesNotReadPendsUntilCancelled) {
    HANDLE server = OverlappedServer(PIPE_ACCESS_OUTBOUND);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE client = ConnectClient(server, kRead);
    const std::vector<BYTE> data = Pattern(0, 200 * kBlock);
    Pending write;
    const size_t sent = FillUntilPending(server, &write, data);
    DWORD n;
    // The last argument FALSE asks without waiting, and a write still under way answers
    // ERROR_IO_INCOMPLETE.
    EXPECT_FALSE(GetOverlappedResult(server, &write.ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);

    // The client never reads: only the abort, set on another thread, ends the wait.
    std::thread aborter([&] { SetEvent(write.abort); });
    EXPECT_EQ(write.Wait(), 1u);
    aborter.join();
    EXPECT_TRUE(CancelIoEx(server, &write.ov));
    // Cancelling only asks for the end. Waiting here with TRUE makes sure the write has let go of
    // `write.ov` and the data, and gives the number of bytes that had already gone.
    EXPECT_FALSE(GetOverlappedResult(server, &write.ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    // A block may have been sent in part, but a full count would mean that the write had completed
    // and was not cancelled.
    EXPECT_LT(n, kBlock);
    // The operation is over, so a second cancel finds nothing and says so.
    EXPECT_FALSE(CancelIoEx(server, &write.ov));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);

    // What the cancelled write reported as gone did go, and nothing more.
    EXPECT_TRUE(DisconnectNamedPipe(server));
    DWORD end = 0;
    const std::string got = ReadToEnd(client, &end);
    EXPECT_EQ(end, ERROR_BROKEN_PIPE);
    // The counts must add up: after 120000 bytes sent at once and a cancelled write that reported
    // 5000, the client would have to receive exactly 125000.
    EXPECT_EQ(got.size(), sent + n);
    EXPECT_TRUE(IsPattern(got));
    CloseHandle(client);
    CloseHandle(server);
}

TEST_F(Pipes, APendingWriteCompletesAsTheClientReadsAndDisconnectKeepsTheRest) {
    HANDLE server = OverlappedServer(PIPE_ACCESS_OUTBOUND);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE client = ConnectClient(server, kRead);
    const std::vector<BYTE> data = Pattern(0, 200 * kBlock);
    Pending write;
    size_t sent = FillUntilPending(server, &write, data);
    std::string got;
    DWORD end = 0;
    // Nothing has been read until this thread starts, so the pending write can complete only
    // through its reads.
    std::thread reader([&] { got = ReadToEnd(client, &end); });
    ASSERT_EQ(write.Wait(), 0u);
    DWORD n;
    ASSERT_TRUE(GetOverlappedResult(server, &write.ov, &n, FALSE)) << GetLastError();
    EXPECT_EQ(n, kBlock);
    sent += n;
    // One more block, then the instance lets the client go at once: what
    // was written still reaches it, then the end.
    sent += WriteBlock(server, data.data() + sent, kBlock, &write);
    EXPECT_TRUE(DisconnectNamedPipe(server));
    // The reader leaves its loop only when the pipe ends, and `got` and `end` are its own until
    // then.
    reader.join();
    EXPECT_EQ(end, ERROR_BROKEN_PIPE);
    EXPECT_EQ(got.size(), sent);
    EXPECT_TRUE(IsPattern(got));
    CloseHandle(client);
    CloseHandle(server);
}

TEST_F(Pipes, AReadPendsUntilDataComesItIsCancelledOrTheClientGoes) {
    HANDLE server = OverlappedServer(PIPE_ACCESS_INBOUND);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE client = ConnectClient(server, kWrite);
    std::vector<char> buffer(kBlock);
    DWORD n;
    // The order matters: the last step closes the only client, so the steps that need a live
    // connection come before it. The cancelled read also leaves the instance usable for the read
    // after it.
    struct Step {
        const char* name;
        std::function<void()> peer;  // run on another thread once the read pends
        bool cancel;
        DWORD status;
        std::string data;
    } steps[] = {
        {"data comes", [&] { WritePipe(client, "abc", 3, &n, nullptr); }, false, ERROR_SUCCESS,
         "abc"},
        {"cancelled", [] {}, true, ERROR_OPERATION_ABORTED, ""},
        {"the client goes", [&] { CloseHandle(client); }, false, ERROR_BROKEN_PIPE, ""},
    };
    for (Step& s : steps) {
        // Each step has its own events, so a signal from the step before cannot end this one's
        // wait.
        Pending read;
        ASSERT_FALSE(ReadPipe(server, buffer.data(), kBlock, &n, &read.ov)) << s.name;
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING) << s.name;
        EXPECT_EQ(WaitForSingleObject(read.ov.hEvent, 0), WAIT_TIMEOUT) << s.name;
        std::thread peer([&] {
            s.peer();
            if (s.cancel) SetEvent(read.abort);
        });
        const DWORD woke = read.Wait();
        // The first step's peer stores its count in the same `n` that GetOverlappedResult fills
        // below, so that thread must have ended first.
        peer.join();
        EXPECT_EQ(woke, s.cancel ? 1u : 0u) << s.name;
        if (s.cancel) {
            // A null OVERLAPPED cancels whatever is pending on the handle, not one chosen
            // operation.
            EXPECT_TRUE(CancelIoEx(server, nullptr)) << s.name;
        }
        const BOOL ok = GetOverlappedResult(server, &read.ov, &n, TRUE);
        EXPECT_EQ(ok ? ERROR_SUCCESS : GetLastError(), s.status) << s.name;
        EXPECT_EQ(std::string(buffer.data(), ok ? n : 0), s.data) << s.name;
    }
    CloseHandle(server);
}

// A flush whose peer, another process, reads nothing until told blocks its
// thread until the peer reads or goes, or this end cancels, disconnects or
// closes.
TEST_F(Pipes, AFlushWaitsForThePeerUntilItIsCancelledDisconnectedOrClosed) {
    // Less than the instance's 4096-byte buffer, so the write completes with nobody reading and it
    // is the flush that has to wait.
    constexpr DWORD kBytes = 3000;
    enum class End { kCancel, kClose, kDisconnect, kPeerReads, kPeerGoes };
    struct Case {
        const char* name;
        End end;
        BOOL ok;
        DWORD error;
    } cases[] = {
        {"cancelled", End::kCancel, FALSE, ERROR_OPERATION_ABORTED},
        {"closed", End::kClose, FALSE, ERROR_OPERATION_ABORTED},
        {"disconnected", End::kDisconnect, FALSE, ERROR_PIPE_NOT_CONNECTED},
        {"the peer reads", End::kPeerReads, TRUE, ERROR_SUCCESS},
        {"the peer goes", End::kPeerGoes, TRUE, ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        HANDLE server = ByteServer();
        ASSERT_NE(server, INVALID_HANDLE_VALUE) << c.name;
        int orders[2];
        ASSERT_EQ(pipe(orders), 0);
        // The peer: 'r' reads everything, then waits again; anything else
        // (or the order pipe's end) ends it.
        const pid_t peer = Child([&] {
            // The child drops its copy of the writing end; with it open, its own read on the order
            // pipe would never see the end when the parent closes.
            close(orders[1]);
            HANDLE h = OpenNamedPipeA(kName, kRead | kWrite, 0);
            if (h == INVALID_HANDLE_VALUE) return 1;
            char order = 0;
            // After 'r' the peer reads the data and then stays connected, waiting for the next
            // order. So in that case the flush ends because the data was taken, not because the
            // peer went away.
            while (read(orders[0], &order, 1) == 1 && order == 'r') {
                char buffer[kBytes];
                // A byte pipe may deliver less than was asked for, so the counts are added up
                // until 3000 bytes have come.
                for (DWORD got = 0, n = 0; got < kBytes; got += n)
                    if (!ReadPipe(h, buffer, kBytes - got, &n, nullptr)) return 2;
            }
            return 0;
        });
        close(orders[0]);
        ASSERT_TRUE(ConnectNamedPipe(server, nullptr)) << c.name;
        const std::string data(kBytes, 'f');
        DWORD n;
        ASSERT_TRUE(WritePipe(server, data.data(), kBytes, &n, nullptr)) << c.name;
        // launch::async forces a thread of its own; a deferred call would not run until get(). The
        // error is returned with the result because GetLastError belongs to the thread that made
        // the call.
        auto flush = std::async(std::launch::async, [server] {
            const BOOL ok = FlushPipe(server);
            return std::make_pair(ok, ok ? ERROR_SUCCESS : GetLastError());
        });
        // Shows that the flush really is blocked before anything is done to end it; a flush that
        // returned at once would fail here.
        EXPECT_EQ(flush.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
            << c.name;
        bool closed = false;
        switch (c.end) {
            case End::kCancel:
                EXPECT_TRUE(CancelIoEx(server, nullptr)) << c.name;
                break;
            case End::kClose:
                EXPECT_TRUE(CloseHandle(server)) << c.name;
                closed = true;
                break;
            case End::kDisconnect:
                EXPECT_TRUE(DisconnectNamedPipe(server)) << c.name;
                break;
            case End::kPeerReads:
                EXPECT_EQ(write(orders[1], "r", 1), 1) << c.name;
                break;
            case End::kPeerGoes:
                EXPECT_EQ(write(orders[1], "q", 1), 1) << c.name;
                break;
        }
        // Bounded: a flush that did not end is ended by the close below.
        const bool ended = flush.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        EXPECT_TRUE(ended) << c.name;
        // Where the case did not close the handle itself, this does. It also releases a flush that
        // is still stuck, so get() on the next line cannot hang; the result is compared only if
        // the flush ended before this.
        if (!closed) CloseHandle(server);
        const auto [ok, error] = flush.get();
        if (ended) {
            EXPECT_EQ(ok, c.ok) << c.name;
            EXPECT_EQ(error, c.error) << c.name;
        }
        // Closing the writing end makes the peer's read return 0, which ends a peer still waiting
        // for an order, so that the wait for its exit status returns.
        close(orders[1]);
        EXPECT_EQ(Wait(peer), 0) << c.name;
        // Nothing is left to cancel once the flush has ended.
        if (c.end == End::kCancel) {
            EXPECT_FALSE(CancelIoEx(server, nullptr));
        }
    }
}

TEST_F(Pipes, ClosingAHandleEndsWhatPendsOnItBeforeItReturns) {
    struct Case {
        const char* name;
        bool connected;
    } cases[] = {{"a pending connect", false}, {"a pending read", true}};
    for (const Case& c : cases) {
        HANDLE server = OverlappedServer(PIPE_ACCESS_INBOUND);
        ASSERT_NE(server, INVALID_HANDLE_VALUE) << c.name;
        HANDLE client = c.connected ? ConnectClient(server, kWrite) : INVALID_HANDLE_VALUE;
        // The pending operation holds pointers to this object, and the read also to `buffer`. Both
        // vanish at the end of the round, so CloseHandle may return only once it is finished with
        // them.
        Pending p;
        char buffer[8];
        DWORD n;
        const BOOL started = c.connected ? ReadPipe(server, buffer, sizeof buffer, &n, &p.ov)
                                         : ConnectNamedPipe(server, &p.ov);
        ASSERT_FALSE(started) << c.name;
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING) << c.name;
        CloseHandle(server);
        EXPECT_EQ(WaitForSingleObject(p.ov.hEvent, 0), WAIT_OBJECT_0) << c.name;
        EXPECT_EQ(static_cast<DWORD>(p.ov.Internal), ERROR_OPERATION_ABORTED) << c.name;
        if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
    }
}

TEST_F(Pipes, ACancelledConnectCanBeStartedAgain) {
    HANDLE server = OverlappedServer(PIPE_ACCESS_OUTBOUND);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    {
        // The inner scope destroys this OVERLAPPED and its event before the second connect, so the
        // instance may keep no reference to the cancelled one.
        Pending connect;
        ASSERT_FALSE(ConnectNamedPipe(server, &connect.ov));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        std::thread aborter([&] { SetEvent(connect.abort); });
        EXPECT_EQ(connect.Wait(), 1u);
        aborter.join();
        EXPECT_TRUE(CancelIoEx(server, &connect.ov));
        DWORD n;
        EXPECT_FALSE(GetOverlappedResult(server, &connect.ov, &n, TRUE));
        EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    }
    // A client already waiting when the connect starts is NT's "connected
    // before the call".
    HANDLE client = OpenNamedPipeA(kName, kRead, 0);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    Pending again;
    EXPECT_FALSE(ConnectNamedPipe(server, &again.ov));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
    // The call returned FALSE but nothing is pending: the event is set at once, so code that waits
    // on it in either case does not hang.
    EXPECT_EQ(WaitForSingleObject(again.ov.hEvent, 0), WAIT_OBJECT_0);
    DWORD n;
    EXPECT_TRUE(WritePipe(server, "ok", 2, &n, &again.ov));
    char buffer[2];
    EXPECT_TRUE(ReadPipe(client, buffer, 2, &n, nullptr));
    EXPECT_EQ(std::string(buffer, n), "ok");
    CloseHandle(client);
    CloseHandle(server);
}

// A transfer pipe: a name in a folder, open to every local user, serving only
// its caller's uid. Another uid's connection is let go unanswered and the
// instance waits on; the caller, naming the pipe by this computer's name in
// another case, then gets the data.
TEST_F(Pipes, ATransferPipeServesOnlyItsCallersUid) {
    // Only root may take on another uid, which the stranger's client has to do.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another uid";
    ASSERT_EQ(chmod(home_.path().c_str(), 0755), 0);
    SECURITY_DESCRIPTOR nullDacl;
    ASSERT_TRUE(InitializeSecurityDescriptor(&nullDacl, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&nullDacl, TRUE, nullptr, FALSE));
    SECURITY_ATTRIBUTES everyone = {sizeof(SECURITY_ATTRIBUTES), &nullDacl, FALSE};
    const char* name = "\\\\.\\pipe\\Belvoran\\1a2b";
    HANDLE server = OverlappedServer(PIPE_ACCESS_OUTBOUND, name, &everyone);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    std::string lower = ComputerName();
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The client's name differs from the server's in the computer part and in case, and is opened
    // through CreateFileA, so both the mapping of names and that route into the pipe code are
    // covered.
    const std::string asClient = "\\\\" + lower + "\\PIPE\\belvoran\\1A2B";
    const uid_t stranger = 4242, caller = getuid();
    // 180017 bytes: three full blocks and a short one of 17, so the last write does not fill a
    // block.
    const std::vector<BYTE> data = Pattern(0, 3 * kBlock + 17);

    // Each client reports 0 for the data, 1 for nothing at all, 2 when it
    // could not open the pipe, 3 for anything else.
    auto client = [&](uid_t uid) {
        return Child([&, uid] {
            // Rights are given up in the order groups, gid, uid, because once the uid has changed
            // the process may no longer alter the others.
            if (uid != caller &&
                (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
                return 3;
            HANDLE c =
                CreateFileA(asClient.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (c == INVALID_HANDLE_VALUE) return 2;
            DWORD end = 0;
            const std::string got = ReadToEnd(c, &end);
            if (end != ERROR_BROKEN_PIPE) return 3;
            if (got.empty()) return 1;
            return got == std::string(data.begin(), data.end()) ? 0 : 3;
        });
    };
    // Accepts one client and returns its uid. A client may arrive before or after the connect
    // starts, so both ERROR_PIPE_CONNECTED and ERROR_IO_PENDING are fine, and the event is set in
    // either case. Whether to serve the client is left to the code that calls this.
    auto serve = [&](uid_t expected) {
        Pending connect;
        if (!ConnectNamedPipe(server, &connect.ov)) {
            EXPECT_TRUE(GetLastError() == ERROR_IO_PENDING ||
                        GetLastError() == ERROR_PIPE_CONNECTED);
            EXPECT_EQ(connect.Wait(), 0u);
        }
        PipePeer peer;
        EXPECT_TRUE(GetNamedPipePeer(server, &peer)) << GetLastError();
        EXPECT_EQ(peer.userId, expected);
        return peer.userId;
    };

    const pid_t first = client(stranger);
    EXPECT_NE(serve(stranger), caller);
    EXPECT_TRUE(DisconnectNamedPipe(server));  // unanswered
    // The stranger could open the pipe, since its mode admits everyone, but read nothing before
    // the end. Status 1 tells that apart from 2, a refused open.
    EXPECT_EQ(Wait(first), 1);

    // The same instance takes the next client: disconnecting the stranger freed it without its
    // being created again.
    const pid_t second = client(caller);
    ASSERT_EQ(serve(caller), caller);
    Pending write;
    for (size_t at = 0; at < data.size(); at += kBlock) {
        // The offsets 0, 60000 and 120000 give full blocks, and at 180000 only 17 bytes remain.
        const DWORD size = static_cast<DWORD>(std::min<size_t>(kBlock, data.size() - at));
        ASSERT_EQ(WriteBlock(server, data.data() + at, size, &write), size);
    }
    // Disconnecting straight after the last write must not cost the client data it has not read
    // yet; its status 0 below requires the whole 180017 bytes.
    EXPECT_TRUE(DisconnectNamedPipe(server));
    EXPECT_EQ(Wait(second), 0);
    CloseHandle(server);
}
