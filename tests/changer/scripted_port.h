// A port backend that answers from a script, for the driver's own tests: it
// reports the units it is given and answers each CDB with the next scripted
// outcome (the last one repeats), recording every CDB it ran.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "changer/changer.h"
#include "platform/scsiport.h"

std::vector<UCHAR> ChangerInquiry(UCHAR byte0 = 0x08, UCHAR byte1 = 0x00);
ScsiUnit Unit(UCHAR target, std::vector<UCHAR> inquiry = ChangerInquiry(), bool claimed = false,
              UCHAR path = 0, UCHAR lun = 0);

// Fixed-format sense with the given key, ASC and ASCQ.
ScsiOutcome SenseOutcome(UCHAR key, UCHAR asc, UCHAR ascq, UCHAR additionalLength = 10,
                         bool ili = false);
ScsiOutcome SrbOutcome(UCHAR srbStatus, UCHAR scsiStatus = 0);

class ScriptedBackend : public ScsiBackend {
  public:
    explicit ScriptedBackend(std::vector<ScsiUnit> units) : units_(std::move(units)) {}
    std::vector<ScsiUnit> Units() override {
        std::lock_guard<std::mutex> hold(lock_);
        return units_;
    }
    void AddUnit(ScsiUnit unit) {
        std::lock_guard<std::mutex> hold(lock_);
        units_.push_back(std::move(unit));
    }
    ScsiOutcome Execute(const ScsiUnitAddress& unit, const UCHAR* cdb, UCHAR cdbLength,
                        ScsiDirection direction, UCHAR* data, ULONG length,
                        ULONG timeoutSeconds) override;

    // Outcomes for the next commands; an empty script answers success.
    void Script(std::vector<ScsiOutcome> outcomes);
    // Data the next data-in commands return (all of it, or what fits).
    void Reply(std::vector<UCHAR> data);
    int executed() const { return executed_; }
    void ResetCount() { executed_ = 0; }

  private:
    std::mutex lock_;
    std::vector<ScsiUnit> units_;
    std::vector<ScsiOutcome> script_;
    std::size_t next_ = 0;
    std::vector<UCHAR> reply_;
    int executed_ = 0;
};

// One SCSI port, the driver loaded over it, and its first changer.
struct LoadedDriver {
    std::shared_ptr<ScriptedBackend> backend;
    std::vector<std::shared_ptr<ScriptedBackend>> backends;
    DRIVER_OBJECT driver;
    NTSTATUS entryStatus = STATUS_UNSUCCESSFUL;
    DEVICE_OBJECT* changer = nullptr;  // \DosDevices\CHANGER0
    std::vector<LONGLONG> pauses;      // delays asked for, in 100 ns
};
extern const char kServiceKey[];
// Creates ports 0.. with these units each and runs the driver entry.
// backends[n] is port n's.
void LoadDriver(LoadedDriver& loaded, std::vector<std::vector<ScsiUnit>> ports,
                ScsiPortOptions options = {});
NTSTATUS RunEntry(DRIVER_OBJECT& driver);

// A device-control request as a caller's handle would send it.
struct Reply {
    NTSTATUS status;
    std::vector<UCHAR> output;  // the bytes returned
};
Reply Control(DEVICE_OBJECT* device, ULONG code, std::vector<UCHAR> input, ULONG outputLength);

std::string Hex(const std::vector<UCHAR>& bytes);
std::vector<UCHAR> Bytes(const std::string& hex);
// The CDBs of execute requests the port received, as hex.
std::vector<std::string> SentCdbs(int port = 0);
