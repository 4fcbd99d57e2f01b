/*
 * Drives a SCSI media changer: it reads the settings from the registry, opens and measures the
 * device, picks the transport for moves and starts the migrator. Configure leads to Open and Size,
 * which fill the element addresses and drive table and create the Cabinet; only then can
 * AttachDrive match drives to elements by their SCSI target. Start comes after that, because it
 * counts the attached drives for the migrator, which it reaches through installed hooks. A failed
 * Open closes the handle and drops the cabinet again. FindJukeboxes runs the same Open on
 * short-lived objects to list the changers present.
 */
#include "hss/jukebox.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "hss/cabinet.h"
#include "platform/byteorder.h"
#include "platform/crt.h"
#include "platform/devices.h"
#include "platform/drives.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/registry.h"
#include "platform/scsi.h"
#include "platform/sync.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/regkey.h"
#include "tqmisc/tqerror.h"

namespace {
constexpr const char* MODULE = "jukebox";

#define REPORT(status, flags, ...) \
    ErrorPrintf(ErrorThreadRecord(), (status), (flags), 0, MODULE, __LINE__, __VA_ARGS__)

// Capability page bits: which element types a move or exchange may involve.
constexpr BYTE CAN_TRANSPORT = 0x01;
constexpr BYTE CAN_STORAGE = 0x02;
constexpr BYTE CAN_IMPORT_EXPORT = 0x04;
constexpr BYTE CAN_DATA_TRANSFER = 0x08;
// The mode pages read in Size start behind a header of this size, so offsets into a page are
// counted from there.
constexpr DWORD MODE_HEADER_BYTES = 4;
// One byte of flags, then the transport's number counted from firstTransport_.
constexpr DWORD TRANSPORT_DESCRIPTOR_BYTES = 2;
// Set in the flags byte when the transport can turn a cartridge over.
constexpr BYTE TRANSPORT_ROTATES = 0x01;

// The registry keys of a jukebox.
constexpr char KEY_CHANGER_NAME[] = "ChangerName";
constexpr char KEY_ADDRESS[] = "Address";
constexpr char KEY_SECURE_FRONT_PANEL[] = "SecureFrontPanel";
constexpr char KEY_INIT_ELEM[] = "InitElem";
constexpr char KEY_FORCE_INVENTORY[] = "ForceInventory";
constexpr char KEY_CHANGER_DELAY[] = "ChangerDelay";
constexpr char KEY_INVENTORY_DELAY[] = "InventoryDelay";
constexpr char KEY_DISABLED[] = "Disabled";

// Lookup stops at the null name and returns that row's number, so the last row holds the answer
// for an unknown text. "Yes" and "No" are second spellings of "Always" and "Never".
const RegEnumEntry FRONT_PANEL_TEXTS[] = {
    {"Always", FRONT_PANEL_ALWAYS},          {"Yes", FRONT_PANEL_ALWAYS},
    {"WhileStopped", FRONT_PANEL_WHILE_STOPPED}, {"WhileRunning", FRONT_PANEL_WHILE_RUNNING},
    {"Never", FRONT_PANEL_NEVER},            {"No", FRONT_PANEL_NEVER},
    {nullptr, FRONT_PANEL_NEVER},
};
// Here an unknown text falls back to INIT_ELEM_INVENTORY, the same value Configure uses when the
// key is missing.
const RegEnumEntry INIT_ELEM_TEXTS[] = {
    {"Always", INIT_ELEM_ALWAYS}, {"Inventory", INIT_ELEM_INVENTORY}, {"Yes", INIT_ELEM_INVENTORY},
    {"Startup", INIT_ELEM_STARTUP}, {"Never", INIT_ELEM_NEVER},       {"No", INIT_ELEM_NEVER},
    {nullptr, INIT_ELEM_INVENTORY},
};

// A text value of the key; false when it is missing or not text.
bool ReadText(HKEY key, const char* name, std::string* text) {
    char buffer[JUKEBOX_CHANGER_NAME_SIZE] = {};
    DWORD type = 0;
    // One byte is held back so that the text ends in a zero even when the stored value has none. A
    // longer value makes the query fail and counts as missing; the caller's string is then left
    // untouched.
    DWORD size = sizeof buffer - 1;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    *text = std::string(buffer, strnlen(buffer, size));
    return true;
}

// Compares without regard to case. The table must end in a row with a null name, which stops the
// search and supplies the default.
DWORD Lookup(const RegEnumEntry* table, const std::string& text) {
    const RegEnumEntry* e = table;
    for (; e->name; ++e)
        if (_stricmp(e->name, text.c_str()) == 0) return e->number;
    return e->number;
}

// A number, or for flags a yes/no text; the default when missing or neither.
DWORD ReadNumber(HKEY key, const char* name, DWORD fallback, bool yesNo) {
    BYTE data[64] = {};
    DWORD type = 0;
    // The last byte stays zero, so a text stored without its ending zero can still be parsed
    // below.
    DWORD size = sizeof data - 1;
    if (RegQueryValueExA(key, name, nullptr, &type, data, &size) != ERROR_SUCCESS) return fallback;
    // A REG_DWORD is stored low byte first, which GetLe32 reads whatever the host's order.
    if (type == REG_DWORD && size == sizeof(DWORD)) return GetLe32(data);
    if (type != REG_SZ && type != REG_EXPAND_SZ) return fallback;
    const char* text = reinterpret_cast<const char*>(data);
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    // The whole text must be a number: "30" gives 30, while "30s" stops at the "s" and an empty
    // text moves nowhere, so both go on to the steps below.
    if (end != text && *end == '\0') return static_cast<DWORD>(value);
    // Only flags accept words; a delay set to "Yes" gets its default.
    if (yesNo)
        for (const RegEnumEntry* e = RegYesNoTable; e->name; ++e)
            if (_stricmp(e->name, text) == 0) return e->number;
    return fallback;
}

// A text cut to its field and zero-filled to its end, as the setup program
// reads the record.
void PutText(BYTE* field, DWORD size, const char* text) {
    std::memset(field, 0, size);
    // At most size - 1 characters are copied, so the field keeps an ending zero: a field of 4
    // given "12345" holds "123". The size must be at least 1.
    const std::size_t n = strnlen(text, size - 1);
    std::memcpy(field, text, n);
}

// Ties a drive letter, kept as text such as "E:", to the port and target by which FindJukeboxes
// pairs it with a changer's drive.
struct RemovableDisk {
    UCHAR port;
    UCHAR target;
    char letter[3];
};

// Every removable drive C: to Z: that tells its SCSI address.
std::vector<RemovableDisk> RemovableDisks() {
    std::vector<RemovableDisk> disks;
    for (char letter = 'C'; letter <= 'Z'; ++letter) {
        const char root[] = {letter, ':', '\\', '\0'};
        if (GetDriveTypeA(root) != DRIVE_REMOVABLE) continue;
        const std::string path = std::string(JUKEBOX_DEVICE_PREFIX) + letter + ":";
        // An access of 0 asks only for the right to query the device, which is enough for its
        // address; neither reading nor writing is requested.
        HANDLE drive = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
        if (drive == INVALID_HANDLE_VALUE) continue;
        SCSI_ADDRESS address = {};
        DWORD returned = 0;
        const BOOL ok = DeviceIoControl(drive, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &address,
                                        sizeof address, &returned, nullptr);
        // Closed before the result is looked at, so the handle is freed whether or not the drive
        // told its address.
        CloseHandle(drive);
        if (ok) disks.push_back({address.PortNumber, address.TargetId, {letter, ':', '\0'}});
    }
    return disks;
}
}  // namespace

