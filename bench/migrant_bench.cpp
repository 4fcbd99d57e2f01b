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

// A step that fails ends the run: timing a failing save means nothing.
void CheckStatus(LONG status, const char* step) {
    if (status == 0) return;
    std::fprintf(stderr, "migrant_bench: %s failed (%ld)\n", step, static_cast<long>(status));
    BenchFail(step);
}

class Drive : public Device {
  public:
    Drive() : Device(DEVICE_FIXED_DISK, nullptr, "E:", "\\BVServer\0-\0") {}
    LONG VerifyVolume(Volume*, DWORD* serial, char*, char*) override {
        *serial = 0x1234ABCD;
        return 0;
    }
};

// The database, the accounts, the volume and the cache, made once in the
// run's home and kept until the process ends.
struct World {
    World() {
        CQString schema;
        qeAppendSchema(QeDialect::Sqlite, schema);
        std::string error;
        if (DbCreateDatabase("", "bench", schema.GetText(), &error) != ERROR_SUCCESS)
            CheckStatus(HSM_ERROR_GENERAL, error.c_str());
        Settings::Database::Name.SetText("bench");
        Settings::Database::SQLServer.SetText("");
        Settings::Database::UserName.SetText("");
        CheckStatus(static_cast<LONG>(qeConnect(nullptr, nullptr, TRUE)), "qeConnect");
        CheckStatus(LoadPrimaryAccounts(&directory), "LoadAccounts");
        const std::string root = std::string(BenchHome()) + "/drives/E/BVServer";
        std::filesystem::create_directories(root);
        volume.SetRootFolder("\\BVServer");
        volume.SetSerialNumber(0x1234ABCD);
        volume.SetClusterSize(4096);
        SpaceRecord room;
        room.deleted = room.maxCreates = room.maxAllowed = uquad::FromQuad(1ull << 40);
        volume.GetLedger()->Add(room, FALSE);
        drive.SetVolume(&volume);
        volume.SetState(VOLUME_STATE_IN_DRIVE, &drive);
        CheckStatus(set.AddVolume(&volume, TRUE), "AddVolume");
        CheckStatus(volume.WriteRow(TRUE, TRUE), "the VOLUME row");
        CheckStatus(volume.InitializeInDrive(TRUE), "preparing the volume");
        SetMigrantFactory(MakeMigrant);
        cache = std::make_unique<OCache>(64, 0);
    }
    PrimaryDirectory directory;
    VolumeSet set{"Primary"};
    Drive drive;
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
    Uuid id = Uuid::Nil();
    const DWORD n = TheWorld().nextDocument++;
    std::memcpy(id.bytes + 12, &n, sizeof n);
    id.bytes[0] = 0xBE;
    return id;
}

CProp Sheet(const Uuid& id) {
    CProp sheet;
    sheet.SetUniqueID(id);
    sheet.SetDocumentName("Bench");
    sheet.SetClass(1);
    sheet.SetAccount("Default");
    return sheet;
}

void WriteAll(const std::string& path, const std::string& data) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    if (h == INVALID_HANDLE_VALUE ||
        !WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) ||
        written != data.size() || !CloseHandle(h))
        CheckStatus(static_cast<LONG>(GetLastError()), "writing a stream");
}

// ---- Through the migrant ----

void PutStream(Migrant* m, const char* name, DWORD mode, const std::string& data) {
    FILETIME t{};
    std::string path;
    CheckStatus(m->OpenStream(name, mode, &t, &path, 0), "Migrant::OpenStream");
    WriteAll(path, data);
    CheckStatus(m->CloseStream(name, mode, &t, 0), "Migrant::CloseStream");
}

void MigrantSave(Migrant* m, DWORD intent, const std::string& image, const std::string& props) {
    FILETIME token{};
    CheckStatus(m->Begin(intent, &token, nullptr, MIGRANT_CLIENT_WAIT_MS), "Migrant::Begin");
    const DWORD mode = intent == IntentWrite ? STREAM_MODE_WRITE : STREAM_MODE_CREATE;
    PutStream(m, "IMG", mode, image);
    PutStream(m, "BVK", mode, props);
    CheckStatus(m->ModifyPropSheet(Sheet(*m->GetUniqueID())), "ModifyPropSheet");
    CheckStatus(m->Commit(intent, &token, nullptr), "Migrant::Commit");
}

void BM_MigrantSave(benchmark::State& state) {
    World& w = TheWorld();
    const std::string image(static_cast<std::size_t>(state.range(0)), 'i');
    for (auto _ : state) {
        const Uuid id = NextId();
        CProp sheet = Sheet(id);
        CQString props;
        sheet.ToTable(props, PROP_TABLE_BOTH, nullptr);
        auto* m = static_cast<Migrant*>(w.cache->Acquire(id, OCACHE_MIGRANT));
        if (m->Initialize(&sheet, TRUE) != HSM_ERROR_NOT_STORED)
            CheckStatus(HSM_ERROR_GENERAL, "a new document");
        MigrantSave(m, IntentCreate, image, props.GetText());
        MigrantSave(m, IntentWrite, image, props.GetText());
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
        WriteAll(path, *data);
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
        CProp sheet = Sheet(id);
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
