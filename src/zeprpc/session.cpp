/*
 * Keeps the RPC server's client sessions: logon and reconnection, the entry and exit around a
 * client's call, the open-document lists, and the removal of lost sessions. A client's handle
 * carries a session number that is looked up in one list under the list lock, so a stale handle
 * finds nothing and is never dereferenced. CallEntry takes a reference and the session's callLock,
 * and CallExit gives both back. A rundown drops a reference but leaves the session listed, so that
 * ZepReconnect can take it up again until CleanupPass frees it. Where both locks are needed, the
 * list lock is taken before a callLock.
 */
#include "zeprpc/session.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/crt.h"
#include "platform/home.h"
#include "platform/security.h"
#include "tessard/service.h"
#include "tessard/tessard.h"
#include "tqmisc/secdesc.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"
#include "tqmisc/tqmem.h"
#include "tqmisc/tqstats.h"
#include "tqmisc/tqstatus.h"
#include "zeprpc/cdoc.h"
#include "zeprpc/docproc.h"
#include "zeprpc/init.h"
#include "zeprpc/transfer.h"

namespace {

constexpr char MODULE[] = "session";
constexpr char kUnknownUser[] = "UNKNOWN";
constexpr size_t kUserNameChars = ZEP_LOGON_NAME_CHARS - 1;

// A node of the user context list; taken from the stub allocator.
struct ListNode {
    // Chosen by the client and compared byte by byte; ZepReconnect and UserContextValue search by
    // it, while handles are resolved through the context's id.
    GUID clientId;
    UserContext* context;
    ListNode* previous;
    ListNode* next;
};

ListNode* g_head = nullptr;  // Requires: list lock held
// Starts at 1, so a null handle, which reads as id 0, matches no session. Numbers are handed out
// in rising order, which keeps the handle of a freed session from reaching a newer one.
std::atomic<ULONGLONG> g_nextId{1};

DWORD NowSeconds() {
    return static_cast<DWORD>(ClockNowMs() / 1000);
}

// One call counted in CurConn (with MaxConn) from its start to every way out.
class CountedCall {
  public:
    // The increment and the comparison with the maximum share one lock; otherwise two calls
    // starting together could store the smaller of their two counts in MaxConn last.
    CountedCall() {
        StatsGuard g(RpcStatistics.lock);
        DWORD now = ++RpcStatistics.CurConn;
        if (now > RpcStatistics.MaxConn) RpcStatistics.MaxConn = now;
    }
    ~CountedCall() { RpcStatistics.CurConn--; }
    CountedCall(const CountedCall&) = delete;
    CountedCall& operator=(const CountedCall&) = delete;
};

bool TraceSessions() {
    return TraceOn(ZEP_TRACE_SESSIONS);
}

// Requires the list lock, both for the walk and for as long as the node is used without a
// reference on its context.
ListNode* FindById(ULONGLONG id) {
    for (ListNode* n = g_head; n; n = n->next)
        if (n->context->id == id) return n;
    return nullptr;
}

ULONGLONG IdOf(void* handleValue) {
    return static_cast<ULONGLONG>(reinterpret_cast<std::uintptr_t>(handleValue));
}

// The inverse of IdOf: the pointer-sized value given to the RPC runtime is the session number
// itself, not an address, so it must only be resolved through FindById.
void* HandleValueOf(const UserContext* c) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(c->id));
}

void NameThread(const UserContext* c) {
    ErrorSetThreadName(ErrorThreadRecord(), "%s <%s>", c->userName, ProtocolName(c));
}

// The precision cuts the source to kUserNameChars characters and snprintf adds the terminator, so
// a longer account name is shortened rather than overrunning the field.
void CopyName(char* to, const char* from) {
    std::snprintf(to, ZEP_USER_NAME_SIZE, "%.*s", static_cast<int>(kUserNameChars), from);
}

