// For tests of migrants and their copies: the case's database on a backend,
// the two accounts start-up loads (both store into the set "Primary"), the
// one object cache making migrants, and a fixed-disk volume VOL001 of
// Primary on "E:\BVServer", mounted, listed and the set's only member; plus
// a client's save and read of a document's streams through the migrant.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "account_fixture.h"
#include "engine_client.h"
#include "hss/account.h"
#include "hss/migrant.h"
#include "hss/ocache.h"
#include "hss/volset.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "support/qe_database.h"
#include "tqmisc/llist.h"
#include "tqmisc/settings.h"
#include "tqqe/cprop.h"
#include "tqqe/qeprocess.h"
#include "volume_fixture.h"

inline Uuid MigrantDocument(BYTE last) {
    Uuid id;
    TextToUuid(id, "5a5b5c5d-0000-0000-0000-000000000000");
    id.bytes[15] = last;
    return id;
}

// A volume whose state a case sets directly (a drive's or cabinet's moves
// stand behind it in the server).
class StateVolume : public MediaNT {
  public:
    using MediaNT::MediaNT;
    void ForceState(DWORD state) { state_ = state; }
};

class MigrantTestBase : public BackendDatabaseTest {
  protected:
    void StartUp(const char* stem) {
        SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
        if (!MakeEngineDatabase(stem)) return;
        Settings::Database::UseTransactions.SetText("yes");
        // Times a case makes 50 ms apart differ (the default takes 20 s).
        Settings::Tuning::HSMFileTimeResolution.SetNumber(100000);
        ASSERT_EQ(qeConnect(nullptr, nullptr, TRUE), 0u);
        accounts_ = std::make_unique<LoadedAccounts>(archive_);
        set_ = GetDefaultAccount()->GetLevelVolset(0);
        ASSERT_NE(set_, nullptr);
        root_ = home_ / "drives/E/BVServer";
        std::filesystem::create_directories(root_ + "/DOCS");
        std::filesystem::create_directories(root_ + "/MODDOCS");
        volume_ = MakeVolume("VOL001", &drive_, root_);
        ASSERT_EQ(set_->AddVolume(volume_, TRUE), 0);
        SetMigrantFactory(MakeMigrant);
        cache_ = std::make_unique<OCache>(8, 0);
    }

