// The copy's streams, its grooming and the migrations that move it.
#include <cstring>

#include "hss/immigrant.h"
#include "hss/mednt.h"
#include "hss/migrant.h"
#include "hss/ocache.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "tqmisc/convert.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/settings.h"
#include "tqqe/cprop.h"
#include "tqqe/qetable.h"

namespace {
// Keeps a copy's table of at most four streams in step with its files, and runs the groom and
// migration work that depends on that table. A folder listing or an open enters streams, and opens
// for create, write or delete mark them as modified. Grooming reads through the data files inside
// a transaction of the migrant. Migration start and completion share one passport, two notify
// flags and one cache reference on the document: the start sets them up, and the completion clears
// them once nothing is pending.
constexpr const char* MODULE = "immstream";
// Migration start and completion lines have their own trace bit.
constexpr DWORD TRACE_MIGRATION = 0x10;

// Does not return, so callers go on to use a pointer or handle straight after the check that calls
// this.
[[noreturn]] void Fatal(LONG status, const char* text, unsigned line) {
    HssFatal(status, text, MODULE, line);
}

// A macro, so that __LINE__ gives the line of the report itself.
#define REPORT(status, flags, ...) \
    ErrorPrintf(ErrorThreadRecord(), (status), (flags), 0, MODULE, __LINE__, __VA_ARGS__)

// Compares both halves as one 64-bit number. Equal times are not earlier, so a file whose time
// matches the copy's corrects nothing.
bool Earlier(const FILETIME& a, const FILETIME& b) {
    return FileTimeToQuad(a) < FileTimeToQuad(b);
}

// A delete counts as a modification too; a read does not.
bool Modifying(DWORD mode) {
    return mode == STREAM_MODE_CREATE || mode == STREAM_MODE_WRITE || mode == STREAM_MODE_DELETE;
}
}  // namespace

// Learns the streams from the files named after the copy. A folder without a matching file is a
// failure, not a count of 0: the Windows error comes back, and DeleteStreams and GroomBegun pass
// it on. Streams learned before a failure stay in the table.
LONG Immigrant::FindAll(BOOL modify, WORD* count) {
    if (LONG status = KnowSubFolder()) return status;
    if (volume_->GetFormat() != VOLUME_FORMAT_NT)
        Fatal(HSM_ERROR_ASSERT_FAILED, "not an NT formatted volume", __LINE__);
    // The cast holds only for an NT formatted volume, hence the check before it.
    auto* volume = static_cast<MediaNT*>(volume_);
    std::string folder = volume->GetDocsPath(modify);
    // Data files lie in the copy's sub-folder, while modify files lie directly in the modify
    // folder.
    if (!modify) folder += subFolder_;
    const std::string pattern = folder + "\\" + baseName_ + ".*";
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA(pattern.c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (TraceOn(TRACE_DOCUMENT)) REPORT(static_cast<LONG>(error), ERR_TRACE, "NT Error");
        return static_cast<LONG>(error);
    }
    LONG status = 0;
    do {
        const char* dot = std::strrchr(found.cFileName, '.');
        // The files of a medium may come from anywhere: only a plain
        // extension becomes a stream, never a path or a name of any length.
        if (!dot || !IsStreamName(dot + 1)) {
            REPORT(HSM_ERROR_BAD_INPUT, ERR_ALL,
                   "File %s of volume %s is no stream of a document and is skipped",
                   found.cFileName, volume_->GetName());
            continue;
        }
        WORD index = 0;
        if ((status = FindStream(dot + 1, TRUE, &index)) != 0) break;
        if (modify) {
            // The modify files are the new version, whose times the commit
            // takes: only the data files can show the copy's times are behind.
            streams_[index].modified = true;
            continue;
        }
        // Times only move forward, and the latest file wins: with the copy at 10:02 and files of
        // 10:00 and 10:05, the first changes nothing and the second sets 10:05.
        if (Earlier(tlm_, found.ftLastWriteTime)) {
            const BOOL crash = Settings::Debug::TLMCrash.GetBool();
            if (crash || TraceOn(TRACE_DOCUMENT)) {
                char was[24], now[24];
                qeFileTimeToDisplay(tlm_, was);
                qeFileTimeToDisplay(found.ftLastWriteTime, now);
                ErrorPrintf(ErrorThreadRecord(), HSM_ERROR_TLM_MISMATCH,
                            crash ? ERR_ALL : ERR_TRACE, crash, MODULE, __LINE__,
                            "FindAll fixing immigrantTLM(%s) != %s(%s)", was, pattern.c_str(), now);
            }
            tlm_ = found.ftLastWriteTime;
        }
        if (Earlier(tla_, found.ftLastAccessTime)) tla_ = found.ftLastAccessTime;
    } while (FindNextFileA(find, &found));
    if (status == 0) {
        // FindNextFileA returns false both at the end of the list and on a failure; only the last
        // error tells them apart, so it is read before FindClose can change it.
        const DWORD error = GetLastError();
        if (error != ERROR_NO_MORE_FILES) {
            if (TraceOn(TRACE_DOCUMENT)) REPORT(static_cast<LONG>(error), ERR_TRACE, "NT Error");
            status = static_cast<LONG>(error);
        }
    }
    if (!FindClose(find)) Fatal(static_cast<LONG>(GetLastError()), "NT Error", __LINE__);
    if (status != 0) return status;
    if (modify) {
        // Counted afresh from the marks, so listing the modify folder twice does not count a
        // stream twice.
        modifications_ = 0;
        for (WORD i = 0; i < streamCount_; ++i) modifications_ += streams_[i].modified ? 1 : 0;
    }
    // The count covers the whole table, including streams known before this listing.
    if (count) *count = streamCount_;
    return 0;
}

