/*
 * Runs SCSI commands on local generic devices through the SG_IO ioctl. MakeSgioBackends scans
 * sysfs, groups the nodes it finds by SCSI host and builds one backend for each host. A unit must
 * be claimed before Execute can reach it, because Claim opens the descriptor that Execute looks up
 * and Release closes it again. That descriptor map is shared under a mutex, while the node list
 * stays fixed after construction. Each reply passes through SgioOutcome, which turns errno, host,
 * driver and SCSI status into one request-block status.
 */
#include "platform/scsiport_sgio.h"

#include <dirent.h>
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <tuple>

namespace {

constexpr UCHAR kStatusMask = 0x7E;  // the status byte without its reserved bits

// O_NONBLOCK makes an exclusive open of a busy node fail at once instead of waiting for its owner.
// O_CLOEXEC keeps a child process from inheriting the descriptor and holding the claim open.
int RealOpen(const std::string& path, bool exclusive) {
    return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | (exclusive ? O_EXCL : 0));
}

// The header only points at the caller's CDB, data and sense buffers, so they must stay alive
// until the blocking ioctl returns. On failure the status fields of the reply keep their defaults
// and errno carries the reason.
int RealExecute(int fd, const SgioRequest& request, SgioReply* reply) {
    sg_io_hdr_t header{};
    header.interface_id = 'S';
    header.dxfer_direction = request.direction == ScsiDirection::In    ? SG_DXFER_FROM_DEV
                             : request.direction == ScsiDirection::Out ? SG_DXFER_TO_DEV
                                                                       : SG_DXFER_NONE;
    header.cmd_len = static_cast<unsigned char>(request.cdb.size());
    header.cmdp = const_cast<UCHAR*>(request.cdb.data());
    header.mx_sb_len = SENSE_BUFFER_SIZE;
    header.sbp = reply->sense;
    header.dxfer_len = request.length;
    header.dxferp = request.data;
    header.timeout = request.timeoutMs;
    if (::ioctl(fd, SG_IO, &header) != 0) return -1;
    reply->status = header.status;
    reply->hostStatus = header.host_status;
    reply->driverStatus = header.driver_status;
    reply->senseLength = header.sb_len_wr;
    reply->resid = header.resid;
    return 0;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

struct Node {
    std::string name;  // sgN
    // Read from the sysfs link; the scan admits channel, id and lun only within 0 to 255, so the
    // casts to UCHAR in Units lose nothing.
    int host, channel, id, lun;
    std::vector<UCHAR> inquiry;
};

class SgioBackend : public ScsiBackend {
  public:
    SgioBackend(SgioHooks hooks, std::vector<Node> nodes)
        : hooks_(std::move(hooks)), nodes_(std::move(nodes)) {}
    // Units still claimed at the end are closed here, which gives up their exclusive ownership.
    ~SgioBackend() override {
        for (auto& [name, fd] : claimed_) hooks_.close(fd);
    }

    // The claimed flag stays false even for a node that is busy elsewhere; that shows only when
    // Claim tries to open it.
    std::vector<ScsiUnit> Units() override {
        std::vector<ScsiUnit> out;
        for (const Node& n : nodes_) {
            ScsiUnit unit;
            unit.address = {UCHAR(n.channel), UCHAR(n.id), UCHAR(n.lun)};
            unit.inquiry = n.inquiry;
            out.push_back(unit);
        }
        return out;
    }

    bool Claim(const ScsiUnitAddress& unit) override {
        const Node* node = Find(unit);
        if (!node) return false;
        std::lock_guard<std::mutex> hold(lock_);
        // A second claim through this backend is refused before another open is tried, so the map
        // never loses a descriptor by overwriting it.
        if (claimed_.count(node->name)) return false;
        const int fd = hooks_.open(hooks_.devRoot + "/" + node->name, true);
        if (fd < 0) return false;  // EBUSY: another owner holds it
        claimed_[node->name] = fd;
        return true;
    }

    void Release(const ScsiUnitAddress& unit) override {
        const Node* node = Find(unit);
        if (!node) return;
        std::lock_guard<std::mutex> hold(lock_);
        auto it = claimed_.find(node->name);
        // Releasing a unit that isn't claimed does nothing.
        if (it == claimed_.end()) return;
        hooks_.close(it->second);
        claimed_.erase(it);
    }

    ScsiOutcome Execute(const ScsiUnitAddress& unit, const UCHAR* cdb, UCHAR cdbLength,
                        ScsiDirection direction, UCHAR* data, ULONG length,
                        ULONG timeoutSeconds) override {
        const Node* node = Find(unit);
        int fd = -1;
        {
            // The lock covers only the lookup, not the ioctl, so a long command on one unit
            // doesn't hold up the others.
            std::lock_guard<std::mutex> hold(lock_);
            if (node && claimed_.count(node->name)) fd = claimed_[node->name];
        }
        ScsiOutcome outcome;
        if (fd < 0) {
            // Both an unknown address and a unit that was never claimed end here, without any
            // system call.
            outcome.srbStatus = SRB_STATUS_NO_DEVICE;
            return outcome;
        }
        SgioRequest request;
        request.cdb.assign(cdb, cdb + cdbLength);
        request.direction = direction;
        request.data = data;
        request.length = direction == ScsiDirection::None ? 0 : length;
        // The cap keeps the product within 32 bits: 3,600,000 s gives 3,600,000,000 ms, below the
        // limit of 4,294,967,295.
        request.timeoutMs = std::min<ULONG>(timeoutSeconds, 3'600'000) * 1000;
        SgioReply reply;
        const int result = hooks_.execute(fd, request, &reply);
        // errno counts only when the call failed, since a successful call may leave an old value
        // in it.
        return SgioOutcome(result == 0 ? 0 : errno, request, reply);
    }

  private:
    const Node* Find(const ScsiUnitAddress& unit) const {
        for (const Node& n : nodes_)
            if (n.channel == unit.PathId && n.id == unit.TargetId && n.lun == unit.Lun) return &n;
        return nullptr;
    }

    SgioHooks hooks_;
    std::vector<Node> nodes_;
    std::mutex lock_;
    // Maps a node name to its open descriptor; an entry exists only while the unit is claimed.
    // Guarded by lock_.
    std::map<std::string, int> claimed_;
};

}  // namespace

