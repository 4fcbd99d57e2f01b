/*
 * Serves the client calls that create, relate, delete, move and copy folders and other stored
 * objects and list their parents, and adds the folder rules of the object classes behind them. A
 * procedure first builds a FolderCall and gives up if its status is not 0, then parses its ids and
 * works through CDoc objects that it deletes itself. The procedures taking an id list run it
 * through ForEachItem, so one call can succeed in part. Changes to a record go in a fixed order:
 * writer flag, transaction, PutProperties, end of transaction. A folder's PutProperties refuses a
 * name already used beside it, which covers creating, renaming and moving alike.
 */
#include "zeprpc/cfolder.h"

#include <cstring>
#include <new>

#include "tqmisc/tqerror.h"
#include "tqmisc/tqstring.h"
#include "tqqe/qeexcept.h"
#include "tqqe/qesearch.h"
#include "zeprpc/init.h"
#include "zeprpc/session.h"

namespace {

constexpr char MODULE[] = "cfolder";

void Trace(const char* text) {
    if (TraceOn(ZEP_TRACE_FOLDERS))
        ErrorPrintf(ErrorThreadRecord(), 0, ERR_TRACE, 0, MODULE, __LINE__, "%s", text);
}

// The loop of the list procedures: items in order while the context is not
// aborted; the first failure is kept and, with the stop bit, ends the loop.
// `item` handles one parsed id and may end the loop by setting *stop.
template <typename Item>
LONG ForEachItem(UserContext* c, const char* list, bool stopAtFailure, Item item) {
    // `last` is the status of the latest item, `first` the earliest failure, valid once `failed`
    // is set. A failure is moved to `first` at the start of the next turn.
    LONG first = 0, last = 0;
    bool failed = false;
    for (const std::string& text : DocSplitIdList(list)) {
        // An abort adds no status of its own: the caller gets the result of the items that ran.
        if (c->aborted.load()) break;
        if (last != 0 && !failed) {
            first = last;
            failed = true;
            if (stopAtFailure) break;
        }
        Uuid id;
        if (!TextToUuid(id, text.c_str())) {
            // A malformed id counts as this item's failure; going on to the next turn lets the
            // stop bit apply to it as to any other.
            last = TQ_ERROR_INVALID_ARGUMENT;
            continue;
        }
        bool stop = false;
        last = item(id, &stop);
        if (stop) break;
    }
    // A failure of the final item never reached `first`, so `last` answers for it: statuses 0, 0,
    // 5 return 5 through `last`, and 0, 5, 0 return 5 through `first`. An empty list returns 0.
    return failed ? first : last;
}

// The common frame of the folder procedures.
class FolderCall {
  public:
    // The scope is built before the body runs and lives as long as the call object, so the context
    // stays usable until the procedure returns. Without a context the status is an invalid
    // argument, and context() must not be used.
    FolderCall(void* handle, const char* trace) : scope_(handle) {
        if (scope_.context()) {
            status_ = RunningCheck(scope_.context(), TRUE);
            if (status_ == 0) Trace(trace);
        } else {
            status_ = TQ_ERROR_INVALID_ARGUMENT;
        }
    }
    UserContext* context() const { return scope_.context(); }
    LONG status() const { return status_; }

  private:
    CallScope scope_;
    LONG status_ = 0;
};

}  // namespace

// An expected class of 0 accepts the object's own type, and any other class must match it. The
// base gets the own class rather than the caller's value, so 0 does not switch off its class
// check.
LONG CFolder::Open(const Uuid& id, SHORT expectedClass, DWORD access) {
    if (expectedClass != 0 && expectedClass != OwnClass()) return TQ_ERROR_FOLDER_NOT_FOUND;
    return CDoc::Open(id, OwnClass(), access);
}

LONG CQueueEntry::Open(const Uuid& id, SHORT expectedClass, DWORD access) {
    if (expectedClass != 0 && expectedClass != DOC_CLASS_QUEUE_ENTRY)
        return TQ_ERROR_FOLDER_NOT_FOUND;
    return CDoc::Open(id, DOC_CLASS_QUEUE_ENTRY, access);
}

