// The database backup agent (bureau type 108) and the listing of the
// server's backup devices that the administrator picks a device from.
#pragma once

#include "agent/tqagent.h"
#include "tqmisc/tqstatus.h"

class CQString;

// Removable, not stoppable: a dump cannot be interrupted halfway.
class DatabaseAgent : public Agent {
  public:
    DatabaseAgent() : Agent(108, AGENT_CAN_REMOVE) {}
    DWORD Stop() override { return HSM_ERROR_GENERAL; }
};

// Request: backupDB_device (required; the name of a device of the catalog)
// and Flag (2 append, 4 unload after the dump). The work dumps the database
// the settings name to the device's file, then runs the backend's integrity
// check; what the server says becomes Message rows (the DBCCNoise texts are
// left out), and a dump or check that fails makes the agent fail.
class BackupDBAgent : public DatabaseAgent {
  public:
    BackupDBAgent() = default;
    // 0; 12545 without a device or with a device name that is not a plain
    // name (letters, digits, _, at most 30); 12326 for an unknown Flag bit.
    // Runs on an own thread.
    DWORD SetSpec(const char* request, DWORD& runMode) override;
    DWORD DoWork() override;

    bool Append() const { return append_; }
    bool Unload() const { return unload_; }
    const std::string& Device() const { return device_; }

  private:
    // A Message row unless a DBCCNoise text occurs in it.
    void Post(const std::string& message);

    bool specSet_ = false;
    bool append_ = false;
    bool unload_ = false;
    std::string device_;
    DWORD messageNumber_ = 0;
};

// Makes the bureau build BackupDBAgent for type 108; the entry point calls
// it once at start.
void qeRegisterBackupAgent();

// The backup devices as "device\tphyname\ttype" rows, each ended by CR LF:
// the request's Flag (row 1) selects tape (1), disk (2), floppy (4); none
// lists every device. Replaces the text; 0 or 12289.
DWORD qeListBackupDevices(const char* request, CQString& text);
