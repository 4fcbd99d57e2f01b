/*
 * Holds one document's properties and moves them between memory, table text, files and the
 * database. The kFields table drives the fixed part: comparing, copying, writing and reading each
 * walk it, while three heap texts and two security descriptors are handled beside it. Outgoing
 * data passes through BuildValues into a query table and from there to text, a file or an SQL
 * call; incoming data passes through ReadTable. Merge takes over another record and collects just
 * the changed columns, which Update then sends.
 */
#include "tqqe/cprop.h"

#include <cstddef>
#include <cstring>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "tqmisc/convert.h"
#include "tqmisc/tqerror.h"
#include "tqmisc/tqmem.h"
#include "tqmisc/tqstring.h"
#include "tqqe/qeexcept.h"
#include "tqqe/qeprocess.h"
#include "tqqe/qesearch.h"
#include "tqqe/qesql.h"
#include "tqqe/qetable.h"
#include "tqqe/qeupdate.h"

namespace {

constexpr const char* MODULE = "cprop";

// Selects how a field is compared, copied and converted. Bit is a DWORD in memory but a single bit
// in its column, so it needs its own path to and from tables.
enum class Kind { Uuid, Short, Time, Dword, Bit, Text };

// Describes one member of CProp::Fixed by its byte offset, so one loop can treat all of them. The
// kind must match the member's real type, because the accessors cast on the strength of it.
struct FieldDef {
    const char* name;
    Kind kind;
    size_t offset;
    DWORD width;  // texts: bytes with the terminating zero
};

// The column name and the member name are separate arguments because they can differ, as with
// class and classID or template and templateName.
#define FIELD(name, member, kind, width) \
    { name, kind, offsetof(CProp::Fixed, member), width }
// The order matters. Merge takes entry 0 as the unique id, and it needs class before targetClass
// because the default target class comes from the class already merged. The order is also that in
// which BuildValues adds the columns. An entry added here joins reading, writing, merging,
// comparing and the column list of Load.
const FieldDef kFields[] = {
    FIELD("uniqueID", uniqueID, Kind::Uuid, 0),
    FIELD("parent", parent, Kind::Uuid, 0),
    FIELD("class", classID, Kind::Short, 0),
    FIELD("dateCreated", dateCreated, Kind::Time, 0),
    FIELD("dateMostRecentUpdate", dateMostRecentUpdate, Kind::Time, 0),
    FIELD("expirationDate", expirationDate, Kind::Time, 0),
    FIELD("size", size, Kind::Dword, 0),
    FIELD("pageCount", pageCount, Kind::Dword, 0),
    FIELD("familyID", familyID, Kind::Uuid, 0),
    FIELD("resolutionID", resolutionID, Kind::Uuid, 0),
    FIELD("targetClass", targetClass, Kind::Short, 0),
    FIELD("deleteInProgress", deleteInProgress, Kind::Bit, 0),
    FIELD("version", version, Kind::Dword, 0),
    FIELD("documentName", documentName, Kind::Text, PROP_NAME_SIZE),
    FIELD("account", account, Kind::Text, PROP_ACCOUNT_SIZE),
    FIELD("template", templateName, Kind::Text, PROP_TEMPLATE_SIZE),
    FIELD("createdBy", createdBy, Kind::Text, PROP_USER_SIZE),
    FIELD("mostRecentUpdateBy", mostRecentUpdateBy, Kind::Text, PROP_USER_SIZE),
    FIELD("description", description, Kind::Text, PROP_DESCRIPTION_SIZE),
    FIELD("format", format, Kind::Text, PROP_FORMAT_SIZE),
};
#undef FIELD

const QeProperty* Property(const char* name) {
    return qeFindProperty(name);
}

// Only adds the offset and casts; the caller picks T from d.kind, and nothing checks that the two
// agree.
template <class T>
T* At(CProp::Fixed& f, const FieldDef& d) {
    return reinterpret_cast<T*>(reinterpret_cast<BYTE*>(&f) + d.offset);
}
template <class T>
const T* At(const CProp::Fixed& f, const FieldDef& d) {
    return reinterpret_cast<const T*>(reinterpret_cast<const BYTE*>(&f) + d.offset);
}

// Whether the field differs; dates within the configured tolerance are equal.
bool FieldDiffers(const CProp::Fixed& a, const CProp::Fixed& b, const FieldDef& d) {
    switch (d.kind) {
        case Kind::Uuid:
            return std::memcmp(At<BYTE>(a, d), At<BYTE>(b, d), 16) != 0;
        case Kind::Short:
            return *At<SHORT>(a, d) != *At<SHORT>(b, d);
        case Kind::Time:
            return CompareFileTimes(*At<FILETIME>(a, d), *At<FILETIME>(b, d)) != 0;
        case Kind::Dword:
        // Compares the whole count, so 1 and 2 differ here although both go into the column as 1.
        case Kind::Bit:
            return *At<DWORD>(a, d) != *At<DWORD>(b, d);
        // Stops at the terminator, so leftover bytes behind a shorter text do not count as a
        // difference.
        case Kind::Text:
            return std::strcmp(At<char>(a, d), At<char>(b, d)) != 0;
    }
    return false;
}

// Copies one field between two records by the size of its kind. A text is copied at its full
// width, terminator and tail included, so no length has to be measured.
void CopyField(CProp::Fixed& to, const CProp::Fixed& from, const FieldDef& d) {
    size_t size = 0;
    switch (d.kind) {
        case Kind::Uuid:
            size = 16;
            break;
        case Kind::Short:
            size = sizeof(SHORT);
            break;
        case Kind::Time:
            size = sizeof(FILETIME);
            break;
        case Kind::Dword:
        case Kind::Bit:
            size = sizeof(DWORD);
            break;
        case Kind::Text:
            size = d.width;
            break;
    }
    std::memcpy(At<BYTE>(to, d), At<BYTE>(from, d), size);
}

// Adds the field's column and value to row 1 of the table.
bool PutField(CQueryTable& table, const CProp::Fixed& f, const FieldDef& d) {
    const QeProperty* p = Property(d.name);
    // A name unknown to the property catalog fails here, while GetField treats the same case as a
    // column that is not there.
    if (p == nullptr) return false;
    if (d.kind == Kind::Bit) {
        // The column holds one bit: any non-zero count is "in progress".
        BYTE bit = *At<DWORD>(f, d) != 0 ? 1 : 0;
        return table.SetColumnValue(p, &bit, true, 0, 1);
    }
    if (d.kind == Kind::Short) {
        WORD v = static_cast<WORD>(*At<SHORT>(f, d));
        return table.SetColumnValue(p, &v, true, 0, 1);
    }
    return table.SetColumnValue(p, At<BYTE>(f, d), true, 0, 1);
}

// Reads the field from row `row` when the table has its column; false for
// a value that cannot be read.
bool GetField(const CQueryTable& table, DWORD row, CProp::Fixed& f, const FieldDef& d) {
    const QeProperty* p = Property(d.name);
    DWORD index;
    // A table without the column leaves the field as it was and counts as success. This lets
    // FromTable with `keep` overlay a record with a few columns only.
    if (p == nullptr || !table.FindDescriptor(p, index)) return true;
    if (d.kind == Kind::Text) {
        const char* cell = table.GetCell(row, index);
        char* out = At<char>(f, d);
        size_t n = std::strlen(cell);
        // A longer cell is cut to fit, so a width of 32 keeps 31 characters. SetText, by contrast,
        // refuses a text that is too long.
        if (n > d.width - 1) n = d.width - 1;
        std::memcpy(out, cell, n);
        out[n] = '\0';
        return true;
    }
    // Sixteen bytes hold the largest fixed kind, the id. The value is read here first, so a cell
    // that cannot be read leaves the field untouched.
    BYTE buffer[16] = {};
    if (table.GetTypedValue(p, buffer, row) == nullptr) return false;
    switch (d.kind) {
        case Kind::Uuid:
        case Kind::Time:
            std::memcpy(At<BYTE>(f, d), buffer, d.kind == Kind::Uuid ? 16 : 8);
            break;
        case Kind::Short:
            std::memcpy(At<BYTE>(f, d), buffer, 2);
            break;
        // One byte is read and assigned as a number, which also clears the upper bytes of the
        // DWORD.
        case Kind::Bit:
            *At<DWORD>(f, d) = buffer[0];
            break;
        case Kind::Dword:
            std::memcpy(At<BYTE>(f, d), buffer, 4);
            break;
        case Kind::Text:
            break;
    }
    return true;
}

// The heap-text columns: OriginalPath is a property, the lists are not.
const QeProperty* HeapProperty(int which) {
    // The index follows the order allKw_, allUser_, originalPath_ of the arrays in BuildValues,
    // ReadTable and Merge; all four must change together.
    switch (which) {
        case 0:
            return &qePropAllKw;
        case 1:
            return &qePropAllUser;
        default:
            return qePropOriginalPath;
    }
}

const QeProperty* DescriptorProperty(bool child) {
    return Property(child ? "childSecurityDesc" : "securityDescriptor");
}

// Writes the descriptor's self-relative bytes to row 1. The byte block belongs to this function
// and is freed whether or not the column was accepted.
DWORD PutDescriptor(CQueryTable& table, const CSecDesc& sd, bool child) {
    BYTE* bytes = nullptr;
    DWORD length = 0;
    DWORD status = sd.GetSelfRelative(&bytes, &length);
    if (status != 0) return status;
    bool ok = table.SetColumnValue(DescriptorProperty(child), bytes, true, length, 1);
    TQdelete(bytes);
    return ok ? 0 : TQ_ERROR_NO_MEMORY;
}

// Compares the exact stored bytes, which is stricter in form than the Equals used by Compare. With
// both lengths 0 the result is true without reading the blocks, whose pointers may then be null.
bool SameDescriptorBytes(const CSecDesc& a, const CSecDesc& b) {
    BYTE* x = nullptr;
    BYTE* y = nullptr;
    DWORD nx = 0, ny = 0;
    a.GetSelfRelative(&x, &nx);
    b.GetSelfRelative(&y, &ny);
    bool same = nx == ny && (nx == 0 || std::memcmp(x, y, nx) == 0);
    TQdelete(x);
    TQdelete(y);
    return same;
}

// Copies by way of self-relative bytes. Length 0 stands for no descriptor and clears the target,
// so absence is copied too.
DWORD CopyDescriptor(CSecDesc& to, const CSecDesc& from) {
    BYTE* bytes = nullptr;
    DWORD length = 0;
    DWORD status = from.GetSelfRelative(&bytes, &length);
    if (status != 0) return status;
    status = length == 0 ? to.Set(nullptr) : to.SetSelfRelative(bytes, length);
    TQdelete(bytes);
    return status;
}

char* DuplicateText(const char* text) {
    size_t n = std::strlen(text) + 1;
    char* copy = TQnewArray<char>(n, MODULE, __LINE__);
    if (copy != nullptr) std::memcpy(copy, text, n);
    return copy;
}

// Makes the copy before freeing the old text, so running out of memory leaves the slot unchanged
// and `text` may even be the slot's own text. Null empties the slot.
DWORD ReplaceText(char*& slot, const char* text) {
    char* copy = nullptr;
    if (text != nullptr && (copy = DuplicateText(text)) == nullptr) return TQ_ERROR_NO_MEMORY;
    TQdelete(slot);
    slot = copy;
    return 0;
}

// Null equals only null: a missing text and an empty one are different here, and Merge therefore
// writes a change between them.
bool TextsEqual(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return std::strcmp(a, b) == 0;
}

DWORD SetText(char* field, DWORD width, const char* text) {
    if (text == nullptr) text = "";
    size_t n = std::strlen(text);
    // One byte is kept for the terminator: a width of 8 takes at most 7 characters. The test comes
    // before the copy, so a refused text leaves the field as it was.
    if (n > width - 1) return TQ_ERROR_INVALID_ARGUMENT;
    std::memcpy(field, text, n + 1);
    return 0;
}

void ReportSystemError(DWORD error, int line) {
    // Callers set the last error to 0 before a file call, so a failure without a system error,
    // such as a short read, reports nothing instead of an older, unrelated error.
    if (error == 0) return;
    ErrorRecord* record = ErrorThreadRecord();
    ErrorSet(record, static_cast<LONG>(error), "NT Error", MODULE, line);
    ErrorReport(record, ERR_ALL, 0);
}

}  // namespace

