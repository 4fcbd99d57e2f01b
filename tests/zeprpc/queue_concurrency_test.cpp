// ctest-labels: concurrency
// ctest-lock: port1019
// ctest-fixtures: pgcluster
// Connections racing LockNextQueueEntry on threads of their own: one entry
// raced by two goes to one of them, and a queue raced by four hands each of
// its entries out once.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tqmisc/tqstatus.h"
#include "tree_fixture.h"

namespace {

using QueueRaces = Tree;

// Each client on its own thread, all let go at once; their statuses and
// the entries they locked.
struct Race {
    std::vector<LONG> statuses;
    std::vector<std::string> entries;
};

Race RunRace(std::vector<DocClient>& clients, const std::string& queue) {
    Race race;
    race.statuses.resize(clients.size());
    race.entries.resize(clients.size());
    std::atomic<size_t> ready{0};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < clients.size(); ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < clients.size()) std::this_thread::yield();
            ZepBuffer ref, entry;
            race.statuses[i] = clients[i].client->LockNextQueueEntry(
                clients[i].session.handle, queue, ZepBuffer{}, 1, 0, &ref, &entry);
            race.entries[i] = entry.Text();
        });
    }
    for (std::thread& t : threads) t.join();
    return race;
}

TEST_P(QueueRaces, OneEntryRacedByTwoGoesToOne) {
    const std::string queue = Make(DOC_CLASS_QUEUE, "0", "Inbox");
    std::vector<DocClient> clients;
    for (int i = 0; i < 2; ++i) clients.push_back(Pipe());
    for (int round = 0; round < 8; ++round) {
        const std::string entry = Entry(queue, Store(c_, Pattern(100, round + 1)));
        Race race = RunRace(clients, queue);
        int won = -1;
        for (int i = 0; i < 2; ++i) {
            if (race.statuses[i] == 0) {
                EXPECT_EQ(won, -1) << "round " << round << ": both locked it";
                won = i;
                EXPECT_EQ(race.entries[i], entry);
            } else {
                EXPECT_EQ(race.statuses[i], TQ_ERROR_QUEUE_EMPTY) << "round " << round;
            }
        }
        ASSERT_NE(won, -1) << "round " << round;
        // Removed by its holder, so the next round races a fresh one.
        EXPECT_EQ(clients[won].client->QueueEntryMove(clients[won].session.handle, entry, ""), 0);
    }
}

TEST_P(QueueRaces, FourConnectionsTakeEachEntryOnce) {
    const std::string queue = Make(DOC_CLASS_QUEUE, "0", "Inbox");
    std::map<std::string, int> taken;
    for (int i = 0; i < 10; ++i) taken[Entry(queue, Store(c_, Pattern(100, i + 1)))] = 0;
    std::vector<DocClient> clients;
    for (int i = 0; i < 4; ++i) clients.push_back(Pipe());
    // Each round locks up to four; the locks stay held, so no entry can be
    // handed out twice.
    for (int round = 0; round < 4; ++round) {
        Race race = RunRace(clients, queue);
        for (size_t i = 0; i < clients.size(); ++i) {
            if (race.statuses[i] != 0) {
                EXPECT_EQ(race.statuses[i], TQ_ERROR_QUEUE_EMPTY);
                continue;
            }
            ASSERT_TRUE(taken.count(race.entries[i])) << race.entries[i];
            ++taken[race.entries[i]];
        }
    }
    for (const auto& [entry, times] : taken) EXPECT_EQ(times, 1) << entry;
}

ZEP_ON_BOTH_BACKENDS(QueueRaces);

}  // namespace
