// A document saved through its migrant against the same work done straight:
// BM_MigrantSave creates a document with IMG and BVK through the migrant
// (the object cache's document, its copy, both rows) and rewrites it once;
// BM_DirectSave makes the same stream, record and slot calls as the volume
// bench and writes the same two rows through the database layer. Both on
// one fixed-disk volume and one SQLite database, on the shared bench main
// (repetitions interleaved, medians); the ratio lines come last (direct
// time / migrant time).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "bench/migrant_world.h"
#include "hss/account.h"
#include "hss/device.h"
#include "hss/mednt.h"
#include "hss/migrant.h"
#include "hss/ocache.h"
#include "hss/stream.h"
#include "hss/volset.h"
#include "platform/crt.h"
#include "platform/dblib.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "tests/support/primary_accounts.h"
#include "tqmisc/regkey.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"
#include "tqqe/cprop.h"
#include "tqqe/qeprocess.h"
#include "tqqe/qeschema.h"

namespace {

void CheckStatus(LONG status, const char* step) {
    BenchCheck(status, step);
}

// The database, the accounts, the volume and the cache, made once in the
// run's home and kept until the process ends.
struct World {
    World() {
        BenchEngineDatabase();
        CheckStatus(LoadPrimaryAccounts(&directory), "LoadAccounts");
        BenchPrepareVolume(drive, volume, set);
        SetMigrantFactory(MakeMigrant);
        cache = std::make_unique<OCache>(64, 0);
    }
    PrimaryDirectory directory;
    VolumeSet set{"Primary"};
    BenchFolderDrive drive{"E:", 0x1234ABCD};
    MediaNT volume{"VOL001", &set, SpaceRecord{}, VOLCFG_NO_IMAGE, FILETIME{}, TRUE};
    std::unique_ptr<OCache> cache;
    DWORD nextDocument = 1;
};
World* world = nullptr;

World& TheWorld() {
    if (!world) world = new World;
    return *world;
}

Uuid NextId() {
    return BenchDocumentId(TheWorld().nextDocument++, 0xBE);
}

// ---- Through the migrant ----

void BM_MigrantSave(benchmark::State& state) {
    World& w = TheWorld();
    const std::string image(static_cast<std::size_t>(state.range(0)), 'i');
    for (auto _ : state) {
        const Uuid id = NextId();
        CProp sheet = BenchSheet(id);
        CQString props;
        sheet.ToTable(props, PROP_TABLE_BOTH, nullptr);
        auto* m = static_cast<Migrant*>(w.cache->Acquire(id, OCACHE_MIGRANT));
        if (m->Initialize(&sheet, TRUE) != HSM_ERROR_NOT_STORED)
            CheckStatus(HSM_ERROR_GENERAL, "a new document");
        BenchMigrantSave(m, IntentCreate, image, props.GetText());
        BenchMigrantSave(m, IntentWrite, image, props.GetText());
        w.cache->Return(m);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * 2 * state.range(0));
}

// ---- Straight ----

class Copy : public StreamCopy {
  public:
    Copy(Volume* v, DWORD shortName) : volume_(v), shortName_(shortName) {}
    Volume* GetVolume() override { return volume_; }
    DWORD GetShortName() override { return shortName_; }

  private:
    Volume* volume_;
    DWORD shortName_;
};

// One save: both streams written to their modify files, pre-committed, the
// intent recorded and flushed, both rows written, the moves, the slot freed.
void DirectSave(MediaNT& volume, const Uuid& id, DWORD shortName, DWORD intent,
                const std::string& image, const std::string& props, CProp* sheet) {
    Copy copy(&volume, shortName);
    Stream img(&copy, "IMG"), bvk(&copy, "BVK");
    const DWORD mode = intent == IntentWrite ? STREAM_MODE_WRITE : STREAM_MODE_CREATE;
    DWORD allocated = 0;
    uquad oldBytes, newBytes;
    FILETIME tla{}, tlm{};
    for (auto [s, data] : {std::pair{&img, &image}, std::pair{&bvk, &props}}) {
        std::string path;
        CheckStatus(s->Open(mode, nullptr, &path), "Stream::Open");
        BenchWriteAll(path, *data);
        CheckStatus(s->Close(mode, nullptr), "Stream::Close");
        uquad before, after;
        CheckStatus(s->PreCommit(&before, &after, &tla, &tlm), "Stream::PreCommit");
        oldBytes += before;
        newBytes += after;
        allocated += static_cast<DWORD>((data->size() + 4095) / 4096 * 4096);
    }
    const DWORD oldAllocated = intent == IntentCreate ? 0 : allocated;
    CheckStatus(volume.PreCommit(intent, id, shortName, oldBytes, newBytes, oldAllocated, allocated,
                                 tlm, tla, COPY_FLAG_DIRTY),
                "MediaNT::PreCommit");
    CheckStatus(volume.FlushConfig(FALSE, nullptr), "MediaNT::FlushConfig");
    sheet->SetDateMostRecentUpdate(tlm.dwLowDateTime, tlm.dwHighDateTime);
    sheet->SetSize(newBytes.Low());
    CheckStatus(static_cast<LONG>(sheet->Store(intent == IntentCreate)), "the document row");
    ImmigrantRow row;
    row.id = id;
    std::snprintf(row.volumeName, sizeof row.volumeName, "VOL001");
    std::snprintf(row.volsetName, sizeof row.volsetName, "Primary");
    row.shortName = shortName;
    row.size = allocated;
    row.tlm = tlm;
    row.tla = tla;
    row.dirty = 1;
    row.account = 1;
    CheckStatus(Immigrant::WriteRow(id, row, intent == IntentCreate), "the copy row");
    CheckStatus(img.PostCommit(intent), "Stream::PostCommit");
    CheckStatus(bvk.PostCommit(intent), "Stream::PostCommit");
    CheckStatus(volume.Commit(id), "MediaNT::Commit");
}

void BM_DirectSave(benchmark::State& state) {
    World& w = TheWorld();
    const std::string image(static_cast<std::size_t>(state.range(0)), 'i');
    for (auto _ : state) {
        const Uuid id = NextId();
        CProp sheet = BenchSheet(id);
        CQString props;
        sheet.ToTable(props, PROP_TABLE_BOTH, nullptr);
        const DWORD shortName = w.volume.NextImageNumber();
        char folder[40];
        CheckStatus(w.volume.GetDocumentPath(shortName, folder, sizeof folder, TRUE), "folder");
        DirectSave(w.volume, id, shortName, IntentCreate, image, props.GetText(), &sheet);
        DirectSave(w.volume, id, shortName, IntentWrite, image, props.GetText(), &sheet);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * 2 * state.range(0));
}

void Register(benchmark::internal::Benchmark* b) {
    for (long bytes : {4L << 10, 64L << 10, 1L << 20}) b->Args({bytes});
    b->UseRealTime()->Repetitions(BenchFlushRepetitions());
}

BENCHMARK(BM_MigrantSave)->Apply(Register);
BENCHMARK(BM_DirectSave)->Apply(Register);

}  // namespace

int main(int argc, char** argv) {
    return RunBenchmarks(
        argc, argv, {{"BM_MigrantSave", "BM_DirectSave"}},
        [] {
            SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
            ErrorSetThreadName(ErrorThreadRecord(), "Bench");
        },
        [] {});
}
