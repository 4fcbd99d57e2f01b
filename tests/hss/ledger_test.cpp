/*
 * Runs a volume's ledger, with a set's budget chained behind it, through tables of moves, then
 * checks the six counters of both, the space checks asked for and the changes reported to the
 * volume. Records are built from plain numbers, read back as copies and compared as text, so a
 * failed row prints every counter. Setup seeds the counters with Add and FALSE, which asks for no
 * space check, so the counts seen afterwards belong to the move under test. Table rows build their
 * own ledgers, and nothing carries over from one row to the next.
 */
#include "hss/ledger.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/fatal_trace.h"
#include "support/test_home.h"

namespace {

uquad Q(ULONGLONG v) {
    return uquad::FromQuad(v);
}

// The arguments follow the field order of SpaceRecord. All six have the same type, so a swapped
// pair still compiles and fills the wrong counter.
SpaceRecord Space(ULONGLONG ungroomed, ULONGLONG clean, ULONGLONG dirty, ULONGLONG deleted,
                  ULONGLONG maxCreates = 0, ULONGLONG maxAllowed = 0) {
    return SpaceRecord{Q(ungroomed), Q(clean), Q(dirty), Q(deleted), Q(maxCreates), Q(maxAllowed)};
}

std::string Text(const SpaceRecord& r) {
    // The labels take 23 characters and six 64-bit numbers at most 20 digits each, 143 in all, so
    // 200 bytes hold any record uncut.
    char buf[200];
    snprintf(buf, sizeof buf, "{u=%lu c=%lu d=%lu del=%lu mc=%lu ma=%lu}", r.ungroomedBoth.Quad(),
             r.groomedClean.Quad(), r.groomedDirty.Quad(), r.deleted.Quad(), r.maxCreates.Quad(),
             r.maxAllowed.Quad());
    return buf;
}

// A stand-in for the volume: its name, change count and drive answers.
class FakeVolume : public LedgerOwner {
  public:
    const char* GetName() override { return "VOL001"; }
    void MarkChanged() override { ++changes; }
    bool HasDrive() override { return true; }
    LONG VerifyInDrive() override { return 0; }
    LONG DriveFreeSpace(uquad* freeBytes) override {
        *freeBytes = driveFree;
        return 0;
    }
    int changes = 0;
    // At 2^40 bytes the drive is far larger than the limits used here, so it decides the free
    // space only where a test lowers it.
    uquad driveFree = Q(1ull << 40);
};

// Counts the space checks a budget would run.
class CountingLedger : public Ledger {
  public:
    using Ledger::Ledger;
    // The base version is not called, which keeps the tests to the arithmetic and to how often a
    // check is requested.
    void CheckSpace() override { ++checks; }
    int checks = 0;
};

SpaceRecord Counts(const Ledger& l) {
    SpaceRecord r;
    l.GetCounts(&r);
    return r;
}

class LedgerTest : public HomeTest {
  protected:
    FakeVolume volume_;
    CountingLedger budget_{nullptr, LEDGER_OWNER_VOLSET, nullptr};
    // The ledger keeps the addresses of the volume and the budget, so both are declared before it
    // and outlive it.
    CountingLedger ledger_{&volume_, LEDGER_OWNER_VOLUME, &budget_};
};

// The budget starts with the same counters as the ledger, so one wanted record serves for both,
// even where a counter stops at zero.
TEST_F(LedgerTest, MovesChangeTheVolumeAndItsBudgetAlike) {
    // The first value that needs the high word. In the carry row 0xFFFFFFFF + 2^32 + 5 gives 2 *
    // 2^32 + 4, while free space borrows: 2 * 2^32 less 2^32 + 5 leaves 2^32 - 5.
    constexpr ULONGLONG G4 = 1ull << 32;
    struct Case {
        const char* name;
        SpaceRecord start;
        // The flags choose the counter a copy leaves. Referencing a groomed clean copy of 300 that
        // is now 400 takes 300 from clean and adds 400 to ungroomed; an ungroomed copy changes by
        // the difference alone, and an equal size asks for no check.
        std::function<void(Ledger&)> move;
        // Totals need not balance: deleting 300 where only 100 is counted leaves 0 ungroomed but
        // still credits 300 as deleted. Clean moves bytes only when both the dirty and the groomed
        // flag are set.
        SpaceRecord want;
        int checks;  // space checks per ledger
    } cases[] = {
        {"allocate", Space(0, 0, 0, 1000), [](Ledger& l) { l.Allocate(Q(100)); },
         Space(100, 0, 0, 900), 1},
        {"allocate beyond free space", Space(0, 0, 0, 50), [](Ledger& l) { l.Allocate(Q(100)); },
         Space(100, 0, 0, 0), 1},
        {"allocate carries into the high word", Space(0xFFFFFFFF, 0, 0, 2 * G4),
         [](Ledger& l) { l.Allocate(Q(G4 + 5)); }, Space(2 * G4 + 4, 0, 0, G4 - 5), 1},
        {"groom clean copy", Space(500, 0, 0, 0), [](Ledger& l) { l.Groom(Q(200), 0); },
         Space(300, 200, 0, 0), 1},
        {"groom dirty copy", Space(500, 0, 0, 0),
         [](Ledger& l) { l.Groom(Q(200), COPY_FLAG_DIRTY); }, Space(300, 0, 200, 0), 1},
        {"clean groomed dirty copy", Space(0, 10, 200, 0),
         [](Ledger& l) { l.Clean(Q(200), COPY_FLAG_DIRTY | COPY_FLAG_GROOMED); },
         Space(0, 210, 0, 0), 1},
        {"clean ungroomed dirty copy", Space(7, 10, 200, 0),
         [](Ledger& l) { l.Clean(Q(200), COPY_FLAG_DIRTY); }, Space(7, 10, 200, 0), 0},
        {"clean copy already clean", Space(7, 10, 200, 0),
         [](Ledger& l) { l.Clean(Q(200), COPY_FLAG_GROOMED); }, Space(7, 10, 200, 0), 0},
        {"reference groomed clean copy", Space(0, 300, 0, 0),
         [](Ledger& l) { l.Reference(Q(300), Q(400), COPY_FLAG_GROOMED); }, Space(400, 0, 0, 0), 1},
        {"reference groomed dirty copy", Space(0, 5, 300, 0),
         [](Ledger& l) { l.Reference(Q(300), Q(300), COPY_FLAG_DIRTY | COPY_FLAG_GROOMED); },
         Space(300, 5, 0, 0), 1},
        {"reference ungroomed copy that grows", Space(300, 0, 0, 0),
         [](Ledger& l) { l.Reference(Q(300), Q(400), COPY_FLAG_DIRTY); }, Space(400, 0, 0, 0), 1},
        {"reference ungroomed copy that shrinks", Space(300, 0, 0, 0),
         [](Ledger& l) { l.Reference(Q(300), Q(100), 0); }, Space(100, 0, 0, 0), 1},
        {"reference ungroomed copy of the same size", Space(300, 0, 0, 0),
         [](Ledger& l) { l.Reference(Q(300), Q(300), COPY_FLAG_DIRTY); }, Space(300, 0, 0, 0), 0},
        {"delete ungroomed copy", Space(300, 1, 2, 0),
         [](Ledger& l) { l.Delete(Q(300), COPY_FLAG_DIRTY); }, Space(0, 1, 2, 300), 1},
        {"delete groomed dirty copy", Space(1, 2, 300, 0),
         [](Ledger& l) { l.Delete(Q(300), COPY_FLAG_DIRTY | COPY_FLAG_GROOMED); },
         Space(1, 2, 0, 300), 1},
        {"delete groomed clean copy", Space(1, 300, 2, 0),
         [](Ledger& l) { l.Delete(Q(300), COPY_FLAG_GROOMED); }, Space(1, 0, 2, 300), 1},
        {"delete more than counted stops at zero", Space(100, 0, 0, 0),
         [](Ledger& l) { l.Delete(Q(300), 0); }, Space(0, 0, 0, 300), 1},
        {"add checks when asked", Space(1, 2, 3, 4, 5, 6),
         [](Ledger& l) { l.Add(Space(10, 10, 10, 10, 10, 10), TRUE); },
         Space(11, 12, 13, 14, 15, 16), 1},
        {"subtract saturates each counter", Space(1, 20, 3, 40, 5, 60),
         [](Ledger& l) { l.Subtract(Space(10, 10, 10, 10, 10, 10), FALSE); },
         Space(0, 10, 0, 30, 0, 50), 0},
        {"free space moves", Space(1, 2, 3, 40),
         [](Ledger& l) {
             l.AddFree(Q(5));
             // 40 + 5 - 50 would fall below zero, so free space stops at 0 in both ledgers.
             l.SubtractFree(Q(50));
         },
         Space(1, 2, 3, 0), 0},
    };
    for (const Case& c : cases) {
        FakeVolume volume;
        CountingLedger budget(nullptr, LEDGER_OWNER_VOLSET, nullptr);
        CountingLedger ledger(&volume, LEDGER_OWNER_VOLUME, &budget);
        ledger.Add(c.start, FALSE);
        // Proves that the seed reached the budget, so a later mismatch there can only come from
        // the move.
        ASSERT_EQ(Text(Counts(budget)), Text(c.start)) << c.name;
        c.move(ledger);
        EXPECT_EQ(Text(Counts(ledger)), Text(c.want)) << c.name;
        EXPECT_EQ(Text(Counts(budget)), Text(c.want)) << c.name << " (budget)";
        EXPECT_EQ(ledger.checks, c.checks) << c.name;
        EXPECT_EQ(budget.checks, c.checks) << c.name << " (budget)";
    }
}

// Ungroomed and clean bytes count against both limits: 50 + 49 is below 100, but 50 + 50 is not.
// The 1000 dirty bytes count against neither, or the second row would have no room under 200. A
// limit of zero admits nothing rather than meaning unlimited.
TEST_F(LedgerTest, CreateAndRoomLimitsAreStrict) {
    struct Case {
        SpaceRecord counts;
        bool canCreate, hasRoom;
    } cases[] = {
        {Space(50, 49, 1000, 0, 100, 200), true, true},
        {Space(50, 50, 1000, 0, 100, 200), false, true},
        {Space(150, 50, 0, 0, 100, 200), false, false},
        {Space(0, 0, 0, 0, 0, 0), false, false},
    };
    for (const Case& c : cases) {
        CountingLedger l(&volume_, LEDGER_OWNER_VOLUME, nullptr);
        l.Add(c.counts, FALSE);
        EXPECT_EQ(l.CanCreate(), c.canCreate) << Text(c.counts);
        EXPECT_EQ(l.HasRoom(), c.hasRoom) << Text(c.counts);
    }
}

TEST_F(LedgerTest, ReconcileMakesCountsEqualAndCarriesTheDifference) {
    budget_.Add(Space(1000, 1000, 1000, 1000, 1000, 1000), FALSE);
    ledger_.Add(Space(10, 20, 30, 40, 50, 60), FALSE);
    // The budget takes only the differences: ungroomed rises by 5, from 1010 to 1015, and the
    // create limit falls by 50, from 1050 to 1000. Equal counters are left alone.
    ledger_.Reconcile(Space(15, 20, 25, 40, 0, 70), TRUE);
    EXPECT_EQ(Text(Counts(ledger_)), Text(Space(15, 20, 25, 40, 0, 70)));
    EXPECT_EQ(Text(Counts(budget_)), Text(Space(1015, 1020, 1025, 1040, 1000, 1070)));
    EXPECT_EQ(volume_.changes, 4);  // one per counter that differed
    EXPECT_EQ(budget_.checks, 1);

    // Repeating the same record finds no difference, so the volume is not marked changed again.
    ledger_.Reconcile(Space(15, 20, 25, 40, 0, 70), TRUE);
    EXPECT_EQ(volume_.changes, 4);
}

// The right free space is the limit less the used bytes, 1000 - (100 + 50 + 25) = 825, never below
// zero and never more than the drive has free. A result of 1 means it was already right, 0 that it
// was corrected.
TEST_F(LedgerTest, CorrectFreeSpaceFollowsLimitAndDrive) {
    struct Case {
        const char* name;
        SpaceRecord counts;
        ULONGLONG driveFree;
        int result;
        ULONGLONG deleted;
    } cases[] = {
        {"already right", Space(100, 50, 25, 825, 0, 1000), 1ull << 40, 1, 825},
        {"too little free", Space(100, 50, 25, 10, 0, 1000), 1ull << 40, 0, 825},
        {"too much free", Space(100, 50, 25, 5000, 0, 1000), 1ull << 40, 0, 825},
        {"used beyond the limit", Space(900, 50, 100, 5, 0, 1000), 1ull << 40, 0, 0},
        {"drive has less", Space(100, 50, 25, 825, 0, 1000), 300, 0, 300},
    };
    for (const Case& c : cases) {
        FakeVolume volume;
        volume.driveFree = Q(c.driveFree);
        CountingLedger budget(nullptr, LEDGER_OWNER_VOLSET, nullptr);
        // Spare free space keeps the budget from stopping at zero, which would hide the exact
        // difference: with 5000 seeded it goes from 15000 to 10825.
        budget.Add(Space(0, 0, 0, 10000), FALSE);
        CountingLedger ledger(&volume, LEDGER_OWNER_VOLUME, &budget);
        ledger.Add(c.counts, FALSE);
        ULONGLONG before = Counts(budget).deleted.Quad();
        EXPECT_EQ(ledger.CorrectFreeSpace(), c.result) << c.name;
        EXPECT_EQ(Counts(ledger).deleted.Quad(), c.deleted) << c.name;
        EXPECT_EQ(Counts(budget).deleted.Quad(), before - c.counts.deleted.Quad() + c.deleted)
            << c.name;
        EXPECT_EQ(volume.changes, c.result ? 0 : 1) << c.name;
    }
}

TEST_F(LedgerTest, StoredFormKeepsTheHighWordFirst) {
    SpaceRecord r = Space((1ull << 32) + 2, 1, 0, 0, 0, 0xFFFFFFFFFFFFFFFFull);
    BYTE bytes[SPACE_RECORD_BYTES];
    SpaceRecordToBytes(r, bytes);
    // Each half is stored with its low byte first but the high half leads, so 2^32 + 2 becomes 1
    // and then 2. A plain little-endian 64-bit copy would put the 2 first.
    const BYTE first[8] = {1, 0, 0, 0, 2, 0, 0, 0};
    const BYTE second[8] = {0, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(0, memcmp(bytes, first, 8));
    EXPECT_EQ(0, memcmp(bytes + 8, second, 8));
    EXPECT_EQ(Text(SpaceRecordFromBytes(bytes)), Text(r));
}

TEST_F(LedgerTest, BrokenCallsAreFatal) {
    struct Case {
        const char* name;
        std::function<void()> run;
        const char* report;
    } cases[] = {
        {"groom a groomed copy",
         [] {
             FakeVolume v;
             Ledger l(&v, LEDGER_OWNER_VOLUME, nullptr);
             l.Groom(Q(1), COPY_FLAG_GROOMED);
         },
         "already groomed"},
        {"unknown owner kind",
         [] {
             FakeVolume v;
             Ledger l(&v, 4, nullptr);
             l.GetOwnerName();
         },
         "ledger type"},
        {"correct a budget",
         [] {
             Ledger l(nullptr, LEDGER_OWNER_VOLSET, nullptr);
             l.CorrectFreeSpace();
         },
         "not a volume ledger"},
    };
    // Each call runs in a child process that is expected to die, so the parent goes on to the next
    // row. The report is matched against stderr only, hence the redirection inside the same
    // statement.
    for (const Case& c : cases) EXPECT_DEATH((TraceReportsToStderr(), c.run()), c.report) << c.name;
}

}  // namespace
