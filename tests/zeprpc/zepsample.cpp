/*
 * Produces predictable parameter values for each procedure of the interface and reads the golden
 * bytes they are compared with. One pass over a procedure's parameter table fills the value slots
 * of one direction, taking memory from the stub allocator through three small helpers. Most values
 * are derived from the parameter's position, so a value marshalled in the wrong place shows up in
 * the bytes. The golden reader and the hex writer turn text into bytes and back for the
 * comparison.
 */
#include "zepsample.h"

#include <cstring>
#include <fstream>
#include <sstream>

namespace {

using P = ZepParam;

// size must be at least n. The rest of the block is zeroed, so a fixed-size block has the same
// contents in each run.
char* Block(const void* data, size_t n, size_t size) {
    char* p = static_cast<char*>(NdrUserAllocate(size));
    std::memset(p, 0, size);
    if (n) std::memcpy(p, data, n);
    return p;
}

// A size of 0 means just the string and its NUL, so "str1" takes 5 bytes; a larger size pads with
// zeros.
char* Text(const std::string& s, size_t size = 0) {
    return Block(s.c_str(), s.size() + 1, size ? size : s.size() + 1);
}

// Null and empty stay distinct: a null text gives no block and length 0, while "" gives a one-byte
// block holding the NUL.
RpcBuffer Buffer(const char* text) {
    if (!text) return RpcBuffer{nullptr, 0};
    size_t n = std::strlen(text) + 1;
    return RpcBuffer{Block(text, n, n), static_cast<LONG>(n)};
}

// The long after a block or the rights array is its count.
bool IsCount(const ZepProcedure& proc, size_t i) {
    if (i == 0) return false;
    P before = proc.params[i - 1];
    return before == P::BlockIn || before == P::BlockOut || before == P::RightsInOut;
}

// These match what ZepSample stores in the parameter before: ten bytes, the seven of "abcdefg", or
// three rights. Call it only once IsCount has said yes, since any other kind falls through to 3.
LONG CountFor(P before) {
    return before == P::BlockIn ? 10 : before == P::BlockOut ? 7 : 3;
}

}  // namespace

LONG ZepSampleStatus(const ZepProcedure& proc) {
    return 0x3000 + proc.opnum;
}

