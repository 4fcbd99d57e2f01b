#include "hss/media.h"

#include <gtest/gtest.h>

#include "support/test_home.h"
#include "volume_fixture.h"

namespace {

// The ledger of a destroyed volume stays, counted in its set's budget, but
// names no owner and reaches nothing of the freed volume any more.
TEST(MediaTest, ADestroyedVolumesLedgerHasNoOwner) {
    TestHome home;
    VolumeSet set("Archive");
    SpaceRecord space;
    space.ungroomedBoth = uquad::FromQuad(4096);
    TestVolumePtr volume = MakeTestVolume("VOL001", &set, space);
    Ledger* ledger = volume->GetLedger();
    EXPECT_STREQ(ledger->GetOwnerName(), "VOL001");
    volume.reset();

    EXPECT_STREQ(ledger->GetOwnerName(), "");
    ledger->MarkOwnerChanged();  // nothing to count it on
    ledger->Allocate(uquad::FromQuad(4096));
    SpaceRecord counts, budget;
    ledger->GetCounts(&counts);
    set.GetBudget()->GetCounts(&budget);
    EXPECT_EQ(counts.ungroomedBoth.Quad(), 8192u);
    EXPECT_EQ(budget.ungroomedBoth.Quad(), 8192u);
}

}  // namespace
