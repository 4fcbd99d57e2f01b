// ctest-labels: peer
// ctest-fixtures: pgcluster
// Inserts, updates and deletes with their dependent rows, segments and the
// document property record's database operations, on both real backends:
// a database made with the engine's own schema, changed through the engine
// and checked with the layer's own queries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/dblib.h"
#include "qeupdate_fixture.h"
#include "support/qe_database.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqmem.h"
#include "tqmisc/tqstats.h"
#include "tqmisc/tqstring.h"
#include "tqqe/cprop.h"
#include "tqqe/qeprocess.h"
#include "tqqe/qesearch.h"
#include "tqqe/qeupdate.h"

namespace {

// One document id in two spellings: the text form goes into value tables and search criteria, the
// hex form into raw SQL that writes the column's bytes. The first group's bytes are reversed
// between them (01000000 becomes 00000001), so a change to one must be carried into the other.
const char* const kDoc = "01000000-0000-0000-0000-0000000000AA";  // memory order 00000001...AA
const char* const kDocHex = "000000010000000000000000000000AA";

// A self-relative descriptor of `size` bytes (owner S-1-5-18 and padding
// that makes the size), its last `zeros` bytes zero.
std::vector<BYTE> Bytes(size_t size, BYTE seed, size_t zeros = 0) {
    // Setting the low bit keeps the generated bytes odd and so nonzero: seed 3 gives 5, 11, 19.
    // The only zeros are then the ones a test asks for. `zeros` must not exceed `size`; otherwise
    // the subtraction wraps and the second loop clears nothing.
    std::vector<BYTE> b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<BYTE>(seed + i * 7 + 1) | 1;
    for (size_t i = size - zeros; i < size; ++i) b[i] = 0;
    return b;
}

// Builds a 72-byte self-relative descriptor by hand: a 20-byte header, owner at offset 20, group
// at 32 and the access list at 44. The offsets in the header and the list's size of 28 (8 plus one
// 20-byte entry) must follow any change of the parts. Only the mask varies, so different masks
// give different bytes of equal length.
std::vector<BYTE> Descriptor(DWORD mask) {
    std::vector<BYTE> b = {1, 0, 0x04, 0x80, 20, 0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0, 44, 0, 0, 0};
    const BYTE system[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    b.insert(b.end(), system, system + 12);
    b.insert(b.end(), system, system + 12);
    const BYTE acl[] = {2, 0, 28, 0, 1, 0, 0, 0, 0, 0, 20, 0};
    b.insert(b.end(), acl, acl + 12);
    // The mask is stored low byte first: 0x120089 becomes 89 00 12 00.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<BYTE>(mask >> (8 * i)));
    const BYTE world[] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    b.insert(b.end(), world, world + 12);
    return b;
}

// Gives the text form in which a descriptor travels in a value table. The digits are upper case
// because the search result is compared with this text character for character.
std::string Hex(const std::vector<BYTE>& b) {
    std::string s = "0x";
    char t[3];
    for (BYTE x : b) std::snprintf(t, sizeof t, "%02X", x), s += t;
    return s;
}

class Change : public ChangeTest {
  protected:
    // Makes a header row and one value row for kDoc. Both extras must begin with a tab and add the
    // same number of cells, or names and values no longer line up.
    std::string DocValues(const std::string& extraNames, const std::string& extraValues) {
        return "uniqueID\tdocumentName\tclass" + extraNames + "\r\n" + kDoc + "\tLetter\t1" +
               extraValues + "\r\n";
    }
};

TEST_P(Change, DocumentWithDependentRowsAndDescriptorsRoundTrips) {
    std::vector<BYTE> own = Descriptor(0x1F01FF), child = Descriptor(0x120089);
    ASSERT_EQ(qeInsert(DocValues("\tall.kw\tall.user\tOriginalPath\tresolutionID\t"
                                 "securityDescriptor\tchildSecurityDesc",
                                 "\ta\f\fb\tTitle=Report\fDept=Sales\tC:\\in\\a.tif\t"
                                 "22222222-0000-0000-0000-000000000001\t" +
                                     Hex(own) + "\t" + Hex(child))
                           .c_str()),
              0u);
    // One insert fans out into several tables. The form feed separates list items, so "a\f\fb" is
    // three keywords and the two name=value pairs are two user fields.
    EXPECT_EQ(Rows("document"), 1);
    EXPECT_EQ(Rows("userKeyword"), 3) << "a, the empty middle keyword and b";
    EXPECT_EQ(Rows("userField"), 2);
    EXPECT_EQ(Rows("importSource"), 1);
    EXPECT_EQ(Rows("resolution"), 1);
    EXPECT_EQ(Rows("segment"), 2);
    long seg = Number("SELECT securitySegment FROM document");
    // Number keeps the last row it reads, so these queries without a WHERE are only unambiguous
    // while the table holds a single document.
    long childSeg = Number("SELECT childSecuritySeg FROM document");
    EXPECT_EQ(Segment(static_cast<DWORD>(seg)), own);
    EXPECT_EQ(Segment(static_cast<DWORD>(childSeg)), child);
    CQString found;
    LONG rows = 0, end = 0;
    // The search must turn the stored segment numbers back into the descriptors' hex text, under
    // the column names used for the insert.
    ASSERT_EQ(qeRunSearch((std::string("uniqueID\r\n=") + kDoc + "\r\n").c_str(),
                          "securityDescriptor\tchildSecurityDesc\r\n", -1, &rows, &end, found),
              0u);
    EXPECT_EQ(std::string(found.GetText()),
              "securityDescriptor\tchildSecurityDesc\r\n" + Hex(own) + "\t" + Hex(child) + "\r\n");

    // The same descriptor again shares its segment.
    std::string second = "uniqueID\tsecurityDescriptor\r\n02000000-0000-0000-0000-0000000000AA\t" +
                         Hex(own) + "\r\n";
    ASSERT_EQ(qeInsert(second.c_str()), 0u);
    EXPECT_EQ(Rows("segment"), 2);
    EXPECT_EQ(
        Number("SELECT count(*) FROM document WHERE securitySegment = " + std::to_string(seg)), 2);

    // Replacing the keywords alone runs no UPDATE of the row.
    std::string kw = std::string("uniqueID\tall.kw\r\n") + kDoc + "\tz\r\n";
    ASSERT_EQ(qeUpdate((std::string("uniqueID\r\n=") + kDoc + "\r\n").c_str(), kw.c_str()), 0u);
    EXPECT_EQ(Rows("userKeyword"), 1);
    // A wholly empty cell means no keywords, unlike the empty item between two form feeds, which
    // counts as one.
    kw = std::string("uniqueID\tall.kw\r\n") + kDoc + "\t\r\n";
    ASSERT_EQ(qeUpdate((std::string("uniqueID\r\n=") + kDoc + "\r\n").c_str(), kw.c_str()), 0u);
    EXPECT_EQ(Rows("userKeyword"), 0) << "an empty list leaves no keyword";

    // This update mixes a column of the document row with a dependent value, so both kinds of
    // change have to happen in one call.
    ASSERT_EQ(
        qeUpdate((std::string("uniqueID\r\n=") + kDoc + "\r\n").c_str(),
                 (std::string("uniqueID\tdeleteInProgress\tOriginalPath\r\n") + kDoc + "\t1\t\r\n")
                     .c_str()),
        0u);
    EXPECT_EQ(Number("SELECT deleteInProgress FROM document WHERE documentName = 'Letter'"), 1);
    EXPECT_EQ(Rows("importSource"), 0) << "an empty path leaves none";

    Uuid id;
    ASSERT_TRUE(TextToUuid(id, kDoc));
    // The second document must survive, which is why one row remains. Its descriptor still uses
    // the shared segment; the child's segment now has no document pointing at it and stays all the
    // same.
    ASSERT_EQ(qeDeleteDocument(id.bytes), 0u);
    EXPECT_EQ(Rows("document"), 1);
    EXPECT_EQ(Rows("userKeyword"), 0);
    EXPECT_EQ(Rows("userField"), 0);
    EXPECT_EQ(Rows("resolution"), 0);
    EXPECT_EQ(Rows("segment"), 2) << "segments stay";

    // The document was just deleted, so this also shows that setting no descriptor on an absent
    // row succeeds.
    ASSERT_EQ(qeSetSecuritySegment(id.bytes, nullptr, 0, 1), 0u);
    Uuid other;
    ASSERT_TRUE(TextToUuid(other, "02000000-0000-0000-0000-0000000000AA"));
    // With 0 as the last argument the child column is the one written. The bytes equal the earlier
    // child descriptor, so the old segment number is expected back although no document referred
    // to it meanwhile.
    ASSERT_EQ(qeSetSecuritySegment(other.bytes, child.data(), static_cast<DWORD>(child.size()), 0),
              0u);
    EXPECT_EQ(Number("SELECT childSecuritySeg FROM document"), childSeg);
}

TEST_P(Change, RefusalsChangeNothing) {
    // Each case is refused for a different reason, some of them with document columns that are
    // valid by themselves. "three rows" counts the header, so it has two value rows.
    struct Case {
        const char* name;
        std::string values;
        DWORD status;
    } cases[] = {
        {"three rows", "class\r\n1\r\n2\r\n", QE_INVALID_INPUT},
        {"user field without =", DocValues("\tall.user", "\tTitle"), QE_INVALID_INPUT},
        {"keywords without an id", "class\tall.kw\r\n1\ta\r\n", QE_INVALID_INPUT},
        {"two tables", DocValues("\tvolName", "\tV1"), QE_INVALID_INPUT},
        {"unknown id text", "uniqueID\r\nnot-an-id\r\n", QE_INVALID_INPUT},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qeInsert(c.values.c_str()), c.status) << c.name;
        EXPECT_EQ(Rows("document"), 0) << c.name;
        EXPECT_EQ(Rows("userKeyword"), 0) << c.name;
    }
    // A nil resolution target inserts no link.
    ASSERT_EQ(qeInsert(DocValues("\tresolutionID", "\t0").c_str()), 0u);
    // The insert itself succeeds, so from here on the table holds one document, which the last
    // check relies on.
    EXPECT_EQ(Rows("resolution"), 0);
    EXPECT_EQ(qeUpdate("volName\r\n=V1\r\n", "class\r\n2\r\n"), QE_INVALID_INPUT);
    LONG n = 0;
    EXPECT_EQ(qeCountRows(nullptr, &n), TQ_ERROR_INVALID_ARGUMENT);
    // The table name becomes part of a statement, so text that is more than a name has to be
    // refused. The row count afterwards shows that the second statement did not run.
    EXPECT_EQ(qeCountRows("document; DROP TABLE document", &n), QE_INVALID_INPUT);
    EXPECT_EQ(Rows("document"), 1);
}

TEST_P(Change, SegmentsAreChunkedSharedAndNumberedFromTheDatabase) {
    // 130 bytes fill two chunks of 64 and leave 2 for a third, hence the three rows expected
    // below.
    std::vector<BYTE> b130 = Bytes(130, 3);
    DWORD id = Put(b130);
    EXPECT_EQ(id, 1u) << "the first segment on an empty table";
    EXPECT_EQ(Number("SELECT count(*) FROM segmentChunk WHERE segmentID = 1"), 3);
    EXPECT_EQ(Number("SELECT size FROM segment WHERE segmentID = 1"), 130);
    // Equal bytes return the existing id and add no row.
    EXPECT_EQ(Put(b130), 1u);
    EXPECT_EQ(Rows("segment"), 1);
    EXPECT_EQ(Segment(1), b130);

    // A chunk stored without its trailing zeros reads back whole and still
    // matches the same bytes.
    std::vector<BYTE> zeros = Bytes(130, 9, 0);
    // Bytes 54 to 63 are the end of the first 64-byte chunk. Cutting that chunk to 54 bytes in the
    // database therefore removes zeros only, and a reader can restore them from the segment's
    // size.
    for (size_t i = 54; i < 64; ++i) zeros[i] = 0;
    DWORD z = Put(zeros);
    std::string cut =
        GetParam() == Backend::Sqlite ? "substr(value, 1, 54)" : "substring(value from 1 for 54)";
    Raw("UPDATE segmentChunk SET value = " + cut + " WHERE segmentID = " + std::to_string(z) +
        " AND sequenceNumber = 0");
    EXPECT_EQ(Segment(z), zeros);
    EXPECT_EQ(Put(zeros), z);

    // Another process (or an earlier run) made segment 40: the next id
    // follows it rather than this process's own last id.
    Raw("INSERT INTO segment (segmentID, size) VALUES (40, 1)");
    Raw("INSERT INTO segmentChunk (segmentID, sequenceNumber, value) VALUES (40, 0, " +
        std::string(GetParam() == Backend::Sqlite ? "X'07'" : "'\\x07'::bytea") + ")");
    EXPECT_EQ(Put(Bytes(10, 1)), 41u);

    DWORD status = 0;
    // Id 0 stands for no segment: it reads as empty with success, whereas an unknown id such as 99
    // is an error.
    EXPECT_TRUE(Segment(0, &status).empty());
    EXPECT_EQ(status, 0u);
    Segment(99, &status);
    EXPECT_EQ(status, QE_SEGMENT_NOT_FOUND);
    // The chunks of segment 1 still hold 130 bytes, so a recorded size of 200 contradicts them.
    // This comes last because it leaves the segment unreadable.
    Raw("UPDATE segment SET size = 200 WHERE segmentID = 1");
    Segment(1, &status);
    EXPECT_EQ(status, QE_SEGMENT_SIZE);
}

TEST_P(Change, StatisticsTableAndImmigrantDelete) {
    ASSERT_EQ(qeInsert(DocValues("", "").c_str()), 0u);
    // The id is written as raw bytes, and each backend has its own literal syntax for those.
    Raw(std::string("INSERT INTO immigrant (documentUniqueID, volset, vname, documentShortName) "
                    "VALUES (") +
        (GetParam() == Backend::Sqlite ? std::string("X'") + kDocHex + "'"
                                       : std::string("'\\x") + kDocHex + "'::bytea") +
        ", 'Primary', 'VOL1', 7)");
    CQString text;
    ASSERT_EQ(qeDatabaseStatistics(nullptr, text), 0u);
    std::string t = text.GetText();
    size_t header = t.find("\r\n");
    ASSERT_NE(header, std::string::npos);
    EXPECT_EQ(t.substr(0, 7), "dbName\t");
    EXPECT_EQ(t.find("\r\n", header + 2), std::string::npos) << "no row end after the values";
    EXPECT_EQ(t.substr(header + 2, name_.size() + 1), name_ + "\t");
    // Six one-digit counts, each behind a tab, make the twelve characters compared. A count of 10
    // or more would need a longer slice.
    EXPECT_EQ(t.substr(t.size() - 12), "\t1\t0\t0\t1\t0\t0") << t;

    Uuid id;
    ASSERT_TRUE(TextToUuid(id, kDoc));
    // The volume name is part of the match, so VOL2 deletes nothing, and finding nothing to delete
    // still counts as success.
    ASSERT_EQ(qeDeleteImmigrant(id.bytes, "Primary", "VOL2", 7), 0u);
    EXPECT_EQ(Rows("immigrant"), 1);
    ASSERT_EQ(qeDeleteImmigrant(id.bytes, "Primary", "VOL1", 7), 0u);
    EXPECT_EQ(Rows("immigrant"), 0);
    // A cell or row break in either name would add cells or rows of criteria.
    for (const char* brk : {"\t", "\r", "\n"}) {
        const std::string bad = std::string("Pri") + brk + "mary";
        EXPECT_EQ(qeDeleteImmigrant(id.bytes, bad.c_str(), "VOL1", 7), QE_INVALID_INPUT) << bad;
        EXPECT_EQ(qeDeleteImmigrant(id.bytes, "Primary", bad.c_str(), 7), QE_INVALID_INPUT) << bad;
    }

    CValueTable* table = nullptr;
    EXPECT_EQ(qeNewValueTable("class\r\n1\r\n", table), 0u);
    ASSERT_NE(table, nullptr);
    // A successful call hands the table to the caller, who must free it. A refused call leaves the
    // pointer null, so there is nothing to free.
    TQdeleteObject(table);
    EXPECT_EQ(qeNewValueTable("kw\r\nx\r\n", table), QE_INVALID_INPUT);
    EXPECT_EQ(table, nullptr);
}

TEST_P(Change, PropertyRecordStoresLoadsAndUpdatesOnlyWhatChanged) {
    CProp a;
    Uuid id;
    ASSERT_TRUE(TextToUuid(id, kDoc));
    ASSERT_EQ(a.SetUniqueID(id), 0u);
    ASSERT_EQ(a.SetClass(3), 0u);
    ASSERT_EQ(a.SetTargetClass(3), 0u);
    ASSERT_EQ(a.SetFamilyID(id), 0u);
    ASSERT_EQ(a.SetDateCreated(0x12345670, 0x01DB0000), 0u);
    ASSERT_EQ(a.SetSize(4096), 0u);
    ASSERT_EQ(a.SetDeleteInProgress(1), 0u);
    ASSERT_EQ(a.SetDocumentName("Invoice"), 0u);
    ASSERT_EQ(a.SetTemplate("Letter"), 0u);
    ASSERT_EQ(a.SetAllKw("red\fblue"), 0u);
    ASSERT_EQ(a.SetAllUser("Dept=Sales"), 0u);
    ASSERT_EQ(a.SetOriginalPath("C:\\in\\a.tif"), 0u);
    std::vector<BYTE> own = Descriptor(0x1F01FF), child = Descriptor(0x120089);
    ASSERT_EQ(a.SecurityDescriptor().SetSelfRelative(own.data(), static_cast<DWORD>(own.size())),
              0u);
    ASSERT_EQ(a.ChildSecurityDesc().SetSelfRelative(child.data(), static_cast<DWORD>(child.size())),
              0u);
    ASSERT_EQ(a.Store(TRUE), 0u);

    // Loading into a new record makes the comparison depend on what reached the database, not on
    // values still held in `a`.
    CProp b;
    ASSERT_EQ(b.Load(id), 0u);
    EXPECT_TRUE(b.Compare(a));
    EXPECT_STREQ(b.GetAllKw(), "red\fblue");

    Uuid missing;
    ASSERT_TRUE(TextToUuid(missing, "09000000-0000-0000-0000-0000000000AA"));
    CProp none;
    EXPECT_EQ(none.Load(missing), HSM_ERROR_DOCUMENT_NOT_FOUND);

    // An equal record issues no statement at all.
    DWORD before = SqlStatistics.SqlCommands.load();
    CProp same(a);
    // `b` holds the stored state and the argument the wanted one; the difference between them
    // decides which statements run.
    ASSERT_EQ(b.Update(&same, FALSE), 0u);
    EXPECT_EQ(SqlStatistics.SqlCommands.load(), before);

    CProp changed(a);
    ASSERT_EQ(changed.SetFormat("PDF"), 0u);
    ASSERT_EQ(changed.SetAllKw("green"), 0u);
    ASSERT_EQ(
        changed.ChildSecurityDesc().SetSelfRelative(own.data(), static_cast<DWORD>(own.size())),
        0u);
    // The equal update changed nothing, so `b` still matches the database and can serve as the
    // starting point again.
    ASSERT_EQ(b.Update(&changed, FALSE), 0u);
    EXPECT_GT(SqlStatistics.SqlCommands.load(), before);
    CProp c;
    ASSERT_EQ(c.Load(id), 0u);
    EXPECT_TRUE(c.Compare(changed));
    EXPECT_EQ(Rows("segment"), 2) << "the child now shares the object's segment";

    // An update may not change the id: a record with another document's id is refused.
    CProp stranger(a);
    ASSERT_EQ(stranger.SetUniqueID(missing), 0u);
    EXPECT_EQ(c.Update(&stranger, FALSE), TQ_ERROR_BAD_DOCUMENT_ID);
}

// A store with descriptors holds one connection; a descriptor stored in a
// transaction that rolled back is made again, never taken for a segment
// the process knows.
TEST_P(Change, ADescriptorIsStoredOnOneConnectionAndOnlyCommittedSegmentsAreReused) {
    std::vector<BYTE> own = Descriptor(0x1F01FF), child = Descriptor(0x120089);
    const std::string names = "\tsecurityDescriptor\tchildSecurityDesc";
    // The peak is cleared because connecting and earlier calls may have raised it. It is read
    // right after the insert, before the row counts can affect it.
    SqlStatistics.SqlMaxConn = 0;
    const std::string both = std::string("\t").append(Hex(own)).append("\t").append(Hex(child));
    ASSERT_EQ(qeInsert(DocValues(names, both).c_str()), 0u);
    EXPECT_EQ(SqlStatistics.SqlMaxConn.load(), 1u);
    EXPECT_EQ(Rows("segment"), 2);

    // A name too long for its column is refused after the new segment was
    // made, and the whole insert rolls back.
    std::vector<BYTE> fresh = Descriptor(0x10000);
    const std::string tooLong(300, 'n');
    EXPECT_EQ(qeInsert(("uniqueID\tdocumentName\tclass\tsecurityDescriptor\r\n"
                        "01000000-0000-0000-0000-0000000000DD\t" +
                        tooLong + "\t1\t" + Hex(fresh) + "\r\n")
                           .c_str()),
              QE_INVALID_INPUT);
    EXPECT_EQ(Rows("segment"), 2);
    const std::string other = "01000000-0000-0000-0000-0000000000BB";
    const std::string values = "uniqueID\tdocumentName\tclass\tsecurityDescriptor\r\n" + other +
                               "\tOther\t1\t" + Hex(fresh) + "\r\n";
    // Had the process remembered the id from the rolled-back insert, this document would point at
    // a segment that does not exist. The third row and the bytes read back show that a new one was
    // made.
    ASSERT_EQ(qeInsert(values.c_str()), 0u);
    EXPECT_EQ(Rows("segment"), 3);
    long seg = Number("SELECT securitySegment FROM document WHERE documentName = 'Other'");
    EXPECT_EQ(Segment(static_cast<DWORD>(seg)), fresh);
    // A segment the process knows is shared.
    const std::string third = "01000000-0000-0000-0000-0000000000CC";
    // `own` was committed by the first insert, so this document takes the same segment number and
    // the count stays at three.
    ASSERT_EQ(qeInsert(("uniqueID\tdocumentName\tclass\tsecurityDescriptor\r\n" + third +
                        "\tThird\t1\t" + Hex(own) + "\r\n")
                           .c_str()),
              0u);
    EXPECT_EQ(Rows("segment"), 3);
    EXPECT_EQ(Number("SELECT securitySegment FROM document WHERE documentName = 'Third'"),
              Number("SELECT securitySegment FROM document WHERE documentName = 'Letter'"));
}

// Runs each test of the suite once per backend; tests choose their SQL dialect through GetParam.
INSTANTIATE_TEST_SUITE_P(Backends, Change, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         BackendName);

}  // namespace
