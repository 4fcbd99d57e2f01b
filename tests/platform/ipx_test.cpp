// ctest-labels: concurrency
// IPX sockets over the UDP tunnel, against a raw UDP peer on another loopback
// address that writes and reads the IPX header by hand. Every socket shares
// the tunnel's receiving thread, so the whole file runs under ThreadSanitizer.
#include "platform/ipx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/byteorder.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "support/ipx_peer.h"
#include "support/test_home.h"

namespace {

const std::vector<BYTE> kOurNode = {0, 0, 127, 0, 0, 1};
const std::vector<BYTE> kPeerNode = {0, 0, 127, 0, 0, 2};
const std::vector<BYTE> kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Four different bytes, so that a swapped byte order shows; on the wire it reads 0A 0B 0C 0D.
constexpr DWORD kNetwork = 0x0A0B0C0D;

// Cuts the twelve address bytes at offsets 4 and 10 into network, node and socket. The fields
// therefore hold wire order, with the high byte first: socket 0x1234 is stored as 12 34. The
// structure starts zeroed, which lets a test compare whole addresses with memcmp.
SOCKADDR_IPX Address(const std::vector<BYTE>& node, WORD socket, DWORD network = 0) {
    SOCKADDR_IPX a{};
    a.sa_family = AF_IPX;
    std::vector<BYTE> bytes = IpxAddressBytes(network, node, socket);
    std::memcpy(a.sa_netnum, &bytes[0], 4);
    std::memcpy(a.sa_nodenum, &bytes[4], 6);
    std::memcpy(a.sa_socket, &bytes[10], 2);
    return a;
}

std::vector<BYTE> Bytes(const std::string& text) {
    return std::vector<BYTE>(text.begin(), text.end());
}

// Gives each test a tunnel on a free UDP port and keeps its sockets in one list. A test that wants
// other settings must change settings_ before its first socket, because Bound writes them only
// while that list is empty.
class Ipx : public HomeTest {
  protected:
    void SetUp() override {
        settings_.udpPort = FreeUdpPort();
        settings_.network = kNetwork;
        settings_.peers = {"127.0.0.2"};
    }
    // Closes whatever is still listed, so a test that closes a socket itself also has to take it
    // off the list.
    void TearDown() override {
        for (SOCKET s : open_) winsock::closesocket(s);
    }

    // A socket bound to a number (0: a dynamic one), the settings written first.
    SOCKET Bound(WORD number, bool reuse = false) {
        // Only the first socket of a test writes the settings; later ones join with the registry
        // left as it is.
        if (open_.empty()) WriteIpxSettings(settings_);
        SOCKET s = winsock::socket(AF_IPX, SOCK_DGRAM, NSPROTO_IPX);
        // An ASSERT cannot be used in a function that returns a value, so the failure is recorded
        // here and the invalid socket goes back to the caller.
        EXPECT_NE(s, INVALID_SOCKET) << winsock::WSAGetLastError();
        if (s == INVALID_SOCKET) return s;
        open_.push_back(s);
        // The option is read through a pointer with its size, and a BOOL is an int, wider than the
        // bool parameter; hence the copy.
        const BOOL on = reuse;
        EXPECT_EQ(winsock::setsockopt(s, SOL_SOCKET, SO_REUSEADDR,
                                      reinterpret_cast<const char*>(&on), sizeof on),
                  0);
        // Zeros for network and node mean our own address, so only the socket number is chosen
        // here.
        SOCKADDR_IPX a = Address({0, 0, 0, 0, 0, 0}, number);
        EXPECT_EQ(winsock::bind(s, &a, sizeof a), 0) << winsock::WSAGetLastError();
        return s;
    }

