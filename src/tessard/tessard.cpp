/*
 * Turns the process's command line into one command code with its arguments and runs that command.
 * TessardMain parses first, then sets the event source and hands the storage manager its hooks,
 * and dispatches last, since a command may start the storage manager. The parser looks each switch
 * up in a table of rows; the matching row selects a code, takes the arguments it must have and
 * gives them to a store function. The stores write into the global CommandLine, which the command
 * bodies read later. Several of its fields point into argv, so argv must live as long as the
 * command runs.
 */
#include "tessard/tessard.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hss/comptroller.h"
#include "hss/device.h"
#include "hss/hssinit.h"
#include "hss/mednt.h"
#include "hss/migrator.h"
#include "hss/passport.h"
#include "platform/console.h"
#include "platform/crt.h"
#include "platform/drives.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "platform/regfile.h"
#include "tessard/consolecmd.h"
#include "tessard/runloop.h"
#include "tessard/service.h"
#include "tessard/tqadmin.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"

// ParseCommandLine resets this to its defaults and fills it. Do not copy it for later use:
// secondArgument may point into the folder member's own buffer, and in a copy it would still point
// into this object.
TessardCommandLine CommandLine;
// RunServer reads this before it looks at the status of SCMRegistration; a value other than 0
// makes the run a success whatever that status is.
std::atomic<DWORD> ServiceExitFlag{0};
// TessardMain hands out the address of this flag, not its value, so a change made after start-up
// is still seen by the code that holds the address.
std::atomic<DWORD> RecoveryMode{0};

namespace {

// The last resort for the service name, used when neither the command line nor the ActiveService
// setting gives one.
constexpr char kDefaultServiceName[] = "BelvoraneImaging";
constexpr DWORD kNotInstalledExit = 1011;
// The longest service name that -i uses as its folder name. The default name has 16 characters and
// so takes the fixed folder instead.
constexpr size_t kShortFolderName = 8;

// Looks at the first character alone: a lone "-" counts as a switch and an empty argument does
// not. Arguments a switch must have are taken without this test, so "-maxAllow -1" stores -1.
bool IsSwitch(const char* arg) {
    return arg[0] == '-' || arg[0] == '/';
}

bool SameText(const char* a, const char* b) {
    return _stricmp(a, b) == 0;
}

// Longer names are shortened without a message. The result is a copy, so these fields do not
// depend on argv.
std::string Cut(const char* text) {
    return std::string(text).substr(0, kCmdNameChars);
}

// The tests run from left to right and stop at the terminator, so an empty or one-character text
// is not read past its end. "E:" passes and "E:\" does not. The cast keeps isalpha defined for
// bytes above 127.
bool IsDriveName(const char* text) {
    return std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':' && text[2] == '\0';
}

// Leading decimal digits (with an optional sign) as a signed 32-bit value.
long LeadingNumber(const char* text) {
    // Text after the digits is ignored and text without digits gives 0: "12x" is 12 and "abc" is
    // 0.
    return static_cast<LONG>(std::strtol(text, nullptr, 10));
}

// The arguments after the switch being handled.
class Arguments {
  public:
    Arguments(int argc, char** argv) : argc_(argc), argv_(argv) {}
    bool More() const { return next_ < argc_; }
    // Call More() first. At the end of the list this gives argv[argc], a null pointer, which
    // IsSwitch would read through.
    char* Peek() const { return argv_[next_]; }
    // Has the same precondition as Peek. The position moves forward only, so a taken argument
    // cannot be put back; a store that may leave an argument for the main loop has to peek first.
    char* Take() { return argv_[next_++]; }
    int Left() const { return argc_ - next_; }

