// The SCSI request engine: sends request blocks to the port, interprets
// failures into NT statuses with a retry decision, retries, releases frozen
// queues and writes error-log entries.
#include <cstring>

#include "changer/changer.h"

namespace {

// Counts retries, not sends: with the first attempt, a request goes to the port at most five
// times, whether it is waited for or left pending.
constexpr int kMaxRetries = 4;
constexpr LONGLONG kNotReadyPause = -20'000'000;  // 2 s, relative, in 100 ns

// Completes a request block whose CDB the caller has already filled. The unit number is ORed into
// the top three bits of CDB byte 1, so Lun 2 adds 0x40; those bits must be clear beforehand, or
// the old and new numbers mix.
void FillAddress(CHANGER_EXTENSION* ext, SCSI_REQUEST_BLOCK* srb) {
    srb->Length = sizeof(SCSI_REQUEST_BLOCK);
    srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb->PathId = ext->PathId;
    srb->TargetId = ext->TargetId;
    srb->Lun = ext->Lun;
    srb->SenseInfoBufferLength = SENSE_BUFFER_SIZE;
    srb->Cdb[1] |= static_cast<UCHAR>(ext->Lun << 5);
}

// Waits for a request built with an event when the port left it pending.
NTSTATUS CallAndWait(DEVICE_OBJECT* port, IRP* irp, KEVENT* event, IO_STATUS_BLOCK* iosb) {
    // The event must be the one the IRP was built with, since completion signals it. The wait has
    // no time limit, so on return the port is done with the request, and callers may keep the
    // event, status block and SRB on their stacks.
    NTSTATUS status = IoCallDriver(port, irp);
    if (status == STATUS_PENDING) KeWaitForSingleObject(event, Executive, KernelMode, 0, nullptr);
    // The I/O manager has filled the status block either way.
    (void)status;
    return iosb->Status;
}

// Keeps the SRB in pool rather than on the stack, because ScsiReleaseQueue returns without waiting
// for the port. ScsiReleaseDone frees the whole block.
struct ReleaseRecord {
    DEVICE_OBJECT* device;
    SCSI_REQUEST_BLOCK srb;
};

// Frees the record and the IRP that ScsiReleaseQueue allocated. The returned status stops the I/O
// manager from processing the IRP further, which it must not do once the IRP is freed.
NTSTATUS ScsiReleaseDone(DEVICE_OBJECT*, IRP* irp, PVOID context) {
    ExFreePool(context);
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The verdict on one failed request: the status to report, whether another attempt may help, and
// what to log. errorCode matters only when uniqueValue is not zero.
struct Interpretation {
    NTSTATUS status;
    bool retry;
    ULONG uniqueValue;  // 0: no error-log entry
    NTSTATUS errorCode;
};

constexpr NTSTATUS IO_ERR_SEEK_ERROR = NtStatus(0xC0040006);
constexpr NTSTATUS IO_ERR_BAD_BLOCK = NtStatus(0xC0040007);
constexpr NTSTATUS IO_ERR_CONTROLLER_ERROR = NtStatus(0xC004000B);
constexpr NTSTATUS IO_ERR_NOT_READY = NtStatus(0xC004000F);

// Maps sense data to a verdict by sense key, refined by the additional code in byte 12 and its
// qualifier in byte 13. The caller must have zeroed those two bytes if the device did not supply
// them, as they are read here without a length check.
Interpretation FromSense(const UCHAR* sense) {
    const UCHAR key = SenseKey(sense);
    const bool ili = SenseIncorrectLength(sense);
    const UCHAR asc = sense[12];
    const UCHAR ascq = sense[13];
    switch (key) {
        case 0x0:
            return ili ? Interpretation{STATUS_INVALID_BLOCK_LENGTH, false, 0, 0}
                       : Interpretation{STATUS_IO_DEVICE_ERROR, true, 0, 0};
        // The command counts as done, so the status is success and nothing is retried, yet a log
        // entry is still written. An incorrect length overrides the success.
        case 0x1: {
            NTSTATUS code = IO_ERR_CONTROLLER_ERROR;
            if (asc == 0x14 || asc == 0x15) code = IO_ERR_SEEK_ERROR;
            if (asc == 0x17 || asc == 0x18) code = STATUS_DEVICE_DATA_ERROR;
            return {ili ? STATUS_INVALID_BLOCK_LENGTH : STATUS_SUCCESS, false, 0x102, code};
        }
        case 0x2: {
            const bool noMedia = (asc == 0x04 && ascq == 0x03) || asc == 0x3A;
            // Final cases are not retried. Codes 04/03 and 3A report missing media; 04/04 is final
            // too but reports not ready. Any other pair, such as 04/01, reports not ready and is
            // retried.
            const bool final = (asc == 0x04 && (ascq == 0x03 || ascq == 0x04)) || asc == 0x3A;
            return {noMedia ? STATUS_NO_MEDIA_IN_DEVICE : STATUS_DEVICE_NOT_READY, !final, 0, 0};
        }
        case 0x3:
            return {STATUS_DEVICE_DATA_ERROR, false, 0x100, IO_ERR_BAD_BLOCK};
        case 0x4:
            return {STATUS_IO_DEVICE_ERROR, true, 0x101, IO_ERR_CONTROLLER_ERROR};
        case 0x5: {
            NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
            if (asc == 0x21) status = STATUS_NONEXISTENT_SECTOR;
            if (asc == 0x25) status = STATUS_NO_SUCH_DEVICE;
            // The listed codes reject the request itself, so sending it again would fail the same
            // way. An unlisted code, such as 0x26, keeps the general status and is retried.
            const bool final = asc == 0x20 || asc == 0x21 || asc == 0x24 || asc == 0x25 ||
                               asc == 0xA0 || asc == 0xA1 || asc == 0xA7;
            return {status, !final, 0, 0};
        }
        case 0x6:
            return {STATUS_IO_DEVICE_ERROR, true, 0, 0};
        case 0x7:
            return {STATUS_MEDIA_WRITE_PROTECTED, false, 0, 0};
        default:
            return {STATUS_IO_DEVICE_ERROR, true, 0, 0};
    }
}

// Used when there is no valid sense data, so the port's status code, stripped of its flag bits,
// decides. retryCount is the number of retries already made, 0 on the first failure.
Interpretation FromSrbStatus(UCHAR code, UCHAR scsiStatus, ULONG retryCount) {
    switch (code) {
        case SRB_STATUS_ABORTED:
        case SRB_STATUS_TIMEOUT:
        case SRB_STATUS_COMMAND_TIMEOUT:
            return {STATUS_IO_TIMEOUT, true, 0, 0};
        case SRB_STATUS_ERROR:
            // Reports not ready like sense key 2, but without valid sense data ScsiSendAndWait
            // does not pause before this retry.
            if (scsiStatus == SCSISTAT_BUSY) return {STATUS_DEVICE_NOT_READY, true, 0, 0};
            if (scsiStatus == SCSISTAT_RESERVATION_CONFLICT)
                return {STATUS_DEVICE_BUSY, false, 0, 0};
            return {STATUS_IO_DEVICE_ERROR, true, 0, 0};
        case SRB_STATUS_INVALID_REQUEST:
            return {STATUS_INVALID_DEVICE_REQUEST, false, 0, 0};
        case SRB_STATUS_INVALID_PATH_ID:
        case SRB_STATUS_NO_DEVICE:
        case SRB_STATUS_NO_HBA:
        case SRB_STATUS_INVALID_LUN:
        case SRB_STATUS_INVALID_TARGET_ID:
            return {STATUS_NO_SUCH_DEVICE, false, 0, 0};
        case SRB_STATUS_SELECTION_TIMEOUT:
            return {STATUS_DEVICE_NOT_CONNECTED, false, 0x104, IO_ERR_NOT_READY};
        case SRB_STATUS_BUS_RESET:
        case SRB_STATUS_PARITY_ERROR:
        case SRB_STATUS_UNEXPECTED_BUS_FREE:
        case SRB_STATUS_REQUEST_FLUSHED:
            return {STATUS_IO_DEVICE_ERROR, true, 0, 0};
        case SRB_STATUS_DATA_OVERRUN:
            return {STATUS_DATA_OVERRUN, false, 0, 0};
        case SRB_STATUS_PHASE_SEQUENCE_FAILURE:
            // Has a tighter limit than the general one: failures at counts 0 and 1 are retried and
            // the one at count 2 is final, so three such failures in a row end the request.
            return {STATUS_IO_DEVICE_ERROR, retryCount <= 1, 0, 0};
        default:
            return {STATUS_IO_DEVICE_ERROR, true, 0x103, IO_ERR_CONTROLLER_ERROR};
    }
}

// Eight bytes is the least that can be interpreted, because byte 7 holds the additional length
// from which ScsiInterpretFailure works out how much of the buffer is valid.
bool SenseValid(const SCSI_REQUEST_BLOCK* srb) {
    return (srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) && srb->SenseInfoBuffer &&
           srb->SenseInfoBufferLength >= 8;
}

}  // namespace

// Turns a failed SRB into a status and a retry decision, and logs it if the verdict asks for that.
// It only advises: the caller enforces the retry limit and does the resending. It may also zero
// sense bytes 12 and 13 in the caller's buffer, so later checks there see the trimmed data.
BOOLEAN ScsiInterpretFailure(DEVICE_OBJECT* device, SCSI_REQUEST_BLOCK* srb, UCHAR majorFunction,
                             ULONG ioControlCode, ULONG retryCount, NTSTATUS* status) {
    CHANGER_EXTENSION* ext = ChangerExtension(device);
    Interpretation row;
    if (SenseValid(srb)) {
        auto* sense = static_cast<UCHAR*>(srb->SenseInfoBuffer);
        // Byte 7 counts the bytes after the first eight. A value of 4 gives 12 valid bytes, so
        // both codes are cleared; 5 gives 13, which keeps byte 12 and clears byte 13; 10 gives 18
        // and keeps both.
        const ULONG valid = std::min<ULONG>(sense[7] + 8u, srb->SenseInfoBufferLength);
        // Bytes past the valid length were never filled: they decide nothing.
        if (valid <= 12) sense[12] = 0;
        if (valid <= 13) sense[13] = 0;
        row = FromSense(sense);
    } else {
        row = FromSrbStatus(SrbStatusCode(srb->SrbStatus), srb->ScsiStatus, retryCount);
    }
    BOOLEAN retry = row.retry ? 1 : 0;
    *status = row.status;
    // The hook runs after the general verdict and before logging, so it can override both the
    // status and the retry decision, and the log entry shows its result. Whether an entry is
    // written still depends on the original verdict.
    if (ext->ErrorHook) ext->ErrorHook(device, srb, status, &retry);

    if (row.uniqueValue) {
        // The packet type already includes one dump word, so five more make room for the six
        // filled below, DumpData[0] to DumpData[5].
        constexpr UCHAR kEntrySize = sizeof(IO_ERROR_LOG_PACKET) + 5 * sizeof(ULONG);
        auto* entry =
            static_cast<IO_ERROR_LOG_PACKET*>(IoAllocateErrorLogEntry(device, kEntrySize));
        // Logging is best effort: without an entry, the status and retry decision stand unchanged.
        if (entry) {
            entry->MajorFunctionCode = majorFunction;
            entry->RetryCount = static_cast<UCHAR>(retryCount);
            entry->DumpDataSize = 6 * sizeof(ULONG);
            entry->ErrorCode = row.errorCode;
            entry->UniqueErrorValue = row.uniqueValue;
            // Success here means that another attempt follows. A retryable failure at count 1 logs
            // success; at count 4 the limit is reached and the real status is logged.
            entry->FinalStatus = retry && retryCount < kMaxRetries ? STATUS_SUCCESS : *status;
            entry->SequenceNumber = 0;
            entry->IoControlCode = ioControlCode;
            entry->DumpData[0] = srb->PathId;
            entry->DumpData[1] = srb->TargetId;
            entry->DumpData[2] = srb->Lun;
            entry->DumpData[3] = 0;
            // Packs both status bytes into one word: SrbStatus 0x84 with ScsiStatus 0x02 gives
            // 0x8402. The next word packs the sense the same way, so key 2 with codes 04/01 gives
            // 0x00020401.
            entry->DumpData[4] = ULONG{srb->SrbStatus} << 8 | srb->ScsiStatus;
            if (srb->SenseInfoBuffer) {
                auto* sense = static_cast<const UCHAR*>(srb->SenseInfoBuffer);
                entry->DumpData[5] =
                    ULONG{SenseKey(sense)} << 16 | ULONG{sense[12]} << 8 | sense[13];
            }
            IoWriteErrorLogEntry(entry);
        }
    }
    return retry;
}

// Sends a request and blocks until it succeeds, fails for good or runs out of retries. The caller
// fills the CDB and keeps ownership of srb and buffer. A null buffer means no data transfer,
// whatever length and write say.
NTSTATUS ScsiSendAndWait(DEVICE_OBJECT* device, SCSI_REQUEST_BLOCK* srb, PVOID buffer, ULONG length,
                         BOOLEAN write) {
    CHANGER_EXTENSION* ext = ChangerExtension(device);
    FillAddress(ext, srb);
    auto* sense = static_cast<UCHAR*>(
        ExAllocatePoolWithTag(NonPagedPoolCacheAligned, SENSE_BUFFER_SIZE, kChangerPoolTag));
    if (!sense) return STATUS_INSUFFICIENT_RESOURCES;
    srb->SenseInfoBuffer = sense;
    srb->DataBuffer = buffer;

    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG retries = 0;; ++retries) {
        // Cleared on every attempt, so no decision rests on an old answer.
        std::memset(sense, 0, SENSE_BUFFER_SIZE);
        ULONG code = IOCTL_SCSI_EXECUTE_IN;
        srb->SrbFlags = SRB_FLAGS_DATA_IN;
        if (!buffer) {
            code = IOCTL_SCSI_EXECUTE_NONE;
            srb->SrbFlags = 0;
        } else if (write) {
            code = IOCTL_SCSI_EXECUTE_OUT;
            srb->SrbFlags = SRB_FLAGS_DATA_OUT;
        }
        srb->SrbFlags |= SRB_FLAGS_DISABLE_SYNCH_TRANSFER;

        // Event, status block and IRP are made anew for each attempt: a notification event stays
        // signalled once set, and the I/O manager frees the IRP when it completes.
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, 0);
        IO_STATUS_BLOCK iosb{};
        IRP* irp = IoBuildDeviceIoControlRequest(code, ext->PortDeviceObject, nullptr, 0, buffer,
                                                 buffer ? length : 0, 1, &event, &iosb);
        if (!irp) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        // Restored on every attempt, because the port can change the length to the number of bytes
        // actually moved.
        srb->DataTransferLength = buffer ? length : 0;
        srb->SrbStatus = 0;
        srb->ScsiStatus = 0;
        srb->NextSrb = nullptr;
        IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
        next->Parameters.Scsi.Srb = srb;
        srb->OriginalRequest = irp;
        CallAndWait(ext->PortDeviceObject, irp, &event, &iosb);

