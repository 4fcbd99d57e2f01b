// The client interface served by this test process: the service installed
// in the test's home (by ZepTestServer), the settings bound to it, the
// service state running, and RPCSTARTUP on a thread of its own. For the
// cases that need the server's memory, clock or locks in reach: the debug
// heap's live blocks, the virtual clock of CLEANUP, a call held in progress.
#pragma once

#include <memory>

#include "platform/sync.h"
#include "platform/zepclient.h"
#include "zepserver.h"

class InProcessServer {
  public:
    InProcessServer();
    ~InProcessServer();
    InProcessServer(const InProcessServer&) = delete;
    InProcessServer& operator=(const InProcessServer&) = delete;

    // Installs the service (child processes, real time); call before a
    // virtual clock is installed.
    bool Install();
    // Starts RPCSTARTUP and waits for it to listen.
    bool Start();
    // Stops listening and waits for RPCSTARTUP to end.
    void Stop();
    bool Running() const { return thread_ != nullptr; }
    ZepTestServer& installed() { return installer_; }
    std::unique_ptr<ZepClient> Pipe() { return installer_.Pipe(); }

  private:
    ZepTestServer installer_;
    HANDLE thread_ = nullptr;
};
