/*
 * Turns tab-separated text into a grid of cells and gives the columns meaning from the names in
 * row 0. Parse and SetCell keep the text in a chain of heap blocks, and the cells are pointers
 * into that chain. Load then matches the columns to schema properties, recording the tables
 * involved, special columns and offsets in a binary row; the criteria, values and output parsers
 * start from it and apply their own rules. Typed values go in and out of cells as text. Input that
 * breaks a rule of the parsers is raised as an error, while most other failures come back as false
 * or null.
 */
#include "tqqe/qetable.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tqmisc/convert.h"
#include "tqmisc/tqmem.h"
#include "tqmisc/tqstring.h"
#include "tqmisc/uuid.h"
#include "tqqe/qeexcept.h"

namespace {
const char MODULE[] = "qetable";
// Stands for an empty cell in any table. SetCell recognises it by address and must never write
// into it, since unrelated cells share it.
char sharedEmpty[1] = {'\0'};
const char HEX[] = "0123456789ABCDEF";

// An empty text passes, so GetTypedValue accepts a binary cell that is empty or just "0x".
bool IsHexText(const char* s) {
    for (; *s != '\0'; ++s)
        if (!std::isxdigit(static_cast<unsigned char>(*s))) return false;
    return true;
}

// With reverse the last byte comes first, which prints a little-endian number in reading order: 01
// 00 00 00 gives 00000001.
void AppendHexBytes(CQString& text, const BYTE* bytes, DWORD count, bool reverse) {
    for (DWORD i = 0; i < count; ++i) {
        BYTE b = bytes[reverse ? count - 1 - i : i];
        text += HEX[b >> 4];
        text += HEX[b & 0xF];
    }
}

// Byte count of a hexadecimal value text (with or without 0x); 0 when it is
// not one.
DWORD HexTextBytes(const char* text, DWORD limit) {
    return HexToBytes(text, nullptr, limit, FALSE);
}
}  // namespace

// ---- CTextTable ----

CTextTable::CTextTable() : rows_(0), columns_(0), cells_(nullptr), blocks_(nullptr) {}

CTextTable::~CTextTable() {
    Clear();
}

void CTextTable::Clear() {
    TQdelete(cells_);
    cells_ = nullptr;
    while (blocks_ != nullptr) {
        // The first bytes of a block hold the pointer to the next one, so it has to be read before
        // the block is freed.
        void* next;
        std::memcpy(&next, blocks_, sizeof next);
        TQdelete(blocks_);
        blocks_ = next;
    }
    rows_ = 0;
    columns_ = 0;
}

// A new block at the head of the chain holding `length` bytes and a zero.
char* CTextTable::NewText(const char* text, size_t length) {
    void* block = TQnew(sizeof(void*) + length + 1, MODULE, __LINE__);
    if (block == nullptr) return nullptr;
    // The old head is stored in the new block before blocks_ moves on; in the other order the rest
    // of the chain would be lost.
    std::memcpy(block, &blocks_, sizeof blocks_);
    blocks_ = block;
    char* out = static_cast<char*>(block) + sizeof(void*);
    if (text != nullptr) std::memcpy(out, text, length);
    out[length] = '\0';
    return out;
}

// Works in two passes: the first counts rows and columns, the second copies the characters and
// sets the cell pointers. The first row fixes the column count. Empty or null text still gives one
// row with one empty cell.
void CTextTable::Parse(const char* text) {
    Clear();
    if (text == nullptr) text = "";
    DWORD rows = 0, columns = 0, counter = 1;
    bool rowEnded = false;
    const char* p = text;
    for (;; ++p) {
        char c = *p;
        if (c == '\t') {
            ++counter;
            rowEnded = false;
        } else if (c == '\n') {
            // an LF changes nothing
        } else if (c == '\r' || c == '\0') {
            // A final row end does not start another row. "a\tb\r\n1\t2\r\n" counts two rows: the
            // LF leaves rowEnded set, so the terminator stops the loop. Without the last CR, the
            // terminator itself closes the second row.
            if (c == '\0' && rowEnded) break;
            ++rows;
            if (columns == 0) columns = counter;
            counter = 1;
            rowEnded = true;
            if (c == '\0') break;
        } else {
            rowEnded = false;
        }
    }
    size_t length = static_cast<size_t>(p - text);
    // One block is enough for all cells, because the zero ending a cell takes the place of the
    // separator after it, and the last cell uses the extra byte NewText adds.
    char* block = NewText(nullptr, length);
    cells_ = TQnewArray<const char*>(static_cast<size_t>(rows) * columns, MODULE, __LINE__);
    if (block == nullptr || cells_ == nullptr) {
        // The debug heap stands for an exhausted heap; leave an empty table.
        Clear();
        return;
    }
    rows_ = rows;
    columns_ = columns;
    // Rows shorter than the first keep these empty cells, so GetCell never meets an unset pointer.
    for (size_t i = 0; i < static_cast<size_t>(rows) * columns; ++i) cells_[i] = sharedEmpty;

    DWORD row = 0, column = 1;
    bool inCell = false;
    char* out = block;
    for (const char* q = text;; ++q) {
        char c = *q;
        // A line feed is dropped even inside a cell, so "a\nb" is stored as "ab".
        if (c == '\n') continue;
        if (c == '\t' || c == '\r' || c == '\0') {
            if (inCell) *out++ = '\0';
            inCell = false;
            if (c == '\t') {
                ++column;
                continue;
            }
            if (c == '\0') break;
            ++row;
            column = 1;
            continue;
        }
        // Cells beyond the width of the first row are dropped. Storing them would place them in
        // the next row of the flat array.
        if (column > columns || row >= rows) continue;
        if (!inCell) {
            cells_[row * columns + column - 1] = out;
            inCell = true;
        }
        *out++ = c;
    }
}

