/*
 * Turns status numbers into text and carries error records to the event log, the log file and the
 * trace streams. ErrorSet fills a record with the message, the wording of the status, the place
 * and the time; ErrorReport sends it out and, for a fatal report, ends the process. Each thread
 * has its own record from ErrorThreadRecord, while ErrorControl, the trace options and the event
 * source name are shared and guarded by locks or atomics where they change at run time. Naming a
 * thread loads the debug settings on first use and carries out command bits found in the trace
 * options.
 */
#include "tqmisc/tqerror.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/crt.h"
#include "platform/errors.h"
#include "platform/eventlog.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/scm.h"
#include "tqmisc/lockrank.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqlog.h"
#include "tqmisc/tqmem.h"

namespace {

struct StatusText {
    LONG status;
    const char* text;
};

struct MessageText {
    DWORD id;
    const char* text;
};

// The server's string table, built from the status lists, and its message
// table (the report message and 104 sense conditions), every text as the
// server has always written it.
#define TQ_STATUS_TEXT(name, number, text) {name, text},
// TqStringText searches from the top, so where two rows share a number the earlier one wins.
constexpr StatusText kStringTable[] = {
    {0, "No Error"},
    TQ_STATUSES(TQ_STATUS_TEXT) HSM_STATUSES(TQ_STATUS_TEXT) QE_STATUSES(TQ_STATUS_TEXT)};
#undef TQ_STATUS_TEXT

// Texts may hold \r\n breaks and the insert %1!s!. TqMessageText returns them as they stand;
// ErrorStatusText flattens the breaks but fills no insert.
constexpr MessageText kMessageTable[] = {
    {0xC0001001u, "%1!s!"},
    {0xC1010000u, "Error recovery was invoked and completed successfully."},
    {0xC1020401u,
     "The device is in the process of becoming ready, usually after a power cycle or\r\nafter "
     "changing from offline to online."},
    {0xC1020402u, "The device is not ready;  it must be initialized or configured first."},
    {0xC1020403u,
     "The device is not ready, manual intervention required.  Either the device is\r\ncurrently "
     "off-line, or it needs servicing."},
    {0xC1023000u, "Incompatible media was found in the import/export element."},
    {0xC1023E00u, "The device has not self-configured yet."},
    {0xC102802Cu, "Import door is open."},
    {0xC1028100u, "NVRAM checksum failed, initialize element status."},
    {0xC102C200u,
     "An interlock switch has been activated.  This is usually caused by the removal\r\nof a side "
     "or rear panel, or by the activation of a key switch.  The interlock\r\nmust be deactivated "
     "in order to use the device."},
    {0xC1040800u, "Logical unit communications failure."},
    {0xC1040801u, "Logical unit communications time-out."},
    {0xC1040802u, "Logical unit communications parity error."},
    {0xC1041501u, "A mechanical positioning error occurred while moving the transport."},
    {0xC1041580u, "A mechanical limit was hit while moving the transport."},
    {0xC1041581u, "An unknown mechanical error occurred while moving the transport."},
    {0xC1041584u, "The transport could not find the specified position while moving."},
    {0xC1041590u, "Servo error."},
    {0xC1044000u, "Diagnostic failure (RAM/ROM/EPROM)"},
    {0xC1044080u, "Diagnostic failure"},
    {0xC10440C0u, "Diagnostic failure (battery)"},
    {0xC10440C1u, "Diagnostic failure (motor controller)"},
    {0xC10440C2u, "Diagnostic failure (SCSI controller)"},
    {0xC10440C3u, "Diagnostic failure (sensor)"},
    {0xC10440C5u, "Diagnostic failure (motor)"},
    {0xC1044200u, "Power-on self-test failure"},
    {0xC1044300u, "Message parity error"},
    {0xC1044400u, "Internal target failure"},
    {0xC10444C0u, "Pulse motor interrupt timeout"},
    {0xC1044500u, "Select timeout"},
    {0xC1044700u, "SCSI parity error"},
    {0xC1044800u, "Initiator detected error"},
    {0xC1044900u, "Invalid message"},
    {0xC1044B00u, "Data phase error"},
    {0xC1045300u, "Unable to load the medium into the drive."},
    {0xC1045380u, "Unable to eject the medium from the drive."},
    {0xC10453C0u, "The transport was unable to get the medium from an element."},
    {0xC10453C1u, "The transport was unable to set the medium into an element."},
    {0xC1048010u, "Device has not been set up"},
    {0xC1048011u, "SCSI Processor not responding"},
    {0xC1048012u, "Park failure"},
    {0xC1048014u, "Side panel(s) removed"},
    {0xC1048017u, "Lift cable failure"},
    {0xC1048018u, "Sensor cable failure"},
    {0xC1048019u, "Auxiliary cable failure"},
    {0xC104801Au, "Drive not installed"},
    {0xC1048020u, "Pick failure"},
    {0xC1048021u, "Store failure"},
    {0xC1048024u, "Drive load failure"},
    {0xC1048025u, "Drive unload failure"},
    {0xC1048026u, "Eject failure"},
    {0xC1048028u, "Drive inquiry failure"},
    {0xC1048029u, "SCSI terminator power is low"},
    {0xC104802Au, "Incompatible drive types"},
    {0xC104802Bu, "Cannot export cartridge"},
    {0xC104802Eu, "Device is not initialized"},
    {0xC1048031u, "Lift home failure"},
    {0xC1048032u, "Liftposition failure"},
    {0xC1048033u, "Cartridge protruding from slot or drive"},
    {0xC1048035u, "Flip failure"},
    {0xC1048036u, "Flip timeout"},
    {0xC1048037u, "Flip align failure"},
    {0xC1048038u, "Flip not aligned"},
    {0xC104803Au, "Slider home failure"},
    {0xC104803Bu, "Slider position failure"},
    {0xC104803Cu, "Slider half failure"},
    {0xC104803Du, "Slider load failure"},
    {0xC104803Eu, "Slider unload failure"},
    {0xC104803Fu, "Slider misposition"},
    {0xC1048041u, "Engage fingers failure"},
    {0xC1048042u, "Open fingers failure"},
    {0xC1048044u, "Transport element not at drive"},
    {0xC1051A00u, "Invalid parameter list length"},
    {0xC1052000u, "Invalid command"},
    {0xC1052101u, "Invalid element address"},
    {0xC1052200u, "Unsupported command"},
    {0xC1052400u, "Invalid field in command"},
    {0xC1052500u, "Invalid logical unit"},
    {0xC1052600u, "Invalid field in parameter list"},
    {0xC1052601u, "Invalid parameter (code page not supported)"},
    {0xC1052C00u, "Command sequence error"},
    {0xC1053900u, "The specified parameters cannot be saved."},
    {0xC1053B0Du, "Destination element is already full"},
    {0xC1053B0Eu, "Source element is empty"},
    {0xC1053D00u, "Invalid identify message"},
    {0xC1055302u, "Medium removal has been prevented by the initiator."},
    {0xC1058100u,
     "The command could not be executed because there was medium present in the drive."},
    {0xC1058400u, "Host serial number mismatch"},
    {0xC1062900u, "Power-on, Reset, or Bus Device Reset occurred"},
    {0xC1062A00u, "Log parameters have been changed by another initiator."},
    {0xC1062A01u, "Mode parameters have been changed by another initiator."},
    {0xC1062A80u, "The device has changed from off-line to on-line."},
    {0xC1065B01u, "Threshold condition met."},
    {0xC1065B02u, "The cumulative value of a log parameter has reached its maximum."},
    {0xC10B0000u, "A command was aborted;  no additional error data to report."},
    {0xC10B4300u, "Initiator has rejected a message sent to it by the device."},
    {0xC10B4500u, "Reselect timeout"},
    {0xC10B4700u, "Parity error"},
    {0xC10B4800u, "Initiator detected error"},
    {0xC10B4900u, "Invalid message received"},
    {0xC10B4B00u, "Bus protocol error - data phase error"},
    {0xC10B4E00u, "Bus protocol error - second command sent early"},
    {0xC10B5A01u,
     "The medium was not removed from the import/export element within the specified\r\ntimeout "
     "period."},
    {0xC10B5A80u,
     "The medium was not inserted into the import/export element within the specified\r\ntimeout "
     "period."},
    {0xC10B5A82u,
     "The command cannot be executed because there is medium in the import export\r\nelement."},
};

// Debug values and their numbers; each table ends with its default.
const RegEnumEntry kTimestampTable[] = {{"print", 0}, {"suppress", 1}, {nullptr, 1}};
// The number becomes crashMode, on which Crash switches. "true", "derefNull" and "false" share 0,
// which is also the default, so "false" does not turn the crash off.
const RegEnumEntry kCrashTable[] = {{"true", 0},       {"derefNull", 0}, {"false", 0},
                                    {"DebugBreak", 1}, {"abort", 2},     {nullptr, 0}};
const RegEnumEntry kTraceTable[] = {{"Disabled", 2}, {"Enabled", 0}, {"Both", 1}, {nullptr, 2}};

// The two possible trace targets. SetUpControl points ErrorControl at them and stores the handle
// of the second once its file is open.
TraceStream stderr_stream{true, nullptr};
TraceStream file_stream{false, nullptr};

// Threads still running at exit may report: the sections are never deleted.
CRITICAL_SECTION* SourceLock() {
    static CRITICAL_SECTION* section = NewLastingCriticalSection();
    return section;
}

std::string& EventSourceName() {
    // Never deleted either, so a thread that reports during exit still finds the name. Callers
    // hold SourceLock while they use the reference.
    static auto* name = new std::string("BelvoraneImaging");
    return *name;
}

// Appends at most what keeps `buffer` within size - 1 characters.
void AppendCut(char* buffer, size_t size, const char* text) {
    // The size must be at least 1, since size - 1 would wrap. With size 8, "abcde" in the buffer
    // and "wxyz" to add, have is 5 and room is 2: "wx" is copied and the terminator lands on the
    // last byte.
    const size_t have = strnlen(buffer, size - 1);
    const size_t room = size - 1 - have;
    const size_t n = strnlen(text, room);
    std::memcpy(buffer + have, text, n);
    buffer[have + n] = '\0';
}

// The text may be the buffer itself (a record's own text set again).
void CopyCut(char* buffer, size_t size, const char* text) {
    // A null text leaves the buffer empty.
    const std::string copy = text ? text : "";
    buffer[0] = '\0';
    AppendCut(buffer, size, copy.c_str());
}

bool EqualNoCase(const char* a, const char* b) {
    return _stricmp(a, b) == 0;
}

// Runs at set-up and again whenever a thread names itself, so a changed registry value takes
// effect without a restart.
void ReadTraceOptions() {
    TraceOptions.store(Settings::Debug::TraceOptions.GetNumber());
}

// Two threads naming themselves first at once set up only once.
CRITICAL_SECTION* SetupLock() {
    static CRITICAL_SECTION* section = NewLastingCriticalSection();
    return section;
}

void SetUpControl() {
    CriticalSectionGuard guard(SetupLock());
    // ErrorSetThreadName tests this flag without the lock, so the test is repeated here for a
    // thread that waited while another did the set-up.
    if (ErrorControl.initialised) return;
    ReadTraceOptions();
    ErrorControl.suppressTimestamps =
        static_cast<int>(Settings::Debug::traceTimestamp.GetEnum(kTimestampTable));
    ErrorControl.crashMode =
        static_cast<int>(Settings::Debug::dereferenceOnCrash.GetEnum(kCrashTable));
    ErrorControl.traceMode = static_cast<int>(Settings::Debug::DebugTrace.GetEnum(kTraceTable));
    if (ErrorControl.traceMode != kTraceDisabled) {
        // "Both" means standard error beside the main stream chosen below.
        if (ErrorControl.traceMode == kTraceBoth) ErrorControl.secondTraceStream = &stderr_stream;
        const std::string file = Settings::Debug::TraceFile.GetText();
        // Standard error is the fallback: it stays the main stream when the setting names it or
        // the file cannot be opened.
        ErrorControl.traceStream = &stderr_stream;
        if (!EqualNoCase(file.c_str(), "stderr")) {
            // Append access without general write access puts each write at the end of the file,
            // and OPEN_ALWAYS keeps what earlier runs wrote. Sharing lets other processes read or
            // write the file meanwhile.
            HANDLE h =
                CreateFileA(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, 0, nullptr);
            if (h != INVALID_HANDLE_VALUE) {
                file_stream.file = h;
                ErrorControl.traceStream = &file_stream;
            }
        }
        // With "Both" and no usable file, the two pointers name the same stream; dropping the
        // second keeps each line from being printed twice.
        if (ErrorControl.secondTraceStream == ErrorControl.traceStream) {
            ErrorControl.secondTraceStream = nullptr;
        }
    }
    // Set last: set any earlier, it would let another thread pass the unlocked test and go on with
    // half-filled modes and streams.
    ErrorControl.initialised = 1;
}

// Trace files are written straight through, so lines survive a crash.
void WriteTrace(TraceStream* stream, const std::string& line) {
    // The second stream is null unless tracing goes to two places, so ErrorReport can pass both
    // without a test.
    if (!stream) return;
    if (stream->isStderr) {
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    } else {
        DWORD written;
        WriteFile(stream->file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }
}

std::string Format(const char* format, va_list args) {
    va_list copy;
    // The first vsnprintf only measures, and it uses up the list it is given; the copy keeps args
    // fresh for the second pass.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return "";
    // One extra character makes room for the terminator vsnprintf writes; the resize below takes
    // it off again.
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(n));
    return out;
}

// Tells whether the trace step of ErrorReport will itself print to standard error. If so, the
// early console message of a fatal report is left out, as the reason would appear twice.
bool TraceReachesStderr(DWORD flags) {
    if (!(flags & ERR_TRACE)) return false;
    for (const TraceStream* stream :
         {ErrorControl.traceStream.load(), ErrorControl.secondTraceStream.load()})
        if (stream && stream->isStderr) return true;
    return false;
}

[[noreturn]] void Crash() {
    switch (ErrorControl.crashMode) {
        case kCrashAbort:
            // abort need not flush C streams, so buffered output is pushed out first.
            std::fflush(nullptr);
            std::abort();
        case kCrashDebugBreak:
            // There is no break after this: if a debugger continues past the breakpoint, control
            // falls into the access violation, because Crash must not return.
            DebugBreak();
        default:
            RaiseAccessViolation();
    }
}

}  // namespace

