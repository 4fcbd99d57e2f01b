// An agent's progress rows from 1 with only the named columns, each row's
// cells joined by TAB and ended by CR LF: comparable whatever order the
// agent wrote its columns in.
#pragma once

#include <initializer_list>
#include <string>

#include "agent/tqagent.h"

inline std::string ProgressRows(Agent* agent, std::initializer_list<const char*> columns) {
    PropertyTable& p = agent->Properties();
    std::string out;
    for (DWORD row = 1; row < p.GetRowCount(); ++row) {
        bool first = true;
        for (const char* c : columns) {
            if (!first) out += '\t';
            first = false;
            const char* v = p.GetValue(c, row);
            out += v ? v : "";
        }
        out += "\r\n";
    }
    return out;
}
