/*
 * Keeps a volume's configuration record on disk in step with its copy in memory, and stores
 * property files in folders beside it. ReadConfig loads and checks the record. PreCommit puts an
 * intent into a free slot and moves the ledger's space counts; Commit or AbortCommit empties the
 * slot, flushes, and gives back the semaphore count. FlushConfig encodes the record under the
 * volume's lock and replaces the file through a flushed temporary one, so waiting callers can
 * share a write. The volume's lock guards the record, flushLock_ the state of a running write.
 */
#include "hss/mednt.h"

#include <cstring>
#include <new>
#include <vector>

#include "hss/device.h"
#include "hss/volenum.h"
#include "hss/volrow.h"
#include "hss/volset.h"
#include "platform/clock.h"
#include "platform/crt.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/sync.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/hssstatus.h"
#include "tqmisc/llist.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqstring.h"
#include "tqqe/cprop.h"
#include "tqqe/qeupdate.h"

namespace {
constexpr const char* MODULE = "mednt";
constexpr DWORD TRACE_FLUSH = 0x2;
constexpr DWORD TRACE_FILES = 0x2000;
constexpr DWORD TRACE_VOLINFO = 0x400;
constexpr DWORD MEDIA_CHANGED_RETRY_MS = 100;
constexpr char DOCS_FOLDER[] = "DOCS";
constexpr char MODDOCS_FOLDER[] = "MODDOCS";

#define REPORT(status, flags, ...) \
    ErrorPrintf(ErrorThreadRecord(), (status), (flags), 0, MODULE, __LINE__, __VA_ARGS__)

// Does not return. Callers fetch the error code before they report anything, because a report in
// between could change the thread's last error.
[[noreturn]] void FatalNtError(DWORD error, unsigned line) {
    HssFatal(static_cast<LONG>(error), "NT Error", MODULE, line);
}

[[noreturn]] void Assert(const char* text, unsigned line) {
    HssFatal(HSM_ERROR_ASSERT_FAILED, text, MODULE, line);
}

// Both hooks are null unless set. They are atomic because a thread writing a record may read them
// while another thread sets them.
std::atomic<ConfigWriteFault> configWriteFault{nullptr};
std::atomic<FolderFlushFault> folderFlushFault{nullptr};

// Joins the two halves into one number that can be compared and stored: high 1 and low 2 give
// 0x100000002. A zero result is how PreCommit recognises a time that was not set.
ULONGLONG Quad(const FILETIME& t) {
    return static_cast<ULONGLONG>(t.dwHighDateTime) << 32 | t.dwLowDateTime;
}

// Adds a backslash only where the folder does not end in one: "D:\" and "DOCS" give "D:\DOCS",
// "D:\V1" and "DOCS" give "D:\V1\DOCS". An empty folder gives "\DOCS".
std::string Join(const std::string& folder, const char* leaf) {
    if (!folder.empty() && folder.back() == '\\') return folder + leaf;
    return folder + "\\" + leaf;
}

// Closes a handle on every way out.
class HandleGuard {
  public:
    explicit HandleGuard(HANDLE h) : h_(h) {}
    ~HandleGuard() {
        // Both values are tested because Windows calls differ in what they return on failure:
        // CreateFile gives INVALID_HANDLE_VALUE, others give null.
        if (h_ != INVALID_HANDLE_VALUE && h_) CloseHandle(h_);
    }
    // A copy would close the same handle a second time.
    HandleGuard(const HandleGuard&) = delete;
    HandleGuard& operator=(const HandleGuard&) = delete;

