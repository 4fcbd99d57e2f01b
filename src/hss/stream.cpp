/*
 * Carries one component file of a document through a transaction. Open counts its users and opens
 * the data file, and for a create or write also makes a modify file; Close flushes that file and
 * takes its size and times. PreCommit hands sizes and times to the caller, then PostCommit renames
 * the modify file over the data file or deletes the data file, while Abort drops the modify file
 * instead. Open and PostCommit build both paths afresh, so the volume must be mounted or in a
 * drive by then. Calls out of order are mostly fatal rather than returned as errors.
 */
#include "hss/stream.h"

#include <cstring>

#include "platform/clock.h"
#include "platform/crt.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "tqmisc/convert.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/hssstatus.h"
#include "tqmisc/settings.h"

namespace {
constexpr const char* MODULE = "stream";
constexpr DWORD TRACE_MOVES = 0x1000;
constexpr DWORD TRACE_COMMIT = 0x2;

#define REPORT(status, flags, ...) \
    ErrorPrintf(ErrorThreadRecord(), (status), (flags), 0, MODULE, __LINE__, __VA_ARGS__)

[[noreturn]] void Fatal(LONG status, const char* text, unsigned line) {
    HssFatal(status, text, MODULE, line);
}

// Takes the handle by pointer to reset it to INVALID_HANDLE_VALUE, the value the other methods
// test to see whether a file is open.
void CloseOrDie(HANDLE* h, unsigned line) {
    if (!CloseHandle(*h)) Fatal(static_cast<LONG>(GetLastError()), "NT Error", line);
    *h = INVALID_HANDLE_VALUE;
}

bool Zero(const FILETIME& t) {
    return t.dwLowDateTime == 0 && t.dwHighDateTime == 0;
}

// Cuts the last backslash and what follows, so D:\DOCS\0A\1F.IMG gives D:\DOCS\0A. A path without
// a backslash comes back whole.
std::string Folder(const std::string& path) {
    return path.substr(0, path.rfind('\\'));
}
}  // namespace

// Both paths are built here, so the copy must already have a mounted NT volume or construction is
// fatal. A name over 32 characters is cut to fit.
Stream::Stream(StreamCopy* copy, const char* name) : copy_(copy) {
    std::snprintf(name_, sizeof name_, "%s", name);
    dataPath_ = BuildPath(FALSE);
    modifyPath_ = BuildPath(TRUE);
}

// Closes nothing itself: a count or handle still open here means a Close was left out, and that is
// fatal.
Stream::~Stream() {
    if (openCount_ != 0) Fatal(HSM_ERROR_ASSERT_FAILED, "Destroying Open Stream", __LINE__);
    if (data_ != INVALID_HANDLE_VALUE)
        Fatal(HSM_ERROR_ASSERT_FAILED, "Destroying Open Data Handle", __LINE__);
    if (modify_ != INVALID_HANDLE_VALUE)
        Fatal(HSM_ERROR_ASSERT_FAILED, "Destroying Open Mod Handle", __LINE__);
}

MediaNT* Stream::volume() {
    // Format 1 is made by MediaNT alone; BuildPath checked the format.
    return static_cast<MediaNT*>(copy_->GetVolume());
}

// A data file lies in a folder of its document's own, taken from GetDocumentPath; a modify file
// lies directly in the folder GetDocsPath(TRUE) returns. The file name is the same in both.
std::string Stream::BuildPath(BOOL modify) {
    Volume* base = copy_->GetVolume();
    if (!base) Fatal(HSM_ERROR_ASSERT_FAILED, "no  volume", __LINE__);
    if (base->GetFormat() != VOLUME_FORMAT_NT)
        Fatal(HSM_ERROR_ASSERT_FAILED, "not an NT formatted volume", __LINE__);
    // Format 1 is made by MediaNT alone.
    MediaNT* volume = static_cast<MediaNT*>(base);
    DWORD state = volume->GetState();
    if (state != VOLUME_STATE_MOUNTED && state != VOLUME_STATE_IN_DRIVE)
        Fatal(HSM_ERROR_ASSERT_FAILED, "not mounted", __LINE__);
    std::string hex = ShortNameToHex(copy_->GetShortName());
    std::string path = volume->GetDocsPath(modify);
    if (!modify) {
        char folder[20];
        volume->GetDocumentPath(copy_->GetShortName(), folder, sizeof folder, FALSE);
        path += folder;
    }
    path += "\\" + hex + "." + name_;
    if (path.size() >= MAX_PATH) path.resize(MAX_PATH - 1);
    return path;
}

