// Budgets: the thresholds of a volume set's ledger, the start of grooming
// when one is passed, and the grooming searches the Comptroller paces.
#include "hss/budget.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "hss/account.h"
#include "hss/comptroller.h"
#include "hss/migrant.h"
#include "hss/ocache.h"
#include "hss/volset.h"
#include "hss/volume.h"
#include "tqmisc/convert.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/llist.h"
#include "tqmisc/regkey.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"
#include "tqmisc/tqstring.h"
#include "tqqe/qeexcept.h"
#include "tqqe/qesearch.h"
#include "tqqe/qesql.h"
#include "tqqe/qetable.h"

namespace {
constexpr const char* MODULE = "budget";
// "Budget defaulted" is traced under the ledgers' bit.
constexpr DWORD kTraceDefaulted = 0x200;

// A macro and not a function, so that __LINE__ gives the line of the caller. The status comes
// first and may be 0 for a plain message.
#define REPORT(status, flags, ...) \
    ErrorPrintf(ErrorThreadRecord(), (status), (flags), 0, MODULE, __LINE__, __VA_ARGS__)

// Declared apart from its body to carry the format attribute: the compiler then checks the
// arguments from the fourth on against the format, which is the third.
void Trace(LONG status, unsigned line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void Trace(LONG status, unsigned line, const char* format, ...) {
    // Tested before the text is formatted, so a trace that is switched off costs one test. Text
    // beyond 511 characters is cut.
    if (!TraceOn(COMPTROLLER_TRACE)) return;
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The finished text goes through "%s", since a percent sign in it, from a set's name for
    // instance, would otherwise be read as a format again.
    ErrorPrintf(ErrorThreadRecord(), status, ERR_TRACE, 0, MODULE, static_cast<int>(line), "%s",
                text);
}

[[noreturn]] void Assert(const char* text, unsigned line) {
    HssFatal(HSM_ERROR_ASSERT_FAILED, text, MODULE, line);
}

// A decimal number of 32 bits at *p: digits only, no sign, no space.
bool ParseWord(const char*& p, DWORD* out) {
    if (*p < '0' || *p > '9') return false;
    ULONGLONG value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + static_cast<ULONGLONG>(*p - '0');
        // Tested after each digit, so the value going into the next step is at most 4294967295 and
        // ten times that cannot overflow 64 bits. 4294967296 is refused at its last digit.
        if (value > 0xFFFFFFFFull) return false;
        ++p;
    }
    *out = static_cast<DWORD>(value);
    // p now stands on the first character that is not a digit, which the caller has to check. On
    // failure out is not written.
    return true;
}

// Chooses how GroomSearch decides that more is left. With 5 rows found of 20 asked for, a nonzero
// setting says yes, because only an empty search ends it; a zero setting says no, because the
// search came back short.
bool GroomStopOnZero() {
    return Settings::HSM::GroomStopOnZero.GetNumber() != 0;
}

// The budget's lock is its ledger's critical section.
class LedgerHold {
  public:
    // Taken again by a thread that already holds it: RequestGrooming and LowLoadGroom hold the
    // ledger while StartGrooming locks it once more. The lock must therefore stay one that its
    // owner can enter again.
    explicit LedgerHold(Ledger* ledger) : ledger_(ledger) { ledger_->Lock(); }
    ~LedgerHold() { ledger_->Unlock(); }
    // A copy would unlock the ledger a second time.
    LedgerHold(const LedgerHold&) = delete;
    LedgerHold& operator=(const LedgerHold&) = delete;

  private:
    Ledger* ledger_;
};

// May be null; each caller tests the result and then does without the queue or the table.
Comptroller* Chief() {
    return GetComptroller();
}

// The shipped hook: sets made after InstallBudgets keep a Budget.
class BudgetFactory : public BudgetHook {
  public:
    // Without memory the result is null and not an exception.
    Ledger* CreateBudget(VolumeSet* set) override { return new (std::nothrow) Budget(set); }
    LONG ReadSettings(Ledger* budget, RegKey* setKey) override {
        // The cast is unchecked: the ledger passed in must be one that CreateBudget made. The same
        // holds for SetLowLoadGrooming below.
        return static_cast<Budget*>(budget)->ReadSettings(setKey);
    }
    void SetLowLoadGrooming(Ledger* budget) override {
        static_cast<Budget*>(budget)->SetLowLoadGrooming(TRUE);
    }
};

// Has static storage because InstallBudgets hands out its address, which has to stay valid for as
// long as sets are made.
BudgetFactory budgetFactory;
}  // namespace

