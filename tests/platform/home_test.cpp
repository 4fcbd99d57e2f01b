/*
 * Checks that the home folder follows the environment, that preparing it creates the subfolders
 * with fixed modes and can be repeated, and that the computer name has the expected form.
 */
#include "platform/home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/errors.h"
#include "support/test_home.h"

using Home = HomeTest;

TEST_F(Home, FollowsEnvironmentAndCreatesFolders) {
    EXPECT_EQ(TessardHome(), home_.path());
    ASSERT_EQ(EnsureHome(), ERROR_SUCCESS);
    struct Folder {
        const char* name;
        mode_t mode;
    } folders[] = {{"eventlog", 0755}, {"log", 0755}, {"pipe", 0755},   {"drives", 0755},
                   {"media", 0755},    {"db", 0700},  {"secrets", 0700}};
    for (const Folder& f : folders) {
        struct stat st;
        ASSERT_EQ(stat((home_ / f.name).c_str(), &st), 0) << f.name;
        // The mask drops the file type bits that stat returns along with the permissions.
        EXPECT_EQ(st.st_mode & 0777, f.mode) << f.name;
    }
    // Private folders made looser earlier are tightened.
    ASSERT_EQ(chmod((home_ / "db").c_str(), 0755), 0);
    EXPECT_EQ(EnsureHome(), ERROR_SUCCESS);  // a second call finds it all in place
    struct stat st;
    ASSERT_EQ(stat((home_ / "db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(ComputerNameTest, UpperCaseFirstLabelAtMostFifteen) {
    const std::string name = ComputerName();
    EXPECT_FALSE(name.empty());
    EXPECT_LE(name.size(), 15u);
    EXPECT_EQ(name.find('.'), std::string::npos);
    // std::islower is undefined for a negative char, hence the cast.
    for (char c : name) EXPECT_FALSE(std::islower(static_cast<unsigned char>(c))) << name;
}
