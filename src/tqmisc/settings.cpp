/*
 * Defines the server's registry keys and values with their built-in defaults, together with the
 * routines that select a service, carry an older layout forward and write a new installation. Keys
 * form a tree of parent pointers, and the branches for one service resolve through an environment
 * variable, so OpenServiceInstance has to run before they are used for that service.
 * InstallSettings calls it first, then opens one SettingsTransaction for the versions, the missing
 * defaults and the caller's choices, and ends with drives, volume sets and accounts. AddDrive,
 * AddVolSet and AddAccountLevel also open a SettingsTransaction of their own, which holds
 * RegistryLock until it ends.
 */
#include "tqmisc/settings.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/protect.h"
#include "platform/regfile.h"
#include "tqmisc/errorchk.h"

namespace Settings {

// Every object is built at compile time, so no setting depends on the order
// in which the program's static objects come to life.
constinit RegKey LocalMachine(HKEY_LOCAL_MACHINE);
// A child stores only its parent's address and its own part of the path. Addresses of static
// objects are constant expressions, which is what lets constinit accept the whole tree.
constinit RegKey ServicesKey(&LocalMachine, "SYSTEM\\CurrentControlSet\\Services");
// The service name stands between percent signs and is filled in from the environment. This key
// and ServiceKey are the two that carry it in their own part of the path; the others bound to a
// service inherit it from ServiceKey.
constinit RegKey EventLogSourceKey(&ServicesKey, "EventLog\\Application\\%TessardServiceName%");
// A new key below this one must also go into kServiceBoundKeys. Otherwise its open handle would
// outlive a switch to another service and keep addressing the former one.
constinit RegKey ServiceKey(&ServicesKey, "%TessardServiceName%");
constinit RegKey ProductKey(&LocalMachine, "SOFTWARE\\Belvorane\\Tessard Server");
// Holds one value per service, named after the service, with the version that InstallSettings
// wrote for it.
constinit RegKey ProductServicesKey(&ProductKey, "Services");
constinit RegKey HSMKey(&ServiceKey, "HSM");
constinit RegKey AccountsKey(&HSMKey, "Accounts");
constinit RegKey CompartmentsKey(&HSMKey, "Compartments");
constinit RegKey PrimaryCompartmentKey(&CompartmentsKey, "Primary");
// The same path AddDrive builds for the compartment "Primary", so entries added there are the ones
// UpgradeSettings walks.
constinit RegKey PrimaryDrivesKey(&PrimaryCompartmentKey, "Drives");
constinit RegKey VolsetsKey(&HSMKey, "Volsets");
constinit RegKey PrimaryVolsetKey(&VolsetsKey, "Primary");
constinit RegKey DebugKey(&ServiceKey, "Debug");
constinit RegKey ApplicationKey(&ServiceKey, "Application");
constinit RegKey TuningKey(&ServiceKey, "Tuning");
constinit RegKey DatabaseKey(&ServiceKey, "Database");
constinit RegKey PermissionsKey(&ServiceKey, "Permissions");

namespace Product {
constinit RegValue ActiveService(&ProductKey, "ActiveService", REG_SZ, "");
constinit RegValue CurrentVersion(&ProductKey, "CurrentVersion", REG_SZ, "");
constinit RegValue AllowOldCmds(&ProductKey, "AllowOldCmds", REG_SZ, "false");
constinit RegValue SuccessorTable(&ProductKey, "SuccessorTable", REG_BINARY);
}  // namespace Product

namespace EventLogSource {
constinit RegValue EventMessageFile(&EventLogSourceKey, "EventMessageFile", REG_SZ, "");
// 7 is 1 + 2 + 4, the event log's bits for error, warning and information events.
constinit RegValue TypesSupported(&EventLogSourceKey, "TypesSupported", REG_DWORD, 7);
}  // namespace EventLogSource

namespace Service {
constinit RegValue ImagePath(&ServiceKey, "ImagePath", REG_SZ, "");
constinit RegValue CurrentVersion(&ServiceKey, "CurrentVersion", REG_SZ, "");
}  // namespace Service

namespace HSM {
constinit RegValue AutoFormat(&HSMKey, "AutoFormat", REG_SZ, "Disabled");
constinit RegValue DeepInventory(&HSMKey, "DeepInventory", REG_SZ, "Enabled");
// Switches in these settings are texts without one common vocabulary: Enabled and Disabled, TRUE,
// true and false, no, On. A changed default has to keep to the words its own value uses.
constinit RegValue MinDBReads(&HSMKey, "MinDBReads", REG_SZ, "TRUE");
constinit RegValue AssimPriority(&HSMKey, "AssimPriority", REG_DWORD, 768);
constinit RegValue AssimWork(&HSMKey, "AssimWork", REG_DWORD, 12);
constinit RegValue AssimCmdFlags(&HSMKey, "AssimCmdFlags", REG_DWORD, 0xC00A);
constinit RegValue AssimInitAlloc(&HSMKey, "AssimInitAlloc", REG_DWORD, 1000);
constinit RegValue AssimProgInter(&HSMKey, "AssimProgInter", REG_DWORD, 10);
constinit RegValue MigrationThreads(&HSMKey, "MigrationThreads", REG_DWORD, 0);
constinit RegValue MinMigrations(&HSMKey, "MinMigrations", REG_DWORD, 4);
constinit RegValue ReprioritizeInterval(&HSMKey, "ReprioritizeInterval", REG_DWORD, 30);
constinit RegValue GroomByAccount(&HSMKey, "GroomByAccount", REG_SZ, "Enabled");
constinit RegValue GroomWithTLA(&HSMKey, "GroomWithTLA", REG_SZ, "Disabled");
constinit RegValue GroomStopOnZero(&HSMKey, "GroomStopOnZero", REG_DWORD, 1);
constinit RegValue MaxPassports(&HSMKey, "MaxPassports", REG_DWORD, 20);
constinit RegValue LowGroomDuration(&HSMKey, "LowGroomDuration", REG_DWORD, 5);
constinit RegValue LowGroomLoad(&HSMKey, "LowGroomLoad", REG_DWORD, 30);
constinit RegValue LoadReport(&HSMKey, "LoadReport", REG_DWORD, 0);
constinit RegValue ManualGroom(&HSMKey, "ManualGroom", REG_SZ, "");
constinit RegValue DismountDelay(&HSMKey, "DismountDelay", REG_DWORD, 0xFFFFFFFFu);
constinit RegValue BackupPrepare(&HSMKey, "BackupPrepare", REG_SZ, "format %s /Q");
// The two %s are filled by position, so an edited command must keep both and their order. The tape
// commands below use the numbered marks %1 and %2 instead.
constinit RegValue BackupCommand(&HSMKey, "BackupCommand", REG_SZ, "xcopy %s %s /E /I /F /V");
constinit RegValue TapeBackup(&HSMKey, "TapeBackup", REG_SZ, "ntbackup backup %1 /d %2");
constinit RegValue TapeBackupAppend(&HSMKey, "TapeBackupAppend", REG_SZ,
                                    "ntbackup backup %1 /a /d %2");
constinit RegValue ExtBackupDrive(&HSMKey, "ExtBackupDrive", REG_DWORD, 2);
constinit RegValue TryBackupPrepare(&HSMKey, "TryBackupPrepare", REG_DWORD, 5);
}  // namespace HSM

namespace Accounts {
constinit RegValue DefaultAccount(&AccountsKey, "DefaultAccount", REG_SZ, "Default");
constinit RegValue HighestAccountID(&AccountsKey, "HighestAccountID", REG_DWORD, 0);
}  // namespace Accounts

namespace Debug {
constinit RegValue DebugTrace(&DebugKey, "DebugTrace", REG_SZ, "Disabled");
constinit RegValue TraceFile(&DebugKey, "TraceFile", REG_SZ, "stderr");
constinit RegValue traceTimestamp(&DebugKey, "traceTimestamp", REG_SZ, "print");
constinit RegValue dereferenceOnCrash(&DebugKey, "dereferenceOnCrash", REG_SZ, "true");
constinit RegValue TraceOptions(&DebugKey, "TraceOptions", REG_DWORD, 0);
constinit RegValue StopTimeout(&DebugKey, "StopTimeout", REG_DWORD, 600000);
constinit RegValue AssimCrash(&DebugKey, "AssimCrash", REG_SZ, "true");
constinit RegValue TLMCrash(&DebugKey, "TLMCrash", REG_SZ, "false");
constinit RegValue MediaChangedRetries(&DebugKey, "MediaChangedRetries", REG_DWORD, 0);
}  // namespace Debug

namespace Application {
constinit RegValue CurrentVersion(&ApplicationKey, "CurrentVersion", REG_SZ, "2.00");
}  // namespace Application

namespace Tuning {
constinit RegValue OCacheMemKB(&TuningKey, "OCacheMemKB", REG_DWORD, 512);
constinit RegValue OCacheBuckets(&TuningKey, "OCacheBuckets", REG_DWORD, 32);
constinit RegValue OCacheFlushInterval(&TuningKey, "OCacheFlushInterval", REG_DWORD, 30);
constinit RegValue HSMFileTimeResolution(&TuningKey, "HSMFileTimeResolution", REG_DWORD, 200000000);
constinit RegValue RPCListenerThreadsMin(&TuningKey, "RPCListenerThreadsMin", REG_DWORD, 1);
constinit RegValue RPCListenerThreadsMax(&TuningKey, "RPCListenerThreadsMax", REG_DWORD, 100);
constinit RegValue RPCListenerThreadsNP(&TuningKey, "RPCListenerThreadsNP", REG_DWORD, 100);
constinit RegValue RPCListenerThreadsSPX(&TuningKey, "RPCListenerThreadsSPX", REG_DWORD, 100);
constinit RegValue RPCListenerThreadsTCP(&TuningKey, "RPCListenerThreadsTCP", REG_DWORD, 100);
constinit RegValue NetInfoUpdateFrequency(&TuningKey, "NetInfoUpdateFrequency", REG_DWORD, 300000);
}  // namespace Tuning

namespace Database {

namespace {

// In sysusages size counts pages, and the spt_values row of type 'E' and number 1 gives the bytes
// of a page, so 1000 pages of 2048 bytes make 2048000. The conversion to float comes before the
// product because a 32-bit integer would overflow at 1048576 such pages.
constexpr char kTotalBytesQuery[] =
    "select distinct allocatedBytes = sum(convert(float, size) \n"
    "          * convert(float,d.low))\n"
    "      from master.dbo.sysusages,  master.dbo.spt_values d\n"
    "      where dbid = db_id() and d.number = 1 and d.type = 'E'";
// The bits of segmap are 1 for the system segment, 2 for the default segment and 4 for the log.
// This query takes each value from 0 to 6 except 4, the log alone; the two queries after it take 4
// and 7. The three together therefore cover 0 to 7 without overlap, while a fragment with a higher
// segment bit counts only in the total.
constexpr char kDataBytesQuery[] =
    "select distinct dataBytes = sum(convert(float, size)\n"
    "          * convert(float,d.low))\n"
    "       from master.dbo.sysusages,  master.dbo.spt_values d\n"
    "       where dbid = db_id() and d.number = 1 and d.type = 'E'\n"
    "             and segmap in (0,1,2,3,5,6)";
constexpr char kLogBytesQuery[] =
    "select distinct logBytes = sum(convert(float, size)\n"
    "          * convert(float,d.low))\n"
    "       from master.dbo.sysusages,  master.dbo.spt_values d\n"
    "       where dbid = db_id() and d.number = 1 and d.type = 'E'\n"
    "             and segmap in (4)";
constexpr char kMixedBytesQuery[] =
    "select distinct dataBytes = sum(convert(float, size)\n"
    "          * convert(float,d.low))\n"
    "       from master.dbo.sysusages,  master.dbo.spt_values d\n"
    "       where dbid = db_id() and d.number = 1 and d.type = 'E'\n"
    "             and segmap in (7)";
// Rows with indid 0 or 1 stand for a table and already include the pages of its other indexes; 255
// stands for text and image data. Adding the rows of the other indexes would count their pages
// twice.
constexpr char kResBytesQuery[] =
    "select reservedBytes=d.low * \n"
    "          (select sum(convert(float,reserved)) \n"
    "           from sysindexes where indid in (0, 1, 255))\n"
    "from master.dbo.spt_values d\n"
    "where d.number = 1 and d.type = 'E'";
// Both sums are in pages, so the page size cancels out and spt_values is not needed here.
constexpr char kResPctQuery[] =
    "select distinct reservedPct = 100.0 * \n"
    "            (select sum(convert(float,reserved))\n"
    "             from sysindexes\n"
    "             where indid in (0, 1, 255))\n"
    "           / \n"
    "            (select distinct sum(convert(float, size))\n"
    "             from master.dbo.sysusages\n"
    "             where dbid = db_id() and segmap in (0,1,2,3,5,6))";
// The subtraction is done in pages and the difference is then multiplied by the page size.
// Fragments with segmap 7 are not part of the size it starts from.
constexpr char kFreeBytesQuery[] =
    "select distinct freeBytes = (\n"
    "                (select sum(convert(float,size))\n"
    "                 from master.dbo.sysusages\n"
    "                 where dbid = db_id() and segmap in (0,1,2,3,5,6))\n"
    "              -  \n"
    "                (select sum(convert(float,reserved))\n"
    "                 from sysindexes\n"
    "                 where indid in (0, 1, 255))  )\n"
    "             * convert(float, d.low)\n"
    "         from master.dbo.spt_values d\n"
    "         where d.number = 1 and d.type = 'E'";
// The divisor here includes segmap 7, unlike the one for reservedPct, so the two percentages add
// up to 100 only without mixed fragments. With 30 pages reserved, 60 data pages and 40 mixed ones,
// reservedPct is 50 and freePct is 70.
constexpr char kFreePctQuery[] =
    "select freePct = 100.0 * (1 - (\n"
    "               select sum(convert(float,reserved))\n"
    "               from sysindexes\n"
    "               where indid in (0, 1, 255)) \n"
    "            / (select sum(convert(float, size))\n"
    "               from master.dbo.sysusages\n"
    "               where dbid = db_id() and segmap in (0,1,2,3,5,6,7)))";

// The literal's own zero closes the list.
constexpr char kDBCCNoise[] =
    "The total number\0"
    "Table has\0"
    "Checking\0"
    "WARNING: NO_INDEX option\0"
    "*** NOTICE:  Notification of log space used/free cannot be reported\0"
    "DBCC execution completed. If DBCC printed error messages, see your System Administrator\0"
    "*** NOTICE:  Space used on the log segment\0"
    "*** NOTICE:  Space free on the log segment\0";
// DBCCNoise keeps the address of this list as its default, so the list needs static storage and
// must not become a temporary.
constinit const RegMultiString kDBCCNoiseList(kDBCCNoise, false);

}  // namespace

constinit RegValue Application(&DatabaseKey, "Application", REG_SZ, "Belvorane Tessard Service");
constinit RegValue ConnectionCount(&DatabaseKey, "ConnectionCount", REG_DWORD, 6);
constinit RegValue Name(&DatabaseKey, "Name", REG_SZ, "BelvoraneImaging");
constinit RegValue SQLServer(&DatabaseKey, "SQLServer", REG_SZ, "");
constinit RegValue RowCount(&DatabaseKey, "RowCount", REG_DWORD, 200);
constinit RegValue Timeout(&DatabaseKey, "Timeout", REG_DWORD, 0);
constinit RegValue LoginTimeout(&DatabaseKey, "LoginTimeout", REG_DWORD, 60);
constinit RegValue UseTransactions(&DatabaseKey, "UseTransactions", REG_SZ, "no");
constinit RegValue UserName(&DatabaseKey, "UserName", REG_SZ, "sa");
// SetDatabasePassword stores protected text here, not the password itself. Readers go through
// GetDatabasePassword; a plain GetText would hand the protected form to the login.
constinit RegValue UserPassword(&DatabaseKey, "UserPassword", REG_SZ, "");
constinit RegValue TotalBytesQuery(&DatabaseKey, "TotalBytesQuery", REG_SZ, kTotalBytesQuery);
constinit RegValue DataBytesQuery(&DatabaseKey, "DataBytesQuery", REG_SZ, kDataBytesQuery);
constinit RegValue LogBytesQuery(&DatabaseKey, "LogBytesQuery", REG_SZ, kLogBytesQuery);
constinit RegValue MixedBytesQuery(&DatabaseKey, "MixedBytesQuery", REG_SZ, kMixedBytesQuery);
constinit RegValue ResBytesQuery(&DatabaseKey, "ResBytesQuery", REG_SZ, kResBytesQuery);
constinit RegValue ResPctQuery(&DatabaseKey, "ResPctQuery", REG_SZ, kResPctQuery);
constinit RegValue FreeBytesQuery(&DatabaseKey, "FreeBytesQuery", REG_SZ, kFreeBytesQuery);
constinit RegValue FreePctQuery(&DatabaseKey, "FreePctQuery", REG_SZ, kFreePctQuery);
constinit RegValue SpaceLimitValue(&DatabaseKey, "SpaceLimitValue", REG_DWORD, 0x500000);
constinit RegValue SpaceNone(&DatabaseKey, "SpaceNone", REG_DWORD, 0);
constinit RegValue SpaceCreateDoc(&DatabaseKey, "SpaceCreateDoc", REG_DWORD, 65536);
constinit RegValue SpaceUpdateDoc(&DatabaseKey, "SpaceUpdateDoc", REG_DWORD, 16384);
constinit RegValue SpaceDeleteDoc(&DatabaseKey, "SpaceDeleteDoc", REG_DWORD, 0);
constinit RegValue SpaceReadDoc(&DatabaseKey, "SpaceReadDoc", REG_DWORD, 0);
constinit RegValue SpaceCreateImm(&DatabaseKey, "SpaceCreateImm", REG_DWORD, 16384);
constinit RegValue SpaceUpdateImm(&DatabaseKey, "SpaceUpdateImm", REG_DWORD, 8192);
constinit RegValue SpaceDeleteImm(&DatabaseKey, "SpaceDeleteImm", REG_DWORD, 0);
constinit RegValue SpaceReadImm(&DatabaseKey, "SpaceReadImm", REG_DWORD, 0);
constinit RegValue Noisy(&DatabaseKey, "Noisy", REG_DWORD, 0);
// The %s takes the database name. With no_index the check skips nonclustered indexes and prints a
// notice about it, which is why that notice is among the texts in kDBCCNoise.
constinit RegValue MasterDBCCCommand(&DatabaseKey, "MasterDBCCCommand", REG_SZ,
                                     "dbcc checkdb(%s,no_index)");
constinit RegValue BelvoraneDBCCCommand(&DatabaseKey, "BelvoraneDBCCCommand", REG_SZ,
                                        "dbcc checkdb(%s,no_index)");
constinit RegValue DBCCNoise(&DatabaseKey, "DBCCNoise", REG_MULTI_SZ, &kDBCCNoiseList);

}  // namespace Database

namespace Permissions {
constinit RegValue TessardServerGroup(&PermissionsKey, "TessardServerGroup", REG_SZ, "");
constinit RegValue AdminGroup(&PermissionsKey, "AdminGroup", REG_SZ, "Administrators");
constinit RegValue AuthenticatedAccess(&PermissionsKey, "AuthenticatedAccess", REG_SZ, "On");
constinit RegValue SecurityAuthority(&PermissionsKey, "SecurityAuthority", REG_SZ, "Local");
constinit RegValue SearchAllGroup(&PermissionsKey, "SearchAllGroup", REG_SZ, "Administrators");
}  // namespace Permissions

// InstallSettings writes the default of each entry that does not exist yet. The list must have
// exactly kInstallListSize entries: a shorter one would compile, but leave null pointers at its
// end that the loop there dereferences.
RegValue* const InstallList[kInstallListSize] = {
    &Application::CurrentVersion,
    &Database::Application,
    &Database::ConnectionCount,
    &Database::Name,
    &Database::RowCount,
    &Database::UserName,
    &Database::UserPassword,
    &Database::DBCCNoise,
    &HSM::AutoFormat,
    &HSM::MinDBReads,
    &HSM::GroomByAccount,
    &HSM::GroomWithTLA,
    &Tuning::RPCListenerThreadsNP,
    &Tuning::RPCListenerThreadsSPX,
    &Tuning::RPCListenerThreadsTCP,
    &Tuning::RPCListenerThreadsMin,
    &Tuning::RPCListenerThreadsMax,
    &Tuning::NetInfoUpdateFrequency,
    &Tuning::OCacheMemKB,
    &Tuning::OCacheBuckets,
    &Tuning::OCacheFlushInterval,
    &HSM::MigrationThreads,
    &HSM::MinMigrations,
    &HSM::ReprioritizeInterval,
    &Debug::DebugTrace,
    &Debug::TraceOptions,
    &Debug::TraceFile,
    &Debug::MediaChangedRetries,
    &Permissions::AuthenticatedAccess,
    &Permissions::AdminGroup,
    &Permissions::SecurityAuthority,
    &Permissions::TessardServerGroup,
    &Permissions::SearchAllGroup,
};

// The keys whose paths bind to the service name, children after parents.
RegKey* const kServiceBoundKeys[] = {
    &EventLogSourceKey,     &ServiceKey,       &HSMKey,      &AccountsKey,      &CompartmentsKey,
    &PrimaryCompartmentKey, &PrimaryDrivesKey, &VolsetsKey,  &PrimaryVolsetKey, &DebugKey,
    &ApplicationKey,        &TuningKey,        &DatabaseKey, &PermissionsKey,
};

}  // namespace Settings

