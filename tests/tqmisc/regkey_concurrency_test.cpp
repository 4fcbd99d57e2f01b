// ctest-labels: concurrency
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/test_home.h"
#include "tqmisc/regkey.h"

namespace {

using RegValueConcurrency = HomeTest;

// Readers sharing one value object while a writer changes its length each
// time: every read is one whole text, never a mix or a freed buffer.
TEST_F(RegValueConcurrency, SharedValueReadsAreWholeCopies) {
    static RegKey root(HKEY_LOCAL_MACHINE);
    static RegKey key(&root, "SOFTWARE\\Shared");
    static RegValue value(&key, "Group", REG_SZ, "Administrators");
    const std::string shortText = "Ops";
    const std::string longText(300, 'L');
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                std::string t = value.GetText();
                if (t != shortText && t != longText && t != "Administrators") ++bad;
            }
        });
    }
    for (int i = 0; i < 200; ++i) value.SetText((i % 2 ? longText : shortText).c_str());
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
