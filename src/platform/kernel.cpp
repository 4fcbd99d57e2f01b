/*
 * Lets drivers written against the Windows NT kernel run in an ordinary process, by supplying the
 * pool, object, event, IRP, registry and error-log routines they call. A device gets a name, or a
 * link leads to it; a request is then built as an IRP, passed down one stack location per driver
 * by IoCallDriver, and walked back up by IoCompleteRequest, which hands results to the waiting
 * caller. State sits in process-wide tables, each under its own lock. The name lock may be held
 * while the failure, pool or file lock is taken, never the reverse. Tests can make chosen services
 * fail, replace delays and watch the error log, and KernelReset clears devices, links, log and
 * pool between runs.
 */
#include "platform/kernel.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>

#include "platform/errors.h"
#include "platform/eventlog.h"

namespace {

// Gives the key form for names, so that devices and links are found whatever case the caller
// writes.
std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// --- fault injection ---
struct Failure {
    // Calls that still succeed before the failures begin.
    int skip;
    // Failures left to hand out; the entry is erased when they are used up.
    int count;
};
std::mutex g_failLock;
std::map<std::string, Failure> g_failures;

// Consumes one step of the plan for this service, so it must be asked once per call of the
// service. With skip 2 and count 1, the first two calls pass, the third fails and the entry goes,
// and the fourth passes again.
bool ShouldFail(const char* service) {
    std::lock_guard<std::mutex> hold(g_failLock);
    auto it = g_failures.find(service);
    if (it == g_failures.end()) return false;
    if (it->second.skip > 0) {
        --it->second.skip;
        return false;
    }
    // The decrement comes before the test, so a count of 0 or less still fails one call.
    if (--it->second.count <= 0) g_failures.erase(it);
    return true;
}

// --- pool ---
// Each block carries a header in front of the caller's bytes, aligned to a
// cache line so cache-aligned pool needs no second path. Blocks in use are
// chained, so a reset can take back what drivers still hold, as memory goes
// with a machine that stops.
constexpr std::size_t kPoolHeader = 64;
// Sits at the start of each allocation, kPoolHeader bytes before the pointer the caller holds;
// ExFreePool steps back by that distance to find it.
struct PoolHeader {
    ULONG magic;
    ULONG tag;
    std::size_t bytes;
    PoolHeader* previous;
    PoolHeader* next;
};
// A larger header would run into the caller's bytes.
static_assert(sizeof(PoolHeader) <= kPoolHeader);
constexpr ULONG kPoolMagic = 0x6C6F6F50;  // "Pool"
std::mutex g_poolLock;
// Number of blocks in use under each tag, not their bytes.
std::unordered_map<ULONG, std::size_t> g_poolOutstanding;
PoolHeader* g_poolBlocks = nullptr;  // Requires: g_poolLock held

// Returns memory that is not zeroed; callers clear it where they need to. Zero bytes still gives a
// distinct non-null pointer, because the header alone fills a block.
PVOID PoolAllocate(std::size_t bytes, ULONG tag) {
    // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding: 100
    // bytes plus the header makes 164, which becomes 192.
    void* raw = std::aligned_alloc(64, (kPoolHeader + bytes + 63) / 64 * 64);
    if (!raw) return nullptr;
    auto* header = static_cast<PoolHeader*>(raw);
    header->magic = kPoolMagic;
    header->tag = tag;
    header->bytes = bytes;
    header->previous = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_poolLock);
        ++g_poolOutstanding[tag];
        header->next = g_poolBlocks;
        if (g_poolBlocks) g_poolBlocks->previous = header;
        g_poolBlocks = header;
    }
    return static_cast<char*>(raw) + kPoolHeader;
}

// Requires: g_poolLock held.
void PoolUnchain(PoolHeader* header) {
    // No previous block means this one is the head of the chain, so the head itself has to move
    // on.
    if (header->previous)
        header->previous->next = header->next;
    else
        g_poolBlocks = header->next;
    if (header->next) header->next->previous = header->previous;
    header->previous = header->next = nullptr;
}

// Frees every block still in use. Requires: no thread uses pool any more.
void PoolReclaimAll() {
    std::lock_guard<std::mutex> hold(g_poolLock);
    // The head is advanced before the block is freed, since the link to the next block lies inside
    // the memory being released.
    while (PoolHeader* header = g_poolBlocks) {
        g_poolBlocks = header->next;
        header->magic = 0;
        std::free(header);
    }
    g_poolOutstanding.clear();
}

// --- name space ---
std::mutex g_nameLock;
// Never destroyed: a device lives until its driver deletes it, and a driver
// that is never unloaded keeps its devices to the end of the process.
std::map<std::string, DEVICE_OBJECT*>& g_devices =
    *new std::map<std::string, DEVICE_OBJECT*>;                      // upper-case name
// The original spelling is kept beside the key because KernelLinks returns it.
std::map<std::string, std::pair<std::string, std::string>> g_links;  // upper link -> (link, target)

// --- delay ---
std::mutex g_delayLock;
// When set, it receives each delay in 100 ns units in place of a real sleep.
std::function<void(LONGLONG)> g_delayHook;

// --- error log ---
std::mutex g_logLock;
// Grows with each written entry until KernelClearErrorLog or KernelReset empties it.
std::vector<KernelErrorLogEntry> g_log;
std::function<void(const KernelErrorLogEntry&)> g_logSink;
constexpr ULONG kLogTag = PoolTag("ElgE");
// What is remembered of an entry between its allocation and its writing. The size bounds how much
// dump data may be read back out of the block.
struct LogBlock {
    std::string device;
    UCHAR size;
};
std::unordered_map<void*, LogBlock> g_logBlocks;