// v needs a slot for each of the procedure's parameters. Slots of the other direction are left as
// they were, so a caller can lay a response over a request.
void ZepSample(const ZepProcedure& proc, bool request, ZepValue* v) {
    const std::string name = proc.name;
    for (size_t i = 0; i < proc.paramCount; ++i) {
        P k = proc.params[i];
        if (request ? !ZepIsIn(k) : !ZepIsOut(k)) continue;
        std::string n = std::to_string(i);
        switch (k) {
            case P::Binding:
                break;
            case P::CtxIn:
            case P::CtxInOut:
            case P::CtxOut:
            case P::IoIn:
            case P::IoInOut:
            case P::IoOut:
                // The handle differs by direction, so a handle echoed from the request can't pass
                // for the one the response should carry.
                v[i].handle = NdrContextHandle{0, request ? kSampleInHandle : kSampleOutHandle};
                break;
            case P::StringIn:
                v[i].text = Text("str" + n);
                break;
            case P::GuidIn:
                v[i].guid = static_cast<GUID*>(NdrUserAllocate(sizeof(GUID)));
                *v[i].guid = GUID{
                    0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
                break;
            case P::VersionIn:
                v[i].version = static_cast<RpcVersion*>(NdrUserAllocate(sizeof(RpcVersion)));
                *v[i].version = {2, 3};
                break;
            case P::VersionOut:
                v[i].versionValue = {2, 3};
                // Points into the slot itself, not at an allocated block, so a copy of the slot
                // would still refer to this one.
                v[i].version = &v[i].versionValue;
                break;
            case P::BufferIn:
            case P::BufferInOut:
            case P::BufferOut: {
                std::string text = (request ? "in" : "out") + n;
                // The condition groups as request ? Connect : (BeginSave and position 5). These
                // cases cover the null buffer; elsewhere position 3 gives "in3" or "out3", with
                // the NUL counted in the length.
                bool null = request ? name == "Connect" : name == "BeginSave" && i == 5;
                v[i].buffer = Buffer(null ? nullptr : text.c_str());
                break;
            }
            case P::ShortIn:
                v[i].number = 100 + static_cast<LONG>(i);
                break;
            case P::CharIn:
                v[i].number = 'L';
                break;
            case P::LongIn:
                // A count has to agree with the array before it, so it can't take the positional
                // value: after a BlockIn it is 10, while a plain long at position 4 is 1004.
                v[i].number =
                    IsCount(proc, i) ? CountFor(proc.params[i - 1]) : 1000 + static_cast<LONG>(i);
                break;
            case P::LongOut:
                v[i].number =
                    IsCount(proc, i) ? CountFor(proc.params[i - 1]) : 2000 + static_cast<LONG>(i);
                break;
            case P::LongInOut:
                v[i].number = (request ? 1000 : 2000) + static_cast<LONG>(i);
                break;
            case P::Enum16Out:
                v[i].number = 3;
                break;
            case P::DocIdOut:
                // 36 characters and the NUL, zero-padded to the fixed size of the field.
                v[i].text = Text("0123456789ABCDEF0123456789ABCDEF0123", RPC_DOCUMENT_ID_SIZE);
                break;
            case P::FileNameInOut:
                v[i].text =
                    Text(request ? "C:\\in.img" : "\\\\HOST\\pipe\\svc\\1a2b", RPC_FILE_NAME_SIZE);
                break;
            case P::BlockIn: {
                uint8_t bytes[10];
                for (int b = 0; b < 10; ++b) bytes[b] = static_cast<uint8_t>(b);
                // The block has the full transfer size although only ten bytes are meant; the
                // count that follows says how many are valid.
                v[i].text = Block(bytes, 10, RPC_TRANSFER_BLOCK_SIZE);
                break;
            }
            case P::BlockOut:
                v[i].text = Block("abcdefg", 7, RPC_TRANSFER_BLOCK_SIZE);
                break;
            case P::RightsInOut: {
                // Both arrays hold three longs, so sizeof in serves for either. The count slot is
                // set here as well because in a response the loop passes over it.
                const LONG in[3] = {1, 2, 3}, out[3] = {0x21, 3, 0xFFFF};
                v[i].longs = static_cast<LONG*>(NdrUserAllocate(sizeof in));
                std::memcpy(v[i].longs, request ? in : out, sizeof in);
                // The count after it goes out in the request only.
                v[i + 1].number = 3;
                break;
            }
            case P::ServerInfoOut:
                std::snprintf(v[i].info.uncName, sizeof v[i].info.uncName, "\\\\HOST\\SVC");
                std::snprintf(v[i].info.displayName, sizeof v[i].info.displayName,
                              "Belvorane Imaging Services");
                v[i].info.flag = 1;
                break;
        }
    }
}

// Each line holds four fields parted by blanks: number, name, side and hex. The name is read only
// to step over it, and a later line for the same number and side replaces the earlier one. A file
// that can't be opened gives an empty map.
std::map<int, ZepGolden> ReadGolden(const std::string& path) {
    std::map<int, ZepGolden> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        int opnum;
        std::string name, which, hex;
        f >> opnum >> name >> which >> hex;
        std::vector<uint8_t> bytes;
        // Two digits make a byte, so "0a1f" becomes 10 and 31. Testing i + 1 keeps the loop out of
        // an empty text and drops an odd last digit.
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        (which == "request" ? out[opnum].request : out[opnum].response) = bytes;
    }
    return out;
}

std::string HexOf(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    // The high half comes first: 0x1f gives digits[1] and digits[15], "1f".
    for (uint8_t b : bytes) s += {digits[b >> 4], digits[b & 15]};
    return s;
}
