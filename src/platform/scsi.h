// SCSI port driver interface: request blocks, their status codes and flags,
// the port's control codes, capability and adapter-bus inquiry records, the
// SCSI address and pass-through records. Our own declarations with NT's
// meanings; the byte layout of the inquiry record is fixed here for every
// reader (the changer driver and the server).
#pragma once

#include "platform/kernel.h"

// Request-block functions.
constexpr UCHAR SRB_FUNCTION_EXECUTE_SCSI = 0x00;
constexpr UCHAR SRB_FUNCTION_CLAIM_DEVICE = 0x01;
constexpr UCHAR SRB_FUNCTION_RELEASE_QUEUE = 0x04;
constexpr UCHAR SRB_FUNCTION_RELEASE_DEVICE = 0x06;

// Request-block status: the low six bits are the code.
constexpr UCHAR SRB_STATUS_PENDING = 0x00;
constexpr UCHAR SRB_STATUS_SUCCESS = 0x01;
constexpr UCHAR SRB_STATUS_ABORTED = 0x02;
constexpr UCHAR SRB_STATUS_ERROR = 0x04;
constexpr UCHAR SRB_STATUS_INVALID_REQUEST = 0x06;
constexpr UCHAR SRB_STATUS_INVALID_PATH_ID = 0x07;
constexpr UCHAR SRB_STATUS_NO_DEVICE = 0x08;
constexpr UCHAR SRB_STATUS_TIMEOUT = 0x09;
constexpr UCHAR SRB_STATUS_SELECTION_TIMEOUT = 0x0A;
constexpr UCHAR SRB_STATUS_COMMAND_TIMEOUT = 0x0B;
constexpr UCHAR SRB_STATUS_BUS_RESET = 0x0E;
constexpr UCHAR SRB_STATUS_PARITY_ERROR = 0x0F;
constexpr UCHAR SRB_STATUS_NO_HBA = 0x11;
constexpr UCHAR SRB_STATUS_DATA_OVERRUN = 0x12;
constexpr UCHAR SRB_STATUS_UNEXPECTED_BUS_FREE = 0x13;
constexpr UCHAR SRB_STATUS_PHASE_SEQUENCE_FAILURE = 0x14;
constexpr UCHAR SRB_STATUS_REQUEST_FLUSHED = 0x16;
constexpr UCHAR SRB_STATUS_INVALID_LUN = 0x20;
constexpr UCHAR SRB_STATUS_INVALID_TARGET_ID = 0x21;
constexpr UCHAR SRB_STATUS_QUEUE_FROZEN = 0x40;
constexpr UCHAR SRB_STATUS_AUTOSENSE_VALID = 0x80;
constexpr UCHAR SrbStatusCode(UCHAR status) {
    return status & 0x3F;
}

// SCSI status bytes.
constexpr UCHAR SCSISTAT_GOOD = 0x00;
constexpr UCHAR SCSISTAT_CHECK_CONDITION = 0x02;
constexpr UCHAR SCSISTAT_BUSY = 0x08;
constexpr UCHAR SCSISTAT_RESERVATION_CONFLICT = 0x18;

// Request-block flags.
constexpr ULONG SRB_FLAGS_QUEUE_ACTION_ENABLE = 0x02;
constexpr ULONG SRB_FLAGS_DISABLE_DISCONNECT = 0x04;
constexpr ULONG SRB_FLAGS_DISABLE_SYNCH_TRANSFER = 0x08;
constexpr ULONG SRB_FLAGS_DATA_IN = 0x40;
constexpr ULONG SRB_FLAGS_DATA_OUT = 0x80;

constexpr UCHAR SENSE_BUFFER_SIZE = 18;

