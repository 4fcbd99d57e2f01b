// Documents stored per second through the engine (CProp::Store: the row,
// two keywords, a user field, an import source and a descriptor looked up
// among the segments) against the same rows sent straight to the backend in
// one transaction, on the embedded SQLite and, when TESSARD_BENCH_PG names a
// connection string, on PostgreSQL. Times are wall-clock.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/engine_main.h"
#include "platform/dblib.h"
#include "platform/home.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqstring.h"
#include "tqqe/cprop.h"
#include "tqqe/qeprocess.h"

namespace {

std::string pgServer;
int current = -1;
long long nextId = 0;

std::vector<BYTE> Descriptor() {
    std::vector<BYTE> b = {1, 0, 0x04, 0x80, 20, 0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0, 44, 0, 0, 0};
    const BYTE system[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    b.insert(b.end(), system, system + 12);
    b.insert(b.end(), system, system + 12);
    const BYTE acl[] = {2, 0, 28, 0, 1, 0, 0, 0, 0, 0, 20, 0, 0xFF, 0x01, 0x1F, 0x00};
    b.insert(b.end(), acl, acl + 16);
    const BYTE world[] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    b.insert(b.end(), world, world + 12);
    return b;
}

std::string Name(bool pg) {
    return pg ? "benchstorepg" : "benchstore";
}

void Use(bool pg) {
    if (current == static_cast<int>(pg)) return;
    if (qeProcess) {
        qeDisconnect();
        delete qeProcess;
    }
    std::string server = pg ? pgServer : "";
    CQString schema;
    qeAppendSchema(pg ? QeDialect::Postgres : QeDialect::Sqlite, schema);
    std::string error;
    DbCreateDatabase(server, Name(pg), schema.GetText(), &error);
    Settings::Database::Name.SetText(Name(pg).c_str());
    Settings::Database::SQLServer.SetText(server.c_str());
    Settings::Database::UserName.SetText("");
    Settings::Database::UseTransactions.SetText("yes");
    if (qeConnect(nullptr, nullptr, TRUE) != 0) std::abort();
    current = pg;
}

Uuid NextUuid() {
    Uuid u = Uuid::Nil();
    long long n = ++nextId;
    for (int b = 0; b < 8; ++b) u.bytes[15 - b] = static_cast<BYTE>(n >> (8 * b));
    return u;
}

void EngineStore(benchmark::State& state, bool pg) {
    Use(pg);
    std::vector<BYTE> sd = Descriptor();
    CProp p;
    p.SetClass(1);
    p.SetDocumentName("Invoice");
    p.SetAllKw("red\fblue");
    p.SetAllUser("Dept=Sales");
    p.SetOriginalPath("C:\\in\\a.tif");
    p.SecurityDescriptor().SetSelfRelative(sd.data(), static_cast<DWORD>(sd.size()));
    for (auto _ : state) {
        Uuid id = NextUuid();
        p.SetUniqueID(id);
        p.SetFamilyID(id);
        if (p.Store(TRUE) != 0) state.SkipWithError("store failed");
    }
    state.SetItemsProcessed(state.iterations());
}

std::string Blob(bool pg, const Uuid& u) {
    std::string h;
    char b[3];
    for (BYTE x : u.bytes) std::snprintf(b, sizeof b, "%02X", x), h += b;
    return pg ? "'\\x" + h + "'::bytea" : "X'" + h + "'";
}

void DirectStore(benchmark::State& state, bool pg) {
    Use(pg);
    sqlite3* db = nullptr;
    PGconn* conn = nullptr;
    if (pg)
        conn = PQconnectdb((pgServer + " dbname=" + Name(pg)).c_str());
    else
        sqlite3_open(HomePath("db/" + Name(pg) + ".db").c_str(), &db);
    auto run = [&](const std::string& sql) {
        if (pg)
            PQclear(PQexec(conn, sql.c_str()));
        else
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    };
    for (auto _ : state) {
        Uuid id = NextUuid();
        std::string b = Blob(pg, id);
        run("BEGIN");
        run("INSERT INTO userKeyword (nameStyle, name, documentUniqueID) VALUES (" +
            std::string(pg ? "'\\x00'::bytea" : "X'00'") + ", 'red', " + b + ")");
        run("INSERT INTO userKeyword (nameStyle, name, documentUniqueID) VALUES (" +
            std::string(pg ? "'\\x00'::bytea" : "X'00'") + ", 'blue', " + b + ")");
        run("INSERT INTO userField (nameStyle, name, value, documentUniqueID) VALUES (" +
            std::string(pg ? "'\\x00'::bytea" : "X'00'") + ", 'Dept', 'Sales', " + b + ")");
        run("INSERT INTO importSource (pathname, documentUniqueID) VALUES ('C:\\in\\a.tif', " + b +
            ")");
        run("INSERT INTO document (uniqueID, documentName, class, familyID, securitySegment, "
            "deleteInProgress) VALUES (" +
            b + ", 'Invoice', 1, " + b + ", 1, 0)");
        run("COMMIT");
    }
    if (db) sqlite3_close(db);
    if (conn) PQfinish(conn);
    state.SetItemsProcessed(state.iterations());
}

void Register(bool pg) {
    const char* b = pg ? "Postgres" : "Sqlite";
    benchmark::RegisterBenchmark((std::string("EngineStore/") + b).c_str(), EngineStore, pg)
        ->UseRealTime();
    benchmark::RegisterBenchmark((std::string("DirectStore/") + b).c_str(), DirectStore, pg)
        ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
    return RunEngineBenchmarks(argc, argv, &pgServer, Register);
}
