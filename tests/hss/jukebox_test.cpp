// ctest-labels: peer
// Jukeboxes configured from the registry, opened and sized against emulated
// changers of every capability, geometry and product the design tells
// apart, their drives attached, their front panels applied, and found by
// the search, whose records an independent encoder (python3) checks byte
// for byte.
#include "hss/jukebox.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "hss/cabinet.h"
#include "jukebox_fixture.h"
#include "platform/devices.h"
#include "support/fatal_trace.h"

namespace {

using JukeboxConfig = JukeboxFixture;

// Each row gives a set of registry texts and what the accessors must answer after Configure. A
// last part outside the table sets the same flags as numbers. All rounds use Changer0, which one
// jukebox at a time can hold open, so the jukebox of a round has to be gone before the next
// Configure.
TEST_F(JukeboxConfig, KeysGiveThePoliciesFlagsAndDelays) {
    ASSERT_TRUE(MakeChanger(0, TestChanger(), {}));
    ASSERT_EQ(host_.Start(), 0);
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> texts;
        // Going by the rows, frontPanel is 1 for Never or No, 2 for WhileRunning, 3 for
        // WhileStopped and 4 for Always or Yes. initElem is 1 for Never or No, 2 for Startup, 3
        // for Inventory or Yes and 4 for Always, so "yes" does not mean the highest policy for
        // both keys. An unknown text counts as a missing one: 1 and 3.
        DWORD frontPanel, initElem;
        bool needsInventory;
        // InventoryDelay is read back through GetRetryWindow. Without the keys the changer delay
        // is 0 and the retry window 90000.
        DWORD changerDelay, inventoryDelay;
    } cases[] = {
        {"defaults", {}, 1, 3, false, 0, 90000},
        {"yes and always",
         {{"SecureFrontPanel", "yes"}, {"InitElem", "ALWAYS"}},
         4,
         4,
         false,
         0,
         90000},
        {"always",
         {{"SecureFrontPanel", "Always"}, {"InitElem", "inventory"}},
         4,
         3,
         false,
         0,
         90000},
        {"while stopped",
         {{"SecureFrontPanel", "whilestopped"}, {"InitElem", "Yes"}},
         3,
         3,
         false,
         0,
         90000},
        {"while running",
         {{"SecureFrontPanel", "WhileRunning"}, {"InitElem", "Startup"}},
         2,
         2,
         false,
         0,
         90000},
        {"never and no",
         {{"SecureFrontPanel", "Never"}, {"InitElem", "no"}},
         1,
         1,
         false,
         0,
         90000},
        {"no and never",
         {{"SecureFrontPanel", "NO"}, {"InitElem", "Never"}},
         1,
         1,
         false,
         0,
         90000},
        {"unknown texts",
         {{"SecureFrontPanel", "Sometimes"}, {"InitElem", "Often"}},
         1,
         3,
         false,
         0,
         90000},
        {"forced inventory and delays as text",
         {{"ForceInventory", "Yes"}, {"ChangerDelay", "250"}, {"InventoryDelay", "600000"}},
         1,
         3,
         true,
         250,
         600000},
        {"an inventory not forced", {{"ForceInventory", "no"}}, 1, 3, false, 0, 90000},
    };
    for (const Case& c : cases) {
        HKEY key = Key("JB1", c.texts);
        auto jukebox = std::make_unique<Jukebox>("JB1", nullptr);
        ASSERT_EQ(jukebox->Configure(key), 0) << c.name;
        EXPECT_EQ(jukebox->GetFrontPanelPolicy(), c.frontPanel) << c.name;
        EXPECT_EQ(jukebox->GetInitElemPolicy(), c.initElem) << c.name;
        EXPECT_EQ(jukebox->NeedsInventory(), c.needsInventory) << c.name;
        EXPECT_EQ(jukebox->GetChangerDelay(), c.changerDelay) << c.name;
        EXPECT_EQ(jukebox->GetRetryWindow(), c.inventoryDelay) << c.name;
        EXPECT_STREQ(jukebox->GetChangerName(), "\\\\.\\Changer0") << c.name;
        EXPECT_STREQ(jukebox->GetAddress(), "0,1") << c.name;
        EXPECT_TRUE(jukebox->IsSized()) << c.name;
        RegCloseKey(key);
        // Key opens an existing key without emptying it, so the key is deleted between rows.
        // Otherwise the ChangerDelay of 250 from the forced inventory row would still be there for
        // the last row, which expects 0.
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, (std::string(kJukeboxKeyPath) + "JB1").c_str());
    }
    // Configure turns to the compartment once per jukebox, even when the key lists no drives.
    EXPECT_EQ(compartment_.calls, static_cast<int>(std::size(cases)));
    HKEY key = Key("JB2", {});
    // These are REG_DWORD values, where the table wrote REG_SZ: the keys are read in either type.
    SetNumber(key, "ForceInventory", 1);
    SetNumber(key, "ChangerDelay", 40);
    Jukebox jukebox("JB2", nullptr);
    ASSERT_EQ(jukebox.Configure(key), 0);
    EXPECT_TRUE(jukebox.NeedsInventory()) << "a number sets the flag as a yes does";
    EXPECT_EQ(jukebox.GetChangerDelay(), 40u);
    RegCloseKey(key);
}

