#include "hss/volcfg.h"

#include <cstring>

namespace {
// Record offsets.
constexpr std::size_t OFF_REVISION = 0;
constexpr std::size_t OFF_STAMP = 4;
constexpr std::size_t OFF_LAST_IMAGE = 12;
constexpr std::size_t OFF_SPACE = 16;
constexpr std::size_t OFF_FLAGS = 64;
constexpr std::size_t OFF_DOCUMENT_COUNT = 80;
constexpr std::size_t OFF_OPEN_INTENTS = 84;
constexpr std::size_t OFF_SERIAL = 88;
constexpr std::size_t OFF_VOLUME_NAME = 92;
constexpr std::size_t OFF_VOLSET_NAME = 125;
constexpr std::size_t OFF_ROOT = 158;

// Slot offsets.
constexpr std::size_t SLOT_INTENT = 0;
constexpr std::size_t SLOT_ID = 4;
constexpr std::size_t SLOT_SHORT_NAME = 20;
constexpr std::size_t SLOT_OLD_BYTES = 32;
constexpr std::size_t SLOT_NEW_BYTES = 40;
constexpr std::size_t SLOT_OLD_ALLOCATED = 48;
constexpr std::size_t SLOT_NEW_ALLOCATED = 52;
constexpr std::size_t SLOT_TLM = 56;
constexpr std::size_t SLOT_TLA = 64;

DWORD Get32(const BYTE* p) {
    return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 |
           static_cast<DWORD>(p[2]) << 16 | static_cast<DWORD>(p[3]) << 24;
}

void Put32(BYTE* p, DWORD v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

// FILETIMEs are plain little-endian 64-bit values, low word first...
ULONGLONG GetTime(const BYTE* p) {
    return static_cast<ULONGLONG>(Get32(p)) | static_cast<ULONGLONG>(Get32(p + 4)) << 32;
}

void PutTime(BYTE* p, ULONGLONG v) {
    Put32(p, static_cast<DWORD>(v));
    Put32(p + 4, static_cast<DWORD>(v >> 32));
}

// ...while byte counts keep their high word first.
uquad GetCount(const BYTE* p) {
    return uquad(Get32(p), Get32(p + 4));
}

void PutCount(BYTE* p, const uquad& v) {
    Put32(p, v.High());
    Put32(p + 4, v.Low());
}

void PutText(BYTE* p, const char* text, std::size_t fieldBytes) {
    std::size_t n = strnlen(text, fieldBytes - 1);
    std::memcpy(p, text, n);
    std::memset(p + n, 0, fieldBytes - n);
}

void GetText(const BYTE* p, char* text, std::size_t fieldBytes) {
    std::memcpy(text, p, fieldBytes);
    text[fieldBytes - 1] = '\0';
}
}  // namespace

void EncodeVolumeConfig(const VolumeConfig& r, BYTE* out) {
    std::memset(out, 0, VOLCFG_BYTES);
    std::memcpy(out + OFF_REVISION, r.revision, sizeof r.revision);
    PutTime(out + OFF_STAMP, r.stamp);
    Put32(out + OFF_LAST_IMAGE, r.lastImageNumber);
    SpaceRecordToBytes(r.space, out + OFF_SPACE);
    Put32(out + OFF_FLAGS, r.flags);
    Put32(out + OFF_DOCUMENT_COUNT, r.documentCount);
    Put32(out + OFF_OPEN_INTENTS, r.openIntents);
    Put32(out + OFF_SERIAL, r.serialNumber);
    PutText(out + OFF_VOLUME_NAME, r.volumeName, VOLCFG_NAME_BYTES);
    PutText(out + OFF_VOLSET_NAME, r.volsetName, VOLCFG_NAME_BYTES);
    PutText(out + OFF_ROOT, r.rootFolder, VOLCFG_ROOT_BYTES);
    for (std::size_t i = 0; i < VOLCFG_SLOTS; ++i) {
        const IntentSlot& s = r.slots[i];
        BYTE* p = out + VOLCFG_SLOTS_OFFSET + VOLCFG_SLOT_BYTES * i;
        Put32(p + SLOT_INTENT, s.intent);
        std::memcpy(p + SLOT_ID, s.documentId, sizeof s.documentId);
        Put32(p + SLOT_SHORT_NAME, s.shortName);
        PutCount(p + SLOT_OLD_BYTES, s.oldBytes);
        PutCount(p + SLOT_NEW_BYTES, s.newBytes);
        Put32(p + SLOT_OLD_ALLOCATED, s.oldAllocated);
        Put32(p + SLOT_NEW_ALLOCATED, s.newAllocated);
        PutTime(p + SLOT_TLM, s.tlm);
        PutTime(p + SLOT_TLA, s.tla);
    }
    PutTime(out + VOLCFG_STAMP_COPY_OFFSET, r.stampCopy);
}

void DecodeVolumeConfig(const BYTE* in, VolumeConfig* r) {
    std::memcpy(r->revision, in + OFF_REVISION, sizeof r->revision);
    r->stamp = GetTime(in + OFF_STAMP);
    r->lastImageNumber = Get32(in + OFF_LAST_IMAGE);
    r->space = SpaceRecordFromBytes(in + OFF_SPACE);
    r->flags = Get32(in + OFF_FLAGS);
    r->documentCount = Get32(in + OFF_DOCUMENT_COUNT);
    r->openIntents = Get32(in + OFF_OPEN_INTENTS);
    r->serialNumber = Get32(in + OFF_SERIAL);
    GetText(in + OFF_VOLUME_NAME, r->volumeName, VOLCFG_NAME_BYTES);
    GetText(in + OFF_VOLSET_NAME, r->volsetName, VOLCFG_NAME_BYTES);
    GetText(in + OFF_ROOT, r->rootFolder, VOLCFG_ROOT_BYTES);
    for (std::size_t i = 0; i < VOLCFG_SLOTS; ++i) {
        IntentSlot& s = r->slots[i];
        const BYTE* p = in + VOLCFG_SLOTS_OFFSET + VOLCFG_SLOT_BYTES * i;
        s.intent = Get32(p + SLOT_INTENT);
        std::memcpy(s.documentId, p + SLOT_ID, sizeof s.documentId);
        s.shortName = Get32(p + SLOT_SHORT_NAME);
        s.oldBytes = GetCount(p + SLOT_OLD_BYTES);
        s.newBytes = GetCount(p + SLOT_NEW_BYTES);
        s.oldAllocated = Get32(p + SLOT_OLD_ALLOCATED);
        s.newAllocated = Get32(p + SLOT_NEW_ALLOCATED);
        s.tlm = GetTime(p + SLOT_TLM);
        s.tla = GetTime(p + SLOT_TLA);
    }
    r->stampCopy = GetTime(in + VOLCFG_STAMP_COPY_OFFSET);
}

VolumeConfigFault CheckVolumeConfig(const VolumeConfig& r) {
    if (r.stamp != r.stampCopy) return VolumeConfigFault::StampMismatch;
    if (std::memcmp(r.revision, VOLCFG_REVISION, sizeof r.revision) != 0)
        return VolumeConfigFault::Revision;
    return VolumeConfigFault::None;
}

void SetVolumeConfigText(char* field, std::size_t fieldBytes, const char* text) {
    std::size_t n = strnlen(text, fieldBytes - 1);
    std::memcpy(field, text, n);
    std::memset(field + n, 0, fieldBytes - n);
}

int FindIntentSlot(const VolumeConfig& r, const BYTE* id) {
    for (std::size_t i = 0; i < VOLCFG_SLOTS; ++i)
        if (r.slots[i].intent != IntentNone &&
            std::memcmp(r.slots[i].documentId, id, sizeof r.slots[i].documentId) == 0)
            return static_cast<int>(i);
    return -1;
}

int FindFreeIntentSlot(const VolumeConfig& r) {
    for (std::size_t i = 0; i < VOLCFG_SLOTS; ++i)
        if (r.slots[i].intent == IntentNone) return static_cast<int>(i);
    return -1;
}