// An IRP, its stack locations and its system buffer all count under this tag, so one request can
// account for three blocks.
constexpr ULONG kIrpTag = PoolTag("Irp ");
constexpr ULONG kStringTag = PoolTag("Strg");
constexpr ULONG kDeviceTag = PoolTag("Devi");
constexpr ULONG kFileTag = PoolTag("File");

}  // namespace

// Several statuses share one Win32 error, so the result cannot be mapped back: no media, device
// not connected and device not ready all become ERROR_NOT_READY.
DWORD RtlNtStatusToDosError(NTSTATUS status) {
    switch (status) {
        case STATUS_SUCCESS:
            return ERROR_SUCCESS;
        case STATUS_PENDING:
            return ERROR_IO_PENDING;
        case STATUS_DEVICE_BUSY:
            return ERROR_BUSY;
        case STATUS_VERIFY_REQUIRED:
            return ERROR_MEDIA_CHANGED;
        case STATUS_INVALID_PARAMETER:
            return ERROR_INVALID_PARAMETER;
        case STATUS_NO_SUCH_DEVICE:
            return ERROR_FILE_NOT_FOUND;
        case STATUS_INVALID_DEVICE_REQUEST:
            return ERROR_INVALID_FUNCTION;
        case STATUS_NOT_IMPLEMENTED:
            return ERROR_INVALID_FUNCTION;
        case STATUS_WRONG_VOLUME:
            return ERROR_WRONG_DISK;
        case STATUS_NO_MEDIA_IN_DEVICE:
            return ERROR_NOT_READY;
        case STATUS_UNRECOGNIZED_MEDIA:
            return ERROR_UNRECOGNIZED_MEDIA;
        case STATUS_NONEXISTENT_SECTOR:
            return ERROR_SECTOR_NOT_FOUND;
        case STATUS_ACCESS_DENIED:
            return ERROR_ACCESS_DENIED;
        case STATUS_BUFFER_TOO_SMALL:
            return ERROR_INSUFFICIENT_BUFFER;
        case STATUS_OBJECT_NAME_INVALID:
            return ERROR_INVALID_NAME;
        case STATUS_OBJECT_NAME_NOT_FOUND:
            return ERROR_FILE_NOT_FOUND;
        case STATUS_OBJECT_NAME_COLLISION:
            return ERROR_ALREADY_EXISTS;
        case STATUS_DATA_OVERRUN:
            return ERROR_IO_DEVICE;
        case STATUS_INSUFFICIENT_RESOURCES:
            return ERROR_NO_SYSTEM_RESOURCES;
        case STATUS_DEVICE_DATA_ERROR:
            return ERROR_CRC;
        case STATUS_DEVICE_NOT_CONNECTED:
            return ERROR_NOT_READY;
        case STATUS_MEDIA_WRITE_PROTECTED:
            return ERROR_WRITE_PROTECT;
        case STATUS_DEVICE_NOT_READY:
            return ERROR_NOT_READY;
        case STATUS_IO_TIMEOUT:
            return ERROR_SEM_TIMEOUT;
        case STATUS_CANCELLED:
            return ERROR_OPERATION_ABORTED;
        case STATUS_INVALID_BLOCK_LENGTH:
            return ERROR_INVALID_BLOCK_LENGTH;
        case STATUS_IO_DEVICE_ERROR:
            return ERROR_IO_DEVICE;
        default:
            // An unlisted success or informational status counts as success; unlisted warnings and
            // errors become ERROR_GEN_FAILURE.
            return NT_SUCCESS(status) ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
    }
}

// --- strings ---

void RtlInitAnsiString(ANSI_STRING* destination, const char* source) {
    // The string is not copied, so the source must outlive the ANSI_STRING. "abc" gives Length 3
    // and MaximumLength 4, which counts the terminator; a null source gives 0 for both.
    const std::size_t length = source ? std::strlen(source) : 0;
    destination->Buffer = const_cast<char*>(source);
    destination->Length = static_cast<USHORT>(length);
    destination->MaximumLength = static_cast<USHORT>(source ? length + 1 : 0);
}

// Supports only the allocating form. On success the buffer belongs to the caller, who returns it
// with RtlFreeUnicodeString; on failure the destination is left untouched.
NTSTATUS RtlAnsiStringToUnicodeString(UNICODE_STRING* destination, const ANSI_STRING* source,
                                      BOOLEAN allocate) {
    if (!allocate) return STATUS_INVALID_PARAMETER;
    if (ShouldFail("RtlAnsiStringToUnicodeString")) return STATUS_INSUFFICIENT_RESOURCES;
    const std::size_t bytes = (source->Length + 1u) * sizeof(WCHAR);
    auto* buffer = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, bytes, kStringTag));
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    // Each byte becomes one WCHAR of the same value. The cast through unsigned char keeps bytes
    // from 0x80 up from being sign-extended.
    for (USHORT i = 0; i < source->Length; ++i)
        buffer[i] = static_cast<WCHAR>(static_cast<unsigned char>(source->Buffer[i]));
    buffer[source->Length] = 0;
    destination->Buffer = buffer;
    destination->Length = static_cast<USHORT>(source->Length * sizeof(WCHAR));
    destination->MaximumLength = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

