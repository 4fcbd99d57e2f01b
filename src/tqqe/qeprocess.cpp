/*
 * Opens the database connections at start-up, lends them to threads and keeps an estimate of free
 * database space. qeConnect builds the global object, whose constructor logs in; the version check
 * and size report follow only if the database was found. Work then borrows records through
 * GetConnection and returns them through ReleaseConnection, which ends the transaction and passes
 * committed segments to the shared cache. Space claims work from the estimate and run the
 * measuring queries, on a pooled connection, only when it looks too small. Raised statuses stop at
 * qeCatch in the free functions, while broken invariants end the process through Fatal.
 */
#include "tqqe/qeprocess.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/errors.h"
#include "tqmisc/lockrank.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"
#include "tqmisc/tqstats.h"
#include "tqqe/qesearch.h"

// Set by the constructor itself rather than by its caller, and cleared again if the login raises
// or the object is destroyed.
CQEProcess* qeProcess = nullptr;

namespace {

constexpr const char* MODULE = "qeprocess";

// The text goes through "%s", so a percent sign in it is not read as a format. Callers rely on
// this not returning and have no recovery path after it.
[[noreturn]] void Fatal(const char* text, unsigned line, LONG status = 0) {
    ErrorPrintf(ErrorThreadRecord(), status, ERR_ALL, 1, MODULE, static_cast<int>(line), "%s",
                text);
    std::abort();  // a fatal report does not return
}

// The same report as Fatal but with the fatal argument 0, so control comes back to the caller.
void Note(const char* text, unsigned line) {
    ErrorPrintf(ErrorThreadRecord(), 0, ERR_ALL, 0, MODULE, static_cast<int>(line), "%s", text);
}

// Kept outside the object so that dbinit runs once per process, even if a second CQEProcess is
// built after the first is gone.
bool dbInitialised = false;

}  // namespace

// Looks the id up by a linear scan. An id not in the table, such as the 0 ReportDatabase keeps
// when its query yields no row, gets the fallback text, so the result is never null. The strings
// are static and must not be freed.
const char* qeSortOrderText(LONG id) {
    static const struct {
        LONG id;
        const char* text;
    } orders[] = {
        {30, "SQL codepage 437, Binary order"},
        {31, "SQL codepage 437, Dictionary order, case-sensitive"},
        {32, "SQL codepage 437, Dictionary order, case-insensitive"},
        {33, "SQL codepage 437, Dictionary order, case-insensitive, uppercase preference"},
        {34, "SQL codepage 437, Dictionary order, case-insensitive, accent-insensitive"},
        {40, "SQL codepage 850, Binary Order"},
        {41, "SQL codepage 850, Dictionary order, case-sensitive"},
        {42, "SQL codepage 850, Dictionary order, case-insensitive"},
        {43, "SQL codepage 850, Dictionary order, case-insensitive, uppercase preference"},
        {44, "SQL codepage 850, Dictionary order, case-insensitive, accent-insensitive"},
        {49, "SQL codepage 850, Strict compatibility with Version 1.x case-insensitive databases"},
        {50, "SQL ISO codepage, Binary order"},
        {51, "SQL ISO codepage, Dictionary order, case-sensitive"},
        {52, "SQL ISO codepage, Dictionary order, case-insensitive"},
        {53, "SQL ISO codepage, Dictionary order, case-insensitive, uppercase preference"},
        {54, "SQL ISO codepage, Dictionary order, case-insensitive, accent-insensitive"},
        {55, "SQL codepage 850, Alternate dictionary order, case-sensitive"},
        {56,
         "SQL codepage 850, Alternate dictionary order, case-insensitive, uppercase preference"},
        {57, "SQL codepage 850, Alternate dictionary order, case-insensitive, accent-insensitive"},
        {58,
         "SQL codepage 850, Scandinavian dictionary order, case-insensitive, uppercase "
         "preference"},
        {59, "SQL codepage 850, Scandinavian dictionary order, case-sensitive"},
        {61, "SQL codepage 850, Alternate dictionary order, case-insensitive"},
    };
    for (const auto& o : orders)
        if (o.id == id) return o.text;
    return "Unknown SQL codepage and/or sort order";
}

