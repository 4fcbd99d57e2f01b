// For tests of the storage manager's start-up: a registry fixture imported
// with tqreg (the fixed-disk compartment Primary on C:, the jukebox
// compartment Optical with JB1 on changer 0 and the disabled JB2, the sets
// Primary and Optical, the accounts Belvorane and Default), VOLUME rows
// written through the engine, and recording hooks of the migration engine.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hss/hssinit.h"
#include "hss/ledger.h"
#include "hss/migjukebox.h"
#include "hss/volrow.h"
#include "platform/files.h"
#include "support/program_runner.h"
#include "support/test_home.h"
#include "tqqe/qeupdate.h"

constexpr char kServiceKey[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tessard";

// A REGEDIT4 section: "[service key\path]" and its value lines.
inline std::string Section(const std::string& path, const std::string& values) {
    // Appended piece by piece: gcc 12 at -O3 takes "literal" + temporary for an
    // overlapping copy (-Wrestrict).
    std::string text = "[";
    text += kServiceKey;
    text += "\\";
    text += path;
    text += "]\r\n";
    text += values;
    text += "\r\n";
    return text;
}

// The fixed-disk part: AutoFormat on, the set Primary on C: (its folder
// made), the two accounts storing into it.
inline std::string FixedDiskRegistry() {
    return Section("HSM", "\"AutoFormat\"=\"Enabled\"\r\n") +
           Section("HSM\\Volsets\\Primary", "\"VolCfgDir\"=\"\\\\\"\r\n") +
           Section("HSM\\Compartments\\Primary", "\"Type\"=\"FixedDisk\"\r\n") +
           // "\BVServer" and the closing zero.
           Section("HSM\\Compartments\\Primary\\Drives",
                   "\"C:\"=hex(7):5c,42,56,53,65,72,76,65,72,00,00\r\n") +
           Section("HSM\\Accounts", "\"DefaultAccount\"=\"Default\"\r\n") +
           Section("HSM\\Accounts\\Belvorane", "\"ID\"=dword:00000000\r\n") +
           Section("HSM\\Accounts\\Belvorane\\Level0",
                   "\"Compartment\"=\"Primary\"\r\n\"Volset\"=\"Primary\"\r\n") +
           Section("HSM\\Accounts\\Default", "\"ID\"=dword:00000001\r\n") +
           Section("HSM\\Accounts\\Default\\Level0",
                   "\"Compartment\"=\"Primary\"\r\n\"Volset\"=\"Primary\"\r\n");
}

// The jukebox part: JB1 on changer 0 (port 0, target 1) with E: enabled and
// F: disabled, locking its front panel while the server runs; JB2
// configured but disabled; the set Optical as the Default account's level 1.
inline std::string JukeboxRegistry() {
    return Section("HSM\\Volsets\\Optical", "\"VolCfgDir\"=\"\\\\\"\r\n") +
           Section("HSM\\Compartments\\Optical", "\"Type\"=\"Jukebox\"\r\n") +
           Section("HSM\\Compartments\\Optical\\JB1",
                   "\"ChangerName\"=\"\\\\\\\\.\\\\Changer0\"\r\n\"Address\"=\"0,1\"\r\n"
                   "\"SecureFrontPanel\"=\"WhileRunning\"\r\n") +
           // "-", "0,2" / "-", "0,3", "Disabled".
           Section("HSM\\Compartments\\Optical\\JB1\\Drives",
                   "\"E:\"=hex(7):2d,00,30,2c,32,00,00\r\n"
                   "\"F:\"=hex(7):2d,00,30,2c,33,00,44,69,73,61,62,6c,65,64,00,00\r\n") +
           Section("HSM\\Compartments\\Optical\\JB2",
                   "\"ChangerName\"=\"\\\\\\\\.\\\\Changer1\"\r\n\"Address\"=\"1,1\"\r\n"
                   "\"Disabled\"=\"Yes\"\r\n") +
           Section("HSM\\Accounts\\Default\\Level1",
                   "\"Compartment\"=\"Optical\"\r\n\"Volset\"=\"Optical\"\r\n");
}

// Imports the text through tqreg and makes drive C:'s folder.
inline void ImportRegistry(const TestHome& home, const std::string& sections) {
    const std::string file = home / "fixture.reg";
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string text = "REGEDIT4\r\n\r\n" + sections;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    ProgramResult r = RunProgram("tqreg", {"import", file});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    CreateDirectoryA((home / "drives").c_str(), nullptr);
    CreateDirectoryA((home / "drives/C").c_str(), nullptr);
    CreateDirectoryA((home / "drives/C/BVServer").c_str(), nullptr);
}

// A VOLUME row as a volume's own write makes it.
inline void InsertVolumeRow(const char* name, const char* set, const char* cabinet,
                            const char* location) {
    VolumeRow row;
    row.name = name;
    row.volset = set;
    row.cabinetName = cabinet;
    row.cabinetLocation = location;
    row.serial = 0x1A2B0001u;
    row.clusterSize = 4096;
    std::string values;
    ASSERT_EQ(VolumeRowValues(row, &values), 0);
    ASSERT_EQ(qeInsert(values.c_str()), 0u) << name;
}

// What start-up and shutdown asked of the migration engine.
struct EngineCalls {
    std::vector<std::string> calls;
    LONG flushStatus = 0;
};
inline EngineCalls& Engine() {
    static EngineCalls calls;
    return calls;
}

inline void InstallRecordingEngine() {
    StorageEngineHooks hooks;
    hooks.startDirector = [](DWORD mergers) -> LONG {
        Engine().calls.push_back("director " + std::to_string(mergers));
        return 0;
    };
    hooks.createFixedDiskMigrator = [](WORD drives) -> LONG {
        Engine().calls.push_back("fixed-disk migrator " + std::to_string(drives));
        return 0;
    };
    hooks.startMigratorThreads = [] { Engine().calls.push_back("migrator threads"); };
    hooks.startComptroller = []() -> LONG {
        Engine().calls.push_back("comptroller");
        return 0;
    };
    hooks.flushCaches = [](BOOL final) -> LONG {
        Engine().calls.push_back("flush " + std::to_string(final));
        return Engine().flushStatus;
    };
    hooks.killThreads = [] { Engine().calls.push_back("kill"); };
    SetStorageEngineHooks(hooks);
}

// Jukebox migrators that only record: made and prepared without verifying.
inline void InstallStartingMigrators() {
    MigratorHooks hooks;
    hooks.create = [](MigrationJukebox* jukebox, WORD drives) {
        Engine().calls.push_back("migrator " + std::string(jukebox->GetName()) + " " +
                                 std::to_string(drives));
        return reinterpret_cast<Migrator*>(jukebox);
    };
    hooks.prepare = [](Migrator*) -> LONG { return 0; };
    hooks.reschedule = [](Migrator*) {};
    SetMigratorHooks(hooks);
}
