// A jukebox mount against the bare work it stands on, through the changer
// host in a process of its own over the emulator's fast profile:
// BM_JukeboxMount mounts a volume whose cartridge lies in its slot
// (Jukebox::Mount: the drive reserved, the cartridge loaded, the drive
// waited for, the volume's record read and checked, its row written);
// BM_BareMount sends the same MOVE MEDIUM on the jukebox's changer handle
// (the changer opens once), polls the
// drive's volume information until it answers and reads the volume's
// record. Between iterations, untimed, the cartridge goes home. After the
// run an inventory's CDBs are counted against what it must send: an element
// status per slot, two commands per drive (its element status and its
// spin-up's), and its moves. The last line is "ratio: X" (bare time over
// the jukebox's).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "hss/cabinet.h"
#include "hss/device.h"
#include "hss/jukebox.h"
#include "hss/mednt.h"
#include "hss/volcfg.h"
#include "hss/volset.h"
#include "platform/changerio.h"
#include "platform/dblib.h"
#include "platform/drives.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/jukedrive.h"
#include "platform/jukeemu.h"
#include "platform/registry.h"
#include "tests/support/jukebox_drives.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"
#include "tqmisc/tqstats.h"
#include "tqqe/qeprocess.h"
#include "tqqe/qeschema.h"

namespace {

// Setup builds an emulated changer with one two-sided cartridge, starts the changer host, and
// describes the same hardware to a Jukebox through the registry, with a volume for each side. Both
// benchmarks then move that cartridge from its slot to a drive and must bring it home before the
// next iteration, because each starts from a full slot. They share the global world, which also
// holds the host's process id so that any failure can stop it. The closing step works out the
// ratio, counts an inventory's commands and takes everything down while the host is still running.
constexpr char kJukeboxKey[] =
    "SYSTEM\\CurrentControlSet\\Services\\Tessard\\HSM\\Compartments\\Optical\\JB1";
constexpr WORD kSlotElement = 10;  // slot 0 of changer 0
constexpr WORD kBareDrive = 501;   // F:
constexpr char kBareLetter[] = "F:";

void StopHost();

// The host is stopped first because BenchFail does not return.
void Fail(const char* text) {
    StopHost();
    BenchFail(text);
}

// For calls that report through GetLastError; CheckStatus below is for those that return their
// status, and prints that instead.
void Check(bool ok, const char* step) {
    if (ok) return;
    char text[160];
    std::snprintf(text, sizeof text, "jukebox_bench: %s failed (error %u)", step,
                  static_cast<unsigned>(GetLastError()));
    Fail(text);
}
void CheckStatus(LONG status, const char* step) {
    if (status == 0) return;
    char text[160];
    std::snprintf(text, sizeof text, "jukebox_bench: %s failed (%ld)", step,
                  static_cast<long>(status));
    Fail(text);
}

void SetText(HKEY key, const char* name, const std::string& text) {
    Check(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                         static_cast<DWORD>(text.size() + 1)) == ERROR_SUCCESS,
          "a registry value");
}

void AddDrive(HKEY key, const char* name, const char* address) {
    HKEY drives;
    Check(RegCreateKeyExA(key, "Drives", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &drives,
                          nullptr) == ERROR_SUCCESS,
          "the Drives key");
    // Built by appending characters because the text holds zeros inside it. For the address "0,2"
    // the result is "-", the address and the closing empty string, 7 bytes in all.
    const std::string multi = std::string("-") + '\0' + address + '\0' + '\0';
    Check(RegSetValueExA(drives, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi.data()),
                         static_cast<DWORD>(multi.size())) == ERROR_SUCCESS,
          "a drive value");
    RegCloseKey(drives);
}

// A side formatted with the volume's label and its record written on it.
DWORD KnownSide(const std::string& cartridge, int side, const char* name) {
    // Side 1 gets 0x1A2B0001 and side 2 gets 0x1A2B0002. Setup gives the same number to the
    // matching volume.
    const DWORD serial = 0x1A2B0000u + static_cast<DWORD>(side);
    std::string why;
    Check(WriteKnownSide(cartridge, side, name, serial, &why) == ERROR_SUCCESS, "a known side");
    return serial;
}

