/*
 * Checks the tables that carry queries as text, from splitting cells up to typed values.
 * CTextTable turns text with TABs and CRs into a grid and back; CQueryTable also binds each
 * heading in row 0 to a schema property, a kind and an offset. ParseCriteria, ParseValues and
 * ParseOutput read the same form of text under different rules, and COutputTable adds sorting and
 * a bound row buffer. Broken rules are raised as QueryEngineException, which the tests catch
 * through Refusal or qeCatch. The rest covers time texts, schema lookups and the form feed lists
 * held inside one cell.
 */
#include "tqqe/qetable.h"

#include <gtest/gtest.h>

#include "support/test_home.h"
#include "support/trace_stderr.h"

#include <cstring>
#include <string>
#include <vector>

#include "tqmisc/convert.h"
#include "tqmisc/tqmem.h"
#include "tqmisc/tqstring.h"
#include "tqmisc/uuid.h"
#include "tqqe/qeexcept.h"

namespace {
using Rows = std::vector<std::vector<std::string>>;

// Copies the grid into strings, row 0 being the headings, so a whole table can be compared at
// once. A table without rows gives an empty result.
Rows Cells(const CTextTable& t) {
    Rows rows;
    for (DWORD r = 0; r < t.GetRowCount(); ++r) {
        rows.emplace_back();
        for (DWORD c = 0; c < t.GetColumnCount(); ++c) rows.back().push_back(t.GetCell(r, c));
    }
    return rows;
}

// The message and status a refusal raised, or "" when none.
template <class F>
std::string Refusal(F&& f, DWORD* status = nullptr) {
    try {
        f();
    } catch (const QueryEngineException& e) {
        // Written only on a refusal, so a caller must set a starting value to tell the two
        // outcomes apart.
        if (status != nullptr) *status = e.Status();
        return e.Message();
    }
    return "";
}
}  // namespace

// Refusals are reported, and every report reaches the log: a fresh home each.
class TextTable : public HomeTest {};
class QueryTable : public HomeTest {};
class QueryTimes : public HomeTest {};
class QuerySchema : public HomeTest {};
class ListCells : public HomeTest {};

// The first row fixes the width: after "a\tb", the row "c" gains an empty cell and the "e" of
// "c\td\te" is lost. A CR ends a row and a LF is dropped wherever it stands. A CR at the very end
// opens no further row, so "\r" is one row and "\r\r" is two.
TEST_F(TextTable, Parse) {
    struct Case {
        const char* name;
        const char* text;
        Rows cells;
    } cases[] = {
        {"CR LF rows, short row padded", "a\tb\r\nc", {{"a", "b"}, {"c", ""}}},
        {"long row cut, final CR LF adds no row", "a\tb\r\nc\td\te\r\n", {{"a", "b"}, {"c", "d"}}},
        {"LF inside a cell is dropped", "a\nb", {{"ab"}}},
        {"empty text", "", {{""}}},
        {"lone CR", "\r", {{""}}},
        {"two CRs", "\r\r", {{""}, {""}}},
        {"CR alone ends rows", "x\ty\rz\tw", {{"x", "y"}, {"z", "w"}}},
        {"empty cells", "a\t\tc\r\n\t\t\r\n", {{"a", "", "c"}, {"", "", ""}}},
        {"trailing TAB", "a\t\r\nb", {{"a", ""}, {"b", ""}}},
        {"blank line is an empty row", "h\r\n\r\nv", {{"h"}, {""}, {"v"}}},
        {"form feed stays in a list cell", "all.kw\r\na\fb", {{"all.kw"}, {"a\fb"}}},
    };
    for (const Case& c : cases) {
        CTextTable t;
        t.Parse(c.text);
        EXPECT_EQ(Cells(t), c.cells) << c.name;
    }
}

TEST_F(TextTable, WriteEndsEveryRowWithCrLf) {
    CTextTable t;
    t.Parse("a\tb\rc\td\r");
    // With a null pointer Write creates the string itself, and the caller must release it with
    // TQdeleteObject.
    CQString* out = nullptr;
    ASSERT_TRUE(t.Write(out));
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out->GetText(), "a\tb\r\nc\td\r\n");
    CQString partial;
    // False leaves off the CR LF, so further text can follow on the same line.
    EXPECT_TRUE(t.WriteRow(1, false, partial));
    EXPECT_STREQ(partial.GetText(), "c\td");
    TQdeleteObject(out);
}

