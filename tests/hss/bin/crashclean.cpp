// The crash-point operation of a Clean with its follow-up Delete (see
// support/crash_harness.h for the steps and their arguments; EXTRA is
// "clean"). Document 5a5b5c5d-...-99 of the account Default, whose level 0
// (set "Primary", VOL001 on E:\BVServer) keeps no copy on a Clean and whose
// level 1 is the set "Archive" (ARC001 on G:\BVServer), is saved on VOL001
// with IMG and BVK; the run cleans it to ARC001 at priority 256 (a request
// that is stored), then deletes the level-0 copy, with the passports and an
// agent per volume that the run's own thread serves as a Merger would. The
// check starts as the server would: both volumes mounted in their drives
// (records reconciled, logs replayed), the stored requests taken up
// (Passport::RestartActive) and the agents served until none waits. The
// document must then be whole on every copy it has (the same bytes and
// times), its data on a copy still to be cleaned, its rows exactly where
// its files are, no passport row left active, each volume's slots free and
// its ledger the space of the copy it holds; a second mount must find the
// same.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "hss/crash_program.h"
#include "hss/passport_fixture.h"
#include "platform/crt.h"
#include "platform/faults.h"
#include "platform/home.h"
#include "support/two_level_accounts.h"
#include "tqmisc/convert.h"

namespace {

constexpr DWORD kCluster = 4096;

CrashArgs options;

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "crashclean: %s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

Uuid DocumentId() {
    Uuid id;
    TextToUuid(id, "5a5b5c5d-0000-0000-0000-000000000099");
    return id;
}
std::string Image() {
    std::string data(80u << 10, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 29 + 3) & 0xFF);
    return data;
}
CProp Sheet() {
    CProp sheet;
    sheet.SetUniqueID(DocumentId());
    sheet.SetDocumentName("Cleaned");
    sheet.SetClass(1);
    sheet.SetAccount("Default");
    return sheet;
}
std::string Properties() {
    CQString text;
    if (Sheet().ToTable(text, PROP_TABLE_BOTH, nullptr) != 0) Die("property table");
    return text.GetText();
}

// The two levels: the volume, its set and drive, where its folder lies.
struct Level {
    const char* name;
    const char* set;
    const char* letter;
    DWORD serial;
};
constexpr Level kLevels[2] = {{"VOL001", "Primary", "E:", 0x1234ABCD},
                              {"ARC001", "Archive", "G:", 0x5678CDEF}};
std::string Root(int level) {
    return HomePath(std::string("drives/") + kLevels[level].letter[0] + "/BVServer");
}

// What every step's process starts with: the database, the accounts, the
// sets, the passports and the agents.
struct Server {
    Server(bool fresh) {
        if (ConnectCrashEngine(options) != 0) Die("qeConnect");
        if (LoadTwoLevelAccounts(&compartments, fresh, "Never") != 0) Die("LoadAccounts");
        SetMigrantFactory(MakeMigrant);
        SetLogReplayFunction(ReplayLoggedIntent);
        VolumeAgentHooks hooks = GetVolumeAgentHooks();
        hooks.create = [](Volume* v) -> VolumeAgent* { return new QueueAgent(v); };
        hooks.groomingEnabled = [] { return true; };
        SetVolumeAgentHooks(hooks);
        InstallPassports();
    }
    TwoLevelCompartments compartments;
    VolumeSet sets[2] = {VolumeSet{"Primary"}, VolumeSet{"Archive"}};
};

