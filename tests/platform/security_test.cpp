// ctest-labels: peer
#include "platform/security.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/errors.h"
#include "platform/home.h"
#include "platform/registry.h"
#include "support/nss_wrapper.h"
#include "support/test_home.h"

namespace {

using Bytes = std::vector<BYTE>;

Bytes SidOf(const char* text) {
    Bytes sid;
    EXPECT_TRUE(ConvertStringSidToSidA(text, &sid)) << text;
    return sid;
}

// Anything that isn't a hex digit is dropped before pairing, so the expected tables may break
// lines and space bytes freely, even where two joined literals have no space between them. "01 00"
// becomes the digits 0100 and then the bytes 01 and 00. A digit left over at the end is ignored.
Bytes FromHex(const std::string& hex) {
    Bytes out;
    std::string digits;
    for (char c : hex)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<BYTE>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Writes a space after each byte, the last one included, so a literal compared with this result
// must end in a space too. The buffer holds two digits, the space and the terminating null.
std::string Hex(const Bytes& b) {
    std::string s;
    char buf[4];
    for (BYTE x : b) {
        std::snprintf(buf, sizeof buf, "%02x ", x);
        s += buf;
    }
    return s;
}

// One access control entry in readable form, which Descriptor::MakeAcl turns into bytes. For an
// audit entry, flags carries the success and failure bits as well as the inheritance bits.
struct Ace {
    BYTE type;
    BYTE flags;
    DWORD mask;
    const char* sid;
};

// An absolute descriptor with parts of its own.
struct Descriptor {
    // The descriptor holds pointers into the four buffers below, so these must stay alive and
    // unmoved while sd is in use. Copying a Descriptor copies the pointers as they are, and they
    // still lead to the source object's buffers until they are set again.
    SECURITY_DESCRIPTOR sd{};
    Bytes owner, group, dacl, sacl;

    // A null text leaves that part out, so its pointer stays null. The buffer is filled before its
    // address is handed over, because a later assignment could move the bytes.
    Descriptor(const char* ownerSid, const char* groupSid) {
        InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
        if (ownerSid) {
            owner = SidOf(ownerSid);
            SetSecurityDescriptorOwner(&sd, owner.data(), FALSE);
        }
        if (groupSid) {
            group = SidOf(groupSid);
            SetSecurityDescriptorGroup(&sd, group.data(), FALSE);
        }
    }
    // Builds the list in a roomy 1024-byte buffer and then cuts it down. Entries are appended in
    // the order given, with no sorting, which lets the tests place a denial after an allowance.
    static Bytes MakeAcl(const std::vector<Ace>& aces) {
        Bytes acl(1024);
        EXPECT_TRUE(InitializeAcl(reinterpret_cast<PACL>(acl.data()), 1024, ACL_REVISION));
        for (const auto& a : aces) {
            Bytes sid = SidOf(a.sid);
            auto* p = reinterpret_cast<PACL>(acl.data());
            // Starts as FALSE so that an entry type matched by none of the three branches fails
            // the check below instead of being silently left out.
            BOOL ok = FALSE;
            if (a.type == ACCESS_ALLOWED_ACE_TYPE)
                ok = AddAccessAllowedAceEx(p, ACL_REVISION, a.flags, a.mask, sid.data());
            if (a.type == ACCESS_DENIED_ACE_TYPE)
                ok = AddAccessDeniedAceEx(p, ACL_REVISION, a.flags, a.mask, sid.data());
            // The low five bits are inheritance flags and go through as flags, while the two audit
            // outcome bits are passed as separate truth values. Flags of 0xC0 therefore become 0,
            // true and true, and the stored entry shows c0 again.
            if (a.type == SYSTEM_AUDIT_ACE_TYPE)
                ok = AddAuditAccessAceEx(p, ACL_REVISION, a.flags & 0x1F, a.mask, sid.data(),
                                         a.flags & SUCCESSFUL_ACCESS_ACE_FLAG,
                                         a.flags & FAILED_ACCESS_ACE_FLAG);
            EXPECT_TRUE(ok);
        }
        // Trim to the bytes in use, as a stored ACL would be.
        ACL_SIZE_INFORMATION info{};
        GetAclInformation(reinterpret_cast<PACL>(acl.data()), &info, sizeof info,
                          AclSizeInformation);
        acl.resize(info.AclBytesInUse);
        // Shrinking the vector doesn't touch the size stored in the header, which still says 1024.
        // It sits at offset 2 as a little-endian 16-bit number and must match the new length. With
        // one 24-byte entry the list takes 8 + 24 = 32 bytes, so the header gets 20 00.
        acl[2] = static_cast<BYTE>(info.AclBytesInUse);
        acl[3] = static_cast<BYTE>(info.AclBytesInUse >> 8);
        return acl;
    }
    void SetDacl(const std::vector<Ace>& aces) {
        // The new list is stored in the member first, since the descriptor must point at the
        // buffer that stays, not at a temporary.
        dacl = MakeAcl(aces);
        SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<PACL>(dacl.data()), FALSE);
    }
    // Marks the DACL as present but gives no list, which grants access to everyone. That differs
    // from SetDacl({}), which stores an 8-byte header with no entries and grants nothing by
    // itself.
    void SetNullDacl() { SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE); }
    void SetSacl(const std::vector<Ace>& aces) {
        sacl = MakeAcl(aces);
        SetSecurityDescriptorSacl(&sd, TRUE, reinterpret_cast<PACL>(sacl.data()), FALSE);
    }
    // Asks for the size first, then converts. The probe must fail even for a descriptor without
    // parts, because the fixed header alone needs 20 bytes. The error code is read straight after
    // the probe, before another call can replace it.
    Bytes SelfRelative() {
        DWORD len = 0;
        EXPECT_FALSE(MakeSelfRelativeSD(&sd, nullptr, &len));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        Bytes out(len);
        EXPECT_TRUE(MakeSelfRelativeSD(&sd, out.data(), &len));
        return out;
    }
};

