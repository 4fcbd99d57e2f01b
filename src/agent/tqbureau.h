// The agent bureau: the process's register of live task agents. Clients
// create an agent by type, list the agents with their progress, and query,
// stop, remove or re-run one named by its AgentID. The bureau holds one
// reference on each agent it lists; a client waiting on an agent holds
// another, so a removed agent lives until its last waiter is done.
#pragma once

#include "agent/tqagent.h"
#include "tqmisc/llist.h"
#include "tqmisc/root.h"

constexpr WORD AGENT_TYPE_LOAD = 100;
constexpr WORD AGENT_TYPE_UNLOAD = 101;
constexpr WORD AGENT_TYPE_DELETE_VOLUMES = 102;
constexpr WORD AGENT_TYPE_FORMAT = 103;
constexpr WORD AGENT_TYPE_INVENTORY = 105;
constexpr WORD AGENT_TYPE_ASSIMILATION = 106;
constexpr WORD AGENT_TYPE_BACKUP = 107;
constexpr WORD AGENT_TYPE_BACKUP_DB = 108;
constexpr WORD AGENT_TYPE_CARTRIDGE_BACKUP = 110;
// Type 110 restores volumes from their backups.
constexpr WORD AGENT_TYPE_RESTORE = AGENT_TYPE_CARTRIDGE_BACKUP;

constexpr WORD AGENT_CONTROL_QUERY = 1000;
constexpr WORD AGENT_CONTROL_REMOVE = 1001;
constexpr WORD AGENT_CONTROL_STOP = 1002;
constexpr WORD AGENT_CONTROL_RERUN = 1003;

// Builds an agent of one type code; null when it cannot be allocated.
using AgentFactory = Agent* (*)();

class AgentBureau : public LockableRoot {
  public:
    AgentBureau() : LockableRoot(LockKind::AgentBureau) {}
    // Drops the list's nodes; agents still listed live until process end.
    ~AgentBureau() override;

    // The modules of the agent kinds register their builders once, at start.
    // A type code outside the bureau's table (100-110 without 104 and 109)
    // is refused (false).
    static bool RegisterFactory(WORD type, AgentFactory factory);

    // The listing: the header alone (ended by CR) for an empty bureau, else
    // the header and one row per agent of the type (0 = every type), rows
    // ended by CR LF. The reply is a debug-heap block the caller frees; it
    // must be null on entry.
    DWORD List(char*& reply, DWORD& size, WORD typeFilter);
    // Builds, writes the status row of, and registers an agent of the type,
    // not started. The agent comes with a reference for the caller, who
    // calls Release when done with it. 12545 for a type code the bureau does
    // not know or whose agent is not built into this server.
    DWORD Create(WORD type, Agent*& agent, const char* client);
    // Control of one agent, named by the AgentID of the request's row 1.
    // 1000: its table in the reply; 1001: remove; 1002: stop (Wait non-zero:
    // wait until its work ended, the bureau free for other clients meanwhile);
    // 1003: run a finished agent again with AgentSpec. 12545 for a request
    // without a valid AgentID, another code, or a re-run of an agent still
    // working or without AgentSpec; 12329 when no agent has the id.
    DWORD Control(WORD code, const char* request, char*& reply, DWORD& size);
    // Removes a finished, removable agent and drops the bureau's reference.
    DWORD Remove(Agent* agent);
    // Takes an agent that was never started (its specification was refused)
    // off the list and drops the bureau's reference, whatever its kind.
    void Discard(Agent* agent);

  private:
    Agent* FindAgent(const Uuid& id);

    llist agents_{LockKind::BureauList};
};

// The process's one bureau.
AgentBureau& TheAgentBureau();
