// CQEProcess: the query engine's one global object. It logs in, holds the
// pool of open connections, hands them out one or two at a time (wrapped in
// a transaction when the settings ask), checks the database's version at
// start, reports its size and sort order, and accounts for the database
// space that document operations claim. Thread-safe: the pool is guarded
// by the consumer-line mutex, the free-connection semaphore and the pool
// lock, taken in that order; the space account by its own lock.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/sync.h"
#include "tqqe/qedblib.h"

// Space kinds of qeClaimSpace and qeReleaseSpace.
constexpr int QE_SPACE_NONE = 1;
constexpr int QE_SPACE_CREATE_DOC = 2;
constexpr int QE_SPACE_UPDATE_DOC = 3;
constexpr int QE_SPACE_READ_DOC = 4;
constexpr int QE_SPACE_DELETE_DOC = 5;
constexpr int QE_SPACE_CREATE_IMM = 6;
constexpr int QE_SPACE_UPDATE_IMM = 7;
constexpr int QE_SPACE_READ_IMM = 8;
constexpr int QE_SPACE_DELETE_IMM = 9;

constexpr const char* QE_DATABASE_VERSION = "2.00";
// Distinct descriptors whose segment ids the process keeps; it starts again
// when full.
constexpr size_t QE_SEGMENT_CACHE_SIZE = 256;
constexpr double QE_MB = 1048576.0;

class CQEProcess {
  public:
    // The login of qeConnect; raises 13327 for a refused login in
    // administrator mode (notFatal).
    CQEProcess(const char* login, const char* password, BOOL notFatal);
    ~CQEProcess();
    CQEProcess(const CQEProcess&) = delete;
    CQEProcess& operator=(const CQEProcess&) = delete;

    // Fills `count` slots (1 or 2) with free connections, waiting as long as
    // needed; nothing when the first slot is filled already.
    void GetConnection(CQEConnection** slots, int count);
    // Returns every filled slot's connection, committing or rolling back
    // first when transactions are on, and empties the slots.
    void ReleaseConnection(CQEConnection** slots, int count, BOOL commit);
    CQEConnection* FindConnection(DBPROCESS* process);
    void CheckVersion();
    void ReportDatabase();
    // Takes every connection (waiting for busy ones), then closes them all.
    void Disconnect();

    WORD ConnectionCount() const { return connectionCount_; }
    bool DatabaseExists() const { return databaseExists_; }
    BOOL UseTransactions() const { return useTransactions_; }

    // Space account (qeClaimSpace and friends).
    int ClaimSpace(int kind);
    void ReleaseSpace(int kind);
    void MeasureSpace(double figures[8]);
    // What the claims not given back yet hold, for consistency checks.
    double ClaimedSpace();

    // Committed segments by their bytes, so a store finds its descriptor's
    // segment without reading the table (segments are never changed or
    // removed). Filled from a connection's segments when its work commits;
    // bounded.
    bool FindSegment(const BYTE* bytes, DWORD count, DWORD* id);

  private:
    void RememberSegments(CQEConnection* c);

    bool Login(const char* login, const char* password, BOOL notFatal);

    std::vector<std::unique_ptr<CQEConnection>> connections_;
    LOGINREC* login_ = nullptr;
    WORD connectionCount_ = 0;
    CRITICAL_SECTION poolLock_;
    HANDLE freeConnections_ = nullptr;
    HANDLE consumerLine_ = nullptr;
    BOOL useTransactions_ = FALSE;
    CRITICAL_SECTION spaceLock_;
    double freeSpace_ = 0;
    double claimedSpace_ = 0;
    double spaceLimit_ = 0;
    double spaceNeeds_[10] = {};
    bool databaseExists_ = false;
    bool closed_ = false;
    CRITICAL_SECTION segmentLock_;
    std::unordered_map<std::string, DWORD> segments_;  // Requires: segmentLock_ held
};

// The global object, null before qeConnect.
extern CQEProcess* qeProcess;

// Builds the global object; 0 or a status. A refused login is reported, and
// returned as 13327 when notFatal is set (administrator mode), else the
// report is fatal. Any other failed open, a suspect database, fewer than two
// connections and a missing, doubled or mismatched SERVICE row end the
// process with a fatal report.
DWORD qeConnect(const char* login, const char* password, BOOL notFatal);
void qeDisconnect();
// The eight space figures: total, data, log, mixed, reserved, reserved %,
// free, free %.
DWORD qeMeasureSpace(double* total, double* data, double* log, double* mixed, double* reserved,
                     double* reservedPct, double* freeBytes, double* freePct);
int qeClaimSpace(int kind);
void qeReleaseSpace(int kind);
int qeEnumServers(DWORD flags, char* buffer, DWORD size, DWORD* count);

// The text of a sort order id of the start-up report.
const char* qeSortOrderText(LONG id);

// Holds one or two pooled connections for a scope: released with commit by
// Commit(), else with rollback when the scope ends (a raised status).
class QeConnectionGuard {
  public:
    explicit QeConnectionGuard(int count = 1) : count_(count) {
        qeProcess->GetConnection(slots_, count_);
    }
    ~QeConnectionGuard() { Release(FALSE); }
    QeConnectionGuard(const QeConnectionGuard&) = delete;
    QeConnectionGuard& operator=(const QeConnectionGuard&) = delete;
    CQEConnection* operator[](int i) const { return slots_[i]; }
    void Commit() { Release(TRUE); }

  private:
    void Release(BOOL commit) {
        if (slots_[0] && qeProcess) qeProcess->ReleaseConnection(slots_, count_, commit);
    }
    CQEConnection* slots_[2] = {nullptr, nullptr};
    int count_;
};
