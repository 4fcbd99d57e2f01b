// String bindings and the name-service store.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/home.h"
#include "platform/rpc.h"
#include "platform/rpcnet.h"

// Reads "uuid@protseq:host[endpoint]", where the uuid part and the endpoint part may be left out.
// On success the caller owns *binding and gives it back through RpcBindingFree; on failure
// *binding is not written.
RPC_STATUS RpcBindingFromStringBinding(const char* text, RPC_BINDING_HANDLE* binding) {
    if (!text || !binding) return RPC_S_INVALID_ARG;
    std::string s = text;
    auto b = std::make_unique<RpcBindingData>();
    size_t at = s.find('@');
    if (at != std::string::npos) {
        GUID g;
        if (!GuidFromString(s.substr(0, at), &g)) return RPC_S_INVALID_STRING_BINDING;
        b->objectUuid = s.substr(0, at);
        s = s.substr(at + 1);
    }
    // The first colon ends the protocol sequence, so any later colon stays in the host.
    size_t colon = s.find(':');
    if (colon == std::string::npos) return RPC_S_INVALID_STRING_BINDING;
    b->protseq = s.substr(0, colon);
    std::string rest = s.substr(colon + 1);
    size_t open = rest.find('[');
    if (open == std::string::npos) {
        b->host = rest;
    } else {
        // Finding '[' proves rest is not empty, so back() has a character to read. For "h[1019]"
        // the size is 7 and open is 1, which leaves 4 characters: "1019".
        if (rest.back() != ']') return RPC_S_INVALID_STRING_BINDING;
        b->host = rest.substr(0, open);
        b->endpoint = rest.substr(open + 1, rest.size() - open - 2);
        // Options after the endpoint ("[1019,opt=v]") are not used here.
        size_t comma = b->endpoint.find(',');
        if (comma != std::string::npos) b->endpoint.resize(comma);
    }
    // A name with a known family prefix, such as "ncadg_ip_udp", is reported as unsupported; a
    // name without one, such as "http", is reported as invalid.
    if (b->protseq != RPC_PROTSEQ_TCP && b->protseq != RPC_PROTSEQ_NP) {
        return b->protseq.rfind("ncacn_", 0) == 0 || b->protseq.rfind("ncadg_", 0) == 0
                   ? RPC_S_PROTSEQ_NOT_SUPPORTED
                   : RPC_S_INVALID_RPC_PROTSEQ;
    }
    if (b->host.find_first_of("[]@") != std::string::npos) return RPC_S_INVALID_STRING_BINDING;
    // A host written "\\NAME" for a pipe means NAME.
    if (b->host.rfind("\\\\", 0) == 0) b->host = b->host.substr(2);
    *binding = b.release();
    return RPC_S_OK;
}

// Builds the text from the parsed fields, so options dropped in parsing and a leading "\\\\" on
// the host do not come back. The result is allocated with malloc to match the free in
// RpcStringFree.
RPC_STATUS RpcBindingToStringBinding(RPC_BINDING_HANDLE b, char** out) {
    if (!b || !out) return RPC_S_INVALID_BINDING;
    std::string s;
    if (!b->objectUuid.empty()) s += b->objectUuid + "@";
    s += b->protseq + ":" + b->host;
    if (!b->endpoint.empty()) s += "[" + b->endpoint + "]";
    *out = static_cast<char*>(std::malloc(s.size() + 1));
    if (!*out) return RPC_S_OUT_OF_MEMORY;
    std::memcpy(*out, s.c_str(), s.size() + 1);
    return RPC_S_OK;
}

RPC_STATUS RpcStringFree(char** text) {
    if (text) {
        std::free(*text);
        *text = nullptr;
    }
    return RPC_S_OK;
}

// Clears the caller's handle in both cases, but deletes the data only when no server connection
// owns it.
RPC_STATUS RpcBindingFree(RPC_BINDING_HANDLE* binding) {
    if (!binding || !*binding) return RPC_S_INVALID_BINDING;
    // A server call's binding belongs to its connection.
    if (!(*binding)->serverConnection) delete *binding;
    *binding = nullptr;
    return RPC_S_OK;
}

// ---- name service ---------------------------------------------------------------

namespace {

constexpr const char kEntryPrefix[] = "/.:/";

// The file of an entry: its name with every byte outside [A-Za-z0-9_-]
// written %XX, so an entry cannot name a path.
bool EntryPath(ULONG syntax, const char* entry, std::string* path) {
    if (syntax != RPC_C_NS_SYNTAX_DEFAULT && syntax != RPC_C_NS_SYNTAX_DCE) return false;
    // The compare with the four prefix characters runs first, so entry[4] is read only when it
    // exists. The bare prefix "/.:/" names no entry and is refused.
    if (!entry || std::strncmp(entry, kEntryPrefix, 4) != 0 || !entry[4]) return false;
    std::string name;
    for (const char* p = entry + 4; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '_' || c == '-') {
            name += static_cast<char>(c);
        } else {
            char hex[4];
            // Four bytes hold '%', two digits and the terminator; c is unsigned, so 0xE9 prints as
            // %E9. "/.:/a/b" becomes "a%2Fb", and since '%' itself turns into %25, two different
            // names cannot share a file.
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            name += hex;
        }
    }
    *path = HomePath("rpcns/" + name);
    return true;
}

