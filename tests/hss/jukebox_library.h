// For the jukebox's inventory and cartridge tests: changer 0 of the
// emulator (slots 10 to 17, mailslot 100, drives 500 and 501 as E: and F:)
// configured as jukebox "JB1" with both drives, an engine database for the
// VOLUME rows, the volume set "Primary", known volumes written onto
// cartridge sides, and a recording migrator installed through the hooks.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "hss/cabinet.h"
#include "hss/mednt.h"
#include "hss/migjukebox.h"
#include "hss/volcfg.h"
#include "hss/volinfo.h"
#include "hss/volset.h"
#include "jukebox_fixture.h"
#include "platform/jukedrive.h"
#include "platform/jukeemu.h"
#include "support/qe_database.h"
#include "tqqe/qeprocess.h"

// What the jukebox asked of its migrator.
struct RecordedMigrator {
    MigrationJukebox* jukebox = nullptr;
    WORD drives = 0;
    int prepared = 0;
    LONG verified = -1;
    int reschedules = 0;
};

inline RecordedMigrator*& CurrentMigrators() {
    static RecordedMigrator* migrators = nullptr;
    return migrators;
}

// Hooks over a table of two recorded migrators: the first jukebox's, the
// second's.
inline void InstallRecordingMigrators(RecordedMigrator* table) {
    CurrentMigrators() = table;
    MigratorHooks hooks;
    hooks.create = [](MigrationJukebox* jukebox, WORD drives) {
        RecordedMigrator* m = CurrentMigrators()[0].jukebox == nullptr ? &CurrentMigrators()[0]
                                                                       : &CurrentMigrators()[1];
        m->jukebox = jukebox;
        m->drives = drives;
        return reinterpret_cast<Migrator*>(m);
    };
    hooks.prepare = [](Migrator* migrator) -> LONG {
        auto* m = reinterpret_cast<RecordedMigrator*>(migrator);
        ++m->prepared;
        m->verified = m->jukebox->Verify();
        return 0;
    };
    hooks.reschedule = [](Migrator* migrator) {
        ++reinterpret_cast<RecordedMigrator*>(migrator)->reschedules;
    };
    SetMigratorHooks(hooks);
}

class JukeboxLibrary : public JukeboxFixture {
  protected:
    void SetUp() override {
        JukeboxFixture::SetUp();
        SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
        std::string error;
        ASSERT_EQ(UseEmbeddedEngineDatabase("qe", &error), ERROR_SUCCESS) << error;
        ASSERT_EQ(qeConnect(nullptr, nullptr, TRUE), 0u);
        set_ = new VolumeSet("Primary");
        InstallRecordingMigrators(migrators_);
    }
    void TearDown() override {
        for (Device* d : compartment_.drives)
            if (d->GetVolume() != nullptr) d->SetVolume(nullptr);
        jukeboxes_.clear();
        SetMigratorHooks(MigratorHooks{});
        AutoFormatFlag = 0;
        StorageStartupLevel = 0;
        if (qeProcess) {
            qeDisconnect();
            delete qeProcess;
        }
        JukeboxFixture::TearDown();
    }

    // Changer n (port n; drives G: and H: unless n is 0) with these
    // cartridges in slots 10, 11, ...
    void AddChanger(int n, std::initializer_list<const char*> cartridges,
                    JukeConfig config = TestChanger(0)) {
        config.port = static_cast<UCHAR>(n);
        if (n != 0) config.letters = {"G:", "H:"};
        ASSERT_TRUE(MakeChanger(n, config, cartridges));
    }
    // Jukebox "JB<n+1>" of changer n with its drives; the first one starts
    // the host, so every changer is made before it.
    Jukebox* Configure(int n, std::vector<std::pair<std::string, std::string>> keys = {}) {
        const std::string name = "JB" + std::to_string(n + 1);
        keys.insert(keys.begin(), {"Address", std::to_string(n) + ",1"});
        keys.insert(keys.begin(), {"ChangerName", "\\\\.\\Changer" + std::to_string(n)});
        HKEY key = Key(name, keys, false);
        const char* letters[2][2] = {{"E:", "F:"}, {"G:", "H:"}};
        JukeState state;
        EXPECT_EQ(JukeEmulator(n).Read(&state), ERROR_SUCCESS);
        for (int d = 0; d < state.config.drives.count && d < 2; ++d)
            AddDrive(key, letters[n != 0][d],
                     (std::to_string(n) + "," + std::to_string(2 + d)).c_str());
        if (!started_) {
            EXPECT_EQ(host_.Start(), 0);
            started_ = true;
        }
        auto jukebox = std::make_unique<Jukebox>(name.c_str(), nullptr);
        EXPECT_EQ(jukebox->Configure(key), 0);
        RegCloseKey(key);
        jukeboxes_.push_back(std::move(jukebox));
        return jukeboxes_.back().get();
    }
    Jukebox* MakeJukebox(std::initializer_list<const char*> cartridges,
                         std::vector<std::pair<std::string, std::string>> keys = {},
                         JukeConfig config = TestChanger(0)) {
        AddChanger(0, cartridges, config);
        return Configure(0, keys);
    }

