// ctest-labels: peer
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/protect.h"
#include "platform/registry.h"
#include "support/program_runner.h"
#include "support/test_home.h"

namespace {

class Tqreg : public HomeTest {
  protected:
    ProgramResult Run(const std::vector<std::string>& args, const std::string& input = "") {
        return RunProgram("tqreg", args, input);
    }
    // A failed ASSERT leaves only this helper, and the test goes on. The final /f lets a value
    // already there be overwritten without a question.
    void Add(const std::vector<std::string>& args) {
        std::vector<std::string> all{"add"};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back("/f");
        ProgramResult r = Run(all);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    static void Write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    // Each call writes the same file and /y overwrites it, so a caller that needs an earlier
    // export must keep the returned text. A failed export is recorded but does not stop the test.
    std::string Export(const std::string& key) {
        const std::string file = home_ / "export.reg";
        ProgramResult r = Run({"export", key, file, "/y"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return Slurp(file);
    }
};

TEST_F(Tqreg, ExportThenImportReproducesTheTree) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tessard\\Odd", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // Forms the quoted text cannot carry go out as hex and must come back the same.
    const std::string lines = "line one\r\nline two";
    ASSERT_EQ(RegSetValueExA(key, "Lines", 0, REG_SZ, reinterpret_cast<const BYTE*>(lines.c_str()),
                             static_cast<DWORD>(lines.size() + 1)),
              ERROR_SUCCESS);
    std::vector<BYTE> big(200);
    // The product wraps at 256, which gives 200 different bytes: index 37 gives 259, stored as 3.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<BYTE>(i * 7);
    ASSERT_EQ(RegSetValueExA(key, "Big", 0, REG_BINARY, big.data(), 200), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, "Nothing", 0, REG_NONE, nullptr, 0), ERROR_SUCCESS);
    // Type 11 is REG_QWORD, a name tqreg add refuses, so the value is made through the registry
    // call.
    ASSERT_EQ(RegSetValueExA(key, "Odd type", 0, 11, big.data(), 8), ERROR_SUCCESS);
    RegCloseKey(key);
    Add({"HKLM\\SOFTWARE\\Tessard", "/v", "ImagePath", "/d", "C:\\TESSARD\\TESSARD.EXE"});
    // The name holds quotes and the data a quote and a final backslash, the two characters the
    // quoted form has to escape.
    Add({"HKLM\\SOFTWARE\\Tessard", "/v", "Say \"hi\"", "/d", "quote \" and slash \\"});
    Add({"HKLM\\SOFTWARE\\Tessard", "/ve", "/d", "default text"});
    Add({"HKLM\\SOFTWARE\\Tessard", "/v", "Empty", "/d", ""});
    // The path differs in case from the other commands yet must reach the same tree; 4294967295 is
    // the largest DWORD, exported as ffffffff.
    Add({"hklm\\software\\tessard\\Debug", "/v", "TraceOptions", "/t", "REG_DWORD", "/d",
         "4294967295"});
    Add({"HKLM\\SOFTWARE\\Tessard\\Debug", "/v", "TraceFile", "/t", "REG_EXPAND_SZ", "/d",
         "%TEMP%\\t.log"});
    // The command holds a backslash and a zero as two characters, which separate the strings JB1
    // and JB 2.
    Add({"HKLM\\SOFTWARE\\Tessard\\Jukeboxes", "/v", "List", "/t", "REG_MULTI_SZ", "/d",
         "JB1\\0JB 2"});
    // Empty gets no values and exists only as the parent of Deeper, so keys without values must be
    // exported too.
    Add({"HKLM\\SOFTWARE\\Tessard\\Empty\\Deeper"});

    const std::string first = Export("HKLM\\SOFTWARE\\TESSARD");
    EXPECT_EQ(first.rfind("REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tessard]\r\n", 0), 0u)
        << first;
    EXPECT_NE(first.find("\"TraceOptions\"=dword:ffffffff\r\n"), std::string::npos) << first;
    EXPECT_NE(first.find("\"Say \\\"hi\\\"\"=\"quote \\\" and slash \\\\\"\r\n"), std::string::npos)
        << first;

    // The second export will overwrite export.reg, so the first text is saved under another name
    // to be imported.
    const std::string file = home_ / "saved.reg";
    Write(file, first);
    ProgramResult del = Run({"delete", "HKLM\\SOFTWARE\\Tessard", "/f"});
    ASSERT_EQ(del.exitCode, 0) << del.err;
    ASSERT_NE(Run({"query", "HKLM\\SOFTWARE\\Tessard"}).exitCode, 0);
    ProgramResult imp = Run({"import", file});
    ASSERT_EQ(imp.exitCode, 0) << imp.err;
    EXPECT_EQ(Export("HKLM\\SOFTWARE\\Tessard"), first);

    // A name the format cannot carry (made through the registry calls, which
    // take it as NT's do) stops the export before any file is written.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Broken", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, "two\nlines", 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2),
              ERROR_SUCCESS);
    RegCloseKey(key);
    ProgramResult broken = Run({"export", "HKLM\\SOFTWARE\\Broken", home_ / "broken.reg"});
    EXPECT_NE(broken.exitCode, 0);
    EXPECT_NE(broken.err.find("line break"), std::string::npos) << broken.err;
    EXPECT_TRUE(Slurp(home_ / "broken.reg").empty());
}

TEST_F(Tqreg, ImportOfABadFileChangesNothing) {
    Add({"HKLM\\SOFTWARE\\Keep", "/v", "V", "/d", "before"});
    // In most cases the error follows this good text, so an import that wrote as it read would
    // already have changed V to after and made the key New. The whole file has to be accepted
    // before any of it takes effect.
    const std::string good =
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Keep]\r\n\"V\"=\"after\"\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\New]\r\n";
    // Several cases sit just past a rule: a dword takes at most eight digits and gets ten, a hex
    // list may not end in a comma, a backslash at a line's end needs a further line, and \n is no
    // escape here.
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"no header", good},
        {"other header", "Windows Registry Editor Version 5.00\r\n\r\n" + good},
        {"bad dword", "REGEDIT4\r\n" + good + "\"N\"=dword:1234567890\r\n"},
        {"bad hex", "REGEDIT4\r\n" + good + "\"B\"=hex:0g,01\r\n"},
        {"hex trailing comma", "REGEDIT4\r\n" + good + "\"B\"=hex:01,\r\n"},
        {"hex runs off the end", "REGEDIT4\r\n" + good + "\"B\"=hex:01,\\\r\n"},
        {"unterminated string", "REGEDIT4\r\n" + good + "\"S\"=\"open\r\n"},
        {"unknown escape", "REGEDIT4\r\n" + good + "\"S\"=\"a\\n\"\r\n"},
        {"unknown data", "REGEDIT4\r\n" + good + "\"S\"=qword:1\r\n"},
        {"value outside a key", "REGEDIT4\r\n\"V\"=\"x\"\r\n" + good},
        {"other root", "REGEDIT4\r\n" + good + "[HKEY_CURRENT_USER\\Software]\r\n"},
        {"malformed key line", "REGEDIT4\r\n" + good + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\X\r\n"},
        {"empty key name", "REGEDIT4\r\n" + good + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\\\X]\r\n"},
    };
    for (const auto& c : cases) {
        const std::string file = home_ / "bad.reg";
        Write(file, c.text);
        ProgramResult r = Run({"import", file});
        EXPECT_NE(r.exitCode, 0) << c.name;
        EXPECT_NE(r.err.find("nothing was imported"), std::string::npos) << c.name << ": " << r.err;
        ProgramResult q = Run({"query", "HKLM\\SOFTWARE\\Keep", "/v", "V"});
        EXPECT_NE(q.out.find("before"), std::string::npos) << c.name;
        EXPECT_NE(Run({"query", "HKLM\\SOFTWARE\\New"}).exitCode, 0) << c.name;
    }
}

