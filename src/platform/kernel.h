// A user-space kernel for the changer driver: device and driver objects with
// an object name space, IRPs with stack locations and completion routines,
// SCSI request blocks, events, tagged pool with accounting, registry query of
// a service key, the error log and an injectable delay clock. The calls keep
// NT's names and meanings; IRQL is not modelled, so completion routines simply
// must not block. Thread-safe: the name space, pool, log and IRP completion
// may be used from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files.h"  // access rights
#include "platform/nttypes.h"
#include "platform/registry.h"

using NTSTATUS = LONG;
using PVOID = void*;
using ULONG_PTR = std::uintptr_t;
using CCHAR = char;
using WCHAR = char16_t;
using KPROCESSOR_MODE = CCHAR;
using ACCESS_MASK = DWORD;

constexpr bool NT_SUCCESS(NTSTATUS status) {
    return status >= 0;
}
constexpr NTSTATUS NtStatus(DWORD value) {
    return static_cast<NTSTATUS>(value);
}

constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_PENDING = 0x103;
constexpr NTSTATUS STATUS_DEVICE_BUSY = NtStatus(0x80000011);
constexpr NTSTATUS STATUS_VERIFY_REQUIRED = NtStatus(0x80000016);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = NtStatus(0xC0000001);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = NtStatus(0xC0000002);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = NtStatus(0xC000000D);
constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = NtStatus(0xC000000E);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = NtStatus(0xC0000010);
constexpr NTSTATUS STATUS_WRONG_VOLUME = NtStatus(0xC0000012);
constexpr NTSTATUS STATUS_NO_MEDIA_IN_DEVICE = NtStatus(0xC0000013);
constexpr NTSTATUS STATUS_UNRECOGNIZED_MEDIA = NtStatus(0xC0000014);
constexpr NTSTATUS STATUS_NONEXISTENT_SECTOR = NtStatus(0xC0000015);
constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = NtStatus(0xC0000016);
constexpr NTSTATUS STATUS_ACCESS_DENIED = NtStatus(0xC0000022);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = NtStatus(0xC0000023);
constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = NtStatus(0xC0000033);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = NtStatus(0xC0000034);
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = NtStatus(0xC0000035);
constexpr NTSTATUS STATUS_DATA_OVERRUN = NtStatus(0xC000003C);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = NtStatus(0xC000009A);
constexpr NTSTATUS STATUS_DEVICE_DATA_ERROR = NtStatus(0xC000009C);
constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = NtStatus(0xC000009D);
constexpr NTSTATUS STATUS_MEDIA_WRITE_PROTECTED = NtStatus(0xC00000A2);
constexpr NTSTATUS STATUS_DEVICE_NOT_READY = NtStatus(0xC00000A3);
constexpr NTSTATUS STATUS_IO_TIMEOUT = NtStatus(0xC00000B5);
constexpr NTSTATUS STATUS_CANCELLED = NtStatus(0xC0000120);
constexpr NTSTATUS STATUS_INVALID_BLOCK_LENGTH = NtStatus(0xC0000173);
constexpr NTSTATUS STATUS_IO_DEVICE_ERROR = NtStatus(0xC0000185);

// The Win32 error a caller of DeviceIoControl reads for an NT status.
DWORD RtlNtStatusToDosError(NTSTATUS status);

// Counted wide strings, as the object name space takes them.
struct UNICODE_STRING {
    USHORT Length;  // bytes, without a terminating zero
    USHORT MaximumLength;
    WCHAR* Buffer;
};
struct ANSI_STRING {
    USHORT Length;
    USHORT MaximumLength;
    char* Buffer;
};
void RtlInitAnsiString(ANSI_STRING* destination, const char* source);
// allocate must be true: the buffer comes from paged pool and is freed by
// RtlFreeUnicodeString. Fails when the pool refuses.
NTSTATUS RtlAnsiStringToUnicodeString(UNICODE_STRING* destination, const ANSI_STRING* source,
                                      BOOLEAN allocate);
