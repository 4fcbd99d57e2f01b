// The base objects, threads and lists, and the task agents built on them,
// report their consistency failures and trace lines through these two calls,
// which fill the calling thread's error record and report it. Thread-safe.
#pragma once

#include "tqmisc/hssstatus.h"
#include "tqmisc/tqerror.h"

// A fatal report (event log, log file and trace); the process ends.
[[noreturn]] void HssFatal(LONG status, const char* text, const char* module, unsigned line);

// A trace report (flags 4): the log file, and the trace when tracing is on.
void HssTrace(LONG status, const char* text, const char* module, unsigned line);
