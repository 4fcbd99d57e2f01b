// The volume copy: Volume::CopyVolume of a DOCS tree of 2,000 files (the
// command map's xcopy with the default /E /I /F /V: times kept, every file
// and folder flushed, every copy compared) against `cp -a` of the same tree
// followed by an fsync of every copied file and folder. Both copy between
// the same folders, interleaved in one run, in wall time; the last line is
// "ratio: X", the baseline's time over ours (higher is better).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_main.h"
#include "bench/copy_baseline.h"
#include "hss/device.h"
#include "hss/mednt.h"
#include "hss/volset.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDocuments = 1000;  // a property file and an image each

copy_baseline::Totals totals;
int agentToken;

std::string Home() {
    return BenchHome();
}

[[noreturn]] void Fail(const char* step, long code) {
    char text[128];
    std::snprintf(text, sizeof text, "volcopy_bench: %s failed (%ld)", step, code);
    BenchFail(text);
}

using copy_baseline::CopyWithCp;
using copy_baseline::TimedQuietly;

void MakeTree(const std::string& docs) {
    copy_baseline::MakeTree(docs, kDocuments);
}

void BM_CopyVolumeAgainstCpAndFsync(benchmark::State& state) {
    const std::string source = Home() + "/drives/E/BVServer";
    const std::string target = Home() + "/drives/F/BVServer";
    fs::create_directories(source + "/MODDOCS");
    fs::create_directories(target);
    MakeTree(source + "/DOCS");

    VolumeSet set("Archive");
    Device e(DEVICE_FIXED_DISK, nullptr, "E:", "\\BVServer\0-\0");
    Device f(DEVICE_FIXED_DISK, nullptr, "F:", "\\BVServer\0-\0");
    MediaNT from("VOL001", &set, SpaceRecord{}, VOLCFG_NO_IMAGE, FILETIME{}, FALSE);
    MediaNT to("VOL002", &set, SpaceRecord{}, VOLCFG_NO_IMAGE, FILETIME{}, FALSE);
    from.SetRootFolder("\\BVServer");
    to.SetRootFolder("\\BVServer");
    e.SetVolume(&from);
    f.SetVolume(&to);
    Agent* agent = reinterpret_cast<Agent*>(&agentToken);
    from.GrabExclusiveAgent(agent, nullptr);
    from.SetModes(VOLUME_MODE_OFF, VOLUME_MODE_OFF, VOLUME_WAIT_FOREVER);

    int round = 0;
    for (auto _ : state) {
        // Each goes first every other round, so neither always meets the
        // other's writeback.
        for (int turn = 0; turn < 2; ++turn) {
            fs::remove_all(target + "/DOCS");
            sync();
            if ((turn == 0) == (round % 2 == 0)) {
                totals.ours += TimedQuietly([&] {
                    if (LONG status = from.CopyVolume(&to, "\\DOCS")) Fail("CopyVolume", status);
                });
            } else {
                totals.baseline +=
                    TimedQuietly([&] { CopyWithCp(source + "/DOCS", target + "/DOCS"); });
            }
        }
        ++round;
    }
    state.counters["ours_s"] = totals.ours / round;
    state.counters["cp_fsync_s"] = totals.baseline / round;
    state.SetItemsProcessed(state.iterations() * 2 * kDocuments);

    from.ResignExclusiveAgent(agent);
    from.ForgetRowChanges();
    to.ForgetRowChanges();
    e.SetVolume(nullptr);
    f.SetVolume(nullptr);
}

// The case takes its turns itself: one run of four rounds.
BENCHMARK(BM_CopyVolumeAgainstCpAndFsync)
    ->Iterations(4)
    ->Repetitions(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    return copy_baseline::RunCopyBenchmarks(argc, argv, "BM_CopyVolumeAgainstCpAndFsync", totals);
}
