// The tape: where the command map's `ntbackup` writes backup sets and
// `tqtape` reads them back. HKLM\SOFTWARE\Tessard\Platform "Tape" names it:
// a folder (default TESSARD_HOME/tape) keeping each set as one archive file,
// or an SSC tape on an iSCSI target, "iscsi://HOST[:PORT]/TARGET-IQN/LUN",
// whose sets follow each other separated by filemarks. A set is a GNU tar
// archive written in records of TAPE_RECORD_BYTES. A Tape object is used by
// one thread at a time; a folder tape is held by one object at a time among
// all processes (the others wait).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/nttypes.h"

constexpr DWORD TAPE_RECORD_BYTES = 10240;  // tar's 20 blocks of 512 bytes

// What a listing knows of a set: its place (from 1) and the archive's label.
struct TapeSetInfo {
    DWORD number = 0;
    std::string label;
};

class Tape {
  public:
    virtual ~Tape() = default;
    // Starts a set after the last one (append), or at the start of the tape,
    // where it replaces every set. A folder tape keeps the old sets until
    // the new one has ended.
    virtual DWORD BeginSet(bool append) = 0;
    virtual DWORD WriteRecord(const BYTE* data, DWORD size) = 0;
    // Ends the set begun (durable on the folder; a filemark on the tape).
    virtual DWORD EndSet() = 0;
    // Gives up the set begun: a folder forgets it; on a tape what was written
    // stays, closed by a filemark so the next set is not joined to it.
    virtual void AbandonSet() = 0;
    virtual DWORD ListSets(std::vector<TapeSetInfo>* sets) = 0;
    // Positions at the start of set `number`; ERROR_NOT_FOUND beyond the last.
    virtual DWORD OpenSet(DWORD number) = 0;
    // The open set's next record; empty at its end.
    virtual DWORD ReadRecord(std::vector<BYTE>* record) = 0;
};

// The setting, or the default folder.
std::string ConfiguredTapeName();
// Opens the tape `name` (empty: the configured one). A folder name is a
// Linux path, relative ones below the home.
DWORD OpenTape(const std::string& name, std::unique_ptr<Tape>* tape);

// The label of an archive from its first record ("" when it has none).
std::string ArchiveLabel(const std::vector<BYTE>& first_record);

// Feeds set `number` of the tape to tar with these arguments (after the
// program name), the archive on its standard input. tar's exit status comes
// back in *tar_status.
DWORD RunTarOnTapeSet(const std::string& tape_name, DWORD number,
                      const std::vector<std::string>& tar_args, DWORD* tar_status);
// Writes set `number` as it is to the descriptor.
DWORD CopyTapeSet(const std::string& tape_name, DWORD number, int fd);

// The command map's `ntbackup backup FOLDER... [/a] [/d LABEL]`: tar writes
// the NT folders (each under its own name) with the label as the archive's
// volume label, and the archive becomes a new set of the configured tape,
// after the last one with /a, else the tape's only one. Ends with 0; a tape
// failure's Win32 error, tar's exit status when tar fails, or
// ERROR_INVALID_PARAMETER / ERROR_PATH_NOT_FOUND for the arguments.
DWORD NtbackupCommand(const std::vector<std::string>& args);
