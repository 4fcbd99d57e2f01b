// jukeemu: shows and changes the emulated jukebox under TESSARD_HOME/media/.
//   jukeemu [-n N] init [--replace] [KEY=VALUE...]
//                                          create changer N (default 0)
//   jukeemu [-n N] status
//   jukeemu [-n N] put ID [SIDES]          a cartridge into the mailslot; while
//                                          it is full the cartridge waits its turn
//   jukeemu [-n N] take                    the cartridge out of the mailslot
//   jukeemu [-n N] door open|close         once closed, the changer reports what it
//                                          saw before until INITIALIZE ELEMENT STATUS
//   jukeemu [-n N] move FROM TO            by hand, behind the changer's back
//   jukeemu [-n N] power-cycle
//   jukeemu [-n N] fault OPCODE|any COUNT KIND [ARGS] [freeze] [after=N]
//        KIND: sense KEY ASC ASCQ (hexadecimal) | timeout | selection |
//              unreadable | busy | conflict | srb CODE
//   jukeemu [-n N] faults clear
//   jukeemu drive X: [port=P] [target=T] [lun=L] [number=N] [profile=NAME]
//                                          a stand-alone optical drive
//   jukeemu drive X: remove
//   jukeemu insert X: ID[:SIDE]            a cartridge side into a stand-alone drive
//   jukeemu eject X:
//   jukeemu drives                         every drive and its medium
//   jukeemu medium ID[:SIDE] [KEY=VALUE...]
//        KEY: state=raw|unpartitioned|partitioned|formatted fs=FAT|NTFS
//             label=TEXT serial=HEX next=HEX geometry=C:T:S:B
// init keys: vendor product revision port path target lun transport=F:C
// slots=F:C mailslots=F:C drives=F:C drivetarget rotate exchange
// blockdescriptors powerup claimed qualifier modifier, letters=E:,F: (the
// drive elements' optical drives), profile=fast|realistic and the times
// move= initialize= spinup= formatunit= filesystem= in milliseconds, and
// cart=ADDR:ID[:SIDES] for each cartridge to put in place; an existing
// changer is kept unless --replace is given. A failure prints its reason and
// ends with its Win32 error as the exit code (255 above 254).
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/jukedrive.h"
#include "platform/jukeemu.h"