  private:
    int argc_;
    char** argv_;
    // Starts at 1 because argv[0] is the program itself.
    int next_ = 1;
};

// In this parser kStop goes together with kCmdRefused. The main loop leaves at once, so a later
// switch cannot put a command code over the refusal.
enum class Outcome { kGoOn, kStop };

// A refused command line: the message, code 0, the end of the parse.
Outcome Refuse(const char* message) {
    std::printf("%s\n", message);
    CommandLine.command = kCmdRefused;
    return Outcome::kStop;
}

// ParseMove uses this too, for a source it cannot place: "-move 0 5" without the old commands
// prints "Unknown switch: 0".
Outcome UnknownSwitch(const char* arg) {
    std::printf("Unknown switch: %s\n", arg);
    CommandLine.command = kCmdRefused;
    return Outcome::kStop;
}

// Takes one argument, or refuses with the message.
bool Need(Arguments& args, const char* message, const char** out) {
    // On a refusal *out keeps its old value. The message is printed and the command code cleared
    // here, so the caller has only to return kStop.
    if (!args.More()) {
        Refuse(message);
        return false;
    }
    *out = args.Take();
    return true;
}

// ---- Switches -------------------------------------------------------------
// Each switch is one row: how it is matched, whether it needs AllowOldCmds,
// the command it selects, the arguments it must have (with the message for
// the first or second that is missing; the first message for any other) and
// what it stores. Arguments a switch may have are taken by its store.

// The switch's arguments, as taken.
using Values = const char* const*;

// The rows "-i" and "-I" differ in case alone and select different commands, which is why they
// need kExact. A new row for either letter must keep that distinction.
enum class Match {
    kAnyCase,  // the whole switch, in any case ("-u" is also "-U"; "/u" is not)
    kExact,    // the whole switch as written
    kLetter,   // any two-character switch of the letter, '-' or '/', either case
};

// Lies outside the command codes. 0 could not serve here, since it is kCmdRefused and would turn
// each option into a refusal.
constexpr int kOption = -1;  // a row that selects no command

// Declared ahead because Store takes a row and the row holds a Store.
struct SwitchRow;
using Store = Outcome (*)(const SwitchRow& row, Values values, Arguments& args);

struct SwitchRow {
    const char* name;
    Match match;
    // Such a row is skipped while AllowOldCmds is off, so its switch ends as an unknown one.
    bool hidden;
    int command;
    // At most kMostNeeded, which is checked when the program is built.
    int needs;
    // The second message may be left null; ParseSwitch then uses the first one for that argument
    // as well.
    const char* missing[2];
    // Null when selecting the command is all the switch does.
    Store store;
};

// ParseSwitch has already selected kCmdMoveCartridge. The source is tried as the mailslot, a
// drive, a slot number and last a volume name, and a volume name changes the command to
// kCmdMoveVolume. The destination cannot be a volume.
Outcome ParseMove(const SwitchRow&, Values values, Arguments&) {
    TessardCommandLine& c = CommandLine;
    const char* src = values[0];
    const char* dst = values[1];
    if (SameText(src, "mailslot")) {
        c.moveSource = {MoveEnd::kMailslot, 0, ""};
    } else if (IsDriveName(src)) {
        c.moveSource = {MoveEnd::kDrive, 0, src};
    } else {
        // The whole text must be digits, because a source such as "12A" may be a volume name. The
        // empty text is excluded, since strspn and strlen would both give 0 and agree.
        bool digits = *src != '\0' && std::strspn(src, "0123456789") == std::strlen(src);
        // At most five digits are converted, so the conversion cannot overflow. Longer digit
        // strings give 0, fail the range test below and are treated like any other name.
        const long value = digits && std::strlen(src) <= 5 ? std::strtol(src, nullptr, 10) : 0;
        if (digits && value >= 1 && value <= 65534) {
            // Slots are typed from 1 and stored from 0: "7" becomes slot 6.
            c.moveSource = {MoveEnd::kSlot, static_cast<int>(value - 1), ""};
        } else if (c.hiddenAllowed) {
            // Reached only with the old commands allowed. The name is kept whole here, unlike the
            // names that go through Cut.
            c.moveSource = {MoveEnd::kVolume, 0, src};
            c.command = kCmdMoveVolume;
        } else {
            return UnknownSwitch(src);
        }
    }
    if (SameText(dst, "mailslot")) {
        c.moveDestination = {MoveEnd::kMailslot, 0, ""};
    } else if (IsDriveName(dst)) {
        c.moveDestination = {MoveEnd::kDrive, 0, dst};
    } else {
        // With no volume name to tell apart, leading digits are enough: "12x" means slot 12,
        // stored as 11. Text without digits gives 0 and is refused by the range test.
        const long value = LeadingNumber(dst);
        if (value < 1 || value > 65535) {
            return Refuse("-move contain invalid destination slot number");
        }
        c.moveDestination = {MoveEnd::kSlot, static_cast<int>(value - 1), ""};
    }
    return Outcome::kGoOn;
}

// The drive, the folder and the executable path are optional and go by position. Without a drive
// firstArgument stays null, and Install then skips its drive checks.
Outcome ParseInstall(const SwitchRow&, Values, Arguments& args) {
    TessardCommandLine& c = CommandLine;
    if (!args.More()) return Outcome::kGoOn;
    c.firstArgument = args.Take();
    if (!args.More()) {
        // A service called "Imaging" (7 characters) gets "\Imaging"; a name of 9 or more
        // characters gets the fixed folder.
        c.folder = c.serviceName.size() <= kShortFolderName ? "\\" + c.serviceName : "\\BLVN_TQ";
        // Points into CommandLine.folder, so folder must not be changed after this line or the
        // pointer may dangle.
        c.secondArgument = c.folder.c_str();
        return Outcome::kGoOn;
    }
    c.secondArgument = args.Take();
    // A switch at this place is left for the main loop, and the path stays the running program's
    // own, set at the start of the parse.
    if (args.More() && !IsSwitch(args.Peek())) c.executablePath = args.Take();
    return Outcome::kGoOn;
}

// Must be the last switch on the line, since anything left after its arguments is refused.
Outcome ParseVolumeReport(const SwitchRow&, Values values, Arguments& args) {
    TessardCommandLine& c = CommandLine;
    c.firstArgument = values[0];
    // Stands for "no option", so that the report command finds a text here and not a null pointer.
    c.secondArgument = "nothing";
    // The option, such as "-db", is taken as plain text although it looks like a switch. Without
    // the old commands it is left untaken and the next test refuses the line.
    if (c.hiddenAllowed && args.More()) c.secondArgument = args.Take();
    if (args.More()) return Refuse("too many arguments for -volerport");
    return Outcome::kGoOn;
}

// Without a command before it, -recover is the recovery command and needs
// its target; after one it only marks that command as a recovery.
Outcome ParseRecover(const SwitchRow& row, Values, Arguments& args) {
    TessardCommandLine& c = CommandLine;
    c.recoverSwitch = 1;
    // kCmdRunServer is the default, so here it means that no command was given yet. "-inventory
    // -recover" stays an inventory marked as a recovery, while "-recover database" becomes the
    // recovery command. The switch must therefore follow the command it marks.
    if (c.command != kCmdRunServer) return Outcome::kGoOn;
    c.command = kCmdRecover;
    return Need(args, row.missing[0], &c.firstArgument) ? Outcome::kGoOn : Outcome::kStop;
}

// optionFlag is the same field that -autoformat sets, so its meaning depends on the command that
// reads it.
Outcome ParseSecure(const SwitchRow& row, Values values, Arguments&) {
    if (SameText(values[0], "on")) {
        CommandLine.optionFlag = 1;
    } else if (SameText(values[0], "off")) {
        CommandLine.optionFlag = 0;
    } else {
        return Refuse(row.missing[0]);
    }
    return Outcome::kGoOn;
}

Outcome ParseTest(const SwitchRow&, Values values, Arguments&) {
    TessardCommandLine& c = CommandLine;
    c.testDrive = values[0];
    // Slots are typed from 1 and kept from 0, so "3" is stored as 2.
    c.testSlot1 = std::atoi(values[1]) - 1;
    c.testSlot2 = std::atoi(values[2]) - 1;
    c.testFile = values[3];
    return Outcome::kGoOn;
}

Outcome ParseListVolumes(const SwitchRow&, Values, Arguments& args) {
    // The name is optional, so a following switch is not taken for it. -volset writes the same
    // field, and the later of the two on the line wins.
    CommandLine.volumeSetName =
        args.More() && !IsSwitch(args.Peek()) ? Cut(args.Take()) : "Jukebox";
    return Outcome::kGoOn;
}

// Stores of names (cut to kCmdNameChars), texts, numbers and flags.
template <std::string TessardCommandLine::*field>
Outcome TakeName(const SwitchRow&, Values values, Arguments&) {
    // The target field is a template argument, so each row gets its own function and the table
    // needs no extra column for it.
    CommandLine.*field = Cut(values[0]);
    return Outcome::kGoOn;
}

// The order of the fields follows the order of the switch's arguments: -addspace takes the drive
// first, -backup the volume first.
template <std::string TessardCommandLine::*first, std::string TessardCommandLine::*second>
Outcome TakeNames(const SwitchRow&, Values values, Arguments&) {
    CommandLine.*first = Cut(values[0]);
    CommandLine.*second = Cut(values[1]);
    return Outcome::kGoOn;
}

// Keeps the pointer into argv and does not cut the text. The field stays null when the switch is
// absent.
template <const char* TessardCommandLine::*field>
Outcome TakeText(const SwitchRow&, Values values, Arguments&) {
    CommandLine.*field = values[0];
    return Outcome::kGoOn;
}

// When the switch is absent the field keeps its default of -1.
template <LONG TessardCommandLine::*field>
Outcome TakeNumber(const SwitchRow&, Values values, Arguments&) {
    CommandLine.*field = static_cast<LONG>(LeadingNumber(values[0]));
    return Outcome::kGoOn;
}

// For switches without arguments. -d uses it to clear serviceMode, which sends RunServer straight
// to the console server.
template <DWORD TessardCommandLine::*field, DWORD value>
Outcome SetTo(const SwitchRow&, Values, Arguments&) {
    CommandLine.*field = value;
    return Outcome::kGoOn;
}

using C = TessardCommandLine;

// clang-format off
constexpr SwitchRow kSwitches[] = {
    // switch         match            hidden command            needs  messages, store
    {"-addspace",     Match::kAnyCase, false, kCmdAddSpace,      2,
     {"-addspace requires drive and volname", "-addspace requires a volname"},
     TakeNames<&C::driveName, &C::volumeName>},
    {"-addcartridge", Match::kAnyCase, true,  kCmdAddCartridge,  0, {}, nullptr},
    {"-autoformat",   Match::kAnyCase, false, kOption,           0, {}, SetTo<&C::optionFlag, 1>},
    {"-assimilate",   Match::kAnyCase, false, kCmdAssimilate,    2,
     {"-assimilate requires volset and volume names", "-assimilate requires volume name"},
     TakeNames<&C::volumeSetName, &C::volumeName>},
    {"-backup",       Match::kAnyCase, true,  kCmdBackup,        2,
     {"-backup requires volname and drive", "-backup requires a drive"},
     TakeNames<&C::volumeName, &C::driveName>},
    {"-d",            Match::kLetter,  false, kOption,           0, {}, SetTo<&C::serviceMode, 0>},
    {"-flip",         Match::kAnyCase, false, kOption,           0, {}, SetTo<&C::flipFlag, 1>},
    {"-from",         Match::kAnyCase, false, kOption,           1,
     {"-from requires either 'tape' or 'cartridge'"}, TakeName<&C::restoreSource>},
    {"-I",            Match::kExact,   false, kCmdAdminPipe,     0, {}, nullptr},
    {"-i",            Match::kExact,   false, kCmdInstall,       0, {}, ParseInstall},
    {"-inventory",    Match::kAnyCase, false, kCmdInventory,     0, {}, nullptr},
    {"-jukebox",      Match::kAnyCase, false, kOption,           1,
     {"-jukebox requires a jukebox name"}, TakeText<&C::jukeboxName>},
    {"-listvols",     Match::kAnyCase, false, kCmdListVolumes,   0, {}, ParseListVolumes},
    {"-listjukebox",  Match::kAnyCase, true,  kCmdListJukebox,   0, {}, nullptr},
    {"-move",         Match::kAnyCase, false, kCmdMoveCartridge, 2,
     {"-move requires a source and destination", "-move requires a destination"}, ParseMove},
    {"-maxAllow",     Match::kAnyCase, false, kOption,           1,
     {"-maxAllow requires space"}, TakeNumber<&C::maxAllow>},
    {"-maxCreate",    Match::kAnyCase, false, kOption,           1,
     {"-maxCreate requires space"}, TakeNumber<&C::maxCreate>},
    {"-recover",      Match::kAnyCase, false, kOption,           0,
     {"-recover requires \"database\" or a drive:\\path"}, ParseRecover},
    {"-s",            Match::kLetter,  false, kCmdListServices,  0, {}, nullptr},
    {"-secure",       Match::kAnyCase, false, kCmdSecure,        1,
     {"-secure requires either on or off"}, ParseSecure},
    {"-test",         Match::kAnyCase, true,  kCmdTest,          4,
     {"-test requires drive: slot1 slot2 filename"}, ParseTest},
    {"-u",            Match::kAnyCase, false, kCmdUninstall,     0, {}, nullptr},
    {"-unload",       Match::kAnyCase, false, kCmdUnload,        1,
     {"-unload requires drive name or 'all'"}, TakeName<&C::driveName>},
    {"-volreport",    Match::kAnyCase, false, kCmdVolumeReport,  1,
     {"-volreport requires a drive:\\path"}, ParseVolumeReport},
    {"-volset",       Match::kAnyCase, false, kOption,           1,
     {"-volset requires Primary or Jukebox"}, TakeName<&C::volumeSetName>},
};
// clang-format on

constexpr int kMostNeeded = 4;
// ParseSwitch collects the arguments in an array of kMostNeeded entries and trusts row.needs as
// the loop's bound. A row that asks for more would write past the array, so it stops the build
// here.
constexpr bool NeedsFit() {
    for (const SwitchRow& row : kSwitches)
        if (row.needs > kMostNeeded) return false;
    return true;
}
static_assert(NeedsFit(), "a switch needs more arguments than ParseSwitch takes");

// For a lone "-" this gives the terminator, which no row's letter equals.
char SwitchLetter(const char* arg) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(arg[1])));
}

