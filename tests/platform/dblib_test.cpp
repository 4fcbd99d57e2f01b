// ctest-labels: peer
// ctest-fixtures: pgcluster
// The DB-Library layer against both real backends: the embedded SQLite and
// the run's throw-away PostgreSQL cluster. Every case runs on each.
#include "platform/dblib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dblib_fixture.h"
#include "platform/faults.h"

namespace {

// Reads a full row and then a row of NULLs through the same bindings, so the second fetch also
// shows that values left from the first are cleared.
TEST_P(DbLib, BindsEveryTypeWithNullIndicators) {
    DBPROCESS* p = OpenUsed();
    ASSERT_NE(p, nullptr);
    // The message comes from the dbuse inside OpenUsed.
    EXPECT_TRUE(SawMessage(DBMSG_CONTEXT_CHANGED)) << Events();
    ASSERT_EQ(Run(p, "INSERT INTO t VALUES (7, 'O''Brien', " + Blob("0102") + ", 2.5)"), SUCCEED)
        << Events();
    ASSERT_EQ(Run(p, "INSERT INTO t VALUES (8, NULL, NULL, NULL)"), SUCCEED) << Events();
    // id is selected twice so that one number can be bound at 32 and at 16 bits.
    ASSERT_EQ(Run(p, "SELECT id, name, data, f, id FROM t ORDER BY id"), SUCCEED) << Events();
    EXPECT_EQ(dbnumcols(p), 5);
    int32_t id = 0;
    // Room for three characters and the NUL, so O'Brien has to be cut.
    char name[4];
    BYTE data[4];
    double f = 0;
    int16_t small = 0;
    // Starts at 9, which no check expects, so an indicator that was never written shows up.
    DBINT nId = 9, nName = 9, nData = 9, nF = 9;
    ASSERT_EQ(dbbind(p, 1, INTBIND, 0, reinterpret_cast<BYTE*>(&id)), SUCCEED);
    ASSERT_EQ(dbbind(p, 2, NTBSTRINGBIND, sizeof name, reinterpret_cast<BYTE*>(name)), SUCCEED);
    ASSERT_EQ(dbbind(p, 3, BINARYBIND, sizeof data, data), SUCCEED);
    ASSERT_EQ(dbbind(p, 4, FLT8BIND, 0, reinterpret_cast<BYTE*>(&f)), SUCCEED);
    ASSERT_EQ(dbbind(p, 5, SMALLBIND, 0, reinterpret_cast<BYTE*>(&small)), SUCCEED);
    // There are five columns, so the sixth is refused. The binding of id to column 1 has to
    // survive this, as the checks below show.
    EXPECT_EQ(dbbind(p, 6, INTBIND, 0, reinterpret_cast<BYTE*>(&id)), FAIL);
    dbnullbind(p, 1, &nId);
    dbnullbind(p, 2, &nName);
    dbnullbind(p, 3, &nData);
    dbnullbind(p, 4, &nF);
    ASSERT_EQ(dbnextrow(p), REG_ROW);
    EXPECT_EQ(id, 7);
    EXPECT_STREQ(name, "O'B");  // cut to the buffer, the indicator says how long it was
    // O'Brien has seven bytes once the doubled quote is read as one.
    EXPECT_EQ(nName, 7);
    EXPECT_EQ(std::memcmp(data, "\x01\x02\0\0", 4), 0);  // zero-padded
    // Two bytes fit into four, so nothing was cut and the indicator is 0.
    EXPECT_EQ(nData, 0);
    EXPECT_DOUBLE_EQ(f, 2.5);
    EXPECT_EQ(small, 7);
    ASSERT_EQ(dbnextrow(p), REG_ROW);
    EXPECT_EQ(id, 8);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(nName, -1);
    EXPECT_EQ(nData, -1);
    EXPECT_EQ(nF, -1);
    // f still held 2.5 from the first row; a NULL sets it to 0.
    EXPECT_EQ(f, 0);
    EXPECT_EQ(dbnextrow(p), NO_MORE_ROWS);
    EXPECT_EQ(dbcount(p), 2);
    EXPECT_EQ(dbresults(p), NO_MORE_RESULTS);
}

TEST_P(DbLib, FailuresArriveAsSqlServerMessagesThenTheError) {
    DBPROCESS* p = OpenUsed();
    ASSERT_NE(p, nullptr);
    // This row makes the same insert in the table below break the unique index t_id.
    ASSERT_EQ(Run(p, "INSERT INTO t (id) VALUES (1)"), SUCCEED);
    struct Case {
        const char* sql;
        int message;
    } cases[] = {
        {"SELECT nosuch FROM t", DBMSG_BAD_COLUMN},
        {"SELECT id FROM nosuch", DBMSG_BAD_OBJECT},
        {"INSERT INTO t (id) VALUES (1)", DBMSG_DUPLICATE_KEY},
        {"SELEKT 1", DBMSG_SYNTAX},
        {"ROLLBACK TRANSACTION", DBMSG_NO_BEGIN},
        {"select x = sum(convert(float, size)) from master.dbo.sysusages", DBMSG_UNSUPPORTED},
    };
    // All cases share one connection, so each failure also has to leave it fit for the next
    // statement.
    for (const Case& c : cases) {
        events_.clear();
        EXPECT_EQ(Run(p, c.sql), FAIL) << c.sql;
        // Exactly two events, which also guards the indexing below.
        ASSERT_EQ(events_.size(), 2u) << c.sql << "\n" << Events();
        EXPECT_EQ(events_[0].kind, "msg") << c.sql;
        EXPECT_EQ(events_[0].number, c.message) << c.sql << "\n" << Events();
        EXPECT_EQ(events_[1].kind, "err") << c.sql;
        EXPECT_EQ(events_[1].number, SQLESMSG) << c.sql;
        // The buffer still holds the statement, for the report and a retry.
        EXPECT_STREQ(dbcmdtext(p), c.sql);
    }
}

TEST_P(DbLib, MissingDatabaseIs911AndTheProcessStaysUsable) {
    DBPROCESS* p = Open();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(dbuse(p, "NoSuchDatabase"), FAIL);
    // Opening may have added events of its own, so the pair from the failed dbuse is looked for at
    // the end of the list.
    ASSERT_GE(events_.size(), 2u) << Events();
    EXPECT_EQ(events_[events_.size() - 2].number, DBMSG_NO_DATABASE);
    EXPECT_EQ(events_.back().number, SQLESMSG);
    const char* catalog =
        GetParam() == Backend::Sqlite ? "master.sysdatabases" : "master_dbo.sysdatabases";
    // Runs with no database chosen, since the dbuse failed; the list must still hold the one SetUp
    // created.
    std::vector<std::string> names = Texts(p, std::string("SELECT name FROM ") + catalog);
    EXPECT_NE(std::find(names.begin(), names.end(), name_), names.end()) << Events();
}

TEST_P(DbLib, CatalogAnswersFromSettingsAndDevices) {
    // Set before the connection is opened, so the test says nothing about changes made while one
    // is open.
    SetPlatformDword("UserConnections", 14);
    ASSERT_EQ(DbAddBackupDevice("TAPE0", "/dev/nst0"), ERROR_SUCCESS);
    ASSERT_EQ(DbAddBackupDevice("DISK1", "/srv/dumps"), ERROR_SUCCESS);
    // The two refused calls must add no device; the sysdevices query below still expects exactly
    // two names.
    EXPECT_EQ(DbAddBackupDevice("DISK1", "/srv/other"), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(DbAddBackupDevice("bad name", "/srv/x"), ERROR_INVALID_NAME);
    DBPROCESS* p = OpenUsed();
    ASSERT_NE(p, nullptr);
    std::string m = GetParam() == Backend::Sqlite ? "master." : "master_dbo.";
    EXPECT_EQ(Texts(p, "SELECT value FROM " + m + "syscurconfigs WHERE config=103"),
              std::vector<std::string>{"14"});
    // The condition names two numbers, yet exactly one row must come back.
    EXPECT_EQ(
        Texts(p, "SELECT value FROM " + m + "syscurconfigs WHERE (config=123) OR (config=1123)"),
        std::vector<std::string>{"52"});
    EXPECT_EQ(Texts(p, "SELECT name FROM " + m +
                           "sysdevices WHERE cntrltype=2 OR cntrltype=5 ORDER BY name"),
              (std::vector<std::string>{"DISK1", "TAPE0"}));
    // The lower-case name finds TAPE0, so device names compare without regard to case.
    EXPECT_EQ(Texts(p, "SELECT phyname FROM " + m + "sysdevices WHERE name='tape0'"),
              std::vector<std::string>{"/dev/nst0"});
}

TEST_P(DbLib, RowLimitCutsSelectsOnlyNeverWrites) {
    DBPROCESS* p = OpenUsed();
    ASSERT_NE(p, nullptr);
    for (int i = 1; i <= 5; ++i)
        ASSERT_EQ(Run(p, "INSERT INTO t (id, name) VALUES (" + std::to_string(i) + ", 'a')"),
                  SUCCEED);
    ASSERT_EQ(Run(p, "set rowcount 2"), SUCCEED);
    EXPECT_EQ(Texts(p, "SELECT id FROM t ORDER BY id"), (std::vector<std::string>{"1", "2"}));
    // Runs while the limit is 2. If the limit cut writes as well, only two rows would change and
    // the count below would be 2, not 5.
    ASSERT_EQ(Run(p, "UPDATE t SET name = 'b'"), SUCCEED);
    // Zero lifts the limit again.
    ASSERT_EQ(Run(p, "set rowcount 0"), SUCCEED);
    // 'B' matches the stored 'b' because the column ignores case.
    EXPECT_EQ(Texts(p, "SELECT count(*) FROM t WHERE name = 'B'"), std::vector<std::string>{"5"});
}

TEST_P(DbLib, CommandBufferIsKeptUntilTheNextCommand) {
    DBPROCESS* p = OpenUsed();
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(dbcmd(p, "INSERT INTO t (name) "), SUCCEED);
    // A second dbcmd before the statement is sent adds to the buffer, giving INSERT INTO t (name)
    // VALUES ('x').
    ASSERT_EQ(dbcmd(p, "VALUES ('x')"), SUCCEED);
    ASSERT_EQ(dbsqlexec(p), SUCCEED);
    // Both rows have a NULL id, which the unique index accepts more than once, so the retry does
    // not collide.
    ASSERT_EQ(dbsqlexec(p), SUCCEED);  // a retry sends the same text again
    EXPECT_EQ(Texts(p, "SELECT count(*) FROM t"), std::vector<std::string>{"2"});
    // After a statement has been sent, the next dbcmd starts the buffer afresh, so nothing of the
    // INSERT is left.
    EXPECT_STREQ(dbcmdtext(p), "SELECT count(*) FROM t");
}

TEST_P(DbLib, NewCommandWithRowsUnreadIsRefused) {
    DBPROCESS* p = OpenUsed();
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(Run(p, "INSERT INTO t (id) VALUES (1)"), SUCCEED);
    ASSERT_EQ(Run(p, "INSERT INTO t (id) VALUES (2)"), SUCCEED);
    ASSERT_EQ(Run(p, "SELECT id FROM t"), SUCCEED);
    // One of the two rows is now read and one is pending, which is the state under test.
    ASSERT_EQ(dbnextrow(p), REG_ROW);
    events_.clear();
    EXPECT_EQ(dbcmd(p, "SELECT 1"), FAIL);
    // A single event: the layer refuses the command itself, so no server message comes before the
    // error.
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].number, SQLERPND);
    // Cancelling drops the unread row, and the connection takes commands again.
    ASSERT_EQ(dbcancel(p), SUCCEED);
    EXPECT_EQ(Texts(p, "SELECT count(*) FROM t"), std::vector<std::string>{"2"});
}