// The host is not started and no changer 7 is made, so an attempt to open it would end the
// process, as in the fatal cases below. Configure must therefore notice Disabled before it looks
// at the changer.
TEST_F(JukeboxConfig, ADisabledJukeboxIsNeverOpened) {
    HKEY key = Key("JB1", {{"Disabled", "yes"}, {"ChangerName", "\\\\.\\Changer7"}});
    Jukebox jukebox("JB1", nullptr);
    EXPECT_EQ(jukebox.Configure(key), 0);
    EXPECT_TRUE(jukebox.IsDisabled());
    EXPECT_FALSE(jukebox.IsSized());
    // The cabinet is made when the changer is sized, so code that walks jukeboxes must expect null
    // from a disabled one.
    EXPECT_EQ(jukebox.GetCabinet(), nullptr);
    EXPECT_EQ(compartment_.calls, 0);
    EXPECT_EQ(reports_->Count("Jukebox Disabled: Requested Device not Found"), 1) << AllReports();
    // Configure answers 0 for a disabled jukebox; the error comes later, from Start, with a report
    // of its own.
    EXPECT_EQ(jukebox.Start(FALSE), HSM_ERROR_DEVICE_NOT_FOUND);
    EXPECT_TRUE(Reported("Jukebox JB1 not started (disabled)"));
    RegCloseKey(key);
}

// Without the report capture: the fatal report goes to standard error.
class JukeboxConfigFatal : public HomeTest {
  protected:
    void SetUp() override { InstallEmulatedDrives(); }
    ChangerHost host_;
};

// Five configurations that Configure does not return from. If it did return, the statement would
// run to its end and the death test would fail.
TEST_F(JukeboxConfigFatal, AConfigurationItCannotUseEndsTheProcess) {
    // In this style the child starts the test binary again and runs it up to the statement. A
    // plain fork would carry over just the calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> texts;
        // Part of the report the child must leave on standard error. EXPECT_DEATH reads it as a
        // pattern, so a text with special characters would need escaping.
        const char* fatal;
    } cases[] = {
        {"no changer name", {{"Address", "0,1"}}, "Changer Name"},
        {"no address", {{"ChangerName", "\\\\.\\Changer0"}}, "Jukebox Address"},
        {"a changer that is not there",
         {{"ChangerName", "\\\\.\\Changer5"}, {"Address", "0,1"}},
         "Jukebox JB1 could not be sized"},
        {"an address that does not read",
         {{"ChangerName", "\\\\.\\Changer0"}, {"Address", "0;1"}},
         "Jukebox Address: Invalid value in NT Registry"},
        {"another changer's address",
         {{"ChangerName", "\\\\.\\Changer0"}, {"Address", "0,7"}},
         "changer address mismatch: Jukebox Inconsistent with Database"},
    };
    for (const Case& c : cases) {
        // The changer, the host and the key are made inside the statement, so they belong to the
        // child that dies and the parent never starts a host. The key is created by hand because
        // the Key helper is a member of the other fixture. Reports must be sent to standard error
        // before Configure, or there would be no text to match.
        EXPECT_DEATH(
            {
                TraceReportsToStderr();
                MakeChanger(0, TestChanger(), {});
                host_.Start();
                HKEY key;
                RegCreateKeyExA(HKEY_LOCAL_MACHINE, (std::string(kJukeboxKeyPath) + "JB1").c_str(),
                                0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
                for (const auto& [value, text] : c.texts)
                    JukeboxFixture::SetText(key, value.c_str(), text);
                Jukebox jukebox("JB1", nullptr);
                jukebox.Configure(key);
            },
            c.fatal)
            << c.name;
    }
}

