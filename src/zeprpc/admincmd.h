// Procedure 17, AdminCommand: the administrative commands by code. Every
// code but 2 (SetUserName) asks that the caller be a member of AdminGroup.
// Code 1 is the statistics table, 3 the user list, 12 to 14 stop, pause and
// continue the service, 100 to 110 create and start task agents through the
// bureau, 109 and 111 the database's backup devices and statistics, 1000 to
// 1005 control and list agents, 4 to 11, 15 and 16 the storage manager's
// administration tables and requests (hss/hsmadmin.h). Reentrant.
#pragma once

#include <string>

#include "platform/ndrtypes.h"

// TraceOptions bit of the agent command line report.
constexpr DWORD ZEP_TRACE_AGENT_COMMANDS = 0x80000;
constexpr size_t ZEP_STATISTICS_COLUMNS = 70;

LONG ZepAdminCommand(void* userContext, SHORT code, const RpcBuffer* request, RpcBuffer* reply);

// The statistics table of code 1: a header row of the 70 names and a row of
// their values, both ended by CR LF.
std::string ZepStatisticsTable();
// A request as the agent report shows it: the cells of every column whose
// name holds "password" (in any case) written as "*".
std::string ZepMaskedRequest(const std::string& request);
// Makes the bureau build the agent kinds this server has.
void ZepRegisterAgents();