// Looks a name up and, with create, adds an entry for it. The new entry says nothing about a file
// on disk; that is left to the listing or open that asked for it.
LONG Immigrant::FindStream(const char* name, BOOL create, WORD* index) {
    // The sub-folder must be known before any stream is looked up; FindAll calls KnowSubFolder
    // first for this reason.
    if (subFolder_.empty()) Fatal(HSM_ERROR_ASSERT_FAILED, "no data dir", __LINE__);
    for (WORD i = 0; i < streamCount_; ++i) {
        if (!streams_[i].stream->MatchName(name)) continue;
        if (index) *index = i;
        return 0;
    }
    if (!create) return HSM_ERROR_STREAM_NOT_FOUND;
    // A caller's name becomes part of a file name: a plain extension only.
    if (!IsStreamName(name)) return HSM_ERROR_BAD_INPUT;
    // Tested only after the search, so a full table still finds the four names it holds.
    if (streamCount_ == IMMIGRANT_STREAMS) return HSM_ERROR_TOO_MANY_STREAMS;
    Stream* stream = new (std::nothrow) Stream(this, name);
    if (!stream) Fatal(HSM_ERROR_NO_MEMORY, "stream", __LINE__);
    streams_[streamCount_] = Entry{};
    streams_[streamCount_].stream = stream;
    if (index) *index = streamCount_;
    ++streamCount_;
    return 0;
}

LONG Immigrant::GetStreamName(WORD index, char* name) {
    if (index >= streamCount_ || !streams_[index].stream) return HSM_ERROR_STREAM_NOT_FOUND;
    std::snprintf(name, STREAM_NAME_BYTES, "%s", streams_[index].stream->GetName());
    return 0;
}

void Immigrant::DropEntry(WORD index) {
    // Deleted before the shift, which overwrites the only pointer to it.
    delete streams_[index].stream;
    // The later entries move up, so none drops out of the count.
    for (WORD i = index; i + 1 < streamCount_; ++i) streams_[i] = streams_[i + 1];
    --streamCount_;
    // The last entry still holds a pointer that was moved down, so it is cleared to leave one
    // owner. Dropping index 1 of 4 moves entries 2 and 3 to 1 and 2, then clears 3.
    streams_[streamCount_] = Entry{};
}

LONG Immigrant::OpenStream(const char* name, DWORD mode, FILETIME* times, std::string* path) {
    WORD index = 0;
    if (LONG status = FindStream(name, TRUE, &index)) return status;
    Entry& e = streams_[index];
    if (LONG status = e.stream->Open(mode, times, path)) {
        // Forgotten unless this transaction still uses it.
        if (e.opens == 0 && !e.modified && !e.movePending) DropEntry(index);
        return status;
    }
    ++e.opens;
    e.mode = mode;
    // Counts modified streams, not opens: a second open for write of the same stream adds nothing.
    if (Modifying(mode) && !e.modified) {
        e.modified = true;
        ++modifications_;
    }
    return 0;
}

// Never creates an entry, so closing an unknown stream gives 12567. The modified mark stays after
// the close, as the commit still has to deal with the stream.
LONG Immigrant::CloseStream(const char* name, DWORD mode, FILETIME* time) {
    WORD index = 0;
    if (LONG status = FindStream(name, FALSE, &index)) return status;
    Entry& e = streams_[index];
    // The count is an unsigned WORD; without the test, a close at 0 would wrap it to 65535.
    if (e.opens > 0) --e.opens;
    return e.stream->Close(mode, time);
}

