/*
 * Holds the table of statement cases and turns each one into SQL text or a recorded refusal.
 * BuildSqlCase picks the parsers and the builder by the case's kind letter, hands the parsed
 * tables on, and catches QueryEngineException, so a refusal becomes a result like any other.
 * BuildAllSqlCases runs the table in order through it and joins the results into one text. The
 * strings at the top exist because some cases need input that is easier to compute than to write
 * out, and the table keeps bare pointers into them.
 */
#include "sqlcases.h"

#include "tqmisc/tqstring.h"
#include "tqqe/qeexcept.h"
#include "tqqe/qesql.h"
#include "tqqe/qetable.h"

namespace {
// 33 characters, used below for the cases that are refused or altered for width. It must stay
// above tooWide and tooWideValue, since objects in one source file are initialised from top to
// bottom.
const std::string longName(33, 'n');
// Builds "uniqueID", then "user.F1" to "user.F17", with a tab before each user field: 18 columns
// in one output header.
const std::string manyFields = [] {
    std::string s = "uniqueID";
    for (int i = 1; i <= 17; ++i) s += "\tuser.F" + std::to_string(i);
    return s;
}();
// A criteria cell carries its operator in front of the value, hence the "=". The value row below
// has none, because update and insert cells are plain values.
const std::string tooWide = "documentName\r\n=" + longName;
const std::string tooWideValue = "documentName\r\n" + longName;
}  // namespace

