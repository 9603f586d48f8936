#include "slib/lock.h"
#include "slib/error.h"
#include "slibcxx/border.h"
#include "slibcxx/lines.h"
#include "slibcxx/raii.h"
#include "slibcxx/trusted.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <exception>
#include <vector>

namespace {

SLIBFILELOCKENTRY gLockTable[] = {
    {nullptr, SZD_SLIB_LOCK "lock_vakoinfo", SLIB_LOCK_VAKOINFO, 0, 0},
    {nullptr, SZD_SLIB_LOCK "lock_pw", SLIB_LOCK_PW, 0, 0},
    {nullptr, SZD_SLIB_LOCK "lock_gr", SLIB_LOCK_GR, 0, 0},
    {nullptr, SZD_SLIB_LOCK "lock_rc", SLIB_LOCK_RC, 0, 0},
    {nullptr, SZD_SLIB_LOCK "lock_host", SLIB_LOCK_HOST, 0, 0},
    {nullptr, SZD_SLIB_LOCK "lock_smb", SLIB_LOCK_SMB, 0, 0},
    {nullptr, SZD_SLIB_LOCK "lock_exports", SLIB_LOCK_EXPORTS, 0, 0},
    {nullptr, SZD_SLIB_LOCK "lock_nw", SLIB_LOCK_NW, 0, 0},
    {nullptr, SZD_SLIB_LOCK "lock_apple", SLIB_LOCK_APPLE, 0, 0},
    {nullptr, SZD_SLIB_LOCK "lock_snmp", SLIB_LOCK_SNMP, 0, 0},
    {nullptr, SZD_SLIB_LOCK "lock_win", SLIB_LOCK_WIN, 0, 0},
    {nullptr, SZD_SLIB_LOCK "lock_tapebkp", SLIB_LOCK_TAPEBKP, 0, 0},
    {nullptr, SZD_SLIB_LOCK "lock_connect", SLIB_LOCK_CONNECT, 0, 0},
    {nullptr, SZD_SLIB_LOCK "lock_usbidmap", SLIB_LOCK_USBIDMAP, 0, 0},
    {nullptr, SZD_SLIB_LOCK "lock_duseruid", SLIB_LOCK_DUSERUID, 0, 0},
    {nullptr, SZD_SLIB_LOCK "lock_dusergid", SLIB_LOCK_DUSERGID, 0, 0},
    {nullptr, SZD_SLIB_LOCK "lock_fstab", SLIB_LOCK_FSTAB, 0, 0},
    {nullptr, SZD_SLIB_LOCK "lock_hotswap", SLIB_LOCK_HOTSWAP, 0, 0},
    {nullptr, nullptr, 0, 0, 0},
};

constexpr unsigned kOpBits = 0xF;
// Without its trailing slash, so that a link in its place is seen, not followed.
constexpr auto kLockDirBuf = [] {
    std::array<char, sizeof SZD_SLIB_LOCK - 1> dir{};
    for (size_t i = 0; i + 1 < dir.size(); ++i)
        dir[i] = SZD_SLIB_LOCK[i];
    return dir;
}();
constexpr const char *kLockDir = kLockDirBuf.data();
// The directory that holds it, where a refused lock directory is put aside.
constexpr auto kLockParentBuf = [] {
    std::array<char, sizeof SZD_SLIB_LOCK - 1> dir{};
    size_t end = sizeof SZD_SLIB_LOCK - 2;
    while (end > 0 && SZD_SLIB_LOCK[end - 1] != '/')
        --end;
    for (size_t i = 0; i + 1 < end; ++i)
        dir[i] = SZD_SLIB_LOCK[i];
    return dir;
}();
constexpr const char *kLockParent = kLockParentBuf.data();
constexpr long kPollMs = 50;
constexpr mode_t kLockFileMode = 0600;
constexpr mode_t kLockDirMode = 0755;

// The operations' own source names, recorded with their error codes.
constexpr const char *kSrcCheckDir = "file_lock_check_dir";
constexpr const char *kSrcLock = "file_lock";
constexpr const char *kSrcUnlock = "file_unlock";

template <typename F> void ForEachRow(F f)
{
    for (SLIBFILELOCKENTRY *row = gLockTable; row->mask; ++row)
        f(*row);
}

// Lock files are root's (or this account's), readable by their owner
// alone: a file that another account could open could be held by it for
// ever.  Anything else at a lock file's name is removed and made anew, but
// for a file of root's own of a wider mode: the programs of an earlier
// build made them 0644 and may hold one now, so it is kept (the same file)
// and its mode made 0600.
slib::TrustedName LockFile(const char *szPath, const char *src)
{
    return {.path = szPath,
            .flags = O_RDONLY,
            .mode = kLockFileMode,
            .checks = slib::kTrustOwnFile,
            .replace = true,
            .src = src};
}

bool WithinLockMode(const struct stat &st) { return !(st.st_mode & 07777 & ~kLockFileMode); }

// The open lock file fd at szPath made 0600 in place: false (logged, 0x0900
// under src) when its mode cannot be changed.
bool Tightened(int fd, const char *szPath, const char *src)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        SLIB_ERR_IN(src, SLIB_ERR_OPEN);
        return false;
    }
    if (WithinLockMode(st))
        return true;
    const unsigned mode = static_cast<unsigned>(st.st_mode & 07777);
    if (fchmod(fd, kLockFileMode) != 0) {
        syslog(LOG_ERR, "%s:%d [%s] is of mode %04o: cannot be changed, errno=[%d/%m]", src, __LINE__, szPath, mode,
               errno);
        SLIB_ERR_IN(src, SLIB_ERR_OPEN);
        return false;
    }
    syslog(LOG_ERR, "%s:%d [%s] is of mode %04o: made 0600", src, __LINE__, szPath, mode);
    return true;
}

