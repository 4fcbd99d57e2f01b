// The changer commands of a jukebox: the one wrapper every request to the
// changer goes through, and the element status, move, exchange, front-panel
// and inquiry commands built on it.
#include <cstdio>
#include <cstring>

#include "hss/jukebox.h"
#include "platform/byteorder.h"
#include "platform/clock.h"
#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/scsi.h"
#include "platform/sync.h"
#include "tqmisc/tqerror.h"
#include "tqmisc/tqstats.h"

namespace {
constexpr const char* MODULE = "jukecmd";

// This has to be a macro so that `__LINE__` gives the line of the reporting call. The status and
// flags come first, then a printf format with its arguments.
#define REPORT(status, flags, ...) \
    ErrorPrintf(ErrorThreadRecord(), (status), (flags), 0, MODULE, __LINE__, __VA_ARGS__)

constexpr DWORD MOVE_INPUT_BYTES = kMoveMediumSize;
constexpr DWORD EXCHANGE_INPUT_BYTES = kExchangeMediumSize;
constexpr DWORD MEDIA_REMOVAL_INPUT_BYTES = 4;

// The name a failed command is reported under.
void CommandName(DWORD code, char* name, std::size_t size) {
    struct Named {
        DWORD code;
        const char* name;
    };
    static const Named names[] = {
        {IOCTL_CHANGER_INITIALIZE_ELEMENT_STATUS, "Initialize Element Status"},
        {IOCTL_CHANGER_ELEMENT_ADDRESSES, "Element Addresses"},
        {IOCTL_CHANGER_ELEMENT_STATUS, "Element Status"},
        {IOCTL_CHANGER_MOVE_MEDIUM, "Move Medium"},
        {IOCTL_CHANGER_EXCHANGE_MEDIUM, "Exchange Medium"},
        {IOCTL_CHANGER_RESERVE, "Reserve"},
        {IOCTL_CHANGER_RELEASE, "Release"},
        {IOCTL_CHANGER_CAPABILITIES, "Capabilities"},
        {IOCTL_CHANGER_TRANSPORT_GEOMETRY, "Transport Geometry"},
        {IOCTL_CHANGER_SENSE_DATA, "Sense Data"},
        {IOCTL_CHANGER_MEDIA_REMOVAL, "Media Removal"},
    };
    for (const Named& n : names) {
        if (n.code == code) {
            std::snprintf(name, size, "%s", n.name);
            return;
        }
    }
    // A code outside the table is reported by its hex value. The inquiry request of GetInquiryData
    // is one of these. The text has at most 24 characters, so it fits the caller's 40-byte buffer.
    std::snprintf(name, size, "Jukebox command %x", static_cast<unsigned>(code));
}

// Packs the sense bytes into one status that can be compared and reported. Only the low four bits
// of byte 2 are the sense key; the upper bits are separate flags and are masked off. Key 2, code
// 04 and qualifier 01 add 0x20000 + 0x400 + 0x01 to the base, which gives
// SENSE_STATUS_BECOMING_READY.
DWORD SenseStatus(const BYTE* sense) {
    return SENSE_STATUS_BASE + static_cast<DWORD>(sense[2] & 0x0F) * 0x10000 +
           static_cast<DWORD>(sense[12]) * 0x100 + sense[13];
}
}  // namespace

