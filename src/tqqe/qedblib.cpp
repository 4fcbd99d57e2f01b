/*
 * Runs SQL statements through DB-Library calls and turns their failures into engine statuses or
 * reports. The library's error and message handlers file what they are told in the connection's
 * record, and qeCheckResult later judges a FAIL by that record. So the record has to be cleared
 * before each run, which qeExecute does, along with the retry of deadlocks outside a transaction.
 * After qeExecute the caller steps through rows with qeNextRow, or ends early with qeCancelRows or
 * qeDrainResults. Statement statistics are shared by all connections and updated under a lock when
 * a sample is added.
 */
#include "tqqe/qedblib.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>

#include "platform/sync.h"
#include "tqmisc/settings.h"
#include "tqmisc/stopwatch.h"
#include "tqmisc/tqerror.h"
#include "tqmisc/tqstats.h"
#include "tqqe/qeprocess.h"

namespace {

// Reports of this layer name the module the engine's statements come from.
constexpr const char* MODULE = "qesql";

// Yields 0 to 32767, the range the wait formula in qeExecute divides by. Each thread has its own
// engine, so no lock is needed.
int DefaultRandom() {
    thread_local std::minstd_rand engine(std::random_device{}());
    return static_cast<int>(engine() % 32768);
}
// Atomic because the source can be replaced while other threads are in qeExecute.
std::atomic<QeRandomSource> randomSource{DefaultRandom};

// Finds the record a handler should write to. A null or unregistered process falls back to the
// thread's spare record, so the result is never null and the handlers need no check.
CQEConnection* RecordOf(DBPROCESS* process) {
    CQEConnection* c = process && qeProcess ? qeProcess->FindConnection(process) : nullptr;
    return c ? c : qeSpareConnection();
}

void Trace(const char* format, const char* a, long b = 0) {
    ErrorPrintf(ErrorThreadRecord(), 0, ERR_TRACE, 0, MODULE, __LINE__, format, a, b);
}

[[noreturn]] void Raise(DWORD status, const char* message, unsigned line) {
    qeRaise(status, message, MODULE, line);
}

}  // namespace

// Prepares the record for a new user. The process pointer is only forgotten, not closed, so the
// process has to be assigned after this call.
void CQEConnection::Clear() {
    quiet = FALSE;
    inUse = TRUE;
    severity = dbError = osError = 0;
    serverMessage = messageState = messageSeverity = 0;
    dbErrorText = "";
    osErrorText = "";
    serverMessageText = "";
    messages.clear();
    process = nullptr;
    rowCount = 0;
    resultsEnded = FALSE;
}

// Forgets the last statement's outcome but keeps the process, the quiet flag and the row limit.
// Without this, qeCheckResult could judge a new failure by an old message number.
void CQEConnection::ClearStatement() {
    severity = dbError = osError = 0;
    serverMessage = messageState = messageSeverity = 0;
    dbErrorText = "";
    osErrorText = "";
    serverMessageText = "";
    messages.clear();
    rowCount = 0;
    resultsEnded = FALSE;
}

// A record with no process answers Sqlite.
QeDialect CQEConnection::Dialect() const {
    return process && dbdialect(process) == DbDialect::Postgres ? QeDialect::Postgres
                                                                : QeDialect::Sqlite;
}

CQEConnection* qeSpareConnection() {
    thread_local CQEConnection spare;
    return &spare;
}

// Only records the error. Returning INT_CANCEL makes the failing library call come back with FAIL,
// and the decision is then taken by qeCheckResult.
int qeErrorHandler(DBPROCESS* process, int severity, int dberr, int oserr, const char* dberrstr,
                   const char* oserrstr) {
    CQEConnection* c = RecordOf(process);
    c->severity = severity;
    c->dbError = dberr;
    c->osError = oserr;
    c->dbErrorText = dberrstr ? dberrstr : "";
    c->osErrorText = oserrstr ? oserrstr : "";
    return INT_CANCEL;
}

