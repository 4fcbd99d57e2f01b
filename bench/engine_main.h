// The main routine of the query-engine benchmarks: the shared bench main
// with a service instance, the SQLite cases and, when TESSARD_BENCH_PG holds
// a PostgreSQL connection text, the same cases against that server. Each
// run names its databases afresh ("tqb" and the process id) so runs never
// meet each other's rows; it drops its PostgreSQL databases at the end, and
// those of earlier runs whose process is gone at the start (SQLite's go
// with the home).
#pragma once

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "tqmisc/settings.h"
#include "tqqe/qeprocess.h"

namespace engine_bench {

inline std::string pgServer;
inline std::vector<std::string> pgDatabases;

// A database name of this run: "tqb", the process id, "_" and the case.
inline std::string DatabaseName(const std::string& what) {
    return "tqb" + std::to_string(getpid()) + "_" + what;
}

inline PGconn* PgServer() {
    PGconn* c = PQconnectdb((pgServer + " dbname=postgres").c_str());
    if (PQstatus(c) != CONNECTION_OK) {
        PQfinish(c);
        return nullptr;
    }
    return c;
}

inline void PgDrop(PGconn* c, const std::string& name) {
    // Names are ours: "tqb", digits, "_" and letters or digits.
    PQclear(PQexec(c, ("DROP DATABASE IF EXISTS \"" + name + "\" WITH (FORCE)").c_str()));
}

inline void DropStalePgDatabases() {
    PGconn* c = PgServer();
    if (c == nullptr) return;
    PGresult* r = PQexec(c, "SELECT datname FROM pg_database WHERE datname LIKE 'tqb%\\_%'");
    std::vector<std::string> stale;
    for (int i = 0; PQresultStatus(r) == PGRES_TUPLES_OK && i < PQntuples(r); ++i) {
        std::string name = PQgetvalue(r, i, 0);
        long pid = std::atol(name.c_str() + 3);
        if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            stale.push_back(name);
    }
    PQclear(r);
    for (const std::string& name : stale) PgDrop(c, name);
    PQfinish(c);
}

// Remembers a PostgreSQL database of this run for the drop at the end.
inline void PgCreated(const std::string& name) {
    pgDatabases.push_back(name);
}

inline void DisconnectEngine() {
    if (qeProcess) {
        qeDisconnect();
        delete qeProcess;
    }
}

}  // namespace engine_bench

// registerCases(pg) registers one backend's cases.
inline int RunEngineBenchmarks(int argc, char** argv, const std::vector<BenchPair>& pairs,
                               void (*registerCases)(bool pg)) {
    using namespace engine_bench;
    return RunBenchmarks(
        argc, argv, pairs,
        [&] {
            OpenServiceInstance("TessardBench");
            if (const char* pg = getenv("TESSARD_BENCH_PG")) pgServer = pg;
            registerCases(false);
            if (!pgServer.empty()) {
                DropStalePgDatabases();
                registerCases(true);
            }
        },
        [] {
            DisconnectEngine();
            if (pgDatabases.empty()) return;
            if (PGconn* c = PgServer()) {
                for (const std::string& name : pgDatabases) PgDrop(c, name);
                PQfinish(c);
            }
        });
}