void RtlFreeUnicodeString(UNICODE_STRING* string) {
    if (string->Buffer) ExFreePool(string->Buffer);
    // Clearing the fields makes a second call on the same string do nothing.
    string->Buffer = nullptr;
    string->Length = string->MaximumLength = 0;
}

// Goes by Length, in bytes, and needs no terminator. Only the low seven bits of each character are
// kept, so names are expected to be ASCII.
std::string NarrowFromUnicode(const UNICODE_STRING& string) {
    std::string out;
    for (std::size_t i = 0; i < string.Length / sizeof(WCHAR); ++i)
        out += static_cast<char>(string.Buffer[i] & 0x7F);
    return out;
}

// --- pool ---

PVOID ExAllocatePoolWithTag(POOL_TYPE type, std::size_t bytes, ULONG tag) {
    const bool mustSucceed = type == NonPagedPoolMustSucceed;
    // A must-succeed request does not ask ShouldFail, so it neither fails by injection nor uses up
    // a step of the plan. When memory really runs out it aborts, because its callers do not expect
    // null.
    if (!mustSucceed && ShouldFail("ExAllocatePoolWithTag")) return nullptr;
    PVOID block = PoolAllocate(bytes, tag);
    if (!block && mustSucceed) {
        std::fprintf(stderr, "must-succeed pool exhausted (%zu bytes)\n", bytes);
        std::abort();
    }
    return block;
}

void ExFreePool(PVOID block) {
    if (!block) return;
    auto* header = reinterpret_cast<PoolHeader*>(static_cast<char*>(block) - kPoolHeader);
    // A pointer that did not come from this pool, or that points into the middle of a block, has
    // no magic in front of it; going on would corrupt the chain.
    if (header->magic != kPoolMagic) {
        std::fprintf(stderr, "ExFreePool: not a pool block (%p)\n", block);
        std::abort();
    }
    // Cleared before the memory goes back, so that a stale header no longer reads as a live block.
    header->magic = 0;
    {
        std::lock_guard<std::mutex> hold(g_poolLock);
        auto it = g_poolOutstanding.find(header->tag);
        if (it != g_poolOutstanding.end() && it->second > 0) --it->second;
        PoolUnchain(header);
    }
    std::free(header);
}

std::size_t KernelPoolOutstanding(ULONG tag) {
    std::lock_guard<std::mutex> hold(g_poolLock);
    // Tag 0 asks for the total over all tags, which lets a test check for leaks without knowing
    // the tags.
    if (tag != 0) {
        auto it = g_poolOutstanding.find(tag);
        return it == g_poolOutstanding.end() ? 0 : it->second;
    }
    std::size_t total = 0;
    for (auto& [t, n] : g_poolOutstanding) total += n;
    return total;
}

void KernelInjectFailure(const std::string& service, int skip, int count) {
    std::lock_guard<std::mutex> hold(g_failLock);
    // Replaces an earlier plan for the same service instead of adding to it. The name must be
    // exactly the one the service passes to ShouldFail.
    g_failures[service] = Failure{skip, count};
}

void KernelClearFailures() {
    std::lock_guard<std::mutex> hold(g_failLock);
    g_failures.clear();
}

// --- objects ---

