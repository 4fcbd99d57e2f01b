/*
 * Runs both ends of an NTLMv2 logon and then signs and seals the messages that follow it. The
 * client's Negotiate bytes go to the server's Negotiate, its challenge goes to the client's
 * Authenticate, and that answer goes to the server's Authenticate, which checks it against a
 * password hash from a lookup callback. Both ends keep the raw bytes of the earlier messages,
 * because the integrity code covers all three exactly as sent. Success on either end starts a
 * NtlmSessionSecurity with the same key and opposite roles. From then on both ends must process
 * messages in the same order, since sequence numbers and RC4 streams advance with every one.
 */
#include "platform/ntlm.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/byteorder.h"
#include "platform/clock.h"
#include "platform/ndr.h"
#include "platform/random.h"

namespace {

constexpr uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
// This side's version field: 6.1 build 7601, NTLM revision 15.
constexpr uint8_t kVersion[8] = {6, 1, 0xB1, 0x1D, 0, 0, 0, 15};
constexpr size_t kVersionSize = 8;
constexpr size_t kMicSize = 16;
constexpr size_t kNegotiateFixed = 32;
constexpr size_t kChallengeFixed = 48;
constexpr size_t kAuthenticateFixed = 64;
// The NTLMv2 blob: types, reserved, time, client challenge, reserved, then
// the AV pairs.
constexpr size_t kBlobAvOffset = 28;
constexpr size_t kProofSize = 16;

const char kClientSignMagic[] = "session key to client-to-server signing key magic constant";
const char kServerSignMagic[] = "session key to server-to-client signing key magic constant";
const char kClientSealMagic[] = "session key to client-to-server sealing key magic constant";
const char kServerSealMagic[] = "session key to server-to-client sealing key magic constant";

// Writes the fixed part's field descriptors and then the payloads in order.
class MessageWriter {
  public:
    // fixedSize must equal the bytes the caller writes through w() and Descriptor, because payload
    // offsets are counted from it before the fixed part is complete.
    explicit MessageWriter(size_t fixedSize) : fixed_(fixedSize) {}
    NdrWriter& w() { return w_; }
    // Appends a descriptor now; the payload lands after the fixed part.
    void Descriptor(const std::vector<uint8_t>& bytes) {
        w_.U16(static_cast<uint16_t>(bytes.size()));
        w_.U16(static_cast<uint16_t>(bytes.size()));
        // The offset counts from the start of the message: with a fixed part of 40 bytes, a first
        // payload of 3 bytes gets offset 40 and the next one 43.
        w_.U32(static_cast<uint32_t>(fixed_ + payload_.size()));
        payload_.insert(payload_.end(), bytes.begin(), bytes.end());
    }
    std::vector<uint8_t> Finish() {
        // Takes the writer's buffer away, so a MessageWriter can produce one message only.
        std::vector<uint8_t> out = std::move(w_.data());
        out.resize(fixed_, 0);
        out.insert(out.end(), payload_.begin(), payload_.end());
        return out;
    }

  private:
    size_t fixed_;
    NdrWriter w_;
    std::vector<uint8_t> payload_;
};

struct FieldRef {
    size_t offset = 0, size = 0;
};

// Reads one descriptor and checks its range against the whole message, so callers can use offset
// and size on the raw data without another check.
bool ReadField(NdrReader& r, size_t messageSize, FieldRef* f) {
    uint16_t len = r.U16();
    r.U16();  // maximum length: not used
    uint32_t off = r.U32();
    if (!r.ok()) return false;
    // Subtracting avoids the overflow that off + len could have. In a 100-byte message, offset 90
    // with length 10 passes and length 11 fails.
    if (len && (off > messageSize || len > messageSize - off)) return false;
    // An empty field may carry an arbitrary offset; zero keeps later pointer arithmetic inside the
    // message.
    f->offset = len ? off : 0;
    f->size = len;
    return true;
}

// Expects a reader at the start of data and leaves it at byte 12, just after the type. The size
// check comes first so that the signature comparison stays within the data.
bool Header(const uint8_t* data, size_t size, size_t fixed, ULONG type, NdrReader* r) {
    if (!data || size < fixed || std::memcmp(data, kSignature, 8) != 0) return false;
    r->Skip(8);
    return r->U32() == type;
}

std::vector<uint8_t> TextBytes(const std::string& text, bool unicode) {
    if (unicode) return Utf16LeFromUtf8(text);
    return std::vector<uint8_t>(text.begin(), text.end());
}

// f must come from ReadField, which has checked its range. Only the UTF-16 form can fail; other
// text is taken byte for byte.
bool BytesText(const uint8_t* data, const FieldRef& f, bool unicode, std::string* out) {
    if (unicode) return Utf8FromUtf16Le(data + f.offset, f.size, out);
    out->assign(reinterpret_cast<const char*>(data) + f.offset, f.size);
    return true;
}

std::string UpperAscii(std::string s) {
    // toupper follows the C locale; in the default one only a to z change, and the bytes of
    // multibyte UTF-8 characters pass through as they are. The cast is needed because a negative
    // char is not a valid argument.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool EqualNoCase(const std::string& a, const std::string& b) {
    return UpperAscii(a) == UpperAscii(b);
}

// Derives one key per direction and purpose as MD5 of key and magic. keySize may be less than the
// whole key, which is how the weaker sealing strengths are made.
Digest16 KeyFromMagic(const uint8_t* key, size_t keySize, const char* magic) {
    std::vector<uint8_t> m(key, key + keySize);
    m.insert(m.end(), magic, magic + std::strlen(magic) + 1);  // the NUL is part of it
    Digest16 d = Md5(m.data(), m.size());
    SecureZero(m.data(), m.size());
    return d;
}

const NtlmAvPair* FindAv(const std::vector<NtlmAvPair>& pairs, USHORT id) {
    // Returns the first match as a pointer into the vector, so it stays valid only until the
    // vector grows.
    for (const auto& p : pairs)
        if (p.id == id) return &p;
    return nullptr;
}

void Random(void* out, size_t size) {
    if (!RtlGenRandom(out, static_cast<DWORD>(size))) std::abort();  // no entropy, no logon
}

ULONGLONG NowFileTime() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return FileTimeToUInt64(ft);
}

}  // namespace

