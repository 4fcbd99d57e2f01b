// Cleans against a plain copy of the same bytes, in the same run:
// BM_Clean submits a Clean of each of 200 documents (IMG of the size given,
// with BVK) from VOL001 (E:, level 0) to ARC001 (G:, level 1), both folder
// volumes on fixed-disk drives, and waits until every passport has
// completed; the real engine runs them: the INS agents' crowds, the
// fixed-disk Migrator and the two Mergers two fixed disks give. BM_CopyFsync
// runs one `cp -a` of 200 such documents' files from a folder on E: to one
// on G: (one file system) and then fsyncs every copied file and folder.
// The documents of each batch are made untimed before it. The last line is
// "copy ratio <X> at 1 MB": Cleans per second over cp -a + fsync per second.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bench/bench_main.h"
#include "bench/migrant_world.h"
#include "hss/account.h"
#include "hss/device.h"
#include "hss/director.h"
#include "hss/immigrant.h"
#include "hss/insagent.h"
#include "hss/mednt.h"
#include "hss/migrant.h"
#include "hss/migrator.h"
#include "hss/ocache.h"
#include "hss/passport.h"
#include "hss/volset.h"
#include "platform/crt.h"
#include "platform/dblib.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "tqmisc/convert.h"
#include "tqmisc/regkey.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"
#include "tqmisc/tqstats.h"
#include "tqqe/cprop.h"
#include "tqqe/qeprocess.h"
#include "tqqe/qeschema.h"

namespace {

constexpr int kDocuments = 200;
constexpr DWORD kCleanPriority = 1024;

void CheckStatus(LONG status, const char* step) {
    BenchCheck(status, step);
}

std::string Home() {
    return BenchHome();
}

// The database, the accounts, both volumes, the cache and the engine, made
// once and kept until the process ends.
struct World {
    World() {
        Settings::Database::UseTransactions.SetText("yes");
        BenchEngineDatabase();
        CheckStatus(LoadTwoLevelAccounts(&directory), "LoadAccounts");
        for (auto [drive, volume, set] : {std::tuple{&primaryDrive, &primaryVolume, &primarySet},
                                          std::tuple{&archiveDrive, &archiveVolume, &archiveSet}}) {
            BenchPrepareVolume(*drive, *volume, *set);
            volume->SetCabinetDevice(drive);
        }
        SetMigrantFactory(MakeMigrant);
        cache = std::make_unique<OCache>(1024, 0);
        InstallPassports();
        InstallInsAgents();
        Settings::HSM::MigrationThreads.SetNumber(0);
        CheckStatus(StartEngineDirector(2), "the Director");
        migrator = new EngineMigrator(nullptr, 2);
        SetFixedDiskMigrator(migrator);
        CheckStatus(static_cast<LONG>(migrator->Init()), "the fixed-disk Migrator");
        CheckStatus(static_cast<LONG>(migrator->Start()), "the Migrator's thread");
    }
    TwoLevelCompartments directory;
    VolumeSet primarySet{"Primary"}, archiveSet{"Archive"};
    BenchFolderDrive primaryDrive{"E:", 0x1234ABCD}, archiveDrive{"G:", 0x5678CDEF};
    MediaNT primaryVolume{"VOL001", &primarySet, SpaceRecord{}, VOLCFG_NO_IMAGE, FILETIME{}, TRUE};
    MediaNT archiveVolume{"ARC001", &archiveSet, SpaceRecord{}, VOLCFG_NO_IMAGE, FILETIME{}, TRUE};
    std::unique_ptr<OCache> cache;
    EngineMigrator* migrator = nullptr;
    DWORD nextDocument = 1;
    int batch = 0;
};
World* world = nullptr;

World& TheWorld() {
    if (!world) world = new World;
    return *world;
}

Uuid NextId() {
    return BenchDocumentId(TheWorld().nextDocument++, 0xC1);
}

// A new document on VOL001 with IMG and BVK: its migrant, held.
Migrant* Create(const Uuid& id, const std::string& image, const std::string& props) {
    World& w = TheWorld();
    CProp sheet = BenchSheet(id);
    auto* m = static_cast<Migrant*>(w.cache->Acquire(id, OCACHE_MIGRANT));
    if (m->Initialize(&sheet, TRUE) != HSM_ERROR_NOT_STORED)
        CheckStatus(HSM_ERROR_GENERAL, "a new document");
    BenchMigrantSave(m, IntentCreate, image, props);
    return m;
}

const std::string kProps = std::string(600, 'p');

void BM_Clean(benchmark::State& state) {
    World& w = TheWorld();
    const std::string image(static_cast<std::size_t>(state.range(0)), 'i');
    const FILETIME none = QuadToFileTime(MIGRATE_NO_DEADLINE);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<Migrant*> held;
        for (int i = 0; i < kDocuments; ++i) held.push_back(Create(NextId(), image, kProps));
        state.ResumeTiming();
        for (Migrant* m : held) {
            Immigrant* source = m->GetImmigrantAtLevel(0);
            if (source == nullptr) CheckStatus(HSM_ERROR_GENERAL, "the level-0 copy");
            CheckStatus(source->MigrateStart(MIGRATE_CLEAN, kCleanPriority, FALSE, none),
                        "MigrateStart");
        }
        // Every passport is gone once its Clean has completed.
        while (HsmStatistics.HsmPassports.load() != 0) Sleep(1);
        state.PauseTiming();
        for (Migrant* m : held) {
            if (m->GetImmigrantAtLevel(1) == nullptr)
                CheckStatus(HSM_ERROR_GENERAL, "a Clean that left no level-1 copy");
            w.cache->Return(m);
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kDocuments);
    state.SetBytesProcessed(state.iterations() * kDocuments * state.range(0));
}

// ---- Plain copy ----

void WritePlain(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) CheckStatus(HSM_ERROR_IO_FAILURE, "writing a plain file");
}

