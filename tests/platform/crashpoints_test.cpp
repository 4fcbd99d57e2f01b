// The crash mode of the fault seam, in a second process (tqcrashops): which
// calls are points, the stop before point k, and what a power loss puts back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/dblib.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "support/program_runner.h"
#include "support/test_home.h"

namespace {

class CrashPoints : public HomeTest {
  protected:
    void SetUp() override {
        dir_ = home_ / "work";
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        for (const char* name :
             {"TESSARD_CRASH_MODE", "TESSARD_CRASH_AT", "TESSARD_CRASH_KEEP", "TESSARD_CRASH_LIST"})
            unsetenv(name);
    }

    // Runs the steps under a mode ("count", "stop", "power") stopping at k.
    ProgramResult Run(const char* mode, DWORD k, const std::vector<std::string>& steps) {
        setenv("TESSARD_CRASH_MODE", mode, 1);
        setenv("TESSARD_CRASH_AT", std::to_string(k).c_str(), 1);
        setenv("TESSARD_CRASH_KEEP", (home_ / "keep").c_str(), 1);
        setenv("TESSARD_CRASH_LIST", (home_ / "points").c_str(), 1);
        std::filesystem::remove(home_ / "points");
        return RunProgram("tqcrashops", steps);
    }

    // The calls of the points passed, in order ("file create", ...).
    std::vector<std::string> Calls() {
        std::vector<std::string> calls;
        std::ifstream in(home_ / "points");
        for (std::string line; std::getline(in, line);) {
            // "<k> <word> <word> <subject>"
            const std::size_t a = line.find(' ');
            const std::size_t b = line.find(' ', a + 1);
            const std::size_t c = line.find(' ', b + 1);
            calls.push_back(line.substr(a + 1, c - a - 1));
        }
        return calls;
    }

    std::string P(const std::string& leaf) const { return dir_ + "/" + leaf; }
    // A file's text, or "<none>".
    std::string Text(const std::string& leaf) const {
        if (!std::filesystem::exists(P(leaf))) return "<none>";
        return Slurp(P(leaf));
    }
    void Put(const std::string& leaf, const std::string& text) { std::ofstream(P(leaf)) << text; }