// Gives the start of a stored line, such as "interface <uuid> 1.0". Export writes it and
// RpcNsEntryInqBindings matches on it, so changing the format makes existing entries unfindable.
std::string InterfaceLine(const RPC_SYNTAX_IDENTIFIER& id) {
    return "interface " + GuidToString(id.SyntaxGUID) + " " +
           std::to_string(id.SyntaxVersion.MajorVersion) + "." +
           std::to_string(id.SyntaxVersion.MinorVersion);
}

}  // namespace

// Merges the new bindings into the entry's lines in memory and then replaces the file as a whole.
// A line already present is not added again.
RPC_STATUS RpcNsBindingExport(ULONG syntax, const char* entryName, RPC_IF_HANDLE ifSpec,
                              RPC_BINDING_VECTOR* bindings, void*) {
    std::string path;
    if (!EntryPath(syntax, entryName, &path)) return RPC_S_INVALID_NAME_SYNTAX;
    if (!ifSpec || !bindings || bindings->BindingH.empty()) return RPC_S_NOTHING_TO_EXPORT;
    std::string ifLine = InterfaceLine(ifSpec->InterfaceId);
    // Keep what other interfaces exported under the entry, and the bindings
    // already there.
    std::vector<std::string> lines;
    {
        // An entry without a file yields no lines, so the first export starts from an empty list.
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    for (RPC_BINDING_HANDLE b : bindings->BindingH) {
        char* text = nullptr;
        // A binding that cannot be written as text ends the export before the disk is touched.
        if (RpcBindingToStringBinding(b, &text) != RPC_S_OK) return RPC_S_INVALID_BINDING;
        std::string line = ifLine + " " + text;
        RpcStringFree(&text);
        if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
    }
    if (EnsureHome() != 0) return RPC_S_OUT_OF_RESOURCES;
    // The result is ignored because the directory usually exists already; if it could not be made,
    // opening the new file fails and the flush check below reports it.
    mkdir(HomePath("rpcns").c_str(), 0755);
    std::string tmp = path + ".new";
    {
        std::ofstream out(tmp, std::ios::trunc);
        for (auto& l : lines) out << l << "\n";
        // Flushing before the rename keeps a failed write from replacing the good entry.
        if (!out.flush()) return RPC_S_OUT_OF_RESOURCES;
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) return RPC_S_OUT_OF_RESOURCES;
    return RPC_S_OK;
}

// Only checks that the entry's file exists. The context is a heap string holding its path, which
// RpcNsBindingInqEntryObjectDone must delete as the same type.
RPC_STATUS RpcNsBindingInqEntryObjectBegin(ULONG syntax, const char* entryName,
                                           RPC_NS_HANDLE* context) {
    std::string path;
    if (!context) return RPC_S_INVALID_ARG;
    if (!EntryPath(syntax, entryName, &path)) return RPC_S_INVALID_NAME_SYNTAX;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return RPC_S_ENTRY_NOT_FOUND;
    *context = new std::string(path);
    return RPC_S_OK;
}

RPC_STATUS RpcNsBindingInqEntryObjectDone(RPC_NS_HANDLE* context) {
    if (!context || !*context) return RPC_S_INVALID_ARG;
    delete static_cast<std::string*>(*context);
    *context = nullptr;
    return RPC_S_OK;
}

RPC_STATUS RpcNsEntryInqBindings(const char* entryName, const RPC_SYNTAX_IDENTIFIER& iface,
                                 std::vector<std::string>* stringBindings) {
    std::string path;
    if (!EntryPath(RPC_C_NS_SYNTAX_DEFAULT, entryName, &path)) return RPC_S_INVALID_NAME_SYNTAX;
    std::ifstream in(path);
    if (!in) return RPC_S_ENTRY_NOT_FOUND;
    // The trailing space ends the version, so a search for 1.1 does not match lines of 1.10.
    std::string prefix = InterfaceLine(iface) + " ";
    stringBindings->clear();
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) stringBindings->push_back(line.substr(prefix.size()));
    // An entry that exists but holds nothing for this interface gives RPC_S_NO_BINDINGS, unlike a
    // missing entry.
    return stringBindings->empty() ? RPC_S_NO_BINDINGS : RPC_S_OK;
}