// The changer host, the database, the jukebox JB1 over changer 0 (slots
// 10-17, drives E: and F:) and its two volumes on CART1 in slot 0.
struct World {
    // -1 while no host runs; StopHost relies on it.
    pid_t host = -1;
    KeyDrivesCompartment drives;
    VolumeSet* set = nullptr;
    Jukebox* jukebox = nullptr;
    // The first volume Setup makes, JBV1, which is the one BM_JukeboxMount mounts.
    Volume* volume = nullptr;
    std::string hostPath;
};
World world;

// The host dies with the bench (PR_SET_PDEATHSIG), however the bench ends.
void StartHost() {
    int out[2];
    Check(pipe(out) == 0, "a pipe");
    const std::string log = std::string(BenchHome()) + "/host.log";
    // Read before the fork so that the child can compare it with its own parent afterwards.
    const pid_t parent = getpid();
    world.host = fork();
    if (world.host == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal covers only a parent that dies after the prctl call. If the bench had
        // already gone by then, the parent id differs and the child leaves at once.
        if (getppid() != parent) _exit(127);
        // The host's standard output becomes the pipe on which it announces that it is ready; its
        // errors go to the log.
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0) dup2(err, 2);
        execl(world.hostPath.c_str(), world.hostPath.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails. The pipe then closes with no line written, and the parent
        // reports that the host is not ready.
        _exit(127);
    }
    // The parent must give up its copy of the write end, or fgets would wait forever on a host
    // that died without writing.
    close(out[1]);
    if (world.host < 0) {
        close(out[0]);
        Fail("jukebox_bench: the changer host did not start");
    }
    FILE* in = fdopen(out[0], "r");
    char line[256] = {};
    // Blocks until the host writes its first line or closes the pipe; the whole line has to match,
    // newline included.
    const bool ready =
        in && std::fgets(line, sizeof line, in) && std::string(line) == "ready CHANGER0\n";
    if (in) std::fclose(in);
    if (!ready) Fail("jukebox_bench: the changer host is not ready (see host.log)");
}

// May be called repeatedly: once the host has been signalled and reaped, the id returns to -1 and
// later calls do nothing.
void StopHost() {
    if (world.host <= 0) return;
    kill(world.host, SIGTERM);
    int status = 0;
    waitpid(world.host, &status, 0);
    world.host = -1;
}

void Setup() {
    SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
    ErrorSetThreadName(ErrorThreadRecord(), "Bench");
    InstallEmulatedDrives();
    SetCompartmentServices(&world.drives);

    JukeConfig config;
    config.letters = {"E:", "F:"};
    std::string why;
    // The changer and both sides of its cartridge are made before StartHost runs.
    Check(JukeEmulator(0).Create(config, {{kSlotElement, "CART1", 2}}, true, &why) == ERROR_SUCCESS,
          "making the changer");
    const DWORD serial1 = KnownSide("CART1", 1, "JBV1");
    const DWORD serial2 = KnownSide("CART1", 2, "JBV2");
    StartHost();

    CQString schema;
    qeAppendSchema(QeDialect::Sqlite, schema);
    std::string error;
    Check(DbCreateDatabase("", "bench", schema.GetText(), &error) == ERROR_SUCCESS, "the database");
    Settings::Database::Name.SetText("bench");
    Settings::Database::SQLServer.SetText("");
    Settings::Database::UserName.SetText("");
    CheckStatus(static_cast<LONG>(qeConnect(nullptr, nullptr, TRUE)), "qeConnect");

    HKEY key;
    Check(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kJukeboxKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                          &key, nullptr) == ERROR_SUCCESS,
          "the jukebox key");
    SetText(key, "ChangerName", "\\\\.\\Changer0");
    SetText(key, "Address", "0,1");
    AddDrive(key, "E:", "0,2");
    AddDrive(key, "F:", "0,3");
    world.jukebox = new Jukebox("JB1", nullptr);
    CheckStatus(world.jukebox->Configure(key), "Jukebox::Configure");
    RegCloseKey(key);

    world.set = new VolumeSet("Primary");
    // Side 1 of CART1 is the top of slot 0 and side 2 the bottom, so both volumes share one
    // cartridge.
    for (auto [name, serial, where] :
         {std::tuple{"JBV1", serial1, "0,TOP"}, std::tuple{"JBV2", serial2, "0,BOT"}}) {
        auto* v = new MediaNT(name, world.set, SpaceRecord{}, VOLCFG_NO_IMAGE, FILETIME{}, TRUE);
        v->SetRootFolder("\\");
        v->SetSerialNumber(serial);
        CheckStatus(world.set->AddVolume(v, FALSE), "AddVolume");
        CheckStatus(world.jukebox->GetCabinet()->Preconfigure(where, v), "Preconfigure");
        v->SetCabinetDevice(world.jukebox);
        // The volume is marked as lying in the cabinet, so the first Mount has a cartridge to
        // fetch. Its row is written after the serial number, device and state are set.
        v->SetState(VOLUME_STATE_IN_CABINET, world.jukebox);
        CheckStatus(v->WriteRow(TRUE, TRUE), "the VOLUME row");
        if (world.volume == nullptr) world.volume = v;
    }
}

