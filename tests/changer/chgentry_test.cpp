// Discovery: which units become changers, how they are numbered, what a
// failure on the way leaves behind, and the time-out from the service key.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/registry.h"
#include "scripted_port.h"
#include "support/test_home.h"

namespace {

using Discovery = HomeTest;

struct Address {
    UCHAR port, path, target, lun;
};

// Asks each changer for its address through its own link, so the list shows what a user of the
// links would reach, in the order in which KernelLinks returns them.
std::vector<Address> Changers() {
    std::vector<Address> out;
    for (const std::string& link : KernelLinks("\\DosDevices\\CHANGER")) {
        DEVICE_OBJECT* device = KernelFindDevice(link);
        Reply r = Control(device, IOCTL_SCSI_GET_ADDRESS, {}, sizeof(SCSI_ADDRESS));
        EXPECT_EQ(r.status, STATUS_SUCCESS) << link;
        SCSI_ADDRESS a{};
        // Copies no more than arrived; after a short reply the structure stays zero and the length
        // check reports it.
        std::memcpy(&a, r.output.data(), std::min(r.output.size(), sizeof a));
        EXPECT_EQ(a.Length, sizeof(SCSI_ADDRESS));
        out.push_back({a.PortNumber, a.PathId, a.TargetId, a.Lun});
    }
    return out;
}

std::string Describe(const std::vector<Address>& list) {
    std::string out;
    for (const Address& a : list) {
        out += '(';
        for (int part : {int(a.port), int(a.path), int(a.target), int(a.lun)})
            out += std::to_string(part) + ',';
        // Overwrites the last comma, so port 0, path 0, target 1, LUN 0 reads "(0,0,1,0)".
        out.back() = ')';
    }
    return out;
}

// Claimed flags as the port's inquiry data reports them, by target id.
std::string ClaimedTargets(int port) {
    char name[32];
    std::snprintf(name, sizeof name, "\\Device\\ScsiPort%d", port);
    Reply r = Control(KernelFindDevice(name), IOCTL_SCSI_GET_INQUIRY_DATA, {}, 2048);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    std::string out;
    SCSI_BUS_DATA bus;
    // Takes the first bus entry only, so units on further buses of an adapter would not be listed.
    std::memcpy(&bus, r.output.data() + offsetof(SCSI_ADAPTER_BUS_INFO, BusData), sizeof bus);
    // Offsets count from the start of the reply, and an offset of zero ends the chain.
    for (ULONG at = bus.InquiryDataOffset; at;) {
        SCSI_INQUIRY_DATA unit;
        // Copies only the fixed part of the record, because the inquiry bytes behind it need not
        // fill the whole structure near the end of the reply.
        std::memcpy(&unit, r.output.data() + at, kInquiryRecordHeader);
        if (unit.DeviceClaimed) out += std::to_string(unit.TargetId) + " ";
        at = unit.NextInquiryDataOffset;
    }
    return out;
}

TEST_F(Discovery, NumbersChangersInPortOrderAcrossPorts) {
    LoadedDriver loaded;
    LoadDriver(loaded, {{Unit(1), Unit(2)}, {Unit(4)}});
    EXPECT_EQ(loaded.entryStatus, STATUS_SUCCESS);
    EXPECT_EQ(Describe(Changers()), "(0,0,1,0)(0,0,2,0)(1,0,4,0)");
    DEVICE_OBJECT* device = KernelFindDevice("\\Device\\Changer2");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->DeviceType, FILE_DEVICE_CHANGER);
    EXPECT_TRUE(device->Exclusive);
    EXPECT_TRUE(device->Flags & DO_DIRECT_IO);
    // One stack location for the changer and one for the port below it; with fewer, a request
    // could not be passed down.
    EXPECT_EQ(device->StackSize, 2);
    EXPECT_EQ(ClaimedTargets(0), "1 2 ");
}

TEST_F(Discovery, LeavesOtherUnitsAlone) {
    LoadedDriver loaded;
    // Only target 6 qualifies. The first byte must be exactly 08: 28 hex carries qualifier 1 and
    // 68 hex qualifier 3 in the top three bits. In the second byte the low bits must be zero,
    // while the removable bit 80 hex is ignored.
    LoadDriver(loaded, {{
                           Unit(1, ChangerInquiry(), /*claimed=*/true),
                           Unit(2, ChangerInquiry(0x28)),        // qualifier 1
                           Unit(3, ChangerInquiry(0x68)),        // qualifier 3
                           Unit(4, ChangerInquiry(0x08, 0x01)),  // type modifier
                           Unit(5, ChangerInquiry(0x05)),        // a CD-ROM
                           Unit(6, ChangerInquiry(0x08, 0x80)),  // removable bit only
                       }});
    EXPECT_EQ(loaded.entryStatus, STATUS_SUCCESS);
    EXPECT_EQ(Describe(Changers()), "(0,0,6,0)");
}

