// Driver entry and changer discovery: every SCSI port is walked, every
// unclaimed medium changer claimed and given a device and a DOS link.
#include <cstdio>
#include <cstring>

#include "changer/changer.h"

namespace {

// What later discovery runs (find new devices) go on from.
ULONG g_timeout = kDefaultChangerTimeout;
// Number of the next device, not only a total: it goes up after a device is fully made, and later
// walks go on from it.
ULONG g_deviceCount = 0;
KEVENT g_walking;  // held by a find-new-devices walk

// A DWORD in seconds under the service's key, read once by the entry routine.
const WCHAR kTimeoutValueName[] = u"DefaultTimeout";

// On success the string's buffer has been allocated by RtlAnsiStringToUnicodeString, and the
// caller must release it with RtlFreeUnicodeString. On false there is nothing to free.
bool MakeName(const char* format, unsigned number, UNICODE_STRING* out) {
    char text[64];
    std::snprintf(text, sizeof text, format, number);
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, text);
    return NT_SUCCESS(RtlAnsiStringToUnicodeString(out, &ansi, 1));
}

// Falls back to the default when memory, key or value is missing. A stored 0 is returned as 0;
// ChangerCreateDevice turns it into kZeroChangerTimeout.
ULONG ReadTimeout(UNICODE_STRING* registryPath) {
    ULONG timeout = kDefaultChangerTimeout;
    // Length counts bytes without a terminator, while the registry call needs a terminated path. A
    // path of 20 characters has Length 40 and gets 42 bytes, the last two staying zero.
    const ULONG bytes = registryPath->Length + sizeof(WCHAR);
    auto* path = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, bytes, kChangerPoolTag));
    if (!path) return timeout;
    std::memset(path, 0, bytes);
    std::memcpy(path, registryPath->Buffer, registryPath->Length);
    ULONG defaultTimeout = kDefaultChangerTimeout;
    // The second, all-zero entry marks the end of the table. The direct flag makes the query store
    // the value straight into timeout, without a callback.
    RTL_QUERY_REGISTRY_TABLE table[2];
    std::memset(table, 0, sizeof table);
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[0].Name = kTimeoutValueName;
    table[0].EntryContext = &timeout;
    table[0].DefaultType = REG_DWORD;
    table[0].DefaultData = &defaultTimeout;
    table[0].DefaultLength = sizeof(ULONG);
    if (!NT_SUCCESS(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, path,
                                           table, nullptr, nullptr)))
        timeout = kDefaultChangerTimeout;
    ExFreePool(path);
    return timeout;
}

// Walks every port from ScsiPort0 until one cannot be opened.
bool FindOnAllPorts(DRIVER_OBJECT* driver, ULONG timeout) {
    bool found = false;
    for (unsigned n = 0;; ++n) {
        UNICODE_STRING name;
        // The numbering of the ports must have no gap: if ScsiPort1 is missing, ScsiPort2 is never
        // looked at. The failed open is the normal end of the loop, not an error.
        if (!MakeName("\\Device\\ScsiPort%u", n, &name)) break;
        FILE_OBJECT* file = nullptr;
        DEVICE_OBJECT* port = nullptr;
        const NTSTATUS status = IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &port);
        RtlFreeUnicodeString(&name);
        if (!NT_SUCCESS(status)) break;
        if (ChangerFindOnPort(driver, port, &g_deviceCount, static_cast<UCHAR>(n), timeout))
            found = true;
        // Releases the reference from the open. It has to come after ChangerFindOnPort, which uses
        // the port; devices made there hold their own reference through the claim.
        ObDereferenceObject(file);
    }
    return found;
}

}  // namespace

NTSTATUS ChangerDriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING* registryPath) {
    g_timeout = ReadTimeout(registryPath);
    g_deviceCount = 0;
    // The event starts signalled, so the first later walk gets through at once, and being a
    // synchronization event it lets one waiter pass per set. The walk below does not take it.
    KeInitializeEvent(&g_walking, SynchronizationEvent, 1);
    driver->MajorFunction[IRP_MJ_CREATE] = ChangerOpenClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = ChangerOpenClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = ChangerCleanup;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = ChangerDeviceControl;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = ChangerInternalControl;
    // Finding no changer makes the entry fail, so the driver does not stay loaded without a device
    // to serve.
    return FindOnAllPorts(driver, g_timeout) ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
}

NTSTATUS ChangerFindNewDevices(DRIVER_OBJECT* driver) {
    // Requests on different handles may ask at once; one walk at a time
    // keeps the numbering dense.
    KeWaitForSingleObject(&g_walking, Executive, KernelMode, 0, nullptr);
    // Units taken before are claimed now, so only new ones are found.
    const bool found = FindOnAllPorts(driver, g_timeout);
    // Must be reached whatever the walk found, or every later find-new-devices request would wait
    // for ever.
    KeSetEvent(&g_walking, 0, 0);
    return found ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
}

