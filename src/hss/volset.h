// A named group of volumes sharing two volume-choice policies and a budget:
// it chooses the volume a document copy is written to. Every operation,
// adding a volume included, takes the set's lock; members are not owned.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "hss/ledger.h"
#include "hss/root.h"
#include "hss/volinfo.h"
#include "hss/volume.h"

enum VolumePolicy : DWORD {
    POLICY_SINGLE_VOL = 1,
    POLICY_ORIG_VOL = 2,
    POLICY_MOST_FREE = 3,
    POLICY_MOST_CONVENIENT = 4,
};

constexpr LONG HSM_ERROR_VOLUME_IN_USE = 12597;
constexpr LONG HSM_ERROR_NO_VOLUME = 12624;

// The policy of a registry text ("SingleVol", "OrigVol", "MostFree",
// "MostConvenient", any case), or fallback for any other text.
DWORD VolumePolicyFromText(const char* text, DWORD fallback);

class VolumeSet : public LockableRoot, public LedgerOwner {
  public:
    VolumeSet(const char* name, DWORD allocNew = POLICY_MOST_FREE,
              DWORD allocMod = POLICY_ORIG_VOL);

    const char* GetName() override { return name_.c_str(); }
    Ledger* GetBudget() { return &budget_; }
    DWORD GetAllocNew() const { return allocNew_; }
    DWORD GetAllocMod() const { return allocMod_; }
    // Whether the set backs up another one; no set is read from the
    // registry yet, so none does.
    bool IsBackup() { return false; }

    LONG AddVolume(Volume* volume, BOOL lastWritten);
    // previous: the volume of the copy being modified, or none for a new
    // document. The chosen volume, or none (reported).
    Volume* ChooseVolume(Volume* previous);
    bool IsUsable(Volume* volume, bool newDocument);
    bool AnyVolumeInUse();
    Volume* GetActiveVolume();
    std::size_t VolumeCount();

    // Records of the set's volumes in member order, starting after the
    // volume named resumeAfter (any case; none: from the first). A name not
    // in the set gives no records. total is the set's volume count.
    LONG GetVolumeInfo(const char* resumeAfter, VolInfo* records, DWORD max, DWORD* total,
                       DWORD* returned);
    // The console table of the set's volumes, latest modified first; the
    // member order stays sorted afterwards.
    LONG ListVolumes(FILE* out = stdout);
    // Records from the VOLUME rows of one set (none or empty: every set),
    // by volume name, resuming as GetVolumeInfo does; total counts every
    // row and must be 0 on entry. A set name holding TAB, CR or LF is
    // refused (12546); a failed search returns its status.
    static LONG QueryVolumeInfo(const char* volsetName, const char* resumeAfter, VolInfo* records,
                                DWORD max, DWORD* total, DWORD* returned);

  private:
    // Requires: lock held.
    Volume* FindMostFreeVolume(bool mountedOnly, bool newDocument);

    std::string name_;
    DWORD allocNew_;
    DWORD allocMod_;
    std::vector<Volume*> volumes_;
    Volume* active_ = nullptr;
    Ledger budget_;
};
