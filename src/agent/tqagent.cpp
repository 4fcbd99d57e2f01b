/*
 * Runs a task agent through its states and keeps the table that clients read meanwhile. Start
 * marks the agent running and calls Run, here or on a new thread; Run wraps DoWork, then publishes
 * the final state and signals the completion event. RequestStop moves a running agent to stop
 * requested and prepares that event for a waiter. The atomic state is shared by all of these,
 * eventLock_ ties its final value to the event, and a reference count decides when the agent is
 * deleted.
 */
#include "agent/tqagent.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/handle.h"
#include "platform/sync.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/tqmem.h"
#include "tqmisc/tqstring.h"

namespace {
constexpr char MODULE[] = "tqagent";
constexpr char kHeader[] = "AgentID\tTaskID\tState\tCanDo\tStatus\tProgNumer\tProgDenom\tClient";
}  // namespace

// ---- PropertyTable ----

DWORD PropertyTable::WriteAgentRow(const Uuid& id, WORD type, DWORD canDo, const char* client) {
    // SetValue takes this lock again further down, so the code relies on a section its owner can
    // enter twice.
    CriticalSectionGuard hold(LockSection());
    char* idText = nullptr;
    if (UuidToText(&id, &idText) != 0) {
        table_.Clear();
        return HSM_ERROR_GENERAL;
    }
    // For type 108 and canDo 2 the value row is the id, then 108, 0, 2, 0, 0, 0 and an empty cell
    // after the last tab. The order must match kHeader.
    std::string text = kHeader;
    text += "\r";
    text += idText;
    text += '\t';
    text += std::to_string(type);
    text += "\t0\t";
    text += std::to_string(canDo);
    text += "\t0\t0\t0\t";
    FreeUuidText(&idText);
    table_.Parse(text.c_str());
    if (table_.GetRowCount() < 2) {
        table_.Clear();
        return TQ_ERROR_NO_MEMORY;
    }
    // The client's name goes through SetValue, which keeps it one cell.
    DWORD status = SetValue("Client", client == nullptr ? "" : client, 1);
    if (status != 0) table_.Clear();
    return status;
}

DWORD PropertyTable::SetValue(const char* column, const char* text, DWORD row) {
    CriticalSectionGuard hold(LockSection());
    if (row == 0) HssFatal(HSM_ERROR_ASSERT_FAILED, "Assert Failed", MODULE, __LINE__);
    std::string clean = text == nullptr ? "" : text;
    for (char& c : clean)
        if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    DWORD index = 0;
    // An unknown column is added at the end and its name stored in row 0. If the name cannot be
    // stored the column is taken out again, so no nameless column stays behind.
    if (!table_.FindColumn(column, index)) {
        index = table_.GetColumnCount();
        if (!table_.InsertColumn(index, 1)) return TQ_ERROR_NO_MEMORY;
        if (table_.SetCell(0, index, column) == nullptr) {
            table_.DeleteColumn(index);
            return TQ_ERROR_NO_MEMORY;
        }
    }
    // Rows are added up to the one wanted: row 5 in a table of 2 rows adds 4, giving rows 0 to 5.
    if (row >= table_.GetRowCount() && !table_.AddRows(row + 1 - table_.GetRowCount()))
        return TQ_ERROR_NO_MEMORY;
    if (table_.SetCell(row, index, clean.c_str()) == nullptr) return TQ_ERROR_NO_MEMORY;
    return 0;
}

DWORD PropertyTable::SetNumber(const char* column, LONG number, DWORD row) {
    return SetValue(column, std::to_string(number).c_str(), row);
}

DWORD PropertyTable::SetAgentID(const Uuid& id, DWORD row) {
    char buffer[UUID_TEXT_LENGTH + 1];
    FormatUuid(id, buffer);
    return SetValue("AgentID", buffer, row);
}

// The lock is left on return while the pointer still refers to the cell. A caller whose table
// other threads may write must hold the table's lock around the call and its use of the text.
const char* PropertyTable::GetValue(const char* column, DWORD row) {
    CriticalSectionGuard hold(LockSection());
    DWORD index = 0;
    if (row == 0 || row >= table_.GetRowCount() || !table_.FindColumn(column, index))
        return nullptr;
    const char* cell = table_.GetCell(row, index);
    return cell == nullptr || *cell == '\0' ? nullptr : cell;
}

LONG PropertyTable::GetNumber(const char* column, DWORD row) {
    CriticalSectionGuard hold(LockSection());
    const char* text = GetValue(column, row);
    return text == nullptr ? 0 : std::strtol(text, nullptr, 10);
}

bool PropertyTable::GetAgentID(Uuid& id, DWORD row) {
    CriticalSectionGuard hold(LockSection());
    const char* text = GetValue("AgentID", row);
    // Only the standard form names an agent; "0" and other id forms do not.
    if (text == nullptr || std::strlen(text) != UUID_TEXT_LENGTH) return false;
    // Nonzero means success here, the reverse of UuidToText in WriteAgentRow.
    return TextToUuid(id, text) != 0;
}

