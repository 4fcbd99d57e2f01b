/*
 * Turns clear text into printable protected text and back with OpenSSL's AES-256-GCM. The key
 * lives in a file shared by the processes of one installation; it is read afresh for each
 * operation and wiped from memory afterwards. Protecting creates that file if it is missing, draws
 * a new nonce, and encodes nonce, ciphertext and tag together as Base64 behind the prefix.
 * Unprotecting undoes these steps in reverse and hands out text only once the tag has been
 * verified. A process-wide lock covers reading and creating the key, not the encryption itself.
 */
#include "platform/protect.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/errors.h"
#include "platform/home.h"

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// The prefix without its colon is bound into every value as associated data.
constexpr char kAad[] = "PROT1";

using Key = std::array<unsigned char, kKeySize>;

// Wipes the key however the caller leaves.
struct KeyGuard {
    Key key{};
    // OPENSSL_cleanse, unlike a plain memset just before the object dies, is not dropped by the
    // optimizer.
    ~KeyGuard() { OPENSSL_cleanse(key.data(), key.size()); }
};

// The mutex is allocated once and never freed, so a thread that still runs while static objects
// are destroyed can lock it.
std::mutex& KeyLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

std::string SecretsFolder() {
    return HomePath("secrets");
}
std::string KeyPath() {
    return SecretsFolder() + "/machine.key";
}

// Succeeds only if the file holds exactly kKeySize bytes. A read error other than EINTR just ends
// the loop, so it too is reported as ERROR_INVALID_DATA through the short count.
DWORD ReadKey(Key* key) {
    int fd = ::open(KeyPath().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Win32FromErrno(errno);
    // The extra byte exposes a file that is too long: it gives 33 bytes, not 32, and is refused
    // instead of being cut to size.
    unsigned char buf[kKeySize + 1];
    size_t got = 0;
    while (got < sizeof buf) {
        ssize_t n = ::read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    DWORD e = got == kKeySize ? ERROR_SUCCESS : ERROR_INVALID_DATA;
    if (e == ERROR_SUCCESS) std::memcpy(key->data(), buf, kKeySize);
    OPENSSL_cleanse(buf, sizeof buf);
    return e;
}

// A name that already exists counts as success, so the call can be repeated and can race with
// another process.
DWORD MakeFolder(const std::string& path, mode_t mode) {
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Win32FromErrno(errno);
    return ERROR_SUCCESS;
}

// Writes a fresh key beside its final name and links it into place, so a
// concurrent reader in another process never sees half a key, and of two
// processes racing to make it, one key wins and both use it.
DWORD CreateKey() {
    const std::string home = TessardHome();
    // Creates each parent in turn: "/a/b" makes "/a" and then "/a/b". Starting at 1 skips the
    // leading slash, which would give an empty path.
    for (size_t i = 1; i <= home.size(); ++i) {
        if (i == home.size() || home[i] == '/') {
            if (DWORD e = MakeFolder(home.substr(0, i), 0755); e != ERROR_SUCCESS) return e;
        }
    }
    if (DWORD e = MakeFolder(SecretsFolder(), 0700); e != ERROR_SUCCESS) return e;
    // mkdir leaves the mode of an existing folder alone, so the owner-only mode is set here in
    // either case.
    if (chmod(SecretsFolder().c_str(), 0700) != 0) return Win32FromErrno(errno);

    KeyGuard fresh;
    if (RAND_bytes(fresh.key.data(), static_cast<int>(kKeySize)) != 1) return ERROR_GEN_FAILURE;
    // The temporary file must be in the same folder as the key, because link cannot cross file
    // systems.
    std::string temp = SecretsFolder() + "/.machine.key.XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) return Win32FromErrno(errno);
    DWORD e = ERROR_SUCCESS;
    // fsync comes before link, so the final name does not appear before the key's bytes have been
    // flushed.
    if (fchmod(fd, 0600) != 0 ||
        ::write(fd, fresh.key.data(), kKeySize) != static_cast<ssize_t>(kKeySize) ||
        fsync(fd) != 0) {
        e = Win32FromErrno(errno);
    }
    ::close(fd);
    // link, unlike rename, does not replace an existing file. EEXIST therefore means another
    // process made its key first, which is success here; the caller must read the file to learn
    // which key won.
    if (e == ERROR_SUCCESS && link(temp.c_str(), KeyPath().c_str()) != 0 && errno != EEXIST) {
        e = Win32FromErrno(errno);
    }
    // Removes only the temporary name; a key that was linked keeps its data under the final one.
    unlink(temp.c_str());
    return e;
}

// EVP_EncodeBlock writes a closing zero after the text, hence the extra byte, which the resize
// cuts off again. 31 input bytes need 4 * 11 = 44 characters plus that zero.
std::string Base64(const std::vector<unsigned char>& in) {
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(),
                            static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Strict decoding: no blanks or line breaks, a length that is a multiple of 4, and '=' only in the
// last two places with nothing else after it.
bool FromBase64(const std::string& in, std::vector<unsigned char>* out) {
    if (in.empty() || in.size() % 4 != 0) return false;
    size_t pad = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
        if (c == '=' && i + 2 >= in.size()) {
            ++pad;
            continue;
        }
        if (!ok || pad) return false;
    }
    out->assign(3 * in.size() / 4, 0);
    int n = EVP_DecodeBlock(out->data(), reinterpret_cast<const unsigned char*>(in.data()),
                            static_cast<int>(in.size()));
    if (n < 0) return false;
    // EVP_DecodeBlock counts padding as zero bytes, so these are taken off: "QQ==" decodes to 3
    // bytes, and less 2 for padding leaves 1.
    out->resize(static_cast<size_t>(n) - pad);
    return true;
}

struct CipherCtx {
    // May be null if allocation fails; callers test it before use, and EVP_CIPHER_CTX_free accepts
    // null.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

// With a start position of 0, rfind tests only the beginning of the text and does not search the
// rest.
bool IsProtectedText(const std::string& text) {
    return text.rfind(kProtectedPrefix, 0) == 0;
}

DWORD ProtectText(const std::string& clear, std::string* protectedText) {
    if (!protectedText) return ERROR_INVALID_PARAMETER;
    KeyGuard k;
    {
        std::lock_guard guard(KeyLock());
        DWORD e = ReadKey(&k.key);
        // Only a missing file leads to a new key. A key of the wrong size or one that cannot be
        // opened is an error, since replacing it would make existing protected values unreadable.
        if (e == ERROR_FILE_NOT_FOUND) {
            e = CreateKey();
            // Reads the file back instead of using the key just generated, because another
            // process's key may have won the race.
            if (e == ERROR_SUCCESS) e = ReadKey(&k.key);
        }
        if (e != ERROR_SUCCESS) return e;
    }
    // Layout: 12 bytes of nonce, the ciphertext (as long as the clear text), 16 bytes of tag.
    // Three clear bytes give a blob of 31. UnprotectText relies on the same offsets.
    std::vector<unsigned char> blob(kNonceSize + clear.size() + kTagSize);
    // GCM must not repeat a nonce under one key, so each call draws a new one; the same clear text
    // thus gives different protected text each time.
    if (RAND_bytes(blob.data(), static_cast<int>(kNonceSize)) != 1) return ERROR_GEN_FAILURE;
    CipherCtx c;
    int len = 0;
    unsigned char* body = blob.data() + kNonceSize;
    // The order is fixed by GCM: key and nonce, then associated data (null output), then the text,
    // and the tag only after the final step. 12 bytes is OpenSSL's default GCM nonce length, so
    // none is set.
    bool ok =
        c.ctx &&
        EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, k.key.data(), blob.data()) == 1 &&
        EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kAad),
                          static_cast<int>(std::strlen(kAad))) == 1 &&
        EVP_EncryptUpdate(c.ctx, body, &len, reinterpret_cast<const unsigned char*>(clear.data()),
                          static_cast<int>(clear.size())) == 1 &&
        EVP_EncryptFinal_ex(c.ctx, body + len, &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            body + clear.size()) == 1;
    if (!ok) return ERROR_GEN_FAILURE;
    *protectedText = kProtectedPrefix + Base64(blob);
    return ERROR_SUCCESS;
}

