// The crash-point harness of the save-path tests. An operation is a test
// program of three steps, each run as its own process with a home of the
// run's own as TESSARD_HOME and the arguments
//   PROGRAM <step> <server> <database> <yes|no> EXTRA...
// (server: empty for the embedded database, else the PostgreSQL connection
// string; database: the run's database, which prepare makes; yes or no:
// UseTransactions):
//   prepare  makes the state before the operation (no crash mode);
//   run      the operation, with crash mode installed from the environment
//            (InstallCrashPointsFromEnvironment, platform/faults.h);
//   check    starts as the server would (mounts, recovers), checks what it
//            finds, and exits 0 when it is sound, else prints why and exits
//            non-zero.
// The harness runs the operation once whole to count its points (the check
// must pass), then once per point k stopped there as a killed process and
// once as a power loss, each followed by the check.
#pragma once

#include <string>
#include <vector>

struct CrashSuite {
    std::string operation;  // for the line: "save", "create", ...
    std::string program;    // a test program built in this tree
    bool useTransactions = false;
    // Empty: the embedded database; else the PostgreSQL connection string
    // (each run's database is made by prepare and dropped afterwards).
    std::string pgServer;
    std::vector<std::string> extra;  // after the four fixed arguments
    unsigned parallel = 4;           // runs at once
};

struct CrashOutcome {
    unsigned points = 0;     // the points of the whole run
    unsigned exercised = 0;  // runs stopped at a point (two per point)
    unsigned failed = 0;     // of those, the ones whose check failed
    // One text per failure: the point's line, the mode, and what the check
    // (or the run) said. The whole run's failure comes first when it failed.
    std::vector<std::string> failures;
    // "crash points: <operation> UseTransactions=<no|yes> <Sqlite|Postgres>:
    // <n> exercised, <f> failed"
    std::string line;
};

// Runs the suite and prints its line on standard output. A whole run that
// fails (its run or its check) gives no points and one failure.
CrashOutcome RunCrashSuite(const CrashSuite& suite);