// Checks run from the outermost layer inwards: ioctl, host, driver, then SCSI status. An inner
// value means something only if the layers around it succeeded, and each failure returns with zero
// bytes transferred.
ScsiOutcome SgioOutcome(int ioctlError, const SgioRequest& request, const SgioReply& reply) {
    ScsiOutcome o;
    if (ioctlError) {
        o.srbStatus =
            ioctlError == ENODEV || ioctlError == ENXIO ? SRB_STATUS_NO_DEVICE : SRB_STATUS_ERROR;
        return o;
    }
    switch (reply.hostStatus) {
        case kDidOk:
            break;
        case kDidNoConnect:
            o.srbStatus = SRB_STATUS_SELECTION_TIMEOUT;
            return o;
        case kDidTimeOut:
            o.srbStatus = SRB_STATUS_TIMEOUT;
            return o;
        case kDidBadTarget:
            o.srbStatus = SRB_STATUS_INVALID_TARGET_ID;
            return o;
        case kDidAbort:
            o.srbStatus = SRB_STATUS_ABORTED;
            return o;
        case kDidParity:
            o.srbStatus = SRB_STATUS_PARITY_ERROR;
            return o;
        case kDidReset:
        case kDidBusBusy:
            o.srbStatus = SRB_STATUS_BUS_RESET;
            return o;
        case kDidBadIntr:
            o.srbStatus = SRB_STATUS_UNEXPECTED_BUS_FREE;
            return o;
        case kDidError:
        // A host code not listed above counts as an error, never as success.
        default:
            o.srbStatus = SRB_STATUS_ERROR;
            return o;
    }
    // Only the low four bits hold the driver code, so 0x16 is a timeout as well. Other driver
    // codes fall through and the SCSI status decides.
    if ((reply.driverStatus & 0x0F) == kDriverTimeout) {
        o.srbStatus = SRB_STATUS_TIMEOUT;
        return o;
    }
    const UCHAR status = reply.status & kStatusMask;
    if (status == SCSISTAT_CHECK_CONDITION) {
        o.srbStatus = SRB_STATUS_ERROR;
        o.scsiStatus = SCSISTAT_CHECK_CONDITION;
        // Sense too short to hold a key and its length is none at all.
        if (reply.senseLength >= 8) {
            o.senseValid = true;
            std::memcpy(o.sense, reply.sense,
                        std::min<std::size_t>(reply.senseLength, SENSE_BUFFER_SIZE));
        }
        return o;
    }
    // Any other status that isn't good is passed on unchanged, with no sense data.
    if (status == SCSISTAT_BUSY || status == SCSISTAT_RESERVATION_CONFLICT ||
        status != SCSISTAT_GOOD) {
        o.srbStatus = SRB_STATUS_ERROR;
        o.scsiStatus = status;
        return o;
    }
    // resid is the count of bytes not moved: a length of 512 with resid 500 gives 12 transferred.
    // Clamping keeps a negative or oversized value from producing a count outside 0 to length.
    const int resid = std::clamp<int>(reply.resid, 0, int(request.length));
    o.transferred = request.direction == ScsiDirection::None ? 0 : request.length - ULONG(resid);
    return o;  // a short transfer becomes an overrun at the port
}

