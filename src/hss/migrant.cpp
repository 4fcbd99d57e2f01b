/*
 * Keeps one document's copies on storage volumes in step with its property sheet and database
 * rows. A transaction runs from Begin to Commit or Abort: Begin opens the readers/writer lock and
 * picks or makes a copy, Commit lets that copy prepare, writes the document's row, has the copy
 * move its files, and closes. The copy table, its count, the pending clean and the recall event
 * are shared under LockSection(), which members take again while holding it, so it must stay
 * re-entrant. The readers/writer lock comes before that section. Recalls, deletions and cleans go
 * to the copies as migration requests, while logged intents are replayed through
 * ReapplyTransaction.
 */
#include "hss/migrant.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iterator>
#include <new>

#include "hss/account.h"
#include "hss/device.h"
#include "hss/ocache.h"
#include "hss/volset.h"
#include "platform/clock.h"
#include "platform/crt.h"
#include "platform/handle.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "tqmisc/convert.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/qestatus.h"
#include "tqmisc/settings.h"
#include "tqqe/qesearch.h"
#include "tqqe/qesql.h"
#include "tqqe/qetable.h"
#include "tqqe/qeupdate.h"

namespace {
constexpr const char* MODULE = "migrant";

// Atomic because it is set and read without a document's lock; Initialize consults it before
// skipping the read of a new document's copies.
std::atomic<bool> minDBReads{false};

// Being noreturn lets IndexOfCopy end in a Fatal call without a return value, and lets callers use
// what they just checked without another branch.
[[noreturn]] void Fatal(LONG status, const char* text, unsigned line) {
    HssFatal(status, text, MODULE, line);
}

// Tests the trace switch first, so that with document tracing off no message is handed to the
// reporter. A status of 0 marks a plain progress message.
void Trace(const char* text, unsigned line, LONG status = 0) {
    if (TraceOn(TRACE_DOCUMENT)) HssTrace(status, text, MODULE, line);
}

// A macro rather than a function so that __LINE__ is the line of the failing call. The format and
// its arguments come last and pass straight through.
#define REPORT(status, flags, ...) \
    ErrorPrintf(ErrorThreadRecord(), (status), (flags), 0, MODULE, __LINE__, __VA_ARGS__)

// A time of all zero bits stands for "not set"; callers test for it before comparing, since it
// would otherwise count as older than each real time.
bool Zero(const FILETIME& t) {
    return t.dwLowDateTime == 0 && t.dwHighDateTime == 0;
}

// The intents after which Commit may rewrite the property sheet. Delete and groom are left out:
// they change a copy, not the document's content.
bool Writes(DWORD intent) {
    return intent == IntentCreate || intent == IntentWrite || intent == IntentCreateClean;
}

// Reads the setting at each call, so a change to it takes effect without rebuilding the migrant.
// When on, time mismatches are passed to the reporter with its crash argument set, and Commit
// verifies its result.
bool TlmCrash() {
    return Settings::Debug::TLMCrash.GetBool() != 0;
}
}  // namespace

// The one process-wide level, which the drive layer reads as well.
void SetStorageStartupLevel(DWORD level) {
    StorageStartupLevel = level;
}

DWORD GetStorageStartupLevel() {
    return StorageStartupLevel.load();
}

void SetMinDBReads(bool on) {
    minDBReads = on;
}

bool GetMinDBReads() {
    return minDBReads.load();
}

// Returns null when memory runs out instead of throwing, so the caller must test the result.
Occupant* MakeMigrant(const Uuid& uniqueID) {
    return new (std::nothrow) Migrant(uniqueID);
}

Migrant::Migrant(const Uuid& uniqueID) : Occupant(uniqueID) {
    Trace("Migrant Constructed", __LINE__);
}

// The copies are deleted from memory alone; rows and files stay as they are. A migration still
// counted as active is fatal, because it would go on using an object that is gone.
Migrant::~Migrant() {
    Trace("Migrant Destructed", __LINE__);
    if (activeMigrations_.load() > 0) Fatal(HSM_ERROR_ASSERT_FAILED, "has migrations", __LINE__);
    if (faultEvent_ && !CloseHandle(faultEvent_))
        REPORT(static_cast<LONG>(GetLastError()), ERR_ALL, "NT Error");
    faultEvent_ = nullptr;
    for (Immigrant*& c : copies_) {
        if (!c) continue;
        delete c;
        c = nullptr;
        --copyCount_;
    }
    // The count must equal the number of filled entries. With three copies it falls from 3 to 0 in
    // the loop; anything left over means the table and the count were changed apart.
    if (copyCount_ > 0) Fatal(HSM_ERROR_ASSERT_FAILED, "has immigrants", __LINE__);
}

void Migrant::ResetToNew() {
    Occupant::ResetToNew();
    // Revived after its rows were deleted: its last copy went with them.
    for (Immigrant*& c : copies_) {
        // The entries are emptied as well as deleted, so that the next Initialize, which runs in
        // full because copiesLoaded_ is cleared below, finds free places and no stale pointers.
        if (!c) continue;
        delete c;
        c = nullptr;
    }
    copyCount_ = 0;
    cleanPending_ = 0;
    copiesLoaded_ = false;
}

DWORD Migrant::GetCopyCount() {
    CriticalSectionGuard hold(LockSection());
    return copyCount_;
}

// An index past the table answers null just as an empty entry does. The lock covers the lookup
// alone and does not keep the copy alive after the return.
Immigrant* Migrant::GetCopy(DWORD index) {
    CriticalSectionGuard hold(LockSection());
    return index < MIGRANT_COPIES ? copies_[index] : nullptr;
}

bool Migrant::IsCleanPending() {
    CriticalSectionGuard hold(LockSection());
    return cleanPending_ != 0;
}

// Holds the outcome stored by the last FaultDone. It is written before the event is signalled, so
// a waiter that wakes and asks here finds that recall's result or a later one.
LONG Migrant::GetFaultResult() {
    CriticalSectionGuard hold(LockSection());
    return faultResult_;
}

// ---- Life of the copies ----

LONG Migrant::Initialize(const CProp* defaultSheet, BOOL shortcut) {
    // Loads the sheet through the base class, then the copies, once. The result is 0 with at least
    // one copy, HSM_ERROR_NOT_STORED with none, and HSM_ERROR_OCCUPANT_DELETED for a document
    // under deletion, whose copies are loaded all the same.
    CriticalSectionGuard hold(LockSection());
    LONG status = Occupant::Initialize(defaultSheet);
    // A default sheet for a stored document loaded the stored one: that is
    // a loaded document, whose copies come next. So is a document being
    // deleted: its deletion can only go on with its copies known.
    const bool stored = status == HSM_ERROR_OCCUPANT_EXISTS;
    const bool deleting = status == HSM_ERROR_OCCUPANT_DELETED;
    if (stored) status = 0;
    if (status != 0 && !deleting) return status;
    // Set only after the whole load succeeded, so a failure on the way makes the next call read
    // the rows again.
    if (!copiesLoaded_) {
        Trace("Migrant Initialize", __LINE__);
        // The database read is skipped only when the caller offers a default sheet, permits the
        // shortcut, the base class found no stored document, and the process-wide switch is on.
        // Dropping the stored test would hide the copies of an existing document.
        if (defaultSheet && !stored && shortcut && GetMinDBReads()) {
            // A new document has no copies to read.
            copiesLoaded_ = true;
            return HSM_ERROR_NOT_STORED;
        }
        DWORD count = MIGRANT_COPIES;
        ImmigrantRow rows[MIGRANT_COPIES];
        if (LONG s = ReadImmigrantRows(*GetUniqueID(), &count, rows)) return s;
        for (DWORD i = 0; i < count; ++i) {
            Volume* volume = FindVolume(rows[i].volumeName, rows[i].volsetName);
            // An unknown volume costs the document this one copy, not the whole load: the row is
            // reported and left out of the table, and the other copies stay usable.
            if (!volume) {
                REPORT(HSM_ERROR_VOLUME_NOT_FOUND, ERR_ALL,
                       "Copy %lu of a document on volume %s of set %s: the volume is not known",
                       static_cast<unsigned long>(rows[i].shortName), rows[i].volumeName,
                       rows[i].volsetName);
                continue;
            }
            Immigrant* copy = nullptr;
            LONG s = CreateImmigrant(&copy, volume, rows[i].shortName);
            // This also makes a repeated load harmless: copies entered before an earlier attempt
            // failed are met here again and kept.
            if (s == HSM_ERROR_ALREADY_STORED) continue;  // a row read twice
            if (s != 0) return s;
            copy->LoadRow(rows[i]);
        }
        // Stored migration requests are resumed only from startup level 5 upwards and only when
        // there is a copy for them to work on. A failure leaves copiesLoaded_ false, so the
        // restart is tried again with the next Initialize.
        if (GetStorageStartupLevel() >= 5 && copyCount_ > 0)
            if (LONG s = RestartPassports()) return s;
        copiesLoaded_ = true;
    }
    if (deleting) return HSM_ERROR_OCCUPANT_DELETED;
    return copyCount_ ? 0 : HSM_ERROR_NOT_STORED;
}