// Builds the name a client must present at logon, for example \\HOST\Service for computer HOST and
// service name Service.
std::string ServerName() {
    return "\\\\" + ComputerName() + "\\" + CommandLine.serviceName;
}

// Ends what the connection left in progress: its transfer without commit,
// else (with closeLast) the document the last call left open. Requires: the
// callLock held.
void EndLeftWork(UserContext* c, bool closeLast = true) {
    if (c->transfer) {
        ZepEndTransfer(c);
    } else if (c->lastObjectMode && closeLast) {
        // Packs the first four id bytes with the lowest first: 78 56 34 12 becomes 0x12345678. The
        // cast on the last byte keeps a value of 0x80 or more from being shifted into the sign bit
        // of an int.
        ErrorSetObject(ErrorThreadRecord(), c->lastObjectId.bytes[0] |
                                                c->lastObjectId.bytes[1] << 8 |
                                                c->lastObjectId.bytes[2] << 16 |
                                                static_cast<DWORD>(c->lastObjectId.bytes[3]) << 24);
        ZepCloseDocumentOn(c, c->lastObjectId, c->lastObjectMode);
    }
    // Cleared on every path, so a later call of this function does not close the same document a
    // second time.
    c->lastObjectMode = 0;
}

void FreeOpenObjects(UserContext* c) {
    // UnlinkOpenObject moves openList on to the next node, which is what ends the loop; it must
    // come before the free because it still reads the node's links and mode.
    while (OpenObjectNode* n = c->openList) {
        UnlinkOpenObject(c, n);
        FreeOpenObject(n);
    }
}

// Only the low byte of mode decides: 1 counts as a read, any other value as a write, so 0x0101 is
// a read. The session's own count and the server-wide one move together, and a decrement is
// skipped where a count already stands at 0.
void CountNode(UserContext* c, SHORT mode, int delta) {
    LONG& count = (mode & 0xFF) == 1 ? c->readCount : c->writeCount;
    StatsWord& global =
        (mode & 0xFF) == 1 ? SessionStatistics.CurOpenRead : SessionStatistics.CurOpenWrite;
    if (delta > 0) {
        count++;
        global++;
    } else {
        if (count > 0) count--;
        if (global.load() > 0) global--;
    }
}

// Frees a context whose refcount has fallen to 0 or below, and its node.
// Requires: list lock held.
LONG FreeContext(ListNode* node) {
    // ZepDisconnect passes the returned status to its client, while CleanupPass ignores it. The
    // thread takes the session's name first, so that the trace lines below are written under that
    // user.
    UserContext* c = node->context;
    LONG status = 0;
    NameThread(c);
    // A document a client kept open is its own to close: Disconnect says it
    // was left open rather than closing it quietly.
    if (c->transfer) EndLeftWork(c, false);
    if (c->openList) {
        // Documents still in the list do not stop the removal: they are freed here, and the status
        // tells a disconnecting client that it left them open.
        status = TQ_ERROR_CLIENT_ENDED;
        if (TraceSessions())
            ErrorPrintf(ErrorThreadRecord(), 0, ERR_TRACE_LOG, 0, MODULE, __LINE__,
                        "Warning user terminated while resources were open");
        FreeOpenObjects(c);
    }
    if (node->previous) node->previous->next = node->next;
    if (node->next) node->next->previous = node->previous;
    if (g_head == node) g_head = node->next;
    RpcStatistics.TotConn--;
    SessionStatistics.Reserved--;  // the user list's row count
    CloseHandle(c->abortEvent);
    if (TraceSessions())
        ErrorPrintf(ErrorThreadRecord(), 0, ERR_TRACE, 0, MODULE, __LINE__, "User disconnected");
    // The context and its node come from different allocators in ZepConnect, and each must go back
    // to its own.
    TQdeleteObject(c);
    MIDL_user_free(node);
    return status;
}

