// For programs that stand in for the storage start-up with two levels
// (test programs, benchmarks): the fixed-disk compartments "Primary" and
// "Archive", the accounts "Belvorane" (ID 0) and "Default" (ID 1, the
// default) storing level 0 into the set "Primary" (which keeps its copy on
// a Clean) and level 1 into "Archive" (which keeps none), and a fixed-disk
// folder drive whose volume has a given serial number. The sets must exist
// before the accounts load; the directory must outlive them.
#pragma once

#include <utility>

#include "hss/account.h"
#include "hss/device.h"
#include "platform/crt.h"
#include "tqmisc/regkey.h"
#include "tqmisc/settings.h"

class TwoLevelCompartments : public CompartmentDirectory {
  public:
    class Folders : public AccountCompartment {
      public:
        explicit Folders(const char* name) : name_(name) {}
        const char* GetName() override { return name_; }
        DWORD GetType() override { return 1; }
        bool AllDrivesDisabled() override { return false; }
        LONG AddAccountVolset(Account*, VolumeSet*) override { return 0; }

      private:
        const char* name_;
    };
    AccountCompartment* Find(const char* name) override {
        if (_stricmp(name, "Primary") == 0) return &primary;
        if (_stricmp(name, "Archive") == 0) return &archive;
        return nullptr;
    }
    AccountCompartment* Of(Compartment*) override { return nullptr; }
    Folders primary{"Primary"}, archive{"Archive"};
};

// Writes the accounts to the home's registry (unless they are there from an
// earlier run: `write` false) and loads them; LoadAccounts' status. Level 0
// keeps its copy on a Clean as level0Keep says (a DuplicateCreate text).
inline LONG LoadTwoLevelAccounts(TwoLevelCompartments* directory, bool write = true,
                                 const char* level0Keep = "OnClean") {
    SetCompartmentDirectory(directory);
    if (write) {
        for (auto [name, id] : {std::pair{"Belvorane", 0}, std::pair{"Default", 1}}) {
            RegKey account(&Settings::AccountsKey, name);
            RegValue(&account, "ID", REG_DWORD, 0).SetNumber(static_cast<DWORD>(id));
            for (int level = 0; level < 2; ++level) {
                const char* set = level ? "Archive" : "Primary";
                RegKey key(&account, level ? "Level1" : "Level0");
                RegValue(&key, "Compartment", REG_SZ).SetText(set);
                RegValue(&key, "Volset", REG_SZ).SetText(set);
                RegValue(&key, "DuplicateCreate", REG_SZ).SetText(level ? "Never" : level0Keep);
            }
        }
        Settings::Accounts::DefaultAccount.SetText("Default");
    }
    return LoadAccounts();
}

// A fixed-disk drive whose folder "\BVServer" holds the volume of this
// serial number.
class SerialFolderDrive : public Device {
  public:
    SerialFolderDrive(const char* letter, DWORD serial)
        : Device(DEVICE_FIXED_DISK, nullptr, letter, "\\BVServer\0-\0"), serial_(serial) {}
    LONG VerifyVolume(Volume*, DWORD* serial, char*, char*) override {
        *serial = serial_;
        return 0;
    }
    DWORD Serial() const { return serial_; }

  private:
    DWORD serial_;
};
