// The volume's configuration record "\BVTQVOL.CFG": its 2012-byte stored
// form, field by field, with the 22 intent slots of the volume's redo log.
// Pure encoding and checks; the owning volume serialises access to a record.
#pragma once

#include <cstddef>

#include "hss/ledger.h"
#include "platform/nttypes.h"
#include "tqmisc/hssstatus.h"

constexpr std::size_t VOLCFG_BYTES = 2012;
constexpr std::size_t VOLCFG_SLOTS = 22;
constexpr std::size_t VOLCFG_SLOT_BYTES = 72;
constexpr std::size_t VOLCFG_SLOTS_OFFSET = 420;
constexpr std::size_t VOLCFG_STAMP_COPY_OFFSET = 2004;
constexpr std::size_t VOLCFG_NAME_BYTES = 33;
constexpr std::size_t VOLCFG_ROOT_BYTES = 260;
constexpr char VOLCFG_REVISION[] = "0101";
constexpr char VOLCFG_FILE_NAME[] = "BVTQVOL.CFG";
constexpr DWORD VOLCFG_NO_IMAGE = 0xFFFFFFFFu;
constexpr DWORD VOLCFG_FLAG_BACKUP = 0x1;

// The transaction intents a slot records.
enum Intent : DWORD {
    IntentNone = 0,
    IntentCreate = 1,
    IntentRead = 2,
    IntentWrite = 3,
    IntentDelete = 4,
    IntentGroom = 5,
    IntentClean = 6,
    IntentCreateClean = 7,
};

struct IntentSlot {
    DWORD intent = IntentNone;
    BYTE documentId[16] = {};  // the document's UUID bytes in storage order
    DWORD shortName = 0;
    uquad oldBytes;
    uquad newBytes;
    DWORD oldAllocated = 0;
    DWORD newAllocated = 0;
    ULONGLONG tlm = 0;  // FILETIME as one 64-bit count
    ULONGLONG tla = 0;

    friend bool operator==(const IntentSlot&, const IntentSlot&) = default;
};

struct VolumeConfig {
    char revision[4] = {'0', '1', '0', '1'};
    ULONGLONG stamp = 0;
    DWORD lastImageNumber = VOLCFG_NO_IMAGE;
    SpaceRecord space;
    DWORD flags = 0;
    DWORD documentCount = 0;
    DWORD openIntents = 0;
    DWORD serialNumber = 0;
    // Zero-terminated within the field; a record read from a medium gets a
    // terminator forced at the field's end.
    char volumeName[VOLCFG_NAME_BYTES] = {};
    char volsetName[VOLCFG_NAME_BYTES] = {};
    char rootFolder[VOLCFG_ROOT_BYTES] = {};
    IntentSlot slots[VOLCFG_SLOTS];
    ULONGLONG stampCopy = 0;

    friend bool operator==(const VolumeConfig&, const VolumeConfig&) = default;
};

// Writes the 2012 bytes; reserved fields and the bytes after each text's
// terminator are zero.
void EncodeVolumeConfig(const VolumeConfig& record, BYTE* out);
// Reads 2012 bytes; no check is made (see CheckVolumeConfig).
void DecodeVolumeConfig(const BYTE* in, VolumeConfig* record);

enum class VolumeConfigFault {
    None,
    StampMismatch,  // the two stamps differ: a torn or foreign write
    Revision,       // not "0101"
};
VolumeConfigFault CheckVolumeConfig(const VolumeConfig& record);

// Copies text into a fixed field, cut to leave room for the terminator.
void SetVolumeConfigText(char* field, std::size_t fieldBytes, const char* text);

// The index of the first used slot whose document id is id, or -1.
int FindIntentSlot(const VolumeConfig& record, const BYTE* id);
// The index of the lowest free slot, or -1.
int FindFreeIntentSlot(const VolumeConfig& record);
