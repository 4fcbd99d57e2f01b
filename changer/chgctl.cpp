// The changer control codes: ten private codes, each one medium-changer
// command (or the saved sense), and the standard handler for the SCSI
// address, pass-through, the storage codes and everything the port serves.
#include <algorithm>
#include <cstring>

#include "changer/changer.h"
#include "platform/byteorder.h"

namespace {

// Copies byte by byte, so the field may sit at an odd offset in the caller's buffer. The value is
// read in host order, because the private codes exchange their words that way; PutBe16 turns it
// round when it goes into a CDB.
USHORT HostWord(const UCHAR* p) {
    USHORT value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Turns a big-endian word of the changer's reply into host order in place.
void ToHost(UCHAR* p) {
    // On a little-endian host the bytes 01 02 are read as 0x0102 and stored back as 02 01. Calling
    // this twice on one field would undo the conversion, so each field is converted once.
    const USHORT value = GetBe16(p);
    std::memcpy(p, &value, sizeof value);
}

// Every request built on the stack in this file starts here. Clearing the whole block matters
// because the callers set only the CDB bytes they need and rely on the rest, reserved and control
// bytes included, being zero.
void Prepare(DEVICE_OBJECT* device, SCSI_REQUEST_BLOCK* srb, UCHAR cdbLength) {
    std::memset(srb, 0, sizeof *srb);
    srb->CdbLength = cdbLength;
    srb->TimeOutValue = ChangerExtension(device)->TimeOutValue;
}

// For commands that move no data. The list may be shorter than cdbLength: {0x07} with length 6
// sends 07 followed by five zero bytes, which Prepare left there.
NTSTATUS SendNoData(DEVICE_OBJECT* device, std::initializer_list<UCHAR> cdb, UCHAR cdbLength) {
    SCSI_REQUEST_BLOCK srb;
    Prepare(device, &srb, cdbLength);
    std::copy(cdb.begin(), cdb.end(), srb.Cdb);
    return ScsiSendAndWait(device, &srb, nullptr, 0, 0);
}

// The reads ask for a fixed number of bytes while the changer decides how many it has, so a length
// mismatch is no failure here. Callers learn the real size from DataTransferLength, not from the
// status.
NTSTATUS OverrunIsSuccess(NTSTATUS status) {
    return status == STATUS_DATA_OVERRUN ? STATUS_SUCCESS : status;
}

// One MODE SENSE(6) command. The allocation length is the single byte Cdb[4], which is why length
// is a UCHAR and no request can exceed 255 bytes. The count is set on failure too, so a caller
// must look at the status before using the data.
NTSTATUS ModeSenseOnce(DEVICE_OBJECT* device, UCHAR page, UCHAR length, bool disableBlocks,
                       UCHAR* buffer, ULONG* count) {
    SCSI_REQUEST_BLOCK srb;
    Prepare(device, &srb, 6);
    srb.Cdb[0] = 0x1A;
    // Bit 0x08 is the disable-block-descriptors bit, which asks the device to leave out the
    // descriptors between header and page.
    srb.Cdb[1] = disableBlocks ? 0x08 : 0x00;
    srb.Cdb[2] = page;
    srb.Cdb[4] = length;
    const NTSTATUS status = OverrunIsSuccess(ScsiSendAndWait(device, &srb, buffer, length, 0));
    *count = srb.DataTransferLength;
    return status;
}

// MODE SENSE(6) of one page into `buffer`, handed back as the 4-byte header
// followed directly by the page. A changer may put block descriptors between
// them even so: the page is then read again with room for them and moved up.
NTSTATUS ModeSense(DEVICE_OBJECT* device, UCHAR page, UCHAR length, UCHAR* buffer, ULONG* count) {
    NTSTATUS status = ModeSenseOnce(device, page, length, false, buffer, count);
    if (!NT_SUCCESS(status)) status = ModeSenseOnce(device, page, length, true, buffer, count);
    // Byte 3 of the header is the length of the block descriptors. With fewer than 4 bytes
    // received that byte was not delivered, and with 0 the page already follows the header
    // directly, so in both cases the buffer is handed back as it is.
    if (!NT_SUCCESS(status) || *count < 4 || buffer[3] == 0) return status;

    const UCHAR blocks = buffer[3];
    // Room for the page as asked for plus the descriptors just reported, capped at what the
    // one-byte allocation length can express. With length 20 and 8 bytes of descriptors, 28 bytes
    // are read.
    const ULONG wide = std::min<ULONG>(255, length + blocks);
    auto* scratch =
        static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, wide, kChangerPoolTag));
    if (!scratch) {
        *count = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG got = 0;
    status = ModeSenseOnce(device, page, static_cast<UCHAR>(wide), false, scratch, &got);
    // The second reply is judged by its own descriptor length, which need not equal the first one.
    // The page code is the low six bits of the page's first byte; the upper bits are flags and are
    // masked off before comparing.
    if (NT_SUCCESS(status) && got >= 4u + scratch[3] && (scratch[4u + scratch[3]] & 0x3F) == page) {
        const UCHAR skip = scratch[3];
        std::memset(buffer, 0, length);
        std::memcpy(buffer, scratch, 4);
        // The first header byte counts the bytes that follow it, so it shrinks with the
        // descriptors taken out: 27 becomes 19 when 8 bytes are skipped. Byte 3 is cleared to
        // match, so the header describes the layout the caller really gets.
        buffer[0] = static_cast<UCHAR>(scratch[0] - skip);
        buffer[3] = 0;
        // Bounded both by the room after the header and by what arrived. With length 20, got 28
        // and skip 8, both limits are 16, and the count becomes 20. A shorter reply leaves zeros
        // behind the page, since the buffer was cleared first.
        const ULONG pageBytes = std::min<ULONG>(length - 4u, got - 4u - skip);
        std::memcpy(buffer + 4, scratch + 4 + skip, pageBytes);
        *count = 4 + pageBytes;
    } else if (NT_SUCCESS(status)) {
        status = STATUS_DEVICE_DATA_ERROR;  // not the page that was asked for
        *count = 0;
    } else {
        *count = 0;
    }
    // Reached by all three outcomes above, so the scratch block is released whether or not the
    // page was usable.
    ExFreePool(scratch);
    return status;
}

// Serves the three codes that return a mode page. The size is both the least output buffer
// accepted and the allocation length sent, so the reply cannot outgrow the system buffer.
// Information gets the bytes actually delivered, header included.
NTSTATUS ModeSensePage(DEVICE_OBJECT* device, IRP* irp, UCHAR page, ULONG size) {
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    if (location->Parameters.DeviceIoControl.OutputBufferLength < size)
        return STATUS_BUFFER_TOO_SMALL;
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    ULONG count = 0;
    const NTSTATUS status = ModeSense(device, page, static_cast<UCHAR>(size), buffer, &count);
    irp->IoStatus.Information = count;
    // Only the element address page has its words converted. They start at offset 6, after the
    // 4-byte header and the page's own code and length bytes, and the last of the eight lies at
    // offset 20. The other two pages go back in the byte order the changer sent.
    if (NT_SUCCESS(status) && page == 0x1D)
        for (int word = 0; word < 8; ++word) ToHost(buffer + 6 + 2 * word);
    return status;
}

// Reads the status of a single element. The system buffer serves both ways: the caller fills in
// the type and address at the offsets where the reply carries them, and the reply then overwrites
// the same bytes. The CDB must therefore be complete before the request is sent. Requiring
// kElementStatusSize bytes of input also guarantees room for the whole reply.
NTSTATUS ElementStatus(DEVICE_OBJECT* device, IRP* irp) {
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    if (location->Parameters.DeviceIoControl.InputBufferLength < kElementStatusSize)
        return STATUS_BUFFER_TOO_SMALL;
    const ULONG outputLength = location->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    SCSI_REQUEST_BLOCK srb;
    Prepare(device, &srb, 12);
    srb.Cdb[0] = 0xB8;
    // Only the element type is taken over; masking keeps the caller from setting the volume tag
    // bit or the LUN bits in the same CDB byte.
    srb.Cdb[1] = buffer[8] & 0x07;
    PutBe16(srb.Cdb + 2, HostWord(buffer + 16));
    // One element, beginning at the address given in bytes 2 and 3.
    PutBe16(srb.Cdb + 4, 1);
    srb.Cdb[9] = kElementStatusSize;
    NTSTATUS status =
        OverrunIsSuccess(ScsiSendAndWait(device, &srb, buffer, kElementStatusSize, 0));
    // These offsets cover an 8-byte header, an 8-byte page header and one descriptor: first
    // element address and count at 0 and 2, descriptor length at 10, element address at 16, and
    // source address at 26, which is byte 10 of the descriptor.
    for (int at : {0, 2, 10, 16, 26}) ToHost(buffer + at);
    // The transfer may be larger than the caller's output buffer, so the smaller figure is
    // reported: 48 bytes received with room for 40 gives 40.
    irp->IoStatus.Information = std::min(srb.DataTransferLength, outputLength);
    // Under 24 bytes the output would end before the first 8 bytes of the descriptor at offset 16
    // are complete. A command that failed keeps its own status instead of this one.
    if (NT_SUCCESS(status) && outputLength < 24) {
        status = STATUS_BUFFER_TOO_SMALL;
        irp->IoStatus.Information = 0;
    }
    return status;
}

// Input is three host-order words, transport, source and destination, followed by a flag byte.
// Only the lowest flag bit, which asks for the medium to be inverted, reaches the CDB.
NTSTATUS MoveMedium(DEVICE_OBJECT* device, IRP* irp) {
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.InputBufferLength <
        kMoveMediumSize)
        return STATUS_BUFFER_TOO_SMALL;
    const auto* in = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    SCSI_REQUEST_BLOCK srb;
    Prepare(device, &srb, 12);
    srb.Cdb[0] = 0xA5;
    PutBe16(srb.Cdb + 2, HostWord(in + 0));
    PutBe16(srb.Cdb + 4, HostWord(in + 2));
    PutBe16(srb.Cdb + 6, HostWord(in + 4));
    srb.Cdb[10] = in[6] & 0x01;
    return ScsiSendAndWait(device, &srb, nullptr, 0, 0);
}