        if (SrbStatusCode(srb->SrbStatus) == SRB_STATUS_SUCCESS) {
            status = STATUS_SUCCESS;
            break;
        }
        // Done before any retry and also when none follows, since a frozen queue would hold back
        // the next request to this unit.
        if (srb->SrbStatus & SRB_STATUS_QUEUE_FROZEN) ScsiReleaseQueue(device);
        const BOOLEAN retry =
            ScsiInterpretFailure(device, srb, IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, retries, &status);
        if (!retry) break;
        // Only a unit reporting additional code 04 gets time to become ready; other retries go out
        // at once.
        if (status == STATUS_DEVICE_NOT_READY && SenseValid(srb) && sense[12] == 0x04) {
            LARGE_INTEGER pause;
            pause.QuadPart = kNotReadyPause;
            KeDelayExecutionThread(KernelMode, 0, &pause);
        }
        if (retries == kMaxRetries) break;
    }
    // The sense buffer lives only as long as this call, so the caller's SRB must not keep pointing
    // to it.
    srb->SenseInfoBuffer = nullptr;
    ExFreePool(sense);
    return status;
}

// Sends a request without data and returns without waiting; ScsiRequestDone finishes it. The SRB
// must come from pool, as that routine frees it. Completion may run before this returns, so the
// caller must not touch srb afterwards.
NTSTATUS ScsiSendPending(DEVICE_OBJECT* device, SCSI_REQUEST_BLOCK* srb, IRP* irp) {
    CHANGER_EXTENSION* ext = ChangerExtension(device);
    FillAddress(ext, srb);
    // Sense data arrives after this function has returned, so it goes to a buffer in the device
    // extension.
    srb->SenseInfoBuffer = ext->SenseData;
    srb->SrbFlags = SRB_FLAGS_DISABLE_SYNCH_TRANSFER;
    srb->DataTransferLength = 0;
    srb->DataBuffer = nullptr;
    // The retries left travel in the driver's own stack location, which is still there at
    // completion. ScsiRequestDone also reads the control code from that location, so this slot
    // must not overlap it.
    IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument4 =
        reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(kMaxRetries));
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_SCSI;
    next->MinorFunction = 0;
    next->Parameters.Scsi.Srb = srb;
    // The three flags call the routine on success, error and cancel, so the SRB is freed however
    // the request ends.
    IoSetCompletionRoutine(irp, ScsiRequestDone, srb, 1, 1, 1);
    srb->OriginalRequest = irp;
    return IoCallDriver(ext->PortDeviceObject, irp);
}