void RtlFreeUnicodeString(UNICODE_STRING* string);
std::string NarrowFromUnicode(const UNICODE_STRING& string);

// --- Pool -------------------------------------------------------------------

enum POOL_TYPE {
    NonPagedPool = 0,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    NonPagedPoolCacheAligned = 4,
};
// A pool tag as four bytes in memory: PoolTag("Cscs").
constexpr ULONG PoolTag(const char (&text)[5]) {
    return static_cast<ULONG>(static_cast<unsigned char>(text[0])) |
           static_cast<ULONG>(static_cast<unsigned char>(text[1])) << 8 |
           static_cast<ULONG>(static_cast<unsigned char>(text[2])) << 16 |
           static_cast<ULONG>(static_cast<unsigned char>(text[3])) << 24;
}
// Must-succeed pool aborts the process rather than return null.
PVOID ExAllocatePoolWithTag(POOL_TYPE type, std::size_t bytes, ULONG tag);
void ExFreePool(PVOID block);
// Blocks of a tag not yet freed (0 tag: every tag).
std::size_t KernelPoolOutstanding(ULONG tag = 0);

// --- Fault injection ---------------------------------------------------------

// Makes the named kernel service fail: after `skip` more successful calls, the
// next `count` calls fail. Names: "ExAllocatePoolWithTag", "IoCreateDevice",
// "IoCreateSymbolicLink", "IoAllocateIrp", "IoBuildDeviceIoControlRequest",
// "IoAllocateErrorLogEntry", "RtlAnsiStringToUnicodeString".
void KernelInjectFailure(const std::string& service, int skip, int count = 1);
void KernelClearFailures();

// --- Objects -----------------------------------------------------------------

struct DRIVER_OBJECT;
struct DEVICE_OBJECT;
struct FILE_OBJECT;
struct IRP;
struct SCSI_REQUEST_BLOCK;

using PDRIVER_DISPATCH = NTSTATUS (*)(DEVICE_OBJECT* device, IRP* irp);
using PIO_COMPLETION_ROUTINE = NTSTATUS (*)(DEVICE_OBJECT* device, IRP* irp, PVOID context);

constexpr UCHAR IRP_MJ_CREATE = 0x00;
constexpr UCHAR IRP_MJ_CLOSE = 0x02;
constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0E;
constexpr UCHAR IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
constexpr UCHAR IRP_MJ_SCSI = IRP_MJ_INTERNAL_DEVICE_CONTROL;
constexpr UCHAR IRP_MJ_CLEANUP = 0x12;
constexpr UCHAR IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

constexpr ULONG DO_DIRECT_IO = 0x00000010;
constexpr ULONG DO_DEVICE_INITIALIZING = 0x00000080;

struct DRIVER_OBJECT {
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
    DEVICE_OBJECT* DeviceObject = nullptr;  // first device created by the driver
    std::string DriverName;
};

struct DEVICE_OBJECT {
    DRIVER_OBJECT* DriverObject = nullptr;
    DEVICE_OBJECT* NextDevice = nullptr;  // the driver's device list
    PVOID DeviceExtension = nullptr;
    ULONG DeviceType = 0;
    ULONG Characteristics = 0;
    ULONG Flags = 0;
    CCHAR StackSize = 1;
    BOOLEAN Exclusive = 0;
    // The layer's own book-keeping.
    std::string Name;
    std::atomic<int> ReferenceCount{1};
    std::atomic<int> OpenCount{0};
};

struct FILE_OBJECT {
    DEVICE_OBJECT* DeviceObject = nullptr;
};

NTSTATUS IoCreateDevice(DRIVER_OBJECT* driver, ULONG extensionSize, UNICODE_STRING* name,
                        ULONG deviceType, ULONG characteristics, BOOLEAN exclusive,
                        DEVICE_OBJECT** device);