// Like MoveMedium with a second destination: the medium at the source goes to the first
// destination, and the one found there goes to the second. Two flag bits are kept, one inversion
// bit for each move.
NTSTATUS ExchangeMedium(DEVICE_OBJECT* device, IRP* irp) {
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.InputBufferLength <
        kExchangeMediumSize)
        return STATUS_BUFFER_TOO_SMALL;
    const auto* in = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    SCSI_REQUEST_BLOCK srb;
    Prepare(device, &srb, 12);
    srb.Cdb[0] = 0xA6;
    PutBe16(srb.Cdb + 2, HostWord(in + 0));
    PutBe16(srb.Cdb + 4, HostWord(in + 2));
    PutBe16(srb.Cdb + 6, HostWord(in + 4));
    PutBe16(srb.Cdb + 8, HostWord(in + 6));
    srb.Cdb[10] = in[8] & 0x03;
    return ScsiSendAndWait(device, &srb, nullptr, 0, 0);
}

// Byte 3 of the input chooses the scope. Nonzero reserves the whole unit and ignores the other
// fields; zero reserves the one element whose address is in bytes 0 and 1, under the reservation
// identifier in byte 2.
NTSTATUS Reserve(DEVICE_OBJECT* device, IRP* irp) {
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.InputBufferLength <
        kReserveReleaseSize)
        return STATUS_BUFFER_TOO_SMALL;
    const auto* in = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    if (in[3]) return SendNoData(device, {0x16}, 6);
    auto* list =
        static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, 6, kChangerPoolTag));
    if (!list) return STATUS_INSUFFICIENT_RESOURCES;
    // The list holds one descriptor: two reserved bytes, an element count of 1 and the element
    // address. Element 0x0102 makes it 00 00 00 01 01 02.
    const UCHAR bytes[6] = {0, 0, 0, 1, 0, 0};
    std::memcpy(list, bytes, 6);
    PutBe16(list + 4, HostWord(in));
    SCSI_REQUEST_BLOCK srb;
    Prepare(device, &srb, 6);
    srb.Cdb[0] = 0x16;
    srb.Cdb[1] = 0x01;
    srb.Cdb[2] = in[2];
    srb.Cdb[4] = 6;
    const NTSTATUS status = ScsiSendAndWait(device, &srb, list, 6, 1);
    // ScsiSendAndWait returns only when the request is over, so the list can be freed here on
    // success and on failure alike.
    ExFreePool(list);
    return status;
}