// Both volumes in their drives, mounted as a start-up mounts them (prepared
// when `prepare`), and the object cache; all go at the end as at a
// shutdown.
struct Mount {
    Mount(Server& server, bool prepare) {
        for (int l = 0; l < 2; ++l) {
            std::filesystem::create_directories(Root(l));
            drives[l] = std::make_unique<SerialFolderDrive>(kLevels[l].letter, kLevels[l].serial);
            volumes[l] = std::make_unique<MediaNT>(kLevels[l].name, &server.sets[l], SpaceRecord{},
                                                   VOLCFG_NO_IMAGE, FILETIME{}, TRUE);
            if (const char* failed = PutInDrive(*volumes[l], *drives[l], server.sets[l],
                                                kLevels[l].serial, kCluster, prepare))
                Die(failed);
        }
        // The replay takes its documents from the cache.
        cache = std::make_unique<OCache>(8, 0);
        for (int l = 0; l < 2 && status == 0; ++l) {
            status = volumes[l]->InitializeInDrive(prepare ? TRUE : FALSE);
            volumes[l]->SetCabinetDevice(drives[l].get());
        }
    }
    ~Mount() {
        cache->Flush(TRUE);
        cache.reset();
        for (int l = 0; l < 2; ++l) {
            TakeOutOfDrive(*volumes[l], *drives[l]);
            volumes[l].reset();
        }
    }
    // A Merger's work: every waiting passport of both agents runs until none
    // waits.
    void Serve() {
        for (bool ran = true; ran;) {
            ran = false;
            for (auto& v : volumes)
                while (static_cast<QueueAgent*>(v->GetAgent())->RunOne()) ran = true;
        }
    }
    Migrant* Acquire() {
        auto* m = static_cast<Migrant*>(cache->Acquire(DocumentId(), OCACHE_MIGRANT));
        if (!m) Die("Acquire");
        return m;
    }
    std::unique_ptr<SerialFolderDrive> drives[2];
    std::unique_ptr<MediaNT> volumes[2];
    std::unique_ptr<OCache> cache;
    LONG status = 0;
};

// ---- The operation ----

int Prepare() {
    if (std::string error = MakeCrashDatabase(options); !error.empty())
        Die("cannot make the database: " + error);
    Server server(true);
    Mount mount(server, true);
    if (mount.status != 0)
        Die("the blank media were not prepared: " + std::to_string(mount.status));
    Migrant* m = mount.Acquire();
    CProp sheet = Sheet();
    if (m->Initialize(&sheet, TRUE) != HSM_ERROR_NOT_STORED) Die("a new document was stored");
    FILETIME token{};
    LONG s = m->Begin(IntentCreate, &token, nullptr, MIGRANT_CLIENT_WAIT_MS);
    if (s == 0) s = PutCrashStream(m, "IMG", STREAM_MODE_CREATE, Image());
    if (s == 0) s = PutCrashStream(m, "BVK", STREAM_MODE_CREATE, Properties());
    if (s == 0) s = m->ModifyPropSheet(sheet);
    if (s == 0) s = m->Commit(IntentCreate, &token, nullptr);
    mount.cache->Return(m);
    if (s != 0) Die("the save: " + std::to_string(s));
    return 0;
}

int Run() {
    Server server(false);
    Mount mount(server, false);
    if (mount.status != 0) Die("mount: " + std::to_string(mount.status));
    // The points are the operation's own.
    if (DWORD e = InstallCrashPointsFromEnvironment())
        Die("crash mode not installed: " + std::to_string(e));
    Migrant* m = mount.Acquire();
    if (m->Initialize(nullptr, TRUE) != 0) Die("the document is not stored");
    Immigrant* source = m->GetImmigrantAtLevel(0);
    if (!source) Die("no level-0 copy");
    LONG s = source->MigrateStart(MIGRATE_CLEAN, 256, FALSE, QuadToFileTime(MIGRATE_NO_DEADLINE));
    if (s == 0) mount.Serve();
    const bool moved = m->GetImmigrantAtLevel(0) == nullptr && m->GetImmigrantAtLevel(1) != nullptr;
    mount.cache->Return(m);
    if (s != 0) Die("the Clean was not submitted: " + std::to_string(s));
    if (!moved) Die("the document did not move to level 1");
    return 0;
}