// The user SID of the calling client's token, empty when it has none.
std::vector<BYTE> CallerSid(bool impersonating) {
    // The SID is copied into a vector because the token's block is released here; ZepReconnect can
    // then compare identities with a plain vector comparison.
    std::vector<BYTE> out;
    if (PSID sid = GetTokenUserSid(impersonating ? TRUE : FALSE)) {
        const BYTE* p = static_cast<const BYTE*>(sid);
        out.assign(p, p + GetLengthSid(sid));
        TQdelete(sid);
    }
    return out;
}

// Impersonates the caller to read its name. FALSE (and "UNKNOWN") when the
// caller cannot be impersonated.
bool CallerName(RPC_BINDING_HANDLE binding, char* name, std::vector<BYTE>* sid) {
    // Written first, so that the name is valid on every way out. If impersonation works but the
    // name cannot be read, the result is still true and the name stays "UNKNOWN".
    std::strcpy(name, kUnknownUser);
    if (RpcImpersonateClient(binding) != RPC_S_OK) return false;
    char buffer[256];
    DWORD length = sizeof buffer;
    if (GetUserNameA(buffer, &length)) CopyName(name, buffer);
    // Must run before RpcRevertToSelf, while the thread still carries the client's token.
    if (sid) *sid = CallerSid(true);
    RpcRevertToSelf();
    return true;
}

// The logon checks in their order; 0 or the refusal.
LONG LogonChecks(const char* user, const char* serverName, const RpcVersion& version,
                 bool authenticated) {
    // The state is read once, so the value tested is also the one written to the trace.
    DWORD state = ServiceState.load();
    if (state != SERVICE_RUNNING) {
        ErrorPrintf(ErrorThreadRecord(), 0, ERR_TRACE, 0, MODULE, __LINE__,
                    "User %s was not permitted to log on. Service state=%d", user,
                    static_cast<int>(state));
        return TQ_ERROR_UNAVAILABLE;
    }
    // Major goes in the high half and minor in the low half, so one comparison orders versions:
    // 2.5 becomes 0x00020005 and sorts below 3.0, 0x00030000. The USHORT casts keep a negative
    // minor from spreading its sign over the major.
    DWORD packed = static_cast<DWORD>(static_cast<USHORT>(version.major)) << 16 |
                   static_cast<USHORT>(version.minor);
    if (packed <= static_cast<DWORD>(ZEP_MIN_CLIENT_VERSION)) {
        ErrorPrintf(ErrorThreadRecord(), 0, ERR_TRACE, 0, MODULE, __LINE__,
                    "Client/Server version mismatch.  No Connection");
        return TQ_ERROR_VERSION_MISMATCH;
    }
    // The authentication and group checks apply only while this setting is on; with no group
    // configured, authentication alone is enough.
    if (Settings::Permissions::AuthenticatedAccess.GetBool()) {
        if (!authenticated) {
            ErrorPrintf(ErrorThreadRecord(), 0, ERR_TRACE, 0, MODULE, __LINE__,
                        "User %s was not permitted to log on due to failed authentication.", user);
            return TQ_ERROR_NOT_AUTHENTICATED;
        }
        std::string group = Settings::Permissions::TessardServerGroup.GetText();
        if (!group.empty() && !IsGroupMember(group.c_str(), nullptr, nullptr)) {
            ErrorPrintf(ErrorThreadRecord(), 0, ERR_TRACE, 0, MODULE, __LINE__,
                        "User %s was not permitted to log on. Not a member of group %s", user,
                        group.c_str());
            return TQ_ERROR_NOT_SERVER_MEMBER;
        }
    }
    std::string own = ServerName();
    // Letter case is ignored, but the whole name must match, including the leading backslashes and
    // the service part.
    if (_stricmp(own.c_str(), serverName) != 0) {
        ErrorPrintf(ErrorThreadRecord(), 0, ERR_TRACE, 0, MODULE, __LINE__,
                    "User %s was not permitted to log on due to server name mismatch (%s vs. %s).",
                    user, own.c_str(), serverName);
        return TQ_ERROR_SERVER_NAME;
    }
    return 0;
}

}  // namespace