TEST(Sid, TextRoundTrips) {
    // The list covers the edges of the format: the largest 32-bit sub-authority, an authority of
    // exactly 32 bits, one that needs more and so stays in hex, and a SID with no sub-authorities
    // at all.
    const char* texts[] = {"S-1-1-0",
                           "S-1-5-32-544",
                           "S-1-22-1-4294967295",
                           "S-1-5-21-1-2-3-500",
                           "S-1-0x0000FFFFFFFF-1",
                           "S-1-0x123456789ABC-7",
                           "S-1-5"};
    for (const char* text : texts) {
        Bytes sid = SidOf(text);
        std::string back;
        ASSERT_TRUE(ConvertSidToStringSidA(sid.data(), &back)) << text;
        // NT writes an authority that fits 32 bits in decimal.
        std::string expect =
            std::strcmp(text, "S-1-0x0000FFFFFFFF-1") == 0 ? "S-1-4294967295-1" : text;
        EXPECT_EQ(back, expect);
        // A SID takes 8 bytes plus 4 for each sub-authority, so S-1-5 is 8 bytes long and
        // S-1-5-21-1-2-3-500 is 28.
        EXPECT_EQ(GetLengthSid(sid.data()), sid.size()) << text;
    }
    // Revision 1 and a count of 2 come first. The authority is six bytes with the highest first,
    // so 22 ends up as 16 in the last of them. The sub-authorities are little-endian: 1000 is
    // 0x3E8 and is written e8 03 00 00.
    EXPECT_EQ(Hex(SidOf("S-1-22-1-1000")), "01 02 00 00 00 00 00 16 01 00 00 00 e8 03 00 00 ");
}

TEST(Sid, BadTextIsRefused) {
    // The numeric cases sit just past a limit: 4294967296 is one more than a 32-bit sub-authority
    // can hold, 0x1000000000000 needs 49 bits where the authority has 48, and the long text has 16
    // sub-authorities where 15 are allowed. The others break the syntax, for instance with an
    // empty number or a trailing letter.
    const char* texts[] = {"",
                           "S-",
                           "S-2-1-0",
                           "S-1--1",
                           "S-1-5-",
                           "S-1-5-4294967296",
                           "X-1-5",
                           "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16",
                           "S-1-0x1000000000000-1",
                           "S-1-5-1x"};
    for (const char* text : texts) {
        Bytes sid;
        EXPECT_FALSE(ConvertStringSidToSidA(text, &sid)) << text;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_SID) << text;
    }
}

// Self-relative bytes are stored and compared byte for byte: the parts go in
// NT's order (SACL, DACL, owner, group) and a null DACL is a present bit with
// offset 0.
TEST(SecurityDescriptor, SelfRelativeBytesAreNtLayout) {
    // The descriptor is held by value, so filling the table copies it, and the loop below has to
    // repair the pointers before using it.
    struct Case {
        const char* name;
        Descriptor d;
        const char* hex;
    };
    Descriptor ownerGroupDacl("S-1-22-1-1000", "S-1-22-2-1000");
    ownerGroupDacl.SetDacl({{ACCESS_ALLOWED_ACE_TYPE, 0, 0x001F01FF, "S-1-22-1-1000"}});
    Descriptor nullDacl("S-1-22-1-1000", "S-1-22-2-1000");
    nullDacl.SetNullDacl();
    Descriptor saclEmptyDacl("S-1-5-32-544", nullptr);
    saclEmptyDacl.SetSacl(
        {{SYSTEM_AUDIT_ACE_TYPE, SUCCESSFUL_ACCESS_ACE_FLAG | FAILED_ACCESS_ACE_FLAG, DELETE,
          "S-1-1-0"}});
    // An empty list still has its header, seen in the expected bytes as 02 00 08 00 00 00 00 00 at
    // offset 0x30. Its offset is therefore not zero, unlike that of a null DACL.
    saclEmptyDacl.SetDacl({});
    Descriptor bare(nullptr, nullptr);
    // The example of the published format description, built by hand:
    // O:BAG:BAD:P(A;CIOI;GRGX;;;BU)(A;CIOI;GA;;;BA)(A;CIOI;GA;;;SY)(A;CIOI;GA;;;CO)S:P(AU;FA;GR;;;WD)
    Descriptor published("S-1-5-32-544", "S-1-5-32-544");
    // Both inheritance bits together are 3, the second byte of the four DACL entries in the
    // expected bytes.
    const BYTE ci = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    published.SetDacl(
        {{ACCESS_ALLOWED_ACE_TYPE, ci, GENERIC_READ | GENERIC_EXECUTE, "S-1-5-32-545"},
         {ACCESS_ALLOWED_ACE_TYPE, ci, GENERIC_ALL, "S-1-5-32-544"},
         {ACCESS_ALLOWED_ACE_TYPE, ci, GENERIC_ALL, "S-1-5-18"},
         {ACCESS_ALLOWED_ACE_TYPE, ci, GENERIC_ALL, "S-1-3-0"}});
    published.SetSacl({{SYSTEM_AUDIT_ACE_TYPE, FAILED_ACCESS_ACE_FLAG, GENERIC_READ, "S-1-1-0"}});
    // The first argument selects the bits to change and the second gives their new values, so
    // passing the same pair twice sets both. The control word goes from 8014 to b014, stored as 14
    // b0.
    SetSecurityDescriptorControl(&published.sd, SE_DACL_PROTECTED | SE_SACL_PROTECTED,
                                 SE_DACL_PROTECTED | SE_SACL_PROTECTED);

    // After the revision and the control word, the header holds four offsets in the order owner,
    // group, SACL, DACL, which isn't the order of the parts themselves. In the first case the DACL
    // starts at 0x14, right after the 20-byte header, and takes 32 bytes. The owner follows at 20
    // + 32 = 52 = 0x34, and the group 16 bytes later at 0x44. A part left out has offset 0.
    Case cases[] = {
        {"owner, group and DACL", ownerGroupDacl,
         "01 00 04 80 34 00 00 00 44 00 00 00 00 00 00 00 14 00 00 00"
         "02 00 20 00 01 00 00 00 00 00 18 00 ff 01 1f 00 01 02 00 00 00 00 00 16 01 00 00 00 e8 "
         "03 00 00"
         "01 02 00 00 00 00 00 16 01 00 00 00 e8 03 00 00"
         "01 02 00 00 00 00 00 16 02 00 00 00 e8 03 00 00"},
        {"null DACL", nullDacl,
         "01 00 04 80 14 00 00 00 24 00 00 00 00 00 00 00 00 00 00 00"
         "01 02 00 00 00 00 00 16 01 00 00 00 e8 03 00 00"
         "01 02 00 00 00 00 00 16 02 00 00 00 e8 03 00 00"},
        {"owner, SACL and empty DACL", saclEmptyDacl,
         "01 00 14 80 38 00 00 00 00 00 00 00 14 00 00 00 30 00 00 00"
         "02 00 1c 00 01 00 00 00 02 c0 14 00 00 00 01 00 01 01 00 00 00 00 00 01 00 00 00 00"
         "02 00 08 00 00 00 00 00"
         "01 02 00 00 00 00 00 05 20 00 00 00 20 02 00 00"},
        {"nothing", bare, "01 00 00 80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"published example", published,
         "01 00 14 b0 90 00 00 00 a0 00 00 00 14 00 00 00 30 00 00 00 02 00 1c 00 01 00 00 00 02 "
         "80 14 00"
         "00 00 00 80 01 01 00 00 00 00 00 01 00 00 00 00 02 00 60 00 04 00 00 00 00 03 18 00 00 "
         "00 00 a0"
         "01 02 00 00 00 00 00 05 20 00 00 00 21 02 00 00 00 03 18 00 00 00 00 10 01 02 00 00 00 "
         "00 00 05"
         "20 00 00 00 20 02 00 00 00 03 14 00 00 00 00 10 01 01 00 00 00 00 00 05 12 00 00 00 00 "
         "03 14 00"
         "00 00 00 10 01 01 00 00 00 00 00 03 00 00 00 00 01 02 00 00 00 00 00 05 20 00 00 00 20 "
         "02 00 00"
         "01 02 00 00 00 00 00 05 20 00 00 00 20 02 00 00"},
    };
    for (auto& c : cases) {
        // The copy in the table points at the original's parts; rebuild its
        // pointers from its own buffers.
        Descriptor& d = c.d;
        // An empty buffer means there is no such part, and its pointer is already null. For the
        // null DACL this keeps the present bit with a null pointer. An empty DACL isn't caught by
        // this test, since its buffer holds the 8-byte header.
        if (!d.owner.empty()) d.sd.Owner = d.owner.data();
        if (!d.group.empty()) d.sd.Group = d.group.data();
        if (!d.dacl.empty()) d.sd.Dacl = reinterpret_cast<PACL>(d.dacl.data());
        if (!d.sacl.empty()) d.sd.Sacl = reinterpret_cast<PACL>(d.sacl.data());
        Bytes rel = d.SelfRelative();
        // The expected text is parsed and written again, so that its irregular spacing doesn't
        // count in the comparison.
        EXPECT_EQ(Hex(rel), Hex(FromHex(c.hex))) << c.name;
        EXPECT_TRUE(IsValidRelativeSecurityDescriptor(rel.data(), static_cast<DWORD>(rel.size())))
            << c.name;
        // The length worked out from the bytes must agree with what the conversion asked for. The
        // published example has its group at 0xa0 with 16 bytes, which makes 176.
        EXPECT_EQ(GetSecurityDescriptorLength(rel.data()), rel.size()) << c.name;

        // Back to absolute and out again gives the same bytes.
        SECURITY_DESCRIPTOR abs{};
        // 68 bytes hold the longest SID, 8 + 15 * 4. The lengths passed below must match these
        // buffers, as they tell the call how much room it has.
        Bytes dacl(1024), sacl(1024), owner(68), group(68);
        DWORD absLen = sizeof abs, daclLen = 1024, saclLen = 1024, ownerLen = 68, groupLen = 68;
        ASSERT_TRUE(MakeAbsoluteSD(rel.data(), &abs, &absLen, reinterpret_cast<PACL>(dacl.data()),
                                   &daclLen, reinterpret_cast<PACL>(sacl.data()), &saclLen,
                                   owner.data(), &ownerLen, group.data(), &groupLen))
            << c.name;
        // Goes in as the room available and must come out as the bytes written, because the resize
        // below relies on it. With 4096 bytes no size probe is needed.
        DWORD len = 4096;
        Bytes again(len);
        ASSERT_TRUE(MakeSelfRelativeSD(&abs, again.data(), &len)) << c.name;
        again.resize(len);
        EXPECT_EQ(Hex(again), Hex(rel)) << c.name;
    }
}

