// Runs file and database calls in crash mode (installed from the
// environment: TESSARD_CRASH_MODE and the rest, see platform/faults.h), one
// step per argument group, for the crash-mode tests:
//   write PATH TEXT       a new or truncated file with TEXT, not flushed
//   flushed PATH TEXT     the same, then its data flushed
//   rename FROM TO        replacing TO, not written through
//   renamewt FROM TO      replacing TO, both folders flushed
//   delete PATH
//   mkdir PATH            CreateDirectoryA
//   mkdirs PATH           SHCreateDirectoryExA (the parent flushed)
//   folder PATH           FlushFolder
//   read PATH             opens and reads (no point)
//   db NAME               opens the embedded database NAME for the sql steps
//   sql STATEMENT         one statement on it
// Exits 0 after the last step, 2 for bad arguments, 3 for a failed step.
#include <cstdio>
#include <string>

#include "platform/dblib.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/files.h"

namespace {

int Failed(const std::string& step) {
    std::fprintf(stderr, "tqcrashops: %s failed: %lu\n", step.c_str(),
                 static_cast<unsigned long>(GetLastError()));
    return 3;
}

bool WriteText(const std::string& path, const std::string& text, bool flush) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
              written == text.size() && (!flush || FlushFileBuffers(h));
    return CloseHandle(h) && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (DWORD e = InstallCrashPointsFromEnvironment()) {
        std::fprintf(stderr, "tqcrashops: crash mode not installed: %lu\n",
                     static_cast<unsigned long>(e));
        return 2;
    }
    DBPROCESS* db = nullptr;
    for (int i = 1; i < argc;) {
        const std::string step = argv[i];
        auto arg = [&](int n) { return std::string(argv[i + n]); };
        auto needs = [&](int n) { return i + n < argc; };
        if ((step == "write" || step == "flushed") && needs(2)) {
            if (!WriteText(arg(1), arg(2), step == "flushed")) return Failed(step);
            i += 3;
        } else if ((step == "rename" || step == "renamewt") && needs(2)) {
            DWORD flags = MOVEFILE_REPLACE_EXISTING;
            if (step == "renamewt") flags |= MOVEFILE_WRITE_THROUGH;
            if (!MoveFileExA(arg(1).c_str(), arg(2).c_str(), flags)) return Failed(step);
            i += 3;
        } else if (step == "delete" && needs(1)) {
            if (!DeleteFileA(arg(1).c_str())) return Failed(step);
            i += 2;
        } else if (step == "mkdir" && needs(1)) {
            if (!CreateDirectoryA(arg(1).c_str(), nullptr)) return Failed(step);
            i += 2;
        } else if (step == "mkdirs" && needs(1)) {
            if (SHCreateDirectoryExA(nullptr, arg(1).c_str(), nullptr) != ERROR_SUCCESS)
                return Failed(step);
            i += 2;
        } else if (step == "folder" && needs(1)) {
            if (!FlushFolder(arg(1).c_str())) return Failed(step);
            i += 2;
        } else if (step == "read" && needs(1)) {
            HANDLE h = CreateFileA(arg(1).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
            char buffer[64];
            DWORD got = 0;
            if (h == INVALID_HANDLE_VALUE || !ReadFile(h, buffer, sizeof buffer, &got, nullptr))
                return Failed(step);
            CloseHandle(h);
            i += 2;
        } else if (step == "db" && needs(1)) {
            LOGINREC* login = dblogin();
            db = dbopen(login, "");
            dbfreelogin(login);
            if (!db || dbuse(db, arg(1).c_str()) != SUCCEED) return Failed(step);
            i += 2;
        } else if (step == "sql" && needs(1) && db) {
            if (dbcmd(db, arg(1).c_str()) != SUCCEED || dbsqlexec(db) != SUCCEED)
                return Failed(step);
            while (dbresults(db) == SUCCEED)
                while (dbnextrow(db) != NO_MORE_ROWS) {
                }
            i += 2;
        } else {
            std::fprintf(stderr, "tqcrashops: bad step %s\n", step.c_str());
            return 2;
        }
    }
    if (db) dbclose(db);
    return 0;
}