// Repeats the request until it succeeds, meets an error not worth waiting for, or outlasts the
// retry window. After each failure the sense data decides between another try, success and giving
// up. The calling thread sleeps in here, for the retries and for the pacing delay, so a call can
// last longer than the whole retry window.
BOOL Jukebox::ChangerCommand(DWORD code, LPVOID input, DWORD inputSize, LPVOID output,
                             DWORD outputSize, LPDWORD returned, OVERLAPPED* overlapped) {
    BYTE sense[SENSE_BUFFER_SIZE] = {};
    // Zero means that no sense data has been read yet. This differs from SENSE_STATUS_EMPTY, where
    // the changer answered but had nothing to tell.
    DWORD senseStatus = 0;
    bool failed = false;
    DWORD firstFailure = 0;
    char name[40] = {};
    for (;;) {
        if (DeviceIoControl(changerHandle_, code, input, inputSize, output, outputSize, returned,
                            overlapped)) {
            if (failed) {
                // Rounded to tenths as a whole: 3.97 s is "4.0", not "3.10".
                const DWORD now = GetTickCount();
                const DWORD elapsed = now >= firstFailure ? now - firstFailure : firstFailure - now;
                const DWORD tenths = (elapsed + 50) / 100;
                REPORT(HSM_ERROR_JUKEBOX_IN_ERROR, ERR_ALL,
                       "%s failed;  retry succeeded after %ld.%1d sec", name,
                       static_cast<long>(tenths / 10), static_cast<int>(tenths % 10));
            }
            break;
        }
        const DWORD systemError = GetLastError();
        DWORD got = 0;
        // Sent straight to the driver and not through ChangerCommand, which would recurse when
        // this request fails too. The system error is saved before it because this call can
        // overwrite the last error.
        if (DeviceIoControl(changerHandle_, IOCTL_CHANGER_SENSE_DATA, nullptr, 0, sense,
                            sizeof sense, &got, nullptr))
            senseStatus = SenseStatus(sense);
        if (!failed) {
            failed = true;
            // The window is counted from the first failure and not restarted by later ones, so a
            // changer that stays busy cannot hold the caller forever.
            firstFailure = GetTickCount();
            CommandName(code, name, sizeof name);
        }
        const DWORD now = GetTickCount();
        const DWORD elapsed = now >= firstFailure ? now - firstFailure : firstFailure - now;
        // Tested before the sense status is looked at, so even a retryable state ends here once
        // the time is used up. With the default of 90000 ms a failure at exactly 90000 ms may
        // still be retried, one at 90001 ms may not.
        if (retryWindow_ < elapsed) {
            REPORT(static_cast<LONG>(systemError), ERR_ALL, "NT Error");
            REPORT(HSM_ERROR_JUKEBOX_IN_ERROR, ERR_ALL, "%s", name);
            SetLastError(systemError);
            return FALSE;
        }
        LONG status = static_cast<LONG>(senseStatus);
        // With empty sense data the system error has to decide: not ready is waited out like a
        // changer becoming ready, and anything else is reported as the final error.
        if (senseStatus == SENSE_STATUS_EMPTY) {
            if (systemError == ERROR_NOT_READY) {
                Sleep(CHANGER_RETRY_STEP_MS);
                continue;
            }
            status = static_cast<LONG>(systemError);
        } else if (senseStatus == SENSE_STATUS_BECOMING_READY) {
            Sleep(CHANGER_RETRY_STEP_MS);
            continue;
        } else if (senseStatus == SENSE_STATUS_NOT_REMOVED) {
            // Leaves the loop on the success path: the caller gets TRUE and the pacing delay
            // applies, although DeviceIoControl itself failed.
            break;
        }
        // Reached with zero when the sense data could not be read. The report then carries the
        // system error, and its three sense values print as 00.
        if (status == 0) status = static_cast<LONG>(systemError);
        REPORT(status, ERR_ALL, "%s error (sense key %02X, sense code %02X, sense qualifier %02X)",
               name_, static_cast<unsigned>((senseStatus >> 16) & 0x0F),
               static_cast<unsigned>((senseStatus >> 8) & 0xFF),
               static_cast<unsigned>(senseStatus & 0xFF));
        // Set again after the report, since callers read GetLastError for their own status and the
        // calls in between may have changed it.
        SetLastError(systemError);
        return FALSE;
    }
    // Paces the changer after a completed command, status requests included. The failing returns
    // above skip it.
    if (changerDelay_ != 0) Sleep(changerDelay_);
    return TRUE;
}

// Works from the ranges and addresses the jukebox has stored, without asking the changer. With a
// first slot of 32 and 16 slots, elements 32 to 47 are storage and 48 falls through to the later
// tests. Only the first mailslot is recognised as import/export; another one would get
// ELEMENT_ALL.
BYTE Jukebox::ElementTypeOf(WORD element) const {
    if (slotCount_ && element >= firstSlot_ && element - firstSlot_ < slotCount_)
        return ELEMENT_STORAGE;
    if (driveCount_ && element >= firstDrive_ && element - firstDrive_ < driveCount_)
        return ELEMENT_DATA_TRANSFER;
    if (element == transportElement_) return ELEMENT_TRANSPORT;
    if (element == firstMailslot_) return ELEMENT_IMPORT_EXPORT;
    return ELEMENT_ALL;
}

