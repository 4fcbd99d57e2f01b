// What administrator mode and the console commands share: console lines
// written at once (a setup program or a test reads them as they come), and
// a snapshot of a storage list to walk without holding its lock.
#pragma once

#include <cstdio>
#include <vector>

#include "tqmisc/llist.h"

template <typename... Args>
void Say(const char* format, Args... args) {
    std::printf(format, args...);
    std::fflush(stdout);
}
inline void Say(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}
