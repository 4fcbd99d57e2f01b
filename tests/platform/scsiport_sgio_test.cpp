// The SG_IO backend over a made-up sysfs tree and an injected SG_IO: which
// nodes become ports and units, what a claim opens, and what every kind of
// SG_IO result is to the class driver.
#include "platform/scsiport_sgio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "support/test_home.h"

namespace {

using Sgio = HomeTest;

void MakeNode(const std::string& root, const std::string& sg, const std::string& hctl, int type) {
    const std::string target = root + "/devices/" + hctl;
    ::mkdir((root + "/devices").c_str(), 0755);
    ::mkdir(target.c_str(), 0755);
    std::ofstream(target + "/type") << type << "\n";
    ::mkdir((root + "/class").c_str(), 0755);
    ::mkdir((root + "/class/" + sg).c_str(), 0755);
    ASSERT_EQ(::symlink(target.c_str(), (root + "/class/" + sg + "/device").c_str()), 0);
}

TEST_F(Sgio, HostsBecomeDensePortsAndClaimsOpenExclusively) {
    const std::string root = home_ / "sys";
    ::mkdir(root.c_str(), 0755);
    MakeNode(root, "sg0", "3:0:4:0", 8);
    MakeNode(root, "sg1", "7:1:2:0", 8);
    MakeNode(root, "sg2", "3:0:1:0", 0);
    std::vector<std::string> opened;
    std::vector<SgioRequest> sent;
    SgioHooks hooks;
    hooks.sysfsRoot = root + "/class";
    hooks.devRoot = "/dev";
    hooks.open = [&](const std::string& path, bool exclusive) {
        opened.push_back(path + (exclusive ? " excl" : ""));
        if (path == "/dev/sg1") {
            errno = EBUSY;  // held by someone else
            return -1;
        }
        return 100 + int(opened.size());
    };
    hooks.execute = [&](int, const SgioRequest& request, SgioReply*) {
        sent.push_back(request);
        return 0;
    };
    hooks.close = [](int) {};
    auto backends = MakeSgioBackends(hooks);
    ASSERT_EQ(backends.size(), 2u);  // hosts 3 and 7, as ports 0 and 1
    const auto first = backends[0]->Units();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].address, (ScsiUnitAddress{0, 1, 0}));
    EXPECT_EQ(first[1].address, (ScsiUnitAddress{0, 4, 0}));
    EXPECT_EQ(first[1].inquiry[0], 8);
    EXPECT_EQ(backends[1]->Units()[0].address, (ScsiUnitAddress{1, 2, 0}));

    EXPECT_TRUE(backends[0]->Claim({0, 4, 0}));
    EXPECT_FALSE(backends[1]->Claim({1, 2, 0}));
    EXPECT_EQ(opened, (std::vector<std::string>{"/dev/sg0 excl", "/dev/sg1 excl"}));

    UCHAR cdb[6] = {0x00, 0, 0, 0, 0, 0};
    EXPECT_EQ(
        backends[0]->Execute({0, 4, 0}, cdb, 6, ScsiDirection::None, nullptr, 0, 900).srbStatus,
        SRB_STATUS_SUCCESS);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].timeoutMs, 900'000u);
    // An unclaimed unit is not reached.
    EXPECT_EQ(
        backends[0]->Execute({0, 1, 0}, cdb, 6, ScsiDirection::None, nullptr, 0, 900).srbStatus,
        SRB_STATUS_NO_DEVICE);
    EXPECT_EQ(sent.size(), 1u);
}

TEST(SgioOutcomeTest, MapsEveryResult) {
    struct Case {
        const char* name;
        int ioctlError;
        UCHAR status;
        USHORT host;
        USHORT driver;
        UCHAR senseLength;
        int resid;
        UCHAR srbStatus;
        UCHAR scsiStatus;
        bool senseValid;
        ULONG transferred;
    } cases[] = {
        {"good", 0, 0x00, kDidOk, 0, 0, 0, SRB_STATUS_SUCCESS, 0, false, 64},
        {"short read", 0, 0x00, kDidOk, 0, 0, 28, SRB_STATUS_SUCCESS, 0, false, 36},
        {"check condition", 0, 0x02, kDidOk, 0x08, 18, 0, SRB_STATUS_ERROR, 0x02, true, 0},
        {"check condition, sense too short", 0, 0x02, kDidOk, 0x08, 6, 0, SRB_STATUS_ERROR, 0x02,
         false, 0},
        {"busy", 0, 0x08, kDidOk, 0, 0, 0, SRB_STATUS_ERROR, 0x08, false, 0},
        {"reservation conflict", 0, 0x18, kDidOk, 0, 0, 0, SRB_STATUS_ERROR, 0x18, false, 0},
        {"no connect", 0, 0, kDidNoConnect, 0, 0, 0, SRB_STATUS_SELECTION_TIMEOUT, 0, false, 0},
        {"host time-out", 0, 0, kDidTimeOut, 0, 0, 0, SRB_STATUS_TIMEOUT, 0, false, 0},
        {"driver time-out", 0, 0, kDidOk, kDriverTimeout, 0, 0, SRB_STATUS_TIMEOUT, 0, false, 0},
        {"bad target", 0, 0, kDidBadTarget, 0, 0, 0, SRB_STATUS_INVALID_TARGET_ID, 0, false, 0},
        {"abort", 0, 0, kDidAbort, 0, 0, 0, SRB_STATUS_ABORTED, 0, false, 0},
        {"parity", 0, 0, kDidParity, 0, 0, 0, SRB_STATUS_PARITY_ERROR, 0, false, 0},
        {"reset", 0, 0, kDidReset, 0, 0, 0, SRB_STATUS_BUS_RESET, 0, false, 0},
        {"bus busy", 0, 0, kDidBusBusy, 0, 0, 0, SRB_STATUS_BUS_RESET, 0, false, 0},
        {"bad interrupt", 0, 0, kDidBadIntr, 0, 0, 0, SRB_STATUS_UNEXPECTED_BUS_FREE, 0, false, 0},
        {"host error", 0, 0, kDidError, 0, 0, 0, SRB_STATUS_ERROR, 0, false, 0},
        {"no device", ENODEV, 0, 0, 0, 0, 0, SRB_STATUS_NO_DEVICE, 0, false, 0},
        {"gone", ENXIO, 0, 0, 0, 0, 0, SRB_STATUS_NO_DEVICE, 0, false, 0},
        {"other ioctl failure", EIO, 0, 0, 0, 0, 0, SRB_STATUS_ERROR, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SgioRequest request;
        request.direction = ScsiDirection::In;
        request.length = 64;
        SgioReply reply;
        reply.status = c.status;
        reply.hostStatus = c.host;
        reply.driverStatus = c.driver;
        reply.senseLength = c.senseLength;
        reply.sense[0] = 0x70;
        reply.sense[2] = 0x05;
        reply.sense[12] = 0x3B;
        reply.resid = c.resid;
        const ScsiOutcome o = SgioOutcome(c.ioctlError, request, reply);
        EXPECT_EQ(o.srbStatus, c.srbStatus);
        EXPECT_EQ(o.scsiStatus, c.scsiStatus);
        EXPECT_EQ(o.senseValid, c.senseValid);
        EXPECT_EQ(o.transferred, c.transferred);
        if (c.senseValid) {
            EXPECT_EQ(o.sense[12], 0x3B);
        }
    }
}

}  // namespace
