// The query engine's connection records and the one routine that runs a
// statement: DB-Library's handlers fill the record of the connection they
// concern, qeExecute runs a statement with the deadlock retry, and
// qeCheckResult turns a failure into a raised status or a fatal report.
// A record is used only by the thread holding its connection; the
// statistics counters are shared under their block's lock.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/dblib.h"
#include "platform/nttypes.h"
#include "tqmisc/qestatus.h"
#include "tqmisc/tqstring.h"
#include "tqqe/qeexcept.h"
#include "tqqe/qeschema.h"

// Deadlock retries of one statement, and their random wait.
constexpr DWORD QE_DEADLOCK_RETRIES = 100;
constexpr DWORD QE_DEADLOCK_WAIT_MIN_MS = 125;
constexpr DWORD QE_DEADLOCK_WAIT_SPAN_MS = 375;
// The statement timing block starts again after this many statements.
constexpr DWORD QE_TIMING_WINDOW = 250;
constexpr size_t QE_REPORT_SIZE = 4096;

// TraceOptions bits the engine reads.
constexpr DWORD QE_TRACE_STATEMENT = 0x4;
constexpr DWORD QE_TRACE_DESCRIPTION = 0x40;
constexpr DWORD QE_TRACE_TIMING = 0x40000;

struct CQEConnection {
    DWORD rowLimit = 0;
    BOOL resultsEnded = FALSE;
    BOOL quiet = FALSE;
    LONG severity = 0;
    LONG dbError = 0;
    LONG osError = 0;
    CQString dbErrorText;
    CQString osErrorText;
    LONG serverMessage = 0;
    LONG messageState = 0;
    LONG messageSeverity = 0;
    CQString serverMessageText;
    DBPROCESS* process = nullptr;
    LONG rowCount = 0;
    std::vector<std::string> messages;  // every server message of the statement
    WORD index = 0;
    BOOL inUse = FALSE;
    // Segments the work on this connection found or made, by their bytes:
    // the process learns them once the work commits (CQEProcess).
    std::vector<std::pair<std::string, DWORD>> segments;

    // At login: in use, every number 0, texts and messages empty.
    void Clear();
    // Before each statement: the numbers, texts and message list.
    void ClearStatement();
    QeDialect Dialect() const;
};

// DB-Library's handlers: they store into the pool's record of the process,
// else the calling thread's spare record.
int qeErrorHandler(DBPROCESS* process, int severity, int dberr, int oserr, const char* dberrstr,
                   const char* oserrstr);
int qeMessageHandler(DBPROCESS* process, DBINT number, int state, int severity, const char* text);

// The calling thread's spare record (made on first use).
CQEConnection* qeSpareConnection();

void qeExecute(CQEConnection* c, const char* text, const char* description, BOOL quiet);
void qeCheckResult(CQEConnection* c, RETCODE result, const char* description);
STATUS qeNextRow(CQEConnection* c);
void qeCancelRows(CQEConnection* c);
void qeDrainResults(CQEConnection* c);
// -1 is no limit. The limit cuts the rows of later SELECTs only.
void qeSetRowCount(CQEConnection* c, LONG count);

// The text of a DB-Library severity.
const char* qeSeverityText(LONG severity);

// How the deadlock retry waits: milliseconds for a random number 0..32767.
// Tests take the randomness out; the wait itself is on the layer's clock.
using QeRandomSource = int (*)();
void qeSetRandomSource(QeRandomSource source);