// Searches the stored objects for another one with the same name, parent and class that is not
// being deleted; 0 means the name is free. The object's own id is excluded, so storing a record
// again under its present name does not collide with itself.
LONG DocSiblingNameCheck(const CProp& record) {
    const CProp::Fixed& f = record.Fields();
    if (f.documentName[0] == '\0') return QE_UNNAMED_FOLDER;
    // A name that would split the criteria table is no name at all.
    if (std::strpbrk(f.documentName, "\t\r\n")) return TQ_ERROR_INVALID_ARGUMENT;
    // The first row names the columns, the second holds one condition for each, in the same order.
    // A folder named Plans gives "=Plans", "=" and the parent id, "=0", "!" and its own id, then
    // "=3".
    CQString criteria("documentName\tparent\tdeleteInProgress\tuniqueID\tclass\r\n=");
    criteria += f.documentName;
    criteria += "\t=";
    if (!AppendUuidText(f.parent, criteria, FALSE)) return TQ_ERROR_NO_MEMORY;
    criteria += "\t=0\t!";
    if (!AppendUuidText(f.uniqueID, criteria, FALSE)) return TQ_ERROR_NO_MEMORY;
    criteria += "\t=";
    criteria += std::to_string(f.classID).c_str();
    criteria += "\r\n";
    CQString output("uniqueID\r\n");
    CSearchQuery search;
    bool found = false;
    // Turns exceptions of the query engine into a status, so the connections below are released
    // after a failed search too.
    DWORD status = qeCatch([&]() -> DWORD {
        if (DWORD s = search.SearchBegin(criteria.GetText(), output.GetText(), 1)) return s;
        found = search.GetNextRow();
        return 0;
    });
    search.ReleaseConnections();
    if (status != 0) return static_cast<LONG>(status);
    return found ? QE_DUPLICATE_NAME : 0;
}

LONG CFolder::PutProperties(const CProp* record) {
    if (!GetMigrant()) return TQ_ERROR_NO_DOCUMENT;
    LONG status = 0;
    if (record) {
        status = DocSiblingNameCheck(*record);
    } else {
        CProp own;
        {
            // The record is copied under the document lock and checked after the lock is dropped,
            // so the search does not run while holding it.
            CriticalSectionGuard hold(GetMigrant()->LockSection());
            if (own.CopyFrom(GetPropSheet()) != 0) return TQ_ERROR_NO_MEMORY;
        }
        status = DocSiblingNameCheck(own);
    }
    if (status != 0) return status;
    return CDoc::PutProperties(record);
}

bool DocGiveText(const CQString& text, RpcBuffer* out) {
    // The terminating zero is counted: "abc" goes out with length 4. On failure `out` is left
    // untouched.
    const DWORD length = text.GetLength() + 1;
    char* data = static_cast<char*>(MIDL_user_allocate(length));
    if (!data) return false;
    std::memcpy(data, text.GetText(), length);
    out->data = data;
    out->length = static_cast<LONG>(length);
    return true;
}

std::vector<std::string> DocSplitIdList(const char* list) {
    std::vector<std::string> items;
    if (!list) return items;
    std::string item;
    // Runs up to and including the terminating zero, so the last id needs no separator after it.
    // Empty items are dropped: "a\t\tb\n" gives a and b.
    for (const char* p = list;; ++p) {
        if (*p == '\t' || *p == '\n' || *p == '\0') {
            if (!item.empty()) items.push_back(item);
            item.clear();
            if (*p == '\0') break;
        } else {
            item += *p;
        }
    }
    return items;
}