// The caller must pass a row and column inside the table; nothing is checked here. Null or empty
// text sets the shared empty cell. When memory runs out the result is null and the cell keeps its
// old text.
const char* CTextTable::SetCell(DWORD row, DWORD column, const char* text) {
    const char*& cell = cells_[row * columns_ + column];
    if (text == nullptr || *text == '\0') {
        cell = sharedEmpty;
        return cell;
    }
    size_t length = std::strlen(text);
    // A text no longer than the present one is written over it, so pointers taken earlier from
    // this cell see the new text. Room is judged by the present length: after "abcdef" becomes
    // "xy", storing "abcd" takes a new block. Replaced text stays in the chain until Clear.
    if (cell != sharedEmpty && std::strlen(cell) >= length) {
        char* own = const_cast<char*>(cell);  // cells point into our blocks
        // memmove, because the new text may be part of the cell's own text.
        std::memmove(own, text, length + 1);
        return cell;
    }
    char* copy = NewText(text, length);
    if (copy == nullptr) return nullptr;
    cell = copy;
    return cell;
}

bool CTextTable::FindColumn(const char* name, DWORD& index) const {
    for (DWORD c = 0; rows_ > 0 && c < columns_; ++c) {
        if (qeNamesEqual(GetCell(0, c), name)) {
            index = c;
            return true;
        }
    }
    // When the name is missing, index is the column count, which is also the position at which
    // InsertColumn appends.
    index = columns_;
    return false;
}

bool CTextTable::InsertColumn(DWORD index, DWORD minimumRows) {
    if (index > columns_) return false;
    // minimumRows counts only for a table without rows; otherwise the row count stays as it is.
    DWORD rows = rows_ == 0 ? minimumRows : rows_;
    DWORD columns = columns_ + 1;
    auto* cells = TQnewArray<const char*>(static_cast<size_t>(rows) * columns, MODULE, __LINE__);
    if (cells == nullptr) return false;
    for (DWORD r = 0; r < rows; ++r) {
        for (DWORD c = 0; c < columns; ++c) {
            const char* value = sharedEmpty;
            // Just the pointers are copied. With two columns and index 1, new column 0 takes old
            // 0, column 1 stays empty and column 2 takes old 1.
            if (r < rows_ && c != index) value = cells_[r * columns_ + (c < index ? c : c - 1)];
            cells[r * columns + c] = value;
        }
    }
    TQdelete(cells_);
    cells_ = cells;
    rows_ = rows;
    columns_ = columns;
    return true;
}

bool CTextTable::DeleteColumn(DWORD index) {
    if (index >= columns_) return false;
    // Removing the last column also drops the rows, so no table is left with rows but no columns.
    // The text blocks remain until Clear.
    if (columns_ == 1) {
        TQdelete(cells_);
        cells_ = nullptr;
        rows_ = 0;
        columns_ = 0;
        return true;
    }
    // Compact in place: every row moves left over the removed cell.
    DWORD columns = columns_ - 1;
    // Going forward is required: the target never lies after its source, so no cell is overwritten
    // before it is read. With two rows of three columns and index 1, the cells kept are 0, 2, 3
    // and 5, in that order.
    for (DWORD r = 0; r < rows_; ++r)
        for (DWORD c = 0; c < columns; ++c)
            cells_[r * columns + c] = cells_[r * columns_ + (c < index ? c : c + 1)];
    columns_ = columns;
    return true;
}

bool CTextTable::AddRows(DWORD count) {
    if (count == 0) return true;
    if (columns_ == 0) return false;
    DWORD rows = rows_ + count;
    auto* cells = TQnewArray<const char*>(static_cast<size_t>(rows) * columns_, MODULE, __LINE__);
    if (cells == nullptr) return false;
    // Cells are stored row by row and the column count does not change, so old cells keep their
    // flat position and the new rows follow them.
    for (size_t i = 0; i < static_cast<size_t>(rows) * columns_; ++i)
        cells[i] = i < static_cast<size_t>(rows_) * columns_ ? cells_[i] : sharedEmpty;
    TQdelete(cells_);
    cells_ = cells;
    rows_ = rows;
    return true;
}

