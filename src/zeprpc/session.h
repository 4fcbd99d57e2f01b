// Client sessions: the user context behind each context handle, the global
// user context list, the logon procedure Connect and its checks, Disconnect,
// Reconnect, GetServerInfo, GetServerVersion, the call entry and exit every
// procedure that takes a user context goes through, the two context
// rundowns, the CLEANUP thread and SetUserName. Thread-safe. Lock order: the
// user context list lock, then a context's cleanupLock, then its callLock;
// a call holds only its own callLock.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "platform/ndrtypes.h"
#include "platform/rpc.h"
#include "platform/sync.h"
#include "tqmisc/root.h"
#include "tqmisc/uuid.h"

// TraceOptions bit of the session traces.
constexpr DWORD ZEP_TRACE_SESSIONS = 0x100;

constexpr size_t ZEP_USER_NAME_SIZE = 32;
constexpr size_t ZEP_LOGON_NAME_CHARS = 30;      // the buffer a logon reads the user's name into
constexpr LONG ZEP_MIN_CLIENT_VERSION = 131073;  // 2.1: this and older are refused
constexpr RpcVersion ZEP_SERVER_VERSION = {2, 3};
constexpr DWORD ZEP_CLEANUP_INTERVAL_MS = 10000;
constexpr DWORD ZEP_LOST_SESSION_SECONDS = 31;
constexpr SHORT ZEP_SERVER_INFO_FLAG = 1;

// Protocols a client declares.
constexpr LONG ZEP_PROTOCOL_NAMED_PIPE = 1;
constexpr LONG ZEP_PROTOCOL_SPX_NUMBER = 2;
constexpr LONG ZEP_PROTOCOL_TCP_NUMBER = 3;

class CDoc;

// A document kept open between calls (low byte of the mode 1: read), or a
// queue entry a queue procedure locked. The node owns both objects.
struct OpenObjectNode {
    Uuid objectId{};
    SHORT mode = 0;
    CDoc* document = nullptr;
    CDoc* lockedEntry = nullptr;
    // Writer levels saves through an entry's node took and kept: the only
    // ones a close may give back (the entry lock's own stays).
    LONG transferWriters = 0;
    OpenObjectNode* previous = nullptr;
    OpenObjectNode* next = nullptr;
};

// One client connection's state. The handle the client holds carries id,
// never the address, so a rundown for a freed context finds nothing rather
// than a newer context at the same address.
struct UserContext {
    ULONGLONG id = 0;
    std::atomic<LONG> refcount{1};
    LONG readCount = 0;
    LONG writeCount = 0;
    LONG protocol = 0;
    char userName[ZEP_USER_NAME_SIZE] = {};
    HANDLE abortEvent = nullptr;
    CriticalSection cleanupLock{LockKind::SessionCleanup};
    DWORD lastRundown = 0;  // seconds of the platform clock
    LONG namedPipe = 0;
    OpenObjectNode* openList = nullptr;
    CriticalSection callLock{CriticalSection::Unranked{}};
    Uuid lastObjectId{};
    SHORT lastObjectMode = 0;
    RpcVersion clientVersion{};
    void* transfer = nullptr;  // set by the transfer procedures
    LONG authenticated = 0;
    std::atomic<LONG> aborted{0};
    // The logon's identity, for Reconnect: the user SID of an authenticated
    // caller, empty otherwise.
    std::vector<BYTE> userSid;
};

// The open-object list of a context (Requires: its callLock held). Add puts
// a node at the head and counts it by its mode (null when memory runs out);
// Unlink lowers the counts its mode names at that moment; Free destroys the
// node and its objects.
OpenObjectNode* AddOpenObject(UserContext* context, const Uuid& id, SHORT mode, CDoc* document);
OpenObjectNode* FindOpenObject(UserContext* context, const Uuid& id);
void UnlinkOpenObject(UserContext* context, OpenObjectNode* node);
void FreeOpenObject(OpenObjectNode* node);

// The managers of procedures 0 to 3 and 18.
LONG ZepConnect(RPC_BINDING_HANDLE binding, const char* serverName, const GUID* clientId,
                const RpcVersion* clientVersion, RpcBuffer* reply, void** userContext);
LONG ZepDisconnect(void** userContext);
LONG ZepReconnect(RPC_BINDING_HANDLE binding, const GUID* clientId, void** userContext);
LONG ZepGetServerInfo(RPC_BINDING_HANDLE binding, RpcServerInfo* info);
LONG ZepGetServerVersion(RPC_BINDING_HANDLE binding, RpcVersion* version);

// Brackets a procedure's manager: finds the context by its handle's value
// and takes its callLock, or gives null (the handle outlived its context).
UserContext* CallEntry(void* handleValue);
void CallExit(UserContext* context);
// Call entry and exit around a manager, on every way out; context() is null
// when the handle outlived its context.
class CallScope {
  public:
    explicit CallScope(void* handleValue) : context_(CallEntry(handleValue)) {}
    ~CallScope() { CallExit(context_); }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
    UserContext* context() const { return context_; }

  private:
    UserContext* context_;
};
// 12306 when required and the service is not running, else 0.
LONG RunningCheck(UserContext* context, BOOL required);
// "NP", "SPX", "TCP" or "?".
const char* ProtocolName(const UserContext* context);
// Administrative command 2: "name\tprotocol". Requires: the caller's
// callLock held (left while the name is written under the list lock).
LONG SetUserName(UserContext* context, const char* text);

// Administrative command 3: the header "UserName\tConnType\tReadDocs\t
// WriteDocs" and one row per session, newest first, each ended by CR LF.
// Requires: the caller's callLock held (left while the list is read).
std::string UserListText(UserContext* caller);

// The rundown routines the context handles are registered with.
void UserContextRundown(void* handleValue);
void IoContextRundown(void* handleValue);

// The CLEANUP thread's routine; its argument is the RPC stop event.
DWORD CLEANUP(LPVOID stopEvent);
// One pass of CLEANUP (exposed so a test can count what one pass does).
void CleanupPass();

// The user context list lock: process-wide and never destroyed, so a rundown,
// Disconnect or Reconnect after listening has ended is safe.
CriticalSection& UserContextListLock();
// The nodes in the list, newest first (Requires: the list lock held).
size_t UserContextCount();
// The handle value of the newest session made with a client id, or null; for
// monitoring and tests.
void* UserContextValue(const GUID& clientId);
// Names the calling thread "%s <%s>" after the session a handle value names,
// without call entry.
void NameThreadAfter(void* handleValue);
