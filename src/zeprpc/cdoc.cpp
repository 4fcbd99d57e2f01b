/*
 * Gives the server one object per open document, folder or queue, backed by a migrant borrowed
 * from the object cache. OpenObject and CreateObject choose the class to build, and Open or Create
 * acquires the migrant that the other methods work through until Close gives it back. Changes run
 * inside a transaction: BeginTransaction sets the type and count, PutProperties and PutThumbnail
 * write streams under it, and EndTransaction commits or aborts. The property sheet belongs to the
 * migrant, so it is read under the migrant's lock section. Deletion works down the tree and relies
 * on these same transactions.
 */
#include "zeprpc/cdoc.h"

#include <atomic>
#include <cstring>
#include <new>

#include "hss/migrant.h"
#include "hss/ocache.h"
#include "hss/volume.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"
#include "tqmisc/tqstats.h"
#include "tqmisc/tqstring.h"
#include "tqqe/qeexcept.h"
#include "tqqe/qesearch.h"
#include "tqqe/qesql.h"
#include "zeprpc/cfolder.h"
#include "zeprpc/init.h"

namespace {

constexpr char MODULE[] = "cdoc";
constexpr char kImage[] = "IMG";
constexpr char kProperties[] = "BVK";
constexpr char kThumbnail[] = "TNL";
constexpr char kText[] = "OCR";

// Delete may run on other threads than the one that sets this, hence the atomic; null means no
// purge is wanted.
std::atomic<DocPurgeEntries> g_purge{nullptr};

bool Zero(const FILETIME& t) {
    return t.dwLowDateTime == 0 && t.dwHighDateTime == 0;
}

bool IsContainerClass(SHORT c) {
    return c == DOC_CLASS_FOLDER || c == DOC_CLASS_QUEUE;
}

// Writes all of `size` bytes to a new file at path; 12291 when it cannot be
// made, 12295 when the write falls short.
LONG WriteWholeFile(const std::string& path, const void* data, DWORD size) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return TQ_ERROR_NO_DOCUMENT;
    DWORD written = 0;
    // With a size of 0 nothing is written and written stays 0, so an empty file counts as success.
    BOOL ok = size == 0 || WriteFile(h, data, size, &written, nullptr);
    CloseHandle(h);
    // A write can succeed and still store fewer bytes than asked, so the count is compared as
    // well. The short file is left in place.
    return ok && written == size ? 0 : TQ_ERROR_SERVER_DISK_FULL;
}

// Names of the selected streams, ended by a null.
void StreamNames(DWORD streams, const char* names[5]) {
    // Four streams and the closing null fill the five slots exactly; another stream needs a larger
    // array here and in GetAvailability. When no bit is set, names[0] is null.
    int n = 0;
    if (streams & DOC_STREAM_IMG) names[n++] = kImage;
    if (streams & DOC_STREAM_BVK) names[n++] = kProperties;
    if (streams & DOC_STREAM_TNL) names[n++] = kThumbnail;
    if (streams & DOC_STREAM_OCR) names[n++] = kText;
    names[n] = nullptr;
}

// Whether the migrant holds a stored row: a new document's default sheet
// has no time of its last change until its first commit.
bool RowStored(Migrant* m) {
    // The sheet is shared through the cache, so the time is read under the migrant's lock.
    CriticalSectionGuard hold(m->LockSection());
    return !Zero(m->GetPropSheet().Fields().dateMostRecentUpdate);
}

// The migration engine's delete of a whole document: it is marked deleted
// at once (its row leaves every listing) and its copies, files and rows go
// through their migrations.
LONG DeleteStoredDocument(Migrant* m, FILETIME* token) {
    return m->DocumentDelete(token, FALSE);
}

// A recall of the document's copy to level 0: completion, when given, gets
// the recall's event, whose outcome GetFaultResult gives.
LONG StartRecall(Migrant* m, HANDLE* completion) {
    if (completion) *completion = nullptr;
    return m->Fault(completion, FALSE);
}

}  // namespace

void SetDocPurgeEntries(DocPurgeEntries purge) {
    g_purge = purge;
}

// The fields start from their initialisers and no migrant is held, so the object is unusable until
// Open or Create succeeds.
CDoc::CDoc() = default;

CDoc::~CDoc() {
    // Deleting an object is therefore enough to abort its open transaction, drop its write lock
    // and return its migrant; the error paths in this code depend on that.
    Close();
}

void DeleteDoc(CDoc* doc) {
    delete doc;
}

CDoc* CDoc::NewByClass(SHORT classID) {
    switch (classID) {
        case DOC_CLASS_FOLDER:
            return new (std::nothrow) CFolder();
        case DOC_CLASS_QUEUE:
            return new (std::nothrow) CQueue();
        case DOC_CLASS_QUEUE_ENTRY:
            return new (std::nothrow) CQueueEntry();
        // Classes without a type of their own, including 0, are plain documents. As with the
        // others, null is returned when memory is short.
        default:
            return new (std::nothrow) CDoc();
    }
}

