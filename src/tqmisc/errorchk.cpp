/*
 * Each check returns quietly when its value passes and otherwise hands a status and a fixed text
 * to one shared routine, which fills the calling thread's error record and then reports it.
 */
#include "tqmisc/errorchk.h"

#include "platform/errors.h"
#include "tqmisc/tqerror.h"

namespace {

void Fatal(LONG status, const char* text, const char* file, int line) {
    ErrorRecord* record = ErrorThreadRecord();
    ErrorSet(record, status, text, file, line);
    ErrorReport(record, ERR_ALL, 1);
}

}  // namespace

void CheckTrue(long value, const char* file, int line) {
    if (value == 0) Fatal(0, "Failure", file, line);
}

void* CheckNotNull(void* pointer, const char* file, int line) {
    // The system error is read before Fatal runs, so nothing called there can change it first.
    if (pointer == nullptr) Fatal(static_cast<LONG>(GetLastError()), "Null result", file, line);
    return pointer;
}

void CheckRpcStatus(LONG status, const char* file, int line) {
    if (status != 0) Fatal(status, "RPC error", file, line);
}

void CheckSystemCall(LONG status, const char* file, int line) {
    if (status != 0) Fatal(status, "System Call Failure", file, line);
}

void CheckInternal(LONG status, const char* file, int line) {
    if (status != 0) Fatal(status, "internal failure", file, line);
}