// The node takes over the document, which FreeOpenObject later deletes. On null nothing was linked
// or counted, and the document remains the caller's.
OpenObjectNode* AddOpenObject(UserContext* c, const Uuid& id, SHORT mode, CDoc* document) {
    auto* n = TQnewObject<OpenObjectNode>(MODULE, __LINE__);
    if (!n) return nullptr;
    n->objectId = id;
    n->mode = mode;
    n->document = document;
    n->next = c->openList;
    if (c->openList) c->openList->previous = n;
    c->openList = n;
    CountNode(c, mode, 1);
    return n;
}

// New nodes go in at the head, so if an id is listed twice the most recently opened one is found.
OpenObjectNode* FindOpenObject(UserContext* c, const Uuid& id) {
    for (OpenObjectNode* n = c->openList; n; n = n->next)
        if (UuidEquals(n->objectId, id)) return n;
    return nullptr;
}

// Takes the node off the list without freeing it. The count is lowered by n->mode, so the mode
// must still be of the kind AddOpenObject counted, or the read and write totals drift apart.
void UnlinkOpenObject(UserContext* c, OpenObjectNode* n) {
    if (n->previous) n->previous->next = n->next;
    if (n->next) n->next->previous = n->previous;
    if (c->openList == n) c->openList = n->next;
    n->previous = n->next = nullptr;
    CountNode(c, n->mode, -1);
}

// The node must already be unlinked. lockedEntry may be the same object as document, and the
// comparison keeps it from being deleted twice.
void FreeOpenObject(OpenObjectNode* n) {
    DeleteDoc(n->document);
    if (n->lockedEntry != n->document) DeleteDoc(n->lockedEntry);
    TQdeleteObject(n);
}

CriticalSection& UserContextListLock() {
    // Never destroyed: rundowns may come at any time until the process ends.
    static CriticalSection* lock = new CriticalSection(LockKind::UserContextList);
    return *lock;
}

// Takes no lock itself: the caller must hold the list lock for the walk to be valid.
size_t UserContextCount() {
    size_t n = 0;
    for (ListNode* node = g_head; node; node = node->next) ++n;
    return n;
}

// Turns a client id into the handle value of its session, or null when none is listed. ZepConnect
// links new sessions at the head, so the newest one wins if an id occurs twice.
void* UserContextValue(const GUID& clientId) {
    CriticalSectionGuard g(UserContextListLock().Section());
    for (ListNode* n = g_head; n; n = n->next)
        if (std::memcmp(&n->clientId, &clientId, sizeof clientId) == 0)
            return HandleValueOf(n->context);
    return nullptr;
}

// Takes the raw handle value rather than a context, so it can be used when the session may already
// be gone; the thread then keeps the name it had.
void NameThreadAfter(void* handleValue) {
    CriticalSectionGuard g(UserContextListLock().Section());
    if (ListNode* n = FindById(IdOf(handleValue))) NameThread(n->context);
}

// A null context is treated as protocol 0, so callers need not test for it.
const char* ProtocolName(const UserContext* c) {
    switch (c ? c->protocol : 0) {
        case ZEP_PROTOCOL_NAMED_PIPE:
            return "NP";
        case ZEP_PROTOCOL_SPX_NUMBER:
            return "SPX";
        case ZEP_PROTOCOL_TCP_NUMBER:
            return "TCP";
        default:
            return "?";
    }
}