// ---- text ----------------------------------------------------------------------

std::vector<uint8_t> Utf16LeFromUtf8(const std::string& text) {
    std::vector<uint8_t> out;
    // Two bytes per input byte are enough: ASCII turns one byte into two, and a four-byte sequence
    // becomes a surrogate pair of four.
    out.reserve(text.size() * 2);
    auto put = [&](uint32_t u) {
        out.push_back(static_cast<uint8_t>(u));
        out.push_back(static_cast<uint8_t>(u >> 8));
    };
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        uint32_t cp;
        size_t n;
        if (c < 0x80)
            cp = c, n = 1;
        else if ((c & 0xE0) == 0xC0)
            cp = c & 0x1F, n = 2;
        else if ((c & 0xF0) == 0xE0)
            cp = c & 0x0F, n = 3;
        else if ((c & 0xF8) == 0xF0)
            cp = c & 0x07, n = 4;
        else
            cp = 0xFFFD, n = 1;
        // A sequence cut off by the end of the text becomes one U+FFFD and consumes a single byte,
        // so the conversion goes on with the next byte instead of failing.
        if (n > 1) {
            if (i + n > text.size()) {
                cp = 0xFFFD, n = 1;
            } else {
                for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
            }
        }
        i += n;
        // Code points above 16 bits become a surrogate pair. U+1F600 leaves 0xF600 after the
        // subtraction; its upper bits give 0xD83D and its lower ten bits 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(0xD800 + (cp >> 10));
            put(0xDC00 + (cp & 0x3FF));
        } else {
            put(cp);
        }
    }
    return out;
}

// Strict, unlike the opposite conversion: an odd size or an unpaired surrogate gives false, and
// out may then hold the text converted so far.
bool Utf8FromUtf16Le(const uint8_t* data, size_t size, std::string* out) {
    if (size % 2) return false;
    out->clear();
    for (size_t i = 0; i < size; i += 2) {
        uint32_t u = data[i] | (data[i + 1] << 8);
        if (u >= 0xD800 && u < 0xDC00) {
            // A high surrogate needs two more bytes. With size 4 and i = 2 the pair would end at
            // index 5, so the text is refused.
            if (i + 3 >= size) return false;
            uint32_t lo = data[i + 2] | (data[i + 3] << 8);
            if (lo < 0xDC00 || lo >= 0xE000) return false;
            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
            // Steps over the low surrogate; the loop's own increment then covers the high one.
            i += 2;
        } else if (u >= 0xDC00 && u < 0xE000) {
            return false;
        }
        if (u < 0x80) {
            out->push_back(static_cast<char>(u));
        } else if (u < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (u >> 6)));
            out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
        } else if (u < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | (u >> 12)));
            out->push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | (u >> 18)));
            out->push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
        }
    }
    return true;
}

// ---- computations ------------------------------------------------------------------

Digest16 NtOwfV1(const std::string& password) {
    // The UTF-16 copy is the password in another form, so it is wiped once hashed. An empty
    // password hashes zero bytes and still gives a valid digest.
    std::vector<uint8_t> u = Utf16LeFromUtf8(password);
    Digest16 d = Md4(u.data(), u.size());
    SecureZero(u.data(), u.size());
    return d;
}

Digest16 NtOwfV2(const Digest16& ntHash, const std::string& user, const std::string& domain) {
    // Only the user name is upper-cased. User "bob" with domain "Host" gives "BOBHost", so both
    // ends must use the same spelling of the domain or the keys differ.
    std::vector<uint8_t> text = Utf16LeFromUtf8(UpperAscii(user) + domain);
    return HmacMd5(ntHash.data(), ntHash.size(), text.data(), text.size());
}

