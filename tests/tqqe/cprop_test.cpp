// The document property record in memory and on files: property-table text
// in each mode against golden bytes, loading with keep and defaults, the
// property file, merging into an update table, comparison and setter limits.
#include "tqqe/cprop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/handle.h"
#include "support/test_home.h"
#include "tqmisc/tqstring.h"
#include "tqqe/qetable.h"

namespace {

// A self-relative descriptor: owner and group S-1-5-18, a DACL granting
// S-1-1-0 the mask given.
std::vector<BYTE> Descriptor(DWORD mask) {
    // The header takes 20 bytes and names where the parts start: owner at 20, group at 32 and the
    // DACL at 44, each identifier being 12 bytes long. A part that changes its length moves the
    // offsets after it.
    std::vector<BYTE> b = {1, 0, 0x04, 0x80, 20, 0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0, 44, 0, 0, 0};
    const BYTE system[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    b.insert(b.end(), system, system + 12);
    b.insert(b.end(), system, system + 12);
    // The 28 is the size of the whole list: these 12 bytes, the 4 of the mask and the 12 of the
    // identifier that follow.
    const BYTE acl[] = {2, 0, 28, 0, 1, 0, 0, 0, 0, 0, 20, 0};
    b.insert(b.end(), acl, acl + 12);
    // Low byte first: 0x120089 becomes 89 00 12 00.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<BYTE>(mask >> (8 * i)));
    const BYTE world[] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    b.insert(b.end(), world, world + 12);
    return b;
}

// Sixteen consecutive byte values from the seed. The seeds used for one record lie 0x10 apart, so
// its ids share no byte, and a field stored in the wrong place shows up.
Uuid Id(BYTE seed) {
    Uuid u;
    for (int i = 0; i < 16; ++i) u.bytes[i] = static_cast<BYTE>(seed + i);
    return u;
}

// 2025-12-26 20:00:00.250 UTC.
constexpr ULONGLONG kNoon = 134112528002500000ULL;

// A record with every field set, both descriptors and the heap texts.
void Fill(CProp& p) {
    // A failed ASSERT leaves only this function, and the calling test goes on with a partly filled
    // record. The first failure reported is therefore the one to look at.
    ASSERT_EQ(p.SetUniqueID(Id(0x10)), 0u);
    ASSERT_EQ(p.SetParent(Id(0x20)), 0u);
    ASSERT_EQ(p.SetClass(3), 0u);
    ASSERT_EQ(p.SetDateCreated(static_cast<DWORD>(kNoon), static_cast<DWORD>(kNoon >> 32)), 0u);
    // 36,000,000,000 units of 100 ns are 3600 seconds.
    ULONGLONG later = kNoon + 36000000000ULL;  // an hour on
    ASSERT_EQ(p.SetDateMostRecentUpdate(static_cast<DWORD>(later), static_cast<DWORD>(later >> 32)),
              0u);
    ASSERT_EQ(p.SetSize(123456), 0u);
    ASSERT_EQ(p.SetPageCount(7), 0u);
    ASSERT_EQ(p.SetFamilyID(Id(0x30)), 0u);
    ASSERT_EQ(p.SetTargetClass(4), 0u);
    ASSERT_EQ(p.SetVersion(2), 0u);
    ASSERT_EQ(p.SetDocumentName("Invoice 42"), 0u);
    ASSERT_EQ(p.SetAccount("Accounts"), 0u);
    ASSERT_EQ(p.SetTemplate("Letter"), 0u);
    ASSERT_EQ(p.SetCreatedBy("alice"), 0u);
    ASSERT_EQ(p.SetMostRecentUpdateBy("bob"), 0u);
    ASSERT_EQ(p.SetDescription("March invoices"), 0u);
    ASSERT_EQ(p.SetFormat("TIFF"), 0u);
    ASSERT_EQ(p.SetAllKw("red\fblue"), 0u);
    ASSERT_EQ(p.SetAllUser("dept=sales"), 0u);
    ASSERT_EQ(p.SetOriginalPath("C:\\scan\\42.tif"), 0u);
    // The two masks differ, so swapping the record's own descriptor with the child one would
    // change the output.
    std::vector<BYTE> own = Descriptor(0x1F01FF), child = Descriptor(0x120089);
    ASSERT_EQ(p.SecurityDescriptor().SetSelfRelative(own.data(), static_cast<DWORD>(own.size())),
              0u);
    ASSERT_EQ(p.ChildSecurityDesc().SetSelfRelative(child.data(), static_cast<DWORD>(child.size())),
              0u);
}

// The text is copied by its length, so a zero byte inside it would survive to the comparison. The
// status is checked with EXPECT because ASSERT cannot be used in a function that returns a value.
std::string Table(const CProp& p, int mode, const char* prefix = nullptr) {
    CQString text;
    EXPECT_EQ(p.ToTable(text, mode, prefix), 0u);
    return std::string(text.GetText(), text.GetLength());
}

std::string Golden(const std::string& name) {
    // Binary mode keeps the line ends as they are stored. A missing file yields an empty string,
    // which then fails the comparison with the record's text.
    std::ifstream in(std::string(TESSARD_SOURCE_DIR) + "/tests/tqqe/golden/" + name,
                     std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string ChangesText(const CQueryTable& t) {
    CQString buffer;
    CQString* text = &buffer;
    EXPECT_TRUE(t.Write(text));
    return buffer.GetText();
}

class CPropTest : public HomeTest {};

TEST_F(CPropTest, TableTextInEachModeMatchesGoldenBytes) {
    CProp full;
    Fill(full);
    CProp empty;
    struct Case {
        const char* name;
        const CProp* record;
        int mode;
        const char* prefix;
    } cases[] = {
        {"cprop_empty_mode0.txt", &empty, PROP_TABLE_BOTH, nullptr},
        {"cprop_full_mode0.txt", &full, PROP_TABLE_BOTH, nullptr},
        {"cprop_full_mode1_prefix.txt", &full, PROP_TABLE_HEADER, "doc."},
        {"cprop_full_mode2.txt", &full, PROP_TABLE_VALUES, "doc."},
    };
    // The comparison is byte for byte, so a new field, another order or another line end calls for
    // new golden files.
    for (const Case& c : cases)
        EXPECT_EQ(Table(*c.record, c.mode, c.prefix), Golden(c.name)) << c.name;

    // The empty record: 20 names, one CR, 20 values, nothing else.
    std::string text = Table(empty, PROP_TABLE_BOTH);
    // The single CR separates the names from the values; none follows the values. Each row of 20
    // has 19 tabs, which makes 38. Keywords and descriptors that are not set get no column.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 1);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\t'), 38);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find("all.kw"), std::string::npos);
    EXPECT_EQ(text.find("securityDescriptor"), std::string::npos);

    CQString out("kept:");
    // The mode is refused before anything is added, so the caller's text stays as it was.
    EXPECT_EQ(full.ToTable(out, 7, nullptr), QE_INVALID_INPUT) << "unknown mode";
    EXPECT_STREQ(out.GetText(), "kept:");
}

TEST_F(CPropTest, TableRoundTripsEveryField) {
    CProp a;
    Fill(a);
    CProp b;
    // The first flag keeps the fields that the text does not name, and the second lets the
    // descriptors be read.
    ASSERT_EQ(b.FromTable(Table(a, PROP_TABLE_BOTH).c_str(), FALSE, TRUE), 0u);
    EXPECT_TRUE(b.Compare(a));
    // Compare accepts dates that lie some seconds apart, so the two texts are compared as well to
    // show that nothing was lost.
    EXPECT_EQ(Table(b, PROP_TABLE_BOTH), Table(a, PROP_TABLE_BOTH));

    // Without security the descriptors stay as they were.
    CProp c;
    ASSERT_EQ(c.FromTable(Table(a, PROP_TABLE_BOTH).c_str(), FALSE, FALSE), 0u);
    EXPECT_EQ(c.SecurityDescriptor().GetDescriptor(), nullptr);
    // The missing descriptors alone make the records unequal.
    EXPECT_FALSE(c.Compare(a));
}

TEST_F(CPropTest, FromTableDefaultsKeepsAndRefuses) {
    CProp p;
    ASSERT_EQ(
        p.FromTable("uniqueID\tclass\r\n13121110-1514-1716-1819-1A1B1C1D1E1F\t5\r\n", FALSE, TRUE),
        0u);
    // The text names neither familyID nor targetClass: the first is taken from uniqueID, the
    // second from class, here 5. The CR LF line ends are accepted too, although ToTable writes a
    // bare CR.
    EXPECT_TRUE(UuidEquals(p.Fields().familyID, Id(0x10)));
    EXPECT_EQ(p.Fields().targetClass, 5);

    CProp full;
    Fill(full);
    CProp kept(full);
    ASSERT_EQ(kept.FromTable("format\r\nPDF\r\n", TRUE, TRUE), 0u);
    EXPECT_STREQ(kept.Fields().format, "PDF");
    // Putting the old format back and comparing shows that no other field was touched.
    ASSERT_EQ(kept.SetFormat("TIFF"), 0u);
    EXPECT_TRUE(kept.Compare(full)) << "only the format changed";

    CProp cleared(full);
    // Without the keep flag, fields missing from the text are cleared: the keywords become null
    // and the name empty.
    ASSERT_EQ(cleared.FromTable("format\r\nPDF\r\n", FALSE, TRUE), 0u);
    EXPECT_EQ(cleared.GetAllKw(), nullptr);
    EXPECT_STREQ(cleared.Fields().documentName, "");

    // A text longer than its field is cut to the field.
    CProp cut;
    // 26 letters are cut to the 16 the field holds, A to P, without an error. The setters refuse
    // such a text instead.
    ASSERT_EQ(cut.FromTable("template\r\nABCDEFGHIJKLMNOPQRSTUVWXYZ\r\n", FALSE, TRUE), 0u);
    EXPECT_STREQ(cut.Fields().templateName, "ABCDEFGHIJKLMNOP");

    struct Case {
        const char* name;
        const char* text;
        DWORD status;
    } bad[] = {
        {"header only", "uniqueID\r\n", QE_INVALID_INPUT},
        {"two value rows", "class\r\n1\r\n2\r\n", QE_INVALID_INPUT},
        {"empty", "", QE_INVALID_INPUT},
        {"unreadable uuid", "uniqueID\r\nnot-an-id\r\n", QE_INVALID_INPUT},
        {"unreadable date", "dateCreated\r\n2026-13-45\r\n", QE_INVALID_INPUT},
        {"descriptor cut short", "securityDescriptor\r\n0x010004800000\r\n", TQ_ERROR_SECURITY_FAILURE},
    };
    // Exactly one row of names and one of values is required. A descriptor whose hex can be read
    // but which is too short has a status of its own, distinct from that for malformed text.
    for (const Case& c : bad) {
        CProp q(full);
        EXPECT_EQ(q.FromTable(c.text, TRUE, TRUE), c.status) << c.name;
    }
}

TEST_F(CPropTest, PropertyFileHoldsExactlyTheTable) {
    CProp a;
    Fill(a);
    std::string path = home_ / "doc.bvk";
    DWORD written = 0;
    ASSERT_EQ(a.WriteFile(path.c_str(), &written, PROP_TABLE_BOTH, nullptr), 0u);
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), Table(a, PROP_TABLE_BOTH));
    // The count covers the text alone; no terminator is written.
    EXPECT_EQ(written, s.str().size());
    EXPECT_EQ(s.str().find('\0'), std::string::npos);
    EXPECT_NE(s.str().back(), '\r');

    CProp b;
    ASSERT_EQ(b.ReadFile(path.c_str()), 0u);
    EXPECT_TRUE(b.Compare(a));

    // A file the writer holds cannot be opened: no sharing.
    HANDLE held = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(b.ReadFile(path.c_str()), HSM_ERROR_IO_FAILURE);
    CloseHandle(held);

    EXPECT_EQ(b.ReadFile((home_ / "missing.bvk").c_str()), HSM_ERROR_IO_FAILURE);
    EXPECT_EQ(a.WriteFile((home_ / "no/such/dir/x.bvk").c_str(), nullptr, 0, nullptr),
              HSM_ERROR_IO_FAILURE);
    // The length 10 keeps the zero byte and the tab in the file. Without it the string would end
    // after the 1, and the file would be a valid table.
    std::ofstream(home_ / "zero.bvk", std::ios::binary) << std::string("class\r\n1\0\t", 10);
    EXPECT_EQ(b.ReadFile((home_ / "zero.bvk").c_str()), QE_INVALID_INPUT);
}

TEST_F(CPropTest, MergeWritesOnlyWhatChanged) {
    CProp base;
    Fill(base);

    CProp same(base);
    CQueryTable none;
    ASSERT_EQ(same.Merge(base, none), 0u);
    EXPECT_EQ(none.GetColumnCount(), 0u) << "an equal record changes nothing";

    CProp other(base);
    ASSERT_EQ(other.SetFormat("PDF"), 0u);
    // Within the tolerance the dates count as equal, so no date column is written and the merged
    // record keeps its own value, checked below by its low word.
    ULONGLONG close = kNoon + 100000000ULL;  // 10 s: within the tolerance
    ASSERT_EQ(other.SetDateCreated(static_cast<DWORD>(close), static_cast<DWORD>(close >> 32)), 0u);
    // Keywords removed in the other record are a change: the update gets an empty cell, and the
    // merged record holds an empty text, not null.
    ASSERT_EQ(other.SetAllKw(nullptr), 0u);
    std::vector<BYTE> sd = Descriptor(0x1);
    ASSERT_EQ(other.SecurityDescriptor().SetSelfRelative(sd.data(), static_cast<DWORD>(sd.size())),
              0u);
    CProp merged(base);
    CQueryTable changes;
    ASSERT_EQ(merged.Merge(other, changes), 0u);
    // The expected text of the descriptor comes from a record that holds nothing else, so the cell
    // in its value row can be compared without spelling out the bytes here.
    CQString sdText;
    {
        CProp only;
        ASSERT_EQ(
            only.SecurityDescriptor().SetSelfRelative(sd.data(), static_cast<DWORD>(sd.size())),
            0u);
        CQueryTable t;
        ASSERT_EQ(only.BuildValues(t), 0u);
        DWORD i;
        ASSERT_TRUE(t.FindColumn("securityDescriptor", i));
        sdText = t.GetCell(1, i);
    }
    // Only the three changed fields appear, in the record's column order. The empty cell between
    // the two tabs clears the keywords.
    EXPECT_EQ(ChangesText(changes), std::string("format\tall.kw\tsecurityDescriptor\r\nPDF\t\t") +
                                        sdText.GetText() + "\r\n");
    EXPECT_STREQ(merged.Fields().format, "PDF");
    EXPECT_STREQ(merged.GetAllKw(), "");
    EXPECT_EQ(merged.Fields().dateCreated.dwLowDateTime, static_cast<DWORD>(kNoon));

    // A nil id here takes the other's; a different one is refused.
    CProp blank;
    CQueryTable taken;
    ASSERT_EQ(blank.Merge(base, taken), 0u);
    EXPECT_TRUE(UuidEquals(blank.Fields().uniqueID, Id(0x10)));
    DWORD column;
    EXPECT_TRUE(taken.FindColumn("uniqueID", column));
    CProp stranger(base);
    ASSERT_EQ(stranger.SetUniqueID(Id(0x90)), 0u);
    CQueryTable refused;
    // Both ids are set and differ, so the records describe different documents and the merge is
    // refused.
    EXPECT_EQ(merged.Merge(stranger, refused), TQ_ERROR_BAD_DOCUMENT_ID);

    // Nil family and zero target class in the other take this record's id and class.
    CProp defaults(base);
    // The target starts with family Id(0x30) and target class 4. Nil and 0 in the other record do
    // not clear them; they become the target's own id, Id(0x10), and its class, 3, and both go
    // into the update.
    ASSERT_EQ(defaults.SetFamilyID(Uuid::Nil()), 0u);
    ASSERT_EQ(defaults.SetTargetClass(0), 0u);
    CProp target(base);
    CQueryTable derived;
    ASSERT_EQ(target.Merge(defaults, derived), 0u);
    EXPECT_TRUE(UuidEquals(target.Fields().familyID, Id(0x10)));
    EXPECT_EQ(target.Fields().targetClass, 3);
    EXPECT_TRUE(derived.FindColumn("familyID", column));
    EXPECT_TRUE(derived.FindColumn("targetClass", column));
}

TEST_F(CPropTest, CompareFieldByField) {
    CProp a;
    Fill(a);
    EXPECT_TRUE(a.Compare(CProp(a)));
    // 190,000,000 and 210,000,000 units of 100 ns are 19 and 21 seconds, one on each side of the
    // 20-second limit.
    ULONGLONG near = kNoon + 190000000ULL, far = kNoon + 210000000ULL;
    struct Case {
        const char* name;
        // A plain function pointer takes only lambdas that capture nothing. The two date cases
        // need the local values near and far, so they are written out after the loop.
        DWORD (*change)(CProp&);
        bool equal;
    } cases[] = {
        {"format", [](CProp& p) { return p.SetFormat("PDF"); }, false},
        {"format case", [](CProp& p) { return p.SetFormat("tiff"); }, false},
        {"size", [](CProp& p) { return p.SetSize(1); }, false},
        {"parent", [](CProp& p) { return p.SetParent(Id(0x77)); }, false},
        {"keywords dropped", [](CProp& p) { return p.SetAllKw(nullptr); }, false},
        {"keywords emptied", [](CProp& p) { return p.SetAllKw(""); }, false},
        {"child descriptor", [](CProp& p) { return p.ChildSecurityDesc().Set(nullptr); }, false},
        {"date cleared", [](CProp& p) { return p.SetDateCreated(0, 0); }, false},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy, so exactly one field differs. Letter case counts,
        // and a date of zero is not treated as close to a real one.
        CProp b(a);
        ASSERT_EQ(c.change(b), 0u) << c.name;
        EXPECT_EQ(b.Compare(a), c.equal ? 1 : 0) << c.name;
    }
    CProp nearly(a), beyond(a);
    ASSERT_EQ(nearly.SetDateCreated(static_cast<DWORD>(near), static_cast<DWORD>(near >> 32)), 0u);
    ASSERT_EQ(beyond.SetDateCreated(static_cast<DWORD>(far), static_cast<DWORD>(far >> 32)), 0u);
    EXPECT_TRUE(nearly.Compare(a)) << "19 s is within the tolerance";
    EXPECT_FALSE(beyond.Compare(a)) << "21 s is not";
}

TEST_F(CPropTest, SettersRefuseTextsLongerThanTheirField) {
    struct Case {
        const char* name;
        DWORD (CProp::*set)(const char*);
        const char* (*get)(const CProp&);
        size_t longest;
    } cases[] = {
        {"documentName", &CProp::SetDocumentName,
         [](const CProp& p) { return p.Fields().documentName; }, 32},
        {"account", &CProp::SetAccount, [](const CProp& p) { return p.GetAccount(); }, 32},
        {"template", &CProp::SetTemplate, [](const CProp& p) { return p.Fields().templateName; },
         16},
        {"createdBy", &CProp::SetCreatedBy, [](const CProp& p) { return p.Fields().createdBy; },
         24},
        {"mostRecentUpdateBy", &CProp::SetMostRecentUpdateBy,
         [](const CProp& p) { return p.Fields().mostRecentUpdateBy; }, 24},
        {"description", &CProp::SetDescription,
         [](const CProp& p) { return p.Fields().description; }, 40},
        {"format", &CProp::SetFormat, [](const CProp& p) { return p.Fields().format; }, 32},
    };
    // Tests both sides of each limit: the longest text is stored whole, and one character more is
    // refused. The different letters would reveal a refused text that had been partly written over
    // the old one.
    for (const Case& c : cases) {
        CProp p;
        std::string fits(c.longest, 'x'), over(c.longest + 1, 'y');
        EXPECT_EQ((p.*c.set)(fits.c_str()), 0u) << c.name;
        EXPECT_EQ((p.*c.set)(over.c_str()), TQ_ERROR_INVALID_ARGUMENT) << c.name;
        EXPECT_EQ(c.get(p), fits) << c.name << " keeps its old text";
    }
}

}  // namespace
