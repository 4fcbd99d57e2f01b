// The storage manager's administration requests: tab-separated property
// tables of the volume sets, volumes, jukeboxes, a jukebox's slots and the
// waiting migration requests; creating and deleting backup volume sets;
// a jukebox's front-panel policy; pausing and resuming migration. The
// administration plug-in reads the tables by column name, so the names and
// cell encodings are an interface: TAB between cells, every row (the header
// too) ended by one CR, byte counts in megabytes rounded up (-1 from 2^52
// bytes), times as 17-digit texts.
//
// Listings take an output text (made when null; 12289 when it cannot be)
// that is emptied first, and set *rows to the rows written, the header not
// counted. A failing listing keeps the rows written so far and returns the
// status. Requests run on RPC threads, several at once: each volume row is
// written under that volume's lock, the global lists are walked through
// their own locked operations.
#pragma once

#include "platform/nttypes.h"

class CQString;
class CTextTable;
class Volume;

// A volume set asked to be deleted that is no backup set.
constexpr LONG HSM_ADMIN_NOT_BACKUP_SET = 12368;
// The empty-side row's slot argument that writes nothing.
constexpr WORD HSM_ADMIN_NO_SLOT = 0xFFFF;
// The request-queue listing summarises at most this many volumes.
constexpr DWORD HSM_ADMIN_QUEUE_RECORDS = 5000;
// Without a name the jukebox listing examines this many drive-list entries.
constexpr DWORD HSM_ADMIN_JUKEBOX_SCAN = 8;

// Writes the volume-row header when the text is empty, then the volume's
// row; with no volume, the empty-side row of slot (counted from 0) and side
// (0 TOP, 1 BOT), or nothing for HSM_ADMIN_NO_SLOT.
LONG hsmWriteVolumeRow(CQString& out, Volume* volume, WORD slot, WORD side);

// Name: that set alone (12586 when none); null: every set.
LONG hsmListVolsets(const char* name, CQString*& out, DWORD* rows);
// Each name null or empty for none: 12586 for a set, 12576 for a volume
// that matches nothing. A volume of another set than the one named gives
// the header only.
LONG hsmListVolumes(const char* volsetName, const char* volumeName, CQString*& out, DWORD* rows);
// Name: that device, listed when it is a jukebox (12577 when no device has
// the name); null: the jukeboxes among the first eight drive-list entries.
LONG hsmListJukeboxes(const char* name, CQString*& out, DWORD* rows);
// Two rows for every slot with a volume on either side; 12577 unless the
// name is a jukebox with a cabinet.
LONG hsmListJukeboxVolumes(const char* name, CQString*& out, DWORD* rows);
LONG hsmListRequestQueues(CQString*& out, DWORD* rows);

// Request tables: row 0 the column names (any case), row 1 the values.
// VolsetName (a plain name: 1 to 32 characters, no "\", "/" or control
// character, else 12546), optional BackupOf and VolCfgDir. On failure the
// key and the set made are taken away again.
LONG hsmCreateVolset(const CTextTable& request);
// VolsetName: an empty backup set.
LONG hsmDeleteVolset(const CTextTable& request);
// JukeboxName and JukeboxSecureFP 1 to 4: written to the jukebox's
// SecureFrontPanel value, recorded in the jukebox and applied at once.
LONG hsmSetSecureFrontPanel(const CTextTable& request);
// Grooming and migration on (1) or off (0) through the Comptroller; 12369
// while it is not running.
LONG hsmEnableMigration(BOOL enable);
