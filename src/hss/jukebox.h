// An optical jukebox (`Jukebox`): a SCSI medium changer with up to six
// optical drives, a cabinet of slots, a mailslot and a picker, driven through
// the changer driver's control codes on one handle: its configuration,
// sizing and search, the changer commands, its start, its inventory and
// verification, and the cartridge operations of the storage manager.
// Configure, Open, AttachDrive, Start, Shutdown and FindJukeboxes run before
// the jukebox is shared; every other operation takes the jukebox's
// re-entrant lock for its whole run (changer commands, spin-up and retry
// waits included), except ChangerCommand, the table accessors and the
// operations marked "Requires: lock held". The jukebox's lock comes before
// the cabinets' shared lock; volume operations that take document locks
// (initialising a volume in a drive) run with the jukebox's lock left and
// the drive reserved.
#pragma once

#include <atomic>

#include "hss/device.h"
#include "hss/migjukebox.h"
#include "platform/changerio.h"
#include "platform/nttypes.h"

// The drive table and the JukeInfo record hold six drives; a changer with
// more is used with its first six.
constexpr WORD JUKEBOX_DRIVES = 6;
// The transport-geometry reply holds four transports at most.
constexpr WORD JUKEBOX_MAX_TRANSPORTS = 4;
// An element address, slot, target id or port that names none.
constexpr WORD JUKEBOX_NONE = 0xFFFF;
constexpr DWORD JUKEBOX_CHANGER_NAME_SIZE = 260;
constexpr DWORD JUKEBOX_CHANGER_NAME_CHARS = 33;  // what SetChangerName copies
constexpr char JUKEBOX_DEVICE_PREFIX[] = "\\\\.\\";

// Spin-up: the volume information of a drive's root every 500 ms, for at
// most 20 s.
constexpr DWORD JUKEBOX_SPIN_UP_POLL_MS = 500;
constexpr DWORD JUKEBOX_SPIN_UP_MS = 20000;
constexpr DWORD JUKEBOX_INVENTORY_PASSES = 3;

// MoveCartridge's operations, and RemoveCartridge's destinations.
enum CartridgeMove : DWORD {
    CARTRIDGE_LOAD_FROM_MAILSLOT = 1,
    CARTRIDGE_EJECT_DRIVE = 2,
    CARTRIDGE_TURN_OVER = 3,
    CARTRIDGE_EJECT_SLOT = 5,
};
enum CartridgeDestination : DWORD {
    CARTRIDGE_STAYS = 0,
    CARTRIDGE_TO_MAILSLOT = 2,
    CARTRIDGE_TO_SLOT = 4,
};

// Trace mask bit of the changer commands.
constexpr DWORD JUKEBOX_TRACE_ELEMENTS = 0x800;

// Policies read from the registry.
enum FrontPanelPolicy : DWORD {
    FRONT_PANEL_NEVER = 1,
    FRONT_PANEL_WHILE_RUNNING = 2,
    FRONT_PANEL_WHILE_STOPPED = 3,
    FRONT_PANEL_ALWAYS = 4,
};
enum InitElemPolicy : DWORD {
    INIT_ELEM_NEVER = 1,
    INIT_ELEM_STARTUP = 2,
    INIT_ELEM_INVENTORY = 3,
    INIT_ELEM_ALWAYS = 4,
};
constexpr DWORD JUKEBOX_DEFAULT_INVENTORY_DELAY = 90000;  // ms

// Reservation state of a drive-table entry.
enum DriveReservation : DWORD {
    JUKEBOX_DRIVE_FREE = 0,
    JUKEBOX_DRIVE_RESERVED = 1,
    JUKEBOX_DRIVE_IN_USE = 2,
};

// Element type codes of the element status request.
enum ElementType : BYTE {
    ELEMENT_ALL = 0,
    ELEMENT_TRANSPORT = 1,
    ELEMENT_STORAGE = 2,
    ELEMENT_IMPORT_EXPORT = 3,
    ELEMENT_DATA_TRANSFER = 4,
};

