#include "platform/process.h"

#include <fstream>
#include <sstream>
#include <vector>

#include "platform/errors.h"
#include "platform/sync.h"
#include "support/test_home.h"

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> SplitNul(const std::string& data) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at < data.size()) {
        size_t end = data.find('\0', at);
        parts.push_back(data.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

DWORD RunToEnd(HANDLE p) {
    EXPECT_EQ(WaitForProcess(p, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0xDEAD;
    EXPECT_TRUE(GetExitCodeProcess(p, &code));
    CloseHandle(p);
    return code;
}

const std::vector<std::string> kAwkwardArgs = {
    "with space", "\"quoted\"", "a;b", "$(echo no)", "`x`", "", "back\\slash\\", "*", "it's", "|&>",
};

class ProcessTest : public HomeTest {};

TEST_F(ProcessTest, SpawnedArgumentsArriveUnchanged) {
    const std::string out = home_ / "args.out";
    std::vector<std::string> argv{ProgramPath("tqchild"), "args", out};
    argv.insert(argv.end(), kAwkwardArgs.begin(), kAwkwardArgs.end());
    HANDLE p = SpawnProcess(argv);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(RunToEnd(p), 0u);
    EXPECT_EQ(SplitNul(ReadAll(out)), kAwkwardArgs);
}

TEST_F(ProcessTest, SpawnOfMissingProgramFails) {
    EXPECT_EQ(SpawnProcess({home_ / "no-such-program"}), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(SpawnProcess({}), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(ProcessTest, WaitTimesOutWhileTheChildRuns) {
    HANDLE p = SpawnProcess({ProgramPath("tqchild"), "sleep"});
    ASSERT_NE(p, nullptr);
    // A real child cannot run on the injectable clock; the wait is short and
    // only its result is checked.
    EXPECT_EQ(WaitForProcess(p, 20), WAIT_TIMEOUT);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(p, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    ASSERT_TRUE(TerminateProcess(p, 1234));
    EXPECT_EQ(RunToEnd(p), 1234u);
}

TEST_F(ProcessTest, ProcessHandlesAreWaitable) {
    HANDLE both[] = {SpawnProcess({ProgramPath("tqchild"), "exit", "3"}),
                     SpawnProcess({ProgramPath("tqchild"), "exit", "4"})};
    ASSERT_NE(both[0], nullptr);
    ASSERT_NE(both[1], nullptr);
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, INFINITE), WAIT_OBJECT_0);
    DWORD code;
    ASSERT_TRUE(GetExitCodeProcess(both[1], &code));
    EXPECT_EQ(code, 4u);
    EXPECT_EQ(RunToEnd(both[0]), 3u);
    CloseHandle(both[1]);
}

TEST_F(ProcessTest, MemoryInfoFollowsTheWorkingSet) {
    PROCESS_MEMORY_COUNTERS before{};
    ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &before, sizeof before));
    EXPECT_EQ(before.cb, sizeof before);
    EXPECT_GT(before.WorkingSetSize, 0u);
    EXPECT_GE(before.PeakWorkingSetSize, before.WorkingSetSize);
    // 64 MB touched page by page become resident.
    constexpr std::size_t kBytes = 64u << 20;
    std::vector<char> block(kBytes, 1);
    PROCESS_MEMORY_COUNTERS after{};
    ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &after, sizeof after));
    EXPECT_GE(after.WorkingSetSize, before.WorkingSetSize + kBytes * 9 / 10);
    EXPECT_GE(after.PeakWorkingSetSize, after.WorkingSetSize);
    EXPECT_GE(after.PagefileUsage, kBytes);
    EXPECT_GE(after.PageFaultCount, before.PageFaultCount);
    EXPECT_EQ(block[kBytes - 1], 1);

    HANDLE child = SpawnProcess({ProgramPath("tqchild"), "sleep"});
    ASSERT_NE(child, nullptr);
    PROCESS_MEMORY_COUNTERS theirs{};
    EXPECT_TRUE(GetProcessMemoryInfo(child, &theirs, sizeof theirs));
    EXPECT_GT(theirs.WorkingSetSize, 0u);
    EXPECT_LT(theirs.WorkingSetSize, after.WorkingSetSize);
    ASSERT_TRUE(TerminateProcess(child, 1));
    RunToEnd(child);

    EXPECT_FALSE(GetProcessMemoryInfo(GetCurrentProcess(), &after, sizeof after - 1));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(GetProcessMemoryInfo(event, &after, sizeof after));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(event);
}

TEST_F(ProcessTest, ExitStatusKeepsEightBitsAndPrintsTheWhole) {
    struct Case {
        DWORD status;
        DWORD seen;
        const char* printed;
    } cases[] = {
        {0, 0, ""},
        {1, 1, "exit status 1 (0x00000001)"},
        {254, 254, "exit status 254 (0x000000FE)"},
        {255, 255, "exit status 255 (0x000000FF)"},
        {256, 255, "exit status 256 (0x00000100)"},
        {0xC0000005u, 255, "exit status 3221225477 (0xC0000005)"},
    };
    for (const Case& k : cases) {
        SpawnOptions options;
        options.stderr_path = home_ / "stderr";
        HANDLE p =
            SpawnProcess({ProgramPath("tqchild"), "exit", std::to_string(k.status)}, options);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(RunToEnd(p), k.seen) << k.status;
        const std::string err = ReadAll(home_ / "stderr");
        if (*k.printed) {
            EXPECT_EQ(err, std::string("tqchild: ") + k.printed + "\n") << k.status;
        } else {
            EXPECT_EQ(err, "") << k.status;
        }
        EXPECT_EQ(ExitStatusByte(k.status), static_cast<int>(k.seen));
    }
}

TEST(ProcessVersion, StampReadsBackAsBuilt) {
    const WORD built[4] = {TESSARD_FILE_VERSION_NUMBERS};
    FileVersion v;
    ASSERT_EQ(GetFileVersionStamp(ProgramPath("tqchild"), &v), ERROR_SUCCESS);
    EXPECT_EQ(v.major, built[0]);
    EXPECT_EQ(v.minor, built[1]);
    EXPECT_EQ(v.build, built[2]);
    EXPECT_EQ(v.revision, built[3]);
}

TEST_F(ProcessTest, StampErrors) {
    std::ofstream(home_ / "text") << "not a program at all, but long enough to hold an ELF header "
                                     "if it were one...";
    struct Case {
        std::string path;
        DWORD error;
    } cases[] = {
        {home_ / "missing", ERROR_FILE_NOT_FOUND},
        {home_ / "text", ERROR_BAD_EXE_FORMAT},
        {ModulePath(), ERROR_RESOURCE_TYPE_NOT_FOUND},  // test programs carry no stamp
    };
    for (const Case& k : cases) {
        FileVersion v;
        EXPECT_EQ(GetFileVersionStamp(k.path, &v), k.error) << k.path;
    }
}

TEST(ProcessImage, ModuleFileName) {
    char buf[4096];
    const DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(std::string(buf, n), ModulePath());
    EXPECT_NE(ModulePath().find("platform_process_test"), std::string::npos);
    char small[4];
    EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof small), 4u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(small[3], '\0');
}

TEST(CommandLine, SplitsLikeTheCRuntime) {
    using V = std::vector<std::string>;
    struct Case {
        const char* text;
        V args;
    } cases[] = {
        {"format E: /q", V{"format", "E:", "/q"}},
        {"  xcopy   \"E:\\A B\\*.*\"  F:\\ /s ", V{"xcopy", "E:\\A B\\*.*", "F:\\", "/s"}},
        {"a\\\\\\\"b", V{"a\\\"b"}},
        {"a\\\\\"b c\"", V{"a\\b c"}},
        {"a\\b", V{"a\\b"}},
        {"\"\"", V{""}},
        {"\"say \"\"hi\"\"\"", V{"say \"hi\""}},
        {"x;rm -rf / && y", V{"x;rm", "-rf", "/", "&&", "y"}},
        {"", V{}},
    };
    for (const Case& k : cases) EXPECT_EQ(SplitCommandLine(k.text), k.args) << k.text;
}

TEST_F(ProcessTest, CommandMapRunsProgramsAndHandlers) {
    const std::string out = home_ / "cmd.out";
    RegisterCommandProgram("ntbackup", ProgramPath("tqchild"), {"args", out});
    DWORD code = 99;
    ASSERT_TRUE(
        RunCommandText("cmd /c NTBACKUP.EXE backup \"E:\\a b\" /d \"x;y\" $HOME", INFINITE, &code));
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(SplitNul(ReadAll(out)),
              (std::vector<std::string>{"backup", "E:\\a b", "/d", "x;y", "$HOME"}));

    std::vector<std::string> seen;
    RegisterCommandHandler("format", [&](const std::vector<std::string>& args) {
        seen = args;
        return DWORD{4};
    });
    ASSERT_TRUE(RunCommandText("C:\\WINNT\\SYSTEM32\\format.com E: /FS:NTFS", INFINITE, &code));
    EXPECT_EQ(code, 4u);
    EXPECT_EQ(seen, (std::vector<std::string>{"E:", "/FS:NTFS"}));

    EXPECT_FALSE(RunCommandText("deltree C:\\", INFINITE, &code));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(RunCommandText("   ", INFINITE, &code));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
