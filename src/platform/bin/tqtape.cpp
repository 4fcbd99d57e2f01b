// tqtape: reads the backup sets of the tape back, for people and tests.
//   tqtape [--tape TAPE] list              the sets: number and label
//   tqtape [--tape TAPE] list SET          the set's files, as tar -tv shows them
//   tqtape [--tape TAPE] extract SET DIR   the set's files into the folder DIR
//   tqtape [--tape TAPE] extract SET -     the set's archive on standard output
// TAPE is a folder or iscsi://HOST[:PORT]/IQN/LUN; without it, the configured
// tape. Ends with 0, tar's status when tar fails, or the Win32 error.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/process.h"
#include "platform/tape.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: tqtape [--tape TAPE] list [SET]\n"
                 "       tqtape [--tape TAPE] extract SET DIR|-\n");
    return 2;
}

bool ParseSet(const std::string& text, DWORD* number) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *number = static_cast<DWORD>(std::stoul(text));
    return *number > 0;
}

DWORD Fail(DWORD error, const char* what) {
    std::string text = Win32ErrorText(error);
    std::fprintf(stderr, "tqtape: %s: %s (%lu)\n", what, text.empty() ? "error" : text.c_str(),
                 static_cast<unsigned long>(error));
    return error;
}

DWORD Run(const std::string& tape_name, const std::vector<std::string>& args) {
    if (args.empty()) return Usage();
    const std::string& command = args[0];
    DWORD set = 0;
    if (command == "list" && args.size() == 1) {
        std::unique_ptr<Tape> tape;
        if (DWORD e = OpenTape(tape_name, &tape)) return Fail(e, "opening the tape");
        std::vector<TapeSetInfo> sets;
        if (DWORD e = tape->ListSets(&sets)) return Fail(e, "reading the tape");
        for (const TapeSetInfo& s : sets) std::printf("Set %lu: %s\n", static_cast<unsigned long>(s.number), s.label.c_str());
        return ERROR_SUCCESS;
    }
    if (command == "list" && args.size() == 2 && ParseSet(args[1], &set)) {
        DWORD status = 0;
        if (DWORD e = RunTarOnTapeSet(tape_name, set,
                                      {"--list", "--verbose", "--read-full-records",
                                       "--blocking-factor=20", "--file=-"},
                                      &status))
            return Fail(e, "reading the set");
        return status;
    }
    if (command == "extract" && args.size() == 3 && ParseSet(args[1], &set)) {
        if (args[2] == "-") {
            if (DWORD e = CopyTapeSet(tape_name, set, STDOUT_FILENO)) return Fail(e, "reading the set");
            return ERROR_SUCCESS;
        }
        struct stat st;
        if (stat(args[2].c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return Fail(ERROR_PATH_NOT_FOUND, args[2].c_str());
        DWORD status = 0;
        if (DWORD e = RunTarOnTapeSet(tape_name, set,
                                      {"--extract", "--read-full-records", "--blocking-factor=20",
                                       "--file=-", "--directory=" + args[2]},
                                      &status))
            return Fail(e, "reading the set");
        return status;
    }
    return Usage();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string tape;
    if (args.size() >= 2 && args[0] == "--tape") {
        tape = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    ExitProcess(Run(tape, args));
}