// Identifies the caller, runs the logon checks, makes every allocation and only then links the
// session into the list. A refusal or failed allocation therefore leaves no session behind, a null
// handle and an empty reply.
LONG ZepConnect(RPC_BINDING_HANDLE binding, const char* serverName, const GUID* clientId,
                const RpcVersion* clientVersion, RpcBuffer* reply, void** userContext) {
    CountedCall counted;
    *userContext = nullptr;
    char user[ZEP_USER_NAME_SIZE];
    std::vector<BYTE> sid;
    bool authenticated = CallerName(binding, user, &sid);
    ErrorSetThreadName(ErrorThreadRecord(), "%s", user);

    // The client's buffer goes back replaced: null on every refusal.
    reply->data = nullptr;
    reply->length = 0;
    LONG status = LogonChecks(user, serverName, *clientVersion, authenticated);
    if (status != 0) return status;

    size_t nameLength = std::strlen(serverName);
    char* text = static_cast<char*>(MIDL_user_allocate(nameLength + 4));
    auto* c = TQnewObject<UserContext>(MODULE, __LINE__);
    auto* node = static_cast<ListNode*>(MIDL_user_allocate(sizeof(ListNode)));
    // Manual-reset and initially unsignaled: once a rundown or reconnect sets it, it stays set for
    // every wait until CallEntry resets it for the next call.
    HANDLE abort = c && node && text ? CreateEventA(nullptr, TRUE, FALSE, nullptr) : nullptr;
    if (!text || !c || !node || !abort) {
        // The event is attempted only when all three allocations succeeded, so the last error is
        // read only when CreateEventA was the step that failed.
        status =
            !text || !c || !node ? TQ_ERROR_NO_MEMORY : static_cast<LONG>(GetLastError() & 0xFFFF);
        MIDL_user_free(text);
        TQdeleteObject(c);
        MIDL_user_free(node);
        return status;
    }
    // The four extra bytes are two leading tildes, one trailing tilde and the terminator: a
    // 10-character name needs 14 bytes, and reply->length counts all 14.
    std::snprintf(text, nameLength + 4, "~~%s~", serverName);
    reply->data = text;
    reply->length = static_cast<LONG>(nameLength + 4);

    // The context is filled in completely before it is linked, because other threads can find it
    // as soon as it is in the list.
    c->id = g_nextId++;
    std::strcpy(c->userName, user);
    c->clientVersion = *clientVersion;
    c->authenticated = authenticated ? 1 : 0;
    c->userSid = std::move(sid);
    c->abortEvent = abort;
    node->clientId = *clientId;
    node->context = c;
    node->previous = nullptr;
    {
        CriticalSectionGuard g(UserContextListLock().Section());
        node->next = g_head;
        if (g_head) g_head->previous = node;
        g_head = node;
        RpcStatistics.TotConn++;
        SessionStatistics.Reserved++;
    }
    *userContext = HandleValueOf(c);
    if (TraceSessions())
        ErrorPrintf(ErrorThreadRecord(), 0, ERR_TRACE, 0, MODULE, __LINE__,
                    "Successful Connection");
    return 0;
}

LONG ZepDisconnect(void** userContext) {
    CriticalSectionGuard g(UserContextListLock().Section());
    CountedCall counted;
    ListNode* node = FindById(IdOf(*userContext));
    // The handle is cleared on every way out: a context another call holds
    // lives on for that call, or for CLEANUP, never for this handle.
    *userContext = nullptr;
    if (!node) return TQ_ERROR_INVALID_ARGUMENT;
    // CallEntry's reference keeps the count above 0 while a call is running: a count of 2 falls to
    // 1 here and the context stays. When CallExit later brings it to 0 nothing is freed there;
    // that is left to CleanupPass.
    if (--node->context->refcount > 0) return 0;
    return FreeContext(node);
}