// Locks and space settings come first, then the login, then the semaphore and mutex, because the
// semaphore's count is known only once the connections are open.
CQEProcess::CQEProcess(const char* login, const char* password, BOOL notFatal) {
    InitializeCriticalSection(&poolLock_);
    InitializeCriticalSection(&spaceLock_);
    InitializeCriticalSection(&segmentLock_);
    RankCriticalSection(&poolLock_, LockKind::ConnectionPool);
    RankCriticalSection(&spaceLock_, LockKind::SpaceClaims);
    RankCriticalSection(&segmentLock_, LockKind::SegmentCache);
    using namespace Settings::Database;
    // Kinds without a setting here (none and the two reads) keep a need of 0, which ClaimSpace
    // always grants.
    spaceLimit_ = SpaceLimitValue.GetNumber();
    spaceNeeds_[QE_SPACE_CREATE_DOC] = SpaceCreateDoc.GetNumber();
    spaceNeeds_[QE_SPACE_UPDATE_DOC] = SpaceUpdateDoc.GetNumber();
    // The sign is turned: a setting of 5000 becomes a need of -5000, so a delete counts as space
    // given back.
    spaceNeeds_[QE_SPACE_DELETE_DOC] =
        -static_cast<double>(static_cast<LONG>(SpaceDeleteDoc.GetNumber()));
    spaceNeeds_[QE_SPACE_CREATE_IMM] = SpaceCreateImm.GetNumber();
    spaceNeeds_[QE_SPACE_UPDATE_IMM] = SpaceUpdateImm.GetNumber();
    spaceNeeds_[QE_SPACE_DELETE_IMM] =
        -static_cast<double>(static_cast<LONG>(SpaceDeleteImm.GetNumber()));
    // The global is set first: the handlers find the pool's records through
    // it while the login opens them.
    qeProcess = this;
    // Only a raised status is undone here. The semaphore and mutex do not exist yet at this point,
    // so there are no handles to close.
    try {
        databaseExists_ = Login(login, password, notFatal);
    } catch (const QueryEngineException&) {
        // The destructor does not run for a constructor that throws.
        for (const auto& c : connections_)
            if (c->process) dbclose(c->process);
        if (login_) dbfreelogin(login_);
        DeleteCriticalSection(&poolLock_);
        DeleteCriticalSection(&spaceLock_);
        DeleteCriticalSection(&segmentLock_);
        // Cleared before the exception leaves, as the object's memory is about to be released and
        // the global would point into it.
        qeProcess = nullptr;
        throw;
    }
    // One permit for each record that Login left free. The permits and the records with inUse
    // FALSE must stay equal in number, since GetConnection takes a permit as proof that a free
    // record exists.
    freeConnections_ =
        CreateSemaphoreA(nullptr, connectionCount_, std::max<LONG>(connectionCount_, 1), nullptr);
    consumerLine_ = CreateMutexA(nullptr, FALSE, nullptr);
}

// Disconnect comes first because it waits on the semaphore and the mutex that are closed below it.
// A login that raised never gets here; the constructor cleans up for itself.
CQEProcess::~CQEProcess() {
    if (!closed_) Disconnect();
    if (login_) dbfreelogin(login_);
    if (freeConnections_) CloseHandle(freeConnections_);
    if (consumerLine_) CloseHandle(consumerLine_);
    DeleteCriticalSection(&poolLock_);
    DeleteCriticalSection(&spaceLock_);
    DeleteCriticalSection(&segmentLock_);
    if (qeProcess == this) qeProcess = nullptr;
}

