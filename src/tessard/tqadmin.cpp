/*
 * Answers administrator requests over a named pipe, one client at a time. AdminStart opens the
 * service instance and enters AdminPipeServer, which admits a peer, reads one message and gives it
 * to AdminCarryOut. There Carry picks a handler by the code in the first four bytes; the handler
 * checks its fields before it acts and fills the reply. A handler's status of 0 sends the reply it
 * built, and any other status replaces it with that status and a text. Most database requests need
 * a query engine connection, which a connect request opens and later requests share.
 */
#include "tessard/tqadmin.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "hss/hssinit.h"
#include "hss/jukebox.h"
#include "hss/mednt.h"
#include "hss/volinfo.h"
#include "hss/volset.h"
#include "platform/byteorder.h"
#include "platform/console.h"
#include "platform/dblib.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/pipes.h"
#include "platform/process.h"
#include "tessard/adminsay.h"
#include "tessard/service.h"
#include "tessard/storagecmd.h"
#include "tessard/tessard.h"
#include "tqmisc/hssstatus.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"
#include "tqqe/qeexcept.h"
#include "tqqe/qeprocess.h"

namespace {

constexpr char MODULE[] = "tqadmin";
constexpr char kRevision[] = "2.000";
// Limits what a client may ask for in one reply. It sizes the record array and the cleared area of
// the reply, so raising it needs a reply buffer that holds 12 bytes plus that many records.
constexpr DWORD kMaxRecords = 8;
constexpr DWORD kEnumAreaBytes = 2048;

// ---- Request fields ----------------------------------------------------------
// A refused field ends the request with 87 (the parameter is incorrect).

class Request {
  public:
    // Keeps a pointer to the message and copies nothing, so the buffer must outlive the request.
    // Text copies its result, and those strings stay valid after the buffer is cleared.
    Request(const BYTE* data, DWORD size) : data_(data), size_(size) {}

    // A number that is not wholly inside the message reads as 0: with 10 bytes received, offset 8
    // would need 12. A client can so leave out trailing fields.
    DWORD Number(DWORD offset) const { return offset + 4 <= size_ ? GetLe32(data_ + offset) : 0; }
    LONG Signed(DWORD offset) const { return static_cast<LONG>(Number(offset)); }
    // A text field of `bytes` bytes (0: to the end of the message) that must
    // end within it and hold no control character. A message that stops
    // before the field gives the empty text.
    bool Text(DWORD offset, DWORD bytes, std::string* out) const {
        // Cleared first, so a missing field does not leave an earlier text behind. After a false
        // result the text must not be used, since it may hold what was refused.
        out->clear();
        if (offset >= size_) return true;
        // The field's width, cut to what was received: offset 4 and 32 bytes in a 20-byte message
        // leave room for 16.
        const DWORD room = bytes && offset + bytes < size_ ? bytes : size_ - offset;
        const void* end = std::memchr(data_ + offset, 0, room);
        // A field cut short by the message's end is complete: the client's
        // buffer was zero-filled past what it sent.
        const DWORD length =
            end ? static_cast<DWORD>(static_cast<const BYTE*>(end) - (data_ + offset)) : room;
        // A field that arrived at its full width must hold its zero byte, so a 32-byte field
        // carries at most 31 characters. A field that runs to the end of the message may do
        // without one.
        if (!end && bytes && offset + bytes <= size_) return false;
        out->assign(reinterpret_cast<const char*>(data_ + offset), length);
        // Read as unsigned, because as signed characters the bytes above 127 would be negative and
        // be refused as control characters.
        for (unsigned char c : *out)
            if (c < 0x20 || c == 0x7F) return false;
        return true;
    }

