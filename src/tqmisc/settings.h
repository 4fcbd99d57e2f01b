// The settings tree: every registry setting of the server as a static key or
// value object with its default, all below HKEY_LOCAL_MACHINE. Keys below the
// service key bind to the service named by the environment variable
// TessardServiceName when first opened (OpenServiceInstance sets it).
// Thread-safe: reads and writes go through RegValue, under the registry lock.
#pragma once

#include "tqmisc/regkey.h"

namespace Settings {

// The name of the environment variable that binds the tree to one service.
inline constexpr char kServiceNameVariable[] = "TessardServiceName";

extern RegKey LocalMachine;
extern RegKey ServicesKey;        // SYSTEM\CurrentControlSet\Services
extern RegKey EventLogSourceKey;  // ...\Services\EventLog\Application\%TessardServiceName%
extern RegKey ServiceKey;         // ...\Services\%TessardServiceName%
extern RegKey ProductKey;         // SOFTWARE\Belvorane\Tessard Server
extern RegKey ProductServicesKey;
extern RegKey HSMKey;
extern RegKey AccountsKey;
extern RegKey CompartmentsKey;
extern RegKey PrimaryCompartmentKey;
extern RegKey PrimaryDrivesKey;
extern RegKey VolsetsKey;
extern RegKey PrimaryVolsetKey;
extern RegKey DebugKey;
extern RegKey ApplicationKey;
extern RegKey TuningKey;
extern RegKey DatabaseKey;
extern RegKey PermissionsKey;

namespace Product {
extern RegValue ActiveService;
extern RegValue CurrentVersion;
extern RegValue AllowOldCmds;
extern RegValue SuccessorTable;
}  // namespace Product

namespace EventLogSource {
extern RegValue EventMessageFile;
extern RegValue TypesSupported;
}  // namespace EventLogSource

namespace Service {
extern RegValue ImagePath;
extern RegValue CurrentVersion;  // present once the service is of this version
}  // namespace Service

namespace HSM {
extern RegValue AutoFormat;
extern RegValue MinDBReads;
extern RegValue AssimPriority;
extern RegValue AssimWork;
extern RegValue AssimCmdFlags;
extern RegValue AssimInitAlloc;
extern RegValue AssimProgInter;
extern RegValue MigrationThreads;
extern RegValue MinMigrations;
extern RegValue ReprioritizeInterval;
extern RegValue GroomByAccount;
extern RegValue GroomWithTLA;
extern RegValue DismountDelay;
extern RegValue BackupPrepare;
extern RegValue BackupCommand;
extern RegValue TapeBackup;
extern RegValue TapeBackupAppend;
extern RegValue ExtBackupDrive;
extern RegValue TryBackupPrepare;
}  // namespace HSM

namespace Accounts {
extern RegValue DefaultAccount;
extern RegValue HighestAccountID;
}  // namespace Accounts

namespace Debug {
extern RegValue DebugTrace;
extern RegValue TraceFile;
extern RegValue traceTimestamp;
extern RegValue dereferenceOnCrash;
extern RegValue TraceOptions;
extern RegValue StopTimeout;
extern RegValue AssimCrash;
extern RegValue TLMCrash;
extern RegValue MediaChangedRetries;
}  // namespace Debug

namespace Application {
extern RegValue CurrentVersion;
}  // namespace Application

namespace Tuning {
extern RegValue OCacheMemKB;
extern RegValue OCacheBuckets;
extern RegValue OCacheFlushInterval;
extern RegValue HSMFileTimeResolution;
extern RegValue RPCListenerThreadsMin;
extern RegValue RPCListenerThreadsMax;
extern RegValue RPCListenerThreadsNP;
extern RegValue RPCListenerThreadsSPX;
extern RegValue RPCListenerThreadsTCP;
extern RegValue NetInfoUpdateFrequency;
}  // namespace Tuning

namespace Database {
extern RegValue Application;
extern RegValue ConnectionCount;
extern RegValue Name;
extern RegValue SQLServer;
extern RegValue RowCount;
extern RegValue Timeout;
extern RegValue LoginTimeout;
extern RegValue UseTransactions;
extern RegValue UserName;
extern RegValue UserPassword;  // kept in protected form
extern RegValue TotalBytesQuery;
extern RegValue DataBytesQuery;
extern RegValue LogBytesQuery;
extern RegValue MixedBytesQuery;
extern RegValue ResBytesQuery;
extern RegValue ResPctQuery;
extern RegValue FreeBytesQuery;
extern RegValue FreePctQuery;
extern RegValue SpaceLimitValue;
extern RegValue SpaceNone;
extern RegValue SpaceCreateDoc;
extern RegValue SpaceUpdateDoc;
extern RegValue SpaceDeleteDoc;
extern RegValue SpaceReadDoc;
extern RegValue SpaceCreateImm;
extern RegValue SpaceUpdateImm;
extern RegValue SpaceDeleteImm;
extern RegValue SpaceReadImm;
extern RegValue Noisy;
extern RegValue MasterDBCCCommand;
extern RegValue BelvoraneDBCCCommand;
extern RegValue DBCCNoise;
}  // namespace Database

namespace Permissions {
extern RegValue TessardServerGroup;
extern RegValue AdminGroup;
extern RegValue AuthenticatedAccess;
extern RegValue SecurityAuthority;
extern RegValue SearchAllGroup;
}  // namespace Permissions

// The values the install command writes when they are missing, in order.
inline constexpr int kInstallListSize = 33;
extern RegValue* const InstallList[kInstallListSize];

}  // namespace Settings

// Binds the tree to a service: sets TessardServiceName (and closes the keys
// already bound, so they bind anew). 0 when the service key does not exist;
// else the upgrade step runs and the result is 1.
int OpenServiceInstance(const char* serviceName);