// Reads the port's inquiry table and makes a device for each free changer in it. One unit that
// cannot be claimed or set up does not stop the others. The capabilities pointer is shared by all
// devices made on this port.
BOOLEAN ChangerFindOnPort(DRIVER_OBJECT* driver, DEVICE_OBJECT* port, ULONG* deviceCount,
                          UCHAR portNumber, ULONG timeout) {
    IO_SCSI_CAPABILITIES* capabilities = nullptr;
    if (!NT_SUCCESS(ScsiGetPortCapabilities(port, &capabilities))) return 0;
    PVOID buffer = nullptr;
    if (!NT_SUCCESS(ScsiGetPortInquiry(port, &buffer))) return 0;

    const auto* bytes = static_cast<const UCHAR*>(buffer);
    bool found = false;
    const UCHAR buses = bytes[0];
    for (UCHAR bus = 0; bus < buses; ++bus) {
        const std::size_t busAt =
            offsetof(SCSI_ADAPTER_BUS_INFO, BusData) + bus * sizeof(SCSI_BUS_DATA);
        // The bus count comes from the table itself, so each bus entry is checked against the
        // buffer size before it is copied.
        if (busAt + sizeof(SCSI_BUS_DATA) > kPortInquirySize) break;
        SCSI_BUS_DATA busData;
        std::memcpy(&busData, bytes + busAt, sizeof busData);
        // Offsets only move forward and stay inside the buffer.
        for (ULONG at = busData.InquiryDataOffset, last = 0;
             at && at > last && at + kInquiryRecordHeader <= kPortInquirySize;) {
            const auto* unit = reinterpret_cast<const SCSI_INQUIRY_DATA*>(bytes + at);
            // Bytes 0 and 1 of the inquiry data are read below, so both must be present, and the
            // record must end inside the buffer. A record that fails this is skipped, but its link
            // is still followed.
            if (unit->InquiryDataLength >= 2 &&
                at + kInquiryRecordHeader + unit->InquiryDataLength <= kPortInquirySize) {
                const UCHAR type = unit->InquiryData[0] & 0x1F;
                const UCHAR qualifier = unit->InquiryData[0] >> 5;
                const UCHAR modifier = unit->InquiryData[1] & 0x7F;
                // Type 8 is a medium changer, and qualifier 0 means that the unit is connected. A
                // first byte of 0x08 passes, while 0x28 has qualifier 1 and does not. The top bit
                // of the second byte is the removable-media flag, so 0x80 still counts as modifier
                // 0.
                if (type == 8 && qualifier == 0 && modifier == 0 && !unit->DeviceClaimed &&
                    NT_SUCCESS(ChangerCreateDevice(driver, port, *deviceCount, capabilities, unit,
                                                   portNumber, timeout))) {
                    // Counted only on success, so a unit that failed leaves no hole in the device
                    // names.
                    ++*deviceCount;
                    found = true;
                }
            }
            // Remembering the offset is what ends a damaged chain: a record at 100 that names 100
            // or 60 as its successor stops the loop, as does the regular end mark 0.
            last = at;
            at = unit->NextInquiryDataOffset;
        }
    }
    // The unit pointers lead into this buffer, so it must outlive the loop. ChangerCreateDevice
    // copies the address fields and keeps no pointer to the record.
    ExFreePool(buffer);
    return found ? 1 : 0;
}