ErrorControlBlock ErrorControl;
std::atomic<DWORD> TraceOptions{0};

ErrorControlBlock::ErrorControlBlock() {
    InitializeCriticalSection(&eventLogLock);
    InitializeCriticalSection(&logFileLock);
    InitializeCriticalSection(&traceLock);
    InitializeCriticalSection(&fatalLock);
    // Innermost of all: a report may be made under any lock.
    RankCriticalSection(&fatalLock, LockKind::FatalReport);
    RankCriticalSection(&eventLogLock, LockKind::EventLog);
    RankCriticalSection(&logFileLock, LockKind::LogFile);
    RankCriticalSection(&traceLock, LockKind::Trace);
}

const char* TqStringText(LONG status) {
    for (const StatusText& s : kStringTable) {
        if (s.status == status) return s.text;  // null for a status without a text
    }
    return nullptr;
}

const char* TqMessageText(DWORD id) {
    for (const MessageText& m : kMessageTable) {
        if (m.id == id) return m.text;
    }
    return nullptr;
}

ErrorRecord* ErrorThreadRecord() {
    // Zeroed at a thread's first use and gone when that thread ends, so the pointer must not be
    // kept beyond the thread.
    static thread_local ErrorRecord record{};
    return &record;
}

void ErrorSetEventSource(const char* name) {
    CriticalSectionGuard guard(SourceLock());
    EventSourceName() = name ? name : "";
}

