/*
 * Builds volume information records from two sources, packs them for the wire, and prints a table
 * of one set's volumes. GetVolumeInfo and ListVolumes hold the set's lock while they walk the
 * volumes in memory; QueryVolumeInfo reads VOLUME rows through a database search and takes no set
 * lock. Both kinds of record start out cleared, so whatever the source can't tell stays zero or
 * empty. Paging keeps no state between calls: the caller passes the name of the last volume it
 * received, and the next page starts behind it.
 */
#include "hss/volinfo.h"

#include <cstring>

#include "hss/cabinet.h"
#include "hss/device.h"
#include "hss/volset.h"
#include "platform/clock.h"
#include "platform/crt.h"
#include "tqmisc/convert.h"
#include "tqmisc/hssstatus.h"
#include "tqqe/qeexcept.h"
#include "tqqe/qeschema.h"
#include "tqqe/qesearch.h"

void ClearVolInfo(VolInfo* info) {
    std::memset(info, 0, sizeof *info);
}

// The field is cleared first and at most fieldBytes - 1 characters are copied, so the last byte
// stays zero: a 40-character name in a 33-byte field keeps 32 characters. A null text leaves the
// field empty. fieldBytes must be at least 1, or the subtraction wraps.
void SetVolInfoText(char* field, std::size_t fieldBytes, const char* text) {
    std::memset(field, 0, fieldBytes);
    if (text) std::memcpy(field, text, strnlen(text, fieldBytes - 1));
}

namespace {

// Lowest byte first whatever the host's byte order: 0x12345678 is written as 78 56 34 12.
void PutDword(BYTE* out, DWORD v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<BYTE>(v >> (8 * i));
}

// Copies the whole field with its zero fill, not just the text, so each later field keeps a fixed
// offset. Returns the position behind it for the next call.
BYTE* PutText(BYTE* out, const char* field, std::size_t bytes) {
    std::memcpy(out, field, bytes);
    return out + bytes;
}

// The cabinet of a volume's jukebox, or none: on fixed disks and single
// drives a volume has no slot to tell.
Cabinet* JukeboxCabinet(Volume* v) {
    Device* cabinetDevice = v->GetCabinetDevice();
    return cabinetDevice && cabinetDevice->GetType() == DEVICE_JUKEBOX ? cabinetDevice->GetCabinet()
                                                                       : nullptr;
}

// Fills the record from the volume's accessors.
void FillFromMemory(Volume* v, const char* setName, bool active, VolInfo* info) {
    ClearVolInfo(info);
    SetVolInfoText(info->volumeName, sizeof info->volumeName, v->GetName());
    SetVolInfoText(info->volsetName, sizeof info->volsetName, setName);
    if (Cabinet* cabinet = JukeboxCabinet(v)) {
        char location[CABINET_LOCATION_SIZE] = "";
        // A cabinet that no longer holds the volume leaves both fields empty.
        if (cabinet->GetLocationText(v, location) == 0) {
            SetVolInfoText(info->cabinetLocation, sizeof info->cabinetLocation, location);
            SetVolInfoText(info->cabinetDeviceName, sizeof info->cabinetDeviceName,
                           v->GetCabinetDevice()->GetName());
        }
    }
    // A volume in its cabinet names the jukebox as its device; only a
    // volume in a drive has a drive to show.
    Device* drive = v->GetDevice();
    if (drive && (v->GetState() == VOLUME_STATE_MOUNTED || v->GetState() == VOLUME_STATE_IN_DRIVE))
        SetVolInfoText(info->driveDeviceName, sizeof info->driveDeviceName, drive->GetName());
    info->serialNumber = v->GetSerialNumber();
    info->state = v->GetState();
    info->active = active ? 1 : 0;
    info->timeLastModified = *v->GetTimeLastModified();
    SpaceRecord c;
    v->GetLedger()->GetCounts(&c);
    info->ungroomedBothMB = c.ungroomedBoth.ToMega();
    info->groomedCleanMB = c.groomedClean.ToMega();
    info->groomedDirtyMB = c.groomedDirty.ToMega();
    info->deletedMB = c.deleted.ToMega();
    info->maxCreatesMB = c.maxCreates.ToMega();
    info->maxAllowedMB = c.maxAllowed.ToMega();
}

// The "Name and Position" column; 12576 when the volume's jukebox cabinet
// no longer holds it.
LONG PositionText(Volume* v, char* out, std::size_t size) {
    // Stays the answer for a volume in none of the three states below that has no jukebox cabinet.
    const char* text = "Primary Compartment";
    switch (v->GetState()) {
        case VOLUME_STATE_OFFLINE:
            text = "Offline";
            break;
        case VOLUME_STATE_IN_DRIVE:
            text = "Busy";
            break;
        case VOLUME_STATE_UNKNOWN:
            text = "Unknown";
            break;
        // Mounted volumes come here too, so in a jukebox they are listed with their slot and side.
        default:
            if (Cabinet* cabinet = JukeboxCabinet(v)) {
                WORD slot = 0;
                const char* side = nullptr;
                LONG status = cabinet->GetLocation(v, &slot, &side);
                if (status != 0) return status;
                // The console counts slots from 1.
                std::snprintf(out, size, "%-15.15s %3d,%-3.3s", cabinet->GetName(), slot + 1, side);
                return 0;
            }
    }
    std::snprintf(out, size, "%s", text);
    return 0;
}

}  // namespace