// The counterpart of Reserve. An element reservation is released by its identifier alone, so the
// address is not sent. For the whole unit, address and identifier must be zero; anything else is
// refused before a command goes out.
NTSTATUS Release(DEVICE_OBJECT* device, IRP* irp) {
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.InputBufferLength <
        kReserveReleaseSize)
        return STATUS_BUFFER_TOO_SMALL;
    const auto* in = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    if (!in[3]) return SendNoData(device, {0x17, 0x01, in[2]}, 6);
    if (in[0] || in[1] || in[2]) return STATUS_INVALID_PARAMETER;
    return SendNoData(device, {0x17}, 6);
}

// Sends nothing to the changer. It copies what ChangerKeepSense saved, so a client should ask
// right after the failure, before another failing request replaces it.
NTSTATUS SenseData(DEVICE_OBJECT* device, IRP* irp) {
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength <
        SENSE_BUFFER_SIZE)
        return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(irp->AssociatedIrp.SystemBuffer, ChangerExtension(device)->SenseData,
                SENSE_BUFFER_SIZE);
    irp->IoStatus.Information = SENSE_BUFFER_SIZE;
    return STATUS_SUCCESS;
}

// The status is returned from the parameter because the IRP may be gone once IoCompleteRequest has
// run; callers must not touch it afterwards either.
NTSTATUS CompleteWith(IRP* irp, NTSTATUS status, ULONG_PTR information, CCHAR boost) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, boost);
    return status;
}

