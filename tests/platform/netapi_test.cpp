// ctest-labels: peer
#include "platform/netapi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/home.h"
#include "support/nss_wrapper.h"
#include "support/test_home.h"

namespace {

// Order matters: results are checked by index and in list order. Carol has an empty gecos field
// and gid 100 as her primary group, though the entry for "users" does not list her.
const std::vector<NssUser> kUsers = {
    {"root", 0, 0, "Super User"},
    {"alice", 1000, 1000, "Alice Archer,Room 4,555-1234"},
    {"bob", 1001, 1001, "Bob Binder"},
    {"carol", 1002, 100, ""},
};
// Bob's place in "tessard-admins" is what makes him an administrator in the membership test.
const std::vector<NssGroup> kGroups = {
    {"root", 0, {}},           {"alice", 1000, {}},    {"bob", 1001, {}},
    {"users", 100, {"alice"}}, {"staff", 50, {"bob"}}, {"tessard-admins", 900, {"bob"}},
};

class NetApi : public HomeTest {};

TEST_F(NetApi, UsersAreListedWithGecosNamesAndPaged) {
    NSS_CHILD_ONLY(kUsers, kGroups);
    LPBYTE buf = nullptr;
    DWORD read = 0, total = 0;
    // The level decides the structure in the buffer: 20 goes with USER_INFO_20, so the cast below
    // has to change along with it.
    ASSERT_EQ(NetUserEnum(nullptr, 20, FILTER_NORMAL_ACCOUNT, &buf, MAX_PREFERRED_LENGTH, &read,
                          &total, nullptr),
              NERR_Success);
    // Fatal on purpose, as the lines below index up to users[3].
    ASSERT_EQ(read, 4u);
    auto* users = reinterpret_cast<USER_INFO_20*>(buf);
    EXPECT_STREQ(users[1].usri20_name, "alice");
    EXPECT_STREQ(users[1].usri20_full_name, "Alice Archer");
    // The gecos text is split at its first comma only, so the later comma stays in the comment.
    EXPECT_STREQ(users[1].usri20_comment, "Room 4,555-1234");
    EXPECT_EQ(users[1].usri20_user_id, 1000u);
    EXPECT_STREQ(users[3].usri20_full_name, "");
    NetApiBufferFree(buf);

    // A small preferred length hands the list out in pieces, at least one
    // entry each, until the resume handle goes back to 0.
    std::vector<std::string> names;
    DWORD resume = 0;
    NET_API_STATUS status;
    int calls = 0;
    do {
        // One byte is too small for any entry, yet each call must still return one. The resume
        // handle carries the position from call to call.
        status = NetUserEnum(nullptr, 0, FILTER_NORMAL_ACCOUNT, &buf, 1, &read, &total, &resume);
        ASSERT_TRUE(status == NERR_Success || status == ERROR_MORE_DATA);
        EXPECT_EQ(read, 1u);
        names.push_back(reinterpret_cast<USER_INFO_0*>(buf)[0].usri0_name);
        NetApiBufferFree(buf);
        // Four calls are enough for four users; the cap ends the test if the handle never moves
        // on.
        ASSERT_LT(++calls, 10);
    } while (status == ERROR_MORE_DATA);
    EXPECT_EQ(names, (std::vector<std::string>{"root", "alice", "bob", "carol"}));
    EXPECT_EQ(resume, 0u);
}

TEST_F(NetApi, MembershipsBothWays) {
    NSS_CHILD_ONLY(kUsers, kGroups);
    // Uses EXPECT inside because a fatal assertion needs a function returning void. Names are
    // copied into strings before the buffer holding them is freed.
    auto localGroups = [](const char* user) {
        LPBYTE buf = nullptr;
        DWORD read = 0, total = 0;
        std::vector<std::string> out;
        EXPECT_EQ(
            NetUserGetLocalGroups(nullptr, user, 0, 0, &buf, MAX_PREFERRED_LENGTH, &read, &total),
            NERR_Success);
        for (DWORD i = 0; i < read; ++i)
            out.push_back(reinterpret_cast<LOCALGROUP_USERS_INFO_0*>(buf)[i].lgrui0_name);
        NetApiBufferFree(buf);
        return out;
    };
    // The primary group comes first, then the groups that list the user, then the built-in ones.
    // "users" is the system group with gid 100 and "Users" a built-in one, so case tells them
    // apart.
    EXPECT_EQ(localGroups("alice"), (std::vector<std::string>{"alice", "users", "Users"}));
    EXPECT_EQ(localGroups("bob"), (std::vector<std::string>{"bob", "staff", "tessard-admins",
                                                            "Users", "Administrators"}));

    auto members = [](const char* group) {
        LPBYTE buf = nullptr;
        DWORD read = 0, total = 0;
        std::vector<std::string> out;
        EXPECT_EQ(NetLocalGroupGetMembers(nullptr, group, 3, &buf, MAX_PREFERRED_LENGTH, &read,
                                          &total, nullptr),
                  NERR_Success)
            << group;
        for (DWORD i = 0; i < read; ++i)
            out.push_back(
                reinterpret_cast<LOCALGROUP_MEMBERS_INFO_3*>(buf)[i].lgrmi3_domainandname);
        NetApiBufferFree(buf);
        return out;
    };
    const std::string c = ComputerName() + "\\";
    // Root is a member without being listed in "tessard-admins"; bob is there because he is
    // listed.
    EXPECT_EQ(members("Administrators"), (std::vector<std::string>{c + "root", c + "bob"}));
    // Listed members and those whose primary group it is.
    EXPECT_EQ(members("users"), (std::vector<std::string>{c + "alice", c + "carol"}));
    // The built-in group takes in all four accounts, whatever their system groups.
    EXPECT_EQ(members("Users").size(), 4u);

    LPBYTE buf = nullptr;
    DWORD read = 0, total = 0;
    ASSERT_EQ(NetLocalGroupGetMembers(nullptr, "staff", 0, &buf, MAX_PREFERRED_LENGTH, &read,
                                      &total, nullptr),
              NERR_Success);
    ASSERT_EQ(read, 1u);
    std::string sid;
    // The SID lies in the returned buffer, so it is turned into text before the buffer is freed.
    // Its last part is bob's uid, 1001.
    ConvertSidToStringSidA(reinterpret_cast<LOCALGROUP_MEMBERS_INFO_0*>(buf)[0].lgrmi0_sid, &sid);
    EXPECT_EQ(sid, "S-1-22-1-1001");
    NetApiBufferFree(buf);

    ASSERT_EQ(NetLocalGroupEnum(nullptr, 1, &buf, MAX_PREFERRED_LENGTH, &read, &total, nullptr),
              NERR_Success);
    // Two built-in groups come ahead of the six from kGroups, making eight, which is why "root" is
    // found at index 2.
    ASSERT_EQ(read, 2u + kGroups.size());
    EXPECT_STREQ(reinterpret_cast<LOCALGROUP_INFO_1*>(buf)[0].lgrpi1_name, "Administrators");
    EXPECT_STREQ(reinterpret_cast<LOCALGROUP_INFO_1*>(buf)[2].lgrpi1_name, "root");
    NetApiBufferFree(buf);
}

TEST_F(NetApi, NoDomainNoGlobalGroupsNoOtherServers) {
    NSS_CHILD_ONLY(kUsers, kGroups);
    LPBYTE buf = nullptr;
    // Starting from 7 keeps an output that was never written from passing for a count of zero.
    DWORD read = 7, total = 7;
    // The calls run while the array is being initialised, and the loop afterwards only compares
    // the stored statuses. They share buf, and nothing is freed because every one is expected to
    // fail.
    struct Case {
        const char* name;
        NET_API_STATUS got, want;
    } cases[] = {
        {"unknown user", NetUserGetInfo(nullptr, "mallory", 20, &buf), NERR_UserNotFound},
        {"global group", NetGroupGetInfo(nullptr, "users", 0, &buf), NERR_GroupNotFound},
        {"group users",
         NetGroupGetUsers(nullptr, "users", 0, &buf, MAX_PREFERRED_LENGTH, &read, &total, nullptr),
         NERR_GroupNotFound},
        {"unknown local group", NetLocalGroupGetInfo(nullptr, "nope", 0, &buf), NERR_GroupNotFound},
        {"domain controller", NetGetDCName(nullptr, nullptr, &buf), NERR_DCNotFound},
        {"other server", NetUserGetInfo("\\\\ELSEWHERE", "alice", 20, &buf), NERR_InvalidComputer},
        {"bad level", NetUserGetInfo(nullptr, "alice", 7, &buf), ERROR_INVALID_LEVEL},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

    // Listing global groups succeeds with no entries, whereas asking for one by name fails above.
    ASSERT_EQ(NetGroupEnum(nullptr, 0, &buf, MAX_PREFERRED_LENGTH, &read, &total, nullptr),
              NERR_Success);
    EXPECT_EQ(read, 0u);
    NetApiBufferFree(buf);
    // This machine's own name is accepted as the server, and the user is found whatever the case,
    // with the name returned as it is stored.
    ASSERT_EQ(NetUserGetInfo(("\\\\" + ComputerName()).c_str(), "ALICE", 20, &buf), NERR_Success);
    EXPECT_STREQ(reinterpret_cast<USER_INFO_20*>(buf)->usri20_name, "alice");
    NetApiBufferFree(buf);
    ASSERT_EQ(NetWkstaGetInfo(nullptr, 100, &buf), NERR_Success);
    // ComputerName() gives a std::string, so this compares text and not pointers.
    EXPECT_EQ(reinterpret_cast<WKSTA_INFO_100*>(buf)->wki100_computername, ComputerName());
    NetApiBufferFree(buf);
}

}  // namespace
