// The administrator pipe: a Ping's round trip to "tessard NAME -I" against a
// plain SOCK_SEQPACKET echo of the same four bytes on a thread; and the
// volume information of 1000 VOLUME rows read page by page as the setup
// program reads it (8 records a request, each request running the whole
// search again and skipping to the resume name) against one read of all of
// them, on SQLite and, when given, PostgreSQL. Wall time.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/engine_main.h"
#include "hss/volinfo.h"
#include "hss/volrow.h"
#include "hss/volset.h"
#include "platform/dblib.h"
#include "platform/home.h"
#include "tqmisc/settings.h"
#include "tqqe/qeschema.h"
#include "tqqe/qeupdate.h"

namespace {

using engine_bench::pgServer;

// With 8 records a page, 1000 rows fill 125 pages exactly. The last full page cannot show that it
// is the last, so a paged read takes a 126th request, which returns nothing and ends the loop.
constexpr int kVolumes = 1000;
constexpr DWORD kPage = 8;

// Gives the caller a connected descriptor to close, or -1 with nothing left open. A failure is not
// fatal here, because AdminServer calls this repeatedly until the pipe answers.
int Connect(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// Both pipe benchmarks run this same loop, so their figures differ only by what answers at the
// other end. One message is outstanding at a time, and SOCK_SEQPACKET keeps message boundaries, so
// one recv takes one whole reply.
void RoundTrips(benchmark::State& state, int fd) {
    const unsigned char ping[4] = {0, 0, 0, 0};
    // Larger than the expected four bytes on purpose: with a four-byte buffer a longer reply would
    // be cut to 4 and pass the length check.
    unsigned char reply[4096];
    for (auto _ : state) {
        // MSG_NOSIGNAL turns a vanished peer into a failed send, which is reported, instead of a
        // SIGPIPE that ends the process without a message.
        if (send(fd, ping, sizeof ping, MSG_NOSIGNAL) != 4 || recv(fd, reply, sizeof reply, 0) != 4)
            BenchFail("a round trip failed");
    }
    state.SetItemsProcessed(state.iterations());
}

// The server program beside the benchmark, its console thrown away.
struct AdminServer {
    // Stays -1 until fork has run. The destructor signals only a positive pid, since kill with -1
    // would reach every process the user may signal.
    pid_t pid = -1;
    std::string socket;
    AdminServer() {
        char self[512] = {};
        // readlink writes no terminator, so the string is built from the returned length; a
        // failure gives an empty path.
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        std::string program = std::string(self, n > 0 ? static_cast<size_t>(n) : 0);
        // The server is found relative to the benchmark's own folder: /b/bench/x becomes
        // /b/bench/../bin/tessard.
        program = program.substr(0, program.rfind('/')) + "/../bin/tessard";
        socket = HomePath("pipe/zepadmin");
        pid = fork();
        if (pid == 0) {
            freopen("/dev/null", "w", stdout);
            execl(program.c_str(), program.c_str(), "TessardBench", "-I", nullptr);
            // Reached only when execl fails. _exit, unlike exit, runs none of the atexit handlers
            // the child inherited and does not flush its copy of the parent's output buffers.
            _exit(127);
        }
        // Polls for at most 400 times 25 ms, about 10 seconds. The connection that succeeds is
        // only a probe and is closed; the benchmark opens its own.
        for (int i = 0; i < 400; ++i) {
            int fd = Connect(socket);
            if (fd >= 0) {
                close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        BenchFail("the administrator pipe did not come up");
    }
    ~AdminServer() {
        if (pid > 0) {
            // The waitpid after the kill reaps the child, so no zombie is left and the process is
            // gone when the destructor returns.
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

void BM_AdminPing(benchmark::State& state) {
    // Static because the library calls this function several times, for trial runs and
    // repetitions: the server starts on the first call, outside the timed loop, and serves the
    // later ones.
    static AdminServer server;
    const int fd = Connect(server.socket);
    if (fd < 0) BenchFail("no connection to the pipe");
    RoundTrips(state, fd);
    close(fd);
}

void BM_SeqpacketEcho(benchmark::State& state) {
    const std::string path = HomePath("echo.sock");
    // The socket file outlives its listener, so one left by an earlier call of this function would
    // make bind fail.
    unlink(path.c_str());
    const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // Listening starts before the thread does, so the Connect below succeeds even if accept has
    // not been reached yet.
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0)
        BenchFail("the echo cannot listen");
    std::thread echo([listener] {
        const int peer = accept(listener, nullptr, nullptr);
        unsigned char buffer[2052];
        // Ends when recv returns 0, which happens once the benchmark closes its end.
        for (ssize_t n; (n = recv(peer, buffer, sizeof buffer, 0)) > 0;)
            send(peer, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
        close(peer);
    });
    const int fd = Connect(path);
    if (fd < 0) BenchFail("no connection to the echo");
    RoundTrips(state, fd);
    // The order matters: closing fd ends the echo loop, and join would wait forever before that.
    // The listener is closed only when the thread no longer uses it.
    close(fd);
    echo.join();
    close(listener);
}

// The database of one backend with kVolumes rows of one set, connected.
void Use(bool pg) {
    // Holds -1 before the first connection, then 0 for SQLite or 1 for PostgreSQL. Repetitions of
    // the two backends may alternate, so a call for the current one returns at once and a change
    // reconnects.
    static int current = -1;
    if (current == static_cast<int>(pg)) return;
    engine_bench::DisconnectEngine();
    const std::string name = engine_bench::DatabaseName(pg ? "volpg" : "vol");
    // Indexed by backend: the schema and rows are written once, and later switches only connect
    // again.
    static bool made[2] = {false, false};
    const std::string server = pg ? pgServer : "";
    if (!made[pg]) {
        CQString schema;
        qeAppendSchema(pg ? QeDialect::Postgres : QeDialect::Sqlite, schema);
        std::string error;
        if (DbCreateDatabase(server, name, schema.GetText(), &error) != ERROR_SUCCESS)
            BenchFail(("the database cannot be made: " + error).c_str());
        if (pg) engine_bench::PgCreated(name);
    }
    Settings::Database::Name.SetText(name.c_str());
    Settings::Database::SQLServer.SetText(server.c_str());
    Settings::Database::UserName.SetText("");
    if (qeConnect(nullptr, nullptr, TRUE) != 0) BenchFail("the engine cannot connect");
    if (!made[pg]) {
        for (int i = 0; i < kVolumes; ++i) {
            VolumeRow row;
            char volume[16];
            std::snprintf(volume, sizeof volume, "V%04d", i);
            row.name = volume;
            row.volset = "Jukebox";
            row.cabinetName = "JB1";
            // Row 7 is V0007 at "0007,TOP" with serial 0x10000007. The zero padding makes the
            // order of the names agree with the order of the numbers.
            std::snprintf(volume, sizeof volume, "%04d,TOP", i);
            row.cabinetLocation = volume;
            row.serial = 0x10000000u + static_cast<DWORD>(i);
            std::string values;
            if (VolumeRowValues(row, &values) != 0 || qeInsert(values.c_str()) != 0)
                BenchFail("a VOLUME row cannot be written");
        }
        made[pg] = true;
    }
    current = pg;
}

void Paged(benchmark::State& state, bool pg) {
    Use(pg);
    VolInfo records[kPage];
    for (auto _ : state) {
        std::string after;
        DWORD seen = 0;
        for (;;) {
            DWORD total = 0, returned = 0;
            if (VolumeSet::QueryVolumeInfo("Jukebox", after.empty() ? nullptr : after.c_str(),
                                           records, kPage, &total, &returned) != 0)
                BenchFail("a page failed");
            seen += returned;
            // A short page ends the walk. Past this line the page was full, so the index returned
            // - 1 below is valid.
            if (returned < kPage) break;
            after = records[returned - 1].volumeName;
        }
        if (seen != kVolumes) BenchFail("the pages missed volumes");
    }
}

void Whole(benchmark::State& state, bool pg) {
    Use(pg);
    // Allocated before the loop, so the timing covers the query and the filling of records but not
    // this buffer.
    std::vector<VolInfo> records(kVolumes);
    for (auto _ : state) {
        DWORD total = 0, returned = 0;
        if (VolumeSet::QueryVolumeInfo("Jukebox", nullptr, records.data(), kVolumes, &total,
                                       &returned) != 0 ||
            returned != kVolumes)
            BenchFail("the whole read failed");
    }
}

void Register(bool pg) {
    const char* backend = pg ? "/postgres" : "/sqlite";
    // The pipe cases use no database, so they are registered with the SQLite call only and a
    // PostgreSQL call adds no second copy.
    if (!pg) {
        // Wall time is needed because much of the work is done by another process or thread, which
        // this thread's CPU time would miss.
        benchmark::RegisterBenchmark("BM_AdminPing", BM_AdminPing)->UseRealTime();
        benchmark::RegisterBenchmark("BM_SeqpacketEcho", BM_SeqpacketEcho)->UseRealTime();
    }
    benchmark::RegisterBenchmark((std::string("BM_VolInfoPaged") + backend).c_str(),
                                 [pg](benchmark::State& s) { Paged(s, pg); })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("BM_VolInfoWhole") + backend).c_str(),
                                 [pg](benchmark::State& s) { Whole(s, pg); })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    return RunEngineBenchmarks(
        argc, argv, {{"BM_AdminPing", "BM_SeqpacketEcho"}, {"BM_VolInfoPaged", "BM_VolInfoWhole"}},
        Register);
}
