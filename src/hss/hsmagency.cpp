/*
 * Gives agents that administer cartridges and volumes their way to a drive and to exclusive use of
 * a volume. SetSpec comes first: it makes the crowd and the request table that the later calls
 * read, and refuses bad names before any work starts. During the work, AcquireDrive blocks until
 * the crowd has a drive, while AcquireVolume and ReleaseVolume bracket the administration of a
 * volume. Finish then publishes the outcome in the progress table.
 */
#include "hss/hsmagency.h"

#include <cstring>

#include <new>
#include "hss/crowd.h"
#include "hss/volume.h"
#include "platform/errors.h"
#include "platform/sync.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/tqerror.h"

namespace {
constexpr const char* MODULE = "hsmagency";

#define REPORT(status, flags, ...) \
    ErrorPrintf(ErrorThreadRecord(), (status), (flags), 0, MODULE, __LINE__, __VA_ARGS__)

// The request columns that carry names.
constexpr const char* kNameColumns[] = {
    "VolsetName",     "VolName",        "JukeboxName",   "Side1VolName",     "Side2VolName",
    "Side1LabelName", "Side2LabelName", "BackupVolName", "BackupVolsetName",
};
}  // namespace

bool IsRequestName(const char* name) {
    if (name == nullptr) return false;
    size_t length = std::strlen(name);
    if (length == 0 || length > 32) return false;
    for (const char* p = name; *p; ++p) {
        // The cast keeps bytes from 0x80 up out of the control range: as a signed char, 0xE9 would
        // be negative and fail the < 0x20 test. "A\tB" is refused, since TAB is 0x09.
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F || c == '\\' || c == '/') return false;
    }
    return true;
}

HsmAgency::HsmAgency(WORD type, DWORD canDo) : CrowdAgent(type, canDo) {}

HsmAgency::~HsmAgency() {
    if (crowd_ != nullptr && crowd_->GetDrive() != nullptr)
        HssFatal(HSM_ERROR_ASSERT_FAILED, "this guy still own drive", MODULE, __LINE__);
    delete crowd_;
    delete request_;
}

DWORD HsmAgency::CreateCrowd(Volume* volume) {
    if (crowd_ != nullptr)
        HssFatal(HSM_ERROR_ASSERT_FAILED, "there is crowd object", MODULE, __LINE__);
    crowd_ = new (std::nothrow) SyncCrowd(this, volume);
    return crowd_ == nullptr ? TQ_ERROR_NO_MEMORY : 0;
}

DWORD HsmAgency::SetSpec(const char* request, DWORD& runMode) {
    CriticalSectionGuard hold(LockSection());
    // Tested under the lock, so the request table is not replaced while work is reading it.
    if (IsBusy()) return TQ_ERROR_UNAVAILABLE;
    if (crowd_ == nullptr) {
        if (DWORD status = CreateCrowd(nullptr)) return status;
    }
    // Crowd and table are tested separately: if this allocation fails, the next call keeps the
    // crowd and tries only the table again.
    if (request_ == nullptr) {
        request_ = new (std::nothrow) PropertyTable();
        if (request_ == nullptr) return TQ_ERROR_NO_MEMORY;
    }
    // A null request keeps the table of the previous call, or the new empty one.
    if (request != nullptr) {
        if (DWORD status = request_->Parse(request)) return status;
        // Names become progress cells, criteria and volume names: refused
        // here, before anything moves.
        for (DWORD row = 1; row <= RequestRows(); ++row)
            for (const char* column : kNameColumns) {
                const char* name = request_->GetValue(column, row);
                if (name != nullptr && !IsRequestName(name)) return HSM_ERROR_BAD_INPUT;
            }
    }
    runMode = RequestNumber("Wait", 1) != 0 ? 0 : AGENT_RUN_OWN_THREAD;
    return 0;
}

DWORD HsmAgency::Cast(DWORD kind, void*& result) {
    result = kind == HSM_AGENCY_CAST ? this : nullptr;
    return kind == HSM_AGENCY_CAST ? 0 : HSM_ERROR_GENERAL;
}

Device* HsmAgency::GetDrive() const {
    return crowd_ == nullptr ? nullptr : crowd_->GetDrive();
}

