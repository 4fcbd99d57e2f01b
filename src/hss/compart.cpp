/*
 * Builds the devices of a compartment from its registry key and keeps the tables through which
 * other code finds them. Configure reads the type and goes to CreateDrives directly, or to
 * CreateJukeboxes, which makes one Jukebox for each subkey. Drives inside a jukebox come through
 * CompartmentLinks, which calls the same CreateDrives with the jukebox as owner.
 * InstallCompartments must register that link object before anything relies on the two interfaces.
 * Compartments enter the global list when constructed, and FindCompartment searches it by name.
 */
#include "hss/compart.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "hss/device.h"
#include "hss/jukebox.h"
#include "platform/crt.h"
#include "platform/errors.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/llist.h"
#include "tqmisc/tqerror.h"

namespace {
constexpr const char* MODULE = "compart";
constexpr char kTypeValue[] = "Type";
constexpr char kDrivesKey[] = "Drives";

#define REPORT(status, flags, ...) \
    ErrorPrintf(ErrorThreadRecord(), (status), (flags), 0, MODULE, __LINE__, __VA_ARGS__)

// Pairs a Type text of the registry with its compartment type; ReadType ignores case when it
// compares.
struct TypeName {
    const char* text;
    DWORD type;
};
constexpr TypeName kTypeNames[] = {{"FixedDisk", COMPARTMENT_FIXED_DISK},
                                   {"RemovableDisk", COMPARTMENT_REMOVABLE_DISK},
                                   {"Jukebox", COMPARTMENT_JUKEBOX},
                                   {"3pHSM", COMPARTMENT_3PHSM}};

// The compartment's Type text through the name table; 0 when it is missing,
// not a text or no name of the table.
DWORD ReadType(HKEY key) {
    char text[COMPARTMENT_NAME_SIZE] = {};
    // One byte is held back so that the text ends in a zero even if the registry value was stored
    // without one. A value too long for the buffer makes the query fail and reads as unconfigured.
    DWORD size = sizeof text - 1;
    DWORD valueType = 0;
    if (RegQueryValueExA(key, kTypeValue, nullptr, &valueType, reinterpret_cast<BYTE*>(text),
                         &size) != ERROR_SUCCESS ||
        valueType != REG_SZ)
        return COMPARTMENT_UNCONFIGURED;
    for (const TypeName& t : kTypeNames)
        if (_stricmp(text, t.text) == 0) return t.type;
    return COMPARTMENT_UNCONFIGURED;
}

// The compartments as accounts, drives and jukeboxes reach them.
class CompartmentLinks : public CompartmentDirectory, public CompartmentServices {
  public:
    AccountCompartment* Find(const char* name) override { return FindCompartment(name); }
    AccountCompartment* Of(Compartment* compartment) override { return compartment; }
    VolumeSet* VolumeSetAt(Compartment* compartment, int i) override {
        // Checked while the index is still an int: narrowed to a WORD first, 65536 would pass as
        // 0. The bound is the table's size, not the number of levels in use.
        if (compartment == nullptr || i < 0 || i >= COMPARTMENT_TABLE_SIZE) return nullptr;
        return compartment->GetLevelVolset(static_cast<WORD>(i));
    }
    LONG CreateJukeboxDrives(Compartment* compartment, Jukebox* jukebox, HKEY key) override {
        if (compartment == nullptr) {
            REPORT(HSM_ERROR_GENERAL, ERR_ALL, "Jukebox %s has no compartment to make its drives",
                   jukebox->GetName());
            return HSM_ERROR_GENERAL;
        }
        // The key is the one that holds the jukebox's "Drives" subkey. Every drive made here is
        // optical and is attached to this jukebox.
        return compartment->CreateDrives(key, DEVICE_OPTICAL, jukebox);
    }
};

}  // namespace

llist& CompartmentList() {
    // Never destroyed: drives keep pointers to their compartments until the
    // process ends.
    static llist* list = new llist;
    return *list;
}

