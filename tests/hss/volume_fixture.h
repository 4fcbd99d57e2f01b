// Test support for volumes: a fixed-disk drive whose medium answers from
// fields (the drive calls of the platform stand behind the real one), and a
// volume set, drive and NT volume "VOL001" on "E:\BVServer" that tidy up so
// the destructors' checks pass.
#pragma once

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "hss/device.h"
#include "hss/hssreport.h"
#include "hss/mednt.h"
#include "hss/volset.h"

// A hard-disk drive with its own folder "\BVServer", as -addspace makes one.
class FakeDrive : public Device {
  public:
    explicit FakeDrive(const char* name = "E:")
        : Device(DEVICE_FIXED_DISK, nullptr, name, "\\BVServer\0-\0") {}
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
