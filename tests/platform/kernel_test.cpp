// The user-space kernel's reset: what a driver that is never unloaded still
// holds when the machine stops.
#include "platform/kernel.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/test_home.h"

namespace {

using KernelResetTest = HomeTest;

constexpr ULONG kProbeTag = PoolTag("Prbe");

UNICODE_STRING Wide(const char* text) {
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, text);
    UNICODE_STRING wide{};
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&wide, &ansi, 1), STATUS_SUCCESS) << text;
    return wide;
}

struct ProbeExtension {
    UCHAR* saved;  // the driver's own pool, freed by nobody but the reset
};

TEST_F(KernelResetTest, TakesBackPoolDriversStillHold) {
    ASSERT_EQ(KernelPoolOutstanding(), 0u);
    DRIVER_OBJECT driver;
    UNICODE_STRING name = Wide("\\Device\\Probe0");
    UNICODE_STRING link = Wide("\\DosDevices\\PROBE0");
    DEVICE_OBJECT* device = nullptr;
    ASSERT_EQ(IoCreateDevice(&driver, sizeof(ProbeExtension), &name, 0, 0, 0, &device),
              STATUS_SUCCESS);
    ASSERT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);
    auto* ext = static_cast<ProbeExtension*>(device->DeviceExtension);
    ext->saved = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 18, kProbeTag));
    ASSERT_NE(ext->saved, nullptr);
    std::memset(ext->saved, 0xA5, 18);
    // Blocks freed in any order before the reset leave the chain whole.
    PVOID blocks[3];
    for (PVOID& block : blocks) block = ExAllocatePoolWithTag(PagedPool, 100, kProbeTag);
    ExFreePool(blocks[1]);
    ExFreePool(blocks[2]);
    ExFreePool(blocks[0]);
    FILE_OBJECT* file = nullptr;
    DEVICE_OBJECT* opened = nullptr;
    ASSERT_EQ(IoGetDeviceObjectPointer(&link, 0, &file, &opened), STATUS_SUCCESS);
    EXPECT_EQ(opened, device);
    RtlFreeUnicodeString(&name);
    RtlFreeUnicodeString(&link);
    EXPECT_EQ(KernelPoolOutstanding(kProbeTag), 1u);

    KernelReset();

    EXPECT_EQ(KernelFindDevice("\\Device\\Probe0"), nullptr);
    EXPECT_TRUE(KernelLinks("\\DosDevices\\PROBE").empty());
    EXPECT_EQ(KernelPoolOutstanding(kProbeTag), 0u);
    EXPECT_EQ(KernelPoolOutstanding(), 0u);

    // The pool and the name space serve on after the reset.
    PVOID again = ExAllocatePoolWithTag(NonPagedPoolCacheAligned, 18, kProbeTag);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(again) % 64, 0u);
    EXPECT_EQ(KernelPoolOutstanding(kProbeTag), 1u);
    ExFreePool(again);
    EXPECT_EQ(KernelPoolOutstanding(kProbeTag), 0u);
    DRIVER_OBJECT reloaded;  // the old driver's device list went with the reset
    name = Wide("\\Device\\Probe0");
    ASSERT_EQ(IoCreateDevice(&reloaded, 0, &name, 0, 0, 0, &device), STATUS_SUCCESS);
    RtlFreeUnicodeString(&name);
    IoDeleteDevice(device);
    EXPECT_EQ(KernelPoolOutstanding(), 0u);
}

}  // namespace
