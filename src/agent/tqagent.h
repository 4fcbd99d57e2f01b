// Task agents: every long administrative task (cartridge moves, formats,
// inventories, backups) is an Agent with a UUID, a progress PropertyTable that
// clients read while it works, a stop request and a completion event. The
// bureau owns its agents; an agent is freed by Release once nobody (bureau,
// waiter, run thread) holds it any more.
#pragma once

#include <atomic>

#include "platform/nttypes.h"
#include "tqmisc/hssstatus.h"
#include "tqmisc/root.h"
#include "tqmisc/thread.h"
#include "tqmisc/tqstatus.h"
#include "tqmisc/uuid.h"
#include "tqqe/qetable.h"

class CQString;

enum AgentState : LONG {
    AGENT_CREATED = 0,
    AGENT_RUNNING = 1,
    AGENT_DONE = 2,
    AGENT_STOP_REQUESTED = 3,
    AGENT_FAILED = 4,
};

constexpr DWORD AGENT_CAN_STOP = 1;
constexpr DWORD AGENT_CAN_REMOVE = 2;

// Run mode of Agent::Start: 1 runs on a thread of the agent's own, anything
// else on the caller's.
constexpr DWORD AGENT_RUN_OWN_THREAD = 1;

// The agent's status table: row 0 names the columns (any case), values from
// row 1. Every operation holds the table's lock throughout.
class PropertyTable : public LockableRoot {
  public:
    PropertyTable() : LockableRoot(LockKind::PropertyTable) {}
    ~PropertyTable() override = default;

    // Replaces the table with the header and one value row: the id, the
    // type, State 0, CanDo, Status 0, ProgNumer 0, ProgDenom 0, the client.
    // 0, 12545 when the id has no text, 12289; a failure empties the table.
    DWORD WriteAgentRow(const Uuid& id, WORD type, DWORD canDo, const char* client);
    // Stores a copy in the cell, adding the column and rows as needed. TAB,
    // CR and LF in the text become spaces: they would split the cell when the
    // table travels as text. 0 or 12289; row 0 raises 12562.
    DWORD SetValue(const char* column, const char* text, DWORD row);
    DWORD SetNumber(const char* column, LONG number, DWORD row);
    DWORD SetAgentID(const Uuid& id, DWORD row);
    // The cell's text, or null for a missing column or row, row 0 and an
    // empty cell. The text stays valid until the cell is next written.
    const char* GetValue(const char* column, DWORD row);
    // The cell's leading decimal number, 0 when none.
    LONG GetNumber(const char* column, DWORD row);
    bool GetAgentID(Uuid& id, DWORD row);
    // Replaces the table with the one the query-table text describes; 0.
    DWORD Parse(const char* text);
    // The table as text, every row ended by CR LF; 0 or 12548.
    virtual DWORD CopyOut(CQString& text);
    DWORD GetRowCount();

  private:
    CTextTable table_;
};

class Agent : public Thread, public LockableRoot {
  public:
    // lockKind ranks the agent's lock: a task agent's, or the kind of an
    // agent whose lock nests elsewhere (an INS agent's, under document locks).
    Agent(WORD type, DWORD canDo, LockKind lockKind = LockKind::Agent);
    // Closes the completion event. Use Release, not delete, on a shared agent.
    ~Agent() override;

    // The run wrapper: StartTm, State 1, DoWork, StopTm, State 2 or 4, then
    // the completion event. Returns DoWork's status.
    DWORD Main() override;
    // Asks the running work to end; 0 when the request was accepted.
    virtual DWORD Stop() = 0;
    virtual DWORD DoWork() = 0;
    // The table as text in a debug-heap block the caller frees (TQdelete).
    // A caller's buffer smaller than the text gives 12289.
    virtual DWORD GetProperties(char*& buffer, DWORD& size);
    // Takes the request table text; may choose the run mode for Start.
    virtual DWORD SetSpec(const char* request, DWORD& runMode) = 0;
    // Kind 0 hands back the agent; any other kind null and 12545.
    virtual DWORD Cast(DWORD kind, void*& result);

    // The list element: keyed by AgentID.
    bool keymatch(rootkey key) override;
    rootorder keyget() override;
    using root::keymatch;

    // 12306 when running; mode 1 starts a thread, else runs here under the
    // agent's lock.
    DWORD Start(DWORD runMode);
    // 12306 without CanDo bit 0, 12545 when not running, else Stop's status;
    // with wait, the completion event to wait on (held by the agent; hold a
    // reference while waiting).
    DWORD RequestStop(BOOL wait, HANDLE* event);
    DWORD WriteRow(const char* client);

    bool IsRunning() const { return state_.load() == AGENT_RUNNING; }
    bool IsFinished() const {
        LONG s = state_.load();
        return s == AGENT_DONE || s == AGENT_FAILED;
    }
    // Running, or asked to stop and not yet finished.
    bool IsBusy() const {
        LONG s = state_.load();
        return s == AGENT_RUNNING || s == AGENT_STOP_REQUESTED;
    }
    LONG GetState() const { return state_.load(); }
    WORD GetType() const { return type_; }
    DWORD GetCanDo() const { return canDo_; }
    const Uuid& GetAgentID() const { return agentID_; }
    PropertyTable& Properties() { return properties_; }

    DWORD SetProperty(const char* column, const char* text, DWORD row);
    DWORD SetNumberProperty(const char* column, LONG number, DWORD row);
    LONG GetNumberProperty(const char* column, DWORD row);
    // Progress of row 1 under the table's lock: ProgNumer, and Message when
    // one is given; ProgNumer and ProgDenom together.
    void SetProgress(LONG numerator, const char* message);
    void SetProgressRange(LONG numerator, LONG denominator);

    // Shared ownership: the creator holds one reference; Release of the
    // last one deletes the agent.
    void AddRef() { refs_.fetch_add(1); }
    void Release();

  private:
    static DWORD RunRoutine(LPVOID parameter);
    // Main without its check, for a run whose state Start already set.
    DWORD Run();
    void WriteTime(const char* column);

    Uuid agentID_;
    WORD type_;
    std::atomic<LONG> state_{AGENT_CREATED};
    DWORD canDo_;
    PropertyTable properties_;
    CriticalSection eventLock_{LockKind::AgentEvent};  // the final state and the completion event
    HANDLE completion_ = nullptr;
    std::atomic<LONG> refs_{1};
};

// An agent whose work a crowd drives: the crowd asks it for its priority,
// its next work item and the outcome of a mount. Its Stop refuses.
class CrowdAgent : public Agent {
  public:
    CrowdAgent(WORD type, DWORD canDo, LockKind lockKind = LockKind::Agent)
        : Agent(type, canDo, lockKind) {}
    ~CrowdAgent() override = default;

    DWORD Stop() override;
    // Kind 1 hands back the agent; any other kind null and 12545.
    DWORD Cast(DWORD kind, void*& result) override;
    virtual DWORD GetPriority(DWORD priority) { return priority; }
    virtual DWORD Reprioritize(DWORD priority) { return priority; }
    virtual DWORD GetMinMigrations(DWORD count) { return count; }
    // "Volume can not be reconciled" (12614) counts as a success.
    virtual DWORD MountDone(void* drive, DWORD status);
    virtual void* SelectWork() = 0;
    virtual DWORD ProcessWork(void* item) = 0;
    virtual DWORD CancelWork(void* item) = 0;
};
