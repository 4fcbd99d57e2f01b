// Whole fetches from a real server against nginx serving the same files,
// and a save against writing the same bytes durably, in one run:
// BM_FetchPipe and BM_FetchRpc fetch a stored document (1 MB and 64 MB) from
// BeginGet to EndGet, warm, over the per-transfer pipe (protocol 1 declared)
// or as RPC blocks over TCP with 65535-byte fragments; BM_NginxGet GETs the
// document's image file from nginx (Debian's package, 127.0.0.1, sendfile)
// on one kept-alive connection. BM_Save stores a 64 MB file as a new
// document over the pipe and closes it; BM_WriteFsyncRename writes the same
// bytes into a new file of the volume's file system, fsyncs it and renames
// it into place. The last lines, at 64 MB: "fetch pipe ratio: X",
// "fetch rpc ratio: X" and "save ratio: X" (baseline time over ours).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "bench/tessard_server.h"
#include "platform/zepdocs.h"
#include "platform/zeppipe.h"
#include "tqmisc/tqstatus.h"

namespace {

// Compares document transfers with plain baselines, all keyed by the size in bytes. Setup starts
// the server, logs on one client per transport, stores a document of each size, finds its image
// file on the volume and points nginx at that same folder. The benchmarks then look up the
// document ID or URL by size, and each checks its byte count or status so that a short transfer
// cannot count as a fast one. Any failure goes through Fail, which ends nginx and the server
// before the run.
constexpr long kSizes[] = {1L << 20, 64L << 20};
constexpr char kNginx[] = "/usr/sbin/nginx";

// Declared before the clients, so at exit it is destroyed after them.
BenchServer server;
BenchClient pipeClient, tcpClient;
std::map<long, std::string> documentOf;  // size: id
std::map<long, std::string> urlOf;       // size: path below the nginx root
HANDLE nginx = nullptr;
int nginxPort = 0;
int httpSocket = -1;
// Numbers the plain files and is not reset between runs of the benchmark, so a final name is not
// used twice.
int saved = 0;

// Callers rely on this not returning: server.Fail ends the run. nginx is killed here first because
// BenchServer knows only its own two processes, and it is still null if the failure comes before
// nginx starts.
void Fail(const std::string& what) {
    if (nginx) {
        TerminateProcess(nginx, 9);
        WaitForProcess(nginx, INFINITE);
    }
    server.Fail(what);
}

std::string Bytes(long size) {
    std::string out(static_cast<std::size_t>(size), '\0');
    unsigned x = 12345;
    // A fixed seed gives the same bytes on each call, and the 1 MB content is the start of the 64
    // MB one. The unsigned product wraps by definition, and the shift skips the low bits, which
    // repeat quickly in this kind of generator.
    for (char& c : out) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
    return out;
}

// ---- Ours ----

void FetchPipe(const std::string& id, long size) {
    // fileName works both ways: it carries the request for a pipe into BeginGet and comes back
    // naming the pipe that ZepPipeReceive reads. The io handle ties BeginGet to the EndGet that
    // closes this fetch.
    std::string fileName = ZepAskText(ZepAsk::kPipe, "");
    ZepBuffer props;
    LONG got = 0;
    NdrContextHandle io{};
    if (pipeClient.client->BeginGet(pipeClient.session.handle, id, 1, 0, &props, &fileName, &got,
                                    &io) != 0)
        Fail("BeginGet over the pipe");
    ULONGLONG bytes = 0;
    // The callback drops the data, so no client disk write is timed; the total is still compared
    // with the document's size.
    if (ZepPipeReceive(
            fileName, [](const BYTE*, DWORD) { return true; }, &bytes) != 0 ||
        bytes != static_cast<ULONGLONG>(size))
        Fail("the transfer pipe");
    if (pipeClient.client->EndGet(&io, 0) != 0) Fail("EndGet");
}

void FetchRpc(const std::string& id, long size) {
    std::string fileName = ZepAskText(ZepAsk::kBlocks, "");
    ZepBuffer props;
    LONG got = 0;
    NdrContextHandle io{};
    if (tcpClient.client->BeginGet(tcpClient.session.handle, id, 1, 0, &props, &fileName, &got,
                                   &io) != 0)
        Fail("BeginGet over TCP");
    std::vector<uint8_t> block;
    long bytes = 0;
    for (;;) {
        const LONG s = tcpClient.client->ReadBlock(io, &block);
        // The bytes are added before the status is looked at, because the block that comes with
        // the last-block status may hold data too.
        bytes += static_cast<long>(block.size());
        if (s == TQ_STATUS_LAST_BLOCK) break;
        if (s != 0) Fail("ReadBlock");
    }
    if (bytes != size) Fail("the blocks' bytes");
    if (tcpClient.client->EndGet(&io, 0) != 0) Fail("EndGet");
}

void BM_FetchPipe(benchmark::State& state) {
    // The lookup stays outside the timed loop. Setup has filled the map for each registered size;
    // an unknown one would insert an empty ID.
    const std::string& id = documentOf[state.range(0)];
    for (auto _ : state) FetchPipe(id, state.range(0));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_FetchRpc(benchmark::State& state) {
    const std::string& id = documentOf[state.range(0)];
    for (auto _ : state) FetchRpc(id, state.range(0));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// ---- nginx ----

bool SendAll(int fd, const std::string& text) {
    // send may take only part of the text, so the loop goes on from where it stopped. MSG_NOSIGNAL
    // makes a closed connection an error return instead of a signal that would end the process.
    for (std::size_t at = 0; at < text.size();) {
        const ssize_t n = send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

// One GET on the kept-alive connection; the body is read and dropped.
void Get(const std::string& path, long size) {
    if (!SendAll(httpSocket, "GET /" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
        Fail("sending a GET");
    // Kept between calls so that its allocation is not timed on each GET.
    static std::vector<char> buffer(1 << 20);
    std::string head;
    long body = -1, have = 0;
    // The header may arrive in pieces, so they are gathered until the blank line shows up; body
    // stays -1 until then.
    while (body < 0) {
        const ssize_t n = recv(httpSocket, buffer.data(), buffer.size(), 0);
        if (n <= 0) Fail("nginx closed the connection");
        head.append(buffer.data(), static_cast<std::size_t>(n));
        const std::size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        if (head.compare(0, 12, "HTTP/1.1 200") != 0) Fail("nginx answered " + head.substr(0, 40));
        const std::size_t at = head.find("Content-Length: ");
        if (at == std::string::npos) Fail("no Content-Length");
        // 16 is the length of "Content-Length: ", and atol stops at the line's end.
        body = std::atol(head.c_str() + at + 16);
        // The last read may already hold part of the body. With 1000 bytes gathered and the blank
        // line found at 250, 1000 - 250 - 4 = 746 body bytes are in.
        have = static_cast<long>(head.size() - end - 4);
    }
    if (body != size) Fail("nginx sent another size");
    // The body must be read to its end: bytes left over would be taken for the start of the next
    // reply, and the connection stays open, so its closing cannot mark the end.
    while (have < body) {
        const ssize_t n = recv(httpSocket, buffer.data(), buffer.size(), 0);
        if (n <= 0) Fail("nginx closed the connection");
        have += n;
    }
}

void BM_NginxGet(benchmark::State& state) {
    const std::string& path = urlOf[state.range(0)];
    for (auto _ : state) Get(path, state.range(0));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// ---- Saves ----

const std::string& SaveBytes() {
    // Built on first use, which is in Setup when save.img is written, so no benchmark pays for it.
    static const std::string bytes = Bytes(64L << 20);
    return bytes;
}

void BM_Save(benchmark::State& state) {
    const std::string source = std::string(BenchHome()) + "/save.img";
    for (auto _ : state) {
        std::string id;
        ZepTransferResult result;
        // The property text is a row of names and a row of values, split by a carriage return:
        // documentName is Saved, class is 1. The channel is checked because a store that went
        // another way would succeed but measure something else.
        if (ZepStoreFile(*pipeClient.client, pipeClient.session, source,
                         "documentName\tclass\rSaved\t1", "", ZepAsk::kPipe, &id, &result) != 0 ||
            result.channel != ZepChannel::kPipe)
            Fail("a save over the pipe");
        // The clock stops while the document is deleted, so only the store is timed.
        state.PauseTiming();
        if (pipeClient.client->DeleteDocument(pipeClient.session.handle, id) != 0)
            Fail("DeleteDocument");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * (64L << 20));
}

void BM_WriteFsyncRename(benchmark::State& state) {
    // Inside the volume's folder, so both kinds of save write to the same file system.
    const std::string folder =
        std::string(BenchHome()) + "/drives/C/" + BenchServer::kService + "/plain";
    std::filesystem::create_directories(folder);
    const std::string& bytes = SaveBytes();
    for (auto _ : state) {
        const std::string temp = folder + "/save.tmp";
        const std::string final = folder + "/" + std::to_string(++saved) + ".img";
        const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) Fail("a plain file");
        // write may also take less than asked, so it is repeated until all bytes are in.
        for (std::size_t at = 0; at < bytes.size();) {
            const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
            if (n <= 0) Fail("writing a plain file");
            at += static_cast<std::size_t>(n);
        }
        // The data is synced before the rename, so the final name cannot come to stand for
        // unwritten content after a crash. The chain stops at the first step that fails.
        if (fsync(fd) != 0 || close(fd) != 0 || rename(temp.c_str(), final.c_str()) != 0)
            Fail("fsync and rename");
        // The rename is a change to the folder, so the folder needs its own fsync before the new
        // name is durable.
        const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0 || fsync(dir) != 0) Fail("the folder's fsync");
        close(dir);
        state.PauseTiming();
        // Removed with the clock stopped, or each pass would leave another 64 MB on the disk.
        unlink(final.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * (64L << 20));
}

// ---- Set-up ----

// The image file of a stored document: the only file of that size below
// the volume's documents folder.
std::string ImageFile(long size) {
    // Walks the whole tree, and a second match ends the run since the right file could not be
    // told. The source files lie outside this root and so do not match.
    const std::filesystem::path root =
        std::filesystem::path(BenchHome()) / "drives/C" / BenchServer::kService;
    std::string found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (!e.is_regular_file() || static_cast<long>(e.file_size()) != size) continue;
        const std::string path = e.path().string();
        if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".IMG") == 0) {
            if (!found.empty()) Fail("two image files of one size");
            // Relative to the folder that is also the nginx root: A/1.IMG below it is fetched as
            // GET /A/1.IMG.
            found = std::filesystem::relative(e.path(), root).string();
        }
    }
    if (found.empty()) Fail("the stored image file");
    return found;
}

int FreePort() {
    // The zeroed address asks for port 0, so the kernel picks a free port and getsockname reads it
    // back.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        Fail("a free port");
    const int port = ntohs(a.sin_port);
    close(fd);
    return port;
}

void StartNginx() {
    if (access(kNginx, X_OK) != 0) Fail("no nginx (scripts/bootstrap installs it)");
    const std::string prefix = std::string(BenchHome()) + "/nginx";
    std::filesystem::create_directories(prefix + "/logs");
    nginxPort = FreePort();
    // Running without daemon or master keeps nginx in the one process that was spawned, so ending
    // that handle ends it all. The high keepalive limits matter because Get does not reconnect.
    // The temporary stream closes at the end of the statement, so the file is complete before
    // nginx reads it.
    std::ofstream(prefix + "/nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        << "error_log " << prefix << "/logs/error.log;\npid " << prefix << "/nginx.pid;\n"
        << "events { worker_connections 64; }\n"
        << "http {\n  sendfile on;\n  tcp_nopush on;\n  access_log off;\n"
        << "  keepalive_requests 1000000;\n  keepalive_timeout 600s;\n"
        << "  client_body_temp_path " << prefix << "/body;\n"
        << "  proxy_temp_path " << prefix << "/proxy;\n"
        << "  fastcgi_temp_path " << prefix << "/fastcgi;\n"
        << "  uwsgi_temp_path " << prefix << "/uwsgi;\n"
        << "  scgi_temp_path " << prefix << "/scgi;\n"
        << "  types { application/octet-stream IMG; }\n"
        << "  server {\n    listen 127.0.0.1:" << nginxPort << ";\n    root " << BenchHome()
        << "/drives/C/" << BenchServer::kService << ";\n  }\n}\n";
    SpawnOptions options;
    options.stdout_path = prefix + "/logs/console.out";
    options.stderr_to_stdout = true;
    nginx = SpawnProcess({kNginx, "-p", prefix, "-c", prefix + "/nginx.conf"}, options);
    if (!nginx) Fail("nginx did not start");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(nginxPort));
    // Each try first waits 10 ms to see whether nginx has ended, so the wait is about 5 seconds at
    // most. A failed connect leaves a socket unfit for reuse, hence a new one each time; the one
    // that connects is kept for Get.
    for (int i = 0; i < 500; ++i) {
        if (WaitForProcess(nginx, 10) == WAIT_OBJECT_0) Fail("nginx ended (see nginx/logs)");
        httpSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(httpSocket, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            int one = 1;
            // Sends each small request at once instead of letting TCP hold it back.
            setsockopt(httpSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return;
        }
        close(httpSocket);
        httpSocket = -1;
    }
    Fail("nginx does not answer");
}

// Clients need the running server, ImageFile needs the stored document, and the benchmarks are
// registered last, when all they look up is in place.
void Setup() {
    server.Start();
    pipeClient = server.Pipe();
    RpcClientOptions fragments;
    // The largest value the 16-bit fragment length of the protocol can hold.
    fragments.maxXmitFrag = fragments.maxRecvFrag = 65535;
    tcpClient = server.Tcp(fragments);
    for (long size : kSizes) {
        const std::string path = std::string(BenchHome()) + "/source-" + std::to_string(size);
        std::ofstream(path, std::ios::binary) << Bytes(size);
        std::string id;
        ZepTransferResult result;
        if (ZepStoreFile(*pipeClient.client, pipeClient.session, path,
                         "documentName\tclass\rFetched\t1", "", ZepAsk::kPipe, &id, &result) != 0)
            Fail("storing a document");
        documentOf[size] = id;
        urlOf[size] = ImageFile(size);
    }
    std::ofstream(std::string(BenchHome()) + "/save.img", std::ios::binary) << SaveBytes();
    StartNginx();
    for (long size : kSizes) {
        // The size becomes state.range(0) and also part of the name, as in BM_FetchPipe/67108864,
        // which the finish step in main uses to find the timing.
        benchmark::RegisterBenchmark("BM_FetchPipe", BM_FetchPipe)->Arg(size)->UseRealTime();
        benchmark::RegisterBenchmark("BM_FetchRpc", BM_FetchRpc)->Arg(size)->UseRealTime();
        benchmark::RegisterBenchmark("BM_NginxGet", BM_NginxGet)->Arg(size)->UseRealTime();
    }
    benchmark::RegisterBenchmark("BM_Save", BM_Save)->UseRealTime();
    benchmark::RegisterBenchmark("BM_WriteFsyncRename", BM_WriteFsyncRename)->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
    // Gathered in the finish step and printed after RunBenchmarks returns, so that the ratios end
    // the output.
    std::vector<std::string> last;
    const int rc = RunBenchmarks(
        argc, argv,
        {{"BM_FetchPipe", "BM_NginxGet"},
         {"BM_FetchRpc", "BM_NginxGet"},
         {"BM_Save", "BM_WriteFsyncRename"}},
        Setup, [&] {
            auto line = [&](const char* name, const std::string& ours, const std::string& base) {
                const double o = BenchSeconds(ours), b = BenchSeconds(base);
                // A benchmark that has no time gives no line rather than a false ratio. With ours
                // at 0.05 s and the baseline at 0.04 s the line reads 0.80.
                if (o <= 0 || b <= 0) return;
                char text[96];
                std::snprintf(text, sizeof text, "%s ratio: %.2f", name, b / o);
                last.push_back(text);
            };
            for (long size : kSizes)
                for (const char* name : {"BM_FetchPipe", "BM_FetchRpc", "BM_NginxGet"}) {
                    const double s = BenchSeconds(std::string(name) + "/" + std::to_string(size));
                    if (s > 0)
                        std::printf("%s at %ld MB: %.2f GB/s\n", name, size >> 20,
                                    static_cast<double>(size) / s / 1e9);
                }
            const double save = BenchSeconds("BM_Save"),
                         plain = BenchSeconds("BM_WriteFsyncRename");
            if (save > 0 && plain > 0)
                std::printf("save of 64 MB: %.0f ms, write + fsync + rename %.0f ms\n", save * 1e3,
                            plain * 1e3);
            const std::string big = "/" + std::to_string(64L << 20);
            line("fetch pipe", "BM_FetchPipe" + big, "BM_NginxGet" + big);
            line("fetch rpc", "BM_FetchRpc" + big, "BM_NginxGet" + big);
            line("save", "BM_Save", "BM_WriteFsyncRename");
            // Both clients disconnect while the server still runs and are released before it
            // stops.
            pipeClient.client->Disconnect(&pipeClient.session.handle);
            tcpClient.client->Disconnect(&tcpClient.session.handle);
            pipeClient = {};
            tcpClient = {};
            if (httpSocket >= 0) close(httpSocket);
            if (nginx) {
                TerminateProcess(nginx, 9);
                WaitForProcess(nginx, INFINITE);
                CloseHandle(nginx);
                // Cleared so that a later Fail would not use the closed handle.
                nginx = nullptr;
            }
            server.Stop();
        });
    for (const std::string& l : last) std::printf("%s\n", l.c_str());
    return rc;
}