Jukebox::Jukebox(const char* name, Compartment* compartment)
    : MigrationJukebox(compartment, name) {
    // Manual reset and signalled from the start: no volume operation is under way yet, so a wait
    // on it returns at once.
    volumeOperationsDone_ = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    if (volumeOperationsDone_ == nullptr)
        HssFatal(static_cast<LONG>(GetLastError()), "NT Error", MODULE, __LINE__);
}

Jukebox::~Jukebox() {
    // The handle may already be closed, by CloseChanger or because Open was never called, and then
    // it is not closed again.
    if (changerHandle_ != INVALID_HANDLE_VALUE && !CloseHandle(changerHandle_))
        HssFatal(static_cast<LONG>(GetLastError()), "NT Error", MODULE, __LINE__);
    changerHandle_ = INVALID_HANDLE_VALUE;
    delete cabinet_;
    cabinet_ = nullptr;
    CloseHandle(volumeOperationsDone_);
}

void Jukebox::SetChangerName(const char* name) {
    // A null name gives an empty one. The fill also supplies the ending zero, since only the
    // characters are copied after it.
    std::memset(changerName_, 0, sizeof changerName_);
    const char* text = name ? name : "";
    std::memcpy(changerName_, text, strnlen(text, JUKEBOX_CHANGER_NAME_CHARS));
}

