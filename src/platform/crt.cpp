#include "platform/crt.h"

namespace {
// Folds by the "C" locale on purpose: names compared this way are keys in
// stored records and lists, and must not sort differently under another
// locale.
int FoldLower(char c) {
    const int u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? u - 'A' + 'a' : u;
}
}  // namespace

int _strnicmp(const char* a, const char* b, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const int ca = FoldLower(a[i]);
        const int cb = FoldLower(b[i]);
        if (ca != cb || ca == 0) return ca - cb;
    }
    return 0;
}

int _stricmp(const char* a, const char* b) {
    return _strnicmp(a, b, static_cast<std::size_t>(-1));
}
