#include "platform/xcopy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/crt.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace {

constexpr size_t kCopyBuffer = 1 << 20;

struct Options {
    bool subfolders = false;  // /S
    bool empty = false;       // /E
    bool full_names = false;  // /F
    bool verify = false;      // /V
};

// One entry of a source folder, as found.
struct Entry {
    std::string name;
    bool folder;
    struct stat st;
};

FILETIME FileTimeOf(const struct timespec& ts) {
    return FileTimeFromUnixNanos(static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
}

std::string NtJoin(const std::string& folder, const std::string& leaf) {
    if (!folder.empty() && folder.back() == '\\') return folder + leaf;
    return folder + "\\" + leaf;
}

// The path as given without the separators at its end ("E:\\DOCS\\" ->
// "E:\\DOCS"), keeping a drive's root ("E:\").
std::string Trimmed(std::string path) {
    while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
    return path;
}

// Opens for reading without moving the access time where the owner allows
// it: a backup must not make every document (and folder) look read just now.
int OpenQuietly(const std::string& path, int flags) {
    flags |= O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
    const int fd = open(path.c_str(), flags | O_NOATIME);
    return fd >= 0 || errno != EPERM ? fd : open(path.c_str(), flags);
}

class Copier {
  public:
    explicit Copier(const Options& options) : options_(options), buffer_(new char[kCopyBuffer]) {}

    // Copies the folder at the Linux path `from` (NT text `from_nt`) into the
    // NT folder `to`, which exists.
    DWORD CopyFolder(const std::string& from, const std::string& from_nt, const std::string& to) {
        std::vector<Entry> entries;
        if (DWORD e = List(from, &entries)) return Report(e, from_nt);
        for (const Entry& entry : entries) {
            const std::string source = from + "/" + entry.name;
            const std::string source_nt = NtJoin(from_nt, entry.name);
            const std::string target = NtJoin(to, entry.name);
            if (!entry.folder) {
                if (DWORD e = CopyFile(source, source_nt, target, entry.st)) return e;
                continue;
            }
            if (!options_.subfolders && !options_.empty) continue;
            if (!options_.empty && !HoldsFile(source)) continue;
            if (DWORD e = MakeFolder(target)) return Report(e, target);
            if (DWORD e = CopyFolder(source, source_nt, target)) return e;
            if (DWORD e = FinishFolder(target, &entry.st)) return Report(e, target);
        }
        return XCOPY_OK;
    }

    // Copies one file (Linux path `from`) to the NT path `to`.
    DWORD CopyFile(const std::string& from, const std::string& from_nt, const std::string& to,
                   const struct stat& st) {
        const int in = OpenQuietly(from, 0);
        if (in < 0) return Report(Win32FromErrno(errno), from_nt);
        DWORD e = WriteCopy(in, to, st);
        TranslatedPath copy;
        if (e == ERROR_SUCCESS) e = TranslateNtPath(to, &copy);
        if (e == ERROR_SUCCESS && options_.verify) e = Verify(in, copy.path);
        if (e == ERROR_SUCCESS) files_.push_back(copy.path);
        close(in);
        if (e == ERROR_INVALID_DATA) {
            std::fprintf(stderr, "File verification failed - %s\n", to.c_str());
            return XCOPY_WRITE_ERROR;
        }
        if (e != ERROR_SUCCESS) return Report(e, to);
        if (options_.full_names)
            std::printf("%s -> %s\n", from_nt.c_str(), to.c_str());
        else
            std::printf("%s\n", from_nt.c_str());
        ++copied_;
        return XCOPY_OK;
    }

    // Sets a copied folder's times to its source's (when given); its
    // entries are flushed with the rest.
    DWORD FinishFolder(const std::string& to, const struct stat* st) {
        TranslatedPath t;
        if (DWORD e = TranslateNtPath(to, &t)) return e;
        if (st) {
            const struct timespec times[2] = {st->st_atim, st->st_mtim};
            if (utimensat(AT_FDCWD, t.path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
                return Win32FromErrno(errno);
        }
        folders_.push_back(t.path);
        return ERROR_SUCCESS;
    }

    // Makes every copy and folder durable. The flushes come after all the
    // writes, as a batch: by then much of the data is on its way, and one
    // journal commit covers many files where a flush after each write would
    // wait for one commit per file. The data goes first, so a folder never
    // names a file whose data could still be lost.
    DWORD FlushAll() {
        for (const std::string& file : files_) {
            const int fd = OpenQuietly(file, 0);
            if (fd < 0) return Report(Win32FromErrno(errno), file);
            // Starts the writeback of every file before waiting for any.
            sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
            close(fd);
        }
        for (const std::vector<std::string>* list : {&files_, &folders_}) {
            for (const std::string& path : *list) {
                const int fd = OpenQuietly(path, list == &folders_ ? O_DIRECTORY : 0);
                if (fd < 0 || fsync(fd) != 0) {
                    const DWORD e = Win32FromErrno(errno);
                    if (fd >= 0) close(fd);
                    return Report(e, path);
                }
                close(fd);
            }
        }
        return XCOPY_OK;
    }

    // Makes the NT folder unless it exists.
    static DWORD MakeFolder(const std::string& to) {
        if (CreateDirectoryA(to.c_str(), nullptr)) return ERROR_SUCCESS;
        const DWORD e = GetLastError();
        if (e != ERROR_ALREADY_EXISTS) return e;
        const DWORD attributes = GetFileAttributesA(to.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return GetLastError();
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
    }

    unsigned copied() const { return copied_; }

    DWORD Report(DWORD error, const std::string& path) {
        std::fprintf(stderr, "%s - %s\n", MessageOf(error), path.c_str());
        return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ? XCOPY_INIT_ERROR
                                                                           : XCOPY_WRITE_ERROR;
    }

  private:
    static const char* MessageOf(DWORD error) {
        switch (error) {
            case ERROR_DISK_FULL:
            case ERROR_HANDLE_DISK_FULL:
                return "Insufficient disk space";
            case ERROR_ACCESS_DENIED:
                return "Access denied";
            case ERROR_FILE_NOT_FOUND:
            case ERROR_PATH_NOT_FOUND:
                return "File not found";
            case ERROR_SHARING_VIOLATION:
                return "Sharing violation";
            case ERROR_NOT_SUPPORTED:
                return "Cannot copy a link or device";
            default:
                return "File creation error";
        }
    }

    // The folder's files and sub-folders sorted by name, so copies and their
    // listings repeat. Links and devices are refused: a link could reach
    // outside the drive.
    static DWORD List(const std::string& folder, std::vector<Entry>* out) {
        int fd = OpenQuietly(folder, O_DIRECTORY);
        if (fd < 0) return Win32FromErrno(errno);
        DIR* dir = fdopendir(fd);
        if (!dir) {
            const DWORD e = Win32FromErrno(errno);
            close(fd);
            return e;
        }
        DWORD e = ERROR_SUCCESS;
        while (struct dirent* d = readdir(dir)) {
            if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
            Entry entry;
            entry.name = d->d_name;
            if (fstatat(fd, d->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
                e = Win32FromErrno(errno);
                break;
            }
            if (!S_ISDIR(entry.st.st_mode) && !S_ISREG(entry.st.st_mode)) {
                e = ERROR_NOT_SUPPORTED;
                break;
            }
            entry.folder = S_ISDIR(entry.st.st_mode);
            out->push_back(std::move(entry));
        }
        closedir(dir);
        std::sort(out->begin(), out->end(),
                  [](const Entry& a, const Entry& b) { return a.name < b.name; });
        return e;
    }

    // Whether a file lies anywhere below the folder (/S leaves out the rest).
    static bool HoldsFile(const std::string& folder) {
        std::vector<Entry> entries;
        if (List(folder, &entries) != ERROR_SUCCESS) return true;  // the copy will report it
        for (const Entry& e : entries)
            if (!e.folder || HoldsFile(folder + "/" + e.name)) return true;
        return false;
    }

    // The data through the platform's file calls (share modes, quotas), then
    // the source's times.
    DWORD WriteCopy(int in, const std::string& to, const struct stat& st) {
        HANDLE out = CreateFileA(to.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        if (out == INVALID_HANDLE_VALUE) return GetLastError();
        DWORD e = ERROR_SUCCESS;
        for (;;) {
            const ssize_t n = read(in, buffer_.get(), kCopyBuffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                e = Win32FromErrno(errno);
                break;
            }
            if (n == 0) break;
            DWORD written = 0;
            if (!WriteFile(out, buffer_.get(), static_cast<DWORD>(n), &written, nullptr)) {
                e = GetLastError();
                break;
            }
        }
        const FILETIME access = FileTimeOf(st.st_atim);
        const FILETIME write = FileTimeOf(st.st_mtim);
        if (e == ERROR_SUCCESS && !SetFileTime(out, nullptr, &access, &write)) e = GetLastError();
        CloseHandle(out);
        return e;
    }

    // ERROR_INVALID_DATA when the copy differs from the source.
    DWORD Verify(int in, const std::string& copy_path) {
        const int copy = OpenQuietly(copy_path, 0);
        if (copy < 0) return Win32FromErrno(errno);
        std::unique_ptr<char[]> other(new char[kCopyBuffer]);
        DWORD e = ERROR_SUCCESS;
        for (off_t at = 0;;) {
            const ssize_t a = pread(in, buffer_.get(), kCopyBuffer, at);
            const ssize_t b = ReadFull(copy, other.get(), a > 0 ? static_cast<size_t>(a) : 1, at);
            if (a < 0 || b < 0) {
                e = Win32FromErrno(errno);
                break;
            }
            if (a != b || std::memcmp(buffer_.get(), other.get(), static_cast<size_t>(a)) != 0) {
                e = ERROR_INVALID_DATA;
                break;
            }
            if (a == 0) break;
            at += a;
        }
        close(copy);
        return e;
    }

    static ssize_t ReadFull(int fd, char* buffer, size_t size, off_t at) {
        size_t got = 0;
        while (got < size) {
            const ssize_t n = pread(fd, buffer + got, size - got, at + static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return -1;
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        return static_cast<ssize_t>(got);
    }

    Options options_;
    std::unique_ptr<char[]> buffer_;
    unsigned copied_ = 0;
    std::vector<std::string> files_;    // Linux paths of the copies, to flush
    std::vector<std::string> folders_;  // and of the folders, innermost first
};

// Makes the NT folder and every missing folder above it on its drive.
DWORD MakeFolders(const std::string& folder) {
    const int e = SHCreateDirectoryExA(nullptr, folder.c_str(), nullptr);
    return e == ERROR_ALREADY_EXISTS ? ERROR_SUCCESS : static_cast<DWORD>(e);
}

}  // namespace

DWORD XcopyCommand(const std::vector<std::string>& args) {
    Options options;
    std::vector<std::string> paths;
    for (const std::string& arg : args) {
        if (arg.size() >= 2 && arg[0] == '/') {
            if (arg.size() != 2) {
                std::fprintf(stderr, "Invalid switch - %s\n", arg.c_str());
                return XCOPY_INIT_ERROR;
            }
            switch (std::toupper(static_cast<unsigned char>(arg[1]))) {
                case 'E':
                    options.empty = options.subfolders = true;
                    break;
                case 'S':
                    options.subfolders = true;
                    break;
                case 'F':
                    options.full_names = true;
                    break;
                case 'V':
                    options.verify = true;
                    break;
                case 'I':  // a folder always goes into a folder
                case 'Y':  // nothing is ever asked
                    break;
                default:
                    std::fprintf(stderr, "Invalid switch - %s\n", arg.c_str());
                    return XCOPY_INIT_ERROR;
            }
            continue;
        }
        paths.push_back(arg);
    }
    if (paths.size() != 2) {
        std::fprintf(stderr, paths.size() < 2 ? "Invalid number of parameters\n"
                                              : "Too many parameters - %s\n",
                     paths.size() < 2 ? "" : paths[2].c_str());
        return XCOPY_INIT_ERROR;
    }
    const std::string source_nt = Trimmed(paths[0]);
    const std::string target_nt = Trimmed(paths[1]);
    TranslatedPath source;
    DWORD e = TranslateNtPath(source_nt, &source);
    struct stat st;
    if (e == ERROR_SUCCESS && (!source.exists || lstat(source.path.c_str(), &st) != 0))
        e = ERROR_FILE_NOT_FOUND;
    if (e != ERROR_SUCCESS) {
        std::fprintf(stderr, "File not found - %s\n", paths[0].c_str());
        return XCOPY_INIT_ERROR;
    }
    Copier copier(options);
    if (S_ISREG(st.st_mode)) {
        std::string target = target_nt;
        const DWORD attributes = GetFileAttributesA(target.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            target = NtJoin(target, source.leaf.empty() ? source.path.substr(source.path.rfind('/') + 1)
                                                        : source.leaf);
        const size_t cut = target.find_last_of('\\');
        if (cut != std::string::npos && cut > 2) {
            if (DWORD made = MakeFolders(target.substr(0, cut))) {
                copier.Report(made, target);
                return XCOPY_INIT_ERROR;
            }
        }
        if (DWORD r = copier.CopyFile(source.path, source_nt, target, st)) return r;
        const std::string folder = target.substr(0, target.find_last_of('\\') + 1);
        if (DWORD f = copier.FinishFolder(folder, nullptr)) return copier.Report(f, folder);
    } else if (S_ISDIR(st.st_mode)) {
        if (DWORD made = MakeFolders(target_nt)) {
            copier.Report(made, target_nt);
            return XCOPY_INIT_ERROR;
        }
        if (DWORD r = copier.CopyFolder(source.path, source_nt, target_nt)) return r;
        // The top folder keeps its source's time, unless one of them is a
        // drive's root, which keeps its own.
        TranslatedPath target;
        const bool roots = source.isRoot || (TranslateNtPath(target_nt, &target) == ERROR_SUCCESS &&
                                             target.isRoot);
        if (DWORD f = copier.FinishFolder(target_nt, roots ? nullptr : &st))
            return copier.Report(f, target_nt);
    } else {
        std::fprintf(stderr, "Cannot copy a link or device - %s\n", paths[0].c_str());
        return XCOPY_INIT_ERROR;
    }
    if (DWORD r = copier.FlushAll()) return r;
    std::printf("%u File(s) copied\n", copier.copied());
    std::fflush(stdout);
    return XCOPY_OK;
}
