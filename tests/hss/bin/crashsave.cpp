// The save path's crash-point operation (see support/crash_harness.h for the
// steps and their arguments): document 0x25 on VOL001 (E:\BVServer, a fixed
// disk) is rewritten from version 1 to version 2 through the volume layer:
// its IMG modify file written and closed, the intent pre-committed and the
// record flushed, its document and copy rows updated (in one transaction
// with UseTransactions "yes"), the modify file moved over the data file and
// the slot committed. The check mounts the volume as a start-up would (the
// record read, the log replayed by this program's replay, which rewrites the
// rows from the file the slot names and finishes the move), twice, and
// requires each time: the data file whole as version 1 or version 2, both
// rows naming that version with the file's size and time, no slot in use,
// MODDOCS empty; the second mount changes nothing. With the extra argument
// "two", documents 0x25 and 0x26 are rewritten at once by two threads (their
// record writes shared as they meet), and each must read as one version; a
// run whose points run out before its stop is stopped at its end.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hss/device.h"
#include "hss/mednt.h"
#include "hss/stream.h"
#include "hss/volset.h"
#include "platform/dblib.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform/home.h"
#include "platform/paths.h"
#include "platform/sync.h"
#include "tqmisc/convert.h"
#include "tqmisc/settings.h"

namespace {

constexpr DWORD kShortName = 0x25;

struct Options {
    std::string server;
    std::string database;
    bool transactions = false;
    bool two = false;  // 0x26 too, at the same time
};
Options options;

// The documents of the run; each one's rows have its number as their id.
std::vector<DWORD> Documents() {
    if (options.two) return {kShortName, kShortName + 1};
    return {kShortName};
}

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "crashsave: %s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

Uuid DocumentId(DWORD n) {
    Uuid id = Uuid::Nil();
    id.bytes[0] = static_cast<BYTE>(n);
    return id;
}

// Version v's data: its own size and bytes, so a mixture of two is neither.
std::string Content(int v) {
    std::string data(static_cast<std::size_t>(v == 1 ? 64 << 10 : 96 << 10), '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(v) * 7) & 0xFF);
    return data;
}

int VersionOf(const std::string& data) {
    for (int v : {1, 2})
        if (data == Content(v)) return v;
    return 0;
}

std::string Root() {
    return HomePath("drives/E/BVServer");
}

std::string DataPath(DWORD n) {
    DWORD a, b;
    DocumentFolderNumbers(n, &a, &b);
    char sub[40];
    std::snprintf(sub, sizeof sub, "/DOCS/%X/%X/", a, b);
    return Root() + sub + ShortNameToHex(n) + ".IMG";
}

// ---- The database ----

DBPROCESS* db = nullptr;

DBPROCESS* Db() {
    if (db) return db;
    LOGINREC* login = dblogin();
    db = dbopen(login, options.server.c_str());
    dbfreelogin(login);
    if (!db || dbuse(db, options.database.c_str()) != SUCCEED) Die("cannot open the database");
    return db;
}

void Sql(const std::string& statement) {
    DBPROCESS* p = Db();
    if (dbcmd(p, statement.c_str()) != SUCCEED || dbsqlexec(p) != SUCCEED)
        Die("statement failed: " + statement);
    while (dbresults(p) == SUCCEED)
        while (dbnextrow(p) != NO_MORE_ROWS) {
        }
}

// The cells of the first row of a query, as text; empty without a row.
std::vector<std::string> Row(const std::string& query, int columns) {
    DBPROCESS* p = Db();
    if (dbcmd(p, query.c_str()) != SUCCEED || dbsqlexec(p) != SUCCEED || dbresults(p) != SUCCEED)
        Die("query failed: " + query);
    std::vector<std::string> cells(static_cast<std::size_t>(columns));
    std::vector<std::vector<char>> buffers(cells.size(), std::vector<char>(64));
    for (int c = 0; c < columns; ++c)
        dbbind(p, c + 1, NTBSTRINGBIND, 64, reinterpret_cast<BYTE*>(buffers[c].data()));
    bool found = false;
    while (dbnextrow(p) == REG_ROW)
        if (!found) {
            found = true;
            for (int c = 0; c < columns; ++c) cells[c] = buffers[c].data();
        }
    while (dbresults(p) == SUCCEED) {
    }
    return found ? cells : std::vector<std::string>{};
}

// The one connection is shared by the committing threads, one at a time.
CRITICAL_SECTION* SqlLock() {
    static CRITICAL_SECTION* section = NewLastingCriticalSection();
    return section;
}

// Document n's and its copy's rows for one version of the data file.
void WriteRows(DWORD n, int version, std::size_t size, ULONGLONG tlm) {
    CriticalSectionGuard hold(SqlLock());
    const std::string v = std::to_string(version), t = std::to_string(tlm);
    const std::string id = std::to_string(n);
    if (options.transactions) Sql("begin transaction");
    Sql("update document set version = " + v + ", size = " + std::to_string(size) + ", tlm = " + t +
        " where id = " + id);
    Sql("update copy set version = " + v + ", tlm = " + t + " where id = " + id +
        " and volume = 'VOL001'");
    if (options.transactions) Sql("commit transaction");
}

// ---- The volume ----

class Copy : public StreamCopy {
  public:
    Copy(Volume* v, DWORD n) : volume_(v), n_(n) {}
    Volume* GetVolume() override { return volume_; }
    DWORD GetShortName() override { return n_; }

  private:
    Volume* volume_;
    DWORD n_;
};

VolumeConfig FreshRecord() {
    VolumeConfig r;
    SetVolumeConfigText(r.volumeName, sizeof r.volumeName, "VOL001");
    SetVolumeConfigText(r.volsetName, sizeof r.volsetName, "Archive");
    SetVolumeConfigText(r.rootFolder, sizeof r.rootFolder, "\\BVServer");
    r.stamp = r.stampCopy = 0x01D9000000000000ull;
    r.space.deleted = r.space.maxAllowed = r.space.maxCreates = uquad::FromQuad(1ull << 30);
    return r;
}

// VOL001 read from its record and mounted, as a start-up reads it.
struct Mounted {
    Mounted() {
        volume.SetRootFolder("\\BVServer");
        drive.SetVolume(&volume);
        BOOL invalid = TRUE;
        if (volume.ReadConfig(FALSE, &invalid, FALSE) != 0 || invalid) Die("record not readable");
        VolumeConfig r;
        volume.GetConfig(&r);
        volume.GetLedger()->Add(r.space, FALSE);
        volume.SetState(VOLUME_STATE_MOUNTED, &drive);
    }
    ~Mounted() {
        volume.FlushConfig(TRUE, nullptr);
        volume.ForgetRowChanges();  // no VOLUME row here: the rows are the test's own
        drive.SetVolume(nullptr);
    }

    VolumeSet set{"Archive"};
    Device drive{DEVICE_FIXED_DISK, nullptr, "E:", nullptr};
    MediaNT volume{"VOL001", &set, SpaceRecord{}, VOLCFG_NO_IMAGE, FILETIME{}, FALSE};
};

ULONGLONG WriteTimeOf(const std::string& path) {
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA(path.c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return 0;
    FindClose(find);
    return FileTimeToQuad(found.ftLastWriteTime);
}

// The replay of a logged rewrite: the rows rewritten from the file the slot
// names (the modify file, or the data file when the move was made), the
// move finished and the slot committed.
LONG Replay(Volume* v, const LoggedIntent& logged) noexcept {
    const std::vector<DWORD> documents = Documents();
    if (std::find(documents.begin(), documents.end(), logged.shortName) == documents.end() ||
        logged.intent != IntentWrite)
        return HSM_ERROR_GENERAL;
    Copy copy(v, logged.shortName);
    Stream s(&copy, "IMG");
    std::string modify = s.BuildPath(TRUE);
    std::string data = s.BuildPath(FALSE);
    std::string from =
        GetFileAttributesA(modify.c_str()) != INVALID_FILE_ATTRIBUTES ? modify : data;
    TranslatedPath t;
    if (TranslateNtPath(from.c_str(), &t) != ERROR_SUCCESS) return HSM_ERROR_GENERAL;
    std::ifstream in(t.path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const int version = VersionOf(bytes);
    if (version == 0) {
        std::fprintf(stderr, "crashsave: replay found %s neither version\n", from.c_str());
        return HSM_ERROR_GENERAL;
    }
    WriteRows(logged.shortName, version, bytes.size(), WriteTimeOf(from));
    if (LONG status = s.PostCommit(logged.intent)) return status;
    return v->Commit(logged.documentId);
}

// ---- The steps ----

int Prepare() {
    std::filesystem::create_directories(Root() + "/MODDOCS");
    for (DWORD n : Documents()) {
        std::filesystem::create_directories(std::filesystem::path(DataPath(n)).parent_path());
        std::ofstream(DataPath(n), std::ios::binary) << Content(1);
    }
    std::vector<BYTE> bytes(VOLCFG_BYTES);
    EncodeVolumeConfig(FreshRecord(), bytes.data());
    std::ofstream(Root() + "/BVTQVOL.CFG", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    std::string error;
    const std::string schema =
        "CREATE TABLE document (id INTEGER, version INTEGER, size INTEGER, tlm BIGINT);\n"
        "CREATE TABLE copy (id INTEGER, volume VARCHAR(32), version INTEGER, tlm BIGINT)";
    if (DbCreateDatabase(options.server, options.database, schema, &error) != ERROR_SUCCESS)
        Die("cannot make the database: " + error);
    for (DWORD n : Documents()) {
        const std::string tlm = std::to_string(WriteTimeOf(DataPath(n)));
        const std::string id = std::to_string(n);
        Sql("insert into document values (" + id + ", 1, " + std::to_string(Content(1).size()) +
            ", " + tlm + ")");
        Sql("insert into copy values (" + id + ", 'VOL001', 1, " + tlm + ")");
    }
    return 0;
}

// Document n rewritten to version 2 through every step of a commit.
void SaveOne(MediaNT* volume, DWORD n) {
    Copy copy(volume, n);
    Stream s(&copy, "IMG");
    std::string path;
    if (s.Open(STREAM_MODE_WRITE, nullptr, &path) != 0) Die("Stream::Open");
    const std::string data = Content(2);
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    if (h == INVALID_HANDLE_VALUE ||
        !WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) ||
        written != data.size() || !CloseHandle(h))
        Die("writing the modify file: error " + std::to_string(GetLastError()));
    if (s.Close(STREAM_MODE_WRITE, nullptr) != 0) Die("Stream::Close");
    uquad oldSize, newSize;
    FILETIME tla, tlm;
    if (s.PreCommit(&oldSize, &newSize, &tla, &tlm) != 0) Die("Stream::PreCommit");
    const DWORD oldAllocated = (64 << 10), newAllocated = (96 << 10);
    if (volume->PreCommit(IntentWrite, DocumentId(n), n, oldSize, newSize, oldAllocated,
                          newAllocated, tlm, tla, 0) != 0)
        Die("MediaNT::PreCommit");
    if (volume->FlushConfig(FALSE, nullptr) != 0) Die("MediaNT::FlushConfig");
    WriteRows(n, 2, data.size(), FileTimeToQuad(tlm));
    if (s.PostCommit(IntentWrite) != 0) Die("Stream::PostCommit");
    if (volume->Commit(DocumentId(n)) != 0) Die("MediaNT::Commit");
}

int Save() {
    if (DWORD e = InstallCrashPointsFromEnvironment())
        Die("crash mode not installed: " + std::to_string(e));
    {
        Mounted m;
        std::vector<std::thread> committers;
        for (DWORD n : Documents()) committers.emplace_back([&m, n] { SaveOne(&m.volume, n); });
        for (std::thread& t : committers) t.join();
    }
    // Two threads meet differently from run to run, so a run may pass fewer
    // points than the counted one: it stops at its end instead.
    const char* mode = std::getenv("TESSARD_CRASH_MODE");
    if (options.two && mode && std::strcmp(mode, "count") != 0) kill(getpid(), SIGKILL);
    return 0;
}

// What one mount found: the version and the rows' cells; empty failure
// when sound.
struct Found {
    std::string failure;
    int version = 0;
    std::vector<std::string> document, copyRow;
    ULONGLONG tlm = 0;
};

Found MountAndLook(DWORD n) {
    Found f;
    {
        Mounted m;
        SetLogReplayFunction(Replay);
        if (LONG status = m.volume.RecoverLog()) {
            f.failure = "RecoverLog gave " + std::to_string(status);
            return f;
        }
        SetLogReplayFunction(nullptr);
    }
    std::ifstream cfg(Root() + "/BVTQVOL.CFG", std::ios::binary);
    std::vector<BYTE> bytes(VOLCFG_BYTES);
    cfg.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    VolumeConfig r;
    DecodeVolumeConfig(bytes.data(), &r);
    for (const IntentSlot& slot : r.slots)
        if (slot.intent != IntentNone) f.failure = "a slot is still in use";
    if (r.openIntents != 0) f.failure = "the record counts open intents";
    for (const auto& e : std::filesystem::directory_iterator(Root() + "/MODDOCS"))
        f.failure = "MODDOCS holds " + e.path().filename().string();
    std::ifstream in(DataPath(n), std::ios::binary);
    if (!in) {
        f.failure = "the data file is lost";
        return f;
    }
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    f.version = VersionOf(data);
    if (f.version == 0)
        f.failure = "the data file is neither version (" + std::to_string(data.size()) + " bytes)";
    f.tlm = WriteTimeOf(DataPath(n));
    const std::string id = std::to_string(n);
    f.document = Row("select version, size, tlm from document where id = " + id, 3);
    f.copyRow = Row("select version, tlm from copy where id = " + id + " and volume = 'VOL001'", 2);
    const std::vector<std::string> document = {std::to_string(f.version),
                                               std::to_string(data.size()), std::to_string(f.tlm)};
    const std::vector<std::string> copyRow = {std::to_string(f.version), std::to_string(f.tlm)};
    if (f.failure.empty() && f.document != document)
        f.failure = "the document row does not match version " + std::to_string(f.version);
    if (f.failure.empty() && f.copyRow != copyRow)
        f.failure = "the copy row does not match version " + std::to_string(f.version);
    return f;
}

int Check() {
    // The first mount recovers; the second must find what the first left.
    std::vector<Found> first, second;
    for (DWORD n : Documents()) {
        first.push_back(MountAndLook(n));
        if (!first.back().failure.empty()) Die(ShortNameToHex(n) + ": " + first.back().failure);
    }
    for (DWORD n : Documents()) {
        second.push_back(MountAndLook(n));
        if (!second.back().failure.empty())
            Die(ShortNameToHex(n) + ": second mount: " + second.back().failure);
    }
    for (std::size_t i = 0; i < first.size(); ++i) {
        if (second[i].version != first[i].version || second[i].tlm != first[i].tlm ||
            second[i].document != first[i].document || second[i].copyRow != first[i].copyRow)
            Die("the second mount changed what the first left");
        std::printf("version %d\n", first[i].version);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) Die("usage: crashsave prepare|run|check SERVER DATABASE yes|no");
    const std::string step = argv[1];
    options.server = argv[2];
    options.database = argv[3];
    options.transactions = std::strcmp(argv[4], "yes") == 0;
    options.two = argc > 5 && std::strcmp(argv[5], "two") == 0;
    SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
    int rc = 2;
    if (step == "prepare")
        rc = Prepare();
    else if (step == "run")
        rc = Save();
    else if (step == "check")
        rc = Check();
    else
        Die("unknown step " + step);
    if (db) dbclose(db);
    return rc;
}