const Uuid* CDoc::GetUniqueID() const {
    // The pointer is lent by the migrant, so it must not be used after Close; copy the id if it
    // has to last.
    return migrant_ ? migrant_->GetUniqueID() : nullptr;
}

Uuid CDoc::GetParent() const {
    if (!migrant_) return Uuid::Nil();
    // The id is copied out while the lock is held, so the result stays good after another thread
    // changes the sheet.
    CriticalSectionGuard hold(migrant_->LockSection());
    return migrant_->GetPropSheet().Fields().parent;
}

SHORT CDoc::GetClass() const {
    // 0 means that nothing is open. Open also uses 0 as its wildcard for the expected class.
    if (!migrant_) return 0;
    CriticalSectionGuard hold(migrant_->LockSection());
    return migrant_->GetPropSheet().Fields().classID;
}

CProp& CDoc::GetPropSheet() const {
    // Needs an open document, as migrant_ is not tested. What comes back is the live sheet and not
    // a copy, so callers hold LockSection while they use it.
    return migrant_->GetPropSheet();
}

LONG CDoc::OpenObject(CDoc** out, const Uuid& id, SHORT expectedClass, DWORD access) {
    *out = nullptr;
    // The C++ type depends on the stored class, which is unknown until the row is read. A plain
    // CDoc therefore opens the id first, and the object of the right type opens it again.
    CDoc* probe = new (std::nothrow) CDoc();
    if (!probe) return TQ_ERROR_NO_MEMORY;
    LONG status = probe->Open(id, expectedClass, access);
    // Must be read before the probe is deleted. If the open failed this value is not used.
    SHORT classID = probe->GetClass();
    delete probe;
    if (status != 0) return status;
    CDoc* doc = NewByClass(classID);
    if (!doc) return TQ_ERROR_NO_MEMORY;
    // The class just found is now the expected one, so if it changed between the two opens the
    // call fails instead of returning an object of the wrong type.
    status = doc->Open(id, classID, access);
    if (status != 0) {
        delete doc;
        return status;
    }
    *out = doc;
    return 0;
}

LONG CDoc::CreateObject(CDoc** out, Uuid* id, CProp* record, BOOL keepSecurity) {
    *out = nullptr;
    // The id given and the one in the record must agree, and a document may not be its own parent,
    // which would close a loop in the tree.
    if (!record || !UuidEquals(*id, record->Fields().uniqueID) ||
        UuidEquals(*id, record->Fields().parent))
        return TQ_ERROR_INVALID_ARGUMENT;
    SHORT classID = record->Fields().classID;
    CDoc* doc = NewByClass(classID);
    if (!doc) return TQ_ERROR_NO_MEMORY;
    LONG status = doc->Create(id, record, keepSecurity);
    if (status != 0) {
        delete doc;
        return status;
    }
    *out = doc;
    return 0;
}

LONG CDoc::CreateFromText(CDoc** out, Uuid* id, const char* text, BOOL keepSecurity) {
    *out = nullptr;
    CProp record;
    // The text is turned into a record first, so malformed text fails before any object is made.
    if (DWORD s = record.FromTable(text, FALSE, TRUE)) return static_cast<LONG>(s);
    return CreateObject(out, id, &record, keepSecurity);
}

LONG CDoc::Open(const Uuid& id, SHORT expectedClass, DWORD access) {
    SetWorkingObject(id);
    // Lets an object be opened again: what it held before is aborted and returned first.
    Close();
    OCache* cache = GetObjectCache();
    // Without the storage manager there is no object cache.
    if (!cache) return TQ_ERROR_NOT_INITIALIZED;
    // On a failure below, the migrant stays held and goes back to the cache with Close or the
    // destructor, so these returns need no clean-up of their own.
    migrant_ = static_cast<Migrant*>(cache->Acquire(id, OCACHE_MIGRANT));
    if (!migrant_) return TQ_ERROR_NO_MEMORY;
    LONG status = migrant_->Initialize(nullptr, FALSE);
    // A row without copies (a folder, or a document whose copies are gone)
    // opens: what needs a copy says so itself. No row at all is the same
    // answer to a client as no copy.
    if (status == HSM_ERROR_DOCUMENT_NOT_FOUND) return HSM_ERROR_NOT_STORED;
    if (status != 0 && status != HSM_ERROR_NOT_STORED) return status;
    // An expected class of 0 accepts whatever is stored.
    if (expectedClass != 0 && GetClass() != expectedClass) return TQ_ERROR_DOCUMENT_NOT_FOUND;
    // No rights asked for means no check at all; Delete and GetRelationship use this to open a
    // document just to look at it.
    if (access != 0) {
        DWORD granted = 0;
        return AccessCheck(access, nullptr, &granted);
    }
    return 0;
}

