#include "zeprpc/cqueue.h"

#include <cstring>
#include <new>
#include <set>
#include <string>

#include "platform/clock.h"
#include "tqmisc/hssstatus.h"
#include "tqmisc/tqerror.h"
#include "tqmisc/tqstring.h"
#include "tqmisc/vmarray.h"
#include "tqqe/qeexcept.h"
#include "tqqe/qesearch.h"
#include "tqqe/qesql.h"
#include "tqqe/qetable.h"
#include "tqqe/qeupdate.h"
#include "zeprpc/cdoc.h"
#include "zeprpc/cfolder.h"
#include "zeprpc/init.h"
#include "zeprpc/session.h"

namespace {

constexpr char MODULE[] = "cqueue";
constexpr char ESC = 0x1B;
constexpr DWORD kEntryIdBufferSize = 260;
// Rows of a LockNextQueueEntry search stop doubling here.
constexpr LONG kMostRowsAsked = 65536;
constexpr char kNilIdText[] = "00000000-0000-0000-0000-000000000000";

void Trace(const char* text) {
    if (TraceOn(ZEP_TRACE_QUEUES))
        ErrorPrintf(ErrorThreadRecord(), 0, ERR_TRACE, 0, MODULE, __LINE__, "%s", text);
}

bool Available(LONG s) {
    return s == 0 || s == HSM_ERROR_NEARLINE || s == HSM_ERROR_OFFLINE;
}

// The node of the context's list whose entry object has the id.
OpenObjectNode* FindEntryNode(UserContext* c, const Uuid& entry) {
    for (OpenObjectNode* n = c->openList; n; n = n->next)
        if (n->lockedEntry && UuidEquals(*n->lockedEntry->GetUniqueID(), entry)) return n;
    return nullptr;
}

void RemoveNode(UserContext* c, OpenObjectNode* node) {
    UnlinkOpenObject(c, node);
    FreeOpenObject(node);
}

// CreateQueue's and CreateQueueEntry's creation of the object.
LONG CreateFromIds(const char* parentText, const char* idText, CProp& record) {
    Uuid parent, id;
    if (!TextToUuid(parent, parentText) || !TextToUuid(id, idText)) return TQ_ERROR_BAD_DOCUMENT_ID;
    if (UuidEquals(parent, id)) return TQ_ERROR_FOLDER_IN_ITSELF;
    if (!UuidEquals(id, record.Fields().uniqueID) || !UuidEquals(parent, record.Fields().parent))
        return TQ_ERROR_BAD_DOCUMENT_ID;
    SetWorkingObject(id);
    return DocCreateAndStore(&id, record);
}

class QueueCall {
  public:
    QueueCall(void* handle, const char* trace) : scope_(handle) {
        if (!scope_.context()) {
            status_ = TQ_ERROR_INVALID_ARGUMENT;
            return;
        }
        status_ = RunningCheck(scope_.context(), TRUE);
        if (status_ == 0 && trace) Trace(trace);
    }
    UserContext* context() const { return scope_.context(); }
    LONG status() const { return status_; }

  private:
    CallScope scope_;
    LONG status_ = 0;
};

}  // namespace

LONG ZepCreateQueue(void* handle, const char* parentText, const char* idText,
                    const char* properties) {
    QueueCall call(handle, "Create Queue");
    if (call.status() != 0) return call.status();
    CProp record;
    if (DWORD s = record.FromTable(properties, FALSE, TRUE)) return static_cast<LONG>(s);
    return CreateFromIds(parentText, idText, record);
}

LONG ZepCreateQueueEntry(void* handle, const char* queueText, const char* idText,
                         const char* properties) {
    QueueCall call(handle, "Create Queue Element");
    if (call.status() != 0) return call.status();
    CProp record;
    if (DWORD s = record.FromTable(properties, FALSE, TRUE)) return static_cast<LONG>(s);
    if (record.Fields().classID != DOC_CLASS_QUEUE_ENTRY) return TQ_ERROR_INVALID_ARGUMENT;
    const Uuid target = record.Fields().resolutionID;
    if (target.IsNil()) return TQ_ERROR_BAD_DOCUMENT_ID;
    // An entry tells that its document exists: the caller must read it.
    CDoc* doc = nullptr;
    LONG status = CDoc::OpenObject(&doc, target, 0, DOC_RIGHT_READ);
    delete doc;
    if (status != 0) return status;
    return CreateFromIds(queueText, idText, record);
}

