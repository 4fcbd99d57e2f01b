// changer: the host of the changer driver, started as the kernel-driver
// service "Changer" (or directly by tests). It builds the SCSI ports from its
// configuration, runs the driver's entry routine, and serves every
// \DosDevices\CHANGER<n> the driver made to other processes until it is told
// to stop by a console control event (Ctrl+C or the console closing, which
// SIGINT and SIGTERM stand for).
//   changer [--iscsi URL]... [--sg]
// Without options every changer of the jukebox emulator is served, one SCSI
// port per port number it uses. Each --iscsi URL
// (iscsi://HOST[:PORT]/TARGET-IQN/LUN) becomes a port of its own; --sg takes
// the local SCSI generic devices. Once serving it prints "ready" and the
// names, one line. When no changer is found it prints the status and ends
// with exit code 255, as a failed driver entry.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "changer/changer.h"
#include "platform/console.h"
#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/jukeemu.h"
#include "platform/kernel.h"
#include "platform/scsiport.h"
#include "platform/scsiport_iscsi.h"
#include "platform/scsiport_sgio.h"
#include "platform/sync.h"

namespace {

int Usage() {
    std::fprintf(stderr, "usage: changer [--iscsi URL]... [--sg]\n");
    return 1;
}

// Set by the console control handler; main waits on it before stopping.
HANDLE g_stopEvent = nullptr;

BOOL OnConsoleControl(DWORD) {
    SetEvent(g_stopEvent);
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> urls;
    bool sg = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--iscsi" && i + 1 < argc)
            urls.push_back(argv[++i]);
        else if (arg == "--sg")
            sg = true;
        else
            return Usage();
    }

    // A stop that comes while the ports are being built is kept by the event
    // until main is ready for it.
    g_stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!g_stopEvent || !SetConsoleCtrlHandler(OnConsoleControl, TRUE)) {
        std::fprintf(stderr, "changer: cannot take console control events (error %u)\n",
                     static_cast<unsigned>(GetLastError()));
        return 255;
    }

    KernelSetErrorLogSink([](const KernelErrorLogEntry& entry) {
        std::fprintf(stderr,
                     "changer: error-log entry for %s: unique value 0x%X, error 0x%08X, final "
                     "status 0x%08X, retry %u\n",
                     entry.device.c_str(), entry.packet.UniqueErrorValue,
                     static_cast<unsigned>(entry.packet.ErrorCode),
                     static_cast<unsigned>(entry.packet.FinalStatus), entry.packet.RetryCount);
    });

    int port = 0;
    if (!urls.empty() || sg) {
        for (const std::string& url : urls) {
            DWORD error = 0;
            auto backend = MakeIscsiBackend(url, &error);
            if (!backend) {
                std::fprintf(stderr, "changer: cannot reach %s (error %u)\n", url.c_str(),
                             static_cast<unsigned>(error));
                continue;
            }
            ScsiPortCreate(port++, backend);
        }
        if (sg)
            for (auto& backend : MakeSgioBackends()) ScsiPortCreate(port++, backend);
    } else {
        const int highest = JukeEmulatorHighestPort();
        for (port = 0; port <= highest; ++port) ScsiPortCreate(port, MakeEmulatorBackend(port));
    }

    const NTSTATUS status = ChangerHostEntry();
    if (!NT_SUCCESS(status)) {
        std::printf("changer: no changer found (status 0x%08X)\n", static_cast<unsigned>(status));
        std::fflush(stdout);
        return 255;
    }

    const std::string names = ChangerServeLinks();
    std::printf("ready%s\n", names.c_str());
    std::fflush(stdout);

    WaitForSingleObject(g_stopEvent, INFINITE);
    ChangerStopServing();
    // Every request has been answered by now: an IRP still out is a leak.
    const std::size_t irps = KernelPoolOutstanding(PoolTag("Irp "));
    if (irps) {
        std::fprintf(stderr, "changer: %zu IRP blocks were never freed\n", irps);
        return 3;
    }
    return 0;
}
