// tqreg: the registry command for people and tests, after NT's own:
//   tqreg query KEY [/v NAME | /ve] [/s]
//   tqreg add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]
//   tqreg delete KEY [/v NAME | /ve | /va] [/f]
//   tqreg export KEY FILE [/y]
//   tqreg import FILE
// KEY is HKLM\... or HKEY_LOCAL_MACHINE\... in any case. Files are REGEDIT4
// text. Protected values are shown only as protected.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/byteorder.h"
#include "platform/errors.h"
#include "platform/protect.h"
#include "platform/regfile.h"
#include "platform/registry.h"

namespace {

// Turns one command line into registry reads or writes below HKEY_LOCAL_MACHINE. main picks the
// command, ParseArgs sorts its words into positions and switches, and the key is reduced to a path
// below the root before the registry is touched. Commands that change the registry do their checks
// and questions first, then write inside one transaction. Errors travel as a thrown Failure, which
// rolls back an open transaction and closes handles on its way to main. Reading commands share the
// same helpers for listing subkeys and values.
constexpr char kRootName[] = "HKEY_LOCAL_MACHINE";
constexpr char kEol[] = "\r\n";

struct Failure {
    std::string message;
};

// Throws instead of exiting, so that Key destructors run and Atomically can roll back before main
// prints the message and returns 1.
[[noreturn]] void Fail(const std::string& message) {
    throw Failure{message};
}

std::string Lower(std::string s) {
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
    // plain char above 127 can be.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool SameText(const std::string& a, const std::string& b) {
    return Lower(a) == Lower(b);
}

std::string ErrorText(LONG e) {
    std::string text = Win32ErrorText(static_cast<DWORD>(e));
    return (text.empty() ? "error" : text) + " (" + std::to_string(e) + ")";
}

// The path below HKEY_LOCAL_MACHINE of a key written HKLM\... in any case.
std::string SubPath(const std::string& key) {
    std::string sub, why;
    if (!RegFileSubPath(key, &sub, &why)) Fail(why);
    return sub;
}

// An empty sub stands for the root itself, so no trailing backslash is added: "" gives
// HKEY_LOCAL_MACHINE, "A\B" gives HKEY_LOCAL_MACHINE\A\B.
std::string FullName(const std::string& sub) {
    return sub.empty() ? std::string(kRootName) : std::string(kRootName) + "\\" + sub;
}

// Leaves out the separator below the root, since a path must not begin with a backslash: "" and
// "A" give "A", "A" and "B" give "A\B".
std::string Join(const std::string& sub, const std::string& name) {
    return sub.empty() ? name : sub + "\\" + name;
}

// Owns one registry handle and closes it when the scope ends, also when Fail throws. Copying is
// deleted because two owners would close the same handle twice.
class Key {
  public:
    Key() = default;
    explicit Key(HKEY h) : h_(h) {}
    ~Key() {
        if (h_) RegCloseKey(h_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY get() const { return h_; }
    // For the open and create calls, which store the new handle here. Use it only on a Key that
    // holds none yet, as a handle already held would be overwritten without being closed.
    HKEY* out() { return &h_; }

  private:
    HKEY h_ = nullptr;
};

// Opens a key, or returns the error.
LONG OpenKey(const std::string& sub, REGSAM access, Key* key) {
    return RegOpenKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, access, key->out());
}

// Gathers all the names before returning, so callers can open and recurse into subkeys without an
// enumeration under way. A key with no subkeys gives an empty list.
std::vector<std::string> SubKeys(HKEY h) {
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
        char name[kRegMaxNameLength + 1];
        // Set anew on every pass, because the call uses it both ways: the buffer size with its
        // terminator going in, the name length without it coming out.
        DWORD cch = sizeof name;
        LONG e = RegEnumKeyExA(h, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
        if (e == ERROR_NO_MORE_ITEMS) break;
        if (e != ERROR_SUCCESS) Fail("cannot list subkeys: " + ErrorText(e));
        names.emplace_back(name, cch);
    }
    return names;
}

using Value = RegFileValue;

// Returns copies of all values of an open key. Because the list is complete before the caller
// acts, Delete can remove values while walking it without shifting the enumeration index.
std::vector<Value> Values(HKEY h) {
    DWORD maxName = 0, maxData = 0;
    LONG e = RegQueryInfoKeyA(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              &maxName, &maxData, nullptr, nullptr);
    if (e != ERROR_SUCCESS) Fail("cannot read key: " + ErrorText(e));
    // One buffer of the largest value's size for the reads; each value keeps
    // only its own bytes.
    std::vector<char> name(maxName + 1);
    std::vector<BYTE> data(maxData);
    std::vector<Value> values;
    for (DWORD i = 0;; ++i) {
        Value v;
        // Both sizes are overwritten with the actual lengths by each read, so they must go back to
        // the full buffer sizes here. Otherwise a short value would shrink the room for the next
        // one.
        DWORD cch = static_cast<DWORD>(name.size()), cb = maxData;
        e = RegEnumValueA(h, i, name.data(), &cch, nullptr, &v.type, data.data(), &cb);
        if (e == ERROR_NO_MORE_ITEMS) break;
        if (e != ERROR_SUCCESS) Fail("cannot list values: " + ErrorText(e));
        v.name.assign(name.data(), cch);
        v.data.assign(data.begin(), data.begin() + cb);
        values.push_back(std::move(v));
    }
    return values;
}

// The stored case of each name on a path, so exports name keys as they are.
std::string StoredCase(const std::string& sub) {
    std::string path;
    std::stringstream in(sub);
    for (std::string name; std::getline(in, name, '\\');) {
        Key parent;
        // When a parent cannot be opened the path is returned as typed, leaving it to the caller's
        // own open to report the error.
        if (OpenKey(path, KEY_READ, &parent) != ERROR_SUCCESS) return sub;
        // A name without a match is kept as typed, so a later "not found" message still shows what
        // the user asked for.
        std::string found = name;
        for (const auto& n : SubKeys(parent.get())) {
            if (SameText(n, name)) found = n;
        }
        path = Join(path, found);
    }
    return path;
}

// One table serves both directions: TypeName for output and TypeFromName for /t. A type added here
// also needs a look at Display and DataFor, whose default branches treat it as raw bytes.
const struct {
    const char* name;
    DWORD type;
} kTypes[] = {{"REG_NONE", REG_NONE},           {"REG_SZ", REG_SZ},
              {"REG_EXPAND_SZ", REG_EXPAND_SZ}, {"REG_BINARY", REG_BINARY},
              {"REG_DWORD", REG_DWORD},         {"REG_MULTI_SZ", REG_MULTI_SZ}};

std::string TypeName(DWORD type) {
    for (const auto& t : kTypes) {
        if (t.type == type) return t.name;
    }
    // A type outside the table is still shown, by its number: 11 prints as REG_TYPE_11.
    return "REG_TYPE_" + std::to_string(type);
}

std::string Hex(const std::vector<BYTE>& data) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (BYTE b : data) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Cuts at the first NUL. Data stored without a terminator is taken whole, because find then
// returns npos and substr accepts that as "to the end".
std::string TextOf(const std::vector<BYTE>& data) {
    std::string s(data.begin(), data.end());
    return s.substr(0, s.find('\0'));
}

// Gives the text query prints for a value's data. String types are checked for protected text
// first, so that such content is replaced by a marker and does not reach the output.
std::string Display(const Value& v) {
    switch (v.type) {
        case REG_SZ:
        case REG_EXPAND_SZ: {
            std::string text = TextOf(v.data);
            return IsProtectedText(text) ? "(protected)" : text;
        }
        case REG_DWORD:
            // GetLe32 needs four bytes, so a REG_DWORD of another length falls through to the hex
            // dump. The bytes 2A 00 00 00 print as 0x2a.
            if (v.data.size() == 4) {
                DWORD d = GetLe32(v.data.data());
                char buf[16];
                std::snprintf(buf, sizeof buf, "0x%x", d);
                return buf;
            }
            return Hex(v.data);
        case REG_MULTI_SZ: {
            std::string out;
            size_t i = 0;
            // An empty item ends the list, and so does the end of the data, so a missing
            // terminator cannot cause a read past the buffer. The bytes a, NUL, b, NUL, NUL print
            // as a\0b, with a backslash and a zero between the items.
            while (i < v.data.size() && v.data[i]) {
                std::string item;
                while (i < v.data.size() && v.data[i]) item += static_cast<char>(v.data[i++]);
                ++i;
                if (!out.empty()) out += "\\0";
                // Each item is tested by itself, so one protected item is masked while its
                // neighbours stay readable.
                out += IsProtectedText(item) ? "(protected)" : item;
            }
            return out;
        }
        default:
            return Hex(v.data);
    }
}

void PrintValue(const Value& v) {
    std::cout << "    " << (v.name.empty() ? "(Default)" : v.name) << "    " << TypeName(v.type)
              << "    " << Display(v) << "\n";
}

// Arguments after the command: the KEY (and FILE) positions and the switches.
struct Args {
    std::vector<std::string> positional;
    // Unset means that no value was named, while an empty string names the default value. Test
    // has_value before looking at the text, or the two cases merge.
    std::optional<std::string> value;  // /v NAME, or "" for /ve
    bool allValues = false;            // /va
    bool recurse = false;              // /s
    bool force = false;                // /f
    bool overwrite = false;            // /y
    std::optional<std::string> type;   // /t
    std::optional<std::string> data;   // /d
};

// The allowed switches come as one string with a blank around each, such as " /v /ve /s ". Both
// the slash and dash forms are accepted and end up as a lower-case slash form.
Args ParseArgs(int argc, char** argv, int first, const std::string& allowed) {
    Args a;
    // Takes the next argument whatever it looks like and moves the loop index past it. That is how
    // "/d /s" stores the text "/s" as data instead of setting the recurse switch.
    auto needs = [&](int& i, const std::string& sw) {
        if (i + 1 >= argc) Fail("switch " + sw + " needs a value");
        return std::string(argv[++i]);
    };
    auto allow = [&](const std::string& sw) {
        // Searching with the blanks included keeps "/v" from matching inside "/ve". A switch
        // unknown to every command is refused here too, so the chain of branches below needs no
        // final else.
        if (allowed.find(" " + sw + " ") == std::string::npos) {
            Fail("invalid switch '" + sw + "' for this command");
        }
    };
    for (int i = first; i < argc; ++i) {
        std::string arg = argv[i];
        // A switch is a slash and one or two letters; anything else (a file
        // path such as /tmp/a.reg) is a position.
        const bool isSwitch = arg.size() >= 2 && arg.size() <= 3 &&
                              (arg[0] == '/' || arg[0] == '-') &&
                              std::isalpha(static_cast<unsigned char>(arg[1])) &&
                              (arg.size() == 2 || std::isalpha(static_cast<unsigned char>(arg[2])));
        if (!isSwitch) {
            a.positional.push_back(arg);
            continue;
        }
        std::string sw = '/' + Lower(arg.substr(1));
        allow(sw);
        bool repeated = false;
        if (sw == "/v") {
            // Read before the assignment, which would make it true every time. /v and /ve fill the
            // same field, so giving both also counts as a repeat.
            repeated = a.value.has_value();
            a.value = needs(i, sw);
        } else if (sw == "/ve") {
            repeated = a.value.has_value();
            a.value = "";
        } else if (sw == "/va") {
            repeated = a.allValues;
            a.allValues = true;
        } else if (sw == "/s") {
            a.recurse = true;
        } else if (sw == "/f") {
            a.force = true;
        } else if (sw == "/y") {
            a.overwrite = true;
        } else if (sw == "/t") {
            repeated = a.type.has_value();
            a.type = needs(i, sw);
        } else if (sw == "/d") {
            repeated = a.data.has_value();
            a.data = needs(i, sw);
        }
        if (repeated) Fail("switch " + sw + " given twice");
    }
    if (a.allValues && a.value) Fail("/va cannot be combined with /v or /ve");
    return a;
}

// Only "y" or "yes", in any case, agrees. End of input counts as no, so a script without input and
// without the overriding switch changes nothing.
bool Confirm(const std::string& question) {
    std::cout << question << " (Yes/No)? " << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) {
        std::cout << "\n";
        return false;
    }
    answer = Lower(answer);
    return answer == "y" || answer == "yes";
}

// ---- query

bool QueryKey(const std::string& sub, const Args& a, bool top) {
    Key key;
    LONG e = OpenKey(sub, KEY_READ, &key);
    if (e == ERROR_FILE_NOT_FOUND) {
        Fail("the registry key " + FullName(sub) + " was not found");
    }
    if (e != ERROR_SUCCESS) Fail("cannot open " + FullName(sub) + ": " + ErrorText(e));
    bool found = false;
    std::vector<Value> shown;
    for (auto& v : Values(key.get())) {
        if (!a.value || SameText(v.name, *a.value)) shown.push_back(std::move(v));
    }
    std::vector<std::string> subs = SubKeys(key.get());
    // With a value filter, keys without a match print no heading. Without one, every visited key
    // is named even if it holds no values.
    if (!a.value || !shown.empty()) {
        std::cout << "\n" << FullName(sub) << "\n";
        for (const auto& v : shown) PrintValue(v);
        found = !shown.empty();
    }
    if (!a.recurse) {
        if (!a.value) {
            if (!subs.empty()) std::cout << "\n";
            for (const auto& s : subs) std::cout << FullName(Join(sub, s)) << "\n";
        }
    } else {
        // The recursive call stands left of the || on purpose: the other way round, the first
        // match would short-circuit and the remaining subkeys would not be printed.
        for (const auto& s : subs) found = QueryKey(Join(sub, s), a, false) || found;
    }
    // Only the outermost call may complain about a missing value. An inner one sees a single
    // branch, and a match may still turn up elsewhere.
    if (top && a.value && !found) {
        Fail("the registry value " + (a.value->empty() ? std::string("(Default)") : *a.value) +
             " was not found under " + FullName(sub));
    }
    return found;
}

// ---- add

DWORD TypeFromName(const std::string& name) {
    for (const auto& t : kTypes) {
        if (SameText(t.name, name)) return t.type;
    }
    Fail("invalid type '" + name + "' (use REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, " +
         "REG_BINARY or REG_NONE)");
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Converts the text of /d into the bytes to store, and throws on malformed input. Add calls it
// before asking or writing anything, so bad data leaves the registry as it was.
std::vector<BYTE> DataFor(DWORD type, const std::string& text) {
    std::vector<BYTE> out;
    switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
            out.assign(text.begin(), text.end());
            // The terminator is part of the stored data: "ab" becomes three bytes, and empty text
            // becomes a single NUL.
            out.push_back(0);
            break;
        case REG_MULTI_SZ: {
            // Items are separated by the two characters \0, as NT's command takes them.
            size_t start = 0;
            // The typed text a\0b has four characters. The first pass finds the separator at 1 and
            // stores a and NUL, the second starts at 3 and stores b and NUL, and the NUL after the
            // loop closes the list. Empty text skips the loop and stores only that last NUL.
            while (!text.empty()) {
                size_t end = text.find("\\0", start);
                std::string item = text.substr(start, end == std::string::npos ? end : end - start);
                // An empty item would read as the end of the list and hide whatever follows. A
                // trailing separator is refused for the same reason, since it leaves an empty item
                // behind it.
                if (item.empty()) Fail("invalid REG_MULTI_SZ data: empty item in '" + text + "'");
                out.insert(out.end(), item.begin(), item.end());
                out.push_back(0);
                if (end == std::string::npos) break;
                start = end + 2;
            }
            out.push_back(0);
            break;
        }
        case REG_DWORD: {
            // A bare "0x" is too short to count as hexadecimal. It is then read as decimal and
            // refused at the x.
            const bool hex =
                text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
            const std::string digits = hex ? text.substr(2) : text;
            unsigned long long v = 0;
            bool ok = !digits.empty();
            for (char c : digits) {
                int d = hex ? HexDigit(c)
                            : (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : -1);
                if (d < 0) ok = false;
                v = v * (hex ? 16 : 10) + static_cast<unsigned>(d < 0 ? 0 : d);
                // Checked after every digit, so v is at most 0xFFFFFFFF before the next
                // multiplication and the 64-bit sum cannot wrap. 4294967295 passes, while
                // 4294967296 fails at its last digit.
                if (v > 0xFFFFFFFFull) ok = false;
                if (!ok) break;
            }
            if (!ok) Fail("invalid REG_DWORD data '" + text + "': a number from 0 to 4294967295");
            BYTE word[4];
            // Stored low byte first, matching GetLe32 in Display: 258 becomes 02 01 00 00.
            PutLe32(word, static_cast<DWORD>(v));
            out.insert(out.end(), word, word + 4);
            break;
        }
        default: {
            // The length is tested first because the loop reads digits in pairs. "0aff" gives the
            // bytes 0A FF, and empty text gives empty data.
            if (text.size() % 2) Fail("invalid binary data '" + text + "': odd number of digits");
            for (size_t i = 0; i < text.size(); i += 2) {
                int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
                if (hi < 0 || lo < 0) Fail("invalid binary data '" + text + "': not hexadecimal");
                out.push_back(static_cast<BYTE>(hi << 4 | lo));
            }
        }
    }
    return out;
}

// Runs fn inside one registry transaction: all of it lands, or none.
template <class Fn>
void Atomically(Fn fn) {
    // fn must report failure by throwing. An error that it merely returned or kept in a variable
    // would be followed by the commit.
    if (LONG e = RegBeginTransaction(); e != ERROR_SUCCESS) {
        Fail("cannot write the registry: " + ErrorText(e));
    }
    try {
        fn();
    } catch (...) {
        RegRollbackTransaction();
        // Passed on after the rollback so that main still prints the reason and returns 1.
        throw;
    }
    if (LONG e = RegCommitTransaction(); e != ERROR_SUCCESS) {
        Fail("cannot write the registry: " + ErrorText(e));
    }
}

// A name with a control character is refused: no export or listing could
// show it.
void RefuseControlCharacters(const char* what, const std::string& name) {
    if (char c = FirstControlCharacter(name)) {
        char code[8];
        std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned char>(c));
        Fail(std::string("the ") + what + " holds the control character " + code +
             "; names cannot hold line breaks, tabs or other control characters");
    }
}