LONG ZepLockEntry(UserContext* c, const char* entryText, SHORT lockMode, SHORT availabilityMode,
                  BOOL withoutDocument, RpcBuffer* reference) {
    Uuid id;
    if (!TextToUuid(id, entryText) || id.IsNil()) return TQ_ERROR_BAD_DOCUMENT_ID;
    SetWorkingObject(id);
    CDoc* entry = nullptr;
    CDoc* doc = nullptr;
    auto fail = [&](LONG status) {
        delete doc;
        delete entry;
        return status;
    };
    LONG status = CDoc::OpenObject(&entry, id, DOC_CLASS_QUEUE_ENTRY, DOC_RIGHT_WRITE);
    if (status == 0) status = entry->Lock(TRUE);
    if (status != 0) return fail(status);
    status = entry->GetAvailability(0, nullptr, DOC_STREAM_BVK);
    if (!Available(status)) return fail(status);
    Uuid nodeId = id;
    CQString ref;
    if (!withoutDocument) {
        Uuid target;
        {
            CriticalSectionGuard hold(entry->GetMigrant()->LockSection());
            target = entry->GetPropSheet().Fields().resolutionID;
        }
        if (target.IsNil()) return fail(TQ_ERROR_BAD_DOCUMENT_ID);
        const DWORD rights = lockMode == 2 ? DOC_RIGHT_READ | DOC_RIGHT_WRITE : DOC_RIGHT_READ;
        status = CDoc::OpenObject(&doc, target, 0, rights);
        if (status == 0) status = doc->Lock(TRUE);
        if (status != 0) return fail(status);
        // The connection's abort event ends a wait for a recall: a lost
        // client must not hold its call thread.
        status = doc->GetAvailability(static_cast<DWORD>(availabilityMode), c->abortEvent,
                                      DOC_STREAM_IMG | DOC_STREAM_BVK);
        if (!Available(status)) return fail(status);
        if (reference) {
            if (!AppendUuidText(target, ref, TRUE)) return fail(TQ_ERROR_NO_MEMORY);
        }
        nodeId = target;
    }
    OpenObjectNode* node = AddOpenObject(c, nodeId, lockMode, doc);
    if (!node) return fail(TQ_ERROR_NO_MEMORY);
    node->lockedEntry = entry;
    if (reference && !withoutDocument) {
        reference->data = nullptr;
        reference->length = 0;
        if (!DocGiveText(ref, reference)) {
            RemoveNode(c, node);
            return TQ_ERROR_NO_MEMORY;
        }
    }
    return 0;
}

LONG ZepLockQueueEntry(void* handle, const char* entryText, SHORT lockMode, SHORT availabilityMode,
                       RpcBuffer* documentRef) {
    documentRef->data = nullptr;
    documentRef->length = 0;
    QueueCall call(handle, nullptr);
    if (call.status() != 0) return call.status();
    return ZepLockEntry(call.context(), entryText, lockMode, availabilityMode, FALSE, documentRef);
}

