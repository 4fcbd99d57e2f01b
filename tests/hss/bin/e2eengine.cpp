// The storage manager of an end-to-end test in a process of its own, to be
// killed while it grooms: `e2eengine groom COUNT BYTES HOLD` brings the
// engine up from the home's registry and database (the test made both),
// stores documents 0 to COUNT-1 of BYTES each through their migrants, and
// holds every copy into F: from the HOLD-th on (the file seam's holding
// plan), so the grooming stops part-way with Cleans in flight; then it
// deletes the last document, whose first file deletion on E: waits too. It
// prints "stored" once the documents are in and "held" once a copy and the
// deletion wait, then sleeps until it is killed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "hss/engine_client.h"
#include "platform/environment.h"
#include "platform/faults.h"
#include "platform/sync.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqstats.h"
#include "tqqe/qeprocess.h"

int main(int argc, char** argv) {
    if (argc != 5 || std::string(argv[1]) != "groom") {
        std::fprintf(stderr, "usage: e2eengine groom COUNT BYTES HOLD\n");
        return 2;
    }
    const DWORD count = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));
    const size_t bytes = std::strtoul(argv[3], nullptr, 10);
    const DWORD hold = static_cast<DWORD>(std::strtoul(argv[4], nullptr, 10));
    SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
    if (qeConnect(nullptr, nullptr, TRUE) != 0) {
        std::fprintf(stderr, "no database\n");
        return 1;
    }
    FaultPlan plan;
    plan.call = FaultCall::FileCopy;
    plan.target = "F:\\";
    plan.nth = hold;
    plan.times = FAULT_EVERY_TIME;
    plan.hold = true;
    const DWORD id = ArmFault(plan);
    if (LONG status = EngineStartUp()) {
        std::fprintf(stderr, "start-up %ld\n", static_cast<long>(status));
        return 1;
    }
    for (DWORD n = 0; n < count; ++n)
        if (LONG status = EngineStore(EngineDocumentId(n), EngineContent(n, bytes))) {
            std::fprintf(stderr, "store %lu: %ld\n", static_cast<unsigned long>(n),
                         static_cast<long>(status));
            return 1;
        }
    std::printf("stored\n");
    std::fflush(stdout);
    // The last document's deletion stops at its first file deletion on E:.
    FaultPlan deletion;
    deletion.call = FaultCall::FileDelete;
    deletion.target = "E:\\";
    deletion.times = FAULT_EVERY_TIME;
    deletion.hold = true;
    const DWORD deleting = ArmFault(deletion);
    {
        EngineHeld m(EngineDocumentId(count - 1));
        FILETIME zero{};
        if (m->Initialize(nullptr, FALSE) != 0 || m->DocumentDelete(&zero, FALSE) != 0) {
            std::fprintf(stderr, "delete failed\n");
            return 1;
        }
    }
    while (FaultsHeld(id) == 0 || FaultsHeld(deleting) == 0) Sleep(5);
    std::printf("held\n");
    std::fflush(stdout);
    for (;;) Sleep(1000);
}
