/*
 * Creates agents from registered factories, keeps them in one list and carries out client requests
 * on them. Create builds an agent, fills its table row and appends it; Control parses a request,
 * finds the agent by id and then queries, stops, re-runs or removes it. The list owns one
 * reference to each agent, and Remove or Discard gives it up. The bureau's lock is taken first,
 * then the list's or a table's.
 */
#include "agent/tqbureau.h"

#include <cstring>
#include <string>

#include "platform/errors.h"
#include "platform/sync.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/tqmem.h"
#include "tqmisc/tqstring.h"

namespace {
constexpr char MODULE[] = "tqbureau";
// List moves cells by column name, so these names must match the header in tqagent.cpp; a
// differing name would read as 0.
constexpr char kHeader[] = "AgentID\tTaskID\tState\tCanDo\tStatus\tProgNumer\tProgDenom\tClient";
constexpr WORD kFirstType = 100;
constexpr WORD kLastType = 110;

bool KnownType(WORD type) {
    // This check also guards the array index: 108 becomes slot 8, while 99 or 111 would fall
    // outside the table.
    return type >= kFirstType && type <= kLastType && type != 104 && type != 109;
}

struct FactoryTable {
    FactoryTable() { InitializeCriticalSection(&lock); }
    CRITICAL_SECTION lock;
    AgentFactory factories[kLastType - kFirstType + 1] = {};
};

FactoryTable& Factories() {
    // Built on first use, so a factory can be registered at any point during start. Slots begin
    // null, which Create takes as a type it cannot make.
    static FactoryTable table;
    return table;
}

Agent* AsAgent(root* element) {
    // Agent inherits Thread ahead of LockableRoot, so the address may need adjusting and the cast
    // goes through LockableRoot. Nothing checks the type: the list must hold agents alone.
    return static_cast<Agent*>(static_cast<LockableRoot*>(element));
}

// Hands the text to the caller as a debug-heap block.
DWORD Reply(const CQString& text, char*& reply, DWORD& size) {
    DWORD length = text.GetLength() + 1;
    char* block = static_cast<char*>(TQnew(length, MODULE, __LINE__));
    if (block == nullptr) return TQ_ERROR_NO_MEMORY;
    std::memcpy(block, text.GetText(), length);
    reply = block;
    size = length;
    return 0;
}
}  // namespace

AgentBureau::~AgentBureau() {
    CriticalSectionGuard hold(agents_.LockSection());
    // The list holds one reference to each agent, as Remove does.
    while (root* element = agents_.RemoveHead()) AsAgent(element)->Release();
}

bool AgentBureau::RegisterFactory(WORD type, AgentFactory factory) {
    if (!KnownType(type)) return false;
    FactoryTable& table = Factories();
    CriticalSectionGuard hold(&table.lock);
    // A second registration for the same type replaces the first.
    table.factories[type - kFirstType] = factory;
    return true;
}

DWORD AgentBureau::List(char*& reply, DWORD& size, WORD typeFilter) {
    if (reply != nullptr) HssFatal(HSM_ERROR_ASSERT_FAILED, "Assert Failed", MODULE, __LINE__);
    size = 0;
    CriticalSectionGuard hold(LockSection());
    CriticalSectionGuard holdList(agents_.LockSection());
    CQString text(kHeader);
    text += '\r';
    if (agents_.First() == nullptr) return Reply(text, reply, size);
    PropertyTable table;
    // Seven tabs make eight empty cells, one for each column, so row 1 already exists when the
    // first agent is written.
    table.Parse((text + "\t\t\t\t\t\t\t\r").GetText());
    DWORD row = 0;
    DWORD status = 0;
    for (llistNode* node = agents_.First(); node != nullptr && status == 0; node = node->Next()) {
        Agent* agent = AsAgent(node->GetElement(&agents_));
        if (typeFilter != 0 && agent->GetType() != typeFilter) continue;
        ++row;
        status = table.SetAgentID(agent->GetAgentID(), row);
        if (status == 0) status = table.SetNumber("TaskID", agent->GetType(), row);
        // Read from the agent itself, since RequestStop changes the state without writing the
        // State cell.
        if (status == 0) status = table.SetNumber("State", agent->GetState(), row);
        // The number is fetched, and the agent's table lock left, before SetNumber locks the reply
        // table.
        for (const char* column : {"CanDo", "Status", "ProgNumer", "ProgDenom"})
            if (status == 0)
                status = table.SetNumber(column, agent->GetNumberProperty(column, 1), row);
        if (status == 0) {
            // The cell text is the agent's: copy it while holding its table,
            // and write the copy after leaving it (one table at a time).
            std::string client;
            {
                CriticalSectionGuard holdTable(agent->Properties().LockSection());
                const char* cell = agent->Properties().GetValue("Client", 1);
                if (cell != nullptr) client = cell;
            }
            status = table.SetValue("Client", client.c_str(), row);
        }
    }
    if (status == 0) status = table.CopyOut(text);
    if (status == 0) status = Reply(text, reply, size);
    return status;
}

