/*
 * Fills a buffer through getrandom, looping because one call may return fewer bytes than asked or
 * be interrupted by a signal before it delivers any.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/errors.h"

BOOL RtlGenRandom(void* buffer, DWORD length) {
    auto* p = static_cast<unsigned char*>(buffer);
    DWORD done = 0;
    while (done < length) {
        ssize_t n = getrandom(p + done, length - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            SetLastErrorFromErrno();
            return FALSE;
        }
        done += static_cast<DWORD>(n);
    }
    return TRUE;
}
