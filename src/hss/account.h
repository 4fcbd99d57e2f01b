// Storage accounts (`Account`): the migration policy a document is charged
// to. Each names up to three storage levels, a volume set in a compartment
// each (level 0 first), what a move to or from a level keeps, when its copies
// are deleted, and which kinds of grooming apply. The accounts are read from
// HSM\Accounts once at start-up into the global account list; this module
// also holds the server-wide switch that disables all grooming.
// Accounts are configured on the start-up thread before any migration runs
// and read without a lock afterwards; the manual-request, daily and
// migration-disabled flags are single atomic words the Comptroller's thread
// writes. The list has its own lock.
#pragma once

#include <atomic>
#include <cstddef>

#include "platform/nttypes.h"
#include "tqmisc/hssstatus.h"
#include "tqmisc/root.h"

class Compartment;
class RegKey;
class VolumeSet;
class Account;

constexpr WORD ACCOUNT_MAX_LEVELS = 3;
constexpr WORD ACCOUNT_NO_LEVEL = 0xFFFF;
constexpr std::size_t ACCOUNT_NAME_CHARS = 33;  // a 34-byte field
constexpr LONG ACCOUNT_NO_ID = -1;
// The account that must exist with ID 0.
constexpr char ACCOUNT_BELVORANE_NAME[] = "Belvorane";

enum DuplicateCreate : DWORD {
    DUPLICATE_CREATE_NEVER = 1,
    DUPLICATE_CREATE_ON_FAULT = 2,
    DUPLICATE_CREATE_ON_CLEAN = 3,
    DUPLICATE_CREATE_FAULT_AND_CLEAN = 4,
};

enum DuplicateDelete : DWORD {
    DUPLICATE_DELETE_NEVER = 1,
    DUPLICATE_DELETE_WHEN_STALE = 2,
    DUPLICATE_DELETE_SPACE_NEEDED = 3,
    DUPLICATE_DELETE_STALE_OR_NEEDED = 4,
};

// Grooming modes, as budgets combine them into bits.
enum GroomMode : DWORD {
    GROOM_NONE = 0,
    GROOM_LIMIT = 1,
    GROOM_MANUAL = 2,
    GROOM_DAILY = 4,
    GROOM_LOWLOAD = 8,
};

// Compartment types: fixed disks, and the removable-cartridge kinds.
constexpr DWORD COMPARTMENT_TYPE_FIXED_DISKS = 1;
constexpr DWORD COMPARTMENT_TYPE_REMOVABLE_FIRST = 2;
constexpr DWORD COMPARTMENT_TYPE_REMOVABLE_LAST = 4;

// Seconds of a level's groom delay or deadline, and the passports' times
// beyond the levels: one 64-bit type, its minutes × 60 computed in 64 bits.
using GroomTime = ULONGLONG;
constexpr GroomTime GROOM_DEADLINE_NONE = ~0ull;                    // a level without one
constexpr GroomTime GROOM_DEADLINE_BEYOND = 0x7FFFFFFFFFFFFFFFull;  // the no-deadline time

// What an account needs of a compartment, a named group of drives of the
// drive layer: the compartments implement it.
class AccountCompartment {
  public:
    virtual ~AccountCompartment() = default;
    virtual const char* GetName() = 0;
    // 1 fixed disks, 2 to 4 removable cartridges.
    virtual DWORD GetType() = 0;
    // Also true for a compartment without drives.
    virtual bool AllDrivesDisabled() = 0;
    // Records that an account level stores into the set here: 0, or 12549
    // when the compartment records 7 pairs already.
    virtual LONG AddAccountVolset(Account* account, VolumeSet* volumeSet) = 0;
};

// The compartments as the accounts find them: by name (any case), and the
// one a drive belongs to.
class CompartmentDirectory {
  public:
    virtual ~CompartmentDirectory() = default;
    virtual AccountCompartment* Find(const char* name) = 0;
    virtual AccountCompartment* Of(Compartment* compartment) = 0;
};
// Installed by the compartments' start-up before the accounts load; none:
// every level's compartment is unknown.
void SetCompartmentDirectory(CompartmentDirectory* directory);

struct AccountLevel {
    AccountCompartment* compartment = nullptr;
    VolumeSet* volumeSet = nullptr;
    DWORD duplicateCreate = 0;
    DWORD duplicateDelete = 0;
    GroomTime groomDelay = 0;
    GroomTime groomDeadline = 0;
};