TEST_P(DbLib, TransactionsCommitAndRollBack) {
    DBPROCESS* p = OpenUsed();
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(Run(p, "BEGIN TRANSACTION"), SUCCEED);
    EXPECT_TRUE(dbintransaction(p));
    ASSERT_EQ(Run(p, "INSERT INTO t (id) VALUES (1)"), SUCCEED);
    ASSERT_EQ(Run(p, "ROLLBACK TRANSACTION"), SUCCEED);
    EXPECT_FALSE(dbintransaction(p));
    ASSERT_EQ(Run(p, "BEGIN TRANSACTION"), SUCCEED);
    ASSERT_EQ(Run(p, "INSERT INTO t (id) VALUES (2)"), SUCCEED);
    ASSERT_EQ(Run(p, "COMMIT TRANSACTION"), SUCCEED);
    // A second connection sees committed rows only. Row 1 here would mean the rollback failed, and
    // a missing row 2 that the commit did.
    DBPROCESS* other = OpenUsed();
    EXPECT_EQ(Texts(other, "SELECT id FROM t"), std::vector<std::string>{"2"});
}

TEST_P(DbLib, AnArmedFaultFailsTheNthStatementNamingItsTable) {
    DBPROCESS* p = OpenUsed();
    ASSERT_NE(p, nullptr);
    struct Case {
        DBINT message;
        int severity;
    } cases[] = {{DBMSG_DEADLOCK, 13}, {DBMSG_DUPLICATE_KEY, 14}, {547, 16}};
    // Ids keep rising over the rounds, 1 to 6, so no insert meets a real duplicate and each
    // failure comes from the plan.
    int id = 0;
    for (const Case& c : cases) {
        // The plan watches statements on t, lets the first match pass and fails the second, once,
        // with the number of the case.
        ArmedFault fault({FaultCall::DatabaseStatement, "t", 2, 1, c.message});
        // This query reads service, not t, so it does not count as a match.
        ASSERT_EQ(Texts(p, "SELECT currentVersion FROM service"), std::vector<std::string>{"2.00"});
        const std::string first = "INSERT INTO t (id) VALUES (" + std::to_string(++id) + ")";
        const std::string second = "INSERT INTO t (id) VALUES (" + std::to_string(++id) + ")";
        ASSERT_EQ(Run(p, first), SUCCEED) << Events();
        events_.clear();
        EXPECT_EQ(Run(p, second), FAIL) << c.message;
        ASSERT_EQ(events_.size(), 2u) << Events();
        EXPECT_EQ(events_[0].number, c.message);
        EXPECT_EQ(events_[0].severity, c.severity);
        EXPECT_EQ(events_[1].number, SQLESMSG);
        // A retry is the next match, past the plan's one failure.
        EXPECT_EQ(Run(p, second), SUCCEED) << Events();
        // The matches are the first insert, the failed one and its retry.
        EXPECT_EQ(fault.Matches(), 3u);
        EXPECT_EQ(fault.Fired(), 1u);
    }
    // The failed statements never ran; their retries did.
    EXPECT_EQ(Texts(p, "SELECT count(*) FROM t"), std::vector<std::string>{"6"});

    // Inside a transaction the failure is the caller's to roll back.
    ArmedFault always({FaultCall::DatabaseStatement, "T", 1, FAULT_EVERY_TIME, DBMSG_DEADLOCK});
    // The plan names "T" in upper case and still has to match statements on t.
    ASSERT_EQ(Run(p, "BEGIN TRANSACTION"), SUCCEED);
    EXPECT_EQ(Run(p, "UPDATE t SET name = 'x'"), FAIL);
    EXPECT_EQ(Run(p, "DELETE FROM t"), FAIL);
    // Without an open transaction a rollback fails, as an earlier test shows, so success means
    // that neither failure ended it.
    ASSERT_EQ(Run(p, "ROLLBACK TRANSACTION"), SUCCEED);
    // Only the UPDATE and the DELETE count; BEGIN and ROLLBACK name no table.
    EXPECT_EQ(always.Fired(), 2u);
}

