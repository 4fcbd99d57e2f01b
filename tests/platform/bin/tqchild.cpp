// A second process for the platform tests.
//   tqchild args FILE ARG...        writes each ARG to FILE, NUL-terminated
//   tqchild hold PATH ACCESS SHARE IN OUT
//                                   opens PATH, writes "held" or "error N" to
//                                   the FIFO OUT, keeps PATH open until the
//                                   FIFO IN ends
//   tqchild exit STATUS             ends through ExitProcess(STATUS)
//   tqchild sleep                   blocks until killed
//   tqchild events COUNT SIZE       reports COUNT events of SIZE characters
//   tqchild volinfo ROOT            prints the drive's serial number and label
//   tqchild stdin FILE              copies its standard input to FILE
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/drives.h"
#include "platform/errors.h"
#include "platform/eventlog.h"
#include "platform/files.h"
#include "platform/process.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    if (mode == "args" && argc >= 3) {
        std::FILE* f = std::fopen(argv[2], "wb");
        if (!f) return 3;
        for (int i = 3; i < argc; ++i) std::fwrite(argv[i], 1, std::string(argv[i]).size() + 1, f);
        std::fclose(f);
        return 0;
    }
    if (mode == "stdin" && argc == 3) {
        std::FILE* f = std::fopen(argv[2], "wb");
        if (!f) return 3;
        for (int c; (c = std::fgetc(stdin)) != EOF;) std::fputc(c, f);
        std::fclose(f);
        return 0;
    }
    if (mode == "hold" && argc == 7) {
        // The FIFOs are opened here, not by the spawn: the parent is still
        // inside posix_spawn until this program runs.
        std::FILE* in = std::fopen(argv[5], "r");
        std::FILE* out = std::fopen(argv[6], "w");
        if (!in || !out) return 3;
        HANDLE h = CreateFileA(argv[2], std::strtoul(argv[3], nullptr, 0),
                               std::strtoul(argv[4], nullptr, 0), nullptr, OPEN_ALWAYS, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            std::fprintf(out, "error %lu\n", static_cast<unsigned long>(GetLastError()));
        } else {
            std::fprintf(out, "held\n");
        }
        std::fclose(out);
        while (std::fgetc(in) != EOF) {
        }
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        return 0;
    }
    if (mode == "exit" && argc == 3) ExitProcess(std::strtoul(argv[2], nullptr, 0));
    if (mode == "volinfo" && argc == 3) {
        char label[64];
        DWORD serial = 0;
        if (!GetVolumeInformationA(argv[2], label, sizeof label, &serial, nullptr, nullptr, nullptr,
                                   0)) {
            std::printf("error %lu\n", static_cast<unsigned long>(GetLastError()));
            return 1;
        }
        std::printf("%08lX %s\n", static_cast<unsigned long>(serial), label);
        return 0;
    }
    if (mode == "sleep") {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    if (mode == "events" && argc == 4) {
        const int count = std::atoi(argv[2]);
        const std::string text(std::strtoul(argv[3], nullptr, 0), 'x');
        HANDLE es = RegisterEventSourceA(nullptr, "tqchild");
        for (int i = 0; i < count; ++i) {
            const std::string s = std::to_string(i) + ":" + text;
            LPCSTR strings[] = {s.c_str()};
            if (!ReportEventA(es, EVENTLOG_INFORMATION_TYPE, 0, 7, nullptr, 1, 0, strings,
                              nullptr)) {
                return 4;
            }
        }
        DeregisterEventSource(es);
        return 0;
    }
    return 2;
}
