// The RPC run time: a DCE/RPC (connection-oriented 5.0, NDR 2.0) server the
// client layer registers its interface with, the binding handles and string
// bindings both sides use, impersonation of the caller, and a small name
// service kept under the home. All calls are thread-safe; the server is one
// per process.
#pragma once

#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/ndr.h"
#include "platform/nttypes.h"

using RPC_STATUS = LONG;

constexpr RPC_STATUS RPC_S_OK = 0;
constexpr RPC_STATUS RPC_S_OUT_OF_MEMORY = 14;
constexpr RPC_STATUS RPC_S_INVALID_ARG = 87;
constexpr RPC_STATUS RPC_S_INVALID_STRING_BINDING = 1700;
constexpr RPC_STATUS RPC_S_WRONG_KIND_OF_BINDING = 1701;
constexpr RPC_STATUS RPC_S_INVALID_BINDING = 1702;
constexpr RPC_STATUS RPC_S_PROTSEQ_NOT_SUPPORTED = 1703;
constexpr RPC_STATUS RPC_S_INVALID_RPC_PROTSEQ = 1704;
constexpr RPC_STATUS RPC_S_INVALID_ENDPOINT_FORMAT = 1706;
constexpr RPC_STATUS RPC_S_INVALID_NET_ADDR = 1707;
constexpr RPC_STATUS RPC_S_ALREADY_REGISTERED = 1711;
constexpr RPC_STATUS RPC_S_ALREADY_LISTENING = 1713;
constexpr RPC_STATUS RPC_S_NO_PROTSEQS_REGISTERED = 1714;
constexpr RPC_STATUS RPC_S_NOT_LISTENING = 1715;
constexpr RPC_STATUS RPC_S_UNKNOWN_IF = 1717;
constexpr RPC_STATUS RPC_S_NO_BINDINGS = 1718;
constexpr RPC_STATUS RPC_S_CANT_CREATE_ENDPOINT = 1720;
constexpr RPC_STATUS RPC_S_OUT_OF_RESOURCES = 1721;
constexpr RPC_STATUS RPC_S_SERVER_UNAVAILABLE = 1722;
constexpr RPC_STATUS RPC_S_SERVER_TOO_BUSY = 1723;
constexpr RPC_STATUS RPC_S_CALL_FAILED = 1726;
constexpr RPC_STATUS RPC_S_CALL_FAILED_DNE = 1727;
constexpr RPC_STATUS RPC_S_PROTOCOL_ERROR = 1728;
constexpr RPC_STATUS RPC_S_UNSUPPORTED_TRANS_SYN = 1730;
constexpr RPC_STATUS RPC_S_INVALID_NAME_SYNTAX = 1736;
constexpr RPC_STATUS RPC_S_DUPLICATE_ENDPOINT = 1740;
constexpr RPC_STATUS RPC_S_MAX_CALLS_TOO_SMALL = 1742;
constexpr RPC_STATUS RPC_S_PROCNUM_OUT_OF_RANGE = 1745;
constexpr RPC_STATUS RPC_S_UNKNOWN_AUTHN_SERVICE = 1747;
constexpr RPC_STATUS RPC_S_NOTHING_TO_EXPORT = 1754;
constexpr RPC_STATUS RPC_S_ENTRY_NOT_FOUND = 1761;
constexpr RPC_STATUS RPC_S_NO_CONTEXT_AVAILABLE = 1765;
constexpr RPC_STATUS RPC_S_INTERNAL_ERROR = 1766;
constexpr RPC_STATUS RPC_X_SS_CONTEXT_MISMATCH = 6;
constexpr RPC_STATUS RPC_X_BAD_STUB_DATA = 1783;

constexpr ULONG RPC_C_AUTHN_NONE = 0;
constexpr ULONG RPC_C_AUTHN_WINNT = 10;
constexpr ULONG RPC_C_NS_SYNTAX_DEFAULT = 0;
constexpr ULONG RPC_C_NS_SYNTAX_DCE = 3;
constexpr unsigned RPC_C_LISTEN_MAX_CALLS_DEFAULT = 1234;
constexpr unsigned RPC_C_PROTSEQ_MAX_REQS_DEFAULT = 10;

struct RPC_VERSION {
    USHORT MajorVersion = 0;
    USHORT MinorVersion = 0;
};

struct RPC_SYNTAX_IDENTIFIER {
    GUID SyntaxGUID;
    RPC_VERSION SyntaxVersion;
};

// NDR 2.0, the one transfer syntax the run time speaks.
extern const RPC_SYNTAX_IDENTIFIER NDR_TRANSFER_SYNTAX;

class RpcServerCall;

// A server stub: unmarshals from call.in(), runs the manager, marshals into
// call.out(). Returns 0, or the fault status to send instead of a response
// (NCA_S_FAULT_NDR for stub data that breaks a bound).
using RpcStubRoutine = ULONG (*)(RpcServerCall& call);
// Called with a context handle's value once the client that held it is gone.
using RpcRundownRoutine = void (*)(void* context);

