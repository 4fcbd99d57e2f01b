// The backup agent: a Target 1 backup of a fixed-disk volume of 2,000
// documents (each a property file and an image) onto a backup volume in a
// second drive, through the bureau's agent as a client starts it: both
// volumes taken for administration, both drives asked of the fixed-disk
// Migrator, the source flushed, the target erased, DOCS and MODDOCS copied
// and the copy's record written. The baseline is `cp -a` of the same trees
// between the same folders followed by an fsync of every copied file and
// folder. Interleaved in one run, in wall time; the last line is "ratio: X",
// the baseline's time over ours (higher is better).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "bench/copy_baseline.h"
#include "hss/backupagent.h"
#include "hss/device.h"
#include "hss/mednt.h"
#include "hss/migrator.h"
#include "hss/volcfg.h"
#include "hss/volset.h"
#include "platform/dblib.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"
#include "tqmisc/tqstring.h"
#include "tqqe/qeprocess.h"
#include "tqqe/qeschema.h"
#include "tqqe/qetable.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDocuments = 2000;  // a property file and an image each
using copy_baseline::kPropertyBytes;

copy_baseline::Totals totals;

std::string Home() {
    return BenchHome();
}

[[noreturn]] void Fail(const char* step, long code) {
    char text[128];
    std::snprintf(text, sizeof text, "backup_bench: %s failed (%ld)", step, code);
    BenchFail(text);
}

using copy_baseline::CopyWithCp;
using copy_baseline::TimedQuietly;

void MakeTree(const std::string& docs) {
    copy_baseline::MakeTree(docs, kDocuments);
}

// A mounted volume of the drive on its record.
MediaNT* MountedVolume(const char* name, VolumeSet* set, Device* drive, const std::string& top) {
    auto* v = new MediaNT(name, set, SpaceRecord{}, VOLCFG_NO_IMAGE, FILETIME{}, TRUE);
    v->SetRootFolder("\\BVServer");
    if (set->AddVolume(v, FALSE) != 0) Fail("AddVolume", 0);
    v->SetCabinetDevice(drive);
    drive->SetVolume(v);
    // The serial number the drive's medium answers, as a mount checks it.
    DWORD serial = 0;
    if (LONG status = v->VerifySerialNumber(&serial)) Fail("VerifySerialNumber", status);
    VolumeConfig r;
    SetVolumeConfigText(r.volumeName, sizeof r.volumeName, name);
    SetVolumeConfigText(r.volsetName, sizeof r.volsetName, set->GetName());
    SetVolumeConfigText(r.rootFolder, sizeof r.rootFolder, "\\BVServer");
    r.serialNumber = serial;
    r.space.deleted = uquad::FromQuad(1ull << 34);
    r.space.maxCreates = r.space.maxAllowed = uquad::FromQuad(1ull << 34);
    std::vector<BYTE> bytes(VOLCFG_BYTES);
    EncodeVolumeConfig(r, bytes.data());
    std::ofstream(top + "/BVTQVOL.CFG", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    v->SetSerialNumber(serial);
    v->SetClusterSize(4096);
    if (LONG status = v->WriteRow(TRUE, TRUE)) Fail("WriteRow", status);
    if (LONG status = v->InitializeInDrive(FALSE)) Fail("InitializeInDrive", status);
    return v;
}

void CopyBoth(const std::string& from, const std::string& to) {
    CopyWithCp(from + "/DOCS", to + "/DOCS");
    CopyWithCp(from + "/MODDOCS", to + "/MODDOCS");
}

void BM_BackupAgentAgainstCpAndFsync(benchmark::State& state) {
    const std::string source = Home() + "/drives/E/BVServer";
    const std::string target = Home() + "/drives/F/BVServer";
    fs::create_directories(source + "/MODDOCS");
    fs::create_directories(target);
    MakeTree(source + "/DOCS");
    std::ofstream(source + "/MODDOCS/1.BVK") << std::string(kPropertyBytes, 'm');

    CQString schema;
    qeAppendSchema(QeDialect::Sqlite, schema);
    std::string error;
    if (DbCreateDatabase("", "backupbench", schema.GetText(), &error) != ERROR_SUCCESS)
        BenchFail(("the database cannot be made: " + error).c_str());
    Settings::Database::Name.SetText("backupbench");
    Settings::Database::SQLServer.SetText("");
    Settings::Database::UserName.SetText("");
    if (qeConnect(nullptr, nullptr, TRUE) != 0) BenchFail("the engine cannot connect");

    VolumeSet set("Archive");
    Device e(DEVICE_FIXED_DISK, nullptr, "E:", "\\BVServer\0-\0");
    Device f(DEVICE_FIXED_DISK, nullptr, "F:", "\\BVServer\0-\0");
    MediaNT* from = MountedVolume("VOL001", &set, &e, source);
    MediaNT* to = MountedVolume("VOL002", &set, &f, target);
    auto* migrator = new EngineMigrator(nullptr, 2);
    SetFixedDiskMigrator(migrator);
    migrator->Init();
    migrator->Start();
    hsmRegisterAgents();

    const char* request =
        "Wait\tTarget\tVolsetName\tVolName\tBackupVolName\tBackupVolsetName\r\n"
        "1\t1\tArchive\tVOL001\tVOL002\tArchive\r\n";
    int round = 0;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            fs::remove_all(target + "/DOCS");
            fs::remove_all(target + "/MODDOCS");
            sync();
            if ((turn == 0) == (round % 2 == 0)) {
                totals.ours += TimedQuietly([&] {
                    BackupAgent agent;
                    DWORD mode = 0;
                    if (DWORD status = agent.SetSpec(request, mode)) Fail("SetSpec", status);
                    if (DWORD status = agent.Start(mode)) Fail("backup", status);
                });
            } else {
                totals.baseline += TimedQuietly([&] { CopyBoth(source, target); });
            }
        }
        ++round;
    }
    state.counters["ours_s"] = totals.ours / round;
    state.counters["cp_fsync_s"] = totals.baseline / round;
    state.SetItemsProcessed(state.iterations() * 2 * kDocuments);
    migrator->Kill();
    SetFixedDiskMigrator(nullptr);
    delete migrator;
    // The drives and the set are this function's: their volumes go first,
    // their records written and closed.
    for (MediaNT* v : {from, to}) {
        v->Flush(TRUE);
        set.RemoveMember(v);
        VolumeList().Remove(static_cast<root*>(v));
        v->GetDevice()->SetVolume(nullptr);
        v->ForgetRowChanges();
        delete v;
    }
}

BENCHMARK(BM_BackupAgentAgainstCpAndFsync)
    ->Iterations(4)
    ->Repetitions(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    return copy_baseline::RunCopyBenchmarks(argc, argv, "BM_BackupAgentAgainstCpAndFsync", totals);
}
