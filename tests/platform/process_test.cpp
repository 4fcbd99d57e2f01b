/*
 * Runs process and command-line functions against a real child program, tqchild, and compares what
 * the child saw with what the test sent. The child records its arguments or input in a file under
 * home_ that the test names; ReadAll and SplitNul turn that file back into a value to compare, and
 * RunToEnd must come first, so that the child has finished writing. Command texts go through a map
 * of names, so a test registers a program or handler before it calls RunCommandText. The quoting,
 * splitting and template functions are checked as tables of text in and text out, without a child.
 */
#include "platform/process.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/errors.h"
#include "platform/sync.h"
#include "support/test_home.h"

namespace {

// Binary mode keeps zero bytes and line ends as the child wrote them. A file that cannot be opened
// gives an empty string, the same as an empty file, so callers check the child's exit code before
// they trust the content.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Each part is closed by its own zero byte, so the zero is a terminator and not a separator.
// "a\0\0b\0" gives "a", "" and "b", with no extra empty part at the end, and empty data gives no
// parts.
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

// Takes over the handle: it is closed here and the caller must not use it again. The checks are
// EXPECT and not ASSERT because ASSERT returns without a value, which a function with a result
// cannot do.
DWORD RunToEnd(HANDLE p) {
    EXPECT_EQ(WaitForProcess(p, INFINITE), WAIT_OBJECT_0);
    // Preset to a code that no test here expects, so a failed GetExitCodeProcess also shows up in
    // the caller's comparison.
    DWORD code = 0xDEAD;
    EXPECT_TRUE(GetExitCodeProcess(p, &code));
    CloseHandle(p);
    return code;
}

// Arguments that a shell, or a careless join and split, would change: quotes, substitutions, a
// glob, a trailing backslash and an empty string. The spawn test and the quoting round trip both
// use this list.
const std::vector<std::string> kAwkwardArgs = {
    "with space", "\"quoted\"", "a;b", "$(echo no)", "`x`", "", "back\\slash\\", "*", "it's", "|&>",
};

// Adds nothing to HomeTest but a suite name. GoogleTest does not let TEST and TEST_F share a
// suite, so the tests below that need no home use other suite names.
class ProcessTest : public HomeTest {};

TEST_F(ProcessTest, SpawnedArgumentsArriveUnchanged) {
    const std::string out = home_ / "args.out";
    // The child's first two arguments pick its mode and its output file. Only what follows them is
    // expected in that file, which is why the comparison is with kAwkwardArgs alone.
    std::vector<std::string> argv{ProgramPath("tqchild"), "args", out};
    argv.insert(argv.end(), kAwkwardArgs.begin(), kAwkwardArgs.end());
    HANDLE p = SpawnProcess(argv);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(RunToEnd(p), 0u);
    EXPECT_EQ(SplitNul(ReadAll(out)), kAwkwardArgs);
}

TEST_F(ProcessTest, SpawnOfMissingProgramFails) {
    // Failure is a null handle plus a last error. Each error is read straight after its call,
    // before another call can replace it.
    EXPECT_EQ(SpawnProcess({home_ / "no-such-program"}), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // With no arguments there is no program to name, which counts as a bad parameter and not as a
    // file that was not found.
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
    // A running process has no exit code yet, and the query still succeeds; STILL_ACTIVE stands in
    // for the code.
    EXPECT_EQ(code, STILL_ACTIVE);
    // 1234 does not fit in eight bits and must still come back whole, unlike a code above 255 that
    // the child exits with itself, as ExitStatusKeepsEightBitsAndPrintsTheWhole shows.
    ASSERT_TRUE(TerminateProcess(p, 1234));
    EXPECT_EQ(RunToEnd(p), 1234u);
}

TEST_F(ProcessTest, ProcessHandlesAreWaitable) {
    HANDLE both[] = {SpawnProcess({ProgramPath("tqchild"), "exit", "3"}),
                     SpawnProcess({ProgramPath("tqchild"), "exit", "4"})};
    ASSERT_NE(both[0], nullptr);
    ASSERT_NE(both[1], nullptr);
    // TRUE asks for both processes to end, so both exit codes are final afterwards.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, INFINITE), WAIT_OBJECT_0);
    DWORD code;
    ASSERT_TRUE(GetExitCodeProcess(both[1], &code));
    EXPECT_EQ(code, 4u);
    // RunToEnd waits again on a process that has already been waited for. That works because an
    // ended process stays signalled, and its code stays readable until the handle is closed.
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
    // Filling with ones writes to every page. Memory that is only reserved would not count in the
    // working set.
    std::vector<char> block(kBytes, 1);
    PROCESS_MEMORY_COUNTERS after{};
    ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &after, sizeof after));
    // The tenth of slack lets other pages leave the working set between the two readings: of
    // 67108864 bytes, at least 60397977 must show as growth.
    EXPECT_GE(after.WorkingSetSize, before.WorkingSetSize + kBytes * 9 / 10);
    EXPECT_GE(after.PeakWorkingSetSize, after.WorkingSetSize);
    EXPECT_GE(after.PagefileUsage, kBytes);
    EXPECT_GE(after.PageFaultCount, before.PageFaultCount);
    // Reading the block after the measurement keeps it in use until then.
    EXPECT_EQ(block[kBytes - 1], 1);

