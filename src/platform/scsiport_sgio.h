// The SG_IO backend of the SCSI port: local SCSI generic devices
// (/dev/sgN). Each SCSI host becomes one port, numbered densely in
// ascending host order; channel, id and LUN become path, target and LUN. A
// claim opens the node exclusively for the port's life (a node busy
// elsewhere is a unit someone else owns). The system calls are injectable so
// the mapping of SG_IO results can be tested without SCSI hardware.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/scsiport.h"

// One SG_IO request as the backend sends it, and what the kernel answered.
struct SgioRequest {
    std::vector<UCHAR> cdb;
    ScsiDirection direction = ScsiDirection::None;
    UCHAR* data = nullptr;
    ULONG length = 0;
    ULONG timeoutMs = 0;
};
struct SgioReply {
    UCHAR status = 0;  // SCSI status byte
    USHORT hostStatus = 0;
    USHORT driverStatus = 0;
    UCHAR senseLength = 0;  // bytes of sense written
    UCHAR sense[SENSE_BUFFER_SIZE] = {};
    int resid = 0;
};

struct SgioHooks {
    std::string sysfsRoot = "/sys/class/scsi_generic";
    std::string devRoot = "/dev";
    // Opens a node (returns a descriptor or -1 with errno); runs one SG_IO
    // (returns 0 or -1 with errno); closes. Null: the real system calls.
    std::function<int(const std::string& path, bool exclusive)> open;
    std::function<int(int fd, const SgioRequest& request, SgioReply* reply)> execute;
    std::function<void(int fd)> close;
};

// Linux host-status codes the mapping reads.
constexpr USHORT kDidOk = 0x00, kDidNoConnect = 0x01, kDidBusBusy = 0x02, kDidTimeOut = 0x03,
                 kDidBadTarget = 0x04, kDidAbort = 0x05, kDidParity = 0x06, kDidError = 0x07,
                 kDidReset = 0x08, kDidBadIntr = 0x09;
constexpr USHORT kDriverTimeout = 0x06;

// What one SG_IO result is to the class driver. ioctlError is the errno of a
// failed ioctl, else 0.
ScsiOutcome SgioOutcome(int ioctlError, const SgioRequest& request, const SgioReply& reply);

// One backend per SCSI host that has at least one generic device.
std::vector<std::shared_ptr<ScsiBackend>> MakeSgioBackends(SgioHooks hooks = {});
