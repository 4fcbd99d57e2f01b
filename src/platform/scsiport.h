// The SCSI port driver of the user-space kernel: one device
// "\Device\ScsiPort<n>" per port, answering the capability and inquiry
// queries and carrying request blocks (execute, claim, release, release queue)
// to a backend that really runs the CDB: the jukebox emulator, an iSCSI
// target, or a local SG_IO device. A port may complete requests in the
// caller's thread or on its own worker thread (returning STATUS_PENDING), so
// both paths of a class driver are exercised.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/scsi.h"

struct ScsiUnitAddress {
    UCHAR PathId = 0;
    UCHAR TargetId = 0;
    UCHAR Lun = 0;
    bool operator==(const ScsiUnitAddress&) const = default;
};

struct ScsiUnit {
    ScsiUnitAddress address;
    bool claimed = false;        // another class driver owns it already
    std::vector<UCHAR> inquiry;  // standard INQUIRY data
};

enum class ScsiDirection { None, In, Out };

// What the target and the transport made of one CDB.
struct ScsiOutcome {
    UCHAR srbStatus = SRB_STATUS_SUCCESS;  // without the sense-valid bit
    UCHAR scsiStatus = SCSISTAT_GOOD;
    ULONG transferred = 0;
    bool senseValid = false;
    UCHAR sense[SENSE_BUFFER_SIZE] = {};
    bool freezeQueue = false;
};

class ScsiBackend {
  public:
    virtual ~ScsiBackend() = default;
    // The logical units behind this port, in the port's order.
    virtual std::vector<ScsiUnit> Units() = 0;
    // Runs one CDB. For data in, `data` receives at most `length` bytes; for
    // data out it holds them.
    virtual ScsiOutcome Execute(const ScsiUnitAddress& unit, const UCHAR* cdb, UCHAR cdbLength,
                                ScsiDirection direction, UCHAR* data, ULONG length,
                                ULONG timeoutSeconds) = 0;
    // Takes and gives back exclusive ownership of a unit.
    virtual bool Claim(const ScsiUnitAddress&) { return true; }
    virtual void Release(const ScsiUnitAddress&) {}
};

// One request block as the port received it.
struct ScsiPortRecord {
    UCHAR function;
    ScsiUnitAddress unit;
    std::vector<UCHAR> cdb;
    ULONG flags;
    ULONG transferLength;  // as sent
    ULONG timeout;
    std::vector<UCHAR> dataOut;
};

struct ScsiPortOptions {
    bool completeOnWorker = false;  // complete execute requests on a worker thread
};

// Creates "\Device\ScsiPort<portNumber>" over a backend. The port lives until
// KernelReset or process end.
NTSTATUS ScsiPortCreate(int portNumber, std::shared_ptr<ScsiBackend> backend,
                        ScsiPortOptions options = {});
// Every request block the port received, in order; and forgetting them.
std::vector<ScsiPortRecord> ScsiPortTrace(int portNumber);
void ScsiPortClearTrace(int portNumber);