// Returns false when the server accepted the login but reported the named database as missing.
// qeConnect then skips the version check and the report, which both need to query it.
bool CQEProcess::Login(const char* loginName, const char* password, BOOL notFatal) {
    using namespace Settings::Database;
    // The handlers go in before the first open, because the loop below decides by the error and
    // message numbers they store.
    dberrhandle(qeErrorHandler);
    dbmsghandle(qeMessageHandler);
    useTransactions_ = qeNamesEqual(Settings::Database::UseTransactions.GetText().c_str(), "yes");
    if (!dbInitialised) {
        dbinit();
        dbInitialised = true;
    }
    std::string user = loginName ? loginName : "";
    std::string secret = password ? password : "";
    // The stored user and password are used only when the caller names no user; otherwise the
    // caller's password goes with the caller's name.
    if (user.empty()) {
        user = UserName.GetText();
        // A value not in protected form, as an older installation wrote it,
        // is taken as it is.
        GetDatabasePassword(&secret);
    }
    login_ = dblogin();
    DBSETLUSER(login_, user.c_str());
    DBSETLPWD(login_, secret.c_str());
    DBSETLAPP(login_, Application.GetText().c_str());
    std::fill(secret.begin(), secret.end(), '\0');
    dbsettime(static_cast<int>(Timeout.GetNumber()));
    dbsetlogintime(static_cast<int>(LoginTimeout.GetNumber()));
    DWORD asked = Settings::Database::ConnectionCount.GetNumber();
    // DB-Library refuses opens beyond its own limit, so the limit is raised, never lowered, to the
    // number asked for.
    if (dbgetmaxprocs() < static_cast<int>(asked)) dbsetmaxprocs(static_cast<int>(asked));
    std::string server = SQLServer.GetText(), name = Name.GetText();

    bool missing = false;
    CQEConnection* spare = qeSpareConnection();
    for (DWORD i = 0; i < asked; ++i) {
        auto c = std::make_unique<CQEConnection>();
        c->Clear();
        // A failed dbopen yields no process to look up, so its errors land in the spare record.
        // Clearing it each round keeps an earlier round's numbers from deciding this one.
        spare->Clear();
        DBPROCESS* p = dbopen(login_, server.c_str());
        if (p != nullptr) {
            c->process = p;
            CQEConnection* record = c.get();
            // The record joins the pool before dbuse runs, so that qeErrorHandler and
            // qeMessageHandler can find it by its process and the test below sees dbuse's message.
            connections_.push_back(std::move(c));
            // A missing database still counts as an open connection, so the login can succeed
            // without it.
            if (dbuse(p, name.c_str()) == SUCCEED || record->serverMessage == DBMSG_NO_DATABASE) {
                if (record->serverMessage == DBMSG_NO_DATABASE) missing = true;
                record->inUse = FALSE;
                record->index = static_cast<WORD>(i);
                // Only records that opened count: one that failed in the
                // middle stays in use and is never handed out.
                ++connectionCount_;
            } else if (record->serverMessage == DBMSG_SUSPECT) {
                Fatal("database must be restored", __LINE__);
            }
            continue;
        }
        // The server has no more connections to give. Those already open are kept and judged after
        // the loop.
        if (spare->serverMessage == DBMSG_NO_CONNECTIONS) break;
        // Both the library's error and the server's message must say so before this is taken as a
        // refused login; any other failed open is fatal. With notFatal set the report returns and
        // the status is raised to the constructor.
        if (spare->dbError == SQLEPWD && spare->serverMessage == DBMSG_LOGIN_FAILED) {
            ErrorPrintf(ErrorThreadRecord(), static_cast<LONG>(QE_LOGIN_FAILED), ERR_ALL,
                        notFatal ? 0 : 1, MODULE, __LINE__, "%s", spare->dbErrorText.GetText());
            qeRaise(QE_LOGIN_FAILED, "'dbopen' failed", MODULE, __LINE__);
        }
        Fatal("'dbopen' failed", __LINE__);
    }
    if (connectionCount_ == 0) Fatal("No SQL Server connections are availble", __LINE__);
    // Callers may ask for two connections at once, and a pool of one could never satisfy them.
    if (connectionCount_ == 1)
        Fatal("Two SQL Connections are required, but only one is avilable", __LINE__);
    if (connectionCount_ < asked)
        ErrorPrintf(ErrorThreadRecord(), 0, ERR_ALL, 0, MODULE, __LINE__,
                    "%d SQL Connections were requested, only %d were obtained",
                    static_cast<int>(asked), static_cast<int>(connectionCount_));
    return !missing;
}

