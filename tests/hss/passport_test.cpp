// ctest-labels: peer
// ctest-fixtures: pgcluster
// Passports on both real backends, between the level-0 volume VOL001 and
// the outer set's ARC001 (and ARC002), run by the tests' queue agents: the
// submits and their follow-up Deletes, the rows a flush writes, Cleans,
// Faults and Deletes end to end, space checks, failed copies, aging, the
// restarts and the offline summary.
#include "hss/passport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "passport_fixture.h"
#include "platform/clock.h"
#include "tqmisc/convert.h"
#include "tqmisc/tqstats.h"
#include "tqmisc/tqstatus.h"
#include "tqmisc/vmarray.h"
#include "volset_reports.h"

namespace {

// The submits below carry no deadline of their own, so the time found later in the row of a recall
// that waits offline was put there by the passport.
const FILETIME kNone = QuadToFileTime(MIGRATE_NO_DEADLINE);

// Gives local time, not UTC, because the offline case compares it with the deadline in a stored
// row, and a UTC reading would be off by the zone's offset.
FILETIME LocalNow() {
    SYSTEMTIME local;
    GetLocalTime(&local);
    FILETIME now;
    SystemTimeToFileTime(&local, &now);
    return now;
}

// A file that cannot be opened gives an empty string, so two missing files compare equal here. The
// Clean case therefore also relies on cmp, which fails when a file is missing.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Callers compare both the seconds and the nanoseconds, so a copy whose time is off by a fraction
// of a second still fails.
struct timespec MTime(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mtim;
}

TEST(PassportRow, RoundTripsItsBytesAndRefusesBreaksInItsTables) {
    PassportRow row;
    TextToUuid(row.id, "5a5b5c5d-0000-0000-0000-0000000000aa");
    row.deadline = QuadToFileTime(0x01D9112233445566ull);
    row.function = MIGRATE_CLEAN;
    // 256 does not fit in one byte, and the -1 below would come back as a large positive number if
    // its field were widened as unsigned, so both show a decoder that reads the wrong width or
    // sign.
    row.priority = 256;
    row.srcShortName = 17;
    row.dstShortName = -1;
    row.state = REQUEST_OFFLINE;
    std::strcpy(row.schedVname, "ARC001");
    std::strcpy(row.schedVolset, "Archive");
    std::strcpy(row.srcVname, "VOL001");
    std::strcpy(row.srcVolset, "Primary");
    std::strcpy(row.dstVolset, "Archive");
    BYTE bytes[PASSPORT_ROW_BYTES];
    EncodePassportRow(row, bytes);
    // The offsets checked here fit name slots of 33 bytes starting at byte 41: 41 + 2 * 33 = 107
    // is the source volume's name, overwritten below, and 41 + 5 * 33 = 206 is the last name,
    // which ends before byte 239.
    EXPECT_EQ(bytes[40], REQUEST_OFFLINE);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes + 41)), "ARC001");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes + 206)), "Archive");
    EXPECT_EQ(bytes[239], 0);
    PassportRow back;
    DecodePassportRow(bytes, &back);
    EXPECT_FALSE(back.id.Differs(row.id));
    EXPECT_EQ(FileTimeToQuad(back.deadline), FileTimeToQuad(row.deadline));
    EXPECT_EQ(back.dstShortName, -1);
    EXPECT_EQ(back.priority, 256u);
    EXPECT_STREQ(back.srcVname, "VOL001");
    // A name read back is cut at 32 characters whatever the bytes hold.
    std::memset(bytes + 107, 'A', PASSPORT_NAME_BYTES);
    // The overwritten slot no longer holds a terminator, so the decoder has to end the name
    // itself; otherwise it would run on into the bytes of the next name.
    DecodePassportRow(bytes, &back);
    EXPECT_EQ(std::strlen(back.srcVname), 32u);

    CQString values, criteria;
    ASSERT_EQ(PassportInsertTable(row, &values), 0);
    // The 120 characters compared hold seven whole column names with their tabs (116 characters)
    // and the first four letters of the eighth. A change in the later columns or in the values
    // does not show here.
    EXPECT_EQ(
        std::string(values.GetText()).substr(0, 120),
        std::string("passportSrcVolset\tpassportSrcVname\tpassportSrcShortName\tpassportFunction\t"
                    "passportDstVolset\tpassportID\tpassportState\tpassportSchedVolset")
            .substr(0, 120));
    ASSERT_EQ(PassportUpdateTables(row, &criteria, &values), 0);
    // An update finds its row by five columns: source set, source volume, short name, function and
    // destination set. State, priority and the scheduled volume are not among them, so they can
    // change without the row being lost.
    EXPECT_EQ(std::string(criteria.GetText()),
              "passportSrcVolset\tpassportSrcVname\tpassportSrcShortName\tpassportFunction\t"
              "passportDstVolset\r\n=Primary\t=VOL001\t=17\t=1\t=Archive\r\n");
    // Tabs part the fields and line breaks part the lines of these tables, so a name holding
    // either would shift the columns. The update must refuse too, although the scheduled volume's
    // name is not part of its criteria.
    for (const char* bad : {"VOL\t1", "VOL\r\n1"}) {
        PassportRow broken = row;
        std::strcpy(broken.schedVname, bad);
        EXPECT_EQ(PassportInsertTable(broken, &values), HSM_ERROR_BAD_INPUT) << bad;
        EXPECT_EQ(PassportUpdateTables(broken, &criteria, &values), HSM_ERROR_BAD_INPUT) << bad;
        EXPECT_EQ(PassportDeleteCriteria(1, 17, bad, "Primary", &criteria), HSM_ERROR_BAD_INPUT);
    }
}

