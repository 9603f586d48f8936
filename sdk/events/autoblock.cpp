// The auto-block list: its file opened locked, the walks of its records, and
// the settings of the blocking.
#include "vako/autoblock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "autoblock_internal.h"
#include "box/info_lock.h"
#include "slib/conf_read.h"
#include "slib/conf_write.h"
#include "slib/error.h"
#include "slib/szhash.h"
#include "slib/szlist.h"
#include "slibcxx/border.h"
#include "slibcxx/raii.h"
#include "slibcxx/trusted.h"
#include "vako/info.h"

namespace {

using autoblock_internal::Dead;
using autoblock_internal::ForEachWindow;
using autoblock_internal::kListMode;
using autoblock_internal::kSrcMmap;
using autoblock_internal::NoUmask;
using autoblock_internal::RecordAddr;
using vakoinfo::InfoLock;

// The number of opens slib::OpenLocked may make before the open counts as a lock timeout.
constexpr int kOpenTries = 30;
constexpr const char *kKeyAttempts = "autoblock_attempts";
constexpr const char *kKeyAttemptMin = "autoblock_attempt_min";
constexpr const char *kKeyExpireDays = "autoblock_expriedday";
constexpr const char *kKeyNotify = "autoblock_notify";
constexpr const char *kKeyFormat = "%s=\"%s\"\n";
// Run through system(): pidof prints the pids of every process named ftpd, kill sends each of them
// HUP, and all output is thrown away.
constexpr const char *kHupFtpd = "/bin/kill -HUP `/bin/pidof ftpd` > /dev/null 2>&1";
// The source files whose names head the log lines and go with the codes.
constexpr const char *kSrcConfGet = "autoblock_conf_get";
constexpr const char *kSrcConfSet = "autoblock_conf_set";
constexpr const char *kSrcFileOpen = "autoblock_file_open";
constexpr const char *kSrcFileClose = "autoblock_file_close";
constexpr const char *kSrcHup = "autoblock_services_hup";

using HashPtr = slib::OwnedPtr<SLIBSZHASH, SLIBSzHashFree>;
using ListPtr = slib::OwnedPtr<SLIBSZLIST, SLIBSzListFree>;

// Loops until all n bytes are out, because write may take only part of them. EINTR is retried,
// while an error or a zero-byte write returns false rather than looping forever.
bool WriteAll(int fd, const void *data, size_t n)
{
    const char *p = static_cast<const char *>(data);
    for (size_t done = 0; done < n;) {
        ssize_t w = write(fd, p + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

// Writes exactly one record's AUTOBLOCK_RECORD_SIZE bytes to fd.
bool WriteRecord(int fd, const void *rec) { return WriteAll(fd, rec, AUTOBLOCK_RECORD_SIZE); }

// Sets the error under the walk's source name, logs it and returns -1, so callers can return its
// result directly.
int BadParameters()
{
    SLIBErrorSetEx(SLIB_ERR_BAD_PARAMETER, kSrcMmap, __LINE__);
    syslog(LOG_ERR, "%s:%d Bad parameters", kSrcMmap, __LINE__);
    return -1;
}

// The op's record function after its argument checks; NULL when they fail.
PFN_AUTOBLOCK_PROCESS RecordFunction(const AUTOBLOCKMMAPREQ &req, int arg, void *pArg)
{
    // Both copy ops need a descriptor in arg that is not negative and an argument in pArg.
    // AUTOBLOCK_OP_PROCESS hands back the caller's pfnProcess unchecked, so a null one ends in
    // BadParameters at the caller.
    switch (req.op) {
    case AUTOBLOCK_OP_PROCESS:
        return req.pfnProcess;
    case AUTOBLOCK_OP_COPY_IF_DIFFER:
        return arg >= 0 && pArg ? AutoBlockCopyIfDiffer : nullptr;
    case AUTOBLOCK_OP_COPY_UNLISTED:
        return arg >= 0 && pArg ? AutoBlockCopyUnlessListed : nullptr;
    case AUTOBLOCK_OP_ZERO_IF_MATCH:
        // Zeroing through a mapping that cannot be written would crash.
        return pArg && (req.prot & PROT_WRITE) && (req.mapFlags & MAP_SHARED) ? AutoBlockZeroIfMatch : nullptr;
    case AUTOBLOCK_OP_MATCH:
        return pArg ? AutoBlockMatch : nullptr;
    default:
        return nullptr;
    }
}

// The walk of a request's record function fn over the open, locked file fd.
int WalkLocked(int fd, const AUTOBLOCKMMAPREQ &req, PFN_AUTOBLOCK_PROCESS fn, int arg, void *pArg)
{
    // Set when any record's function returns 2. Only the copy-if-differ result reads it.
    bool matched = false;
    const int r = ForEachWindow(fd, req, [&](unsigned char *window, int64_t size, int64_t off) {
        // Visits only whole records inside the window; a tail shorter than AUTOBLOCK_RECORD_SIZE
        // is passed over.
        for (int64_t at = 0; at + AUTOBLOCK_RECORD_SIZE <= size; at += AUTOBLOCK_RECORD_SIZE) {
            void *rec = window + at;
            // Records ending before req.offStart, and records Dead judges expired at req.tNow with
            // req.secExpire, are skipped without calling fn.
            if (off + at + AUTOBLOCK_RECORD_SIZE < req.offStart || Dead(rec, req.tNow, req.secExpire))
                continue;
            // A negative result stops the walk with a write error, 1 stops it with 1 (a match
            // found), and 2 marks a match and goes on to the next record.
            const int r = fn(arg, rec, pArg);
            if (r < 0) {
                SLIBErrorSetEx(SLIB_ERR_WRITE, kSrcMmap, __LINE__);
                return -1;
            }
            if (r == 1)
                return 1;
            if (r == 2)
                matched = true;
        }
        return 0;
    });
    if (r != 0)
        return r;
    // For copy-if-differ, 1 means no record held the address and every record was copied; 0 means
    // at least one held it and was left out of the copy.
    if (req.op == AUTOBLOCK_OP_COPY_IF_DIFFER)
        return matched ? 0 : 1;
    return 0;
}

} // namespace

extern "C" {

int AutoBlockCopyIfDiffer(int fd, void *pRecord, void *pArg)
{
    // A record holding the address returns 2 and is not copied. Every other record is written to
    // the descriptor passed in fd.
    if (RecordAddr(pRecord) == *static_cast<const uint32_t *>(pArg))
        return 2;
    return WriteRecord(fd, pRecord) ? 0 : -1;
}

int AutoBlockCopyUnlessListed(int fd, void *pRecord, void *pArg)
{
    const uint32_t addr = RecordAddr(pRecord);
    // pArg is a list of addresses ending at a 0 entry. A record whose address is listed is left
    // out of the copy, and an address of 0 can never be matched because it ends the list.
    for (const uint32_t *p = static_cast<const uint32_t *>(pArg); *p; ++p)
        if (*p == addr)
            return 0;
    return WriteRecord(fd, pRecord) ? 0 : -1;
}

// Clears the whole matching record in the mapping itself, which is why RecordFunction requires a
// shared, writable mapping. The descriptor is unused.
int AutoBlockZeroIfMatch(int, void *pRecord, void *pArg)
{
    if (RecordAddr(pRecord) == *static_cast<const uint32_t *>(pArg))
        memset(pRecord, 0, AUTOBLOCK_RECORD_SIZE);
    return 0;
}

int AutoBlockMatch(int, void *pRecord, void *pArg)
{
    // Returning 1 makes WalkLocked stop at the first record holding the address.
    return RecordAddr(pRecord) == *static_cast<const uint32_t *>(pArg) ? 1 : 0;
}

int AutoBlockFileOpen(const char *szPath, int openFlags, int lockOp)
{
    return slib::Guarded(kSrcFileOpen, -1, [&] {
        NoUmask mask;
        if (!szPath || openFlags < 0 || lockOp < 0) {
            SLIBErrorSetEx(SLIB_ERR_BAD_PARAMETER, kSrcFileOpen, __LINE__);
            return -1;
        }
        // Never through a link, never a FIFO or another name of a file: what
        // stands there is refused at once and left as it is.
        const slib::TrustedName name = {
            .path = szPath, .flags = openFlags, .mode = kListMode, .checks = slib::kTrustOwnFile, .src = kSrcFileOpen};
        slib::LockedOpen why;
        slib::Fd fd = slib::OpenLocked(name, {.lockOp = lockOp, .opens = kOpenTries}, &why);
        switch (why) {
        case slib::LockedOpen::kHeld:
            // release() hands the descriptor to the caller, who must close it with
            // AutoBlockFileClose so the lock is dropped too.
            return fd.release();
        case slib::LockedOpen::kMissing:
            // A missing file gets its own error code, so callers can tell it apart from a lock
            // timeout.
            SLIBErrorSetEx(VAKO_ERR_AUTOBLOCK_NO_FILE, kSrcFileOpen, __LINE__);
            return -1;
        case slib::LockedOpen::kRefused:
            return -1;
        default:
            break;
        }
        syslog(LOG_ERR, "%s:%d Open and lock [%s] failed exceeds try count for %d(%m)", kSrcFileOpen, __LINE__, szPath,
               errno);
        SLIBErrorSetEx(SLIB_ERR_LOCK_TIMEOUT, kSrcFileOpen, __LINE__);
        return -1;
    });
}

void AutoBlockFileClose(int fd)
{
    // A negative descriptor is ignored, so the result of a failed open may be passed straight in.
    if (fd < 0)
        return;
    if (flock(fd, LOCK_UN) != 0)
        syslog(LOG_ERR, "%s:%d Fail to unlock autoblock file, errno=[%d/%m]", kSrcFileClose, __LINE__, errno);
    close(fd);
}

int AutoBlockIMmapProcess(PAUTOBLOCKMMAPREQ pReq, int arg, void *pArg)
{
    return slib::Guarded(kSrcMmap, -1, [&] {
        // cbFile must be positive; a request with zero or less is refused before the file is
        // opened.
        if (!pReq || pReq->cbFile <= 0)
            return BadParameters();
        int fd = AutoBlockFileOpen(pReq->szPath, pReq->openFlags, pReq->lockOp);
        if (fd < 0)
            return -1;
        PFN_AUTOBLOCK_PROCESS fn = RecordFunction(*pReq, arg, pArg);
        // The op's arguments are checked only after the file is open, so on a refusal the locked
        // descriptor is still closed on the next line.
        int r = fn ? WalkLocked(fd, *pReq, fn, arg, pArg) : BadParameters();
        AutoBlockFileClose(fd);
        return r;
    });
}

int VAKOAutoBlockConfGet(PVAKOAUTOBLOCKCONF pConf)
{
    return slib::Guarded(kSrcConfGet, -1, [&] {
        if (!pConf) {
            SLIBErrorSetEx(SLIB_ERR_BAD_PARAMETER, kSrcConfGet, __LINE__);
            return -1;
        }
        ListPtr keys(PslSLIBSzListAlloc(512));
        HashPtr hash(SLIBSzHashAlloc(512));
        if (!keys || !hash) {
            syslog(LOG_ERR, "%s:%d Out of memory!!", kSrcConfGet, __LINE__);
            SLIBErrorSetEx(SLIB_ERR_OUT_OF_MEMORY, kSrcConfGet, __LINE__);
            return -1;
        }
        // The shared lock is held until the function returns, across the whole read of the keys.
        InfoLock lock(VAKO_INFO_LOCK_READ, VAKO_INFO_LOCK_TIMEOUT);
        if (!lock.held()) {
            syslog(LOG_ERR, "%s:%d ErrSLIBFileLock() failed!! file=[%s], vakoerr=[0x%04X]", kSrcConfGet, __LINE__,
                   SZF_VAKO_INFO, SLIBErrorGet());
            return -1;
        }
        // The list and the hash are passed by pointer to pointer and may be replaced, so ownership
        // is taken out for each call and handed back after it.
        PSLIBSZLIST l = keys.release();
        bool pushed = true;
        // Once one push fails the rest are skipped, and n becomes -1 without the file being read.
        for (const char *k : {kKeyAttempts, kKeyAttemptMin, kKeyExpireDays, kKeyNotify})
            pushed = pushed && SLIBSzListPush(&l, k) >= 0;
        keys.reset(l);
        PSLIBSZHASH h = hash.release();
        int n = pushed ? SLIBFileGetKeys(SZF_VAKO_INFO, keys.get(), &h, "=") : -1;
        hash.reset(h);
        if (n < 0) {
            syslog(LOG_ERR, "%s:%d SLIBFileGetKeys() failed!! szFile=[%s], vakoerr=[0x%04X]", kSrcConfGet, __LINE__,
                   SZF_VAKO_INFO, SLIBErrorGet());
            return -1;
        }
        auto number = [&](const char *key) {
            const char *v = SzSLIBSzHashGetValue(hash.get(), key);
            // A missing key reads as 0, and so does a value atoi cannot parse.
            return v ? atoi(v) : 0;
        };
        pConf->attempts = number(kKeyAttempts);
        pConf->attemptMin = number(kKeyAttemptMin);
        pConf->expireDays = number(kKeyExpireDays);
        const char *notify = SzSLIBSzHashGetValue(hash.get(), kKeyNotify);
        // Only the exact, case-sensitive text "yes" counts as on.
        pConf->notify = notify && strcmp(notify, "yes") == 0 ? 1 : 0;
        return 0;
    });
}

int VAKOAutoBlockConfSet(PVAKOAUTOBLOCKCONF pConf)
{
    return slib::Guarded(kSrcConfSet, -1, [&] {
        if (!pConf) {
            SLIBErrorSetEx(SLIB_ERR_BAD_PARAMETER, kSrcConfSet, __LINE__);
            return -1;
        }
        HashPtr hash(SLIBSzHashAlloc(512));
        if (!hash) {
            SLIBErrorSetEx(SLIB_ERR_OUT_OF_MEMORY, kSrcConfSet, __LINE__);
            return -1;
        }
        VAKOAUTOBLOCKCONF old;
        // The current settings are read first so that only keys whose values differ go into the
        // hash and are rewritten.
        if (VAKOAutoBlockConfGet(&old) < 0) {
            syslog(LOG_ERR,
                   "%s:%d Fail to get original auto block configuration from /etc/vakoinfo.conf, vakoerr=[0x%04X]",
                   kSrcConfSet, __LINE__, SLIBErrorGet());
            return -1;
        }
        PSLIBSZHASH h = hash.release();
        bool ok = true;
        // After one failed set, ok stays false and no further keys are added.
        auto put = [&](bool differs, const char *key, const char *value) {
            if (differs && ok)
                ok = SLIBSzHashSetValue(&h, key, value) >= 0;
        };
        // 16 bytes hold any int in decimal: at most 11 characters plus the NUL.
        char num[3][16];
        snprintf(num[0], sizeof num[0], "%d", pConf->attempts);
        snprintf(num[1], sizeof num[1], "%d", pConf->attemptMin);
        snprintf(num[2], sizeof num[2], "%d", pConf->expireDays);
        put(pConf->attempts != old.attempts, kKeyAttempts, num[0]);
        put(pConf->attemptMin != old.attemptMin, kKeyAttemptMin, num[1]);
        put(pConf->expireDays != old.expireDays, kKeyExpireDays, num[2]);
        // old.notify is always 0 or 1, so a caller's notify of 2 against a stored 1 still counts
        // as different and writes "yes" again.
        put(pConf->notify != old.notify, kKeyNotify, pConf->notify ? "yes" : "no");
        hash.reset(h);
        if (!ok) {
            SLIBErrorSetEx(SLIB_ERR_OUT_OF_MEMORY, kSrcConfSet, __LINE__);
            return -1;
        }
        InfoLock lock(VAKO_INFO_LOCK_WRITE, VAKO_INFO_LOCK_TIMEOUT);
        if (!lock.held()) {
            syslog(LOG_ERR, "%s:%d ErrSLIBFileLock() failed!! file=[%s], vakoerr=[0x%04X]", kSrcConfSet, __LINE__,
                   SZF_VAKO_INFO, SLIBErrorGet());
            return -1;
        }
        if (SLIBFileSetKeys(SZF_VAKO_INFO, hash.get(), nullptr, kKeyFormat) < 0) {
            syslog(LOG_ERR, "%s:%d SLIBFileSetKeys() failed!! szFile=[%s], vakoerr=[0x%04X]", kSrcConfSet, __LINE__,
                   SZF_VAKO_INFO, SLIBErrorGet());
            return -1;
        }
        // ftpd is sent HUP once the file is written. A failure there is only logged and the call
        // still returns 0.
        VAKOAutoBlockServicesHup();
        return 0;
    });
}

void VAKOAutoBlockServicesHup(void)
{
    // system returns nonzero when the shell fails or the command does, for instance when no ftpd
    // runs and kill gets no pid. That case is logged and nothing more.
    if (system(kHupFtpd) != 0)
        syslog(LOG_ERR, "%s:%d Failed to hup ftpd", kSrcHup, __LINE__);
}

} // extern "C"
