/*
 * Loads a cartridge from a jukebox's mailslot on request and makes its two sides known as volumes.
 * `DoWork` runs `Load` under the agent's lock; `Load` checks the request, acquires a drive and
 * moves the cartridge in. Target 2 then goes through `LoadNamed`, the other targets through
 * `LoadCartridge`, which prepares one side, turns the cartridge over and prepares the other. The
 * request's values and the resulting sides are kept in members that these steps share. After a
 * failure or a probe the cartridge is ejected again, and the drive is given back in every case.
 */
#include <cstdio>
#include <cstring>
#include <string>

#include "hss/device.h"
#include "hss/driveagents.h"
#include "hss/jukebox.h"
#include "hss/mednt.h"
#include "hss/passport.h"
#include "hss/volset.h"
#include "hss/volume.h"
#include "platform/crt.h"
#include "platform/drives.h"
#include "platform/errors.h"
#include "platform/sync.h"
#include "tqmisc/tqerror.h"

namespace {
constexpr const char* MODULE = "loadagent";

// A macro rather than a function, so that `__LINE__` is the line of the caller.
#define REPORT(status, flags, ...) \
    ErrorPrintf(ErrorThreadRecord(), (status), (flags), 0, MODULE, __LINE__, __VA_ARGS__)

// Values of the request's Flag with a meaning of their own: 5 puts known offline volumes on a new
// cartridge, 253 only reports the state of the medium, 254 treats the sides as ready without
// formatting, and 255 asks the device what each side needs.
constexpr LONG FLAG_REPLACEMENT = 5;
constexpr LONG FLAG_PROBE = 253;
constexpr LONG FLAG_NO_FORMAT = 254;
constexpr LONG FLAG_AS_NEEDED = 255;

// Values 1 to 5 are used by `PrepareSide` directly as the preparation step, so widening this range
// also widens what can reach the formatter.
bool KnownFlag(LONG flag) {
    return (flag >= 1 && flag <= 5) || flag == FLAG_PROBE || flag == FLAG_NO_FORMAT ||
           flag == FLAG_AS_NEEDED;
}

bool IsAllowedFileSystem(const char* name) {
    for (const char* fs : FORMAT_FILE_SYSTEMS)
        if (_stricmp(name, fs) == 0) return true;
    return false;
}

// `out` must hold 33 bytes: 32 characters and the terminator. Longer names are cut and null
// becomes an empty string, so callers test only for an empty first character.
void CopyName(char* out, const char* in) {
    std::snprintf(out, 33, "%s", in ? in : "");
}

// Null or empty names find nothing, so optional request texts can be passed without a test.
Volume* FindInSet(const char* name, const char* volset) {
    return name && volset && *name && *volset ? FindVolume(name, volset) : nullptr;
}
}  // namespace

// The type is tested before the cast because the device list also holds devices that are not
// jukeboxes; the name of one of those gives null.
Jukebox* FindJukeboxDevice(const char* name) {
    if (name == nullptr || *name == '\0') return nullptr;
    auto* device = static_cast<Device*>(DeviceList().Find(name));
    if (device == nullptr || device->GetType() != DEVICE_JUKEBOX) return nullptr;
    return static_cast<Jukebox*>(device);
}

// Saves and clears the flag in one atomic step. Nested objects work as long as they end in reverse
// order: the inner one saves 0 and puts 0 back, the outer one restores the first value.
AutoFormatOff::AutoFormatOff() : saved_(AutoFormatFlag.exchange(0)) {}

AutoFormatOff::~AutoFormatOff() {
    AutoFormatFlag = saved_;
}

LoadAgent::LoadAgent() : HsmAgency(100, AGENT_CAN_REMOVE) {}

DWORD LoadAgent::DoWork() {
    CriticalSectionGuard hold(LockSection());
    Progress("State", HSM_PROGRESS_WORKING);
    // Cleared for each run, because `Load` tells by null which sides it has, and pointers from an
    // earlier request would be taken for this one's.
    side1_ = side2_ = nullptr;
    jukebox_ = nullptr;
    DWORD status = Load();
    Finish(status);
    return status;
}

