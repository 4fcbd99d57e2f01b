// The credential store: per local user the NT hash NTLM logons are checked
// against, in secrets/credentials under the home (mode 0600, the server's
// account). Each hash is protected with the machine key and bound to its
// user's name; the file is rewritten whole through a temporary file and a
// rename, under a lock file, so readers never see half of it. tqpasswd writes
// it, the RPC run time reads it. Thread- and process-safe.
#pragma once

#include <string>
#include <vector>

#include "platform/ntcrypt.h"
#include "platform/nttypes.h"

// Adds or replaces a user's hash. ERROR_NO_SUCH_USER unless the system knows
// the user; ERROR_INVALID_PARAMETER for a name with a control character.
DWORD CredentialStoreSet(const std::string& user, const Digest16& ntHash);
// ERROR_NOT_FOUND when the store has no entry for the user.
DWORD CredentialStoreDelete(const std::string& user);
// The users with an entry, in the store's order.
DWORD CredentialStoreList(std::vector<std::string>* users);
// The hash of a user, the name compared without regard to case; canonical
// gets the name as stored. FALSE when there is none or it cannot be read
// (a foreign or tampered entry counts as none).
bool CredentialStoreLookup(const std::string& user, std::string* canonical, Digest16* ntHash);

// Whether the system has a local account of that name.
bool LocalAccountExists(const std::string& user);