llist& BudgetList() {
    // Never destroyed: budgets outlive main's end.
    static llist* list = new llist;
    return *list;
}

void InstallBudgets() {
    SetBudgetHook(&budgetFactory);
}

// The text is two decimal words, high then low, with a comma and no spaces: "1,5" gives 1 *
// 4294967296 + 5 = 4294967301. Null, a missing word, a word over 32 bits or trailing text is
// HSM_ERROR_BAD_REGISTRY, and out keeps its value.
LONG ParseBudgetThreshold(const char* text, uquad* out) {
    if (text == nullptr) return HSM_ERROR_BAD_REGISTRY;
    const char* p = text;
    DWORD high = 0;
    DWORD low = 0;
    // The order of the tests matters: each runs only if the one before passed, and p++ steps over
    // the comma before the low word is read.
    if (!ParseWord(p, &high) || *p++ != ',' || !ParseWord(p, &low) || *p != '\0')
        return HSM_ERROR_BAD_REGISTRY;
    *out = uquad(high, low);
    return 0;
}

Budget::Budget(VolumeSet* set) : Ledger(set, LEDGER_OWNER_VOLSET, nullptr), set_(set) {
    BudgetList().Append(this);
}

Budget::~Budget() {
    // A budget with a mode on may still stand in the Comptroller's queue, which would be left with
    // a dangling pointer; going on is therefore fatal.
    if (modes_.load() != 0) Assert("grooming destroyed", __LINE__);
    BudgetList().Remove(static_cast<root*>(this));
}

const char* Budget::GetName() {
    return GetOwnerName();
}

// The values are read into a copy and put in force together under the lock, so a reader holding
// the lock never sees old and new thresholds mixed. A missing Budget key is no error and changes
// nothing.
LONG Budget::ReadSettings(RegKey* setKey) {
    RegKey key(setKey, "Budget");
    if (key.Open(false) == nullptr) {
        if (TraceOn(kTraceDefaulted))
            ErrorPrintf(ErrorThreadRecord(), static_cast<LONG>(ERROR_FILE_NOT_FOUND), ERR_TRACE, 0,
                        MODULE, __LINE__, "Budget defaulted");
        return 0;
    }
    struct Entry {
        const char* name;
        uquad* value;
    };
    // Starts from the present thresholds, so a value that is absent or too long leaves its
    // threshold as it was.
    BudgetThresholds t = thresholds_;
    const Entry entries[] = {
        {"LimitStart", &t.limitStart}, {"LimitEnd", &t.limitEnd},
        {"GroomEnd", &t.groomEnd},     {"DeleteStart", &t.deleteStart},
        {"DeleteEnd", &t.deleteEnd},   {"FreeSpaceWarning", &t.freeSpaceWarning},
    };
    for (const Entry& e : entries) {
        RegValue value(&key, e.name, REG_SZ);
        if (!value.Exists()) continue;
        const std::string text = value.GetText();
        if (text.size() > BUDGET_TEXT_CHARS) {
            // Longer than the value's buffer: it cannot be read and the
            // threshold keeps its default, said where an operator looks.
            REPORT(HSM_ERROR_BAD_REGISTRY, ERR_ALL,
                   "Budget %s: %s is longer than %lu characters and keeps its default", GetName(),
                   e.name, static_cast<unsigned long>(BUDGET_TEXT_CHARS));
            continue;
        }
        // Unlike a text that is too long, one that fits but does not parse ends the program.
        if (ParseBudgetThreshold(text.c_str(), e.value) != 0)
            HssFatal(HSM_ERROR_BAD_REGISTRY, "Budget Setting", MODULE, __LINE__);
    }
    {
        LedgerHold hold(this);
        thresholds_ = t;
    }
    // The thresholds are already in force here. GetLastError may give 0 even so, and the general
    // error then keeps the failure from being returned as success.
    if (!key.Close()) {
        const LONG status = static_cast<LONG>(GetLastError());
        REPORT(status, ERR_TRACE_LOG, "NT Error");
        return status != 0 ? status : HSM_ERROR_GENERAL;
    }
    return 0;
}

// Requires: lock held.
bool Budget::WithinEnds() {
    // True once both end thresholds are met, the limits themselves included. With deleteEnd 100
    // and groomEnd 500, 100 deleted and 500 ungroomed are within; 99 deleted or 501 ungroomed are
    // not.
    return !(*Deleted() < thresholds_.deleteEnd) && !(*UngroomedBoth() > thresholds_.groomEnd);
}

