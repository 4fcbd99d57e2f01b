// The debug heap against plain malloc: a take and a give-back of one block,
// for small to large sizes, on one and several threads. Every allocation of
// the server pays this cost. Times are wall-clock; the rates of the
// threaded cases are those of all threads together.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "bench/bench_main.h"
#include "tqmisc/tqmem.h"

namespace {

void BM_TQnewDelete(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void* p = TQnew(size, "bench", __LINE__);
        benchmark::DoNotOptimize(p);
        TQdelete(p);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_MallocFree(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void* p = std::malloc(size);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
    state.SetItemsProcessed(state.iterations());
}

// Many blocks live at once, as in a running server.
void BM_TQnewDeleteHeld(benchmark::State& state) {
    void* held[64];
    for (auto _ : state) {
        for (void*& p : held) p = TQnew(48, "bench", __LINE__);
        for (void* p : held) TQdelete(p);
    }
    state.SetItemsProcessed(state.iterations() * 64);
}

void BM_MallocFreeHeld(benchmark::State& state) {
    void* held[64];
    for (auto _ : state) {
        for (void*& p : held) p = std::malloc(48);
        benchmark::DoNotOptimize(held);
        for (void* p : held) std::free(p);
    }
    state.SetItemsProcessed(state.iterations() * 64);
}

}  // namespace

BENCHMARK(BM_TQnewDelete)->RangeMultiplier(16)->Range(16, 65536)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_MallocFree)->RangeMultiplier(16)->Range(16, 65536)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_TQnewDeleteHeld)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_MallocFreeHeld)->ThreadRange(1, 8)->UseRealTime();

int main(int argc, char** argv) {
    return RunBenchmarks(
        argc, argv,
        {{"BM_TQnewDelete", "BM_MallocFree"}, {"BM_TQnewDeleteHeld", "BM_MallocFreeHeld"}});
}