// Whether some row's switch begins with the letter of this one.
bool KnownLetter(const char* arg) {
    // Decides which answer a wrong switch gets: "-x" has no row of its letter and brings the usage
    // text, while "-inv" has one and is named as unknown by ParseSwitch. Hidden rows count here
    // even when they are not allowed.
    for (const SwitchRow& row : kSwitches)
        if (SwitchLetter(row.name) == SwitchLetter(arg)) return true;
    return false;
}

bool Matches(const SwitchRow& row, const char* arg) {
    if (row.hidden && !CommandLine.hiddenAllowed) return false;
    switch (row.match) {
        case Match::kAnyCase:
            // The comparison includes the leading '-', so "/inventory" does not match.
            return SameText(arg, row.name);
        case Match::kExact:
            return std::strcmp(arg, row.name) == 0;
        case Match::kLetter:
            // "-d", "-D", "/d" and "/D" all match; the length test keeps "-db" out.
            return std::strlen(arg) == 2 && SwitchLetter(arg) == SwitchLetter(row.name);
    }
    return false;
}

// One switch; `arg` begins with '-' or '/' and has a known letter.
Outcome ParseSwitch(const char* arg, Arguments& args) {
    for (const SwitchRow& row : kSwitches) {
        if (!Matches(row, arg)) continue;
        // Set before the arguments are taken, because Need puts kCmdRefused over it when one is
        // missing and ParseMove may replace it with another command. When the line holds two
        // commands the later one wins.
        if (row.command != kOption) CommandLine.command = row.command;
        const char* values[kMostNeeded] = {};
        for (int i = 0; i < row.needs; ++i) {
            // "-move" alone reports the first message and "-move 3" the second. -test has one
            // message, used for each of its four arguments. The test on i keeps the index inside
            // the two-entry array.
            const char* message = i < 2 && row.missing[i] ? row.missing[i] : row.missing[0];
            if (!Need(args, message, &values[i])) return Outcome::kStop;
        }
        return row.store ? row.store(row, values, args) : Outcome::kGoOn;
    }
    return UnknownSwitch(arg);
}