TEST_F(Discovery, NoChangerMeansTheDriverDoesNotStay) {
    LoadedDriver loaded;
    LoadDriver(loaded, {{Unit(5, ChangerInquiry(0x05))}, {}});
    EXPECT_EQ(loaded.entryStatus, STATUS_NO_SUCH_DEVICE);
    EXPECT_TRUE(KernelLinks("\\DosDevices\\").empty());
    EXPECT_EQ(KernelFindDevice("\\Device\\Changer0"), nullptr);
    // A driver that fails to load is not called again to clean up, so it must have freed its
    // memory before returning.
    EXPECT_EQ(KernelPoolOutstanding(kChangerPoolTag), 0u);

    DRIVER_OBJECT none;
    KernelReset();
    EXPECT_EQ(RunEntry(none), STATUS_NO_SUCH_DEVICE);  // no port at all
}

// A changer that cannot be made gives back its claim, and its number goes to
// the next one, so no gap hides later changers from the server.
TEST_F(Discovery, FailedCreationSkipsOnlyThatUnit) {
    struct Case {
        const char* service;
        // How many calls succeed before the one that fails. With 2, the port's and the first
        // changer's IoCreateDevice pass and the third call, for target 2, fails.
        int skip;
    } cases[] = {
        {"IoCreateDevice", 2},  // the port, changer 0, then changer 1
        {"IoCreateSymbolicLink", 1},
        {"RtlAnsiStringToUnicodeString", 5},  // port, key, walk, device 0, link 0, device 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.service);
        KernelReset();
        const std::size_t before = KernelPoolOutstanding(kChangerPoolTag);
        KernelInjectFailure(c.service, c.skip);
        LoadedDriver loaded;
        LoadDriver(loaded, {{Unit(1), Unit(2), Unit(3)}});
        // Stops the injection before the checks, which use kernel services themselves.
        KernelClearFailures();
        EXPECT_EQ(loaded.entryStatus, STATUS_SUCCESS);
        EXPECT_EQ(Describe(Changers()), "(0,0,1,0)(0,0,3,0)");
        // Target 2 must be unclaimed again, or no other driver could take it.
        EXPECT_EQ(ClaimedTargets(0), "1 3 ");
        EXPECT_EQ(KernelPoolOutstanding(kChangerPoolTag), before + 2);  // one saved sense each
    }
}

TEST_F(Discovery, TimeoutComesFromTheServiceKey) {
    struct Case {
        const char* name;
        // Tells a missing value from a stored zero: the first gives 900, the second 360, and other
        // numbers are used as they are.
        bool stored;
        DWORD value;
        ULONG timeout;
    } cases[] = {
        {"absent", false, 0, 900},
        {"zero", true, 0, 360},
        {"other", true, 42, 42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KernelReset();
        HKEY key;
        ASSERT_EQ(
            RegCreateKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\Changer", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
        if (c.stored)
            RegSetValueExA(key, "DefaultTimeout", 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&c.value), sizeof c.value);
        else
            RegDeleteValueA(key, "DefaultTimeout");
        RegCloseKey(key);
        LoadedDriver loaded;
        // The key is written before loading, so that the value is in place when the driver starts.
        LoadDriver(loaded, {{Unit(1)}});
        ASSERT_NE(loaded.changer, nullptr);
        ScsiPortClearTrace(0);
        // Any command would do here; this one needs no buffers, and its trace entry carries the
        // time-out.
        EXPECT_EQ(Control(loaded.changer, IOCTL_CHANGER_INITIALIZE_ELEMENT_STATUS, {}, 0).status,
                  STATUS_SUCCESS);
        const auto trace = ScsiPortTrace(0);
        ASSERT_EQ(trace.size(), 1u);
        EXPECT_EQ(trace[0].timeout, c.timeout);
    }
}

TEST_F(Discovery, FindNewDevicesAddsOnlyNewUnits) {
    LoadedDriver loaded;
    LoadDriver(loaded, {{Unit(1)}});
    loaded.backend->AddUnit(Unit(2));
    EXPECT_EQ(Control(loaded.changer, 0x74818, {}, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(Describe(Changers()), "(0,0,1,0)(0,0,2,0)");
    // With nothing new to add, the scan reports STATUS_NO_SUCH_DEVICE, as a load without changers
    // does, yet the existing changers stay. Units already claimed are passed over, so none gets a
    // second number.
    EXPECT_EQ(Control(loaded.changer, 0x74818, {}, 0).status, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(Describe(Changers()), "(0,0,1,0)(0,0,2,0)");
}

}  // namespace