// Takes permits first and picks records second. The statistics are raised before the wait, so
// SqlCurConn also counts threads still waiting for a connection.
void CQEProcess::GetConnection(CQEConnection** slots, int count) {
    if (slots[0] != nullptr) return;
    {
        StatsGuard guard(SqlStatistics.lock);
        SqlStatistics.SqlCurConn += count;
        if (SqlStatistics.SqlCurConn > SqlStatistics.SqlMaxConn)
            SqlStatistics.SqlMaxConn = SqlStatistics.SqlCurConn.load();
    }
    // Only one thread at a time collects permits. Without this, two threads wanting two
    // connections each from a pool of two could take one apiece and wait for each other forever.
    if (WaitForSingleObject(consumerLine_, INFINITE) != WAIT_OBJECT_0)
        Fatal("CQEProcess::GetConnection: Wait in Consumer Line", __LINE__,
              static_cast<LONG>(GetLastError()));
    for (int i = 0; i < count; ++i)
        if (WaitForSingleObject(freeConnections_, INFINITE) != WAIT_OBJECT_0)
            Fatal("CQEProcess::GetConnection: Waiting for Free Connection", __LINE__,
                  static_cast<LONG>(GetLastError()));
    {
        CriticalSectionGuard hold(&poolLock_);
        // The search index moves on past each record taken, so two slots never get the same one.
        // Running off the end means permits and free records no longer agree.
        size_t next = 0;
        for (int s = 0; s < count; ++s) {
            while (next < connections_.size() && connections_[next]->inUse) ++next;
            if (next == connections_.size())
                Fatal("CQEProcess::GetConnection: Could not find connections", __LINE__);
            connections_[next]->inUse = TRUE;
            slots[s] = connections_[next++].get();
        }
    }
    // The line is let go before any statement runs, so a slow BEGIN TRANSACTION does not hold up
    // other threads.
    ReleaseMutex(consumerLine_);
    if (useTransactions_)
        for (int s = 0; s < count; ++s)
            qeExecute(slots[s], "BEGIN TRANSACTION", "allocating connection", FALSE);
}

// Works through every slot even if one fails: the first exception is kept, the connection still
// goes back to the pool, and the throw waits until the end.
void CQEProcess::ReleaseConnection(CQEConnection** slots, int count, BOOL commit) {
    bool failed = false;
    QueryEngineException first(0, "");
    for (int s = 0; s < count; ++s) {
        CQEConnection* c = slots[s];
        // Empty slots and records already free are passed over, so no extra permit is released for
        // them.
        if (c == nullptr || !c->inUse) continue;
        bool committed = commit;
        try {
            // Rows still pending would block the next statement on this connection, so they are
            // cancelled before the limit is reset and the transaction ended.
            if (!c->resultsEnded) qeCancelRows(c);
            // A limit set for a search must not stay on the connection for
            // whoever takes it next.
            qeSetRowCount(c, -1);
            if (useTransactions_)
                qeExecute(c, commit ? "COMMIT TRANSACTION" : "ROLLBACK TRANSACTION",
                          "releasing connection", FALSE);
        } catch (const QueryEngineException& e) {
            if (!failed) first = e;
            failed = true;
            committed = false;
        }
        // Segments of a rolled-back transaction may not exist.
        if (committed) RememberSegments(c);
        // Must happen while the record is still marked in use; once it is free another thread may
        // own it and add its own segments.
        c->segments.clear();
        {
            CriticalSectionGuard hold(&poolLock_);
            c->inUse = FALSE;
        }
        // Released only after inUse is FALSE, so a thread woken by this permit finds the record
        // free.
        ReleaseSemaphore(freeConnections_, 1, nullptr);
        --SqlStatistics.SqlCurConn;
    }
    // Emptied before the throw, so a QeConnectionGuard unwinding from a failed Commit finds no
    // slots and does not release twice.
    for (int s = 0; s < count; ++s) slots[s] = nullptr;
    // A failed commit must reach the caller; a failed rollback has nothing
    // more to lose.
    if (failed && commit) throw first;
}

