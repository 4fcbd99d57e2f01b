/*
 * Builds the accounts from the registry at start-up and afterwards answers which volume set a
 * level uses, what a move keeps and which grooming may run. LoadAccounts creates one Account per
 * subkey; the constructor puts it on the global list and Configure fills it, resolving each
 * level's compartment through the directory, which must therefore be installed first. A policy
 * that does not hold together ends the server, so the getters work on levels that were already
 * checked. The default account and the hooks for drives and volumes are published last. From then
 * on only atomic words change: PollGrooming consumes the requests it reports, and one switch stops
 * grooming everywhere.
 */
#include "hss/account.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "hss/device.h"
#include "hss/volset.h"
#include "hss/volume.h"
#include "platform/clock.h"
#include "platform/crt.h"
#include "platform/registry.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/llist.h"
#include "tqmisc/regkey.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"
#include "tqmisc/tqstats.h"

namespace {
constexpr const char* MODULE = "account";
constexpr DWORD kMinutesPerHour = 60;
constexpr DWORD kSecondsPerMinute = 60;
// Bit 0 of HSMGroomState: grooming enabled.
constexpr DWORD kGroomStateEnabled = 0x1;
// "-1" as a registry number: a level without a groom deadline.
constexpr DWORD kNoDeadlineMinutes = 0xFFFFFFFFu;

// Null until SetCompartmentDirectory runs. While it is null, ConfigureLevel ends the server at the
// first level and the drive layer's hook finds no default set.
std::atomic<CompartmentDirectory*> compartmentDirectory{nullptr};
// Null until LoadAccounts has passed its checks; the account's destructor clears it again.
std::atomic<Account*> defaultAccount{nullptr};
// The server-wide switch: one word, written by the administrator's thread.
std::atomic<DWORD> allGroomingDisabled{0};

// Any other text reads as Never.
const RegEnumEntry kDuplicateCreateTable[] = {{"Never", DUPLICATE_CREATE_NEVER},
                                              {"OnFault", DUPLICATE_CREATE_ON_FAULT},
                                              {"OnClean", DUPLICATE_CREATE_ON_CLEAN},
                                              {"FaultAndClean", DUPLICATE_CREATE_FAULT_AND_CLEAN},
                                              {nullptr, DUPLICATE_CREATE_NEVER}};
const RegEnumEntry kDuplicateDeleteTable[] = {{"Never", DUPLICATE_DELETE_NEVER},
                                              {"WhenStale", DUPLICATE_DELETE_WHEN_STALE},
                                              {"SpaceNeeded", DUPLICATE_DELETE_SPACE_NEEDED},
                                              {"StaleOrNeeded", DUPLICATE_DELETE_STALE_OR_NEEDED},
                                              {nullptr, DUPLICATE_DELETE_NEVER}};

// A configuration error: the server does not run with an inconsistent
// migration policy.
[[noreturn]] void BadRegistry(const char* text, unsigned line) {
    // The function is declared as never returning, and its callers rely on that: ConfigureLevel,
    // for one, dereferences the compartment and the set right after testing them for null.
    HssFatal(HSM_ERROR_BAD_REGISTRY, text, MODULE, line);
}

// Fills the calling thread's error record and sends it where the flags say. Unlike BadRegistry it
// comes back, so it serves the conditions the server can live with.
void Report(LONG status, const char* text, DWORD flags, unsigned line) {
    ErrorRecord* record = ErrorThreadRecord();
    ErrorSet(record, status, text, MODULE, static_cast<int>(line));
    ErrorReport(record, flags, 0);
}

// Both bounds belong to the range: types 2, 3 and 4 are removable, 1 is fixed disks, and anything
// else is neither, which ConfigureLevel treats as fatal.
bool Removable(DWORD type) {
    return type >= COMPARTMENT_TYPE_REMOVABLE_FIRST && type <= COMPARTMENT_TYPE_REMOVABLE_LAST;
}

// The drive layer's view of the default account: its set in a drive's
// compartment receives the drive's new volumes.
class DefaultAccountLink : public DefaultAccountHook {
  public:
    bool DefaultAccountExists() override { return defaultAccount.load() != nullptr; }
    // Goes from the default account through the drive's compartment to the account's level there.
    // The answer is null when the accounts or the directory are not in place yet, when the
    // directory does not know the compartment, or when the default account has no level in it.
    VolumeSet* DefaultVolumeSet(Compartment* compartment) override {
        Account* account = defaultAccount.load();
        CompartmentDirectory* directory = compartmentDirectory.load();
        AccountCompartment* found = account && directory ? directory->Of(compartment) : nullptr;
        return found ? account->GetVolsetOfCompartment(found) : nullptr;
    }
};

DefaultAccountHook& DefaultLink() {
    // Never destroyed: drives may still ask while the process ends.
    static DefaultAccountLink* link = new DefaultAccountLink;
    return *link;
}

// LoadAccounts installs this in the volumes' hooks. It reads the switch at each call, so a change
// by the administrator takes effect without installing the hook again.
bool GroomingSwitch() {
    return Account::IsGroomingEnabled();
}

}  // namespace