// Turns an index counted from 0 into the changer's element address: with firstSlot_ at 32, index 3
// is element 35. An index at or past slotCount_ gives JUKEBOX_NONE.
WORD Jukebox::SlotElement(WORD i) const {
    return i < slotCount_ ? static_cast<WORD>(firstSlot_ + i) : JUKEBOX_NONE;
}
WORD Jukebox::DriveElement(WORD i) const {
    return i < driveCount_ ? static_cast<WORD>(firstDrive_ + i) : JUKEBOX_NONE;
}
WORD Jukebox::DriveTargetId(WORD i) const {
    return i < driveCount_ ? drives_[i].targetId : JUKEBOX_NONE;
}
// An entry without a drive holds null, so a null argument must not match it; the test keeps the
// answer at JUKEBOX_NONE.
WORD Jukebox::DriveIndex(Device* drive) const {
    for (WORD i = 0; i < driveCount_; ++i)
        if (drive != nullptr && drives_[i].device == drive) return i;
    return JUKEBOX_NONE;
}
// A drive that is not attached passes JUKEBOX_NONE on as an index, and the range check in
// DriveElement answers JUKEBOX_NONE again. This relies on that value lying outside the drive
// indexes.
WORD Jukebox::DriveElementOf(Device* drive) const {
    return DriveElement(DriveIndex(drive));
}
WORD Jukebox::DriveIndexByName(const char* name) const {
    for (WORD i = 0; i < driveCount_; ++i)
        if (name != nullptr && drives_[i].device != nullptr &&
            _stricmp(drives_[i].device->GetName(), name) == 0)
            return i;
    return JUKEBOX_NONE;
}
WORD Jukebox::LocationText(WORD i, char* text) const {
    if (i >= slotCount_) return JUKEBOX_NONE;
    // Slots are shown counted from 1, so index 0 becomes "1". The highest possible index, 65534,
    // prints as "65535": five digits and a zero, so the caller's buffer must hold 6 bytes.
    std::snprintf(text, 6, "%u", static_cast<unsigned>(i) + 1);
    return 0;
}
// Either the jukebox's own flag or its cabinet can ask for an inventory. There is no cabinet
// before a successful Open or after CloseChanger.
bool Jukebox::NeedsInventory() const {
    return needsInventory_.load() != 0 || (cabinet_ != nullptr && cabinet_->NeedsInventory());
}

LONG Jukebox::Configure(HKEY key) {
    std::string changer;
    std::string address;
    // Results are not checked here, because ReadText leaves the string empty on failure; the tests
    // below catch a missing and an empty value alike.
    ReadText(key, KEY_CHANGER_NAME, &changer);
    ReadText(key, KEY_ADDRESS, &address);
    if (changer.empty()) HssFatal(HSM_ERROR_GENERAL, "Changer Name", MODULE, __LINE__);
    if (address.empty()) HssFatal(HSM_ERROR_GENERAL, "Jukebox Address", MODULE, __LINE__);
    std::snprintf(changerName_, sizeof changerName_, "%s", changer.c_str());
    std::snprintf(address_, sizeof address_, "%s", address.c_str());

    std::string text;
    frontPanelPolicy_ = ReadText(key, KEY_SECURE_FRONT_PANEL, &text)
                            ? Lookup(FRONT_PANEL_TEXTS, text)
                            : static_cast<DWORD>(FRONT_PANEL_NEVER);
    initElemPolicy_ = ReadText(key, KEY_INIT_ELEM, &text) ? Lookup(INIT_ELEM_TEXTS, text)
                                                         : static_cast<DWORD>(INIT_ELEM_INVENTORY);
    needsInventory_ = ReadNumber(key, KEY_FORCE_INVENTORY, 0, true) != 0 ? 1 : 0;
    changerDelay_ = ReadNumber(key, KEY_CHANGER_DELAY, 0, false);
    retryWindow_ = ReadNumber(key, KEY_INVENTORY_DELAY, JUKEBOX_DEFAULT_INVENTORY_DELAY, false);
    disabled_ = ReadNumber(key, KEY_DISABLED, 0, true) != 0 ? 1 : 0;
    // A disabled jukebox is no error here: the changer is not opened, no drives are created, and
    // Start refuses it later.
    if (disabled_) {
        REPORT(HSM_ERROR_DEVICE_NOT_FOUND, ERR_ALL, "Jukebox Disabled");
        return 0;
    }
    if (LONG status = Open()) {
        ErrorPrintf(ErrorThreadRecord(), status, ERR_ALL, 1, MODULE, __LINE__,
                    "Jukebox %s could not be sized", name_);
        std::abort();  // a fatal report ends the process; should it come back, end it here
    }
    SHORT port = 0;
    SHORT target = 0;
    if (ParseAddress(&port, &target) != 0)
        HssFatal(HSM_ERROR_BAD_REGISTRY, "Jukebox Address", MODULE, __LINE__);
    // Size has read the real address from the device, so this catches a changer name and a
    // registry address that speak of different devices.
    if (static_cast<WORD>(port) != port_ || static_cast<WORD>(target) != targetId_)
        HssFatal(HSM_ERROR_JUKEBOX_INCONSISTENT, "changer address mismatch", MODULE, __LINE__);
    CompartmentServices* services = GetCompartmentServices();
    if (services == nullptr) {
        REPORT(HSM_ERROR_GENERAL, ERR_ALL,
               "Jukebox %s: its drives cannot be created without its compartment", name_);
        return HSM_ERROR_GENERAL;
    }
    // Must come after Open, since AttachDrive compares each drive with the port and the target ids
    // that Size has stored.
    return services->CreateJukeboxDrives(compartment_, this, key);
}

