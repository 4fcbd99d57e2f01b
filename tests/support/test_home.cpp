#include "support/test_home.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

TestHome::TestHome() {
    char templ[] = "/tmp/tsh.XXXXXX";
    const char* dir = mkdtemp(templ);
    if (!dir) throw std::runtime_error("mkdtemp failed");
    path_ = dir;
    setenv("TESSARD_HOME", path_.c_str(), 1);
}

TestHome::~TestHome() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    unsetenv("TESSARD_HOME");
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
