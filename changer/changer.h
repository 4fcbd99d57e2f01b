// The changer driver: a SCSI class driver for medium changers, written
// against the kernel layer alone. It finds every unclaimed changer on every
// SCSI port, makes \Device\Changer<n> with the link \DosDevices\CHANGER<n>,
// and turns the changer control codes into medium-changer commands.
#pragma once

#include "platform/changerio.h"
#include "platform/kernel.h"
#include "platform/scsi.h"

// Every pool block of the driver carries this tag.
constexpr ULONG kChangerPoolTag = PoolTag("Cscs");

constexpr ULONG FILE_DEVICE_CHANGER = 0x8016;
constexpr ULONG kDefaultChangerTimeout = 900;  // seconds, without a stored DefaultTimeout
constexpr ULONG kZeroChangerTimeout = 360;     // what a stored 0 stands for

// The standard storage codes, matched by their low 16 bits.
constexpr ULONG kCheckVerifyFunction = 0x4800;
constexpr ULONG kMediaRemovalFunction = 0x4804;
constexpr ULONG kEjectMediaFunction = 0x4808;
constexpr ULONG kLoadMediaFunction = 0x480C;
constexpr ULONG kReserveFunction = 0x4810;
constexpr ULONG kReleaseFunction = 0x4814;
constexpr ULONG kFindNewDevicesFunction = 0x4818;

// Called by the failure interpretation for every failed request.
using ChangerErrorHook = void (*)(DEVICE_OBJECT* device, SCSI_REQUEST_BLOCK* srb, NTSTATUS* status,
                                  BOOLEAN* retry);

struct CHANGER_EXTENSION {
    DEVICE_OBJECT* DeviceObject;
    DEVICE_OBJECT* PortDeviceObject;  // holds the reference the claim took
    ChangerErrorHook ErrorHook;
    IO_SCSI_CAPABILITIES* PortCapabilities;
    DEVICE_OBJECT* PhysicalDevice;  // whose extension keeps the lock count
    UCHAR* SenseData;               // 18 bytes: the last failed request's sense
    ULONG TimeOutValue;             // seconds
    LONG LockCount;
    UCHAR PortNumber;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
};

inline CHANGER_EXTENSION* ChangerExtension(DEVICE_OBJECT* device) {
    return static_cast<CHANGER_EXTENSION*>(device->DeviceExtension);
}

// --- driver entry and discovery ---
NTSTATUS ChangerDriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING* registryPath);
BOOLEAN ChangerFindOnPort(DRIVER_OBJECT* driver, DEVICE_OBJECT* port, ULONG* deviceCount,
                          UCHAR portNumber, ULONG timeout);
NTSTATUS ChangerCreateDevice(DRIVER_OBJECT* driver, DEVICE_OBJECT* port, ULONG deviceCount,
                             IO_SCSI_CAPABILITIES* capabilities, const SCSI_INQUIRY_DATA* unit,
                             UCHAR portNumber, ULONG timeout);
// Discovery again, for the find-new-devices code: it numbers on from the
// devices made so far and uses the time-out the entry routine read.
// STATUS_NO_SUCH_DEVICE when it made none.
NTSTATUS ChangerFindNewDevices(DRIVER_OBJECT* driver);
void ChangerKeepSense(DEVICE_OBJECT* device, SCSI_REQUEST_BLOCK* srb, NTSTATUS* status,
                      BOOLEAN* retry);
NTSTATUS ChangerOpenClose(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS ChangerCleanup(DEVICE_OBJECT* device, IRP* irp);

// --- control codes ---
NTSTATUS ChangerDeviceControl(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS ChangerInternalControl(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS ScsiStandardControl(DEVICE_OBJECT* device, IRP* irp);

// --- SCSI request engine ---
NTSTATUS ScsiSendAndWait(DEVICE_OBJECT* device, SCSI_REQUEST_BLOCK* srb, PVOID buffer, ULONG length,
                         BOOLEAN write);
NTSTATUS ScsiSendPending(DEVICE_OBJECT* device, SCSI_REQUEST_BLOCK* srb, IRP* irp);
NTSTATUS ScsiRequestDone(DEVICE_OBJECT* device, IRP* irp, PVOID context);
BOOLEAN ScsiInterpretFailure(DEVICE_OBJECT* device, SCSI_REQUEST_BLOCK* srb, UCHAR majorFunction,
                             ULONG ioControlCode, ULONG retryCount, NTSTATUS* status);
void ScsiReleaseQueue(DEVICE_OBJECT* device);
NTSTATUS ScsiResend(DEVICE_OBJECT* device, IRP* irp, SCSI_REQUEST_BLOCK* srb);
NTSTATUS ScsiClaimUnit(DEVICE_OBJECT* port, const SCSI_INQUIRY_DATA* unit, BOOLEAN release,
                       DEVICE_OBJECT** claimedPort);
NTSTATUS ScsiGetPortCapabilities(DEVICE_OBJECT* port, IO_SCSI_CAPABILITIES** capabilities);
NTSTATUS ScsiGetPortInquiry(DEVICE_OBJECT* port, PVOID* buffer);
constexpr ULONG kPortInquirySize = 2048;

// --- the host ---
// Runs the driver's entry routine with the service's key on the SCSI ports
// made so far.
NTSTATUS ChangerHostEntry();
// Serves every \DosDevices\CHANGER<n> link not served yet to other processes
// (DeviceServe); the names newly served, each after a blank.
std::string ChangerServeLinks();
// Stops serving every link, closing their handles.
void ChangerStopServing();
