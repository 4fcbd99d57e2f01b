// ctest-labels: concurrency
#include "platform/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

TEST(Errors, ErrnoTranslatesToWin32) {
    struct Case {
        int err;
        DWORD win32;
    } cases[] = {
        {0, ERROR_SUCCESS},
        {ENOENT, ERROR_FILE_NOT_FOUND},
        {ENOTDIR, ERROR_PATH_NOT_FOUND},
        {EACCES, ERROR_ACCESS_DENIED},
        {EPERM, ERROR_ACCESS_DENIED},
        {EEXIST, ERROR_ALREADY_EXISTS},
        {ENOSPC, ERROR_DISK_FULL},
        {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
        {EWOULDBLOCK, ERROR_LOCK_VIOLATION},
        {ETXTBSY, ERROR_SHARING_VIOLATION},
        {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
        {EPIPE, ERROR_BROKEN_PIPE},
        {ETIMEDOUT, ERROR_TIMEOUT},
        {EROFS, ERROR_WRITE_PROTECT},
        {EHOSTDOWN, ERROR_GEN_FAILURE},  // not in the table
    };
    // EACCES and EPERM share one Win32 code, so the mapping cannot be turned back into an errno.
    for (const auto& c : cases) {
        EXPECT_EQ(Win32FromErrno(c.err), c.win32) << "errno " << c.err;
    }
}

TEST(Errors, LastErrorIsPerThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    // Starting from 1 makes the ERROR_SUCCESS below show that the new thread really read a fresh
    // value of its own.
    DWORD seen_in_other = 1;
    std::thread([&] {
        seen_in_other = GetLastError();
        SetLastError(ERROR_DISK_FULL);
    }).join();
    EXPECT_EQ(seen_in_other, ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(Errors, SetFromErrnoRecordsAndReturns) {
    // SetLastErrorFromErrno takes no argument: it reads errno, so nothing that may change errno
    // can stand between the two lines.
    errno = ENOENT;
    EXPECT_EQ(SetLastErrorFromErrno(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(Errors, TextsForKnownCodesOnly) {
    EXPECT_EQ(Win32ErrorText(ERROR_FILE_NOT_FOUND), "The system cannot find the file specified.");
    // A code without a text gives an empty string, not a made-up message.
    EXPECT_EQ(Win32ErrorText(0xFFFF1234u), "");
}
