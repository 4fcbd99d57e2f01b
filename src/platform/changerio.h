// The changer driver's private control codes and the sizes of their
// records: the contract between the driver and the server that sends them
// through DeviceIoControl on "\\.\CHANGER<n>". Declarations only.
#pragma once

#include "platform/scsi.h"

// The private control codes: device type 0x888, buffered, read access.
constexpr ULONG ChangerCode(ULONG function) {
    return CTL_CODE(0x888, function, 0, 1);
}
constexpr ULONG IOCTL_CHANGER_INITIALIZE_ELEMENT_STATUS = ChangerCode(0);
constexpr ULONG IOCTL_CHANGER_ELEMENT_ADDRESSES = ChangerCode(1);
constexpr ULONG IOCTL_CHANGER_ELEMENT_STATUS = ChangerCode(2);
constexpr ULONG IOCTL_CHANGER_MOVE_MEDIUM = ChangerCode(3);
constexpr ULONG IOCTL_CHANGER_EXCHANGE_MEDIUM = ChangerCode(4);
constexpr ULONG IOCTL_CHANGER_RESERVE = ChangerCode(5);
constexpr ULONG IOCTL_CHANGER_RELEASE = ChangerCode(6);
constexpr ULONG IOCTL_CHANGER_CAPABILITIES = ChangerCode(7);
constexpr ULONG IOCTL_CHANGER_TRANSPORT_GEOMETRY = ChangerCode(8);
constexpr ULONG IOCTL_CHANGER_SENSE_DATA = ChangerCode(9);
constexpr ULONG IOCTL_CHANGER_MEDIA_REMOVAL = ChangerCode(0x201);
static_assert(IOCTL_CHANGER_INITIALIZE_ELEMENT_STATUS == 0x8884000);
static_assert(IOCTL_CHANGER_SENSE_DATA == 0x8884024);
static_assert(IOCTL_CHANGER_MEDIA_REMOVAL == 0x8884804);

// Record sizes of the private codes.
constexpr ULONG kElementAddressesSize = 24;
constexpr ULONG kElementStatusSize = 100;
constexpr ULONG kMoveMediumSize = 8;
constexpr ULONG kExchangeMediumSize = 10;
constexpr ULONG kReserveReleaseSize = 4;
constexpr ULONG kCapabilitiesSize = 20;
constexpr ULONG kTransportGeometrySize = 14;
