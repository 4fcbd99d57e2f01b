// For volume-set tests: sends this process's trace to a file in the test's
// home, so a case can read back the texts of the reports the set made, in
// order, and the event log that the reports for every sink reach.
#pragma once

#include <string>
#include <vector>

#include "support/test_home.h"

class ReportCapture {
  public:
    explicit ReportCapture(const TestHome& home);

    // Every traced report text so far, oldest first.
    std::vector<std::string> Texts() const;
    // How many traced reports have exactly this text.
    int Count(const std::string& text) const;
    // The event log's lines so far.
    std::string EventLog() const;

  private:
    std::string trace_;
    std::string eventLog_;
};
