// The document procedures that need no data transfer: NewDocumentId,
// CloseDocument, DeleteDocument, GetProperties and GetThumbnail. Each runs
// between call entry and call exit and reaches the document through the
// server document objects.
#pragma once

#include "platform/ndrtypes.h"
#include "platform/rpc.h"
#include "tqmisc/uuid.h"

struct UserContext;

LONG ZepNewDocumentId(void* handle, char* documentId);
LONG ZepCloseDocument(void* handle, const char* documentRef, SHORT mode);
LONG ZepDeleteDocument(void* handle, const char* documentRef);
LONG ZepGetProperties(void* handle, const char* documentRef, SHORT waitMode, RpcBuffer* properties);
LONG ZepGetThumbnail(void* handle, const char* documentRef, SHORT waitMode, RpcBuffer* thumbnail);

// CloseDocument's work for a context already entered (the rundowns and
// Reconnect close the last call's document so). Requires: its callLock.
LONG ZepCloseDocumentOn(UserContext* context, const Uuid& id, SHORT mode);