// A lock file, opened as its rules say and made 0600.
slib::Fd OpenLockFile(const char *szPath, const char *src)
{
    slib::Fd fd = slib::OpenTrusted(LockFile(szPath, src));
    if (fd.ok() && !Tightened(fd.get(), szPath, src))
        fd.reset();
    return fd;
}

bool OwnedByUs(const struct stat &st) { return st.st_uid == geteuid() || st.st_uid == 0; }

bool SetDirMode()
{
    slib::Fd dir(open(kLockDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return dir.ok() && fchmod(dir.get(), kLockDirMode) == 0;
}

// The lock directory, the meeting point of every process of the appliance:
// root's own (or this account's), writable by its owner alone, for nobody
// else may place or replace the lock files.  Whatever another account made
// at its name is removed (a directory moved aside first) and the directory
// made anew; a non-directory of this account's is no lock directory.
bool LockDirReady()
{
    for (int round = 0; round < 2; ++round) {
        struct stat st;
        if (lstat(kLockDir, &st) == 0) {
            if (OwnedByUs(st) && !S_ISDIR(st.st_mode))
                return false;
            if (OwnedByUs(st)) {
                if (!(st.st_mode & 022))
                    return true;
                bool ok = SetDirMode();
                syslog(LOG_ERR, "%s:%d [%s] is of mode %04o: %s", kSrcCheckDir, __LINE__, kLockDir,
                       static_cast<unsigned>(st.st_mode & 07777), ok ? "made 0755" : "cannot be changed");
                return ok;
            }
            if (!slib::RemoveName(kLockDir, kSrcCheckDir)) {
                syslog(LOG_ERR, "%s:%d [%s] is owned by uid %u: cannot be removed, errno=[%d/%m]", kSrcCheckDir,
                       __LINE__, kLockDir, static_cast<unsigned>(st.st_uid), errno);
                return false;
            }
            syslog(LOG_ERR, "%s:%d [%s] is owned by uid %u: removed", kSrcCheckDir, __LINE__, kLockDir,
                   static_cast<unsigned>(st.st_uid));
        } else if (errno != ENOENT) {
            return false;
        }
        if (mkdir(kLockDir, 0700) == 0)
            return SetDirMode();
        // Made by another process meanwhile: looked at again.
        if (errno != EEXIST)
            return false;
    }
    return false;
}

FILE *OpenForLock(const char *szPath)
{
    slib::Fd fd = OpenLockFile(szPath, kSrcLock);
    if (!fd.ok())
        return nullptr;
    FILE *fp = fdopen(fd.get(), "r");
    if (fp)
        fd.release(); // the stream owns it now
    return fp;
}

void SleepMs(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

enum class Attempt { Taken, NotAll, Contended, Upgrade };

// The open file fd is the one that stands at path.
bool AtItsName(int fd, const char *path)
{
    struct stat held, now;
    return fstat(fd, &held) == 0 && lstat(path, &now) == 0 && held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

// ---- a lock held past the time-out ----

constexpr const char *kProcLocks = "/proc/locks";

// The pids that hold a flock of the file st, as the kernel lists them; false
// when the list cannot be read.
bool FlockHolders(const struct stat &st, std::vector<pid_t> &pids)
{
    char file[64];
    snprintf(file, sizeof file, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
             static_cast<unsigned long long>(st.st_ino));
    slib::LineReader in(kProcLocks);
    if (!in.ok())
        return false;
    // "<n>: FLOCK ADVISORY WRITE <pid> <major>:<minor>:<inode> 0 EOF"; a
    // process that waits for it has "->" before its type.
    while (in.Next()) {
        char type[16], where[64];
        int pid;
        if (sscanf(in.line(), "%*d: %15s %*s %*s %d %63s", type, &pid, where) == 3 && strcmp(type, "FLOCK") == 0 &&
            strcmp(where, file) == 0)
            pids.push_back(pid);
    }
    return in.AtEnd();
}

enum class Holder { kGone, kOurs, kOther };

// Whose process pid is: root's or this process's account (by any of its
// ids; a pid that cannot be told, too), another account's, or gone. Its
// account into *uid.
Holder HolderOf(pid_t pid, unsigned *uid)
{
    if (pid <= 0)
        return Holder::kOurs;
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    slib::LineReader in(path);
    while (in.ok() && in.Next()) {
        unsigned ids[4];
        if (sscanf(in.line(), "Uid: %u %u %u %u", &ids[0], &ids[1], &ids[2], &ids[3]) != 4)
            continue;
        *uid = ids[1];
        for (unsigned id : ids)
            if (id == 0 || id == geteuid())
                return Holder::kOurs;
        return Holder::kOther;
    }
    return Holder::kGone;
}

// After the time-out, each row of want that another process holds: held
// by processes of other accounts only, its file is removed and made anew
// (no other account may keep root waiting); held by a process of root's,
// or not to be told, it stays and the lock is not had.  True when every
// row may be tried once more.
bool FreeOfOtherAccounts(unsigned want, int op)
{
    for (SLIBFILELOCKENTRY *row = gLockTable; row->mask; ++row) {
        if (!(row->mask & want) || row->fp)
            continue;
        slib::Fd fd = OpenLockFile(row->szPath, kSrcLock);
        if (!fd.ok())
            return false;
        if (flock(fd.get(), op) == 0) {
            flock(fd.get(), LOCK_UN);
            continue;
        }
        struct stat st;
        std::vector<pid_t> pids;
        if (errno != EWOULDBLOCK || fstat(fd.get(), &st) != 0 || !FlockHolders(st, pids))
            return false;
        // A flock is the open file's: a listed process that is gone let go
        // of it since, or shared the file with a process that holds it on (a
        // child of its fork), whose account cannot be told.  Either way the
        // file stays and is tried again as it is.
        bool gone = pids.empty();
        char whose[32] = "";
        for (pid_t pid : pids) {
            unsigned uid = 0;
            Holder h = HolderOf(pid, &uid);
            if (h == Holder::kOurs)
                return false;
            if (h == Holder::kGone)
                gone = true;
            else
                snprintf(whose, sizeof whose, "uid %u", uid);
        }
        if (gone)
            continue;
        fd.reset();
        struct stat now;
        if (lstat(row->szPath, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
            continue; // made anew by another process meanwhile
        if (unlink(row->szPath) != 0) {
            syslog(LOG_ERR, "%s:%d [%s] is held by %s: cannot be removed, errno=[%d/%m]", kSrcLock, __LINE__,
                   row->szPath, whose, errno);
            return false;
        }
        syslog(LOG_ERR, "%s:%d [%s] is held by %s: removed", kSrcLock, __LINE__, row->szPath, whose);
        if (!OpenLockFile(row->szPath, kSrcLock).ok())
            return false;
    }
    return true;
}

// Releases the rows a pass touched when an exception ends it (a lock file
// that could not be made anew for want of memory), as a refused lock does.
class PassUndo {
public:
    explicit PassUndo(const unsigned &touched) : touched_(touched) {}
    ~PassUndo()
    {
        if (std::uncaught_exceptions() > exceptions_)
            ErrSLIBFileUnlock(static_cast<int>(touched_));
    }
    PassUndo(const PassUndo &) = delete;
    PassUndo &operator=(const PassUndo &) = delete;

private:
    const unsigned &touched_;
    int exceptions_ = std::uncaught_exceptions();
};

// One pass over the table; on anything but Taken no hold of this pass stays.
Attempt TryOnce(unsigned want, int op)
{
    unsigned taken = 0, touched = 0;
    PassUndo undo(touched);
    for (SLIBFILELOCKENTRY *row = gLockTable; row->mask; ++row) {
        if (!(row->mask & want))
            continue;
        if (row->fp) {
            ++row->refCount;
            taken |= row->mask;
            touched |= row->mask;
            if (row->op == SLIB_LOCK_SH && op == SLIB_LOCK_EX) {
                ErrSLIBFileUnlock(static_cast<int>(touched));
                return Attempt::Upgrade;
            }
            continue;
        }
        FILE *fp = OpenForLock(row->szPath);
        if (!fp)
            continue;
        row->fp = fp;
        row->refCount = 1;
        touched |= row->mask;
        // A file no longer at its name (made anew meanwhile) is not the lock.
        if (flock(fileno(fp), op) != 0 || !AtItsName(fileno(fp), row->szPath)) {
            ErrSLIBFileUnlock(static_cast<int>(touched));
            return Attempt::Contended;
        }
        row->op = op;
        taken |= row->mask;
    }
    if (taken == want)
        return Attempt::Taken;
    ErrSLIBFileUnlock(static_cast<int>(taken));
    return Attempt::NotAll;
}

} // namespace

extern "C" {

int SLIBFileLockCheckDir(void)
{
    return slib::Guarded(kSrcCheckDir, -1, [&] {
        if (!LockDirReady()) {
            SLIB_ERR_IN(kSrcCheckDir, SLIB_ERR_LOCK_DIR);
            return -1;
        }
        // Once a process: what an earlier one left of a refused tree.
        static bool swept = false;
        if (!swept) {
            swept = true;
            slib::RemoveRefusedLeft(kLockParent, kSrcCheckDir);
            slib::RemoveRefusedLeft(kLockDir, kSrcCheckDir);
        }
        int result = 0;
        ForEachRow([&](SLIBFILELOCKENTRY &row) {
            if (result != 0)
                return;
            // The name's status first: a lock file that passes needs no open.
            const slib::TrustedName name = LockFile(row.szPath, kSrcCheckDir);
            struct stat st;
            char why[64];
            if (lstat(row.szPath, &st) == 0 && !slib::TrustRefusal(st, name, why, sizeof why) && WithinLockMode(st))
                return;
            if (!OpenLockFile(row.szPath, kSrcCheckDir).ok())
                result = -1;
        });
        return result;
    });
}

int ErrSLIBFileLock(int request, int timeoutSec)
{
    return slib::Guarded(kSrcLock, -1, [&] {
        if (SLIBFileLockCheckDir() != 0)
            return -1;
        unsigned want = static_cast<unsigned>(request) & ~kOpBits;
        int op = static_cast<int>(static_cast<unsigned>(request) & kOpBits);
        int64_t limit = static_cast<int64_t>(timeoutSec) * 100;
        Attempt a = Attempt::NotAll;
        for (int64_t i = 0; i <= limit; i += kPollMs / 10) {
            a = TryOnce(want, op);
            if (a == Attempt::Taken)
                return 0;
            if (a == Attempt::Upgrade || timeoutSec == 0)
                break;
            SleepMs(kPollMs);
        }
        if (a == Attempt::Contended && FreeOfOtherAccounts(want, op) && TryOnce(want, op) == Attempt::Taken)
            return 0;
        SLIB_ERR_IN(kSrcLock, SLIB_ERR_LOCK_TIMEOUT);
        return -1;
    });
}

int ErrSLIBFileUnlock(int mask)
{
    unsigned bits = static_cast<unsigned>(mask) & ~kOpBits;
    int result = 0;
    ForEachRow([&](SLIBFILELOCKENTRY &row) {
        if (!row.fp || !(row.mask & bits))
            return;
        if (row.refCount > 1) {
            --row.refCount;
            return;
        }
        if (flock(fileno(row.fp), LOCK_UN) != 0) {
            SLIB_ERR_IN(kSrcUnlock, SLIB_ERR_LOCK_RELEASE);
            result = -1;
        }
        if (fclose(row.fp) != 0)
            result = -1;
        row.fp = nullptr;
        row.refCount = 0;
    });
    return result;
}

int SLIBFileLockCloseAll(void)
{
    int result = 0;
    ForEachRow([&](SLIBFILELOCKENTRY &row) {
        row.refCount = 0;
        if (row.fp) {
            // A plain close: the parent shares this open file and keeps its lock.
            if (fclose(row.fp) != 0)
                result = -1;
            row.fp = nullptr;
        }
    });
    return result;
}

} // extern "C"