int qeMessageHandler(DBPROCESS* process, DBINT number, int state, int severity, const char* text) {
    CQEConnection* c = RecordOf(process);
    c->messages.emplace_back(text ? text : "");
    // A context change is kept in the list but must not replace the number and text of a real
    // error, since qeCheckResult decides by serverMessage.
    if (number != DBMSG_CONTEXT_CHANGED) {
        c->serverMessage = number;
        c->messageState = state;
        c->messageSeverity = severity;
        c->serverMessageText = text ? text : "";
    }
    return 0;
}

const char* qeSeverityText(LONG severity) {
    static const char* const texts[] = {
        "informational, non-error",
        "user error",
        "non-fatal error",
        "Error in DB-LIBRARY data conversion",
        "The SQL Server has returned an error flag",
        "Timeout on SQL Server",
        "coding error in Tessard Server",
        "running out of resources - the DBPROCESS may be dead",
        "failure in communication with Server - the DBPROCESS is dead",
        "fatal error - the DBPROCESS is dead",
        "internal software error  - notify MicroSoft Technical Supprt",
    };
    // Severities count from 1 and the array from 0: severity 2 gives texts[1], "user error".
    // Values outside 1 to 11 get the fallback text.
    return severity >= 1 && severity <= 11 ? texts[severity - 1] : "undocumented message state";
}

void qeSetRandomSource(QeRandomSource source) {
    randomSource = source ? source : DefaultRandom;
}

// Returns at once unless the result is FAIL. Recognised failures are raised as statuses; the
// others are assembled into one report from whatever the handlers recorded. Control can return to
// the caller, which must still handle its FAIL.
void qeCheckResult(CQEConnection* c, RETCODE result, const char* description) {
    if (result != FAIL) return;
    if (c->dbError == SQLESMSG && c->serverMessage == 106)
        Raise(QE_TOO_COMPLEX, "Query too complex", __LINE__);
    if (c->dbError == SQLESMSG && c->serverMessage == DBMSG_BAD_COLUMN)
        Raise(QE_INVALID_INPUT, "Bad propery name", __LINE__);
    // Values a client sent that the backend cannot take (a number out of an
    // int's range, bytes that are no text) are bad input, not a reason to
    // end the server.
    if (c->dbError == SQLESMSG && c->serverMessage == DBMSG_CONVERSION)
        Raise(QE_INVALID_INPUT, "Bad value", __LINE__);
    if (c->dbError == SQLESMSG && c->serverMessage == DBMSG_NO_BEGIN)
        Raise(QE_NO_BEGIN, "rolback failed", __LINE__);
    if (c->dbError == 0 && c->serverMessage == DBMSG_DEADLOCK) return;
    if (c->dbError == SQLETIME) Raise(QE_TIMED_OUT, "Query timed-out", __LINE__);
    if (c->dbError == SQLESMSG && c->serverMessage == DBMSG_DATABASE_FULL)
        Raise(QE_DATABASE_FULL, "Database is full", __LINE__);

    std::string text = description ? description : "";
    const char* command = c->process ? dbcmdtext(c->process) : "";
    char line[QE_REPORT_SIZE];
    if (command && *command) text += std::string("\n\tSQL statement:\n\t\t") + command;
    if (c->serverMessage != 0) {
        std::snprintf(line, sizeof line, "\tSQL Server message %ld:\n\t    %s\n",
                      static_cast<long>(c->serverMessage), c->serverMessageText.GetText());
        text += line;
        for (const std::string& m : c->messages) {
            std::snprintf(line, sizeof line, "\t%s\n", m.c_str());
            text += line;
        }
    }
    if (c->severity != 0) {
        std::snprintf(line, sizeof line, "\tSQL Server severity %ld: %s",
                      static_cast<long>(c->severity), qeSeverityText(c->severity));
        text += line;
    }
    // SQLESMSG only says that the server sent a message, which is already in the report. A library
    // text equal to the server's is left out for the same reason.
    if (c->dbError != SQLESMSG &&
        std::strcmp(c->dbErrorText.GetText(), c->serverMessageText.GetText()) != 0) {
        std::snprintf(line, sizeof line, "\n\tSQL Server exception %ld: %s",
                      static_cast<long>(c->dbError), c->dbErrorText.GetText());
        text += line;
    }
    if (*c->osErrorText.GetText()) {
        std::snprintf(line, sizeof line, "\n\tOperating System message %ld: %s",
                      static_cast<long>(c->osError), c->osErrorText.GetText());
        text += line;
    }
    // Cuts the text to leave room for a terminating zero within QE_REPORT_SIZE.
    if (text.size() >= QE_REPORT_SIZE) text.resize(QE_REPORT_SIZE - 1);
    ErrorPrintf(ErrorThreadRecord(), 0, ERR_ALL, c->quiet ? 0 : 1, MODULE, __LINE__, "%s\n\t%s",
                text.c_str(), description ? description : "");
}