// Recreates the document's stored migration requests through a hook and starts them. A missing
// hook or a failed restore fails the load; a passport that does not start is merely reported, and
// the others still get their turn.
LONG Migrant::RestartPassports() {
    auto restore = GetCopyMigrationHooks().restorePassports;
    if (!restore) {
        char id[40];
        FormatUuid(*GetUniqueID(), id);
        REPORT(HSM_ERROR_GENERAL, ERR_ALL,
               "Document %s: its migration requests cannot be restarted in this server", id);
        return HSM_ERROR_GENERAL;
    }
    CopyPassport* passports[MIGRANT_COPIES] = {};
    DWORD count = 0;
    if (LONG status = restore(this, passports, MIGRANT_COPIES, &count)) {
        REPORT(status, ERR_ALL, "passport init");
        return status;
    }
    OCache* cache = GetObjectCache();
    if (!cache) Fatal(HSM_ERROR_ASSERT_FAILED, "no object cache", __LINE__);
    // The bound on i guards the local array in case the hook reports more passports than it was
    // given room for. Empty entries are skipped.
    for (DWORD i = 0; i < count && i < MIGRANT_COPIES; ++i) {
        if (!passports[i]) continue;
        // Each passport keeps the document in the cache until it is done.
        cache->AddRef(this);
        if (LONG status = passports[i]->Start()) REPORT(status, ERR_ALL, "passport start");
    }
    return 0;
}

// On entry *count is the room in rows, on return the number of rows decoded. The search matches
// the immigrantID column against the document's own ID, so one query yields the rows of its copies
// on whatever volume they lie.
LONG Migrant::ReadImmigrantRows(const Uuid& uniqueID, DWORD* count, ImmigrantRow* rows) {
    const DWORD capacity = *count;
    *count = 0;
    CQString criteria("immigrantID\r\n=");
    qeAppendHex(uniqueID.bytes, sizeof uniqueID.bytes, criteria, false, QeDialect::SqlServer);
    criteria += "\r\n";
    CQString output(IMMIGRANT_ROW_COLUMNS);
    output += "\r\n";
    CSearchQuery search;
    DWORD status = qeCatch([&]() -> DWORD {
        DWORD begun = search.SearchBegin(criteria.GetText(), output.GetText(), -1);
        if (begun != 0) return begun;
        while (search.GetNextRow()) {
            // Tested before decoding, so the array is never overrun: with room for N rows, the
            // arrival of row N+1 cancels the rest of the result and fails the read.
            if (*count == capacity) {
                search.CancelResults();
                return QE_TOO_MANY_IMMIGRANTS;
            }
            // DecodeImmigrantRow takes a bare buffer, so a row of another size would be decoded
            // from the wrong offsets. The column list and the row layout have to be changed
            // together.
            if (search.Output().GetRowSize() != IMMIGRANT_ROW_BYTES)
                Fatal(HSM_ERROR_ASSERT_FAILED, "immigrant row size", __LINE__);
            DecodeImmigrantRow(search.Output().GetRowBuffer(), &rows[*count]);
            ++*count;
        }
        return DWORD{0};
    });
    // Placed after the guarded block so that the connections are given back after a failed search
    // as well as after a complete one.
    search.ReleaseConnections();
    return static_cast<LONG>(status);
}

// Flushes the copies one after another and goes on after a failure, so that one bad copy does not
// keep the others' changes from being stored. The first failure is the one returned.
LONG Migrant::Flush() {
    CriticalSectionGuard hold(LockSection());
    LONG first = 0;
    for (Immigrant* c : copies_) {
        if (!c) continue;
        LONG status = c->Flush(FALSE);
        if (status != 0 && first == 0) first = status;
    }
    return first;
}

// Finds or makes the copy with this volume and short name. On HSM_ERROR_ALREADY_STORED *copy is
// still set, to the existing one, which Initialize and ReapplyTransaction rely on. The table keeps
// ownership of what is returned.
LONG Migrant::CreateImmigrant(Immigrant** copy, Volume* volume, DWORD shortName) {
    CriticalSectionGuard hold(LockSection());
    Trace("Migrant Create Immigrant", __LINE__);
    *copy = nullptr;
    // Without a volume the copy is a new level-0 one, placed by the volume set that the document's
    // account names for level 0. A document without an account therefore cannot be given one.
    if (!volume) {
        Account* account = GetAccount();
        VolumeSet* set = account ? account->GetLevelVolset(0) : nullptr;
        volume = set ? set->ChooseVolume(nullptr) : nullptr;
        if (!volume) return HSM_ERROR_NO_VOLUME;
    }
    int free = -1;
    // One pass looks for both a match and the first gap. With entries A, empty, B, empty the free
    // index becomes 1 and stays 1, while B is still compared; stopping at the gap would miss it
    // and enter the copy twice.
    for (DWORD i = 0; i < MIGRANT_COPIES; ++i) {
        Immigrant* c = copies_[i];
        if (!c) {
            if (free < 0) free = static_cast<int>(i);
            continue;
        }
        // IMMIGRANT_NEW_SHORT_NAME does not identify a copy yet, so it is not matched against the
        // table.
        if (shortName != IMMIGRANT_NEW_SHORT_NAME && c->GetVolume() == volume &&
            c->GetShortName() == shortName) {
            *copy = c;
            return HSM_ERROR_ALREADY_STORED;
        }
    }
    if (free < 0) return HSM_ERROR_CONFIGURATION_FULL;
    Immigrant* c = new (std::nothrow) Immigrant(this, volume);
    if (!c) return HSM_ERROR_NO_MEMORY;
    // Named before it enters the table, so a failure needs no more than a delete and other threads
    // never see a half-made copy.
    if (LONG status = c->SetShortName(shortName)) {
        delete c;
        return status;
    }
    // Entry and count change together under the lock; the destructor, Begin and
    // DestroyImmigrantsOnVolume depend on the two agreeing.
    copies_[free] = c;
    ++copyCount_;
    *copy = c;
    return 0;
}

// Takes the copy out of the table and ends its life, or leaves it to a passport that adopts it.
// The caller's pointer must not be used afterwards. When the last copy of a document under
// deletion goes, the document's own rows go too.
void Migrant::RemoveImmigrant(Immigrant* copy) {
    bool last = false;
    {
        CriticalSectionGuard hold(LockSection());
        const int index = IndexOfCopy(copy);
        copies_[index] = nullptr;
        // A passport that another thread runs keeps its copy until it ends.
        CopyPassport* passport = copy->PassportIfAny();
        if (!passport || !passport->AdoptRemovedCopy(copy)) delete copy;
        --copyCount_;
        last = copyCount_ == 0;
    }
    // Done after the lock's inner scope has ended, on the answer noted inside it, so this block
    // itself does not hold the document lock across the database work.
    if (last && IsDeleteInProgress())
        if (LONG status = DeleteDocumentRows()) REPORT(status, ERR_ALL, "delete incomplete");
}