// A TAB or CR inside a cell would be read back as a new cell or row, and a LF would vanish.
// SetCell still accepts such text; the refusal comes when the row is written.
TEST_F(TextTable, WriterRefusesCellsThatWouldSplit) {
    for (const char* bad : {"x\ty", "x\ry", "x\ny"}) {
        CTextTable t;
        t.Parse("name\r\nok");
        ASSERT_NE(t.SetCell(1, 0, bad), nullptr);
        CQString row("kept");
        DWORD status = 0;
        EXPECT_FALSE(t.WriteRow(1, true, row, &status));
        EXPECT_EQ(status, QE_INVALID_INPUT);
        EXPECT_STREQ(row.GetText(), "kept");  // nothing half-written
        // Given a string, Write fills that one instead of creating its own. On a refusal it leaves
        // it empty, whereas WriteRow keeps what was there before.
        CQString* all = &row;
        EXPECT_FALSE(t.Write(all, &status));
        EXPECT_STREQ(row.GetText(), "");
    }
}

TEST_F(TextTable, SetCellAndColumns) {
    CTextTable t;
    t.Parse("uniqueID\tname\r\n1\tshort");
    DWORD index = 99;
    EXPECT_TRUE(t.FindColumn("UNIQUEID", index));
    EXPECT_EQ(index, 0u);
    EXPECT_FALSE(t.FindColumn("missing", index));
    // A miss sets the index to the column count, here 2, so it must not be used as a column unless
    // FindColumn returned true.
    EXPECT_EQ(index, 2u);

    const char* before = t.GetCell(1, 1);
    // "tiny" fits in the room of "short", so the cell keeps its address. Longer text may move it,
    // so a pointer from GetCell should not be kept across SetCell.
    EXPECT_EQ(t.SetCell(1, 1, "tiny"), before);  // shorter: in place
    EXPECT_STREQ(t.SetCell(1, 1, "a much longer text"), "a much longer text");
    EXPECT_STREQ(t.SetCell(1, 1, ""), "");
    // The source is the very cell being replaced, so its text must not be lost before it has been
    // copied.
    EXPECT_STREQ(t.SetCell(1, 0, t.GetCell(1, 0)), "1");  // from its own cell

    ASSERT_TRUE(t.InsertColumn(1, 0));
    EXPECT_EQ(Cells(t), (Rows{{"uniqueID", "", "name"}, {"1", "", ""}}));
    // An index equal to the column count appends. The table now has four columns, so 5 lies past
    // the end and is refused.
    ASSERT_TRUE(t.InsertColumn(3, 0));
    EXPECT_FALSE(t.InsertColumn(5, 0));
    ASSERT_TRUE(t.AddRows(2));
    EXPECT_TRUE(t.AddRows(0));
    EXPECT_EQ(t.GetRowCount(), 4u);
    // Three columns are left, numbered 0 to 2, which is why deleting column 3 then fails.
    ASSERT_TRUE(t.DeleteColumn(0));
    EXPECT_FALSE(t.DeleteColumn(3));
    EXPECT_EQ(Cells(t)[0], (std::vector<std::string>{"", "name", ""}));

    CTextTable one;
    one.Parse("only");
    // Removing the last column takes the rows with it, and rows cannot be added again until there
    // is a column.
    EXPECT_TRUE(one.DeleteColumn(0));
    EXPECT_EQ(one.GetRowCount(), 0u);
    EXPECT_EQ(one.GetColumnCount(), 0u);
    EXPECT_FALSE(one.AddRows(1));  // no columns

    CTextTable empty;
    // For a table with no rows the second argument says how many to create, here two rows of one
    // empty cell.
    ASSERT_TRUE(empty.InsertColumn(0, 2));
    EXPECT_EQ(Cells(empty), (Rows{{""}, {""}}));
}

