/*
 * Checks the SQL text written for searches, for single conditions and for the shared set of cases,
 * in up to three dialects. Search goes through BuildSqlCase and always asks for SQL Server, while
 * Condition calls qeAppendCondition directly and takes a dialect. Both turn a refusal into a
 * string, so statements and refusals are compared in the same way. The golden test builds the
 * whole case set for each dialect and compares it with a stored file.
 */
#include "tqqe/qesql.h"

#include <gtest/gtest.h>

#include "support/test_home.h"

#include <cstdlib>
#include <fstream>
#include <string>

#include "sqlcases.h"
#include "tqmisc/tqstring.h"
#include "tqqe/qeexcept.h"
#include "tqqe/qetable.h"

namespace {
// A refused case carries its message in the text field, so it comes back as, for example, "refused
// 13313: Invalid Output Specification - No Fields Selected".
std::string Search(const char* criteria, const char* output) {
    SqlResult r = BuildSqlCase({"", 'S', criteria, output}, QeDialect::SqlServer);
    return r.refused ? "refused " + std::to_string(r.status) + ": " + r.text : r.text;
}

// The property name must exist in the schema, because the result of the lookup is used without a
// check. On a refusal, text already appended is dropped and only the status and message are
// returned.
std::string Condition(char op, const char* value, const char* property,
                      QeDialect dialect = QeDialect::SqlServer) {
    const QeProperty* p = qeFindProperty(property);
    CQString text;
    try {
        qeAppendCondition(nullptr, p->column, op, value, p->type, text, dialect, p);
    } catch (const QueryEngineException& e) {
        return "refused " + std::to_string(e.Status()) + ": " + e.Message();
    }
    return text.GetText();
}
}  // namespace

// Refusals are reported, and every report reaches the log: a fresh home each.
class SqlText : public HomeTest {};

// The statements SQL Server is given, exactly as the engine has always
// written them.
TEST_F(SqlText, SqlServerStatements) {
    EXPECT_EQ(Search("class\tdeleteInProgress\r\n=5\t=0", "uniqueID\tdocumentName"),
              "SELECT uniqueID, documentName\n      FROM document\n"
              "      WHERE (class=5 AND deleteInProgress=0)");
    // A second table makes the column names qualified: class becomes document.class, and the user
    // field is read through the alias q1.
    EXPECT_EQ(Search("class\r\n=5", "uniqueID\tuser.Title"),
              "SELECT document.uniqueID, q1.value\n      FROM document, userField q1\n"
              "      WHERE (document.class=5) AND q1.documentUniqueID=document.uniqueID AND "
              "q1.name='Title'");
    EXPECT_EQ(Search("immigrantID\r\n=0", "volName"),
              "SELECT volume.name\n      FROM immigrant, volume\n"
              "      WHERE (immigrant.documentUniqueID=null) AND immigrant.vname=volume.name");
    EXPECT_EQ(Search("immigrantID\r\n=0", "documentName\tvolName"),
              "refused 13313: Invalid Table Combination - can't join");
    // The letter gives the direction and the number the rank, not a position: D1 puts documentName
    // first, descending, and a3 puts size after it, though no 2 exists.
    EXPECT_EQ(Search("", "size\tdocumentName\r\na3\tD1"),
              "SELECT size, documentName\n      FROM document\n"
              "      ORDER BY documentName DESC\n, size ASC\n");
    EXPECT_EQ(Search("", "noSuchThing"),
              "refused 13313: Invalid Output Specification - No Fields Selected");

    CQueryTable values;
    values.ParseValues("deleteInProgress\r\n1");
    CQString set;
    values.AppendSet(set);
    EXPECT_STREQ(set.GetText(), "\n      SET deleteInProgress=1");
}