// The caller provides VOLINFO_BYTES at out. Four names of 33 bytes and the 36-byte drive name end
// at offset 168; eleven words of 4 bytes bring it to 212. Writing field by field keeps the layout
// independent of how the compiler lays out the struct.
void EncodeVolInfo(const VolInfo& info, BYTE* out) {
    BYTE* p = out;
    p = PutText(p, info.volumeName, sizeof info.volumeName);
    p = PutText(p, info.volsetName, sizeof info.volsetName);
    p = PutText(p, info.cabinetDeviceName, sizeof info.cabinetDeviceName);
    p = PutText(p, info.cabinetLocation, sizeof info.cabinetLocation);
    p = PutText(p, info.driveDeviceName, sizeof info.driveDeviceName);
    // The order here is the wire order. The file time goes low half first, so its two words
    // together form one little-endian 64-bit value.
    const DWORD words[] = {info.serialNumber,
                           info.state,
                           static_cast<DWORD>(info.active),
                           info.timeLastModified.dwLowDateTime,
                           info.timeLastModified.dwHighDateTime,
                           info.ungroomedBothMB,
                           info.groomedCleanMB,
                           info.groomedDirtyMB,
                           info.deletedMB,
                           info.maxCreatesMB,
                           info.maxAllowedMB};
    for (DWORD w : words) PutDword(p, w), p += 4;
}

LONG VolumeSet::GetVolumeInfo(const char* resumeAfter, VolInfo* records, DWORD max, DWORD* total,
                              DWORD* returned) {
    // Under the set's lock: volumes are added while the server runs.
    CriticalSectionGuard hold(LockSection());
    *returned = 0;
    *total = static_cast<DWORD>(volumes_.size());
    // The named volume itself is skipped, and the match ignores case. With volumes A, B, C, D, a
    // resume after "b" and max 1, the record returned is C and the total is 4. A name no longer in
    // the set matches nothing, so the call succeeds with no records.
    const char* pending = resumeAfter && *resumeAfter ? resumeAfter : nullptr;
    for (Volume* v : volumes_) {
        // From here on max is the room left in records; stopping early costs nothing because the
        // total was taken from the list's size.
        if (max == 0) break;
        if (pending) {
            if (_stricmp(pending, v->GetName()) == 0) pending = nullptr;
            continue;
        }
        FillFromMemory(v, name_.c_str(), v == active_, &records[*returned]);
        ++*returned;
        --max;
    }
    return 0;
}

LONG VolumeSet::ListVolumes(FILE* out) {
    CriticalSectionGuard hold(LockSection());
    // Neighbour swaps until none is needed: a stable sort, so times within
    // the file-time tolerance keep their order.
    for (bool swapped = true; swapped;) {
        swapped = false;
        for (std::size_t i = 1; i < volumes_.size(); ++i) {
            // Newest first. Only a strictly later time moves forward; swapping equal times as well
            // would keep the loop running for ever. The set's own list is reordered, so
            // GetVolumeInfo walks it in this order afterwards.
            if (CompareFileTimes(*volumes_[i]->GetTimeLastModified(),
                                 *volumes_[i - 1]->GetTimeLastModified()) > 0) {
                std::swap(volumes_[i], volumes_[i - 1]);
                swapped = true;
            }
        }
    }
    std::fprintf(out, "\n                              Volumes in volset %s\n", name_.c_str());
    std::fputs("\n                Date/Time       Active        Cabinet             Space (MB) ",
               out);
    std::fputs("\nVolume Name   Last Modified     Volume    Name and Position    Allocated   Free",
               out);
    std::fputs(
        "\n----------- ------------------- ------ ----------------------- --------- ------\n", out);
    for (Volume* v : volumes_) {
        char position[VOLINFO_NAME_BYTES + 8];
        LONG status = PositionText(v, position, sizeof position);
        // The heading and the rows before this volume are already written and stay in the output.
        if (status != 0) return status;
        FILETIME t = *v->GetTimeLastModified();
        SYSTEMTIME st{};
        // A time that can't be converted is printed as zeros, and the volume still gets its row.
        if (!FileTimeToSystemTime(&t, &st)) st = SYSTEMTIME{};
        SpaceRecord c;
        v->GetLedger()->GetCounts(&c);
        // The three counts are added before the conversion, so rounding can happen only once.
        DWORD allocated = (c.ungroomedBoth + c.groomedClean + c.groomedDirty).ToMega();
        std::fprintf(out, "%-11.11s %02d/%02d/%d %02d:%02d:%02d   %c    %-24.24s   %6u %6u\n",
                     v->GetName(), st.wMonth, st.wDay, st.wYear, st.wHour, st.wMinute, st.wSecond,
                     v == active_ ? 'X' : '-', position, static_cast<unsigned>(allocated),
                     static_cast<unsigned>(c.deleted.ToMega()));
    }
    return 0;
}

