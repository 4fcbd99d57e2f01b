/*
 * Brings the client interface up, serves until listening stops, and takes it down again, all on
 * the RPCSTARTUP thread. Endpoints are opened first, then the interface and its authentication are
 * registered and the name-service entry exported, and the helper threads and callbacks are in
 * place before RpcServerListen blocks. A stop comes from ZepStopListening or ZepShutdown, which
 * make that call return. RPCSTARTUP then signals one shared stop event and waits for the helper
 * threads. Failures of required steps end the process, while optional ones are reported and passed
 * over.
 */
#include "zeprpc/init.h"

#include <cstring>
#include <string>

#include "platform/process.h"
#include "platform/rpc.h"
#include "platform/rpcauth.h"
#include "platform/sync.h"
#include "tessard/tessard.h"
#include "tqmisc/secdesc.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"
#include "tqmisc/tqmem.h"
#include "tqmisc/tqstats.h"
#include "tqqe/qesearch.h"
#include "tqqe/qeupdate.h"
#include "zeprpc/accounts.h"
#include "zeprpc/admincmd.h"
#include "zeprpc/cdoc.h"
#include "zeprpc/cqueue.h"
#include "zeprpc/sap.h"
#include "zeprpc/search.h"
#include "zeprpc/session.h"
#include "zeprpc/zepstubs.h"

namespace {

constexpr char MODULE[] = "init";
// A stack for the client layer's own threads (the platform's default is
// small for name lookups).
constexpr size_t kThreadStackBytes = 256 * 1024;

void Report(LONG status, DWORD flags, int line, const char* text) {
    ErrorRecord* record = ErrorThreadRecord();
    ErrorSet(record, status, text, MODULE, line);
    ErrorReport(record, flags, 0);
}

DWORD Setting(RegValue& value) {
    return value.GetNumber();
}

// A logon the run time refused: the name as the client gave it and why,
// never what it sent to prove it.
void LogonRefused(const char* user, const char* why) {
    // The user pointer is read without a null test, so it must point to a string. An empty name is
    // shown as (none).
    ErrorPrintf(ErrorThreadRecord(), 0, ERR_TRACE, 0, MODULE, __LINE__,
                "NTLM logon of user %s was refused: %s", *user ? user : "(none)", why);
}

}  // namespace

void* MIDL_user_allocate(size_t size) {
    return TQnew(size, MODULE, __LINE__);
}

void MIDL_user_free(void* block) {
    TQdelete(block);
}

// Makes the same run-time call as ZepShutdown but without the group check, as the caller is the
// process itself. The call does not wait: RPCSTARTUP does the rest once its listen returns.
LONG ZepStopListening() {
    return RpcMgmtStopServerListening(nullptr);
}

