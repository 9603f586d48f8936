// A hold of lock-table rows that one call takes (not part of the C
// interface).
#pragma once

#include "slib/error.h"
#include "slib/lock.h"

// Not exported, nor is a type that holds one of these: the library's own
// C++, not part of the C interface.
#pragma GCC visibility push(hidden)

namespace keydb_internal {

// A hold of lock-table rows that this call took itself: released once,
// and only then, so that a caller's own hold of the same rows stays. Codes
// are recorded with src as the source file.
class LockHold {
public:
    LockHold(const char *src, int releaseMask) : src_(src), mask_(releaseMask) {}
    ~LockHold() { Release(0); }
    LockHold(const LockHold &) = delete;
    LockHold &operator=(const LockHold &) = delete;
    // 0, or -1 with 0x0400.
    int Take(int request, int timeoutSec)
    {
        if (ErrSLIBFileLock(request, timeoutSec) != 0) {
            SLIBErrorSetEx(SLIB_ERR_LOCK_TIMEOUT, src_, __LINE__);
            return -1;
        }
        held_ = true;
        return 0;
    }
    // The result after the release: result, or -1 with 0x0500.
    int Release(int result)
    {
        if (!held_)
            return result;
        held_ = false;
        if (ErrSLIBFileUnlock(mask_) != 0) {
            SLIBErrorSetEx(SLIB_ERR_LOCK_RELEASE, src_, __LINE__);
            return -1;
        }
        return result;
    }

private:
    const char *src_;
    int mask_;
    bool held_ = false;
};

} // namespace keydb_internal

#pragma GCC visibility pop