Compartment* FindCompartment(const char* name) {
    // Stops a null name before the list search; an unknown name gives null as well.
    if (name == nullptr) return nullptr;
    return static_cast<Compartment*>(CompartmentList().Find(name));
}

void InstallCompartments() {
    // One object serves both interfaces and is never deleted, so the registered pointers stay
    // valid until the process ends.
    static CompartmentLinks* links = new CompartmentLinks;
    SetCompartmentDirectory(links);
    SetCompartmentServices(links);
}

Compartment::Compartment(const char* name) {
    std::snprintf(name_, sizeof name_, "%s", name ? name : "");
    CompartmentList().Append(this);
}

Compartment::~Compartment() {
    CompartmentList().Remove(static_cast<root*>(this));
}

bool Compartment::keymatch(rootkey key) {
    return key != nullptr &&
           _strnicmp(name_, static_cast<const char*>(key), COMPARTMENT_NAME_SIZE) == 0;
}

LONG Compartment::Configure(HKEY key) {
    // Kept in the object, so the type is already set while the drives or jukeboxes are being made.
    type_ = ReadType(key);
    switch (type_) {
        case COMPARTMENT_FIXED_DISK:
            return CreateDrives(key, DEVICE_FIXED_DISK, nullptr);
        case COMPARTMENT_REMOVABLE_DISK:
            // A removable disk is an optical drive without a jukebox; CreateDrives then makes each
            // drive its own cabinet device.
            return CreateDrives(key, DEVICE_OPTICAL, nullptr);
        case COMPARTMENT_JUKEBOX:
            return CreateJukeboxes(key);
        case COMPARTMENT_3PHSM:
            return CreateDrives(key, DEVICE_MULTIVOL, nullptr);
        default:
            HssFatal(HSM_ERROR_BAD_REGISTRY, "Compartment Type", MODULE, __LINE__);
    }
}