TEST_F(Tqreg, BadCommandsSayWhyAndWriteNothing) {
    // The two number cases differ: 12x has a stray letter, while 4294967296 is 2 to the power 32,
    // one more than a DWORD holds. abc has three hex digits, so its last byte is half there.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {"unknown type",
         {"add", "HKLM\\SOFTWARE\\T", "/v", "V", "/t", "REG_QWORD", "/d", "1"},
         "invalid type"},
        {"malformed number",
         {"add", "HKLM\\SOFTWARE\\T", "/v", "V", "/t", "REG_DWORD", "/d", "12x"},
         "REG_DWORD"},
        {"number too big",
         {"add", "HKLM\\SOFTWARE\\T", "/v", "V", "/t", "REG_DWORD", "/d", "4294967296"},
         "REG_DWORD"},
        {"odd binary",
         {"add", "HKLM\\SOFTWARE\\T", "/v", "V", "/t", "REG_BINARY", "/d", "abc"},
         "odd"},
        {"other root", {"add", "HKCU\\Software\\T", "/v", "V", "/d", "x"}, "only HKLM"},
        {"data without a name", {"add", "HKLM\\SOFTWARE\\T", "/d", "x"}, "/v"},
        {"missing key", {"query", "HKLM\\SOFTWARE\\T"}, "not found"},
        {"missing value", {"delete", "HKLM\\SOFTWARE", "/v", "NoSuch", "/f"}, "not found"},
        {"unknown switch", {"query", "HKLM\\SOFTWARE", "/x"}, "invalid switch"},
        {"the root itself", {"delete", "HKLM", "/f"}, "cannot be deleted"},
    };
    // SOFTWARE has to exist first, so that the missing value and the unknown switch are refused
    // for those reasons and not for a missing key.
    ASSERT_EQ(Run({"add", "HKLM\\SOFTWARE"}).exitCode, 0);
    for (const auto& c : cases) {
        ProgramResult r = Run(c.args);
        EXPECT_NE(r.exitCode, 0) << c.name;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
        // T must not exist after any case: a command that made the key before checking the data
        // would fail here, and would spoil the later missing key case.
        EXPECT_NE(Run({"query", "HKLM\\SOFTWARE\\T"}).exitCode, 0) << c.name;
    }
    // Without /f and without a yes, delete asks and does nothing.
    ASSERT_EQ(Run({"add", "HKLM\\SOFTWARE\\Kept"}).exitCode, 0);
    ProgramResult no = Run({"delete", "HKLM\\SOFTWARE\\Kept"}, "no\n");
    EXPECT_NE(no.exitCode, 0);
    EXPECT_EQ(Run({"query", "HKLM\\SOFTWARE\\Kept"}).exitCode, 0);
    EXPECT_EQ(Run({"delete", "HKLM\\SOFTWARE\\Kept"}, "yes\n").exitCode, 0);
    EXPECT_NE(Run({"query", "HKLM\\SOFTWARE\\Kept"}).exitCode, 0);
}

