// uquad: the storage manager's unsigned 64-bit byte count (volume sizes,
// ledgers, budgets), kept as a high and a low 32-bit word. A value type; no
// shared state.
#pragma once

#include "platform/nttypes.h"

class uquad {
  public:
    uquad() : high_(0), low_(0) {}
    uquad(DWORD high, DWORD low) : high_(high), low_(low) {}

    DWORD High() const { return high_; }
    DWORD Low() const { return low_; }
    ULONGLONG Quad() const { return (static_cast<ULONGLONG>(high_) << 32) | low_; }
    static uquad FromQuad(ULONGLONG value) {
        return uquad(static_cast<DWORD>(value >> 32), static_cast<DWORD>(value));
    }

    // A carry out of the low word goes to the high word; the high word wraps.
    uquad operator+(const uquad& b) const;
    uquad& operator+=(const uquad& b);
    // When b is larger: a "uquad underflow" trace line and the result 0.
    uquad operator-(const uquad& b) const;

    bool operator==(const uquad& b) const { return high_ == b.high_ && low_ == b.low_; }
    bool operator!=(const uquad& b) const { return !(*this == b); }
    bool operator<(const uquad& b) const {
        return high_ < b.high_ || (high_ == b.high_ && low_ < b.low_);
    }
    bool operator>(const uquad& b) const { return b < *this; }
    bool operator<=(const uquad& b) const { return !(b < *this); }
    bool operator>=(const uquad& b) const { return !(*this < b); }

    // n megabytes of 2^20 bytes.
    static uquad FromMegabytes(DWORD n) { return uquad(n >> 12, n << 20); }
    // Whole megabytes, rounded up. A count that does not fit in 32 bits is a
    // "toMega overflow" trace line and 0xFFFFFFFF.
    DWORD ToMega() const;

  private:
    DWORD high_;
    DWORD low_;
};