// ---- The check ----

// What one mount found; an empty failure when sound.
struct Found {
    std::string failure;
    bool held[2] = {false, false};  // which levels hold a copy
    std::string rows;               // the rows' cells that must not change between mounts
};

void Fail(Found* f, const std::string& why) {
    if (f->failure.empty()) f->failure = why;
}

// One level's files: the copy's stem (empty when none), its newest time and
// its streams' sizes.
struct Files {
    std::string stem;
    ULONGLONG newest = 0;
    ULONGLONG allocated = 0;
    ULONGLONG imgTime = 0, bvkTime = 0;
};

Files LookAtFiles(int level, Found* f) {
    Files out;
    const std::string root = Root(level);
    const std::string at = std::string(kLevels[level].name) + ": ";
    if (std::filesystem::exists(root + "/MODDOCS"))
        for (const auto& e : std::filesystem::directory_iterator(root + "/MODDOCS"))
            Fail(f, at + "MODDOCS holds " + e.path().filename().string());
    if (!std::filesystem::exists(root + "/DOCS")) return out;
    std::string img, bvk;
    size_t count = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root + "/DOCS")) {
        if (!e.is_regular_file()) continue;
        const auto& p = e.path();
        ++count;
        if (!out.stem.empty() && p.stem().string() != out.stem)
            Fail(f, at + "a second copy's file " + p.string());
        out.stem = p.stem().string();
        const ULONGLONG time = FileWriteTime(p.string());
        if (p.extension() == ".IMG") {
            img = ReadWholeFile(p.string());
            out.imgTime = time;
        } else if (p.extension() == ".BVK") {
            bvk = ReadWholeFile(p.string());
            out.bvkTime = time;
        } else {
            Fail(f, at + "a stray file " + p.string());
        }
        out.newest = std::max(out.newest, time);
    }
    if (count == 0) return out;
    if (count != 2) Fail(f, at + std::to_string(count) + " files of the copy");
    if (img != Image()) Fail(f, at + "the image is not whole (" + std::to_string(img.size()) + ")");
    if (bvk != Properties()) Fail(f, at + "the property file is not whole");
    out.allocated = AllocatedBytes(img.size(), kCluster) + AllocatedBytes(bvk.size(), kCluster);
    return out;
}

