// Documents stored per second through the engine (CProp::Store: the row,
// two keywords, a user field, an import source and a descriptor looked up
// among the segments) against the same statements sent straight to the
// backend in one transaction (the segment looked up by size and compared
// chunk by chunk, as a program without the engine would), with the same
// journal and flush settings, on the embedded SQLite and, when
// TESSARD_BENCH_PG names a connection string, on PostgreSQL. Times are
// wall-clock.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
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

using engine_bench::pgServer;

// -1 before the first Use, then 0 for SQLite or 1 for PostgreSQL, the values of `pg` as an int.
int current = -1;
// Shared by both sides and both backends and not reset, so no id is used twice in a run.
long long nextId = 0;

// The parts add up to 20 + 12 + 12 + 16 + 12 = 72 bytes. That is more than one 64-byte chunk, so
// PutSegment has two chunks to write and to compare.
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
    return engine_bench::DatabaseName(pg ? "storepg" : "store");
}

void Use(bool pg) {
    if (current == static_cast<int>(pg)) return;
    engine_bench::DisconnectEngine();
    std::string server = pg ? pgServer : "";
    // Outlives the calls, so returning to a backend used before reconnects to its database and
    // does not make it again.
    static bool made[2] = {false, false};
    if (!made[pg]) {
        CQString schema;
        qeAppendSchema(pg ? QeDialect::Postgres : QeDialect::Sqlite, schema);
        std::string error;
        if (DbCreateDatabase(server, Name(pg), schema.GetText(), &error) != ERROR_SUCCESS)
            BenchFail(("the database cannot be made: " + error).c_str());
        if (pg) engine_bench::PgCreated(Name(pg));
        made[pg] = true;
    }
    Settings::Database::Name.SetText(Name(pg).c_str());
    Settings::Database::SQLServer.SetText(server.c_str());
    Settings::Database::UserName.SetText("");
    // DirectStore wraps each document in one transaction, so this setting belongs to what makes
    // the pair comparable. Like the others, it is set before qeConnect.
    Settings::Database::UseTransactions.SetText("yes");
    if (qeConnect(nullptr, nullptr, TRUE) != 0) BenchFail("the engine cannot connect");
    current = pg;
}

Uuid NextUuid() {
    Uuid u = Uuid::Nil();
    long long n = ++nextId;
    // Puts the number in the last eight bytes, lowest byte last: 300 gives bytes[14] = 1 and
    // bytes[15] = 44.
    for (int b = 0; b < 8; ++b) u.bytes[15 - b] = static_cast<BYTE>(n >> (8 * b));
    return u;
}

void EngineStore(benchmark::State& state, bool pg) {
    Use(pg);
    std::vector<BYTE> sd = Descriptor();
    // Filled once outside the timed loop; an iteration changes just the two ids. The values must
    // match the literals in DirectStore, or the two sides would store different documents.
    CProp p;
    p.SetClass(1);
    p.SetDocumentName("Invoice");
    // The form feed separates two keywords, which DirectStore inserts as two rows, 'red' and
    // 'blue'.
    p.SetAllKw("red\fblue");
    p.SetAllUser("Dept=Sales");
    p.SetOriginalPath("C:\\in\\a.tif");
    p.SecurityDescriptor().SetSelfRelative(sd.data(), static_cast<DWORD>(sd.size()));
    for (auto _ : state) {
        Uuid id = NextUuid();
        p.SetUniqueID(id);
        p.SetFamilyID(id);
        if (p.Store(TRUE) != 0) BenchFail("an engine store failed");
    }
    state.SetItemsProcessed(state.iterations());
}

std::string Hex(bool pg, const BYTE* bytes, size_t n) {
    std::string h;
    // Room for two digits and the terminating null. The bytes 0A FF come out as X'0AFF' on SQLite.
    char b[3];
    for (size_t i = 0; i < n; ++i) std::snprintf(b, sizeof b, "%02X", bytes[i]), h += b;
    return pg ? "'\\x" + h + "'::bytea" : "X'" + h + "'";
}

