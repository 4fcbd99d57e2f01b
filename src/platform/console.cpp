/*
 * Turns SIGINT and SIGTERM into console control events and gives access to the command line and
 * the terminal. The signal handler just writes the event as one byte to a pipe; a detached thread
 * reads it there and calls the registered routines, so they run as ordinary code and may take
 * locks. The first successful registration sets up the pipe, the signal actions and the thread.
 * The terminal functions change the settings of standard input for a moment and then put the saved
 * ones back.
 */
#include "platform/console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/process.h"

namespace {

constexpr DWORD kControlCExit = 0xC000013A;

std::mutex lock;
std::vector<PHANDLER_ROUTINE> handlers;
int signal_pipe[2] = {-1, -1};

// Runs in signal context, so it takes no lock and allocates nothing: write is async-signal-safe.
void OnSignal(int number) {
    const char event =
        number == SIGINT ? static_cast<char>(CTRL_C_EVENT) : static_cast<char>(CTRL_CLOSE_EVENT);
    (void)!write(signal_pipe[1], &event, 1);
}

void Dispatch() {
    for (;;) {
        char event = 0;
        ssize_t n = read(signal_pipe[0], &event, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) return;
        std::vector<PHANDLER_ROUTINE> now;
        {
            std::lock_guard guard(lock);
            // Copied so that the routines run without the lock; one of them can then call
            // SetConsoleCtrlHandler without deadlock.
            now.assign(handlers.rbegin(), handlers.rend());
        }
        bool handled = false;
        for (PHANDLER_ROUTINE h : now) {
            if (h(static_cast<DWORD>(event))) {
                handled = true;
                break;
            }
        }
        // Also reached with an empty list: once the signals are caught, removing the last handler
        // does not bring back their default action.
        if (!handled) ExitProcess(kControlCExit);
    }
}

// Requires: lock held.
bool Install() {
    // An open read end marks the setup as done. The pipe must exist before sigaction, since
    // OnSignal may write to it at once.
    if (signal_pipe[0] >= 0) return true;
    if (pipe2(signal_pipe, O_CLOEXEC) != 0) return false;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::thread(Dispatch).detach();
    return true;
}

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
    std::lock_guard guard(lock);
    if (!handler) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (add) {
        if (!Install()) {
            SetLastErrorFromErrno();
            return FALSE;
        }
        handlers.push_back(handler);
        return TRUE;
    }
    // A handler added twice is listed twice, and each removal takes out one entry, the oldest.
    auto it = std::find(handlers.begin(), handlers.end(), handler);
    if (it == handlers.end()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    handlers.erase(it);
    return TRUE;
}

LPCSTR GetCommandLineA() {
    // Built once and kept, so the returned pointer stays valid across calls.
    static const std::string line = [] {
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string joined;
        size_t at = 0;
        while (at < all.size()) {
            // The kernel ends each argument with a NUL, so at steps past it to the next one.
            size_t end = all.find('\0', at);
            if (end == std::string::npos) end = all.size();
            if (!joined.empty()) joined.push_back(' ');
            joined += QuoteCommandArgument(all.substr(at, end - at));
            at = end + 1;
        }
        return joined;
    }();
    return line.c_str();
}

bool ConsoleKeyWaiting() {
    if (!isatty(STDIN_FILENO)) return false;
    termios saved{};
    if (tcgetattr(STDIN_FILENO, &saved) != 0) return false;
    termios raw = saved;
    raw.c_lflag &= static_cast<tcflag_t>(~ICANON);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return false;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&p, 1, 0);
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    // A hang-up can report POLLIN as well, so it is ruled out explicitly.
    return ready == 1 && (p.revents & POLLIN) != 0 && (p.revents & (POLLHUP | POLLERR)) == 0;
}

bool StdinIsTerminal() {
    return isatty(STDIN_FILENO) != 0;
}

bool ReadSecretLine(const char* prompt, std::string* line) {
    // Echo goes off before the prompt shows, so nothing typed after it is
    // echoed; what was typed ahead stays to be read.
    termios old{}, quiet{};
    bool terminal = tcgetattr(STDIN_FILENO, &old) == 0;
    if (terminal) {
        quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    line->clear();
    int c;
    while ((c = std::getchar()) != EOF && c != '\n') line->push_back(static_cast<char>(c));
    if (!line->empty() && line->back() == '\r') line->pop_back();
    if (terminal) tcsetattr(STDIN_FILENO, TCSANOW, &old);
    std::fputs("\n", stderr);
    // A last line without a line end still counts: "abc" and then end of input returns true, and
    // the next call returns false.
    return c != EOF || !line->empty();
}
