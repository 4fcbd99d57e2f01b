#include "support/pg_cluster.h"

#include <unistd.h>

#include <fstream>

std::string PgClusterConnInfo() {
    std::ifstream in(TESSARD_PG_CLUSTER_FILE);
    std::string dir;
    if (!std::getline(in, dir) || dir.empty()) return "";
    return "host=" + dir + " user=postgres";
}

std::string PgTestDatabaseName(const std::string& stem) {
    return stem + "_" + std::to_string(getpid());
}