    // The next datagram of a socket; the wait only guards against a hang.
    int Receive(SOCKET s, std::string* data, SOCKADDR_IPX* from, int size = 600) {
        // The datagram may well have arrived before this call, so the helper relies on the
        // selection setting the event for data already queued as well as for data still to come.
        HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        EXPECT_EQ(winsock::WSAEventSelect(s, ready, FD_READ), 0);
        DWORD waited = WaitForSingleObject(ready, 10000);
        CloseHandle(ready);
        // After a timeout data and from keep what they held before.
        if (waited != WAIT_OBJECT_0) return SOCKET_ERROR;
        std::vector<char> buffer(size);
        int fromLength = sizeof *from;
        int got = winsock::recvfrom(s, buffer.data(), size, 0, from, &fromLength);
        // A cut datagram still fills the buffer, so its first part is handed over although the
        // result stays SOCKET_ERROR. With a size of 4, "0123456789" leaves "0123" in data.
        if (got >= 0)
            data->assign(buffer.data(), static_cast<size_t>(got));
        else if (winsock::WSAGetLastError() == static_cast<int>(WSAEMSGSIZE))
            data->assign(buffer.data(), static_cast<size_t>(size));
        return got;
    }

    // Sends to the tunnel's own UDP address and returns the peer's error code, 0 when the packet
    // went out.
    DWORD SendToUs(RawIpxPeer& peer, const std::vector<BYTE>& packet) {
        return peer.Send("127.0.0.1", settings_.udpPort, packet);
    }

    IpxSettings settings_;
    std::vector<SOCKET> open_;
};

TEST_F(Ipx, DatagramTravelsWholeInOneUdpDatagramOfTheTunnelPort) {
    RawIpxPeer peer("127.0.0.2", 0);
    settings_.udpPort = peer.endpoint().port;  // the peer listens at the tunnel's port
    WriteIpxSettings(settings_);
    // What is added to NSPROTO_IPX becomes the packet type, the sixth byte of the header: here 4.
    SOCKET s = winsock::socket(AF_IPX, SOCK_DGRAM, NSPROTO_IPX + 4);
    ASSERT_NE(s, INVALID_SOCKET) << winsock::WSAGetLastError();
    open_.push_back(s);
    SOCKADDR_IPX own = Address({0, 0, 0, 0, 0, 0}, 0x4567);
    ASSERT_EQ(winsock::bind(s, &own, sizeof own), 0);

    // The destination network goes into the header as given, though it differs from the configured
    // one; the node alone decides where the datagram is sent.
    SOCKADDR_IPX to = Address(kPeerNode, 0x1234, 0x00000001);
    ASSERT_EQ(winsock::sendto(s, "hello", 5, 0, &to, sizeof to), 5);
    std::vector<BYTE> got;
    UdpEndpoint from;
    ASSERT_TRUE(peer.ReceiveRaw(&got, &from));
    // The length counts the header too: 2 bytes of checksum, 2 of length, 1 of control, 1 of type
    // and two addresses of 12 make 30, and the 5 of "hello" make 35, or 0x23.
    const std::vector<BYTE> expected = {
        0xFF, 0xFF, 0x00, 0x23,                          // no checksum; 35 bytes
        0x00, 0x04,                                      // transport control, packet type 4
        0x00, 0x00, 0x00, 0x01,                          // destination network
        0x00, 0x00, 0x7F, 0x00, 0x00, 0x02, 0x12, 0x34,  // node and socket
        0x0A, 0x0B, 0x0C, 0x0D,                          // source: the configured network,
        0x00, 0x00, 0x7F, 0x00, 0x00, 0x01, 0x45, 0x67,  // 00 00 + IPv4, socket
        'h',  'e',  'l',  'l',  'o'};
    EXPECT_EQ(got, expected);
    // The datagram must leave from the tunnel port itself, since that is the port a peer answers
    // to.
    EXPECT_EQ(from, (UdpEndpoint{kIPv4Loopback, settings_.udpPort}));
}

TEST_F(Ipx, GetsocknameGivesTheNetworkTheNodeAndTheSocket) {
    WriteIpxSettings(settings_);
    SOCKET s = winsock::socket(AF_IPX, SOCK_DGRAM, NSPROTO_IPX);
    ASSERT_NE(s, INVALID_SOCKET);
    open_.push_back(s);
    SOCKADDR_IPX name{};
    int length = sizeof name;
    EXPECT_EQ(winsock::getsockname(s, &name, &length), SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), static_cast<int>(WSAEINVAL));  // not bound yet

