// ctest-labels: concurrency
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "support/program_runner.h"
#include "support/test_home.h"

namespace {

using RegistryConcurrency = HomeTest;

// Threads of this process and a second process write to one key at once;
// every write lands and the counter under a transaction never loses a step.
TEST_F(RegistryConcurrency, ThreadsAndProcessesWriteWithoutLoss) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 25;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Busy", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    std::vector<std::thread> threads;
    // Each thread writes only its own element, so the results need no lock; they are read after
    // the join.
    std::vector<LONG> failures(kThreads, ERROR_SUCCESS);
    for (int t = 0; t < kThreads; ++t) {
        // The index is copied because the loop changes it while the threads run. Everything else
        // is shared by reference and outlives them.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds && failures[t] == ERROR_SUCCESS; ++i) {
                // The transaction makes read, add and write one step. Without it two threads could
                // both read 7 and both store 8, and one count would be lost.
                LONG e = RegBeginTransaction();
                DWORD count = 0, size = sizeof count;
                if (e == ERROR_SUCCESS) {
                    LONG q = RegQueryValueExA(key, "Count", nullptr, nullptr,
                                              reinterpret_cast<BYTE*>(&count), &size);
                    // The first round finds no value yet; count is still 0 then and becomes 1.
                    if (q != ERROR_SUCCESS && q != ERROR_FILE_NOT_FOUND) e = q;
                    ++count;
                    if (e == ERROR_SUCCESS) {
                        e = RegSetValueExA(key, "Count", 0, REG_DWORD,
                                           reinterpret_cast<BYTE*>(&count), sizeof count);
                    }
                    // A failure rolls back, so that no transaction stays open on this thread, and
                    // the first error is kept over the rollback's own result.
                    LONG c = e == ERROR_SUCCESS ? RegCommitTransaction() : RegRollbackTransaction();
                    if (e == ERROR_SUCCESS) e = c;
                }
                // Thread and round make each name unique, as in T2_17, so a lost write shows as a
                // value too few. These writes are made outside the transaction.
                std::string name = 'T' + std::to_string(t) + '_' + std::to_string(i);
                if (e == ERROR_SUCCESS) {
                    e = RegSetValueExA(key, name.c_str(), 0, REG_SZ,
                                       reinterpret_cast<const BYTE*>("x"), 2);
                }
                failures[t] = e;
            }
        });
    }
    std::vector<ProgramResult> children;
    // The child processes run while the threads are still writing, and each adds a subkey of its
    // own.
    for (int i = 0; i < 5; ++i) {
        children.push_back(RunProgram(
            "tqreg",
            {"add", "HKLM\\SOFTWARE\\Busy\\Child" + std::to_string(i), "/v", "V", "/d", "child"}));
    }
    for (auto& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], ERROR_SUCCESS) << "thread " << t;
    for (const auto& c : children) EXPECT_EQ(c.exitCode, 0) << c.err;

    DWORD values = 0, subKeys = 0, count = 0, size = sizeof count;
    ASSERT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 5u);
    // 4 threads times 25 rounds give 100 named values, and Count makes 101.
    EXPECT_EQ(values, static_cast<DWORD>(kThreads * kRounds + 1));
    ASSERT_EQ(
        RegQueryValueExA(key, "Count", nullptr, nullptr, reinterpret_cast<BYTE*>(&count), &size),
        ERROR_SUCCESS);
    EXPECT_EQ(count, static_cast<DWORD>(kThreads * kRounds));
    RegCloseKey(key);
}

}  // namespace