// The unit is claimed first, so that no other driver can take it while the device is built. Every
// later failure has to give the claim back and undo the steps taken so far; the caller then reuses
// the number.
NTSTATUS ChangerCreateDevice(DRIVER_OBJECT* driver, DEVICE_OBJECT* port, ULONG deviceCount,
                             IO_SCSI_CAPABILITIES* capabilities, const SCSI_INQUIRY_DATA* unit,
                             UCHAR portNumber, ULONG timeout) {
    DEVICE_OBJECT* claimed = nullptr;
    NTSTATUS status = ScsiClaimUnit(port, unit, 0, &claimed);
    if (!NT_SUCCESS(status)) return status;

    UNICODE_STRING deviceName;
    if (!MakeName("\\Device\\Changer%d", deviceCount, &deviceName)) {
        ScsiClaimUnit(claimed, unit, 1, nullptr);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    DEVICE_OBJECT* device = nullptr;
    // The last argument but one makes the device exclusive, with one open handle at a time.
    // ChangerCleanup depends on this when it clears the lock count.
    status = IoCreateDevice(driver, sizeof(CHANGER_EXTENSION), &deviceName, FILE_DEVICE_CHANGER, 0,
                            1, &device);
    if (!NT_SUCCESS(status)) {
        RtlFreeUnicodeString(&deviceName);
        ScsiClaimUnit(claimed, unit, 1, nullptr);
        return status;
    }
    device->Flags |= DO_DIRECT_IO;
    // An IRP needs one stack location for this driver besides those of the port driver: a port
    // with 1 gives 2 here.
    device->StackSize = static_cast<CCHAR>(claimed->StackSize + 1);
    CHANGER_EXTENSION* ext = ChangerExtension(device);
    // The device is its own physical device, so the lock count used by the media removal code is
    // the one in this very extension.
    ext->PhysicalDevice = device;
    ext->PortDeviceObject = claimed;
    ext->PortCapabilities = capabilities;
    ext->SenseData = static_cast<UCHAR*>(
        ExAllocatePoolWithTag(NonPagedPoolCacheAligned, SENSE_BUFFER_SIZE, kChangerPoolTag));
    if (!ext->SenseData) {
        RtlFreeUnicodeString(&deviceName);
        ScsiClaimUnit(claimed, unit, 1, nullptr);
        IoDeleteDevice(device);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(ext->SenseData, 0, SENSE_BUFFER_SIZE);
    ext->PortNumber = portNumber;
    ext->PathId = unit->PathId;
    ext->TargetId = unit->TargetId;
    ext->Lun = unit->Lun;
    ext->TimeOutValue = timeout ? timeout : kZeroChangerTimeout;
    ext->DeviceObject = device;
    ext->ErrorHook = ChangerKeepSense;

    // The server opens CHANGER0, 1, ... and stops at the first gap, so a
    // device without its link would hide every later changer: it is undone
    // and its number goes to the next one.
    UNICODE_STRING linkName;
    status = STATUS_INSUFFICIENT_RESOURCES;
    if (MakeName("\\DosDevices\\CHANGER%d", deviceCount, &linkName)) {
        status = IoCreateSymbolicLink(&linkName, &deviceName);
        RtlFreeUnicodeString(&linkName);
    }
    RtlFreeUnicodeString(&deviceName);
    // The sense buffer is freed before the device, because its pointer lives in the extension that
    // IoDeleteDevice releases.
    if (!NT_SUCCESS(status)) {
        ExFreePool(ext->SenseData);
        ScsiClaimUnit(claimed, unit, 1, nullptr);
        IoDeleteDevice(device);
        return status;
    }
    // The I/O manager clears this flag only for devices made during driver entry. Those made by a
    // later find-new-devices walk would refuse to open if it stayed set.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// The error hook of every device. It leaves status and retry alone and only records the sense data
// for IOCTL_CHANGER_SENSE_DATA.
void ChangerKeepSense(DEVICE_OBJECT* device, SCSI_REQUEST_BLOCK* srb, NTSTATUS*, BOOLEAN*) {
    CHANGER_EXTENSION* ext = ChangerExtension(device);
    if ((srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) && srb->SenseInfoBuffer) {
        // The pending path uses the saved sense itself as its sense buffer.
        if (srb->SenseInfoBuffer != ext->SenseData)
            std::memmove(ext->SenseData, srb->SenseInfoBuffer, SENSE_BUFFER_SIZE);
    } else {
        // A failure without sense data clears the old bytes, so a client does not take an earlier
        // error's sense for this one.
        std::memset(ext->SenseData, 0, SENSE_BUFFER_SIZE);
    }
}

// Opening and closing keep no state of their own; locks left by a handle are dealt with in
// ChangerCleanup.
NTSTATUS ChangerOpenClose(DEVICE_OBJECT*, IRP* irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS ChangerCleanup(DEVICE_OBJECT* device, IRP* irp) {
    // The device is exclusive, so the handle going away holds every lock the
    // count records: a client that ended without allowing removal must not
    // leave the front panel locked behind every later allow.
    CHANGER_EXTENSION* ext = ChangerExtension(ChangerExtension(device)->PhysicalDevice);
    // The exchange reads and clears the count in one step. However many locks were held, say 3, a
    // single allow is enough, since the changer itself does not count them.
    if (InterlockedExchange(&ext->LockCount, 0) > 0) {
        SCSI_REQUEST_BLOCK srb;
        std::memset(&srb, 0, sizeof srb);
        srb.CdbLength = 6;
        srb.Cdb[0] = 0x1E;
        srb.TimeOutValue = ChangerExtension(device)->TimeOutValue;
        // Cdb[4] is still 0, which means allow. The result is ignored because a cleanup cannot be
        // refused, and the IRP is completed only after the command is over.
        ScsiSendAndWait(device, &srb, nullptr, 0, 0);
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}