// The element status record: what the server fills and what it reads back.
constexpr DWORD ELEMENT_RECORD_TYPE = 8;
constexpr DWORD ELEMENT_RECORD_ADDRESS = 16;  // 16-bit, host order
constexpr DWORD ELEMENT_RECORD_FLAGS = 18;
constexpr DWORD ELEMENT_RECORD_BUS_ADDRESS = 23;
constexpr DWORD ELEMENT_RECORD_SOURCE_FLAGS = 25;  // bit 7: the source is valid
constexpr DWORD ELEMENT_RECORD_SOURCE = 26;        // 16-bit, host order
constexpr BYTE ELEMENT_FULL = 0x01;
constexpr BYTE ELEMENT_IMPORT_EXPORT_FLAG = 0x02;
constexpr BYTE ELEMENT_EXCEPT = 0x04;
constexpr BYTE ELEMENT_ACCESS = 0x08;
constexpr BYTE ELEMENT_EXPORT_ENABLE = 0x10;
constexpr BYTE ELEMENT_IMPORT_ENABLE = 0x20;

// Sense status: 0xC1KKAAQQ from sense bytes 2, 12 and 13.
constexpr DWORD SENSE_STATUS_BASE = TQ_MSG_SENSE_BASE;
constexpr DWORD SENSE_STATUS_EMPTY = 0xC1000000u;           // sense present but empty
constexpr DWORD SENSE_STATUS_BECOMING_READY = 0xC1020401u;  // 2/04/01
constexpr DWORD SENSE_STATUS_NOT_REMOVED = 0xC10B5A01u;     // 0B/5A/01: counts as done
constexpr DWORD CHANGER_RETRY_STEP_MS = 1000;

// The JukeInfo record of a jukebox search, byte by byte.
constexpr DWORD JUKEINFO_BYTES = 508;
constexpr DWORD JUKEINFO_NAME = 0;  // 33 bytes each unless told
constexpr DWORD JUKEINFO_PATH = 33;
constexpr DWORD JUKEINFO_ADDRESS = 66;
constexpr DWORD JUKEINFO_ADDRESS_BYTES = 34;
constexpr DWORD JUKEINFO_MAILSLOT_FULL = 100;  // 32-bit
constexpr DWORD JUKEINFO_SLOTS = 104;          // 32-bit
constexpr DWORD JUKEINFO_DRIVES = 108;         // 32-bit
constexpr DWORD JUKEINFO_DRIVE = 112;          // + 66 x i: the drive letter
constexpr DWORD JUKEINFO_DRIVE_ADDRESS = 145;  // + 66 x i
constexpr DWORD JUKEINFO_DRIVE_STRIDE = 66;
constexpr DWORD JUKEINFO_TEXT_BYTES = 33;
// A search finds at most this many changers, and tries the numbers 0 to 9.
constexpr DWORD JUKEBOX_SEARCH_MAX = 9;
constexpr char JUKEBOX_SEARCH_BASE[] = "Changer";

// The two products whose picker counts although it cannot turn cartridges.
constexpr const char* JUKEBOX_FIXED_PICKER_PRODUCTS[] = {"IDE PLS 7100    ", "IDE XLS 7200    "};
constexpr DWORD INQUIRY_BYTES = 96;
constexpr DWORD INQUIRY_VENDOR = 8;     // 8 characters
constexpr DWORD INQUIRY_PRODUCT = 16;   // 16 characters
constexpr DWORD INQUIRY_REVISION = 32;  // 4 characters
constexpr DWORD PORT_INQUIRY_REPLY_BYTES = 1024;

class Cabinet;
class Migrator;

// One data-transfer element. The reservation is read without the lock by
// the cabinet (whose lock ranks after the jukebox's).
struct JukeboxDrive {
    Device* device = nullptr;
    WORD slot = JUKEBOX_NONE;  // the cabinet slot whose cartridge is in the drive
    WORD targetId = JUKEBOX_NONE;
    std::atomic<DWORD> reservation{JUKEBOX_DRIVE_FREE};
};

class Jukebox : public MigrationJukebox {
  public:
    // Kind 5, no configuration; every field empty.
    Jukebox(const char* name, Compartment* compartment);
    // Closes the changer (a failed close is a fatal report) and destroys the
    // cabinet.
    ~Jukebox() override;

