// The jukebox emulator, changer half: a SCSI medium changer answered at the
// CDB level from a state file under TESSARD_HOME/media/, locked for every
// command, so separate processes (the changer host, the server, the jukeemu
// command, tests) share one reality. Element addresses, capabilities and the
// transport geometry come from its configuration; cartridges may have two
// sides; the mailslot, door, front-panel lock, power cycles and a list of
// injected faults are modelled. Drive elements with a letter are optical
// drives of the drive half (jukedrive.h): a move into one loads the side the
// cartridge turns to the head. Moves and element initialisation take the
// time of the timing profile on the platform clock. Thread- and process-safe.
#pragma once

#include <string>
#include <vector>

#include "platform/jukedrive.h"
#include "platform/nttypes.h"
#include "platform/scsiport.h"

struct JukeRange {
    WORD first = 0;
    WORD count = 0;
};

struct JukeConfig {
    std::string vendor = "TESSARD";
    std::string product = "JUKEBOX EMULATOR";
    std::string revision = "1.0";
    UCHAR port = 0, path = 0, target = 1, lun = 0;
    UCHAR inquiryByte0 = 0x08;  // qualifier and type: a medium changer
    UCHAR inquiryByte1 = 0x80;  // removable, no type modifier
    bool claimed = false;       // already owned by another class driver
    JukeRange transport{1, 1};
    JukeRange slots{10, 8};
    JukeRange mailslots{100, 1};
    JukeRange drives{500, 2};
    UCHAR firstDriveTarget = 2;     // SCSI target of each drive, in order
    bool rotate = true;             // the transport can turn a cartridge over
    bool exchange = true;           // EXCHANGE MEDIUM is supported
    // The device capabilities page: the element types that hold media, and
    // the moves allowed from a transport, a slot, the mailslot and a drive
    // (bit 0 transport, 1 storage, 2 import/export, 3 data transfer).
    UCHAR holds = 0x0E;
    UCHAR moves[4] = {0x0E, 0x0E, 0x0E, 0x0E};
    bool blockDescriptors = false;  // answer MODE SENSE with an 8-byte block descriptor
    int powerUpCommands = 2;        // commands answered "becoming ready" after power-up
    // The drive letter of each drive element, in order ("E:"); an element
    // beyond the list has no drive.
    std::vector<std::string> letters;
    JukeTiming timing;  // fast unless told
};

// A cartridge the operator holds ready for the mailslot.
struct JukeWaiting {
    std::string id;
    int sides = 2;
};

// One injected fault: after `after` more of them, the next `count` commands
// with this operation code (0x100: any) fail this way instead of running.
struct JukeFault {
    enum Kind { Sense, Timeout, Selection, UnreadableSense, Busy, Conflict, Srb };
    int opcode = 0x100;
    int count = 1;
    int after = 0;  // matching commands that still run normally first
    Kind kind = Sense;
    UCHAR key = 0, asc = 0, ascq = 0;  // Sense
    UCHAR srbStatus = 0;               // Srb
    bool freeze = false;               // the port freezes its queue
};

// A cartridge put in place when a changer is created.
struct JukeCartridge {
    WORD address = 0;
    std::string id;
    int sides = 2;
};

// An element's Access flag is clear for slots and the mailslot while the
// door is open: the picker cannot reach what the operator may be handling.
struct JukeElement {
    WORD address = 0;
    UCHAR type = 0;         // 1 transport, 2 storage, 3 import/export, 4 drive
    std::string cartridge;  // empty: the element is empty
    bool inverted = false;
    WORD source = 0;          // where the cartridge came from (0: unknown)
    bool byOperator = false;  // placed in the mailslot by hand
};

// What the changer last knew of a slot or the mailslot: after the door has
// been open its element status answers from this until INITIALIZE ELEMENT
// STATUS makes it look again.
struct JukeSeen {
    WORD address = 0;
    std::string cartridge;
    bool inverted = false;
    WORD source = 0;
};

struct JukeState {
    JukeConfig config;
    std::vector<JukeElement> elements;
    bool doorOpen = false;
    bool prevent = false;
    bool reserved = false;
    int notReady = 0;
    bool unitAttention = false;
    bool mediumChanged = false;  // the door closed: unit attention 6/28/00 once
    bool stale = false;          // element status answers from `seen`
    std::vector<JukeSeen> seen;
    int initializeCount = 0;  // INITIALIZE ELEMENT STATUS commands received
    long long commandCount = 0;  // every CDB received
    std::vector<JukeFault> faults;
    std::vector<std::pair<std::string, int>> cartridges;  // id, sides
    // Cartridges put while the mailslot was full, in the order given: the
    // operator puts the first in as soon as the mailslot is empty again.
    std::vector<JukeWaiting> waiting;
};

class JukeEmulator {
  public:
    explicit JukeEmulator(int changer = 0);

    // Creates the changer with this configuration and these cartridges in
    // place, all or nothing: a refused text, cartridge or cartridge folder
    // leaves what was there. An existing changer is replaced only when
    // `replace` is set, else ERROR_ALREADY_EXISTS. The reason goes to *why.
    DWORD Create(const JukeConfig& config, const std::vector<JukeCartridge>& cartridges,
                 bool replace, std::string* why);
    // The same without cartridges, replacing an existing changer.
    DWORD Create(const JukeConfig& config);
    bool Exists() const;
    int number() const { return number_; }

    // Runs one CDB as the target would.
    ScsiOutcome Execute(const UCHAR* cdb, UCHAR cdbLength, ScsiDirection direction, UCHAR* data,
                        ULONG length);

    // The operator's side. Each returns ERROR_SUCCESS or a Win32 error with
    // the reason in *why.
    DWORD NewCartridge(const std::string& id, int sides, WORD address, std::string* why);
    // A cartridge into the mailslot (refused while the front panel is
    // locked); while the mailslot is full it waits in the operator's hands,
    // *queued set, and goes in once the mailslot is empty again.
    DWORD PutMailslot(const std::string& id, int sides, std::string* why, bool* queued = nullptr);
    DWORD TakeMailslot(std::string* id, std::string* why);
    // Opening the door lets the operator reach the slots and the mailslot;
    // closing it raises a unit attention, and the changer reports what it
    // knew before the door opened until its elements are initialised.
    DWORD SetDoor(bool open, std::string* why);
    // A cartridge moved by hand, behind the changer's back (from or to a
    // drive too: a cartridge left in a drive): seen at once with the door
    // closed, after the next initialisation with it open.
    DWORD MoveByHand(WORD from, WORD to, std::string* why);
    DWORD PowerCycle(std::string* why);
    DWORD AddFault(const JukeFault& fault, std::string* why);
    DWORD ClearFaults(std::string* why);

    // A snapshot of the state, and it as text for people.
    DWORD Read(JukeState* state) const;
    std::string Describe() const;

  private:
    std::string StatePath() const;
    std::string LockPath() const;
    int number_;
};

// Changers that exist under this home, by number.
std::vector<int> JukeEmulatorChangers();

// A port backend over every emulated changer configured on a port.
std::shared_ptr<ScsiBackend> MakeEmulatorBackend(int portNumber);
// The highest port number any emulated changer uses, or -1 when none exists.
int JukeEmulatorHighestPort();
