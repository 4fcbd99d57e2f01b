// For tests of the storage accounts and of the documents charged to them:
// compartments that stand in for the drive layer's, and a fixture that
// loads two accounts (Belvorane and Default) as start-up does.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hss/account.h"

class VolumeSet;

class FakeCompartment : public AccountCompartment {
  public:
    FakeCompartment(const char* name, DWORD type) : name_(name), type_(type) {}
    const char* GetName() override { return name_.c_str(); }
    DWORD GetType() override { return type_; }
    bool AllDrivesDisabled() override { return disabled; }
    LONG AddAccountVolset(Account* account, VolumeSet* set) override {
        pairs.emplace_back(account, set);
        return 0;
    }
    bool disabled = false;
    std::vector<std::pair<Account*, VolumeSet*>> pairs;

  private:
    std::string name_;
    DWORD type_;
};

// The compartments by name, and each one's stand-in for a drive's
// compartment pointer: "Primary" and "Archive" of fixed disks, "Jukebox"
// and "Optical" of cartridges, "Strange" of a type no account takes.
class FakeDirectory : public CompartmentDirectory {
  public:
    FakeDirectory();
    AccountCompartment* Find(const char* name) override { return Named(name); }
    AccountCompartment* Of(Compartment* drives) override;
    FakeCompartment* Named(const char* name);
    static Compartment* Token(FakeCompartment* c) { return reinterpret_cast<Compartment*>(c); }

  private:
    std::vector<std::unique_ptr<FakeCompartment>> compartments_;
};

// Loads "Belvorane" (ID 0) and "Default" (ID 1, the default account), both
// storing into the set "Primary" of the compartment "Primary", from the
// registry of the test's home; takes them down again at the end. With
// `archive`, Default's level 1 is the set "Archive" of the compartment
// "Archive" (Belvorane keeps one level). The home must exist and name its
// service first.
class LoadedAccounts {
  public:
    explicit LoadedAccounts(bool archive = false);
    ~LoadedAccounts();
    LoadedAccounts(const LoadedAccounts&) = delete;
    LoadedAccounts& operator=(const LoadedAccounts&) = delete;

  private:
    FakeDirectory directory_;
    std::unique_ptr<VolumeSet> primary_;
    std::unique_ptr<VolumeSet> archive_;
};
