/*
 * Builds raw administrator-pipe requests, carries them to a child server process over a Unix
 * socket and turns the reply bytes into text a test can compare. A request is laid out by offset
 * in RequestBytes and sent by a PipeClient that AdminServer::Call opens just for it; Decode then
 * hands the reply to a Python script through a file. AdminServer and JukeboxRig each own a child
 * process that their destructor stops. WaitReady should succeed before the first Call, and Make
 * has to come before Serve.
 */
#include "adminpipe_support.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

RequestBytes& RequestBytes::Put(size_t offset, DWORD value) {
    // The request only grows: Put(8, 0) on a 4-byte request makes it 12 bytes, with any gap
    // zeroed, while a buffer already large enough keeps its size.
    if (bytes_.size() < offset + 4) bytes_.resize(offset + 4, 0);
    // Lowest byte first whatever the host's byte order: 13327 (0x340f) is stored as 0f 34 00 00.
    for (int i = 0; i < 4; ++i) bytes_[offset + i] = static_cast<unsigned char>(value >> (8 * i));
    return *this;
}

RequestBytes& RequestBytes::Text(size_t offset, const std::string& text) {
    // The extra byte is room for the ending zero, which is not written: in a larger buffer the
    // text ends only if the byte after it is still zero.
    if (bytes_.size() < offset + text.size() + 1) bytes_.resize(offset + text.size() + 1, 0);
    std::memcpy(bytes_.data() + offset, text.data(), text.size());
    return *this;
}

PipeClient::PipeClient(const std::string& socketPath) {
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    timeval limit{60, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

PipeClient::~PipeClient() {
    if (fd_ >= 0) close(fd_);
}

bool PipeClient::Transact(const std::vector<unsigned char>& request,
                          std::vector<unsigned char>* reply) {
    if (fd_ < 0) return false;
    if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
        return false;
    // A sequenced-packet socket keeps message boundaries, so one recv takes one whole reply as
    // long as it fits these 8192 bytes; Find Jukes answers with 4076.
    reply->assign(8192, 0);
    const ssize_t n = recv(fd_, reply->data(), reply->size(), 0);
    // 0 means the server closed the connection, -1 a time-out or an error; the reply is emptied so
    // the caller does not see 8192 zeros.
    if (n <= 0) {
        reply->clear();
        return false;
    }
    reply->resize(static_cast<size_t>(n));
    return true;
}

// Keeps a reference to the home, which must therefore outlive this object.
AdminServer::AdminServer(const TestHome& home, const std::string& service) : home_(home) {
    ChildOptions options;
    options.outFile = home / "admin.out";
    options.errFile = home / "admin.err";
    options.truncate = true;
    child_ = ChildProcess({ProgramPath("tessard"), service, "-I"}, options);
}

AdminServer::~AdminServer() {
    if (child_.Running()) child_.Stop(SIGKILL);
}

std::string AdminServer::SocketPath() const {
    return home_ / "pipe/zepadmin";
}

bool AdminServer::WaitReady() {
    for (int i = 0; i < 400; ++i) {
        if (child_.HasEnded()) return false;
        PipeClient probe(SocketPath());
        if (probe.Connected()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::vector<unsigned char> AdminServer::Call(const RequestBytes& request) {
    PipeClient client(SocketPath());
    std::vector<unsigned char> reply;
    EXPECT_TRUE(client.Transact(request.Bytes(), &reply)) << "no reply";
    return reply;
}

std::string AdminServer::Console() const {
    return Slurp(home_ / "admin.out");
}

std::string Decode(const TestHome& home, DWORD code, const std::vector<unsigned char>& reply) {
    const std::string file = home / "reply.bin";
    FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) return "cannot write the reply";
    std::fwrite(reply.data(), 1, reply.size(), f);
    std::fclose(f);
    ProgramResult r =
        RunPeer("python3", {std::string(TESSARD_SOURCE_DIR) + "/tests/tessard/adminpipe_decode.py",
                            std::to_string(code), file});
    return r.exitCode == 0 ? r.out : "decoder refused: " + r.out + r.err;
}

JukeboxRig::~JukeboxRig() {
    Stop();
}

bool JukeboxRig::Make(int n, std::initializer_list<const char*> cartridges, WORD slots) {
    JukeConfig config;
    config.port = static_cast<UCHAR>(n);
    config.slots.count = slots;
    if (n == 0) config.letters = {"E:", "F:"};
    JukeEmulator changer(n);
    if (changer.Create(config) != ERROR_SUCCESS) return false;
    WORD slot = config.slots.first;
    for (const char* id : cartridges) {
        std::string why;
        if (changer.NewCartridge(id, 2, slot++, &why) != ERROR_SUCCESS) {
            ADD_FAILURE() << why;
            return false;
        }
    }
    return true;
}

bool JukeboxRig::Serve(const TestHome& home) {
    ChildOptions options;
    options.pipeOut = true;
    options.errFile = home / "host.log";
    host_ = ChildProcess({ProgramPath("changer")}, options);
    char line[256] = {};
    if (!host_.Out() || !std::fgets(line, sizeof line, host_.Out())) return false;
    host_.CloseOut();
    return std::string(line).rfind("ready", 0) == 0;
}

void JukeboxRig::Stop() {
    if (host_.Running()) host_.Stop(SIGTERM);
}

std::string RegistryValue(const std::string& key, const std::string& name) {
    ProgramResult r = RunProgram("tqreg", {"query", key, "/v", name});
    return r.exitCode == 0 ? r.out : "";
}
