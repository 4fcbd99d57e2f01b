// Document and agent ids: the 16-byte Uuid in the GUID memory layout (first
// field 32-bit, then two 16-bit fields, all little-endian, then eight bytes in
// storage order) and its text forms. Pure functions; thread-safe.
#pragma once

#include "platform/nttypes.h"

class CQString;

struct UniqueID {
    BYTE bytes[16];
    BYTE* Data() { return bytes; }
    const BYTE* Data() const { return bytes; }
};

class Uuid : public UniqueID {
  public:
    Uuid() {}  // bytes left unset, as callers fill them at once
    static Uuid Nil() {
        Uuid u;
        u.SetNil();
        return u;
    }
    bool IsNil() const;
    void SetNil();
    bool Differs(const Uuid& other) const;
};

constexpr DWORD UUID_TEXT_LENGTH = 36;

// 1 when equal.
BOOL UuidEquals(const Uuid& a, const Uuid& b);
// A new random (version 4) UUID from the kernel's random source; FALSE when
// the source cannot be read.
BOOL UuidCreate(Uuid& out);

// Reads every text form of an id: a reference form (only the part after the
// last tilde counts), null, empty or "0" for the nil UUID, "0x" and 32
// hexadecimal digits in memory order, or the standard 8-4-4-4-12 form.
// 1 on success, 0 when the text is no UUID.
BOOL TextToUuid(Uuid& out, const char* text);

// Appends "0" for the nil UUID, else the standard text. With reference, the
// text is preceded by two tildes, two backslashes, the computer name, a
// backslash, the service name and a tilde; the service is the one the
// settings are bound to unless one is named. 0 when the computer name or the
// service name cannot be had.
BOOL AppendUuidText(const Uuid& uuid, CQString& text, BOOL withReference,
                    const char* serviceName = nullptr);

// The upper-case 8-4-4-4-12 text in a new block of the C heap; 0, or 14
// when an argument is null or memory runs out. Free it with FreeUuidText.
DWORD UuidToText(const Uuid* uuid, char** text);
// Frees such a text and sets the pointer to null; always 0.
DWORD FreeUuidText(char** text);
// The standard text into a buffer of at least 37 characters.
void FormatUuid(const Uuid& uuid, char* buffer);