// One connection sending statement texts, each prepared anew, the rows of
// a result handed over as bytes.
class Direct {
  public:
    // postgres_ is set in the initializer list because the constructor body already calls Run,
    // which branches on it.
    explicit Direct(bool pg) : postgres_(pg) {
        if (pg) {
            pg_ = PQconnectdb((pgServer + " dbname=" + Name(pg)).c_str());
            if (PQstatus(pg_) != CONNECTION_OK) BenchFail("the direct connection failed");
        } else {
            if (sqlite3_open_v2(HomePath("db/" + Name(pg) + ".db").c_str(), &db_,
                                SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
                BenchFail("the direct connection failed");
            // As the engine's connections: WAL, every commit flushed.
            Run("PRAGMA journal_mode=WAL");
            // A separate call, since sqlite3_prepare_v2 compiles just the first statement of a
            // text and would leave a second one unrun.
            Run("PRAGMA synchronous=FULL");
        }
    }
    ~Direct() {
        if (db_) sqlite3_close(db_);
        if (pg_) PQfinish(pg_);
    }
    // Runs a statement; the first column of each row as bytes.
    std::vector<std::string> Run(const std::string& sql) {
        std::vector<std::string> rows;
        if (postgres_) {
            // The last argument asks for binary results: bytea arrives as raw bytes, and integers
            // in the form Number decodes. PQexecParams accepts one statement per call, so BEGIN
            // and COMMIT are sent on their own.
            PGresult* r = PQexecParams(pg_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1);
            ExecStatusType s = PQresultStatus(r);
            if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK)
                BenchFail("a direct statement failed");
            for (int i = 0; s == PGRES_TUPLES_OK && i < PQntuples(r); ++i)
                rows.emplace_back(PQgetvalue(r, i, 0), PQgetlength(r, i, 0));
            PQclear(r);
            return rows;
        }
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            BenchFail("a direct statement failed");
        int rc;
        // rc is kept after the loop because a failed step ends it just as the end of the rows
        // does; SQLITE_DONE tells them apart.
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            // Null for an SQL NULL or an empty blob, which becomes an empty string below. For an
            // integer column this call converts the value to text, so the length asked for next is
            // that of the text.
            const char* p = static_cast<const char*>(sqlite3_column_blob(st, 0));
            rows.emplace_back(p ? p : "", sqlite3_column_bytes(st, 0));
        }
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) BenchFail("a direct statement failed");
        return rows;
    }

  private:
    bool postgres_;
    sqlite3* db_ = nullptr;
    PGconn* pg_ = nullptr;
};

// Integers come back as text on SQLite and as 4 big-endian bytes in
// PostgreSQL's binary form.
long long Number(bool pg, const std::string& v) {
    if (!pg) return std::atoll(v.c_str());
    long long n = 0;
    // Takes the most significant byte first: 00 00 01 02 gives 258. An empty value gives 0.
    for (unsigned char c : v) n = (n << 8) | c;
    return n;
}

