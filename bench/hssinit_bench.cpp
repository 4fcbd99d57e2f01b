// Storage start-up level 2 over 10,000 VOLUME rows (each row a volume in its
// set) against a direct SELECT of the same eleven columns, both in a child
// process per repetition (a level runs once per process), on SQLite and,
// when TESSARD_BENCH_PG holds a PostgreSQL connection text, on that server.
// The child that brings level 2 up also measures the memory each volume
// costs (resident set growth over the rows), printed before the ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/engine_main.h"
#include "hss/hssinit.h"
#include "hss/volrow.h"
#include "platform/dblib.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqstring.h"
#include "tqqe/qeprocess.h"
#include "tqqe/qeschema.h"
#include "tqqe/qeupdate.h"

namespace {

// The program plays two parts. The parent writes the registry keys, builds one database per
// backend, and starts itself again for each timed iteration; the child does one job and answers
// through its exit status and standard output. The database is ready before its cases are
// registered, so no set-up is timed. The child receives the job, the database name and the server
// as arguments and makes its own connection. The closing step prints the memory figures the cases
// left behind and drops the PostgreSQL databases.
constexpr int kRows = 10000;
constexpr char kService[] = "TessardBench";
constexpr char kColumns[] =
    "ledger, dateMostRecentUpdate, lastShortName, clusterSize, volSer, name, volumeSet, "
    "cabinetName, cabinetLocation, assimState, lastWritten";

// The path of this program, set in main before the benchmarks run because Child starts it again.
std::string self;
// Keyed by backend name; StorageLevel2 fills it and the closing step prints it.
std::map<std::string, double> memoryPerVolume;

// The second number in statm counts resident pages, taken here as 4096 bytes each: 2,500 pages
// give 10,240,000 bytes. Both numbers stay 0 if the file cannot be read.
long ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * 4096;
}

// The path is relative to the service's own key, and an empty path means that key itself. Every
// value is written as text.
void Key(const std::string& path, const std::vector<std::pair<std::string, std::string>>& texts) {
    HKEY key = nullptr;
    const std::string full = "SYSTEM\\CurrentControlSet\\Services\\" + std::string(kService) +
                             (path.empty() ? "" : "\\" + path);
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, full.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
        BenchFail("registry");
    // The size includes the terminating zero, so "FixedDisk" is stored as 10 bytes.
    for (const auto& [name, text] : texts)
        RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>(text.size() + 1));
    RegCloseKey(key);
}

// Level 1's configuration: one set, a fixed-disk compartment whose one drive
// is disabled (level 2 starts no drive), the two accounts.
void WriteRegistry() {
    Key("HSM\\Volsets\\Primary", {{"VolCfgDir", "\\"}});
    Key("HSM\\Compartments\\Primary", {{"Type", "FixedDisk"}});
    HKEY drives = nullptr;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                    ("SYSTEM\\CurrentControlSet\\Services\\" + std::string(kService) +
                     "\\HSM\\Compartments\\Primary\\Drives")
                        .c_str(),
                    0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &drives, nullptr);
    // A list of three strings, "\Store", "-" and "Disabled". The literal's own terminator supplies
    // the empty string that ends a REG_MULTI_SZ, so sizeof gives 7 + 2 + 9 + 1 = 19 bytes; strlen
    // would stop after the first string.
    const char drive[] = "\\Store\0-\0Disabled\0";
    RegSetValueExA(drives, "C:", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(drive),
                   sizeof drive);
    RegCloseKey(drives);
    for (const char* account : {"Belvorane", "Default"}) {
        HKEY key = nullptr;
        RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                        ("SYSTEM\\CurrentControlSet\\Services\\" + std::string(kService) +
                         "\\HSM\\Accounts\\" + account)
                            .c_str(),
                        0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
        const DWORD id = std::strcmp(account, "Belvorane") == 0 ? 0 : 1;
        RegSetValueExA(key, "ID", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&id), sizeof id);
        RegCloseKey(key);
        Key(std::string("HSM\\Accounts\\") + account + "\\Level0",
            {{"Compartment", "Primary"}, {"Volset", "Primary"}});
    }
}