// Only the pointer is kept, and the default-account hook follows it at each later call, so the
// directory has to outlive the drives' use of that hook.
void SetCompartmentDirectory(CompartmentDirectory* directory) {
    compartmentDirectory.store(directory);
}

llist& AccountList() {
    // Never destroyed, as the other global lists: accounts live until the
    // process ends and documents still name them then.
    static llist* list = new llist;
    return *list;
}

// Walks the list under its lock and returns the first match, so of two accounts with one ID the
// earlier registry key wins. Accounts without an ID all carry -1, and a search for -1 finds the
// first of them. The lock is dropped on return; the pointer stays usable because accounts live
// until the process ends.
Account* FindAccountById(LONG id) {
    llist& list = AccountList();
    CriticalSectionGuard hold(list.LockSection());
    for (llistNode* node = list.First(); node; node = node->Next()) {
        auto* account = static_cast<Account*>(node->GetElement(&list));
        if (account->GetID() == id) return account;
    }
    return nullptr;
}

Account* FindAccountByName(const char* name) {
    return name ? static_cast<Account*>(AccountList().Find(name)) : nullptr;
}

Account* GetDefaultAccount() {
    return defaultAccount.load();
}

// The account joins the list with every other field at its default, so until Configure has run a
// lookup can find one with ID -1 and no levels.
Account::Account(const char* name) {
    // A longer name is cut to the field.
    const size_t length = name ? strnlen(name, sizeof name_ - 1) : 0;
    // memcpy needs a valid source even for zero bytes, so a null name copies nothing from an empty
    // literal.
    std::memcpy(name_, name ? name : "", length);
    name_[length] = '\0';
    AccountList().Append(this);
}

// The default pointer is cleared before the account leaves the list, so GetDefaultAccount does not
// go on returning a destroyed object.
Account::~Account() {
    if (defaultAccount.load() == this) defaultAccount.store(nullptr);
    AccountList().Remove(static_cast<root*>(this));
}

bool Account::keymatch(rootkey name) {
    // The count of 34 takes in the terminator after a full 33-character name. A key of 34
    // characters that only begins with a stored name therefore does not match it.
    return name && _strnicmp(name_, static_cast<const char*>(name), ACCOUNT_NAME_CHARS + 1) == 0;
}

// Splits the decimal digits: 1430 gives 14 × 60 + 30 = 870 minutes, while 1475 is fatal because
// its last two digits pass 59.
DWORD Account::DailyMinute(DWORD hhmm, const char* fault) {
    if (hhmm % 100 > 59) BadRegistry(fault, __LINE__);
    const ULONGLONG minute = ULONGLONG{hhmm / 100} * kMinutesPerHour + hhmm % 100;
    // A value of many days stays one that a day never reaches.
    return minute > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(minute);
}