// Sends one statement and leaves its first result set ready for qeNextRow. With quiet, a failed
// execution simply returns and the caller has to look in the record; a failed dbcmd and a deadlock
// inside a transaction are still handled as errors.
void qeExecute(CQEConnection* c, const char* text, const char* description, BOOL quiet) {
    if (TraceOn(QE_TRACE_DESCRIPTION)) Trace("%s", description);
    if (TraceOn(QE_TRACE_STATEMENT)) Trace("%s", text);
    ++SqlStatistics.SqlCommands;
    c->quiet = quiet;
    c->ClearStatement();
    Stopwatch watch;
    watch.Start(STOPWATCH_MILLISECONDS);
    // The timing is taken on every way out, a raised status included.
    struct Timing {
        Stopwatch& watch;
        const char* text;
        // The sample covers deadlock waits and reruns too, but not the fetching of rows, which
        // happens after qeExecute returns.
        ~Timing() {
            DWORD ms = watch.Stop();
            {
                StatsGuard guard(SqlStatistics.lock);
                // Starts a fresh window once enough samples are counted. The minimum restarts at
                // the largest DWORD so that the next sample replaces it.
                if (SqlStatistics.SqlCmd.Cnt >= QE_TIMING_WINDOW) {
                    SqlStatistics.SqlCmd.Cnt = 0;
                    SqlStatistics.SqlCmd.TotTime = 0;
                    SqlStatistics.SqlCmd.MaxTime = 0;
                    SqlStatistics.SqlCmd.MinTime = 0xFFFFFFFF;
                }
                StatsAddSample(watch, SqlStatistics.SqlCmd);
            }
            if (TraceOn(QE_TRACE_TIMING))
                ErrorPrintf(ErrorThreadRecord(), 0, ERR_TRACE_LOG, 0, MODULE, __LINE__,
                            "%s\n\t%5ld milliseconds", text, static_cast<long>(ms));
        }
    } timing{watch, text};

    // dbcmd appends to the command buffer, so leftover text would otherwise run together with this
    // statement.
    dbfreebuf(c->process);
    RETCODE rc = dbcmd(c->process, text);
    if (rc == FAIL) qeCheckResult(c, rc, description);
    for (DWORD retries = 0;; ++retries) {
        rc = dbsqlexec(c->process);
        if (rc != FAIL) break;
        bool deadlock = c->dbError == SQLESMSG && c->serverMessage == DBMSG_DEADLOCK;
        if (deadlock && dbintransaction(c->process)) {
            // The server rolled the whole transaction back: running this one
            // statement again would lose the earlier ones and commit the
            // rest alone. The caller's handler rolls back and may retry.
            ++SqlStatistics.SqlDeadlocks;
            ErrorPrintf(ErrorThreadRecord(), 0, ERR_ALL, 0, MODULE, __LINE__,
                        "SQL Deadlock inside a transaction: %s is given up", description);
            Raise(QE_TIMED_OUT, "Deadlock inside a transaction", __LINE__);
        }
        if (deadlock && retries < QE_DEADLOCK_RETRIES) {
            // A statement counts as one deadlock however often it is rerun, while each rerun
            // counts as a retry.
            if (retries == 0) ++SqlStatistics.SqlDeadlocks;
            ++SqlStatistics.SqlRetries;
            int r = randomSource.load()();
            // Scales the random number to a wait between the minimum and the minimum plus the
            // span: 0 gives the minimum, 32767 the full sum. Varying waits keep the colliding
            // sessions from meeting again in step.
            DWORD ms =
                static_cast<DWORD>(static_cast<double>(r) / 32767.0 * QE_DEADLOCK_WAIT_SPAN_MS) +
                QE_DEADLOCK_WAIT_MIN_MS;
            ErrorPrintf(ErrorThreadRecord(), 0,
                        Settings::Database::Noisy.GetBool() ? ERR_ALL : ERR_TRACE_LOG, 0, MODULE,
                        __LINE__, "SQL Deadlock: delaying for %ld milliseconds",
                        static_cast<long>(ms));
            Sleep(ms);
            // The statement's own failure texts go; the buffer still holds it.
            c->ClearStatement();
            continue;
        }
        if (quiet) break;
        // A deadlock past its retries is reported as the failure it is.
        if (deadlock) c->dbError = SQLESMSG;
        qeCheckResult(c, rc, description);
        break;
    }
    // Reached with FAIL when quiet, or when qeCheckResult returned; there are no results to ask
    // for.
    if (rc == FAIL) return;
    rc = dbresults(c->process);
    if (rc == FAIL && !quiet) qeCheckResult(c, rc, description);
}