void IoDeleteDevice(DEVICE_OBJECT* device);
NTSTATUS IoCreateSymbolicLink(UNICODE_STRING* link, UNICODE_STRING* target);
NTSTATUS IoDeleteSymbolicLink(UNICODE_STRING* link);
// Opens a named device (links are followed); the file object holds a reference
// on the device until ObDereferenceObject(file).
NTSTATUS IoGetDeviceObjectPointer(UNICODE_STRING* name, ACCESS_MASK access, FILE_OBJECT** file,
                                  DEVICE_OBJECT** device);
// References on device and file objects.
NTSTATUS ObReferenceObjectByPointer(PVOID object, ACCESS_MASK access, PVOID type,
                                    KPROCESSOR_MODE mode);
void ObDereferenceObject(PVOID object);

constexpr KPROCESSOR_MODE KernelMode = 0;

// Name-space look-ups for the host and tests: a device by its name or link
// ("\Device\Changer0", "\DosDevices\CHANGER0"), or null. No reference taken.
DEVICE_OBJECT* KernelFindDevice(const std::string& name);
// Every symbolic link under a prefix ("\DosDevices\CHANGER"), sorted.
std::vector<std::string> KernelLinks(const std::string& prefix);
// The machine stopping (tests only): deletes every device, link and file
// object, forgets the error log, and frees every pool block still held, as a
// driver that is never unloaded leaves its pool to the end. No pointer into
// pool taken before may be used after it.
void KernelReset();

// --- Events and delays -------------------------------------------------------

enum EVENT_TYPE { NotificationEvent, SynchronizationEvent };
struct KEVENT {
    std::mutex lock;
    std::condition_variable changed;
    bool signaled = false;
    EVENT_TYPE type = NotificationEvent;
};
void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(KEVENT* event, LONG increment, BOOLEAN wait);
NTSTATUS KeWaitForSingleObject(PVOID object, int reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               LARGE_INTEGER* timeout);
constexpr int Executive = 0;

// Relative intervals are negative counts of 100 ns, as NT's.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, LARGE_INTEGER* interval);
// Replaces the real sleep of KeDelayExecutionThread (null restores it); the
// hook receives the pause in 100-ns units.
void KernelSetDelayHook(std::function<void(LONGLONG hundredNs)> hook);

LONG InterlockedIncrement(LONG volatile* value);
LONG InterlockedDecrement(LONG volatile* value);
LONG InterlockedExchange(LONG volatile* value, LONG newValue);

// --- IRPs --------------------------------------------------------------------

struct IO_STATUS_BLOCK {
    NTSTATUS Status;
    ULONG_PTR Information;
};

constexpr UCHAR SL_PENDING_RETURNED = 0x01;
constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;
constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;

struct IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            SCSI_REQUEST_BLOCK* Srb;
        } Scsi;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    DEVICE_OBJECT* DeviceObject;
    FILE_OBJECT* FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
};

struct IRP {
    IO_STATUS_BLOCK IoStatus{};
    BOOLEAN PendingReturned = 0;
    BOOLEAN Cancel = 0;
    struct {
        PVOID SystemBuffer = nullptr;
    } AssociatedIrp;
    PVOID UserBuffer = nullptr;
    IO_STATUS_BLOCK* UserIosb = nullptr;
    KEVENT* UserEvent = nullptr;
    CCHAR StackCount = 0;
    CCHAR CurrentLocation = 0;  // index of the current location + 1; StackCount + 1 before any call
    IO_STACK_LOCATION* Stack = nullptr;
    // Built by IoBuildDeviceIoControlRequest: completion copies the output,
    // fills UserIosb, signals UserEvent and frees the IRP.
    BOOLEAN Threaded = 0;
    ULONG OutputLength = 0;
};

IRP* IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota);
void IoFreeIrp(IRP* irp);
// Method-buffered request: input and output share one system buffer.
IRP* IoBuildDeviceIoControlRequest(ULONG code, DEVICE_OBJECT* device, PVOID input,
                                   ULONG inputLength, PVOID output, ULONG outputLength,
                                   BOOLEAN internal, KEVENT* event, IO_STATUS_BLOCK* iosb);
