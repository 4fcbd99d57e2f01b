// Walks the document files of one volume, one document at a time, for the
// reconciliation of a volume with the database: DOCS\A, then DOCS\A\B, then
// the files there matching the file pattern. The walk can be closed at a
// dismount and resumed at the next document. Each call takes its lock.
#pragma once

#include <string>

#include "hss/mednt.h"
#include "platform/nttypes.h"
#include "tqmisc/hssstatus.h"
#include "tqmisc/root.h"
#include "tqmisc/uquad.h"

constexpr std::size_t ENUM_PATTERN_BYTES = 33;

struct VolumeDocumentInfo {
    FILETIME tlm;
    FILETIME secondTime;
    uquad size;
    DWORD allocated;
};

class VolumeEnumerator : public LockableRoot {
  public:
    VolumeEnumerator(Volume* volume, const char* pattern);

    virtual LONG ZEPFindNext(DWORD* shortName) = 0;
    virtual LONG GetDocumentInfo(DWORD shortName, VolumeDocumentInfo* info) = 0;
    virtual LONG Resume() = 0;
    virtual void Close() = 0;

    DWORD HighestShortName() const { return highest_; }
    LONG CurrentShortName() const { return current_; }

  protected:
    // Takes the short name of a file name (hex digits before the first ".").
    void TakeName(const char* fileName);

    Volume* volume_;
    DWORD highest_ = 0;
    LONG current_ = -1;
    char pattern_[ENUM_PATTERN_BYTES] = {};
    bool active_;
};

class NTVolumeEnumerator : public VolumeEnumerator {
  public:
    NTVolumeEnumerator(MediaNT* volume, const char* pattern);
    ~NTVolumeEnumerator() override;

    LONG ZEPFindNext(DWORD* shortName) override;
    LONG GetDocumentInfo(DWORD shortName, VolumeDocumentInfo* info) override;
    LONG Resume() override;
    void Close() override;

  private:
    LONG FirstFolder(int level, const std::string& folder, std::string* name);
    LONG NextFolder(int level, std::string* name);
    LONG NextFolderPath(int level, std::string* path);
    LONG Reposition(int level, const std::string& folder);
    void CloseSearch(int level);
    void CheckInDrive();

    MediaNT* nt_;
    HANDLE find_[3] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
    std::string currentFolder_;
    bool ended_ = false;  // the walk stays at its end until closed
};
