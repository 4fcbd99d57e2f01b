/*
 * Reads and writes typed registry settings, falling back to a built-in default when a value cannot
 * be read. A value asks its key for a handle, the key opens its parents first, and the bytes land
 * in a buffer the value owns, from which the getters convert to number, text, list or table entry.
 * The type last read or written is remembered and decides the form of the next write, so a setting
 * keeps its stored type. Handles, buffers and remembered types are shared state, guarded by one
 * re-entrant lock that nested calls take again.
 */
#include "tqmisc/regkey.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/byteorder.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "tqmisc/tqmem.h"

namespace {

constexpr DWORD kBufferSlack = 2;  // room for two terminating zeros
// With the two spare bytes taken off, a first buffer offers 30 bytes for data.
constexpr DWORD kMinBuffer = 32;

// Compares without regard to case. A null matches nothing, not even another null, so a missing
// default text finds no table entry. The casts matter because tolower() is undefined for negative
// char values.
bool SameText(const char* a, const char* b) {
    if (!a || !b) return false;
    for (; *a && *b; ++a, ++b) {
        if (std::tolower(static_cast<unsigned char>(*a)) !=
            std::tolower(static_cast<unsigned char>(*b))) {
            return false;
        }
    }
    // At least one text has ended here, so they are equal only if both have: "on" against "one"
    // compares a zero with 'e' and fails.
    return *a == *b;
}

// Expandable text reads and writes as text, keeping its stored type.
bool IsText(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ;
}

// The C library's decimal conversion of a 32-bit long: leading blanks and a
// sign, then digits; 0 when there are none; clamped when out of range.
DWORD DecimalOf(const char* text) {
    if (!text) return 0;
    errno = 0;
    long long v = std::strtoll(text, nullptr, 10);
    v = std::clamp<long long>(v, INT32_MIN, INT32_MAX);
    // The sign survives as a bit pattern: "-1" becomes 4294967295, and "3000000000" has been
    // clamped to 2147483647.
    return static_cast<DWORD>(static_cast<std::int32_t>(v));
}

// The counterpart of DecimalOf(): 4294967295 is written as "-1", which reads back as the same
// DWORD.
std::string SignedText(DWORD n) {
    return std::to_string(static_cast<std::int32_t>(n));
}

// A one-string list in REG_MULTI_SZ form.
std::string OneStringList(const std::string& s) {
    return s + std::string(2, '\0');
}

}  // namespace

CRITICAL_SECTION* RegistryLock() {
    // Never destroyed: settings may be read by threads still running at exit.
    static CRITICAL_SECTION* lock = NewLastingCriticalSection();
    return lock;
}

// Lookups by number take the first entry that fits, so a stored 1 hits "true". A stored number
// such as 7 fits none and leaves GetEnum() to try the default.
const RegEnumEntry RegYesNoTable[] = {
    {"true", 1}, {"yes", 1}, {"on", 1},       {"enabled", 1}, {"1", 1},     {"false", 0},
    {"no", 0},   {"off", 0}, {"disabled", 0}, {"0", 0},       {nullptr, 0},
};

// ---- RegMultiString

RegMultiString::RegMultiString(const RegMultiString& other) {
    // A copy made this way owns its block even when the source only refers to its list, unlike
    // assignment.
    Assign(other.list_, other.GetLength());
}

RegMultiString::~RegMultiString() {
    Free();
}

// A list that is only referred to is forgotten, not freed; its memory belongs to someone else.
void RegMultiString::Free() {
    if (owned_) TQdelete(list_);
    list_ = nullptr;
    owned_ = false;
}

RegMultiString& RegMultiString::operator=(const RegMultiString& other) {
    // Without this test, assigning a list that is only referred to to itself would let Free()
    // clear the pointer before it is read.
    if (this == &other) return *this;
    if (other.owned_) {
        Assign(other.list_, other.GetLength());
    } else {
        Free();
        // Free() has already cleared owned_, so this object will not free the shared list, which
        // must outlive it.
        list_ = other.list_;
    }
    return *this;
}

