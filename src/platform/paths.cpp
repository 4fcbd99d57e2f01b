#include "platform/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/errors.h"
#include "platform/home.h"
#include "platform/registry.h"

namespace {

std::mutex state_lock;
std::string current_directory = "C:\\";  // Requires: state_lock held
DriveRootRefresher root_refresher;       // Requires: state_lock held

constexpr char kDosDevicesKey[] = "SOFTWARE\\Tessard\\Platform\\DosDevices";
constexpr int kLetters = 26;
constexpr int kHomeSlot = kLetters;  // the root of Linux paths below the home

// The drive-letter map's entry for "X:" as the registry holds it now.
bool ReadDriveMapValue(char upper, std::string* folder) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDosDevicesKey, 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS) {
        return false;
    }
    const char name[3] = {upper, ':', 0};
    char buf[PATH_MAX];
    DWORD type = 0, size = sizeof buf;
    const LONG e = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(key);
    if (e != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || size == 0) return false;
    *folder = std::string(buf, strnlen(buf, size));
    return !folder->empty();
}

// The drive-letter map, kept between calls: each letter's entry is read
// again only once the key has changed (in any process), so a change holds
// at the next call. The registry is never called with state_lock held: a
// thread inside a registry transaction holds the registry's lock and may
// translate paths.
struct DriveMapEntry {
    ULONGLONG stamp = 0;  // the key's change stamp the entry was read under
    bool mapped = false;
    std::string folder;
};

RegKeyWatch& DriveMapWatch() {
    static RegKeyWatch* watch = new RegKeyWatch(kDosDevicesKey);
    return *watch;
}

DriveMapEntry drive_map[kLetters];  // Requires: state_lock held

bool ReadDriveMap(char upper, std::string* folder) {
    const ULONGLONG stamp = DriveMapWatch().Stamp();
    DriveMapEntry& entry = drive_map[upper - 'A'];
    if (stamp != 0) {
        std::lock_guard guard(state_lock);
        if (entry.stamp == stamp) {
            if (entry.mapped) *folder = entry.folder;
            return entry.mapped;
        }
    }
    std::string value;
    const bool mapped = ReadDriveMapValue(upper, &value);
    if (stamp != 0) {
        std::lock_guard guard(state_lock);
        entry = DriveMapEntry{stamp, mapped, value};
    }
    if (mapped) *folder = value;
    return mapped;
}

// A drive's folder with links resolved, kept per letter and checked at each
// use with one lstat of the folder: a removable drive's folder is a link
// switched by rename at every cartridge move, and a fixed disk's folder
// removed and made anew is another inode, so either way the entry no longer
// matches and the folder is resolved afresh. A link that points through
// further links is taken as it stood when resolved.
struct RootEntry {
    bool valid = false;
    std::string folder;
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    off_t size = 0;
    struct timespec changed {};
    std::string real;
};

RootEntry roots[kLetters + 1];  // Requires: state_lock held

bool SameObject(const RootEntry& e, const struct stat& st) {
    return e.device == st.st_dev && e.inode == st.st_ino && e.mode == st.st_mode &&
           e.size == st.st_size && e.changed.tv_sec == st.st_ctim.tv_sec &&
           e.changed.tv_nsec == st.st_ctim.tv_nsec;
}

bool EqualNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

