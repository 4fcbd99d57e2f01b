// Random bytes from the kernel's random source, as NT's RtlGenRandom gives
// them. Thread-safe.
#pragma once

#include "platform/nttypes.h"

// Fills `buffer` with `length` random bytes; FALSE with the last error set
// when the source cannot be read.
BOOL RtlGenRandom(void* buffer, DWORD length);
