// Query tables: CTextTable, the raw tab-separated table every listing and
// query travels as (CR ends a row, LF is ignored, TAB separates cells, row 0
// names the columns), and CQueryTable, the same table with typed columns
// bound to the schema's properties, in its three roles (criteria, values,
// output specification). A table belongs to one thread at a time; no lock.
#pragma once

#include <cstddef>

#include "platform/nttypes.h"
#include "tqqe/qeschema.h"

class CQString;

class CTextTable {
  public:
    CTextTable();
    ~CTextTable();
    CTextTable(const CTextTable&) = delete;
    CTextTable& operator=(const CTextTable&) = delete;

    void Clear();
    // Clears, then loads the text (null reads as the empty text).
    void Parse(const char* text);
    DWORD GetRowCount() const { return rows_; }
    DWORD GetColumnCount() const { return columns_; }
    // No range check: the caller stays inside the table.
    const char* GetCell(DWORD row, DWORD column) const { return cells_[row * columns_ + column]; }
    // Stores a copy and returns it; null when memory runs out.
    const char* SetCell(DWORD row, DWORD column, const char* text);
    // Header cell equal to the name, ASCII letters folded; false and the
    // column count when none.
    bool FindColumn(const char* name, DWORD& index) const;
    // An empty column before `index` (at the end for the column count); a
    // table without rows gets `minimumRows` rows.
    bool InsertColumn(DWORD index, DWORD minimumRows);
    // Removing the last column leaves 0 rows.
    bool DeleteColumn(DWORD index);
    bool AddRows(DWORD count);
    // Appends the row's cells joined by TAB, then CR LF when asked. A cell
    // holding TAB, CR or LF would add a cell or a row for the reader: the row
    // is refused (false, *status 13313) and nothing is appended.
    bool WriteRow(DWORD row, bool addRowEnd, CQString& text, DWORD* status = nullptr) const;
    // Empties the buffer (making one when the pointer is null) and writes
    // every row with CR LF. false when the buffer cannot be made (*status
    // 12289) or a row is refused (13313, the buffer left empty).
    bool Write(CQString*& text, DWORD* status = nullptr) const;

  private:
    char* NewText(const char* text, size_t length);

    DWORD rows_;
    DWORD columns_;
    const char** cells_;
    void* blocks_;  // chain: each block starts with the next block's address
};

// Column kinds.
constexpr WORD QE_KIND_UNKNOWN = 0;
constexpr WORD QE_KIND_PROPERTY = 1;
constexpr WORD QE_KIND_USER_FIELD = 2;
constexpr WORD QE_KIND_KEYWORD = 3;
constexpr WORD QE_KIND_ALL_USER = 4;
constexpr WORD QE_KIND_ALL_KW = 5;
constexpr WORD QE_KIND_IMPORT_LIST = 7;
constexpr WORD QE_KIND_RESOLUTION_LIST = 8;

struct QeColumn {
    WORD kind;
    WORD sequence;  // keyword number of a kw column; alias number of a user. column
    WORD index;
    WORD offset;  // in the bound row
    const QeProperty* property;
    const char* userFieldName;  // the header cell after "user."
};

struct QeSortEntry {
    const QeColumn* column;
    DWORD sequence;
    bool ascending;
};

class CQueryTable : public CTextTable {
  public:
    CQueryTable();
    ~CQueryTable();

    // Frees the typed part; the text stays.
    void Reset();
    // Resets, parses the text when given, then describes every column:
    // column i takes descriptors[i] when given, else its header name's.
    void Load(const char* text, const QeProperty* const* descriptors = nullptr,
              DWORD descriptorCount = 0);
    // The three roles; each refusal raises 13313 with its message.
    void ParseCriteria(const char* text, const QeProperty* const* descriptors = nullptr,
                       DWORD descriptorCount = 0);
    void ParseValues(const char* text, const QeProperty* const* descriptors = nullptr,
                     DWORD descriptorCount = 0);

    bool FindDescriptor(const QeProperty* property, DWORD& index) const;
    using CTextTable::FindColumn;
    // A column named after the property and bound to it.
    bool InsertColumn(const QeProperty* property, DWORD index, DWORD minimumRows);
    // Removes the column and describes every column again from its name.
    bool DeleteColumn(DWORD index);
    // Writes the value's text form into the property's column at `row`; with
    // addColumn, a missing column is added last. `length` counts segment
    // bytes. false for a missing column or row, or an unknown type.
    bool SetColumnValue(const QeProperty* property, const void* value, bool addColumn, DWORD length,
                        DWORD row);
    // The cell in binary form, into `buffer` or a new debug-heap block
    // (free with TQdelete); null for a missing column or an unreadable value.
    void* GetTypedValue(const QeProperty* property, void* buffer, DWORD row) const;
    DWORD GetValueLength(const QeProperty* property, DWORD row) const;