namespace {

// Drive entries the upgrade step reads: names of at most 31 characters, data
// of at most 260 bytes.
constexpr DWORD kUpgradeNameChars = 32;
constexpr DWORD kUpgradeDataBytes = 260;
// The leading backslash lets the name be appended directly to a bare drive such as "C:" as well as
// to a folder.
constexpr char kVolumeConfigFile[] = "\\BVTQVOL.CFG";

// Moves the settings of a version that kept volume configuration files at
// drive roots: VolCfgDir from Rootdir, and each drive's file into its folder.
// Requires: RegistryLock() held.
void UpgradeSettings() {
    using namespace Settings;
    // Three tests limit the step to old registries: no version recorded under the service, a
    // primary volume set present, and no VolCfgDir in it yet. Where Rootdir exists, the copy made
    // below creates VolCfgDir, so a later start returns at the third test.
    if (Service::CurrentVersion.Exists()) return;
    if (!PrimaryVolsetKey.Exists()) return;
    RegValue cfgDir(&PrimaryVolsetKey, "VolCfgDir", REG_SZ);
    if (cfgDir.Exists()) return;
    RegValue rootDir(&PrimaryVolsetKey, "Rootdir", REG_SZ);
    if (rootDir.Exists()) cfgDir.SetText(rootDir.GetText().c_str());
    HKEY drives = PrimaryDrivesKey.Open(false);
    if (!drives) return;
    for (DWORD i = 0;; ++i) {
        char name[kUpgradeNameChars];
        BYTE data[kUpgradeDataBytes];
        // RegEnumValueA overwrites both sizes with the lengths it found, so they are set again on
        // every pass. Otherwise a short entry would shrink the room offered to the next one.
        DWORD cch = sizeof name, cb = sizeof data, type = 0;
        LONG e = RegEnumValueA(drives, i, name, &cch, nullptr, &type, data, &cb);
        if (e == ERROR_NO_MORE_ITEMS || e == ERROR_KEY_DELETED) break;
        // An entry too long for any drive or path is not one to move.
        if (e == ERROR_MORE_DATA) continue;
        // A store that cannot be read leaves no sound view of the volumes.
        if (e != ERROR_SUCCESS) CheckSystemCall(e, __FILE__, __LINE__);
        // A drive without a folder has no place to move its file to.
        if (cb <= 1) continue;
        // Registry data need not end in a zero, so the search for the end is bounded by cb. For a
        // drive entry stored as a list it stops after the first string, which is the folder.
        const std::string folder(reinterpret_cast<const char*>(data),
                                 strnlen(reinterpret_cast<const char*>(data), cb));
        // The entry's name is the drive. For "D:" with the folder "\VOLS" the destination is
        // "D:\VOLS\BVTQVOL.CFG", and the source becomes "D:\BVTQVOL.CFG" once its first letter is
        // replaced.
        const std::string destination = std::string(name) + folder + kVolumeConfigFile;
        std::string source = std::string("C:") + kVolumeConfigFile;
        source[0] = destination[0];
        MoveFileA(source.c_str(), destination.c_str());  // a failed move is ignored
    }
    PrimaryDrivesKey.Close();
}

}  // namespace