// A drive finds its entry by its SCSI target, not by its letter or its place in the key. The entry
// then gives the drive element.
TEST_F(JukeboxConfig, DrivesAttachToTheEntryOfTheirTarget) {
    JukeConfig config = TestChanger();
    // Targets count up from 4 over the three drive elements from 500, so target t belongs to entry
    // t - 4 and element 500 + (t - 4). Drive E: at "0,5" gets entry 1 and element 501.
    config.firstDriveTarget = 4;
    config.drives = {500, 3};
    config.letters = {};
    ASSERT_TRUE(MakeChanger(0, config, {}));
    ASSERT_EQ(host_.Start(), 0);
    HKEY key = Key("JB1", {});
    // The drives are listed against the order of their targets: attaching them in the order they
    // are read would give E: entry 0 and fail below.
    AddDrive(key, "E:", "0,5");
    AddDrive(key, "F:", "0,4");
    Jukebox jukebox("JB1", nullptr);
    ASSERT_EQ(jukebox.Configure(key), 0);
    ASSERT_EQ(compartment_.drives.size(), 2u);
    Device* e = compartment_.drives[0];
    Device* f = compartment_.drives[1];
    EXPECT_EQ(jukebox.DriveIndex(e), 1);
    EXPECT_EQ(jukebox.DriveIndex(f), 0);
    EXPECT_EQ(jukebox.DriveElementOf(e), 501);
    // The letter is found whatever its case: the key says "F:".
    EXPECT_EQ(jukebox.DriveIndexByName("f:"), 0);
    // The rows run against one jukebox and build on the two drives attached above. Target 4 is
    // taken, target 6 is the last free entry and is accepted with blanks around the comma, "1,6"
    // is on another bus, and 9 lies past the last target, 6.
    struct Case {
        const char* address;
        LONG status;
        const char* report;
    } cases[] = {
        {"0,4", HSM_ERROR_DEVICE_NOT_FOUND, "Jukebox disk SCSI address mismatch"},  // taken by F:
        {"0 , 6", 0, nullptr},
        {"1,6", HSM_ERROR_DEVICE_NOT_FOUND, "Jukebox/disk bus address mismatch"},
        {"0,9", HSM_ERROR_DEVICE_NOT_FOUND, "Jukebox disk SCSI address mismatch"},
    };
    for (const Case& c : cases) {
        // The value has the layout AddDrive stores: "-", the address, and an empty string to end
        // the list. The zeros are appended as characters because a literal holding them would be
        // cut at the first.
        std::string multi = std::string("-") + '\0' + c.address + '\0' + '\0';
        Device drive(DEVICE_OPTICAL, nullptr, "G:", multi.data());
        EXPECT_EQ(jukebox.AttachDrive(&drive), c.status) << c.address;
        if (c.report) {
            EXPECT_TRUE(Reported(c.report)) << c.address;
        }
        if (c.status == 0) {
            // Target 6 less the first target 4 is entry 2.
            EXPECT_EQ(jukebox.DriveIndex(&drive), 2) << c.address;
        }
    }
    RegCloseKey(key);
}

