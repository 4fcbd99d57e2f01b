// ctest-labels: peer
// ctest-fixtures: pgcluster
// The migration engine end to end on SQLite and PostgreSQL: the storage
// manager started by hssInit with level 0 on E: ("Primary") and level 1 on
// F: ("Secondary"), both drives with quotas, the real Director, Mergers,
// fixed-disk Migrator, INS agents and Comptroller; checked at the files
// (cmp, stat), the rows, the ledgers, the statistics pipe (tqpipe) and the
// log.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine_fixture.h"
#include "hss/immigrant.h"
#include "tqmisc/convert.h"

namespace {

class MigrationEndToEnd : public EngineTestBase {};

INSTANTIATE_TEST_SUITE_P(Backends, MigrationEndToEnd,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres), BackendName);

// Waits until the document's row on the volume satisfies the test.
bool WaitRow(const Uuid& id, Volume* v, const std::function<bool(const ImmigrantRow*)>& test,
             int seconds = 30) {
    return WaitFor(
        [&] {
            const std::vector<ImmigrantRow> rows = Rows(id);
            return test(RowOn(rows, v));
        },
        seconds);
}

TEST_P(MigrationEndToEnd, DeadlineCleanCopiesToSecondaryWithTheSameBytesAndTimes) {
    EngineConfig config;
    config.level0Values += "\"GroomDeadline\"=dword:00000001\r\n";
    TraceOptions = 0x410;
    if (!StartEngine("e2edeadline", config)) return;
    const Uuid id = DocumentId(1);
    const std::string img = Content(1, 20000);
    ASSERT_EQ(Store(id, img), 0);
    ASSERT_TRUE(WaitRow(id, f_, [](const ImmigrantRow* r) { return r != nullptr; }))
        << "no copy reached F:";
    ASSERT_TRUE(WaitRow(id, e_, [](const ImmigrantRow* r) { return r && r->dirty == 0; }));
    const std::vector<ImmigrantRow> rows = Rows(id);
    const ImmigrantRow* onE = RowOn(rows, e_);
    const ImmigrantRow* onF = RowOn(rows, f_);
    ASSERT_TRUE(onE && onF);
    EXPECT_EQ(onF->dirty, 1);
    for (const char* stream : {"IMG", "BVK"}) {
        const std::string a = FileOf(*onE, stream);
        const std::string b = FileOf(*onF, stream);
        ASSERT_FALSE(a.empty() || b.empty()) << stream;
        EXPECT_TRUE(SameFile(a, b)) << stream;
        EXPECT_EQ(MtimeNs(a), MtimeNs(b)) << stream;
    }
    EXPECT_TRUE(WaitFor([] { return ReadHsmWords().cleans >= 1; }));
    EXPECT_TRUE(WaitFor([] { return ReadHsmWords().passports == 0; }));
    std::string back;
    ASSERT_EQ(Fetch(id, &back), 0);
    EXPECT_EQ(back, img);
}

}  // namespace
