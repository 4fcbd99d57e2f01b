// The circular log file: a 900-byte header with a banner and the number of
// the next record, then records 0 to 1111 of 900 bytes each, overwritten in
// turn. Every error report writes one record. Callers hold ErrorControl's
// log-file lock; the file is opened without sharing, so other processes stay
// out while a record is written.
#pragma once

#include <string>

#include "platform/nttypes.h"

struct ErrorRecord;

constexpr DWORD kLogRecordSize = 900;
constexpr DWORD kLogRecords = 1112;  // records 0 to 1111
constexpr DWORD kLogNumberOffset = 301;
constexpr DWORD kLogNumberSize = 18;  // "%8d  %s" with HH:MM:SS

// The log's path: TESSARD_HOME/log/ and the file name of ImagePath (the
// running program's own name while ImagePath is empty), a three-letter
// extension replaced by "LOG", else ".LOG" appended.
std::string TqLogPath();
// The file name alone, by that rule ("TESSARD.EXE" gives "TESSARD.LOG").
std::string TqLogFileName(const std::string& image_path);

// Writes one record to the log at `path` (TqLogPath(), read by the caller
// before it takes its locks); a log that cannot be opened is skipped
// silently. Requires: ErrorControl.logFileLock held.
void TqLogWrite(const std::string& path, const ErrorRecord& record, DWORD thread_id);
