/*
 * Builds IPX datagrams byte by byte, exchanges them over UDP and writes the tunnel's registry
 * settings. IpxAddressBytes makes the addresses that IpxPacket places after six leading header
 * bytes; RawIpxPeer sends such bytes unchanged, and its Receive takes the same layout apart. The
 * peer holds its socket from constructor to destructor.
 */
#include "support/ipx_peer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/byteorder.h"
#include "platform/registry.h"

namespace {

constexpr const char* kIpxKey = "SOFTWARE\\Tessard\\Platform\\Ipx";

void Put16(std::vector<BYTE>* out, WORD v) {
    // Grows first, then fills the two new bytes high byte first: 0x0023 is stored as 00 23.
    out->resize(out->size() + 2);
    PutBe16(out->data() + out->size() - 2, v);
}

DWORD Address(const std::string& text) {
    DWORD a = 0;
    if (!ParseIPv4(text, &a)) throw std::runtime_error("not an IPv4 address: " + text);
    return a;
}

}  // namespace

WORD FreeUdpPort() {
    DWORD error = 0;
    int fd = UdpOpen(UdpEndpoint{kIPv4Loopback, 0}, &error);
    if (fd < 0) throw std::runtime_error("no free UDP port");
    WORD port = UdpBoundEndpoint(fd).port;
    // Closed again so that the caller can bind the port; nothing reserves it from here on.
    UdpClose(fd);
    return port;
}

void WriteIpxSettings(const IpxSettings& settings) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kIpxKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        throw std::runtime_error("cannot create the IPX settings key");
    // Widened because a REG_DWORD is four bytes, while udpPort has only two.
    const DWORD port = settings.udpPort;
    RegSetValueExA(key, "UdpPort", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&port), sizeof port);
    RegSetValueExA(key, "Network", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&settings.network),
                   sizeof settings.network);
    if (!settings.address.empty())
        RegSetValueExA(key, "Address", 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(settings.address.c_str()),
                       static_cast<DWORD>(settings.address.size() + 1));
    if (!settings.peers.empty()) {
        std::string multi;
        // Each peer ends with a null and one more closes the list: "a" and "b" become a, 0, b, 0,
        // 0, five bytes.
        for (const std::string& p : settings.peers) multi += p + '\0';
        multi += '\0';
        RegSetValueExA(key, "Peers", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi.data()),
                       static_cast<DWORD>(multi.size()));
    }
    RegCloseKey(key);
}

std::vector<BYTE> IpxAddressBytes(DWORD network, const std::vector<BYTE>& node, WORD socket) {
    // With a six-byte node this is 12 bytes: network at 0, node at 4, socket at 10.
    std::vector<BYTE> out(4 + node.size() + 2);
    PutBe32(out.data(), network);
    std::copy(node.begin(), node.end(), out.begin() + 4);
    PutBe16(out.data() + 4 + node.size(), socket);
    return out;
}

std::vector<BYTE> IpxPacket(const std::vector<BYTE>& destination, const std::vector<BYTE>& source,
                            const std::vector<BYTE>& data, BYTE packetType) {
    std::vector<BYTE> out;
    Put16(&out, 0xFFFF);
    // The header is 2 + 2 + 1 + 1 + 12 + 12 = 30 bytes, so 5 data bytes give 35. Above 65505 data
    // bytes the 16-bit length wraps.
    Put16(&out, static_cast<WORD>(30 + data.size()));
    out.push_back(0);
    out.push_back(packetType);
    out.insert(out.end(), destination.begin(), destination.end());
    out.insert(out.end(), source.begin(), source.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

RawIpxPeer::RawIpxPeer(const std::string& address, WORD port) {
    DWORD error = 0;
    // Bad address text throws before a socket is opened. A failed open does not throw: ok() turns
    // false and endpoint_ keeps its default.
    fd_ = UdpOpen(UdpEndpoint{Address(address), port}, &error);
    if (fd_ >= 0) endpoint_ = UdpBoundEndpoint(fd_);
}

RawIpxPeer::~RawIpxPeer() {
    UdpClose(fd_);
}

DWORD RawIpxPeer::Send(const std::string& address, WORD port, const std::vector<BYTE>& bytes) {
    return UdpSendTo(fd_, UdpEndpoint{Address(address), port}, bytes.data(), bytes.size());
}

bool RawIpxPeer::ReceiveRaw(std::vector<BYTE>* bytes, UdpEndpoint* from, int guardMs) {
    bytes->assign(2048, 0);
    size_t length = 0;
    if (UdpReceive(fd_, -1, bytes->data(), bytes->size(), &length, from, guardMs) != 1)
        return false;
    // Trimmed to the received length, but never grown beyond the 2048-byte buffer.
    bytes->resize(std::min(length, bytes->size()));
    return true;
}

bool RawIpxPeer::Receive(IpxDatagram* d, int guardMs) {
    std::vector<BYTE> b;
    // Exactly 30 bytes pass and give empty data. After a shorter datagram the header fields are
    // untouched, though d->from was already handed to ReceiveRaw.
    if (!ReceiveRaw(&b, &d->from, guardMs) || b.size() < 30) return false;
    d->checksum = GetBe16(&b[0]);
    d->length = GetBe16(&b[2]);
    d->transportControl = b[4];
    d->packetType = b[5];
    std::memcpy(d->destination, &b[6], 12);
    std::memcpy(d->source, &b[18], 12);
    d->data.assign(b.begin() + 30, b.end());
    return true;
}