void RegMultiString::Assign(const char* data, size_t length) {
    // Copy first: data may point into the list being replaced.
    char* copy = nullptr;
    if (data && length) {
        // The two extra bytes close the list whatever the data ends with. If the allocation fails,
        // the old list is still freed and the object ends up empty.
        copy = static_cast<char*>(TQnew(length + 2, "regkey", __LINE__));
        if (copy) {
            std::memcpy(copy, data, length);
            copy[length] = copy[length + 1] = '\0';
        }
    }
    Free();
    list_ = copy;
    owned_ = copy != nullptr;
}

size_t RegMultiString::GetLength() const {
    if (!list_ || !*list_) return 0;
    size_t n = 0;
    while (list_[n]) n += std::strlen(list_ + n) + 1;
    // The strings "ab" and "c" give 3 + 2, and the closing zero makes 6.
    return n + 1;
}

int RegMultiString::GetCount() const {
    int count = 0;
    // An empty string marks the end, so a list cannot hold one as an element.
    for (const char* p = list_; p && *p; p += std::strlen(p) + 1) ++count;
    return count;
}

const char* RegMultiString::GetString(int i) const {
    if (i < 0) return nullptr;
    for (const char* p = list_; p && *p; p += std::strlen(p) + 1) {
        // The index counts down as strings are passed: for 1, the first string lowers it to 0 and
        // the second is returned.
        if (i-- == 0) return p;
    }
    return nullptr;
}

char* RegMultiString::CopyString(int i, char* out, size_t outSize) const {
    const char* s = GetString(i);
    if (!s) return nullptr;
    // The terminating zero is counted, so "abc" needs an outSize of at least 4.
    const size_t n = std::strlen(s) + 1;
    if (!out) {
        out = static_cast<char*>(TQnew(n, "regkey", __LINE__));
        if (!out) return nullptr;
    } else if (outSize < n) {
        return nullptr;
    }
    std::memcpy(out, s, n);
    return out;
}

// ---- RegKey

RegKey::~RegKey() {
    Close();
}

bool RegKey::Expand(std::string* out) const {
    // An unset variable fails the open: a key literally named after it would
    // be a stray key in the tree.
    if (ExpandEnvironmentText(path_, out, true) != ERROR_SUCCESS) return false;
    // A path of 255 characters passes and one of 256 is refused, which keeps the text and its
    // terminating zero within 256 bytes.
    return out->size() < kRegKeyPathChars;
}

HKEY RegKey::Open(bool create) {
    CriticalSectionGuard guard(RegistryLock());
    // A root ends here with the handle it was built with. For other keys a cached handle is
    // returned whatever create says.
    if (hkey_) return hkey_;
    if (!parent_ || !path_) return nullptr;
    std::string path;
    if (!Expand(&path)) return nullptr;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The parent opens by the same route, so with create set, missing keys are made from the
        // top down.
        HKEY parent = parent_->Open(create);
        if (!parent) return nullptr;
        HKEY opened = nullptr;
        LONG e = create
                     ? RegCreateKeyExA(parent, path.c_str(), 0, "REG_SZ", REG_OPTION_NON_VOLATILE,
                                       KEY_ALL_ACCESS, nullptr, &opened, nullptr)
                     : RegOpenKeyExA(parent, path.c_str(), 0, KEY_ALL_ACCESS, &opened);
        if (e == ERROR_SUCCESS) {
            hkey_ = opened;
            return hkey_;
        }
        // The parent was deleted under its open handle: reopen it once.
        if (e != ERROR_KEY_DELETED) break;
        // The second pass then gets a fresh parent handle. Closing a root changes nothing, so its
        // handle is simply used again.
        parent_->Close();
    }
    return nullptr;
}

BOOL RegKey::Exists() {
    return Open(false) != nullptr;
}

BOOL RegKey::Close() {
    CriticalSectionGuard guard(RegistryLock());
    // A root has neither parent nor path, which is how its handle is recognised as not ours to
    // close and is kept.
    if (hkey_ && parent_ && path_) RegCloseKey(hkey_);
    if (parent_ && path_) hkey_ = nullptr;
    return TRUE;
}

void RegKey::Reset(RegKey* parent, const char* path) {
    CriticalSectionGuard guard(RegistryLock());
    // This must come before the fields change, because Close() judges by the old parent and path
    // whether the handle is its own.
    Close();
    parent_ = parent;
    // Only the pointer is kept, so the text must live as long as the key uses it.
    path_ = path;
}