// Returns 0 or a failure status. Everything that can be judged from the request alone is checked
// before a drive is requested.
DWORD LoadAgent::Load() {
    if (!HasRequest()) return HSM_AGENT_BAD_REQUEST;
    CopyName(volset_, RequestText("VolsetName", 1));
    target_ = RequestNumber("Target", 1);
    flag_ = RequestNumber("Flag", 1);
    fileSystem_ = RequestText("FileSys", 1) ? RequestText("FileSys", 1) : "FAT";
    // Refused before the cartridge moves: what the medium needs cannot
    // change the answer. The file-system name reaches the formatter.
    if (target_ < 1 || target_ > 3) return HSM_AGENT_BAD_REQUEST;
    // Target 2 takes the cartridge as it is and never prepares a side, so its Flag is not checked
    // here.
    if (target_ != 2 && !KnownFlag(flag_)) return TQ_ERROR_INVALID_ARGUMENT;
    if (!IsAllowedFileSystem(fileSystem_)) return TQ_ERROR_INVALID_ARGUMENT;
    if (flag_ == FLAG_REPLACEMENT)
        if (DWORD status = CheckReplacementNames()) return status;
    jukebox_ = FindJukeboxDevice(RequestText("JukeboxName", 1));
    if (jukebox_ == nullptr) return HSM_ERROR_GENERAL;
    Progress("JukeboxName", jukebox_->GetName());
    if (target_ != 2) {
        // Equal names or labels are refused before anything moves.
        const char* n1 = RequestText("Side1VolName", 1);
        const char* n2 = RequestText("Side2VolName", 1);
        const char* l1 = RequestText("Side1LabelName", 1);
        const char* l2 = RequestText("Side2LabelName", 1);
        // Case is ignored, so "VOL1" and "vol1" count as equal. A missing name is not compared,
        // which lets both be left out and derived from the medium later.
        if ((n1 && n2 && _stricmp(n1, n2) == 0) || (l1 && l2 && _stricmp(l1, l2) == 0))
            return HSM_AGENT_SAME_SIDE_NAME;
        // Target 3 may leave the set out, since `PrepareSide` takes it from the medium.
        if (target_ != 3 && volset_[0] == '\0') return HSM_AGENT_BAD_REQUEST;
    }

    Progress("State", HSM_PROGRESS_WAITING);
    DWORD status = AcquireDrive(jukebox_->GetMigrator(), HSM_AGENT_PRIORITY, TRUE);
    Progress("State", HSM_PROGRESS_WORKING);
    // The last direct return: from here on a drive is held, so failures must run on to
    // `ReturnDrive` below.
    if (status != 0) return status;
    Device* drive = GetDrive();
    WORD slot = JUKEBOX_NONE;
    status =
        static_cast<DWORD>(jukebox_->MoveCartridge(CARTRIDGE_LOAD_FROM_MAILSLOT, drive, &slot));
    // Means that the cartridge still has to go back. It is cleared only after full success, so a
    // failed step and a successful probe both lead to the eject.
    bool loaded = status == 0;
    bool probe = false;
    if (status == 0) {
        status = target_ == 2 ? LoadNamed(drive, slot) : LoadCartridge(drive, slot, &probe);
        if (status == 0 && !probe) {
            if (side1_ != nullptr) {
                Progress("Side1VolName", side1_->GetName());
                Progress("Side1LabelName", side1_->GetLabel());
            }
            if (side2_ != nullptr) {
                Progress("Side2VolName", side2_->GetName());
                Progress("Side2LabelName", side2_->GetLabel());
            }
            if (target_ == 3)
                for (Volume* v : {side1_, side2_})
                    if (v != nullptr) {
                        v->SetAssimState(VOLUME_ASSIM_NEEDED);
                        v->Flush(FALSE);
                    }
            loaded = false;
            SetProgressRange(100, 100);
        }
    }
    if (loaded) {
        LONG back = jukebox_->MoveCartridge(CARTRIDGE_EJECT_DRIVE, drive, &slot);
        if (back != 0) REPORT(back, ERR_ALL, "Load agent: cartridge not returned to the mailslot");
        // An eject failure becomes the result only if nothing failed earlier; otherwise the first
        // cause is kept.
        if (status == 0) status = static_cast<DWORD>(back);
    }
    ReturnDrive();
    // Runs after the drive has been returned and past the eject, so a failure here is reported but
    // leaves the cartridge in the jukebox.
    if (flag_ != FLAG_REPLACEMENT && target_ == 2 && status == 0)
        for (Volume* v : {side1_, side2_})
            if (v != nullptr && v->GetAssimState() == VOLUME_ASSIM_NONE) {
                v->ResumeAgent();
                status = static_cast<DWORD>(Passport::ReadOfflinePassports(v));
            }
    return status;
}