// Gives a returning client its existing session back instead of making a new one, so documents in
// its open list survive a lost connection. The list lock is held from the search to the new
// reference, which keeps CleanupPass from freeing the session in between.
LONG ZepReconnect(RPC_BINDING_HANDLE binding, const GUID* clientId, void** userContext) {
    CountedCall counted;
    *userContext = nullptr;
    char user[ZEP_USER_NAME_SIZE];
    std::vector<BYTE> sid;
    bool authenticated = CallerName(binding, user, &sid);
    ErrorSetThreadName(ErrorThreadRecord(), "%s", user);

    CriticalSectionGuard g(UserContextListLock().Section());
    ListNode* node = g_head;
    while (node && std::memcmp(&node->clientId, clientId, sizeof(GUID)) != 0) node = node->next;
    // A session goes only to the identity that made it, or between two
    // unauthenticated callers when the server does not ask for one.
    if (node) {
        const UserContext* c = node->context;
        // Without the test for an empty SID, two callers whose SIDs could not be read would
        // compare as equal.
        bool same = authenticated && c->authenticated && !sid.empty() && sid == c->userSid;
        bool open = !authenticated && !c->authenticated &&
                    !Settings::Permissions::AuthenticatedAccess.GetBool();
        if (!same && !open) node = nullptr;
    }
    // A session belonging to another identity gets the same answer as an unknown client id.
    if (!node) {
        if (TraceSessions())
            ErrorPrintf(ErrorThreadRecord(), 0, ERR_TRACE_LOG, 0, MODULE, __LINE__,
                        "User Failed to reconnect");
        return TQ_ERROR_CLIENT_LOST;
    }
    UserContext* c = node->context;
    // The abort is signaled before waiting for the callLock, so that a call still running for the
    // old connection can notice it and end; the other way round, this thread would wait out the
    // whole call while holding the list lock.
    SetEvent(c->abortEvent);
    c->aborted = 1;
    {
        CriticalSectionGuard call(c->callLock.Section());
        EndLeftWork(c);
    }
    // The new handle's reference makes up for the one the rundown took: a session at 0 goes back
    // to 1, and CleanupPass then passes it over.
    c->refcount++;
    *userContext = HandleValueOf(c);
    if (TraceSessions())
        ErrorPrintf(ErrorThreadRecord(), 0, ERR_TRACE, 0, MODULE, __LINE__, "User Reconnected");
    return TQ_STATUS_RECONNECTED;
}

LONG ZepGetServerInfo(RPC_BINDING_HANDLE, RpcServerInfo* info) {
    CountedCall counted;
    if (!info) return TQ_ERROR_INVALID_ARGUMENT;
    // Both fields have a fixed size; snprintf shortens a longer name and still terminates it.
    std::snprintf(info->uncName, sizeof info->uncName, "%s", ServerName().c_str());
    std::snprintf(info->displayName, sizeof info->displayName, "%s", ErrorEventSource());
    info->flag = ZEP_SERVER_INFO_FLAG;
    return 0;
}

LONG ZepGetServerVersion(RPC_BINDING_HANDLE, RpcVersion* version) {
    *version = ZEP_SERVER_VERSION;
    return 0;
}

// Opens a client's call. A non-null result comes with a reference, a count in CurConn and the
// callLock held, and must be given back through CallExit on the same thread; for null nothing is
// held.
UserContext* CallEntry(void* handleValue) {
    UserContext* c = nullptr;
    {
        // Looked up and counted under the list lock, so neither Disconnect
        // nor CLEANUP can free it in between.
        CriticalSectionGuard g(UserContextListLock().Section());
        ListNode* node = FindById(IdOf(handleValue));
        if (!node) return nullptr;
        c = node->context;
        c->refcount++;
    }
    {
        StatsGuard g(RpcStatistics.lock);
        DWORD now = ++RpcStatistics.CurConn;
        if (now > RpcStatistics.MaxConn) RpcStatistics.MaxConn = now;
    }
    c->lastObjectMode = 0;
    // Calls on one session run one at a time. The wait happens after the list lock is released, so
    // a long call on one session does not hold up connects or calls on others.
    c->callLock.Enter();
    // Reset only once the callLock is held; done earlier, it could wipe out an abort meant for the
    // call still running.
    ResetEvent(c->abortEvent);
    c->aborted = 0;
    NameThread(c);
    return c;
}

void CallExit(UserContext* c) {
    if (!c) return;
    c->refcount--;
    RpcStatistics.CurConn--;
    c->callLock.Leave();
}

