// Procedure 15, SearchDocuments: a client's search by document properties.
// The request is the criteria table, ESC, the output columns; both reach the
// database only through the query engine's tables. The reply is the result
// table, cut to at most 60000 bytes at a row break. Reentrant.
#pragma once

#include "platform/ndrtypes.h"
#include "tqmisc/uuid.h"

constexpr char ZEP_SEARCH_SEPARATOR = '\x1B';
constexpr DWORD ZEP_SEARCH_REPLY_LIMIT = 60000;
constexpr LONG ZEP_SEARCH_OLD_CLIENT_ROWS = 200;
// TraceOptions bit of the search's trace.
constexpr DWORD ZEP_TRACE_SEARCH = 0x20;

// result replaces the client's buffer: the table with its NUL counted, or
// null and 0 on failure. maxRows in: the rows wanted; out: the rows
// returned. found: the rows returned, plus one when more documents match.
LONG ZepSearchDocuments(void* userContext, const char* query, RpcBuffer* result, LONG* found,
                        LONG* maxRows);

// The query engine's folder check for a client search: the calling client's
// right on the folder's stored row (12555 when none is stored).
DWORD ZepFolderListCheck(const Uuid& folder, DWORD access);
