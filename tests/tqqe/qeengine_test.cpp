// ctest-labels: peer
// ctest-fixtures: pgcluster
// The query engine's connections, pool and searches on both real backends:
// a database made with the engine's own schema, seeded through the layer,
// searched through the engine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/dblib.h"
#include "platform/registry.h"
#include "qeengine_fixture.h"
#include "support/qe_database.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqlog.h"
#include "tqmisc/tqmem.h"
#include "tqmisc/tqstats.h"
#include "tqmisc/tqstring.h"
#include "tqmisc/vmarray.h"
#include "tqqe/qeprocess.h"
#include "tqqe/qesearch.h"

namespace {

// Each test runs once per backend against a freshly seeded database and checks connecting,
// searching, folder access, retries or space claims. SetUp only makes the database, so a test
// first adjusts settings, platform limits or raw rows and then calls Connect, which acts on them.
// Searches take a criteria table and an output table as text, with tabs between columns and CR LF
// between lines, and return a table that starts with its header. Failures show up as a status or
// as the end of a child process whose report is read from the log.
TEST_P(Engine, ConnectChecksTheVersionAndReportsTheDatabase) {
    ASSERT_EQ(Connect(), 0u);
    ASSERT_NE(qeProcess, nullptr);
    // Six is the pool size requested when a test leaves ConnectionCount alone.
    EXPECT_EQ(qeProcess->ConnectionCount(), 6);
    EXPECT_TRUE(qeProcess->DatabaseExists());
    std::string log = Log();
    EXPECT_NE(log.find(name_ + " database has "), std::string::npos);
    EXPECT_NE(log.find("SQL ISO codepage, Dictionary order, case-insensitive"), std::string::npos);
}

TEST_P(Engine, TheEmulatedLimitGivesAReducedPoolAndItsReport) {
    // The cap has to be in place before Connect opens the pool. Three is below the six requested
    // but not below the minimum of two, so the engine carries on with a smaller pool.
    SetPlatformDword("UserConnections", 3);
    ASSERT_EQ(Connect(), 0u);
    EXPECT_EQ(qeProcess->ConnectionCount(), 3);
    EXPECT_NE(Log().find("6 SQL Connections were requested, only 3 were obtained"),
              std::string::npos);
}

TEST_P(Engine, FewerThanTwoConnectionsIsFatal) {
    SetPlatformDword("UserConnections", 1);
    // Connect runs in the child process, so no pool is left behind in this one.
    EXPECT_DEATH(Connect(), "");
    EXPECT_NE(Log().find("Two SQL Connections are required, but only one is avilable"),
              std::string::npos);
}

TEST_P(Engine, AMissingDatabaseCountsAsMissingAndIsNotFatal) {
    // The fixture's database still exists; only the name the engine looks for changes. Connect
    // returns 0 all the same, so callers have to ask DatabaseExists.
    Settings::Database::Name.SetText("NoSuchDatabase");
    ASSERT_EQ(Connect(), 0u);
    EXPECT_FALSE(qeProcess->DatabaseExists());
}

TEST_P(Engine, AWrongServiceRowIsFatal) {
    struct Case {
        const char* sql;
        const char* report;
    } cases[] = {
        {"DELETE FROM service", "No SERVICE record in database"},
        {"INSERT INTO service (currentVersion) VALUES ('2.00')",
         "non-unique SERVICE record in database"},
        {"UPDATE service SET currentVersion = '2.01'",
         "Database version does not match server .EXE version"},
    };
    // The engine wants exactly one service row holding '2.00'. The cases give it no row, two rows,
    // and one row with another version. Restoring the single row after each case keeps the next
    // one independent; the insert case yields two rows only because one is already there.
    for (const Case& c : cases) {
        Raw(c.sql);
        EXPECT_DEATH(Connect(), "") << c.sql;
        EXPECT_NE(Log().find(c.report), std::string::npos) << c.sql;
        Raw("DELETE FROM service");
        Raw("INSERT INTO service (currentVersion) VALUES ('2.00')");
    }
}

TEST_P(Engine, ARefusedLoginIs13327InAdministratorModeAndFatalInTheServer) {
    if (GetParam() == Backend::Sqlite) GTEST_SKIP() << "the embedded backend has no logins";
    // Keeps the connection text up to its first space. Without a space, find returns npos and the
    // whole text stays.
    Settings::Database::SQLServer.SetText(server_.substr(0, server_.find(' ')).c_str());
    // The last argument chooses the outcome of a refused login: TRUE returns the status and leaves
    // qeProcess null, FALSE ends the process.
    EXPECT_EQ(qeConnect("nosuchrole", "", TRUE), QE_LOGIN_FAILED);
    EXPECT_EQ(qeProcess, nullptr);
    EXPECT_DEATH(qeConnect("nosuchrole", "", FALSE), "");
}

TEST_P(Engine, SearchesOverSeveralTablesReturnTheSeededRows) {
    ASSERT_EQ(Connect(), 0u);
    // The first criteria line names the columns and each further line is an alternative, so =5 and
    // =7 together find all three documents. The second output line holds sort marks: A1 is
    // ascending and D1 descending on the first key. Text matches ignore case, as =vol1 finds VOL1.
    // all.kw joins a document's keywords with form feeds. Document 1 is seeded with the bytes 00
    // 00 00 01 first, and the uniqueID text shows them as 01000000 because that field is read low
    // byte first.
    struct Case {
        const char* criteria;
        const char* output;
        const char* rows;
    } cases[] = {
        {"class\r\n=5", "documentName\r\nA1", "documentName\r\nAlpha\r\nBeta\r\n"},
        {"class\r\n=5\r\n=7", "documentName\r\nD1", "documentName\r\nGamma\r\nBeta\r\nAlpha\r\n"},
        {"kw\r\n=b", "documentName", "documentName\r\nAlpha\r\n"},
        {"user.Title\r\n*rep", "documentName\tuser.Title",
         "documentName\tuser.Title\r\nBeta\tReport\r\n"},
        {"documentName\r\n*al", "documentName\tall.kw\tuniqueID",
         "documentName\tall.kw\tuniqueID\r\nAlpha\ta\fb\t01000000-0000-0000-0000-000000000000\r\n"},
        {"immigrantVname\r\n=vol1", "documentName\timmigrantSize",
         "documentName\timmigrantSize\r\nGamma\t10\r\n"},
        {"immigrantVname\r\n=VOL1", "volSet", "volSet\r\nPrimary\r\n"},
    };
    for (const Case& c : cases) {
        DWORD status = 1;
        std::string got = Search(c.criteria, c.output, -1, &status);
        EXPECT_EQ(status, 0u) << c.criteria;
        EXPECT_EQ(got, c.rows) << c.criteria << " / " << c.output;
    }
    DWORD status = 0;
    // An unknown output column is the caller's mistake, so it comes back as a status and does not
    // end the process.
    Search("documentName\r\n=x", "nosuchcolumn", -1, &status);
    EXPECT_EQ(status, QE_INVALID_INPUT);
}

TEST_P(Engine, WriteRowsStopsAtTheCountAndSaysOneMore) {
    ASSERT_EQ(Connect(), 0u);
    DWORD status = 1;
    LONG rows = 0;
    std::string got = Search("", "documentName\r\nA1", 2, &status, &rows);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(got, "documentName\r\nAlpha\r\nBeta\r\n");
    // Two rows are written, but the count is 3: one above the limit tells the caller that more
    // rows matched. It is not meant as a total.
    EXPECT_EQ(rows, 3);
}

TEST_P(Engine, ASearchRowLimitNeverCutsALaterUpdate) {
    // With a pool of two, the guard below takes every connection, so it must include the one the
    // limited search used.
    Settings::Database::ConnectionCount.SetNumber(2);
    ASSERT_EQ(Connect(), 0u);
    DWORD status = 1;
    Search("", "documentName", 1, &status);  // limit 2 on a pooled connection
    ASSERT_EQ(status, 0u);
    {
        // If the limit of 2 were still in force on either connection, its update would reach only
        // two of the three documents.
        QeConnectionGuard both(2);
        qeExecute(both[0], "UPDATE document SET description = 'x'", "UPDATE query", FALSE);
        qeExecute(both[1], "UPDATE document SET pageCount = 4", "UPDATE query", FALSE);
        both.Commit();
    }
    // The criteria find only rows the first update reached, and the output shows what the second
    // wrote. Three lines of 4 therefore prove that both updates covered all three documents.
    EXPECT_EQ(Search("description\r\n=x\r\n", "pageCount", -1, &status),
              "pageCount\r\n4\r\n4\r\n4\r\n");
}

// The folder check the client interface supplies: folder B is closed.
std::vector<std::string> checkedFolders;
// Stands in for the client's access check: it refuses folder B, allows other folders and records
// each folder it is asked about. It also checks that searches ask for list access.
DWORD ClosedB(const Uuid& folder, DWORD access) {
    CQString text;
    AppendUuidText(folder, text, FALSE);
    checkedFolders.push_back(text.GetText());
    EXPECT_EQ(access, QE_FOLDER_LIST_ACCESS);
    return checkedFolders.back() == kFolderB ? TQ_ERROR_ACCESS_DENIED : 0;
}
BOOL NotInGroup(const char*) {
    return FALSE;
}
BOOL InGroup(const char*) {
    return TRUE;
}

TEST_P(Engine, ClientSearchChecksEveryCriteriaRow) {
    ASSERT_EQ(Connect(), 0u);
    qeSetFolderCheck(ClosedB);
    std::string a = std::string("=") + kFolderA, b = std::string("=") + kFolderB;
    // With all set to TRUE and a caller outside the group, every criteria row must name its folder
    // with =, and each folder must pass the check. A row with an empty parent cell or a >
    // comparison is invalid, and criteria with no parent column are refused outright. Group
    // membership or FALSE lifts this rule, but four rows are still too many and all.kw still
    // cannot be a criterion. Folder 0 is accepted and simply matches no seeded document.
    struct Case {
        std::string criteria;
        BOOL all;
        QeGroupCheck group;
        DWORD status;
        const char* rows;
    } cases[] = {
        {"parent\r\n" + a, TRUE, NotInGroup, 0, "documentName\r\nAlpha\r\nBeta\r\n"},
        {"parent\r\n" + a + "\r\n" + b, TRUE, NotInGroup, TQ_ERROR_ACCESS_DENIED,
         ""},  // the second row counts
        {"parent\r\n>" + std::string(kFolderA), TRUE, NotInGroup, QE_INVALID_INPUT, ""},
        {"parent\tclass\r\n\t=7", TRUE, NotInGroup, QE_INVALID_INPUT,
         ""},  // a row without a folder
        {"parent\tclass\r\n=0\t=5", TRUE, NotInGroup, 0, "documentName\r\n"},
        {"", TRUE, NotInGroup, QE_SEARCH_ALL_REFUSED, ""},
        {"class\r\n=7", TRUE, NotInGroup, QE_SEARCH_ALL_REFUSED, ""},
        {"class\r\n=7", TRUE, InGroup, 0, "documentName\r\nGamma\r\n"},
        {"class\r\n=7", FALSE, NotInGroup, 0, "documentName\r\nGamma\r\n"},
        {"class\r\n=1\r\n=2\r\n=3\r\n=5", FALSE, NotInGroup, QE_TOO_MANY_CRITERIA, ""},
        {"all.kw\r\n=a", FALSE, NotInGroup, QE_INVALID_INPUT, ""},  // a malformed table
    };
    for (const Case& c : cases) {
        qeSetGroupCheck(c.group);
        CQString text;
        LONG rows = 0, end = 0;
        DWORD status = qeSearchDocuments(c.criteria.c_str(), "documentName\r\nA1", 100, &rows, &end,
                                         text, c.all);
        EXPECT_EQ(status, c.status) << c.criteria;
        // The rows are compared only on success; for a refused search the status is what counts.
        if (status == 0) {
            EXPECT_EQ(std::string(text.GetText()), c.rows) << c.criteria;
        }
    }
    // Only the two-row case names folder B, so finding it here shows that the check went past the
    // first criteria row.
    EXPECT_NE(std::find(checkedFolders.begin(), checkedFolders.end(), kFolderB),
              checkedFolders.end());
}

TEST_P(Engine, ADescriptorColumnWithoutASegmentIsEmpty) {
    ASSERT_EQ(Connect(), 0u);
    DWORD status = 0;
    LONG rows = 0;
    std::string text = Search("class\r\n=5", "securityDescriptor", -1, &status, &rows);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(rows, 2);
    // The header is followed by one empty line for each of the two class 5 documents: a missing
    // segment gives an empty cell and does not drop the row.
    EXPECT_EQ(text, "securityDescriptor\r\n\r\n\r\n");
}

TEST_P(Engine, ADeadlockInsideATransactionEndsItWithTheFailure) {
    // Set before Connect so that the guard below opens a transaction when it hands out the
    // connection.
    Settings::Database::UseTransactions.SetText("Yes");
    ASSERT_EQ(Connect(), 0u);
    DWORD retries = SqlStatistics.SqlRetries;
    QeConnectionGuard c;
    CQEConnection* conn = c[0];
    // Make the statement meet a deadlock: the layer's answer is what counts.
    conn->ClearStatement();
    EXPECT_TRUE(dbintransaction(conn->process));
    // Only the embedded backend goes on to the lock conflict; on Postgres the test ends after the
    // transaction check.
    if (GetParam() == Backend::Sqlite) {
        DBPROCESS* holder = HoldDocumentWriteLock();
        ASSERT_NE(holder, nullptr);
        ScopedVirtualClock clock(/*autoAdvance=*/true);
        DWORD status = qeCatch([&] {
            qeExecute(conn, "UPDATE document SET pageCount = 2", "UPDATE query", FALSE);
            return DWORD{0};
        });
        // The failed transaction may hold earlier statements, and running the last one again by
        // itself would lose them. The failure therefore goes to the caller, and the retry counter
        // stays where it was.
        EXPECT_EQ(status, QE_TIMED_OUT);
        EXPECT_EQ(SqlStatistics.SqlRetries, retries);  // not re-run alone
        dbclose(holder);
    }
}

TEST_P(Engine, RowsComeBackAsValuesAndIntoArrays) {
    ASSERT_EQ(Connect(), 0u);
    {
        CSearchQuery search;
        // The sort marks line up with the columns by tabs: class is the first key, uniqueID the
        // second, and the two between are unsorted. Both rows have class 5, so uniqueID decides
        // and Alpha, document 1, comes before Beta, document 2.
        ASSERT_EQ(search.SearchBegin("class\r\n=5",
                                     "uniqueID\tdocumentName\tall.kw\tclass\r\nA2\t\t\tA1", -1),
                  0u);
        ASSERT_TRUE(search.GetNextRow());
        char name[33];
        EXPECT_TRUE(search.GetColumnValue(qeFindProperty("documentName"), name));
        EXPECT_STREQ(name, "Alpha");
        WORD cls = 0;
        EXPECT_TRUE(search.GetColumnValue(qeFindProperty("class"), &cls));
        EXPECT_EQ(cls, 5);
        void* list = nullptr;
        DWORD length = 0;
        // This form allocates the list and hands it to the caller, who frees it with TQdelete. The
        // length comes back separately and is used here to build the string.
        EXPECT_TRUE(search.GetColumnValue(&qePropAllKw, list, length));
        EXPECT_EQ(std::string(static_cast<char*>(list), length), "a\fb");
        TQdelete(list);
        // pageCount is not among the output columns, so there is no value to give. A requested
        // column with nothing in it, such as Beta's keywords below, also returns FALSE.
        EXPECT_FALSE(search.GetColumnValue(qeFindProperty("pageCount"), name));
        ASSERT_TRUE(search.GetNextRow());
        EXPECT_TRUE(search.GetColumnValue(qeFindProperty("documentName"), name));
        EXPECT_STREQ(name, "Beta");
        EXPECT_FALSE(search.GetColumnValue(&qePropAllKw, list, length));  // no keywords
        EXPECT_FALSE(search.GetNextRow());
    }
    CSearchQuery search;
    CQString criteria("class\r\n=5"), output("documentName\r\nA1");
    VmArray array(10, 36);
    // Two documents match, but the limit of 1 stores only the first in sort order. Cutting the
    // result short is not an error.
    EXPECT_EQ(qeSearchToArray(criteria, output, search, array, 1), 0u);
    ASSERT_EQ(array.GetCount(), 1u);
    EXPECT_STREQ(static_cast<const char*>(array.At(0)), "Alpha");
}

TEST_P(Engine, SpaceClaimsKeepTheLimitFree) {
    if (GetParam() == Backend::Sqlite) GTEST_SKIP() << "the embedded database grows into the disk";
    SetPlatformDword("PgQuotaMB", 20);  // the database may take 20 MB
    Settings::Database::SpaceLimitValue.SetNumber(5 * 1048576);
    // Of the 20 MB at most 15 can be claimed, as 5 must stay free. A claim of 16 MB is thus
    // refused however little the database holds.
    Settings::Database::SpaceCreateImm.SetNumber(16 * 1048576);
    Settings::Database::SpaceDeleteDoc.SetNumber(1048576);  // more than a create claims
    ASSERT_EQ(Connect(), 0u);
    // 1 means the claim is granted and 0 that it is refused. The document claim made here stays
    // outstanding until it is released below.
    EXPECT_EQ(qeClaimSpace(QE_SPACE_CREATE_DOC), 1);
    EXPECT_EQ(qeClaimSpace(QE_SPACE_CREATE_IMM), 0);
    EXPECT_EQ(qeClaimSpace(QE_SPACE_CREATE_IMM), 0);
    EXPECT_EQ(qeClaimSpace(QE_SPACE_DELETE_DOC), 1);
    // A delete's credit is not a claim: giving both back stays balanced.
    qeReleaseSpace(QE_SPACE_CREATE_DOC);
    qeReleaseSpace(QE_SPACE_DELETE_DOC);
    std::string log = Log();
    size_t first = log.find("The Tessard Server's database is full");
    ASSERT_NE(first, std::string::npos);
    // Two claims were refused, but the full database is reported only once.
    EXPECT_EQ(log.find("The Tessard Server's database is full", first + 1), std::string::npos);
    // An unknown kind of claim ends the process instead of returning a refusal.
    EXPECT_DEATH(qeClaimSpace(10), "");
    EXPECT_NE(Log().find("invalid space requirement"), std::string::npos);
}

TEST_P(Engine, ASpaceMeasurementThatRaisesRefusesTheClaim) {
    if (GetParam() == Backend::Postgres) GTEST_SKIP() << "the lock time-out is the embedded one's";
    // Inside a transaction a lock time-out is raised at once instead of being retried, as the
    // deadlock test above shows.
    Settings::Database::UseTransactions.SetText("Yes");
    Settings::Database::SpaceLimitValue.SetNumber(5 * 1048576);
    ASSERT_EQ(Connect(), 0u);
    // The measurement meets a write lock inside its transaction and times out.
    Settings::Database::FreeBytesQuery.SetText("UPDATE document SET pageCount = 2");
    DBPROCESS* holder = HoldDocumentWriteLock();
    ASSERT_NE(holder, nullptr);
    {
        ScopedVirtualClock clock(/*autoAdvance=*/true);
        EXPECT_EQ(qeClaimSpace(QE_SPACE_CREATE_DOC), 0);
    }
    dbclose(holder);
    // The claim was refused because the free space could not be measured, so the log must not say
    // that the database is full.
    EXPECT_EQ(Log().find("The Tessard Server's database is full"), std::string::npos);
}

// Supplies the parameter that GetParam returns; without it none of the TEST_P bodies above would
// run. Tests that suit one backend only skip themselves.
INSTANTIATE_TEST_SUITE_P(Backends, Engine, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         BackendName);

}  // namespace
