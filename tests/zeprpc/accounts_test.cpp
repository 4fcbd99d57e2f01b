// ctest-lock: port1019
// The domain account cache and the access procedures, on a server whose
// account database is nss_wrapper's files: the one domain
// (this computer), its users and local groups, a user list too large for
// one enumeration, memberships, and the security of stored objects.
#include "zeprpc/accounts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "docengine.h"
#include "inprocess.h"
#include "platform/home.h"
#include "stored_objects.h"
#include "support/test_home.h"
#include "tqmisc/hssstatus.h"
#include "tqmisc/tqstatus.h"
#include "zeprpc/cdoc.h"

namespace {

// The objects searched below: documents, since the folder objects are not
// built into this server yet (the server opens a parent through them).
constexpr SHORT kParentClass = 5;

// Name, user number, primary group number. Bob's primary group 3001 is imaging, while alice
// belongs to it through the member list below, so the two users reach the same group in different
// ways.
const std::vector<ZepAccount> kUsers = {{"root", 0, 0}, {"alice", 2001, 2001}, {"bob", 2002, 3001}};
const std::vector<ZepGroup> kGroups = {
    {"root", 0, {}}, {"alice", 2001, {}}, {"imaging", 3001, {"alice"}}};

// Starts a server with prepared accounts and keeps one logged-on session for the test. The members
// are destroyed in reverse order, so the client goes before the server it is connected to.
class AccountsTest : public HomeTest {
  protected:
    // The server in a console of its own, whose account database is the
    // wrapper's files (this process keeps the host's).
    void Start(const std::vector<ZepAccount>& users = kUsers) {
        // The accounts are handed over before the server is installed and started, so a test that
        // wants other users must pass them here.
        server_.installed().UseAccounts(users, kGroups);
        ASSERT_TRUE(server_.Install());
        ASSERT_TRUE(server_.installed().StartConsole());
        client_ = server_.installed().Pipe();
        ASSERT_TRUE(client_);
        ASSERT_EQ(ZepLogon(*client_, ZEP_CLIENT_VERSION, "accounts", &session_), 0);
    }
    // Returns the account text and passes the status and counts back through pointers. The array
    // must have room for five values: users, global groups, local groups, well-known accounts, and
    // their total.
    std::string Accounts(const std::string& domain, LONG flags, LONG* status, LONG counts[5]) {
        ZepBuffer out;
        *status = client_->GetDomainAccounts(session_.handle, domain, flags, &out, counts);
        return out.Text();
    }
    InProcessServer server_;
    std::unique_ptr<ZepClient> client_;
    ZepSession session_;
};

TEST_F(AccountsTest, TheComputerIsTheOneDomainWithItsUsersAndLocalGroups) {
    Start();
    const std::string computer = ComputerName();
    ZepBuffer domains;
    LONG count = -1;
    ASSERT_EQ(client_->ListDomains(session_.handle, &domains, &count), 0);
    EXPECT_EQ(domains.Text(), "\\\\" + computer);
    EXPECT_EQ(count, 1);
    // The byte count is one more than the text: for a computer named "PC" the text is the four
    // characters \\PC and the buffer holds 5 bytes.
    EXPECT_EQ(domains.bytes.size(), computer.size() + 3);

    LONG status = -1, counts[5];
    std::string text = Accounts(computer, ZEP_ACCOUNTS_LOCAL_GROUPS, &status, counts);
    ASSERT_EQ(status, 0);
    // rfind with position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(text.rfind(std::string(ZEP_ACCOUNT_HEADER), 0), 0u);
    // The leading CR LF ties the name to the start of a row; without it a longer name ending in
    // "imaging" would match too.
    EXPECT_NE(text.find("\r\nimaging\t\t\tL\r\n"), std::string::npos) << text;
    EXPECT_GT(counts[2], 0);
    EXPECT_EQ(counts[4], counts[2]);  // the total counts what was appended
    // No global groups on a computer: the header alone.
    text = Accounts(computer, ZEP_ACCOUNTS_GLOBAL_GROUPS, &status, counts);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(text, ZEP_ACCOUNT_HEADER);
    EXPECT_EQ(counts[1], 0);
    // Found without regard to case; users and the well-known group.
    std::string lower = computer;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    text = Accounts(lower, ZEP_ACCOUNTS_USERS | ZEP_ACCOUNTS_WELL_KNOWN, &status, counts);
    ASSERT_EQ(status, 0);
    // Position 0 also fixes the order: Everyone comes directly after the header, ahead of the
    // users.
    EXPECT_EQ(text.find(std::string(ZEP_ACCOUNT_HEADER) + "Everyone\t\t\tW\r\n"), 0u) << text;
    EXPECT_NE(text.find("\r\nalice\t"), std::string::npos) << text;
    EXPECT_NE(text.find("\tU\r\n"), std::string::npos);
    EXPECT_EQ(counts[3], 1);
    // The total is the users plus the one well-known row checked above.
    EXPECT_EQ(counts[4], counts[0] + 1);
    Accounts("ELSEWHERE", ZEP_ACCOUNTS_USERS, &status, counts);
    EXPECT_EQ(status, static_cast<LONG>(TQ_ERROR_INVALID_ARGUMENT));
}

// When the users do not fit in one enumeration the whole user part is absent, including alice and
// bob, yet the call still succeeds and the groups follow.
TEST_F(AccountsTest, UsersBeyondOneEnumerationAreNotListed) {
    std::vector<ZepAccount> many = kUsers;
    // Names run from 35 characters (user0 and 30 x's) to 38 (user2999), about 113,000 characters
    // in total. The numbers 5000 to 7999 stay clear of those in kUsers.
    for (unsigned i = 0; i < 3000; ++i)
        many.push_back({"user" + std::to_string(i) + std::string(30, 'x'), 5000 + i, 5000 + i});
    Start(many);
    LONG status = -1, counts[5];
    std::string text =
        Accounts(ComputerName(), ZEP_ACCOUNTS_USERS | ZEP_ACCOUNTS_LOCAL_GROUPS, &status, counts);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(text.find("\tU\r\n"), std::string::npos) << "no users";
    EXPECT_EQ(counts[0], 0);
    EXPECT_NE(text.find("\tL\r\n"), std::string::npos) << "the groups are still there";
}

TEST_F(AccountsTest, GroupsOfAUserAndMembersOfAGroup) {
    Start();
    const std::string computer = ComputerName();
    ZepBuffer out;
    LONG global = -1, local = -1, rows = -1;
    ASSERT_EQ(
        client_->GetUserGroups(session_.handle, computer, "alice", &out, &global, &local, &rows),
        0);
    EXPECT_NE(out.Text().find("\r\nimaging\t\t\tL\r\n"), std::string::npos) << out.Text();
    EXPECT_EQ(global, 0);
    EXPECT_GE(local, 2);  // alice's own group and imaging, at least
    // With no global groups the row count equals the local count.
    EXPECT_EQ(rows, local);
    // An unknown user, and a domain without a controller: no text, status 0.
    for (const char* domain : {computer.c_str(), "ELSEWHERE"}) {
        // The first round pairs the real computer with an unknown user, the second an unknown
        // domain with a user that does exist here, so each round has one wrong argument. The
        // comparison with computer is by content, since one side is a std::string.
        ZepBuffer none;
        EXPECT_EQ(client_->GetUserGroups(session_.handle, domain,
                                         domain == computer ? "nobody-here" : "alice", &none,
                                         &global, &local, &rows),
                  0);
        // Checks for a null buffer, which is a different answer from an empty text.
        EXPECT_TRUE(none.null) << domain;
        EXPECT_EQ(rows, 0);
    }

    LONG total = -1;
    // The domain is given with its leading backslashes, the form ListDomains returns;
    // GetUserGroups above took the bare name.
    ASSERT_EQ(client_->GetGroupMembers(session_.handle, "\\\\" + computer, "imaging", 'L', &out,
                                       &total, &rows),
              0);
    // alice by membership, bob by his primary group.
    EXPECT_NE(out.Text().find("\r\nalice\t"), std::string::npos) << out.Text();
    EXPECT_NE(out.Text().find("\r\nbob\t"), std::string::npos) << out.Text();
    EXPECT_EQ(rows, 2);
    EXPECT_EQ(total, 2);
    // Each row spoils one argument of the successful call above: the domain, the kind (G for a
    // group that is local), a kind letter that is neither, and the group name.
    struct Case {
        const char* domain;
        const char* group;
        char kind;
    } refused[] = {{"ELSEWHERE", "imaging", 'L'},
                   {computer.c_str(), "imaging", 'G'},
                   {computer.c_str(), "imaging", 'X'},
                   {computer.c_str(), "no-such-group", 'L'}};
    for (const Case& c : refused) {
        ZepBuffer none;
        EXPECT_EQ(client_->GetGroupMembers(session_.handle, c.domain, c.group, c.kind, &none,
                                           &total, &rows),
                  static_cast<LONG>(TQ_ERROR_INVALID_ARGUMENT))
            << c.domain << " " << c.group << " " << c.kind;
        EXPECT_TRUE(none.null);
    }
    // The refusal of an unknown domain also leaves an entry in the server's event log.
    EXPECT_NE(
        server_.installed().Events().find("Error getting Domain Controller for domain ELSEWHERE."),
        std::string::npos);
}

// Does not use the fixture's Start, because the objects have to be stored after the installation
// and before the server runs.
TEST_F(AccountsTest, ObjectSecurityTextAndRights) {
    server_.installed().UseAccounts(kUsers, kGroups);
    ASSERT_TRUE(server_.Install());
    DocumentEngine engine;  // the objects are opened through the object cache
    const std::string changeOnly = StoredObjectId(1), readable = StoredObjectId(2);
    ASSERT_EQ(StoreObject({changeOnly, "0", kParentClass, "ChangeOnly",
                           DOC_RIGHT_CHANGE_PERMISSIONS, false}),
              0u);
    // The bits given here come back unchanged from GetAccessRights below, as 0x3.
    ASSERT_EQ(StoreObject({readable, "0", 5, "Readable", DOC_RIGHT_READ | 0x2, false}), 0u);
    ASSERT_TRUE(server_.Start());
    client_ = server_.Pipe();
    ASSERT_EQ(ZepLogon(*client_, ZEP_CLIENT_VERSION, "accounts", &session_), 0);

    ZepBuffer text;
    LONG entries = -1, sum = -1;
    // Whoever may change the security may read it without the read right.
    ASSERT_EQ(client_->GetObjectAcl(session_.handle, changeOnly, 0x1 | 0x40, &text, &entries, &sum),
              0);
    EXPECT_EQ(text.Text().rfind(ZEP_SECURITY_TEXT_HEADER, 0), 0u);
    EXPECT_NE(text.Text().find("Everyone\t"), std::string::npos) << text.Text();
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(sum, 1);
    // Id "0" is accepted although no object was stored under it, and yields the header without
    // entries.
    ASSERT_EQ(client_->GetObjectAcl(session_.handle, "0", 0x1, &text, &entries, &sum), 0);
    EXPECT_EQ(text.Text(), ZEP_SECURITY_TEXT_HEADER);
    EXPECT_EQ(client_->GetObjectAcl(session_.handle, "not an id", 0x1, &text, &entries, &sum),
              static_cast<LONG>(TQ_ERROR_INVALID_ARGUMENT));
    // 0x40 alone selects nothing to return; the calls that succeed above include 0x1.
    EXPECT_EQ(client_->GetObjectAcl(session_.handle, readable, 0x40, &text, &entries, &sum),
              static_cast<LONG>(TQ_ERROR_INVALID_ARGUMENT))
        << "neither descriptor asked for";

    // One slot per id, preset to -1 so that a slot left unfilled shows up. The request mixes a tab
    // and a line break as separators, and the answers come in the order of the ids: readable, "0",
    // changeOnly.
    std::vector<LONG> rights(3, -1);
    ASSERT_EQ(client_->GetAccessRights(session_.handle, readable + "\t0\n" + changeOnly, &rights),
              0);
    EXPECT_EQ(rights[0], 0x3);
    // Id "0" has all sixteen low bits set.
    EXPECT_EQ(rights[1], 0xFFFF);
    EXPECT_EQ(rights[2], static_cast<LONG>(DOC_RIGHT_CHANGE_PERMISSIONS));
    rights.assign(1, -1);
    EXPECT_EQ(client_->GetAccessRights(session_.handle, "bad\t" + readable, &rights),
              static_cast<LONG>(TQ_ERROR_INVALID_ARGUMENT));

    ZepBuffer security = ZepBuffer::OfText("");
    // The two calls name the same ids in opposite order and get different statuses: the first id
    // in the list that cannot be set decides the answer.
    EXPECT_EQ(client_->SetObjectAcls(session_.handle, readable + "\t0", 0x2, 0, 0, security),
              static_cast<LONG>(HSM_ERROR_NOT_STORED))
        << "a row without a stored copy takes no new descriptor";
    EXPECT_EQ(client_->SetObjectAcls(session_.handle, "0\t" + readable, 0x2, 0, 0, security),
              static_cast<LONG>(TQ_ERROR_DESCRIPTOR_NOT_SETTABLE));
}

TEST_F(AccountsTest, WithSecurityOffEveryIdHasEveryRightAndNoneCanBeSet) {
    // Written before Start, so that the server comes up with the setting in place.
    server_.installed().Set("Permissions", "AuthenticatedAccess", "Off");
    Start();
    std::vector<LONG> rights(2, -1);
    // Nothing was stored under 7 or 8 in this test, and both still get 0xFFFF: with security off
    // the answer does not depend on a stored object.
    ASSERT_EQ(client_->GetAccessRights(session_.handle,
                                       StoredObjectId(7) + "\t" + StoredObjectId(8), &rights),
              0);
    EXPECT_EQ(rights, (std::vector<LONG>{0xFFFF, 0xFFFF}));
    EXPECT_EQ(client_->SetObjectAcls(session_.handle, StoredObjectId(7), 0x2, 0, 0,
                                     ZepBuffer::OfText("")),
              static_cast<LONG>(TQ_ERROR_SECURITY_OFF));
}

}  // namespace
