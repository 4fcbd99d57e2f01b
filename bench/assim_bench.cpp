// Phase 1 of volume assimilation (the volume's references read through the
// query engine into the sorted 32-byte table) over 100,000 immigrant rows,
// against a direct SELECT of the same three columns into the same table on
// a connection of the backend's own client library, interleaved in one run,
// on SQLite and (with TESSARD_BENCH_PG) PostgreSQL. The last line is
// "ratio: X", the lower of the backends' direct time / ours. A note gives
// phase 2's documents per second: whole runs (update every reference and
// reconcile every sheet) over a volume of 1,000 documents on SQLite, the
// work items on the Mergers of the real Director and fixed-disk Migrator.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "bench/engine_main.h"
#include "bench/migrant_world.h"
#include "hss/assim.h"
#include "hss/device.h"
#include "hss/director.h"
#include "hss/mednt.h"
#include "hss/migrator.h"
#include "hss/ocache.h"
#include "hss/passport.h"
#include "hss/volcfg.h"
#include "hss/volset.h"
#include "platform/dblib.h"
#include "platform/home.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqstring.h"
#include "tqqe/qeprocess.h"
#include "tqqe/qeschema.h"

namespace {

using engine_bench::pgServer;

constexpr DWORD kReferences = 100000;

// The backend the engine is connected to: -1 for none yet, 0 for SQLite, 1 for PostgreSQL.
int current = -1;
// These three are made by the first Use, shared by both backends from then on and kept until the
// process ends.
VolumeSet* archive = nullptr;
Device* drive = nullptr;
MediaNT* volume = nullptr;

// Creation, the engine's settings and the direct connection all take the name from here, so both
// sides of the comparison read the same database.
std::string Name(bool pg) {
    return engine_bench::DatabaseName(pg ? "assimpg" : "assim");
}

// One connection of the backend's own client library.
class Direct {
  public:
    // Sets either pg_ or db_, never both. SQLite is opened without the create flag, so a missing
    // database fails here instead of being replaced by an empty one.
    explicit Direct(bool pg) : postgres_(pg) {
        if (pg) {
            pg_ = PQconnectdb((pgServer + " dbname=" + Name(pg)).c_str());
            if (PQstatus(pg_) != CONNECTION_OK) BenchFail("the direct connection failed");
        } else if (sqlite3_open_v2(HomePath("db/" + Name(pg) + ".db").c_str(), &db_,
                                   SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            BenchFail("the direct connection failed");
        }
    }
    ~Direct() {
        // The statement goes before its connection: sqlite3_close refuses to close while a
        // prepared statement is still open.
        if (insert_) sqlite3_finalize(insert_);
        if (db_) sqlite3_close(db_);
        if (pg_) PQfinish(pg_);
    }
    // For statements that return no rows: on PostgreSQL a SELECT answers PGRES_TUPLES_OK and would
    // count as a failure.
    void Exec(const std::string& sql) {
        if (postgres_) {
            PGresult* r = PQexec(pg_, sql.c_str());
            if (PQresultStatus(r) != PGRES_COMMAND_OK) BenchFail(PQerrorMessage(pg_));
            PQclear(r);
        } else if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            BenchFail(sqlite3_errmsg(db_));
        }
    }
    // One immigrant row of VOL001 in Archive.
    void InsertReference(const BYTE* id, DWORD shortName, const BYTE* tlm) {
        // One text serves both libraries. SQLite takes $1 to $3 as named parameters and numbers
        // them by first appearance, so their indexes are 1 to 3 as well.
        const char* sql =
            "INSERT INTO immigrant (documentUniqueID, documentShortName, vname, volset, "
            "dateMostRecentUpdate) VALUES ($1, $2, 'VOL001', 'Archive', $3)";
        if (postgres_) {
            // Binary int4 parameters travel in network byte order, so the bytes are reversed on a
            // little-endian host. Short name 7920 is 0x00001EF0; the swap gives 0xF01E0000, which
            // lies in memory as 00 00 1E F0.
            const DWORD big = (shortName >> 24) | ((shortName >> 8) & 0xFF00) |
                              ((shortName << 8) & 0xFF0000) | (shortName << 24);
            const char* values[3] = {reinterpret_cast<const char*>(id),
                                     reinterpret_cast<const char*>(&big),
                                     reinterpret_cast<const char*>(tlm)};
            // Binary values may contain zero bytes, so libpq needs explicit lengths; it ignores
            // them for text parameters.
            const int lengths[3] = {16, 4, 8};
            const int binary[3] = {1, 1, 1};
            const Oid types[3] = {17, 23, 17};  // bytea, int4, bytea
            PGresult* r = PQexecParams(pg_, sql, 3, types, values, lengths, binary, 0);
            if (PQresultStatus(r) != PGRES_COMMAND_OK) BenchFail(PQerrorMessage(pg_));
            PQclear(r);
            return;
        }
        // Prepared on the first row and kept for the rest, so the SQL is parsed once for the whole
        // seeding.
        if (!insert_ && sqlite3_prepare_v2(db_, sql, -1, &insert_, nullptr) != SQLITE_OK)
            BenchFail(sqlite3_errmsg(db_));
        // SQLITE_STATIC makes no copy, so the caller's id and tlm must stay unchanged until the
        // step below has run.
        sqlite3_bind_blob(insert_, 1, id, 16, SQLITE_STATIC);
        // Bound as 64 bits so that a DWORD of 0x80000000 or more stays positive.
        sqlite3_bind_int64(insert_, 2, shortName);
        sqlite3_bind_blob(insert_, 3, tlm, 8, SQLITE_STATIC);
        if (sqlite3_step(insert_) != SQLITE_DONE) BenchFail(sqlite3_errmsg(db_));
        // A statement that has been stepped must be reset before new values can be bound to it for
        // the next row.
        sqlite3_reset(insert_);
    }
    // The volume's references into the table, sorted: the baseline's phase 1.
    void Scan(std::vector<AssimReference>* out) {
        // Empties the table but keeps its capacity, so the memory DirectScan reserved beforehand
        // is used.
        out->clear();
        const char* sql =
            "SELECT documentShortName, documentUniqueID, dateMostRecentUpdate FROM immigrant "
            "WHERE volset = 'Archive' AND vname = 'VOL001'";
        if (postgres_) {
            // The last argument asks for binary results, so the blobs arrive as raw bytes and the
            // integer as four big-endian bytes, with no text to decode.
            PGresult* r = PQexecParams(pg_, sql, 0, nullptr, nullptr, nullptr, nullptr, 1);
            if (PQresultStatus(r) != PGRES_TUPLES_OK) BenchFail("the direct select failed");
            const int rows = PQntuples(r);
            for (int i = 0; i < rows; ++i) {
                // Zeroed first, because the copies below take no more than the column holds: a
                // shorter value leaves zeros behind it, and a longer one is cut to the field's
                // size.
                AssimReference e{};
                const auto* n = reinterpret_cast<const unsigned char*>(PQgetvalue(r, i, 0));
                // Builds the value from the highest byte down, whatever the host's byte order: 00
                // 00 1E F0 gives 7920.
                e.shortName = (DWORD{n[0]} << 24) | (DWORD{n[1]} << 16) | (DWORD{n[2]} << 8) | n[3];
                std::memcpy(&e.id, PQgetvalue(r, i, 1), std::min<int>(16, PQgetlength(r, i, 1)));
                std::memcpy(&e.tlm, PQgetvalue(r, i, 2), std::min<int>(8, PQgetlength(r, i, 2)));
                out->push_back(e);
            }
            PQclear(r);
        } else {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK)
                BenchFail("the direct select failed");
            while (sqlite3_step(st) == SQLITE_ROW) {
                AssimReference e{};
                e.shortName = static_cast<DWORD>(sqlite3_column_int64(st, 0));
                // The blob belongs to the statement and is valid only until the next step, so it
                // is copied into the entry at once.
                std::memcpy(&e.id, sqlite3_column_blob(st, 1),
                            std::min(16, sqlite3_column_bytes(st, 1)));
                std::memcpy(&e.tlm, sqlite3_column_blob(st, 2),
                            std::min(8, sqlite3_column_bytes(st, 2)));
                out->push_back(e);
            }
            sqlite3_finalize(st);
        }
        // Compares short names only. Seed gives every row a different one, so the resulting order
        // is unambiguous.
        std::sort(out->begin(), out->end(), [](const AssimReference& a, const AssimReference& b) {
            return a.shortName < b.shortName;
        });
    }