// Each text is a header row, CR LF, then data rows, with cells split by tabs. In
// "class\tdeleteInProgress\r\n=5\t=0" the cell "=5" belongs to class and "=0" to deleteInProgress.
// Further criteria rows follow after another CR LF. The c_str() pointers stay valid because the
// strings they point into are constants defined earlier in this file. The header's extern
// declaration gives this const object external linkage. Another file's static initialiser must not
// read it, as the order between files is not fixed.
const std::vector<SqlCase> sqlCases = {
    // Searches.
    {"class and deleteInProgress", 'S', "class\tdeleteInProgress\r\n=5\t=0",
     "uniqueID\tdocumentName"},
    {"user field makes columns qualified", 'S', "class\r\n=5", "uniqueID\tuser.Title"},
    {"user field in output and criteria share an alias", 'S', "USER.title\r\n*Re",
     "uniqueID\tuser.Title"},
    {"immigrant joins volume", 'S', "immigrantID\r\n=03020100-0504-0706-0809-0A0B0C0D0E0F",
     "volName"},
    {"document joins immigrant", 'S', "immigrantVolset\r\n=SET1", "documentName\timmigrantVname"},
    {"document, immigrant and volume cannot be joined", 'S', "immigrantID\r\n=0",
     "documentName\tvolName"},
    {"passport and immigrant cannot be joined", 'S', "", "passportState\timmigrantVname"},
    {"two rows with keywords", 'S', "kw\tclass\r\n=alpha\t=1\r\n*be_ta\t=2", "uniqueID"},
    {"LIKE of a percent sign", 'S', "documentName\r\n*50%", "uniqueID"},
    {"LIKE of every special character", 'S', "documentName\r\n*a%b-c[d_e'f\\g", "uniqueID"},
    {"star on a number is equal", 'S', "size\r\n*7", "uniqueID"},
    {"UUID 0 is null", 'S', "parent\tfamilyID\r\n=0\t!0", "uniqueID"},
    {"UUID hex passes as it is", 'S', "parent\r\n=0x00", "uniqueID"},
    {"UUID empty is the nil bytes", 'S', "parent\r\n=", "uniqueID"},
    {"UUID unreadable", 'S', "uniqueID\r\n=xyz", "uniqueID"},
    {"text with a quote", 'S', "documentName\r\n=O'Brien", "uniqueID"},
    {"empty text", 'S', "documentName\r\n=", "uniqueID"},
    {"Latin-1 text", 'S', "documentName\r\n=caf\xE9", "uniqueID"},
    {"text too wide", 'S', tooWide.c_str(), "uniqueID"},
    {"time of 17 digits", 'S', "dateCreated\r\n]20231231235959123", "uniqueID"},
    {"short time is the zero time", 'S', "dateCreated\r\n<0", "uniqueID"},
    {"time that is no date", 'S', "dateCreated\r\n=20231301000000000", "uniqueID"},
    {"binary with an odd digit count", 'S', "volLedger\r\n=0x0A1", "volName"},
    {"binary that is not hex", 'S', "volLedger\r\n=12", "volName"},
    {"number that is not an integer", 'S', "size\r\n=1;2", "uniqueID"},
    {"number past the int range", 'S', "size\r\n=4294967296", "uniqueID"},
    {"unsigned text of -1", 'S', "size\tclass\r\n=4294967295\t=65535", "uniqueID"},
    {"negative smallint", 'S', "class\r\n[-1", "uniqueID"},
    {"smallint past its range", 'S', "class\r\n=65536", "uniqueID"},
    {"unknown operator", 'S', "class\r\n~5", "uniqueID"},
    {"empty criteria cell", 'S', "class\tsize\r\n=5\t", "uniqueID"},
    {"unknown criteria column is skipped", 'S', "noSuchThing\tclass\r\nwhatever\t>3", "uniqueID"},
    {"header-only criteria and a sort row", 'S', "class", "uniqueID\tdocumentName\r\nD2\ta1"},
    {"sort on the second column first", 'S', "", "size\tdocumentName\r\na3\tD1"},
    {"no fields selected", 'S', "", "noSuchThing"},
    {"user field without criteria rows", 'S', "", "uniqueID\tuser.Title"},
    {"seventeen user fields", 'S', "", manyFields.c_str()},
    {"list output columns are not selected", 'S', "class\r\n=1", "uniqueID\tall.kw\tOriginalPath"},
    {"import source criteria", 'S', "OriginalPath\r\n*C:\\IN", "uniqueID"},
    {"master devices", 'S', "DVFcntrltype\r\n=2", "DVFname\tDVFphyname"},
    {"three rows and joins", 'S', "immigrantVname\r\n=V1\r\n=V2", "uniqueID\timmigrantShortName"},
    {"user field with a table it cannot join", 'S', "volName\r\n=V1", "user.Title"},
    {"user field name too wide", 'S', "", "uniqueID\tuser.AVeryLongFieldName"},
    {"bound master configuration", 'B', "SCCconfig\r\n=123", "SCCconfig\tSCCvalue\tSCCcomment"},
    {"bound database names", 'B', "sysdatabases.name\r\n=belvorane", "sysdatabases.name"},
    {"bound tables joined when qualified", 'B', "immigrantVname\r\n=V1", "volName\tvolSer"},
    // Deletes, updates and inserts.
    {"delete a document", 'D', "uniqueID\r\n=03020100-0504-0706-0809-0A0B0C0D0E0F", nullptr},
    {"delete a copy", 'D',
     "immigrantID\timmigrantVname\timmigrantShortName\r\n=0x000102030405060708090A0B0C0D0E0F\t=VOL'"
     "1\t=26",
     nullptr},
    {"update one flag", 'U', "uniqueID\r\n=03020100-0504-0706-0809-0A0B0C0D0E0F",
     "deleteInProgress\r\n1"},
    {"update text, time and null", 'U', "uniqueID\r\n=03020100-0504-0706-0809-0A0B0C0D0E0F",
     "documentName\tdateMostRecentUpdate\tparent\r\nO'Brien\t20240101120000000\t0"},
    {"update with a value too wide", 'U', "uniqueID\r\n=0", tooWideValue.c_str()},
    {"update with two value rows", 'U', "uniqueID\r\n=0", "size\r\n1\r\n2"},
    {"insert a document", 'I',
     "uniqueID\tdocumentName\tclass\tsize\tdateCreated\tall.kw\tOriginalPath\r\n"
     "03020100-0504-0706-0809-0A0B0C0D0E0F\tdoc\t5\t4294967295\t20240101000000000\ta\fb\tC:\\x",
     nullptr},
    {"insert naming two tables", 'I', "documentName\tvolLedger\r\ndoc\t0x01", nullptr},
    {"update naming another table", 'U', "volName\r\n=V1", "documentName\r\nx"},
    {"delete naming two tables", 'D', "uniqueID\timmigrantVname\r\n=0\t=V1", nullptr},
    {"insert a volume", 'I', "volName\tvolSer\tvolTLM\tvolSet\r\nV1\t7\t0\tSET1", nullptr},
};