NtlmV2Result ComputeNtlmV2(const Digest16& responseKey, const NtlmChallengeBytes& serverChallenge,
                           const NtlmChallengeBytes& clientChallenge, ULONGLONG time,
                           const std::vector<uint8_t>& targetInfo) {
    // The fixed part is 1 + 1 + 2 + 4 + 8 + 8 + 4 = 28 bytes, which is the kBlobAvOffset the
    // server uses to find the pairs. Changing a field here means changing that constant.
    NdrWriter blob;
    blob.U8(1);
    blob.U8(1);
    blob.U16(0);
    blob.U32(0);
    blob.U32(static_cast<uint32_t>(time));
    blob.U32(static_cast<uint32_t>(time >> 32));
    blob.Bytes(clientChallenge.data(), clientChallenge.size());
    blob.U32(0);
    blob.Bytes(targetInfo.data(), targetInfo.size());
    blob.U32(0);

    NtlmV2Result r;
    // The proof covers the server's challenge and then the blob, but only proof and blob are sent;
    // the server puts its own challenge in front when it checks.
    HmacMd5Stream proof(responseKey.data(), responseKey.size());
    proof.Update(serverChallenge.data(), serverChallenge.size());
    proof.Update(blob.data().data(), blob.data().size());
    Digest16 ntProof = proof.Final();
    r.ntResponse.assign(ntProof.begin(), ntProof.end());
    r.ntResponse.insert(r.ntResponse.end(), blob.data().begin(), blob.data().end());
    // The session key depends on the proof, so each logon with fresh challenges gets its own key,
    // and the server can derive it from the proof it recomputed.
    r.sessionBaseKey =
        HmacMd5(responseKey.data(), responseKey.size(), ntProof.data(), ntProof.size());

    // The LM answer covers the two challenges alone and is 16 + 8 = 24 bytes long.
    HmacMd5Stream lm(responseKey.data(), responseKey.size());
    lm.Update(serverChallenge.data(), serverChallenge.size());
    lm.Update(clientChallenge.data(), clientChallenge.size());
    Digest16 lmProof = lm.Final();
    r.lmResponse.assign(lmProof.begin(), lmProof.end());
    r.lmResponse.insert(r.lmResponse.end(), clientChallenge.begin(), clientChallenge.end());
    return r;
}

// ---- messages ---------------------------------------------------------------------------

std::vector<uint8_t> EncodeAvPairs(const std::vector<NtlmAvPair>& pairs) {
    NdrWriter w;
    for (const auto& p : pairs) {
        // A terminator in the list is skipped because one is written at the end; an earlier one
        // would hide the pairs behind it.
        if (p.id == MSV_AV_EOL) continue;
        w.U16(p.id);
        // The length field has 16 bits, so a value must be shorter than 65536 bytes.
        w.U16(static_cast<uint16_t>(p.value.size()));
        w.Bytes(p.value.data(), p.value.size());
    }
    w.U16(MSV_AV_EOL);
    w.U16(0);
    return std::move(w.data());
}

// Succeeds only on reaching a terminator of length zero. Bytes behind it are ignored, which lets
// the server pass the rest of a blob including its four trailing zero bytes. On failure pairs may
// hold those read so far.
bool DecodeAvPairs(const uint8_t* data, size_t size, std::vector<NtlmAvPair>* pairs) {
    pairs->clear();
    NdrReader r(data, size);
    while (r.ok()) {
        NtlmAvPair p;
        p.id = r.U16();
        uint16_t len = r.U16();
        // The length is checked before the resize and the read, so a pair that claims more than
        // what remains ends the decoding.
        if (!r.ok() || len > r.remaining()) return false;
        if (p.id == MSV_AV_EOL) return len == 0;
        p.value.resize(len);
        r.Bytes(p.value.data(), len);
        pairs->push_back(std::move(p));
    }
    return false;
}

std::vector<uint8_t> EncodeNegotiate(const NtlmNegotiateMessage& m) {
    bool version = m.flags & NTLMSSP_NEGOTIATE_VERSION;
    // The version bytes belong to the fixed part, so without them the payload starts at 32 and
    // with them at 40.
    MessageWriter mw(kNegotiateFixed + (version ? kVersionSize : 0));
    NdrWriter& w = mw.w();
    w.Bytes(kSignature, 8);
    w.U32(NTLMSSP_MESSAGE_NEGOTIATE);
    w.U32(m.flags);
    // These two names are written as plain bytes even when the flags offer Unicode, and the
    // decoder reads them that way too.
    std::vector<uint8_t> domain(m.domain.begin(), m.domain.end());
    std::vector<uint8_t> workstation(m.workstation.begin(), m.workstation.end());
    mw.Descriptor(domain);
    mw.Descriptor(workstation);
    if (version) w.Bytes(kVersion, kVersionSize);
    return mw.Finish();
}

bool DecodeNegotiate(const uint8_t* data, size_t size, NtlmNegotiateMessage* m) {
    // Old clients end the message after the flags.
    NdrReader r(data, size);
    // The 16 bytes are signature, type and flags (8 + 4 + 4), the least this message needs.
    if (!Header(data, size, 16, NTLMSSP_MESSAGE_NEGOTIATE, &r)) return false;
    m->flags = r.U32();
    m->domain.clear();
    m->workstation.clear();
    // A message of 16 to 31 bytes has no complete descriptors; it is accepted with both names
    // empty.
    if (size >= kNegotiateFixed) {
        FieldRef d, ws;
        if (!ReadField(r, size, &d) || !ReadField(r, size, &ws)) return false;
        if (m->flags & NTLMSSP_NEGOTIATE_OEM_DOMAIN_SUPPLIED) BytesText(data, d, false, &m->domain);
        if (m->flags & NTLMSSP_NEGOTIATE_OEM_WORKSTATION_SUPPLIED)
            BytesText(data, ws, false, &m->workstation);
    }
    return r.ok();
}

