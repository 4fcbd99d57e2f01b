// For tests of budgets and the Comptroller: the INS-agent fixture's engine
// (VOL001 of "Primary" on E:, ARC001 of "Archive" on G:, real INS agents,
// a scripted Migrator and Director) brought up in the start-up's order with
// the budgets installed before the sets are made, so both sets keep a
// Budget, and a Comptroller of the case's own, set up (settings, grooming
// table, budget queue) but not started unless a case starts it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "crowd_ins_fixture.h"
#include "hss/budget.h"
#include "hss/comptroller.h"
#include "tqmisc/regkey.h"
#include "tqmisc/settings.h"
#include "volset_reports.h"

class BudgetTestBase : public INSAgentTestBase {
  protected:
    void StartBudgets(const char* stem, const char* level0Delete = "SpaceNeeded") {
        level0Delete_ = level0Delete;
        InstallBudgets();
        StartEngine(stem);
        if (!primary_) return;  // no such backend in this run: skipped
        reports_ = std::make_unique<ReportCapture>(home_);
        TraceOptions = COMPTROLLER_TRACE;
        primaryBudget_ = static_cast<Budget*>(primary_->GetBudget());
        archiveBudget_ = static_cast<Budget*>(archive_->GetBudget());
    }
    // The Comptroller of the case, made once the settings are written.
    Comptroller* MakeComptroller() {
        chief_ = MakeChief();
        chief_->Setup();
        SetComptroller(chief_.get());
        CopyMigrationHooks hooks = GetCopyMigrationHooks();
        hooks.migrateDone = [](Immigrant* copy, DWORD function, LONG status) {
            GetComptroller()->MigrateDone(copy, function, status);
        };
        SetCopyMigrationHooks(hooks);
        return chief_.get();
    }
    virtual std::unique_ptr<Comptroller> MakeChief() { return std::make_unique<Comptroller>(); }

    void TearDown() override {
        if (chief_) {
            chief_->Kill();
            StopThreads();
            // The passports still waiting complete into this Comptroller.
            if (cache_) Drain();
        }
        SetComptroller(nullptr);
        std::vector<Budget*> budgets;
        for (Budget* b : {primaryBudget_, archiveBudget_})
            if (b) budgets.push_back(b);
        INSAgentTestBase::TearDown();
        chief_.reset();
        SetBudgetHook(nullptr);
        // A budget still grooming would be a fatal report: it stays, as
        // budgets do in the server, until the process ends.
        for (Budget* b : budgets)
            if (b->GetGroomingModes() == 0) delete b;
        if (!Account::IsGroomingEnabled()) Account::EnableAllGrooming();
    }

    // The set's Budget key with these threshold texts, read into its budget.
    static void Thresholds(VolumeSet* set,
                           const std::vector<std::pair<const char*, const char*>>& v) {
        RegKey key(&Settings::VolsetsKey, set->GetName());
        RegKey budget(&key, "Budget");
        budget.Handle();
        for (const auto& [name, text] : v) RegValue(&budget, name, REG_SZ).SetText(text);
        ASSERT_EQ(static_cast<Budget*>(set->GetBudget())->ReadSettings(&key), 0);
    }
    // A byte count as its threshold text.
    static std::string Text(ULONGLONG bytes) {
        return std::to_string(bytes >> 32) + "," + std::to_string(bytes & 0xFFFFFFFFull);
    }
    static SpaceRecord Counts(Ledger* l) {
        SpaceRecord c;
        l->GetCounts(&c);
        return c;
    }
    std::vector<Budget*> Queued() {
        std::vector<Budget*> out;
        msgque* q = chief_->GetBudgetQueue();
        CriticalSectionGuard hold(q->LockSection());
        for (llistNode* n = q->First(); n; n = n->Next())
            out.push_back(static_cast<Budget*>(n->GetElement(q)));
        return out;
    }
    void ClearQueue() {
        while (chief_->GetBudgetQueue()->RemoveHead() != nullptr) {
        }
    }

    std::unique_ptr<ReportCapture> reports_;
    std::unique_ptr<Comptroller> chief_;
    Budget* primaryBudget_ = nullptr;
    Budget* archiveBudget_ = nullptr;
};
