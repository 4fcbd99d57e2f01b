// ctest-labels: peer
#include "tqmisc/secdesc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/home.h"
#include "platform/security.h"
#include "support/nss_wrapper.h"
#include "support/test_home.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"
#include "tqmisc/tqlog.h"
#include "tqmisc/tqmem.h"

namespace {

// Name, uid, gid and the full-name field, of which the part before the comma is used: alice shows
// up as "Alice Archer". A user's SID ends in the uid, so alice is S-1-22-1-1000.
const std::vector<NssUser> kUsers = {
    {"root", 0, 0, "Super User"},
    {"alice", 1000, 1000, "Alice Archer,Room 4"},
    {"bob", 1001, 1001, "Bob Binder"},
};
// Name, gid and members. The groups named after a user are that user's primary group and list no
// members. Bob, not alice, is in tessard-admins, and the membership test expects bob alone to
// count as an administrator.
const std::vector<NssGroup> kGroups = {
    {"root", 0, {}},
    {"alice", 1000, {}},
    {"bob", 1001, {}},
    {"users", 100, {"alice"}},
    {"devs", 200, {"alice", "bob"}},
    {"tessard-admins", 900, {"bob"}},
};

// A null SID gives an empty text, so a missing SID shows up as a failed comparison and not as a
// crash.
std::string SidText(const void* sid) {
    std::string s;
    if (sid) ConvertSidToStringSidA(const_cast<void*>(sid), &s);
    return s;
}

// The mask follows the 4-byte ACE header. It is copied out because the pointer is untyped and need
// not be aligned for a DWORD.
DWORD AceMaskOf(const void* ace) {
    DWORD m;
    std::memcpy(&m, static_cast<const BYTE*>(ace) + 4, 4);
    return m;
}

// A client call served by this thread, for the length of a scope.
class ClientCall {
  public:
    // The handle is closed at once, so the client set here must not depend on it staying open.
    explicit ClientCall(DWORD uid) {
        HANDLE token = nullptr;
        EXPECT_TRUE(CreateTokenForUid(uid, &token));
        SetCallingClientToken(token);
        CloseHandle(token);
    }
    // Clears the client and does not restore an earlier one, so these scopes cannot be nested.
    ~ClientCall() { SetCallingClientToken(nullptr); }
};

// The caller owns the handle and has to close it.
HANDLE Token(DWORD uid) {
    HANDLE token = nullptr;
    EXPECT_TRUE(CreateTokenForUid(uid, &token));
    return token;
}

class SecDescTest : public HomeTest {
  protected:
    void SetUp() override { OpenServiceInstance("TESSARD"); }
    std::string computer_ = ComputerName();
    // One line of the security text: seven fields parted by tabs and ended by CR LF. Scope "M"
    // goes to the first CSecInfo of the parser and "I" to the second.
    std::string Line(const std::string& name, const std::string& full, const std::string& domain,
                     const char* kind, const char* type, const char* mask,
                     const char* scope = "M") {
        return name + "\t" + full + "\t" + domain + "\t" + scope + "\t" + kind + "\t" + type +
               "\t" + mask + "\r\n";
    }
    // The buffer must start as an empty string because ToText appends. Equal counts show that no
    // line was left out for lack of room.
    std::string Text(const CSecDesc& d, DWORD parts, DWORD filter = 0xFFFFFFFF) {
        char buf[4096] = "";
        DWORD entries = 0, written = 0;
        EXPECT_EQ(d.ToText(buf, sizeof buf, parts, &entries, &written, filter), 0u);
        EXPECT_EQ(entries, written);
        return buf;
    }
    // A holder whose DACL comes from the given text, owned by the client.
    void FromText(CSecDesc* d, const std::string& text, DWORD flags = kSecSetReplace) {
        CSecInfo m, i;
        ASSERT_EQ(ParseSecurityText(text.c_str(), &m, &i), 0u) << text;
        ASSERT_EQ(d->SetFromInfo(m, flags, 0xFFFFFFFF, FALSE), 0u) << text;
    }
};

// Server bits 0x4, 0x8 and 0x10 stand for the NT rights 0x10000, 0x40000 and 0x80000. Going to NT,
// both groups are cleared and the NT bits set from the server bits, so 0x1F becomes 0xD0003 and
// 0x101FFFE3, with no such server bit, loses 0xD0000. Coming back, the server bits are added and
// the NT bits stay: 0xD0003 becomes 0xD001F.
TEST(SecMask, MapsServerBitsToNtAndBack) {
    struct Case {
        DWORD mask;
        BOOL toNt;
        DWORD want;
    } cases[] = {
        {0x1C, TRUE, 0xD0000},          {0xD0000, FALSE, 0xD001C}, {0x1F, TRUE, 0xD0003},
        {0xD0003, FALSE, 0xD001F},      {0x3, FALSE, 0x3},         {0x101FFFFF, FALSE, 0x101FFFFF},
        {0x101FFFE3, TRUE, 0x1012FFE3}, {0x0, TRUE, 0x0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MapAccessMask(c.mask, c.toNt), c.want)
            << std::hex << c.mask << " toNt " << c.toNt;
}

TEST_F(SecDescTest, EntryLinesParse) {
    // The names below resolve against these two tables, which is what makes the expected SIDs
    // fixed numbers.
    NSS_CHILD_ONLY(kUsers, kGroups);
    const std::string vm = computer_;
    // Masks are expected in NT form, so "1f" is listed as 0xD0003. A line that repeats a user and
    // type adds its bits to the earlier entry and is also kept itself: masks 1 and 2 give the
    // entries 3 and 2. An account that cannot be found and a malformed line have different status
    // codes.
    struct Case {
        const char* name;
        std::string text;
        DWORD status;
        std::vector<std::pair<const char*, DWORD>> dacl;  // SID, NT mask, in list order
        size_t sacl;
    } cases[] = {
        {"user allowed", Line("alice", "", vm, "U", "A", "1f"), 0, {{"S-1-22-1-1000", 0xD0003}}, 0},
        {"kind G for a user", Line("alice", "", vm, "G", "A", "1f"), TQ_ERROR_INVALID_ARGUMENT, {}, 0},
        {"type X", Line("alice", "", vm, "U", "X", "1f"), TQ_ERROR_INVALID_ARGUMENT, {}, 0},
        {"unknown kind", Line("alice", "", vm, "Z", "A", "1"), TQ_ERROR_INVALID_ARGUMENT, {}, 0},
        {"mask not hexadecimal", Line("alice", "", vm, "U", "A", "zz"), TQ_ERROR_INVALID_ARGUMENT, {}, 0},
        {"mask 0 is ignored", Line("alice", "", vm, "U", "A", "0"), 0, {}, 0},
        {"unknown account", Line("mallory", "", vm, "U", "A", "1"), TQ_ERROR_NOT_AUTHENTICATED, {}, 0},
        {"other domain",
         Line("alice", "", "ELSEWHERE", "U", "A", "1"),
         TQ_ERROR_NOT_AUTHENTICATED,
         {},
         0},
        {"header line is skipped",
         "Name\tFull Name\tDomain\tFocus\tSID Type\tAccess\tMask\r\n",
         0,
         {},
         0},
        {"same user and type twice",
         Line("alice", "", vm, "U", "A", "1") + Line("alice", "", vm, "U", "A", "2"),
         0,
         {{"S-1-22-1-1000", 0x3}, {"S-1-22-1-1000", 0x2}},
         0},
        {"denied before allowed, then by SID",
         Line("devs", "", vm, "L", "A", "1") + Line("bob", "", vm, "U", "A", "1") +
             Line("alice", "", vm, "U", "D", "2"),
         0,
         {{"S-1-22-1-1000", 0x2}, {"S-1-22-1-1001", 0x1}, {"S-1-22-2-200", 0x1}},
         0},
        {"group, alias and well-known kinds",
         Line("devs", "", vm, "L", "A", "1") + Line("Administrators", "", vm, "L", "A", "2") +
             Line("Everyone", "", "", "W", "A", "4"),
         0,
         {{"S-1-1-0", DELETE}, {"S-1-5-32-544", 0x2}, {"S-1-22-2-200", 0x1}},
         0},
        {"kind W for an alias", Line("Administrators", "", vm, "W", "A", "1"), TQ_ERROR_INVALID_ARGUMENT, {}, 0},
        {"audit lines go to the SACL",
         Line("alice", "", vm, "U", "S", "1") + Line("alice", "", vm, "U", "F", "1") +
             Line("bob", "", vm, "U", "B", "1"),
         0,
         {},
         3},
        {"alarm type is not read", Line("alice", "", vm, "U", "L", "1"), TQ_ERROR_INVALID_ARGUMENT, {}, 0},
        {"lines of the other scope", Line("alice", "", vm, "U", "A", "1", "I"), 0, {}, 0},
        {"lines end in LF alone",
         "alice\t\t" + vm + "\tM\tU\tA\t1\nbob\t\t" + vm + "\tM\tU\tA\t1\n",
         0,
         {{"S-1-22-1-1000", 1}, {"S-1-22-1-1001", 1}},
         0},
    };
    for (const auto& c : cases) {
        // New objects for each case, since parsing into used ones could leave entries of the case
        // before.
        CSecInfo m, i;
        EXPECT_EQ(ParseSecurityText(c.text.c_str(), &m, &i), c.status) << c.name;
        // After an error the lists are not looked at; the status is all that is promised here.
        if (c.status) continue;
        size_t n = 0;
        for (SecAceNode* node = m.Dacl().First(); node; node = node->next, ++n) {
            // Stops before the index runs past the expected entries if the parser produced too
            // many.
            ASSERT_LT(n, c.dacl.size()) << c.name;
            EXPECT_EQ(SidText(AceSid(node->ace)), c.dacl[n].first) << c.name << " entry " << n;
            EXPECT_EQ(AceMaskOf(node->ace), c.dacl[n].second) << c.name << " entry " << n;
        }
        // The loop catches wrong and surplus entries; this catches missing ones.
        EXPECT_EQ(n, c.dacl.size()) << c.name;
        size_t s = 0;
        for (SecAceNode* node = m.Sacl().First(); node; node = node->next) ++s;
        EXPECT_EQ(s, c.sacl) << c.name;
    }
    CSecInfo m, i;
    ASSERT_EQ(ParseSecurityText(Line("alice", "", vm, "U", "A", "1", "I").c_str(), &m, &i), 0u);
    EXPECT_FALSE(m.HasDacl());
    EXPECT_TRUE(i.HasDacl());
}

TEST_F(SecDescTest, OwnerIsTheCallerAndGroupIsLookedUp) {
    NSS_CHILD_ONLY(kUsers, kGroups);
    // An owner line has kind O and neither type nor mask. Its name is in no table, so a parser
    // that looked it up could not succeed further down.
    const std::string owner = "mallory\t\t" + computer_ + "\tM\tO\t\t\r\n";
    CSecInfo m, i;
    // The thread serves no one: there is no caller to own the object.
    EXPECT_EQ(ParseSecurityText(owner.c_str(), &m, &i), TQ_ERROR_NOT_AUTHENTICATED);

    // Impersonation by the thread is enough to make a caller; no client call is set in this test.
    HANDLE alice = Token(1000);
    ASSERT_TRUE(SetThreadToken(nullptr, alice));
    CSecInfo m2, i2;
    std::string text = owner + "devs\t\t" + computer_ + "\tM\tP\t\t\r\n" + "\t\t\tI\tP\t\t\r\n";
    ASSERT_EQ(ParseSecurityText(text.c_str(), &m2, &i2), 0u);
    // The Copy methods return memory that the caller frees with TQdelete.
    PSID sid = m2.CopyOwnerSid();
    EXPECT_EQ(SidText(sid), "S-1-22-1-1000");  // the name in the line is not used
    TQdelete(sid);
    sid = m2.CopyGroupSid();
    EXPECT_EQ(SidText(sid), "S-1-22-2-200");
    TQdelete(sid);
    sid = i2.CopyGroupSid();
    EXPECT_EQ(SidText(sid), "S-1-1-513");
    TQdelete(sid);
    // The owner line had scope M, so the other object must not have received an owner.
    EXPECT_FALSE(i2.HasOwner());
    CSecInfo m3, i3;
    // Unlike the owner, the group named in a line is looked up, and an unknown name fails the
    // parse.
    EXPECT_EQ(ParseSecurityText(("nobody\t\t" + computer_ + "\tM\tP\t\t\r\n").c_str(), &m3, &i3),
              TQ_ERROR_NOT_AUTHENTICATED);
    // Ends the impersonation before its token is closed; the thread would otherwise go on acting
    // as alice.
    RevertToSelf();
    CloseHandle(alice);
}

// Denials come first, so bob's line leads although his SID is higher than alice's. Among the
// allowances, Everyone (authority 1) comes before Administrators (5) and the users and groups
// (22). Masks are padded to four digits, and 10007 survives because it is stored as 0x10003 and
// gets its server bit 4 back on the way out.
TEST_F(SecDescTest, TextRoundTripsThroughTheDescriptor) {
    NSS_CHILD_ONLY(kUsers, kGroups);
    const std::string vm = computer_;
    // In the order the writer keeps (denials first, then by SID) and with the
    // masks as it writes them: the NT bits of delete, change security and take
    // ownership stay beside the server bits.
    const std::string dacl = Line("bob", "Bob Binder", vm, "U", "D", "0002") +
                             Line("Everyone", "", "", "W", "A", "0001") +
                             Line("Administrators", "", vm, "L", "A", "d001f") +
                             Line("alice", "Alice Archer", vm, "U", "A", "10007") +
                             Line("users", "", "Unix Group", "L", "A", "0001") +
                             Line("devs", "", vm, "L", "A", "0003");
    const std::string sacl = Line("alice", "Alice Archer", vm, "U", "B", "10004");
    // The parser ignores alice's name here and takes the caller, so the text can only match if the
    // caller is alice too.
    const std::string head =
        "alice\tAlice Archer\t" + vm + "\tM\tO\t\t\r\n" + "devs\t\t" + vm + "\tM\tP\t\t\r\n";
    HANDLE alice = Token(1000);
    ASSERT_TRUE(SetThreadToken(nullptr, alice));
    CSecInfo m, i;
    ASSERT_EQ(ParseSecurityText((head + dacl + sacl).c_str(), &m, &i), 0u);
    CSecDesc d(TRUE);
    ASSERT_EQ(d.SetFromInfo(m, kSecSetReplace, 0xFFFFFFFF, TRUE), 0u);
    EXPECT_EQ(Text(d, kSecTextOwner | kSecTextGroup | kSecTextDacl | kSecTextSacl),
              head + dacl + sacl);

    // The written text read again gives the same descriptor, byte for byte.
    CSecInfo m2, i2;
    ASSERT_EQ(ParseSecurityText(Text(d, 0xF0).c_str(), &m2, &i2), 0u);
    CSecDesc again(TRUE);
    ASSERT_EQ(again.SetFromInfo(m2, kSecSetReplace, 0xFFFFFFFF, TRUE), 0u);
    BYTE *a = nullptr, *b = nullptr;
    DWORD la = 0, lb = 0;
    // Both calls allocate the bytes they return, hence the two TQdelete calls below.
    ASSERT_EQ(d.GetSelfRelative(&a, &la), 0u);
    ASSERT_EQ(again.GetSelfRelative(&b, &lb), 0u);
    // Has to hold before the comparison, which reads la bytes from both.
    ASSERT_EQ(la, lb);
    EXPECT_EQ(std::memcmp(a, b, la), 0);
    // The objects' own comparison has to agree with the comparison of the bytes.
    EXPECT_TRUE(d.Equals(again));
    TQdelete(a);
    TQdelete(b);
    RevertToSelf();
    CloseHandle(alice);
}

// Without entries there is still a line to write, or the reader could not tell open from closed. A
// null DACL and a missing descriptor are written as Everyone allowed, an empty DACL as Everyone
// denied.
TEST_F(SecDescTest, MissingDaclsWriteTheDefaultEntries) {
    NSS_CHILD_ONLY(kUsers, kGroups);
    ClientCall call(1000);
    // The constructor's argument decides the scope letter written: objects made with TRUE write M,
    // those made with FALSE write I.
    CSecDesc nullDacl(TRUE), emptyDacl(FALSE), none(TRUE);
    CSecInfo info;
    // The info holds nothing, so the flag alone decides which kind of DACL is made.
    ASSERT_EQ(nullDacl.SetFromInfo(info, kSecSetNullDacl, 0xFFFFFFFF, FALSE), 0u);
    ASSERT_EQ(emptyDacl.SetFromInfo(info, kSecSetEmptyDacl, 0xFFFFFFFF, FALSE), 0u);
    EXPECT_EQ(Text(nullDacl, kSecTextDacl), Line("Everyone", "", "", "W", "A", "101fffff"));
    // The filter is ANDed with the mask: 0x101fffff and 0xffff leave ffff.
    EXPECT_EQ(Text(nullDacl, kSecTextDacl, 0xFFFF), Line("Everyone", "", "", "W", "A", "ffff"));
    EXPECT_EQ(Text(emptyDacl, kSecTextDacl), Line("Everyone", "", "", "W", "D", "101fffff", "I"));
    EXPECT_EQ(Text(none, kSecTextDacl), Line("Everyone", "", "", "W", "A", "101fffff"));
    // A missing SACL has no such default line; nothing is written.
    EXPECT_EQ(Text(none, kSecTextSacl), "");
}

TEST_F(SecDescTest, ShortBufferStopsAtTheFirstLineThatDoesNotFit) {
    NSS_CHILD_ONLY(kUsers, kGroups);
    ClientCall call(1000);
    CSecDesc d(TRUE);
    const std::string deny = Line("bob", "Bob Binder", computer_, "U", "D", "0002");
    const std::string allow = Line("Everyone", "", "", "W", "A", "0001");
    FromText(&d, deny + allow);
    // The first case depends on this: the buffer that is too small for the denial has to be big
    // enough for the allowance.
    ASSERT_GT(deny.size(), allow.size());
    struct Case {
        const char* name;
        // Room for the closing NUL counts, so a buffer of exactly the line's length is one byte
        // short.
        size_t size;
        std::string text;
        DWORD written;
    } cases[] = {
        // The allowance alone would fit, but writing it without the denial
        // ahead of it would widen access for whoever writes the text back.
        {"denial does not fit", deny.size(), "", 0},
        {"denial fits", deny.size() + 1, deny, 1},
        {"both fit", deny.size() + allow.size() + 1, deny + allow, 2},
    };
    for (const auto& c : cases) {
        // The filler makes a missing terminator visible. The first byte is set to 0 because ToText
        // looks for the end of the text already in the buffer.
        std::vector<char> buf(c.size, 'x');
        buf[0] = 0;
        DWORD entries = 0, written = 0;
        // The status is 0 even when lines were left out. A caller has to compare the two counts to
        // notice: entries stays 2 while written is 0, 1 or 2.
        ASSERT_EQ(d.ToText(buf.data(), static_cast<DWORD>(buf.size()), kSecTextDacl, &entries,
                           &written, 0xFFFFFFFF),
                  0u);
        EXPECT_EQ(std::string(buf.data()), c.text) << c.name;
        EXPECT_EQ(entries, 2u) << c.name;
        EXPECT_EQ(written, c.written) << c.name;
    }
    // Lines are appended to the text already there.
    char buf[512] = "prefix:";
    DWORD entries = 0, written = 0;
    ASSERT_EQ(d.ToText(buf, sizeof buf, kSecTextDacl, &entries, &written, 0xFFFFFFFF), 0u);
    EXPECT_EQ(std::string(buf), "prefix:" + deny + allow);
}

TEST_F(SecDescTest, RemovingAfterAMergeLeavesNoDuplicate) {
    NSS_CHILD_ONLY(kUsers, kGroups);
    ClientCall call(1000);
    CSecDesc d(TRUE);
    const std::string vm = computer_;
    FromText(&d, Line("alice", "", vm, "U", "A", "1") + Line("bob", "", vm, "U", "A", "1"));
    // A merge of the same user and type leaves two entries for alice.
    FromText(&d, Line("alice", "", vm, "U", "A", "2"), 0);
    // The merge ORs 2 into the entry that held 1, giving 3, and adds the new entry beside it.
    EXPECT_EQ(Text(d, kSecTextDacl), Line("alice", "Alice Archer", vm, "U", "A", "0003") +
                                         Line("alice", "Alice Archer", vm, "U", "A", "0002") +
                                         Line("bob", "Bob Binder", vm, "U", "A", "0001"));
    // Revoking alice takes out both.
    FromText(&d, Line("alice", "", vm, "U", "A", "80000002"), 0);
    // The high bit of the mask marks a removal. It goes by user and type and not by the rights,
    // which is why the entry with 3 goes as well as the one with 2.
    EXPECT_EQ(Text(d, kSecTextDacl), Line("bob", "Bob Binder", vm, "U", "A", "0001"));
    HANDLE alice = Token(1000);
    DWORD granted = 0;
    EXPECT_EQ(d.AccessCheck(0x2, alice, &granted), TQ_ERROR_ACCESS_DENIED);
    // Both rights are tried: an entry left behind by the removal would still grant one of them.
    EXPECT_EQ(d.AccessCheck(0x1, alice, &granted), TQ_ERROR_ACCESS_DENIED);
    CloseHandle(alice);

    // Removal and addition in one text: the addition stands, in either order.
    FromText(&d, Line("bob", "", vm, "U", "A", "80000001") + Line("bob", "", vm, "U", "A", "4"), 0);
    // The old right 1 is gone. The added 4 is stored as the NT delete right and written back with
    // both bits, as 10004.
    EXPECT_EQ(Text(d, kSecTextDacl), Line("bob", "Bob Binder", vm, "U", "A", "10004"));
    FromText(&d, Line("bob", "", vm, "U", "A", "8") + Line("bob", "", vm, "U", "A", "80000004"), 0);
    EXPECT_EQ(Text(d, kSecTextDacl), Line("Everyone", "", "", "W", "D", "101fffff"));
}

TEST_F(SecDescTest, AccessCheckAgainstTheClient) {
    NSS_CHILD_ONLY(kUsers, kGroups);
    CSecDesc d(TRUE);
    {
        // The call covers the building of the descriptor alone, so that bob becomes the owner and
        // no client is left for the first check.
        ClientCall call(1001);  // bob owns it
        FromText(&d, Line("alice", "", computer_, "U", "A", "1f"));
    }
    DWORD granted = 0;
    // Outside a client call nobody is there to check.
    EXPECT_EQ(d.AccessCheck(0x1, nullptr, &granted), TQ_ERROR_NOT_AUTHENTICATED);
    {
        ClientCall call(1000);
        // A null token means the client of the current call, here alice.
        EXPECT_EQ(d.AccessCheck(0x1, nullptr, &granted), 0u);
        EXPECT_EQ(granted, 0x1u);
        EXPECT_EQ(d.AccessCheck(0x1C, nullptr, &granted), 0u);
        EXPECT_EQ(granted, 0xD001Cu);  // the NT bits stay in the mask mapped back
        // Bit 0x20 is not part of the 1f she was given.
        EXPECT_EQ(d.AccessCheck(0x20, nullptr, &granted), TQ_ERROR_ACCESS_DENIED);
        // Asks for whatever is allowed instead of particular rights: the stored 0xD0003 comes back
        // as 0xD001F.
        EXPECT_EQ(d.AccessCheck(MAXIMUM_ALLOWED, nullptr, &granted), 0u);
        EXPECT_EQ(granted, 0xD001Fu);
    }
    HANDLE bob = Token(1001);
    // Bob has no entry, and being the owner does not give him the server's own rights.
    EXPECT_EQ(d.AccessCheck(0x1, bob, &granted), TQ_ERROR_ACCESS_DENIED);
    // The owner may always read and change the security.
    EXPECT_EQ(d.AccessCheck(0x8, bob, &granted), 0u);
    CloseHandle(bob);

    CSecDesc none(TRUE);
    // An object without a descriptor is open to everyone, so the check passes with all bits even
    // though there is no client.
    EXPECT_EQ(none.AccessCheck(0x1, nullptr, &granted), 0u);
    EXPECT_EQ(granted, 0xFFFFFFFFu);
    Settings::Permissions::AuthenticatedAccess.SetText("off");
    // Reset because the check before left the same value that is expected next.
    granted = 0;
    // The same right was refused to alice above; with the setting off, the descriptor is not
    // consulted.
    EXPECT_EQ(d.AccessCheck(0x20, nullptr, &granted), 0u);  // no client needed
    EXPECT_EQ(granted, 0xFFFFFFFFu);
}

TEST_F(SecDescTest, CompleteCopyAndCompare) {
    NSS_CHILD_ONLY(kUsers, kGroups);
    CSecDesc fresh(TRUE);
    EXPECT_EQ(fresh.Complete(FALSE), TQ_ERROR_NOT_AUTHENTICATED);  // no client to own it

    ClientCall call(1001);
    // Completing an empty object takes the owner from the client, sets a fixed group and adds a
    // null DACL.
    ASSERT_EQ(fresh.Complete(FALSE), 0u);
    // These will point into the descriptor held by fresh, so they are not freed.
    PSID owner = nullptr, group = nullptr;
    BOOL defaulted, present;
    PACL dacl = nullptr;
    GetSecurityDescriptorOwner(fresh.GetDescriptor(), &owner, &defaulted);
    GetSecurityDescriptorGroup(fresh.GetDescriptor(), &group, &defaulted);
    GetSecurityDescriptorDacl(fresh.GetDescriptor(), &present, &dacl, &defaulted);
    EXPECT_EQ(SidText(owner), "S-1-22-1-1001");
    EXPECT_EQ(SidText(group), "S-1-1-513");
    EXPECT_TRUE(present);
    EXPECT_EQ(dacl, nullptr);  // a null DACL: everyone may do everything

    // The source: owner alice, group devs, a DACL and a SACL.
    CSecDesc source(TRUE);
    HANDLE alice = Token(1000);
    // From here to RevertToSelf the thread acts as alice while the client call is still bob's.
    SetThreadToken(nullptr, alice);
    CSecInfo m, i;
    std::string text = "x\t\t\tM\tO\t\t\r\ndevs\t\t" + computer_ + "\tM\tP\t\t\r\n" +
                       Line("bob", "", computer_, "U", "A", "1") +
                       Line("bob", "", computer_, "U", "S", "1");
    ASSERT_EQ(ParseSecurityText(text.c_str(), &m, &i), 0u);
    ASSERT_EQ(source.SetFromInfo(m, kSecSetReplace, 0xFFFFFFFF, TRUE), 0u);
    RevertToSelf();
    CloseHandle(alice);

    // A caller holding a token has the owner taken from it, not from the
    // client of the call (bob).
    HANDLE aliceToken = Token(1000);
    CSecDesc byToken(TRUE);
    CSecInfo bobLine, unused;
    ASSERT_EQ(
        ParseSecurityText(Line("bob", "", computer_, "U", "A", "1").c_str(), &bobLine, &unused),
        0u);
    // The parsed line names no owner, so the one written next can come from nothing but the token.
    ASSERT_EQ(byToken.SetFromInfo(bobLine, kSecSetReplace, 0xFFFFFFFF, aliceToken), 0u);
    EXPECT_EQ(Text(byToken, kSecTextOwner), "alice\tAlice Archer\t" + computer_ + "\tM\tO\t\t\r\n");
    CloseHandle(aliceToken);

    CSecDesc copy(FALSE);
    ASSERT_EQ(copy.CopyFrom(source, FALSE), 0u);
    // CopyFrom makes a new object for the current client: bob replaces alice as owner, and the
    // group line without a name has the form that is read as the fixed group, not devs. The DACL
    // is taken over, and the scope letter is that of the receiving object.
    EXPECT_EQ(Text(copy, 0xF0), "bob\tBob Binder\t" + computer_ +
                                    "\tI\tO\t\t\r\n\t\t\tI\tP\t\t\r\n" +
                                    Line("bob", "Bob Binder", computer_, "U", "A", "0001", "I"));
    EXPECT_FALSE(copy.Equals(source));

    CSecDesc assigned(FALSE);
    assigned = source;
    EXPECT_TRUE(assigned.IsOwn());
    // Assignment, unlike CopyFrom, keeps the owner and group, so the result compares equal.
    EXPECT_TRUE(assigned.Equals(source));
    BYTE* bytes = nullptr;
    DWORD length = 0;
    ASSERT_EQ(source.GetSelfRelative(&bytes, &length), 0u);
    CSecDesc fromBytes(TRUE);
    ASSERT_EQ(fromBytes.Set(bytes), 0u);
    EXPECT_TRUE(fromBytes.Equals(source));
    CSecDesc checked(TRUE);
    // This variant is told the length and can therefore refuse bytes that were cut short, even by
    // one.
    ASSERT_EQ(checked.SetSelfRelative(bytes, length), 0u);
    EXPECT_TRUE(checked.Equals(source));
    EXPECT_EQ(checked.SetSelfRelative(bytes, length - 1), TQ_ERROR_SECURITY_FAILURE);  // cut short
    EXPECT_TRUE(checked.Equals(source));
    // The first byte is the revision, which makes the whole invalid. It also shows that Set made a
    // copy, since fromBytes still equals the source after its input was changed.
    bytes[0] = 9;  // not a descriptor any more
    EXPECT_EQ(fromBytes.Set(bytes), TQ_ERROR_SECURITY_FAILURE);
    EXPECT_TRUE(fromBytes.Equals(source));  // the held one is kept
    TQdelete(bytes);
    CSecDesc empty1(TRUE), empty2(TRUE);
    // Two objects without a descriptor are equal, and one without differs from one with.
    EXPECT_TRUE(empty1.Equals(empty2));
    EXPECT_FALSE(empty1.Equals(source));
    // Setting null is not an error: it clears the held descriptor.
    ASSERT_EQ(fromBytes.Set(nullptr), 0u);
    EXPECT_EQ(fromBytes.GetDescriptor(), nullptr);
}

TEST_F(SecDescTest, GroupMembershipOfTheClient) {
    NSS_CHILD_ONLY(kUsers, kGroups);
    // With neither a token nor a client the answer is a plain no.
    EXPECT_FALSE(IsGroupMember("devs", computer_.c_str(), nullptr));  // no client
    ClientCall call(1000);
    struct Case {
        const char* name;
        const char* domain;
        BOOL member;
    } cases[] = {
        {"devs", nullptr, 1},           {"users", "Unix Group", 1}, {"Everyone", nullptr, 1},
        {"Administrators", nullptr, 0}, {"alice", nullptr, 0},  // a user is not among the groups
        {"tessard-admins", nullptr, 0}, {"nobody", nullptr, 0},     {"BUILTIN", nullptr, 0},
    };
    // The null token again stands for the client, alice. A name that cannot be found counts as no
    // membership.
    for (const auto& c : cases)
        EXPECT_EQ(IsGroupMember(c.name, c.domain, nullptr), c.member) << c.name;
    HANDLE bob = Token(1001);
    // A token that is passed in is used in place of the client, who is not an administrator.
    EXPECT_TRUE(IsGroupMember("Administrators", computer_.c_str(), bob));
    CloseHandle(bob);
    // FALSE asks for the client of the call and TRUE for the thread's own token, as the last check
    // shows.
    PSID sid = GetTokenUserSid(FALSE);
    EXPECT_EQ(SidText(sid), "S-1-22-1-1000");
    TQdelete(sid);
    EXPECT_EQ(GetTokenUserSid(TRUE), nullptr);  // the thread itself impersonates no one
}

TEST_F(SecDescTest, ReportsReachTheSinksTheirFlagsAsk) {
    const std::string tracePath = home_ / "trace.txt";
    // The trace has to be switched on and pointed at a file before the first report, or there is
    // nothing to read back.
    Settings::Debug::DebugTrace.SetText("Enabled");
    Settings::Debug::TraceFile.SetText(tracePath.c_str());
    Settings::Debug::traceTimestamp.SetText("print");
    ErrorSetThreadName(ErrorThreadRecord(), "Worker");

    // Capturing starts before the reports, so that any output leaking past the sinks is caught.
    testing::internal::CaptureStderr();
    // No client call: an error report for the event log, the log and the trace.
    EXPECT_EQ(GetTokenUserSid(FALSE), nullptr);
    // An unknown account: a trace line only.
    SID_NAME_USE use = SidTypeUnknown;
    EXPECT_EQ(FindAccountSid("no-such-account-7x", nullptr, &use), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // nothing beside the sinks

    // All three sinks are read after both reports were made.
    const std::string trace = Slurp(tracePath);
    const std::string log = Slurp(TqLogPath());
    const std::string events = Slurp(HomePath("eventlog/Application.jsonl"));
    struct Case {
        const char* text;
        // Both texts are looked for in the trace and in the log; this says whether the event log
        // must have the text too.
        bool inEvents;
    } cases[] = {
        {"Failed to impersonate client - error: ", true},
        {"LookupAccountName 'no-such-account-7x' on machine", false},
    };
    for (const auto& c : cases) {
        EXPECT_NE(trace.find(c.text), std::string::npos) << c.text << "\n" << trace;
        EXPECT_NE(log.find(c.text), std::string::npos) << c.text;
        // Compared in both directions, so a lookup failure that strays into the event log fails
        // the test as well.
        EXPECT_EQ(events.find(c.text) != std::string::npos, c.inEvents) << c.text << "\n" << events;
    }
    EXPECT_NE(trace.find(" secdesc("), std::string::npos) << trace;
}

}  // namespace
