/*
 * Records and reports the refusal before throwing, since the exception carries only status and
 * message, not module or line.
 */
#include "tqqe/qeexcept.h"

#include "tqmisc/tqerror.h"

void qeRaise(DWORD status, const char* message, const char* module, unsigned line) {
    ErrorRecord* record = ErrorThreadRecord();
    ErrorSet(record, 0, message, module, static_cast<int>(line));
    ErrorReport(record, ERR_TRACE, 0);
    throw QueryEngineException(status, message);
}