// Grooming begins here at the start thresholds, whereas a running mode works toward the end
// thresholds. The gap between the two keeps a budget near its limit from starting and stopping
// over and over.
void Budget::CheckSpace() {
    // warned_ lets the warning out once; nothing here sets it back when space is freed.
    if (warned_.load() == 0 && *Deleted() < thresholds_.freeSpaceWarning) {
        REPORT(0, ERR_ALL, "Budget %s is running out of free space", GetName());
        LogSpace();
        warned_ = 1;
    }
    if (!(*Deleted() < thresholds_.deleteStart) && !(*UngroomedBoth() > thresholds_.limitStart))
        return;
    StartGrooming(GROOM_LIMIT);
}

// Measured against the end thresholds, not the start ones, so a requested run can begin before
// CheckSpace would start one. Test and start share one hold of the lock, so the figures cannot
// change between them.
void Budget::RequestGrooming(DWORD mode) {
    LedgerHold hold(this);
    if (WithinEnds()) return;
    StartGrooming(mode);
}

// True means that StartGrooming returned 0, which includes a Lowload mode that was already on and
// a process without a Comptroller's queue.
bool Budget::LowLoadGroom() {
    LedgerHold hold(this);
    if (lowLoad_.load() == 0 || WithinEnds()) return false;
    return StartGrooming(GROOM_LOWLOAD) == 0;
}

// Several modes can be on at once, one bit each; the lowest is the current one and the others wait
// for it to end.
DWORD Budget::GetGroomingMode() const {
    const DWORD m = modes_.load();
    // Keeps the lowest set bit: for m = 6 (binary 110), ~m + 1 ends in 010, and the two together
    // give 2. With no mode on, the result is 0.
    return m & (~m + 1);
}

// Takes a single mode bit; 0 or several bits together give "Unknown".
const char* Budget::GroomingModeName(DWORD mode) {
    switch (mode) {
        case GROOM_LIMIT:
            return "Limit";
        case GROOM_MANUAL:
            return "Manual";
        case GROOM_DAILY:
            return "Daily";
        case GROOM_LOWLOAD:
            return "Lowload";
        default:
            return "Unknown";
    }
}

const char* Budget::GetGroomingModeName() const {
    return GroomingModeName(GetGroomingMode());
}

// Turns a mode on. The budget joins the queue only when no mode was on before; otherwise the bit
// is added to the run in progress. With grooming disabled the need is reported, and no mode is
// set.
LONG Budget::StartGrooming(DWORD mode) {
    LedgerHold hold(this);
    if (!Account::IsGroomingEnabled()) {
        REPORT(HSM_ERROR_MIGRATION_NOT_ALLOWED, ERR_ALL, "%s Grooming needed for budget %s",
               GroomingModeName(mode), GetName());
        LogSpace();
        return HSM_ERROR_MIGRATION_NOT_ALLOWED;
    }
    if (modes_.load() != 0) {
        // The mode is already on: nothing to add and nothing to report.
        if (modes_.load() & mode) return 0;
        REPORT(0, ERR_ALL, "%s Grooming mode added for budget %s", GroomingModeName(mode),
               GetName());
        // No Append here: a budget with a mode on is already queued, deferred or being balanced,
        // and a second entry would have it balanced twice.
        modes_ |= mode;
        LogSpace();
        return 0;
    }
    Comptroller* chief = Chief();
    // With no queue to work it off, the mode stays off and the call still returns 0.
    if (chief == nullptr || chief->GetBudgetQueue() == nullptr) return 0;
    REPORT(0, ERR_ALL, "%s Grooming initiated for budget %s", GroomingModeName(mode), GetName());
    // Cursors and counts belong to one run, from the first mode turned on to the last one ended.
    // That is why they are cleared here and not when a mode is added.
    cleanCursor_ = 0;
    deleteCursor_ = 0;
    groomed_ = 0;
    skipped_ = 0;
    shortSearch_ = 0;
    // Set before the budget is queued: Balance drops a budget without a mode and does not requeue
    // it.
    modes_ |= mode;
    LogSpace();
    chief->GetBudgetQueue()->Append(this);
    return 0;
}

void Budget::LogSpace() {
    SpaceRecord c;
    GetCounts(&c);
    REPORT(0, ERR_ALL,
           "Current space for budget %s: Ungroomed %dmb, GroomDirty %dmb, GroomClean %dmb, "
           "Free %dmb",
           GetName(), static_cast<int>(c.ungroomedBoth.ToMega()),
           static_cast<int>(c.groomedDirty.ToMega()), static_cast<int>(c.groomedClean.ToMega()),
           static_cast<int>(c.deleted.ToMega()));
}

