// Test support for volumes: a fixed-disk drive whose medium answers from
// fields (the drive calls of the platform stand behind the real one), a
// volume set, drive and NT volume "VOL001" on "E:\BVServer" that tidy up so
// the destructors' checks pass, and a case fixture with that volume's folder
// in the case's home.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "hss/device.h"
#include "hss/mednt.h"
#include "hss/stream.h"
#include "hss/volcfg.h"
#include "hss/volset.h"
#include "platform/environment.h"
#include "platform/home.h"
#include "support/test_home.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/settings.h"

// A hard-disk drive with its own folder "\BVServer", as -addspace makes one.
class FakeDrive : public Device {
  public:
    // configuration: the drive's folder and address, each ended by a zero.
    explicit FakeDrive(const char* name = "E:", const char* configuration = "\\BVServer\0-\0")
        : Device(DEVICE_FIXED_DISK, nullptr, name, configuration) {}
    ~FakeDrive() override {
        if (GetVolume()) volume_ = nullptr;
    }

    LONG VerifyVolume(Volume* volume, DWORD* serial, char* fsName, char* label) override {
        if (volume != GetVolume())
            HssFatal(HSM_ERROR_ASSERT_FAILED, "mounted volume mismatch", "device", __LINE__);
        ++verifies;
        if (status) return status;
        *serial = serialNumber;
        if (fsName) std::strcpy(fsName, fileSystem.c_str());
        if (label) std::snprintf(label, DEVICE_VERIFY_LABEL_SIZE, "%s", mediumLabel.c_str());
        return 0;
    }

    LONG GetFreeSpace(char* label, uquad* total, uquad* free, DWORD* cluster, DWORD* serial,
                      char* fsName) override {
        if (status) return status;
        std::snprintf(label, DEVICE_LABEL_SIZE, "%s", mediumLabel.c_str());
        *total = totalBytes;
        *free = freeBytes;
        *cluster = clusterSize;
        *serial = serialNumber;
        if (fsName) std::strcpy(fsName, fileSystem.c_str());
        return 0;
    }

    LONG status = 0;
    DWORD serialNumber = 0x1234ABCD;
    std::string fileSystem = "NTFS";
    std::string mediumLabel = "ARCHIVE01";
    uquad totalBytes = uquad::FromQuad(1ull << 31);
    uquad freeBytes = uquad::FromQuad(1ull << 30);
    DWORD clusterSize = 4096;
    int verifies = 0;
};

// Forgets row changes before deleting: test volumes have no row.
struct TestVolumeDeleter {
    void operator()(Volume* v) const {
        v->ForgetRowChanges();
        delete v;
    }
};
using TestVolumePtr = std::unique_ptr<MediaNT, TestVolumeDeleter>;

inline TestVolumePtr MakeTestVolume(const char* name, VolumeSet* set,
                                    const SpaceRecord& space = SpaceRecord{}) {
    return TestVolumePtr(new MediaNT(name, set, space, VOLCFG_NO_IMAGE, FILETIME{}, FALSE));
}

// Writes a record still open, so no configuration change is left behind.
inline void SettleVolume(MediaNT* volume) {
    VolumeConfig record;
    if (volume->PendingChanges() != 0 && volume->GetConfig(&record))
        volume->FlushConfig(FALSE, nullptr);
}

// A fresh VOL001 on "\BVServer" in a drive for one case of a table: the
// drive's volume goes out first; the fresh one is settled and out at the end.
struct FreshVolume {
    FreshVolume(FakeDrive& d, VolumeSet& set) : drive(d), volume(MakeTestVolume("VOL001", &set)) {
        drive.SetVolume(nullptr);
        volume->SetRootFolder("\\BVServer");
        volume->SetSerialNumber(drive.serialNumber);
        drive.SetVolume(volume.get());
    }
    ~FreshVolume() {
        SettleVolume(volume.get());
        drive.SetVolume(nullptr);
    }
    FreshVolume(const FreshVolume&) = delete;
    FreshVolume& operator=(const FreshVolume&) = delete;

    FakeDrive& drive;
    TestVolumePtr volume;
};

// The set "Archive", drive "E:" and volume VOL001 with its root "\BVServer",
// in the drive (state 2). Destroy order: volume, drive, set.
struct VolumeOnDrive {
    VolumeOnDrive() {
        volume->SetRootFolder("\\BVServer");
        volume->SetSerialNumber(drive.serialNumber);
        drive.SetVolume(volume.get());
    }
    ~VolumeOnDrive() {
        if (drive.GetVolume() == volume.get()) SettleVolume(volume.get());
        if (drive.GetVolume()) drive.SetVolume(nullptr);
    }
    VolumeOnDrive(const VolumeOnDrive&) = delete;
    VolumeOnDrive& operator=(const VolumeOnDrive&) = delete;

    VolumeSet set{"Archive"};
    FakeDrive drive;
    TestVolumePtr volume = MakeTestVolume("VOL001", &set);
};

