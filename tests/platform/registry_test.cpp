/*
 * Tests the registry functions on a store kept in files under the test's home, both from this
 * process and from a second one, the tqreg program. The fixture's helpers create keys, write and
 * read text and list subkeys; each handle from Create is closed by the test that asked for it.
 * Handles, transactions and watches are followed through several changes in a row, so the order of
 * steps within a test matters. The last test shows a setting in the registry deciding where a
 * drive letter leads.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "support/program_runner.h"
#include "support/test_home.h"

namespace {

// The helpers report failures through GoogleTest but do not end the calling test: an ASSERT inside
// a helper leaves only that helper.
class Registry : public HomeTest {
  protected:
    // Opens the key if it exists and makes it otherwise, along with the parents it lacks. The
    // caller owns the handle; after a failure it is null and the failure is already recorded.
    HKEY Create(const char* path, REGSAM access = KEY_ALL_ACCESS) {
        HKEY h = nullptr;
        EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  access, nullptr, &h, nullptr),
                  ERROR_SUCCESS)
            << path;
        return h;
    }
    void SetText(HKEY h, const char* name, const std::string& text) {
        // The size counts the closing zero, as the registry expects for text.
        ASSERT_EQ(RegSetValueExA(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>(text.size() + 1)),
                  ERROR_SUCCESS);
    }
    // An error comes back as text such as "<error 2>", so a failed read shows its code in the
    // comparison. Values of up to 512 bytes fit, the zero included.
    std::string GetText(HKEY h, const char* name) {
        char buf[512] = {};
        DWORD size = sizeof buf, type = 0;
        LONG e = RegQueryValueExA(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
        return e == ERROR_SUCCESS ? std::string(buf) : "<error " + std::to_string(e) + ">";
    }
    std::vector<std::string> SubKeyNames(HKEY h) {
        std::vector<std::string> names;
        char name[256];
        for (DWORD i = 0;; ++i) {
            // Reset on each pass, because the call replaces the buffer's size with the length of
            // the name it found.
            DWORD cch = sizeof name;
            if (RegEnumKeyExA(h, i, name, &cch, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS) {
                break;
            }
            // The length leaves out the zero, so it can be used for the string as it is.
            names.emplace_back(name, cch);
        }
        return names;
    }
};

TEST_F(Registry, NamesMatchWithoutCaseAndKeepTheirCase) {
    HKEY made = Create("SOFTWARE\\Tessard\\MixedCase");
    SetText(made, "VolsetName", "first");
    // Writing through another spelling updates the same value and keeps its name.
    HKEY other = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\TESSARD\\mixedcase", 0, KEY_ALL_ACCESS,
                            &other),
              ERROR_SUCCESS);
    SetText(other, "VOLSETNAME", "second");
    EXPECT_EQ(GetText(made, "volsetname"), "second");

    char name[64];
    DWORD cch = sizeof name;
    ASSERT_EQ(RegEnumValueA(made, 0, name, &cch, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_STREQ(name, "VolsetName");
    // Nothing at index 1 proves that the second spelling updated the value instead of adding
    // another one.
    EXPECT_EQ(RegEnumValueA(made, 1, name, &cch, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);

    HKEY parent = Create("SOFTWARE\\TESSARD");
    DWORD disposition = 0;
    HKEY again = nullptr;
    ASSERT_EQ(RegCreateKeyExA(parent, "MIXEDCASE", 0, nullptr, 0, KEY_READ, nullptr, &again,
                              &disposition),
              ERROR_SUCCESS);
    // The create call finds the existing key by another spelling and says so, and the list below
    // still shows the name it was first made with.
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    EXPECT_EQ(SubKeyNames(parent), std::vector<std::string>{"MixedCase"});
    for (HKEY h : {made, other, parent, again}) RegCloseKey(h);
}

TEST_F(Registry, EnumerationIsByNameWithoutCase) {
    HKEY root = Create("SOFTWARE\\Order");
    // Made out of order and in mixed case on purpose. A comparison by bytes would put DELTA before
    // beta, as capitals come first in ASCII.
    for (const char* n : {"beta", "Alpha", "gamma", "DELTA"})
        RegCloseKey(Create((std::string("SOFTWARE\\Order\\") + n).c_str()));
    EXPECT_EQ(SubKeyNames(root), (std::vector<std::string>{"Alpha", "beta", "DELTA", "gamma"}));
    ASSERT_EQ(RegDeleteKeyA(root, "beta"), ERROR_SUCCESS);
    EXPECT_EQ(SubKeyNames(root), (std::vector<std::string>{"Alpha", "DELTA", "gamma"}));
    DWORD subKeys = 0, maxLen = 0;
    ASSERT_EQ(RegQueryInfoKeyA(root, nullptr, nullptr, nullptr, &subKeys, &maxLen, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 3u);
    // The longest name is counted without its closing zero: Alpha, DELTA and gamma have five
    // letters each.
    EXPECT_EQ(maxLen, 5u);
    RegCloseKey(root);
}

// The results callers branch on, one row each.
TEST_F(Registry, ErrorResults) {
    // The key holds exactly one value, Text, and one subkey, Child. Index 1 is therefore the first
    // one past the end for both, and the rows below depend on that.
    HKEY key = Create("SOFTWARE\\Cases");
    SetText(key, "Text", "twelve chars");  // 13 bytes with the zero
    RegCloseKey(Create("SOFTWARE\\Cases\\Child"));
    HKEY readOnly = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Cases", 0, KEY_READ, &readOnly),
              ERROR_SUCCESS);

    // Each row keeps its call in a function that runs only in the loop below, so every row works
    // on the same prepared key and handles.
    struct Case {
        const char* name;
        std::function<LONG()> call;
        LONG expected;
    } cases[] = {
        {"short buffer",
         [&] {
             // A buffer that is too small must still be told the full size of 13. A wrong size is
             // turned into a different error, so one comparison checks both the result and the
             // size.
             BYTE buf[4];
             DWORD size = sizeof buf;
             LONG e = RegQueryValueExA(key, "Text", nullptr, nullptr, buf, &size);
             return e == ERROR_MORE_DATA && size != 13 ? ERROR_INVALID_DATA : e;  // size told
         },
         ERROR_MORE_DATA},
        {"size only",
         [&] {
             // A null buffer asks only for the size. That is a success and not "more data", so
             // callers can measure first and allocate afterwards.
             DWORD size = 0;
             LONG e = RegQueryValueExA(key, "Text", nullptr, nullptr, nullptr, &size);
             return e == ERROR_SUCCESS && size != 13 ? ERROR_INVALID_DATA : e;
         },
         ERROR_SUCCESS},
        {"missing value",
         [&] {
             DWORD size = 0;
             return RegQueryValueExA(key, "Nothing", nullptr, nullptr, nullptr, &size);
         },
         ERROR_FILE_NOT_FOUND},
        {"missing key",
         [&] {
             HKEY h = nullptr;
             return RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Cases\\Nope", 0, KEY_READ, &h);
         },
         ERROR_FILE_NOT_FOUND},
        {"subkeys past the end",
         [&] {
             char n[64];
             DWORD cch = sizeof n;
             return RegEnumKeyExA(key, 1, n, &cch, nullptr, nullptr, nullptr, nullptr);
         },
         ERROR_NO_MORE_ITEMS},
        {"values past the end",
         [&] {
             char n[64];
             DWORD cch = sizeof n;
             return RegEnumValueA(key, 1, n, &cch, nullptr, nullptr, nullptr, nullptr);
         },
         ERROR_NO_MORE_ITEMS},
        {"short name buffer",
         [&] {
             char n[5];  // "Child" needs 6 with its zero
             DWORD cch = sizeof n;
             return RegEnumKeyExA(key, 0, n, &cch, nullptr, nullptr, nullptr, nullptr);
         },
         ERROR_MORE_DATA},
        {"delete with subkeys",
         [&] { return RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Cases"); }, ERROR_ACCESS_DENIED},
        {"delete the root", [&] { return RegDeleteKeyA(HKEY_LOCAL_MACHINE, ""); },
         ERROR_ACCESS_DENIED},
        {"write through a read-only handle",
         [&] {
             // The handle's own access decides, even though the same key is open for writing
             // through another handle.
             DWORD one = 1;
             return RegSetValueExA(readOnly, "N", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4);
         },
         ERROR_ACCESS_DENIED},
        {"dword of the wrong size",
         [&] {
             // A DWORD value must have exactly four bytes; two are refused and not padded.
             BYTE two[2] = {1, 2};
             return RegSetValueExA(key, "N", 0, REG_DWORD, two, 2);
         },
         ERROR_INVALID_PARAMETER},
        {"doubled backslash",
         [&] {
             // Two backslashes in a row leave an empty name between them, which makes it a bad
             // path and not a key to be looked up.
             HKEY h = nullptr;
             return RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\\\X", 0, nullptr, 0,
                                    KEY_ALL_ACCESS, nullptr, &h, nullptr);
         },
         ERROR_BAD_PATHNAME},
        {"name too long",
         [&] {
             HKEY h = nullptr;
             // One name of 256 characters is refused as a bad parameter, a different result from
             // that of a malformed path.
             std::string path = "SOFTWARE\\" + std::string(256, 'n');
             return RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                    nullptr, &h, nullptr);
         },
         ERROR_INVALID_PARAMETER},
        {"unknown handle",
         [&] {
             DWORD size = 0;
             // A made-up number that no call handed out as a handle; it is refused as a handle
             // before the value's name matters.
             return RegQueryValueExA(reinterpret_cast<HKEY>(std::uintptr_t{0x4444}), "Text",
                                     nullptr, nullptr, nullptr, &size);
         },
         ERROR_INVALID_HANDLE},
    };
    for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
    // The failed calls changed nothing.
    EXPECT_EQ(SubKeyNames(key), std::vector<std::string>{"Child"});
    // Two rows tried to write N and were refused, so it must not exist.
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(key, "N", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
    RegCloseKey(readOnly);
}

TEST_F(Registry, HandleToDeletedKeyStaysDeleted) {
    // This handle stays open across the delete, so the test can see what it refers to afterwards.
    HKEY old = Create("SOFTWARE\\Gone\\Leaf");
    SetText(old, "V", "x");
    ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Gone"), ERROR_SUCCESS);
    // A new key of the same name is another key: the old handle never reaches it.
    HKEY fresh = Create("SOFTWARE\\Gone\\Leaf");
    DWORD size = 0;
    // The old handle reports a deleted key, while the new key reports only that the value is not
    // there. The two errors let a caller tell a dead handle from an absent value.
    EXPECT_EQ(RegQueryValueExA(old, "V", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
    EXPECT_EQ(RegQueryValueExA(fresh, "V", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegSetValueExA(old, "V", 0, REG_SZ, reinterpret_cast<const BYTE*>("y"), 2),
              ERROR_KEY_DELETED);
    // A handle to a deleted key still has to be closed, and that works once; the second close
    // finds no such handle.
    EXPECT_EQ(RegCloseKey(old), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(old), ERROR_INVALID_HANDLE);
    RegCloseKey(fresh);
}

TEST_F(Registry, TextAlwaysReadsBackTerminated) {
    HKEY key = Create("SOFTWARE\\Text");
    // Text types get the zeros they lack, and binary data stays as given. A multi-string needs one
    // zero after each string and one more at the end: "a\0b\0" gains one, a bare "a" gains two.
    // The lengths are spelled out because a plain literal would stop at its first zero.
    struct Case {
        const char* name;
        DWORD type;
        std::string given;
        std::string stored;
    } cases[] = {
        {"sz without zero", REG_SZ, "abc", std::string("abc\0", 4)},
        {"sz with zero", REG_SZ, std::string("abc\0", 4), std::string("abc\0", 4)},
        {"empty sz", REG_SZ, "", std::string("\0", 1)},
        {"expand without zero", REG_EXPAND_SZ, "%X%", std::string("%X%\0", 4)},
        {"multi without end", REG_MULTI_SZ, std::string("a\0b\0", 4), std::string("a\0b\0\0", 5)},
        {"multi bare", REG_MULTI_SZ, "a", std::string("a\0\0", 3)},
        {"binary untouched", REG_BINARY, "ab", "ab"},
        {"empty binary", REG_BINARY, "", ""},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(
            RegSetValueExA(key, c.name, 0, c.type, reinterpret_cast<const BYTE*>(c.given.data()),
                           static_cast<DWORD>(c.given.size())),
            ERROR_SUCCESS)
            << c.name;
        // Room for the longest stored row, which is five bytes.
        BYTE buf[16];
        DWORD size = sizeof buf, type = 0;
        ASSERT_EQ(RegQueryValueExA(key, c.name, nullptr, &type, buf, &size), ERROR_SUCCESS)
            << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        // Compares by size and not up to the first zero, so an extra or absent terminator shows.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size), c.stored) << c.name;
    }
    RegCloseKey(key);
}

TEST_F(Registry, StoreIsTheOwnersAlone) {
    HKEY key = Create("SOFTWARE\\Mode");
    // A write comes first, so that the database and the side files SQLite keeps for its
    // write-ahead log exist when their modes are read. The key stays open until then.
    SetText(key, "V", "x");
    for (const char* f : {"registry.db", "registry.db-wal", "registry.db-shm"}) {
        struct stat st;
        ASSERT_EQ(stat((home_ / f).c_str(), &st), 0) << f;
        // Read and write for the owner and nothing for anyone else, on the side files too, as they
        // hold the same data.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
    RegCloseKey(key);
}

TEST_F(Registry, WriteInOneProcessIsReadAtOnceByAnother) {
    HKEY key = Create("SOFTWARE\\Shared");
    SetText(key, "FromParent", "parent wrote this");
    ProgramResult q = RunProgram("tqreg", {"query", "HKLM\\SOFTWARE\\Shared", "/v", "FromParent"});
    ASSERT_EQ(q.exitCode, 0) << q.err;
    EXPECT_NE(q.out.find("parent wrote this"), std::string::npos) << q.out;

    // The handle opened before the child's write reads what the child wrote.
    ProgramResult a = RunProgram("tqreg", {"add", "HKLM\\SOFTWARE\\Shared", "/v", "FromChild", "/t",
                                           "REG_DWORD", "/d", "0x2A"});
    ASSERT_EQ(a.exitCode, 0) << a.err;
    DWORD value = 0, size = sizeof value, type = 0;
    ASSERT_EQ(
        RegQueryValueExA(key, "FromChild", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
        ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    // The tool takes 0x2A as hexadecimal: 2 times 16 plus 10 is 42.
    EXPECT_EQ(value, 42u);
    RegCloseKey(key);
}

TEST_F(Registry, TransactionIsSeenWholeOrNotAtAll) {
    ASSERT_EQ(RegBeginTransaction(), ERROR_SUCCESS);
    // The handle is made inside the transaction and goes on working after the commit, and also
    // after the later rollback.
    HKEY key = Create("SOFTWARE\\Txn\\Inner");
    SetText(key, "V", "pending");
    // Another process sees nothing of it yet.
    EXPECT_NE(RunProgram("tqreg", {"query", "HKLM\\SOFTWARE\\Txn"}).exitCode, 0);
    ASSERT_EQ(RegCommitTransaction(), ERROR_SUCCESS);
    ProgramResult q = RunProgram("tqreg", {"query", "HKLM\\SOFTWARE\\Txn\\Inner", "/v", "V"});
    EXPECT_EQ(q.exitCode, 0) << q.err;
    EXPECT_NE(q.out.find("pending"), std::string::npos);

    ASSERT_EQ(RegBeginTransaction(), ERROR_SUCCESS);
    SetText(key, "V", "undone");
    // Closing a handle inside the transaction does not commit the key it made; the rollback
    // removes that key as well.
    RegCloseKey(Create("SOFTWARE\\Txn\\Other"));
    ASSERT_EQ(RegRollbackTransaction(), ERROR_SUCCESS);
    // The rollback brings back the value that was committed before, and does not remove it.
    EXPECT_EQ(GetText(key, "V"), "pending");
    HKEY h = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Txn\\Other", 0, KEY_READ, &h),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCommitTransaction(), ERROR_INVALID_FUNCTION);  // none open
    RegCloseKey(key);
}

TEST_F(Registry, DeleteTreeTakesEverythingBelow) {
    // One call makes the four nested keys, so the next Create opens Tree instead of making it.
    HKEY deep = Create("SOFTWARE\\Tree\\A\\B\\C");
    SetText(deep, "V", "x");
    HKEY tree = Create("SOFTWARE\\Tree");
    SetText(tree, "Top", "y");
    ASSERT_EQ(RegDeleteTreeA(tree, nullptr), ERROR_SUCCESS);  // contents only
    EXPECT_TRUE(SubKeyNames(tree).empty());
    // Starts at a number that cannot be right, so a count that was not filled in would fail the
    // check.
    DWORD values = 9;
    ASSERT_EQ(RegQueryInfoKeyA(tree, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(values, 0u);
    // Tree itself outlived the emptying and has no subkeys left, so the plain delete accepts it.
    // The repeat shows that it is really gone.
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree"), ERROR_FILE_NOT_FOUND);
    RegCloseKey(deep);
    RegCloseKey(tree);
}

}  // namespace

namespace {

// A watch's stamp moves with every change to its key, from this process or
// another, and with nothing else.
TEST_F(Registry, KeyWatchSeesEveryChangeToItsKeyAndNoOther) {
    // The watch names its key by path and starts before that key exists, so making the key must
    // already count as a change.
    RegKeyWatch watch("SOFTWARE\\Watched");
    HKEY other = Create("SOFTWARE\\Other");
    HKEY key = nullptr;
    // The steps build on each other: key is set by the second one, used by those after it, closed
    // by the delete and set again by the last. They cannot be reordered or run singly.
    struct Step {
        const char* what;
        std::function<void()> act;
        bool changes;
    } steps[] = {
        {"nothing", [] {}, false},
        {"the key made", [&] { key = Create("SOFTWARE\\Watched"); }, true},
        {"another key written", [&] { SetText(other, "V", "1"); }, false},
        {"a value set", [&] { SetText(key, "V", "1"); }, true},
        {"the key read", [&] { EXPECT_EQ(GetText(key, "V"), "1"); }, false},
        {"a subkey made", [&] { RegCloseKey(Create("SOFTWARE\\Watched\\Sub")); }, true},
        {"a value deleted", [&] { ASSERT_EQ(RegDeleteValueA(key, "V"), ERROR_SUCCESS); }, true},
        {"another process writes it",
         [] {
             ProgramResult r = RunProgram("tqreg", {"add", "HKLM\\SOFTWARE\\Watched", "/v", "W",
                                                    "/t", "REG_SZ", "/d", "child", "/f"});
             ASSERT_EQ(r.exitCode, 0) << r.err;
         },
         true},
        {"another process writes another key",
         [] {
             ProgramResult r = RunProgram("tqreg", {"add", "HKLM\\SOFTWARE\\Other", "/v", "W", "/t",
                                                    "REG_SZ", "/d", "child", "/f"});
             ASSERT_EQ(r.exitCode, 0) << r.err;
         },
         false},
        {"the key deleted",
         [&] {
             // The handle is closed before the delete, and the next step puts a new one in the
             // same variable.
             RegCloseKey(key);
             ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Watched"), ERROR_SUCCESS);
         },
         true},
        {"the key made again", [&] { key = Create("SOFTWARE\\Watched"); }, true},
    };
    ULONGLONG stamp = watch.Stamp();
    // Zero would mean that no stamp could be taken, and comparing it with later stamps would say
    // nothing.
    ASSERT_NE(stamp, 0u);
    for (const Step& step : steps) {
        step.act();
        const ULONGLONG now = watch.Stamp();
        ASSERT_NE(now, 0u) << step.what;
        // A stamp is only compared for being equal or different; nothing here relies on it
        // growing.
        EXPECT_EQ(now != stamp, step.changes) << step.what;
        // Carried forward, so each step is judged against the state just before it and not against
        // the start.
        stamp = now;
    }
    // A reader that looked inside a transaction saw a write that a rollback
    // took back: its stamp no longer holds.
    ASSERT_EQ(RegBeginTransaction(), ERROR_SUCCESS);
    SetText(key, "Pending", "x");
    const ULONGLONG inside = watch.Stamp();
    EXPECT_NE(inside, stamp);
    ASSERT_EQ(RegRollbackTransaction(), ERROR_SUCCESS);
    // After the rollback the stamp must differ from the one seen inside, so that a reader who
    // cached the pending value then will read again. Whether it returns to the earlier stamp is
    // left open.
    EXPECT_NE(watch.Stamp(), inside);
    RegCloseKey(key);
    RegCloseKey(other);
}

TEST_F(Registry, DriveLettersFollowTheMapInTheRegistry) {
    std::string folder;
    // With nothing in the map, the letter leads to its own folder under drives, and a lower-case e
    // finds the folder E.
    ASSERT_EQ(DriveFolder('e', &folder), ERROR_SUCCESS);
    EXPECT_EQ(folder, home_ / "drives/E");
    HKEY map = Create("SOFTWARE\\Tessard\\Platform\\DosDevices");
    // The value is named with the letter and a colon and holds the folder. The next call follows
    // it at once, so a change needs no restart.
    SetText(map, "E:", home_ / "optical");
    ASSERT_EQ(DriveFolder('e', &folder), ERROR_SUCCESS);
    EXPECT_EQ(folder, home_ / "optical");
    RegCloseKey(map);
}

}  // namespace
