#include "tqmisc/hssreport.h"

#include <cstdlib>

void HssFatal(LONG status, const char* text, const char* module, unsigned line) {
    ErrorRecord* record = ErrorThreadRecord();
    ErrorSet(record, status, text, module, static_cast<int>(line));
    ErrorReport(record, ERR_ALL, 1);
    // A fatal report ends the process; should it ever come back, end it here.
    std::abort();
}

void HssTrace(LONG status, const char* text, const char* module, unsigned line) {
    ErrorRecord* record = ErrorThreadRecord();
    ErrorSet(record, status, text, module, static_cast<int>(line));
    ErrorReport(record, ERR_TRACE, 0);
}