TEST(SecurityDescriptor, DamagedBytesAreRefused) {
    Descriptor d("S-1-22-1-1000", "S-1-22-2-1000");
    d.SetDacl({{ACCESS_ALLOWED_ACE_TYPE, 0, 1, "S-1-1-0"}});
    // The offsets in the table depend on this layout: header at 0, DACL at 20 with 8 + 20 bytes,
    // owner at 48 and group at 64, 80 bytes in all. A change to the descriptor above moves them.
    const Bytes good = d.SelfRelative();
    // Each case makes one change. Byte 3 is the high half of the control word, where the
    // self-relative bit lies. Bytes 4 and 16 begin the owner and DACL offsets, 22 and 24 the size
    // and entry count of the DACL, and 0x31 is the sub-authority count of the owner at 0x30. The
    // value 0xF0 is 240, well past the 80 bytes there are.
    struct Case {
        const char* name;
        size_t offset;  // byte to change, or SIZE_MAX to cut the bytes short
        BYTE value;
        // Read only when offset is SIZE_MAX, as the number of bytes to leave. 19 is one less than
        // the fixed header.
        size_t keep;
    } cases[] = {
        {"truncated in the group", SIZE_MAX, 0, good.size() - 1},
        {"shorter than the header", SIZE_MAX, 0, 19},
        {"not self-relative", 3, 0x00, 0},
        {"revision 2", 0, 2, 0},
        {"owner offset past the end", 4, 0xF0, 0},
        {"DACL offset inside the header", 16, 0x04, 0},
        {"ACL size past the end", 22, 0xF0, 0},
        {"entry count too high", 24, 5, 0},
        {"owner SID with 16 sub-authorities", 0x31, 16, 0},
    };
    for (const auto& c : cases) {
        // Works on a fresh copy, so the damage of one case can't hide that of another.
        Bytes b = good;
        if (c.offset == SIZE_MAX)
            b.resize(c.keep);
        else
            b[c.offset] = c.value;
        EXPECT_FALSE(IsValidRelativeSecurityDescriptor(b.data(), static_cast<DWORD>(b.size())))
            << c.name;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_SECURITY_DESCR) << c.name;
    }
}

