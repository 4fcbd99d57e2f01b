#include "changer_host.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "changer/changer.h"
#include "platform/home.h"
#include "platform/kernel.h"
#include "platform/scsiport.h"
#include "platform/sync.h"

ChangerHost::~ChangerHost() {
    Stop();
}

LONG ChangerHost::Start() {
    // The driver's pauses are the platform's sleeps, so a virtual clock runs them.
    KernelSetDelayHook([](LONGLONG hundredNs) { Sleep(static_cast<DWORD>(hundredNs / 10000)); });
    const int highest = JukeEmulatorHighestPort();
    for (int port = 0; port <= highest; ++port) ScsiPortCreate(port, MakeEmulatorBackend(port));
    const NTSTATUS status = ChangerHostEntry();
    if (NT_SUCCESS(status)) {
        ChangerServeLinks();
        started_ = true;
    }
    return status;
}

void ChangerHost::Stop() {
    if (!started_) return;
    ChangerStopServing();
    // The driver's devices and the ports go, so a host can start afresh.
    KernelReset();
    started_ = false;
}

void RemoveChangers() {
    for (int n : JukeEmulatorChangers()) {
        JukeDriveRemoveChanger(n);
        std::filesystem::remove(HomePath("media/changer" + std::to_string(n) + ".state"));
    }
}

JukeConfig TestChanger(int n) {
    JukeConfig config;
    // A port of its own: one bus's inquiry list holds only a few units.
    config.port = static_cast<UCHAR>(n);
    if (n == 0) config.letters = {"E:", "F:"};
    return config;
}

bool MakeChanger(int n, const JukeConfig& config, std::initializer_list<const char*> cartridges) {
    JukeEmulator changer(n);
    EXPECT_EQ(changer.Create(config), ERROR_SUCCESS);
    WORD slot = config.slots.first;
    for (const char* id : cartridges) {
        std::string why;
        const DWORD e = changer.NewCartridge(id, 2, slot++, &why);
        EXPECT_EQ(e, ERROR_SUCCESS) << why;
        if (e != ERROR_SUCCESS) return false;
    }
    return true;
}
