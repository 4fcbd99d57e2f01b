// ctest-labels: concurrency
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tqmisc/llist.h"

namespace {
// A list element that counts how often a consumer took it. The count is atomic because two threads
// could reach the same item if the list handed it out twice.
class Item : public root {
  public:
    explicit Item(int id) : id(id) {}
    int id;
    std::atomic<int> taken{0};
};
}  // namespace

TEST(ListConcurrency, ProducersAndConsumersShareOneList) {
    constexpr int kProducers = 4, kConsumers = 4, kEach = 500;
    // The items are owned here and outlive the threads, since the list is given bare pointers.
    std::vector<std::unique_ptr<Item>> items;
    for (int i = 0; i < kProducers * kEach; ++i) items.push_back(std::make_unique<Item>(i));
    llist list;
    // Counts what the list holds, so a consumer waits instead of spinning.
    HANDLE available = CreateSemaphoreA(nullptr, 0, kProducers * kEach, nullptr);
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
                // Each producer has its own range, so no item is added twice: producer 2 at step 3
                // adds item 1003.
                Item* item = items[p * kEach + i].get();
                if (i % 2)
                    list.Append(item);
                else
                    list.Prepend(item);
                // Released only after the item is in the list, so a consumer that gets past its
                // wait must find one.
                ReleaseSemaphore(available, 1, nullptr);
            }
        });
    std::atomic<int> consumed{0}, missing{0};
    for (int c = 0; c < kConsumers; ++c)
        threads.emplace_back([&] {
            // Consumers take as many turns as producers add items, 2000 in all, so every wait is
            // met and the threads end.
            for (int i = 0; i < kEach; ++i) {
                WaitForSingleObject(available, INFINITE);
                root* r = list.RemoveHead();
                if (r == nullptr) {
                    ++missing;
                    continue;
                }
                static_cast<Item*>(r)->taken++;
                ++consumed;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(consumed, kProducers * kEach);
    EXPECT_EQ(list.GetCount(), 0u);
    for (auto& item : items) EXPECT_EQ(item->taken, 1) << "item " << item->id;
    CloseHandle(available);
}
