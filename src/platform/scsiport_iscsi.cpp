#include "platform/scsiport_iscsi.h"

#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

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

using Clock = std::chrono::steady_clock;

// How long a login, and a logout, may take before the target counts as gone.
constexpr auto kLoginTime = std::chrono::seconds(10);
constexpr auto kLogoutTime = std::chrono::seconds(2);
// A request that states no time of its own, and the longest any may wait.
constexpr ULONG kUnstatedSeconds = 60;
constexpr ULONG kLongestSeconds = 3600;
// The longest a wait on the socket lasts before the deadline is looked at.
constexpr int kPollSliceMs = 1000;

// What one asynchronous libiscsi call came to, as its callback tells it.
struct Pending {
    bool finished = false;
    int status = 0;
};

void Finished(iscsi_context*, int status, void*, void* privateData) {
    auto* pending = static_cast<Pending*>(privateData);
    pending->status = status;
    pending->finished = true;
}

enum class Wait { kFinished, kTimedOut, kLost };

// Runs the session until the call finishes, its deadline passes or the
// connection is lost. The session is never reconnected behind the caller's
// back (the context is made without automatic reconnect), so a dead target
// cannot keep this loop turning: a hang-up or an error the session does not
// recover from ends it.
Wait Drive(iscsi_context* context, const Pending& pending, Clock::time_point deadline) {
    while (!pending.finished) {
        const auto now = Clock::now();
        if (now >= deadline) return Wait::kTimedOut;
        pollfd p = {iscsi_get_fd(context), short(iscsi_which_events(context)), 0};
        if (p.fd < 0) return Wait::kLost;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        const int ready = poll(&p, 1, int(std::min<long long>(left, kPollSliceMs)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return Wait::kLost;
        }
        const short revents = ready > 0 ? p.revents : 0;
        if (iscsi_service(context, revents) < 0)
            return pending.finished ? Wait::kFinished : Wait::kLost;
        if (!pending.finished && (revents & (POLLHUP | POLLERR | POLLNVAL))) return Wait::kLost;
    }
    return Wait::kFinished;
}

class IscsiBackend : public ScsiBackend {
  public:
    IscsiBackend(std::string initiator, std::string portal, std::string target, int lun)
        : initiator_(std::move(initiator)),
          portal_(std::move(portal)),
          target_(std::move(target)),
          lun_(lun) {}
    ~IscsiBackend() override { Drop(true); }

    // Logs in and reads the unit's inquiry data. ERROR_NOT_READY when the
    // target cannot be logged in to or does not answer.
    DWORD Start() {
        {
            std::lock_guard<std::timed_mutex> hold(lock_);
            if (!Connect(Clock::now() + kLoginTime)) return ERROR_NOT_READY;
        }
        UCHAR cdb[6] = {0x12, 0, 0, 0, 96, 0};
        std::vector<UCHAR> data(96, 0);
        const ScsiOutcome o = Execute({}, cdb, 6, ScsiDirection::In, data.data(), 96, 30);
        if (o.srbStatus != SRB_STATUS_SUCCESS || o.transferred < 36) return ERROR_NOT_READY;
        data.resize(o.transferred);
        unit_.inquiry = data;
        return ERROR_SUCCESS;
    }

    std::vector<ScsiUnit> Units() override { return {unit_}; }

    // Every request ends within its time (the queue behind another request
    // counted in it): a target that answers nothing in time fails it with a
    // timeout, one that cannot be reached or is lost meanwhile as a unit
    // that does not answer selection. Either way the session is dropped, and
    // the next request logs in again.
    ScsiOutcome Execute(const ScsiUnitAddress&, const UCHAR* cdb, UCHAR cdbLength,
                        ScsiDirection direction, UCHAR* data, ULONG length,
                        ULONG timeoutSeconds) override {
        const ULONG seconds =
            timeoutSeconds == 0 ? kUnstatedSeconds : std::min(timeoutSeconds, kLongestSeconds);
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        ScsiOutcome outcome;
        std::unique_lock<std::timed_mutex> hold(lock_, std::defer_lock);
        if (!hold.try_lock_until(deadline)) {
            outcome.srbStatus = SRB_STATUS_TIMEOUT;
            return outcome;
        }
        if (!context_ && !Connect(std::min(deadline, Clock::now() + kLoginTime))) {
            outcome.srbStatus = SRB_STATUS_SELECTION_TIMEOUT;
            return outcome;
        }
        const int xfer = direction == ScsiDirection::In    ? SCSI_XFER_READ
                         : direction == ScsiDirection::Out ? SCSI_XFER_WRITE
                                                           : SCSI_XFER_NONE;
        scsi_task* task = scsi_create_task(cdbLength, const_cast<UCHAR*>(cdb), xfer,
                                           direction == ScsiDirection::None ? 0 : int(length));
        if (!task) {
            outcome.srbStatus = SRB_STATUS_ERROR;
            return outcome;
        }
        iscsi_data out{length, data};
        Pending pending;
        if (iscsi_scsi_command_async(context_, lun_, task, Finished,
                                     direction == ScsiDirection::Out ? &out : nullptr,
                                     &pending) != 0) {
            Report("cannot send the command", context_);
            Drop(false);
            scsi_free_scsi_task(task);
            outcome.srbStatus = SRB_STATUS_SELECTION_TIMEOUT;
            return outcome;
        }
        const Wait wait = Drive(context_, pending, deadline);
        // Nothing here cancels a task: the session cancels those it holds
        // when its connection goes.
        if (wait != Wait::kFinished || pending.status == SCSI_STATUS_ERROR ||
            pending.status == SCSI_STATUS_CANCELLED) {
            // The session goes before the task: it still refers to it.
            if (wait == Wait::kTimedOut)
                Report("the target did not answer in time");
            else
                Report("the connection to the target is lost", context_);
            Drop(false);
            scsi_free_scsi_task(task);
            outcome.srbStatus =
                wait == Wait::kTimedOut ? SRB_STATUS_TIMEOUT : SRB_STATUS_SELECTION_TIMEOUT;
            return outcome;
        }
        switch (pending.status) {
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
            default:
                outcome.srbStatus = SRB_STATUS_ERROR;
                break;
        }
        scsi_free_scsi_task(task);
        return outcome;
    }

  private:
    // A fresh session, logged in by the deadline; false (a line on stderr
    // saying why) when it is not.
    bool Connect(Clock::time_point deadline) {
        iscsi_context* context = iscsi_create_context(initiator_.c_str());
        if (!context) return false;
        iscsi_set_targetname(context, target_.c_str());
        iscsi_set_session_type(context, ISCSI_SESSION_NORMAL);
        iscsi_set_header_digest(context, ISCSI_HEADER_DIGEST_NONE_CRC32C);
        iscsi_set_noautoreconnect(context, 1);
        Pending pending;
        Wait wait = Wait::kLost;
        if (iscsi_full_connect_async(context, portal_.c_str(), lun_, Finished, &pending) == 0)
            wait = Drive(context, pending, deadline);
        if (wait != Wait::kFinished || pending.status != 0) {
            if (wait == Wait::kTimedOut)
                Report("no login in time");
            else
                Report("cannot log in", context);
            iscsi_destroy_context(context);
            return false;
        }
        context_ = context;
        return true;
    }

    // Ends the session: with a logout (bounded) when it is still sound.
    void Drop(bool logout) {
        if (!context_) return;
        if (logout) {
            Pending pending;
            if (iscsi_logout_async(context_, Finished, &pending) == 0)
                Drive(context_, pending, Clock::now() + kLogoutTime);
        }
        iscsi_destroy_context(context_);
        context_ = nullptr;
    }

    void Report(const char* what, iscsi_context* context = nullptr) {
        std::string why = context ? iscsi_get_error(context) : "";
        while (!why.empty() && std::isspace(static_cast<unsigned char>(why.back()))) why.pop_back();
        if (why.empty())
            std::fprintf(stderr, "iscsi: %s: %s\n", portal_.c_str(), what);
        else
            std::fprintf(stderr, "iscsi: %s: %s: %s\n", portal_.c_str(), what, why.c_str());
    }

    const std::string initiator_, portal_, target_;
    const int lun_;
    std::timed_mutex lock_;             // one request at a time
    iscsi_context* context_ = nullptr;  // null between sessions; Requires: lock_
    ScsiUnit unit_;
};

}  // namespace

std::shared_ptr<ScsiBackend> MakeIscsiBackend(const std::string& url, DWORD* error,
                                              const char* initiator) {
    *error = ERROR_SUCCESS;
    iscsi_context* parser = iscsi_create_context(initiator);
    if (!parser) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    iscsi_url* parsed = iscsi_parse_full_url(parser, url.c_str());
    if (!parsed) {
        std::fprintf(stderr, "iscsi: %s\n", iscsi_get_error(parser));
        iscsi_destroy_context(parser);
        *error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    auto backend =
        std::make_shared<IscsiBackend>(initiator, parsed->portal, parsed->target, parsed->lun);
    iscsi_destroy_url(parsed);
    iscsi_destroy_context(parser);
    *error = backend->Start();
    if (*error != ERROR_SUCCESS) return nullptr;
    return backend;
}