// Both sides must name volumes of the given set that are known and offline. Checking here refuses
// a wrong name before the cartridge moves.
DWORD LoadAgent::CheckReplacementNames() {
    const char* v1 = RequestText("Side1VolName", 1);
    const char* v2 = RequestText("Side2VolName", 1);
    if (volset_[0] == '\0' || v1 == nullptr || v2 == nullptr) return HSM_AGENT_BAD_REQUEST;
    Volume* a = FindInSet(v1, volset_);
    Volume* b = FindInSet(v2, volset_);
    if (a == nullptr || b == nullptr) return HSM_ERROR_VOLUME_NOT_FOUND;
    if (a->GetState() != VOLUME_STATE_OFFLINE || b->GetState() != VOLUME_STATE_OFFLINE)
        return HSM_AGENT_VOLUME_KNOWN;
    return 0;
}

DWORD LoadAgent::LoadCartridge(Device* drive, WORD slot, bool* probe) {
    const char* label1 = RequestText("Side1LabelName", 1);
    const char* label2 = RequestText("Side2LabelName", 1);
    // Local copies, because `PrepareSide` fills in an empty name and the result is what
    // `ConfigureCartridge` receives.
    char name1[33], name2[33];
    CopyName(name1, RequestText("Side1VolName", 1));
    CopyName(name2, RequestText("Side2VolName", 1));
    // Looks only at the side now in the drive and changes nothing on it. The state found is handed
    // back as the progress value "Flag".
    if (flag_ == FLAG_PROBE) {
        DWORD state = 0;
        LONG status = Device::GetMediaState(drive->GetName(), fileSystem_,
                                            label1 ? label1 : DEVICE_LABEL_FROM_SERIAL, &state);
        if (status != 0) return static_cast<DWORD>(status);
        Progress("Flag", static_cast<LONG>(state));
        *probe = true;
        return 0;
    }
    if (DWORD status = PrepareSide(drive, label1, name1)) return status;
    Progress("ProgNumer", 25);
    // The move takes the slot by pointer; a copy keeps `slot` unchanged for `ConfigureCartridge`.
    WORD s = slot;
    if (LONG status = jukebox_->MoveCartridge(CARTRIDGE_TURN_OVER, drive, &s))
        return static_cast<DWORD>(status);
    if (DWORD status = PrepareSide(drive, label2, name2)) return status;
    Progress("ProgNumer", 50);
    // In these two modes no set or names are passed on, just as in `LoadNamed`; otherwise the
    // names settled by `PrepareSide` are used.
    const bool replacement = flag_ == FLAG_REPLACEMENT || flag_ == FLAG_NO_FORMAT;
    LONG status =
        replacement
            ? jukebox_->ConfigureCartridge(drive, slot, nullptr, nullptr, nullptr, &side1_, &side2_)
            : jukebox_->ConfigureCartridge(drive, slot, volset_, name1, name2, &side1_, &side2_);
    return static_cast<DWORD>(status);
}

