// For the benchmarks of volume copies: a volume's DOCS tree of documents,
// the baseline copy (`cp -a`, then an fsync of every copied file and folder
// and of the new folder's entry in its parent) and a timer that silences
// standard output (xcopy names every file it copies).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_main.h"
#include "hss/mednt.h"
#include "platform/environment.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"

extern char** environ;

namespace copy_baseline {

inline constexpr size_t kImageBytes = 24 << 10;
inline constexpr size_t kPropertyBytes = 300;

[[noreturn]] inline void Fail(const char* step, long code) {
    char text[128];
    std::snprintf(text, sizeof text, "%s failed (%ld)", step, code);
    BenchFail(text);
}

// The documents 1 to count, a property file and an image each, spread over
// the folders the volume's own numbering gives them.
inline void MakeTree(const std::string& docs, int count) {
    namespace fs = std::filesystem;
    const std::string image(kImageBytes, 'i'), props(kPropertyBytes, 'p');
    for (int n = 1; n <= count; ++n) {
        DWORD a, b;
        DocumentFolderNumbers(static_cast<DWORD>(n), &a, &b);
        char folder[64];
        std::snprintf(folder, sizeof folder, "/%X/%X/", a, b);
        fs::create_directories(docs + folder);
        const std::string stem = docs + folder + ShortNameToHex(static_cast<DWORD>(n));
        std::ofstream(stem + ".BVK") << props;
        std::ofstream(stem + ".IMG") << image;
    }
}

inline void Sync(const std::string& path, int flags) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0 || fsync(fd) != 0) Fail("fsync", errno);
    close(fd);
}

inline void CopyWithCp(const std::string& from, const std::string& to) {
    namespace fs = std::filesystem;
    const char* argv[] = {"cp", "-a", from.c_str(), to.c_str(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "cp", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        Fail("cp", errno);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("cp", status);
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(to))
        Sync(e.path(), e.is_directory() ? O_DIRECTORY : 0);
    Sync(to, O_DIRECTORY);
    Sync(fs::path(to).parent_path(), O_DIRECTORY);
}

// The wall time of f, with standard output gone meanwhile.
template <typename F>
double TimedQuietly(F f) {
    using Clock = std::chrono::steady_clock;
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDOUT_FILENO);
    close(null);
    const Clock::time_point start = Clock::now();
    f();
    std::fflush(stdout);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    dup2(saved, STDOUT_FILENO);
    close(saved);
    return seconds;
}

// The seconds each side took over all rounds, kept by the benchmark.
struct Totals {
    double ours = 0;
    double baseline = 0;
};

// The main of a copy benchmark: the service name and thread name set up
// first, and the one ratio (the baseline's time over ours) printed last.
inline int RunCopyBenchmarks(int argc, char** argv, const char* name, const Totals& totals) {
    return RunBenchmarks(
        argc, argv, {},
        [] {
            SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
            ErrorSetThreadName(ErrorThreadRecord(), "Bench");
        },
        [name, &totals] {
            if (totals.ours > 0)
                BenchPrintRatio(name, "cp -a and fsync", totals.baseline / totals.ours);
        });
}

}  // namespace copy_baseline
