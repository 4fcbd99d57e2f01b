// The migration engine's database work at scale, on the virtual clock: for
// 10^3, 10^4, 10^5 and 10^6 documents (document and immigrant rows
// bulk-loaded into the engine's SQLite schema, copies spread over 100
// volumes, min(10^4, N) of them groomed and dirty) and 10^4 stored
// passport rows, the cost of a budget's grooming search (the clean search
// of MaxPassports + 1 rows, as GroomSearch runs it through the query
// engine), a Balance round's searches (delete, then clean), the search
// RestartActive runs over the passport rows and the one ReissueLost runs
// over the groomed dirty copies, and the process's resident set after the
// load. Medians of interleaved repetitions. Per size as well, the mean cost
// of a scheduling decision (a Migrator pass that re-prioritises, or a
// Merger's turn) with min(10^4, N) requests queued over 100 volumes' crowds
// (bench/scheduling_world.h).
//
// Not measured here (printed as "n/a", never estimated): the resident
// migrants against the LRU limit, which need documents with files and live
// passports.
//
// Last line: "scale decision-us <at 10^6> cost-growth <largest 10^6 over
// 10^3 growth of a decision, a GroomSearch and a Balance round> rss-growth
// <10^6 over 10^3>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "bench/scheduling_world.h"
#include "hss/budget.h"
#include "hss/immigrant.h"
#include "hss/passport.h"
#include "platform/clock.h"
#include "platform/dblib.h"
#include "platform/environment.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqstring.h"
#include "tqqe/qeexcept.h"
#include "tqqe/qeprocess.h"
#include "tqqe/qeschema.h"
#include "tqqe/qesearch.h"

namespace {

constexpr DWORD kGroomRows = 21;  // MaxPassports 20, plus one
constexpr long kPassportRows = 10000;
constexpr int kRepetitions = 15;
constexpr int kDecisionRounds = 300;

EngineDirector* director = nullptr;

long ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * 4096;
}

void Exec(DBPROCESS* p, const std::string& sql) {
    if (dbcmd(p, sql.c_str()) != SUCCEED || dbsqlexec(p) != SUCCEED) BenchFail(sql.c_str());
    while (dbresults(p) == SUCCEED)
        while (dbnextrow(p) != NO_MORE_ROWS) {
        }
}

// Rows 1..n of a recursive count, for the bulk loads.
std::string Counting(long n) {
    return "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
           std::to_string(n) + ") ";
}

void Load(const std::string& name, long documents) {
    LOGINREC* login = dblogin();
    DBPROCESS* p = dbopen(login, "");
    dbfreelogin(login);
    if (!p || dbuse(p, name.c_str()) != SUCCEED) BenchFail("open the database");
    const long groomedDirty = std::min(10000L, documents);
    Exec(p, "BEGIN");
    // A 16-byte id and an 8-byte time per row, from its number.
    Exec(p, Counting(documents) +
                "INSERT INTO document (uniqueID, documentName, account, class, deleteInProgress, "
                "dateMostRecentUpdate) SELECT CAST(printf('%016d', x) AS BLOB), 'Scan', "
                "'Default', 1, 0, CAST(printf('%08d', x) AS BLOB) FROM c");
    Exec(p, Counting(documents) +
                "INSERT INTO immigrant (documentUniqueID, readOnly, documentShortName, vname, "
                "dateMostRecentUpdate, dateMostRecentAccess, size, state, accountID, "
                "securitySegment, deleteInProgress, volset, dirty) SELECT "
                "CAST(printf('%016d', x) AS BLOB), 0, x, 'V' || (x % 100), "
                "CAST(printf('%08d', x) AS BLOB), CAST(printf('%08d', x) AS BLOB), 8192, "
                "CASE WHEN x <= " +
                std::to_string(groomedDirty) + " THEN 1 ELSE 0 END, 1, 0, 0, 'Primary', 1 FROM c");
    Exec(p, Counting(kPassportRows) +
                "INSERT INTO passport (immigrantUniqueID, sourceVolSet, sourceVname, "
                "sourceShortName, function, state, schedVolSet, schedVname, destinationVolSet, "
                "destinationVname, destinationShortName, deadline, priority) SELECT "
                "CAST(printf('%016d', x) AS BLOB), 'Primary', 'V' || (x % 100), x, 1, "
                "1 + (x % 2), 'Secondary', 'S' || (x % 100), 'Secondary', 'S' || (x % 100), 0, "
                "CAST(printf('%08d', x) AS BLOB), 256 FROM c");
    Exec(p, "COMMIT");
    Exec(p, "ANALYZE");
    dbclose(p);
}