// The whole row is checked before anything is appended, so a refused row leaves text as it was. A
// tab, CR or LF within a cell would change the layout when Parse reads the text back.
bool CTextTable::WriteRow(DWORD row, bool addRowEnd, CQString& text, DWORD* status) const {
    for (DWORD c = 0; c < columns_; ++c) {
        if (std::strpbrk(GetCell(row, c), "\t\r\n") != nullptr) {
            if (status != nullptr) *status = QE_INVALID_INPUT;
            return false;
        }
    }
    for (DWORD c = 0; c < columns_; ++c) {
        if (c != 0) text += '\t';
        text += GetCell(row, c);
    }
    if (addRowEnd) text += "\r\n";
    if (status != nullptr) *status = 0;
    return true;
}

// When text comes in null, the string made here belongs to the caller, even after a refusal, which
// leaves it empty rather than half written.
bool CTextTable::Write(CQString*& text, DWORD* status) const {
    if (text == nullptr) {
        text = TQnewObject<CQString>(MODULE, __LINE__);
        if (text == nullptr) {
            if (status != nullptr) *status = TQ_ERROR_NO_MEMORY;
            return false;
        }
    }
    text->Empty();
    for (DWORD r = 0; r < rows_; ++r) {
        if (!WriteRow(r, true, *text, status)) {
            text->Empty();
            return false;
        }
    }
    if (status != nullptr) *status = 0;
    return true;
}

// ---- times ----

