/*
 * Runs xcopy command lines through RunCommandText and checks the exit code, the printed text and
 * the files that result. SetUp makes two folders in the test home that stand for drives E: and F:,
 * MakeDocs fills the source with a tree of known old times, and Run hands back the command's code.
 * The results are read through the host file system, so names, times and contents are compared
 * without the drive mapping. Output is captured around the runs, and a capture has to be ended
 * before the next one of the same stream begins.
 */
#include "platform/xcopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>

#include "platform/errors.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "support/test_home.h"

namespace {

namespace fs = std::filesystem;

// The stream is a temporary that closes at the end of its statement, so the data is written before
// a caller goes on to set the file's times. An existing file is truncated.
void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Sets both times (in whole seconds plus a 100 ns tick) and returns them.
struct timespec SetTimes(const std::string& path, time_t atime, time_t mtime) {
    // 1200 ns is 12 ticks of 100 ns and 3400 ns is 34, so nothing is lost at NT's resolution, and
    // the two differ so that swapped times would show.
    const struct timespec times[2] = {{atime, 1200}, {mtime, 3400}};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    return times[1];
}

struct stat Stat(const std::string& path) {
    // Zeroed first, so that a failed lstat returns zeros instead of indeterminate values.
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// What the copy's times must be: the source's, to NT's 100 ns.
void ExpectSameTimes(const std::string& copy, const std::string& source) {
    const struct stat a = Stat(copy), b = Stat(source);
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec) << copy;
    EXPECT_EQ(a.st_mtim.tv_nsec / 100, b.st_mtim.tv_nsec / 100) << copy;
    EXPECT_EQ(a.st_atim.tv_sec, b.st_atim.tv_sec) << copy;
    EXPECT_EQ(a.st_atim.tv_nsec / 100, b.st_atim.tv_nsec / 100) << copy;
}

class CommandMapXcopy : public HomeTest {
  protected:
    void SetUp() override {
        e_ = home_ / "drives/E";
        f_ = home_ / "drives/F";
        fs::create_directories(e_);
        fs::create_directories(f_);
    }

    DWORD Run(const std::string& text) {
        // If the command left the code unset, the caller would compare 0xDEAD instead of an
        // indeterminate value.
        DWORD code = 0xDEAD;
        EXPECT_TRUE(RunCommandText(text, INFINITE, &code)) << text << ": " << GetLastError();
        return code;
    }

    // A DOCS tree: two levels, an empty folder, old times on everything.
    void MakeDocs() {
        Write(e_ + "/DOCS/0/0/1.BVK", "props 1");
        Write(e_ + "/DOCS/0/0/1.IMG", std::string(300000, 'x'));
        Write(e_ + "/DOCS/0/1/2.BVK", "props 2");
        fs::create_directories(e_ + "/DOCS/1/0");
        for (const char* p : {"/DOCS/0/0/1.BVK", "/DOCS/0/0/1.IMG", "/DOCS/0/1/2.BVK"})
            SetTimes(e_ + p, 1000000000, 900000000);
        // Folder times come after all files and subfolders exist, because creating an entry moves
        // its parent's modification time.
        for (const char* p : {"/DOCS/0/0", "/DOCS/0/1", "/DOCS/0", "/DOCS/1/0", "/DOCS/1", "/DOCS"})
            SetTimes(e_ + p, 1000000100, 900000100);
    }