struct SCSI_REQUEST_BLOCK {
    USHORT Length;
    UCHAR Function;
    UCHAR SrbStatus;
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR QueueTag;
    UCHAR QueueAction;
    UCHAR CdbLength;
    UCHAR SenseInfoBufferLength;
    ULONG SrbFlags;
    ULONG DataTransferLength;
    ULONG TimeOutValue;  // seconds
    PVOID DataBuffer;
    PVOID SenseInfoBuffer;
    SCSI_REQUEST_BLOCK* NextSrb;
    PVOID OriginalRequest;  // the IRP that carries the block
    PVOID SrbExtension;
    ULONG QueueSortKey;
    UCHAR Cdb[16];
};

// Fixed-format sense data fields.
constexpr UCHAR SenseKey(const UCHAR* sense) {
    return sense[2] & 0x0F;
}
constexpr bool SenseIncorrectLength(const UCHAR* sense) {
    return (sense[2] & 0x20) != 0;
}

// Control codes: device type << 16 | access << 14 | function << 2 | method.
constexpr ULONG CTL_CODE(ULONG type, ULONG function, ULONG method, ULONG access) {
    return type << 16 | access << 14 | function << 2 | method;
}
constexpr ULONG IOCTL_SCSI_EXECUTE_IN = 0x1B0011;
constexpr ULONG IOCTL_SCSI_EXECUTE_OUT = 0x1B0012;
constexpr ULONG IOCTL_SCSI_EXECUTE_NONE = 0x1B0013;
constexpr ULONG IOCTL_SCSI_GET_INQUIRY_DATA = 0x4100C;
constexpr ULONG IOCTL_SCSI_GET_CAPABILITIES = 0x41010;
constexpr ULONG IOCTL_SCSI_GET_ADDRESS = 0x41018;
constexpr ULONG IOCTL_SCSI_PASS_THROUGH = 0x4D004;
constexpr ULONG IOCTL_SCSI_PASS_THROUGH_DIRECT = 0x4D014;

struct IO_SCSI_CAPABILITIES {
    ULONG Length;
    ULONG MaximumTransferLength;
    ULONG MaximumPhysicalPages;
    ULONG SupportedAsynchronousEvents;
    ULONG AlignmentMask;
    BOOLEAN TaggedQueuing;
    BOOLEAN AdapterScansDown;
    BOOLEAN AdapterUsesPio;
};

// Adapter-bus inquiry record, as IOCTL_SCSI_GET_INQUIRY_DATA returns it: the
// bus count, one SCSI_BUS_DATA per bus, then the logical-unit records they
// chain; offsets count from the start of the buffer, 0 ends a chain.
struct SCSI_BUS_DATA {
    UCHAR NumberOfLogicalUnits;
    UCHAR InitiatorBusId;
    ULONG InquiryDataOffset;
};
struct SCSI_ADAPTER_BUS_INFO {
    UCHAR NumberOfBuses;
    SCSI_BUS_DATA BusData[1];
};
struct SCSI_INQUIRY_DATA {
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    BOOLEAN DeviceClaimed;
    ULONG InquiryDataLength;
    ULONG NextInquiryDataOffset;
    UCHAR InquiryData[1];
};
constexpr std::size_t kInquiryRecordHeader = offsetof(SCSI_INQUIRY_DATA, InquiryData);

struct SCSI_ADDRESS {
    ULONG Length;
    UCHAR PortNumber;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
};

// The pass-through header is kept at its 44-byte form: the data offset is a
// 32-bit offset into the system buffer.
struct SCSI_PASS_THROUGH {
    USHORT Length;
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR CdbLength;
    UCHAR SenseInfoLength;
    UCHAR DataIn;  // 0 out, 1 in, 2 none
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    ULONG DataBufferOffset;
    ULONG SenseInfoOffset;
    UCHAR Cdb[16];
};
static_assert(sizeof(SCSI_PASS_THROUGH) == 44);
constexpr UCHAR SCSI_IOCTL_DATA_OUT = 0;
constexpr UCHAR SCSI_IOCTL_DATA_IN = 1;
constexpr UCHAR SCSI_IOCTL_DATA_UNSPECIFIED = 2;
