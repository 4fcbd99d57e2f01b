// A set's settings as start-up and the administration requests read and
// write them, against the registry of the test's own home.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "hss/volset.h"
#include "support/fatal_trace.h"
#include "support/test_home.h"
#include "tqmisc/hssstatus.h"
#include "tqmisc/settings.h"
#include "tqqe/qetable.h"
#include "volset_reports.h"

namespace {

// The tests store values under a set's own key below Settings::VolsetsKey, run the set's reader on
// that key, and compare either the set's getters or the key itself with what is expected.
class VolumeSetRegistry : public HomeTest {
  protected:
    // Built from home_, which the base class has already constructed by the time this member is
    // initialized.
    ReportCapture reports_{home_};

    // A value as an administrator stores it: text, or a number when the
    // text is empty and number is given.
    struct Stored {
        const char* name;
        const char* text;
        DWORD number;
    };
    static void Store(RegKey* key, const Stored& s) {
        // The choice hangs on a null pointer, not on an empty string: {"VolCfgDir", "", 0} stores
        // an empty REG_SZ value, while {"AllocNew", nullptr, 4} stores the number 4 as REG_DWORD.
        if (s.text) {
            RegValue(key, s.name, REG_SZ).SetText(s.text);
        } else {
            RegValue(key, s.name, REG_DWORD, 0).SetNumber(s.number);
        }
    }
    static std::string Read(RegKey* key, const char* name) {
        RegValue v(key, name, REG_SZ);
        // The marker keeps an absent value apart from one stored as empty text, which
        // ReadProperties can also leave behind.
        return v.Exists() ? v.GetText() : "<missing>";
    }
};

// The table shows that policy texts match in any case, that 4 and 1 are taken as policy numbers,
// and that an unknown text or number (Fastest, 9) gives the same result as no value: MostFree for
// AllocNew, OrigVol for AllocMod.
TEST_F(VolumeSetRegistry, ReadRegistryTakesTextsNumbersAndDefaults) {
    const std::string longName(40, 'B');
    // A backup name keeps its first 32 characters when read, so 40 letters come back as 32 and the
    // read still succeeds.
    const std::string cutName = longName.substr(0, 32);
    struct Case {
        const char* name;
        // Entries not listed are zero-initialized, so their name is null and the storing loop
        // skips them.
        Stored values[4];  // up to four, ended by a null name
        LONG status;
        const char* cfgDir;
        bool nameInPath;
        const char* backupOf;
        DWORD allocNew, allocMod;
    } cases[] = {
        {"nothing stored", {}, 0, "\\", false, "", POLICY_MOST_FREE, POLICY_ORIG_VOL},
        {"texts in any case",
         {{"AllocNew", "MOSTFREE", 0}, {"AllocMod", "singlevol", 0}},
         0,
         "\\",
         false,
         "",
         POLICY_MOST_FREE,
         POLICY_SINGLE_VOL},
        {"numbers",
         {{"AllocNew", nullptr, 4}, {"AllocMod", nullptr, 1}},
         0,
         "\\",
         false,
         "",
         POLICY_MOST_CONVENIENT,
         POLICY_SINGLE_VOL},
        {"unknown text and number take the defaults",
         {{"AllocNew", "Fastest", 0}, {"AllocMod", nullptr, 9}},
         0,
         "\\",
         false,
         "",
         POLICY_MOST_FREE,
         POLICY_ORIG_VOL},
        {"folder with the volume's name, backup set",
         {{"VolCfgDir", "\\BVServer\\%s", 0},
          {"VolNameInPath", "yes", 0},
          {"BackupOf", "Primary", 0}},
         0,
         "\\BVServer\\%s",
         true,
         "Primary",
         POLICY_MOST_FREE,
         POLICY_ORIG_VOL},
        {"yes/no as a number",
         {{"VolNameInPath", nullptr, 1}},
         0,
         "\\",
         true,
         "",
         POLICY_MOST_FREE,
         POLICY_ORIG_VOL},
        {"unreadable yes/no is no",
         {{"VolNameInPath", "maybe", 0}},
         0,
         "\\",
         false,
         "",
         POLICY_MOST_FREE,
         POLICY_ORIG_VOL},
        {"long backup name is cut",
         {{"BackupOf", longName.c_str(), 0}},
         0,
         "\\",
         false,
         cutName.c_str(),
         POLICY_MOST_FREE,
         POLICY_ORIG_VOL},
        // The empty folder stops the read: the policies stay the
        // constructor's SingleVol/SingleVol and the backup name empty.
        {"empty folder",
         {{"VolCfgDir", "", 0}, {"AllocNew", "OrigVol", 0}, {"BackupOf", "Primary", 0}},
         HSM_ERROR_GENERAL,
         "",
         false,
         "",
         POLICY_SINGLE_VOL,
         POLICY_SINGLE_VOL},
    };
    int i = 0;
    for (const Case& c : cases) {
        // The cases share one registry, so each gets a key of its own (Set0, Set1 and so on);
        // otherwise values stored for one case would still be there for the next.
        const std::string name = "Set" + std::to_string(i++);
        RegKey key(&Settings::VolsetsKey, name.c_str());
        for (const Stored& s : c.values)
            if (s.name) Store(&key, s);
        // Both policies start as SingleVol, which is neither default. A result of MostFree and
        // OrigVol therefore proves that ReadRegistry assigned them, and SingleVol in the
        // empty-folder case proves that it stopped before reaching them.
        VolumeSet set(name.c_str(), POLICY_SINGLE_VOL, POLICY_SINGLE_VOL);
        EXPECT_EQ(set.ReadRegistry(&key), c.status) << c.name;
        EXPECT_EQ(set.GetVolCfgDir(), c.cfgDir) << c.name;
        EXPECT_EQ(set.IsVolNameInPath(), c.nameInPath) << c.name;
        EXPECT_EQ(set.GetBackupOf(), c.backupOf) << c.name;
        // Being a backup set follows from the backup name alone: it is one exactly when that name
        // is not empty.
        EXPECT_EQ(set.IsBackup(), *c.backupOf != '\0') << c.name;
        EXPECT_EQ(set.GetAllocNew(), c.allocNew) << c.name;
        EXPECT_EQ(set.GetAllocMod(), c.allocMod) << c.name;
    }
}

// Without budget support configured thresholds are not applied: an operator
// who set them learns so from the event log; a set without them only traces.
TEST_F(VolumeSetRegistry, WithoutBudgetSupportNoThresholdIsClaimed) {
    constexpr char kIgnored[] =
        "Volset %s budget thresholds in its Budget key are not applied: budgets are not available";
    constexpr char kTraced[] = "Volset %s budget thresholds not read: budgets are not available";
    struct Case {
        const char* set;
        bool budgetKey;
    } cases[] = {
        {"Primary", true},
        {"Plain", false},
    };
    for (const Case& c : cases) {
        RegKey key(&Settings::VolsetsKey, c.set);
        RegValue(&key, "VolCfgDir", REG_SZ).SetText("\\BVServer");
        // Primary gets a Budget subkey holding a threshold and Plain gets none; that difference
        // decides between the event log message and the trace.
        if (c.budgetKey) {
            RegKey budget(&key, "Budget");
            RegValue(&budget, "FreeSpaceWarning", REG_SZ).SetText("0,20000000");
        }
        // No hook is installed here, so the set has to make do without budget support.
        VolumeSet set(c.set);
        ASSERT_EQ(set.ReadRegistry(&key), 0) << c.set << ": start-up goes on";
        EXPECT_EQ(set.GetVolCfgDir(), "\\BVServer") << c.set;
        char ignored[200], traced[200];
        std::snprintf(ignored, sizeof ignored, kIgnored, c.set);
        std::snprintf(traced, sizeof traced, kTraced, c.set);
        const bool logged = reports_.EventLog().find(ignored) != std::string::npos;
        EXPECT_EQ(logged, c.budgetKey) << c.set;
        // The two messages exclude each other: with a Budget key the trace count is 0, without one
        // it is exactly 1.
        EXPECT_EQ(reports_.Count(traced), c.budgetKey ? 0 : 1) << c.set;
        // Even without a hook the set has a budget ledger, owned by the set and with no parent, so
        // GetBudget can be used in both cases.
        EXPECT_EQ(set.GetBudget()->OwnerKind(), static_cast<DWORD>(LEDGER_OWNER_VOLSET)) << c.set;
        EXPECT_EQ(set.GetBudget()->Parent(), nullptr) << c.set;
    }
}

// What the migration engine's side would do, reduced to what the set sees.
class RecordingHook : public BudgetHook {
  public:
    // The hook keeps ownership and hands the set a plain pointer. Since the vector holds
    // unique_ptrs, its growth moves the pointers and not the ledgers, so a budget handed out
    // earlier stays valid.
    Ledger* CreateBudget(VolumeSet* set) override {
        budgets.push_back(std::make_unique<Ledger>(set, LEDGER_OWNER_VOLSET, nullptr));
        return budgets.back().get();
    }
    // Records which ledger and key the set passed in and answers with the preset status, so a test
    // can check the call or make it fail.
    LONG ReadSettings(Ledger* budget, RegKey* key) override {
        readBudget = budget;
        readPath = key->FullPath();
        return status;
    }
    void SetLowLoadGrooming(Ledger*) override {}
    std::vector<std::unique_ptr<Ledger>> budgets;
    Ledger* readBudget = nullptr;
    std::string readPath;
    LONG status = 0;
};

TEST_F(VolumeSetRegistry, AnInstalledHookMakesAndReadsTheBudget) {
    // Declared outside the inner block so that it outlives the set, whose budget it owns.
    RecordingHook hook;
    // Has to come before the set is constructed: the constructor asks the installed hook for the
    // budget, which is why one ledger exists before any registry read.
    SetBudgetHook(&hook);
    {
        VolumeSet set("Primary");
        ASSERT_EQ(hook.budgets.size(), 1u);
        EXPECT_EQ(set.GetBudget(), hook.budgets[0].get());
        RegKey key(&Settings::VolsetsKey, "Primary");
        ASSERT_EQ(set.ReadRegistry(&key), 0);
        EXPECT_EQ(hook.readBudget, set.GetBudget());
        EXPECT_EQ(hook.readPath, key.FullPath());
        EXPECT_EQ(reports_.Count("Volset Primary budget thresholds not read: budgets are not "
                                 "available"),
                  0);
    }
    // The set is gone; its budget is the hook's and stays.
    EXPECT_EQ(hook.budgets.size(), 1u);
    // The installed hook is a pointer shared by the whole process. Clearing it before the local
    // hook is destroyed keeps sets built by later tests from calling a dead object.
    SetBudgetHook(nullptr);
}

// Fatal reports go to standard error here, so this fixture captures nothing.
class VolumeSetFatal : public HomeTest {};

// EXPECT_DEATH runs its block in a child process, so the hook installed there never reaches this
// one. The pattern is matched against the child's standard error, hence the call that sends
// reports there first.
TEST_F(VolumeSetFatal, BudgetFailuresAreFatal) {
    // Returning no ledger makes the VolumeSet constructor itself the point of failure; the block
    // never gets as far as ReadRegistry.
    struct NoMemory : BudgetHook {
        Ledger* CreateBudget(VolumeSet*) override { return nullptr; }
        LONG ReadSettings(Ledger*, RegKey*) override { return 0; }
        void SetLowLoadGrooming(Ledger*) override {}
    };
    EXPECT_DEATH(
        {
            TraceReportsToStderr();
            NoMemory none;
            SetBudgetHook(&none);
            VolumeSet set("Primary");
        },
        "budget");
    // Here the ledger is created normally and the failure comes later: ReadSettings returns
    // ERROR_ACCESS_DENIED, and ReadRegistry ends the process instead of returning that status.
    EXPECT_DEATH(
        {
            TraceReportsToStderr();
            RecordingHook hook;
            hook.status = ERROR_ACCESS_DENIED;
            SetBudgetHook(&hook);
            VolumeSet set("Primary");
            RegKey key(&Settings::VolsetsKey, "Primary");
            set.ReadRegistry(&key);
        },
        "volset budget");
}

// A request is a header line and a value line. Without a BackupOf column the stored name stays,
// but without a VolCfgDir column the folder becomes a single backslash. A refused request changes
// neither value: a bad backup name leaves the folder at \Old, not at that default. The long name
// has 33 characters, one over the limit, and is refused here although ReadRegistry would cut it.
TEST_F(VolumeSetRegistry, ReadPropertiesWritesTheRequestOrRefusesIt) {
    struct Case {
        const char* name;
        const char* request;
        LONG status;
        const char* backupOf;  // what the key holds afterwards
        const char* cfgDir;
    } cases[] = {
        {"both", "BackupOf\tVolCfgDir\r\nPrimary\t\\Backup\\%s\r\n", 0, "Primary", "\\Backup\\%s"},
        {"no folder column writes the default", "BackupOf\r\nPrimary\r\n", 0, "Primary", "\\"},
        {"other columns leave the backup name", "VolsetName\r\nCopies\r\n", 0, "Old", "\\"},
        {"any case of the column", "volcfgdir\r\n\\Disk\r\n", 0, "Old", "\\Disk"},
        {"a header alone gives empty values", "BackupOf\tVolCfgDir\r\n", 0, "", ""},
        {"climbing out of the drive", "VolCfgDir\r\n\\BV\\..\\..\\etc\r\n", HSM_ERROR_BAD_INPUT,
         "Old", "\\Old"},
        {"another drive", "VolCfgDir\r\nC:\\BV\r\n", HSM_ERROR_BAD_INPUT, "Old", "\\Old"},
        {"a conversion other than %s", "VolCfgDir\r\n\\BV\\%n\r\n", HSM_ERROR_BAD_INPUT, "Old",
         "\\Old"},
        {"two volume names", "VolCfgDir\r\n\\%s\\%s\r\n", HSM_ERROR_BAD_INPUT, "Old", "\\Old"},
        {"a trailing percent", "VolCfgDir\r\n\\BV%\r\n", HSM_ERROR_BAD_INPUT, "Old", "\\Old"},
        {"a backup name with a key separator", "BackupOf\r\nA\\B\r\n", HSM_ERROR_BAD_INPUT, "Old",
         "\\Old"},
        {"a backup name too long", "BackupOf\r\nABCDEFGHIJKLMNOPQRSTUVWXYZ0123456\r\n",
         HSM_ERROR_BAD_INPUT, "Old", "\\Old"},
    };
    int i = 0;
    for (const Case& c : cases) {
        const std::string name = "Set" + std::to_string(i++);
        RegKey key(&Settings::VolsetsKey, name.c_str());
        // Both values start out as recognizable old ones, so the key shows afterwards whether a
        // value was overwritten, emptied or left alone.
        Store(&key, {"BackupOf", "Old", 0});
        Store(&key, {"VolCfgDir", "\\Old", 0});
        CTextTable table;
        table.Parse(c.request);
        VolumeSet set(name.c_str());
        EXPECT_EQ(set.ReadProperties(&key, table), c.status) << c.name;
        // Reads the key and not the set, because the stored values are what a later start-up will
        // find.
        EXPECT_EQ(Read(&key, "BackupOf"), c.backupOf) << c.name;
        EXPECT_EQ(Read(&key, "VolCfgDir"), c.cfgDir) << c.name;
    }
}

// The order matters: ReadProperties puts the request into the key, then ReadRegistry loads the set
// from that same key. The getters agree with the request only if both use the same value names and
// formats.
TEST_F(VolumeSetRegistry, ACreatedSetReadsWhatItsRequestWrote) {
    RegKey key(&Settings::VolsetsKey, "Copies");
    CTextTable table;
    table.Parse("VolsetName\tBackupOf\tVolCfgDir\r\nCopies\tPrimary\t\\Copies\r\n");
    VolumeSet set("Copies");
    ASSERT_EQ(set.ReadProperties(&key, table), 0);
    ASSERT_EQ(set.ReadRegistry(&key), 0);
    EXPECT_TRUE(set.IsBackup());
    EXPECT_EQ(set.GetBackupOf(), "Primary");
    EXPECT_EQ(set.GetVolCfgDir(), "\\Copies");
}

}  // namespace