LONG CDoc::Create(Uuid* id, CProp* record, BOOL keepSecurity) {
    // A nil id asks for a new one. It is written both to the caller's variable and to the record,
    // which must stay equal.
    if (id->IsNil()) {
        if (!UuidCreate(*id)) return TQ_ERROR_SECURITY_FAILURE;
        record->SetUniqueID(*id);
    }
    SetWorkingObject(*id);
    Close();
    CDoc* parent = nullptr;
    LONG status = 0;
    CSecDesc& own = record->SecurityDescriptor();
    CSecDesc& children = record->ChildSecurityDesc();
    if (Settings::Permissions::AuthenticatedAccess.GetBool()) {
        const Uuid parentId = record->Fields().parent;
        if (!parentId.IsNil()) {
            // The parent is opened even when keepSecurity is set, because this is also the check
            // that the caller may add a child there.
            status = OpenObject(&parent, parentId, 0, DOC_RIGHT_ADD_CHILD);
            if (status != 0) return status;
        }
        if (keepSecurity) {
            // The record's own descriptor with a missing owner or group
            // filled in from the client.
            status = static_cast<LONG>(own.CopyWhole(own, FALSE));
        } else if (parent) {
            // The parent's sheet is shared, so it is locked while its descriptors are copied. The
            // guard ends with this block, before the parent is deleted below.
            CriticalSectionGuard hold(parent->migrant_->LockSection());
            CProp& from = parent->GetPropSheet();
            // A container takes both of the parent's descriptors: its own from the parent's own,
            // and the one for its children likewise. Anything else takes the parent's child
            // descriptor as its own, so a document in a folder gets what the folder sets for its
            // contents.
            if (IsContainerClass(record->Fields().classID)) {
                status = static_cast<LONG>(own.CopyFrom(from.SecurityDescriptor(), FALSE));
                if (status == 0)
                    status = static_cast<LONG>(children.CopyFrom(from.ChildSecurityDesc(), FALSE));
            } else {
                status = static_cast<LONG>(own.CopyFrom(from.ChildSecurityDesc(), FALSE));
            }
        } else {
            // At the root the client's entries stand, but the owner is the
            // caller, never one the client names.
            CSecDesc given(TRUE);
            // The entries are set aside first, because own is both the source and the target of
            // the copy that follows.
            given = own;
            status = static_cast<LONG>(own.CopyFrom(given, FALSE));
            if (status == 0 && children.GetDescriptor()) {
                CSecDesc givenChildren(TRUE);
                givenChildren = children;
                status = static_cast<LONG>(children.CopyFrom(givenChildren, FALSE));
            }
        }
    } else {
        // Without authenticated access objects carry no descriptors.
        own.Set(nullptr);
        children.Set(nullptr);
    }
    // Reached on success and failure alike, which is why the status is tested only afterwards; at
    // the root parent is null and this does nothing.
    delete parent;
    if (status != 0) return status;

    OCache* cache = GetObjectCache();
    if (!cache) return TQ_ERROR_NOT_INITIALIZED;
    migrant_ = static_cast<Migrant*>(cache->Acquire(*id, OCACHE_MIGRANT));
    if (!migrant_) return TQ_ERROR_NO_MEMORY;
    // For a new document the results read the other way round: HSM_ERROR_NOT_STORED is the
    // hoped-for answer, provided the row has no update time yet, while 0 means that the id is
    // already in use.
    status = migrant_->Initialize(record, FALSE);
    if (status == HSM_ERROR_NOT_STORED) return RowStored(migrant_) ? HSM_ERROR_ALREADY_STORED : 0;
    if (status == 0) return HSM_ERROR_ALREADY_STORED;
    return status;
}

LONG CDoc::Close() {
    if (!migrant_) return 0;
    LONG result = 0;
    // Must come before the migrant is returned, since closing the stream needs it.
    CloseImageStream();
    if (transactionType_ != DOC_TRANSACTION_NONE) {
        // A delete transaction has nothing to abort: BeginTransaction does not call the migrant
        // for that type.
        if (transactionType_ != DOC_TRANSACTION_DELETE)
            result = migrant_->Abort(transactionType_, &transactionRecord_, nullptr, TRUE);
        transactionType_ = DOC_TRANSACTION_NONE;
    }
    if (writerCount_ > 0) {
        // Releases the writing state at once, however many Lock calls are still open.
        result = migrant_->SetWriting(0);
        writerCount_ = 0;
    }
    // Comes after the stream, transaction and writer steps, because the migrant may not be used
    // once it is returned.
    if (OCache* cache = GetObjectCache()) cache->Return(migrant_);
    migrant_ = nullptr;
    nesting_ = 0;
    return result;
}