Found Look(Mount& mount) {
    Found f;
    Files files[2];
    for (int l = 0; l < 2; ++l) {
        files[l] = LookAtFiles(l, &f);
        f.held[l] = !files[l].stem.empty();
    }
    if (!f.held[0] && !f.held[1]) Fail(&f, "no copy is left");
    if (f.held[0] && f.held[1] &&
        (files[0].imgTime != files[1].imgTime || files[0].bvkTime != files[1].bvkTime))
        Fail(&f, "the level-1 copy does not keep the source's times");

    // The rows, exactly where the files are.
    ImmigrantRow copies[MIGRANT_COPIES];
    DWORD count = MIGRANT_COPIES;
    if (LONG s = Migrant::ReadImmigrantRows(DocumentId(), &count, copies))
        Fail(&f, "reading the copy rows: " + std::to_string(s));
    const ImmigrantRow* row[2] = {nullptr, nullptr};
    for (DWORD i = 0; i < count; ++i) {
        int l = 0;
        while (l < 2 && _stricmp(copies[i].volumeName, kLevels[l].name) != 0) ++l;
        if (l == 2 || row[l]) {
            Fail(&f, std::string("a copy row on ") + copies[i].volumeName);
            continue;
        }
        row[l] = &copies[i];
    }
    for (int l = 0; l < 2; ++l) {
        const std::string at = std::string(kLevels[l].name) + ": ";
        if (!row[l]) {
            if (f.held[l]) Fail(&f, at + "files without a copy row");
            continue;
        }
        if (!f.held[l]) {
            Fail(&f, at + "a copy row without files");
            continue;
        }
        const ImmigrantRow& c = *row[l];
        if (ShortNameToHex(c.shortName) != files[l].stem)
            Fail(&f, at + "the row names another file");
        if (CompareFileTimes(c.tlm, QuadToFileTime(files[l].newest)) != 0)
            Fail(&f, at + "the row's time is not the files'");
        if (c.size != files[l].allocated) Fail(&f, at + "the row's size " + std::to_string(c.size));
        if (c.deleteInProgress) Fail(&f, at + "the copy is still being deleted");
        f.rows += at + std::to_string(c.shortName) + "/" + std::to_string(c.dirty) + "/" +
                  std::to_string(c.state) + " ";
    }
    // The data is kept by a copy still to be cleaned: a level-0 copy that
    // is clean has its data at level 1, and level 1, the last, is dirty.
    if (row[0] && !row[0]->dirty && !row[1]) Fail(&f, "a clean level-0 copy has no level-1 copy");
    if (row[1] && !row[1]->dirty) Fail(&f, "the level-1 copy is clean");

    CProp document;
    if (document.Load(DocumentId()) != 0) {
        Fail(&f, "no document row");
    } else {
        if (document.Fields().deleteInProgress) Fail(&f, "the document is being deleted");
        if (document.Fields().size != Image().size() + Properties().size())
            Fail(&f, "the document row's size " + std::to_string(document.Fields().size));
        const int l = f.held[0] ? 0 : 1;
        if (CompareFileTimes(document.Fields().dateMostRecentUpdate,
                             QuadToFileTime(files[l].newest)) != 0)
            Fail(&f, "the document row's time is not the files'");
    }

    // No request is left active or chosen.
    VmArray passports(16, PASSPORT_ROW_BYTES);
    CQString criteria("passportFunction\r\n]0\r\n");
    CQString output(PASSPORT_ROW_COLUMNS);
    output += "\r\n";
    CSearchQuery search;
    if (qeSearchToArray(criteria, output, search, passports, 16) != 0)
        Fail(&f, "reading the passport rows");
    search.ReleaseConnections();
    for (DWORD i = 0; i < passports.GetCount(); ++i) {
        PassportRow p;
        DecodePassportRow(static_cast<const BYTE*>(passports.At(static_cast<LONG>(i))), &p);
        if (p.state == 1 || p.state == 2)
            Fail(&f, "a passport row of function " + std::to_string(p.function) + " in state " +
                         std::to_string(p.state));
    }

    for (int l = 0; l < 2; ++l)
        Fail(&f, VolumeAtRestFault(*mount.volumes[l], Root(l), kLevels[l].name, kLevels[l].set,
                                   row[l] ? row[l]->size : 0));
    return f;
}

int Check() {
    Server server(false);
    Found first;
    {
        Mount mount(server, false);
        if (mount.status != 0) Die("mount: " + std::to_string(mount.status));
        // The Comptroller's restart: the stored requests are taken up.
        if (LONG s = Passport::RestartActive()) Die("RestartActive: " + std::to_string(s));
        mount.Serve();
        first = Look(mount);
        if (!first.failure.empty()) Die(first.failure);
    }
    Found second;
    {
        Mount mount(server, false);
        if (mount.status != 0) Die("second mount: " + std::to_string(mount.status));
        second = Look(mount);
        if (!second.failure.empty()) Die("second mount: " + second.failure);
    }
    if (second.rows != first.rows) Die("the second mount changed what the first left");
    std::printf("levels %s%s\n", first.held[0] ? "0" : "", first.held[1] ? "1" : "");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) Die("usage: crashclean prepare|run|check SERVER DATABASE yes|no clean");
    const std::string step = argv[1];
    ReadCrashArgs(argv, &options);
    if (std::strcmp(argv[5], "clean") != 0) Die(std::string("unknown operation ") + argv[5]);
    RunCrashStep(step, Prepare, Run, Check);
}