std::vector<std::shared_ptr<ScsiBackend>> MakeSgioBackends(SgioHooks hooks) {
    // Each hook is defaulted separately, so a caller can replace one and keep the real calls for
    // the rest.
    if (!hooks.open) hooks.open = RealOpen;
    if (!hooks.execute) hooks.execute = RealExecute;
    if (!hooks.close) hooks.close = [](int fd) { ::close(fd); };
    // Ordered by host number, which gives the returned backends their ascending order.
    std::map<int, std::vector<Node>> hosts;
    if (DIR* dir = ::opendir(hooks.sysfsRoot.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.rfind("sg", 0) != 0) continue;
            const std::string device = hooks.sysfsRoot + "/" + name + "/device";
            char target[512];
            // readlink doesn't terminate the string, so one byte is kept back for the zero.
            const ssize_t n = ::readlink(device.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = 0;
            // The last path component holds the address: a link ending in "/2:0:1:0" gives host 2,
            // channel 0, id 1, LUN 0.
            const char* last = std::strrchr(target, '/');
            Node node{name, 0, 0, 0, 0, {}};
            if (std::sscanf(last ? last + 1 : target, "%d:%d:%d:%d", &node.host, &node.channel,
                            &node.id, &node.lun) != 4 ||
                node.channel > 255 || node.id > 255 || node.lun > 255 || node.channel < 0 ||
                node.id < 0 || node.lun < 0)
                continue;
            std::ifstream inquiry(device + "/inquiry", std::ios::binary);
            node.inquiry.assign(std::istreambuf_iterator<char>(inquiry), {});
            if (node.inquiry.size() < 2) {
                // Without the attribute, the type alone says what it is.
                const std::string type = ReadText(device + "/type");
                // Builds a 36-byte inquiry block that is zero but for the device type in the low
                // five bits of byte 0; a type of "8" gives 0x08. A node with no type text either
                // is skipped.
                node.inquiry.assign(36, 0);
                node.inquiry[0] = UCHAR(std::atoi(type.c_str()) & 0x1F);
                if (type.empty()) continue;
            }
            hosts[node.host].push_back(node);
        }
        ::closedir(dir);
    }
    std::vector<std::shared_ptr<ScsiBackend>> out;
    for (auto& [host, nodes] : hosts) {
        // readdir returns entries in no set order, so sorting keeps the unit order the same from
        // run to run.
        std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) {
            return std::tie(a.channel, a.id, a.lun) < std::tie(b.channel, b.id, b.lun);
        });
        out.push_back(std::make_shared<SgioBackend>(hooks, nodes));
    }
    return out;
}