    // Number 0 asks for one from the dynamic range; the range is checked below, as the exact
    // number is not fixed.
    SOCKADDR_IPX any = Address({0, 0, 0, 0, 0, 0}, 0);
    ASSERT_EQ(winsock::bind(s, &any, sizeof any), 0);
    ASSERT_EQ(winsock::getsockname(s, &name, &length), 0);
    EXPECT_EQ(length, static_cast<int>(sizeof name));
    EXPECT_EQ(name.sa_family, AF_IPX);
    EXPECT_EQ(std::vector<BYTE>(name.sa_netnum, name.sa_netnum + 4),
              (std::vector<BYTE>{0x0A, 0x0B, 0x0C, 0x0D}));
    EXPECT_EQ(std::vector<BYTE>(name.sa_nodenum, name.sa_nodenum + 6), kOurNode);
    // The field is in wire order, so it is read high byte first before it is compared.
    const WORD number = GetBe16(name.sa_socket);
    EXPECT_GE(number, IPX_DYNAMIC_SOCKET_FIRST);
    EXPECT_LE(number, IPX_DYNAMIC_SOCKET_LAST);
}

TEST_F(Ipx, DatagramsAreHandedOutBySocketNumber) {
    SOCKET a = Bound(0x5001), b = Bound(0x5002);
    RawIpxPeer peer("127.0.0.2", 0);
    const std::vector<BYTE> source = IpxAddressBytes(0x77, kPeerNode, 0x6000);
    // No socket has number 0x5003. This datagram has to vanish without reaching either queue, and
    // it is sent first so that it would be the first one read if it did not.
    ASSERT_EQ(
        SendToUs(peer, IpxPacket(IpxAddressBytes(0, kOurNode, 0x5003), source, Bytes("none"))), 0u);
    ASSERT_EQ(
        SendToUs(peer, IpxPacket(IpxAddressBytes(0, kOurNode, 0x5002), source, Bytes("to b"))), 0u);
    ASSERT_EQ(
        SendToUs(peer, IpxPacket(IpxAddressBytes(0, kOurNode, 0x5001), source, Bytes("to a"))), 0u);
    std::string data;
    SOCKADDR_IPX from{};
    // The datagram for b was sent before the one for a, yet a is read first: each socket has a
    // queue of its own.
    ASSERT_EQ(Receive(a, &data, &from), 4);
    EXPECT_EQ(data, "to a");
    ASSERT_EQ(Receive(b, &data, &from), 4);
    EXPECT_EQ(data, "to b");
    // The sender's address is the header's.
    SOCKADDR_IPX expected = Address(kPeerNode, 0x6000, 0x77);
    EXPECT_EQ(std::memcmp(&from, &expected, sizeof from), 0);
}

TEST_F(Ipx, AnotherChecksumOrAWrongLengthIsDropped) {
    SOCKET s = Bound(0x5001);
    RawIpxPeer peer("127.0.0.2", 0);
    // Thirty bytes of header and four of data give a length of 34, whose low byte is packet[3].
    // The rows below set it to 35 and 33 while the packet keeps its size.
    const std::vector<BYTE> good = IpxPacket(IpxAddressBytes(0, kOurNode, 0x5001),
                                             IpxAddressBytes(0, kPeerNode, 0x6000), Bytes("data"));
    struct Case {
        const char* name;
        std::vector<BYTE> packet;
    } cases[] = {
        {"checksum 0000", good},
        {"checksum 1234", good},
        {"length one too many", good},
        {"length one too few", good},
        {"shorter than a header", std::vector<BYTE>(good.begin(), good.begin() + 29)},
    };
    cases[0].packet[0] = cases[0].packet[1] = 0x00;
    cases[1].packet[0] = 0x12;
    cases[1].packet[1] = 0x34;
    cases[2].packet[3] += 1;
    cases[3].packet[3] -= 1;
    // The claimed length agrees with the 29 bytes sent, so the packet can only be refused for
    // being shorter than a header.
    cases[4].packet[3] = 29;
    for (const Case& c : cases) ASSERT_EQ(SendToUs(peer, c.packet), 0u) << c.name;
    std::vector<BYTE> last = good;
    // Offset 30 is the first data byte; the capital letter tells the valid packet from the
    // malformed ones, whose data would read "data".
    last[30] = 'D';
    ASSERT_EQ(SendToUs(peer, last), 0u);
    // Datagrams come in order, so the first one received shows that every
    // malformed one before it was dropped.
    std::string data;
    SOCKADDR_IPX from{};
    ASSERT_EQ(Receive(s, &data, &from), 4);
    EXPECT_EQ(data, "Data");
}