TEST_F(Tqreg, ProtectedValueIsNeverShownOrStoredInClear) {
    const std::string secret = "Sup3r-Secret-Db-Pa55";
    std::string sealed;
    ASSERT_EQ(ProtectText(secret, &sealed), ERROR_SUCCESS);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tessard\\Database", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(
        RegSetValueExA(key, "Password", 0, REG_SZ, reinterpret_cast<const BYTE*>(sealed.c_str()),
                       static_cast<DWORD>(sealed.size() + 1)),
        ERROR_SUCCESS);

    ProgramResult q = Run({"query", "HKLM\\SOFTWARE\\Tessard", "/s"});
    ASSERT_EQ(q.exitCode, 0) << q.err;
    EXPECT_NE(q.out.find("Password    REG_SZ    (protected)"), std::string::npos) << q.out;
    EXPECT_EQ(q.out.find(secret), std::string::npos);
    // Even the sealed text is withheld, not only the secret.
    EXPECT_EQ(q.out.find(sealed), std::string::npos);

    ProgramResult dump = RunPeer("sqlite3", {home_ / "registry.db", ".dump"});
    ASSERT_EQ(dump.exitCode, 0) << dump.err;
    // The value's name must be in the dump; otherwise the search for the secret would pass on a
    // dump that missed the value.
    EXPECT_NE(dump.out.find("Password"), std::string::npos);
    EXPECT_EQ(dump.out.find(secret), std::string::npos);

    char buf[256] = {};
    DWORD size = sizeof buf;
    // The registry call, unlike query, returns the sealed text, so a program can unprotect it; the
    // lower-case name also shows that value names match without regard to case.
    ASSERT_EQ(
        RegQueryValueExA(key, "password", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size),
        ERROR_SUCCESS);
    std::string back;
    ASSERT_EQ(UnprotectText(buf, &back), ERROR_SUCCESS);
    EXPECT_EQ(back, secret);
    RegCloseKey(key);
}

TEST_F(Tqreg, QueryShowsValuesAndSubkeys) {
    Add({"HKLM\\SOFTWARE\\Q\\Sub", "/v", "Level", "/t", "REG_DWORD", "/d", "3"});
    Add({"HKLM\\SOFTWARE\\Q", "/v", "Name", "/d", "top"});
    ProgramResult flat = Run({"query", "hklm\\software\\q"});
    ASSERT_EQ(flat.exitCode, 0) << flat.err;
    // Without /s the subkey is listed by name alone, without its Level value; a blank line comes
    // before each key.
    EXPECT_EQ(flat.out,
              "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Q\n    Name    REG_SZ    top\n"
              "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Q\\Sub\n");
    ProgramResult deep = Run({"query", "HKLM\\SOFTWARE\\Q", "/v", "level", "/s"});
    ASSERT_EQ(deep.exitCode, 0) << deep.err;
    // With /v and /s only keys that hold the value are printed, so Q itself is left out; the name
    // appears as stored and the number in hex.
    EXPECT_EQ(deep.out, "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Q\\Sub\n    Level    REG_DWORD    0x3\n");
}