// fputs and not printf, so a % in the text is printed as it stands; no line break is added.
void Print(const char* text) {
    std::fputs(text, stdout);
}

// Runs f on the named service when the manager knows it; false when not.
template <class F>
bool OnService(const char* name, F f) {
    // f runs only when both handles could be opened, so false can also mean that access was
    // denied. The handles are closed here, and f must not keep the one it is given.
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) return false;
    SC_HANDLE service = OpenServiceA(manager, name, SERVICE_ALL_ACCESS);
    if (service) {
        f(service);
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return service != nullptr;
}

// Command code 2: the service entry and its settings, all of it or nothing.
// What the settings would refuse is refused before anything is written.
DWORD Install() {
    const TessardCommandLine& c = CommandLine;
    const char* name = c.serviceName.c_str();
    if (!PlainSettingsName(name)) {
        std::printf(
            "The service name cannot be installed: it takes 1 to %u characters and no "
            "backslash, %% or control character.\n",
            static_cast<unsigned>(kRegMaxNameLength));
        return ERROR_INVALID_NAME;
    }
    if (FirstControlCharacter(c.eventSourceName) != 0) {
        std::printf(
            "The event source name cannot hold line breaks, tabs or other control "
            "characters.\n");
        return ERROR_INVALID_NAME;
    }
    if (c.firstArgument) {
        // GetDriveTypeA wants a root with its trailing backslash: "E:" is asked about as "E:\".
        const std::string root = std::string(c.firstArgument) + "\\";
        if (!IsDriveName(c.firstArgument)) {
            std::printf("'%s' is not a drive name: a letter and a colon, such as E:.\n",
                        c.firstArgument);
            return ERROR_INVALID_DRIVE;
        }
        const UINT type = GetDriveTypeA(root.c_str());
        if (type == DRIVE_UNKNOWN || type == DRIVE_NO_ROOT_DIR) {
            std::printf("The drive %s does not exist.\n", c.firstArgument);
            return ERROR_INVALID_DRIVE;
        }
    }
    // Must be asked before InstallService, since afterwards the entry would be found in either
    // case. The answer decides whether a failure below deletes the entry or leaves an older
    // service in place.
    const bool existed = OnService(name, [](SC_HANDLE) {});
    InstallService(name, c.eventSourceName.c_str(), c.executablePath.c_str(), 1, "SQLServer");
    // The three nulls stand where the administrator pipe's install request passes the database,
    // login and password.
    if (InstallSettings(name, c.firstArgument, c.secondArgument, c.executablePath.c_str(), nullptr,
                        nullptr, nullptr)) {
        return 0;
    }
    // A new entry without its settings would be a service that cannot start.
    if (!existed) OnService(name, [](SC_HANDLE service) { DeleteService(service); });
    std::printf("\nThe settings of %s could not be written; %s.\n", name,
                existed ? "its service entry was updated" : "nothing was installed");
    return ERROR_CANTWRITE;
}