TEST(Acl, EntriesInsertDeleteAndRunOutOfRoom) {
    // The size is chosen so that one entry fits and a second, larger one doesn't: the header takes
    // 8 bytes and the first entry 20, which leaves 20 of the 48.
    Bytes acl(48);
    auto* p = reinterpret_cast<PACL>(acl.data());
    ASSERT_TRUE(InitializeAcl(p, 48, ACL_REVISION));
    Bytes world = SidOf("S-1-1-0"), admins = SidOf("S-1-5-32-544");
    ASSERT_TRUE(AddAccessAllowedAce(p, ACL_REVISION, 1, world.data()));   // 20 bytes
    // The refused entry must leave the list as it was. The steps below count on 20 free bytes and
    // on the allowance still being the first entry.
    EXPECT_FALSE(AddAccessDeniedAce(p, ACL_REVISION, 2, admins.data()));  // 24 more do not fit
    EXPECT_EQ(GetLastError(), ERROR_ALLOTTED_SPACE_EXCEEDED);

    // A denial, given as bytes, put in front of the allowance.
    Bytes tiny = SidOf("S-1-5");
    // The entry is written out by hand: type, flags, a 16-bit size of 16, then a 32-bit mask of 2,
    // both little-endian. S-1-5 has no sub-authorities and adds 8 bytes, which gives the 16
    // stated. The list then grows from 28 to 44 bytes and still fits into 48.
    Bytes denied = {ACCESS_DENIED_ACE_TYPE, 0, 16, 0, 2, 0, 0, 0};
    denied.insert(denied.end(), tiny.begin(), tiny.end());
    // Index 0 inserts before the existing entry, which moves to index 1 and must arrive there
    // undamaged.
    ASSERT_TRUE(AddAce(p, ACL_REVISION, 0, denied.data(), 16));
    LPVOID ace = nullptr;
    ASSERT_TRUE(GetAce(p, 0, &ace));
    EXPECT_EQ(static_cast<BYTE*>(ace)[0], ACCESS_DENIED_ACE_TYPE);
    ASSERT_TRUE(GetAce(p, 1, &ace));
    EXPECT_TRUE(EqualSid(AceSid(ace), world.data()));
    // With two entries the valid indexes are 0 and 1, so an index equal to the count is refused.
    EXPECT_FALSE(GetAce(p, 2, &ace));

    ASSERT_TRUE(DeleteAce(p, 0));
    // The entry is fetched again because deleting the first one moves the allowance to the front,
    // and a pointer taken earlier would no longer lead to it.
    ASSERT_TRUE(GetAce(p, 0, &ace));
    EXPECT_TRUE(EqualSid(AceSid(ace), world.data()));
    ACL_SIZE_INFORMATION info{};
    ASSERT_TRUE(GetAclInformation(p, &info, sizeof info, AclSizeInformation));
    EXPECT_EQ(info.AceCount, 1u);
    // The deletion gives back its 16 bytes: 44 - 16 = 28 in use and 48 - 28 = 20 free, the same as
    // before the insertion.
    EXPECT_EQ(info.AclBytesInUse, 28u);
    EXPECT_EQ(info.AclBytesFree, 20u);
    EXPECT_TRUE(IsValidAcl(p));
}

// ---- accounts, tokens and access checks under libnss-wrapper ---------------

const std::vector<NssUser> kUsers = {
    {"root", 0, 0, "Super User"},          {"alice", 1000, 1000, "Alice Archer,Room 4,,"},
    {"bob", 1001, 1001, "Bob Binder"},     {"carol", 1002, 100, ""},
    {"staff", 1003, 100, "Staff Account"},
};
// The tests below rest on these memberships. Alice gets 100 besides her own group, bob gets 50 and
// 900, and carol has 100 as her primary group. Group "users" collides with a built-in name and
// "staff" with a user name. No group has the number 300, which two tests use for their own
// purposes.
const std::vector<NssGroup> kGroups = {
    {"root", 0, {}},           {"alice", 1000, {}},    {"bob", 1001, {}},
    {"users", 100, {"alice"}}, {"staff", 50, {"bob"}}, {"tessard-admins", 900, {"bob"}},
    {"devs", 200, {"carol"}},
};

// One name lookup and its expected outcome. When sid is null, the lookup must fail and the domain
// and use fields aren't looked at.
struct NameCase {
    const char* name;
    const char* sid;  // null: not found
    const char* domain;
    SID_NAME_USE use;
};

class Accounts : public HomeTest {};

TEST_F(Accounts, NamesAndSidsMapBothWays) {
    NSS_CHILD_ONLY(kUsers, kGroups);
    const std::string computer = ComputerName();
    // The table keeps raw pointers into this string and into computer, so both must outlive it.
    // Built inside the table, the joined name would be gone before the loop reads it.
    const std::string qualifiedAlice = computer + "\\alice";
    // A bare name is matched without regard to case, and a domain in front restricts the search.
    // That is why alice isn't found in BUILTIN, nor carol in Unix Group, since she is a user. A
    // Unix group whose name is free, such as devs, reports the computer as its domain; one whose
    // bare name means something else reports Unix Group.
    NameCase cases[] = {
        {"alice", "S-1-22-1-1000", computer.c_str(), SidTypeUser},
        {"ALICE", "S-1-22-1-1000", computer.c_str(), SidTypeUser},
        {qualifiedAlice.c_str(), "S-1-22-1-1000", computer.c_str(), SidTypeUser},
        {"devs", "S-1-22-2-200", computer.c_str(), SidTypeAlias},
        // Debian's group "users" beside BUILTIN\Users.
        {"users", "S-1-5-32-545", "BUILTIN", SidTypeAlias},
        {"Unix Group\\users", "S-1-22-2-100", "Unix Group", SidTypeAlias},
        // A user and a group share "staff": the name is the user's; the group
        // is reached in its own domain.
        {"staff", "S-1-22-1-1003", computer.c_str(), SidTypeUser},
        {"Unix Group\\staff", "S-1-22-2-50", "Unix Group", SidTypeAlias},
        {"Administrators", "S-1-5-32-544", "BUILTIN", SidTypeAlias},
        {"BUILTIN\\Users", "S-1-5-32-545", "BUILTIN", SidTypeAlias},
        {"Everyone", "S-1-1-0", "", SidTypeWellKnownGroup},
        {"NT AUTHORITY\\SYSTEM", "S-1-5-18", "NT AUTHORITY", SidTypeWellKnownGroup},
        {"Authenticated Users", "S-1-5-11", "NT AUTHORITY", SidTypeWellKnownGroup},
        {"ANONYMOUS LOGON", "S-1-5-7", "NT AUTHORITY", SidTypeWellKnownGroup},
        {"BUILTIN", "S-1-5-32", "BUILTIN", SidTypeDomain},
        {"NT AUTHORITY", "S-1-5", "NT AUTHORITY", SidTypeDomain},
        {"nobody-here", nullptr, nullptr, SidTypeInvalid},
        {"OTHERDOM\\alice", nullptr, nullptr, SidTypeInvalid},
        {"BUILTIN\\alice", nullptr, nullptr, SidTypeInvalid},
        {"Unix Group\\carol", nullptr, nullptr, SidTypeInvalid},
    };
    for (const auto& c : cases) {
        BYTE sid[SECURITY_MAX_SID_SIZE];
        char domain[64];
        DWORD sidLen = sizeof sid, domainLen = sizeof domain;
        SID_NAME_USE use{};
        BOOL ok = LookupAccountNameA(nullptr, c.name, sid, &sidLen, domain, &domainLen, &use);
        if (!c.sid) {
            EXPECT_FALSE(ok) << c.name;
            EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED) << c.name;
            continue;
        }
        ASSERT_TRUE(ok) << c.name;
        std::string text;
        ConvertSidToStringSidA(sid, &text);
        EXPECT_EQ(text, c.sid) << c.name;
        EXPECT_STREQ(domain, c.domain) << c.name;
        // On success the length excludes the terminating null. When the buffer is too short it
        // includes it, as the next test checks.
        EXPECT_EQ(domainLen, std::strlen(c.domain)) << c.name;
        EXPECT_EQ(use, c.use) << c.name;
        // The way back is checked for accounts alone; for a domain the forward lookup is the whole
        // test.
        if (use == SidTypeDomain) continue;

        // And back: the SID names the account in the same domain.
        char name[64], domain2[64];
        DWORD nameLen = sizeof name, domain2Len = sizeof domain2;
        SID_NAME_USE use2{};
        ASSERT_TRUE(LookupAccountSidA(nullptr, sid, name, &nameLen, domain2, &domain2Len, &use2))
            << c.name;
        EXPECT_STREQ(domain2, c.domain) << c.name;
        EXPECT_EQ(use2, c.use) << c.name;
        BYTE sid2[SECURITY_MAX_SID_SIZE];
        // A new length is needed here: the lookup before left domain2Len at the length of the name
        // found, not at the size of the buffer.
        DWORD sid2Len = sizeof sid2, domain3Len = sizeof domain2;
        // Everyone has an empty domain, and a leading backslash would make a different name of it.
        // The string is complete before the next call writes over domain2.
        std::string qualified = std::string(domain2) + (domain2[0] ? "\\" : "") + name;
        ASSERT_TRUE(LookupAccountNameA(nullptr, qualified.c_str(), sid2, &sid2Len, domain2,
                                       &domain3Len, &use2))
            << qualified;
        EXPECT_TRUE(EqualSid(sid, sid2)) << qualified;
    }
}