  private:
    HANDLE h_;
};

// How one attempt of a record write ended: the failed step and its system
// error, or ERROR_SUCCESS with the bytes written.
struct RecordWrite {
    ConfigWriteStep step = ConfigWriteStep::Position;
    DWORD error = ERROR_SUCCESS;
    DWORD written = 0;
};

// Writes the whole record to temp, flushes it and renames it over path.
RecordWrite WriteRecordFile(const std::string& temp, const std::string& path, const BYTE* bytes,
                            DWORD attempt) {
    // Step names the last step reached, so on an early return it tells the caller which one
    // failed. A short write comes back with error still ERROR_SUCCESS, and the caller has to
    // compare written with VOLCFG_BYTES itself.
    RecordWrite w;
    // Stores the step and error, and answers true only for a real error, so the tests below can
    // record and decide in one expression.
    auto failed = [&](ConfigWriteStep step, DWORD error) {
        w.step = step;
        w.error = error;
        return error != ERROR_SUCCESS;
    };
    // Runs ahead of the real step. With no hook set it records ERROR_SUCCESS and the step goes on;
    // a hook can fail a chosen step on a chosen attempt, for instance only on attempt 0 to
    // exercise the retry.
    auto injected = [&](ConfigWriteStep step) {
        ConfigWriteFault fault = configWriteFault;
        return failed(step, fault ? fault(step, attempt) : ERROR_SUCCESS);
    };
    // A new file stands for the seek to the record's start.
    if (TraceOn(TRACE_FILES)) REPORT(0, ERR_TRACE, "Seek volcfg file to beginning");
    if (injected(ConfigWriteStep::Position)) return w;
    {
        // CREATE_ALWAYS empties a temporary file left by an interrupted write. The inner block
        // closes the handle before the rename, which would fail while this handle, opened without
        // delete sharing, was still open.
        HANDLE h = CreateFileA(temp.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE && failed(ConfigWriteStep::Position, GetLastError()))
            return w;
        HandleGuard guard(h);
        if (TraceOn(TRACE_FILES))
            REPORT(0, ERR_TRACE, "Write %d (0x%x) bytes to volcfg file",
                   static_cast<int>(VOLCFG_BYTES), static_cast<unsigned>(VOLCFG_BYTES));
        if (injected(ConfigWriteStep::Write)) return w;
        if (!WriteFile(h, bytes, VOLCFG_BYTES, &w.written, nullptr) &&
            failed(ConfigWriteStep::Write, GetLastError()))
            return w;
        if (w.written != VOLCFG_BYTES) return w;
        if (TraceOn(TRACE_FILES)) REPORT(0, ERR_TRACE, "FlushFileBuffers to volcfg file");
        if (injected(ConfigWriteStep::Flush)) return w;
        // Flush point 3: the new record is whole on disk before it replaces the old.
        if (!FlushFileBuffers(h) && failed(ConfigWriteStep::Flush, GetLastError())) return w;
    }
    // Flush point 4: rename over the record, then flush the folder.
    if (injected(ConfigWriteStep::Replace)) return w;
    // The rename swaps the whole file at once, so a reader finds either the old record or the new
    // one, not a mixture. If it fails, the old record is still in its place.
    if (!MoveFileExA(temp.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        failed(ConfigWriteStep::Replace, GetLastError());
    return w;
}
}  // namespace

// An injected error is put into the thread's last error, so callers read GetLastError the same way
// whether the failure was injected or real.
BOOL FlushVolumeFolder(const std::string& folder) {
    if (FolderFlushFault fault = folderFlushFault)
        if (DWORD error = fault(folder.c_str())) {
            SetLastError(error);
            return FALSE;
        }
    return FlushFolder(folder.c_str());
}

// Upper case without leading zeros: 0x2D gives "2D". The longest result is eight digits and the
// terminator, which fits the buffer.
std::string ShortNameToHex(DWORD n) {
    char text[12];
    snprintf(text, sizeof text, "%X", n);
    return text;
}

// Splits a document number over two folder levels. Bits 0, 2, 4, 7, 10, 13 and 16 are packed into
// a, bits 1, 3, 5, 8, 11, 14 and 17 into b, so neither exceeds 0x7F. The other bits are ignored,
// and numbers that differ only in those share a folder. Changing a mask would make existing files
// unfindable.
void DocumentFolderNumbers(DWORD n, DWORD* a, DWORD* b) {
    constexpr DWORD A_MASK = 0x12495;
    constexpr DWORD B_MASK = 0x2492A;
    *a = 0;
    *b = 0;
    int aBit = 0, bBit = 0;
    // For n = 0x2D, bits 0, 2, 3 and 5 are set. Bits 0 and 2 become bits 0 and 1 of a, giving 3;
    // bits 3 and 5 become bits 1 and 2 of b, giving 6. The test for bit < 32 comes first, since
    // shifting by 32 is undefined.
    for (int bit = 0; bit < 32 && (n >> bit) != 0; ++bit) {
        // The target position advances for a zero bit too, so a source bit lands in the same place
        // whatever the other bits are.
        DWORD set = (n >> bit) & 1;
        if (A_MASK & (1u << bit))
            *a |= set << aBit++;
        else if (B_MASK & (1u << bit))
            *b |= set << bBit++;
    }
}

MediaNT::MediaNT(const char* name, VolumeSet* volumeSet, const SpaceRecord& space,
                 DWORD lastImageNumber, const FILETIME& tlm, BOOL addToList)
    : Media(name, volumeSet, space, lastImageNumber, tlm, addToList) {
    format_ = VOLUME_FORMAT_NT;
}

MediaNT::~MediaNT() {
    // A volume whose changes have not been written may not be destroyed: the process ends here.
    // Flush first, or go through DiscardVolume.
    if (pendingConfigChanges_ != 0) Assert("Destroying volume with stale log file", __LINE__);
    // Neither handle need exist: the semaphore is made by the first successful ReadConfig, the
    // event by the first record write.
    if (commitSemaphore_ && !CloseHandle(commitSemaphore_)) FatalNtError(GetLastError(), __LINE__);
    if (roundDone_ && !CloseHandle(roundDone_)) FatalNtError(GetLastError(), __LINE__);
}

void SetConfigWriteFault(ConfigWriteFault fault) {
    configWriteFault = fault;
}

void SetFolderFlushFault(FolderFlushFault fault) {
    folderFlushFault = fault;
}

// Lock-free, as the Volume form: ledgers call it under their own lock.
void MediaNT::MarkChanged() {
    ++pendingConfigChanges_;
    Media::MarkChanged();
}

void MediaNT::SetTimeLastModified(const FILETIME& time) {
    // The time is part of the record, so setting it leaves a write pending even when nothing else
    // changed.
    ++pendingConfigChanges_;
    Volume::SetTimeLastModified(time);
}

void MediaNT::SetRootFolder(const char* folder) {
    CriticalSectionGuard hold(LockSection());
    SetVolumeConfigText(rootFolder_, sizeof rootFolder_, folder);
}

std::string MediaNT::GetRootPath() const {
    // A volume without a drive has no device name to put in front, and the result is then the root
    // folder alone.
    Device* drive = GetDevice();
    std::string path = drive ? drive->GetName() : "";
    return path + rootFolder_;
}

std::string MediaNT::ConfigPath() const {
    return Join(GetRootPath(), VOLCFG_FILE_NAME);
}

std::string MediaNT::GetDocsPath(BOOL modified) const {
    return Join(GetRootPath(), modified ? MODDOCS_FOLDER : DOCS_FOLDER);
}

// Callers must look at both results. *invalid turns FALSE only after the last check, while the
// return value can be 0 for a record that was missing or cut short. When opening, reading or the
// write test fails, record_ is dropped; when the contents are refused, the decoded record stays.
LONG MediaNT::ReadConfig(BOOL create, BOOL* invalid, BOOL backupExpected, BOOL recovery) {
    CriticalSectionGuard hold(LockSection());
    // On every way out, under the lock: the accessors' copies follow the record.
    struct Mirror {
        MediaNT* volume;
        ~Mirror() { volume->MirrorRecord(); }
    } mirror{this};
    *invalid = TRUE;
    // The new record is allocated before the old one is let go, so running out of memory leaves
    // the previous record in place.
    std::unique_ptr<VolumeConfig> fresh(new (std::nothrow) VolumeConfig);
    if (!fresh) {
        REPORT(HSM_ERROR_NO_MEMORY, ERR_ALL, "volcfg header");
        return HSM_ERROR_NO_MEMORY;
    }
    record_ = std::move(fresh);

    if (Device* drive = GetDevice()) {
        // The folder part goes back into the volume: its documents live there.
        std::string folder;
        // This comes before ConfigPath, which builds the file's path from rootFolder_. An empty
        // result leaves the root folder as it was.
        AppendVolumeFolder(&folder, drive, volumeSet_, name_);
        if (!folder.empty()) SetVolumeConfigText(rootFolder_, sizeof rootFolder_, folder.c_str());
    }
    std::string path = ConfigPath();
    // Has to be asked before the open, since OPEN_ALWAYS creates the file and the answer would
    // then be yes in either case.
    bool existed = GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
    // Write access is requested although nothing is written through this handle, so a read-only
    // file is turned down here already.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        REPORT(HSM_ERROR_VOLUME_NOT_FOUND, ERR_ALL, "Unable to open the config file for volume %s",
               name_);
        REPORT(static_cast<LONG>(error), ERR_ALL, "NT Error");
        record_.reset();
        return static_cast<LONG>(error);
    }
    BYTE bytes[VOLCFG_BYTES];
    DWORD got = 0;
    BOOL read = ReadFile(h, bytes, VOLCFG_BYTES, &got, nullptr);
    // Fetched before CloseHandle, which could replace the thread's last error.
    DWORD readError = read ? ERROR_SUCCESS : GetLastError();
    // The record is replaced by rename at every flush, so no handle is kept.
    CloseHandle(h);
    // Reached with existed false when the open has just created the file. Its folder entry must be
    // on disk as well, or the file could vanish in a crash.
    if (!existed && !FlushFolder(GetRootPath().c_str())) FatalNtError(GetLastError(), __LINE__);
    if (!read) {
        REPORT(HSM_ERROR_IO_FAILURE, ERR_ALL, "Unable to read the config file for volume %s",
               name_);
        record_.reset();
        return static_cast<LONG>(readError);
    }
    // From here on TakeRound accepts the volume, even if a check below refuses the record.
    configOpen_ = true;
    if (got < VOLCFG_BYTES) {
        // A new or cut record: what a flush writes before preparation fills
        // it must still be a record this volume's next read accepts.
        NewRecord(backupExpected);
        REPORT(HSM_ERROR_IO_FAILURE, ERR_ALL, "Config file for volume %s only contained %d bytes",
               name_, static_cast<int>(got));
        // Success is returned with *invalid still TRUE: the file can be written, but its record
        // has yet to be prepared. No semaphore is set up on this path.
        return 0;
    }
    DecodeVolumeConfig(bytes, record_.get());
    switch (CheckVolumeConfig(*record_)) {
        case VolumeConfigFault::StampMismatch:
            REPORT(HSM_ERROR_VOLCFG_INVALID, ERR_ALL, "Volume %s has an internal tlm mismatch",
                   name_);
            return HSM_ERROR_VOLCFG_INVALID;
        case VolumeConfigFault::Revision:
            REPORT(HSM_ERROR_VOLCFG_INVALID, ERR_ALL, "Volume %s has an unsupported rev", name_);
            return HSM_ERROR_VOLCFG_INVALID;
        case VolumeConfigFault::None:
            break;
    }
    bool backup = (record_->flags & VOLCFG_FLAG_BACKUP) != 0;
    // Recovery lets an unexpected backup through. The opposite case below, an ordinary record
    // where a backup is required, is refused in recovery too.
    if (backup && !backupExpected && !recovery) {
        REPORT(HSM_ERROR_VOLCFG_INVALID, ERR_ALL, "Backup copy of volume %s found", name_);
        return HSM_ERROR_VOLCFG_INVALID;
    }
    if (!backup && backupExpected) {
        REPORT(HSM_ERROR_VOLCFG_INVALID, ERR_ALL, "Backup copy of volume %s required", name_);
        return HSM_ERROR_VOLCFG_INVALID;
    }
    // Recovery accepts a record that carries other names. Otherwise both names must match, without
    // regard to case.
    if (!recovery) {
        if (_stricmp(record_->volumeName, name_) != 0) {
            REPORT(HSM_ERROR_VOLCFG_INVALID, ERR_ALL, "Volume %s has name %s in config file", name_,
                   record_->volumeName);
            return HSM_ERROR_VOLCFG_INVALID;
        }
        if (_stricmp(record_->volsetName, GetVolsetName()) != 0) {
            REPORT(HSM_ERROR_VOLCFG_INVALID, ERR_ALL,
                   "Volume %s in volset %s has volset name %s in config file", name_,
                   GetVolsetName(), record_->volsetName);
            return HSM_ERROR_VOLCFG_INVALID;
        }
    }
    // Write test; the same name is the temporary record of every flush.
    std::string test = path;
    // Raises the last character of the path by one, which gives a neighbouring name in the same
    // folder. WriteRound derives its temporary name the same way, so both places must change
    // together.
    test.back() = static_cast<char>(test.back() + 1);
    // Clears away what an interrupted write may have left. The result is ignored because usually
    // there is nothing to delete.
    DeleteFileA(test.c_str());
    HANDLE t = CreateFileA(test.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    // The tests stop at the first failure, so GetLastError belongs to the step that failed. A
    // volume that can be read but not written is treated as not open.
    if (t == INVALID_HANDLE_VALUE || !CloseHandle(t) || !DeleteFileA(test.c_str())) {
        DWORD error = GetLastError();
        REPORT(static_cast<LONG>(error), ERR_ALL, "Volume %s in volset %s could not be written to",
               name_, GetVolsetName());
        REPORT(static_cast<LONG>(error), ERR_ALL, "NT Error");
        configOpen_ = false;
        record_.reset();
        return static_cast<LONG>(error);
    }
    // Done last, so that a refused record does not change how many commits may run.
    SyncCommitSemaphore();
    *invalid = FALSE;
    return 0;
}

// What one record write takes from the volume under its lock: the record's
// bytes, the changes they hold, and the folders to flush before them.
struct MediaNT::RecordRound {
    BYTE bytes[VOLCFG_BYTES];
    // Pending is the number of changes to take off once the bytes are on disk. Counted is the
    // running total at the same moment, which FlushConfig compares with the totals its callers
    // wait for.
    DWORD pending = 0;
    ULONGLONG counted = 0;
    // Folders, path and device name are copies, so the write can go on after the volume's lock is
    // left and others change the originals.
    std::vector<std::string> folders;
    std::string path;
    std::string device;
};

// Call it after moving a file into a folder and before the change that relies on the move is
// flushed. It counts no change itself, so the folder waits until some pending change brings about
// a write. A folder already in the list is not added again.
void MediaNT::FlushFolderBeforeRecord(const std::string& folder) {
    CriticalSectionGuard hold(LockSection());
    for (const std::string& f : foldersToFlush_)
        if (f == folder) return;
    foldersToFlush_.push_back(folder);
}

// The caller holds the volume's lock and has set writing_, so one round is taken at a time.
// Everything the write needs is copied here, and the volume may change again as soon as the lock
// is left.
void MediaNT::TakeRound(RecordRound* round, const FILETIME* time) {
    if (!configOpen_ || !record_)
        HssFatal(HSM_ERROR_ASSERT_FAILED, "invalid volcfg handle", MODULE, __LINE__);
    // The pending count first: a change counted after it stays pending.
    round->pending = pendingConfigChanges_.load();
    round->counted = pendingConfigChanges_.Counted();
    // UTC, not local time: a clock change must not make the record look
    // older than the database row written after it.
    FILETIME now;
    if (time)
        now = *time;
    else
        GetSystemTimeAsFileTime(&now);
    StoreTimeLastModified(now);
    // Both stamps get the same value, since ReadConfig refuses a record in which they disagree.
    record_->stamp = record_->stampCopy = Quad(now);
    // The ledger holds the live counts; the record's own are brought up to date here, just before
    // encoding.
    ledger_->GetCounts(&record_->space);
    if (TraceOn(TRACE_FLUSH))
        REPORT(0, ERR_TRACE, "Flushing (%d,%d) commits on volume %s. Free space (%d,%d)",
               static_cast<int>(round->pending), static_cast<int>(record_->openIntents), name_,
               static_cast<int>(ledger_->Deleted()->High()),
               static_cast<int>(ledger_->Deleted()->Low()));
    if (TraceOn(TRACE_LEDGER))
        REPORT(0, ERR_TRACE, "%s commit: Ungroomed %d, Dirty %d, Clean %d, Deleted %d", name_,
               static_cast<int>(record_->space.ungroomedBoth.Low()),
               static_cast<int>(record_->space.groomedDirty.Low()),
               static_cast<int>(record_->space.groomedClean.Low()),
               static_cast<int>(record_->space.deleted.Low()));
    EncodeVolumeConfig(*record_, round->bytes);
    // Moves into document folders first; then MODDOCS, whose entries of the
    // modify files a filled slot names must be durable before the slot is.
    round->folders.swap(foldersToFlush_);
    foldersToFlush_.clear();
    // The flag is cleared in the same hold of the lock that encodes the slots. A slot filled later
    // sets it again and has the folder flushed with the next round.
    if (slotFilled_) round->folders.push_back(GetDocsPath(TRUE));
    slotFilled_ = false;
    round->path = ConfigPath();
    round->device = GetDevice() ? GetDevice()->GetName() : "";
}

// Works from the round alone and takes no volume lock, so FlushConfig may call it with the lock
// left. A failure that remains after the retries ends the process.
void MediaNT::WriteRound(RecordRound* round) {
    // Folders go before the record: a record that names a file must not reach the disk ahead of
    // that file's folder entry. If a folder cannot be flushed, the record is not written.
    for (const std::string& folder : round->folders)
        if (!FlushVolumeFolder(folder)) {
            const DWORD error = GetLastError();
            REPORT(static_cast<LONG>(error), ERR_ALL,
                   "Unable to flush folder %s of volume %s before its config file", folder.c_str(),
                   name_);
            FatalNtError(error, __LINE__);
        }
    std::string temp = round->path;
    temp.back() = static_cast<char>(temp.back() + 1);
    DWORD retries = Settings::Debug::MediaChangedRetries.GetNumber();
    const char* device = round->device.c_str();
    RecordWrite w;
    for (DWORD attempt = 0;; ++attempt) {
        w = WriteRecordFile(temp, round->path, round->bytes, attempt);
        // Only ERROR_MEDIA_CHANGED is tried again. A setting of 3 allows four attempts, and 0
        // allows one. Each attempt starts over with a new temporary file.
        if (w.error != ERROR_MEDIA_CHANGED || retries == 0) break;
        --retries;
        REPORT(static_cast<LONG>(w.error), ERR_ALL,
               "Retrying NT Error from writing config file for volume %s in device %s", name_,
               device);
        Sleep(MEDIA_CHANGED_RETRY_MS);
    }
    if (w.error != ERROR_SUCCESS) {
        switch (w.step) {
            case ConfigWriteStep::Position:
                REPORT(HSM_ERROR_WIN32, ERR_ALL, "Unable to position the config file for volume %s",
                       name_);
                break;
            case ConfigWriteStep::Flush:
                REPORT(static_cast<LONG>(w.error), ERR_ALL,
                       "Unable to flush buffers of config file for volume %s in device %s", name_,
                       device);
                break;
            case ConfigWriteStep::Write:
            case ConfigWriteStep::Replace:  // the record takes its place: the write itself
                REPORT(static_cast<LONG>(w.error), ERR_ALL,
                       "Unable to write config file for volume %s in device %s", name_, device);
                break;
        }
        // The old record is still in place on disk at this point, so the next start finds the last
        // complete state.
        FatalNtError(w.error, __LINE__);
    }
    // A short write carries no system error, so it passes the test above and must be caught by its
    // length.
    if (w.written != VOLCFG_BYTES) HssFatal(HSM_ERROR_IO_FAILURE, "volcfgfile", MODULE, __LINE__);
}

// Returns once the changes counted before the call are on disk. If a write with changes 1 to 5 is
// running and two callers wait for 6 and 7, the first to wake writes a record that holds both. The
// other then finds changesDurable_ at 7 and returns without writing.
LONG MediaNT::FlushConfig(BOOL close, const FILETIME* time) {
    Sleep(0);
    CriticalSectionGuard hold(LockSection());
    // Only a caller that took the lock here may leave it while a write runs;
    // closing and a given time keep it, so nothing comes between.
    const bool shared = !close && !time && LockCount() == 1;
    // Read under the lock, so it covers the changes the caller made before the call.
    const ULONGLONG target = pendingConfigChanges_.Counted();
    for (;;) {
        CriticalSectionGuard state(flushLock_.Section());
        // Callers that close or give a time skip this test and go by the pending count instead.
        if (shared && changesDurable_ >= target) break;
        if (writing_) {
            // A write under way may have begun before this call's changes:
            // the next one takes them (its writer may be this caller).
            state.Leave();
            if (shared) LeaveCriticalSection(LockSection());
            // The event is manual-reset and stays set after a write, so a writer that finishes
            // between the Leave above and this wait is not missed.
            if (WaitForSingleObject(roundDone_, INFINITE) != WAIT_OBJECT_0)
                FatalNtError(GetLastError(), __LINE__);
            if (shared) EnterCriticalSection(LockSection());
            // Waking proves only that some write ended, so the totals and writing_ are looked at
            // afresh.
            continue;
        }
        // Nothing is left to write. A time given by the caller is not stored in this case, but a
        // close still takes effect below.
        if (pendingConfigChanges_ == 0) break;
        // Setting the flag and preparing the event happen under one hold of flushLock_. Whoever
        // sees writing_ true therefore finds an event that exists and has been reset.
        writing_ = true;
        if (!roundDone_ && !(roundDone_ = CreateEventA(nullptr, TRUE, FALSE, nullptr)))
            FatalNtError(GetLastError(), __LINE__);
        if (!ResetEvent(roundDone_)) FatalNtError(GetLastError(), __LINE__);
        state.Leave();
        RecordRound round;
        TakeRound(&round, time);
        // Changes made while the lock is left wait for the next write.
        if (shared) LeaveCriticalSection(LockSection());
        WriteRound(&round);
        {
            CriticalSectionGuard done(flushLock_.Section());
            // Takes off the round's changes alone; those counted during the write stay pending for
            // the next one.
            pendingConfigChanges_.Written(round.pending);
            if (round.counted > changesDurable_) changesDurable_ = round.counted;
            writing_ = false;
            // Signalled after writing_ is cleared and within the same hold, so a woken caller does
            // not see the finished write as still running.
            if (!SetEvent(roundDone_)) FatalNtError(GetLastError(), __LINE__);
        }
        // Taken back because the guard at the top leaves the lock once on return.
        if (shared) EnterCriticalSection(LockSection());
        break;
    }
    // Closing keeps record_ in memory, but TakeRound refuses the volume until ReadConfig opens it
    // again.
    if (close) {
        if (TraceOn(TRACE_FILES)) REPORT(0, ERR_TRACE, "Closing volcfg file");
        configOpen_ = false;
        state_ = VOLUME_STATE_IN_DRIVE;
    }
    return 0;
}

// Moves the ledger's counts and the document count as the intent asks, under the volume's lock.
// Sizes that do not fit the intent end the process before any count is touched. UndoIntent must
// reverse what is done here, so a change in one needs its counterpart in the other.
void MediaNT::ApplyIntent(DWORD intent, const IntentSlot& slot, WORD flags) {
    uquad a = uquad(0, slot.oldAllocated);
    uquad b = uquad(0, slot.newAllocated);
    auto check = [](bool ok, const char* text, unsigned line) {
        if (!ok) HssFatal(HSM_ERROR_ASSERT_FAILED, text, MODULE, line);
    };
    switch (intent) {
        case IntentCreate:
        case IntentCreateClean:
            // Checked ahead of the subtraction, which on unsigned numbers would wrap for a
            // shrinking document.
            check(b >= a, "allocating less", __LINE__);
            check(b > uquad(), "zero size", __LINE__);
            ledger_->Allocate(b - a);
            // Growing a document does not count it again: 0 to 4096 allocates 4096 and adds one
            // document, 4096 to 12288 allocates 8192 and adds none.
            if (slot.oldAllocated == 0) ++record_->documentCount;
            break;
        case IntentRead:
        case IntentWrite:
            check(b > uquad(), "zero size", __LINE__);
            ledger_->Reference(a, b, flags);
            break;
        case IntentDelete:
            check(b == uquad(), "nonzero delete", __LINE__);
            ledger_->Delete(a, flags);
            // Stays at zero instead of wrapping to the largest number.
            if (record_->documentCount > 0) --record_->documentCount;
            break;
        case IntentGroom:
            check(b == a, "groom different sizes", __LINE__);
            check(b > uquad(), "zero size", __LINE__);
            ledger_->Groom(a, flags);
            break;
        case IntentClean:
            check(b == a, "clean different sizes", __LINE__);
            check(b > uquad(), "zero size", __LINE__);
            ledger_->Clean(a, flags);
            break;
        default:
            HssFatal(HSM_ERROR_BAD_INPUT, "intent", MODULE, __LINE__);
    }
}

// On success one slot and one semaphore count belong to this id until Commit or AbortCommit is
// called with it. On a timeout nothing has been taken and neither may be called. The slot is
// filled in memory only; the next FlushConfig puts it on disk.
LONG MediaNT::PreCommit(DWORD intent, const Uuid& id, DWORD shortName, uquad oldBytes,
                        uquad newBytes, DWORD oldAllocated, DWORD newAllocated, FILETIME tlm,
                        FILETIME tla, WORD flags) {
    if (Quad(tla) == 0) HssFatal(HSM_ERROR_ASSERT_FAILED, "zero tla", MODULE, __LINE__);
    if (Quad(tlm) == 0) HssFatal(HSM_ERROR_ASSERT_FAILED, "zero tlm", MODULE, __LINE__);
    if (!commitSemaphore_)
        HssFatal(HSM_ERROR_ASSERT_FAILED, "precommit but not mounted", MODULE, __LINE__);
    // Waited for before the lock is taken. Commit needs the lock to empty a slot, so waiting
    // inside it would hold up the very calls that end the wait.
    DWORD wait = WaitForSingleObject(commitSemaphore_, COMMIT_WAIT_MS);
    if (wait == WAIT_TIMEOUT) {
        // Only this transaction fails: 22 stalled commits are no reason to
        // end every other session.
        REPORT(static_cast<LONG>(ERROR_TIMEOUT), ERR_ALL, "No free intent slot on volume %s",
               name_);
        return static_cast<LONG>(ERROR_TIMEOUT);
    }
    if (wait != WAIT_OBJECT_0) FatalNtError(wait == WAIT_FAILED ? GetLastError() : wait, __LINE__);
    bool runCorrect = false;
    {
        CriticalSectionGuard hold(LockSection());
        if (state_ != VOLUME_STATE_MOUNTED || !record_)
            HssFatal(HSM_ERROR_ASSERT_FAILED, "precommit but not mounted", MODULE, __LINE__);
        // The semaphore count just taken stands for one empty slot. Finding none means that the
        // counts and the record have drifted apart.
        int index = FindFreeIntentSlot(*record_);
        if (index < 0) HssFatal(HSM_ERROR_ASSERT_FAILED, "commit semaphore", MODULE, __LINE__);
        ++record_->openIntents;
        IntentSlot& slot = record_->slots[index];
        // Wipes what an earlier intent left, so fields not set below start at their defaults.
        slot = IntentSlot{};
        slot.intent = intent;
        std::memcpy(slot.documentId, id.Data(), sizeof slot.documentId);
        slot.shortName = shortName;
        slot.oldBytes = oldBytes;
        slot.newBytes = newBytes;
        slot.oldAllocated = oldAllocated;
        slot.newAllocated = newAllocated;
        slot.tlm = Quad(tlm);
        slot.tla = Quad(tla);
        // The countdown starts at 10, so calls 10, 20, 30 and so on correct the free space, before
        // this intent's own counts are moved.
        if (--freeSpaceCountdown_ == 0) {
            freeSpaceCountdown_ = 10;
            runCorrect = true;
        }
        if (runCorrect) ledger_->CorrectFreeSpace();
        // Follows the semaphore counts taken, so that SyncCommitSemaphore can compare them with
        // the used slots at the next mount.
        ++slotsHeld_;
        slotFilled_ = true;
        ApplyIntent(intent, slot, flags);
        MirrorRecord();
        // Counted before the lock is left, so a record write sees the slot, the moved counts and
        // the pending change together.
        MarkChanged();
    }
    return 0;
}

LONG MediaNT::Commit(const Uuid& id) {
    {
        // The block ends ahead of the flush, so that FlushConfig can leave the lock while it
        // writes and commits from several threads can share one write.
        CriticalSectionGuard hold(LockSection());
        int index = record_ ? FindIntentSlot(*record_, id.Data()) : -1;
        if (index < 0) HssFatal(HSM_ERROR_INCONSISTENCY, "commit recs", MODULE, __LINE__);
        record_->slots[index] = IntentSlot{};
        --record_->openIntents;
        --slotsHeld_;
        // PreCommit has already moved the space and document counts, so what changes here is the
        // slot and the number of open intents.
        ++pendingConfigChanges_;
    }
    // The slot is free on disk before another transaction can take it, so a
    // replay never repeats a finished change over newer data.
    FlushConfig(FALSE, nullptr);
    if (!ReleaseSemaphore(commitSemaphore_, 1, nullptr)) FatalNtError(GetLastError(), __LINE__);
    return 0;
}

// Reverses ApplyIntent for one slot. The slot does not store the flags, so the caller must pass
// those given to PreCommit; others would put the space back into the wrong counter.
void MediaNT::UndoIntent(const IntentSlot& slot, WORD flags) {
    const uquad a = uquad(0, slot.oldAllocated);
    const uquad b = uquad(0, slot.newAllocated);
    // The counter a copy of these flags is counted in.
    auto held = [flags](SpaceRecord& r) -> uquad& {
        // Without the groomed flag the dirty flag does not matter. With it, a dirty copy counts as
        // groomedDirty and any other as groomedClean.
        if (!(flags & COPY_FLAG_GROOMED)) return r.ungroomedBoth;
        return (flags & COPY_FLAG_DIRTY) ? r.groomedDirty : r.groomedClean;
    };
    // What the move added comes off first, then what it took goes back.
    SpaceRecord added, taken;
    switch (slot.intent) {
        case IntentCreate:
        case IntentCreateClean:
            // For a new document of 4096, ungroomedBoth loses 4096, deleted gets it back, and the
            // document count drops by one. Growth from 4096 to 12288 gives back 8192 and leaves
            // the document count alone.
            added.ungroomedBoth = b - a;
            taken.deleted = b - a;
            if (slot.oldAllocated == 0 && record_->documentCount > 0) --record_->documentCount;
            break;
        case IntentRead:
        case IntentWrite:
            // A groomed dirty copy that went from 4096 to 8192 loses 8192 from ungroomedBoth and
            // gets 4096 back in groomedDirty. An ungroomed copy of unchanged size has nothing to
            // give back.
            added.ungroomedBoth = b;
            if (flags & COPY_FLAG_GROOMED)
                held(taken) = a;
            else if (a == b)
                return;
            else
                taken.ungroomedBoth = a;
            break;
        case IntentDelete:
            added.deleted = a;
            held(taken) = a;
            ++record_->documentCount;
            break;
        case IntentGroom:
            // The groom moved an ungroomed copy by its dirty flag alone.
            (flags & COPY_FLAG_DIRTY ? added.groomedDirty : added.groomedClean) = a;
            taken.ungroomedBoth = a;
            break;
        case IntentClean:
            // A clean counts as a move only for a copy that was both groomed and dirty. For other
            // flags the ledger is left as it is.
            if ((flags & (COPY_FLAG_DIRTY | COPY_FLAG_GROOMED)) !=
                (COPY_FLAG_DIRTY | COPY_FLAG_GROOMED))
                return;
            added.groomedClean = a;
            taken.groomedDirty = a;
            break;
        default:
            HssFatal(HSM_ERROR_BAD_INPUT, "intent", MODULE, __LINE__);
    }
    ledger_->Subtract(added, FALSE);
    ledger_->Add(taken, FALSE);
}

LONG MediaNT::AbortCommit(const Uuid& id, WORD flags) {
    {
        CriticalSectionGuard hold(LockSection());
        int index = record_ ? FindIntentSlot(*record_, id.Data()) : -1;
        if (index < 0) HssFatal(HSM_ERROR_INCONSISTENCY, "abort recs", MODULE, __LINE__);
        // Must run before the slot is wiped, since the sizes to give back are read from it.
        UndoIntent(record_->slots[index], flags);
        record_->slots[index] = IntentSlot{};
        --record_->openIntents;
        --slotsHeld_;
        MirrorRecord();
        MarkChanged();
    }
    // As after a commit: free on disk before another transaction takes it,
    // so a replay never redoes the change that was given up. A failed write
    // stays pending for the next flush and is returned.
    const LONG status = FlushConfig(FALSE, nullptr);
    if (!ReleaseSemaphore(commitSemaphore_, 1, nullptr)) FatalNtError(GetLastError(), __LINE__);
    return status;
}

// Adding and storing happen under one hold of the lock, so two callers cannot get the same number.
// VOLCFG_NO_IMAGE is reserved and ends the process when reached. Without a record the number is
// still kept in the volume.
DWORD MediaNT::NextImageNumber() {
    CriticalSectionGuard hold(LockSection());
    DWORD next = lastImageNumber_ + 1;
    if (next == VOLCFG_NO_IMAGE) Assert("imguid wrapped", __LINE__);
    lastImageNumber_ = next;
    if (record_) record_->lastImageNumber = next;
    MarkChanged();
    return next;
}

// Here n is the last number used, so the next call of NextImageNumber hands out n + 1.
void MediaNT::SetImageNumber(DWORD n) {
    CriticalSectionGuard hold(LockSection());
    if (n == VOLCFG_NO_IMAGE) Assert("imguid wrapped", __LINE__);
    lastImageNumber_ = n;
    if (record_) record_->lastImageNumber = n;
    MarkChanged();
}

void MediaNT::SetDocumentCount(DWORD n) {
    CriticalSectionGuard hold(LockSection());
    // Without a record the number has nowhere to go: MirrorRecord then sets the accessors' copy to
    // 0.
    if (record_) record_->documentCount = n;
    MirrorRecord();
    MarkChanged();
}

// Runs under the volume's lock and makes the counts taken equal the slots in use. With 3 used
// slots a new semaphore starts at VOLCFG_SLOTS - 3. If 3 counts are held and the record read now
// has 1 used slot, 2 are released; if it has 5, 2 more are taken without waiting.
void MediaNT::SyncCommitSemaphore() {
    // Used slots wait for replay and hold their counts; each replay's commit
    // gives its count back.
    DWORD used = 0;
    if (record_)
        for (const IntentSlot& s : record_->slots) used += s.intent != IntentNone ? 1 : 0;
    if (!commitSemaphore_) {
        commitSemaphore_ = CreateSemaphoreA(nullptr, static_cast<LONG>(VOLCFG_SLOTS - used),
                                            VOLCFG_SLOTS, nullptr);
        if (!commitSemaphore_) FatalNtError(GetLastError(), __LINE__);
        slotsHeld_ = used;
        return;
    }
    // The semaphore outlives the mount: no transaction is between its
    // pre-commit and commit while the volume is not mounted.
    for (; slotsHeld_ < used; ++slotsHeld_)
        if (WaitForSingleObject(commitSemaphore_, 0) != WAIT_OBJECT_0)
            Assert("commit semaphore", __LINE__);
    if (slotsHeld_ > used) {
        if (!ReleaseSemaphore(commitSemaphore_, static_cast<LONG>(slotsHeld_ - used), nullptr))
            FatalNtError(GetLastError(), __LINE__);
        slotsHeld_ = used;
    }
}

// A semaphore cannot be asked for its count, so it is emptied without waiting and refilled by the
// same amount. A PreCommit that arrives meanwhile waits until the refill. The answer may be out of
// date once it is returned.
DWORD MediaNT::FreeCommitCounts() {
    CriticalSectionGuard hold(LockSection());
    if (!commitSemaphore_) return 0;
    DWORD free = 0;
    while (free <= VOLCFG_SLOTS && WaitForSingleObject(commitSemaphore_, 0) == WAIT_OBJECT_0)
        ++free;
    if (free && !ReleaseSemaphore(commitSemaphore_, static_cast<LONG>(free), nullptr))
        FatalNtError(GetLastError(), __LINE__);
    return free;
}

// Call it under the lock after record_ or its flags or document count change. With no record the
// copies become FALSE and 0.
void MediaNT::MirrorRecord() {
    backupCopy_ = record_ && (record_->flags & VOLCFG_FLAG_BACKUP) != 0;
    documentCount_ = record_ ? record_->documentCount : 0;
}

// Overwrites the existing record object, so record_ must not be null. The root folder must be
// settled first, as it is copied from the volume.
void MediaNT::NewRecord(BOOL backup) {
    *record_ = VolumeConfig{};
    SetVolumeConfigText(record_->volumeName, sizeof record_->volumeName, name_);
    SetVolumeConfigText(record_->volsetName, sizeof record_->volsetName, GetVolsetName());
    SetVolumeConfigText(record_->rootFolder, sizeof record_->rootFolder, rootFolder_);
    record_->serialNumber = serialNumber_;
    if (backup) record_->flags |= VOLCFG_FLAG_BACKUP;
}

BOOL MediaNT::GetConfig(VolumeConfig* out) {
    CriticalSectionGuard hold(LockSection());
    // FALSE leaves *out untouched. The space counts in the copy are those the record holds;
    // TakeRound refreshes them from the ledger, this call does not.
    if (!record_) return FALSE;
    *out = *record_;
    return TRUE;
}

// The result is relative to the documents folder: n = 0x2D gives "\3\6". The longest, "\7F\7F",
// takes 7 bytes with its terminator. If creating the first level fails, out holds that level
// alone.
LONG MediaNT::GetDocumentPath(DWORD n, char* out, std::size_t outSize, BOOL create) {
    DWORD a, b;
    DocumentFolderNumbers(n, &a, &b);
    snprintf(out, outSize, "\\%X", a);
    // The outer folder is made before the inner one, because CreateDirectory makes a single level
    // and needs the parent to exist.
    if (create)
        if (LONG status = CreateDocumentFolder(out)) return status;
    std::size_t used = strlen(out);
    snprintf(out + used, outSize - used, "\\%X", b);
    if (create)
        if (LONG status = CreateDocumentFolder(out)) return status;
    return 0;
}

LONG MediaNT::CreateDocumentFolder(const char* relative) {
    std::string docs = GetDocsPath(FALSE);
    std::string folder = docs + relative;
    // The new folder's entry in its parent is flushed by whoever finds the
    // folder there, not only by its maker: a thread that lost the race may
    // otherwise move a file into it before the maker's flush has run.
    bool made = CreateDirectoryA(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
    // The part before the last backslash is the parent: for "DOCS\3\6" the folder flushed is
    // "DOCS\3".
    if (made && FlushVolumeFolder(folder.substr(0, folder.rfind('\\')))) return 0;
    // Belongs to the create or to the flush, whichever failed, as the flush is not tried after a
    // failed create.
    DWORD error = GetLastError();
    REPORT(static_cast<LONG>(error), ERR_ALL, "NT Error");
    return StopUse(static_cast<LONG>(error));
}

// With modified set, the modify folder is searched first and the committed file serves when
// nothing is there. Without it, only the committed file is looked for.
LONG MediaNT::ReadPropertyFile(DWORD n, CProp* record, BOOL modified) {
    CriticalSectionGuard hold(LockSection());
    std::string name = ShortNameToHex(n) + ".BVK";
    HANDLE h = INVALID_HANDLE_VALUE;
    for (BOOL inModify = modified;; inModify = FALSE) {
        std::string path;
        if (inModify) {
            path = Join(GetDocsPath(TRUE), name.c_str());
        } else {
            char folder[20];
            if (LONG status = GetDocumentPath(n, folder, sizeof folder, FALSE)) return status;
            path = Join(GetDocsPath(FALSE) + folder, name.c_str());
        }
        h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) break;
        DWORD error = GetLastError();
        // A missing folder counts as a missing file, because the numbered folders are made only
        // when something is written.
        bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        // Other errors end the search. Falling back here could return the committed file while a
        // newer one exists but cannot be opened.
        if (!missing) return static_cast<LONG>(error);
        if (!inModify) return HSM_ERROR_STREAM_NOT_FOUND;
    }
    HandleGuard guard(h);
    DWORD high = 0;
    DWORD size = GetFileSize(h, &high);
    // INVALID_FILE_SIZE can also be the low half of a real size, so the last error decides whether
    // the call failed.
    if (size == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) {
        DWORD error = GetLastError();
        REPORT(static_cast<LONG>(error), ERR_ALL, "NT Error");
        return static_cast<LONG>(error);
    }
    if (high != 0) return HSM_ERROR_IO_FAILURE;
    std::unique_ptr<char[]> text(new (std::nothrow) char[size + 1]);
    if (!text) return HSM_ERROR_NO_MEMORY;
    DWORD got = 0;
    if (!ReadFile(h, text.get(), size, &got, nullptr)) {
        DWORD error = GetLastError();
        REPORT(static_cast<LONG>(error), ERR_ALL, "NT Error");
        return static_cast<LONG>(error);
    }
    if (got != size) return HSM_ERROR_IO_FAILURE;
    // The parser gets no length, so the text has to end in a zero.
    text[size] = '\0';
    return static_cast<LONG>(record->FromTable(text.get(), FALSE, TRUE));
}

LONG MediaNT::WritePropertyFile(DWORD n, const CProp& record, BOOL modified) {
    CriticalSectionGuard hold(LockSection());
    std::string folder;
    if (modified) {
        folder = GetDocsPath(TRUE);
    } else {
        char sub[20];
        if (LONG status = GetDocumentPath(n, sub, sizeof sub, TRUE)) return status;
        folder = GetDocsPath(FALSE) + sub;
    }
    std::string path = Join(folder, (ShortNameToHex(n) + ".BVK").c_str());
    CQString text;
    // The text is built before any file is opened, so a record that cannot be converted leaves the
    // disk files alone.
    if (DWORD status = record.ToTable(text, PROP_TABLE_BOTH, nullptr))
        return static_cast<LONG>(status);
    // A committed property file is replaced whole: written beside it under
    // the temporary name, flushed, then renamed over it. Truncating it in
    // place could leave an empty file that no intent covers. A modify file is
    // covered by its intent, and is written in place.
    std::string target = path;
    // The last letter moves up by one: "2D.BVK" is written as "2D.BVL" and renamed at the end.
    if (!modified) path.back() = static_cast<char>(path.back() + 1);
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        REPORT(static_cast<LONG>(error), ERR_ALL, "NT Error");
        return static_cast<LONG>(error);
    }
    LONG status = 0;
    {
        // The block closes the handle before the rename below.
        HandleGuard guard(h);
        DWORD written = 0;
        if (!WriteFile(h, text.GetText(), text.GetLength(), &written, nullptr))
            status = static_cast<LONG>(GetLastError());
        else if (written != text.GetLength())
            status = HSM_ERROR_IO_FAILURE;
        // A property file is replayed from the log like any modify file, so
        // it reaches the disk before the intent or the rename does.
        else if (!FlushFileBuffers(h))
            status = static_cast<LONG>(GetLastError());
    }
    if (status == 0) {
        if (modified) {
            // The file was written under its final name, so its entry still has to be made durable
            // by flushing the folder.
            if (!FlushVolumeFolder(folder)) status = static_cast<LONG>(GetLastError());
        } else if (!MoveFileExA(path.c_str(), target.c_str(),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            // The write-through rename flushes the folder's entry.
            status = static_cast<LONG>(GetLastError());
        }
    }
    if (status == 0) return 0;
    // HSM_ERROR_IO_FAILURE comes from the short write above and has no system error to report.
    if (status != HSM_ERROR_IO_FAILURE) REPORT(status, ERR_ALL, "NT Error");
    if (!modified) DeleteFileA(path.c_str());  // the committed file stays as it was
    return status;
}

// A volume has at most one enumerator at a time; a second open fails until CloseEnumerator is
// called. The volume owns the object, so callers must not delete it.
LONG MediaNT::OpenEnumerator(VolumeEnumerator** out, const char* pattern) {
    CriticalSectionGuard hold(LockSection());
    *out = nullptr;
    if (enumerator_) return HSM_ERROR_GENERAL;
    // The default pattern passes over the ".BVL" files that an interrupted WritePropertyFile may
    // leave.
    std::string text = pattern ? pattern : "*.BVK";
    enumerator_ = new (std::nothrow) NTVolumeEnumerator(this, text.c_str());
    if (!enumerator_) return HSM_ERROR_NO_MEMORY;
    *out = enumerator_;
    return 0;
}

void MediaNT::CloseEnumerator() {
    CriticalSectionGuard hold(LockSection());
    // Harmless when none is open. Pointers handed out by OpenEnumerator are no longer valid
    // afterwards.
    delete enumerator_;
    enumerator_ = nullptr;
}

// Appends to *path and does not clear it. The drive's own folder wins; the set's is used only if
// the drive has none, and with neither the path stays unchanged. A DEVICE_MULTIVOL drive with
// folder "\VOLS" and volume "V1" adds "\VOLS\V1".
void AppendVolumeFolder(std::string* path, Device* drive, VolumeSet* set, const char* volumeName) {
    if (drive && *drive->GetFolder()) {
        *path += drive->GetFolder();
        // An outside manager's drive holds each volume in a folder of its
        // own below the drive's: one record per volume, not one for all.
        if (drive->GetType() == DEVICE_MULTIVOL && volumeName && *volumeName) {
            if (path->back() != '\\') *path += '\\';
            *path += volumeName;
        }
        return;
    }
    if (!set) return;
    std::string folder = set->GetVolCfgDir();
    std::size_t at = folder.find("%s");
    // The first "%s" is replaced as plain text, not through a format call: "\%s\CFG" with "V1"
    // gives "\V1\CFG".
    if (set->IsVolNameInPath() && at != std::string::npos)
        folder.replace(at, 2, volumeName ? volumeName : "");
    *path += folder;
}

// Tells which volume a drive holds without changing the medium. Both buffers need
// VOLCFG_NAME_BYTES. They are filled before the backup test, so a refused backup still yields its
// names; after earlier failures they are untouched.
LONG MediaNT::ReadConfigFromDrive(Device* drive, char* volName, char* volsetName,
                                  const char* wantedVolset) {
    // The set gives the folder when the drive has none of its own. Without
    // the accounts installed no set is known, and the medium's root serves.
    VolumeSet* set = nullptr;
    if (wantedVolset) {
        set = static_cast<VolumeSet*>(VolumeSetList().Find(wantedVolset));
        if (!set) {
            // A name from a request: refused, not the end of the server.
            REPORT(HSM_ERROR_VOLSET_NOT_FOUND, ERR_ALL, "missing volset %s", wantedVolset);
            return HSM_ERROR_VOLSET_NOT_FOUND;
        }
    } else if (DefaultAccountHook* accounts = GetDefaultAccountHook()) {
        set = accounts->DefaultVolumeSet(drive->GetCompartment());
        if (!set) Assert("missing volset.", __LINE__);
    }
    std::string path = drive->GetName();
    // The volume's name is not known yet, so an empty one is passed and no volume folder is added
    // below the drive's.
    AppendVolumeFolder(&path, drive, set, "");
    path = Join(path, VOLCFG_FILE_NAME);
    if (TraceOn(TRACE_FILES))
        REPORT(0, ERR_TRACE, "Opening %s (to read volcfg file)", path.c_str());
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        REPORT(static_cast<LONG>(error), ERR_ALL, "NT Error");
        return static_cast<LONG>(error);
    }
    struct Closer {
        HANDLE h;
        const std::string& path;
        // Runs on each return below. It is declared after path and so destroyed before it, which
        // keeps the reference valid.
        ~Closer() {
            if (TraceOn(TRACE_FILES)) REPORT(0, ERR_TRACE, "Closing %s", path.c_str());
            if (!CloseHandle(h)) FatalNtError(GetLastError(), __LINE__);
        }
    } closer{h, path};
    if (TraceOn(TRACE_FILES)) REPORT(0, ERR_TRACE, "Reading vol config file from %s", path.c_str());
    BYTE bytes[VOLCFG_BYTES];
    DWORD got = 0;
    if (!ReadFile(h, bytes, VOLCFG_BYTES, &got, nullptr)) {
        DWORD error = GetLastError();
        REPORT(static_cast<LONG>(error), ERR_ALL, "NT Error");
        return static_cast<LONG>(error);
    }
    // Unlike ReadConfig, which starts a new record here, this treats a short file as an error.
    if (got < VOLCFG_BYTES) return HSM_ERROR_VOLCFG_INVALID;
    std::unique_ptr<VolumeConfig> record(new (std::nothrow) VolumeConfig);
    if (!record) return HSM_ERROR_NO_MEMORY;
    DecodeVolumeConfig(bytes, record.get());
    // Only the revision is compared. The stamps are left to ReadConfig.
    if (std::memcmp(record->revision, VOLCFG_REVISION, sizeof record->revision) != 0)
        return HSM_ERROR_VOLCFG_INVALID;
    SetVolumeConfigText(volName, VOLCFG_NAME_BYTES, record->volumeName);
    SetVolumeConfigText(volsetName, VOLCFG_NAME_BYTES, record->volsetName);
    // A different set name does not fail the call; the caller gets the name found in the record.
    if (set && _stricmp(set->GetName(), record->volsetName) != 0 && TraceOn(TRACE_VOLINFO))
        REPORT(HSM_ERROR_VOLCFG_INVALID, ERR_TRACE, "volset name mismatch");
    if ((record->flags & VOLCFG_FLAG_BACKUP) != 0) {
        REPORT(HSM_ERROR_VOLCFG_INVALID, ERR_ALL, "Drive %s contains a backup of volume %s",
               drive->GetName(), record->volumeName);
        if (!InRecoverMode()) return HSM_ERROR_VOLCFG_INVALID;
    }
    return 0;
}

