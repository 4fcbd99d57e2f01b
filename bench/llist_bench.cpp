// Costs of the storage manager's lists at the sizes a busy server reaches:
// priority inserts scan from the tail, finds are linear under the list lock,
// and a reorder is one insertion pass. Also the cost of an uncontended wait.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "bench/bench_main.h"
#include "tqmisc/llist.h"

namespace {
// A list element with two separate keys: keymatch compares the element's own address, so a find
// needs the exact item, while ordering uses priority, which items may share.
class Item : public root {
  public:
    explicit Item(rootorder p) : priority(p) {}
    bool keymatch(rootkey key) override { return key == this; }
    rootorder keyget() override { return priority; }
    int keycompare(rootorder key) override { return priority < key ? -1 : priority > key ? 1 : 0; }
    rootorder priority;
};

// The fixed seed gives the same priorities on each run. They lie in 0 to 999, so 10000 items must
// include duplicates.
std::vector<std::unique_ptr<Item>> MakeItems(std::size_t n) {
    std::mt19937 random(1);
    std::vector<std::unique_ptr<Item>> items;
    for (std::size_t i = 0; i < n; ++i) items.push_back(std::make_unique<Item>(random() % 1000));
    return items;
}

// Only unlinks the items; the caller's vector of unique_ptr still owns them and can insert them
// again.
void Drain(llist& list) {
    while (list.RemoveHead()) {
    }
}
}  // namespace

static void BM_PriorityInsert(benchmark::State& state) {
    auto items = MakeItems(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        PriorityQueue q;
        for (auto& item : items) q.Insert(item.get());
        // Emptying the queue is kept off the clock, so the time covers the inserts.
        state.PauseTiming();
        Drain(q);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PriorityInsert)->Arg(1000)->Arg(10000);

static void BM_ReorderAfterShuffle(benchmark::State& state) {
    auto items = MakeItems(static_cast<std::size_t>(state.range(0)));
    PriorityQueue q;
    for (auto& item : items) q.Insert(item.get());
    std::mt19937 random(2);
    for (auto _ : state) {
        state.PauseTiming();
        // Priorities change while the items are still linked, so the queue is out of order until
        // Reorder runs.
        for (auto& item : items) item->priority = random() % 1000;
        state.ResumeTiming();
        // The caller takes the lock around Reorder, so its cost is in the measured time.
        q.Lock();
        q.Reorder(nullptr);
        q.Unlock();
    }
    Drain(q);
}
BENCHMARK(BM_ReorderAfterShuffle)->Arg(1000)->Arg(10000);

static void BM_FindLast(benchmark::State& state) {
    auto items = MakeItems(static_cast<std::size_t>(state.range(0)));
    llist list;
    for (auto& item : items) list.Append(item.get());
    for (auto _ : state) benchmark::DoNotOptimize(list.Find(items.back().get()));
    Drain(list);
}
BENCHMARK(BM_FindLast)->Arg(1000)->Arg(10000);

static void BM_UncontendedEventWait(benchmark::State& state) {
    // Manual-reset and initially signalled: each zero-timeout wait succeeds at once and leaves the
    // event set. An auto-reset event would be cleared by the first wait, and later ones would time
    // out.
    HANDLE e = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    for (auto _ : state) benchmark::DoNotOptimize(WaitForSingleObject(e, 0));
    CloseHandle(e);
}
BENCHMARK(BM_UncontendedEventWait);

int main(int argc, char** argv) {
    return RunBenchmarks(argc, argv, {});
}