TEST_F(Ipx, AnAnswerGoesToTheUdpSourceOfWhatItAnswers) {
    SOCKET s = Bound(0x5001);
    // The asker's header claims node 127.0.0.4 at the tunnel port; it really
    // sends from 127.0.0.3 on a port of its own.
    RawIpxPeer asker("127.0.0.3", 0);
    // Listens where an answer would go if it followed the node in the header, so a wrong route is
    // noticed and not merely lost.
    RawIpxPeer claimed("127.0.0.4", settings_.udpPort);
    const std::vector<BYTE> node4 = {0, 0, 127, 0, 0, 4};
    ASSERT_EQ(SendToUs(asker, IpxPacket(IpxAddressBytes(0, kOurNode, 0x5001),
                                        IpxAddressBytes(0, node4, 0x6001), Bytes("ask"))),
              0u);
    std::string data;
    SOCKADDR_IPX from{};
    ASSERT_EQ(Receive(s, &data, &from), 3);
    // The address goes back exactly as it was received; the tunnel itself has to remember which
    // UDP endpoint stands behind it.
    ASSERT_EQ(winsock::sendto(s, "answer", 6, 0, &from, sizeof from), 6);
    IpxDatagram answer;
    ASSERT_TRUE(asker.Receive(&answer));
    EXPECT_EQ(std::string(answer.data.begin(), answer.data.end()), "answer");
    EXPECT_EQ(std::vector<BYTE>(answer.destination, answer.destination + 12),
              IpxAddressBytes(0, node4, 0x6001));
    IpxDatagram none;
    // A wait of 0 only looks at what has already arrived; the asker has its answer by now.
    EXPECT_FALSE(claimed.Receive(&none, 0));

    // An address never heard from goes to the IPv4 address of its node.
    SOCKADDR_IPX to = Address(node4, 0x6002);
    ASSERT_EQ(winsock::sendto(s, "unasked", 7, 0, &to, sizeof to), 7);
    ASSERT_TRUE(claimed.Receive(&answer));
    EXPECT_EQ(std::string(answer.data.begin(), answer.data.end()), "unasked");
    // A node that is no IPv4 address cannot be reached.
    to = Address({0x02, 0x60, 0x8C, 0x01, 0x02, 0x03}, 0x6002);
    EXPECT_EQ(winsock::sendto(s, "x", 1, 0, &to, sizeof to), SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), static_cast<int>(WSAEHOSTUNREACH));
}

TEST_F(Ipx, ABroadcastNeedsSoBroadcastAndGoesToEveryPeer) {
    // Set before Bound, which writes the settings for the first socket.
    settings_.peers = {"127.0.0.2", "127.0.0.3"};
    SOCKET s = Bound(0x5001);
    RawIpxPeer two("127.0.0.2", settings_.udpPort), three("127.0.0.3", settings_.udpPort);
    SOCKADDR_IPX all = Address(kBroadcast, 0x0452);
    // SO_BROADCAST is off on a new socket, so the first attempt is refused.
    EXPECT_EQ(winsock::sendto(s, "all", 3, 0, &all, sizeof all), SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), static_cast<int>(WSAEACCES));
    const BOOL on = TRUE;
    ASSERT_EQ(winsock::setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on),
                                  sizeof on),
              0);
    ASSERT_EQ(winsock::sendto(s, "all", 3, 0, &all, sizeof all), 3);
    // Each peer gets a copy of its own, and the header still names the broadcast node rather than
    // the peer's.
    for (RawIpxPeer* p : {&two, &three}) {
        IpxDatagram d;
        ASSERT_TRUE(p->Receive(&d));
        EXPECT_EQ(std::vector<BYTE>(d.destination, d.destination + 12),
                  IpxAddressBytes(0, kBroadcast, 0x0452));
        EXPECT_EQ(std::string(d.data.begin(), d.data.end()), "all");
    }
}