// A second all.kw is described as unknown, while kw may repeat and is told apart by its sequence
// number. An unknown heading does not raise on Load; it is bound to a placeholder property named
// ".".
TEST_F(QueryTable, DescribesColumns) {
    CQueryTable t;
    t.Load("uniqueID\tUser.Title\tall.kw\tall.kw\tkw\tkw\tnoSuchThing\tvolName");
    struct Expect {
        WORD kind;
        const char* property;
        // Counts the kw columns from 1; it stays 0 for the other kinds.
        WORD sequence;
    } expected[] = {
        {QE_KIND_PROPERTY, "uniqueID", 0},   {QE_KIND_USER_FIELD, "userFieldValue", 0},
        {QE_KIND_ALL_KW, "all.kw", 0},       {QE_KIND_UNKNOWN, ".", 0},
        {QE_KIND_KEYWORD, "keywordName", 1}, {QE_KIND_KEYWORD, "keywordName", 2},
        {QE_KIND_UNKNOWN, ".", 0},           {QE_KIND_PROPERTY, "volName", 0},
    };
    ASSERT_EQ(t.GetColumnCount(), 8u);
    for (DWORD i = 0; i < 8; ++i) {
        EXPECT_EQ(t.GetColumn(i).kind, expected[i].kind) << i;
        EXPECT_STREQ(t.GetColumn(i).property->name, expected[i].property) << i;
        EXPECT_EQ(t.GetColumn(i).sequence, expected[i].sequence) << i;
    }
    EXPECT_STREQ(t.GetColumn(1).userFieldName, "Title");
    EXPECT_EQ(t.GetUniqueIDColumn(), &t.GetColumn(0));
    EXPECT_EQ(t.GetAllKwColumn(), &t.GetColumn(2));
    EXPECT_EQ(t.GetAllUserColumn(), nullptr);
    EXPECT_EQ(t.GetInvolvedTables(),
              QE_BIT_DOCUMENT | QE_BIT_VOLUME | QE_BIT_USER_FIELDS | QE_BIT_KEYWORDS);
    // Tables are counted, not columns: the two kw columns and all.kw share the keyword table, and
    // unknown columns add none.
    EXPECT_EQ(t.GetTableCount(), 4u);
    EXPECT_EQ(t.GetKeywordCount(), 2u);
    EXPECT_EQ(t.GetUserFieldCount(), 1u);
    EXPECT_TRUE(t.NeedsSecondConnection());

    CQueryTable two;
    two.ParseCriteria("uniqueID\tvolName\r\n=0\t=V1");
    EXPECT_EQ(two.GetTableCount(), 2u);
    // Two bits, one for document through uniqueID and one for volume through volName.
    EXPECT_EQ(two.GetInvolvedTables(), 0x11u);
    EXPECT_FALSE(two.NeedsSecondConnection());
}

// The bound rows of the immigrant and passport readers: offsets as the
// storage manager copies them, and the size rounded up to 4 bytes.
TEST_F(QueryTable, BoundRowLayouts) {
    // An offset is rounded up to suit its type: deleteInProgress takes byte 0, so class moves from
    // 1 to 2. A name takes 33 bytes, so immigrantVname at 52 puts immigrantVolset at 85. That ends
    // at 118, and the row size is rounded up to 120.
    struct Layout {
        const char* output;
        std::vector<WORD> offsets;
        DWORD size;
    } layouts[] = {
        {"immigrantID\timmigrantTLM\timmigrantTLA\timmigrantSize\timmigrantAccount\t"
         "immigrantShortName\timmigrantSecuritySeg\timmigrantState\timmigrantDirty\timmigrantDIP\t"
         "immigrantReadOnly\timmigrantVname\timmigrantVolset",
         {0, 16, 24, 32, 36, 40, 44, 48, 49, 50, 51, 52, 85},
         120},
        {"passportID\tpassportDeadline\tpassportFunction\tpassportPriority\tpassportSrcShortName\t"
         "passportDstShortName\tpassportState\tpassportSchedVname\tpassportSchedVolset\t"
         "passportSrcVname\tpassportSrcVolset\tpassportDstVname\tpassportDstVolset\r\n",
         {0, 16, 24, 28, 32, 36, 40, 41, 74, 107, 140, 173, 206},
         240},
        {"class\tsize", {0, 4}, 8},              // 2 bytes, 2 of alignment, 4
        {"deleteInProgress\tclass", {0, 2}, 4},  // smallint on the next even offset
    };
    for (const Layout& l : layouts) {
        COutputTable t;
        t.ParseOutput(l.output);
        ASSERT_EQ(t.GetColumnCount(), l.offsets.size()) << l.output;
        for (DWORD i = 0; i < t.GetColumnCount(); ++i)
            EXPECT_EQ(t.GetColumn(i).offset, l.offsets[i]) << l.output << " column " << i;
        EXPECT_EQ(t.GetRowSize(), l.size) << l.output;
        // ParseOutput alone must have set up the buffer; no row has been read yet.
        ASSERT_NE(t.GetRowBuffer(), nullptr);
        TQcheckBlock(t.GetRowBuffer());
    }
}

