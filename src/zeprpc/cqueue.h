// The queue procedures: queues and their entries, each entry standing for
// one document; a connection locks an entry (and its document) through a
// node of its open-object list holding both objects with their writer
// flags, releases it, takes the next free entry, or moves, defers or
// removes one. Also the purge of the entries of a deleted document, which
// start-up installs as CDoc's purge hook.
#pragma once

#include "platform/ndrtypes.h"
#include "tqmisc/uuid.h"

struct UserContext;

// TraceOptions bit of the queue procedures' traces.
constexpr DWORD ZEP_TRACE_QUEUES = 0x8000;

// Rows a purge deletes per search.
constexpr LONG ZEP_PURGE_BATCH = 20;

LONG ZepCreateQueue(void* handle, const char* parentId, const char* queueId,
                    const char* properties);
LONG ZepCreateQueueEntry(void* handle, const char* queueId, const char* entryId,
                         const char* properties);
LONG ZepQueueEntryMove(void* handle, const char* entryId, const char* destinationId);
LONG ZepUnlockQueueEntry(void* handle, const char* entryId);
LONG ZepLockNextQueueEntry(void* handle, const char* queueId, const RpcBuffer* criteria,
                           SHORT lockMode, SHORT availabilityMode, RpcBuffer* documentRef,
                           RpcBuffer* entryId);
LONG ZepLockQueueEntry(void* handle, const char* entryId, SHORT lockMode, SHORT availabilityMode,
                       RpcBuffer* documentRef);

// Locks an entry for the context (Requires: its callLock): without
// document, the node holds the entry alone. reference may be null.
LONG ZepLockEntry(UserContext* context, const char* entryId, SHORT lockMode, SHORT availabilityMode,
                  BOOL withoutDocument, RpcBuffer* reference);

// Deletes the queue entries that stand for the document, without access
// checks: 0 or the last step's status. Ends when a search brings back only
// entries whose delete failed before.
LONG ZepPurgeEntries(const Uuid& documentId);