int Add(const Args& a) {
    if (a.positional.size() != 1)
        Fail("usage: tqreg add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]");
    const std::string sub = SubPath(a.positional[0]);
    RefuseControlCharacters("key name", sub);
    if (a.value) RefuseControlCharacters("value name", *a.value);
    // Type and data mean nothing without a value to put them in. A key alone is valid and only
    // makes sure that the key exists.
    if ((a.type || a.data) && !a.value) Fail("/t and /d need /v NAME or /ve");
    const DWORD type = a.type ? TypeFromName(*a.type) : REG_SZ;
    const std::vector<BYTE> data =
        a.value ? DataFor(type, a.data.value_or("")) : std::vector<BYTE>();
    // The question comes before the transaction opens, so the registry is not held while someone
    // thinks about an answer. Passing null buffers to the query asks only whether the value
    // exists.
    if (a.value && !a.force) {
        Key key;
        if (OpenKey(sub, KEY_READ, &key) == ERROR_SUCCESS &&
            RegQueryValueExA(key.get(), a.value->c_str(), nullptr, nullptr, nullptr, nullptr) ==
                ERROR_SUCCESS &&
            !Confirm("Value " + (a.value->empty() ? std::string("(Default)") : *a.value) +
                     " exists, overwrite")) {
            Fail("the operation was cancelled; nothing was changed");
        }
    }
    Atomically([&] {
        Key key;
        LONG e =
            RegCreateKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, key.out(), nullptr);
        if (e != ERROR_SUCCESS) Fail("cannot create " + FullName(sub) + ": " + ErrorText(e));
        // Leaves only the lambda, so the creation of the key is still committed.
        if (!a.value) return;
        e = RegSetValueExA(key.get(), a.value->c_str(), 0, type, data.data(),
                           static_cast<DWORD>(data.size()));
        if (e != ERROR_SUCCESS) Fail("cannot write the value: " + ErrorText(e));
    });
    std::cout << "The operation completed successfully.\n";
    return 0;
}

