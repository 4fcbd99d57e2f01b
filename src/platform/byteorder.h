// Little- and big-endian reads and writes of 16, 32 and 64-bit fields in
// byte buffers: every on-disk and on-wire layout goes through these, field by
// field, never through a struct cast over the buffer. Pure functions;
// thread-safe.
#pragma once

#include <cstdint>

inline std::uint16_t GetLe16(const void* at) {
    const auto* p = static_cast<const unsigned char*>(at);
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint32_t GetLe32(const void* at) {
    const auto* p = static_cast<const unsigned char*>(at);
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}
inline std::uint64_t GetLe64(const void* at) {
    const auto* p = static_cast<const unsigned char*>(at);
    return std::uint64_t{GetLe32(p)} | std::uint64_t{GetLe32(p + 4)} << 32;
}

inline void PutLe16(void* at, std::uint16_t v) {
    auto* p = static_cast<unsigned char*>(at);
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
inline void PutLe32(void* at, std::uint32_t v) {
    auto* p = static_cast<unsigned char*>(at);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void PutLe64(void* at, std::uint64_t v) {
    auto* p = static_cast<unsigned char*>(at);
    PutLe32(p, static_cast<std::uint32_t>(v));
    PutLe32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

inline std::uint16_t GetBe16(const void* at) {
    const auto* p = static_cast<const unsigned char*>(at);
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
inline std::uint32_t GetBe32(const void* at) {
    const auto* p = static_cast<const unsigned char*>(at);
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
           std::uint32_t{p[3]};
}
// 24 bits: the lengths and counts of six-byte SCSI commands.
inline std::uint32_t GetBe24(const void* at) {
    const auto* p = static_cast<const unsigned char*>(at);
    return std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]};
}
inline std::uint64_t GetBe64(const void* at) {
    const auto* p = static_cast<const unsigned char*>(at);
    return std::uint64_t{GetBe32(p)} << 32 | std::uint64_t{GetBe32(p + 4)};
}

inline void PutBe16(void* at, std::uint16_t v) {
    auto* p = static_cast<unsigned char*>(at);
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
inline void PutBe24(void* at, std::uint32_t v) {
    auto* p = static_cast<unsigned char*>(at);
    for (int i = 0; i < 3; ++i) p[i] = static_cast<unsigned char>(v >> (16 - 8 * i));
}
inline void PutBe32(void* at, std::uint32_t v) {
    auto* p = static_cast<unsigned char*>(at);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
inline void PutBe64(void* at, std::uint64_t v) {
    auto* p = static_cast<unsigned char*>(at);
    PutBe32(p, static_cast<std::uint32_t>(v >> 32));
    PutBe32(p + 4, static_cast<std::uint32_t>(v));
}

// The same in the order a peer names at run time (an NDR or PDU data
// representation).
inline std::uint16_t Get16(const void* at, bool bigEndian) {
    return bigEndian ? GetBe16(at) : GetLe16(at);
}
inline std::uint32_t Get32(const void* at, bool bigEndian) {
    return bigEndian ? GetBe32(at) : GetLe32(at);
}
