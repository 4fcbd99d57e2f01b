// ctest-labels: peer concurrency
// A thread's impersonation is its own: another thread of the process has no
// token while one impersonates.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/security.h"
#include "support/nss_wrapper.h"
#include "support/test_home.h"

namespace {

const std::vector<NssUser> kUsers = {{"root", 0, 0, "Super User"},
                                     {"alice", 1000, 1000, "Alice Archer,Room 4,,"}};
const std::vector<NssGroup> kGroups = {
    {"root", 0, {}}, {"alice", 1000, {}}, {"users", 100, {"alice"}}};

std::vector<BYTE> SidOf(const char* text) {
    std::vector<BYTE> sid;
    EXPECT_TRUE(ConvertStringSidToSidA(text, &sid)) << text;
    return sid;
}

using SecurityConcurrency = HomeTest;

TEST_F(SecurityConcurrency, ImpersonationBelongsToTheCallingThread) {
    NSS_CHILD_ONLY(kUsers, kGroups);
    HANDLE thread = GetCurrentThreadPseudoHandle(), token = nullptr, opened = nullptr;
    EXPECT_FALSE(OpenThreadToken(thread, TOKEN_QUERY, TRUE, &opened));
    EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);

    ASSERT_TRUE(CreateTokenForUid(1000, &token));
    ASSERT_TRUE(SetThreadToken(nullptr, token));
    CloseHandle(token);  // the thread keeps its own reference
    ASSERT_TRUE(OpenThreadToken(thread, TOKEN_QUERY, TRUE, &opened));
    char name[32];
    DWORD len = sizeof name;
    ASSERT_TRUE(GetUserNameA(name, &len));
    EXPECT_STREQ(name, "alice");
    EXPECT_EQ(len, 6u);
    std::vector<BYTE> users = SidOf("S-1-22-2-100");
    BOOL member = FALSE;
    ASSERT_TRUE(CheckTokenMembership(opened, users.data(), &member));
    EXPECT_TRUE(member);
    CloseHandle(opened);

    DWORD otherError = 0;
    std::thread([&] {
        HANDLE t = nullptr;
        if (!OpenThreadToken(GetCurrentThreadPseudoHandle(), TOKEN_QUERY, TRUE, &t))
            otherError = GetLastError();
    }).join();
    EXPECT_EQ(otherError, ERROR_NO_TOKEN);

    ASSERT_TRUE(RevertToSelf());
    EXPECT_FALSE(OpenThreadToken(thread, TOKEN_QUERY, TRUE, &opened));
    EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
}

}  // namespace