LONG CDoc::Lock(BOOL take) {
    if (!migrant_) return TQ_ERROR_NO_DOCUMENT;
    if (take) {
        // Only the first taker tells the migrant and the rest are counted: two Lock(TRUE) calls
        // give one SetWriting(1), and the second Lock(FALSE) gives the SetWriting(0). If the first
        // fails, the count stays 0.
        if (writerCount_ == 0)
            if (LONG s = migrant_->SetWriting(1)) return s;
        ++writerCount_;
        return 0;
    }
    // A release nobody took changes nothing.
    if (writerCount_ == 0) return HSM_ERROR_NOT_WRITING;
    if (--writerCount_ == 0) return migrant_->SetWriting(0);
    return 0;
}

LONG CDoc::GetAvailability(DWORD mode, HANDLE abortEvent, DWORD streams) {
    if (!migrant_) return TQ_ERROR_NO_DOCUMENT;
    const char* names[5];
    StreamNames(streams, names);
    DWORD online = 0, nearline = 0, offline = 0;
    // Null in place of an empty list passes no stream selection to the count.
    if (LONG s = migrant_->CountCopies(&online, &nearline, &offline, names[0] ? names : nullptr))
        return s;
    if (online) return 0;
    if (!nearline && !offline) return HSM_ERROR_NOT_STORED;
    // A copy that is nearline decides the answer even when others are offline.
    const LONG away = nearline ? HSM_ERROR_NEARLINE : HSM_ERROR_OFFLINE;
    // Mode 0 only reports, 1 recalls and waits, 2 starts a recall if a copy is nearline, and 3
    // starts one wherever the copies are. Modes 2 and 3 return at once with the away status, so
    // the caller has to ask again.
    switch (mode) {
        case 0:
            return away;
        case 1: {
            HANDLE done = nullptr;
            if (LONG s = StartRecall(migrant_, &done)) return s;
            // The abort event is left as the call found it: a rundown that
            // came before this wait still ends it.
            HANDLE events[2] = {done, abortEvent};
            // Without an abort event only the first handle is waited on. If both are set, the
            // lower index wins, so a finished recall is reported as finished and not as aborted.
            DWORD which = WaitForMultipleObjects(abortEvent ? 2 : 1, events, FALSE, INFINITE);
            CloseHandle(done);
            return which == WAIT_OBJECT_0 ? migrant_->GetFaultResult() : TQ_STATUS_RECONNECTED;
        }
        case 2:
            if (!nearline) return HSM_ERROR_OFFLINE;
            if (LONG s = StartRecall(migrant_, nullptr)) return s;
            return HSM_ERROR_NEARLINE;
        case 3:
            if (LONG s = StartRecall(migrant_, nullptr)) return s;
            return away;
        default:
            return TQ_ERROR_BAD_FLAG;
    }
}

LONG CDoc::BeginTransaction(DWORD type) {
    if (!migrant_) return TQ_ERROR_NO_DOCUMENT;
    // The range test depends on the order of the type constants, with NEW lowest and DELETE
    // highest.
    if (type < DOC_TRANSACTION_NEW || type > DOC_TRANSACTION_DELETE) return HSM_ERROR_GENERAL;
    const DWORD open = transactionType_;
    if (open != DOC_TRANSACTION_NONE) {
        bool refused = false;
        // Decides which type may join an open transaction: new and modify join each other, read
        // joins all but a delete, and a delete joins only a delete. The open type stays in force,
        // so a read inside a modify still ends as a modify.
        switch (type) {
            case DOC_TRANSACTION_NEW:
            case DOC_TRANSACTION_MODIFY:
                refused = open == DOC_TRANSACTION_READ || open == DOC_TRANSACTION_DELETE;
                break;
            case DOC_TRANSACTION_READ:
                refused = open == DOC_TRANSACTION_DELETE;
                break;
            default:
                refused = open != DOC_TRANSACTION_DELETE;
                break;
        }
        if (refused) return HSM_ERROR_GENERAL;
    } else {
        // Begin fills this record, and the same one must be handed to Commit or Abort, so it is
        // reset here only when no transaction is open.
        transactionRecord_ = FILETIME{0, 0};
        if (type != DOC_TRANSACTION_DELETE)
            if (LONG s =
                    migrant_->Begin(type, &transactionRecord_, nullptr, DOC_TRANSACTION_WAIT_MS))
                return s;
        // Set after Begin has succeeded, so a failed start leaves no transaction for Close to
        // abort.
        transactionType_ = type;
    }
    ++nesting_;
    return 0;
}