// Cases fetch copies again by level after a run, because running a passport may add or remove a
// copy. Under "Never", for example, the source pointer is no longer good once the Clean has
// finished. A level without a copy gives null.
class PassportMachine : public PassportTestBase {
  protected:
    void SetUp() override { StartUp("passport"); }

    Immigrant* Level(Migrant* m, WORD level) { return m->GetImmigrantAtLevel(level); }
};

TEST_P(PassportMachine, SubmitsAddTheFollowUpDeleteUnlessTheLevelKeepsADuplicate) {
    // A Clean follows the setting of level 0 and a recall that of level 1, which the fixture sets
    // to OnFault when the account's name contains "Fault" and to Never otherwise. So "OnClean"
    // keeps the source of a Clean but drops the source of a recall.
    struct Case {
        const char* account;
        bool cleanDeletes, faultDeletes;
    } cases[] = {{"Never", true, true},
                 {"OnFault", true, false},
                 {"OnClean", false, true},
                 {"FaultAndClean", false, false}};
    BYTE n = 1;
    for (const Case& c : cases) {
        for (DWORD function : {MIGRATE_CLEAN, MIGRATE_FAULT}) {
            Migrant* m = Created(MigrantDocument(n++), "image", c.account);
            Immigrant* copy = Level(m, 0);
            if (function == MIGRATE_FAULT) {
                // A copy at level 1 for the recall to start from.
                ASSERT_EQ(m->CreateImmigrant(&copy, arc1_, IMMIGRANT_NEW_SHORT_NAME), 0);
                ASSERT_EQ(copy->GetLevel(), 1);
            }
            {
                // Submit is called directly here, so the case holds the document's lock itself.
                // The passport lives on the stack and is never run, which is why the loop at the
                // end of this block takes the count of active migrations down by hand.
                CriticalSectionGuard hold(m->LockSection());
                Passport p(copy);
                ASSERT_EQ(p.Submit(function, 1024, copy, kNone), 0);
                const bool deletes = function == MIGRATE_CLEAN ? c.cleanDeletes : c.faultDeletes;
                EXPECT_EQ(p.IsPending(MIGRATE_DELETE), deletes) << c.account << " " << function;
                if (deletes) {
                    // A larger number is less urgent, so the Delete at 1280 ranks behind the
                    // request at 1024 that it follows.
                    EXPECT_EQ(p.GetRequestPriority(MIGRATE_DELETE), 1280u);
                }
                // The follow-up Delete counts as an active migration of its own, so one Submit can
                // raise the count by two.
                EXPECT_EQ(m->GetActiveMigrations(), deletes ? 2 : 1);
                // Redundant: the same function again, or anything behind a Delete.
                EXPECT_EQ(p.Submit(function, 100, copy, kNone), HSM_ERROR_ALREADY_MIGRATING);
                // The refused submit asked for 100, which is more urgent than 1024. A refusal must
                // leave the passport's priority alone.
                EXPECT_EQ(p.GetPriority(), 1024u);
                if (deletes) {
                    // Once a Delete is pending the copy is due to go, so the opposite function is
                    // refused as well. Where the level keeps a duplicate no Delete is pending, and
                    // this check does not apply.
                    EXPECT_EQ(p.Submit(function == MIGRATE_CLEAN ? MIGRATE_FAULT : MIGRATE_CLEAN,
                                       100, copy, kNone),
                              HSM_ERROR_ALREADY_MIGRATING);
                }
                while (m->GetActiveMigrations() > 0) m->DecMigrations();
            }
            // The block above has ended, so the lock is released and the stack passport is gone
            // before its copy leaves the document. In a Clean round the copy is the document's own
            // and stays.
            if (function == MIGRATE_FAULT) m->RemoveImmigrant(copy);
        }
    }
}

