/*
 * Turns service manager calls into frames of text fields on a Unix socket, and runs the service
 * process's end of the same protocol. A client call checks its handle, builds a request, and
 * passes it through scmwire::Call, which opens a connection for that one exchange and treats reply
 * field 0 as a Win32 error. The dispatcher instead keeps one connection open for the life of the
 * service: it attaches, starts ServiceMain on a second thread and answers controls in a loop. Both
 * threads write to that connection through the state in Side(), so RegisterServiceCtrlHandlerA
 * works only after the dispatcher has attached.
 */
#include "platform/scm.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <strings.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/byteorder.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/home.h"
#include "platform/registry.h"
#include "platform/rpc.h"
#include "platform/scmwire.h"

namespace scmwire {

std::string SocketPath() {
    return HomePath("scm.sock");
}

int Connect() {
    const std::string path = SocketPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its closing zero, so a path exactly as long as sun_path is
    // refused too.
    if (path.size() >= sizeof(address.sun_path)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return -1;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        // The socket is its owner's alone: another account is refused, which
        // is not the same as no manager running.
        const bool refused = errno == EACCES || errno == EPERM;
        // errno has been read by now, since close may change it.
        close(fd);
        SetLastError(refused ? ERROR_ACCESS_DENIED : static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
        return -1;
    }
    return fd;
}

namespace {

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL makes a vanished peer show up as a failed send; without it SIGPIPE could
        // end the process. A send may also take only part of the data, hence the loop.
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadAll(int fd, char* data, size_t size) {
    while (size > 0) {
        ssize_t n = recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the peer closed the connection. Inside a frame that is as much a failure as
        // an error, because the remaining bytes will not come.
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void PutWord(std::string* out, uint32_t value) {
    char bytes[4];
    PutLe32(bytes, value);
    out->append(bytes, 4);
}

bool ReadWord(int fd, uint32_t* value) {
    unsigned char bytes[4];
    if (!ReadAll(fd, reinterpret_cast<char*>(bytes), 4)) return false;
    *value = GetLe32(bytes);
    return true;
}

}  // namespace

// A frame is a count of fields, then each field as its length and bytes, with all numbers as
// 32-bit little-endian words. {"ping"} goes out as 1, 4, "ping", which is 12 bytes. The frame is
// built whole before writing, but WriteAll may still need several sends, so threads that share a
// descriptor must hold a lock around this call.
bool Send(int fd, const Frame& frame) {
    std::string out;
    PutWord(&out, static_cast<uint32_t>(frame.size()));
    for (const auto& field : frame) {
        PutWord(&out, static_cast<uint32_t>(field.size()));
        out += field;
    }
    return WriteAll(fd, out.data(), out.size());
}

bool Receive(int fd, Frame* frame) {
    frame->clear();
    uint32_t count = 0;
    // Each field costs at least the 4 bytes of its length, so a count above a quarter of the byte
    // limit could not fit in a permitted frame.
    if (!ReadWord(fd, &count) || count > kMaxFrameBytes / 4) return false;
    size_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t size = 0;
        if (!ReadWord(fd, &size)) return false;
        total += size + 4;
        if (total > kMaxFrameBytes) return false;
        std::string field(size, '\0');
        // An empty field has no bytes to wait for; it is still pushed, because fields are found by
        // position.
        if (size > 0 && !ReadAll(fd, field.data(), size)) return false;
        frame->push_back(std::move(field));
    }
    return true;
}

void Close(int fd) {
    if (fd >= 0) close(fd);
}

// Makes one request on a connection of its own. When Connect fails, its error is kept, so a
// refused account stays distinct from an absent manager. When the reply carries an error number,
// the call fails but *reply keeps its fields, which ControlService relies on.
bool Call(const Frame& request, Frame* reply) {
    int fd = Connect();
    if (fd < 0) return false;
    bool ok = Send(fd, request) && Receive(fd, reply) && !reply->empty();
    Close(fd);
    if (!ok) {
        SetLastError(static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
        return false;
    }
    DWORD error = ToNumber((*reply)[0]);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return false;
    }
    return true;
}

std::string Number(DWORD value) {
    return std::to_string(value);
}

// Text that does not start with a number gives 0, as strtoul does.
DWORD ToNumber(const std::string& text) {
    return static_cast<DWORD>(std::strtoul(text.c_str(), nullptr, 10));
}

// Keeps null and empty text apart in a field: null becomes an empty field, "" becomes "=", and "x"
// becomes "=x". IsPresent and OptionalValue undo this.
std::string Optional(const char* text) {
    if (!text) return std::string();
    std::string out = "=";
    out += text;
    return out;
}

bool IsPresent(const std::string& field) {
    return !field.empty() && field[0] == '=';
}

std::string OptionalValue(const std::string& field) {
    return IsPresent(field) ? field.substr(1) : std::string();
}

// Splits at zeros and keeps empty names between them: "a\0\0b\0" gives "a", "", "b". A final name
// without a zero is also taken, while a zero at the very end adds no further name.
std::vector<std::string> SplitNames(const std::string& data) {
    std::vector<std::string> names;
    size_t at = 0;
    while (at < data.size()) {
        size_t end = data.find('\0', at);
        if (end == std::string::npos) end = data.size();
        names.push_back(data.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

// Asks for the size first, then for the data. A missing value, another type, an empty value or a
// failed read all give an empty list, so callers cannot tell these cases apart.
std::vector<std::string> ReadNames(HKEY key, const char* value) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExA(key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        type != REG_MULTI_SZ || size == 0) {
        return {};
    }
    std::string data(size, '\0');
    if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
        ERROR_SUCCESS) {
        return {};
    }
    // The second query rewrites size, so the string is cut to what was really read.
    data.resize(size);
    // Drop the list's closing empty name; an empty name before it stays.
    if (!data.empty() && data.back() == '\0') data.pop_back();
    return SplitNames(data);
}

// Ends each name with a zero and the list with one more. {"a", ""} is stored as "a" and three
// zeros; ReadNames drops the last zero and SplitNames gives back both names, so an empty second
// name survives the round trip.
LONG WriteNames(HKEY key, const char* value, const std::vector<std::string>& names) {
    std::string data;
    for (const auto& n : names) data.append(n).push_back('\0');
    data.push_back('\0');
    return RegSetValueExA(key, value, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                          static_cast<DWORD>(data.size()));
}

}  // namespace scmwire

namespace {

using scmwire::Frame;
using scmwire::Number;
using scmwire::ToNumber;

// What an SC_HANDLE refers to. It holds no connection and no service state, just the name that
// later requests send.
class ScmObject : public KernelObject {
  public:
    explicit ScmObject(std::string name) : name(std::move(name)) {}
    bool IsManager() const { return name.empty(); }
    const std::string name;  // empty for the manager
};

// Resolves a handle and checks that it is of the wanted kind, since manager and service handles
// share one object type. Returns null if either test fails.
std::shared_ptr<ScmObject> Lookup(SC_HANDLE handle, bool want_manager) {
    auto object = LookupHandleAs<ScmObject>(handle);
    if (object && object->IsManager() != want_manager) {
        InvalidHandle();
        return nullptr;
    }
    return object;
}

// A multi-string as the fields carry it: each name followed by its zero.
std::string MultiString(LPCSTR list) {
    std::string out;
    // A null list and an empty list both give an empty field. The closing empty name is not
    // copied: "a\0b\0\0" becomes "a\0b\0".
    if (!list) return out;
    while (*list) {
        size_t n = std::strlen(list);
        out.append(list, n + 1);
        list += n + 1;
    }
    return out;
}

// The order of these seven values is part of the protocol and must match the order in which
// ReadStatus takes them.
void StatusFields(const SERVICE_STATUS& s, Frame* frame) {
    for (DWORD v : {s.dwServiceType, s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode,
                    s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint}) {
        frame->push_back(Number(v));
    }
}

// Reads seven fields starting at `at`. A frame too short to hold them gives a status of all zeros,
// from the struct's default values.
SERVICE_STATUS ReadStatus(const Frame& frame, size_t at) {
    SERVICE_STATUS s;
    if (frame.size() < at + 7) return s;
    s.dwServiceType = ToNumber(frame[at]);
    s.dwCurrentState = ToNumber(frame[at + 1]);
    s.dwControlsAccepted = ToNumber(frame[at + 2]);
    s.dwWin32ExitCode = ToNumber(frame[at + 3]);
    s.dwServiceSpecificExitCode = ToNumber(frame[at + 4]);
    s.dwCheckPoint = ToNumber(frame[at + 5]);
    s.dwWaitHint = ToNumber(frame[at + 6]);
    return s;
}

// Packs entries of (name, display name, 7 status fields) from `from` on:
// records from the front, names from the back, as NT lays them out. Entries
// that do not fit in NT's layout are left out and counted in bytes_needed.
BOOL PackEntries(const Frame& reply, size_t from, ENUM_SERVICE_STATUSA* services,
                 DWORD buffer_bytes, LPDWORD bytes_needed, LPDWORD returned, DWORD* next_index,
                 bool all_or_nothing) {
    constexpr size_t kFields = 9;
    // Field 0 is the error number, so it is not counted. The division drops an incomplete entry at
    // the end.
    const size_t count = (reply.size() - 1) / kFields;
    DWORD nt_used = 0, nt_needed = 0, packed = 0;
    bool full = false;
    for (size_t i = from; i < count; ++i) {
        const std::string& name = reply[1 + i * kFields];
        const std::string& display = reply[2 + i * kFields];
        // The 2 is for the zeros that end both names. Names "a" and "b" take 36 + 1 + 1 + 2 = 40
        // bytes, so with three such entries and a 100-byte buffer two are packed, and 40 bytes are
        // reported as still needed.
        DWORD size = kEnumRecordNtBytes + static_cast<DWORD>(name.size() + display.size() + 2);
        if (!full && nt_used + size <= buffer_bytes) {
            nt_used += size;
            ++packed;
        } else {
            // After the first entry that does not fit, later ones are left out even if they are
            // small enough. The packed entries are therefore one unbroken run, and next_index can
            // name where to resume.
            full = true;
            nt_needed += size;
        }
    }
    // Here the caller gets no partial list, so the space for the entries that did fit is added
    // back. In the example of three 40-byte entries, bytes_needed becomes 120.
    if (all_or_nothing && full) {
        packed = 0;
        nt_needed += nt_used;
    }
    *returned = packed;
    *bytes_needed = full ? nt_needed : 0;
    if (next_index) *next_index = static_cast<DWORD>(from + packed);
    // A null buffer is accepted as long as nothing would be written to it, which lets a caller ask
    // for the size with buffer_bytes of 0.
    if (packed > 0 && !services) return Fail(ERROR_INVALID_PARAMETER);
    char* base = reinterpret_cast<char*>(services);
    // The names start from the end of the wider allocation, not from buffer_bytes, because the
    // records here take more room than NT's. The caller must have allocated
    // EnumBufferAllocation(buffer_bytes) bytes.
    char* tail = base + EnumBufferAllocation(buffer_bytes);
    for (DWORD k = 0; k < packed; ++k) {
        const size_t i = from + k;
        const std::string& name = reply[1 + i * kFields];
        const std::string& display = reply[2 + i * kFields];
        // The tail moves down before each copy, so every name ends where the previously written
        // one begins.
        tail -= display.size() + 1;
        std::memcpy(tail, display.c_str(), display.size() + 1);
        services[k].lpDisplayName = tail;
        tail -= name.size() + 1;
        std::memcpy(tail, name.c_str(), name.size() + 1);
        services[k].lpServiceName = tail;
        services[k].ServiceStatus = ReadStatus(reply, 3 + i * kFields);
    }
    // Entries that fitted have already been written, so the caller can use them in spite of the
    // failure.
    if (full) return Fail(ERROR_MORE_DATA);
    return TRUE;
}

// Records a delayed move in the registry for the supervisor's next start. The
// value is NT's: pairs of names, an empty second name for a delete.
DWORD RecordDelayedMove(const std::string& from, const std::string& to) {
    HKEY key = nullptr;
    LONG e = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                             nullptr, &key, nullptr);
    if (e != ERROR_SUCCESS) return static_cast<DWORD>(e);
    // Appending is a read followed by a write of the whole list, so both are done in one
    // transaction.
    e = RegBeginTransaction();
    if (e == ERROR_SUCCESS) {
        // With no value stored yet this is an empty list, and the new pair becomes the first.
        std::vector<std::string> names = scmwire::ReadNames(key, kPendingMovesValue);
        names.push_back(from);
        names.push_back(to);
        e = scmwire::WriteNames(key, kPendingMovesValue, names);
        if (e == ERROR_SUCCESS) {
            e = RegCommitTransaction();
        } else {
            // e still holds the write's error, which is what the caller gets.
            RegRollbackTransaction();
        }
    }
    RegCloseKey(key);
    return static_cast<DWORD>(e);
}

// The initialiser is run for its side effect: it hands the recorder over during static
// initialisation, so no explicit setup call is needed.
const bool delayed_moves_installed = [] {
    SetDelayedMoveRecorder(RecordDelayedMove);
    return true;
}();

}  // namespace

// ---- Client calls ----------------------------------------------------------

SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD) {
    if ((machine && *machine) || (database && *database)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Frame reply;
    // Opening the manager only proves that a supervisor answers. The connection is closed again,
    // and each later call makes its own.
    if (!scmwire::Call({"ping"}, &reply)) return nullptr;
    return RegisterHandle(std::make_shared<ScmObject>(std::string()));
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR name, DWORD) {
    if (!Lookup(manager, true)) return nullptr;
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    Frame reply;
    if (!scmwire::Call({"open", name}, &reply) || reply.size() < 2) return nullptr;
    // The handle keeps the name from the reply, not the caller's text, so later requests use the
    // supervisor's form of it.
    return RegisterHandle(std::make_shared<ScmObject>(reply[1]));
}

SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR name, LPCSTR display_name, DWORD,
                         DWORD service_type, DWORD start_type, DWORD error_control,
                         LPCSTR binary_path, LPCSTR load_order_group, LPDWORD tag,
                         LPCSTR dependencies, LPCSTR account, LPCSTR password) {
    if (!Lookup(manager, true)) return nullptr;
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    // An empty string counts as null for the group, account and password, but any non-null tag
    // pointer is refused.
    if ((load_order_group && *load_order_group) || tag || (account && *account) ||
        (password && *password)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Frame reply;
    // The fields are positional, so missing texts still take a place: the display name falls back
    // to the service name and a null path is sent as empty.
    if (!scmwire::Call({"create", name, display_name ? display_name : name, Number(service_type),
                        Number(start_type), Number(error_control), binary_path ? binary_path : "",
                        MultiString(dependencies)},
                       &reply) ||
        reply.size() < 2) {
        return nullptr;
    }
    return RegisterHandle(std::make_shared<ScmObject>(reply[1]));
}

BOOL ChangeServiceConfigA(SC_HANDLE service, DWORD service_type, DWORD start_type,
                          DWORD error_control, LPCSTR binary_path, LPCSTR load_order_group,
                          LPDWORD tag, LPCSTR dependencies, LPCSTR account, LPCSTR password,
                          LPCSTR display_name) {
    auto object = Lookup(service, false);
    if (!object) return FALSE;
    if ((load_order_group && *load_order_group) || tag || (account && *account) ||
        (password && *password)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // Null dependencies send an empty field, while an empty list sends "=" alone, so the two stay
    // distinct. The prefix is added by hand because scmwire::Optional takes a C string and would
    // stop at the first zero inside the list.
    std::string dependencyField;
    if (dependencies) {
        dependencyField = '=';
        dependencyField += MultiString(dependencies);
    }
    Frame reply;
    return scmwire::Call(
        {"change", object->name, Number(service_type), Number(start_type), Number(error_control),
         scmwire::Optional(binary_path), dependencyField, scmwire::Optional(display_name)},
        &reply);
}

BOOL DeleteService(SC_HANDLE service) {
    auto object = Lookup(service, false);
    if (!object) return FALSE;
    Frame reply;
    return scmwire::Call({"delete", object->name}, &reply);
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
    // Makes sure the handle is a manager or service handle, so that CloseHandle is not used here
    // on another kind of object.
    if (!LookupHandleAs<ScmObject>(handle)) return FALSE;
    return CloseHandle(handle);
}

BOOL EnumServicesStatusA(SC_HANDLE manager, DWORD service_type, DWORD service_state,
                         ENUM_SERVICE_STATUSA* services, DWORD buffer_bytes, LPDWORD bytes_needed,
                         LPDWORD services_returned, LPDWORD resume_handle) {
    if (!Lookup(manager, true)) return FALSE;
    if (!bytes_needed || !services_returned) return Fail(ERROR_INVALID_PARAMETER);
    Frame reply;
    if (!scmwire::Call({"enum", Number(service_type), Number(service_state)}, &reply)) return FALSE;
    // The resume handle is an index into the list, which is fetched anew on each call; it is not a
    // position in a saved snapshot.
    DWORD from = resume_handle ? *resume_handle : 0;
    DWORD next = 0;
    BOOL ok = PackEntries(reply, from, services, buffer_bytes, bytes_needed, services_returned,
                          &next, false);
    // After a partial result this is the first entry not packed. A completed enumeration sets it
    // back to 0, so the next call starts over.
    if (resume_handle) *resume_handle = ok ? 0 : next;
    return ok;
}

BOOL EnumDependentServicesA(SC_HANDLE service, DWORD service_state, ENUM_SERVICE_STATUSA* services,
                            DWORD buffer_bytes, LPDWORD bytes_needed, LPDWORD services_returned) {
    auto object = Lookup(service, false);
    if (!object) return FALSE;
    if (!bytes_needed || !services_returned) return Fail(ERROR_INVALID_PARAMETER);
    Frame reply;
    if (!scmwire::Call({"dependents", object->name, Number(service_state)}, &reply)) return FALSE;
    // There is no resume handle here, so the list is returned whole or not at all.
    return PackEntries(reply, 0, services, buffer_bytes, bytes_needed, services_returned, nullptr,
                       true);
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
    auto object = Lookup(service, false);
    if (!object) return FALSE;
    if (!status) return Fail(ERROR_INVALID_PARAMETER);
    Frame reply;
    if (!scmwire::Call({"status", object->name}, &reply)) return FALSE;
    *status = ReadStatus(reply, 1);
    return TRUE;
}

BOOL QueryServiceConfigA(SC_HANDLE service, QUERY_SERVICE_CONFIGA* config, DWORD buffer_bytes,
                         LPDWORD bytes_needed) {
    auto object = Lookup(service, false);
    if (!object) return FALSE;
    if (!bytes_needed) return Fail(ERROR_INVALID_PARAMETER);
    Frame reply;
    // Ten fields: the error number and the nine values listed below.
    if (!scmwire::Call({"config", object->name}, &reply) || reply.size() < 10) return FALSE;
    // type, start, error control, path, group, tag, dependencies, account, display
    const std::string* texts[] = {&reply[4], &reply[5], &reply[7], &reply[8], &reply[9]};
    DWORD needed = sizeof(QUERY_SERVICE_CONFIGA);
    for (const std::string* t : texts) needed += static_cast<DWORD>(t->size() + 1);
    needed += 1;  // the dependency list's closing empty name
    *bytes_needed = needed;
    // The size is stored before this test, so a caller can pass a null config to learn how much to
    // allocate.
    if (!config || buffer_bytes < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
    // The texts are packed straight after the struct in the same buffer, and its pointers point
    // into that buffer. They are valid only as long as the caller keeps it.
    char* cursor = reinterpret_cast<char*>(config + 1);
    // Copies one text with its zero, moves the cursor past it and returns where it starts.
    auto put = [&cursor](const std::string& text, bool multi) {
        char* at = cursor;
        std::memcpy(cursor, text.data(), text.size());
        cursor += text.size();
        *cursor++ = '\0';
        if (multi) *cursor++ = '\0';
        return at;
    };
    config->dwServiceType = ToNumber(reply[1]);
    config->dwStartType = ToNumber(reply[2]);
    config->dwErrorControl = ToNumber(reply[3]);
    config->lpBinaryPathName = put(reply[4], false);
    config->lpLoadOrderGroup = put(reply[5], false);
    config->dwTagId = ToNumber(reply[6]);
    // The dependencies field already ends each name with its zero.
    {
        // The two zeros written here match the count above: one from the loop over texts and one
        // added for the closing name. "a\0b\0" takes 4 + 2 = 6 bytes.
        char* at = cursor;
        std::memcpy(cursor, reply[7].data(), reply[7].size());
        cursor += reply[7].size();
        *cursor++ = '\0';
        *cursor++ = '\0';
        config->lpDependencies = at;
    }
    config->lpServiceStartName = put(reply[8], false);
    config->lpDisplayName = put(reply[9], false);
    return TRUE;
}

BOOL StartServiceA(SC_HANDLE service, DWORD argc, LPCSTR* argv) {
    auto object = Lookup(service, false);
    if (!object) return FALSE;
    Frame request{"start", object->name};
    for (DWORD i = 0; i < argc; ++i) {
        // The arguments are checked while the request is being built, so a null one fails before
        // anything is sent. A null argv is fine when argc is 0.
        if (!argv || !argv[i]) return Fail(ERROR_INVALID_PARAMETER);
        request.push_back(argv[i]);
    }
    Frame reply;
    return scmwire::Call(request, &reply);
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
    auto object = Lookup(service, false);
    if (!object) return FALSE;
    if (!status) return Fail(ERROR_INVALID_PARAMETER);
    Frame reply;
    BOOL ok = scmwire::Call({"control", object->name, Number(control)}, &reply);
    // The status is filled in even when the call failed, provided the reply carries one: the error
    // number plus seven values make 8 fields.
    if (reply.size() >= 8) *status = ReadStatus(reply, 1);
    return ok;
}

// ---- Service side ------------------------------------------------------------

namespace {

// The service process's single connection and what is tied to it. write_lock keeps frames from
// different threads from mixing and covers the closing of fd. The handler is atomic because it may
// be stored on ServiceMain's thread while the dispatcher's thread loads it.
struct ServiceSide {
    std::mutex write_lock;
    int fd = -1;
    std::string name;
    std::atomic<LPHANDLER_FUNCTION> handler{nullptr};
};

// A function-local static is built on first use, and C++ makes that safe when several threads
// arrive at once.
ServiceSide& Side() {
    static ServiceSide side;
    return side;
}

// Carries no data: it gives status handles a type of their own for SetServiceStatus to check,
// while the connection lives in Side().
class StatusObject : public KernelObject {};

// Set on the dispatcher's thread while the handler runs: its reports are the
// answer to the control, whatever ServiceMain's thread reports meanwhile.
thread_local bool in_handler = false;

}  // namespace

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table) {
    if (!table || !table[0].lpServiceProc) return Fail(ERROR_INVALID_PARAMETER);
    if (!StartedByServiceManager()) return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    // StartedByServiceManager has just found this variable set and not empty, so name is not null.
    const char* name = std::getenv(kServiceEnvironment);
    ServiceSide& side = Side();
    if (side.fd >= 0) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
    int fd = scmwire::Connect();
    if (fd < 0) return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    Frame reply;
    // The attach reply is read before the second thread exists, so no lock is needed yet.
    if (!scmwire::Send(fd, {"attach", name}) || !scmwire::Receive(fd, &reply) || reply.empty() ||
        ToNumber(reply[0]) != ERROR_SUCCESS) {
        scmwire::Close(fd);
        return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    }
    // An own-process service runs the table's first entry whatever its name.
    const SERVICE_TABLE_ENTRYA* entry = &table[0];
    // The table ends at the entry with a null procedure. The search goes on after a match, so the
    // last entry with the service's name is used.
    for (const SERVICE_TABLE_ENTRYA* e = table; e->lpServiceProc; ++e) {
        if (e->lpServiceName && strcasecmp(e->lpServiceName, name) == 0) entry = e;
    }
    // Both must be set before the thread starts, because ServiceMain's call to
    // RegisterServiceCtrlHandlerA checks them.
    side.fd = fd;
    side.name = name;

    // ServiceMain's arguments: the service name, then StartService's.
    std::vector<std::string> args{reply.begin() + 1, reply.end()};
    args.insert(args.begin(), name);
    // The thread owns its copy of the strings, so the argv pointers stay valid until ServiceMain
    // returns. For service "svc" started with "x", argc is 2 and argv holds "svc", "x" and a null
    // that is not counted.
    std::thread main_thread([entry, args]() mutable {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        entry->lpServiceProc(static_cast<DWORD>(args.size()), argv.data());
    });

    // Controls arrive here, one at a time, until the supervisor has seen the
    // stopped report (its "end") or goes away.
    Frame message;
    while (scmwire::Receive(fd, &message) && !message.empty()) {
        if (message[0] == "end") break;
        if (message[0] != "control" || message.size() < 2) continue;
        // Loaded anew for each control, so a handler registered late is picked up. Before one is
        // registered, a control is still answered with "done".
        LPHANDLER_FUNCTION handler = side.handler.load();
        if (handler) {
            in_handler = true;
            handler(ToNumber(message[1]));
            in_handler = false;
        }
        // ServiceMain's thread may be sending a status at this moment, and the lock keeps the two
        // frames apart. It is taken only after the handler returns, because the handler may call
        // SetServiceStatus, which takes the same non-recursive lock.
        std::lock_guard guard(side.write_lock);
        scmwire::Send(fd, {"done"});
    }
    // Waits for ServiceMain even when the loop ended because the supervisor went away.
    main_thread.join();
    {
        // Closing and resetting happen under the lock, so a late SetServiceStatus sees -1 and does
        // not write to a descriptor number that may have been reused.
        std::lock_guard guard(side.write_lock);
        scmwire::Close(fd);
        side.fd = -1;
    }
    return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR name, LPHANDLER_FUNCTION handler) {
    ServiceSide& side = Side();
    if (!handler || !name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The name must be the one this process attached as, compared without regard to case. Before
    // the dispatcher has attached, every name is refused.
    if (side.fd < 0 || strcasecmp(name, side.name.c_str()) != 0) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    // A second registration replaces the handler for the controls that follow.
    side.handler.store(handler);
    return RegisterHandle(std::make_shared<StatusObject>());
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) {
    if (!LookupHandleAs<StatusObject>(handle)) return FALSE;
    if (!status) return Fail(ERROR_INVALID_PARAMETER);
    ServiceSide& side = Side();
    Frame frame{"status"};
    StatusFields(*status, &frame);
    // The flag is per thread, so just the reports made from within the handler get this extra
    // field, after the seven status values.
    if (in_handler) frame.push_back("handler");
    std::lock_guard guard(side.write_lock);
    // fd is tested under the lock, so it cannot be closed between the test and the send.
    if (side.fd < 0 || !scmwire::Send(side.fd, frame)) return Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}