namespace {

// Returns 1 so that a caller can write return Usage() and hand the result straight to main as the
// exit code. Callers choose it for a malformed command line; a well-formed key with a bad value
// goes through ERROR_INVALID_PARAMETER instead.
int Usage() {
    std::fprintf(stderr,
                 "usage: jukeemu [-n N] init [--replace] [KEY=VALUE...] | status |\n"
                 "       put ID [SIDES] | take | door open|close | move FROM TO | power-cycle |\n"
                 "       fault OPCODE|any COUNT KIND [ARGS] [freeze] [after=N] | faults clear |\n"
                 "       drive X: [KEY=VALUE...] | drive X: remove | insert X: ID[:SIDE] |\n"
                 "       eject X: | drives | medium ID[:SIDE] [KEY=VALUE...]\n");
    return 1;
}

// Keeps an error from looking like success: where an exit status holds only eight bits, 256 would
// arrive as 0. So 5 stays 5, while 255, 256 and 1117 all become 255; the full number is in the
// line Report prints.
int ExitCodeFor(DWORD error) {
    return error == 0 ? 0 : error <= 254 ? static_cast<int>(error) : 255;
}

// The common end of most commands: it turns an error and its reason into one line on stderr and an
// exit code. On success nothing is printed, even if why holds text, so stdout and stderr stay free
// for the command's own output.
int Report(DWORD error, const std::string& why) {
    if (error != ERROR_SUCCESS)
        std::fprintf(stderr, "jukeemu: %s (error %u)\n", why.c_str(), static_cast<unsigned>(error));
    return ExitCodeFor(error);
}

// A whole number that fits an int: anything longer would be stored as
// another number.
bool Number(const std::string& text, long* out, int base = 0) {
    // strtol accepts an empty string as 0 with end at the terminator, so the test below would let
    // it through.
    if (text.empty()) return false;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a value left from an
    // earlier call would reject a good number.
    errno = 0;
    *out = std::strtol(text.c_str(), &end, base);
    // *end == 0 demands that the whole text was used, so "12x" fails. With the default base 0 a
    // prefix picks the base: "16", "0x10" and "020" all give 16. On failure *out may still have
    // been changed, so callers must look at the result first.
    return *end == 0 && errno == 0 && *out >= INT_MIN && *out <= INT_MAX;
}

// Reads "FIRST:COUNT" and leaves *range alone unless both halves are good. Each must lie in 0 to
// 0xFFFF, as the casts to WORD would otherwise drop high bits and turn 65536 into 0. A count of 0
// is accepted: "16:0" gives {16, 0}.
bool Range(const std::string& text, JukeRange* range) {
    const auto colon = text.find(':');
    long first, count;
    if (colon == std::string::npos || !Number(text.substr(0, colon), &first) ||
        !Number(text.substr(colon + 1), &count) || first < 0 || first > 0xFFFF || count < 0 ||
        count > 0xFFFF)
        return false;
    *range = {static_cast<WORD>(first), static_cast<WORD>(count)};
    return true;
}

// A timing key of init or drive: profile=NAME or one time in milliseconds.
bool Timing(const std::string& key, const std::string& value, JukeTiming* timing, bool* known) {
    *known = true;
    long n = 0;
    // known is already true here, so a profile name that is refused is reported by the callers as
    // a bad value and not as an unknown key.
    if (key == "profile") return JukeTimingProfile(value, timing);
    DWORD* field = key == "move"         ? &timing->move
                   : key == "initialize" ? &timing->initialize
                   : key == "spinup"     ? &timing->spinUp
                   : key == "formatunit" ? &timing->formatUnit
                   : key == "filesystem" ? &timing->fileSystem
                                         : nullptr;
    // The two results must be read together: false with known false means the key is not a timing
    // key and the caller may try others, while false with known true means the key is right but
    // its value is not.
    if (!field) {
        *known = false;
        return false;
    }
    if (!Number(value, &n) || n < 0 || n > 0x7FFFFFFF) return false;
    *field = static_cast<DWORD>(n);
    return true;
}

// Keeps empty parts, so positions in the result match positions in the text: "E:,,F:" gives "E:",
// "" and "F:". The result has one part more than there are separators, and empty text gives a
// single empty part.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : text) {
        if (c == separator) {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    parts.push_back(part);
    return parts;
}

// "ID" or "ID:SIDE".
bool CartridgeSide(const std::string& text, std::string* id, long* side) {
    // The last colon separates the side, so "A:B:2" is side 2 of "A:B". Without a colon, substr up
    // to npos takes the whole text as the id and the side stays 1. "A:" and "A:0" are refused.
    const auto colon = text.rfind(':');
    *side = 1;
    *id = text.substr(0, colon);
    if (colon != std::string::npos && (!Number(text.substr(colon + 1), side) || *side < 1))
        return false;
    return !id->empty();
}

// Gathers all arguments into a configuration and a cartridge list before the single call to
// Create, so a bad argument anywhere ends the command before anything is created. A repeated key
// overrides the earlier one, except cart, which adds another cartridge each time.
int Init(JukeEmulator& emulator, const std::vector<std::string>& args) {
    JukeConfig config;
    std::vector<JukeCartridge> carts;
    bool replace = false;
    for (const std::string& arg : args) {
        if (arg == "--replace") {
            replace = true;
            continue;
        }
        // Splits at the first equals sign, so a value may itself contain one: "product=A=B" sets
        // the product to "A=B".
        const auto eq = arg.find('=');
        if (eq == std::string::npos) return Usage();
        const std::string key = arg.substr(0, eq), value = arg.substr(eq + 1);
        long n = 0;
        // Tried for every key, also those that take text; a failure matters only in the branches
        // that test numeric, and n must not be used without that test.
        const bool numeric = Number(value, &n);
        // Checks the range before narrowing, as 256 would otherwise be stored as 0. The lambda
        // reads n and numeric of the current argument.
        auto byte = [&](UCHAR* field) {
            if (!numeric || n < 0 || n > 255) return false;
            *field = static_cast<UCHAR>(n);
            return true;
        };
        // Each branch leaves its verdict in ok, and the check after the chain reports a bad value.
        // The "(assignment, true)" forms store only once the tests before them have passed.
        // qualifier goes into the top three bits above a fixed 8, so 1 gives 0x28; modifier goes
        // below a fixed top bit, so 5 gives 0x85. Timing is tried after the plain keys and sets ok
        // to false for keys it does not know, so a branch after it must set ok itself.
        bool ok = true;
        if (key == "vendor")
            config.vendor = value;
        else if (key == "product")
            config.product = value;
        else if (key == "revision")
            config.revision = value;
        else if (key == "port")
            ok = byte(&config.port);
        else if (key == "path")
            ok = byte(&config.path);
        else if (key == "target")
            ok = byte(&config.target);
        else if (key == "lun")
            ok = byte(&config.lun) && n < 8;
        else if (key == "drivetarget")
            ok = byte(&config.firstDriveTarget);
        else if (key == "qualifier")
            ok = numeric && n >= 0 && n < 8 && ((config.inquiryByte0 = UCHAR((n << 5) | 8)), true);
        else if (key == "modifier")
            ok = numeric && n >= 0 && n < 128 && ((config.inquiryByte1 = UCHAR(0x80 | n)), true);
        else if (key == "transport")
            ok = Range(value, &config.transport);
        else if (key == "slots")
            ok = Range(value, &config.slots);
        else if (key == "mailslots")
            ok = Range(value, &config.mailslots);
        else if (key == "drives")
            ok = Range(value, &config.drives);
        else if (key == "rotate")
            ok = numeric && ((config.rotate = n != 0), true);
        else if (key == "exchange")
            ok = numeric && ((config.exchange = n != 0), true);
        else if (key == "blockdescriptors")
            ok = numeric && ((config.blockDescriptors = n != 0), true);
        else if (key == "claimed")
            ok = numeric && ((config.claimed = n != 0), true);
        else if (key == "powerup")
            ok = numeric && n >= 0 && ((config.powerUpCommands = int(n)), true);
        else if (key == "letters")
            config.letters = Split(value, ',');
        else if (bool known = false; (ok = Timing(key, value, &config.timing, &known)) || known)
            ;  // a timing key: ok tells whether its value was good
        else if (key == "cart") {
            JukeCartridge cart;
            long address = 0, sides = 2;
            // "5:A1:2" has its colons at 1 and 4, which gives address 5, id "A1" of length 4 - 1 -
            // 1 = 2, and two sides. Without the second colon the rest is the id and the sides stay
            // 2. Without the first, the second search starts at npos and finds nothing either.
            const auto a = value.find(':');
            const auto b = value.find(':', a == std::string::npos ? a : a + 1);
            ok = a != std::string::npos && Number(value.substr(0, a), &address) && address >= 0 &&
                 address <= 0xFFFF;
            if (ok) {
                cart.id =
                    value.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
                if (b != std::string::npos) ok = Number(value.substr(b + 1), &sides);
            }
            // Runs for a refused value too, but the check on ok below returns before the list is
            // used.
            cart.address = WORD(address);
            cart.sides = int(sides);
            carts.push_back(cart);
        } else {
            std::fprintf(stderr, "jukeemu: unknown key %s\n", key.c_str());
            return ExitCodeFor(ERROR_INVALID_PARAMETER);
        }
        if (!ok) {
            std::fprintf(stderr, "jukeemu: bad value for %s: %s\n", key.c_str(), value.c_str());
            return ExitCodeFor(ERROR_INVALID_PARAMETER);
        }
    }
    std::string why;
    const DWORD error = emulator.Create(config, carts, replace, &why);
    // Without --replace, an existing changer is the one case where the user can act on the
    // message, so the way out is added to the reason.
    if (error == ERROR_ALREADY_EXISTS && !replace)
        why += "; init --replace makes it anew, without its cartridges";
    return Report(error, why);
}

// Builds one fault from left to right: opcode, count, kind with its arguments, then the optional
// words. Nothing reaches AddFault until every word has been used.
int Fault(JukeEmulator& emulator, const std::vector<std::string>& a) {
    if (a.size() < 3) return Usage();
    JukeFault fault;
    long n = 0;
    if (a[0] == "any") {
        // One above the largest opcode the next branch accepts, so it cannot be confused with a
        // real one.
        fault.opcode = 0x100;
    } else if (Number(a[0], &n, 16) && n >= 0 && n <= 0xFF) {
        fault.opcode = int(n);
    } else {
        return Usage();
    }
    // The count is read in base 0, unlike the opcode and the sense and srb numbers, which are
    // hexadecimal without a prefix: "10" is sixteen as an opcode and ten as a count.
    if (!Number(a[1], &n) || n < 1) {
        std::fprintf(stderr, "jukeemu: bad count %s: a number from 1 to %d\n", a[1].c_str(),
                     INT_MAX);
        return ExitCodeFor(ERROR_INVALID_PARAMETER);
    }
    fault.count = int(n);
    // Index of the first word not yet used; kinds with arguments move it past them.
    std::size_t next = 3;
    const std::string& kind = a[2];
    if (kind == "sense") {
        long k, asc, ascq;
        if (a.size() < 6 || !Number(a[3], &k, 16) || !Number(a[4], &asc, 16) ||
            !Number(a[5], &ascq, 16) || k < 0 || k > 15 || asc < 0 || asc > 255 || ascq < 0 ||
            ascq > 255)
            return Usage();
        fault.kind = JukeFault::Sense;
        fault.key = UCHAR(k), fault.asc = UCHAR(asc), fault.ascq = UCHAR(ascq);
        next = 6;
    } else if (kind == "srb") {
        if (a.size() < 4 || !Number(a[3], &n, 16) || n < 0 || n > 0x3F) return Usage();
        fault.kind = JukeFault::Srb;
        fault.srbStatus = UCHAR(n);
        next = 4;
    } else if (kind == "timeout") {
        fault.kind = JukeFault::Timeout;
    } else if (kind == "selection") {
        fault.kind = JukeFault::Selection;
    } else if (kind == "unreadable") {
        fault.kind = JukeFault::UnreadableSense;
    } else if (kind == "busy") {
        fault.kind = JukeFault::Busy;
    } else if (kind == "conflict") {
        fault.kind = JukeFault::Conflict;
    } else {
        return Usage();
    }
    // The order is fixed: freeze, then after=. For "any 1 sense 2 4 1 freeze after=3" next goes
    // from 6 to 7 to 8, the number of words. With the two swapped, freeze is left over and the
    // test below shows the usage.
    if (next < a.size() && a[next] == "freeze") fault.freeze = true, ++next;
    if (next < a.size() && a[next].rfind("after=", 0) == 0) {
        if (!Number(a[next].substr(6), &n) || n < 0) return Usage();
        fault.after = int(n);
        ++next;
    }
    if (next != a.size()) return Usage();
    std::string why;
    return Report(emulator.AddFault(fault, &why), why);
}

int Drive(const std::vector<std::string>& a) {
    if (a.empty()) return Usage();
    std::string why;
    if (a.size() == 2 && a[1] == "remove") return Report(JukeDriveRemove(a[0], &why), why);
    JukeDrive drive;
    drive.letter = a[0];
    // Stands for no number given, since number= accepts only 0 and above.
    drive.number = -1;
    // The drive is filled here and created only after the loop, so a bad key creates nothing. With
    // no keys at all, the defaults of JukeDrive apply.
    for (std::size_t i = 1; i < a.size(); ++i) {
        const auto eq = a[i].find('=');
        if (eq == std::string::npos) return Usage();
        const std::string key = a[i].substr(0, eq), value = a[i].substr(eq + 1);
        long n = 0;
        const bool byte = Number(value, &n) && n >= 0 && n <= 255;
        bool known = false;
        bool ok = true;
        if (key == "port")
            ok = byte && ((drive.port = UCHAR(n)), true);
        else if (key == "target")
            ok = byte && ((drive.target = UCHAR(n)), true);
        else if (key == "lun")
            ok = byte && n < 8 && ((drive.lun = UCHAR(n)), true);
        else if (key == "number")
            ok = byte && n <= kJukeMaxDriveNumber && ((drive.number = int(n)), true);
        else if (!(ok = Timing(key, value, &drive.timing, &known)) && !known)
            return Report(ERROR_INVALID_PARAMETER, "unknown key " + key);
        if (!ok) return Report(ERROR_INVALID_PARAMETER, "bad value for " + key + ": " + value);
    }
    return Report(JukeDriveCreate(drive, &why), why);
}

// Reads the side's present state, changes only the keys given and writes it back, so the other
// properties keep their values. With no keys it still writes the side.
int Medium(const std::vector<std::string>& a) {
    if (a.empty()) return Usage();
    std::string id, why;
    long side = 1;
    if (!CartridgeSide(a[0], &id, &side)) return Usage();
    JukeMedium m;
    if (JukeMediumRead(id, int(side), &m) != ERROR_SUCCESS) {
        // A cartridge not known yet is made with two sides.
        if (DWORD e = JukeCartridgeCreate(id, side > 2 ? int(side) : 2, &why)) return Report(e, why);
        // Reads again because creating the cartridge does not fill m, and the changes below need
        // the side's starting state.
        if (DWORD e = JukeMediumRead(id, int(side), &m)) return Report(e, "no such side");
    }
    for (std::size_t i = 1; i < a.size(); ++i) {
        const auto eq = a[i].find('=');
        if (eq == std::string::npos) return Usage();
        const std::string key = a[i].substr(0, eq), value = a[i].substr(eq + 1);
        bool ok = true;
        if (key == "state") {
            // The order must match JukeMediumState, whose values are taken to start at 1:
            // "partitioned" at index 2 becomes JukeMediumState(3).
            static const char* names[] = {"raw", "unpartitioned", "partitioned", "formatted"};
            ok = false;
            for (int s = 0; s < 4; ++s)
                if (value == names[s]) m.state = JukeMediumState(s + 1), ok = true;
        } else if (key == "fs") {
            ok = value == "FAT" || value == "NTFS";
            m.fileSystem = value;
        } else if (key == "label") {
            m.label = value;
        } else if (key == "serial" || key == "next") {
            // Eight hexadecimal digits at most: every 32-bit serial number.
            char* end = nullptr;
            errno = 0;
            // strtoull would take "-1" as a huge wrapped number and skip leading blanks, so signs
            // and spaces are refused separately. The result is stored even when refused, which
            // does no harm as the check on ok returns before m is written.
            const unsigned long long v = std::strtoull(value.c_str(), &end, 16);
            ok = !value.empty() && value.size() <= 8 && *end == 0 && errno == 0 &&
                 value.find_first_of("+- ") == std::string::npos;
            (key == "serial" ? m.serial : m.nextSerial) = static_cast<DWORD>(v);
        } else if (key == "geometry") {
            const auto parts = Split(value, ':');
            long v[4];
            ok = parts.size() == 4;
            // Stops at the first bad part; v is then partly unset, and is read only when ok is
            // still true.
            for (std::size_t k = 0; ok && k < 4; ++k) ok = Number(parts[k], &v[k]) && v[k] > 0;
            if (ok)
                m.geometry = {ULONGLONG(v[0]), DWORD(v[1]), DWORD(v[2]), DWORD(v[3])};
        } else {
            return Report(ERROR_INVALID_PARAMETER, "unknown key " + key);
        }
        if (!ok) return Report(ERROR_INVALID_PARAMETER, "bad value for " + key + ": " + value);
    }
    // Applied after all keys, so their order does not matter: a formatted side ends up with a file
    // system, FAT unless one is set, and any other state has none. "fs=NTFS" on a raw side is
    // therefore dropped unless state=formatted comes with it.
    if (m.state == JukeMediumState::Formatted && m.fileSystem.empty()) m.fileSystem = "FAT";
    if (m.state != JukeMediumState::Formatted) m.fileSystem.clear();
    return Report(JukeMediumWrite(id, int(side), m, &why), why);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    int number = 0;
    // Recognised only ahead of the command; further along, -n is an ordinary operand.
    if (args.size() >= 2 && args[0] == "-n") {
        long n;
        if (!Number(args[1], &n) || n < 0 || n > 99) return Usage();
        number = int(n);
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) return Usage();
    JukeEmulator emulator(number);
    const std::string command = args[0];
    // The operands without the command word. Most branches below test their number in the
    // condition, so a wrong count falls through to the usage at the end; init, drive, medium and
    // fault check their own.
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    std::string why;
    long a = 0, b = 0;
    if (command == "init") return Init(emulator, rest);
    if (command == "status") {
        if (!emulator.Exists()) return Report(ERROR_FILE_NOT_FOUND, "no such changer");
        std::fputs(emulator.Describe().c_str(), stdout);
        return 0;
    }
    if (command == "drive") return Drive(rest);
    if (command == "drives" && rest.empty()) {
        std::fputs(JukeDrivesDescribe().c_str(), stdout);
        return 0;
    }
    if (command == "insert" && rest.size() == 2) {
        std::string id;
        long side = 1;
        if (!CartridgeSide(rest[1], &id, &side)) return Usage();
        return Report(JukeDriveInsert(rest[0], id, int(side), &why), why);
    }
    if (command == "eject" && rest.size() == 1) {
        std::string id;
        const DWORD error = JukeDriveEject(rest[0], &id, &why);
        // The id goes to stdout and errors to stderr, so a script can capture the cartridge that
        // came out.
        if (error == ERROR_SUCCESS) std::printf("%s\n", id.c_str());
        return Report(error, why);
    }
    if (command == "medium") return Medium(rest);
    if (command == "put" && (rest.size() == 1 || rest.size() == 2)) {
        long sides = 2;
        if (rest.size() == 2 && !Number(rest[1], &sides)) return Usage();
        bool queued = false;
        const DWORD error = emulator.PutMailslot(rest[0], int(sides), &why, &queued);
        // Waiting counts as success: the exit code stays 0 and only this line tells the two
        // outcomes apart.
        if (error == ERROR_SUCCESS && queued)
            std::printf("%s waits until the mailslot is empty\n", rest[0].c_str());
        return Report(error, why);
    }
    if (command == "take" && rest.empty()) {
        std::string id;
        const DWORD error = emulator.TakeMailslot(&id, &why);
        if (error == ERROR_SUCCESS) std::printf("%s\n", id.c_str());
        return Report(error, why);
    }
    if (command == "door" && rest.size() == 1 && (rest[0] == "open" || rest[0] == "close"))
        return Report(emulator.SetDoor(rest[0] == "open", &why), why);
    // Both addresses are checked before the casts to WORD, which would turn 65536 into address 0.
    // Number fills a and b within the condition, so text that is no number ends in the usage.
    if (command == "move" && rest.size() == 2 && Number(rest[0], &a) && Number(rest[1], &b) &&
        a >= 0 && a <= 0xFFFF && b >= 0 && b <= 0xFFFF)
        return Report(emulator.MoveByHand(WORD(a), WORD(b), &why), why);
    if (command == "power-cycle" && rest.empty()) return Report(emulator.PowerCycle(&why), why);
    if (command == "fault") return Fault(emulator, rest);
    if (command == "faults" && rest.size() == 1 && rest[0] == "clear")
        return Report(emulator.ClearFaults(&why), why);
    return Usage();
}
