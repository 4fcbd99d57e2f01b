// The fault seam's plans: which calls match, which of them fail, and the
// figures a test reads back. The database layer's use of it is tested
// against both backends in dblib_test.
#include "platform/faults.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class Faults : public ::testing::Test {
  protected:
    // Plans stay armed until they are disarmed, so those a test leaves behind must be cleared
    // before the next one.
    void TearDown() override { DisarmAllFaults(); }
};

}  // namespace

TEST_F(Faults, AStatementNamesATableOnlyAsAWholeIdentifierOutsideLiterals) {
    struct Case {
        const char* statement;
        bool names;
    } cases[] = {
        {"SELECT * FROM document WHERE uniqueID = 0x01", true},
        {"update \"Document\" set deleteInProgress = 1", true},
        {"DELETE FROM dbo.document", true},
        {"SELECT * FROM documentKeyword", false},
        {"SELECT * FROM userField WHERE value = 'document'", false},
        {"SELECT 'it''s a document' FROM t", false},
        {"SELECT 'it''s', name FROM document", true},
        {"INSERT INTO immigrant (documentUniqueID) VALUES (1)", false},
        {"", false},
    };
    // Matching ignores case and accepts quotes or a schema prefix, but "documentKeyword" and
    // "documentUniqueID" are other identifiers. A doubled quote stays inside its literal: 'it''s a
    // document' is one literal, while after 'it''s' the scan is outside again and finds the table.
    for (const Case& c : cases)
        EXPECT_EQ(StatementNamesTable(c.statement, "document"), c.names) << c.statement;
    // A null statement or an empty table name matches nothing.
    EXPECT_FALSE(StatementNamesTable(nullptr, "document"));
    EXPECT_FALSE(StatementNamesTable("SELECT 1 FROM document", ""));
}

TEST_F(Faults, APlanFailsFromItsNthMatchThatManyTimes) {
    struct Case {
        DWORD nth;
        DWORD times;
        std::vector<bool> fails;  // the first five matching calls
    } cases[] = {
        {1, 1, {true, false, false, false, false}},
        {3, 1, {false, false, true, false, false}},
        {2, 2, {false, true, true, false, false}},
        {4, FAULT_EVERY_TIME, {false, false, false, true, true}},
        {0, 1, {false, false, false, false, false}},
        {1, 0, {false, false, false, false, false}},
    };
    for (const Case& c : cases) {
        // The plan lives for one round: were the one with nth 4 still armed, the next case would
        // see failures where it expects none.
        ArmedFault fault({FaultCall::DatabaseStatement, "immigrant", c.nth, c.times, 1205});
        std::vector<bool> seen;
        for (int i = 0; i < 5; ++i) {
            LONG status = 0;
            // A statement on another table neither fails nor counts, so Matches stays at 5 though
            // ten calls are made.
            EXPECT_FALSE(
                FaultStrikes(FaultCall::DatabaseStatement, "SELECT 1 FROM passport", &status));
            const bool fails =
                FaultStrikes(FaultCall::DatabaseStatement, "UPDATE immigrant SET x = 1", &status);
            seen.push_back(fails);
            if (fails) {
                EXPECT_EQ(status, 1205);
            }
        }
        EXPECT_EQ(seen, c.fails) << "nth " << c.nth << " times " << c.times;
        EXPECT_EQ(fault.Matches(), 5u);
        DWORD fired = 0;
        // With nth 2 and times 2, calls 2 and 3 fail and the sum is 2; with nth 0 or times 0 it is
        // 0, although the matches are still counted.
        for (bool f : c.fails) fired += f;
        EXPECT_EQ(fault.Fired(), fired);
    }
}

TEST_F(Faults, DisarmedPlansStopAndTheFirstArmedGivesTheStatus) {
    const DWORD first = ArmFault({FaultCall::DatabaseStatement, "document", 1, 2, 2601});
    const DWORD second = ArmFault({FaultCall::DatabaseStatement, "document", 1, 3, 1105});
    LONG status = 0;
    // Both plans match and both count this firing, but the status is that of the plan armed first.
    ASSERT_TRUE(FaultStrikes(FaultCall::DatabaseStatement, "DELETE FROM document", &status));
    EXPECT_EQ(status, 2601);
    DisarmFault(first);
    ASSERT_TRUE(FaultStrikes(FaultCall::DatabaseStatement, "DELETE FROM document", &status));
    EXPECT_EQ(status, 1105);
    // A disarmed plan keeps its figures until every plan goes.
    EXPECT_EQ(FaultMatches(first), 1u);
    EXPECT_EQ(FaultsFired(second), 2u);
    DisarmFault(second);
    // The second plan had fired two of its three times, so one firing was left: the quiet here
    // comes from disarming it.
    EXPECT_FALSE(FaultStrikes(FaultCall::DatabaseStatement, "DELETE FROM document", &status));
    DisarmAllFaults();
    EXPECT_EQ(FaultMatches(first), 0u);
}