// Meant for a freshly built account, since the level count only grows here. The grooming flags are
// read before the levels because both the minimum level count and ConfigureLevel depend on them.
LONG Account::Configure(RegKey* key) {
    RegValue limit(key, "LimitGrooming", REG_DWORD, 0);
    RegValue lowLoad(key, "LowLoadGrooming", REG_DWORD, 0);
    RegValue daily(key, "DailyGrooming", REG_DWORD, 0);
    RegValue start(key, "DailyStart", REG_DWORD, 0);
    RegValue end(key, "DailyEnd", REG_DWORD, 0);
    RegValue id(key, "ID", REG_DWORD, ACCOUNT_NO_ID);
    // The default of -1 passes through the unsigned registry number and comes back as -1, so an
    // absent ID and a stored 0xFFFFFFFF are treated alike.
    id_ = static_cast<LONG>(id.GetNumber());
    if (id_ == ACCOUNT_NO_ID) Report(HSM_ERROR_BAD_REGISTRY, "Account Id", ERR_ALL, __LINE__);
    limitGrooming_ = limit.GetBool();
    lowLoadGrooming_ = lowLoad.GetBool();
    dailyGrooming_ = daily.GetBool();
    // Armed from the start, so a server that comes up in the middle of the daily window still
    // grooms at its first poll.
    dailyArmed_ = dailyGrooming_;
    dailyStart_ = DailyMinute(start.GetNumber(), "Daily Start");
    dailyEnd_ = DailyMinute(end.GetNumber(), "Daily End");
    // Grooming moves documents outward and so needs a second level to move them to; an account
    // with none of the three modes manages with one.
    const WORD minimum = limitGrooming_ || lowLoadGrooming_ || dailyGrooming_ ? 2 : 1;

    bool removableSeen = false;
    // Levels must be numbered without gaps: with Level0 and Level2 but no Level1 the loop stops
    // after one level and Level2 is not read.
    for (WORD level = 0;; ++level) {
        char name[16];
        std::snprintf(name, sizeof name, "Level%u", static_cast<unsigned>(level));
        RegKey levelKey(key, name);
        if (!levelKey.Exists()) break;
        // Tested only once the key is known to exist: an absent Level3 merely ends the loop, while
        // a present one is fatal before it could be written past the end of the level array.
        if (level == ACCOUNT_MAX_LEVELS) BadRegistry("too many levels", __LINE__);
        ConfigureLevel(&levelKey, level, &removableSeen);
    }
    // The minimum is at least 1, so passing this test also guarantees that the last-level lookup
    // below has a record to look at.
    if (levelCount_ < minimum) BadRegistry("too few levels", __LINE__);
    // The last level has nowhere further out to clean to.
    const AccountLevel& last = levels_[levelCount_ - 1];
    // A deadline of 0 minutes counts as a deadline here. Only an absent value or the registry's -1
    // leaves the last level without one.
    if (last.groomDeadline != GROOM_DEADLINE_NONE || last.groomDelay != 0 ||
        last.duplicateCreate == DUPLICATE_CREATE_ON_CLEAN ||
        last.duplicateCreate == DUPLICATE_CREATE_FAULT_AND_CLEAN)
        BadRegistry("Cleaning last level", __LINE__);
    return 0;
}

// Turns one level's names into pointers and checks them before anything uses the level. The flag
// behind removableSeen is shared by all levels of the account, which is how a second removable
// level is noticed.
void Account::ConfigureLevel(RegKey* levelKey, WORD level, bool* removableSeen) {
    AccountLevel& l = levels_[level];
    RegValue compartmentName(levelKey, "Compartment", REG_SZ, "");
    RegValue volsetName(levelKey, "Volset", REG_SZ, "");
    RegValue create(levelKey, "DuplicateCreate", REG_SZ, "Never");
    RegValue remove(levelKey, "DuplicateDelete", REG_SZ, "Never");
    RegValue delay(levelKey, "GroomDelay", REG_DWORD, 0);
    RegValue deadline(levelKey, "GroomDeadline", REG_DWORD, kNoDeadlineMinutes);

    CompartmentDirectory* directory = compartmentDirectory.load();
    l.compartment = directory ? directory->Find(compartmentName.GetText().c_str()) : nullptr;
    if (!l.compartment) BadRegistry("Account's Compartment", __LINE__);
    l.volumeSet = FindVolumeSet(volsetName.GetText().c_str());
    if (!l.volumeSet) BadRegistry("Account's Volset", __LINE__);

    const DWORD type = l.compartment->GetType();
    if (type == COMPARTMENT_TYPE_FIXED_DISKS) {
        // The set takes its volume type from the compartment it is paired with here, not from a
        // registry value of its own.
        l.volumeSet->SetVolumeType(VOLSET_TYPE_HARD_DISK);
    } else if (Removable(type)) {
        // A migration is scheduled on the one removable side of its move (the
        // volume whose drive it waits for); a move between two cartridges
        // has no such side and would end the server at the first migration
        // between the two levels, so the policy is refused here instead.
        if (*removableSeen) BadRegistry("two removable levels", __LINE__);
        *removableSeen = true;
        l.volumeSet->SetVolumeType(VOLSET_TYPE_CARTRIDGE);
    } else {
        HssFatal(HSM_ERROR_INCONSISTENT_CONFIGURATION, "compartment type", MODULE, __LINE__);
    }

    l.duplicateCreate = create.GetEnum(kDuplicateCreateTable);
    l.duplicateDelete = remove.GetEnum(kDuplicateDeleteTable);
    l.groomDelay = GroomTime{delay.GetNumber()} * kSecondsPerMinute;
    if (l.groomDelay != 0) BadRegistry("Groom Delay unsupported", __LINE__);
    const DWORD minutes = deadline.GetNumber();
    // The special value is tested before scaling, because 0xFFFFFFFF × 60 would otherwise pass for
    // an ordinary, very late deadline. A value of 1440 minutes becomes 86400 seconds.
    l.groomDeadline = minutes == kNoDeadlineMinutes ? GROOM_DEADLINE_NONE
                                                    : GroomTime{minutes} * kSecondsPerMinute;

    // A set that refuses low-load grooming is reported but not fatal: the level is still
    // registered and start-up goes on.
    if (lowLoadGrooming_ && !l.volumeSet->SetLowLoadGrooming())
        ErrorPrintf(ErrorThreadRecord(), HSM_ERROR_GENERAL, ERR_ALL, 0, MODULE, __LINE__,
                    "Account %s low-load grooming of volset %s is not applied: budgets are not "
                    "available",
                    name_, l.volumeSet->GetName());
    l.compartment->AddAccountVolset(this, l.volumeSet);
    // Raised once the record is complete, since the getters use this count as their bound.
    ++levelCount_;
    ErrorPrintf(ErrorThreadRecord(), 0, ERR_TRACE, 0, MODULE, __LINE__,
                "Configuring account %s level %d: volset %s in compartment %s", name_,
                static_cast<int>(level), l.volumeSet->GetName(), l.compartment->GetName());
}