// A document's copy on a given volume under a given short name.
class TestCopy : public StreamCopy {
  public:
    TestCopy(Volume* volume, DWORD shortName) : volume_(volume), shortName_(shortName) {}
    Volume* GetVolume() override { return volume_; }
    DWORD GetShortName() override { return shortName_; }

  private:
    Volume* volume_;
    DWORD shortName_;
};

// A fresh home whose drive E: has the folder "\BVServer" with DOCS and
// MODDOCS in it, VOL001 of Archive in the drive (not yet mounted), under the
// service name "Tessard".
class VolumeFolderTest : public HomeTest {
  public:
    void SetUp() override {
        SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
        root_ = HomePath("drives/E/BVServer");
        std::filesystem::create_directories(root_ + "/DOCS");
        std::filesystem::create_directories(root_ + "/MODDOCS");
    }

    // A sound record for VOL001 of Archive on "\BVServer", 1 GiB free.
    static VolumeConfig Record() {
        VolumeConfig r;
        SetVolumeConfigText(r.volumeName, sizeof r.volumeName, "VOL001");
        SetVolumeConfigText(r.volsetName, sizeof r.volsetName, "Archive");
        SetVolumeConfigText(r.rootFolder, sizeof r.rootFolder, "\\BVServer");
        r.stamp = r.stampCopy = 0x01D9000000000000ull;
        r.space.deleted = uquad::FromQuad(1ull << 30);
        r.space.maxCreates = r.space.maxAllowed = uquad::FromQuad(1ull << 30);
        return r;
    }

    void WriteRecord(const VolumeConfig& r) { WriteBytes(Encoded(r)); }

    // The record on disk, which must be whole.
    VolumeConfig OnDisk() {
        std::vector<BYTE> bytes = RecordBytes();
        EXPECT_EQ(bytes.size(), VOLCFG_BYTES);
        bytes.resize(VOLCFG_BYTES);
        VolumeConfig r;
        DecodeVolumeConfig(bytes.data(), &r);
        return r;
    }
    std::vector<BYTE> RecordBytes() {
        std::ifstream in(root_ + "/BVTQVOL.CFG", std::ios::binary);
        return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
    }

    static std::vector<BYTE> Encoded(const VolumeConfig& r) {
        std::vector<BYTE> bytes(VOLCFG_BYTES);
        EncodeVolumeConfig(r, bytes.data());
        return bytes;
    }

    void WriteBytes(const std::vector<BYTE>& bytes) {
        std::ofstream(root_ + "/BVTQVOL.CFG", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }

    // Writes Record(), reads it, loads its space and mounts the volume.
    void Mount() {
        WriteRecord(Record());
        BOOL invalid = TRUE;
        ASSERT_EQ(volume_.ReadConfig(FALSE, &invalid, FALSE), 0);
        ASSERT_FALSE(invalid);
        VolumeConfig r;
        ASSERT_TRUE(volume_.GetConfig(&r));
        volume_.GetLedger()->Add(r.space, FALSE);
        volume_.SetState(VOLUME_STATE_MOUNTED, &on_.drive);
    }

    std::string root_;
    VolumeOnDrive on_;
    MediaNT& volume_ = *on_.volume;
};

// An INS agent that records what the volume asked of it. Pause without wait
// hands out `stopped`, which the test signals when the crowd "has stopped".
class FakeAgent : public VolumeAgent {
  public:
    FakeAgent() : stopped(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~FakeAgent() override { CloseHandle(stopped); }
    HANDLE Pause(BOOL wait) override {
        ++(wait ? pausedWaiting : pausedNoWait);
        return wait ? nullptr : stopped;
    }
    void Resume() override { ++resumes; }
    void CancelAll(LONG status) override { cancelled = status; }
    void SetMigrator(Migrator* m) override { migrator = m; }
    // These volume tests run no passports.
    LONG Join(Passport*, BOOL) override { return HSM_ERROR_GENERAL; }
    void Done(Passport*, BOOL) override {}
    void Reorder(Passport*) override {}
    bool Withdraw(Passport*) override { return false; }
    Volume* GetVolume() override { return nullptr; }

    HANDLE stopped;
    std::atomic<int> pausedWaiting{0};
    std::atomic<int> pausedNoWait{0};
    std::atomic<int> resumes{0};
    std::atomic<LONG> cancelled{0};
    std::atomic<Migrator*> migrator{nullptr};
};

// Installs an agent factory for the case; the last agent made is kept.
struct AgentHooks {
    explicit AgentHooks(bool grooming = true, bool withSwitch = true) {
        groomingOn = grooming;
        VolumeAgentHooks hooks;
        hooks.create = [](Volume*) -> VolumeAgent* { return last = new FakeAgent; };
        if (withSwitch) hooks.groomingEnabled = [] { return groomingOn; };
        SetVolumeAgentHooks(hooks);
    }
    ~AgentHooks() { SetVolumeAgentHooks(VolumeAgentHooks{}); }
    AgentHooks(const AgentHooks&) = delete;
    AgentHooks& operator=(const AgentHooks&) = delete;

    static inline FakeAgent* last = nullptr;
    static inline bool groomingOn = true;
};
