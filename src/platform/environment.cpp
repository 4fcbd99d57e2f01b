/*
 * Serves NT's environment calls from the C library's environment, so plain getenv and setenv see
 * the same variables. Lookup hands back a pointer into that environment, which a later setenv may
 * invalidate, so callers copy the value before they release EnvLock. ExpandEnvironmentStringsA
 * takes no lock itself, because ExpandEnvironmentText locks the mutex and it is not recursive.
 */
#include "platform/environment.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/errors.h"

namespace {

std::mutex& EnvLock() {
    // Never deleted, so a call made during static destruction at exit still finds a live mutex.
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// Requires: EnvLock held.
const char* Lookup(const std::string& name) {
    return std::getenv(name.c_str());
}

}  // namespace

DWORD GetEnvironmentVariableA(const char* lpName, char* lpBuffer, DWORD nSize) {
    if (!lpName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard guard(EnvLock());
    const char* v = Lookup(lpName);
    if (!v) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    const auto len = static_cast<DWORD>(std::strlen(v));
    // For the value "abc", nSize 3 returns 4 and copies nothing; nSize 4 copies the zero too and
    // returns 3.
    if (!lpBuffer || nSize < len + 1) return len + 1;
    std::memcpy(lpBuffer, v, len + 1);
    return len;
}

BOOL SetEnvironmentVariableA(const char* lpName, const char* lpValue) {
    if (!lpName || !*lpName || std::strchr(lpName, '=')) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard guard(EnvLock());
    int rc = lpValue ? setenv(lpName, lpValue, 1) : unsetenv(lpName);
    if (rc != 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    return TRUE;
}

// A single pass: inserted values are not scanned again, and *out stays untouched when strict
// fails.
DWORD ExpandEnvironmentText(const std::string& text, std::string* out, bool strict) {
    std::string result;
    std::lock_guard guard(EnvLock());
    size_t i = 0;
    while (i < text.size()) {
        size_t open = text.find('%', i);
        if (open == std::string::npos) {
            result += text.substr(i);
            break;
        }
        size_t close = text.find('%', open + 1);
        if (close == std::string::npos) {
            result += text.substr(i);
            break;
        }
        result += text.substr(i, open - i);
        const std::string name = text.substr(open + 1, close - open - 1);
        const char* v = name.empty() ? nullptr : Lookup(name);
        if (v) {
            result += v;
            i = close + 1;
        } else {
            if (strict && !name.empty()) return ERROR_ENVVAR_NOT_FOUND;
            // The closing % may open the next variable, as on NT.
            result += text.substr(open, close - open);
            // With A unset and B set to "x", "%A%B%" keeps "%A", resumes at index 2 and gives
            // "%Ax".
            i = close;
        }
    }
    *out = std::move(result);
    return ERROR_SUCCESS;
}

DWORD ExpandEnvironmentStringsA(const char* lpSrc, char* lpDst, DWORD nSize) {
    if (!lpSrc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string out;
    ExpandEnvironmentText(lpSrc, &out, false);
    const auto needed = static_cast<DWORD>(out.size() + 1);
    if (lpDst && nSize >= needed) std::memcpy(lpDst, out.c_str(), needed);
    return needed;
}
