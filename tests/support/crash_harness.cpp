/*
 * Drives a test program through its crash points and gathers the failures into one outcome.
 * RunCrashSuite first calls Exercise for a whole run, whose points file decides the list of jobs;
 * worker threads then take jobs from a shared counter and call Exercise for each. Exercise runs
 * prepare, run and check as separate processes through Step, with a home and database of its own,
 * so parallel runs do not meet. A failed run keeps its home, and the base folder goes only when
 * nothing failed.
 */
#include "support/crash_harness.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/pg_cluster.h"
#include "support/program_runner.h"

namespace {

struct Run {
    std::string home;
    std::string database;
};

// A fresh home below the base for run `tag`, and its database name.
Run MakeRun(const CrashSuite& suite, const std::string& base, const std::string& tag) {
    Run r;
    r.home = base + "/" + tag;
    std::filesystem::remove_all(r.home);
    std::filesystem::create_directories(r.home);
    // Runs share one PostgreSQL server, so the tag makes the name differ between them; with the
    // embedded database a fixed name is used.
    r.database = suite.pgServer.empty() ? "crash" : PgTestDatabaseName("crash_" + tag);
    return r;
}

ProgramResult Step(const CrashSuite& suite, const Run& run, const char* step,
                   std::vector<std::string> environment) {
    std::vector<std::string> args = {step, suite.pgServer, run.database,
                                     suite.useTransactions ? "yes" : "no"};
    args.insert(args.end(), suite.extra.begin(), suite.extra.end());
    // The vector is this function's own copy, so the caller's environment stays unchanged.
    environment.push_back("TESSARD_HOME=" + run.home);
    return RunProgramWithEnvironment(suite.program, args, environment);
}

std::string Said(const ProgramResult& r) {
    std::string text = r.out + r.err;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// One whole run (mode "count") or one run stopped at point k; empty when
// sound, else what went wrong.
std::string Exercise(const CrashSuite& suite, const std::string& base, const std::string& mode,
                     unsigned k) {
    // For example count_0, stop_3 or power_3. It is unique within a suite and names the home, the
    // database and the points file.
    const std::string tag = mode + "_" + std::to_string(k);
    const Run run = MakeRun(suite, base, tag);
    std::string failure;
    const ProgramResult prepared = Step(suite, run, "prepare", {});
    if (prepared.exitCode != 0) {
        failure = "prepare failed (" + std::to_string(prepared.exitCode) + "): " + Said(prepared);
    } else {
        // The points file lies beside the home, not in it: base/count_0.points survives the
        // removal of base/count_0 below and is read by RunCrashSuite.
        std::vector<std::string> env = {"TESSARD_CRASH_MODE=" + mode,
                                        "TESSARD_CRASH_AT=" + std::to_string(k),
                                        "TESSARD_CRASH_KEEP=" + run.home + "/crash-keep",
                                        "TESSARD_CRASH_LIST=" + base + "/" + tag + ".points"};
        const ProgramResult ran = Step(suite, run, "run", env);
        const bool whole = mode == "count";
        if (whole && ran.exitCode != 0) {
            failure = "the whole run failed (" + std::to_string(ran.exitCode) + "): " + Said(ran);
        } else if (!whole && ran.exitCode != -1) {
            failure = "the run did not stop at the point (exit " + std::to_string(ran.exitCode) +
                      "): " + Said(ran);
        } else {
            // No crash settings are passed, so the check itself is not stopped at a point.
            const ProgramResult checked = Step(suite, run, "check", {});
            if (checked.exitCode != 0)
                failure =
                    "check failed (" + std::to_string(checked.exitCode) + "): " + Said(checked);
        }
    }
    // The database is dropped even after a failure, while the home is then left in place.
    if (!suite.pgServer.empty()) PgDropTestDatabases(suite.pgServer, {run.database});
    if (failure.empty()) std::filesystem::remove_all(run.home);
    return failure;
}

}  // namespace

CrashOutcome RunCrashSuite(const CrashSuite& suite) {
    CrashOutcome outcome;
    // The process id, transaction setting and backend keep suites that run side by side apart, as
    // in crashpoints-save-1234-yes-sqlite.
    const std::string base = std::filesystem::temp_directory_path().string() + "/crashpoints-" +
                             suite.operation + "-" + std::to_string(getpid()) +
                             (suite.useTransactions ? "-yes" : "-no") +
                             (suite.pgServer.empty() ? "-sqlite" : "-pg");
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    const std::string backend = suite.pgServer.empty() ? "Sqlite" : "Postgres";

    std::vector<std::string> points;
    // A failure here leaves points empty, so no jobs follow and the outcome shows 0 exercised, 1
    // failed.
    if (std::string whole = Exercise(suite, base, "count", 0); !whole.empty()) {
        outcome.failures.push_back(whole);
        outcome.failed = 1;
    } else {
        std::ifstream in(base + "/count_0.points");
        for (std::string line; std::getline(in, line);) points.push_back(line);
    }
    outcome.points = static_cast<unsigned>(points.size());

    // Every point in both modes, a few runs at a time.
    struct Job {
        unsigned k;
        const char* mode;
    };
    std::vector<Job> jobs;
    // Points count from 1, so point k is line k - 1 of the list. Three points give six jobs.
    for (unsigned k = 1; k <= outcome.points; ++k) {
        jobs.push_back({k, "stop"});
        jobs.push_back({k, "power"});
    }
    // Sized before the workers start and never resized; a worker writes only the slot of its own
    // job, so no lock is needed.
    std::vector<std::string> results(jobs.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    // A parallel value of 0 still gets one worker.
    for (unsigned w = 0; w < std::max(1u, suite.parallel); ++w)
        workers.emplace_back([&] {
            // fetch_add gives out an index once. With 6 jobs and 4 workers, indexes 0 to 5 are
            // worked on and 6 to 9 end the threads.
            for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();)
                results[i] = Exercise(suite, base, jobs[i].mode, jobs[i].k);
        });
    for (std::thread& t : workers) t.join();
    // Read after the joins and in job order, so failures are listed by point whichever run
    // finished first.
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        ++outcome.exercised;
        if (results[i].empty()) continue;
        ++outcome.failed;
        outcome.failures.push_back(
            std::string(jobs[i].mode == std::string("stop") ? "process stop" : "power loss") +
            " before point " + points[jobs[i].k - 1] + ": " + results[i]);
    }
    if (outcome.failures.empty()) std::filesystem::remove_all(base);
    outcome.line = "crash points: " + suite.operation +
                   " UseTransactions=" + (suite.useTransactions ? "yes" : "no") + " " + backend +
                   ": " + std::to_string(outcome.exercised) + " exercised, " +
                   std::to_string(outcome.failed) + " failed";
    std::printf("%s\n", outcome.line.c_str());
    std::fflush(stdout);
    return outcome;
}