BOOL RegKey::Delete() {
    CriticalSectionGuard guard(RegistryLock());
    if (!parent_ || !path_) return FALSE;
    // The expanded path: a key bound to a service name is deleted as it was opened.
    std::string path;
    if (!Expand(&path)) return FALSE;
    // Dropping the handle first makes a later Open() look the key up again instead of handing out
    // a handle to a deleted key.
    Close();
    HKEY parent = parent_->Handle();
    return parent && RegDeleteKeyA(parent, path.c_str()) == ERROR_SUCCESS;
}

std::string RegKey::FullPath() {
    CriticalSectionGuard guard(RegistryLock());
    if (!parent_ || !path_) return std::string();
    std::string path;
    if (!Expand(&path)) return std::string();
    std::string up = parent_->FullPath();
    // An empty path from a root parent is normal, but from any other parent it means expansion
    // failed higher up, and a partial path must not be returned. Below a root, "A" and then "B"
    // give "A\B".
    if (parent_->parent_ && up.empty()) return std::string();
    return up.empty() ? path : up + "\\" + path;
}

// ---- RegValue

RegValue::~RegValue() {
    TQdelete(buffer_);
    buffer_ = nullptr;
}

void RegValue::Reserve(DWORD needed) {
    // A buffer that is large enough is reused and never shrunk. A 32-byte one serves requests up
    // to 30 bytes. Growing it invalidates pointers obtained from GetTextLocked().
    if (buffer_ && bufferSize_ >= needed + kBufferSlack) return;
    // The old contents are not kept: the caller fills the buffer anew.
    TQdelete(buffer_);
    bufferSize_ = std::max(needed + kBufferSlack, kMinBuffer);
    buffer_ = static_cast<BYTE*>(TQnew(bufferSize_, "regkey", __LINE__));
    // Callers test buffer_ after reserving. The zero size keeps both fields in step, so the next
    // call tries to allocate again.
    if (!buffer_) bufferSize_ = 0;
    dataSize_ = 0;
}

DWORD RegValue::DefaultSize() const {
    switch (expected_) {
        case REG_SZ:
            // The size includes the terminating zero, as stored text does: "abc" counts as 4
            // bytes.
            return defaultText_ ? static_cast<DWORD>(std::strlen(defaultText_) + 1) : 0;
        case REG_DWORD:
            return sizeof(DWORD);
        case REG_MULTI_SZ:
            return defaultList_ ? static_cast<DWORD>(defaultList_->GetLength()) : 0;
        default:
            return 0;
    }
}

LONG RegValue::Query(BYTE* data, DWORD* size, DWORD* type) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Handle() creates missing keys, so even a query can add the key to the registry, though
        // not the value.
        HKEY h = key_->Handle();
        if (!h) return ERROR_FILE_NOT_FOUND;
        LONG e = RegQueryValueExA(h, name_, nullptr, type, data, size);
        // The key was deleted under its open handle: reopen (and recreate) it once.
        if (e != ERROR_KEY_DELETED) return e;
        key_->Close();
    }
    return ERROR_KEY_DELETED;
}

DWORD RegValue::StoredSize(DWORD* type) {
    DWORD size = 0;
    return Query(nullptr, &size, type) == ERROR_SUCCESS ? size : DefaultSize();
}

// Reads the stored value into the buffer; false when it cannot be read.
bool RegValue::ReadStored() {
    DWORD type = 0;
    // Reading straight into the buffer and growing it only when the value
    // does not fit leaves the buffer as measuring first would (a first buffer
    // of the minimum size holds any value that needs less), at one query.
    DWORD needed = buffer_ ? bufferSize_ - kBufferSlack : 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        Reserve(needed);
        if (!buffer_) return false;
        DWORD size = bufferSize_ - kBufferSlack;
        LONG e = Query(buffer_, &size, &type);
        if (e == ERROR_MORE_DATA) {  // it grew since it was measured
            // With a new 32-byte buffer, a 40-byte value is first offered 30 bytes and fails; 40
            // is then reserved as 42 and the next try fits. The third try covers a value that
            // grows in between.
            needed = size;
            continue;
        }
        if (e != ERROR_SUCCESS) return false;
        // Set only after a successful read. WriteType() relies on it later to keep the stored
        // type.
        typeRead_ = type;
        dataSize_ = size;
        // At most bufferSize_ - 2 bytes were read, so both zeros fit. They end text or a list that
        // was stored without its own terminator.
        buffer_[size] = buffer_[size + 1] = 0;
        return true;
    }
    return false;
}

