// The form of a statement for the backends' prepared-statement caches: the
// text with its literal values taken out, as SQL Server's own plan cache
// parameterises the simple statements DB-Library programs send, so one
// prepared statement serves every search by an id or insert of a row.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/dblib_backend.h"

namespace {

bool IsWordStart(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

bool IsWordChar(char c) {
    return IsWordStart(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '$';
}

// A word of the text upper-cased (ASCII only), or "WORD" for one longer than
// any keyword the form looks at: short words stay in the string's own room.
std::string KeywordOf(const std::string& sql, size_t at, size_t length) {
    if (length > 8) return "WORD";
    std::string out(sql, at, length);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Tokens after which a literal is a value of an expression, so a parameter
// may stand there and mean the same: comparisons, arithmetic, lists and
// conditions. Not ORDER BY, GROUP BY, LIMIT or a select list (a number
// there names a column or a count, a parameter there has no type), nor
// ESCAPE (a parameter there stops SQLite from using an index for LIKE).
bool ValueMayFollow(const std::string& previous) {
    static const char* const tokens[] = {
        "=", "<>", "!=", "<",   ">",  "<=", ">=",  "(",       ",",    "+",    "-",    "*",
        "/", "%",  "||", "AND", "OR", "IN", "NOT", "BETWEEN", "LIKE", "WHEN", "THEN", "ELSE"};
    for (const char* t : tokens)
        if (previous == t) return true;
    return false;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

DbStatementForm DbFormOf(const std::string& sql, DbDialect dialect) {
    DbStatementForm form;
    const bool postgres = dialect == DbDialect::Postgres;
    const size_t n = sql.size();
    size_t i = 0;
    while (i < n && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    size_t w = i;
    while (w < n && IsWordChar(sql[w])) ++w;
    const std::string verb = KeywordOf(sql, i, w - i);
    if (verb != "SELECT" && verb != "INSERT" && verb != "UPDATE" && verb != "DELETE") return form;
    form.shape.reserve(n + 16);
    std::string previous;  // the last token before the current one, words upper-cased
    bool frozen = false;   // ORDER or GROUP seen: what follows stays as written
    // Writes the literal from i to `end`: a placeholder, its value kept,
    // where a parameter may stand; else the literal as written.
    auto literal = [&](bool parameter, DbValue value, size_t end) {
        if (parameter && !frozen && ValueMayFollow(previous)) {
            if (postgres) {
                form.shape += '$';
                form.shape += std::to_string(form.values.size() + 1);
            } else {
                form.shape += '?';
            }
            form.values.push_back(std::move(value));
        } else {
            form.shape.append(sql, i, end - i);
        }
        i = end;
        previous = "literal";
    };
    i = 0;
    while (i < n) {
        const char c = sql[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            form.shape += c;
            ++i;
            continue;
        }
        if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
            const size_t end = sql.find('\n', i);
            const size_t stop = end == std::string::npos ? n : end;
            form.shape.append(sql, i, stop - i);
            i = stop;
            continue;
        }
        if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
            const size_t end = sql.find("*/", i + 2);
            if (end == std::string::npos) return {};
            form.shape.append(sql, i, end + 2 - i);
            i = end + 2;
            continue;
        }
        if (c == '"' || (!postgres && (c == '`' || c == '['))) {
            const char close = c == '[' ? ']' : c;
            size_t end = i + 1;
            for (;; ++end) {
                if (end >= n) return {};
                if (sql[end] == close) {
                    if (close == '"' && end + 1 < n && sql[end + 1] == '"') {
                        ++end;
                        continue;
                    }
                    break;
                }
            }
            form.shape.append(sql, i, end + 1 - i);
            i = end + 1;
            previous = "identifier";
            continue;
        }
        if (c == '\'') {
            // A string written right after a word (E'..', B'..', N'..', a
            // typed literal's name) is another kind of literal: kept.
            const bool prefixed = i > 0 && IsWordChar(sql[i - 1]);
            std::string value;
            size_t end = i + 1;
            for (;; ++end) {
                if (end >= n) return {};
                if (sql[end] == '\'') {
                    if (end + 1 < n && sql[end + 1] == '\'') {
                        value += '\'';
                        ++end;
                        continue;
                    }
                    break;
                }
                value += sql[end];
            }
            DbValue v;
            v.kind = DbValue::Text;
            v.bytes = std::move(value);
            literal(!prefixed, std::move(v), end + 1);
            continue;
        }
        if (std::isdigit(static_cast<unsigned char>(c)) ||
            (c == '.' && i + 1 < n && std::isdigit(static_cast<unsigned char>(sql[i + 1])))) {
            size_t end = i;
            bool integer = true;
            if (c == '0' && i + 1 < n && (sql[i + 1] == 'x' || sql[i + 1] == 'X')) {
                integer = false;
                end = i + 2;
                while (end < n && HexDigit(sql[end]) >= 0) ++end;
            } else {
                while (end < n && std::isdigit(static_cast<unsigned char>(sql[end]))) ++end;
                if (end < n && sql[end] == '.') {
                    integer = false;
                    ++end;
                    while (end < n && std::isdigit(static_cast<unsigned char>(sql[end]))) ++end;
                }
                if (end < n && (sql[end] == 'e' || sql[end] == 'E')) {
                    integer = false;
                    ++end;
                    if (end < n && (sql[end] == '+' || sql[end] == '-')) ++end;
                    while (end < n && std::isdigit(static_cast<unsigned char>(sql[end]))) ++end;
                }
            }
            // A number run into a word ("1e5x", "2abc") is left to the server.
            if (end < n && IsWordChar(sql[end])) integer = false;
            const std::string digits = sql.substr(i, end - i);
            errno = 0;
            char* stop = nullptr;
            DbValue v;
            v.kind = DbValue::Integer;
            v.integer = integer ? std::strtoll(digits.c_str(), &stop, 10) : 0;
            literal(integer && errno == 0 && stop && *stop == 0, std::move(v), end);
            continue;
        }
        if (IsWordStart(c)) {
            size_t end = i;
            while (end < n && IsWordChar(sql[end])) ++end;
            // SQLite's blob literal X'...' of an even count of hex digits.
            if (!postgres && end == i + 1 && (c == 'X' || c == 'x') && end < n &&
                sql[end] == '\'') {
                size_t close = sql.find('\'', end + 1);
                if (close == std::string::npos) return {};
                const std::string hex = sql.substr(end + 1, close - end - 1);
                bool valid = hex.size() % 2 == 0;
                for (char h : hex) valid = valid && HexDigit(h) >= 0;
                DbValue v;
                v.kind = DbValue::Blob;
                for (size_t k = 0; valid && k < hex.size(); k += 2)
                    v.bytes += static_cast<char>(HexDigit(hex[k]) * 16 + HexDigit(hex[k + 1]));
                literal(valid, std::move(v), close + 1);
                continue;
            }
            // A word with '$' in PostgreSQL is left alone; there a '$' also
            // starts parameters and quoted strings, refused below.
            form.shape.append(sql, i, end - i);
            previous = KeywordOf(sql, i, end - i);
            if (previous == "ORDER" || previous == "GROUP") frozen = true;
            i = end;
            continue;
        }
        // Parameters already written (and PostgreSQL's dollar quoting):
        // such a statement is sent as it is.
        if (c == '?' || c == '$' || c == '@' ||
            (c == ':' && !postgres && i + 1 < n && IsWordStart(sql[i + 1])))
            return {};
        static const char* const pairs[] = {"<=", ">=", "<>", "!=", "||", "::", "=="};
        std::string op(1, c);
        for (const char* p : pairs)
            if (i + 1 < n && c == p[0] && sql[i + 1] == p[1]) op = p;
        form.shape += op;
        previous = op;
        i += op.size();
    }
    form.cacheable = true;
    return form;
}