// A completion routine that returns anything but STATUS_MORE_PROCESSING_REQUIRED has to pass the
// pending mark up itself, or the layer above would not learn that the lower driver returned
// pending.
NTSTATUS ChangerInternalDone(DEVICE_OBJECT*, IRP* irp, PVOID) {
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    return irp->IoStatus.Status;
}

}  // namespace

NTSTATUS ChangerDeviceControl(DEVICE_OBJECT* device, IRP* irp) {
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    irp->IoStatus.Information = 0;
    NTSTATUS status;
    switch (location->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_CHANGER_INITIALIZE_ELEMENT_STATUS:
            status = SendNoData(device, {0x07}, 6);
            break;
        case IOCTL_CHANGER_ELEMENT_ADDRESSES:
            status = ModeSensePage(device, irp, 0x1D, kElementAddressesSize);
            break;
        case IOCTL_CHANGER_ELEMENT_STATUS:
            status = ElementStatus(device, irp);
            break;
        case IOCTL_CHANGER_MOVE_MEDIUM:
            status = MoveMedium(device, irp);
            break;
        case IOCTL_CHANGER_EXCHANGE_MEDIUM:
            status = ExchangeMedium(device, irp);
            break;
        case IOCTL_CHANGER_RESERVE:
            status = Reserve(device, irp);
            break;
        case IOCTL_CHANGER_RELEASE:
            status = Release(device, irp);
            break;
        case IOCTL_CHANGER_CAPABILITIES:
            status = ModeSensePage(device, irp, 0x1F, kCapabilitiesSize);
            break;
        case IOCTL_CHANGER_TRANSPORT_GEOMETRY:
            status = ModeSensePage(device, irp, 0x1E, kTransportGeometrySize);
            break;
        case IOCTL_CHANGER_SENSE_DATA:
            status = SenseData(device, irp);
            break;
        default:
            // ScsiStandardControl completes the IRP or passes it on, so this path must return at
            // once; falling through to CompleteWith would complete it twice.
            return ScsiStandardControl(device, irp);
    }
    // These statuses mean that no data is handed back, so no byte count may be left from the
    // helpers. Other failures keep the count the helper stored.
    if (status == STATUS_BUFFER_TOO_SMALL || status == STATUS_INVALID_PARAMETER ||
        status == STATUS_INSUFFICIENT_RESOURCES)
        irp->IoStatus.Information = 0;
    return CompleteWith(irp, status, irp->IoStatus.Information, 1);
}