// Ctrl+C (or the console closing) stops the console server the way a stop
// control stops the service, so the caches are flushed and the database
// closed; a second press changes nothing.
std::atomic<bool> ConsoleStopSent{false};
BOOL ConsoleStop(DWORD) {
    // Windows calls this on a thread of its own, hence the atomic flag. The exchange lets only the
    // first press through to the event.
    if (!ConsoleStopSent.exchange(true) && ServiceStopEvent) SetEvent(ServiceStopEvent);
    // TRUE marks the event as handled; FALSE would pass it to the default handler, which ends the
    // process without the orderly stop.
    return TRUE;
}

// Command code 4: the service, or the console server with -d.
DWORD RunServer() {
    const TessardCommandLine& c = CommandLine;
    // With -d the service manager is not asked at all. The status is set to the one that means
    // "not started by the service manager", so both ways lead into the same console branch.
    const DWORD status =
        c.serviceMode ? SCMRegistration() : ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    if (ServiceExitFlag.load()) return 0;
    if (status == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
        if (!ServiceInit()) {
            std::printf("There is no Belvorane Tessard Server named '%s' currently installed.\n",
                        c.serviceName.c_str());
            // ExitProcess leaves without returning to TessardMain, so its final flush is not
            // reached and the message has to be flushed here.
            std::fflush(stdout);
            ExitProcess(kNotInstalledExit);
        }
        // The event must exist before the handler is registered. ConsoleStop spends its one chance
        // on the first press, and with no event yet that press would be lost.
        CreateServiceStopEvent();
        SetConsoleCtrlHandler(ConsoleStop, TRUE);
        // No service manager drives the state in the console server, so it is set by hand before
        // the run loop starts.
        ServiceState = SERVICE_RUNNING;
        ServiceRun();
        return 0;
    }
    // Any other status is a real failure: it is reported and becomes the process's exit status.
    ErrorRecord* record = ErrorThreadRecord();
    ErrorSet(record, static_cast<LONG>(status), "tessard: Service could not be started", __FILE__,
             __LINE__);
    ErrorReport(record, ERR_ALL, 1);
    return status;
}

