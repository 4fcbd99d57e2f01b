/*
 * Runs ntbackup command lines and the tqtape program against a small drive E built in the test
 * home, and checks what ends up on the tape. Each test backs folders up through Backup, which
 * returns the exit code and keeps the error text, then reads the sets back through TqTape or
 * straight from the set files. The fixture's files are the shared input, so the expected sizes,
 * times and contents follow from SetUp. Without /a a backup replaces the sets already there, so
 * the order of the commands decides which sets a test finds.
 */
#include "platform/tape.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/errors.h"
#include "platform/process.h"
#include "support/program_runner.h"
#include "support/test_home.h"
#include "support/tape_support.h"

namespace {

namespace fs = std::filesystem;

// The parent folders are made first because ofstream does not create them; the temporary stream
// closes at the end of the statement, so the file is complete on return.
void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class TapeTest : public HomeTest {
  protected:
    void SetUp() override {
        e_ = home_ / "drives/E";
        Write(e_ + "/MODDOCS/5.BVK", "modified");
        Write(e_ + "/DOCS/0/0/1.BVK", "props 1");
        Write(e_ + "/DOCS/0/0/1.IMG", std::string(40000, 'i'));
        Write(e_ + "/DOCS/BVTQVOL.CFG", std::string(2012, 'c'));
        // The first entry is the access time, the second the modification time. They differ, so
        // the checks on the modification time cannot pass with the access time; 946684800 is
        // midnight UTC and 43200 seconds more is noon.
        const struct timespec times[2] = {{1000000000, 0}, {946728000, 0}};  // 2000-01-01 12:00
        utimensat(AT_FDCWD, (e_ + "/DOCS/0/0/1.IMG").c_str(), times, 0);
    }

    DWORD Backup(const std::string& text) { return RunCaught(text, &stderr_); }

    std::string TqTape(const std::vector<std::string>& args, DWORD* code) {
        const ProgramResult r = RunProgram("tqtape", args);
        *code = static_cast<DWORD>(r.exitCode);
        return r.out;
    }

    std::string e_, stderr_;
};

TEST_F(TapeTest, SetsAreWrittenAppendedAndReadBack) {
    // The doubled backslashes survive into the command text here, while the next command has
    // single ones, so both spellings of a path must work.
    ASSERT_EQ(Backup("ntbackup backup E:\\\\MODDOCS E:\\\\DOCS /d VOL001"), 0u) << stderr_;
    ASSERT_EQ(Backup("ntbackup backup E:\\DOCS /a /d VOL002"), 0u) << stderr_;
    // Each set is one archive of whole 10240-byte records.
    for (const char* set : {"set0001.tar", "set0002.tar"}) {
        const auto size = fs::file_size(home_ / ("tape/" + std::string(set)));
        EXPECT_GT(size, 0u) << set;
        EXPECT_EQ(size % TAPE_RECORD_BYTES, 0u) << set;
    }
    DWORD code = 0xDEAD;
    EXPECT_EQ(TqTape({"list"}, &code), "Set 1: VOL001\nSet 2: VOL002\n");
    EXPECT_EQ(code, 0u);

    // tar itself reads the set: the label, the folders under their names,
    // sizes and times.
    std::ofstream(home_ / "set1.tar", std::ios::binary) << TqTape({"extract", "1", "-"}, &code);
    ASSERT_EQ(code, 0u);
    // tar prints local times; UTC makes 946728000 read as 12:00 on any machine.
    setenv("TZ", "UTC", 1);
    const ProgramResult tar = RunPeer("tar", {"-tvf", home_ / "set1.tar"});
    EXPECT_EQ(tar.exitCode, 0) << tar.err;
    const std::string& listing = tar.out;
    EXPECT_NE(listing.find("VOL001--Volume Header--"), std::string::npos) << listing;
    EXPECT_NE(listing.find("40000 2000-01-01 12:00 DOCS/0/0/1.IMG"), std::string::npos) << listing;
    EXPECT_NE(listing.find("MODDOCS/5.BVK"), std::string::npos) << listing;
    // Set 2 holds DOCS alone, so a listing that ignored the set number would show MODDOCS here.
    EXPECT_EQ(TqTape({"list", "2"}, &code).find("MODDOCS"), std::string::npos);

    const std::string into = home_ / "restored";
    fs::create_directories(into);
    TqTape({"extract", "1", into}, &code);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(Slurp(into + "/DOCS/0/0/1.IMG"), std::string(40000, 'i'));
    EXPECT_EQ(Slurp(into + "/MODDOCS/5.BVK"), "modified");
    struct stat st;
    ASSERT_EQ(stat((into + "/DOCS/0/0/1.IMG").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 946728000);

    // No third set: ERROR_NOT_FOUND, which a process ends with as 255.
    TqTape({"extract", "3", into}, &code);
    EXPECT_EQ(code, 255u);
}

TEST_F(TapeTest, WithoutAppendTheTapeStartsAnew) {
    ASSERT_EQ(Backup("ntbackup backup E:\\DOCS /d FIRST"), 0u);
    ASSERT_EQ(Backup("ntbackup backup E:\\DOCS /a /d SECOND"), 0u);
    ASSERT_EQ(Backup("ntbackup backup E:\\MODDOCS /d THIRD"), 0u);
    DWORD code = 0;
    EXPECT_EQ(TqTape({"list"}, &code), "Set 1: THIRD\n");
}

TEST_F(TapeTest, AFailedBackupLeavesTheTapeAsItWas) {
    ASSERT_EQ(Backup("ntbackup backup E:\\DOCS /d KEPT"), 0u);
    const std::string before = Slurp(home_ / "tape/set0001.tar");
    // None of these commands has /a, so any that got through would replace KEPT; each must fail
    // with the old set intact.
    struct Case {
        const char* text;
        DWORD code;
    } cases[] = {
        {"ntbackup backup E:\\NOWHERE /d LOST", ERROR_PATH_NOT_FOUND},
        {"ntbackup backup E:\\DOCS\\0\\0\\1.IMG /d LOST", ERROR_PATH_NOT_FOUND},
        {"ntbackup backup /d LOST", ERROR_INVALID_PARAMETER},
        {"ntbackup restore E:\\DOCS", ERROR_INVALID_PARAMETER},
        {"ntbackup backup E:\\DOCS /x /d LOST", ERROR_INVALID_PARAMETER},
        {"ntbackup backup E:\\DOCS /d", ERROR_INVALID_PARAMETER},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(Backup(k.text), k.code) << k.text;
        EXPECT_NE(stderr_, "") << k.text;
    }
    const std::string long_label(100, 'L');
    EXPECT_EQ(Backup("ntbackup backup E:\\DOCS /d " + long_label), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Slurp(home_ / "tape/set0001.tar"), before);
    EXPECT_FALSE(fs::exists(home_ / "tape/set0002.tar"));
    EXPECT_FALSE(fs::exists(home_ / "tape/set.part"));
}

TEST_F(TapeTest, AnAwkwardLabelAndFolderArriveWhole) {
    // A shell given this text would split it at the semicolon and run the touch commands, and the
    // pwned files looked for below would exist.
    const std::string label = "x;$(touch pwned) `id` \"q\" & y";
    const std::string folder = "E:\\B V;$(touch pwned2)\\DOCS";
    Write(e_ + "/B V;$(touch pwned2)/DOCS/f.txt", "f");
    std::string text;
    ASSERT_EQ(FormatCommandMessage("ntbackup backup %1 /d %2", {{folder}, {label}}, 600, &text),
              ERROR_SUCCESS);
    ASSERT_EQ(Backup(text), 0u) << text << "\n" << stderr_;
    DWORD code = 0;
    EXPECT_EQ(TqTape({"list"}, &code), "Set 1: " + label + "\n");
    EXPECT_NE(TqTape({"list", "1"}, &code).find("DOCS/f.txt"), std::string::npos);
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists("pwned2"));
}

TEST_F(TapeTest, TheSettingNamesTheTape) {
    const std::string folder = home_ / "other tape";
    SetTapeSetting(folder);
    EXPECT_EQ(ConfiguredTapeName(), folder);
    ASSERT_EQ(Backup("ntbackup backup E:\\DOCS /d ELSEWHERE"), 0u);
    EXPECT_TRUE(fs::exists(folder + "/set0001.tar"));
    // The default tape folder must not appear beside the configured one.
    EXPECT_FALSE(fs::exists(home_ / "tape"));
    DWORD code = 0;
    EXPECT_EQ(TqTape({"--tape", folder, "list"}, &code), "Set 1: ELSEWHERE\n");
    EXPECT_EQ(TqTape({"list"}, &code), "Set 1: ELSEWHERE\n");
}

}  // namespace
