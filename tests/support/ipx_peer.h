// Test support for the IPX tunnel: the tunnel's settings for a test, and a
// raw UDP peer on a loopback address that builds and reads IPX datagrams by
// hand, as another host on the tunnel would. Waits for a datagram are bounded
// in real time only as a guard against a test that would hang. One thread at
// a time per peer.
#pragma once

#include <string>
#include <vector>

#include "platform/ipxudp.h"
#include "platform/nttypes.h"

// A UDP port free on 127.0.0.1 at the moment of asking.
WORD FreeUdpPort();

struct IpxSettings {
    WORD udpPort = 0;
    std::string address = "127.0.0.1";
    DWORD network = 0;
    std::vector<std::string> peers;  // empty: the setting is left out
};
// Writes the settings under HKLM\SOFTWARE\Tessard\Platform\Ipx.
void WriteIpxSettings(const IpxSettings& settings);

// One IPX datagram as a peer sees it: its header fields and its data.
struct IpxDatagram {
    WORD checksum = 0;
    WORD length = 0;
    BYTE transportControl = 0;
    BYTE packetType = 0;
    BYTE destination[12] = {};  // network, node, socket
    BYTE source[12] = {};
    std::vector<BYTE> data;
    UdpEndpoint from;  // the UDP sender
};

// An IPX address from its parts (node as six bytes).
std::vector<BYTE> IpxAddressBytes(DWORD network, const std::vector<BYTE>& node, WORD socket);
// A whole datagram: checksum FFFF and the right length, unless overridden.
std::vector<BYTE> IpxPacket(const std::vector<BYTE>& destination, const std::vector<BYTE>& source,
                            const std::vector<BYTE>& data, BYTE packetType = 0);

class RawIpxPeer {
  public:
    // Binds address:port (port 0: any free one).
    RawIpxPeer(const std::string& address, WORD port);
    ~RawIpxPeer();
    RawIpxPeer(const RawIpxPeer&) = delete;
    RawIpxPeer& operator=(const RawIpxPeer&) = delete;

    bool ok() const { return fd_ >= 0; }
    UdpEndpoint endpoint() const { return endpoint_; }
    // 0 or the Windows Sockets error.
    DWORD Send(const std::string& address, WORD port, const std::vector<BYTE>& bytes);
    // The next UDP datagram's bytes, or false when none came within the guard.
    bool ReceiveRaw(std::vector<BYTE>* bytes, UdpEndpoint* from, int guardMs = 10000);
    // The next datagram, decoded; false when none came or it is shorter than
    // an IPX header.
    bool Receive(IpxDatagram* datagram, int guardMs = 10000);

  private:
    int fd_ = -1;
    UdpEndpoint endpoint_;
};