// SetFrontPanel applies the running half of a policy and Shutdown the stopped half, so both are
// called in that order for each policy and the lock is looked at after each.
TEST_F(JukeboxConfig, FrontPanelPoliciesForARunningAndAStoppedServer) {
    ASSERT_TRUE(MakeChanger(0, TestChanger(), {}));
    ASSERT_EQ(host_.Start(), 0);
    // Asks the emulator itself whether the panel is locked, so the answer does not depend on what
    // the jukebox believes.
    auto locked = [] {
        JukeState s;
        JukeEmulator(0).Read(&s);
        return s.prevent;
    };
    struct Case {
        const char* policy;
        bool running, stopped;  // locked after SetFrontPanel, after Shutdown
    } cases[] = {
        {"Never", false, false},
        {"WhileRunning", true, false},
        {"WhileStopped", false, true},
        {"Always", true, true},
    };
    for (const Case& c : cases) {
        HKEY key = Key("JB1", {{"SecureFrontPanel", c.policy}});
        Jukebox jukebox("JB1", nullptr);
        ASSERT_EQ(jukebox.Configure(key), 0) << c.policy;
        EXPECT_EQ(jukebox.SetFrontPanel(jukebox.GetFrontPanelPolicy()), 0) << c.policy;
        EXPECT_EQ(locked(), c.running) << c.policy;
        EXPECT_EQ(jukebox.Shutdown(), 0) << c.policy;
        EXPECT_EQ(locked(), c.stopped) << c.policy;
        // WhileStopped leaves the panel locked after Shutdown. Without this unlock the next row,
        // Always, would find it locked before its own SetFrontPanel had done anything.
        jukebox.SecureFrontPanel(FALSE);
        RegCloseKey(key);
    }
    EXPECT_EQ(JukeEmulator(0).PowerCycle(nullptr), ERROR_SUCCESS);
    // A changer that refuses the lock: each policy reports its own text and
    // still answers 0.
    HKEY key = Key("JB1", {{"SecureFrontPanel", "WhileStopped"}});
    Jukebox jukebox("JB1", nullptr);
    ASSERT_EQ(jukebox.Configure(key), 0);
    JukeFault fault;
    fault.opcode = 0x1E;
    // The fault has to last for two refusals, one for SetFrontPanel and one for Shutdown.
    fault.count = 2;
    fault.key = 5, fault.asc = 0x20, fault.ascq = 0;
    ASSERT_EQ(JukeEmulator(0).AddFault(fault, nullptr), ERROR_SUCCESS);
    // Always is passed in place of the configured WhileStopped, because WhileStopped leaves the
    // panel unlocked while the server runs and the refused lock is what is wanted here.
    EXPECT_EQ(jukebox.SetFrontPanel(FRONT_PANEL_ALWAYS), 0);
    EXPECT_TRUE(Reported("Unable to enable mailslot of jukebox JB1")) << AllReports();
    EXPECT_EQ(jukebox.Shutdown(), 0);
    EXPECT_TRUE(Reported("Unable to disable mailslot of jukebox JB1")) << AllReports();
    EXPECT_EQ(jukebox.SetFrontPanel(7), 0) << "another policy does nothing";
    RegCloseKey(key);
}