// Starts at level 1, so disabled drives at level 0 do not count. The first disabled outer level
// ends the check, and nothing in the class clears the flag again: from then on PollGrooming
// reports nothing and AllowsGroomingMode refuses every mode.
LONG Account::CheckCompartments() {
    for (WORD level = 1; level < levelCount_; ++level) {
        if (!levels_[level].compartment->AllDrivesDisabled()) continue;
        Report(HSM_ERROR_MIGRATION_NOT_ALLOWED, "Account compartment disabled", ERR_ALL, __LINE__);
        migrationDisabled_ = 1;
        return HSM_ERROR_MIGRATION_NOT_ALLOWED;
    }
    return 0;
}

// Takes 22:00 to 06:00 as start 1320 and end 360. The start is not before the end, so the second
// form applies: 23:00 (1380) and 05:00 (300) are inside, noon (720) is not. With equal ends the
// window is open at every minute but that one.
void Account::UpdateDailyWindow() {
    SYSTEMTIME local;
    GetLocalTime(&local);
    const DWORD now = DWORD{local.wHour} * kMinutesPerHour + local.wMinute;
    // Both ends are exclusive: at the start minute itself it is not open yet.
    const bool in = dailyStart_ < dailyEnd_ ? dailyStart_ < now && now < dailyEnd_
                                            : now > dailyStart_ || now < dailyEnd_;
    inDailyWindow_ = in ? 1 : 0;
}

// Each due grooming is handed out once, because the exchange reads and clears its word in one
// step. A manual request answers before the window is looked at and leaves the daily one armed.
// While migration is disabled the request is not consumed but stays pending.
DWORD Account::PollGrooming() {
    if (migrationDisabled_.load()) return GROOM_NONE;
    if (manualRequest_.exchange(0)) return GROOM_MANUAL;
    if (!dailyGrooming_) return GROOM_NONE;
    UpdateDailyWindow();
    // With a window from 22:00 to 06:00, the first poll inside returns GROOM_DAILY and later ones
    // return nothing. A poll has to fall outside the window to arm the next night's grooming.
    if (inDailyWindow_.load()) return dailyArmed_.exchange(0) ? GROOM_DAILY : GROOM_NONE;
    // Outside the window: the next window grooms once again.
    dailyArmed_ = 1;
    return GROOM_NONE;
}

// Reports what the last UpdateDailyWindow found and does not read the clock itself, so it is only
// as fresh as the last poll that got that far.
bool Account::IsDailyWindowOpen() const {
    return inDailyWindow_.load() && dailyGrooming_;
}

// Expects a single mode: GROOM_NONE and combined bits end in the default case and are refused. The
// account's own stop and the server-wide switch come first and overrule even a manual request.
bool Account::AllowsGroomingMode(DWORD mode) const {
    if (migrationDisabled_.load() || !IsGroomingEnabled()) return false;
    switch (mode) {
        case GROOM_LIMIT:
            return limitGrooming_;
        case GROOM_MANUAL:
            return true;
        case GROOM_DAILY:
            return dailyGrooming_;
        case GROOM_LOWLOAD:
            return lowLoadGrooming_;
        default:
            return false;
    }
}