    HANDLE child = SpawnProcess({ProgramPath("tqchild"), "sleep"});
    ASSERT_NE(child, nullptr);
    PROCESS_MEMORY_COUNTERS theirs{};
    EXPECT_TRUE(GetProcessMemoryInfo(child, &theirs, sizeof theirs));
    EXPECT_GT(theirs.WorkingSetSize, 0u);
    // The child does not hold the 64 MB block, so a smaller figure shows that the counters belong
    // to the process behind the handle and not to the caller.
    EXPECT_LT(theirs.WorkingSetSize, after.WorkingSetSize);
    ASSERT_TRUE(TerminateProcess(child, 1));
    RunToEnd(child);

    // A size one byte short is refused as too small a buffer, even for the current process.
    EXPECT_FALSE(GetProcessMemoryInfo(GetCurrentProcess(), &after, sizeof after - 1));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // An event is a valid handle of the wrong kind, so this checks the type of the handle and not
    // just whether it exists.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(GetProcessMemoryInfo(event, &after, sizeof after));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(event);
}

// A parent gets only eight bits of a child's exit status. Larger values are seen as 255 and not as
// their low byte: 256 would otherwise arrive as 0 and look like success. The full number survives
// in the line that the child prints on stderr.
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
        // Every round uses the same path, and the exact comparison below holds only if each spawn
        // starts the file afresh instead of appending to it.
        options.stderr_path = home_ / "stderr";
        HANDLE p =
            SpawnProcess({ProgramPath("tqchild"), "exit", std::to_string(k.status)}, options);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(RunToEnd(p), k.seen) << k.status;
        const std::string err = ReadAll(home_ / "stderr");
        // An empty text marks the status that prints nothing, so only nonzero rows expect the
        // "tqchild: " prefix and the line end.
        if (*k.printed) {
            EXPECT_EQ(err, std::string("tqchild: ") + k.printed + "\n") << k.status;
        } else {
            EXPECT_EQ(err, "") << k.status;
        }
        // The same mapping, asked for directly in this process, must agree with what the real
        // child's exit gave.
        EXPECT_EQ(ExitStatusByte(k.status), static_cast<int>(k.seen));
    }
}

TEST(ProcessVersion, StampReadsBackAsBuilt) {
    // The macro expands to a list of numbers inside the braces, in the order major, minor, build,
    // revision.
    const WORD built[4] = {TESSARD_FILE_VERSION_NUMBERS};
    FileVersion v;
    ASSERT_EQ(GetFileVersionStamp(ProgramPath("tqchild"), &v), ERROR_SUCCESS);
    EXPECT_EQ(v.major, built[0]);
    EXPECT_EQ(v.minor, built[1]);
    EXPECT_EQ(v.build, built[2]);
    EXPECT_EQ(v.revision, built[3]);
}

// The rows go one step further each time: no file, a file that is not a program, and a real
// program without a stamp. Each step has its own error, so a caller can tell them apart.
TEST_F(ProcessTest, StampErrors) {
    // The temporary stream is destroyed at the end of the statement, so the text is flushed and
    // closed before the stamp is looked for.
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
    // The returned length leaves out the closing zero, so it is used as the string's length.
    EXPECT_EQ(std::string(buf, n), ModulePath());
    EXPECT_NE(ModulePath().find("platform_process_test"), std::string::npos);
    char small[4];
    // When the path does not fit, the result is the buffer's size and not the length needed. The
    // buffer then holds three characters and a zero, and the last error tells this case from an
    // exact fit.
    EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof small), 4u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(small[3], '\0');
}

