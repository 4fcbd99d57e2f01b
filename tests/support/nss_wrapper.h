// Runs a test case's body in a child process whose account database is a pair
// of libnss-wrapper files (preloaded), so account tests never depend on the
// host's users and groups. Tests using it carry the `peer` label.
#pragma once

#include <string>
#include <vector>

struct NssUser {
    std::string name;
    unsigned uid;
    unsigned gid;
    std::string gecos;
};

struct NssGroup {
    std::string name;
    unsigned gid;
    std::vector<std::string> members;
};

// In the parent: writes the files into the current TESSARD_HOME, runs this
// same test case in a child under libnss-wrapper, records the child's result
// as this test's, and returns false. In the child: returns true at once.
bool RunUnderNssWrapper(const std::vector<NssUser>& users, const std::vector<NssGroup>& groups);

// The body runs only in the child.
#define NSS_CHILD_ONLY(users, groups) \
    if (!RunUnderNssWrapper(users, groups)) return
