// For tests of passports: the migrant fixture's database, cache and level-0
// volume VOL001 (set "Primary" on E:), plus the outer level: set "Archive"
// with ARC001 on G: (and ARC002 on H: when a case asks), accounts whose two
// level 0 keeps duplicates as their name says (Never, OnFault, OnClean,
// FaultAndClean; Default is OnClean) and whose level 1 keeps a recall's
// duplicate when the name has "Fault", the passport factory installed, and
// a queue agent per volume that keeps joined passports until a test thread
// runs them, as a Merger would.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "account_fixture.h"
#include "hss/passport.h"
#include "migrant_fixture.h"
#include "tqmisc/regkey.h"
#include "tqmisc/vmarray.h"
#include "tqqe/qesearch.h"

// The INS agent's part a passport sees: a waiting list in priority order and
// an active list, under a lock of the agent's rank. Pause and Resume, which
// the volume calls under its own lock, only count.
class QueueAgent : public VolumeAgent {
  public:
    explicit QueueAgent(Volume* volume) : volume_(volume) {}
    HANDLE Pause(BOOL) override {
        ++pauses;
        return nullptr;
    }
    void Resume() override { ++resumes; }
    void CancelAll(LONG) override {}
    void SetMigrator(Migrator*) override {}
    LONG Join(Passport* p, BOOL writes) override {
        CriticalSectionGuard hold(lock_.Section());
        if (refuse) return refuse;
        waiting_.push_back(p);
        Order();
        lastWrites = writes;
        ++joins;
        return 0;
    }
    void Done(Passport* p, BOOL) override {
        CriticalSectionGuard hold(lock_.Section());
        auto at = std::find(active_.begin(), active_.end(), p);
        if (at == active_.end())
            HssFatal(HSM_ERROR_ASSERT_FAILED, "passport not on active list", "agent", __LINE__);
        active_.erase(at);
        ++dones;
    }
    void Reorder(Passport* p) override {
        CriticalSectionGuard hold(lock_.Section());
        if (std::find(waiting_.begin(), waiting_.end(), p) == waiting_.end())
            HssFatal(HSM_ERROR_ASSERT_FAILED, "mismatched passports", "agent", __LINE__);
        Order();
        ++reorders;
    }
    bool Withdraw(Passport* p) override {
        CriticalSectionGuard hold(lock_.Section());
        auto at = std::find(waiting_.begin(), waiting_.end(), p);
        if (at == waiting_.end()) return false;
        waiting_.erase(at);
        ++withdrawals;
        return true;
    }
    Volume* GetVolume() override { return volume_; }

    // A Merger's turn: the most urgent waiting passport runs. False when none
    // waits.
    bool RunOne() {
        Passport* p = Take();
        if (!p) return false;
        p->DoNext();
        return true;
    }
    // Takes the first waiting passport onto the active list (not run yet).
    Passport* Take() {
        CriticalSectionGuard hold(lock_.Section());
        if (waiting_.empty()) return nullptr;
        Passport* p = waiting_.front();
        waiting_.pop_front();
        active_.push_back(p);
        return p;
    }
    // The aging pass of the agent's Migrator.
    void Reprioritize() {
        CriticalSectionGuard hold(lock_.Section());
        for (Passport* p : waiting_) p->AgeTick(this);
        Order();
    }
    size_t Waiting() {
        CriticalSectionGuard hold(lock_.Section());
        return waiting_.size();
    }
    Passport* FirstWaiting() {
        CriticalSectionGuard hold(lock_.Section());
        return waiting_.empty() ? nullptr : waiting_.front();
    }

    std::atomic<int> pauses{0}, resumes{0}, joins{0}, dones{0}, reorders{0}, withdrawals{0};
    std::atomic<BOOL> lastWrites{FALSE};
    LONG refuse = 0;

  private:
    struct Lock {
        Lock() : section(LockKind::InsAgent) {}
        LPCRITICAL_SECTION Section() { return section.Section(); }
        CriticalSection section;
    };
    void Order() {
        std::stable_sort(waiting_.begin(), waiting_.end(),
                         [](Passport* a, Passport* b) { return a->keycompare(b->keyget()) < 0; });
    }
    Volume* volume_;
    Lock lock_;
    std::deque<Passport*> waiting_;
    std::vector<Passport*> active_;
};

