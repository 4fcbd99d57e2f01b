// The statistics words of the HSM block (block 6 of the statistics pipe)
// as an outside peer reads them: through the tqpipe program.
#pragma once

#include <string>

#include "platform/nttypes.h"
#include "support/program_runner.h"

struct HsmWords {
    DWORD cleans = 0, faults = 0, deletes = 0, passports = 0, maxPassports = 0, groomState = 0;
    bool ok = false;
};

inline HsmWords ReadHsmWords() {
    HsmWords w;
    ProgramResult r = RunProgram("tqpipe", {"call", "\\\\.\\pipe\\bvtqCtrl", "0600"});
    if (r.exitCode != 0) return w;
    // The status word, then the block's words, each 8 hex digits of a
    // little-endian 32-bit value.
    auto word = [&](int index) -> DWORD {
        const size_t at = 8 + static_cast<size_t>(index) * 8;
        if (r.out.size() < at + 8) return 0xFFFFFFFFu;
        DWORD v = 0;
        for (int b = 3; b >= 0; --b)
            v = (v << 8) | static_cast<DWORD>(std::stoul(r.out.substr(at + b * 2, 2), nullptr, 16));
        return v;
    };
    w.cleans = word(0);
    w.faults = word(1);
    w.deletes = word(2);
    w.passports = word(4);
    w.maxPassports = word(5);
    w.groomState = word(8);
    w.ok = r.out.size() >= 8 + 9 * 8;
    return w;
}