CProp::CProp()
    : allKw_(nullptr),
      allUser_(nullptr),
      originalPath_(nullptr),
      securityDescriptor_(TRUE),
      childSecurityDesc_(FALSE) {
    // The constructor of Uuid leaves its bytes unset, so this is what gives a new record nil ids,
    // empty texts and zero numbers.
    std::memset(static_cast<void*>(&f_), 0, sizeof f_);
}

CProp::~CProp() {
    Clear();
}

// Delegates to the default constructor first, because CopyFrom begins with Clear and that needs
// valid pointers. A failed copy leaves an empty record and its status is lost here; code that must
// know calls CopyFrom itself.
CProp::CProp(const CProp& other) : CProp() {
    CopyFrom(other);
}

CProp& CProp::operator=(const CProp& other) {
    if (this != &other) CopyFrom(other);
    return *this;
}

DWORD CProp::CopyFrom(const CProp& other) {
    // Without this test Clear would wipe the source along with the target.
    if (this == &other) return 0;
    Clear();
    f_ = other.f_;
    DWORD status = 0;
    if (status == 0) status = ReplaceText(allKw_, other.allKw_);
    if (status == 0) status = ReplaceText(allUser_, other.allUser_);
    if (status == 0) status = ReplaceText(originalPath_, other.originalPath_);
    if (status == 0) status = CopyDescriptor(securityDescriptor_, other.securityDescriptor_);
    if (status == 0) status = CopyDescriptor(childSecurityDesc_, other.childSecurityDesc_);
    // A copy is complete or empty, never half done. The former contents are gone in either case,
    // as Clear ran first.
    if (status != 0) Clear();
    return status;
}

