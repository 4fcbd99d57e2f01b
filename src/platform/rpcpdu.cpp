/*
 * Turns an RpcPdu into wire bytes and wire bytes back into an RpcPdu. Encoding has two paths:
 * RpcEncodePdu builds a whole PDU with its stub and trailer, while RpcEncodeFragmentHeader writes
 * only headers and leaves the stub to be sent separately. The three decoding calls share
 * DecodeInPlace, which passes the bytes through RpcPeekFragLength first, and they differ in what
 * becomes of the stub. In both directions the first drep byte picks the byte order of the
 * integers. No state is kept between calls.
 */
#include "platform/rpcpdu.h"

#include <cstring>

#include "platform/ndr.h"

namespace {

// Takes 20 bytes: 16 of UUID, then two 16-bit versions. ReadSyntax must read in the same order.
void WriteSyntax(NdrWriter& w, const RpcSyntaxId& s) {
    w.Guid(s.uuid);
    w.U16(s.major);
    w.U16(s.minor);
}

RpcSyntaxId ReadSyntax(NdrReader& r) {
    RpcSyntaxId s;
    s.uuid = r.Guid();
    s.major = r.U16();
    s.minor = r.U16();
    return s;
}

// Writes 16 bytes with fragLength at offset 8 and authLength at offset 10, the places RpcEncodePdu
// patches later. The drep bytes go out as they are, so the writer must already use the byte order
// they announce.
void WriteCommonHeader(NdrWriter& w, const RpcPdu& pdu, uint16_t fragLength, uint16_t authLength) {
    w.U8(RPC_PROTOCOL_VERSION);
    w.U8(pdu.versionMinor);
    w.U8(pdu.type);
    w.U8(pdu.flags);
    w.Bytes(pdu.drep, 4);
    w.U16(fragLength);
    w.U16(authLength);
    w.U32(pdu.callId);
}

// The fixed fields after the common header of a request, response or fault.
void WriteCallHeader(NdrWriter& w, const RpcPdu& pdu) {
    w.U32(pdu.allocHint);
    w.U16(pdu.contextId);
    switch (pdu.type) {
        case RPC_PDU_REQUEST:
            w.U16(pdu.opnum);
            if (pdu.flags & PFC_OBJECT_UUID) w.Guid(pdu.object);
            break;
        case RPC_PDU_RESPONSE:
            w.U8(pdu.cancelCount);
            w.U8(0);
            break;
        // Any type other than request or response is laid out as a fault here, and
        // RpcCallHeaderSize does the same, so the two must change together.
        default:  // fault
            w.U8(pdu.cancelCount);
            w.U8(0);
            w.U32(pdu.status);
            w.U32(0);
            break;
    }
}

}  // namespace

// Must agree with what WriteCommonHeader and WriteCallHeader emit. A request is 24 bytes, or 24 +
// 16 = 40 when PFC_OBJECT_UUID is set.
size_t RpcCallHeaderSize(const RpcPdu& pdu) {
    switch (pdu.type) {
        case RPC_PDU_REQUEST:
            return RPC_REQUEST_HEADER_SIZE + ((pdu.flags & PFC_OBJECT_UUID) ? 16 : 0);
        case RPC_PDU_RESPONSE:
            return RPC_RESPONSE_HEADER_SIZE;
        default:
            return RPC_FAULT_HEADER_SIZE;
    }
}

// The length is final here, since nothing is patched afterwards: a response with 1000 stub bytes
// announces 24 + 1000 = 1024. The sum has to fit 16 bits, and the writer's byte order has to match
// pdu.drep.
void RpcEncodeFragmentHeader(NdrWriter& w, const RpcPdu& pdu, size_t stubSize) {
    WriteCommonHeader(w, pdu, static_cast<uint16_t>(RpcCallHeaderSize(pdu) + stubSize), 0);
    WriteCallHeader(w, pdu);
}