// Puts the object back into its unopened state. Size may stop at any step, so both the handle and
// the cabinet are tested or may be null here.
void Jukebox::CloseChanger() {
    if (changerHandle_ != INVALID_HANDLE_VALUE && !CloseHandle(changerHandle_))
        HssFatal(static_cast<LONG>(GetLastError()), "NT Error", MODULE, __LINE__);
    changerHandle_ = INVALID_HANDLE_VALUE;
    delete cabinet_;
    cabinet_ = nullptr;
    sized_ = 0;
}

LONG Jukebox::Open() {
    // Sharing allows other writers but no readers, so a further open that asks for read access
    // fails while this handle is held.
    changerHandle_ = CreateFileA(changerName_, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_SYSTEM, nullptr);
    if (changerHandle_ == INVALID_HANDLE_VALUE) {
        // Saved at once, because the report may make system calls that replace the last error.
        LONG error = static_cast<LONG>(GetLastError());
        REPORT(error, ERR_TRACE_LOG, "NT Error");
        return error;
    }
    LONG status = Size();
    // Size can fail halfway, after the handle is open and some fields are set; closing here means
    // the changer is not held after a failed Open.
    if (status != 0) CloseChanger();
    return status;
}

LONG Jukebox::Size() {
    // A sizing request that fails is reported with its system error, which
    // Open returns.
    auto ask = [this](DWORD code, void* reply, DWORD size) -> LONG {
        DWORD returned = 0;
        if (ChangerCommand(code, nullptr, 0, reply, size, &returned, nullptr)) return 0;
        // Taken before the report for the same reason as in Open: this value becomes the status
        // the caller sees.
        LONG error = static_cast<LONG>(GetLastError());
        REPORT(error, ERR_ALL, "NT Error");
        return error;
    };
    // Capabilities: the mode header, then the device capabilities page.
    BYTE capabilities[kCapabilitiesSize] = {};
    if (LONG status = ask(IOCTL_CHANGER_CAPABILITIES, capabilities, sizeof capabilities))
        return status;
    const BYTE* page = capabilities + MODE_HEADER_BYTES;
    // Each of these bytes tells where a cartridge from one kind of element may be moved, with one
    // CAN_ bit for each destination.
    const BYTE fromStorage = page[5], fromImportExport = page[6], fromDrive = page[7];
    // Slots, mailslot and drives must reach one another in both directions, and a drive must reach
    // another drive. A single missing bit makes the changer unsupported.
    const bool moves = (page[2] & CAN_STORAGE) && (fromDrive & CAN_DATA_TRANSFER) &&
                       (fromStorage & CAN_DATA_TRANSFER) && (fromDrive & CAN_STORAGE) &&
                       (fromImportExport & CAN_DATA_TRANSFER) && (fromDrive & CAN_IMPORT_EXPORT) &&
                       (fromImportExport & CAN_STORAGE) && (fromStorage & CAN_IMPORT_EXPORT);
    if (!moves) return HSM_ERROR_JUKEBOX_UNSUPPORTED;
    // An exchange counts only when slots can swap with drives and drives with slots. ChoosePicker
    // reads this flag, so it must be set before that call.
    canExchange_ = (page[13] & CAN_DATA_TRANSFER) && (page[15] & CAN_STORAGE) ? 1 : 0;

    // Element addresses: first and count of transports, slots, mailslots
    // and drives, each 16 bits in host order after the page header.
    BYTE addresses[kElementAddressesSize] = {};
    if (LONG status = ask(IOCTL_CHANGER_ELEMENT_ADDRESSES, addresses, sizeof addresses))
        return status;
    // Skips the mode header and the page's code and length bytes. The word at offset 10, the
    // mailslot count, is passed over.
    const BYTE* words = addresses + MODE_HEADER_BYTES + 2;
    firstTransport_ = GetLe16(words + 0);
    transportCount_ = GetLe16(words + 2);
    firstSlot_ = GetLe16(words + 4);
    slotCount_ = GetLe16(words + 6);
    firstMailslot_ = GetLe16(words + 8);
    firstDrive_ = GetLe16(words + 12);
    driveCount_ = GetLe16(words + 14);

    SCSI_ADDRESS address = {};
    if (LONG status = ask(IOCTL_SCSI_GET_ADDRESS, &address, sizeof address)) return status;
    port_ = address.PortNumber;
    targetId_ = address.TargetId;

    BYTE geometry[kTransportGeometrySize] = {};
    if (LONG status = ask(IOCTL_CHANGER_TRANSPORT_GEOMETRY, geometry, sizeof geometry))
        return status;
    // The byte after the page code is the length of the descriptors in bytes, so a length of 4
    // means two transports.
    const DWORD descriptors = geometry[MODE_HEADER_BYTES + 1] / TRANSPORT_DESCRIPTOR_BYTES;
    // The two pages must agree on the number of transports; otherwise the descriptors cannot be
    // matched to element addresses.
    if (descriptors != transportCount_) {
        REPORT(HSM_ERROR_JUKEBOX_UNSUPPORTED, ERR_ALL, "picker counts");
        return HSM_ERROR_JUKEBOX_UNSUPPORTED;
    }
    // More descriptors than the reply holds would be read past its end.
    if (descriptors > JUKEBOX_MAX_TRANSPORTS) {
        REPORT(HSM_ERROR_JUKEBOX_UNSUPPORTED, ERR_ALL,
               "Jukebox %s has %u transports; at most %u are supported", name_,
               static_cast<unsigned>(descriptors), static_cast<unsigned>(JUKEBOX_MAX_TRANSPORTS));
        return HSM_ERROR_JUKEBOX_UNSUPPORTED;
    }
    if (LONG status = ChoosePicker(geometry + MODE_HEADER_BYTES + 2, descriptors)) return status;

    // Set before the remaining steps are through; should one of them fail, CloseChanger clears it
    // again.
    sized_ = 1;
    BYTE inquiry[INQUIRY_BYTES] = {};
    if (LONG status = GetInquiryData(inquiry)) return status;
    const char* id = reinterpret_cast<const char*>(inquiry);
    // The inquiry texts have a fixed width and no ending zero, so the precisions 8, 16 and 4 keep
    // the print inside each field.
    REPORT(0, ERR_ALL,
           "Jukebox %s (vendor '%8.8s', product '%16.16s', rev '%4.4s') configured at address "
           "(%d,%d) with %d drive%s.",
           name_, id + INQUIRY_VENDOR, id + INQUIRY_PRODUCT, id + INQUIRY_REVISION, port_,
           targetId_, driveCount_, driveCount_ == 1 ? "" : "s");
    // The message above shows the changer's real count; from here on only the drives that are used
    // are counted, so the loop below stays within JUKEBOX_DRIVES entries.
    if (driveCount_ > JUKEBOX_DRIVES) {
        REPORT(0, ERR_ALL, "Jukebox %s has %d drives; its first %d are used", name_, driveCount_,
               JUKEBOX_DRIVES);
        driveCount_ = JUKEBOX_DRIVES;
    }
    for (WORD i = 0; i < driveCount_; ++i) {
        BYTE record[kElementStatusSize] = {};
        if (LONG status = ElementStatus(DriveElement(i), record)) return status;
        // The target id the changer reports for this element is the key by which AttachDrive later
        // finds the entry for a drive.
        drives_[i].targetId = record[ELEMENT_RECORD_BUS_ADDRESS];
    }
    // Created last, when the slot count is known and nothing after it can fail. The nothrow form
    // returns null, so a lack of memory ends in the report below.
    cabinet_ = new (std::nothrow) Cabinet(name_, this);
    if (cabinet_ == nullptr) HssFatal(HSM_ERROR_NO_MEMORY, "cabinet", MODULE, __LINE__);
    cabinet_->SetSlotCount(slotCount_);
    return 0;
}

