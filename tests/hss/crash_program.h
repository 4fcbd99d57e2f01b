// For the crash-point programs of the migration engine (see
// support/crash_harness.h for their steps): the arguments and the engine's
// database, a folder volume listed and mounted in its drive and taken out
// again, a stream written through a migrant, what a mounted volume must show
// at rest after a restart, and the file facts the checks compare.
#pragma once

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hss/device.h"
#include "hss/ledger.h"
#include "hss/mednt.h"
#include "hss/migrant.h"
#include "hss/volcfg.h"
#include "hss/volrow.h"
#include "hss/volset.h"
#include "platform/dblib.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "tqmisc/llist.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqstring.h"
#include "tqqe/qeprocess.h"
#include "tqqe/qeschema.h"
#include "tqqe/qesearch.h"

// The fixed arguments: SERVER (empty: the embedded database) DATABASE
// yes|no (UseTransactions).
struct CrashArgs {
    std::string server;
    std::string database;
    bool transactions = false;
};
// From argv[2] to argv[4] (the caller checked there are that many).
inline void ReadCrashArgs(char** argv, CrashArgs* args) {
    args->server = argv[2];
    args->database = argv[3];
    args->transactions = std::string(argv[4]) == "yes";
}

// The step named by the first argument run, then the process ended with its
// exit code as a server's stop ends it: the pool, the agents and the globals
// go with the process. An unknown step exits 2.
template <class Prepare, class Run, class Check>
[[noreturn]] void RunCrashStep(const std::string& step, Prepare prepare, Run run, Check check) {
    int rc = 2;
    if (step == "prepare")
        rc = prepare();
    else if (step == "run")
        rc = run();
    else if (step == "check")
        rc = check();
    else
        std::fprintf(stderr, "unknown step %s\n", step.c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(rc);
}

// The run's database made with the engine's schema: "" or why not.
inline std::string MakeCrashDatabase(const CrashArgs& args) {
    CQString schema;
    qeAppendSchema(args.server.empty() ? QeDialect::Sqlite : QeDialect::Postgres, schema);
    std::string error;
    if (DbCreateDatabase(args.server, args.database, schema.GetText(), &error) != ERROR_SUCCESS)
        return error.empty() ? "cannot make the database" : error;
    return {};
}

// The Database settings pointed at the run's database and the engine
// connected; qeConnect's status.
inline DWORD ConnectCrashEngine(const CrashArgs& args) {
    SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
    Settings::Database::Name.SetText(args.database.c_str());
    Settings::Database::SQLServer.SetText(args.server.c_str());
    Settings::Database::UserName.SetText("");
    Settings::Database::UseTransactions.SetText(args.transactions ? "yes" : "no");
    // The fewest the engine runs on: the runs of a suite share one
    // cluster's connections.
    Settings::Database::ConnectionCount.SetNumber(2);
    Settings::Tuning::HSMFileTimeResolution.SetNumber(100000);
    return qeConnect(nullptr, nullptr, TRUE);
}

// The volume ("\BVServer" of its drive) listed in its set and in the
// drive, its row written when `prepare` (with a gigabyte of room): a
// failing step's name, or null. The mount (InitializeInDrive) is the
// caller's, once the object cache exists.
inline const char* PutInDrive(MediaNT& volume, Device& drive, VolumeSet& set, DWORD serial,
                              DWORD cluster, bool prepare) {
    volume.SetRootFolder("\\BVServer");
    volume.SetSerialNumber(serial);
    volume.SetClusterSize(cluster);
    if (prepare) {
        SpaceRecord room;
        room.deleted = room.maxCreates = room.maxAllowed = uquad::FromQuad(1ull << 30);
        volume.GetLedger()->Add(room, FALSE);
    }
    drive.SetVolume(&volume);
    volume.SetState(VOLUME_STATE_IN_DRIVE, &drive);
    if (set.AddVolume(&volume, TRUE) != 0) return "AddVolume";
    if (prepare && volume.WriteRow(TRUE, TRUE) != 0) return "the VOLUME row";
    return nullptr;
}

// As a shutdown takes the volume out: its record and row flushed, out of
// its set, the volume list and the drive.
inline void TakeOutOfDrive(MediaNT& volume, Device& drive) {
    VolumeConfig record;
    if (volume.GetConfig(&record)) volume.FlushConfig(TRUE, nullptr);
    volume.WriteRow(FALSE, FALSE);
    volume.GetVolumeSet()->RemoveMember(&volume);
    VolumeList().Remove(static_cast<root*>(&volume));
    volume.ForgetRowChanges();
    drive.SetVolume(nullptr);
}

// A stream of the level-0 copy written whole, as a client writes it.
inline LONG PutCrashStream(Migrant* m, const char* name, DWORD mode, const std::string& bytes) {
    FILETIME t{};
    std::string path;
    if (LONG s = m->OpenStream(name, mode, &t, &path, 0)) return s;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    if (h == INVALID_HANDLE_VALUE ||
        !WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written != bytes.size() || !CloseHandle(h))
        return static_cast<LONG>(GetLastError());
    return m->CloseStream(name, mode, &t, 0);
}

inline std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A file's last-write time as a FILETIME count (100 ns since 1601); 0 when
// it is not there.
inline ULONGLONG FileWriteTime(const std::string& linuxPath) {
    struct stat st;
    if (stat(linuxPath.c_str(), &st) != 0) return 0;
    return static_cast<ULONGLONG>(st.st_mtim.tv_sec) * 10000000ull +
           static_cast<ULONGLONG>(st.st_mtim.tv_nsec) / 100 + 116444736000000000ull;
}

inline ULONGLONG AllocatedBytes(std::size_t bytes, DWORD cluster) {
    return (bytes + cluster - 1) / cluster * cluster;
}

// The volume's record (BVTQVOL.CFG below root, a Linux path), its ledger
// and its VOLUME row with the copies it holds taking `held` bytes: no slot
// in use, every commit count free, the used space the copies', the same in
// the record and the row. Empty when sound, else the first fault.
inline std::string VolumeAtRestFault(MediaNT& volume, const std::string& root, const char* name,
                                     const char* set, ULONGLONG held) {
    const std::string at = std::string(name) + ": ";
    std::vector<BYTE> bytes(VOLCFG_BYTES);
    std::ifstream cfg(root + "/BVTQVOL.CFG", std::ios::binary);
    cfg.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    VolumeConfig r;
    DecodeVolumeConfig(bytes.data(), &r);
    for (const IntentSlot& slot : r.slots)
        if (slot.intent != IntentNone) return at + "a slot is still in use";
    if (r.openIntents != 0) return at + "the record counts open intents";
    if (DWORD free = volume.FreeCommitCounts(); free != VOLCFG_SLOTS)
        return at + std::to_string(free) + " free commit counts";
    SpaceRecord space;
    volume.GetLedger()->GetCounts(&space);
    const ULONGLONG used =
        space.ungroomedBoth.Quad() + space.groomedDirty.Quad() + space.groomedClean.Quad();
    if (used != held)
        return at + "the ledger uses " + std::to_string(used) + " bytes for " +
               std::to_string(held) + " (ungroomed " + std::to_string(space.ungroomedBoth.Quad()) +
               ", dirty " + std::to_string(space.groomedDirty.Quad()) + ", clean " +
               std::to_string(space.groomedClean.Quad()) + ", deleted " +
               std::to_string(space.deleted.Quad()) + ")";
    if (r.space.ungroomedBoth.Quad() + r.space.groomedDirty.Quad() + r.space.groomedClean.Quad() !=
        held)
        return at + "the record's ledger is not the copies'";
    volume.WriteRow(FALSE, FALSE);
    std::string criteria;
    VolumeRowCriteria(name, set, &criteria);
    CQString text;
    LONG rows = 0, end = 0;
    if (qeRunSearch(criteria.c_str(), "volLedger\r\n", 1, &rows, &end, text) != 0 || rows != 1)
        return at + "no VOLUME row";
    BYTE ledger[SPACE_RECORD_BYTES] = {};
    SpaceRecordToBytes(space, ledger);
    char hex[2 * SPACE_RECORD_BYTES + 1];
    for (std::size_t i = 0; i < SPACE_RECORD_BYTES; ++i)
        std::snprintf(hex + 2 * i, 3, "%02X", ledger[i]);
    std::string cell = text.GetText();
    cell = cell.substr(cell.find("\r\n") + 2);
    cell = cell.substr(0, cell.find_first_of("\r\n"));
    std::string upper;
    for (char ch : cell) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (upper.find(hex) == std::string::npos) return at + "the VOLUME row's ledger is " + cell;
    return {};
}