LONG CDoc::EndTransaction(BOOL commit) {
    if (!migrant_ || transactionType_ == DOC_TRANSACTION_NONE) return 0;
    // Inner ends only count down, and the outermost call's flag decides: after two begins the
    // first end returns 0 without touching the migrant and the second commits or aborts.
    if (--nesting_ > 0) return 0;
    nesting_ = 0;
    const DWORD type = transactionType_;
    // Cleared before the work is done, so after a failed commit Close does not abort the same
    // transaction again.
    transactionType_ = DOC_TRANSACTION_NONE;
    if (type == DOC_TRANSACTION_DELETE)
        return commit ? DeleteStoredDocument(migrant_, &transactionRecord_) : 0;
    return commit ? migrant_->Commit(type, &transactionRecord_, nullptr)
                  : migrant_->Abort(type, &transactionRecord_, nullptr, TRUE);
}

LONG CDoc::PutProperties(const CProp* record) {
    // Besides enforcing a write transaction, this shows that migrant_ is set, since Close clears
    // the type whenever it drops the migrant.
    if (transactionType_ != DOC_TRANSACTION_NEW && transactionType_ != DOC_TRANSACTION_MODIFY)
        return HSM_ERROR_NOT_WRITING;
    // The record must be a separate copy: the live sheet would be both the source and the target
    // of ModifyPropSheet.
    if (!record || record == &migrant_->GetPropSheet()) return TQ_ERROR_INVALID_ARGUMENT;
    CQString text;
    if (DWORD s = record->ToTable(text, PROP_TABLE_BOTH, nullptr)) return static_cast<LONG>(s);
    FILETIME times{};
    std::string path;
    if (LONG s = migrant_->OpenStream(kProperties, transactionType_, &times, &path, 0)) return s;
    LONG status = WriteWholeFile(path, text.GetText(), text.GetLength());
    // The sheet in memory is changed only after its file was written, so a full disk does not
    // leave the sheet ahead of the stream.
    if (status == 0) {
        CriticalSectionGuard hold(migrant_->LockSection());
        status = migrant_->ModifyPropSheet(*record);
    }
    // The stream is closed even after a failed write; the earlier error is the one returned.
    LONG closed = migrant_->CloseStream(kProperties, transactionType_, &times, 0);
    return status != 0 ? status : closed;
}

LONG CDoc::GetProperties(DocBuffer* out) {
    if (!migrant_) return TQ_ERROR_NO_DOCUMENT;
    CQString text;
    {
        // The lock covers just the conversion to text; the allocation and copy below work on the
        // private text.
        CriticalSectionGuard hold(migrant_->LockSection());
        if (DWORD s = migrant_->GetPropSheet().ToTable(text, PROP_TABLE_BOTH, nullptr))
            return static_cast<LONG>(s);
    }
    // The closing NUL is part of the reply and of its length. The block comes from the MIDL
    // allocator because it leaves through RPC.
    const DWORD length = text.GetLength() + 1;
    char* data = static_cast<char*>(MIDL_user_allocate(length));
    if (!data) return TQ_ERROR_NO_MEMORY;
    std::memcpy(data, text.GetText(), length);
    out->data = data;
    out->length = static_cast<LONG>(length);
    return 0;
}

LONG CDoc::Delete(DWORD flags, const std::atomic<LONG>* aborted) {
    if (!migrant_) return TQ_ERROR_NO_DOCUMENT;
    // Queue entries are deleted without taking the write lock; the others must hold it throughout.
    const bool entry = GetClass() == DOC_CLASS_QUEUE_ENTRY;
    bool locked = false;
    CDoc* parent = nullptr;
    UuidList* list = nullptr;
    LONG status = 0;
    // The exit taken once the lock step is past: it drops a transaction still open, releases the
    // lock and frees the parent and the list. After a successful EndTransaction the type is
    // already none, so that step is skipped.
    auto done = [&](LONG result) {
        if (transactionType_ != DOC_TRANSACTION_NONE) {
            // Forces the next end to be the outermost one, whatever the count was.
            nesting_ = 1;
            EndTransaction(FALSE);
        }
        if (locked) Lock(FALSE);
        delete parent;
        delete list;
        return result;
    };
    if (!entry) {
        if ((status = Lock(TRUE)) != 0) return status;
        locked = true;
    }
    if ((status = BeginTransaction(DOC_TRANSACTION_DELETE)) != 0) return done(status);
    if (!(flags & DOC_DELETE_NO_CHECKS)) {
        DWORD granted = 0;
        if ((status = AccessCheck(DOC_RIGHT_DELETE, nullptr, &granted)) != 0) return done(status);
        // Removing a child also needs a right on its parent, which is opened with that right and
        // kept until the exit. A document at the root has no parent to ask.
        const Uuid parentId = GetParent();
        if (!parentId.IsNil() &&
            (status = OpenObject(&parent, parentId, 0, DOC_RIGHT_REMOVE_CHILD)) != 0)
            return done(status);
    }
    list = new (std::nothrow) UuidList(DOC_CHILD_LIST_SIZE);
    if (!list) return done(TQ_ERROR_NO_MEMORY);
    // Tested once per document before its children are listed; as children are deleted by the same
    // method, a long delete notices the abort at the next child.
    if (aborted && aborted->load()) return done(TQ_STATUS_RECONNECTED);
    // Each pass lists at most DOC_CHILD_LIST_SIZE children and deletes them. Deleted ones no
    // longer match ListChildren, so the next pass brings the remainder, and an empty list ends the
    // loop. Children go first, so a parent is not deleted while its listing still finds one.
    for (;;) {
        list->Clear();
        if ((status = ListChildren(*list, DOC_CHILD_LIST_SIZE)) != 0) return done(status);
        const LONG count = static_cast<LONG>(list->GetCount());
        if (count == 0) break;
        if (!(flags & DOC_DELETE_BELOW)) return done(TQ_ERROR_FOLDER_NOT_EMPTY);
        for (LONG i = 0; i < count; ++i) {
            Uuid child;
            std::memcpy(child.bytes, list->At(i), sizeof child.bytes);
            CDoc* doc = nullptr;
            // Opened without asking for rights, because the child's own Delete checks them under
            // the same flags.
            status = OpenObject(&doc, child, 0, 0);
            if (status == 0) status = doc->Delete(flags, aborted);
            delete doc;
            // The first child that fails stops the whole delete. Children deleted earlier stay
            // deleted, since each ended its own transaction.
            if (status != 0) return done(status);
        }
    }
    // The purge's outcome does not stop the delete.
    if (DocPurgeEntries purge = g_purge.load()) purge(*GetUniqueID());
    if ((status = EndTransaction(TRUE)) != 0) return done(status);
    // Counted per document, so a folder deleted with two children adds 3 here and takes 3 from
    // TotDocs.
    DocumentStatistics.Delete++;
    SessionStatistics.TotDocs--;
    return done(0);
}