TEST_F(Accounts, ShortBuffersAndOtherMachines) {
    NSS_CHILD_ONLY(kUsers, kGroups);
    BYTE sid[SECURITY_MAX_SID_SIZE];
    char domain[4];
    // Four bytes are too few for the SID. The call must then report the room needed for both
    // results, so a caller can allocate them after one failure.
    DWORD sidLen = 4, domainLen = sizeof domain;
    SID_NAME_USE use{};
    EXPECT_FALSE(LookupAccountNameA(nullptr, "alice", sid, &sidLen, domain, &domainLen, &use));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // S-1-22-1-1000 has two sub-authorities and needs 8 + 2 * 4 bytes.
    EXPECT_EQ(sidLen, 16u);
    EXPECT_EQ(domainLen, ComputerName().size() + 1);

    Bytes alice = SidOf("S-1-22-1-1000");
    char name[3];
    DWORD nameLen = sizeof name;
    // The failed call has replaced this length with the size it needed, so it is set back to the
    // real size of the buffer.
    domainLen = sizeof domain;
    EXPECT_FALSE(
        LookupAccountSidA(nullptr, alice.data(), name, &nameLen, domain, &domainLen, &use));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // Five letters of alice and the terminating null.
    EXPECT_EQ(nameLen, 6u);

    Bytes unknown = SidOf("S-1-22-1-4242");
    // These lengths are short as well, yet the expected error is that nothing was mapped: an
    // unknown account must be reported as such and not as a lack of room.
    nameLen = domainLen = 3;
    EXPECT_FALSE(
        LookupAccountSidA(nullptr, unknown.data(), name, &nameLen, domain, &domainLen, &use));
    EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);

    sidLen = sizeof sid;
    domainLen = sizeof domain;
    EXPECT_FALSE(
        LookupAccountNameA("\\\\ELSEWHERE", "alice", sid, &sidLen, domain, &domainLen, &use));
    EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);
    // The four-byte buffer can't hold the computer's name, and a short buffer would hide whether
    // the local machine's name is accepted. Both lengths must be valid here, and sidLen still is
    // from the last reset or from the call after it.
    char big[64];
    domainLen = sizeof big;
    std::string self = "\\\\" + ComputerName();
    EXPECT_TRUE(LookupAccountNameA(self.c_str(), "alice", sid, &sidLen, big, &domainLen, &use));
}

// Asks for the size, then fetches the groups and returns them as text. The texts don't depend on
// buf, so they stay usable after it is freed. The caller keeps ownership of the token.
std::vector<std::string> TokenGroupSids(HANDLE token) {
    DWORD need = 0;
    EXPECT_FALSE(GetTokenInformation(token, TokenGroups, nullptr, 0, &need));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<BYTE> buf(need);
    EXPECT_TRUE(GetTokenInformation(token, TokenGroups, buf.data(), need, &need));
    auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buf.data());
    std::vector<std::string> out;
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
        std::string s;
        ConvertSidToStringSidA(groups->Groups[i].Sid, &s);
        out.push_back(s);
    }
    return out;
}