TEST_F(Ipx, BroadcastsGoToLoopbackAloneByDefault) {
    settings_.peers.clear();
    SOCKET listener = Bound(0x0452);
    // The sender takes a dynamic number, so the datagram can only reach the listener by the number
    // in its destination.
    SOCKET sender = Bound(0);
    const BOOL on = TRUE;
    ASSERT_EQ(winsock::setsockopt(sender, SOL_SOCKET, SO_BROADCAST,
                                  reinterpret_cast<const char*>(&on), sizeof on),
              0);
    SOCKADDR_IPX all = Address(kBroadcast, 0x0452);
    ASSERT_EQ(winsock::sendto(sender, "hi", 2, 0, &all, sizeof all), 2);
    std::string data;
    SOCKADDR_IPX from{};
    ASSERT_EQ(Receive(listener, &data, &from), 2);  // back through 127.0.0.1
    EXPECT_EQ(data, "hi");
}

TEST_F(Ipx, ANetworkBroadcastAddressNeverGetsABroadcast) {
    // 127.255.255.255 is the loopback network's broadcast address.
    settings_.peers = {"127.255.255.255", "127.0.0.2"};
    SOCKET s = Bound(0x5001);
    RawIpxPeer two("127.0.0.2", settings_.udpPort);
    const BOOL on = TRUE;
    ASSERT_EQ(winsock::setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on),
                                  sizeof on),
              0);
    SOCKADDR_IPX all = Address(kBroadcast, 0x0452);
    // One refused peer is enough to make the whole call fail, even though SO_BROADCAST is set and
    // another peer was served.
    EXPECT_EQ(winsock::sendto(s, "all", 3, 0, &all, sizeof all), SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), static_cast<int>(WSAEACCES));
    IpxDatagram d;
    EXPECT_TRUE(two.Receive(&d));  // the other peers still get it
}

TEST_F(Ipx, SettingsOfTheWrongFormRefuseEverySocket) {
    // Each row puts one registry value of a bad type or content on top of good settings.
    struct Case {
        const char* name;
        const char* value;
        DWORD type;
        // Built with explicit lengths because the data holds null bytes. A DWORD is stored low
        // byte first: 70 11 01 00 is 0x00011170, or 70000. Text counts its terminators, so two
        // addresses of 9 characters take 10 and 11 bytes, 21 in all. That literal is split in two
        // because "\0" followed by "224" would be read as the octal escape \022.
        std::string data;
    } cases[] = {
        {"port 0", "UdpPort", REG_DWORD, std::string("\0\0\0\0", 4)},
        {"port 70000", "UdpPort", REG_DWORD, std::string("\x70\x11\x01\x00", 4)},
        {"port as text", "UdpPort", REG_SZ, std::string("213\0", 4)},
        {"network as text", "Network", REG_SZ, std::string("1\0", 2)},
        {"address by name", "Address", REG_SZ, std::string("localhost\0", 10)},
        {"multicast address", "Address", REG_SZ, std::string("224.0.0.1\0", 10)},
        {"peer by name", "Peers", REG_MULTI_SZ, std::string("localhost\0\0", 11)},
        {"limited broadcast peer", "Peers", REG_MULTI_SZ, std::string("255.255.255.255\0\0", 17)},
        {"multicast peer", "Peers", REG_MULTI_SZ,
         std::string("127.0.0.2\0"
                     "224.0.0.1\0\0",
                     21)},
        {"peer 0.0.0.0", "Peers", REG_SZ, std::string("0.0.0.0\0", 8)},
    };
    for (const Case& c : cases) {
        // The good settings must be written before the row's value, or they would overwrite it.
        WriteIpxSettings(settings_);
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, IPX_SETTINGS_KEY, 0, KEY_SET_VALUE, &key),
                  ERROR_SUCCESS);
        ASSERT_EQ(
            RegSetValueExA(key, c.value, 0, c.type, reinterpret_cast<const BYTE*>(c.data.data()),
                           static_cast<DWORD>(c.data.size())),
            ERROR_SUCCESS);
        RegCloseKey(key);
        // Bad settings are reported when the socket is created, not later at bind.
        EXPECT_EQ(winsock::socket(AF_IPX, SOCK_DGRAM, NSPROTO_IPX), INVALID_SOCKET) << c.name;
        EXPECT_EQ(winsock::WSAGetLastError(), static_cast<int>(WSAEINVAL)) << c.name;
    }
}