// Drops the copy's row and then the copy, without touching its files. A failed row delete is
// reported and returned, but the copy still leaves the table.
LONG Migrant::DeleteImmigrantRow(Immigrant* copy, Volume* volume) {
    if (!volume) Fatal(HSM_ERROR_ASSERT_FAILED, "no volume", __LINE__);
    LONG status = 0;
    {
        CriticalSectionGuard hold(LockSection());
        IndexOfCopy(copy);
        status = static_cast<LONG>(qeDeleteImmigrant(GetUniqueID()->bytes, volume->GetVolsetName(),
                                                     volume->GetName(),
                                                     static_cast<LONG>(copy->GetShortName())));
        if (status != 0) REPORT(status, ERR_ALL, "Delete immigrant from table");
        // Tells the copy that its row is gone before it is removed, so that it does not count on a
        // stored row any more.
        copy->RowDeleted();
    }
    RemoveImmigrant(copy);
    return status;
}

// Deletes one copy's files and row in a transaction of its own. The copy stays in the table:
// detaching it is the caller's part, and only after a 0 from here.
LONG Migrant::DeleteCopy(Immigrant* copy) {
    FILETIME token = {0, 0};
    if (LONG status = Begin(IntentDelete, &token, copy, MIGRANT_CLIENT_WAIT_MS)) return status;
    CriticalSectionGuard hold(LockSection());
    // A delete whose last file could not go before was finished by Begin.
    if (!copy->IsRowStored() && copy->FindAll(FALSE, nullptr) != 0) {
        // Neither a row nor a stream is left, so the transaction has nothing to commit. The abort
        // ends it and releases the lock, and the delete counts as done.
        Abort(IntentDelete, &token, copy, TRUE);
        return 0;
    }
    // The files go before Commit takes care of the row. If they cannot go, the abort leaves the
    // row in place, and the delete can be tried again.
    if (LONG status = copy->DeleteStreams()) {
        REPORT(status, ERR_ALL, "delete all streams");
        if (LONG aborted = Abort(IntentDelete, &token, copy, TRUE))
            REPORT(aborted, ERR_ALL, "delete abort");
        return status;
    }
    // A delete that did not happen is not success: the caller would detach
    // a copy whose files and row remain.
    const LONG status = Commit(IntentDelete, &token, copy);
    // No Abort is needed here: Commit gives up the transaction and closes the lock itself when its
    // preparation fails.
    if (status != 0) REPORT(status, ERR_ALL, "delete commit");
    return status;
}

// Marks the document as being deleted under the delete lock, then sets its copies going. With
// tolerate, a document already marked is carried on with, so an unfinished deletion can be
// resumed.
LONG Migrant::DocumentDelete(FILETIME* token, BOOL tolerate) {
    Trace("Document Delete", __LINE__);
    if (LONG status = Open(IntentDelete, token, 0)) return status;
    if (LONG status = MarkDeleteInProgress()) {
        Trace("Document already deleted", __LINE__, status);
        if (status != HSM_ERROR_OCCUPANT_DELETED || !tolerate) {
            Close(IntentDelete, token);
            return status;
        }
    }
    // Closed before the copies are destroyed, because each queued deletion opens a delete
    // transaction of its own and could not get the lock while this one held it.
    if (LONG closed = Close(IntentDelete, token)) REPORT(closed, ERR_ALL, "delete close");
    return DestroyAllImmigrants(FALSE);
}

LONG Migrant::DestroyCopy(Immigrant* copy) {
    Volume* volume = copy->GetVolume();
    // On a volume that is itself being deleted, removing the row is enough and happens at once;
    // the copy may then be gone on return. Otherwise a Delete request is queued and the copy stays
    // until that has run.
    if (volume->IsBeingDeleted()) return DeleteImmigrantRow(copy, volume);
    return copy->MigrateStart(MIGRATE_DELETE, MIGRATE_PRIORITY_DELETE, FALSE,
                              QuadToFileTime(MIGRATE_NO_DEADLINE));
}

// With keepLevel0 the level-0 copies are spared, as an account change needs. Failures of single
// copies are reported but not returned, so a 0 does not mean that the copies are gone.
LONG Migrant::DestroyAllImmigrants(BOOL keepLevel0) {
    CriticalSectionGuard hold(LockSection());
    Trace("Destroy All Immigrants", __LINE__);
    // No copy is left whose removal could trigger the deletion of the document's rows, so it is
    // done here.
    if (copyCount_ == 0 && !keepLevel0) {
        if (LONG status = DeleteDocumentRows()) REPORT(status, ERR_ALL, "delete incomplete");
        return 0;
    }
    // A row deleted at once removes its copy: the entries are taken first.
    Immigrant* copies[MIGRANT_COPIES];
    std::copy(std::begin(copies_), std::end(copies_), copies);
    for (Immigrant* c : copies) {
        if (!c || (keepLevel0 && c->GetLevel() == 0)) continue;
        if (LONG status = DestroyCopy(c)) REPORT(status, ERR_ALL, "destroy delete");
    }
    return 0;
}

// If the volume holds every copy, the document itself is deleted; otherwise only those copies go.
// With copies on V, V and W, destroying V gives count 2 against 3 and W's copy survives; without W
// it is 2 against 2.
LONG Migrant::DestroyImmigrantsOnVolume(Volume* volume) {
    Trace("Destroy immigrants on volume", __LINE__);
    Immigrant* on[MIGRANT_COPIES] = {};
    DWORD count = 0;
    bool all = false;
    {
        CriticalSectionGuard hold(LockSection());
        for (Immigrant* c : copies_)
            if (c && c->GetVolume() == volume) on[count++] = c;
        all = count == copyCount_;
    }
    if (count == 0) return 0;
    if (all) {
        FILETIME token = {0, 0};
        return DocumentDelete(&token, TRUE);
    }
    LONG status = 0;
    for (DWORD i = 0; i < count; ++i) {
        CriticalSectionGuard hold(LockSection());
        status = DestroyCopy(on[i]);
        if (status != 0) REPORT(status, ERR_ALL, "migrate on destroy immigrants on volume");
    }
    // The status of the last copy handled; failures of earlier ones appear in the reports.
    return status;
}

// The caller must hold the document lock. RemoveImmigrant would not do here: with the count at 0
// it could go on to delete the document's rows.
void Migrant::DropUnborn(Immigrant* copy) {
    // Never a version of the document: it has no row, no slot and no file.
    const int index = IndexOfCopy(copy);
    copies_[index] = nullptr;
    delete copy;
    --copyCount_;
}