    std::string e_, f_;
};

TEST_F(CommandMapXcopy, CopiesTheTreeKeepingTimesAndOverwrites) {
    MakeDocs();
    // An older copy there already, its name in another case: overwritten.
    Write(f_ + "/BVServer/DOCS/0/0/1.bvk", "an older copy that is longer");
    testing::internal::CaptureStdout();
    // The command holds two backslashes after E:, and the expected lines below keep both in the
    // source paths.
    EXPECT_EQ(Run("xcopy E:\\\\DOCS F:\\BVServer\\DOCS /E /I /F /V"), XCOPY_OK);
    const std::string out = testing::internal::GetCapturedStdout();
    // The copy's path is printed with the source's 1.BVK although the file on disk stays 1.bvk.
    // The empty folder 1\0 gets no line and is not counted.
    EXPECT_EQ(out,
              "E:\\\\DOCS\\0\\0\\1.BVK -> F:\\BVServer\\DOCS\\0\\0\\1.BVK\n"
              "E:\\\\DOCS\\0\\0\\1.IMG -> F:\\BVServer\\DOCS\\0\\0\\1.IMG\n"
              "E:\\\\DOCS\\0\\1\\2.BVK -> F:\\BVServer\\DOCS\\0\\1\\2.BVK\n"
              "3 File(s) copied\n");
    // Times first: reading a file below moves its access time.
    const std::string copy = f_ + "/BVServer/DOCS";
    for (const char* p : {"/0/0/1.bvk", "/0/0/1.IMG", "/0/1/2.BVK"}) {
        // Only the overwritten file has a name on F: that differs in case from its source.
        std::string source = std::string(p) == "/0/0/1.bvk" ? "/0/0/1.BVK" : p;
        ExpectSameTimes(copy + p, e_ + "/DOCS" + source);
    }
    for (const char* p : {"/0/0", "/0", "/1/0", ""}) ExpectSameTimes(copy + p, e_ + "/DOCS" + p);
    // The source's own access times stay as they were.
    EXPECT_EQ(Stat(e_ + "/DOCS/0/0/1.IMG").st_atim.tv_sec, 1000000000);
    // Listing a folder can move its access time just as reading a file can, so a folder is checked
    // too.
    EXPECT_EQ(Stat(e_ + "/DOCS/0").st_atim.tv_sec, 1000000100);
    // The older text had 28 bytes and the new one has 7, so an overwrite that did not truncate
    // would leave a tail here.
    EXPECT_EQ(Slurp(copy + "/0/0/1.bvk"), "props 1");
    // On a case-sensitive host a second file beside 1.bvk would show up here.
    EXPECT_FALSE(fs::exists(copy + "/0/0/1.BVK"));
    EXPECT_EQ(Slurp(copy + "/0/0/1.IMG"), std::string(300000, 'x'));
    EXPECT_TRUE(fs::is_directory(copy + "/1/0"));
}

TEST_F(CommandMapXcopy, SwitchesChooseWhatIsCopied) {
    MakeDocs();
    Write(e_ + "/DOCS/top.txt", "top");
    struct Case {
        const char* switches;
        // Whether top.txt, 0/0/1.BVK and the empty folder 1/0 must exist in the copy. With /S the
        // first two do and 1/0 does not; only /E brings it along.
        bool files, sub, empty;
    } cases[] = {
        {"", true, false, false},
        {"/S", true, true, false},
        {"/E", true, true, true},
    };
    int n = 0;
    for (const Case& k : cases) {
        // A folder for each case (copy0, copy1, copy2), so that files from an earlier case cannot
        // affect a later one.
        const std::string to = "copy" + std::to_string(n++);
        testing::internal::CaptureStdout();
        EXPECT_EQ(Run("xcopy E:\\DOCS F:\\" + to + " /I " + k.switches), XCOPY_OK) << k.switches;
        // The text is not needed, but the capture must end before the next pass starts another.
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(fs::exists(f_ + "/" + to + "/top.txt"), k.files) << k.switches;
        EXPECT_EQ(fs::exists(f_ + "/" + to + "/0/0/1.BVK"), k.sub) << k.switches;
        EXPECT_EQ(fs::exists(f_ + "/" + to + "/1/0"), k.empty) << k.switches;
    }
}

TEST_F(CommandMapXcopy, OneFileGoesToItsNameOrIntoAFolder) {
    Write(e_ + "/BVTQVOL.CFG", std::string(2012, 'r'));
    SetTimes(e_ + "/BVTQVOL.CFG", 1100000000, 1000000000);
    Write(f_ + "/BVTQVOL.CFG", "old");
    testing::internal::CaptureStdout();
    // Here the target is an existing file, which is replaced even with /E and /I given, and the
    // command goes through cmd /c.
    EXPECT_EQ(Run("cmd /c xcopy E:\\\\BVTQVOL.CFG F:\\\\BVTQVOL.CFG /E /I /F /V"), XCOPY_OK);
    // Neither Saved nor Deeper exists, so Saved is created and Deeper becomes the name of the
    // file.
    EXPECT_EQ(Run("xcopy E:\\BVTQVOL.CFG F:\\Saved\\Deeper"), XCOPY_OK);
    fs::create_directories(f_ + "/Folder");
    // The target is now an existing folder, so the file goes inside it under its own name.
    EXPECT_EQ(Run("xcopy E:\\BVTQVOL.CFG F:\\Folder"), XCOPY_OK);
    testing::internal::GetCapturedStdout();
    for (const char* p : {"/BVTQVOL.CFG", "/Saved/Deeper", "/Folder/BVTQVOL.CFG"}) {
        ExpectSameTimes(f_ + p, e_ + "/BVTQVOL.CFG");
        EXPECT_EQ(Slurp(f_ + p), std::string(2012, 'r')) << p;
    }
}

TEST_F(CommandMapXcopy, AnAwkwardFolderNameIsOneArgument) {
    // NT names hold no quotes; the interpreter's characters they may.
    const std::string name = "a;b $(touch pwned) & c'd";
    Write(e_ + "/" + name + "/f.txt", "data");
    const std::string text = "xcopy " + QuoteCommandArgument("E:\\" + name) + " " +
                             QuoteCommandArgument("F:\\" + name) + " /E /I";
    testing::internal::CaptureStdout();
    EXPECT_EQ(Run(text), XCOPY_OK) << text;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(Slurp(f_ + "/" + name + "/f.txt"), "data");
    // An interpreter that expanded the $(...) part would have created this file in the current
    // directory.
    EXPECT_FALSE(fs::exists("pwned"));
    // Exactly one entry on F: shows that the name was not split at a space, semicolon or ampersand
    // into several targets.
    EXPECT_EQ(std::distance(fs::directory_iterator(f_), fs::directory_iterator()), 1);
}

TEST_F(CommandMapXcopy, FailuresEndWithXcopysCodes) {
    MakeDocs();
    fs::create_symlink("/etc", e_ + "/DOCS/0/link");
    // In order: a missing source, no destination, a third path, the switch /Z, a destination that
    // climbs above the drive's root, and a tree that holds a link.
    struct Case {
        const char* text;
        DWORD code;
    } cases[] = {
        {"xcopy E:\\NOWHERE F:\\X /E", XCOPY_INIT_ERROR},
        {"xcopy E:\\DOCS", XCOPY_INIT_ERROR},
        {"xcopy E:\\DOCS F:\\X Y:\\Z", XCOPY_INIT_ERROR},
        {"xcopy E:\\DOCS F:\\X /Z", XCOPY_INIT_ERROR},
        {"xcopy E:\\DOCS F:\\..\\..\\X /E", XCOPY_INIT_ERROR},
        // A link in the tree is never followed out of the drive.
        {"xcopy E:\\DOCS F:\\X /E", XCOPY_WRITE_ERROR},
    };
    for (const Case& k : cases) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(Run(k.text), k.code) << k.text;
        testing::internal::GetCapturedStdout();
        EXPECT_NE(testing::internal::GetCapturedStderr(), "") << k.text;
    }
    // fs::exists follows links, so a copied link to /etc would count as present as well.
    EXPECT_FALSE(fs::exists(f_ + "/X/0/link"));
}

TEST_F(CommandMapXcopy, ADriveWithoutRoomEndsWithCode4) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tessard\\Platform\\DriveQuota", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The limit is stored as text, and sizeof counts its terminator. The 300000-byte 1.IMG from
    // MakeDocs alone exceeds these 65536 bytes.
    const char quota[] = "65536";
    ASSERT_EQ(RegSetValueExA(key, "F:", 0, REG_SZ, reinterpret_cast<const BYTE*>(quota), sizeof quota),
              ERROR_SUCCESS);
    RegCloseKey(key);
    MakeDocs();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(Run("xcopy E:\\DOCS F:\\DOCS /E /I"), XCOPY_INIT_ERROR);
    testing::internal::GetCapturedStdout();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Insufficient disk space"),
              std::string::npos);
}

}  // namespace