void Budget::Requeue() {
    Comptroller* chief = Chief();
    if (chief && chief->GetBudgetQueue()) chief->GetBudgetQueue()->Append(this);
}

// One turn of the budget. It spends the allowance on searches, decides whether the current mode
// has ended, and then puts the budget back in the queue, defers it or lets it go. granted counts
// the operations submitted, not the documents groomed.
LONG Budget::Balance(DWORD allowance, DWORD* granted, BOOL volsetOnly) {
    *granted = 0;
    // Read once, so that the mode ended below is the one this turn began with, even if another
    // thread adds a lower bit meanwhile.
    const DWORD mode = GetGroomingMode();
    if (mode == 0) {
        Trace(0, __LINE__, "Budget with no current grooming mode");
        return 0;
    }
    char text[64];
    std::snprintf(text, sizeof text, "volset %s", set_->GetName());
    DWORD remaining = allowance;
    BOOL more = FALSE;
    Account* visited = nullptr;
    // Without an account only the clean pass can run, as the delete policy is an account's;
    // GroomDocument then looks up the account of each row. visited stays null, so the daily window
    // is not tested.
    if (volsetOnly) {
        DWORD issued = 0;
        if (LONG s = BalanceAccount(remaining, &issued, set_, nullptr, &more))
            REPORT(s, ERR_ALL, "one-shot balancing");
        // Capped, because the subtraction is unsigned and would wrap round to a huge allowance.
        remaining -= issued < remaining ? issued : remaining;
        *granted += issued;
    } else {
        for (Account* a : SnapshotOf<Account>(AccountList())) {
            if (remaining == 0) break;
            if (!a->HasVolset(set_)) continue;
            visited = a;
            DWORD issued = 0;
            BOOL accountMore = FALSE;
            // An error is reported and the loop goes on, so one account cannot hold up the others.
            if (LONG s = BalanceAccount(remaining, &issued, set_, a, &accountMore))
                REPORT(s, ERR_ALL, "volset/account balancing");
            if (accountMore) more = TRUE;
            remaining -= issued < remaining ? issued : remaining;
            *granted += issued;
        }
    }

    // Doubles as flag and message: null means that the mode goes on. The reasons are tried in
    // order, and balanced space comes before risen load or a closed daily window.
    const char* stop = nullptr;
    char daily[160];
    if (!more) {
        std::snprintf(daily, sizeof daily, "%s Grooming has balanced the space in %s.",
                      GroomingModeName(mode), text);
        stop = daily;
    } else if (mode == GROOM_LOWLOAD && (Chief() == nullptr || Chief()->IsLoadLow() == 0)) {
        std::snprintf(daily, sizeof daily,
                      "Lowload Grooming of %s stopping - server load has risen.", text);
        stop = daily;
    } else if (visited != nullptr && mode == GROOM_DAILY) {
        // Brought up to date first, so that the test below does not judge by an earlier state of
        // the window.
        visited->UpdateDailyWindow();
        if (!visited->IsDailyWindowOpen()) {
            std::snprintf(daily, sizeof daily,
                          "Daily grooming period for account %s ended - stopping grooming of "
                          "volset %s.",
                          visited->GetName(), set_->GetName());
            stop = daily;
        }
    }
    if (stop != nullptr) {
        REPORT(0, ERR_ALL, "%s", stop);
        // Clears the current mode alone. If others are on, the next lowest becomes current, with
        // the same cursors and counts.
        modes_ &= ~mode;
        if (modes_.load() != 0) {
            REPORT(0, ERR_ALL, "Resuming %s Grooming for %s.", GetGroomingModeName(), text);
        } else {
            REPORT(0, ERR_ALL, "All grooming for %s completed (groomed %d documents)", text,
                   static_cast<int>(groomed_.load()));
            REPORT(0, ERR_TRACE_LOG, "Skipped %d documents while grooming %s",
                   static_cast<int>(skipped_.load()), text);
        }
        LogSpace();
        // The last mode has ended, so the budget leaves the queue here; the next StartGrooming
        // puts it back.
        if (modes_.load() == 0) return 0;
    }
    // A balance that started nothing in an unchanged mode would find the
    // same rows again at once: the budget waits out the Comptroller's
    // interval instead.
    Comptroller* chief = Chief();
    if (*granted == 0 && stop == nullptr && chief != nullptr)
        chief->DeferBudget(this);
    else
        Requeue();
    return 0;
}

