// SCSI stream commands on one tape unit: rewind, records in variable or
// fixed blocks, filemarks, spacing, the block size, each answered with the
// unit's sense bytes in full (filemark, end of medium, incorrect length and
// the residue are flags and fields beyond key and codes). The tape module's
// iSCSI tape runs on it. One thread at a time.
#pragma once

#include <memory>
#include <vector>

#include "platform/errors.h"
#include "platform/scsiport.h"

// The fixed-form sense of one command.
struct TapeSense {
    UCHAR bytes[SENSE_BUFFER_SIZE] = {};

    UCHAR Key() const { return bytes[2] & 0x0F; }
    UCHAR Asc() const { return bytes[12]; }
    UCHAR Ascq() const { return bytes[13]; }
    bool Filemark() const { return (bytes[2] & 0x80) != 0; }
    bool EndOfMedium() const { return (bytes[2] & 0x40) != 0; }
    bool IncorrectLength() const { return (bytes[2] & 0x20) != 0; }
    bool InformationValid() const { return (bytes[0] & 0x80) != 0; }
    // The information field: for a read or write, the residue (bytes or
    // blocks asked minus those moved; negative for a longer record).
    LONG Information() const;
};

constexpr UCHAR SENSE_KEY_NO_SENSE = 0x0;
constexpr UCHAR SENSE_KEY_NOT_READY = 0x2;
constexpr UCHAR SENSE_KEY_MEDIUM_ERROR = 0x3;
constexpr UCHAR SENSE_KEY_ILLEGAL_REQUEST = 0x5;
constexpr UCHAR SENSE_KEY_UNIT_ATTENTION = 0x6;
constexpr UCHAR SENSE_KEY_DATA_PROTECT = 0x7;
constexpr UCHAR SENSE_KEY_BLANK_CHECK = 0x8;
constexpr UCHAR SENSE_KEY_VOLUME_OVERFLOW = 0xD;

// One command's outcome: good, or a check condition with its sense, or a
// failure of the transport (error set, no sense).
struct TapeOutcome {
    bool good = false;
    bool checkCondition = false;
    TapeSense sense;
    ULONG transferred = 0;
    DWORD transportError = ERROR_SUCCESS;
};

// The Win32 error a tape outcome stands for: ERROR_SUCCESS when good (or
// only an early end-of-medium warning), ERROR_FILEMARK_DETECTED,
// ERROR_NO_DATA_DETECTED (blank: the end of what was written),
// ERROR_END_OF_MEDIA, ERROR_NOT_READY, ERROR_WRITE_PROTECT,
// ERROR_INVALID_BLOCK_LENGTH, else ERROR_IO_DEVICE.
DWORD TapeError(const TapeOutcome& outcome);

enum class TapeSpaceCode : UCHAR { Blocks = 0, Filemarks = 1, EndOfData = 3 };

class ScsiTape {
  public:
    explicit ScsiTape(std::shared_ptr<ScsiBackend> unit) : unit_(std::move(unit)) {}

    // TEST UNIT READY until the unit attentions of a new session are taken.
    DWORD Ready();
    TapeOutcome Rewind();
    // One record of `bytes` bytes (variable blocks).
    TapeOutcome Write(const BYTE* data, DWORD bytes);
    // `blocks` blocks of the size set by SetBlockSize.
    TapeOutcome WriteFixed(const BYTE* data, DWORD blocks, DWORD blockSize);
    TapeOutcome WriteFilemarks(DWORD count);
    // Count may be negative (backwards); it is unused for the end of data.
    TapeOutcome Space(TapeSpaceCode code, LONG count);
    // One record into at most `bytes` bytes (variable blocks). A record of
    // another length ends with a check condition, incorrect length and the
    // residue, and its data is not delivered.
    TapeOutcome Read(BYTE* buffer, DWORD bytes);
    TapeOutcome ReadFixed(BYTE* buffer, DWORD blocks, DWORD blockSize);
    // MODE SELECT of the block size; 0 is variable blocks.
    TapeOutcome SetBlockSize(DWORD bytes);

    // The next record at its exact size into *record: read at `guess`
    // bytes, and when the unit reports another length, spaced back over and
    // read again at that length. ERROR_FILEMARK_DETECTED at a filemark
    // (passed), ERROR_NO_DATA_DETECTED at the end of data.
    DWORD ReadRecord(std::vector<BYTE>* record, DWORD guess);

  private:
    TapeOutcome Run(const UCHAR* cdb, UCHAR length, ScsiDirection direction, BYTE* data,
                    ULONG bytes, ULONG timeoutSeconds);

    std::shared_ptr<ScsiBackend> unit_;
};