// Backslashes are special only before a quote, where each pair becomes one. Three and a quote,
// a\\\"b, give a backslash and a literal quote; two and a quote, a\\"b c", give one backslash and
// open a quoted part, so the space stays inside the argument. Within quotes a doubled quote is one
// literal quote. Shell operators are plain characters here.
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
    // The registered arguments go before those of the command text, so the child gets its mode and
    // output file first and then "backup" and the rest. The lookup ignores the "cmd /c" in front,
    // letter case and the .EXE ending.
    RegisterCommandProgram("ntbackup", ProgramPath("tqchild"), {"args", out});
    DWORD code = 99;
    ASSERT_TRUE(
        RunCommandText("cmd /c NTBACKUP.EXE backup \"E:\\a b\" /d \"x;y\" $HOME", INFINITE, &code));
    EXPECT_EQ(code, 0u);
    // $HOME and x;y arrive as written: no shell expands or splits the text on its way to the
    // child.
    EXPECT_EQ(SplitNul(ReadAll(out)),
              (std::vector<std::string>{"backup", "E:\\a b", "/d", "x;y", "$HOME"}));

    std::vector<std::string> seen;
    // A handler runs in this process and gets the arguments without the program name; its return
    // value becomes the exit code. It holds seen by reference, so it may run only while this
    // test's locals exist.
    RegisterCommandHandler("format", [&](const std::vector<std::string>& args) {
        seen = args;
        return DWORD{4};
    });
    ASSERT_TRUE(RunCommandText("C:\\WINNT\\SYSTEM32\\format.com E: /FS:NTFS", INFINITE, &code));
    EXPECT_EQ(code, 4u);
    EXPECT_EQ(seen, (std::vector<std::string>{"E:", "/FS:NTFS"}));

    // A name that nothing is registered for fails like a program that was not found. Blank text
    // has no name at all and is a bad parameter.
    EXPECT_FALSE(RunCommandText("deltree C:\\", INFINITE, &code));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(RunCommandText("   ", INFINITE, &code));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

class CommandMapTest : public HomeTest {};

// "echo |" gives the program an empty line to read, as the interpreter's
// pipe does; the rest of the text is the program's own.
TEST_F(CommandMapTest, EchoPipeGivesTheProgramAnEmptyLine) {
    const std::string out = home_ / "stdin.out";
    RegisterCommandProgram("readline", ProgramPath("tqchild"), {"stdin", out});
    DWORD code = 99;
    ASSERT_TRUE(RunCommandText("cmd /c echo | readline", INFINITE, &code)) << GetLastError();
    EXPECT_EQ(code, 0u);
    // A single line end shows that the child read one empty line and then the end of its input.
    EXPECT_EQ(ReadAll(out), "\n");
    std::vector<std::string> seen;
    RegisterCommandHandler("format", [&](const std::vector<std::string>& args) {
        seen = args;
        return DWORD{0};
    });
    // The pipe is recognized without spaces around it and in capitals, and none of it reaches the
    // handler's arguments.
    ASSERT_TRUE(RunCommandText("CMD /C ECHO|format E: /u /FS:NTFS", INFINITE, &code));
    EXPECT_EQ(seen, (std::vector<std::string>{"E:", "/u", "/FS:NTFS"}));
}

// Only a bare "echo |" in front is accepted as a pipe. Any other unquoted operator makes the whole
// text fail, so "format E: & del C:\x" does not run its first half. The counter shows whether the
// handler was reached, which the return value alone would not prove.
TEST_F(CommandMapTest, RefusesTheInterpretersOperators) {
    int runs = 0;
    RegisterCommandHandler("format", [&](const std::vector<std::string>&) {
        ++runs;
        return DWORD{0};
    });
    struct Case {
        const char* text;
        bool runs;
    } cases[] = {
        {"cmd /c echo | format E: /u /FS:FAT", true},
        {"format \"E:|x\" /FS:\"a&b<c>d\"", true},  // quoted: the program's own text
        {"cmd /c echo | format E: & del C:\\x", false},
        {"cmd /c echo | format E: | more", false},
        {"format E: > C:\\out", false},
        {"format E: < C:\\in", false},
        {"echo y | format E:", false},
        {"format E: /FS:NTFS && format F:", false},
    };
    for (const Case& c : cases) {
        runs = 0;
        DWORD code = 99;
        const BOOL ok = RunCommandText(c.text, INFINITE, &code);
        // BOOL is an integer type, so it is compared with FALSE to get a bool that matches the
        // table.
        EXPECT_EQ(ok != FALSE, c.runs) << c.text;
        EXPECT_EQ(runs, c.runs ? 1 : 0) << c.text;
        if (!c.runs) {
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.text;
        }
    }
}

}  // namespace