// Indexes count from 0 and an element is the first element plus the index. With 8 slots from 10,
// index 7 is element 17 and index 8 is already past the end, answered by JUKEBOX_NONE.
TEST_F(JukeboxConfig, AccessorsAnswerNoneBeyondTheirCounts) {
    ASSERT_TRUE(MakeChanger(0, TestChanger(), {"CART0001"}));
    ASSERT_EQ(host_.Start(), 0);
    HKEY key = Key("JB1", {});
    Jukebox jukebox("JB1", nullptr);
    ASSERT_EQ(jukebox.Configure(key), 0);
    EXPECT_EQ(jukebox.GetSlotCount(), 8);
    EXPECT_EQ(jukebox.GetDriveCount(), 2);
    EXPECT_EQ(jukebox.GetMailslotElement(), 100);
    EXPECT_EQ(jukebox.SlotElement(0), 10);
    EXPECT_EQ(jukebox.SlotElement(7), 17);
    EXPECT_EQ(jukebox.SlotElement(8), JUKEBOX_NONE);
    EXPECT_EQ(jukebox.DriveElement(1), 501);
    EXPECT_EQ(jukebox.DriveElement(2), JUKEBOX_NONE);
    EXPECT_EQ(jukebox.DriveTargetId(0), 2);
    EXPECT_EQ(jukebox.DriveTargetId(1), 3);
    EXPECT_EQ(jukebox.DriveTargetId(2), JUKEBOX_NONE);
    // The changer has this drive, but a name is looked up among the attached Device objects, and
    // the key lists none.
    EXPECT_EQ(jukebox.DriveIndexByName("E:"), JUKEBOX_NONE) << "no drive attached";
    Device stranger(DEVICE_OPTICAL, nullptr, "Q:", nullptr);
    EXPECT_EQ(jukebox.DriveIndex(&stranger), JUKEBOX_NONE);
    char text[8] = "unset";
    EXPECT_EQ(jukebox.LocationText(0, text), 0);
    // Location texts count from 1, while slot indexes count from 0: slot 0 is "1".
    EXPECT_STREQ(text, "1");
    std::strcpy(text, "unset");
    EXPECT_EQ(jukebox.LocationText(8, text), JUKEBOX_NONE);
    // An index out of range leaves the caller's buffer as it was, so the status has to be checked
    // before the text is used.
    EXPECT_STREQ(text, "unset");
    ASSERT_NE(jukebox.GetCabinet(), nullptr);
    EXPECT_STREQ(jukebox.GetCabinet()->GetName(), "JB1");
    EXPECT_EQ(jukebox.GetCabinet()->GetSlotCount(), 8);
    // Configure makes no migrator by itself, so callers must expect null at this stage.
    EXPECT_EQ(jukebox.GetMigrator(), nullptr);
    RegCloseKey(key);
}