  private:
    bool postgres_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    PGconn* pg_ = nullptr;
};

// The references of the volume, in an order that the sort has to mend,
// inserted with bound values in one transaction.
void Seed(bool pg) {
    // This connection closes when Seed returns, before Use connects the engine to the same
    // database.
    Direct d(pg);
    // A single transaction commits once; otherwise each of the 100,000 inserts would be a commit
    // of its own.
    d.Exec("BEGIN");
    const BYTE tlm[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (DWORD i = 0; i < kReferences; ++i) {
        BYTE id[16] = {0x5A};
        // The row number fills the last four bytes, which makes every id different.
        std::memcpy(id + 12, &i, 4);
        // 7919 shares no factor with 100,000, so the products modulo 100,000 hit every value once
        // and the short names are 1 to 100,000 without repeats. Rows 0, 1, 2 and 13 get 1, 7920,
        // 15839 and 2948. The largest product, about 792 million, fits in a DWORD.
        d.InsertReference(id, (i * 7919u) % kReferences + 1, tlm);
    }
    d.Exec("COMMIT");
}

void Use(bool pg) {
    if (current == static_cast<int>(pg)) return;
    engine_bench::DisconnectEngine();
    const std::string server = pg ? pgServer : "";
    static bool made[2] = {false, false};
    // Creating and seeding happen once per backend and while the engine is disconnected; later
    // switches only change the settings and reconnect.
    if (!made[pg]) {
        CQString schema;
        qeAppendSchema(pg ? QeDialect::Postgres : QeDialect::Sqlite, schema);
        std::string error;
        if (DbCreateDatabase(server, Name(pg), schema.GetText(), &error) != ERROR_SUCCESS)
            BenchFail(("the database cannot be made: " + error).c_str());
        if (pg) engine_bench::PgCreated(Name(pg));
        Seed(pg);
        made[pg] = true;
    }
    Settings::Database::Name.SetText(Name(pg).c_str());
    Settings::Database::SQLServer.SetText(server.c_str());
    Settings::Database::UserName.SetText("");
    if (qeConnect(nullptr, nullptr, TRUE) != 0) BenchFail("the engine cannot connect");
    // Runs after the first successful qeConnect only. A later switch of backend keeps these
    // objects and changes just the database behind them.
    if (!volume) {
        archive = new VolumeSet("Archive");
        drive = new Device(DEVICE_FIXED_DISK, nullptr, "E:", "\\BVServer\0-\0");
        volume = new MediaNT("VOL001", archive, SpaceRecord{}, VOLCFG_NO_IMAGE, FILETIME{}, TRUE);
        archive->AddVolume(volume, TRUE);
        volume->SetState(VOLUME_STATE_MOUNTED, drive);
    }
    current = pg;
}

// Times ScanDatabase alone. A new agent is made for each iteration with the clock stopped, so no
// table from an earlier scan is reused and parsing the request is not counted.
void EngineScan(benchmark::State& state, bool pg) {
    Use(pg);
    const std::string request = AssimilationRequest("VOL001", "Archive", 0x2, nullptr);
    for (auto _ : state) {
        state.PauseTiming();
        // On the heap so that it can be deleted while the clock is stopped; a local object would
        // be destroyed at the end of the timed part.
        auto* agent = new AssimilationAgent;
        DWORD mode = 0;
        if (agent->SetSpec(request.c_str(), mode) != 0) BenchFail("the request was refused");
        state.ResumeTiming();
        // The count is checked along with the status, because a scan that lost rows would look
        // faster than it is.
        if (agent->ScanDatabase() != 0 || agent->GetReferenceCount() != kReferences)
            BenchFail("phase 1 failed");
        state.PauseTiming();
        delete agent;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kReferences);
}

void DirectScan(benchmark::State& state, bool pg) {
    Use(pg);
    Direct d(pg);
    std::vector<AssimReference> table;
    // The capacity comes from the AssimInitAlloc setting and is reserved before the clock starts,
    // so allocating it is not part of the figure.
    table.reserve(Settings::HSM::AssimInitAlloc.GetNumber());
    for (auto _ : state) {
        d.Scan(&table);
        if (table.size() != kReferences) BenchFail("the direct select missed rows");
        benchmark::DoNotOptimize(table.data());
        state.PauseTiming();
        // Swapping with an empty vector really releases the memory, which clear would not. Each
        // iteration thus starts with a newly reserved table, as each engine scan starts with a new
        // agent.
        std::vector<AssimReference>().swap(table);
        table.reserve(Settings::HSM::AssimInitAlloc.GetNumber());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kReferences);
}

// ---- Phase 2 ----

constexpr DWORD kDocuments = 1000;
// Both kinds of work are requested, so every document has its reference updated and its sheet
// reconciled in each run.
constexpr DWORD kPhase2Flags = ASSIM_UPDATE_ALL | ASSIM_RECONCILE_SHEETS;

// A volume of its own (ASM001 on F:, in the set Primary) with its documents
// saved through their migrants, the object cache and the engine that runs
// the work items; made once, in the embedded database.
struct Phase2World {
    // Prepares everything a run needs, in order: the connection, accounts and volume, then the
    // cache, the Director and the Migrator's thread, and last the documents saved through them. A
    // failing step ends the program. The members below are constructed before this body, and
    // Phase2Run has already connected to SQLite by then.
    Phase2World() {
        Use(false);
        BenchCheck(LoadTwoLevelAccounts(&directory), "LoadAccounts");
        BenchPrepareVolume(drive, volume, primary);
        volume.SetCabinetDevice(&drive);
        SetMigrantFactory(MakeMigrant);
        cache = std::make_unique<OCache>(1024, 0);
        InstallPassports();
        BenchCheck(StartEngineDirector(4), "the Director");
        migrator = new EngineMigrator(nullptr, 2);
        SetFixedDiskMigrator(migrator);
        BenchCheck(static_cast<LONG>(migrator->Init()), "the fixed-disk Migrator");
        BenchCheck(static_cast<LONG>(migrator->Start()), "the Migrator's thread");
        const std::string image(4000, 'i');
        for (DWORD n = 1; n <= kDocuments; ++n) {
            const Uuid id = BenchDocumentId(n, 0xA5);
            CProp sheet = BenchSheet(id);
            auto* m = static_cast<Migrant*>(cache->Acquire(id, OCACHE_MIGRANT));
            // HSM_ERROR_NOT_STORED is the expected answer, since the document is new; any other,
            // success included, means the id was already known or the call failed.
            if (m->Initialize(&sheet, TRUE) != HSM_ERROR_NOT_STORED)
                BenchCheck(HSM_ERROR_GENERAL, "a new document");
            BenchMigrantSave(m, IntentCreate, image, std::string(600, 'p'));
            // The property file is written under the short name of the level 0 copy, so this has
            // to follow the save.
            Immigrant* copy = m->GetImmigrantAtLevel(0);
            if (!copy) BenchCheck(HSM_ERROR_GENERAL, "the saved copy");
            // The property file holds the sheet the run reads.
            BenchCheck(volume.WritePropertyFile(copy->GetShortName(), sheet, FALSE),
                       "a property file");
            cache->Remove(m);
        }
    }
    TwoLevelCompartments directory;
    VolumeSet primary{"Primary"};
    BenchFolderDrive drive{"F:", 0x2468ACE0};
    // Takes the address of primary, so it must stay declared after it: members are constructed in
    // the order of declaration and destroyed in reverse.
    MediaNT volume{"ASM001", &primary, SpaceRecord{}, VOLCFG_NO_IMAGE, FILETIME{}, TRUE};
    std::unique_ptr<OCache> cache;
    EngineMigrator* migrator = nullptr;
};
// Made by the first Phase2Run and never deleted, so the documents and threads serve every
// repetition.
Phase2World* phase2 = nullptr;

// Unlike EngineScan, this times the agent's whole life: construction, SetSpec, DoWork and
// destruction. Building the world happens before the loop and is not counted.
void Phase2Run(benchmark::State& state) {
    // Interleaved repetitions may have left the engine on PostgreSQL, while the documents exist
    // only in the SQLite database.
    Use(false);
    if (!phase2) phase2 = new Phase2World;
    const std::string request = AssimilationRequest("ASM001", "Primary", kPhase2Flags, nullptr);
    for (auto _ : state) {
        AssimilationAgent agent;
        DWORD mode = 0;
        if (agent.SetSpec(request.c_str(), mode) != 0) BenchFail("the request was refused");
        BenchCheck(static_cast<LONG>(agent.DoWork()), "the assimilation");
        if (agent.GetCounters().onVolume != kDocuments) BenchFail("documents were missed");
    }
    state.SetItemsProcessed(state.iterations() * kDocuments);
}

// Both names end in the same backend, so the reporter pairs AssimPhase1/Sqlite with
// DirectSelect/Sqlite, and the closing part of main looks the figures up by these exact names.
void Register(bool pg) {
    const char* b = pg ? "Postgres" : "Sqlite";
    benchmark::RegisterBenchmark((std::string("AssimPhase1/") + b).c_str(), EngineScan, pg)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("DirectSelect/") + b).c_str(), DirectScan, pg)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace engine_bench;
    // Zero means that no backend has given a ratio yet.
    double lowest = 0;
    const int status = RunBenchmarks(
        argc, argv, {{"AssimPhase1", "DirectSelect"}},
        [] {
            // Runs once RunBenchmarks has made the temporary home, and before any benchmark
            // starts.
            OpenServiceInstance("TessardBench");
            Settings::Debug::AssimCrash.SetText("false");
            // An unset or empty variable leaves pgServer as it was; while that is empty, only the
            // SQLite cases are registered.
            if (const char* pg = getenv("TESSARD_BENCH_PG")) pgServer = pg;
            Register(false);
            benchmark::RegisterBenchmark("AssimPhase2/Sqlite", Phase2Run)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
            if (!pgServer.empty()) {
                DropStalePgDatabases();
                Register(true);
            }
        },
        [&] {
            for (const char* b : {"Sqlite", "Postgres"}) {
                // BenchSeconds has figures only while this teardown runs, because RunBenchmarks
                // drops its reporter afterwards. It returns 0 for a case that was filtered out or
                // failed, and such a backend is skipped.
                const double ours = BenchSeconds(std::string("AssimPhase1/") + b);
                const double direct = BenchSeconds(std::string("DirectSelect/") + b);
                if (ours <= 0 || direct <= 0) continue;
                // Direct over ours, so higher is better: 50 ms direct against 40 ms ours gives
                // 1.25. With 1.25 on one backend and 0.90 on the other, lowest ends as 0.90.
                const double ratio = direct / ours;
                std::printf("phase 1 over %u references on %s: %.1f ms, direct %.1f ms\n",
                            kReferences, b, ours * 1000, direct * 1000);
                if (lowest == 0 || ratio < lowest) lowest = ratio;
            }
            const double run = BenchSeconds("AssimPhase2/Sqlite");
            if (run > 0)
                std::printf(
                    "note: phase 2 over %u documents on Sqlite: %.0f documents per second "
                    "(AssimWork %u, update all and reconcile)\n",
                    kDocuments, kDocuments / run, Settings::HSM::AssimWork.GetNumber());
            // Comes before the drops, since PostgreSQL refuses to drop a database that still has a
            // session connected.
            DisconnectEngine();
            if (pgDatabases.empty()) return;
            if (PGconn* c = PgServer()) {
                for (const std::string& name : pgDatabases) PgDrop(c, name);
                PQfinish(c);
            }
        });
    // Printed after RunBenchmarks has returned, so it follows the ratio lines of the pairs. It
    // reads 0.00 when no backend had both figures.
    std::printf("ratio: %.2f\n", lowest);
    return status;
}