  private:
    const BYTE* data_;
    DWORD size_;
};

// Names that reach criteria texts or registry keys.
bool PlainName(const std::string& name) {
    // Text has already refused the tab and line breaks, so the backslash is what this test adds
    // for the fields below. The empty name passes; a handler that needs a name has to test for
    // that itself.
    return name.find_first_of("\t\r\n\\") == std::string::npos;
}
bool DriveName(const std::string& name) {
    // Setting bit 0x20 folds the capitals onto the small letters, 'E' (0x45) to 'e' (0x65), so one
    // range covers both and the locale plays no part.
    return name.size() == 2 && ((name[0] | 0x20) >= 'a' && (name[0] | 0x20) <= 'z') &&
           name[1] == ':';
}
// "\" or an absolute folder below a drive's root, no ".." among its parts.
bool AbsoluteFolder(const std::string& folder) {
    if (folder.empty() || folder[0] != '\\') return false;
    size_t start = 1;
    // For "\" alone start equals the size: the loop runs once on an empty part and ends. start may
    // reach the size but not pass it, because compare throws beyond the end.
    while (start <= folder.size()) {
        // Both slashes separate parts, so "\a/..\b" is refused. Only a part that is exactly ".."
        // counts; "\a..b" passes.
        size_t end = folder.find_first_of("\\/", start);
        if (end == std::string::npos) end = folder.size();
        if (folder.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

struct Reply {
    BYTE* data;
    // The first four bytes are the status, already 0 from AdminCarryOut. A handler that puts
    // nothing so answers with four zero bytes.
    DWORD length = 4;
    void Put(DWORD offset, DWORD value) {
        // Nothing here checks the bounds: the caller must keep offset + 4 within kAdminReplyBytes.
        PutLe32(data + offset, value);
        // The length only grows, so the fields may be put in any order.
        if (offset + 4 > length) length = offset + 4;
    }
};

// The query engine's exceptions during a connect are failure replies with
// the exception's status.
DWORD Connect(const char* login, const char* password) {
    return qeCatch([&]() -> DWORD { return qeConnect(login, password, TRUE); });
}

// ---- Requests ------------------------------------------------------------------

DWORD NotConnected() {
    // Gives 0 when a query engine exists, which lets the callers test and return the status in one
    // line.
    return qeProcess ? 0 : QE_LOGIN_FAILED;
}

DWORD DoDbExists(const Request& in, Reply& out) {
    std::string name;
    if (!in.Text(4, 0, &name) || !PlainName(name)) return ERROR_INVALID_PARAMETER;
    Say("DBExists('%s')\n", name.c_str());
    if (DWORD status = NotConnected()) return status;
    const bool exists = DBExists(name.c_str());
    // Preset because GetDbConfig may find no row; the reply then says 0.
    LONG connections = 0, sortId = 0;
    GetDbConfig(103, &connections);
    // 1123 is asked only when number 123 has no row.
    if (!GetDbConfig(123, &sortId)) GetDbConfig(1123, &sortId);
    Say("%s\n  Max Connections = %d, SortID = %d\n", exists ? "yes" : "no",
        static_cast<int>(connections), static_cast<int>(sortId));
    out.Put(4, exists ? 1 : 0);
    out.Put(8, static_cast<DWORD>(connections));
    out.Put(12, static_cast<DWORD>(sortId));
    return 0;
}

DWORD DoListDbDevices(Reply& out) {
    Say("List Database Devices\n");
    if (DWORD status = NotConnected()) return status;
    // Covers the status and the count at +4, an empty list. ListDbDevices writes into the reply
    // itself and gives the length it used, so Put is not needed.
    DWORD length = 8;
    if (DWORD status = ListDbDevices(out.data, kAdminReplyBytes, &length)) return status;
    out.length = length;
    Say("%d devices found.\n", static_cast<int>(GetLe32(out.data + 4)));
    return 0;
}

DWORD DoGetDbDeviceInfo(const Request& in, Reply& out) {
    Say("Get Database Device Info\n");
    if (DWORD status = NotConnected()) return status;
    if (DWORD status = GetDbDeviceInfo(in.Signed(4), out.data)) return status;
    // The record has a fixed size, 4 + 168 = 172 bytes, and was written around Put, so the length
    // is set by hand.
    out.length = 4 + kDbDeviceInfoBytes;
    Say("OK\n");
    return 0;
}

DWORD DoInstallService(const Request& in) {
    std::string service, exe, database, login, password, dependency;
    // The fields lie end to end, each offset being the one before plus its width: 72 + 260 = 332,
    // 332 + 32 = 364. Changing one width moves all the offsets after it.
    const bool fields = in.Text(8, 64, &service) && in.Text(72, 260, &exe) &&
                        in.Text(332, 32, &database) && in.Text(364, 32, &login) &&
                        in.Text(396, 32, &password) && in.Text(428, 32, &dependency);
    if (!fields || !PlainSettingsName(service.c_str()) || !PlainName(database) ||
        !PlainName(login) || !PlainName(dependency) ||
        (!database.empty() && !DbValidName(database))) {
        return ERROR_INVALID_PARAMETER;
    }
    // A negative flag updates the settings alone; 0 or more writes the service entry first and is
    // passed on with it.
    const LONG flag = in.Signed(4);
    if (flag >= 0) {
        Say("Install Service (%s, %s, %s, %s, %s)\n", service.c_str(), exe.c_str(),
            database.c_str(), flag ? "TRUE" : "FALSE", dependency.c_str());
        // The service name is given twice because it also serves as the event source name, which a
        // request cannot choose.
        InstallService(service.c_str(), service.c_str(), exe.c_str(), flag, dependency.c_str());
    } else {
        Say("Update Service (%s, %s, %s)\n", service.c_str(), exe.c_str(), database.c_str());
    }
    InstallSettings(service.c_str(), nullptr, nullptr, exe.c_str(), database.c_str(), login.c_str(),
                    password.c_str());
    DWORD status = 0;
    // Without a database name the request ends here. With one, the connection count is derived
    // from the server's configuration over the current connection, which must therefore exist
    // already.
    if (!database.empty()) {
        if (DWORD s = NotConnected()) {
            status = s;
        } else {
            LONG connections = 0;
            GetDbConfig(103, &connections);
            // Stores the configured number less 4: 25 gives 21. The comparison keeps 4 and below
            // at 0, since the difference is cast to an unsigned number and 3 would become a huge
            // count.
            Settings::Database::ConnectionCount.SetNumber(
                connections > 4 ? static_cast<DWORD>(connections - 4) : 0);
            // The configuration had to be read before this. The engine then connects again with
            // the login just installed, and the result of that connect is the reply's status.
            qeDisconnect();
            status = Connect(login.c_str(), password.c_str());
        }
    }
    std::fill(password.begin(), password.end(), '\0');
    return status;
}

DWORD DoAccount(const Request& in) {
    std::string account;
    // The number at +4 chooses the operation: 1 adds an account level, any other value sets the
    // default account. The account name sits at +12 in both.
    if (in.Number(4) == 1) {
        std::string compartment, volset, policy;
        if (!in.Text(12, 32, &account) || !in.Text(44, 32, &compartment) ||
            !in.Text(76, 32, &volset) || !in.Text(108, 0, &policy) || !PlainName(account) ||
            !PlainName(compartment) || !PlainName(volset) || !PlainName(policy)) {
            return ERROR_INVALID_PARAMETER;
        }
        const LONG level = in.Signed(8);
        Say("Add Account Level(%d, '%s', '%s', '%s', '%s')\n", static_cast<int>(level),
            account.c_str(), compartment.c_str(), volset.c_str(), policy.c_str());
        // Tested before the cast to WORD, which would turn 65536 into 0. The console line above
        // comes first, so a refused level is still shown there.
        if (level < 0 || level > 0xFFFF) return ERROR_INVALID_PARAMETER;
        return AddAccountLevel(static_cast<WORD>(level), account.c_str(), compartment.c_str(),
                               volset.c_str(), policy.c_str())
                   ? 0
                   : ERROR_INVALID_FUNCTION;
    }
    if (!in.Text(12, 32, &account) || !PlainName(account)) return ERROR_INVALID_PARAMETER;
    Say("Set Default Account('%s')\n", account.c_str());
    return SetDefaultAccount(account.c_str()) ? 0 : ERROR_INVALID_FUNCTION;
}

DWORD DoAddVolSet(const Request& in) {
    std::string name, folder;
    if (!in.Text(4, 32, &name) || !in.Text(36, 0, &folder) || !PlainName(name) ||
        !AbsoluteFolder(folder)) {
        return ERROR_INVALID_PARAMETER;
    }
    Say("AddVolSet('%s', '%s')\n", name.c_str(), folder.c_str());
    // AddVolSet says only whether it worked, so each failure is answered with the same status.
    return AddVolSet(name.c_str(), folder.c_str()) ? 0 : ERROR_INVALID_FUNCTION;
}

DWORD DoAddDrive(const Request& in) {
    std::string compartment, type, drive, folder;
    // The drive's field is 260 bytes wide, but DriveName lets through nothing longer than a letter
    // and a colon.
    if (!in.Text(4, 32, &compartment) || !in.Text(36, 32, &type) || !in.Text(68, 260, &drive) ||
        !in.Text(328, 0, &folder) || !PlainName(compartment) || !PlainName(type) ||
        !DriveName(drive) || !AbsoluteFolder(folder)) {
        return ERROR_INVALID_PARAMETER;
    }
    Say("Add Drive('%s', '%s', '%s', '%s')\n", compartment.c_str(), type.c_str(), drive.c_str(),
        folder.c_str());
    return AddDrive(compartment.c_str(), type.c_str(), drive.c_str(), folder.c_str())
               ? 0
               : ERROR_INVALID_FUNCTION;
}

DWORD DoAddFixedVolume(const Request& in) {
    std::string volume, volset, drive;
    if (!in.Text(12, 32, &volume) || !in.Text(44, 32, &volset) || !in.Text(76, 0, &drive) ||
        !PlainName(volume) || !PlainName(volset) || !DriveName(drive)) {
        return ERROR_INVALID_PARAMETER;
    }
    const LONG maxAllow = in.Signed(4), maxCreate = in.Signed(8);
    Say("Add Fixed Volume('%s', '%s', '%s', %d, %d)\n", drive.c_str(), volume.c_str(),
        volset.c_str(), static_cast<int>(maxAllow), static_cast<int>(maxCreate));
    // AddSpace works on volumes, so the storage manager is brought up to that level first. The
    // fields are checked before this, and a refused request does not start it.
    hssInit(HSS_LEVEL_VOLUMES);
    if (LONG status =
            MediaNT::AddSpace(drive.c_str(), volume.c_str(), volset.c_str(), maxAllow, maxCreate))
        return static_cast<DWORD>(status);
    Say("OK\n");
    return 0;
}

// A move end: the value when it is not 0 (-1 the mailslot, else a 0-based
// slot index), else the drive named. Slot index 0 is so never named here.
bool MoveEndOf(const Request& in, DWORD valueAt, DWORD nameAt, DWORD nameBytes, std::string* name,
               CartridgeEnd* end) {
    const LONG value = in.Signed(valueAt);
    if (value == -1) {
        end->kind = CartridgeEnd::kMailslot;
    } else if (value != 0) {
        // Negative values other than -1 are refused, because the cast to DWORD would make them
        // huge slot numbers.
        if (value < 0) return false;
        end->kind = CartridgeEnd::kSlot;
        // Taken as it comes, already counted from 0: the value 5 is the sixth slot, which -move on
        // the command line calls 6.
        end->slot = static_cast<DWORD>(value);
    } else {
        if (!in.Text(nameAt, nameBytes, name) || !DriveName(*name)) return false;
        end->kind = CartridgeEnd::kDrive;
        // Points into the caller's string, which must stay alive and unchanged for as long as the
        // move end is used.
        end->drive = name->c_str();
    }
    return true;
}

DWORD DoMoveCartridge(const Request& in) {
    std::string jukebox, from, to;
    CartridgeEnd source, destination;
    // The values of source and destination are at +36 and +40, the flags at +44 and the two drive
    // names at +48 and +80. Each end gets its own string, since CartridgeEnd keeps a pointer into
    // it.
    if (!in.Text(4, 32, &jukebox) || !PlainName(jukebox) ||
        !MoveEndOf(in, 36, 48, 32, &from, &source) || !MoveEndOf(in, 40, 80, 0, &to, &destination))
        return ERROR_INVALID_PARAMETER;
    // Bit 0 of the flags asks for the cartridge to be flipped.
    if (LONG status = MoveCartridge(jukebox.c_str(), source, destination, in.Number(44) & 1))
        return static_cast<DWORD>(status);
    Say("OK\n");
    return 0;
}

DWORD DoJukeboxRequest(const Request& in, DWORD code) {
    std::string jukebox;
    if (!in.Text(4, 32, &jukebox) || !PlainName(jukebox)) return ERROR_INVALID_PARAMETER;
    // Read in two ways: for adding and for the inventory bit 0 means autoformat, while for the
    // front panel any value but 0 locks it. A message without this field gives 0.
    const DWORD flags = in.Number(36);
    LONG status = 0;
    switch (code) {
        case kAdminAddCartridge:
            Say("Add cartridge to jukebox %s\n", jukebox.c_str());
            status = AddCartridge(jukebox.c_str(), flags & 1);
            break;
        case kAdminSecureFrontPanel:
            Say("Secure FrontPanel('%s', %d)\n", jukebox.c_str(), static_cast<int>(flags));
            status = SecureFrontPanel(jukebox.c_str(), flags ? TRUE : FALSE);
            break;
        // Stands for the inventory, the third of the codes Carry sends here. A new code sent to
        // this function needs its own case or it would start an inventory.
        default:
            Say("Inventory Jukebox %s\n", jukebox.c_str());
            status = InventoryJukebox(jukebox.c_str(), flags & 1);
            break;
    }
    if (status != 0) return static_cast<DWORD>(status);
    Say("OK\n");
    return 0;
}

DWORD DoConnectDatabase(const Request& in) {
    std::string login, password;
    if (!in.Text(4, 32, &login) || !in.Text(36, 32, &password)) return ERROR_INVALID_PARAMETER;
    // A second connect would leave the first pool's connections open.
    if (qeProcess) qeDisconnect();
    // An empty field is passed on as null, the way AdminStart passes a login that was not given.
    const DWORD status = Connect(login.empty() ? nullptr : login.c_str(),
                                 password.empty() ? nullptr : password.c_str());
    std::fill(password.begin(), password.end(), '\0');
    return status;
}

DWORD DoEnumServers(const Request& in, Reply& out) {
    // Zeroed, so bytes the call leaves unwritten read as ends of names.
    char area[kEnumAreaBytes] = {};
    DWORD count = 0;
    if (qeEnumServers(in.Number(4), area, sizeof area, &count) < 0) return ERROR_INVALID_FUNCTION;
    // The count, then the names each ended by a zero byte.
    DWORD used = 0;
    // Steps over count names to learn how many bytes to send: "AB" and "C" take 3 + 2 = 5.
    for (DWORD i = 0; i < count && used < sizeof area; ++i) {
        const size_t n = strnlen(area + used, sizeof area - used);
        // strnlen gives the whole remaining room when it finds no zero byte. Such a name is not
        // complete and is left out.
        if (used + n >= sizeof area) break;
        used += static_cast<DWORD>(n) + 1;
    }
    out.Put(4, count);
    std::memcpy(out.data + 8, area, used);
    // The names are copied past Put, which would have counted only up to the number at +4.
    out.length = 8 + used;
    return 0;
}

DWORD DoSetSqlServer(const Request& in) {
    std::string server;
    if (!in.Text(4, 0, &server) || !PlainName(server)) return ERROR_INVALID_PARAMETER;
    Settings::Database::SQLServer.SetText(server.c_str());
    // The reply's status is the error of the write just made, so it has to be read directly after
    // SetText.
    return Settings::Database::SQLServer.LastWriteError();
}

DWORD DoFindJukes(const Request& in, Reply& out) {
    Say("Find Jukes\n");
    DWORD most = in.Number(4);
    if (most > kMaxRecords) most = kMaxRecords;
    DWORD found = 0, returned = 0;
    // The records go straight into the reply from +12, after the status and the two counts.
    // Limiting the request to kMaxRecords above is what bounds this write.
    if (LONG status = Jukebox::FindJukeboxes(most, &found, &returned, out.data + 12,
                                             in.Number(8) ? TRUE : FALSE, nullptr))
        return static_cast<DWORD>(status);
    // Records past the returned count carry nothing.
    std::memset(out.data + 12 + returned * JUKEINFO_BYTES, 0,
                (kMaxRecords - returned) * JUKEINFO_BYTES);
    out.Put(4, found);
    out.Put(8, returned);
    // The whole buffer is sent whatever the number of records. AdminCarryOut zeroed it before the
    // request, so the part after the records is 0.
    out.length = kAdminReplyBytes;
    Say("OK - found %d\n", static_cast<int>(found));
    return 0;
}

DWORD DoGetVolInfo(const Request& in, Reply& out) {
    std::string after, volset;
    // The fields are 33 bytes wide, 12 + 33 = 45, which leaves 32 characters and the zero byte.
    if (!in.Text(12, 33, &after) || !in.Text(45, 33, &volset) || !PlainName(volset))
        return ERROR_INVALID_PARAMETER;
    Say("Get Vol Info, volset=%s, after vol %s\n", volset.c_str(), after.c_str());
    DWORD most = in.Number(4);
    if (most > kMaxRecords) most = kMaxRecords;
    VolInfo records[kMaxRecords];
    DWORD total = 0, returned = 0;
    // An empty name is passed on as null, so it is not looked up as a volume without a name.
    const char* resume = after.empty() ? nullptr : after.c_str();
    LONG status = 0;
    // Bit 0 chooses the query that is made without starting the storage manager from here. The
    // other way brings it up to the mounted level and asks the volume set itself.
    if (in.Number(8) & 1) {
        status =
            VolumeSet::QueryVolumeInfo(volset.c_str(), resume, records, most, &total, &returned);
    } else {
        hssInit(HSS_LEVEL_MOUNTED);
        VolumeSet* set = FindVolumeSet(volset.c_str());
        if (!set) return HSM_ERROR_VOLSET_NOT_FOUND;
        status = set->GetVolumeInfo(resume, records, most, &total, &returned);
    }
    if (status != 0) return static_cast<DWORD>(status);
    out.Put(4, total);
    out.Put(8, returned);
    // Records are encoded one by one and not copied, so the reply's layout does not depend on how
    // VolInfo lies in memory. The second bound keeps the index inside the array.
    for (DWORD i = 0; i < returned && i < kMaxRecords; ++i)
        EncodeVolInfo(records[i], out.data + 12 + i * VOLINFO_BYTES);
    out.length = 12 + returned * static_cast<DWORD>(VOLINFO_BYTES);
    Say("OK - returning %d\n", static_cast<int>(returned));
    return 0;
}

DWORD Carry(DWORD code, const Request& in, Reply& out, bool* exit) {
    switch (code) {
        case kAdminPing:
            Say("Ping\n");
            return 0;
        // Sets the flag and no more: the pipe loop still sends this reply and stops afterwards.
        case kAdminExit:
            Say("Exit\n");
            *exit = true;
            return 0;
        case kAdminDbExists:
            return DoDbExists(in, out);
        case kAdminListDbDevices:
            return DoListDbDevices(out);
        case kAdminGetDbDeviceInfo:
            return DoGetDbDeviceInfo(in, out);
        case kAdminInstallService:
            return DoInstallService(in);
        case kAdminAccount:
            return DoAccount(in);
        case kAdminAddVolSet:
            return DoAddVolSet(in);
        case kAdminAddDrive:
            return DoAddDrive(in);
        case kAdminAddFixedVolume:
            return DoAddFixedVolume(in);
        case kAdminMoveCartridge:
            return DoMoveCartridge(in);
        case kAdminAddCartridge:
        case kAdminSecureFrontPanel:
        case kAdminInventoryJukebox:
            return DoJukeboxRequest(in, code);
        case kAdminConnectDatabase:
            return DoConnectDatabase(in);
        case kAdminEnumServers:
            return DoEnumServers(in, out);
        case kAdminSetSqlServer:
            return DoSetSqlServer(in);
        case kAdminFindJukes:
            return DoFindJukes(in, out);
        case kAdminGetVolInfo:
            return DoGetVolInfo(in, out);
        // Known codes that are refused without the console line that unknown ones get.
        case 22:
        case 23:
            return ERROR_INVALID_FUNCTION;
        default:
            Say("Command Code %d(0x%x)", static_cast<int>(code), static_cast<unsigned>(code));
            return ERROR_INVALID_FUNCTION;
    }
}

// Whether the peer may use the pipe: root or this server's own account.
bool PeerAdmitted(HANDLE pipe, PipePeer* peer) {
    // A peer that cannot be identified is refused like a foreign one.
    if (!GetNamedPipePeer(pipe, peer)) return false;
    return PipePeerIsRootOrSelf(*peer);
}

}  // namespace

void AdminFailureText(DWORD status, char* text, size_t size) {
    // Drops the low byte to get the family: 0x3012 belongs to 0x3000. Statuses from 0x3000 to
    // 0x34FF are looked up in the program's own table.
    const DWORD family = status & ~0xFFu;
    const char* table = nullptr;
    if (family >= 0x3000 && family <= 0x3400) table = TqStringText(static_cast<LONG>(status));
    std::string system;
    // Also the way out for a status of those families that has no text in the table.
    if (!table) system = Win32ErrorText(status);
    if (table) {
        std::snprintf(text, size, "%s", table);
    } else if (!system.empty()) {
        // System texts end in a line break, which would split the console line and the client's
        // message.
        while (!system.empty() && (system.back() == '\n' || system.back() == '\r'))
            system.pop_back();
        std::snprintf(text, size, "%s", system.c_str());
    } else {
        // The last resort shows the number both ways: 0xFFFFFFFF becomes "-1 (0xffffffff)".
        std::snprintf(text, size, "%ld (0x%x)", static_cast<long>(static_cast<LONG>(status)),
                      static_cast<unsigned>(status));
    }
}

DWORD AdminCarryOut(BYTE* request, DWORD size, BYTE* reply, bool* exit) {
    // The caller uses one buffer for all requests, so an earlier reply is wiped first. This also
    // gives the status 0 that a successful reply begins with.
    std::memset(reply, 0, kAdminReplyBytes);
    Reply out{reply};
    DWORD status = 0;
    // The pipe loop reports a message that was too long as one byte more than the limit, and this
    // test refuses it before any field is read.
    if (size > kAdminRequestBytes) {
        status = ERROR_MORE_DATA;
    } else {
        const Request in(request, size);
        // A message too short to hold a code is carried out as code 0.
        status = Carry(size >= 4 ? GetLe32(request) : 0, in, out, exit);
    }
    // The request may hold a password.
    std::memset(request, 0, size < kAdminRequestBytes ? size : kAdminRequestBytes);
    if (status == 0) return out.length;
    // Wiped again because the handler may have written part of an answer before it failed.
    std::memset(reply, 0, kAdminReplyBytes);
    char text[kAdminFailureTextChars + 1] = {};
    AdminFailureText(status, text, sizeof text);
    Say("** Error %d (0x%x): %s\n", static_cast<int>(status), static_cast<unsigned>(status), text);
    PutLe32(reply, status);
    const size_t length = std::strlen(text);
    std::memcpy(reply + 4, text, length);
    // Four bytes of status, the text and its zero byte, which the memset above left in place: a
    // text of 20 characters makes 25 bytes.
    return static_cast<DWORD>(5 + length);
}

DWORD AdminPipeServer() {
    // In message mode each read gives one request, with no length prefix needed. The 1 allows a
    // single instance, so clients are served one after the other.
    HANDLE pipe = CreateNamedPipeA(kAdminPipeName, PIPE_ACCESS_DUPLEX | FILE_FLAG_WRITE_THROUGH,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                                   kAdminReplyBytes, kAdminRequestBytes, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return GetLastError();
    BYTE request[kAdminRequestBytes];
    BYTE reply[kAdminReplyBytes];
    DWORD result = 0;
    bool running = true;
    bool prompted = false;
    while (running) {
        // A client may connect between the pipe's creation and this call. ERROR_PIPE_CONNECTED
        // reports that, and the connection is good.
        if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
            result = GetLastError();
            break;
        }
        PipePeer peer{};
        // Checked once for each connection, before any of its requests is read.
        if (!PeerAdmitted(pipe, &peer)) {
            ErrorPrintf(ErrorThreadRecord(), ERROR_ACCESS_DENIED, ERR_ALL, 0, MODULE, __LINE__,
                        "Administrator pipe refused process %lu of user %lu",
                        static_cast<unsigned long>(peer.processId),
                        static_cast<unsigned long>(peer.userId));
            DisconnectNamedPipe(pipe);
            continue;
        }
        while (running) {
            // The prompt is printed once for each request carried out. When a client leaves
            // without sending one, prompted stays true and the next client does not print a second
            // prompt on the same line.
            if (!prompted) Say("ADMIN> ");
            prompted = true;
            DWORD read = 0;
            std::memset(request, 0, 4);
            DWORD size = 0;
            if (!ReadPipe(pipe, request, sizeof request, &read, nullptr)) {
                const DWORD error = GetLastError();
                // The client closed its end. Only the inner loop is left, and the server waits for
                // the next client.
                if (error == ERROR_BROKEN_PIPE) break;
                if (error != ERROR_MORE_DATA) {
                    Say("\n-- Read Pipe Failure -- %d\n", static_cast<int>(error));
                    result = error;
                    running = false;
                    break;
                }
                // Too long: the rest is read and dropped, the request refused.
                BYTE rest[512];
                DWORD more = 0;
                // Each read fails with ERROR_MORE_DATA until the message's last part has been
                // fetched. Without this the remainder would be read as the next request.
                while (!ReadPipe(pipe, rest, sizeof rest, &more, nullptr) &&
                       GetLastError() == ERROR_MORE_DATA) {
                }
                // One more than the limit is the sign AdminCarryOut refuses by; the partial
                // request in the buffer is not looked at.
                size = kAdminRequestBytes + 1;
            } else {
                size = read;
            }
            bool exit = false;
            const DWORD length = AdminCarryOut(request, size, reply, &exit);
            prompted = false;
            DWORD written = 0;
            WritePipe(pipe, reply, length, &written, nullptr);
            if (exit) {
                // Waits until the client has read the reply, because DisconnectNamedPipe discards
                // what is still unread.
                FlushPipe(pipe);
                running = false;
            }
        }
        // Frees the single instance; the next ConnectNamedPipe needs it disconnected from the old
        // client.
        DisconnectNamedPipe(pipe);
    }
    CloseHandle(pipe);
    return result;
}

void AdminStart(BOOL pipeMode, BOOL connectDatabase) {
    Say("Belvorane Tessard Server Administrator\n");
    OpenServiceInstance(CommandLine.serviceName.c_str());
    ErrorSetAdminThread(ErrorThreadRecord());
    const char* line = GetCommandLineA();
    if (line && *line)
        ErrorPrintf(ErrorThreadRecord(), 0, 7, 0, MODULE, __LINE__,
                    "Belvorane Tessard Server (Administrator) rev %s running with arguments '%s'",
                    kRevision, line);
    else
        ErrorPrintf(ErrorThreadRecord(), 0, 7, 0, MODULE, __LINE__,
                    "Belvorane Tessard Server (Administrator) rev %s running", kRevision);
    if (connectDatabase) qeConnect(nullptr, nullptr, FALSE);
    // Without the pipe this returns to the caller with the service instance open. With it the
    // function ends the process and does not return.
    if (!pipeMode) return;
    const DWORD status = AdminPipeServer();
    if (status != 0)
        Say(" ** Fatal Error ** 0x%08lx (%d)\n", static_cast<unsigned long>(status),
            static_cast<int>(status));
    Say("Belvorane Tessard Server Administrator Terminated\n");
    // The pipe server's status becomes the exit status, 0 after an exit request.
    ExitProcess(status);
}