DWORD PropertyTable::Parse(const char* text) {
    CriticalSectionGuard hold(LockSection());
    table_.Parse(text);
    return 0;
}

DWORD PropertyTable::CopyOut(CQString& text) {
    CriticalSectionGuard hold(LockSection());
    CQString* out = &text;
    return table_.Write(out) ? 0 : HSM_ERROR_NO_MEMORY;
}

DWORD PropertyTable::GetRowCount() {
    CriticalSectionGuard hold(LockSection());
    return table_.GetRowCount();
}

// ---- Agent ----

Agent::Agent(WORD type, DWORD canDo, LockKind lockKind)
    : LockableRoot(lockKind), type_(type), canDo_(canDo) {
    // The id is the key the bureau finds an agent by, so an agent cannot go without one.
    if (!UuidCreate(agentID_)) HssFatal(HSM_ERROR_ASSERT_FAILED, "Assert Failed", MODULE, __LINE__);
}

// Closing the event here is why a waiter must hold a reference: otherwise the handle could be
// closed during its wait.
Agent::~Agent() {
    if (completion_ != nullptr && !CloseHandle(completion_))
        HssFatal(GetLastError(), "agent close event", MODULE, __LINE__);
}

void Agent::Release() {
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference. A
    // caller must not touch the agent after giving up its own.
    if (refs_.fetch_sub(1) == 1) delete this;
}

void Agent::WriteTime(const char* column) {
    SYSTEMTIME t;
    GetLocalTime(&t);
    char text[32];
    std::snprintf(text, sizeof text, "%02hu/%02hu/%04hu %02hu:%02hu:%02hu", t.wMonth, t.wDay,
                  t.wYear, t.wHour, t.wMinute, t.wSecond);
    properties_.SetValue(column, text, 1);
}

DWORD Agent::Main() {
    if (IsBusy()) HssFatal(HSM_ERROR_ASSERT_FAILED, "Assert Failed", MODULE, __LINE__);
    state_ = AGENT_RUNNING;
    return Run();
}

// The StopTm and State cells are written before state_ changes, so whoever sees IsFinished finds
// them filled in. A stop request does not decide the final state; the status from DoWork does.
DWORD Agent::Run() {
    WriteTime("StartTm");
    properties_.SetNumber("State", AGENT_RUNNING, 1);
    DWORD status = DoWork();
    WriteTime("StopTm");
    LONG final = status != 0 ? AGENT_FAILED : AGENT_DONE;
    properties_.SetNumber("State", final, 1);
    // The final state and the event change together, so a waiter that wakes
    // finds the agent finished and a stop request never makes an event that
    // would stay unset.
    CriticalSectionGuard hold(eventLock_.Section());
    state_ = final;
    if (completion_ != nullptr && !SetEvent(completion_))
        HssFatal(GetLastError(), "agent set event", MODULE, __LINE__);
    return status;
}

DWORD Agent::RunRoutine(LPVOID parameter) {
    auto* agent = static_cast<Agent*>(parameter);
    // The status is kept in a local because Release may delete the agent. This drops the reference
    // Start took for the thread.
    DWORD status = agent->Run();
    agent->Release();
    return status;
}

DWORD Agent::Start(DWORD runMode) {
    CriticalSectionGuard hold(LockableRoot::LockSection());
    if (IsBusy()) return TQ_ERROR_UNAVAILABLE;
    // The agent's lock stays held for the whole run, so a RequestStop from another thread gets in
    // after the work has ended and is refused.
    if (runMode != AGENT_RUN_OWN_THREAD) return Main();
    // A thread of its own per run, so a finished agent may be run again; the
    // thread holds a reference until it ends.
    LONG before = state_.load();
    // Set before the thread exists, so a second Start is refused at once. The thread must enter
    // through Run, because Main would find the agent already busy and call HssFatal.
    state_ = AGENT_RUNNING;
    // Taken before CreateThread because the new thread may finish and release it before that call
    // returns.
    AddRef();
    HANDLE thread = CreateThread(nullptr, 0, &Agent::RunRoutine, this, 0, nullptr);
    if (thread == nullptr) {
        // The error is read first, since later calls could replace it. Then the earlier state and
        // the thread's reference are undone.
        DWORD error = GetLastError();
        state_ = before;
        Release();
        return error;
    }
    CloseHandle(thread);
    return 0;
}

