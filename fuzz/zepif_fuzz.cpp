// Reads outside stub data as the request (and the response) of one of the
// client interface's procedures, picked by the first byte, through the codec
// both stub sets use. No input may crash it, read past its data or leak a
// block: everything read is given back.
#include <cstdint>

#include "platform/zepif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const ZepProcedure& proc = ZEP_PROCEDURES[data[0] % ZEP_PROCEDURE_COUNT];
    bool big = (data[0] & 0x80) != 0;
    {
        ZepValue v[ZEP_MAX_PARAMS];
        NdrReader r(data + 1, size - 1, big);
        if (ZepReadRequest(proc, v, r)) {
            // What was read can be written back.
            NdrWriter w;
            ZepWriteRequest(proc, v, w);
        }
        ZepFreeValues(proc, v);
    }
    {
        ZepValue v[ZEP_MAX_PARAMS];
        NdrReader r(data + 1, size - 1, big);
        LONG status = 0;
        ZepReadResponse(proc, v, &status, r);
        ZepFreeValues(proc, v);
    }
    return 0;
}
