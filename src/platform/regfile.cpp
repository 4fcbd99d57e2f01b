/*
 * Converts between REGEDIT4 text and registry data without touching the registry itself. Parsing
 * splits the text into lines, checks the header and turns key and value lines into a list of steps
 * in file order, each with its line number for later messages. Formatting goes the other way,
 * appending one key line or value at a time to the caller's string. Inside, failures travel as a
 * ParseError exception; the public functions catch it and return false with a message.
 */
#include "platform/regfile.h"

#include <cctype>
#include <cstdio>
#include <optional>
#include <sstream>

#include "platform/byteorder.h"
#include "platform/registry.h"

namespace {

// Written at the end of each line; the parser accepts lines ending in a bare "\n" as well.
constexpr char kEol[] = "\r\n";
// Hex data lines are wrapped before this column, as the registry editor does.
constexpr size_t kWrapColumn = 76;

// Carries a failure out of the parser's depths to its entry point.
struct ParseError {
    // Parser messages begin with the line number, as in "12: malformed key line"; those from
    // ValueLine have none.
    std::string message;
};

[[noreturn]] void FailAt(int line, const std::string& what) {
    throw ParseError{std::to_string(line) + ": " + what};
}

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes from 0x80 up may be as plain char.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool SameText(const std::string& a, const std::string& b) {
    return Lower(a) == Lower(b);
}

// Gives -1 for anything that is not a hex digit; callers must test for that before shifting the
// result.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Cuts at the first zero byte, or takes everything if there is none.
std::string TextOf(const std::vector<BYTE>& data) {
    std::string s(data.begin(), data.end());
    return s.substr(0, s.find('\0'));
}

// Escapes only backslash and quote, the two characters ReadQuoted undoes: C:\a becomes "C:\\a".
std::string Quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Text that the quoted form carries unchanged: one closing zero, no other
// zero and no line breaks or other control characters.
bool PlainText(const std::vector<BYTE>& data) {
    // Data without its closing zero cannot use the quoted form, because the parser adds a zero on
    // reading; such data goes out as hex instead.
    if (data.empty() || data.back() != 0) return false;
    for (size_t i = 0; i + 1 < data.size(); ++i) {
        if (data[i] < 0x20 || data[i] == 0x7F) return false;
    }
    return true;
}

// Writes bytes as two-digit hex with commas, wrapping long lists with a backslash and a two-blank
// indent. After a lead of 8 characters, 22 bytes of 3 columns reach column 74; another byte with
// its comma would reach 77, so it moves to the next line.
std::string HexLine(const std::string& lead, const std::vector<BYTE>& data) {
    static const char digits[] = "0123456789abcdef";
    std::string out = lead;
    size_t column = lead.size();
    for (size_t i = 0; i < data.size(); ++i) {
        std::string byte{digits[data[i] >> 4], digits[data[i] & 15]};
        if (i + 1 < data.size()) byte += ',';
        // The test on i keeps the first byte on the lead's line even when a long name has already
        // passed the limit.
        if (column + byte.size() > kWrapColumn && i > 0) {
            out += "\\";
            out += kEol;
            out += "  ";
            column = 2;
        }
        out += byte;
        column += byte.size();
    }
    return out;
}

// REGEDIT4 has no way to write a line break inside a name.
bool OneLine(const std::string& name) {
    return name.find_first_of("\r\n") == std::string::npos;
}

// Picks the most readable form that loses nothing. Text the quoted form cannot carry falls through
// to typed hex: a REG_SZ of bytes 61 0a 00 becomes hex(1):61,0a,00. The empty name is written as
// '@'.
std::string ValueLine(const RegFileValue& v) {
    if (!OneLine(v.name))
        throw ParseError{"the value name '" + v.name +
                         "' holds a line break: REGEDIT4 cannot carry it"};
    const std::string lead = (v.name.empty() ? std::string("@") : Quote(v.name)) + "=";
    if (v.type == REG_SZ && PlainText(v.data)) return lead + Quote(TextOf(v.data));
    // The data is stored low byte first, so 01 00 00 00 is written as dword:00000001.
    if (v.type == REG_DWORD && v.data.size() == 4) {
        char buf[16];
        DWORD d = GetLe32(v.data.data());
        std::snprintf(buf, sizeof buf, "dword:%08x", d);
        return lead + buf;
    }
    if (v.type == REG_BINARY) return HexLine(lead + "hex:", v.data);
    char type[24];
    std::snprintf(type, sizeof type, "hex(%x):", v.type);
    return HexLine(lead + type, v.data);
}

// Reads a quoted string at s[*pos] (on the opening quote), undoing \\ and \".
bool ReadQuoted(const std::string& s, size_t* pos, std::string* out) {
    if (*pos >= s.size() || s[*pos] != '"') return false;
    out->clear();
    for (size_t i = *pos + 1; i < s.size(); ++i) {
        if (s[i] == '\\') {
            // A backslash before any other character is refused, so a path written with single
            // backslashes fails instead of losing them.
            if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"')) return false;
            *out += s[++i];
        } else if (s[i] == '"') {
            *pos = i + 1;
            // *pos now stands just after the closing quote, where the caller goes on; on failure
            // it is left unmoved.
            return true;
        } else {
            *out += s[i];
        }
    }
    return false;
}

// Blanks are dropped first, which also removes the indent of continued lines. An empty list is
// valid and means zero bytes.
bool ParseHexList(const std::string& s, std::vector<BYTE>* out) {
    out->clear();
    std::string digits;
    for (char c : s) {
        if (c == ' ' || c == '\t') continue;
        digits += c;
    }
    if (digits.empty()) return true;
    std::stringstream in(digits);
    for (std::string item; std::getline(in, item, ',');) {
        if (item.size() != 2 || HexDigit(item[0]) < 0 || HexDigit(item[1]) < 0) return false;
        out->push_back(static_cast<BYTE>(HexDigit(item[0]) << 4 | HexDigit(item[1])));
    }
    // getline yields no item after a final comma, so "01," would pass the loop; it is refused
    // here.
    return digits.back() != ',';
}

// Walks the lines with one piece of state, the key that value lines belong to. The first error
// throws, so no partial list is returned.
std::vector<RegFileStep> Parse(const std::string& text) {
    std::vector<std::string> lines;
    {
        std::stringstream in(text);
        for (std::string line; std::getline(in, line);) {
            // getline splits at "\n" only, so the "\r" of a CRLF ending is removed here; otherwise
            // the header comparison would fail.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
        }
    }
    size_t first = 0;
    while (first < lines.size() && lines[first].empty()) ++first;
    if (first == lines.size() || lines[first] != kRegFileHeader) {
        FailAt(static_cast<int>(first + 1),
               "not a REGEDIT4 file (the first line must be REGEDIT4)");
    }
    std::vector<RegFileStep> steps;
    // No value means no key is open, as at the start or after a key deletion. An empty string is
    // different: it is HKEY_LOCAL_MACHINE itself.
    std::optional<std::string> current;
    for (size_t i = first + 1; i < lines.size(); ++i) {
        const int lineNo = static_cast<int>(i + 1);
        std::string line = lines[i];
        size_t lead = line.find_first_not_of(" \t");
        if (lead == std::string::npos || line[lead] == ';') continue;
        line = line.substr(lead);
        if (line[0] == '[') {
            // Searches from the end because a key name may itself hold ']': [HKLM\a]b] names
            // HKLM\a]b. Only blanks may follow the closing bracket.
            size_t close = line.rfind(']');
            if (close == std::string::npos ||
                line.find_first_not_of(" \t", close + 1) != std::string::npos) {
                FailAt(lineNo, "malformed key line");
            }
            std::string name = line.substr(1, close - 1);
            bool remove = !name.empty() && name[0] == '-';
            if (remove) name.erase(0, 1);
            std::string sub, why;
            if (!RegFileSubPath(name, &sub, &why)) FailAt(lineNo, why);
            // Without this check, a line such as [-HKLM] would become a step that deletes the
            // whole root.
            if (sub.empty() && remove) {
                FailAt(lineNo, "HKEY_LOCAL_MACHINE itself cannot be deleted");
            }
            steps.push_back(
                {remove ? RegFileStep::kDeleteKey : RegFileStep::kCreateKey, lineNo, sub, {}});
            // After a deletion no key is open, so a value line directly below it is an error and
            // does not recreate the key.
            current = remove ? std::nullopt : std::optional<std::string>(sub);
            continue;
        }
        if (!current) FailAt(lineNo, "a value line outside any key");
        RegFileValue v;
        size_t pos = 0;
        // '@' leaves the name empty, matching how ValueLine writes such a value.
        if (line[0] == '@') {
            pos = 1;
        } else if (!ReadQuoted(line, &pos, &v.name)) {
            FailAt(lineNo, "malformed value name");
        }
        if (pos >= line.size() || line[pos] != '=')
            FailAt(lineNo, "'=' expected after the value name");
        std::string data = line.substr(pos + 1);
        // Only an unquoted minus sign deletes the value; "-" in quotes is ordinary text.
        if (data == "-") {
            steps.push_back({RegFileStep::kDeleteValue, lineNo, *current, v});
            continue;
        }
        if (!data.empty() && data[0] == '"') {
            size_t q = 0;
            std::string s;
            if (!ReadQuoted(data, &q, &s) ||
                data.find_first_not_of(" \t", q) != std::string::npos) {
                FailAt(lineNo, "malformed string data");
            }
            v.type = REG_SZ;
            v.data.assign(s.begin(), s.end());
            // The quoted form leaves out the closing zero, so it is put back as part of the data.
            v.data.push_back(0);
        } else if (Lower(data.substr(0, 6)) == "dword:") {
            std::string d = data.substr(6);
            while (!d.empty() && (d.back() == ' ' || d.back() == '\t')) d.pop_back();
            // The limit of 8 digits keeps the value within 32 bits. Fewer are allowed: dword:10 is
            // 16.
            if (d.empty() || d.size() > 8) FailAt(lineNo, "malformed dword (1 to 8 hex digits)");
            DWORD n = 0;
            for (char c : d) {
                if (HexDigit(c) < 0) FailAt(lineNo, "malformed dword (1 to 8 hex digits)");
                n = n << 4 | static_cast<DWORD>(HexDigit(c));
            }
            v.type = REG_DWORD;
            // Stores the number low byte first whatever the host's byte order: 12345678 becomes 78
            // 56 34 12.
            for (int b = 0; b < 4; ++b) v.data.push_back(static_cast<BYTE>(n >> (8 * b)));
        } else if (Lower(data.substr(0, 3)) == "hex") {
            // The type is taken from the text before the colon, in either case: "hex" alone is
            // REG_BINARY, while hex(N) gives the type number in hex. The length limits of 6 to 13
            // characters allow 1 to 8 digits, so the type fits a DWORD.
            size_t colon = data.find(':');
            if (colon == std::string::npos) FailAt(lineNo, "malformed hex data");
            std::string kind = Lower(data.substr(0, colon));
            if (kind == "hex") {
                v.type = REG_BINARY;
            } else if (kind.size() > 5 && kind.compare(0, 4, "hex(") == 0 && kind.back() == ')' &&
                       kind.size() <= 13) {
                DWORD t = 0;
                for (size_t k = 4; k + 1 < kind.size(); ++k) {
                    if (HexDigit(kind[k]) < 0) FailAt(lineNo, "malformed hex type");
                    t = t << 4 | static_cast<DWORD>(HexDigit(kind[k]));
                }
                v.type = t;
            } else {
                FailAt(lineNo, "malformed hex type");
            }
            std::string list = data.substr(colon + 1);
            // A trailing backslash continues the list on the next line.
            while (!list.empty() && list.find_last_not_of(" \t") != std::string::npos &&
                   list[list.find_last_not_of(" \t")] == '\\') {
                // Cuts the backslash and any blanks after it, then joins the next line as it
                // stands; blank lines and ';' lines are not skipped here. Advancing i keeps the
                // outer loop from reading the joined lines again, while lineNo stays on the
                // value's first line.
                list.erase(list.find_last_not_of(" \t"));
                if (++i >= lines.size()) FailAt(lineNo, "hex data continues past the end");
                list += lines[i];
            }
            if (!ParseHexList(list, &v.data)) FailAt(lineNo, "malformed hex bytes");
            if (v.type == REG_DWORD && v.data.size() != 4)
                FailAt(lineNo, "a dword must be 4 bytes");
        } else {
            FailAt(lineNo, "unknown data form (\"text\", dword:, hex: or hex(N): expected)");
        }
        steps.push_back({RegFileStep::kSetValue, lineNo, *current, std::move(v)});
    }
    return steps;
}

}  // namespace

