// The command map's xcopy: a copy of a folder tree (or of one file) made in
// this process, never by a shell or an outside program. Used by the volume
// copy and backup commands through RunCommandText. Thread-safe: nothing is
// shared between calls.
#pragma once

#include <string>
#include <vector>

#include "platform/nttypes.h"

// xcopy's exit codes.
constexpr DWORD XCOPY_OK = 0;
constexpr DWORD XCOPY_INIT_ERROR = 4;   // bad arguments, no source, no room
constexpr DWORD XCOPY_WRITE_ERROR = 5;  // a copy or its verification failed

// `xcopy SRC DST [/E] [/S] [/I] [/F] [/V] [/Y]` with NT paths. A folder is
// copied into the folder DST (made, with any missing folder above it, as /I
// says), its files only, or with /S its sub-folders too, and with /E the
// empty ones as well; a file goes to DST, or into it when DST is a folder.
// Files keep their last-write and last-access times and are overwritten
// without asking (a name is matched without regard to case); the source's
// access times are left as they were. /V compares every copy with its
// source. Every file and folder written is flushed before the copy ends with
// 0. Each file copied is named on standard output ("SRC -> DST" with /F),
// then "N File(s) copied"; failures go to standard error.
DWORD XcopyCommand(const std::vector<std::string>& args);
