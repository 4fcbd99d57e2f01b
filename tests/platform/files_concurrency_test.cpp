// ctest-labels: concurrency
// Threads of one process opening the same files at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "support/test_home.h"

namespace {

class FilesConcurrency : public HomeTest {
  protected:
    void SetUp() override { std::filesystem::create_directories(home_ / "drives/C"); }
};

TEST_F(FilesConcurrency, OpenAlwaysRacingToCreateAllSucceed) {
    // Eight threads ask for a name that is new in each round, so one creates the file and the
    // others must fall back to opening it. The sharing they give lets the write opens coexist.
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

// Threads of one process share its one lock file: an open that denies all
// sharing is held by one thread at a time, and every other attempt
// meanwhile is refused, never let through.
TEST_F(FilesConcurrency, AnExclusiveOpenIsHeldByOneThreadAtATime) {
    // The file is made as Busy.dat and opened below as busy.dat, so the threads also have to meet
    // on one file through a lookup that ignores case.
    HANDLE h = CreateFileA("C:\\Busy.dat", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    constexpr int kThreads = 6;
    constexpr int kRounds = 200;
    std::atomic<int> holders{0}, most{0}, held{0};
    std::atomic<DWORD> unexpected{ERROR_SUCCESS};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                HANDLE f = CreateFileA("C:\\busy.dat", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
                if (f == INVALID_HANDLE_VALUE) {
                    // Being refused is expected, but with this one error; another code is kept for
                    // the check after the join.
                    if (GetLastError() != ERROR_SHARING_VIOLATION) unexpected = GetLastError();
                    continue;
                }
                const int now = ++holders;
                int seen = most.load();
                // Raises most to now unless another thread has already put it as high; a failed
                // exchange reloads seen, and the loop compares again.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                ++held;
                // The count goes down before the handle is closed. The other way round, another
                // thread could open the file in between and push holders to 2 with no real
                // overlap.
                --holders;
                CloseHandle(f);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(unexpected.load(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(most.load(), 1);
    // Without this, a run in which each attempt was refused would pass.
    EXPECT_GT(held.load(), 0);
    // Every share was given back.
    h = CreateFileA("C:\\busy.dat", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
}

// Threads translate a mapped drive while another changes the map: each
// translation gives the old folder or the new one, and every translation
// begun after the change gives the new one.
TEST_F(FilesConcurrency, ADriveMapChangedWhileThreadsTranslateIsSeenByAllAfterIt) {
    const std::string key = "SOFTWARE\\Tessard\\Platform\\DosDevices";
    HKEY map = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &map, nullptr),
              ERROR_SUCCESS);
    auto point = [&](const std::string& folder) {
        // The size counts the terminating null, as REG_SZ data does.
        return RegSetValueExA(map, "E:", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                              static_cast<DWORD>(folder.size() + 1));
    };
    const std::string first = home_ / "first", second = home_ / "second";
    ASSERT_EQ(mkdir(first.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(second.c_str(), 0755), 0);
    ASSERT_EQ(point(first), ERROR_SUCCESS);
    std::atomic<bool> changed{false}, stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            while (!stop) {
                // Has to be read before the translation: if it is true, the change was complete
                // when the translation began and the old folder is wrong. Read afterwards, it
                // could condemn a translation that had begun earlier.
                const bool after = changed;
                TranslatedPath p;
                if (TranslateNtPath("E:\\X", &p) != ERROR_SUCCESS) {
                    ++wrong;
                    continue;
                }
                // The new folder is right at any time, the old one while after is false; anything
                // else, such as first with after true, counts as wrong.
                if (p.root != second && (after || p.root != first)) ++wrong;
            }
        });
    }
    std::this_thread::yield();
    ASSERT_EQ(point(second), ERROR_SUCCESS);
    changed = true;
    // Leaves the threads time to translate after the change before they are stopped.
    for (int i = 0; i < 200; ++i) std::this_thread::yield();
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    RegCloseKey(map);
}

}  // namespace
