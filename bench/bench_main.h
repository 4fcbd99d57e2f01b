// The main routine every benchmark program shares. The program runs in a
// throw-away home below /tmp, removed at the end, after a failed step, on a
// fatal signal or an interrupt, and by the next run when the process was
// killed outright. Every benchmark runs several times with the repetitions
// of all of them interleaved at random, since figures bound by fsync swing
// several times over from one run to the next and interleaving spreads the
// swing over a pair's two sides alike; medians are reported. Last comes one
// line per compared pair: the baseline's median wall time over ours (1.0 is
// equal, higher is better).
#pragma once

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

// A benchmark of ours and the baseline it is compared with, each a name
// prefix: every run of `ours` is paired with the baseline's run whose name
// goes on the same way ("BM_TQnewDelete/16/threads:1" with
// "BM_MallocFree/16/threads:1"), else with the baseline's only run.
struct BenchPair {
    const char* ours;
    const char* baseline;
};

// A ratio line: the baseline's time over ours (1.0 is equal, higher is
// better).
inline void BenchPrintRatio(const std::string& ours, const std::string& baseline, double ratio) {
    std::printf(ratio < 0.1 ? "ratio %s: %.3f (%s / ours)\n" : "ratio %s: %.2f (%s / ours)\n",
                ours.c_str(), ratio, baseline.c_str());
    std::fflush(stdout);
}

namespace bench_detail {

inline char homePath[64] = {};

// Removes a folder tree with system calls alone, so a signal handler may
// call it. Entries are re-read after each pass: removing while reading
// may skip some.
inline void RemoveTreeAt(int parent, const char* name, int depth) {
    if (depth > 32) return;
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        unlinkat(parent, name, 0);
        return;
    }
    for (int pass = 0; pass < 64; ++pass) {
        lseek(fd, 0, SEEK_SET);
        alignas(8) char buffer[4096];
        bool any = false;
        for (;;) {
            long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
            if (n <= 0) break;
            for (long at = 0; at < n;) {
                struct Entry {
                    ino64_t ino;
                    off64_t off;
                    unsigned short reclen;
                    unsigned char type;
                    char name[1];
                };
                const auto* e = reinterpret_cast<const Entry*>(buffer + at);
                at += e->reclen;
                if (std::strcmp(e->name, ".") == 0 || std::strcmp(e->name, "..") == 0) continue;
                any = true;
                if (e->type == DT_DIR)
                    RemoveTreeAt(fd, e->name, depth + 1);
                else if (unlinkat(fd, e->name, 0) != 0 && e->type == DT_UNKNOWN)
                    RemoveTreeAt(fd, e->name, depth + 1);
            }
        }
        if (!any) break;
    }
    close(fd);
    unlinkat(parent, name, AT_REMOVEDIR);
}

inline void RemoveHome() {
    if (homePath[0] == 0) return;
    RemoveTreeAt(AT_FDCWD, homePath, 0);
    homePath[0] = 0;
}

inline void OnFatalSignal(int signal) {
    RemoveHome();
    ::signal(signal, SIG_DFL);
    raise(signal);
}

// Homes of earlier runs whose process is gone (killed before it could
// clean up) are removed.
inline void RemoveStaleHomes() {
    DIR* d = opendir("/tmp");
    if (d == nullptr) return;
    std::vector<std::string> stale;
    while (const dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, "tqbench.", 8) != 0) continue;
        std::string home = std::string("/tmp/") + e->d_name;
        std::ifstream in(home + "/bench.pid");
        long pid = 0;
        if (!(in >> pid) || pid <= 0) continue;
        if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(home);
    }
    closedir(d);
    for (const std::string& home : stale) RemoveTreeAt(AT_FDCWD, home.c_str(), 0);
}

// Repetitions of every case: TESSARD_BENCH_REPETITIONS, else 5.
inline int Repetitions() {
    const char* env = std::getenv("TESSARD_BENCH_REPETITIONS");
    return env && std::atoi(env) > 0 ? std::atoi(env) : 5;
}

// Adds the default run options unless the command line gives its own.
inline std::vector<char*> WithDefaults(int argc, char** argv, std::vector<std::string>& store) {
    bool repetitions = false, interleave = false, aggregates = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        repetitions |= a.rfind("--benchmark_repetitions", 0) == 0;
        interleave |= a.rfind("--benchmark_enable_random_interleaving", 0) == 0;
        aggregates |= a.rfind("--benchmark_display_aggregates_only", 0) == 0 ||
                      a.rfind("--benchmark_report_aggregates_only", 0) == 0;
    }
    if (!repetitions) store.push_back("--benchmark_repetitions=" + std::to_string(Repetitions()));
    if (!interleave) store.push_back("--benchmark_enable_random_interleaving=true");
    if (!aggregates) store.push_back("--benchmark_display_aggregates_only=true");
    std::vector<char*> args(argv, argv + argc);
    for (std::string& s : store) args.push_back(s.data());
    args.push_back(nullptr);
    return args;
}

