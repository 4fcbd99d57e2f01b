#include "support/test_home.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// A death test in the threadsafe style runs the test again in a new process,
// which makes its own home and then dies without running destructors. Each
// home therefore names itself in its parent's list, and a home removes the
// homes listed in it before itself.
constexpr char kParentVariable[] = "TESSARD_TEST_HOME_PARENT";
constexpr char kChildList[] = "/.child-homes";

void RemoveListedHomes(const std::string& home) {
    std::ifstream list(home + kChildList);
    std::string child;
    std::error_code ec;
    while (std::getline(list, child))
        if (child.rfind("/tmp/tsh.", 0) == 0) std::filesystem::remove_all(child, ec);
}

}  // namespace

TestHome::TestHome() {
    char templ[] = "/tmp/tsh.XXXXXX";
    const char* dir = mkdtemp(templ);
    if (!dir) throw std::runtime_error("mkdtemp failed");
    path_ = dir;
    if (const char* parent = std::getenv(kParentVariable)) {
        parent_ = parent;
        hadParent_ = true;
        std::ofstream(parent_ + kChildList, std::ios::app) << path_ << '\n';
    }
    setenv("TESSARD_HOME", path_.c_str(), 1);
    setenv(kParentVariable, path_.c_str(), 1);
}

TestHome::~TestHome() {
    RemoveListedHomes(path_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    unsetenv("TESSARD_HOME");
    if (hadParent_)
        setenv(kParentVariable, parent_.c_str(), 1);
    else
        unsetenv(kParentVariable);
}

std::string ProgramPath(const std::string& name) {
    return std::string(TESSARD_BIN_DIR) + "/" + name;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
