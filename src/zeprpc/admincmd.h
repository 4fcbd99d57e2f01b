// Procedure 17, AdminCommand: the administrative commands by code. Code 2
// (SetUserName, no group check) is built; the others come with the
// statistics, user list, service control and agent commands.
#pragma once

#include "platform/ndrtypes.h"

LONG ZepAdminCommand(void* userContext, SHORT code, const RpcBuffer* request, RpcBuffer* reply);