const char* ErrorEventSource() {
    CriticalSectionGuard guard(SourceLock());
    return EventSourceName().c_str();
}

int ErrorStatusText(LONG status, char* out, size_t size) {
    if (!out || size == 0) return 0;
    out[0] = '\0';
    // Sources are tried in order: string table, message table, then the system's text. A listed
    // status whose text is null counts as not found and goes on to the next source.
    if (const char* text = TqStringText(status)) {
        CopyCut(out, size, text);
        return 1;
    }
    std::string text;
    if (const char* m = TqMessageText(static_cast<DWORD>(status))) {
        text = m;
    } else {
        text = Win32ErrorText(static_cast<DWORD>(status));
    }
    if (!text.empty()) {
        // Line breaks of a message become blanks: the text is one line.
        std::string flat;
        // A \r\n pair gives one blank, not two: "power cycle or\r\nafter changing" becomes "power
        // cycle or after changing". Blanks left at the end, such as those from a closing line
        // break, are removed afterwards.
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                flat += ' ';
                ++i;
            } else if (text[i] == '\r' || text[i] == '\n') {
                flat += ' ';
            } else {
                flat += text[i];
            }
        }
        while (!flat.empty() && flat.back() == ' ') flat.pop_back();
        CopyCut(out, size, flat.c_str());
        return 1;
    }
    // Without any text the number itself is given in decimal and hex, so -2 reads "-2
    // (0xfffffffe)". The result 0 tells the caller that only a number was found; the buffer is
    // filled all the same.
    std::snprintf(out, size, "%ld (0x%x)", static_cast<long>(status),
                  static_cast<unsigned>(status));
    return 0;
}

