// NTLM authentication (NTLMSSP): the three messages, the NTLMv2 response and
// session key computations, and the session security (signing and sealing
// with extended session security) of both ends. The RPC run time holds one
// NtlmServer per authenticated connection, the client library one NtlmClient.
// A context serves one thread at a time; the computations are pure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/ntcrypt.h"
#include "platform/nttypes.h"

// Negotiate flags.
constexpr ULONG NTLMSSP_NEGOTIATE_UNICODE = 0x00000001;
constexpr ULONG NTLMSSP_NEGOTIATE_OEM = 0x00000002;
constexpr ULONG NTLMSSP_REQUEST_TARGET = 0x00000004;
constexpr ULONG NTLMSSP_NEGOTIATE_SIGN = 0x00000010;
constexpr ULONG NTLMSSP_NEGOTIATE_SEAL = 0x00000020;
constexpr ULONG NTLMSSP_NEGOTIATE_DATAGRAM = 0x00000040;
constexpr ULONG NTLMSSP_NEGOTIATE_LM_KEY = 0x00000080;
constexpr ULONG NTLMSSP_NEGOTIATE_NTLM = 0x00000200;
constexpr ULONG NTLMSSP_NEGOTIATE_ANONYMOUS = 0x00000800;
constexpr ULONG NTLMSSP_NEGOTIATE_OEM_DOMAIN_SUPPLIED = 0x00001000;
constexpr ULONG NTLMSSP_NEGOTIATE_OEM_WORKSTATION_SUPPLIED = 0x00002000;
constexpr ULONG NTLMSSP_NEGOTIATE_ALWAYS_SIGN = 0x00008000;
constexpr ULONG NTLMSSP_TARGET_TYPE_DOMAIN = 0x00010000;
constexpr ULONG NTLMSSP_TARGET_TYPE_SERVER = 0x00020000;
constexpr ULONG NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY = 0x00080000;
constexpr ULONG NTLMSSP_NEGOTIATE_IDENTIFY = 0x00100000;
constexpr ULONG NTLMSSP_REQUEST_NON_NT_SESSION_KEY = 0x00400000;
constexpr ULONG NTLMSSP_NEGOTIATE_TARGET_INFO = 0x00800000;
constexpr ULONG NTLMSSP_NEGOTIATE_VERSION = 0x02000000;
constexpr ULONG NTLMSSP_NEGOTIATE_128 = 0x20000000;
constexpr ULONG NTLMSSP_NEGOTIATE_KEY_EXCH = 0x40000000;
constexpr ULONG NTLMSSP_NEGOTIATE_56 = 0x80000000;

constexpr ULONG NTLMSSP_MESSAGE_NEGOTIATE = 1;
constexpr ULONG NTLMSSP_MESSAGE_CHALLENGE = 2;
constexpr ULONG NTLMSSP_MESSAGE_AUTHENTICATE = 3;

// Attribute-value pair ids of the target information.
constexpr USHORT MSV_AV_EOL = 0;
constexpr USHORT MSV_AV_NB_COMPUTER_NAME = 1;
constexpr USHORT MSV_AV_NB_DOMAIN_NAME = 2;
constexpr USHORT MSV_AV_DNS_COMPUTER_NAME = 3;
constexpr USHORT MSV_AV_DNS_DOMAIN_NAME = 4;
constexpr USHORT MSV_AV_FLAGS = 6;
constexpr USHORT MSV_AV_TIMESTAMP = 7;
// MSV_AV_FLAGS bit: the AUTHENTICATE message carries a MIC.
constexpr ULONG MSV_AV_FLAG_MIC_PRESENT = 0x00000002;

constexpr size_t NTLM_CHALLENGE_SIZE = 8;
constexpr size_t NTLM_SIGNATURE_SIZE = 16;
// An NTLMv1 or LM response is 24 bytes; an NTLMv2 one is longer.
constexpr size_t NTLM_V1_RESPONSE_SIZE = 24;

using NtlmChallengeBytes = std::array<uint8_t, NTLM_CHALLENGE_SIZE>;

