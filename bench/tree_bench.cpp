// Tree operations of a real server (bench/tessard_server.h), through the
// client library over the pipe:
// - BM_LockNext8: 8 connections race LockNextQueueEntry over a queue of
//   1000 entries, as workers do: each entry locked is moved on to a second
//   queue (and its lock ended) until the first answers empty; every entry
//   is locked once. The next run drains the second queue into the first.
//   Locks per second and the server's SQL commands per lock are printed.
// - BM_CopyFolder against BM_CpFsync: CopyDocsFolders of a folder of 200
//   documents (64 KB and 1 MB) into a new folder, against cp -a of 200 such
//   files between folders of the volume's file system with an fsync of each
//   copied file and folder. Run only when the server serves CopyDocsFolders;
//   otherwise the last line says what it answered.
// The last line is "copy ratio: X" at 1 MB (cp -a + fsync time over ours).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_main.h"
#include "bench/tessard_server.h"
#include "platform/zepdocs.h"
#include "tqmisc/hssstatus.h"
#include "tqmisc/tqstatus.h"
#include "tqmisc/uuid.h"
#include "zeprpc/cdoc.h"

namespace {

// Setup starts the server, opens one owner connection and eight racer connections, fills the first
// queue and registers the cases, so nothing may be timed before it has run. The cases then work
// through these shared globals: the lock race moves the entries between the two queues, and the
// copy cases take fresh folder names from one counter. Counts gathered during the runs (retries,
// SQL commands, rounds) stay in globals until the closing lambda in main turns them into rates.
// That lambda also disconnects the clients before it stops the server, and keeps the ratio text so
// that main can print it last.
constexpr int kEntries = 1000;
constexpr int kConnections = 8;
constexpr int kDocuments = 200;
constexpr long kSizes[] = {64L << 10, 1L << 20};

BenchServer server;
BenchClient owner;
// One connection for each racing thread, picked by the thread's index, so no two threads use the
// same client or session at once.
std::vector<BenchClient> racers;
// Index 0 is created as Inbox and filled by Setup; index 1 is Outbox and starts without entries.
// After an odd number of complete rounds the entries are in index 1.
std::string queues[2];
std::map<long, std::string> folderOf;  // size: the folder of its 200 documents
// The answer to Setup's trial copy. Anything but 0 leaves both copy cases unregistered and becomes
// part of the last printed line.
LONG copyStatus = 0;
std::atomic<long long> sqlCommands{0};
// Shared by both copy cases and never reset, so each copy gets a number that no earlier copy in
// this process had.
int batch = 0;
// Its parity picks the direction of the next lock round, and its total is the divisor for the
// per-round and per-lock averages. It lives outside the case because a repeated run must go on
// from where the entries now are.
int rounds = 0;
std::atomic<long long> conflicts{0};

std::string NewId() {
    Uuid id;
    if (!UuidCreate(id)) server.Fail("UuidCreate");
    char text[UUID_TEXT_LENGTH + 1];
    FormatUuid(id, text);
    return text;
}

// Builds a header row and a value row, tab-separated and joined by a carriage return. Both extras
// must begin with a tab and hold the same number of cells, or values slip under the wrong names:
// "\tresolutionID\ttargetClass" goes with "\t" + document + "\t2".
std::string Props(const std::string& id, const std::string& parent, int classID,
                  const std::string& name, const std::string& extraHeader = "",
                  const std::string& extraValues = "") {
    return "uniqueID\tparent\tclass\tdocumentName" + extraHeader + "\r" + id + "\t" + parent +
           "\t" + std::to_string(classID) + "\t" + name + extraValues;
}

// The id is made here rather than by the server, and goes out twice, as an argument and inside the
// properties; the two must agree.
std::string Folder(const std::string& parent, const std::string& name) {
    const std::string id = NewId();
    if (LONG s = owner.client->CreateFolder(owner.session.handle, parent, id,
                                            Props(id, parent, DOC_CLASS_FOLDER, name)))
        server.Fail("CreateFolder (" + std::to_string(s) + ")");
    return id;
}

// With an empty parent the column is left out of both rows, rather than sent with an empty value.
// The id returned is the one that ZepStoreFile fills in.
std::string Store(const std::string& path, const std::string& parent) {
    std::string id;
    ZepTransferResult result;
    const std::string props = "documentName\tclass" +
                              std::string(parent.empty() ? "" : "\tparent") + "\rBench\t1" +
                              (parent.empty() ? "" : "\t" + parent);
    if (LONG s = ZepStoreFile(*owner.client, owner.session, path, props, "", ZepAsk::kPipe, &id,
                              &result))
        server.Fail("storing a document (" + std::to_string(s) + ")");
    return id;
}

// The server's count of SQL commands, from its statistics table (a header
// row of names and a row of values); -1 when it cannot be read.
long long SqlCommands() {
    ZepBuffer reply;
    if (owner.client->AdminCommand(owner.session.handle, 1, ZepBuffer{}, &reply) != 0) return -1;
    const std::string text = reply.Text();
    const std::size_t rowEnd = text.find("\r\n");
    if (rowEnd == std::string::npos) return -1;
    // Splits on every tab and keeps empty cells, so a name and its value have the same index:
    // "a\t\tb" gives "a", "" and "b". The text after the last tab is a cell too, which is why the
    // loop ends only once that has been pushed.
    auto cells = [](const std::string& row) {
        std::vector<std::string> out;
        for (std::size_t at = 0;;) {
            const std::size_t tab = row.find('\t', at);
            out.push_back(row.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
            if (tab == std::string::npos) return out;
            at = tab + 1;
        }
    };
    const std::vector<std::string> names = cells(text.substr(0, rowEnd));
    // The search starts behind the header's own line break. If the value row has no break, npos
    // makes the length huge and substr stops at the end of the text.
    const std::size_t valuesEnd = text.find("\r\n", rowEnd + 2);
    const std::vector<std::string> values = cells(text.substr(rowEnd + 2, valuesEnd - rowEnd - 2));
    for (std::size_t i = 0; i < names.size() && i < values.size(); ++i)
        if (names[i] == "SqlCommands") return std::atoll(values[i].c_str());
    return -1;
}

// ---- Queue locks ----

void BM_LockNext8(benchmark::State& state) {
    for (auto _ : state) {
        // Round 0 goes from queue 0 to queue 1, round 1 back again, so no refill is needed between
        // rounds. The references are bound before the counter goes up and keep naming the same
        // queues.
        const std::string& from = queues[rounds % 2];
        const std::string& to = queues[(rounds + 1) % 2];
        ++rounds;
        state.PauseTiming();
        // The statistics are read with the timer stopped, since the request is a round trip to the
        // server that belongs to no lock.
        const long long before = SqlCommands();
        state.ResumeTiming();
        std::atomic<int> locks{0};
        std::atomic<LONG> failure{0};
        std::vector<std::thread> threads;
        // The index is captured by value because the loop changes it while threads start.
        // Everything else is captured by reference, which holds because all threads are joined
        // before these locals go out of scope.
        for (int i = 0; i < kConnections; ++i)
            threads.emplace_back([&, i] {
                BenchClient& c = racers[static_cast<std::size_t>(i)];
                for (;;) {
                    ZepBuffer ref, entry;
                    LONG s = c.client->LockNextQueueEntry(c.session.handle, from, ZepBuffer{}, 1, 0,
                                                          &ref, &entry);
                    if (s == TQ_ERROR_QUEUE_EMPTY) return;
                    // Moves into one queue take its writer flag: one that
                    // meets another's tries again, as a worker would, for
                    // a minute at most.
                    if (s == 0) {
                        const auto until =
                            std::chrono::steady_clock::now() + std::chrono::minutes(1);
                        for (;;) {
                            s = c.client->QueueEntryMove(c.session.handle, entry.Text(), to);
                            // Success and every other error leave the loop at once. When the
                            // minute is over the status is still the writer conflict, so it is
                            // treated below as a failure; only a conflict that is tried again is
                            // counted.
                            if (s != HSM_ERROR_ALREADY_WRITING ||
                                std::chrono::steady_clock::now() > until)
                                break;
                            ++conflicts;
                            Sleep(1);
                        }
                    }
                    if (s == 0) {
                        s = c.client->UnlockQueueEntry(c.session.handle, entry.Text());
                        // An entry that no longer has a lock after its move is in the state wanted
                        // here, so this answer counts as success.
                        if (s == TQ_ERROR_QUEUE_NOT_LOCKED) s = 0;
                    }
                    if (s != 0) {
                        // Ends only this thread; the others go on until the queue is empty or they
                        // fail too. If several fail, the last status stored is the one reported.
                        failure = s;
                        return;
                    }
                    ++locks;
                }
            });
        for (std::thread& t : threads) t.join();
        state.PauseTiming();
        const long long after = SqlCommands();
        // Either reading may be -1, and then the round adds nothing instead of a false difference.
        if (before >= 0 && after >= before) sqlCommands += after - before;
        // All eight threads together must have completed exactly 1000 entries. A smaller total
        // would also leave entries behind and make the next round start short.
        if (failure != 0 || locks != kEntries)
            server.Fail("the racers locked " + std::to_string(locks.load()) + " entries (" +
                        std::to_string(failure.load()) + ")");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}

// ---- Copies ----

void BM_CopyFolder(benchmark::State& state) {
    const std::string& source = folderOf[state.range(0)];
    for (auto _ : state) {
        state.PauseTiming();
        // The new folder is made outside the timed part, so only the copy call itself is measured.
        const std::string destination = Folder("0", "Copy " + std::to_string(++batch));
        state.ResumeTiming();
        ZepBuffer ids;
        if (LONG s =
                owner.client->CopyDocsFolders(owner.session.handle, source, destination, &ids, 0x1))
            server.Fail("CopyDocsFolders (" + std::to_string(s) + ")");
    }
    state.SetItemsProcessed(state.iterations() * kDocuments);
    // At the 1 MB size one iteration counts 200 * 1,048,576 = 209,715,200 bytes.
    state.SetBytesProcessed(state.iterations() * kDocuments * state.range(0));
}

// Works from the bottom up: whatever a folder holds is flushed before the folder itself, whose own
// fsync makes its new names durable. A plain file cannot be opened as a directory, so for it the
// walk is skipped and only the fsync is done.
void FsyncTree(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) server.Fail("opening a copied file");
    if (DIR* d = fdopendir(dup(fd))) {
        while (const dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            FsyncTree(path + "/" + e->d_name);
        }
        closedir(d);
    }
    if (fsync(fd) != 0) server.Fail("fsync");
    close(fd);
}

void BM_CpFsync(benchmark::State& state) {
    const std::string root = std::string(BenchHome()) + "/drives/C/" + BenchServer::kService;
    const std::string from = root + "/plain/" + std::to_string(state.range(0));
    // The source files are written before the timed loop and only when their folder does not exist
    // yet; a later run with the same size uses them again.
    if (!std::filesystem::exists(from)) {
        std::filesystem::create_directories(from);
        const std::string bytes(static_cast<std::size_t>(state.range(0)), 'c');
        for (int i = 0; i < kDocuments; ++i)
            std::ofstream(from + "/" + std::to_string(i) + ".IMG", std::ios::binary) << bytes;
    }
    for (auto _ : state) {
        // The name must be new: if the folder existed, cp -a would put the source inside it
        // instead of making it the copy.
        const std::string to = root + "/plain/copy" + std::to_string(++batch);
        const std::string command = "cp -a '" + from + "' '" + to + "'";
        if (std::system(command.c_str()) != 0) server.Fail("cp -a");
        FsyncTree(to);
        // The flush above is part of the measured time, the removal is not.
        state.PauseTiming();
        std::filesystem::remove_all(to);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kDocuments);
    state.SetBytesProcessed(state.iterations() * kDocuments * state.range(0));
}

// ---- Set-up ----

void Setup() {
    server.Start();
    owner = server.Pipe();
    for (int i = 0; i < kConnections; ++i) racers.push_back(server.Pipe());

    // Each entry names a document of its own: a lock holds its document too.
    const std::string small = std::string(BenchHome()) + "/small.img";
    std::ofstream(small, std::ios::binary) << std::string(100, 'q');
    for (int q = 0; q < 2; ++q) {
        queues[q] = NewId();
        if (LONG s = owner.client->CreateQueue(
                owner.session.handle, "0", queues[q],
                Props(queues[q], "0", DOC_CLASS_QUEUE, q ? "Outbox" : "Inbox")))
            server.Fail("CreateQueue (" + std::to_string(s) + ")");
    }
    const std::string& queue = queues[0];
    for (int i = 0; i < kEntries; ++i) {
        const std::string document = Store(small, "");
        const std::string id = NewId();
        if (LONG s = owner.client->CreateQueueEntry(
                owner.session.handle, queue, id,
                Props(id, queue, DOC_CLASS_QUEUE_ENTRY, "", "\tresolutionID\ttargetClass",
                      "\t" + document + "\t2")))
            server.Fail("CreateQueueEntry (" + std::to_string(s) + ")");
    }
    // Registered before the trial copy, so the lock race runs even when the server does not answer
    // CopyDocsFolders with 0. Wall time is needed because the work is done in other threads and in
    // the server, not in the thread that is timed.
    benchmark::RegisterBenchmark("BM_LockNext8", BM_LockNext8)->UseRealTime()->Iterations(1);

    // Whether the server copies at all: one document's folder into another.
    const std::string probe = Folder("0", "Probe");
    Store(small, probe);
    ZepBuffer ids;
    copyStatus = owner.client->CopyDocsFolders(owner.session.handle, probe,
                                               Folder("0", "Probe copy"), &ids, 0x1);
    // Returning here also saves storing the 400 source documents that only the copy cases use.
    if (copyStatus != 0) return;
    for (long size : kSizes) {
        const std::string path = std::string(BenchHome()) + "/source-" + std::to_string(size);
        std::ofstream(path, std::ios::binary) << std::string(static_cast<std::size_t>(size), 'd');
        folderOf[size] = Folder("0", "Documents " + std::to_string(size));
        for (int i = 0; i < kDocuments; ++i) Store(path, folderOf[size]);
        benchmark::RegisterBenchmark("BM_CopyFolder", BM_CopyFolder)
            ->Arg(size)
            ->UseRealTime()
            ->Iterations(1);
        benchmark::RegisterBenchmark("BM_CpFsync", BM_CpFsync)
            ->Arg(size)
            ->UseRealTime()
            ->Iterations(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string last;
    const int rc = RunBenchmarks(argc, argv, {{"BM_CopyFolder", "BM_CpFsync"}}, Setup, [&] {
        // This holds seconds for one round, not a count of locks: 2 seconds would print 1000 / 2 =
        // 500 locks/s. Zero means there is no time to report.
        const double locks = BenchSeconds("BM_LockNext8");
        if (locks > 0)
            std::printf("LockNextQueueEntry by %d connections over %d entries: %.0f locks/s\n",
                        kConnections, kEntries, kEntries / locks);
        const long long runs = rounds;
        if (rounds > 0)
            std::printf("moves that met another's writer flag and tried again: %.1f per round\n",
                        static_cast<double>(conflicts) / rounds);
        if (sqlCommands > 0)
            std::printf(
                "SQL commands per lock (its move and unlock, and the moves tried again, "
                "included): %.1f\n",
                static_cast<double>(sqlCommands) / static_cast<double>(runs * kEntries));
        // Gives "/1048576", the suffix the library adds to a case's name for its argument, so the
        // ratio is taken from the 1 MB runs alone.
        const std::string big = "/" + std::to_string(1L << 20);
        const double ours = BenchSeconds("BM_CopyFolder" + big);
        const double plain = BenchSeconds("BM_CpFsync" + big);
        char text[160];
        // The trial's refusal is tested first, because then neither copy case has a time.
        // Otherwise both times are needed: 3 s for cp and 2 s for ours give 1.50.
        if (copyStatus != 0)
            std::snprintf(text, sizeof text,
                          "copy ratio: none (CopyDocsFolders answers %ld: not served)",
                          static_cast<long>(copyStatus));
        else if (ours > 0 && plain > 0)
            std::snprintf(text, sizeof text, "copy ratio: %.2f", plain / ours);
        else
            std::snprintf(text, sizeof text, "copy ratio: none (no copy ran)");
        last = text;
        // Sessions are ended and the clients released while the server still runs to answer them.
        for (BenchClient& c : racers) c.client->Disconnect(&c.session.handle);
        racers.clear();
        owner.client->Disconnect(&owner.session.handle);
        owner = {};
        server.Stop();
    });
    std::printf("%s\n", last.c_str());
    return rc;
}
