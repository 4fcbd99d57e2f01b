/*
 * Converts a volume record between its in-memory struct and a fixed little-endian byte layout, and
 * answers simple questions about a decoded record. Encoding and decoding walk the same offset
 * tables, so a field moved or added in one must change in the other. Decoding accepts whatever
 * bytes it gets; the check is a separate step that works on the decoded struct. The slot searches
 * also work on the struct and leave it unchanged.
 */
#include "hss/volcfg.h"

#include <cstring>

#include "platform/byteorder.h"

namespace {
// Record offsets.
constexpr std::size_t OFF_REVISION = 0;
constexpr std::size_t OFF_STAMP = 4;
constexpr std::size_t OFF_LAST_IMAGE = 12;
constexpr std::size_t OFF_SPACE = 16;
constexpr std::size_t OFF_FLAGS = 64;
// Flags end at byte 68, so bytes 68 to 79 belong to no field.
constexpr std::size_t OFF_DOCUMENT_COUNT = 80;
constexpr std::size_t OFF_OPEN_INTENTS = 84;
constexpr std::size_t OFF_SERIAL = 88;
constexpr std::size_t OFF_VOLUME_NAME = 92;
constexpr std::size_t OFF_VOLSET_NAME = 125;
// The texts are packed without alignment: 92 + 33 = 125, 125 + 33 = 158, and 158 + 260 = 418, two
// bytes short of the slots at 420.
constexpr std::size_t OFF_ROOT = 158;

// Slot offsets.
constexpr std::size_t SLOT_INTENT = 0;
constexpr std::size_t SLOT_ID = 4;
// The short name takes four bytes, which leaves bytes 24 to 31 of a slot without a field.
constexpr std::size_t SLOT_SHORT_NAME = 20;
constexpr std::size_t SLOT_OLD_BYTES = 32;
constexpr std::size_t SLOT_NEW_BYTES = 40;
constexpr std::size_t SLOT_OLD_ALLOCATED = 48;
constexpr std::size_t SLOT_NEW_ALLOCATED = 52;
constexpr std::size_t SLOT_TLM = 56;
constexpr std::size_t SLOT_TLA = 64;

// FILETIMEs are plain little-endian 64-bit values, while byte counts keep
// their high word first.
uquad GetCount(const BYTE* p) {
    // The high word is read first, so a count of 5 is stored as 00 00 00 00 05 00 00 00. GetLe64
    // would swap the halves.
    return uquad(GetLe32(p), GetLe32(p + 4));
}

void PutCount(BYTE* p, const uquad& v) {
    PutLe32(p, v.High());
    PutLe32(p + 4, v.Low());
}

void PutText(BYTE* p, const char* text, std::size_t fieldBytes) {
    // Stopping at fieldBytes - 1 leaves at least one byte for the zero fill: a 33-byte field keeps
    // at most 32 characters.
    std::size_t n = strnlen(text, fieldBytes - 1);
    std::memcpy(p, text, n);
    std::memset(p + n, 0, fieldBytes - n);
}

void GetText(const BYTE* p, char* text, std::size_t fieldBytes) {
    std::memcpy(text, p, fieldBytes);
    // A stored text may fill its whole field. Bytes after an earlier terminator stay as read, and
    // the record's operator== compares them too.
    text[fieldBytes - 1] = '\0';
}
}  // namespace

void EncodeVolumeConfig(const VolumeConfig& r, BYTE* out) {
    // Clears the gaps between fields, which no later line writes.
    std::memset(out, 0, VOLCFG_BYTES);
    std::memcpy(out + OFF_REVISION, r.revision, sizeof r.revision);
    PutLe64(out + OFF_STAMP, r.stamp);
    PutLe32(out + OFF_LAST_IMAGE, r.lastImageNumber);
    SpaceRecordToBytes(r.space, out + OFF_SPACE);
    PutLe32(out + OFF_FLAGS, r.flags);
    PutLe32(out + OFF_DOCUMENT_COUNT, r.documentCount);
    PutLe32(out + OFF_OPEN_INTENTS, r.openIntents);
    PutLe32(out + OFF_SERIAL, r.serialNumber);
    PutText(out + OFF_VOLUME_NAME, r.volumeName, VOLCFG_NAME_BYTES);
    PutText(out + OFF_VOLSET_NAME, r.volsetName, VOLCFG_NAME_BYTES);
    PutText(out + OFF_ROOT, r.rootFolder, VOLCFG_ROOT_BYTES);
    for (std::size_t i = 0; i < VOLCFG_SLOTS; ++i) {
        const IntentSlot& s = r.slots[i];
        // The last slot, 21, starts at 420 + 72 * 21 = 1932 and ends at 2004, where the stamp copy
        // begins.
        BYTE* p = out + VOLCFG_SLOTS_OFFSET + VOLCFG_SLOT_BYTES * i;
        PutLe32(p + SLOT_INTENT, s.intent);
        std::memcpy(p + SLOT_ID, s.documentId, sizeof s.documentId);
        PutLe32(p + SLOT_SHORT_NAME, s.shortName);
        PutCount(p + SLOT_OLD_BYTES, s.oldBytes);
        PutCount(p + SLOT_NEW_BYTES, s.newBytes);
        PutLe32(p + SLOT_OLD_ALLOCATED, s.oldAllocated);
        PutLe32(p + SLOT_NEW_ALLOCATED, s.newAllocated);
        PutLe64(p + SLOT_TLM, s.tlm);
        PutLe64(p + SLOT_TLA, s.tla);
    }
    // Written as the caller set it, not derived from stamp; unless both were made equal
    // beforehand, the record fails CheckVolumeConfig when read back.
    PutLe64(out + VOLCFG_STAMP_COPY_OFFSET, r.stampCopy);
}

