// Drives the NDR reader with a script taken from the input: the first byte
// picks the byte order, every later byte the next read. No input may crash a
// reader or make it read past its data.
#include <cstdint>

#include "platform/ndr.h"
#include "platform/ndrtypes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The script is the first quarter of the input, the stub data the rest.
    size_t scriptSize = 1 + (size - 1) / 4;
    const uint8_t* script = data + 1;
    NdrReader r(data + scriptSize, size - scriptSize, (data[0] & 1) != 0);
    for (size_t i = 0; i + 1 < scriptSize && r.ok(); ++i) {
        switch (script[i] % 12) {
            case 0:
                r.U8();
                break;
            case 1:
                r.U16();
                break;
            case 2:
                r.U32();
                break;
            case 3:
                r.Guid();
                break;
            case 4:
                r.ContextHandle();
                break;
            case 5:
                r.String();
                break;
            case 6:
                r.FixedString(RPC_DOCUMENT_ID_SIZE);
                break;
            case 7:
                r.FixedString(RPC_FILE_NAME_SIZE);
                break;
            case 8:
                r.VaryingBytes(RPC_TRANSFER_BLOCK_SIZE);
                break;
            case 9: {
                RpcBuffer b = NdrReadBuffer(r);
                NdrFreeBuffer(b);
                break;
            }
            case 10:
                NdrReadServerInfo(r);
                break;
            case 11:
                NdrReadLongArray(r, 0xFFFFFFFF);
                break;
        }
    }
    return 0;
}