int ErrorAppendCodeText(ErrorRecord* record, LONG status) {
    if (!record) return 0;
    // 0 and -1 both stand for "no status" and add nothing. ErrorSet uses the same pair to choose
    // between an information and an error event.
    if (status == 0 || status == -1) return 0;
    char text[kErrorTextSize];
    const int found = ErrorStatusText(status, text, sizeof text);
    // What does not fit is cut, so a long message can lose part or all of the status wording. A
    // result of 0 can still mean that the bare number was appended.
    AppendCut(record->text, sizeof record->text, ": ");
    AppendCut(record->text, sizeof record->text, text);
    return found;
}

int ErrorClearText(char* text) {
    if (!text) return 0;
    text[0] = '\0';
    return 1;
}

int ErrorSetText(ErrorRecord* record, const char* text) {
    if (!record) return 0;
    CopyCut(record->text, sizeof record->text, text);
    return 1;
}

int ErrorSetObject(ErrorRecord* record, DWORD object) {
    if (!record) return 0;
    record->object = object;
    return 1;
}

int ErrorSet(ErrorRecord* record, LONG status, const char* text, const char* file, int line) {
    if (!record) return 0;
    // Replaces the old text, so it has to come before ErrorAppendCodeText adds the status wording
    // to the end.
    CopyCut(record->text, sizeof record->text, text);
    if (status != 0 && status != -1) {
        ErrorAppendCodeText(record, status);
        record->eventType = TQ_EVENT_ERROR;
    } else {
        record->eventType = TQ_EVENT_INFORMATION;
    }
    // Suppressing timestamps also blanks the source file and line, not just the clock.
    const bool suppress = ErrorControl.suppressTimestamps != 0;
    if (!file || suppress) {
        record->file[0] = '\0';
        record->line = 0;
    } else {
        CopyCut(record->file, sizeof record->file, file);
        record->line = line;
    }
    if (suppress) {
        std::memcpy(record->time, "00:00:00", kErrorStampSize);
        std::memcpy(record->date, "00/00/00", kErrorStampSize);
    } else {
        SYSTEMTIME now;
        GetLocalTime(&now);
        // The remainders hold every field to two digits, so a stamp has eight characters and fits
        // its field: the year 1998 prints as 98.
        std::snprintf(record->time, sizeof record->time, "%02u:%02u:%02u", now.wHour % 100u,
                      now.wMinute % 100u, now.wSecond % 100u);
        std::snprintf(record->date, sizeof record->date, "%02u/%02u/%02u", now.wMonth % 100u,
                      now.wDay % 100u, now.wYear % 100u);
    }
    return 1;
}