// Passes everything to the display reporter and keeps each benchmark's
// median (or its only run) in seconds of wall time per iteration.
class PairReporter : public benchmark::BenchmarkReporter {
  public:
    explicit PairReporter(benchmark::BenchmarkReporter* display) : display_(display) {}
    bool ReportContext(const Context& context) override { return display_->ReportContext(context); }
    void ReportRuns(const std::vector<Run>& runs) override {
        display_->ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred) {
                failed_.insert(r.run_name.str());
                continue;
            }
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.run_type == Run::RT_Aggregate && !median) continue;
            const double seconds =
                r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
            Figure& f = figures_[r.run_name.str()];
            if (median || !f.median) f = {seconds, median, r.repetitions};
        }
    }
    void Finalize() override { display_->Finalize(); }

    // One line per pair of runs, after everything else.
    void PrintRatios(const std::vector<BenchPair>& pairs) const {
        std::printf("\n");
        for (const BenchPair& p : pairs) {
            const std::string ours = p.ours, base = p.baseline;
            for (const auto& [name, figure] : figures_) {
                if (name.compare(0, ours.size(), ours) != 0) continue;
                const std::string rest = name.substr(ours.size());
                if (!rest.empty() && rest[0] != '/') continue;
                auto b = figures_.find(base + rest);
                if (b == figures_.end()) b = OnlyRun(base);
                if (b == figures_.end() || figure.seconds <= 0) continue;
                BenchPrintRatio(name, b->first + (figure.median ? " median" : " time"),
                                b->second.seconds / figure.seconds);
            }
        }
        for (const std::string& name : failed_) std::printf("failed %s\n", name.c_str());
        std::fflush(stdout);
    }

    // The median (or only) wall time per iteration of the run named so, or
    // of the only run under that name with arguments; 0 when none ran.
    double Seconds(const std::string& name) const {
        auto it = figures_.find(name);
        if (it == figures_.end()) it = OnlyRun(name);
        return it == figures_.end() ? 0 : it->second.seconds;
    }

  private:
    struct Figure;
    // The one run of a baseline without arguments, or none.
    std::map<std::string, Figure>::const_iterator OnlyRun(const std::string& base) const {
        auto found = figures_.end();
        for (auto it = figures_.begin(); it != figures_.end(); ++it) {
            if (it->first.compare(0, base.size(), base) != 0) continue;
            if (it->first.size() > base.size() && it->first[base.size()] != '/') continue;
            if (found != figures_.end()) return figures_.end();
            found = it;
        }
        return found;
    }
    struct Figure {
        double seconds = 0;
        bool median = false;
        long long repetitions = 0;
    };
    benchmark::BenchmarkReporter* display_;
    std::map<std::string, Figure> figures_;
    std::set<std::string> failed_;
};

// The reporter of the run, once its benchmarks have run.
inline const PairReporter* finished = nullptr;

}  // namespace bench_detail

// Repetitions for a case bound by fsync, whose times swing most from one
// repetition to the next: three times the others'.
inline int BenchFlushRepetitions() {
    return 3 * bench_detail::Repetitions();
}

// The median wall time per iteration of a benchmark that has run (its name,
// or the name of its only run without arguments), 0 when it did not run:
// for the lines `teardown` prints before the ratios.
inline double BenchSeconds(const std::string& name) {
    return bench_detail::finished ? bench_detail::finished->Seconds(name) : 0;
}

// The home of the run (TESSARD_HOME).
inline const char* BenchHome() {
    return bench_detail::homePath;
}

// Ends the run after a step that must not fail: timing a failing step would
// give a figure that means nothing.
[[noreturn]] inline void BenchFail(const char* what) {
    std::fprintf(stderr, "benchmark: %s\n", what);
    std::fflush(stderr);
    bench_detail::RemoveHome();
    std::_Exit(EXIT_FAILURE);
}

// Makes the home, then calls `setup` (registering benchmarks, starting
// servers), runs the benchmarks and `teardown`, prints the pairs' ratios
// and removes the home.
template <class Setup, class Teardown>
int RunBenchmarks(int argc, char** argv, const std::vector<BenchPair>& pairs, Setup setup,
                  Teardown teardown) {
    using namespace bench_detail;
    RemoveStaleHomes();
    std::snprintf(homePath, sizeof homePath, "/tmp/tqbench.XXXXXX");
    if (!mkdtemp(homePath)) {
        homePath[0] = 0;
        std::perror("benchmark: mkdtemp");
        return 1;
    }
    std::ofstream(std::string(homePath) + "/bench.pid") << getpid() << "\n";
    setenv("TESSARD_HOME", homePath, 1);
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGINT, SIGTERM, SIGHUP})
        signal(s, OnFatalSignal);
    std::atexit(RemoveHome);
    std::vector<std::string> store;
    std::vector<char*> args = WithDefaults(argc, argv, store);
    int count = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    setup();
    std::unique_ptr<benchmark::BenchmarkReporter> display(
        benchmark::CreateDefaultDisplayReporter());
    PairReporter reporter(display.get());
    benchmark::RunSpecifiedBenchmarks(&reporter);
    finished = &reporter;
    teardown();
    finished = nullptr;
    reporter.PrintRatios(pairs);
    benchmark::Shutdown();
    RemoveHome();
    return 0;
}

inline int RunBenchmarks(int argc, char** argv, const std::vector<BenchPair>& pairs) {
    return RunBenchmarks(
        argc, argv, pairs, [] {}, [] {});
}
