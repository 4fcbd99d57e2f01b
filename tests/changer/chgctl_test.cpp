// The control codes: the CDB each one sends, the refusals that send nothing,
// the conversions of the replies, the media-removal count and the mode pages
// that come with block descriptors.
#include <gtest/gtest.h>

#include <cstring>

#include "ioctl_calls.h"
#include "scripted_port.h"
#include "support/test_home.h"

namespace {

// Packs values in host byte order, as callers hand them to the driver, and leaves the rest of the
// buffer zero. The size must hold two bytes for each word, as nothing checks it here.
std::vector<UCHAR> Words(std::initializer_list<USHORT> words, std::size_t size) {
    std::vector<UCHAR> out(size, 0);
    std::size_t at = 0;
    for (USHORT w : words) {
        std::memcpy(&out[at], &w, 2);
        at += 2;
    }
    return out;
}

class ControlCodes : public HomeTest {
  protected:
    // Loads two changers on one port: target 1 at LUN 0, and target 2 at LUN 2, which becomes
    // CHANGER1. The trace is cleared last so that commands sent during discovery don't count in
    // the tests.
    void SetUp() override {
        LoadDriver(loaded_, {{Unit(1), Unit(2, ChangerInquiry(), false, 0, 2)}});
        ASSERT_EQ(loaded_.entryStatus, STATUS_SUCCESS);
        lun2_ = KernelFindDevice("\\DosDevices\\CHANGER1");
        ASSERT_NE(lun2_, nullptr);
        ScsiPortClearTrace(0);
    }
    LoadedDriver loaded_;
    DEVICE_OBJECT* lun2_ = nullptr;
};

TEST_F(ControlCodes, GoldenCdbs) {
    struct Case {
        const char* name;
        ULONG code;
        // Words go in host order and leave big-endian: the move's 0x0010 becomes "00 10" and
        // 0x0100 becomes "01 00". Its last word, the invert flag, shrinks to the single byte 01
        // near the end of the CDB.
        std::vector<UCHAR> input;
        // For commands that read, this length also appears in the CDB: 24 is sent as 18 hex and
        // 100 as 64 hex.
        ULONG output;
        const char* cdb;
        // Bytes sent along with the CDB. Reserving with input 05 00 07 00 puts 07 in the third CDB
        // byte and the data length 06 in the fifth, while element 5 travels big-endian at the end
        // of the six data bytes.
        const char* dataOut;
        // The LUN goes into the top three bits of the second CDB byte: 2 << 5 is 40 hex, so "B8
        // 02" turns into "B8 42". The type bits below it are cut to three, which is why 0xFC is
        // sent as 04.
        bool onLun2;
    } cases[] = {
        {"initialize element status", 0x8884000, {}, 0, "07 00 00 00 00 00", "", false},
        {"element addresses", 0x8884004, {}, 24, "1A 00 1D 00 18 00", "", false},
        {"element status", 0x8884008, ElementStatusInput(2, 0x20), 100,
         "B8 02 00 20 00 01 00 00 00 64 00 00", "", false},
        {"element status on LUN 2", 0x8884008, ElementStatusInput(2, 0x20), 100,
         "B8 42 00 20 00 01 00 00 00 64 00 00", "", true},
        {"element status type bits", 0x8884008, ElementStatusInput(0xFC, 0x1234), 100,
         "B8 04 12 34 00 01 00 00 00 64 00 00", "", false},
        {"move with invert", 0x888400C, Words({0x0000, 0x0010, 0x0100, 0x0001}, 8), 0,
         "A5 00 00 00 00 10 01 00 00 00 01 00", "", false},
        {"move on LUN 2", 0x888400C, Words({0x0000, 0x0010, 0x0100, 0x0001}, 8), 0,
         "A5 40 00 00 00 10 01 00 00 00 01 00", "", true},
        {"exchange", 0x8884010, Words({0x0001, 0x0010, 0x0020, 0x0030, 0x0003}, 10), 0,
         "A6 00 00 01 00 10 00 20 00 30 03 00", "", false},
        {"reserve element",
         0x8884014,
         {0x05, 0x00, 0x07, 0x00},
         0,
         "16 01 07 00 06 00",
         "00 00 00 01 00 05",
         false},
        {"reserve unit", 0x8884014, {0x05, 0x00, 0x07, 0x01}, 0, "16 00 00 00 00 00", "", false},
        {"release element", 0x8884018, {0x05, 0x00, 0x07, 0x00}, 0, "17 01 07 00 00 00", "", false},
        {"release unit", 0x8884018, {0x00, 0x00, 0x00, 0x01}, 0, "17 00 00 00 00 00", "", false},
        {"capabilities", 0x888401C, {}, 20, "1A 00 1F 00 14 00", "", false},
        {"transport geometry", 0x8884020, {}, 14, "1A 00 1E 00 0E 00", "", false},
        {"media removal", 0x8884804, {1, 0, 0, 0}, 0, "1E 00 00 00 01 00", "", false},
        {"check verify", 0x2D4800, {}, 0, "00 00 00 00 00 00", "", false},
        {"eject, any device type", 0x8884808, {}, 0, "1B 00 00 00 02 00", "", false},
        {"load", 0x7480C, {}, 0, "1B 00 00 00 03 00", "", false},
        {"disk reserve", 0x74810, {}, 0, "16 00 00 00 00 00", "", false},
        {"disk release", 0x74814, {}, 0, "17 00 00 00 00 00", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScsiPortClearTrace(0);
        DEVICE_OBJECT* device = c.onLun2 ? lun2_ : loaded_.changer;
        EXPECT_EQ(Control(device, c.code, c.input, c.output).status, STATUS_SUCCESS);
        const auto trace = ScsiPortTrace(0);
        // One request must cause exactly one command; a hidden retry or probe would fail here.
        ASSERT_EQ(trace.size(), 1u);
        EXPECT_EQ(Hex(trace[0].cdb), c.cdb);
        EXPECT_EQ(Hex(trace[0].dataOut), c.dataOut);
        EXPECT_EQ(trace[0].timeout, 900u);
        EXPECT_EQ(trace[0].unit.Lun, c.onLun2 ? 2 : 0);
        const bool in = c.output > 0;
        const bool out = *c.dataOut != 0;
        // The direction follows from the row: a reply length above zero means data in, listed data
        // bytes mean data out, and neither flag is set when the row has neither.
        EXPECT_EQ(trace[0].flags, SRB_FLAGS_DISABLE_SYNCH_TRANSFER | (in ? SRB_FLAGS_DATA_IN : 0) |
                                      (out ? SRB_FLAGS_DATA_OUT : 0));
    }
    // The saved sense is answered by the driver alone.
    ScsiPortClearTrace(0);
    // 18 bytes is the smallest reply accepted; RefusalsSendNothing shows 17 being turned down.
    const Reply sense = Control(loaded_.changer, 0x8884024, {}, 18);
    EXPECT_EQ(sense.status, STATUS_SUCCESS);
    EXPECT_EQ(sense.output, std::vector<UCHAR>(18, 0));
    EXPECT_TRUE(ScsiPortTrace(0).empty());
}

// Sizes just under the limit must be refused before anything goes out. A move is accepted with 8
// input bytes in GoldenCdbs and refused here with 7; sense data needs 18 output bytes and gets 17.
TEST_F(ControlCodes, RefusalsSendNothing) {
    struct Case {
        const char* name;
        ULONG code;
        ULONG input;
        ULONG output;
        NTSTATUS status;
    } cases[] = {
        {"element addresses", 0x8884004, 0, 23, STATUS_BUFFER_TOO_SMALL},
        {"element status", 0x8884008, 99, 100, STATUS_BUFFER_TOO_SMALL},
        {"move", 0x888400C, 7, 0, STATUS_BUFFER_TOO_SMALL},
        {"exchange", 0x8884010, 9, 0, STATUS_BUFFER_TOO_SMALL},
        {"reserve", 0x8884014, 3, 0, STATUS_BUFFER_TOO_SMALL},
        {"release", 0x8884018, 3, 0, STATUS_BUFFER_TOO_SMALL},
        {"capabilities", 0x888401C, 0, 19, STATUS_BUFFER_TOO_SMALL},
        {"transport geometry", 0x8884020, 0, 13, STATUS_BUFFER_TOO_SMALL},
        {"sense data", 0x8884024, 0, 17, STATUS_BUFFER_TOO_SMALL},
        {"media removal", 0x8884804, 0, 0, STATUS_BUFFER_TOO_SMALL},
        {"SCSI address", IOCTL_SCSI_GET_ADDRESS, 0, 7, STATUS_BUFFER_TOO_SMALL},
        {"pass-through", IOCTL_SCSI_PASS_THROUGH, 43, 64, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply r = Control(loaded_.changer, c.code, std::vector<UCHAR>(c.input, 0), c.output);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.output.empty());
    }
    // A whole-unit release naming an element is refused too.
    EXPECT_EQ(Control(loaded_.changer, 0x8884018, {0x05, 0, 0, 1}, 0).status,
              STATUS_INVALID_PARAMETER);
    // Checked once after all the refusals, so a command sent by any one of them shows up.
    EXPECT_TRUE(ScsiPortTrace(0).empty());
    // A refused request must still be completed, or its IRP would stay allocated.
    EXPECT_EQ(KernelPoolOutstanding(PoolTag("Irp ")), 0u);
}

TEST_F(ControlCodes, RepliesComeBackInHostOrder) {
    // Element address page: header, page 1D, eight big-endian words, two more bytes.
    loaded_.backend->Reply(
        Bytes("17 00 00 00 1D 12 00 01 00 01 00 0A 00 08 00 64 00 01 01 F4 00 02 AB CD"));
    Reply r = Control(loaded_.changer, 0x8884004, {}, 24);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(r.output.size(), 24u);
    USHORT words[8];
    // The words start at offset 6, behind the four-byte mode header and the two-byte page head.
    // The bytes 00 0A must read as 10 and 01 F4 as 500.
    std::memcpy(words, r.output.data() + 6, sizeof words);
    EXPECT_EQ(std::vector<USHORT>(words, words + 8),
              (std::vector<USHORT>{1, 1, 10, 8, 100, 1, 500, 2}));
    // The two bytes after the eight words are not a number to convert, so they keep their order.
    EXPECT_EQ(r.output[22], 0xAB);
    EXPECT_EQ(r.output[23], 0xCD);

    // Element status: 72 bytes back of 100 is an underrun, not a failure.
    std::vector<UCHAR> status = Bytes(
        "00 0A 00 01 00 00 00 40 02 00 00 10 00 00 00 38 00 0A 09 00 00 00 00 00 00 C0 00 0B");
    // 72 is what the reply itself announces: an 8-byte header plus the count 40 hex, which is 64.
    status.resize(72, 0);
    loaded_.backend->Reply(status);
    r = Control(loaded_.changer, 0x8884008, ElementStatusInput(2, 10), 100);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    // The caller gets the number of bytes that arrived, not the 100 it made room for.
    ASSERT_EQ(r.output.size(), 72u);
    auto word = [&](int at) {
        USHORT w;
        std::memcpy(&w, r.output.data() + at, 2);
        return w;
    };
    // Only the multi-byte fields are swapped. Offset 10 holds 00 10 and reads as 16, the element
    // at offset 16 reads as 10, and 00 0B at offset 26 reads as 11.
    EXPECT_EQ(word(0), 10);
    EXPECT_EQ(word(2), 1);
    EXPECT_EQ(word(10), 16);
    EXPECT_EQ(word(16), 10);
    EXPECT_EQ(word(26), 11);
    EXPECT_EQ(r.output[18], 0x09);  // flags stay as sent
    EXPECT_EQ(r.output[25], 0xC0);

    // A reply that fits no 24-byte output is refused after the command.
    ScsiPortClearTrace(0);
    r = Control(loaded_.changer, 0x8884008, ElementStatusInput(2, 10), 23);
    EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(r.output.empty());
    EXPECT_EQ(SentCdbs().size(), 1u);
}

// Some changers put a block descriptor before the page even when none was
// asked for; the page must still reach the caller right behind the header.
TEST_F(ControlCodes, ModePagesSkipBlockDescriptors) {
    loaded_.backend->Reply(
        Bytes("1F 00 00 08 00 00 00 00 00 00 02 00 "
              "1D 12 00 01 00 01 00 0A 00 08 00 64 00 01 01 F4 00 02 00 00"));
    // The scripted reply is 32 bytes: header 4, block descriptor 8, page 20. A 24-byte request
    // would hold only 12 bytes of the page, so the driver has to ask again with more room.
    const Reply r = Control(loaded_.changer, 0x8884004, {}, 24);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(r.output.size(), 24u);
    // The header is rewritten to match what the caller gets: 17 hex is 23, the 24 bytes less the
    // length byte itself, and the descriptor length becomes 0.
    EXPECT_EQ(r.output[0], 0x17);
    EXPECT_EQ(r.output[3], 0x00);
    EXPECT_EQ(r.output[4], 0x1D);
    USHORT firstSlot;
    std::memcpy(&firstSlot, r.output.data() + 10, 2);
    EXPECT_EQ(firstSlot, 10);
    // The second request asks for 20 hex, or 32 bytes: the caller's 24 plus the 8 of the
    // descriptor.
    EXPECT_EQ(SentCdbs(), (std::vector<std::string>{"1A 00 1D 00 18 00", "1A 00 1D 00 20 00"}));

    // A changer that refuses the first form is asked with block descriptors disabled.
    ScsiPortClearTrace(0);
    loaded_.backend->Reply(Bytes("0D 00 00 00 1E 02 01 00 00 00 00 00 00 00"));
    // The first outcome refuses the command and the default one lets the retry succeed. The retry
    // keeps its length and differs only in the second CDB byte, 08.
    loaded_.backend->Script({SenseOutcome(5, 0x24, 0x00), ScsiOutcome{}});
    const Reply g = Control(loaded_.changer, 0x8884020, {}, 14);
    EXPECT_EQ(g.status, STATUS_SUCCESS);
    EXPECT_EQ(SentCdbs(), (std::vector<std::string>{"1A 00 1E 00 0E 00", "1A 08 1E 00 0E 00"}));
}

TEST_F(ControlCodes, MediaRemovalCountsLocks) {
    // Clears the trace first, so the result holds only what this one call sent. Success is
    // expected even when no command was needed.
    auto removal = [&](UCHAR prevent) {
        ScsiPortClearTrace(0);
        EXPECT_EQ(Control(loaded_.changer, 0x8884804, {prevent, 0, 0, 0}, 0).status,
                  STATUS_SUCCESS);
        return SentCdbs();
    };
    using List = std::vector<std::string>;
    // Each lock is sent, but only the unlock that brings the count to zero is: the count runs 1,
    // 2, 1, 0. A further unlock at zero sends nothing and must not push the count below zero.
    EXPECT_EQ(removal(1), List{"1E 00 00 00 01 00"});
    EXPECT_EQ(removal(1), List{"1E 00 00 00 01 00"});
    EXPECT_EQ(removal(0), List{});
    EXPECT_EQ(removal(0), List{"1E 00 00 00 00 00"});
    EXPECT_EQ(removal(0), List{});  // nothing locked: nothing sent

    // A handle that goes away while it holds locks unlocks the panel.
    EXPECT_EQ(removal(1), List{"1E 00 00 00 01 00"});
    ScsiPortClearTrace(0);
    EXPECT_EQ(KernelSendMajor(loaded_.changer, IRP_MJ_CLEANUP), STATUS_SUCCESS);
    EXPECT_EQ(SentCdbs(), List{"1E 00 00 00 00 00"});
    // The cleanup also reset the count, so neither a late unlock nor a second cleanup sends
    // another command.
    EXPECT_EQ(removal(0), List{});
    ScsiPortClearTrace(0);
    EXPECT_EQ(KernelSendMajor(loaded_.changer, IRP_MJ_CLEANUP), STATUS_SUCCESS);
    EXPECT_EQ(SentCdbs(), List{});
}

TEST_F(ControlCodes, UnknownCodesReachThePort) {
    const Reply r = Control(loaded_.changer, IOCTL_SCSI_GET_INQUIRY_DATA, {}, 1024);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_GT(r.output.size(), 8u);
    EXPECT_EQ(r.output[0], 1);  // one bus
    // A code that the port does not know either comes back with an error instead of a silent
    // success.
    EXPECT_EQ(Control(loaded_.changer, 0x2D5000, {}, 0).status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(ControlCodes, PassThroughCarriesTheUnitsAddress) {
    SCSI_PASS_THROUGH header{};
    header.Length = sizeof header;
    // Path and target are wrong on purpose; the trace must show the changer's own address instead.
    header.PathId = 9;
    header.TargetId = 9;
    header.CdbLength = 6;
    header.DataIn = SCSI_IOCTL_DATA_IN;
    header.DataTransferLength = 16;
    // The data area follows the header directly, so both the buffer size and the place of the
    // first inquiry byte are sizeof header plus something.
    header.DataBufferOffset = sizeof header;
    header.TimeOutValue = 10;
    header.Cdb[0] = 0x12;
    header.Cdb[4] = 16;
    std::vector<UCHAR> in(sizeof header);
    std::memcpy(in.data(), &header, sizeof header);
    loaded_.backend->Reply(ChangerInquiry());
    const Reply r = Control(lun2_, IOCTL_SCSI_PASS_THROUGH, in, sizeof header + 16);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(r.output.size(), sizeof header + 16);
    EXPECT_EQ(r.output[sizeof header], 0x08);
    const auto trace = ScsiPortTrace(0);
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].unit.TargetId, 2);
    EXPECT_EQ(trace[0].unit.Lun, 2);
    // The caller left the second CDB byte zero; 40 hex is LUN 2 shifted into its top three bits.
    EXPECT_EQ(Hex(trace[0].cdb), "12 40 00 00 10 00");

    // Offsets that leave the caller's buffers are refused by the port.
    header.DataTransferLength = 4096;
    std::memcpy(in.data(), &header, sizeof header);
    EXPECT_EQ(Control(lun2_, IOCTL_SCSI_PASS_THROUGH, in, sizeof header + 16).status,
              STATUS_INVALID_PARAMETER);
}

}  // namespace

namespace {

// A kernel-mode caller's own request block reaches the unit with the
// changer's address filled in.
TEST_F(ControlCodes, InternalRequestsCarryTheChangersAddress) {
    SCSI_REQUEST_BLOCK srb{};
    srb.Length = sizeof srb;
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    // Again an address that belongs to no changer, to prove it gets replaced.
    srb.PathId = 7;
    srb.TargetId = 7;
    srb.CdbLength = 6;
    srb.TimeOutValue = 5;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, 0);
    IO_STATUS_BLOCK iosb{};
    IRP* irp = IoBuildDeviceIoControlRequest(IOCTL_SCSI_EXECUTE_NONE, lun2_, nullptr, 0, nullptr, 0,
                                             1, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    // The request block goes into the next stack location because that is the one the called
    // driver sees as its own. It has to be set between building the IRP and IoCallDriver.
    IoGetNextIrpStackLocation(irp)->Parameters.Scsi.Srb = &srb;
    srb.OriginalRequest = irp;
    IoCallDriver(lun2_, irp);
    // The event, status block and request block all live on this stack frame, so the request must
    // be over before they are read or go out of scope.
    KeWaitForSingleObject(&event, Executive, KernelMode, 0, nullptr);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(srb.SrbStatus, SRB_STATUS_SUCCESS);
    const auto trace = ScsiPortTrace(0);
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].unit, (ScsiUnitAddress{0, 2, 2}));
    EXPECT_EQ(Hex(trace[0].cdb), "00 40 00 00 00 00");
    // The caller's own time-out is kept; the driver's default of 900 applies to the commands it
    // builds itself.
    EXPECT_EQ(trace[0].timeout, 5u);
}

}  // namespace