// Moves the object by rewriting the parent in its record, inside one modify transaction and under
// its writer flag. The parents stay open and locked until `done` runs, so their rights and the
// placement are settled before the write.
LONG CDoc::MoveTo(const Uuid& newParent, HANDLE) {
    if (!migrant_) return TQ_ERROR_NO_DOCUMENT;
    if (LONG s = Lock(TRUE)) return s;
    CDoc* oldParentDoc = nullptr;
    CDoc* newParentDoc = nullptr;
    // Common exit once the writer flag is held. A transaction still open is aborted, with the
    // nesting set to 1 so that this single end closes it; the flag is given back last.
    auto done = [&](LONG result) {
        if (transactionType_ != DOC_TRANSACTION_NONE) {
            nesting_ = 1;
            EndTransaction(FALSE);
        }
        delete oldParentDoc;
        delete newParentDoc;
        Lock(FALSE);
        return result;
    };
    LONG status = BeginTransaction(DOC_TRANSACTION_MODIFY);
    if (status != 0) return done(status);
    DWORD granted = 0;
    if ((status = AccessCheck(DOC_RIGHT_WRITE, nullptr, &granted)) != 0) return done(status);
    // Read after the flag and the transaction are taken, so another mover cannot change the parent
    // in between. A nil parent is the root level, which has no object to ask for a right.
    const Uuid oldParent = GetParent();
    if (!oldParent.IsNil()) {
        if ((status = OpenObject(&oldParentDoc, oldParent, 0, DOC_RIGHT_REMOVE_CHILD)) != 0 ||
            (status = oldParentDoc->Lock(TRUE)) != 0)
            return done(status);
    }
    if ((status = PlaceCheck(newParent)) != 0) return done(status);
    if (!newParent.IsNil()) {
        // Moving within one parent holds that parent once.
        if (oldParentDoc && UuidEquals(newParent, oldParent)) {
            // The parent was opened for remove child alone, so add child is checked separately on
            // the same object.
            if ((status = oldParentDoc->AccessCheck(DOC_RIGHT_ADD_CHILD, nullptr, &granted)) != 0)
                return done(status);
        } else if ((status = OpenObject(&newParentDoc, newParent, 0, DOC_RIGHT_ADD_CHILD)) != 0 ||
                   (status = newParentDoc->Lock(TRUE)) != 0) {
            return done(status);
        }
    }
    CProp moved;
    {
        CriticalSectionGuard hold(migrant_->LockSection());
        if (moved.CopyFrom(GetPropSheet()) != 0) return done(TQ_ERROR_NO_MEMORY);
    }
    moved.SetParent(newParent);
    // The call is virtual: for a folder it runs the sibling name check against the new parent,
    // since the copied record already carries it.
    if ((status = PutProperties(&moved)) != 0) return done(status);
    return done(EndTransaction(TRUE));
}

LONG DocCreateAndStore(Uuid* id, CProp& record) {
    CDoc* doc = nullptr;
    LONG status = CDoc::CreateObject(&doc, id, &record, FALSE);
    if (status == 0) status = doc->Lock(TRUE);
    if (status == 0) status = doc->BeginTransaction(DOC_TRANSACTION_NEW);
    if (status == 0) {
        // A failed write ends the transaction as an abort, and its status wins over that of the
        // end. A failing commit is reported only when the write succeeded.
        status = doc->PutProperties(&record);
        LONG ended = doc->EndTransaction(status == 0);
        if (status == 0) status = ended;
    }
    delete doc;
    return status;
}

LONG ZepCreateFolder(void* handle, const char* parentText, const char* idText,
                     const char* properties) {
    FolderCall call(handle, "Create Folder");
    if (call.status() != 0) return call.status();
    CProp record;
    if (DWORD s = record.FromTable(properties, FALSE, TRUE)) return static_cast<LONG>(s);
    Uuid parent, id;
    // The parent comes both as an argument and inside the property table; the two must agree,
    // because the record is what gets stored.
    if (!TextToUuid(parent, parentText) || !TextToUuid(id, idText) ||
        !UuidEquals(parent, record.Fields().parent))
        return TQ_ERROR_INVALID_ARGUMENT;
    SetWorkingObject(id);
    return DocCreateAndStore(&id, record);
}

