/*
 * Marshals basic values, UUIDs, strings and byte arrays into a growing buffer and reads them back
 * from borrowed memory. Integers pad to their own size on both sides, counted from the start of
 * the data, so a reader must make the same calls in the same order as the writer. Composite
 * methods are built from the integer and byte primitives. On the reading side each advance passes
 * through one bounds check, whose failure flag is sticky, so callers can read several fields and
 * test ok() once. View methods validate in place; their copying counterparts wrap them.
 */
#include "platform/ndr.h"

#include <cstdio>
#include <cstring>

#include "platform/byteorder.h"

bool GuidFromString(const std::string& text, GUID* out) {
    static const int kGroups[] = {8, 4, 4, 4, 12};
    // 32 digits and 4 dashes make 36 characters, so once this passes the loops below consume
    // exactly the whole text and need no further bounds checks.
    if (text.size() != 36) return false;
    uint8_t bytes[16];
    size_t pos = 0;
    int b = 0;
    for (int g = 0; g < 5; ++g) {
        if (g > 0 && text[pos++] != '-') return false;
        for (int i = 0; i < kGroups[g]; i += 2) {
            unsigned v = 0;
            for (int k = 0; k < 2; ++k) {
                char c = text[pos++];
                v <<= 4;
                if (c >= '0' && c <= '9')
                    v |= c - '0';
                else if (c >= 'a' && c <= 'f')
                    v |= c - 'a' + 10;
                else if (c >= 'A' && c <= 'F')
                    v |= c - 'A' + 10;
                else
                    return false;
            }
            bytes[b++] = static_cast<uint8_t>(v);
        }
    }
    GUID g;
    // The text shows the first three fields most significant digit first, whatever the host's
    // order: "8A885D04" became bytes 8A 88 5D 04 and reads back as 0x8A885D04. The last eight
    // bytes have no integer order and are copied as they stand.
    g.Data1 = GetBe32(bytes);
    g.Data2 = GetBe16(bytes + 4);
    g.Data3 = GetBe16(bytes + 6);
    std::memcpy(g.Data4, bytes + 8, 8);
    *out = g;
    return true;
}

std::string GuidToString(const GUID& g) {
    // 36 characters and the terminating NUL.
    char text[37];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// ---- writer

void NdrWriter::Align(size_t n) {
    while (buf_.size() % n) buf_.push_back(0);
}

void NdrWriter::U8(uint8_t v) {
    buf_.push_back(v);
}

void NdrWriter::U16(uint16_t v) {
    Align(2);
    // The shift picks the byte to emit: 0x1234 goes out as 34 12 in little-endian order and as 12
    // 34 in big-endian order.
    for (int i = 0; i < 2; ++i) buf_.push_back(static_cast<uint8_t>(v >> (8 * (big_ ? 1 - i : i))));
}

void NdrWriter::U32(uint32_t v) {
    Align(4);
    for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<uint8_t>(v >> (8 * (big_ ? 3 - i : i))));
}

void NdrWriter::Bytes(const void* data, size_t n) {
    if (n == 0) return;
    auto p = static_cast<const uint8_t*>(data);
    buf_.insert(buf_.end(), p, p + n);
}

void NdrWriter::Guid(const GUID& g) {
    U32(g.Data1);
    U16(g.Data2);
    U16(g.Data3);
    Bytes(g.Data4, 8);
}

void NdrWriter::ContextHandle(const NdrContextHandle& h) {
    U32(h.attributes);
    Guid(h.uuid);
}

void NdrWriter::String(std::string_view s) {
    // The count includes the NUL. "Hi" gives 3, 0, 3, then three bytes: 15 in all from an aligned
    // start, so a following U32 first adds one byte of padding.
    uint32_t count = static_cast<uint32_t>(s.size() + 1);
    U32(count);
    U32(0);
    U32(count);
    Bytes(s.data(), s.size());
    U8(0);
}

void NdrWriter::FixedString(std::string_view s, uint32_t size) {
    // One place is kept for the NUL: with size 4, "abc" goes whole, while "abcd" is cut to "abc".
    // Both send a count of 4.
    size_t n = s.size() < size ? s.size() : size - 1;
    U32(0);
    U32(static_cast<uint32_t>(n + 1));
    Bytes(s.data(), n);
    U8(0);
}

// Arrays are the bulk of a reply: room for them and for a few fields after
// them is taken at once, so the buffer is not grown and copied again.
constexpr size_t kArraySlack = 64;

void NdrWriter::VaryingBytes(const void* data, uint32_t count) {
    Reserve(count + kArraySlack);
    U32(0);
    U32(count);
    Bytes(data, count);
}

void NdrWriter::ConformantBytes(const void* data, uint32_t count) {
    Reserve(count + kArraySlack);
    U32(count);
    Bytes(data, count);
}

// Ids are distinct within one writer, running 0x00020000, 0x00020004 and so on. Adopt does not
// restart them.
uint32_t NdrWriter::NextReferent() {
    uint32_t id = referent_;
    referent_ += 4;
    return id;
}

// ---- reader

bool NdrReader::Need(size_t n) {
    // Since pos_ never exceeds size_, the subtraction cannot wrap, whereas pos_ + n could for a
    // huge n. After a first failure even a request for zero bytes is refused, which keeps the
    // position frozen.
    if (!ok_ || size_ - pos_ < n) {
        ok_ = false;
        return false;
    }
    return true;
}

