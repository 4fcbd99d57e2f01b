/*
 * Makes the server known on an IPX network through SAP packets, with two threads sharing one
 * socket. The listener opens and binds the socket, starts the broadcaster and answers
 * nearest-server queries, while the broadcaster announces the server at a fixed interval.
 * PauseResume may be called from another thread and reaches them through the atomic paused_ and
 * socket_. Both threads end on the stop event given to Start, and the listener closes the socket
 * after the broadcaster has gone.
 */
#include "zeprpc/sap.h"

#include <cstring>
#include <utility>

#include "platform/byteorder.h"
#include "tqmisc/tqerror.h"

namespace {

constexpr char MODULE[] = "sap";

constexpr BYTE kBroadcastNode[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// A query is recognised by its first four bytes alone.
bool IsNearestQueryForUs(const BYTE* data, int length) {
    // The length test comes first, so a datagram of 3 bytes is turned down before the second word
    // is read from bytes 2 and 3.
    return length >= 4 && GetBe16(data) == SAP_NEAREST_QUERY &&
           GetBe16(data + 2) == SAP_SERVER_TYPE;
}

void ReportSocketError(int line, const char* format, int error) {
    ErrorPrintf(ErrorThreadRecord(), error, ERR_ALL, 0, MODULE, line, format, error);
}

}  // namespace

SapAdvertiser::SapAdvertiser(std::string serverName) : name_(std::move(serverName)) {}

// Builds the answers and the announcements alike; they differ in operation and hops. The words are
// stored high byte first, while the network and node are copied as they stand in the address.
void SapAdvertiser::BuildPacket(WORD operation, WORD hops, const SOCKADDR_IPX& own,
                                BYTE packet[SAP_PACKET_BYTES]) const {
    // Zeroes pad the name field after a short name. A longer name is cut at SAP_SERVER_NAME_CHARS.
    std::memset(packet, 0, SAP_PACKET_BYTES);
    PutBe16(packet + SAP_OFFSET_OPERATION, operation);
    PutBe16(packet + SAP_OFFSET_SERVER_TYPE, SAP_SERVER_TYPE);
    std::memcpy(packet + SAP_OFFSET_SERVER_NAME, name_.data(),
                std::min(name_.size(), SAP_SERVER_NAME_CHARS));
    std::memcpy(packet + SAP_OFFSET_NETWORK, own.sa_netnum, sizeof own.sa_netnum);
    std::memcpy(packet + SAP_OFFSET_NODE, own.sa_nodenum, sizeof own.sa_nodenum);
    PutBe16(packet + SAP_OFFSET_SOCKET, SAP_SOCKET);
    PutBe16(packet + SAP_OFFSET_HOPS, hops);
}

HANDLE SapAdvertiser::Start(HANDLE stopEvent) {
    // The exchange tests and claims in one step, so of two callers at once just one goes on. The
    // other gets null with ERROR_ALREADY_EXISTS, in the same form as a failed thread start.
    if (running_.exchange(true)) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return nullptr;
    }
    // Stored before the thread is created, since the listener and the broadcaster both read it.
    stop_ = stopEvent;
    HANDLE listener = CreateThread(nullptr, 0, ListenerRoutine, this, 0, nullptr);
    // Gives the claim back, so that a later Start can try again.
    if (!listener) running_ = false;
    return listener;
}

DWORD SapAdvertiser::ListenerRoutine(LPVOID self) {
    SapAdvertiser* sap = static_cast<SapAdvertiser*>(self);
    DWORD code = sap->Listen();
    // Cleared after Listen has ended the broadcaster and closed the socket, so a new Start cannot
    // overlap with the old run.
    sap->running_ = false;
    return code;
}

DWORD SapAdvertiser::BroadcasterRoutine(LPVOID self) {
    return static_cast<SapAdvertiser*>(self)->Broadcast();
}