LONG ZepGetFolderRelationship(void* handle, const char* firstText, const char* secondText,
                              LONG* relationship) {
    *relationship = DOC_RELATIONSHIP_UNKNOWN;
    FolderCall call(handle, "Get Folder Relationship");
    if (call.status() != 0) return call.status();
    Uuid first, second;
    if (!TextToUuid(first, firstText) || !TextToUuid(second, secondText))
        return TQ_ERROR_INVALID_ARGUMENT;
    // Equal ids are answered from the ids alone, before the nil test, so two nil ids count as the
    // same and one nil id as unrelated.
    if (UuidEquals(first, second)) {
        *relationship = DOC_SAME;
        return 0;
    }
    if (first.IsNil() || second.IsNil()) {
        *relationship = DOC_UNRELATED;
        return 0;
    }
    // The relationship tells where objects lie: the caller must be allowed
    // to list the first object.
    CDoc* doc = nullptr;
    LONG status = CDoc::OpenObject(&doc, first, 0, DOC_RIGHT_LIST);
    DWORD r = DOC_RELATIONSHIP_UNKNOWN;
    if (status == 0) status = doc->GetRelationship(second, &r);
    delete doc;
    if (status == 0) *relationship = static_cast<LONG>(r);
    return status;
}

LONG ZepDeleteFolder(void* handle, const char* idList, LONG flags) {
    FolderCall call(handle, "Delete Folder");
    if (call.status() != 0) return call.status();
    UserContext* c = call.context();
    return ForEachItem(
        c, idList, flags & ZEP_FOLDER_STOP_DELETE_COPY, [&](const Uuid& id, bool*) -> LONG {
            SetWorkingObject(id);
            CDoc* doc = nullptr;
            LONG s = CDoc::OpenObject(&doc, id, 0, DOC_RIGHT_DELETE);
            if (s == 0)
                s = doc->Delete(static_cast<DWORD>(flags) & ~DOC_DELETE_NO_CHECKS, &c->aborted);
            delete doc;
            return s;
        });
}

LONG ZepMoveDocsFolders(void* handle, const char* idList, const char* destinationText, LONG flags) {
    FolderCall call(handle, "Move docs/folders");
    if (call.status() != 0) return call.status();
    UserContext* c = call.context();
    Uuid destination;
    if (!TextToUuid(destination, destinationText)) return TQ_ERROR_INVALID_ARGUMENT;
    return ForEachItem(
        c, idList, flags & ZEP_FOLDER_STOP_MOVE, [&](const Uuid& id, bool* stop) -> LONG {
            // The nil id stands for the root level, which cannot be moved: to itself when the
            // destination is nil too, otherwise to something below it. The rest of the list is
            // dropped.
            if (id.IsNil()) {
                *stop = true;
                return destination.IsNil() ? TQ_ERROR_MOVE_FOLDER_ITSELF : TQ_ERROR_MOVE_TO_CHILD;
            }
            SetWorkingObject(id);
            CDoc* doc = nullptr;
            // Read is enough to open the object here; MoveTo itself checks write on it and the
            // child rights on both parents.
            LONG s = CDoc::OpenObject(&doc, id, 0, DOC_RIGHT_READ);
            if (s == 0) s = doc->MoveTo(destination, c->abortEvent);
            delete doc;
            return s;
        });
}