// On text, '*' is a prefix match, and a % in the value is escaped to stay literal: [%] for SQL
// Server, a backslash elsewhere. On a number it is plain equality. An id of 0 stands for null, and
// only '=' and '!' become IS NULL and IS NOT NULL outside SQL Server. 4294967295 becomes -1 there,
// the same 32 bits read as signed.
TEST_F(SqlText, Conditions) {
    struct Case {
        char op;
        const char* value;
        const char* property;
        const char* sqlServer;
        // Null here and in postgres skips that dialect. The refusal cases use it, so they are
        // checked for SQL Server only.
        const char* sqlite;
        const char* postgres;
    } cases[] = {
        {'=', "O'Brien", "documentName", "documentName='O''Brien'", "documentName='O''Brien'",
         "documentName='O''Brien'"},
        {'*', "50%", "documentName", "documentName LIKE '50[%]%'",
         "documentName LIKE '50\\%%' ESCAPE '\\'", "documentName LIKE '50\\%%' ESCAPE '\\'"},
        {'*', "7", "size", "size=7", "size=7", "size=7"},
        {'=', "0", "parent", "parent=null", "parent IS NULL", "parent IS NULL"},
        {'!', "0", "parent", "parent!=null", "parent IS NOT NULL", "parent IS NOT NULL"},
        {'<', "0", "parent", "parent<null", "parent<null", "parent<null"},
        {'=', "0x00", "parent", "parent=0x00", "parent=X'00'", "parent='\\x00'::bytea"},
        {'[', "", "size", "refused 13313: Invalid Input to Search Query", nullptr, nullptr},
        {'=', "1;2", "size", "refused 13313: Invalid Input to Search Query", nullptr, nullptr},
        {'=', "-2147483648", "size", "size=-2147483648", "size=-2147483648", "size=-2147483648"},
        {'=', "4294967295", "size", "size=4294967295", "size=-1", "size=-1"},
        {'=', "-2147483649", "size", "refused 13313: Number out of range for its column", nullptr,
         nullptr},
        {'>', "", "dateCreated", "dateCreated>0x0000000000000000",
         "dateCreated>X'0000000000000000'", "dateCreated>'\\x0000000000000000'::bytea"},
        {'=', "0x", "volLedger", "ledger=0x", "ledger=X''", "ledger='\\x'::bytea"},
        {'=', "0xZZ", "volLedger", "refused 13313: Invalid Input to Search Query", nullptr,
         nullptr},
        {'?', "1", "size", "refused 13313: Unknown Relational Operator on Criteria Value", nullptr,
         nullptr},
        {'\0', "", "size", "refused 13313: Unknown Relational Operator on Criteria Value", nullptr,
         nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Condition(c.op, c.value, c.property), c.sqlServer) << c.op << c.value;
        if (c.sqlite != nullptr) {
            EXPECT_EQ(Condition(c.op, c.value, c.property, QeDialect::Sqlite), c.sqlite)
                << c.op << c.value;
        }
        if (c.postgres != nullptr) {
            EXPECT_EQ(Condition(c.op, c.value, c.property, QeDialect::Postgres), c.postgres)
                << c.op << c.value;
        }
    }
    CQString hex;
    BYTE none[1] = {0};
    qeAppendHex(none, 0, hex, false);
    EXPECT_STREQ(hex.GetText(), "");  // not even 0x
    BYTE two[2] = {0xAB, 0x01};
    // The last argument set to true writes the bytes from last to first: AB 01 gives 0x01AB. The
    // string can be reused because the call with length 0 left it empty.
    qeAppendHex(two, 2, hex, true);
    EXPECT_STREQ(hex.GetText(), "0x01AB");
}

// Every case in every dialect, byte for byte against the golden files.
// TESSARD_UPDATE_GOLDEN=1 rewrites them (then read the diff).
TEST_F(SqlText, GoldenStatements) {
    for (QeDialect d : {QeDialect::SqlServer, QeDialect::Sqlite, QeDialect::Postgres}) {
        std::string path =
            std::string(TESSARD_SOURCE_DIR) + "/tests/tqqe/golden/sql_" + DialectName(d) + ".txt";
        std::string built = BuildAllSqlCases(d);
        // In update mode the files are rewritten in the source tree and nothing is compared, so
        // such a run passes whatever was built.
        if (std::getenv("TESSARD_UPDATE_GOLDEN") != nullptr) {
            // Binary mode keeps line ends as built, which a byte for byte comparison needs.
            std::ofstream(path, std::ios::binary) << built;
            continue;
        }
        EXPECT_EQ(built, Slurp(path)) << path;
    }
}