DWORD Dispatch(int code) {
    switch (code) {
        case kCmdRefused:
            // The code 0 of a refused line becomes exit status 1, so a calling script can tell it
            // from success.
            return 1;
        case kCmdListServices:
            ListServices();
            return 0;
        case kCmdInstall:
            return Install();
        case kCmdUninstall:
            UninstallService(CommandLine.serviceName.c_str());
            return 0;
        case kCmdRunServer:
            return RunServer();
        case kCmdAdminPipe:
            // With its first argument TRUE this ends the process itself and does not return. FALSE
            // means no database connection at the start; a client asks for one by request.
            AdminStart(TRUE, FALSE);
            return 0;
        default:
            // Codes 6 to 19 go this way, from the volume report to the recovery.
            return RunConsoleCommand(code);
    }
    return 1;
}

}  // namespace

int ParseCommandLine(int argc, char** argv) {
    TessardCommandLine& c = CommandLine;
    // Starts from the defaults, so nothing of an earlier parse is left over.
    c = TessardCommandLine{};
    // Serves the usage text and is the default executable for -i. An empty path is reported but
    // does not end the parse.
    c.executablePath = ModulePath();
    if (c.executablePath.empty()) {
        std::printf("Could not find .EXE file being installed - error %d",
                    static_cast<int>(GetLastError()));
    }
    // Must be read before the first switch, because Matches, ParseMove and PrintUsage go by it.
    c.hiddenAllowed = Settings::Product::AllowOldCmds.GetBool();

    Arguments args(argc, argv);
    // Up to two plain words may come before the switches: "Imaging Source -d" gives the service
    // Imaging and the event source Source, and "Imaging -d" uses Imaging for both.
    if (args.More() && !IsSwitch(args.Peek())) {
        c.serviceName = args.Take();
    } else {
        c.serviceName = Settings::Product::ActiveService.GetText();
        if (c.serviceName.empty()) c.serviceName = kDefaultServiceName;
    }
    if (args.More() && !IsSwitch(args.Peek())) {
        c.eventSourceName = args.Take();
    } else {
        c.eventSourceName = c.serviceName;
    }
    while (args.More()) {
        const char* arg = args.Take();
        // After the two names a plain word is valid only as a switch's argument, so a stray one
        // ends the parse with the usage text.
        if (!IsSwitch(arg)) {
            PrintUsage(c.executablePath.c_str());
            c.command = kCmdRefused;
            break;
        }
        if (arg[1] == '\0' || !KnownLetter(arg)) {
            PrintUsage(c.executablePath.c_str());
            c.command = kCmdRefused;
            continue;
        }
        if (ParseSwitch(arg, args) == Outcome::kStop) break;
    }
    return c.command;
}

