/*
 * Builds six-byte SCSI tape commands and turns the replies into Win32 errors. The command methods
 * fill a command block and hand it to Run, which executes it on the shared unit and sorts the
 * reply into good, check condition with sense, or transport failure. TapeError then maps that
 * outcome to one error code. Ready and ReadRecord sit on top: the first repeats a test, the second
 * combines Read and Space to fetch a record of unknown length. The position lives in the unit, so
 * the order of calls matters.
 */
#include "platform/scsitape.h"

#include <algorithm>

#include "platform/byteorder.h"
#include "platform/errors.h"

namespace {

constexpr UCHAR kTestUnitReady = 0x00;
constexpr UCHAR kRewind = 0x01;
constexpr UCHAR kRead6 = 0x08;
constexpr UCHAR kWrite6 = 0x0A;
constexpr UCHAR kWriteFilemarks = 0x10;
constexpr UCHAR kSpace = 0x11;
constexpr UCHAR kModeSelect6 = 0x15;
// Set in byte 1 of a read or write command, where it makes the length field count blocks instead
// of bytes.
constexpr UCHAR kFixedBit = 0x01;
constexpr UCHAR kPageFormat = 0x10;
constexpr UCHAR kBufferedMode = 0x10;  // device-specific byte of the mode header

constexpr ULONG kTransferTimeout = 120;  // seconds
constexpr ULONG kMotionTimeout = 3600;   // rewinding or spacing a whole tape
constexpr int kReadyAttempts = 8;        // unit attentions of a new session
// The length field of a six-byte read is 24 bits wide, so a longer record cannot be asked for.
constexpr DWORD kLargestRecord = 0xFFFFFF;

}  // namespace

LONG TapeSense::Information() const {
    // The field is big-endian and signed: FF FF FE 00 gives -512, a record 512 bytes longer than
    // the read.
    return static_cast<LONG>(GetBe32(bytes + 3));
}

DWORD TapeError(const TapeOutcome& outcome) {
    if (outcome.good) return ERROR_SUCCESS;
    // Without a check condition there is no sense to read. A zero transport error still becomes
    // ERROR_IO_DEVICE, so a failure cannot pass for success.
    if (!outcome.checkCondition)
        return outcome.transportError != ERROR_SUCCESS ? outcome.transportError : ERROR_IO_DEVICE;
    const TapeSense& s = outcome.sense;
    switch (s.Key()) {
        case SENSE_KEY_NO_SENSE:
            // The order counts when several flags are set: a filemark outranks incorrect length,
            // and both outrank the end-of-medium warning.
            if (s.Filemark()) return ERROR_FILEMARK_DETECTED;
            if (s.IncorrectLength()) return ERROR_INVALID_BLOCK_LENGTH;
            // Early warning: the command was done, and the medium is near
            // its end; a residue says part of it was not.
            if (s.EndOfMedium())
                return s.InformationValid() && s.Information() != 0 ? ERROR_END_OF_MEDIA
                                                                     : ERROR_SUCCESS;
            return ERROR_SUCCESS;
        case SENSE_KEY_BLANK_CHECK:
            return ERROR_NO_DATA_DETECTED;
        case SENSE_KEY_VOLUME_OVERFLOW:
            return ERROR_END_OF_MEDIA;
        case SENSE_KEY_NOT_READY:
            return ERROR_NOT_READY;
        case SENSE_KEY_DATA_PROTECT:
            return ERROR_WRITE_PROTECT;
        case SENSE_KEY_MEDIUM_ERROR:
            return s.EndOfMedium() ? ERROR_END_OF_MEDIA : ERROR_IO_DEVICE;
        default:
            return ERROR_IO_DEVICE;
    }
}

TapeOutcome ScsiTape::Run(const UCHAR* cdb, UCHAR length, ScsiDirection direction, BYTE* data,
                          ULONG bytes, ULONG timeoutSeconds) {
    const ScsiOutcome o = unit_->Execute({}, cdb, length, direction, data, bytes, timeoutSeconds);
    TapeOutcome out;
    out.transferred = o.transferred;
    if (o.srbStatus == SRB_STATUS_SUCCESS && o.scsiStatus == SCSISTAT_GOOD) {
        out.good = true;
    } else if (o.scsiStatus == SCSISTAT_CHECK_CONDITION && o.senseValid) {
        out.checkCondition = true;
        std::copy(o.sense, o.sense + SENSE_BUFFER_SIZE, out.sense.bytes);
    } else {
        out.transportError = o.srbStatus == SRB_STATUS_SELECTION_TIMEOUT ? ERROR_NOT_READY
                             : o.srbStatus == SRB_STATUS_TIMEOUT          ? ERROR_TIMEOUT
                                                                          : ERROR_IO_DEVICE;
    }
    return out;
}

DWORD ScsiTape::Ready() {
    const UCHAR cdb[6] = {kTestUnitReady, 0, 0, 0, 0, 0};
    TapeOutcome o;
    for (int i = 0; i < kReadyAttempts; ++i) {
        o = Run(cdb, 6, ScsiDirection::None, nullptr, 0, kTransferTimeout);
        // A unit attention is cleared by being reported, so the test is repeated to get past it.
        // If the last attempt still meets one, TapeError makes it ERROR_IO_DEVICE.
        if (!o.checkCondition || o.sense.Key() != SENSE_KEY_UNIT_ATTENTION) break;
    }
    return TapeError(o);
}