bool qeTextToFileTime(const char* text, FILETIME& out) {
    size_t length = text == nullptr ? 0 : std::strlen(text);
    // Null, any text of up to four characters and the null time text all mean no time and give a
    // zero FILETIME with success.
    if (length <= 4 || std::strcmp(text, QE_NULL_TIME_TEXT) == 0) {
        out = QuadToFileTime(0);
        return true;
    }
    if (length != 17) return false;
    for (size_t i = 0; i < 17; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    // Reads fixed-width digits, year first and milliseconds last: "20010203040506007" is
    // 2001-02-03 04:05:06.007. Whether the fields form a real date is left to CalendarToFileTime.
    auto field = [&](int start, int width) {
        WORD v = 0;
        for (int i = start; i < start + width; ++i) v = static_cast<WORD>(v * 10 + (text[i] - '0'));
        return v;
    };
    CalendarTime c{field(0, 4),  field(4, 2),  field(6, 2), field(8, 2),
                   field(10, 2), field(12, 2), field(14, 3)};
    return CalendarToFileTime(c, out);
}

// out must have room for 18 characters: 17 digits and the zero. A year above 9999 would need a
// fifth digit and push out the last millisecond digit, so it is written as the null time, as is a
// time that cannot be converted.
void qeFileTimeToText(const FILETIME& time, char* out) {
    CalendarTime c;
    if (!FileTimeToCalendar(time, c) || c.year > 9999) {
        std::memcpy(out, QE_NULL_TIME_TEXT, 18);
        return;
    }
    std::snprintf(out, 18, "%04hu%02hu%02hu%02hu%02hu%02hu%03hu", c.year, c.month, c.day, c.hour,
                  c.minute, c.second, c.milliseconds);
}

// buffer must hold 24 characters, 23 of text and the zero. A time that cannot be shown appears as
// 0000-00-00 00:00:00.000.
char* qeFileTimeToDisplay(const FILETIME& time, char* buffer) {
    CalendarTime c{};
    if (!FileTimeToCalendar(time, c) || c.year > 9999) c = CalendarTime{};
    std::snprintf(buffer, 24, "%04hu-%02hu-%02hu %02hu:%02hu:%02hu.%03hu", c.year, c.month, c.day,
                  c.hour, c.minute, c.second, c.milliseconds);
    return buffer;
}

// ---- CQueryTable ----

CQueryTable::CQueryTable()
    : needsSecondConnection_(false),
      descriptors_(nullptr),
      allKwColumn_(-1),
      allUserColumn_(-1),
      uniqueIDColumn_(-1),
      boundRow_(nullptr),
      involvedTables_(0),
      nullIndicators_(nullptr),
      tableCount_(0),
      keywordCount_(0),
      userFieldCount_(0),
      boundRowSize_(0) {}

CQueryTable::~CQueryTable() {
    Reset();
}

// Releases what was derived from the columns but leaves the cells alone. DeleteColumn relies on
// this to describe the remaining columns again from row 0.
void CQueryTable::Reset() {
    TQdelete(descriptors_);
    TQdelete(boundRow_);
    TQdelete(nullIndicators_);
    needsSecondConnection_ = false;
    descriptors_ = nullptr;
    allKwColumn_ = allUserColumn_ = uniqueIDColumn_ = -1;
    boundRow_ = nullptr;
    involvedTables_ = 0;
    nullIndicators_ = nullptr;
    tableCount_ = keywordCount_ = userFieldCount_ = boundRowSize_ = 0;
}

// Callers carry on as if the check had passed, so this must not return. They hand in their own
// line, so that the error points at the refusal and not at this helper.
void CQueryTable::Refuse(const char* message, unsigned line) const {
    qeRaise(QE_INVALID_INPUT, message, MODULE, line);
}

void CQueryTable::AddTable(DWORD bit) {
    // A table used by several columns is counted once, which keeps tableCount_ equal to the number
    // of bits in involvedTables_. Callers pass one bit at a time.
    if (bit == 0 || (involvedTables_ & bit) != 0) return;
    involvedTables_ |= bit;
    ++tableCount_;
}

// A descriptor given by the caller wins over the name in row 0. A name that fits nothing is not
// refused: the column stays QE_KIND_UNKNOWN. The same happens to a second "all.user" or "all.kw"
// column, as the first one holds the position.
void CQueryTable::DescribeColumn(DWORD i, const QeProperty* given) {
    QeColumn& c = descriptors_[i];
    c = QeColumn{QE_KIND_UNKNOWN, 0, static_cast<WORD>(i), 0, &qePropUnknown, nullptr};
    const char* name = GetRowCount() > 0 ? GetCell(0, i) : "";
    const QeProperty* p = given != nullptr ? given : qeFindProperty(name);
    if (p != nullptr) {
        if (p->table != nullptr) AddTable(p->table->bit);
        c.kind = QE_KIND_PROPERTY;
        c.property = p;
        if (p == qePropUniqueID && uniqueIDColumn_ < 0) uniqueIDColumn_ = static_cast<LONG>(i);
        if (p->type == QE_TYPE_SEGMENT) needsSecondConnection_ = true;
    } else {
        needsSecondConnection_ = true;
        if (qeNamePrefix(name, "user.")) {
            c.kind = QE_KIND_USER_FIELD;
            c.property = qePropUserFieldValue;
            // Points into the cell's own text, past the five characters of "user.", so it is valid
            // only while that text stays in place.
            c.userFieldName = name + 5;
            AddTable(QE_BIT_USER_FIELDS);
            ++userFieldCount_;
        } else if (qeNamesEqual(name, "all.user") && allUserColumn_ < 0) {
            c.kind = QE_KIND_ALL_USER;
            c.property = &qePropAllUser;
            AddTable(QE_BIT_DOCUMENT);
            allUserColumn_ = static_cast<LONG>(i);
        } else if (qeNamesEqual(name, "all.kw") && allKwColumn_ < 0) {
            c.kind = QE_KIND_ALL_KW;
            c.property = &qePropAllKw;
            AddTable(QE_BIT_DOCUMENT);
            allKwColumn_ = static_cast<LONG>(i);
        } else if (qeNamesEqual(name, "kw")) {
            c.kind = QE_KIND_KEYWORD;
            c.property = qePropKeywordName;
            ++keywordCount_;
            // Keyword columns are numbered from 1 in column order, whatever other columns stand
            // between them.
            c.sequence = static_cast<WORD>(keywordCount_);
            AddTable(QE_BIT_KEYWORDS);
        }
    }
    // Gives the column its place in the bound row: text and bit values go at the next free byte,
    // smallints at an even offset, the rest at a multiple of 4. After a 1-byte bit at 0, a 4-byte
    // int goes to (1 + 3) & ~3 = 4 and the row size becomes 8. Columns that become lists later
    // keep the place reserved here.
    if (c.kind == QE_KIND_PROPERTY || c.kind == QE_KIND_USER_FIELD) {
        WORD type = c.property->type;
        DWORD offset = boundRowSize_;
        if (type == QE_TYPE_SMALLINT) {
            offset = (offset + 1) & ~1u;
        } else if (type != QE_TYPE_TEXT && type != QE_TYPE_BIT) {
            offset = (offset + 3) & ~3u;
        }
        c.offset = static_cast<WORD>(offset);
        boundRowSize_ = offset + c.property->size;
    }
}

// Expects descriptors_ to be null, because an older array is not freed here. Columns are taken
// from left to right, which is why the first uniqueID column is the one remembered. A null entry
// or one past descriptorCount means lookup by name.
void CQueryTable::DescribeColumns(const QeProperty* const* descriptors, DWORD descriptorCount) {
    DWORD columns = GetColumnCount();
    if (columns == 0) return;
    descriptors_ = TQnewArray<QeColumn>(columns, MODULE, __LINE__);
    if (descriptors_ == nullptr)
        qeRaise(TQ_ERROR_NO_MEMORY, "Server has run out of memory.", MODULE, __LINE__);
    for (DWORD i = 0; i < columns; ++i) {
        const QeProperty* given =
            descriptors != nullptr && i < descriptorCount ? descriptors[i] : nullptr;
        DescribeColumn(i, given);
    }
}

void CQueryTable::Load(const char* text, const QeProperty* const* descriptors,
                       DWORD descriptorCount) {
    // The old descriptors go before Parse frees the text their user field names point into. With
    // null text the present cells are kept and just described again.
    Reset();
    if (text != nullptr) Parse(text);
    DescribeColumns(descriptors, descriptorCount);
}

void CQueryTable::ParseCriteria(const char* text, const QeProperty* const* descriptors,
                                DWORD descriptorCount) {
    Load(text, descriptors, descriptorCount);
    for (DWORD i = 0; i < GetColumnCount(); ++i) {
        QeColumn& c = descriptors_[i];
        if (c.kind == QE_KIND_ALL_KW || c.kind == QE_KIND_ALL_USER)
            Refuse("'all.kw' and 'all.user' are invalid in Criteria Spec", __LINE__);
        if (c.kind != QE_KIND_PROPERTY) continue;
        // A criterion on either of these two properties is moved to a column of another table, and
        // that table is added so that it counts as involved. AddTable never removes a bit, so a
        // table recorded for the original property stays involved as well.
        if (c.property == qePropOriginalPath) {
            c.property = qePropImportSourceName;
            AddTable(QE_BIT_IMPORT_SOURCE);
        } else if (c.property == qePropResolutionID) {
            c.property = qePropResolutionTargetID;
            AddTable(QE_BIT_RESOLUTION);
        }
    }
}

void CQueryTable::ParseValues(const char* text, const QeProperty* const* descriptors,
                              DWORD descriptorCount) {
    Load(text, descriptors, descriptorCount);
    ResolveListColumns("'kw' invalid in UPDATE - must update 'all.kw'");
}

// Runs after Load, so uniqueIDColumn_ is already known for the whole table and the uniqueID column
// may stand to the right of the list that needs it. The result tells whether an import source or
// resolution list was found; 'all.kw' and 'all.user' do not count, as DescribeColumn has already
// asked for the second connection for them.
bool CQueryTable::ResolveListColumns(const char* keywordRefusal) {
    bool lists = false;
    for (DWORD i = 0; i < GetColumnCount(); ++i) {
        QeColumn& c = descriptors_[i];
        if (c.kind == QE_KIND_KEYWORD) Refuse(keywordRefusal, __LINE__);
        if ((c.kind == QE_KIND_ALL_KW || c.kind == QE_KIND_ALL_USER) && uniqueIDColumn_ < 0)
            Refuse("'all.kw' and 'all.user' require a 'uniqueID' column", __LINE__);
        if (c.kind != QE_KIND_PROPERTY) continue;
        if (c.property == qePropOriginalPath) {
            if (uniqueIDColumn_ < 0) Refuse("'importSource' require a 'uniqueID' column", __LINE__);
            c.kind = QE_KIND_IMPORT_LIST;
            lists = true;
        } else if (c.property == qePropResolutionID) {
            if (uniqueIDColumn_ < 0) Refuse("'resolutionID' require a 'uniqueID' column", __LINE__);
            c.kind = QE_KIND_RESOLUTION_LIST;
            lists = true;
        }
    }
    return lists;
}

// Must follow Load, which adds up boundRowSize_ and leaves both buffers null; older buffers are
// not freed here. A table without columns gets neither.
void CQueryTable::TakeBoundRow() {
    // Rounded to 4 so the fixed rows callers copy out (120-byte immigrant,
    // 240-byte passport) never read past the buffer.
    boundRowSize_ = (boundRowSize_ + 3) & ~3u;
    if (boundRowSize_ != 0) {
        boundRow_ = TQnewArray<BYTE>(boundRowSize_, MODULE, __LINE__);
        if (boundRow_ == nullptr)
            qeRaise(TQ_ERROR_NO_MEMORY, "Server has run out of memory.", MODULE, __LINE__);
    }
    if (GetColumnCount() != 0) {
        nullIndicators_ = TQnewArray<LONG>(GetColumnCount(), MODULE, __LINE__);
        if (nullIndicators_ == nullptr)
            qeRaise(TQ_ERROR_NO_MEMORY, "Server has run out of memory.", MODULE, __LINE__);
    }
}

// Compares addresses, so property must be the schema's own object. User field columns share one
// property, and a search for it finds the first of them. In criteria, a property that
// ParseCriteria replaced is no longer found.
bool CQueryTable::FindDescriptor(const QeProperty* property, DWORD& index) const {
    for (DWORD i = 0; descriptors_ != nullptr && i < GetColumnCount(); ++i) {
        if (descriptors_[i].property == property) {
            index = i;
            return true;
        }
    }
    return false;
}

// An empty table needs minimumRows of at least 1, because the property's name is written into row
// 0.
bool CQueryTable::InsertColumn(const QeProperty* property, DWORD index, DWORD minimumRows) {
    if (property == nullptr) return false;
    // A table parsed as plain text gets its columns described first.
    if (descriptors_ == nullptr && GetColumnCount() != 0) DescribeColumns(nullptr, 0);
    DWORD old = GetColumnCount();
    if (!CTextTable::InsertColumn(index, minimumRows)) return false;
    if (SetCell(0, index, property->name) == nullptr) return false;
    auto* columns = TQnewArray<QeColumn>(old + 1, MODULE, __LINE__);
    if (columns == nullptr) return false;
    for (DWORD i = 0; i < old; ++i) {
        DWORD to = i < index ? i : i + 1;
        columns[to] = descriptors_[i];
        columns[to].index = static_cast<WORD>(to);
    }
    TQdelete(descriptors_);
    descriptors_ = columns;
    // Remembered positions at or after the new column move right by one: uniqueID at 2 becomes 3
    // for an insert at 1. Absent columns are -1 and never match. This has to come before
    // DescribeColumn, which may record the new column itself and must not have that position
    // shifted.
    for (LONG* at : {&allKwColumn_, &allUserColumn_, &uniqueIDColumn_})
        if (*at >= static_cast<LONG>(index)) ++*at;
    // The new column's offset comes after all existing ones, so offsets need not follow column
    // order and those already given stay valid.
    DescribeColumn(index, property);
    // DescribeColumn marks these two as plain properties; they get the list kinds here, as
    // ResolveListColumns does for parsed tables.
    if (property == qePropOriginalPath) descriptors_[index].kind = QE_KIND_IMPORT_LIST;
    if (property == qePropResolutionID) descriptors_[index].kind = QE_KIND_RESOLUTION_LIST;
    return true;
}

bool CQueryTable::DeleteColumn(DWORD index) {
    if (!CTextTable::DeleteColumn(index)) return false;
    // Everything is derived again from the names in row 0, since tables, counts and offsets may
    // all change. Descriptors once given by the caller and kinds changed after Load are not
    // carried over, and the bound row is released without a new one.
    Reset();
    DescribeColumns(nullptr, 0);
    return true;
}

// Writes a binary value as the text GetTypedValue reads back. For numbers, ids, times and fixed
// binaries, a null value stores the type's zero or null form. length matters for segments alone.
bool CQueryTable::SetColumnValue(const QeProperty* property, const void* value, bool addColumn,
                                 DWORD length, DWORD row) {
    if (property == nullptr || property->type < 1 || property->type > 10) return false;
    DWORD index;
    if (!FindDescriptor(property, index)) {
        if (!addColumn) return false;
        index = GetColumnCount();
        // row + 1 lets an empty table grow far enough to hold the row; a table that already has
        // rows is not extended.
        if (!InsertColumn(property, index, row + 1)) return false;
    }
    if (row >= GetRowCount()) return false;
    CQString text;
    const BYTE* bytes = static_cast<const BYTE*>(value);
    char number[24];
    switch (property->type) {
        case QE_TYPE_TEXT:
        case QE_TYPE_LIST:
            text = static_cast<const char*>(value);
            break;
        case QE_TYPE_BIT:
            std::snprintf(number, sizeof number, "%u", value ? *bytes : 0u);
            text = number;
            break;
        case QE_TYPE_SMALLINT: {
            WORD v = 0;
            if (value) std::memcpy(&v, value, 2);
            std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(v));
            text = number;
            break;
        }
        case QE_TYPE_INT: {
            DWORD v = 0;
            if (value) std::memcpy(&v, value, 4);
            std::snprintf(number, sizeof number, "%u", v);
            text = number;
            break;
        }
        case QE_TYPE_INT8: {
            BYTE zero[8] = {};
            text = "0x";
            // The value lies in memory with its low byte first and is written high byte first, so
            // 1 becomes 0x0000000000000001.
            AppendHexBytes(text, value ? bytes : zero, 8, true);
            break;
        }
        case QE_TYPE_UUID: {
            Uuid u = Uuid::Nil();
            if (value) std::memcpy(u.bytes, value, 16);
            AppendUuidText(u, text, FALSE, nullptr);
            break;
        }
        case QE_TYPE_TIME: {
            char digits[18];
            if (value == nullptr) {
                std::memcpy(digits, QE_NULL_TIME_TEXT, 18);
            } else {
                FILETIME t;
                std::memcpy(&t.dwLowDateTime, bytes, 4);
                std::memcpy(&t.dwHighDateTime, bytes + 4, 4);
                qeFileTimeToText(t, digits);
            }
            text = digits;
            break;
        }
        case QE_TYPE_BINARY:
            if (value == nullptr) {
                text = "0x00";
            } else {
                text = "0x";
                // Reads the full column size, so value must point to at least property->size
                // bytes.
                AppendHexBytes(text, bytes, property->size, false);
            }
            break;
        case QE_TYPE_SEGMENT:
            if (value != nullptr && length != 0) {
                text = "0x";
                AppendHexBytes(text, bytes, length, false);
            }
            break;
    }
    return SetCell(row, index, text.GetText()) != nullptr;
}

