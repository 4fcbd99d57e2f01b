// The statements the SQL builder tests check: one table of cases, built in
// every dialect, shared by the golden test and the peer tests that run the
// results on real engines.
#pragma once

#include <string>
#include <vector>

#include "tqqe/qeschema.h"

struct SqlCase {
    const char* name;
    char kind;           // S search, D delete, U update, I insert
    const char* first;   // criteria (S, D, U's selection) or values (I)
    const char* second;  // output (S) or values (U)
};

extern const std::vector<SqlCase> sqlCases;

struct SqlResult {
    bool refused;
    unsigned status;   // of the refusal
    std::string text;  // the statement, or the refusal's message
};

SqlResult BuildSqlCase(const SqlCase& c, QeDialect dialect);
// Every case in the golden file's form: "-- name\n", the statement or
// "refused STATUS: message", then "\n\n".
std::string BuildAllSqlCases(QeDialect dialect);
const char* DialectName(QeDialect dialect);
