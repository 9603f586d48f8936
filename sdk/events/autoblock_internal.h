// What the auto-block sources share (not part of the C interface): the
// list's records and mode, and the walk of its windows.
#pragma once

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>

#include "slib/error.h"
#include "vako/autoblock.h"

#pragma GCC visibility push(hidden)

namespace autoblock_internal {

// The list is root's, readable by the services that refuse the addresses;
// no other account may change it.
constexpr mode_t kListMode = 0644;
// The source file whose name heads the log lines of the walks.
constexpr const char *kSrcMmap = "autoblock_mmap_process";

// The two words of a record: the time in the processor's own byte order,
// the address as stored (network byte order).
inline uint32_t RecordTime(const void *rec)
{
    uint32_t t;
    memcpy(&t, rec, sizeof t);
    return t;
}

inline uint32_t RecordAddr(const void *rec)
{
    uint32_t a;
    memcpy(&a, static_cast<const unsigned char *>(rec) + 4, sizeof a);
    return a;
}

// A record every walk passes over: a hole, or expired at tNow.
inline bool Dead(const void *rec, int64_t tNow, int64_t secExpire)
{
    const uint32_t t = RecordTime(rec);
    if (t == 0 || RecordAddr(rec) == 0)
        return true;
    // In 64 bits: a time near the 32-bit end plus the expiry must not wrap.
    return secExpire > 0 && static_cast<int64_t>(t) + secExpire <= tNow;
}

// The file-creation mask at 0 for one operation.
class NoUmask {
public:
    NoUmask() : old_(umask(0)) {}
    ~NoUmask() { umask(old_); }
    NoUmask(const NoUmask &) = delete;
    NoUmask &operator=(const NoUmask &) = delete;

private:
    mode_t old_;
};

// Maps the request's part of the open, locked file fd one window at a
// time (those ending before offStart passed over) and hands each to
// visit(window, size, offset): 0 goes on, any other result ends the walk
// with it. -1 with the code when the file's status or a mapping fails.
template <class Visit> int ForEachWindow(int fd, const AUTOBLOCKMMAPREQ &req, Visit &&visit)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        SLIBErrorSetEx(SLIB_ERR_STAT, kSrcMmap, __LINE__);
        return -1;
    }
    // A mapping past the file's end would fault when read.
    const int64_t cb = std::min<int64_t>(req.cbFile, st.st_size);
    for (int64_t off = 0; off < cb; off += AUTOBLOCK_WINDOW_SIZE) {
        const int64_t size = std::min<int64_t>(AUTOBLOCK_WINDOW_SIZE, cb - off);
        if (off + size < req.offStart)
            continue;
        void *map = mmap(nullptr, static_cast<size_t>(size), req.prot, req.mapFlags, fd, static_cast<off_t>(off));
        if (map == MAP_FAILED) {
            syslog(LOG_ERR, "%s:%d mmap() failed!! errno=[%d/%m]", kSrcMmap, __LINE__, errno);
            SLIBErrorSetEx(VAKO_ERR_AUTOBLOCK_MMAP, kSrcMmap, __LINE__);
            return -1;
        }
        const int r = visit(static_cast<unsigned char *>(map), size, off);
        munmap(map, static_cast<size_t>(size));
        if (r != 0)
            return r;
    }
    return 0;
}

} // namespace autoblock_internal

#pragma GCC visibility pop
