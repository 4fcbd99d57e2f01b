/*
 * Turns on this process's debug trace into a file under the test's home and reads it back as plain
 * report texts. The constructor only changes settings; each query rereads its file, so it sees
 * what was written up to that call.
 */
#include "volset_reports.h"

#include <sstream>

#include "platform/environment.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"

ReportCapture::ReportCapture(const TestHome& home)
    : trace_(home / "trace.txt"), eventLog_(home / "eventlog/Application.jsonl") {
    SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
    ErrorSetEventSource("Tessard");
    Settings::Debug::DebugTrace.SetText("Enabled");
    Settings::Debug::TraceFile.SetText(trace_.c_str());
    ErrorSetThreadName(ErrorThreadRecord(), "Test");
}

std::vector<std::string> ReportCapture::Texts() const {
    // Each report is a heading line, then its text indented by six blanks.
    std::vector<std::string> texts;
    std::istringstream in(Slurp(trace_));
    // A match at position 0 means the line starts with the blanks, so heading lines drop out.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("      ", 0) == 0) texts.push_back(line.substr(6));
    return texts;
}

int ReportCapture::Count(const std::string& text) const {
    int n = 0;
    for (const std::string& t : Texts()) n += t == text;
    return n;
}

std::string ReportCapture::EventLog() const {
    return Slurp(eventLog_);
}
