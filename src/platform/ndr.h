// NDR 2.0 transfer syntax: the marshalling of stub data for DCE/RPC calls,
// used by the RPC run time, the server stubs and the client library.
// Writers produce little-endian data unless asked for big-endian (tests of
// peers that send it); readers accept either integer byte order. One thread per reader or writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/nttypes.h"

// The fault status a stub answers when the stub data breaks a bound or ends
// early; the same number as RPC_X_BAD_STUB_DATA on the client side.
constexpr ULONG NCA_S_FAULT_NDR = 0x000006F7;

// Parses "8A885D04-1CEB-11C9-9FE8-08002B104860" (either case); false when the
// text is not a UUID.
bool GuidFromString(const std::string& text, GUID* out);
// Upper-case 8-4-4-4-12 text.
std::string GuidToString(const GUID& guid);

// An NDR context handle as it travels: 20 bytes, all zero for a null handle.
struct NdrContextHandle {
    DWORD attributes = 0;
    GUID uuid;
    bool IsNull() const { return attributes == 0 && uuid == GUID{}; }
    friend bool operator==(const NdrContextHandle&, const NdrContextHandle&) = default;
};

// Data representation label of a PDU: byte 0 holds the integer order (0x10
// little-endian, 0x00 big-endian) and the character set (0 = ASCII).
constexpr BYTE NDR_LOCAL_DREP0 = 0x10;

class NdrWriter {
  public:
    explicit NdrWriter(bool bigEndian = false) : big_(bigEndian) {}
    bool BigEndian() const { return big_; }
    void Align(size_t n);
    void U8(uint8_t v);
    void U16(uint16_t v);
    void U32(uint32_t v);
    void I16(int16_t v) { U16(static_cast<uint16_t>(v)); }
    void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
    void Bytes(const void* data, size_t n);
    void Guid(const GUID& g);
    void ContextHandle(const NdrContextHandle& h);
    // [string] char*: max_count, offset 0, actual_count, the characters and
    // their terminating NUL.
    void String(std::string_view s);
    // [string] char[size]: offset 0, actual_count, the characters and NUL.
    // The text is cut to size - 1 characters.
    void FixedString(std::string_view s, uint32_t size);
    // A varying array of bytes: offset 0, actual_count, the bytes.
    void VaryingBytes(const void* data, uint32_t count);
    // A conformant array of bytes (the deferred part of a sized pointer).
    void ConformantBytes(const void* data, uint32_t count);
    // The next unique pointer's referent id (never 0).
    uint32_t NextReferent();

    const std::vector<uint8_t>& data() const { return buf_; }
    std::vector<uint8_t>& data() { return buf_; }
    // Writes from the start of storage, keeping its capacity: a buffer
    // reused call after call stops growing once it fits the largest reply.
    void Adopt(std::vector<uint8_t>&& storage) {
        buf_ = std::move(storage);
        buf_.clear();
    }
    // Room for n more bytes, taken in one allocation (growing at least
    // twofold, so many small reservations stay linear).
    void Reserve(size_t n) {
        size_t want = buf_.size() + n;
        if (want > buf_.capacity())
            buf_.reserve(want > 2 * buf_.capacity() ? want : 2 * buf_.capacity());
    }

  private:
    std::vector<uint8_t> buf_;
    uint32_t referent_ = 0x00020000;
    bool big_;
};

// Reads stub data. A read past the end or a broken bound marks the reader
// failed: every later read returns zeros, and the stub answers
// NCA_S_FAULT_NDR once it sees !ok().
class NdrReader {
  public:
    NdrReader(const uint8_t* data, size_t size, bool bigEndian = false)
        : p_(data), size_(size), big_(bigEndian) {}

    bool ok() const { return ok_; }
    void Fail() { ok_ = false; }
    bool AtEnd() const { return pos_ == size_; }
    size_t remaining() const { return ok_ ? size_ - pos_ : 0; }

    void Align(size_t n);
    uint8_t U8();
    uint16_t U16();
    uint32_t U32();
    int16_t I16() { return static_cast<int16_t>(U16()); }
    int32_t I32() { return static_cast<int32_t>(U32()); }
    bool Bytes(void* out, size_t n);
    bool Skip(size_t n);
    GUID Guid();
    NdrContextHandle ContextHandle();
    // [string] char*: offset 0, actual_count <= max_count, the last character
    // NUL and no NUL before it.
    std::string String();
    // [string] char[size]: actual_count between 1 and size, NUL-terminated.
    std::string FixedString(uint32_t size);
    // A varying array of at most maxCount bytes.
    std::vector<uint8_t> VaryingBytes(uint32_t maxCount);
    // A conformant array whose max_count must equal expectedCount.
    std::vector<uint8_t> ConformantBytes(uint32_t expectedCount);

    // The same checks, giving the bytes where they lie in the data (count
    // bytes, the terminating NUL counted for strings); null once failed.
    const uint8_t* ViewString(uint32_t* count);
    const uint8_t* ViewFixedString(uint32_t size, uint32_t* count);
    const uint8_t* ViewVaryingBytes(uint32_t maxCount, uint32_t* count);
    const uint8_t* ViewConformantBytes(uint32_t expectedCount);

  private:
    bool Need(size_t n);
    const uint8_t* p_;
    size_t size_;
    size_t pos_ = 0;
    bool big_;
    bool ok_ = true;
};
