/*
 * Runs the current test case a second time in a child of the same binary, with the account files
 * and libnss_wrapper.so supplied through the child's environment. A marker variable tells the two
 * passes apart: the child finds it and goes on into the test body, while the parent waits and
 * turns the child's exit code and output into its own expectation.
 */
#include "support/nss_wrapper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/program_runner.h"
#include "support/test_home.h"

extern char** environ;

namespace {
constexpr const char* kChildMarker = "TESSARD_NSS_WRAPPED";
}  // namespace

bool RunUnderNssWrapper(const std::vector<NssUser>& users, const std::vector<NssGroup>& groups) {
    // This test comes before all other work, since a child that went past it would start a child
    // of its own, and so on.
    if (std::getenv(kChildMarker)) return true;
    const char* home = std::getenv("TESSARD_HOME");
    if (!home) {
        ADD_FAILURE() << "RunUnderNssWrapper needs a TestHome";
        return false;
    }
    std::string dir = home;
    {
        // The inner block closes both files, and so flushes them, before the child can read them.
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
    // Suite S and case C give --gtest_filter=S.C, so the child runs this case alone.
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
        // Options already set are kept in front and joined with a colon; the merged entry is
        // pushed once below.
        if (kv.rfind("ASAN_OPTIONS=", 0) == 0) {
            asan = kv + ":";
            continue;
        }
        if (kv.rfind("TSAN_OPTIONS=", 0) == 0) {
            tsan = kv + ":";
            continue;
        }
        // Dropped so that the values pushed below are the only ones of their names.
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

    const std::string out = dir + "/nss_child.out";
    ChildOptions options;
    options.outFile = out;
    options.truncate = true;
    options.errToOut = true;
    options.environment = env;
    ChildProcess child({"/proc/self/exe", filter}, options);
    if (!child.Started()) {
        ADD_FAILURE() << "cannot start the wrapped child";
        return false;
    }
    const int exitCode = child.Wait();
    std::string text = Slurp(out);
    // An exit code of 0 is not enough: a filter that matches nothing, or a skipped case, also
    // exits with 0 but reports no passed test.
    bool ran = text.find("[  PASSED  ] 1 test") != std::string::npos;
    EXPECT_TRUE(exitCode == 0 && ran)
        << "the case failed under libnss-wrapper:\n"
        << text;
    // False even after a success, because the parent's body would run against the host's accounts.
    return false;
}
