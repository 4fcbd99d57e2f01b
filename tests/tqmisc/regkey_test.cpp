/*
 * Checks the registry wrappers by comparing their answers with the raw bytes in the registry. The
 * fixture plants values through the plain API, lets a RegValue convert, default, write or delete
 * them, and then reads the stored type and bytes back without the wrapper. Where a change has to
 * be seen from outside, such as a key created or deleted, the tqreg program is run and its exit
 * code or output examined. The registry tests share one root key object and open their keys below
 * it; the list class is tested last, on memory alone.
 */
#include "tqmisc/regkey.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/environment.h"
#include "support/program_runner.h"
#include "support/test_home.h"
#include "tqmisc/tqmem.h"

namespace {

// The keys below hold a pointer to this object, so it has to outlive them; at namespace scope it
// does.
RegKey Root(HKEY_LOCAL_MACHINE);

class RegKeyTest : public HomeTest {
  protected:
    RegKey key_{&Root, "SOFTWARE\\Test"};

    // Writes the bytes exactly as given, without the wrapper under test. The size is that of the
    // string, so a text needs its closing NUL inside data. A failed assertion leaves this helper
    // but not the test that called it.
    void Store(const char* name, DWORD type, const std::string& data) {
        ASSERT_EQ(
            RegSetValueExA(key_.Handle(), name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                           static_cast<DWORD>(data.size())),
            ERROR_SUCCESS);
    }
    // The four bytes as they lie in memory, which is how a REG_DWORD is stored; the string may
    // therefore contain NULs and has to be compared by length.
    static std::string Dword(DWORD n) {
        std::string d(4, '\0');
        std::memcpy(d.data(), &n, 4);
        return d;
    }
    // What the registry holds: type and bytes, or nothing.
    std::pair<DWORD, std::string> Stored(const char* name) {
        BYTE buf[256];
        // size is the buffer's capacity on the way in and the value's length on the way out. A
        // value above 256 bytes fails the query and would be reported as missing, so the cases
        // must stay small.
        DWORD size = sizeof buf, type = 0;
        if (RegQueryValueExA(key_.Handle(), name, nullptr, &type, buf, &size) != ERROR_SUCCESS) {
            return {0, "<missing>"};
        }
        // Built with an explicit length so that embedded and closing NULs take part in the
        // comparison.
        return {type, std::string(reinterpret_cast<char*>(buf), size)};
    }
};

constexpr DWORD kMissing = 0xFFFFFFFF;  // the value is not stored at all

// A stored text is looked up in the table of yes and no words, and if it is not there the default
// is looked up the same way. So "maybe" with default "on" gives 1, while "maybe" with "sometimes"
// finds neither and gives 0. A number that matches nothing, like 5, also falls back to the
// default.
TEST_F(RegKeyTest, YesNoTable) {
    struct Case {
        const char* name;
        DWORD storedType;  // kMissing: no value
        // The length given with each text counts its NULs; without it the string would end at the
        // first one, and the list case would lose "yes".
        std::string stored;
        DWORD expectedType;
        // One of the two defaults is used per case: the number if the expected type is REG_DWORD,
        // otherwise the text.
        const char* defaultText;
        DWORD defaultNumber;
        BOOL result;
    } cases[] = {
        {"YES", REG_SZ, std::string("YES\0", 4), REG_SZ, "false", 0, 1},
        {"Disabled", REG_SZ, std::string("Disabled\0", 9), REG_SZ, "true", 0, 0},
        {"On", REG_SZ, std::string("On\0", 3), REG_SZ, "false", 0, 1},
        {"1 as text", REG_SZ, std::string("1\0", 2), REG_SZ, "false", 0, 1},
        {"unknown text, default false", REG_SZ, std::string("maybe\0", 6), REG_SZ, "false", 0, 0},
        {"unknown text, default on", REG_SZ, std::string("maybe\0", 6), REG_SZ, "on", 0, 1},
        {"default not in the table", REG_SZ, std::string("maybe\0", 6), REG_SZ, "sometimes", 0, 0},
        {"missing, default Enabled", kMissing, "", REG_SZ, "Enabled", 0, 1},
        {"missing, default TRUE", kMissing, "", REG_SZ, "TRUE", 0, 1},
        {"list's first string", REG_MULTI_SZ, std::string("off\0yes\0\0", 9), REG_SZ, "on", 0, 0},
        {"dword 1", REG_DWORD, Dword(1), REG_SZ, "false", 0, 1},
        {"dword matching nothing maps the default", REG_DWORD, Dword(5), REG_SZ, "yes", 0, 1},
        {"number default", kMissing, "", REG_DWORD, nullptr, 1, 1},
        {"binary falls back", REG_BINARY, "yes", REG_SZ, "no", 0, 0},
    };
    int i = 0;
    for (const auto& c : cases) {
        // Each case gets a value name of its own (V0, V1 and so on), so a case that expects a
        // missing value cannot find one left by an earlier case.
        const std::string name = std::string("V").append(std::to_string(i++));
        if (c.storedType != kMissing) Store(name.c_str(), c.storedType, c.stored);
        // The type and default are fixed at construction and the two kinds of default need
        // different constructors, hence the choice here.
        auto v =
            c.expectedType == REG_DWORD
                ? std::make_unique<RegValue>(&key_, name.c_str(), REG_DWORD, c.defaultNumber)
                : std::make_unique<RegValue>(&key_, name.c_str(), c.expectedType, c.defaultText);
        EXPECT_EQ(v->GetBool(), c.result) << c.name;
    }
}

TEST_F(RegKeyTest, BufferRule) {
    // Each read needs the stored size + 2, at least 32; a larger buffer is kept.
    struct Case {
        // Characters without the closing NUL, which the stored size does count: 29 characters are
        // 30 bytes and need 32, 30 characters need 33.
        size_t textLength;
        DWORD bufferAfter;
    } cases[] = {{5, 32}, {29, 32}, {30, 33}, {100, 103}, {10, 103}, {200, 203}};
    // One object serves all the cases, because the order matters: after 100 characters the buffer
    // is 103, and the 10 that follow must leave it at 103.
    RegValue v(&key_, "Text", REG_SZ, "");
    for (const auto& c : cases) {
        const std::string text(c.textLength, 'x');
        Store("Text", REG_SZ, text + '\0');
        EXPECT_EQ(v.GetText(), text) << c.textLength;
        EXPECT_EQ(v.BufferSize(), c.bufferAfter) << c.textLength;
    }
    // A default is measured the same way.
    RegValue d(&key_, "Missing", REG_SZ, "a default of 40 characters, it is right.");
    EXPECT_EQ(d.GetText(), "a default of 40 characters, it is right.");
    // 40 characters, the NUL and 2 more make 43.
    EXPECT_EQ(d.BufferSize(), 43u);
}

TEST_F(RegKeyTest, ReadConversions) {
    Store("Minus", REG_DWORD, Dword(0xFFFFFFFF));
    Store("List", REG_MULTI_SZ, std::string("a\0b\0\0", 5));
    Store("Digits", REG_SZ, std::string("12abc\0", 6));
    Store("Letters", REG_SZ, std::string("abc\0", 4));
    Store("Negative", REG_SZ, std::string("-5\0", 3));
    Store("Blob", REG_BINARY, "\x01\x02");
    RegValue minus(&key_, "Minus", REG_DWORD, 0), list(&key_, "List", REG_MULTI_SZ),
        digits(&key_, "Digits", REG_SZ, ""), letters(&key_, "Letters", REG_SZ, ""),
        negative(&key_, "Negative", REG_SZ, ""), blob(&key_, "Blob", REG_BINARY),
        missing(&key_, "Missing", REG_DWORD, 77);
    // A number is turned into text as signed, so all bits set reads as -1.
    EXPECT_EQ(minus.GetText(), "-1");
    // Each string of the list is followed by a newline, the last one too.
    EXPECT_EQ(list.GetText(), "a\nb\n");
    EXPECT_EQ(list.GetNumber(), 0u);
    // Conversion takes the leading digits and stops at the first other character: "12abc" gives 12
    // and "abc" gives 0.
    EXPECT_EQ(digits.GetNumber(), 12u);
    EXPECT_EQ(letters.GetNumber(), 0u);
    // A minus sign is accepted and the result wraps into the unsigned type, here 0xFFFFFFFB.
    EXPECT_EQ(negative.GetNumber(), static_cast<DWORD>(-5));
    EXPECT_EQ(blob.GetNumber(), 0u);
    // For a value that is not stored, the default answers as number, text and size alike, while
    // Exists and GetType still tell that nothing is there.
    EXPECT_EQ(missing.GetNumber(), 77u);
    EXPECT_EQ(missing.GetText(), "77");
    EXPECT_EQ(missing.GetSize(), 4u);
    EXPECT_FALSE(missing.Exists());

    RegMultiString out;
    digits.GetMultiString(out);
    // A single text becomes a list of one: five characters, their NUL and the NUL that closes the
    // list, 7 bytes.
    EXPECT_EQ(std::string(out.GetData(), out.GetLength()), std::string("12abc\0\0", 7));
    minus.GetMultiString(out);
    EXPECT_EQ(std::string(out.GetData(), out.GetLength()), std::string("-1\0\0", 4));
    // The call hands back the list it filled, and what out held from the earlier conversions is
    // replaced.
    EXPECT_EQ(list.GetMultiString(out).GetCount(), 2);
    EXPECT_STREQ(out.GetString(1), "b");
    EXPECT_EQ(list.GetType(), static_cast<DWORD>(REG_MULTI_SZ));
    EXPECT_EQ(missing.GetType(), 0u);
}

// The type found by an earlier read decides how a write is stored; without a read the expected
// type decides, and with neither the value's own natural type is used.
TEST_F(RegKeyTest, WritesFollowTheTypeRead) {
    // The literal's implicit NUL is the one that closes the list, so the data is a, NUL, b, NUL,
    // NUL.
    const RegMultiString ab("a\0b\0", false);
    const RegMultiString empty;
    struct Case {
        const char* name;
        DWORD expected;
        const char* readFirst;  // a stored REG_SZ read before the write, or null
        int op;                 // 0 number 5, 1 text "42abc", 2 list a,b, 3 empty list
        DWORD type;             // what is stored afterwards (0: nothing)
        std::string data;
    } cases[] = {
        {"number into a value read as text", REG_DWORD, "7", 0, REG_SZ, std::string("5\0", 2)},
        {"number, never read, expected text", REG_SZ, nullptr, 0, REG_SZ, std::string("5\0", 2)},
        {"number, no expected type", 0, nullptr, 0, REG_DWORD, Dword(5)},
        {"number into a list", REG_MULTI_SZ, nullptr, 0, REG_MULTI_SZ, std::string("5\0\0", 3)},
        {"text into a number", REG_DWORD, nullptr, 1, REG_DWORD, Dword(42)},
        {"text into a list", REG_MULTI_SZ, nullptr, 1, REG_MULTI_SZ, std::string("42abc\0\0", 7)},
        {"list into text", REG_SZ, nullptr, 2, REG_SZ, std::string("a\nb\n\0", 5)},
        {"list into a number", REG_DWORD, nullptr, 2, REG_DWORD, Dword(0)},
        {"empty list into a number", REG_DWORD, nullptr, 3, 0, "<missing>"},
        {"list, no expected type", 0, nullptr, 2, REG_MULTI_SZ, std::string("a\0b\0\0", 5)},
        {"binary is never written", REG_BINARY, nullptr, 1, 0, "<missing>"},
    };
    int i = 0;
    for (const auto& c : cases) {
        const std::string name = std::string("W").append(std::to_string(i++));
        RegValue v(&key_, name.c_str(), c.expected);
        // The read is made for its side effect: the object learns that the value is REG_SZ
        // although REG_DWORD was expected, so SetNumber(5) must store the text "5".
        if (c.readFirst) {
            Store(name.c_str(), REG_SZ, std::string(c.readFirst) + '\0');
            v.GetNumber();
        }
        if (c.op == 0) v.SetNumber(5);
        if (c.op == 1) v.SetText("42abc");
        if (c.op == 2) v.SetMultiString(ab);
        if (c.op == 3) v.SetMultiString(empty);
        // Read without the wrapper, so that a wrong type cannot be hidden by a conversion. A list
        // of a and b goes into a number as 0, whereas an empty list stores nothing.
        auto [type, data] = Stored(name.c_str());
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(data, c.data) << c.name;
    }
}

TEST_F(RegKeyTest, ReadingBelowAMissingKeyCreatesTheChain) {
    RegKey a(&Root, "SOFTWARE\\Chain\\A");
    RegKey b(&a, "B\\C");
    RegValue v(&b, "Level", REG_DWORD, 3);
    // Has to be asked before the read, since the read is what creates the missing keys.
    EXPECT_FALSE(b.Exists());
    EXPECT_EQ(v.GetNumber(), 3u);
    EXPECT_FALSE(v.Exists());  // the default is not written
    // Asking from another process shows that the keys are really in the registry and not just in
    // this object.
    ProgramResult q = RunProgram("tqreg", {"query", "HKLM\\SOFTWARE\\Chain", "/s"});
    ASSERT_EQ(q.exitCode, 0) << q.err;
    EXPECT_NE(q.out.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\Chain\\A\\B\\C"), std::string::npos)
        << q.out;
    EXPECT_TRUE(b.Exists());
    EXPECT_EQ(b.FullPath(), "SOFTWARE\\Chain\\A\\B\\C");
}

TEST_F(RegKeyTest, VariablesBindWhenTheKeyFirstOpens) {
    RegKey bound(&Root, "SOFTWARE\\Svc\\%TqTestName%\\Debug");
    RegValue v(&bound, "Level", REG_DWORD, 9);
    // Unset, the key cannot open: the default is read and no stray key appears.
    EXPECT_EQ(v.GetNumber(), 9u);
    v.SetNumber(1);
    EXPECT_NE(v.LastWriteError(), static_cast<DWORD>(ERROR_SUCCESS));
    // Not even the parent key Svc may exist: a path with an unset variable has to fail before any
    // part of it is created.
    EXPECT_NE(RunProgram("tqreg", {"query", "HKLM\\SOFTWARE\\Svc"}).exitCode, 0);

    ASSERT_TRUE(SetEnvironmentVariableA("TqTestName", "First"));
    // The failed open was not remembered. The same objects work as soon as the variable is set,
    // and the write error is cleared.
    v.SetNumber(1);
    EXPECT_EQ(v.LastWriteError(), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_TRUE(SetEnvironmentVariableA("TqTestName", "Second"));
    v.SetNumber(2);  // still bound to First
    EXPECT_EQ(RunProgram("tqreg", {"query", "HKLM\\SOFTWARE\\Svc\\Second"}).exitCode, 1);
    // Closing drops the expanded path, so the next access expands the variable anew and lands
    // under Second.
    bound.Close();
    v.SetNumber(3);
    ProgramResult q = RunProgram("tqreg", {"query", "HKLM\\SOFTWARE\\Svc", "/s"});
    // First keeps 2, the last number written before Close; the 3 went to Second.
    EXPECT_NE(q.out.find("First\\Debug\n    Level    REG_DWORD    0x2"), std::string::npos)
        << q.out;
    EXPECT_NE(q.out.find("Second\\Debug\n    Level    REG_DWORD    0x3"), std::string::npos)
        << q.out;

    // Delete takes the expanded path.
    EXPECT_TRUE(bound.Delete());
    EXPECT_NE(RunProgram("tqreg", {"query", "HKLM\\SOFTWARE\\Svc\\Second\\Debug"}).exitCode, 0);
    EXPECT_EQ(RunProgram("tqreg", {"query", "HKLM\\SOFTWARE\\Svc\\First\\Debug"}).exitCode, 0);
}

TEST_F(RegKeyTest, KeyDeletedByAnotherProcessIsReopened) {
    RegValue v(&key_, "Name", REG_SZ, "fallback");
    v.SetText("kept");
    ASSERT_EQ(v.GetText(), "kept");
    ASSERT_EQ(RunProgram("tqreg", {"delete", "HKLM\\SOFTWARE\\Test", "/f"}).exitCode, 0);
    // The object still has the key open from the calls above. The deletion has to be noticed and
    // the default returned, not the text read before.
    EXPECT_EQ(v.GetText(), "fallback");
    v.SetText("again");
    // The write after the deletion must have made the key again, which a query from another
    // process confirms.
    ProgramResult q = RunProgram("tqreg", {"query", "HKLM\\SOFTWARE\\Test", "/v", "Name"});
    EXPECT_NE(q.out.find("again"), std::string::npos) << q.out << q.err;
}

TEST_F(RegKeyTest, WriteDefaultAndDelete) {
    const RegMultiString list("x\0y\0", false);
    // The list default is passed by address, so the list is declared first and outlives the value.
    RegValue text(&key_, "T", REG_SZ, "dflt"), number(&key_, "N", REG_DWORD, 0xC00Au),
        multi(&key_, "M", REG_MULTI_SZ, &list), binary(&key_, "B", REG_BINARY);
    EXPECT_TRUE(text.WriteDefault());
    EXPECT_TRUE(number.WriteDefault());
    EXPECT_TRUE(multi.WriteDefault());
    // A binary value has no default to write, so the call reports failure and stores nothing.
    EXPECT_FALSE(binary.WriteDefault());
    EXPECT_EQ(Stored("T"), std::make_pair(DWORD{REG_SZ}, std::string("dflt\0", 5)));
    EXPECT_EQ(Stored("N"), std::make_pair(DWORD{REG_DWORD}, Dword(0xC00A)));
    EXPECT_EQ(Stored("M"), std::make_pair(DWORD{REG_MULTI_SZ}, std::string("x\0y\0\0", 5)));
    EXPECT_EQ(Stored("B").first, 0u);
    EXPECT_TRUE(text.Delete());
    // The second call finds nothing to delete and says so.
    EXPECT_FALSE(text.Delete());
    EXPECT_FALSE(text.Exists());
}

TEST(RegMultiStringTest, ListOperations) {
    const char raw[] = "one\0two\0three\0";
    RegMultiString shared(raw, false);
    // Three strings with their NULs are 4 + 4 + 6 bytes, and the literal's own NUL closes the
    // list: 15.
    EXPECT_EQ(shared.GetLength(), 15u);
    EXPECT_EQ(shared.GetCount(), 3);
    EXPECT_STREQ(shared.GetString(2), "three");
    EXPECT_EQ(shared.GetString(3), nullptr);
    EXPECT_EQ(shared.GetString(-1), nullptr);
    char small[4], big[8];
    // "three" takes 6 bytes with its NUL, so 4 are too few and 8 are enough. A text that does not
    // fit is refused, not cut.
    EXPECT_EQ(shared.CopyString(2, small, sizeof small), nullptr);  // does not fit
    EXPECT_STREQ(shared.CopyString(2, big, sizeof big), "three");
    // With no buffer given, the copy is allocated and the caller has to free it with TQdelete.
    char* heap = shared.CopyString(0, nullptr, 0);
    ASSERT_NE(heap, nullptr);
    EXPECT_STREQ(heap, "one");
    TQdelete(heap);

    RegMultiString copy(shared);  // copies and owns
    EXPECT_NE(copy.GetData(), shared.GetData());
    RegMultiString alias;
    alias = shared;  // shares a list it does not own
    EXPECT_EQ(alias.GetData(), shared.GetData());
    alias = copy;  // copies an owned one
    EXPECT_NE(alias.GetData(), copy.GetData());
    EXPECT_EQ(std::string(alias.GetData(), alias.GetLength()), std::string(raw, 15));
    // Assigning from its own list keeps the data.
    alias.Assign(alias.GetString(1), 4);
    // The source pointer lay inside the list being replaced; its 4 bytes are "two" and its NUL.
    EXPECT_EQ(alias.GetCount(), 1);
    EXPECT_STREQ(alias.GetString(0), "two");
    alias.Assign(nullptr, 0);
    EXPECT_EQ(alias.GetLength(), 0u);
    EXPECT_EQ(RegMultiString().GetCount(), 0);
}

}  // namespace
