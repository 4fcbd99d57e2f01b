// Every failure is reported, and with the SQL trace bits on every statement
// is traced: a report's cost (event log, circular log, trace file) sits on
// hot paths. These measure reports by flags and NT path translation, against
// real files in a throw-away home.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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

void BM_TranslatePath(benchmark::State& state) {
    std::filesystem::create_directories(std::string(std::getenv("TESSARD_HOME")) +
                                        "/drives/C/BVServer/Docs");
    TranslatedPath t;
    for (auto _ : state) TranslateNtPath("c:\\bvserver\\docs\\1F.IMG", &t);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Report)->Arg(ERR_TRACE)->Arg(ERR_TRACE_LOG)->Arg(ERR_ALL);
BENCHMARK(BM_ThreadName);
BENCHMARK(BM_TranslatePath);

}  // namespace

int main(int argc, char** argv) {
    char templ[] = "/tmp/tsb.XXXXXX";
    const char* home = mkdtemp(templ);
    if (!home) return 1;
    setenv("TESSARD_HOME", home, 1);
    SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
    Settings::Debug::DebugTrace.SetText("Enabled");
    Settings::Debug::TraceFile.SetText((std::string(home) + "/trace.txt").c_str());
    ErrorSetThreadName(ErrorThreadRecord(), "Bench");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(home);
    return 0;
}