    // Reads the jukebox's keys from its registry key (opened by the
    // compartment), opens and sizes the changer and has the compartment
    // attach its drives. A missing ChangerName or Address, a changer that
    // cannot be sized or an address that differs is a fatal report.
    LONG Configure(HKEY key);
    // Opens and sizes the changer: 0, 2 when it does not exist, 12573 when
    // the design cannot drive it, or another status; every failing way out
    // closes the handle.
    LONG Open();
    // Takes an optical drive configured under the jukebox into the first
    // free drive-table entry with its target id; 12577 when none fits.
    LONG AttachDrive(Device* drive);
    // The front-panel policy for a stopped server; always 0.
    LONG Shutdown();
    // Applies a front-panel policy for a running server; always 0.
    LONG SetFrontPanel(DWORD policy);

    // Searches the changers named base name + 0, 1, ... (all known base
    // names when null), filling one JUKEINFO_BYTES record per changer found
    // while fewer than capacity are returned. 0 unless memory ran out or an
    // unload failed.
    static LONG FindJukeboxes(DWORD capacity, DWORD* found, DWORD* returned, BYTE* records,
                              BOOL unload, const char* baseName);

    // The changer commands. ChangerCommand is DeviceIoControl on the changer
    // handle with the retries, sense status, pacing and reports of the
    // jukebox: TRUE, or FALSE with the system error as the last error.
    BOOL ChangerCommand(DWORD code, LPVOID input, DWORD inputSize, LPVOID output, DWORD outputSize,
                        LPDWORD returned, OVERLAPPED* overlapped);
    // The element type code the status request of an address carries: the
    // slots, the drives, the transport, the first mailslot, else 0 (all).
    BYTE ElementTypeOf(WORD element) const;
    // Fills the 100-byte record; 0 when the element is accessible, 12575
    // (needs inventory) when not, else the system error.
    LONG ElementStatus(WORD element, BYTE* record);
    // 0 or 12575 (needs inventory).
    LONG MoveMedium(WORD source, WORD destination, BOOL invert);
    // The exchange, or two moves once the changer has refused it.
    LONG ExchangeMedium(WORD source, WORD firstDestination, WORD secondDestination,
                        BOOL invertFirst, BOOL invertSecond);
    bool IsElementFull(WORD element);
    // 1 prevents removal through the front panel, 0 allows it.
    LONG SecureFrontPanel(BOOL prevent);
    // The changer's 96 bytes of inquiry data.
    LONG GetInquiryData(BYTE* buffer);

    // Device operations. Start: 12577 when disabled; sets the needs-
    // inventory flag with force, applies the front-panel policy unless it is
    // Never, makes the jukebox's Migrator with the usable drives and runs its
    // preparation, whose status it returns (12545 while no migration engine
    // has installed its hooks).
    LONG Start(BOOL forceInventory) override;
    LONG Mount(Volume* volume, Device* drive = nullptr) override;
    LONG ReserveVolumeDrive(Volume* volume, BOOL release) override;
    bool Holds(Volume* volume) override;
    // Whether the volume is mounted in one of the jukebox's drives.
    bool IsMounted(Volume* volume) override;
    Cabinet* GetCabinet() override { return cabinet_; }
    Migrator* GetMigrator() override { return migrator_; }

    // The migration engine's operations (migjukebox.h).
    WORD ReserveDrive() override;
    Device* GetDrive(WORD i) const override {
        return i < driveCount_ ? drives_[i].device : nullptr;
    }
    bool ReleaseDrive(Device* drive) override;
    LONG Verify() override;
    bool NeedsInventory() const override;
    LONG Inventory(BOOL dismountFirst) override;

