// For programs that stand in for the storage start-up (test programs,
// benchmarks): one fixed-disk compartment "Primary" and the two accounts a
// start-up loads, "Belvorane" (ID 0) and "Default" (ID 1, the default),
// both storing into the set "Primary", written to the home's registry and
// loaded. The set must exist first; the directory must outlive the accounts.
#pragma once

#include <utility>

#include "hss/account.h"
#include "platform/crt.h"
#include "tqmisc/regkey.h"
#include "tqmisc/settings.h"

class PrimaryCompartment : public AccountCompartment {
  public:
    const char* GetName() override { return "Primary"; }
    DWORD GetType() override { return 1; }
    bool AllDrivesDisabled() override { return false; }
    LONG AddAccountVolset(Account*, VolumeSet*) override { return 0; }
};

class PrimaryDirectory : public CompartmentDirectory {
  public:
    AccountCompartment* Find(const char* name) override {
        return _stricmp(name, "Primary") == 0 ? &primary : nullptr;
    }
    AccountCompartment* Of(Compartment*) override { return nullptr; }
    PrimaryCompartment primary;
};

// LoadAccounts' status.
inline LONG LoadPrimaryAccounts(PrimaryDirectory* directory) {
    SetCompartmentDirectory(directory);
    for (auto [name, id] : {std::pair{"Belvorane", 0}, std::pair{"Default", 1}}) {
        RegKey account(&Settings::AccountsKey, name);
        RegValue(&account, "ID", REG_DWORD, 0).SetNumber(static_cast<DWORD>(id));
        RegKey level(&account, "Level0");
        RegValue(&level, "Compartment", REG_SZ).SetText("Primary");
        RegValue(&level, "Volset", REG_SZ).SetText("Primary");
    }
    Settings::Accounts::DefaultAccount.SetText("Default");
    return LoadAccounts();
}