std::vector<uint8_t> RpcEncodePdu(const RpcPdu& pdu) {
    bool big = (pdu.drep[0] & 0xF0) == 0;
    NdrWriter w(big);
    WriteCommonHeader(w, pdu, 0, 0);  // the lengths are patched below

    switch (pdu.type) {
        case RPC_PDU_BIND:
        case RPC_PDU_ALTER_CONTEXT:
            w.U16(pdu.maxXmitFrag);
            w.U16(pdu.maxRecvFrag);
            w.U32(pdu.assocGroupId);
            // The count travels in one byte, so it can express at most 255 contexts; the transfer
            // syntax count below has the same range.
            w.U8(static_cast<uint8_t>(pdu.contexts.size()));
            w.U8(0);
            w.U16(0);
            for (const auto& c : pdu.contexts) {
                w.U16(c.contextId);
                w.U8(static_cast<uint8_t>(c.transferSyntaxes.size()));
                w.U8(0);
                WriteSyntax(w, c.abstractSyntax);
                for (const auto& t : c.transferSyntaxes) WriteSyntax(w, t);
            }
            break;
        case RPC_PDU_BIND_ACK:
        case RPC_PDU_ALTER_CONTEXT_RESP: {
            w.U16(pdu.maxXmitFrag);
            w.U16(pdu.maxRecvFrag);
            w.U32(pdu.assocGroupId);
            // The length counts the terminating NUL: "135" gives 4, and an empty address gives 0
            // with no NUL written.
            uint16_t len = pdu.secondaryAddress.empty()
                               ? 0
                               : static_cast<uint16_t>(pdu.secondaryAddress.size() + 1);
            w.U16(len);
            if (len) {
                w.Bytes(pdu.secondaryAddress.data(), pdu.secondaryAddress.size());
                w.U8(0);
            }
            // The results start on a 4-byte boundary. The address begins at offset 26, so "135"
            // with its NUL ends at 30 and two pad bytes follow; with no address the pad runs from
            // 26 to 28.
            w.Align(4);
            w.U8(static_cast<uint8_t>(pdu.results.size()));
            w.U8(0);
            w.U16(0);
            for (const auto& r : pdu.results) {
                w.U16(r.result);
                w.U16(r.reason);
                WriteSyntax(w, r.transferSyntax);
            }
            break;
        }
        case RPC_PDU_BIND_NAK:
            w.U16(pdu.rejectReason);
            w.U8(static_cast<uint8_t>(pdu.versions.size()));
            for (auto [major, minor] : pdu.versions) {
                w.U8(major);
                w.U8(minor);
            }
            break;
        case RPC_PDU_REQUEST:
        case RPC_PDU_RESPONSE:
        case RPC_PDU_FAULT:
            WriteCallHeader(w, pdu);
            w.Bytes(pdu.stub.data(), pdu.stub.size());
            break;
        case RPC_PDU_AUTH3:
            w.U32(0);  // pad
            break;
        // Other kinds, such as shutdown, are the common header alone.
        default:
            break;
    }

    uint16_t authLength = 0;
    // hasAuth decides whether a trailer is written; pdu.authLength is not consulted. A response
    // with 5 stub bytes ends at 29, so 3 pad bytes bring the trailer to 32.
    if (pdu.hasAuth) {
        // The trailer starts on a 4-byte boundary; the pad before it is counted.
        size_t before = w.data().size();
        w.Align(4);
        uint8_t pad = static_cast<uint8_t>(w.data().size() - before);
        w.U8(pdu.auth.authType);
        w.U8(pdu.auth.authLevel);
        w.U8(pad);
        w.U8(0);
        w.U32(pdu.auth.contextId);
        w.Bytes(pdu.auth.credentials.data(), pdu.auth.credentials.size());
        // Covers the credentials only, not the 8 fixed trailer bytes or the pad; DecodeInPlace
        // adds those 8 back when it looks for the trailer.
        authLength = static_cast<uint16_t>(pdu.auth.credentials.size());
    }
    std::vector<uint8_t>& out = w.data();
    // Taken once everything is written, so it includes pad and trailer. The bytes are stored by
    // hand in the drep order: 1432 (0x0598) becomes 98 05 in little-endian and 05 98 in
    // big-endian.
    uint16_t frag = static_cast<uint16_t>(out.size());
    out[8] = big ? frag >> 8 : frag & 0xFF;
    out[9] = big ? frag & 0xFF : frag >> 8;
    out[10] = big ? authLength >> 8 : authLength & 0xFF;
    out[11] = big ? authLength & 0xFF : authLength >> 8;
    // out is a reference into the writer, so without the move the whole buffer would be copied.
    return std::move(out);
}

namespace {
// Only 0x00 and 0x10 pass as the first byte; the remaining drep bytes are not examined.
bool DrepReadable(const uint8_t* drep) {
    // Integer order in the high nibble (1 little, 0 big); characters ASCII.
    return (drep[0] >> 4) <= 1 && (drep[0] & 0x0F) == 0;
}
}  // namespace