void CProp::Clear() {
    std::memset(static_cast<void*>(&f_), 0, sizeof f_);
    TQdelete(allKw_);
    TQdelete(allUser_);
    TQdelete(originalPath_);
    // The pointers must not outlive their blocks: ReplaceText and the next Clear, at the latest
    // the one in the destructor, pass them to TQdelete again.
    allKw_ = allUser_ = originalPath_ = nullptr;
    securityDescriptor_.Set(nullptr);
    childSecurityDesc_.Set(nullptr);
}

// ---- Property tables ----

DWORD CProp::BuildValues(CQueryTable& values) const {
    // Every fixed field gets a column, even when it is zero or empty.
    for (const FieldDef& d : kFields)
        if (!PutField(values, f_, d)) return TQ_ERROR_NO_MEMORY;
    const char* heap[3] = {allKw_, allUser_, originalPath_};
    // A null text adds no column at all, while an empty one adds an empty value. The descriptors
    // below follow the same rule: one that is not set is left out.
    for (int i = 0; i < 3; ++i)
        if (heap[i] != nullptr && !values.SetColumnValue(HeapProperty(i), heap[i], true, 0, 1))
            return TQ_ERROR_NO_MEMORY;
    for (bool child : {false, true}) {
        const CSecDesc& sd = child ? childSecurityDesc_ : securityDescriptor_;
        if (sd.GetDescriptor() == nullptr) continue;
        DWORD status = PutDescriptor(values, sd, child);
        if (status != 0) return status;
    }
    return 0;
}