// The transport every move uses: the first that can turn cartridges (or 0,
// the changer's own choice, when an exchanging changer has two), or for the
// two known products the first transport although it cannot turn them.
LONG Jukebox::ChoosePicker(const BYTE* descriptor, DWORD descriptors) {
    // JUKEBOX_NONE marks that nothing is chosen yet; 0 cannot serve for that, because it is a
    // possible result.
    transportElement_ = JUKEBOX_NONE;
    canFlip_ = 0;
    for (DWORD i = 0; i < descriptors; ++i, descriptor += TRANSPORT_DESCRIPTOR_BYTES) {
        const BYTE flags = descriptor[0];
        const BYTE member = descriptor[1];
        if (flags & TRANSPORT_ROTATES) {
            canFlip_ = 1;
            if (transportElement_ == JUKEBOX_NONE) {
                transportElement_ = static_cast<WORD>(firstTransport_ + member);
                // Without exchange one turning transport is enough and the scan ends; with
                // exchange it goes on to look for a second.
                if (!canExchange_) break;
            } else {
                // For example, with canExchange_ set and two turning transports, the first stores
                // its own element and the second replaces it with 0 and ends the scan.
                transportElement_ = 0;
                break;
            }
            continue;
        }
        BYTE inquiry[INQUIRY_BYTES] = {};
        if (LONG status = GetInquiryData(inquiry)) return status;
        // The product field is 16 bytes without an ending zero, so it is compared by length. The
        // transport's number must also be odd for the match to count.
        for (const char* product : JUKEBOX_FIXED_PICKER_PRODUCTS)
            if (std::memcmp(inquiry + INQUIRY_PRODUCT, product, 16) == 0 && (member & 0x01))
                transportElement_ = firstTransport_;
    }
    // Still JUKEBOX_NONE when no transport can turn cartridges and the product is not a listed
    // one.
    return transportElement_ == JUKEBOX_NONE ? HSM_ERROR_JUKEBOX_UNSUPPORTED : 0;
}

