// Inserts and searches per second through the query engine (pool, layer,
// statement runner, search) against the same statements sent straight to
// the backend, on the embedded SQLite and, when TESSARD_BENCH_PG names a
// connection string, on PostgreSQL. Searches run over 100,000 documents,
// and over 1,000,000 as well when TESSARD_BENCH_LARGE is set: by an indexed
// id (should stay flat) and by an unindexed name (a full scan, growing with
// the table). Both sides write the rows as the same text (header, then
// tab-separated cells, the id as UUID text), so the difference is the
// engine's own cost. Times are wall-clock: on PostgreSQL the work is the
// server's.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "bench/engine_main.h"
#include "platform/dblib.h"
#include "platform/home.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqstring.h"
#include "tqqe/qeprocess.h"
#include "tqqe/qesearch.h"

namespace {

using engine_bench::pgServer;

// Empty until the first Use, so the first case connects. It is assigned once qeConnect has
// succeeded, and Use compares it to skip a needless reconnect.
std::string current;                       // the database the engine is connected to
// Having an entry also marks a database as made and seeded. The insert cases hold a reference to
// their entry, which stays valid because a std::map does not move its values when others are
// added.
std::map<std::string, long long> nextIds;  // per database: the next id to insert

// Pads to 32 digits, which is 16 bytes with the most significant first: 258 gives 29 zeros and
// then 102. Seed stores the same bytes, so a number formatted here finds its seeded row.
std::string IdHex(long long n) {
    char b[40];
    std::snprintf(b, sizeof b, "%032llX", n);
    return b;
}

// The two backends spell a binary literal differently: PostgreSQL takes a hex string cast to
// bytea, SQLite an X'...' literal.
std::string Blob(bool pg, long long n) {
    return pg ? "'\\x" + IdHex(n) + "'::bytea" : "X'" + IdHex(n) + "'";
}

// Backend and row count are both in the name, so "sq0", which takes the inserts, is separate from
// "sq100000", which is searched. Inserting therefore does not lengthen the full scans.
std::string CaseName(bool pg, long long rows) {
    return engine_bench::DatabaseName(std::string(pg ? "pg" : "sq") + std::to_string(rows));
}

// Writes rows 1 to `rows` without going through the engine. On both backends row n has n as its
// id, "Doc" and n as its name and n % 10 as its class, so a search for one id or one name matches
// one row.
void Seed(bool pg, const std::string& name, long long rows) {
    if (pg) {
        PGconn* c = PQconnectdb((pgServer + " dbname=" + name).c_str());
        // The server generates the rows itself in one statement. lpad brings to_hex up to 32
        // digits, so decode yields the 16 bytes that Blob writes for the same number.
        std::string fill =
            "INSERT INTO document (uniqueID, documentName, class, deleteInProgress) SELECT "
            "decode(lpad(to_hex(i), 32, '0'), 'hex'), 'Doc' || i, i % 10, 0 FROM "
            "generate_series(1, " +
            std::to_string(rows) + ") i";
        PGresult* r = PQexec(c, fill.c_str());
        // The status has to be read before PQclear frees the result; the failure is reported after
        // the connection is closed.
        bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        // Gives the planner statistics on the freshly filled table, so that its choice of plan for
        // the searches does not rest on defaults.
        PQclear(PQexec(c, "ANALYZE document"));
        PQfinish(c);
        if (!ok) BenchFail("seeding the PostgreSQL database failed");
        return;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(HomePath("db/" + name + ".db").c_str(), &db) != SQLITE_OK)
        BenchFail("the SQLite database cannot be opened");
    // One transaction holds all the rows. Without it each insert would commit, and wait for the
    // disk, by itself.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO document (uniqueID, documentName, class, deleteInProgress) "
                       "VALUES (?, ?, ?, 0)",
                       -1, &st, nullptr);
    for (long long i = 1; i <= rows; ++i) {
        unsigned char id[16] = {};
        // The lowest byte goes last: for i = 258, id[14] is 1 and id[15] is 2. The first eight
        // bytes stay zero, as in IdHex.
        for (int b = 0; b < 8; ++b) id[15 - b] = static_cast<unsigned char>(i >> (8 * b));
        std::string doc = "Doc" + std::to_string(i);
        sqlite3_bind_blob(st, 1, id, 16, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, doc.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 3, static_cast<int>(i % 10));
        if (sqlite3_step(st) != SQLITE_DONE) BenchFail("seeding the SQLite database failed");
        // A statement that has run must be reset before new values can be bound to it for the next
        // row.
        sqlite3_reset(st);
    }
    // The statement is finalized before the close, because sqlite3_close refuses a connection that
    // still has one.
    sqlite3_finalize(st);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        BenchFail("seeding the SQLite database failed");
    sqlite3_close(db);
}

