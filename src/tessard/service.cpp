/*
 * Puts the server under the Windows service manager: one side writes, removes and lists service
 * entries, the other lives through a service start. SCMRegistration hands the calling thread to
 * the dispatcher, which starts ServiceMain; that registers the control handler, initializes,
 * reports running and enters ServiceRun. Control requests reach ServiceCtrlHandler, which changes
 * ServiceState and, for a stop, sets the stop event. Both report through ReportServiceStatus,
 * which reads ServiceState, so the new state must be stored before the call.
 */
#include "tessard/service.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "tessard/runloop.h"
#include "tessard/tessard.h"
#include "tqmisc/errorchk.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"

SERVICE_STATUS_HANDLE ServiceStatusHandle = nullptr;
std::atomic<DWORD> ServiceState{SERVICE_STOPPED};

namespace {

// Trace bit for the service-control lines.
constexpr DWORD kTraceServiceControl = 0x80;

// Kept between reports: ReportServiceStatus rewrites the state, accepted controls, exit code,
// checkpoint and wait hint, while the service type and the service-specific exit code stay as set
// here or in ServiceMain.
SERVICE_STATUS StatusRecord{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};

// An interactive own-process entry has type 0x110; clearing 0x100 leaves 0x10, which matches the
// first case. A type with further bits set matches neither case and gets the fallback text.
const char* TypeText(DWORD type) {
    // The interactive bit is how the entry was made, not a kind of its own:
    // without this mask the server's own entry would list as unknown.
    switch (type & ~SERVICE_INTERACTIVE_PROCESS) {
        case SERVICE_WIN32_OWN_PROCESS:
            return "Own Process";
        case SERVICE_WIN32_SHARE_PROCESS:
            return "Share Process";
    }
    return "unknown WIN32 service type";
}

// States are numbered from 1 and the table from 0, so state 4 reads texts[3], Running. The range
// test comes first because 0 would wrap in the unsigned subtraction and 8 would read past the
// seven entries.
const char* StateText(DWORD state) {
    static const char* const texts[] = {"Stopped", "Start Pending",    "Stop Pending",
                                        "Running", "Continue Pending", "Pause Pending",
                                        "Paused"};
    return state >= 1 && state <= 7 ? texts[state - 1] : "unknown state";
}

}  // namespace

// Creates the entry or, when one of that name exists, rewrites its settings in place, so a second
// install acts as an update. A null or empty extraDependency adds nothing to the fixed
// dependencies.
void InstallService(const char* serviceName, const char* displayName, const char* binaryPath,
                    int startFlag, const char* extraDependency) {
    std::printf("Installing %s (%s Service) from %s\n", serviceName, displayName, binaryPath);
    // The manager takes dependencies as null-terminated strings in a row, with one more null
    // closing the list. The explicit length 17 (10 + 1 + 5 + 1) keeps the inner nulls; without it
    // the string would end at the first. An extra name of three letters gives 17 + 4 + 1 = 22
    // bytes.
    std::string dependencies("RPCLOCATOR\0RPCSS\0", 17);
    if (extraDependency && *extraDependency) dependencies.append(extraDependency).push_back('\0');
    dependencies.push_back('\0');
    const DWORD start = startFlag ? SERVICE_AUTO_START : SERVICE_DEMAND_START;

    SC_HANDLE manager =
        CheckNotNull(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), __FILE__, __LINE__);
    SC_HANDLE service = OpenServiceA(manager, serviceName, SERVICE_ALL_ACCESS);
    if (service) {
        // The null arguments leave the load-order group, account and password of the existing
        // entry unchanged.
        CheckTrue(ChangeServiceConfigA(service, kServiceTypeInteractive, start,
                                       SERVICE_ERROR_NORMAL, binaryPath, nullptr, nullptr,
                                       dependencies.data(), nullptr, nullptr, displayName),
                  __FILE__, __LINE__);
        CheckTrue(CloseServiceHandle(service), __FILE__, __LINE__);
        CheckTrue(CloseServiceHandle(manager), __FILE__, __LINE__);
        return;
    }
    // The error code is still that of OpenServiceA, so no other API call may come between. Only a
    // missing entry leads to creation; another failure, such as denied access, ends in the message
    // below with nothing changed.
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) {
        service = CheckNotNull(
            CreateServiceA(manager, serviceName, displayName, SERVICE_ALL_ACCESS,
                           kServiceTypeInteractive, start, SERVICE_ERROR_NORMAL, binaryPath,
                           nullptr, nullptr, dependencies.data(), nullptr, nullptr),
            __FILE__, __LINE__);
        CheckTrue(CloseServiceHandle(service), __FILE__, __LINE__);
        CheckTrue(CloseServiceHandle(manager), __FILE__, __LINE__);
        return;
    }
    std::printf("InstallService: Unable to update existing service");
    CloseServiceHandle(manager);
}