LONG ZepLockNextQueueEntry(void* handle, const char* queueText, const RpcBuffer* given,
                           SHORT lockMode, SHORT availabilityMode, RpcBuffer* documentRef,
                           RpcBuffer* entryOut) {
    documentRef->data = nullptr;
    documentRef->length = 0;
    entryOut->data = nullptr;
    entryOut->length = 0;
    QueueCall call(handle, nullptr);
    if (call.status() != 0) return call.status();
    UserContext* c = call.context();
    std::string criteria, output;
    Uuid queue = Uuid::Nil();  // the queue the default criteria search
    std::string queueId;       // its id as this server writes it
    if (given && given->data && given->length > 0) {
        std::string text(given->data, static_cast<size_t>(given->length));
        text.resize(std::strlen(text.c_str()));
        const size_t esc = text.find(ESC);
        if (esc == std::string::npos) return TQ_ERROR_INVALID_ARGUMENT;
        criteria = text.substr(0, esc);
        output = text.substr(esc + 1);
    } else {
        // The queue's id written again by this server, never the client's
        // text, goes into the criteria.
        if (!TextToUuid(queue, queueText) || queue.IsNil()) return TQ_ERROR_BAD_DOCUMENT_ID;
        CQString q;
        if (!AppendUuidText(queue, q, FALSE)) return TQ_ERROR_NO_MEMORY;
        queueId = q.GetText();
        // Oldest first, the id breaking ties: the order the pages below
        // walk on.
        output = "uniqueID\tdateMostRecentUpdate\r\nA2\tA1";
    }
    // A reply holds at most 60000 bytes (some 1000 rows of the default
    // output): past rows the oldest entries fill, locked elsewhere, the
    // default search goes on in pages after the last row seen. A client's
    // own criteria have no such order; the doubling alone serves them, up to
    // what one reply holds.
    std::string lastDate = "0", lastId;
    for (LONG asked = 4;;) {
        if (!queueId.empty()) {
            const std::string head =
                "parent\ttargetClass\tdateMostRecentUpdate\tuniqueID\r\n=" + queueId + "\t=2\t";
            criteria = head + ">" + lastDate + "\t!" + kNilIdText;
            if (!lastId.empty())
                criteria += head.substr(head.find("\r\n")) + "=" + lastDate + "\t>" + lastId;
        }
        CQString text;
        LONG rows = 0, end = 1;
        DWORD s = qeSearchDocuments(criteria.c_str(), output.c_str(), asked, &rows, &end, text,
                                    TRUE, FALSE);
        if (s != 0) return static_cast<LONG>(s);
        if (rows == 0) return TQ_ERROR_QUEUE_EMPTY;
        // Rows are CR LF separated after a header; the first cell is the
        // entry's id. An entry another connection holds is passed over.
        const std::string all = text.GetText();
        size_t at = all.find("\r\n");
        at = at == std::string::npos ? all.size() : at + 2;
        // The page moved on when its last row is not the last page's.
        const std::string pageAfter = lastDate + "\t" + lastId;
        while (at < all.size()) {
            size_t eol = all.find("\r\n", at);
            if (eol == std::string::npos) eol = all.size();
            const std::string line = all.substr(at, eol - at);
            at = eol + 2;
            const size_t tab = line.find('\t');
            const std::string cell = line.substr(0, tab);
            Uuid id;
            if (cell.empty() || cell.size() >= kEntryIdBufferSize ||
                !TextToUuid(id, cell.c_str()) || id.IsNil())
                continue;
            if (!queueId.empty() && tab != std::string::npos) {
                const std::string date = line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1);
                if (!date.empty() && date.find_first_not_of("0123456789") == std::string::npos) {
                    lastDate = date;
                    lastId = cell;
                }
            }
            if (ZepLockEntry(c, cell.c_str(), lockMode, availabilityMode, FALSE, documentRef) != 0)
                continue;
            // Another connection may have moved the entry to another queue
            // (and let it go) since the search: it is no longer this
            // queue's to hand out.
            if (!queue.IsNil()) {
                OpenObjectNode* n = FindEntryNode(c, id);
                if (n && n->lockedEntry && !UuidEquals(n->lockedEntry->GetParent(), queue)) {
                    RemoveNode(c, n);
                    if (documentRef->data) MIDL_user_free(documentRef->data);
                    documentRef->data = nullptr;
                    documentRef->length = 0;
                    continue;
                }
            }
            CQString idText(cell.c_str());
            if (!DocGiveText(idText, entryOut)) {
                // The lock stands without its id: release it rather than
                // leave the client a lock it cannot name.
                if (OpenObjectNode* n = FindEntryNode(c, id)) RemoveNode(c, n);
                if (documentRef->data) MIDL_user_free(documentRef->data);
                documentRef->data = nullptr;
                documentRef->length = 0;
                return TQ_ERROR_NO_MEMORY;
            }
            return 0;
        }
        if (end) return TQ_ERROR_QUEUE_EMPTY;
        if (!queueId.empty()) {
            // The next page starts after the last row walked; a page that
            // got no further (no row of a form to go on from) ends the walk.
            if (lastDate + "\t" + lastId == pageAfter) return TQ_ERROR_QUEUE_EMPTY;
        } else if (asked >= kMostRowsAsked) {
            return TQ_ERROR_QUEUE_EMPTY;
        }
        if (asked < kMostRowsAsked) asked *= 2;
    }
}

LONG ZepUnlockQueueEntry(void* handle, const char* entryText) {
    QueueCall call(handle, nullptr);
    if (call.status() != 0) return call.status();
    Uuid id;
    if (!TextToUuid(id, entryText) || id.IsNil()) return TQ_ERROR_BAD_DOCUMENT_ID;
    OpenObjectNode* node = FindEntryNode(call.context(), id);
    if (!node) return TQ_ERROR_QUEUE_NOT_LOCKED;
    RemoveNode(call.context(), node);
    return 0;
}

namespace {

// The commit writes a time into the row only when it moved past the
// file-time tolerance (seconds): a defer soon after the entry's last change
// would keep its place. The stamp goes into the row as it is; the entry is
// held locked, so nothing else writes the row meanwhile.
LONG StampEntryRow(const Uuid& id, const FILETIME& stamp) {
    CQString criteria("uniqueID\r\n=");
    qeAppendHex(id.bytes, sizeof id.bytes, criteria, false, QeDialect::SqlServer);
    criteria += "\r\n";
    char digits[18];
    qeFileTimeToText(stamp, digits);
    CQString values("dateMostRecentUpdate\r\n");
    values += digits;
    values += "\r\n";
    return static_cast<LONG>(qeUpdate(criteria.GetText(), values.GetText()));
}

}  // namespace

