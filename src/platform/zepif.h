// The Tessard client interface as data: its identity, and for each of its 38
// procedures the kind and direction of every parameter in wire order. The
// server stubs and the client library's stubs both marshal from this one
// table through the codec below, so the two ends cannot disagree. The table
// is constant; the codec is reentrant.
#pragma once

#include <cstddef>

#include "platform/ndr.h"
#include "platform/ndrtypes.h"
#include "platform/rpc.h"

// 906B0CE0-C70B-1067-B317-00DD010662DA version 1.0.
extern const RPC_SYNTAX_IDENTIFIER ZEP_INTERFACE_ID;

enum ZepOpnum : USHORT {
    ZEP_CONNECT = 0,
    ZEP_DISCONNECT = 1,
    ZEP_RECONNECT = 2,
    ZEP_GET_SERVER_INFO = 3,
    ZEP_NEW_DOCUMENT_ID = 4,
    ZEP_CLOSE_DOCUMENT = 5,
    ZEP_DELETE_DOCUMENT = 6,
    ZEP_BEGIN_GET = 7,
    ZEP_READ_BLOCK = 8,
    ZEP_END_GET = 9,
    ZEP_BEGIN_SAVE = 10,
    ZEP_WRITE_BLOCK = 11,
    ZEP_END_SAVE = 12,
    ZEP_GET_PROPERTIES = 13,
    ZEP_GET_THUMBNAIL = 14,
    ZEP_SEARCH_DOCUMENTS = 15,
    ZEP_SHUTDOWN = 16,
    ZEP_ADMIN_COMMAND = 17,
    ZEP_GET_SERVER_VERSION = 18,
    ZEP_CREATE_FOLDER = 19,
    ZEP_GET_FOLDER_RELATIONSHIP = 20,
    ZEP_DELETE_FOLDER = 21,
    ZEP_MOVE_DOCS_FOLDERS = 22,
    ZEP_COPY_DOCS_FOLDERS = 23,
    ZEP_GET_DOMAIN_ACCOUNTS = 24,
    ZEP_GET_OBJECT_ACL = 25,
    ZEP_SET_OBJECT_ACLS = 26,
    ZEP_GET_USER_GROUPS = 27,
    ZEP_GET_GROUP_MEMBERS = 28,
    ZEP_GET_ACCESS_RIGHTS = 29,
    ZEP_CREATE_QUEUE = 30,
    ZEP_CREATE_QUEUE_ENTRY = 31,
    ZEP_QUEUE_ENTRY_MOVE = 32,
    ZEP_UNLOCK_QUEUE_ENTRY = 33,
    ZEP_LOCK_NEXT_QUEUE_ENTRY = 34,
    ZEP_LOCK_QUEUE_ENTRY = 35,
    ZEP_GET_PARENT_FOLDERS = 36,
    ZEP_LIST_DOMAINS = 37,
    ZEP_PROCEDURE_COUNT = 38,
};

// The kinds of parameter the interface uses, each with its direction.
enum class ZepParam : uint8_t {
    Binding,  // explicit binding handle: not transmitted
    CtxIn,    // user context
    CtxInOut,
    CtxOut,
    IoIn,  // I/O context (same wire form, its own rundown)
    IoInOut,
    IoOut,
    StringIn,   // [in, string, ref] char*
    GuidIn,     // GUID by reference
    VersionIn,  // RpcVersion by reference
    VersionOut,
    BufferIn,  // RpcBuffer
    BufferInOut,
    BufferOut,
    ShortIn,
    CharIn,
    LongIn,
    LongOut,
    LongInOut,
    Enum16Out,
    DocIdOut,       // [out, string] char[38]
    FileNameInOut,  // [in, out, string] char[260]
    BlockIn,        // char[60000], length_is the next parameter (LongIn)
    BlockOut,       // char[60000], length_is the next parameter (LongOut)
    RightsInOut,    // [in, out, size_is the next parameter (LongIn)] long*
    ServerInfoOut,  // RpcServerInfo
};

constexpr size_t ZEP_MAX_PARAMS = 9;

struct ZepProcedure {
    USHORT opnum;
    const char* name;
    bool returnsStatus;  // every procedure but Shutdown returns a long status
    uint8_t paramCount;
    ZepParam params[ZEP_MAX_PARAMS];
};

extern const ZepProcedure ZEP_PROCEDURES[ZEP_PROCEDURE_COUNT];

bool ZepIsIn(ZepParam kind);
bool ZepIsOut(ZepParam kind);
bool ZepIsHandle(ZepParam kind);

// One parameter's value as the stubs hold it. Pointers are stub-allocator
// blocks (NdrUserAllocate): texts NUL-terminated, the document id 38 bytes,
// the file name 260, a transfer block 60000; a block's byte count and the
// rights array's element count are the number of the parameter after it.
struct ZepValue {
    NdrContextHandle handle;  // a context handle as it travels
    void** slot = nullptr;    // the server's slot for it (the manager's view)
    char* text = nullptr;
    GUID* guid = nullptr;
    RpcVersion* version = nullptr;
    RpcVersion versionValue{};  // where an out version lives
    RpcBuffer buffer{};
    LONG number = 0;
    LONG* longs = nullptr;
    RpcServerInfo info{};
};

// Marshals the in (to) or out (from) parameters in wire order, a trailing
// status when returnsStatus. Handles travel as values[i].handle.
void ZepWriteRequest(const ZepProcedure& proc, const ZepValue* values, NdrWriter& w);
void ZepWriteResponse(const ZepProcedure& proc, const ZepValue* values, LONG status, NdrWriter& w);
// Unmarshals into values, allocating through the stub allocator. FALSE when
// the data breaks a bound, ends early or has bytes left over, or a length or
// size disagrees with its count; what was allocated stays for ZepFreeValues.
bool ZepReadRequest(const ZepProcedure& proc, ZepValue* values, NdrReader& r);
bool ZepReadResponse(const ZepProcedure& proc, ZepValue* values, LONG* status, NdrReader& r);
// Takes the out parameters' blocks (document id, transfer block) for a call.
bool ZepAllocateOut(const ZepProcedure& proc, ZepValue* values);
// Gives back every block the values hold and clears them.
void ZepFreeValues(const ZepProcedure& proc, ZepValue* values);