std::vector<std::string> SplitComponents(const std::string& s) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : s) {
        if (IsSeparator(c)) {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

// Characters NT refuses in a file name.
bool ValidComponent(const std::string& c) {
    for (unsigned char ch : c) {
        if (ch < 0x20 || std::strchr("<>:\"|?*", ch)) return false;
    }
    return true;
}

// Folds "." and ".." lexically; false when ".." would climb above the root.
bool Normalize(const std::vector<std::string>& in, std::vector<std::string>* out) {
    out->clear();
    for (const std::string& c : in) {
        if (c == ".") continue;
        if (c == "..") {
            if (out->empty()) return false;
            out->pop_back();
            continue;
        }
        out->push_back(c);
    }
    return true;
}

bool RealPath(const std::string& path, std::string* real) {
    char buf[PATH_MAX];
    if (!realpath(path.c_str(), buf)) return false;
    *real = buf;
    return true;
}

void MakeSystemDrive(const std::string& folder) {
    mkdir(HomePath("drives").c_str(), 0755);
    mkdir(folder.c_str(), 0755);
}

// The folder `root` with links resolved, through the cache slot; the system
// drive's default folder is made when missing. Errors as Walk gives them:
// ERROR_NOT_READY for a dangling link (no medium).
DWORD ResolveRoot(const std::string& root, int slot, bool system, std::string* real) {
    struct stat st;
    bool seen = lstat(root.c_str(), &st) == 0;
    if (!seen && system) {
        MakeSystemDrive(root);
        seen = lstat(root.c_str(), &st) == 0;
    }
    if (seen) {
        std::lock_guard guard(state_lock);
        const RootEntry& e = roots[slot];
        if (e.valid && e.folder == root && SameObject(e, st)) {
            *real = e.real;
            return ERROR_SUCCESS;
        }
    }
    if (!RealPath(root, real)) {
        if (seen && S_ISLNK(st.st_mode)) return ERROR_NOT_READY;
        return ERROR_PATH_NOT_FOUND;
    }
    if (seen) {
        // The identity was taken before the resolution: a switch in between
        // makes the next look miss and resolve again.
        std::lock_guard guard(state_lock);
        RootEntry& e = roots[slot];
        e.valid = true;
        e.folder = root;
        e.device = st.st_dev;
        e.inode = st.st_ino;
        e.mode = st.st_mode;
        e.size = st.st_size;
        e.changed = st.st_ctim;
        e.real = *real;
    }
    return ERROR_SUCCESS;
}

bool Within(const std::string& real, const std::string& root) {
    if (real == root) return true;
    if (root == "/") return true;
    return real.size() > root.size() && real.compare(0, root.size(), root) == 0 &&
           real[root.size()] == '/';
}

// Names found by a folder scan, by folder and lower-case name: a path given
// in another case than the disk's then costs one lstat of the name found
// before instead of a scan, while that name still exists. Bounded; emptied
// when full.
constexpr size_t kFoldedNamesMax = 1024;
std::unordered_map<std::string, std::string> folded_names;  // Requires: state_lock held

// The entry of folder `dir` that matches `name`, with its lstat: the exact
// name when it exists, else the first match without regard to case in name
// order (or the match found before, while it exists).
bool FindEntry(const std::string& dir, const std::string& name, std::string* found,
               struct stat* st) {
    const std::string base = dir == "/" ? "" : dir;
    if (lstat((base + "/" + name).c_str(), st) == 0) {
        *found = name;
        return true;
    }
    const std::string key = base + "/" + Lower(name);
    found->clear();
    {
        std::lock_guard guard(state_lock);
        auto it = folded_names.find(key);
        if (it != folded_names.end()) *found = it->second;
    }
    if (!found->empty()) {
        if (lstat((base + "/" + *found).c_str(), st) == 0) return true;
        std::lock_guard guard(state_lock);
        folded_names.erase(key);
    }
    // One scan of the folder, read straight from the kernel (no stat of
    // the folder as opendir makes).
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    constexpr size_t kScanBuffer = 32768;
    std::unique_ptr<char[]> buffer(new char[kScanBuffer]);
    bool any = false;
    for (;;) {
        const ssize_t n = getdents64(fd, buffer.get(), kScanBuffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(buffer.get() + at);
            at += e->d_reclen;
            const char* entry = e->d_name;
            if (std::strcmp(entry, ".") == 0 || std::strcmp(entry, "..") == 0) continue;
            if (std::strlen(entry) == name.size() && strcasecmp(entry, name.c_str()) == 0 &&
                (!any || std::strcmp(entry, found->c_str()) < 0)) {
                *found = entry;
                any = true;
            }
        }
    }
    close(fd);
    // The entry may have gone since the listing.
    if (!any || lstat((base + "/" + *found).c_str(), st) != 0) return false;
    std::lock_guard guard(state_lock);
    if (folded_names.size() >= kFoldedNamesMax) folded_names.clear();
    folded_names[key] = *found;
    return true;
}

DWORD TranslatePipe(const std::string& name, TranslatedPath* out) {
    std::vector<std::string> parts;
    if (!Normalize(SplitComponents(name), &parts) || parts.empty()) return ERROR_INVALID_NAME;
    std::string joined;
    for (const std::string& p : parts) {
        if (!joined.empty()) joined += '/';
        joined += Lower(p);
    }
    out->kind = NtPathKind::kPipe;
    out->pipe = joined;
    out->path = PipePath(joined);
    return ERROR_SUCCESS;
}

// Walks `parts` below `root`, matching each existing component without regard
// to case (or exactly, for Linux paths below the home).
DWORD Walk(const std::string& root, int slot, bool system, const std::vector<std::string>& parts,
           bool fold_case, TranslatedPath* out) {
    std::string real_root;
    if (DWORD e = ResolveRoot(root, slot, system, &real_root); e != ERROR_SUCCESS) return e;
    out->root = real_root;
    std::string cur = real_root;
    bool cur_is_dir = true;
    out->parentExists = true;
    out->exists = true;
    out->isRoot = parts.empty();
    for (size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        if (!fold_case && !ValidComponent(parts[i])) return ERROR_INVALID_NAME;
        std::string name = parts[i];
        if (cur_is_dir) {
            std::string match;
            bool found = false;
            struct stat st;
            if (fold_case) {
                found = FindEntry(cur, name, &match, &st);
            } else {
                found = lstat(((cur == "/" ? "" : cur) + "/" + name).c_str(), &st) == 0;
                match = name;
            }
            if (found) name = match;
            if (last) {
                out->parent = cur;
                out->leaf = parts[i];
            }
            std::string next = (cur == "/" ? "" : cur) + "/" + name;
            if (!found) {
                cur_is_dir = false;
                if (!last) out->parentExists = false;
                out->exists = false;
            } else {
                if (S_ISLNK(st.st_mode)) {
                    // A link may point anywhere inside the drive, never out;
                    // a dangling one cannot be checked, so it is refused.
                    std::string target;
                    if (!RealPath(next, &target) || !Within(target, real_root)) {
                        return ERROR_ACCESS_DENIED;
                    }
                    stat(next.c_str(), &st);
                }
                cur_is_dir = S_ISDIR(st.st_mode);
                if (!cur_is_dir && !last) out->parentExists = false;
            }
            cur = next;
        } else {
            if (last) {
                out->parent = cur;
                out->leaf = parts[i];
            }
            cur += "/" + name;
            if (!last) out->parentExists = false;
            out->exists = false;
        }
    }
    if (parts.empty()) out->parent = real_root;
    out->path = cur;
    return ERROR_SUCCESS;
}

DWORD TranslateNative(const std::string& path, TranslatedPath* out) {
    std::string home = TessardHome();
    std::string real_home;
    if (ResolveRoot(home, kHomeSlot, false, &real_home) != ERROR_SUCCESS)
        return ERROR_PATH_NOT_FOUND;
    std::vector<std::string> parts;
    if (!Normalize(SplitComponents(path), &parts)) return ERROR_ACCESS_DENIED;
    std::string joined;
    for (const std::string& p : parts) {
        joined += '/';
        joined += p;
    }
    if (joined.empty()) joined.push_back('/');
    std::string base;
    if (Within(joined, home)) {
        base = home;
    } else if (Within(joined, real_home)) {
        base = real_home;
    } else {
        return ERROR_ACCESS_DENIED;
    }
    std::vector<std::string> rest = SplitComponents(joined.substr(base.size()));
    out->kind = NtPathKind::kFile;
    out->drive = 0;
    return Walk(home, kHomeSlot, false, rest, false, out);
}

}  // namespace

namespace {

// The folder of an upper-case letter; whether it is the default one (below
// the home) rather than a mapped one.
bool DriveFolderOf(char upper, std::string* folder) {
    if (ReadDriveMap(upper, folder)) return false;
    *folder = HomePath(std::string("drives/") + upper);
    return true;
}

}  // namespace

DWORD DriveFolder(char letter, std::string* folder) {
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    if (upper < 'A' || upper > 'Z') return ERROR_INVALID_DRIVE;
    if (DriveFolderOf(upper, folder) && upper == 'C') MakeSystemDrive(*folder);
    return ERROR_SUCCESS;
}

std::string PipePath(const std::string& name) {
    std::string lower = Lower(name);
    for (char& c : lower) {
        if (c == '\\') c = '/';
    }
    return HomePath("pipe/" + lower);
}

DWORD TranslateNtPath(const std::string& nt_path, TranslatedPath* out) {
    *out = TranslatedPath{};
    if (nt_path.empty()) return ERROR_PATH_NOT_FOUND;
    if (nt_path[0] == '/') return TranslateNative(nt_path, out);

    std::string path = nt_path;
    // "\\?\X:\..." and "\\?\UNC\HOST\..." only switch off NT's own parsing.
    if (path.rfind("\\\\?\\", 0) == 0) {
        path = path.substr(4);
        if (path.size() >= 4 && EqualNoCase(path.substr(0, 4), "UNC\\")) {
            path = "\\\\" + path.substr(4);
        }
    }

    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
        std::vector<std::string> parts = SplitComponents(path);
        if (parts.empty()) return ERROR_BAD_NETPATH;
        const std::string& host = parts[0];
        const bool local = host == "." || EqualNoCase(host, ComputerName());
        if (!local) return ERROR_BAD_NETPATH;
        if (parts.size() >= 2 && EqualNoCase(parts[1], "pipe")) {
            size_t at = path.find_first_of("\\/", 2);
            at = path.find_first_of("\\/", at + 1);
            if (at == std::string::npos) return ERROR_INVALID_NAME;
            return TranslatePipe(path.substr(at + 1), out);
        }
        if (host != "." || parts.size() != 2) return ERROR_BAD_NETPATH;
        out->kind = NtPathKind::kDevice;
        out->device = parts[1];
        return ERROR_SUCCESS;
    }

    char drive;
    std::string rest;
    if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
        drive = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
        rest = path.substr(2);
    } else {
        std::string cwd;
        {
            std::lock_guard guard(state_lock);
            cwd = current_directory;
        }
        drive = cwd[0];
        rest = IsSeparator(path[0]) ? path : cwd.substr(2) + "\\" + path;
    }
    std::vector<std::string> raw = SplitComponents(rest);
    for (const std::string& c : raw) {
        if (!ValidComponent(c)) return ERROR_INVALID_NAME;
    }
    std::vector<std::string> parts;
    if (!Normalize(raw, &parts)) return ERROR_ACCESS_DENIED;
    // A letter of the C locale only: other locales call more bytes letters.
    if (drive < 'A' || drive > 'Z') return ERROR_INVALID_DRIVE;
    std::string folder;
    const bool system = DriveFolderOf(drive, &folder) && drive == 'C';
    out->kind = NtPathKind::kFile;
    out->drive = drive;
    DWORD e = Walk(folder, drive - 'A', system, parts, true, out);
    if (e == ERROR_NOT_READY) {
        DriveRootRefresher refresh;
        {
            std::lock_guard guard(state_lock);
            refresh = root_refresher;
        }
        if (refresh && refresh(drive)) {
            *out = TranslatedPath{};
            out->kind = NtPathKind::kFile;
            out->drive = drive;
            e = Walk(folder, drive - 'A', system, parts, true, out);
        }
    }
    return e;
}

