/*
 * Writes fatal and trace reports to standard error as module, line, text and the status's wording.
 * HssFatal then aborts the process, while HssTrace returns to its caller.
 */
#include "hss/hssreport.h"

#include <cstdio>
#include <cstdlib>

namespace {
const char* StatusText(DWORD status) {
    switch (status) {
        case HSS_STATUS_GENERAL_ERROR:
            return "General HSM Error";
        case HSS_STATUS_NO_MEMORY:
            return "Server has run out of Memory";
        case HSS_STATUS_ASSERT_FAILED:
            return "Assert Failed";
    }
    // Other codes leave nothing after the last colon.
    return "";
}
}  // namespace

void HssFatal(DWORD status, const char* text, const char* module, unsigned line) {
    // Flushed first because abort need not write out buffered output.
    std::fflush(stdout);
    std::fprintf(stderr, "%s(%u): %s: %s\n**** Tessard Server Crashed  ****\n", module, line, text,
                 StatusText(status));
    std::fflush(stderr);
    std::abort();
}

void HssTrace(DWORD status, const char* text, const char* module, unsigned line) {
    std::fprintf(stderr, "%s(%u): %s: %s\n", module, line, text, StatusText(status));
}
