// The one fault seam of the platform: tests arm faults in code (never
// through a setting), and the platform's own calls that act on the outside
// world ask the seam, at one place each, whether this call is to fail: the
// database layer's statements (in dblib, before either backend runs one) and
// the file calls that change a volume's folders (in files). Thread-safe; with nothing armed a call
// costs one atomic load.
#pragma once

#include <string>

#include "platform/nttypes.h"

// The calls that consult the seam, and what a plan's target names for each.
enum class FaultCall : unsigned {
    // A statement sent with dbsqlexec, on either backend. The target is a
    // table name: a statement matches when its text names that table as a
    // whole identifier (any case, quoted or not; text inside string
    // literals does not count). The failing statement is not run and fails
    // with the plan's status as a SQL Server message number, as the server
    // would send it; a transaction it was part of is left for the caller to
    // roll back, as after any failed statement.
    DatabaseStatement,
    // File calls on NT paths. The target is a folder (an NT path, any case,
    // either slash): a call matches when a path it acts on lies below it.
    // The failing call does nothing and fails with the plan's status as its
    // Win32 error (GetLastError).
    FileCreate,    // CreateFileA of a file that is not there yet, or with truncation
    FileRename,    // MoveFileExA: either name
    FileDelete,    // DeleteFileA
    FolderCreate,  // CreateDirectoryA
    FolderFlush,   // FlushFolder
};

// Every matching call from the n-th on fails, this many times in a row.
constexpr DWORD FAULT_EVERY_TIME = 0xFFFFFFFFu;

struct FaultPlan {
    FaultCall call = FaultCall::DatabaseStatement;
    std::string target;
    DWORD nth = 1;    // the n-th matching call after arming fails first (1: the next)
    DWORD times = 1;  // how many matching calls fail from there, or FAULT_EVERY_TIME
    LONG status = 0;  // what a failing call reports
};

// Arms a plan; returns its id (never 0). A plan with nth 0 or times 0 never
// fires.
DWORD ArmFault(const FaultPlan& plan);
// Disarms a plan (an unknown id is ignored), or every plan.
void DisarmFault(DWORD id);
void DisarmAllFaults();
// How many calls the plan matched so far, and how many of them it failed;
// its figures stay readable after it is disarmed, until every plan is.
DWORD FaultMatches(DWORD id);
DWORD FaultsFired(DWORD id);

// For the platform's calls: whether this call fails, given what it acts on
// (a statement's text). On true, *status gets the plan's status; when several
// armed plans fire at once, the one armed first gives it. Every armed plan
// of the call counts its match.
bool FaultStrikes(FaultCall call, const char* subject, LONG* status);

// Whether an NT path lies below a folder (the matching rule of the file
// calls).
bool PathIsBelow(const char* path, const std::string& folder);

// Whether a statement names a table as a whole identifier (the matching rule
// of DatabaseStatement).
bool StatementNamesTable(const char* statement, const std::string& table);

// Arms a plan for a scope: disarmed on every way out.
class ArmedFault {
  public:
    explicit ArmedFault(const FaultPlan& plan) : id_(ArmFault(plan)) {}
    ~ArmedFault() { DisarmFault(id_); }
    ArmedFault(const ArmedFault&) = delete;
    ArmedFault& operator=(const ArmedFault&) = delete;

    DWORD Id() const { return id_; }
    DWORD Matches() const { return FaultMatches(id_); }
    DWORD Fired() const { return FaultsFired(id_); }

  private:
    DWORD id_;
};
