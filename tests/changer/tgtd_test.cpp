// ctest-labels: peer
// ctest-lock: port3260
// The same driver and host against an outside medium changer: Debian's tgtd
// over iSCSI on loopback, started and killed by the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>
#include <cstring>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <thread>

#include "changer/changer.h"
#include "ioctl_calls.h"
#include "platform/devices.h"
#include "platform/errors.h"
#include "support/program_runner.h"
#include "support/test_home.h"
#include "support/tgtd.h"
#include "support/tshark.h"

namespace {

constexpr char kTarget[] = "iqn.2026-12.test:jukebox";

class Tgtd : public HomeTest {
  protected:
    void SetUp() override {
        if (!TgtdPeer::Installed())
            GTEST_SKIP()
                << "tgtd is not installed (Debian package tgt; scripts/bootstrap installs it)";
        ASSERT_TRUE(tgtd_.Start(kTarget)) << "tgtd did not start:\n" << Slurp(tgtd_.log());
        const std::string media = home_ / "media";
        ::mkdir(media.c_str(), 0700);
        ASSERT_TRUE(tgtd_.AddJukebox(media)) << Slurp(tgtd_.log());
    }
    // Starts the changer host on the target; not started when it did not
    // come up.
    ChildProcess StartHost() {
        return StartChangerHost(ProgramPath("changer"), tgtd_.Url(kTarget, 1), home_ / "host.log");
    }
    static int StopHost(ChildProcess& host) { return StopChangerHost(host); }
    TgtdPeer tgtd_{home_ / "tgtd.log"};
};

std::string SenseOf(HANDLE h) {
    IoctlResult r = SendIoctl(h, IOCTL_CHANGER_SENSE_DATA, {}, 18);
    if (!r.ok || r.output.size() != 18) return "none";
    char text[16];
    std::snprintf(text, sizeof text, "%X/%02X/%02X", r.output[2] & 0x0F, r.output[12],
                  r.output[13]);
    return text;
}

TEST_F(Tgtd, DriverRunsTheServersSequenceOverIscsi) {
    ChildProcess host = StartHost();
    ASSERT_TRUE(host.Started()) << "see " << home_ / "host.log";

    HANDLE h = DeviceCreateFile("\\\\.\\CHANGER0", GENERIC_READ, 0, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_TRUE(SendIoctl(h, IOCTL_CHANGER_INITIALIZE_ELEMENT_STATUS, {}, 0).ok);

    // tgtd puts a block descriptor before the page; the sizing still reads right.
    IoctlResult r = SendIoctl(h, IOCTL_CHANGER_ELEMENT_ADDRESSES, {}, 24);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.output.size(), 24u);
    EXPECT_EQ(r.output[3], 0);
    EXPECT_EQ(r.output[4], 0x1D);
    WORD words[8];
    std::memcpy(words, r.output.data() + 6, sizeof words);
    EXPECT_EQ(std::vector<WORD>(words, words + 8),
              (std::vector<WORD>{1, 1, 10, 8, 100, 1, 500, 2}));
    r = SendIoctl(h, IOCTL_CHANGER_CAPABILITIES, {}, 20);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.output[4] & 0x3F, 0x1F);

    r = SendIoctl(h, IOCTL_CHANGER_ELEMENT_STATUS, ElementStatusInput(2, 10), 100);
    ASSERT_TRUE(r.ok) << r.error;
    WORD address;
    std::memcpy(&address, r.output.data() + 16, 2);
    EXPECT_EQ(address, 10);
    EXPECT_EQ(r.output[18] & 0x01, 0x01);  // full

    ASSERT_TRUE(SendIoctl(h, IOCTL_CHANGER_MOVE_MEDIUM, MoveInput(10, 500), 0).ok) << SenseOf(h);
    r = SendIoctl(h, IOCTL_CHANGER_ELEMENT_STATUS, ElementStatusInput(4, 500), 100);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.output[18] & 0x01, 0x01);
    r = SendIoctl(h, IOCTL_CHANGER_ELEMENT_STATUS, ElementStatusInput(2, 10), 100);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.output[18] & 0x01, 0x00);
    ASSERT_TRUE(SendIoctl(h, IOCTL_CHANGER_MOVE_MEDIUM, MoveInput(500, 10), 0).ok);

    r = SendIoctl(h, IOCTL_CHANGER_MOVE_MEDIUM, MoveInput(11, 500), 0);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, ERROR_INVALID_FUNCTION);
    EXPECT_EQ(SenseOf(h), "5/3B/0E");
    EXPECT_TRUE(SendIoctl(h, IOCTL_CHANGER_MOVE_MEDIUM, MoveInput(10, 11), 0).ok);
    // Into a full element.
    EXPECT_FALSE(SendIoctl(h, IOCTL_CHANGER_MOVE_MEDIUM, MoveInput(11, 12), 0).ok);
    EXPECT_EQ(SenseOf(h), "5/3B/0D");
    EXPECT_TRUE(SendIoctl(h, IOCTL_CHANGER_MOVE_MEDIUM, MoveInput(11, 10), 0).ok);

    r = SendIoctl(h, IOCTL_CHANGER_TRANSPORT_GEOMETRY, {}, 14);
    ASSERT_TRUE(r.ok) << r.error << " " << SenseOf(h);
    EXPECT_EQ(r.output[4] & 0x3F, 0x1E);

    // tgtd's changer has no front-panel lock: each refusal reaches the caller
    // with its sense, so nobody is told the panel is locked or unlocked.
    r = SendIoctl(h, IOCTL_CHANGER_MEDIA_REMOVAL, {1, 0, 0, 0}, 0);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, ERROR_INVALID_FUNCTION);
    EXPECT_EQ(SenseOf(h), "5/20/00");
    r = SendIoctl(h, IOCTL_CHANGER_MEDIA_REMOVAL, {0, 0, 0, 0}, 0);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(SenseOf(h), "5/20/00");

    CloseHandle(h);
    EXPECT_EQ(StopHost(host), 0);
}