// Stops at the first failure and leaves the streams already handled marked as modified, so the
// caller has to abort the transaction.
LONG Immigrant::DeleteStreams() {
    if (LONG status = FindAll(FALSE, nullptr)) return status;
    for (WORD i = 0; i < streamCount_; ++i) {
        char name[STREAM_NAME_BYTES];
        std::snprintf(name, sizeof name, "%s", streams_[i].stream->GetName());
        if (LONG status = OpenStream(name, STREAM_MODE_DELETE, nullptr, nullptr)) return status;
        if (LONG status = CloseStream(name, STREAM_MODE_DELETE, nullptr)) return status;
    }
    return 0;
}

// Works only on a stream already in the table: without an earlier FindAll or open it returns 12567
// and touches no file.
LONG Immigrant::ReadPropertySheet(CProp* sheet) {
    WORD index = 0;
    if (LONG status = FindStream(STREAM_NAME_BVK, FALSE, &index)) return status;
    Stream* stream = streams_[index].stream;
    if (!stream) Fatal(HSM_ERROR_INCONSISTENT_CONFIGURATION, "no stream", __LINE__);
    HANDLE h = INVALID_HANDLE_VALUE;
    for (BOOL modified : {TRUE, FALSE}) {
        // Share mode 0 keeps others from opening the file while it is read, and makes this open
        // fail while someone else has it open.
        h = CreateFileA(stream->BuildPath(modified).c_str(), GENERIC_READ, 0, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) break;
    }
    if (h == INVALID_HANDLE_VALUE) {
        // This is the error of the data file, the last one tried.
        const DWORD error = GetLastError();
        REPORT(static_cast<LONG>(error), ERR_ALL, "NT Error");
        return static_cast<LONG>(error);
    }
    LONG status = 0;
    DWORD high = 0;
    const DWORD size = GetFileSize(h, &high);
    // 0xFFFFFFFF can also be the low half of a real size, so the last error decides whether the
    // call failed.
    if (size == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) {
        status = static_cast<LONG>(GetLastError());
        REPORT(status, ERR_ALL, "NT Error");
    } else if (high != 0) {
        // ReadFromHandle gets only the low half. A file of 4 GiB plus 5 bytes has high 1 and size
        // 5, and would otherwise be read as 5 bytes.
        status = HSM_ERROR_IO_FAILURE;
    } else {
        status = static_cast<LONG>(sheet->ReadFromHandle(h, size));
    }
    if (!CloseHandle(h)) Fatal(static_cast<LONG>(GetLastError()), "NT Error", __LINE__);
    return status;
}

LONG Immigrant::Groom() {
    if (IsGroomed()) return 0;
    FILETIME token = {0, 0};
    if (LONG status = migrant_->Begin(IntentGroom, &token, this, IMMIGRANT_GROOM_WAIT_MS))
        return status;
    return GroomBegun(&token);
}

// Opens and closes each data file for reading, then commits. The lock is held from the listing
// through the commit or abort, so the table cannot change between the steps for others that take
// it.
LONG Immigrant::GroomBegun(FILETIME* token) {
    if (TraceOn(TRACE_DOCUMENT)) HssTrace(0, "Immigrant groom", MODULE, __LINE__);
    Migrant* migrant = migrant_;
    CriticalSectionGuard hold(migrant->LockSection());
    LONG status = FindAll(FALSE, nullptr);
    for (WORD i = 0; status == 0 && i < streamCount_; ++i) {
        char name[STREAM_NAME_BYTES];
        if ((status = GetStreamName(i, name)) != 0) break;
        // A zero time accepts whatever time the file has.
        FILETIME any = {0, 0};
        if ((status = OpenStream(name, STREAM_MODE_READ, &any, nullptr)) != 0) break;
        status = CloseStream(name, STREAM_MODE_READ, nullptr);
    }
    if (status != 0) {
        // A failing abort is only reported; the caller gets the failure that stopped the groom.
        if (LONG aborted = migrant->Abort(IntentGroom, token, this, TRUE))
            REPORT(aborted, ERR_ALL, "aborting groom");
        return status;
    }
    return migrant->Commit(IntentGroom, token, this);
}

CopyPassport* Immigrant::GetPassport() {
    if (passport_) return passport_;
    CopyMigrationHooks hooks = GetCopyMigrationHooks();
    if (!hooks.createPassport) return nullptr;
    passport_ = hooks.createPassport(this);
    if (!passport_) Fatal(HSM_ERROR_NO_MEMORY, "Passport", __LINE__);
    return passport_;
}

