// The migrant's crash-point operation (see support/crash_harness.h for the
// steps and their arguments; EXTRA is the operation: create, rewrite or
// delete). Document 5a5b5c5d-...-77 is created (version 1), rewritten
// (version 1 to 2) or deleted on VOL001 of Primary (E:\BVServer, a fixed
// disk) through its migrant from the object cache, with IMG and BVK, and
// the engine's rows in a real database. The check starts as the server
// would: it mounts the volume in its drive (the record reconciled, the log
// replayed by the migration engine), re-issues a deletion the row marks as
// in progress, and requires the document whole as the old or the new
// version (or gone, for a delete), rows exactly where the files are, no slot
// in use with 22 free counts, MODDOCS empty and the ledger's used space that
// of the copy held; a second mount must find the same.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "hss/account.h"
#include "hss/crash_program.h"
#include "hss/device.h"
#include "hss/mednt.h"
#include "hss/migrant.h"
#include "hss/ocache.h"
#include "hss/volrow.h"
#include "hss/volset.h"
#include "platform/crt.h"
#include "platform/dblib.h"
#include "platform/environment.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform/home.h"
#include "support/primary_accounts.h"
#include "tqmisc/convert.h"
#include "tqmisc/llist.h"
#include "tqmisc/regkey.h"
#include "tqmisc/settings.h"
#include "tqqe/cprop.h"
#include "tqqe/qeprocess.h"
#include "tqqe/qeschema.h"
#include "tqqe/qesearch.h"

