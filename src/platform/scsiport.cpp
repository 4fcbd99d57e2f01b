/*
 * Acts as a SCSI port driver: devices named \Device\ScsiPortN take IRPs, and a ScsiBackend carries
 * out the commands. The dispatch routines reach the Port through the device extension; request
 * blocks go to Scsi, control codes to DeviceControl, and both finish their IRPs through Complete.
 * An execute request runs on the caller's thread or, with completeOnWorker, passes through queue_
 * to one worker thread. lock_ guards the queue, the trace, the claims and the frozen units, and is
 * released before any backend call or completion.
 */
#include "platform/scsiport.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace {

class Port {
  public:
    Port(std::shared_ptr<ScsiBackend> backend, ScsiPortOptions options)
        : backend_(std::move(backend)), options_(options) {
        capabilities_.Length = sizeof(IO_SCSI_CAPABILITIES);
        capabilities_.MaximumTransferLength = 64 * 1024;
        capabilities_.MaximumPhysicalPages = 17;
        capabilities_.AlignmentMask = 3;
    }
    // Requests already queued are still executed: Work returns only once the queue is empty. The
    // lock must be released before the join, because the worker needs it to see stopping_ and
    // leave.
    ~Port() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stopping_ = true;
            wake_.notify_all();
        }
        if (worker_.joinable()) worker_.join();
    }

    NTSTATUS DeviceControl(DEVICE_OBJECT* device, IRP* irp);
    NTSTATUS Scsi(DEVICE_OBJECT* device, IRP* irp);

    std::vector<ScsiPortRecord> Trace() {
        std::lock_guard<std::mutex> hold(lock_);
        return trace_;
    }
    void ClearTrace() {
        std::lock_guard<std::mutex> hold(lock_);
        trace_.clear();
    }

  private:
    void Record(const SCSI_REQUEST_BLOCK* srb);
    NTSTATUS Execute(IRP* irp, SCSI_REQUEST_BLOCK* srb);
    NTSTATUS InquiryData(IRP* irp, ULONG outputLength);
    NTSTATUS PassThrough(IRP* irp, const IO_STACK_LOCATION* location);
    void Work();

    std::shared_ptr<ScsiBackend> backend_;
    ScsiPortOptions options_;
    // IOCTL_SCSI_GET_CAPABILITIES hands out a pointer to this member, not a copy, so it has to
    // stay in place as long as callers use that pointer.
    IO_SCSI_CAPABILITIES capabilities_{};
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<IRP*> queue_;
    bool stopping_ = false;
    // Started by the first queued request, so a port that completes inline has no thread to join.
    std::thread worker_;
    std::vector<ScsiPortRecord> trace_;
    std::set<std::tuple<UCHAR, UCHAR, UCHAR>> claimed_;
    // Units whose queue is frozen after a failure. Execute adds to the set and only
    // SRB_FUNCTION_RELEASE_QUEUE removes from it.
    std::set<std::tuple<UCHAR, UCHAR, UCHAR>> frozen_;
};

std::mutex g_portsLock;
// Holds the owning reference to each port; the device extension has just a raw pointer. The trace
// functions take g_portsLock first and the port's lock_ second, so code holding lock_ must not ask
// for g_portsLock.
std::map<int, std::shared_ptr<Port>> g_ports;

struct PortExtension {
    Port* port;
};

Port* PortOf(DEVICE_OBJECT* device) {
    return static_cast<PortExtension*>(device->DeviceExtension)->port;
}