// Open against changers the design tells apart, each alone in a fresh home.
TEST_F(JukeboxConfig, OpenSizesTheChangersItCanDrive) {
    struct Case {
        const char* name;
        // Turns the usual test changer into the row's one. The lambdas capture nothing, so they
        // convert to a plain function pointer.
        void (*change)(JukeConfig*);
        LONG status;
        // The transport, exchange and drive columns are compared when the status is 0. Transport 0
        // leaves the choice of picker to the changer; any other number is the element of the
        // picker to use.
        WORD transport;
        bool canExchange;
        WORD drives;
    } cases[] = {
        {"the default changer", [](JukeConfig*) {}, 0, 1, true, 2},
        {"no exchange", [](JukeConfig* c) { c->exchange = false; }, 0, 1, false, 2},
        {"two rotating pickers that exchange: the changer chooses",
         [](JukeConfig* c) {
             // The first picker is element 1 and there are two of them. As both can turn a
             // cartridge and exchange, the jukebox names neither and expects 0; without exchange,
             // in the next row, it settles on element 1.
             c->transport = {1, 2};
         },
         0, 0, true, 2},
        {"two rotating pickers without exchange: the first",
         [](JukeConfig* c) {
             c->transport = {1, 2};
             c->exchange = false;
         },
         0, 1, false, 2},
        {"a picker that cannot turn cartridges", [](JukeConfig* c) { c->rotate = false; },
         HSM_ERROR_JUKEBOX_UNSUPPORTED, JUKEBOX_NONE, true, 2},
        {"the listed product with the member bit",
         [](JukeConfig* c) {
             // Pickers that do not turn cartridges are refused in the row before, but this product
             // is accepted all the same. It is driven through element 1, where a rotating pair
             // that exchanges would give 0.
             c->rotate = false;
             c->transport = {1, 2};
             c->product = "IDE PLS 7100";
         },
         0, 1, true, 2},
        {"the other listed product without the member bit",
         [](JukeConfig* c) {
             c->rotate = false;
             c->product = "IDE XLS 7200";
         },
         HSM_ERROR_JUKEBOX_UNSUPPORTED, JUKEBOX_NONE, true, 2},
        {"no storage-to-mailslot moves", [](JukeConfig* c) { c->moves[1] = 0x0A; },
         HSM_ERROR_JUKEBOX_UNSUPPORTED, JUKEBOX_NONE, false, 2},
        {"slots that hold no media", [](JukeConfig* c) { c->holds = 0x0C; },
         HSM_ERROR_JUKEBOX_UNSUPPORTED, JUKEBOX_NONE, false, 2},
        {"five pickers",
         [](JukeConfig* c) {
             c->transport = {1, 5};
         },
         HSM_ERROR_JUKEBOX_UNSUPPORTED, JUKEBOX_NONE, true, 2},
        {"eight drives: the first six",
         [](JukeConfig* c) {
             // Too many drives are no reason to refuse the changer: of the eight elements 500 to
             // 507 the jukebox takes six and leaves the rest.
             c->drives = {500, 8};
         },
         0, 1, true, 6},
    };
    for (const Case& c : cases) {
        RemoveChangers();
        JukeConfig config = TestChanger();
        // Sizing goes by the changer's elements, so no drive letters are needed, whatever number
        // of drives a row asks for.
        config.letters = {};
        c.change(&config);
        ASSERT_TRUE(MakeChanger(0, config, {})) << c.name;
        // The host is started after the changer is made and stopped at the end of the round, so
        // that each row is served with its own changer.
        ChangerHost host;
        ASSERT_EQ(host.Start(), 0) << c.name;
        OpenJukebox jukebox("JB1", nullptr);
        jukebox.SetChangerName("\\\\.\\Changer0");
        // Open is called directly because it returns the status. Configure would end the process
        // for a changer that cannot be sized.
        EXPECT_EQ(jukebox.Open(), c.status) << c.name;
        EXPECT_EQ(jukebox.IsSized(), c.status == 0) << c.name;
        if (c.status == 0) {
            EXPECT_EQ(jukebox.GetTransportElement(), c.transport) << c.name;
            EXPECT_EQ(jukebox.CanExchange(), c.canExchange) << c.name;
            EXPECT_EQ(jukebox.GetDriveCount(), c.drives) << c.name;
            EXPECT_NE(jukebox.GetCabinet(), nullptr) << c.name;
        } else {
            // Every failing way out closes the changer: it opens again.
            EXPECT_EQ(jukebox.changerHandle_, INVALID_HANDLE_VALUE) << c.name;
            EXPECT_EQ(jukebox.GetCabinet(), nullptr) << c.name;
            // Share mode 0 asks for the changer alone, so this succeeds just when the failed Open
            // has left no handle behind.
            HANDLE again = CreateFileA("\\\\.\\Changer0", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
            EXPECT_NE(again, INVALID_HANDLE_VALUE) << c.name;
            CloseHandle(again);
        }
        host.Stop();
    }
}

TEST_F(JukeboxConfig, OpenTellsTheChangerItConfigured) {
    JukeConfig config = TestChanger();
    config.drives = {500, 1};
    config.letters = {"E:"};
    ASSERT_TRUE(MakeChanger(0, config, {}));
    ASSERT_EQ(host_.Start(), 0);
    Jukebox jukebox("JB1", nullptr);
    jukebox.SetChangerName("\\\\.\\Changer0");
    ASSERT_EQ(jukebox.Open(), 0);
    // No registry key was read here, so the address (0,1) comes from the changer. The vendor and
    // revision keep their trailing blanks, as in 'TESSARD ' and '1.0 ', and a single drive is
    // written without the plural s.
    EXPECT_EQ(reports_->Count("Jukebox JB1 (vendor 'TESSARD ', product 'JUKEBOX EMULATOR', rev "
                              "'1.0 ') configured at address (0,1) with 1 drive."),
              1)
        << AllReports();
    // A missing changer is 2, a held one another error: the search tells them apart.
    Jukebox missing("JB2", nullptr);
    missing.SetChangerName("\\\\.\\Changer3");
    EXPECT_EQ(missing.Open(), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    Jukebox second("JB3", nullptr);
    // The first jukebox is still open on Changer0, which cannot be opened twice.
    second.SetChangerName("\\\\.\\Changer0");
    EXPECT_EQ(second.Open(), static_cast<LONG>(ERROR_ACCESS_DENIED));
}

using JukeboxDiscovery = JukeboxFixture;

// Runs the search over changers 0 to n-1 (those in `held` opened by the
// test first); the found and returned counts and the records' names.
struct Search {
    LONG status;
    DWORD found, returned;
    std::vector<std::string> names;
};

// The search tries Changer0, Changer1 and so on. A number that is missing ends it; one that is
// there but cannot be opened is passed over without being counted.
TEST_F(JukeboxDiscovery, FindsChangersUntilTheFirstMissingNumber) {
    struct Case {
        const char* name;
        std::vector<int> changers;
        std::vector<int> held;
        DWORD capacity;
        // found goes on counting when the caller's room is used up, while returned is the number
        // of records written. Four changers with room for two give 4 and 2, from which a caller
        // can tell that its buffer was too small.
        DWORD found, returned;
        std::vector<std::string> names;
    } cases[] = {
        {"four changers, room for two", {0, 1, 2, 3}, {}, 2, 4, 2, {"Changer0", "Changer1"}},
        {"a held changer is passed over", {0, 1, 2}, {1}, 8, 2, 2, {"Changer0", "Changer2"}},
        {"the first missing number ends it", {0, 1}, {}, 8, 2, 2, {"Changer0", "Changer1"}},
        {"ten changers: nine are found",
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
         {},
         8,
         9,
         8,
         {"Changer0", "Changer1", "Changer2", "Changer3", "Changer4", "Changer5", "Changer6",
          "Changer7"}},
        {"ten changers, the first held",
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
         {0},
         1,
         9,
         1,
         {"Changer1"}},
        {"none", {}, {}, 8, 0, 0, {}},
    };
    for (const Case& c : cases) {
        RemoveChangers();
        for (int n : c.changers) ASSERT_TRUE(MakeChanger(n, TestChanger(n), {})) << c.name;
        ChangerHost host;
        // With no changers there is nothing to serve, and the search must still answer 0 with both
        // counts at zero.
        if (!c.changers.empty()) {
            ASSERT_EQ(host.Start(), 0) << c.name;
        }
        std::vector<HANDLE> holds;
        // Opened without sharing, so the search's own attempt on these changers is refused.
        for (int n : c.held)
            holds.push_back(CreateFileA(("\\\\.\\Changer" + std::to_string(n)).c_str(),
                                        GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                        nullptr));
        // The buffer has room for eight records, the largest capacity in the table.
        std::vector<BYTE> records(8 * JUKEINFO_BYTES, 0);
        // Starts from a value no row expects, so a count that is never written shows up, also
        // where 0 is due.
        DWORD found = 99, returned = 99;
        EXPECT_EQ(
            Jukebox::FindJukeboxes(c.capacity, &found, &returned, records.data(), FALSE, nullptr),
            0)
            << c.name;
        EXPECT_EQ(found, c.found) << c.name;
        EXPECT_EQ(returned, c.returned) << c.name;
        std::vector<std::string> names;
        // A record begins with the changer's name, ended by a zero, so its start can be read as a
        // string.
        for (DWORD i = 0; i < returned && i < 8; ++i)
            names.push_back(reinterpret_cast<const char*>(records.data() + i * JUKEINFO_BYTES));
        EXPECT_EQ(names, c.names) << c.name;
        for (HANDLE h : holds) CloseHandle(h);
        host.Stop();
    }
}

// Two lower-case digits for each byte with nothing between them, the form in which the encoder's
// output is compared.
std::string Hex(const BYTE* data, std::size_t size) {
    std::string out;
    char two[3];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, "%02x", data[i]);
        out += two;
    }
    return out;
}

