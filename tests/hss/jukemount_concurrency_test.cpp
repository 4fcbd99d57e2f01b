// ctest-labels: peer concurrency
// Two threads mount volumes of two cartridges while an inventory is
// requested and run, as a jukebox's crowds and its migrator do: every
// operation holds the jukebox's lock through its changer commands, and the
// inventory waits for the volume operations that left it.
#include <gtest/gtest.h>

#include <thread>

#include "jukebox_library.h"

namespace {

using JukeboxMountConcurrency = JukeboxLibrary;

TEST_F(JukeboxMountConcurrency, TwoMountsAndARequestedInventory) {
    Jukebox* jb = MakeJukebox({"CART1", "CART2"});
    Volume* a = KnownSide("CART1", 1, "C1S1");
    KnownSide("CART1", 2, "C1S2");
    Volume* b = KnownSide("CART2", 1, "C2S1");
    KnownSide("CART2", 2, "C2S2");
    ASSERT_EQ(jb->Inventory(FALSE), 0) << AllReports();
    ASSERT_EQ(jb->Start(FALSE), 0) << AllReports();
    LONG results[2] = {-1, -1};
    std::thread first([&] { results[0] = jb->Mount(a); });
    std::thread second([&] { results[1] = jb->Mount(b); });
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(jb->RequestInventory(done), 0);
    first.join();
    second.join();
    // Each mount either ran before the request or was refused for it.
    for (LONG r : results) EXPECT_TRUE(r == 0 || r == HSM_ERROR_JUKEBOX_INCONSISTENT) << r;
    EXPECT_EQ(migrators_[0].reschedules > 0, true);
    // The migrator's inventory once its crowds gave their drives back,
    // after which both mount.
    for (Volume* v : {a, b})
        if (jb->IsMounted(v)) {
            ASSERT_EQ(jb->ReserveVolumeDrive(v, TRUE), 0);
        }
    ASSERT_EQ(jb->Inventory(TRUE), 0) << AllReports();
    EXPECT_EQ(WaitForSingleObject(done, 0), WAIT_OBJECT_0);
    std::thread again1([&] { results[0] = jb->Mount(a); });
    std::thread again2([&] { results[1] = jb->Mount(b); });
    again1.join();
    again2.join();
    EXPECT_EQ(results[0], 0) << AllReports();
    EXPECT_EQ(results[1], 0) << AllReports();
    EXPECT_TRUE(jb->IsMounted(a));
    EXPECT_TRUE(jb->IsMounted(b));
    EXPECT_NE(a->GetDevice(), b->GetDevice());
    CloseHandle(done);
}

}  // namespace