// ---- Through the jukebox ----

void BM_JukeboxMount(benchmark::State& state) {
    Jukebox* jb = world.jukebox;
    for (auto _ : state) {
        CheckStatus(jb->Mount(world.volume), "Jukebox::Mount");
        state.PauseTiming();
        WORD drive = JUKEBOX_NONE;
        // The jukebox chooses the drive itself, so it is found by looking for the one whose device
        // the volume now has.
        for (WORD i = 0; i < jb->GetDriveCount(); ++i)
            if (jb->GetDrive(i) == world.volume->GetDevice()) drive = i;
        if (drive == JUKEBOX_NONE) Fail("jukebox_bench: the mounted volume has no drive");
        // The drive's reservation is given up before the cartridge is put back.
        CheckStatus(jb->ReserveVolumeDrive(world.volume, TRUE), "freeing the drive");
        CheckStatus(jb->PutBack(drive, TRUE), "Jukebox::PutBack");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
}

// ---- Bare ----

void Move(WORD source, WORD destination) {
    // Three 16-bit element addresses from the start of the buffer: transport at byte 0, source at
    // 2, destination at 4. The rest stays zero.
    BYTE input[kMoveMediumSize] = {};
    const WORD transport = 1;
    std::memcpy(input + 0, &transport, 2);
    std::memcpy(input + 2, &source, 2);
    std::memcpy(input + 4, &destination, 2);
    DWORD returned = 0;
    Check(world.jukebox->ChangerCommand(IOCTL_CHANGER_MOVE_MEDIUM, input, sizeof input, nullptr, 0,
                                        &returned, nullptr),
          "MOVE MEDIUM");
}

// Each iteration checks that the record was really read, by comparing the serial number inside it
// with the one the drive reports.
void BM_BareMount(benchmark::State& state) {
    const std::string root = std::string(kBareLetter) + "\\";
    const std::string record = root + "BVTQVOL.CFG";
    for (auto _ : state) {
        Move(kSlotElement, kBareDrive);
        char label[DEVICE_LABEL_SIZE] = {};
        DWORD serial = 0;
        bool ready = false;
        // The wait is counted in poll steps rather than by a clock, and the limit itself still
        // gets a try.
        for (DWORD waited = 0; waited <= JUKEBOX_SPIN_UP_MS; waited += JUKEBOX_SPIN_UP_POLL_MS) {
            if (GetVolumeInformationA(root.c_str(), label, sizeof label, &serial, nullptr, nullptr,
                                      nullptr, 0)) {
                ready = true;
                break;
            }
            // Not ready means the drive is still spinning up; any other error ends the run instead
            // of being polled until the limit.
            Check(GetLastError() == ERROR_NOT_READY, "the volume information");
            Sleep(JUKEBOX_SPIN_UP_POLL_MS);
        }
        Check(ready, "spin-up");
        HANDLE h = CreateFileA(record.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        Check(h != INVALID_HANDLE_VALUE, "opening the record");
        BYTE bytes[VOLCFG_BYTES];
        DWORD read = 0;
        // A short read counts as a failure, since the decoder is given the full VOLCFG_BYTES.
        Check(ReadFile(h, bytes, sizeof bytes, &read, nullptr) && read == sizeof bytes,
              "reading the record");
        CloseHandle(h);
        VolumeConfig decoded;
        DecodeVolumeConfig(bytes, &decoded);
        Check(decoded.serialNumber == serial, "the record's serial number");
        state.PauseTiming();
        // Without this the slot would be empty when the next iteration moves from it.
        Move(kBareDrive, kSlotElement);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
}

// Real time, because much of a mount is spent sleeping or waiting for the host process, which this
// process's CPU time leaves out.
BENCHMARK(BM_JukeboxMount)->UseRealTime();
BENCHMARK(BM_BareMount)->UseRealTime();

// An inventory of the cabinet (one cartridge) by the emulator's count.
void CountInventory() {
    Jukebox* jb = world.jukebox;
    JukeState before, after;
    Check(JukeEmulator(0).Read(&before) == ERROR_SUCCESS, "the changer's state");
    // Both counters are read before and after, so only the differences belong to this inventory.
    const auto moves = HsmStatistics.HsmRobotMoves.load();
    CheckStatus(jb->Inventory(TRUE), "Jukebox::Inventory");
    const auto made = HsmStatistics.HsmRobotMoves.load() - moves;
    Check(JukeEmulator(0).Read(&after) == ERROR_SUCCESS, "the changer's state");
    const long long sent = after.commandCount - before.commandCount;
    // With 8 slots, 2 drives and no moves this gives 8 + 4 + 0 = 12 commands.
    const long long floor = jb->GetSlotCount() + 2LL * jb->GetDriveCount() + made;
    std::printf(
        "inventory CDBs: %lld against slots + 2 x drives + moves = %d + 2 x %d + %lld = "
        "%lld\n",
        sent, jb->GetSlotCount(), jb->GetDriveCount(), static_cast<long long>(made), floor);
}

}  // namespace

int main(int argc, char** argv) {
    char self[4096] = {};
    // readlink adds no terminator, so the returned length decides where the path ends; if it
    // fails, argv[0] is used.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(argv[0]);
    // The host is found relative to the program: /x/bench/jukebox_bench leads to
    // /x/bench/../bin/changer.
    dir = dir.substr(0, dir.rfind('/'));
    world.hostPath = dir + "/../bin/changer";
    // Kept outside the closing step so that it can be printed after RunBenchmarks returns, as the
    // last line. It stays 0, and no ratio is printed, unless both times are above zero.
    double ratio = 0;
    const int rc = RunBenchmarks(argc, argv, {}, Setup, [&] {
        const double ours = BenchSeconds("BM_JukeboxMount");
        const double bare = BenchSeconds("BM_BareMount");
        if (ours > 0 && bare > 0) {
            std::printf("mount: %.0f us through the jukebox, %.0f us bare\n", ours * 1e6,
                        bare * 1e6);
            // Below 1 means the jukebox adds time: 2,700 us bare against 3,000 us gives 0.90.
            ratio = bare / ours;
        }
        CountInventory();
        // The cartridges are unloaded while the host still runs to carry out the moves. The drives
        // then let go of their volumes before the jukebox is deleted, and the host stops last.
        CheckStatus(world.jukebox->UnloadAll(), "Jukebox::UnloadAll");
        for (Device* d : world.drives.drives) d->SetVolume(nullptr);
        delete world.jukebox;
        world.jukebox = nullptr;
        qeDisconnect();
        StopHost();
    });
    // Covers a return from RunBenchmarks that did not reach the closing step; otherwise it does
    // nothing.
    StopHost();
    if (rc == 0 && ratio > 0) std::printf("ratio: %.2f\n", ratio);
    return rc;
}
