// SAP tests' fixture: the tunnel on 127.0.0.1 at a free port, with one
// broadcast peer on 127.0.0.2 and a client on 127.0.0.3 (raw UDP peers that
// read and write IPX by hand), the advertiser under a virtual clock, and the
// expected packet's bytes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/sync.h"
#include "support/ipx_peer.h"
#include "tqmisc/tqerror_fixture.h"
#include "zeprpc/sap.h"

class SapTest : public ErrorTest {
  protected:
    static constexpr DWORD kNetwork = 0x00C0FFEE;
    inline static const std::vector<BYTE> kServerNode = {0, 0, 127, 0, 0, 1};

    void SetUp() override {
        ErrorTest::SetUp();
        settings_.udpPort = FreeUdpPort();
        settings_.network = kNetwork;
        settings_.peers = {"127.0.0.2"};
        stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    void TearDown() override {
        if (listener_) {
            EXPECT_EQ(Stop(), SAP_EXIT_OK);
        }
        CloseHandle(stop_);
    }

    // Writes the settings, opens the peers and starts the listener.
    void Start(const std::string& name = "Tessard") {
        WriteIpxSettings(settings_);
        peer_ = std::make_unique<RawIpxPeer>("127.0.0.2", settings_.udpPort);
        client_ = std::make_unique<RawIpxPeer>("127.0.0.3", 0);
        ASSERT_TRUE(peer_->ok() && client_->ok());
        sap_ = std::make_unique<SapAdvertiser>(name);
        listener_ = sap_->Start(stop_);
        ASSERT_NE(listener_, nullptr);
    }

    // Starts, hears the first broadcast and waits until the broadcaster and
    // the listener both wait again, under the test's virtual clock.
    void StartAndSettle() {
        Start();
        IpxDatagram first;
        ASSERT_TRUE(peer_->Receive(&first));
        WaitForPendingTimedWaiters(2);
    }

    // Sets the stop event and returns the listener's exit code once it ended.
    DWORD Stop() {
        SetEvent(stop_);
        return Joined();
    }
    DWORD Joined() {
        // Bounded only to fail instead of hanging.
        EXPECT_EQ(WaitForSingleObject(listener_, 20000), WAIT_OBJECT_0);
        DWORD code = STILL_ACTIVE;
        GetExitCodeThread(listener_, &code);
        CloseHandle(listener_);
        listener_ = nullptr;
        return code;
    }

    // The SAP packet the server should send, name already cut.
    std::vector<BYTE> Expected(WORD operation, WORD hops, const std::string& name) const {
        std::vector<BYTE> p = {static_cast<BYTE>(operation >> 8), static_cast<BYTE>(operation),
                               0x06, 0x06};
        std::vector<BYTE> field(48, 0);
        std::copy(name.begin(), name.end(), field.begin());
        p.insert(p.end(), field.begin(), field.end());
        for (BYTE b : std::vector<BYTE>{0x00, 0xC0, 0xFF, 0xEE}) p.push_back(b);
        p.insert(p.end(), kServerNode.begin(), kServerNode.end());
        for (BYTE b :
             std::vector<BYTE>{0x04, 0x52, static_cast<BYTE>(hops >> 8), static_cast<BYTE>(hops)})
            p.push_back(b);
        return p;
    }

    // A nearest query (or any data) from the client's socket number.
    void Ask(const std::vector<BYTE>& data, WORD fromSocket,
             const std::vector<BYTE>& claimedNode = {0, 0, 127, 0, 0, 3}) {
        ASSERT_EQ(client_->Send("127.0.0.1", settings_.udpPort,
                                IpxPacket(IpxAddressBytes(0, kServerNode, SAP_SOCKET),
                                          IpxAddressBytes(0, claimedNode, fromSocket), data)),
                  0u);
    }

    IpxSettings settings_;
    HANDLE stop_ = nullptr;
    HANDLE listener_ = nullptr;
    std::unique_ptr<RawIpxPeer> peer_;    // where broadcasts go
    std::unique_ptr<RawIpxPeer> client_;  // asks and gets answers
    std::unique_ptr<SapAdvertiser> sap_;
};
