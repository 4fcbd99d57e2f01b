// The cost of the volume's shadow commit (modify file written and flushed,
// intent flushed, rename over the data file, slot flushed free) against a
// plain write + fsync + rename of the same data, in the same run, for 4 KB,
// 64 KB and 1 MB documents, from one thread and from eight (eight documents
// committed on one volume against eight plain writers in one folder). The
// ratios (plain time / ours: higher is better) come last.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "hss/device.h"
#include "hss/mednt.h"
#include "hss/stream.h"
#include "hss/volset.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"

namespace {

std::string Home() {
    return BenchHome();
}

// A step that fails ends the whole run: timing a failing commit would give
// a number that means nothing.
void Check(bool ok, const char* step) {
    if (ok) return;
    char text[160];
    std::snprintf(text, sizeof text, "volume_bench: %s failed (error %u)", step,
                  static_cast<unsigned>(GetLastError()));
    BenchFail(text);
}

void CheckStatus(LONG status, const char* step) {
    if (status == 0) return;
    SetLastError(static_cast<DWORD>(status));
    Check(false, step);
}

class Copy : public StreamCopy {
  public:
    Copy(Volume* v, DWORD shortName) : volume_(v), shortName_(shortName) {}
    Volume* GetVolume() override { return volume_; }
    DWORD GetShortName() override { return shortName_; }

  private:
    Volume* volume_;
    DWORD shortName_;
};

void WriteAll(const std::string& path, const std::vector<char>& data, bool flush) {
    HANDLE h =
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    Check(h != INVALID_HANDLE_VALUE, "open for writing");
    DWORD written = 0;
    Check(WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
              written == data.size(),
          "write");
    if (flush) Check(FlushFileBuffers(h), "flush");
    Check(CloseHandle(h), "close");
}

// The one volume every thread of a run commits on, made by thread 0 before
// the threads start and taken down by it after they end.
struct SharedVolume {
    VolumeSet set{"Archive"};
    Device drive{DEVICE_FIXED_DISK, nullptr, "E:", nullptr};
    MediaNT volume{"VOL001", &set, SpaceRecord{}, VOLCFG_NO_IMAGE, FILETIME{}, FALSE};
};
SharedVolume* shared = nullptr;

bool MountShared(int threads) {
    std::string root = Home() + "/drives/E/BVServer";
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root + "/DOCS");
    std::filesystem::create_directories(root + "/MODDOCS");
    VolumeConfig record;
    SetVolumeConfigText(record.volumeName, sizeof record.volumeName, "VOL001");
    SetVolumeConfigText(record.volsetName, sizeof record.volsetName, "Archive");
    record.space.deleted = record.space.maxAllowed = uquad::FromQuad(1ull << 40);
    BYTE bytes[VOLCFG_BYTES];
    EncodeVolumeConfig(record, bytes);
    WriteAll(root + "/BVTQVOL.CFG", std::vector<char>(bytes, bytes + VOLCFG_BYTES), true);
    shared = new SharedVolume;
    MediaNT& volume = shared->volume;
    volume.SetRootFolder("\\BVServer");
    shared->drive.SetVolume(&volume);
    BOOL invalid;
    if (volume.ReadConfig(FALSE, &invalid, FALSE) != 0 || invalid) return false;
    volume.GetLedger()->Add(record.space, FALSE);
    volume.SetState(VOLUME_STATE_MOUNTED, &shared->drive);
    char folder[40];
    for (int t = 0; t < threads; ++t)
        CheckStatus(volume.GetDocumentPath(0x25 + t, folder, sizeof folder, TRUE),
                    "the document folders");
    return true;
}

void UnmountShared() {
    CheckStatus(shared->volume.GetStopUseCode(), "the volume's use");
    CheckStatus(shared->volume.FlushConfig(TRUE, nullptr), "MediaNT::FlushConfig");
    // The bench has no database: the row changes have nowhere to go.
    shared->volume.ForgetRowChanges();
    shared->drive.SetVolume(nullptr);
    delete shared;
    shared = nullptr;
}

// One document per thread, each committed again and again on the shared
// volume: data written to the modify file, closed (flushed), the intent
// pre-committed and flushed, the move over the data file, the slot freed.
void BM_VolumeCommit(benchmark::State& state) {
    if (state.thread_index() == 0 && !MountShared(state.threads())) {
        state.SkipWithError("record not readable");
        return;
    }
    const DWORD shortName = 0x25 + static_cast<DWORD>(state.thread_index());
    std::vector<char> data(static_cast<std::size_t>(state.range(0)), 'd');
    Uuid id = Uuid::Nil();
    id.bytes[0] = 1;
    id.bytes[1] = static_cast<BYTE>(state.thread_index());
    for (auto _ : state) {
        MediaNT& volume = shared->volume;
        Copy copy(&volume, shortName);
        Stream s(&copy, "IMG");
        std::string path;
        CheckStatus(s.Open(STREAM_MODE_WRITE, nullptr, &path), "Stream::Open");
        WriteAll(path, data, false);
        CheckStatus(s.Close(STREAM_MODE_WRITE, nullptr), "Stream::Close");
        uquad oldSize, newSize;
        FILETIME tla, tlm;
        CheckStatus(s.PreCommit(&oldSize, &newSize, &tla, &tlm), "Stream::PreCommit");
        DWORD allocated = static_cast<DWORD>((data.size() + 4095) / 4096 * 4096);
        CheckStatus(volume.PreCommit(IntentWrite, id, shortName, oldSize, newSize, allocated,
                                     allocated, tlm, tla, 0),
                    "MediaNT::PreCommit");
        CheckStatus(volume.FlushConfig(FALSE, nullptr), "MediaNT::FlushConfig");
        CheckStatus(s.PostCommit(IntentWrite), "Stream::PostCommit");
        CheckStatus(volume.Commit(id), "MediaNT::Commit");
    }
    if (state.thread_index() == 0) UnmountShared();
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The baseline: each thread writes its own file, flushes it and renames it
// over its name with the folder flushed, all in one folder.
void BM_PlainWriteFsyncRename(benchmark::State& state) {
    const std::string root = Home() + "/drives/E/plain";
    if (state.thread_index() == 0) {
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
    }
    const std::string name = std::to_string(0x25 + state.thread_index());
    const std::string temp = "E:\\plain\\" + name + ".TMP";
    const std::string final = "E:\\plain\\" + name + ".IMG";
    std::vector<char> data(static_cast<std::size_t>(state.range(0)), 'd');
    for (auto _ : state) {
        WriteAll(root + "/" + name + ".TMP", data, true);
        Check(MoveFileExA(temp.c_str(), final.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH),
              "rename over");
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Register(benchmark::internal::Benchmark* b) {
    for (int threads : {1, 8})
        for (long bytes : {4L << 10, 64L << 10, 1L << 20})
            b->Args({bytes})->Threads(threads);
    b->UseRealTime()->Repetitions(BenchFlushRepetitions());
}

BENCHMARK(BM_VolumeCommit)->Apply(Register);
BENCHMARK(BM_PlainWriteFsyncRename)->Apply(Register);

}  // namespace

int main(int argc, char** argv) {
    return RunBenchmarks(
        argc, argv, {{"BM_VolumeCommit", "BM_PlainWriteFsyncRename"}},
        [] {
            SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
            ErrorSetThreadName(ErrorThreadRecord(), "Bench");
        },
        [] {});
}
