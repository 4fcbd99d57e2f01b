// The forms statements are prepared by: which literals become parameters,
// which stay in the text, and which statements have no form at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dblib_backend.h"

namespace {

// Joins the values with spaces in the order the form lists them. An integer is written bare, a
// blob by its size, as blob:2 for X'00FF', and any other kind between quotes without doubling
// inner ones, so O'Brien appears as 'O'Brien'.
std::string Values(const DbStatementForm& f) {
    std::string out;
    for (const DbValue& v : f.values) {
        if (!out.empty()) out += " ";
        if (v.kind == DbValue::Integer)
            out += std::to_string(v.integer);
        else if (v.kind == DbValue::Blob)
            out += "blob:" + std::to_string(v.bytes.size());
        else
            out += "'" + v.bytes + "'";
    }
    return out;
}

TEST(DbStatementForm, TakesOutTheValuesOfExpressionsOnly) {
    struct Case {
        DbDialect dialect;
        const char* sql;
        // False in the rows whose text has a placeholder of its own, a dollar-quoted text or an
        // unclosed quote, and for CREATE TABLE and BEGIN IMMEDIATE.
        bool cacheable;
        // Placeholders are ? for SQLite and $1, $2 and so on for PostgreSQL. A minus sign stays in
        // the text: IN (1, -2) becomes IN ($2, -$3) with the values 1 and 2. Numbers in the select
        // list, ORDER BY, HAVING and LIMIT stay as well, and so does an integer too large for 64
        // bits.
        const char* shape;
        // In placeholder order, with doubled quotes already made single. Quotes inside SQL
        // comments or quoted identifiers add nothing here.
        const char* values;
    } cases[] = {
        {DbDialect::Sqlite, "SELECT a FROM t WHERE (id=X'00FF' AND n = 'O''Brien') LIMIT 11", true,
         "SELECT a FROM t WHERE (id=? AND n = ?) LIMIT 11", "blob:2 'O'Brien'"},
        {DbDialect::Postgres, "SELECT a FROM t WHERE id='\\x00FF'::bytea AND c IN (1, -2)", true,
         "SELECT a FROM t WHERE id=$1::bytea AND c IN ($2, -$3)", "'\\x00FF' 1 2"},
        {DbDialect::Sqlite, "INSERT INTO t(a, b) VALUES (null, 42)", true,
         "INSERT INTO t(a, b) VALUES (null, ?)", "42"},
        {DbDialect::Sqlite, "SELECT 1, a FROM t ORDER BY a, 2", true,
         "SELECT 1, a FROM t ORDER BY a, 2", ""},
        {DbDialect::Sqlite, "SELECT a FROM t GROUP BY a HAVING count(*) > 3", true,
         "SELECT a FROM t GROUP BY a HAVING count(*) > 3", ""},
        {DbDialect::Sqlite, "SELECT a FROM t WHERE a LIKE 'x\\%%' ESCAPE '\\'", true,
         "SELECT a FROM t WHERE a LIKE ? ESCAPE '\\'", "'x\\%%'"},
        {DbDialect::Postgres, "SELECT a FROM t WHERE b = E'\\n' AND d > interval '1 day'", true,
         "SELECT a FROM t WHERE b = E'\\n' AND d > interval '1 day'", ""},
        {DbDialect::Sqlite, "SELECT \"q'1\" FROM t WHERE x = 1.5 AND y = 0x1F AND z = 9e3", true,
         "SELECT \"q'1\" FROM t WHERE x = 1.5 AND y = 0x1F AND z = 9e3", ""},
        {DbDialect::Sqlite, "SELECT a -- 'not a value'\nFROM t WHERE b = /* 'nor' */ 'yes'", true,
         "SELECT a -- 'not a value'\nFROM t WHERE b = /* 'nor' */ ?", "'yes'"},
        {DbDialect::Sqlite, "SELECT a FROM t WHERE b = 99999999999999999999", true,
         "SELECT a FROM t WHERE b = 99999999999999999999", ""},
        {DbDialect::Sqlite, "SELECT a FROM t WHERE b = ?", false, "", ""},
        {DbDialect::Sqlite, "SELECT a FROM t WHERE b = :name", false, "", ""},
        {DbDialect::Postgres, "SELECT a FROM t WHERE b = $1", false, "", ""},
        {DbDialect::Postgres, "SELECT $q$text$q$", false, "", ""},
        {DbDialect::Sqlite, "SELECT a FROM t WHERE b = 'open", false, "", ""},
        {DbDialect::Sqlite, "CREATE TABLE t (a INTEGER DEFAULT 0)", false, "", ""},
        {DbDialect::Sqlite, "BEGIN IMMEDIATE", false, "", ""},
    };
    for (const Case& c : cases) {
        const DbStatementForm f = DbFormOf(c.sql, c.dialect);
        EXPECT_EQ(f.cacheable, c.cacheable) << c.sql;
        // The shape and values of a refused statement are not compared, so the empty texts in
        // those rows claim nothing about them.
        if (!c.cacheable) continue;
        EXPECT_EQ(f.shape, c.shape) << c.sql;
        EXPECT_EQ(Values(f), c.values) << c.sql;
    }
}

}  // namespace