// Appends the record as table text: the header, the value row or both. `prefix` goes before each
// column name and does not affect the values.
DWORD CProp::ToTable(CQString& text, int mode, const char* prefix) const {
    if (mode < PROP_TABLE_BOTH || mode > PROP_TABLE_VALUES) return QE_INVALID_INPUT;
    return qeCatch([&]() -> DWORD {
        CQueryTable table;
        DWORD status = BuildValues(table);
        if (status != 0) return status;
        // Collected apart from `text`, so a failure halfway leaves the caller's string unchanged.
        CQString out;
        if (mode != PROP_TABLE_VALUES) {
            // Row 0 of the table holds the column names; the record's values are in row 1.
            for (DWORD i = 0; i < table.GetColumnCount(); ++i) {
                if (i != 0) out += '\t';
                if (prefix != nullptr) out += prefix;
                out += table.GetCell(0, i);
            }
            if (mode == PROP_TABLE_BOTH) out += '\r';
        }
        if (mode != PROP_TABLE_HEADER && !table.WriteRow(1, false, out, &status)) return status;
        text += out;
        return 0;
    });
}

// Fills the record from one row, taking only the columns that the table has. It does not clear
// first and does not undo: after a failure the fields read so far keep their new values, so
// callers decide about Clear.
DWORD CProp::ReadTable(const CQueryTable& table, DWORD row, BOOL withSecurity, bool defaults) {
    for (const FieldDef& d : kFields)
        if (!GetField(table, row, f_, d)) return QE_INVALID_INPUT;
    // Runs after the loop because it needs the class and the id from the same row. With class 5
    // and targetClass 0 the target class becomes 5; a nil family id becomes the document's own id.
    // Load turns this off and keeps the values as stored.
    if (defaults && f_.targetClass == 0) f_.targetClass = f_.classID;
    if (defaults && f_.familyID.IsNil()) f_.familyID = f_.uniqueID;
    if (withSecurity) {
        for (bool child : {false, true}) {
            const QeProperty* p = DescriptorProperty(child);
            DWORD index;
            // A missing column keeps the present descriptor, while a column with an empty value
            // removes it.
            if (!table.FindDescriptor(p, index)) continue;
            CSecDesc& sd = child ? childSecurityDesc_ : securityDescriptor_;
            DWORD length = table.GetValueLength(p, row);
            DWORD status;
            if (length == 0) {
                status = sd.Set(nullptr);
            } else {
                // Called without a buffer, GetTypedValue returns a block that this code owns and
                // must free once the descriptor is set.
                BYTE* bytes = static_cast<BYTE*>(table.GetTypedValue(p, nullptr, row));
                if (bytes == nullptr) return QE_INVALID_INPUT;
                status = sd.SetSelfRelative(bytes, length);
                TQdelete(bytes);
            }
            if (status != 0) return status;
        }
    }
    char** heap[3] = {&allKw_, &allUser_, &originalPath_};
    for (int i = 0; i < 3; ++i) {
        DWORD index;
        if (!table.FindDescriptor(HeapProperty(i), index)) continue;
        DWORD status = ReplaceText(*heap[i], table.GetCell(row, index));
        if (status != 0) return status;
    }
    return 0;
}