// Sends the same IRP and SRB again after a failure. The next stack location and the completion
// routine must be set up anew, because completing the previous attempt used them up. The zero
// length fits only requests without data, as ScsiSendPending makes them.
NTSTATUS ScsiResend(DEVICE_OBJECT* device, IRP* irp, SCSI_REQUEST_BLOCK* srb) {
    CHANGER_EXTENSION* ext = ChangerExtension(device);
    srb->DataTransferLength = 0;
    srb->ScsiStatus = 0;
    srb->SrbStatus = 0;
    srb->SrbFlags |= SRB_FLAGS_DISABLE_DISCONNECT | SRB_FLAGS_DISABLE_SYNCH_TRANSFER;
    srb->SrbFlags &= ~SRB_FLAGS_QUEUE_ACTION_ENABLE;
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_SCSI;
    next->MinorFunction = 0;
    next->Parameters.Scsi.Srb = srb;
    IoSetCompletionRoutine(irp, ScsiRequestDone, srb, 1, 1, 1);
    return IoCallDriver(ext->PortDeviceObject, irp);
}

// Completion routine for ScsiSendPending and ScsiResend: it either sends the request again or
// frees the SRB and lets the IRP complete with the final status.
NTSTATUS ScsiRequestDone(DEVICE_OBJECT* device, IRP* irp, PVOID context) {
    auto* srb = static_cast<SCSI_REQUEST_BLOCK*>(context);
    IO_STACK_LOCATION* current = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = STATUS_SUCCESS;
    if (SrbStatusCode(srb->SrbStatus) != SRB_STATUS_SUCCESS) {
        if (srb->SrbStatus & SRB_STATUS_QUEUE_FROZEN) ScsiReleaseQueue(device);
        auto budget = reinterpret_cast<ULONG_PTR>(current->Parameters.Others.Argument4);
        const ULONG code = current->MajorFunction == IRP_MJ_DEVICE_CONTROL
                               ? current->Parameters.DeviceIoControl.IoControlCode
                               : 0;
        const BOOLEAN retry =
            ScsiInterpretFailure(device, srb, current->MajorFunction, code,
                                 static_cast<ULONG>(kMaxRetries - budget), &status);
        // The budget starts at 4, so the first failure is interpreted with count 0 and the fifth
        // with count 4. By then the budget is 0 and the failure is final even if a retry was
        // advised.
        if (retry && budget > 0) {
            current->Parameters.Others.Argument4 = reinterpret_cast<PVOID>(budget - 1);
            ScsiResend(device, irp, srb);
            // The IRP is on its way to the port again, so this completion must stop here; neither
            // irp nor srb may be touched after the resend.
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
    }
    ExFreePool(srb);
    irp->IoStatus.Status = status;
    // These are conditions a user may be able to correct, such as missing media, so the device is
    // recorded in the IRP for the system's error handling and no bytes are reported as
    // transferred.
    switch (status) {
        case STATUS_DEVICE_NOT_READY:
        case STATUS_IO_TIMEOUT:
        case STATUS_MEDIA_WRITE_PROTECTED:
        case STATUS_NO_MEDIA_IN_DEVICE:
        case STATUS_VERIFY_REQUIRED:
        case STATUS_UNRECOGNIZED_MEDIA:
        case STATUS_WRONG_VOLUME:
            IoSetHardErrorOrVerifyDevice(irp, device);
            irp->IoStatus.Information = 0;
            break;
        default:
            break;
    }
    // A completion routine that lets the IRP carry on must pass the pending mark up to its own
    // stack location, or the I/O manager may not finish the request for its caller.
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    return status;
}

// Asks the port to resume a unit's queue after a failure froze it. It does not wait, which lets
// ScsiRequestDone call it from a completion routine. If no IRP can be allocated, it gives up
// silently and the queue is not released.
void ScsiReleaseQueue(DEVICE_OBJECT* device) {
    CHANGER_EXTENSION* ext = ChangerExtension(device);
    auto* record = static_cast<ReleaseRecord*>(
        ExAllocatePoolWithTag(NonPagedPoolMustSucceed, sizeof(ReleaseRecord), kChangerPoolTag));
    std::memset(record, 0, sizeof *record);
    record->device = device;
    SCSI_REQUEST_BLOCK* srb = &record->srb;
    srb->Length = sizeof(SCSI_REQUEST_BLOCK);
    srb->PathId = ext->PathId;
    srb->TargetId = ext->TargetId;
    srb->Lun = ext->Lun;
    srb->Function = SRB_FUNCTION_RELEASE_QUEUE;
    IRP* irp = IoAllocateIrp(device->StackSize, 0);
    if (!irp) {
        ExFreePool(record);
        return;
    }
    IoSetCompletionRoutine(irp, ScsiReleaseDone, record, 1, 1, 1);
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_SCSI;
    next->Parameters.Scsi.Srb = srb;
    srb->OriginalRequest = irp;
    IoCallDriver(ext->PortDeviceObject, irp);
}

// Claims a unit for this driver or releases it. A successful claim stores a referenced device
// object in claimedPort; a release drops that reference, so it must be passed the claimed object
// as port. claimedPort is written only when a claim succeeds.
NTSTATUS ScsiClaimUnit(DEVICE_OBJECT* port, const SCSI_INQUIRY_DATA* unit, BOOLEAN release,
                       DEVICE_OBJECT** claimedPort) {
    SCSI_REQUEST_BLOCK srb;
    std::memset(&srb, 0, sizeof srb);
    srb.Length = sizeof srb;
    srb.PathId = unit->PathId;
    srb.TargetId = unit->TargetId;
    srb.Lun = unit->Lun;
    srb.Function = release ? SRB_FUNCTION_RELEASE_DEVICE : SRB_FUNCTION_CLAIM_DEVICE;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, 0);
    IO_STATUS_BLOCK iosb{};
    IRP* irp = IoBuildDeviceIoControlRequest(IOCTL_SCSI_EXECUTE_NONE, port, nullptr, 0, nullptr, 0,
                                             1, &event, &iosb);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    IoGetNextIrpStackLocation(irp)->Parameters.Scsi.Srb = &srb;
    srb.OriginalRequest = irp;
    const NTSTATUS status = CallAndWait(port, irp, &event, &iosb);
    // The reference is dropped and success returned whatever the port answered, so a release that
    // reached the port must not be repeated.
    if (release) {
        ObDereferenceObject(port);
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) return status;
    // The port returns the device object to use for this unit in the SRB's data pointer; it need
    // not be the one the claim was sent to.
    auto* claimed = static_cast<DEVICE_OBJECT*>(srb.DataBuffer);
    const NTSTATUS referenced = ObReferenceObjectByPointer(claimed, 0, nullptr, KernelMode);
    if (!NT_SUCCESS(referenced)) return referenced;
    *claimedPort = claimed;
    return STATUS_SUCCESS;
}