// The status is returned from the parameter, not read back from the IRP, since the IRP may be gone
// once IoCompleteRequest has run. Callers must likewise finish all writes to the IRP and its
// request block before calling this.
NTSTATUS Complete(IRP* irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS PortCreateClose(DEVICE_OBJECT*, IRP* irp) {
    return Complete(irp, STATUS_SUCCESS, 0);
}
NTSTATUS PortDeviceControl(DEVICE_OBJECT* device, IRP* irp) {
    return PortOf(device)->DeviceControl(device, irp);
}
NTSTATUS PortScsi(DEVICE_OBJECT* device, IRP* irp) {
    return PortOf(device)->Scsi(device, irp);
}

// One driver object serves every port. The static initializer builds it on first use, exactly once
// even if several threads create ports together, and it is kept for the life of the process.
DRIVER_OBJECT* PortDriver() {
    static DRIVER_OBJECT* driver = [] {
        auto* d = new DRIVER_OBJECT;
        d->DriverName = "\\Driver\\ScsiPort";
        d->MajorFunction[IRP_MJ_CREATE] = PortCreateClose;
        d->MajorFunction[IRP_MJ_CLOSE] = PortCreateClose;
        d->MajorFunction[IRP_MJ_DEVICE_CONTROL] = PortDeviceControl;
        d->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = PortScsi;
        return d;
    }();
    return driver;
}

// Claims and freezes are held per path, target and logical unit, so freezing one unit leaves its
// neighbours on the same target running.
auto Key(const SCSI_REQUEST_BLOCK* srb) {
    return std::make_tuple(srb->PathId, srb->TargetId, srb->Lun);
}

}  // namespace

// Must run before the command does: Execute later overwrites DataTransferLength with the count
// actually moved, while the trace keeps the length asked for. Outgoing data is copied, so the
// record stays valid after the caller reuses its buffer.
void Port::Record(const SCSI_REQUEST_BLOCK* srb) {
    ScsiPortRecord record;
    record.function = srb->Function;
    record.unit = {srb->PathId, srb->TargetId, srb->Lun};
    // CdbLength comes from the requester; the cap keeps the copy inside the 16-byte Cdb array.
    record.cdb.assign(srb->Cdb, srb->Cdb + std::min<UCHAR>(srb->CdbLength, 16));
    record.flags = srb->SrbFlags;
    record.transferLength = srb->DataTransferLength;
    record.timeout = srb->TimeOutValue;
    if ((srb->SrbFlags & SRB_FLAGS_DATA_OUT) && srb->DataBuffer) {
        auto* data = static_cast<const UCHAR*>(srb->DataBuffer);
        record.dataOut.assign(data, data + srb->DataTransferLength);
    }
    std::lock_guard<std::mutex> hold(lock_);
    trace_.push_back(std::move(record));
}

