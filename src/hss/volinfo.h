// The fixed 212-byte volume information record the administrator pipe pages
// out, and its encoding. The record operations themselves are members of
// VolumeSet (GetVolumeInfo, QueryVolumeInfo, ListVolumes).
#pragma once

#include <cstddef>

#include "platform/nttypes.h"

constexpr std::size_t VOLINFO_BYTES = 212;
constexpr std::size_t VOLINFO_NAME_BYTES = 33;
constexpr std::size_t VOLINFO_DRIVE_BYTES = 36;

// Texts are zero-terminated and zero-filled to the end of their field, so
// the same volume always gives the same bytes (nothing of the heap leaks).
struct VolInfo {
    char volumeName[VOLINFO_NAME_BYTES];
    char volsetName[VOLINFO_NAME_BYTES];
    char cabinetDeviceName[VOLINFO_NAME_BYTES];
    char cabinetLocation[VOLINFO_NAME_BYTES];
    char driveDeviceName[VOLINFO_DRIVE_BYTES];
    DWORD serialNumber;
    DWORD state;
    LONG active;
    FILETIME timeLastModified;
    DWORD ungroomedBothMB;
    DWORD groomedCleanMB;
    DWORD groomedDirtyMB;
    DWORD deletedMB;
    DWORD maxCreatesMB;
    DWORD maxAllowedMB;
};

// All zero; texts empty.
void ClearVolInfo(VolInfo* info);
// Copies text into a field, cut to fit and zero-filled.
void SetVolInfoText(char* field, std::size_t fieldBytes, const char* text);
// The little-endian wire form, VOLINFO_BYTES long.
void EncodeVolInfo(const VolInfo& info, BYTE* out);
