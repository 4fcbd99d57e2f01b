// The server as an NT service: installing, updating and removing its entry
// in the service manager, listing the services, handing the process to the
// service dispatcher, and the service's entry, control handler and status
// reports. The handler runs on the dispatcher's thread, one control at a
// time; it shares the state and the stop event with the run loop without a
// lock, as only the handler writes them until the run loop's end.
#pragma once

#include <atomic>

#include "platform/nttypes.h"
#include "platform/scm.h"

// The service manager's status-record buffer size for both enumerations.
constexpr DWORD kServiceListBytes = 18000;
constexpr DWORD kServiceStartWaitHint = 30000;
constexpr DWORD kServiceTypeInteractive = SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS;
constexpr char kDefaultServiceMainName[] = "bvTessardService";
constexpr char kDefaultEventSource[] = "Belvorane Imaging Services";

// Null until ServiceMain registers the handler: its presence means the server
// runs as a service.
extern SERVICE_STATUS_HANDLE ServiceStatusHandle;
// 1 stopped, 2 start pending, 3 stop pending, 4 running, 7 paused.
extern std::atomic<DWORD> ServiceState;

void InstallService(const char* serviceName, const char* displayName, const char* binaryPath,
                    int startFlag, const char* extraDependency);
void UninstallService(const char* serviceName);
void ListServices();
// 0 after the dispatcher ran and returned, else the dispatcher's Win32 error
// (1063 when the service manager did not start this process).
DWORD SCMRegistration();
void ServiceMain(DWORD argc, LPSTR* argv);
void ServiceCtrlHandler(DWORD control);
void ReportServiceStatus(DWORD win32ExitCode, DWORD checkPoint, DWORD waitHint);