// Finds the newest version among the copies and its time, which is compared with the sheet's date.
// A difference is reported but still answers 0; the caller gets the time and the copy and decides.
LONG Migrant::Reconcile(FILETIME* time, BOOL report, Immigrant** copy) {
    CriticalSectionGuard hold(LockSection());
    *time = FILETIME{0, 0};
    if (copy) *copy = nullptr;
    Immigrant* gold = nullptr;
    for (Immigrant* c : copies_) {
        if (!c) continue;
        // One volume awaiting assimilation stops the search, even if a newer copy was already
        // seen: what that volume holds is not settled, so no copy can be named the newest.
        if (c->GetVolume()->GetAssimState() == VOLUME_ASSIM_NEEDED) {
            if (report)
                REPORT(HSM_ERROR_MUST_ASSIMILATE, ERR_ALL,
                       "Document on volume %s needs reconciliation", c->GetVolume()->GetName());
            return HSM_ERROR_MUST_ASSIMILATE;
        }
        // NewerOf is applied pairwise, carrying the winner along, so after the loop gold has been
        // weighed against each copy.
        gold = gold ? gold->NewerOf(c) : c;
    }
    if (!gold) return HSM_ERROR_NOT_STORED;
    *time = gold->GetTLM();
    if (copy) *copy = gold;
    const FILETIME& mine = GetPropSheet().Fields().dateMostRecentUpdate;
    // An unset time on either side proves nothing and is not a mismatch.
    if (!Zero(*time) && !Zero(mine) && CompareFileTimes(*time, mine) != 0) {
        const bool crash = TlmCrash();
        if (report || crash || TraceOn(TRACE_DOCUMENT)) {
            char id[40], gt[24], dt[24];
            FormatUuid(*GetUniqueID(), id);
            qeFileTimeToDisplay(*time, gt);
            qeFileTimeToDisplay(mine, dt);
            ErrorPrintf(ErrorThreadRecord(), HSM_ERROR_TIMES_INCONSISTENT,
                        report || crash ? ERR_ALL : ERR_TRACE, crash, MODULE, __LINE__,
                        "Document needs reconciliation (uid %s) %s vs. %s", id, gt, dt);
        }
    }
    return 0;
}

// Starts a recall to level 0, or answers at once when the copy is online. With a handle wanted,
// the caller gets a duplicate of the shared event to wait on and then close; GetFaultResult has
// the outcome.
LONG Migrant::Fault(HANDLE* handle, BOOL skipLevel0) {
    CriticalSectionGuard hold(LockSection());
    Immigrant* copy = nullptr;
    DWORD distance = 0;
    LONG status = ChooseCopy(&copy, &distance, skipLevel0, FALSE);
    // A stale copy may still be the source of a recall. Only a volume that needs assimilation is
    // refused, by the separate test further down.
    if (status == HSM_ERROR_MUST_ASSIMILATE) status = 0;
    if (status != 0) return status;
    // A recall copies inward to level 0: a level-0 copy online is the
    // recall done, one out of reach has nothing to recall it from.
    if (copy->GetLevel() == 0 && distance != DISTANCE_ONLINE) return HSM_ERROR_COMPONENT_NOT_ONLINE;
    if (copy->GetVolume()->GetAssimState() == VOLUME_ASSIM_NEEDED) return HSM_ERROR_MUST_ASSIMILATE;
    if (handle) {
        *handle = nullptr;
        if (!faultEvent_) {
            // Manual reset, initially unsignalled: one SetEvent releases all the waiters, and a
            // handle waited on later is still signalled.
            faultEvent_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            if (!faultEvent_) {
                const LONG error = static_cast<LONG>(GetLastError());
                REPORT(error, ERR_ALL, "NT Error");
                return error;
            }
        }
        // Each waiter holds its own handle: it stays valid and signalled
        // after the migrant closes the event.
        if (!DuplicateHandle(GetCurrentProcess(), faultEvent_, GetCurrentProcess(), handle, 0,
                             FALSE, DUPLICATE_SAME_ACCESS)) {
            const LONG error = static_cast<LONG>(GetLastError());
            REPORT(error, ERR_ALL, "NT Error");
            *handle = nullptr;
            return error;
        }
    }
    if (distance == DISTANCE_ONLINE) {
        // Done even when this caller wants no handle, so that waiters from earlier calls are
        // answered too. For this caller's own duplicate it means a handle that is already
        // signalled.
        if (faultEvent_) FaultDone(copy, MIGRATE_FAULT, 0);
        return 0;
    }
    return copy->MigrateStart(MIGRATE_FAULT, MIGRATE_PRIORITY_RECALL, handle != nullptr,
                              QuadToFileTime(MIGRATE_NO_DEADLINE));
}

// Moves the document to another account: checks the level-0 copy, starts the deletion of the outer
// ones, then stores the changed sheet in a write transaction. Naming the present account succeeds
// without doing anything.
LONG Migrant::AccountChange(const char* name) {
    Account* account = name ? FindAccountByName(name) : nullptr;
    if (!account) return HSM_ERROR_ACCOUNT_NOT_FOUND;
    {
        CriticalSectionGuard hold(LockSection());
        if (account == GetAccount()) return 0;
        // Every other copy goes: without a current level-0 copy nothing
        // of the document would be left.
        Immigrant* kept = GetImmigrantAtLevel(0);
        if (!kept || !kept->IsCurrent(FALSE, FALSE)) return HSM_ERROR_COMPONENT_NOT_ONLINE;
    }
    if (LONG status = DestroyAllImmigrants(TRUE)) {
        REPORT(status, ERR_ALL, "acct change destroy");
        return status;
    }
    FILETIME token = {0, 0};
    // Begin runs outside the document lock, since it opens the readers/writer lock, which comes
    // first in the order.
    if (LONG status = Begin(IntentWrite, &token, nullptr, MIGRANT_CLIENT_WAIT_MS)) return status;
    LONG status = 0;
    {
        CriticalSectionGuard hold(LockSection());
        if (GetAccount()) Trace("old remove", __LINE__, HSM_ERROR_ACCOUNT_CHANGE);
        // A pending sheet here would be someone else's unfinished change, which ModifyPropSheet
        // would overwrite.
        if (HasPendingPropSheet()) Fatal(HSM_ERROR_ASSERT_FAILED, "existing mod props", __LINE__);
        CProp moved;
        // The edit is made on a copy of the sheet and handed over as pending. Commit finds it
        // there, adds the new date and size, and stores the account with them in a single row
        // write.
        if (moved.CopyFrom(GetPropSheet()) != 0 || moved.SetAccount(account->GetName()) != 0 ||
            ModifyPropSheet(moved) != 0) {
            status = HSM_ERROR_NO_MEMORY;
        } else {
            SetAccount(account);
            Trace("add new", __LINE__, HSM_ERROR_ACCOUNT_CHANGE);
        }
    }
    if (status != 0) {
        REPORT(status, ERR_ALL, "account change");
        if (LONG aborted = Abort(IntentWrite, &token, nullptr, TRUE))
            REPORT(aborted, ERR_ALL, "account change abort");
        return status;
    }
    status = Commit(IntentWrite, &token, nullptr);
    if (status != 0) REPORT(status, ERR_ALL, "account change commit");
    return status;
}

// Loads the database row belonging to a copy just made for a replay. Short names are unique only
// together with the volume and its set, so all three are compared, the names without regard to
// case. No matching row is no error: the copy stays as made.
LONG Migrant::LoadStoredRow(Immigrant* copy) {
    DWORD count = MIGRANT_COPIES;
    ImmigrantRow rows[MIGRANT_COPIES];
    if (LONG status = ReadImmigrantRows(*GetUniqueID(), &count, rows)) return status;
    Volume* volume = copy->GetVolume();
    for (DWORD i = 0; i < count; ++i)
        if (rows[i].shortName == copy->GetShortName() &&
            _stricmp(rows[i].volumeName, volume->GetName()) == 0 &&
            _stricmp(rows[i].volsetName, volume->GetVolsetName()) == 0)
            return copy->LoadRow(rows[i]);
    return 0;
}

