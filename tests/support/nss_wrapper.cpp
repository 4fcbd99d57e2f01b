#include "support/nss_wrapper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/test_home.h"

extern char** environ;

namespace {
constexpr const char* kChildMarker = "TESSARD_NSS_WRAPPED";
}  // namespace

bool RunUnderNssWrapper(const std::vector<NssUser>& users, const std::vector<NssGroup>& groups) {
    if (std::getenv(kChildMarker)) return true;
    const char* home = std::getenv("TESSARD_HOME");
    if (!home) {
        ADD_FAILURE() << "RunUnderNssWrapper needs a TestHome";
        return false;
    }
    std::string dir = home;
    {
        std::ofstream pw(dir + "/nss_passwd"), gr(dir + "/nss_group");
        for (const auto& u : users)
            pw << u.name << ":x:" << u.uid << ':' << u.gid << ':' << u.gecos
               << ":/nonexistent:/bin/false\n";
        for (const auto& g : groups) {
            gr << g.name << ":x:" << g.gid << ':';
            for (size_t i = 0; i < g.members.size(); ++i) gr << (i ? "," : "") << g.members[i];
            gr << '\n';
        }
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();

    // The wrapper resolves libc's lock calls itself, so ThreadSanitizer sees
    // its mutexes unlocked that it never saw locked: not ours to report.
    std::ofstream(dir + "/nss_tsan.supp") << "mutex:libnss_wrapper.so\n";
    std::vector<std::string> env;
    std::string asan = "ASAN_OPTIONS=", tsan = "TSAN_OPTIONS=";
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        if (kv.rfind("ASAN_OPTIONS=", 0) == 0) {
            asan = kv + ":";
            continue;
        }
        if (kv.rfind("TSAN_OPTIONS=", 0) == 0) {
            tsan = kv + ":";
            continue;
        }
        if (kv.rfind("LD_PRELOAD=", 0) == 0 || kv.rfind("NSS_WRAPPER_", 0) == 0) continue;
        env.push_back(kv);
    }
    env.push_back("LD_PRELOAD=libnss_wrapper.so");
    env.push_back("NSS_WRAPPER_PASSWD=" + dir + "/nss_passwd");
    env.push_back("NSS_WRAPPER_GROUP=" + dir + "/nss_group");
    // A sanitizer runtime must come first; the preloaded wrapper is allowed ahead.
    env.push_back(asan + "verify_asan_link_order=0");
    env.push_back(tsan + "suppressions=" + dir + "/nss_tsan.supp");
    // The wrapper opens libc with RTLD_DEEPBIND, which sanitizer runtimes refuse.
    env.push_back("NSS_WRAPPER_DISABLE_DEEPBIND=1");
    env.push_back(std::string(kChildMarker) + "=1");
    std::vector<char*> envp;
    for (auto& kv : env) envp.push_back(kv.data());
    envp.push_back(nullptr);

    std::string self = "/proc/self/exe", out = dir + "/nss_child.out";
    std::vector<char*> argv = {self.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid;
    int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start the wrapped child: " << rc;
        return false;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::string text = Slurp(out);
    bool ran = text.find("[  PASSED  ] 1 test") != std::string::npos;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && ran)
        << "the case failed under libnss-wrapper:\n"
        << text;
    return false;
}
