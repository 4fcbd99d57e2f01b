// Test support: a service-manager supervisor (tqscm serve) run as a child
// process in the test's home, ended with SIGTERM (which stops its services).
#pragma once

#include "platform/handle.h"
#include "platform/scm.h"

class ScmSupervisor {
  public:
    ScmSupervisor() = default;
    ~ScmSupervisor() { Stop(); }
    ScmSupervisor(const ScmSupervisor&) = delete;
    ScmSupervisor& operator=(const ScmSupervisor&) = delete;

    // Returns once the supervisor answers; false when it never came up.
    bool Start();
    void Stop();

  private:
    HANDLE process_ = nullptr;
};

// Polls until the service reaches `state` and returns its last status;
// bounded so a service that never gets there fails the test.
SERVICE_STATUS WaitForServiceState(SC_HANDLE service, DWORD state);

// Polls until the service reports an exit code and returns its last status;
// bounded like the wait above.
SERVICE_STATUS WaitForServiceExitCode(SC_HANDLE service);
