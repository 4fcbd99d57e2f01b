// tqdb: makes and checks the server's databases and manages the backup
// devices of the emulated catalog.
//   tqdb create NAME [--backend sqlite|pg] [--server CONNSTR]
//   tqdb check NAME [--server CONNSTR]
//   tqdb device add NAME PATH
//   tqdb device list
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dblib.h"
#include "tqmisc/tqstring.h"
#include "tqqe/qeschema.h"

namespace {

// Returns the exit code 1, so callers can return its result directly. Failures of the database or
// device calls give 2 instead.
int Usage(const char* why) {
    std::fprintf(stderr,
                 "tqdb: %s\n"
                 "usage: tqdb create NAME [--backend sqlite|pg] [--server CONNSTR]\n"
                 "       tqdb check NAME [--server CONNSTR]\n"
                 "       tqdb device add NAME PATH\n"
                 "       tqdb device list\n",
                 why);
    return 1;
}

struct Options {
    std::string name;
    std::string backend;
    std::string server;
    // Kept apart from the text so that an empty --server value still counts as given; Create then
    // refuses it for either backend.
    bool hasServer = false;
};

// Reads options and the name in any order, starting at `from`, and leaves the error text in `why`.
// A repeated option keeps its last value, while a second name is an error.
bool ParseOptions(int argc, char** argv, int from, Options* o, std::string* why) {
    for (int i = from; i < argc; ++i) {
        std::string a = argv[i];
        // Tested before the value is fetched, so argv[++i] below stays within the arguments. The
        // value is taken as it stands, even when it begins with a dash.
        if ((a == "--backend" || a == "--server") && i + 1 >= argc) {
            *why = a + " needs a value";
            return false;
        }
        if (a == "--backend")
            o->backend = argv[++i];
        else if (a == "--server")
            o->server = argv[++i], o->hasServer = true;
        else if (!a.empty() && a[0] == '-')
            return *why = "unknown option " + a, false;
        else if (o->name.empty())
            o->name = a;
        else
            return *why = "unexpected argument " + a, false;
    }
    // Also catches a name given as an empty argument, which leaves o->name empty.
    if (o->name.empty()) return *why = "a database name is needed", false;
    return true;
}

int Create(const Options& o) {
    // Without --backend the presence of --server decides: `create X` means sqlite, `create X
    // --server S` means pg. The checks below then refuse combinations that contradict each other.
    std::string backend = o.backend.empty() ? (o.hasServer ? "pg" : "sqlite") : o.backend;
    if (backend != "sqlite" && backend != "pg") return Usage("the backend is sqlite or pg");
    if (backend == "pg" && o.server.empty())
        return Usage("the pg backend needs --server with a connection string");
    if (backend == "sqlite" && o.hasServer)
        return Usage("the sqlite backend lives under TESSARD_HOME and takes no --server");
    CQString schema;
    qeAppendSchema(backend == "pg" ? QeDialect::Postgres : QeDialect::Sqlite, schema);
    std::string error;
    // The server text is empty for sqlite. The schema was built in the dialect of the same
    // backend, so the two choices must stay in step.
    DWORD rc = DbCreateDatabase(backend == "pg" ? o.server : "", o.name, schema.GetText(), &error);
    if (rc != 0) {
        std::fprintf(stderr, "tqdb: cannot create %s: %s (error %lu)\n", o.name.c_str(),
                     error.c_str(), static_cast<unsigned long>(rc));
        return 2;
    }
    std::printf("created database %s (%s, version %s)\n", o.name.c_str(), backend.c_str(),
                QE_SCHEMA_VERSION);
    return 0;
}

int Check(const Options& o) {
    // --backend is refused rather than ignored; the server text alone, empty when not given, goes
    // to the check.
    if (!o.backend.empty()) return Usage("check takes no --backend");
    std::string version, error;
    DWORD rc = DbCheckDatabase(o.server, o.name, &version, &error);
    if (rc != 0) {
        std::fprintf(stderr, "tqdb: %s fails its check: %s (error %lu)\n", o.name.c_str(),
                     error.c_str(), static_cast<unsigned long>(rc));
        return 2;
    }
    // The versions must match exactly as text, so a newer database is refused just like an older
    // one.
    if (version != QE_SCHEMA_VERSION) {
        std::fprintf(stderr, "tqdb: %s holds version %s, the server needs %s\n", o.name.c_str(),
                     version.c_str(), QE_SCHEMA_VERSION);
        return 2;
    }
    std::printf("%s is sound (version %s)\n", o.name.c_str(), version.c_str());
    return 0;
}

int Device(int argc, char** argv) {
    // The counts include the program name and the word device: list has 3 arguments, add has 5.
    // Anything else falls through to the usage text.
    if (argc == 3 && std::strcmp(argv[2], "list") == 0) {
        std::vector<DbBackupDevice> devices;
        DbListBackupDevices(&devices);
        // One line per device with tabs between name, path and kind; with no devices nothing is
        // printed and the result is still 0.
        for (const DbBackupDevice& d : devices)
            std::printf("%s\t%s\t%s\n", d.name.c_str(), d.path.c_str(),
                        d.controllerType == 5 ? "tape" : "disk");
        return 0;
    }
    if (argc == 5 && std::strcmp(argv[2], "add") == 0) {
        DWORD rc = DbAddBackupDevice(argv[3], argv[4]);
        if (rc == 0) return std::printf("added backup device %s\n", argv[3]), 0;
        // Turns the known error codes into a reason; the number itself is printed as well, so an
        // unlisted code can still be told apart.
        const char* why = rc == 183   ? "a device of that name exists"
                          : rc == 123 ? "the name takes letters, digits and _ only"
                          : rc == 87  ? "the name is 1 to 30 characters and the path absolute"
                                      : "the registry refused it";
        std::fprintf(stderr, "tqdb: cannot add device %s: %s (error %lu)\n", argv[3], why,
                     static_cast<unsigned long>(rc));
        return 2;
    }
    return Usage("device add NAME PATH, or device list");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage("a command is needed");
    std::string command = argv[1];
    // Handled before ParseOptions, which accepts one name only and would reject the words list or
    // add together with further arguments.
    if (command == "device") return Device(argc, argv);
    if (command != "create" && command != "check")
        return Usage(("unknown command " + command).c_str());
    Options o;
    std::string why;
    // Parsing starts at argument 2, after the program name and the command.
    if (!ParseOptions(argc, argv, 2, &o, &why)) return Usage(why.c_str());
    return command == "create" ? Create(o) : Check(o);
}
