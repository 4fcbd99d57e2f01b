// ctest-labels: peer
// The jukebox table over emulated changers (what each recorded at its
// configuration, the drive-list bound) and the front-panel request, which
// writes the registry, records the policy and moves the emulator's lock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hss/compart.h"
#include "hss/hsmadmin.h"
#include "jukebox_fixture.h"
#include "tqmisc/tqstring.h"
#include "tqqe/qetable.h"

namespace {

// Drives the jukebox administration calls against emulated changers and compares the tables they
// write byte for byte. A test makes the changers and starts the host first, then configures
// jukeboxes from registry keys, because a jukebox takes its drive, slot and picker numbers from
// the changer it finds. Policy requests go in as parsed text tables, and their effect is read back
// from three separate places: the registry value, the Jukebox object and the emulator's lock. The
// tests own the listing text and delete it at the end.
constexpr char kJukeboxHeader[] =
    "JukeboxName\tDevName\tJukeboxDrives\tJukeboxPort\tJukeboxID\tJukeboxSlots\tJukeboxPickers\t"
    "JukeboxNeedsInv\tJukeboxSecureFP\tJukeboxCanExch\tJukeboxCanFlip\r";

std::string Text(const CQString* out) {
    // The explicit length keeps text after an embedded NUL in the comparison; a null pointer reads
    // as empty.
    return out ? std::string(out->GetText(), out->GetLength()) : std::string();
}

bool Locked() {
    // Asks the first emulator itself, so a jukebox that merely recorded a policy without moving
    // the lock is caught.
    JukeState s;
    JukeEmulator(0).Read(&s);
    return s.prevent;
}

LONG SetPanel(const std::string& request) {
    // The request is a line of column names and a line of values, both split by tabs.
    CTextTable t;
    t.Parse(request.c_str());
    return hsmSetSecureFrontPanel(t);
}

class HsmAdminJukebox : public JukeboxFixture {
  protected:
    void SetUp() override {
        JukeboxFixture::SetUp();
        SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
    }
    // A jukebox of the compartment Optical configured from its key.
    std::unique_ptr<Jukebox> Configured(const char* name,
                                        std::vector<std::pair<std::string, std::string>> texts) {
        HKEY key = Key(name, std::move(texts));
        auto jukebox = std::make_unique<Jukebox>(name, &compartment);
        EXPECT_EQ(jukebox->Configure(key), 0);
        RegCloseKey(key);
        return jukebox;
    }
    static std::string StoredPolicy(const char* name) {
        HKEY key;
        // Both failure results are in angle brackets, so they cannot equal a policy name and show
        // up plainly in a failed comparison.
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (kJukeboxKeyPath + std::string(name)).c_str(), 0,
                          KEY_READ, &key) != ERROR_SUCCESS)
            return "<no key>";
        // Zero-filled because registry text may be stored without its terminator.
        char text[64] = {};
        DWORD size = sizeof text;
        DWORD type = 0;
        LONG e = RegQueryValueExA(key, "SecureFrontPanel", nullptr, &type,
                                  reinterpret_cast<BYTE*>(text), &size);
        RegCloseKey(key);
        return e == ERROR_SUCCESS ? text : "<none>";
    }

    // Configured hands out jukeboxes that point here; they are locals of the test body and so are
    // gone before this member.
    Compartment compartment{"Optical"};
};

TEST_F(HsmAdminJukebox, TheTableShowsWhatEachJukeboxRecorded) {
    JukeConfig plain = TestChanger();
    ASSERT_TRUE(MakeChanger(0, plain, {}));
    // The second changer differs in pickers, slots, exchange and rotation, so a column that
    // ignored the changer would show.
    JukeConfig fixed = TestChanger(1);
    fixed.rotate = false;
    fixed.transport = {1, 2};
    fixed.product = "IDE PLS 7100";
    fixed.exchange = false;
    fixed.slots = {10, 20};
    ASSERT_TRUE(MakeChanger(1, fixed, {}));
    ASSERT_EQ(host_.Start(), 0);
    auto jb1 = Configured("JB1", {{"SecureFrontPanel", "WhileStopped"}});
    auto jb2 = Configured(
        "JB2", {{"ChangerName", "\\\\.\\Changer1"}, {"Address", "1,1"}, {"ForceInventory", "yes"}});
    // JB1 has no Address value and lists port 0 and ID 1; its WhileStopped policy is the 3 under
    // JukeboxSecureFP.
    const std::string row1 = "JB1\t\\\\.\\Changer0\t2\t0\t1\t8\t1\t0\t3\t1\t1\r";
    // Address "1,1" gives port and ID, slots {10, 20} give 20 and transport {1, 2} gives 2
    // pickers. Without a SecureFrontPanel value the policy lists as 1, which is Never.
    const std::string row2 = "JB2\t\\\\.\\Changer1\t2\t1\t1\t20\t2\t1\t1\t0\t0\r";
    CQString* out = nullptr;
    DWORD rows = 0;
    ASSERT_EQ(hsmListJukeboxes(nullptr, out, &rows), 0);
    EXPECT_EQ(Text(out), kJukeboxHeader + row1 + row2);
    EXPECT_EQ(rows, 2u);
    // Names match without regard to case.
    ASSERT_EQ(hsmListJukeboxes("jb2", out, &rows), 0);
    EXPECT_EQ(Text(out), kJukeboxHeader + row2);
    EXPECT_EQ(rows, 1u);
    // A drive by name gives no row; an unknown name is refused.
    Device drive(DEVICE_OPTICAL, nullptr, "G:", nullptr);
    ASSERT_EQ(hsmListJukeboxes("g:", out, &rows), 0);
    EXPECT_EQ(Text(out), kJukeboxHeader);
    EXPECT_EQ(hsmListJukeboxes("JB9", out, &rows), HSM_ERROR_DEVICE_NOT_FOUND);
    EXPECT_EQ(rows, 0u);

    // Without a name eight drive-list entries are examined, drives counted:
    // a jukebox made after them is listed only by name.
    std::vector<std::unique_ptr<Device>> disks;
    for (int i = 0; i < 5; ++i)  // entries 4 to 8, after the two jukeboxes and G:
        disks.push_back(std::make_unique<Device>(DEVICE_FIXED_DISK, nullptr,
                                                 ("D" + std::to_string(i)).c_str(), nullptr));
    auto late = std::make_unique<Jukebox>("JB3", nullptr);
    // JB3 is the ninth entry: two jukeboxes, G: and five disks fill the eight that are examined.
    ASSERT_EQ(hsmListJukeboxes(nullptr, out, &rows), 0);
    EXPECT_EQ(rows, 2u) << Text(out);
    ASSERT_EQ(hsmListJukeboxes("JB3", out, &rows), 0);
    EXPECT_EQ(rows, 1u);
    delete out;
}

