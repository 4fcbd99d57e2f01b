/*
 * Stands in for SCSI hardware below the changer driver and sends requests in above it. LoadDriver
 * creates the ports over scripted backends, then runs the driver entry and looks up the first
 * changer. A test next sets outcomes and data on a backend, calls Control, and can compare the
 * commands that reached the port through SentCdbs. The backend guards its script and reply with
 * one lock, since Execute may run while a test changes them.
 */
#include "scripted_port.h"

#include <cstdio>
#include <cstring>
#include <sstream>

const char kServiceKey[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Changer";

std::vector<UCHAR> ChangerInquiry(UCHAR byte0, UCHAR byte1) {
    std::vector<UCHAR> data(96, ' ');
    data[0] = byte0;
    data[1] = byte1;
    data[2] = 2;
    data[3] = 2;
    // The additional length counts the bytes after this one: 96 - 5 = 91.
    data[4] = 91;
    data[5] = data[6] = data[7] = 0;
    std::memcpy(&data[8], "TESSARD ", 8);
    std::memcpy(&data[16], "SCRIPTED CHANGER", 16);
    std::memcpy(&data[32], "0001", 4);
    return data;
}

ScsiUnit Unit(UCHAR target, std::vector<UCHAR> inquiry, bool claimed, UCHAR path, UCHAR lun) {
    ScsiUnit unit;
    unit.address = {path, target, lun};
    unit.inquiry = std::move(inquiry);
    unit.claimed = claimed;
    return unit;
}

ScsiOutcome SenseOutcome(UCHAR key, UCHAR asc, UCHAR ascq, UCHAR additionalLength, bool ili) {
    ScsiOutcome outcome;
    outcome.srbStatus = SRB_STATUS_ERROR;
    outcome.scsiStatus = SCSISTAT_CHECK_CONDITION;
    outcome.senseValid = true;
    outcome.sense[0] = 0x70;
    // The ILI flag shares byte 2 with the sense key: key 5 with ili set gives 0x25.
    outcome.sense[2] = static_cast<UCHAR>(key | (ili ? 0x20 : 0));
    outcome.sense[7] = additionalLength;
    outcome.sense[12] = asc;
    outcome.sense[13] = ascq;
    return outcome;
}

ScsiOutcome SrbOutcome(UCHAR srbStatus, UCHAR scsiStatus) {
    ScsiOutcome outcome;
    outcome.srbStatus = srbStatus;
    outcome.scsiStatus = scsiStatus;
    return outcome;
}

// Ignores the address and the CDB, so the outcome depends only on the script's position. Data is
// copied only for a successful data-in command; a failed one leaves the buffer untouched.
ScsiOutcome ScriptedBackend::Execute(const ScsiUnitAddress&, const UCHAR*, UCHAR,
                                     ScsiDirection direction, UCHAR* data, ULONG length, ULONG) {
    std::lock_guard<std::mutex> hold(lock_);
    ++executed_;
    ScsiOutcome outcome;
    if (!script_.empty()) {
        // The index stops at the last entry: with two outcomes, the third command gets the second
        // one again.
        outcome = script_[std::min(next_, script_.size() - 1)];
        ++next_;
    }
    if (direction == ScsiDirection::In && outcome.srbStatus == SRB_STATUS_SUCCESS) {
        const ULONG n = std::min<ULONG>(length, static_cast<ULONG>(reply_.size()));
        if (n) std::memcpy(data, reply_.data(), n);
        // With no reply set, the whole length counts as transferred although nothing was written.
        // A reply shorter than the buffer reports its own size, as a short transfer does.
        outcome.transferred = reply_.empty() ? length : n;
    } else if (direction == ScsiDirection::Out) {
        outcome.transferred = length;
    }
    return outcome;
}

void ScriptedBackend::Script(std::vector<ScsiOutcome> outcomes) {
    std::lock_guard<std::mutex> hold(lock_);
    script_ = std::move(outcomes);
    // A new script starts from its first outcome, however far the old one had run.
    next_ = 0;
}

void ScriptedBackend::Reply(std::vector<UCHAR> data) {
    std::lock_guard<std::mutex> hold(lock_);
    reply_ = std::move(data);
}

NTSTATUS RunEntry(DRIVER_OBJECT& driver) {
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, kServiceKey);
    UNICODE_STRING path;
    // The last argument makes the call allocate the wide string, which is why it is freed after
    // the entry returns.
    RtlAnsiStringToUnicodeString(&path, &ansi, 1);
    const NTSTATUS status = ChangerDriverEntry(&driver, &path);
    RtlFreeUnicodeString(&path);
    return status;
}

// Ports must exist before the driver entry runs. The delay hook keeps a reference to loaded, so
// that object has to outlive any delay the driver asks for.
void LoadDriver(LoadedDriver& loaded, std::vector<std::vector<ScsiUnit>> ports,
                ScsiPortOptions options) {
    for (std::size_t n = 0; n < ports.size(); ++n) {
        auto backend = std::make_shared<ScriptedBackend>(ports[n]);
        if (n == 0) loaded.backend = backend;
        loaded.backends.push_back(backend);
        ScsiPortCreate(static_cast<int>(n), backend, options);
    }
    KernelSetDelayHook([&loaded](LONGLONG units) { loaded.pauses.push_back(units); });
    loaded.entryStatus = RunEntry(loaded.driver);
    loaded.changer = KernelFindDevice("\\DosDevices\\CHANGER0");
}

Reply Control(DEVICE_OBJECT* device, ULONG code, std::vector<UCHAR> input, ULONG outputLength) {
    Reply reply;
    reply.output.resize(outputLength);
    ULONG returned = 0;
    reply.status = KernelDeviceControl(device, code, input.data(), static_cast<ULONG>(input.size()),
                                       reply.output.data(), outputLength, &returned);
    // Cut to the bytes returned, so tests can check the length through the vector's size.
    reply.output.resize(returned);
    return reply;
}

std::string Hex(const std::vector<UCHAR>& bytes) {
    std::string out;
    char cell[4];
    for (UCHAR b : bytes) {
        // The space goes in front of every byte but the first; a cell is at most a space, two
        // digits and the terminator.
        std::snprintf(cell, sizeof cell, out.empty() ? "%02X" : " %02X", b);
        out += cell;
    }
    return out;
}

// The reverse of Hex: reads pairs separated by white space, so "04 15 01" gives three bytes.
std::vector<UCHAR> Bytes(const std::string& hex) {
    std::vector<UCHAR> out;
    std::istringstream in(hex);
    for (std::string pair; in >> pair;)
        out.push_back(static_cast<UCHAR>(std::stoi(pair, nullptr, 16)));
    return out;
}

// Requests of other kinds in the port's trace are left out, so the list holds just the commands,
// in trace order.
std::vector<std::string> SentCdbs(int port) {
    std::vector<std::string> out;
    for (const ScsiPortRecord& r : ScsiPortTrace(port))
        if (r.function == SRB_FUNCTION_EXECUTE_SCSI) out.push_back(Hex(r.cdb));
    return out;
}