void SetDriveRootRefresher(DriveRootRefresher refresher) {
    std::lock_guard guard(state_lock);
    root_refresher = std::move(refresher);
}

namespace {

bool SameLetter(char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
}

// Matches pattern[i..] against name[j..] with the rules NT's searches keep
// from DOS: a '?' at a dot or at the end of the name matches nothing; a '.'
// at the end of the name matches nothing when only wildcards follow it
// ("NAME.*", "NAME.", "NAME.???"); a '*' before a '.' never swallows the
// name's last dot ("*." matches names without an extension).
bool MatchFrom(const std::string& p, std::size_t i, const std::string& n, std::size_t j) {
    while (i < p.size()) {
        const char c = p[i];
        if (c == '*') {
            while (i < p.size() && p[i] == '*') ++i;
            if (i == p.size()) return true;
            std::size_t last = n.size();
            if (p[i] == '.') {
                const std::size_t dot = n.rfind('.');
                if (dot != std::string::npos && dot >= j) last = dot;
            }
            for (std::size_t k = j; k <= last; ++k)
                if (MatchFrom(p, i, n, k)) return true;
            return false;
        }
        if (c == '?') {
            if (j < n.size() && n[j] != '.') ++j;
            ++i;
            continue;
        }
        if (c == '.' && j == n.size()) return p.find_first_not_of("?*", i + 1) == std::string::npos;
        if (j == n.size() || !SameLetter(c, n[j])) return false;
        ++i;
        ++j;
    }
    return j == n.size();
}

}  // namespace

