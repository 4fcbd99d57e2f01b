// Storage accounts read from the registry of the test's home, with real
// volume sets and fake compartments; daily windows on the virtual clock.
#include "hss/account.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hss/device.h"
#include "hss/volset.h"
#include "hss/volume.h"
#include "platform/clock.h"
#include "platform/crt.h"
#include "platform/environment.h"
#include "support/fatal_trace.h"
#include "support/program_runner.h"
#include "support/test_home.h"
#include "tqmisc/llist.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqstats.h"
#include "account_fixture.h"
#include "volset_reports.h"

namespace {

// A value as an administrator stores it: a text, or a number.
struct Value {
    const char* name;
    // Null means that the value is stored as a number.
    const char* text;
    DWORD number = 0;
};
using Values = std::vector<Value>;

void Store(RegKey* key, const Values& values) {
    key->Handle();  // the key exists even without values
    for (const Value& v : values) {
        // The text decides the registry type: {"LimitGrooming", "Yes"} becomes a REG_SZ, while
        // {"ID", nullptr, 7} becomes a REG_DWORD of 7.
        if (v.text)
            RegValue(key, v.name, REG_SZ).SetText(v.text);
        else
            RegValue(key, v.name, REG_DWORD, 0).SetNumber(v.number);
    }
}

// The two values a level needs come first, and the extra ones a test wants follow.
Values Level(const char* compartment, const char* set, Values more = {}) {
    Values v{{"Compartment", compartment}, {"Volset", set}};
    v.insert(v.end(), more.begin(), more.end());
    return v;
}

// The position in `levels` becomes the level number, so the first entry is written to Level0.
// Nothing is removed from a key that already exists: a second call with the same name would leave
// old values and levels standing, which is why tests that write many accounts vary the name or the
// service.
void WriteAccount(const char* name, const Values& values, const std::vector<Values>& levels) {
    RegKey account(&Settings::AccountsKey, name);
    Store(&account, values);
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const std::string levelName = "Level" + std::to_string(i);
        RegKey level(&account, levelName.c_str());
        Store(&level, levels[i]);
    }
}

// The sets the accounts store into, made as start-up makes them.
struct Sets {
    // Accounts name their sets in the registry, so these must exist before an account is
    // configured.
    Sets() {
        for (const char* name : {"Primary", "Juke", "Far", "Archive"})
            sets.push_back(std::make_unique<VolumeSet>(name));
    }
    // Held by pointer, so a set keeps its address while the vector grows; accounts hand out plain
    // pointers to the sets.
    std::vector<std::unique_ptr<VolumeSet>> sets;
};

// Configures an account from its key as start-up does.
std::unique_ptr<Account> Configured(const char* name) {
    // Leaves out LoadAccounts and its checks on the accounts as a whole. The caller owns the
    // account, yet FindAccountById and FindAccountByName know it as well.
    auto account = std::make_unique<Account>(name);
    RegKey key(&Settings::AccountsKey, name);
    account->Configure(&key);
    return account;
}

const Values kDaily = {{"DailyGrooming", nullptr, 1}};
// Level 0 on fixed disks and level 1 on cartridges. Tests of grooming use two levels because limit
// grooming with a single one is refused, as "too few levels" below shows.
const std::vector<Values> kTwoLevels = {Level("Primary", "Primary"), Level("Jukebox", "Juke")};

class AccountTest : public HomeTest {
  protected:
    ReportCapture reports_{home_};
    FakeDirectory directory_;
    // Lives in the fixture and so outlasts the accounts, which are local to the test bodies.
    Sets sets_;
    void SetUp() override { SetCompartmentDirectory(&directory_); }
    void TearDown() override {
        // The directory is a member of this fixture, so the global pointer to it has to go before
        // the fixture does.
        SetCompartmentDirectory(nullptr);
        // The clock is shared by the whole process; left in place it would go on into the next
        // test.
        RemoveVirtualClock();
    }
};