    // A listed volume of the set (Primary) in the drive, mounted on a sound
    // record with this much free space.
    StateVolume* MakeVolume(const char* name, FakeDrive* drive, const std::string& root,
                            VolumeSet* set = nullptr, ULONGLONG freeBytes = 1ull << 30) {
        if (!set) set = set_;
        std::filesystem::create_directories(root + "/DOCS");
        std::filesystem::create_directories(root + "/MODDOCS");
        VolumeConfig r;
        SetVolumeConfigText(r.volumeName, sizeof r.volumeName, name);
        SetVolumeConfigText(r.volsetName, sizeof r.volsetName, set->GetName());
        SetVolumeConfigText(r.rootFolder, sizeof r.rootFolder, "\\BVServer");
        r.stamp = r.stampCopy = 0x01D9000000000000ull;
        r.space.deleted = uquad::FromQuad(freeBytes);
        r.space.maxCreates = r.space.maxAllowed = uquad::FromQuad(1ull << 30);
        std::vector<BYTE> bytes(VOLCFG_BYTES);
        EncodeVolumeConfig(r, bytes.data());
        std::ofstream(root + "/BVTQVOL.CFG", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        auto* v = new StateVolume(name, set, SpaceRecord{}, VOLCFG_NO_IMAGE, FILETIME{}, TRUE);
        v->SetRootFolder("\\BVServer");
        v->SetSerialNumber(drive->serialNumber);
        v->SetClusterSize(drive->clusterSize);
        drive->SetVolume(v);
        BOOL invalid = TRUE;
        EXPECT_EQ(v->ReadConfig(FALSE, &invalid, FALSE), 0);
        v->GetLedger()->Add(r.space, FALSE);
        v->SetState(VOLUME_STATE_MOUNTED, drive);
        return v;
    }

    void TearDown() override {
        DisarmAllFaults();
        TraceOptions = 0;
        // Every migrant goes first: its copies name the volume.
        held_.clear();
        if (cache_) cache_->Flush(TRUE);
        cache_.reset();
        SetMigrantFactory(nullptr);
        for (StateVolume* v : {volume_, second_, outer_}) {
            if (!v) continue;
            v->GetVolumeSet()->RemoveMember(v);
            VolumeList().Remove(static_cast<root*>(v));
            SettleVolume(v);
            if (v->GetDevice()) v->GetDevice()->SetVolume(nullptr);
            v->ForgetRowChanges();
            delete v;
        }
        accounts_.reset();
        BackendDatabaseTest::TearDown();
    }

    // The document's migrant, held until the case ends or Drop.
    Migrant* Acquire(const Uuid& id) {
        auto* m = static_cast<Migrant*>(cache_->Acquire(id, OCACHE_MIGRANT));
        held_.push_back(Held(m, Returner{cache_.get()}));
        return m;
    }
    void Drop(Migrant* m) {
        for (auto& h : held_)
            if (h.get() == m) {
                h.reset();
                return;
            }
    }

    // A new document's sheet.
    static CProp NewSheet(const Uuid& id, const char* name) {
        CProp sheet;
        sheet.SetUniqueID(id);
        sheet.SetDocumentName(name);
        sheet.SetClass(1);
        sheet.SetAccount("Default");
        return sheet;
    }

    // Writes the bytes into a stream opened for change on level 0.
    static LONG PutStream(Migrant* m, const char* name, DWORD mode, const std::string& bytes) {
        return EnginePutStream(m, name, mode, bytes);
    }

    // A client's save: begin, the streams, the sheet, commit.
    LONG Save(Migrant* m, DWORD intent, FILETIME* token, const std::string& img,
              const std::string& bvk, const char* name = "Letter") {
        if (LONG s = m->Begin(intent, token, nullptr, MIGRANT_CLIENT_WAIT_MS)) return s;
        const DWORD mode = intent == IntentWrite ? STREAM_MODE_WRITE : STREAM_MODE_CREATE;
        LONG s = PutStream(m, "IMG", mode, img);
        if (s == 0) s = PutStream(m, "BVK", mode, bvk);
        if (s == 0) s = m->ModifyPropSheet(NewSheet(*m->GetUniqueID(), name));
        if (s != 0) {
            m->Abort(intent, token, nullptr, TRUE);
            return s;
        }
        return m->Commit(intent, token, nullptr);
    }

    // A client's read of one stream on level 0.
    LONG Read(Migrant* m, const char* name, std::string* bytes) {
        FILETIME token{};
        if (LONG s = m->Begin(IntentRead, &token, nullptr, MIGRANT_CLIENT_WAIT_MS)) return s;
        FILETIME t{};
        std::string path;
        LONG s = m->OpenStream(name, STREAM_MODE_READ, &t, &path, 0);
        if (s == 0) {
            HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            bytes->assign(1 << 16, '\0');
            DWORD got = 0;
            if (h != INVALID_HANDLE_VALUE) {
                ReadFile(h, bytes->data(), static_cast<DWORD>(bytes->size()), &got, nullptr);
                CloseHandle(h);
            }
            bytes->resize(got);
            s = m->CloseStream(name, STREAM_MODE_READ, &t, 0);
        }
        if (s != 0) {
            m->Abort(IntentRead, &token, nullptr, TRUE);
            return s;
        }
        return m->Commit(IntentRead, &token, nullptr);
    }

    // The volume's used intent slots, as its record in memory holds them.
    DWORD UsedSlots(MediaNT* v = nullptr) {
        VolumeConfig r;
        EXPECT_TRUE((v ? v : volume_)->GetConfig(&r));
        return r.openIntents;
    }
    // The same as the record on disk holds them.
    DWORD UsedSlotsOnDisk() {
        std::ifstream in(root_ + "/BVTQVOL.CFG", std::ios::binary);
        std::vector<BYTE> bytes(VOLCFG_BYTES);
        in.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
        VolumeConfig r;
        DecodeVolumeConfig(bytes.data(), &r);
        DWORD used = 0;
        for (const IntentSlot& s : r.slots) used += s.intent != IntentNone ? 1 : 0;
        return used;
    }
    size_t FilesIn(const std::string& folder) {
        size_t n = 0;
        for (auto& e : std::filesystem::recursive_directory_iterator(root_ + "/" + folder))
            n += e.is_regular_file() ? 1 : 0;
        return n;
    }

    struct Returner {
        OCache* cache;
        void operator()(Migrant* m) const { cache->Return(m); }
    };
    using Held = std::unique_ptr<Migrant, Returner>;

    std::unique_ptr<LoadedAccounts> accounts_;
    VolumeSet* set_ = nullptr;
    FakeDrive drive_;
    FakeDrive secondDrive_{"F:", "\\BVServer\0-\0"};
    StateVolume* volume_ = nullptr;
    StateVolume* second_ = nullptr;
    StateVolume* outer_ = nullptr;  // a volume of the level-1 set, when a case makes one
    FakeDrive outerDrive_{"G:", "\\BVServer\0-\0"};
    bool archive_ = false;  // Default gets a level 1 (set before StartUp)
    std::string root_;
    std::unique_ptr<OCache> cache_;
    std::vector<Held> held_;
};