LONG CDoc::ListChildren(UuidList& list, LONG maximum) {
    if (!migrant_) return TQ_ERROR_NO_DOCUMENT;
    // Builds a search table of two columns and one row: parent equal to this id in hex, and
    // deleteInProgress equal to 0. The second condition is what lets the loop in Delete come to an
    // end.
    CQString criteria("parent\tdeleteInProgress\r\n=");
    qeAppendHex(GetUniqueID()->bytes, sizeof(Uuid::bytes), criteria, false, QeDialect::SqlServer);
    criteria += "\t=0\r\n";
    CQString output("uniqueID\r\n");
    CSearchQuery search;
    // qeCatch turns the query layer's exceptions into a status, so the connections are released on
    // failure too.
    DWORD status = qeCatch(
        [&]() -> DWORD { return qeSearchToArray(criteria, output, search, list, maximum); });
    search.ReleaseConnections();
    return static_cast<LONG>(status);
}

LONG CDoc::AccessCheck(DWORD desired, HANDLE token, DWORD* granted) {
    if (!migrant_) return TQ_ERROR_NO_DOCUMENT;
    // The descriptor is part of the shared sheet and must not change while it is being evaluated.
    CriticalSectionGuard hold(migrant_->LockSection());
    return static_cast<LONG>(
        migrant_->GetPropSheet().SecurityDescriptor().AccessCheck(desired, token, granted));
}

LONG CDoc::GetAclText(char* text, DWORD size, DWORD flags, DWORD* entries, DWORD* sum) {
    static constexpr char kHeader[] =
        "Name\tFull Name\tDomain\tFocus\tSID Type\tACE Type\tAccess Mask\r\n";
    if (entries) *entries = 0;
    if (sum) *sum = 0;
    if (!migrant_) return TQ_ERROR_NO_DOCUMENT;
    // The buffer must hold at least the header with its NUL, and bit 0x1 or 0x2 must ask for the
    // document's own or its children's descriptor.
    if (size < sizeof kHeader || !(flags & 0x3)) return TQ_ERROR_INVALID_ARGUMENT;
    std::memcpy(text, kHeader, sizeof kHeader);
    // Containers show eight bits of the access mask and other documents the lower five. It is
    // worked out before the lock is taken, as GetClass takes the lock itself.
    const DWORD width = IsContainerClass(GetClass()) ? 0xFF : 0x1F;
    CriticalSectionGuard hold(migrant_->LockSection());
    CProp& sheet = migrant_->GetPropSheet();
    const CSecDesc* parts[2] = {flags & 0x1 ? &sheet.SecurityDescriptor() : nullptr,
                                flags & 0x2 ? &sheet.ChildSecurityDesc() : nullptr};
    for (const CSecDesc* d : parts) {
        if (!d) continue;
        DWORD counted = 0, written = 0;
        // text goes in again for the second descriptor with the full size of the buffer, the
        // header already being in place. The totals are summed over the descriptors chosen.
        if (DWORD s = d->ToText(text, size, flags & 0xF0, &counted, &written, width))
            return static_cast<LONG>(s);
        if (entries) *entries += written;
        if (sum) *sum += counted;
    }
    return 0;
}

