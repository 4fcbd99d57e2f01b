// ctest-labels: concurrency
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/test_home.h"
#include "tqmisc/tqmem.h"
#include "tqmisc/tqstats.h"

using TQmemThreads = HomeTest;

// Threads allocate and free interleaved blocks while another walks the list
// (checks and mark/unmark dumps); the list and the counters must come out whole.
TEST_F(TQmemThreads, ListAndCountersSurviveRacingThreads) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 2000;
    const DWORD cur = MemoryStatistics.CurBytes;
    const DWORD allocs = MemoryStatistics.Malloc.Cnt;
    const DWORD frees = MemoryStatistics.Free.Cnt;
    std::atomic<bool> done{false};
    std::thread walker([&] {
        while (!done) {
            TQcheckAll();
            TQdump(TQMEM_DUMP_MARK);
            TQdump(TQMEM_DUMP_UNMARK);
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([t] {
            std::vector<void*> held;
            for (int i = 0; i < kRounds; ++i) {
                const size_t size = static_cast<size_t>((i * 7 + t) % 300);
                held.push_back(i % 2 ? TQnew(size, "worker", i) : TQcalloc(1, size, "worker", i));
                if (held.size() > 8) {
                    void* p = held.front();
                    held.erase(held.begin());
                    TQcheckBlock(p);
                    // Even rounds took malloc blocks, odd ones new blocks; the
                    // front is always the oldest.
                    TQfree(p, (i - 8) % 2 ? TQMEM_KIND_NEW : TQMEM_KIND_MALLOC);
                }
            }
            int i = kRounds - static_cast<int>(held.size());
            for (void* p : held) TQfree(p, i++ % 2 ? TQMEM_KIND_NEW : TQMEM_KIND_MALLOC);
        });
    }
    for (auto& w : workers) w.join();
    done = true;
    walker.join();
    TQcheckAll();
    EXPECT_EQ(MemoryStatistics.CurBytes, cur);
    EXPECT_EQ(MemoryStatistics.Malloc.Cnt - allocs, DWORD{kThreads * kRounds});
    EXPECT_EQ(MemoryStatistics.Free.Cnt - frees, DWORD{kThreads * kRounds});
}
