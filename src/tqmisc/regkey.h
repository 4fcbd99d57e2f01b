// Registry key and value objects: every setting of the server is a typed
// value with its own default, under a key that knows its parent and path and
// creates its missing keys on access. Thread-safe: every key open and every
// value read and write runs under the one registry lock (RegistryLock()).
// Key and value objects build at compile time, so static settings exist
// before any code runs.
#pragma once

#include <cstddef>
#include <string>

#include "platform/nttypes.h"
#include "platform/registry.h"
#include "platform/sync.h"

// The one registry lock, held by every key open and value read and write.
CRITICAL_SECTION* RegistryLock();

// An entry of a name/number table; a table ends with a null name, whose
// number is the result when nothing matches.
struct RegEnumEntry {
    const char* name;
    DWORD number;
};

// "true", "yes", "on", "enabled", "1" give 1; "false", "no", "off",
// "disabled", "0" give 0; the end gives 0.
extern const RegEnumEntry RegYesNoTable[];

// Expanded key paths are at most this many characters.
constexpr size_t kRegKeyPathChars = 256;

// A REG_MULTI_SZ list: zero-terminated strings ended by an empty string,
// owned (and freed) or only referred to.
class RegMultiString {
  public:
    constexpr RegMultiString() = default;
    constexpr RegMultiString(const char* list, bool owned)
        : list_(const_cast<char*>(list)), owned_(owned) {}
    RegMultiString(const RegMultiString& other);
    ~RegMultiString();
    // An owned source is copied and owned; otherwise the pointer is shared.
    RegMultiString& operator=(const RegMultiString& other);

    // Frees an owned list, then owns a copy of length bytes (closed with an
    // empty string when the data lacks it). Null data or length 0 empties it.
    void Assign(const char* data, size_t length);
    // Each string's length + 1, plus 1 for the closing empty string; 0 when empty.
    size_t GetLength() const;
    int GetCount() const;
    // The i-th string; null when i is negative or past the end.
    const char* GetString(int i) const;
    // Copies the i-th string into out (outSize bytes), or into a new debug-heap
    // block (give it back with TQdelete) when out is null. Null when there is
    // no such string or it does not fit.
    char* CopyString(int i, char* out, size_t outSize) const;
    const char* GetData() const { return list_; }

  private:
    void Free();
    char* list_ = nullptr;
    bool owned_ = false;
};

class RegKey {
  public:
    // A root: wraps an open or predefined handle; never closed.
    constexpr explicit RegKey(HKEY handle) : hkey_(handle) {}
    // A key below a parent; the path may hold %VARIABLE% parts, expanded when
    // the key is first opened. Not opened yet.
    constexpr RegKey(RegKey* parent, const char* path) : parent_(parent), path_(path) {}
    constexpr RegKey() = default;
    ~RegKey();
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;

    // The handle, opening it on first use (creating missing keys when asked);
    // null when it cannot be opened, and the next call tries again.
    HKEY Open(bool create);
    // Open with create: the way every value access reaches its key.
    HKEY Handle() { return Open(true); }
    // 1 when the key is open or can be opened without creating it.
    BOOL Exists();
    // Closes a handle this object opened and forgets it; returns 1.
    BOOL Close();
    // Close, then take a new parent and path.
    void Reset(RegKey* parent, const char* path);
    // Deletes the key (refused while it has subkeys); 1 on success.
    BOOL Delete();

    // The expanded path below HKEY_LOCAL_MACHINE; empty when it cannot be
    // expanded (a variable unset) or for a root.
    std::string FullPath();

  private:
    // Requires: RegistryLock() held.
    bool Expand(std::string* out) const;

    HKEY hkey_ = nullptr;
    RegKey* parent_ = nullptr;
    const char* path_ = nullptr;
};

class RegValue {
  public:
    // Type 1 (REG_SZ) with a default text; null for none.
    constexpr RegValue(RegKey* key, const char* name, DWORD type, const char* text)
        : key_(key), name_(name), expected_(type), defaultText_(text) {}
    // Type 7 (REG_MULTI_SZ) with a default list; null for none.
    constexpr RegValue(RegKey* key, const char* name, DWORD type, const RegMultiString* list)
        : key_(key), name_(name), expected_(type), defaultList_(list) {}
    // Type 4 (REG_DWORD) with a default number.
    constexpr RegValue(RegKey* key, const char* name, DWORD type, DWORD number)
        : key_(key), name_(name), expected_(type), defaultNumber_(number) {}
    constexpr RegValue(RegKey* key, const char* name, DWORD type, int number)
        : RegValue(key, name, type, static_cast<DWORD>(number)) {}
    // No default (REG_BINARY, or 0 for a value that is only written).
    constexpr RegValue(RegKey* key, const char* name, DWORD type = 0)
        : key_(key), name_(name), expected_(type) {}
    ~RegValue();
    RegValue(const RegValue&) = delete;
    RegValue& operator=(const RegValue&) = delete;

    BOOL Exists();
    // The stored type; 0 when it cannot be read.
    DWORD GetType();
    // Bytes the stored value needs, else the default's size.
    DWORD GetSize();
    DWORD GetNumber();
    // A copy of the text, taken under the lock (no buffer is shared between
    // threads).
    std::string GetText();
    // The text in the object's buffer. Requires: RegistryLock() held for as
    // long as the pointer is used.
    const char* GetTextLocked();
    // Fills list with an owned copy of the value as a list; returns it.
    RegMultiString& GetMultiString(RegMultiString& list);
    DWORD GetEnum(const RegEnumEntry* table);
    BOOL GetBool() { return GetEnum(RegYesNoTable) != 0; }

    RegValue& SetNumber(DWORD n);
    RegValue& SetText(const char* text);
    RegValue& SetMultiString(const RegMultiString& list);
    // Writes the default in the expected type: 1 for text, number or list
    // types, else 0.
    BOOL WriteDefault();
    BOOL Delete();

    // The result of the last write: ERROR_SUCCESS, or why it was lost.
    DWORD LastWriteError();
    // Bytes of the value buffer (grown by the buffer rule).
    DWORD BufferSize();

    const char* Name() const { return name_; }
    RegKey* Key() const { return key_; }
    DWORD ExpectedType() const { return expected_; }
    const char* DefaultText() const { return defaultText_; }
    DWORD DefaultNumber() const { return defaultNumber_; }
    const RegMultiString* DefaultList() const { return defaultList_; }

  private:
    // Requires: RegistryLock() held, for every helper below.
    void Reserve(DWORD needed);
    DWORD DefaultSize() const;
    DWORD StoredSize(DWORD* type);
    void ReadWithDefault();
    bool ReadStored();
    void Store(const BYTE* data, DWORD size);
    void Write(DWORD type, const std::string& data);
    DWORD WriteType(DWORD fallback);
    LONG Query(BYTE* data, DWORD* size, DWORD* type);

    RegKey* key_ = nullptr;
    const char* name_ = nullptr;
    DWORD typeRead_ = 0;
    DWORD bufferSize_ = 0;
    BYTE* buffer_ = nullptr;
    DWORD dataSize_ = 0;  // bytes of the buffer that hold data
    DWORD expected_ = 0;
    const char* defaultText_ = nullptr;
    DWORD defaultNumber_ = 0;
    const RegMultiString* defaultList_ = nullptr;
    DWORD lastWriteError_ = ERROR_SUCCESS;
};
