// The cost of the volume's shadow commit (modify file written and flushed,
// intent flushed, rename over the data file, slot flushed free) against a
// plain write + fsync + rename of the same data, in the same run, for 4 KB,
// 64 KB and 1 MB documents. The ratio is what the intent log costs.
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
    explicit Copy(Volume* v) : volume_(v) {}
    Volume* GetVolume() override { return volume_; }
    DWORD GetShortName() override { return 0x25; }

  private:
    Volume* volume_;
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

void BM_VolumeCommit(benchmark::State& state) {
    std::string root = Home() + "/drives/E/BVServer";
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root + "/DOCS/3/4");
    std::filesystem::create_directories(root + "/MODDOCS");
    VolumeConfig record;
    SetVolumeConfigText(record.volumeName, sizeof record.volumeName, "VOL001");
    SetVolumeConfigText(record.volsetName, sizeof record.volsetName, "Archive");
    record.space.deleted = record.space.maxAllowed = uquad::FromQuad(1ull << 40);
    BYTE bytes[VOLCFG_BYTES];
    EncodeVolumeConfig(record, bytes);
    WriteAll(root + "/BVTQVOL.CFG", std::vector<char>(bytes, bytes + VOLCFG_BYTES), true);

    VolumeSet set("Archive");
    Device drive(DEVICE_FIXED_DISK, nullptr, "E:", nullptr);
    MediaNT volume("VOL001", &set, SpaceRecord{}, VOLCFG_NO_IMAGE, FILETIME{}, FALSE);
    volume.SetRootFolder("\\BVServer");
    drive.SetVolume(&volume);
    BOOL invalid;
    if (volume.ReadConfig(FALSE, &invalid, FALSE) != 0 || invalid) {
        drive.SetVolume(nullptr);
        BenchFail("volume_bench: the volume's record is not readable");
    }
    volume.GetLedger()->Add(record.space, FALSE);
    volume.SetState(VOLUME_STATE_MOUNTED, &drive);
    Copy copy(&volume);
    std::vector<char> data(static_cast<std::size_t>(state.range(0)), 'd');
    Uuid id = Uuid::Nil();
    id.bytes[0] = 1;
    for (auto _ : state) {
        Stream s(&copy, "IMG");
        std::string path;
        CheckStatus(s.Open(STREAM_MODE_WRITE, nullptr, &path), "Stream::Open");
        WriteAll(path, data, false);
        CheckStatus(s.Close(STREAM_MODE_WRITE, nullptr), "Stream::Close");
        uquad oldSize, newSize;
        FILETIME tla, tlm;
        CheckStatus(s.PreCommit(&oldSize, &newSize, &tla, &tlm), "Stream::PreCommit");
        DWORD allocated = static_cast<DWORD>((data.size() + 4095) / 4096 * 4096);
        CheckStatus(volume.PreCommit(IntentWrite, id, 0x25, oldSize, newSize, allocated, allocated,
                                     tlm, tla, 0),
                    "MediaNT::PreCommit");
        CheckStatus(volume.FlushConfig(FALSE, nullptr), "MediaNT::FlushConfig");
        CheckStatus(s.PostCommit(IntentWrite), "Stream::PostCommit");
        CheckStatus(volume.Commit(id), "MediaNT::Commit");
    }
    CheckStatus(volume.GetStopUseCode(), "the volume's use");
    CheckStatus(volume.FlushConfig(TRUE, nullptr), "MediaNT::FlushConfig");
    // The bench has no database: the row changes have nowhere to go.
    volume.ForgetRowChanges();
    drive.SetVolume(nullptr);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_PlainWriteFsyncRename(benchmark::State& state) {
    std::string root = Home() + "/drives/E/plain";
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    std::vector<char> data(static_cast<std::size_t>(state.range(0)), 'd');
    for (auto _ : state) {
        WriteAll(root + "/25.TMP", data, true);
        Check(MoveFileExA("E:\\plain\\25.TMP", "E:\\plain\\25.IMG",
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH),
              "rename over");
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_VolumeCommit)
    ->Arg(4 << 10)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->UseRealTime()
    ->Repetitions(BenchFlushRepetitions());
BENCHMARK(BM_PlainWriteFsyncRename)
    ->Arg(4 << 10)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->UseRealTime()
    ->Repetitions(BenchFlushRepetitions());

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
