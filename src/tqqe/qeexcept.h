// The query engine's exception: the one exception that crosses a module
// boundary. Deep code raises a status; every query-engine entry point catches
// exactly this type and returns the status. Resources held on the way are
// released by scope guards, so unwinding through them is safe.
#pragma once

#include <string>

#include "platform/nttypes.h"
#include "tqmisc/qestatus.h"
#include "tqmisc/tqstatus.h"

constexpr DWORD QE_EXCEPTION_FACILITY = 0xC2FF0000;

class QueryEngineException {
  public:
    QueryEngineException(DWORD status, std::string message)
        : code_(QE_EXCEPTION_FACILITY | (status & 0xFFFF)), message_(std::move(message)) {}
    // 0xC2FF in the high 16 bits, the status in the low 16 (0xC2FF3401).
    DWORD Code() const { return code_; }
    DWORD Status() const { return code_ & 0xFFFF; }
    const std::string& Message() const { return message_; }

  private:
    DWORD code_;
    std::string message_;
};

// Records the refusal with its message (status 0 in the thread's error
// record, reported for trace) under the source module and line, then raises
// `status`.
[[noreturn]] void qeRaise(DWORD status, const char* message, const char* module, unsigned line);

// Runs an entry point's body; a raised status comes back as the result.
template <class Body>
DWORD qeCatch(Body&& body) {
    try {
        return body();
    } catch (const QueryEngineException& e) {
        return e.Status();
    }
}