// Compares whole texts, so S-1-22-2-100 isn't found in a list that merely holds S-1-22-2-1000.
bool Has(const std::vector<std::string>& v, const char* s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

TEST_F(Accounts, TokensCarryGroupsAliasesAndPrivileges) {
    NSS_CHILD_ONLY(kUsers, kGroups);
    // The in list must be present and the out list absent; other groups in the token are not
    // judged. Alice has her primary group 1000 and, by membership, 100, along with the groups for
    // everyone, authenticated users and BUILTIN\Users. For bob, group 900 adds the administrators'
    // SID, and root has that SID without being listed as a member.
    struct Case {
        DWORD uid;
        const char* user;
        std::vector<const char*> in, out;
        bool securityPrivilege;
    } cases[] = {
        {1000,
         "S-1-22-1-1000",
         {"S-1-22-2-1000", "S-1-22-2-100", "S-1-1-0", "S-1-5-11", "S-1-5-32-545"},
         {"S-1-5-32-544", "S-1-22-2-50"},
         false},
        // bob is in the administrators' group.
        {1001,
         "S-1-22-1-1001",
         {"S-1-22-2-1001", "S-1-22-2-50", "S-1-22-2-900", "S-1-5-32-544"},
         {"S-1-22-2-100"},
         true},
        {0, "S-1-22-1-0", {"S-1-22-2-0", "S-1-5-32-544", "S-1-5-32-545"}, {}, true},
    };
    for (const auto& c : cases) {
        HANDLE token = nullptr;
        ASSERT_TRUE(CreateTokenForUid(c.uid, &token)) << c.uid;
        DWORD need = 0;
        // The same 256 bytes serve the user and the privilege query, so the user's SID is turned
        // into text before the second query overwrites it.
        std::vector<BYTE> buf(256);
        ASSERT_TRUE(GetTokenInformation(token, TokenUser, buf.data(), 256, &need));
        std::string user;
        ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &user);
        EXPECT_EQ(user, c.user);
        auto groups = TokenGroupSids(token);
        std::string all;
        for (const auto& g : groups) all += g + " ";
        for (const char* s : c.in)
            EXPECT_TRUE(Has(groups, s)) << c.uid << " lacks " << s << " in " << all;
        for (const char* s : c.out) EXPECT_FALSE(Has(groups, s)) << c.uid << " has " << s;
        // The privilege is looked up by name and its identifier compared, so the test doesn't
        // depend on the number. It checks that the privilege is in the token, not whether it is
        // enabled.
        LUID security{};
        ASSERT_TRUE(LookupPrivilegeValueA(nullptr, SE_SECURITY_NAME, &security));
        ASSERT_TRUE(GetTokenInformation(token, TokenPrivileges, buf.data(), 256, &need));
        auto* privs = reinterpret_cast<TOKEN_PRIVILEGES*>(buf.data());
        bool held = false;
        for (DWORD i = 0; i < privs->PrivilegeCount; ++i)
            held |= privs->Privileges[i].Luid.LowPart == security.LowPart;
        EXPECT_EQ(held, c.securityPrivilege) << c.uid;
        CloseHandle(token);
    }
    HANDLE none = nullptr;
    EXPECT_FALSE(CreateTokenForUid(4242, &none));
    EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_USER);

    // Kernel-given credentials need no account; the groups are the ones given.
    HANDLE peer = nullptr;
    // Neither user 4242 nor group 300 exists in the tables, so the token can't have been filled
    // from an account. Group 900 still brings in the administrators' alias, which shows that
    // aliases are worked out from the given numbers.
    ASSERT_TRUE(CreateTokenForCredentials(4242, 300, {900}, &peer));
    auto groups = TokenGroupSids(peer);
    EXPECT_TRUE(Has(groups, "S-1-22-2-300"));
    EXPECT_TRUE(Has(groups, "S-1-5-32-544"));  // 900 is tessard-admins
    DWORD uid = 0, gid = 0;
    std::vector<DWORD> gids;
    ASSERT_TRUE(GetTokenUnixIdentity(peer, &uid, &gid, &gids));
    EXPECT_EQ(uid, 4242u);
    EXPECT_EQ(gid, 300u);
    // The primary group comes first, followed by the supplementary ones as given.
    EXPECT_EQ(gids, (std::vector<DWORD>{300, 900}));
    CloseHandle(peer);
}

TEST_F(Accounts, CallingClientIsImpersonatedOnlyDuringACall) {
    NSS_CHILD_ONLY(kUsers, kGroups);
    // No client has been set on this thread yet, so there is nothing to impersonate.
    EXPECT_FALSE(ImpersonateCallingClient());
    EXPECT_EQ(GetLastError(), RPC_S_NO_CALL_ACTIVE);

    HANDLE client = nullptr, opened = nullptr;
    ASSERT_TRUE(CreateTokenForUid(1001, &client));
    ASSERT_TRUE(SetCallingClientToken(client));
    // The handle is closed before the first impersonation, so the call state must keep the token
    // alive by itself.
    CloseHandle(client);
    HANDLE thread = GetCurrentThreadPseudoHandle();
    // Setting the client makes a call active but doesn't change the thread's identity. That takes
    // the explicit step below.
    EXPECT_FALSE(OpenThreadToken(thread, TOKEN_QUERY, TRUE, &opened));  // not yet impersonating
    ASSERT_TRUE(ImpersonateCallingClient());
    char name[32];
    DWORD len = sizeof name;
    // The user name must follow the impersonated token. The token was made for 1001, which is bob.
    ASSERT_TRUE(GetUserNameA(name, &len));
    EXPECT_STREQ(name, "bob");
    // Reverting ends the impersonation, not the call.
    ASSERT_TRUE(RevertToSelf());
    EXPECT_FALSE(OpenThreadToken(thread, TOKEN_QUERY, TRUE, &opened));
    // The client token has to survive the revert, or this second impersonation would fail. It also
    // leaves the thread impersonating, so that the end of the call has something to undo.
    ASSERT_TRUE(ImpersonateCallingClient());
    // The end of the call ends both.
    ASSERT_TRUE(SetCallingClientToken(nullptr));
    EXPECT_FALSE(OpenThreadToken(thread, TOKEN_QUERY, TRUE, &opened));
    // With the call over, impersonation is refused again, as it was at the start.
    EXPECT_FALSE(ImpersonateCallingClient());
}

TEST_F(Accounts, AdministratorsComeFromTheConfiguredGroup) {
    std::vector<NssGroup> groups = kGroups;
    // Alice isn't in the default administrators' group and bob isn't in this one, so a change of
    // the setting swaps which of them is an administrator.
    groups.push_back({"ops", 300, {"alice"}});
    NSS_CHILD_ONLY(kUsers, groups);
    // A setting that names an absent group doesn't fall back to the default one: bob then loses
    // his rights, while root keeps them whatever the setting is.
    struct Case {
        const char* name;
        const char* setting;  // null: no value
        DWORD uid;
        bool admin;
    } cases[] = {
        {"default group's member", nullptr, 1001, true},
        {"default group's outsider", nullptr, 1000, false},
        {"configured group's member", "ops", 1000, true},
        {"default group no longer counts", "ops", 1001, false},
        {"absent group", "no-such-group", 1001, false},
        {"absent group leaves root", "no-such-group", 0, true},
        {"empty setting leaves root", "", 0, true},
    };
    for (const auto& c : cases) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tessard\\Platform", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The value stays in the registry from one case to the next, so a case without a setting
        // has to delete it. In the first case there may be nothing to delete, and the result isn't
        // checked.
        if (c.setting) {
            ASSERT_EQ(RegSetValueExA(key, "AdministratorsGroup", 0, REG_SZ,
                                     reinterpret_cast<const BYTE*>(c.setting),
                                     static_cast<DWORD>(std::strlen(c.setting) + 1)),
                      ERROR_SUCCESS);
        } else {
            RegDeleteValueA(key, "AdministratorsGroup");
        }
        RegCloseKey(key);
        HANDLE token = nullptr;
        // The token is created after the value is written, since group membership is worked out at
        // creation. A token made earlier wouldn't show the new setting.
        ASSERT_TRUE(CreateTokenForUid(c.uid, &token)) << c.name;
        EXPECT_EQ(Has(TokenGroupSids(token), "S-1-5-32-544"), c.admin) << c.name;
        CloseHandle(token);
    }
}

