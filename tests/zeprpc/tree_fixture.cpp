/*
 * Makes the texts the tree suites send to the server, and writes rows straight into its database.
 * The text helpers are pure string work apart from the id maker, which records a test failure if
 * no id can be had. Bulk rows come from one INSERT ... SELECT, composed per SQL dialect and handed
 * to a runner that opens a connection for that single statement.
 */
#include "tree_fixture.h"

#include <algorithm>

#include "platform/dblib.h"
#include "tqmisc/settings.h"
#include "tqqe/qesql.h"

std::string NewId() {
    Uuid id;
    EXPECT_TRUE(UuidCreate(id));
    char text[UUID_TEXT_LENGTH + 1];
    FormatUuid(id, text);
    return text;
}

// Header and values are matched by position, so extraHeader and extraValues must name and fill the
// same number of columns, each starting with its own TAB, as in "\tresolutionID\ttargetClass" with
// "\t<id>\t2".
std::string Props(const std::string& id, const std::string& parent, int classID,
                  const std::string& name, const std::string& extraHeader,
                  const std::string& extraValues) {
    return "uniqueID\tparent\tclass\tdocumentName" + extraHeader + "\r" + id + "\t" + parent +
           "\t" + std::to_string(classID) + "\t" + name + extraValues;
}

std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> items;
    for (std::size_t at = 0; at <= text.size();) {
        // A missing TAB gives npos, which min turns into the end of the text. For "a\t\tb" the
        // pieces are 0-1, the empty 2-2, which is skipped, and 3-4; then at is 5 and the loop
        // ends.
        const std::size_t tab = std::min(text.find('\t', at), text.size());
        if (tab > at) items.push_back(text.substr(at, tab - at));
        at = tab + 1;
    }
    return items;
}

std::string EveryoneMay(const std::string& mask) {
    return "Everyone\t\t\tM\tW\tA\t" + mask + "\r\n";
}

void CopyRows(Backend backend, const std::string& model, unsigned count, bool orphans) {
    Uuid id;
    ASSERT_TRUE(TextToUuid(id, model.c_str()));
    const bool sqlite = backend == Backend::Sqlite;
    CQString literal;
    qeAppendHex(id.bytes, sizeof id.bytes, literal, false,
                sqlite ? QeDialect::Sqlite : QeDialect::Postgres);
    // Used both as the insert's column list and as the select's, so one string keeps the two in
    // the same order.
    const std::string kept =
        "account, parent, class, template, createdBy, dateCreated, dateMostRecentUpdate, "
        "mostRecentUpdateBy, description, expirationDate, size, pageCount, familyID, "
        "targetClass, deleteInProgress, version, format, securitySegment, childSecuritySeg, "
        "pathname";
    // An md5 text of 32 hex digits decodes to 16 bytes, the same length randomblob(16) gives.
    const std::string unique = sqlite ? "randomblob(16)" : "decode(md5('copy' || i), 'hex')";
    const std::string resolution =
        orphans ? (sqlite ? "randomblob(16)" : "decode(md5('gone' || i), 'hex')") : "resolutionID";
    const std::string insert = "INSERT INTO document (uniqueID, documentName, " + kept +
                               ", resolutionID) SELECT " + unique + ", 'C' || i, " + kept + ", " +
                               resolution;
    const std::string n = std::to_string(count);
    // Joining the numbers with the one model row gives a copy per number: for a count of 3 the
    // recursion starts at 1 and adds 2 and 3. A model id that is not stored matches no row, and
    // nothing is inserted.
    RawSql(sqlite
               ? "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n +
                     ") " + insert + " FROM n, document WHERE uniqueID = " + literal.GetText()
               : insert + " FROM generate_series(1, " + n +
                     ") AS g(i), document WHERE uniqueID = " + literal.GetText());
}

void RawSql(const std::string& sql) {
    LOGINREC* login = dblogin();
    DBPROCESS* p = dbopen(login, Settings::Database::SQLServer.GetText().c_str());
    dbfreelogin(login);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(dbuse(p, Settings::Database::Name.GetText().c_str()), SUCCEED);
    ASSERT_EQ(dbcmd(p, sql.c_str()), SUCCEED);
    EXPECT_EQ(dbsqlexec(p), SUCCEED) << sql;
    while (dbresults(p) == SUCCEED) {
    }
    dbclose(p);
}
