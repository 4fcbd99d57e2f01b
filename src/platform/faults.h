// The one fault seam of the platform: tests arm faults in code (never
// through a setting), and the platform's own calls that act on the outside
// world ask the seam, at one place each, whether this call is to fail: the
// database layer's statements (in dblib, before either backend runs one) and
// the file calls that change a volume's folders (in files). Thread-safe; with
// nothing armed a call costs one atomic load.
//
// Its crash mode (below) stops the process at a chosen mutating call, as a
// killed process or as a power loss, for the crash-point tests.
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
    FileCopy,      // CopyFileA: the new file's name
    // CopyFileA, the new file's name, for tests of the times check after a
    // copy: a striking call copies the data as usual but gives the new file
    // a last-write time the plan's status in seconds later than the
    // source's, where a copy keeps the source's time. It fails nothing.
    FileCopyTime,
};

// Every matching call from the n-th on fails, this many times in a row.
constexpr DWORD FAULT_EVERY_TIME = 0xFFFFFFFFu;

struct FaultPlan {
    FaultCall call = FaultCall::DatabaseStatement;
    std::string target;
    DWORD nth = 1;    // the n-th matching call after arming fails first (1: the next)
    DWORD times = 1;  // how many matching calls fail from there, or FAULT_EVERY_TIME
    LONG status = 0;  // what a failing call reports
    // A call the plan strikes first waits until the plan is released or
    // disarmed, then fails with the status, or goes on when it is 0.
    bool hold = false;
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
// How many calls wait in a holding plan now, and lets them go on.
DWORD FaultsHeld(DWORD id);
void ReleaseFault(DWORD id);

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
    DWORD Held() const { return FaultsHeld(id_); }
    void Release() const { ReleaseFault(id_); }

  private:
    DWORD id_;
};

// ---- Crash mode -----------------------------------------------------------

// The mutating calls of a run, each one crash point: a file made or
// truncated (CreateFileA), data written (WriteFile, SetEndOfFile, a copy
// into a file), a file's data flushed, a rename, a deletion (DeleteFileA, a
// delete-on-close file closed, RemoveDirectoryA), a folder made, a folder's
// entries flushed (FlushFolder, the write-through part of MoveFileExA, the
// parent flush of SHCreateDirectoryExA); a database statement that may
// write (every statement but reads, BEGIN, ROLLBACK and the row limit) and
// a COMMIT TRANSACTION.
enum class CrashCall : unsigned {
    FileCreate,
    FileWrite,
    FileFlush,
    FileRename,
    FileDelete,
    FolderCreate,
    FolderFlush,
    DatabaseStatement,
    DatabaseCommit,
};

// "file create", "database commit", ...
const char* CrashCallName(CrashCall call);

enum class CrashMode : unsigned {
    Off,
    // Every point is counted and listed; nothing stops.
    Count,
    // At point stopAt the process sends itself SIGKILL before the call.
    ProcessStop,
    // As ProcessStop, but first every file and folder changed through the
    // file calls since its last flush is put back as it was then: a file's
    // data (none for a file made since), a folder's names (made, renamed or
    // deleted since). Database commits count as durable: the database keeps
    // them itself.
    PowerLoss,
};

struct CrashPlan {
    CrashMode mode = CrashMode::Off;
    DWORD stopAt = 0;  // the point (from 1) before which the process stops
    // Power loss: a folder on the file system of the files the run changes,
    // where files that a lost change may need again are kept (hard links).
    std::string keepFolder;
    // When set, one line per point passed ("<k> <call> <subject>") is
    // appended to this Linux file as the point passes.
    std::string listFile;
};

// Installs crash mode for the rest of the process; only a test program
// does, never the server. ERROR_INVALID_PARAMETER for a plan without a stop
// point in a stopping mode or without a keep folder for power loss;
// ERROR_ALREADY_EXISTS when a plan is installed.
DWORD InstallCrashPoints(const CrashPlan& plan);

// The environment switch of test programs: TESSARD_CRASH_MODE ("count",
// "stop" or "power"), TESSARD_CRASH_AT (the point), TESSARD_CRASH_KEEP (the
// keep folder) and TESSARD_CRASH_LIST (the list file). ERROR_SUCCESS with
// nothing installed when TESSARD_CRASH_MODE is unset; ERROR_INVALID_PARAMETER
// for values that do not make a plan.
DWORD InstallCrashPointsFromEnvironment();

// How many points this process has passed since crash mode was installed.
DWORD CrashPointsPassed();
