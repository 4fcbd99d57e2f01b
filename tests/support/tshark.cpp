#include "support/tshark.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace {

constexpr char kTshark[] = "/usr/bin/tshark";

// Reads one line of a stream; the poll's limit only guards against a tshark
// that never answers.
bool ReadFrom(FILE* from, std::string* line, int guardMs) {
    char text[1024];
    pollfd ready{fileno(from), POLLIN, 0};
    if (::poll(&ready, 1, guardMs) <= 0 || !std::fgets(text, sizeof text, from)) return false;
    *line = text;
    return true;
}

}  // namespace

TsharkCapture::TsharkCapture(const std::string& tempFolder, const std::string& captureFilter,
                             const std::vector<std::string>& arguments) {
    if (::access(kTshark, X_OK) != 0) {
        state_ = State::kNotInstalled;
        return;
    }
    int out[2], err[2];
    if (::pipe(out) != 0) return;
    if (::pipe(err) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> argv = {kTshark, "-l", "-i", "lo", "-f", captureFilter};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env = {"TMPDIR=" + tempFolder};
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "TMPDIR=", 7) != 0) env.push_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, kTshark, &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = ::fdopen(out[0], "r");
    err_ = ::fdopen(err[0], "r");
    // Unbuffered, so a line read never leaves another in a buffer that poll
    // cannot see.
    std::setvbuf(out_, nullptr, _IONBF, 0);
    std::setvbuf(err_, nullptr, _IONBF, 0);
    if (spawned != 0) {
        pid_ = -1;
        return;
    }
    // Until tshark says its capture has started, nothing may be sent.
    bool started = false;
    for (std::string line; !started && ReadFrom(err_, &line, 20000);) {
        said_ += line;
        started = line.find("Capture started") != std::string::npos;
    }
    if (started)
        state_ = State::kCapturing;
    else if (said_.find("ermission") != std::string::npos)
        state_ = State::kRefused;
}

TsharkCapture::~TsharkCapture() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_) std::fclose(out_);
    if (err_) std::fclose(err_);
}

bool TsharkCapture::ReadLine(std::string* line, int guardMs) {
    if (!out_ || !ReadFrom(out_, line, guardMs)) return false;
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
    return true;
}