// What is allowed depends on the role: all.kw is refused outright in criteria, but in values it is
// refused only for want of a uniqueID column. In the sort row, A1 and d1 clash because they share
// the number 1, and X2 fails on its letter.
TEST_F(QueryTable, RefusalsRaiseInvalidInput) {
    struct Case {
        const char* role;  // c criteria, v values, o output
        const char* text;
        const char* message;
    } cases[] = {
        {"c", "all.kw\r\n=a", "'all.kw' and 'all.user' are invalid in Criteria Spec"},
        {"c", "ALL.USER\r\n=a", "'all.kw' and 'all.user' are invalid in Criteria Spec"},
        {"v", "kw\r\na", "'kw' invalid in UPDATE - must update 'all.kw'"},
        {"v", "all.kw\r\na", "'all.kw' and 'all.user' require a 'uniqueID' column"},
        {"v", "OriginalPath\r\nC:\\x", "'importSource' require a 'uniqueID' column"},
        {"v", "resolutionID\r\n0", "'resolutionID' require a 'uniqueID' column"},
        {"o", "kw", "Single Keywords not allowed in Output Spec"},
        {"o", "all.user", "'all.kw' and 'all.user' require a 'uniqueID' column"},
        {"o", "OriginalPath", "'importSource' require a 'uniqueID' column"},
        {"o", "resolutionID", "'resolutionID' require a 'uniqueID' column"},
        {"o", "class\tsize\r\nA1\tX2", "Illegal sort character (must be A or D)"},
        {"o", "class\tsize\r\nA1\td1", "Duplicate sort sequence numbers"},
        {"o", "uniqueID\tuser.Title\r\n\tA1", "Can't sort on this column"},
    };
    for (const Case& c : cases) {
        DWORD status = 0;
        std::string message = Refusal(
            [&] {
                // Only the first letter of the role counts, and anything other than c or v is
                // parsed as output.
                if (c.role[0] == 'c') {
                    CQueryTable t;
                    t.ParseCriteria(c.text);
                } else if (c.role[0] == 'v') {
                    CQueryTable t;
                    t.ParseValues(c.text);
                } else {
                    COutputTable t;
                    t.ParseOutput(c.text);
                }
            },
            &status);
        EXPECT_EQ(message, c.message) << c.text;
        EXPECT_EQ(status, QE_INVALID_INPUT) << c.text;
    }
    QueryEngineException e(QE_INVALID_INPUT, "x");
    // The low 16 bits are the status: 13313 is 0x3401, under a fixed upper half of 0xC2FF.
    EXPECT_EQ(e.Code(), 0xC2FF3401u);
    // The lambda has no return statement, so its DWORD result type must be spelled out for
    // qeCatch.
    EXPECT_EQ(qeCatch([]() -> DWORD { qeRaise(QE_TOO_COMPLEX, "deep", "test", 1); }), 13320u);
}