// Stores the fresh path in the member as well as returning it.
std::string Stream::GetPathName(DWORD mode) {
    switch (mode) {
        case STREAM_MODE_CREATE:
        case STREAM_MODE_WRITE:
            return modifyPath_ = BuildPath(TRUE);
        case STREAM_MODE_READ:
        case STREAM_MODE_DELETE:
            return dataPath_ = BuildPath(FALSE);
        default:
            Fatal(HSM_ERROR_BAD_INPUT, "getpathname", __LINE__);
    }
}

// Ignores case. The limit of 33 takes in the terminator of a 32-character name, so the match is on
// the whole name: "img" matches "IMG", but "IM" and "IMGS" do not.
bool Stream::MatchName(const char* text) const {
    return _strnicmp(text, name_, STREAM_NAME_BYTES) == 0;
}

// Reads the directory entry, so it needs no open handle. The outputs are written only on success;
// after a failure the caller's values stand.
LONG Stream::ReadFileInfo(const std::string& path, FILETIME* tla, FILETIME* tlm, uquad* size) {
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA(path.c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        REPORT(static_cast<LONG>(error), ERR_TRACE_LOG, "NT Error");
        return static_cast<LONG>(error);
    }
    if (!FindClose(find)) Fatal(static_cast<LONG>(GetLastError()), "NT Error", __LINE__);
    *tlm = found.ftLastWriteTime;
    *tla = found.ftLastAccessTime;
    // A file system that keeps no access time gives zero here, so the present time is used.
    if (Zero(*tla)) GetSystemTimeAsFileTime(tla);
    *size = uquad(found.nFileSizeHigh, found.nFileSizeLow);
    return 0;
}

// Takes back the count Open added and closes the data handle if no other user is left. A status
// below HSM_ERROR_BASE goes through the volume's StopUse, whose result Open then returns; other
// codes pass unchanged.
LONG Stream::FailOpen(LONG status) {
    if (status < HSM_ERROR_BASE) status = copy_->GetVolume()->StopUse(status);
    if (--openCount_ == 0 && data_ != INVALID_HANDLE_VALUE) CloseOrDie(&data_, __LINE__);
    return status;
}

