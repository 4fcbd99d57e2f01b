#include "tqmisc/uquad.h"

#include "tqmisc/tqerror.h"

namespace {
constexpr DWORD STATUS_INTERNAL_WARNING = HSM_ERROR_GENERAL;
constexpr DWORD MEGABYTE_MASK = 0xFFFFF;

// The one place this module writes a trace line (not fatal).
void Trace(unsigned line, const char* text, DWORD status) {
    ErrorPrintf(ErrorThreadRecord(), static_cast<LONG>(status), ERR_TRACE, 0, "uquad",
                static_cast<int>(line), "%s", text);
}
}  // namespace

uquad uquad::operator+(const uquad& b) const {
    uquad sum = *this;
    sum += b;
    return sum;
}

uquad& uquad::operator+=(const uquad& b) {
    DWORD low = low_ + b.low_;
    high_ += b.high_ + (low < low_ ? 1u : 0u);
    low_ = low;
    return *this;
}

uquad uquad::operator-(const uquad& b) const {
    if (*this < b) {
        Trace(__LINE__, "uquad underflow", STATUS_INTERNAL_WARNING);
        return uquad();
    }
    DWORD borrow = low_ < b.low_ ? 1u : 0u;
    return uquad(high_ - b.high_ - borrow, low_ - b.low_);
}

DWORD uquad::ToMega() const {
    // Summed in 64 bits: near the top of the range the rounding step alone
    // would carry a 32-bit result round to 0.
    ULONGLONG mega =
        static_cast<ULONGLONG>(high_) * 4096 + (low_ >> 20) + ((low_ & MEGABYTE_MASK) != 0 ? 1 : 0);
    if (high_ >= 0x100000 || mega > 0xFFFFFFFFull) {
        Trace(__LINE__, "toMega overflow", STATUS_INTERNAL_WARNING);
        return 0xFFFFFFFF;
    }
    return static_cast<DWORD>(mega);
}
