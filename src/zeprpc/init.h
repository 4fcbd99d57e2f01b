// Start-up of the client interface: the RPCSTARTUP thread that registers the
// endpoints, the interface, its authentication and its name-service entry,
// starts the client layer's threads and listens until listening stops; the
// stub allocator; and procedure 16, Shutdown. RPCSTARTUP runs alone until it
// listens; the rest is thread-safe.
#pragma once

#include <cstddef>

#include "platform/nttypes.h"

// The endpoint table.
inline constexpr const char* ZEP_NP_PROTSEQ = "ncacn_np";
inline constexpr const char* ZEP_NP_ENDPOINT = "\\pipe\\bvkrpc";
inline constexpr const char* ZEP_SPX_PROTSEQ = "ncacn_spx";
inline constexpr const char* ZEP_SPX_ENDPOINT = "3587";
inline constexpr const char* ZEP_TCP_PROTSEQ = "ncacn_ip_tcp";
inline constexpr const char* ZEP_TCP_ENDPOINT = "1019";
inline constexpr const char* ZEP_PRINCIPAL = "ZEPRPC";
inline constexpr const char* ZEP_NAME_SERVICE_PREFIX = "/.:/";
inline constexpr const char* ZEP_DOCUMENT_TABLE = "Document";

// The stub allocator: debug-heap blocks of the new kind, module "init";
// interchangeable with TQnew and TQdelete. Null when memory runs out.
void* MIDL_user_allocate(size_t size);
void MIDL_user_free(void* block);

// The thread routine (no argument). Ends once listening has stopped and the
// CLEANUP thread has ended.
DWORD RPCSTARTUP(LPVOID unused);
// Stops listening, for the service core's stop; the run time's status.
LONG ZepStopListening();

// Procedure 16: an administrator stops listening; anyone else, nothing.
void ZepShutdown(void* userContext);