TEST_P(PassportMachine, AMoreUrgentSubmitReordersAWaitingPassportAndARemovedCopyWithdrawsIt) {
    // A passport is as urgent as its most urgent request. The recall waits at 512: a Delete at 600
    // leaves min(512, 600) = 512 and the queue untouched, while one at 300 gives 300 and needs one
    // Reorder, since the agent keeps its waiting list sorted by key.
    struct Case {
        DWORD priority, after;
        int reorders;
    } cases[] = {{600, 512, 0}, {300, 300, 1}};
    BYTE n = 40;
    for (const Case& c : cases) {
        Migrant* m = Created(MigrantDocument(n++), "image", "FaultAndClean");
        Immigrant* outer = nullptr;
        ASSERT_EQ(m->CreateImmigrant(&outer, arc1_, IMMIGRANT_NEW_SHORT_NAME), 0);
        // A recall between fixed disks waits on its source.
        ASSERT_EQ(outer->MigrateStart(MIGRATE_FAULT, 512, FALSE, kNone), 0);
        QueueAgent* agent = AgentOf(arc1_);
        ASSERT_EQ(agent->Waiting(), 1u);
        EXPECT_FALSE(agent->lastWrites);
        auto* p = static_cast<Passport*>(outer->PassportIfAny());
        EXPECT_EQ(p->GetState(), PASSPORT_RESUME);
        EXPECT_TRUE(p->HasAgingTimer());
        // The agent and its counters outlive a round of the loop, so the checks use differences
        // rather than totals.
        const int before = agent->reorders;
        {
            CriticalSectionGuard hold(m->LockSection());
            EXPECT_EQ(p->Submit(MIGRATE_DELETE, c.priority, outer, kNone), 0);
            EXPECT_EQ(p->GetPriority(), c.after) << c.priority;
            EXPECT_EQ(agent->reorders - before, c.reorders) << c.priority;
            // Anything behind a Delete is redundant, and changes nothing.
            EXPECT_EQ(p->Submit(MIGRATE_CLEAN, 1, outer, kNone), HSM_ERROR_ALREADY_MIGRATING);
            EXPECT_EQ(p->GetPriority(), c.after);
        }
        // The copy leaves its migrant: the passport leaves the agent's queue
        // and ends with both its requests.
        const int withdrawn = agent->withdrawals;
        // Withdraw succeeds because the passport is still on the waiting list; for one already
        // taken to run, the queue agent returns false. The passport ends here, so neither p nor
        // outer may be used afterwards.
        m->RemoveImmigrant(outer);
        EXPECT_EQ(agent->withdrawals - withdrawn, 1);
        EXPECT_EQ(agent->Waiting(), 0u);
        EXPECT_EQ(m->GetActiveMigrations(), 0);
        EXPECT_EQ(HsmStatistics.HsmPassports.load(), 0u);
    }
}