TEST_F(Ipx, AnEmptyAddressBindsEveryAddressOfTheHost) {
    settings_.address.clear();
    WriteIpxSettings(settings_);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, IPX_SETTINGS_KEY, 0, KEY_SET_VALUE, &key),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, "Address", 0, REG_SZ, reinterpret_cast<const BYTE*>(""), 1),
              ERROR_SUCCESS);
    RegCloseKey(key);
    SOCKET s = winsock::socket(AF_IPX, SOCK_DGRAM, NSPROTO_IPX);
    ASSERT_NE(s, INVALID_SOCKET) << winsock::WSAGetLastError();
    open_.push_back(s);
    SOCKADDR_IPX name = Address({0, 0, 0, 0, 0, 0}, 0x5001);
    ASSERT_EQ(winsock::bind(s, &name, sizeof name), 0);
    int length = sizeof name;
    ASSERT_EQ(winsock::getsockname(s, &name, &length), 0);
    // The node is the host's own address, and every address reaches it.
    std::vector<BYTE> node = {0, 0, 0, 0, 0, 0};
    // The IPv4 address fills the last four bytes of the node and leaves the two zeros in front.
    PutBe32(&node[2], LocalIPv4Address());
    EXPECT_EQ(std::vector<BYTE>(name.sa_nodenum, name.sa_nodenum + 6), node);
    RawIpxPeer peer("127.0.0.2", 0);
    ASSERT_EQ(SendToUs(peer, IpxPacket(IpxAddressBytes(0, node, 0x5001),
                                       IpxAddressBytes(0, kPeerNode, 0x6000), Bytes("any"))),
              0u);
    std::string data;
    SOCKADDR_IPX from{};
    ASSERT_EQ(Receive(s, &data, &from), 3);
}

TEST_F(Ipx, ATunnelPortInUseRefusesTheFirstSocket) {
    RawIpxPeer holder("127.0.0.1", settings_.udpPort);
    // Without the port really taken, the refusal below would prove nothing.
    ASSERT_TRUE(holder.ok());
    WriteIpxSettings(settings_);
    // The first socket opens the tunnel, so a port conflict already shows here and not at bind.
    EXPECT_EQ(winsock::socket(AF_IPX, SOCK_DGRAM, NSPROTO_IPX), INVALID_SOCKET);
    EXPECT_EQ(winsock::WSAGetLastError(), static_cast<int>(WSAEADDRINUSE));
}

TEST_F(Ipx, SocketAndBindRefuseWhatIpxCannotDo) {
    // One argument is wrong in each row. The packet type is a single byte added to NSPROTO_IPX, so
    // 255 is the largest addition and 256 is one too many.
    struct Case {
        int af, type, protocol;
        DWORD error;
    } cases[] = {
        {2, SOCK_DGRAM, NSPROTO_IPX, WSAEAFNOSUPPORT},
        {AF_IPX, 1, NSPROTO_IPX, WSAESOCKTNOSUPPORT},
        {AF_IPX, SOCK_DGRAM, 17, WSAEPROTONOSUPPORT},
        {AF_IPX, SOCK_DGRAM, NSPROTO_IPX + 256, WSAEPROTONOSUPPORT},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(winsock::socket(c.af, c.type, c.protocol), INVALID_SOCKET) << c.protocol;
        EXPECT_EQ(winsock::WSAGetLastError(), static_cast<int>(c.error)) << c.protocol;
    }

    SOCKET first = Bound(0x5001);
    SOCKET second = winsock::socket(AF_IPX, SOCK_DGRAM, NSPROTO_IPX);
    ASSERT_NE(second, INVALID_SOCKET);
    open_.push_back(second);
    // The same socket goes through all rows. That works because a refused bind leaves it unbound;
    // after a successful one the next row would get WSAEINVAL instead of its own error.
    struct BindCase {
        const char* name;
        SOCKADDR_IPX address;
        DWORD error;
    } binds[] = {
        {"a number in use", Address({0, 0, 0, 0, 0, 0}, 0x5001), WSAEADDRINUSE},
        {"another node", Address({0, 0, 127, 0, 0, 9}, 0x5002), WSAEADDRNOTAVAIL},
        {"another network", Address({0, 0, 0, 0, 0, 0}, 0x5002, 0x99), WSAEADDRNOTAVAIL},
    };
    for (const BindCase& c : binds) {
        EXPECT_EQ(winsock::bind(second, &c.address, sizeof c.address), SOCKET_ERROR) << c.name;
        EXPECT_EQ(winsock::WSAGetLastError(), static_cast<int>(c.error)) << c.name;
    }
    SOCKADDR_IPX own = Address(kOurNode, 0x5002, kNetwork);  // our own address is fine
    EXPECT_EQ(winsock::bind(second, &own, sizeof own), 0);
    EXPECT_EQ(winsock::bind(second, &own, sizeof own), SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), static_cast<int>(WSAEINVAL));  // bound already
    const BOOL on = TRUE;
    EXPECT_EQ(winsock::setsockopt(first, SOL_SOCKET, 0x1234, reinterpret_cast<const char*>(&on),
                                  sizeof on),
              SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), static_cast<int>(WSAENOPROTOOPT));
    EXPECT_EQ(winsock::closesocket(first), 0);
    // Bound put this socket in the list before the second was added, so it is the first entry;
    // left there, it would be closed again in TearDown.
    open_.erase(open_.begin());
    EXPECT_EQ(winsock::closesocket(first), SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), static_cast<int>(WSAENOTSOCK));
}

