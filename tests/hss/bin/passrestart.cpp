// The two runs of the passport restart test, in the caller's home:
//   passrestart submit: makes the engine database "restart", the accounts
//     (Default: level 0 "Primary" keeps its copy on a Clean, level 1
//     "Archive"), VOL001 on E:\BVServer and ARC001 on G:\BVServer, saves
//     document 5a5b5c5d-...-88 on VOL001 and submits a Clean at priority
//     256 (stored at once) whose volume's agent never runs it; prints
//     "ready" and waits to be killed.
//   passrestart restart: starts as the server would on what the first run
//     left: mounts both volumes from their records and rows, takes up the
//     stored requests (Passport::RestartActive) and runs the agents until
//     none waits; prints "clean completed" when the document has its
//     level-1 copy on ARC001 with the same image and no passport row is
//     left, else what is wrong (exit 1).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "hss/passport_fixture.h"
#include "platform/crt.h"
#include "platform/home.h"
#include "support/two_level_accounts.h"
#include "tqmisc/convert.h"

namespace {

constexpr DWORD kPrimarySerial = 0x1234ABCD;
constexpr DWORD kArchiveSerial = 0x5678CDEF;

[[noreturn]] void Die(const std::string& what) {
    std::printf("%s\n", what.c_str());
    std::fflush(stdout);
    std::_Exit(1);
}
void Check(LONG status, const char* step) {
    if (status != 0) Die(std::string(step) + " failed (" + std::to_string(status) + ")");
}

Uuid DocumentId() {
    Uuid id;
    TextToUuid(id, "5a5b5c5d-0000-0000-0000-000000000088");
    return id;
}
std::string Image() {
    std::string data(100000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 13) & 0xFF);
    return data;
}

struct Engine {
    TwoLevelCompartments compartments;
    VolumeSet primarySet{"Primary"}, archiveSet{"Archive"};
    SerialFolderDrive primaryDrive{"E:", kPrimarySerial}, archiveDrive{"G:", kArchiveSerial};
    MediaNT primary{"VOL001", &primarySet, SpaceRecord{}, VOLCFG_NO_IMAGE, FILETIME{}, TRUE};
    MediaNT archive{"ARC001", &archiveSet, SpaceRecord{}, VOLCFG_NO_IMAGE, FILETIME{}, TRUE};
    std::unique_ptr<OCache> cache;
};

// The database, the accounts, both volumes in their drives, the cache and
// the passports with the queue agents; `fresh` makes them, else they are
// found as the first run left them.
void Start(Engine& e, bool fresh) {
    SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
    if (fresh) {
        CQString schema;
        qeAppendSchema(QeDialect::Sqlite, schema);
        std::string error;
        if (DbCreateDatabase("", "restart", schema.GetText(), &error) != ERROR_SUCCESS)
            Die("the database: " + error);
        Settings::Database::Name.SetText("restart");
        Settings::Database::SQLServer.SetText("");
        Settings::Database::UserName.SetText("");
        Settings::Database::UseTransactions.SetText("yes");
    }
    Check(static_cast<LONG>(qeConnect(nullptr, nullptr, TRUE)), "qeConnect");
    Check(LoadTwoLevelAccounts(&e.compartments, fresh), "LoadAccounts");
    for (auto [drive, volume, set, serial] :
         {std::tuple{&e.primaryDrive, &e.primary, &e.primarySet, kPrimarySerial},
          std::tuple{&e.archiveDrive, &e.archive, &e.archiveSet, kArchiveSerial}}) {
        std::filesystem::create_directories(
            HomePath(std::string("drives/") + drive->GetName()[0] + "/BVServer"));
        volume->SetRootFolder("\\BVServer");
        volume->SetSerialNumber(serial);
        volume->SetClusterSize(4096);
        if (fresh) {
            SpaceRecord room;
            room.deleted = room.maxCreates = room.maxAllowed = uquad::FromQuad(1ull << 30);
            volume->GetLedger()->Add(room, FALSE);
        }
        drive->SetVolume(volume);
        volume->SetState(VOLUME_STATE_IN_DRIVE, drive);
        Check(set->AddVolume(volume, TRUE), "AddVolume");
        if (fresh) Check(volume->WriteRow(TRUE, TRUE), "the VOLUME row");
        // The mount: the record made (fresh) or read, reconciled and its
        // log replayed.
        Check(volume->InitializeInDrive(fresh), "the mount");
        volume->SetCabinetDevice(drive);
    }
    SetMigrantFactory(MakeMigrant);
    e.cache = std::make_unique<OCache>(16, 0);
    VolumeAgentHooks hooks = GetVolumeAgentHooks();
    hooks.create = [](Volume* v) -> VolumeAgent* { return new QueueAgent(v); };
    hooks.groomingEnabled = [] { return true; };
    SetVolumeAgentHooks(hooks);
    InstallPassports();
}