LONG Compartment::CreateJukeboxes(HKEY key) {
    DWORD found = 0;
    for (DWORD i = 0;; ++i) {
        char name[COMPARTMENT_NAME_SIZE] = {};
        // Reset on each pass, because the call replaces the buffer size with the length of the
        // name it found.
        DWORD chars = sizeof name;
        LONG status = RegEnumKeyExA(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (status == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) break;
        if (status != ERROR_SUCCESS) return status;
        HKEY sub = nullptr;
        status = RegOpenKeyExA(key, name, 0, KEY_READ, &sub);
        if (status != ERROR_SUCCESS) return status;
        Jukebox* jukebox = new (std::nothrow) Jukebox(name, this);
        if (jukebox == nullptr) HssFatal(HSM_ERROR_NO_MEMORY, "jukebox", MODULE, __LINE__);
        status = jukebox->Configure(sub);
        // Closed before either status is looked at, so a failed Configure does not leave the key
        // open. The status of Configure takes precedence over that of the close.
        const LONG closed = RegCloseKey(sub);
        if (status != 0) return status;
        if (closed != ERROR_SUCCESS) return closed;
        ++found;
    }
    // A jukebox compartment with no subkeys cannot work, so it ends in a fatal report instead of a
    // status.
    if (found == 0)
        HssFatal(HSM_ERROR_INCONSISTENT_CONFIGURATION, "No Jukeboxes", MODULE, __LINE__);
    return 0;
}

LONG Compartment::CreateDrives(HKEY key, DWORD kind, Jukebox* jukebox) {
    HKEY drives = nullptr;
    LONG status = RegOpenKeyExA(key, kDrivesKey, 0, KEY_READ, &drives);
    // A missing "Drives" key is returned to the caller as a status, whereas an existing key
    // without values is fatal below.
    if (status != ERROR_SUCCESS) return status;
    // Closes the key on each of the many returns of the loop below.
    struct Closer {
        HKEY key;
        ~Closer() { RegCloseKey(key); }
    } closer{drives};
    for (DWORD i = 0;; ++i) {
        char name[COMPARTMENT_NAME_SIZE] = {};
        DWORD chars = sizeof name;
        // Two zeros past the data: a multi-string stored without its end
        // still ends here.
        char text[COMPARTMENT_DRIVE_TEXT_BYTES + 2] = {};
        DWORD bytes = COMPARTMENT_DRIVE_TEXT_BYTES;
        DWORD valueType = 0;
        status = RegEnumValueA(drives, i, name, &chars, nullptr, &valueType,
                               reinterpret_cast<BYTE*>(text), &bytes);
        if (status == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) {
            // Counts registry values, not usable drives. With two values that are both disabled, i
            // is 2 at the end and the result is 0, though no drive was recorded.
            if (i == 0) HssFatal(HSM_ERROR_BAD_REGISTRY, "no drives", MODULE, __LINE__);
            return 0;
        }
        if (status != ERROR_SUCCESS) return status;

        Device* drive = nullptr;
        switch (kind) {
            case DEVICE_FIXED_DISK:
            case DEVICE_OPTICAL:
                drive = new (std::nothrow) Device(kind, this, name, text);
                break;
            case DEVICE_MULTIVOL:
                drive = new (std::nothrow) MultiVol(this, name, text);
                break;
            default:
                HssFatal(HSM_ERROR_BAD_INPUT, "drive type", MODULE, __LINE__);
        }
        if (drive == nullptr) HssFatal(HSM_ERROR_NO_MEMORY, "drive", MODULE, __LINE__);
        // Comes before the disabled test, so a nonzero status ends the whole enumeration, and the
        // values after this one are not read.
        if (LONG checked = drive->CheckScsiAddress()) return checked;
        // A drive disabled at this point enters neither the compartment's table nor a jukebox, and
        // the loop goes on to the next value.
        if (drive->IsDisabled()) {
            REPORT(0, ERR_ALL, "Drive %s is disabled and will not be used", drive->GetName());
            continue;
        }
        // The table is full: the drive still works through the drive list,
        // but the compartment's disabled-drives check does not see it.
        if (driveCount_ < COMPARTMENT_TABLE_SIZE) {
            drives_[driveCount_++] = drive;
        } else {
            REPORT(HSM_ERROR_CONFIGURATION_FULL, ERR_ALL,
                   "Drive %s is beyond the %d drives compartment %s records", drive->GetName(),
                   static_cast<int>(COMPARTMENT_TABLE_SIZE), name_);
        }
        if (kind == DEVICE_OPTICAL && jukebox != nullptr) {
            // The drive names the jukebox as its cabinet device before it is attached. A failed
            // attach stops the enumeration, with the drives before it already recorded.
            drive->SetCabinetDevice(jukebox);
            if (LONG attached = jukebox->AttachDrive(drive)) return attached;
            REPORT(0, ERR_TRACE, "Drive %s configured into jukebox %s", drive->GetName(),
                   jukebox->GetName());
        } else if (kind == DEVICE_OPTICAL) {
            // With no jukebox around it, the drive stands as its own cabinet device. Fixed disks
            // and MultiVol drives get none here.
            drive->SetCabinetDevice(drive);
        }
        REPORT(0, ERR_TRACE, "Drive %s configured into compartment %s", drive->GetName(), name_);
    }
}

// Every drive in the table was enabled when it was recorded, so this tells whether all of them
// have been disabled since. An empty table gives true.
bool Compartment::AllDrivesDisabled() {
    for (WORD i = 0; i < driveCount_; ++i)
        if (!drives_[i]->IsDisabled()) return false;
    return true;
}

LONG Compartment::AddAccountVolset(Account* account, VolumeSet* volumeSet) {
    // The account and its volume set share one index, the level. A full table refuses the pair
    // before either array is written. Repeats are not looked for: the same pair added twice takes
    // two levels.
    if (levelCount_ >= COMPARTMENT_TABLE_SIZE) return HSM_ERROR_CONFIGURATION_FULL;
    accounts_[levelCount_] = account;
    volumeSets_[levelCount_] = volumeSet;
    ++levelCount_;
    return 0;
}