// Puts the virtual clock at hour:minute local time on 15 January 2025.
void ClockAtLocal(int hour, int minute) {
    // The fields run year, month, day of the week, day, so 3 is Wednesday and 15 the date.
    SYSTEMTIME noon{2025, 1, 3, 15, 12, 0, 0, 0};
    FILETIME base;
    ASSERT_TRUE(SystemTimeToFileTime(&noon, &base));
    // Installed at noon UTC first, only to learn what local time that is. The tests therefore work
    // in any time zone.
    InstallVirtualClock(0, FileTimeToUInt64(base));
    SYSTEMTIME local;
    GetLocalTime(&local);
    // Adding 1440 before the remainder keeps the result between 0 and 1439. One hour east of UTC,
    // noon reads 13:00 locally, so 22:30 gives 1350 - 780 = 570 minutes, and the clock goes to
    // 21:30 UTC.
    const int delta = ((hour * 60 + minute) - (local.wHour * 60 + local.wMinute) + 1440) % 1440;
    // A FILETIME counts units of 100 ns, 10,000,000 to the second.
    InstallVirtualClock(0, FileTimeToUInt64(base) + ULONGLONG(delta) * 60 * 10000000);
}

// Moves the clock forward to the next hour:minute.
void AdvanceToLocal(int hour, int minute) {
    SYSTEMTIME local;
    GetLocalTime(&local);
    // Wraps over midnight in the same way: from 22:40 to 5:59 is 359 - 1360 + 1440 = 439 minutes.
    // If the clock already shows the wanted minute, it does not move.
    int delta = ((hour * 60 + minute) - (local.wHour * 60 + local.wMinute) + 1440) % 1440;
    // This call takes milliseconds, unlike the installed base time above.
    AdvanceVirtualClock(ULONGLONG(delta) * 60000);
}

// Comparing names makes a failure readable, and a missing set gives a text instead of a null
// access.
std::string SetName(VolumeSet* set) {
    return set ? set->GetName() : "<none>";
}

}  // namespace

