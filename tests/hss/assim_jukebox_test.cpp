// ctest-labels: concurrency
// An assimilation of a cartridge side that lies in its slot: the agent's
// crowd asks the jukebox's Migrator for a drive like any crowd, the side is
// mounted from the emulated changer, the work items run on the Mergers of a
// real Director, and the crowd gives the drive back at the end.
#include <gtest/gtest.h>

#include <memory>

#include "agency_fixture.h"
#include "hss/assim.h"
#include "hss/director.h"
#include "hss/volume.h"
#include "tqmisc/settings.h"

namespace {

class AssimilationJukebox : public AgencyFixture {
  protected:
    void SetUp() override {
        AgencyFixture::SetUp();
        director_ = std::make_unique<EngineDirector>();
        SetDirector(director_.get());
        ASSERT_EQ(director_->Start(2), 0);
    }
    void TearDown() override {
        director_->KillMergers();
        SetDirector(nullptr);
        AgencyFixture::TearDown();
        director_.reset();
    }
    std::unique_ptr<EngineDirector> director_;
};

TEST_F(AssimilationJukebox, ACheckOfASideInItsSlotMountsIt) {
    Jukebox* jb = MakeJukebox({"CART1"});
    Volume* side = KnownSide("CART1", 1, "C1S1");
    Place(jb, side, "0,TOP");
    EngineMigrator* migrator = Run(jb);
    ASSERT_NE(migrator, nullptr);
    ASSERT_EQ(side->GetState(), static_cast<DWORD>(VOLUME_STATE_IN_CABINET));
    Settings::HSM::AssimWork.SetNumber(3);

    AssimilationAgent agent;
    DWORD mode = 0;
    ASSERT_EQ(agent.SetSpec(AssimilationRequest("C1S1", "Primary", 0x1, nullptr).c_str(), mode), 0u)
        << AllReports();
    ASSERT_EQ(agent.DoWork(), 0u) << AllReports();
    EXPECT_STREQ(agent.Properties().GetValue("Message", 1), "complete");
    EXPECT_EQ(agent.GetCounters().onVolume, 0u) << "a side without documents";
    EXPECT_EQ(side->GetExclusiveAgent(), nullptr);
    EXPECT_EQ(side->GetTransactionMode(), VOLUME_MODE_ON);
    EXPECT_NE(side->GetState(), static_cast<DWORD>(VOLUME_STATE_IN_CABINET))
        << "the crowd's drive mounted it";
    EXPECT_EQ(migrator->GetDrivesInUse(), 0) << "the crowd gave its drive back";
}

}  // namespace
