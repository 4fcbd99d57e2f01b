#include "tqmisc/tqstring.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tqmisc/tqerror.h"
#include "tqmisc/tqmem.h"

namespace {
char sharedEmpty[1] = {'\0'};
constexpr DWORD MIN_CAPACITY = 64;
constexpr DWORD STATUS_OUT_OF_MEMORY = 14;

// The one place this module reports a fatal error.
[[noreturn]] void Fatal(unsigned line, const char* text, DWORD status) {
    ErrorPrintf(ErrorThreadRecord(), static_cast<LONG>(status), ERR_ALL, 1, "tqstring",
                static_cast<int>(line), "%s", text);
    std::abort();  // a fatal report does not return
}
}  // namespace

CQString::CQString() : text_(sharedEmpty), length_(0), capacity_(0) {}

CQString::CQString(const char* text) : CQString() {
    Append(text, -1);
}

CQString::CQString(const CQString& other) : CQString() {
    Append(other.text_, other.length_);
}

CQString::CQString(CQString&& other) noexcept
    : text_(other.text_), length_(other.length_), capacity_(other.capacity_) {
    other.text_ = sharedEmpty;
    other.length_ = 0;
    other.capacity_ = 0;
}

CQString::~CQString() {
    Empty();
}

void CQString::Empty() {
    if (capacity_ != 0) TQdelete(text_);
    text_ = sharedEmpty;
    length_ = 0;
    capacity_ = 0;
}

char* CQString::Detach() {
    if (capacity_ == 0) return nullptr;
    char* buffer = text_;
    text_ = sharedEmpty;
    length_ = 0;
    capacity_ = 0;
    return buffer;
}

void CQString::Reserve(DWORD needed) {
    if (capacity_ >= needed) return;
    char* old = text_;
    const DWORD oldCapacity = capacity_;
    Grow(needed);
    if (oldCapacity != 0) TQdelete(old);
}

// Grows the buffer to hold `needed` bytes. The old buffer is not freed: a
// caller may still read a source inside it until Append has finished
// copying (Append frees it then).
void CQString::Grow(DWORD needed) {
    if (capacity_ >= needed) return;
    ULONGLONG grown = static_cast<ULONGLONG>(needed) * 3 / 2;
    if (grown < MIN_CAPACITY) grown = MIN_CAPACITY;
    if (grown > 0xFFFFFFFFull) grown = 0xFFFFFFFFull;
    char* buffer = static_cast<char*>(TQnew(static_cast<size_t>(grown), "tqstring", __LINE__));
    if (buffer == nullptr) Fatal(__LINE__, "CQString::Append", STATUS_OUT_OF_MEMORY);
    std::memcpy(buffer, text_, length_ + 1);
    text_ = buffer;
    capacity_ = static_cast<DWORD>(grown);
}

CQString& CQString::Append(const char* text, long count) {
    if (text == nullptr) return *this;
    size_t n = count < 0 ? std::strlen(text) : static_cast<size_t>(count);
    if (n == 0) return *this;
    ULONGLONG needed = static_cast<ULONGLONG>(length_) + n + 1;
    if (needed > 0xFFFFFFFFull) Fatal(__LINE__, "CQString::Append", STATUS_OUT_OF_MEMORY);

    // A source inside our own buffer must outlive the growth: keep the old
    // buffer until the copy is done.
    char* old = text_;
    DWORD oldCapacity = capacity_;
    bool grew = capacity_ < needed;
    if (grew) Grow(static_cast<DWORD>(needed));
    if (n == 1) {
        text_[length_] = *text;
    } else {
        std::memmove(text_ + length_, text, n);
    }
    length_ += static_cast<DWORD>(n);
    text_[length_] = '\0';
    if (grew && oldCapacity != 0) TQdelete(old);
    return *this;
}

void CQString::RemoveSubstring(DWORD start, DWORD stop) {
    if (stop < start) Fatal(__LINE__, "CQString::RemoveSubstring stop preceeds start", 0);
    // Past the last character would move bytes from beyond the terminator.
    if (stop >= length_) Fatal(__LINE__, "CQString::RemoveSubstring invalid pointers", 0);
    std::memmove(text_ + start, text_ + stop + 1, length_ - stop);
    length_ -= stop - start + 1;
}

void CQString::RemoveSubstring(const char* start, const char* stop) {
    if (start < text_ || stop < start || stop >= text_ + length_)
        Fatal(__LINE__, "CQString::RemoveSubstring invalid pointers", 0);
    RemoveSubstring(static_cast<DWORD>(start - text_), static_cast<DWORD>(stop - text_));
}

CQString& CQString::operator=(const char* text) {
    if (text != nullptr && capacity_ != 0 && text >= text_ && text < text_ + capacity_) {
        // A tail of our own text: emptying first would free the source.
        size_t n = std::strlen(text);
        std::memmove(text_, text, n + 1);
        length_ = static_cast<DWORD>(n);
        return *this;
    }
    Empty();
    return Append(text, -1);
}

CQString& CQString::operator=(const CQString& other) {
    if (this == &other) return *this;
    Empty();
    return Append(other.text_, other.length_);
}

CQString& CQString::operator=(CQString&& other) noexcept {
    if (this == &other) return *this;
    Empty();
    text_ = other.text_;
    length_ = other.length_;
    capacity_ = other.capacity_;
    other.text_ = sharedEmpty;
    other.length_ = 0;
    other.capacity_ = 0;
    return *this;
}

CQString& CQString::operator+=(const CQString& other) {
    // s += s: the length is read before the buffer can move.
    return Append(other.text_, static_cast<long>(other.length_));
}

CQString& CQString::operator+=(char c) {
    return Append(&c, 1);
}

CQString& CQString::operator+=(long number) {
    // Digits from the right; the magnitude as unsigned so LONG_MIN works too.
    char digits[24];
    char* p = digits + sizeof digits;
    unsigned long magnitude =
        number < 0 ? 0ul - static_cast<unsigned long>(number) : static_cast<unsigned long>(number);
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (number < 0) *--p = '-';
    return Append(p, static_cast<long>(digits + sizeof digits - p));
}