TEST_F(Ipx, SocketsThatAllowReuseShareANumberAndEachReceives) {
    // Both sockets have to allow reuse before they bind, which Bound takes care of.
    SOCKET a = Bound(0x0452, true), b = Bound(0x0452, true);
    RawIpxPeer peer("127.0.0.2", 0);
    ASSERT_EQ(SendToUs(peer, IpxPacket(IpxAddressBytes(0, kOurNode, 0x0452),
                                       IpxAddressBytes(0, kPeerNode, 0x6000), Bytes("both"))),
              0u);
    // One datagram was sent, so each of the two must hold a copy; reading it from one does not
    // take it from the other.
    for (SOCKET s : {a, b}) {
        std::string data;
        SOCKADDR_IPX from{};
        ASSERT_EQ(Receive(s, &data, &from), 4);
        EXPECT_EQ(data, "both");
    }
    SOCKET c = winsock::socket(AF_IPX, SOCK_DGRAM, NSPROTO_IPX);  // without reuse
    ASSERT_NE(c, INVALID_SOCKET);
    open_.push_back(c);
    SOCKADDR_IPX sap = Address({0, 0, 0, 0, 0, 0}, 0x0452);
    // The holders allow reuse, but the newcomer does not, and that is enough for a refusal.
    EXPECT_EQ(winsock::bind(c, &sap, sizeof sap), SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), static_cast<int>(WSAEADDRINUSE));
}

TEST_F(Ipx, DatagramsAreBoundedBothWays) {
    SOCKET s = Bound(0x5001);
    SOCKADDR_IPX to = Address(kPeerNode, 0x6000);
    // One byte over the limit is refused, and the same buffer cut to the limit passes.
    std::vector<char> big(IPX_MAX_DATA + 1, 'x');
    EXPECT_EQ(winsock::sendto(s, big.data(), static_cast<int>(big.size()), 0, &to, sizeof to),
              SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), static_cast<int>(WSAEMSGSIZE));
    EXPECT_EQ(winsock::sendto(s, big.data(), static_cast<int>(IPX_MAX_DATA), 0, &to, sizeof to),
              static_cast<int>(IPX_MAX_DATA));

    // A datagram longer than the receive buffer comes cut, with WSAEMSGSIZE;
    // one longer than an IPX packet never comes at all.
    RawIpxPeer peer("127.0.0.2", 0);
    const std::vector<BYTE> dst = IpxAddressBytes(0, kOurNode, 0x5001),
                            src = IpxAddressBytes(0, kPeerNode, 0x6000);
    // The oversized packet goes first: if it were let through, the receive below would return
    // "yyyy" and not "0123".
    ASSERT_EQ(SendToUs(peer, IpxPacket(dst, src, std::vector<BYTE>(IPX_MAX_DATA + 1, 'y'))), 0u);
    ASSERT_EQ(SendToUs(peer, IpxPacket(dst, src, Bytes("0123456789"))), 0u);
    std::string data;
    SOCKADDR_IPX from{};
    EXPECT_EQ(Receive(s, &data, &from, 4), SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), static_cast<int>(WSAEMSGSIZE));
    EXPECT_EQ(data, "0123");
}