bool RegFileSubPath(const std::string& key, std::string* sub, std::string* error) {
    std::string root = key.substr(0, key.find('\\'));
    if (!SameText(root, "HKLM") && !SameText(root, kRegFileRoot)) {
        *error = "invalid key '" + key + "': only HKLM (HKEY_LOCAL_MACHINE) is supported";
        return false;
    }
    std::string rest = root.size() < key.size() ? key.substr(root.size() + 1) : std::string();
    while (!rest.empty() && rest.back() == '\\') rest.pop_back();
    // Trailing backslashes are already gone, so one at the front or a doubled one inside means an
    // empty name between separators, as in HKLM\a\\b.
    if (rest.find("\\\\") != std::string::npos || (!rest.empty() && rest.front() == '\\')) {
        *error = "invalid key '" + key + "': empty key name";
        return false;
    }
    *sub = rest;
    return true;
}

// All or nothing: on failure *steps is emptied, including anything it held before the call. Only
// ParseError is caught; other exceptions, such as running out of memory, pass through.
bool ParseRegFile(const std::string& text, std::vector<RegFileStep>* steps, std::string* error) {
    try {
        *steps = Parse(text);
        return true;
    } catch (const ParseError& e) {
        steps->clear();
        *error = e.message;
        return false;
    }
}

// Bytes from 0x80 up do not count as control characters; the cast keeps them from comparing as
// negative and so below 0x20.
char FirstControlCharacter(const std::string& name) {
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return c;
    return 0;
}

// Appends to *out, so a whole file can be built up call by call; a refused name leaves it
// unchanged. Backslashes are not doubled in key lines, unlike in quoted names and data.
bool FormatRegFileKey(const std::string& sub, std::string* out, std::string* error) {
    if (!OneLine(sub)) {
        *error = "the key name '" + sub + "' holds a line break: REGEDIT4 cannot carry it";
        return false;
    }
    *out += '[';
    *out += kRegFileRoot;
    if (!sub.empty()) {
        *out += '\\';
        *out += sub;
    }
    *out += ']';
    *out += kEol;
    return true;
}

// The whole line is built before it is appended, so a name that cannot be written leaves *out as
// it was.
bool FormatRegFileValue(const RegFileValue& value, std::string* out, std::string* error) {
    try {
        *out += ValueLine(value) + kEol;
        return true;
    } catch (const ParseError& e) {
        *error = e.message;
        return false;
    }
}