LONG RunningCheck(UserContext*, BOOL required) {
    return required && ServiceState.load() != SERVICE_RUNNING ? TQ_ERROR_UNAVAILABLE : 0;
}

// Takes the user name, a tab, the protocol number and optionally more tab-separated text, which is
// ignored: "alice", tab, "2", tab, "x" gives the name alice and protocol 2. An authenticated
// session keeps the name found at logon and takes only the protocol from here.
LONG SetUserName(UserContext* c, const char* text) {
    // No running check: the command also runs while the service is paused.
    LONG status = 0;
    std::string request = text ? text : "";
    size_t tab = request.find('\t');
    std::string name = request.substr(0, tab);
    LONG protocol = 0;
    if (tab == std::string::npos) {
        status = TQ_ERROR_INVALID_ARGUMENT;
    } else {
        std::string number = request.substr(tab + 1);
        number = number.substr(0, number.find('\t'));
        // Text that is not a number gives 0.
        protocol = std::atol(number.c_str());
    }
    // The user list reads other sessions' names under the list lock. That
    // lock comes before a callLock (Reconnect, the rundowns), so the call's
    // own is left while the name is written; the call's reference keeps
    // the context.
    c->callLock.Leave();
    CriticalSectionGuard listed(UserContextListLock().Section());
    c->protocol = protocol;
    if (!c->authenticated) {
        // A declared name is only a label: it decides nothing, and one that
        // could forge a log line is refused.
        bool printable = true;
        // The unsigned char matters: as signed values, bytes from 0x80 up would be negative and
        // accented letters would be refused as control characters.
        for (unsigned char ch : name) printable = printable && ch >= 0x20 && ch != 0x7F;
        // The length limit matches what CopyName keeps, so an accepted name is stored whole; a
        // longer one is refused rather than cut.
        if (!name.empty() && name.size() < ZEP_LOGON_NAME_CHARS && printable) {
            CopyName(c->userName, name.c_str());
        } else {
            std::strcpy(c->userName, kUnknownUser);
            status = TQ_ERROR_INVALID_ARGUMENT;
        }
    }
    // Released before waiting for the callLock, so that the list is not blocked for everyone while
    // another call on this session finishes.
    listed.Leave();
    c->callLock.Enter();
    c->namedPipe = protocol == ZEP_PROTOCOL_NAMED_PIPE ? 1 : 0;
    const char* kind = protocol == ZEP_PROTOCOL_NAMED_PIPE   ? "Named Pipe"
                       : protocol == ZEP_PROTOCOL_SPX_NUMBER ? "SPX"
                       : protocol == ZEP_PROTOCOL_TCP_NUMBER ? "TCP"
                                                             : "UNKNOWN";
    ErrorPrintf(ErrorThreadRecord(), 0, ERR_TRACE, 0, MODULE, __LINE__,
                "SetUserName=%s Protocol=%s", c->userName, kind);
    return status;
}

// Must be called between CallEntry and CallExit, since it leaves the callLock and takes it again.
// Each row holds name, protocol number, read count and write count: alice on protocol 2 with three
// documents read and one written gives alice, 2, 3, 1, separated by tabs.
std::string UserListText(UserContext* caller) {
    // Reconnect and the rundowns take the list lock, then a session's
    // callLock: the list is read with the caller's own callLock left, so
    // neither can wait on the other. The call's reference keeps the context.
    caller->callLock.Leave();
    std::string text = "UserName\tConnType\tReadDocs\tWriteDocs\r\n";
    {
        CriticalSectionGuard g(UserContextListLock().Section());
        StatsGuard stats(SessionStatistics.lock);
        // Reserved is raised and lowered together with the list under the list lock, so it bounds
        // the rows to the number of sessions.
        DWORD left = SessionStatistics.Reserved.load();
        for (ListNode* n = g_head; n && left > 0; n = n->next, --left) {
            const UserContext* c = n->context;
            // Appended piece by piece: no temporaries to join.
            text += c->userName;
            for (const long long value :
                 {static_cast<long long>(c->protocol), static_cast<long long>(c->readCount),
                  static_cast<long long>(c->writeCount)}) {
                text += '\t';
                text += std::to_string(value);
            }
            text += "\r\n";
        }
    }
    // Taken again because CallExit will release it.
    caller->callLock.Enter();
    return text;
}

