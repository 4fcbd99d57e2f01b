#include "platform/scsiport_iscsi.h"

#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/errors.h"

namespace {

// The target's sense bytes as it sent them (libiscsi leaves them, behind
// their two-byte length, in the data-in buffer): a tape's filemark, end of
// medium, incorrect length and residue live beyond key and codes. Sense in
// descriptor form is given in the fixed form the drivers read.
void KeepSense(const scsi_task* task, UCHAR* sense) {
    const int size = task->datain.size;
    const unsigned char* raw = task->datain.data;
    const int length = size >= 2 && raw ? (raw[0] << 8 | raw[1]) : 0;
    const UCHAR format = length > 0 ? (raw[2] & 0x7F) : 0;
    if ((format == 0x70 || format == 0x71) && length <= size - 2) {
        std::memcpy(sense, raw + 2, std::min<int>(length, SENSE_BUFFER_SIZE));
        return;
    }
    sense[0] = 0x70;
    sense[2] = UCHAR(task->sense.key & 0x0F);
    sense[7] = 10;
    sense[12] = UCHAR(task->sense.ascq >> 8);
    sense[13] = UCHAR(task->sense.ascq);
}

class IscsiBackend : public ScsiBackend {
  public:
    IscsiBackend(iscsi_context* context, int lun) : context_(context), lun_(lun) {}
    ~IscsiBackend() override {
        iscsi_logout_sync(context_);
        iscsi_destroy_context(context_);
    }

    bool Start() {
        UCHAR cdb[6] = {0x12, 0, 0, 0, 96, 0};
        std::vector<UCHAR> data(96, 0);
        const ScsiOutcome o = Execute({}, cdb, 6, ScsiDirection::In, data.data(), 96, 30);
        if (o.srbStatus != SRB_STATUS_SUCCESS || o.transferred < 36) return false;
        data.resize(o.transferred);
        unit_.inquiry = data;
        return true;
    }

    std::vector<ScsiUnit> Units() override { return {unit_}; }

    ScsiOutcome Execute(const ScsiUnitAddress&, const UCHAR* cdb, UCHAR cdbLength,
                        ScsiDirection direction, UCHAR* data, ULONG length,
                        ULONG timeoutSeconds) override {
        std::lock_guard<std::mutex> hold(lock_);
        ScsiOutcome outcome;
        const int xfer = direction == ScsiDirection::In    ? SCSI_XFER_READ
                         : direction == ScsiDirection::Out ? SCSI_XFER_WRITE
                                                           : SCSI_XFER_NONE;
        scsi_task* task = scsi_create_task(cdbLength, const_cast<UCHAR*>(cdb), xfer,
                                           direction == ScsiDirection::None ? 0 : int(length));
        if (!task) {
            outcome.srbStatus = SRB_STATUS_ERROR;
            return outcome;
        }
        iscsi_set_timeout(context_, int(std::min<ULONG>(timeoutSeconds, 3600)));
        iscsi_data out{length, data};
        scsi_task* done = iscsi_scsi_command_sync(context_, lun_, task,
                                                  direction == ScsiDirection::Out ? &out : nullptr);
        if (!done) {
            // The session is gone: the unit no longer answers selection.
            std::fprintf(stderr, "iscsi: %s\n", iscsi_get_error(context_));
            scsi_free_scsi_task(task);
            outcome.srbStatus = SRB_STATUS_SELECTION_TIMEOUT;
            return outcome;
        }
        switch (task->status) {
            case SCSI_STATUS_GOOD:
                if (direction == ScsiDirection::In) {
                    const ULONG n = std::min<ULONG>(length, ULONG(std::max(task->datain.size, 0)));
                    if (n) std::memcpy(data, task->datain.data, n);
                    outcome.transferred = n;
                } else if (direction == ScsiDirection::Out) {
                    outcome.transferred = length;
                }
                break;
            case SCSI_STATUS_CHECK_CONDITION:
                outcome.srbStatus = SRB_STATUS_ERROR;
                outcome.scsiStatus = SCSISTAT_CHECK_CONDITION;
                outcome.senseValid = true;
                KeepSense(task, outcome.sense);
                break;
            case SCSI_STATUS_BUSY:
            case SCSI_STATUS_TASK_SET_FULL:
                outcome.srbStatus = SRB_STATUS_ERROR;
                outcome.scsiStatus = SCSISTAT_BUSY;
                break;
            case SCSI_STATUS_RESERVATION_CONFLICT:
                outcome.srbStatus = SRB_STATUS_ERROR;
                outcome.scsiStatus = SCSISTAT_RESERVATION_CONFLICT;
                break;
            case SCSI_STATUS_TIMEOUT:
                outcome.srbStatus = SRB_STATUS_TIMEOUT;
                break;
            case SCSI_STATUS_CANCELLED:
                outcome.srbStatus = SRB_STATUS_ABORTED;
                break;
            default:
                outcome.srbStatus = SRB_STATUS_ERROR;
                break;
        }
        scsi_free_scsi_task(task);
        return outcome;
    }

  private:
    std::mutex lock_;
    iscsi_context* context_;
    int lun_;
    ScsiUnit unit_;
};

}  // namespace

std::shared_ptr<ScsiBackend> MakeIscsiBackend(const std::string& url, DWORD* error,
                                              const char* initiator) {
    *error = ERROR_SUCCESS;
    iscsi_context* context = iscsi_create_context(initiator);
    if (!context) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    iscsi_url* parsed = iscsi_parse_full_url(context, url.c_str());
    if (!parsed) {
        std::fprintf(stderr, "iscsi: %s\n", iscsi_get_error(context));
        iscsi_destroy_context(context);
        *error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    iscsi_set_targetname(context, parsed->target);
    iscsi_set_session_type(context, ISCSI_SESSION_NORMAL);
    iscsi_set_header_digest(context, ISCSI_HEADER_DIGEST_NONE_CRC32C);
    const int lun = parsed->lun;
    const bool connected = iscsi_full_connect_sync(context, parsed->portal, lun) == 0;
    iscsi_destroy_url(parsed);
    if (!connected) {
        std::fprintf(stderr, "iscsi: %s\n", iscsi_get_error(context));
        iscsi_destroy_context(context);
        *error = ERROR_NOT_READY;
        return nullptr;
    }
    auto backend = std::make_shared<IscsiBackend>(context, lun);
    if (!backend->Start()) {
        *error = ERROR_NOT_READY;
        return nullptr;
    }
    return backend;
}