// One heading binds differently by role. In criteria it becomes a single property that can be
// compared, such as importSourceName; in values and output it stands for the document's whole
// list.
TEST_F(QueryTable, RolesRebindListColumns) {
    CQueryTable criteria;
    criteria.ParseCriteria("OriginalPath\tresolutionID\r\n=C:\\a\t=0");
    EXPECT_STREQ(criteria.GetColumn(0).property->name, "importSourceName");
    EXPECT_STREQ(criteria.GetColumn(1).property->name, "resolutionTargetID");
    // The document table is expected too, beside the two the columns are rebound to.
    EXPECT_EQ(criteria.GetInvolvedTables(),
              QE_BIT_DOCUMENT | QE_BIT_IMPORT_SOURCE | QE_BIT_RESOLUTION);

    CQueryTable values;
    values.ParseValues("uniqueID\tOriginalPath\tresolutionID\r\n0\tC:\\a\t0");
    EXPECT_EQ(values.GetColumn(1).kind, QE_KIND_IMPORT_LIST);
    EXPECT_EQ(values.GetColumn(2).kind, QE_KIND_RESOLUTION_LIST);

    COutputTable output;
    output.ParseOutput("size\tuniqueID\tOriginalPath\r\na3\tD1");
    EXPECT_EQ(output.GetColumn(2).kind, QE_KIND_IMPORT_LIST);
    EXPECT_TRUE(output.NeedsSecondConnection());
    // The sort list follows the numbers, not the columns: D1 puts uniqueID first although it is
    // column 1, and a3 puts size second. The missing cell under OriginalPath means no sort on it.
    ASSERT_EQ(output.GetSortCount(), 2u);
    EXPECT_EQ(output.GetSort(0).column, &output.GetColumn(1));
    EXPECT_FALSE(output.GetSort(0).ascending);
    EXPECT_EQ(output.GetSort(1).column, &output.GetColumn(0));
    EXPECT_TRUE(output.GetSort(1).ascending);
}

// Null has its own text for each type: "0" for a number or an id, seventeen zeros for a time,
// "0x00" for the ledger and nothing for the security descriptor. Numbers are written unsigned, so
// 0xFFFFFFFF gives 4294967295.
TEST_F(QueryTable, ValueTextForms) {
    const QeProperty* size = qeFindProperty("size");
    const QeProperty* cls = qeFindProperty("class");
    const QeProperty* dip = qeFindProperty("deleteInProgress");
    const QeProperty* name = qeFindProperty("documentName");
    const QeProperty* id = qeFindProperty("uniqueID");
    const QeProperty* created = qeFindProperty("dateCreated");
    const QeProperty* ledger = qeFindProperty("volLedger");
    const QeProperty* segment = qeFindProperty("securityDescriptor");
    DWORD minusOne = 0xFFFFFFFF;
    WORD smallint = 65535;
    BYTE bit = 1;
    BYTE uuid[16];
    // Counting bytes make the order visible: the first three groups of the id are written with
    // their bytes reversed, 03020100-0504-0706, and the rest in order.
    for (int i = 0; i < 16; ++i) uuid[i] = static_cast<BYTE>(i);
    BYTE zeros[64] = {};
    BYTE seg[3] = {0xAB, 0x00, 0x01};
    FILETIME zero = QuadToFileTime(0);
    // Two hex digits for each of the 64 ledger bytes, after the 0x.
    const std::string ledgerText = "0x" + std::string(128, '0');
    struct Case {
        const QeProperty* property;
        const void* value;
        // Matters only for the security descriptor, whose size varies; the other cases pass 0.
        DWORD length;
        const char* text;
    } cases[] = {
        {size, &minusOne, 0, "4294967295"},
        {size, nullptr, 0, "0"},
        {cls, &smallint, 0, "65535"},
        {dip, &bit, 0, "1"},
        {name, "O'Brien", 0, "O'Brien"},
        {id, uuid, 0, "03020100-0504-0706-0809-0A0B0C0D0E0F"},
        {id, nullptr, 0, "0"},
        {created, &zero, 0, "16010101000000000"},
        {created, nullptr, 0, "00000000000000000"},
        {ledger, zeros, 0, ledgerText.c_str()},
        {ledger, nullptr, 0, "0x00"},
        {segment, seg, 3, "0xAB0001"},
        {segment, nullptr, 0, ""},
    };
    for (const Case& c : cases) {
        CQueryTable t;
        t.Load(nullptr);  // no rows: the new column brings them
        // True lets the call add the missing column. The final 1 names the row to fill, so the
        // empty table ends with two rows: the heading and the value.
        ASSERT_TRUE(t.SetColumnValue(c.property, c.value, true, c.length, 1)) << c.property->name;
        EXPECT_EQ(t.GetRowCount(), 2u);
        DWORD index;
        ASSERT_TRUE(t.FindDescriptor(c.property, index));
        EXPECT_STREQ(t.GetCell(1, index), c.text) << c.property->name;
        EXPECT_STREQ(t.GetCell(0, index), c.property->name);
    }
    CQueryTable t;
    t.Load("class\r\n1");
    EXPECT_FALSE(t.SetColumnValue(size, &minusOne, false, 0, 1));  // no column, none added
    EXPECT_FALSE(t.SetColumnValue(cls, &smallint, false, 0, 5));   // no such row
}