void NdrReader::Align(size_t n) {
    // The outer modulo turns a full step into none: for n = 4, position 5 needs 3 bytes and
    // position 8 needs 0 rather than 4.
    size_t pad = (n - pos_ % n) % n;
    if (Need(pad)) pos_ += pad;
}

uint8_t NdrReader::U8() {
    if (!Need(1)) return 0;
    return p_[pos_++];
}

uint16_t NdrReader::U16() {
    Align(2);
    if (!Need(2)) return 0;
    const uint8_t* q = p_ + pos_;
    pos_ += 2;
    return Get16(q, big_);
}

uint32_t NdrReader::U32() {
    Align(4);
    if (!Need(4)) return 0;
    const uint8_t* q = p_ + pos_;
    pos_ += 4;
    return Get32(q, big_);
}

bool NdrReader::Bytes(void* out, size_t n) {
    if (!Need(n)) return false;
    if (n) std::memcpy(out, p_ + pos_, n);
    pos_ += n;
    return true;
}

bool NdrReader::Skip(size_t n) {
    if (!Need(n)) return false;
    pos_ += n;
    return true;
}

GUID NdrReader::Guid() {
    GUID g;
    g.Data1 = U32();
    g.Data2 = U16();
    g.Data3 = U16();
    // A failure in any earlier field also makes this read fail, so a half-read UUID is never
    // returned.
    if (!Bytes(g.Data4, 8)) return GUID{};
    return g;
}

NdrContextHandle NdrReader::ContextHandle() {
    NdrContextHandle h;
    h.attributes = U32();
    h.uuid = Guid();
    return ok_ ? h : NdrContextHandle{};
}

namespace {
// A counted string must end in its one NUL: a missing terminator or a NUL
// inside the text would make the C string disagree with its count.
bool CStringShaped(const uint8_t* p, uint32_t count) {
    // The zero test comes first because count - 1 would wrap. For "abc" the count is 4: the last
    // byte must be NUL and the first three must not contain one.
    return count != 0 && p[count - 1] == 0 && std::memchr(p, 0, count - 1) == nullptr;
}
}  // namespace

const uint8_t* NdrReader::ViewString(uint32_t* count) {
    uint32_t max = U32();
    uint32_t offset = U32();
    uint32_t actual = U32();
    // The order matters: Need must confirm that all the bytes are present before CStringShaped
    // looks at them. On failure *count is left untouched, so callers go by the returned pointer,
    // which points into the reader's data and lives only as long as that does.
    if (!ok_ || offset != 0 || actual > max || actual == 0 || !Need(actual) ||
        !CStringShaped(p_ + pos_, actual)) {
        ok_ = false;
        return nullptr;
    }
    const uint8_t* chars = p_ + pos_;
    pos_ += actual;
    *count = actual;
    return chars;
}

const uint8_t* NdrReader::ViewFixedString(uint32_t size, uint32_t* count) {
    uint32_t offset = U32();
    uint32_t actual = U32();
    if (!ok_ || offset != 0 || actual == 0 || actual > size || !Need(actual) ||
        !CStringShaped(p_ + pos_, actual)) {
        ok_ = false;
        return nullptr;
    }
    const uint8_t* chars = p_ + pos_;
    pos_ += actual;
    *count = actual;
    return chars;
}

const uint8_t* NdrReader::ViewVaryingBytes(uint32_t maxCount, uint32_t* count) {
    uint32_t offset = U32();
    uint32_t actual = U32();
    if (!ok_ || offset != 0 || actual > maxCount || !Need(actual)) {
        ok_ = false;
        return nullptr;
    }
    const uint8_t* bytes = p_ + pos_;
    pos_ += actual;
    *count = actual;
    return bytes;
}

const uint8_t* NdrReader::ViewConformantBytes(uint32_t expectedCount) {
    uint32_t max = U32();
    // The count must match exactly, not merely fit: the caller already knows the length from
    // another field, and two differing lengths mean broken data.
    if (!ok_ || max != expectedCount || !Need(max)) {
        ok_ = false;
        return nullptr;
    }
    const uint8_t* bytes = p_ + pos_;
    pos_ += max;
    return bytes;
}

std::string NdrReader::String() {
    uint32_t n = 0;
    const uint8_t* p = ViewString(&n);
    // The count covers the NUL, which is dropped here. An empty result can also mean failure; ok()
    // tells them apart.
    return p ? std::string(reinterpret_cast<const char*>(p), n - 1) : std::string();
}

std::string NdrReader::FixedString(uint32_t size) {
    uint32_t n = 0;
    const uint8_t* p = ViewFixedString(size, &n);
    return p ? std::string(reinterpret_cast<const char*>(p), n - 1) : std::string();
}

std::vector<uint8_t> NdrReader::VaryingBytes(uint32_t maxCount) {
    uint32_t n = 0;
    const uint8_t* p = ViewVaryingBytes(maxCount, &n);
    return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}

std::vector<uint8_t> NdrReader::ConformantBytes(uint32_t expectedCount) {
    const uint8_t* p = ViewConformantBytes(expectedCount);
    return p ? std::vector<uint8_t>(p, p + expectedCount) : std::vector<uint8_t>();
}