LONG Jukebox::AttachDrive(Device* drive) {
    SHORT port = 0;
    SHORT target = 0;
    if (LONG status = drive->ParseAddress(&port, &target))
        HssFatal(status, "Jukebox disk SCSI Address", MODULE, __LINE__);
    // The drive must sit on the same SCSI port as the changer, since entries in drives_ hold only
    // a target id.
    if (static_cast<WORD>(port) != port_) {
        REPORT(HSM_ERROR_DEVICE_NOT_FOUND, ERR_ALL, "Jukebox/disk bus address mismatch");
        return HSM_ERROR_DEVICE_NOT_FOUND;
    }
    for (WORD i = 0; i < driveCount_; ++i) {
        // Only an entry without a drive matches, so a second drive with the same target does not
        // replace the first and ends in the mismatch report. The same happens to a drive past the
        // entries kept by Size.
        if (drives_[i].device == nullptr && drives_[i].targetId == static_cast<WORD>(target)) {
            drives_[i].device = drive;
            drives_[i].slot = JUKEBOX_NONE;
            return 0;
        }
    }
    REPORT(HSM_ERROR_DEVICE_NOT_FOUND, ERR_ALL, "Jukebox disk SCSI address mismatch");
    return HSM_ERROR_DEVICE_NOT_FOUND;
}

LONG Jukebox::SetFrontPanel(DWORD policy) {
    CriticalSectionGuard hold(LockSection());
    BOOL prevent = FALSE;
    const char* failure = nullptr;
    // The policy names when the panel is secured. This runs as the jukebox starts, so "while
    // running" and "always" prevent access, the other two allow it, and an unknown policy sends
    // nothing.
    switch (policy) {
        case FRONT_PANEL_NEVER:
        case FRONT_PANEL_WHILE_STOPPED:
            failure = "Unable to disable mailslot of jukebox %s";
            break;
        case FRONT_PANEL_WHILE_RUNNING:
        case FRONT_PANEL_ALWAYS:
            prevent = TRUE;
            failure = "Unable to enable mailslot of jukebox %s";
            break;
        default:
            return 0;
    }
    // A failure is reported but not returned, so a changer that refuses the request can still be
    // started.
    if (LONG status = SecureFrontPanel(prevent)) REPORT(status, ERR_ALL, failure, name_);
    return 0;
}