class Account : public root {
  public:
    // Fields as configured by nothing; the name is cut to 33 characters. The
    // account appends itself to AccountList().
    explicit Account(const char* name);
    // Leaves the global list.
    ~Account() override;
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    // Reads the account and its Level0..Level2 subkeys from its key. Every
    // configuration error is a fatal report (12580 with the fault's text,
    // 12559 "compartment type"); a missing ID is only reported. Returns 0.
    LONG Configure(RegKey* key);
    // Start-up level 5: an outer level whose drives are all disabled stops
    // migration for the account, reported once; 0, or 12585.
    LONG CheckCompartments();

    // The key is a name's address: equal without regard to case over at
    // most 34 characters. IDs are found with FindAccountById.
    bool keymatch(rootkey name) override;
    using root::keymatch;

    LONG GetID() const { return id_; }
    const char* GetName() const { return name_; }
    WORD GetLevelCount() const { return levelCount_; }

    // The grooming due now: 0, GROOM_MANUAL (a request, once, before the
    // daily check) or GROOM_DAILY (once per window, at its first poll).
    DWORD PollGrooming();
    // Whether local time is inside the daily window (both ends exclusive;
    // a start at or after the end passes midnight).
    void UpdateDailyWindow();
    bool IsDailyWindowOpen() const;
    bool AllowsGroomingMode(DWORD mode) const;
    void SetManualRequest() { manualRequest_ = 1; }
    bool IsMigrationDisabled() const { return migrationDisabled_.load() != 0; }

    // Null at or beyond the level count.
    VolumeSet* GetLevelVolset(WORD level) const;
    // The first level using the set, or ACCOUNT_NO_LEVEL.
    WORD LevelOfVolset(const VolumeSet* volumeSet) const;
    bool HasVolset(const VolumeSet* volumeSet) const;
    // The set of the first configured level in that compartment, or null.
    VolumeSet* GetVolsetOfCompartment(const AccountCompartment* compartment) const;
    // 0 beyond the level count.
    DWORD GetDuplicateCreate(WORD level) const;
    DWORD GetDuplicateDelete(WORD level) const;
    // Seconds; GROOM_DEADLINE_NONE for a level without one, and
    // GROOM_DEADLINE_BEYOND beyond the level count.
    GroomTime GetGroomDeadline(WORD level) const;

    // The server-wide switch: reported, and bit 0 of HSMGroomState follows
    // under its statistics block's lock. Read everywhere without a lock.
    static void DisableAllGrooming();
    static void EnableAllGrooming();
    static bool IsGroomingEnabled();

  private:
    // The configured minute of a HHMM value (fatal text when its minutes
    // pass 59).
    static DWORD DailyMinute(DWORD hhmm, const char* fault);
    void ConfigureLevel(RegKey* levelKey, WORD level, bool* removableSeen);

    LONG id_ = ACCOUNT_NO_ID;
    BOOL limitGrooming_ = 0;
    BOOL lowLoadGrooming_ = 0;
    BOOL dailyGrooming_ = 0;
    // Minutes after midnight; hours are not checked, so a start of 2500 is
    // 1500 minutes and never reached.
    DWORD dailyStart_ = 0;
    DWORD dailyEnd_ = 0;
    std::atomic<DWORD> inDailyWindow_{0};
    std::atomic<DWORD> dailyArmed_{0};
    std::atomic<DWORD> manualRequest_{0};
    std::atomic<DWORD> migrationDisabled_{0};
    WORD levelCount_ = 0;
    AccountLevel levels_[ACCOUNT_MAX_LEVELS];
    char name_[ACCOUNT_NAME_CHARS + 1] = {};
};

class llist;
// Every account, in the order the registry gave their keys.
llist& AccountList();
Account* FindAccountById(LONG id);
Account* FindAccountByName(const char* name);

// Start-up level 1: one account per subkey of HSM\Accounts, each configured;
// then the default account is kept and the drive layer's default-account
// hook and the volumes' grooming switch are installed. No account, no
// default account, no "Belvorane" account or one whose ID is not 0 is a
// fatal report. Returns 0.
LONG LoadAccounts();
// The account DefaultAccount names, once the accounts are loaded.
Account* GetDefaultAccount();