// Finishes a transaction that the volume's log shows as begun but not ended. It brings the copy
// and the sheet to the state a commit would have prepared, then runs the same PostCommit as a live
// one. On failure, what was made here is undone and the slot stays for another try.
LONG Migrant::ReapplyTransaction(DWORD intent, DWORD shortName, Volume* volume, const FILETIME& tla,
                                 const FILETIME& tlm) {
    Trace("Reapply Transaction", __LINE__);
    // The range test takes the intents as consecutive values with IntentCreate first and
    // IntentCreateClean last; a new intent outside those bounds would be refused here.
    if (intent < IntentCreate || intent > IntentCreateClean || !volume) return HSM_ERROR_BAD_INPUT;
    // Loads what is stored; a document without a row yet is still replayed.
    Initialize(nullptr, TRUE);
    FILETIME token = {0, 0};
    // The readers/writer lock before the document lock, as every path
    // takes them.
    if (LONG status = Open(intent, &token, MIGRANT_CLIENT_WAIT_MS)) return status;
    CriticalSectionGuard hold(LockSection());
    // Remembered before CreateImmigrant enters the copy, because afterwards both cases look alike.
    // Only a copy made here may be dropped again on failure.
    const bool had = FindImmigrant(shortName, volume, FALSE) != nullptr;
    Immigrant* copy = nullptr;
    LONG status = CreateImmigrant(&copy, volume, shortName);
    if (status == HSM_ERROR_ALREADY_STORED) status = 0;
    if (status == 0 && !had) status = LoadStoredRow(copy);
    if (status != 0 || !copy) {
        if (copy && !had) DropUnborn(copy);
        if (LONG closed = Close(intent, &token)) REPORT(closed, ERR_ALL, "occupant err close");
        return status ? status : HSM_ERROR_NOT_STORED;
    }
    CProp before;
    bool sheetChanged = false;
    // What the slot names stays for the next mount.
    auto fail = [&](LONG failure) {
        // The undo order matters: the copy lets go of the replay while it still exists, the sheet
        // returns to its saved state if it was touched, a copy made here is dropped, and the lock
        // is released last.
        copy->AbandonReplay();
        if (sheetChanged) GetPropSheet().CopyFrom(before);
        if (!had) {
            copy->RowDeleted();
            DropUnborn(copy);
        }
        if (LONG closed = Close(intent, &token)) REPORT(closed, ERR_ALL, "occupant err close");
        return failure;
    };

    if (intent == IntentDelete) {
        // The streams may be gone already: the row and the slot still go.
        if (LONG s = copy->DeleteStreams()) REPORT(s, ERR_ALL, "deleting streams");
    } else {
        // The interruption may have come before or after the files moved, so both places are
        // searched. A count of zero after that leaves nothing to complete.
        copy->FindAll(TRUE, nullptr);
        copy->FindAll(FALSE, nullptr);
        if (copy->GetStreamCount() == 0) {
            REPORT(HSM_ERROR_LOG_RECOVERY, ERR_ALL, "No Streams");
            return fail(HSM_ERROR_LOG_RECOVERY);
        }
        const BOOL crash = TlmCrash() ? TRUE : FALSE;
        const FILETIME mine = copy->GetTLM();
        if (!Zero(mine)) CheckFileTimes(mine, tlm, &crash);
        // Claimed before the sheet or a row is changed, so that a refusal for lack of space leaves
        // the stored state untouched.
        if (LONG s = copy->ClaimForReplay(intent)) {
            REPORT(s, ERR_ALL, "Cannot claim database space to reapply transaction");
            return fail(s);
        }
        // The property file comes from the medium: one naming another
        // document is refused (12570) rather than stored over its row.
        LoggedIntent logged = {0, intent, *GetUniqueID(), shortName, tla, tlm};
        CProp read;
        // From MODDOCS, else (the move was made) from the data folder.
        LONG s = ReadLoggedPropertyFile(volume, logged, TRUE, &read);
        if (s == 0 && before.CopyFrom(GetPropSheet()) != 0) s = HSM_ERROR_NO_MEMORY;
        if (s == 0) {
            // Set before the copy is attempted: a CopyFrom that fails partway may have altered the
            // sheet already, and the undo must then restore it.
            sheetChanged = true;
            if (GetPropSheet().CopyFrom(read) != 0) s = HSM_ERROR_NO_MEMORY;
        }
        if (s != 0) {
            REPORT(s, ERR_ALL, "Property Sheet Read");
            return fail(s);
        }
        CProp& sheet = GetPropSheet();
        sheet.SetUniqueID(*GetUniqueID());
        Account* account = FindAccountByName(sheet.GetAccount());
        // An account the medium names but this server does not know is replaced by the default
        // one, so the document can still be recovered. With no default either, the accounts stay
        // as they were.
        if (!account) {
            Trace("defaulted", __LINE__, HSM_ERROR_ACCOUNT_INVALID);
            account = GetDefaultAccount();
        }
        if (account) {
            SetAccount(account);
            copy->SetAccount(account);
        }
        sheet.SetDateMostRecentUpdate(tlm.dwLowDateTime, tlm.dwHighDateTime);
        // The rows hold the size of the streams the version has, and the
        // copy's row their clusters, as a commit stores them.
        uquad bytes;
        ULONGLONG allocated = 0;
        // Sizes are taken over only if both fit their fields. Streams of 3 GiB have a high part of
        // 0, but an allocation of 3221225472 exceeds 0x7FFFFFFF (2147483647), so the block is
        // skipped and the size read from the property file stands.
        if (copy->SumStreamBytes(&bytes, &allocated) == 0 && bytes.High() == 0 &&
            allocated <= 0x7FFFFFFFull) {
            sheet.SetSize(bytes.Low());
            copy->SetSize(bytes);
            copy->SetSpace(static_cast<DWORD>(allocated));
        }
        // The old document row has to go first, since Apply(TRUE) is the form Commit uses for a
        // newly created document. A failed delete is only reported; Apply's status decides.
        if (DWORD d = qeDeleteDocument(GetUniqueID()->bytes))
            REPORT(static_cast<LONG>(d), ERR_ALL, "Property Sheet Delete");
        if ((s = Apply(TRUE)) != 0) {
            REPORT(s, ERR_ALL, "Property Sheet Apply");
            return fail(s);
        }
        copy->SetTLM(copy->GetTLM());
        // The row goes and the post-commit inserts it: an update of the
        // deleted row would lose it.
        if (intent == IntentCreate || intent == IntentCreateClean)
            if ((s = copy->DeleteRowForInsert()) != 0) REPORT(s, ERR_ALL, "Delete immigrant row");
    }
    if (LONG s = volume->StartAccess(IntentIsShared(intent) ? FALSE : TRUE)) return fail(s);
    // The copy takes over the logged slot, so that PostCommit can treat this transaction like one
    // begun in this process.
    copy->AdoptLoggedSlot(intent);
    const LONG posted = copy->PostCommit(intent, tla, tlm);
    if (posted != 0) {
        REPORT(posted, ERR_ALL, "immigrant postcommit");
        // The slot is still on disk: the next mount replays it whole.
        copy->AbandonReplay();
    }
    // Close wants a token it may write to, while the logged time is const, hence the local copy.
    FILETIME closing = tlm;
    if (LONG closed = Close(intent, &closing)) REPORT(closed, ERR_ALL, "occupant close");
    // After a replayed delete the copy leaves the table, and with the last one the rows of a
    // document under deletion. A failed post-commit keeps it, as its slot is to be replayed again.
    if (posted == 0 && intent == IntentDelete) RemoveImmigrant(copy);
    return posted;
}

// Entry point for a logged intent: borrows the document from the object cache, replays, and gives
// it back. Being noexcept, it must turn every exception into a status, or the process would be
// terminated.
LONG ReplayLoggedIntent(Volume* volume, const LoggedIntent& logged) noexcept {
    try {
        OCache* cache = GetObjectCache();
        if (!cache) {
            REPORT(HSM_ERROR_LOG_RECOVERY, ERR_ALL, "no object cache to replay the log of %s",
                   volume->GetName());
            return HSM_ERROR_LOG_RECOVERY;
        }
        auto* migrant = static_cast<Migrant*>(cache->Acquire(logged.documentId, OCACHE_MIGRANT));
        if (!migrant) return HSM_ERROR_NO_MEMORY;
        const LONG status = migrant->ReapplyTransaction(logged.intent, logged.shortName, volume,
                                                        logged.tla, logged.tlm);
        cache->Return(migrant);
        return status;
    } catch (...) {
        return HSM_ERROR_LOG_RECOVERY;
    }
}

