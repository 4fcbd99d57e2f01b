// ctest-labels: peer
// ctest-lock: port3260
// Jukeboxes against an outside medium changer: Debian's tgtd over iSCSI on
// loopback, reached through the changer host. Its one picker cannot turn a
// cartridge and its product is none of the two the design accepts, so the
// jukebox refuses it; on a handle the test opens, the changer commands
// meet tgtd's answers: no Access bit, sense for an empty source, and
// neither EXCHANGE MEDIUM nor PREVENT ALLOW MEDIUM REMOVAL.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "jukebox_fixture.h"
#include "platform/devices.h"
#include "support/tgtd.h"

namespace {

constexpr char kTarget[] = "iqn.2026-12.test:jukebox";

class JukeboxTgtd : public JukeboxFixture {
  protected:
    void SetUp() override {
        JukeboxFixture::SetUp();
        if (!TgtdPeer::Installed())
            GTEST_SKIP()
                << "tgtd is not installed (Debian package tgt; scripts/bootstrap installs it)";
        ASSERT_TRUE(tgtd_.Start(kTarget)) << "tgtd did not start:\n" << Slurp(tgtd_.log());
        const std::string media = home_ / "tgtd-media";
        ::mkdir(media.c_str(), 0700);
        ASSERT_TRUE(tgtd_.AddJukebox(media)) << Slurp(tgtd_.log());
        host_ = StartChangerHost(ProgramPath("changer"), tgtd_.Url(kTarget, 1), home_ / "host.log");
        ASSERT_TRUE(host_.Started()) << "see " << home_ / "host.log";
    }
    void TearDown() override {
        if (host_.Running()) StopChangerHost(host_);
        tgtd_.Kill();
        JukeboxFixture::TearDown();
    }
    TgtdPeer tgtd_{home_ / "tgtd.log"};
    ChildProcess host_;
};

TEST_F(JukeboxTgtd, ItsPickerIsRefusedSoTheSearchFindsNone) {
    OpenJukebox jukebox("JB1", nullptr);
    jukebox.SetChangerName("\\\\.\\Changer0");
    EXPECT_EQ(jukebox.Open(), HSM_ERROR_JUKEBOX_UNSUPPORTED) << AllReports();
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
    EXPECT_EQ(jukebox.ElementStatus(10, record), HSM_ERROR_JUKEBOX_IN_ERROR);
    EXPECT_EQ(record[ELEMENT_RECORD_FLAGS] & ELEMENT_ACCESS, 0);
    EXPECT_TRUE(jukebox.NeedsInventory());

    EXPECT_EQ(jukebox.MoveMedium(11, 500, FALSE), HSM_ERROR_JUKEBOX_IN_ERROR);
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
