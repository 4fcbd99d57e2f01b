// ctest-labels: concurrency
// The message queue's not-empty event follows its count through every way
// in and out, and carries a producer's posts to a sleeping consumer.
#include "hss/msgque.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/sync.h"

namespace {

struct Message : root {
    explicit Message(int n) : number(n) {}
    bool keymatch(rootkey key) override { return key == RootKeyFromNumber(number); }
    using root::keymatch;
    int number;
};

bool IsSet(HANDLE event) {
    return WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

}  // namespace

TEST(MsgqueTest, TheEventIsSetExactlyWhileSomethingIsQueued) {
    msgque queue(LockKind::MigratorQueue);
    Message first(1), second(2);
    EXPECT_FALSE(IsSet(queue.GetEvent()));
    // A consumer asleep on the event wakes at the first post.
    std::thread consumer([&] { EXPECT_EQ(WaitForSingleObject(queue.GetEvent(), INFINITE), 0u); });
    queue.Append(&first);
    consumer.join();
    queue.Append(&second);
    EXPECT_TRUE(IsSet(queue.GetEvent()));
    EXPECT_EQ(queue.RemoveHead(), &first);
    EXPECT_TRUE(IsSet(queue.GetEvent())) << "one element is left";
    EXPECT_EQ(queue.RemoveHead(), &second);
    EXPECT_FALSE(IsSet(queue.GetEvent()));
    EXPECT_EQ(queue.RemoveHead(), nullptr);
    EXPECT_FALSE(IsSet(queue.GetEvent()));
}

TEST(MsgqueTest, EveryWayOutMovesTheEvent) {
    msgque queue(LockKind::BudgetQueue);
    Message a(1), b(2), c(3);
    queue.Prepend(&a);
    EXPECT_TRUE(IsSet(queue.GetEvent())) << "a post at the front counts too";
    queue.Append(&b);
    queue.Append(&c);
    EXPECT_EQ(queue.RemoveMatch(RootKeyFromNumber(2)), &b);
    EXPECT_EQ(queue.RemoveMatch(RootKeyFromNumber(7)), nullptr);
    EXPECT_EQ(queue.Remove(static_cast<root*>(&a)), &a);
    EXPECT_TRUE(IsSet(queue.GetEvent()));
    EXPECT_EQ(queue.Remove(queue.First()), &c);
    EXPECT_FALSE(IsSet(queue.GetEvent()));
    EXPECT_EQ(queue.Remove(static_cast<llistNode*>(nullptr)), nullptr);
}

// Producers post while the consumer sleeps on the event outside any lock and
// drains with RemoveHead until it gives null: nothing is lost, nothing is
// taken twice, and the event never stays set over an empty queue.
TEST(MsgqueTest, AConsumerDrainsWhatProducersPost) {
    constexpr int kProducers = 3, kEach = 500;
    msgque queue(LockKind::MigratorQueue);
    std::vector<Message> messages;
    messages.reserve(kProducers * kEach);
    for (int i = 0; i < kProducers * kEach; ++i) messages.emplace_back(i);
    std::vector<int> seen(kProducers * kEach, 0);
    std::thread consumer([&] {
        int taken = 0;
        while (taken < kProducers * kEach) {
            ASSERT_EQ(WaitForSingleObject(queue.GetEvent(), INFINITE), 0u);
            while (root* r = queue.RemoveHead()) {
                ++seen[static_cast<Message*>(r)->number];
                ++taken;
            }
        }
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) queue.Append(&messages[p * kEach + i]);
        });
    for (std::thread& t : producers) t.join();
    consumer.join();
    for (int n : seen) EXPECT_EQ(n, 1);
    EXPECT_EQ(queue.GetCount(), 0u);
    EXPECT_FALSE(IsSet(queue.GetEvent()));
}
