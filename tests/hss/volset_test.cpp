/*
 * Checks how a volume set picks a volume for a document, keeps its active volume, adds and removes
 * members, and reports its budget. The tests put volumes into a set with AddVolume, whose second
 * argument says whether the volume's row marks it as last written, then call ChooseVolume or read
 * the members back. A volume feeds the set's budget from the moment it is built for that set,
 * before it is a member. Many cases are table rows, each run on a fresh set, while the trace file
 * is shared by the rows of one test.
 */
#include "hss/volset.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/tqagent.h"
#include "support/fatal_trace.h"
#include "support/test_home.h"
#include "tqmisc/convert.h"
#include "volset_jukebox.h"
#include "volset_reports.h"
#include "volume_fixture.h"

namespace {

// The table rows fill this by position, so the order of the fields matters: {M, 10, 5} is a
// mounted volume with 10 bytes free and a stop-use argument of 5, and a fourth value of true makes
// it full.
struct Member {
    DWORD state;
    ULONGLONG freeBytes;
    LONG stopUse;
    // Separate from freeBytes: a full volume can have bytes free, and the cases still expect it to
    // take a modification of a document it already holds.
    bool full = false;  // its ledger allows no more new documents
    DWORD assim = VOLUME_ASSIM_NONE;
    bool administered = false;  // an agent holds it exclusively
};

// An administrative task that only holds volumes.
class HoldingAgent : public Agent {
  public:
    // The overrides do nothing and return 0; the agent matters only as the holder passed to
    // GrabExclusiveAgent.
    HoldingAgent() : Agent(0, 0) {}
    DWORD Stop() override { return 0; }
    DWORD DoWork() override { return 0; }
    DWORD SetSpec(const char*, DWORD&) override { return 0; }
};

// One letter each keeps the rows of the case tables short. The cases expect volumes in M and S to
// be usable, and those in D, O and U to be passed over, even on the retry.
constexpr DWORD M = VOLUME_STATE_MOUNTED, D = VOLUME_STATE_IN_DRIVE, S = VOLUME_STATE_IN_CABINET,
                O = VOLUME_STATE_OFFLINE, U = VOLUME_STATE_UNKNOWN;

class VolumeSetTest : public HomeTest {};

// Builds a volume for the set and brings it to the wanted condition, but does not make it a
// member; the caller still has to call AddVolume. The callers declare the set before its volumes,
// so the volumes are destroyed first.
TestVolumePtr MakeVolume(const std::string& name, VolumeSet& set, const Member& m) {
    // Mounted and in-drive members need a drive; one serves them all.
    static FakeDrive* drive = new FakeDrive;
    auto v = MakeTestVolume(name.c_str(), &set);
    SpaceRecord r;
    // The free space of a member is entered as deleted bytes, the count by which the most free
    // policy ranks the volumes here.
    r.deleted = uquad::FromQuad(m.freeBytes);
    // Zero room for creates is what makes a member full. Otherwise the limit is 1 << 30 bytes, far
    // above the free bytes used in the tables, so it never decides a choice by accident.
    r.maxCreates = r.maxAllowed = uquad::FromQuad(m.full ? 0 : 1ull << 30);
    v->GetLedger()->Add(r, FALSE);
    // A drive goes only with the two states that imply one; the others are set with a null drive.
    bool inDrive = m.state == VOLUME_STATE_MOUNTED || m.state == VOLUME_STATE_IN_DRIVE;
    v->SetState(m.state, inDrive ? drive : nullptr);
    v->StopUse(m.stopUse);
    v->SetAssimState(m.assim);
    // Created on the first call and never deleted, like the drive above, so it outlasts the
    // volumes that refer to it.
    static HoldingAgent* agent = new HoldingAgent;
    if (m.administered) v->GrabExclusiveAgent(agent, nullptr);
    return v;
}

// These texts are compared whole and contain the set's name, so the sets in the choice cases have
// to be called Archive.
constexpr char SWITCHING[] = "Volset Archive switching volumes";
constexpr char RETRYING[] = "Retrying all volumes in volset Archive";
constexpr char NO_VOLUME[] =
    "Volset Archive couldn't assign volume: All volumes in volset are either full or being "
    "administered";

class VolumeSetChoice : public HomeTest {
  protected:
    // Members are constructed after the base class, so home_ is ready here, and the trace is
    // already redirected when the test body makes its first report.
    ReportCapture reports_{home_};
};

// Each row builds volumes A, B and C, asks once for a destination and checks the choice, the
// active volume and the reports. In "single volume full switches", C is active but full, so the
// most free of the others is taken: B with 30 beats A with 10, B becomes active and one switch is
// reported.
TEST_F(VolumeSetChoice, PoliciesChooseByStateSpaceAndFallBack) {
    struct Case {
        const char* name;
        // allocNew rules when there is no previous volume, allocMod when there is one. If the
        // original volume can't be used, the choice falls back to allocNew: with POLICY_SINGLE_VOL
        // there, the active C wins over B, though B has more free space.
        DWORD allocNew, allocMod;
        Member members[3];  // A, B, C
        int previous;       // index, or -1 for a new document
        // With -1 no member is flagged, so the set starts without an active volume and the first
        // successful choice also makes one.
        int active;         // added last-written, or -1
        const char* want;   // nullptr: none
        // Often differs from want: under the most free policy an existing active volume stays in
        // place while another one is chosen. In "ties go to the lower name", A is chosen and B
        // remains active.
        const char* activeAfter;
        // In the order they are made. When nothing is usable under the single volume policy, the
        // retry comes first, then the switch away from the old active volume, then the failure.
        std::vector<const char*> reports;
    } cases[] = {
        {"most free",
         POLICY_MOST_FREE,
         POLICY_ORIG_VOL,
         {{M, 10, 0}, {M, 30, 0}, {S, 20, 0}},
         -1,
         -1,
         "B",
         "B",
         {SWITCHING}},
        {"most free skips offline, busy and unknown",
         POLICY_MOST_FREE,
         POLICY_ORIG_VOL,
         {{M, 10, 0}, {O, 30, 0}, {D, 40, 0}},
         -1,
         0,
         "A",
         "A",
         {}},
        {"unknown state is unusable",
         POLICY_MOST_FREE,
         POLICY_ORIG_VOL,
         {{U, 50, 0}, {S, 5, 0}, {O, 40, 0}},
         -1,
         1,
         "B",
         "B",
         {}},
        {"full volumes take no new document",
         POLICY_MOST_FREE,
         POLICY_ORIG_VOL,
         {{M, 10, 0}, {M, 30, 0, true}, {M, 20, 0}},
         -1,
         0,
         "C",
         "A",
         {}},
        {"administered and assimilating volumes are passed over",
         POLICY_MOST_FREE,
         POLICY_ORIG_VOL,
         {{.state = M, .freeBytes = 30, .stopUse = 0, .administered = true},
          {.state = M, .freeBytes = 20, .stopUse = 0, .assim = VOLUME_ASSIM_NEEDED},
          {.state = M, .freeBytes = 10, .stopUse = 0, .assim = VOLUME_ASSIM_CHECK}},
         -1,
         2,
         "C",
         "C",
         {}},
        {"ties go to the lower name",
         POLICY_MOST_FREE,
         POLICY_ORIG_VOL,
         {{M, 30, 0}, {M, 30, 0}, {M, 5, 0}},
         -1,
         1,
         "A",
         "B",
         {}},
        {"no free space is never chosen",
         POLICY_MOST_FREE,
         POLICY_ORIG_VOL,
         {{M, 0, 0}, {M, 0, 0}, {O, 9, 0}},
         -1,
         -1,
         nullptr,
         nullptr,
         {RETRYING, NO_VOLUME}},
        {"no free space even as the only usable one",
         POLICY_MOST_FREE,
         POLICY_MOST_FREE,
         {{O, 9, 0}, {M, 0, 0}, {D, 9, 0}},
         0,
         1,
         nullptr,
         "B",
         {RETRYING, NO_VOLUME}},
        {"stopped volumes are retried",
         POLICY_MOST_FREE,
         POLICY_ORIG_VOL,
         {{M, 10, 5}, {M, 30, 5}, {M, 20, 5}},
         -1,
         0,
         "B",
         "A",
         {RETRYING}},
        {"the retry finds nothing either",
         POLICY_MOST_FREE,
         POLICY_ORIG_VOL,
         {{O, 10, 5}, {M, 0, 5}, {D, 20, 5}},
         -1,
         0,
         nullptr,
         "A",
         {RETRYING, NO_VOLUME}},
        {"original volume",
         POLICY_MOST_FREE,
         POLICY_ORIG_VOL,
         {{M, 10, 0}, {M, 30, 0}, {M, 20, 0}},
         0,
         2,
         "A",
         "C",
         {}},
        {"a full original volume still takes its modification",
         POLICY_MOST_FREE,
         POLICY_ORIG_VOL,
         {{M, 10, 0, true}, {M, 30, 0}, {M, 20, 0}},
         0,
         2,
         "A",
         "C",
         {}},
        {"original volume offline falls back",
         POLICY_MOST_FREE,
         POLICY_ORIG_VOL,
         {{O, 10, 0}, {M, 30, 0}, {M, 20, 0}},
         0,
         2,
         "B",
         "C",
         {}},
        {"original volume falls back to the new-document policy",
         POLICY_SINGLE_VOL,
         POLICY_ORIG_VOL,
         {{O, 10, 0}, {M, 30, 0}, {M, 20, 0}},
         0,
         2,
         "C",
         "C",
         {}},
        {"OrigVol for a new document",
         POLICY_ORIG_VOL,
         POLICY_ORIG_VOL,
         {{M, 10, 0}, {M, 30, 0}, {M, 20, 0}},
         -1,
         0,
         "B",
         "A",
         {}},
        {"single volume",
         POLICY_SINGLE_VOL,
         POLICY_ORIG_VOL,
         {{M, 10, 0}, {M, 30, 0}, {M, 20, 0}},
         -1,
         2,
         "C",
         "C",
         {}},
        {"single volume full switches",
         POLICY_SINGLE_VOL,
         POLICY_ORIG_VOL,
         {{M, 10, 0}, {M, 30, 0}, {M, 20, 0, true}},
         -1,
         2,
         "B",
         "B",
         {SWITCHING}},
        {"single volume offline switches",
         POLICY_SINGLE_VOL,
         POLICY_ORIG_VOL,
         {{M, 10, 0}, {M, 30, 0}, {O, 20, 0}},
         -1,
         2,
         "B",
         "B",
         {SWITCHING}},
        {"single volume with nothing usable clears the active volume",
         POLICY_SINGLE_VOL,
         POLICY_ORIG_VOL,
         {{O, 10, 0}, {D, 30, 0}, {O, 20, 0}},
         -1,
         2,
         nullptr,
         nullptr,
         {RETRYING, SWITCHING, NO_VOLUME}},
        {"convenient takes a mounted previous",
         POLICY_MOST_FREE,
         POLICY_MOST_CONVENIENT,
         {{M, 10, 0}, {M, 30, 0}, {M, 20, 0}},
         2,
         0,
         "C",
         "A",
         {}},
        {"convenient otherwise most free mounted",
         POLICY_MOST_FREE,
         POLICY_MOST_CONVENIENT,
         {{M, 10, 0}, {S, 30, 0}, {S, 20, 0}},
         2,
         0,
         "A",
         "A",
         {}},
        {"convenient with nothing mounted",
         POLICY_MOST_FREE,
         POLICY_MOST_CONVENIENT,
         {{S, 10, 0}, {S, 30, 0}, {S, 20, 0}},
         2,
         0,
         "B",
         "A",
         {RETRYING}},
    };
    // A new set for each row keeps the active volume and the stop-use counts of one row out of the
    // next.
    for (const Case& c : cases) {
        VolumeSet set("Archive", c.allocNew, c.allocMod);
        std::vector<TestVolumePtr> volumes;
        const char* names[] = {"A", "B", "C"};
        for (int i = 0; i < 3; ++i) {
            volumes.push_back(MakeVolume(names[i], set, c.members[i]));
            ASSERT_EQ(set.AddVolume(volumes.back().get(), i == c.active), 0) << c.name;
        }
        // The trace file keeps the reports of earlier rows and of the AddVolume calls above, so
        // their number is noted here and only what follows belongs to the choice.
        const std::size_t before = reports_.Texts().size();
        Volume* chosen = set.ChooseVolume(c.previous < 0 ? nullptr : volumes[c.previous].get());
        // EXPECT_STREQ takes two null pointers as equal and a null as different from any string,
        // so rows that want no volume need no branch of their own.
        EXPECT_STREQ(chosen ? chosen->GetName() : nullptr, c.want) << c.name;
        Volume* active = set.GetActiveVolume();
        EXPECT_STREQ(active ? active->GetName() : nullptr, c.activeAfter) << c.name;
        std::vector<std::string> texts = reports_.Texts();
        // Comparing the whole slice also catches an extra report, a missing one or a wrong order.
        std::vector<std::string> made(texts.begin() + before, texts.end());
        EXPECT_EQ(made, std::vector<std::string>(c.reports.begin(), c.reports.end())) << c.name;
    }
}

// A switch is a change of both volumes' rows (volLastWritten).
TEST_F(VolumeSetTest, SwitchingMarksBothRowsChanged) {
    VolumeSet set("Archive", POLICY_SINGLE_VOL, POLICY_ORIG_VOL);
    auto a = MakeVolume("A", set, {M, 10, 0});
    // The active volume is offline, which forces the single volume policy to move to A.
    auto b = MakeVolume("B", set, {O, 30, 0});
    ASSERT_EQ(set.AddVolume(a.get(), FALSE), 0);
    ASSERT_EQ(set.AddVolume(b.get(), TRUE), 0);
    // Read after both volumes are added, so that only changes made by the choice are counted.
    const DWORD aRow = a->UnsavedRowChanges(), bRow = b->UnsavedRowChanges();
    EXPECT_EQ(set.ChooseVolume(nullptr), a.get());
    EXPECT_EQ(a->UnsavedRowChanges(), aRow + 1);
    EXPECT_EQ(b->UnsavedRowChanges(), bRow + 1);
    EXPECT_EQ(set.ChooseVolume(nullptr), a.get());  // no switch now
    EXPECT_EQ(a->UnsavedRowChanges(), aRow + 1);
}

TEST_F(VolumeSetTest, NamesAreUniqueAndTheBudgetSumsItsVolumes) {
    VolumeSet set("Archive");
    auto a = MakeVolume("VOL001", set, {M, 100, 0});
    // The names differ only in case, which is enough for the set to refuse the second one.
    auto again = MakeVolume("vol001", set, {M, 50, 0});
    EXPECT_EQ(set.AddVolume(a.get(), FALSE), 0);
    EXPECT_EQ(set.AddVolume(again.get(), FALSE), HSM_ERROR_VOLUME_IN_USE);
    EXPECT_EQ(set.GetVolumeCount(), 1u);
    // 100 from the member and 50 from the refused volume: the sum depends on the set a volume was
    // built for, not on membership.
    EXPECT_EQ(set.GetBudget()->Deleted()->Quad(), 150u);  // both ledgers feed it
    // A member gone leaves its name free.
    ASSERT_TRUE(set.RemoveMember(a.get()));
    EXPECT_EQ(set.AddVolume(again.get(), FALSE), 0);
    // The roles are now reversed: with "vol001" a member, "VOL001" is the duplicate, until the
    // other is removed again.
    EXPECT_EQ(set.AddVolume(a.get(), FALSE), HSM_ERROR_VOLUME_IN_USE);
    ASSERT_TRUE(set.RemoveMember(again.get()));
    EXPECT_EQ(set.AddVolume(a.get(), FALSE), 0);
    EXPECT_EQ(VolumePolicyFromText("mostconvenient", 0),
              static_cast<DWORD>(POLICY_MOST_CONVENIENT));
    // A text that names no policy gives back the default passed in.
    EXPECT_EQ(VolumePolicyFromText("Fastest", POLICY_MOST_FREE),
              static_cast<DWORD>(POLICY_MOST_FREE));
}

TEST_F(VolumeSetTest, SetsAreFoundByNameWhileTheyLive) {
    const std::string longName(40, 'J');
    auto primary = std::make_unique<VolumeSet>("Primary");
    VolumeSet jukebox(longName.c_str());
    // Counts the sets of the whole process, so a set left alive by another test would break this.
    EXPECT_EQ(VolumeSetList().GetCount(), 2u);
    EXPECT_EQ(FindVolumeSet("PRIMARY"), primary.get());
    EXPECT_STREQ(jukebox.GetName(), longName.substr(0, 32).c_str());
    EXPECT_EQ(FindVolumeSet(longName.substr(0, 32).c_str()), &jukebox);
    // A set keeps only the first 32 characters of its name, but a search text is not cut, so the
    // full 40 characters find nothing.
    EXPECT_EQ(FindVolumeSet(longName.c_str()), nullptr);
    EXPECT_EQ(FindVolumeSet("Prim"), nullptr);
    // Destroying a set takes it off the list, which leaves only the jukebox set.
    primary.reset();
    EXPECT_EQ(FindVolumeSet("Primary"), nullptr);
    EXPECT_EQ(VolumeSetList().GetCount(), 1u);
}

TEST_F(VolumeSetTest, MembersByIndexInTheOrderAdded) {
    VolumeSet set("Archive");
    // B is added before A so that the order of adding can't be mistaken for the order of names.
    auto b = MakeVolume("B", set, {M, 1, 0});
    auto a = MakeVolume("A", set, {M, 1, 0});
    ASSERT_EQ(set.AddVolume(b.get(), FALSE), 0);
    ASSERT_EQ(set.AddVolume(a.get(), FALSE), 0);
    EXPECT_EQ(set.GetVolumeCount(), 2u);
    EXPECT_EQ(set.GetVolume(0), b.get());
    EXPECT_EQ(set.GetVolume(1), a.get());
    EXPECT_EQ(set.GetVolume(2), nullptr);
}

// Taking a member out moves the last one into its place; an active volume
// taken out is no longer chosen as active; a stranger changes nothing.
TEST_F(VolumeSetTest, RemovingAMemberMovesTheLastIntoItsPlace) {
    struct Case {
        const char* name;
        const char* removed;  // null: a volume of another set
        bool member;
        // Taking A from A, B, C puts C at index 0 and gives C, B. Taking C, already the last, just
        // shortens the list.
        std::vector<std::string> after;
        const char* active;  // after the removal; null for none
    } cases[] = {
        {"the first and active one", "A", true, {"C", "B"}, nullptr},
        {"the last", "C", true, {"A", "B"}, "A"},
        {"one in the middle", "B", true, {"A", "C"}, "A"},
        {"not a member", nullptr, false, {"A", "B", "C"}, "A"},
    };
    for (const Case& c : cases) {
        VolumeSet set("Archive");
        VolumeSet other("Other");
        TestVolumePtr members[] = {MakeVolume("A", set, {M, 1, 0}), MakeVolume("B", set, {M, 1, 0}),
                                   MakeVolume("C", set, {M, 1, 0})};
        // Shares its name with a member on purpose: removal has to go by the volume itself, since
        // a match by name would take out A.
        auto stranger = MakeVolume("A", other, {M, 1, 0});
        for (auto& v : members) ASSERT_EQ(set.AddVolume(v.get(), TRUE), 0) << c.name;
        ASSERT_STREQ(set.GetActiveVolume()->GetName(), "A") << c.name << ": equal times keep it";
        // Stays the stranger when the row names no member to remove.
        Volume* removed = stranger.get();
        for (auto& v : members)
            if (c.removed && std::string(v->GetName()) == c.removed) removed = v.get();
        EXPECT_EQ(set.RemoveMember(removed), c.member) << c.name;
        EXPECT_EQ(set.RemoveMember(removed), false) << c.name << ": only once";
        std::vector<std::string> after;
        for (DWORD i = 0; i < set.GetVolumeCount(); ++i)
            after.push_back(set.GetVolume(i)->GetName());
        EXPECT_EQ(after, c.after) << c.name;
        // The index just past the end must give null after the list has shrunk, not the member
        // that used to be there.
        EXPECT_EQ(set.GetVolume(set.GetVolumeCount()), nullptr) << c.name;
        Volume* active = set.GetActiveVolume();
        EXPECT_STREQ(active ? active->GetName() : nullptr, c.active) << c.name;
    }
}

TEST_F(VolumeSetTest, TheVolumeTypeIsSetOnce) {
    VolumeSet set("Archive");
    EXPECT_EQ(set.GetVolumeType(), static_cast<DWORD>(VOLSET_TYPE_NONE));
    set.SetVolumeType(VOLSET_TYPE_HARD_DISK);
    set.SetVolumeType(VOLSET_TYPE_HARD_DISK);  // a second account level of the same kind
    EXPECT_EQ(set.GetVolumeType(), static_cast<DWORD>(VOLSET_TYPE_HARD_DISK));
    // The statement runs in a child process, and gtest matches the message against what that child
    // writes to stderr; hence the call to TraceReportsToStderr first. The set in this process
    // keeps its type.
    EXPECT_DEATH((TraceReportsToStderr(), set.SetVolumeType(VOLSET_TYPE_CARTRIDGE)),
                 "mixing volume types");
}

class VolumeSetReports : public HomeTest {
  protected:
    ReportCapture reports_{home_};
};

TEST_F(VolumeSetReports, BudgetLineInMegabytesRoundedUp) {
    constexpr ULONGLONG MB = 1 << 20;
    struct Case {
        const char* name;
        // By position: the first three counts add up to the space in use, the fourth is the free
        // space, and the sixth less the fifth is the reserve. In the first row that is 1000 - 900
        // = 100 MB reserved.
        SpaceRecord counts;
        // The shares come from the rounded megabytes. In the first row, 150 MB and one byte in use
        // become 151, and 151 of 1000 is 15.1%, where the exact bytes would show 15.0%. With a
        // maximum of 0 both shares are 0.0%.
        const char* line;
    } cases[] = {
        {"parts of a megabyte round up",
         {uquad::FromQuad(100 * MB), uquad::FromQuad(50 * MB), uquad::FromQuad(1),
          uquad::FromQuad(250 * MB + 1), uquad::FromQuad(900 * MB), uquad::FromQuad(1000 * MB)},
         "Volset Archive will allow up to a maximum of 1000.0 MB of disk space reserving 100.0 MB "
         "for modifying existing documents.    151.0 MB (15.1%) currently in use.    251.0 MB "
         "(25.1%) currently free."},
        {"shares in floating point",
         {uquad::FromQuad(MB), uquad(), uquad(), uquad::FromQuad(2 * MB), uquad::FromQuad(3 * MB),
          uquad::FromQuad(3 * MB)},
         "Volset Archive will allow up to a maximum of 3.0 MB of disk space reserving 0.0 MB for "
         "modifying existing documents.    1.0 MB (33.3%) currently in use.    2.0 MB (66.7%) "
         "currently free."},
        {"nothing allowed gives no shares",
         {uquad::FromQuad(5 * MB), uquad(), uquad(), uquad::FromQuad(MB), uquad(), uquad()},
         "Volset Archive will allow up to a maximum of 0.0 MB of disk space reserving 0.0 MB for "
         "modifying existing documents.    5.0 MB (0.0%) currently in use.    1.0 MB (0.0%) "
         "currently free."},
    };
    for (const Case& c : cases) {
        VolumeSet set("Archive");
        // The counts go straight into the budget, so no volume is needed.
        set.GetBudget()->Add(c.counts, FALSE);
        set.LogBudget();
        // The trace also holds the lines of earlier rows; the last one is from this call.
        EXPECT_EQ(reports_.Texts().back(), c.line) << c.name;
    }
    // A report for every sink: the event log has it too.
    EXPECT_NE(reports_.EventLog().find("currently free."), std::string::npos);
}

// Start-up adds every volume whose row says it was last written; the one
// modified last stays active, and times within the file-time tolerance
// (20 s by default) count as the same time.
TEST_F(VolumeSetTest, TheLastWrittenVolumeModifiedLastIsActive) {
    // File times count units of 100 nanoseconds, so a second is 10,000,000 of them.
    constexpr ULONGLONG SECOND = 10'000'000, T0 = 0x01da6f06696ba480ull;
    struct Case {
        const char* name;
        LONGLONG secondLater;  // B's time against A's
        // Whether A is added as last written; B always is. In the last row B is the older one but
        // wins, because A was never a candidate.
        bool firstFlagged;
        const char* want;
    } cases[] = {
        {"a minute later", 60, true, "B"},
        {"within the tolerance keeps the first", 10, true, "A"},
        {"just past the tolerance", 21, true, "B"},
        {"earlier keeps the first", -60, true, "A"},
        {"only the second flagged", -60, false, "B"},
    };
    for (const Case& c : cases) {
        VolumeSet set("Archive");
        // Builds the volume directly, since MakeVolume has no parameter for the modification time.
        auto at = [&](const char* name, ULONGLONG t) {
            return TestVolumePtr(new MediaNT(name, &set, SpaceRecord{}, VOLCFG_NO_IMAGE,
                                             FileTimeFromUInt64(t), FALSE));
        };
        TestVolumePtr a = at("A", T0);
        // The product is signed: -60 gives -600,000,000, which the unsigned addition wraps round
        // to a time one minute before T0.
        TestVolumePtr b = at("B", T0 + c.secondLater * static_cast<LONGLONG>(SECOND));
        ASSERT_EQ(set.AddVolume(a.get(), c.firstFlagged), 0) << c.name;
        ASSERT_EQ(set.AddVolume(b.get(), TRUE), 0) << c.name;
        EXPECT_STREQ(set.GetActiveVolume()->GetName(), c.want) << c.name;
    }
}

// In a jukebox the most free volume's tie goes to the smaller location text
// (slot in four digits, then side), whatever the names say.
TEST_F(VolumeSetTest, EqualSpaceInAJukeboxGoesToTheSmallerLocation) {
    // By name A would win each tie, and no row wants A, so a row passes only if the location
    // decides. Four digits make text order agree with slot order: "0003" sorts before "0012",
    // while "12" would sort before "3".
    struct Case {
        const char* name;
        WORD slots[3];  // of A, B, C
        bool top[3];
        const char* want;
    } cases[] = {
        {"slot 3 before slot 12", {12, 3, 7}, {true, true, true}, "B"},
        {"bottom side before top", {5, 5, 9}, {true, false, true}, "B"},
        {"slot 0", {1, 2, 0}, {true, true, false}, "C"},
    };
    for (const Case& c : cases) {
        VolumeSet set("Archive");
        TestJukebox jukebox;
        std::vector<TestVolumePtr> volumes;
        const char* names[] = {"A", "B", "C"};
        for (int i = 0; i < 3; ++i) {
            volumes.push_back(MakeVolume(names[i], set, {S, 40, 0}));
            Volume* v = volumes.back().get();
            Volume* top = c.top[i] ? v : nullptr;
            Volume* bot = c.top[i] ? nullptr : v;
            // Two volumes can share a slot, as A and B do in slot 5. SetSlot is given both sides
            // at once, so the earlier occupant is read out, the slot cleared and the pair set
            // together.
            if (jukebox.cabinet().IsSlotOccupied(c.slots[i])) {
                Volume *t = nullptr, *b = nullptr;
                jukebox.cabinet().GetSlotVolumes(c.slots[i], &t, &b);
                jukebox.cabinet().ClearSlot(c.slots[i]);
                // The new volume keeps its side and the earlier one fills the other: for B in slot
                // 5, top is null and becomes A, while bot stays B.
                top = top ? top : t;
                bot = bot ? bot : b;
            }
            ASSERT_EQ(jukebox.cabinet().SetSlot(c.slots[i], top, bot), 0) << c.name;
            v->SetCabinetDevice(&jukebox);
            ASSERT_EQ(set.AddVolume(v, FALSE), 0) << c.name;
        }
        Volume* chosen = set.ChooseVolume(nullptr);
        EXPECT_STREQ(chosen ? chosen->GetName() : nullptr, c.want) << c.name;
    }
}

}  // namespace