NTSTATUS IoCreateDevice(DRIVER_OBJECT* driver, ULONG extensionSize, UNICODE_STRING* name,
                        ULONG deviceType, ULONG characteristics, BOOLEAN exclusive,
                        DEVICE_OBJECT** device) {
    *device = nullptr;
    // Creation can also fail further down, when the extension comes from a pool whose own failure
    // has been injected.
    if (ShouldFail("IoCreateDevice")) return STATUS_INSUFFICIENT_RESOURCES;
    std::string text = name ? NarrowFromUnicode(*name) : std::string();
    // Held from the collision check to the insertion, so two threads cannot both claim one name.
    // Devices and links share a name space, so both tables are checked.
    std::lock_guard<std::mutex> hold(g_nameLock);
    if (!text.empty() && (g_devices.count(Upper(text)) || g_links.count(Upper(text))))
        return STATUS_OBJECT_NAME_COLLISION;
    auto* object = new DEVICE_OBJECT;
    object->DriverObject = driver;
    object->DeviceType = deviceType;
    object->Characteristics = characteristics;
    object->Exclusive = exclusive;
    object->Flags = DO_DEVICE_INITIALIZING;
    object->Name = text;
    if (extensionSize) {
        object->DeviceExtension = ExAllocatePoolWithTag(NonPagedPool, extensionSize, kDeviceTag);
        if (!object->DeviceExtension) {
            delete object;
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // Drivers get a zeroed extension, as pool memory itself comes uncleared.
        std::memset(object->DeviceExtension, 0, extensionSize);
    }
    // A device without a name is reachable only through its driver's list or a pointer already
    // held.
    if (!text.empty()) g_devices[Upper(text)] = object;
    if (driver) {
        // New devices go to the front, so the driver's list runs from newest to oldest.
        object->NextDevice = driver->DeviceObject;
        driver->DeviceObject = object;
    }
    *device = object;
    return STATUS_SUCCESS;
}

namespace {
// Frees the extension and the object at once; callers must first have taken the device out of the
// name table.
void DestroyDevice(DEVICE_OBJECT* device) {
    if (device->DeviceExtension) ExFreePool(device->DeviceExtension);
    delete device;
}
}  // namespace

// Takes the name and the list entry away immediately, so no new lookup finds the device, while its
// memory stays until open file objects have dropped their references.
void IoDeleteDevice(DEVICE_OBJECT* device) {
    {
        std::lock_guard<std::mutex> hold(g_nameLock);
        if (!device->Name.empty()) g_devices.erase(Upper(device->Name));
        if (DRIVER_OBJECT* driver = device->DriverObject) {
            // Walking the address of each link, and not the devices, lets the head and a middle
            // entry be unlinked in the same way.
            for (DEVICE_OBJECT** p = &driver->DeviceObject; *p; p = &(*p)->NextDevice) {
                if (*p == device) {
                    *p = device->NextDevice;
                    break;
                }
            }
        }
    }
    // The object goes with its last reference.
    if (--device->ReferenceCount == 0) DestroyDevice(device);
}

// The target is stored as text and not checked, so a link may be made before its device and is
// resolved at each lookup.
NTSTATUS IoCreateSymbolicLink(UNICODE_STRING* link, UNICODE_STRING* target) {
    if (ShouldFail("IoCreateSymbolicLink")) return STATUS_INSUFFICIENT_RESOURCES;
    const std::string name = NarrowFromUnicode(*link);
    std::lock_guard<std::mutex> hold(g_nameLock);
    if (g_links.count(Upper(name)) || g_devices.count(Upper(name)))
        return STATUS_OBJECT_NAME_COLLISION;
    g_links[Upper(name)] = {name, NarrowFromUnicode(*target)};
    return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(UNICODE_STRING* link) {
    std::lock_guard<std::mutex> hold(g_nameLock);
    return g_links.erase(Upper(NarrowFromUnicode(*link))) ? STATUS_SUCCESS
                                                          : STATUS_OBJECT_NAME_NOT_FOUND;
}

namespace {
// Requires g_nameLock held. Follows links until a device turns up, in at most eight lookups, so a
// device behind seven links is still found and links that point at each other end in null instead
// of looping forever.
DEVICE_OBJECT* FindLocked(const std::string& name) {
    std::string key = Upper(name);
    for (int hops = 0; hops < 8; ++hops) {
        auto device = g_devices.find(key);
        if (device != g_devices.end()) return device->second;
        auto link = g_links.find(key);
        if (link == g_links.end()) return nullptr;
        key = Upper(link->second.second);
    }
    return nullptr;
}
}  // namespace

DEVICE_OBJECT* KernelFindDevice(const std::string& name) {
    std::lock_guard<std::mutex> hold(g_nameLock);
    return FindLocked(name);
}

// Matches without regard to case but returns the links as they were spelled, ordered by upper-case
// name. An empty prefix matches them all.
std::vector<std::string> KernelLinks(const std::string& prefix) {
    std::lock_guard<std::mutex> hold(g_nameLock);
    std::vector<std::string> out;
    const std::string upper = Upper(prefix);
    for (auto& [key, entry] : g_links)
        if (key.compare(0, upper.size(), upper) == 0) out.push_back(entry.first);
    return out;
}

namespace {
std::mutex g_fileLock;
// Addresses of live file objects. ObDereferenceObject receives a bare pointer and tells files from
// devices only by this set.
std::set<PVOID> g_files;

bool IsFileObject(PVOID object) {
    std::lock_guard<std::mutex> hold(g_fileLock);
    return g_files.count(object) != 0;
}
}  // namespace

NTSTATUS IoGetDeviceObjectPointer(UNICODE_STRING* name, ACCESS_MASK, FILE_OBJECT** file,
                                  DEVICE_OBJECT** device) {
    // Held until the reference is counted. IoDeleteDevice removes the name under the same lock
    // before dropping its reference, so a device found here cannot vanish in between.
    std::lock_guard<std::mutex> hold(g_nameLock);
    DEVICE_OBJECT* found = FindLocked(NarrowFromUnicode(*name));
    if (!found) return STATUS_OBJECT_NAME_NOT_FOUND;
    auto* fileObject = static_cast<FILE_OBJECT*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(FILE_OBJECT), kFileTag));
    if (!fileObject) return STATUS_INSUFFICIENT_RESOURCES;
    fileObject->DeviceObject = found;
    // One reference covers both returned pointers. The caller releases it by dereferencing the
    // file object, not the device.
    ++found->ReferenceCount;
    {
        std::lock_guard<std::mutex> files(g_fileLock);
        g_files.insert(fileObject);
    }
    *file = fileObject;
    *device = found;
    return STATUS_SUCCESS;
}

// Takes the pointer to be a device; file objects are not recognised here as they are in
// ObDereferenceObject.
NTSTATUS ObReferenceObjectByPointer(PVOID object, ACCESS_MASK, PVOID, KPROCESSOR_MODE) {
    if (!object) return STATUS_INVALID_PARAMETER;
    ++static_cast<DEVICE_OBJECT*>(object)->ReferenceCount;
    return STATUS_SUCCESS;
}

void ObDereferenceObject(PVOID object) {
    if (!object) return;
    if (IsFileObject(object)) {
        auto* file = static_cast<FILE_OBJECT*>(object);
        {
            std::lock_guard<std::mutex> files(g_fileLock);
            // Removed before the block is freed; otherwise a later object at the same address
            // would be mistaken for a file.
            g_files.erase(object);
        }
        if (--file->DeviceObject->ReferenceCount == 0) DestroyDevice(file->DeviceObject);
        ExFreePool(file);
        return;
    }
    auto* device = static_cast<DEVICE_OBJECT*>(object);
    if (--device->ReferenceCount == 0) DestroyDevice(device);
}

