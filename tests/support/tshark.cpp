#include "support/tshark.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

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
    std::vector<std::string> argv = {kTshark, "-l", "-i", "lo", "-f", captureFilter};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // tshark keeps its capture in a temporary file: in the test's home.
    ChildOptions options;
    options.pipeOut = options.pipeErr = true;
    options.environment = {"TMPDIR=" + tempFolder};
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "TMPDIR=", 7) != 0) options.environment.push_back(*e);
    tshark_ = ChildProcess(argv, options);
    if (!tshark_.Started()) return;
    // Unbuffered, so a line read never leaves another in a buffer that poll
    // cannot see.
    std::setvbuf(tshark_.Out(), nullptr, _IONBF, 0);
    std::setvbuf(tshark_.Err(), nullptr, _IONBF, 0);
    // Until tshark says its capture has started, nothing may be sent.
    bool started = false;
    for (std::string line; !started && ReadFrom(tshark_.Err(), &line, 20000);) {
        said_ += line;
        started = line.find("Capture started") != std::string::npos;
    }
    if (started)
        state_ = State::kCapturing;
    else if (said_.find("ermission") != std::string::npos)
        state_ = State::kRefused;
}

TsharkCapture::~TsharkCapture() {
    // SIGTERM lets tshark remove its temporary capture file.
    if (tshark_.Running()) tshark_.Stop(SIGTERM);
}

bool TsharkCapture::ReadLine(std::string* line, int guardMs) {
    if (!tshark_.Started() || !ReadFrom(tshark_.Out(), line, guardMs)) return false;
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
    return true;
}
