/*
 * Converts 16-byte ids to and from text and makes random ones. BYTE_AT_TEXT and TEXT_OFFSET
 * together describe the dashed form, and ParseStandard and FormatUuid both walk them, so reading
 * and printing stay exact inverses. TextToUuid strips a reference prefix and picks the form;
 * AppendUuidText writes that prefix and leaves the digits to FormatUuid. Parsers and the generator
 * fill a local Uuid and assign it at the end, so a failed call leaves the caller's id as it was.
 */
#include "tqmisc/uuid.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/environment.h"
#include "platform/home.h"
#include "platform/random.h"
#include "tqmisc/convert.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqstring.h"

namespace {
constexpr DWORD ERROR_OUTOFMEMORY_STATUS = 14;
const char HEX[] = "0123456789ABCDEF";

// Returns -1 for a character that is no hex digit, the terminating zero included, so callers must
// test the sign before shifting.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Text position of each byte in the standard form: the three leading fields
// are printed as numbers, so their bytes appear from the last to the first.
constexpr int BYTE_AT_TEXT[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
// Offsets of each byte's first digit; the gaps at 8, 13, 18 and 23 are the dashes. Bytes 00 11 22
// 33 in memory thus print as 33221100.
constexpr int TEXT_OFFSET[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

BOOL ParseStandard(Uuid& out, const char* text) {
    // The exact length comes first, so the fixed offsets below stay inside the text.
    if (std::strlen(text) != UUID_TEXT_LENGTH) return FALSE;
    for (int dash : {8, 13, 18, 23})
        if (text[dash] != '-') return FALSE;
    Uuid u;
    for (int i = 0; i < 16; ++i) {
        int hi = HexValue(text[TEXT_OFFSET[i]]), lo = HexValue(text[TEXT_OFFSET[i] + 1]);
        if (hi < 0 || lo < 0) return FALSE;
        u.bytes[BYTE_AT_TEXT[i]] = static_cast<BYTE>(hi << 4 | lo);
    }
    out = u;
    return TRUE;
}
}  // namespace

bool Uuid::IsNil() const {
    for (BYTE b : bytes)
        if (b != 0) return false;
    return true;
}

void Uuid::SetNil() {
    std::memset(bytes, 0, sizeof bytes);
}

bool Uuid::Differs(const Uuid& other) const {
    return std::memcmp(bytes, other.bytes, sizeof bytes) != 0;
}

BOOL UuidEquals(const Uuid& a, const Uuid& b) {
    return a.Differs(b) ? FALSE : TRUE;
}

BOOL UuidCreate(Uuid& out) {
    Uuid u;
    if (!RtlGenRandom(u.bytes, sizeof u.bytes)) return FALSE;
    // Only the upper four bits change: a random 0xA7 becomes 0x47. Data3 is little-endian, which
    // puts its high byte at index 7.
    u.bytes[7] = static_cast<BYTE>((u.bytes[7] & 0x0F) | 0x40);  // version 4, high byte of Data3
    u.bytes[8] = static_cast<BYTE>((u.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    out = u;
    return TRUE;
}

void FormatUuid(const Uuid& uuid, char* buffer) {
    // Dashes go everywhere first; the loop overwrites the 32 digit places and leaves the four
    // separators.
    std::memset(buffer, '-', UUID_TEXT_LENGTH);
    for (int i = 0; i < 16; ++i) {
        BYTE b = uuid.bytes[BYTE_AT_TEXT[i]];
        buffer[TEXT_OFFSET[i]] = HEX[b >> 4];
        buffer[TEXT_OFFSET[i] + 1] = HEX[b & 0xF];
    }
    buffer[UUID_TEXT_LENGTH] = '\0';
}

BOOL TextToUuid(Uuid& out, const char* text) {
    if (text != nullptr) {
        const char* tilde = std::strrchr(text, '~');
        if (tilde != nullptr) text = tilde + 1;
    }
    if (text == nullptr || text[0] == '\0' || std::strcmp(text, "0") == 0) {
        out.SetNil();
        return TRUE;
    }
    // Only a lower-case x is taken. No dashed id can be caught here, since x is no hex digit.
    if (text[0] == '0' && text[1] == 'x') {
        const char* digits = text + 2;
        if (std::strlen(digits) != 32) return FALSE;
        Uuid u;
        if (HexToBytes(digits, u.bytes, 16, FALSE) != 16) return FALSE;
        out = u;
        return TRUE;
    }
    return ParseStandard(out, text);
}

BOOL AppendUuidText(const Uuid& uuid, CQString& text, BOOL withReference, const char* serviceName) {
    if (withReference) {
        // Declared outside the inner block because serviceName may point into it until the name is
        // appended below.
        char bound[256];
        if (serviceName == nullptr) {
            DWORD n = GetEnvironmentVariableA(Settings::kServiceNameVariable, bound, sizeof bound);
            // A result of 0 means no value, and one at or above the buffer size means the value
            // did not fit. Both failure returns come before the first append, so the text is then
            // unchanged.
            if (n == 0 || n >= sizeof bound) return FALSE;
            serviceName = bound;
        }
        std::string computer = ComputerName();
        if (computer.empty()) return FALSE;
        if (computer.size() > 15) computer.resize(15);
        text += "~~\\\\";
        text += computer.c_str();
        text += "\\";
        text += serviceName;
        text += "~";
    }
    if (uuid.IsNil()) {
        text += "0";
        return TRUE;
    }
    char buffer[UUID_TEXT_LENGTH + 1];
    FormatUuid(uuid, buffer);
    text += buffer;
    return TRUE;
}

DWORD UuidToText(const Uuid* uuid, char** text) {
    if (uuid == nullptr || text == nullptr) return ERROR_OUTOFMEMORY_STATUS;
    // The C heap, not the debug heap: RPC callers free it themselves.
    char* buffer = static_cast<char*>(std::malloc(UUID_TEXT_LENGTH + 1));
    if (buffer == nullptr) return ERROR_OUTOFMEMORY_STATUS;
    FormatUuid(*uuid, buffer);
    *text = buffer;
    return 0;
}

DWORD FreeUuidText(char** text) {
    if (text != nullptr) {
        // Setting the pointer to null afterwards makes a second call harmless, as free accepts
        // null.
        std::free(*text);
        *text = nullptr;
    }
    return 0;
}