TEST_P(PassportMachine, ACleanCopiesEveryStreamAndKeepsOrDropsTheSourceByTheLevel) {
    for (const char* account : {"OnClean", "Never"}) {
        const Uuid id = MigrantDocument(account[0] == 'O' ? 1 : 2);
        Migrant* m = Created(id, std::string(65536, 'x'), account);
        Immigrant* source = Level(m, 0);
        // The paths are taken before the run, because under "Never" the source copy they are built
        // from is gone afterwards.
        const std::string img = FileOf(source, "IMG"), bvk = FileOf(source, "BVK");
        ASSERT_EQ(source->MigrateStart(MIGRATE_CLEAN, 1024, FALSE, kNone), 0);
        EXPECT_EQ(AgentOf(arc1_)->Waiting(), 1u) << account;
        RunAll();
        Immigrant* outer = Level(m, 1);
        ASSERT_NE(outer, nullptr) << account;
        EXPECT_EQ(outer->GetVolume(), arc1_);
        for (const auto& [from, stream] : {std::pair{img, "IMG"}, std::pair{bvk, "BVK"}}) {
            const std::string to = FileOf(outer, stream);
            if (std::string(account) == "OnClean") {
                // The contents can be compared only where the source stays. An exit status of 0
                // needs both files to exist and match byte for byte.
                EXPECT_EQ(std::system(("cmp -s '" + from + "' '" + to + "'").c_str()), 0) << stream;
                EXPECT_EQ(Slurp(from), Slurp(to)) << stream;
                EXPECT_EQ(MTime(from).tv_sec, MTime(to).tv_sec) << stream;
                EXPECT_EQ(MTime(from).tv_nsec, MTime(to).tv_nsec) << stream;
            }
        }
        ImmigrantRow rows[MIGRANT_COPIES];
        const DWORD n = Rows(id, rows);
        if (std::string(account) == "OnClean") {
            ASSERT_EQ(n, 2u);
            EXPECT_FALSE(source->IsDirty()) << "the source is clean once copied out";
            EXPECT_EQ(m->GetCopyCount(), 2u);
        } else {
            EXPECT_EQ(n, 1u);
            EXPECT_STREQ(rows[0].volumeName, "ARC001");
            EXPECT_EQ(m->GetCopyCount(), 1u);
            EXPECT_FALSE(std::filesystem::exists(img));
            EXPECT_FALSE(std::filesystem::exists(bvk));
        }
        EXPECT_EQ(m->GetActiveMigrations(), 0);
        EXPECT_EQ(HsmStatistics.HsmPassports.load(), 0u);
        // The request had priority 1024, which is not urgent enough to be stored, so the table
        // holds nothing for it.
        EXPECT_TRUE(PassportRows().empty());
        std::string back;
        if (std::string(account) == "OnClean") {
            EXPECT_EQ(Read(m, "IMG", &back), 0);
            EXPECT_EQ(back.size(), 65536u);
        }
    }
}