void UninstallService(const char* serviceName) {
    std::printf("uninstaling %s", serviceName);
    std::fflush(stdout);
    SC_HANDLE manager =
        CheckNotNull(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), __FILE__, __LINE__);
    SC_HANDLE service =
        CheckNotNull(OpenServiceA(manager, serviceName, SERVICE_ALL_ACCESS), __FILE__, __LINE__);
    // This only marks the entry for deletion: the manager drops it once the service has stopped
    // and the last open handle to it is closed.
    CheckTrue(DeleteService(service), __FILE__, __LINE__);
    CloseServiceHandle(service);
    CheckTrue(CloseServiceHandle(manager), __FILE__, __LINE__);
}

void ListServices() {
    SC_HANDLE manager =
        CheckNotNull(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), __FILE__, __LINE__);
    std::vector<char> buffer(EnumBufferAllocation(kServiceListBytes));
    // Dependents need a buffer of their own, since the name pointers in the services records point
    // into the first buffer, which the loop is still reading. This one is overwritten for each
    // service.
    std::vector<char> dependentBuffer(EnumBufferAllocation(kServiceListBytes));
    auto* services = reinterpret_cast<ENUM_SERVICE_STATUSA*>(buffer.data());
    auto* dependents = reinterpret_cast<ENUM_SERVICE_STATUSA*>(dependentBuffer.data());
    DWORD needed = 0, count = 0, resume = 0;
    CheckTrue(EnumServicesStatusA(manager, SERVICE_WIN32, SERVICE_STATE_ALL, services,
                                  kServiceListBytes, &needed, &count, &resume),
              __FILE__, __LINE__);
    for (DWORD i = 0; i < count; ++i) {
        const ENUM_SERVICE_STATUSA& s = services[i];
        std::printf("\n  %s  (%s)", s.lpDisplayName, s.lpServiceName);
        std::printf("\n\t%s", TypeText(s.ServiceStatus.dwServiceType));
        std::printf("    %s", StateText(s.ServiceStatus.dwCurrentState));
        SC_HANDLE service = CheckNotNull(OpenServiceA(manager, s.lpServiceName, SERVICE_ALL_ACCESS),
                                         __FILE__, __LINE__);
        DWORD dependentCount = 0;
        CheckTrue(EnumDependentServicesA(service, SERVICE_STATE_ALL, dependents, kServiceListBytes,
                                         &needed, &dependentCount),
                  __FILE__, __LINE__);
        if (s.ServiceStatus.dwWin32ExitCode != 0) {
            std::printf("\n    %s", Win32ErrorText(s.ServiceStatus.dwWin32ExitCode).c_str());
        }
        if (s.ServiceStatus.dwServiceSpecificExitCode != 0) {
            std::printf("\n    %s",
                        Win32ErrorText(s.ServiceStatus.dwServiceSpecificExitCode).c_str());
        }
        if (dependentCount > 0) {
            std::printf("\n\tDependents:");
            for (DWORD k = 0; k < dependentCount; ++k) {
                std::printf("\n\t    %s (%s)", dependents[k].lpDisplayName,
                            dependents[k].lpServiceName);
            }
        }
        CheckTrue(CloseServiceHandle(service), __FILE__, __LINE__);
    }
    CheckTrue(CloseServiceHandle(manager), __FILE__, __LINE__);
}

DWORD SCMRegistration() {
    ErrorRecord* record = ErrorThreadRecord();
    std::string name = Settings::Product::ActiveService.GetText();
    if (!Settings::ProductKey.Exists() || !Settings::Product::ActiveService.Exists()) {
        ErrorSet(record, 0, "SCMRegistration: No Active Tessard Service on this computer", __FILE__,
                 __LINE__);
        ErrorReport(record, ERR_ALL, 1);
    }
    // The table points into name, which stays alive because the dispatcher call below blocks until
    // the service has stopped. The null pair marks the table's end.
    SERVICE_TABLE_ENTRYA table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
    if (TraceOn(kTraceServiceControl)) {
        ErrorPrintf(record, 0, ERR_TRACE, 0, __FILE__, __LINE__, "SCM DispatchTable: %s at %x",
                    name.c_str(),
                    static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(&ServiceMain)));
    }
    if (!StartServiceCtrlDispatcherA(table)) return GetLastError();
    return 0;
}