// Takes down named devices whatever their reference counts, so no driver code or open handle may
// still be in use. Injected failures, the delay hook and the log sink are kept.
void KernelReset() {
    std::vector<DEVICE_OBJECT*> devices;
    {
        std::lock_guard<std::mutex> hold(g_nameLock);
        for (auto& [name, device] : g_devices) devices.push_back(device);
        g_devices.clear();
        g_links.clear();
    }
    // Must come before the pool is reclaimed: each device gives its extension back through
    // ExFreePool, which needs the block still intact. File objects and unwritten log entries are
    // only forgotten here, and their memory goes with the reclaim.
    for (DEVICE_OBJECT* device : devices) DestroyDevice(device);
    {
        std::lock_guard<std::mutex> hold(g_fileLock);
        g_files.clear();
    }
    {
        std::lock_guard<std::mutex> hold(g_logLock);
        g_log.clear();
        g_logBlocks.clear();
    }
    // A driver without an unload routine keeps its pool (its devices' saved
    // sense, say) until the machine stops; this is that stop.
    PoolReclaimAll();
}

// --- events and delays ---

void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state) {
    // Takes no lock, so the event must be set up before another thread can see it.
    event->type = type;
    event->signaled = state != 0;
}

LONG KeSetEvent(KEVENT* event, LONG, BOOLEAN) {
    std::lock_guard<std::mutex> hold(event->lock);
    const LONG previous = event->signaled ? 1 : 0;
    event->signaled = true;
    // Notifying with the lock held matters for events on the waiter's stack: the waiter cannot
    // return and destroy the event until the lock is released. Every waiter is woken, but for a
    // synchronization event the first to get the lock clears the signal and the others wait on.
    event->changed.notify_all();
    return previous;
}

// The object must be a KEVENT. The timeout argument is not used, so the wait lasts until the event
// is set.
NTSTATUS KeWaitForSingleObject(PVOID object, int, KPROCESSOR_MODE, BOOLEAN, LARGE_INTEGER*) {
    auto* event = static_cast<KEVENT*>(object);
    std::unique_lock<std::mutex> hold(event->lock);
    event->changed.wait(hold, [event] { return event->signaled; });
    // A synchronization event lets one waiter through for each signal; a notification event stays
    // set.
    if (event->type == SynchronizationEvent) event->signaled = false;
    return STATUS_SUCCESS;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, LARGE_INTEGER* interval) {
    // Intervals are in 100 ns units and only the magnitude counts, whichever the sign. An interval
    // of -10,000,000 becomes 1,000,000 microseconds, one second.
    LONGLONG units = interval->QuadPart < 0 ? -interval->QuadPart : interval->QuadPart;
    std::function<void(LONGLONG)> hook;
    {
        std::lock_guard<std::mutex> hold(g_delayLock);
        // Copied so that it runs without the lock; a hook may take its time or install another
        // hook.
        hook = g_delayHook;
    }
    if (hook)
        hook(units);
    else
        std::this_thread::sleep_for(std::chrono::microseconds(units / 10));
    return STATUS_SUCCESS;
}

// An empty function brings back real sleeping.
void KernelSetDelayHook(std::function<void(LONGLONG)> hook) {
    std::lock_guard<std::mutex> hold(g_delayLock);
    g_delayHook = std::move(hook);
}

// Returns the new value, as InterlockedDecrement does, while InterlockedExchange returns the old
// one.
LONG InterlockedIncrement(LONG volatile* value) {
    return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}
LONG InterlockedDecrement(LONG volatile* value) {
    return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}
LONG InterlockedExchange(LONG volatile* value, LONG newValue) {
    return __atomic_exchange_n(value, newValue, __ATOMIC_SEQ_CST);
}

// --- IRPs ---

IRP* IoAllocateIrp(CCHAR stackSize, BOOLEAN) {
    if (ShouldFail("IoAllocateIrp") || stackSize < 1) return nullptr;
    auto* irp = static_cast<IRP*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(IRP), kIrpTag));
    if (!irp) return nullptr;
    // Pool memory is raw, so the IRP is constructed in place; each path that frees it runs the
    // destructor by hand first.
    new (irp) IRP;
    irp->Stack = static_cast<IO_STACK_LOCATION*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(IO_STACK_LOCATION) * stackSize, kIrpTag));
    if (!irp->Stack) {
        irp->~IRP();
        ExFreePool(irp);
        return nullptr;
    }
    std::memset(irp->Stack, 0, sizeof(IO_STACK_LOCATION) * stackSize);
    irp->StackCount = stackSize;
    // Starts one above the top, so no location is current yet. With two locations it starts at 3:
    // the next location is Stack[1], and after IoCallDriver lowers it to 2, Stack[1] is the
    // current one.
    irp->CurrentLocation = static_cast<CCHAR>(stackSize + 1);
    return irp;
}

void IoFreeIrp(IRP* irp) {
    if (!irp) return;
    // Only requests made by IoBuildDeviceIoControlRequest own their system buffer; for other IRPs
    // it is left to whoever supplied it.
    if (irp->Threaded && irp->AssociatedIrp.SystemBuffer)
        ExFreePool(irp->AssociatedIrp.SystemBuffer);
    ExFreePool(irp->Stack);
    irp->~IRP();
    ExFreePool(irp);
}

