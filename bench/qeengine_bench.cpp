// Inserts and searches per second through the query engine (pool, layer,
// statement runner, search) against the same statements sent straight to
// the backend, on the embedded SQLite and, when TESSARD_BENCH_PG names a
// connection string, on PostgreSQL. Searches run over 100,000 and 1,000,000
// documents: by an indexed id (should stay flat) and by an unindexed name
// (a full scan, growing with the table). Times are wall-clock: on
// PostgreSQL the work is the server's.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/engine_main.h"
#include "platform/dblib.h"
#include "platform/home.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqstring.h"
#include "tqqe/qeprocess.h"
#include "tqqe/qesearch.h"

namespace {

std::string pgServer;
std::string current;  // backend the engine is connected to, with its size
long long rowsSeeded = 0;
long long nextId = 0;

std::string SqlitePath(const std::string& name) {
    return HomePath("db/" + name + ".db");
}

std::string IdHex(long long n) {
    char b[40];
    std::snprintf(b, sizeof b, "%032llX", n);
    return b;
}

std::string Blob(bool pg, long long n) {
    return pg ? "'\\x" + IdHex(n) + "'::bytea" : "X'" + IdHex(n) + "'";
}

std::string DatabaseName(bool pg, long long rows) {
    return std::string(pg ? "benchpg" : "bench") + std::to_string(rows);
}

// Makes a database of `rows` documents (once) and connects the engine to it.
void Use(bool pg, long long rows) {
    std::string key = std::to_string(pg) + "/" + std::to_string(rows);
    if (key == current) return;
    if (qeProcess) {
        qeDisconnect();
        delete qeProcess;
    }
    std::string name = DatabaseName(pg, rows), server = pg ? pgServer : "";
    CQString schema;
    qeAppendSchema(pg ? QeDialect::Postgres : QeDialect::Sqlite, schema);
    std::string error;
    if (DbCreateDatabase(server, name, schema.GetText(), &error) == ERROR_SUCCESS && rows > 0) {
        std::string fill =
            "INSERT INTO document (uniqueID, documentName, class, deleteInProgress) SELECT "
            "decode(lpad(to_hex(i), 32, '0'), 'hex'), 'Doc' || i, i % 10, 0 FROM "
            "generate_series(1, " +
            std::to_string(rows) + ") i";
        if (pg) {
            PGconn* c = PQconnectdb((pgServer + " dbname=" + name).c_str());
            PQclear(PQexec(c, fill.c_str()));
            PQclear(PQexec(c, "ANALYZE document"));
            PQfinish(c);
        } else {
            sqlite3* db = nullptr;
            sqlite3_open(SqlitePath(name).c_str(), &db);
            sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(db,
                               "INSERT INTO document (uniqueID, documentName, class, "
                               "deleteInProgress) VALUES (?, ?, ?, 0)",
                               -1, &st, nullptr);
            for (long long i = 1; i <= rows; ++i) {
                unsigned char id[16] = {};
                for (int b = 0; b < 8; ++b) id[15 - b] = static_cast<unsigned char>(i >> (8 * b));
                std::string doc = "Doc" + std::to_string(i);
                sqlite3_bind_blob(st, 1, id, 16, SQLITE_TRANSIENT);
                sqlite3_bind_text(st, 2, doc.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int(st, 3, static_cast<int>(i % 10));
                sqlite3_step(st);
                sqlite3_reset(st);
            }
            sqlite3_finalize(st);
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close(db);
        }
    }
    Settings::Database::Name.SetText(name.c_str());
    Settings::Database::SQLServer.SetText(server.c_str());
    Settings::Database::UserName.SetText("");
    if (qeConnect(nullptr, nullptr, TRUE) != 0) std::abort();
    current = key;
    rowsSeeded = rows;
    nextId = rows + 1000000000LL;
}

void EngineInsert(benchmark::State& state, bool pg) {
    Use(pg, 0);
    for (auto _ : state) {
        std::string sql = "INSERT INTO document (uniqueID, documentName, class) VALUES (" +
                          Blob(pg, ++nextId) + ", 'x', 1)";
        QeConnectionGuard c;
        qeExecute(c[0], sql.c_str(), "INSERT query", FALSE);
        c.Commit();
    }
    state.SetItemsProcessed(state.iterations());
}

void DirectInsert(benchmark::State& state, bool pg) {
    Use(pg, 0);
    std::string name = DatabaseName(pg, 0);
    sqlite3* db = nullptr;
    PGconn* conn = nullptr;
    if (pg)
        conn = PQconnectdb((pgServer + " dbname=" + name).c_str());
    else {
        sqlite3_open(SqlitePath(name).c_str(), &db);
        sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    }
    for (auto _ : state) {
        std::string sql = "INSERT INTO document (uniqueID, documentName, class) VALUES (" +
                          Blob(pg, ++nextId) + ", 'x', 1)";
        if (pg)
            PQclear(PQexec(conn, sql.c_str()));
        else
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    if (db) sqlite3_close(db);
    if (conn) PQfinish(conn);
    state.SetItemsProcessed(state.iterations());
}

// The engine's client search, header and rows written as text.
void EngineSearch(benchmark::State& state, bool pg, bool byId) {
    long long rows = state.range(0);
    Use(pg, rows);
    long long i = 0;
    for (auto _ : state) {
        long long n = 1 + (i++ * 7919) % rows;
        std::string criteria =
            byId ? "uniqueID\r\n=0x" + IdHex(n) : "documentName\r\n=Doc" + std::to_string(n);
        CQString text;
        LONG got = 0, end = 0;
        if (qeRunSearch(criteria.c_str(), "uniqueID\tdocumentName\tclass", 10, &got, &end, text) !=
            0)
            state.SkipWithError("search failed");
    }
    state.SetItemsProcessed(state.iterations());
}

void DirectSearch(benchmark::State& state, bool pg, bool byId) {
    long long rows = state.range(0);
    Use(pg, rows);
    std::string name = DatabaseName(pg, rows);
    sqlite3* db = nullptr;
    PGconn* conn = nullptr;
    if (pg)
        conn = PQconnectdb((pgServer + " dbname=" + name).c_str());
    else
        sqlite3_open(SqlitePath(name).c_str(), &db);
    long long i = 0;
    for (auto _ : state) {
        long long n = 1 + (i++ * 7919) % rows;
        std::string sql =
            "SELECT uniqueID, documentName, class FROM document WHERE (" +
            (byId ? "uniqueID=" + Blob(pg, n) : "documentName='Doc" + std::to_string(n) + "'") +
            " AND deleteInProgress=0) LIMIT 11";
        if (pg) {
            PQclear(PQexec(conn, sql.c_str()));
        } else {
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
            while (sqlite3_step(st) == SQLITE_ROW)
                benchmark::DoNotOptimize(sqlite3_column_blob(st, 0));
            sqlite3_finalize(st);
        }
    }
    if (db) sqlite3_close(db);
    if (conn) PQfinish(conn);
    state.SetItemsProcessed(state.iterations());
}

void Register(bool pg) {
    const char* b = pg ? "Postgres" : "Sqlite";
    auto name = [&](const char* what) { return std::string(what) + "/" + b; };
    benchmark::RegisterBenchmark(name("EngineInsert").c_str(), EngineInsert, pg)->UseRealTime();
    benchmark::RegisterBenchmark(name("DirectInsert").c_str(), DirectInsert, pg)->UseRealTime();
    for (bool byId : {true, false}) {
        std::string kind = byId ? "ById" : "ByName";
        benchmark::RegisterBenchmark(name(("EngineSearch" + kind).c_str()).c_str(), EngineSearch,
                                     pg, byId)
            ->Arg(100000)
            ->Arg(1000000)
            ->UseRealTime();
        benchmark::RegisterBenchmark(name(("DirectSearch" + kind).c_str()).c_str(), DirectSearch,
                                     pg, byId)
            ->Arg(100000)
            ->Arg(1000000)
            ->UseRealTime();
    }
}

}  // namespace

int main(int argc, char** argv) {
    return RunEngineBenchmarks(argc, argv, &pgServer, Register);
}
