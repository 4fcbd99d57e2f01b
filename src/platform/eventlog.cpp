/*
 * Turns each reported event into one line of JSON, built fully in memory, then appends it to a
 * shared file and passes a plain-text form to syslog. RegisterEventSourceA wraps the source name
 * in an EventSource behind a handle; ReportEventA looks that handle up and takes the name from it,
 * and DeregisterEventSource closes it. The text helpers escape and format, while AppendLine does
 * the file work and hands back a Win32 code. The file's result alone decides whether a report
 * succeeds.
 */
#include "platform/eventlog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/errors.h"
#include "platform/home.h"

namespace {

// What an event source handle stands for. The name is const, so threads reporting through one
// handle can read it without a lock.
class EventSource : public KernelObject {
  public:
    explicit EventSource(std::string name) : name(std::move(name)) {}
    const std::string name;
};

bool EqualNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// Walks the text one sequence at a time: the lead byte gives the number of continuation bytes,
// each of which must have the form 10xxxxxx. Stray continuation bytes, C0, C1 and anything above
// F4 cannot lead a sequence.
bool ValidUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t extra;
        if (c < 0x80) {
            extra = 0;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
        } else {
            return false;
        }
        // The sequence must fit in what is left: with 2 bytes remaining, a lead byte that needs 2
        // more fails here, before the loop below reads past the text.
        if (s.size() - i <= extra) return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += extra + 1;
    }
    return true;
}

// A JSON string. Text that is not UTF-8 is taken as Latin-1, so the line
// stays valid JSON whatever code page the caller wrote in.
std::string JsonString(const std::string& s) {
    const bool utf8 = ValidUtf8(s);
    std::string out = "\"";
    char buf[8];
    for (char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || (c >= 0x80 && !utf8) || c == 0x7F) {
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

std::string TimeText() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    gmtime_r(&ts.tv_sec, &tm);
    char buf[96];
    // tm_year counts from 1900 and tm_mon from 0. The division drops the rest of the millisecond,
    // so 7999999 ns gives .007.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  ts.tv_nsec / 1000000);
    return buf;
}

// Types are compared as whole values, not as bit flags: success, information, audit success and
// any unlisted or combined value get LOG_INFO.
int SyslogPriority(WORD type) {
    switch (type) {
        case EVENTLOG_ERROR_TYPE:
        case EVENTLOG_AUDIT_FAILURE:
            return LOG_ERR;
        case EVENTLOG_WARNING_TYPE:
            return LOG_WARNING;
        default:
            return LOG_INFO;
    }
}

// Returns the error as a Win32 code and leaves the last error for the caller to set. Each call
// opens its own descriptor, and flock locks belong to the open file, so threads of one process
// exclude each other as well as other processes.
DWORD AppendLine(const std::string& line) {
    const std::string folder = HomePath("eventlog");
    // The result is ignored because the folder usually exists already; a folder that could not be
    // made shows up as a failing open.
    mkdir(folder.c_str(), 0755);
    const std::string path = folder + "/Application.jsonl";
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Win32FromErrno(errno);
    // One write of the whole line under an exclusive lock: readers in other
    // processes never see half a record, and long records never interleave.
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    DWORD result = ERROR_SUCCESS;
    size_t done = 0;
    // write may take only part of the line, so the loop goes on from the first unwritten byte. The
    // lock is held across all the pieces, and O_APPEND puts each one at the end of the file.
    while (done < line.size()) {
        ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result = Win32FromErrno(errno);
            break;
        }
        done += static_cast<size_t>(n);
    }
    flock(fd, LOCK_UN);
    close(fd);
    return result;
}

}  // namespace

HANDLE RegisterEventSourceA(LPCSTR server, LPCSTR source) {
    if (!source || !*source) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (server && *server) {
        std::string name = server;
        // rfind from position 0 tests for a prefix only: "\\SRV1" becomes "SRV1", which is then
        // compared with this computer's name in any case. A lone "." also means this computer.
        if (name.rfind("\\\\", 0) == 0) name = name.substr(2);
        if (!EqualNoCase(name, ComputerName()) && name != ".") {
            SetLastError(ERROR_BAD_NETPATH);
            return nullptr;
        }
    }
    return RegisterHandle(std::make_shared<EventSource>(source));
}

BOOL ReportEventA(HANDLE source, WORD type, WORD category, DWORD event_id, void*, WORD num_strings,
                  DWORD data_size, LPCSTR* strings, LPVOID raw_data) {
    auto es = LookupHandleAs<EventSource>(source);
    if (!es) return FALSE;
    // Null arrays are accepted as long as their counts are 0.
    if ((num_strings && !strings) || (data_size && !raw_data)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string line = "{\"time\":\"" + TimeText() + "\",\"source\":" + JsonString(es->name) +
                       ",\"type\":" + std::to_string(type) +
                       ",\"category\":" + std::to_string(category) +
                       ",\"id\":" + std::to_string(event_id) +
                       ",\"pid\":" + std::to_string(getpid()) + ",\"strings\":[";
    // The same strings joined with spaces for syslog, without JSON escapes.
    std::string message;
    for (WORD i = 0; i < num_strings; ++i) {
        // A null entry becomes an empty string, so later strings keep their positions: "a", null,
        // "b" is recorded as ["a","","b"].
        const char* s = strings[i] ? strings[i] : "";
        if (i) {
            line += ",";
            message += " ";
        }
        line += JsonString(s);
        message += s;
    }
    line += "]";
    if (data_size) {
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        const auto* bytes = static_cast<const unsigned char*>(raw_data);
        for (DWORD i = 0; i < data_size; ++i) {
            // High half first, two digits a byte: 0x3F becomes "3f".
            hex += digits[bytes[i] >> 4];
            hex += digits[bytes[i] & 15];
        }
        line += ",\"data\":\"" + hex + "\"";
    }
    line += "}\n";
    // The result is kept until after the syslog call, which runs even when the append failed;
    // setting the last error at the end keeps syslog from overwriting it.
    DWORD e = AppendLine(line);
    // syslog may have no daemon behind it; the file is the record that counts.
    syslog(LOG_USER | SyslogPriority(type), "%s: [%u] %s", es->name.c_str(),
           static_cast<unsigned>(event_id), message.c_str());
    if (e != ERROR_SUCCESS) {
        SetLastError(e);
        return FALSE;
    }
    return TRUE;
}

BOOL DeregisterEventSource(HANDLE source) {
    // The typed lookup comes first so that a handle to another kind of object is refused rather
    // than closed.
    if (!LookupHandleAs<EventSource>(source)) return FALSE;
    return CloseHandle(source);
}
