// The PostgreSQL cluster of the test run (the pgcluster CTest fixture): its
// connection string, and a database per test case made and dropped with it.
#pragma once

#include <string>
#include <vector>

// "host=DIR user=postgres", or empty when the run has no cluster (the test
// then skips).
std::string PgClusterConnInfo();

// A database name unique to this process, for one test case.
std::string PgTestDatabaseName(const std::string& stem);

// Drops the test databases made on a cluster (a missing one is no error).
void PgDropTestDatabases(const std::string& server, const std::vector<std::string>& names);