DWORD CProp::FromTable(const char* text, BOOL keep, BOOL withSecurity) {
    return qeCatch([&]() -> DWORD {
        CQueryTable table;
        table.Load(text);
        // The header and exactly one value row. This is tested before Clear, so a table of the
        // wrong shape leaves the record as it was; a bad value found later does not.
        if (table.GetRowCount() != 2) return QE_INVALID_INPUT;
        // With `keep`, columns absent from the text retain their old values, though the class and
        // family defaults are still applied to the result.
        if (!keep) Clear();
        return ReadTable(table, 1, withSecurity, true);
    });
}

// ---- Property files ----

DWORD CProp::ReadFromHandle(HANDLE file, DWORD count) {
    // One byte more than the file, for the terminator that Load and strlen need.
    char* buffer = TQnewArray<char>(static_cast<size_t>(count) + 1, MODULE, __LINE__);
    if (buffer == nullptr) return TQ_ERROR_NO_MEMORY;
    DWORD read = 0;
    DWORD status = 0;
    SetLastError(0);
    // The global qualifier is needed, as CProp::ReadFile would hide the system call. Fewer bytes
    // than asked for count as a failure even when the call succeeds.
    if (!::ReadFile(file, buffer, count, &read, nullptr) || read != count) {
        status = HSM_ERROR_IO_FAILURE;
    } else {
        buffer[count] = '\0';
        // A zero inside the file would silently cut the table short.
        status = std::strlen(buffer) == count ? FromTable(buffer, FALSE, TRUE) : QE_INVALID_INPUT;
    }
    // Reported before the buffer is freed, while the thread's last error is still that of the work
    // above.
    if (status != 0) ReportSystemError(GetLastError(), __LINE__);
    TQdelete(buffer);
    return status;
}

DWORD CProp::ReadFile(const char* path) {
    // Share mode 0: while the file is open here, no other open of it succeeds.
    HANDLE file =
        CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        ReportSystemError(GetLastError(), __LINE__);
        return HSM_ERROR_IO_FAILURE;
    }
    DWORD high = 0;
    // 0xFFFFFFFF is the failure value but also a possible low word of a real size. Only the last
    // error tells them apart, so it must be 0 beforehand.
    SetLastError(0);
    DWORD size = GetFileSize(file, &high);
    DWORD status;
    if ((size == 0xFFFFFFFF && GetLastError() != 0) || high != 0) {
        // A file of 4 GB or more is refused because the count is 32 bits wide. The system set no
        // error in that case, so one is supplied.
        ReportSystemError(high != 0 ? ERROR_NOT_ENOUGH_MEMORY : GetLastError(), __LINE__);
        status = HSM_ERROR_IO_FAILURE;
    } else {
        status = ReadFromHandle(file, size);
    }
    CloseHandle(file);
    return status;
}

DWORD CProp::WriteToHandle(HANDLE file, DWORD* written, int mode, const char* prefix) const {
    CQString text;
    DWORD status = ToTable(text, mode, prefix);
    if (status != 0) return status;
    DWORD done = 0;
    SetLastError(0);
    // Writes the text without its terminating zero, which ReadFromHandle would reject.
    if (!::WriteFile(file, text.GetText(), text.GetLength(), &done, nullptr) ||
        done != text.GetLength()) {
        ReportSystemError(GetLastError(), __LINE__);
        return HSM_ERROR_IO_FAILURE;
    }
    // Set on success only; after a failure the caller's variable keeps its old value.
    if (written != nullptr) *written = done;
    return 0;
}