// Runs one statement and fetches each row of each result without keeping any. For the direct
// SELECT this draining is the work being timed, since the rows must all reach the client.
bool Exec(DBPROCESS* p, const std::string& sql) {
    if (dbcmd(p, sql.c_str()) != SUCCEED || dbsqlexec(p) != SUCCEED) return false;
    while (dbresults(p) == SUCCEED)
        while (dbnextrow(p) != NO_MORE_ROWS) {
        }
    return true;
}

// Null means that either the connection or the switch to the database failed. An empty server text
// selects SQLite, as in MakeDatabase. The login record is needed only for dbopen and is freed
// straight after it.
DBPROCESS* Open(const std::string& server, const std::string& name) {
    LOGINREC* login = dblogin();
    DBPROCESS* p = dbopen(login, server.c_str());
    dbfreelogin(login);
    if (p == nullptr || dbuse(p, name.c_str()) != SUCCEED) return nullptr;
    return p;
}

// The database of one backend with its rows: one written by the engine as a
// volume writes it, the others copied from it under their own names.
std::string MakeDatabase(bool pg) {
    const std::string name = engine_bench::DatabaseName(pg ? "pgvol" : "sqvol");
    const std::string server = pg ? engine_bench::pgServer : "";
    CQString schema;
    qeAppendSchema(pg ? QeDialect::Postgres : QeDialect::Sqlite, schema);
    std::string error;
    if (DbCreateDatabase(server, name, schema.GetText(), &error) != ERROR_SUCCESS)
        BenchFail(("the database cannot be made: " + error).c_str());
    // Noted as soon as the database exists, so that the closing step knows to drop it.
    if (pg) engine_bench::PgCreated(name);
    Settings::Database::Name.SetText(name.c_str());
    Settings::Database::SQLServer.SetText(server.c_str());
    Settings::Database::UserName.SetText("");
    if (qeConnect(nullptr, nullptr, TRUE) != 0) BenchFail("the engine cannot connect");
    VolumeRow row;
    row.name = "V0";
    row.volset = "Primary";
    row.clusterSize = 4096;
    std::string values;
    if (VolumeRowValues(row, &values) != 0 || qeInsert(values.c_str()) != 0)
        BenchFail("the first VOLUME row");
    // The engine has written its one row, V0; the direct connection opened next does the copying.
    engine_bench::DisconnectEngine();
    DBPROCESS* p = Open(server, name);
    if (p == nullptr) BenchFail("a direct connection");
    // The select list follows the order of kColumns, with the name replaced by 'V' and the number,
    // so each copy differs from V0 in its name alone.
    const std::string copy = std::string("INSERT INTO volume (") + kColumns + ") SELECT " +
                             "ledger, dateMostRecentUpdate, lastShortName, clusterSize, volSer, " +
                             "'V' || i, volumeSet, cabinetName, cabinetLocation, assimState, " +
                             "lastWritten FROM volume, ";
    // V0 already counts as a row, so the numbers run from 1 to kRows - 1: V1 to V9999 beside V0
    // make 10,000. The WHERE limits the source to V0, giving exactly one copy per number.
    const std::string numbers =
        pg ? "generate_series(1, " + std::to_string(kRows - 1) + ") AS i WHERE name = 'V0'"
           : "n WHERE name = 'V0'";
    // PostgreSQL takes its numbers from generate_series, while SQLite gets them from a recursive
    // query that has to stand before the INSERT.
    const std::string sql =
        pg ? copy + numbers
           : "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                 std::to_string(kRows - 1) + ") " + copy + numbers;
    if (!Exec(p, sql)) BenchFail("copying the VOLUME rows");
    dbclose(p);
    return name;
}

