// ctest-labels: concurrency
// Eight clients saving and reading documents on one volume through their
// migrants, two documents shared by several of them: every save either
// commits whole or is refused by the time token, every read sees a whole
// version, and no slot or access is left.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "migrant_fixture.h"

namespace {

class MigrantConcurrency : public MigrantTestBase {
  protected:
    void SetUp() override { StartUp("migrantmt"); }
};

TEST_P(MigrantConcurrency, EightClientsSaveAndReadOnOneVolume) {
    constexpr int kClients = 8;
    constexpr int kRounds = 6;
    // Documents 0 and 1 are shared; each client also has one of its own.
    for (BYTE d = 0; d < 2 + kClients; ++d) {
        Migrant* m = Acquire(MigrantDocument(d));
        CProp sheet = NewSheet(MigrantDocument(d), "Shared");
        ASSERT_EQ(m->Initialize(&sheet, TRUE), HSM_ERROR_NOT_STORED);
        FILETIME token{};
        ASSERT_EQ(Save(m, IntentCreate, &token, "v0-image", "v0-props"), 0);
    }
    std::atomic<int> torn{0}, failed{0}, saved{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            for (int r = 0; r < kRounds; ++r) {
                const BYTE d = static_cast<BYTE>(r % 2 == 0 ? c % 2 : 2 + c);
                auto* m =
                    static_cast<Migrant*>(cache_->Acquire(MigrantDocument(d), OCACHE_MIGRANT));
                if (m->Initialize(nullptr, TRUE) != 0) ++failed;
                std::string bytes;
                if (Read(m, "IMG", &bytes) != 0) ++failed;
                if (bytes.rfind("v", 0) != 0 || bytes.find("-image") == std::string::npos) ++torn;
                FILETIME token{};
                const std::string v = std::string("v").append(std::to_string(c * 100 + r));
                const LONG s = Save(m, IntentWrite, &token, v + "-image", v + "-props");
                if (s == 0)
                    ++saved;
                else if (s != HSM_ERROR_TLM_MISMATCH)
                    ++failed;
                cache_->Return(m);
            }
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GE(saved.load(), kClients * kRounds / 2);
    EXPECT_EQ(UsedSlots(), 0u);
    EXPECT_EQ(volume_->GetReaders(), 0u);
    EXPECT_EQ(volume_->GetWriters(), 0u);
    EXPECT_EQ(FilesIn("MODDOCS"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Backends, MigrantConcurrency, ::testing::Values(Backend::Sqlite),
                         BackendName);

}  // namespace