struct RPC_SERVER_INTERFACE {
    RPC_SYNTAX_IDENTIFIER InterfaceId;
    unsigned ProcCount = 0;
    const RpcStubRoutine* Stubs = nullptr;
};
using RPC_IF_HANDLE = const RPC_SERVER_INTERFACE*;

struct RpcBindingData;
using RPC_BINDING_HANDLE = RpcBindingData*;

struct RPC_BINDING_VECTOR {
    ULONG Count = 0;
    std::vector<RPC_BINDING_HANDLE> BindingH;
};

using RPC_NS_HANDLE = void*;

// An exception a manager (or a stub) may throw: the run time sends its code
// as the call's fault status.
struct RpcException {
    ULONG code;
};
[[noreturn]] void RpcRaiseException(ULONG code);

// ---- server ----------------------------------------------------------------

// "ncacn_ip_tcp" with a port ("0" picks a free port: for tests), "ncacn_np"
// with "\pipe\NAME" (a Unix socket at pipe/name under the home); every other
// sequence, among them "ncacn_spx", is RPC_S_PROTSEQ_NOT_SUPPORTED. maxCalls
// bounds the calls running at once from this endpoint; later ones wait.
RPC_STATUS RpcServerUseProtseqEp(const char* protseq, unsigned maxCalls, const char* endpoint,
                                 void* securityDescriptor);
RPC_STATUS RpcServerRegisterIf(RPC_IF_HANDLE ifSpec, const UUID* mgrTypeUuid, void* mgrEpv);
// A null ifSpec unregisters every interface. Running calls are never waited
// for; later calls to the interface fault with an unknown interface.
RPC_STATUS RpcServerUnregisterIf(RPC_IF_HANDLE ifSpec, const UUID* mgrTypeUuid,
                                 unsigned waitForCallsToComplete);
// Records the principal and service (RPC_C_AUTHN_WINNT); binds carrying
// authentication are refused until that service is built.
RPC_STATUS RpcServerRegisterAuthInfo(const char* principal, ULONG authnSvc, void* getKeyFn,
                                     void* arg);
// Starts minThreads call threads ahead and runs at most maxCalls calls at once;
// a call beyond that waits for a thread, as it does when no further thread
// can be made. Unless dontWait, returns as RpcMgmtWaitServerListen does.
RPC_STATUS RpcServerListen(unsigned minThreads, unsigned maxCalls, unsigned dontWait);
// Stops listening: the endpoints are closed before it returns, and later
// requests on open connections fault as too busy. Callable from inside a
// call, whose reply is still sent.
RPC_STATUS RpcMgmtStopServerListening(RPC_BINDING_HANDLE binding);
// Waits until listening is stopped, then up to RPC_STOP_GRACE_MS (on the
// platform clock) for the calls in progress to end, then closes every
// connection (running the context rundowns) and returns. A call still
// running then keeps its association until it ends; its reply is dropped.
RPC_STATUS RpcMgmtWaitServerListen();
constexpr DWORD RPC_STOP_GRACE_MS = 30000;
// Calls running, calls waiting for a call thread, and open connections, for
// monitoring and tests. Any may be null.
void RpcServerInqCallCounts(unsigned* running, unsigned* waiting, unsigned* connections = nullptr);

// ---- limits ----------------------------------------------------------------
// Connections are served by a few loop threads; calls run on the call threads
// of RpcServerListen. Settings under HKLM\SOFTWARE\Tessard\Platform\Rpc,
// read when listening starts (REG_DWORD; missing or 0 takes the default):
//   PduTimeoutMs           a PDU begun must be whole within this, else the
//                          connection is closed
//   IdleTimeoutMs          a connection with no call, reply or PDU for this
//                          long is closed; at most 2 minutes when its
//                          association holds no context handle
//   SendTimeoutMs          a reply the peer takes nothing of for this long
//                          closes the connection (its context handles run down)
//   MaxConnections         connections beyond it are refused: closed at once
//   MaxCallsPerConnection  calls in flight on one connection (queued, running
//                          or with a reply not yet sent); later requests wait
//                          unread in the socket
constexpr const char* RPC_SETTINGS_KEY = "SOFTWARE\\Tessard\\Platform\\Rpc";
constexpr DWORD RPC_DEFAULT_PDU_TIMEOUT_MS = 60000;
constexpr DWORD RPC_DEFAULT_IDLE_TIMEOUT_MS = 900000;
constexpr DWORD RPC_DEFAULT_SEND_TIMEOUT_MS = 60000;
constexpr DWORD RPC_DEFAULT_MAX_CONNECTIONS = 4096;
constexpr DWORD RPC_DEFAULT_MAX_CALLS_PER_CONNECTION = 8;

// Event-log records of the run time (source "Rpc", warnings): a limit
// reached, each kind at most once a minute, with the count since the last.
constexpr DWORD RPC_EVENT_CONNECTION_LIMIT = 1;  // connections refused at MaxConnections
constexpr DWORD RPC_EVENT_NO_DESCRIPTOR = 2;     // connections refused: no descriptor
constexpr DWORD RPC_EVENT_NO_CALL_THREAD = 3;    // a call thread could not be made