// Runs the socket from opening to closing. Failing to open or bind it ends the thread with its own
// exit code. Later failures are reported and leave the thread doing what it still can.
DWORD SapAdvertiser::Listen() {
    ErrorSetThreadName(ErrorThreadRecord(), "SAP");
    SOCKET s = winsock::socket(AF_IPX, SOCK_DGRAM, NSPROTO_IPX);
    if (s == INVALID_SOCKET) {
        ReportSocketError(__LINE__, "Failed to open Service Advertising Protocol socket: %d",
                          winsock::WSAGetLastError());
        return SAP_EXIT_NO_SOCKET;
    }
    const BOOL on = TRUE;
    if (winsock::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on),
                            sizeof on) == SOCKET_ERROR)
        ReportSocketError(__LINE__, "Failed to set socket options for SAP: %d",
                          winsock::WSAGetLastError());
    SOCKADDR_IPX address{};
    address.sa_family = AF_IPX;
    PutBe16(address.sa_socket, SAP_SOCKET);
    if (winsock::bind(s, &address, sizeof address) == SOCKET_ERROR) {
        ReportSocketError(__LINE__, "Failed to bind to Service Advertising Protocol socket: %d",
                          winsock::WSAGetLastError());
        winsock::closesocket(s);
        return SAP_EXIT_NO_BIND;
    }
    // The own address is filled in before socket_ is published, because Broadcast and PauseResume
    // put it in their packets once they have the socket.
    int length = sizeof own_;
    winsock::getsockname(s, &own_, &length);
    socket_.store(s);

    // Built once, as neither the name nor the address changes during the run.
    BYTE answer[SAP_PACKET_BYTES];
    BuildPacket(SAP_NEAREST_RESPONSE, SAP_HOPS, own_, answer);

    HANDLE broadcaster = CreateThread(nullptr, 0, BroadcasterRoutine, this, 0, nullptr);
    // The listener goes on without a broadcaster: queries are still answered, but the regular
    // announcements are missing.
    if (!broadcaster)
        ReportSocketError(__LINE__, "Failed to start the SAP broadcaster thread: %d",
                          static_cast<int>(GetLastError()));

    // The receive waits beside the stop event, so the listener ends when the
    // server stops instead of at the next datagram that happens to come; and
    // for a minute at most, so a stop event closed under it ends it as well.
    HANDLE readable = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (readable && winsock::WSAEventSelect(s, readable, FD_READ) == 0) {
        // The stop event is first because the wait reports the lowest signalled index, so a stop
        // wins over waiting datagrams.
        const HANDLE waits[2] = {stop_, readable};
        for (;;) {
            const DWORD woken = WaitForMultipleObjects(2, waits, FALSE, SAP_BROADCAST_INTERVAL_MS);
            if (woken == WAIT_TIMEOUT) continue;
            // Index 1 is the socket. Anything else left here is the stop event or a failed wait,
            // and both end the loop.
            if (woken != WAIT_OBJECT_0 + 1) break;
            BYTE datagram[SAP_RECEIVE_BYTES];
            SOCKADDR_IPX from{};
            int fromLength = sizeof from;
            int got = winsock::recvfrom(s, reinterpret_cast<char*>(datagram), sizeof datagram, 0,
                                        &from, &fromLength);
            if (got == SOCKET_ERROR) continue;
            // Only its sender gets an answer, and nothing of it is reported.
            if (IsNearestQueryForUs(datagram, got) && !paused_.load())
                winsock::sendto(s, reinterpret_cast<const char*>(answer), sizeof answer, 0, &from,
                                sizeof from);
        }
    } else {
        ReportSocketError(__LINE__, "Failed to set socket options for SAP: %d",
                          readable ? winsock::WSAGetLastError() : static_cast<int>(GetLastError()));
        // Without the socket event no queries are answered. The thread still waits for the stop,
        // because the broadcaster goes on using the socket.
        while (WaitForSingleObject(stop_, SAP_BROADCAST_INTERVAL_MS) == WAIT_TIMEOUT) {
        }
    }

    // The broadcaster ends on the same event; the socket closes only after it.
    if (broadcaster) {
        WaitForSingleObject(broadcaster, INFINITE);
        CloseHandle(broadcaster);
    }
    // Withdrawn before the close, so a PauseResume that comes later returns WSAENOTSOCK instead of
    // using a closed socket.
    socket_.store(INVALID_SOCKET);
    winsock::closesocket(s);
    if (readable) CloseHandle(readable);
    return SAP_EXIT_OK;
}

// Returns 0 or the socket error and reports nothing itself, so the caller decides whether a
// failure is worth a message. The network number in the address stays zero.
int SapAdvertiser::SendBroadcast(SOCKET s, const BYTE packet[SAP_PACKET_BYTES]) {
    SOCKADDR_IPX to{};
    to.sa_family = AF_IPX;
    std::memcpy(to.sa_nodenum, kBroadcastNode, sizeof to.sa_nodenum);
    PutBe16(to.sa_socket, SAP_SOCKET);
    if (winsock::sendto(s, reinterpret_cast<const char*>(packet), SAP_PACKET_BYTES, 0, &to,
                        sizeof to) == SOCKET_ERROR)
        return winsock::WSAGetLastError();
    return 0;
}

DWORD SapAdvertiser::Broadcast() {
    ErrorSetThreadName(ErrorThreadRecord(), "SAP-Broadcast");
    const SOCKET s = socket_.load();
    BYTE packet[SAP_PACKET_BYTES];
    BuildPacket(SAP_GENERAL_RESPONSE, SAP_HOPS, own_, packet);
    const BOOL on = TRUE;
    // Sends to the broadcast node need this option. It is set on the shared socket, so PauseResume
    // depends on it too.
    if (winsock::setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on),
                            sizeof on) == SOCKET_ERROR)
        ReportSocketError(__LINE__, "Failed to set socket options for SAP: %d",
                          winsock::WSAGetLastError());
    // The first announcement goes out at once instead of after one interval. Its failure is
    // reported, while failures of the repeated sends below are passed over.
    if (!paused_.load())
        if (int error = SendBroadcast(s, packet); error != 0)
            ReportSocketError(__LINE__, "Failed to send initial SAP broadcast: %d", error);
    // A pause is the flag alone: a thread cannot be suspended here, so the
    // broadcaster keeps its rhythm and skips the sends while it is set.
    while (WaitForSingleObject(stop_, SAP_BROADCAST_INTERVAL_MS) == WAIT_TIMEOUT)
        if (!paused_.load()) SendBroadcast(s, packet);
    return 0;
}

int SapAdvertiser::PauseResume(BOOL resume) {
    // The flag is set even when there is no socket, so a pause asked for before the listener runs
    // still holds once it starts.
    paused_.store(!resume);
    const SOCKET s = socket_.load();
    if (s == INVALID_SOCKET) return static_cast<int>(WSAENOTSOCK);
    BYTE packet[SAP_PACKET_BYTES];
    // One packet is sent right away in both directions. A pause announces SAP_HOPS_WITHDRAWN, and
    // a resume sends the normal hops without waiting for the broadcaster's next round.
    BuildPacket(SAP_GENERAL_RESPONSE, resume ? SAP_HOPS : SAP_HOPS_WITHDRAWN, own_, packet);
    return SendBroadcast(s, packet);
}