DWORD CProp::WriteFile(const char* path, DWORD* written, int mode, const char* prefix) const {
    // CREATE_ALWAYS empties an existing file at once, before the table text is built, so the old
    // contents are gone even if building it then fails.
    HANDLE file =
        CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        ReportSystemError(GetLastError(), __LINE__);
        return HSM_ERROR_IO_FAILURE;
    }
    DWORD status = WriteToHandle(file, written, mode, prefix);
    // Closing can fail too and then turns success into an error. An earlier error is kept, since
    // it came first.
    if (!CloseHandle(file) && status == 0) {
        ReportSystemError(GetLastError(), __LINE__);
        status = HSM_ERROR_IO_FAILURE;
    }
    return status;
}

// ---- The database ----

namespace {

// "uniqueID", CR LF, "=0x" and the id's 32 digits in memory order, CR LF.
CQString Criteria(const Uuid& id) {
    CQString text("uniqueID\r\n=");
    qeAppendHex(id.bytes, 16, text, false, QeDialect::SqlServer);
    text += "\r\n";
    return text;
}

// The status filled in by Write counts only when Write returns false; success is always 0.
DWORD WriteTable(const CQueryTable& table, CQString& text) {
    CQString* out = &text;
    DWORD status = 0;
    return table.Write(out, &status) ? 0 : status;
}

}  // namespace

DWORD CProp::Load(const Uuid& uniqueID) {
    // The descriptors are read by their segment ids after the search.
    CQString output;
    // Each name is followed by a tab, so the fixed text below can continue the same line without a
    // separator of its own.
    for (const FieldDef& d : kFields) {
        output += d.name;
        output += '\t';
    }
    output += "all.kw\tall.user\tOriginalPath\tsecuritySegment\tchildSecuritySeg\r\n";
    CQString text;
    LONG rows = 0, end = 0;
    DWORD status =
        qeRunSearch(Criteria(uniqueID).GetText(), output.GetText(), 1, &rows, &end, text);
    if (status != 0) return status;
    if (rows == 0) return HSM_ERROR_DOCUMENT_NOT_FOUND;
    return qeCatch([&]() -> DWORD {
        CQueryTable table;
        table.Load(text.GetText());
        // Row 0 is the header, so fewer than two rows means there is no document to read.
        if (table.GetRowCount() < 2) return HSM_ERROR_DOCUMENT_NOT_FOUND;
        // Only now is the old content dropped; a failed search or an unknown id leaves the record
        // untouched. An error after this point leaves it partly filled.
        Clear();
        DWORD s = ReadTable(table, 1, FALSE, false);
        // The table came from the search and not from the caller, so an unreadable cell is not
        // passed on as invalid input.
        if (s != 0) return s == QE_INVALID_INPUT ? TQ_ERROR_NO_MEMORY : s;
        for (bool child : {false, true}) {
            DWORD id = 0;
            if (table.GetTypedValue(qeFindProperty(child ? "childSecuritySeg" : "securitySegment"),
                                    &id, 1) == nullptr)
                return TQ_ERROR_NO_MEMORY;
            // Id 0 means no segment; the descriptor then stays empty, as Clear left it.
            if (id == 0) continue;
            BYTE* bytes = nullptr;
            DWORD length = 0;
            {
                // The inner block ends the connection guard right after the commit, so no
                // connection is held while the descriptor is built.
                QeConnectionGuard conn(1);
                qeGetSegment(id, conn[0], bytes, length);
                conn.Commit();
            }
            CSecDesc& sd = child ? childSecurityDesc_ : securityDescriptor_;
            s = length == 0 ? sd.Set(nullptr) : sd.SetSelfRelative(bytes, length);
            TQdelete(bytes);
            if (s != 0) return s;
        }
        return 0;
    });
}

// Writes the whole record: an insert, or an update of the row with this record's own id. The table
// is turned into text first, so a conversion error is returned before the database is called.
DWORD CProp::Store(BOOL insert) {
    CQString values;
    DWORD status = qeCatch([&]() -> DWORD {
        CQueryTable table;
        DWORD s = BuildValues(table);
        return s != 0 ? s : WriteTable(table, values);
    });
    if (status != 0) return status;
    return insert ? qeInsert(values.GetText())
                  : qeUpdate(Criteria(f_.uniqueID).GetText(), values.GetText());
}