TapeOutcome ScsiTape::Rewind() {
    const UCHAR cdb[6] = {kRewind, 0, 0, 0, 0, 0};
    return Run(cdb, 6, ScsiDirection::None, nullptr, 0, kMotionTimeout);
}

TapeOutcome ScsiTape::Write(const BYTE* data, DWORD bytes) {
    UCHAR cdb[6] = {kWrite6, 0, 0, 0, 0, 0};
    PutBe24(cdb + 2, bytes);
    return Run(cdb, 6, ScsiDirection::Out, const_cast<BYTE*>(data), bytes, kTransferTimeout);
}

TapeOutcome ScsiTape::WriteFixed(const BYTE* data, DWORD blocks, DWORD blockSize) {
    UCHAR cdb[6] = {kWrite6, kFixedBit, 0, 0, 0, 0};
    PutBe24(cdb + 2, blocks);
    // The command counts blocks but the transfer is in bytes: 4 blocks of 512 put 4 in the command
    // and move 2048 bytes.
    return Run(cdb, 6, ScsiDirection::Out, const_cast<BYTE*>(data), blocks * blockSize,
               kTransferTimeout);
}

TapeOutcome ScsiTape::WriteFilemarks(DWORD count) {
    UCHAR cdb[6] = {kWriteFilemarks, 0, 0, 0, 0, 0};
    PutBe24(cdb + 2, count);
    return Run(cdb, 6, ScsiDirection::None, nullptr, 0, kTransferTimeout);
}

TapeOutcome ScsiTape::Space(TapeSpaceCode code, LONG count) {
    UCHAR cdb[6] = {kSpace, static_cast<UCHAR>(code), 0, 0, 0, 0};
    // Two's complement cut to 24 bits: -1 becomes 0xFFFFFF, one step back.
    PutBe24(cdb + 2, static_cast<DWORD>(count) & 0xFFFFFF);
    return Run(cdb, 6, ScsiDirection::None, nullptr, 0, kMotionTimeout);
}

TapeOutcome ScsiTape::Read(BYTE* buffer, DWORD bytes) {
    UCHAR cdb[6] = {kRead6, 0, 0, 0, 0, 0};
    PutBe24(cdb + 2, bytes);
    return Run(cdb, 6, ScsiDirection::In, buffer, bytes, kTransferTimeout);
}

TapeOutcome ScsiTape::ReadFixed(BYTE* buffer, DWORD blocks, DWORD blockSize) {
    UCHAR cdb[6] = {kRead6, kFixedBit, 0, 0, 0, 0};
    PutBe24(cdb + 2, blocks);
    return Run(cdb, 6, ScsiDirection::In, buffer, blocks * blockSize, kTransferTimeout);
}

TapeOutcome ScsiTape::SetBlockSize(DWORD bytes) {
    // Mode header (no mode data length on select), one block descriptor of
    // density 0 ("as the medium is") and the block length.
    BYTE list[12] = {0, 0, kBufferedMode, 8, 0, 0, 0, 0, 0, 0, 0, 0};
    PutBe24(list + 9, bytes);
    const UCHAR cdb[6] = {kModeSelect6, kPageFormat, 0, 0, sizeof list, 0};
    return Run(cdb, 6, ScsiDirection::Out, list, sizeof list, kTransferTimeout);
}

DWORD ScsiTape::ReadRecord(std::vector<BYTE>* record, DWORD guess) {
    // A zero-length read would move neither data nor tape, so a zero guess becomes 1.
    DWORD size = guess ? guess : 1;
    for (int attempt = 0; attempt < 2; ++attempt) {
        record->resize(size);
        const TapeOutcome o = Read(record->data(), size);
        if (o.good) {
            record->resize(o.transferred);
            return ERROR_SUCCESS;
        }
        if (!o.checkCondition) return TapeError(o);
        const TapeSense& s = o.sense;
        // No record was read, so the vector is emptied; otherwise the bytes sized for the read
        // could be taken for data.
        if (s.Filemark() || s.Key() == SENSE_KEY_BLANK_CHECK) {
            record->clear();
            return TapeError(o);
        }
        if (!s.IncorrectLength() || !s.InformationValid() || attempt > 0) return TapeError(o);
        // The record was passed and its data lost: back over it, and read it
        // again at the length the unit reported.
        const LONGLONG actual = static_cast<LONGLONG>(size) - s.Information();
        // A guess of 512 with a residue of -512 means 1024 bytes; a guess of 65536 with 65024
        // means 512. The 64-bit difference cannot wrap on a large negative residue.
        if (actual <= 0 || actual > kLargestRecord) return ERROR_INVALID_BLOCK_LENGTH;
        const TapeOutcome back = Space(TapeSpaceCode::Blocks, -1);
        if (!back.good) return TapeError(back);
        size = static_cast<DWORD>(actual);
    }
    return ERROR_INVALID_BLOCK_LENGTH;
}
