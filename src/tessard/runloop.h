// The server's life: ServiceInit checks the service is installed and writes
// the start-up lines; ServiceRun starts the statistics pipe, the database
// pool, the storage manager and the RPC server in that order, waits for the
// stop event, and stops them in order. Both run on one thread (the service's,
// or the main thread in the console).
#pragma once

#include "platform/nttypes.h"
#include "platform/sync.h"

constexpr char kServerRevision[] = "2.000";
// The RPC server's start-up thread would have 16 KB of stack on NT, too
// little for its code on Linux; it gets this much.
constexpr std::size_t kRpcThreadStackBytes = 256 * 1024;
constexpr DWORD kCallPollMilliseconds = 250;
constexpr DWORD kStorageStartLevels = 255;

// What the run loop starts and stops. The defaults are the real calls, but
// for the RPC server: it is the client interface's, which the server
// program installs (it sits above the service core). Tests replace members
// to record the order.
struct ServerParts {
    HANDLE (*createStopEvent)();
    BOOL (*startStatisticsPipe)();
    DWORD (*connectDatabase)();  // failures are fatal inside
    DWORD (*storageInit)(DWORD levels);
    DWORD (*storageShutdown)(DWORD stopThreads);
    LPTHREAD_START_ROUTINE rpcStartThread;
    LONG (*stopListening)();
    LONG (*callsInProgress)();
    void (*disconnectDatabase)();
    void (*sleep)(DWORD milliseconds);
};
ServerParts& RunLoopParts();

// Manual reset, not signalled; set by a stop control (or Ctrl+C in the
// console), closed by ServiceRun once its wait ends.
extern HANDLE ServiceStopEvent;
// Creates the stop event unless it exists; a failure is a fatal report.
void CreateServiceStopEvent();

bool ServiceInit();
void ServiceRun();
