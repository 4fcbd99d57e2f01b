// ctest-labels: peer
// Samba's own decoder (python3-samba) reads our self-relative bytes into the
// same owner, group and entries.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/security.h"
#include "support/program_runner.h"

namespace {

using Bytes = std::vector<BYTE>;

// A malformed SID is reported together with its text, but it doesn't stop the test, because this
// is an EXPECT inside a helper that returns a value.
Bytes Sid(const char* text) {
    Bytes sid;
    EXPECT_TRUE(ConvertStringSidToSidA(text, &sid)) << text;
    return sid;
}

// Gives two lowercase digits per byte with no separator, so the whole descriptor can travel as one
// script argument.
std::string Hex(const Bytes& b) {
    std::string s;
    char buf[3];
    for (BYTE x : b) {
        std::snprintf(buf, sizeof buf, "%02x", x);
        s += buf;
    }
    return s;
}

// Passes the bytes as hex to the script and returns what it prints. The exit code check shows the
// script's error text, so a decoder failure can be told from a wrong decoding.
std::string SambaReads(const Bytes& relative) {
    const std::string script = std::string(TESSARD_SOURCE_DIR) + "/tests/platform/peer/print_sd.py";
    ProgramResult r = RunPeer("/usr/bin/python3", {script, Hex(relative)});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

// The import serves as the probe: a non-zero exit counts as absent, and the test is then skipped
// rather than failed.
bool SambaPresent() {
    return RunPeer("/usr/bin/python3", {"-c", "import samba.dcerpc.security"}).exitCode == 0;
}

TEST(SecurityPeer, SambaDecodesOurSelfRelativeBytes) {
    if (!SambaPresent()) GTEST_SKIP() << "python3-samba is not installed";
    Bytes owner = Sid("S-1-22-1-1000"), group = Sid("S-1-22-2-100"), bob = Sid("S-1-22-1-1001");
    Bytes admins = Sid("S-1-5-32-544"), world = Sid("S-1-1-0");
    Bytes dacl(256), sacl(256);
    auto* d = reinterpret_cast<PACL>(dacl.data());
    auto* s = reinterpret_cast<PACL>(sacl.data());
    ASSERT_TRUE(InitializeAcl(d, 256, ACL_REVISION));
    ASSERT_TRUE(AddAccessDeniedAce(d, ACL_REVISION, 0x2, bob.data()));
    // The two inherit flags are 0x02 and 0x08, which the script prints as 0a.
    ASSERT_TRUE(AddAccessAllowedAceEx(d, ACL_REVISION, CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE,
                                      0x1F01FF, admins.data()));
    // This mask mixes the generic-all bit 0x10000000 with specific rights. It must come back as
    // 101fffff, which shows that building the descriptor doesn't map generic bits.
    ASSERT_TRUE(AddAccessAllowedAce(d, ACL_REVISION, 0x101FFFFF, world.data()));
    ASSERT_TRUE(InitializeAcl(s, 256, ACL_REVISION));
    ASSERT_TRUE(AddAuditAccessAce(s, ACL_REVISION, DELETE, world.data(), TRUE, TRUE));

    // Control 8014 is self-relative (8000) plus SACL present (0010) plus DACL present (0004).
    // Without the SACL it is 8004.
    struct Case {
        const char* name;
        bool withSacl, nullDacl;
        const char* expect;
    } cases[] = {
        {"owner, group, DACL and SACL", true, false,
         "control 8014\nowner S-1-22-1-1000\ngroup S-1-22-2-100\n"
         "dacl revision 2 count 3\n  1 00 00000002 S-1-22-1-1001\n  0 0a 001f01ff S-1-5-32-544\n"
         "  0 00 101fffff S-1-1-0\n"
         "sacl revision 2 count 1\n  2 c0 00010000 S-1-1-0\n"},
        {"null DACL", false, true,
         "control 8004\nowner S-1-22-1-1000\ngroup S-1-22-2-100\ndacl none\nsacl none\n"},
    };
    for (const auto& c : cases) {
        SECURITY_DESCRIPTOR sd{};
        InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
        SetSecurityDescriptorOwner(&sd, owner.data(), FALSE);
        SetSecurityDescriptorGroup(&sd, group.data(), FALSE);
        // The present flag stays TRUE for a null pointer, so the control word keeps bit 0004
        // although the decoder finds no DACL.
        SetSecurityDescriptorDacl(&sd, TRUE, c.nullDacl ? nullptr : d, FALSE);
        if (c.withSacl) SetSecurityDescriptorSacl(&sd, TRUE, s, FALSE);
        DWORD len = 0;
        // With no buffer this call only fills in len, which sizes the buffer for the second call.
        MakeSelfRelativeSD(&sd, nullptr, &len);
        Bytes rel(len);
        ASSERT_TRUE(MakeSelfRelativeSD(&sd, rel.data(), &len)) << c.name;
        EXPECT_EQ(SambaReads(rel), c.expect) << c.name;
    }
}

}  // namespace
