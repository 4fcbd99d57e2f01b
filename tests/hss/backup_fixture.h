// For the backup agent's tests: the migrant fixture's VOL001 on E: and a
// second volume VOL002 on F:, fixed disks scheduled by the engine's
// fixed-disk Migrator on its own thread, agents run through the bureau; and
// volumes on folder drives G: and H: that answer for themselves.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/tqbureau.h"
#include "agent_progress.h"
#include "hss/backupagent.h"
#include "hss/migrator.h"
#include "migrant_fixture.h"
#include "platform/drives.h"

class BackupAgentTest : public MigrantTestBase {
  protected:
    void SetUp() override {
        StartUp("backupagent");
        secondDrive_.serialNumber = 0x00C0FFEE;
        second_ = MakeVolume("VOL002", &secondDrive_, home_ / "drives/F/BVServer");
        ASSERT_EQ(set_->AddVolume(second_, FALSE), 0);
        // Fixed disks are their volumes' cabinet devices.
        volume_->SetCabinetDevice(&drive_);
        second_->SetCabinetDevice(&secondDrive_);
        hsmRegisterAgents();
    }
    void TearDown() override {
        if (migrator_) {
            migrator_->Kill();
            SetFixedDiskMigrator(nullptr);
            delete migrator_;
        }
        for (Agent* a : agents_) a->Release();
        MigrantTestBase::TearDown();
    }
    void StartMigrator(WORD drives) {
        migrator_ = new EngineMigrator(nullptr, drives);
        SetFixedDiskMigrator(migrator_);
        ASSERT_EQ(migrator_->Init(), 0u);
        migrator_->Start();
    }
    DWORD Run(WORD type, const std::string& request, Agent** out) {
        Agent* agent = nullptr;
        DWORD status = TheAgentBureau().Create(type, agent, "tester");
        if (status != 0) return status;
        agents_.push_back(agent);
        *out = agent;
        DWORD mode = 0;
        if ((status = agent->SetSpec(request.c_str(), mode)) != 0) {
            TheAgentBureau().Discard(agent);
            return status;
        }
        return agent->Start(mode);
    }
    void Document(const std::string& relative, const std::string& bytes) {
        const std::string path = root_ + "/" + relative;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    EngineMigrator* migrator_ = nullptr;
    std::vector<Agent*> agents_;
};

// Volumes on drives that answer for themselves: the serial numbers a mount
// checks are the folder drives' own, as on a server.
class BackupOnFixedDisksTest : public BackupAgentTest {
  protected:
    void TearDown() override {
        for (StateVolume* v : disks_) {
            v->GetVolumeSet()->RemoveMember(v);
            VolumeList().Remove(static_cast<root*>(v));
            SettleVolume(v);
            if (v->GetDevice()) v->GetDevice()->SetVolume(nullptr);
            v->ForgetRowChanges();
            delete v;
        }
        BackupAgentTest::TearDown();
    }
    // The host folder of the drive's volume folder "\\BVServer".
    std::string HostRoot(Device* drive) {
        return home_ / ("drives/" + std::string(1, drive->GetName()[0]) + "/BVServer");
    }
    // A mounted volume of Primary on the drive, with its VOLUME row.
    StateVolume* OnDisk(const char* name, Device* drive) {
        const std::string root = HostRoot(drive);
        std::filesystem::create_directories(root + "/DOCS");
        std::filesystem::create_directories(root + "/MODDOCS");
        DWORD serial = 0;
        EXPECT_TRUE(GetVolumeInformationA((std::string(drive->GetName()) + "\\").c_str(), nullptr,
                                          0, &serial, nullptr, nullptr, nullptr, 0));
        VolumeConfig r;
        SetVolumeConfigText(r.volumeName, sizeof r.volumeName, name);
        SetVolumeConfigText(r.volsetName, sizeof r.volsetName, set_->GetName());
        SetVolumeConfigText(r.rootFolder, sizeof r.rootFolder, "\\BVServer");
        r.serialNumber = serial;
        r.stamp = r.stampCopy = 0x01D9000000000000ull;
        r.space.deleted = uquad::FromQuad(1ull << 30);
        r.space.maxCreates = r.space.maxAllowed = uquad::FromQuad(1ull << 30);
        std::vector<BYTE> bytes(VOLCFG_BYTES);
        EncodeVolumeConfig(r, bytes.data());
        std::ofstream(root + "/BVTQVOL.CFG", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        auto* v = new StateVolume(name, set_, SpaceRecord{}, VOLCFG_NO_IMAGE, FILETIME{}, TRUE);
        disks_.push_back(v);
        v->SetRootFolder("\\BVServer");
        v->SetSerialNumber(serial);
        v->SetClusterSize(4096);
        drive->SetVolume(v);
        BOOL invalid = TRUE;
        EXPECT_EQ(v->ReadConfig(FALSE, &invalid, FALSE), 0);
        v->GetLedger()->Add(r.space, FALSE);
        v->SetState(VOLUME_STATE_MOUNTED, drive);
        v->SetCabinetDevice(drive);
        EXPECT_EQ(set_->AddVolume(v, TRUE), 0);
        return v;
    }
    // The serial numbers of the volume's drive, its object and its record
    // on the medium: "D D D" when all agree.
    std::string Serials(MediaNT* v) {
        DWORD drive = 0;
        GetVolumeInformationA((std::string(v->GetDevice()->GetName()) + "\\").c_str(), nullptr, 0,
                              &drive, nullptr, nullptr, nullptr, 0);
        VolumeConfig record;
        const std::string bytes = Slurp(HostRoot(v->GetDevice()) + "/BVTQVOL.CFG");
        if (bytes.size() >= VOLCFG_BYTES)
            DecodeVolumeConfig(reinterpret_cast<const BYTE*>(bytes.data()), &record);
        char text[96];
        std::snprintf(text, sizeof text, "%X %X %X", static_cast<unsigned>(drive),
                      static_cast<unsigned>(v->GetSerialNumber()),
                      static_cast<unsigned>(record.serialNumber));
        return text;
    }
    Device g_{DEVICE_FIXED_DISK, nullptr, "G:", "\\BVServer\0-\0"};
    Device h_{DEVICE_FIXED_DISK, nullptr, "H:", "\\BVServer\0-\0"};
    std::vector<StateVolume*> disks_;
};
