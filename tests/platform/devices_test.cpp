// ctest-labels: concurrency
// The devices module on its own: a served device in this process and a
// caller's handle to it over the socket.
#include "platform/devices.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "platform/errors.h"
#include "platform/home.h"
#include "support/test_home.h"

namespace {

using Devices = HomeTest;

constexpr DWORD kEcho = 1, kFail = 2, kSlow = 3, kFast = 4;

TEST_F(Devices, RequestsCarryBuffersStatusesAndErrors) {
    std::atomic<int> opens{0}, closes{0};
    DeviceCallbacks callbacks;
    callbacks.open = [&] { return ++opens == 2 ? LONG(0xC0000022) : 0; };
    callbacks.close = [&] { ++closes; };
    callbacks.control = [](DWORD code, const std::vector<BYTE>& input, DWORD outputSize,
                           std::vector<BYTE>* output, DWORD* win32) -> LONG {
        if (code == kFail) {
            output->assign({7, 7});
            *win32 = ERROR_NOT_READY;
            return LONG(0xC00000A3);
        }
        *output = input;
        output->resize(input.size() + 100);  // more than asked: cut to the caller's size
        (void)outputSize;
        return 0;
    };
    auto server = DeviceServe("CHANGER3", callbacks);
    ASSERT_NE(server, nullptr);
    // A name has one owner at a time.
    EXPECT_EQ(DeviceServe("changer3", callbacks), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

    HANDLE h = DeviceCreateFile("\\\\.\\Changer3", GENERIC_READ, 0, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    BYTE in[3] = {1, 2, 3}, out[8] = {};
    DWORD returned = 99;
    ASSERT_TRUE(DeviceIoControl(h, kEcho, in, 3, out, 8, &returned, nullptr));
    EXPECT_EQ(returned, 8u);
    EXPECT_EQ(out[2], 3);

    EXPECT_FALSE(DeviceIoControl(h, kFail, nullptr, 0, out, 8, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    EXPECT_EQ(returned, 2u);

    OVERLAPPED overlapped{};
    EXPECT_FALSE(DeviceIoControl(h, kEcho, in, 3, out, 8, &returned, &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(DeviceIoControl(h, kEcho, nullptr, 3, out, 8, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // The owner refuses the second open.
    EXPECT_EQ(DeviceCreateFile("\\\\.\\CHANGER3", GENERIC_READ, 0, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(DeviceCreateFile("\\\\.\\CHANGER4", GENERIC_READ, 0, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    EXPECT_TRUE(CloseHandle(h));
    DeviceStop(server);  // waits for the handle's thread, which runs close
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(DeviceCreateFile("\\\\.\\CHANGER3", GENERIC_READ, 0, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// An exclusive device is free again once CloseHandle returns: the owner
// has run its close by then, as NT's close of the last handle has.
TEST_F(Devices, AClosedExclusiveDeviceOpensAgainAtOnce) {
    std::atomic<bool> open{false};
    std::atomic<int> closes{0};
    DeviceCallbacks callbacks;
    callbacks.open = [&] { return open.exchange(true) ? LONG(0xC0000022) : 0; };
    callbacks.close = [&] {
        // A slow close: the caller waits for it.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ++closes;
        open = false;
    };
    callbacks.control = [](DWORD, const std::vector<BYTE>&, DWORD, std::vector<BYTE>*,
                           DWORD*) -> LONG { return 0; };
    auto server = DeviceServe("CHANGER5", callbacks);
    ASSERT_NE(server, nullptr);
    for (int i = 0; i < 20; ++i) {
        HANDLE h = DeviceCreateFile("\\\\.\\Changer5", GENERIC_READ, 0, 0);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << "open " << i << ": " << GetLastError();
        EXPECT_TRUE(CloseHandle(h));
        EXPECT_EQ(closes, i + 1);
    }
    DeviceStop(server);
}

// A process that ends without closing its handle: the kernel drops its
// connection, and the next open, however soon, finds the device free once
// the owner has run that handle's close (a slow one here).
TEST_F(Devices, AnEndedHoldersDeviceOpensAgainAtOnce) {
    std::atomic<bool> open{false};
    DeviceCallbacks callbacks;
    callbacks.open = [&] { return open.exchange(true) ? LONG(0xC0000022) : 0; };
    callbacks.close = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        open = false;
    };
    callbacks.control = [](DWORD, const std::vector<BYTE>&, DWORD, std::vector<BYTE>*,
                           DWORD*) -> LONG { return 0; };
    auto server = DeviceServe("CHANGER6", callbacks);
    ASSERT_NE(server, nullptr);
    const std::string path = HomePath("pipe/device/changer6");
    for (int i = 0; i < 5; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        BYTE answer[8] = {};
        ASSERT_EQ(::recv(fd, answer, sizeof answer, 0), 8);
        EXPECT_EQ(answer[0], 0) << "open " << i;
        ::close(fd);
        HANDLE h = DeviceCreateFile("\\\\.\\Changer6", GENERIC_READ, 0, 0);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << "open " << i << ": " << GetLastError();
        EXPECT_TRUE(CloseHandle(h));
    }
    DeviceStop(server);
}

// Two threads sharing a handle: the slow request waits until the fast one
// has been answered, which only works when they run side by side.
TEST_F(Devices, RequestsOnOneHandleRunSideBySide) {
    std::promise<void> fastDone;
    std::shared_future<void> fastSeen = fastDone.get_future().share();
    DeviceCallbacks callbacks;
    callbacks.open = [] { return 0; };
    callbacks.close = [] {};
    callbacks.control = [&](DWORD code, const std::vector<BYTE>&, DWORD, std::vector<BYTE>* output,
                            DWORD*) -> LONG {
        if (code == kFast) {
            output->assign({0xF});
            return 0;
        }
        // A guard against a hang, not a measured time.
        const bool seen = fastSeen.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        output->assign({BYTE(seen ? 0x5 : 0)});
        return 0;
    };
    auto server = DeviceServe("CHANGER5", callbacks);
    ASSERT_NE(server, nullptr);
    HANDLE h = DeviceCreateFile("\\\\.\\CHANGER5", GENERIC_READ, 0, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    BYTE slow = 0;
    std::thread slowCaller([&] {
        DWORD n = 0;
        EXPECT_TRUE(DeviceIoControl(h, kSlow, nullptr, 0, &slow, 1, &n, nullptr));
    });
    for (int i = 0; i < 8; ++i) {
        BYTE fast = 0;
        DWORD n = 0;
        EXPECT_TRUE(DeviceIoControl(h, kFast, nullptr, 0, &fast, 1, &n, nullptr));
        EXPECT_EQ(fast, 0xF);
    }
    fastDone.set_value();
    slowCaller.join();
    EXPECT_EQ(slow, 0x5);
    CloseHandle(h);
    DeviceStop(server);
}

TEST(DeviceNames, OnlyChangerNames) {
    struct Case {
        const char* name;
        bool device;
    } cases[] = {
        {"\\\\.\\CHANGER0", true},    {"\\\\.\\changer12", true},       {"\\\\.\\CHANGER", false},
        {"\\\\.\\CHANGERx", false},   {"\\\\.\\PIPE\\zepAdmin", false}, {"CHANGER0", false},
        {"\\\\.\\CHANGER0\\", false}, {"\\\\.\\CHANGER0000", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsDeviceName(c.name), c.device) << c.name;
}

}  // namespace
