// RunCommandInConsole: runs a command text the system builds (a format, a
// copy, a backup) and waits for its exit code. Used by the drives and the
// volume commands of the storage manager. Thread-safe.
#pragma once

#include "platform/nttypes.h"

// Runs the command line through the platform's command map, which splits it
// into arguments without any shell (see process.h), waits for it without a
// time limit and passes back its exit code. NT opens a console window with
// the title; here the command shares the server's console and the title is
// not shown. 0, or the Win32 error when the command could not be started.
LONG RunCommandInConsole(const char* commandLine, const char* title, DWORD* exitCode);
