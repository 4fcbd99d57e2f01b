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
#include "round_collector.h"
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

}  // namespace

int main(int argc, char** argv) {
    for (int round = 0; round < kRounds; ++round) {
        benchmark::RegisterBenchmark("EnterLeaveUnranked", BM_EnterLeaveUnranked)->UseRealTime();
        benchmark::RegisterBenchmark("EnterLeaveRanked", BM_EnterLeaveRanked)->UseRealTime();
        benchmark::RegisterBenchmark("SharedMutexShared", BM_SharedMutexShared)->UseRealTime();
        benchmark::RegisterBenchmark("SynchShared", BM_SynchShared)->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    RoundCollector collector(true);
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    std::printf("lock-rank checker %s in this build\n", kLockRanksChecked ? "on" : "off");
    PrintRatio(collector, "ranked section", "EnterLeaveUnranked", "EnterLeaveRanked");
    PrintRatio(collector, "shared lock", "SharedMutexShared", "SynchShared");
    return 0;
}
