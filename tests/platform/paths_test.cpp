/*
 * Builds a small tree of drive folders, links and one registry mapping below the test's home, then
 * checks which Linux path, or which error, each NT name gives there. Most tests call
 * TranslateNtPath and read the fields of the TranslatedPath it fills, which are only examined
 * after success. Several change the tree, a drive's link or the registry between two calls,
 * because a result kept from the first call must not hide the change. The wildcard test stands
 * apart and works on plain strings.
 */
#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/home.h"
#include "platform/registry.h"
#include "support/program_runner.h"
#include "support/test_home.h"

namespace {

// The drives differ so that each gives its own outcome: C holds mixed-case names, E is empty, F
// exists only as a registry value and G is a link with nothing behind it. H is not created, which
// makes it an unknown drive (ERROR_PATH_NOT_FOUND), whereas G is a drive that is not ready.
class PathsTest : public HomeTest {
  protected:
    void SetUp() override {
        mkdir((home_ / "drives").c_str(), 0755);
        mkdir((home_ / "drives/C").c_str(), 0755);
        mkdir((home_ / "drives/C/BVServer").c_str(), 0755);
        mkdir((home_ / "drives/C/BVServer/Sub").c_str(), 0755);
        std::ofstream(home_ / "drives/C/BVServer/Sub/file.txt") << "x";
        mkdir((home_ / "drives/E").c_str(), 0755);
        mkdir((home_ / "mapped").c_str(), 0755);
        mkdir((home_ / "outside").c_str(), 0755);
        // Three links for one rule: "out" leaves the drive and is refused although its target is
        // still below the home, "in" stays inside and is followed, and "dangling" points inside
        // but at nothing, which is refused as well.
        symlink((home_ / "outside").c_str(), (home_ / "drives/C/out").c_str());
        symlink((home_ / "drives/C/BVServer").c_str(), (home_ / "drives/C/in").c_str());
        symlink((home_ / "drives/C/nowhere").c_str(), (home_ / "drives/C/dangling").c_str());
        symlink((home_ / "media/none").c_str(), (home_ / "drives/G").c_str());
        HKEY key;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tessard\\Platform\\DosDevices", 0,
                                  nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const std::string mapped = home_ / "mapped";
        // The value is named in lower case while the tests ask for F:, so drive letters must match
        // without regard to case. The size counts the closing NUL, which REG_SZ data includes.
        ASSERT_EQ(
            RegSetValueExA(key, "f:", 0, REG_SZ, reinterpret_cast<const BYTE*>(mapped.c_str()),
                           static_cast<DWORD>(mapped.size() + 1)),
            ERROR_SUCCESS);
        RegCloseKey(key);
    }
};

TEST_F(PathsTest, TranslatesNtPaths) {
    const std::string c = home_ / "drives/C";
    // Names without a drive land on C. Parts that exist take the spelling on disk and a new last
    // part keeps the caller's: C:\BVSERVER\NewName.TXT gives BVServer/NewName.TXT. A ".." may not
    // pass the top of the drive, so in C:\BVServer\..\..\E the second one is refused, though drive
    // E exists.
    struct Case {
        const char* nt;
        DWORD error;
        std::string path;  // expected Linux path when error is 0
        bool exists;
        bool parent_exists;
    } cases[] = {
        {"\\BVServer", 0, c + "/BVServer", true, true},
        {"\\BVSERVER", 0, c + "/BVServer", true, true},
        {"c:\\bvserver\\", 0, c + "/BVServer", true, true},
        {"C:/BVServer/sub/FILE.TXT", 0, c + "/BVServer/Sub/file.txt", true, true},
        {"BVServer\\Sub", 0, c + "/BVServer/Sub", true, true},
        {"C:\\BVSERVER\\NewName.TXT", 0, c + "/BVServer/NewName.TXT", false, true},
        {"C:\\Missing\\NewName.TXT", 0, c + "/Missing/NewName.TXT", false, false},
        {"C:\\BVServer\\Sub\\file.txt\\x", 0, c + "/BVServer/Sub/file.txt/x", false, false},
        {"C:\\BVServer\\..\\BVServer\\.\\Sub", 0, c + "/BVServer/Sub", true, true},
        {"C:\\in\\SUB", 0, c + "/in/Sub", true, true},  // a link inside the drive
        {"C:\\", 0, c, true, true},
        {"E:\\new", 0, home_ / "drives/E/new", false, true},
        {"F:\\x", 0, home_ / "mapped/x", false, true},
        {"C:\\..\\drives", ERROR_ACCESS_DENIED, "", false, false},
        {"C:\\BVServer\\..\\..\\E", ERROR_ACCESS_DENIED, "", false, false},
        {"C:\\out", ERROR_ACCESS_DENIED, "", false, false},
        {"C:\\OUT\\x", ERROR_ACCESS_DENIED, "", false, false},
        {"C:\\dangling", ERROR_ACCESS_DENIED, "", false, false},
        {"C:\\a<b", ERROR_INVALID_NAME, "", false, false},
        {"C:\\a\\b?", ERROR_INVALID_NAME, "", false, false},
        {"H:\\x", ERROR_PATH_NOT_FOUND, "", false, false},
        {"G:\\x", ERROR_NOT_READY, "", false, false},
        {"\\\\OTHERHOST\\share\\x", ERROR_BAD_NETPATH, "", false, false},
        {"\\\\OTHERHOST\\pipe\\x", ERROR_BAD_NETPATH, "", false, false},
        {"/etc/passwd", ERROR_ACCESS_DENIED, "", false, false},
    };
    for (const Case& k : cases) {
        TranslatedPath t;
        DWORD e = TranslateNtPath(k.nt, &t);
        EXPECT_EQ(e, k.error) << k.nt;
        if (e != ERROR_SUCCESS || k.error != ERROR_SUCCESS) continue;
        EXPECT_EQ(t.kind, NtPathKind::kFile) << k.nt;
        if (k.exists || k.parent_exists) {
            EXPECT_EQ(t.path, k.path) << k.nt;
        }
        EXPECT_EQ(t.exists, k.exists) << k.nt;
        EXPECT_EQ(t.parentExists, k.parent_exists) << k.nt;
    }
}

TEST_F(PathsTest, NewNamesKeepTheirCase) {
    TranslatedPath t;
    ASSERT_EQ(TranslateNtPath("c:\\bvserver\\MixedCase.Dat", &t), ERROR_SUCCESS);
    EXPECT_EQ(t.leaf, "MixedCase.Dat");
    EXPECT_EQ(t.path.substr(t.path.rfind('/') + 1), "MixedCase.Dat");
    EXPECT_EQ(t.parent.substr(t.parent.rfind('/') + 1), "BVServer");
}

// The drive map is kept between calls; a change another process makes is
// seen at the next translation.
TEST_F(PathsTest, AnotherProcessesChangeOfTheDriveMapIsSeenAtOnce) {
    mkdir((home_ / "other").c_str(), 0755);
    const std::string key = "HKLM\\SOFTWARE\\Tessard\\Platform\\DosDevices";
    // The first row runs no program: it makes this process read the drive map once, so that the
    // later rows meet a map already held in memory.
    struct Case {
        std::vector<std::string> tqreg;  // what the other process runs first
        std::string folder;              // where F: is then
    } cases[] = {
        {{}, home_ / "mapped"},
        {{"add", key, "/v", "F:", "/t", "REG_SZ", "/d", home_ / "other", "/f"}, home_ / "other"},
        {{"delete", key, "/v", "F:", "/f"}, home_ / "drives/F"},
        {{"add", key, "/v", "F:", "/t", "REG_SZ", "/d", home_ / "mapped", "/f"}, home_ / "mapped"},
    };
    // Gives F: a folder of its own. It is used once the registry value is deleted; while the value
    // exists, the value wins.
    mkdir((home_ / "drives/F").c_str(), 0755);
    for (const Case& c : cases) {
        if (!c.tqreg.empty()) {
            ProgramResult r = RunProgram("tqreg", c.tqreg);
            ASSERT_EQ(r.exitCode, 0) << r.err;
        }
        TranslatedPath t;
        ASSERT_EQ(TranslateNtPath("F:\\NEW.DAT", &t), ERROR_SUCCESS) << c.folder;
        EXPECT_EQ(t.path, c.folder + "/NEW.DAT");
        EXPECT_EQ(t.root, c.folder);
    }
}

// A removable drive's folder is a link switched by rename at every
// cartridge move: each translation follows the link as it is now, and a
// link with nothing behind it is a drive without its medium.
TEST_F(PathsTest, ASwitchedDriveLinkIsFollowed) {
    mkdir((home_ / "media").c_str(), 0755);
    for (const char* side : {"sideA", "sideB"}) {
        mkdir((home_ / "media/" + side).c_str(), 0755);
        mkdir((home_ / "media/" + side + "/DOCS").c_str(), 0755);
    }
    std::ofstream(home_ / "media/sideB/DOCS/only.b") << "b";
    // The order goes back to sideA after the missing medium and then to sideB again, so anything
    // remembered from an earlier side would give a wrong spelling or a wrong "exists".
    struct Case {
        const char* target;
        DWORD error;
    } cases[] = {
        {"media/sideA", ERROR_SUCCESS},  {"media/sideB", ERROR_SUCCESS},
        {"media/gone", ERROR_NOT_READY}, {"media/sideA", ERROR_SUCCESS},
        {"media/sideB", ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        // symlink fails when its name is taken, so the new link is made beside G and renamed over
        // it. The rename replaces the old link in one step, and there is no moment without a G.
        const std::string next = home_ / "drives/G.next";
        ASSERT_EQ(symlink((home_ / c.target).c_str(), next.c_str()), 0);
        ASSERT_EQ(rename(next.c_str(), (home_ / "drives/G").c_str()), 0);
        TranslatedPath t;
        ASSERT_EQ(TranslateNtPath("G:\\docs\\ONLY.B", &t), c.error) << c.target;
        if (c.error != ERROR_SUCCESS) continue;
        EXPECT_EQ(t.root, home_ / c.target);
        // Only sideB holds the file, so there the disk's "only.b" is returned. On sideA the name
        // is new and keeps the caller's "ONLY.B", while the folder is still found as DOCS.
        EXPECT_EQ(t.path,
                  home_ / c.target +
                      (std::string(c.target) == "media/sideB" ? "/DOCS/only.b" : "/DOCS/ONLY.B"));
        EXPECT_EQ(t.exists, std::string(c.target) == "media/sideB") << c.target;
    }
}

// A folder found in another case than given is looked up again once that
// name is gone.
TEST_F(PathsTest, AFolderRenamedToAnotherCaseIsFoundAgain) {
    TranslatedPath t;
    // This first call lets the translator learn the spelling "BVServer", which the rename below
    // makes out of date.
    ASSERT_EQ(TranslateNtPath("c:\\bvserver\\sub", &t), ERROR_SUCCESS);
    EXPECT_EQ(t.path, home_ / "drives/C/BVServer/Sub");
    ASSERT_EQ(rename((home_ / "drives/C/BVServer").c_str(), (home_ / "drives/C/bvSERVER").c_str()),
              0);
    ASSERT_EQ(TranslateNtPath("c:\\bvserver\\sub", &t), ERROR_SUCCESS);
    EXPECT_EQ(t.path, home_ / "drives/C/bvSERVER/Sub");
    EXPECT_TRUE(t.exists);
}

TEST_F(PathsTest, PipeAndDeviceNames) {
    const std::string local = "\\\\" + ComputerName() + "\\PIPE\\zepAdmin";
    // Pipe names come back in lower case, so different spellings reach one socket, while device
    // names stay as given. This computer's own name in place of the dot is local too.
    struct Case {
        std::string nt;
        NtPathKind kind;
        std::string name;
        std::string path;
    } cases[] = {
        {"\\\\.\\PIPE\\bvtqCtrl", NtPathKind::kPipe, "bvtqctrl", home_ / "pipe/bvtqctrl"},
        {"\\\\.\\pipe\\zepAdmin", NtPathKind::kPipe, "zepadmin", home_ / "pipe/zepadmin"},
        {local, NtPathKind::kPipe, "zepadmin", home_ / "pipe/zepadmin"},
        {"\\\\.\\CHANGER0", NtPathKind::kDevice, "CHANGER0", ""},
        {"\\\\.\\E:", NtPathKind::kDevice, "E:", ""},
    };
    for (const Case& k : cases) {
        TranslatedPath t;
        ASSERT_EQ(TranslateNtPath(k.nt, &t), ERROR_SUCCESS) << k.nt;
        EXPECT_EQ(t.kind, k.kind) << k.nt;
        if (k.kind == NtPathKind::kPipe) {
            EXPECT_EQ(t.pipe, k.name) << k.nt;
            EXPECT_EQ(t.path, k.path) << k.nt;
        } else {
            EXPECT_EQ(t.device, k.name) << k.nt;
        }
    }
    TranslatedPath t;
    EXPECT_EQ(TranslateNtPath("\\\\.\\pipe\\..\\..\\registry.db", &t), ERROR_INVALID_NAME);
}

TEST_F(PathsTest, HomePathsStayBelowTheHome) {
    mkdir((home_ / "log").c_str(), 0755);
    TranslatedPath t;
    ASSERT_EQ(TranslateNtPath(HomePath("log/TESSARD.LOG"), &t), ERROR_SUCCESS);
    EXPECT_FALSE(t.exists);
    EXPECT_TRUE(t.parentExists);
    // Below the home, names are Linux names: matched exactly.
    ASSERT_EQ(TranslateNtPath(HomePath("LOG/x"), &t), ERROR_SUCCESS);
    // The folder made above is "log"; "LOG" is a different name here, so the parent counts as
    // missing. Below a drive the same spelling would have matched.
    EXPECT_FALSE(t.parentExists);
    EXPECT_EQ(TranslateNtPath(HomePath("log/../../x"), &t), ERROR_ACCESS_DENIED);
}

TEST_F(PathsTest, CurrentDirectoryAnchorsRelativePaths) {
    ASSERT_TRUE(SetCurrentDirectoryA("c:\\bvserver\\sub"));
    char buf[MAX_PATH];
    // The result is the length without the NUL: "C:\" is 3, "BVServer" 8, the separator 1 and
    // "Sub" 3, which makes 15. The folder reads back in the disk's spelling, not the one that was
    // set.
    ASSERT_EQ(GetCurrentDirectoryA(sizeof buf, buf), 15u);
    EXPECT_STREQ(buf, "C:\\BVServer\\Sub");
    TranslatedPath t;
    ASSERT_EQ(TranslateNtPath("FILE.TXT", &t), ERROR_SUCCESS);
    EXPECT_TRUE(t.exists);
    EXPECT_FALSE(SetCurrentDirectoryA("C:\\nothere"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(NtWildcard, Matches) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"*.*", "noext", true},
        {"*", "a.b", true},
        {"*.IMG", "1f.img", true},
        {"*.img", "1f.imgx", false},
        {"??.IMG", "1F.IMG", true},
        {"?.IMG", "1F.IMG", false},
        {"BVTQVOL.*", "bvtqvol", true},
        {"BVTQVOL.*", "bvtqvol.cfg", true},
        {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "aXXbYY", false},
        // DOS's rules at a name's dot and end.
        {"??.IMG", "1.IMG", true},
        {"????????.???", "BVTQVOL.CFG", true},
        {"????????.???", "A", true},
        {"X.???", "x", true},
        {"X.", "x", true},
        {"X.?", "x.ab", false},
        {"*.", "noext", true},
        {"*.", "a.b", false},
        {"a?b", "a.b", false},
        {"*.b.txt", "a.b.txt", true},
        {"*.txt", "txt", false},
        {"1F*.IMG", "1F00.IMG", true},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(MatchNtWildcard(k.pattern, k.name), k.match) << k.pattern << " " << k.name;
    }
}

}  // namespace