    // Inventory and verification.
    // Requires: lock held. One pass over the whole jukebox: the cabinet
    // rebuilt from the elements, every cartridge without known volumes
    // loaded and both sides identified; 0 clears the needs-inventory flag.
    LONG InventoryPass();
    // Requires: lock held. Identifies the volume on the side the drive
    // reads and records it on that side of the slot (volumeName and
    // volsetName name a new volume, or are null); with mount, from storage
    // start-up level 4 and with DeepInventory, the volume is initialised in
    // the drive. *out is the volume or null (a foreign medium); 0.
    LONG IdentifyCartridgeSide(WORD slot, WORD drive, BOOL top, BOOL mount, Volume** out,
                               const char* volumeName, const char* volsetName);
    // Requires: lock held. The drive's cartridge to the mailslot; the drive
    // is disabled when that fails. The move's status.
    LONG EjectForeign(WORD drive);
    // Requires: lock held. Waits until the drive's medium answers as a file
    // system (500 ms polls, 20 s at most); with auto-format a medium that is
    // raw, unpartitioned or partitioned is formatted. 0 or the failure,
    // which marks the jukebox for an inventory.
    LONG WaitDriveReady(WORD drive);
    // Asks the migrator for an inventory; the event is set when it ended.
    // 12545 while another request is pending.
    LONG RequestInventory(HANDLE event);
    LONG GetLastInventoryStatus() const { return lastInventoryStatus_; }

    // Cartridge operations. Requires: lock held for LoadCartridge, Flip and
    // DismountDrive.
    // The slot's (or the mailslot's) cartridge into a reserved drive,
    // exchanged with the one in it; then WaitDriveReady's status.
    LONG LoadCartridge(WORD slot, WORD drive, BOOL invert, BOOL fromMailslot);
    // Turns the drive's cartridge over in the drive.
    LONG Flip(WORD drive);
    // The drive's volume flushed, closed and out of the drive; the
    // cartridge stays. Refused (12563) while a file below the drive is open.
    LONG DismountDrive(WORD drive, WORD slot, BOOL release);
    // The drive's cartridge back into its slot; 12574 for a drive beyond the
    // count, 0 for an empty one.
    LONG PutBack(WORD drive, BOOL release);
    // Every enabled drive's cartridge back into its slot.
    LONG UnloadAll();
    // The mailslot's cartridges into free slots, both sides identified (and
    // with autoFormat made volumes), with a console line for each step; 0
    // once the mailslot is empty, 12590 when it was empty from the start.
    LONG ImportCartridges(BOOL autoFormat);
    // For a cartridge an agent loaded into the drive: identifies (or, with
    // names, makes) both sides' volumes and initialises them.
    LONG ConfigureCartridge(Device* drive, WORD slot, const char* volsetName, const char* topName,
                            const char* botName, Volume** topOut, Volume** botOut);
    // The drive agents' moves (CartridgeMove); *slot in and out.
    LONG MoveCartridge(DWORD operation, Device* drive, WORD* slot);
    // Takes the volume in the drive out and moves its cartridge to a
    // CartridgeDestination; the drive stays reserved.
    LONG RemoveCartridge(Device* drive, WORD slot, DWORD destination, BOOL invert);
    // Whether the drive's entry is free (not reserved, not in use). Takes no lock.
    bool IsDriveFree(Device* drive) const;

    const char* GetChangerName() const { return changerName_; }
    void SetChangerName(const char* name);
    WORD GetPort() const { return port_; }
    WORD GetTargetId() const { return targetId_; }
    WORD GetSlotCount() const { return slotCount_; }
    WORD GetDriveCount() const { return driveCount_; }
    WORD GetMailslotElement() const { return firstMailslot_; }
    WORD GetTransportElement() const { return transportElement_; }
    WORD GetTransportCount() const { return transportCount_; }
    bool CanExchange() const { return canExchange_ != 0; }
    bool IsSized() const { return sized_ != 0; }
    DWORD GetFrontPanelPolicy() const { return frontPanelPolicy_.load(); }
    // The policy the listing and Shutdown follow from now on (not applied).
    void SetFrontPanelPolicy(DWORD policy) { frontPanelPolicy_ = policy; }
    // Whether the chosen transport turns cartridges over.
    bool CanFlip() const { return canFlip_ != 0; }
    DWORD GetInitElemPolicy() const { return initElemPolicy_; }
    DWORD GetChangerDelay() const { return changerDelay_; }
    DWORD GetRetryWindow() const { return retryWindow_; }
    // JUKEBOX_NONE when i is not below the count.
    WORD SlotElement(WORD i) const;
    WORD DriveElement(WORD i) const;
    WORD DriveTargetId(WORD i) const;
    // The reservation and the slot of a drive-table entry.
    DWORD GetReservation(WORD i) const {
        return i < driveCount_ ? drives_[i].reservation.load() : JUKEBOX_DRIVE_FREE;
    }
    WORD GetDriveSlot(WORD i) const { return i < driveCount_ ? drives_[i].slot : JUKEBOX_NONE; }
    // The drive-table index of one of its drives; JUKEBOX_NONE when not one.
    WORD DriveIndex(Device* drive) const;
    WORD DriveElementOf(Device* drive) const;
    // The first drive named so, any case; JUKEBOX_NONE when none.
    WORD DriveIndexByName(const char* name) const;
    // The slot's number counted from 1; JUKEBOX_NONE and no text when i is
    // not below the slot count. text holds at least 6 characters.
    WORD LocationText(WORD i, char* text) const;
    void SetNeedsInventory() { needsInventory_ = 1; }

