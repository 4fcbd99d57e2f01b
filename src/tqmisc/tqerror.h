// Status codes, their texts, and error reports: each thread's ErrorRecord,
// the one ErrorControl with the reporting settings and locks, ErrorSet /
// ErrorReport / ErrorPrintf, thread naming, the TraceOptions mask and the
// fatal report. Used by every module of the server. Thread-safe: records are
// per thread; ErrorControl's sinks each have their own lock.
#pragma once

#include <atomic>

#include "platform/nttypes.h"
#include "platform/sync.h"
#include "tqmisc/hssstatus.h"
#include "tqmisc/qestatus.h"
#include "tqmisc/tqstatus.h"

// ---- Status codes --------------------------------------------------------
// Their names and texts: tqstatus.h, hssstatus.h and qestatus.h.

// The event-log message of every report; its one insertion is the text.
constexpr DWORD TQ_MSG_REPORT = 0xC0001001u;
// Message-table ids of jukebox sense conditions: this base plus
// (sense key << 16) + (additional sense code << 8) + qualifier.
constexpr DWORD TQ_MSG_SENSE_BASE = 0xC1000000u;

// The server's string-table text for a status, or null.
const char* TqStringText(LONG status);
// The server's message-table text for an id as stored (with its line
// breaks, without the closing CR LF), or null.
const char* TqMessageText(DWORD id);

// ---- Records --------------------------------------------------------------

constexpr size_t kErrorTextSize = 800;  // 799 characters kept
constexpr size_t kErrorFileSize = 260;
constexpr size_t kErrorStampSize = 9;     // "MM/DD/YY", "HH:MM:SS"
constexpr size_t kThreadNameSize = 64;    // 63 characters kept
constexpr size_t kErrorPrintfSize = 901;  // 900 characters kept

constexpr DWORD TQ_EVENT_ERROR = 1;
constexpr DWORD TQ_EVENT_INFORMATION = 4;

// One per thread, zero-filled when the thread starts.
struct ErrorRecord {
    char text[kErrorTextSize];
    char file[kErrorFileSize];
    LONG line;
    char date[kErrorStampSize];
    char time[kErrorStampSize];
    char threadName[kThreadNameSize];
    DWORD object;
    DWORD eventType;
};

// The calling thread's record.
ErrorRecord* ErrorThreadRecord();

// ---- Control --------------------------------------------------------------

// Report flags of ErrorReport.
constexpr DWORD ERR_EVENTLOG = 1;
constexpr DWORD ERR_LOG = 2;  // the log file gets every report; kept for callers
constexpr DWORD ERR_TRACE = 4;
constexpr DWORD ERR_TRACE_LOG = 6;
constexpr DWORD ERR_ALL = 7;

constexpr int kCrashNullWrite = 0;
constexpr int kCrashDebugBreak = 1;
constexpr int kCrashAbort = 2;

constexpr int kTraceEnabled = 0;
constexpr int kTraceBoth = 1;
constexpr int kTraceDisabled = 2;

// Command bits of the TraceOptions mask.
constexpr DWORD TRACE_CMD_EXIT = 0x08000000u;
constexpr DWORD TRACE_CMD_HEAP_DUMP = 0xF0000000u;

// Where trace lines go: standard error, or a file opened for appending.
struct TraceStream {
    bool isStderr = false;
    HANDLE file = nullptr;
};

struct ErrorControlBlock {
    ErrorControlBlock();
    CRITICAL_SECTION eventLogLock;
    CRITICAL_SECTION logFileLock;
    CRITICAL_SECTION traceLock;
    CRITICAL_SECTION fatalLock;
    // Written once at set-up while other threads may already report.
    std::atomic<int> suppressTimestamps{1};
    std::atomic<int> crashMode{kCrashNullWrite};
    std::atomic<int> traceMode{kTraceDisabled};
    std::atomic<TraceStream*> traceStream{nullptr};
    std::atomic<TraceStream*> secondTraceStream{nullptr};
    std::atomic<int> initialised{0};
};
extern ErrorControlBlock ErrorControl;

// The trace option mask, read by every thread before it writes a trace line.
extern std::atomic<DWORD> TraceOptions;
inline bool TraceOn(DWORD bits) {
    return (TraceOptions.load(std::memory_order_relaxed) & bits) != 0;
}

// The event source reports are written under (the service core sets it from
// its command line); "BelvoraneImaging" until then.
void ErrorSetEventSource(const char* name);
const char* ErrorEventSource();

// ---- Operations -------------------------------------------------------------
// Each takes the calling thread's own record; a null record returns 0.

// Names the thread ("SYSTEM" for a null format); the first call sets up
// ErrorControl from the Debug settings. Re-reads TraceOptions and acts on its
// command bits. A name of 64 characters or more is a fatal report.
int ErrorSetThreadName(ErrorRecord* record, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Sets ErrorControl up without the Debug settings (no trace, timestamps
// suppressed) and names the thread "ADMIN".
int ErrorSetAdminThread(ErrorRecord* record);
int ErrorSetObject(ErrorRecord* record, DWORD object);
// Fills the record: text (cut to 799 characters) with ": " and the status
// text appended unless status is 0 or -1; source file, line and local time
// unless timestamps are suppressed.
int ErrorSet(ErrorRecord* record, LONG status, const char* text, const char* file, int line);
int ErrorSetText(ErrorRecord* record, const char* text);
// Appends ": " and the status's text; 0 when the number form "%ld (0x%x)" was
// used or the status is 0 or -1.
int ErrorAppendCodeText(ErrorRecord* record, LONG status);
int ErrorClearText(char* text);
// Writes the record to the event log (flag 1), the circular log (always) and
// the trace (flag 4). A fatal report keeps the fatal lock for ever, so every
// later report of any thread blocks, and ends the process by the crash mode.
int ErrorReport(ErrorRecord* record, DWORD flags, int fatal);
int ErrorPrintf(ErrorRecord* record, LONG status, DWORD flags, int fatal, const char* file,
                int line, const char* format, ...) __attribute__((format(printf, 7, 8)));

// The status text ErrorAppendCodeText would append, into `out` (size bytes).
// Returns 1 when a table had it, 0 for the number form.
int ErrorStatusText(LONG status, char* out, size_t size);
