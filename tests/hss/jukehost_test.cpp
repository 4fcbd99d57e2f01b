// ctest-labels: peer
// A jukebox end to end through the changer host in a process of its own,
// as the server meets a changer: two blank cartridges taken in through the
// mailslot and formatted into four new volumes, a BOT volume mounted, a
// cartridge moved by hand behind the server's back and found by Verify, and
// the inventory that rebuilds the cabinet. After every step the server
// knows of, the VOLUME rows' cabinet and location agree with the changer's
// elements.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <map>

#include "jukebox_library.h"
#include "support/program_runner.h"

namespace {

class OneSetAccount : public DefaultAccountHook {
  public:
    explicit OneSetAccount(VolumeSet* set) : set_(set) {}
    bool DefaultAccountExists() override { return true; }
    VolumeSet* DefaultVolumeSet(Compartment*) override { return set_; }

  private:
    VolumeSet* set_;
};

class JukeboxHost : public JukeboxLibrary {
  protected:
    void TearDown() override {
        SetDefaultAccountHook(nullptr);
        if (host_process_.Running()) host_process_.Stop(SIGTERM);
        JukeboxLibrary::TearDown();
    }
    // The changer host serving every emulated changer, in its own process.
    void StartHost() {
        ChildOptions options;
        options.pipeOut = true;
        options.errFile = home_ / "host.log";
        host_process_ = ChildProcess({ProgramPath("changer")}, options);
        char line[256] = {};
        ASSERT_TRUE(host_process_.Out() && std::fgets(line, sizeof line, host_process_.Out()))
            << Slurp(home_ / "host.log");
        ASSERT_EQ(std::string(line), "ready CHANGER0\n") << Slurp(home_ / "host.log");
        host_process_.CloseOut();
        started_ = true;  // the library's in-process host stays down
    }
    // Every volume in the cabinet: its row names this jukebox and its slot
    // and side, and the slot's element (or a drive the cabinet records)
    // holds the cartridge the volume was found on.
    void RowsAgree(Jukebox* jb, const char* step) {
        const JukeState state = State();
        for (WORD s = 0; s < jb->GetSlotCount(); ++s) {
            Volume* top = nullptr;
            Volume* bot = nullptr;
            jb->GetCabinet()->GetSlotVolumes(s, &top, &bot);
            char where[16];
            std::snprintf(where, sizeof where, "%04d", s);
            for (auto [v, side] : {std::pair{top, "TOP"}, std::pair{bot, "BOT"}}) {
                if (v == nullptr) continue;
                EXPECT_EQ(Row(v->GetName()), std::string("JB1 ") + where + "," + side)
                    << step << " " << v->GetName();
                Device* drive = jb->GetCabinet()->GetSlotDrive(s);
                const WORD element = drive ? jb->DriveElementOf(drive) : jb->SlotElement(s);
                std::string there;
                for (const JukeElement& e : state.elements)
                    if (e.address == element) there = e.cartridge;
                EXPECT_EQ(there, cartridgeOf_[v->GetName()]) << step << " " << v->GetName();
            }
        }
    }
    ChildProcess host_process_;
    std::map<std::string, std::string> cartridgeOf_;
};

TEST_F(JukeboxHost, ImportMountHandMoveVerifyAndInventory) {
    AddChanger(0, {});
    std::string why;
    bool queued = false;
    ASSERT_EQ(JukeEmulator(0).PutMailslot("BLANK1", 2, &why), ERROR_SUCCESS) << why;
    ASSERT_EQ(JukeEmulator(0).PutMailslot("BLANK2", 2, &why, &queued), ERROR_SUCCESS) << why;
    ASSERT_TRUE(queued);
    StartHost();
    OneSetAccount account(set_);
    SetDefaultAccountHook(&account);
    Jukebox* jb = Configure(0);

    // 1. Both cartridges in, each side formatted and made a volume.
    testing::internal::CaptureStdout();
    const LONG imported = jb->ImportCartridges(TRUE);
    const std::string console = testing::internal::GetCapturedStdout();
    ASSERT_EQ(imported, 0) << AllReports();
    EXPECT_NE(console.find("Inhaled 4 volumes on 2 cartridges successfully into jukebox JB1.\n"),
              std::string::npos)
        << console;
    for (WORD s = 0; s < 2; ++s) {
        Volume* top = nullptr;
        Volume* bot = nullptr;
        jb->GetCabinet()->GetSlotVolumes(s, &top, &bot);
        ASSERT_TRUE(top != nullptr && bot != nullptr) << s << AllReports();
        const std::string id = s == 0 ? "BLANK1" : "BLANK2";
        cartridgeOf_[top->GetName()] = cartridgeOf_[bot->GetName()] = id;
        EXPECT_EQ(std::string(top->GetName()).rfind("V_", 0), 0u) << top->GetName();
    }
    RowsAgree(jb, "import");

    // 2. A BOT volume mounted: its cartridge turned, the volume now TOP.
    Volume* top = nullptr;
    Volume* bot = nullptr;
    jb->GetCabinet()->GetSlotVolumes(0, &top, &bot);
    ASSERT_EQ(jb->Mount(bot), 0) << AllReports();
    EXPECT_TRUE(jb->IsMounted(bot));
    Volume* nowTop = nullptr;
    Volume* nowBot = nullptr;
    jb->GetCabinet()->GetSlotVolumes(0, &nowTop, &nowBot);
    EXPECT_EQ(nowTop, bot);
    EXPECT_EQ(nowBot, top);
    RowsAgree(jb, "mount");

    // 3. The other cartridge moved by hand from its slot to slot 15.
    ASSERT_EQ(jb->ReserveVolumeDrive(bot, TRUE), 0);
    const WORD home = jb->SlotElement(1);
    const std::string inHome = At(home);
    ASSERT_FALSE(inHome.empty()) << "BLANK2 lies in its slot";
    ByHand(home, jb->SlotElement(5));
    EXPECT_EQ(jb->Verify(), HSM_ERROR_JUKEBOX_INCONSISTENT);
    EXPECT_TRUE(Reported("Cartridge missing from cabinet slot")) << AllReports();

    // 4. The inventory finds it where it lies now.
    ASSERT_EQ(jb->Inventory(TRUE), 0) << AllReports();
    EXPECT_FALSE(jb->NeedsInventory());
    RowsAgree(jb, "inventory");
    EXPECT_EQ(Slot(jb, 1), "-/-");
    EXPECT_NE(Slot(jb, 5), "-/-");
    EXPECT_EQ(jb->Verify(), 0) << AllReports();
}

}  // namespace
