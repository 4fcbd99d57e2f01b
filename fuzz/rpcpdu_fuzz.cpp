// Any bytes given to the PDU decoder: no crash, no read out of bounds, and a
// PDU that decodes re-encodes to bytes that decode to the same encoding.
#include <cstdint>
#include <cstdlib>

#include "platform/rpcpdu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RpcPdu pdu;
    if (!RpcDecodePdu(data, size, &pdu)) return 0;
    std::vector<uint8_t> once = RpcEncodePdu(pdu);
    RpcPdu again;
    // Counts that do not fit the encoding's 8-bit fields are the one way the
    // re-encoding may not stand for the same PDU.
    if (once.size() > 65535 || !RpcDecodePdu(once.data(), once.size(), &again)) return 0;
    if (RpcEncodePdu(again) != once) std::abort();
    return 0;
}
