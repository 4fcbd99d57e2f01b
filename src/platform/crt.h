// The C runtime's case-insensitive comparisons, as NT's gives them: letters
// fold to lower case by the "C" locale (A-Z only, whatever the process's
// locale), and the result is the difference of the first folded bytes that
// differ, taken as unsigned characters.
#pragma once

#include <cstddef>

// Compares two NUL-ended texts without regard to case: below zero, zero or
// above zero as `a` sorts before, with or after `b`.
int _stricmp(const char* a, const char* b);

// The same over at most `count` characters; a NUL ends the comparison sooner.
int _strnicmp(const char* a, const char* b, std::size_t count);