NTSTATUS ScsiStandardControl(DEVICE_OBJECT* device, IRP* irp) {
    CHANGER_EXTENSION* ext = ChangerExtension(device);
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
    const ULONG inputLength = location->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outputLength = location->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);

    // Allocated before the code is examined, so each branch below that does not reach
    // ScsiSendPending has to free it. The address and pass-through codes work without it, which is
    // why a failed allocation is reported only after them.
    auto* srb = static_cast<SCSI_REQUEST_BLOCK*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(SCSI_REQUEST_BLOCK), kChangerPoolTag));
    if (srb) std::memset(srb, 0, sizeof *srb);

    if (code == IOCTL_SCSI_GET_ADDRESS) {
        if (srb) ExFreePool(srb);
        if (outputLength < sizeof(SCSI_ADDRESS))
            return CompleteWith(irp, STATUS_BUFFER_TOO_SMALL, 0, 0);
        SCSI_ADDRESS address{sizeof(SCSI_ADDRESS), ext->PortNumber, ext->PathId, ext->TargetId,
                             ext->Lun};
        std::memcpy(buffer, &address, sizeof address);
        return CompleteWith(irp, STATUS_SUCCESS, sizeof address, 0);
    }
    if (code == IOCTL_SCSI_PASS_THROUGH || code == IOCTL_SCSI_PASS_THROUGH_DIRECT) {
        if (srb) ExFreePool(srb);
        if (inputLength < sizeof(SCSI_PASS_THROUGH))
            return CompleteWith(irp, STATUS_INVALID_PARAMETER, 0, 0);
        auto* header = reinterpret_cast<SCSI_PASS_THROUGH*>(buffer);
        // The caller's address is overwritten with this device's own, so a handle to one changer
        // cannot direct a command at another unit. The LUN also goes into the top three bits of
        // CDB byte 1, where older SCSI devices expect it: LUN 2 sets 0x40.
        header->PathId = ext->PathId;
        header->TargetId = ext->TargetId;
        header->Lun = ext->Lun;
        header->Cdb[1] |= static_cast<UCHAR>(ext->Lun << 5);
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoGetNextIrpStackLocation(irp)->MinorFunction = 1;
        return IoCallDriver(ext->PortDeviceObject, irp);
    }
    if (!srb) return CompleteWith(irp, STATUS_INSUFFICIENT_RESOURCES, 0, 0);

    srb->CdbLength = 6;
    srb->TimeOutValue = ext->TimeOutValue;
    // Matching the low half ignores the device type in the upper half, so a storage function is
    // recognised whichever device type its code was built with.
    switch (code & 0xFFFF) {
        case kCheckVerifyFunction:
            srb->Cdb[0] = 0x00;
            break;
        case kMediaRemovalFunction: {
            if (inputLength < 1) {
                ExFreePool(srb);
                return CompleteWith(irp, STATUS_BUFFER_TOO_SMALL, 0, 0);
            }
            const UCHAR prevent = buffer[0];
            CHANGER_EXTENSION* physical = ChangerExtension(ext->PhysicalDevice);
            if (prevent) {
                // Locks are counted, so several prevent requests need as many allows before the
                // changer is told to unlock.
                InterlockedIncrement(&physical->LockCount);
            } else {
                // An allow without a lock, or one that leaves others, sends nothing.
                LONG seen = __atomic_load_n(&physical->LockCount, __ATOMIC_SEQ_CST);
                bool last = false;
                while (seen > 0) {
                    // A failed exchange reloads seen, and the loop tries again with the new value,
                    // so two allows at once cannot both take the same lock or push the count below
                    // zero. With a count of 2, the first allow leaves 1 and completes without a
                    // command; the second sees 1, sets last and sends the allow.
                    if (__atomic_compare_exchange_n(&physical->LockCount, &seen, seen - 1, false,
                                                    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
                        last = seen == 1;
                        break;
                    }
                }
                if (!last) {
                    ExFreePool(srb);
                    return CompleteWith(irp, STATUS_SUCCESS, 0, 0);
                }
            }
            srb->Cdb[0] = 0x1E;
            srb->Cdb[4] = prevent;
            break;
        }
        case kEjectMediaFunction:
            srb->Cdb[0] = 0x1B;
            // START STOP UNIT with the load-eject bit alone ejects; 0x03 below adds the start bit,
            // which makes it a load.
            srb->Cdb[4] = 0x02;
            break;
        case kLoadMediaFunction:
            srb->Cdb[0] = 0x1B;
            srb->Cdb[4] = 0x03;
            break;
        case kReserveFunction:
            srb->Cdb[0] = 0x16;
            break;
        case kReleaseFunction:
            srb->Cdb[0] = 0x17;
            break;
        case kFindNewDevicesFunction: {
            ExFreePool(srb);
            // The walk creates its own devices and requests, so nothing of this IRP is needed
            // beyond its status.
            return CompleteWith(irp, ChangerFindNewDevices(device->DriverObject), 0, 0);
        }
        default:
            ExFreePool(srb);
            IoCopyCurrentIrpStackLocationToNext(irp);
            return IoCallDriver(ext->PortDeviceObject, irp);
    }
    // The block is not freed here: it goes along with the IRP and is still in use when this call
    // returns pending.
    return ScsiSendPending(device, srb, irp);
}

// Takes ready-made request blocks from drivers above. As with pass-through, the address is
// replaced by this unit's own before the block goes to the port driver, whatever the sender filled
// in.
NTSTATUS ChangerInternalControl(DEVICE_OBJECT* device, IRP* irp) {
    CHANGER_EXTENSION* ext = ChangerExtension(device);
    SCSI_REQUEST_BLOCK* srb = IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb;
    srb->PathId = ext->PathId;
    srb->TargetId = ext->TargetId;
    srb->Lun = ext->Lun;
    srb->Cdb[1] |= static_cast<UCHAR>(ext->Lun << 5);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->MinorFunction = 1;
    // The three ones ask for the routine on success, error and cancel, so the pending mark is
    // passed up however the request ends.
    IoSetCompletionRoutine(irp, ChangerInternalDone, nullptr, 1, 1, 1);
    return IoCallDriver(ext->PortDeviceObject, irp);
}