// Goes by hiddenAllowed, so ParseCommandLine must have set it first. The switches -i, -I, -u, -s,
// -d and -test are accepted by the parser but not listed here.
void PrintUsage(const char* executable_path) {
    const bool hidden = CommandLine.hiddenAllowed;
    Print(
        "\nThe Belvorane Tessard Server normally runs as a service, started from the Windows/NT"
        "\nService Control Manager; its documentation tells how to install and start it."
        "\nThe hierarchical storage manager must be installed to use the jukebox commands."
        "\nWhen the server is not running, this program can perform the following"
        "\nadministrative commands from a command prompt.");
    std::printf("\nUsage: %s [svc-name] [commands and arguments]", executable_path);
    Print(
        "\nsvc-name      Is the name of the service.  It defaults to the active service."
        "\n"
        "\nThe following switches are administrative commands.  Only one may be used at"
        "\na time.");
    Print(
        "\n-addspace drive: volname [-volset {Primary | Jukebox}]"
        "\n          [-maxAllow megabytes]"
        "\n          [-maxCreate megabytes]"
        "\n    Adds a hard disk drive to the Primary compartment when neither the drive nor"
        "\n    the volume exists; when both exist, sets the space to use on the volume."
        "\n    The Primary volset is the default.  maxAllow and maxCreate stay unchanged"
        "\n    when omitted.  -listvols shows the volume names."
        "\n");
    Print(
        "\n-assimilate volset volname"
        "\n    Assimilates a hard or optical volume after it was restored and -recover was"
        "\n    run on it (and on the database, when the database was restored too)."
        "\n");
    // These blocks follow the hidden rows of the switch table; a row that changes its hidden mark
    // needs its text moved as well.
    if (hidden) {
        Print(
            "\n-backup volname drive:"
            "\n    Mounts the volume in the jukebox and backs it up to the drive, which holds"
            "\n    a blank volume or an earlier backup of that volume, inside the jukebox or"
            "\n    outside it with compatible media."
            "\n");
        Print(
            "\n-addcartridge [-autoformat] [-recover] [-jukebox name]"
            "\n    Adds cartridges from the jukebox's mailslot.  -autoformat formats both"
            "\n    sides of each new cartridge as needed; -recover tries to recover a volume"
            "\n    reported as not usable."
            "\n");
        Print("\n-inventory [-jukebox name] [-autoformat] [-recover]");
    } else {
        Print("\n-inventory [-jukebox name]");
    }
    Print(
        "\n    Inventories the jukebox, identifying the location of its volumes.  The"
        "\n    jukebox switch may be omitted when only one jukebox is defined.");
    if (hidden) {
        Print(
            "\n    -autoformat formats foreign volumes; -recover allows backup volumes to be"
            "\n    used.");
    }
    Print("\n");
    if (hidden) {
        Print(
            "\n-listjukebox [-jukebox name]"
            "\n    Lists the drives and volumes of the jukebox."
            "\n");
    }
    Print(
        "\n-listvols [volset name]"
        "\n    Lists the volumes of the volset in order of time last modified, most recent"
        "\n    first; the Jukebox volset when none is given."
        "\n");
    Print(
        "\n-move src dst [-flip] [-jukebox name]"
        "\n    Moves a cartridge inside the jukebox.  The source is mailslot, a slot number"
        "\n    or a drive letter with colon");
    // Ends the sentence begun above. ParseMove takes a volume name as the source only when the old
    // commands are allowed.
    Print(hidden ? ", or a volume name." : ".");
    Print(
        "\n    The destination is a mailslot, slot number or drive.  -flip turns the"
        "\n    cartridge over before it goes in."
        "\n");
    Print(
        "\n-recover drive:\\path -from [tape | cartridge]"
        "\n    Completes the restore of a hard or optical volume restored from tape or from"
        "\n    a cartridge, once per restored volume.  The volume may then need"
        "\n    assimilation: before the server starts, with -assimilate, or for optical"
        "\n    volumes from the Lumoret's Administration Interface while the server runs."
        "\n");
    Print(
        "\n-recover database"
        "\n    Completes the restore of the database.  All volumes are marked as possibly"
        "\n    needing assimilation, which the server decides when a volume is mounted."
        "\n");
    Print(
        "\n-secure on | off [-jukebox name]"
        "\n    on keeps operators from loading or ejecting through the front panel; off"
        "\n    allows full front-panel operation.  Not all jukeboxes support it, and with"
        "\n    some the server cannot use the mailslot either."
        "\n");
    Print(
        "\n-unload [drive: | all] [-jukebox name]"
        "\n    Unloads one drive or all drives; each volume goes back to its home slot,"
        "\n    assigned when needed."
        "\n");
    // Follows ParseVolumeReport, which takes the option after the target only when the old
    // commands are allowed.
    Print(hidden ? "\n-volreport [volname | drive:\\path] [ -db | -recover]"
                 : "\n-volreport drive:\\path");
    Print(
        "\n    Reports the allocated, groomed and free space of the volume named or found by"
        "\n    its server folder (\"\\BVServer\" on hard drives, \"\\\" on optical drives).");
    if (hidden) {
        Print(
            "\n    The space comes from the configuration file, or from the database with -db;"
            "\n    -recover corrects the configuration from the database.  -db and -recover"
            "\n    are not to be given together.");
    } else {
        Print("\n    The space comes from the volume's configuration file.");
    }
    Print("\n");
    std::fflush(stdout);
}

DWORD TessardMain(int argc, char** argv) {
    const int code = ParseCommandLine(argc, argv);
    // Comes first after the parse, so that errors reported from here on carry the event source the
    // user chose.
    ErrorSetEventSource(CommandLine.eventSourceName.c_str());
    // Drives accept a medium whose serial number changed while recovering.
    SetRecoverModeFlag(&RecoveryMode);
    // The console's volume commands bring the storage manager up to the
    // level they need.
    SetStorageStartFunction([](DWORD level) { return hssInit(static_cast<LONG>(level)); });
    // The migration engine: copies' passports, the Director, the Mergers
    // and the Migrators that the storage start-up starts.
    InstallPassports();
    // Installed for each command, the plain ones too, because nothing here knows which of them
    // will start the storage manager.
    InstallMigrationEngine();
    // The Comptroller that storage start-up level 6 starts: grooming, the
    // periodic and final cache flushes and the copies' completions.
    InstallComptroller();
    // NT's critical-error and open-file boxes do not exist here: nothing to
    // switch off before the command runs.
    const DWORD status = Dispatch(code);
    std::fflush(stdout);
    std::fflush(stderr);
    return status;
}
