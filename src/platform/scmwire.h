// The service manager's messages on scm.sock: a frame is a count of fields,
// then each field as a length and its bytes (little-endian 32-bit numbers).
// Shared by the client calls, the service side and the supervisor; each
// descriptor is used by one reader and one writer at a time.
#pragma once

#include <string>
#include <vector>

#include "platform/nttypes.h"
#include "platform/registry.h"

namespace scmwire {

using Frame = std::vector<std::string>;

// Frames larger than this are refused: nothing the manager sends comes near.
constexpr size_t kMaxFrameBytes = 1 << 20;

std::string SocketPath();
// A connected descriptor (close-on-exec), or -1 with the last error set to
// RPC_S_SERVER_UNAVAILABLE.
int Connect();
bool Send(int fd, const Frame& frame);
// False at the end of the stream or on a malformed frame.
bool Receive(int fd, Frame* frame);
void Close(int fd);

// One request and its reply on a connection of its own. The reply's first
// field is the Win32 error; on a failure the last error is set and false
// returned.
bool Call(const Frame& request, Frame* reply);

std::string Number(DWORD value);
DWORD ToNumber(const std::string& text);
// An optional text: absent ("") or present ("=" and the text).
std::string Optional(const char* text);
bool IsPresent(const std::string& field);
std::string OptionalValue(const std::string& field);

// Zero-ended names (no closing empty name) as a list, and a multi-string
// registry value as one (an empty name in the middle is kept).
std::vector<std::string> SplitNames(const std::string& data);
std::vector<std::string> ReadNames(HKEY key, const char* value);
LONG WriteNames(HKEY key, const char* value, const std::vector<std::string>& names);

}  // namespace scmwire
