// tshark as an outside decoder of live traffic on the loopback interface: a
// capture started with a capture filter, a display filter and the fields to
// print (-T fields, comma-separated), read back a line per packet. The start
// waits until tshark says its capture has begun, so nothing sent afterwards
// is missed. One thread at a time.
#pragma once

#include <string>
#include <vector>

#include "support/program_runner.h"

class TsharkCapture {
  public:
    enum class State { kCapturing, kNotInstalled, kRefused, kFailed };

    // tshark -l -i lo -f FILTER followed by `arguments`; its temporary capture
    // file goes to `tempFolder`.
    TsharkCapture(const std::string& tempFolder, const std::string& captureFilter,
                  const std::vector<std::string>& arguments);
    // Ends tshark.
    ~TsharkCapture();
    TsharkCapture(const TsharkCapture&) = delete;
    TsharkCapture& operator=(const TsharkCapture&) = delete;

    // kRefused: the system would not let it capture (a reason to skip).
    State state() const { return state_; }
    // What tshark wrote on its standard error while starting.
    const std::string& said() const { return said_; }

    // The next line of output, without its line end; false when none came
    // within the guard.
    bool ReadLine(std::string* line, int guardMs = 20000);

  private:
    ChildProcess tshark_;
    State state_ = State::kFailed;
    std::string said_;
};
