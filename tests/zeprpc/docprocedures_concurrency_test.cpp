// ctest-labels: concurrency
// ctest-lock: port1019
// ctest-fixtures: pgcluster
// Two readers and a saver on one document, each on a connection and a
// thread of its own: every fetch gives one saved version whole, every save
// commits, and the counters come out even.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "docengine.h"
#include "support/test_home.h"
#include "tqmisc/tqstats.h"

namespace {

using DocConcurrency = DocumentServerBackendTest;

constexpr int kVersions = 8;

TEST_P(DocConcurrency, TwoReadersAndASaverOnOneDocument) {
    // Over a block boundary: a fetch in the middle of a save would show.
    std::vector<std::string> versions;
    for (int v = 0; v <= kVersions; ++v) versions.push_back(Pattern(90000 + v, v + 1));
    DocClient saver = Pipe();
    DocClient readers[2] = {Pipe(), Pipe()};
    const std::string id = Store(saver, versions[0]);
    ASSERT_FALSE(id.empty());
    // Held for writing by the saver across its saves.
    std::string fileName = "ForceRPC";
    LONG size = 0;
    NdrContextHandle io{};
    ASSERT_EQ(
        saver.client->BeginGet(saver.session.handle, id, 2, 0, nullptr, &fileName, &size, &io), 0);
    ASSERT_EQ(saver.client->EndGet(&io, 1), 0);

    std::atomic<bool> saving{true};
    std::atomic<int> fetches{0}, torn{0}, failed{0};
    auto read = [&](int r) {
        const ZepAsk ask = r == 0 ? ZepAsk::kPipe : ZepAsk::kBlocks;
        const std::string path = Path("reader" + std::to_string(r) + ".img");
        // At least a few fetches even when the saves end first.
        for (int n = 0; saving.load() || n < 3; ++n) {
            ZepTransferResult result;
            if (ZepFetchFile(*readers[r].client, readers[r].session, id, path, ask, nullptr,
                             &result) != 0) {
                ++failed;
                continue;
            }
            const std::string got = Slurp(path);
            bool whole = false;
            for (const std::string& v : versions) whole = whole || got == v;
            if (!whole) ++torn;
            ++fetches;
        }
    };
    std::thread a(read, 0), b(read, 1);
    int saved = 0;
    for (int v = 1; v <= kVersions; ++v) {
        ZepBuffer props, thumb;
        fileName = "ForceRPC";
        if (saver.client->BeginSave(saver.session.handle, id, 1, 1, &props, &thumb, &fileName,
                                    &io) != 0)
            continue;
        bool ok = true;
        for (size_t at = 0; ok && at < versions[v].size(); at += ZEP_TRANSFER_BLOCK) {
            const std::string part = versions[v].substr(at, ZEP_TRANSFER_BLOCK);
            ok = saver.client->WriteBlock(io, std::vector<uint8_t>(part.begin(), part.end())) == 0;
        }
        if (saver.client->EndSave(&io, ok ? 1 : 0) == 0 && ok) ++saved;
    }
    saving = false;
    a.join();
    b.join();
    EXPECT_EQ(saved, kVersions);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GE(fetches.load(), 6);
    EXPECT_EQ(saver.client->CloseDocument(saver.session.handle, id, 2), 0);
    DocClient last = Pipe();
    EXPECT_TRUE(Fetch(last, id) == versions[kVersions]);
    EXPECT_EQ(RpcStatistics.CurTransfers.load(), 0u);
}

ZEP_ON_BOTH_BACKENDS(DocConcurrency);

}  // namespace