LONG ZepCopyDocsFolders(void* handle, const char* idList, const char* destinationText,
                        RpcBuffer* newIds, LONG flags) {
    FolderCall call(handle, "Copy docs/folders");
    if (call.status() != 0) return call.status();
    UserContext* c = call.context();
    if (!idList || !destinationText || !newIds) return TQ_ERROR_INVALID_ARGUMENT;
    // The buffer the client sent in is its own: the answer is a new one.
    newIds->data = nullptr;
    newIds->length = 0;
    Uuid destination;
    if (!TextToUuid(destination, destinationText)) return TQ_ERROR_INVALID_ARGUMENT;
    CQString ids;
    bool textLost = false;
    LONG status = ForEachItem(
        c, idList, flags & ZEP_FOLDER_STOP_DELETE_COPY, [&](const Uuid& id, bool* stop) -> LONG {
            if (id.IsNil()) {
                *stop = true;
                return destination.IsNil() ? TQ_ERROR_MOVE_FOLDER_ITSELF : TQ_ERROR_MOVE_TO_CHILD;
            }
            SetWorkingObject(id);
            CDoc* doc = nullptr;
            Uuid copy = Uuid::Nil();
            LONG s = CDoc::OpenObject(&doc, id, 0, DOC_RIGHT_READ);
            if (s == 0)
                s = doc->CopyTo(destination, &copy, static_cast<DWORD>(flags), c->abortEvent,
                                &c->aborted, TRUE);
            delete doc;
            // Without room for the text the copies still run.
            if (s == 0 && !textLost) {
                if (ids.GetLength() > 0) ids += "\t";
                // A lost id would leave the list incomplete, so from then on no text is collected
                // and none is returned.
                if (!AppendUuidText(copy, ids, FALSE)) textLost = true;
            }
            return s;
        });
    // The ids of the copies made go back even when the status reports a failure. Failed items
    // leave no gap, so positions need not match those of the input list.
    if (!textLost && ids.GetLength() > 0) DocGiveText(ids, newIds);
    return status;
}

LONG ZepGetParentFolders(void* handle, const char* objectText, SHORT allLevels, LONG* count,
                         RpcBuffer* parents) {
    *count = 0;
    parents->data = nullptr;
    parents->length = 0;
    FolderCall call(handle, "Get Parent Folder(s)");
    if (call.status() != 0) return call.status();
    Uuid id;
    if (!TextToUuid(id, objectText)) return TQ_ERROR_INVALID_ARGUMENT;
    CQString rows;
    LONG status = 0;
    CDoc* doc = nullptr;
    // Each row: the object's name and its parent's id; the parent must let
    // the caller list it, the next object up must let it read.
    status = CDoc::OpenObject(&doc, id, 0, DOC_RIGHT_READ);
    // Climbs one level a turn, holding the object and its parent at once. The bound ends the climb
    // even if the parent links form a loop.
    for (int depth = 0; status == 0 && depth < 4096; ++depth) {
        if (depth > 0) {
            DWORD granted = 0;
            // This object was opened as a parent, for list only, so read is checked before its own
            // name is given out.
            if ((status = doc->AccessCheck(DOC_RIGHT_READ, nullptr, &granted)) != 0) break;
        }
        const Uuid parent = doc->GetParent();
        CDoc* up = nullptr;
        if (!parent.IsNil() && (status = CDoc::OpenObject(&up, parent, 0, DOC_RIGHT_LIST)) != 0)
            break;
        std::string name;
        {
            CriticalSectionGuard hold(doc->GetMigrant()->LockSection());
            name = doc->GetPropSheet().Fields().documentName;
        }
        // Document A in root folder B gives, for all levels, "A", tab, B's id, then on a second
        // row "B", tab, the nil id, with a count of 2.
        if (depth > 0) rows += "\r\n";
        rows += name.c_str();
        rows += "\t";
        if (!AppendUuidText(parent, rows, FALSE)) status = TQ_ERROR_NO_MEMORY;
        if (status == 0) ++*count;
        delete doc;
        // The parent becomes the current object and is owned by `doc` from here; at the root level
        // it is null, which ends the loop.
        doc = up;
        if (status != 0 || !allLevels || !doc) break;
    }
    delete doc;
    // Rows gathered before a failure higher up are still returned, together with that failure's
    // status.
    if (*count > 0 && rows.GetLength() > 0 && !DocGiveText(rows, parents))
        return TQ_ERROR_NO_MEMORY;
    return status;
}
