// The server program built from the real entry point, service and run-loop
// code, with recording fakes for what the run loop starts. Each step is
// appended as a line to TESSARD_HOME/steps.txt. TQ_FAKE_FAIL names a step
// that fails the way the real one does (stop-event, database, login,
// storage, rpc, storage-shutdown); TQ_FAKE_CALLS is the number of calls in
// progress at shutdown, one ending per poll; TQ_FAKE_FEWER makes the
// database step log that fewer connections than configured were opened.
// TQ_REAL_STORAGE runs the real database pool and storage manager in their
// places, recording each step before and after it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hss/hssinit.h"
#include "platform/errors.h"
#include "platform/home.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "tessard/runloop.h"
#include "tessard/tessard.h"
#include "tqmisc/tqerror.h"

namespace {

HANDLE listening = nullptr;
long calls = 0;
ServerParts real;

void Step(const std::string& line) {
    std::FILE* f = std::fopen(HomePath("steps.txt").c_str(), "a");
    if (!f) return;
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
}

bool Fails(const char* step) {
    const char* fail = std::getenv("TQ_FAKE_FAIL");
    return fail && std::strcmp(fail, step) == 0;
}

void Fatal(LONG status, const char* text) {
    ErrorRecord* record = ErrorThreadRecord();
    ErrorSet(record, status, text, __FILE__, __LINE__);
    ErrorReport(record, ERR_ALL, 1);
}

HANDLE CreateStop() {
    Step("stop-event");
    if (Fails("stop-event")) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

BOOL StatisticsPipe() {
    Step("statistics-pipe");
    return TRUE;
}

// The real pool's three outcomes: fewer than two connections and a refused
// login are fatal reports inside it; fewer than configured is logged.
DWORD Connect() {
    Step("connect-database");
    if (Fails("database")) Fatal(0, "Unable to open at least two database connections");
    if (Fails("login")) Fatal(0, "Login refused");
    if (std::getenv("TQ_FAKE_FEWER")) {
        ErrorPrintf(ErrorThreadRecord(), 0, ERR_ALL, 0, __FILE__, __LINE__,
                    "Only 2 of 5 database connections could be opened");
    }
    return 0;
}

DWORD StorageInit(DWORD levels) {
    Step("storage-init " + std::to_string(levels));
    return Fails("storage") ? 12545 : 0;
}

DWORD StorageShutdown(DWORD stop_threads) {
    Step("storage-shutdown " + std::to_string(stop_threads));
    return Fails("storage-shutdown") ? 12545 : 0;
}

DWORD RpcThread(LPVOID) {
    Step("rpc-listen");
    WaitForSingleObject(listening, INFINITE);
    return 0;
}

LONG StopListening() {
    Step("stop-listening");
    SetEvent(listening);
    return 0;
}

LONG CallsInProgress() {
    return calls;
}

void Disconnect() {
    Step("disconnect-database");
}

void FakeSleep(DWORD ms) {
    Step("sleep " + std::to_string(ms));
    --calls;
}

DWORD RealConnect() {
    Step("connect-database");
    return real.connectDatabase();
}

DWORD RealStorageInit(DWORD levels) {
    Step("storage-init " + std::to_string(levels));
    const DWORD status = real.storageInit(levels);
    Step("storage-ready " + std::to_string(status) + " level " + std::to_string(GetStorageLevel()));
    return status;
}

DWORD RealStorageShutdown(DWORD stop_threads) {
    Step("storage-shutdown " + std::to_string(stop_threads));
    const DWORD status = real.storageShutdown(stop_threads);
    Step("storage-stopped " + std::to_string(status));
    return status;
}

void RealDisconnect() {
    Step("disconnect-database");
    real.disconnectDatabase();
}

}  // namespace

int main(int argc, char** argv) {
    listening = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (const char* n = std::getenv("TQ_FAKE_CALLS")) calls = std::atol(n);
    ServerParts& parts = RunLoopParts();
    real = parts;
    parts.createStopEvent = CreateStop;
    parts.startStatisticsPipe = StatisticsPipe;
    parts.connectDatabase = Connect;
    parts.storageInit = StorageInit;
    parts.storageShutdown = StorageShutdown;
    parts.rpcStartThread = Fails("rpc") ? nullptr : RpcThread;
    parts.stopListening = StopListening;
    parts.callsInProgress = CallsInProgress;
    parts.disconnectDatabase = Disconnect;
    parts.sleep = FakeSleep;
    if (std::getenv("TQ_REAL_STORAGE")) {
        parts.connectDatabase = RealConnect;
        parts.storageInit = RealStorageInit;
        parts.storageShutdown = RealStorageShutdown;
        parts.disconnectDatabase = RealDisconnect;
    }
    ExitProcess(TessardMain(argc, argv));
}
