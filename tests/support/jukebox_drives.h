// For programs that configure a jukebox as the compartments' start-up
// would (tests, benchmarks): compartment services that make an optical
// drive for each value of a jukebox key's "Drives" subkey (name: the drive,
// data: its configuration multi-string) and attach it, and answer the
// volume sets listed.
#pragma once

#include <vector>

#include "hss/device.h"
#include "hss/jukebox.h"
#include "platform/registry.h"

class KeyDrivesCompartment : public CompartmentServices {
  public:
    ~KeyDrivesCompartment() override {
        for (Device* d : drives) delete d;
    }
    VolumeSet* VolumeSetAt(Compartment*, int i) override {
        return i < static_cast<int>(sets.size()) ? sets[i] : nullptr;
    }
    LONG CreateJukeboxDrives(Compartment* compartment, Jukebox* jukebox, HKEY key) override {
        ++calls;
        HKEY list;
        if (RegOpenKeyExA(key, "Drives", 0, KEY_READ, &list) != ERROR_SUCCESS) return 0;
        LONG result = 0;
        for (DWORD i = 0;; ++i) {
            char name[33];
            DWORD nameSize = sizeof name;
            BYTE data[260];
            DWORD dataSize = sizeof data;
            DWORD type = 0;
            if (RegEnumValueA(list, i, name, &nameSize, nullptr, &type, data, &dataSize) !=
                ERROR_SUCCESS)
                break;
            Device* drive =
                new Device(DEVICE_OPTICAL, compartment, name, reinterpret_cast<const char*>(data));
            drive->SetCabinetDevice(jukebox);
            drives.push_back(drive);
            if (LONG status = jukebox->AttachDrive(drive); status != 0 && result == 0)
                result = status;
        }
        RegCloseKey(list);
        return result;
    }
    std::vector<Device*> drives;
    std::vector<VolumeSet*> sets;
    int calls = 0;
};
