/*
 * Answers client calls that name one document: making an id, reading properties or a thumbnail,
 * closing and deleting. A call enters a CallScope on its handle, stops if that yields no context,
 * and turns the reference text into an id. Reads and deletes then work on a CDoc opened for that
 * call alone, while a close acts on the node that the connection's open-object list already holds.
 */
#include "zeprpc/docproc.h"

#include <cstdio>
#include <cstring>

#include "tqmisc/tqerror.h"
#include "tqmisc/tqstats.h"
#include "zeprpc/cdoc.h"
#include "zeprpc/session.h"
#include "zeprpc/transfer.h"

namespace {

constexpr char MODULE[] = "docproc";

// A document reference from the client: 12318 when it names none.
LONG ParseReference(const char* text, Uuid* id) {
    // The all-zero id parses as valid text but is refused too, so the working object is set only
    // to an id that can name something.
    if (!TextToUuid(*id, text) || id->IsNil()) return TQ_ERROR_BAD_DOCUMENT_ID;
    SetWorkingObject(*id);
    return 0;
}

// GetProperties and GetThumbnail: one read of one part of a document.
LONG GetPart(void* handle, const char* documentRef, SHORT waitMode, RpcBuffer* buffer,
             bool thumbnail) {
    CallScope scope(handle);
    UserContext* c = scope.context();
    if (!c) return TQ_ERROR_INVALID_ARGUMENT;
    // Counted before RunningCheck and the reference are looked at, so refused calls are in the
    // totals as well.
    if (thumbnail)
        DocumentStatistics.GetThumb++;
    else
        DocumentStatistics.GetProps++;
    if (LONG s = RunningCheck(c, TRUE)) return s;
    Uuid id;
    if (LONG s = ParseReference(documentRef, &id)) return s;
    CDoc* doc = nullptr;
    LONG status = CDoc::OpenObject(&doc, id, 0, DOC_RIGHT_READ);
    // Nonzero stops the read, even HSM_ERROR_NEARLINE or HSM_ERROR_OFFLINE, which ZepLockEntry
    // lets pass: the part is fetched right after this.
    if (status == 0)
        status = doc->GetAvailability(static_cast<DWORD>(waitMode), c->abortEvent,
                                      thumbnail ? DOC_STREAM_TNL : DOC_STREAM_BVK);
    if (status == 0) status = doc->BeginTransaction(DOC_TRANSACTION_READ);
    if (status == 0) {
        DocBuffer out;
        status = thumbnail ? doc->GetThumbnail(&out) : doc->GetProperties(&out);
        if (status == 0) {
            // The stub gives the client's own block back.
            buffer->data = out.data;
            buffer->length = out.length;
        } else {
            buffer->data = nullptr;
            buffer->length = 0;
        }
        // Once begun, the transaction is ended even if the read failed; the read's status then
        // wins over the one from ending it.
        LONG ended = doc->EndTransaction(TRUE);
        if (status == 0) status = ended;
    }
    delete doc;
    return status;
}

}  // namespace

LONG ZepNewDocumentId(void* handle, char* documentId) {
    CallScope scope(handle);
    UserContext* c = scope.context();
    // Set ahead of the checks, so a failing call hands back an empty string.
    documentId[0] = '\0';
    if (!c) return TQ_ERROR_INVALID_ARGUMENT;
    if (LONG s = RunningCheck(c, TRUE)) return s;
    Uuid id;
    if (!UuidCreate(id)) return TQ_ERROR_SECURITY_FAILURE;
    SetWorkingObject(id);
    char text[UUID_TEXT_LENGTH + 1];
    FormatUuid(id, text);
    std::snprintf(documentId, RPC_DOCUMENT_ID_SIZE, "%s", text);
    return 0;
}

LONG ZepCloseDocumentOn(UserContext* c, const Uuid& id, SHORT mode) {
    SetWorkingObject(id);
    OpenObjectNode* node = FindOpenObject(c, id);
    // Mode 0 marks a node that holds no document open for the client. After a close has left an
    // entry's node at 0, a second close of the same document ends here.
    if (!node || node->mode == 0) return HSM_ERROR_NOT_OWNER;
    LONG status = 0;
    if (node->lockedEntry) {
        // The entry stays locked with its own writer level; only the
        // levels its saves took end, never one a read for change did not.
        if (mode == 2 && node->document)
            for (; node->transferWriters > 0; --node->transferWriters)
                if (LONG s = node->document->Lock(FALSE)) status = s;
        // The node stays in the list so that ZepUnlockQueueEntry can still find it by its entry.
        node->mode = 0;
    } else {
        // The node goes even if Close fails: the caller gets that status, but cannot repeat the
        // close through this node.
        UnlinkOpenObject(c, node);
        if (node->document) status = node->document->Close();
        FreeOpenObject(node);
        RpcStatistics.CntOpenDocs--;
        DocumentStatistics.Close++;
    }
    if (TraceOn(ZEP_TRACE_DOCUMENTS)) {
        char text[UUID_TEXT_LENGTH + 1];
        FormatUuid(id, text);
        ErrorPrintf(ErrorThreadRecord(), 0, ERR_TRACE, 0, MODULE, __LINE__, "Document closed: %s",
                    text);
    }
    return status;
}

LONG ZepCloseDocument(void* handle, const char* documentRef, SHORT mode) {
    CallScope scope(handle);
    UserContext* c = scope.context();
    if (!c) return TQ_ERROR_INVALID_ARGUMENT;
    Uuid id;
    // No RunningCheck comes before this, unlike in the other procedures here that take a handle.
    if (LONG s = ParseReference(documentRef, &id)) return s;
    return ZepCloseDocumentOn(c, id, mode);
}

LONG ZepDeleteDocument(void* handle, const char* documentRef) {
    CallScope scope(handle);
    UserContext* c = scope.context();
    if (!c) return TQ_ERROR_INVALID_ARGUMENT;
    if (LONG s = RunningCheck(c, TRUE)) return s;
    Uuid id;
    if (LONG s = ParseReference(documentRef, &id)) return s;
    CDoc* doc = nullptr;
    // The delete right is asked for at opening, so a refusal comes back as the open's status and
    // Delete is not reached.
    LONG status = CDoc::OpenObject(&doc, id, 0, DOC_RIGHT_DELETE);
    if (status == 0) status = doc->Delete(0, nullptr);
    delete doc;
    return status;
}

LONG ZepGetProperties(void* handle, const char* documentRef, SHORT waitMode,
                      RpcBuffer* properties) {
    return GetPart(handle, documentRef, waitMode, properties, false);
}

LONG ZepGetThumbnail(void* handle, const char* documentRef, SHORT waitMode, RpcBuffer* thumbnail) {
    return GetPart(handle, documentRef, waitMode, thumbnail, true);
}
