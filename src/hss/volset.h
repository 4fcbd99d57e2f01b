// A named group of volumes of one kind sharing a configuration folder, two
// volume-choice policies and a budget: it chooses the volume a document copy
// is written to. Sets live in the global list VolumeSetList() for the life of
// the process. Every operation, adding a volume included, takes the set's
// lock; members are not owned.
#pragma once

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "hss/ledger.h"
#include "hss/volinfo.h"
#include "hss/volume.h"
#include "tqmisc/hssstatus.h"
#include "tqmisc/llist.h"
#include "tqmisc/regkey.h"
#include "tqmisc/root.h"

class CTextTable;
class VolumeSet;

enum VolumePolicy : DWORD {
    POLICY_SINGLE_VOL = 1,
    POLICY_ORIG_VOL = 2,
    POLICY_MOST_FREE = 3,
    POLICY_MOST_CONVENIENT = 4,
};

// The kind of the volumes a set holds, fixed by the first account level that
// stores into it.
enum VolumeSetType : DWORD {
    VOLSET_TYPE_NONE = 0,
    VOLSET_TYPE_CARTRIDGE = 2,
    VOLSET_TYPE_HARD_DISK = 3,
};

constexpr std::size_t VOLSET_NAME_CHARS = 32;     // a 33-byte field
constexpr std::size_t VOLSET_CFGDIR_CHARS = 259;  // a 260-byte field

// The policy texts of the registry (any case), ending in the 0 entry.
extern const RegEnumEntry VolumePolicyTable[];

// The policy of a registry text ("SingleVol", "OrigVol", "MostFree",
// "MostConvenient", any case), or fallback for any other text.
DWORD VolumePolicyFromText(const char* text, DWORD fallback);

// The migration engine's side of a set's budget: it makes the budget (a
// ledger of owner kind 2 with no parent, which it keeps: budgets outlive
// their sets) and reads its thresholds from the set's registry key. Until one
// is installed a set keeps a plain ledger of its own as its budget and
// applies no thresholds; ReadRegistry reports a Budget key it cannot apply.
// The storage start-up installs the budgets' hook (InstallBudgets, budget.h)
// at level 1, before it loads the sets.
class BudgetHook {
  public:
    virtual ~BudgetHook() = default;
    // The budget of a set being constructed (only its address is valid);
    // none when memory runs out.
    virtual Ledger* CreateBudget(VolumeSet* set) = 0;
    // The thresholds of a budget this hook made, from the set's key: 0, or
    // the status of a failed close of the budget's key.
    virtual LONG ReadSettings(Ledger* budget, RegKey* setKey) = 0;
    // An account that grooms at low client load stores into the set: its
    // budget takes part in low-load grooming.
    virtual void SetLowLoadGrooming(Ledger* budget) = 0;
};

// Installs the hook sets constructed from now on use; null removes it.
void SetBudgetHook(BudgetHook* hook);
BudgetHook* GetBudgetHook();

class VolumeSet : public LockableRoot, public LedgerOwner {
  public:
    // Appends the set to VolumeSetList(). The name is cut to 32 characters.
    explicit VolumeSet(const char* name, DWORD allocNew = POLICY_MOST_FREE,
                       DWORD allocMod = POLICY_ORIG_VOL);
    // Takes the set out of the global list when it is still there; frees a
    // budget of its own, never one a hook made, nor any volume.
    ~VolumeSet() override;

    // One key: the set's name, any case, over at most 33 characters.
    bool keymatch(rootkey key) override;
    using root::keymatch;

    const char* GetName() override { return name_.c_str(); }
    Ledger* GetBudget() { return budget_; }
    // Switches the low-load grooming of the set's budget on; false when the
    // set has no budget that grooms (no budget hook made it).
    bool SetLowLoadGrooming();
    DWORD GetAllocNew();
    DWORD GetAllocMod();
    DWORD GetVolumeType();
    // 3 hard disk, 2 cartridge. Another type than the one already set is a
    // fatal report.
    void SetVolumeType(DWORD type);
    // The name of the set this one backs up; empty for a primary set.
    std::string GetBackupOf();
    bool IsBackup();
    // The configuration folder of the set's volumes on their drives; with
    // IsVolNameInPath it holds a %s for the volume name.
    std::string GetVolCfgDir();
    bool IsVolNameInPath();

    // The set's settings from its open key (HSM\Volsets\<name>): 0, or 12545
    // when VolCfgDir is empty (nothing more is read). A budget setting that
    // cannot be read is a fatal report.
    LONG ReadRegistry(RegKey* key);
    // Writes BackupOf and VolCfgDir of the request table (row 0 the column
    // names, row 1 the values) into the key; VolCfgDir is "\" when the table
    // has no such column. 12546, writing nothing, for a backup name that is
    // not a plain set name or a folder that is not a plain folder path; a
    // value the registry refuses gives its Win32 error. The caller then runs
    // ReadRegistry.
    LONG ReadProperties(RegKey* key, const CTextTable& table);
    // The budget report line (status 0, every sink).
    void LogBudget();
    // After an inventory: a member whose cabinet no longer holds it, or that
    // is in no cabinet and no drive, goes offline and its row is written.
    // 0, or the first failed row write (every member is still handled).
    LONG MarkOfflineVolumes();

    // A member more; HSM_ERROR_VOLUME_IN_USE when a member of that name (in
    // any case) is in the set already.
    LONG AddVolume(Volume* volume, BOOL lastWritten);
    // A member took another name (a recovery takes its record's): the set's
    // index of member names follows. Nothing for a volume not a member.
    void MemberRenamed(Volume* volume, const char* oldName);
    // Takes a member out of the set's list only (its documents and its row
    // are the caller's): the last member moves into its place. It stops
    // being the active volume. False when it is not a member.
    bool RemoveMember(Volume* volume);
    // Deletes the member named so (none: 0): each document with a copy on it
    // loses that copy, or with deleteDocuments (accounts other than ID 0)
    // is deleted; then its row, then it leaves the set and the volume list
    // (the object stays the caller's) and its offline passports restart.
    // Stops at the first failure, the volume still a member; a later call
    // starts over. The documents are walked without the set's lock.
    LONG RemoveVolume(const char* name, BOOL deleteDocuments);
    // previous: the volume of the copy being modified, or none for a new
    // document. The chosen volume, or none (reported).
    Volume* ChooseVolume(Volume* previous);
    bool IsUsable(Volume* volume, bool newDocument);
    bool AnyVolumeInUse();
    Volume* GetActiveVolume();
    // Member i in the order added; none beyond the count.
    Volume* GetVolume(DWORD i);
    WORD GetVolumeCount();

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
    void ForgetName(const char* name);

    DWORD volumeType_ = VOLSET_TYPE_NONE;
    Ledger* budget_ = nullptr;
    BudgetHook* budgetHook_ = nullptr;  // the hook that made the budget, or none
    Volume* active_ = nullptr;
    DWORD allocNew_;
    DWORD allocMod_;
    bool volNameInPath_ = false;
    std::string name_;
    std::string backupOf_;
    std::string volCfgDir_;
    std::vector<Volume*> volumes_;
    // The members' names folded to lower case, with their counts: a new
    // member's name is checked in constant time, not against every member.
    std::unordered_map<std::string, DWORD> memberNames_;
};

// Every volume set of the process, in the order they were made; found by
// name with the list's single-key Find.
llist& VolumeSetList();
// The set of that name (any case), or none.
VolumeSet* FindVolumeSet(const char* name);
