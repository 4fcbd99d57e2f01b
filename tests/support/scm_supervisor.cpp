/*
 * Starts the supervisor program, treats a successful open of the service manager as its sign of
 * readiness, and polls services for a state or an exit code.
 */
#include "support/scm_supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "platform/process.h"
#include "platform/scm.h"
#include "platform/sync.h"
#include "support/test_home.h"

bool ScmSupervisor::Start() {
    process_ = SpawnProcess({ProgramPath("tqscm"), "serve"});
    if (!process_) return false;
    // The loop is bounded so a supervisor that never comes up fails the test
    // instead of hanging it.
    for (int i = 0; i < 1000; ++i) {
        SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (m) {
            CloseServiceHandle(m);
            return true;
        }
        // The wait is also the pause between attempts: 1000 rounds of 10 ms allow about ten
        // seconds, and an early exit ends the loop at once.
        if (WaitForProcess(process_, 10) == WAIT_OBJECT_0) return false;
    }
    return false;
}

void ScmSupervisor::Stop() {
    if (!process_) return;
    kill(static_cast<pid_t>(GetProcessId(process_)), SIGTERM);
    WaitForProcess(process_, INFINITE);
    CloseHandle(process_);
    // Lets the destructor call Stop again after an explicit one.
    process_ = nullptr;
}

SERVICE_STATUS WaitForServiceState(SC_HANDLE service, DWORD state) {
    SERVICE_STATUS status{};
    for (int i = 0; i < 1000; ++i) {
        EXPECT_TRUE(QueryServiceStatus(service, &status));
        if (status.dwCurrentState == state) break;
        Sleep(10);
    }
    return status;
}

SERVICE_STATUS WaitForServiceExitCode(SC_HANDLE service) {
    SERVICE_STATUS status{};
    // Zero counts as not yet reported, so a service ending with 0 is polled to the bound.
    for (int i = 0; i < 1000 && status.dwWin32ExitCode == 0; ++i) {
        QueryServiceStatus(service, &status);
        Sleep(10);
    }
    return status;
}
