/*
 * Ties each agent type code to a builder, so that the bureau can create drive agents without
 * knowing their classes.
 */
#include <new>

#include "agent/tqbureau.h"
#include "hss/assim.h"
#include "hss/backupagent.h"
#include "hss/driveagents.h"

namespace {
template <class T>
Agent* Make() {
    // Out of memory gives null instead of an exception. The empty argument list means every
    // registered class needs a default constructor.
    return new (std::nothrow) T();
}
}  // namespace

void hsmRegisterAgents() {
    AgentBureau::RegisterFactory(AGENT_TYPE_LOAD, &Make<LoadAgent>);
    AgentBureau::RegisterFactory(AGENT_TYPE_UNLOAD, &Make<UnloadAgent>);
    AgentBureau::RegisterFactory(AGENT_TYPE_DELETE_VOLUMES, &Make<DeleteVolumesAgent>);
    AgentBureau::RegisterFactory(AGENT_TYPE_FORMAT, &Make<FormatAgent>);
    AgentBureau::RegisterFactory(AGENT_TYPE_INVENTORY, &Make<InventoryAgent>);
    AgentBureau::RegisterFactory(AGENT_TYPE_ASSIMILATION, &Make<AssimilationAgent>);
    AgentBureau::RegisterFactory(AGENT_TYPE_BACKUP, &Make<BackupAgent>);
    AgentBureau::RegisterFactory(AGENT_TYPE_RESTORE, &Make<RestoreAgent>);
}