TEST_P(DbLib, SpaceQueriesAndTheCheckAreAnsweredNatively) {
    DBPROCESS* p = OpenUsed();
    ASSERT_NE(p, nullptr);
    // The layer has to recognise this text with its line breaks. A shorter query on sysusages is
    // refused as unsupported in an earlier test, so the wording matters.
    const char* data =
        "select distinct dataBytes = sum(convert(float, size)\n"
        "          * convert(float,d.low))\n"
        "       from master.dbo.sysusages,  master.dbo.spt_values d\n"
        "       where dbid = db_id() and d.number = 1 and d.type = 'E'\n"
        "             and segmap in (0,1,2,3,5,6)";
    ASSERT_EQ(Run(p, data), SUCCEED) << Events();
    // Preset below zero, so a value that is never stored fails the check.
    double bytes = -1;
    dbbind(p, 1, FLT8BIND, 0, reinterpret_cast<BYTE*>(&bytes));
    ASSERT_EQ(dbnextrow(p), REG_ROW);
    EXPECT_GT(bytes, 0);
    // Also finishes the result; with rows pending the dbcc command would be refused.
    EXPECT_EQ(dbnextrow(p), NO_MORE_ROWS);
    events_.clear();
    ASSERT_EQ(Run(p, "dbcc checkdb(" + name_ + ",no_index)"), SUCCEED) << Events();
    EXPECT_TRUE(SawMessage(DBMSG_DBCC_DONE)) << Events();
    // The check fails when it names a database other than the one in use.
    EXPECT_EQ(Run(p, "dbcc checkdb(other,no_index)"), FAIL);
}

