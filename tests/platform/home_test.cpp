#include "platform/home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/errors.h"
#include "support/test_home.h"

using Home = HomeTest;

TEST_F(Home, FollowsEnvironmentAndCreatesFolders) {
    EXPECT_EQ(TessardHome(), home_.path());
    ASSERT_EQ(EnsureHome(), ERROR_SUCCESS);
    for (const char* f : {"eventlog", "log", "pipe", "drives", "db", "media"}) {
        struct stat st;
        EXPECT_EQ(stat((home_ / f).c_str(), &st), 0) << f;
    }
    struct stat st;
    ASSERT_EQ(stat((home_ / "secrets").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(EnsureHome(), ERROR_SUCCESS);  // a second call finds it all in place
}

TEST(ComputerNameTest, UpperCaseFirstLabelAtMostFifteen) {
    const std::string name = ComputerName();
    EXPECT_FALSE(name.empty());
    EXPECT_LE(name.size(), 15u);
    EXPECT_EQ(name.find('.'), std::string::npos);
    for (char c : name) EXPECT_FALSE(std::islower(static_cast<unsigned char>(c))) << name;
}
