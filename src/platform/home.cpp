/*
 * Works out the home folder's path from the environment and creates the folder tree below it.
 * HomePath and EnsureHome ask TessardHome for the path on each call and nothing is cached, so a
 * changed environment takes effect at the next call.
 */
#include "platform/home.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "platform/errors.h"

namespace {

constexpr size_t kMaxComputerName = 15;

const char* const kHomeFolders[] = {"eventlog", "log", "pipe", "drives", "media"};
// The owner's alone: the machine key, and the embedded databases.
const char* const kPrivateFolders[] = {"secrets", "db"};

// A folder that is already there counts as success but keeps its mode; a file or other non-folder
// of that name gives ERROR_PATH_NOT_FOUND.
DWORD MakeFolder(const std::string& path, mode_t mode) {
    if (mkdir(path.c_str(), mode) == 0 || errno == EEXIST) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) return SetLastErrorFromErrno();
        if (!S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
        return ERROR_SUCCESS;
    }
    return SetLastErrorFromErrno();
}

DWORD MakeFolders(const std::string& path, mode_t mode) {
    // Starts at 1 so that the leading slash does not yield an empty path: "/var/lib/tessard" makes
    // "/var", "/var/lib" and then the whole path, with the caller's mode on the last alone.
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] == '/') {
            DWORD e = MakeFolder(path.substr(0, i), 0755);
            if (e != ERROR_SUCCESS) return e;
        }
    }
    return MakeFolder(path, mode);
}

}  // namespace

std::string TessardHome() {
    std::string home;
    if (const char* env = std::getenv("TESSARD_HOME"); env && *env) {
        home = env;
    } else if (geteuid() == 0) {
        home = "/var/lib/tessard";
    } else {
        const char* user_home = std::getenv("HOME");
        if (!user_home || !*user_home) {
            const passwd* pw = getpwuid(geteuid());
            user_home = pw ? pw->pw_dir : "/tmp";
        }
        home = std::string(user_home) + "/.local/share/tessard";
    }
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return home;
}

std::string HomePath(const std::string& relative) {
    return TessardHome() + "/" + relative;
}

DWORD EnsureHome() {
    const std::string home = TessardHome();
    DWORD e = MakeFolders(home, 0755);
    if (e != ERROR_SUCCESS) return e;
    for (const char* folder : kHomeFolders) {
        e = MakeFolder(home + "/" + folder, 0755);
        if (e != ERROR_SUCCESS) return e;
    }
    for (const char* folder : kPrivateFolders) {
        const std::string path = home + "/" + folder;
        e = MakeFolder(path, 0700);
        if (e != ERROR_SUCCESS) return e;
        // One made earlier with a looser mode is tightened.
        if (chmod(path.c_str(), 0700) != 0) return SetLastErrorFromErrno();
    }
    return ERROR_SUCCESS;
}

std::string ComputerName() {
    char host[256] = {};
    // The size leaves out the last byte, which stays zero and ends the name even when gethostname
    // cuts a long one.
    if (gethostname(host, sizeof host - 1) != 0 || !host[0]) return "LOCALHOST";
    std::string name;
    // "build-server-north.example.org" gives "BUILD-SERVER-NO".
    for (const char* p = host; *p && *p != '.' && name.size() < kMaxComputerName; ++p) {
        name += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    }
    return name;
}
