// The cost of starting an access on a volume in an emulated optical drive
// against one on a fixed-disk folder, in the same run: Volume::StartAccess
// checks the medium's serial number through the drive's volume information
// each time, so this is what the emulator's drive adds to every read.
// Repetitions run interleaved; the last line is "ratio: X", X being calls
// per second on the emulated drive over calls per second on the folder.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hss/device.h"
#include "hss/mednt.h"
#include "hss/volset.h"
#include "platform/drives.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/jukedrive.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"

namespace {

std::string Home() {
    return std::getenv("TESSARD_HOME");
}

void Check(bool ok, const char* step) {
    if (ok) return;
    std::fprintf(stderr, "optical_bench: %s failed (error %u)\n", step,
                 static_cast<unsigned>(GetLastError()));
    std::filesystem::remove_all(Home());
    std::_Exit(EXIT_FAILURE);
}

DWORD SerialOf(const char* root) {
    DWORD serial = 0;
    Check(GetVolumeInformationA(root, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0),
          "volume information");
    return serial;
}

// A mounted volume in drive `letter` whose recorded serial number is the
// medium's: every StartAccess reads the drive's volume information.
void StartAccessOn(benchmark::State& state, DWORD kind, const char* letter) {
    const std::string root = std::string(letter) + "\\";
    VolumeSet set(std::string("Set").append(letter, 1).c_str());
    Device drive(kind, nullptr, letter, nullptr);
    MediaNT volume("VOL", &set, SpaceRecord{}, VOLCFG_NO_IMAGE, FILETIME{}, FALSE);
    volume.SetSerialNumber(SerialOf(root.c_str()));
    drive.SetVolume(&volume);
    volume.SetState(VOLUME_STATE_MOUNTED, &drive);
    for (auto _ : state) {
        if (volume.StartAccess(FALSE) != 0) {
            state.SkipWithError("StartAccess");
            break;
        }
        volume.EndAccess(FALSE);
    }
    volume.SetState(VOLUME_STATE_IN_DRIVE, &drive);
    drive.SetVolume(nullptr);
    volume.ForgetRowChanges();
    state.SetItemsProcessed(state.iterations());
}

void BM_StartAccessEmulatedDrive(benchmark::State& state) {
    StartAccessOn(state, DEVICE_OPTICAL, "E:");
}
void BM_StartAccessFolderDrive(benchmark::State& state) {
    StartAccessOn(state, DEVICE_FIXED_DISK, "F:");
}

BENCHMARK(BM_StartAccessEmulatedDrive)->UseRealTime();
BENCHMARK(BM_StartAccessFolderDrive)->UseRealTime();

// Shows every run and keeps each benchmark's median wall time.
class MedianReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.run_type == Run::RT_Aggregate && !median) continue;
            if (median || !medians_.count(r.run_name.function_name))
                medians_[r.run_name.function_name] = r.GetAdjustedRealTime();
        }
    }
    double Of(const std::string& name) const {
        auto it = medians_.find(name);
        return it == medians_.end() ? 0 : it->second;
    }

  private:
    std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    char templ[] = "/tmp/tob.XXXXXX";
    const char* home = mkdtemp(templ);
    if (!home) return 1;
    setenv("TESSARD_HOME", home, 1);
    SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
    ErrorSetThreadName(ErrorThreadRecord(), "Bench");
    InstallEmulatedDrives();
    // E: an emulated stand-alone drive holding a formatted side; F: a folder.
    JukeDrive drive;
    drive.letter = "E:";
    drive.number = -1;
    std::string why;
    JukeMedium medium;
    medium.state = JukeMediumState::Formatted;
    medium.fileSystem = "NTFS";
    medium.serial = 0x1A2B3C4D;
    Check(JukeDriveCreate(drive, &why) == ERROR_SUCCESS, "making drive E:");
    Check(JukeCartridgeCreate("BENCH", 2, &why) == ERROR_SUCCESS, "making the cartridge");
    Check(JukeMediumWrite("BENCH", 1, medium, &why) == ERROR_SUCCESS, "formatting the side");
    Check(JukeDriveInsert("E:", "BENCH", 1, &why) == ERROR_SUCCESS, "loading drive E:");
    std::filesystem::create_directories(std::string(home) + "/drives/F");

    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=5";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string aggregates = "--benchmark_display_aggregates_only=true";
    args.push_back(repetitions.data());
    args.push_back(interleave.data());
    args.push_back(aggregates.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double emulated = reporter.Of("BM_StartAccessEmulatedDrive");
    const double folder = reporter.Of("BM_StartAccessFolderDrive");
    std::filesystem::remove_all(home);
    if (emulated <= 0 || folder <= 0) {
        std::printf("ratio: unavailable (a benchmark failed)\n");
        return 1;
    }
    // Time per call on the folder over time per call on the emulated drive.
    std::printf("ratio: %.2f\n", folder / emulated);
    return 0;
}