TEST_F(QueryTable, TypedValuesFromCells) {
    CQueryTable t;
    t.Load(
        "documentName\tsize\tclass\tuniqueID\tdateCreated\tvolLedger\tsecurityDescriptor\tparent\t"
        "expirationDate\r\n"
        "a name much longer than thirty-two characters\t4294967295\t7\t"
        "03020100-0504-0706-0809-0A0B0C0D0E0F\t20231231235959123\t0x0102\t0xABCD\tnot-a-uuid\t"
        "20231331000000000");
    // Room for 32 characters and the terminator; longer cell text is cut to fit.
    char name[33];
    ASSERT_EQ(t.GetTypedValue(qeFindProperty("documentName"), name, 1), name);
    EXPECT_EQ(std::string(name), std::string("a name much longer than thirty-two characters", 32));
    DWORD size = 0;
    t.GetTypedValue(qeFindProperty("size"), &size, 1);
    EXPECT_EQ(size, 0xFFFFFFFFu);
    EXPECT_EQ(t.GetValueLength(qeFindProperty("size"), 1), 4u);
    WORD cls = 0;
    t.GetTypedValue(qeFindProperty("class"), &cls, 1);
    EXPECT_EQ(cls, 7);
    // Without a buffer the value is allocated, and the caller must release it with TQdelete.
    auto* id = static_cast<BYTE*>(t.GetTypedValue(qeFindProperty("uniqueID"), nullptr, 1));
    ASSERT_NE(id, nullptr);
    // Reading undoes the reversed groups: the text starts with 03020100, but the first byte is 0
    // again.
    EXPECT_EQ(id[0], 0);
    EXPECT_EQ(id[15], 15);
    TQdelete(id);
    FILETIME created;
    ASSERT_NE(t.GetTypedValue(qeFindProperty("dateCreated"), &created, 1), nullptr);
    // Seventeen digits and the terminator. The display form below needs 24, for 23 characters and
    // its terminator.
    char text[18];
    qeFileTimeToText(created, text);
    EXPECT_STREQ(text, "20231231235959123");
    char display[24];
    EXPECT_STREQ(qeFileTimeToDisplay(created, display), "2023-12-31 23:59:59.123");
    EXPECT_EQ(t.GetValueLength(qeFindProperty("volLedger"), 1), 2u);
    auto* seg =
        static_cast<BYTE*>(t.GetTypedValue(qeFindProperty("securityDescriptor"), nullptr, 1));
    ASSERT_NE(seg, nullptr);
    EXPECT_EQ(seg[0], 0xAB);
    EXPECT_EQ(seg[1], 0xCD);
    TQdelete(seg);
    BYTE scratch[16];
    // Null is returned for a cell that can't be read, such as a bad id or month 13, and also for a
    // column that is not in the table. A caller can't tell these apart from the result.
    EXPECT_EQ(t.GetTypedValue(qeFindProperty("parent"), scratch, 1), nullptr);
    EXPECT_EQ(t.GetTypedValue(qeFindProperty("expirationDate"), scratch, 1), nullptr);
    EXPECT_EQ(t.GetTypedValue(qeFindProperty("volName"), scratch, 1), nullptr);  // no column
}

