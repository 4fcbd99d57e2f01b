// `Passport`: the migration request of one document copy. It holds up to
// three function requests (Fault, Clean, Delete) for the copy and carries
// them out one at a time through its state machine (DoNext): choose the
// request, find or choose the destination, wait in the INS agent of the
// volume that must be at hand, then copy the streams in two copy
// transactions (or delete the copy) and report the completion to the copy.
// Requests worth keeping across a restart are rows of the passport table,
// one per copy and function; the restart and offline operations take them
// up again. Every operation but the key operations and AgeTick runs under
// the document lock of the copy's migrant, which comes before an INS agent's
// lock.
#pragma once

#include <atomic>
#include <cstddef>

#include "hss/immigrant.h"
#include "platform/nttypes.h"
#include "tqmisc/root.h"
#include "tqmisc/uuid.h"

class CQString;
class Migrant;
class Timer;
class VmArray;
class Volume;
class VolumeAgent;
class VolumeSet;

// A request's state.
enum PassportRequestState : DWORD {
    REQUEST_NONE = 0,
    REQUEST_SUBMITTED = 1,
    REQUEST_ACTIVE = 2,
    REQUEST_OFFLINE = 3,  // waiting for an offline volume
    REQUEST_ABORTED = 4,  // its deadline aborted it
};

// The machine's states.
enum PassportState : DWORD {
    PASSPORT_FINISHED = 0,
    PASSPORT_CHOOSE = 1,
    PASSPORT_RESET_DESTINATION = 2,
    PASSPORT_ASSIGN_DESTINATION = 3,
    PASSPORT_QUEUE = 4,
    PASSPORT_RESUME = 5,  // waiting in an agent until it runs the passport
    PASSPORT_MIGRATE = 6,
    PASSPORT_COMPLETE = 7,
};

constexpr DWORD PASSPORT_FUNCTIONS = 3;
constexpr DWORD PASSPORT_NO_FUNCTION = 0xFFFF;
constexpr DWORD PASSPORT_NO_PRIORITY = 4095;
constexpr WORD PASSPORT_NO_LEVEL = 3;
constexpr LONG PASSPORT_NO_SHORT_NAME = -1;
// Requests this urgent are always stored; these urgent or more age.
constexpr DWORD PASSPORT_PRIORITY_STORED = 256;
constexpr DWORD PASSPORT_PRIORITY_AGING = 520;
constexpr DWORD PASSPORT_PRIORITY_GROOM = 1024;

// Trace bits: the requests, priority aging, stream copies, restarts found.
constexpr DWORD PASSPORT_TRACE = 0x10;
constexpr DWORD PASSPORT_TRACE_AGING = 0x400;
constexpr DWORD PASSPORT_TRACE_COPY = 0x1000;
constexpr DWORD PASSPORT_TRACE_RESTART = 0x2;

// The passport row as the query engine hands it over: 240 bytes in the order
// of PASSPORT_ROW_COLUMNS (packed), names NUL-ended in 33 bytes.
constexpr std::size_t PASSPORT_ROW_BYTES = 240;
constexpr std::size_t PASSPORT_NAME_BYTES = 33;
extern const char PASSPORT_ROW_COLUMNS[];

struct PassportRow {
    Uuid id = Uuid::Nil();
    FILETIME deadline = {0xFFFFFFFFu, 0x7FFFFFFFu};
    DWORD function = 0;
    DWORD priority = PASSPORT_NO_PRIORITY;
    LONG srcShortName = 0;
    LONG dstShortName = PASSPORT_NO_SHORT_NAME;
    signed char state = 0;
    char schedVname[PASSPORT_NAME_BYTES] = {};
    char schedVolset[PASSPORT_NAME_BYTES] = {};
    char srcVname[PASSPORT_NAME_BYTES] = {};
    char srcVolset[PASSPORT_NAME_BYTES] = {};
    char dstVname[PASSPORT_NAME_BYTES] = {};
    char dstVolset[PASSPORT_NAME_BYTES] = {};
};

// The 240-byte row, field by field; a name read back is cut at 32
// characters whatever the bytes hold.
void DecodePassportRow(const BYTE* in, PassportRow* out);
void EncodePassportRow(const PassportRow& row, BYTE* out);
// The query tables of a row: the insert's values, the update's criteria
// and values, the delete's criteria. 12546, nothing made, for a name that
// holds a TAB, CR or LF (it would add a cell or a row to the table).
LONG PassportInsertTable(const PassportRow& row, CQString* values);
LONG PassportUpdateTables(const PassportRow& row, CQString* criteria, CQString* values);
LONG PassportDeleteCriteria(DWORD function, LONG srcShortName, const char* srcVname,
                            const char* srcVolset, CQString* criteria);

