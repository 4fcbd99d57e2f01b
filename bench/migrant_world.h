// For benchmarks of documents saved and migrated through their migrants: the
// engine on an embedded database in the run's home, fixed-disk folder drives
// and their prepared volumes, new document ids, and a save of IMG and BVK
// through a migrant. A step that fails ends the run: timing a failing step
// would give a figure that means nothing.
#pragma once

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench/bench_main.h"
#include "hss/device.h"
#include "hss/mednt.h"
#include "hss/migrant.h"
#include "hss/stream.h"
#include "hss/volset.h"
#include "platform/dblib.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "tests/support/two_level_accounts.h"
#include "tqmisc/settings.h"
#include "tqqe/cprop.h"
#include "tqqe/qeprocess.h"
#include "tqqe/qeschema.h"

inline void BenchCheck(LONG status, const char* step) {
    if (status == 0) return;
    std::fprintf(stderr, "benchmark: %s failed (%ld)\n", step, static_cast<long>(status));
    BenchFail(step);
}

// The engine's schema in the embedded database "bench", the Database
// settings pointed at it and the engine connected.
inline void BenchEngineDatabase() {
    CQString schema;
    qeAppendSchema(QeDialect::Sqlite, schema);
    std::string error;
    if (DbCreateDatabase("", "bench", schema.GetText(), &error) != ERROR_SUCCESS)
        BenchCheck(HSM_ERROR_GENERAL, error.c_str());
    Settings::Database::Name.SetText("bench");
    Settings::Database::SQLServer.SetText("");
    Settings::Database::UserName.SetText("");
    BenchCheck(static_cast<LONG>(qeConnect(nullptr, nullptr, TRUE)), "qeConnect");
}

using BenchFolderDrive = SerialFolderDrive;

// The volume listed in its set, its row written and prepared in the drive
// (its record made), with a terabyte of room in its ledger.
inline void BenchPrepareVolume(BenchFolderDrive& drive, MediaNT& volume, VolumeSet& set) {
    const std::string letter(drive.GetName(), 1);
    std::filesystem::create_directories(std::string(BenchHome()) + "/drives/" + letter +
                                        "/BVServer");
    volume.SetRootFolder("\\BVServer");
    volume.SetSerialNumber(drive.Serial());
    volume.SetClusterSize(4096);
    SpaceRecord room;
    room.deleted = room.maxCreates = room.maxAllowed = uquad::FromQuad(1ull << 40);
    volume.GetLedger()->Add(room, FALSE);
    drive.SetVolume(&volume);
    volume.SetState(VOLUME_STATE_IN_DRIVE, &drive);
    BenchCheck(set.AddVolume(&volume, TRUE), "AddVolume");
    BenchCheck(volume.WriteRow(TRUE, TRUE), "the VOLUME row");
    BenchCheck(volume.InitializeInDrive(TRUE), "preparing the volume");
}

// Document n's id, marked with the program's tag.
inline Uuid BenchDocumentId(DWORD n, BYTE tag) {
    Uuid id = Uuid::Nil();
    std::memcpy(id.bytes + 12, &n, sizeof n);
    id.bytes[0] = tag;
    return id;
}

inline CProp BenchSheet(const Uuid& id) {
    CProp sheet;
    sheet.SetUniqueID(id);
    sheet.SetDocumentName("Bench");
    sheet.SetClass(1);
    sheet.SetAccount("Default");
    return sheet;
}

// The whole of data into the existing file.
inline void BenchWriteAll(const std::string& path, const std::string& data) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    if (h == INVALID_HANDLE_VALUE ||
        !WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) ||
        written != data.size() || !CloseHandle(h))
        BenchCheck(static_cast<LONG>(GetLastError()), "writing a stream");
}

inline void BenchPutStream(Migrant* m, const char* name, DWORD mode, const std::string& data) {
    FILETIME t{};
    std::string path;
    BenchCheck(m->OpenStream(name, mode, &t, &path, 0), "Migrant::OpenStream");
    BenchWriteAll(path, data);
    BenchCheck(m->CloseStream(name, mode, &t, 0), "Migrant::CloseStream");
}

// One save of IMG and BVK through the migrant (create or rewrite).
inline void BenchMigrantSave(Migrant* m, DWORD intent, const std::string& image,
                             const std::string& props) {
    FILETIME token{};
    BenchCheck(m->Begin(intent, &token, nullptr, MIGRANT_CLIENT_WAIT_MS), "Migrant::Begin");
    const DWORD mode = intent == IntentWrite ? STREAM_MODE_WRITE : STREAM_MODE_CREATE;
    BenchPutStream(m, "IMG", mode, image);
    BenchPutStream(m, "BVK", mode, props);
    BenchCheck(m->ModifyPropSheet(BenchSheet(*m->GetUniqueID())), "ModifyPropSheet");
    BenchCheck(m->Commit(intent, &token, nullptr), "Migrant::Commit");
}