TEST_F(JukeboxDiscovery, RecordsMatchAnIndependentEncoderByteForByte) {
    // Changer 0: two drives with letters E: and F: (targets 2 and 3), a
    // cartridge in the mailslot. Changer 1: one drive whose target no
    // removable disk answers to.
    ASSERT_TRUE(MakeChanger(0, TestChanger(0), {"CART0001"}));
    std::string why;
    // Filling the mailslot gives Changer0 a mailslot value of 1 in the expected record; Changer1,
    // with an empty one, gets 0.
    ASSERT_EQ(JukeEmulator(0).PutMailslot("NEW1", 2, &why), ERROR_SUCCESS) << why;
    JukeConfig other = TestChanger(1);
    other.drives = {500, 1};
    // Twenty slots from element 10, so that the two records differ in their slot count as well as
    // in their drives.
    other.slots = {10, 20};
    ASSERT_TRUE(MakeChanger(1, other, {}));
    ASSERT_EQ(host_.Start(), 0);
    // Bytes of a record that the search does not set keep their old value. The encoder is told the
    // same filler, 170, which is 0xAA, so the comparison also shows which bytes were left alone.
    std::vector<BYTE> records(8 * JUKEINFO_BYTES, 0xAA);  // what was there before
    DWORD found = 0, returned = 0;
    ASSERT_EQ(Jukebox::FindJukeboxes(8, &found, &returned, records.data(), FALSE, nullptr), 0);
    ASSERT_EQ(found, 2u);
    ASSERT_EQ(returned, 2u);

    // The expected contents are written out by hand, not taken from the records. Changer0 lists
    // both letters with targets 2 and 3; the one drive of Changer1 still has an entry, with empty
    // letter and address.
    const std::string json =
        R"([{"name": "Changer0", "path": "\\\\.\\Changer0", "address": "0,1", "mailslot": 1,)"
        R"( "slots": 8, "drives": 2, "entries": [["E:", "0,2"], ["F:", "0,3"]], "fill": 170},)"
        R"( {"name": "Changer1", "path": "\\\\.\\Changer1", "address": "1,1", "mailslot": 0,)"
        R"( "slots": 20, "drives": 1, "entries": [["", ""]], "fill": 170}])";
    const std::string input = home_ / "records.json";
    std::ofstream(input) << json;
    const std::string output = home_ / "records.hex";
    const std::string command = "/usr/bin/python3 " TESSARD_SOURCE_DIR
                                "/tests/hss/peer/jukeinfo.py <" +
                                input + " >" + output;
    const int status = std::system(command.c_str());
    // The exit code has a meaning just when the process ended by itself, so that is checked first.
    // A failed encoder stops the test here rather than at a puzzling mismatch.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    std::string expected = Slurp(output);
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();
    EXPECT_EQ(Hex(records.data(), 2 * JUKEINFO_BYTES), expected);
    EXPECT_EQ(records[2 * JUKEINFO_BYTES], 0xAA) << "records past the returned count untouched";
}