std::vector<uint8_t> EncodeChallenge(const NtlmChallengeMessage& m) {
    bool unicode = m.flags & NTLMSSP_NEGOTIATE_UNICODE;
    // The version bytes are written whatever the flags say, so the payload starts at 48 + 8 = 56.
    MessageWriter mw(kChallengeFixed + kVersionSize);
    NdrWriter& w = mw.w();
    w.Bytes(kSignature, 8);
    w.U32(NTLMSSP_MESSAGE_CHALLENGE);
    std::vector<uint8_t> target = TextBytes(m.targetName, unicode);
    mw.Descriptor(target);
    w.U32(m.flags);
    w.Bytes(m.serverChallenge.data(), m.serverChallenge.size());
    // Eight reserved bytes, which DecodeChallenge skips.
    w.U32(0);
    w.U32(0);
    mw.Descriptor(m.targetInfo);
    w.Bytes(kVersion, kVersionSize);
    return mw.Finish();
}

bool DecodeChallenge(const uint8_t* data, size_t size, NtlmChallengeMessage* m) {
    NdrReader r(data, size);
    if (!Header(data, size, kChallengeFixed, NTLMSSP_MESSAGE_CHALLENGE, &r)) return false;
    FieldRef target, info;
    if (!ReadField(r, size, &target)) return false;
    m->flags = r.U32();
    r.Bytes(m->serverChallenge.data(), m->serverChallenge.size());
    r.Skip(8);
    if (!ReadField(r, size, &info) || !r.ok()) return false;
    // The name can be converted only now, because the flags that tell its encoding come after its
    // descriptor.
    if (!BytesText(data, target, m->flags & NTLMSSP_NEGOTIATE_UNICODE, &m->targetName))
        return false;
    m->targetInfo.assign(data + info.offset, data + info.offset + info.size);
    return true;
}

std::vector<uint8_t> EncodeAuthenticate(const NtlmAuthenticateMessage& m) {
    bool unicode = m.flags & NTLMSSP_NEGOTIATE_UNICODE;
    // The integrity code has a fixed place behind the version bytes, so room for it forces them in
    // even when the version flag is off: the code then starts at 64 + 8 = 72 and the payload at
    // 88.
    bool version = m.micRoom || (m.flags & NTLMSSP_NEGOTIATE_VERSION);
    MessageWriter mw(kAuthenticateFixed + (version ? kVersionSize : 0) +
                     (m.micRoom ? kMicSize : 0));
    NdrWriter& w = mw.w();
    w.Bytes(kSignature, 8);
    w.U32(NTLMSSP_MESSAGE_AUTHENTICATE);
    // The six descriptors must keep this order, since DecodeAuthenticate identifies them by
    // position alone. Each payload is copied at once, so the temporaries below may end with their
    // statement.
    mw.Descriptor(m.lmResponse);
    mw.Descriptor(m.ntResponse);
    mw.Descriptor(TextBytes(m.domain, unicode));
    mw.Descriptor(TextBytes(m.user, unicode));
    mw.Descriptor(TextBytes(m.workstation, unicode));
    mw.Descriptor(m.encryptedSessionKey);
    w.U32(m.flags);
    if (version) w.Bytes(kVersion, kVersionSize);
    if (m.micRoom) w.Bytes(m.mic.data(), m.mic.size());
    return mw.Finish();
}

bool DecodeAuthenticate(const uint8_t* data, size_t size, NtlmAuthenticateMessage* m) {
    NdrReader r(data, size);
    if (!Header(data, size, kAuthenticateFixed, NTLMSSP_MESSAGE_AUTHENTICATE, &r)) return false;
    // In wire order: LM response, NT response, domain, user, workstation, encrypted session key.
    FieldRef f[6];
    for (auto& field : f)
        if (!ReadField(r, size, &field)) return false;
    m->flags = r.U32();
    if (!r.ok()) return false;
    bool unicode = m->flags & NTLMSSP_NEGOTIATE_UNICODE;
    m->lmResponse.assign(data + f[0].offset, data + f[0].offset + f[0].size);
    m->ntResponse.assign(data + f[1].offset, data + f[1].offset + f[1].size);
    if (!BytesText(data, f[2], unicode, &m->domain) || !BytesText(data, f[3], unicode, &m->user) ||
        !BytesText(data, f[4], unicode, &m->workstation))
        return false;
    m->encryptedSessionKey.assign(data + f[5].offset, data + f[5].offset + f[5].size);
    // Nothing in the fixed part says whether an integrity code follows, so its room is inferred
    // from where the first payload begins. Empty fields are left out, because ReadField gave them
    // offset 0.
    size_t firstPayload = size;
    for (const auto& field : f)
        if (field.size) firstPayload = std::min(firstPayload, field.offset);
    // A payload from byte 72 on leaves no room for the code, one from byte 88 does. This tells
    // only that the bytes exist; whether the client filled them in is said by the flags pair in
    // its blob.
    m->micRoom = size >= NTLM_MIC_OFFSET + kMicSize && firstPayload >= NTLM_MIC_OFFSET + kMicSize;
    if (m->micRoom) std::memcpy(m->mic.data(), data + NTLM_MIC_OFFSET, kMicSize);
    return true;
}