LONG Stream::Open(DWORD mode, FILETIME* expected, std::string* path) {
    // Reads may overlap, but a create, write or delete must be the stream's sole user.
    if (mode != STREAM_MODE_READ && openCount_ != 0)
        Fatal(HSM_ERROR_ASSERT_FAILED, "modifying and already open", __LINE__);
    // Counted before anything can fail, so each later error return must go through FailOpen to
    // keep the count right.
    ++openCount_;
    dataPath_ = BuildPath(FALSE);
    modifyPath_ = BuildPath(TRUE);
    if (data_ == INVALID_HANDLE_VALUE) {
        // All openers share one data handle, so only the first may find it missing.
        if (openCount_ != 1) Fatal(HSM_ERROR_ASSERT_FAILED, "opening not first", __LINE__);
        data_ = CreateFileA(dataPath_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (data_ == INVALID_HANDLE_VALUE) {
            DWORD error = GetLastError();
            // A missing file or folder is no volume failure. A create, write or delete goes on
            // without a data handle; a read ends with its own status and no report.
            if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
                REPORT(static_cast<LONG>(error), ERR_ALL, "NT Error");
                return FailOpen(static_cast<LONG>(error));
            }
            if (mode == STREAM_MODE_READ) return FailOpen(HSM_ERROR_STREAM_NOT_FOUND);
        } else {
            FILETIME tla, tlm;
            uquad size;
            if (LONG status = ReadFileInfo(dataPath_, &tla, &tlm, &size)) return FailOpen(status);
            // A zero tlm_ means no time is known yet, so there is nothing to compare.
            if (!Zero(tlm_)) {
                // Equal within HSMFileTimeResolution; fatal only when TLMCrash asks.
                BOOL fatal = Settings::Debug::TLMCrash.GetBool();
                CheckFileTimes(tlm_, tlm, &fatal);
            }
            tlm_ = tlm;
            tla_ = tla;
            // Both sizes start at the file's size and a writing Close changes only the new one:
            // rewriting 5000 bytes as 7000 leaves 5000 old and 7000 new for PreCommit.
            newSize_ = oldSize_ = size;
        }
    }
    // This match must be exact to the bit, unlike the tolerant check above. It comes before the
    // modify file is made, so a mismatch leaves no file behind.
    if (expected) {
        if (Zero(*expected))
            *expected = tlm_;
        else if (std::memcmp(expected, &tlm_, sizeof tlm_) != 0)
            return FailOpen(HSM_ERROR_TLM_MISMATCH);
    }
    if (mode == STREAM_MODE_CREATE || mode == STREAM_MODE_WRITE) {
        if (modify_ != INVALID_HANDLE_VALUE)
            Fatal(HSM_ERROR_ASSERT_FAILED, "Mod Handle Already Open", __LINE__);
        // CREATE_ALWAYS empties a modify file left under this name, so a writer starts from length
        // 0 and must write the whole content, not just changes.
        modify_ = CreateFileA(modifyPath_.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
        if (modify_ == INVALID_HANDLE_VALUE) {
            DWORD error = GetLastError();
            REPORT(static_cast<LONG>(error), ERR_ALL, "NT Error");
            return FailOpen(static_cast<LONG>(error));
        }
    }
    // Set only once the open has succeeded. Reads leave it alone, so a read after a write does not
    // hide the write from PostCommit.
    if (mode != STREAM_MODE_READ) lastWritingMode_ = mode;
    if (path)
        *path = (mode == STREAM_MODE_CREATE || mode == STREAM_MODE_WRITE) ? modifyPath_ : dataPath_;
    return 0;
}

// The mode must be the one given to the matching Open; it decides which values are refreshed. The
// count has already dropped when an error is returned, so the call must not be repeated.
LONG Stream::Close(DWORD mode, FILETIME* tlm) {
    if (openCount_ == 0) Fatal(HSM_ERROR_ASSERT_FAILED, "Closing Unopened", __LINE__);
    // The handle was opened without delete sharing, so it must be gone before PostCommit can
    // rename over the file or delete it.
    if (--openCount_ == 0 && data_ != INVALID_HANDLE_VALUE) CloseOrDie(&data_, __LINE__);
    switch (mode) {
        case STREAM_MODE_READ:
            // The last reader out rereads the file's details; while others still read, only the
            // access time moves on.
            if (data_ == INVALID_HANDLE_VALUE) {
                if (LONG status = ReadFileInfo(dataPath_, &tla_, &tlm_, &newSize_)) return status;
            } else {
                GetSystemTimeAsFileTime(&tla_);
            }
            break;
        case STREAM_MODE_DELETE:
            // The data file is still there: PostCommit deletes it, and until then only the size
            // tells of the deletion.
            newSize_ = uquad();
            break;
        case STREAM_MODE_CREATE:
        case STREAM_MODE_WRITE: {
            if (modify_ == INVALID_HANDLE_VALUE)
                Fatal(static_cast<LONG>(ERROR_INVALID_HANDLE), "NT Error", __LINE__);
            // The modify file's data must be on disk before the intent that
            // names it: the replay moves it over the data file unchecked.
            if (!FlushFileBuffers(modify_))
                Fatal(static_cast<LONG>(GetLastError()), "NT Error", __LINE__);
            // Its name in MODDOCS is flushed by the record write that takes
            // the intent, once for every commit waiting then.
            CloseOrDie(&modify_, __LINE__);
            modifyClosed_ = true;
            // Read after the close because a directory entry can lag behind an open handle. A
            // rename keeps the last write time, so tlm_ will also fit the data file after the
            // commit.
            if (LONG status = ReadFileInfo(modifyPath_, &tla_, &tlm_, &newSize_)) return status;
            break;
        }
        default:
            Fatal(HSM_ERROR_BAD_INPUT, "close", __LINE__);
    }
    if (tlm) *tlm = tlm_;
    return 0;
}

LONG Stream::PreCommit(uquad* oldSize, uquad* newSize, FILETIME* tla, FILETIME* tlm) {
    if (modify_ != INVALID_HANDLE_VALUE)
        Fatal(HSM_ERROR_ASSERT_FAILED, "Mod Handle Still Open", __LINE__);
    // No size and no writing mode means nothing is known of the stream yet, so a read open and
    // close fetches its details. The zero time accepts whatever the file has. If the open fails,
    // the sizes stay 0 and PreCommit still succeeds. A deleted stream has a writing mode and is
    // not looked up.
    if (oldSize_ == uquad() && newSize_ == uquad() && lastWritingMode_ == 0) {
        FILETIME any = {0, 0};
        LONG status = Open(STREAM_MODE_READ, &any, nullptr);
        if (status == 0) {
            if (Close(STREAM_MODE_READ, nullptr) != 0)
                REPORT(HSM_ERROR_ASSERT_FAILED, ERR_ALL, "precommit close stream");
        } else if (TraceOn(TRACE_COMMIT)) {
            REPORT(status, ERR_TRACE, "zero length stream");
        }
    }
    *tlm = tlm_;
    *tla = tla_;
    *oldSize = oldSize_;
    *newSize = newSize_;
    return 0;
}

LONG Stream::PostCommit(DWORD intent) {
    dataPath_ = BuildPath(FALSE);
    modifyPath_ = BuildPath(TRUE);
    // Cleared at once, so a second call on this object counts as a replay and may find the modify
    // file already moved.
    bool live = modifyClosed_;
    modifyClosed_ = false;
    switch (intent) {
        case IntentCreate:
        case IntentWrite:
        case IntentCreateClean:
            // The intent covers the whole transaction, while this mode tells what last happened to
            // this stream. In a replay on a new object it is 0, so the move is tried.
            if (lastWritingMode_ != STREAM_MODE_DELETE) {
                if (TraceOn(TRACE_MOVES))
                    REPORT(0, ERR_TRACE, "Moving file %s to %s", modifyPath_.c_str(),
                           dataPath_.c_str());
                // Rename over the data file: there is no moment without one,
                // and a modify file already moved (a replay) leaves it alone.
                if (!MoveFileExA(modifyPath_.c_str(), dataPath_.c_str(),
                                 MOVEFILE_REPLACE_EXISTING)) {
                    DWORD error = GetLastError();
                    // A replay finds the file already moved. A live commit
                    // has just closed it: gone now, it was lost, and the
                    // copy's row must not record data the volume lacks.
                    if (error == ERROR_FILE_NOT_FOUND && !live) return 0;
                    REPORT(static_cast<LONG>(error), ERR_ALL, "NT Error");
                    return copy_->GetVolume()->StopUse(static_cast<LONG>(error));
                }
                // The move is durable before the slot is freed: the record
                // write that frees it flushes the data file's folder first,
                // once for every commit waiting then. (A lost removal from
                // MODDOCS leaves a second name of the same file there, which
                // the next mount deletes.)
                volume()->FlushFolderBeforeRecord(Folder(dataPath_));
                return 0;
            }
            [[fallthrough]];  // a stream deleted within a writing transaction
        case IntentDelete:
            if (!DeleteFileA(dataPath_.c_str())) {
                DWORD error = GetLastError();
                // A file already gone counts as deleted, which lets a replay repeat this step.
                if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
                    REPORT(static_cast<LONG>(error), ERR_ALL, "NT Error");
                    return copy_->GetVolume()->StopUse(static_cast<LONG>(error));
                }
                return 0;
            }
            volume()->FlushFolderBeforeRecord(Folder(dataPath_));
            return 0;
        case IntentRead:
            return 0;
        default:
            Fatal(HSM_ERROR_BAD_INPUT, "postcommit", __LINE__);
    }
}

// Refused while anyone has the stream open. A modify file that cannot be deleted, perhaps because
// none was made, is only traced.
LONG Stream::Abort(DWORD mode, BOOL keepFile) {
    if (mode == STREAM_MODE_READ) return 0;
    if (openCount_ != 0) return HSM_ERROR_STREAMS_OPEN;
    if (modify_ != INVALID_HANDLE_VALUE) CloseOrDie(&modify_, __LINE__);
    if (!keepFile && !DeleteFileA(modifyPath_.c_str()))
        REPORT(static_cast<LONG>(GetLastError()), ERR_TRACE, "NT Error");
    modifyClosed_ = false;
    lastWritingMode_ = 0;
    // Zeroed first because ReadFileInfo writes nothing on failure: without a data file both sizes
    // end at 0. With one of 5000 bytes, an aborted write of 7000 ends with both at 5000.
    newSize_ = oldSize_ = uquad();
    ReadFileInfo(dataPath_, &tla_, &tlm_, &newSize_);
    oldSize_ = newSize_;
    return 0;
}
