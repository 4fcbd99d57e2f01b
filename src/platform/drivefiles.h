// Counts of the files open below each drive letter, kept by the files
// module as handles open and close. A removable drive whose medium is about
// to leave asks it: a handle still open would go on reading a side that is
// no longer in the drive. Thread-safe.
#pragma once

#include "platform/nttypes.h"

// A file handle below the drive's folder opened or closed; letter 'C' to
// 'Z' in either case, anything else is ignored.
void DriveFileOpened(char letter);
void DriveFileClosed(char letter);
// The files open now below the drive ("E:" or 'E'), in this process.
DWORD OpenFilesOnDrive(char letter);
DWORD OpenFilesOnDrive(const char* driveName);