DWORD RPCSTARTUP(LPVOID) {
    using namespace Settings::Tuning;
    ErrorRecord* record = ErrorThreadRecord();
    ErrorSetThreadName(record, "RPCSTARTUP");
    // Set before listening, so that the stubs and the server procedures use one pair of allocator
    // functions for the buffers they hand each other.
    NdrSetUserMemory(MIDL_user_allocate, MIDL_user_free);

    std::string name = std::string(ZEP_NAME_SERVICE_PREFIX) + CommandLine.serviceName;
    char* entry = static_cast<char*>(MIDL_user_allocate(name.size() + 1));
    if (!entry) ExitProcess(static_cast<DWORD>(-1));
    std::memcpy(entry, name.c_str(), name.size() + 1);

    // Named pipes are required, so a failure here ends the process. SPX and TCP/IP below may fail
    // with a warning and the server runs without them.
    RPC_STATUS status = RpcServerUseProtseqEp(ZEP_NP_PROTSEQ, Setting(RPCListenerThreadsNP),
                                              ZEP_NP_ENDPOINT, nullptr);
    if (status != RPC_S_OK) ExitProcess(static_cast<DWORD>(status));
    status = RpcServerUseProtseqEp(ZEP_SPX_PROTSEQ, Setting(RPCListenerThreadsSPX),
                                   ZEP_SPX_ENDPOINT, nullptr);
    // Kept because status is overwritten by the next calls, and SAP is started later on the
    // strength of it.
    const bool spx = status == RPC_S_OK;
    if (!spx)
        ErrorPrintf(record, 0, ERR_ALL, 0, MODULE, __LINE__,
                    "Warning SPX support for Novell clients not installed %d",
                    static_cast<int>(status));
    status = RpcServerUseProtseqEp(ZEP_TCP_PROTSEQ, Setting(RPCListenerThreadsTCP),
                                   ZEP_TCP_ENDPOINT, nullptr);
    if (status != RPC_S_OK)
        ErrorPrintf(record, 0, ERR_ALL, 0, MODULE, __LINE__,
                    "Warning TCP/IP support not installed %d", static_cast<int>(status));

    if ((status = RpcServerRegisterIf(&ZEP_SERVER_INTERFACE, nullptr, nullptr)) != RPC_S_OK)
        ExitProcess(static_cast<DWORD>(status));
    if ((status = RpcServerRegisterAuthInfo(ZEP_PRINCIPAL, RPC_C_AUTHN_WINNT, nullptr, nullptr)) !=
        RPC_S_OK)
        ExitProcess(static_cast<DWORD>(status));
    RpcServerSetLogonRefusedRoutine(LogonRefused);

    // The entry is exported at the first start only.
    RPC_NS_HANDLE inquiry = nullptr;
    // Success means the entry is already there and the export is skipped. The bindings come from
    // the endpoints opened above, so this block has to follow them.
    if (RpcNsBindingInqEntryObjectBegin(RPC_C_NS_SYNTAX_DEFAULT, entry, &inquiry) != RPC_S_OK) {
        RPC_BINDING_VECTOR* bindings = nullptr;
        if ((status = RpcServerInqBindings(&bindings)) != RPC_S_OK) {
            ErrorPrintf(record, status, ERR_ALL, 0, MODULE, __LINE__,
                        "RpcServerInqBindings returned %d", static_cast<int>(status));
            ExitProcess(static_cast<DWORD>(status));
        }
        status = RpcNsBindingExport(RPC_C_NS_SYNTAX_DEFAULT, entry, &ZEP_SERVER_INTERFACE, bindings,
                                    nullptr);
        RpcBindingVectorFree(&bindings);
        if (status != RPC_S_OK) {
            ErrorPrintf(record, status, ERR_ALL, 0, MODULE, __LINE__,
                        "RpcNsBindingExport returned %d", static_cast<int>(status));
            ExitProcess(static_cast<DWORD>(status));
        }
    }
    MIDL_user_free(entry);
    RpcNsBindingInqEntryObjectDone(&inquiry);

    // The user context list lock lives for the process (a rundown may come
    // after listening ends); the stop event lives until the threads that
    // wait on it have ended.
    UserContextListLock();
    // Manual reset, so one SetEvent releases every thread that waits on it and it stays set for
    // one that looks late.
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!stop) {
        Report(static_cast<LONG>(GetLastError()), ERR_ALL, __LINE__,
               "RPC stop event could not be made");
        ExitProcess(GetLastError());
    }
    // The domain account cache: listening starts once the thread holds the
    // cache for its first refresh, so early calls wait for that table.
    static ZepNetInfoStart netInfoStart{stop, CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    // The static is initialised on the first run alone. A later run in the same process must put
    // its own stop event in and clear ready, or the wait below would pass on the old signal.
    netInfoStart.stopEvent = stop;
    ResetEvent(netInfoStart.ready);
    HANDLE netInfo = netInfoStart.ready ? CreateThread(nullptr, kThreadStackBytes, GetNetInfo,
                                                       &netInfoStart, 0, nullptr)
                                        : nullptr;
    // Not fatal: the server goes on without the refresh thread, and netInfo stays null for the
    // waits at the end.
    if (!netInfo) {
        DWORD error = GetLastError();
        ErrorPrintf(ErrorThreadRecord(), static_cast<LONG>(error), ERR_ALL, 0, MODULE, __LINE__,
                    "Failed to start thread: %d", static_cast<int>(error));
    } else {
        WaitForSingleObject(netInfoStart.ready, INFINITE);
    }
    ZepRegisterAgents();
    HANDLE cleanup = CreateThread(nullptr, kThreadStackBytes, CLEANUP, stop, 0, nullptr);
    // Unlike the account and SAP threads, this one is required, so the process ends without it.
    if (!cleanup) {
        Report(static_cast<LONG>(GetLastError()), ERR_ALL, __LINE__,
               "The user-cleanup thread could not be started");
        ExitProcess(GetLastError());
    }
    // SAP advertises the server to SPX clients, so it runs only with SPX.
    HANDLE sap = nullptr;
    if (spx) {
        // Created once and not deleted, so the object outlives the threads that use it.
        static SapAdvertiser* advertiser = new SapAdvertiser(CommandLine.serviceName);
        sap = advertiser->Start(stop);
        if (!sap)
            Report(static_cast<LONG>(GetLastError()), ERR_ALL, __LINE__,
                   "SAP advertising could not be started");
    }

    LONG count = 0;
    // A failed count is reported and the total starts at 0. The server still comes up.
    if (DWORD e = qeCountRows(ZEP_DOCUMENT_TABLE, &count); e != 0) {
        Report(static_cast<LONG>(e), ERR_ALL, __LINE__, "Error getting document count");
        count = 0;
    }
    SessionStatistics.TotDocs.exchange(static_cast<DWORD>(count));

    // This and the two callbacks after it are set before listening, so the first client call
    // already finds them.
    if (DWORD e = InitDefaultDacl(); e != 0) ExitProcess(e);
    // Client searches in a folder ask its list right of the caller.
    qeSetFolderCheck(ZepFolderListCheck);
    SetDocPurgeEntries(ZepPurgeEntries);

    Report(0, ERR_ALL, __LINE__, "Listening for queries from clients.");
    // FALSE makes the call block here until listening is stopped. It also returns at once if
    // listening cannot begin, and the steps below then end the helper threads just the same.
    RPC_STATUS listened =
        RpcServerListen(Setting(RPCListenerThreadsMin), Setting(RPCListenerThreadsMax), FALSE);

    // Set after listening has ended, so the helper threads keep running for as long as calls are
    // taken.
    SetEvent(stop);
    if (WaitForSingleObject(cleanup, INFINITE) == WAIT_FAILED) {
        ErrorSet(record, static_cast<LONG>(GetLastError()), "Error waiting for user-cleanup thread",
                 MODULE, __LINE__);
        ErrorReport(record, ERR_ALL, 1);
    }
    CloseHandle(cleanup);
    if (netInfo) {
        WaitForSingleObject(netInfo, INFINITE);
        CloseHandle(netInfo);
    }
    if (sap) {
        WaitForSingleObject(sap, INFINITE);
        CloseHandle(sap);
    }
    // Closed after the waits above, because the helper threads use this handle.
    CloseHandle(stop);
    // The listen status is acted on last, so that a failed listen still lets the helper threads
    // finish first.
    if (listened != RPC_S_OK) ExitProcess(static_cast<DWORD>(listened));
    return 0;
}

// Callers outside the administrators' group get no error back: the procedure returns without doing
// anything.
void ZepShutdown(void* userContext) {
    NameThreadAfter(userContext);
    std::string group = Settings::Permissions::AdminGroup.GetText();
    if (!IsGroupMember(group.c_str(), nullptr, nullptr)) return;
    Report(0, ERR_TRACE, __LINE__, "Shutdown called");
    if (RPC_STATUS s = RpcMgmtStopServerListening(nullptr); s != RPC_S_OK)
        ExitProcess(static_cast<DWORD>(s));
    // The two nulls mean every registered interface. FALSE means not to wait for running calls.
    // This procedure is itself such a call, so waiting would block on itself.
    if (RPC_STATUS s = RpcServerUnregisterIf(nullptr, nullptr, FALSE); s != RPC_S_OK)
        ExitProcess(static_cast<DWORD>(s));
}