TEST_P(PassportMachine, AFaultWritesIntoTheExistingLevel0CopyAndADeleteRemovesACopy) {
    const Uuid id = MigrantDocument(3);
    // Level 0 keeps its copy on a Clean, level 1 its copy on a recall.
    Migrant* m = Created(id, "first image", "FaultAndClean");
    Immigrant* source = Level(m, 0);
    ASSERT_EQ(source->MigrateStart(MIGRATE_CLEAN, 1024, FALSE, kNone), 0);
    RunAll();
    Immigrant* outer = Level(m, 1);
    ASSERT_NE(outer, nullptr);
    // Kept to tell the two outcomes of the recall apart: the same short name afterwards means the
    // existing copy was filled again, a different one that a new copy took its place. Only the IMG
    // file is removed below; the copy's row and object stay.
    const DWORD level0Name = source->GetShortName();
    // The level-0 copy's data goes; a recall brings it back into that copy.
    ASSERT_EQ(std::remove(FileOf(source, "IMG").c_str()), 0);
    ASSERT_EQ(outer->MigrateStart(MIGRATE_FAULT, 512, FALSE, kNone), 0);
    // Fixed disks both: a recall queues on its source.
    EXPECT_EQ(AgentOf(arc1_)->Waiting(), 1u);
    EXPECT_FALSE(AgentOf(arc1_)->lastWrites);
    RunAll();
    ASSERT_EQ(m->GetCopyCount(), 2u);
    EXPECT_EQ(Level(m, 0)->GetShortName(), level0Name);
    EXPECT_EQ(Slurp(FileOf(Level(m, 0), "IMG")), "first image");

    // A Delete of the outer copy: its files and row go.
    outer = Level(m, 1);
    // Taken while the copy still exists, since the path cannot be asked of it once the Delete has
    // run.
    const std::string outerImg = FileOf(outer, "IMG");
    ASSERT_EQ(outer->MigrateStart(MIGRATE_DELETE, 1280, FALSE, kNone), 0);
    EXPECT_EQ(AgentOf(arc1_)->Waiting(), 1u);
    RunAll();
    EXPECT_EQ(Level(m, 1), nullptr);
    EXPECT_FALSE(std::filesystem::exists(outerImg));
    ImmigrantRow rows[MIGRANT_COPIES];
    EXPECT_EQ(Rows(id, rows), 1u);
    EXPECT_EQ(m->GetActiveMigrations(), 0);
}

class PassportSpace : public PassportMachine {
  protected:
    void SetUp() override {
        // Must come before StartUp, which creates ARC001 with this much free space; set later it
        // would have no effect on the volume.
        archiveFree_ = 8ull << 20;
        StartUp("passport");
    }
};

TEST_P(PassportSpace, ADestinationWithoutRoomIsStoppedAndTheSetsOtherVolumeTakesTheCopy) {
    // 10 MB to copy, 8 MB free on ARC001, the set's only volume.
    Migrant* m = Created(MigrantDocument(10), std::string(10u << 20, 'y'), "OnClean");
    // The document needs 10,485,760 bytes and ARC001 has 8,388,608. With no other volume in the
    // set, the Clean ends without a copy and ARC001 is taken out of use with the disk-full code.
    ASSERT_EQ(Level(m, 0)->MigrateStart(MIGRATE_CLEAN, 1024, FALSE, kNone), 0);
    RunAll();
    EXPECT_EQ(Level(m, 1), nullptr);
    EXPECT_EQ(arc1_->GetStopUseCode(), TQ_ERROR_SERVER_DISK_FULL);
    EXPECT_EQ(m->GetActiveMigrations(), 0);
    // With a second volume the set has room.
    AddSecondArchive();
    // The same Clean is accepted again because the first one has fully ended; if it were still
    // pending, this would be refused as already migrating. ARC001 is still stopped, so the copy
    // goes to ARC002.
    ASSERT_EQ(Level(m, 0)->MigrateStart(MIGRATE_CLEAN, 1024, FALSE, kNone), 0);
    RunAll();
    ASSERT_NE(Level(m, 1), nullptr);
    EXPECT_EQ(Level(m, 1)->GetVolume(), arc2_);
}

