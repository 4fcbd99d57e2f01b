/*
 * Keeps one document's property sheet in memory and guards its transactions and its deletion.
 * Initialize fills the sheet from storage or from a default; Open then takes the readers/writer
 * lock and checks the caller's time token, ModifyPropSheet sets a changed copy aside, Apply writes
 * it out, and Close drops it and lets the next transaction in. Deletion takes two calls in order:
 * MarkDeleteInProgress sets the mark that turns other opens away, and DeleteDocumentRows insists
 * on that mark. The document lock covers each short access to the sheet, flags and account, while
 * the readers/writer lock spans the transaction.
 */
#include "hss/occupant.h"

#include <cstring>
#include <new>

#include "hss/account.h"
#include "hss/ocache.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/hssstatus.h"
#include "tqmisc/tqstring.h"
#include "tqqe/qesql.h"
#include "tqqe/qeupdate.h"

namespace {
constexpr const char* MODULE = "occupant";

void Trace(const char* text, unsigned line, LONG status = 0) {
    if (TraceOn(TRACE_DOCUMENT)) HssTrace(status, text, MODULE, line);
}

bool SameTime(const FILETIME& a, const FILETIME& b) {
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// IntentIsShared answers false for an out-of-range number, which would then pass as an exclusive
// intent, so Open and Close test the range before they choose a lock mode.
bool ValidIntent(DWORD intent) {
    return intent >= IntentCreate && intent <= IntentCreateClean;
}
}  // namespace

bool IntentIsShared(DWORD intent) {
    return intent == IntentRead || intent == IntentGroom || intent == IntentClean;
}

Occupant::Occupant(const Uuid& uniqueID)
    : LockableRoot(LockKind::DocumentLock), uniqueID_(uniqueID) {
    sheet_.SetUniqueID(uniqueID_);
}

Occupant::~Occupant() {
    // A count above 0 means some holder would be left with a dangling pointer. The pending sheet
    // is owned and goes with the occupant; the account is not.
    if (count_.load() != 0)
        HssFatal(HSM_ERROR_ASSERT_FAILED, "Destroying Referenced Occ", MODULE, __LINE__);
    delete pending_;
}

bool Occupant::keymatch(rootkey key) {
    return key != nullptr && std::memcmp(key, uniqueID_.bytes, sizeof uniqueID_.bytes) == 0;
}

void Occupant::GetTLM(FILETIME* time) {
    CriticalSectionGuard hold(LockSection());
    *time = sheet_.Fields().dateMostRecentUpdate;
}

bool Occupant::IsDeleteInProgress() {
    CriticalSectionGuard hold(LockSection());
    return sheet_.Fields().deleteInProgress != 0;
}

Account* Occupant::GetAccount() {
    CriticalSectionGuard hold(LockSection());
    return account_;
}

void Occupant::SetAccount(Account* account) {
    CriticalSectionGuard hold(LockSection());
    account_ = account;
}

bool Occupant::IsInitialized() {
    CriticalSectionGuard hold(LockSection());
    return initialized_ != 0;
}

bool Occupant::IsWriting() {
    CriticalSectionGuard hold(LockSection());
    return writing_ != 0;
}

bool Occupant::HasPendingPropSheet() {
    CriticalSectionGuard hold(LockSection());
    return pending_ != nullptr;
}

void Occupant::ResetToNew() {
    // Only the document's state is reset. The reference count, cache links and readers/writer lock
    // stay as they are, because callers may already hold the revived object.
    sheet_.Clear();
    sheet_.SetUniqueID(uniqueID_);
    initialized_ = 0;
    writing_ = 0;
    delete pending_;
    pending_ = nullptr;
    account_ = nullptr;
}

LONG Occupant::Initialize(const CProp* defaultSheet) {
    CriticalSectionGuard hold(LockSection());
    // The exchange clears the request as it reads it, so one revival causes one reset. It precedes
    // the initialized_ test because the reset clears that flag and so forces a new load.
    if (startAfresh_.exchange(false)) ResetToNew();
    LONG status = 0;
    if (!initialized_) {
        Trace("Occupant Initialize", __LINE__);
        // Loaded aside, so a failed load leaves the sheet (and its id) as it was.
        CProp loaded;
        status = static_cast<LONG>(loaded.Load(uniqueID_));
        if (status == 0) {
            status = static_cast<LONG>(sheet_.CopyFrom(loaded));
            if (status == 0) {
                initialized_ = 1;
                if (defaultSheet) status = HSM_ERROR_OCCUPANT_EXISTS;
            }
        } else if (status == HSM_ERROR_DOCUMENT_NOT_FOUND) {
            // With neither a row nor a default, this leaves before an account is bound, and
            // initialized_ stays 0, so a later call tries the load again.
            if (!defaultSheet) return status;
            status = static_cast<LONG>(sheet_.CopyFrom(*defaultSheet));
            if (status == 0) {
                sheet_.SetDateMostRecentUpdate(0, 0);
                initialized_ = 1;
            }
        }
        // The key never changes: a sheet taken whole (or lost by a failed
        // copy) gets the occupant's id back.
        sheet_.SetUniqueID(uniqueID_);

        Account* account = FindAccountByName(sheet_.GetAccount());
        if (account == nullptr) {
            Trace("defaulted", __LINE__, HSM_ERROR_ACCOUNT_INVALID);
            account = GetDefaultAccount();
            if (account == nullptr)
                HssFatal(HSM_ERROR_ASSERT_FAILED, "no default account", MODULE, __LINE__);
        }
        account_ = account;
    }
    // Tested for an occupant initialized earlier too, and it replaces whatever status the load
    // gave, 12558 included.
    if (sheet_.Fields().deleteInProgress) return HSM_ERROR_OCCUPANT_DELETED;
    return status;
}

LONG Occupant::SetWriting(DWORD flag) {
    CriticalSectionGuard hold(LockSection());
    // Test and change happen under one hold of the lock, so of two threads setting the flag at
    // once, one gets 0 and the other 12550.
    if (flag && writing_) return HSM_ERROR_ALREADY_WRITING;
    if (!flag && !writing_) return HSM_ERROR_NOT_WRITING;
    writing_ = flag ? 1 : 0;
    return 0;
}

LONG Occupant::Flush() {
    return 0;
}

LONG Occupant::Open(DWORD intent, FILETIME* token, DWORD wait) {
    Trace("Occupant Open", __LINE__);
    if (count_.load() == 0)
        HssFatal(HSM_ERROR_ASSERT_FAILED, "open occupant unreferenced", MODULE, __LINE__);
    if (intent != IntentDelete && IsDeleteInProgress()) return HSM_ERROR_OCCUPANT_DELETED;
    if (!ValidIntent(intent)) HssFatal(HSM_ERROR_BAD_INPUT, "occ open", MODULE, __LINE__);

    // Taken without the document lock: a transaction waits here for another
    // to close, and the closer needs the document lock to get there.
    LONG status = IntentIsShared(intent) ? synch_.SharedLock(wait) : synch_.ExclusiveLock(wait);
    if (status != 0) return status;
    {
        CriticalSectionGuard hold(LockSection());
        const FILETIME& now = sheet_.Fields().dateMostRecentUpdate;
        // A token of {0, 0} accepts whatever version is there: a sheet time of {5, 7} makes the
        // token {5, 7}. A token of {4, 7} against that sheet is a mismatch, as both words must be
        // equal.
        if (token->dwLowDateTime == 0 && token->dwHighDateTime == 0)
            *token = now;
        else if (!SameTime(*token, now))
            status = HSM_ERROR_TLM_MISMATCH;
    }
    if (status != 0) {
        // Close releases the lock just taken and also overwrites the token, so after 12554 the
        // caller holds the document's present time, not the one it passed in.
        const LONG closed = Close(intent, token);
        if (closed != 0) HssFatal(closed, "err close fail", MODULE, __LINE__);
    }
    return status;
}

LONG Occupant::Close(DWORD intent, FILETIME* token) {
    Trace("Occupant Close", __LINE__);
    if (count_.load() == 0)
        HssFatal(HSM_ERROR_ASSERT_FAILED, "close occupant unreferenced", MODULE, __LINE__);
    {
        CriticalSectionGuard hold(LockSection());
        *token = sheet_.Fields().dateMostRecentUpdate;
        if (!ValidIntent(intent)) HssFatal(HSM_ERROR_BAD_INPUT, "occ close", MODULE, __LINE__);
        // The pending sheet goes while the exclusive lock is still held, so the next transaction
        // cannot find it.
        if (!IntentIsShared(intent)) {
            delete pending_;
            pending_ = nullptr;
        }
    }
    return IntentIsShared(intent) ? synch_.SharedUnlock() : synch_.ExclusiveUnlock();
}

LONG Occupant::ModifyPropSheet(const CProp& sheet) {
    Trace("Occupant Modify Prop Sheet", __LINE__);
    CriticalSectionGuard hold(LockSection());
    // The old pending sheet goes first, so a failure leaves none and Apply would then store the
    // occupant's own sheet. The argument must therefore not be the pending sheet itself.
    delete pending_;
    pending_ = new (std::nothrow) CProp;
    if (pending_ == nullptr || pending_->CopyFrom(sheet) != 0) {
        delete pending_;
        pending_ = nullptr;
        return HSM_ERROR_NO_MEMORY;
    }
    return 0;
}

LONG Occupant::Apply(BOOL newDocument) {
    Trace("Occupant Apply", __LINE__);
    CriticalSectionGuard hold(LockSection());
    const DWORD status =
        pending_ ? sheet_.Update(pending_, newDocument) : sheet_.Store(newDocument);
    return static_cast<LONG>(status);
}

LONG Occupant::MarkDeleteInProgress() {
    CriticalSectionGuard hold(LockSection());
    if (sheet_.Fields().deleteInProgress) return HSM_ERROR_OCCUPANT_DELETED;
    // The criteria put the column on one line and = with the id in hex on the next. The document
    // lock is held from the test above through the update, so two deleters cannot both set the
    // mark.
    CQString criteria("uniqueID\r\n=");
    qeAppendHex(uniqueID_.bytes, sizeof uniqueID_.bytes, criteria, false, QeDialect::SqlServer);
    criteria += "\r\n";
    const LONG status =
        static_cast<LONG>(qeUpdate(criteria.GetText(), "deleteInProgress\r\n1\r\n"));
    // Only a row that took the mark makes the document refuse its opens: a
    // failed update leaves it as the row says, so the delete can be retried.
    if (status == 0) sheet_.SetDeleteInProgress(1);
    return status;
}

LONG Occupant::DeleteDocumentRows() {
    CriticalSectionGuard hold(LockSection());
    if (!sheet_.Fields().deleteInProgress)
        HssFatal(HSM_ERROR_ASSERT_FAILED, "delete mismatch", MODULE, __LINE__);
    OCache* cache = GetObjectCache();
    if (cache == nullptr) HssFatal(HSM_ERROR_ASSERT_FAILED, "no object cache", MODULE, __LINE__);
    // A failed row delete does not undo the invalidation. Calling the cache with the document lock
    // held cannot deadlock, since the cache only tries for document locks.
    cache->Invalidate(this);
    return static_cast<LONG>(qeDeleteDocument(uniqueID_.bytes));
}