  protected:
    // Requires: the changer open. Each step of Open after the handle.
    LONG Size();
    LONG ChoosePicker(const BYTE* geometry, DWORD descriptors);
    // Closes the handle and drops the cabinet after a failed open.
    void CloseChanger();

    // Requires: lock held. The steps of the operations above.
    WORD ReserveDriveLocked();
    // The drive's volume initialised (InitializeInDrive) or verified with
    // the jukebox's lock left and the drive reserved meanwhile: the log
    // replay takes document locks, which rank before the jukebox's.
    LONG InitializeUnlocked(Volume* volume, WORD drive, bool verifyOnly);
    // A drive's root answers volume information, polled as WaitDriveReady
    // does; 0 or the last answer.
    LONG PollDriveReady(WORD drive, char* label);
    // The entry of a drive and its slot cleared after its cartridge left.
    void EmptyDrive(WORD drive);
    // The cartridge in the drive sent back to the mailslot with nothing of
    // it left behind (ForgetSlot).
    void SendBack(WORD drive, WORD slot);
    // The rows of a slot's volumes written with their new locations (after
    // the slot's sides were swapped or its cartridge moved to another slot).
    void WriteSlotRows(WORD slot);
    // A slot whose cartridge left the jukebox: its volumes set offline with
    // their rows written, the slot cleared.
    void ForgetSlot(WORD slot);

    HANDLE changerHandle_ = INVALID_HANDLE_VALUE;
    std::atomic<DWORD> needsInventory_{0};
    DWORD initElemPolicy_ = INIT_ELEM_INVENTORY;
    std::atomic<DWORD> frontPanelPolicy_{FRONT_PANEL_NEVER};
    DWORD changerDelay_ = 0;
    DWORD retryWindow_ = JUKEBOX_DEFAULT_INVENTORY_DELAY;
    HANDLE inventoryEvent_ = INVALID_HANDLE_VALUE;
    // Volumes being initialised with the lock left, and the event set while
    // there are none (an inventory waits for it).
    DWORD volumeOperations_ = 0;  // Requires: lock held
    HANDLE volumeOperationsDone_ = INVALID_HANDLE_VALUE;
    LONG lastInventoryStatus_ = 0;
    std::atomic<DWORD> canExchange_{0};
    DWORD sized_ = 0;
    DWORD canFlip_ = 0;
    WORD port_ = JUKEBOX_NONE;
    WORD targetId_ = JUKEBOX_NONE;
    WORD transportElement_ = JUKEBOX_NONE;
    WORD firstMailslot_ = JUKEBOX_NONE;
    WORD transportCount_ = 0;
    WORD firstTransport_ = JUKEBOX_NONE;
    WORD firstDrive_ = JUKEBOX_NONE;
    WORD driveCount_ = 0;
    WORD lastReservedDrive_ = 0;  // the first round-robin search starts at entry 1
    JukeboxDrive drives_[JUKEBOX_DRIVES];
    WORD firstSlot_ = JUKEBOX_NONE;
    WORD slotCount_ = 0;
    Cabinet* cabinet_ = nullptr;
    Migrator* migrator_ = nullptr;
    char changerName_[JUKEBOX_CHANGER_NAME_SIZE] = {};
};