namespace {

constexpr DWORD kSerial = 0x1234ABCD;
constexpr DWORD kCluster = 4096;

struct Options : CrashArgs {
    std::string operation;
};
Options options;

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "crashmigrant: %s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

Uuid DocumentId() {
    Uuid id;
    TextToUuid(id, "5a5b5c5d-0000-0000-0000-000000000077");
    return id;
}

// Version v's streams: an image of its own size and bytes, and the property
// file of its sheet, so that a mixture of two is neither.
std::string Image(int v) {
    std::string data(static_cast<std::size_t>(v == 1 ? 64 << 10 : 96 << 10), '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(v) * 7) & 0xFF);
    return data;
}
CProp Sheet(int v) {
    CProp sheet;
    sheet.SetUniqueID(DocumentId());
    sheet.SetDocumentName(v == 1 ? "Version 1" : "Version 2");
    sheet.SetClass(1);
    sheet.SetAccount("Default");
    return sheet;
}
std::string Properties(int v) {
    CQString text;
    if (Sheet(v).ToTable(text, PROP_TABLE_BOTH, nullptr) != 0) Die("property table");
    return text.GetText();
}

std::string Root() {
    return HomePath("drives/E/BVServer");
}

// ---- The server's parts ----

class Drive : public Device {
  public:
    Drive() : Device(DEVICE_FIXED_DISK, nullptr, "E:", "\\BVServer\0-\0") {}
    ~Drive() override {
        if (GetVolume()) volume_ = nullptr;
    }
    LONG VerifyVolume(Volume*, DWORD* serial, char* fsName, char* label) override {
        *serial = kSerial;
        if (fsName) std::strcpy(fsName, "NTFS");
        if (label) std::snprintf(label, DEVICE_VERIFY_LABEL_SIZE, "PRIMARY01");
        return 0;
    }
    LONG GetFreeSpace(char* label, uquad* total, uquad* free, DWORD* cluster, DWORD* serial,
                      char* fsName) override {
        std::snprintf(label, DEVICE_LABEL_SIZE, "PRIMARY01");
        *total = uquad::FromQuad(1ull << 31);
        *free = uquad::FromQuad(1ull << 30);
        *cluster = kCluster;
        *serial = kSerial;
        if (fsName) std::strcpy(fsName, "NTFS");
        return 0;
    }
};

// The passport stand-in: each Delete is queued and run after the request,
// outside the document lock, as the state machine would run it.
class QueuedPassport : public CopyPassport {
  public:
    explicit QueuedPassport(Immigrant* copy) : copy_(copy) {}
    LONG Submit(DWORD function, DWORD, Immigrant*, const FILETIME&) override {
        if (function != MIGRATE_DELETE) Die("only deletes are asked for here");
        if (deletePending_) return HSM_ERROR_ALREADY_MIGRATING;
        deletePending_ = true;
        return 0;
    }
    LONG Start() override { return 0; }
    void Cancel(LONG) override {
        deletePending_ = false;
        copy_ = nullptr;
    }
    bool IsAnyPending() override { return deletePending_; }
    bool IsDeletePending(Immigrant*) override { return deletePending_; }
    LONG RunDelete() {
        Immigrant* copy = copy_;
        if (!copy || !deletePending_) return 0;
        if (LONG status = copy->GetMigrant()->DeleteCopy(copy)) return status;
        deletePending_ = false;
        copy_ = nullptr;
        return copy->MigrateComplete(this, MIGRATE_DELETE, 0);
    }

  private:
    Immigrant* copy_;
    bool deletePending_ = false;
};
std::vector<std::unique_ptr<QueuedPassport>> passports;

LONG RunDeletes() {
    for (auto& p : passports)
        if (LONG status = p->RunDelete()) return status;
    return 0;
}

// What every step's process starts with: the database, the accounts and the
// volume set.
struct Server {
    Server() {
        if (ConnectCrashEngine(options) != 0) Die("qeConnect");
        if (LoadPrimaryAccounts(&directory) != 0) Die("LoadAccounts");
        CopyMigrationHooks hooks;
        hooks.createPassport = [](Immigrant* copy) -> CopyPassport* {
            passports.push_back(std::make_unique<QueuedPassport>(copy));
            return passports.back().get();
        };
        SetCopyMigrationHooks(hooks);
        SetMigrantFactory(MakeMigrant);
        SetLogReplayFunction(ReplayLoggedIntent);
    }
    PrimaryDirectory directory;
    VolumeSet set{"Primary"};
};

// VOL001 in its drive, mounted as a start-up mounts it (prepared when the
// medium is blank and `prepare`), and the object cache; both go at the end
// as at a shutdown.
struct Mount {
    Mount(Server& server, bool prepare) : set(&server.set) {
        if (const char* failed = PutInDrive(volume, drive, *set, kSerial, kCluster, prepare))
            Die(failed);
        // The replay takes its documents from the cache.
        cache = std::make_unique<OCache>(8, 0);
        status = volume.InitializeInDrive(prepare ? TRUE : FALSE);
    }
    ~Mount() {
        cache->Flush(TRUE);
        cache.reset();
        passports.clear();
        TakeOutOfDrive(volume, drive);
    }
    VolumeSet* set;
    Drive drive;
    MediaNT volume{"VOL001", set, SpaceRecord{}, VOLCFG_NO_IMAGE, FILETIME{}, TRUE};
    std::unique_ptr<OCache> cache;
    LONG status = 0;
};

// ---- The operation ----

LONG Save(Migrant* m, DWORD intent, int v) {
    FILETIME token{};
    if (LONG s = m->Begin(intent, &token, nullptr, MIGRANT_CLIENT_WAIT_MS)) return s;
    const DWORD mode = intent == IntentWrite ? STREAM_MODE_WRITE : STREAM_MODE_CREATE;
    // The property file is the sheet's table, as a client writes it.
    LONG s = PutCrashStream(m, "IMG", mode, Image(v));
    if (s == 0) s = PutCrashStream(m, "BVK", mode, Properties(v));
    if (s == 0) s = m->ModifyPropSheet(Sheet(v));
    if (s != 0) {
        m->Abort(intent, &token, nullptr, TRUE);
        return s;
    }
    return m->Commit(intent, &token, nullptr);
}

Migrant* Acquire(Mount& mount) {
    auto* m = static_cast<Migrant*>(mount.cache->Acquire(DocumentId(), OCACHE_MIGRANT));
    if (!m) Die("Acquire");
    return m;
}

int Prepare() {
    if (std::string error = MakeCrashDatabase(options); !error.empty())
        Die("cannot make the database: " + error);
    std::filesystem::create_directories(Root());
    Server server;
    Mount mount(server, true);
    if (mount.status != 0)
        Die("the blank medium was not prepared: " + std::to_string(mount.status));
    if (options.operation == "create") return 0;
    Migrant* m = Acquire(mount);
    CProp sheet = Sheet(1);
    if (m->Initialize(&sheet, TRUE) != HSM_ERROR_NOT_STORED) Die("a new document was stored");
    if (LONG s = Save(m, IntentCreate, 1)) Die("version 1: " + std::to_string(s));
    mount.cache->Return(m);
    return 0;
}

int Run() {
    Server server;
    Mount mount(server, false);
    if (mount.status != 0) Die("mount: " + std::to_string(mount.status));
    // The points are the operation's own.
    if (DWORD e = InstallCrashPointsFromEnvironment())
        Die("crash mode not installed: " + std::to_string(e));
    Migrant* m = Acquire(mount);
    LONG s = 0;
    if (options.operation == "create") {
        CProp sheet = Sheet(1);
        if (m->Initialize(&sheet, TRUE) != HSM_ERROR_NOT_STORED) Die("a new document was stored");
        s = Save(m, IntentCreate, 1);
    } else if (options.operation == "rewrite") {
        if (m->Initialize(nullptr, TRUE) != 0) Die("version 1 is not stored");
        s = Save(m, IntentWrite, 2);
    } else {
        if (m->Initialize(nullptr, TRUE) != 0) Die("version 1 is not stored");
        FILETIME token{};
        s = m->DocumentDelete(&token, FALSE);
        if (s == 0) s = RunDeletes();
    }
    mount.cache->Return(m);
    if (s != 0) Die(options.operation + " failed: " + std::to_string(s));
    return 0;
}

// ---- The check ----

// What one mount found; an empty failure when sound.
struct Found {
    std::string failure;
    int version = 0;   // 0: the document is gone
    std::string rows;  // the rows' cells that must not change between mounts
};

void Fail(Found* f, const std::string& why) {
    if (f->failure.empty()) f->failure = why;
}

Found Look(Mount& mount) {
    Found f;
    // The files: the document's streams in DOCS, nothing in MODDOCS.
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(Root() + "/DOCS"))
        if (e.is_regular_file()) files.push_back(e.path());
    for (const auto& e : std::filesystem::directory_iterator(Root() + "/MODDOCS"))
        Fail(&f, "MODDOCS holds " + e.path().filename().string());
    std::string img, bvk;
    std::string stem;
    ULONGLONG newest = 0;
    for (const auto& p : files) {
        const std::string ext = p.extension().string();
        if (!stem.empty() && p.stem().string() != stem)
            Fail(&f, "a second copy's file " + p.string());
        stem = p.stem().string();
        if (ext == ".IMG")
            img = ReadWholeFile(p.string());
        else if (ext == ".BVK")
            bvk = ReadWholeFile(p.string());
        else
            Fail(&f, "a stray file " + p.string());
        newest = std::max(newest, FileWriteTime(p.string()));
    }
    if (!files.empty()) {
        for (int v : {1, 2})
            if (img == Image(v)) f.version = v;
        if (f.version == 0)
            Fail(&f, "the image is neither version (" + std::to_string(img.size()) + " bytes)");
        else if (bvk != Properties(f.version))
            Fail(&f, "the property file is not version " + std::to_string(f.version) + "'s");
        if (files.size() != 2) Fail(&f, std::to_string(files.size()) + " files of the copy");
    }

    // The rows, exactly where the files are.
    CProp row;
    const DWORD loaded = row.Load(DocumentId());
    ImmigrantRow copies[MIGRANT_COPIES];
    DWORD count = MIGRANT_COPIES;
    if (LONG s = Migrant::ReadImmigrantRows(DocumentId(), &count, copies))
        Fail(&f, "reading the copy rows: " + std::to_string(s));
    if (files.empty()) {
        if (loaded != static_cast<DWORD>(HSM_ERROR_DOCUMENT_NOT_FOUND))
            Fail(&f, "a document row without a copy");
        if (count != 0) Fail(&f, "a copy row without files");
    } else if (loaded != 0) {
        Fail(&f, "no document row for version " + std::to_string(f.version));
    } else if (count != 1) {
        Fail(&f, std::to_string(count) + " copy rows");
    } else {
        const CProp expect = Sheet(f.version);
        if (std::strcmp(row.Fields().documentName, expect.Fields().documentName) != 0)
            Fail(&f, std::string("the document row names ") + row.Fields().documentName);
        if (row.Fields().deleteInProgress) Fail(&f, "the document is still being deleted");
        if (row.Fields().size != img.size() + bvk.size())
            Fail(&f, "the document row's size " + std::to_string(row.Fields().size));
        if (CompareFileTimes(row.Fields().dateMostRecentUpdate, QuadToFileTime(newest)) != 0)
            Fail(&f, "the document row's time is not the files'");
        const ImmigrantRow& c = copies[0];
        if (ShortNameToHex(c.shortName) != stem) Fail(&f, "the copy row names another file");
        if (CompareFileTimes(c.tlm, QuadToFileTime(newest)) != 0)
            Fail(&f, "the copy row's time is not the files'");
        if (c.size != AllocatedBytes(img.size(), kCluster) + AllocatedBytes(bvk.size(), kCluster))
            Fail(&f, "the copy row's size " + std::to_string(c.size));
        f.rows = std::to_string(c.shortName) + "/" + std::to_string(FileTimeToQuad(c.tlm)) + "/" +
                 std::to_string(FileTimeToQuad(row.Fields().dateMostRecentUpdate));
    }

    // The volume: no slot in use, every count free, the used space the
    // copy's, and the VOLUME row as the ledger.
    Fail(&f, VolumeAtRestFault(mount.volume, Root(), "VOL001", "Primary",
                               count == 1 ? copies[0].size : 0));
    return f;
}

int Check() {
    Server server;
    Found first;
    {
        Mount mount(server, false);
        if (mount.status != 0) Die("mount: " + std::to_string(mount.status));
        // The Comptroller's restart: an interrupted deletion is issued again.
        CProp row;
        if (row.Load(DocumentId()) == 0 && row.Fields().deleteInProgress) {
            Migrant* m = Acquire(mount);
            m->Initialize(nullptr, TRUE);
            FILETIME token{};
            LONG s = m->DocumentDelete(&token, TRUE);
            if (s == 0) s = RunDeletes();
            mount.cache->Return(m);
            if (s != 0) Die("the deletion issued again failed: " + std::to_string(s));
        }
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
    if (second.version != first.version || second.rows != first.rows)
        Die("the second mount changed what the first left");
    const int allowed[2] = {options.operation == "create" ? 0 : 1,
                            options.operation == "rewrite"  ? 2
                            : options.operation == "create" ? 1
                                                            : 0};
    if (first.version != allowed[0] && first.version != allowed[1])
        Die("version " + std::to_string(first.version) + " after a " + options.operation);
    std::printf("version %d\n", first.version);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6)
        Die("usage: crashmigrant prepare|run|check SERVER DATABASE yes|no create|rewrite|delete");
    const std::string step = argv[1];
    ReadCrashArgs(argv, &options);
    options.operation = argv[5];
    if (options.operation != "create" && options.operation != "rewrite" &&
        options.operation != "delete")
        Die("unknown operation " + options.operation);
    RunCrashStep(step, Prepare, Run, Check);
}
