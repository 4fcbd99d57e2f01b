#include "hss/volset.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/test_home.h"
#include "volume_fixture.h"

namespace {

struct Member {
    DWORD state;
    ULONGLONG freeBytes;
    LONG stopUse;
};

constexpr DWORD M = VOLUME_STATE_MOUNTED, D = VOLUME_STATE_IN_DRIVE, S = VOLUME_STATE_IN_CABINET,
                O = VOLUME_STATE_OFFLINE;

class VolumeSetTest : public HomeTest {};

TestVolumePtr MakeVolume(const std::string& name, VolumeSet& set, const Member& m) {
    // Mounted and in-drive members need a drive; one serves them all.
    static FakeDrive* drive = new FakeDrive;
    auto v = MakeTestVolume(name.c_str(), &set);
    SpaceRecord r;
    r.deleted = uquad::FromQuad(m.freeBytes);
    r.maxCreates = r.maxAllowed = uquad::FromQuad(m.freeBytes);
    v->GetLedger()->Add(r, FALSE);
    bool inDrive = m.state == VOLUME_STATE_MOUNTED || m.state == VOLUME_STATE_IN_DRIVE;
    v->SetState(m.state, inDrive ? drive : nullptr);
    v->StopUse(m.stopUse);
    return v;
}

TEST_F(VolumeSetTest, PoliciesChooseByStateSpaceAndFallBack) {
    struct Case {
        const char* name;
        DWORD allocNew, allocMod;
        Member members[3];  // A, B, C
        int previous;       // index, or -1 for a new document
        int active;         // added last-written, or -1
        const char* want;   // nullptr: none
    } cases[] = {
        {"most free",
         POLICY_MOST_FREE,
         POLICY_ORIG_VOL,
         {{M, 10, 0}, {M, 30, 0}, {S, 20, 0}},
         -1,
         -1,
         "B"},
        {"most free skips offline and drive",
         POLICY_MOST_FREE,
         POLICY_ORIG_VOL,
         {{M, 10, 0}, {O, 30, 0}, {D, 40, 0}},
         -1,
         -1,
         "A"},
        {"ties go to the lower name",
         POLICY_MOST_FREE,
         POLICY_ORIG_VOL,
         {{M, 30, 0}, {M, 30, 0}, {M, 5, 0}},
         -1,
         -1,
         "A"},
        {"no free space anywhere",
         POLICY_MOST_FREE,
         POLICY_ORIG_VOL,
         {{M, 0, 0}, {M, 0, 0}, {O, 9, 0}},
         -1,
         -1,
         nullptr},
        {"stopped volumes are retried",
         POLICY_MOST_FREE,
         POLICY_ORIG_VOL,
         {{M, 10, 5}, {M, 30, 5}, {M, 20, 5}},
         -1,
         -1,
         "B"},
        {"original volume",
         POLICY_MOST_FREE,
         POLICY_ORIG_VOL,
         {{M, 10, 0}, {M, 30, 0}, {M, 20, 0}},
         0,
         -1,
         "A"},
        {"original volume offline falls back",
         POLICY_MOST_FREE,
         POLICY_ORIG_VOL,
         {{O, 10, 0}, {M, 30, 0}, {M, 20, 0}},
         0,
         -1,
         "B"},
        {"single volume",
         POLICY_SINGLE_VOL,
         POLICY_ORIG_VOL,
         {{M, 10, 0}, {M, 30, 0}, {M, 20, 0}},
         -1,
         2,
         "C"},
        {"single volume full switches",
         POLICY_SINGLE_VOL,
         POLICY_ORIG_VOL,
         {{M, 10, 0}, {M, 30, 0}, {M, 0, 0}},
         -1,
         2,
         "B"},
        {"convenient takes a mounted previous",
         POLICY_MOST_FREE,
         POLICY_MOST_CONVENIENT,
         {{M, 10, 0}, {M, 30, 0}, {M, 20, 0}},
         2,
         -1,
         "C"},
        {"convenient otherwise most free mounted",
         POLICY_MOST_FREE,
         POLICY_MOST_CONVENIENT,
         {{M, 10, 0}, {S, 30, 0}, {S, 20, 0}},
         2,
         -1,
         "A"},
        {"convenient with nothing mounted",
         POLICY_MOST_FREE,
         POLICY_MOST_CONVENIENT,
         {{S, 10, 0}, {S, 30, 0}, {S, 20, 0}},
         2,
         -1,
         "B"},
    };
    for (const Case& c : cases) {
        VolumeSet set("Archive", c.allocNew, c.allocMod);
        std::vector<TestVolumePtr> volumes;
        const char* names[] = {"A", "B", "C"};
        for (int i = 0; i < 3; ++i) {
            volumes.push_back(MakeVolume(names[i], set, c.members[i]));
            ASSERT_EQ(set.AddVolume(volumes.back().get(), i == c.active), 0) << c.name;
        }
        Volume* chosen = set.ChooseVolume(c.previous < 0 ? nullptr : volumes[c.previous].get());
        if (c.want) {
            ASSERT_NE(chosen, nullptr) << c.name;
            EXPECT_STREQ(chosen->GetName(), c.want) << c.name;
        } else {
            EXPECT_EQ(chosen, nullptr) << c.name;
        }
    }
}

TEST_F(VolumeSetTest, NamesAreUniqueAndTheBudgetSumsItsVolumes) {
    VolumeSet set("Archive");
    auto a = MakeVolume("VOL001", set, {M, 100, 0});
    auto again = MakeVolume("vol001", set, {M, 50, 0});
    EXPECT_EQ(set.AddVolume(a.get(), FALSE), 0);
    EXPECT_EQ(set.AddVolume(again.get(), FALSE), HSM_ERROR_VOLUME_IN_USE);
    EXPECT_EQ(set.VolumeCount(), 1u);
    EXPECT_EQ(set.GetBudget()->Deleted()->Quad(), 150u);  // both ledgers feed it
    EXPECT_EQ(VolumePolicyFromText("mostconvenient", 0),
              static_cast<DWORD>(POLICY_MOST_CONVENIENT));
    EXPECT_EQ(VolumePolicyFromText("Fastest", POLICY_MOST_FREE),
              static_cast<DWORD>(POLICY_MOST_FREE));
}

}  // namespace
