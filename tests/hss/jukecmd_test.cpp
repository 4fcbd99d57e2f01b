// The changer commands against the emulated changer through the changer
// driver, all on the virtual clock: retries of a changer becoming ready and
// their report, the retry window, 0B/5A/01, failures without sense, the
// exchange's fall-back, element status, the front panel and the inquiry.
#include <gtest/gtest.h>

#include <cstring>

#include "jukebox_fixture.h"
#include "platform/clock.h"
#include "platform/devices.h"
#include "platform/handle.h"
#include "tqmisc/tqstats.h"

namespace {

// Drives a jukebox object's commands through the driver into an emulated changer, then checks
// return codes, report texts, cartridge positions and elapsed virtual time against each other. A
// test opens the changer first, then usually starts an auto-advancing clock and queues failures
// for one SCSI opcode, so that waits cost no real time and can be asserted to the millisecond. Two
// layers retry: the driver inside one request, and the server's command around it. The number of
// queued failures therefore decides which layer sees the success. Cartridge positions are read
// from the emulator, independently of what the jukebox believes.
class ChangerCommand : public JukeboxFixture {
  protected:
    // Changer 0 with CART0001 and CART0002 in slots 10 and 11, served, and
    // a jukebox JB1 opened on it.
    void Open(JukeConfig config = TestChanger()) {
        // The order matters: the changer must exist before the host starts serving it, and the
        // host must be serving before the jukebox can open its device name.
        ASSERT_TRUE(MakeChanger(0, config, {"CART0001", "CART0002"}));
        ASSERT_EQ(host_.Start(), 0);
        jukebox_ = std::make_unique<OpenJukebox>("JB1", nullptr);
        jukebox_->SetChangerName("\\\\.\\Changer0");
        ASSERT_EQ(jukebox_->Open(), 0) << AllReports();
    }
    // Queues failures for the next `count` commands with this SCSI opcode; other opcodes are not
    // touched. The sense bytes default to zero for kinds that carry no sense, such as Busy.
    void Fault(int opcode, int count, JukeFault::Kind kind, UCHAR key = 0, UCHAR asc = 0,
               UCHAR ascq = 0) {
        JukeFault f;
        f.opcode = opcode;
        f.count = count;
        f.kind = kind;
        f.key = key, f.asc = asc, f.ascq = ascq;
        std::string why;
        ASSERT_EQ(JukeEmulator(0).AddFault(f, &why), ERROR_SUCCESS) << why;
    }
    // Returns the cartridge the emulator holds at an element address: an empty string for an empty
    // element, "?" when no element has that address, so a mistyped address cannot pass for an
    // empty slot.
    std::string At(WORD address) {
        JukeState s;
        JukeEmulator(0).Read(&s);
        for (const JukeElement& e : s.elements)
            if (e.address == address) return e.cartridge;
        return "?";
    }
    // Held by pointer so that a test can configure the changer before opening it, and drop the
    // jukebox before the changer is replaced.
    std::unique_ptr<OpenJukebox> jukebox_;
};

// The driver tries a command five times before it gives up, so each failed
// attempt of the server costs five injected failures; after each
// becoming-ready answer it pauses 2 s.
constexpr int kDriverAttempts = 5;
constexpr ULONGLONG kDriverPauseMs = 2000;

TEST_F(ChangerCommand, ABecomingReadyChangerIsRetriedAndTheRetryReported) {
    // The first attempt fails once the driver has given up; a second later
    // the driver's first try fails again, its second (2 s on) moves.
    struct Case {
        DWORD moveMs;
        const char* seconds;
    } cases[] = {
        {450, "3.5"},  // 1 s + 2 s + a move of 0.45 s
        {970, "4.0"},  // 3.97 s is rounded as a whole, not to "3.10"
        {949, "3.9"},
        {0, "3.0"},
    };
    // Each case needs its own move time, which is part of the changer's configuration, so the
    // changer and the host are rebuilt on every pass.
    for (const Case& c : cases) {
        RemoveChangers();
        host_.Stop();
        JukeConfig config = TestChanger();
        config.timing.move = c.moveMs;
        Open(config);
        ScopedVirtualClock clock(/*autoAdvance=*/true);
        // Six failures: five use up the server's first attempt, the sixth meets the first driver
        // try of its second attempt.
        Fault(0xA5, kDriverAttempts + 1, JukeFault::Sense, 2, 0x04, 0x01);
        const DWORD moves = HsmStatistics.HsmRobotMoves.load();
        const ULONGLONG start = ClockNowMs();
        EXPECT_EQ(jukebox_->MoveMedium(10, 500, FALSE), 0) << c.moveMs;
        // For a move of 450 ms: 5 x 2000 + 1000 + 2000 + 450 = 13450 ms. The reported seconds
        // leave out the first 10 s, because they count from the moment the first attempt failed:
        // 3.45 s, shown as 3.5.
        EXPECT_EQ(ClockNowMs() - start,
                  kDriverAttempts * kDriverPauseMs + 1000 + kDriverPauseMs + c.moveMs);
        EXPECT_EQ(reports_->Count(std::string("Move Medium failed;  retry succeeded after ") +
                                  c.seconds + " sec: Jukebox is in error"),
                  1)
            << AllReports();
        // Failed attempts do not count as robot moves; the retried command adds one in all.
        EXPECT_EQ(HsmStatistics.HsmRobotMoves.load(), moves + 1);
        EXPECT_EQ(At(500), "CART0001");
        EXPECT_FALSE(jukebox_->NeedsInventory());
        // Dropped before the next pass removes the changer and stops the host under it.
        jukebox_.reset();
    }
}

TEST_F(ChangerCommand, NotRemovedFromTheMailslotCountsAsDoneAndIsPaced) {
    Open();
    ScopedVirtualClock clock(true);
    jukebox_->changerDelay_ = 700;
    // Five failures make one whole failed attempt at the driver. Unlike the becoming-ready answer,
    // this sense brings no 2 s pause, so the changer delay is all the time that passes.
    Fault(0xA5, kDriverAttempts, JukeFault::Sense, 0x0B, 0x5A, 0x01);
    const ULONGLONG start = ClockNowMs();
    EXPECT_EQ(jukebox_->MoveMedium(10, 100, FALSE), 0);
    EXPECT_EQ(ClockNowMs() - start, 700u) << "the changer delay, and no retry";
    EXPECT_FALSE(Reported("Move Medium failed")) << AllReports();
    EXPECT_FALSE(jukebox_->NeedsInventory());
    // Every success is paced so.
    EXPECT_EQ(jukebox_->MoveMedium(11, 501, FALSE), 0);
    EXPECT_EQ(ClockNowMs() - start, 1400u);
}

TEST_F(ChangerCommand, NotReadyWithoutSenseIsRetriedUntilTheWindowHasPassed) {
    Open();
    ScopedVirtualClock clock(true);
    jukebox_->retryWindow_ = 5000;
    // Far more failures than the window can use, so only the window ends the retries: seven
    // attempts, at 0 to 6 s, take 35 of them.
    Fault(0xA5, 1000, JukeFault::Busy);
    ULONGLONG start = ClockNowMs();
    EXPECT_EQ(jukebox_->MoveMedium(10, 500, FALSE), HSM_ERROR_JUKEBOX_IN_ERROR);
    // At 5 s the 5000 ms window is reached but not yet passed, so one more attempt follows.
    EXPECT_EQ(ClockNowMs() - start, 6000u) << "tried at 0 to 6 s; 6 s is past the window";
    EXPECT_TRUE(Reported("NT Error: ")) << AllReports();
    EXPECT_EQ(reports_->Count("Move Medium: Jukebox is in error"), 1) << AllReports();
    EXPECT_TRUE(jukebox_->NeedsInventory());
    EXPECT_EQ(At(10), "CART0001");

    // The unused failures must go, or the next move would meet them too.
    ASSERT_EQ(JukeEmulator(0).ClearFaults(nullptr), ERROR_SUCCESS);
    // Ten failures spoil the attempts at 0 and 1 s; the one at 2 s succeeds, within the window.
    Fault(0xA5, 2 * kDriverAttempts, JukeFault::Busy);
    start = ClockNowMs();
    EXPECT_EQ(jukebox_->MoveMedium(10, 500, FALSE), 0);
    EXPECT_EQ(ClockNowMs() - start, 2000u);
    EXPECT_EQ(reports_->Count("Move Medium failed;  retry succeeded after 2.0 sec: Jukebox is in "
                              "error"),
              1)
        << AllReports();
}

TEST_F(ChangerCommand, AFailureWithoutSenseIsReportedWithTheSystemError) {
    Open();
    ScopedVirtualClock clock(true);
    // Exactly one attempt's worth: a second attempt by the server would find no failure left and
    // succeed, so the error below also shows that none was made.
    Fault(0xA5, kDriverAttempts, JukeFault::UnreadableSense);
    EXPECT_EQ(jukebox_->MoveMedium(10, 500, FALSE), HSM_ERROR_JUKEBOX_IN_ERROR);
    char text[128];
    ErrorStatusText(static_cast<LONG>(ERROR_IO_DEVICE), text, sizeof text);
    EXPECT_EQ(reports_->Count(std::string("JB1 error (sense key 00, sense code 00, sense qualifier "
                                          "00): ") +
                              text),
              1)
        << AllReports();
    EXPECT_TRUE(jukebox_->NeedsInventory());
}

// A changer whose sense request itself fails: the only case no emulated
// changer can give, since the driver answers it from its saved sense.
class SenselessChanger : public KernelObject, public DeviceControlTarget {
  public:
    void Close() override {}
    // Fails every request, with one error for the sense request and another for the rest, so a
    // test can tell which of the two the caller is left with.
    BOOL Control(DWORD code, LPVOID, DWORD, LPVOID, DWORD, LPDWORD returned) override {
        if (returned) *returned = 0;
        SetLastError(code == IOCTL_CHANGER_SENSE_DATA ? ERROR_GEN_FAILURE : ERROR_IO_DEVICE);
        return FALSE;
    }
};

// The sense request made after a failed command sets an error of its own. The caller must still
// find the command's error, ERROR_IO_DEVICE, not the ERROR_GEN_FAILURE of the sense request.
TEST_F(ChangerCommand, SenseThatCannotBeReadLeavesTheSystemError) {
    OpenJukebox jukebox("JB9", nullptr);
    // The handle is registered directly, so neither the host nor an emulated changer takes part.
    jukebox.changerHandle_ = RegisterHandle(std::make_shared<SenselessChanger>());
    DWORD returned = 0;
    BYTE input[8] = {};
    EXPECT_FALSE(jukebox.ChangerCommand(IOCTL_CHANGER_MOVE_MEDIUM, input, sizeof input, nullptr, 0,
                                        &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);
    EXPECT_TRUE(Reported("JB9 error (sense key 00, sense code 00, sense qualifier 00): "))
        << AllReports();
}

TEST_F(ChangerCommand, AnyOtherSenseFailsAtOnce) {
    Open();
    ScopedVirtualClock clock(true);
    const ULONGLONG start = ClockNowMs();
    EXPECT_EQ(jukebox_->MoveMedium(12, 500, FALSE), HSM_ERROR_JUKEBOX_IN_ERROR)
        << "slot 12 is empty";
    // No time has passed: neither a retry nor a wait between attempts.
    EXPECT_EQ(ClockNowMs(), start);
    EXPECT_TRUE(Reported("JB1 error (sense key 05, sense code 3B, sense qualifier 0E): Source "
                         "element is empty"))
        << AllReports();
    EXPECT_TRUE(jukebox_->NeedsInventory());
    // Both slots hold a cartridge, so this time the destination is at fault.
    EXPECT_EQ(jukebox_->MoveMedium(10, 11, FALSE), HSM_ERROR_JUKEBOX_IN_ERROR);
    EXPECT_TRUE(Reported("JB1 error (sense key 05, sense code 3B, sense qualifier 0D): "
                         "Destination element is already full"))
        << AllReports();
}

TEST_F(ChangerCommand, AFailedExchangeFallsBackToTwoMovesForGood) {
    Open();
    ASSERT_TRUE(jukebox_->CanExchange());
    ASSERT_EQ(jukebox_->MoveMedium(11, 500, FALSE), 0);
    // One failure is enough here: the driver does not repeat a command refused with this sense.
    // The failed exchange comes back as status 1, ERROR_INVALID_FUNCTION.
    Fault(0xA6, 1, JukeFault::Sense, 5, 0x20, 0x00);
    // Read after the preparing move, so that only the exchanges are counted.
    const DWORD moves = HsmStatistics.HsmRobotMoves.load();
    // CART0001 from slot 10 into the drive, whose CART0002 goes to slot 12.
    EXPECT_EQ(jukebox_->ExchangeMedium(10, 500, 12, FALSE, FALSE), 0);
    EXPECT_EQ(At(500), "CART0001");
    EXPECT_EQ(At(12), "CART0002");
    EXPECT_EQ(At(10), "");
    EXPECT_FALSE(jukebox_->CanExchange());
    EXPECT_EQ(CountStarting("Exchange command disabled for jukebox JB1 (status 0x1)"), 1)
        << AllReports();
    // The next exchange is two moves without asking: the fault stays unused.
    Fault(0xA6, 1, JukeFault::Sense, 5, 0x20, 0x00);
    EXPECT_EQ(jukebox_->ExchangeMedium(12, 500, 10, FALSE, FALSE), 0);
    EXPECT_EQ(At(500), "CART0002");
    EXPECT_EQ(At(10), "CART0001");
    EXPECT_EQ(CountStarting("Exchange command disabled"), 1);
    JukeState s;
    JukeEmulator(0).Read(&s);
    // The queued failure is still there, which proves that no exchange command was sent.
    ASSERT_EQ(s.faults.size(), 1u);
    // Two exchanges of two moves each; the refused exchange command adds nothing.
    EXPECT_EQ(HsmStatistics.HsmRobotMoves.load(), moves + 4);
}

// Slots are 10 to 17 and drives 500 to 501. The cases take both ends of each range and the address
// just past it, which falls to ELEMENT_ALL like any address in no range.
TEST_F(ChangerCommand, ElementStatusAsksForTheTypeOfItsAddress) {
    Open();
    struct Case {
        WORD address;
        BYTE type;
    } cases[] = {
        {10, ELEMENT_STORAGE},       {17, ELEMENT_STORAGE},       {18, ELEMENT_ALL},
        {500, ELEMENT_DATA_TRANSFER}, {501, ELEMENT_DATA_TRANSFER}, {502, ELEMENT_ALL},
        {1, ELEMENT_TRANSPORT},      {100, ELEMENT_IMPORT_EXPORT}, {300, ELEMENT_ALL},
    };
    for (const Case& c : cases) EXPECT_EQ(jukebox_->ElementTypeOf(c.address), c.type) << c.address;
    BYTE record[kElementStatusSize];
    ASSERT_EQ(jukebox_->ElementStatus(10, record), 0);
    EXPECT_EQ(record[ELEMENT_RECORD_FLAGS] & ELEMENT_FULL, ELEMENT_FULL);
    ASSERT_EQ(jukebox_->ElementStatus(500, record), 0);
    EXPECT_EQ(record[ELEMENT_RECORD_BUS_ADDRESS], 2);
    EXPECT_TRUE(jukebox_->IsElementFull(11));
    EXPECT_FALSE(jukebox_->IsElementFull(12));
    EXPECT_FALSE(jukebox_->NeedsInventory());
}

TEST_F(ChangerCommand, AnElementOutOfReachNeedsAnInventory) {
    Open();
    // With the door open the status command itself still works, but the element is reported as not
    // accessible, which the jukebox treats as an error.
    ASSERT_EQ(JukeEmulator(0).SetDoor(true, nullptr), ERROR_SUCCESS);
    BYTE record[kElementStatusSize];
    EXPECT_EQ(jukebox_->ElementStatus(10, record), HSM_ERROR_JUKEBOX_IN_ERROR);
    EXPECT_TRUE(jukebox_->NeedsInventory());
    // Slot 10 does hold CART0001: false can also mean that the status could not be had, not just
    // that the element is empty.
    EXPECT_FALSE(jukebox_->IsElementFull(10));
    EXPECT_EQ(reports_->Count("element full status: Jukebox is in error"), 1) << AllReports();
    ASSERT_EQ(JukeEmulator(0).SetDoor(false, nullptr), ERROR_SUCCESS);
    EXPECT_TRUE(jukebox_->IsElementFull(10));

    // A command that fails outright gives its system error, reported twice.
    ScopedVirtualClock clock(true);
    Fault(0xB8, kDriverAttempts, JukeFault::Sense, 4, 0x40, 0x80);
    // The system error is returned here, in contrast to HSM_ERROR_JUKEBOX_IN_ERROR for an element
    // that answers but is out of reach.
    EXPECT_EQ(jukebox_->ElementStatus(11, record), static_cast<LONG>(ERROR_IO_DEVICE));
    EXPECT_TRUE(Reported("element status: ")) << AllReports();
}

TEST_F(ChangerCommand, TheFrontPanelIsLockedAndFreed) {
    Open();
    // Reads the emulator's state afresh on each call, so it shows the lock as the changer has it.
    auto locked = [] {
        JukeState s;
        JukeEmulator(0).Read(&s);
        return s.prevent;
    };
    EXPECT_EQ(jukebox_->SecureFrontPanel(TRUE), 0);
    EXPECT_TRUE(locked());
    // The lock has an effect beyond the flag: an operator cannot put a cartridge into the mailslot
    // while it holds.
    EXPECT_EQ(JukeEmulator(0).PutMailslot("NEW1", 2, nullptr), ERROR_ACCESS_DENIED);
    EXPECT_EQ(jukebox_->SecureFrontPanel(FALSE), 0);
    EXPECT_FALSE(locked());
    Fault(0x1E, 1, JukeFault::Sense, 5, 0x20, 0x00);
    EXPECT_EQ(jukebox_->SecureFrontPanel(TRUE), static_cast<LONG>(ERROR_INVALID_FUNCTION));
    EXPECT_TRUE(Reported("Securing Jukebox: ")) << AllReports();
    EXPECT_TRUE(Reported("NT Error: ")) << AllReports();
}

TEST_F(ChangerCommand, InquiryDataAreTheChangersOwn) {
    Open();
    BYTE inquiry[INQUIRY_BYTES] = {};
    ASSERT_EQ(jukebox_->GetInquiryData(inquiry), 0);
    // Inquiry fields have a fixed width, are padded with spaces and have no terminating null,
    // hence the explicit lengths and the trailing space.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(inquiry + INQUIRY_VENDOR), 8), "TESSARD ");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(inquiry + INQUIRY_PRODUCT), 16),
              "JUKEBOX EMULATOR");
    // The inquiry is addressed by the stored target, so changing it after opening is enough to
    // make the request miss the changer.
    jukebox_->targetId_ = 9;  // no unit answers at this target
    EXPECT_EQ(jukebox_->GetInquiryData(inquiry), HSM_ERROR_JUKEBOX_IN_ERROR);
    EXPECT_EQ(reports_->Count("Unable to get inquiry info for jukebox JB1: Jukebox is in error"), 1)
        << AllReports();
}

}  // namespace
