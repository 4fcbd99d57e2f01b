// Feeds REGEDIT4 text to the file reader, as tqreg import does with a file
// from anywhere. No input may crash it; whatever it accepts must write back
// as lines it reads again to the same steps.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/regfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<RegFileStep> steps;
    std::string error;
    if (!ParseRegFile(text, &steps, &error)) return 0;
    // Write the created keys and set values back and read them again.
    std::string again = std::string(kRegFileHeader) + "\r\n\r\n";
    std::vector<RegFileStep> kept;
    for (const auto& step : steps) {
        if (step.kind == RegFileStep::kCreateKey) {
            if (!FormatRegFileKey(step.key, &again, &error)) return 0;
            kept.push_back(step);
        } else if (step.kind == RegFileStep::kSetValue) {
            if (!FormatRegFileValue(step.value, &again, &error)) return 0;
            kept.push_back(step);
        }
    }
    std::vector<RegFileStep> reread;
    if (!ParseRegFile(again, &reread, &error) || reread.size() != kept.size()) std::abort();
    for (size_t i = 0; i < kept.size(); ++i) {
        const auto& a = kept[i];
        const auto& b = reread[i];
        if (a.kind != b.kind || a.value.name != b.value.name || a.value.type != b.value.type ||
            a.value.data != b.value.data) {
            std::abort();
        }
    }
    return 0;
}
