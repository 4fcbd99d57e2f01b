// The client side of the RPC run time: one connection bound to one interface,
// raw calls (an opnum and stub bytes), and the PDU-level access tests need.
// A second connection joins the first one's association group, so both share
// its context handles. One connection serves one call at a time (its calls
// take the connection's lock).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ntlm.h"
#include "platform/rpc.h"
#include "platform/rpcpdu.h"

// NTLM (service 10) for the connection's bind: the level (2 connect, 5
// every PDU signed, 6 sealed; 0 for none), the account and its NT hash.
struct RpcClientAuth {
    BYTE level = 0;
    std::string user, domain, workstation;
    Digest16 ntHash{};
};

struct RpcClientOptions {
    USHORT maxXmitFrag = 5840;
    USHORT maxRecvFrag = 5840;
    ULONG assocGroupId = 0;  // join this group; 0 makes a new one
    RpcClientAuth auth;
    bool bigEndian = false;  // send big-endian data, as some peers do
    // Sees every PDU sent (true) and received (false), for captures.
    std::function<void(bool sent, const std::vector<uint8_t>& pdu)> tap;
};

class RpcClientConnection {
  public:
    // Connects to the binding and binds to iface, logging on with NTLM when
    // options.auth asks (the server's verdict comes with the first call: a
    // refused logon faults it with ERROR_ACCESS_DENIED). Bind refusals map
    // to RPC_S_UNKNOWN_IF (abstract syntax), RPC_S_UNSUPPORTED_TRANS_SYN,
    // RPC_S_UNKNOWN_AUTHN_SERVICE and RPC_S_CALL_FAILED_DNE (any other nak).
    static RPC_STATUS Open(RPC_BINDING_HANDLE binding, const RPC_SYNTAX_IDENTIFIER& iface,
                           const RpcClientOptions& options,
                           std::unique_ptr<RpcClientConnection>* out);
    // Connects without binding, for tests that send their own first PDU.
    static RPC_STATUS OpenUnbound(RPC_BINDING_HANDLE binding, const RpcClientOptions& options,
                                  std::unique_ptr<RpcClientConnection>* out);
    ~RpcClientConnection();

    // A call. A fault gives the fault status mapped to a Win32 status
    // (RPC_S_PROCNUM_OUT_OF_RANGE, RPC_S_UNKNOWN_IF, RPC_X_BAD_STUB_DATA, ...;
    // a manager's own code unchanged) and *fault the status as sent.
    RPC_STATUS Call(USHORT opnum, const std::vector<uint8_t>& in, std::vector<uint8_t>* out,
                    ULONG* fault = nullptr);

    // Adds a presentation context to the connection.
    RPC_STATUS AlterContext(USHORT contextId, const RPC_SYNTAX_IDENTIFIER& iface,
                            RpcContextResult* result);

    ULONG AssocGroup() const { return assocGroup_; }
    USHORT MaxXmitFrag() const { return maxXmit_; }
    USHORT MaxRecvFrag() const { return maxRecv_; }
    const RpcPdu& BindAck() const { return bindAck_; }

    // Raw access for tests of malformed traffic: RPC_S_CALL_FAILED once the
    // server has closed the connection.
    RPC_STATUS SendRaw(const std::vector<uint8_t>& bytes);
    RPC_STATUS ReadPdu(RpcPdu* pdu);
    void Close();
    // Ends the stream towards the server, keeping the way back open.
    void EndSending();

  private:
    RpcClientConnection() = default;
    RPC_STATUS Send(const RpcPdu& pdu);
    // The next whole PDU, read from the socket in large chunks; its bytes lie
    // in the connection's buffer (unprotected there in place) until the next read.
    RPC_STATUS NextPdu(uint8_t** data, size_t* size);
    // The next PDU, whole at [*whole, *whole + *wholeSize) and decoded in
    // place as NextPdu's; but when direct, of a response whose fragment has
    // not all arrived only the header is taken (*whole null), with the stub
    // bytes already here at [*stub, *stub + *stubSize) and *unread more to
    // read with ReadInto.
    RPC_STATUS NextFragment(bool direct, RpcPdu* pdu, uint8_t** whole, size_t* wholeSize,
                            const uint8_t** stub, size_t* stubSize, size_t* unread);
    // Reads n bytes to dest, with what follows them in the same read kept.
    RPC_STATUS ReadInto(uint8_t* dest, size_t n);
    // Reads until n bytes are held, holding no more than upTo (>= n).
    RPC_STATUS Fill(size_t n, size_t upTo);
    // Moves the bytes held to the buffer's start, with room behind them.
    void MakeRoom();
    RPC_STATUS ReadReply(ULONG callId, bool protect, bool seal, std::vector<uint8_t>* out,
                         ULONG* fault);
    std::mutex lock_;
    int fd_ = -1;
    std::vector<uint8_t> in_;
    size_t inHead_ = 0, inTail_ = 0;
    RpcClientOptions options_;
    ULONG assocGroup_ = 0;
    USHORT maxXmit_ = 0;
    USHORT maxRecv_ = 0;
    ULONG nextCallId_ = 1;
    RpcPdu bindAck_;
    std::unique_ptr<NtlmClient> ntlm_;
};

// The Win32 status a client reports for a fault status.
RPC_STATUS RpcStatusFromFault(ULONG fault);