std::string FileOf(Immigrant* copy, const char* stream) {
    std::string path;
    copy->AppendFileName(&path);
    auto* v = static_cast<MediaNT*>(copy->GetVolume());
    const std::string nt = v->GetDocsPath(FALSE) + path + "." + stream;
    std::string out = HomePath("drives") + "/" + nt.substr(0, 1);
    for (char c : nt.substr(2)) out += c == '\\' ? '/' : c;
    return out;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void PutStream(Migrant* m, const char* name, const std::string& data) {
    FILETIME t{};
    std::string path;
    Check(m->OpenStream(name, STREAM_MODE_CREATE, &t, &path, 0), "OpenStream");
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    if (h == INVALID_HANDLE_VALUE ||
        !WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) ||
        written != data.size() || !CloseHandle(h))
        Die("writing a stream");
    Check(m->CloseStream(name, STREAM_MODE_CREATE, &t, 0), "CloseStream");
}

size_t PassportRows() {
    VmArray rows(64, PASSPORT_ROW_BYTES);
    CQString criteria("passportFunction\r\n]0\r\n");
    CQString output(PASSPORT_ROW_COLUMNS);
    output += "\r\n";
    CSearchQuery search;
    Check(static_cast<LONG>(qeSearchToArray(criteria, output, search, rows, 64)), "the search");
    search.ReleaseConnections();
    return rows.GetCount();
}

int Submit() {
    // The engine lives until the process ends, as a server's does.
    Engine& e = *new Engine;
    Start(e, true);
    auto* m = static_cast<Migrant*>(e.cache->Acquire(DocumentId(), OCACHE_MIGRANT));
    CProp sheet;
    sheet.SetUniqueID(DocumentId());
    sheet.SetDocumentName("Restarted");
    sheet.SetClass(1);
    sheet.SetAccount("Default");
    if (m->Initialize(&sheet, TRUE) != HSM_ERROR_NOT_STORED) Die("a new document");
    FILETIME token{};
    Check(m->Begin(IntentCreate, &token, nullptr, MIGRANT_CLIENT_WAIT_MS), "Begin");
    PutStream(m, "IMG", Image());
    PutStream(m, "BVK", "BVK props");
    Check(m->ModifyPropSheet(sheet), "ModifyPropSheet");
    Check(m->Commit(IntentCreate, &token, nullptr), "Commit");
    const FILETIME none = QuadToFileTime(MIGRATE_NO_DEADLINE);
    Check(m->GetImmigrantAtLevel(0)->MigrateStart(MIGRATE_CLEAN, 256, FALSE, none), "MigrateStart");
    if (PassportRows() != 1) Die("the Clean was not stored");
    std::printf("ready\n");
    std::fflush(stdout);
    // The agent never runs it: the process ends here by SIGKILL.
    for (;;) pause();
}

int Restart() {
    Engine& e = *new Engine;
    Start(e, false);
    Check(Passport::RestartActive(), "RestartActive");
    for (bool ran = true; ran;) {
        ran = false;
        for (Volume* v : {static_cast<Volume*>(&e.primary), static_cast<Volume*>(&e.archive)})
            while (static_cast<QueueAgent*>(v->GetAgent())->RunOne()) ran = true;
    }
    auto* m = static_cast<Migrant*>(e.cache->Acquire(DocumentId(), OCACHE_MIGRANT));
    Check(m->Initialize(nullptr, TRUE), "the document");
    Immigrant* outer = m->GetImmigrantAtLevel(1);
    if (outer == nullptr) Die("no level-1 copy");
    if (outer->GetVolume() != &e.archive) Die("the copy is not on ARC001");
    if (m->GetImmigrantAtLevel(0) == nullptr) Die("the level-0 copy is gone");
    if (Slurp(FileOf(outer, "IMG")) != Image()) Die("the copy's image differs");
    if (PassportRows() != 0) Die("a passport row is left");
    std::printf("clean completed\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) Die("usage: passrestart submit|restart");
    const std::string step = argv[1];
    int rc = 2;
    if (step == "submit")
        rc = Submit();
    else if (step == "restart")
        rc = Restart();
    else
        Die("unknown step " + step);
    std::fflush(stdout);
    // The pool, the agents and the globals go with the process, as a
    // server's stop.
    std::_Exit(rc);
}
