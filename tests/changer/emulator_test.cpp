// The driver against the jukebox emulator in this process: the server's main
// road (sizing, element status, moves, the saved sense, the front panel),
// two-sided cartridges, exchange, power cycles and injected faults, with the
// jukeemu command changing the same state from outside.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>

#include "platform/jukeemu.h"
#include "scripted_port.h"
#include "support/program_runner.h"
#include "support/test_home.h"

namespace {

// Builds the 100-byte status request: the element type at byte 8, the address at bytes 16 and 17
// in host byte order, zeros elsewhere. HostWord reads 16-bit fields of the answers the same way.
std::vector<UCHAR> ElementStatusInput(UCHAR type, USHORT address) {
    std::vector<UCHAR> in(100, 0);
    in[8] = type;
    std::memcpy(&in[16], &address, 2);
    return in;
}

// Packs transport, source and destination as three host-order words, then the turn-over flag at
// byte 6; byte 7 stays zero.
std::vector<UCHAR> MoveInput(USHORT transport, USHORT from, USHORT to, bool invert) {
    std::vector<UCHAR> in(8, 0);
    std::memcpy(&in[0], &transport, 2);
    std::memcpy(&in[2], &from, 2);
    std::memcpy(&in[4], &to, 2);
    in[6] = invert ? 1 : 0;
    return in;
}

// Copies the word out with memcpy because the offset need not be aligned. The caller must have at
// least at + 2 bytes in the vector.
USHORT HostWord(const std::vector<UCHAR>& bytes, std::size_t at) {
    USHORT w;
    std::memcpy(&w, &bytes[at], 2);
    return w;
}

// Runs the command as a child process through the shell, so its changes reach the test only
// through the emulator's stored state. The shell splits the arguments at spaces. The result is the
// exit code, or -1 when the child did not exit normally.
int Jukeemu(const std::string& arguments) {
    const int status =
        std::system((ProgramPath("jukeemu") + " " + arguments + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each test calls Start first, which leaves changer_ ready for Control. State and At look past the
// driver at the emulator itself, so a test can compare what the driver answered with what really
// moved.
class Emulated : public HomeTest {
  protected:
    // The jukebox and its cartridges are made before the port and the driver entry, so the changer
    // is already there when the entry looks for it. Slot 10 gets a two-sided cartridge and slot 11
    // a one-sided one.
    void Start(JukeConfig config = {}) {
        JukeEmulator emulator(0);
        ASSERT_EQ(emulator.Create(config), ERROR_SUCCESS);
        std::string why;
        ASSERT_EQ(emulator.NewCartridge("CART0001", 2, 10, &why), ERROR_SUCCESS) << why;
        ASSERT_EQ(emulator.NewCartridge("CART0002", 1, 11, &why), ERROR_SUCCESS) << why;
        ASSERT_EQ(ScsiPortCreate(0, MakeEmulatorBackend(0)), STATUS_SUCCESS);
        // Records each delay the driver asks for, so that a test can count its pauses. The hook
        // holds a pointer to this fixture.
        KernelSetDelayHook([this](LONGLONG units) { pauses_.push_back(units); });
        ASSERT_EQ(RunEntry(driver_), STATUS_SUCCESS);
        changer_ = KernelFindDevice("\\DosDevices\\CHANGER0");
        ASSERT_NE(changer_, nullptr);
    }
    // Reads the state anew on each call, so moves made by the driver and changes made by jukeemu
    // both show.
    JukeState State() {
        JukeState s;
        EXPECT_EQ(JukeEmulator(0).Read(&s), ERROR_SUCCESS);
        return s;
    }
    // Gives the cartridge's name, with "/inverted" added when it lies turned over. An empty
    // element gives an empty string and an unknown address gives "?", so the two cannot be
    // confused.
    std::string At(WORD address) {
        for (const JukeElement& e : State().elements)
            if (e.address == address) return e.cartridge + (e.inverted ? "/inverted" : "");
        return "?";
    }
    DRIVER_OBJECT driver_;
    DEVICE_OBJECT* changer_ = nullptr;
    std::vector<LONGLONG> pauses_;
};

// The steps build on one another: the move to drive 500 empties slot 10, and that empty slot then
// serves as the bad source for the sense check.
TEST_F(Emulated, ServersMainRoad) {
    Start();
    EXPECT_EQ(Control(changer_, 0x8884000, {}, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(State().initializeCount, 1);

    Reply r = Control(changer_, 0x8884004, {}, 24);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.output[4], 0x1D);
    // Four pairs of first address and count: transport 1 (one), slots from 10 (eight, so 10 to
    // 17), mailslot 100 (one), drives from 500 (two, so 500 and 501). They arrive in host byte
    // order.
    const std::vector<USHORT> sizing = {HostWord(r.output, 6),  HostWord(r.output, 8),
                                        HostWord(r.output, 10), HostWord(r.output, 12),
                                        HostWord(r.output, 14), HostWord(r.output, 16),
                                        HostWord(r.output, 18), HostWord(r.output, 20)};
    EXPECT_EQ(sizing, (std::vector<USHORT>{1, 1, 10, 8, 100, 1, 500, 2}));

    r = Control(changer_, 0x888401C, {}, 20);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.output[4], 0x1F);
    EXPECT_TRUE(r.output[4 + 2] & 0x02);  // slots hold media
    // The buffer allows 14 bytes and eight come back, so comparing the whole string checks the
    // returned length too. The leading 07 counts the bytes after it; 1E is the page code and 02
    // the length of the rest of the page.
    r = Control(changer_, 0x8884020, {}, 14);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(Hex(r.output), "07 00 00 00 1E 02 01 00");

    // The element's descriptor starts at byte 16 of the answer, after two 8-byte headers: its
    // address comes first and its flags are at byte 18.
    r = Control(changer_, 0x8884008, ElementStatusInput(2, 10), 100);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(HostWord(r.output, 16), 10);
    EXPECT_EQ(r.output[18] & 0x0D, 0x09);  // full, access, no exception

    ASSERT_EQ(Control(changer_, 0x888400C, MoveInput(1, 10, 500, false), 0).status, STATUS_SUCCESS);
    EXPECT_EQ(At(500), "CART0001");
    r = Control(changer_, 0x8884008, ElementStatusInput(4, 500), 100);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.output[18] & 0x01, 0x01);
    EXPECT_EQ(r.output[23], 2);            // the drive's SCSI target
    // Bytes 26 and 27 name the slot the cartridge came from, and mean something only while this
    // bit is set.
    EXPECT_EQ(r.output[25] & 0x80, 0x80);  // source valid
    EXPECT_EQ(HostWord(r.output, 26), 10);

    // An empty source: the saved sense tells why.
    EXPECT_EQ(Control(changer_, 0x888400C, MoveInput(1, 10, 501, false), 0).status,
              STATUS_INVALID_DEVICE_REQUEST);
    // In fixed-format sense the key is the low half of byte 2, with ASC and ASCQ at bytes 12 and
    // 13. Here 5/3B/0E is an illegal request: the source element is empty.
    r = Control(changer_, 0x8884024, {}, 18);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.output[2] & 0x0F, 5);
    EXPECT_EQ(r.output[12], 0x3B);
    EXPECT_EQ(r.output[13], 0x0E);

    ASSERT_EQ(Control(changer_, 0x888400C, MoveInput(1, 500, 10, false), 0).status, STATUS_SUCCESS);
    EXPECT_EQ(At(10), "CART0001");

    // The front panel: the operator cannot take from the mailslot while locked.
    ASSERT_EQ(Control(changer_, 0x8884804, {1, 0, 0, 0}, 0).status, STATUS_SUCCESS);
    EXPECT_TRUE(State().prevent);
    // The exit code is the Win32 number of ERROR_ACCESS_DENIED. The same command succeeds below
    // once the panel is unlocked, so the lock alone caused the refusal.
    EXPECT_EQ(Jukeemu("put NEW1"), 5);
    ASSERT_EQ(Control(changer_, 0x8884804, {0, 0, 0, 0}, 0).status, STATUS_SUCCESS);
    EXPECT_FALSE(State().prevent);
    EXPECT_EQ(Jukeemu("put NEW1"), 0);
    EXPECT_EQ(At(100), "NEW1");
}

TEST_F(Emulated, TwoSidedCartridgesTurnOver) {
    Start();
    ASSERT_EQ(Control(changer_, 0x888400C, MoveInput(1, 10, 500, true), 0).status, STATUS_SUCCESS);
    EXPECT_EQ(At(500), "CART0001/inverted");
    Reply r = Control(changer_, 0x8884008, ElementStatusInput(4, 500), 100);
    // The inverted flag shares byte 25 with the source-valid bit tested in ServersMainRoad.
    EXPECT_EQ(r.output[25] & 0x40, 0x40);
    // A one-sided cartridge cannot be turned; the request is not repeated.
    EXPECT_EQ(Control(changer_, 0x888400C, MoveInput(1, 11, 501, true), 0).status,
              STATUS_INVALID_DEVICE_REQUEST);
    // A refused move must leave the cartridge where it was.
    EXPECT_EQ(At(11), "CART0002");

    // Exchange: the drive's cartridge goes home as the other one comes in.
    std::vector<UCHAR> in(10, 0);
    // Transport 1 takes the cartridge from 11 to 500, and the one it displaces goes from 500 to
    // 10. The last two bytes of the input stay zero, and CART0001 keeps the turned side it got
    // from the first move.
    const USHORT words[] = {1, 11, 500, 10};
    std::memcpy(in.data(), words, 8);
    ASSERT_EQ(Control(changer_, 0x8884010, in, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(At(500), "CART0002");
    EXPECT_EQ(At(10), "CART0001/inverted");
    EXPECT_EQ(At(11), "");
}

TEST_F(Emulated, PowerCycleIsRiddenOut) {
    Start();
    ASSERT_EQ(Jukeemu("power-cycle"), 0);
    EXPECT_EQ(Control(changer_, 0x8884000, {}, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(pauses_.size(), 2u);  // two "becoming ready", then a unit attention
    // The attempts turned away while the changer was coming up did not count as initializations;
    // the one that got through did.
    EXPECT_EQ(State().initializeCount, 1);

    // An open door stops the robot: no media to the caller, at once.
    ASSERT_EQ(Jukeemu("door open"), 0);
    EXPECT_EQ(Control(changer_, 0x888400C, MoveInput(1, 10, 500, false), 0).status,
              STATUS_NO_MEDIA_IN_DEVICE);
    ASSERT_EQ(Jukeemu("door close"), 0);
    // The refused move left CART0001 in slot 10, so the same request works once the door is
    // closed.
    EXPECT_EQ(Control(changer_, 0x888400C, MoveInput(1, 10, 500, false), 0).status, STATUS_SUCCESS);
}

TEST_F(Emulated, InjectedFaults) {
    Start();
    // The fault text names the command's opcode in hex (a5 moves a cartridge, 07 initializes
    // element status) or "any", then how many commands are to fail, then how. With a count of 1 a
    // retry can succeed; a count of 5 outlasts the driver's retries.
    struct Case {
        const char* fault;
        ULONG code;
        NTSTATUS status;
        const char* sense;  // saved sense afterwards, bytes 2, 12, 13
    } cases[] = {
        {"fault a5 1 sense 4 15 1", 0x888400C, STATUS_SUCCESS, "04 15 01"},  // retried
        {"fault a5 5 sense 4 15 1", 0x888400C, STATUS_IO_DEVICE_ERROR, "04 15 01"},
        {"fault any 1 selection", 0x8884000, STATUS_DEVICE_NOT_CONNECTED, "00 00 00"},
        {"fault 07 5 unreadable", 0x8884000, STATUS_IO_DEVICE_ERROR, "00 00 00"},
        {"fault 07 1 conflict", 0x8884000, STATUS_DEVICE_BUSY, "00 00 00"},
        {"fault 07 1 sense 2 3a 0", 0x8884000, STATUS_NO_MEDIA_IN_DEVICE, "02 3A 00"},
        {"fault 07 1 srb 9 freeze", 0x8884000, STATUS_SUCCESS, "00 00 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        ASSERT_EQ(Jukeemu(c.fault), 0);
        std::vector<UCHAR> in;
        // The cases share one jukebox, so the move starts from wherever the cartridge is now. The
        // first case takes it from 10 to 500; the second finds slot 10 empty and asks for 500 to
        // 10.
        if (c.code == 0x888400C)
            in = MoveInput(1, At(10).empty() ? 500 : 10, At(10).empty() ? 10 : 500, false);
        EXPECT_EQ(Control(changer_, c.code, in, 0).status, c.status);
        // The saved sense is read after successes too: a retried error is still reported there,
        // while a command that met no sense data reads as zeros, whatever the case before it left.
        const Reply sense = Control(changer_, 0x8884024, {}, 18);
        const std::vector<UCHAR> got = {UCHAR(sense.output[2] & 0x0F), sense.output[12],
                                        sense.output[13]};
        EXPECT_EQ(Hex(got), c.sense);
        // No fault may be left for the next case. For a count of 5 this also pins the retry limit:
        // fewer attempts would leave faults behind, and a sixth would have succeeded.
        EXPECT_TRUE(State().faults.empty());
    }
    // No IRP may stay allocated, whichever way the requests ended.
    EXPECT_EQ(KernelPoolOutstanding(PoolTag("Irp ")), 0u);

    // The hardware errors and the selection time-out reached the event log.
    std::ifstream log(home_ / "eventlog/Application.jsonl");
    int hardware = 0, selection = 0;
    for (std::string line; std::getline(log, line);) {
        if (line.find("\"Changer\"") == std::string::npos) continue;
        // The log holds event numbers in decimal, so 0xC004000B is looked for as 3221487627.
        if (line.find(std::to_string(0xC004000Bu)) != std::string::npos) ++hardware;
        if (line.find(std::to_string(0xC004000Fu)) != std::string::npos) ++selection;
        // The log is JSON, where each backslash of the device name is written twice.
        EXPECT_NE(line.find("\\\\Device\\\\Changer0"), std::string::npos) << line;
    }
    // Failed attempts are logged one by one, even when a later attempt succeeds.
    EXPECT_EQ(hardware, 6);  // one retried once, one five times
    EXPECT_EQ(selection, 1);
}

// The emulator now puts block descriptors between the mode header and the page. The caller must
// still find the page at byte 4 and a descriptor length of 0 in byte 3, as if there were none.
TEST_F(Emulated, BlockDescriptorsDoNotMoveThePage) {
    JukeConfig config;
    config.blockDescriptors = true;
    Start(config);
    const Reply r = Control(changer_, 0x8884004, {}, 24);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.output[3], 0);
    EXPECT_EQ(r.output[4], 0x1D);
    EXPECT_EQ(HostWord(r.output, 10), 10);  // first slot
    EXPECT_EQ(HostWord(r.output, 12), 8);   // slot count
}

TEST_F(Emulated, ClaimedChangersAreLeftAlone) {
    // Made before Start so that it exists when the driver looks for changers; the single device
    // link found afterwards belongs to the unclaimed one.
    JukeEmulator second(1);
    JukeConfig config;
    config.target = 5;
    config.claimed = true;
    ASSERT_EQ(second.Create(config), ERROR_SUCCESS);
    Start();
    EXPECT_EQ(KernelLinks("\\DosDevices\\CHANGER").size(), 1u);
}

TEST(JukeemuCommand, RefusesWhatItCannotDo) {
    TestHome home;
    // Refusals exit with Win32 error numbers, such as 87 for an invalid parameter and 170 for
    // busy; a command line that cannot be understood exits with 1.
    struct Case {
        const char* arguments;
        int exitCode;
    } cases[] = {
        {"status", 2},           {"init slots=10", 87},
        {"init colour=red", 87}, {"init cart=10:A cart=10:B", 170},
        {"frobnicate", 1},       {"move 10 11", 232},  // nothing in 10
        {"move 99 11", 87},                            // no element 99
        {"take", 232},           {"fault zz 1 busy", 1},
        {"put C1 3", 87},
    };
    // The first four cases need a home without a changer. At "frobnicate", the first that is
    // neither status nor init, a plain init makes one for the rest; it can succeed only if the
    // refused inits left nothing behind.
    bool created = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        if (!created && std::string(c.arguments).rfind("init cart", 0) != 0 &&
            std::string(c.arguments) != "status" &&
            std::string(c.arguments).rfind("init", 0) != 0) {
            ASSERT_EQ(Jukeemu("init"), 0);
            created = true;
        }
        EXPECT_EQ(Jukeemu(c.arguments), c.exitCode);
    }
}

// init builds the whole changer or nothing, keeps an existing one unless
// asked to replace it, and numbers too large for their field are refused,
// never stored as other numbers.
TEST(JukeemuCommand, InitIsAllOrNothingAndNumbersKeepTheirValue) {
    TestHome home;
    // Gives distinct texts for a missing changer and a missing element, so neither passes for an
    // empty slot.
    auto cartridgeAt = [](WORD address) {
        JukeState s;
        if (JukeEmulator(0).Read(&s) != ERROR_SUCCESS) return std::string("no changer");
        for (const JukeElement& e : s.elements)
            if (e.address == address) return e.cartridge;
        return std::string("no element");
    };
    // Longer than a file name may be, so this replacement fails and the changer already there has
    // to survive it.
    const std::string longId(300, 'x');
    // The rows run in order on one home, so at10 carries over from row to row. 4294967306 is 2^32
    // + 10 and would become slot 10 if cut to 32 bits; 4294967297 would likewise become 1.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* says;  // on standard error; empty for none
        const char* at10;  // the cartridge in slot 10 afterwards
    } cases[] = {
        {{"init", "product=TWO\nLINES"}, 87, "cannot hold line breaks", "no changer"},
        {{"init", "cart=10:A", "cart=10:B"}, 170, "element 10 is full", "no changer"},
        {{"init", "cart=10:C1"}, 0, "", "C1"},
        {{"init", "cart=10:C2"}, 183, "exists already; init --replace makes it anew", "C1"},
        {{"init", "--replace", "cart=10:C" + longId}, 206, "File name too long", "C1"},
        {{"init", "cart=4294967306:C3", "--replace"}, 87, "bad value for cart", "C1"},
        {{"init", "--replace", "cart=10:C2"}, 0, "", "C2"},
        {{"fault", "a5", "99999999999", "busy"}, 87, "bad count 99999999999", "C2"},
        {{"put", "C4", "4294967297"}, 1, "usage", "C2"},
    };
    for (const Case& c : cases) {
        std::string line;
        // Arguments are cut to 20 characters here only to keep failure messages short.
        for (const std::string& a : c.args) line += a.substr(0, 20) + " ";
        // Passes the arguments as a list, without a shell, so the line break in the product name
        // arrives intact; the error text is captured as well.
        ProgramResult r = RunProgram("jukeemu", c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << line << r.err;
        if (*c.says) {
            EXPECT_NE(r.err.find(c.says), std::string::npos) << line << r.err;
        }
        EXPECT_EQ(cartridgeAt(10), c.at10) << line;
    }
    JukeState s;
    ASSERT_EQ(JukeEmulator(0).Read(&s), ERROR_SUCCESS);
    EXPECT_TRUE(s.faults.empty());
    // Only C2 remains: C1 went with the changer that was replaced, and the refused put added
    // nothing.
    EXPECT_EQ(s.cartridges.size(), 1u);
}

}  // namespace