// Makes the database of `rows` documents (once per run) and connects the
// engine to it; returns its name. The ids to insert go on from where the
// last case on this database stopped, however the cases interleave.
std::string Use(bool pg, long long rows) {
    std::string name = CaseName(pg, rows);
    // The library calls a benchmark function several times while it looks for an iteration count,
    // so most calls for a case end here with the connection kept.
    if (name == current) return name;
    engine_bench::DisconnectEngine();
    std::string server = pg ? pgServer : "";
    if (!nextIds.count(name)) {
        CQString schema;
        qeAppendSchema(pg ? QeDialect::Postgres : QeDialect::Sqlite, schema);
        std::string error;
        if (DbCreateDatabase(server, name, schema.GetText(), &error) != ERROR_SUCCESS)
            BenchFail(("the database cannot be made: " + error).c_str());
        if (pg) engine_bench::PgCreated(name);
        if (rows > 0) Seed(pg, name, rows);
        // Starts far above the seeded ids 1 to `rows`, so inserted ids do not meet them. The
        // insert cases add one before use: with 0 rows the first id is 1000000001.
        nextIds[name] = rows + 1000000000LL;
    }
    // qeConnect is given no database name below, so the settings must hold the new name and server
    // before it is called.
    Settings::Database::Name.SetText(name.c_str());
    Settings::Database::SQLServer.SetText(server.c_str());
    Settings::Database::UserName.SetText("");
    if (qeConnect(nullptr, nullptr, TRUE) != 0) BenchFail("the engine cannot connect");
    current = name;
    return name;
}

void EngineInsert(benchmark::State& state, bool pg) {
    // Use runs before the lookup, so the entry already has its starting value. Counting through
    // the reference carries the id on into the next call; starting again would repeat ids already
    // in the table.
    long long& id = nextIds[Use(pg, 0)];
    for (auto _ : state) {
        std::string sql = "INSERT INTO document (uniqueID, documentName, class) VALUES (" +
                          Blob(pg, ++id) + ", 'x', 1)";
        // A guard for each iteration puts its construction, the statement and the commit into the
        // measured time. On the direct side each INSERT stands outside a transaction and commits
        // by itself.
        QeConnectionGuard c;
        qeExecute(c[0], sql.c_str(), "INSERT query", FALSE);
        c.Commit();
    }
    state.SetItemsProcessed(state.iterations());
}

// Connections of the direct cases, as the engine's are: WAL and every
// commit flushed.
struct Direct {
    // One of the two pointers is set, according to the backend, and Run and the destructor go by
    // which one it is.
    sqlite3* db = nullptr;
    PGconn* pg = nullptr;
    Direct(bool postgres, const std::string& name) {
        if (postgres) {
            pg = PQconnectdb((pgServer + " dbname=" + name).c_str());
            if (PQstatus(pg) != CONNECTION_OK) BenchFail("the direct connection failed");
        } else {
            // Opened without the create flag, so a missing file is an error and not a new empty
            // database. Use must have made the database first.
            if (sqlite3_open_v2(HomePath("db/" + name + ".db").c_str(), &db, SQLITE_OPEN_READWRITE,
                                nullptr) != SQLITE_OK)
                BenchFail("the direct connection failed");
            // The synchronous setting belongs to a connection and is not stored in the file, so it
            // has to be given on each open.
            sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL", nullptr, nullptr,
                         nullptr);
        }
    }
    ~Direct() {
        if (db) sqlite3_close(db);
        if (pg) PQfinish(pg);
    }
    void Run(const std::string& sql) {
        if (pg) {
            PGresult* r = PQexec(pg, sql.c_str());
            ExecStatusType s = PQresultStatus(r);
            PQclear(r);
            if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK)
                BenchFail("a direct statement failed");
        } else if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            BenchFail("a direct statement failed");
        }
    }
};

void DirectInsert(benchmark::State& state, bool pg) {
    std::string name = Use(pg, 0);
    // The same counter as EngineInsert's, since both insert into the same database; neither reuses
    // an id of the other.
    long long& id = nextIds[name];
    Direct d(pg, name);
    for (auto _ : state)
        d.Run("INSERT INTO document (uniqueID, documentName, class) VALUES (" + Blob(pg, ++id) +
              ", 'x', 1)");
    state.SetItemsProcessed(state.iterations());
}

// The statement the engine builds for the criteria, with the row limit of
// a search for 10 rows.
std::string SearchText(bool pg, bool byId, long long n) {
    return "SELECT uniqueID, documentName, class\n      FROM document\n      WHERE (" +
           (byId ? "uniqueID=" + Blob(pg, n) : "documentName='Doc" + std::to_string(n) + "'") +
           ") LIMIT 11";
}