    // A known volume on a cartridge side: the side formatted with its label,
    // the volume's record on it, the volume listed in "Primary" with its row.
    Volume* KnownSide(const std::string& cartridge, int side, const char* name) {
        const DWORD serial = 0x1A2B0000u + static_cast<DWORD>(++serials_);
        std::string why;
        EXPECT_EQ(WriteKnownSide(cartridge, side, name, serial, &why), ERROR_SUCCESS) << why;
        auto* v = new MediaNT(name, set_, SpaceRecord{}, VOLCFG_NO_IMAGE, FILETIME{}, TRUE);
        v->SetRootFolder("\\");
        v->SetSerialNumber(serial);
        EXPECT_EQ(set_->AddVolume(v, FALSE), 0);
        EXPECT_EQ(v->WriteRow(TRUE, TRUE), 0);
        return v;
    }

    // The volume placed as start-up places it from its row.
    static void Place(Jukebox* jukebox, Volume* volume, const char* location) {
        ASSERT_EQ(jukebox->GetCabinet()->Preconfigure(location, volume), 0) << location;
        volume->SetCabinetDevice(jukebox);
        volume->SetState(VOLUME_STATE_IN_CABINET, jukebox);
        // The row says so, as the start-up that read it found it.
        ASSERT_EQ(volume->WriteRow(TRUE, FALSE), 0);
    }

    // The volume's row: "cabinet location", or "" when it names none.
    static std::string Row(const char* volume) {
        VolInfo records[16];
        DWORD total = 0, returned = 0;
        EXPECT_EQ(VolumeSet::QueryVolumeInfo("Primary", nullptr, records, 16, &total, &returned),
                  0);
        for (DWORD i = 0; i < returned; ++i)
            if (std::string(records[i].volumeName) == volume)
                return records[i].cabinetDeviceName[0] ? std::string(records[i].cabinetDeviceName) +
                                                             " " + records[i].cabinetLocation
                                                       : "";
        return "no row";
    }

    // What is in an element of changer n.
    static std::string At(WORD address, int n = 0) {
        JukeState s;
        EXPECT_EQ(JukeEmulator(n).Read(&s), ERROR_SUCCESS);
        for (const JukeElement& e : s.elements)
            if (e.address == address) return e.cartridge + (e.inverted ? " (inverted)" : "");
        return "?";
    }
    static JukeState State(int n = 0) {
        JukeState s;
        EXPECT_EQ(JukeEmulator(n).Read(&s), ERROR_SUCCESS);
        return s;
    }
    static void ByHand(WORD from, WORD to, int n = 0) {
        std::string why;
        ASSERT_EQ(JukeEmulator(n).MoveByHand(from, to, &why), ERROR_SUCCESS) << why;
    }

    // A slot's two volumes' names, "TOP/BOT" ("-" for none).
    static std::string Slot(Jukebox* jukebox, WORD slot) {
        Volume* top = nullptr;
        Volume* bot = nullptr;
        jukebox->GetCabinet()->GetSlotVolumes(slot, &top, &bot);
        return std::string(top ? top->GetName() : "-") + "/" + (bot ? bot->GetName() : "-");
    }

    VolumeSet* set_ = nullptr;
    RecordedMigrator migrators_[2];
    std::vector<std::unique_ptr<Jukebox>> jukeboxes_;
    int serials_ = 0;
    bool started_ = false;
};