int ErrorSetThreadName(ErrorRecord* record, const char* format, ...) {
    if (!record) return 0;
    if (!ErrorControl.initialised) SetUpControl();
    ReadTraceOptions();
    // Text and object left from an earlier report must not show up under the new name.
    record->text[0] = '\0';
    record->object = 0;
    if (format) {
        va_list args;
        va_start(args, format);
        const std::string name = Format(format, args);
        va_end(args);
        // A name may have kThreadNameSize - 1 characters at most, leaving room for the terminator.
        // A longer one is a fatal report, which does not return, and it still carries the record's
        // previous name.
        if (name.size() >= kThreadNameSize) {
            ErrorSet(record, 0, "Thread name buffer overflow", __FILE__, __LINE__);
            ErrorReport(record, ERR_ALL, 1);
        }
        CopyCut(record->threadName, sizeof record->threadName, name.c_str());
    } else {
        CopyCut(record->threadName, sizeof record->threadName, "SYSTEM");
    }
    SetThreadName(record->threadName);
    DWORD mask = TraceOptions.load();
    // Command bits work once. This one is cleared in memory and in the registry before the crash;
    // otherwise the next start would read it again and crash at its first named thread.
    if (mask & TRACE_CMD_EXIT) {
        mask &= ~TRACE_CMD_EXIT;
        TraceOptions.store(mask);
        Settings::Debug::TraceOptions.SetNumber(mask);
        RaiseAccessViolation();
    }
    if (mask & TRACE_CMD_HEAP_DUMP) {
        // Only the heap dump bits that are set are passed on, so they are cleared after the call,
        // and the other options are written back unchanged.
        TQdump(mask & TRACE_CMD_HEAP_DUMP);
        mask &= ~TRACE_CMD_HEAP_DUMP;
        TraceOptions.store(mask);
        Settings::Debug::TraceOptions.SetNumber(mask);
    }
    return 1;
}

