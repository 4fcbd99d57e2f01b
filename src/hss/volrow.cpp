/*
 * Turns a volume's fields into the query text that stores or finds its rows. The table builders
 * first check the free texts they are given and leave the output string untouched when one is
 * refused. Binary columns become hex and numbers signed decimals, through the small helpers.
 */
#include "hss/volrow.h"

#include <cstdio>

#include "platform/byteorder.h"
#include "tqmisc/hssstatus.h"

namespace {
constexpr std::size_t LEDGER_COLUMN_BYTES = 64;

// An empty text passes, so a volume in no cabinet gives empty cells.
bool Cellable(const std::string& text) {
    return text.find_first_of("\t\r\n") == std::string::npos;
}

void AppendHex(std::string* out, const BYTE* bytes, std::size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < n; ++i) {
        out->push_back(digits[bytes[i] >> 4]);
        out->push_back(digits[bytes[i] & 0xF]);
    }
}

// Values from 0x80000000 up come out negative: the default lastShortName 0xFFFFFFFF gives "-1".
std::string Signed(DWORD v) {
    return std::to_string(static_cast<LONG>(v));
}
}  // namespace

LONG VolumeRowValues(const VolumeRow& row, std::string* out) {
    for (const std::string* t : {&row.name, &row.volset, &row.cabinetName, &row.cabinetLocation})
        if (!Cellable(*t)) return HSM_ERROR_BAD_INPUT;
    // Zeroed first, so bytes the conversion leaves unset go out as 00.
    BYTE ledger[LEDGER_COLUMN_BYTES] = {};
    SpaceRecordToBytes(row.ledger, ledger);
    BYTE tlm[8];
    ULONGLONG t = static_cast<ULONGLONG>(row.tlm.dwHighDateTime) << 32 | row.tlm.dwLowDateTime;
    PutBe64(tlm, t);  // most significant byte first
    std::string text = std::string(VOLUME_ROW_HEADER) + "\r\n0x";
    AppendHex(&text, ledger, sizeof ledger);
    text += "\t0x";
    AppendHex(&text, tlm, sizeof tlm);
    // The order must match VOLUME_ROW_HEADER, since cells pair with columns by position alone.
    // Only the low byte of assimState is kept, as signed: 0xFF gives "-1".
    for (const std::string& cell :
         {Signed(row.lastShortName), Signed(row.clusterSize), Signed(row.serial), row.name,
          row.volset, row.cabinetName, row.cabinetLocation,
          std::to_string(static_cast<signed char>(row.assimState & 0xFF)),
          std::string(row.lastWritten ? "1" : "0")}) {
        text += '\t';
        text += cell;
    }
    text += "\r\n";
    *out = text;
    return 0;
}

LONG VolumeRowCriteria(const std::string& name, const std::string& volset, std::string* out) {
    if (!Cellable(name) || !Cellable(volset)) return HSM_ERROR_BAD_INPUT;
    *out = "volName\tvolSet\r\n=" + name + "\t=" + volset + "\r\n";
    return 0;
}

LONG CopyRowCriteria(const std::string& name, const std::string& volset, std::string* out) {
    if (!Cellable(name) || !Cellable(volset)) return HSM_ERROR_BAD_INPUT;
    *out = "immigrantVolset\timmigrantVname\r\n=" + volset + "\t=" + name + "\r\n";
    return 0;
}

std::string SerialText(DWORD serial) {
    char text[16];
    // Neither half is zero-padded: 0x12340005 gives "1234-5".
    std::snprintf(text, sizeof text, "%X-%X", serial >> 16, serial & 0xFFFF);
    return text;
}
