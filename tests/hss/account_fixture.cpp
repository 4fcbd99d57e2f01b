/*
 * Gives tests a small set of loaded accounts and takes it away again. The constructor makes the
 * volume sets, installs the fake directory and writes the registry keys before it calls
 * LoadAccounts, because loading looks up sets and compartments by name. The directory answers with
 * pointers to compartments it owns, so the destructor deletes the accounts first and unhooks the
 * directory last.
 */
#include "account_fixture.h"

#include <gtest/gtest.h>

#include "hss/device.h"
#include "hss/volset.h"
#include "hss/volume.h"
#include "platform/crt.h"
#include "tqmisc/llist.h"
#include "tqmisc/regkey.h"
#include "tqmisc/settings.h"

FakeDirectory::FakeDirectory() {
    const std::pair<const char*, DWORD> kinds[] = {
        {"Primary", 1}, {"Jukebox", 2}, {"Optical", 3}, {"Archive", 1}, {"Strange", 7}};
    for (auto [name, type] : kinds)
        compartments_.push_back(std::make_unique<FakeCompartment>(name, type));
}

AccountCompartment* FakeDirectory::Of(Compartment* drives) {
    // A token is the fake's own address under another type. It is compared here and never
    // followed.
    for (auto& c : compartments_)
        if (Token(c.get()) == drives) return c.get();
    return nullptr;
}

FakeCompartment* FakeDirectory::Named(const char* name) {
    for (auto& c : compartments_)
        if (_stricmp(c->GetName(), name) == 0) return c.get();
    return nullptr;
}

LoadedAccounts::LoadedAccounts(bool archive)
    : primary_(std::make_unique<VolumeSet>("Primary")),
      archive_(archive ? std::make_unique<VolumeSet>("Archive") : nullptr) {
    SetCompartmentDirectory(&directory_);
    const std::pair<const char*, DWORD> accounts[] = {{"Belvorane", 0}, {"Default", 1}};
    for (auto [name, id] : accounts) {
        RegKey account(&Settings::AccountsKey, name);
        RegValue(&account, "ID", REG_DWORD, 0).SetNumber(id);
        RegKey level(&account, "Level0");
        RegValue(&level, "Compartment", REG_SZ).SetText("Primary");
        RegValue(&level, "Volset", REG_SZ).SetText("Primary");
        if (archive && id == 1) {
            RegKey outer(&account, "Level1");
            RegValue(&outer, "Compartment", REG_SZ).SetText("Archive");
            RegValue(&outer, "Volset", REG_SZ).SetText("Archive");
        }
    }
    Settings::Accounts::DefaultAccount.SetText("Default");
    EXPECT_EQ(LoadAccounts(), 0);
}

LoadedAccounts::~LoadedAccounts() {
    // Relies on an account leaving the list when it is deleted; otherwise the first element would
    // stay and the loop would not end.
    while (AccountList().GetCount() != 0)
        delete static_cast<Account*>(AccountList().First()->GetElement());
    SetDefaultAccountHook(nullptr);
    SetVolumeAgentHooks(VolumeAgentHooks{});
    SetCompartmentDirectory(nullptr);
}