IRP* IoBuildDeviceIoControlRequest(ULONG code, DEVICE_OBJECT* device, PVOID input,
                                   ULONG inputLength, PVOID output, ULONG outputLength,
                                   BOOLEAN internal, KEVENT* event, IO_STATUS_BLOCK* iosb) {
    if (ShouldFail("IoBuildDeviceIoControlRequest")) return nullptr;
    IRP* irp = IoAllocateIrp(device->StackSize, 0);
    if (!irp) return nullptr;
    // Tells IoCompleteRequest to deliver the results, free the IRP and signal the event, so the
    // caller must not touch the IRP once it has been sent.
    irp->Threaded = 1;
    irp->UserEvent = event;
    irp->UserIosb = iosb;
    irp->UserBuffer = output;
    irp->OutputLength = outputLength;
    // Input and output share one buffer, sized for the larger: 8 bytes in and 512 out take 512.
    // The driver overwrites the input with its answer.
    const ULONG bufferLength = std::max(inputLength, outputLength);
    // Execute requests carry their data in the request block; the buffer here
    // is only the method-buffered copy of ordinary requests.
    if (bufferLength && !internal) {
        irp->AssociatedIrp.SystemBuffer =
            ExAllocatePoolWithTag(NonPagedPool, bufferLength, kIrpTag);
        if (!irp->AssociatedIrp.SystemBuffer) {
            IoFreeIrp(irp);
            return nullptr;
        }
        std::memset(irp->AssociatedIrp.SystemBuffer, 0, bufferLength);
        if (input && inputLength) std::memcpy(irp->AssociatedIrp.SystemBuffer, input, inputLength);
    }
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    return irp;
}

IO_STACK_LOCATION* IoGetCurrentIrpStackLocation(IRP* irp) {
    // Valid only once IoCallDriver has passed the IRP on; before that the index lies one past the
    // last location.
    return &irp->Stack[irp->CurrentLocation - 1];
}

IO_STACK_LOCATION* IoGetNextIrpStackLocation(IRP* irp) {
    // Requires CurrentLocation above 1, as the lowest driver has no location below its own.
    return &irp->Stack[irp->CurrentLocation - 2];
}

void IoCopyCurrentIrpStackLocationToNext(IRP* irp) {
    IO_STACK_LOCATION* current = IoGetCurrentIrpStackLocation(irp);
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    *next = *current;
    // The copied routine belongs to the driver above; left in place, it would run a second time at
    // the lower level.
    next->CompletionRoutine = nullptr;
    next->Context = nullptr;
    next->Control = 0;
}

