// Check helpers: a failed check is a fatal error report (flags 7) naming the
// caller's source file and line, so the process ends there. Thread-safe.
#pragma once

#include "platform/nttypes.h"

// value zero: fatal "Failure" (no status).
void CheckTrue(long value, const char* file, int line);
// A null pointer: fatal "Null result" with the thread's last system error.
void* CheckNotNull(void* pointer, const char* file, int line);
// A non-zero status: fatal "RPC error", "System Call Failure" or
// "internal failure" with that status.
void CheckRpcStatus(LONG status, const char* file, int line);
void CheckSystemCall(LONG status, const char* file, int line);
void CheckInternal(LONG status, const char* file, int line);

template <class T>
T* CheckNotNull(T* pointer, const char* file, int line) {
    return static_cast<T*>(CheckNotNull(static_cast<void*>(pointer), file, line));
}
