/*
 * Keeps one atomic counter for each letter A to Z; a character outside that range finds no
 * counter, so it changes nothing and reads as 0.
 */
#include "platform/drivefiles.h"

#include <atomic>
#include <cctype>

namespace {
std::atomic<DWORD> openFiles[26];

std::atomic<DWORD>* CountOf(char letter) {
    const int c = std::toupper(static_cast<unsigned char>(letter));
    return c >= 'A' && c <= 'Z' ? &openFiles[c - 'A'] : nullptr;
}
}  // namespace

void DriveFileOpened(char letter) {
    if (std::atomic<DWORD>* n = CountOf(letter)) ++*n;
}

void DriveFileClosed(char letter) {
    // Needs an earlier DriveFileOpened for the same letter: decrementing an unsigned 0 would wrap.
    if (std::atomic<DWORD>* n = CountOf(letter)) --*n;
}

DWORD OpenFilesOnDrive(char letter) {
    std::atomic<DWORD>* n = CountOf(letter);
    return n ? n->load() : 0;
}

DWORD OpenFilesOnDrive(const char* driveName) {
    return driveName && driveName[0] && driveName[1] == ':' ? OpenFilesOnDrive(driveName[0]) : 0;
}
