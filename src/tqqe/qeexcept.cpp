#include "tqqe/qeexcept.h"

#include <cstdio>

void qeRaise(DWORD status, const char* message, const char* module, unsigned line) {
    // The trace line stands for the error record until the report module is in.
    std::fprintf(stderr, "%s(%u): %s\n", module, line, message);
    throw QueryEngineException(status, message);
}
