// The changer driver's host: runs the driver's entry routine and serves the
// changers it made to other processes (the changer program, and tests that
// drive a changer in their own process).
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "changer/changer.h"
#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/kernel.h"
#include "platform/sync.h"

namespace {

constexpr char kServiceKey[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Changer";

void ServeNewLinks();

// One served changer: its device object and the handle's requests.
DeviceCallbacks Callbacks(DEVICE_OBJECT* device) {
    DeviceCallbacks callbacks;
    callbacks.open = [device] { return KernelOpenDevice(device); };
    callbacks.control = [device](DWORD code, const std::vector<BYTE>& input, DWORD outputSize,
                                 std::vector<BYTE>* output, DWORD* win32) {
        output->assign(outputSize, 0);
        ULONG returned = 0;
        const NTSTATUS status =
            KernelDeviceControl(device, code, input.data(), static_cast<ULONG>(input.size()),
                                output->data(), outputSize, &returned);
        output->resize(returned);
        *win32 = RtlNtStatusToDosError(status);
        // Find-new-devices may have made changers that want serving too.
        if ((code & 0xFFFF) == kFindNewDevicesFunction && NT_SUCCESS(status)) ServeNewLinks();
        return status;
    };
    callbacks.close = [device] { KernelCloseDevice(device); };
    return callbacks;
}

// The served list's lock; never destroyed, as a request may still be served
// at exit.
LPCRITICAL_SECTION ServedLock() {
    static LPCRITICAL_SECTION lock = NewLastingCriticalSection();
    return lock;
}
std::map<std::string, std::shared_ptr<DeviceServer>> g_served;

// Serves every changer link not served yet; the names newly served.
std::string ServeLinks() {
    CriticalSectionGuard hold(ServedLock());
    std::string names;
    for (const std::string& link : KernelLinks("\\DosDevices\\CHANGER")) {
        const std::string name = link.substr(std::strlen("\\DosDevices\\"));
        if (g_served.count(name)) continue;
        auto server = DeviceServe(name, Callbacks(KernelFindDevice(link)));
        if (!server) {
            std::fprintf(stderr, "changer: cannot serve %s (error %u)\n", name.c_str(),
                         static_cast<unsigned>(GetLastError()));
            continue;
        }
        g_served[name] = server;
        names += " " + name;
    }
    return names;
}

void ServeNewLinks() {
    ServeLinks();
}

}  // namespace

NTSTATUS ChangerHostEntry() {
    static DRIVER_OBJECT driver;
    driver.DriverName = "\\Driver\\Changer";
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, kServiceKey);
    UNICODE_STRING path;
    if (!NT_SUCCESS(RtlAnsiStringToUnicodeString(&path, &ansi, 1)))
        return STATUS_INSUFFICIENT_RESOURCES;
    const NTSTATUS status = ChangerDriverEntry(&driver, &path);
    RtlFreeUnicodeString(&path);
    return status;
}

std::string ChangerServeLinks() {
    return ServeLinks();
}

void ChangerStopServing() {
    std::map<std::string, std::shared_ptr<DeviceServer>> served;
    {
        CriticalSectionGuard hold(ServedLock());
        served = std::move(g_served);
        g_served.clear();
    }
    for (auto& [name, server] : served) DeviceStop(server);
}