// Reads as far as h[9]. Minor versions 0 and 1 are accepted. A length field of zero gives the same
// 0 as a refused header, and a nonzero result may still be smaller than a header, so a lower bound
// is up to the caller.
USHORT RpcPeekFragLength(const uint8_t* h) {
    if (h[0] != RPC_PROTOCOL_VERSION || h[1] > 1 || !DrepReadable(h + 4)) return 0;
    bool big = (h[4] & 0xF0) == 0;
    return big ? static_cast<USHORT>((h[8] << 8) | h[9]) : static_cast<USHORT>(h[8] | (h[9] << 8));
}

namespace {
// Decodes everything but the stub, which is left at [*stubAt, *stubEnd) of data.
bool DecodeInPlace(const uint8_t* data, size_t size, RpcPdu* out, size_t* stubAt, size_t* stubEnd) {
    // The size test comes first so the peek has its bytes to read. Equality then refuses both a
    // truncated PDU and one with extra bytes behind it.
    if (size < RPC_PDU_HEADER_SIZE || RpcPeekFragLength(data) != size) return false;
    // Decoding fills a local PDU that is moved to *out only at the end, so a failure leaves *out
    // as it was.
    RpcPdu pdu;
    pdu.versionMinor = data[1];
    pdu.type = data[2];
    pdu.flags = data[3];
    for (int i = 0; i < 4; ++i) pdu.drep[i] = data[4 + i];
    bool big = pdu.BigEndian();

    NdrReader head(data, size, big);
    head.Skip(8);
    pdu.fragLength = head.U16();
    pdu.authLength = head.U16();
    pdu.callId = head.U32();

    // The body ends where the authentication trailer (and its pad) begins.
    size_t bodyEnd = size;
    if (pdu.authLength) {
        // size is at least 16 here, so the subtraction cannot wrap. With size 60 and authLength
        // 20, 28 is within 44 and the trailer starts at 60 - 20 - 8 = 32.
        if (size_t(pdu.authLength) + RPC_AUTH_TRAILER_SIZE > size - RPC_PDU_HEADER_SIZE)
            return false;
        size_t trailer = size - pdu.authLength - RPC_AUTH_TRAILER_SIZE;
        pdu.hasAuth = true;
        pdu.auth.authType = data[trailer];
        pdu.auth.authLevel = data[trailer + 1];
        pdu.auth.padLength = data[trailer + 2];
        NdrReader a(data + trailer + 4, 4, big);
        pdu.auth.contextId = a.U32();
        pdu.auth.credentials.assign(data + trailer + RPC_AUTH_TRAILER_SIZE, data + size);
        // The pad has to lie between the common header and the trailer; otherwise bodyEnd would
        // fall inside the header or wrap below zero.
        if (pdu.auth.padLength > trailer - RPC_PDU_HEADER_SIZE) return false;
        bodyEnd = trailer - pdu.auth.padLength;
    }

    // Ends at bodyEnd so that no body field can be taken from the pad or trailer, and begins at
    // the PDU's first byte so that offsets count as they did when encoding.
    NdrReader r(data, bodyEnd, big);
    r.Skip(RPC_PDU_HEADER_SIZE);
    switch (pdu.type) {
        case RPC_PDU_BIND:
        case RPC_PDU_ALTER_CONTEXT: {
            pdu.maxXmitFrag = r.U16();
            pdu.maxRecvFrag = r.U16();
            pdu.assocGroupId = r.U32();
            uint8_t n = r.U8();
            r.U8();
            r.U16();
            // Testing ok() stops the loop once the data runs out, whatever count the peer
            // announced. A half-read entry may be appended, but the check after the switch rejects
            // the whole PDU.
            for (uint8_t i = 0; i < n && r.ok(); ++i) {
                RpcPresentationContext c;
                c.contextId = r.U16();
                uint8_t nt = r.U8();
                r.U8();
                c.abstractSyntax = ReadSyntax(r);
                for (uint8_t k = 0; k < nt && r.ok(); ++k)
                    c.transferSyntaxes.push_back(ReadSyntax(r));
                pdu.contexts.push_back(std::move(c));
            }
            break;
        }
        case RPC_PDU_BIND_ACK:
        case RPC_PDU_ALTER_CONTEXT_RESP: {
            pdu.maxXmitFrag = r.U16();
            pdu.maxRecvFrag = r.U16();
            pdu.assocGroupId = r.U32();
            uint16_t len = r.U16();
            if (len > r.remaining()) return false;
            std::string addr(len, '\0');
            r.Bytes(addr.data(), len);
            // A nonempty address must bring its own NUL, which is then dropped: length 4 holding
            // "135" and a NUL yields "135".
            if (len && addr.back() != '\0') return false;
            if (len) addr.pop_back();
            pdu.secondaryAddress = addr;
            r.Align(4);
            uint8_t n = r.U8();
            r.U8();
            r.U16();
            for (uint8_t i = 0; i < n && r.ok(); ++i) {
                RpcContextResult res;
                res.result = r.U16();
                res.reason = r.U16();
                res.transferSyntax = ReadSyntax(r);
                pdu.results.push_back(res);
            }
            break;
        }
        case RPC_PDU_BIND_NAK: {
            pdu.rejectReason = r.U16();
            // The version list is optional: some peers end the PDU after the reason.
            if (r.remaining()) {
                uint8_t n = r.U8();
                for (uint8_t i = 0; i < n && r.ok(); ++i) {
                    BYTE major = r.U8();
                    BYTE minor = r.U8();
                    pdu.versions.emplace_back(major, minor);
                }
            }
            break;
        }
        case RPC_PDU_REQUEST:
            pdu.allocHint = r.U32();
            pdu.contextId = r.U16();
            pdu.opnum = r.U16();
            if (pdu.flags & PFC_OBJECT_UUID) pdu.object = r.Guid();
            break;
        case RPC_PDU_RESPONSE:
            pdu.allocHint = r.U32();
            pdu.contextId = r.U16();
            pdu.cancelCount = r.U8();
            r.U8();
            break;
        case RPC_PDU_FAULT:
            pdu.allocHint = r.U32();
            pdu.contextId = r.U16();
            pdu.cancelCount = r.U8();
            r.U8();
            pdu.status = r.U32();
            r.U32();
            break;
        case RPC_PDU_AUTH3:
            // Four bytes of pad precede the trailer; some clients leave them out.
            if (r.remaining() >= 4) r.U32();
            break;
        case RPC_PDU_SHUTDOWN:
        case RPC_PDU_CO_CANCEL:
        case RPC_PDU_ORPHANED:
            break;
        default:
            return false;
    }
    // The reads above do not check their results one by one; this test catches a body that was too
    // short.
    if (!r.ok()) return false;
    *stubAt = *stubEnd = bodyEnd;
    // The stub is what the reader has left before bodyEnd, so it excludes pad and trailer. In a
    // 60-byte request with an object UUID and no trailer, 40 bytes are read and the stub is the
    // last 20. For other kinds both offsets are equal and the stub is empty.
    if (pdu.type == RPC_PDU_REQUEST || pdu.type == RPC_PDU_RESPONSE || pdu.type == RPC_PDU_FAULT)
        *stubAt = bodyEnd - r.remaining();
    // Other kinds may carry alignment pad after their body; it is ignored.
    *out = std::move(pdu);
    return true;
}
}  // namespace