// The length of the value itself: for text it leaves out the terminator, so it is not the buffer
// size GetTypedValue needs. A missing column or row gives 0.
DWORD CQueryTable::GetValueLength(const QeProperty* property, DWORD row) const {
    DWORD index;
    if (!FindDescriptor(property, index) || row >= GetRowCount()) return 0;
    const char* cell = GetCell(row, index);
    switch (property->type) {
        case QE_TYPE_TEXT:
        case QE_TYPE_LIST:
            return static_cast<DWORD>(std::strlen(cell));
        case QE_TYPE_BIT:
            return 1;
        case QE_TYPE_SMALLINT:
            return 2;
        case QE_TYPE_INT:
            return 4;
        case QE_TYPE_INT8:
        case QE_TYPE_TIME:
            return 8;
        case QE_TYPE_UUID:
            return 16;
        case QE_TYPE_BINARY:
            return HexTextBytes(cell, property->size);
        case QE_TYPE_SEGMENT:
            return HexTextBytes(cell, 0xFFFFFFFF);
        default:
            return 0;
    }
}

// With a buffer, the value is copied there and the buffer returned; it must hold property->size
// bytes for text and fixed types, the length plus one for lists, and at least one byte for
// binaries. Without one, the caller receives a new heap block to free. Null means the value is
// missing or malformed, or memory ran out, and leaves the buffer untouched.
void* CQueryTable::GetTypedValue(const QeProperty* property, void* buffer, DWORD row) const {
    DWORD index;
    if (property == nullptr || !FindDescriptor(property, index) || row >= GetRowCount())
        return nullptr;
    const char* cell = GetCell(row, index);
    size_t size;
    switch (property->type) {
        case QE_TYPE_TEXT:
            size = property->size;
            break;
        case QE_TYPE_LIST:
            size = std::strlen(cell) + 1;
            break;
        case QE_TYPE_BINARY:
        case QE_TYPE_SEGMENT: {
            const char* digits =
                cell[0] == '0' && (cell[1] == 'x' || cell[1] == 'X') ? cell + 2 : cell;
            if (!IsHexText(digits)) return nullptr;
            size = GetValueLength(property, row);
            // An empty binary still takes one byte, so the caller gets a real block and not one of
            // size zero.
            if (size == 0) size = 1;
            break;
        }
        case QE_TYPE_BIT:
        case QE_TYPE_SMALLINT:
        case QE_TYPE_INT:
        case QE_TYPE_INT8:
        case QE_TYPE_UUID:
        case QE_TYPE_TIME:
            size = property->size;
            break;
        default:
            return nullptr;
    }
    // Convert first into a local buffer so a refusal leaves nothing behind.
    BYTE local[256] = {};
    BYTE* out = size <= sizeof local ? local : nullptr;
    BYTE* taken = nullptr;
    if (out == nullptr) {
        taken = TQnewArray<BYTE>(size, MODULE, __LINE__);
        if (taken == nullptr) return nullptr;
        out = taken;
    }
    bool ok = true;
    switch (property->type) {
        case QE_TYPE_TEXT:
        case QE_TYPE_LIST: {
            // Text that is too long is cut to leave room for the zero: a column size of 5 turns
            // "abcdef" into "abcd".
            size_t n = std::min(std::strlen(cell), size - 1);
            std::memcpy(out, cell, n);
            out[n] = '\0';
            break;
        }
        case QE_TYPE_BIT:
        case QE_TYPE_SMALLINT:
        case QE_TYPE_INT: {
            // The wide type takes both signed and unsigned 32-bit texts: "-1" and "4294967295"
            // give the same four bytes. Text without leading digits reads as 0. The copy takes
            // size bytes from a DWORD, so size must not exceed 4.
            long long v = std::strtoll(cell, nullptr, 10);
            DWORD d = static_cast<DWORD>(v);
            std::memcpy(out, &d, size);  // little-endian: the low bytes first
            break;
        }
        case QE_TYPE_INT8: {
            ULONGLONG v = 0;
            BYTE be[8] = {};
            DWORD n = HexToBytes(cell, be, 8, TRUE);
            // Anything but exactly eight bytes is refused, except an empty cell, which reads as
            // zero.
            ok = n == 8 || cell[0] == '\0';
            std::memcpy(&v, be, 8);
            std::memcpy(out, &v, 8);
            break;
        }
        case QE_TYPE_UUID: {
            Uuid u;
            ok = TextToUuid(u, cell) != FALSE;
            if (ok) std::memcpy(out, u.bytes, 16);
            break;
        }
        case QE_TYPE_TIME: {
            FILETIME t;
            ok = qeTextToFileTime(cell, t);
            if (ok) {
                std::memcpy(out, &t.dwLowDateTime, 4);
                std::memcpy(out + 4, &t.dwHighDateTime, 4);
            }
            break;
        }
        case QE_TYPE_BINARY:
        case QE_TYPE_SEGMENT:
            HexToBytes(cell, out, static_cast<DWORD>(size), FALSE);
            break;
    }
    if (!ok) {
        TQdelete(taken);
        return nullptr;
    }
    if (buffer != nullptr) {
        std::memcpy(buffer, out, size);
        TQdelete(taken);
        return buffer;
    }
    if (taken != nullptr) return taken;
    // A small value still sits in the local array, which ends with this call, so it needs a heap
    // copy; a large one was handed over directly above.
    BYTE* block = TQnewArray<BYTE>(size, MODULE, __LINE__);
    if (block != nullptr) std::memcpy(block, out, size);
    return block;
}

