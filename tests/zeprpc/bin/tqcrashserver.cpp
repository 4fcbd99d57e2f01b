// The Tessard server program with the crash-point switch of test programs
// (TESSARD_CRASH_MODE and the rest, platform/faults.h). The switch is read
// when the test arms it: once the Linux file TESSARD_CRASH_ARM names
// appears, then the program writes that name with ".armed" added. The
// points so count from the moment a client's operation is about to start,
// not the start-up's work or the calls before it. Without
// TESSARD_CRASH_ARM the switch is read as the RPC thread starts. tessard
// itself never installs crash mode.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/faults.h"
#include "platform/jukedrive.h"
#include "platform/process.h"
#include "tessard/runloop.h"
#include "tessard/tessard.h"
#include "zeprpc/init.h"

namespace {

void Install() {
    if (DWORD status = InstallCrashPointsFromEnvironment()) {
        std::fprintf(stderr, "tqcrashserver: the crash-point switch is refused (%lu)\n",
                     static_cast<unsigned long>(status));
        ExitProcess(2);
    }
}

DWORD CrashingRpcThread(LPVOID parameter) {
    const char* arm = std::getenv("TESSARD_CRASH_ARM");
    if (!arm) {
        Install();
    } else {
        std::thread([path = std::string(arm)] {
            while (!std::filesystem::exists(path))
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            Install();
            std::ofstream(path + ".armed") << "armed\n";
        }).detach();
    }
    return RPCSTARTUP(parameter);
}

}  // namespace

int main(int argc, char** argv) {
    InstallEmulatedDrives();
    ServerParts& parts = RunLoopParts();
    parts.rpcStartThread = CrashingRpcThread;
    parts.stopListening = ZepStopListening;
    ExitProcess(TessardMain(argc, argv));
}
