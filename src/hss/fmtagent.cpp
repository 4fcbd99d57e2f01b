/*
 * Runs two drive tasks: formatting a cartridge that waits in a jukebox's mailslot, and having
 * jukeboxes inventoried. The format path borrows a drive, loads the cartridge, probes or formats
 * it, then undoes those steps in reverse. The inventory path takes an optional request table,
 * picks the cabinets it names, hands each jukebox an event and waits until the accepted requests
 * have signalled. Both tasks run under the agent's lock and report their progress through the base
 * classes.
 */
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "hss/cabinet.h"
#include "hss/device.h"
#include "hss/driveagents.h"
#include "hss/jukebox.h"
#include "platform/crt.h"
#include "platform/errors.h"
#include "platform/sync.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/llist.h"
#include "tqmisc/tqerror.h"

namespace {
constexpr const char* MODULE = "fmtagent";

#define REPORT(status, flags, ...) \
    ErrorPrintf(ErrorThreadRecord(), (status), (flags), 0, MODULE, __LINE__, __VA_ARGS__)

// 253 reads the media state and only reports the resulting step as "Flag"; 255 reads it and
// formats with that step.
constexpr LONG FLAG_PROBE = 253;
constexpr LONG FLAG_AS_NEEDED = 255;

const char* LabelOrSerial(const char* label) {
    return label ? label : DEVICE_LABEL_FROM_SERIAL;
}
}  // namespace

// ---- Format ----

FormatAgent::FormatAgent() : HsmAgency(103, AGENT_CAN_REMOVE) {}

DWORD FormatAgent::DoWork() {
    CriticalSectionGuard hold(LockSection());
    Progress("State", HSM_PROGRESS_WORKING);
    DWORD status = Format();
    Finish(status);
    return status;
}

// Past AcquireDrive there must be a single way out, through ReturnDrive, so errors from there on
// are carried in status instead of returned. Flag is the one request value checked only after the
// load; a bad one still goes through the eject.
DWORD FormatAgent::Format() {
    if (!HasRequest()) return HSM_AGENT_BAD_REQUEST;
    const LONG slotNum = RequestNumber("SlotNum", 1);
    if (slotNum != 0 && slotNum != -1) return HSM_ERROR_GENERAL;
    const LONG target = RequestNumber("Target", 1);
    const LONG flag = RequestNumber("Flag", 1);
    const char* label1 = RequestText("Side1LabelName", 1);
    const char* label2 = RequestText("Side2LabelName", 1);
    const char* fs = RequestText("FileSys", 1) ? RequestText("FileSys", 1) : "FAT";
    // The name reaches the formatter: only the file systems it knows.
    bool knownFs = false;
    for (const char* f : FORMAT_FILE_SYSTEMS) knownFs = knownFs || _stricmp(fs, f) == 0;
    if (!knownFs) return TQ_ERROR_INVALID_ARGUMENT;
    Jukebox* jukebox = FindJukeboxDevice(RequestText("JukeboxName", 1));
    if (jukebox == nullptr) return HSM_ERROR_GENERAL;

    if (DWORD status = AcquireDrive(jukebox->GetMigrator(), HSM_AGENT_PRIORITY, TRUE))
        return status;
    Device* drive = GetDrive();
    if (drive == nullptr) HssFatal(HSM_ERROR_ASSERT_FAILED, "not found drive", MODULE, __LINE__);
    WORD slot = JUKEBOX_NONE;
    LONG status = jukebox->MoveCartridge(CARTRIDGE_LOAD_FROM_MAILSLOT, drive, &slot);
    if (status == 0) {
        // The step comes from GetMediaState for 253 and 255 and straight from the request for 1 to
        // 4: flag 3 formats with step 3, flag 7 is refused.
        DWORD step = 0;
        if (flag == FLAG_PROBE || flag == FLAG_AS_NEEDED) {
            status = Device::GetMediaState(drive->GetName(), fs, LabelOrSerial(label1), &step);
            if (status == 0 && flag == FLAG_PROBE) Progress("Flag", static_cast<LONG>(step));
        } else if (flag >= 1 && flag <= 4) {
            step = static_cast<DWORD>(flag);
        } else {
            status = TQ_ERROR_INVALID_ARGUMENT;
        }
        if (status == 0 && flag != FLAG_PROBE) {
            status = Device::Format(drive->GetName(), step, TRUE, fs, LabelOrSerial(label1));
            if (status == 0 && target == 2) {
                // The turns work on a copy, so the slot filled in by the load reaches the eject
                // unchanged.
                WORD s = slot;
                status = jukebox->MoveCartridge(CARTRIDGE_TURN_OVER, drive, &s);
                if (status == 0) {
                    status =
                        Device::Format(drive->GetName(), step, TRUE, fs, LabelOrSerial(label2));
                    // Back as it came in; a failed last turn changes nothing done.
                    if (LONG back = jukebox->MoveCartridge(CARTRIDGE_TURN_OVER, drive, &s))
                        REPORT(back, ERR_ALL, "Format agent: cartridge not turned back");
                }
            }
        }
        // The eject follows a probe, a success and a failure alike. Its own failure is only
        // reported, so the caller still learns how the formatting went.
        if (LONG back = jukebox->MoveCartridge(CARTRIDGE_EJECT_DRIVE, drive, &slot))
            REPORT(back, ERR_ALL, "Format agent: cartridge not returned to the mailslot");
    }
    ReturnDrive();
    return static_cast<DWORD>(status);
}

