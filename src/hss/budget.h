// `Budget`: the space ledger of one volume set (owner kind 2, no parent)
// with six thresholds and the state of its grooming. Every move on a member
// volume's ledger is repeated here, so the budget holds the set's totals;
// after each move CheckSpace looks at the thresholds and starts Limit
// grooming when one is passed. A grooming budget waits in the Comptroller's
// budget queue; the Comptroller hands it an allowance of passports
// (Balance), and the budget searches its set's copies, grooms them and
// starts their Clean and Delete migrations until the set is back within its
// end thresholds. Budgets live for the life of the process in the global
// budget list.
//
// Locking: the budget's lock is its ledger's (rank BudgetLedger). CheckSpace
// runs under it inside the ledger moves of any thread; RequestGrooming and
// LowLoadGroom take it; BalanceAccount holds it only while it reads the
// counters, never across a search or a document. Balance and the searches
// run on the Comptroller's thread only.
#pragma once

#include <atomic>

#include "hss/immigrant.h"
#include "hss/ledger.h"
#include "platform/nttypes.h"
#include "tqmisc/uquad.h"

class Account;
class CQString;
class RegKey;
class VolumeSet;
class llist;

// The two searches of a budget.
enum BudgetFunction : DWORD {
    BUDGET_CLEAN = 1,
    BUDGET_DELETE = 2,
};

// Priorities of grooming passports: past the start threshold, and routine.
constexpr DWORD BUDGET_PRIORITY_URGENT = 256;
constexpr DWORD BUDGET_PRIORITY_ROUTINE = 1024;

// The threshold values' longest text.
constexpr DWORD BUDGET_TEXT_CHARS = 35;

// A threshold text: the high 32-bit word, a comma and the low word, both in
// decimal. 0 and the byte count, or 12580 for anything else (no two
// numbers, a number beyond 32 bits, a sign, or anything after them).
LONG ParseBudgetThreshold(const char* text, uquad* out);

struct BudgetThresholds {
    uquad limitStart = uquad(0xFFFFFFFFu, 0xFFFFFFFFu);
    uquad limitEnd = uquad(0xFFFFFFFFu, 0xFFFFFFFFu);
    uquad groomEnd = uquad(0xFFFFFFFFu, 0xFFFFFFFFu);
    uquad deleteStart;
    uquad deleteEnd;
    uquad freeSpaceWarning;
};

class Budget : public Ledger {
  public:
    // The initial values; appended to BudgetList().
    explicit Budget(VolumeSet* set);
    // A budget with grooming modes set is a fatal report ("grooming
    // destroyed"). Leaves the global list.
    ~Budget() override;

    // The thresholds of the set's key (its "Budget" subkey): 0, or the
    // status of a failed close. A text that does not parse is a fatal
    // report 12580 "Budget Setting"; a missing key or value keeps the
    // default.
    LONG ReadSettings(RegKey* setKey);

    // Requires: the budget's lock held (the ledger moves hold it).
    void CheckSpace() override;
    // 0, or 12585 while all grooming is disabled (reported).
    LONG StartGrooming(DWORD mode);
    // Starts the mode unless the set is within its end thresholds.
    void RequestGrooming(DWORD mode);
    // True when the budget took up Lowload grooming.
    bool LowLoadGroom();
    // The lowest set mode bit, or 0.
    DWORD GetGroomingMode() const;
    DWORD GetGroomingModes() const { return modes_.load(); }
    const char* GetGroomingModeName() const;
    static const char* GroomingModeName(DWORD mode);
    void SetLowLoadGrooming(BOOL flag) { lowLoad_ = flag ? 1 : 0; }
    bool IsLowLoadGrooming() const { return lowLoad_.load() != 0; }
    // The space report line.
    void LogSpace();

    // On the Comptroller's thread: issues up to `allowance` passports for
    // the current mode, *granted the number of notifying passports newly
    // submitted (only those complete through Comptroller::MigrateDone), and
    // queues the budget again while it has more to do. Returns 0.
    LONG Balance(DWORD allowance, DWORD* granted, BOOL volsetOnly);
    // One account's part (none: the set alone, cleaning only).
    LONG BalanceAccount(DWORD allowance, DWORD* issued, VolumeSet* set, Account* account,
                        BOOL* more);
    // One search and its walk: wanted in bytes (in, out: what is left),
    // *issued raised by the passports newly submitted.
    LONG GroomSearch(VolumeSet* set, Account* account, DWORD function, uquad* wanted, BOOL* more,
                     DWORD allowance, DWORD* issued);
    // 0 when the document was handled, else a status (12585 a skip).
    // *submitted: a new notifying passport was started for the copy.
    LONG GroomDocument(VolumeSet* set, Account* account, DWORD function, const ImmigrantRow& row,
                       bool* submitted);

    // The criteria table of a search: set name, function cursor, the
    // function's cells, the account ID when there is one (ACCOUNT_NO_ID:
    // none). 12546 for a name holding TAB, CR or LF.
    static LONG GroomCriteria(const char* setName, LONG accountId, DWORD function, ULONGLONG cursor,
                              CQString* criteria);

    VolumeSet* GetVolumeSet() const { return set_; }
    const char* GetName();
    BudgetThresholds GetThresholds() const { return thresholds_; }
    DWORD GetGroomedCount() const { return groomed_.load(); }
    DWORD GetSkippedCount() const { return skipped_.load(); }
    bool IsWarned() const { return warned_.load() != 0; }
    ULONGLONG GetCleanCursor() const { return cleanCursor_; }
    ULONGLONG GetDeleteCursor() const { return deleteCursor_; }

  private:
    // Requires: lock held.
    bool WithinEnds();
    // Stops the mode's bit after Balance decided so; reports.
    void StopMode(DWORD mode, const char* text);
    void Requeue();

    VolumeSet* set_;
    std::atomic<DWORD> modes_{0};
    std::atomic<DWORD> lowLoad_{0};
    ULONGLONG cleanCursor_ = 0;
    ULONGLONG deleteCursor_ = 0;
    std::atomic<DWORD> groomed_{0};
    std::atomic<DWORD> skipped_{0};
    DWORD shortSearch_ = 0;
    BudgetThresholds thresholds_;
    std::atomic<DWORD> warned_{0};
};

// Every budget of the process, in the order they were made.
llist& BudgetList();

// Installs the budget hook: volume sets made from now on keep a Budget.
// The storage start-up calls it at level 1, before the sets are loaded.
void InstallBudgets();
