#include "support/tgtd.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace {

constexpr char kTgtd[] = "/usr/sbin/tgtd";
constexpr char kTgtadm[] = "/usr/sbin/tgtadm";
constexpr char kPortal[] = "portal=127.0.0.1:3260";
constexpr int kStartAttempts = 500;  // 10 ms apart: tgtd answers in well under a second

pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

}  // namespace

int RunTool(const std::vector<std::string>& argv, const std::string& log) {
    const pid_t pid = Spawn(argv, log);
    if (pid < 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool TgtdPeer::Installed() {
    return ::access(kTgtd, X_OK) == 0 && ::access(kTgtadm, X_OK) == 0;
}

bool TgtdPeer::Start(const std::string& target) {
    // The management socket is a file under /run, shared by every network
    // namespace: one of this process's own keeps parallel runs apart.
    control_port_ = std::to_string(1000 + ::getpid() % 30000);  // tgtd takes at most 32767
    const std::vector<std::string> argv = {kTgtd, "-f", "-C", control_port_, "--iscsi", kPortal};
    pid_ = Spawn(argv, log_);
    if (pid_ < 0) return false;
    // tgtd takes a moment to open its management socket, so its first command
    // is retried briefly; a tgtd that could not take the port yet (the last
    // one's socket still closing) has ended and is started again.
    for (int i = 0; i < kStartAttempts; ++i) {
        if (Admin({"--op", "new", "--mode", "target", "--tid", "1", "-T", target}) == 0)
            return Admin({"--op", "bind", "--mode", "target", "--tid", "1", "-I", "ALL"}) == 0;
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = Spawn(argv, log_);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void TgtdPeer::Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

int TgtdPeer::Admin(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kTgtadm, "-C", control_port_, "--lld", "iscsi"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv, log_);
}

int TgtdPeer::AddUnit(int lun, const std::vector<std::string>& options) {
    std::vector<std::string> args = {"--mode", "logicalunit", "--op", "new", "--tid", "1",
                                     "--lun", std::to_string(lun)};
    args.insert(args.end(), options.begin(), options.end());
    return Admin(args);
}

std::string TgtdPeer::Url(const std::string& target, int lun) const {
    return "iscsi://127.0.0.1:3260/" + target + "/" + std::to_string(lun);
}
