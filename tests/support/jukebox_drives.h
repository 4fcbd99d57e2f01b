// For programs that configure a jukebox as the compartments' start-up
// would (tests, benchmarks): compartment services that make an optical
// drive for each value of a jukebox key's "Drives" subkey (name: the drive,
// data: its configuration multi-string) and attach it, and answer the
// volume sets listed; and a cartridge side made a known volume.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "hss/device.h"
#include "hss/jukebox.h"
#include "hss/volcfg.h"
#include "platform/jukedrive.h"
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

// Formats a cartridge side with the volume's name as its label and this
// serial number, and writes the volume's record of the set "Primary" on
// it; ERROR_SUCCESS or the emulator's error with the reason in *why.
inline DWORD WriteKnownSide(const std::string& cartridge, int side, const char* name, DWORD serial,
                            std::string* why) {
    JukeMedium m;
    if (DWORD e = JukeMediumRead(cartridge, side, &m)) {
        *why = "the side cannot be read";
        return e;
    }
    m.state = JukeMediumState::Formatted;
    m.fileSystem = "FAT";
    m.label = name;
    m.serial = serial;
    if (DWORD e = JukeMediumWrite(cartridge, side, m, why)) return e;
    VolumeConfig record;
    SetVolumeConfigText(record.volumeName, sizeof record.volumeName, name);
    SetVolumeConfigText(record.volsetName, sizeof record.volsetName, "Primary");
    SetVolumeConfigText(record.rootFolder, sizeof record.rootFolder, "\\");
    record.serialNumber = serial;
    BYTE bytes[VOLCFG_BYTES];
    EncodeVolumeConfig(record, bytes);
    std::ofstream(JukeMediumTree(cartridge, side) + "/BVTQVOL.CFG", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    return ERROR_SUCCESS;
}