// ---- delete

int Delete(const Args& a) {
    if (a.positional.size() != 1) Fail("usage: tqreg delete KEY [/v NAME | /ve | /va] [/f]");
    const std::string sub = SubPath(a.positional[0]);
    Key key;
    LONG e = OpenKey(sub, KEY_ALL_ACCESS, &key);
    if (e == ERROR_FILE_NOT_FOUND) Fail("the registry key " + FullName(sub) + " was not found");
    if (e != ERROR_SUCCESS) Fail("cannot open " + FullName(sub) + ": " + ErrorText(e));
    // The root is protected only as a whole key. With a value switch, values directly under it can
    // still be deleted.
    if (!a.value && !a.allValues && sub.empty()) {
        Fail("HKEY_LOCAL_MACHINE itself cannot be deleted");
    }
    if (a.value) {
        // A missing value is reported before the question, so nobody is asked to confirm a
        // deletion that has no target.
        if (RegQueryValueExA(key.get(), a.value->c_str(), nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            Fail("the registry value " + (a.value->empty() ? std::string("(Default)") : *a.value) +
                 " was not found under " + FullName(sub));
        }
    }
    const std::string what =
        a.value ? "the registry value " + (a.value->empty() ? std::string("(Default)") : *a.value)
        : a.allValues ? "all values under " + FullName(sub)
                      : "the registry key " + FullName(sub);
    if (!a.force && !Confirm("Permanently delete " + what)) {
        Fail("the operation was cancelled; nothing was changed");
    }
    // e is shared with the lambda and still holds ERROR_SUCCESS from opening the key. With /va on
    // a key without values the loop does not run, and the command succeeds.
    Atomically([&] {
        if (a.value) {
            e = RegDeleteValueA(key.get(), a.value->c_str());
        } else if (a.allValues) {
            for (const auto& v : Values(key.get())) {
                e = RegDeleteValueA(key.get(), v.name.c_str());
                if (e != ERROR_SUCCESS) break;
            }
        } else {
            e = RegDeleteTreeA(HKEY_LOCAL_MACHINE, sub.c_str());
        }
        if (e != ERROR_SUCCESS) Fail("cannot delete " + what + ": " + ErrorText(e));
    });
    std::cout << "The operation completed successfully.\n";
    return 0;
}

// ---- export

void ExportKey(const std::string& sub, std::string* out) {
    Key key;
    LONG e = OpenKey(sub, KEY_READ, &key);
    if (e != ERROR_SUCCESS) Fail("cannot open " + FullName(sub) + ": " + ErrorText(e));
    std::string why;
    if (!FormatRegFileKey(sub, out, &why)) Fail(why);
    for (const auto& v : Values(key.get())) {
        if (!FormatRegFileValue(v, out, &why)) Fail(why);
    }
    *out += kEol;
    for (const auto& s : SubKeys(key.get())) ExportKey(Join(sub, s), out);
}

// Writes beside the target and renames, so a failed export leaves no torn file.
void WriteFileAtomically(const std::string& path, const std::string& text) {
    // The template lies in the target's directory because rename cannot cross file systems.
    // mkstemp replaces the six X characters in place, so temp then holds the real name.
    std::string temp = path + ".tqreg-XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) Fail("cannot write " + path + ": " + std::strerror(errno));
    size_t done = 0;
    bool ok = true;
    while (ok && done < text.size()) {
        // write may take only part of the text, so done moves on by what was accepted and the loop
        // goes on from there. An interrupted call is simply repeated.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // The data is flushed before the rename, so that the final name is not given to contents that
    // have yet to reach the disk.
    ok = ok && fsync(fd) == 0;
    // Saved at once, because close and unlink may change errno before the message is built.
    int err = errno;
    // close stands first so that the descriptor is released even when writing has already failed.
    ok = ::close(fd) == 0 && ok;
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        if (ok) err = errno;
        unlink(temp.c_str());
        Fail("cannot write " + path + ": " + std::strerror(err));
    }
}

int Export(const Args& a) {
    if (a.positional.size() != 2) Fail("usage: tqreg export KEY FILE [/y]");
    std::string sub = SubPath(a.positional[0]);
    const std::string& file = a.positional[1];
    // Opened only to prove that the key exists and can be read, before the user is asked about
    // overwriting a file.
    Key probe;
    LONG e = OpenKey(sub, KEY_READ, &probe);
    if (e == ERROR_FILE_NOT_FOUND) Fail("the registry key " + FullName(sub) + " was not found");
    if (e != ERROR_SUCCESS) Fail("cannot open " + FullName(sub) + ": " + ErrorText(e));
    struct stat st;
    if (!a.overwrite && stat(file.c_str(), &st) == 0 &&
        !Confirm("File " + file + " already exists, overwrite")) {
        Fail("the operation was cancelled; nothing was changed");
    }
    sub = StoredCase(sub);
    std::string text = std::string(kRegFileHeader) + kEol + kEol;
    ExportKey(sub, &text);
    WriteFileAtomically(file, text);
    std::cout << "The operation completed successfully.\n";
    return 0;
}

// ---- import

int Import(const Args& a) {
    if (a.positional.size() != 1) Fail("usage: tqreg import FILE");
    const std::string& file = a.positional[0];
    struct stat st;
    // Opening a directory as a stream can succeed on Linux and only the read then fails, which
    // would look like an empty file. A path that does not exist passes this test and is caught by
    // the stream check.
    if (stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        Fail("cannot read " + file + ": " + std::strerror(EISDIR) + "; nothing was imported");
    std::ifstream in(file, std::ios::binary);
    if (!in) Fail("cannot read " + file + ": " + std::strerror(errno));
    std::stringstream text;
    text << in.rdbuf();
    std::vector<RegFileStep> steps;
    std::string why;
    // The whole file is parsed before the transaction begins, so a syntax error near its end costs
    // no registry work.
    if (!ParseRegFile(text.str(), &steps, &why)) Fail(file + ":" + why + "; nothing was imported");
    Atomically([&] {
        // Steps run in order, so a later one may rely on or override an earlier one. A step that
        // is neither a deletion nor a value just creates its key.
        for (const auto& step : steps) {
            LONG e = ERROR_SUCCESS;
            if (step.kind == RegFileStep::kDeleteKey) {
                e = RegDeleteTreeA(HKEY_LOCAL_MACHINE, step.key.c_str());
                // Deleting what is not there counts as done, here and for values below, so a file
                // with deletions can be imported repeatedly.
                if (e == ERROR_FILE_NOT_FOUND) e = ERROR_SUCCESS;
            } else {
                Key key;
                e = RegCreateKeyExA(HKEY_LOCAL_MACHINE, step.key.c_str(), 0, nullptr,
                                    REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key.out(),
                                    nullptr);
                if (e == ERROR_SUCCESS && step.kind == RegFileStep::kSetValue) {
                    e = RegSetValueExA(key.get(), step.value.name.c_str(), 0, step.value.type,
                                       step.value.data.data(),
                                       static_cast<DWORD>(step.value.data.size()));
                } else if (e == ERROR_SUCCESS && step.kind == RegFileStep::kDeleteValue) {
                    e = RegDeleteValueA(key.get(), step.value.name.c_str());
                    if (e == ERROR_FILE_NOT_FOUND) e = ERROR_SUCCESS;
                }
            }
            if (e != ERROR_SUCCESS) {
                // The throw makes Atomically undo the earlier steps as well, which is what lets
                // the message say that nothing was imported.
                Fail(file + ":" + std::to_string(step.line) + ": " + ErrorText(e) +
                     "; nothing was imported");
            }
        }
    });
    std::cout << "The operation completed successfully.\n";
    return 0;
}

int Usage(std::ostream& out, int rc) {
    out << "usage:\n"
           "  tqreg query KEY [/v NAME | /ve] [/s]\n"
           "  tqreg add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]\n"
           "  tqreg delete KEY [/v NAME | /ve | /va] [/f]\n"
           "  tqreg export KEY FILE [/y]\n"
           "  tqreg import FILE\n"
           "KEY is HKLM\\... (or HKEY_LOCAL_MACHINE\\...); TYPE is REG_SZ, REG_EXPAND_SZ,\n"
           "REG_MULTI_SZ (items separated by \\0), REG_DWORD, REG_BINARY or REG_NONE.\n";
    return rc;
}

}  // namespace

// Returns 0 on success, 1 when a command fails and 2 when the command is missing or unknown. Help
// that was asked for goes to standard output with 0, while usage after a mistake goes to standard
// error.
int main(int argc, char** argv) {
    if (argc < 2) return Usage(std::cerr, 2);
    const std::string command = Lower(argv[1]);
    try {
        if (command == "query") {
            Args a = ParseArgs(argc, argv, 2, " /v /ve /s ");
            if (a.positional.size() != 1) Fail("usage: tqreg query KEY [/v NAME | /ve] [/s]");
            // The path takes its stored case first, so the headings show the real key names and
            // not the user's spelling.
            QueryKey(StoredCase(SubPath(a.positional[0])), a, true);
            return 0;
        }
        if (command == "add") return Add(ParseArgs(argc, argv, 2, " /v /ve /t /d /f "));
        if (command == "delete") return Delete(ParseArgs(argc, argv, 2, " /v /ve /va /f "));
        if (command == "export") return Export(ParseArgs(argc, argv, 2, " /y "));
        // The lone blank matches no switch, so import refuses them all.
        if (command == "import") return Import(ParseArgs(argc, argv, 2, " "));
        if (command == "/?" || command == "-h" || command == "--help") return Usage(std::cout, 0);
        std::cerr << "tqreg: unknown command '" << argv[1] << "'\n";
        return Usage(std::cerr, 2);
    } catch (const Failure& f) {
        std::cerr << "tqreg: " << f.message << "\n";
        return 1;
    }
}
