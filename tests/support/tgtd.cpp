#include "support/tgtd.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace {

constexpr char kTgtd[] = "/usr/sbin/tgtd";
constexpr char kTgtadm[] = "/usr/sbin/tgtadm";
constexpr char kPortal[] = "portal=127.0.0.1:3260";
constexpr int kStartAttempts = 500;  // 10 ms apart: tgtd answers in well under a second

// Its output to the log, or its standard output to the test and its errors
// to the log.
ChildProcess Spawn(const std::vector<std::string>& argv, const std::string& log,
                   bool pipeOut = false) {
    ChildOptions options;
    options.pipeOut = pipeOut;
    if (!pipeOut) options.outFile = log;
    if (pipeOut)
        options.errFile = log;
    else
        options.errToOut = true;
    return ChildProcess(argv, options);
}

}  // namespace

int RunTool(const std::vector<std::string>& argv, const std::string& log) {
    return Spawn(argv, log).Wait();
}

bool TgtdPeer::Installed() {
    return ::access(kTgtd, X_OK) == 0 && ::access(kTgtadm, X_OK) == 0;
}

bool TgtdPeer::Start(const std::string& target) {
    // The management socket is a file under /run, shared by every network
    // namespace: one of this process's own keeps parallel runs apart.
    control_port_ = std::to_string(1000 + ::getpid() % 30000);  // tgtd takes at most 32767
    const std::vector<std::string> argv = {kTgtd, "-f", "-C", control_port_, "--iscsi", kPortal};
    tgtd_ = Spawn(argv, log_);
    if (!tgtd_.Started()) return false;
    // tgtd takes a moment to open its management socket, so its first command
    // is retried briefly; a tgtd that could not take the port yet (the last
    // one's socket still closing) has ended and is started again.
    for (int i = 0; i < kStartAttempts; ++i) {
        if (Admin({"--op", "new", "--mode", "target", "--tid", "1", "-T", target}) == 0)
            return Admin({"--op", "bind", "--mode", "target", "--tid", "1", "-I", "ALL"}) == 0;
        if (tgtd_.HasEnded()) tgtd_ = Spawn(argv, log_);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void TgtdPeer::Kill() {
    if (tgtd_.Running()) tgtd_.Stop(SIGKILL);
}

void TgtdPeer::Freeze() {
    if (tgtd_.Running()) tgtd_.Signal(SIGSTOP);
}

void TgtdPeer::Thaw() {
    if (tgtd_.Running()) tgtd_.Signal(SIGCONT);
}

int TgtdPeer::Admin(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kTgtadm, "-C", control_port_, "--lld", "iscsi"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv, log_);
}

int TgtdPeer::AddUnit(int lun, const std::vector<std::string>& options) {
    std::vector<std::string> args = {"--mode", "logicalunit", "--op",  "new",
                                     "--tid",  "1",           "--lun", std::to_string(lun)};
    args.insert(args.end(), options.begin(), options.end());
    return Admin(args);
}

std::string TgtdPeer::Url(const std::string& target, int lun) const {
    return "iscsi://127.0.0.1:3260/" + target + "/" + std::to_string(lun);
}

bool TgtdPeer::AddJukebox(const std::string& folder) {
    const std::string store = folder + "/changer.store";
    std::ofstream(store).flush();  // tgtd needs a backing file, even an empty one
    if (AddUnit(1, {"--device-type", "changer", "--backing-store=" + store}) != 0) return false;
    for (int lun : {2, 3})
        if (AddUnit(lun, {"--device-type", "cd"}) != 0) return false;
    // What a drive loads when a cartridge arrives: without an image tgtd
    // fails the move into the drive with 4/15/01.
    for (const char* id : {"CART0001", "CART0002"})
        std::ofstream(folder + "/" + id) << std::string(64 * 1024, '\0');
    for (const std::string& params : {
             std::string("element_type=1,start_address=1,quantity=1"),
             std::string("element_type=2,start_address=10,quantity=8"),
             std::string("element_type=3,start_address=100,quantity=1"),
             std::string("element_type=4,start_address=500,quantity=2"),
             std::string("element_type=4,address=500,tid=1,lun=2"),
             std::string("element_type=4,address=501,tid=1,lun=3"),
             "element_type=2,address=10,barcode=CART0001,sides=2,media_home=" + folder,
             "element_type=2,address=12,barcode=CART0002,sides=1,media_home=" + folder,
         })
        if (Admin({"--mode", "logicalunit", "--op", "update", "--tid", "1", "--lun", "1",
                   "--params", params}) != 0)
            return false;
    return true;
}

ChildProcess StartChangerHost(const std::string& changerProgram, const std::string& url,
                              const std::string& log) {
    ChildProcess host = Spawn({changerProgram, "--iscsi", url}, log, true);
    char line[256] = {};
    const bool ready = host.Out() && std::fgets(line, sizeof line, host.Out()) &&
                       std::string(line) == "ready CHANGER0\n";
    host.CloseOut();
    if (!ready) return ChildProcess();  // a host still running is killed on the way
    return host;
}

int StopChangerHost(ChildProcess& host) {
    return host.Stop(SIGTERM);
}
