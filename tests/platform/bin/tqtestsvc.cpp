// A small service for the service manager's tests. Started by the manager, it
// reports start pending (check point 1, hint 5000) then running, takes pause
// and continue, and on stop reports stop pending (hint 7000) then stopped.
// Its start arguments choose what else it does:
//   crash     ends the process without a stopped report once running
//   args FILE writes ServiceMain's arguments to FILE, one a line
// Run by hand, it prints the dispatcher's error and ends with it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/errors.h"
#include "platform/process.h"
#include "platform/scm.h"
#include "platform/sync.h"

namespace {

SERVICE_STATUS_HANDLE status_handle = nullptr;
SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
HANDLE stop_event = nullptr;

void Report(DWORD state, DWORD check_point, DWORD wait_hint) {
    status.dwCurrentState = state;
    status.dwControlsAccepted =
        state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE;
    status.dwCheckPoint = check_point;
    status.dwWaitHint = wait_hint;
    SetServiceStatus(status_handle, &status);
}

void Handler(DWORD control) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
            Report(SERVICE_STOP_PENDING, 1, 7000);
            SetEvent(stop_event);
            return;
        case SERVICE_CONTROL_PAUSE:
            Report(SERVICE_PAUSED, 0, 0);
            return;
        case SERVICE_CONTROL_CONTINUE:
            Report(SERVICE_RUNNING, 0, 0);
            return;
        default:
            Report(status.dwCurrentState, status.dwCheckPoint, status.dwWaitHint);
    }
}

void Main(DWORD argc, LPSTR* argv) {
    status_handle = RegisterServiceCtrlHandlerA(argv[0], Handler);
    if (!status_handle) std::exit(3);
    stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    for (DWORD i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "args") != 0) continue;
        std::FILE* f = std::fopen(argv[i + 1], "w");
        for (DWORD k = 0; f && k < argc; ++k) std::fprintf(f, "%s\n", argv[k]);
        if (f) std::fclose(f);
    }
    Report(SERVICE_START_PENDING, 1, 5000);
    Report(SERVICE_RUNNING, 0, 0);
    for (DWORD i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "crash") == 0) std::_Exit(9);
    }
    WaitForSingleObject(stop_event, INFINITE);
    Report(SERVICE_STOPPED, 0, 0);
}

}  // namespace

int main() {
    char name[] = "TestService";
    SERVICE_TABLE_ENTRYA table[] = {{name, Main}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherA(table)) {
        const DWORD e = GetLastError();
        std::printf("dispatcher: %u\n", static_cast<unsigned>(e));
        return ExitStatusByte(e);
    }
    return 0;
}
