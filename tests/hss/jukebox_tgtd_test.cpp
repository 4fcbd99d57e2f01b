// ctest-labels: peer
// ctest-lock: port3260
// Jukeboxes against an outside medium changer: Debian's tgtd over iSCSI on
// loopback, reached through the changer host. Its one picker cannot turn a
// cartridge and its product is none of the two the design accepts, so the
// jukebox refuses it; on a handle the test opens, the changer commands
// meet tgtd's answers: no Access bit, sense for an empty source, and
// neither EXCHANGE MEDIUM nor PREVENT ALLOW MEDIUM REMOVAL.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "jukebox_fixture.h"
#include "platform/devices.h"
#include "support/tgtd.h"

extern char** environ;

namespace {

constexpr char kTarget[] = "iqn.2026-12.test:jukebox";

class JukeboxTgtd : public JukeboxFixture {
  protected:
    void SetUp() override {
        JukeboxFixture::SetUp();
        if (!TgtdPeer::Installed())
            GTEST_SKIP()
                << "tgtd is not installed (Debian package tgt; scripts/bootstrap installs it)";
        const std::string store = home_ / "changer.store";
        std::ofstream(store).flush();  // tgtd needs a backing file, even an empty one
        ASSERT_TRUE(tgtd_.Start(kTarget)) << "tgtd did not start:\n" << Slurp(tgtd_.log());
        ASSERT_EQ(tgtd_.AddUnit(1, {"--device-type", "changer", "--backing-store=" + store}), 0);
        for (int lun : {2, 3}) ASSERT_EQ(tgtd_.AddUnit(lun, {"--device-type", "cd"}), 0);
        // What a drive loads when a cartridge arrives: a small blank disc
        // image each (without one tgtd fails the move with 4/15/01).
        const std::string media = home_ / "tgtd-media";
        ::mkdir(media.c_str(), 0700);
        for (const char* id : {"CART0001", "CART0002"})
            std::ofstream(media + "/" + id) << std::string(64 * 1024, '\0');
        for (const char* params :
             {"element_type=1,start_address=1,quantity=1",
              "element_type=2,start_address=10,quantity=8",
              "element_type=3,start_address=100,quantity=1",
              "element_type=4,start_address=500,quantity=2",
              "element_type=4,address=500,tid=1,lun=2", "element_type=4,address=501,tid=1,lun=3"})
            ASSERT_EQ(Update(params), 0) << params;
        ASSERT_EQ(Update("element_type=2,address=10,barcode=CART0001,sides=2,media_home=" + media),
                  0);
        ASSERT_EQ(Update("element_type=2,address=12,barcode=CART0002,sides=1,media_home=" + media),
                  0);
        host_ = StartHost();
        ASSERT_GT(host_, 0) << "see " << home_ / "host.log";
    }
    void TearDown() override {
        if (host_ > 0) {
            ::kill(host_, SIGTERM);
            ::waitpid(host_, nullptr, 0);
        }
        tgtd_.Kill();
        JukeboxFixture::TearDown();
    }
    int Update(const std::string& params) {
        return tgtd_.Admin({"--mode", "logicalunit", "--op", "update", "--tid", "1", "--lun", "1",
                            "--params", params});
    }
    // The changer host on the target, once it says it serves CHANGER0.
    pid_t StartHost() {
        int out[2];
        if (::pipe(out) != 0) return -1;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string log = home_ / "host.log";
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT, 0600);
        std::string program = ProgramPath("changer");
        std::string url = tgtd_.Url(kTarget, 1);
        std::string flag = "--iscsi";
        char* argv[] = {program.data(), flag.data(), url.data(), nullptr};
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        FILE* in = ::fdopen(out[0], "r");
        char line[256] = {};
        const bool ready = std::fgets(line, sizeof line, in) && std::string(line) == "ready CHANGER0\n";
        std::fclose(in);
        if (!ready && pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return -1;
        }
        return pid;
    }
    TgtdPeer tgtd_{home_ / "tgtd.log"};
    pid_t host_ = -1;
};