// The key is built from the byte count, so zero bytes inside a descriptor are part of it. On a
// miss `id` is left untouched.
bool CQEProcess::FindSegment(const BYTE* bytes, DWORD count, DWORD* id) {
    const std::string key(reinterpret_cast<const char*>(bytes), count);
    CriticalSectionGuard hold(&segmentLock_);
    auto it = segments_.find(key);
    if (it == segments_.end()) return false;
    *id = it->second;
    return true;
}

// Moves the byte strings out of the connection's list, which the caller clears straight
// afterwards.
void CQEProcess::RememberSegments(CQEConnection* c) {
    if (c->segments.empty()) return;
    CriticalSectionGuard hold(&segmentLock_);
    for (auto& [bytes, id] : c->segments) {
        // A full cache is emptied as a whole: with 256 entries held, committing two segments
        // leaves just those two. Bytes already present keep the id they have.
        if (segments_.size() >= QE_SEGMENT_CACHE_SIZE) segments_.clear();
        segments_.emplace(std::move(bytes), id);
    }
}

// Returns null for a process not yet in the pool. The records are held by pointer, so the address
// returned stays valid as the list grows.
CQEConnection* CQEProcess::FindConnection(DBPROCESS* process) {
    for (const auto& c : connections_)
        if (c->process == process) return c.get();
    return nullptr;
}

// Collects all the permits and gives none back, so GetConnection must not be called afterwards: it
// would wait forever. A thread still holding a connection must not call this either, since it
// would wait for itself.
void CQEProcess::Disconnect() {
    if (closed_) return;
    // Taking every connection first waits for each one a thread still uses.
    WaitForSingleObject(consumerLine_, INFINITE);
    for (WORD i = 0; i < connectionCount_; ++i) WaitForSingleObject(freeConnections_, INFINITE);
    ReleaseMutex(consumerLine_);
    // Goes over all the records, not just connectionCount_ of them, so a connection that opened
    // but was never handed out is closed too.
    for (const auto& c : connections_) {
        if (c->process) dbclose(c->process);
        c->process = nullptr;
        c->inUse = TRUE;
    }
    closed_ = true;
}

// Ends the process unless exactly one row is found and its text equals QE_DATABASE_VERSION
// character for character. Only the first row's value is kept; further rows are just counted.
void CQEProcess::CheckVersion() {
    CQString value;
    int rows = 0;
    // qeCatch turns a raised status into a result here, so a failed search ends in the same fatal
    // report as an empty one.
    DWORD status = qeCatch([&]() -> DWORD {
        CSearchQuery search;
        DWORD s = search.SearchBegin("", "currentVersion", 2);
        if (s != 0) return s;
        char buffer[80];
        while (search.GetNextRow()) {
            if (++rows == 1 && search.GetColumnValue(qeFindProperty("currentVersion"), buffer))
                value = buffer;
        }
        return 0;
    });
    if (status != 0 || rows == 0) Fatal("No SERVICE record in database", __LINE__);
    if (rows >= 2) Fatal("non-unique SERVICE record in database", __LINE__);
    if (std::strcmp(value.GetText(), QE_DATABASE_VERSION) != 0)
        Fatal("Database version does not match server .EXE version", __LINE__);
}