namespace {
// Descriptors outside the name table, handed over by the header's name.
std::vector<const QeProperty*> Bound(const char* text) {
    // These names take precedence: the loop below replaces whatever qeFindProperty returned for a
    // cell that matches one of them.
    struct Named {
        const char* name;
        const QeProperty* property;
    } named[] = {{"SCCconfig", &qePropSCCconfig},
                 {"SCCvalue", &qePropSCCvalue},
                 {"SCCcomment", &qePropSCCcomment},
                 {"sysdatabases.name", &qePropSysdatabasesName}};
    std::vector<const QeProperty*> out;
    // Keeps the header row alone: the text up to the first CR, or the whole text when it has no
    // data rows, as in the output "volName\tvolSer".
    std::string header(text, std::string(text).find_first_of("\r") == std::string::npos
                                 ? std::string(text).size()
                                 : std::string(text).find_first_of("\r"));
    size_t start = 0;
    // The test is <= so that an empty header still yields one cell and a trailing tab yields a
    // last empty one. For "volName\tvolSer" (14 characters) the cells start at 0 and 8; then start
    // becomes 15 and the loop ends.
    while (start <= header.size()) {
        size_t end = header.find('\t', start);
        if (end == std::string::npos) end = header.size();
        std::string cell = header.substr(start, end - start);
        const QeProperty* p = qeFindProperty(cell.c_str());
        for (const Named& n : named)
            if (cell == n.name) p = n.property;
        // Pushed for each cell, matched or not, so that entry i belongs to column i of the header.
        out.push_back(p);
        start = end + 1;
    }
    return out;
}
}  // namespace

// Parsing happens inside the try as well, so a text refused by a parser is reported the same way
// as one refused by a builder. Exceptions of other types pass through to the caller. A kind
// without a case label builds nothing and returns an empty statement that is not marked refused.
SqlResult BuildSqlCase(const SqlCase& c, QeDialect dialect) {
    CQString text;
    try {
        switch (c.kind) {
            case 'S': {
                CQueryTable criteria;
                COutputTable output;
                criteria.ParseCriteria(c.first);
                output.ParseOutput(c.second);
                qeBuildSearch(criteria, output, text, dialect);
                break;
            }
            // A search like 'S', except that the columns come from descriptors given by Bound
            // instead of being looked up by the parser, and qeBuildSearch gets a final true.
            case 'B': {
                CQueryTable criteria;
                COutputTable output;
                // Named variables rather than temporaries: their storage is passed as a pointer
                // and a count, and they live until the search has been built.
                std::vector<const QeProperty*> cd = Bound(c.first), od = Bound(c.second);
                criteria.ParseCriteria(c.first, cd.data(), static_cast<DWORD>(cd.size()));
                output.ParseOutput(c.second, od.data(), static_cast<DWORD>(od.size()));
                qeBuildSearch(criteria, output, text, dialect, true);
                break;
            }
            // Reads first alone; the delete cases leave second null.
            case 'D': {
                CQueryTable criteria;
                criteria.ParseCriteria(c.first);
                qeBuildDelete(criteria, text, dialect);
                break;
            }
            case 'U': {
                CQueryTable criteria, values;
                criteria.ParseCriteria(c.first);
                values.ParseValues(c.second);
                // The values go first here and the selection second, the reverse of their order in
                // the case. Both have the same type, so the compiler would not notice a swap.
                qeBuildUpdate(values, criteria, text, dialect);
                break;
            }
            case 'I': {
                CQueryTable values;
                // For an insert the first text holds the values, not criteria, so it goes through
                // ParseValues.
                values.ParseValues(c.first);
                qeBuildInsert(values, text, dialect);
                break;
            }
        }
    } catch (const QueryEngineException& e) {
        // Whatever the builder had already written to text is dropped; the result carries the
        // status and message instead.
        return {true, e.Status(), e.Message()};
    }
    // The text is copied into the result's std::string before the local CQString is destroyed.
    return {false, 0, text.GetText()};
}

// The order of sqlCases and the case names are part of the output, so moving or renaming a case
// changes the text as much as a different statement does.
std::string BuildAllSqlCases(QeDialect dialect) {
    std::string all;
    for (const SqlCase& c : sqlCases) {
        SqlResult r = BuildSqlCase(c, dialect);
        all += "-- ";
        all += c.name;
        all += "\n";
        // The status is written in decimal, in front of the message.
        all += r.refused ? "refused " + std::to_string(r.status) + ": " + r.text : r.text;
        all += "\n\n";
    }
    return all;
}

const char* DialectName(QeDialect dialect) {
    switch (dialect) {
        case QeDialect::SqlServer:
            return "sqlserver";
        case QeDialect::Sqlite:
            return "sqlite";
        // A dialect without its own label above also gets this name, so a new one needs a case
        // here.
        default:
            return "postgres";
    }
}
