// The digests and the stream cipher NTLM authentication is built from: MD4
// and RC4 of our own (OpenSSL 3 keeps both in its legacy provider, which a
// server should not load), MD5 and HMAC-MD5 from OpenSSL. Pure functions and
// one small cipher state; an Rc4 object serves one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using Digest16 = std::array<uint8_t, 16>;

Digest16 Md4(const void* data, size_t size);
Digest16 Md5(const void* data, size_t size);
Digest16 HmacMd5(const void* key, size_t keySize, const void* data, size_t size);

// HMAC-MD5 over several pieces in a row, as if they were one message.
class HmacMd5Stream {
  public:
    HmacMd5Stream(const void* key, size_t keySize);
    ~HmacMd5Stream();
    HmacMd5Stream(const HmacMd5Stream&) = delete;
    HmacMd5Stream& operator=(const HmacMd5Stream&) = delete;
    void Update(const void* data, size_t size);
    Digest16 Final();

  private:
    void* ctx_;
};

// RC4 keyed once; every call continues the key stream where the last ended,
// which is how NTLM's sealing handle runs over the messages of a connection.
class Rc4 {
  public:
    Rc4() = default;
    Rc4(const void* key, size_t keySize) { SetKey(key, keySize); }
    ~Rc4();
    void SetKey(const void* key, size_t keySize);
    // In place; data may be null when size is 0.
    void Apply(void* data, size_t size);

  private:
    std::array<uint8_t, 256> s_{};
    uint8_t i_ = 0, j_ = 0;
};

// Clears secret bytes in a way the compiler keeps.
void SecureZero(void* data, size_t size);