// Passes on the library's status and counts only regular rows. With three rows, the fourth call
// returns NO_MORE_ROWS and rowCount stays 3. resultsEnded keeps the count from being traced again
// on further calls.
STATUS qeNextRow(CQEConnection* c) {
    STATUS s = dbnextrow(c->process);
    if (s == NO_MORE_ROWS) {
        if (!c->resultsEnded && TraceOn(QE_TRACE_STATEMENT | QE_TRACE_TIMING))
            ErrorPrintf(ErrorThreadRecord(), 0, ERR_TRACE, 0, MODULE, __LINE__, "row count: %d",
                        static_cast<int>(c->rowCount));
        c->resultsEnded = TRUE;
    } else if (s == REG_ROW) {
        ++c->rowCount;
    }
    return s;
}

void qeCancelRows(CQEConnection* c) {
    if (!c->resultsEnded && TraceOn(QE_TRACE_STATEMENT | QE_TRACE_TIMING))
        ErrorPrintf(ErrorThreadRecord(), 0, ERR_TRACE, 0, MODULE, __LINE__,
                    "row count: %d -- query canceled", static_cast<int>(c->rowCount));
    c->resultsEnded = TRUE;
    // Discards the unread rows of the current result set only; qeDrainResults is the one that goes
    // through later sets as well.
    dbcanquery(c->process);
}

// Reads and drops all remaining rows of every result set, without adding to rowCount. A failure
// ends the loop just as the last set does and is not reported.
void qeDrainResults(CQEConnection* c) {
    for (;;) {
        while (dbnextrow(c->process) == REG_ROW) {
        }
        if (dbresults(c->process) != SUCCEED) break;
    }
    c->resultsEnded = TRUE;
}

// Limits the rows of later statements; -1 becomes 0, which lifts the limit. Nothing is sent when
// the limit is already in force. Otherwise this runs a statement of its own and so wipes the
// previous one's row count and messages.
void qeSetRowCount(CQEConnection* c, LONG count) {
    DWORD n = count == -1 ? 0 : static_cast<DWORD>(count);
    if (n == c->rowLimit) return;
    c->rowLimit = n;
    char text[32];
    std::snprintf(text, sizeof text, "set rowcount %lu", static_cast<unsigned long>(n));
    qeExecute(c, text, "set row limit", FALSE);
}