// The quad counts steps of 100 nanoseconds from the start of 1601, so one millisecond is 10000. A
// real time needs seventeen digits and an existing date, so 29 February 2023 is refused.
TEST_F(QueryTimes, TextForms) {
    struct Case {
        const char* text;
        bool valid;
        ULONGLONG quad;
    } cases[] = {
        {"16010101000000000", true, 0},
        {"00000000000000000", true, 0},  // how a NULL time is written
        {"", true, 0},
        {"1234", true, 0},
        {"16010101000000001", true, 10000},
        {"19700101000000000", true, 116444736000000000ull},
        {"20230229000000000", false, 0},
        {"2023010100000000", false, 0},  // 16 digits
        {"2023010100000000x", false, 0},
    };
    for (const Case& c : cases) {
        FILETIME t;
        ASSERT_EQ(qeTextToFileTime(c.text, t), c.valid) << c.text;
        // After a refusal the time is not looked at; its content should not be relied on.
        if (c.valid) {
            EXPECT_EQ(FileTimeToQuad(t), c.quad) << c.text;
        }
    }
    char out[18];
    // A time with the top bit set has no calendar form and is written like a NULL time.
    qeFileTimeToText(QuadToFileTime(0x8000000000000000ull), out);
    EXPECT_STREQ(out, "00000000000000000");
}

TEST_F(QuerySchema, Lookups) {
    // Case is ignored, and the schema's own entry comes back, so properties can be compared by
    // address.
    EXPECT_EQ(qeFindProperty("UNIQUEID"), qePropUniqueID);
    EXPECT_STREQ(qeFindProperty("dfvHIGH")->column, "high");
    // User fields are not schema entries. CQueryTable recognizes the "user." prefix itself and
    // keeps the rest as the field name.
    EXPECT_EQ(qeFindProperty("user.Title"), nullptr);
    EXPECT_STREQ(qeFindTable(13)->name, "resolution");
    EXPECT_EQ(qeFindTable(14), nullptr);
    // Only the qualifier changes with the dialect; the table's own name stays sysdevices.
    EXPECT_STREQ(qeTableName(qeFindTable(10), QeDialect::SqlServer), "master.dbo.sysdevices");
    EXPECT_STREQ(qeTableName(qeFindTable(10), QeDialect::Sqlite), "master.sysdevices");
    EXPECT_STREQ(qeTableName(qeFindTable(10), QeDialect::Postgres), "master_dbo.sysdevices");
}

TEST_F(QueryTable, InsertAndDeleteColumnsKeepBindings) {
    CQueryTable t;
    t.Load("class\tsize\r\n1\t2");
    ASSERT_TRUE(t.InsertColumn(qePropUniqueID, 0, 0));
    ASSERT_EQ(t.GetColumnCount(), 3u);
    EXPECT_STREQ(t.GetCell(0, 0), "uniqueID");
    // The columns have shifted, so the remembered uniqueID column must point at the new first one.
    EXPECT_EQ(t.GetUniqueIDColumn(), &t.GetColumn(0));
    EXPECT_STREQ(t.GetColumn(1).property->name, "class");
    EXPECT_EQ(t.GetColumn(1).index, 1);
    EXPECT_EQ(t.GetColumn(1).offset, 0);  // the old columns keep their places
    // The new column is first in the table but last in the bound row: class takes 0 to 2 and size
    // 4 to 8, so it starts at 8.
    EXPECT_EQ(t.GetColumn(0).offset, 8);
    EXPECT_STREQ(t.GetCell(1, 2), "2");
    Uuid id = Uuid::Nil();
    id.bytes[0] = 1;
    ASSERT_TRUE(t.SetColumnValue(qePropUniqueID, id.bytes, false, 0, 1));
    EXPECT_STREQ(t.GetCell(1, 0), "00000001-0000-0000-0000-000000000000");
    ASSERT_TRUE(t.DeleteColumn(1));
    EXPECT_STREQ(t.GetColumn(1).property->name, "size");
    // Deleting lays the row out afresh, unlike inserting: uniqueID now takes 0 to 16 and size
    // follows. Offsets read before a DeleteColumn are no longer valid.
    EXPECT_EQ(t.GetColumn(1).offset, 16);  // described again from the names
    EXPECT_EQ(t.GetTableCount(), 1u);
}

