// Devices: a caller opens "\\.\CHANGERn" and sends device-control requests
// to it; the process that owns the device (the changer host) serves them.
// Each request travels over a Unix socket TESSARD_HOME/pipe/device/<name>
// (mode 0660, the peer's uid checked) with its input buffer and output size,
// and comes back with the NT status, the Win32 error the caller reads and the
// output bytes. One socket connection is one handle. Thread-safe: requests on
// one handle are sent one at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/handle.h"
#include "platform/nttypes.h"

// True for the names this module serves: "\\.\CHANGER<n>" (any case).
bool IsDeviceName(const char* name);

// Opens a device by its DOS name. Fails with ERROR_FILE_NOT_FOUND when no
// process serves it, ERROR_ACCESS_DENIED when it is open elsewhere (changers
// are exclusive) or the caller may not use it, ERROR_INVALID_NAME for a name
// that is not a device's. Access, share and disposition are not consulted:
// device access is decided by the owner.
HANDLE DeviceCreateFile(const char* name, DWORD access, DWORD share, DWORD disposition);

// A handle of another module (a drive's volume device) that answers device
// control requests itself.
class DeviceControlTarget {
  public:
    virtual ~DeviceControlTarget() = default;
    virtual BOOL Control(DWORD code, LPVOID input, DWORD inputSize, LPVOID output, DWORD outputSize,
                         LPDWORD returned) = 0;
};

// Sends one request and waits for it. On failure returns FALSE with the last
// error; *returned always holds the bytes written to `output`. Only
// synchronous requests: an OVERLAPPED is refused with ERROR_INVALID_PARAMETER.
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID input, DWORD inputSize, LPVOID output,
                     DWORD outputSize, LPDWORD returned, OVERLAPPED* overlapped);

// The owner's side: what a served device does with its handles.
struct DeviceCallbacks {
    // A handle is being opened; the NT status decides.
    std::function<LONG()> open;
    // One request; fills `output` (at most outputSize bytes) and returns the
    // NT status and the Win32 error the caller is to read.
    std::function<LONG(DWORD code, const std::vector<BYTE>& input, DWORD outputSize,
                       std::vector<BYTE>* output, DWORD* win32)>
        control;
    // The handle is gone (closed, or its process ended).
    std::function<void()> close;
};

class DeviceServer;
// Starts serving a device under its DOS name ("CHANGER0"): a listening thread
// and one thread per open handle. Null with the last error on failure.
std::shared_ptr<DeviceServer> DeviceServe(const std::string& name, DeviceCallbacks callbacks);
// Stops accepting, closes every handle (running their close) and removes the
// socket.
void DeviceStop(const std::shared_ptr<DeviceServer>& server);

// The largest input or output a request may carry.
constexpr DWORD kDeviceMaxTransfer = 64 * 1024;
