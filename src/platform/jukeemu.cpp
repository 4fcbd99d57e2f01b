/*
 * Emulates a SCSI media changer whose whole state is one text file per changer under the home's
 * media folder. Operations take the changer's file lock and work on a fresh copy loaded from the
 * file; those that change it write the copy back, so processes share state through the file and
 * not through memory. SCSI commands pass queued faults and power-up conditions before they reach
 * the robot, and operator actions edit the same state from the front-panel side. When the contents
 * of a drive element change, the matching optical drive is loaded or unloaded after the save. A
 * backend class at the end presents the changers of one port to the SCSI layer.
 */
#include "platform/jukeemu.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <tuple>

#include "platform/byteorder.h"
#include "platform/errors.h"
#include "platform/home.h"
#include "platform/sync.h"

namespace {

// The element type codes as they appear in Read Element Status requests and replies. They also
// index the names in Describe, so they must stay 1 to 4; a requested type of 0 means no filter.
constexpr UCHAR kTransport = 1, kStorage = 2, kImportExport = 3, kDrive = 4;

std::string MediaPath(const std::string& name) {
    return HomePath("media/" + name);
}

// Holds the changer's advisory lock for the life of one operation.
class StateLock {
  public:
    explicit StateLock(const std::string& path) {
        // The lock file is made on first use. Close-on-exec keeps a child process from inheriting
        // the descriptor, which would hold the lock past this object's life.
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
        // Blocks until the holder lets go. Locks taken through separate opens exclude each other
        // even within one process, so a method that holds this must not call another that takes
        // the same changer's lock: it would wait for itself.
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~StateLock() {
        // Closing the descriptor gives up the lock; no separate unlock is needed.
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// The state file is split at blanks, so a text must become one non-empty word: "AB 12" is written
// as "AB_12" and an empty text as "-".
std::string Word(const std::string& text) {
    std::string out;
    for (char c : text) out += c == ' ' ? '_' : c;
    return out.empty() ? "-" : out;
}

std::string Unword(const std::string& text) {
    if (text == "-") return {};
    std::string out;
    for (char c : text) out += c == '_' ? ' ' : c;
    return out;
}

// Writes one line per setting, each led by the key that Parse looks for; a key added here needs
// its branch there, because Parse refuses a line it does not know. Byte fields are cast to int, as
// a stream would otherwise write them as single characters.
std::string Serialize(const JukeState& s) {
    std::ostringstream out;
    const JukeConfig& c = s.config;
    out << "vendor " << Word(c.vendor) << "\nproduct " << Word(c.product) << "\nrevision "
        << Word(c.revision) << "\naddress " << int(c.port) << ' ' << int(c.path) << ' '
        << int(c.target) << ' ' << int(c.lun) << "\ninquiry " << int(c.inquiryByte0) << ' '
        << int(c.inquiryByte1) << "\nclaimed " << c.claimed << "\ntransport " << c.transport.first
        << ' ' << c.transport.count << "\nslots " << c.slots.first << ' ' << c.slots.count
        << "\nmailslots " << c.mailslots.first << ' ' << c.mailslots.count << "\ndrives "
        << c.drives.first << ' ' << c.drives.count << "\ndrivetarget " << int(c.firstDriveTarget)
        << "\nrotate " << c.rotate << "\nexchange " << c.exchange << "\nblockdescriptors "
        << c.blockDescriptors << "\npowerup " << c.powerUpCommands << "\ndoor " << s.doorOpen
        << "\nprevent " << s.prevent << "\nreserved " << s.reserved << "\nnotready " << s.notReady
        << "\nattention " << s.unitAttention << "\nchanged " << s.mediumChanged << "\nstale "
        << s.stale << "\ninitialized " << s.initializeCount << "\ncommands " << s.commandCount
        << "\ncapabilities " << int(c.holds) << ' ' << int(c.moves[0]) << ' ' << int(c.moves[1])
        << ' ' << int(c.moves[2]) << ' ' << int(c.moves[3]) << "\ntiming " << c.timing.move << ' ' << c.timing.initialize << ' ' << c.timing.spinUp
        << ' ' << c.timing.formatUnit << ' ' << c.timing.fileSystem << '\n';
    // Left out when there are none; Parse then leaves the list empty.
    if (!c.letters.empty()) {
        out << "letters";
        for (const std::string& l : c.letters) out << ' ' << l;
        out << '\n';
    }
    for (const JukeElement& e : s.elements)
        out << "element " << e.address << ' ' << int(e.type) << ' ' << Word(e.cartridge) << ' '
            << e.inverted << ' ' << e.source << ' ' << e.byOperator << '\n';
    for (const JukeFault& f : s.faults)
        out << "fault " << f.opcode << ' ' << f.count << ' ' << int(f.kind) << ' ' << int(f.key)
            << ' ' << int(f.asc) << ' ' << int(f.ascq) << ' ' << int(f.srbStatus) << ' ' << f.freeze
            << ' ' << f.after << '\n';
    for (const auto& [id, sides] : s.cartridges)
        out << "cartridge " << Word(id) << ' ' << sides << '\n';
    for (const JukeSeen& e : s.seen)
        out << "seen " << e.address << ' ' << Word(e.cartridge) << ' ' << e.inverted << ' '
            << e.source << '\n';
    for (const JukeWaiting& w : s.waiting) out << "waiting " << Word(w.id) << ' ' << w.sides << '\n';
    return out.str();
}

// Fills the state from the text, line by line. List entries are appended, so the caller must pass
// a fresh state or old elements and faults would stay beside the new ones. An unknown key or a
// missing value makes the whole parse fail, with the state partly filled; empty lines are skipped.
bool Parse(const std::string& text, JukeState* s) {
    std::istringstream in(text);
    std::string line;
    JukeConfig& c = s->config;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string key, a;
        // Byte and word fields are read through ints: reading 12 straight into a byte would take
        // only the character '1'.
        int i1 = 0, i2 = 0, i3 = 0, i4 = 0;
        f >> key;
        if (key == "vendor" || key == "product" || key == "revision") {
            f >> a;
            (key == "vendor" ? c.vendor : key == "product" ? c.product : c.revision) = Unword(a);
        } else if (key == "address") {
            f >> i1 >> i2 >> i3 >> i4;
            c.port = UCHAR(i1), c.path = UCHAR(i2), c.target = UCHAR(i3), c.lun = UCHAR(i4);
        } else if (key == "inquiry") {
            f >> i1 >> i2;
            c.inquiryByte0 = UCHAR(i1), c.inquiryByte1 = UCHAR(i2);
        } else if (key == "transport" || key == "slots" || key == "mailslots" || key == "drives") {
            f >> i1 >> i2;
            JukeRange& r = key == "transport"   ? c.transport
                           : key == "slots"     ? c.slots
                           : key == "mailslots" ? c.mailslots
                                                : c.drives;
            r = {WORD(i1), WORD(i2)};
        } else if (key == "claimed") {
            f >> c.claimed;
        } else if (key == "drivetarget") {
            f >> i1;
            c.firstDriveTarget = UCHAR(i1);
        } else if (key == "rotate") {
            f >> c.rotate;
        } else if (key == "exchange") {
            f >> c.exchange;
        } else if (key == "blockdescriptors") {
            f >> c.blockDescriptors;
        } else if (key == "powerup") {
            f >> c.powerUpCommands;
        } else if (key == "door") {
            f >> s->doorOpen;
        } else if (key == "prevent") {
            f >> s->prevent;
        } else if (key == "reserved") {
            f >> s->reserved;
        } else if (key == "notready") {
            f >> s->notReady;
        } else if (key == "attention") {
            f >> s->unitAttention;
        } else if (key == "changed") {
            f >> s->mediumChanged;
        } else if (key == "stale") {
            f >> s->stale;
        } else if (key == "initialized") {
            f >> s->initializeCount;
        } else if (key == "commands") {
            f >> s->commandCount;
        } else if (key == "seen") {
            JukeSeen e;
            int source = 0;
            f >> i1 >> a >> e.inverted >> source;
            e.address = WORD(i1), e.cartridge = Unword(a), e.source = WORD(source);
            s->seen.push_back(e);
        } else if (key == "waiting") {
            JukeWaiting w;
            f >> a >> w.sides;
            w.id = Unword(a);
            s->waiting.push_back(w);
        } else if (key == "capabilities") {
            int h = 0, m[4] = {};
            f >> h >> m[0] >> m[1] >> m[2] >> m[3];
            c.holds = UCHAR(h);
            for (int k = 0; k < 4; ++k) c.moves[k] = UCHAR(m[k]);
        } else if (key == "timing") {
            f >> c.timing.move >> c.timing.initialize >> c.timing.spinUp >> c.timing.formatUnit >>
                c.timing.fileSystem;
        } else if (key == "letters") {
            for (std::string l; f >> l;) c.letters.push_back(l);
            // The loop above ends by failing to read one more word, so the failure is cleared or
            // the check at the end would reject a good line.
            f.clear();
        } else if (key == "element") {
            JukeElement e;
            int type = 0, source = 0;
            f >> i1 >> type >> a >> e.inverted >> source >> e.byOperator;
            e.address = WORD(i1), e.type = UCHAR(type), e.cartridge = Unword(a),
            e.source = WORD(source);
            s->elements.push_back(e);
        } else if (key == "fault") {
            JukeFault x;
            int kind = 0, k = 0, asc = 0, ascq = 0, srb = 0;
            f >> x.opcode >> x.count >> kind >> k >> asc >> ascq >> srb >> x.freeze;
            // Only the last value may be absent. If an earlier one failed, the failure is kept and
            // the line is refused below.
            if (!f.fail() && !(f >> x.after)) {
                x.after = 0;  // a state written before faults could wait
                f.clear();
            }
            x.kind = JukeFault::Kind(kind), x.key = UCHAR(k), x.asc = UCHAR(asc);
            x.ascq = UCHAR(ascq), x.srbStatus = UCHAR(srb);
            s->faults.push_back(x);
        } else if (key == "cartridge") {
            f >> a >> i1;
            s->cartridges.push_back({Unword(a), i1});
        } else if (!key.empty()) {
            return false;
        }
        // Catches a known key with too few or malformed values.
        if (f.fail()) return false;
    }
    return true;
}

// False both when the file cannot be opened and when its text does not parse; callers do not tell
// the two apart. The caller holds the changer's lock.
bool Load(const std::string& path, JukeState* s) {
    std::ifstream in(path);
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    return Parse(text.str(), s);
}

// Written beside, then renamed over, so a crash never leaves half a state.
bool Save(const std::string& path, const JukeState& s) {
    // One fixed temporary name is enough because savers hold the changer's lock. Its name ends in
    // ".new", which JukeEmulatorChangers does not take for a changer.
    const std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        if (!out) return false;
        out << Serialize(s);
        // Flushing before the check brings out write errors such as a full disk while the old
        // state file is still in place.
        out.flush();
        if (!out) return false;
    }
    return ::rename(temporary.c_str(), path.c_str()) == 0;
}

// The pointer leads into the state's own element list, so it holds only while that list is neither
// resized nor replaced; a copy of the state needs its own lookup. Null when no element has the
// address.
JukeElement* Find(JukeState& s, WORD address) {
    for (JukeElement& e : s.elements)
        if (e.address == address) return &e;
    return nullptr;
}

// A text the state file keeps on one line of its own: no control characters.
bool OneLineText(const std::string& text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return true;
}

// Puts a new cartridge in the element and makes the folders of its sides;
// nothing of the state changes on a refusal.
DWORD PlaceCartridge(JukeState& s, const std::string& id, int sides, WORD address,
                     std::string* why) {
    // The id becomes a word in the state file and names the cartridge's media, so blanks, slashes
    // and control characters are refused before anything is made.
    if (id.empty() || id.find_first_of(" /\\") != std::string::npos || !OneLineText(id))
        return Fail(why, ERROR_INVALID_NAME, "a cartridge id is one word without slashes");
    if (sides != 1 && sides != 2) return Fail(why, ERROR_INVALID_PARAMETER, "sides are 1 or 2");
    for (const auto& [c, n] : s.cartridges)
        if (c == id) return Fail(why, ERROR_ALREADY_EXISTS, "cartridge " + id + " exists");
    JukeElement* e = Find(s, address);
    if (!e) return Fail(why, ERROR_INVALID_PARAMETER, "no element " + std::to_string(address));
    if (!e->cartridge.empty())
        return Fail(why, ERROR_BUSY, "element " + std::to_string(address) + " is full");
    // The sides' media (blank) and their trees.
    if (DWORD error = JukeCartridgeCreate(id, sides, why)) return error;
    e->cartridge = id;
    // Only a cartridge placed in the mailslot counts as put there by an operator;
    // ElementDescriptor reports this.
    e->byOperator = e->type == kImportExport;
    s.cartridges.push_back({id, sides});
    return ERROR_SUCCESS;
}

const JukeElement* Find(const JukeState& s, WORD address) {
    for (const JukeElement& e : s.elements)
        if (e.address == address) return &e;
    return nullptr;
}

int SidesOf(const JukeState& s, const std::string& id);

// The letter of a drive element's optical drive, or empty.
std::string LetterOf(const JukeConfig& c, WORD address) {
    // Without this the subtraction below would go negative and turn into a huge index.
    if (address < c.drives.first) return {};
    // Letters go to drive elements in order: with drives from 500 and letters E: and F:, element
    // 501 gives index 1 and so F:. A drive past the end of the letters has none.
    const std::size_t i = address - c.drives.first;
    return i < c.drives.count && i < c.letters.size() ? c.letters[i] : std::string();
}

// After a change of the state, every drive element whose cartridge, or its
// turn, changed loads or unloads its optical drive (a flip in a drive loads
// the other side, which spins up anew).
void SyncDrives(const JukeState& before, const JukeState& after) {
    // Called once the new state is saved, still under the changer's lock. The comparison is by
    // address, so an element with no counterpart in the earlier state counts as changed.
    for (const JukeElement& e : after.elements) {
        if (e.type != kDrive) continue;
        const JukeElement* old = Find(before, e.address);
        if (old && old->cartridge == e.cartridge && old->inverted == e.inverted) continue;
        const std::string letter = LetterOf(after.config, e.address);
        // A drive element without a letter has no optical drive behind it, so there is nothing to
        // load.
        if (letter.empty()) continue;
        if (e.cartridge.empty())
            JukeDriveUnload(letter);
        else
            JukeDriveLoad(letter, e.cartridge, e.inverted && SidesOf(after, e.cartridge) > 1 ? 2 : 1);
    }
}

// A cartridge the state does not list counts as one-sided, which also keeps Move from turning it
// over.
int SidesOf(const JukeState& s, const std::string& id) {
    for (const auto& [c, sides] : s.cartridges)
        if (c == id) return sides;
    return 1;
}

// A completed command; the argument is the number of data bytes moved.
ScsiOutcome Good(ULONG transferred = 0) {
    ScsiOutcome o;
    o.transferred = transferred;
    return o;
}

// A refusal with its reason: a check condition carrying sense data made of the key and its two
// qualifying codes.
ScsiOutcome Check(UCHAR key, UCHAR asc, UCHAR ascq) {
    ScsiOutcome o;
    o.srbStatus = SRB_STATUS_ERROR;
    o.scsiStatus = SCSISTAT_CHECK_CONDITION;
    o.senseValid = true;
    o.sense[0] = 0x70;
    o.sense[2] = key;
    // The count of sense bytes that follow this one; 8 + 10 = 18 bytes in all, which takes in the
    // two codes at 12 and 13.
    o.sense[7] = 10;
    o.sense[12] = asc;
    o.sense[13] = ascq;
    return o;
}

// Turns a queued fault into the outcome the caller sees instead of the command's own. The command
// itself is not carried out.
ScsiOutcome FromFault(const JukeFault& f) {
    ScsiOutcome o;
    switch (f.kind) {
        case JukeFault::Sense:
            o = Check(f.key, f.asc, f.ascq);
            break;
        case JukeFault::Timeout:
            o.srbStatus = SRB_STATUS_TIMEOUT;
            break;
        case JukeFault::Selection:
            o.srbStatus = SRB_STATUS_SELECTION_TIMEOUT;
            break;
        // A check condition like the one Check builds, but with no sense data filled in, so the
        // caller learns that something failed and not what.
        case JukeFault::UnreadableSense:
            o.srbStatus = SRB_STATUS_ERROR;
            o.scsiStatus = SCSISTAT_CHECK_CONDITION;
            break;
        case JukeFault::Busy:
            o.srbStatus = SRB_STATUS_ERROR;
            o.scsiStatus = SCSISTAT_BUSY;
            break;
        case JukeFault::Conflict:
            o.srbStatus = SRB_STATUS_ERROR;
            o.scsiStatus = SCSISTAT_RESERVATION_CONFLICT;
            break;
        case JukeFault::Srb:
            o.srbStatus = f.srbStatus;
            break;
    }
    o.freezeQueue = f.freeze;
    return o;
}

std::vector<UCHAR> Inquiry(const JukeConfig& c) {
    // Starts as blanks so that short texts come out padded: a vendor of "ACME" fills bytes 8 to 11
    // and leaves 12 to 15 blank.
    std::vector<UCHAR> d(96, ' ');
    d[0] = c.inquiryByte0;
    d[1] = c.inquiryByte1;
    d[2] = 2;
    d[3] = 2;
    // The number of bytes after this one: 96 in all less the first 5.
    d[4] = 91;
    d[5] = d[6] = d[7] = 0;
    auto put = [&](std::size_t at, const std::string& text, std::size_t width) {
        // A text longer than its field is cut, so it cannot run into the next one.
        for (std::size_t i = 0; i < width && i < text.size(); ++i) d[at + i] = UCHAR(text[i]);
    };
    put(8, c.vendor, 8);
    put(16, c.product, 16);
    put(32, c.revision, 4);
    // Past the three texts the reply is zero, not blank.
    for (std::size_t i = 36; i < d.size(); ++i) d[i] = 0;
    return d;
}

// Builds one mode page from the configuration. An empty result means the page is not offered, and
// Execute refuses the command on that.
std::vector<UCHAR> ModePage(const JukeConfig& c, UCHAR page) {
    std::vector<UCHAR> p;
    if (page == 0x1D) {
        p.assign(20, 0);
        // The length byte leaves out the page's first two bytes: 20 - 2 = 18, or 0x12. The page
        // below counts the same way.
        p[0] = 0x1D;
        p[1] = 0x12;
        const JukeRange ranges[] = {c.transport, c.slots, c.mailslots, c.drives};
        // Each range takes four bytes, first address then count: transports at 2, slots at 6,
        // mailslots at 10, drives at 14. The order of the array above fixes this layout.
        for (int i = 0; i < 4; ++i) {
            PutBe16(&p[2 + 4 * i], ranges[i].first);
            PutBe16(&p[4 + 4 * i], ranges[i].count);
        }
    } else if (page == 0x1F) {
        p.assign(20, 0);
        p[0] = 0x1F;
        p[1] = 0x12;
        p[2] = c.holds;
        for (int i = 0; i < 4; ++i) p[4 + i] = c.moves[i];
        if (c.exchange)
            for (int i = 12; i < 16; ++i) p[i] = 0x0E;
    } else if (page == 0x1E) {
        // Two bytes for each transport after a two-byte head: with 2 transports the page has 6
        // bytes and its length byte says 4.
        p.assign(2 + 2 * c.transport.count, 0);
        p[0] = 0x1E;
        p[1] = UCHAR(2 * c.transport.count);
        for (int i = 0; i < c.transport.count; ++i) {
            // Says whether the transport can turn a cartridge over, from the same setting by which
            // Move allows or refuses a flip.
            p[2 + 2 * i] = c.rotate ? 0x01 : 0x00;
            p[3 + 2 * i] = UCHAR(i);
        }
    }
    return p;
}

// Copies as much as the caller's buffer takes and returns that number, which becomes the
// transferred count. With nothing to copy the buffer is not touched.
ULONG Reply(const std::vector<UCHAR>& bytes, UCHAR* data, ULONG length) {
    const ULONG n = std::min<ULONG>(length, ULONG(bytes.size()));
    if (n) std::memcpy(data, bytes.data(), n);
    return n;
}

// Describes one element in 12 bytes, the size ReadElementStatus announces in its header; the two
// must change together. Slots and mailslots pass through AsKnown first, so what is described here
// may be an older view.
std::vector<UCHAR> ElementDescriptor(const JukeState& s, const JukeElement& e) {
    std::vector<UCHAR> d(12, 0);
    PutBe16(&d[0], e.address);
    // An open door takes slots and mailslots out of the robot's reach; transports and drives stay
    // accessible.
    const bool reachable = !s.doorOpen || (e.type != kStorage && e.type != kImportExport);
    UCHAR flags = reachable ? 0x08 : 0x00;  // access
    if (!e.cartridge.empty()) flags |= 0x01;
    if (e.type == kImportExport) {
        flags |= 0x30;  // the operator may put in and take out
        if (e.byOperator) flags |= 0x02;
    }
    d[2] = flags;
    if (e.type == kDrive) {
        const JukeConfig& c = s.config;
        d[6] = UCHAR(0x20 | 0x10 | c.lun);  // id valid, LU valid
        // Drive targets run on from the first one: with drives from 500 and a first target of 2,
        // element 501 is target 3. Create gives the optical drives their targets by the same sum.
        d[7] = UCHAR(c.firstDriveTarget + (e.address - c.drives.first));
    }
    // A source of 0 means the origin is not known, so the source address is marked valid only when
    // it is set. A flipped cartridge from slot 12 gives 0xC0 and 12; one of unknown origin gives
    // 0x40 and no address.
    if (!e.cartridge.empty() && e.source) {
        d[9] = UCHAR(0x80 | (e.inverted ? 0x40 : 0));
        PutBe16(&d[10], e.source);
    } else if (!e.cartridge.empty() && e.inverted) {
        d[9] = 0x40;
    }
    return d;
}

// A slot or the mailslot as the changer knows it: after the door was open,
// what it last saw until its elements are initialised.
JukeElement AsKnown(const JukeState& s, const JukeElement& e) {
    // Transports and drives are reported as they are; only what an operator can reach through the
    // door may be out of date.
    if (!s.stale || (e.type != kStorage && e.type != kImportExport)) return e;
    JukeElement known = e;
    for (const JukeSeen& seen : s.seen) {
        if (seen.address != e.address) continue;
        known.cartridge = seen.cartridge;
        known.inverted = seen.inverted;
        known.source = seen.source;
        // The stored view does not record who placed the cartridge.
        known.byOperator = false;
    }
    return known;
}

// What the changer sees of its slots and mailslot now.
std::vector<JukeSeen> Look(const JukeState& s) {
    std::vector<JukeSeen> seen;
    for (const JukeElement& e : s.elements)
        if (e.type == kStorage || e.type == kImportExport)
            seen.push_back({e.address, e.cartridge, e.inverted, e.source});
    return seen;
}

// The changer's own moves it knows the outcome of, stale view or not.
void KnowMoves(const JukeState& before, JukeState& after) {
    // Does nothing while the changer's view is current, since element status then comes straight
    // from the elements.
    if (!after.stale) return;
    for (JukeSeen& seen : after.seen) {
        const JukeElement* was = Find(before, seen.address);
        const JukeElement* now = Find(after, seen.address);
        // Only elements whose cartridge or turn this command changed are brought up to date. The
        // others keep their old view, so changes made by hand stay hidden until the elements are
        // initialised.
        if (was && now && (was->cartridge != now->cartridge || was->inverted != now->inverted))
            seen = {now->address, now->cartridge, now->inverted, now->source};
    }
}

// The operator puts the next waiting cartridge into an empty mailslot,
// unless the front panel is locked; true when one went in.
bool FeedMailslot(JukeState& s) {
    bool fed = false;
    // Goes round again after each cartridge, so several empty mailslots are filled in one call, in
    // waiting order.
    while (!s.waiting.empty() && !s.prevent) {
        JukeElement* slot = nullptr;
        for (JukeElement& e : s.elements)
            if (e.type == kImportExport && e.cartridge.empty() && !slot) slot = &e;
        if (!slot) break;
        const JukeWaiting next = s.waiting.front();
        // Taken off the queue before the attempt, so that a cartridge which cannot be made does
        // not come round again and block those behind it.
        s.waiting.erase(s.waiting.begin());
        bool known = false;
        for (const auto& [c, n] : s.cartridges) known = known || c == next.id;
        // A cartridge that was in the jukebox before comes back with the sides recorded for it;
        // the count given when it was queued is not used.
        if (known) {
            slot->cartridge = next.id;
            slot->inverted = false;
            slot->source = 0;
            slot->byOperator = true;
        } else if (PlaceCartridge(s, next.id, next.sides, slot->address, nullptr) != ERROR_SUCCESS) {
            continue;  // a cartridge that cannot be made is dropped, not retried for ever
        }
        fed = true;
    }
    return fed;
}

ScsiOutcome ReadElementStatus(const JukeState& s, const UCHAR* cdb, UCHAR* data, ULONG length) {
    const UCHAR type = cdb[1] & 0x07;
    const WORD start = GetBe16(cdb + 2);
    const WORD count = GetBe16(cdb + 4);
    const ULONG allocation = GetBe24(cdb + 7);
    std::vector<const JukeElement*> chosen;
    // Gathers elements of a single type, from the start address on and up to the requested count.
    // With no type given, the first element found sets it and the next different one ends the
    // list: if transport 1 is followed by slots from 2, a request from 1 returns the transport
    // alone.
    for (const JukeElement& e : s.elements) {
        if (e.address < start || (type && e.type != type)) continue;
        if (!chosen.empty() && e.type != chosen.front()->type) break;
        if (chosen.size() >= count) break;
        chosen.push_back(&e);
    }
    std::sort(chosen.begin(), chosen.end(),
              [](const JukeElement* a, const JukeElement* b) { return a->address < b->address; });
    // When a type was asked for, the start address must itself be an element of it; without a
    // type, the first element at or after the start will do. A count of 0 chooses nothing and is
    // refused too.
    if (chosen.empty() || (chosen.front()->address != start && type)) return Check(5, 0x21, 0x01);
    std::vector<UCHAR> out(16, 0);
    const ULONG descriptors = ULONG(chosen.size()) * 12;
    PutBe16(&out[0], chosen.front()->address);
    PutBe16(&out[2], WORD(chosen.size()));
    // The lengths nest: 3 elements give 36 descriptor bytes, a report of 8 + 36 = 44, and 52 bytes
    // in all with the first 8, which the report length leaves out.
    const ULONG reportBytes = 8 + descriptors;
    PutBe24(&out[5], reportBytes);
    out[8] = chosen.front()->type;
    PutBe16(&out[10], 12);
    PutBe24(&out[13], descriptors);
    for (const JukeElement* e : chosen) {
        auto d = ElementDescriptor(s, AsKnown(s, *e));
        out.insert(out.end(), d.begin(), d.end());
    }
    // Only the copy is shortened; the header keeps the full lengths, so a caller with a small
    // buffer can see how much to ask for.
    return Good(Reply(out, data, std::min(length, allocation)));
}

// Moves one cartridge within the state, or turns it over in place when source and destination are
// the same element. All checks come before the first change, so a refusal leaves the state as it
// was. The door is not looked at here, nor is any optical drive moved: Execute sees to both.
ScsiOutcome Move(JukeState& s, WORD transport, WORD from, WORD to, bool invert) {
    JukeElement* t = transport ? Find(s, transport) : nullptr;
    JukeElement* src = Find(s, from);
    JukeElement* dst = Find(s, to);
    // A transport address of 0 means no particular one; any other must name a transport element.
    if ((transport && (!t || t->type != kTransport)) || !src || !dst) return Check(5, 0x21, 0x01);
    if (src->cartridge.empty()) return Check(5, 0x3B, 0x0E);
    if (dst != src && !dst->cartridge.empty()) return Check(5, 0x3B, 0x0D);
    if (invert && (!s.config.rotate || SidesOf(s, src->cartridge) < 2)) return Check(5, 0x24, 0x00);
    // While the front panel is locked nothing is moved into a mailslot, though a flip within one
    // is allowed.
    if (s.prevent && dst->type == kImportExport && dst != src) return Check(5, 0x53, 0x02);
    // Copied before the source is cleared, because source and destination may be one element.
    std::string cartridge = src->cartridge;
    // A flip is relative to how the cartridge lies now, so turning an inverted one over sets it
    // upright.
    const bool inverted = src->inverted != invert;
    // The source is the last slot the cartridge left, carried along through other elements: from
    // slot 12 to a drive gives 12, and from that drive to slot 20 it is still 12.
    const WORD source = src->type == kStorage ? src->address : src->source;
    src->cartridge.clear();
    src->inverted = false;
    src->source = 0;
    src->byOperator = false;
    dst->cartridge = cartridge;
    dst->inverted = inverted;
    dst->source = source;
    dst->byOperator = false;
    return Good();
}

}  // namespace

JukeEmulator::JukeEmulator(int changer) : number_(changer) {}

std::string JukeEmulator::StatePath() const {
    return MediaPath("changer" + std::to_string(number_) + ".state");
}
std::string JukeEmulator::LockPath() const {
    return MediaPath("changer" + std::to_string(number_) + ".lock");
}

// Looks for the file only, without the lock and without parsing it.
bool JukeEmulator::Exists() const {
    return ::access(StatePath().c_str(), F_OK) == 0;
}

// Replaces any changer with this number and starts it empty.
DWORD JukeEmulator::Create(const JukeConfig& config) {
    return Create(config, {}, true, nullptr);
}

// Builds the new state in memory and checks it, then swaps out the old changer's drives, saves,
// makes the new drives and loads them. The old state file and drives are untouched until the
// configuration and the cartridges have been accepted.
DWORD JukeEmulator::Create(const JukeConfig& config, const std::vector<JukeCartridge>& cartridges,
                           bool replace, std::string* why) {
    // Comes before the lock because the lock file lives in the home's folders.
    if (EnsureHome() != ERROR_SUCCESS) return Fail(why, GetLastError(), "cannot make the home");
    // These texts are written to the line-based state file, where a line break would start a new
    // entry.
    for (const std::string* text : {&config.vendor, &config.product, &config.revision})
        if (!OneLineText(*text))
            return Fail(why, ERROR_INVALID_PARAMETER,
                        "the vendor, product and revision texts cannot hold line breaks or "
                        "other control characters");
    StateLock lock(LockPath());
    if (!lock.ok()) return Fail(why, SetLastErrorFromErrno(), "cannot lock the changer");
    // Checked under the lock, so two callers that both ask not to replace cannot both find the
    // changer absent.
    if (!replace && Exists())
        return Fail(why, ERROR_ALREADY_EXISTS,
                    "changer " + std::to_string(number_) + " exists already");
    JukeState s;
    s.config = config;
    auto add = [&](JukeRange r, UCHAR type) {
        for (WORD i = 0; i < r.count; ++i) {
            JukeElement e;
            e.address = WORD(r.first + i);
            e.type = type;
            s.elements.push_back(e);
        }
    };
    add(config.transport, kTransport);
    add(config.slots, kStorage);
    add(config.mailslots, kImportExport);
    add(config.drives, kDrive);
    // FeedMailslot and ReadElementStatus go through the list in this order, so it is sorted once
    // here. Later operations change elements in place and do not reorder them.
    std::sort(s.elements.begin(), s.elements.end(),
              [](const JukeElement& a, const JukeElement& b) { return a.address < b.address; });
    // After sorting, equal addresses are neighbours, so one pass finds them: slots 1 to 10 with
    // drives from 10 would give 10 twice.
    for (std::size_t i = 1; i < s.elements.size(); ++i)
        if (s.elements[i].address == s.elements[i - 1].address)
            return Fail(why, ERROR_INVALID_PARAMETER,
                        "element " + std::to_string(s.elements[i].address) + " is given twice");
    // Every drive letter must be free for this changer before anything
    // changes: the drives of the changer this one replaces may be reused.
    if (config.letters.size() > config.drives.count)
        return Fail(why, ERROR_INVALID_PARAMETER, "more drive letters than drives");
    for (const std::string& letter : config.letters) {
        JukeDrive other;
        if (JukeDriveRead(letter, &other) == ERROR_SUCCESS && other.changer != number_)
            return Fail(why, ERROR_ALREADY_EXISTS, letter + " is another drive's");
    }
    for (const JukeCartridge& c : cartridges)
        if (DWORD e = PlaceCartridge(s, c.id, c.sides, c.address, why)) return e;
    // Removed first so that the letters of the changer being replaced are free again for the new
    // drives.
    JukeDriveRemoveChanger(number_);
    if (!Save(StatePath(), s)) return Fail(why, SetLastErrorFromErrno(), "cannot save the changer");
    // The nth letter belongs to the nth drive element, as LetterOf assumes. Drives without a
    // letter get no optical drive.
    for (std::size_t i = 0; i < config.letters.size(); ++i) {
        JukeDrive drive;
        drive.letter = config.letters[i];
        drive.changer = number_;
        drive.element = WORD(config.drives.first + i);
        drive.port = config.port;
        drive.path = config.path;
        drive.target = UCHAR(config.firstDriveTarget + i);
        drive.lun = config.lun;
        // Asks for the lowest free physical drive number.
        drive.number = -1;
        drive.timing = config.timing;
        if (DWORD error = JukeDriveCreate(drive, why)) return error;
    }
    // Cartridges put in drive elements are in their drives.
    JukeState empty = s;
    for (JukeElement& e : empty.elements) e.cartridge.clear();
    SyncDrives(empty, s);
    return ERROR_SUCCESS;
}

DWORD JukeEmulator::Read(JukeState* state) const {
    // Taken here, so this must not be called by a method that already holds the changer's lock.
    StateLock lock(LockPath());
    *state = JukeState{};
    if (!Load(StatePath(), state)) return ERROR_FILE_NOT_FOUND;
    return ERROR_SUCCESS;
}

// Runs one command. Conditions are tried in a fixed order before the command itself: a queued
// fault, the power-up delay, the power-up notice, then the changed-medium notice. A call meets at
// most one of them, and each that answers is saved at once so the next command finds it used up.
ScsiOutcome JukeEmulator::Execute(const UCHAR* cdb, UCHAR cdbLength, ScsiDirection direction,
                                  UCHAR* data, ULONG length) {
    StateLock lock(LockPath());
    JukeState s;
    // A changer that cannot be locked or read answers like an address with nothing on it.
    if (!lock.ok() || !Load(StatePath(), &s)) {
        ScsiOutcome gone;
        gone.srbStatus = SRB_STATUS_SELECTION_TIMEOUT;
        return gone;
    }
    // Every command counts, answered or not; the count is saved whatever
    // else the command does.
    ++s.commandCount;
    if (cdbLength == 0) {
        Save(StatePath(), s);
        return Check(5, 0x20, 0x00);
    }
    const UCHAR op = cdb[0];
    ScsiOutcome result;
    // The first fault in the list that fits this command is the one considered; 0x100 lies outside
    // the range of a command byte and fits any.
    auto fault = std::find_if(s.faults.begin(), s.faults.end(), [op](const JukeFault& f) {
        return f.count > 0 && (f.opcode == 0x100 || f.opcode == op);
    });
    // A waiting fault lets the command through and waits one less. With a wait of 1 and a count of
    // 2, the first matching command passes, the next two fail and the fault is gone.
    if (fault != s.faults.end() && fault->after > 0) {
        --fault->after;  // saved with the command's count below
    } else if (fault != s.faults.end()) {
        result = FromFault(*fault);
        if (--fault->count <= 0) s.faults.erase(fault);
        Save(StatePath(), s);
        return result;
    }
    // Inquiry, 0x12, is exempt from this and the next two conditions, so a changer can be
    // identified while it starts up. After a power cycle with 3 power-up commands, the next three
    // others are told it is not ready, the fourth gets the power-up notice and the fifth is
    // carried out.
    if (op != 0x12 && s.notReady > 0) {
        --s.notReady;
        Save(StatePath(), s);
        return Check(2, 0x04, 0x01);
    }
    if (op != 0x12 && s.unitAttention) {
        s.unitAttention = false;
        Save(StatePath(), s);
        return Check(6, 0x29, 0x00);
    }
    // Set when the door is closed; told once, then cleared.
    if (op != 0x12 && s.mediumChanged) {
        s.mediumChanged = false;
        Save(StatePath(), s);
        return Check(6, 0x28, 0x00);
    }
    const bool robot = op == 0x07 || op == 0xA5 || op == 0xA6;
    if (robot && s.doorOpen) return Check(2, 0x04, 0x03);
    // Taken before the command acts; KnowMoves and SyncDrives find what it changed by comparing
    // against this copy.
    const JukeState before = s;

    switch (op) {
        case 0x00:
            result = Good();
            break;
        case 0x12: {
            const ULONG allocation = cdbLength >= 5 ? cdb[4] : 0;
            result = Good(Reply(Inquiry(s.config), data, std::min(length, allocation)));
            break;
        }
        case 0x07:
            // The lock is held while the robot works, so other callers of this changer wait as
            // they would for real mechanics.
            if (s.config.timing.initialize) Sleep(s.config.timing.initialize);
            ++s.initializeCount;
            // From here on element status comes straight from the elements, so the remembered view
            // is no longer needed.
            s.stale = false;
            s.seen.clear();
            result = Good();
            break;
        case 0x1A: {
            const UCHAR page = cdb[2] & 0x3F;
            std::vector<UCHAR> body = ModePage(s.config, page);
            // The low six bits name the page. Of the four choices in the top two bits the one
            // coded 0x40 is refused; the others get the same current values.
            if (body.empty() || (cdb[2] & 0xC0) == 0x40) {
                result = Check(5, 0x24, 0x00);
                break;
            }
            const bool blocks = s.config.blockDescriptors && !(cdb[1] & 0x08);
            // Header, then an 8-byte block descriptor (512-byte blocks) when asked to.
            std::vector<UCHAR> out(blocks ? 12 : 4, 0);
            out[3] = UCHAR(blocks ? 8 : 0);
            // The low three bytes of the descriptor hold the block length, and a 2 in the middle
            // one is 2 * 256 = 512.
            if (blocks) out[10] = 2;
            out.resize(out.size() + body.size());
            std::copy(body.begin(), body.end(), out.end() - static_cast<long>(body.size()));
            // The length byte does not count itself: with a block descriptor and a 20-byte page,
            // 12 + 20 = 32 bytes give 31.
            out[0] = UCHAR(out.size() - 1);
            result = Good(Reply(out, data, std::min<ULONG>(length, cdb[4])));
            break;
        }
        case 0xB8:
            // The request fields reach to byte 9, so a shorter command is refused before they are
            // read.
            if (cdbLength < 12) {
                result = Check(5, 0x20, 0x00);
                break;
            }
            result = ReadElementStatus(s, cdb, data, length);
            break;
        case 0xA5:
            if (cdbLength < 12) {
                result = Check(5, 0x20, 0x00);
                break;
            }
            result = Move(s, GetBe16(cdb + 2), GetBe16(cdb + 4), GetBe16(cdb + 6), cdb[10] & 0x01);
            // Only a move that took place costs time; a refusal comes back at once.
            if (result.srbStatus == SRB_STATUS_SUCCESS && s.config.timing.move)
                Sleep(s.config.timing.move);
            break;
        case 0xA6: {
            if (!s.config.exchange || cdbLength < 12) {
                result = Check(5, 0x20, 0x00);
                break;
            }
            const WORD transport = GetBe16(cdb + 2);
            const WORD from = GetBe16(cdb + 4);
            const WORD first = GetBe16(cdb + 6);
            const WORD second = GetBe16(cdb + 8);
            // The source, the first destination and the second destination. The second may be the
            // source itself, which makes the exchange a plain swap.
            JukeElement* a = Find(s, from);
            JukeElement* b = Find(s, first);
            JukeElement* c = Find(s, second);
            if (!a || !b || !c) {
                result = Check(5, 0x21, 0x01);
            } else if (a->cartridge.empty() || b->cartridge.empty()) {
                result = Check(5, 0x3B, 0x0E);
            } else if (c != a && !c->cartridge.empty()) {
                result = Check(5, 0x3B, 0x0D);
            } else {
                // The first destination's cartridge goes to the second, then
                // the source's takes its place; both through the transport.
                JukeState trial = s;
                // One cartridge has to be held aside, so an empty transport is needed; if there
                // are several, the last in address order is used.
                WORD transit = 0;
                for (JukeElement& e : trial.elements)
                    if (e.type == kTransport && e.cartridge.empty()) transit = e.address;
                if (!transit) {
                    result = Check(5, 0x3B, 0x0D);
                    break;
                }
                // To swap slot 5 with drive 500 the steps are: 500 to the transport, 5 to 500,
                // transport to 5. The first must come first, because Move refuses a full
                // destination.
                result = Move(trial, transport, first, transit, false);
                // Two separate bits ask for a flip, one for each cartridge; the one held aside is
                // turned only on its way to the second destination.
                if (result.srbStatus == SRB_STATUS_SUCCESS)
                    result = Move(trial, transport, from, first, cdb[10] & 0x01);
                if (result.srbStatus == SRB_STATUS_SUCCESS)
                    result = Move(trial, transport, transit, second, cdb[10] & 0x02);
                if (result.srbStatus == SRB_STATUS_SUCCESS) {
                    s = trial;
                    // Two cartridges travel, so it takes the time of two moves.
                    if (s.config.timing.move) Sleep(2 * s.config.timing.move);
                }
            }
            break;
        }
        case 0x1E:
            // Unlocking takes effect within this command: the mailslot feed after the switch can
            // put a waiting cartridge in at once.
            s.prevent = (cdb[4] & 0x01) != 0;
            result = Good();
            break;
        case 0x16:
        case 0x17:
            s.reserved = op == 0x16;
            // Data sent along with the command is reported as taken in full, though its content is
            // not looked at.
            result = Good(direction == ScsiDirection::Out ? length : 0);
            break;
        default:
            result = Check(5, 0x20, 0x00);
            break;
    }
    // Must come before the mailslot is fed: the changer knows the result of its own moves, but a
    // cartridge the operator adds while its view is stale has to stay unseen.
    KnowMoves(before, s);
    // A move may have emptied a mailslot, so the operator's next cartridge follows within the same
    // command.
    FeedMailslot(s);
    // The optical drives follow only a state that was saved, so they do not run ahead of what the
    // file says.
    if (Save(StatePath(), s)) SyncDrives(before, s);
    return result;
}

// Opens an operator action: declares the lock and the loaded state in the calling method, so the
// lock lasts until that method returns. It needs a parameter named why, and can stand only once in
// a scope.
#define JUKE_OPEN()                            \
    StateLock lock(LockPath());                \
    JukeState s;                               \
    if (!Load(StatePath(), &s))                \
        return Fail(why, ERROR_FILE_NOT_FOUND, \
                    "changer " + std::to_string(number_) + " does not exist");

// Saves and returns from the calling method, so nothing after it runs. It does not tell the
// optical drives, and so fits only actions that leave drive elements alone; the others save and
// call SyncDrives themselves.
#define JUKE_SAVE() \
    return Save(StatePath(), s) ? ERROR_SUCCESS : Fail(why, SetLastErrorFromErrno(), "cannot save")

// Places a new cartridge straight into the named element, which may be a drive; its optical drive
// is then loaded.
DWORD JukeEmulator::NewCartridge(const std::string& id, int sides, WORD address, std::string* why) {
    JUKE_OPEN();
    const JukeState before = s;
    if (DWORD e = PlaceCartridge(s, id, sides, address, why)) return e;
    if (!Save(StatePath(), s)) return Fail(why, SetLastErrorFromErrno(), "cannot save");
    SyncDrives(before, s);
    return ERROR_SUCCESS;
}

DWORD JukeEmulator::PutMailslot(const std::string& id, int sides, std::string* why,
                               bool* queued) {
    // Set before anything can fail, so the caller has a defined value after a refusal too.
    if (queued) *queued = false;
    JUKE_OPEN();
    if (s.prevent) return Fail(why, ERROR_ACCESS_DENIED, "the front panel is locked");
    if (id.empty() || id.find_first_of(" /\\") != std::string::npos || !OneLineText(id))
        return Fail(why, ERROR_INVALID_NAME, "a cartridge id is one word without slashes");
    if (sides != 1 && sides != 2) return Fail(why, ERROR_INVALID_PARAMETER, "sides are 1 or 2");
    // A cartridge that was taken out earlier is still listed among the known ones but is in no
    // element, so it may come back; one in an element or in the queue may not.
    for (const JukeElement& e : s.elements)
        if (e.cartridge == id) return Fail(why, ERROR_BUSY, "cartridge " + id + " is in the jukebox");
    for (const JukeWaiting& w : s.waiting)
        if (w.id == id) return Fail(why, ERROR_BUSY, "cartridge " + id + " is waiting already");
    // The operator holds it ready; it goes in at once when the mailslot is
    // empty, else as soon as it is (and the front panel is not locked).
    s.waiting.push_back({id, sides});
    const JukeState before = s;
    // The new cartridge joins the end of the queue, so those waiting longer go in first.
    FeedMailslot(s);
    bool in = false, waits = false;
    for (const JukeElement& e : s.elements) in = in || e.cartridge == id;
    for (const JukeWaiting& w : s.waiting) waits = waits || w.id == id;
    // In neither place means the feed dropped it because its media could not be made. Returning
    // before the save leaves the file as it was.
    if (!in && !waits)
        return Fail(why, ERROR_INVALID_PARAMETER, "cartridge " + id + " cannot be made");
    if (queued) *queued = !in;
    if (!Save(StatePath(), s)) return Fail(why, SetLastErrorFromErrno(), "cannot save");
    SyncDrives(before, s);
    return ERROR_SUCCESS;
}

// Takes out the first cartridge found in a mailslot, by address. It stays listed as known, with
// its sides, so PutMailslot can bring it back later.
DWORD JukeEmulator::TakeMailslot(std::string* id, std::string* why) {
    JUKE_OPEN();
    if (s.prevent) return Fail(why, ERROR_ACCESS_DENIED, "the front panel is locked");
    for (JukeElement& e : s.elements) {
        if (e.type != kImportExport || e.cartridge.empty()) continue;
        if (id) *id = e.cartridge;
        e.cartridge.clear();
        e.inverted = false;
        e.source = 0;
        e.byOperator = false;
        // The emptied mailslot may be filled again at once by a waiting cartridge.
        FeedMailslot(s);
        JUKE_SAVE();
    }
    return Fail(why, ERROR_NO_DATA, "the mailslot is empty");
}

// An open door lets the contents change unseen, so opening stores what the changer knows, and
// closing marks its view as stale until the elements are initialised.
DWORD JukeEmulator::SetDoor(bool open, std::string* why) {
    JUKE_OPEN();
    if (open && s.prevent) return Fail(why, ERROR_ACCESS_DENIED, "the front panel is locked");
    // If the view is already stale the stored one is kept: opening a second time must not teach
    // the changer what was moved by hand the first time.
    if (open && !s.doorOpen && !s.stale) s.seen = Look(s);
    if (!open && s.doorOpen) {
        s.stale = true;
        // The next command other than Inquiry that no fault or power-up condition answers first is
        // told of it.
        s.mediumChanged = true;
    }
    s.doorOpen = open;
    JUKE_SAVE();
}

// Moves a cartridge as a person would, with no transport and no move time. A stale view is not
// brought up to date, so the changer goes on reporting what it last saw.
DWORD JukeEmulator::MoveByHand(WORD from, WORD to, std::string* why) {
    JUKE_OPEN();
    if (s.prevent) return Fail(why, ERROR_ACCESS_DENIED, "the front panel is locked");
    JukeElement* a = Find(s, from);
    JukeElement* b = Find(s, to);
    if (!a || !b) return Fail(why, ERROR_INVALID_PARAMETER, "no such element");
    if (a->cartridge.empty()) return Fail(why, ERROR_NO_DATA, "the source is empty");
    if (a != b && !b->cartridge.empty()) return Fail(why, ERROR_BUSY, "the destination is full");
    const JukeState before = s;
    // The destination was found empty, so the swap also empties the source.
    std::swap(a->cartridge, b->cartridge);
    b->inverted = a->inverted;
    b->source = 0;  // the changer never saw where it came from
    b->byOperator = b->type == kImportExport;
    a->inverted = false;
    a->source = 0;
    FeedMailslot(s);
    if (!Save(StatePath(), s)) return Fail(why, SetLastErrorFromErrno(), "cannot save");
    SyncDrives(before, s);
    return ERROR_SUCCESS;
}

DWORD JukeEmulator::PowerCycle(std::string* why) {
    JUKE_OPEN();
    // Execute counts this down first and only then gives the power-up notice. A stale view stays
    // stale, since starting up does not initialise the elements.
    s.notReady = s.config.powerUpCommands;
    s.unitAttention = true;
    s.prevent = false;
    s.reserved = false;
    // The lock on the front panel was just released, so waiting cartridges can go in.
    FeedMailslot(s);
    JUKE_SAVE();
}

DWORD JukeEmulator::AddFault(const JukeFault& fault, std::string* why) {
    JUKE_OPEN();
    // Execute skips faults without a positive count and would not remove them either.
    if (fault.count < 1) return Fail(why, ERROR_INVALID_PARAMETER, "a fault needs a count");
    // Faults for the same command are used in the order they were added.
    s.faults.push_back(fault);
    JUKE_SAVE();
}

DWORD JukeEmulator::ClearFaults(std::string* why) {
    JUKE_OPEN();
    s.faults.clear();
    JUKE_SAVE();
}

// Takes a copy through Read, which holds the lock only while loading, and writes the text from
// that copy.
std::string JukeEmulator::Describe() const {
    JukeState s;
    if (Read(&s) != ERROR_SUCCESS) return "changer " + std::to_string(number_) + ": none\n";
    std::ostringstream out;
    const JukeConfig& c = s.config;
    out << "changer " << number_ << ": " << c.vendor << " " << c.product << " " << c.revision
        << " at port " << int(c.port) << " path " << int(c.path) << " target " << int(c.target)
        << " lun " << int(c.lun) << "\n";
    out << "door " << (s.doorOpen ? "open" : "closed") << ", front panel "
        << (s.prevent ? "locked" : "unlocked") << ", "
        << (s.notReady        ? "becoming ready"
            : s.unitAttention ? "powered up"
                              : "ready")
        << ", initialized " << s.initializeCount << " times, " << s.commandCount
        << " commands" << (s.stale ? ", element status stale" : "") << "\n";
    // Indexed by element type, which starts at 1; the empty first entry only fills index 0.
    static const char* kinds[] = {"", "transport", "slot", "mailslot", "drive"};
    for (const JukeElement& e : s.elements) {
        out << "  " << kinds[e.type] << " " << e.address;
        if (e.type == kDrive) {
            const std::string letter = LetterOf(c, e.address);
            if (!letter.empty()) out << " (" << letter << ")";
        }
        out << ": ";
        if (e.cartridge.empty())
            out << "empty";
        else
            out << e.cartridge << (e.inverted ? " (inverted)" : "")
                << (e.source ? " from " + std::to_string(e.source) : std::string());
        out << "\n";
    }
    for (const JukeWaiting& w : s.waiting) out << "  waiting for the mailslot: " << w.id << "\n";
    for (const JukeFault& f : s.faults) {
        char op[8];
        std::snprintf(op, sizeof op, "%02X", f.opcode & 0xFF);
        // The value for any command does not fit in two hex digits and would print as 00, so it
        // gets a word.
        out << "  fault on " << (f.opcode == 0x100 ? std::string("any") : std::string(op)) << " x"
            << f.count << "\n";
    }
    return out.str();
}

// Finds changers by their state files and returns the numbers in ascending order; empty when the
// folder cannot be opened. The files are not read, so one listed here may still fail to load.
std::vector<int> JukeEmulatorChangers() {
    std::vector<int> out;
    DIR* dir = ::opendir(MediaPath("").c_str());
    if (!dir) return out;
    while (dirent* entry = ::readdir(dir)) {
        int n = 0;
        char tail[16] = {};
        // The pattern picks out the number, and rebuilding the name from it demands an exact
        // match. "changer3.state.new", left by a save, fits the pattern but not the rebuilt name;
        // neither does "changer03.state".
        if (std::sscanf(entry->d_name, "changer%d.stat%1s", &n, tail) == 2 &&
            std::strcmp(tail, "e") == 0 &&
            std::string(entry->d_name) == "changer" + std::to_string(n) + ".state")
            out.push_back(n);
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

int JukeEmulatorHighestPort() {
    // Stays -1 when no changer can be read, so the next port after it is 0.
    int highest = -1;
    for (int n : JukeEmulatorChangers()) {
        JukeState s;
        if (JukeEmulator(n).Read(&s) == ERROR_SUCCESS)
            highest = std::max(highest, int(s.config.port));
    }
    return highest;
}

namespace {

// The changers on one port, seen as SCSI units. Nothing about them is kept between calls: each
// call looks through the state files again, so a changer made or altered by another process shows
// up. The only thing kept is the claims, as open descriptors whose locks last as long as they are
// open.
class EmulatorBackend : public ScsiBackend {
  public:
    explicit EmulatorBackend(int port) : port_(port) {}
    ~EmulatorBackend() override {
        // Closing the descriptors gives up the claims this backend still holds.
        for (auto& [n, fd] : claims_) ::close(fd);
    }

    std::vector<ScsiUnit> Units() override {
        std::vector<ScsiUnit> out;
        for (int n : JukeEmulatorChangers()) {
            JukeState s;
            // A changer that cannot be read, or that belongs to another port, is passed over.
            if (JukeEmulator(n).Read(&s) != ERROR_SUCCESS || s.config.port != port_) continue;
            ScsiUnit unit;
            unit.address = {s.config.path, s.config.target, s.config.lun};
            // Claimed either by configuration or because another holder has the claim lock.
            unit.claimed = s.config.claimed || HeldElsewhere(n);
            unit.inquiry = Inquiry(s.config);
            out.push_back(unit);
        }
        std::sort(out.begin(), out.end(), [](const ScsiUnit& a, const ScsiUnit& b) {
            return std::tie(a.address.PathId, a.address.TargetId, a.address.Lun) <
                   std::tie(b.address.PathId, b.address.TargetId, b.address.Lun);
        });
        return out;
    }

    ScsiOutcome Execute(const ScsiUnitAddress& unit, const UCHAR* cdb, UCHAR cdbLength,
                        ScsiDirection direction, UCHAR* data, ULONG length, ULONG) override {
        // The unit is looked up for each command, and an address with no changer answers with the
        // same selection timeout as a changer whose state is gone.
        const int n = ChangerAt(unit);
        if (n < 0) {
            ScsiOutcome none;
            none.srbStatus = SRB_STATUS_SELECTION_TIMEOUT;
            return none;
        }
        return JukeEmulator(n).Execute(cdb, cdbLength, direction, data, length);
    }

    // A claim is an advisory lock on the changer, held while this process
    // owns it, so a second host sees the unit as taken.
    bool Claim(const ScsiUnitAddress& unit) override {
        const int n = ChangerAt(unit);
        if (n < 0) return false;
        std::lock_guard<std::mutex> hold(lock_);
        // A second claim through this backend is refused here, before a second descriptor is
        // opened.
        if (claims_.count(n)) return false;
        // A file of its own, apart from the lock of single operations: a claim lasts long, and
        // commands must still be able to take the other lock meanwhile.
        const std::string path = MediaPath("changer" + std::to_string(n) + ".claim");
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
        if (fd < 0) return false;
        // Does not wait: a lock held elsewhere means the unit is taken, and the caller is told so
        // at once.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return false;
        }
        // The descriptor must stay open, since the claim ends when it is closed.
        claims_[n] = fd;
        return true;
    }

    void Release(const ScsiUnitAddress& unit) override {
        const int n = ChangerAt(unit);
        std::lock_guard<std::mutex> hold(lock_);
        auto it = claims_.find(n);
        // Releasing a unit this backend has not claimed does nothing.
        if (it == claims_.end()) return;
        ::close(it->second);
        claims_.erase(it);
    }

  private:
    // Turns a unit address on this port into a changer number, or -1. If two changers share an
    // address, the lower number wins, as the list is ascending.
    int ChangerAt(const ScsiUnitAddress& unit) {
        for (int n : JukeEmulatorChangers()) {
            JukeState s;
            if (JukeEmulator(n).Read(&s) == ERROR_SUCCESS && s.config.port == port_ &&
                s.config.path == unit.PathId && s.config.target == unit.TargetId &&
                s.config.lun == unit.Lun)
                return n;
        }
        return -1;
    }

    bool HeldElsewhere(int n) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            // This must be settled before the probe below, which opens the file anew and would
            // find our own claim in the way as if it were another's.
            if (claims_.count(n)) return false;  // ours: the port reports it
        }
        const std::string path = MediaPath("changer" + std::to_string(n) + ".claim");
        // Opened without creating it: where there is no claim file, nobody has claimed the
        // changer.
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return false;
        // Tests by trying to take the lock. If that works the changer was free, and closing the
        // descriptor right after gives the lock back.
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        return held;
    }

    int port_;
    // Guards the claims map; file lookups by address are done before it is taken.
    std::mutex lock_;
    // Changer number to the open descriptor that holds its claim.
    std::map<int, int> claims_;
};

}  // namespace

std::shared_ptr<ScsiBackend> MakeEmulatorBackend(int portNumber) {
    return std::make_shared<EmulatorBackend>(portNumber);
}