// Runs on a thread started by the dispatcher. The service name comes as argv[0], start parameters
// after it: with a parameter the event source is argv[1], without one it is the service name, and
// with no arguments at all both names take their defaults.
void ServiceMain(DWORD argc, LPSTR* argv) {
    TessardCommandLine& c = CommandLine;
    c.serviceName = argc >= 1 ? argv[0] : kDefaultServiceMainName;
    if (argc >= 2) {
        c.eventSourceName = argv[1];
    } else if (argc == 1) {
        c.eventSourceName = c.serviceName;
    } else {
        c.eventSourceName = kDefaultEventSource;
    }
    ErrorSetEventSource(c.eventSourceName.c_str());
    // Registered before anything reports, since each status report needs this handle, the one for
    // a failed ServiceInit included.
    ServiceStatusHandle = CheckNotNull(
        RegisterServiceCtrlHandlerA(c.serviceName.c_str(), ServiceCtrlHandler), __FILE__, __LINE__);
    if (!ServiceInit()) {
        ServiceState = SERVICE_STOPPED;
        ReportServiceStatus(ERROR_CANTOPEN, 0, 0);
        return;
    }
    StatusRecord.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    StatusRecord.dwServiceSpecificExitCode = 0;
    // The event exists before the running report that lets a stop in, so a
    // stop never finds no event to set.
    CreateServiceStopEvent();
    ServiceState = SERVICE_START_PENDING;
    ReportServiceStatus(0, 1, kServiceStartWaitHint);
    ServiceState = SERVICE_RUNNING;
    ReportServiceStatus(0, 0, 0);
    ServiceRun();
}

void ServiceCtrlHandler(DWORD control) {
    ErrorRecord* record = ErrorThreadRecord();
    switch (control) {
        case SERVICE_CONTROL_STOP:
            ErrorSet(record, 0, "Belvorane Tessard Server Stopping", __FILE__, __LINE__);
            ErrorReport(record, ERR_ALL, 0);
            // The pending state is stored and reported before the event is set. The other way
            // round, the run loop could finish while this thread still wrote stop pending over a
            // later state.
            ServiceState = SERVICE_STOP_PENDING;
            ReportServiceStatus(0, 1, Settings::Debug::StopTimeout.GetNumber());
            CheckTrue(SetEvent(ServiceStopEvent), __FILE__, __LINE__);
            return;
        case SERVICE_CONTROL_PAUSE:
            ServiceState = SERVICE_PAUSED;
            ReportServiceStatus(0, 0, 0);
            return;
        case SERVICE_CONTROL_CONTINUE:
            ServiceState = SERVICE_RUNNING;
            ReportServiceStatus(0, 0, 0);
            return;
        case SERVICE_CONTROL_INTERROGATE:
            ReportServiceStatus(0, 0, 0);
            return;
        // An unrecognized control still gets a report, with the state unchanged; the log line
        // needs the trace bit.
        default:
            if (TraceOn(kTraceServiceControl)) {
                ErrorSet(record, 0, "unknown service-control-request", __FILE__, __LINE__);
                ErrorReport(record, ERR_TRACE, 0);
            }
            ReportServiceStatus(0, 0, 0);
    }
}

void ReportServiceStatus(DWORD win32ExitCode, DWORD checkPoint, DWORD waitHint) {
    // One load serves both the state and the accepted controls, so the two agree even if the other
    // thread stores a new state meanwhile.
    const DWORD state = ServiceState.load();
    StatusRecord.dwCurrentState = state;
    // While the start is pending no stop, pause or continue is let in. Interrogate needs no bit
    // here and can come regardless.
    StatusRecord.dwControlsAccepted =
        state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE;
    StatusRecord.dwWin32ExitCode = win32ExitCode;
    StatusRecord.dwCheckPoint = checkPoint;
    StatusRecord.dwWaitHint = waitHint;
    CheckTrue(SetServiceStatus(ServiceStatusHandle, &StatusRecord), __FILE__, __LINE__);
}