IO_STACK_LOCATION* IoGetCurrentIrpStackLocation(IRP* irp);
IO_STACK_LOCATION* IoGetNextIrpStackLocation(IRP* irp);
void IoCopyCurrentIrpStackLocationToNext(IRP* irp);
void IoSetCompletionRoutine(IRP* irp, PIO_COMPLETION_ROUTINE routine, PVOID context,
                            BOOLEAN onSuccess, BOOLEAN onError, BOOLEAN onCancel);
void IoMarkIrpPending(IRP* irp);
NTSTATUS IoCallDriver(DEVICE_OBJECT* device, IRP* irp);
void IoCompleteRequest(IRP* irp, CCHAR priorityBoost);
constexpr CCHAR IO_NO_INCREMENT = 0;
// Recorded only: user space has no hard-error pop-ups.
void IoSetHardErrorOrVerifyDevice(IRP* irp, DEVICE_OBJECT* device);

// Sends a device-control request from outside any driver (the host serving a
// caller) and waits for it: the output is copied back, *returned receives the
// byte count.
NTSTATUS KernelDeviceControl(DEVICE_OBJECT* device, ULONG code, const void* input,
                             ULONG inputLength, void* output, ULONG outputLength, ULONG* returned);
// Sends an IRP with only a major function (create, cleanup, close).
NTSTATUS KernelSendMajor(DEVICE_OBJECT* device, UCHAR major);
// Opens a device for a caller as the I/O manager would: an exclusive device
// with a handle open refuses (STATUS_ACCESS_DENIED), else the driver sees
// create. Close sends cleanup and close.
NTSTATUS KernelOpenDevice(DEVICE_OBJECT* device);
void KernelCloseDevice(DEVICE_OBJECT* device);

// --- Registry query ----------------------------------------------------------

constexpr ULONG RTL_REGISTRY_ABSOLUTE = 0;
constexpr ULONG RTL_REGISTRY_OPTIONAL = 0x80000000;
constexpr ULONG RTL_QUERY_REGISTRY_DIRECT = 0x00000020;

struct RTL_QUERY_REGISTRY_TABLE {
    PVOID QueryRoutine;  // routines are not supported: DIRECT entries only
    ULONG Flags;
    const WCHAR* Name;
    PVOID EntryContext;
    ULONG DefaultType;
    PVOID DefaultData;
    ULONG DefaultLength;
};
// Reads DIRECT REG_DWORD entries of a key given by its kernel path
// ("\Registry\Machine\System\CurrentControlSet\Services\Changer", the
// registry's HKEY_LOCAL_MACHINE\System\...). A missing key or value takes the
// entry's default.
NTSTATUS RtlQueryRegistryValues(ULONG relativeTo, const WCHAR* path,
                                RTL_QUERY_REGISTRY_TABLE* table, PVOID context, PVOID environment);

// --- Error log ---------------------------------------------------------------

struct IO_ERROR_LOG_PACKET {
    UCHAR MajorFunctionCode;
    UCHAR RetryCount;
    USHORT DumpDataSize;
    USHORT NumberOfStrings;
    USHORT StringOffset;
    USHORT EventCategory;
    NTSTATUS ErrorCode;
    ULONG UniqueErrorValue;
    NTSTATUS FinalStatus;
    ULONG SequenceNumber;
    ULONG IoControlCode;
    LARGE_INTEGER DeviceOffset;
    ULONG DumpData[1];
};
// Null when the log has no room (or by injection). Written entries go to the
// event log under the source "Changer" (the error code as the event id, the
// device name as its string, the packet as its data) and to the recorded list.
PVOID IoAllocateErrorLogEntry(PVOID ioObject, UCHAR entrySize);
void IoWriteErrorLogEntry(PVOID entry);

struct KernelErrorLogEntry {
    std::string device;
    IO_ERROR_LOG_PACKET packet;
    std::vector<ULONG> dumpData;
};
std::vector<KernelErrorLogEntry> KernelErrorLog();
void KernelClearErrorLog();
// Called with every entry written (the host forwards them to its log).
void KernelSetErrorLogSink(std::function<void(const KernelErrorLogEntry&)> sink);