// Makes serviceName the service that the bound keys address for the whole process, so one service
// is current at a time. Returns 0 when that service has no registry key; the switch of name has
// taken place even then.
int OpenServiceInstance(const char* serviceName) {
    CriticalSectionGuard guard(RegistryLock());
    // The variable has to change before any key is opened again, since a path expanded earlier
    // would still contain the former name.
    SetEnvironmentVariableA(Settings::kServiceNameVariable, serviceName);
    // A key opened for another service would keep pointing there.
    for (RegKey* key : Settings::kServiceBoundKeys) key->Close();
    // Tested before the upgrade, which reads and writes below this key and has nothing to work on
    // without it.
    if (!Settings::ServiceKey.Exists()) return 0;
    UpgradeSettings();
    return 1;
}

namespace {

constexpr char kVersion[] = "2.000";
constexpr char kFreeSpaceWarning[] = "0,20000000";
constexpr char kPrimary[] = "Primary";
constexpr char kFixedDisk[] = "FixedDisk";

// Compares without regard to case. The sizes are compared first because std::equal reads as many
// characters from b as a holds, and the casts are needed because tolower is undefined for negative
// char values.
bool SameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A null and an empty argument both mean that the caller left the choice out.
bool Given(const char* text) {
    return text && *text;
}

// One helper's writes as one registry transaction: other processes see all
// of them or none. The registry lock is taken first, the order every value
// access takes them in.
class SettingsTransaction {
  public:
    // The lock is taken even when the transaction cannot begin, so callers must test Open() before
    // writing; otherwise their writes would not be undone together.
    SettingsTransaction() : lock_(RegistryLock()) {
        open_ = RegBeginTransaction() == ERROR_SUCCESS;
    }
    // Every early return in a helper relies on this rollback. It runs before lock_ is released,
    // because members are destroyed after the destructor's body, so no other holder of the lock
    // gets in between.
    ~SettingsTransaction() {
        if (open_) RegRollbackTransaction();
    }
    SettingsTransaction(const SettingsTransaction&) = delete;
    SettingsTransaction& operator=(const SettingsTransaction&) = delete;