// Readies the side now in the drive and settles its name. `name` is both input and output and
// needs 33 bytes: if empty it is filled in, otherwise it is kept, and for Target 3 it must match
// the medium.
DWORD LoadAgent::PrepareSide(Device* drive, const char* label, char* name) {
    DWORD step = 0;
    const bool replacement = flag_ == FLAG_REPLACEMENT || flag_ == FLAG_NO_FORMAT;
    // Tested before the flag, so Target 3 never reaches the format call whatever Flag says.
    if (target_ == 3) {
        step = MEDIA_READY;
    } else if (flag_ >= 1 && flag_ <= 5) {
        step = static_cast<DWORD>(flag_);
    } else if (flag_ == FLAG_NO_FORMAT) {
        step = MEDIA_READY;
    } else if (flag_ == FLAG_AS_NEEDED) {
        // Asked once per side, so the two sides of one cartridge can get different steps.
        if (LONG status = Device::GetMediaState(drive->GetName(), fileSystem_,
                                                label ? label : DEVICE_LABEL_FROM_SERIAL, &step))
            return static_cast<DWORD>(status);
    } else {
        return TQ_ERROR_INVALID_ARGUMENT;
    }
    if (step >= MEDIA_NEEDS_LABEL) {
        // The medium keeps its contents: one that already carries a volume
        // is only taken as one for Target 3.
        char volName[33] = {};
        char setName[33] = {};
        LONG read =
            MediaNT::ReadConfigFromDrive(drive, volName, setName, volset_[0] ? volset_ : nullptr);
        // An invalid configuration is refused for every target. Any other read failure is taken as
        // a side without a volume, which is an error for Target 3 but lets the others go on.
        if (read == HSM_ERROR_VOLCFG_INVALID) return static_cast<DWORD>(read);
        if (read != 0) {
            if (target_ == 3) return static_cast<DWORD>(read);
        } else {
            // The order decides the answer: a volume already known is reported as such for every
            // target, and only an unknown one gets the refusal that depends on the target.
            if (VolumeSetList().Find(setName) == nullptr) return HSM_ERROR_VOLSET_NOT_FOUND;
            if (FindVolume(volName, setName) != nullptr) return HSM_AGENT_VOLUME_KNOWN;
            if (target_ != 3) return TQ_ERROR_BELVORANE_MEDIA;
            // `volset_` is a member, so the set taken from the first side binds the second: if
            // side 1 says "SETA" and side 2 "SETB", the second call returns the mismatch.
            if (volset_[0] == '\0')
                CopyName(volset_, setName);
            else if (_stricmp(volset_, setName) != 0)
                return HSM_ERROR_VOLSET_MISMATCH;
            if (name[0] == '\0')
                CopyName(name, volName);
            else if (_stricmp(name, volName) != 0)
                return HSM_ERROR_NAME_MISMATCH;
            return 0;
        }
    }
    // Only a replacement takes a known offline volume onto a medium that
    // needs nothing; a new cartridge whose side is ready is named and filed.
    if (step == MEDIA_READY && replacement) return PrepareReplacementVolume(drive, name);
    // A step below `MEDIA_READY` is passed on as it is and tells the formatter what to do.
    if (step < MEDIA_READY)
        if (LONG status = Device::Format(drive->GetName(), step, TRUE, fileSystem_,
                                         label ? label : DEVICE_LABEL_FROM_SERIAL))
            return static_cast<DWORD>(status);
    // Must follow the formatting, so that the label read is the one the medium now has. Without a
    // label the name is made from the serial number.
    if (name[0] == '\0') {
        char mediumLabel[DEVICE_LABEL_SIZE] = {};
        uquad total, free;
        DWORD cluster = 0, serial = 0;
        if (LONG status =
                drive->GetFreeSpace(mediumLabel, &total, &free, &cluster, &serial, nullptr))
            return static_cast<DWORD>(status);
        if (mediumLabel[0] != '\0') {
            CopyName(name, mediumLabel);
        } else {
            char made[DEVICE_SERIAL_LABEL_SIZE];
            MakeSerialLabel(serial, made);
            CopyName(name, made);
        }
    }
    // Tested last so that it also covers a name derived from the medium. With no set given it
    // finds nothing and the side passes.
    if (FindInSet(name, volset_) != nullptr) return HSM_ERROR_VOLUME_EXISTS;
    return 0;
}