// Submits and starts one function on the copy's passport, creating the passport if needed. On
// failure it undoes what this call set up: the notify flag, and the passport with its cache
// reference if they were new.
LONG Immigrant::MigrateStart(DWORD function, DWORD priority, BOOL notify, const FILETIME& deadline,
                             BOOL* armed) {
    if (armed) *armed = FALSE;
    if (TraceOn(TRACE_MIGRATION)) HssTrace(0, "Immigrant migrate (Start)", MODULE, __LINE__);
    Migrant* migrant = migrant_;
    OCache* cache = GetObjectCache();
    bool returnReference = false;
    LONG status = 0;
    {
        CriticalSectionGuard hold(migrant->LockSection());
        // Remembered for the failure path: only a passport made by this call may be deleted there,
        // since an older one can carry other requests.
        const bool created = passport_ == nullptr;
        if (created) {
            if (!GetPassport()) {
                REPORT(HSM_ERROR_GENERAL, ERR_ALL,
                       "Migration of document copy %s on volume %s: migration requests are not "
                       "available in this server",
                       baseName_, volume_->GetName());
                return HSM_ERROR_GENERAL;
            }
            // The passport keeps the document in the cache until it is done.
            if (!cache) Fatal(HSM_ERROR_ASSERT_FAILED, "no object cache", __LINE__);
            cache->AddRef(migrant);
        }
        // Clean and Delete share one flag, and a Fault has its own.
        DWORD& flag = function == MIGRATE_FAULT ? faultNotify_ : comptrollerNotify_;
        const DWORD flagWas = flag;
        if (notify) flag = 1;
        status = passport_->Submit(function, priority, this, deadline);
        // Kept apart because Start overwrites the status.
        const bool submitted = status == 0;
        if (status == 0) status = passport_->Start();
        // A flag that was already set belongs to an earlier request. If a Clean with notify is
        // pending and a Delete is added, the first completion clears the shared flag and is the
        // only one announced, so the Delete is not reported as armed.
        if (status == 0 && submitted && armed && notify && function != MIGRATE_FAULT &&
            flagWas == 0)
            *armed = TRUE;
        if (status == HSM_ERROR_ALREADY_MIGRATING) {
            if (TraceOn(TRACE_MIGRATION)) REPORT(status, ERR_TRACE, "from submit");
            // A recall's waiters share the pending Fault's one event; the
            // Comptroller counts only what this call submitted.
            if (function != MIGRATE_FAULT) flag = flagWas;
            status = 0;
        } else if (status != 0) {
            REPORT(status, ERR_ALL, "Submitting Passport");
            // Goes back to the earlier value rather than 0, so a notify owed to an earlier request
            // survives.
            flag = flagWas;
            if (created) {
                delete passport_;
                passport_ = nullptr;
                returnReference = true;
            }
        }
    }
    // Returned only once the document lock is free: it may be the last.
    if (returnReference) cache->Return(migrant);
    return status;
}

// Called once per finished function with the copy's own passport; any other passport is fatal.
// Notifies the waiters first, then lets go of the passport, and removes the copy last.
LONG Immigrant::MigrateComplete(CopyPassport* passport, DWORD function, LONG result) {
    if (TraceOn(TRACE_MIGRATION)) HssTrace(0, "Immigrant migrate (Complete)", MODULE, __LINE__);
    // Kept in a local because RemoveImmigrant may destroy this copy, while the lock and the final
    // Return still need the migrant.
    Migrant* migrant = migrant_;
    bool returnReference = false;
    {
        CriticalSectionGuard hold(migrant->LockSection());
        if (passport != passport_) Fatal(HSM_ERROR_ASSERT_FAILED, "passport mismatch", __LINE__);
        if ((function == MIGRATE_CLEAN || function == MIGRATE_DELETE) && comptrollerNotify_) {
            // Cleared before the hook runs, so a notify set again during that call is not lost.
            comptrollerNotify_ = 0;
            if (auto done = GetCopyMigrationHooks().migrateDone)
                done(this, function, result);
            else
                REPORT(HSM_ERROR_GENERAL, ERR_ALL,
                       "Migration of document copy %s completed (%ld): the Comptroller is not "
                       "available in this server",
                       baseName_, static_cast<long>(result));
        }
        if (function == MIGRATE_FAULT && faultNotify_) {
            faultNotify_ = 0;
            migrant->FaultDone(this, function, result);
        }
        // While another function is pending, the passport and its document reference stay for that
        // function's completion.
        if (!passport_->IsAnyPending()) {
            // The passport stays its caller's to finish.
            passport_ = nullptr;
            returnReference = true;
        }
        // Destroys this copy: nothing of it is used after. A delete that
        // failed or was cancelled keeps the copy its files and row still
        // make.
        if (function == MIGRATE_DELETE && result == 0) migrant->RemoveImmigrant(this);
    }
    // Gives back the reference MigrateStart took with the passport. It waits for the lock to be
    // released, because the lock is part of the document this may let go.
    if (returnReference) GetObjectCache()->Return(migrant);
    return 0;
}
