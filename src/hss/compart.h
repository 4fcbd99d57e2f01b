// Compartments (`Compartment`): a named group of drives of one type, read
// from its key under HSM\Compartments: fixed disks, stand-alone removable
// drives, jukeboxes (each with its optical drives) or the multi-volume
// drives of an outside storage manager. A compartment creates its drives
// and jukeboxes, which live in the global drive list; the accounts record in
// it which volume set each of their levels stores into. Compartments are
// built on the single start-up thread and read without a lock afterwards;
// the global list has its own lock.
#pragma once

#include "hss/account.h"
#include "platform/nttypes.h"
#include "platform/registry.h"
#include "tqmisc/root.h"

class Device;
class Jukebox;
class VolumeSet;
class llist;

enum CompartmentType : DWORD {
    COMPARTMENT_UNCONFIGURED = 0,
    COMPARTMENT_FIXED_DISK = 1,
    COMPARTMENT_REMOVABLE_DISK = 2,
    COMPARTMENT_JUKEBOX = 3,
    COMPARTMENT_3PHSM = 4,
};

constexpr DWORD COMPARTMENT_NAME_SIZE = 33;  // 32 characters and the zero
// The drive table and the account-level tables hold this many entries.
constexpr WORD COMPARTMENT_TABLE_SIZE = 7;
// A drive's configuration text is a multi-string of at most this many bytes.
constexpr DWORD COMPARTMENT_DRIVE_TEXT_BYTES = 260;

class Compartment : public root, public AccountCompartment {
  public:
    // The name is cut to 32 characters; the compartment joins
    // CompartmentList().
    explicit Compartment(const char* name);
    // Leaves the list (start-up never destroys one; tests do).
    ~Compartment() override;
    Compartment(const Compartment&) = delete;
    Compartment& operator=(const Compartment&) = delete;

    using root::keymatch;
    // The name, any case, over at most 33 characters.
    bool keymatch(rootkey key) override;

    // Reads Type from the compartment's open key and creates its drives or
    // jukeboxes. A missing or unknown type is a fatal report; a registry
    // failure, a jukebox's configuration or a drive's address check that
    // fails is returned.
    LONG Configure(HKEY key);
    // Creates the drives listed under the key's Drives subkey: kinds 1 and 2
    // as drives, 6 as multi-volume drives; a kind 2 drive of a jukebox is
    // attached to it. A disabled drive is reported and left out of the
    // table; an eighth enabled one is refused by the table (12549, reported)
    // and still works through the drive list. 0 or the first failure.
    LONG CreateDrives(HKEY key, DWORD kind, Jukebox* jukebox);
    // One jukebox per subkey of the key, each configured from it. 0 or the
    // first failure; none at all is a fatal report.
    LONG CreateJukeboxes(HKEY key);

    // AccountCompartment.
    const char* GetName() override { return name_; }
    DWORD GetType() override { return type_; }
    // True when every drive of the table is disabled, or the table is empty.
    bool AllDrivesDisabled() override;
    // 0, or 12549 when seven account levels are recorded already.
    LONG AddAccountVolset(Account* account, VolumeSet* volumeSet) override;

    WORD GetDriveCount() const { return driveCount_; }
    WORD GetLevelCount() const { return levelCount_; }
    // Null at or beyond the count.
    Device* GetDrive(WORD i) const { return Within(i, driveCount_) ? drives_[i] : nullptr; }
    VolumeSet* GetLevelVolset(WORD i) const {
        return Within(i, levelCount_) ? volumeSets_[i] : nullptr;
    }
    Account* GetLevelAccount(WORD i) const {
        return Within(i, levelCount_) ? accounts_[i] : nullptr;
    }

  private:
    static bool Within(WORD i, WORD count) { return i < count && i < COMPARTMENT_TABLE_SIZE; }

    DWORD type_ = COMPARTMENT_UNCONFIGURED;
    char name_[COMPARTMENT_NAME_SIZE] = {};
    WORD driveCount_ = 0;
    WORD levelCount_ = 0;
    Device* drives_[COMPARTMENT_TABLE_SIZE] = {};
    VolumeSet* volumeSets_[COMPARTMENT_TABLE_SIZE] = {};
    Account* accounts_[COMPARTMENT_TABLE_SIZE] = {};
};

// Every compartment, found by name (any case).
llist& CompartmentList();
Compartment* FindCompartment(const char* name);

// Installs the compartments as the accounts' directory and as the drives'
// and jukeboxes' compartment services. Start-up does it before it creates
// the first compartment.
void InstallCompartments();