// Without `other` the full record is stored. With it, Merge first brings this record up to date;
// an insert then stores everything, an update sends the changed columns only. Memory changes
// before the database does, so a failing database call leaves the merged values in this object.
DWORD CProp::Update(const CProp* other, BOOL insert) {
    if (other == nullptr) return Store(insert);
    CQString values;
    DWORD status = qeCatch([&]() -> DWORD {
        CQueryTable changes;
        DWORD s = Merge(*other, changes);
        // An insert needs no change list, and an empty list needs no text. `values` stays empty in
        // both cases.
        if (s != 0 || insert || changes.GetColumnCount() == 0) return s;
        // The dependent columns need the id in the value table; it only
        // selects the row there.
        DWORD index;
        if (!changes.FindDescriptor(qePropUniqueID, index) &&
            !changes.SetColumnValue(qePropUniqueID, f_.uniqueID.bytes, true, 0, 1))
            return TQ_ERROR_NO_MEMORY;
        return WriteTable(changes, values);
    });
    if (status != 0) return status;
    // Must come before the length test below, since an insert also arrives with empty `values` and
    // would otherwise end as "nothing to do".
    if (insert) return Store(TRUE);
    if (values.GetLength() == 0) return 0;
    return qeUpdate(Criteria(f_.uniqueID).GetText(), values.GetText());
}

// ---- Merge and compare ----

DWORD CProp::Merge(const CProp& other, CQueryTable& changes) {
    return qeCatch([&]() -> DWORD {
        const FieldDef* uid = &kFields[0];
        // The id is settled first. A nil id in `other` changes nothing, a nil id here is filled
        // in, and two different ids end the merge before any field is touched.
        if (!other.f_.uniqueID.IsNil()) {
            if (f_.uniqueID.IsNil()) {
                f_.uniqueID = other.f_.uniqueID;
                if (!PutField(changes, f_, *uid)) return TQ_ERROR_NO_MEMORY;
            } else if (f_.uniqueID.Differs(other.f_.uniqueID)) {
                return TQ_ERROR_BAD_DOCUMENT_ID;
            }
        }
        for (const FieldDef& d : kFields) {
            if (&d == uid) continue;
            // A trial copy that takes one field from `other`, so defaults can be applied before
            // deciding on a write. Zero and empty values in `other` replace the ones here; Merge
            // does not just fill gaps.
            Fixed wanted = f_;
            CopyField(wanted, other.f_, d);
            // Uses the id settled above. A family id already equal to the document's own id
            // therefore gives no change when `other` has none.
            if (std::strcmp(d.name, "familyID") == 0 && wanted.familyID.IsNil())
                wanted.familyID = f_.uniqueID;
            bool write = FieldDiffers(f_, wanted, d);
            if (std::strcmp(d.name, "targetClass") == 0) {
                // With class 3 and no target class in `other`, 3 is wanted: a record that already
                // has 3 is left alone, one that has 0 gets 3 written. The second condition also
                // writes the column whenever the present value is 0.
                if (wanted.targetClass == 0) wanted.targetClass = f_.classID;
                write = wanted.targetClass != f_.targetClass || f_.targetClass == 0;
            }
            if (!write) continue;
            // The record is changed first and the column is written from it, so memory and the
            // change list hold the same value.
            CopyField(f_, wanted, d);
            if (!PutField(changes, f_, d)) return TQ_ERROR_NO_MEMORY;
        }
        char** mine[3] = {&allKw_, &allUser_, &originalPath_};
        const char* theirs[3] = {other.allKw_, other.allUser_, other.originalPath_};
        for (int i = 0; i < 3; ++i) {
            if (TextsEqual(*mine[i], theirs[i])) continue;
            // A text the other record lacks is emptied here and written empty.
            DWORD status = ReplaceText(*mine[i], theirs[i] ? theirs[i] : "");
            if (status != 0) return status;
            if (!changes.SetColumnValue(HeapProperty(i), *mine[i], true, 0, 1))
                return TQ_ERROR_NO_MEMORY;
        }
        for (bool child : {false, true}) {
            CSecDesc& sd = child ? childSecurityDesc_ : securityDescriptor_;
            const CSecDesc& from = child ? other.childSecurityDesc_ : other.securityDescriptor_;
            // Identical bytes give no change. Otherwise the copy is made first and the column is
            // written from the new descriptor here.
            if (SameDescriptorBytes(sd, from)) continue;
            DWORD status = CopyDescriptor(sd, from);
            if (status == 0) status = PutDescriptor(changes, sd, child);
            if (status != 0) return status;
        }
        return 0;
    });
}