bool MatchNtWildcard(const std::string& pattern, const std::string& name) {
    if (pattern == "*" || pattern == "*.*") return true;
    return MatchFrom(pattern, 0, name, 0);
}

DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer) {
    std::lock_guard guard(state_lock);
    const DWORD needed = static_cast<DWORD>(current_directory.size());
    if (!buffer || size <= needed) return needed + 1;
    std::memcpy(buffer, current_directory.c_str(), needed + 1);
    return needed;
}

BOOL SetCurrentDirectoryA(LPCSTR path) {
    if (!path || !*path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    TranslatedPath t;
    DWORD e = TranslateNtPath(path, &t);
    if (e == ERROR_SUCCESS && (t.kind != NtPathKind::kFile || t.drive == 0)) e = ERROR_INVALID_NAME;
    if (e == ERROR_SUCCESS && !t.exists)
        e = t.parentExists ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    if (e == ERROR_SUCCESS) {
        struct stat st;
        if (stat(t.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) e = ERROR_DIRECTORY;
    }
    if (e != ERROR_SUCCESS) {
        SetLastError(e);
        return FALSE;
    }
    // Keep the folder in the case found on disk, as NT reports it.
    std::string nt = std::string(1, t.drive) + ":\\";
    std::string rel = t.path.substr(t.root.size());
    for (char c : rel) {
        if (c == '/') {
            if (nt.back() != '\\') nt += '\\';
        } else {
            nt += c;
        }
    }
    std::lock_guard guard(state_lock);
    current_directory = nt;
    return TRUE;
}
