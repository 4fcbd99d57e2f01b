// The platform's side of the seam's crash mode (faults.h): each mutating file
// and database call passes one crash point before it acts, and in power-loss
// mode the file calls keep what every file and folder held at its last flush
// so that it can be put back before the process stops. Only the platform's
// own calls use these; with crash mode off each costs one atomic load.
#pragma once

#include <string>

#include "platform/faults.h"

// Whether crash mode is installed in this process.
bool CrashPointsActive();

// One point: counted, and at the planned point the process stops before the
// call (in power-loss mode after putting back the durable state). subject
// names what the call acts on, for the point's line.
void PassCrashPoint(CrashCall call, const std::string& subject);

// Power-loss bookkeeping; each does nothing unless that mode is installed.
// Before the first change of an open file's data since its last flush:
// what it holds now is what survives.
void CrashKeepContent(int fd);
// A file just made: none of its data survives until it is flushed.
void CrashNewFile(int fd);
// The open file's data reached the disk.
void CrashContentDurable(int fd);
// Before the first change of a folder's entries since its last flush
// (Linux path of the folder): the names it holds now are what survive.
void CrashKeepNames(const std::string& folder);
// A folder just made: no entry of it survives until it is flushed.
void CrashNewFolder(const std::string& folder);
// Before a call that may drop the last name of a file (rename over, rename
// away, delete): the file is kept reachable so a lost change can be undone.
void CrashKeepFile(const std::string& path);
// The folder's entries reached the disk.
void CrashNamesDurable(const std::string& folder);
