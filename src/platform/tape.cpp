/*
 * Keeps tar archives as numbered sets, either as files in a folder or between filemarks on an SSC
 * tape over iSCSI, and runs tar to fill and read them. OpenTape chooses the kind from the name. A
 * writer calls BeginSet, WriteRecord as often as needed, then EndSet, or AbandonSet after a
 * failure; a reader calls OpenSet, then ReadRecord until it hands back an empty record.
 * NtbackupCommand pumps tar's output through a pipe into a set, while RunTarOnTapeSet and
 * CopyTapeSet pump a set out again. Results are Win32 error codes, so a nonzero value can be
 * tested directly as a failure.
 */
#include "platform/tape.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/crt.h"
#include "platform/errors.h"
#include "platform/handle.h"
#include "platform/home.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/scsiport_iscsi.h"
#include "platform/scsitape.h"

namespace {

constexpr char kPlatformKey[] = "SOFTWARE\\Tessard\\Platform";
constexpr char kTapeValue[] = "Tape";
constexpr char kDefaultFolder[] = "tape";
constexpr char kIscsiScheme[] = "iscsi://";
constexpr char kTarProgram[] = "tar";
constexpr char kSetPrefix[] = "set";
constexpr char kSetSuffix[] = ".tar";
// Lacks the .tar suffix, so Numbers passes over it and an unfinished set is not listed.
constexpr char kPartialSet[] = "set.part";
constexpr char kLockFile[] = ".lock";
constexpr size_t kLabelMax = 99;      // what a tar volume header holds
constexpr size_t kTarBlock = 512;
constexpr size_t kTarTypeFlag = 156;  // offset of the header's type
constexpr char kVolumeHeaderType = 'V';

// Call it straight after the failing call: a close or another system call in between may overwrite
// errno.
DWORD Errno() {
    return Win32FromErrno(errno);
}

// A pipe may take part of a buffer: if 4096 of 10240 bytes go out, the loop goes round again for
// the other 6144. A write interrupted by a signal is tried again. Size 0 succeeds without a write.
bool WriteAll(int fd, const BYTE* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads until `size` bytes or the end; the count read, or -1.
ssize_t ReadFull(int fd, BYTE* data, size_t size) {
    // A pipe hands over what it holds at the moment, so one read may return less than was asked
    // for. Because of the loop, a count below `size` means the end of the data, and
    // NtbackupCommand relies on that.
    size_t got = 0;
    while (got < size) {
        const ssize_t n = read(fd, data + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// Pads to at least four digits: 7 gives set0007.tar and 12345 gives set12345.tar. Numbers compares
// against this exact spelling, so both change together.
std::string SetFileName(DWORD number) {
    char name[32];
    std::snprintf(name, sizeof name, "%s%04u%s", kSetPrefix, number, kSetSuffix);
    return name;
}

// ---- A folder of archive files ----------------------------------------------

class FolderTape : public Tape {
  public:
    // Takes over lock_fd, which must already hold the folder's lock; the lock lasts as long as
    // this object.
    FolderTape(std::string folder, int lock_fd) : folder_(std::move(folder)), lock_fd_(lock_fd) {}
    ~FolderTape() override {
        // Drops a set that was begun but not ended, which covers callers that return early. This
        // comes before the lock is released, since the next holder writes a part file of the same
        // name.
        if (out_ >= 0) AbandonSet();
        if (in_ >= 0) close(in_);
        close(lock_fd_);  // and with it the lock
    }

    DWORD BeginSet(bool append) override {
        if (out_ >= 0) return ERROR_INVALID_FUNCTION;
        // Only remembered here; EndSet acts on it. Until then the existing sets stay untouched,
        // whichever mode was asked for.
        append_ = append;
        // O_TRUNC clears whatever an earlier unfinished set left under this name.
        out_ = open(PartPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        return out_ < 0 ? Errno() : ERROR_SUCCESS;
    }

    DWORD WriteRecord(const BYTE* data, DWORD size) override {
        if (out_ < 0) return ERROR_INVALID_FUNCTION;
        return WriteAll(out_, data, size) ? ERROR_SUCCESS : Errno();
    }

    DWORD EndSet() override {
        if (out_ < 0) return ERROR_INVALID_FUNCTION;
        // The set's data is durable before its name says it is a set.
        if (fsync(out_) != 0) return Errno();
        close(out_);
        out_ = -1;
        std::vector<DWORD> sets;
        // Read while the lock is held, so the number chosen below cannot be taken by another
        // holder of the lock.
        if (DWORD e = Numbers(&sets)) return e;
        DWORD number = 1;
        if (append_) {
            // One past the highest number, so gaps are not filled: with sets 1 and 3 present the
            // new one is 4.
            number = sets.empty() ? 1 : sets.back() + 1;
        } else {
            // Later sets go first, so a crash leaves the old first set whole.
            for (auto it = sets.rbegin(); it != sets.rend(); ++it)
                if (*it != 1 && unlink(SetPath(*it).c_str()) != 0) return Errno();
        }
        // The rename puts the new set in place in one step. When replacing sets 1, 2 and 3, the
        // loop has removed 3 and then 2, and this swaps the new file in over 1.
        if (rename(PartPath().c_str(), SetPath(number).c_str()) != 0) return Errno();
        // The rename is an entry in the folder, so the folder itself needs an fsync before the new
        // name is sure to survive a crash.
        return SyncFolder();
    }

    void AbandonSet() override {
        if (out_ < 0) return;
        close(out_);
        out_ = -1;
        unlink(PartPath().c_str());
    }

    DWORD ListSets(std::vector<TapeSetInfo>* sets) override {
        std::vector<DWORD> numbers;
        if (DWORD e = Numbers(&numbers)) return e;
        for (DWORD n : numbers) {
            TapeSetInfo info;
            info.number = n;
            // A set that cannot be opened or read is still listed, with the label left as
            // TapeSetInfo sets it. This uses the same descriptor as reading, so a caller must call
            // OpenSet again after a listing.
            if (OpenSet(n) == ERROR_SUCCESS) {
                std::vector<BYTE> first;
                if (ReadRecord(&first) == ERROR_SUCCESS) info.label = ArchiveLabel(first);
            }
            sets->push_back(info);
        }
        return ERROR_SUCCESS;
    }

    DWORD OpenSet(DWORD number) override {
        // One set is open for reading at a time. When the open below fails, in_ is -1 and
        // ReadRecord refuses instead of reading the earlier set.
        if (in_ >= 0) close(in_);
        in_ = open(SetPath(number).c_str(), O_RDONLY | O_CLOEXEC);
        if (in_ < 0) return errno == ENOENT ? ERROR_NOT_FOUND : Errno();
        return ERROR_SUCCESS;
    }

    DWORD ReadRecord(std::vector<BYTE>* record) override {
        if (in_ < 0) return ERROR_INVALID_FUNCTION;
        record->resize(TAPE_RECORD_BYTES);
        const ssize_t n = ReadFull(in_, record->data(), TAPE_RECORD_BYTES);
        if (n < 0) return Errno();
        // Cuts the buffer to what was read. The last record may be short, and at the end of the
        // file the record is empty, which tells the reader that the set is over.
        record->resize(static_cast<size_t>(n));
        return ERROR_SUCCESS;
    }

  private:
    std::string PartPath() const { return folder_ + "/" + kPartialSet; }
    std::string SetPath(DWORD n) const { return folder_ + "/" + SetFileName(n); }

    // Collects the set numbers in ascending order, as EndSet needs for its highest number and for
    // removing from the top down.
    DWORD Numbers(std::vector<DWORD>* out) const {
        DIR* dir = opendir(folder_.c_str());
        if (!dir) return Errno();
        const size_t prefix = std::strlen(kSetPrefix), suffix = std::strlen(kSetSuffix);
        while (struct dirent* d = readdir(dir)) {
            const std::string name = d->d_name;
            // The size test demands at least one character between prefix and suffix: set.tar has
            // 7, exactly 3 + 4, and is passed over.
            if (name.size() <= prefix + suffix || name.compare(0, prefix, kSetPrefix) != 0 ||
                name.compare(name.size() - suffix, suffix, kSetSuffix) != 0)
                continue;
            const std::string digits = name.substr(prefix, name.size() - prefix - suffix);
            // Nine digits at most, so the value stays at or below 999999999 and fits a DWORD;
            // std::stoul cannot throw on what is left.
            if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9)
                continue;
            const DWORD n = static_cast<DWORD>(std::stoul(digits));
            // Writing the number back must give the same name. That rejects set1.tar and
            // set00001.tar, which both read as 1 but are not the file SetPath(1) would open, and
            // so keeps numbers unique.
            if (n > 0 && SetFileName(n) == name) out->push_back(n);
        }
        closedir(dir);
        std::sort(out->begin(), out->end());
        return ERROR_SUCCESS;
    }

    DWORD SyncFolder() const {
        const int fd = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return Errno();
        const DWORD e = fsync(fd) == 0 ? ERROR_SUCCESS : Errno();
        close(fd);
        return e;
    }

    std::string folder_;
    int lock_fd_;
    int out_ = -1;
    int in_ = -1;
    bool append_ = false;
};

// ---- An SSC tape over iSCSI --------------------------------------------------

class IscsiTape : public Tape {
  public:
    explicit IscsiTape(std::shared_ptr<ScsiBackend> unit) : tape_(std::move(unit)) {}

    // Positions only; the tape is written by the first record, so a backup
    // that fails before it leaves every set as it was.
    DWORD BeginSet(bool append) override {
        records_ = 0;
        if (DWORD e = Prepare()) return e;
        if (!append) return ERROR_SUCCESS;
        const TapeOutcome o = tape_.Space(TapeSpaceCode::EndOfData, 0);
        const DWORD e = TapeError(o);
        // A blank tape has no end of data to space to: it stays at the start.
        return e == ERROR_NO_DATA_DETECTED ? ERROR_SUCCESS : e;
    }

    DWORD WriteRecord(const BYTE* data, DWORD size) override {
        // Counted before the write, so a failed attempt counts too: it may have left something on
        // the tape, which AbandonSet then has to close off.
        ++records_;
        return TapeError(tape_.Write(data, size));
    }

    DWORD EndSet() override {
        // Cleared before the filemark is written, so an AbandonSet after a failure here does not
        // write a second one.
        records_ = 0;
        return TapeError(tape_.WriteFilemarks(1));
    }

    void AbandonSet() override {
        // Records on tape cannot be taken back as a file can be unlinked, so a filemark closes the
        // partial set and it keeps a number of its own. When no write was tried, the tape is left
        // alone. The result is dropped.
        if (records_ > 0) tape_.WriteFilemarks(1);
        records_ = 0;
    }

    DWORD ListSets(std::vector<TapeSetInfo>* sets) override {
        if (DWORD e = Prepare()) return e;
        // Each round starts at the first record of set n. With one full set, its filemark and a
        // second set cut short, round 1 reads a label and spaces past the filemark; round 2 reads
        // a label, meets the end of data while spacing, lists the set and stops.
        for (DWORD n = 1;; ++n) {
            std::vector<BYTE> first;
            DWORD e = tape_.ReadRecord(&first, TAPE_RECORD_BYTES);
            if (e == ERROR_NO_DATA_DETECTED) return ERROR_SUCCESS;
            TapeSetInfo info;
            info.number = n;
            if (e == ERROR_SUCCESS) {
                info.label = ArchiveLabel(first);
                e = TapeError(tape_.Space(TapeSpaceCode::Filemarks, 1));
            } else if (e == ERROR_FILEMARK_DETECTED) {
                // Reading the filemark has already moved the tape past it, so no spacing follows;
                // another Space here would skip the next set.
                e = ERROR_SUCCESS;  // an empty set
            }
            // Added before the error checks below, so a set whose read or spacing failed is still
            // in the list when the error is returned.
            sets->push_back(info);
            // A set cut short ends at the end of data, without its filemark.
            if (e == ERROR_NO_DATA_DETECTED) return ERROR_SUCCESS;
            if (e != ERROR_SUCCESS) return e;
        }
    }

    DWORD OpenSet(DWORD number) override {
        // Drops the reading state of an earlier set, or ReadRecord could hand out that set's first
        // record or report an end at once.
        ended_ = false;
        have_first_ = false;
        // Sets count from 1. Without this test 0 would skip the spacing below and open set 1.
        if (number == 0) return ERROR_NOT_FOUND;
        if (DWORD e = Prepare()) return e;
        if (number > 1) {
            // The tape is rewound, so passing number - 1 filemarks lands on the set's first
            // record: set 3 lies behind two of them.
            const DWORD e = TapeError(tape_.Space(TapeSpaceCode::Filemarks, LONG(number - 1)));
            if (e == ERROR_NO_DATA_DETECTED || e == ERROR_FILEMARK_DETECTED) return ERROR_NOT_FOUND;
            if (e != ERROR_SUCCESS) return e;
        }
        // The set exists when something follows, be it only its filemark.
        const DWORD e = tape_.ReadRecord(&first_, TAPE_RECORD_BYTES);
        if (e == ERROR_NO_DATA_DETECTED) return ERROR_NOT_FOUND;
        if (e == ERROR_FILEMARK_DETECTED) {
            ended_ = true;
            return ERROR_SUCCESS;
        }
        if (e != ERROR_SUCCESS) return e;
        // The record read to test for the set has moved the tape on, so it is kept for the first
        // ReadRecord.
        have_first_ = true;
        return ERROR_SUCCESS;
    }

    DWORD ReadRecord(std::vector<BYTE>* record) override {
        record->clear();
        // Hands over the record that OpenSet read ahead, by swap and without a copy, before going
        // back to the tape.
        if (have_first_) {
            have_first_ = false;
            record->swap(first_);
            return ERROR_SUCCESS;
        }
        // The end has to be remembered: the tape already stands past the filemark, and another
        // read would run into the next set.
        if (ended_) return ERROR_SUCCESS;
        const DWORD e = tape_.ReadRecord(record, TAPE_RECORD_BYTES);
        if (e == ERROR_FILEMARK_DETECTED || e == ERROR_NO_DATA_DETECTED) {
            ended_ = true;
            record->clear();
            return ERROR_SUCCESS;
        }
        return e;
    }

  private:
    // Ready, variable blocks (records travel at their own size), rewound.
    DWORD Prepare() {
        // The order counts: the unit must be ready before it takes a block size or rewinds.
        // BeginSet, ListSets and OpenSet all start here, so none depends on where the tape was
        // left.
        if (DWORD e = tape_.Ready()) return e;
        if (DWORD e = TapeError(tape_.SetBlockSize(0))) return e;
        return TapeError(tape_.Rewind());
    }

    ScsiTape tape_;
    DWORD records_ = 0;
    std::vector<BYTE> first_;
    bool have_first_ = false;
    bool ended_ = false;
};

DWORD OpenFolderTape(const std::string& folder, std::unique_ptr<Tape>* tape) {
    // Makes the last level of the path only; the parent must exist. A folder that is already there
    // is fine.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Errno();
    const std::string lock = folder + "/" + kLockFile;
    const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Errno();
    int r;
    do {
        // Waits as long as another holder keeps the folder open. flock belongs to the open file,
        // so a second OpenTape on the same folder in this process waits too, and a thread that
        // still holds the first tape would wait for itself.
        r = flock(fd, LOCK_EX);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        // Taken before close, which may change errno.
        const DWORD e = Errno();
        close(fd);
        return e;
    }
    *tape = std::make_unique<FolderTape>(folder, fd);
    return ERROR_SUCCESS;
}

// Writes to a pipe whose reader may have gone: the broken pipe is an error
// of this call, never a signal that ends the process.
bool WriteToPipe(int fd, const BYTE* data, size_t size) {
    sigset_t pipe_signal, old;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // Blocked for this thread alone, so a broken pipe leaves SIGPIPE pending and write fails with
    // EPIPE.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
    const bool ok = WriteAll(fd, data, size);
    if (!ok && errno == EPIPE) {
        const struct timespec none = {0, 0};
        // Takes the pending signal with a zero timeout, so it does not wait. Left pending, it
        // would be delivered as soon as the mask is restored.
        sigtimedwait(&pipe_signal, nullptr, &none);
    }
    // Restores the earlier mask instead of unblocking, so a caller that had SIGPIPE blocked keeps
    // it so.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

// Waits for tar and passes back its exit status.
DWORD EndOfTar(HANDLE tar, DWORD* status) {
    // Close this process's end of the pipe first: tar may be waiting for more input or for room to
    // write, and this wait has no limit. The handle is closed here and must not be used
    // afterwards.
    WaitForProcess(tar, INFINITE);
    const BOOL ok = GetExitCodeProcess(tar, status);
    CloseHandle(tar);
    return ok ? ERROR_SUCCESS : GetLastError();
}

struct BackupArgs {
    std::vector<std::string> folders;
    bool append = false;
    // Kept apart from the text, because an empty label given with /d still passes --label= to tar.
    bool has_label = false;
    std::string label;
};

// Switches ignore case and may stand before or after the folders. The checks for a missing folder
// and a long label come after the loop, once everything is read.
DWORD ParseBackup(const std::vector<std::string>& args, BackupArgs* out) {
    if (args.empty() || _stricmp(args[0].c_str(), "backup") != 0) {
        std::fprintf(stderr, "ntbackup: only \"backup\" is known\n");
        return ERROR_INVALID_PARAMETER;
    }
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (_stricmp(a.c_str(), "/a") == 0) {
            out->append = true;
        } else if (_stricmp(a.c_str(), "/d") == 0) {
            if (i + 1 >= args.size()) {
                std::fprintf(stderr, "ntbackup: /d needs a label\n");
                return ERROR_INVALID_PARAMETER;
            }
            out->has_label = true;
            // Takes the next argument whatever it looks like, so "/d /a" sets the label to /a and
            // does not append. A later /d replaces the label.
            out->label = args[++i];
        } else if (a.size() > 1 && a[0] == '/' && a.find('\\') == std::string::npos) {
            std::fprintf(stderr, "ntbackup: unknown switch %s\n", a.c_str());
            return ERROR_INVALID_PARAMETER;
        } else {
            out->folders.push_back(a);
        }
    }
    if (out->folders.empty()) {
        std::fprintf(stderr, "ntbackup: no folder to back up\n");
        return ERROR_INVALID_PARAMETER;
    }
    if (out->label.size() > kLabelMax) {
        std::fprintf(stderr, "ntbackup: the label is longer than %zu characters\n", kLabelMax);
        return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

}  // namespace

std::string ConfiguredTapeName() {
    HKEY key;
    std::string name;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPlatformKey, 0, KEY_QUERY_VALUE, &key) ==
        ERROR_SUCCESS) {
        char buf[1024];
        DWORD type = 0, size = sizeof buf;
        // A value that is missing, not a string, or too long for the buffer to be read leaves the
        // name empty, and the default folder is used.
        if (RegQueryValueExA(key, kTapeValue, nullptr, &type, reinterpret_cast<BYTE*>(buf),
                             &size) == ERROR_SUCCESS &&
            (type == REG_SZ || type == REG_EXPAND_SZ))
            name.assign(buf, strnlen(buf, size));
        RegCloseKey(key);
    }
    return name.empty() ? HomePath(kDefaultFolder) : name;
}

DWORD OpenTape(const std::string& name, std::unique_ptr<Tape>* tape) {
    std::string which = name.empty() ? ConfiguredTapeName() : name;
    if (which.compare(0, std::strlen(kIscsiScheme), kIscsiScheme) == 0) {
        DWORD error = ERROR_SUCCESS;
        auto unit = MakeIscsiBackend(which, &error, kTapeInitiator);
        if (!unit) return error;
        *tape = std::make_unique<IscsiTape>(std::move(unit));
        return ERROR_SUCCESS;
    }
    // A name without a leading slash is taken relative to the home folder.
    if (which[0] != '/') which = HomePath(which);
    return OpenFolderTape(which, tape);
}

std::string ArchiveLabel(const std::vector<BYTE>& first_record) {
    // The length test comes first, as the type byte at offset 156 exists only in a full header.
    // Records that are short, empty or begin with another header type give an empty label.
    if (first_record.size() < kTarBlock || first_record[kTarTypeFlag] != kVolumeHeaderType)
        return "";
    const char* name = reinterpret_cast<const char*>(first_record.data());
    // The name field is 100 bytes at the start of the header and may fill it without a closing
    // zero, hence the bounded length.
    return std::string(name, strnlen(name, kLabelMax + 1));
}

// Feeds a set to tar's standard input. A nonzero exit of tar is not an error of this call; it goes
// to tar_status for the caller to judge.
DWORD RunTarOnTapeSet(const std::string& tape_name, DWORD number,
                      const std::vector<std::string>& tar_args, DWORD* tar_status) {
    std::unique_ptr<Tape> tape;
    if (DWORD e = OpenTape(tape_name, &tape)) return e;
    if (DWORD e = tape->OpenSet(number)) return e;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return Errno();
    std::vector<std::string> argv{kTarProgram};
    argv.insert(argv.end(), tar_args.begin(), tar_args.end());
    SpawnOptions options;
    options.stdin_fd = fds[0];
    HANDLE tar = SpawnProcess(argv, options);
    // The child has its own copy. While this one stayed open, the pipe would still have a reader
    // after tar ended, and a write could block instead of failing.
    close(fds[0]);
    if (!tar) {
        close(fds[1]);
        return GetLastError();
    }
    DWORD error = ERROR_SUCCESS;
    std::vector<BYTE> record;
    for (;;) {
        if ((error = tape->ReadRecord(&record)) != ERROR_SUCCESS || record.empty()) break;
        // tar may end before the archive's padding: the rest is not needed.
        if (!WriteToPipe(fds[1], record.data(), record.size())) break;
    }
    // Gives tar its end of input; it must come before the wait, or tar and this process could wait
    // for each other.
    close(fds[1]);
    const DWORD ended = EndOfTar(tar, tar_status);
    // A tape error comes first, since tar's own result then rests on a cut-off archive.
    return error != ERROR_SUCCESS ? error : ended;
}

// Writes the set's bytes unchanged to fd, which stays open and belongs to the caller. Unlike in
// RunTarOnTapeSet, a reader that goes away early is an error here, as the copy is then incomplete.
DWORD CopyTapeSet(const std::string& tape_name, DWORD number, int fd) {
    std::unique_ptr<Tape> tape;
    if (DWORD e = OpenTape(tape_name, &tape)) return e;
    if (DWORD e = tape->OpenSet(number)) return e;
    std::vector<BYTE> record;
    for (;;) {
        if (DWORD e = tape->ReadRecord(&record)) return e;
        if (record.empty()) return ERROR_SUCCESS;
        if (!WriteToPipe(fd, record.data(), record.size())) return Errno();
    }
}

DWORD NtbackupCommand(const std::vector<std::string>& args) {
    BackupArgs backup;
    if (DWORD e = ParseBackup(args, &backup)) return e;
    // tar writes to standard output in records of 20 blocks of 512 bytes, 10240 bytes in all.
    std::vector<std::string> argv{kTarProgram, "--create", "--format=gnu", "--blocking-factor=20",
                                  "--file=-"};
    if (backup.has_label) argv.push_back("--label=" + backup.label);
    for (const std::string& folder : backup.folders) {
        TranslatedPath t;
        // Every folder is checked before the tape is opened, so a mistyped one ends the command
        // with the existing sets unchanged.
        DWORD e = TranslateNtPath(folder, &t);
        struct stat st;
        if (e == ERROR_SUCCESS && (!t.exists || stat(t.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
            e = ERROR_PATH_NOT_FOUND;
        if (e != ERROR_SUCCESS) {
            std::fprintf(stderr, "ntbackup: %s is not a folder\n", folder.c_str());
            return e;
        }
        // Each folder goes in under its own name, whatever drive it is on;
        // every name is one argument of its own, never read as an option.
        const size_t cut = t.path.find_last_of('/');
        // For /srv/data this gives --directory=/srv and --add-file=data. For /data the slash is at
        // 0, and the substring would be empty, so the root is named outright.
        argv.push_back("--directory=" + (cut == 0 ? std::string("/") : t.path.substr(0, cut)));
        argv.push_back("--add-file=" + t.path.substr(cut + 1));
    }
    std::unique_ptr<Tape> tape;
    if (DWORD e = OpenTape("", &tape)) {
        std::fprintf(stderr, "ntbackup: the tape %s cannot be opened (error %lu)\n",
                     ConfiguredTapeName().c_str(), static_cast<unsigned long>(e));
        return e;
    }
    if (DWORD e = tape->BeginSet(backup.append)) {
        std::fprintf(stderr, "ntbackup: the tape cannot be positioned (error %lu)\n",
                     static_cast<unsigned long>(e));
        return e;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return Errno();
    SpawnOptions options;
    options.stdout_fd = fds[1];
    HANDLE tar = SpawnProcess(argv, options);
    // While this copy of the write end stayed open, the read loop would not see the end of the
    // data after tar finished.
    close(fds[1]);
    if (!tar) {
        const DWORD e = GetLastError();
        close(fds[0]);
        tape->AbandonSet();
        return e;
    }
    DWORD error = ERROR_SUCCESS;
    std::vector<BYTE> record(TAPE_RECORD_BYTES);
    for (;;) {
        const ssize_t n = ReadFull(fds[0], record.data(), record.size());
        if (n < 0) {
            error = Errno();
            break;
        }
        if (n == 0) break;
        if ((error = tape->WriteRecord(record.data(), static_cast<DWORD>(n))) != ERROR_SUCCESS)
            break;
        // ReadFull stops short only at the end, so this was the last record and no further read is
        // needed.
        if (static_cast<size_t>(n) < record.size()) break;
    }
    // After a read or tape error nobody drains the pipe and tar could block on it, so it is ended
    // before the wait below.
    if (error != ERROR_SUCCESS) TerminateProcess(tar, error);
    close(fds[0]);
    DWORD status = 0;
    // Waits for tar in either case, but keeps an earlier error, which is the cause and not the
    // result of ending tar.
    if (DWORD e = EndOfTar(tar, &status); error == ERROR_SUCCESS) error = e;
    if (error == ERROR_SUCCESS && status != 0) {
        std::fprintf(stderr, "ntbackup: tar ended with status %lu\n",
                     static_cast<unsigned long>(status));
        // A complete-looking stream is not enough: any nonzero status of tar discards the set, and
        // that status becomes the command's result.
        error = status;
    }
    // Comes after tar's status is known, because in a folder this is the step that replaces the
    // old sets.
    if (error == ERROR_SUCCESS) error = tape->EndSet();
    if (error != ERROR_SUCCESS) {
        tape->AbandonSet();
        std::fprintf(stderr, "ntbackup: the backup was not written (error %lu)\n",
                     static_cast<unsigned long>(error));
        return error;
    }
    std::printf("Backup of %zu folder(s)%s written to %s\n", backup.folders.size(),
                backup.append ? " appended" : "", ConfiguredTapeName().c_str());
    std::fflush(stdout);
    return ERROR_SUCCESS;
}