// The same buffer carries the request in and the answer out, so the caller must supply
// kElementStatusSize bytes. Either kind of failure, a refused command or an element that is not
// accessible, also flags the jukebox for an inventory.
LONG Jukebox::ElementStatus(WORD element, BYTE* record) {
    std::memset(record, 0, kElementStatusSize);
    record[ELEMENT_RECORD_TYPE] = ElementTypeOf(element);
    PutLe16(record + ELEMENT_RECORD_ADDRESS, element);
    if (TraceOn(JUKEBOX_TRACE_ELEMENTS))
        REPORT(0, ERR_TRACE, "Getting status for element %u (0x%x)", element, element);
    DWORD returned = 0;
    if (!ChangerCommand(IOCTL_CHANGER_ELEMENT_STATUS, record, kElementStatusSize, record,
                        kElementStatusSize, &returned, nullptr)) {
        // Taken before the reports, which could change the last error.
        LONG error = static_cast<LONG>(GetLastError());
        needsInventory_ = 1;
        REPORT(error, ERR_ALL, "NT Error");
        REPORT(error, ERR_ALL, "element status");
        return error;
    }
    const BYTE flags = record[ELEMENT_RECORD_FLAGS];
    if (TraceOn(JUKEBOX_TRACE_ELEMENTS))
        REPORT(0, ERR_TRACE,
               "---> Full=%d ImportExport=%d Except=%d Access=%d ExportEnable=%d ImportEnable=%d",
               (flags & ELEMENT_FULL) != 0, (flags & ELEMENT_IMPORT_EXPORT_FLAG) != 0,
               (flags & ELEMENT_EXCEPT) != 0, (flags & ELEMENT_ACCESS) != 0,
               (flags & ELEMENT_EXPORT_ENABLE) != 0, (flags & ELEMENT_IMPORT_ENABLE) != 0);
    // Both conditions are needed: flags 0x09 (full, accessible) give 0, while 0x0D adds the
    // exception bit and gives 12575 even though access is set.
    if ((flags & ELEMENT_ACCESS) && !(flags & ELEMENT_EXCEPT)) return 0;
    needsInventory_ = 1;
    return HSM_ERROR_JUKEBOX_IN_ERROR;
}

// Builds the request from little-endian 16-bit addresses: transport, source, destination, then the
// turn-over bit. The transport is the one chosen when the changer was sized, so a move needs that
// to have been done.
LONG Jukebox::MoveMedium(WORD source, WORD destination, BOOL invert) {
    if (TraceOn(JUKEBOX_TRACE_ELEMENTS))
        REPORT(0, ERR_TRACE, "Moving %d (0x%x) to %d (0x%x)%s", source, source, destination,
               destination, invert ? ", flip" : "");
    BYTE input[MOVE_INPUT_BYTES] = {};
    PutLe16(input + 0, transportElement_);
    PutLe16(input + 2, source);
    PutLe16(input + 4, destination);
    input[6] = invert ? 0x01 : 0x00;
    DWORD returned = 0;
    if (!ChangerCommand(IOCTL_CHANGER_MOVE_MEDIUM, input, sizeof input, nullptr, 0, &returned,
                        nullptr)) {
        // After a failed move the cartridge may be in neither expected place, so the recorded
        // contents can no longer be relied on. The system error is not passed on; callers see only
        // 12575.
        needsInventory_ = 1;
        return HSM_ERROR_JUKEBOX_IN_ERROR;
    }
    ++HsmStatistics.HsmRobotMoves;
    return 0;
}

// The source's cartridge goes to the first destination, and the one already there goes to the
// second. invertFirst belongs to the cartridge coming from the source, invertSecond to the one
// being displaced. A successful exchange counts as one robot move, the fallback as two.
LONG Jukebox::ExchangeMedium(WORD source, WORD firstDestination, WORD secondDestination,
                             BOOL invertFirst, BOOL invertSecond) {
    if (canExchange_) {
        if (TraceOn(JUKEBOX_TRACE_ELEMENTS))
            REPORT(0, ERR_TRACE, "Exchanging %d (0x%x) to %d (0x%x)%s to %d (0x%x)%s", source,
                   source, firstDestination, firstDestination, invertFirst ? " <flip>" : "",
                   secondDestination, secondDestination, invertSecond ? " <flip>" : "");
        BYTE input[EXCHANGE_INPUT_BYTES] = {};
        PutLe16(input + 0, transportElement_);
        PutLe16(input + 2, source);
        PutLe16(input + 4, firstDestination);
        PutLe16(input + 6, secondDestination);
        input[8] = static_cast<BYTE>((invertFirst ? 0x01 : 0) | (invertSecond ? 0x02 : 0));
        DWORD returned = 0;
        if (ChangerCommand(IOCTL_CHANGER_EXCHANGE_MEDIUM, input, sizeof input, nullptr, 0,
                           &returned, nullptr)) {
            ++HsmStatistics.HsmRobotMoves;
            return 0;
        }
        const DWORD error = GetLastError();
        REPORT(static_cast<LONG>(error), ERR_TRACE,
               "Exchange command disabled for jukebox %s (status 0x%X)", name_,
               static_cast<unsigned>(error));
        // Any failure of the exchange clears the flag, so later calls go directly to the two moves
        // and do not wait through the retries again.
        canExchange_ = 0;
    }
    // The first destination's cartridge makes room, then the source's takes
    // its place.
    if (LONG status = MoveMedium(firstDestination, secondDestination, invertSecond)) return status;
    // Runs only when the first move succeeded. If this one fails, the first destination is left
    // without its old cartridge, which is by then in the second destination; MoveMedium has set
    // the inventory flag.
    return MoveMedium(source, firstDestination, invertFirst);
}