// ---- COutputTable ----

COutputTable::COutputTable() : sortList_(nullptr), sortCount_(0) {}

COutputTable::~COutputTable() {
    FreeSortList();
}

void COutputTable::FreeSortList() {
    TQdelete(sortList_);
    sortList_ = nullptr;
    sortCount_ = 0;
}

void COutputTable::ParseOutput(const char* text, const QeProperty* const* descriptors,
                               DWORD descriptorCount) {
    // Sort entries point into descriptors_, so they are dropped before Load frees that array.
    FreeSortList();
    Load(text, descriptors, descriptorCount);
    if (ResolveListColumns("Single Keywords not allowed in Output Spec"))
        needsSecondConnection_ = true;
    TakeBoundRow();
    // Row 1 holds the sort orders: A or D in either case, then a sequence number. "D1" in one
    // column and "A2" in another sort by the first descending, then by the second ascending. Empty
    // cells do not sort.
    if (GetRowCount() < 2) return;
    DWORD count = 0;
    for (DWORD i = 0; i < GetColumnCount(); ++i) {
        char first = GetCell(1, i)[0];
        if (first == '\0') continue;
        if (first == 'a' || first == 'A' || first == 'd' || first == 'D') {
            ++count;
        } else {
            Refuse("Illegal sort character (must be A or D)", __LINE__);
        }
    }
    if (count == 0) return;
    sortList_ = TQnewArray<QeSortEntry>(count, MODULE, __LINE__);
    if (sortList_ == nullptr)
        qeRaise(TQ_ERROR_NO_MEMORY, "Unable to allocate Sort Info list", MODULE, __LINE__);
    for (DWORD i = 0; i < GetColumnCount(); ++i) {
        const char* cell = GetCell(1, i);
        if (cell[0] == '\0') continue;
        // The kinds are final by now, so import source and resolution lists are refused here along
        // with user fields and the other special columns.
        if (descriptors_[i].kind != QE_KIND_PROPERTY) Refuse("Can't sort on this column", __LINE__);
        QeSortEntry& e = sortList_[sortCount_++];
        e.column = &descriptors_[i];
        // A letter without digits gets sequence 0. One such column is accepted and sorts first;
        // two are refused as duplicates.
        e.sequence = static_cast<DWORD>(std::strtoul(cell + 1, nullptr, 10));
        e.ascending = cell[0] == 'a' || cell[0] == 'A';
    }
    // Sorting puts equal sequence numbers side by side, so the loop below finds duplicates by
    // comparing neighbours.
    std::stable_sort(
        sortList_, sortList_ + sortCount_,
        [](const QeSortEntry& a, const QeSortEntry& b) { return a.sequence < b.sequence; });
    for (DWORD i = 1; i < sortCount_; ++i)
        if (sortList_[i].sequence == sortList_[i - 1].sequence)
            Refuse("Duplicate sort sequence numbers", __LINE__);
}