// The output buffer is the caller's pointer itself, hence the pointer-sized length: the port
// stores an address there instead of copying the structure.
NTSTATUS ScsiGetPortCapabilities(DEVICE_OBJECT* port, IO_SCSI_CAPABILITIES** capabilities) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, 0);
    IO_STATUS_BLOCK iosb{};
    IRP* irp = IoBuildDeviceIoControlRequest(IOCTL_SCSI_GET_CAPABILITIES, port, nullptr, 0,
                                             capabilities, sizeof(PVOID), 0, &event, &iosb);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    return CallAndWait(port, irp, &event, &iosb);
}

// Fetches the port's inquiry data into a new pool buffer. On success the caller owns it and must
// free it with ExFreePool; on failure the buffer is already freed and the caller's pointer is
// null.
NTSTATUS ScsiGetPortInquiry(DEVICE_OBJECT* port, PVOID* buffer) {
    *buffer = nullptr;
    PVOID data = ExAllocatePoolWithTag(PagedPool, kPortInquirySize, kChangerPoolTag);
    if (!data) return STATUS_INSUFFICIENT_RESOURCES;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, 0);
    IO_STATUS_BLOCK iosb{};
    IRP* irp = IoBuildDeviceIoControlRequest(IOCTL_SCSI_GET_INQUIRY_DATA, port, nullptr, 0, data,
                                             kPortInquirySize, 0, &event, &iosb);
    if (!irp) {
        ExFreePool(data);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = CallAndWait(port, irp, &event, &iosb);
    if (!NT_SUCCESS(status)) {
        ExFreePool(data);
        return status;
    }
    *buffer = data;
    return STATUS_SUCCESS;
}