int ErrorSetAdminThread(ErrorRecord* record) {
    if (!record) return 0;
    {
        CriticalSectionGuard guard(SetupLock());
        ReadTraceOptions();
        // Marking the control as set up without running SetUpControl makes this process skip the
        // crash, timestamp and trace settings; the modes and streams keep their initial values.
        // Only the trace options are read.
        ErrorControl.initialised = 1;
    }
    return ErrorSetThreadName(record, "ADMIN");
}

int ErrorReport(ErrorRecord* record, DWORD flags, int fatal) {
    const DWORD thread = GetCurrentThreadId();
    if (!record) return 0;
    // The log's name comes from the registry; it is read before any of the
    // report's locks, so a thread that reports while holding the registry
    // lock cannot deadlock against one inside a report.
    const std::string log_path = TqLogPath();
    // A fatal report keeps this lock until the process ends, so no report of
    // any thread gets past it once a crash has begun.
    EnterCriticalSection(&ErrorControl.fatalLock);
    // Ordinary reports use the lock as a gate: they take it and let go at once, so they hold each
    // other up only briefly but stop for good behind a fatal one. The section is recursive, so the
    // crashing thread itself can still report.
    if (!fatal) LeaveCriticalSection(&ErrorControl.fatalLock);
    // Someone at a console looks there, not in the event log: the reason goes
    // to standard error before anything that could block or end the process.
    if (fatal && !StartedByServiceManager() && !TraceReachesStderr(flags)) {
        std::fprintf(stderr, "%s%s%s\n\n**** Tessard Server Crashed  ****\n", record->threadName,
                     record->threadName[0] ? ": " : "", record->text);
        std::fflush(stderr);
    }

    if (flags & ERR_EVENTLOG) {
        CriticalSectionGuard guard(&ErrorControl.eventLogLock);
        const std::string source = ErrorEventSource();
        // When no event source can be opened, this output is skipped and the others still follow.
        if (HANDLE es = RegisterEventSourceA(nullptr, source.c_str())) {
            LPCSTR strings[] = {record->text};
            // A record that never went through ErrorSet has event type 0 and is logged as
            // information.
            ReportEventA(
                es, static_cast<WORD>(record->eventType ? record->eventType : TQ_EVENT_INFORMATION),
                0, TQ_MSG_REPORT, nullptr, 1, 0, strings, nullptr);
            DeregisterEventSource(es);
        }
    }
    {
        // The log file gets every report, whatever the flags say.
        CriticalSectionGuard guard(&ErrorControl.logFileLock);
        TqLogWrite(log_path, *record, thread);
    }
    if ((flags & ERR_TRACE) && ErrorControl.traceStream) {
        // One lock spans both streams, so lines of different threads do not mix and appear in the
        // same order in each.
        CriticalSectionGuard guard(&ErrorControl.traceLock);
        // Only the heading can be cut at this size; the record's text is added to the string
        // afterwards. Thread ADMIN with id 420 and object 0 gives "ADMIN(1a4/0)
        // 14:05:09(03/07/98)", then file and line, with the text indented on the next line.
        char head[512];
        std::snprintf(head, sizeof head, "%s(%x/%x) %s(%s) %s(%d)\n      ", record->threadName,
                      static_cast<unsigned>(thread), static_cast<unsigned>(record->object),
                      record->time, record->date, record->file, static_cast<int>(record->line));
        std::string line = std::string(head) + record->text + "\n";
        if (fatal) line += "\n**** Tessard Server Crashed  ****\n";
        WriteTrace(ErrorControl.traceStream, line);
        WriteTrace(ErrorControl.secondTraceStream, line);
    }
    if (!fatal) return 1;
    // Reached with fatalLock still held, which keeps other threads' reports waiting until the
    // process is gone.
    Crash();
}

int ErrorPrintf(ErrorRecord* record, LONG status, DWORD flags, int fatal, const char* file,
                int line, const char* format, ...) {
    if (!record) return 0;
    // Formatting into a local buffer first lets an argument point into the record's own text,
    // which ErrorSet overwrites afterwards. Longer output is cut here, and again if the record's
    // text field is smaller. A null format gives an empty message, to which ErrorSet still adds
    // the status wording.
    char text[kErrorPrintfSize] = "";
    if (format) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
    }
    ErrorSet(record, status, text, file, line);
    // Returns only when fatal is 0.
    return ErrorReport(record, flags, fatal);
}
