/*
 * Runs a command to its end and turns a failed start into a nonzero Win32 error.
 */
#include "tqmisc/runconsole.h"

#include "platform/errors.h"
#include "platform/process.h"
#include "platform/sync.h"

LONG RunCommandInConsole(const char* commandLine, const char*, DWORD* exitCode) {
    if (!commandLine) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    DWORD code = 0;
    if (!RunCommandText(commandLine, INFINITE, &code)) {
        const DWORD error = GetLastError();
        // A last error of 0 would read as success to the caller.
        return static_cast<LONG>(error ? error : ERROR_GEN_FAILURE);
    }
    if (exitCode) *exitCode = code;
    return 0;
}