class PassportTestBase : public MigrantTestBase {
  protected:
    static constexpr const char* kAccounts[] = {"Never", "OnFault", "OnClean", "FaultAndClean"};

    void StartUp(const char* stem) {
        SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
        if (!MakeEngineDatabase(stem)) return;
        Settings::Database::UseTransactions.SetText("yes");
        Settings::Tuning::HSMFileTimeResolution.SetNumber(100000);
        ASSERT_EQ(qeConnect(nullptr, nullptr, TRUE), 0u);
        primary_ = std::make_unique<VolumeSet>("Primary");
        archive_ = std::make_unique<VolumeSet>("Archive");
        SetCompartmentDirectory(&directory_);
        LONG id = 0;
        auto write = [&](const char* name, const char* keep) {
            RegKey account(&Settings::AccountsKey, name);
            RegValue(&account, "ID", REG_DWORD, 0).SetNumber(static_cast<DWORD>(id++));
            const char* sets[] = {"Primary", "Archive"};
            const char* compartments[] = {"Primary", "Archive"};
            for (int level = 0; level < 2; ++level) {
                RegKey key(&account, level ? "Level1" : "Level0");
                RegValue(&key, "Compartment", REG_SZ).SetText(compartments[level]);
                RegValue(&key, "Volset", REG_SZ).SetText(sets[level]);
                // The last level cleans nowhere: it keeps at most a recall's
                // duplicate.
                const char* outer = std::strstr(keep, "Fault") ? "OnFault" : "Never";
                RegValue(&key, "DuplicateCreate", REG_SZ).SetText(level ? outer : keep);
                if (level == 0 && level0Delete_)
                    RegValue(&key, "DuplicateDelete", REG_SZ).SetText(level0Delete_);
            }
        };
        write("Belvorane", "OnClean");
        for (const char* name : kAccounts) write(name, name);
        write("Default", "OnClean");
        Settings::Accounts::DefaultAccount.SetText("Default");
        ASSERT_EQ(LoadAccounts(), 0);
        set_ = primary_.get();
        root_ = home_ / "drives/E/BVServer";
        volume_ = MakeVolumeIn("VOL001", set_, &drive_, root_, 1ull << 30);
        archiveRoot_ = home_ / "drives/G/BVServer";
        arc1_ = MakeVolumeIn("ARC001", archive_.get(), &archiveDrive_, archiveRoot_, archiveFree_);
        SetMigrantFactory(MakeMigrant);
        cache_ = std::make_unique<OCache>(16, 0);
        VolumeAgentHooks hooks;
        hooks.create = [](Volume* v) -> VolumeAgent* { return new QueueAgent(v); };
        hooks.groomingEnabled = [] { return true; };
        SetVolumeAgentHooks(hooks);
        InstallPassports();
    }

    // A listed, mounted volume of the set with this much free space.
    StateVolume* MakeVolumeIn(const char* name, VolumeSet* set, FakeDrive* drive,
                              const std::string& root, ULONGLONG freeBytes) {
        StateVolume* v = MakeVolume(name, drive, root, set, freeBytes);
        EXPECT_EQ(set->AddVolume(v, TRUE), 0);
        mine_.push_back(v);
        return v;
    }
    StateVolume* AddSecondArchive(ULONGLONG freeBytes = 1ull << 30) {
        arc2Root_ = home_ / "drives/H/BVServer";
        arc2_ = MakeVolumeIn("ARC002", archive_.get(), &archiveDrive2_, arc2Root_, freeBytes);
        return arc2_;
    }

    static QueueAgent* AgentOf(Volume* v) { return static_cast<QueueAgent*>(v->GetAgent()); }
    // Runs every waiting passport of every volume until none waits.
    void RunAll() {
        for (bool ran = true; ran;) {
            ran = false;
            for (StateVolume* v : mine_)
                while (AgentOf(v)->RunOne()) ran = true;
        }
    }