// Runs one request block to its end and completes its IRP, on the caller's thread or the worker's.
// If both direction flags are set, out wins; without a data buffer the request counts as having no
// data and length 0.
NTSTATUS Port::Execute(IRP* irp, SCSI_REQUEST_BLOCK* srb) {
    ScsiDirection direction = ScsiDirection::None;
    if (srb->SrbFlags & SRB_FLAGS_DATA_IN) direction = ScsiDirection::In;
    if (srb->SrbFlags & SRB_FLAGS_DATA_OUT) direction = ScsiDirection::Out;
    const ULONG length = srb->DataBuffer ? srb->DataTransferLength : 0;
    if (direction != ScsiDirection::None && !srb->DataBuffer) direction = ScsiDirection::None;

    bool frozen;
    {
        std::lock_guard<std::mutex> hold(lock_);
        frozen = frozen_.count(Key(srb)) != 0;
    }
    ScsiOutcome outcome;
    if (frozen) {
        // A frozen queue holds back every later request until it is released.
        outcome.srbStatus = SRB_STATUS_REQUEST_FLUSHED;
    } else {
        outcome = backend_->Execute({srb->PathId, srb->TargetId, srb->Lun}, srb->Cdb,
                                    srb->CdbLength, direction, static_cast<UCHAR*>(srb->DataBuffer),
                                    length, srb->TimeOutValue);
    }
    outcome.transferred = std::min(outcome.transferred, length);
    // Drops any flag bits the backend set, so that the two flags below reflect what happened here.
    // A check condition with sense copied and the queue frozen gives 0x04 | 0x80 | 0x40 = 0xC4.
    UCHAR status = outcome.srbStatus & 0x3F;
    // A read of 36 bytes that yields 20 ends as SRB_STATUS_DATA_OVERRUN with DataTransferLength
    // 20, and the IRP fails with STATUS_IO_DEVICE_ERROR. Callers that accept short reads must look
    // at the block, not just the IRP status.
    if (status == SRB_STATUS_SUCCESS && direction == ScsiDirection::In &&
        outcome.transferred < length)
        status = SRB_STATUS_DATA_OVERRUN;  // a short transfer is reported as overrun
    if (outcome.senseValid && srb->SenseInfoBuffer && srb->SenseInfoBufferLength) {
        std::memcpy(srb->SenseInfoBuffer, outcome.sense,
                    std::min<std::size_t>(srb->SenseInfoBufferLength, SENSE_BUFFER_SIZE));
        status |= SRB_STATUS_AUTOSENSE_VALID;
    }
    // Tested after the overrun adjustment, so a short read can freeze the queue too when the
    // backend asks for it.
    if (outcome.freezeQueue && SrbStatusCode(status) != SRB_STATUS_SUCCESS) {
        status |= SRB_STATUS_QUEUE_FROZEN;
        std::lock_guard<std::mutex> hold(lock_);
        frozen_.insert(Key(srb));
    }
    srb->SrbStatus = status;
    srb->ScsiStatus = outcome.scsiStatus;
    srb->DataTransferLength = direction == ScsiDirection::None ? 0 : outcome.transferred;
    const NTSTATUS irpStatus =
        SrbStatusCode(status) == SRB_STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_IO_DEVICE_ERROR;
    return Complete(irp, irpStatus, srb->DataTransferLength);
}

void Port::Work() {
    for (;;) {
        IRP* irp;
        {
            std::unique_lock<std::mutex> hold(lock_);
            // Waking for stopping_ with work still queued falls through to the next request; the
            // thread ends only when both conditions say there is nothing left.
            wake_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            irp = queue_.front();
            queue_.pop_front();
        }
        // Called without the lock: Execute takes lock_ itself, and the mutex is not recursive.
        Execute(irp, IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb);
    }
}

