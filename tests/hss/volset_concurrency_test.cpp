// ctest-labels: concurrency
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hss/volset.h"
#include "support/test_home.h"
#include "volume_fixture.h"

namespace {

class VolumeSetConcurrency : public HomeTest {};

// Volumes arrive while writers choose and a console reads the members:
// every choice is a member that was usable, every read sees whole members,
// and nothing reads a member list being grown.
TEST_F(VolumeSetConcurrency, ChoosingWhileVolumesAreAdded) {
    VolumeSet set("Archive");
    FakeDrive drive;
    std::vector<TestVolumePtr> volumes;
    for (int i = 0; i < 200; ++i) {
        volumes.push_back(MakeTestVolume(('V' + std::to_string(i)).c_str(), &set));
        SpaceRecord r;
        r.deleted = r.maxCreates = r.maxAllowed = uquad::FromQuad(1000 + i);
        volumes.back()->GetLedger()->Add(r, FALSE);
        volumes.back()->SetState(VOLUME_STATE_MOUNTED, &drive);
    }
    ASSERT_EQ(set.AddVolume(volumes[0].get(), TRUE), 0);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&] {
            while (!done.load()) {
                Volume* v = set.ChooseVolume(nullptr);
                if (!v) ++bad;
            }
        });
    writers.emplace_back([&] {
        std::vector<VolInfo> records(200);
        while (!done.load()) {
            const WORD count = set.GetVolumeCount();
            for (WORD i = 0; i < count; ++i)
                if (!set.GetVolume(i)) ++bad;
            DWORD total = 0, returned = 0;
            set.GetVolumeInfo(nullptr, records.data(), 200, &total, &returned);
            if (returned != total || total < count) ++bad;
            // Every member is mounted: nothing goes offline.
            if (set.MarkOfflineVolumes() != 0) ++bad;
        }
    });
    for (int i = 1; i < 200; ++i) ASSERT_EQ(set.AddVolume(volumes[i].get(), FALSE), 0);
    done = true;
    for (std::thread& t : writers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_STREQ(set.ChooseVolume(nullptr)->GetName(), "V199");
}

}  // namespace
