// Settings are read at each use (a trace option at every thread naming, a
// group at every call), so a setting read is on hot paths: these measure a
// read, a text read and a write through the value objects, against a real
// store in a throw-away home. A write waits for its flush, and the threaded
// read for the store's lock: wall time, the threaded rate that of all
// threads together.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_main.h"
#include "tqmisc/regkey.h"

namespace {

RegKey Root(HKEY_LOCAL_MACHINE);
RegKey Key(&Root, "SOFTWARE\\Bench");
RegValue Number(&Key, "TraceOptions", REG_DWORD, 0);
RegValue Text(&Key, "AdminGroup", REG_SZ, "Administrators");

void BM_ReadNumber(benchmark::State& state) {
    Number.SetNumber(7);
    for (auto _ : state) benchmark::DoNotOptimize(Number.GetNumber());
    state.SetItemsProcessed(state.iterations());
}

void BM_ReadText(benchmark::State& state) {
    Text.SetText("Tessard Administrators");
    for (auto _ : state) benchmark::DoNotOptimize(Text.GetText());
    state.SetItemsProcessed(state.iterations());
}

void BM_ReadDefault(benchmark::State& state) {
    RegValue missing(&Key, "Missing", REG_DWORD, 5);
    for (auto _ : state) benchmark::DoNotOptimize(missing.GetNumber());
    state.SetItemsProcessed(state.iterations());
}

void BM_WriteNumber(benchmark::State& state) {
    DWORD n = 0;
    for (auto _ : state) Number.SetNumber(++n);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ReadNumber);
BENCHMARK(BM_ReadText);
BENCHMARK(BM_ReadDefault);
BENCHMARK(BM_ReadNumber)->Threads(4)->UseRealTime();
BENCHMARK(BM_WriteNumber)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return RunBenchmarks(
        argc, argv, {}, [] {}, [] { Key.Close(); });
}