TEST_F(HsmAdminJukebox, TheFrontPanelPolicyIsStoredRecordedAndAppliedAtOnce) {
    ASSERT_TRUE(MakeChanger(0, TestChanger(), {}));
    ASSERT_EQ(host_.Start(), 0);
    auto jukebox = Configured("JB1", {{"SecureFrontPanel", "Always"}});
    // Applies the configured policy, so the refusals below start from a locked panel.
    ASSERT_EQ(jukebox->SetFrontPanel(jukebox->GetFrontPanelPolicy()), 0);
    ASSERT_TRUE(Locked());
    Device drive(DEVICE_OPTICAL, nullptr, "G:", nullptr);

    struct Case {
        const char* name;
        std::string request;
        LONG status;
    } refused[] = {
        {"no name", "JukeboxSecureFP\r\n3\r\n", HSM_ERROR_ARGUMENT_MISSING},
        {"unknown device", "JukeboxName\tJukeboxSecureFP\r\nJB9\t3\r\n",
         HSM_ERROR_DEVICE_NOT_FOUND},
        {"a drive", "JukeboxName\tJukeboxSecureFP\r\nG:\t3\r\n", HSM_ERROR_JUKEBOX_UNSUPPORTED},
        {"policy 5", "JukeboxName\tJukeboxSecureFP\r\nJB1\t5\r\n", HSM_ERROR_ARGUMENT_MISSING},
        {"policy 0", "JukeboxName\tJukeboxSecureFP\r\nJB1\t0\r\n", HSM_ERROR_ARGUMENT_MISSING},
        {"not a number", "JukeboxName\tJukeboxSecureFP\r\nJB1\t3x\r\n", HSM_ERROR_ARGUMENT_MISSING},
        {"no policy", "JukeboxName\r\nJB1\r\n", HSM_ERROR_ARGUMENT_MISSING},
    };
    // Most of these requests ask for 3, which would release the lock, so a refusal that was partly
    // carried out would show in one of the checks.
    for (const Case& c : refused) {
        EXPECT_EQ(SetPanel(c.request), c.status) << c.name;
        EXPECT_EQ(StoredPolicy("JB1"), "Always") << c.name << ": nothing changes";
        EXPECT_EQ(jukebox->GetFrontPanelPolicy(), FRONT_PANEL_ALWAYS) << c.name;
        EXPECT_TRUE(Locked()) << c.name;
    }

    // Column names and the jukebox name are given in another case on purpose. Policy 3 is stored
    // as its text, not as the number.
    ASSERT_EQ(SetPanel("jukeboxname\tJUKEBOXSECUREFP\r\njb1\t3\r\n"), 0);
    EXPECT_EQ(StoredPolicy("JB1"), "WhileStopped");
    EXPECT_FALSE(Locked()) << "released at once";
    CQString* out = nullptr;
    DWORD rows = 0;
    ASSERT_EQ(hsmListJukeboxes("JB1", out, &rows), 0);
    EXPECT_EQ(Text(out),
              std::string(kJukeboxHeader) + "JB1\t\\\\.\\Changer0\t2\t0\t1\t8\t1\t0\t3\t1\t1\r");
    delete out;
    EXPECT_EQ(jukebox->Shutdown(), 0);
    EXPECT_TRUE(Locked()) << "the shutdown follows the new policy";

    struct Applied {
        const char* number;
        const char* text;
        bool locked;
    } applied[] = {{"1", "Never", false}, {"2", "WhileRunning", true}, {"4", "Always", true}};
    // The order matters: 1 releases the lock that the shutdown left, 2 takes it again although the
    // jukebox was shut down, and 4 keeps it.
    for (const Applied& a : applied) {
        ASSERT_EQ(
            SetPanel(std::string("JukeboxName\tJukeboxSecureFP\r\nJB1\t") + a.number + "\r\n"), 0);
        EXPECT_EQ(StoredPolicy("JB1"), a.text);
        EXPECT_EQ(Locked(), a.locked) << a.text;
    }
    // The last case leaves the panel locked, so it is released before the emulator is given up.
    jukebox->SecureFrontPanel(FALSE);
}

}  // namespace