void DiscardVolume(MediaNT* volume) {
    // One that still counts a configuration change (setting its time of last
    // change counts one, and only a written record clears it) would end the
    // process in its destructor: it is kept out of every list for the life
    // of the process instead, as the ledgers of destroyed volumes are.
    static llist* unkept = new llist;
    // The ledger outlives the volume, so its counts are taken off first. Otherwise the set's
    // budget would go on counting the space of a volume that is gone.
    Ledger* ledger = volume->GetLedger();
    SpaceRecord counts;
    ledger->GetCounts(&counts);
    ledger->Subtract(counts, FALSE);
    volume->ForgetRowChanges();
    // Asked last, because a ledger can call MarkChanged on its volume and the subtraction above
    // might add a change.
    if (volume->PendingChanges() != 0)
        unkept->Append(volume);
    else
        delete volume;
}

// Takes a volume out of its set, the volume list, its drive and, with hadRow, the database. The
// pointer must not be used afterwards, since DiscardVolume may have deleted the object.
void ForgetNewVolume(MediaNT* volume, Device* drive, BOOL hadRow) {
    // It leaves its set while still in the drive, where no choice takes it.
    if (VolumeSet* set = volume->GetVolumeSet()) set->RemoveMember(volume);
    VolumeList().Remove(static_cast<root*>(volume));
    // A DEVICE_MULTIVOL drive is not asked for its volume; the volume's own state is reset
    // instead. For another drive the link is cleared only if it still points to this volume.
    if (drive && drive->GetType() == DEVICE_MULTIVOL)
        volume->SetState(VOLUME_STATE_UNKNOWN, nullptr);
    else if (drive && drive->GetVolume() == volume)
        drive->SetVolume(nullptr);
    if (hadRow) {
        std::string criteria;
        // Built from the volume's names, so it must come before the volume is discarded. A failed
        // delete is reported and the clean-up goes on.
        LONG deleted = VolumeRowCriteria(volume->GetName(), volume->GetVolsetName(), &criteria);
        if (deleted == 0) deleted = static_cast<LONG>(qeDelete(criteria.c_str()));
        if (deleted != 0)
            REPORT(deleted, ERR_ALL, "delete volume from VOLUME table on new volume %s",
                   volume->GetName());
    }
    DiscardVolume(volume);
}