DWORD UnprotectText(const std::string& text, std::string* clear) {
    if (!clear) return ERROR_INVALID_PARAMETER;
    if (!IsProtectedText(text)) {
        *clear = text;
        return ERROR_SUCCESS;
    }
    std::vector<unsigned char> blob;
    // The size check keeps the subtraction below from wrapping; a blob of exactly 28 bytes stands
    // for an empty clear text.
    if (!FromBase64(text.substr(std::strlen(kProtectedPrefix)), &blob) ||
        blob.size() < kNonceSize + kTagSize) {
        return ERROR_INVALID_DATA;
    }
    KeyGuard k;
    {
        std::lock_guard guard(KeyLock());
        if (DWORD e = ReadKey(&k.key); e != ERROR_SUCCESS) return e;
    }
    const size_t n = blob.size() - kNonceSize - kTagSize;
    std::string out(n, '\0');
    CipherCtx c;
    int len = 0;
    unsigned char* body = blob.data() + kNonceSize;
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    // Mirrors ProtectText and must feed the same associated data. The expected tag is set before
    // EVP_DecryptFinal_ex, the call that checks it; until then the output is unverified.
    bool ok =
        c.ctx &&
        EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, k.key.data(), blob.data()) == 1 &&
        EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kAad),
                          static_cast<int>(std::strlen(kAad))) == 1 &&
        EVP_DecryptUpdate(c.ctx, dst, &len, body, static_cast<int>(n)) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), body + n) ==
            1 &&
        EVP_DecryptFinal_ex(c.ctx, dst + len, &len) == 1;
    if (!ok) {
        // The buffer already holds decrypted but unverified bytes, so it is wiped and *clear is
        // left untouched.
        OPENSSL_cleanse(out.data(), out.size());
        return ERROR_INVALID_DATA;
    }
    *clear = std::move(out);
    return ERROR_SUCCESS;
}