// The segment holding the descriptor: looked up by size and compared chunk
// by chunk, made when none matches.
long long PutSegment(Direct& d, bool pg, const std::vector<BYTE>& sd) {
    std::string size = std::to_string(sd.size());
    // The size narrows the candidates before any chunk is read. Run hands back all rows at once,
    // so the query inside the loop can use the same connection.
    for (const std::string& id : d.Run("SELECT segmentID FROM segment WHERE size = " + size)) {
        std::string bytes;
        for (const std::string& chunk :
             d.Run("SELECT value FROM segmentChunk WHERE segmentID = " +
                   std::to_string(Number(pg, id)) + " ORDER BY sequenceNumber asc"))
            bytes += chunk;
        // Equal lengths are checked first, so memcmp does not read past a segment whose chunks are
        // incomplete.
        if (bytes.size() == sd.size() && std::memcmp(bytes.data(), sd.data(), sd.size()) == 0)
            return Number(pg, id);
    }
    // MAX gives one row even on an empty table, holding NULL, which Run returns as an empty
    // string; the first segment then gets id 1.
    auto max = d.Run("SELECT MAX(segmentID) FROM segment");
    long long id = (max.empty() || max[0].empty() ? 0 : Number(pg, max[0])) + 1;
    d.Run("INSERT INTO segment (segmentID, size) VALUES (" + std::to_string(id) + ", " + size +
          ")");
    // For 72 bytes this writes chunk 0 with 64 bytes and chunk 1 with the remaining 8. The numbers
    // matter, as the lookup joins the chunks in their order.
    for (size_t at = 0, seq = 0; at < sd.size(); at += 64, ++seq)
        d.Run("INSERT INTO segmentChunk (segmentID, sequenceNumber, value) VALUES (" +
              std::to_string(id) + ", " + std::to_string(seq) + ", " +
              Hex(pg, sd.data() + at, std::min<size_t>(64, sd.size() - at)) + ")");
    return id;
}

void DirectStore(benchmark::State& state, bool pg) {
    Use(pg);
    Direct d(pg);
    std::vector<BYTE> sd = Descriptor();
    // The length is passed explicitly because the single byte is itself zero and would end a C
    // string.
    const std::string zero = Hex(pg, reinterpret_cast<const BYTE*>("\0"), 1);
    const BYTE noTime[8] = {};
    const std::string time = Hex(pg, noTime, 8);
    for (auto _ : state) {
        Uuid id = NextUuid();
        std::string b = Hex(pg, id.bytes, 16);
        // Everything up to COMMIT is one transaction, so a document costs one flush and not one
        // for each statement.
        d.Run("BEGIN");
        d.Run("INSERT INTO userKeyword(nameStyle, name, documentUniqueID)\n      VALUES (" + zero +
              ", 'red', " + b + ")");
        d.Run("INSERT INTO userKeyword(nameStyle, name, documentUniqueID)\n      VALUES (" + zero +
              ", 'blue', " + b + ")");
        d.Run("INSERT INTO userField(nameStyle, name, value, documentUniqueID)\n      VALUES (" +
              zero + ", 'Dept', 'Sales', " + b + ")");
        d.Run(
            "INSERT INTO importSource(pathname, documentUniqueID)\n      VALUES "
            "('C:\\in\\a.tif', " +
            b + ")");
        // Comes before the document's row, which stores the segment's id. The first document on a
        // new database makes the segment; later ones find it and pay for the comparison.
        long long segment = PutSegment(d, pg, sd);
        d.Run(
            "INSERT INTO document(uniqueID, parent, class, dateCreated, dateMostRecentUpdate, "
            "expirationDate, size, pageCount, familyID, targetClass, deleteInProgress, version, "
            "documentName, account, template, createdBy, mostRecentUpdateBy, description, "
            "format, securitySegment)\n      VALUES (" +
            b + ", null, 1, " + time + ", " + time + ", " + time + ", 0, 0, " + b +
            ", 0, 0, 0, 'Invoice', '', '', '', '', '', '', " + std::to_string(segment) + ")");
        d.Run("COMMIT");
    }
    state.SetItemsProcessed(state.iterations());
}

void Register(bool pg) {
    const char* b = pg ? "Postgres" : "Sqlite";
    // main pairs the names by the part before the slash, so a rename has to be made in both
    // places.
    benchmark::RegisterBenchmark((std::string("EngineStore/") + b).c_str(), EngineStore, pg)
        ->UseRealTime()
        ->Repetitions(BenchFlushRepetitions());
    benchmark::RegisterBenchmark((std::string("DirectStore/") + b).c_str(), DirectStore, pg)
        ->UseRealTime()
        ->Repetitions(BenchFlushRepetitions());
}

}  // namespace

int main(int argc, char** argv) {
    return RunEngineBenchmarks(argc, argv, {{"EngineStore", "DirectStore"}}, Register);
}