// Deletes first and cleans second, since deleting frees space at once while a clean only prepares
// for it. Both passes draw on the one allowance, and a pass that fails ends the call with its
// status.
LONG Budget::BalanceAccount(DWORD allowance, DWORD* issued, VolumeSet* set, Account* account,
                            BOOL* more) {
    *issued = 0;
    *more = FALSE;
    uquad deleteWanted;
    {
        LedgerHold hold(this);
        if (account != nullptr) {
            const WORD level = account->LevelOfVolset(set);
            // The caller picked the account because it has this set, so a level beyond 2 is a
            // broken invariant and fatal.
            if (level > 2) Assert("volset not in account", __LINE__);
            // Copies are deleted for space only under these two policies, and only as far as
            // deleteEnd. In the other cases deleteWanted stays zero and the delete pass is left
            // out.
            const DWORD policy = account->GetDuplicateDelete(level);
            if ((policy == DUPLICATE_DELETE_SPACE_NEEDED ||
                 policy == DUPLICATE_DELETE_STALE_OR_NEEDED) &&
                *Deleted() < thresholds_.deleteEnd && allowance > 0)
                deleteWanted = thresholds_.deleteEnd - *Deleted();
        }
    }
    BOOL deleteMore = FALSE;
    if (deleteWanted > uquad()) {
        Trace(0, __LINE__, "Budget balancing(Delete)");
        DWORD deleteIssued = 0;
        if (LONG s = GroomSearch(set, account, BUDGET_DELETE, &deleteWanted, &deleteMore, allowance,
                                 &deleteIssued))
            return s;
        *issued += deleteIssued;
        allowance -= deleteIssued < allowance ? deleteIssued : allowance;
    }
    uquad cleanWanted;
    {
        // The lock was free during the delete search, so the ledger's figures are read afresh. It
        // is not held across a search, which would block every other user of the ledger.
        LedgerHold hold(this);
        // Limit grooming has its own end threshold; the other modes share groomEnd.
        const uquad end =
            GetGroomingMode() == GROOM_LIMIT ? thresholds_.limitEnd : thresholds_.groomEnd;
        // Each comparison guards an unsigned subtraction. The larger need wins: 700 ungroomed
        // against an end of 500 asks for 200, 50 deleted against a deleteEnd of 400 asks for 350,
        // so 350 is wanted.
        if (*UngroomedBoth() > end) cleanWanted = *UngroomedBoth() - end;
        if (*Deleted() < thresholds_.deleteEnd) {
            const uquad room = thresholds_.deleteEnd - *Deleted();
            if (room > cleanWanted) cleanWanted = room;
        }
    }
    BOOL cleanMore = FALSE;
    if (cleanWanted > uquad() && allowance > 0) {
        Trace(0, __LINE__, "Budget balancing(Groom)");
        DWORD cleanIssued = 0;
        if (LONG s = GroomSearch(set, account, BUDGET_CLEAN, &cleanWanted, &cleanMore, allowance,
                                 &cleanIssued))
            return s;
        *issued += cleanIssued;
    }
    *more = (deleteMore && deleteWanted != uquad()) || (cleanMore && cleanWanted != uquad());
    // Space still wanted while copies are groomed and dirty: their Cleans are
    // in flight and make them deletable when they complete, so the mode goes
    // on (a round that grants nothing waits out the Comptroller's interval)
    // instead of stopping short of the delete end threshold.
    if (!*more && deleteWanted != uquad()) {
        LedgerHold hold(this);
        if (*GroomedDirty() > uquad()) *more = TRUE;
    }
    return 0;
}