// Handles a connection that ended without ZepDisconnect. It stops the work in progress and notes
// the time but frees nothing, so the client has ZEP_LOST_SESSION_SECONDS to reconnect; documents
// in the open list stay there meanwhile.
void UserContextRundown(void* handleValue) {
    CriticalSectionGuard g(UserContextListLock().Section());
    ListNode* node = FindById(IdOf(handleValue));
    if (!node) {
        RpcStatistics.BadDisconn++;
        ErrorRecord* record = ErrorThreadRecord();
        ErrorSet(record, 0, "Invalid User-Context Rundown", MODULE, __LINE__);
        ErrorReport(record, ERR_TRACE_LOG, 0);
        return;
    }
    UserContext* c = node->context;
    CriticalSectionGuard cleanup(c->cleanupLock.Section());
    if (TraceSessions())
        ErrorPrintf(ErrorThreadRecord(), 0, ERR_TRACE, 0, MODULE, __LINE__,
                    "Context Rundown - User abort or disconnect");
    // Starts the waiting time that CleanupPass measures; both use NowSeconds, so the values can be
    // subtracted directly.
    c->lastRundown = NowSeconds();
    c->refcount--;
    RpcStatistics.CntDisconn++;
    // Set before the wait for the callLock below, so that the running call is told to stop first.
    SetEvent(c->abortEvent);
    c->aborted = 1;
    // Waits for a call in progress on the connection to end.
    CriticalSectionGuard call(c->callLock.Section());
    if (c->transfer || c->lastObjectMode) EndLeftWork(c);
}

void IoContextRundown(void* handleValue) {
    ErrorPrintf(ErrorThreadRecord(), 0, ERR_TRACE, 0, MODULE, __LINE__,
                "I/O Context Rundown - User abort or disconnect");
    UserContextRundown(handleValue);
}

void CleanupPass() {
    CriticalSectionGuard g(UserContextListLock().Section());
    DWORD now = NowSeconds();
    for (ListNode* node = g_head; node;) {
        // Read before the node may be freed, as FreeContext releases the memory that holds the
        // link.
        ListNode* next = node->next;
        UserContext* c = node->context;
        c->cleanupLock.Enter();
        // Both conditions are needed: a reconnected session has a positive count however old its
        // last rundown is, and a session just lost is still within its waiting time. With a limit
        // of 300, a rundown at second 1000 would allow removal from second 1300 on.
        if (c->refcount.load() <= 0 && now - c->lastRundown >= ZEP_LOST_SESSION_SECONDS) {
            ErrorPrintf(ErrorThreadRecord(), 0, ERR_ALL, 0, MODULE, __LINE__,
                        "Lost connection to user: %s", c->userName);
            // The lock is a member of the context, so it must be left before FreeContext destroys
            // it.
            c->cleanupLock.Leave();
            // Disconnect's own step on the context: its refcount falls once more.
            CountedCall counted;
            c->refcount--;
            FreeContext(node);
        } else {
            c->cleanupLock.Leave();
        }
        node = next;
    }
}

DWORD CLEANUP(LPVOID stopEvent) {
    ErrorSetThreadName(ErrorThreadRecord(), "CLEANUP");
    // The wait serves as both timer and stop signal: a timeout runs a pass, while any other
    // result, including a failed wait, ends the thread instead of looping without pause.
    while (WaitForSingleObject(static_cast<HANDLE>(stopEvent), ZEP_CLEANUP_INTERVAL_MS) ==
           WAIT_TIMEOUT)
        CleanupPass();
    return 0;
}