// ---- session security -------------------------------------------------------------------

NtlmSessionSecurity::~NtlmSessionSecurity() {
    for (Digest16* k : {&outSign_, &inSign_, &outSeal_, &inSeal_}) SecureZero(k->data(), k->size());
}

// Derives four keys from the exported session key and restarts both streams and both counters.
// Must run on both ends with the same flags and key and with opposite isServer, so that one end's
// outgoing keys are the other's incoming ones.
void NtlmSessionSecurity::Start(ULONG flags, const Digest16& key, bool isServer) {
    keyExchange_ = flags & NTLMSSP_NEGOTIATE_KEY_EXCH;
    // The strongest agreed size wins: 16 bytes, else 7, else 5. Only the sealing keys are
    // shortened; signing uses the full key.
    size_t sealSize = flags & NTLMSSP_NEGOTIATE_128 ? 16 : flags & NTLMSSP_NEGOTIATE_56 ? 7 : 5;
    Digest16 clientSign = KeyFromMagic(key.data(), key.size(), kClientSignMagic);
    Digest16 serverSign = KeyFromMagic(key.data(), key.size(), kServerSignMagic);
    Digest16 clientSeal = KeyFromMagic(key.data(), sealSize, kClientSealMagic);
    Digest16 serverSeal = KeyFromMagic(key.data(), sealSize, kServerSealMagic);
    outSign_ = isServer ? serverSign : clientSign;
    inSign_ = isServer ? clientSign : serverSign;
    outSeal_ = isServer ? serverSeal : clientSeal;
    inSeal_ = isServer ? clientSeal : serverSeal;
    // The derived sealing keys are MD5 results, so RC4 gets 16 bytes here even when only 5 or 7 of
    // the session key went into them.
    outRc4_.SetKey(outSeal_.data(), outSeal_.size());
    inRc4_.SetKey(inSeal_.data(), inSeal_.size());
    outSeq_ = inSeq_ = 0;
    started_ = true;
}

// Signs signedSize bytes from the start of message and, if asked, seals a part of it in place. The
// signed range can be larger than the sealed one, so headers may stay readable and still be
// covered.
void NtlmSessionSecurity::Protect(uint8_t* message, size_t signedSize, size_t sealStart,
                                  size_t sealSize, bool seal, uint8_t* signature) {
    uint8_t seq[4];
    PutLe32(seq, outSeq_);
    // The checksum is taken over the plain text, so it must be finished before the message is
    // encrypted in place.
    HmacMd5Stream mac(outSign_.data(), outSign_.size());
    mac.Update(seq, 4);
    mac.Update(message, signedSize);
    Digest16 sum = mac.Final();
    // The stream runs over the message first, then over the checksum.
    if (seal) outRc4_.Apply(message + sealStart, sealSize);
    // With key exchange the checksum is encrypted even for a message that is only signed, so each
    // message moves the stream by 8 bytes beyond what it seals.
    if (keyExchange_) outRc4_.Apply(sum.data(), 8);
    // The signature is 16 bytes: version 1 in four, the first half of the checksum in eight, the
    // sequence number in four.
    signature[0] = 1, signature[1] = signature[2] = signature[3] = 0;
    std::memcpy(signature + 4, sum.data(), 8);
    std::memcpy(signature + 12, seq, 4);
    outSeq_++;
}

// Mirrors Protect step by step. Every incoming message must pass through here once and in the
// order sent, or the counter and stream no longer match the sender's.
bool NtlmSessionSecurity::Unprotect(uint8_t* message, size_t signedSize, size_t sealStart,
                                    size_t sealSize, bool sealed, const uint8_t* signature) {
    // Decrypts first because the checksum covers plain text. The message is therefore changed even
    // when the result is false, and its content must not be used then.
    if (sealed) inRc4_.Apply(message + sealStart, sealSize);
    uint8_t seq[4];
    PutLe32(seq, inSeq_);
    HmacMd5Stream mac(inSign_.data(), inSign_.size());
    mac.Update(seq, 4);
    mac.Update(message, signedSize);
    Digest16 sum = mac.Final();
    if (keyExchange_) inRc4_.Apply(sum.data(), 8);
    // The counter moves on whether or not the signature matches, as the stream already has.
    inSeq_++;
    uint8_t expect[NTLM_SIGNATURE_SIZE] = {1, 0, 0, 0};
    std::memcpy(expect + 4, sum.data(), 8);
    std::memcpy(expect + 12, seq, 4);
    // Compares version, checksum and sequence number together, in a time that does not depend on
    // where they differ.
    return CRYPTO_memcmp(expect, signature, NTLM_SIGNATURE_SIZE) == 0;
}