// Builds the query as a tab-separated table of a heading line and one row of conditions. The cells
// are filled by position, so the SetCell calls must keep the order of the heading's columns,
// optional ones included.
LONG Budget::GroomCriteria(const char* setName, LONG accountId, DWORD function, ULONGLONG cursor,
                           CQString* criteria) {
    const bool withAccount = accountId != ACCOUNT_NO_ID;
    std::string header = "immigrantVolset\timmigrantTLA\timmigrantState";
    if (function == BUDGET_DELETE) header += "\timmigrantDirty";
    if (withAccount) header += "\timmigrantAccount";
    CTextTable table;
    table.Parse((header + "\r\n").c_str());
    table.AddRows(1);
    DWORD column = 0;
    const std::string set = std::string("=") + (setName ? setName : "");
    CQString hex("]");
    BYTE bytes[8];
    // Lowest byte first, whatever the machine's byte order: a cursor of 0x0102 gives 02 01 and six
    // zero bytes.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<BYTE>(cursor >> (8 * i));
    CQString digits;
    qeAppendHex(bytes, 8, digits, true, QeDialect::SqlServer);
    hex += digits.GetText();
    // After the first cell that fails the rest are skipped, and the half-filled row is never
    // written out.
    bool stored = table.SetCell(1, column++, set.c_str()) != nullptr;
    stored = stored && table.SetCell(1, column++, hex.GetText()) != nullptr;
    // The two searches never pick the same copy: a delete wants state 1 and not dirty, a clean
    // wants state 0.
    stored = stored && table.SetCell(1, column++, function == BUDGET_DELETE ? "=1" : "=0");
    if (function == BUDGET_DELETE) stored = stored && table.SetCell(1, column++, "=0");
    if (withAccount) {
        char id[24];
        std::snprintf(id, sizeof id, "=%ld", static_cast<long>(accountId));
        stored = stored && table.SetCell(1, column++, id) != nullptr;
    }
    if (!stored) return HSM_ERROR_NO_MEMORY;
    CQString* text = criteria;
    DWORD status = 0;
    if (!table.Write(text, &status)) return HSM_ERROR_BAD_INPUT;
    return 0;
}

// Fetches the rows into a table first, gives the connection back, and only then grooms them one by
// one. On return wanted holds what is still missing, and more says whether another search could
// find rows.
LONG Budget::GroomSearch(VolumeSet* set, Account* account, DWORD function, uquad* wanted,
                         BOOL* more, DWORD allowance, DWORD* issued) {
    // A word stem: the messages add "ing" or "ed" to it.
    const char* verb = function == BUDGET_DELETE ? "delet" : "clean";
    const LONG accountId = account ? account->GetID() : ACCOUNT_NO_ID;
    Comptroller* chief = Chief();
    // The rows stay in this table until the loop below is done, so no other search may fill it
    // meanwhile.
    BYTE* table = chief ? chief->GetGroomingTable() : nullptr;
    const DWORD tableRows = chief ? chief->GetGroomingTableSize() : 0;
    // At most what the table holds and at least one: an allowance of 50 with 20 table rows asks
    // for 20.
    DWORD asked = allowance < tableRows ? allowance : tableRows;
    if (asked == 0) asked = 1;
    DWORD got = 0;
    // Declared out here because table may point into it until the function returns.
    std::vector<BYTE> own;
    if (table == nullptr || tableRows == 0) {
        // No Comptroller's table (a budget balanced on its own): one row.
        own.resize(IMMIGRANT_ROW_BYTES);
        table = own.data();
        asked = 1;
    }

    // A reference, so that moving it on below updates the budget's own cursor; deletes and cleans
    // advance separately.
    ULONGLONG& cursor = function == BUDGET_DELETE ? deleteCursor_ : cleanCursor_;
    CQString criteria;
    LONG status = GroomCriteria(set->GetName(), accountId, function, cursor, &criteria);
    if (status == 0) {
        CQString output(IMMIGRANT_ROW_COLUMNS);
        output += "\r\n";
        CSearchQuery search;
        const DWORD searched = qeCatch([&]() -> DWORD {
            DWORD begun =
                search.SearchBegin(criteria.GetText(), output.GetText(), static_cast<LONG>(asked));
            if (begun != 0) return begun;
            while (got < asked && search.GetNextRow()) {
                // The copy here and the decoding later both step by this fixed size; a row of
                // another size would shift or overrun the table.
                if (search.Output().GetRowSize() != IMMIGRANT_ROW_BYTES)
                    Assert("immigrant row size", __LINE__);
                std::memcpy(table + got * IMMIGRANT_ROW_BYTES, search.Output().GetRowBuffer(),
                            IMMIGRANT_ROW_BYTES);
                ++got;
            }
            // All the rows asked for are in, and the server may have more to send. A shorter
            // result has already been read to its end.
            if (got == asked) search.CancelResults();
            return DWORD{0};
        });
        // Released whether the search worked or not, and before the grooming, which runs
        // transactions of its own.
        search.ReleaseConnections();
        status = static_cast<LONG>(searched);
    }
    if (status != 0) {
        REPORT(status, ERR_ALL, "grooming search");
        // Rows copied before the failure are not groomed. The error is reported here and the
        // function still returns 0.
        got = 0;
    }
    Trace(0, __LINE__, "Budget %s (%sing) accountId %d asked for %d and got %d docs", GetName(),
          verb, static_cast<int>(accountId), static_cast<int>(asked), static_cast<int>(got));
    // shortSearch_ still describes the search before this one, whatever its kind or account; it is
    // renewed just below.
    if (shortSearch_ && got > 0)
        REPORT(0, ERR_TRACE_LOG, "Budget %s (%sing) accountId %d got %d docs after a short search",
               GetName(), verb, static_cast<int>(accountId), static_cast<int>(got));
    shortSearch_ = got < asked ? 1 : 0;

    uquad doneBytes;
    DWORD walked = 0;
    ImmigrantRow row;
    for (DWORD i = 0; i < got; ++i) {
        DecodeImmigrantRow(table + i * IMMIGRANT_ROW_BYTES, &row);
        ++walked;
        bool submitted = false;
        if (GroomDocument(set, account, function, row, &submitted) != 0) {
            // A skipped document counts toward neither the bytes nor the operations issued, but it
            // does move the cursor.
            ++skipped_;
            continue;
        }
        // Counted even when nothing was submitted: the copy may have needed no clean. Only
        // submitted operations use up the allowance.
        ++groomed_;
        if (submitted) ++*issued;
        doneBytes += uquad(0, row.size);
        // Stops with the row that reaches the goal. With 100 wanted and sizes 60, 30 and 20, the
        // sum passes 60 and 90 and stops at 110, leaving 0 wanted.
        if (doneBytes >= *wanted) break;
    }
    Trace(0, __LINE__, "Budget %s asked for (%d,%d) %sed (%d,%d) bytes", GetName(),
          static_cast<int>(wanted->High()), static_cast<int>(wanted->Low()), verb,
          static_cast<int>(doneBytes.High()), static_cast<int>(doneBytes.Low()));
    // Moves to the last row walked, not the last one fetched, so rows left over after an early
    // stop can be found again. Without any walked row, row holds nothing to read.
    if (walked > 0 && Settings::HSM::GroomWithTLA.GetBool()) cursor = FileTimeToQuad(row.tla);
    *wanted = doneBytes >= *wanted ? uquad() : *wanted - doneBytes;
    *more = GroomStopOnZero() ? got > 0 : got == asked;
    if (got > 0) {
        char where[128];
        if (account)
            std::snprintf(where, sizeof where, "Volset %s (account %s)", set->GetName(),
                          account->GetName());
        else
            std::snprintf(where, sizeof where, "Volset %s", set->GetName());
        if (*wanted == uquad())
            REPORT(0, ERR_ALL, "%s has %sed the requested amount of space.", where, verb);
        if (!*more)
            REPORT(0, ERR_ALL, "%s contains no more documents eligible to be %sed.", where, verb);
    }
    return 0;
}