// ---- computations ------------------------------------------------------------

std::vector<uint8_t> Utf16LeFromUtf8(const std::string& text);
// FALSE for bytes that are not UTF-16LE (an odd count, a lone surrogate).
bool Utf8FromUtf16Le(const uint8_t* data, size_t size, std::string* out);

// The NT hash: MD4 of the password in UTF-16LE.
Digest16 NtOwfV1(const std::string& password);
// NTLMv2's response key: HMAC-MD5 under the NT hash of the upper-case user
// name and the domain as given, in UTF-16LE.
Digest16 NtOwfV2(const Digest16& ntHash, const std::string& user, const std::string& domain);

struct NtlmV2Result {
    std::vector<uint8_t> ntResponse;  // NTProofStr, then the client's blob
    std::vector<uint8_t> lmResponse;  // LMv2: 16 bytes and the client challenge
    Digest16 sessionBaseKey{};
};
// The client's blob is version 1.1, time (100 ns since 1601), the client
// challenge and the target information as the server sent it.
NtlmV2Result ComputeNtlmV2(const Digest16& responseKey, const NtlmChallengeBytes& serverChallenge,
                           const NtlmChallengeBytes& clientChallenge, ULONGLONG time,
                           const std::vector<uint8_t>& targetInfo);

// ---- messages ------------------------------------------------------------------

struct NtlmAvPair {
    USHORT id = 0;
    std::vector<uint8_t> value;
};
std::vector<uint8_t> EncodeAvPairs(const std::vector<NtlmAvPair>& pairs);  // adds the EOL
// FALSE unless the list ends with an EOL inside the bytes.
bool DecodeAvPairs(const uint8_t* data, size_t size, std::vector<NtlmAvPair>* pairs);

struct NtlmNegotiateMessage {
    ULONG flags = 0;
    std::string domain, workstation;  // OEM texts, when supplied
};

struct NtlmChallengeMessage {
    ULONG flags = 0;
    std::string targetName;
    NtlmChallengeBytes serverChallenge{};
    std::vector<uint8_t> targetInfo;
};

struct NtlmAuthenticateMessage {
    ULONG flags = 0;
    std::vector<uint8_t> lmResponse, ntResponse, encryptedSessionKey;
    std::string domain, user, workstation;
    // Whether the fixed part has room for a MIC (every payload starts at or
    // after its end), and the MIC found there.
    bool micRoom = false;
    std::array<uint8_t, 16> mic{};
};

// The byte offset of the MIC in an AUTHENTICATE message that has room for it.
constexpr size_t NTLM_MIC_OFFSET = 72;

std::vector<uint8_t> EncodeNegotiate(const NtlmNegotiateMessage& m);
std::vector<uint8_t> EncodeChallenge(const NtlmChallengeMessage& m);
// Writes the MIC field (zeros unless m.mic is set) when m.micRoom.
std::vector<uint8_t> EncodeAuthenticate(const NtlmAuthenticateMessage& m);
// Each FALSE for a message of another type or one whose fields leave it.
bool DecodeNegotiate(const uint8_t* data, size_t size, NtlmNegotiateMessage* m);
bool DecodeChallenge(const uint8_t* data, size_t size, NtlmChallengeMessage* m);
bool DecodeAuthenticate(const uint8_t* data, size_t size, NtlmAuthenticateMessage* m);

// ---- session security --------------------------------------------------------------

// Signing and sealing of one connection with extended session security: one
// key and RC4 stream per direction, sequence numbers from 0 per direction.
// Used by one thread at a time per direction.
class NtlmSessionSecurity {
  public:
    void Start(ULONG flags, const Digest16& exportedSessionKey, bool isServer);
    bool Started() const { return started_; }

    // Outbound: signs bytes [0, signedSize) of message (as plain text) and,
    // when sealing, encrypts [sealStart, sealStart + sealSize) in place; the
    // 16-byte signature goes to signature.
    void Protect(uint8_t* message, size_t signedSize, size_t sealStart, size_t sealSize, bool seal,
                 uint8_t* signature);
    // Inbound: decrypts the sealed range first when sealed, then checks the
    // signature over the plain text. FALSE on a wrong signature or sequence.
    bool Unprotect(uint8_t* message, size_t signedSize, size_t sealStart, size_t sealSize,
                   bool sealed, const uint8_t* signature);

