/*
 * Dumps the document database to a backup device and then checks it, as a task agent. SetSpec
 * validates the request and keeps the device name; DoWork looks that name up in the device list
 * and does the work. SetSpec has to come first, since DoWork treats a missing spec as fatal.
 * Results go to the agent's property table, as Message rows and a Status cell that clients can
 * read.
 */
#include "agent/qebackup.h"

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/tqbureau.h"
#include "platform/dblib.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/regkey.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqstring.h"

namespace {
constexpr char MODULE[] = "qebackup";

// Device names reach file names and the catalog: plain names only.
bool PlainName(const std::string& name) {
    if (name.empty() || name.size() > 30) return false;
    // isalnum is undefined for negative values, so a char above 127 must become an unsigned char
    // first.
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    return true;
}

Agent* MakeBackupDBAgent() {
    return new BackupDBAgent;
}

// The filter in qeListBackupDevices tests the same type numbers, so a new type has to be added in
// both.
const char* TypeWord(DWORD type) {
    switch (type) {
        case 2:
            return "disk";
        case 5:
            return "tape";
        case 3:
        case 4:
            return "floppy";
        default:
            return "unknown";
    }
}
}  // namespace

DWORD BackupDBAgent::SetSpec(const char* request, DWORD& runMode) {
    DWORD status = HSM_ERROR_GENERAL;
    specSet_ = true;
    runMode = AGENT_RUN_OWN_THREAD;
    PropertyTable table;
    table.Parse(request);
    LONG flag = table.GetNumber("Flag", 1);
    append_ = (flag & 2) != 0;
    unload_ = (flag & 4) != 0;
    // Flag 6 sets both options and passes; Flag 8 or 1 leaves a bit outside the mask and is
    // refused. A missing Flag reads as 0.
    if ((flag & ~6L) != 0) {
        status = TQ_ERROR_BAD_FLAG;
    } else {
        const char* device = table.GetValue("backupDB_device", 1);
        device_ = device == nullptr ? "" : device;
        if (PlainName(device_)) status = 0;
    }
    if (status != 0) SetNumberProperty("Status", static_cast<LONG>(status), 1);
    return status;
}

void BackupDBAgent::Post(const std::string& message) {
    RegMultiString noise;
    Settings::Database::DBCCNoise.GetMultiString(noise);
    for (int i = 0; i < noise.GetCount(); ++i) {
        const char* text = noise.GetString(i);
        // An empty noise text must be skipped: find would match it at position 0 and drop every
        // message.
        if (text != nullptr && *text != '\0' && message.find(text) != std::string::npos) return;
    }
    // Counting up first puts the first message in row 1, below the column names. A suppressed
    // message uses up no row.
    SetProperty("Message", message.c_str(), ++messageNumber_);
}

DWORD BackupDBAgent::DoWork() {
    if (!specSet_) HssFatal(HSM_ERROR_ASSERT_FAILED, "dominate agent", MODULE, __LINE__);
    messageNumber_ = 0;
    std::vector<DbBackupDevice> devices;
    DbListBackupDevices(&devices);
    const DbBackupDevice* device = nullptr;
    // device points into the vector, so devices must stay unchanged until the dump is done. If
    // names repeat, the last match wins.
    for (const DbBackupDevice& d : devices)
        if (d.name == device_) device = &d;
    DWORD status = 0;
    if (device == nullptr) {
        Post("Backup device " + device_ + " does not exist.");
        status = HSM_ERROR_GENERAL;
    } else {
        const std::string server = Settings::Database::SQLServer.GetText();
        const std::string name = Settings::Database::Name.GetText();
        // The master catalog is the layer's own and is rebuilt from the
        // registry; only the document database has data to dump.
        Post("Backing up database " + name + " to " + device_ + ".");
        std::string error;
        DWORD dumped = DbDumpDatabase(server, name, device->path, &error);
        if (dumped != 0) {
            Post("Dump of " + name +
                 " failed: " + (error.empty() ? "error " + std::to_string(dumped) : error));
            status = HSM_ERROR_GENERAL;
        } else {
            std::string version;
            // A failed check fails the agent even though the dump itself succeeded.
            DWORD checked = DbCheckDatabase(server, name, &version, &error);
            if (checked != 0) {
                Post("Check of " + name + " failed: " + error);
                status = HSM_ERROR_GENERAL;
            } else {
                Post(
                    "DBCC execution completed. If DBCC printed error messages, see your System "
                    "Administrator");
                Post("Database " + name + " dumped to " + device_ + ".");
            }
        }
    }
    // The cell is for clients; Run turns the returned value into AGENT_FAILED or AGENT_DONE.
    SetNumberProperty("Status", static_cast<LONG>(status), 1);
    return status;
}

void qeRegisterBackupAgent() {
    AgentBureau::RegisterFactory(AGENT_TYPE_BACKUP_DB, &MakeBackupDBAgent);
}

DWORD qeListBackupDevices(const char* request, CQString& text) {
    PropertyTable table;
    table.Parse(request);
    LONG flag = table.GetNumber("Flag", 1);
    std::vector<DbBackupDevice> devices;
    DbListBackupDevices(&devices);
    text = "device\tphyname\ttype\r\n";
    for (const DbBackupDevice& d : devices) {
        DWORD t = d.controllerType;
        // The bits combine: Flag 5 lists types 5, 3 and 4. Flag 0 also lists types that TypeWord
        // calls unknown.
        bool wanted = flag == 0 || ((flag & 1) && t == 5) || ((flag & 2) && t == 2) ||
                      ((flag & 4) && (t == 3 || t == 4));
        if (!wanted) continue;
        text += d.name.c_str();
        text += '\t';
        text += d.path.c_str();
        text += '\t';
        text += TypeWord(t);
        text += "\r\n";
    }
    return 0;
}