TEST_P(PassportMachine, AFailedCleanIgnoresItsDeleteAndKeepsTheSource) {
    ReportCapture reports(home_);
    TraceOptions = PASSPORT_TRACE;
    const Uuid id = MigrantDocument(4);
    // Under "Never" the Clean brings a follow-up Delete of its source. If that Delete ran after a
    // failed copy, the document would lose its only copy, so it has to be ignored.
    Migrant* m = Created(id, "image", "Never");
    Immigrant* source = Level(m, 0);
    const std::string img = FileOf(source, "IMG");
    FaultPlan plan;
    plan.call = FaultCall::FileCopy;
    plan.target = "G:\\BVServer";
    // Copies to this target fail however often they are tried, so a second attempt cannot rescue
    // the Clean. The check on Fired accepts one or more for the same reason.
    plan.times = FAULT_EVERY_TIME;
    plan.status = ERROR_ACCESS_DENIED;
    ArmedFault fault(plan);
    ASSERT_EQ(source->MigrateStart(MIGRATE_CLEAN, 1024, FALSE, kNone), 0);
    RunAll();
    EXPECT_GE(fault.Fired(), 1u);
    EXPECT_EQ(m->GetCopyCount(), 1u);
    EXPECT_EQ(Level(m, 0), source);
    EXPECT_TRUE(std::filesystem::exists(img));
    EXPECT_EQ(Level(m, 1), nullptr) << "no destination copy is left";
    ImmigrantRow rows[MIGRANT_COPIES];
    EXPECT_EQ(Rows(id, rows), 1u);
    EXPECT_EQ(FilesIn("MODDOCS"), 0u);
    bool ignored = false;
    for (const std::string& t : reports.Texts())
        ignored = ignored || t.rfind("Ignoring FuncDelete", 0) == 0;
    EXPECT_TRUE(ignored);
    // The volume is stopped with the very error the copy returned, not with a general code.
    EXPECT_EQ(arc1_->GetStopUseCode(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(m->GetActiveMigrations(), 0);
}

TEST_P(PassportMachine, RowsAreWrittenForUrgentRequestsAndThoseThatWaitOffline) {
    // Routine: never written.
    Migrant* routine = Created(MigrantDocument(5), "image", "OnClean");
    ASSERT_EQ(Level(routine, 0)->MigrateStart(MIGRATE_CLEAN, 1024, FALSE, kNone), 0);
    EXPECT_TRUE(PassportRows().empty());
    RunAll();
    // Urgent: inserted at its first flush, gone once it ran.
    Migrant* urgent = Created(MigrantDocument(6), "image", "OnClean");
    // The row is looked up before anything runs, so it shows what submitting alone stores. It
    // already names ARC001 as the destination, and thus the volume is chosen before the copy
    // starts.
    ASSERT_EQ(Level(urgent, 0)->MigrateStart(MIGRATE_CLEAN, 256, FALSE, kNone), 0);
    auto rows = PassportRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].function, MIGRATE_CLEAN);
    EXPECT_EQ(rows[0].priority, 256u);
    EXPECT_EQ(rows[0].state, REQUEST_ACTIVE);
    EXPECT_STREQ(rows[0].schedVname, "ARC001");
    EXPECT_STREQ(rows[0].srcVname, "VOL001");
    EXPECT_STREQ(rows[0].dstVname, "ARC001");
    EXPECT_STREQ(rows[0].dstVolset, "Archive");
    RunAll();
    EXPECT_TRUE(PassportRows().empty());
    // A recall from an offline volume waits for it: state 3, the time it
    // began to wait as its deadline, the scheduled volume's names.
    Immigrant* outer = Level(urgent, 1);
    ASSERT_NE(outer, nullptr);
    ASSERT_EQ(std::remove(FileOf(Level(urgent, 0), "IMG").c_str()), 0);
    arc1_->ForceState(VOLUME_STATE_OFFLINE);
    // Read before the submit, so that the row's deadline must fall between this time and the one
    // read after it. The request itself is passed no deadline.
    const ULONGLONG before = FileTimeToQuad(LocalNow());
    ASSERT_EQ(outer->MigrateStart(MIGRATE_FAULT, 512, FALSE, kNone), 0);
    rows = PassportRows();
    // Level 1 of "OnClean" keeps no duplicate, so this recall has a follow-up Delete as well, yet
    // the search finds one row, the recall's.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].function, MIGRATE_FAULT);
    EXPECT_EQ(rows[0].state, REQUEST_OFFLINE);
    EXPECT_STREQ(rows[0].schedVname, "ARC001");
    EXPECT_STREQ(rows[0].schedVolset, "Archive");
    EXPECT_STREQ(rows[0].srcVname, "ARC001");
    EXPECT_GE(FileTimeToQuad(rows[0].deadline), before);
    EXPECT_LE(FileTimeToQuad(rows[0].deadline), FileTimeToQuad(LocalNow()));
    arc1_->ForceState(VOLUME_STATE_MOUNTED);
    RunAll();
    EXPECT_TRUE(PassportRows().empty());
    EXPECT_EQ(Slurp(FileOf(Level(urgent, 0), "IMG")), "image");
}