    // The keys of one direction, for tests against published vectors.
    const Digest16& OutSigningKey() const { return outSign_; }
    const Digest16& OutSealingKey() const { return outSeal_; }

    ~NtlmSessionSecurity();

  private:
    bool started_ = false;
    bool keyExchange_ = false;
    Digest16 outSign_{}, inSign_{}, outSeal_{}, inSeal_{};
    Rc4 outRc4_, inRc4_;
    ULONG outSeq_ = 0, inSeq_ = 0;
};

// ---- the two ends ------------------------------------------------------------------

// Why an AUTHENTICATE message was refused; the user name is all a report may
// say about it.
enum class NtlmRefusal {
    kNone,
    kMalformed,
    kAnonymous,
    kNotNtlmV2,
    kForeignDomain,
    kUnknownUser,
    kWrongResponse,
    kWrongMic,
};
const char* NtlmRefusalText(NtlmRefusal refusal);

class NtlmServer {
  public:
    // The NT hash of a user; FALSE when the store has none. canonical gets
    // the account name as the store spells it.
    using HashLookup =
        std::function<bool(const std::string& user, std::string* canonical, Digest16* ntHash)>;

    // computerName is this computer (target name and the accepted domain);
    // time is the challenge's timestamp (100 ns since 1601).
    NtlmServer(std::string computerName, ULONGLONG time);

    // NEGOTIATE in, CHALLENGE out (with a fresh random challenge unless one
    // was set for a test). FALSE for a malformed message.
    bool Negotiate(const uint8_t* data, size_t size, std::vector<uint8_t>* challenge);
    // Checks an AUTHENTICATE message; on success the user is known and the
    // session security runs.
    NtlmRefusal Authenticate(const uint8_t* data, size_t size, const HashLookup& lookup);

    const std::string& User() const { return user_; }
    ULONG Flags() const { return flags_; }
    NtlmSessionSecurity& Security() { return security_; }
    void SetChallengeForTest(const NtlmChallengeBytes& c) {
        fixedChallenge_ = true, challenge_ = c;
    }

  private:
    std::string computer_;
    ULONGLONG time_;
    bool fixedChallenge_ = false;
    NtlmChallengeBytes challenge_{};
    ULONG flags_ = 0;
    std::vector<uint8_t> negotiate_, challengeMessage_;
    std::string user_;
    NtlmSessionSecurity security_;
};

class NtlmClient {
  public:
    // wantFlags adds NTLMSSP_NEGOTIATE_SIGN and/or _SEAL to what is always
    // asked for (Unicode, NTLM, extended session security, key exchange,
    // 128-bit keys, target information, always sign).
    NtlmClient(std::string user, std::string domain, const Digest16& ntHash,
               std::string workstation, ULONG wantFlags);
    ~NtlmClient();

    std::vector<uint8_t> Negotiate();
    // CHALLENGE in, AUTHENTICATE out. Sends a MIC when the target information
    // has a timestamp. FALSE for a malformed challenge.
    bool Authenticate(const uint8_t* data, size_t size, std::vector<uint8_t>* authenticate);

    ULONG Flags() const { return flags_; }
    NtlmSessionSecurity& Security() { return security_; }
    // Fixed random inputs and time, for tests against published vectors.
    void SetRandomForTest(const NtlmChallengeBytes& clientChallenge, const Digest16& sessionKey,
                          ULONGLONG time);

  private:
    std::string user_, domain_, workstation_;
    Digest16 ntHash_;
    ULONG flags_;
    std::vector<uint8_t> negotiate_;
    bool fixedRandom_ = false;
    NtlmChallengeBytes clientChallenge_{};
    Digest16 sessionKey_{};
    ULONGLONG time_ = 0;
    NtlmSessionSecurity security_;
};