void FsyncTree(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) CheckStatus(HSM_ERROR_IO_FAILURE, "opening a copied file");
    if (DIR* d = fdopendir(dup(fd))) {
        while (const dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            FsyncTree(path + "/" + e->d_name);
        }
        closedir(d);
    }
    if (fsync(fd) != 0) CheckStatus(HSM_ERROR_IO_FAILURE, "fsync");
    close(fd);
}

void BM_CopyFsync(benchmark::State& state) {
    TheWorld();
    const std::string image(static_cast<std::size_t>(state.range(0)), 'i');
    for (auto _ : state) {
        state.PauseTiming();
        const int n = ++TheWorld().batch;
        const std::string from = Home() + "/drives/E/plain/" + std::to_string(n);
        const std::string to = Home() + "/drives/G/plain/" + std::to_string(n);
        std::filesystem::create_directories(from);
        std::filesystem::create_directories(Home() + "/drives/G/plain");
        // The documents' files as a volume lays them out: a folder per 64.
        for (int i = 0; i < kDocuments; ++i) {
            const std::string folder = from + "/" + std::to_string(i / 64);
            std::filesystem::create_directories(folder);
            WritePlain(folder + "/" + std::to_string(i) + ".IMG", image);
            WritePlain(folder + "/" + std::to_string(i) + ".BVK", kProps);
        }
        const std::string command = "cp -a '" + from + "' '" + to + "'";
        state.ResumeTiming();
        if (std::system(command.c_str()) != 0) CheckStatus(HSM_ERROR_IO_FAILURE, "cp -a");
        FsyncTree(to);
        state.PauseTiming();
        std::filesystem::remove_all(from);
        std::filesystem::remove_all(to);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kDocuments);
    state.SetBytesProcessed(state.iterations() * kDocuments * state.range(0));
}

void Register(benchmark::internal::Benchmark* b) {
    for (long bytes : {64L << 10, 1L << 20}) b->Args({bytes});
    b->UseRealTime()->Iterations(1);
}

BENCHMARK(BM_Clean)->Apply(Register);
BENCHMARK(BM_CopyFsync)->Apply(Register);

}  // namespace

int main(int argc, char** argv) {
    double ratio = 0;
    const int rc = RunBenchmarks(
        argc, argv, {{"BM_Clean", "BM_CopyFsync"}},
        [] {
            SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
            ErrorSetThreadName(ErrorThreadRecord(), "Bench");
        },
        [&] {
            const double clean = BenchSeconds("BM_Clean/1048576");
            const double copy = BenchSeconds("BM_CopyFsync/1048576");
            if (clean > 0 && copy > 0) ratio = copy / clean;
            if (world) {
                world->migrator->Kill();
                KillEngineMergers();
            }
        });
    if (rc == 0 && ratio > 0) std::printf("copy ratio %.2f at 1 MB\n", ratio);
    // The engine's lists (agents, crowds, Mergers) live as long as the
    // server; their destructors at exit would find them in use.
    std::fflush(stdout);
    std::_Exit(rc);
}
