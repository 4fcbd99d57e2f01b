// Runs a built program as a second process for the platform tests: argument
// vector in (no shell), exit code and captured output back.
#pragma once

#include <string>
#include <vector>

struct ProgramResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs ProgramPath(program) with args, feeding input on its standard input.
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& input = "");

// Runs any program found on PATH (an outside peer such as sqlite3).
ProgramResult RunPeer(const std::string& program, const std::vector<std::string>& args);
