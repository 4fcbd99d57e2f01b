/*
 * Plays a jukebox for tests with plain folders: a cartridge side is a folder under carts, and a
 * drive letter is a symbolic link under drives that a move points at a side or at nothing.
 * AddCartridge prepares the folders, volumes, slot and rows; Mount finds the slot, takes a drive,
 * turns the link and lets the Device mount the volume. Mounting, reserving, releasing and the
 * inventory share one lock, which Mount gives up while a volume is read. Delays, counters and
 * scripted statuses let a test slow, count or fail these steps, and after a failed load mounts are
 * refused until an inventory succeeds.
 */
#include "jukebox_double.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "hss/volcfg.h"
#include "hss/volinfo.h"
#include "hss/volset.h"
#include "hss/volume.h"
#include "platform/crt.h"
#include "platform/drives.h"
#include "platform/sync.h"
#include "tqmisc/hssreport.h"

namespace {
// Means no such drive. It is out of range for GetDrive, which then returns null.
constexpr WORD kNone = 0xFFFF;

// The serial number the platform gives a side's folder, read through a
// spare drive letter pointed at it.
DWORD SideSerial(const std::string& home, const std::string& folder) {
    const std::string link = home + "/drives/Z";
    // create_directory_symlink fails when the link exists, while remove accepts a missing one. The
    // link is removed again after the call so that Z points at no side between uses.
    std::filesystem::remove(link);
    std::filesystem::create_directory_symlink(folder, link);
    DWORD serial = 0;
    GetVolumeInformationA("Z:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0);
    std::filesystem::remove(link);
    return serial;
}

// Lays out a side's folder and its configuration record. The serial number has to be read
// beforehand because it is stored inside the record.
void WriteSideRecord(const std::string& folder, const char* name, const char* set, DWORD serial) {
    const std::string root = folder + "/BVServer";
    std::filesystem::create_directories(root + "/DOCS");
    std::filesystem::create_directories(root + "/MODDOCS");
    VolumeConfig r;
    SetVolumeConfigText(r.volumeName, sizeof r.volumeName, name);
    SetVolumeConfigText(r.volsetName, sizeof r.volsetName, set);
    SetVolumeConfigText(r.rootFolder, sizeof r.rootFolder, "\\BVServer");
    r.stamp = r.stampCopy = 0x01D9000000000000ull;
    r.serialNumber = serial;
    r.space.deleted = uquad::FromQuad(1ull << 30);
    r.space.maxCreates = r.space.maxAllowed = uquad::FromQuad(1ull << 30);
    std::vector<BYTE> bytes(VOLCFG_BYTES);
    EncodeVolumeConfig(r, bytes.data());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a mount can read it.
    std::ofstream(root + "/BVTQVOL.CFG", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
}  // namespace

// Each character of letters makes one drive, in order: "XY" gives X: as index 0 and Y: as index 1.
// A drive goes into drives_ before PointAt is called, since PointAt reads the letter from there.
JukeboxDouble::JukeboxDouble(const std::string& home, const char* name, WORD slots,
                             const char* letters)
    : MigrationJukebox(nullptr, name), home_(home), cabinet_(name, this) {
    cabinet_.SetSlotCount(slots);
    std::filesystem::create_directories(home_ + "/drives");
    std::filesystem::create_directories(home_ + "/carts");
    for (const char* l = letters; *l; ++l) {
        Drive d;
        d.letter = *l;
        const char drive[3] = {*l, ':', 0};
        d.device = std::make_unique<Device>(DEVICE_OPTICAL, nullptr, drive, nullptr);
        d.device->SetCabinetDevice(this);
        drives_.push_back(std::move(d));
        PointAt(static_cast<WORD>(drives_.size() - 1), "");
    }
    // The search for a free drive starts after this index, so the first reservation gets drive 0:
    // with two drives, (1 + 1) % 2 = 0.
    lastReserved_ = static_cast<WORD>(drives_.size() - 1);
}

// The drives are emptied first, while the volumes they hold still exist to be dismounted. The
// volumes are then taken off the global list before made_ frees them. listVolumes must still have
// the value it had when the cartridges were added.
JukeboxDouble::~JukeboxDouble() {
    EmptyDrives();
    for (auto& v : made_) {
        v->SetCabinetDevice(nullptr);
        v->ForgetRowChanges();
        if (listVolumes) VolumeList().Remove(static_cast<root*>(v.get()));
    }
    made_.clear();
}

// made_ and madeNames_ run in parallel, so the index of the volume is the index of its folder. The
// text is empty for an empty side or a volume not made here. Top means the side facing up now,
// which a mount may have turned.
std::string JukeboxDouble::SideFolder(WORD slot, bool top) const {
    Volume* v = cabinet_.GetSideVolume(slot, top ? TRUE : FALSE);
    for (std::size_t i = 0; i < made_.size(); ++i)
        if (made_[i].get() == v) return home_ + "/carts/" + madeNames_[i];
    return "";
}

MediaNT* JukeboxDouble::VolumeNamed(const char* name) const {
    for (const auto& v : made_)
        if (_stricmp(v->GetName(), name) == 0) return v.get();
    return nullptr;
}

// A null name leaves that side out. The return value is the top side's volume, so null means a
// failure or a cartridge with only a bottom. The double keeps ownership of the volumes.
MediaNT* JukeboxDouble::AddCartridge(WORD slot, const char* topName, const char* botName,
                                     VolumeSet* set) {
    MediaNT* sides[2] = {nullptr, nullptr};
    const char* names[2] = {topName, botName};
    for (int i = 0; i < 2; ++i) {
        if (!names[i]) continue;
        // The slot is part of the folder name, as in "3-VOL1", so equal volume names in two slots
        // do not share a folder.
        const std::string folderName = std::to_string(slot) + "-" + names[i];
        const std::string folder = home_ + "/carts/" + folderName;
        std::filesystem::create_directories(folder);
        const DWORD serial = SideSerial(home_, folder);
        WriteSideRecord(folder, names[i], set->GetName(), serial);
        auto v = std::make_unique<MediaNT>(names[i], set, SpaceRecord{}, VOLCFG_NO_IMAGE,
                                           FILETIME{}, listVolumes ? TRUE : FALSE);
        v->SetRootFolder("\\BVServer");
        // The same serial number as in the side's record, so that the volume and its medium agree.
        v->SetSerialNumber(serial);
        sides[i] = v.get();
        made_.push_back(std::move(v));
        madeNames_.push_back(folderName);
    }
    if (cabinet_.SetSlot(slot, sides[0], sides[1]) != 0) return nullptr;
    for (MediaNT* v : sides) {
        if (!v) continue;
        // Cabinet and state are set before the row is written, so that the row can tell where the
        // volume is.
        v->SetCabinetDevice(this);
        v->SetState(VOLUME_STATE_IN_CABINET, this);
        if (v->WriteRow(TRUE, TRUE) != 0) return nullptr;
    }
    return sides[0];
}

void JukeboxDouble::PointAt(WORD index, const std::string& folder) {
    const std::string link = home_ + "/drives/" + std::string(1, drives_[index].letter);
    std::filesystem::remove(link);
    // An empty drive is a link to nothing: its medium is not ready.
    std::filesystem::create_directory_symlink(
        folder.empty() ? home_ + "/carts/.empty-" + std::string(1, drives_[index].letter) : folder,
        link);
}

// The moves and the spin-up wait with the lock held, so a slow move also holds up other threads
// that want a drive.
void JukeboxDouble::Wait(DWORD ms) {
    if (ms) Sleep(ms);
}

// Also gives kNone for null, which Mount relies on when a cartridge is in its slot and has no
// drive.
WORD JukeboxDouble::IndexOf(Device* device) const {
    for (std::size_t i = 0; i < drives_.size(); ++i)
        if (drives_[i].device.get() == device) return static_cast<WORD>(i);
    return kNone;
}

// Takes free drives in turn; the caller holds the lock. With three drives and drive 0 reserved
// last, it tries 1, 2 and then 0. A full drive can be chosen too, since only the reservation
// counts.
WORD JukeboxDouble::ReserveLocked() {
    const WORD n = static_cast<WORD>(drives_.size());
    for (WORD k = 1; k <= n; ++k) {
        const WORD i = static_cast<WORD>((lastReserved_ + k) % n);
        if (drives_[i].reservation != kFree) continue;
        drives_[i].reservation = kReserved;
        lastReserved_ = i;
        return i;
    }
    return kNone;
}

WORD JukeboxDouble::ReserveDrive() {
    CriticalSectionGuard hold(LockSection());
    return ReserveLocked();
}

Device* JukeboxDouble::GetDrive(WORD index) const {
    return index < drives_.size() ? drives_[index].device.get() : nullptr;
}

bool JukeboxDouble::ReleaseDrive(Device* drive) {
    CriticalSectionGuard hold(LockSection());
    const WORD i = IndexOf(drive);
    // A drive in use is not given back here; ReserveVolumeDrive with release set can free it.
    if (i == kNone || drives_[i].reservation == kInUse) return false;
    drives_[i].reservation = kFree;
    return true;
}

bool JukeboxDouble::IsReserved(WORD index) {
    CriticalSectionGuard hold(LockSection());
    return drives_[index].reservation != kFree;
}

// A volume mounted on a device outside this jukebox does not count.
bool JukeboxDouble::IsMounted(Volume* volume) {
    return volume && volume->GetState() == VOLUME_STATE_MOUNTED &&
           IndexOf(volume->GetDevice()) != kNone;
}

bool JukeboxDouble::Holds(Volume* volume) {
    return cabinet_.HoldsVolume(volume);
}

// Returns a drive's cartridge to its slot; the caller holds the lock. An empty drive is left
// alone, its reservation too, while a drive that held a cartridge ends up free.
void JukeboxDouble::PutBack(WORD index) {
    Drive& d = drives_[index];
    if (d.slot == CABINET_NO_SLOT) return;
    if (Volume* v = d.device->GetVolume()) {
        // The volume is dismounted while the link still leads to its folder, so the flush can
        // reach it.
        if (v->GetState() == VOLUME_STATE_MOUNTED) v->DismountFlush();
        d.device->SetVolume(nullptr);
    }
    PointAt(index, "");
    Wait(moveMs);
    ++moves;
    cabinet_.SetSlotDrive(d.slot, nullptr);
    d.slot = CABINET_NO_SLOT;
    d.reservation = kFree;
}

void JukeboxDouble::EmptyDrives() {
    CriticalSectionGuard hold(LockSection());
    for (WORD i = 0; i < drives_.size(); ++i) PutBack(i);
}

LONG JukeboxDouble::Mount(Volume* volume, Device* given) {
    CriticalSectionGuard hold(LockSection());
    // Counts attempts, so refused and failed mounts are included.
    ++mounts;
    if (NeedsInventory()) return HSM_ERROR_JUKEBOX_INCONSISTENT;
    WORD slot = CABINET_NO_SLOT;
    Device* holderDevice = nullptr;
    BOOL isTop = FALSE;
    if (cabinet_.FindVolumeSlot(volume, &slot, &holderDevice, &isTop) != 0)
        return HSM_ERROR_VOLUME_NOT_FOUND;
    const WORD holder = IndexOf(holderDevice);
    if (holder != kNone && isTop && (!given || given == holderDevice) &&
        drives_[holder].device->GetVolume() == volume) {
        // In a drive already, facing up: a check of the medium is enough.
        const Reservation was = drives_[holder].reservation;
        // Marked in use before the lock is given up, so that no other thread can reserve or
        // release the drive meanwhile.
        drives_[holder].reservation = kInUse;
        LONG status;
        {
            // The lock can be held more than once by this thread. If the caller holds it once, the
            // guard makes it two, so two unlocks are needed to let others in and two locks to
            // restore the depth the guard and the caller expect.
            const LONG held = LockCount();
            for (LONG i = 0; i < held; ++i) Unlock();
            status = volume->GetState() == VOLUME_STATE_MOUNTED ? volume->Verify()
                                                                : volume->InitializeInDrive(FALSE);
            for (LONG i = 0; i < held; ++i) Lock();
        }
        // A volume that is not reconciled is still loaded, so its drive stays in use. After other
        // errors the reservation goes back to what it was.
        if (status != 0 && status != HSM_ERROR_NOT_RECONCILED) drives_[holder].reservation = was;
        return status;
    }
    if (holder != kNone) {
        // Its other side serves: the cartridge cannot be turned.
        if (drives_[holder].reservation == kInUse) return HSM_ERROR_WRONG_VOLUME;
        PutBack(holder);
    }
    // A given device that is not one of these drives and a jukebox with no free drive both end in
    // the same status.
    WORD chosen = given ? IndexOf(given) : ReserveLocked();
    if (chosen == kNone) return HSM_ERROR_DEVICE_NOT_FOUND;
    PutBack(chosen);
    // Set again because PutBack frees a drive that held a cartridge.
    drives_[chosen].reservation = kReserved;
    // The wanted side faces the drive: the cabinet's record turns with it.
    if (!isTop) cabinet_.FlipSlot(slot);
    Drive& d = drives_[chosen];
    Wait(moveMs);
    ++moves;
    // The slot is recorded before the mount is tried, so that after a failure PutBack still knows
    // where the cartridge belongs.
    d.slot = slot;
    cabinet_.SetSlotDrive(slot, d.device.get());
    // A volume that was not made here has no folder, so the link keeps pointing at nothing.
    for (std::size_t i = 0; i < made_.size(); ++i)
        if (made_[i].get() == volume) PointAt(chosen, home_ + "/carts/" + madeNames_[i]);
    Wait(spinUpMs);
    d.device->SetVolume(volume);
    // exchange takes the scripted status once, so the next mount runs normally. The cartridge is
    // already in the drive by then, as after a real failed load.
    if (LONG status = failNextMount.exchange(0)) {
        if (status == HSM_ERROR_NOT_RECONCILED)
            d.reservation = kInUse;
        else
            needsInventory_ = 1;
        return status;
    }
    d.reservation = kInUse;
    LONG status;
    {
        const LONG held = LockCount();
        for (LONG i = 0; i < held; ++i) Unlock();
        status = d.device->Mount(volume, nullptr);
        for (LONG i = 0; i < held; ++i) Lock();
    }
    if (status != 0 && status != HSM_ERROR_NOT_RECONCILED) {
        // Back to reserved and not in use, so that ReleaseDrive accepts the drive. The inventory
        // flag makes further mounts fail until Inventory clears it.
        d.reservation = kReserved;
        needsInventory_ = 1;
    }
    return status;
}

// The volume must face up in its slot's record. If its cartridge is in no drive, a release
// succeeds with nothing to do, but a reservation fails. The new value replaces whatever was there,
// in use included. failRelease is only read, so it keeps failing releases until the test resets
// it.
LONG JukeboxDouble::ReserveVolumeDrive(Volume* volume, BOOL release) {
    CriticalSectionGuard hold(LockSection());
    if (release)
        if (LONG status = failRelease.load()) return status;
    WORD slot = CABINET_NO_SLOT;
    Device* holder = nullptr;
    BOOL isTop = FALSE;
    if (cabinet_.FindVolumeSlot(volume, &slot, &holder, &isTop) != 0 || !isTop)
        return HSM_ERROR_VOLUME_NOT_FOUND;
    const WORD i = IndexOf(holder);
    if (i == kNone) return release ? 0 : HSM_ERROR_VOLUME_NOT_FOUND;
    drives_[i].reservation = release ? kFree : kReserved;
    return 0;
}

LONG JukeboxDouble::Verify() {
    const LONG status = verifyStatus.load();
    // A scripted fault also asks for an inventory, so the mounts after it are refused.
    if (status) needsInventory_ = 1;
    return status;
}

LONG JukeboxDouble::Inventory(BOOL) {
    CriticalSectionGuard hold(LockSection());
    ++inventories;
    // A scripted failure returns before anything is moved, so drives, slots and the inventory flag
    // stay as they were; the call is still counted.
    if (LONG status = inventoryStatus.load()) return status;
    // The drives are emptied before the slots are cleared, because PutBack still writes to the
    // slot a cartridge came from. The cabinet then holds just what inventoryScript lists; volumes
    // it leaves out get no new state here.
    for (WORD i = 0; i < drives_.size(); ++i) PutBack(i);
    for (WORD s = 0; s < cabinet_.GetSlotCount(); ++s) cabinet_.ClearSlot(s);
    for (const SlotScript& s : inventoryScript) {
        cabinet_.SetSlot(s.slot, s.top, s.bot);
        for (Volume* v : {s.top, s.bot}) {
            if (!v) continue;
            // Found in its slot again, as a real inventory reloads a
            // volume that was offline.
            v->SetCabinetDevice(this);
            if (v->GetState() == VOLUME_STATE_OFFLINE || v->GetState() == VOLUME_STATE_UNKNOWN)
                v->SetState(VOLUME_STATE_IN_CABINET, this);
        }
    }
    needsInventory_ = 0;
    return 0;
}

// Reads the place from the database row and not from the volume in memory, as cabinet and location
// with a space between, such as "JB1 0000,TOP". A failed query gives "(no rows)". At most 32 rows
// are looked at, and the name must match in case.
std::string VolumeRowCabinet(const char* volset, const char* volume) {
    VolInfo rows[32];
    DWORD total = 0, returned = 0;
    if (VolumeSet::QueryVolumeInfo(volset, nullptr, rows, 32, &total, &returned) != 0)
        return "(no rows)";
    for (DWORD i = 0; i < returned; ++i)
        if (std::string(rows[i].volumeName) == volume)
            return std::string(rows[i].cabinetDeviceName) + " " + rows[i].cabinetLocation;
    return "(no row)";
}