TEST_P(PassportMachine, WaitingPassportsAgeOnTheVirtualClock) {
    ScopedVirtualClock clock;
    // The interval is in seconds and the clock moves in milliseconds: 30 here matches the steps of
    // 30000 below.
    Settings::HSM::ReprioritizeInterval.SetNumber(30);
    // Over six periods 515 drops by one each time, to 509. 521 is expected to stay, so not every
    // priority ages. 0 must stay as well: the value is unsigned, and one less would wrap to a huge
    // number, the least urgent of all.
    struct Case {
        DWORD priority, after;
        BYTE doc;
    } cases[] = {{515, 509, 20}, {521, 521, 21}, {0, 0, 22}};
    for (const Case& c : cases) {
        Migrant* m = Created(MigrantDocument(c.doc), "image", "OnClean");
        Immigrant* copy = Level(m, 0);
        ASSERT_EQ(copy->MigrateStart(MIGRATE_CLEAN, c.priority, FALSE, kNone), 0);
        auto* p = static_cast<Passport*>(copy->PassportIfAny());
        // Off the periods' edges: a period has run out once the clock is past it.
        AdvanceVirtualClock(1);
        // The clock stands 1 ms past the start, so the passes fall at 30001, 60001 and so on to
        // 180001 ms, each just beyond the end of a period. The priority is read before RunAll,
        // which ends the passport.
        for (int period = 0; period < 6; ++period) {
            AdvanceVirtualClock(30000);
            AgentOf(arc1_)->Reprioritize();
        }
        EXPECT_EQ(p->GetPriority(), c.after) << c.priority;
        RunAll();
    }
}

TEST_P(PassportMachine, RestartActiveTakesUpStoredRequestsOfDocumentsNotLoaded) {
    const Uuid id = MigrantDocument(8);
    Migrant* m = Created(id, "image", "OnClean");
    // The stored row refers to the copy by this number, so it is read before the document is
    // dropped and flushed from the cache.
    const LONG shortName = static_cast<LONG>(Level(m, 0)->GetShortName());
    Drop(m);
    cache_->Flush(TRUE);
    // A stored Clean the last run left active.
    PassportRow row;
    row.id = id;
    row.function = MIGRATE_CLEAN;
    row.priority = 256;
    row.srcShortName = shortName;
    row.state = REQUEST_ACTIVE;
    std::strcpy(row.srcVname, "vol001");  // names match without regard to case
    std::strcpy(row.srcVolset, "PRIMARY");
    // Written straight to the table, so a row exists with no passport in memory, which is the
    // state a process leaves behind when it ends.
    ASSERT_EQ(Passport::WriteRow(row, TRUE), 0);
    // And rows that cannot be trusted: no such volume, no such copy.
    PassportRow ghost = row;
    ghost.id = MigrantDocument(9);
    std::strcpy(ghost.srcVname, "VOL999");
    ASSERT_EQ(Passport::WriteRow(ghost, TRUE), 0);
    // A row that names an unknown volume must not stop the others: the call still returns 0 and
    // one passport waits. The table is empty in the end, so the unusable row is cleared too.
    ASSERT_EQ(Passport::RestartActive(), 0);
    EXPECT_EQ(AgentOf(arc1_)->Waiting(), 1u);
    RunAll();
    EXPECT_TRUE(PassportRows().empty());
    Migrant* again = Acquire(id);
    // A result of 0 means the document was loaded from its stored rows; a document that was never
    // saved gives HSM_ERROR_NOT_STORED.
    ASSERT_EQ(again->Initialize(nullptr, TRUE), 0);
    EXPECT_EQ(again->GetCopyCount(), 2u);
}

