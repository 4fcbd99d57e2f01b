// What the lock-rank checker costs a critical section, and what the
// document's readers/writer lock costs against the standard library's: an
// enter and leave of a ranked section against an unranked one (each entered
// under an outer ranked section, as storage locks are), and a shared lock
// and unlock of `synch` against std::shared_mutex. The pairs run
// interleaved, several rounds each, and the ratios (baseline's time / ours:
// 1.0 is equal, higher is better) are printed last.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "hss/synch.h"
#include "tqmisc/lockrank.h"

namespace {

constexpr int kRounds = 5;

struct Section {
    explicit Section(LockKind kind) {
        InitializeCriticalSection(&cs);
        RankCriticalSection(&cs, kind);
    }
    Section() { InitializeCriticalSection(&cs); }
    CRITICAL_SECTION cs;
};

// Both sections are taken under an outer ranked one, so the ranked enter
// has a held set to check against.
void EnterLeave(benchmark::State& state, Section& section) {
    Section outer(LockKind::Volume);
    EnterCriticalSection(&outer.cs);
    for (auto _ : state) {
        EnterCriticalSection(&section.cs);
        LeaveCriticalSection(&section.cs);
    }
    LeaveCriticalSection(&outer.cs);
    state.SetItemsProcessed(state.iterations());
}

void BM_EnterLeaveRanked(benchmark::State& state) {
    Section section(LockKind::List);
    EnterLeave(state, section);
}

void BM_EnterLeaveUnranked(benchmark::State& state) {
    Section section;
    EnterLeave(state, section);
}

void BM_SynchShared(benchmark::State& state) {
    synch lock;
    for (auto _ : state) {
        lock.SharedLock(0);
        lock.SharedUnlock();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SharedMutexShared(benchmark::State& state) {
    std::shared_mutex lock;
    for (auto _ : state) {
        lock.lock_shared();
        lock.unlock_shared();
    }
    state.SetItemsProcessed(state.iterations());
}

// Keeps each benchmark's real time per iteration over its rounds.
class Collector : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.iterations > 0) {
                std::string name = run.benchmark_name();
                name = name.substr(0, name.find('/'));
                times_[name].push_back(run.GetAdjustedRealTime());
            }
        ConsoleReporter::ReportRuns(runs);
    }
    double Mean(const std::string& name) const {
        auto it = times_.find(name);
        if (it == times_.end() || it->second.empty()) return 0;
        double sum = 0;
        for (double t : it->second) sum += t;
        return sum / static_cast<double>(it->second.size());
    }

  private:
    std::map<std::string, std::vector<double>> times_;
};

void PrintRatio(const Collector& c, const char* what, const char* baseline, const char* ours) {
    const double base = c.Mean(baseline), mine = c.Mean(ours);
    std::printf("%s: %s %.1f ns, %s %.1f ns, ratio %.2f\n", what, baseline, base, ours, mine,
                mine > 0 ? base / mine : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    for (int round = 0; round < kRounds; ++round) {
        benchmark::RegisterBenchmark("EnterLeaveUnranked", BM_EnterLeaveUnranked)->UseRealTime();
        benchmark::RegisterBenchmark("EnterLeaveRanked", BM_EnterLeaveRanked)->UseRealTime();
        benchmark::RegisterBenchmark("SharedMutexShared", BM_SharedMutexShared)->UseRealTime();
        benchmark::RegisterBenchmark("SynchShared", BM_SynchShared)->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    std::printf("lock-rank checker %s in this build\n", kLockRanksChecked ? "on" : "off");
    PrintRatio(collector, "ranked section", "EnterLeaveUnranked", "EnterLeaveRanked");
    PrintRatio(collector, "shared lock", "SharedMutexShared", "SynchShared");
    return 0;
}