// Puts the panel into its stopped state, the opposite of what SetFrontPanel chose for these two
// policies. "Always" and "never" are the same running or stopped, so nothing is sent. Failures are
// reported and the answer stays 0.
LONG Jukebox::Shutdown() {
    switch (frontPanelPolicy_) {
        case FRONT_PANEL_WHILE_RUNNING:
            if (LONG status = SecureFrontPanel(FALSE))
                REPORT(status, ERR_ALL, "Unable to enable mailslot of jukebox %s", name_);
            break;
        case FRONT_PANEL_WHILE_STOPPED:
            if (LONG status = SecureFrontPanel(TRUE))
                REPORT(status, ERR_ALL, "Unable to disable mailslot of jukebox %s", name_);
            break;
        default:
            break;
    }
    return 0;
}

namespace {
// The jukebox reaches the migrator only through these pointers, so this code does not call the
// migration engine by name. Null means that no engine is installed.
std::atomic<Migrator* (*)(MigrationJukebox*, WORD)> createMigrator{nullptr};
std::atomic<LONG (*)(Migrator*)> prepareMigrator{nullptr};
std::atomic<void (*)(Migrator*)> rescheduleMigrator{nullptr};
}  // namespace

// The three pointers are stored one after another, not as one step, so they should be installed
// before a jukebox is started.
void SetMigratorHooks(const MigratorHooks& hooks) {
    createMigrator = hooks.create;
    prepareMigrator = hooks.prepare;
    rescheduleMigrator = hooks.reschedule;
}

MigratorHooks GetMigratorHooks() {
    MigratorHooks hooks;
    hooks.create = createMigrator.load();
    hooks.prepare = prepareMigrator.load();
    hooks.reschedule = rescheduleMigrator.load();
    return hooks;
}

void RescheduleMigrator(Migrator* migrator) {
    // Loaded once, so the pointer tested is the one called even if the hooks change in between. A
    // null migrator or a missing hook makes the call do nothing.
    void (*reschedule)(Migrator*) = rescheduleMigrator.load();
    if (migrator != nullptr && reschedule != nullptr) reschedule(migrator);
}

LONG Jukebox::Start(BOOL forceInventory) {
    if (disabled_) {
        REPORT(0, ERR_ALL, "Jukebox %s not started (disabled)", name_);
        return HSM_ERROR_DEVICE_NOT_FOUND;
    }
    // Only sets the flag: FALSE leaves an inventory asked for by the registry in force.
    if (forceInventory) needsInventory_ = 1;
    if (frontPanelPolicy_ != FRONT_PANEL_NEVER) SetFrontPanel(frontPanelPolicy_);
    const MigratorHooks hooks = GetMigratorHooks();
    // The reschedule hook is not required here, because RescheduleMigrator does without it.
    if (hooks.create == nullptr || hooks.prepare == nullptr) {
        REPORT(HSM_ERROR_GENERAL, ERR_ALL,
               "Jukebox %s not started: no migrator can be made, the migration engine is not "
               "part of this server",
               name_);
        return HSM_ERROR_GENERAL;
    }
    // Started once per process; a second start keeps the migrator it made.
    if (migrator_ == nullptr) {
        WORD usable = 0;
        // Only drives that are attached and enabled count: with four entries, three attached and
        // one of those disabled, the migrator is made for 2.
        for (WORD i = 0; i < driveCount_; ++i)
            if (drives_[i].device != nullptr && !drives_[i].device->IsDisabled()) ++usable;
        migrator_ = hooks.create(this, usable);
        if (migrator_ == nullptr) HssFatal(HSM_ERROR_NO_MEMORY, "migrator", MODULE, __LINE__);
    }
    // Runs on each start, also when the migrator was kept from an earlier one, and its status is
    // the result of Start.
    return hooks.prepare(migrator_);
}