LONG CDoc::GetRelationship(const Uuid& other, DWORD* relationship) {
    *relationship = DOC_RELATIONSHIP_UNKNOWN;
    if (!migrant_) return TQ_ERROR_NO_DOCUMENT;
    if (UuidEquals(other, *GetUniqueID())) {
        *relationship = DOC_SAME;
        return 0;
    }
    if (other.IsNil()) {
        *relationship = DOC_UNRELATED;
        return 0;
    }
    // Opened only to read its parent, so no right is asked for.
    CDoc* otherDoc = nullptr;
    if (LONG s = OpenObject(&otherDoc, other, 0, 0)) return s;
    const Uuid otherParent = otherDoc->GetParent();
    delete otherDoc;
    const Uuid mine = *GetUniqueID();
    // Tested before the walks: two documents at the root both have a nil parent and count as
    // siblings.
    if (UuidEquals(otherParent, GetParent())) {
        *relationship = DOC_SIBLINGS;
        return 0;
    }
    // Walks up from `start` until `target` or the root; 1 reached, 0 root.
    auto walk = [](Uuid at, const Uuid& target, LONG* status) -> bool {
        // A cycle in the stored tree must not hold the call forever.
        for (int depth = 0; depth < 4096 && !at.IsNil(); ++depth) {
            // The target is compared before anything is opened, so the walk ends without opening
            // the target itself.
            if (UuidEquals(at, target)) return true;
            CDoc* doc = nullptr;
            if ((*status = OpenObject(&doc, at, 0, 0)) != 0) return false;
            at = doc->GetParent();
            delete doc;
        }
        return false;
    };
    LONG status = 0;
    // The walk starts at the other's parent and looks for this document. If A holds B and B holds
    // C, then A asked about C goes from B to A and finds C below.
    if (walk(otherParent, mine, &status)) {
        *relationship = DOC_BELOW;
        return 0;
    }
    // A false walk means either that the root was reached or that an open failed; the status tells
    // them apart and must be tested before the next walk.
    if (status != 0) return status;
    if (walk(GetParent(), other, &status)) {
        *relationship = DOC_ABOVE;
        return 0;
    }
    if (status != 0) return status;
    *relationship = DOC_UNRELATED;
    return 0;
}

LONG CDoc::PlaceCheck(const Uuid& newParent) {
    DWORD relationship = DOC_RELATIONSHIP_UNKNOWN;
    if (LONG s = GetRelationship(newParent, &relationship)) return s;
    // Moving a document into itself or into something beneath it would cut that branch off from
    // the root as a loop, so both are refused, each with its own status.
    if (relationship == DOC_SAME) return TQ_ERROR_MOVE_FOLDER_ITSELF;
    if (relationship == DOC_BELOW) return TQ_ERROR_MOVE_TO_CHILD;
    if (relationship > DOC_ABOVE) return TQ_ERROR_INVALID_ARGUMENT;
    return 0;
}

LONG CDoc::OpenImageStream(DWORD mode) {
    if (!migrant_) return TQ_ERROR_NO_DOCUMENT;
    // Mode and record are kept because CloseImageStream must pass the same ones back to the
    // migrant.
    imageMode_ = mode;
    imageRecord_ = FILETIME{0, 0};
    std::string path;
    if (LONG s = migrant_->OpenStream(kImage, mode, &imageRecord_, &path, 0)) return s;
    imagePath_ = path;
    // Marks that a stream is open with the migrant, which is separate from the file handle: a
    // caller may take the path or the size without calling OpenImageFile.
    imagePathHeld_ = true;
    return 0;
}

