// The service manager: NT's client calls (open, create, change, delete,
// enumerate, query, start, control) and the service side (dispatcher, control
// handler, status reports). Every call is a request to the supervisor
// (`tqscm serve`) on TESSARD_HOME/scm.sock, which owns the service processes;
// the service database is the registry under SYSTEM\CurrentControlSet\Services.
// Thread-safe; a service's control handler is called on the dispatcher's
// thread, one control at a time.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/handle.h"
#include "platform/nttypes.h"

using SC_HANDLE = HANDLE;
using SERVICE_STATUS_HANDLE = HANDLE;

// Service types.
constexpr DWORD SERVICE_KERNEL_DRIVER = 0x001;
constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x002;
constexpr DWORD SERVICE_DRIVER = 0x00B;
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x010;
constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x020;
constexpr DWORD SERVICE_WIN32 = 0x030;
constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x100;
constexpr DWORD SERVICE_TYPE_ALL = 0x13F;

// Start types.
constexpr DWORD SERVICE_BOOT_START = 0;
constexpr DWORD SERVICE_SYSTEM_START = 1;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;

// Error control.
constexpr DWORD SERVICE_ERROR_IGNORE = 0;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;

constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFF;

// States.
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;

// Enumeration filter.
constexpr DWORD SERVICE_ACTIVE = 1;
constexpr DWORD SERVICE_INACTIVE = 2;
constexpr DWORD SERVICE_STATE_ALL = 3;

// Controls and the controls a service accepts.
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_ACCEPT_STOP = 1;
constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 2;

// Access rights (the manager checks none of them: the socket is owner-only).
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

struct SERVICE_STATUS {
    DWORD dwServiceType = 0;
    DWORD dwCurrentState = 0;
    DWORD dwControlsAccepted = 0;
    DWORD dwWin32ExitCode = 0;
    DWORD dwServiceSpecificExitCode = 0;
    DWORD dwCheckPoint = 0;
    DWORD dwWaitHint = 0;
};

struct ENUM_SERVICE_STATUSA {
    LPSTR lpServiceName;
    LPSTR lpDisplayName;
    SERVICE_STATUS ServiceStatus;
};

// Whether a list fits is decided by the size NT's records take (36 bytes
// each, then both names with their ends), so a list too long for NT's buffer
// is too long here. Our records are wider than NT's; a caller passing
// `nt_bytes` must give a buffer of EnumBufferAllocation(nt_bytes) bytes.
constexpr DWORD kEnumRecordNtBytes = 36;
constexpr DWORD EnumBufferAllocation(DWORD nt_bytes) {
    return nt_bytes + (sizeof(ENUM_SERVICE_STATUSA) - kEnumRecordNtBytes) * (nt_bytes / 38 + 1);
}

struct QUERY_SERVICE_CONFIGA {
    DWORD dwServiceType;
    DWORD dwStartType;
    DWORD dwErrorControl;
    LPSTR lpBinaryPathName;
    LPSTR lpLoadOrderGroup;
    DWORD dwTagId;
    LPSTR lpDependencies;  // zero-ended names ended by an empty name
    LPSTR lpServiceStartName;
    LPSTR lpDisplayName;
};

// ---- Client calls ------------------------------------------------------
// Machine and database names must be null (this computer, the active
// database). Fails with RPC_S_SERVER_UNAVAILABLE when no supervisor runs.
SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD access);
SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR name, DWORD access);
// `dependencies` is a multi-string (null for none); a dependency on a group
// ("+name") is refused. The account and password must be null: services run
// as the supervisor's user.
SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR name, LPCSTR display_name, DWORD access,
                         DWORD service_type, DWORD start_type, DWORD error_control,
                         LPCSTR binary_path, LPCSTR load_order_group, LPDWORD tag,
                         LPCSTR dependencies, LPCSTR account, LPCSTR password);
BOOL ChangeServiceConfigA(SC_HANDLE service, DWORD service_type, DWORD start_type,
                          DWORD error_control, LPCSTR binary_path, LPCSTR load_order_group,
                          LPDWORD tag, LPCSTR dependencies, LPCSTR account, LPCSTR password,
                          LPCSTR display_name);
// A running service is removed once it has stopped.
BOOL DeleteService(SC_HANDLE service);
BOOL CloseServiceHandle(SC_HANDLE handle);

BOOL EnumServicesStatusA(SC_HANDLE manager, DWORD service_type, DWORD service_state,
                         ENUM_SERVICE_STATUSA* services, DWORD buffer_bytes, LPDWORD bytes_needed,
                         LPDWORD services_returned, LPDWORD resume_handle);
BOOL EnumDependentServicesA(SC_HANDLE service, DWORD service_state, ENUM_SERVICE_STATUSA* services,
                            DWORD buffer_bytes, LPDWORD bytes_needed, LPDWORD services_returned);
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
BOOL QueryServiceConfigA(SC_HANDLE service, QUERY_SERVICE_CONFIGA* config, DWORD buffer_bytes,
                         LPDWORD bytes_needed);
// Starts the service's dependencies first. Returns once the service process
// has connected (its ServiceMain runs) or, for a kernel driver, once its host
// runs.
BOOL StartServiceA(SC_HANDLE service, DWORD argc, LPCSTR* argv);
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);

// ---- Service side ------------------------------------------------------
using LPSERVICE_MAIN_FUNCTIONA = void (*)(DWORD argc, LPSTR* argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);
struct SERVICE_TABLE_ENTRYA {
    LPSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
};

// Runs the service's ServiceMain on a thread of its own and the control
// handler on this one; returns once the service has reported stopped and
// ServiceMain has returned. Fails at once with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the supervisor did not start
// this process.
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table);
// The environment variable naming the service the supervisor started a
// process as.
inline constexpr char kServiceEnvironment[] = "TESSARD_SCM_SERVICE";

// Whether the supervisor started this process as one of its services (its
// output then goes to the service's log, not to a console).
inline bool StartedByServiceManager() {
    const char* name = std::getenv(kServiceEnvironment);
    return name && *name;
}
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR name, LPHANDLER_FUNCTION handler);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);

// ---- Supervisor ----------------------------------------------------------
// Serves scm.sock until SIGTERM or SIGINT, after the boot steps: pending
// delayed file moves are made, then automatic services started. With
// `daemon` the call returns in the caller once the socket listens, and the
// supervisor goes on in a detached process. Returns a Win32 error.
DWORD RunServiceSupervisor(bool daemon);

// The registry key of a service's entry, and of the pending delayed moves.
constexpr char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services";
constexpr char kSessionManagerKey[] = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr char kPendingMovesValue[] = "PendingFileRenameOperations";