DWORD Agent::RequestStop(BOOL wait, HANDLE* event) {
    if (event != nullptr) *event = nullptr;
    if ((canDo_ & AGENT_CAN_STOP) == 0) return TQ_ERROR_UNAVAILABLE;
    CriticalSectionGuard hold(LockableRoot::LockSection());
    LONG expected = AGENT_RUNNING;
    // The exchange succeeds from AGENT_RUNNING alone, so a second stop request, or one for a
    // finished agent, gets HSM_ERROR_GENERAL.
    if (!state_.compare_exchange_strong(expected, AGENT_STOP_REQUESTED)) return HSM_ERROR_GENERAL;
    if (wait) {
        CriticalSectionGuard guard(eventLock_.Section());
        if (completion_ == nullptr) {
            // Manual reset and initially unset: once signalled it lets all waiters through until a
            // later stop request resets it.
            completion_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            if (completion_ == nullptr)
                HssFatal(GetLastError(), "agent create event", MODULE, __LINE__);
        } else if (!ResetEvent(completion_)) {
            HssFatal(GetLastError(), "agent reset event", MODULE, __LINE__);
        }
        // Run may have finished between the exchange above and this lock. Its signal was then
        // skipped for want of an event, or just undone by the reset, and a waiter would hang
        // without this one.
        if (IsFinished() && !SetEvent(completion_))
            HssFatal(GetLastError(), "agent set event", MODULE, __LINE__);
    }
    DWORD status = Stop();
    if (status != 0) {
        expected = AGENT_STOP_REQUESTED;
        // Goes back to running if the stop is still pending. A plain store could overwrite a final
        // state that Run has set meanwhile and leave the agent busy for good.
        state_.compare_exchange_strong(expected, AGENT_RUNNING);
        return status;
    }
    if (wait && event != nullptr) *event = completion_;
    return status;
}

DWORD Agent::WriteRow(const char* client) {
    return properties_.WriteAgentRow(agentID_, type_, canDo_, client);
}

// With a null buffer the text goes into a new block. Otherwise size must hold the room available,
// terminator included: a text of 40 characters needs 41, and 40 is refused with size unchanged.
DWORD Agent::GetProperties(char*& buffer, DWORD& size) {
    CQString* text = TQnewObject<CQString>(MODULE, __LINE__);
    if (text == nullptr) return TQ_ERROR_NO_MEMORY;
    DWORD status = properties_.CopyOut(*text);
    if (status == 0) {
        if (buffer != nullptr && size < text->GetLength() + 1) {
            status = TQ_ERROR_NO_MEMORY;
        } else {
            size = text->GetLength() + 1;
            if (buffer != nullptr) {
                std::memcpy(buffer, text->GetText(), size);
            } else {
                buffer = static_cast<char*>(TQnew(size, MODULE, __LINE__));
                if (buffer == nullptr)
                    status = TQ_ERROR_NO_MEMORY;
                else
                    std::memcpy(buffer, text->GetText(), size);
            }
        }
    }
    TQdeleteObject(text);
    return status;
}

DWORD Agent::Cast(DWORD kind, void*& result) {
    result = kind == 0 ? this : nullptr;
    return kind == 0 ? 0 : HSM_ERROR_GENERAL;
}

// The key is read as a Uuid without any check, so callers must pass a pointer to one.
bool Agent::keymatch(rootkey key) {
    return key != nullptr && UuidEquals(agentID_, *static_cast<const Uuid*>(key));
}

rootorder Agent::keyget() {
    return reinterpret_cast<rootorder>(&agentID_);
}

DWORD Agent::SetProperty(const char* column, const char* text, DWORD row) {
    return properties_.SetValue(column, text, row);
}

DWORD Agent::SetNumberProperty(const char* column, LONG number, DWORD row) {
    return properties_.SetNumber(column, number, row);
}

LONG Agent::GetNumberProperty(const char* column, DWORD row) {
    return properties_.GetNumber(column, row);
}

void Agent::SetProgress(LONG numerator, const char* message) {
    // One hold over both writes keeps a reader from seeing the new number with the old message. A
    // null message leaves the previous text standing.
    CriticalSectionGuard hold(properties_.LockSection());
    properties_.SetNumber("ProgNumer", numerator, 1);
    if (message != nullptr) properties_.SetValue("Message", message, 1);
}

void Agent::SetProgressRange(LONG numerator, LONG denominator) {
    CriticalSectionGuard hold(properties_.LockSection());
    properties_.SetNumber("ProgNumer", numerator, 1);
    properties_.SetNumber("ProgDenom", denominator, 1);
}

// ---- CrowdAgent ----

DWORD CrowdAgent::Stop() {
    // The refusal makes RequestStop put the state back to running, so the work carries on.
    return HSM_ERROR_GENERAL;
}

DWORD CrowdAgent::Cast(DWORD kind, void*& result) {
    // The pointer passes through void, so the receiver must cast it back to CrowdAgent and no
    // other type. Kind 0, which the base accepts, is refused here.
    result = kind == 1 ? this : nullptr;
    return kind == 1 ? 0 : HSM_ERROR_GENERAL;
}

DWORD CrowdAgent::MountDone(void*, DWORD status) {
    return status == HSM_ERROR_NOT_RECONCILED ? 0 : status;
}