namespace {

TEST(CommandMap, InsertedArgumentsSplitBackWhole) {
    struct Case {
        const char* arg;
        const char* text;
    } cases[] = {
        {"E:\\\\DOCS", "E:\\\\DOCS"},
        {"E:\\My Docs", "\"E:\\My Docs\""},
        {"E:\\My Docs\\", "\"E:\\My Docs\\\\\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"", "\"\""},
        {"x;$(rm)`id`", "x;$(rm)`id`"},
        {"x;$(touch y)", "\"x;$(touch y)\""},
        {"a&b", "\"a&b\""},
        {"tab\there", "\"tab\there\""},
    };
    for (const Case& k : cases) EXPECT_EQ(QuoteCommandArgument(k.arg), k.text) << k.arg;
    std::vector<std::string> args = kAwkwardArgs;
    args.push_back("E:\\a b\\\\");
    args.push_back("\\\\\"");
    // A command line begins with the program's name, so a placeholder goes first and is removed
    // again after the split.
    std::string text = "prog";
    for (const std::string& a : args) {
        text += ' ';
        text += QuoteCommandArgument(a);
    }
    std::vector<std::string> split = SplitCommandLine(text);
    // Stops here on an empty list, because erasing its first element would be undefined.
    ASSERT_FALSE(split.empty());
    split.erase(split.begin());
    EXPECT_EQ(split, args) << text;
}

// In the first table each %s takes the next argument, quoted if needed, and %% is a percent sign.
// Spare arguments are ignored, but too few arguments, any other insertion or a lone % refuse the
// whole template.
TEST(CommandMap, TemplatesFillOnlyTheirInsertions) {
    struct Case {
        const char* text;
        std::vector<std::string> args;
        DWORD error;
        const char* result;
    } printfCases[] = {
        {"format %s /Q", {"F:"}, ERROR_SUCCESS, "format F: /Q"},
        {"xcopy %s %s /E /I /F /V",
         {"E:\\\\DOCS", "F:\\BVServer\\DOCS"},
         ERROR_SUCCESS,
         "xcopy E:\\\\DOCS F:\\BVServer\\DOCS /E /I /F /V"},
        {"xcopy %s %s",
         {"E:\\a b", "F:\\\"q\""},
         ERROR_SUCCESS,
         "xcopy \"E:\\a b\" \"F:\\\\\\\"q\\\"\""},
        {"copy %s 100%%", {"E:"}, ERROR_SUCCESS, "copy E: 100%"},
        {"format %s", {"F:", "unused"}, ERROR_SUCCESS, "format F:"},
        {"xcopy %s %s %s", {"E:", "F:"}, ERROR_INVALID_PARAMETER, ""},
        {"format %d", {"F:"}, ERROR_INVALID_PARAMETER, ""},
        {"format %n%s", {"F:"}, ERROR_INVALID_PARAMETER, ""},
        {"format %1", {"F:"}, ERROR_INVALID_PARAMETER, ""},
        {"format %s %", {"F:"}, ERROR_INVALID_PARAMETER, ""},
    };
    for (const Case& k : printfCases) {
        // The preset text shows that a refused template leaves the output alone instead of leaving
        // half a command in it.
        std::string out = "untouched";
        EXPECT_EQ(ExpandCommandTemplate(k.text, k.args, &out), k.error) << k.text;
        EXPECT_EQ(out, k.error == ERROR_SUCCESS ? k.result : "untouched") << k.text;
    }

    using Inserts = std::vector<std::vector<std::string>>;
    // The outer index is the insertion's number less one. Each item of the inner list becomes an
    // argument of its own, so %1 gives two folders with a space between them, while the tape name
    // is one item and is quoted as a whole.
    const Inserts tape = {{"E:\\\\MODDOCS", "E:\\\\DOCS"}, {"the tape device"}};
    struct MessageCase {
        const char* text;
        Inserts inserts;
        DWORD error;
        const char* result;
    } messageCases[] = {
        {"ntbackup backup %1 /d %2", tape, ERROR_SUCCESS,
         "ntbackup backup E:\\\\MODDOCS E:\\\\DOCS /d \"the tape device\""},
        {"ntbackup backup %1 /a /d %2", tape, ERROR_SUCCESS,
         "ntbackup backup E:\\\\MODDOCS E:\\\\DOCS /a /d \"the tape device\""},
        {"ntbackup backup %1 /d %2",
         {{"E:\\B V\\MODDOCS", "E:\\B V\\DOCS"}, {"x;$(y) \"z\""}},
         ERROR_SUCCESS,
         "ntbackup backup \"E:\\B V\\MODDOCS\" \"E:\\B V\\DOCS\" /d \"x;$(y) \\\"z\\\"\""},
        {"tape %2 at 100%%", tape, ERROR_SUCCESS, "tape \"the tape device\" at 100%"},
        {"ntbackup backup %3", tape, ERROR_INVALID_PARAMETER, ""},
        {"ntbackup backup %0", tape, ERROR_INVALID_PARAMETER, ""},
        {"ntbackup backup %1!s!", tape, ERROR_INVALID_PARAMETER, ""},
        {"ntbackup backup %s", tape, ERROR_INVALID_PARAMETER, ""},
        {"ntbackup backup %n", tape, ERROR_INVALID_PARAMETER, ""},
    };
    for (const MessageCase& k : messageCases) {
        std::string out = "untouched";
        EXPECT_EQ(FormatCommandMessage(k.text, k.inserts, 600, &out), k.error) << k.text;
        EXPECT_EQ(out, k.error == ERROR_SUCCESS ? k.result : "untouched") << k.text;
    }

    // At most 600 characters: a folder list that makes 601 is refused.
    const std::string prefix = "ntbackup backup ";
    // The prefix has 16 characters, so 584 letters make exactly 600 and 585 make 601. Plain
    // letters need no quotes, which would add to the length.
    std::string fits(600 - prefix.size(), 'a'), over(601 - prefix.size(), 'a');
    std::string out;
    EXPECT_EQ(FormatCommandMessage(prefix + "%1", {{fits}}, 600, &out), ERROR_SUCCESS);
    EXPECT_EQ(out.size(), 600u);
    EXPECT_EQ(FormatCommandMessage(prefix + "%1", {{over}}, 600, &out), ERROR_INSUFFICIENT_BUFFER);
}

// The name comes back in lower case without folder or extension, so it can be compared with
// registered names. It can be taken from a template whose %1 is not filled in yet, and blank text
// gives an empty name.
TEST(CommandMap, ProgramNamesAreFoundAfterTheInterpreter) {
    struct Case {
        const char* text;
        const char* name;
    } cases[] = {
        {"cmd /c echo | format F: /Q", "format"},
        {"CMD.EXE /C echo | C:\\WINNT\\SYSTEM32\\FORMAT.COM F:", "format"},
        {"xcopy E:\\DOCS F:\\DOCS", "xcopy"},
        {"\"C:\\Program Files\\Backup.exe\" %1", "backup"},
        {"   ", ""},
    };
    for (const Case& k : cases) EXPECT_EQ(CommandProgramName(k.text), k.name) << k.text;
}

// No handler is registered here, yet each call succeeds and gives exit code 1: the command ran and
// refused, which differs from RunCommandText itself failing.
TEST_F(CommandMapTest, FormatRefusesAFolderDriveAndTouchesNothing) {
    // This is the folder that stands for drive E: while the registry maps it nowhere else.
    const std::string e = home_ / "drives/E";
    std::filesystem::create_directories(e + "/DOCS");
    std::ofstream(e + "/DOCS/1.BVK") << "kept";
    for (const char* text :
         {"cmd /c format E: /Q", "format E: /u /FS:FAT", "format", "format E:\\x"}) {
        DWORD code = 0;
        ASSERT_TRUE(RunCommandText(text, INFINITE, &code)) << text;
        EXPECT_EQ(code, 1u) << text;
    }
    EXPECT_EQ(ReadAll(e + "/DOCS/1.BVK"), "kept");
}

}  // namespace