void RegValue::Store(const BYTE* data, DWORD size) {
    // The data must not lie in buffer_, since this call may free it before the copy below.
    Reserve(size);
    if (!buffer_) return;
    if (size) std::memcpy(buffer_, data, size);
    dataSize_ = size;
    buffer_[size] = buffer_[size + 1] = 0;
}

void RegValue::ReadWithDefault() {
    if (ReadStored()) return;
    // A default is put in the buffer under its expected type, so the getters convert it just as
    // they would a stored value. It is not written to the registry.
    typeRead_ = expected_;
    switch (expected_) {
        case REG_SZ: {
            const char* t = defaultText_ ? defaultText_ : "";
            Store(reinterpret_cast<const BYTE*>(t), static_cast<DWORD>(std::strlen(t) + 1));
            break;
        }
        case REG_DWORD: {
            BYTE n[4];
            // REG_DWORD data is little-endian, so the default gets the same byte order GetLe32()
            // expects of stored data.
            PutLe32(n, defaultNumber_);
            Store(n, 4);
            break;
        }
        case REG_MULTI_SZ:
            Store(reinterpret_cast<const BYTE*>(defaultList_ ? defaultList_->GetData() : ""),
                  defaultList_ ? static_cast<DWORD>(defaultList_->GetLength()) : 0);
            break;
        default:
            Store(nullptr, 0);
    }
}

BOOL RegValue::Exists() {
    CriticalSectionGuard guard(RegistryLock());
    DWORD size = 0;
    return Query(nullptr, &size, nullptr) == ERROR_SUCCESS;
}

DWORD RegValue::GetType() {
    CriticalSectionGuard guard(RegistryLock());
    DWORD size = 0, type = 0;
    return Query(nullptr, &size, &type) == ERROR_SUCCESS ? type : 0;
}

DWORD RegValue::GetSize() {
    CriticalSectionGuard guard(RegistryLock());
    DWORD type = 0;
    return StoredSize(&type);
}

DWORD RegValue::GetNumber() {
    CriticalSectionGuard guard(RegistryLock());
    ReadWithDefault();
    if (!buffer_) return 0;
    switch (typeRead_) {
        case REG_SZ:
        case REG_EXPAND_SZ:
        case REG_MULTI_SZ:
            // Conversion stops at the first zero, so a list gives the number of its first string.
            return DecimalOf(reinterpret_cast<const char*>(buffer_));
        case REG_DWORD:
            // Fewer than four bytes do not make a number; the result is 0, not the default.
            if (dataSize_ < 4) return 0;
            return GetLe32(buffer_);
        default:
            return 0;
    }
}

const char* RegValue::GetTextLocked() {
    CriticalSectionGuard guard(RegistryLock());
    ReadWithDefault();
    if (!buffer_) return "";
    if (typeRead_ == REG_DWORD) {
        DWORD n = dataSize_ >= 4 ? GetLe32(buffer_)
                                 : 0;
        const std::string t = SignedText(n);
        // Replaces the number's bytes in the buffer with its text, but typeRead_ stays REG_DWORD,
        // so a later write still stores a number.
        Store(reinterpret_cast<const BYTE*>(t.c_str()), static_cast<DWORD>(t.size() + 1));
    } else if (typeRead_ == REG_MULTI_SZ) {
        // Each string followed by a line feed, in place: the zeros become line
        // feeds up to the closing empty string.
        DWORD i = 0;
        // The bytes "a", 0, "b", 0, 0 turn into "a\nb\n": the zeros at 1 and 3 are replaced, and
        // the one at 4 stops the loop.
        while (i < dataSize_ && buffer_[i]) {
            while (i < dataSize_ && buffer_[i]) ++i;
            if (i < dataSize_) buffer_[i++] = '\n';
        }
        // When the data lacks a closing zero, i equals dataSize_ and this writes into the spare
        // bytes, still inside the buffer.
        buffer_[std::min(i, dataSize_)] = 0;
    }
    return reinterpret_cast<const char*>(buffer_);
}

