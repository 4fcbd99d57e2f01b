// The main routine of the benchmarks that run in a throw-away home bound to
// the service instance "Tessard": the home is made, the cases run, then
// `after` (the ratio line of a paired benchmark), and the home goes. A
// reporter, when given, sees the runs (to compute ratios from).
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>

#include "platform/environment.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"

inline int RunInFreshHome(int argc, char** argv, const std::function<void()>& after = {},
                          benchmark::BenchmarkReporter* reporter = nullptr) {
    char templ[] = "/tmp/tsb.XXXXXX";
    const char* home = mkdtemp(templ);
    if (!home) return 1;
    setenv("TESSARD_HOME", home, 1);
    SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
    ErrorSetThreadName(ErrorThreadRecord(), "Bench");
    benchmark::Initialize(&argc, argv);
    if (reporter) {
        benchmark::RunSpecifiedBenchmarks(reporter);
    } else {
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    std::filesystem::remove_all(home);
    if (after) after();
    return 0;
}
