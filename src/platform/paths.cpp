#include "platform/paths.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/errors.h"
#include "platform/home.h"
#include "platform/registry.h"

namespace {

std::mutex state_lock;
std::string current_directory = "C:\\";  // Requires: state_lock held
DriveRootRefresher root_refresher;       // Requires: state_lock held

constexpr char kDosDevicesKey[] = "SOFTWARE\\Tessard\\Platform\\DosDevices";

// The drive-letter map's entry for "X:", read afresh each time so a change
// made by another process holds at once.
bool ReadDriveMap(const std::string& drive, std::string* folder) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDosDevicesKey, 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS) {
        return false;
    }
    char buf[PATH_MAX];
    DWORD type = 0, size = sizeof buf;
    const LONG e =
        RegQueryValueExA(key, drive.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(key);
    if (e != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || size == 0) return false;
    *folder = std::string(buf, strnlen(buf, size));
    return !folder->empty();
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

bool Within(const std::string& real, const std::string& root) {
    if (real == root) return true;
    if (root == "/") return true;
    return real.size() > root.size() && real.compare(0, root.size(), root) == 0 &&
           real[root.size()] == '/';
}

// The entry of folder `dir` that matches `name`: the exact name when it
// exists, else the first match without regard to case in name order.
bool FindEntry(const std::string& dir, const std::string& name, std::string* found) {
    struct stat st;
    if (lstat((dir + "/" + name).c_str(), &st) == 0) {
        *found = name;
        return true;
    }
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    bool any = false;
    while (const dirent* e = readdir(d)) {
        std::string entry = e->d_name;
        if (entry == "." || entry == "..") continue;
        if (EqualNoCase(entry, name) && (!any || entry < *found)) {
            *found = entry;
            any = true;
        }
    }
    closedir(d);
    return any;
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
DWORD Walk(const std::string& root, const std::vector<std::string>& parts, bool fold_case,
           TranslatedPath* out) {
    std::string real_root;
    if (!RealPath(root, &real_root)) {
        struct stat st;
        if (lstat(root.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return ERROR_NOT_READY;
        return ERROR_PATH_NOT_FOUND;
    }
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
            if (fold_case) {
                found = FindEntry(cur, name, &match);
            } else {
                struct stat st;
                found = lstat((cur + "/" + name).c_str(), &st) == 0;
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
                struct stat st;
                lstat(next.c_str(), &st);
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
    if (!RealPath(home, &real_home)) return ERROR_PATH_NOT_FOUND;
    std::vector<std::string> parts;
    if (!Normalize(SplitComponents(path), &parts)) return ERROR_ACCESS_DENIED;
    std::string joined;
    for (const std::string& p : parts) {
        joined += '/';
        joined += p;
    }
    if (joined.empty()) joined = "/";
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
    return Walk(home, rest, false, out);
}

}  // namespace

DWORD DriveFolder(char letter, std::string* folder) {
    if (!std::isalpha(static_cast<unsigned char>(letter))) return ERROR_INVALID_DRIVE;
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    if (ReadDriveMap(std::string(1, upper) + ":", folder)) return ERROR_SUCCESS;
    *folder = HomePath(std::string("drives/") + upper);
    if (upper == 'C') {
        mkdir(HomePath("drives").c_str(), 0755);
        mkdir(folder->c_str(), 0755);
    }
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
    std::string folder;
    DWORD e = DriveFolder(drive, &folder);
    if (e != ERROR_SUCCESS) return e;
    out->kind = NtPathKind::kFile;
    out->drive = drive;
    e = Walk(folder, parts, true, out);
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
            e = Walk(folder, parts, true, out);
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