void CQEProcess::ReportDatabase() {
    double f[8];
    MeasureSpace(f);
    double data = f[1], log = f[2], mixed = f[3], reserved = f[4], freeBytes = f[6];
    // What documents may still use is the free space less the amount set aside. With 200 MB for
    // data, 50 MB free and a limit of 10 MB, it reports 40 MB, or 20 percent. With no data space
    // the percentage prints as 0 rather than dividing by zero.
    double available = freeBytes - spaceLimit_;
    ErrorPrintf(ErrorThreadRecord(), 0, ERR_ALL, 0, MODULE, __LINE__,
                "%s database has %0.1f MB for data and %0.1f MB for log.    %0.1f MB (%0.1f%%) "
                "are available for the Tessard Service.    %0.1f MB of data (%0.1f%%) are in "
                "use.    %0.1f MB are set aside.",
                Settings::Database::Name.GetText().c_str(), data / QE_MB, log / QE_MB,
                available / QE_MB, data > 0 ? available / data * 100 : 0, reserved / QE_MB,
                data > 0 ? reserved / data * 100 : 0, spaceLimit_ / QE_MB);
    if (mixed != 0)
        ErrorPrintf(ErrorThreadRecord(), 0, ERR_ALL, 0, MODULE, __LINE__,
                    "Warning: %0.lf MB are allocated for both data and log space. The Tessard "
                    "Server may not be able to use this space for data.",
                    mixed / QE_MB);
    LONG order = 0;
    DWORD status = qeCatch([&]() -> DWORD {
        CSearchQuery search;
        const QeProperty* criteria[] = {&qePropConfigColumn};
        const QeProperty* output[] = {&qePropValueColumn};
        DWORD s = search.SearchBegin("config\r\n=123\r\n=1123", criteria, 1, "value", output, 1);
        if (s != 0) return s;
        if (search.GetNextRow()) search.GetColumnValue(&qePropValueColumn, &order);
        return 0;
    });
    if (status != 0) {
        ErrorPrintf(ErrorThreadRecord(), static_cast<LONG>(status), ERR_ALL, 1, MODULE, __LINE__,
                    "%s", "Canot retrive configuration from SQL Server's Master database");
        std::abort();
    }
    Note(qeSortOrderText(order), __LINE__);
}

// Fills the array in the order of the query table, which ReportDatabase, ClaimSpace and
// qeMeasureSpace all rely on by index: 6, for one, is the free space. A raised status leaves
// through the guard, which rolls back.
void CQEProcess::MeasureSpace(double figures[8]) {
    using namespace Settings::Database;
    RegValue* queries[8] = {&TotalBytesQuery, &DataBytesQuery, &LogBytesQuery,  &MixedBytesQuery,
                            &ResBytesQuery,   &ResPctQuery,    &FreeBytesQuery, &FreePctQuery};
    static const char* const descriptions[8] = {"Obtaining total allocated space",
                                                "Obtaining data-allocated space",
                                                "Obtaining log-allocated space",
                                                "Obtaining total mixed space",
                                                "Obtaining reserved space",
                                                "Obtaining reserved percentage",
                                                "Obtaining free space",
                                                "Obtaining free percentage"};
    static const char* const binds[8] = {"Binding allocated-total-space-query",
                                         "Binding allocated-data-space-query",
                                         "Binding allocated-log-space-query",
                                         "Binding allocated-mixed-space-query",
                                         "Binding reserved-space-query",
                                         "Binding reserved-percentage-query",
                                         "Binding free-space-query",
                                         "Binding free-percentage"};
    QeConnectionGuard guard;
    CQEConnection* c = guard[0];
    for (int i = 0; i < 8; ++i) {
        figures[i] = 0;
        qeExecute(c, queries[i]->GetText().c_str(), descriptions[i], FALSE);
        // Column 1 is bound straight to the caller's array, so fetching a row is what stores the
        // figure.
        qeCheckResult(c, dbbind(c->process, 1, FLT8BIND, 0, reinterpret_cast<BYTE*>(&figures[i])),
                      binds[i]);
        // The body is empty because the fetch does the work, and reading to the end leaves the
        // connection ready for the next query. Without a row the figure stays 0; with several the
        // last one wins.
        while (qeNextRow(c) == REG_ROW) {
        }
    }
    guard.Commit();
}

// Returns 1 for a granted claim and 0 for a refused one. A granted claim must later be matched by
// ReleaseSpace with the same kind.
int CQEProcess::ClaimSpace(int kind) {
    CriticalSectionGuard hold(&spaceLock_);
    if (kind < 1 || kind > 9) Fatal("invalid space requirement", __LINE__);
    static bool reported = false;
    double need = spaceNeeds_[kind];
    // Measures again only when the estimate would refuse. With a limit of 10, 100 free and 80
    // claimed, a need of 15 leaves 5, so the queries run; if they find 120 free, 25 remain and the
    // claim is granted. freeSpace_ starts at 0, so the first claim with a positive need measures.
    // The lock stays held meanwhile, so other claims and releases wait.
    if (freeSpace_ - claimedSpace_ - need < spaceLimit_) {
        double f[8];
        MeasureSpace(f);
        freeSpace_ = f[6];
    }
    bool granted = need <= 0 || freeSpace_ - claimedSpace_ - need >= spaceLimit_;
    if (granted) {
        // Deletes give space back: their credit is never counted as a
        // claim, so releasing other claims cannot drive the total below 0.
        if (need > 0) claimedSpace_ += need;
        if (reported && 2 * spaceLimit_ > freeSpace_ - claimedSpace_) reported = false;
        return 1;
    }
    // While the flag is set, further refusals return 0 without another report.
    if (!reported) {
        ErrorPrintf(ErrorThreadRecord(), static_cast<LONG>(QE_DATABASE_FULL), ERR_ALL, 0, MODULE,
                    __LINE__, "%s", "");
        reported = true;
    }
    return 0;
}

