// What the lock-rank checker costs a critical section, and what the
// document's readers/writer lock costs against the standard library's: an
// enter and leave of a ranked section against an unranked one (each entered
// under an outer ranked section, as storage locks are), and a shared lock
// and unlock of `synch` against std::shared_mutex.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <shared_mutex>

#include "bench/bench_main.h"
#include "hss/synch.h"
#include "tqmisc/lockrank.h"

namespace {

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

BENCHMARK(BM_EnterLeaveUnranked)->UseRealTime();
BENCHMARK(BM_EnterLeaveRanked)->UseRealTime();
BENCHMARK(BM_SharedMutexShared)->UseRealTime();
BENCHMARK(BM_SynchShared)->UseRealTime();

int main(int argc, char** argv) {
    return RunBenchmarks(
        argc, argv,
        {{"BM_EnterLeaveRanked", "BM_EnterLeaveUnranked"},
         {"BM_SynchShared", "BM_SharedMutexShared"}},
        [] {
            std::printf("lock-rank checker %s in this build\n", kLockRanksChecked ? "on" : "off");
        },
        [] {});
}