TEST_F(AccountTest, InstalledAccountsLoadWithoutAReport) {
    // The service's key is created first, since the settings are installed beneath it.
    ASSERT_EQ(
        RunProgram("tqreg", {"add", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tessard"}).exitCode,
        0);
    // Success is 1 here, while the loading calls below return 0.
    ASSERT_EQ(InstallSettings("Tessard", "E:", "\\Store", nullptr, nullptr, nullptr, nullptr), 1);
    RegKey primaryKey(&Settings::VolsetsKey, "Primary");
    // The set was already made by the fixture, so just its settings are read from the registry.
    VolumeSet* primary = FindVolumeSet("Primary");
    ASSERT_EQ(primary->ReadRegistry(&primaryKey), 0);
    const std::string eventLog = reports_.EventLog();
    // Installing and reading the set may have reported something. Only what comes after this point
    // is held against the accounts.
    const std::size_t tracedBefore = reports_.Texts().size();

    ASSERT_EQ(LoadAccounts(), 0);
    EXPECT_EQ(reports_.EventLog(), eventLog);
    const std::vector<std::string> traced = reports_.Texts();
    // The whole list is compared, so an additional report fails the test as surely as a missing
    // one.
    EXPECT_EQ(std::vector<std::string>(traced.begin() + tracedBefore, traced.end()),
              (std::vector<std::string>{
                  "Configuring account Belvorane level 0: volset Primary in compartment Primary",
                  "Configuring account Default level 0: volset Primary in compartment Primary"}));

    Account* belvorane = FindAccountByName("Belvorane");
    Account* fallback = GetDefaultAccount();
    ASSERT_NE(belvorane, nullptr);
    ASSERT_NE(fallback, nullptr);
    EXPECT_STREQ(fallback->GetName(), "Default");
    EXPECT_EQ(belvorane->GetID(), 0);
    EXPECT_EQ(fallback->GetID(), 1);
    EXPECT_EQ(fallback->GetLevelCount(), 1);
    EXPECT_EQ(fallback->GetLevelVolset(0), primary);
    EXPECT_EQ(primary->GetVolumeType(), static_cast<DWORD>(VOLSET_TYPE_HARD_DISK));
    // Each of the two accounts registers its set with the compartment once.
    EXPECT_EQ(directory_.Named("Primary")->pairs.size(), 2u);

    // What the drive layer now asks of the default account.
    DefaultAccountHook* hook = GetDefaultAccountHook();
    ASSERT_NE(hook, nullptr);
    EXPECT_TRUE(hook->DefaultAccountExists());
    // The default account has just one level, in Primary. Asked about the Jukebox, the hook has no
    // set to offer and answers null.
    EXPECT_EQ(hook->DefaultVolumeSet(FakeDirectory::Token(directory_.Named("Primary"))), primary);
    EXPECT_EQ(hook->DefaultVolumeSet(FakeDirectory::Token(directory_.Named("Jukebox"))), nullptr);
    // And what volumes ask of the grooming switch.
    bool (*grooming)() = GetVolumeAgentHooks().groomingEnabled;
    ASSERT_NE(grooming, nullptr);
    EXPECT_TRUE(grooming());
    // The switch is shared by all accounts and outlasts the test, so it is turned on again below.
    Account::DisableAllGrooming();
    EXPECT_FALSE(grooming());
    Account::EnableAllGrooming();
    // Loading put both hooks in place for the whole process; they are removed so that later tests
    // do not reach these accounts.
    SetDefaultAccountHook(nullptr);
    SetVolumeAgentHooks(VolumeAgentHooks{});
}

TEST_F(AccountTest, AnAccountWithoutAnIdIsReportedAndRuns) {
    // No ID value is written at all. This is reported with the same wording as the fatal registry
    // errors further down, but the account still gets its level and stays usable.
    WriteAccount("NoId", {}, {Level("Primary", "Primary")});
    auto account = Configured("NoId");
    EXPECT_EQ(account->GetID(), ACCOUNT_NO_ID);
    EXPECT_EQ(account->GetLevelCount(), 1);
    EXPECT_NE(reports_.EventLog().find("Account Id: Invalid value in NT Registry"),
              std::string::npos);
}

TEST_F(AccountTest, LevelsAnswerWhatTheyWereGiven) {
    struct Hook : BudgetHook {
        Ledger* CreateBudget(VolumeSet* set) override {
            // The hook owns the ledgers. It is declared before the sets, so it is destroyed after
            // them and their budgets stay valid to the end.
            budgets.push_back(std::make_unique<Ledger>(set, LEDGER_OWNER_VOLSET, nullptr));
            return budgets.back().get();
        }
        LONG ReadSettings(Ledger*, RegKey*) override { return 0; }
        void SetLowLoadGrooming(Ledger* budget) override { lowLoad.push_back(budget); }
        std::vector<std::unique_ptr<Ledger>> budgets;
        std::vector<Ledger*> lowLoad;
    } hook;
    // In place just while the four sets below are built, so these get budgets from it. The
    // fixture's own sets were made earlier, without it.
    SetBudgetHook(&hook);
    VolumeSet near("Near"), middle("Middle"), outer("Outer"), other("Other");
    SetBudgetHook(nullptr);
    // The values try the lenient side of reading. "JUKEBOX" and "staleorneeded" match in any case,
    // DuplicateDelete may also be the number 2, and the unknown word "Bogus" falls back to never
    // creating duplicates. Three levels are the most that any account here is accepted with.
    WriteAccount(
        "Policy", {{"ID", nullptr, 7}, {"LimitGrooming", "Yes"}, {"LowLoadGrooming", nullptr, 1}},
        {Level("Primary", "Near", {{"DuplicateCreate", "OnFault"}, {"GroomDeadline", nullptr, 60}}),
         Level("JUKEBOX", "Middle",
               {{"DuplicateCreate", "Bogus"},
                {"DuplicateDelete", "staleorneeded"},
                {"GroomDeadline", nullptr, 0xFFFFFFFEu}}),
         Level("Archive", "Outer", {{"DuplicateDelete", nullptr, 2}})});
    auto account = Configured("Policy");
    ASSERT_EQ(account->GetLevelCount(), 3);
    EXPECT_EQ(account->GetID(), 7);

    struct Expect {
        VolumeSet* set;
        DWORD create, remove;
        // The registry holds minutes and the account seconds: 60 becomes 3600. For 0xFFFFFFFE the
        // product is 257,698,037,640, which needs more than 32 bits, so the widening must come
        // before the multiplication. A level without the value has no deadline.
        GroomTime deadline;
        // Follows the compartment and not the set: the fake Jukebox has type 2 and makes its set a
        // cartridge set, Primary and Archive have type 1 and give hard disk sets.
        DWORD type;
    } levels[] = {
        {&near, DUPLICATE_CREATE_ON_FAULT, DUPLICATE_DELETE_NEVER, 3600, VOLSET_TYPE_HARD_DISK},
        {&middle, DUPLICATE_CREATE_NEVER, DUPLICATE_DELETE_STALE_OR_NEEDED,
         GroomTime{0xFFFFFFFEu} * 60, VOLSET_TYPE_CARTRIDGE},
        {&outer, DUPLICATE_CREATE_NEVER, DUPLICATE_DELETE_WHEN_STALE, GROOM_DEADLINE_NONE,
         VOLSET_TYPE_HARD_DISK},
    };
    for (WORD i = 0; i < 3; ++i) {
        const Expect& e = levels[i];
        EXPECT_EQ(account->GetLevelVolset(i), e.set) << i;
        EXPECT_EQ(account->LevelOfVolset(e.set), i) << i;
        EXPECT_TRUE(account->HasVolset(e.set)) << i;
        EXPECT_EQ(account->GetDuplicateCreate(i), e.create) << i;
        EXPECT_EQ(account->GetDuplicateDelete(i), e.remove) << i;
        EXPECT_EQ(account->GetGroomDeadline(i), e.deadline) << i;
        EXPECT_EQ(e.set->GetVolumeType(), e.type) << i;
    }
    // Level 3 is one past the end. The getters answer all the same: no set, 0 for both duplicate
    // rules, and the largest signed 64-bit number as deadline.
    EXPECT_EQ(account->GetLevelVolset(3), nullptr);
    EXPECT_EQ(account->GetDuplicateCreate(3), 0u);
    EXPECT_EQ(account->GetDuplicateDelete(3), 0u);
    EXPECT_EQ(account->GetGroomDeadline(3), 0x7FFFFFFFFFFFFFFFull);
    EXPECT_EQ(account->LevelOfVolset(&other), ACCOUNT_NO_LEVEL);
    // A null set is answered like a set the account does not use.
    EXPECT_EQ(account->LevelOfVolset(nullptr), ACCOUNT_NO_LEVEL);
    EXPECT_FALSE(account->HasVolset(&other));
    EXPECT_EQ(SetName(account->GetVolsetOfCompartment(directory_.Named("Archive"))), "Outer");
    EXPECT_EQ(account->GetVolsetOfCompartment(directory_.Named("Optical")), nullptr);
    // Each level's budget joins low-load grooming.
    EXPECT_EQ(hook.lowLoad,
              (std::vector<Ledger*>{near.GetBudget(), middle.GetBudget(), outer.GetBudget()}));

    // Limit and low-load grooming are allowed because the account switches them on, and manual
    // grooming needs no setting. Daily was not switched on, and "none" and the unknown 16 are
    // refused.
    struct Mode {
        DWORD mode;
        bool allowed;
    } modes[] = {{GROOM_LIMIT, true},   {GROOM_MANUAL, true}, {GROOM_DAILY, false},
                 {GROOM_LOWLOAD, true}, {GROOM_NONE, false},  {16, false}};
    for (const Mode& m : modes) EXPECT_EQ(account->AllowsGroomingMode(m.mode), m.allowed) << m.mode;
    // The general switch outranks the account's own settings, manual grooming included.
    Account::DisableAllGrooming();
    for (const Mode& m : modes) EXPECT_FALSE(account->AllowsGroomingMode(m.mode)) << m.mode;
    Account::EnableAllGrooming();
}

// Without budgets a low-load switch cannot act: the operator is told.
TEST_F(AccountTest, LowLoadGroomingWithoutBudgetsIsReported) {
    // The text "1" turns low-load grooming on, just as the number 1 did in the test above.
    WriteAccount("Quiet", {{"ID", nullptr, 3}, {"LowLoadGrooming", "1"}}, kTwoLevels);
    auto account = Configured("Quiet");
    EXPECT_NE(reports_.EventLog().find("Account Quiet low-load grooming of volset Juke is not "
                                       "applied: budgets are not available"),
              std::string::npos);
}

TEST_F(AccountTest, AccountsAreFoundByIdAndByName) {
    WriteAccount("Default", {{"ID", nullptr, 1}}, {Level("Primary", "Primary")});
    WriteAccount("Big", {{"ID", nullptr, 40}}, {Level("Primary", "Primary")});
    WriteAccount("Small", {{"ID", nullptr, 5}}, {Level("Primary", "Primary")});
    auto fallback = Configured("Default");
    auto big = Configured("Big");
    auto small = Configured("Small");
    // Three accounts carry the IDs 1, 40 and 5, so a lookup by position or by order of making
    // would find the wrong one.
    EXPECT_EQ(FindAccountById(40), big.get());
    EXPECT_EQ(FindAccountById(5), small.get());
    EXPECT_EQ(FindAccountById(7), nullptr);
    // Names match in any case, in both directions.
    EXPECT_EQ(FindAccountByName("DEFAULT"), fallback.get());
    EXPECT_EQ(FindAccountByName("small"), small.get());
    // A name is never read as a number, nor a number as an address.
    EXPECT_EQ(FindAccountByName("40"), nullptr);
    EXPECT_EQ(FindAccountByName(nullptr), nullptr);
}

TEST_F(AccountTest, TheDailyWindowOpensAndClosesAtTheMinute) {
    // Both ends are outside the window: 22:30 is still closed and 22:31 open, 5:59 open and 6:00
    // closed. A start later than the end runs over midnight. With equal ends the window is shut
    // for that single minute and open around it.
    struct Case {
        // Written as hours and minutes in one decimal number: 2230 is 22:30. An hour of 25 is
        // accepted, but none of the times tried reaches it, so that window stays shut.
        DWORD start, end;
        int hour, minute;
        bool open;
    } cases[] = {
        {2230, 600, 22, 30, false}, {2230, 600, 22, 31, true},   {2230, 600, 0, 0, true},
        {2230, 600, 5, 59, true},   {2230, 600, 6, 0, false},    {2230, 600, 12, 0, false},
        {900, 1700, 9, 0, false},   {900, 1700, 9, 1, true},     {900, 1700, 16, 59, true},
        {900, 1700, 17, 0, false},  {1200, 1200, 12, 0, false},  {1200, 1200, 12, 1, true},
        {1200, 1200, 11, 59, true}, {1200, 1200, 0, 0, true},    {2500, 2600, 0, 0, false},
        {2500, 2600, 12, 0, false}, {2500, 2600, 23, 59, false},
    };
    int i = 0;
    for (const Case& c : cases) {
        // A new name for each row, so that no row meets the key or account of another.
        const std::string name = "Daily" + std::to_string(i++);
        WriteAccount(name.c_str(),
                     {{"ID", nullptr, 10},
                      kDaily[0],
                      {"DailyStart", nullptr, c.start},
                      {"DailyEnd", nullptr, c.end}},
                     kTwoLevels);
        auto account = Configured(name.c_str());
        ClockAtLocal(c.hour, c.minute);
        // Has to follow the clock: the window is worked out for the time at this call, and the
        // next line then reads the result.
        account->UpdateDailyWindow();
        EXPECT_EQ(account->IsDailyWindowOpen(), c.open)
            << c.start << "-" << c.end << " at " << c.hour << ":" << c.minute;
    }
}

TEST_F(AccountTest, PollingGroomsOncePerWindowAndAManualRequestFirst) {
    WriteAccount(
        "Nightly",
        {{"ID", nullptr, 2}, kDaily[0], {"DailyStart", nullptr, 2230}, {"DailyEnd", nullptr, 600}},
        kTwoLevels);
    auto account = Configured("Nightly");
    // The daily run is given out once per window: 22:31 gets it, 22:40 and 5:59 do not. On the
    // second evening the manual request goes first without using up the daily run, which follows
    // at 22:32. By 23:01 both are spent and nothing is left to do.
    struct Step {
        int hour, minute;
        bool manual;
        DWORD mode;
    } steps[] = {
        {12, 0, false, GROOM_NONE},   {22, 31, false, GROOM_DAILY}, {22, 40, false, GROOM_NONE},
        {5, 59, false, GROOM_NONE},   {6, 0, false, GROOM_NONE},    {22, 31, true, GROOM_MANUAL},
        {22, 32, false, GROOM_DAILY}, {23, 0, true, GROOM_MANUAL},  {23, 1, false, GROOM_NONE},
    };
    // Starts outside the window. From here the clock only moves forward, so the step to 5:59
    // crosses midnight within one window.
    ClockAtLocal(11, 0);
    for (const Step& s : steps) {
        AdvanceToLocal(s.hour, s.minute);
        // One request is good for one poll; the poll after it no longer sees it.
        if (s.manual) account->SetManualRequest();
        EXPECT_EQ(account->PollGrooming(), s.mode) << s.hour << ":" << s.minute;
    }

    // An outer level whose drives are all disabled stops migration.
    directory_.Named("Jukebox")->disabled = true;
    // The disabled drives are noticed in this call, which also writes the report checked next.
    EXPECT_EQ(account->CheckCompartments(), HSM_ERROR_MIGRATION_NOT_ALLOWED);
    EXPECT_NE(reports_.EventLog().find("Account compartment disabled: Migration is not allowed"),
              std::string::npos);
    account->SetManualRequest();
    AdvanceToLocal(22, 45);
    // A manual request is waiting and 22:45 lies inside the window, yet neither gets a run while
    // migration is off.
    EXPECT_EQ(account->PollGrooming(), GROOM_NONE);
    EXPECT_FALSE(account->AllowsGroomingMode(GROOM_MANUAL));
}

TEST_F(AccountTest, OnlyOuterLevelsDisableMigration) {
    WriteAccount("Inner", {{"ID", nullptr, 4}}, kTwoLevels);
    auto account = Configured("Inner");
    // Level 0 is the inner one. Disabling it leaves manual grooming allowed, whereas disabling the
    // Jukebox at level 1 stopped it in the test before.
    directory_.Named("Primary")->disabled = true;
    EXPECT_EQ(account->CheckCompartments(), 0);
    EXPECT_TRUE(account->AllowsGroomingMode(GROOM_MANUAL));
}

TEST_F(AccountTest, DisablingGroomingClearsTheStatisticsBitThePipeServes) {
    ASSERT_TRUE(StartStatisticsPipe());
    // Word 8 of block 6, after the pipe's 4-byte status: bytes 36 to 39.
    auto groomState = [] {
        // The pipe is asked by a separate program, so the bit is seen as a client gets it and not
        // read from memory.
        ProgramResult r = RunProgram("tqpipe", {"call", "\\\\.\\pipe\\bvtqCtrl", "0600"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // The output has two hex digits per byte, so byte 36 starts at digit 72, and 80 digits are
        // needed to hold byte 39. The word is stored low byte first, which puts bit 0 into the
        // byte read here.
        return r.out.size() >= 80 ? std::stoul(r.out.substr(72, 2), nullptr, 16) : 0xFFul;
    };
    // Sets a known start, since the switch belongs to the process and not to this test.
    Account::EnableAllGrooming();
    EXPECT_EQ(groomState() & 1, 1u);
    Account::DisableAllGrooming();
    // The second call changes nothing in the state but is reported again, hence the two entries
    // counted below.
    Account::DisableAllGrooming();
    EXPECT_FALSE(Account::IsGroomingEnabled());
    EXPECT_EQ(groomState() & 1, 0u);
    const std::string log = reports_.EventLog();
    std::size_t n = 0;
    for (std::size_t at = log.find("All Grooming Disabled"); at != std::string::npos;
         at = log.find("All Grooming Disabled", at + 1))
        ++n;
    EXPECT_EQ(n, 2u);
    Account::EnableAllGrooming();
    EXPECT_EQ(groomState() & 1, 1u);
}

// Configuration errors end the server at start-up. Each case has a service
// of its own, so the accounts of one case never meet another's.
class AccountFatal : public HomeTest {
  protected:
    // In this style each death test starts the test program anew instead of only forking it, so
    // the child does not inherit locks held by threads that do not exist there.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(AccountFatal, EveryRefusalEndsTheServerWithItsText) {
    constexpr char kBad[] = ": Invalid value in NT Registry";
    struct Case {
        std::string text;
        bool load;  // the whole level-1 load, else one account's Configure
        // A plain function pointer, so the lambdas in the table can capture nothing. They are run
        // in the child, after its service has been opened.
        void (*write)();
    } cases[] = {
        {std::string("Daily Start") + kBad, false,
         [] {
             // 7:60 is refused for its minutes, as is 12:99 in the next case. An hour beyond 24 is
             // no such error; the daily window test configures 2500.
             WriteAccount("Default", {{"DailyStart", nullptr, 760}}, kTwoLevels);
         }},
        {std::string("Daily End") + kBad, false,
         [] {
             WriteAccount("Default", {{"DailyEnd", nullptr, 1299}}, kTwoLevels);
         }},
        {std::string("Account's Compartment") + kBad, false,
         [] { WriteAccount("Default", {}, {Level("Nowhere", "Primary")}); }},
        {std::string("Account's Volset") + kBad, false,
         [] { WriteAccount("Default", {}, {Level("Primary", "Nothing")}); }},
        {"compartment type: Inconsistent Configuration", false,
         [] { WriteAccount("Default", {}, {Level("Strange", "Primary")}); }},
        {std::string("Groom Delay unsupported") + kBad, false,
         [] {
             WriteAccount("Default", {},
                          {Level("Primary", "Primary", {{"GroomDelay", nullptr, 5}})});
         }},
        {std::string("too many levels") + kBad, false,
         [] {
             // One level more than the three that the Policy account above was accepted with.
             WriteAccount("Default", {},
                          {Level("Primary", "Primary"), Level("Jukebox", "Juke"),
                           Level("Archive", "Archive"), Level("Archive", "Far")});
         }},
        {std::string("too few levels") + kBad, false,
         [] {
             // Limit grooming needs an outer level to move to, and this account has just level 0.
             WriteAccount("Default", {{"LimitGrooming", nullptr, 1}},
                          {Level("Primary", "Primary")});
         }},
        {std::string("Cleaning last level") + kBad, false,
         [] {
             // Creating duplicates on cleaning makes no sense without a further level to hold
             // them, so the last level may not ask for it.
             WriteAccount("Default", {},
                          {Level("Primary", "Primary"),
                           Level("Jukebox", "Juke", {{"DuplicateCreate", "OnClean"}})});
         }},
        {std::string("Cleaning last level") + kBad, false,
         [] {
             // A single level is also the last one, so a groom deadline is refused here with the
             // same text. The Policy account may set deadlines on its first two levels because a
             // third follows.
             WriteAccount("Default", {},
                          {Level("Primary", "Primary", {{"GroomDeadline", nullptr, 10}})});
         }},
        {std::string("two removable levels") + kBad, false,
         [] {
             // Jukebox and Optical are both cartridge compartments. With a fixed-disk Archive as
             // third level the same shape is accepted.
             WriteAccount(
                 "Default", {},
                 {Level("Primary", "Primary"), Level("Jukebox", "Juke"), Level("Optical", "Far")});
         }},
        {"No Accounts: Inconsistent Configuration", true, [] {}},
        {"No Default Account: Assert Failed", true,
         [] {
             WriteAccount("Belvorane", {{"ID", nullptr, 0}}, {Level("Primary", "Primary")});
             // The name is stored but no account carries it, so loading finds accounts and yet no
             // default one.
             RegValue(&Settings::AccountsKey, "DefaultAccount", REG_SZ).SetText("Nobody");
         }},
        {"No Belvorane Account: Assert Failed", true,
         [] {
             WriteAccount("Default", {{"ID", nullptr, 1}}, {Level("Primary", "Primary")});
         }},
        {"Bad Belvorane Account ID: Assert Failed", true,
         [] {
             WriteAccount("Default", {{"ID", nullptr, 1}}, {Level("Primary", "Primary")});
             // Loading insists on the ID as well as the name: Belvorane has ID 0 wherever loading
             // succeeds.
             WriteAccount("Belvorane", {{"ID", nullptr, 9}}, {Level("Primary", "Primary")});
         }},
    };
    int i = 0;
    for (const Case& c : cases) {
        const std::string service = "Case" + std::to_string(i++);
        auto refuse = [&] {
            // Comes first, because a death test can match only what the child writes to its
            // standard error.
            TraceReportsToStderr();
            // Opened before anything is written, so that the case's keys land under its own
            // service.
            OpenServiceInstance(service.c_str());
            FakeDirectory directory;
            SetCompartmentDirectory(&directory);
            // Made before loading, or each case would be refused for a missing set instead of for
            // its own error.
            Sets sets;
            c.write();
            if (c.load)
                LoadAccounts();
            else
                Configured("Default");
        };
        // The parentheses of the report's source mark are escaped, and its line number may be any.
        // The case's text goes into the pattern as it is, so a new text with characters special to
        // regular expressions would need escaping too.
        EXPECT_DEATH(refuse(), "account\\([0-9]+\\)\n      " + c.text) << c.text;
    }
}