// ---- Inventory ----

InventoryAgent::InventoryAgent() : CrowdAgent(105, AGENT_CAN_REMOVE) {}

InventoryAgent::~InventoryAgent() {
    delete request_;
}

// Unless the request has a nonzero Wait in row 1, the agent runs on its own thread. Names are
// checked here for form only; whether a cabinet has that name is found out in Inventory.
DWORD InventoryAgent::SetSpec(const char* request, DWORD& runMode) {
    CriticalSectionGuard hold(LockSection());
    if (specified_ || GetState() != AGENT_CREATED) return TQ_ERROR_UNAVAILABLE;
    runMode = AGENT_RUN_OWN_THREAD;
    if (request != nullptr && *request != '\0') {
        request_ = new (std::nothrow) PropertyTable();
        if (request_ == nullptr) return TQ_ERROR_NO_MEMORY;
        if (DWORD status = request_->Parse(request)) return status;
        const DWORD rows = request_->GetRowCount();
        // Row 0 holds the column names, so a row count of 3 means values in rows 1 and 2.
        for (DWORD r = 1; r < rows; ++r) {
            const char* name = request_->GetValue("JukeboxName", r);
            if (name != nullptr && !IsRequestName(name)) return HSM_ERROR_BAD_INPUT;
        }
        if (request_->GetNumber("Wait", 1) != 0) runMode = 0;
    }
    specified_ = true;
    return 0;
}

DWORD InventoryAgent::DoWork() {
    CriticalSectionGuard hold(LockSection());
    DWORD status = Inventory();
    // A refused request shows in its row; only the task's own failure here.
    if (status != 0) SetNumberProperty("Status", static_cast<LONG>(status), 1);
    return status;
}

DWORD InventoryAgent::Inventory() {
    // The cabinets, in list order, by name.
    std::vector<Cabinet*> cabinets;
    {
        // The pointers are copied so that the list's lock is not held during the long wait for the
        // jukeboxes.
        llist& list = CabinetList();
        CriticalSectionGuard hold(list.LockSection());
        for (llistNode* n = list.First(); n; n = n->Next())
            cabinets.push_back(static_cast<Cabinet*>(n->GetElement(&list)));
    }
    if (cabinets.empty()) return 0;
    std::vector<Cabinet*> chosen;
    // No request means every cabinet; a request whose first row names no
    // jukebox (a header alone) is refused.
    const DWORD rows = request_ ? request_->GetRowCount() : 0;
    if (request_ == nullptr) {
        chosen = cabinets;
    } else {
        if (request_->GetValue("JukeboxName", 1) == nullptr) return HSM_AGENT_BAD_REQUEST;
        for (DWORD r = 1; r < rows; ++r) {
            const char* name = request_->GetValue("JukeboxName", r);
            Cabinet* found = nullptr;
            for (Cabinet* c : cabinets)
                if (name != nullptr && _stricmp(c->GetName(), name) == 0) found = c;
            // The first name without a cabinet ends the selection with no error: of A, X, B with X
            // unknown, only A is inventoried.
            if (found == nullptr) break;
            chosen.push_back(found);
        }
    }
    // waits holds the events of accepted requests, made holds every event created, for closing. If
    // the second of three jukeboxes refuses, the third reuses its event: three rows, but two
    // events in each list.
    std::vector<HANDLE> waits;
    std::vector<HANDLE> made;
    HANDLE spare = nullptr;
    DWORD row = 0;
    for (Cabinet* cabinet : chosen) {
        ++row;
        Jukebox* jukebox = FindJukeboxDevice(cabinet->GetName());
        SetNumberProperty("State", HSM_PROGRESS_WORKING, row);
        SetProperty("JukeboxName", cabinet->GetName(), row);
        // An event a refused request did not use serves the next one.
        if (spare == nullptr) {
            // Manual-reset, so an event signalled early stays signalled until its batch is waited
            // for.
            spare = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            if (spare == nullptr)
                HssFatal(static_cast<LONG>(GetLastError()), "NT Error", MODULE, __LINE__);
            made.push_back(spare);
        }
        // A missing jukebox or a refused request costs only its own row; the loop goes on to the
        // next cabinet.
        LONG status = jukebox ? jukebox->RequestInventory(spare) : HSM_ERROR_GENERAL;
        SetNumberProperty("Status", status, row);
        if (status == 0) {
            waits.push_back(spare);
            spare = nullptr;
        }
    }
    // WaitForMultipleObjects takes at most 64 at once.
    for (size_t i = 0; i < waits.size(); i += 64) {
        DWORD n = static_cast<DWORD>(std::min<size_t>(64, waits.size() - i));
        if (WaitForMultipleObjects(n, waits.data() + i, TRUE, INFINITE) == WAIT_FAILED)
            HssFatal(static_cast<LONG>(GetLastError()), "NT Error", MODULE, __LINE__);
    }
    for (HANDLE h : made)
        if (!CloseHandle(h))
            HssFatal(static_cast<LONG>(GetLastError()), "NT Error", MODULE, __LINE__);
    // Counting down turns row 1 to done last, and the unsigned counter stops at 0 without
    // wrapping.
    for (DWORD r = row; r >= 1; --r) SetNumberProperty("State", HSM_PROGRESS_DONE, r);
    return 0;
}