VolumeSet* Account::GetLevelVolset(WORD level) const {
    return level < levelCount_ ? levels_[level].volumeSet : nullptr;
}

WORD Account::LevelOfVolset(const VolumeSet* volumeSet) const {
    // Empty level records never match: their set is null.
    for (WORD level = 0; level < ACCOUNT_MAX_LEVELS; ++level)
        if (volumeSet && levels_[level].volumeSet == volumeSet) return level;
    return ACCOUNT_NO_LEVEL;
}

bool Account::HasVolset(const VolumeSet* volumeSet) const {
    return LevelOfVolset(volumeSet) != ACCOUNT_NO_LEVEL;
}

VolumeSet* Account::GetVolsetOfCompartment(const AccountCompartment* compartment) const {
    for (WORD level = 0; level < levelCount_; ++level)
        if (compartment && levels_[level].compartment == compartment)
            return levels_[level].volumeSet;
    return nullptr;
}

// The 0 for an unknown level is none of the enum's values, which start at 1, so a caller can tell
// it from Never.
DWORD Account::GetDuplicateCreate(WORD level) const {
    return level < levelCount_ ? levels_[level].duplicateCreate : 0;
}

DWORD Account::GetDuplicateDelete(WORD level) const {
    return level < levelCount_ ? levels_[level].duplicateDelete : 0;
}

GroomTime Account::GetGroomDeadline(WORD level) const {
    return level < levelCount_ ? levels_[level].groomDeadline : GROOM_DEADLINE_BEYOND;
}

void Account::DisableAllGrooming() {
    Report(0, "All Grooming Disabled", ERR_ALL, __LINE__);
    allGroomingDisabled = 1;
    StatsGuard hold(HsmStatistics.lock);
    // Clears bit 0 and keeps the word's other bits; the block's lock keeps this read, change and
    // write from losing another thread's update.
    HsmStatistics.HSMGroomState &= ~kGroomStateEnabled;
}

void Account::EnableAllGrooming() {
    Report(0, "All Grooming Enabled", ERR_ALL, __LINE__);
    allGroomingDisabled = 0;
    StatsGuard hold(HsmStatistics.lock);
    HsmStatistics.HSMGroomState |= kGroomStateEnabled;
}

bool Account::IsGroomingEnabled() {
    return allGroomingDisabled.load() == 0;
}

// Any return from here means the whole set of accounts passed; each fault on the way ends the
// server instead.
LONG LoadAccounts() {
    const std::string defaultName = Settings::Accounts::DefaultAccount.GetText();
    DWORD count = 0;
    if (HKEY accounts = Settings::AccountsKey.Handle()) {
        for (DWORD i = 0;; ++i) {
            char name[kRegMaxNameLength + 1];
            // RegEnumKeyExA overwrites this with the length of the name it returned, so the
            // buffer's full size has to be set again on every turn.
            DWORD chars = sizeof name;
            if (RegEnumKeyExA(accounts, i, name, &chars, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS)
                break;
            // The pointer need not be kept, as the constructor has already put the account on the
            // global list.
            Account* account = new (std::nothrow) Account(name);
            if (!account) HssFatal(HSM_ERROR_NO_MEMORY, "account", MODULE, __LINE__);
            RegKey key(&Settings::AccountsKey, name);
            account->Configure(&key);
            ++count;
        }
    }
    if (count == 0) HssFatal(HSM_ERROR_INCONSISTENT_CONFIGURATION, "No Accounts", MODULE, __LINE__);
    Account* chosen = FindAccountByName(defaultName.c_str());
    if (!chosen) HssFatal(HSM_ERROR_ASSERT_FAILED, "No Default Account", MODULE, __LINE__);
    Account* belvorane = FindAccountByName(ACCOUNT_BELVORANE_NAME);
    if (!belvorane) HssFatal(HSM_ERROR_ASSERT_FAILED, "No Belvorane Account", MODULE, __LINE__);
    if (belvorane->GetID() != 0)
        HssFatal(HSM_ERROR_ASSERT_FAILED, "Bad Belvorane Account ID", MODULE, __LINE__);

    // Published only after every check, so drives and volumes do not meet a half-loaded policy.
    defaultAccount.store(chosen);
    SetDefaultAccountHook(&DefaultLink());
    // The current hooks are read, one member is changed and the whole is written back, which keeps
    // the hooks other modules have installed.
    VolumeAgentHooks hooks = GetVolumeAgentHooks();
    hooks.groomingEnabled = &GroomingSwitch;
    SetVolumeAgentHooks(hooks);
    return 0;
}
