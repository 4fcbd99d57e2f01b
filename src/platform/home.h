// The runtime home: the one folder under which every file the running system
// owns lives (registry, secrets, event log, circular log, pipes, drives,
// embedded databases, media). Resolved from TESSARD_HOME on each call, so a
// test may point a process at a fresh home. Thread-safe.
#pragma once

#include <string>

#include "platform/nttypes.h"

// The home folder: TESSARD_HOME, else /var/lib/tessard for root, else
// ~/.local/share/tessard. No trailing slash.
std::string TessardHome();

// A path below the home ("registry.db", "pipe/zepadmin").
std::string HomePath(const std::string& relative);

// Creates the home and its folders (secrets/ with mode 0700). Returns a Win32
// error; ERROR_SUCCESS when everything exists.
DWORD EnsureHome();

// The computer name: the host name's first label, upper-case, at most 15
// characters.
std::string ComputerName();