void HsmAgency::ReturnDrive() {
    if (crowd_ == nullptr) return;
    // In other states nothing is returned, which is why AcquireDrive checks GetDrive again
    // afterwards.
    DWORD state = crowd_->GetState();
    if (state == CROWD_RUNNING || state == CROWD_STOPPING) crowd_->ReturnDrive();
}

DWORD HsmAgency::AcquireDrive(Migrator* migrator, DWORD priority, BOOL writing) {
    CriticalSectionGuard hold(LockSection());
    if (crowd_ == nullptr || migrator == nullptr) return HSM_ERROR_GENERAL;
    ReturnDrive();
    if (crowd_->GetDrive() != nullptr)
        HssFatal(HSM_ERROR_ASSERT_FAILED, "crowd still has a drive", MODULE, __LINE__);
    HANDLE running = crowd_->RequestDrive(migrator, priority, writing);
    if (running == INVALID_HANDLE_VALUE || running == nullptr) return HSM_ERROR_GENERAL;
    // Without a time limit only WAIT_FAILED counts as failure. The error is read before REPORT,
    // whose own calls could overwrite it.
    if (WaitForSingleObject(running, INFINITE) == WAIT_FAILED) {
        DWORD error = GetLastError();
        REPORT(static_cast<LONG>(error), ERR_ALL, "NT Error");
        return error;
    }
    return 0;
}

DWORD HsmAgency::AcquireVolume(CrowdAgent& agent, Volume* volume, LONG cancelCode,
                               Agent** previous) {
    // Cleared before the first return, so a caller never reads a stale holder.
    if (previous != nullptr) *previous = nullptr;
    if (volume == nullptr) return HSM_ERROR_GENERAL;
    CriticalSectionGuard hold(agent.LockSection());
    if (LONG status = volume->GrabExclusiveAgent(&agent, previous))
        return static_cast<DWORD>(status);
    // The claim comes before the mode change and is resigned if that fails, so a failed call
    // leaves no claim behind.
    if (LONG status = volume->SetModes(VOLUME_MODE_OFF, VOLUME_MODE_OFF, VOLUME_WAIT_FOREVER)) {
        volume->ResignExclusiveAgent(&agent);
        return static_cast<DWORD>(status);
    }
    if (cancelCode != 0) {
        // The outcome is only reported; the volume stays acquired either way.
        LONG status = volume->CancelPassports(cancelCode);
        REPORT(status, ERR_TRACE, "Fire INS Agent");
    }
    return 0;
}

DWORD HsmAgency::ReleaseVolume(CrowdAgent& agent, Volume* volume, DWORD mode) {
    if (volume == nullptr) return 0;
    CriticalSectionGuard hold(agent.LockSection());
    LONG status = volume->SetModes(mode, mode, VOLUME_WAIT_FOREVER);
    // Resigns even when the modes could not be set; otherwise the volume would stay claimed after
    // the work.
    volume->ResignExclusiveAgent(&agent);
    REPORT(status, ERR_TRACE, "Agent release volume");
    return static_cast<DWORD>(status);
}

const char* HsmAgency::RequestText(const char* column, DWORD row) const {
    return request_ == nullptr ? nullptr : request_->GetValue(column, row);
}

LONG HsmAgency::RequestNumber(const char* column, DWORD row) const {
    return request_ == nullptr ? 0 : request_->GetNumber(column, row);
}

DWORD HsmAgency::RequestRows() const {
    if (request_ == nullptr) return 0;
    DWORD rows = request_->GetRowCount();
    // The names row is not counted: 4 rows give 3. The zero test keeps 0 - 1 from wrapping to
    // 4294967295.
    return rows == 0 ? 0 : rows - 1;
}

void HsmAgency::EchoRequest(const char* column, DWORD row) {
    if (const char* text = RequestText(column, row)) Progress(column, text, row);
}

void HsmAgency::Finish(DWORD status, DWORD row) {
    // Status goes in before State, so whoever sees the final State finds its Status already there.
    // Status 12545 gives State 4.
    Progress("Status", static_cast<LONG>(status), row);
    Progress("State", status == 0 ? HSM_PROGRESS_DONE : HSM_PROGRESS_FAILED, row);
}