TEST_P(DbLib, ConnectionsPastTheConfiguredLimitAreRefusedWith17809) {
    // Has to be set before the first Open for both connections to count against it.
    SetPlatformDword("UserConnections", 2);
    ASSERT_NE(Open(), nullptr);
    ASSERT_NE(Open(), nullptr);
    events_.clear();
    // A refused open adds nothing to open_, so its last entry below is still the second
    // connection.
    EXPECT_EQ(Open(), nullptr);
    EXPECT_TRUE(SawMessage(DBMSG_NO_CONNECTIONS)) << Events();
    dbclose(open_.back());
    // Taken out by hand so that TearDown does not close it again.
    open_.pop_back();
    // Closing one connection has to free its place for another.
    EXPECT_NE(Open(), nullptr);
}

// Statements of one form with other values reuse one prepared statement and
// answer as their texts say: values bound where they stood, numbers that
// name columns and other literals left as written.
TEST_P(DbLib, StatementsArePreparedOnceByTheirFormAndMeanWhatTheySay) {
    DBPROCESS* p = OpenUsed();
    ASSERT_NE(p, nullptr);
    // Read after OpenUsed, so whatever opening and dbuse prepared is left out of the count.
    const DWORD before = dbstatementsprepared(p);
    // Ids are inserted as 3, 1, 2, so an ordered result cannot come from insertion order. The name
    // is SQL text, hence the doubled quote.
    const struct {
        int id;
        const char* name;
        const char* data;
    } rows[] = {{3, "Zed", "0003"}, {1, "O''Brien", "0001"}, {2, "Smith", "0002"}};
    for (const auto& r : rows)
        ASSERT_EQ(Run(p, "INSERT INTO t (id, name, data) VALUES (" + std::to_string(r.id) + ", '" +
                             r.name + "', " + Blob(r.data) + ")"),
                  SUCCEED)
            << Events();
    // With their values taken out, the three inserts share one text.
    EXPECT_EQ(dbstatementsprepared(p), before + 1) << "three inserts, one form";
    // ORDER BY 1 names the first column; bound as a value it would be a constant and sort nothing.
    // ORDER BY 1 - 1, 2 is a constant and then the name, so O'Brien, Smith, Zed come back as 1, 2,
    // 3. For id > -1 AND id < 3 the rows are 2 and 1.
    struct Case {
        std::string sql;
        std::vector<std::string> rows;
    } cases[] = {
        {"SELECT name FROM t WHERE id = 2", {"Smith"}},
        {"SELECT name FROM t WHERE id = 3", {"Zed"}},
        {"SELECT name FROM t ORDER BY 1", {"O'Brien", "Smith", "Zed"}},
        {"SELECT id, name FROM t ORDER BY 1 - 1, 2", {"1", "2", "3"}},
        {"SELECT id FROM t WHERE name = 'O''Brien'", {"1"}},
        {"SELECT id FROM t WHERE name = 'smith'", {"2"}},
        {"SELECT id FROM t WHERE data = " + Blob("0003"), {"3"}},
        {"SELECT id FROM t WHERE id > -1 AND id < 3 ORDER BY id DESC", {"2", "1"}},
        {"SELECT name FROM t WHERE name LIKE 'Sm%'", {"Smith"}},
        {"SELECT count(*) FROM t WHERE id IN (1, 3)", {"2"}},
        {"SELECT id, 7 FROM t WHERE id = 1", {"1"}},
    };
    // Texts gives the first column only, so SELECT id, 7 is checked by its id.
    for (const Case& c : cases) EXPECT_EQ(Texts(p, c.sql), c.rows) << c.sql << "\n" << Events();
    // The first two cases already used this form with ids 2 and 3, so a third id must not raise
    // the count.
    const DWORD prepared = dbstatementsprepared(p);
    EXPECT_EQ(Texts(p, "SELECT name FROM t WHERE id = 1"), std::vector<std::string>{"O'Brien"});
    EXPECT_EQ(dbstatementsprepared(p), prepared) << "the form is prepared already";
}