    bool Open() const { return open_; }
    // Commits and returns result, or 0 when the commit fails.
    int Commit(int result) {
        // Cleared before the commit, so the destructor does not roll back a transaction that has
        // ended, whether or not the commit succeeded. An object can therefore commit once.
        open_ = false;
        return RegCommitTransaction() == ERROR_SUCCESS ? result : 0;
    }

  private:
    CriticalSectionGuard lock_;
    bool open_ = false;
};

// SetText does not return an outcome; it is kept in the value and must be read before another
// write replaces it.
bool PutText(RegValue& value, const char* text) {
    value.SetText(text);
    return value.LastWriteError() == ERROR_SUCCESS;
}

bool PutNumber(RegValue& value, DWORD n) {
    value.SetNumber(n);
    return value.LastWriteError() == ERROR_SUCCESS;
}

// Whether a key exists with a value of that name, creating nothing.
bool HasValue(RegKey& key, const char* name) {
    // A missing key ends the question here, before a RegValue below it is touched, since access
    // through a value can create the key. A key that exists without the value also gives false.
    if (!key.Exists()) return false;
    RegValue value(&key, name);
    return value.Exists();
}

// The highest ID among existing accounts, or false when there are none.
bool HighestExistingId(DWORD* highest) {
    HKEY accounts = Settings::AccountsKey.Handle();
    if (!accounts) return false;
    bool found = false;
    char name[kRegMaxNameLength + 1];
    for (DWORD i = 0;; ++i) {
        // The call replaces the size with the length of the name, so it is reset for each key.
        DWORD cch = sizeof name;
        if (RegEnumKeyExA(accounts, i, name, &cch, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        RegKey account(&Settings::AccountsKey, name);
        RegValue id(&account, "ID", REG_DWORD, 0);
        // A key without an ID was made by a read and is not an account, so it must not count. The
        // separate flag is needed because 0 is a valid ID and cannot stand for "none found".
        if (!id.Exists()) continue;
        *highest = found ? std::max(*highest, id.GetNumber()) : id.GetNumber();
        found = true;
    }
    return found;
}

}  // namespace

// A backslash would reach another key and a % would expand the environment
// into it; a control character no export or listing could show.
bool PlainSettingsName(const char* name) {
    return name && *name && std::strlen(name) <= kRegMaxNameLength && !std::strchr(name, '\\') &&
           !std::strchr(name, '%') && FirstControlCharacter(name) == 0;
}

// Returns 1 when the drive is in the compartment with that folder afterwards, 0 otherwise. The two
// names become parts of the registry path and are checked as such; folder is only data and
// normally contains backslashes, so it is checked for null alone.
int AddDrive(const char* compartment, const char* type, const char* driveName, const char* folder) {
    if (!PlainSettingsName(compartment) || !PlainSettingsName(driveName) || !type || !folder)
        return 0;
    SettingsTransaction txn;
    if (!txn.Open()) return 0;
    RegKey comp(&Settings::CompartmentsKey, compartment);
    RegKey drives(&comp, "Drives");
    RegValue typeValue(&comp, "Type", REG_SZ, kFixedDisk);
    // A new compartment has no type yet and reads as the default "FixedDisk". Adding a fixed disk
    // to it therefore passes the comparison below, while any other type is refused.
    const std::string current = typeValue.GetText();
    // A compartment of another kind keeps its type: relabelling it would
    // break it at the next start.
    if (!SameText(current, type)) return txn.Commit(0);
    // A drive entry is a list whose first string is the folder; the drive
    // code adds its own strings after it.
    RegValue drive(&drives, driveName, REG_MULTI_SZ);
    // An existing entry is never rewritten, which keeps the strings that follow the folder. Asking
    // again for the same folder, in any case, gives 1; another folder or an empty list gives 0.
    if (drive.Exists()) {
        RegMultiString list;
        drive.GetMultiString(list);
        const char* held = list.GetString(0);
        return txn.Commit(held && SameText(held, folder) ? 1 : 0);
    }
    // A list ends with an empty string, so it needs two zeros. One is appended here and c_str()
    // supplies the other: the folder "\A" is stored as \A, zero, zero.
    const std::string entry = std::string(folder) + '\0';
    drive.SetMultiString(RegMultiString(entry.c_str(), false));
    // Writing back the text just read makes the type explicit where it was only the default, and
    // keeps the spelling of one already stored.
    if (drive.LastWriteError() != ERROR_SUCCESS || !PutText(typeValue, current.c_str())) return 0;
    return txn.Commit(1);
}

// Unlike AddDrive, this overwrites: an existing set gets the new folder, and its warning text
// returns to the default.
int AddVolSet(const char* volumeSet, const char* folder) {
    if (!PlainSettingsName(volumeSet) || !folder) return 0;
    SettingsTransaction txn;
    if (!txn.Open()) return 0;
    RegKey set(&Settings::VolsetsKey, volumeSet);
    RegKey budget(&set, "Budget");
    RegValue cfgDir(&set, "VolCfgDir", REG_SZ);
    RegValue warning(&budget, "FreeSpaceWarning", REG_SZ);
    if (!PutText(cfgDir, folder) || !PutText(warning, kFreeSpaceWarning)) return 0;
    return txn.Commit(1);
}

// The account must already exist with an ID, so the default cannot be set to a name that no
// account has. A single value is written, so the lock suffices without a transaction.
int SetDefaultAccount(const char* accountName) {
    if (!PlainSettingsName(accountName)) return 0;
    CriticalSectionGuard guard(RegistryLock());
    if (!Settings::AccountsKey.Exists()) return 0;
    RegKey account(&Settings::AccountsKey, accountName);
    if (!HasValue(account, "ID")) return 0;
    return PutText(Settings::Accounts::DefaultAccount, accountName) ? 1 : 0;
}

// Adds what is missing and leaves the rest: an existing account keeps its ID and an existing level
// its compartment and volume set. Calling it again with the same arguments therefore changes
// nothing and returns 1.
int AddAccountLevel(WORD level, const char* accountName, const char* compartment,
                    const char* volumeSet, const char* /*policy*/) {
    if (!PlainSettingsName(accountName) || !compartment || !volumeSet) return 0;
    SettingsTransaction txn;
    if (!txn.Open()) return 0;
    RegValue& highest = Settings::Accounts::HighestAccountID;
    DWORD next = 0;
    // The key alone does not make a registry fresh: any read of an account
    // setting creates it. The ID counter does.
    if (highest.Exists()) {
        // The counter holds the highest ID given out, not the next one: with 7 stored, a new
        // account gets 8 and the counter becomes 8.
        next = highest.GetNumber() + 1;
    } else {
        DWORD existing = 0;
        // Accounts exist but the counter is missing, so it is rebuilt from them. With IDs 0, 2 and
        // 5 it becomes 5 and a new account would get 6. It is stored at once because an existing
        // account leaves the counter alone further down.
        if (HighestExistingId(&existing)) {
            next = existing + 1;
            // With no accounts at all, the account being added becomes the default one and gets ID
            // 0, the initial value of next.
            if (!PutNumber(highest, existing)) return 0;
        } else if (!PutText(Settings::Accounts::DefaultAccount, accountName) ||
                   !PutNumber(highest, 0)) {
            return 0;
        }
    }
    // Keys that a read made hold no values: an account is made by its ID and
    // a level by its compartment.
    RegKey account(&Settings::AccountsKey, accountName);
    if (!HasValue(account, "ID")) {
        RegValue id(&account, "ID", REG_DWORD);
        // The ID and the counter are written in one transaction, so a failure of the second cannot
        // leave an ID that would later be given out again.
        if (!PutNumber(id, next) || !PutNumber(highest, next)) return 0;
    }
    const std::string levelName = "Level" + std::to_string(level);
    RegKey levelKey(&account, levelName.c_str());
    // Compartment is the mark of a complete level: Level0 holding it is left as it is, even when
    // the call names another compartment.
    if (!HasValue(levelKey, "Compartment")) {
        RegValue comp(&levelKey, "Compartment", REG_SZ);
        RegValue set(&levelKey, "Volset", REG_SZ);
        if (!PutText(comp, compartment) || !PutText(set, volumeSet)) return 0;
    }
    return txn.Commit(1);
}

// On a fresh registry the first account added gets ID 0 and briefly becomes the default; "Default"
// then gets ID 1, and the last call makes it the default account. Only that last call decides the
// result, so an existing drive with another folder does not stop the later steps.
int InstallDefaults(const char* drive, const char* folder) {
    if (Given(drive) && Given(folder)) AddDrive(kPrimary, kFixedDisk, drive, folder);
    AddVolSet(kPrimary, "\\");
    AddAccountLevel(0, "Belvorane", kPrimary, kPrimary, "MostFree");
    AddAccountLevel(0, "Default", kPrimary, kPrimary, "MostConvenient");
    return SetDefaultAccount("Default");
}

DWORD GetDatabasePassword(std::string* password) {
    return UnprotectText(Settings::Database::UserPassword.GetText(), password);
}

// A null password is stored as an empty one. When protecting the text fails, the value already
// stored remains.
DWORD SetDatabasePassword(const char* password) {
    std::string sealed;
    if (DWORD e = ProtectText(password ? password : "", &sealed); e != ERROR_SUCCESS) return e;
    Settings::Database::UserPassword.SetText(sealed.c_str());
    return Settings::Database::UserPassword.LastWriteError();
}

// Returns 1 once everything has been committed. The service's registry key must exist beforehand,
// since OpenServiceInstance returns 0 without it and nothing is installed.
int InstallSettings(const char* serviceName, const char* drive, const char* folder,
                    const char* eventMessageFile, const char* databaseName, const char* sqlUser,
                    const char* sqlPassword) {
    if (!PlainSettingsName(serviceName)) return 0;
    if (!OpenServiceInstance(serviceName)) return 0;
    // Opened after the service has been selected, so an upgrade done there, including moved files,
    // is not undone when a later step fails.
    SettingsTransaction txn;
    if (!txn.Open()) return 0;
    using namespace Settings;
    if (!PutText(Product::CurrentVersion, kVersion) ||
        !PutText(Product::ActiveService, serviceName)) {
        return 0;
    }
    RegValue serviceVersion(&ProductServicesKey, serviceName, REG_SZ);
    serviceVersion.SetText(kVersion);
    CheckSystemCall(static_cast<LONG>(serviceVersion.LastWriteError()), __FILE__, __LINE__);
    // Written before the defaults, so the loop finds the name present and does not write the
    // built-in one over it.
    if (Given(databaseName) && !PutText(Database::Name, databaseName)) return 0;
    for (RegValue* value : InstallList) {
        // Skipping existing values makes a repeated installation keep settings that were changed
        // since.
        if (value->Exists()) continue;
        value->WriteDefault();
        if (value->LastWriteError() != ERROR_SUCCESS) return 0;
    }
    if (Given(sqlUser)) {
        if (!PutText(Database::UserName, sqlUser)) return 0;
        // A null password leaves the stored one in place, while an empty string is stored as a new
        // password. Without a user name the password argument is not used.
        if (sqlPassword && SetDatabasePassword(sqlPassword) != ERROR_SUCCESS) return 0;
    }
    if (Given(eventMessageFile)) {
        if (!PutText(EventLogSource::EventMessageFile, eventMessageFile)) return 0;
        // Written whenever a message file is given, replacing a mask already stored, unlike the
        // defaults in the loop above.
        EventLogSource::TypesSupported.WriteDefault();
        if (EventLogSource::TypesSupported.LastWriteError() != ERROR_SUCCESS) return 0;
    }
    // Runs while the transaction above is still open, and the helpers enter RegistryLock again on
    // the same thread, which a critical section permits.
    if (Given(drive) && Given(folder)) InstallDefaults(drive, folder);
    return txn.Commit(1);
}