// Any nonzero status makes the caller skip the document. submitted is true only when an operation
// was really started, so 0 with submitted false means groomed with nothing left to do.
LONG Budget::GroomDocument(VolumeSet* set, Account* account, DWORD function,
                           const ImmigrantRow& row, bool* submitted) {
    *submitted = false;
    if (account != nullptr) {
        // The search asked for this account alone, so a row of another one is a broken query and
        // not a race.
        if (row.account != account->GetID()) Assert("mismatched account id", __LINE__);
    } else {
        // The search covered the whole set, so the row names its account, and that account's own
        // rules are checked here.
        account = FindAccountById(row.account);
        if (account == nullptr) {
            REPORT(HSM_ERROR_ACCOUNT_NOT_FOUND, ERR_ALL, "grooming document");
            return HSM_ERROR_ACCOUNT_NOT_FOUND;
        }
        if (!account->AllowsGroomingMode(GetGroomingMode())) {
            Trace(HSM_ERROR_MIGRATION_NOT_ALLOWED, __LINE__, "account groom mode");
            return HSM_ERROR_MIGRATION_NOT_ALLOWED;
        }
        if (function == BUDGET_DELETE) {
            if (OwnerKind() != LEDGER_OWNER_VOLSET) Assert("not a volset ledger", __LINE__);
            const DWORD policy = account->GetDuplicateDelete(account->LevelOfVolset(set));
            if (policy != DUPLICATE_DELETE_SPACE_NEEDED &&
                policy != DUPLICATE_DELETE_STALE_OR_NEEDED) {
                Trace(HSM_ERROR_MIGRATION_NOT_ALLOWED, __LINE__, "account delpol mode");
                return HSM_ERROR_MIGRATION_NOT_ALLOWED;
            }
        }
    }
    // A set that is its account's last level has nowhere to clean to.
    if (function == BUDGET_CLEAN) {
        const WORD level = account->LevelOfVolset(set);
        // ACCOUNT_NO_LEVEL is tested first, so that level + 1 is not formed from it.
        if (level == ACCOUNT_NO_LEVEL || !account->GetLevelVolset(static_cast<WORD>(level + 1))) {
            Trace(HSM_ERROR_MIGRATION_NOT_ALLOWED, __LINE__, "no outer level to clean to");
            return HSM_ERROR_MIGRATION_NOT_ALLOWED;
        }
    }

    OCache* cache = GetObjectCache();
    if (cache == nullptr) Assert("no object cache", __LINE__);
    // Every return from here on has to hand the migrant back to the cache.
    auto* migrant = static_cast<Migrant*>(cache->Acquire(row.id, OCACHE_MIGRANT));
    if (migrant == nullptr) HssFatal(HSM_ERROR_NO_MEMORY, "migrant", MODULE, __LINE__);
    LONG status = migrant->Initialize(nullptr, TRUE);
    if (status != 0) {
        Trace(status, __LINE__, "grooming migrant init");
        cache->Return(migrant);
        return status;
    }
    // The document may have changed since the search read its row; one in use is left alone.
    if (migrant->IsWriting() || migrant->IsDeleteInProgress()) {
        Trace(HSM_ERROR_ALREADY_WRITING, __LINE__, "grooming writing or deleted");
        cache->Return(migrant);
        return HSM_ERROR_ALREADY_WRITING;
    }
    Volume* volume = FindVolume(row.volumeName, row.volsetName);
    if (volume == nullptr) {
        REPORT(HSM_ERROR_VOLUME_NOT_FOUND, ERR_ALL, "groom search");
        cache->Return(migrant);
        return HSM_ERROR_VOLUME_NOT_FOUND;
    }
    // The groom is a transaction of its own, and it finds the copy only once
    // it holds the document: a copy found before could be deleted while the
    // groom waits for the document.
    status = migrant->GroomCopy(row.shortName, volume);
    // Expected when another operation got to the copy first, so these two are only traced; other
    // failures are reported.
    if (status == HSM_ERROR_NOT_STORED || status == HSM_ERROR_ALREADY_MIGRATING) {
        Trace(status, __LINE__, "groom find immigrant");
        cache->Return(migrant);
        return status;
    }
    if (status != 0) {
        REPORT(status, ERR_ALL, "immigrant groom");
        cache->Return(migrant);
        return status;
    }
    Immigrant* copy = nullptr;
    {
        // GroomCopy has finished and the copy may be gone by now, so it is looked up again. The
        // pointer is used only while this lock is held, up to the end of MigrateStart.
        CriticalSectionGuard hold(migrant->LockSection());
        copy = migrant->FindImmigrant(row.shortName, volume, FALSE);
        if (copy == nullptr) {
            status = HSM_ERROR_NOT_STORED;
            Trace(status, __LINE__, "groom find immigrant");
        } else if (function == BUDGET_DELETE || copy->IsDirty()) {
            // A delete always needs an operation, a clean only for a dirty copy. A copy that is
            // not dirty passes by with status 0 and nothing submitted.
            bool past;
            {
                // The ledger's lock is taken inside the migrant's. Code that needs both must keep
                // this order, or two threads could deadlock.
                LedgerHold ledger(this);
                past = function == BUDGET_DELETE
                           ? *Deleted() < thresholds_.deleteStart
                           : *UngroomedBoth() + *GroomedDirty() > thresholds_.limitStart;
            }
            // Urgent while a start threshold is still passed. Dirty groomed copies count too: with
            // limitStart 900, 700 ungroomed and 250 dirty make 950, which is urgent.
            const DWORD priority = past ? BUDGET_PRIORITY_URGENT : BUDGET_PRIORITY_ROUTINE;
            const FILETIME none = QuadToFileTime(MIGRATE_NO_DEADLINE);
            BOOL armed = FALSE;
            status = copy->MigrateStart(function, priority, TRUE, none, &armed);
            if (status != 0)
                Trace(status, __LINE__, "submit passport");
            else
                *submitted = armed != 0;
        }
    }
    // The block above has ended, so the migrant's lock is released before the migrant is given
    // back.
    cache->Return(migrant);
    return status;
}