    void TearDown() override {
        if (cache_) RunAll();
        DisarmAllFaults();
        TraceOptions = 0;
        held_.clear();
        if (cache_) cache_->Flush(TRUE);
        cache_.reset();
        SetMigrantFactory(nullptr);
        for (StateVolume* v : mine_) {
            v->GetVolumeSet()->RemoveMember(v);
            VolumeList().Remove(static_cast<root*>(v));
            SettleVolume(v);
            if (v->GetDevice()) v->GetDevice()->SetVolume(nullptr);
            v->ForgetRowChanges();
            delete v;
        }
        mine_.clear();
        volume_ = nullptr;
        while (AccountList().GetCount() != 0)
            delete static_cast<Account*>(AccountList().First()->GetElement());
        SetDefaultAccountHook(nullptr);
        SetVolumeAgentHooks(VolumeAgentHooks{});
        SetCopyMigrationHooks(CopyMigrationHooks{});
        SetCompartmentDirectory(nullptr);
        archive_.reset();
        primary_.reset();
        BackendDatabaseTest::TearDown();
    }

    // A new document of the account saved with IMG and BVK on VOL001: its
    // migrant, held.
    Migrant* Created(const Uuid& id, const std::string& img, const char* account = "Never") {
        Migrant* m = Acquire(id);
        CProp sheet = NewSheet(id, "Letter");
        sheet.SetAccount(account);
        EXPECT_EQ(m->Initialize(&sheet, TRUE), HSM_ERROR_NOT_STORED);
        FILETIME token{};
        if (LONG s = m->Begin(IntentCreate, &token, nullptr, MIGRANT_CLIENT_WAIT_MS)) {
            ADD_FAILURE() << s;
            return m;
        }
        LONG s = PutStream(m, "IMG", STREAM_MODE_CREATE, img);
        if (s == 0) s = PutStream(m, "BVK", STREAM_MODE_CREATE, "BVK props");
        if (s == 0) s = m->ModifyPropSheet(sheet);
        EXPECT_EQ(s, 0);
        EXPECT_EQ(m->Commit(IntentCreate, &token, nullptr), 0);
        return m;
    }
    DWORD Rows(const Uuid& id, ImmigrantRow* rows) {
        DWORD n = MIGRANT_COPIES;
        EXPECT_EQ(Migrant::ReadImmigrantRows(id, &n, rows), 0);
        return n;
    }
    // The rows of the passport table, as a restart reads them.
    std::vector<PassportRow> PassportRows() {
        VmArray rows(64, PASSPORT_ROW_BYTES);
        CQString criteria("passportFunction\r\n]0\r\n");
        CQString output(PASSPORT_ROW_COLUMNS);
        output += "\r\n";
        CSearchQuery search;
        EXPECT_EQ(qeSearchToArray(criteria, output, search, rows, 64), 0u);
        search.ReleaseConnections();
        std::vector<PassportRow> out(rows.GetCount());
        for (DWORD i = 0; i < rows.GetCount(); ++i)
            DecodePassportRow(static_cast<const BYTE*>(rows.At(static_cast<LONG>(i))), &out[i]);
        return out;
    }
    // The file of a copy's stream on its volume (a Linux path).
    std::string FileOf(Immigrant* copy, const char* stream) {
        std::string path;
        copy->AppendFileName(&path);
        auto* v = static_cast<MediaNT*>(copy->GetVolume());
        std::string nt = v->GetDocsPath(FALSE) + path + "." + stream;
        std::string out = home_ / "drives" + "/" + nt.substr(0, 1);
        for (char c : nt.substr(2)) out += c == '\\' ? '/' : c;
        return out;
    }

    FakeDirectory directory_;
    std::unique_ptr<VolumeSet> primary_, archive_;
    FakeDrive archiveDrive_{"G:", "\\BVServer\0-\0"};
    FakeDrive archiveDrive2_{"H:", "\\BVServer\0-\0"};
    StateVolume* arc1_ = nullptr;
    StateVolume* arc2_ = nullptr;
    std::string archiveRoot_, arc2Root_;
    std::vector<StateVolume*> mine_;
    ULONGLONG archiveFree_ = 1ull << 30;
    // When set before StartUp: every account's level-0 DuplicateDelete.
    const char* level0Delete_ = nullptr;
};