// Records a recall's outcome, wakes the waiters and drops the shared event, so the next Fault
// makes a fresh, unsignalled one. The waiters' duplicated handles survive the close.
void Migrant::FaultDone(Immigrant*, DWORD function, LONG result) {
    if (function != MIGRATE_FAULT) Fatal(HSM_ERROR_ASSERT_FAILED, "not fault", __LINE__);
    CriticalSectionGuard hold(LockSection());
    // A Fault that found a copy online while this recall was on its way
    // has answered the waiters already (the recall's commit puts the copy
    // online before its passport completes): nothing is left to signal.
    if (!faultEvent_) return;
    faultResult_ = result;
    if (!SetEvent(faultEvent_)) REPORT(static_cast<LONG>(GetLastError()), ERR_ALL, "NT Error");
    if (!CloseHandle(faultEvent_)) REPORT(static_cast<LONG>(GetLastError()), ERR_ALL, "NT Error");
    faultEvent_ = nullptr;
}

// ---- Copies of the document ----

int Migrant::IndexOfCopy(Immigrant* copy) {
    CriticalSectionGuard hold(LockSection());
    for (DWORD i = 0; i < MIGRANT_COPIES; ++i)
        if (copy && copies_[i] == copy) return static_cast<int>(i);
    Fatal(HSM_ERROR_ASSERT_FAILED, "bad immigrant", __LINE__);
}

// Rates how far a copy is from use by its volume's state. Online needs level 0 as well: a mounted
// volume of an outer level still counts as nearline, because its copy has to be recalled first.
DWORD Migrant::DistanceOf(Immigrant* copy) {
    switch (copy->GetVolume()->GetState()) {
        case VOLUME_STATE_MOUNTED:
            return copy->GetLevel() == 0 ? DISTANCE_ONLINE : DISTANCE_NEARLINE;
        case VOLUME_STATE_IN_DRIVE:
            return DISTANCE_NEARLINE;
        case VOLUME_STATE_IN_CABINET:
            return DISTANCE_IN_SLOT;
        case VOLUME_STATE_OFFLINE:
            return DISTANCE_OFFLINE;
        default:
            return DISTANCE_NONE;
    }
}

// Picks the innermost copy. With copies at levels 2, 0 and 1, level 2 is taken, then replaced by
// 0, and 1 is passed over; with skipLevel0 the answer is 1. A stale choice returns
// HSM_ERROR_MUST_ASSIMILATE with the copy set, unless skipStale leaves it out.
LONG Migrant::ChooseCopy(Immigrant** copy, DWORD* distance, BOOL skipLevel0, BOOL skipStale) {
    CriticalSectionGuard hold(LockSection());
    *copy = nullptr;
    *distance = DISTANCE_NONE;
    Immigrant* best = nullptr;
    // Starts beyond the levels that can be returned, so the first copy with a usable level is
    // accepted. A best level of 3 or more is turned into "not stored" at the end.
    WORD bestLevel = 4;
    LONG status = HSM_ERROR_GENERAL;
    for (Immigrant* c : copies_) {
        if (!c) continue;
        const WORD level = c->GetLevel();
        if (level == IMMIGRANT_NO_LEVEL || level > bestLevel) continue;
        if (skipLevel0 && level == 0) continue;
        if (best && level == bestLevel) {
            Trace("same level immigrants", __LINE__);
            if (best->Prefer(c) == best) continue;
        }
        if (c->IsStale(FALSE)) {
            if (skipStale) continue;
            // The status follows the copy chosen last: a fresh copy that replaces a stale one
            // resets it to 0.
            status = HSM_ERROR_MUST_ASSIMILATE;
        } else {
            status = 0;
        }
        best = c;
        bestLevel = level;
    }
    if (!best || bestLevel >= 3) return HSM_ERROR_NOT_STORED;
    *copy = best;
    *distance = DistanceOf(best);
    return status;
}

Immigrant* Migrant::GetImmigrantAtLevel(WORD level) {
    CriticalSectionGuard hold(LockSection());
    Immigrant* found = nullptr;
    for (Immigrant* c : copies_) {
        if (!c || c->GetLevel() != level) continue;
        if (found) {
            Trace("immigrants at same level", __LINE__);
            found = found->Prefer(c);
        } else {
            found = c;
        }
    }
    return found;
}

// The mirror image of ChooseCopy: the outermost copy below level 3. Levels 0, 2 and 1 give 2.
// Passing a copy as leaveOut asks for the outermost of the others; null means there is none.
Immigrant* Migrant::GetOuterImmigrant(BOOL skipStale, Immigrant* leaveOut) {
    CriticalSectionGuard hold(LockSection());
    Immigrant* outer = nullptr;
    WORD outerLevel = 0;
    for (Immigrant* c : copies_) {
        if (!c || c == leaveOut) continue;
        const WORD level = c->GetLevel();
        if (level == IMMIGRANT_NO_LEVEL || level >= 3) continue;
        if (outer && level < outerLevel) continue;
        if (skipStale && c->IsStale(FALSE)) continue;
        if (outer && level == outerLevel) {
            Trace("same level immigrants", __LINE__);
            outer = outer->Prefer(c);
            continue;
        }
        outer = c;
        outerLevel = level;
    }
    return outer;
}

// Looks a copy up by volume and short name together. With skipDeleting, a match that has a Delete
// pending is answered as absent.
Immigrant* Migrant::FindImmigrant(DWORD shortName, Volume* volume, BOOL skipDeleting) {
    CriticalSectionGuard hold(LockSection());
    if (shortName == IMMIGRANT_NEW_SHORT_NAME || !volume) return nullptr;
    for (Immigrant* c : copies_) {
        if (!c || c->GetVolume() != volume || c->GetShortName() != shortName) continue;
        if (skipDeleting && c->IsDeletePending()) return nullptr;
        return c;
    }
    return nullptr;
}

LONG Migrant::GroomCopy(DWORD shortName, Volume* volume) {
    // The readers/writer lock before the copy is looked for. A copy goes
    // only with its Delete request, whose delete transaction needs the lock
    // alone: a copy found under it without a Delete pending stays until the
    // groom ends, and one with a Delete pending is left to it.
    FILETIME token = {0, 0};
    if (LONG status = Open(IntentGroom, &token, IMMIGRANT_GROOM_WAIT_MS)) return status;
    Immigrant* copy = nullptr;
    {
        CriticalSectionGuard hold(LockSection());
        copy = FindImmigrant(shortName, volume, FALSE);
        LONG status = copy ? 0 : HSM_ERROR_NOT_STORED;
        // A copy groomed already is a success with nothing to do: the pointer is cleared while the
        // status stays 0, and the branch below closes the lock and returns.
        if (copy && copy->IsGroomed()) {
            copy = nullptr;
        } else if (copy && copy->IsDeletePending()) {
            copy = nullptr;
            status = HSM_ERROR_ALREADY_MIGRATING;
        }
        if (copy) status = copy->Begin(IntentGroom);
        if (status != 0 || !copy) {
            if (Close(IntentGroom, &token) != 0)
                Fatal(HSM_ERROR_ASSERT_FAILED, "groom close", __LINE__);
            return status;
        }
    }
    // Reached with the document lock released but the groom transaction still open; its token goes
    // on to the copy.
    return copy->GroomBegun(&token);
}