void EngineSearch(benchmark::State& state, bool pg, bool byId) {
    long long rows = state.range(0);
    Use(pg, rows);
    long long i = 0;
    for (auto _ : state) {
        // 7919 shares no factor with 100,000 or 1,000,000, so the searches jump about the table
        // and reach every row before one repeats. With 100,000 rows, i = 0, 1 and 13 give 1, 7920
        // and 2948.
        long long n = 1 + (i++ * 7919) % rows;
        std::string criteria =
            byId ? "uniqueID\r\n=0x" + IdHex(n) : "documentName\r\n=Doc" + std::to_string(n);
        CQString text;
        LONG got = 0, end = 0;
        if (qeRunSearch(criteria.c_str(), "uniqueID\tdocumentName\tclass", 10, &got, &end, text) !=
                0 ||
            got != 1)
            BenchFail("an engine search failed");
        benchmark::DoNotOptimize(text.GetText());
    }
    state.SetItemsProcessed(state.iterations());
}

// A UUID's 16 bytes as the engine writes it: upper-case 8-4-4-4-12.
void AppendUuid(const unsigned char* b, std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i) {
        // Dashes go before bytes 4, 6, 8 and 10, so id 1 becomes
        // 00000000-0000-0000-0000-000000000001.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += hex[b[i] >> 4];
        text += hex[b[i] & 15];
    }
}

void DirectSearch(benchmark::State& state, bool pg, bool byId) {
    long long rows = state.range(0);
    std::string name = Use(pg, rows);
    Direct d(pg, name);
    long long i = 0;
    for (auto _ : state) {
        long long n = 1 + (i++ * 7919) % rows;
        std::string sql = SearchText(pg, byId, n);
        std::string text = "uniqueID\tdocumentName\tclass\r\n";
        int got = 0;
        if (pg) {
            PGresult* r = PQexec(d.pg, sql.c_str());
            // A failed query leaves the loop without a row, and the check of `got` below then
            // reports it.
            for (int row = 0; PQresultStatus(r) == PGRES_TUPLES_OK && row < PQntuples(r); ++row) {
                size_t length = 0;
                // PQexec returns bytea as escaped text, so it is turned back into bytes here, in
                // memory that PQfreemem must release.
                unsigned char* id = PQunescapeBytea(
                    reinterpret_cast<const unsigned char*>(PQgetvalue(r, row, 0)), &length);
                if (id && length == 16) AppendUuid(id, text);
                PQfreemem(id);
                text += '\t';
                text += PQgetvalue(r, row, 1);
                text += '\t';
                text += PQgetvalue(r, row, 2);
                text += "\r\n";
                ++got;
            }
            PQclear(r);
        } else {
            sqlite3_stmt* st = nullptr;
            // Prepared anew for each search, since the value is part of the text; PQexec likewise
            // has the server parse each text.
            sqlite3_prepare_v2(d.db, sql.c_str(), -1, &st, nullptr);
            while (sqlite3_step(st) == SQLITE_ROW) {
                if (sqlite3_column_bytes(st, 0) == 16)
                    AppendUuid(static_cast<const unsigned char*>(sqlite3_column_blob(st, 0)), text);
                text += '\t';
                text += reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
                text += '\t';
                text += std::to_string(sqlite3_column_int(st, 2));
                text += "\r\n";
                ++got;
            }
            sqlite3_finalize(st);
        }
        if (got != 1) BenchFail("a direct search failed");
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void Register(bool pg) {
    const char* b = pg ? "Postgres" : "Sqlite";
    auto name = [&](const char* what) { return std::string(what) + "/" + b; };
    for (auto run : {EngineInsert, DirectInsert})
        benchmark::RegisterBenchmark(
            name(run == EngineInsert ? "EngineInsert" : "DirectInsert").c_str(), run, pg)
            ->UseRealTime()
            ->Repetitions(BenchFlushRepetitions());
    const bool large = std::getenv("TESSARD_BENCH_LARGE") != nullptr;
    for (bool byId : {true, false}) {
        std::string kind = byId ? "ById" : "ByName";
        for (auto run : {EngineSearch, DirectSearch}) {
            // The name before the slash, such as "EngineSearchById", is the one main lists in its
            // pairs, so the two must change together.
            auto* bm = benchmark::RegisterBenchmark(
                name(((run == EngineSearch ? "EngineSearch" : "DirectSearch") + kind).c_str())
                    .c_str(),
                run, pg, byId);
            bm->Arg(100000)->UseRealTime();
            if (large) bm->Arg(1000000);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    return RunEngineBenchmarks(argc, argv,
                               {{"EngineInsert", "DirectInsert"},
                                {"EngineSearchById", "DirectSearchById"},
                                {"EngineSearchByName", "DirectSearchByName"}},
                               Register);
}
