// For the drive agents' tests: the jukebox library (the emulator's changer
// behind the changer host, the engine database, the set "Primary") with the
// migration engine's own Migrators scheduling the drives on threads of their
// own, an agent run through the bureau as the administrative command runs
// it, and its progress read back as text.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/tqbureau.h"
#include "agent_progress.h"
#include "hss/crowd.h"
#include "hss/hsmagency.h"
#include "hss/migrant.h"
#include "hss/migrator.h"
#include "hss/ocache.h"
#include "hss/passport.h"
#include "jukebox_library.h"
#include "tqmisc/tqmem.h"

// An agency whose task is a case's script, run under the agent's lock.
class ScriptAgent : public HsmAgency {
  public:
    ScriptAgent() : HsmAgency(AGENT_TYPE_FORMAT, AGENT_CAN_REMOVE) {}
    DWORD DoWork() override {
        CriticalSectionGuard hold(LockSection());
        return script ? script(*this) : 0;
    }
    static inline std::function<DWORD(ScriptAgent&)> script;
};

inline std::vector<EngineMigrator*>& EngineMigrators() {
    static std::vector<EngineMigrator*> migrators;
    return migrators;
}

class AgencyFixture : public JukeboxLibrary {
  protected:
    void SetUp() override {
        JukeboxLibrary::SetUp();
        MigratorHooks hooks;
        hooks.create = [](MigrationJukebox* jukebox, WORD drives) -> Migrator* {
            auto* m = new EngineMigrator(jukebox, drives);
            EngineMigrators().push_back(m);
            return m;
        };
        hooks.prepare = [](Migrator* m) -> LONG {
            return static_cast<LONG>(static_cast<EngineMigrator*>(m)->Init());
        };
        hooks.reschedule = [](Migrator* m) { m->SendCrowd(CrowdRescheduleMarker()); };
        SetMigratorHooks(hooks);
        // Documents come from the cache as migrants, with their passports.
        SetMigrantFactory(MakeMigrant);
        InstallPassports();
        cache_ = std::make_unique<OCache>(64, 0);
    }
    void TearDown() override {
        for (Agent* a : agents_) a->Release();
        agents_.clear();
        for (EngineMigrator* m : EngineMigrators()) {
            m->Kill();
            delete m;
        }
        EngineMigrators().clear();
        JukeboxLibrary::TearDown();
        cache_.reset();
        SetMigrantFactory(nullptr);
    }

    // Starts the jukebox (its Migrator made and prepared) and, unless held,
    // the Migrator's thread.
    EngineMigrator* Run(Jukebox* jukebox, bool startThread = true) {
        EXPECT_EQ(jukebox->Start(FALSE), 0) << AllReports();
        auto* m = static_cast<EngineMigrator*>(jukebox->GetMigrator());
        if (m != nullptr && startThread) m->Start();
        return m;
    }

    // Creates an agent of the type through the bureau, gives it the request
    // and starts it in the mode its SetSpec chose: the status of SetSpec, or
    // of Start. The agent stays referenced until the test ends.
    DWORD RunAgent(WORD type, const std::string& request, Agent** out = nullptr) {
        Agent* agent = nullptr;
        DWORD status = TheAgentBureau().Create(type, agent, "tester");
        if (status != 0) return status;
        agents_.push_back(agent);
        if (out) *out = agent;
        DWORD runMode = 0;
        status = agent->SetSpec(request.c_str(), runMode);
        if (status != 0) {
            TheAgentBureau().Discard(agent);
            return status;
        }
        return agent->Start(runMode);
    }

    // The agent's progress as the bureau answers a query: the table's text.
    static std::string Query(Agent* agent) {
        char idText[64] = {};
        FormatUuid(agent->GetAgentID(), idText);
        std::string request = std::string("AgentID\r\n") + idText + "\r\n";
        char* reply = nullptr;
        DWORD size = 0;
        DWORD status = TheAgentBureau().Control(AGENT_CONTROL_QUERY, request.c_str(), reply, size);
        EXPECT_EQ(status, 0u);
        std::string text = reply ? std::string(reply) : std::string();
        TQdelete(reply);
        return text;
    }

    static std::string Progress(Agent* agent, std::initializer_list<const char*> columns) {
        return ProgressRows(agent, columns);
    }

    // Waits for an agent run on its own thread.
    static void WaitFinished(Agent* agent) {
        for (int i = 0; i < 60000 && !agent->IsFinished(); ++i) Sleep(1);
        ASSERT_TRUE(agent->IsFinished());
    }

    // A side formatted with a label and carrying a volume record of a
    // volume the server does not know.
    static void ForeignSide(const std::string& cartridge, int side, const char* name,
                            const char* volset, DWORD serial) {
        JukeMedium m;
        ASSERT_EQ(JukeMediumRead(cartridge, side, &m), ERROR_SUCCESS);
        m.state = JukeMediumState::Formatted;
        m.fileSystem = "FAT";
        m.label = name;
        m.serial = serial;
        std::string why;
        ASSERT_EQ(JukeMediumWrite(cartridge, side, m, &why), ERROR_SUCCESS) << why;
        VolumeConfig record;
        SetVolumeConfigText(record.volumeName, sizeof record.volumeName, name);
        SetVolumeConfigText(record.volsetName, sizeof record.volsetName, volset);
        SetVolumeConfigText(record.rootFolder, sizeof record.rootFolder, "\\");
        record.serialNumber = serial;
        BYTE bytes[VOLCFG_BYTES];
        EncodeVolumeConfig(record, bytes);
        std::ofstream(JukeMediumTree(cartridge, side) + "/BVTQVOL.CFG", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    }
    static JukeMedium Medium(const std::string& cartridge, int side) {
        JukeMedium m;
        EXPECT_EQ(JukeMediumRead(cartridge, side, &m), ERROR_SUCCESS);
        return m;
    }
    static constexpr WORD kMailslot = 100;
    static constexpr WORD kFirstSlot = 10;

    std::vector<Agent*> agents_;
    std::unique_ptr<OCache> cache_;
};