TEST_F(ListCells, ItemsRoundTrip) {
    CQString keywords;
    EXPECT_TRUE(qeAppendListItem(keywords, "a"));
    EXPECT_TRUE(qeAppendListItem(keywords, "b c"));
    // A form feed would split the item, and a TAB, CR or LF would break the cell around it. An
    // empty item is refused as well, since an empty cell means an empty list. A refused item
    // leaves the list as it was.
    for (const char* bad : {"", "x\fy", "x\ty", "x\ry", "x\ny"})
        EXPECT_FALSE(qeAppendListItem(keywords, bad)) << bad;
    EXPECT_STREQ(keywords.GetText(), "a\fb c");

    CQString fields;
    EXPECT_TRUE(qeAppendUserFieldItem(fields, "Title", "x=y"));
    EXPECT_TRUE(qeAppendUserFieldItem(fields, "Empty", ""));
    // The first "=" ends the name, so a name may not contain one, while a value such as "x=y" may.
    EXPECT_FALSE(qeAppendUserFieldItem(fields, "a=b", "v"));
    EXPECT_FALSE(qeAppendUserFieldItem(fields, "n", "v\fw"));
    EXPECT_STREQ(fields.GetText(), "Title=x=y\fEmpty=");

    struct Item {
        std::string name, value;
    };
    std::vector<Item> items;
    const char* cursor = fields.GetText();
    CQString item, name, value;
    // The call moves the cursor through the cell's own text, so fields must not change while the
    // loop runs.
    while (qeNextListItem(cursor, item)) {
        ASSERT_TRUE(qeSplitUserFieldItem(item.GetText(), name, value));
        items.push_back({name.GetText(), value.GetText()});
    }
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].name, "Title");
    EXPECT_EQ(items[0].value, "x=y");  // the first "=" ends the name
    EXPECT_EQ(items[1].value, "");
    EXPECT_FALSE(qeSplitUserFieldItem("noequals", name, value));
    // A variable is needed because the cursor is passed by reference.
    const char* none = "";
    EXPECT_FALSE(qeNextListItem(none, item));  // an empty cell has no items
}

// Whatever text comes in, writing the parsed table and parsing it again
// gives the same cells (a fixed seed keeps the run repeatable).
TEST_F(TextTable, WriteThenParseKeepsEveryCell) {
    // Half of the characters are separators, so short rows, empty cells and doubled line ends turn
    // up often.
    const char alphabet[] = {'a', 'b', '\t', '\r', '\n', 'c'};
    unsigned seed = 12345;
    for (int round = 0; round < 500; ++round) {
        std::string text;
        seed = seed * 1103515245 + 12345;
        int length = static_cast<int>(seed >> 16) % 24;
        for (int i = 0; i < length; ++i) {
            seed = seed * 1103515245 + 12345;
            // Takes the upper bits, because the low bits of this kind of generator repeat after a
            // short cycle.
            text += alphabet[(seed >> 16) % sizeof alphabet];
        }
        CTextTable first;
        first.Parse(text.c_str());
        CQString written;
        CQString* out = &written;
        // Must succeed for any input: parsing has already taken TAB, CR and LF out of the cells,
        // so there is nothing to refuse.
        ASSERT_TRUE(first.Write(out)) << round;
        CTextTable second;
        second.Parse(written.GetText());
        // Compares cells, not text, because writing normalizes: "a\nb" comes back as "ab" followed
        // by CR LF.
        EXPECT_EQ(Cells(second), Cells(first)) << "round " << round;
    }
}

class QueryRefusalReport : public TraceToStderrTest {};

// A refusal leaves its message in the thread's error record under the
// module that refused, and traces it, before the status is raised.
TEST_F(QueryRefusalReport, RecordsAndTracesTheMessage) {
    // In this fixture the trace goes to standard error, so capturing that stream collects the
    // trace.
    testing::internal::CaptureStderr();
    DWORD status = qeCatch([] {
        COutputTable t;
        t.ParseOutput("kw");
        return 0u;
    });
    std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, QE_INVALID_INPUT);
    // The record outlives the exception and can still be read after qeCatch has turned it into a
    // status.
    ErrorRecord* record = ErrorThreadRecord();
    EXPECT_STREQ(record->text, "Single Keywords not allowed in Output Spec");
    EXPECT_STREQ(record->file, "qetable");
    EXPECT_NE(trace.find("Single Keywords not allowed in Output Spec"), std::string::npos) << trace;
}
