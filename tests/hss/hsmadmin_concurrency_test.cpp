// ctest-labels: concurrency
// The administration tables on several RPC threads at once while backup
// sets are created and deleted: every listing is whole (header first, each
// row ended by CR, the cells a row has) and nothing races.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "hss/hsmadmin.h"
#include "hss/volset.h"
#include "support/test_home.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqstring.h"
#include "tqqe/qetable.h"
#include "volume_fixture.h"

namespace {

// Rows of a table text, each with its cell count; false when a row does
// not end with CR.
bool Rows(const CQString* out, std::vector<size_t>* cells) {
    const std::string text(out->GetText(), out->GetLength());
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\r', at);
        if (end == std::string::npos) return false;
        cells->push_back(
            1 + static_cast<size_t>(std::count(text.begin() + static_cast<long>(at),
                                               text.begin() + static_cast<long>(end), '\t')));
        at = end + 1;
    }
    return true;
}

TEST(HsmAdminConcurrency, ListingsStayWholeWhileSetsComeAndGo) {
    TestHome home;
    SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
    VolumeSet archive("Archive");
    FakeDrive drive;
    std::vector<TestVolumePtr> volumes;
    for (int i = 0; i < 4; ++i) {
        volumes.push_back(
            TestVolumePtr(new MediaNT(("VOL00" + std::to_string(i)).c_str(), &archive,
                                      SpaceRecord{}, VOLCFG_NO_IMAGE, FILETIME{}, TRUE)));
        ASSERT_EQ(archive.AddVolume(volumes.back().get(), i == 0), 0);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&, r] {
            CQString* out = nullptr;
            for (int round = 0; round < 200 && !stop; ++round) {
                DWORD rows = 0;
                std::vector<size_t> cells;
                const bool sets = (round + r) % 2 == 0;
                LONG status = sets ? hsmListVolsets(nullptr, out, &rows)
                                   : hsmListVolumes(nullptr, nullptr, out, &rows);
                if (status != 0 || !Rows(out, &cells) || cells.size() != rows + 1) ++bad;
                for (size_t c : cells)
                    if (c != (sets ? 19u : 18u)) ++bad;
            }
            delete out;
        });
    }
    std::vector<VolumeSet*> deleted;
    for (int i = 0; i < 60; ++i) {
        const std::string name = "Copy" + std::to_string(i % 3);
        CTextTable create, remove;
        create.Parse(("VolsetName\tBackupOf\r\n" + name + "\tArchive\r\n").c_str());
        remove.Parse(("VolsetName\r\n" + name + "\r\n").c_str());
        ASSERT_EQ(hsmCreateVolset(create), 0) << i;
        VolumeSet* set = FindVolumeSet(name.c_str());
        ASSERT_NE(set, nullptr);
        ASSERT_EQ(hsmDeleteVolset(remove), 0) << i;
        deleted.push_back(set);
    }
    stop = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    // Out of the list, kept while listings held them; theirs to free now.
    for (VolumeSet* set : deleted) delete set;
    for (auto& v : volumes) VolumeList().Remove(static_cast<root*>(v.get()));
}

}  // namespace
