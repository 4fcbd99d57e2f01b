// One component file of a document copy on a volume ("IMG", "BVK", "TNL",
// "OCR"): reads go to the data file under DOCS, writes to a modify file under
// MODDOCS that replaces the data file only at the commit. No lock of its own:
// callers hold the copy's document lock around every call.
#pragma once

#include <string>

#include "hss/mednt.h"
#include "platform/nttypes.h"
#include "tqmisc/hssstatus.h"
#include "tqmisc/root.h"
#include "tqmisc/uquad.h"

constexpr std::size_t STREAM_NAME_BYTES = 33;

enum StreamMode : DWORD {
    STREAM_MODE_CREATE = 1,
    STREAM_MODE_READ = 2,
    STREAM_MODE_WRITE = 3,
    STREAM_MODE_DELETE = 4,
};

// What a stream needs of its document copy.
class StreamCopy {
  public:
    virtual ~StreamCopy() = default;
    virtual Volume* GetVolume() = 0;
    virtual DWORD GetShortName() = 0;
};

class Stream : public root {
  public:
    Stream(StreamCopy* copy, const char* name);
    ~Stream() override;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // expected: in, the caller's time last modified (0: take the file's);
    // out, the stream's. path, when given, receives the file to use.
    LONG Open(DWORD mode, FILETIME* expected, std::string* path);
    LONG Close(DWORD mode, FILETIME* tlm);
    LONG PreCommit(uquad* oldSize, uquad* newSize, FILETIME* tla, FILETIME* tlm);
    // Replaces the data file by the modify file (rename over it, never delete
    // first). 0, or the error of a move that failed: the copy's intent must
    // then stay in the log so recovery can retry. A missing modify file is a
    // replay's finished move, but the failure of a live commit that closed it.
    LONG PostCommit(DWORD intent);
    // Drops the modify file, or with keepFile leaves it for a replay of a
    // slot that may still name it.
    LONG Abort(DWORD mode, BOOL keepFile = FALSE);

    std::string GetPathName(DWORD mode);
    std::string BuildPath(BOOL modify);
    const char* GetName() const { return name_; }
    bool MatchName(const char* text) const;
    uquad GetNewSize() const { return newSize_; }
    uquad GetOldSize() const { return oldSize_; }

  private:
    MediaNT* volume();
    LONG ReadFileInfo(const std::string& path, FILETIME* tla, FILETIME* tlm, uquad* size);
    LONG FailOpen(LONG status);

    StreamCopy* copy_;
    HANDLE data_ = INVALID_HANDLE_VALUE;
    HANDLE modify_ = INVALID_HANDLE_VALUE;
    WORD openCount_ = 0;
    DWORD lastWritingMode_ = 0;  // the last mode 1, 3 or 4 of this transaction
    bool modifyClosed_ = false;  // this object wrote and closed the modify file
    FILETIME tlm_ = {0, 0};
    FILETIME tla_ = {0, 0};
    uquad newSize_;
    uquad oldSize_;
    char name_[STREAM_NAME_BYTES] = {};
    std::string dataPath_;
    std::string modifyPath_;
};