TEST_F(Ipx, TheReadEventIsSetWhileADatagramWaits) {
    SOCKET s = Bound(0x5001);
    // The event is of the manual-reset kind, so a wait does not clear it and its state follows the
    // socket's queue.
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(winsock::WSAEventSelect(s, ready, FD_READ), 0);
    char buffer[16];
    SOCKADDR_IPX from{};
    int fromLength = sizeof from;
    // With nothing queued the call returns at once, since selecting events has made the socket
    // non-blocking.
    EXPECT_EQ(winsock::recvfrom(s, buffer, sizeof buffer, 0, &from, &fromLength), SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), static_cast<int>(WSAEWOULDBLOCK));
    RawIpxPeer peer("127.0.0.2", 0);
    for (const char* text : {"one", "two"})
        ASSERT_EQ(SendToUs(peer, IpxPacket(IpxAddressBytes(0, kOurNode, 0x5001),
                                           IpxAddressBytes(0, kPeerNode, 0x6000), Bytes(text))),
                  0u);
    for (const char* text : {"one", "two"}) {
        // After "one" is read with "two" already queued, the event must still be set or set again,
        // or this wait would run out.
        ASSERT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0) << text;
        // The second may still be on its way: wait for it by the event.
        ASSERT_EQ(winsock::recvfrom(s, buffer, sizeof buffer, 0, &from, &fromLength), 3) << text;
        EXPECT_EQ(std::string(buffer, 3), text);
    }
    // The last read empties the queue, and that has to reset the event; a wait of 0 only asks for
    // its state.
    EXPECT_EQ(WaitForSingleObject(ready, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(ready);
}

TEST_F(Ipx, ClosingASocketEndsItsBlockedReceive) {
    SOCKET s = Bound(0x5001);
    // Written by the thread and read after the join, so it needs no lock.
    int error = 0;
    std::thread receiver([&] {
        char buffer[16];
        SOCKADDR_IPX from{};
        int fromLength = sizeof from;
        if (winsock::recvfrom(s, buffer, sizeof buffer, 0, &from, &fromLength) == SOCKET_ERROR)
            error = winsock::WSAGetLastError();
    });
    // Nothing makes the close wait for the receiver to block, so either may come first; both
    // outcomes are accepted below.
    EXPECT_EQ(winsock::closesocket(s), 0);
    // The socket is closed already, and TearDown must not close it a second time.
    open_.clear();
    receiver.join();
    // Woken inside the wait, or closed before the call began.
    EXPECT_TRUE(error == static_cast<int>(WSAEINTR) || error == static_cast<int>(WSAENOTSOCK))
        << error;
}

TEST_F(Ipx, ThreadsSendOnTheirOwnSocketsAtOnce) {
    SOCKET target = Bound(0x5001);
    // Nothing is read until all senders have finished, so the target's queue has to hold 4 times
    // 10, or 40, datagrams.
    constexpr int kThreads = 4, kEach = 10;  // within one socket's queue
    std::vector<SOCKET> senders;
    // The sockets are made on this thread because Bound changes the shared list, which has no
    // lock.
    for (int t = 0; t < kThreads; ++t) senders.push_back(Bound(0));
    std::vector<std::thread> threads;
    // Each thread gets its own copy of t, as the loop goes on changing the variable while the
    // threads run; the rest is shared by reference.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            SOCKADDR_IPX to = Address(kOurNode, 0x5001);
            for (int i = 0; i < kEach; ++i) {
                // The texts run from "0.0" to "3.9" and are all different. A lost datagram fails a
                // receive below, and a doubled or mixed-up one leaves the set with fewer than 40
                // entries.
                std::string text = std::to_string(t) + "." + std::to_string(i);
                EXPECT_EQ(winsock::sendto(senders[t], text.data(), static_cast<int>(text.size()), 0,
                                          &to, sizeof to),
                          static_cast<int>(text.size()));
            }
        });
    for (std::thread& t : threads) t.join();
    std::set<std::string> got;
    for (int i = 0; i < kThreads * kEach; ++i) {
        std::string data;
        SOCKADDR_IPX from{};
        ASSERT_GT(Receive(target, &data, &from), 0) << i;
        got.insert(data);
    }
    EXPECT_EQ(got.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
