// A stand-in for the passport module in tests: each request a copy submits
// is written down and queued, and runs only when the case says, from
// outside the document lock: a Delete as the state machine runs it (the
// copy's delete transaction, then its completion), a Fault completed by
// hand. Installed for the life of a FakePassports.
#pragma once

#include <memory>
#include <vector>

#include "hss/immigrant.h"
#include "hss/migrant.h"
#include "platform/nttypes.h"
#include "tqmisc/hssstatus.h"

struct PassportRequest {
    DWORD function;
    DWORD priority;
    FILETIME deadline;
};

class FakePassport : public CopyPassport {
  public:
    explicit FakePassport(Immigrant* copy) : copy_(copy) {}

    LONG Submit(DWORD function, DWORD priority, Immigrant*, const FILETIME& deadline) override {
        submitted.push_back({function, priority, deadline});
        if (Pending(function)) return HSM_ERROR_ALREADY_MIGRATING;
        pending.push_back({function, priority, deadline});
        return 0;
    }
    LONG Start() override {
        ++starts;
        return 0;
    }
    void Cancel(LONG code) override {
        cancelled = code;
        pending.clear();
        copy_ = nullptr;
    }
    bool IsAnyPending() override { return !pending.empty(); }
    bool IsDeletePending(Immigrant*) override { return Pending(MIGRATE_DELETE); }

    bool Pending(DWORD function) const {
        for (const PassportRequest& r : pending)
            if (r.function == function) return true;
        return false;
    }
    void Drop(DWORD function) {
        for (auto it = pending.begin(); it != pending.end(); ++it)
            if (it->function == function) {
                pending.erase(it);
                return;
            }
    }
    Immigrant* Copy() const { return copy_; }

    // The queued Delete: the copy's delete transaction, and on success its
    // completion, which detaches the copy. The delete's status.
    LONG RunDelete() {
        Immigrant* copy = copy_;
        if (!copy || !Pending(MIGRATE_DELETE)) return HSM_ERROR_GENERAL;
        if (LONG status = copy->GetMigrant()->DeleteCopy(copy)) return status;
        Drop(MIGRATE_DELETE);
        copy_ = nullptr;
        return copy->MigrateComplete(this, MIGRATE_DELETE, 0);
    }
    // The queued Fault completed with the result.
    LONG CompleteFault(LONG result) {
        if (!copy_ || !Pending(MIGRATE_FAULT)) return HSM_ERROR_GENERAL;
        Drop(MIGRATE_FAULT);
        Immigrant* copy = copy_;
        // Finished: the copy's next migration gets a passport of its own.
        if (pending.empty()) copy_ = nullptr;
        return copy->MigrateComplete(this, MIGRATE_FAULT, result);
    }

    std::vector<PassportRequest> submitted;  // every call, in order
    std::vector<PassportRequest> pending;
    int starts = 0;
    LONG cancelled = 0;

  private:
    Immigrant* copy_;
};

class FakePassports {
  public:
    FakePassports() {
        made().clear();
        CopyMigrationHooks hooks = GetCopyMigrationHooks();
        hooks.createPassport = [](Immigrant* copy) -> CopyPassport* {
            made().push_back(std::make_unique<FakePassport>(copy));
            return made().back().get();
        };
        SetCopyMigrationHooks(hooks);
    }
    ~FakePassports() {
        SetCopyMigrationHooks(CopyMigrationHooks{});
        made().clear();
    }
    FakePassports(const FakePassports&) = delete;
    FakePassports& operator=(const FakePassports&) = delete;

    // Every passport made, in order (the passport module's own: they outlive
    // their copies).
    static std::vector<std::unique_ptr<FakePassport>>& made() {
        static std::vector<std::unique_ptr<FakePassport>> all;
        return all;
    }
    // The passport of a copy that is still there.
    static FakePassport* Of(Immigrant* copy) {
        for (auto& p : made())
            if (p->Copy() == copy) return p.get();
        return nullptr;
    }
    // Runs every queued Delete: 0 or the first failure.
    static LONG RunDeletes() {
        LONG first = 0;
        for (auto& p : made())
            if (p->Copy() && p->Pending(MIGRATE_DELETE))
                if (LONG status = p->RunDelete(); status != 0 && first == 0) first = status;
        return first;
    }
    static size_t Submitted(DWORD function) {
        size_t n = 0;
        for (auto& p : made())
            for (const PassportRequest& r : p->submitted) n += r.function == function ? 1 : 0;
        return n;
    }
};
