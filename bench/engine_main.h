// The main routine of the query-engine benchmarks: a throw-away home with a
// service instance, the SQLite cases and, when TESSARD_BENCH_PG holds a
// PostgreSQL connection text, the same cases against that server.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tqmisc/settings.h"
#include "tqqe/qeprocess.h"

// registerCases(pg) registers one backend's cases; pgServer receives the
// connection text before it is called.
inline int RunEngineBenchmarks(int argc, char** argv, std::string* pgServer,
                               void (*registerCases)(bool pg)) {
    char home[] = "/tmp/tqbench.XXXXXX";
    if (!mkdtemp(home)) return 1;
    setenv("TESSARD_HOME", home, 1);
    OpenServiceInstance("TessardBench");
    if (const char* pg = getenv("TESSARD_BENCH_PG")) *pgServer = pg;
    registerCases(false);
    if (!pgServer->empty()) registerCases(true);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (qeProcess) {
        qeDisconnect();
        delete qeProcess;
    }
    std::filesystem::remove_all(home);
    return 0;
}