// ---- server ----------------------------------------------------------------------------

const char* NtlmRefusalText(NtlmRefusal refusal) {
    switch (refusal) {
        case NtlmRefusal::kNone:
            return "accepted";
        case NtlmRefusal::kMalformed:
            return "malformed authentication message";
        case NtlmRefusal::kAnonymous:
            return "anonymous logon";
        case NtlmRefusal::kNotNtlmV2:
            return "LM or NTLMv1 response (only NTLMv2 is accepted)";
        case NtlmRefusal::kForeignDomain:
            return "domain other than this computer";
        case NtlmRefusal::kUnknownUser:
            return "no credentials for the user";
        case NtlmRefusal::kWrongResponse:
            return "wrong password";
        case NtlmRefusal::kWrongMic:
            return "message integrity code does not match";
    }
    // Reached only for a value outside the cases above.
    return "refused";
}

NtlmServer::NtlmServer(std::string computerName, ULONGLONG time)
    : computer_(std::move(computerName)), time_(time) {}

bool NtlmServer::Negotiate(const uint8_t* data, size_t size, std::vector<uint8_t>* out) {
    NtlmNegotiateMessage neg;
    if (!DecodeNegotiate(data, size, &neg)) return false;
    // Kept as received, not encoded again, because the client computes its integrity code over
    // these exact bytes.
    negotiate_.assign(data, data + size);
    constexpr ULONG kEchoed =
        NTLMSSP_NEGOTIATE_SIGN | NTLMSSP_NEGOTIATE_SEAL | NTLMSSP_NEGOTIATE_ALWAYS_SIGN |
        NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY | NTLMSSP_NEGOTIATE_KEY_EXCH |
        NTLMSSP_NEGOTIATE_128 | NTLMSSP_NEGOTIATE_56 | NTLMSSP_NEGOTIATE_VERSION;
    // The server sets the first group itself and adds from the second only what the client
    // offered, so an option the client left out cannot be agreed.
    flags_ = NTLMSSP_REQUEST_TARGET | NTLMSSP_NEGOTIATE_NTLM | NTLMSSP_TARGET_TYPE_SERVER |
             NTLMSSP_NEGOTIATE_TARGET_INFO | (neg.flags & kEchoed);
    // Exactly one text encoding is chosen, Unicode whenever the client offers it.
    flags_ |=
        neg.flags & NTLMSSP_NEGOTIATE_UNICODE ? NTLMSSP_NEGOTIATE_UNICODE : NTLMSSP_NEGOTIATE_OEM;
    if (!fixedChallenge_) Random(challenge_.data(), challenge_.size());

    std::string lower = computer_;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<uint8_t> stamp(8);
    PutLe64(stamp.data(), time_);
    NtlmChallengeMessage ch;
    ch.flags = flags_;
    ch.targetName = computer_;
    ch.serverChallenge = challenge_;
    // The computer names itself as its own domain in both the short and the lower-case form. The
    // timestamp matters beyond its value: NtlmClient adds an integrity code when it finds one.
    ch.targetInfo = EncodeAvPairs({{MSV_AV_NB_DOMAIN_NAME, Utf16LeFromUtf8(computer_)},
                                   {MSV_AV_NB_COMPUTER_NAME, Utf16LeFromUtf8(computer_)},
                                   {MSV_AV_DNS_DOMAIN_NAME, Utf16LeFromUtf8(lower)},
                                   {MSV_AV_DNS_COMPUTER_NAME, Utf16LeFromUtf8(lower)},
                                   {MSV_AV_TIMESTAMP, stamp}});
    challengeMessage_ = EncodeChallenge(ch);
    *out = challengeMessage_;
    return true;
}

