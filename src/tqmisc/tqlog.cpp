#include "tqmisc/tqlog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"
#include "platform/home.h"
#include "platform/process.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"

namespace {

const char* const kBanner[] = {
    "***            Belvorane Tessard Server internal circular log.        ***",
    "***   Any manual alterations may cause this file to become corrupted. ***",
    "***   The following line contains the record number and time stamp    ***",
    "***                 of the last log entry written.                    ***",
};
constexpr size_t kBannerLine = 73;
constexpr size_t kHeaderEnd = 896;  // CR LF CR LF from here to 900

std::string Header() {
    std::string h;
    for (const char* line : kBanner) {
        h.append(line, kBannerLine);
        h += "\r\n";
    }
    h.resize(kHeaderEnd, ' ');
    h += "\r\n\r\n";
    return h;
}

// The record's text, cut so that it fits its 900 bytes with the closing CR LF.
std::string Record(const ErrorRecord& r, DWORD thread_id) {
    char head[512];
    std::snprintf(head, sizeof head, "%s(%x/%x) %s(%s) %s(%d)\r\n      ", r.threadName,
                  static_cast<unsigned>(thread_id), static_cast<unsigned>(r.object), r.time, r.date,
                  r.file, static_cast<int>(r.line));
    std::string text = head;
    const size_t body = kLogRecordSize - 2;
    text.append(r.text, strnlen(r.text, sizeof r.text));
    if (text.size() > body) text.resize(body);
    text.resize(body, ' ');
    text += "\r\n";
    return text;
}

BOOL WriteAt(HANDLE h, DWORD offset, const std::string& data) {
    OVERLAPPED at{};
    at.Offset = offset;
    DWORD written;
    return WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, &at);
}

}  // namespace

std::string TqLogFileName(const std::string& image_path) {
    std::string name = image_path;
    const size_t cut = name.find_last_of("\\/");
    if (cut != std::string::npos) name = name.substr(cut + 1);
    // NT's program names end in ".EXE"; a Linux name often has no extension,
    // and cutting three characters off it would leave a mangled name.
    if (name.size() >= 4 && name[name.size() - 4] == '.' &&
        name.find('.', name.size() - 3) == std::string::npos) {
        return name.substr(0, name.size() - 3) + "LOG";
    }
    return name + ".LOG";
}

std::string TqLogPath() {
    std::string image = Settings::Service::ImagePath.GetText();
    if (image.empty()) {
        // The program's own path does not change while it runs.
        static const std::string module = ModulePath();
        image = module;
    }
    return HomePath("log/" + TqLogFileName(image));
}

void TqLogWrite(const std::string& path, const ErrorRecord& record, DWORD thread_id) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // The folder is made with the first report, not asked for at each.
        CreateDirectoryA(HomePath("log").c_str(), nullptr);
        h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0,
                        nullptr);
    }
    if (h == INVALID_HANDLE_VALUE) return;
    DWORD n = 0;
    LARGE_INTEGER size{};
    GetFileSizeEx(h, &size);
    if (size.QuadPart >= kLogRecordSize) {
        char field[9] = {};
        OVERLAPPED at{};
        at.Offset = kLogNumberOffset;
        DWORD got = 0;
        ReadFile(h, field, 8, &got, &at);
        field[got < 8 ? got : 8] = '\0';
        char* end = nullptr;
        const long value = std::strtol(field, &end, 10);
        // A field altered by hand (not a number, or out of range) starts over.
        const bool number = end != field && (*end == '\0' || *end == ' ');
        n = number && value >= 0 && value < static_cast<long>(kLogRecords)
                ? static_cast<DWORD>(value)
                : 0;
    } else if (!WriteAt(h, 0, Header())) {
        CloseHandle(h);
        return;
    }
    if (WriteAt(h, kLogRecordSize * (n + 1), Record(record, thread_id))) {
        char field[64];
        std::snprintf(field, sizeof field, "%8d  %.8s", static_cast<int>(n + 1), record.time);
        std::string number = field;
        number.resize(kLogNumberSize, ' ');
        WriteAt(h, kLogNumberOffset, number);
    }
    CloseHandle(h);
}