// ---- list cells ----

namespace {
bool SplitsAList(const char* text) {
    // QE_LIST_SEPARATOR must be among these characters, or one item could be read back as two. The
    // tab and line characters would not survive Parse.
    return std::strpbrk(text, "\f\t\r\n") != nullptr;
}
}  // namespace

bool qeAppendListItem(CQString& cell, const char* item) {
    // An empty item is refused because, as the first in the cell, it would leave no trace. A
    // refusal leaves the cell unchanged.
    if (item == nullptr || *item == '\0' || SplitsAList(item)) return false;
    if (cell.GetLength() != 0) cell += QE_LIST_SEPARATOR;
    cell += item;
    return true;
}

bool qeAppendUserFieldItem(CQString& cell, const char* name, const char* value) {
    // The name may not contain '=', since qeSplitUserFieldItem cuts at the first one. The value
    // may: name "a" with value "b=c" is stored as "a=b=c" and splits back correctly.
    if (name == nullptr || *name == '\0' || std::strchr(name, '=') != nullptr ||
        SplitsAList(name) || (value != nullptr && SplitsAList(value)))
        return false;
    if (cell.GetLength() != 0) cell += QE_LIST_SEPARATOR;
    cell += name;
    cell += '=';
    cell += value;
    return true;
}

// Start with cursor at the beginning of the cell text and call until it returns false; the text
// must stay unchanged meanwhile. Two separators in a row give an empty item with true, while a
// separator at the very end adds no further item.
bool qeNextListItem(const char*& cursor, CQString& item) {
    item.Empty();
    if (cursor == nullptr || *cursor == '\0') return false;
    const char* end = std::strchr(cursor, QE_LIST_SEPARATOR);
    size_t n = end == nullptr ? std::strlen(cursor) : static_cast<size_t>(end - cursor);
    item.Append(cursor, static_cast<long>(n));
    // After the last item the cursor rests on the terminator.
    cursor = end == nullptr ? cursor + n : end + 1;
    return true;
}

bool qeSplitUserFieldItem(const char* item, CQString& name, CQString& value) {
    name.Empty();
    value.Empty();
    const char* equals = item == nullptr ? nullptr : std::strchr(item, '=');
    // Without '=' both outputs are left empty. An item such as "=x" is accepted and gives an empty
    // name.
    if (equals == nullptr) return false;
    name.Append(item, static_cast<long>(equals - item));
    value = equals + 1;
    return true;
}
