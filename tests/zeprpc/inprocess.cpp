/*
 * Hosts the server inside the test process: Install sets the process-wide names, state and
 * database connection, Start then runs RPCSTARTUP on a thread, and Stop or the destructor ends it.
 */
#include "inprocess.h"

#include <gtest/gtest.h>

#include "platform/scm.h"
#include "tessard/service.h"
#include "tessard/tessard.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"
#include "tqqe/qeprocess.h"
#include "zeprpc/init.h"

InProcessServer::InProcessServer() = default;

InProcessServer::~InProcessServer() {
    // RPCSTARTUP's thread must have ended before the database connection is taken down below.
    Stop();
    if (qeProcess) {
        qeDisconnect();
        delete qeProcess;
        qeProcess = nullptr;
    }
}

bool InProcessServer::Install() {
    if (!installer_.Install()) return false;
    if (!OpenServiceInstance(ZepTestServer::kService)) {
        ADD_FAILURE() << "the service's settings cannot be opened";
        return false;
    }
    CommandLine.serviceName = ZepTestServer::kService;
    CommandLine.eventSourceName = ZepTestServer::kService;
    ErrorSetEventSource(ZepTestServer::kService);
    ServiceState = SERVICE_RUNNING;
    // The run loop connects the engine before the RPC start-up counts rows.
    if (qeConnect(nullptr, nullptr, TRUE) != 0) {
        ADD_FAILURE() << "the database does not answer";
        return false;
    }
    return true;
}

bool InProcessServer::Start() {
    thread_ = CreateThread(nullptr, 256 * 1024, RPCSTARTUP, nullptr, 0, nullptr);
    if (!thread_) {
        ADD_FAILURE() << "RPCSTARTUP did not start";
        return false;
    }
    // On false thread_ stays set, so Stop still ends and joins the thread.
    return installer_.WaitForEvent("Listening for queries from clients.");
}

void InProcessServer::Stop() {
    // Null before Start and after a stop, so the destructor can follow a test's own Stop.
    if (!thread_) return;
    ZepStopListening();
    // No time limit: a call in progress delays the return until it ends.
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    thread_ = nullptr;
}