// Stored in the lower driver's location, so it runs when that driver completes the IRP. Call it
// after IoCopyCurrentIrpStackLocationToNext, which clears these fields, and before IoCallDriver.
void IoSetCompletionRoutine(IRP* irp, PIO_COMPLETION_ROUTINE routine, PVOID context,
                            BOOLEAN onSuccess, BOOLEAN onError, BOOLEAN onCancel) {
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->CompletionRoutine = routine;
    next->Context = context;
    next->Control = 0;
    if (onSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
    if (onError) next->Control |= SL_INVOKE_ON_ERROR;
    if (onCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

void IoMarkIrpPending(IRP* irp) {
    IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED;
}

NTSTATUS IoCallDriver(DEVICE_OBJECT* device, IRP* irp) {
    // Happens when a driver passes on an IRP allocated with fewer locations than there are devices
    // in the stack.
    if (irp->CurrentLocation <= 1) {
        std::fprintf(stderr, "IoCallDriver: no stack location left\n");
        std::abort();
    }
    --irp->CurrentLocation;
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    location->DeviceObject = device;
    PDRIVER_DISPATCH dispatch = device->DriverObject
                                    ? device->DriverObject->MajorFunction[location->MajorFunction]
                                    : nullptr;
    if (!dispatch) {
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        irp->IoStatus.Information = 0;
        // Completing the IRP here, and not just returning the error, lets a caller waiting on the
        // event wake up.
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The dispatch routine may already have completed and freed the IRP, so nothing may read it
    // after this.
    return dispatch(device, irp);
}

// Climbs from the current location to the top, running at each level the routine that the driver
// above stored there. With two locations and CurrentLocation 1, Stack[0] is handled first with the
// device from Stack[1], then Stack[1] with a null device, as its routine was set by the creator of
// the IRP.
void IoCompleteRequest(IRP* irp, CCHAR) {
    while (irp->CurrentLocation <= irp->StackCount) {
        IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
        const UCHAR control = location->Control;
        PIO_COMPLETION_ROUTINE routine = location->CompletionRoutine;
        PVOID context = location->Context;
        irp->PendingReturned = (control & SL_PENDING_RETURNED) != 0;
        // Moved up before the routine runs, so that the routine sees its own driver's location as
        // current, and a later completion resumes above this level.
        ++irp->CurrentLocation;
        // Read afresh at each level, since the routine that ran just below may have changed it.
        const NTSTATUS status = irp->IoStatus.Status;
        const bool invoke = routine && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                        (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                                        (irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
        if (invoke) {
            DEVICE_OBJECT* upper = irp->CurrentLocation <= irp->StackCount
                                       ? IoGetCurrentIrpStackLocation(irp)->DeviceObject
                                       : nullptr;
            // The routine has taken the IRP back and may have freed it, so it is not touched
            // again. Its owner frees it or completes it once more.
            if (routine(upper, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
        } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
            // With no routine to do it, the pending mark is carried up a level here; a routine
            // that does run must mark the IRP itself.
            IoMarkIrpPending(irp);
        }
    }
    if (irp->Threaded) {
        if (irp->UserBuffer && irp->AssociatedIrp.SystemBuffer) {
            // Bounded by the caller's buffer: if the driver reports 600 bytes for a 512-byte
            // output, 512 are copied.
            const ULONG_PTR count =
                std::min<ULONG_PTR>(irp->IoStatus.Information, irp->OutputLength);
            std::memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, count);
        }
        if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
        // Saved because the IRP is about to be freed. The signal comes last: once it is given, the
        // caller may return and take its status block and output buffer with it.
        KEVENT* event = irp->UserEvent;
        IoFreeIrp(irp);
        if (event) KeSetEvent(event, 0, 0);
        return;
    }
    // An IRP nobody claimed through a completion routine: the creator freed
    // no stack of its own, so the I/O manager frees it.
    IoFreeIrp(irp);
}

// Accepted so that drivers can call it; no hard error or verify state is recorded.
void IoSetHardErrorOrVerifyDevice(IRP*, DEVICE_OBJECT*) {}

NTSTATUS KernelDeviceControl(DEVICE_OBJECT* device, ULONG code, const void* input,
                             ULONG inputLength, void* output, ULONG outputLength, ULONG* returned) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, 0);
    IO_STATUS_BLOCK iosb{};
    if (returned) *returned = 0;
    IRP* irp = IoBuildDeviceIoControlRequest(code, device, const_cast<void*>(input), inputLength,
                                             output, outputLength, 0, &event, &iosb);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    // The return value is dropped on purpose, as it may be just STATUS_PENDING; the final status
    // arrives in iosb.
    IoCallDriver(device, irp);
    // Completion always signals the event, pending or not.
    KeWaitForSingleObject(&event, Executive, KernelMode, 0, nullptr);
    if (returned)
        *returned = static_cast<ULONG>(std::min<ULONG_PTR>(iosb.Information, outputLength));
    return iosb.Status;
}

NTSTATUS KernelSendMajor(DEVICE_OBJECT* device, UCHAR major) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, 0);
    IO_STATUS_BLOCK iosb{};
    IRP* irp = IoBuildDeviceIoControlRequest(0, device, nullptr, 0, nullptr, 0, 0, &event, &iosb);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    // Turns the device control request just built into one of the wanted kind. It carries no
    // buffers and must be changed before IoCallDriver makes this location current.
    IoGetNextIrpStackLocation(irp)->MajorFunction = major;
    IoCallDriver(device, irp);
    KeWaitForSingleObject(&event, Executive, KernelMode, 0, nullptr);
    return iosb.Status;
}

NTSTATUS KernelOpenDevice(DEVICE_OBJECT* device) {
    int expected = 0;
    if (device->Exclusive) {
        // Claims the device in one atomic step, so of two simultaneous opens one is refused before
        // the driver sees it.
        if (!device->OpenCount.compare_exchange_strong(expected, 1)) return STATUS_ACCESS_DENIED;
    } else {
        ++device->OpenCount;
    }
    const NTSTATUS status = KernelSendMajor(device, IRP_MJ_CREATE);
    // A refused create gives the claim back; otherwise an exclusive device would stay locked.
    if (!NT_SUCCESS(status)) --device->OpenCount;
    return status;
}

void KernelCloseDevice(DEVICE_OBJECT* device) {
    KernelSendMajor(device, IRP_MJ_CLEANUP);
    KernelSendMajor(device, IRP_MJ_CLOSE);
    // Lowered last, so an exclusive device cannot be opened again while its driver is still
    // handling the close.
    --device->OpenCount;
}

// --- registry ---

NTSTATUS RtlQueryRegistryValues(ULONG relativeTo, const WCHAR* path,
                                RTL_QUERY_REGISTRY_TABLE* table, PVOID, PVOID) {
    if ((relativeTo & ~RTL_REGISTRY_OPTIONAL) != RTL_REGISTRY_ABSOLUTE || !path)
        return STATUS_INVALID_PARAMETER;
    std::string key;
    for (const WCHAR* p = path; *p; ++p) key += static_cast<char>(*p & 0x7F);
    static const std::string kMachine = "\\REGISTRY\\MACHINE\\";
    if (Upper(key.substr(0, kMachine.size())) != kMachine) return STATUS_OBJECT_NAME_NOT_FOUND;
    HKEY opened = nullptr;
    const bool haveKey = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.substr(kMachine.size()).c_str(), 0,
                                       KEY_QUERY_VALUE, &opened) == ERROR_SUCCESS;
    if (!haveKey && !(relativeTo & RTL_REGISTRY_OPTIONAL)) return STATUS_OBJECT_NAME_NOT_FOUND;
    NTSTATUS status = STATUS_SUCCESS;
    // The table ends at an entry with neither a name nor a routine. Entries are handled in order,
    // so those before a failing one have already been written.
    for (RTL_QUERY_REGISTRY_TABLE* entry = table; entry->Name || entry->QueryRoutine; ++entry) {
        if (entry->QueryRoutine || !(entry->Flags & RTL_QUERY_REGISTRY_DIRECT) || !entry->Name) {
            status = STATUS_NOT_IMPLEMENTED;
            break;
        }
        std::string name;
        for (const WCHAR* p = entry->Name; *p; ++p) name += static_cast<char>(*p & 0x7F);
        DWORD type = 0;
        DWORD value = 0;
        DWORD size = sizeof value;
        // A value of another type or size counts as missing and falls to the default. Without a
        // default, an optional query leaves the caller's variable as it was, and any other query
        // fails.
        if (haveKey &&
            RegQueryValueExA(opened, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value),
                             &size) == ERROR_SUCCESS &&
            type == REG_DWORD && size == sizeof value) {
            std::memcpy(entry->EntryContext, &value, sizeof value);
        } else if (entry->DefaultType == REG_DWORD && entry->DefaultData) {
            std::memcpy(entry->EntryContext, entry->DefaultData,
                        std::min<ULONG>(entry->DefaultLength, sizeof(DWORD)));
        } else if (!(relativeTo & RTL_REGISTRY_OPTIONAL)) {
            status = STATUS_OBJECT_NAME_NOT_FOUND;
            break;
        }
    }
    if (haveKey) RegCloseKey(opened);
    return status;
}