TEST_P(PassportMachine, TheOfflineSummaryGroupsRequestsByVolume) {
    PassportRow row;
    row.id = MigrantDocument(30);
    row.srcShortName = 1;
    row.state = REQUEST_OFFLINE;
    std::strcpy(row.srcVname, "VOL001");
    std::strcpy(row.srcVolset, "Primary");
    std::strcpy(row.schedVname, "ARC001");
    std::strcpy(row.schedVolset, "Archive");
    row.function = MIGRATE_CLEAN;
    row.priority = 700;
    row.deadline = QuadToFileTime(2000);
    ASSERT_EQ(Passport::WriteRow(row, TRUE), 0);
    // The function is part of a row's key, so the same source copy can have a Clean and a recall
    // stored side by side.
    row.function = MIGRATE_FAULT;
    row.priority = 512;
    row.deadline = QuadToFileTime(1000);
    ASSERT_EQ(Passport::WriteRow(row, TRUE), 0);
    PassportRow gone = row;
    // Another short name gives this row a key of its own; otherwise it would share that of the
    // recall stored just before.
    gone.srcShortName = 2;
    std::strcpy(gone.schedVname, "ARC404");
    ASSERT_EQ(Passport::WriteRow(gone, TRUE), 0);
    VmArray summary(16, sizeof(OfflineRequestSummary));
    ASSERT_EQ(Passport::SummarizeOfflineRequests(&summary), 0);
    // Requests are grouped by the volume they are scheduled on, not by their source VOL001, so the
    // Clean and the recall share one entry. ARC404 is not a known volume and gets none.
    ASSERT_EQ(summary.GetCount(), 1u);
    auto* s = static_cast<OfflineRequestSummary*>(summary.At(0));
    EXPECT_EQ(s->volume, arc1_);
    EXPECT_EQ(s->functions[MIGRATE_FAULT].count, 1u);
    EXPECT_EQ(s->functions[MIGRATE_CLEAN].count, 1u);
    EXPECT_EQ(s->functions[MIGRATE_CLEAN].bestPriority, 700u);
    EXPECT_EQ(s->functions[MIGRATE_DELETE].count, 0u);
    // With no request counted, the best priority keeps its starting value of 4095, which is less
    // urgent than the priorities used here, so a first request of 700 replaces it.
    EXPECT_EQ(s->functions[MIGRATE_DELETE].bestPriority, 4095u);
    EXPECT_EQ(FileTimeToQuad(s->functions[MIGRATE_FAULT].earliestDeadline), 1000u);
    EXPECT_EQ(PassportRows().size(), 2u) << "the row of a volume that is gone is deleted";
}

TEST_P(PassportMachine, ADeletedDocumentsLastCopyGoesThroughItsPassportWithoutFreeingItUnderIt) {
    const Uuid id = MigrantDocument(50);
    Migrant* m = Created(id, "image", "OnClean");
    FILETIME token{};
    ASSERT_EQ(m->DocumentDelete(&token, FALSE), 0);
    // The Delete waits with the agent of VOL001, the volume that holds the copy. From the Drop
    // below on, m must not be used, because running the passport may free the document.
    ASSERT_EQ(AgentOf(volume_)->Waiting(), 1u);
    // The passport's reference is the last: the deleting client has gone.
    Drop(m);
    RunAll();
    EXPECT_EQ(HsmStatistics.HsmPassports.load(), 0u);
    ImmigrantRow rows[MIGRANT_COPIES];
    EXPECT_EQ(Rows(id, rows), 0u);
    EXPECT_EQ(FilesIn("DOCS"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Backends, PassportMachine,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres), BackendName);
// Googletest instantiates by suite name and a derived fixture does not inherit this, so
// PassportSpace needs its own line for its case to run.
INSTANTIATE_TEST_SUITE_P(Backends, PassportSpace,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres), BackendName);

}  // namespace
