// Feeds the NTLM message layer and the server's logon outside input: the
// first byte picks what reads the rest (a NEGOTIATE, CHALLENGE, AUTHENTICATE
// or AV pair list, or an AUTHENTICATE answering a real challenge). No input
// may crash a reader, read past its data, or log anyone on.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/ntlm.h"

namespace {

bool NoUser(const std::string&, std::string*, Digest16*) {
    return false;
}

bool AnyUser(const std::string& user, std::string* canonical, Digest16* hash) {
    *canonical = user;
    *hash = NtOwfV1("fuzz");
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t* p = data + 1;
    size_t n = size - 1;
    switch (data[0] % 5) {
        case 0: {
            NtlmNegotiateMessage m;
            DecodeNegotiate(p, n, &m);
            break;
        }
        case 1: {
            NtlmChallengeMessage m;
            DecodeChallenge(p, n, &m);
            NtlmClient client("user", "", NtOwfV1("fuzz"), "", NTLMSSP_NEGOTIATE_SIGN);
            client.Negotiate();
            std::vector<uint8_t> out;
            client.Authenticate(p, n, &out);
            break;
        }
        case 2: {
            NtlmAuthenticateMessage m;
            DecodeAuthenticate(p, n, &m);
            break;
        }
        case 3: {
            std::vector<NtlmAvPair> pairs;
            DecodeAvPairs(p, n, &pairs);
            break;
        }
        case 4: {
            NtlmServer server("FUZZHOST", 0);
            NtlmNegotiateMessage neg;
            neg.flags = NTLMSSP_NEGOTIATE_UNICODE | NTLMSSP_NEGOTIATE_NTLM;
            std::vector<uint8_t> negotiate = EncodeNegotiate(neg), challenge;
            server.Negotiate(negotiate.data(), negotiate.size(), &challenge);
            // A random response never proves the password.
            if (server.Authenticate(p, n, AnyUser) == NtlmRefusal::kNone) std::abort();
            server.Authenticate(p, n, NoUser);
            break;
        }
    }
    return 0;
}
