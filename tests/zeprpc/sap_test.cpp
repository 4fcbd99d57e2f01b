// ctest-labels: concurrency
// SAP advertising on the loopback tunnel: the listener and the broadcaster
// against raw UDP peers, the broadcaster's minute on the virtual clock.
#include "zeprpc/sap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/byteorder.h"
#include "sap_fixture.h"

namespace {

using Sap = SapTest;

const std::vector<BYTE> kBroadcastNode = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

std::vector<BYTE> Field(const BYTE* bytes, size_t size = 12) {
    return std::vector<BYTE>(bytes, bytes + size);
}

TEST_F(Sap, TheFirstBroadcastLeavesAtOnceAndTheNextEveryMinute) {
    ScopedVirtualClock clock;
    const std::string name(60, 'N');
    Start(name);
    IpxDatagram d;
    ASSERT_TRUE(peer_->Receive(&d));  // before the clock moved at all
    EXPECT_EQ(d.checksum, 0xFFFF);
    EXPECT_EQ(d.length, 30 + SAP_PACKET_BYTES);
    EXPECT_EQ(Field(d.destination), IpxAddressBytes(0, kBroadcastNode, SAP_SOCKET));
    EXPECT_EQ(Field(d.source), IpxAddressBytes(kNetwork, kServerNode, SAP_SOCKET));
    EXPECT_EQ(d.data, Expected(SAP_GENERAL_RESPONSE, SAP_HOPS, name.substr(0, 47)));
    EXPECT_EQ(d.from, (UdpEndpoint{kIPv4Loopback, settings_.udpPort}));

    for (int minute = 1; minute <= 2; ++minute) {
        WaitForPendingTimedWaiters(2);  // the broadcaster and the listener
        const ULONGLONG before = ClockNowMs();
        ASSERT_TRUE(AdvanceVirtualClockToNextDeadline());
        EXPECT_EQ(ClockNowMs() - before, SAP_BROADCAST_INTERVAL_MS) << minute;
        ASSERT_TRUE(peer_->Receive(&d)) << minute;
        EXPECT_EQ(d.data, Expected(SAP_GENERAL_RESPONSE, SAP_HOPS, name.substr(0, 47))) << minute;
    }
}

TEST_F(Sap, ANearestQueryForOurTypeIsAnsweredToItsSenderAlone) {
    Start();
    IpxDatagram d;
    ASSERT_TRUE(peer_->Receive(&d));
    struct Case {
        const char* name;
        std::vector<BYTE> data;
    } unanswered[] = {
        {"another server type", {0x00, 0x03, 0x06, 0x07}},
        {"a general query", {0x00, 0x01, 0x06, 0x06}},
        {"a general response", {0x00, 0x02, 0x06, 0x06}},
        {"too short", {0x00, 0x03, 0x06}},
        {"longer than the receive", std::vector<BYTE>(SAP_RECEIVE_BYTES + 1, 0x00)},
    };
    unanswered[4].data[1] = 0x03;
    unanswered[4].data[2] = unanswered[4].data[3] = 0x06;
    WORD socket = 0x5001;
    for (const Case& c : unanswered) Ask(c.data, socket++);
    // The header claims another host; the answer still goes where the query
    // came from. Nothing after the first four bytes is read, or reported.
    const std::vector<BYTE> claimed = {0, 0, 127, 0, 0, 4};
    RawIpxPeer claimedHost("127.0.0.4", settings_.udpPort);
    std::vector<BYTE> query = {0x00, 0x03, 0x06, 0x06};
    for (char c : std::string("MARK%s%n")) query.push_back(static_cast<BYTE>(c));
    Ask(query, 0x5999, claimed);

    // Answers leave in the order the queries came, so the first answer shows
    // that none of the others got one.
    ASSERT_TRUE(client_->Receive(&d));
    EXPECT_EQ(Field(d.destination), IpxAddressBytes(0, claimed, 0x5999));
    EXPECT_EQ(Field(d.source), IpxAddressBytes(kNetwork, kServerNode, SAP_SOCKET));
    EXPECT_EQ(d.data, Expected(SAP_NEAREST_RESPONSE, SAP_HOPS, "Tessard"));
    EXPECT_FALSE(claimedHost.Receive(&d, 0));
    EXPECT_EQ(Stop(), SAP_EXIT_OK);
    EXPECT_EQ(EventLog().find("MARK"), std::string::npos);
}

TEST_F(Sap, PausedNothingLeavesAndQueriesGoUnanswered) {
    ScopedVirtualClock clock;
    StartAndSettle();
    IpxDatagram d;
    EXPECT_EQ(sap_->PauseResume(FALSE), 0);
    EXPECT_TRUE(sap_->Paused());
    ASSERT_TRUE(peer_->Receive(&d));
    EXPECT_EQ(d.data, Expected(SAP_GENERAL_RESPONSE, SAP_HOPS_WITHDRAWN, "Tessard"));
    // A query, then a datagram for a socket of the test's own behind it: once
    // that one is here, the query waits at the listener, and once the
    // listener waits again, it has dealt with it.
    SOCKET own = winsock::socket(AF_IPX, SOCK_DGRAM, NSPROTO_IPX);
    ASSERT_NE(own, INVALID_SOCKET);
    SOCKADDR_IPX ownAddress{};
    ownAddress.sa_family = AF_IPX;
    ownAddress.sa_socket[0] = 0x51;
    ASSERT_EQ(winsock::bind(own, &ownAddress, sizeof ownAddress), 0);
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(winsock::WSAEventSelect(own, ready, FD_READ), 0);
    Ask({0x00, 0x03, 0x06, 0x06}, 0x5001);
    ASSERT_EQ(client_->Send("127.0.0.1", settings_.udpPort,
                            IpxPacket(IpxAddressBytes(0, kServerNode, 0x5100),
                                      IpxAddressBytes(0, kServerNode, 0x5001), {'x'})),
              0u);
    EXPECT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
    CloseHandle(ready);
    winsock::closesocket(own);
    WaitForPendingTimedWaiters(2);
    // A minute passes while paused: the broadcaster wakes, stays quiet and
    // waits again, so the next thing the peer gets is a second withdrawal.
    ASSERT_TRUE(AdvanceVirtualClockToNextDeadline());
    WaitForPendingTimedWaiters(2);
    EXPECT_EQ(sap_->PauseResume(FALSE), 0);
    ASSERT_TRUE(peer_->Receive(&d));
    EXPECT_EQ(d.data, Expected(SAP_GENERAL_RESPONSE, SAP_HOPS_WITHDRAWN, "Tessard"));

    EXPECT_EQ(sap_->PauseResume(TRUE), 0);
    EXPECT_FALSE(sap_->Paused());
    ASSERT_TRUE(peer_->Receive(&d));
    EXPECT_EQ(d.data, Expected(SAP_GENERAL_RESPONSE, SAP_HOPS, "Tessard"));
    Ask({0x00, 0x03, 0x06, 0x06}, 0x5002);
    ASSERT_TRUE(client_->Receive(&d));
    EXPECT_EQ(GetBe16(d.destination + 10), 0x5002);  // the paused query got nothing
    EXPECT_EQ(d.data, Expected(SAP_NEAREST_RESPONSE, SAP_HOPS, "Tessard"));
    ASSERT_TRUE(AdvanceVirtualClockToNextDeadline());
    ASSERT_TRUE(peer_->Receive(&d));  // and the minute's broadcasts are back
    EXPECT_EQ(d.data, Expected(SAP_GENERAL_RESPONSE, SAP_HOPS, "Tessard"));
}

TEST_F(Sap, AStopEndsBothThreadsAndFreesTheSocket) {
    Start();
    IpxDatagram d;
    ASSERT_TRUE(peer_->Receive(&d));
    EXPECT_EQ(Stop(), SAP_EXIT_OK);
    EXPECT_EQ(sap_->PauseResume(TRUE), static_cast<int>(WSAENOTSOCK));
    // Another listener can bind the number at once.
    ResetEvent(stop_);
    listener_ = sap_->Start(stop_);
    ASSERT_NE(listener_, nullptr);
    EXPECT_EQ(sap_->Start(stop_), nullptr);  // one at a time
    ASSERT_TRUE(peer_->Receive(&d));
    EXPECT_EQ(d.data, Expected(SAP_GENERAL_RESPONSE, SAP_HOPS, "Tessard"));
}

TEST_F(Sap, AClosedStopEventEndsTheThreadsAtTheirNextWake) {
    ScopedVirtualClock clock;
    StartAndSettle();
    CloseHandle(stop_);
    stop_ = nullptr;
    // Within a minute both threads look at it again.
    ASSERT_TRUE(AdvanceVirtualClockToNextDeadline());
    EXPECT_EQ(Joined(), SAP_EXIT_OK);
}

TEST_F(Sap, AListenerWithoutASocketReportsWhyAndEnds) {
    struct Case {
        const char* name;
        bool badSettings;
        DWORD exitCode;
        const char* report;
    } cases[] = {
        {"settings of the wrong form", true, SAP_EXIT_NO_SOCKET,
         "Failed to open Service Advertising Protocol socket: 10022"},
        {"the number taken", false, SAP_EXIT_NO_BIND,
         "Failed to bind to Service Advertising Protocol socket: 10048"},
    };
    for (const Case& c : cases) {
        IpxSettings settings = settings_;
        if (c.badSettings) settings.peers = {"255.255.255.255"};
        WriteIpxSettings(settings);
        SOCKET holder = INVALID_SOCKET;
        if (!c.badSettings) {
            holder = winsock::socket(AF_IPX, SOCK_DGRAM, NSPROTO_IPX);
            SOCKADDR_IPX a{};
            a.sa_family = AF_IPX;
            a.sa_socket[0] = 0x04;
            a.sa_socket[1] = 0x52;
            ASSERT_EQ(winsock::bind(holder, &a, sizeof a), 0);
        }
        RawIpxPeer peer("127.0.0.2", settings_.udpPort);
        SapAdvertiser sap("Tessard");
        listener_ = sap.Start(stop_);
        ASSERT_NE(listener_, nullptr);
        EXPECT_EQ(Joined(), c.exitCode) << c.name;
        EXPECT_NE(EventLog().find(c.report), std::string::npos) << c.name << "\n" << EventLog();
        IpxDatagram d;
        EXPECT_FALSE(peer.Receive(&d, 0)) << c.name;  // no broadcaster was started
        if (holder != INVALID_SOCKET) winsock::closesocket(holder);
    }
}

TEST_F(Sap, AFailedFirstBroadcastIsReportedAndQueriesAreStillAnswered) {
    // The loopback network's broadcast address fails the send; the other
    // peer still gets it.
    settings_.peers = {"127.255.255.255", "127.0.0.2"};
    Start();
    IpxDatagram d;
    ASSERT_TRUE(peer_->Receive(&d));
    Ask({0x00, 0x03, 0x06, 0x06}, 0x5001);
    ASSERT_TRUE(client_->Receive(&d));
    EXPECT_EQ(d.data, Expected(SAP_NEAREST_RESPONSE, SAP_HOPS, "Tessard"));
    EXPECT_EQ(Stop(), SAP_EXIT_OK);
    EXPECT_NE(EventLog().find("Failed to send initial SAP broadcast: 10013"), std::string::npos)
        << EventLog();
}

}  // namespace