std::string RegValue::GetText() {
    CriticalSectionGuard guard(RegistryLock());
    // The returned string is built before the guard lets go, so no other thread can change the
    // buffer during the copy.
    return GetTextLocked();
}

RegMultiString& RegValue::GetMultiString(RegMultiString& list) {
    CriticalSectionGuard guard(RegistryLock());
    ReadWithDefault();
    if (!buffer_) {
        list.Assign(nullptr, 0);
        return list;
    }
    std::string l;
    if (typeRead_ == REG_MULTI_SZ) {
        // The length is given explicitly because the zeros between strings would otherwise end the
        // copy after the first one.
        l.assign(reinterpret_cast<const char*>(buffer_), dataSize_);
    } else if (typeRead_ == REG_DWORD) {
        l = OneStringList(SignedText(dataSize_ >= 4
                                         ? GetLe32(buffer_)
                                         : 0));
    } else {
        l = OneStringList(reinterpret_cast<const char*>(buffer_));
    }
    list.Assign(l.data(), l.size());
    return list;
}

DWORD RegValue::GetEnum(const RegEnumEntry* table) {
    CriticalSectionGuard guard(RegistryLock());
    const RegEnumEntry* end = table;
    while (end->name) ++end;
    auto byName = [&](const char* text) -> const RegEnumEntry* {
        for (const RegEnumEntry* e = table; e->name; ++e) {
            if (SameText(e->name, text)) return e;
        }
        return nullptr;
    };
    auto byNumber = [&](DWORD n) -> const RegEnumEntry* {
        for (const RegEnumEntry* e = table; e->name; ++e) {
            if (e->number == n) return e;
        }
        return nullptr;
    };
    // ReadStored() is used without the default so that a stored value matching no entry can still
    // fall through to the default below.
    if (ReadStored()) {
        const RegEnumEntry* hit = nullptr;
        if (IsText(typeRead_) || typeRead_ == REG_MULTI_SZ) {
            // For a list, only the first string is compared, since the comparison stops at its
            // zero.
            hit = byName(reinterpret_cast<const char*>(buffer_));
        } else if (typeRead_ == REG_DWORD && dataSize_ >= 4) {
            hit = byNumber(GetLe32(buffer_));
        }
        if (hit) return hit->number;
    }
    const RegEnumEntry* fallback = nullptr;
    if (expected_ == REG_SZ) {
        fallback = byName(defaultText_);
    } else if (expected_ == REG_MULTI_SZ && defaultList_) {
        fallback = byName(defaultList_->GetString(0));
    } else if (expected_ == REG_DWORD) {
        fallback = byNumber(defaultNumber_);
    }
    // The last resort is the number in the table's closing entry. With RegYesNoTable, a stored 7
    // and a default of 1 give 1; with a default of 5 the result is 0.
    return fallback ? fallback->number : end->number;
}

DWORD RegValue::WriteType(DWORD fallback) {
    // A type already read or written wins, then the expected one, then the setter's own. With no
    // expected type, a first SetNumber() fixes REG_DWORD, and a later SetText("12") stores the
    // number 12.
    if (typeRead_ == 0) typeRead_ = expected_ ? expected_ : fallback;
    return typeRead_;
}

void RegValue::Write(DWORD type, const std::string& data) {
    lastWriteError_ = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 2; ++attempt) {
        HKEY h = key_->Handle();
        if (!h) {
            lastWriteError_ = ERROR_FILE_NOT_FOUND;
            return;
        }
        LONG e = RegSetValueExA(h, name_, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                                static_cast<DWORD>(data.size()));
        lastWriteError_ = static_cast<DWORD>(e);
        if (e == ERROR_SUCCESS) {
            // The buffer follows the registry only after a successful write; a failed one leaves
            // the old contents in place.
            Store(reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()));
            return;
        }
        if (e != ERROR_KEY_DELETED) return;
        // The next Handle() call recreates the key. If that fails too with the same error, it
        // remains in lastWriteError_.
        key_->Close();
    }
}