namespace {

// One record from the search's current VOLUME row; the row knows no state
// and no drive.
void FillFromRow(CSearchQuery& search, VolInfo* info) {
    ClearVolInfo(info);
    // One byte longer than a record field, and cleared for each column so no text of the previous
    // column carries over.
    char text[VOLINFO_NAME_BYTES + 1];
    struct {
        const char* column;
        char* field;
    } texts[] = {{"volName", info->volumeName},
                 {"volSet", info->volsetName},
                 {"volCabinetName", info->cabinetDeviceName},
                 {"volCabinetLocation", info->cabinetLocation}};
    for (const auto& t : texts) {
        std::memset(text, 0, sizeof text);
        search.GetColumnValue(qeFindProperty(t.column), text);
        SetVolInfoText(t.field, VOLINFO_NAME_BYTES, text);
    }
    LONG serial = 0;
    search.GetColumnValue(qeFindProperty("volSer"), &serial);
    // The column is read as a signed number; the cast keeps its 32 bits, so -1 becomes FFFFFFFF.
    info->serialNumber = static_cast<DWORD>(serial);
    signed char lastWritten = 0;
    search.GetColumnValue(qeFindProperty("volLastWritten"), &lastWritten);
    info->active = lastWritten;
    // GetNextRow has turned the stored big-endian time into host order.
    ULONGLONG t = 0;
    search.GetColumnValue(qeFindProperty("volTLM"), &t);
    info->timeLastModified = FileTimeFromUInt64(t);
    BYTE ledger[64] = {};
    search.GetColumnValue(qeFindProperty("volLedger"), ledger);
    SpaceRecord c = SpaceRecordFromBytes(ledger);
    info->ungroomedBothMB = c.ungroomedBoth.ToMega();
    info->groomedCleanMB = c.groomedClean.ToMega();
    info->groomedDirtyMB = c.groomedDirty.ToMega();
    info->deletedMB = c.deleted.ToMega();
    info->maxCreatesMB = c.maxCreates.ToMega();
    info->maxAllowedMB = c.maxAllowed.ToMega();
}

}  // namespace

LONG VolumeSet::QueryVolumeInfo(const char* volsetName, const char* resumeAfter, VolInfo* records,
                                DWORD max, DWORD* total, DWORD* returned) {
    *returned = 0;
    // Left empty when no set is named, so the search isn't limited to one set.
    std::string criteria;
    if (volsetName && *volsetName) {
        // A cell break in the name would add criteria of the caller's own.
        if (std::strpbrk(volsetName, "\t\r\n")) return HSM_ERROR_BAD_INPUT;
        // The column name stands on the first line and its condition below it, as in "volSet",
        // then "=SET1".
        criteria = std::string("volSet\r\n=") + volsetName;
    }
    // The second line's five tabs put the A under volName, the sixth column. Resuming by name
    // relies on the rows coming in the same order at each call.
    const char* output =
        "volLedger\tvolTLM\tvolLastShortName\tvolClusterSize\tvolSer\tvolName\tvolSet\t"
        "volCabinetName\tvolCabinetLocation\tvolAssimState\tvolLastWritten\r\n"
        "\t\t\t\t\tA";
    CSearchQuery search;
    const char* pending = resumeAfter && *resumeAfter ? resumeAfter : nullptr;
    DWORD status = qeCatch([&] {
        DWORD begun = search.SearchBegin(criteria.c_str(), output, 2147483647);
        if (begun != 0) return begun;
        while (search.GetNextRow()) {
            ++*total;
            // A full page doesn't end the loop as it does in GetVolumeInfo: the remaining rows
            // must still be fetched to be counted.
            if (max == 0) continue;
            if (pending) {
                char name[VOLINFO_NAME_BYTES + 1] = {};
                search.GetColumnValue(qeFindProperty("volName"), name);
                if (_stricmp(pending, name) == 0) pending = nullptr;
                continue;
            }
            FillFromRow(search, &records[*returned]);
            ++*returned;
            --max;
        }
        return DWORD{0};
    });
    // Stands outside the guarded block, so it also runs when SearchBegin returned an error.
    search.ReleaseConnections();
    return static_cast<LONG>(status);
}
