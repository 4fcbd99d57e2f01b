/*
 * Keeps a text file of user names with sealed NT hashes. A change takes the lock file, reads all
 * entries into memory, edits the list and writes it back; listing and lookup read without the
 * lock, because the rename shows them either the old file or the new one. The name goes into the
 * sealed text together with the hash, and lookup demands the same name back before it gives the
 * hash out. The lock must be held from the read to the rename, or two writers could each drop the
 * other's change.
 */
#include "platform/credstore.h"

#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/errors.h"
#include "platform/home.h"
#include "platform/protect.h"

namespace {

// One line per user: the name, a tab, and the protected text of
// "name:hash" in hexadecimal, so an entry moved to another name fails.
struct Entry {
    std::string user;
    std::string protectedHash;
};

std::string StorePath() {
    return HomePath("secrets/credentials");
}

// A tab or line feed would break the line format, and a colon would blur where the name ends in
// the sealed text. Bytes from 0x80 up pass, so UTF-8 names are accepted; the limit of 256 counts
// bytes, not characters.
bool ValidName(const std::string& user) {
    if (user.empty() || user.size() > 256) return false;
    for (unsigned char c : user)
        if (c < 0x20 || c == 0x7F || c == ':') return false;
    return true;
}

DWORD ReadEntries(std::vector<Entry>* entries) {
    entries->clear();
    std::ifstream in(StorePath());
    // A store that does not exist yet reads as an empty list with success, so the first set can
    // create it.
    if (!in) return errno == ENOENT ? ERROR_SUCCESS : Win32FromErrno(errno);
    std::string line;
    while (std::getline(in, line)) {
        size_t tab = line.find('\t');
        if (tab == std::string::npos || tab == 0) continue;  // not ours: ignored, not trusted
        entries->push_back({line.substr(0, tab), line.substr(tab + 1)});
    }
    return ERROR_SUCCESS;
}

// Holds the store's lock file for a rewrite.
class StoreLock {
  public:
    // The lock sits on a file of its own because the rename in WriteEntries replaces the store: a
    // lock on the store would stay with the old file. flock waits until the present holder is
    // done.
    StoreLock() {
        fd_ = ::open(HomePath("secrets/credentials.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                     0600);
        if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    // Closing the descriptor gives up the lock; the lock file itself stays.
    ~StoreLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// The caller holds StoreLock. e keeps the first failure: later steps are skipped once it is set,
// and the temporary file is then removed, leaving the old store in place.
DWORD WriteEntries(const std::vector<Entry>& entries) {
    std::string text;
    for (const auto& e : entries) text += e.user + "\t" + e.protectedHash + "\n";
    std::string folder = HomePath("secrets");
    // In the same folder as the store, since rename cannot cross file systems.
    std::string temp = folder + "/.credentials.XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) return Win32FromErrno(errno);
    DWORD e = ERROR_SUCCESS;
    struct stat st;
    // Written by root for a server that runs as another account, the file
    // keeps the secrets folder's owner.
    if (fchmod(fd, 0600) != 0) e = Win32FromErrno(errno);
    if (e == ERROR_SUCCESS && geteuid() == 0 && stat(folder.c_str(), &st) == 0 &&
        fchown(fd, st.st_uid, st.st_gid) != 0)
        e = Win32FromErrno(errno);
    size_t at = 0;
    while (e == ERROR_SUCCESS && at < text.size()) {
        // write may take fewer bytes than asked, so the loop goes on from where it stopped.
        ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            e = Win32FromErrno(errno);
        else
            at += static_cast<size_t>(n);
    }
    // Flushed before the rename; otherwise a power loss could leave the store's name on a file
    // whose data never reached the disk.
    if (e == ERROR_SUCCESS && fsync(fd) != 0) e = Win32FromErrno(errno);
    ::close(fd);
    if (e == ERROR_SUCCESS && rename(temp.c_str(), StorePath().c_str()) != 0)
        e = Win32FromErrno(errno);
    if (e != ERROR_SUCCESS) unlink(temp.c_str());
    return e;
}

std::string HexOf(const Digest16& d) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : d) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// Accepts exactly what HexOf writes: 32 lower-case digits. "a7" gives hi 10 and lo 7, so the byte
// 167.
bool FromHex(const char* s, size_t size, Digest16* d) {
    if (size != 32) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (size_t i = 0; i < 16; ++i) {
        int hi = nibble(s[2 * i]), lo = nibble(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        (*d)[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

}  // namespace

bool LocalAccountExists(const std::string& user) {
    struct passwd pw, *found = nullptr;
    char buf[4096];
    // An unknown user also returns 0, with found left null, so both are tested.
    return getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &found) == 0 && found;
}

DWORD CredentialStoreSet(const std::string& user, const Digest16& ntHash) {
    if (!ValidName(user)) return ERROR_INVALID_PARAMETER;
    if (!LocalAccountExists(user)) return ERROR_NO_SUCH_USER;
    if (DWORD e = EnsureHome(); e != ERROR_SUCCESS) return e;
    std::string clear = user + ":" + HexOf(ntHash), sealed;
    DWORD e = ProtectText(clear, &sealed);
    // Wiped before the result is looked at, so this copy goes on failure too.
    SecureZero(clear.data(), clear.size());
    if (e != ERROR_SUCCESS) return e;
    StoreLock lock;
    if (!lock.ok()) return Win32FromErrno(errno);
    std::vector<Entry> entries;
    if ((e = ReadEntries(&entries)) != ERROR_SUCCESS) return e;
    bool replaced = false;
    for (auto& entry : entries)
        if (entry.user == user) {
            entry.protectedHash = sealed;
            replaced = true;
        }
    if (!replaced) entries.push_back({user, sealed});
    return WriteEntries(entries);
}

DWORD CredentialStoreDelete(const std::string& user) {
    StoreLock lock;
    // The open creates the lock file, so ENOENT means that its folder is missing and there is no
    // store to delete from.
    if (!lock.ok()) return errno == ENOENT ? ERROR_NOT_FOUND : Win32FromErrno(errno);
    std::vector<Entry> entries, kept;
    if (DWORD e = ReadEntries(&entries); e != ERROR_SUCCESS) return e;
    // Names are compared exactly here, unlike in lookup: deleting "anna" leaves "Anna" alone.
    for (auto& entry : entries)
        if (entry.user != user) kept.push_back(entry);
    if (kept.size() == entries.size()) return ERROR_NOT_FOUND;
    return WriteEntries(kept);
}

DWORD CredentialStoreList(std::vector<std::string>* users) {
    std::vector<Entry> entries;
    DWORD e = ReadEntries(&entries);
    users->clear();
    for (const auto& entry : entries) users->push_back(entry.user);
    return e;
}

bool CredentialStoreLookup(const std::string& user, std::string* canonical, Digest16* ntHash) {
    std::vector<Entry> entries;
    if (ReadEntries(&entries) != ERROR_SUCCESS) return false;
    for (const auto& entry : entries) {
        // The first entry that matches decides; if it cannot be unsealed, later ones are not
        // tried.
        if (strcasecmp(entry.user.c_str(), user.c_str()) != 0) continue;
        std::string clear;
        if (UnprotectText(entry.protectedHash, &clear) != ERROR_SUCCESS) return false;
        // Built from the stored spelling, which is what was sealed: a lookup of "ANNA" that finds
        // "Anna" expects "Anna:".
        std::string prefix = entry.user + ":";
        // The prefix test comes before FromHex so that the size subtraction cannot go below zero.
        bool ok = IsProtectedText(entry.protectedHash) && clear.rfind(prefix, 0) == 0 &&
                  FromHex(clear.data() + prefix.size(), clear.size() - prefix.size(), ntHash);
        SecureZero(clear.data(), clear.size());
        if (!ok) return false;
        *canonical = entry.user;
        return true;
    }
    return false;
}