// One record of the offline request summary: a volume that requests wait
// for, and per function their count, best priority (4095: none) and earliest
// deadline (0x7FFFFFFFFFFFFFFF: none).
struct OfflineRequestSummary {
    Volume* volume;
    struct {
        DWORD count;
        DWORD bestPriority;
        FILETIME earliestDeadline;
    } functions[PASSPORT_FUNCTIONS];
};

class Passport : public root, public CopyPassport {
  public:
    // The copy's passport: its migrant, volume and level. A copy without a
    // level 0 to 2 or without a volume is fatal.
    explicit Passport(Immigrant* copy);
    // Fatal while running or with a stored request whose changes are not
    // written.
    ~Passport() override;
    Passport(const Passport&) = delete;
    Passport& operator=(const Passport&) = delete;

    // Identity, and the priority as the INS agent's queue orders by it
    // (read without the document lock).
    bool keymatch(rootkey key) override { return key == this; }
    rootorder keyget() override { return priority_.load(); }
    int keycompare(rootorder key) override;

    // CopyPassport. Submit: 0, or 12584 when request f or a Delete is
    // pending (nothing changes). A Fault or Clean adds the follow-up Delete
    // of the copy at 1280 unless its account level keeps a duplicate on
    // that kind of move.
    LONG Submit(DWORD function, DWORD priority, Immigrant* copy, const FILETIME& deadline) override;
    // Runs the machine when it is not running, else flushes the new request.
    LONG Start() override;
    LONG SubmitAndStart(DWORD function, DWORD priority, Immigrant* copy, const FILETIME& deadline);
    // The copy goes away: a passport waiting in its agent is withdrawn from
    // it and completed here (12598); one another thread runs is only marked
    // and completed by that thread.
    void Cancel(LONG code) override;
    bool IsAnyPending() override;
    bool IsDeletePending(Immigrant* copy) override;
    bool AdoptRemovedCopy(Immigrant* copy) override;

    // The agent's cancel of its waiting passports: the current request takes
    // the state and is flushed. 0.
    LONG ChangeFunctionState(DWORD requestState);
    // The state machine (states 0 to 7); 1 when the passport finished and
    // deleted itself, else 0 (it waits in an agent).
    int DoNext();
    // One aging step of a waiting passport, under the agent's lock: 1 when
    // its timer ran out and a priority of 520 or less went one step down
    // (never below 0), else 0.
    int AgeTick(VolumeAgent* agent);

    bool IsPending(DWORD function);
    LONG Flush();
    // Restores one request from its row: 0, 12584 (already pending), 12576
    // (a volume it names is not configured) or 12586 (nor its set).
    LONG InitFromRow(const PassportRow& row, Immigrant* copy);
    LONG DeleteFunctionRow(DWORD function);

    DWORD GetState() const { return state_; }
    DWORD GetPriority() const { return priority_.load(); }
    DWORD GetCurrentFunction() const { return currentFunction_; }
    LONG GetResult() const { return result_; }
    VolumeAgent* GetAgent() const { return agent_; }
    BOOL WritesToQueueVolume() const { return writesToQueueVolume_; }
    Volume* GetDestinationVolume() const { return destinationVolume_; }
    Volume* GetSourceVolume() const { return sourceVolume_; }
    Immigrant* GetCopy() const { return copy_; }
    Migrant* GetMigrant() const { return migrant_; }
    bool HasAgingTimer() const { return agingTimer_ != nullptr; }
    DWORD GetRequestState(DWORD function) const { return requests_[function].state; }
    DWORD GetRequestPriority(DWORD function) const { return requests_[function].priority; }
    bool IsRequestStored(DWORD function) const { return requests_[function].stored != 0; }

    // The table operations. A database failure is fatal.
    static LONG WriteRow(const PassportRow& row, BOOL insert);
    static LONG DeleteRow(DWORD function, LONG srcShortName, const char* srcVname,
                          const char* srcVolset);
    static LONG DeleteRow(const PassportRow& row);
    // The document's rows, at most the array's capacity: the search status.
    static LONG ReadDocumentRows(Migrant* migrant, VmArray* rows);
    // Rebuilds the document's passports from its rows (the migrant is the
    // rows' document, initialized and locked by the caller): each passport
    // listed once, however many rows it has (one active migration per row);
    // a row naming no configured volume or no copy is reported and deleted.
    static LONG DisperseRows(Migrant* migrant, const VmArray& rows, Passport** list, DWORD capacity,
                             DWORD* count);
    // Takes up the rows the criteria select, last fetched first: each
    // document is loaded, which restores and starts its passports.
    static LONG RestartRows(const char* criteria);
    // Rows in state 1 or 2, at start-up.
    static LONG RestartActive();
    // State-3 rows that wait for the volume, when it comes back.
    static LONG ReadOfflinePassports(Volume* volume);
    static LONG ReadOfflineRows(VmArray* rows);
    // One OfflineRequestSummary per volume with offline requests; a row that
    // names no configured volume, or an unknown function, is reported and
    // deleted.
    static LONG SummarizeOfflineRequests(VmArray* summary);

