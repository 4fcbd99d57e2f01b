// CQString: the growable text buffer in which the server builds SQL text,
// property tables, listings and messages. Buffers come from the debug heap;
// an empty string shares one static empty text and owns nothing.
// One thread at a time per object.
#pragma once

#include "platform/nttypes.h"

class CQString {
  public:
    CQString();
    CQString(const char* text);  // NOLINT: built from texts everywhere
    CQString(const CQString& other);
    CQString(CQString&& other) noexcept;
    ~CQString();

    // Frees the buffer; length and capacity become 0.
    void Empty();
    // Hands the heap buffer to the caller (free it with TQdelete) and returns
    // to the empty state; null when the string owns no buffer.
    char* Detach();

    // Appends `count` characters of `text`, or the whole text for -1. A null
    // text appends nothing. The text may point into this string's own buffer.
    CQString& Append(const char* text, long count = -1);

    // Removes the characters from `start` to `stop`, both included. A stop
    // before start, or past the last character, is a fatal report.
    void RemoveSubstring(DWORD start, DWORD stop);
    void RemoveSubstring(const char* start, const char* stop);

    const char* GetText() const { return text_; }
    DWORD GetLength() const { return length_; }
    // Bytes of the heap buffer; 0 for the shared empty text.
    DWORD GetCapacity() const { return capacity_; }
    // Makes room for `needed` bytes (the terminating zero included) at once,
    // so text built piece by piece grows the buffer once, not at every
    // piece. Grows as Append does; never shrinks.
    void Reserve(DWORD needed);

    CQString& operator=(const char* text);
    CQString& operator=(const CQString& other);
    CQString& operator=(CQString&& other) noexcept;
    CQString& operator+=(const char* text) { return Append(text, -1); }
    CQString& operator+=(const CQString& other);
    CQString& operator+=(char c);
    CQString& operator+=(long number);
    // Appends to this same object, so `CQString("a") + b + c` builds one
    // string from left to right.
    CQString& operator+(const char* text) { return Append(text, -1); }
    CQString& operator+(const CQString& other) { return *this += other; }

  private:
    void Grow(DWORD needed);

    char* text_;
    DWORD length_;
    DWORD capacity_;
};