// A jukebox met by a search has no drives configured under it: unloading
// puts back nothing (the inventory after the search finds the cartridges in
// the drives) and the search goes on.
TEST_F(JukeboxDiscovery, AnUnloadingSearchPutsBackNothingWithoutConfiguredDrives) {
    ASSERT_TRUE(MakeChanger(0, TestChanger(0), {"CART0001"}));
    std::string why;
    // Moves the cartridge from its slot, element 10, into the first drive, so that there is
    // something an unloading search could put back.
    ASSERT_EQ(JukeEmulator(0).MoveByHand(10, 500, &why), ERROR_SUCCESS) << why;
    ASSERT_TRUE(MakeChanger(1, TestChanger(1), {}));
    ASSERT_EQ(host_.Start(), 0);
    std::vector<BYTE> records(8 * JUKEINFO_BYTES, 0);
    DWORD found = 0, returned = 0;
    // TRUE asks for the unloading; the other searches here pass FALSE.
    EXPECT_EQ(Jukebox::FindJukeboxes(8, &found, &returned, records.data(), TRUE, nullptr), 0);
    EXPECT_EQ(found, 2u);
    JukeState state;
    ASSERT_EQ(JukeEmulator(0).Read(&state), ERROR_SUCCESS);
    for (const JukeElement& e : state.elements)
        if (e.address == 500) {
            // The cartridge is still in the drive after the search.
            EXPECT_EQ(e.cartridge, "CART0001");
        }
}

}  // namespace
