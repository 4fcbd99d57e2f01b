// The registry: HKEY_LOCAL_MACHINE and its keys and values, with NT's calls
// and results. One SQLite file (TESSARD_HOME/registry.db, WAL) is shared by
// every process at once; a committed write is seen at once by all of them.
// Thread-safe: every call runs under one process-wide lock.
#pragma once

#include <string>

#include "platform/errors.h"
#include "platform/nttypes.h"

struct HKEY__ {};
using HKEY = HKEY__*;
using REGSAM = DWORD;

// The one predefined root. Closing it is a no-op, as on NT. It is the address
// of an object of its own (never a handle-table value), so key objects that
// wrap it can be built at compile time.
inline HKEY__ LocalMachineRoot;
inline constexpr HKEY HKEY_LOCAL_MACHINE = &LocalMachineRoot;

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;

// Access rights of an open key (the shared rights are in nttypes.h).
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_READ = READ_CONTROL | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY;
constexpr REGSAM KEY_WRITE = READ_CONTROL | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;
constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

// RegCreateKeyExA options and dispositions.
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_OPTION_VOLATILE = 1;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Longest key or value name, in characters without the terminating zero.
constexpr DWORD kRegMaxNameLength = 255;

// Every call returns a Win32 error number (ERROR_SUCCESS on success) and, as
// on NT, leaves the thread's last error alone. A key path is names joined by
// backslashes; names match without regard to case and keep the case they were
// created with. A null or empty value name is the key's default value.

// Opens a subkey, creating every missing key on the path. lpClass and
// lpSecurityAttributes are accepted and ignored (the store keeps neither);
// volatile keys are not supported (ERROR_NOT_SUPPORTED).
LONG RegCreateKeyExA(HKEY hKey, const char* lpSubKey, DWORD Reserved, const char* lpClass,
                     DWORD dwOptions, REGSAM samDesired,
                     const SECURITY_ATTRIBUTES* lpSecurityAttributes, HKEY* phkResult,
                     DWORD* lpdwDisposition);

// Opens an existing subkey (ERROR_FILE_NOT_FOUND when it is missing). A null
// or empty lpSubKey opens hKey itself again.
LONG RegOpenKeyExA(HKEY hKey, const char* lpSubKey, DWORD ulOptions, REGSAM samDesired,
                   HKEY* phkResult);

LONG RegCloseKey(HKEY hKey);

// Reads a value. With lpData null, *lpcbData receives the size; with a short
// buffer, ERROR_MORE_DATA and *lpcbData the size needed. A missing value is
// ERROR_FILE_NOT_FOUND; a key deleted since it was opened ERROR_KEY_DELETED.
LONG RegQueryValueExA(HKEY hKey, const char* lpValueName, DWORD* lpReserved, DWORD* lpType,
                      BYTE* lpData, DWORD* lpcbData);

// Writes a value in one atomic step. Text types (REG_SZ, REG_EXPAND_SZ) are
// stored with a terminating zero, REG_MULTI_SZ with its closing empty string,
// so a reader always gets terminated text. REG_DWORD takes exactly 4 bytes.
LONG RegSetValueExA(HKEY hKey, const char* lpValueName, DWORD Reserved, DWORD dwType,
                    const BYTE* lpData, DWORD cbData);

LONG RegDeleteValueA(HKEY hKey, const char* lpValueName);

// Deletes a subkey and its values; refused (ERROR_ACCESS_DENIED) while the
// subkey has subkeys of its own.
LONG RegDeleteKeyA(HKEY hKey, const char* lpSubKey);

// Deletes a subkey with everything below it in one atomic step. A null or
// empty lpSubKey deletes every subkey and value of hKey, keeping hKey.
LONG RegDeleteTreeA(HKEY hKey, const char* lpSubKey);

// Enumerate by index in case-insensitive name order, which stays stable while
// the key is unchanged; past the last item, ERROR_NO_MORE_ITEMS. Name buffers
// are counted in characters including the terminating zero; a short one gives
// ERROR_MORE_DATA. lpftLastWriteTime, when not null, receives the time the
// key was last written.
LONG RegEnumKeyExA(HKEY hKey, DWORD dwIndex, char* lpName, DWORD* lpcchName, DWORD* lpReserved,
                   char* lpClass, DWORD* lpcchClass, FILETIME* lpftLastWriteTime);
LONG RegEnumValueA(HKEY hKey, DWORD dwIndex, char* lpValueName, DWORD* lpcchValueName,
                   DWORD* lpReserved, DWORD* lpType, BYTE* lpData, DWORD* lpcbData);

// Counts and longest lengths of a key's subkeys and values; any pointer may
// be null. Classes and security descriptors are not kept: their sizes are 0.
LONG RegQueryInfoKeyA(HKEY hKey, char* lpClass, DWORD* lpcchClass, DWORD* lpReserved,
                      DWORD* lpcSubKeys, DWORD* lpcbMaxSubKeyLen, DWORD* lpcbMaxClassLen,
                      DWORD* lpcValues, DWORD* lpcbMaxValueNameLen, DWORD* lpcbMaxValueLen,
                      DWORD* lpcbSecurityDescriptor, FILETIME* lpftLastWriteTime);

// Every committed write is already durable; this only checks the handle and
// folds the write-ahead log into the file.
LONG RegFlushKey(HKEY hKey);

// Groups the calling thread's registry calls into one atomic transaction:
// other threads' calls wait until it ends, other processes see all or
// nothing. Nests; only the outermost commit writes. A rollback undoes every
// call since the outermost begin. A caller with a lock of its own that is
// held around registry calls takes it before the begin, never after.
LONG RegBeginTransaction();
LONG RegCommitTransaction();
LONG RegRollbackTransaction();

// Tells a reader that keeps values of one key whether the key may have
// changed since it read them: by this process or another, a write or
// delete of one of its values or subkeys, the key made or deleted, or the
// store itself replaced (a new home). While nothing at all was written,
// a look costs one query of the store's data version and no key lookup.
// Thread-safe: the watch is kept under the registry's lock.
class RegKeyWatch {
  public:
    // path: the key below HKEY_LOCAL_MACHINE ("SOFTWARE\\Tessard\\Platform\\DosDevices").
    explicit RegKeyWatch(std::string path) : path_(std::move(path)) {}
    RegKeyWatch(const RegKeyWatch&) = delete;
    RegKeyWatch& operator=(const RegKeyWatch&) = delete;

    // The key's change stamp: never 0, equal to an earlier stamp only while
    // the key is unchanged since. 0 when the store cannot be read (a
    // reader then reads afresh).
    ULONGLONG Stamp();

  private:
    std::string path_;
    // Requires: the registry's lock held (see registry.cpp).
    ULONGLONG version_[4] = {};  // the store's version as last seen
    long long keyId_ = 0;        // 0: the key did not exist
    ULONGLONG written_ = 0;      // its last write time as last seen
    ULONGLONG stamp_ = 0;
};
