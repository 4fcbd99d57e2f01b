/*
 * Runs the handle table through registering, typed lookup, duplication and closing. A probe object
 * reports its own closing through a flag in the test, which tells the end of the object apart from
 * the end of one handle to it. An object closes with its last handle, and a closed value answers
 * nothing more.
 */
#include "platform/handle.h"

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace {
// The flag is borrowed, so it must outlive the last handle to the probe.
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
    // The handle is open but holds another type, and that gives the same error as a handle that
    // was closed.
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

TEST(Handles, DuplicatesKeepTheObjectOpenUntilTheLastCloses) {
    bool closed = false;
    HANDLE h = RegisterHandle(std::make_shared<Probe>(&closed));
    HANDLE dup = nullptr;
    // INVALID_HANDLE_VALUE has the value of the pseudo handle for the current process, so both
    // process arguments name this one.
    ASSERT_TRUE(DuplicateHandle(INVALID_HANDLE_VALUE, h, INVALID_HANDLE_VALUE, &dup, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    EXPECT_NE(dup, h);
    EXPECT_EQ(LookupHandle(dup), LookupHandle(h));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(closed);
    EXPECT_NE(LookupHandleAs<Probe>(dup), nullptr);
    EXPECT_TRUE(CloseHandle(dup));
    EXPECT_TRUE(closed);
}

TEST(Handles, DuplicationRefusals) {
    HANDLE h = RegisterHandle(std::make_shared<Other>());
    HANDLE dup = nullptr;
    HANDLE other = reinterpret_cast<HANDLE>(std::uintptr_t{0x1000});
    // Each row spoils one argument of an otherwise acceptable call.
    struct Case {
        HANDLE from, source, to;
        BOOL inherit;
        DWORD options;
        DWORD error;
    } cases[] = {
        {other, h, INVALID_HANDLE_VALUE, FALSE, 0, ERROR_NOT_SUPPORTED},
        {INVALID_HANDLE_VALUE, h, other, FALSE, 0, ERROR_NOT_SUPPORTED},
        {INVALID_HANDLE_VALUE, h, INVALID_HANDLE_VALUE, TRUE, 0, ERROR_NOT_SUPPORTED},
        {INVALID_HANDLE_VALUE, h, INVALID_HANDLE_VALUE, FALSE, 0x10, ERROR_INVALID_PARAMETER},
        {INVALID_HANDLE_VALUE, other, INVALID_HANDLE_VALUE, FALSE, 0, ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        // Three rows expect the same error, so a code left by the row before could otherwise pass
        // for this row's.
        SetLastError(0);
        EXPECT_FALSE(DuplicateHandle(c.from, c.source, c.to, &dup, 0, c.inherit, c.options));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(dup, nullptr);
    }
    // Closing the source goes with a successful duplication.
    ASSERT_TRUE(DuplicateHandle(INVALID_HANDLE_VALUE, h, INVALID_HANDLE_VALUE, &dup, 0, FALSE,
                                DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS));
    EXPECT_EQ(LookupHandle(h), nullptr);
    EXPECT_NE(LookupHandle(dup), nullptr);
    EXPECT_TRUE(CloseHandle(dup));
}