struct RPC_SERVER_STATISTICS {
    ULONG CallsRunning;
    ULONG CallsWaiting;
    ULONG Connections;
    ULONG PausedConnections;  // not read for now: calls in flight or output waiting
    ULONG CallThreads;
    ULONG IdleCallThreads;
    ULONG LoopThreads;
    // Counts since the process started.
    ULONG RefusedAtMaximum;
    ULONG RefusedNoDescriptor;
    ULONG CallThreadFailures;
    ULONG ClosedPduTimeout;
    ULONG ClosedIdleTimeout;
    ULONG ClosedSendTimeout;
    ULONG ClosedProtocolError;
};
RPC_STATUS RpcServerInqStatistics(RPC_SERVER_STATISTICS* statistics);

// Impersonates the caller of the current call (binding null or the call's
// binding): the thread's token becomes the caller's, as OpenThreadToken and
// GetUserNameA then see. Over ncacn_np the caller is the socket peer's Unix
// identity; an unauthenticated TCP caller gives RPC_S_NO_CONTEXT_AVAILABLE.
// The impersonation ends with RpcRevertToSelf, or with the call.
RPC_STATUS RpcImpersonateClient(RPC_BINDING_HANDLE binding);
RPC_STATUS RpcRevertToSelf();
// The Unix identity of the current call's caller (binding null or the call's
// binding); RPC_S_NO_CONTEXT_AVAILABLE when the transport gives none.
RPC_STATUS RpcInqClientUnixIdentity(RPC_BINDING_HANDLE binding, DWORD* uid, DWORD* gid,
                                    std::vector<DWORD>* groups);

// One string binding per registered endpoint ("ncacn_ip_tcp:HOST[1019]").
RPC_STATUS RpcServerInqBindings(RPC_BINDING_VECTOR** vector);
RPC_STATUS RpcBindingVectorFree(RPC_BINDING_VECTOR** vector);

// The one call a stub runs for; its context-handle services consult the
// caller's association group.
class RpcServerCall {
  public:
    NdrReader& in() { return in_; }
    NdrWriter& out() { return out_; }
    USHORT opnum() const { return opnum_; }
    // The caller's binding, for the explicit handle parameter of a procedure.
    RPC_BINDING_HANDLE binding() const { return binding_; }

    // An in or in,out context handle. Null when the association holds no such
    // handle (the stub then answers NCA_S_FAULT_CONTEXT_MISMATCH); a null wire
    // handle is accepted only when allowNull, with a null value.
    void** ContextIn(const NdrContextHandle& wire, bool allowNull);
    // A fresh slot for an out-only context handle, holding null.
    void** ContextNew();
    // Marshals a slot back: a null value destroys the handle, anything else
    // keeps (or creates) it with the given rundown.
    NdrContextHandle ContextOut(void** slot, RpcRundownRoutine rundown);

    RpcServerCall(void* connection, RPC_BINDING_HANDLE binding, USHORT opnum, const uint8_t* stub,
                  size_t size, bool bigEndian);
    ~RpcServerCall();
    RpcServerCall(const RpcServerCall&) = delete;
    RpcServerCall& operator=(const RpcServerCall&) = delete;

  private:
    struct Slot;
    void* connection_;
    RPC_BINDING_HANDLE binding_;
    USHORT opnum_;
    NdrReader in_;
    NdrWriter out_;
    std::vector<Slot*> slots_;
};

// ---- bindings (both sides) -------------------------------------------------

// "ncacn_ip_tcp:HOST[PORT]" and "ncacn_np:HOST[\pipe\NAME]" (HOST may be empty,
// "." or this computer for a pipe); an optional "UUID@" prefix is accepted.
RPC_STATUS RpcBindingFromStringBinding(const char* stringBinding, RPC_BINDING_HANDLE* binding);
RPC_STATUS RpcBindingToStringBinding(RPC_BINDING_HANDLE binding, char** stringBinding);
RPC_STATUS RpcStringFree(char** text);
RPC_STATUS RpcBindingFree(RPC_BINDING_HANDLE* binding);

// ---- name service ----------------------------------------------------------

// Entries are "/.:/NAME", kept as files under rpcns/ in the home. Export adds
// the bindings of the interface to the entry, creating it.
RPC_STATUS RpcNsBindingExport(ULONG entryNameSyntax, const char* entryName, RPC_IF_HANDLE ifSpec,
                              RPC_BINDING_VECTOR* bindings, void* objectUuids);
// RPC_S_ENTRY_NOT_FOUND when no such entry exists.
RPC_STATUS RpcNsBindingInqEntryObjectBegin(ULONG entryNameSyntax, const char* entryName,
                                           RPC_NS_HANDLE* context);
RPC_STATUS RpcNsBindingInqEntryObjectDone(RPC_NS_HANDLE* context);
// The string bindings exported under an entry for an interface (client side).
RPC_STATUS RpcNsEntryInqBindings(const char* entryName, const RPC_SYNTAX_IDENTIFIER& iface,
                                 std::vector<std::string>* stringBindings);
