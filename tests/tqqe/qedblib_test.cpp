// The engine's statement runner on the embedded database: the failure
// mapping, the composed report, quiet statements, the row limit, the
// handlers' message fields and transactions at hand-out.
#include "tqqe/qedblib.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/clock.h"
#include "platform/dblib.h"
#include "support/qe_database.h"
#include "support/test_home.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqlog.h"
#include "tqmisc/tqstats.h"
#include "tqqe/qeprocess.h"
#include "tqqe/qeschema.h"
#include "tqqe/qesearch.h"

namespace {

// The tests run SQL through qeExecute and qeNextRow on an embedded SQLite database, then read the
// outcome from the returned status, the connection's message record, the statement counter or the
// log file. The fixture prepares the database and a pool size but does not connect, so a test can
// still change settings before it calls qeConnect. A QeConnectionGuard then hands out connections
// and gives them back before TearDown disconnects. The last tests call the message handlers and
// text lookups directly and need no pool.
std::string Log() {
    return Slurp(TqLogPath());
}

class QeDbLib : public HomeTest {
  protected:
    void SetUp() override {
        OpenServiceInstance("TessardTest");
        std::string error;
        ASSERT_EQ(UseEmbeddedEngineDatabase("qe", &error), ERROR_SUCCESS) << error;
        // Two is the smallest pool that qeConnect accepts, and the number must be set before a
        // test connects.
        Settings::Database::ConnectionCount.SetNumber(2);
    }
    void TearDown() override {
        // Null when the test never connected. qeDisconnect closes the pool but leaves the object,
        // so it has to come before the delete.
        if (qeProcess) {
            qeDisconnect();
            delete qeProcess;
        }
    }
    // A failure raised by the statement or while fetching rows comes back as the return value,
    // because both happen inside qeCatch. The rows are read to the end so that the connection can
    // take the next statement.
    static DWORD Run(CQEConnection* c, const char* sql, BOOL quiet = FALSE) {
        return qeCatch([&] {
            qeExecute(c, sql, "test statement", quiet);
            while (qeNextRow(c) == REG_ROW) {
            }
            return DWORD{0};
        });
    }
};

TEST_F(QeDbLib, MappedFailuresRaiseTheirStatuses) {
    ASSERT_EQ(qeConnect(nullptr, nullptr, TRUE), 0u);
    QeConnectionGuard c;
    struct Case {
        const char* sql;
        DWORD status;
    } cases[] = {
        {"SELECT nosuch FROM document", QE_INVALID_INPUT},  // 207
        {"ROLLBACK TRANSACTION", QE_NO_BEGIN},              // 3903
        {"SELECT uniqueID FROM document", 0},
    };
    for (const Case& k : cases) EXPECT_EQ(Run(c[0], k.sql), k.status) << k.sql;
    // A full database: the file may not grow past its present pages.
    ASSERT_EQ(Run(c[0], "PRAGMA max_page_count = 1"), 0u);
    EXPECT_EQ(Run(c[0],
                  "INSERT INTO segmentChunk (segmentID, sequenceNumber, value) VALUES "
                  "(1, 1, randomblob(200000))"),
              QE_DATABASE_FULL);
}

TEST_F(QeDbLib, AQuietFailureStaysInTheRecord) {
    ASSERT_EQ(qeConnect(nullptr, nullptr, TRUE), 0u);
    QeConnectionGuard c;
    ASSERT_EQ(Run(c[0], "INSERT INTO document (uniqueID) VALUES (X'01')"), 0u);
    // With quiet set, the duplicate key still returns 0, so a caller learns of it only from the
    // connection's record.
    EXPECT_EQ(Run(c[0], "INSERT INTO document (uniqueID) VALUES (X'01')", TRUE), 0u);
    EXPECT_EQ(c[0]->serverMessage, DBMSG_DUPLICATE_KEY);
    EXPECT_EQ(c[0]->dbError, SQLESMSG);
    ASSERT_EQ(c[0]->messages.size(), 1u);
    EXPECT_NE(c[0]->messages[0].find("duplicate key"), std::string::npos);
}

TEST_F(QeDbLib, AnUnmappedFailureIsAFatalComposedReport) {
    ASSERT_EQ(qeConnect(nullptr, nullptr, TRUE), 0u);
    QeConnectionGuard c;
    ASSERT_EQ(Run(c[0], "INSERT INTO document (uniqueID) VALUES (X'01')"), 0u);
    // The statement runs in the death test's child process, so its report is read back from the
    // log file.
    EXPECT_DEATH(Run(c[0], "INSERT INTO document (uniqueID) VALUES (X'01')"), "");
    std::string log = Log();
    EXPECT_NE(log.find("test statement\n\tSQL statement:\n\t\tINSERT INTO document (uniqueID) "
                       "VALUES (X'01')\tSQL Server message 2601:\n\t    Cannot insert duplicate"),
              std::string::npos);
    EXPECT_NE(log.find("\tSQL Server severity 5: The SQL Server has returned an error flag"),
              std::string::npos);
}

TEST_F(QeDbLib, EndlessDeadlocksEndTheProcessAfterTheRetries) {
    ASSERT_EQ(qeConnect(nullptr, nullptr, TRUE), 0u);
    // The retry delay is drawn from this source: 32767 gives the 500 milliseconds expected below,
    // while 0 gives 125 in the concurrency test.
    qeSetRandomSource([] { return 32767; });
    LOGINREC* login = dblogin();
    DBPROCESS* holder = dbopen(login, "");
    dbfreelogin(login);
    ASSERT_EQ(dbuse(holder, "qe"), SUCCEED);
    // The holder is outside the pool and never commits, so its write lock outlasts all the
    // retries.
    dbcmd(holder, "BEGIN TRANSACTION");
    dbsqlexec(holder);
    dbcmd(holder, "UPDATE document SET size = 1");
    dbsqlexec(holder);
    QeConnectionGuard c;
    ScopedVirtualClock clock(/*autoAdvance=*/true);
    EXPECT_DEATH(Run(c[0], "UPDATE document SET size = 2"), "");
    std::string log = Log();
    EXPECT_NE(log.find("SQL Deadlock: delaying for 500 milliseconds"), std::string::npos);
    EXPECT_NE(log.find("SQL Server message 1205"), std::string::npos);
    dbclose(holder);
}

TEST(QeHandlers, ContextChangeIsListedButNotRecorded) {
    // A process of no pool: the calling thread's spare record takes it.
    CQEConnection* spare = qeSpareConnection();
    // The spare record belongs to the thread, so messages from earlier tests could still be in it.
    spare->Clear();
    qeMessageHandler(nullptr, DBMSG_CONTEXT_CHANGED, 1, 0, "Changed database context to 'qe'.");
    EXPECT_EQ(spare->serverMessage, 0);
    ASSERT_EQ(spare->messages.size(), 1u);
    // State 2 comes before severity 16 in the arguments; the check of messageState would catch a
    // swap.
    qeMessageHandler(nullptr, DBMSG_NO_DATABASE, 2, 16, "no such database");
    EXPECT_EQ(spare->serverMessage, DBMSG_NO_DATABASE);
    EXPECT_EQ(spare->messageState, 2);
    EXPECT_STREQ(spare->serverMessageText.GetText(), "no such database");
    EXPECT_EQ(spare->messages.size(), 2u);
    // INT_CANCEL makes DB-Library fail the call that met the error instead of ending the program.
    EXPECT_EQ(qeErrorHandler(nullptr, EXSERVER, SQLESMSG, 0, "general", nullptr), INT_CANCEL);
    EXPECT_EQ(spare->dbError, SQLESMSG);
}

TEST_F(QeDbLib, RowLimitRunsOnlyWhenItChanges) {
    ASSERT_EQ(qeConnect(nullptr, nullptr, TRUE), 0u);
    QeConnectionGuard c;
    // Taken after connecting, so that only the row limit's own commands are counted.
    DWORD before = SqlStatistics.SqlCommands;
    qeSetRowCount(c[0], 5);
    qeSetRowCount(c[0], 5);
    EXPECT_EQ(SqlStatistics.SqlCommands, before + 1);
    // A negative count lifts the limit and is stored as 0. Going from 5 to 0 is a change, so one
    // more command runs.
    qeSetRowCount(c[0], -1);
    EXPECT_EQ(SqlStatistics.SqlCommands, before + 2);
    EXPECT_EQ(c[0]->rowLimit, 0u);
}

TEST_F(QeDbLib, TransactionsWrapEachHandOut) {
    // Must precede qeConnect, since the process object created there reports the mode.
    Settings::Database::UseTransactions.SetText("Yes");
    ASSERT_EQ(qeConnect(nullptr, nullptr, TRUE), 0u);
    ASSERT_TRUE(qeProcess->UseTransactions());
    {
        QeConnectionGuard c;
        EXPECT_TRUE(dbintransaction(c[0]->process));
        ASSERT_EQ(Run(c[0], "INSERT INTO volume (name) VALUES ('GONE')"), 0u);
    }  // rolled back
    {
        QeConnectionGuard c;
        ASSERT_EQ(Run(c[0], "INSERT INTO volume (name) VALUES ('KEPT')"), 0u);
        c.Commit();
    }
    CQString text;
    LONG rows = 0, end = 0;
    // Both guards are gone by now, so the search sees only committed rows: KEPT, but not GONE.
    ASSERT_EQ(qeRunSearch("", "volName", -1, &rows, &end, text), 0u);
    EXPECT_STREQ(text.GetText(), "volName\r\nKEPT\r\n");
}

TEST(QeSeverity, TextsOfEverySeverity) {
    EXPECT_STREQ(qeSeverityText(6), "Timeout on SQL Server");
    EXPECT_STREQ(qeSeverityText(11),
                 "internal software error  - notify MicroSoft Technical Supprt");
    // 12 has no text of its own and gets the fallback.
    EXPECT_STREQ(qeSeverityText(12), "undocumented message state");
    EXPECT_STREQ(qeSortOrderText(52), "SQL ISO codepage, Dictionary order, case-insensitive");
    EXPECT_STREQ(qeSortOrderText(60), "Unknown SQL codepage and/or sort order");
}

}  // namespace

namespace {

TEST(QeEnumServers, ListsTheEmbeddedServerAndSaysWhenTheBufferIsShort) {
    char buffer[64];
    DWORD count = 0;
    EXPECT_EQ(qeEnumServers(1, buffer, sizeof buffer, &count), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_STREQ(buffer, "(local)");
    // "(local)" needs 8 bytes with its terminator, so 4 are too few. The result is 1 rather than
    // 0, yet the count still reports the one server.
    EXPECT_EQ(qeEnumServers(3, buffer, 4, &count), 1);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(qeEnumServers(0, buffer, sizeof buffer, &count), -1);
}

}  // namespace
