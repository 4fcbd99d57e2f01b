/*
 * Checks how an error report is built in a thread's record and where it is then sent. Most tests
 * write the debug settings first and then name the thread, since naming loads them; only then do
 * they report and read back the trace, the event log, the circular log or stderr. The loaded
 * settings last for the whole process, so tests that need several combinations, or that end in a
 * crash, run the naming and the report inside a death-test child. The parent judges such a child
 * by its exit code or signal and by what it wrote to stderr.
 */
#include "tqmisc/tqerror.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/home.h"
#include "support/test_home.h"
#include "tqerror_fixture.h"
#include "tqmisc/errorchk.h"
#include "tqmisc/regkey.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqlog.h"

namespace {

// The result tells whether a text was found. Without one, the output falls back to the signed
// decimal value followed by the same bits in hex, so 0xC1FFFFFF gives -1040187393 (0xc1ffffff) and
// a result of 0.
TEST(StatusText, EachTableAndTheNumberForm) {
    struct Case {
        LONG status;
        const char* text;
        int found;
    } cases[] = {
        {0, "No Error", 1},
        {12562, "Assert Failed", 1},
        {13320,
         "The search is too complex.\n\nYou can simplify the search by using fewer keywords or "
         "user-defined fields.",
         1},
        {static_cast<LONG>(0xC1053B0Eu), "Source element is empty", 1},
        {static_cast<LONG>(0xC1020401u),
         "The device is in the process of becoming ready, usually after a power cycle or after "
         "changing from offline to online.",
         1},
        {static_cast<LONG>(0xC0001001u), "%1!s!", 1},
        {5, "Access is denied.", 1},
        {0x7FFFFFFF, "2147483647 (0x7fffffff)", 0},
        {static_cast<LONG>(0xC1FFFFFFu), "-1040187393 (0xc1ffffff)", 0},
    };
    for (const Case& k : cases) {
        char out[kErrorTextSize];
        EXPECT_EQ(ErrorStatusText(k.status, out, sizeof out), k.found) << k.status;
        EXPECT_STREQ(out, k.text) << k.status;
    }
}

// Status 0 and -1 both mean "no status": the text stays as given and the event is informational.
// Other codes add a colon and their text, or the number form, and turn the event into an error.
TEST_F(ErrorTest, ErrorSetAppendsTheStatusText) {
    struct Case {
        LONG status;
        const char* text;
        DWORD type;
    } cases[] = {
        {0, "nothing", TQ_EVENT_INFORMATION},
        {-1, "nothing", TQ_EVENT_INFORMATION},
        {12562, "nothing: Assert Failed", TQ_EVENT_ERROR},
        {0x7FFFFFFF, "nothing: 2147483647 (0x7fffffff)", TQ_EVENT_ERROR},
    };
    for (const Case& k : cases) {
        ASSERT_EQ(ErrorSet(rec_, k.status, "nothing", "volume", 12), 1);
        EXPECT_STREQ(rec_->text, k.text) << k.status;
        EXPECT_EQ(rec_->eventType, k.type) << k.status;
    }
    // The result follows the lookup: 0 when only the number form could be appended, 1 when the
    // code has a text.
    EXPECT_EQ(ErrorAppendCodeText(rec_, 0x7FFFFFFF), 0);
    EXPECT_EQ(ErrorAppendCodeText(rec_, 12562), 1);
    // A null record is tolerated and answered with 0.
    EXPECT_EQ(ErrorSet(nullptr, 1, "x", nullptr, 0), 0);
    EXPECT_EQ(ErrorClearText(nullptr), 0);

    // Before any thread named itself, timestamps are suppressed.
    EXPECT_STREQ(rec_->file, "");
    // The calls above passed "volume" and 12, so the empty name and the zero show that suppression
    // drops the source position along with the time.
    EXPECT_EQ(rec_->line, 0);
    EXPECT_STREQ(rec_->date, "00/00/00");
    EXPECT_STREQ(rec_->time, "00:00:00");
}

// The limit covers the message and the status text together. With 795 characters already used,
// four remain, so ": Assert Failed" is cut to ": As".
TEST_F(ErrorTest, LongTextsAreCutTo799) {
    const std::string long_text(1000, 'a');
    ErrorSet(rec_, 0, long_text.c_str(), nullptr, 0);
    EXPECT_EQ(std::string(rec_->text), long_text.substr(0, 799));
    const std::string near(795, 'b');
    ErrorSet(rec_, 12562, near.c_str(), nullptr, 0);
    EXPECT_EQ(std::string(rec_->text), near + ": As");
    // A record's own text set again is kept, not lost.
    ErrorSet(rec_, 0, "own", nullptr, 0);
    // Source and destination are the same buffer here, so the record must not be cleared before
    // the text has been read.
    ErrorSet(rec_, 12562, rec_->text, nullptr, 0);
    EXPECT_STREQ(rec_->text, "own: Assert Failed");
}

// A null name becomes SYSTEM; otherwise the name is a printf-style format with its arguments.
TEST_F(ErrorTest, ThreadNames) {
    ErrorSetThreadName(rec_, nullptr);
    EXPECT_STREQ(rec_->threadName, "SYSTEM");
    ErrorSetObject(rec_, 0x1234);
    ErrorSetThreadName(rec_, "Migrator %d", 3);
    EXPECT_STREQ(rec_->threadName, "Migrator 3");
    EXPECT_EQ(rec_->object, 0u) << "naming clears the context value";
    // 63 characters is the longest name accepted; the next test shows that one more ends the
    // process.
    const std::string name63(63, 'n');
    ErrorSetThreadName(rec_, "%s", name63.c_str());
    EXPECT_EQ(std::string(rec_->threadName), name63);
}

// The trace goes to stderr because that is the stream a death test matches. An overlong name is
// fatal rather than cut, unlike an overlong message.
TEST_F(ErrorTest, ThreadNameOf64IsFatal) {
    Debug("Enabled", "stderr", "print");
    const std::string name64(64, 'n');
    EXPECT_DEATH(
        ErrorSetThreadName(rec_, "%s", name64.c_str()),
        "Thread name buffer overflow\n\n\\*\\*\\*\\* Tessard Server Crashed  \\*\\*\\*\\*");
}

// Three reports with different flags, so each sink can be checked both for what it must hold and
// for what must be missing from it.
TEST_F(ErrorTest, ReportReachesTheSinksItsFlagsAsk) {
    Debug("Enabled", (home_ / "trace.txt").c_str(), "print");
    ErrorSetThreadName(rec_, "Worker");
    ErrorSetObject(rec_, 0xABC);
    ErrorPrintf(rec_, 12562, ERR_ALL, 0, "volume", 42, "volume %s is odd", "V1");
    ErrorPrintf(rec_, 0, ERR_TRACE_LOG, 0, "crowd", 7, "just traced");
    ErrorPrintf(rec_, 0, ERR_EVENTLOG, 0, nullptr, 0, "event only");

    const std::string events = EventLog();
    // The id is 0xC0001001 in decimal, whose message text is just "%1!s!": the whole report
    // travels as the single insert string. Type 1 is an error and type 4 an information event.
    EXPECT_NE(events.find("\"source\":\"Tessard\",\"type\":1,\"category\":0,\"id\":3221229569"),
              std::string::npos)
        << events;
    EXPECT_NE(events.find("\"strings\":[\"volume V1 is odd: Assert Failed\"]"), std::string::npos);
    EXPECT_NE(events.find("\"type\":4,\"category\":0,\"id\":3221229569"), std::string::npos);
    EXPECT_EQ(events.find("just traced"), std::string::npos);

    const std::string trace = TraceFile();
    // A trace line opens with the thread's name, then its id and context value in hex, so 0xABC
    // shows as abc. Position 0 is required because this report is the first one in the file.
    const std::string first = "Worker(" + [] {
        char b[16];
        std::snprintf(b, sizeof b, "%x", static_cast<unsigned>(GetCurrentThreadId()));
        return std::string(b);
    }() + "/abc) ";
    EXPECT_EQ(trace.find(first), 0u) << trace;
    EXPECT_NE(trace.find(") volume(42)\n      volume V1 is odd: Assert Failed\n"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find(") crowd(7)\n      just traced\n"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("event only"), std::string::npos);

    // The circular log gets every report.
    const std::string log = Slurp(TqLogPath());
    // The header takes up as much room as one record, so three reports make four units.
    ASSERT_EQ(log.size(), 4u * kLogRecordSize);
    EXPECT_NE(log.find("volume V1 is odd"), std::string::npos);
    EXPECT_NE(log.find("just traced"), std::string::npos);
    EXPECT_NE(log.find("event only"), std::string::npos);
}

// Setting texts are matched without regard to case, as the mixed spellings in the rows show.
TEST_F(ErrorTest, DebugSettingsTables) {
    struct Case {
        const char* trace;
        const char* timestamp;
        const char* crash;
        int trace_mode, suppress, crash_mode;
    } cases[] = {
        {"Disabled", "print", "true", kTraceDisabled, 0, kCrashNullWrite},
        {"enabled", "SUPPRESS", "DebugBreak", kTraceEnabled, 1, kCrashDebugBreak},
        {"BOTH", "Suppress", "abort", kTraceBoth, 1, kCrashAbort},
        // Unknown texts take their default's number.
        {"sometimes", "never", "maybe", kTraceDisabled, 0, kCrashNullWrite},
    };
    // Settings are read once per process, so each case runs in a child.
    for (const Case& k : cases) {
        // The parent only writes the settings. The child loads them when it names its thread,
        // compares the three loaded values and prints one word; the anchored pattern also fails if
        // naming prints anything else.
        Debug(k.trace, "stderr", k.timestamp);
        Settings::Debug::dereferenceOnCrash.SetText(k.crash);
        EXPECT_EXIT(
            {
                ErrorSetThreadName(rec_, "T");
                const bool ok = ErrorControl.traceMode == k.trace_mode &&
                                ErrorControl.suppressTimestamps == k.suppress &&
                                ErrorControl.crashMode == k.crash_mode;
                std::fprintf(stderr, ok ? "match" : "differ");
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "^match$")
            << k.trace << " " << k.timestamp << " " << k.crash;
    }
}

// The file name is empty and the line is 0, which leaves " (0)" where "volume(42)" would otherwise
// stand.
TEST_F(ErrorTest, SuppressedTimestampsLeaveFileLineAndTimeOut) {
    Debug("Enabled", (home_ / "trace.txt").c_str(), "SUPPRESS");
    ErrorSetThreadName(rec_, "T");
    ErrorPrintf(rec_, 0, ERR_TRACE, 0, "volume", 42, "hello");
    EXPECT_NE(TraceFile().find(" 00:00:00(00/00/00) (0)\n      hello\n"), std::string::npos)
        << TraceFile();
}

TEST_F(ErrorTest, PrintedTimestampsCarryFileLineAndLocalTime) {
    Debug("Enabled", (home_ / "trace.txt").c_str(), "print");
    ErrorSetThreadName(rec_, "T");
    ErrorSet(rec_, 0, "x", "volume", 42);
    EXPECT_STREQ(rec_->file, "volume");
    EXPECT_EQ(rec_->line, 42);
    // Eight characters with a separator at index 2, the same shape as the 00/00/00 used when
    // timestamps are suppressed.
    EXPECT_EQ(std::strlen(rec_->date), 8u);
    EXPECT_EQ(rec_->date[2], '/');
    EXPECT_EQ(rec_->time[2], ':');
    EXPECT_STRNE(rec_->time, "00:00:00");
}

// Trace is enabled and ERR_ALL asks for it, yet stderr must stay empty: being the admin thread
// overrides both the trace setting and the "print" timestamps.
TEST_F(ErrorTest, AdminThreadTracesNothingAndSuppressesTimestamps) {
    Debug("Enabled", "stderr", "print");
    ErrorSetAdminThread(rec_);
    EXPECT_STREQ(rec_->threadName, "ADMIN");
    ::testing::internal::CaptureStderr();
    ErrorPrintf(rec_, 0, ERR_ALL, 0, "volume", 1, "admin line");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(rec_->file, "");
    EXPECT_STREQ(rec_->date, "00/00/00");
}

// "Both" means the trace file plus stderr. When the file is itself stderr, in either letter case,
// the two sinks are one and the line must not be doubled.
TEST_F(ErrorTest, BothWithStderrWritesEachLineOnce) {
    Debug("Both", "STDERR", "suppress");
    ErrorSetThreadName(rec_, "T");
    ::testing::internal::CaptureStderr();
    ErrorPrintf(rec_, 0, ERR_TRACE, 0, nullptr, 0, "once");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Equal positions mean a single occurrence, but they are also equal when the word is absent,
    // so the next check is needed too.
    EXPECT_EQ(err.find("once"), err.rfind("once")) << err;
    EXPECT_NE(err.find("once"), std::string::npos);
}

TEST_F(ErrorTest, BothWithAFileWritesFileAndStderr) {
    Debug("Both", (home_ / "trace.txt").c_str(), "suppress");
    ErrorSetThreadName(rec_, "T");
    ::testing::internal::CaptureStderr();
    ErrorPrintf(rec_, 0, ERR_TRACE, 0, nullptr, 0, "twice");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("twice"), std::string::npos);
    EXPECT_NE(TraceFile().find("twice"), std::string::npos);
}

// The fourth argument, 1, makes the report fatal. The banner must be out before the process dies,
// and the signal shows which way of crashing the setting chose.
TEST_F(ErrorTest, FatalReportEndsByTheCrashMode) {
    struct Case {
        const char* setting;
        int signal;
    } cases[] = {{"derefNull", SIGSEGV}, {"DebugBreak", SIGTRAP}, {"abort", SIGABRT}};
    for (const Case& k : cases) {
        Debug("Enabled", "stderr", "suppress");
        Settings::Debug::dereferenceOnCrash.SetText(k.setting);
        EXPECT_EXIT(
            {
                ErrorSetThreadName(rec_, "T");
                ErrorPrintf(rec_, 12562, ERR_ALL, 1, nullptr, 0, "broken");
            },
            ::testing::KilledBySignal(k.signal),
            "broken: Assert Failed\n\n\\*\\*\\*\\* Tessard Server Crashed  \\*\\*\\*\\*")
            << k.setting;
    }
}

TEST_F(ErrorTest, CheckHelpersReportFatally) {
    Debug("Enabled", "stderr", "print");
    Settings::Debug::dereferenceOnCrash.SetText("abort");
    int value = 0;
    // With good values the helpers simply return, and CheckNotNull hands its pointer back so that
    // it can wrap an expression.
    CheckTrue(1, "x", 1);
    EXPECT_EQ(CheckNotNull(&value, "x", 1), &value);
    CheckRpcStatus(0, "x", 1);
    CheckSystemCall(0, "x", 1);
    CheckInternal(0, "x", 1);
    // Runs inside each child, so the settings above are loaded there and the parent's state is
    // left alone.
    auto named = [this] { ErrorSetThreadName(rec_, "T"); };
    const auto abort = ::testing::KilledBySignal(SIGABRT);
    EXPECT_EXIT((named(), CheckTrue(0, "media", 10)), abort, "media\\(10\\)\n      Failure\n");
    // The last error is set right before the check, after the naming, because the check takes its
    // text from it and other calls in between could change it.
    EXPECT_EXIT((named(), SetLastError(5), CheckNotNull(static_cast<int*>(nullptr), "m", 11)),
                abort, "Null result: Access is denied.");
    EXPECT_EXIT((named(), CheckRpcStatus(1722, "m", 12)), abort,
                "RPC error: The RPC server is unavailable.");
    EXPECT_EXIT((named(), CheckSystemCall(2, "m", 13)), abort,
                "System Call Failure: The system cannot find the file specified.");
    EXPECT_EXIT((named(), CheckInternal(12562, "m", 14)), abort, "internal failure: Assert Failed");
}

TEST_F(ErrorTest, ExitBitOfTraceOptionsEndsTheProcessAndIsCleared) {
    // The value is 0x08000000, the bit that ends the process, plus 5 for ordinary options that
    // must survive.
    Settings::Debug::TraceOptions.SetNumber(0x08000005u);
    EXPECT_EXIT(ErrorSetThreadName(rec_, "T"), ::testing::KilledBySignal(SIGSEGV), "");
    // The child died, yet the parent reads 5: the bit was cleared in the stored setting before the
    // crash, so the next process to name a thread is not ended as well.
    EXPECT_EQ(Settings::Debug::TraceOptions.GetNumber(), 5u);
}

// Unlike the debug settings, which are loaded once per process, these options are read again with
// each naming, so a change takes effect in a running process once a thread is named.
TEST_F(ErrorTest, TraceOptionsAreReadAtEveryNaming) {
    ErrorSetThreadName(rec_, "T");
    EXPECT_FALSE(TraceOn(0x400));
    Settings::Debug::TraceOptions.SetNumber(0x400);
    ErrorSetThreadName(rec_, "T");
    EXPECT_TRUE(TraceOn(0x400));
}

}  // namespace