// The processor time a process has used, in seconds (user and system).
double ProcessorSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields 14 and 15, counted after the command's closing parenthesis.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stoull(field);
        if (i == 15) system = std::stoull(field);
    }
    return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

// The changer's target dies under the host: requests fail as a device that
// is not ready, in time, the host does not spin, and once the target is back
// the next request reaches it.
TEST_F(Tgtd, ADeadTargetFailsRequestsInTimeAndABackOneServesAgain) {
    ChildProcess host = StartHost();
    ASSERT_TRUE(host.Started()) << "see " << home_ / "host.log";
    HANDLE h = DeviceCreateFile("\\\\.\\CHANGER0", GENERIC_READ, 0, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    auto status = [&] {
        auto request = std::async(std::launch::async, [&] {
            return SendIoctl(h, IOCTL_CHANGER_ELEMENT_STATUS, ElementStatusInput(2, 10), 100);
        });
        // Bounded: a request still waiting is ended with the host.
        if (request.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the request did not end";
            host.Stop(SIGKILL);
        }
        return request.get();
    };
    ASSERT_TRUE(status().ok);

    tgtd_.Kill();
    const double before = ProcessorSeconds(host.Pid());
    for (int i = 0; i < 2; ++i) {
        const IoctlResult r = status();
        EXPECT_FALSE(r.ok) << i;
        EXPECT_EQ(r.error, ERROR_NOT_READY) << i;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(ProcessorSeconds(host.Pid()) - before, 0.5);

    ASSERT_TRUE(tgtd_.Start(kTarget)) << Slurp(tgtd_.log());
    ASSERT_TRUE(tgtd_.AddJukebox(home_ / "media")) << Slurp(tgtd_.log());
    const IoctlResult back = status();
    EXPECT_TRUE(back.ok) << back.error;
    CloseHandle(h);
    EXPECT_EQ(StopHost(host), 0);
}

std::vector<BYTE> MoveInput(WORD from, WORD to, bool invert) {
    std::vector<BYTE> in = ::MoveInput(from, to);
    in[6] = invert ? 1 : 0;
    return in;
}

// What the driver sends, as an outside decoder reads it off the wire:
// tshark decodes the iSCSI traffic live and prints the medium-changer
// commands it sees.
TEST_F(Tgtd, CdbsOnTheWireDecodeAsSent) {
    TsharkCapture tshark(home_.path(), "tcp port 3260",
                         {"-Y",
                          "(scsi_smc.opcode == 0xa5 && scsi_smc.sa) || (scsi_smc.opcode == 0xb8 && "
                          "scsi_smc.allocation_length)",
                          "-T",
                          "fields",
                          "-E",
                          "separator=,",
                          "-e",
                          "scsi_smc.opcode",
                          "-e",
                          "scsi_smc.mta",
                          "-e",
                          "scsi_smc.sa",
                          "-e",
                          "scsi_smc.da",
                          "-e",
                          "scsi_smc.invert",
                          "-e",
                          "scsi_smc.element_type_code",
                          "-e",
                          "scsi_smc.starting_element_address",
                          "-e",
                          "scsi_smc.number_of_elements",
                          "-e",
                          "scsi_smc.allocation_length"});
    if (tshark.state() == TsharkCapture::State::kNotInstalled)
        GTEST_SKIP() << "tshark is not installed";
    // Only a capture the system refuses is a reason to skip; anything else
    // (a refused option, a field it does not know) is this test's fault.
    if (tshark.state() == TsharkCapture::State::kRefused)
        GTEST_SKIP() << "tshark may not capture on the loopback interface here: " << tshark.said();
    ASSERT_EQ(tshark.state(), TsharkCapture::State::kCapturing)
        << "tshark did not start its capture: " << tshark.said();

    ChildProcess host = StartHost();
    ASSERT_TRUE(host.Started());
    HANDLE h = DeviceCreateFile("\\\\.\\CHANGER0", GENERIC_READ, 0, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(SendIoctl(h, IOCTL_CHANGER_ELEMENT_STATUS, ElementStatusInput(2, 10), 100).ok);
    EXPECT_TRUE(SendIoctl(h, IOCTL_CHANGER_MOVE_MEDIUM, MoveInput(10, 501, true), 0).ok);
    EXPECT_TRUE(SendIoctl(h, IOCTL_CHANGER_MOVE_MEDIUM, MoveInput(501, 10, true), 0).ok);
    CloseHandle(h);
    EXPECT_EQ(StopHost(host), 0);

    std::vector<std::string> lines;
    for (std::string line; lines.size() < 3 && tshark.ReadLine(&line);) lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"0xb8,,,,,2,10,1,100", "0xa5,1,10,501,1,,,,",
                                               "0xa5,1,501,10,1,,,,"}));
}

}  // namespace