TEST_P(DbLib, LoginIsRefusedWith4002) {
    if (GetParam() == Backend::Sqlite) GTEST_SKIP() << "the embedded backend has no logins";
    // Keeps the first setting of the connection string. Without a space, find gives npos and the
    // whole string is taken.
    std::string host = server_.substr(0, server_.find(' '));
    std::string byPassword = host;  // no user in the string: the login's own
    EXPECT_EQ(Open("nosuchrole", nullptr, &byPassword), nullptr);
    EXPECT_TRUE(SawMessage(DBMSG_LOGIN_FAILED)) << Events();
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.back().number, SQLEPWD);
    events_.clear();
    // The same role gets in below with the right password, so this refusal comes from the password
    // alone.
    EXPECT_EQ(Open("tqpass", "wrong", &byPassword), nullptr);
    EXPECT_TRUE(SawMessage(DBMSG_LOGIN_FAILED)) << Events();
    EXPECT_NE(Open("tqpass", "tq-test-secret", &byPassword), nullptr) << Events();
    events_.clear();
    // The pair just accepted through the login is refused when it stands in the server string.
    std::string clear = host + " user=tqpass password=tq-test-secret";
    EXPECT_EQ(Open(nullptr, nullptr, &clear), nullptr);
    // Calling back() on an empty vector is undefined, so this has to stop the test first.
    ASSERT_FALSE(events_.empty());
    EXPECT_NE(events_.back().text.find("protected setting"), std::string::npos) << Events();
}

// The fixture header defines the suite without parameters, so each source file with such tests has
// to instantiate it.
INSTANTIATE_TEST_SUITE_P(Backends, DbLib, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         DbLibBackendName);

}  // namespace
