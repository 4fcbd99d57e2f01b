// The settings tree: every registry setting of the server as a static key or
// value object with its default, all below HKEY_LOCAL_MACHINE. Keys below the
// service key bind to the service named by the environment variable
// TessardServiceName when first opened (OpenServiceInstance sets it).
// Thread-safe: reads and writes go through RegValue, under the registry lock.
#pragma once

#include <string>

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
extern RegValue DeepInventory;  // an inventory initialises the volumes it finds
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
extern RegValue GroomStopOnZero;   // a search that finds any rows keeps grooming
extern RegValue MaxPassports;      // grooming passports outstanding at most
extern RegValue LowGroomDuration;  // minutes of low load before low-load grooming
extern RegValue LowGroomLoad;      // client operations per minute counted as low
extern RegValue LoadReport;        // load measurements between load lines; 0 none
extern RegValue ManualGroom;       // an account name to groom once, then cleared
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

// Whether a name can become a settings key or value name (a service, drive,
// volume set or account name): 1 to 255 characters without a backslash, a %
// or a control character. The install helpers refuse every other name.
bool PlainSettingsName(const char* name);

// Binds the tree to a service: sets TessardServiceName (and closes the keys
// already bound, so they bind anew). 0 when the service key does not exist;
// else the upgrade step runs and the result is 1.
int OpenServiceInstance(const char* serviceName);

// Writes the settings of a new or updated service: versions, the install
// list's missing values with their defaults, the given database name, SQL
// user and password (stored protected), the event message file, and the
// default storage configuration when a drive and folder are given. Any text
// may be null. 0 when the service key does not exist or the settings could
// not be written (then nothing of steps after the binding is kept), else 1.
int InstallSettings(const char* serviceName, const char* drive, const char* folder,
                    const char* eventMessageFile, const char* databaseName, const char* sqlUser,
                    const char* sqlPassword);

// The default storage configuration: the Primary compartment with the drive
// (when both are given), the Primary volume set, the "Belvorane" and
// "Default" accounts; returns SetDefaultAccount("Default").
int InstallDefaults(const char* drive, const char* folder);

// Adds a drive holding folder to a compartment of the given type: a list
// value named by the drive whose first string is the folder. 1 when it
// is added or already holds that folder (compared without regard to case);
// 0, changing nothing, when the compartment has another type, the drive holds
// another folder, or a name is not a plain key name.
int AddDrive(const char* compartment, const char* type, const char* driveName, const char* folder);

// VolCfgDir := folder and Budget\FreeSpaceWarning := "0,20000000"; 1, or 0
// when the name is not a plain key name or the registry refuses.
int AddVolSet(const char* volumeSet, const char* folder);

// DefaultAccount := name when the account exists: 1; else 0.
int SetDefaultAccount(const char* accountName);

// Creates the account with the next account ID when it is new, and its
// Level<level> key with Compartment and Volset when that is new. The first
// account of a registry without accounts gets ID 0 and becomes the default.
// The allocation policy is accepted and stored nowhere. 1, or 0 when a name
// is not a plain key name or the registry refuses.
int AddAccountLevel(WORD level, const char* accountName, const char* compartment,
                    const char* volumeSet, const char* policy);

// The database password in clear (a value not in protected form is taken as
// it is). Never log or show it.
DWORD GetDatabasePassword(std::string* password);
// Stores the database password in protected form.
DWORD SetDatabasePassword(const char* password);