// Needs 24 readable bytes at header. The length test also turns away the 0 that RpcPeekFragLength
// gives for an unreadable header, and two zero bytes mean no trailer in either byte order.
bool RpcDecodeResponseHeader(const uint8_t* header, RpcPdu* out) {
    USHORT frag = RpcPeekFragLength(header);
    if (header[2] != RPC_PDU_RESPONSE || frag <= RPC_RESPONSE_HEADER_SIZE || header[10] != 0 ||
        header[11] != 0)
        return false;
    // The header alone, framed as a PDU of its own length.
    uint8_t alone[RPC_RESPONSE_HEADER_SIZE];
    // DecodeInPlace insists that the length field equal the size it is given, so a copy is altered
    // to say 24 and the caller's bytes stay untouched.
    std::memcpy(alone, header, sizeof alone);
    bool big = (alone[4] & 0xF0) == 0;
    alone[big ? 8 : 9] = 0;
    alone[big ? 9 : 8] = RPC_RESPONSE_HEADER_SIZE;
    size_t at, end;
    if (!DecodeInPlace(alone, sizeof alone, out, &at, &end) || at != end) return false;
    // Puts back the real length in place of 24: for a fragment of 1432 bytes, 1408 stub bytes are
    // still to be read.
    out->fragLength = frag;
    return true;
}

// Copies the stub, so the result does not depend on data afterwards.
bool RpcDecodePdu(const uint8_t* data, size_t size, RpcPdu* out) {
    size_t at, end;
    if (!DecodeInPlace(data, size, out, &at, &end)) return false;
    out->stub.assign(data + at, data + end);
    return true;
}

// *stub points into data and is usable only while that buffer lives unchanged. On failure none of
// the outputs is set.
bool RpcDecodePduInPlace(const uint8_t* data, size_t size, RpcPdu* out, const uint8_t** stub,
                         size_t* stubSize) {
    size_t at, end;
    if (!DecodeInPlace(data, size, out, &at, &end)) return false;
    *stub = data + at;
    *stubSize = end - at;
    return true;
}