// Returns 1 when the records match. It goes through FieldDiffers, so dates within the tolerance
// are equal, but unlike Merge it applies no defaults: a target class of 0 differs from one equal
// to the class.
BOOL CProp::Compare(const CProp& other) const {
    for (const FieldDef& d : kFields)
        if (FieldDiffers(f_, other.f_, d)) return 0;
    if (!TextsEqual(allKw_, other.allKw_) || !TextsEqual(allUser_, other.allUser_) ||
        !TextsEqual(originalPath_, other.originalPath_))
        return 0;
    // Equals decides here, not the byte comparison that Merge uses for its changes.
    return securityDescriptor_.Equals(other.securityDescriptor_) &&
           childSecurityDesc_.Equals(other.childSecurityDesc_);
}

// ---- Setters ----

DWORD CProp::SetUniqueID(const Uuid& id) {
    // The setters for ids, numbers and dates store the value unchecked and return 0; they change
    // memory only, until Store or Update is called.
    f_.uniqueID = id;
    return 0;
}
DWORD CProp::SetParent(const Uuid& id) {
    f_.parent = id;
    return 0;
}
DWORD CProp::SetFamilyID(const Uuid& id) {
    // A nil id is stored as given; the document's own id is filled in by FromTable or Merge, not
    // here.
    f_.familyID = id;
    return 0;
}
DWORD CProp::SetResolutionID(const Uuid& id) {
    f_.resolutionID = id;
    return 0;
}
DWORD CProp::SetClass(SHORT value) {
    // The target class does not follow a change of class.
    f_.classID = value;
    return 0;
}
DWORD CProp::SetTargetClass(SHORT value) {
    f_.targetClass = value;
    return 0;
}
DWORD CProp::SetDateCreated(DWORD low, DWORD high) {
    // The low word comes first, in the order of the FILETIME members.
    f_.dateCreated = FILETIME{low, high};
    return 0;
}
DWORD CProp::SetDateMostRecentUpdate(DWORD low, DWORD high) {
    f_.dateMostRecentUpdate = FILETIME{low, high};
    return 0;
}
DWORD CProp::SetExpirationDate(DWORD low, DWORD high) {
    f_.expirationDate = FILETIME{low, high};
    return 0;
}
DWORD CProp::SetSize(DWORD value) {
    f_.size = value;
    return 0;
}
DWORD CProp::SetPageCount(DWORD value) {
    f_.pageCount = value;
    return 0;
}
DWORD CProp::SetDeleteInProgress(DWORD value) {
    // The count is kept in full here; PutField reduces it to 0 or 1 for the column.
    f_.deleteInProgress = value;
    return 0;
}
DWORD CProp::SetVersion(DWORD value) {
    f_.version = value;
    return 0;
}
DWORD CProp::SetDocumentName(const char* text) {
    // The fixed-width text setters share SetText: null stores an empty text, and one too long
    // returns TQ_ERROR_INVALID_ARGUMENT with the old text kept.
    return SetText(f_.documentName, PROP_NAME_SIZE, text);
}
DWORD CProp::SetAccount(const char* text) {
    return SetText(f_.account, PROP_ACCOUNT_SIZE, text);
}
DWORD CProp::SetTemplate(const char* text) {
    return SetText(f_.templateName, PROP_TEMPLATE_SIZE, text);
}
DWORD CProp::SetCreatedBy(const char* text) {
    return SetText(f_.createdBy, PROP_USER_SIZE, text);
}
DWORD CProp::SetMostRecentUpdateBy(const char* text) {
    return SetText(f_.mostRecentUpdateBy, PROP_USER_SIZE, text);
}
DWORD CProp::SetDescription(const char* text) {
    return SetText(f_.description, PROP_DESCRIPTION_SIZE, text);
}
DWORD CProp::SetFormat(const char* text) {
    return SetText(f_.format, PROP_FORMAT_SIZE, text);
}
DWORD CProp::SetAllKw(const char* text) {
    // The heap texts have no width limit. Null removes the text, so BuildValues leaves its column
    // out, while an empty text is written as an empty value.
    return ReplaceText(allKw_, text);
}
DWORD CProp::SetAllUser(const char* text) {
    return ReplaceText(allUser_, text);
}
DWORD CProp::SetOriginalPath(const char* text) {
    return ReplaceText(originalPath_, text);
}