DWORD CDoc::GetImageSize() {
    // 0 stands for no open stream and for a file that is not found, as well as for an empty file.
    if (!imagePathHeld_) return 0;
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA(imagePath_.c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return 0;
    FindClose(find);
    return found.nFileSizeLow;
}

LONG CDoc::OpenImageFile() {
    if (!imagePathHeld_ || imageMode_ < 1 || imageMode_ > 3) return TQ_ERROR_INVALID_ARGUMENT;
    // A second call keeps the handle, and with it the position reached; it does not truncate the
    // file again.
    if (imageFile_ != INVALID_HANDLE_VALUE) return 0;
    // Reading needs an existing file and lets others read along. The writing modes start from an
    // empty file, so earlier contents are gone as soon as it is opened.
    if (imageMode_ == STREAM_MODE_READ)
        imageFile_ = CreateFileA(imagePath_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    else
        imageFile_ =
            CreateFileA(imagePath_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return imageFile_ == INVALID_HANDLE_VALUE ? TQ_ERROR_OPENING_DOCUMENT : 0;
}

BOOL CDoc::ReadImage(void* buffer, DWORD size, DWORD* read) {
    *read = 0;
    if (imageFile_ == INVALID_HANDLE_VALUE) {
        // ReadFile is not called here, so the error is set by hand for callers that ask
        // GetLastError after FALSE.
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return ReadFile(imageFile_, buffer, size, read, nullptr);
}

BOOL CDoc::WriteImage(const void* buffer, DWORD size, DWORD* written) {
    *written = 0;
    if (imageFile_ == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return WriteFile(imageFile_, buffer, size, written, nullptr);
}

LONG CDoc::CloseImageStream() {
    // The file is closed before the stream, so the migrant gets the stream back with no handle of
    // this object still on it.
    if (imageFile_ != INVALID_HANDLE_VALUE) {
        CloseHandle(imageFile_);
        imageFile_ = INVALID_HANDLE_VALUE;
    }
    // Makes repeated calls harmless: Close calls this whether or not a stream was opened.
    if (!imagePathHeld_ || !migrant_) return 0;
    imagePathHeld_ = false;
    imagePath_.clear();
    return migrant_->CloseStream(kImage, imageMode_, &imageRecord_, 0);
}

LONG CDoc::ForgetCopy() {
    if (!migrant_) return TQ_ERROR_NO_DOCUMENT;
    DWORD online = 0, nearline = 0, offline = 0;
    LONG status = migrant_->CountCopies(&online, &nearline, &offline, nullptr);
    // The remembered times are dropped only when the count fails and no online copy was found;
    // otherwise they stay as they were.
    if (status != 0 && online == 0) {
        transactionRecord_ = FILETIME{0, 0};
        imageRecord_ = FILETIME{0, 0};
    }
    return status;
}

LONG CDoc::PutThumbnail(const void* data, DWORD size) {
    if (transactionType_ != DOC_TRANSACTION_NEW && transactionType_ != DOC_TRANSACTION_MODIFY)
        return HSM_ERROR_NOT_WRITING;
    FILETIME times{};
    std::string path;
    // The stream is opened in the transaction's own type, and the same type and times must be used
    // to close it.
    if (LONG s = migrant_->OpenStream(kThumbnail, transactionType_, &times, &path, 0)) return s;
    LONG status = WriteWholeFile(path, data, size);
    LONG closed = migrant_->CloseStream(kThumbnail, transactionType_, &times, 0);
    return status != 0 ? status : closed;
}

LONG CDoc::GetThumbnail(DocBuffer* out) {
    if (!migrant_) return TQ_ERROR_NO_DOCUMENT;
    FILETIME times{};
    std::string path;
    if (LONG s = migrant_->OpenStream(kThumbnail, STREAM_MODE_READ, &times, &path, 0)) return s;
    LONG status = 0;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        ErrorPrintf(ErrorThreadRecord(), TQ_ERROR_NO_DOCUMENT, ERR_ALL, 0, MODULE, __LINE__,
                    "Failed to open thumbnail stream: %d", static_cast<int>(GetLastError()));
        status = TQ_ERROR_NO_DOCUMENT;
    } else {
        const DWORD size = GetFileSize(h, nullptr);
        // An empty thumbnail is no error: the status stays 0 and out is left untouched, so the
        // caller should clear it beforehand.
        if (size != 0 && size != INVALID_FILE_SIZE) {
            char* data = static_cast<char*>(MIDL_user_allocate(size));
            DWORD read = 0;
            if (!data) {
                status = TQ_ERROR_NO_MEMORY;
            } else if (!ReadFile(h, data, size, &read, nullptr) || read != size) {
                ErrorPrintf(ErrorThreadRecord(), TQ_ERROR_NO_DOCUMENT, ERR_ALL, 0, MODULE, __LINE__,
                            "Failed to read thumbnail stream: %d",
                            static_cast<int>(GetLastError()));
                // The block is handed over only after a full read, so on a short one it is still
                // owned here and must be freed.
                MIDL_user_free(data);
                status = TQ_ERROR_NO_DOCUMENT;
            } else {
                out->data = data;
                out->length = static_cast<LONG>(size);
            }
        }
        CloseHandle(h);
    }
    // Reached from every branch after the stream was opened, so a failed read does not leave it
    // open; the read's error outranks the close's.
    LONG closed = migrant_->CloseStream(kThumbnail, STREAM_MODE_READ, &times, 0);
    return status != 0 ? status : closed;
}

DWORD DocFolderCheck(const Uuid& folder, DWORD access) {
    CDoc* doc = nullptr;
    // Opening is itself the test: it shows that the folder exists and that the caller has the
    // rights asked for. On failure doc is null and the delete does nothing.
    LONG status = CDoc::OpenObject(&doc, folder, 0, access);
    delete doc;
    return static_cast<DWORD>(status);
}
