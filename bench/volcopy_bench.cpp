// The volume copy: Volume::CopyVolume of a DOCS tree of 2,000 files (the
// command map's xcopy with the default /E /I /F /V: times kept, every file
// and folder flushed, every copy compared) against `cp -a` of the same tree
// followed by an fsync of every copied file and folder. Both copy between
// the same folders, interleaved in one run, in wall time; the last line is
// "ratio: X", the baseline's time over ours (higher is better).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_main.h"
#include "hss/device.h"
#include "hss/mednt.h"
#include "hss/volset.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDocuments = 1000;  // a property file and an image each
constexpr size_t kImageBytes = 24 << 10;
constexpr size_t kPropertyBytes = 300;

double oursSeconds = 0;
double baselineSeconds = 0;
int agentToken;

std::string Home() {
    return BenchHome();
}

[[noreturn]] void Fail(const char* step, long code) {
    char text[128];
    std::snprintf(text, sizeof text, "volcopy_bench: %s failed (%ld)", step, code);
    BenchFail(text);
}

// The source's DOCS tree, its documents spread over the folders the
// volume's own numbering gives them.
void MakeTree(const std::string& docs) {
    const std::string image(kImageBytes, 'i'), props(kPropertyBytes, 'p');
    for (int n = 1; n <= kDocuments; ++n) {
        DWORD a, b;
        DocumentFolderNumbers(static_cast<DWORD>(n), &a, &b);
        char folder[64];
        std::snprintf(folder, sizeof folder, "/%X/%X/", a, b);
        fs::create_directories(docs + folder);
        const std::string stem = docs + folder + ShortNameToHex(static_cast<DWORD>(n));
        std::ofstream(stem + ".BVK") << props;
        std::ofstream(stem + ".IMG") << image;
    }
}

void Sync(const std::string& path, int flags) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0 || fsync(fd) != 0) Fail("fsync", errno);
    close(fd);
}

// cp -a, then every copied file and folder flushed, and the new folder's
// entry in its parent.
void CopyWithCp(const std::string& from, const std::string& to) {
    const char* argv[] = {"cp", "-a", from.c_str(), to.c_str(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "cp", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        Fail("cp", errno);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("cp", status);
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(to))
        Sync(e.path(), e.is_directory() ? O_DIRECTORY : 0);
    Sync(to, O_DIRECTORY);
    Sync(fs::path(to).parent_path(), O_DIRECTORY);
}

// Runs f with standard output gone (xcopy names every file it copies).
template <typename F>
double TimedQuietly(F f) {
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDOUT_FILENO);
    close(null);
    const Clock::time_point start = Clock::now();
    f();
    std::fflush(stdout);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    dup2(saved, STDOUT_FILENO);
    close(saved);
    return seconds;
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
                oursSeconds += TimedQuietly([&] {
                    if (LONG status = from.CopyVolume(&to, "\\DOCS")) Fail("CopyVolume", status);
                });
            } else {
                baselineSeconds +=
                    TimedQuietly([&] { CopyWithCp(source + "/DOCS", target + "/DOCS"); });
            }
        }
        ++round;
    }
    state.counters["ours_s"] = oursSeconds / round;
    state.counters["cp_fsync_s"] = baselineSeconds / round;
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
    return RunBenchmarks(
        argc, argv, {},
        [] {
            SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
            ErrorSetThreadName(ErrorThreadRecord(), "Bench");
        },
        [] {
            if (oursSeconds > 0)
                BenchPrintRatio("BM_CopyVolumeAgainstCpAndFsync", "cp -a and fsync",
                                baselineSeconds / oursSeconds);
        });
}