// Checks the form of the answer first, then the account, then the password proof, and last the
// integrity code. The session keys and the user name are set only after all of these pass.
NtlmRefusal NtlmServer::Authenticate(const uint8_t* data, size_t size, const HashLookup& lookup) {
    NtlmAuthenticateMessage m;
    // An empty challenge message means that Negotiate has not succeeded yet, so there is nothing
    // the answer could refer to.
    if (challengeMessage_.empty() || !DecodeAuthenticate(data, size, &m))
        return NtlmRefusal::kMalformed;
    // Cleared before the checks, so a refused attempt does not leave the name of an earlier one
    // behind.
    user_.clear();
    if ((m.flags & NTLMSSP_NEGOTIATE_ANONYMOUS) || m.user.empty() || m.ntResponse.empty())
        return NtlmRefusal::kAnonymous;
    if (m.ntResponse.size() <= NTLM_V1_RESPONSE_SIZE) return NtlmRefusal::kNotNtlmV2;
    // The least is 16 bytes of proof, 28 of fixed blob and 4 for the terminator, 48 in all. This
    // also keeps the blob size subtraction further down from wrapping.
    if (m.ntResponse.size() < kProofSize + kBlobAvOffset + 4 || m.ntResponse[kProofSize] != 1)
        return NtlmRefusal::kMalformed;
    // An empty domain and "." both mean this computer; its own name is accepted in either case.
    if (!m.domain.empty() && m.domain != "." && !EqualNoCase(m.domain, computer_))
        return NtlmRefusal::kForeignDomain;
    std::string canonical;
    Digest16 ntHash{};
    if (!lookup(m.user, &canonical, &ntHash)) return NtlmRefusal::kUnknownUser;

    // The response key is made from the names as the client sent them.
    Digest16 key = NtOwfV2(ntHash, m.user, m.domain);
    SecureZero(ntHash.data(), ntHash.size());
    const uint8_t* blob = m.ntResponse.data() + kProofSize;
    size_t blobSize = m.ntResponse.size() - kProofSize;
    HmacMd5Stream proof(key.data(), key.size());
    proof.Update(challenge_.data(), challenge_.size());
    proof.Update(blob, blobSize);
    Digest16 expected = proof.Final();
    // The comparison takes the same time wherever the bytes differ, so the time does not tell how
    // much of a guess was right.
    if (CRYPTO_memcmp(expected.data(), m.ntResponse.data(), kProofSize) != 0) {
        SecureZero(key.data(), key.size());
        return NtlmRefusal::kWrongResponse;
    }
    // The same derivation as the session key in ComputeNtlmV2, so both ends get it without sending
    // it.
    Digest16 baseKey = HmacMd5(key.data(), key.size(), expected.data(), expected.size());
    SecureZero(key.data(), key.size());

    // The client's answer can drop options offered in the challenge but cannot add new ones.
    ULONG flags = flags_ & m.flags;
    // Unicode is kept as the challenge chose it.
    flags |= flags_ & (NTLMSSP_NEGOTIATE_UNICODE | NTLMSSP_NEGOTIATE_OEM);
    Digest16 exported = baseKey;
    // With key exchange the client picks the session key and sends it encrypted under the base
    // key; applying RC4 again recovers it.
    if ((flags & NTLMSSP_NEGOTIATE_KEY_EXCH) && m.encryptedSessionKey.size() == 16) {
        std::copy(m.encryptedSessionKey.begin(), m.encryptedSessionKey.end(), exported.begin());
        Rc4(baseKey.data(), baseKey.size()).Apply(exported.data(), exported.size());
    } else {
        // Without a 16-byte key the base key itself serves. The flag must go too, since Start
        // would otherwise turn on the encryption of checksums.
        flags &= ~NTLMSSP_NEGOTIATE_KEY_EXCH;
    }
    SecureZero(baseKey.data(), baseKey.size());

    std::vector<NtlmAvPair> pairs;
    // Read only after the proof matched: the proof covers the pairs, so a changed flag would
    // already have failed above.
    if (!DecodeAvPairs(blob + kBlobAvOffset, blobSize - kBlobAvOffset, &pairs))
        return NtlmRefusal::kMalformed;
    const NtlmAvPair* avFlags = FindAv(pairs, MSV_AV_FLAGS);
    bool micSent = false;
    if (avFlags && avFlags->value.size() == 4)
        micSent = GetLe32(avFlags->value.data()) & MSV_AV_FLAG_MIC_PRESENT;
    if (micSent) {
        // The blob promises a code, so a message without room for one is refused instead of being
        // treated as one sent without it.
        if (!m.micRoom) return NtlmRefusal::kWrongMic;
        // The client computed the code while its field was zero, so the field is zeroed in a copy
        // and the caller's data stays as it is.
        std::vector<uint8_t> copy(data, data + size);
        std::memset(copy.data() + NTLM_MIC_OFFSET, 0, kMicSize);
        HmacMd5Stream mic(exported.data(), exported.size());
        mic.Update(negotiate_.data(), negotiate_.size());
        mic.Update(challengeMessage_.data(), challengeMessage_.size());
        mic.Update(copy.data(), copy.size());
        Digest16 want = mic.Final();
        if (CRYPTO_memcmp(want.data(), m.mic.data(), kMicSize) != 0) {
            SecureZero(exported.data(), exported.size());
            return NtlmRefusal::kWrongMic;
        }
    }
    // The reduced flags replace the offered ones only on success, and Start must see these, not
    // the ones from the challenge.
    flags_ = flags;
    security_.Start(flags_, exported, true);
    SecureZero(exported.data(), exported.size());
    // The name from the lookup is kept, not the spelling the client sent.
    user_ = canonical;
    return NtlmRefusal::kNone;
}

// ---- client ----------------------------------------------------------------------------

NtlmClient::NtlmClient(std::string user, std::string domain, const Digest16& ntHash,
                       std::string workstation, ULONG wantFlags)
    : user_(std::move(user)),
      domain_(std::move(domain)),
      workstation_(std::move(workstation)),
      ntHash_(ntHash),
      flags_(NTLMSSP_NEGOTIATE_UNICODE | NTLMSSP_REQUEST_TARGET | NTLMSSP_NEGOTIATE_NTLM |
             NTLMSSP_NEGOTIATE_ALWAYS_SIGN | NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY |
             NTLMSSP_NEGOTIATE_TARGET_INFO | NTLMSSP_NEGOTIATE_VERSION | NTLMSSP_NEGOTIATE_128 |
             NTLMSSP_NEGOTIATE_KEY_EXCH | NTLMSSP_NEGOTIATE_56 |
             (wantFlags & (NTLMSSP_NEGOTIATE_SIGN | NTLMSSP_NEGOTIATE_SEAL))) {}

