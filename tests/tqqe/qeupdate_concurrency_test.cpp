// ctest-labels: peer concurrency
// ctest-fixtures: pgcluster
// Segments made by two processes at once, each started from a thread of
// its own.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qeupdate_fixture.h"
#include "support/program_runner.h"

namespace {

class ChangeConcurrency : public ChangeTest {};

// Two processes making segments at once never share an id: each segment
// reads back the bytes its maker stored.
TEST_P(ChangeConcurrency, SegmentIdsStayUniqueAcrossProcesses) {
    constexpr int kEach = 25;
    ProgramResult results[2];
    std::thread workers[2];
    for (int w = 0; w < 2; ++w)
        workers[w] = std::thread([&, w] {
            results[w] = RunProgram("qesegwriter", {std::to_string(w + 1), std::to_string(kEach)});
        });
    for (std::thread& t : workers) t.join();
    std::set<DWORD> ids;
    for (int w = 0; w < 2; ++w) {
        ASSERT_EQ(results[w].exitCode, 0) << results[w].err;
        std::istringstream lines(results[w].out);
        unsigned long id;
        int seed, i;
        while (lines >> id >> seed >> i) {
            ids.insert(static_cast<DWORD>(id));
            std::vector<BYTE> bytes(100);
            for (size_t b = 0; b < bytes.size(); ++b)
                bytes[b] = static_cast<BYTE>(seed * 31 + i + b);
            EXPECT_EQ(Segment(static_cast<DWORD>(id)), bytes) << "segment " << id;
        }
    }
    EXPECT_EQ(ids.size(), 2u * kEach);
    EXPECT_EQ(Rows("segment"), 2 * kEach);
}

INSTANTIATE_TEST_SUITE_P(Backends, ChangeConcurrency,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres), BackendName);

}  // namespace
