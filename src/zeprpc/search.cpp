#include "zeprpc/search.h"

#include <cstring>
#include <string>

#include "tqmisc/hssstatus.h"
#include "tqmisc/tqerror.h"
#include "tqmisc/tqstats.h"
#include "tqmisc/tqstatus.h"
#include "tqmisc/tqstring.h"
#include "tqqe/cprop.h"
#include "tqqe/qesearch.h"
#include "zeprpc/init.h"
#include "zeprpc/session.h"

namespace {

constexpr char MODULE[] = "search";

// Ends the text before its last row when it runs over the reply limit: at
// the last CR, or at the one before it when that CR ended the final row. The
// new length, or -1 when no row break is left to cut at.
LONG CutLength(const char* text, DWORD length) {
    const char* cr = static_cast<const char*>(memrchr(text, '\r', length));
    if (!cr) return -1;
    if (static_cast<DWORD>(cr - text) + 2 >= length) {
        cr = static_cast<const char*>(memrchr(text, '\r', static_cast<size_t>(cr - text)));
        if (!cr) return -1;
    }
    return static_cast<LONG>(cr - text);
}

LONG Search(UserContext* c, const char* query, RpcBuffer* result, LONG* found, LONG* maxRows) {
    if (!query || !result || !found || !maxRows) return TQ_ERROR_INVALID_ARGUMENT;
    const char* esc = std::strchr(query, ZEP_SEARCH_SEPARATOR);
    if (!esc) return TQ_ERROR_INVALID_ARGUMENT;
    std::string criteria(query, static_cast<size_t>(esc - query));
    const char* columns = esc + 1;
    if (c->clientVersion.major < 2)
        *maxRows = ZEP_SEARCH_OLD_CLIENT_ROWS;
    else if (*maxRows < 1)
        return TQ_ERROR_INVALID_ARGUMENT;

    CQString text;
    LONG rows = 0, end = 1;
    DWORD status = qeSearchDocuments(criteria.c_str(), columns, *maxRows, &rows, &end, text, TRUE);
    if (status != 0) return static_cast<LONG>(status);
    // The engine counts the row it stopped at when more documents match.
    LONG returned = end ? rows : rows - 1;
    *maxRows = returned;
    *found = end ? returned : returned + 1;

    LONG length = static_cast<LONG>(text.GetLength());
    if (static_cast<DWORD>(length) > ZEP_SEARCH_REPLY_LIMIT) {
        length = CutLength(text.GetText(), text.GetLength());
        if (length < 0) return TQ_ERROR_NO_MEMORY;
        // The row cut off matched too: the client is told that more match,
        // even when the engine had read the last document.
        *maxRows = returned - 1;
        *found = *maxRows + 1;
    }
    auto* data = static_cast<char*>(MIDL_user_allocate(static_cast<size_t>(length) + 1));
    if (!data) return TQ_ERROR_NO_MEMORY;
    std::memcpy(data, text.GetText(), static_cast<size_t>(length));
    data[length] = '\0';
    result->data = data;
    result->length = length + 1;
    return 0;
}

}  // namespace

DWORD ZepFolderListCheck(const Uuid& folder, DWORD access) {
    // The folder's row and its descriptor: the server's folder objects are
    // not built yet, and the search needs only the right on the row.
    CProp record;
    DWORD status = record.Load(folder);
    if (status == HSM_ERROR_DOCUMENT_NOT_FOUND) return HSM_ERROR_NOT_STORED;
    if (status != 0) return status;
    DWORD granted = 0;
    return record.SecurityDescriptor().AccessCheck(access, nullptr, &granted);
}

LONG ZepSearchDocuments(void* userContext, const char* query, RpcBuffer* result, LONG* found,
                        LONG* maxRows) {
    UserContext* c = CallEntry(userContext);
    if (!c) return TQ_ERROR_INVALID_ARGUMENT;
    DocumentStatistics.Search++;
    // The client's block stays with the stub; a failure hands back nothing.
    if (result) {
        result->data = nullptr;
        result->length = 0;
    }
    LONG status = Search(c, query, result, found, maxRows);
    ErrorRecord* record = ErrorThreadRecord();
    if (status != 0) {
        if (found) *found = 0;
        if (maxRows) *maxRows = 0;
        ErrorSet(record, status, "Query Error", MODULE, __LINE__);
        ErrorReport(record, ERR_TRACE, 0);
    } else if (TraceOn(ZEP_TRACE_SEARCH)) {
        ErrorPrintf(record, 0, ERR_TRACE, 0, MODULE, __LINE__,
                    "Document search, number found=%d, returned=%d", static_cast<int>(*found),
                    static_cast<int>(*maxRows));
    }
    CallExit(c);
    return status;
}