// Rights of a made-up object kind, so the generic bits map to distinct rights.
constexpr DWORD kRead = 0x1, kWrite = 0x2, kRun = 0x4, kAll = STANDARD_RIGHTS_REQUIRED | 0x7;
// The fields are read, write, execute and all, in that order. Generic read becomes READ_CONTROL
// plus 0x1, or 0x20001, and generic all becomes 0xF0007, which takes in DELETE, WRITE_DAC and
// WRITE_OWNER.
constexpr GENERIC_MAPPING kMapping = {READ_CONTROL | kRead, kWrite, kRun, kAll};

TEST_F(Accounts, AccessCheckFollowsNtRules) {
    NSS_CHILD_ONLY(kUsers, kGroups);
    const char* alice = "S-1-22-1-1000";
    const char* bob = "S-1-22-1-1001";
    const char* users = "S-1-22-2-100";
    const char* world = "S-1-1-0";
    const char* admins = "S-1-5-32-544";
    // kNone leaves the present bit clear, kNull sets it without a list, and kEntries stores a list
    // that may be empty. The first two grant what is asked, the last leaves the decision to its
    // entries.
    enum Dacl { kNone, kNull, kEntries };
    // Entries are read in order, and a bit is settled by the first entry that applies to the
    // caller. Take a grant of kWrite to alice, a denial of kWrite and kRead to everyone, then a
    // grant of kRead to alice. Her maximum is 0x2: write was granted before the denial came, and
    // read was denied before its grant.
    struct Case {
        const char* name;
        DWORD uid;
        // Mostly someone other than the caller, because an owner gets READ_CONTROL and WRITE_DAC
        // without an entry, and that would blur what the entries do.
        const char* owner;
        Dacl dacl;
        std::vector<Ace> aces;
        // May hold generic bits, which are mapped before the comparison, or MAXIMUM_ALLOWED, which
        // asks for whatever can be granted. Specific bits beside MAXIMUM_ALLOWED are still
        // required: alice is allowed kRead, so asking for the maximum plus kWrite is refused as a
        // whole.
        DWORD desired;
        bool granted;
        // Holds mapped rights, so a request for GENERIC_READ comes back as 0x20001. For an
        // ordinary request it is what was asked, not everything the entries would allow.
        DWORD grantedBits;  // when granted
        // A missing privilege has its own code: asking for ACCESS_SYSTEM_SECURITY without it gives
        // ERROR_PRIVILEGE_NOT_HELD even under a null DACL.
        DWORD error;        // when refused
    } cases[] = {
        {"null DACL grants what is asked",
         1000,
         bob,
         kNull,
         {},
         kWrite | DELETE,
         true,
         kWrite | DELETE,
         0},
        {"no DACL grants what is asked", 1000, bob, kNone, {}, kWrite, true, kWrite, 0},
        {"null DACL, maximum allowed is everything",
         1000,
         bob,
         kNull,
         {},
         MAXIMUM_ALLOWED,
         true,
         kAll,
         0},
        {"empty DACL refuses others",
         1000,
         bob,
         kEntries,
         {},
         kRead,
         false,
         0,
         ERROR_ACCESS_DENIED},
        {"empty DACL leaves the owner READ_CONTROL and WRITE_DAC",
         1000,
         alice,
         kEntries,
         {},
         READ_CONTROL | WRITE_DAC,
         true,
         READ_CONTROL | WRITE_DAC,
         0},
        {"empty DACL: the owner gets nothing more",
         1000,
         alice,
         kEntries,
         {},
         DELETE,
         false,
         0,
         ERROR_ACCESS_DENIED},
        {"owner's maximum on an empty DACL",
         1000,
         alice,
         kEntries,
         {},
         MAXIMUM_ALLOWED,
         true,
         READ_CONTROL | WRITE_DAC,
         0},
        {"allowed to the user",
         1000,
         bob,
         kEntries,
         {{ACCESS_ALLOWED_ACE_TYPE, 0, kRead, alice}},
         kRead,
         true,
         kRead,
         0},
        {"allowed bits only",
         1000,
         bob,
         kEntries,
         {{ACCESS_ALLOWED_ACE_TYPE, 0, kRead, alice}},
         kRead | kWrite,
         false,
         0,
         ERROR_ACCESS_DENIED},
        {"bits gathered over several entries",
         1000,
         bob,
         kEntries,
         {{ACCESS_ALLOWED_ACE_TYPE, 0, kRead, alice}, {ACCESS_ALLOWED_ACE_TYPE, 0, kWrite, users}},
         kRead | kWrite,
         true,
         kRead | kWrite,
         0},
        {"a denial first wins",
         1000,
         bob,
         kEntries,
         {{ACCESS_DENIED_ACE_TYPE, 0, kWrite, users},
          {ACCESS_ALLOWED_ACE_TYPE, 0, kRead | kWrite, alice}},
         kWrite,
         false,
         0,
         ERROR_ACCESS_DENIED},
        {"a denial after the grant comes too late",
         1000,
         bob,
         kEntries,
         {{ACCESS_ALLOWED_ACE_TYPE, 0, kRead | kWrite, alice},
          {ACCESS_DENIED_ACE_TYPE, 0, kWrite, world}},
         kWrite,
         true,
         kWrite,
         0},
        {"a denial of other bits does not stop",
         1000,
         bob,
         kEntries,
         {{ACCESS_DENIED_ACE_TYPE, 0, kRun, world}, {ACCESS_ALLOWED_ACE_TYPE, 0, kRead, alice}},
         kRead,
         true,
         kRead,
         0},
        {"a denial for someone else does not stop",
         1000,
         bob,
         kEntries,
         {{ACCESS_DENIED_ACE_TYPE, 0, kRead, bob}, {ACCESS_ALLOWED_ACE_TYPE, 0, kRead, world}},
         kRead,
         true,
         kRead,
         0},
        {"inherit-only entries do not count",
         1000,
         bob,
         kEntries,
         {{ACCESS_ALLOWED_ACE_TYPE, INHERIT_ONLY_ACE | OBJECT_INHERIT_ACE, kRead, alice}},
         kRead,
         false,
         0,
         ERROR_ACCESS_DENIED},
        {"inherit-only denial does not count",
         1000,
         bob,
         kEntries,
         {{ACCESS_DENIED_ACE_TYPE, INHERIT_ONLY_ACE | CONTAINER_INHERIT_ACE, kRead, alice},
          {ACCESS_ALLOWED_ACE_TYPE, 0, kRead, alice}},
         kRead,
         true,
         kRead,
         0},
        {"generic read asked is mapped",
         1000,
         bob,
         kEntries,
         {{ACCESS_ALLOWED_ACE_TYPE, 0, kRead | READ_CONTROL, alice}},
         GENERIC_READ,
         true,
         kRead | READ_CONTROL,
         0},
        {"generic all in an entry is mapped",
         1000,
         bob,
         kEntries,
         {{ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, world}},
         kWrite | DELETE,
         true,
         kWrite | DELETE,
         0},
        {"generic all denied stops everything",
         1000,
         bob,
         kEntries,
         {{ACCESS_DENIED_ACE_TYPE, 0, GENERIC_ALL, alice},
          {ACCESS_ALLOWED_ACE_TYPE, 0, kAll, world}},
         kRun,
         false,
         0,
         ERROR_ACCESS_DENIED},
        {"maximum allowed gathers allowances less earlier denials",
         1000,
         bob,
         kEntries,
         {{ACCESS_DENIED_ACE_TYPE, 0, kWrite, users},
          {ACCESS_ALLOWED_ACE_TYPE, 0, kRead | kWrite | kRun, alice}},
         MAXIMUM_ALLOWED,
         true,
         kRead | kRun,
         0},
        {"maximum allowed keeps bits granted before a denial",
         1000,
         bob,
         kEntries,
         {{ACCESS_ALLOWED_ACE_TYPE, 0, kWrite, alice},
          {ACCESS_DENIED_ACE_TYPE, 0, kWrite | kRead, world},
          {ACCESS_ALLOWED_ACE_TYPE, 0, kRead, alice}},
         MAXIMUM_ALLOWED,
         true,
         kWrite,
         0},
        {"maximum allowed with nothing allowed",
         1000,
         bob,
         kEntries,
         {{ACCESS_ALLOWED_ACE_TYPE, 0, kRead, bob}},
         MAXIMUM_ALLOWED,
         false,
         0,
         ERROR_ACCESS_DENIED},
        {"maximum allowed plus a bit not allowed",
         1000,
         bob,
         kEntries,
         {{ACCESS_ALLOWED_ACE_TYPE, 0, kRead, alice}},
         MAXIMUM_ALLOWED | kWrite,
         false,
         0,
         ERROR_ACCESS_DENIED},
        {"system security needs the privilege",
         1000,
         bob,
         kNull,
         {},
         ACCESS_SYSTEM_SECURITY,
         false,
         0,
         ERROR_PRIVILEGE_NOT_HELD},
        {"an administrator holds it",
         1001,
         alice,
         kEntries,
         {},
         ACCESS_SYSTEM_SECURITY,
         true,
         ACCESS_SYSTEM_SECURITY,
         0},
        {"administrators' entry reaches a member",
         1001,
         alice,
         kEntries,
         {{ACCESS_ALLOWED_ACE_TYPE, 0, kWrite, admins}},
         kWrite,
         true,
         kWrite,
         0},
        {"administrators' entry misses others",
         1000,
         bob,
         kEntries,
         {{ACCESS_ALLOWED_ACE_TYPE, 0, kWrite, admins}},
         kWrite,
         false,
         0,
         ERROR_ACCESS_DENIED},
        {"audit entries in a DACL are ignored",
         1000,
         bob,
         kEntries,
         {{SYSTEM_AUDIT_ACE_TYPE, SUCCESSFUL_ACCESS_ACE_FLAG, kRead, alice}},
         kRead,
         false,
         0,
         ERROR_ACCESS_DENIED},
        {"nothing asked is refused", 1000, bob, kNull, {}, 0, false, 0, ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        HANDLE token = nullptr;
        ASSERT_TRUE(CreateTokenForUid(c.uid, &token)) << c.name;
        Descriptor d(c.owner, "S-1-22-2-100");
        // For kNone neither of these two lines acts, and the descriptor keeps no DACL at all.
        if (c.dacl == kNull) d.SetNullDacl();
        if (c.dacl == kEntries) d.SetDacl(c.aces);
        // Converted after the DACL is set, so that both forms describe the same rights.
        Bytes rel = d.SelfRelative();
        // Runs the case on the pointer form and on the self-relative bytes, which must give the
        // same answer. The casts bring both to one pointer type for the list.
        for (PSECURITY_DESCRIPTOR sd : {static_cast<PSECURITY_DESCRIPTOR>(&d.sd),
                                        static_cast<PSECURITY_DESCRIPTOR>(rel.data())}) {
            const char* form = sd == &d.sd ? "absolute" : "self-relative";
            PRIVILEGE_SET privileges{};
            // The odd starting value shows whether the call wrote its result: a refusal must set
            // it to 0, not leave it as it was.
            DWORD privLen = sizeof privileges, granted = 0xDEAD;
            BOOL status = FALSE;
            // The return value says that the check could be carried out, and it is true for a
            // refusal too. The decision itself is in status, with the reason in the last error.
            ASSERT_TRUE(AccessCheck(sd, token, c.desired, &kMapping, &privileges, &privLen,
                                    &granted, &status))
                << c.name << " " << form;
            EXPECT_EQ(status != FALSE, c.granted) << c.name << " " << form;
            if (c.granted) {
                EXPECT_EQ(granted, c.grantedBits) << c.name << " " << form;
            } else {
                EXPECT_EQ(granted, 0u) << c.name << " " << form;
                EXPECT_EQ(GetLastError(), c.error) << c.name << " " << form;
            }
        }
        CloseHandle(token);
    }
}

TEST_F(Accounts, AccessCheckNeedsOwnerAndGroup) {
    NSS_CHILD_ONLY(kUsers, kGroups);
    HANDLE token = nullptr;
    ASSERT_TRUE(CreateTokenForUid(1000, &token));
    // Each descriptor lacks one of the two parts. A null DACL is added below, which would grant
    // the request, so a failure can only come from the missing part.
    Descriptor noOwner(nullptr, "S-1-22-2-100"), noGroup("S-1-22-1-1000", nullptr);
    for (Descriptor* d : {&noOwner, &noGroup}) {
        d->SetNullDacl();
        DWORD granted = 0;
        BOOL status = TRUE;
        // Here the call itself must fail, unlike an ordinary refusal, where it succeeds with a
        // false status. The privilege arguments are null, and the request needs no privilege.
        EXPECT_FALSE(
            AccessCheck(&d->sd, token, kRead, &kMapping, nullptr, nullptr, &granted, &status));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_SECURITY_DESCR);
    }
    CloseHandle(token);
}

}  // namespace
