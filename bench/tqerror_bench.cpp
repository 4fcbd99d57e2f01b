// Every failure is reported, and with the SQL trace bits on every statement
// is traced: a report's cost (event log, circular log, trace file) sits on
// hot paths. These measure reports by flags, and NT path translation beside
// a plain realpath of the Linux path it gives, against real files in a
// throw-away home.
#include <benchmark/benchmark.h>

#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_main.h"
#include "platform/environment.h"
#include "platform/paths.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"

namespace {

void BM_Report(benchmark::State& state) {
    ErrorRecord* record = ErrorThreadRecord();
    const DWORD flags = static_cast<DWORD>(state.range(0));
    for (auto _ : state) ErrorPrintf(record, 0, flags, 0, "bench", 1, "report %d", 1);
    state.SetItemsProcessed(state.iterations());
}

void BM_ThreadName(benchmark::State& state) {
    ErrorRecord* record = ErrorThreadRecord();
    for (auto _ : state) ErrorSetThreadName(record, "RPC %d", 7);
    state.SetItemsProcessed(state.iterations());
}

// A document's path as the volume code gives it, in another case than the
// folders have on disk.
constexpr char kNtPath[] = "c:\\bvserver\\docs\\1F.IMG";

void MakeFolders() {
    std::filesystem::create_directories(std::string(BenchHome()) + "/drives/C/BVServer/Docs");
}

void BM_TranslatePath(benchmark::State& state) {
    MakeFolders();
    TranslatedPath t;
    for (auto _ : state) {
        if (TranslateNtPath(kNtPath, &t) != ERROR_SUCCESS) BenchFail("the path does not translate");
        benchmark::DoNotOptimize(t.path.data());
    }
    state.SetItemsProcessed(state.iterations());
}

// The baseline: realpath of the Linux path the translation gives. The file
// does not exist (a document about to be made), so realpath walks every
// folder and fails at the last name, as the translation's walk ends there.
void BM_RealPath(benchmark::State& state) {
    MakeFolders();
    TranslatedPath t;
    if (TranslateNtPath(kNtPath, &t) != ERROR_SUCCESS) BenchFail("the path does not translate");
    char real[PATH_MAX];
    for (auto _ : state) {
        if (realpath(t.path.c_str(), real) || errno != ENOENT) BenchFail("realpath found the file");
        benchmark::DoNotOptimize(real);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Report)->Arg(ERR_TRACE)->Arg(ERR_TRACE_LOG)->Arg(ERR_ALL);
BENCHMARK(BM_ThreadName);
BENCHMARK(BM_TranslatePath);
BENCHMARK(BM_RealPath);

}  // namespace

int main(int argc, char** argv) {
    return RunBenchmarks(
        argc, argv, {{"BM_TranslatePath", "BM_RealPath"}},
        [] {
            SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
            Settings::Debug::DebugTrace.SetText("Enabled");
            Settings::Debug::TraceFile.SetText((std::string(BenchHome()) + "/trace.txt").c_str());
            ErrorSetThreadName(ErrorThreadRecord(), "Bench");
        },
        [] {});
}