// Gives a new medium the identity of a known offline volume: the volume's label goes onto the
// medium, and the medium's serial number and cluster size go into the volume.
DWORD LoadAgent::PrepareReplacementVolume(Device* drive, const char* name) {
    Volume* volume = FindInSet(name, volset_);
    if (volume == nullptr) return HSM_ERROR_VOLUME_NOT_FOUND;
    // `CheckReplacementNames` asked this too, but waiting for a drive and moving the cartridge
    // left time for the state to change.
    if (volume->GetState() != VOLUME_STATE_OFFLINE) return HSM_AGENT_VOLUME_KNOWN;
    char mediumLabel[DEVICE_LABEL_SIZE] = {};
    uquad total, free;
    DWORD cluster = 0, serial = 0;
    if (LONG status = drive->GetFreeSpace(mediumLabel, &total, &free, &cluster, &serial, nullptr))
        return static_cast<DWORD>(status);
    if (volume->GetLabel()[0] != '\0') {
        // `SetVolumeLabelA` needs the root path with its trailing backslash, which is added to the
        // drive's name here.
        const std::string root = std::string(drive->GetName()) + "\\";
        if (!SetVolumeLabelA(root.c_str(), volume->GetLabel())) {
            DWORD error = GetLastError();
            REPORT(static_cast<LONG>(error), ERR_ALL, "Setting label on volume %s",
                   volume->GetName());
            return error;
        }
    }
    volume->SetSerialNumber(serial);
    volume->SetClusterSize(cluster);
    // The volume is attached to the drive only while it is initialized. All early returns lie
    // above this line, so the detach below is reached on success and on failure.
    drive->SetVolume(volume);
    volume->SetAssimState(VOLUME_ASSIM_NONE);
    volume->SetTimeLastModified(FILETIME{});
    LONG status = volume->InitializeInDrive(TRUE);
    if (status != 0) {
        REPORT(0, ERR_ALL, "Error creating replacement volcfg file for volume %s",
               volume->GetName());
    } else {
        // Set only once the volume has been initialized; after a failure the state stays at
        // `VOLUME_ASSIM_NONE`.
        volume->SetAssimState(VOLUME_ASSIM_NEEDED);
        volume->Flush(FALSE);
    }
    drive->SetVolume(nullptr);
    return static_cast<DWORD>(status);
}

// Without "VolName" any cartridge is accepted. With it, the volume must be known in the given set
// before the sides are configured, and must then turn up on one of them.
DWORD LoadAgent::LoadNamed(Device* drive, WORD slot) {
    const char* wanted = RequestText("VolName", 1);
    if (wanted != nullptr) {
        if (volset_[0] == '\0' || FindInSet(wanted, volset_) == nullptr)
            return HSM_ERROR_VOLUME_NOT_FOUND;
        Progress("VolsetName", volset_);
        Progress("VolName", wanted);
    }
    if (LONG status =
            jukebox_->ConfigureCartridge(drive, slot, nullptr, nullptr, nullptr, &side1_, &side2_))
        return static_cast<DWORD>(status);
    if (wanted != nullptr) {
        // A side may have no volume, hence the null test. If neither side matches, the failure
        // makes `Load` eject the cartridge.
        auto is = [&](Volume* v) { return v != nullptr && _stricmp(v->GetName(), wanted) == 0; };
        if (!is(side1_) && !is(side2_)) return HSM_ERROR_VOLUME_NOT_FOUND;
    }
    return 0;
}