  private:
    struct Request {
        DWORD state = REQUEST_NONE;
        DWORD priority = PASSPORT_NO_PRIORITY;
        FILETIME deadline = {0xFFFFFFFFu, 0x7FFFFFFFu};
        LONG destinationShortName = PASSPORT_NO_SHORT_NAME;
        Volume* destinationVolume = nullptr;
        VolumeSet* destinationVolset = nullptr;
        VolumeAgent* agent = nullptr;
        DWORD stored = 0;
        DWORD changes = 0;
        // The destination set's name in the stored row: updates find the
        // row by it, and never change it.
        char storedVolset[PASSPORT_NAME_BYTES] = {};
    };

    void Lock();
    void Unlock();
    // Requires: document lock held (all below).
    void StateChoose();
    void StateAssign();
    void StateQueue();
    void StateResume();
    void StateMigrate();
    void StateComplete();
    // The copy left its migrant: every other pending request ends too.
    void DropOtherRequests();
    bool CheckSpace(ULONGLONG bytes);
    LONG Migrate();
    LONG MigrateSteps(DWORD sourceIntent, DWORD destinationIntent, bool* sourceBegun,
                      bool* destinationBegun, Immigrant** destination, bool* created);
    LONG CopyStream(Immigrant* destination, WORD index, DWORD sourceMode);
    // Waiting in the agent's queue (state 5): taken out of it, or false when
    // a Merger has taken it already.
    bool WithdrawFromAgent();
    bool RunsElsewhere() const;
    void FillCommonRow(PassportRow* row);
    LONG FlushLocked();

    Migrant* migrant_;
    Immigrant* copy_;
    Volume* sourceVolume_;
    WORD sourceLevel_;
    WORD destinationLevel_ = PASSPORT_NO_LEVEL;
    LONG destinationShortName_ = PASSPORT_NO_SHORT_NAME;
    Volume* destinationVolume_ = nullptr;
    VolumeSet* destinationVolset_ = nullptr;
    VolumeAgent* agent_ = nullptr;
    DWORD currentFunction_ = PASSPORT_NO_FUNCTION;
    std::atomic<DWORD> priority_{PASSPORT_NO_PRIORITY};
    DWORD state_ = PASSPORT_FINISHED;
    BOOL writesToQueueVolume_ = FALSE;
    LONG result_ = 0;
    Timer* agingTimer_ = nullptr;  // owned
    Request requests_[PASSPORT_FUNCTIONS];
    LONG sourceShortName_ = 0;
    // The thread running the machine now, or 0.
    DWORD runner_ = 0;
    bool running_ = false;  // DoNext's run flag
    // Another thread asked for the end (12598) while this one ran.
    bool cancelled_ = false;
    // The copy goes: every request ends and its row goes with it.
    bool leaving_ = false;
    // The copy left its migrant while another thread ran the passport: it is
    // destroyed when the passport completes (owned from then on).
    bool adopted_ = false;
    // The copy was freed while another thread ran the passport: it is never
    // called again, and its cache reference is given back here.
    bool copyLost_ = false;
    // The lost copy had a completion to report to the Comptroller.
    bool lostComptrollerNotify_ = false;
};

// The copies' restore of a loaded document's passports from its rows: each
// passport listed once in `passports`; the caller references and starts
// each. Requires: document lock held.
LONG RestoreDocumentPassports(Migrant* migrant, CopyPassport** passports, DWORD capacity,
                              DWORD* count);
// One row restored into its copy's passport (*made: a new one, which needs
// its cache reference); a row naming nothing known is reported and
// deleted. Requires: document lock held.
LONG RestorePassportRow(Migrant* migrant, const PassportRow& row, Passport** passport, bool* made);

// The module's hooks for the copies (SetCopyMigrationHooks): the passport
// factory and the restore of a loaded document's passports; the
// Comptroller's completion is left as installed.
void InstallPassports();
// The aging period: ReprioritizeInterval seconds, in milliseconds.
DWORD PassportAgingInterval();
