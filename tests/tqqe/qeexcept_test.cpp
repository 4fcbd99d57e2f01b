// A status raised deep in the engine: its refusal is reported through the
// thread's error record, so it reaches the trace and the circular log under
// the module that refused, never standard error, and the entry point still
// returns the status.
#include "tqqe/qeexcept.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/environment.h"
#include "support/test_home.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"
#include "tqmisc/tqlog.h"
#include "tqmisc/tqstring.h"
#include "tqqe/qeschema.h"
#include "tqqe/qesql.h"
#include "tqqe/qetable.h"

namespace {

// Tracing goes to a file here, so text on standard error would mean a report took the wrong way
// out.
class RaisedReport : public HomeTest {
  protected:
    void SetUp() override {
        SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
        Settings::Debug::DebugTrace.SetText("Enabled");
        Settings::Debug::TraceFile.SetText(trace_.c_str());
        Settings::Debug::traceTimestamp.SetText("print");
        ErrorSetThreadName(ErrorThreadRecord(), "Worker");
    }
    // Built from the base fixture's home_, so it is ready before SetUp hands its text to the
    // TraceFile setting.
    const std::string trace_ = home_ / "trace.txt";
};

TEST_F(RaisedReport, ReachesTheTraceAndTheLogNotStandardError) {
    struct Case {
        const char* name;
        std::function<void()> raise;
        DWORD status;
        const char* module;
        const char* message;
    } cases[] = {
        {"output table",
         [] {
             COutputTable table;
             table.ParseOutput("kw");
         },
         QE_INVALID_INPUT, "qetable", "Single Keywords not allowed in Output Spec"},
        {"condition",
         [] {
             const QeProperty* p = qeFindProperty("size");
             CQString text;
             qeAppendCondition(nullptr, p->column, '?', "1", p->type, text, QeDialect::SqlServer,
                               p);
         },
         QE_INVALID_INPUT, "qesql", "Unknown Relational Operator on Criteria Value"},
        {"direct", [] { qeRaise(QE_TOO_COMPLEX, "The search is too deep", "qesearch", 77); },
         QE_TOO_COMPLEX, "qesearch", "The search is too deep"},
    };
    for (const Case& c : cases) {
        // Each raise is captured on its own, so stray output is blamed on the right case.
        testing::internal::CaptureStderr();
        // The 0 is reached only if nothing was raised, and it matches none of the expected
        // statuses, so a missing refusal fails the case.
        const DWORD status = qeCatch([&] {
            c.raise();
            return DWORD{0};
        });
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status) << c.name;
        // The record belongs to this thread and the next case overwrites it, so it is checked
        // inside the loop.
        const ErrorRecord* record = ErrorThreadRecord();
        EXPECT_STREQ(record->text, c.message) << c.name;
        EXPECT_STREQ(record->file, c.module) << c.name;
        EXPECT_EQ(err, "") << c.name;
    }
    // Only the "direct" case passes a line number, 77. It must stay last in the table, or the
    // record would hold another case's line here.
    EXPECT_EQ(ErrorThreadRecord()->line, 77);

    // Read once after the loop, when both files should hold the messages of the three cases.
    const std::string trace = Slurp(trace_);
    const std::string log = Slurp(TqLogPath());
    for (const Case& c : cases) {
        EXPECT_NE(trace.find(c.message), std::string::npos) << c.name << "\n" << trace;
        // The module is looked for between a space and "(", as in " qesearch(", so the bare word
        // elsewhere in the trace does not count.
        EXPECT_NE(trace.find(std::string(" ") + c.module + "("), std::string::npos)
            << c.name << "\n"
            << trace;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.name;
    }
}

}  // namespace
