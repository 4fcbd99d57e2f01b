/*
 * Builds the connection string from a cluster directory kept on the first line of a file, and
 * names and drops databases by process.
 */
#include "support/pg_cluster.h"

#include <unistd.h>

#include <fstream>

#include "platform/dblib.h"

std::string PgClusterConnInfo() {
    std::ifstream in(TESSARD_PG_CLUSTER_FILE);
    std::string dir;
    if (!std::getline(in, dir) || dir.empty()) return "";
    return "host=" + dir + " user=postgres";
}

std::string PgTestDatabaseName(const std::string& stem) {
    return stem + "_" + std::to_string(getpid());
}

void PgDropTestDatabases(const std::string& server, const std::vector<std::string>& names) {
    LOGINREC* login = dblogin();
    DBPROCESS* p = dbopen(login, server.c_str());
    dbfreelogin(login);
    if (!p) return;
    for (const std::string& n : names) {
        // The quotes matter because PostgreSQL folds unquoted names to lower case.
        std::string sql = "DROP DATABASE IF EXISTS \"" + n + "\"";
        dbcmd(p, sql.c_str());
        dbsqlexec(p);
        // Results are drained before the connection takes its next command.
        while (dbresults(p) == SUCCEED) {
        }
    }
    dbclose(p);
}
