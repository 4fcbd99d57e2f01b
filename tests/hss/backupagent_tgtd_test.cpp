// ctest-labels: peer
// ctest-lock: port3260
// The backup agent's tape target on an outside SSC tape: Debian's tgtd
// serving a tape image over iSCSI on loopback. Two volumes of one request
// go onto the tape, the second appended; each set read back with tqtape and
// listed by GNU tar shows the volume's files with their sizes and times.
#include <fcntl.h>
#include <sys/stat.h>

#include "backup_fixture.h"
#include "support/program_runner.h"
#include "support/tape_support.h"
#include "support/tgtd.h"

namespace {

namespace fs = std::filesystem;

constexpr char kTarget[] = "iqn.2026-12.test:agenttape";
constexpr char kTgtimg[] = "/usr/sbin/tgtimg";
constexpr time_t kFileTime = 900000000;  // 1998-07-09 16:00:00 UTC

// Each test gets its own tape image under the fixture's home directory and a tgtd that serves it.
// The agent and tqtape both reach that tape through the setting made at the end of SetUp.
class BackupToTapePeer : public BackupOnFixedDisksTest {
  protected:
    void SetUp() override {
        // The check comes before the base SetUp because GTEST_SKIP returns from this function, so
        // a machine without tgtd sets up no fixture.
        if (!TgtdPeer::Installed())
            GTEST_SKIP()
                << "tgtd is not installed (Debian package tgt; scripts/bootstrap installs it)";
        BackupOnFixedDisksTest::SetUp();
        const std::string image = home_ / "tape.img";
        ASSERT_EQ(RunTool({kTgtimg, "--op", "new", "--device-type", "tape", "--barcode=AGNT01",
                           "--size=32", "--type=data", "--file=" + image},
                          tgtd_.log()),
                  0);
        ASSERT_TRUE(tgtd_.Start(kTarget)) << "tgtd did not start:\n" << Slurp(tgtd_.log());
        // The unit's backing store is the image made above, so that step must come first. The unit
        // is number 1 because tgtd keeps LUN 0 for its controller; the URL below must name the
        // same number.
        ASSERT_EQ(tgtd_.AddUnit(
                      1, {"--device-type", "tape", "--bstype", "ssc", "--backing-store=" + image}),
                  0)
            << Slurp(tgtd_.log());
        SetTapeSetting(tgtd_.Url(kTarget, 1));
    }
    static void Write(const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(path).parent_path());
        // The stream is a temporary, closed at the end of this statement. Were it still open, a
        // later flush would overwrite the times set below.
        std::ofstream(path, std::ios::binary) << text;
        const struct timespec times[2] = {{kFileTime, 0}, {kFileTime, 0}};
        EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }
    // Set n of the tape as GNU tar lists it.
    std::string Listed(int n) {
        const std::string archive = home_ / ("set" + std::to_string(n) + ".tar");
        const ProgramResult r = RunProgram("tqtape", {"extract", std::to_string(n), "-"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // The archive goes through a file because tar is given a path; binary mode keeps its bytes
        // as tqtape put them out.
        std::ofstream(archive, std::ios::binary) << r.out;
        const ProgramResult listed = RunPeer("tar", {"-tvf", archive});
        EXPECT_EQ(listed.exitCode, 0) << listed.err;
        return listed.out;
    }
    // Initialized after the base class constructor but before SetUp, so home_ must already hold
    // its value by then.
    TgtdPeer tgtd_{home_ / "tgtd.log"};
};

TEST_P(BackupToTapePeer, BackupAgentWritesTwoVolumesOntoTheIscsiTape) {
    StartMigrator(2);
    OnDisk("VOL003", &g_);
    OnDisk("VOL004", &h_);
    Write(HostRoot(&g_) + "/DOCS/0/0/1.IMG", std::string(40000, 'g'));
    Write(HostRoot(&g_) + "/MODDOCS/2.BVK", "changed");
    Write(HostRoot(&h_) + "/DOCS/0/0/1.IMG", std::string(60000, 'h'));
    Agent* agent = nullptr;
    ASSERT_EQ(Run(AGENT_TYPE_BACKUP,
                  "Wait\tTarget\tVolsetName\tVolName\r\n1\t3\tPrimary\tVOL003\r\n"
                  "\t\tPrimary\tVOL004\r\n",
                  &agent),
              0u)
        << Slurp(tgtd_.log());
    EXPECT_EQ(ProgressRows(agent, {"State", "Status", "TapeLabel"}),
              "2\t0\tVOL003 [Primary]\r\n2\t0\tVOL004 [Primary]\r\n");
    const ProgramResult sets = RunProgram("tqtape", {"list"});
    EXPECT_EQ(sets.out, "Set 1: VOL003 [Primary]\nSet 2: VOL004 [Primary]\n") << sets.err;
    // tar prints times in the local zone, so this must precede Listed for kFileTime to show as
    // 16:00.
    setenv("TZ", "UTC", 1);
    const std::string first = Listed(1);
    // The space before each size pins the whole number: " 7 " matches the seven bytes of "changed"
    // but not 17.
    for (const char* entry : {" 40000 1998-07-09 16:00 DOCS/0/0/1.IMG\n",
                              " 7 1998-07-09 16:00 MODDOCS/2.BVK\n", " DOCS/BVTQVOL.CFG\n"})
        EXPECT_NE(first.find(entry), std::string::npos) << entry << "\n" << first;
    const std::string second = Listed(2);
    EXPECT_NE(second.find(" 60000 1998-07-09 16:00 DOCS/0/0/1.IMG\n"), std::string::npos) << second;
    // Only VOL003 was given this file, so finding it here would mean the sets were mixed.
    EXPECT_EQ(second.find("MODDOCS/2.BVK"), std::string::npos) << second;
}

INSTANTIATE_TEST_SUITE_P(BackupAgent, BackupToTapePeer, ::testing::Values(Backend::Sqlite),
                         BackendName);

}  // namespace
