#include "platform/handle.h"

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace {
struct Probe : KernelObject {
    bool* closed;
    explicit Probe(bool* c) : closed(c) {}
    void Close() override { *closed = true; }
};
struct Other : KernelObject {};
}  // namespace

TEST(Handles, LookupByKindAndClose) {
    bool closed = false;
    HANDLE h = RegisterHandle(std::make_shared<Probe>(&closed));
    ASSERT_NE(h, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_NE(LookupHandleAs<Probe>(h), nullptr);
    EXPECT_EQ(LookupHandleAs<Other>(h), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_TRUE(closed);
    EXPECT_FALSE(CloseHandle(h));  // a closed handle is gone for good
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Handles, NeverReused) {
    HANDLE a = RegisterHandle(std::make_shared<Other>());
    CloseHandle(a);
    HANDLE b = RegisterHandle(std::make_shared<Other>());
    EXPECT_NE(a, b);
    CloseHandle(b);
}