// Counts the copies by reach; a copy with an unknown volume state is fatal. With names, a
// null-terminated list, an online copy counts only if it holds each named stream: asked for two
// streams, a copy with one of them adds to none of the three counts.
LONG Migrant::CountCopies(DWORD* online, DWORD* nearline, DWORD* offline,
                          const char* const* names) {
    CriticalSectionGuard hold(LockSection());
    *online = *nearline = *offline = 0;
    for (Immigrant* c : copies_) {
        if (!c) continue;
        switch (c->GetVolume()->GetState()) {
            case VOLUME_STATE_MOUNTED: {
                if (c->GetLevel() != 0) {
                    ++*nearline;
                    break;
                }
                if (!names) {
                    ++*online;
                    break;
                }
                if (LONG status = c->FindAll(FALSE, nullptr)) {
                    REPORT(status, ERR_ALL, "not found any stream");
                    return status;
                }
                bool all = true;
                for (const char* const* n = names; *n && all; ++n)
                    all = c->FindStream(*n, FALSE, nullptr) == 0;
                if (all) ++*online;
                break;
            }
            case VOLUME_STATE_IN_DRIVE:
            case VOLUME_STATE_IN_CABINET:
                ++*nearline;
                break;
            case VOLUME_STATE_OFFLINE:
                ++*offline;
                break;
            default:
                Fatal(HSM_ERROR_ASSERT_FAILED, "bad distance", __LINE__);
        }
    }
    return 0;
}

// Tells whether the outer copy is expendable. Whatever cannot be checked, such as an unmounted
// volume or a failed lookup, answers false and so keeps the copy.
bool Migrant::HasStreamsOf(Immigrant* written, Immigrant* outer) {
    // What the outer copy holds must be in the written one, or deleting the
    // outer copy loses it (a thumbnail made only outside, say).
    if (written->FindAll(FALSE, nullptr) != 0) return false;
    if (outer->GetVolume()->GetState() != VOLUME_STATE_MOUNTED) return false;
    if (outer->FindAll(FALSE, nullptr) != 0) return false;
    // Required even if the outer copy lacks the stream too: a written copy without it is not
    // accepted as a replacement.
    if (written->FindStream(STREAM_NAME_IMG, FALSE, nullptr) != 0) return false;
    for (WORD i = 0; i < outer->GetStreamCount(); ++i) {
        char name[STREAM_NAME_BYTES];
        if (outer->GetStreamName(i, name) != 0) return false;
        if (written->FindStream(name, FALSE, nullptr) != 0) return false;
    }
    return true;
}

// Arranges what follows a write. If the level has no effective groom deadline, outer copies are
// deleted where the account's rules say so; otherwise the written copy gets a Clean request.
// Requests that fail to start are reported, and the result stays 0.
LONG Migrant::ScheduleClean(Immigrant* copy) {
    CriticalSectionGuard hold(LockSection());
    if (!copy || IsDeleteInProgress()) return 0;
    const WORD level = copy->GetLevel();
    Account* account = GetAccount();
    if (level == IMMIGRANT_NO_LEVEL || !account) return 0;
    const GroomTime deadline = account->GetGroomDeadline(level);
    if (deadline == GROOM_DEADLINE_NONE || deadline >= GROOM_DEADLINE_BEYOND) {
        const FILETIME none = QuadToFileTime(MIGRATE_NO_DEADLINE);
        for (Immigrant* c : copies_) {
            if (!c || c == copy) continue;
            const WORD outer = c->GetLevel();
            // Only copies further out than the written one are made stale by it. After a write at
            // level 1, a level-2 copy is considered and a level-0 copy is left alone.
            if (outer == IMMIGRANT_NO_LEVEL || outer <= level) continue;
            const DWORD rule = account->GetDuplicateDelete(outer);
            if (rule != DUPLICATE_DELETE_WHEN_STALE && rule != DUPLICATE_DELETE_STALE_OR_NEEDED)
                continue;
            if (!HasStreamsOf(copy, c)) {
                Trace("stale copy kept: it has streams the written copy lacks", __LINE__);
                continue;
            }
            if (LONG status = c->MigrateStart(MIGRATE_DELETE, MIGRATE_PRIORITY_DELETE, FALSE, none))
                REPORT(status, ERR_ALL, "stale delete");
        }
        return 0;
    }
    // The level's deadline goes as its count of seconds: it makes the Clean
    // worth storing, and the passport's deadline test, which aborts a
    // request whose deadline lies in the future, never aborts it.
    const FILETIME due = QuadToFileTime(deadline);
    if (LONG status =
            copy->MigrateStart(MIGRATE_CLEAN, MIGRATE_PRIORITY_DEADLINE_CLEAN, FALSE, due))
        REPORT(status, ERR_ALL, "deadline clean");
    return 0;
}

// ---- Transactions ----

LONG Migrant::SetWriting(DWORD flag) {
    // Runs the clean that Commit left pending once writing ends. A new writer cancels it instead,
    // as its own commit will ask for one again.
    CriticalSectionGuard hold(LockSection());
    if (LONG status = Occupant::SetWriting(flag)) return status;
    if (flag) {
        cleanPending_ = 0;
        return 0;
    }
    if (!cleanPending_) return 0;
    // Cleared before scheduling, so the same commit cannot lead to a second clean.
    cleanPending_ = 0;
    return ScheduleClean(GetImmigrantAtLevel(0));
}

// Finds the copy a transaction works on; the caller holds the document lock. A given copy is
// looked up by address, so one no longer in the table is refused without being touched. Without
// one, the innermost fresh copy is taken, and it must be online.
LONG Migrant::SelectForCommit(Immigrant* given, Immigrant** copy) {
    *copy = nullptr;
    if (given) {
        for (Immigrant* c : copies_)
            if (c == given) {
                *copy = given;
                return 0;
            }
        return HSM_ERROR_BAD_INPUT;
    }
    DWORD distance = 0;
    Immigrant* chosen = nullptr;
    LONG status = ChooseCopy(&chosen, &distance, FALSE, TRUE);
    if (status != 0) return status;
    if (distance != DISTANCE_ONLINE) return HSM_ERROR_COMPONENT_NOT_ONLINE;
    *copy = chosen;
    return 0;
}

// Opens the readers/writer lock, then chooses the copy by intent and starts the transaction on it.
// On 0 the lock remains open for Commit or Abort to close; on failure it is closed here and a copy
// made here is dropped.
LONG Migrant::Begin(DWORD intent, FILETIME* token, Immigrant* copy, DWORD wait) {
    Trace("Migrant Begin", __LINE__);
    if (LONG status = Open(intent, token, wait)) return status;
    CriticalSectionGuard hold(LockSection());
    Immigrant* target = nullptr;
    bool created = false;
    LONG status = 0;
    DWORD distance = 0;
    switch (intent) {
        // A creation needs a document without copies and picks its own volume, so a given copy is
        // bad input.
        case IntentCreate:
        case IntentCreateClean:
            if (copy)
                status = HSM_ERROR_BAD_INPUT;
            else if (copyCount_ > 0)
                status = HSM_ERROR_ALREADY_STORED;
            else if ((status = CreateImmigrant(&target, nullptr, IMMIGRANT_NEW_SHORT_NAME)) == 0)
                created = true;
            break;
        case IntentRead:
        case IntentWrite:
            if (copyCount_ == 0) {
                status = HSM_ERROR_NOT_STORED;
            } else if (copy) {
                IndexOfCopy(copy);
                target = copy;
            } else if ((status = ChooseCopy(&target, &distance, FALSE, TRUE)) == 0 &&
                       distance != DISTANCE_ONLINE) {
                // A read can use only what is online; the caller has to recall the document with
                // Fault first. A write need not wait for that.
                if (intent == IntentRead) {
                    status = HSM_ERROR_COMPONENT_NOT_ONLINE;
                } else {
                    // The write goes to a new level-0 copy; the one it could
                    // not reach is stale once this commits.
                    status = CreateImmigrant(&target, nullptr, IMMIGRANT_NEW_SHORT_NAME);
                    created = status == 0;
                }
            }
            break;
        case IntentDelete:
        case IntentGroom:
            if (copyCount_ == 0) {
                status = HSM_ERROR_NOT_STORED;
            } else {
                if (!copy) Fatal(HSM_ERROR_ASSERT_FAILED, "no immigrant", __LINE__);
                IndexOfCopy(copy);
                target = copy;
            }
            break;
        default:
            Fatal(HSM_ERROR_BAD_INPUT, "mig intent", __LINE__);
    }
    if (status == 0) status = target->Begin(intent);
    if (status != 0) {
        // A copy that was merely chosen stays in the table; only one made by this call is taken
        // out.
        if (created) DropUnborn(target);
        if (Close(intent, token) != 0) Fatal(HSM_ERROR_ASSERT_FAILED, "begin mig close", __LINE__);
    }
    return status;
}