DWORD AgentBureau::Create(WORD type, Agent*& agent, const char* client) {
    CriticalSectionGuard hold(LockSection());
    agent = nullptr;
    if (!KnownType(type)) return HSM_ERROR_GENERAL;
    AgentFactory factory;
    {
        FactoryTable& table = Factories();
        CriticalSectionGuard holdTable(&table.lock);
        // The pointer is copied under the table's lock and called after leaving it, so a factory
        // does not run with that lock held.
        factory = table.factories[type - kFirstType];
    }
    // A kind whose module is not part of this server cannot be made.
    if (factory == nullptr) return HSM_ERROR_GENERAL;
    Agent* made = factory();
    if (made == nullptr) return HSM_ERROR_NO_MEMORY;
    DWORD status = made->WriteRow(client);
    if (status != 0) {
        // This is the sole reference, so the agent is deleted. It was not yet in the list.
        made->Release();
        return status;
    }
    // The reference the agent was born with becomes the list's. The caller gets a second one and
    // must release it; the agent has not been started yet.
    agents_.Append(made);
    made->AddRef();  // the caller's
    agent = made;
    return 0;
}

// The result carries no reference of its own. It stays valid while the bureau's lock is held, or
// after an AddRef made under that lock.
Agent* AgentBureau::FindAgent(const Uuid& id) {
    root* element = agents_.Find(&id);
    return element == nullptr ? nullptr : AsAgent(element);
}

DWORD AgentBureau::Control(WORD code, const char* request, char*& reply, DWORD& size) {
    if (request == nullptr) return HSM_ERROR_GENERAL;
    // Made before the guard, so the table is destroyed after the lock is left.
    PropertyTable table;
    CriticalSectionGuard hold(LockSection());
    table.Parse(request);
    Uuid id;
    // A request that names no agent, an unknown code and a re-run that
    // cannot run are refused: none of them did what the client asked.
    if (!table.GetAgentID(id, 1)) return HSM_ERROR_GENERAL;
    Agent* agent = FindAgent(id);
    if (agent == nullptr) return TQ_ERROR_AGENT_NOT_FOUND;
    DWORD status = 0;
    switch (code) {
        case AGENT_CONTROL_QUERY:
            status = agent->GetProperties(reply, size);
            break;
        case AGENT_CONTROL_REMOVE:
            status = Remove(agent);
            break;
        case AGENT_CONTROL_STOP: {
            HANDLE event = nullptr;
            // event stays null when no wait was asked for or the stop was refused, and the status
            // is then returned at once.
            status = agent->RequestStop(table.GetNumber("Wait", 1) != 0, &event);
            if (event != nullptr) {
                // Our reference keeps the agent and its event while we wait, even
                // when another client removes it meanwhile.
                agent->AddRef();
                // Other clients could not use the bureau during the wait if the lock were kept.
                hold.Leave();
                if (WaitForSingleObject(event, INFINITE) == WAIT_FAILED) status = GetLastError();
                // This may delete the agent if it was removed meanwhile, so nothing below may use
                // it. The status returned is that of the stop request or the wait, not the outcome
                // of the run.
                agent->Release();
                return status;
            }
            break;
        }
        case AGENT_CONTROL_RERUN: {
            const char* spec = table.GetValue("AgentSpec", 1);
            // An agent that was created but has not run yet is refused too, as it is not finished.
            if (!agent->IsFinished() || spec == nullptr) return HSM_ERROR_GENERAL;
            // If SetSpec leaves the mode at 0, Start does the work on this thread and the bureau's
            // lock is held until it ends.
            DWORD runMode = 0;
            status = agent->SetSpec(spec, runMode);
            if (status == 0) status = agent->Start(runMode);
            break;
        }
        default:
            return HSM_ERROR_GENERAL;
    }
    return status;
}

DWORD AgentBureau::Remove(Agent* agent) {
    CriticalSectionGuard hold(LockSection());
    if ((agent->GetCanDo() & AGENT_CAN_REMOVE) == 0) return TQ_ERROR_UNAVAILABLE;
    if (!agent->IsFinished()) return HSM_ERROR_GENERAL;
    llistNode* node = nullptr;
    root* found = agents_.Find(&agent->GetAgentID(), &node);
    // The pointer is compared as well as the id, so exactly this agent is taken out. Its node is
    // needed for the removal.
    if (found == nullptr || AsAgent(found) != agent || agents_.Remove(node) == nullptr)
        return TQ_ERROR_AGENT_NOT_FOUND;
    // Drops the list's reference. Unless the caller holds another, the agent must not be used
    // afterwards.
    agent->Release();
    return 0;
}

// Unlike Remove, this checks neither CanDo nor the state. An agent still running on its own thread
// lives on through that thread's reference.
void AgentBureau::Discard(Agent* agent) {
    CriticalSectionGuard hold(LockSection());
    llistNode* node = nullptr;
    root* found = agents_.Find(&agent->GetAgentID(), &node);
    if (found == nullptr || AsAgent(found) != agent || agents_.Remove(node) == nullptr) return;
    agent->Release();
}

AgentBureau& TheAgentBureau() {
    static AgentBureau* bureau = new AgentBureau;  // lives until process end
    return *bureau;
}