// One search through the query engine: the rows it returned.
DWORD Search(const CQString& criteria, const char* columns, LONG limit) {
    CQString output(columns);
    output += "\r\n";
    CSearchQuery search;
    DWORD rows = 0;
    const DWORD status = qeCatch([&] {
        if (DWORD begun = search.SearchBegin(criteria.GetText(), output.GetText(), limit))
            return begun;
        while (search.GetNextRow()) ++rows;
        return DWORD{0};
    });
    search.ReleaseConnections();
    if (status != 0) BenchFail("search");
    return rows;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <class F>
double Microseconds(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
        .count();
}

struct Figures {
    double groomSearch = 0, balanceRound = 0, restartSearch = 0, reissueSearch = 0;
    double decision = 0;
    DWORD reissued = 0, restarted = 0;
    long rss = 0;
    double loadSeconds = 0;
};

Figures Measure(long documents) {
    Figures f;
    const std::string name = "sim" + std::to_string(documents);
    CQString schema;
    qeAppendSchema(QeDialect::Sqlite, schema);
    std::string error;
    if (DbCreateDatabase("", name, schema.GetText(), &error) != ERROR_SUCCESS)
        BenchFail(error.c_str());
    const auto start = std::chrono::steady_clock::now();
    Load(name, documents);
    f.loadSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Settings::Database::Name.SetText(name.c_str());
    Settings::Database::SQLServer.SetText("");
    if (qeConnect(nullptr, nullptr, TRUE) != 0) BenchFail("connect");
    f.rss = ResidentBytes();

    CQString clean, remove;
    if (Budget::GroomCriteria("Primary", 1, BUDGET_CLEAN, 0, &clean) != 0 ||
        Budget::GroomCriteria("Primary", 1, BUDGET_DELETE, 0, &remove) != 0)
        BenchFail("criteria");
    CQString reissue(
        "immigrantState\timmigrantDirty\timmigrantVolset\timmigrantTLA\r\n=1\t=1\t=Primary\t>"
        "0x0000000000000000\r\n");
    CQString restart("passportState\r\n=2\r\n=1\r\n");
    std::vector<double> g, b, r, s;
    for (int i = 0; i < kRepetitions; ++i) {
        // Interleaved, so a slow moment falls on every figure alike.
        g.push_back(Microseconds([&] { Search(clean, IMMIGRANT_ROW_COLUMNS, kGroomRows); }));
        b.push_back(Microseconds([&] {
            Search(remove, IMMIGRANT_ROW_COLUMNS, kGroomRows);
            Search(clean, IMMIGRANT_ROW_COLUMNS, kGroomRows);
        }));
        r.push_back(
            Microseconds([&] { f.restarted = Search(restart, PASSPORT_ROW_COLUMNS, 0x7FFFFFFF); }));
        s.push_back(
            Microseconds([&] { f.reissued = Search(reissue, IMMIGRANT_ROW_COLUMNS, 0x7FFFFFFF); }));
    }
    // The decisions touch no database: their load is the requests queued.
    std::vector<double> us;
    int rounds = 0;
    scheduling_world::RunDecisions(
        director, static_cast<int>(std::min(10000L, documents)),
        [&] { return rounds++ < kDecisionRounds; }, &us);
    double sum = 0;
    for (double v : us) sum += v;
    f.decision = us.empty() ? 0 : sum / static_cast<double>(us.size());
    f.groomSearch = Median(g);
    f.balanceRound = Median(b);
    f.restartSearch = Median(r);
    f.reissueSearch = Median(s);
    qeDisconnect();
    delete qeProcess;
    qeProcess = nullptr;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<long, Figures> figures;
    return RunBenchmarks(
        argc, argv, {},
        [&] {
            SetEnvironmentVariableA(Settings::kServiceNameVariable, "TessardSim");
            Settings::HSM::MigrationThreads.SetNumber(0);
            Settings::HSM::ReprioritizeInterval.SetNumber(30);
            director = new EngineDirector();
            SetDirector(director);
            // No Mergers: this thread takes their turns.
            if (director->Start(0) != 0) BenchFail("the Director's Start");
            ScopedVirtualClock clock;
            long top = 1000000;
            if (const char* limit = std::getenv("TESSARD_SIM_MAX")) top = std::atol(limit);
            for (long n = 1000; n <= top; n *= 10) {
                const Figures f = Measure(n);
                figures[n] = f;
                std::printf(
                    "documents %ld: load %.1f s, GroomSearch %.0f us, Balance round %.0f us, "
                    "RestartActive search %.0f us (%lu rows), ReissueLost search %.0f us (%lu "
                    "rows), RSS %.1f MB, decision %.1f us, resident migrants n/a\n",
                    n, f.loadSeconds, f.groomSearch, f.balanceRound, f.restartSearch,
                    static_cast<unsigned long>(f.restarted), f.reissueSearch,
                    static_cast<unsigned long>(f.reissued), f.rss / 1048576.0, f.decision);
                std::fflush(stdout);
            }
        },
        [&] {
            if (figures.count(1000) == 0 || figures.count(1000000) == 0) {
                std::printf(
                    "scale decision-us n/a cost-growth n/a rss-growth n/a (10^6 not run)\n");
                return;
            }
            const Figures& low = figures[1000];
            const Figures& high = figures[1000000];
            const double growth =
                std::max({high.groomSearch / low.groomSearch, high.balanceRound / low.balanceRound,
                          high.decision / low.decision});
            std::printf("scale decision-us %.1f cost-growth %.2f rss-growth %.2f\n", high.decision,
                        growth, static_cast<double>(high.rss) / static_cast<double>(low.rss));
        });
}
