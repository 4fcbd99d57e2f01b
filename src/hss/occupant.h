// `Occupant`: the in-memory object of one stored document while the object
// cache (ocache.h) holds it: the document's property sheet, the document
// lock that every change to the document's state takes (its copies and its
// migration request take it too), the readers/writer lock that keeps the
// document's transactions apart, the reference count and links that only
// the cache changes, its flags and its account. `Migrant` derives from it.
// Thread-safe: each operation takes the document lock for its whole run;
// the readers/writer lock is held from Open to Close, never under the
// document lock.
#pragma once

#include <atomic>

#include "hss/synch.h"
#include "hss/volcfg.h"
#include "platform/nttypes.h"
#include "tqmisc/hssstatus.h"
#include "tqmisc/root.h"
#include "tqmisc/uuid.h"
#include "tqqe/cprop.h"

class Account;
class OCache;

// Transactions name their intent (IntentCreate to IntentCreateClean, the
// numbers the volume's intent slots record): reads, grooming and clean
// sources share the readers/writer lock; the others hold it alone.
// Whether an intent takes the readers/writer lock shared (2, 5 and 6).
bool IntentIsShared(DWORD intent);

// The trace bit of document work (occupants, migrants, copies).
constexpr DWORD TRACE_DOCUMENT = 0x2;

class Occupant : public LockableRoot {
  public:
    // A default sheet holding the id, count 0, every flag clear.
    explicit Occupant(const Uuid& uniqueID);
    // A referenced occupant is a fatal report ("Destroying Referenced Occ").
    // Only the cache destroys occupants, and it flushes them first.
    ~Occupant() override;

    // The key is the address of a 16-byte unique id.
    bool keymatch(rootkey key) override;
    using root::keymatch;

    // Loads the sheet by its unique id once (a stored document), or takes
    // the default sheet for a document that has no row yet (its time last
    // modified set to 0); binds the account the sheet names, else the
    // default account. 0; 12558 when a default sheet was given for a stored
    // document (the stored sheet is loaded); 12566 for no row and no default
    // sheet (nothing else is done); another load status (not initialized);
    // 12568 while the document is being deleted.
    virtual LONG Initialize(const CProp* defaultSheet);
    // 1 sets, 0 clears the writing flag: 0, 12550 when already set, 12551
    // when already clear.
    virtual LONG SetWriting(DWORD flag);
    // Writes what the occupant changed (a plain occupant has nothing): 0 or
    // a status. The cache calls it holding this occupant's document lock,
    // and the cache lock too when it destroys the occupant; it must not call
    // the cache.
    virtual LONG Flush();

    // The document lock: LockableRoot's Lock and Unlock (re-entrant).

    // The id the occupant was made for; its sheet's uniqueID is always it.
    const Uuid* GetUniqueID() const { return &uniqueID_; }
    // Requires: document lock held while the sheet is read or changed.
    CProp& GetPropSheet() { return sheet_; }
    void GetTLM(FILETIME* time);
    bool IsDeleteInProgress();
    Account* GetAccount();
    void SetAccount(Account* account);

    // Opens a transaction of the intent: takes the readers/writer lock
    // (waiting at most `wait` ms when it is neither 0 nor INFINITE), then
    // checks the time token: a token of two zero words gets the time last
    // modified; any other must equal it, else 12554. 12568 for an intent but
    // 4 while the document is being deleted, without taking a lock; the
    // lock's own status when it cannot be had. After a failure past the
    // lock the transaction is closed again. Requires: a reference held, no
    // ranked lock held (the wait).
    LONG Open(DWORD intent, FILETIME* token, DWORD wait);
    // Ends the transaction: the token gets the time last modified; an
    // exclusive intent destroys the pending sheet. The release's status.
    LONG Close(DWORD intent, FILETIME* token);
    // Keeps a copy of the sheet as the pending sheet the transaction applies
    // at commit: 0, or 12548 (no pending sheet) when memory runs out.
    LONG ModifyPropSheet(const CProp& sheet);
    // Applies the pending sheet: its differing properties go into the
    // occupant's sheet and only those columns into the document row, or the
    // whole record as a new row with the new-document flag. With no pending
    // sheet the occupant's own sheet is stored (a new row with the flag).
    LONG Apply(BOOL newDocument);
    // Sets deleteInProgress in the document row, and in the sheet once the
    // row took it: the update's status, or 12568 when already set.
    LONG MarkDeleteInProgress();
    // Invalidates the occupant in the cache and deletes the document's rows;
    // qeDeleteDocument's status. Requires: deleteInProgress set (fatal
    // "delete mismatch" otherwise).
    LONG DeleteDocumentRows();

    // For consistency checks and tests.
    DWORD GetReferenceCount() const { return count_.load(std::memory_order_relaxed); }
    bool IsInvalidated() const { return invalidated_.load(std::memory_order_relaxed) != 0; }
    bool IsInitialized();
    bool IsWriting();
    bool HasPendingPropSheet();
    const synch& GetSynch() const { return synch_; }

  protected:
    // Returns the occupant to what a new one for its id holds: a default
    // sheet with the id, no flags, no pending sheet, no account. Initialize
    // calls it first when the cache revived the occupant after its rows
    // were deleted; a derived class extends it to drop its own state.
    // Requires: document lock held.
    virtual void ResetToNew();
    // The sheet a transaction applies at commit, or null. Requires: document
    // lock held.
    CProp* PendingPropSheet() { return pending_; }

  private:
    friend class OCache;

    // What the cache keeps of an occupant. Requires: cache lock held.
    struct CacheLinks {
        enum class List : BYTE { None, Lru, Deferred };
        Occupant* listPrev = nullptr;  // the LRU list or the deferred list
        Occupant* listNext = nullptr;
        Occupant* bucketPrev = nullptr;
        Occupant* bucketNext = nullptr;
        Occupant* indexNext = nullptr;  // the hash index's chain
        DWORD bucket = 0;
        List list = List::None;
        bool inCache = false;
        bool flushFailureReported = false;
    };

    const Uuid uniqueID_;
    CProp sheet_;                        // Requires: document lock held
    synch synch_;                        // held from Open to Close
    std::atomic<DWORD> count_{0};        // changed under the cache lock only
    std::atomic<DWORD> invalidated_{0};  // changed under the cache lock only
    // Set by the cache when it revives an invalidated occupant; the next
    // Initialize starts from a new occupant's state.
    std::atomic<bool> startAfresh_{false};
    DWORD initialized_ = 0;       // Requires: document lock held
    DWORD writing_ = 0;           // Requires: document lock held
    CProp* pending_ = nullptr;    // owned; Requires: document lock held
    Account* account_ = nullptr;  // not owned; Requires: document lock held
    CacheLinks links_;
};