// A key or value name with a line break, a tab or another control character
// is refused and nothing is written, so every export of a parent still works.
TEST_F(Tqreg, NamesWithControlCharactersAreRefused) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {"line feed in a key",
         {"add", "HKLM\\SOFTWARE\\P\\a\nb"},
         "key name holds the control character 0x0A"},
        {"carriage return in a key", {"add", "HKLM\\SOFTWARE\\P\\a\rb"}, "0x0D"},
        {"tab in a key", {"add", "HKLM\\SOFTWARE\\P\\a\tb", "/v", "V", "/d", "x"}, "0x09"},
        {"delete in a key", {"add", "HKLM\\SOFTWARE\\P\\a\x7f"}, "0x7F"},
        {"line feed in a value name",
         {"add", "HKLM\\SOFTWARE\\P", "/v", "a\nb", "/d", "x"},
         "value name holds the control character 0x0A"},
        {"tab in a value name", {"add", "HKLM\\SOFTWARE\\P", "/v", "a\tb", "/d", "x"}, "0x09"},
    };
    for (const auto& c : cases) {
        ProgramResult r = Run(c.args);
        EXPECT_EQ(r.exitCode, 1) << c.name;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
        // P itself must be missing too: the name has to be refused before its parent is created on
        // the way.
        EXPECT_NE(Run({"query", "HKLM\\SOFTWARE\\P"}).exitCode, 0) << c.name << ": written";
    }
    // The rule covers names only: such data can be exported as hex, so the export of the parent
    // key succeeds with it present.
    Add({"HKLM\\SOFTWARE\\P", "/v", "V", "/d", "line\nbreak in the data is fine"});
    EXPECT_NE(Export("HKLM\\SOFTWARE").find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\P]"),
              std::string::npos);
}

// One large value beside many small ones: each value keeps only its own
// bytes, so a query or an export fits in a modest address space.
TEST_F(Tqreg, ALargeValueBesideManySmallOnesIsReadInBoundedMemory) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Big", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // All 501 values are written in one transaction, and the commit has to come before tqreg, a
    // separate process, reads them.
    ASSERT_EQ(RegBeginTransaction(), ERROR_SUCCESS);
    std::vector<BYTE> big(2 * 1024 * 1024, 0xAB);
    ASSERT_EQ(RegSetValueExA(key, "Big", 0, REG_BINARY, big.data(), static_cast<DWORD>(big.size())),
              ERROR_SUCCESS);
    for (int i = 0; i < 500; ++i) {
        const std::string name = "Small" + std::to_string(i);
        ASSERT_EQ(
            RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>("s"), 2),
            ERROR_SUCCESS);
    }
    ASSERT_EQ(RegCommitTransaction(), ERROR_SUCCESS);
    RegCloseKey(key);
    // A value buffer each of the largest value's size would need a gigabyte.
    const std::string limit = "--as=" + std::to_string(256 * 1024 * 1024);
    ProgramResult q =
        RunPeer("prlimit", {limit, ProgramPath("tqreg"), "query", "HKLM\\SOFTWARE\\Big"});
    EXPECT_EQ(q.exitCode, 0) << q.err;
    EXPECT_NE(q.out.find("Small499    REG_SZ    s"), std::string::npos);
    const std::string file = home_ / "big.reg";
    ProgramResult e =
        RunPeer("prlimit", {limit, ProgramPath("tqreg"), "export", "HKLM\\SOFTWARE\\Big", file});
    // As hex text the big value takes at least three characters a byte, so about 6 MiB, and still
    // fits under the limit.
    EXPECT_EQ(e.exitCode, 0) << e.err;
    EXPECT_NE(Slurp(file).find("\"Small499\"=\"s\""), std::string::npos);
}

TEST_F(Tqreg, ImportOfAFolderSaysItIsAFolder) {
    ProgramResult r = Run({"import", home_.path()});
    EXPECT_EQ(r.exitCode, 1);
    // On Linux a folder can be opened for reading and only the read fails with EISDIR, so the
    // read's own error has to be reported.
    EXPECT_EQ(r.err,
              "tqreg: cannot read " + home_.path() + ": Is a directory; nothing was imported\n");
}

}  // namespace
