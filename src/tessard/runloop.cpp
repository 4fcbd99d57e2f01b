/*
 * Starts the server's parts, waits for the stop event and takes the parts down again. ServiceRun
 * makes these steps through the table of function pointers in RunLoopParts, so whoever replaces a
 * member must do it before that step runs. The small functions at the top fit the real calls to
 * the table's signatures or fill the RPC places by default. ServiceStopEvent is shared with
 * whoever asks for the stop.
 */
#include "tessard/runloop.h"

#include <string>

#include "hss/hssinit.h"
#include "platform/console.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "tessard/service.h"
#include "tessard/tessard.h"
#include "tqmisc/errorchk.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"
#include "tqmisc/tqstats.h"
#include "tqqe/qeprocess.h"

// Null both before creation and after ServiceRun has closed the event; CreateServiceStopEvent
// relies on that to know whether one exists.
HANDLE ServiceStopEvent = nullptr;

namespace {

constexpr size_t kMaxExecutablePath = 260;

HANDLE NewStopEvent() {
    // With manual reset the event stays signalled once set, so a stop asked for before ServiceRun
    // reaches its wait is not lost.
    return CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

DWORD ConnectDatabase() {
    return qeConnect(nullptr, nullptr, FALSE);
}

// The status changes from LONG to DWORD here and back in ServiceRun, so a negative status arrives
// unchanged.
DWORD StorageInit(DWORD levels) {
    return static_cast<DWORD>(hssInit(static_cast<LONG>(levels)));
}

// The service never ends the storage manager's threads: they end with the
// process.
DWORD StorageShutdown(DWORD stopThreads) {
    return static_cast<DWORD>(hssShutdown(stopThreads != 0 ? TRUE : FALSE));
}

// The client interface sits above the service core: the server program puts
// its start-up and stop in the parts. Without them the run loop says so.
DWORD RpcNotBuilt(LPVOID) {
    ErrorRecord* record = ErrorThreadRecord();
    ErrorSet(record, HSM_ERROR_GENERAL, "The RPC server is not built into this program", __FILE__,
             __LINE__);
    ErrorReport(record, ERR_ALL, 1);
    return 0;
}

LONG StopListeningNotBuilt() {
    return static_cast<LONG>(ERROR_CALL_NOT_IMPLEMENTED);
}

LONG CallsInProgress() {
    return static_cast<LONG>(RpcStatistics.CurConn.load());
}

}  // namespace

// The table is built on the first call and shared by the whole process; callers get a reference
// and may overwrite members. The initialisers go by position, so they must keep the order of
// ServerParts.
ServerParts& RunLoopParts() {
    static ServerParts parts{
        NewStopEvent, StartStatisticsPipe,   ConnectDatabase, StorageInit,  StorageShutdown,
        RpcNotBuilt,  StopListeningNotBuilt, CallsInProgress, qeDisconnect, Sleep};
    return parts;
}

void CreateServiceStopEvent() {
    // An event made before ServiceRun is kept, along with any stop already signalled on it.
    if (ServiceStopEvent) return;
    ServiceStopEvent = CheckNotNull(RunLoopParts().createStopEvent(), __FILE__, __LINE__);
}

bool ServiceInit() {
    const TessardCommandLine& c = CommandLine;
    const bool installed = OpenServiceInstance(c.serviceName.c_str()) != 0;
    const char* commandLine = GetCommandLineA();
    std::string path = ModulePath().substr(0, kMaxExecutablePath);
    FileVersion version;
    // A failed version lookup does not stop the start: the line below is then written with an
    // empty FileVersion.
    if (GetFileVersionStamp(path, &version) != ERROR_SUCCESS) version = FileVersion{};
    // Everything above only gathers values, so a service that is not installed returns false
    // before any start-up line is written.
    if (!installed) return false;

    ErrorRecord* record = ErrorThreadRecord();
    ErrorSetThreadName(record, "Init");
    if (commandLine && *commandLine) {
        ErrorPrintf(record, 0, ERR_ALL, 0, __FILE__, __LINE__,
                    "Belvorane Enterprise Tessard Server rev %s starting service %s with "
                    "arguments '%s'.",
                    kServerRevision, c.serviceName.c_str(), commandLine);
    } else {
        ErrorPrintf(record, 0, ERR_ALL, 0, __FILE__, __LINE__,
                    "Belvorane Enterprise Tessard Server rev %s starting service %s.",
                    kServerRevision, c.serviceName.c_str());
    }
    ErrorPrintf(record, 0, ERR_ALL, 0, __FILE__, __LINE__,
                "Executable file is %s, version %d.%d.%d.%d", path.c_str(), version.major,
                version.minor, version.build, version.revision);
    return true;
}

void ServiceRun() {
    ServerParts& parts = RunLoopParts();
    ErrorRecord* record = ErrorThreadRecord();

    CreateServiceStopEvent();
    // A pipe that cannot be made is given up by its thread; the server runs
    // without it.
    parts.startStatisticsPipe();
    parts.connectDatabase();
    LONG status = static_cast<LONG>(parts.storageInit(kStorageStartLevels));
    if (status != 0) {
        ErrorSet(record, status, "HSM could not be initialized", __FILE__, __LINE__);
        ErrorReport(record, ERR_ALL, 1);
    }
    // The RPC start-up gets a thread of its own, so this one can go on to wait for the stop event.
    HANDLE rpc =
        CreateThread(nullptr, kRpcThreadStackBytes, parts.rpcStartThread, nullptr, 0, nullptr);
    if (!rpc) {
        ErrorSet(record, static_cast<LONG>(GetLastError()), "RPC listener could not be started",
                 __FILE__, __LINE__);
        ErrorReport(record, ERR_ALL, 1);
    }
    CloseHandle(rpc);
    WaitForSingleObject(ServiceStopEvent, INFINITE);
    CloseHandle(ServiceStopEvent);
    // Cleared right after the close, so that no later reader takes the dead handle for a live
    // event.
    ServiceStopEvent = nullptr;

    // Listening ends first so that the count of calls can only run down. Storage and the database
    // follow once it reaches zero, since a call in progress may still need them. The count is
    // polled every 250 ms, so the stop can lag the last call by about that much.
    parts.stopListening();
    // No time limit: shutdown waits for the last call in progress.
    while (parts.callsInProgress() > 0) parts.sleep(kCallPollMilliseconds);
    status = static_cast<LONG>(parts.storageShutdown(0));
    if (status != 0) {
        ErrorSet(record, status, "HSM could not be shutdown normally", __FILE__, __LINE__);
        ErrorReport(record, ERR_ALL, 1);
    }
    parts.disconnectDatabase();
    // The status handle is set only when running as a service; in the console there is nobody to
    // tell. SERVICE_STOPPED is reported after the parts are down, because the process may be ended
    // once it is known.
    if (ServiceStatusHandle) {
        ServiceState = SERVICE_STOPPED;
        ReportServiceStatus(0, 0, 0);
    }
    ErrorSet(record, 0, "Belvorane Tessard Server Shutdown", __FILE__, __LINE__);
    ErrorReport(record, ERR_ALL, 0);
    // Set last, after the shutdown line has been written, so whoever sees the flag knows that
    // ServiceRun has finished its work.
    ServiceExitFlag = 1;
}