// --- error log ---

namespace {
// As NT's error-log thread does: the entry's error code is the event id, its
// severity the event type, the device its insertion string and the packet
// its data.
void WriteToEventLog(const KernelErrorLogEntry& record) {
    static std::mutex once;
    static HANDLE source = nullptr;
    {
        std::lock_guard<std::mutex> hold(once);
        // Opened on first use and kept for the life of the process; if that fails, the next record
        // tries again.
        if (!source) source = RegisterEventSourceA(nullptr, "Changer");
        if (!source) return;
    }
    const DWORD code = static_cast<DWORD>(record.packet.ErrorCode);
    // The top two bits hold the severity: 0xC0000001 gives 3, an error, and 0x80000001 gives 2, a
    // warning.
    const WORD type = (code >> 30) == 3   ? EVENTLOG_ERROR_TYPE
                      : (code >> 30) == 2 ? EVENTLOG_WARNING_TYPE
                                          : EVENTLOG_INFORMATION_TYPE;
    // The fixed part of the packet and the dump words are joined again here, because the record
    // keeps the words in a separate vector.
    std::vector<BYTE> data(offsetof(IO_ERROR_LOG_PACKET, DumpData) +
                           record.dumpData.size() * sizeof(ULONG));
    std::memcpy(data.data(), &record.packet, offsetof(IO_ERROR_LOG_PACKET, DumpData));
    if (!record.dumpData.empty())
        std::memcpy(data.data() + offsetof(IO_ERROR_LOG_PACKET, DumpData), record.dumpData.data(),
                    record.dumpData.size() * sizeof(ULONG));
    LPCSTR strings[1] = {record.device.c_str()};
    ReportEventA(source, type, 0, code, nullptr, 1, static_cast<DWORD>(data.size()), strings,
                 data.data());
}
}  // namespace

// The object must be a device or null. The entry is handed back through IoWriteErrorLogEntry,
// which frees it.
PVOID IoAllocateErrorLogEntry(PVOID ioObject, UCHAR entrySize) {
    if (ShouldFail("IoAllocateErrorLogEntry") || entrySize < sizeof(IO_ERROR_LOG_PACKET))
        return nullptr;
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, entrySize, kLogTag);
    if (!block) return nullptr;
    std::memset(block, 0, entrySize);
    auto* device = static_cast<DEVICE_OBJECT*>(ioObject);
    std::lock_guard<std::mutex> hold(g_logLock);
    // The name is copied now because the device may be deleted before the entry is written.
    g_logBlocks[block] = LogBlock{device ? device->Name : std::string(), entrySize};
    return block;
}

void IoWriteErrorLogEntry(PVOID entry) {
    KernelErrorLogEntry record;
    std::function<void(const KernelErrorLogEntry&)> sink;
    {
        std::lock_guard<std::mutex> hold(g_logLock);
        auto it = g_logBlocks.find(entry);
        // A pointer that is not a pending entry is ignored, so writing the same entry twice logs
        // it once.
        if (it == g_logBlocks.end()) return;
        auto* packet = static_cast<IO_ERROR_LOG_PACKET*>(entry);
        record.device = it->second.device;
        record.packet = *packet;
        const std::size_t room =
            (it->second.size - offsetof(IO_ERROR_LOG_PACKET, DumpData)) / sizeof(ULONG);
        // DumpDataSize is in bytes and set by the driver, so it is held to what was allocated: 24
        // bytes claim 6 words, but with room for 4 only 4 are kept.
        const std::size_t words = std::min<std::size_t>(packet->DumpDataSize / sizeof(ULONG), room);
        record.dumpData.assign(packet->DumpData, packet->DumpData + words);
        // Forgotten before the block is freed; otherwise another thread could be given the same
        // address and lose its new registration.
        g_logBlocks.erase(it);
        g_log.push_back(record);
        sink = g_logSink;
    }
    ExFreePool(entry);
    WriteToEventLog(record);
    // Called after the lock is released, so a sink may itself read or clear the log.
    if (sink) sink(record);
}

std::vector<KernelErrorLogEntry> KernelErrorLog() {
    std::lock_guard<std::mutex> hold(g_logLock);
    return g_log;
}

void KernelClearErrorLog() {
    std::lock_guard<std::mutex> hold(g_logLock);
    // Entries allocated but not yet written are unaffected and will still appear.
    g_log.clear();
}

void KernelSetErrorLogSink(std::function<void(const KernelErrorLogEntry&)> sink) {
    std::lock_guard<std::mutex> hold(g_logLock);
    // A write already under way may have copied the old sink and can still call it after this
    // returns.
    g_logSink = std::move(sink);
}
