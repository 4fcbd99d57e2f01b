// For the crash-point programs: what a mounted folder volume must show at
// rest after a restart, and the file facts the checks compare.
#pragma once

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hss/ledger.h"
#include "hss/mednt.h"
#include "hss/volcfg.h"
#include "hss/volrow.h"
#include "tqmisc/tqstring.h"
#include "tqqe/qesearch.h"

inline std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A file's last-write time as a FILETIME count (100 ns since 1601); 0 when
// it is not there.
inline ULONGLONG FileWriteTime(const std::string& linuxPath) {
    struct stat st;
    if (stat(linuxPath.c_str(), &st) != 0) return 0;
    return static_cast<ULONGLONG>(st.st_mtim.tv_sec) * 10000000ull +
           static_cast<ULONGLONG>(st.st_mtim.tv_nsec) / 100 + 116444736000000000ull;
}

inline ULONGLONG AllocatedBytes(std::size_t bytes, DWORD cluster) {
    return (bytes + cluster - 1) / cluster * cluster;
}

// The volume's record (BVTQVOL.CFG below root, a Linux path), its ledger
// and its VOLUME row with the copies it holds taking `held` bytes: no slot
// in use, every commit count free, the used space the copies', the same in
// the record and the row. Empty when sound, else the first fault.
inline std::string VolumeAtRestFault(MediaNT& volume, const std::string& root, const char* name,
                                     const char* set, ULONGLONG held) {
    const std::string at = std::string(name) + ": ";
    std::vector<BYTE> bytes(VOLCFG_BYTES);
    std::ifstream cfg(root + "/BVTQVOL.CFG", std::ios::binary);
    cfg.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    VolumeConfig r;
    DecodeVolumeConfig(bytes.data(), &r);
    for (const IntentSlot& slot : r.slots)
        if (slot.intent != IntentNone) return at + "a slot is still in use";
    if (r.openIntents != 0) return at + "the record counts open intents";
    if (DWORD free = volume.FreeCommitCounts(); free != VOLCFG_SLOTS)
        return at + std::to_string(free) + " free commit counts";
    SpaceRecord space;
    volume.GetLedger()->GetCounts(&space);
    const ULONGLONG used =
        space.ungroomedBoth.Quad() + space.groomedDirty.Quad() + space.groomedClean.Quad();
    if (used != held)
        return at + "the ledger uses " + std::to_string(used) + " bytes for " +
               std::to_string(held) + " (ungroomed " + std::to_string(space.ungroomedBoth.Quad()) +
               ", dirty " + std::to_string(space.groomedDirty.Quad()) + ", clean " +
               std::to_string(space.groomedClean.Quad()) + ", deleted " +
               std::to_string(space.deleted.Quad()) + ")";
    if (r.space.ungroomedBoth.Quad() + r.space.groomedDirty.Quad() + r.space.groomedClean.Quad() !=
        held)
        return at + "the record's ledger is not the copies'";
    volume.WriteRow(FALSE, FALSE);
    std::string criteria;
    VolumeRowCriteria(name, set, &criteria);
    CQString text;
    LONG rows = 0, end = 0;
    if (qeRunSearch(criteria.c_str(), "volLedger\r\n", 1, &rows, &end, text) != 0 || rows != 1)
        return at + "no VOLUME row";
    BYTE ledger[SPACE_RECORD_BYTES] = {};
    SpaceRecordToBytes(space, ledger);
    char hex[2 * SPACE_RECORD_BYTES + 1];
    for (std::size_t i = 0; i < SPACE_RECORD_BYTES; ++i)
        std::snprintf(hex + 2 * i, 3, "%02X", ledger[i]);
    std::string cell = text.GetText();
    cell = cell.substr(cell.find("\r\n") + 2);
    cell = cell.substr(0, cell.find_first_of("\r\n"));
    std::string upper;
    for (char ch : cell) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (upper.find(hex) == std::string::npos) return at + "the VOLUME row's ledger is " + cell;
    return {};
}