void DecodeVolumeConfig(const BYTE* in, VolumeConfig* r) {
    std::memcpy(r->revision, in + OFF_REVISION, sizeof r->revision);
    r->stamp = GetLe64(in + OFF_STAMP);
    r->lastImageNumber = GetLe32(in + OFF_LAST_IMAGE);
    r->space = SpaceRecordFromBytes(in + OFF_SPACE);
    r->flags = GetLe32(in + OFF_FLAGS);
    r->documentCount = GetLe32(in + OFF_DOCUMENT_COUNT);
    r->openIntents = GetLe32(in + OFF_OPEN_INTENTS);
    r->serialNumber = GetLe32(in + OFF_SERIAL);
    GetText(in + OFF_VOLUME_NAME, r->volumeName, VOLCFG_NAME_BYTES);
    GetText(in + OFF_VOLSET_NAME, r->volsetName, VOLCFG_NAME_BYTES);
    GetText(in + OFF_ROOT, r->rootFolder, VOLCFG_ROOT_BYTES);
    for (std::size_t i = 0; i < VOLCFG_SLOTS; ++i) {
        IntentSlot& s = r->slots[i];
        const BYTE* p = in + VOLCFG_SLOTS_OFFSET + VOLCFG_SLOT_BYTES * i;
        s.intent = GetLe32(p + SLOT_INTENT);
        std::memcpy(s.documentId, p + SLOT_ID, sizeof s.documentId);
        s.shortName = GetLe32(p + SLOT_SHORT_NAME);
        s.oldBytes = GetCount(p + SLOT_OLD_BYTES);
        s.newBytes = GetCount(p + SLOT_NEW_BYTES);
        s.oldAllocated = GetLe32(p + SLOT_OLD_ALLOCATED);
        s.newAllocated = GetLe32(p + SLOT_NEW_ALLOCATED);
        s.tlm = GetLe64(p + SLOT_TLM);
        s.tla = GetLe64(p + SLOT_TLA);
    }
    r->stampCopy = GetLe64(in + VOLCFG_STAMP_COPY_OFFSET);
}

VolumeConfigFault CheckVolumeConfig(const VolumeConfig& r) {
    // Tested first, so a record with both faults reports the stamps. An all-zero record has equal
    // stamps and is caught by the revision test.
    if (r.stamp != r.stampCopy) return VolumeConfigFault::StampMismatch;
    // The size is that of the four-byte field, which has no terminator; the constant's own size
    // would be five.
    if (std::memcmp(r.revision, VOLCFG_REVISION, sizeof r.revision) != 0)
        return VolumeConfigFault::Revision;
    return VolumeConfigFault::None;
}

void SetVolumeConfigText(char* field, std::size_t fieldBytes, const char* text) {
    std::size_t n = strnlen(text, fieldBytes - 1);
    std::memcpy(field, text, n);
    // Clearing the whole tail removes the rest of a longer earlier text, which would otherwise
    // make records with equal names compare unequal.
    std::memset(field + n, 0, fieldBytes - n);
}

int FindIntentSlot(const VolumeConfig& r, const BYTE* id) {
    // An id counts only while its slot has an intent, so one left behind in a free slot is not
    // matched.
    for (std::size_t i = 0; i < VOLCFG_SLOTS; ++i)
        if (r.slots[i].intent != IntentNone &&
            std::memcmp(r.slots[i].documentId, id, sizeof r.slots[i].documentId) == 0)
            return static_cast<int>(i);
    return -1;
}

int FindFreeIntentSlot(const VolumeConfig& r) {
    for (std::size_t i = 0; i < VOLCFG_SLOTS; ++i)
        if (r.slots[i].intent == IntentNone) return static_cast<int>(i);
    // All 22 slots are in use; callers must test for this before indexing.
    return -1;
}
