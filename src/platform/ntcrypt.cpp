/*
 * Hashes and ciphers byte ranges held in memory. MD4 pads its input and feeds 64-byte blocks to a
 * local compression function, while MD5 and HMAC-MD5 go through OpenSSL's EVP calls. One-shot HMAC
 * is the streaming class run once: construct with the key, Update in message order, then Final.
 * RC4 keeps its table and two indices between calls, so the order and length of Apply calls decide
 * which key stream bytes a message gets.
 */
#include "platform/ntcrypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <stdexcept>

#include "platform/byteorder.h"

namespace {

uint32_t Rotl(uint32_t x, int n) {
    // n must stay in 1 to 31, since shifting a 32-bit value by 32 is undefined; the step tables
    // below use 3 to 19.
    return (x << n) | (x >> (32 - n));
}

// One 64-byte block of MD4 (RFC 1320): three rounds of sixteen steps.
void Md4Block(uint32_t h[4], const uint8_t* block) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = GetLe32(block + 4 * i);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    auto f = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); };
    auto g = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); };
    auto hh = [](uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; };
    static const int r1[4] = {3, 7, 11, 19};
    for (int i = 0; i < 16; ++i) {
        uint32_t t = Rotl(a + f(b, c, d) + x[i], r1[i % 4]);
        // The registers change roles instead of the formula, so each step computes a new value
        // from a and stores it in b.
        a = d, d = c, c = b, b = t;
    }
    static const int r2[4] = {3, 5, 9, 13};
    for (int i = 0; i < 16; ++i) {
        // Reads the words column by column: i = 0, 1, 2, 3 give 0, 4, 8, 12 and i = 4 gives 1.
        int k = (i % 4) * 4 + i / 4;
        uint32_t t = Rotl(a + g(b, c, d) + x[k] + 0x5A827999u, r2[i % 4]);
        a = d, d = c, c = b, b = t;
    }
    static const int r3[4] = {3, 9, 11, 15};
    static const int order[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int i = 0; i < 16; ++i) {
        uint32_t t = Rotl(a + hh(b, c, d) + x[order[i]] + 0x6ED9EBA1u, r3[i % 4]);
        a = d, d = c, c = b, b = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d;
    SecureZero(x, sizeof x);
}

}  // namespace

void SecureZero(void* data, size_t size) {
    if (data && size) OPENSSL_cleanse(data, size);
}

Digest16 Md4(const void* data, size_t size) {
    uint32_t h[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
    const auto* p = static_cast<const uint8_t*>(data);
    size_t full = size / 64;
    for (size_t i = 0; i < full; ++i) Md4Block(h, p + 64 * i);
    // The tail, a 1 bit, zeros, and the bit length as 64 little-endian bits.
    uint8_t tail[128] = {};
    size_t rest = size % 64;
    // With no remainder nothing is copied, so empty input may come with a null pointer.
    if (rest) std::memcpy(tail, p + 64 * full, rest);
    tail[rest] = 0x80;
    // The 0x80 byte and the 8-byte length must fit: 55 left over bytes fill one block exactly (55
    // + 1 + 8 = 64), 56 need a second.
    size_t tailSize = rest < 56 ? 64 : 128;
    PutLe64(tail + tailSize - 8, uint64_t(size) * 8);
    for (size_t at = 0; at < tailSize; at += 64) Md4Block(h, tail + at);
    Digest16 out;
    for (int i = 0; i < 4; ++i) PutLe32(out.data() + 4 * i, h[i]);
    SecureZero(tail, sizeof tail);
    SecureZero(h, sizeof h);
    return out;
}

Digest16 Md5(const void* data, size_t size) {
    Digest16 out{};
    unsigned int n = 0;
    if (!EVP_Digest(data, size, out.data(), &n, EVP_md5(), nullptr) || n != out.size())
        throw std::runtime_error("MD5 is not available");
    return out;
}

Digest16 HmacMd5(const void* key, size_t keySize, const void* data, size_t size) {
    HmacMd5Stream s(key, keySize);
    s.Update(data, size);
    return s.Final();
}

HmacMd5Stream::HmacMd5Stream(const void* key, size_t keySize) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    // The context holds its own reference to the algorithm, so this one can go at once, also when
    // either step failed.
    EVP_MAC_free(mac);
    if (!ctx) throw std::runtime_error("HMAC is not available");
    char digest[] = "MD5";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                           OSSL_PARAM_construct_end()};
    // A throwing constructor gets no destructor call, so the context is freed here before the
    // throw.
    if (!EVP_MAC_init(ctx, static_cast<const unsigned char*>(key), keySize, params)) {
        EVP_MAC_CTX_free(ctx);
        throw std::runtime_error("HMAC-MD5 is not available");
    }
    ctx_ = ctx;
}

HmacMd5Stream::~HmacMd5Stream() {
    EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx_));
}

void HmacMd5Stream::Update(const void* data, size_t size) {
    if (size)
        EVP_MAC_update(static_cast<EVP_MAC_CTX*>(ctx_), static_cast<const unsigned char*>(data),
                       size);
}

Digest16 HmacMd5Stream::Final() {
    Digest16 out{};
    size_t n = 0;
    EVP_MAC_final(static_cast<EVP_MAC_CTX*>(ctx_), out.data(), &n, out.size());
    return out;
}

Rc4::~Rc4() {
    SecureZero(s_.data(), s_.size());
}

void Rc4::SetKey(const void* key, size_t keySize) {
    const auto* k = static_cast<const uint8_t*>(key);
    for (int i = 0; i < 256; ++i) s_[i] = static_cast<uint8_t>(i);
    uint8_t j = 0;
    for (int i = 0; i < 256; ++i) {
        // The key repeats until all 256 entries are mixed; keySize must be at least 1, because it
        // is the divisor.
        j = static_cast<uint8_t>(j + s_[i] + k[i % keySize]);
        std::swap(s_[i], s_[j]);
    }
    i_ = j_ = 0;
}

void Rc4::Apply(void* data, size_t size) {
    auto* p = static_cast<uint8_t*>(data);
    for (size_t n = 0; n < size; ++n) {
        i_ = static_cast<uint8_t>(i_ + 1);
        j_ = static_cast<uint8_t>(j_ + s_[i_]);
        std::swap(s_[i_], s_[j_]);
        // XOR with the key stream is its own inverse, so the same call seals and unseals when both
        // sides stand at the same stream position.
        p[n] ^= s_[static_cast<uint8_t>(s_[i_] + s_[j_])];
    }
}