    BYTE* GetRowBuffer() const { return boundRow_; }
    DWORD GetRowSize() const { return boundRowSize_; }
    const QeColumn& GetColumn(DWORD i) const { return descriptors_[i]; }
    QeColumn& Column(DWORD i) { return descriptors_[i]; }
    DWORD GetInvolvedTables() const { return involvedTables_; }
    DWORD GetTableCount() const { return tableCount_; }
    DWORD GetKeywordCount() const { return keywordCount_; }
    DWORD GetUserFieldCount() const { return userFieldCount_; }
    bool NeedsSecondConnection() const { return needsSecondConnection_; }
    const QeColumn* GetUniqueIDColumn() const { return ColumnAt(uniqueIDColumn_); }
    const QeColumn* GetAllKwColumn() const { return ColumnAt(allKwColumn_); }
    const QeColumn* GetAllUserColumn() const { return ColumnAt(allUserColumn_); }
    LONG* GetNullIndicators() const { return nullIndicators_; }

    // SQL clauses (qesql.cpp). `unqualified` holds the table bits whose
    // columns are written bare; every other column is table.column.
    // Refusals raise 13313.
    void AppendSelectList(CQString& text, DWORD unqualified,
                          QeDialect dialect = QeDialect::SqlServer) const;
    // Nothing without a data row. `enclose` puts the rows in one more pair
    // of parentheses, for conditions that follow.
    void AppendWhere(CQString& text, DWORD unqualified, QeDialect dialect = QeDialect::SqlServer,
                     bool enclose = false) const;
    void AppendSet(CQString& text, QeDialect dialect = QeDialect::SqlServer) const;
    void AppendInsert(CQString& text, QeDialect dialect = QeDialect::SqlServer) const;

  protected:
    const QeColumn* ColumnAt(LONG i) const { return i < 0 ? nullptr : &descriptors_[i]; }
    void DescribeColumns(const QeProperty* const* descriptors, DWORD descriptorCount);
    // Describes column i into descriptors_[i]; `given` overrides its name.
    void DescribeColumn(DWORD i, const QeProperty* given);
    void AddTable(DWORD bit);
    // Refusal: raises 13313 with the message.
    [[noreturn]] void Refuse(const char* message, unsigned line) const;
    // Takes the bound row and one null indicator per column.
    void TakeBoundRow();
    // After Load of a value or output table: refuses single keywords (with
    // keywordRefusal) and the list columns that need a uniqueID column, and
    // turns importSource and resolutionID into list columns. True when one
    // of those list columns is present (read on a second connection).
    bool ResolveListColumns(const char* keywordRefusal);

    bool needsSecondConnection_;
    QeColumn* descriptors_;
    // Column indexes, -1 for none: the array moves when columns change.
    LONG allKwColumn_;
    LONG allUserColumn_;
    LONG uniqueIDColumn_;
    BYTE* boundRow_;
    DWORD involvedTables_;
    LONG* nullIndicators_;
    DWORD tableCount_;
    DWORD keywordCount_;
    DWORD userFieldCount_;
    DWORD boundRowSize_;
};

using CCriteriaTable = CQueryTable;
using CValueTable = CQueryTable;

class COutputTable : public CQueryTable {
  public:
    COutputTable();
    ~COutputTable();
    // Loads an output specification with its optional sort row.
    void ParseOutput(const char* text, const QeProperty* const* descriptors = nullptr,
                     DWORD descriptorCount = 0);
    DWORD GetSortCount() const { return sortCount_; }
    const QeSortEntry& GetSort(DWORD i) const { return sortList_[i]; }
    void AppendOrderBy(CQString& text, DWORD unqualified,
                       QeDialect dialect = QeDialect::SqlServer) const;

  private:
    void FreeSortList();
    QeSortEntry* sortList_;
    DWORD sortCount_;
};

// Times as query tables carry them: 17 digits yyyymmddhhmmssmmm of the UTC
// calendar time. A text of 4 characters or less (and the all-zero text that
// a NULL time is written as) is the zero time; false for any other text that
// is no valid date and time.
bool qeTextToFileTime(const char* text, FILETIME& out);
// Into a buffer of 18 characters. A time with no calendar form gives the
// all-zero text.
void qeFileTimeToText(const FILETIME& time, char* out);
// yyyy-mm-dd hh:mm:ss.mmm into a buffer of at least 24 characters.
char* qeFileTimeToDisplay(const FILETIME& time, char* buffer);

constexpr const char* QE_NULL_TIME_TEXT = "00000000000000000";

// List cells (all.kw, all.user): items joined by form feeds, none after the
// last; a user-field item is the name, "=", and the value.
constexpr char QE_LIST_SEPARATOR = '\f';
// Appends one item. Refused (false, nothing appended) for an empty item or
// one holding FF, TAB, CR or LF, which a reader would split; a user-field
// name may not hold "=" either.
bool qeAppendListItem(CQString& cell, const char* item);
bool qeAppendUserFieldItem(CQString& cell, const char* name, const char* value);
// The next item from `cursor` (start it at the cell's text); false at the end.
bool qeNextListItem(const char*& cursor, CQString& item);
// Name and value of a user-field item: the first "=" ends the name; false
// when there is none.
bool qeSplitUserFieldItem(const char* item, CQString& name, CQString& value);