double CQEProcess::ClaimedSpace() {
    CriticalSectionGuard hold(&spaceLock_);
    return claimedSpace_;
}

// Treats the claimed space as used: the need leaves both the free estimate and the claims. With
// 100 free, 30 claimed and a need of 30, the result is 70 and 0, and the room left is 70 before
// and after. A delete's negative need raises the free estimate instead.
void CQEProcess::ReleaseSpace(int kind) {
    CriticalSectionGuard hold(&spaceLock_);
    if (kind < 1 || kind > 9) Fatal("invalid space requirement", __LINE__);
    double need = spaceNeeds_[kind];
    freeSpace_ -= need;
    if (need > 0) claimedSpace_ -= need;
    if (claimedSpace_ < 0) Fatal("more DB space released than claimed", __LINE__);
}

// The new object is reached only through qeProcess from here on. A status raised after the
// constructor, for example while measuring space, is returned with the object still in place.
DWORD qeConnect(const char* login, const char* password, BOOL notFatal) {
    return qeCatch([&]() -> DWORD {
        auto* p = new CQEProcess(login, password, notFatal);
        if (p->DatabaseExists()) {
            p->CheckVersion();
            p->ReportDatabase();
        }
        return 0;
    });
}

// Does nothing before qeConnect. It closes the connections but keeps the object, so qeProcess
// stays set.
void qeDisconnect() {
    if (qeProcess) qeProcess->Disconnect();
}

// A caller passes null for each figure it does not want. All eight are measured first, so a raised
// status leaves every output unchanged.
DWORD qeMeasureSpace(double* total, double* data, double* log, double* mixed, double* reserved,
                     double* reservedPct, double* freeBytes, double* freePct) {
    return qeCatch([&]() -> DWORD {
        double f[8];
        qeProcess->MeasureSpace(f);
        double* out[8] = {total, data, log, mixed, reserved, reservedPct, freeBytes, freePct};
        for (int i = 0; i < 8; ++i)
            if (out[i]) *out[i] = f[i];
        return 0;
    });
}

int qeClaimSpace(int kind) {
    // A measurement that raises refuses the claim: its failure is recorded,
    // and room that could not be seen is not given.
    int granted = 0;
    qeCatch([&]() -> DWORD {
        granted = qeProcess->ClaimSpace(kind);
        return 0;
    });
    return granted;
}
// Has no qeCatch, unlike the claim: ReleaseSpace runs no query, and a bad kind or a negative total
// is fatal.
void qeReleaseSpace(int kind) {
    qeProcess->ReleaseSpace(kind);
}

// Bits 1 and 2 of the flags choose a local and a network search. Returns 0 for a complete list, 1
// when the buffer was too small for all the names, and -1 for any other result.
int qeEnumServers(DWORD flags, char* buffer, DWORD size, DWORD* count) {
    USHORT mode = 0;
    if (flags & 1) mode |= LOC_SEARCH;
    if (flags & 2) mode |= NET_SEARCH;
    USHORT found = 0;
    // The library takes a 16-bit size, so larger buffers are capped at 65535. A plain cast would
    // turn 70000 into 4464.
    int rc = dbserverenum(mode, buffer, static_cast<USHORT>(std::min<DWORD>(size, 0xFFFF)), &found);
    if (count) *count = found;
    return rc == ENUM_SUCCESS ? 0 : rc == MORE_DATA ? 1 : -1;
}