// Runs in order: the copy's own commit yields the access and modification times, the document's
// row is written, PostCommit moves the files, and the lock is closed. Up to the row write a
// failure undoes the transaction; after it, the change stands.
LONG Migrant::Commit(DWORD intent, FILETIME* token, Immigrant* copy) {
    Trace("Migrant Commit", __LINE__);
    CriticalSectionGuard hold(LockSection());
    Immigrant* target = nullptr;
    FILETIME tla = {0, 0}, tlm = {0, 0};
    LONG status = SelectForCommit(copy, &target);
    if (status == 0) status = target->Commit(intent, &tla, &tlm);
    if (status != 0) {
        if (LONG aborted = Abort(intent, token, copy, TRUE))
            REPORT(aborted, ERR_ALL, "commit abort");
        return status;
    }

    CProp& sheet = GetPropSheet();
    // The sheet describes the document as it stands at level 0, so writes to outer copies leave it
    // alone.
    if (Writes(intent) && target->GetLevel() == 0) {
        Trace("Updating property sheet", __LINE__);
        // The row is written before any file moves: a refused row gives the
        // whole change up, and the sheet in memory stays the stored one.
        CProp before;
        status = static_cast<LONG>(before.CopyFrom(sheet));
        // A sheet already pending, as AccountChange leaves one, carries changes to be kept; only
        // without one is the current sheet taken as the starting point.
        if (status == 0 && !HasPendingPropSheet()) status = ModifyPropSheet(sheet);
        if (status == 0) {
            CProp* pending = PendingPropSheet();
            pending->SetDateMostRecentUpdate(tlm.dwLowDateTime, tlm.dwHighDateTime);
            // The pre-commit refused a copy whose size needs more than 32 bits.
            pending->SetSize(target->GetSize().Low());
            status = Apply(intent == IntentCreate || intent == IntentCreateClean);
            if (status != 0) {
                REPORT(status, ERR_ALL, "post propsheet apply");
                sheet.CopyFrom(before);
            }
        } else {
            status = HSM_ERROR_NO_MEMORY;
        }
        if (status != 0) {
            target->Abort(intent);
            // A copy this transaction created has neither row nor file now that the commit is
            // undone. A copy the caller passed in is the caller's to handle.
            if (!copy && target->IsUnborn()) DropUnborn(target);
            if (Close(intent, token) != 0) REPORT(status, ERR_ALL, "occupant close");
            return status;
        }
        // The clean is not scheduled here while the write is still open; SetWriting(0) picks the
        // mark up when writing ends.
        cleanPending_ = 1;
    } else {
        const FILETIME& mine = sheet.Fields().dateMostRecentUpdate;
        if (!Zero(tlm) && CompareFileTimes(mine, tlm) < 0)
            Trace("Read and newer TLM", __LINE__, HSM_ERROR_TIMES_INCONSISTENT);
    }

    // The files move and the copy's row is written; a failure here keeps
    // the slot and the row's changes for the copy's next flush.
    const LONG posted = target->PostCommit(intent, tla, tlm);
    if (posted != 0) REPORT(posted, ERR_ALL, "post commit");

    // With the debugging setting on, the result is checked while the lock is still held: streams
    // must be found and the copies' times must be obtainable, otherwise the process stops.
    if (posted == 0 && TlmCrash() && intent != IntentDelete) {
        if (target->FindAll(FALSE, nullptr) != 0)
            Fatal(HSM_ERROR_ASSERT_FAILED, "golden streams", __LINE__);
        FILETIME gold;
        if (Reconcile(&gold, TRUE, nullptr) != 0)
            Fatal(HSM_ERROR_ASSERT_FAILED, "get gold timestamp", __LINE__);
    }
    if (LONG closed = Close(intent, token)) return closed;
    // Outer levels do not go through cleanPending_, so their follow-up is scheduled directly,
    // after the lock is closed. IntentCreateClean is left out.
    if ((intent == IntentCreate || intent == IntentWrite) && target->GetLevel() != 0 &&
        target->GetLevel() != IMMIGRANT_NO_LEVEL)
        if (LONG scheduled = ScheduleClean(target)) return scheduled;
    return posted;
}

// Undoes the copy's part of the transaction. With close false the lock stays open and its release
// is left to the caller. If no copy can be selected the lock is still closed on request, and the
// selection's failure is returned ahead of a close failure.
LONG Migrant::Abort(DWORD intent, FILETIME* token, Immigrant* copy, BOOL close) {
    Trace("Migrant Abort", __LINE__);
    CriticalSectionGuard hold(LockSection());
    Immigrant* target = nullptr;
    LONG status = SelectForCommit(copy, &target);
    if (status == 0) {
        target->Abort(intent);
        if (!copy && target->IsUnborn()) DropUnborn(target);
    }
    LONG closed = 0;
    if (close) {
        closed = Close(intent, token);
        if (closed != 0) REPORT(closed, ERR_ALL, "occupant close");
    }
    return status != 0 ? status : closed;
}

// ---- Streams of a level ----

LONG Migrant::OpenStream(const char* name, DWORD mode, FILETIME* times, std::string* path,
                         WORD level) {
    CriticalSectionGuard hold(LockSection());
    Trace("Migrant Open Stream", __LINE__);
    Immigrant* copy = GetImmigrantAtLevel(level);
    if (!copy) return HSM_ERROR_NOT_STORED;
    if (LONG status = copy->OpenStream(name, mode, times, path)) return status;
    const FILETIME& mine = GetPropSheet().Fields().dateMostRecentUpdate;
    if (times && !Zero(mine) && CompareFileTimes(mine, *times) < 0) {
        const bool crash = TlmCrash();
        ErrorPrintf(ErrorThreadRecord(), HSM_ERROR_STALE_DATABASE, crash ? ERR_ALL : ERR_TRACE,
                    crash, MODULE, __LINE__, "opening stream");
    }
    return 0;
}

// The level must be the one given to OpenStream, since the copy is looked up afresh here.
LONG Migrant::CloseStream(const char* name, DWORD mode, FILETIME* time, WORD level) {
    CriticalSectionGuard hold(LockSection());
    Trace("Migrant Close Stream", __LINE__);
    Immigrant* copy = GetImmigrantAtLevel(level);
    if (!copy) return HSM_ERROR_NOT_STORED;
    return copy->CloseStream(name, mode, time);
}

// Lets the level's copy search for its streams, which sets up the list that GetStreamName then
// indexes.
LONG Migrant::FindAll(BOOL modify, WORD* count, WORD level) {
    CriticalSectionGuard hold(LockSection());
    Immigrant* copy = GetImmigrantAtLevel(level);
    if (!copy) return HSM_ERROR_NOT_STORED;
    return copy->FindAll(modify, count);
}

// Valid indexes run from 0 to one below the copy's stream count, so FindAll comes first. The name
// buffer needs STREAM_NAME_BYTES, the size HasStreamsOf uses for the same call.
LONG Migrant::GetStreamName(WORD index, char* name, WORD level) {
    CriticalSectionGuard hold(LockSection());
    Immigrant* copy = GetImmigrantAtLevel(level);
    if (!copy) return HSM_ERROR_NOT_STORED;
    return copy->GetStreamName(index, name);
}
