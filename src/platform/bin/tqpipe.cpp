// tqpipe: one transaction on a local message pipe, for people and tests:
//   tqpipe call NAME HEX [REPLYSIZE]
// sends the bytes given in hexadecimal as one message and prints the reply
// in hexadecimal on one line. REPLYSIZE (default 4096) is the reply buffer; a
// longer reply is printed cut and fails with ERROR_MORE_DATA. A failure
// prints its Win32 error and ends with it as the exit code (255 above 254).
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/pipes.h"

namespace {

int Usage() {
    std::fprintf(stderr, "usage: tqpipe call NAME HEX [REPLYSIZE]\n");
    return 1;
}

// Two hexadecimal digits per byte and nothing else: strtoul alone would take
// a sign or a blank ("-1", " 1") as part of a byte.
bool ParseHex(const std::string& text, std::vector<BYTE>* out) {
    if (text.size() % 2 != 0) return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    for (size_t i = 0; i < text.size(); i += 2)
        out->push_back(static_cast<BYTE>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return true;
}

// A reply size of decimal digits only.
long ParseSize(const std::string& text) {
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stol(text);
}

int ExitCodeFor(DWORD error) {
    return error == 0 ? 0 : error <= 254 ? static_cast<int>(error) : 255;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5 || std::string(argv[1]) != "call") return Usage();
    std::vector<BYTE> request;
    if (!ParseHex(argv[3], &request)) {
        std::fprintf(stderr, "tqpipe: not hexadecimal bytes: %s\n", argv[3]);
        return 1;
    }
    const long size = argc == 5 ? ParseSize(argv[4]) : 4096;
    if (size <= 0 || size > (1 << 24)) return Usage();
    std::vector<BYTE> reply(static_cast<size_t>(size));
    DWORD read = 0;
    const BOOL ok =
        CallNamedPipeA(argv[2], request.data(), static_cast<DWORD>(request.size()), reply.data(),
                       static_cast<DWORD>(reply.size()), &read, NMPWAIT_WAIT_FOREVER);
    const DWORD error = ok ? 0 : GetLastError();
    if (ok || error == ERROR_MORE_DATA) {
        for (DWORD i = 0; i < read; ++i) std::printf("%02x", reply[i]);
        std::printf("\n");
    }
    if (!ok) {
        std::fprintf(stderr, "tqpipe: error %lu: %s\n", static_cast<unsigned long>(error),
                     Win32ErrorText(error).c_str());
    }
    return ExitCodeFor(error);
}