LONG ZepQueueEntryMove(void* handle, const char* entryText, const char* destinationText) {
    CallScope scope(handle);
    UserContext* c = scope.context();
    if (!c) return TQ_ERROR_INVALID_ARGUMENT;
    Trace("QueueEntryMove");
    if (LONG s = RunningCheck(c, TRUE)) return s;
    Uuid id;
    if (!TextToUuid(id, entryText) || id.IsNil()) return TQ_ERROR_BAD_DOCUMENT_ID;
    OpenObjectNode* node = FindEntryNode(c, id);
    bool remove = false;
    if (!node) {
        if (LONG s = ZepLockEntry(c, entryText, 0, 0, TRUE, nullptr)) return s;
        node = FindEntryNode(c, id);
        if (!node) return TQ_ERROR_QUEUE_NOT_LOCKED;
        remove = true;
    }
    CDoc* entry = node->lockedEntry;
    LONG status = 0;
    if (destinationText && *destinationText) {
        Uuid destination;
        CDoc* queue = nullptr;
        if (!TextToUuid(destination, destinationText) || destination.IsNil())
            status = TQ_ERROR_BAD_DOCUMENT_ID;
        else
            status = CDoc::OpenObject(&queue, destination, DOC_CLASS_QUEUE, DOC_RIGHT_ADD_CHILD);
        if (status == 0 && UuidEquals(entry->GetParent(), destination)) {
            Trace("QueueEntryMove: Defer");
            // To the back of the queue: the oldest entry comes first.
            CProp later;
            {
                CriticalSectionGuard hold(entry->GetMigrant()->LockSection());
                if (later.CopyFrom(entry->GetPropSheet()) != 0) status = TQ_ERROR_NO_MEMORY;
            }
            FILETIME now{};
            GetSystemTimeAsFileTime(&now);
            if (status == 0)
                status = later.SetDateMostRecentUpdate(now.dwLowDateTime, now.dwHighDateTime);
            if (status == 0) status = entry->BeginTransaction(DOC_TRANSACTION_MODIFY);
            if (status == 0) {
                status = entry->PutProperties(&later);
                LONG ended = entry->EndTransaction(status == 0);
                if (status == 0) status = ended;
                if (status == 0) status = StampEntryRow(id, now);
                if (status == 0) Trace("QueueEntryMove: Success");
            }
        } else if (status == 0) {
            status = entry->MoveTo(destination, c->abortEvent);
            if (status == 0) Trace("QueueEntryMove: Success");
        }
        delete queue;
    } else {
        status = entry->Delete(0, nullptr);
        if (status == 0) {
            node->mode = 0;
            remove = true;
            Trace("QueueEntryMove: Success");
        }
    }
    if (remove) RemoveNode(c, node);
    return status;
}

LONG ZepPurgeEntries(const Uuid& documentId) {
    CQString criteria("resolutionID\ttargetClass\tdeleteInProgress\r\n=");
    if (!AppendUuidText(documentId, criteria, FALSE)) return TQ_ERROR_NO_MEMORY;
    criteria += "\t=2\t=0\r\n";
    const CQString output("uniqueID\r\n");
    // Entries whose delete failed come back in the next search, which asks
    // for as many more rows, so the others are still reached; a search of
    // nothing else, or of every row left, ends the purge.
    std::set<std::string> failed;
    LONG first = 0;  // the first failure
    for (;;) {
        const LONG asked = ZEP_PURGE_BATCH + static_cast<LONG>(failed.size());
        UuidList found(asked);
        CSearchQuery search;
        DWORD s = qeCatch(
            [&]() -> DWORD { return qeSearchToArray(criteria, output, search, found, asked); });
        search.ReleaseConnections();
        if (s != 0) return static_cast<LONG>(s);
        const LONG count = static_cast<LONG>(found.GetCount());
        bool fresh = false;
        for (LONG i = 0; i < count; ++i) {
            Uuid entryId;
            std::memcpy(entryId.bytes, found.At(i), sizeof entryId.bytes);
            const std::string key(reinterpret_cast<const char*>(entryId.bytes),
                                  sizeof entryId.bytes);
            if (failed.count(key)) continue;
            fresh = true;
            CDoc* entry = nullptr;
            LONG status = CDoc::OpenObject(&entry, entryId, DOC_CLASS_QUEUE_ENTRY, 0);
            if (status == 0) status = entry->Delete(DOC_DELETE_NO_CHECKS, nullptr);
            delete entry;
            if (status != 0) {
                failed.insert(key);
                if (first == 0) first = status;
            }
        }
        if (fresh && count >= asked) continue;
        if (!failed.empty())
            ErrorPrintf(ErrorThreadRecord(), static_cast<DWORD>(first), ERR_TRACE_LOG, 0, MODULE,
                        __LINE__, "%d queue entries of a deleted document could not be deleted",
                        static_cast<int>(failed.size()));
        return first;
    }
}