    std::string dir_;
};

TEST_F(CrashPoints, EveryMutatingCallIsOnePointAndReadsAreNone) {
    Put("old", "old");
    const ProgramResult r =
        Run("count", 0,
            {"read",   P("old"), "write",  P("a"),     "A",      "flushed", P("b"),   "B",
             "rename", P("a"),   P("c"),   "renamewt", P("b"),   P("old"),  "delete", P("c"),
             "mkdir",  P("d"),   "mkdirs", P("e/f"),   "folder", dir_});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> expected = {
        "file create",   "file write",   "file create",   "file write",   "file flush",
        "file rename",   "file rename",  "folder flush",  "file delete",  "folder create",
        "folder create", "folder flush", "folder create", "folder flush", "folder flush"};
    EXPECT_EQ(Calls(), expected);
    EXPECT_EQ(Text("old"), "B");
}

TEST_F(CrashPoints, ProcessStopsBeforeTheChosenPoint) {
    Put("doc", "old");
    // Points: create, write, flush, rename, folder flush.
    const std::vector<std::string> steps = {"flushed",  P("tmp"), "new",
                                            "renamewt", P("tmp"), P("doc")};
    struct Case {
        DWORD k;
        const char* doc;
        const char* tmp;
    } cases[] = {{1, "old", "<none>"}, {2, "old", ""}, {4, "old", "new"}, {5, "new", "<none>"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.k);
        Put("doc", "old");
        std::filesystem::remove(P("tmp"));
        const ProgramResult r = Run("stop", c.k, steps);
        EXPECT_EQ(r.exitCode, -1) << "killed, not ended: " << r.err;
        EXPECT_NE(r.err.find("stopped before point " + std::to_string(c.k)), std::string::npos)
            << r.err;
        EXPECT_EQ(Text("doc"), c.doc);
        EXPECT_EQ(Text("tmp"), c.tmp);
    }
    // Past the last point the run ends normally.
    Put("doc", "old");
    EXPECT_EQ(Run("stop", 6, steps).exitCode, 0);
    EXPECT_EQ(Text("doc"), "new");
}

TEST_F(CrashPoints, PowerLossPutsBackWhatWasNotFlushed) {
    struct Case {
        const char* name;
        std::vector<std::string> steps;  // {DIR} stands for the work folder
        const char* doc;                 // what "doc" holds afterwards
        const char* other;               // and "other"
    } cases[] = {
        // Data written over an old file without a flush: the old data.
        {"unflushed write", {"write", "{DIR}/doc", "new", "read", "{DIR}/doc"}, "old", "<none>"},
        // A new file flushed but its name never flushed: gone.
        {"new name unflushed",
         {"flushed", "{DIR}/other", "x", "read", "{DIR}/other"},
         "old",
         "<none>"},
        {"new name flushed", {"flushed", "{DIR}/other", "x", "folder", "{DIR}"}, "old", "x"},
        // A new file whose name is flushed but not its data: there, empty.
        {"data unflushed", {"write", "{DIR}/other", "x", "folder", "{DIR}"}, "old", ""},
        // Rename over without the folder flushed: the old file is back.
        {"rename unflushed",
         {"flushed", "{DIR}/other", "new", "folder", "{DIR}", "rename", "{DIR}/other", "{DIR}/doc",
          "read", "{DIR}/doc"},
         "old",
         "new"},
        {"rename written through",
         {"flushed", "{DIR}/other", "new", "folder", "{DIR}", "renamewt", "{DIR}/other",
          "{DIR}/doc", "read", "{DIR}/doc"},
         "new",
         "<none>"},
        // A deletion not flushed: the file is back, whole.
        {"delete unflushed", {"delete", "{DIR}/doc", "read", "{DIR}/old2"}, "old", "<none>"},
        {"delete flushed",
         {"delete", "{DIR}/doc", "folder", "{DIR}", "read", "{DIR}/old2"},
         "<none>",
         "<none>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir_);
        std::filesystem::remove_all(home_ / "keep");
        std::filesystem::create_directories(dir_);
        Put("doc", "old");
        Put("old2", "kept");
        std::vector<std::string> steps;
        for (std::string s : c.steps) {
            if (s.rfind("{DIR}", 0) == 0) s = dir_ + s.substr(5);
            steps.push_back(s);
        }
        // Count the steps' points, then lose power before one more step
        // appended: everything the steps did that was not flushed is lost.
        ASSERT_EQ(Run("count", 0, steps).exitCode, 0);
        const DWORD points = static_cast<DWORD>(Calls().size());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        Put("doc", "old");
        Put("old2", "kept");
        steps.insert(steps.end(), {"mkdir", home_ / "stop"});
        const ProgramResult stopped = Run("power", points + 1, steps);
        EXPECT_EQ(stopped.exitCode, -1) << stopped.err;
        EXPECT_EQ(Text("doc"), c.doc);
        EXPECT_EQ(Text("other"), c.other);
        EXPECT_EQ(Text("old2"), "kept");
    }
}

TEST_F(CrashPoints, PowerLossUndoesFoldersMadeWithoutTheirParentFlushed) {
    std::filesystem::create_directories(P("side"));
    // Points: side\lost made; kept made, its parent flushed; inner made, its
    // parent flushed; then the stop before "stop" is made.
    const ProgramResult r =
        Run("power", 6, {"mkdir", P("side/lost"), "mkdirs", P("kept/inner"), "mkdir", P("stop")});
    EXPECT_EQ(r.exitCode, -1) << r.err;
    EXPECT_FALSE(std::filesystem::exists(P("side/lost")));
    EXPECT_TRUE(std::filesystem::is_directory(P("kept/inner")));
    EXPECT_FALSE(std::filesystem::exists(P("stop")));
}

TEST_F(CrashPoints, DatabaseWritesAndCommitsArePointsAndCommitsSurvive) {
    std::string error;
    ASSERT_EQ(DbCreateDatabase("", "crash", "CREATE TABLE t (id INTEGER)", &error), ERROR_SUCCESS)
        << error;
    const std::vector<std::string> steps = {"db",  "crash",
                                            "sql", "select count(*) from t",
                                            "sql", "insert into t values (1)",
                                            "sql", "begin transaction",
                                            "sql", "insert into t values (2)",
                                            "sql", "commit transaction",
                                            "sql", "begin transaction",
                                            "sql", "insert into t values (3)",
                                            "sql", "commit transaction"};
    ASSERT_EQ(Run("count", 0, steps).exitCode, 0);
    const std::vector<std::string> expected = {"database statement", "database statement",
                                               "database commit", "database statement",
                                               "database commit"};
    EXPECT_EQ(Calls(), expected);
    auto ids = [&] {
        const ProgramResult q = RunPeer("sqlite3", {home_ / "db/crash.db", "select id from t"});
        return q.out;
    };
    EXPECT_EQ(ids(), "1\n2\n3\n");
    // Power lost before the second commit: the first transaction stays, the
    // open one is gone.
    ASSERT_EQ(RunPeer("sqlite3", {home_ / "db/crash.db", "delete from t"}).exitCode, 0);
    EXPECT_EQ(Run("power", 5, steps).exitCode, -1);
    EXPECT_EQ(ids(), "1\n2\n");
}

TEST(CrashPointsInstall, PlansThatCannotRunAreRefused) {
    CrashPlan plan;
    EXPECT_EQ(InstallCrashPoints(plan), ERROR_INVALID_PARAMETER);
    plan.mode = CrashMode::ProcessStop;
    EXPECT_EQ(InstallCrashPoints(plan), ERROR_INVALID_PARAMETER);  // no stop point
    plan.mode = CrashMode::PowerLoss;
    plan.stopAt = 3;
    EXPECT_EQ(InstallCrashPoints(plan), ERROR_INVALID_PARAMETER);  // no keep folder
    struct Env {
        const char* mode;
        const char* at;
    } bad[] = {{"sometimes", "1"}, {"stop", "0"}, {"stop", "x"}, {"power", "12"}};
    for (const Env& e : bad) {
        SCOPED_TRACE(e.mode);
        setenv("TESSARD_CRASH_MODE", e.mode, 1);
        setenv("TESSARD_CRASH_AT", e.at, 1);
        EXPECT_EQ(InstallCrashPointsFromEnvironment(), ERROR_INVALID_PARAMETER);
    }
    unsetenv("TESSARD_CRASH_MODE");
    EXPECT_EQ(InstallCrashPointsFromEnvironment(), ERROR_SUCCESS);  // nothing asked
    EXPECT_EQ(CrashPointsPassed(), 0u);
    plan = CrashPlan{};
    plan.mode = CrashMode::Count;
    ASSERT_EQ(InstallCrashPoints(plan), ERROR_SUCCESS);
    EXPECT_EQ(InstallCrashPoints(plan), ERROR_ALREADY_EXISTS);
}

}  // namespace