NtlmClient::~NtlmClient() {
    SecureZero(ntHash_.data(), ntHash_.size());
    SecureZero(sessionKey_.data(), sessionKey_.size());
}

// Makes the client's output repeatable. Authenticate then keeps these values instead of drawing
// new ones, though a timestamp from the server still takes the place of time.
void NtlmClient::SetRandomForTest(const NtlmChallengeBytes& clientChallenge,
                                  const Digest16& sessionKey, ULONGLONG time) {
    fixedRandom_ = true;
    clientChallenge_ = clientChallenge;
    sessionKey_ = sessionKey;
    time_ = time;
}

std::vector<uint8_t> NtlmClient::Negotiate() {
    NtlmNegotiateMessage m;
    m.flags = flags_;
    // Kept for the integrity code; its presence also tells Authenticate that the exchange has
    // begun.
    negotiate_ = EncodeNegotiate(m);
    return negotiate_;
}

bool NtlmClient::Authenticate(const uint8_t* data, size_t size, std::vector<uint8_t>* out) {
    NtlmChallengeMessage ch;
    if (negotiate_.empty() || !DecodeChallenge(data, size, &ch)) return false;
    std::vector<NtlmAvPair> pairs;
    if (!DecodeAvPairs(ch.targetInfo.data(), ch.targetInfo.size(), &pairs)) return false;
    // Together with the next line this leaves only the options set on both sides, Unicode
    // included.
    flags_ &= ch.flags | NTLMSSP_NEGOTIATE_UNICODE;
    if (!(ch.flags & NTLMSSP_NEGOTIATE_UNICODE)) flags_ &= ~NTLMSSP_NEGOTIATE_UNICODE;

    if (!fixedRandom_) {
        Random(clientChallenge_.data(), clientChallenge_.size());
        Random(sessionKey_.data(), sessionKey_.size());
        time_ = NowFileTime();
    }
    // With a server timestamp the blob carries it and the message a MIC.
    const NtlmAvPair* stamp = FindAv(pairs, MSV_AV_TIMESTAMP);
    bool mic = stamp && stamp->value.size() == 8;
    ULONGLONG time = time_;
    if (mic) {
        // Must be read before the push_back below, which may move the pairs and leave stamp
        // dangling.
        time = GetLe64(stamp->value.data());
        // The value is a 32-bit flag word in little-endian order, so the bit goes into the first
        // byte. It is added before the proof is computed, which therefore covers it.
        pairs.push_back({MSV_AV_FLAGS, {MSV_AV_FLAG_MIC_PRESENT, 0, 0, 0}});
    }
    // The same user_ and domain_ go into the message below, since the server rebuilds this key
    // from the names it receives.
    Digest16 key = NtOwfV2(ntHash_, user_, domain_);
    NtlmV2Result v2 =
        ComputeNtlmV2(key, ch.serverChallenge, clientChallenge_, time, EncodeAvPairs(pairs));
    SecureZero(key.data(), key.size());

    NtlmAuthenticateMessage m;
    m.flags = flags_;
    m.ntResponse = v2.ntResponse;
    // When an integrity code is sent, the LM field holds only zeros in place of a computed answer.
    m.lmResponse = mic ? std::vector<uint8_t>(NTLM_V1_RESPONSE_SIZE, 0) : v2.lmResponse;
    m.domain = domain_;
    m.user = user_;
    m.workstation = workstation_;
    Digest16 exported = v2.sessionBaseKey;
    if (flags_ & NTLMSSP_NEGOTIATE_KEY_EXCH) {
        // The random key becomes the session key, and only its copy in the message is encrypted,
        // so exported keeps the plain form for the code and for Start.
        exported = sessionKey_;
        m.encryptedSessionKey.assign(sessionKey_.begin(), sessionKey_.end());
        Rc4(v2.sessionBaseKey.data(), v2.sessionBaseKey.size())
            .Apply(m.encryptedSessionKey.data(), m.encryptedSessionKey.size());
    }
    SecureZero(v2.sessionBaseKey.data(), v2.sessionBaseKey.size());
    m.micRoom = mic;
    *out = EncodeAuthenticate(m);
    if (mic) {
        // The code can be computed only after encoding, as it covers the finished message with its
        // own field still zero. The order is negotiate, challenge, authenticate, the same as on
        // the server.
        HmacMd5Stream h(exported.data(), exported.size());
        h.Update(negotiate_.data(), negotiate_.size());
        h.Update(data, size);
        h.Update(out->data(), out->size());
        Digest16 d = h.Final();
        std::memcpy(out->data() + NTLM_MIC_OFFSET, d.data(), kMicSize);
    }
    // The client role swaps the directions, so what is signed here is checked with the server's
    // incoming keys.
    security_.Start(flags_, exported, false);
    SecureZero(exported.data(), exported.size());
    return true;
}
