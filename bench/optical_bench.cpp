// The cost of starting an access on a volume in an emulated optical drive
// against one on a fixed-disk folder, in the same run: Volume::StartAccess
// checks the medium's serial number through the drive's volume information
// each time, so this is what the emulator's drive adds to every read. The
// ratio line gives the folder's time over the emulated drive's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_main.h"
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

void Check(bool ok, const char* step) {
    if (ok) return;
    char text[160];
    std::snprintf(text, sizeof text, "optical_bench: %s failed (error %u)", step,
                  static_cast<unsigned>(GetLastError()));
    BenchFail(text);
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
        if (volume.StartAccess(FALSE) != 0) BenchFail("optical_bench: StartAccess failed");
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

// E: an emulated stand-alone drive holding a formatted side; F: a folder.
void MakeDrives() {
    SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
    ErrorSetThreadName(ErrorThreadRecord(), "Bench");
    InstallEmulatedDrives();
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
    std::filesystem::create_directories(std::string(BenchHome()) + "/drives/F");
}

}  // namespace

int main(int argc, char** argv) {
    return RunBenchmarks(argc, argv, {{"BM_StartAccessEmulatedDrive", "BM_StartAccessFolderDrive"}},
                         MakeDrives, [] {});
}