// False also stands for an element whose status could not be had or that is not accessible, so it
// does not prove that the element is empty. ElementStatus has then asked for an inventory.
bool Jukebox::IsElementFull(WORD element) {
    CriticalSectionGuard hold(LockSection());
    BYTE record[kElementStatusSize];
    if (LONG status = ElementStatus(element, record)) {
        REPORT(status, ERR_ALL, "element full status");
        return false;
    }
    return (record[ELEMENT_RECORD_FLAGS] & ELEMENT_FULL) != 0;
}

// Sends only the lock state to the changer and leaves the stored front-panel policy alone. Unlike
// a failed move, a failure here does not call for an inventory, as no cartridge was to be moved.
LONG Jukebox::SecureFrontPanel(BOOL prevent) {
    CriticalSectionGuard hold(LockSection());
    BYTE input[MEDIA_REMOVAL_INPUT_BYTES] = {};
    PutLe32(input, prevent ? 1 : 0);
    DWORD returned = 0;
    if (!ChangerCommand(IOCTL_CHANGER_MEDIA_REMOVAL, input, sizeof input, nullptr, 0, &returned,
                        nullptr)) {
        LONG error = static_cast<LONG>(GetLastError());
        REPORT(error, ERR_ALL, "Securing Jukebox");
        REPORT(error, ERR_ALL, "NT Error");
        return error;
    }
    return 0;
}

// Asks for the inquiry data of the adapter's units and picks out the jukebox's own by its target
// id. The buffer must hold INQUIRY_BYTES and is written only on success.
LONG Jukebox::GetInquiryData(BYTE* buffer) {
    BYTE reply[PORT_INQUIRY_REPLY_BYTES] = {};
    DWORD returned = 0;
    // This status stands when the command works but the reply is too short, lists no bus or has no
    // unit with the jukebox's target id.
    LONG status = HSM_ERROR_JUKEBOX_IN_ERROR;
    if (!ChangerCommand(IOCTL_SCSI_GET_INQUIRY_DATA, nullptr, 0, reply, sizeof reply, &returned,
                        nullptr)) {
        status = static_cast<LONG>(GetLastError());
        REPORT(status, ERR_ALL, "NT Error");
    } else if (returned > offsetof(SCSI_ADAPTER_BUS_INFO, BusData) + sizeof(SCSI_BUS_DATA) &&
               reply[offsetof(SCSI_ADAPTER_BUS_INFO, NumberOfBuses)] > 0) {
        // The units of the first bus, chained by their offsets; a chain
        // cannot hold more units than fit in the reply.
        DWORD at = GetLe32(reply + offsetof(SCSI_ADAPTER_BUS_INFO, BusData) +
                            offsetof(SCSI_BUS_DATA, InquiryDataOffset));
        for (DWORD hops = 0; at != 0 && hops < PORT_INQUIRY_REPLY_BYTES / kInquiryRecordHeader &&
                             at + kInquiryRecordHeader <= returned;
             ++hops) {
            const BYTE* unit = reply + at;
            if (unit[offsetof(SCSI_INQUIRY_DATA, TargetId)] == targetId_) {
                const DWORD length = GetLe32(unit + offsetof(SCSI_INQUIRY_DATA, InquiryDataLength));
                // Cleared first so that shorter inquiry data ends in zeros: with a length of 36,
                // bytes 36 to 95 stay zero.
                std::memset(buffer, 0, INQUIRY_BYTES);
                DWORD copy = length < INQUIRY_BYTES ? length : INQUIRY_BYTES;
                // The length comes from the reply, so the copy is also cut to the bytes actually
                // returned. The loop condition guarantees that the record header lies within them,
                // which keeps the subtraction from going below zero.
                if (at + kInquiryRecordHeader + copy > returned)
                    copy = returned - at - static_cast<DWORD>(kInquiryRecordHeader);
                std::memcpy(buffer, unit + kInquiryRecordHeader, copy);
                return 0;
            }
            // Offsets count from the start of the reply, not from this unit; zero ends the chain.
            at = GetLe32(unit + offsetof(SCSI_INQUIRY_DATA, NextInquiryDataOffset));
        }
    }
    REPORT(status, ERR_ALL, "Unable to get inquiry info for jukebox %s", name_);
    return status;
}