LONG Jukebox::FindJukeboxes(DWORD capacity, DWORD* found, DWORD* returned, BYTE* records,
                            BOOL unload, const char* baseName) {
    // A null base name means the full search: the counts are cleared once, and each base then adds
    // to them. A caller that passes a base itself must set both counts first.
    if (baseName == nullptr) {
        *found = 0;
        *returned = 0;
        for (const char* base : {JUKEBOX_SEARCH_BASE})
            if (LONG status = FindJukeboxes(capacity, found, returned, records, unload, base))
                return status;
        return 0;
    }
    const std::vector<RemovableDisk> disks = RemovableDisks();
    char path[JUKEBOX_CHANGER_NAME_SIZE] = {};
    std::snprintf(path, sizeof path, "%s%.33s0", JUKEBOX_DEVICE_PREFIX, baseName);
    // Points at the digit that ends the path, so the loop changes the name in place: a base
    // "Changer" gives "Changer0", then "Changer1". One step past '9' ends the loop.
    char* number = path + std::strlen(path) - 1;
    const std::size_t prefix = std::strlen(JUKEBOX_DEVICE_PREFIX);
    // The numbers 0 to 9: a changer that is held or cannot be driven is
    // passed over, so the search needs an end besides the first gap.
    for (; *found < JUKEBOX_SEARCH_MAX && *number <= '9'; ++*number) {
        // The object is named by the path without its device prefix. It has no compartment and
        // serves only to open and size this one changer.
        Jukebox* jukebox = new (std::nothrow) Jukebox(path + prefix, nullptr);
        if (jukebox == nullptr) return HSM_ERROR_NO_MEMORY;
        jukebox->SetChangerName(path);
        const LONG status = jukebox->Open();
        // A name that does not exist is the first gap in the numbering and ends the search with
        // success. Other failures skip just this number.
        if (status == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) {
            delete jukebox;
            return 0;
        }
        if (status != 0) {
            delete jukebox;
            continue;
        }
        ++*found;
        // Found counts each changer opened, returned only those that fit: with three changers and
        // a capacity of 1 they end at 3 and 1, which tells the caller how much room is needed.
        if (*returned < capacity) {
            BYTE* record = records + JUKEINFO_BYTES * *returned;
            PutText(record + JUKEINFO_NAME, JUKEINFO_TEXT_BYTES, path + prefix);
            PutText(record + JUKEINFO_PATH, JUKEINFO_TEXT_BYTES, path);
            char text[JUKEINFO_ADDRESS_BYTES];
            std::snprintf(text, sizeof text, "%d,%d", jukebox->port_, jukebox->targetId_);
            PutText(record + JUKEINFO_ADDRESS, JUKEINFO_ADDRESS_BYTES, text);
            // Zeroed first and the status not looked at, so a mailslot that cannot be read is
            // recorded as not full.
            BYTE mailslot[kElementStatusSize] = {};
            jukebox->ElementStatus(jukebox->firstMailslot_, mailslot);
            PutLe32(record + JUKEINFO_MAILSLOT_FULL,
                      (mailslot[ELEMENT_RECORD_FLAGS] & ELEMENT_FULL) ? 1 : 0);
            PutLe32(record + JUKEINFO_SLOTS, jukebox->slotCount_);
            PutLe32(record + JUKEINFO_DRIVES, jukebox->driveCount_);
            for (WORD i = 0; i < jukebox->driveCount_; ++i) {
                BYTE* letter = record + JUKEINFO_DRIVE + JUKEINFO_DRIVE_STRIDE * i;
                BYTE* address = record + JUKEINFO_DRIVE_ADDRESS + JUKEINFO_DRIVE_STRIDE * i;
                // Both fields are cleared before the search, so a drive for which no letter is
                // found leaves empty texts in the caller's record.
                PutText(letter, JUKEINFO_TEXT_BYTES, "");
                PutText(address, JUKEINFO_TEXT_BYTES, "");
                for (const RemovableDisk& disk : disks) {
                    // Port and target must both agree, since the same target id can occur on
                    // another port.
                    if (disk.port != jukebox->port_ || disk.target != jukebox->drives_[i].targetId)
                        continue;
                    PutText(letter, JUKEINFO_TEXT_BYTES, disk.letter);
                    std::snprintf(text, sizeof text, "%d,%d", disk.port, disk.target);
                    PutText(address, JUKEINFO_TEXT_BYTES, text);
                    break;
                }
            }
            ++*returned;
        }
        if (unload) {
            // A failed unload ends the whole search with its status; the records and counts
            // written so far, this changer's included, stay in place.
            const LONG unloaded = jukebox->UnloadAll();
            if (unloaded != 0) {
                delete jukebox;
                return unloaded;
            }
        }
        // The destructor closes the changer's handle, so the device is free to be opened again
        // after the search.
        delete jukebox;
    }
    return 0;
}