TEST_F(JukeboxTgtd, ItsPickerIsRefusedSoTheSearchFindsNone) {
    OpenJukebox jukebox("JB1", nullptr);
    jukebox.SetChangerName("\\\\.\\Changer0");
    EXPECT_EQ(jukebox.Open(), JUKEBOX_ERROR_UNSUPPORTED) << AllReports();
    // Sized as far as the picker: its elements and its one transport were
    // read, no transport was chosen, and nothing was reported.
    EXPECT_EQ(jukebox.GetSlotCount(), 8);
    EXPECT_EQ(jukebox.GetDriveCount(), 2);
    EXPECT_EQ(jukebox.GetTransportCount(), 1);
    EXPECT_EQ(jukebox.GetTransportElement(), JUKEBOX_NONE);
    EXPECT_FALSE(jukebox.IsSized());
    EXPECT_EQ(jukebox.changerHandle_, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(Reported("picker counts")) << AllReports();

    std::vector<BYTE> records(8 * JUKEINFO_BYTES, 0);
    DWORD found = 9, returned = 9;
    EXPECT_EQ(Jukebox::FindJukeboxes(8, &found, &returned, records.data(), FALSE, nullptr), 0);
    EXPECT_EQ(found, 0u);
    EXPECT_EQ(returned, 0u);
}

TEST_F(JukeboxTgtd, CommandsMeetTgtdsAnswers) {
    OpenJukebox jukebox("JB1", nullptr);
    jukebox.changerHandle_ = CreateFileA("\\\\.\\Changer0", GENERIC_READ | GENERIC_WRITE,
                                         FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(jukebox.changerHandle_, INVALID_HANDLE_VALUE) << GetLastError();
    SCSI_ADDRESS address = {};
    DWORD returned = 0;
    ASSERT_TRUE(jukebox.ChangerCommand(IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &address,
                                       sizeof address, &returned, nullptr));
    jukebox.targetId_ = address.TargetId;
    // tgtd's elements as the test configured them.
    jukebox.firstSlot_ = 10, jukebox.slotCount_ = 8;
    jukebox.firstDrive_ = 500, jukebox.driveCount_ = 2;
    jukebox.firstMailslot_ = 100;
    jukebox.transportElement_ = 1;
    jukebox.canExchange_ = 1;
    jukebox.retryWindow_ = 3000;  // a changer that keeps saying not ready fails soon

    BYTE inquiry[INQUIRY_BYTES] = {};
    ASSERT_EQ(jukebox.GetInquiryData(inquiry), 0) << AllReports();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(inquiry + INQUIRY_PRODUCT), 15),
              "VIRTUAL-CHANGER");

    // tgtd never sets the Access bit: every element needs an inventory.
    BYTE record[kElementStatusSize];
    EXPECT_EQ(jukebox.ElementStatus(10, record), JUKEBOX_ERROR_IN_ERROR);
    EXPECT_EQ(record[ELEMENT_RECORD_FLAGS] & ELEMENT_ACCESS, 0);
    EXPECT_TRUE(jukebox.NeedsInventory());

    EXPECT_EQ(jukebox.MoveMedium(11, 500, FALSE), JUKEBOX_ERROR_IN_ERROR);
    EXPECT_TRUE(Reported("JB1 error (sense key 05, sense code 3B, sense qualifier 0E)"))
        << AllReports();

    // Exchange is refused (5/20/00) once, then done as two moves.
    ASSERT_EQ(jukebox.MoveMedium(12, 500, FALSE), 0) << AllReports();
    EXPECT_EQ(jukebox.ExchangeMedium(10, 500, 11, FALSE, FALSE), 0) << AllReports();
    EXPECT_FALSE(jukebox.CanExchange());
    EXPECT_EQ(jukebox.ExchangeMedium(11, 500, 12, FALSE, FALSE), 0) << AllReports();
    EXPECT_EQ(CountStarting("Exchange command disabled for jukebox JB1 (status 0x1)"), 1)
        << AllReports();
    EXPECT_TRUE(Reported("JB1 error (sense key 05, sense code 20, sense qualifier 00)"));

    EXPECT_EQ(jukebox.SecureFrontPanel(TRUE), static_cast<LONG>(ERROR_INVALID_FUNCTION));
    EXPECT_TRUE(Reported("Securing Jukebox: ")) << AllReports();
    EXPECT_TRUE(Reported("NT Error: ")) << AllReports();
}

}  // namespace
