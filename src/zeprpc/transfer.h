// Document data transfers: a client reads a stored document with BeginGet,
// ReadBlock and EndGet, and stores a new or changed one with BeginSave,
// WriteBlock and EndSave. The image moves over one of three channels the
// server chooses at the Begin call: a copy to or from a path the client
// names (under the caller's own file identity), a pipe of the transfer's
// own served by a thread, or 60000-byte RPC blocks. The properties and the
// thumbnail travel inside the Begin calls. One transfer per connection at a
// time, under its callLock; a pipe thread shares the transfer record only
// through its byte count and its error, read after it has ended.
#pragma once

#include <string>
#include <vector>

#include "platform/handle.h"
#include "platform/ndrtypes.h"
#include "platform/rpc.h"
#include "tqmisc/stopwatch.h"
#include "tqmisc/uuid.h"

class CDoc;
struct OpenObjectNode;
struct UserContext;

// The TraceOptions bit of the document traces.
constexpr DWORD ZEP_TRACE_DOCUMENTS = 0x20;

constexpr DWORD ZEP_BLOCK_SIZE = 60000;
constexpr SHORT ZEP_OPEN_PROPERTIES_ONLY = 0x100;
constexpr SHORT ZEP_SAVE_NEW = 3;
constexpr char ZEP_FORCE_PIPE[] = "ForcePipe";
constexpr char ZEP_FORCE_RPC[] = "ForceRPC";

enum ZepChannelNumber : DWORD {
    ZEP_CHANNEL_CLIENT_PATH = 0,
    ZEP_CHANNEL_PIPE = 1,
    ZEP_CHANNEL_BLOCKS = 2,
};

// The Begin call's caller as the file system knows it, when it has an
// identity there (a pipe peer, or an NTLM logon of an account here).
struct TransferCaller {
    bool known = false;
    DWORD uid = 0;
    DWORD gid = 0;
    std::vector<DWORD> groups;
};

struct Transfer {
    CDoc* object = nullptr;
    Uuid objectId{};
    SHORT mode = 0;
    SHORT direction = 0;  // 1 get, 2 save
    HANDLE pipeThread = nullptr;
    HANDLE readyEvent = nullptr;
    HANDLE abortEvent = nullptr;
    LONG pipeError = 0;
    OpenObjectNode* node = nullptr;
    Stopwatch timer;
    DWORD bytes = 0;
    DWORD channel = ZEP_CHANNEL_BLOCKS;
    // The failure of a read of the image, which EndGet reports.
    LONG readError = 0;
    UserContext* context = nullptr;
    TransferCaller caller;
    std::string pipeName;    // the server's name of the transfer's pipe
    std::string clientPipe;  // the name the client is given
};

constexpr SHORT ZEP_GET = 1;
constexpr SHORT ZEP_SAVE = 2;

// The managers of procedures 7 to 12. handle: the user context's handle
// value; io: the I/O context's slot.
LONG ZepBeginGet(RPC_BINDING_HANDLE binding, void* handle, const char* documentRef, SHORT openFlags,
                 SHORT waitMode, RpcBuffer* properties, char* fileName, LONG* size, void** io);
LONG ZepReadBlock(void* io, char* block, LONG* count);
LONG ZepEndGet(void** io, SHORT commit);
LONG ZepBeginSave(RPC_BINDING_HANDLE binding, void* handle, const char* documentRef, SHORT saveMode,
                  SHORT withData, RpcBuffer* properties, RpcBuffer* thumbnail, char* fileName,
                  void** io);
LONG ZepWriteBlock(void* io, const char* block, LONG count);
LONG ZepEndSave(void** io, SHORT commit);

// Ends the connection's transfer without commit, as EndGet or EndSave would
// by its direction. Requires: the context's callLock held.
LONG ZepEndTransfer(UserContext* context);

// The caller of the current call as the file system knows it.
TransferCaller ZepCallerIdentity(RPC_BINDING_HANDLE binding);
