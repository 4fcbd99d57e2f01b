/*
 * Checks that %NAME% references expand as on Windows, through a table of texts run in lenient and
 * strict mode, and then the size and error results of the raw calls.
 */
#include "platform/environment.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/errors.h"

namespace {

TEST(Environment, ExpandsLikeNt) {
    ASSERT_TRUE(SetEnvironmentVariableA("TqEnvA", "alpha"));
    ASSERT_TRUE(SetEnvironmentVariableA("TqEnvUnset", nullptr));
    struct Case {
        const char* text;
        const char* expanded;  // unset variables left as written
        bool strictFails;
    } cases[] = {
        {"plain", "plain", false},
        {"%TqEnvA%\\Debug", "alpha\\Debug", false},
        {"x%TqEnvA%%TqEnvA%y", "xalphaalphay", false},
        {"%TqEnvUnset%\\k", "%TqEnvUnset%\\k", true},
        {"100%", "100%", false},
        {"%%TqEnvA%", "%alpha", false},
        {"50% of %TqEnvA%", "50% of alpha", true},
    };
    // In "50% of %TqEnvA%" the text between the first two percent signs, " of ", is taken as a
    // name: strict mode fails on it, while lenient mode leaves it and lets the second sign open
    // %TqEnvA%.
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(ExpandEnvironmentText(c.text, &out, false), ERROR_SUCCESS) << c.text;
        EXPECT_EQ(out, c.expanded) << c.text;
        EXPECT_EQ(ExpandEnvironmentText(c.text, &out, true) != ERROR_SUCCESS, c.strictFails)
            << c.text;
    }
    char small[4];
    EXPECT_EQ(ExpandEnvironmentStringsA("%TqEnvA%", small, sizeof small), 6u);  // size needed
    char buf[16];
    // Five letters without the terminator, whereas the size needed above is 6 because it counts
    // it.
    EXPECT_EQ(GetEnvironmentVariableA("TqEnvA", buf, sizeof buf), 5u);
    EXPECT_STREQ(buf, "alpha");
    EXPECT_EQ(GetEnvironmentVariableA("TqEnvUnset", buf, sizeof buf), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
}

}  // namespace
