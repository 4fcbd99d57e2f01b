// The statuses the client interface answers with, beside those of the
// foundation library's status header (12289 out of memory, 12292 invalid
// argument). Texts live in the server's string table.
#pragma once

#include "platform/nttypes.h"

constexpr LONG ZEP_ERROR_SERVER_NAME = 12290;     // "Tessard server name invalid or unspecified."
constexpr LONG ZEP_ERROR_DOCUMENTS_OPEN = 12294;  // "Client has terminated with documents open..."
constexpr LONG ZEP_ERROR_CONNECTION_LOST =
    12298;                                 // "Tessard Server connection to client has been lost."
constexpr LONG ZEP_ERROR_VERSION = 12305;  // "Client software version incompatible with server."
constexpr LONG ZEP_ERROR_NOT_RUNNING = 12306;  // "Tessard server has been paused or stopped..."
constexpr LONG ZEP_ERROR_NOT_AUTHENTICATED =
    12312;  // "Tessard server could not authenticate this client."
constexpr LONG ZEP_ERROR_NOT_SERVER_GROUP =
    12322;  // "...must be a member of the Tessard Server group."
constexpr LONG ZEP_ERROR_NOT_ADMIN =
    12323;  // "...member of the Tessard Server Administrators group."
// Reconnect found the connection: the client holds its old one again (no text).
constexpr LONG ZEP_STATUS_RECONNECTED = 12543;