RegValue& RegValue::SetNumber(DWORD n) {
    CriticalSectionGuard guard(RegistryLock());
    switch (WriteType(REG_DWORD)) {
        case REG_SZ:
        case REG_EXPAND_SZ:
            // The zero added here is part of the stored size: "-1" is written as 3 bytes.
            Write(typeRead_, SignedText(n) + '\0');
            break;
        case REG_DWORD: {
            std::string d(4, '\0');
            PutLe32(d.data(), n);
            Write(REG_DWORD, d);
            break;
        }
        case REG_MULTI_SZ:
            Write(REG_MULTI_SZ, OneStringList(SignedText(n)));
            break;
        default:
            // Other types, such as REG_BINARY, have no conversion, so nothing is written and the
            // reason is left for LastWriteError().
            lastWriteError_ = ERROR_INVALID_DATATYPE;
    }
    return *this;
}

RegValue& RegValue::SetText(const char* text) {
    CriticalSectionGuard guard(RegistryLock());
    // Copied first because text may point into this object's own buffer, which Write() can
    // replace. Null is treated as an empty text.
    const std::string t = text ? text : "";
    switch (WriteType(REG_SZ)) {
        case REG_SZ:
        case REG_EXPAND_SZ:
            Write(typeRead_, t + '\0');
            break;
        case REG_DWORD: {
            // Text without leading digits is stored as 0.
            DWORD n = DecimalOf(t.c_str());
            std::string d(4, '\0');
            PutLe32(d.data(), n);
            Write(REG_DWORD, d);
            break;
        }
        case REG_MULTI_SZ:
            Write(REG_MULTI_SZ, OneStringList(t));
            break;
        default:
            lastWriteError_ = ERROR_INVALID_DATATYPE;
    }
    return *this;
}

RegValue& RegValue::SetMultiString(const RegMultiString& list) {
    CriticalSectionGuard guard(RegistryLock());
    // Copy out first: list may refer to this object's own buffer.
    const std::string data(list.GetData() ? list.GetData() : "", list.GetLength());
    switch (WriteType(REG_MULTI_SZ)) {
        case REG_SZ:
        case REG_EXPAND_SZ: {
            std::string t;
            // Yields the same form GetTextLocked() gives a list: "a" and "b" become "a\nb\n". The
            // loop ends when GetString() returns null.
            for (int i = 0; const char* s = list.GetString(i); ++i) t += std::string(s) + '\n';
            Write(typeRead_, t + '\0');
            break;
        }
        case REG_DWORD:
            // A number can take only the first string. An empty list has none, and then nothing is
            // written.
            if (const char* first = list.GetString(0)) {
                DWORD n = DecimalOf(first);
                std::string d(4, '\0');
                PutLe32(d.data(), n);
                Write(REG_DWORD, d);
            }
            break;
        case REG_MULTI_SZ:
            // An empty list is stored as its lone closing zero.
            Write(REG_MULTI_SZ, data.empty() ? std::string(1, '\0') : data);
            break;
        default:
            lastWriteError_ = ERROR_INVALID_DATATYPE;
    }
    return *this;
}

BOOL RegValue::WriteDefault() {
    CriticalSectionGuard guard(RegistryLock());
    switch (expected_) {
        case REG_SZ:
            // Set before the call so that WriteType() picks the expected type over one remembered
            // from an earlier read.
            typeRead_ = REG_SZ;
            SetText(defaultText_);
            // TRUE says that the type has a default form, not that the write succeeded;
            // LastWriteError() tells that.
            return TRUE;
        case REG_DWORD:
            typeRead_ = REG_DWORD;
            SetNumber(defaultNumber_);
            return TRUE;
        case REG_MULTI_SZ:
            typeRead_ = REG_MULTI_SZ;
            SetMultiString(defaultList_ ? *defaultList_ : RegMultiString());
            return TRUE;
        default:
            return FALSE;
    }
}

BOOL RegValue::Delete() {
    CriticalSectionGuard guard(RegistryLock());
    HKEY h = key_->Handle();
    // The buffer and typeRead_ stay as they are, so a later write still uses the remembered type.
    return h && RegDeleteValueA(h, name_) == ERROR_SUCCESS;
}

DWORD RegValue::LastWriteError() {
    CriticalSectionGuard guard(RegistryLock());
    return lastWriteError_;
}

DWORD RegValue::BufferSize() {
    CriticalSectionGuard guard(RegistryLock());
    // Counts the two spare bytes as well, so the smallest buffer reports 32.
    return bufferSize_;
}