// Runs this program as the child of one repetition; its status.
int Child(const char* what, const std::string& database, bool pg, std::string* out) {
    SpawnOptions options;
    // Output goes to a file that is read only after the child has ended, so it is complete by
    // then.
    options.stdout_path = std::string(BenchHome()) + "/child.out";
    options.environment = {"TessardServiceName=" + std::string(kService)};
    // The "-" stands for SQLite's empty server text; RunChild turns it back.
    HANDLE p = SpawnProcess({self, what, database, pg ? engine_bench::pgServer : "-"}, options);
    // -1 means that no child started, apart from RunChild's own statuses 0, 2 and 3.
    if (p == nullptr) return -1;
    WaitForProcess(p, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(p, &code);
    CloseHandle(p);
    std::ifstream in(options.stdout_path);
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return static_cast<int>(code);
}

// The time covers the whole child, process start and connection included. DirectVolumeSelect
// carries the same kind of overhead, so the two can be compared.
void StorageLevel2(benchmark::State& state, std::string database, bool pg) {
    double bytes = 0;
    for (auto _ : state) {
        std::string out;
        if (Child("--level2", database, pg, &out) != 0) BenchFail(("level 2: " + out).c_str());
        bytes = std::atof(out.c_str());
    }
    // Each iteration overwrites the figure, so the last child's is kept.
    memoryPerVolume[pg ? "Postgres" : "Sqlite"] = bytes;
}

void DirectVolumeSelect(benchmark::State& state, std::string database, bool pg) {
    for (auto _ : state) {
        std::string out;
        if (Child("--select", database, pg, &out) != 0) BenchFail(("select: " + out).c_str());
    }
}

// Real time is used because the work happens in another process, which this one's CPU time would
// miss. The count is fixed at three iterations, hence three children per case.
void Register(bool pg) {
    const std::string database = MakeDatabase(pg);
    const char* b = pg ? "Postgres" : "Sqlite";
    benchmark::RegisterBenchmark((std::string("StorageLevel2/") + b).c_str(), StorageLevel2,
                                 database, pg)
        ->UseRealTime()
        ->Iterations(3);
    benchmark::RegisterBenchmark((std::string("DirectVolumeSelect/") + b).c_str(),
                                 DirectVolumeSelect, database, pg)
        ->UseRealTime()
        ->Iterations(3);
}

// The child's two jobs: level 2, printing the bytes each volume costs, or
// the direct SELECT of the level's columns.
int RunChild(const char* what, const char* database, const char* server) {
    const std::string pgServer = std::strcmp(server, "-") == 0 ? "" : server;
    if (std::strcmp(what, "--select") == 0) {
        DBPROCESS* p = Open(pgServer, database);
        if (p == nullptr) return 2;
        const bool ok = Exec(p, std::string("SELECT ") + kColumns + " FROM volume");
        dbclose(p);
        return ok ? 0 : 3;
    }
    OpenServiceInstance(kService);
    Settings::Database::Name.SetText(database);
    Settings::Database::SQLServer.SetText(pgServer.c_str());
    Settings::Database::UserName.SetText("");
    if (qeConnect(nullptr, nullptr, TRUE) != 0) return 2;
    // Taken after connecting, so the connection's memory is not charged to the volumes.
    const long before = ResidentBytes();
    if (hssInit(HSS_LEVEL_VOLUMES) != 0) return 3;
    // Growth spread over the rows: 5,000,000 bytes more would print 500. The parent reads this
    // line with atof.
    std::printf("%.0f\n", static_cast<double>(ResidentBytes() - before) / kRows);
    // _Exit does not flush the stdio buffers, so without this the figure would be lost.
    std::fflush(stdout);
    // The volumes live until the process ends, as they do in the server.
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    // Child passes exactly three arguments, the first beginning with "--". This is tested before
    // RunBenchmarks so that a child does its one job instead of starting the benchmarks again.
    if (argc == 4 && std::strncmp(argv[1], "--", 2) == 0)
        return RunChild(argv[1], argv[2], argv[3]);
    self = ModulePath();
    return RunBenchmarks(
        argc, argv, {{"StorageLevel2", "DirectVolumeSelect"}},
        [] {
            OpenServiceInstance(kService);
            WriteRegistry();
            if (const char* pg = getenv("TESSARD_BENCH_PG")) engine_bench::pgServer = pg;
            Register(false);
            if (!engine_bench::pgServer.empty()) {
                // Leftovers of ended runs go before this run makes its own PostgreSQL database.
                engine_bench::DropStalePgDatabases();
                Register(true);
            }
        },
        [] {
            for (const auto& [backend, bytes] : memoryPerVolume)
                std::printf("memory per volume at level 2 (%s): %.0f bytes\n", backend.c_str(),
                            bytes);
            if (engine_bench::pgDatabases.empty()) return;
            if (PGconn* c = engine_bench::PgServer()) {
                for (const std::string& name : engine_bench::pgDatabases)
                    engine_bench::PgDrop(c, name);
                PQfinish(c);
            }
        });
}
