// SAP advertising over IPX: the listener thread "SAP" answers nearest-service
// queries for the server's type on IPX socket 0x0452, and the broadcaster
// thread "SAP-Broadcast" it starts announces the server at once and then every
// 60000 ms. Both end when the stop event is set (or its handle is closed).
// Started by the RPC start-up when SPX is registered. Thread-safe: PauseResume
// may be called from any thread while the two threads run.
#pragma once

#include <atomic>
#include <string>

#include "platform/ipx.h"
#include "platform/sync.h"

// The SAP packet: every field most significant byte first.
constexpr size_t SAP_PACKET_BYTES = 66;
constexpr size_t SAP_OFFSET_OPERATION = 0;
constexpr size_t SAP_OFFSET_SERVER_TYPE = 2;
constexpr size_t SAP_OFFSET_SERVER_NAME = 4;
constexpr size_t SAP_SERVER_NAME_BYTES = 48;  // zero-terminated, zero-padded
constexpr size_t SAP_SERVER_NAME_CHARS = 47;
constexpr size_t SAP_OFFSET_NETWORK = 52;
constexpr size_t SAP_OFFSET_NODE = 56;
constexpr size_t SAP_OFFSET_SOCKET = 62;
constexpr size_t SAP_OFFSET_HOPS = 64;

constexpr WORD SAP_GENERAL_RESPONSE = 2;
constexpr WORD SAP_NEAREST_QUERY = 3;
constexpr WORD SAP_NEAREST_RESPONSE = 4;
constexpr WORD SAP_SERVER_TYPE = 0x0606;
constexpr WORD SAP_SOCKET = 0x0452;
constexpr WORD SAP_HOPS = 1;
constexpr WORD SAP_HOPS_WITHDRAWN = 16;  // the server is going away

constexpr DWORD SAP_BROADCAST_INTERVAL_MS = 60000;
constexpr size_t SAP_RECEIVE_BYTES = 512;

// Exit codes of the listener thread.
constexpr DWORD SAP_EXIT_OK = 0;
constexpr DWORD SAP_EXIT_NO_SOCKET = 1;
constexpr DWORD SAP_EXIT_NO_BIND = 2;

// The state the two threads share: the socket, its own IPX address, the
// broadcaster's handle and the paused flag. One per process (it binds the
// SAP socket); it must outlive its listener thread.
class SapAdvertiser {
  public:
    // serverName: the name advertised (the service name), cut to 47 characters.
    explicit SapAdvertiser(std::string serverName);
    SapAdvertiser(const SapAdvertiser&) = delete;
    SapAdvertiser& operator=(const SapAdvertiser&) = delete;

    // Starts the listener with the stop event, which must stay open until
    // the listener has ended. Returns the listener's handle, signaled once it
    // has stopped the broadcaster and closed the socket; null with the last
    // error when the thread cannot be made or a listener already runs.
    HANDLE Start(HANDLE stopEvent);

    // Resumes (TRUE) or pauses (FALSE) advertising, then broadcasts one
    // general response with hops 1 or 16. While paused the broadcaster stays
    // quiet and queries go unanswered. Returns 0 or the send's Windows
    // Sockets error (WSAENOTSOCK while no listener has its socket open).
    int PauseResume(BOOL resume);
    bool Paused() const { return paused_.load(); }

    // The packet the server advertises itself with.
    void BuildPacket(WORD operation, WORD hops, const SOCKADDR_IPX& own,
                     BYTE packet[SAP_PACKET_BYTES]) const;

  private:
    static DWORD ListenerRoutine(LPVOID self);
    static DWORD BroadcasterRoutine(LPVOID self);
    DWORD Listen();
    DWORD Broadcast();
    int SendBroadcast(SOCKET s, const BYTE packet[SAP_PACKET_BYTES]);

    const std::string name_;
    std::atomic<bool> running_{false};
    std::atomic<bool> paused_{false};
    HANDLE stop_ = nullptr;  // written by Start before the listener runs
    // The socket is published only once own_ holds its address.
    std::atomic<SOCKET> socket_{INVALID_SOCKET};
    SOCKADDR_IPX own_{};
};
