// The VOLUME row of a volume as query-table text (TAB between cells, CR LF
// after each row), for the insert and update of the volume's database row
// and the search for its copies' rows, and the serial number's display
// text. Pure functions; thread-safe.
#pragma once

#include <string>

#include "hss/ledger.h"
#include "platform/nttypes.h"

struct VolumeRow {
    SpaceRecord ledger;
    FILETIME tlm = {0, 0};
    DWORD lastShortName = 0xFFFFFFFFu;
    DWORD clusterSize = 0;
    DWORD serial = 0;
    std::string name;
    std::string volset;
    std::string cabinetName;      // empty when no cabinet holds the volume
    std::string cabinetLocation;  // "%04d,%s" (slot, "TOP" or "BOT"), or empty
    DWORD assimState = 0;
    bool lastWritten = false;
};

constexpr char VOLUME_ROW_HEADER[] =
    "volLedger\tvolTLM\tvolLastShortName\tvolClusterSize\tvolSer\tvolName\tvolSet\t"
    "volCabinetName\tvolCabinetLocation\tvolAssimState\tvolLastWritten";

// The value table. 0, or 12546 when a text holds TAB, CR or LF, which would
// shift the cells (names can come from a medium's own record).
LONG VolumeRowValues(const VolumeRow& row, std::string* out);
// The criteria table of the row's update: "volName\tvolSet" and "=N\t=S".
LONG VolumeRowCriteria(const std::string& name, const std::string& volset, std::string* out);
// The criteria table of a search for the copy rows of a volume:
// "immigrantVolset\timmigrantVname" and "=S\t=N"; 12546 as above.
LONG CopyRowCriteria(const std::string& name, const std::string& volset, std::string* out);
// "%X-%X": the serial number's high and low 16 bits.
std::string SerialText(DWORD serial);
