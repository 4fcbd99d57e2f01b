// ctest-labels: concurrency
// Threads of one process opening the same files at once.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "support/test_home.h"

namespace {

class FilesConcurrency : public HomeTest {
  protected:
    void SetUp() override { std::filesystem::create_directories(home_ / "drives/C"); }
};

TEST_F(FilesConcurrency, OpenAlwaysRacingToCreateAllSucceed) {
    constexpr int kThreads = 8;
    for (int round = 0; round < 20; ++round) {
        const std::string name = "C:\\race" + std::to_string(round);
        std::vector<std::thread> threads;
        std::atomic<int> opened{0};
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&] {
                HANDLE h =
                    CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_ALWAYS, 0, nullptr);
                if (h != INVALID_HANDLE_VALUE) {
                    ++opened;
                    CloseHandle(h);
                }
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(opened.load(), kThreads) << name;
    }
}

}  // namespace