// Records each non-null request block, including functions it then refuses, and acts on its
// function code.
NTSTATUS Port::Scsi(DEVICE_OBJECT* device, IRP* irp) {
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    SCSI_REQUEST_BLOCK* srb = location->Parameters.Scsi.Srb;
    if (!srb) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    Record(srb);
    const ScsiUnitAddress unit{srb->PathId, srb->TargetId, srb->Lun};
    switch (srb->Function) {
        case SRB_FUNCTION_EXECUTE_SCSI:
            if (options_.completeOnWorker) {
                // The IRP has to be marked before it is queued, since the worker may complete it
                // before this routine returns. The new thread blocks on lock_ until the request is
                // in the queue.
                IoMarkIrpPending(irp);
                std::lock_guard<std::mutex> hold(lock_);
                if (!worker_.joinable()) worker_ = std::thread([this] { Work(); });
                queue_.push_back(irp);
                wake_.notify_one();
                return STATUS_PENDING;
            }
            return Execute(irp, srb);
        case SRB_FUNCTION_CLAIM_DEVICE: {
            bool taken = false;
            // A unit may be taken in two ways: the backend reports it as claimed, or an earlier
            // request claimed it through this port. A unit the backend does not list is left for
            // Claim to decide.
            for (const ScsiUnit& u : backend_->Units())
                if (u.address == unit) taken = u.claimed;
            {
                std::lock_guard<std::mutex> hold(lock_);
                taken = taken || claimed_.count(Key(srb));
            }
            if (taken || !backend_->Claim(unit)) {
                srb->SrbStatus = SRB_STATUS_ERROR;
                return Complete(irp, STATUS_DEVICE_BUSY, 0);
            }
            {
                std::lock_guard<std::mutex> hold(lock_);
                claimed_.insert(Key(srb));
            }
            // A successful claim answers with the device object in DataBuffer, replacing whatever
            // the caller had there.
            srb->DataBuffer = device;
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            return Complete(irp, STATUS_SUCCESS, 0);
        }
        case SRB_FUNCTION_RELEASE_DEVICE: {
            bool held;
            {
                std::lock_guard<std::mutex> hold(lock_);
                held = claimed_.erase(Key(srb)) != 0;
            }
            // The backend is told only about claims made through this port; releasing a unit that
            // was not held still succeeds.
            if (held) backend_->Release(unit);
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            return Complete(irp, STATUS_SUCCESS, 0);
        }
        case SRB_FUNCTION_RELEASE_QUEUE: {
            // The inner block ends the lock before Complete, because a completion routine may send
            // the next request on this same thread and need lock_ again.
            std::lock_guard<std::mutex> hold(lock_);
            frozen_.erase(Key(srb));
        }
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            return Complete(irp, STATUS_SUCCESS, 0);
        default:
            srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// Builds the whole reply in a growing vector, then copies it out if it fits. Links between records
// are offsets, which stay right when the vector reallocates.
NTSTATUS Port::InquiryData(IRP* irp, ULONG outputLength) {
    std::vector<ScsiUnit> units = backend_->Units();
    std::map<UCHAR, std::vector<const ScsiUnit*>> buses;
    for (const ScsiUnit& u : units) buses[u.address.PathId].push_back(&u);
    // Counts up to the highest path in use, so units on paths 0 and 2 give three buses, the middle
    // one with no units and offset 0.
    const UCHAR busCount = buses.empty() ? 0 : static_cast<UCHAR>(buses.rbegin()->first + 1);
    // One bus slot is reserved even when there are no units. With one bus the header takes 4 + 8 =
    // 12 bytes, so the first unit record starts at offset 12.
    std::vector<UCHAR> out(offsetof(SCSI_ADAPTER_BUS_INFO, BusData) +
                           sizeof(SCSI_BUS_DATA) * std::max<UCHAR>(busCount, 1));
    out[0] = busCount;
    for (UCHAR bus = 0; bus < busCount; ++bus) {
        SCSI_BUS_DATA busData{};
        busData.InitiatorBusId = 7;
        auto& list = buses[bus];
        busData.NumberOfLogicalUnits = static_cast<UCHAR>(list.size());
        // Zero means no record yet on this bus; it cannot be a real position because the bus
        // header comes first.
        std::size_t previous = 0;
        for (const ScsiUnit* u : list) {
            while (out.size() % 4) out.push_back(0);
            // Records start on 4-byte boundaries. After a first record at 12 with 37 inquiry
            // bytes, the data ends at 61 and the next record starts at 64.
            const std::size_t at = out.size();
            SCSI_INQUIRY_DATA record{};
            record.PathId = u->address.PathId;
            record.TargetId = u->address.TargetId;
            record.Lun = u->address.Lun;
            {
                std::lock_guard<std::mutex> hold(lock_);
                record.DeviceClaimed =
                    u->claimed || claimed_.count({record.PathId, record.TargetId, record.Lun});
            }
            record.InquiryDataLength = static_cast<ULONG>(u->inquiry.size());
            out.resize(at + kInquiryRecordHeader + u->inquiry.size());
            std::memcpy(out.data() + at, &record, kInquiryRecordHeader);
            std::memcpy(out.data() + at + kInquiryRecordHeader, u->inquiry.data(),
                        u->inquiry.size());
            if (previous) {
                const ULONG next = static_cast<ULONG>(at);
                std::memcpy(
                    out.data() + previous + offsetof(SCSI_INQUIRY_DATA, NextInquiryDataOffset),
                    &next, sizeof next);
            } else {
                busData.InquiryDataOffset = static_cast<ULONG>(at);
            }
            previous = at;
        }
        // Written last, once the first record's offset is known.
        std::memcpy(out.data() + offsetof(SCSI_ADAPTER_BUS_INFO, BusData) + bus * sizeof busData,
                    &busData, sizeof busData);
    }
    if (out.size() > outputLength) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
    std::memcpy(irp->AssociatedIrp.SystemBuffer, out.data(), out.size());
    return Complete(irp, STATUS_SUCCESS, out.size());
}

// Runs a command described by a header in the system buffer, with data and sense at offsets in the
// same buffer. It calls the backend directly on the caller's thread, whatever completeOnWorker
// says.
NTSTATUS Port::PassThrough(IRP* irp, const IO_STACK_LOCATION* location) {
    const ULONG inLength = location->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outLength = location->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    if (inLength < sizeof(SCSI_PASS_THROUGH)) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    SCSI_PASS_THROUGH header;
    std::memcpy(&header, buffer, sizeof header);
    // The header's offsets come from the caller: every byte they name must lie
    // inside the buffers of this request.
    const std::uint64_t dataEnd =
        std::uint64_t{header.DataBufferOffset} + header.DataTransferLength;
    // The sums are 64-bit so they cannot wrap: offset 0xFFFFFFF0 plus length 0x20 would be 0x10 in
    // 32 bits and pass the limit.
    const std::uint64_t senseEnd = std::uint64_t{header.SenseInfoOffset} + header.SenseInfoLength;
    // Data read from the device is returned in the output part, so that length bounds it; other
    // data must already be in the input. Sense is always returned, hence its check against
    // outLength.
    const ULONG dataLimit = header.DataIn == SCSI_IOCTL_DATA_IN ? outLength : inLength;
    if (header.CdbLength == 0 || header.CdbLength > 16 || header.DataIn > 2 ||
        (header.DataTransferLength &&
         (header.DataBufferOffset < sizeof header || dataEnd > dataLimit)) ||
        (header.SenseInfoLength &&
         (header.SenseInfoOffset < sizeof header || senseEnd > outLength)))
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    const ScsiDirection direction = header.DataTransferLength == 0         ? ScsiDirection::None
                                    : header.DataIn == SCSI_IOCTL_DATA_IN  ? ScsiDirection::In
                                    : header.DataIn == SCSI_IOCTL_DATA_OUT ? ScsiDirection::Out
                                                                           : ScsiDirection::None;
    SCSI_REQUEST_BLOCK srb{};
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.PathId = header.PathId;
    srb.TargetId = header.TargetId;
    srb.Lun = header.Lun;
    srb.CdbLength = header.CdbLength;
    std::memcpy(srb.Cdb, header.Cdb, 16);
    srb.SrbFlags = direction == ScsiDirection::In    ? SRB_FLAGS_DATA_IN
                   : direction == ScsiDirection::Out ? SRB_FLAGS_DATA_OUT
                                                     : 0;
    srb.DataTransferLength = header.DataTransferLength;
    srb.DataBuffer = header.DataTransferLength ? buffer + header.DataBufferOffset : nullptr;
    srb.TimeOutValue = header.TimeOutValue;
    Record(&srb);
    ScsiOutcome outcome = backend_->Execute(
        {header.PathId, header.TargetId, header.Lun}, header.Cdb, header.CdbLength, direction,
        static_cast<UCHAR*>(srb.DataBuffer), header.DataTransferLength, header.TimeOutValue);
    header.ScsiStatus = outcome.scsiStatus;
    header.DataTransferLength = std::min(outcome.transferred, header.DataTransferLength);
    // Grows to the furthest byte returned. Sense of 18 bytes at offset 48 ends at 66, and 36 bytes
    // read to offset 80 end at 116, so 116 is reported.
    ULONG_PTR information = sizeof header;
    if (outcome.senseValid && header.SenseInfoLength) {
        const UCHAR n = std::min<UCHAR>(header.SenseInfoLength, SENSE_BUFFER_SIZE);
        std::memcpy(buffer + header.SenseInfoOffset, outcome.sense, n);
        header.SenseInfoLength = n;
        information = std::max<ULONG_PTR>(information, header.SenseInfoOffset + n);
    } else {
        header.SenseInfoLength = 0;
    }
    if (direction == ScsiDirection::In)
        information =
            std::max<ULONG_PTR>(information, header.DataBufferOffset + header.DataTransferLength);
    std::memcpy(buffer, &header, sizeof header);
    const UCHAR code = outcome.srbStatus & 0x3F;
    // Device errors and overruns still succeed as control requests, so the caller can read the
    // SCSI status, sense and actual length from the header. Other failures, such as a selection
    // timeout, fail the IRP.
    const NTSTATUS status =
        code == SRB_STATUS_SUCCESS || code == SRB_STATUS_ERROR || code == SRB_STATUS_DATA_OVERRUN
            ? STATUS_SUCCESS
            : STATUS_IO_DEVICE_ERROR;
    return Complete(irp, status, std::min<ULONG_PTR>(information, outLength));
}

NTSTATUS Port::DeviceControl(DEVICE_OBJECT*, IRP* irp) {
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
    const ULONG outputLength = location->Parameters.DeviceIoControl.OutputBufferLength;
    switch (code) {
        case IOCTL_SCSI_GET_CAPABILITIES: {
            // The reply is a pointer to the port's record, so the size needed is that of a
            // pointer, not of IO_SCSI_CAPABILITIES.
            if (outputLength < sizeof(PVOID)) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
            IO_SCSI_CAPABILITIES* record = &capabilities_;
            std::memcpy(irp->AssociatedIrp.SystemBuffer, &record, sizeof record);
            return Complete(irp, STATUS_SUCCESS, sizeof record);
        }
        case IOCTL_SCSI_GET_INQUIRY_DATA:
            return InquiryData(irp, outputLength);
        case IOCTL_SCSI_PASS_THROUGH:
        case IOCTL_SCSI_PASS_THROUGH_DIRECT:
            return PassThrough(irp, location);
        default:
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// Creates the named device, for example \Device\ScsiPort0, and then the port behind it; if either
// name conversion or device creation fails, no port is made and the status is returned.
NTSTATUS ScsiPortCreate(int portNumber, std::shared_ptr<ScsiBackend> backend,
                        ScsiPortOptions options) {
    char name[40];
    std::snprintf(name, sizeof name, "\\Device\\ScsiPort%d", portNumber);
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, name);
    UNICODE_STRING wide;
    NTSTATUS status = RtlAnsiStringToUnicodeString(&wide, &ansi, 1);
    if (!NT_SUCCESS(status)) return status;
    DEVICE_OBJECT* device = nullptr;
    status = IoCreateDevice(PortDriver(), sizeof(PortExtension), &wide, 0x0004, 0, 0, &device);
    // Freed before the status is checked, so both outcomes release the converted name.
    RtlFreeUnicodeString(&wide);
    if (!NT_SUCCESS(status)) return status;
    auto port = std::make_shared<Port>(std::move(backend), options);
    // The extension must point at the port before the initializing flag is cleared, because each
    // dispatched control or SCSI request follows this pointer.
    static_cast<PortExtension*>(device->DeviceExtension)->port = port.get();
    device->StackSize = 1;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    std::lock_guard<std::mutex> hold(g_portsLock);
    g_ports[portNumber] = std::move(port);
    return STATUS_SUCCESS;
}

// Returns a copy, so later requests do not change it. An unknown port number gives an empty list,
// the same as a port with no requests yet.
std::vector<ScsiPortRecord> ScsiPortTrace(int portNumber) {
    std::lock_guard<std::mutex> hold(g_portsLock);
    auto it = g_ports.find(portNumber);
    return it == g_ports.end() ? std::vector<ScsiPortRecord>{} : it->second->Trace();
}

void ScsiPortClearTrace(int portNumber) {
    std::lock_guard<std::mutex> hold(g_portsLock);
    auto it = g_ports.find(portNumber);
    if (it != g_ports.end()) it->second->ClearTrace();
}
