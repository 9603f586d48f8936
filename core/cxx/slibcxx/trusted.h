// Fixed names in places that other accounts can write (/tmp, /tmp/lock, a
// user's folder): reached without following a link or blocking on a FIFO,
// trusted only once the descriptor is checked, and their flock waited for
// with a bound.  For the implementation of the libraries and the updater
// (not part of the C interface); header-only, not exported (the libraries
// build with -fvisibility-inlines-hidden).
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "slib/error.h"
#include "slibcxx/raii.h"

namespace slib {

// What a file must be to be trusted; each caller names the checks that apply.
enum TrustCheck : unsigned {
    kTrustRegular = 1u << 0,      // a regular file: no FIFO, device, socket or directory
    kTrustOwner = 1u << 1,        // owned by the effective user, or by root
    kTrustOneLink = 1u << 2,      // its only name: no hard link elsewhere
    kTrustNoOtherWrite = 1u << 3, // no write for its group or others
    kTrustModeWithin = 1u << 4,   // no permission bit beyond the mode it is made with
};
// A file that only its owner's processes are to write.
inline constexpr unsigned kTrustOwnFile = kTrustRegular | kTrustOwner | kTrustOneLink;

// A fixed name and the rules it is opened by.
struct TrustedName {
    const char *path;
    // The access mode, with O_CREAT when a missing file is made (never
    // O_TRUNC or O_EXCL).
    int flags = O_RDONLY;
    // The mode of a file made here, set whatever the process mask.
    mode_t mode = 0600;
    unsigned checks = kTrustOwnFile | kTrustNoOtherWrite;
    // A refused name is removed (never followed) and the file made anew;
    // otherwise the open fails.
    bool replace = false;
    // The caller's source name: error codes are recorded and messages
    // logged under it, as the caller's own.
    const char *src = "";
};

// Why an open file of status st is refused under name's checks (written
// into why, e.g. "owned by uid 1000"): false when it is trusted.
inline bool TrustRefusal(const struct stat &st, const TrustedName &name, char *why, size_t cbWhy)
{
    const unsigned c = name.checks;
    const mode_t perm = st.st_mode & 07777;
    if ((c & kTrustRegular) && !S_ISREG(st.st_mode))
        snprintf(why, cbWhy, "%s", S_ISLNK(st.st_mode) ? "a symbolic link" : "not a regular file");
    else if ((c & kTrustOwner) && st.st_uid != geteuid() && st.st_uid != 0)
        snprintf(why, cbWhy, "owned by uid %u", static_cast<unsigned>(st.st_uid));
    else if ((c & kTrustOneLink) && st.st_nlink != 1)
        snprintf(why, cbWhy, "linked %lu times", static_cast<unsigned long>(st.st_nlink));
    else if (((c & kTrustNoOtherWrite) && (perm & 022)) || ((c & kTrustModeWithin) && (perm & ~name.mode)))
        snprintf(why, cbWhy, "of mode %04o", static_cast<unsigned>(perm));
    else
        return false;
    return true;
}

namespace trusted_detail {

// A directory stream of its own over a copy of the open directory dir,
// from its first entry (the copy shares dir's offset); NULL when it cannot
// be made. dir itself stays open.
inline DIR *StreamOf(int dir)
{
    Fd copy(dup(dir));
    DIR *d = copy.ok() ? fdopendir(copy.get()) : nullptr;
    if (!d)
        return nullptr;
    copy.release(); // the stream owns it now
    rewinddir(d);
    return d;
}

} // namespace trusted_detail

// The names in the open directory dir but "." and ".." (none when it
// cannot be read); dir itself stays open.
inline std::vector<std::string> DirNames(int dir)
{
    std::vector<std::string> names;
    DIR *d = trusted_detail::StreamOf(dir);
    if (!d)
        return names;
    while (const dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    closedir(d);
    return names;
}

namespace trusted_detail {

// How many times OpenTrusted looks at a name again (after removing what
// was refused there, or after a file appeared or vanished meanwhile)
// before it gives up: someone may be planting it again each time.
constexpr int kRounds = 3;
// Directories of a refused tree that may be left standing (not to be
// removed) before its emptying stops.
constexpr size_t kKeptMax = 32;

// Takes the open directory dir from whoever made it: this process's and
// 0700 through its own descriptor (the owner first, so that its maker can
// no longer change the mode back), after which nobody else can add, remove
// or rename a name in it.
inline bool Take(int dir) { return fchown(dir, geteuid(), getegid()) == 0 && fchmod(dir, 0700) == 0; }

// Empties the tree below the open directory top (which is this process's
// own), never following a link and without a depth limit: each directory
// is taken before its names are read, and the walk goes up by "..", which
// nobody can move once taken, so that it holds one descriptor and one
// directory stream at a time and allocates nothing else.  Each name handled
// costs one of *budget: true when the tree is empty, false when a name is
// left (*budget 0: not reached).
inline bool EmptyTree(int top, long *budget)
{
    Fd cur(dup(top));
    if (!cur.ok())
        return false;
    struct Kept {
        dev_t dev;
        ino_t ino;
    } kept[kKeptMax];
    size_t nKept = 0;
    auto isKept = [&](const struct stat &st) {
        for (size_t i = 0; i < nKept; i++)
            if (kept[i].dev == st.st_dev && kept[i].ino == st.st_ino)
                return true;
        return false;
    };
    for (long depth = 0;;) {
        DIR *d = StreamOf(cur.get());
        if (!d)
            return false;
        bool down = false, left = false;
        while (const dirent *e = readdir(d)) {
            const char *n = e->d_name;
            if (strcmp(n, ".") == 0 || strcmp(n, "..") == 0)
                continue;
            if (*budget <= 0) {
                closedir(d);
                return false;
            }
            --*budget;
            if (unlinkat(cur.get(), n, 0) == 0 || errno == ENOENT)
                continue;
            if (errno == EISDIR || errno == EPERM) {
                if (unlinkat(cur.get(), n, AT_REMOVEDIR) == 0 || errno == ENOENT)
                    continue;
                Fd sub(errno == ENOTEMPTY || errno == EEXIST
                           ? openat(cur.get(), n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                           : -1);
                struct stat st;
                if (sub.ok() && fstat(sub.get(), &st) == 0 && !isKept(st)) {
                    if (Take(sub.get())) {
                        cur = std::move(sub);
                        ++depth;
                        down = true;
                        break;
                    }
                    if (nKept == kKeptMax) {
                        closedir(d);
                        return false;
                    }
                    kept[nKept++] = {st.st_dev, st.st_ino};
                }
            }
            left = true;
        }
        closedir(d);
        if (down)
            continue;
        if (depth == 0)
            return !left;
        // Done with cur: back in its parent, whose names are read again
        // from the first (the removed ones are gone).
        struct stat st;
        if (left) {
            if (fstat(cur.get(), &st) != 0 || nKept == kKeptMax)
                return false;
            kept[nKept++] = {st.st_dev, st.st_ino};
        }
        Fd up(openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!up.ok())
            return false;
        cur = std::move(up);
        --depth;
    }
}

// The private directories of refused trees beside a name are ".refused."
// and six characters.
constexpr const char *kRefusedPrefix = ".refused.";

// Empties and removes the private directory aside (open as dir, locked by
// this process), *budget names at most, or logs what is left in it for a
// later start.
inline void RemoveAside(int dir, const char *aside, long *budget, const char *src)
{
    const long given = *budget;
    if (EmptyTree(dir, budget)) {
        rmdir(aside);
        return;
    }
    if (*budget <= 0)
        syslog(LOG_ERR, "%s:%d [%s] is not emptied within %ld names: the rest is removed at a later start", src,
               __LINE__, aside, given);
    else
        syslog(LOG_ERR, "%s:%d [%s] cannot be emptied, errno=[%d/%m]", src, __LINE__, aside, errno);
}

// After an open of path failed: true when what stands at path is a link or
// another file that is not regular (its lstat status in st, the reason in
// why), for that is a refusal of the name; else false, with errno as the
// failed open left it.
inline bool RefusedName(const char *path, struct stat &st, char *why, size_t cbWhy)
{
    const int err = errno;
    if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        snprintf(why, cbWhy, "%s", S_ISLNK(st.st_mode) ? "a symbolic link" : "not a regular file");
        return true;
    }
    errno = err;
    return false;
}

// Sleeps ms milliseconds (less when a signal comes).
inline void Pause(int ms)
{
    const struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// -1 with 0x0900 recorded under the caller's source name, errno kept.
inline Fd Failed(const char *src, int line)
{
    const int err = errno;
    SLIBErrorSetEx(SLIB_ERR_OPEN, src, line);
    errno = err;
    return Fd();
}

} // namespace trusted_detail

// How many names a call empties of a refused tree at most.
constexpr long kRefusedBudget = 65536;

// Removes whatever stands at path without following it: a directory with
// entries is first moved into a private directory beside it (so that
// nobody can refill it from outside) and then taken from its maker and
// emptied, budget names at most (what is left there is logged under src
// and removed at a later start, RemoveRefusedLeft). True when the name is
// free.
inline bool RemoveName(const char *path, const char *src = "", long budget = kRefusedBudget)
{
    if (unlink(path) == 0 || errno == ENOENT)
        return true;
    if (errno != EISDIR && errno != EPERM)
        return false;
    if (rmdir(path) == 0 || errno == ENOENT)
        return true;
    if (errno != ENOTEMPTY && errno != EEXIST)
        return false;
    std::string aside(path);
    aside.erase(aside.rfind('/') + 1);
    aside += std::string(trusted_detail::kRefusedPrefix) + "XXXXXX";
    // Both names are whole before anything is made: memory running out
    // leaves nothing behind.
    std::string moved = aside + "/refused";
    if (!mkdtemp(aside.data()))
        return false;
    moved.replace(0, aside.size(), aside);
    // Locked while in use: no other process's sweep empties it meanwhile.
    Fd dir(open(aside.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.ok() || flock(dir.get(), LOCK_EX) != 0 || rename(path, moved.c_str()) != 0) {
        const int err = errno;
        rmdir(aside.c_str());
        errno = err;
        return false;
    }
    trusted_detail::RemoveAside(dir.get(), aside.c_str(), &budget, src);
    return true;
}

// The private directories of refused trees that earlier calls left in the
// directory dir, not in use by another process: each emptied, budget names
// at most in all, and removed (what is left logged under src).
inline void RemoveRefusedLeft(const char *dir, const char *src = "", long budget = kRefusedBudget)
{
    Fd top(open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top.ok())
        return;
    DIR *d = trusted_detail::StreamOf(top.get());
    if (!d)
        return;
    char aside[PATH_MAX];
    while (const dirent *e = readdir(d)) {
        if (strncmp(e->d_name, trusted_detail::kRefusedPrefix, strlen(trusted_detail::kRefusedPrefix)) != 0 ||
            snprintf(aside, sizeof aside, "%s/%s", dir, e->d_name) >= static_cast<int>(sizeof aside))
            continue;
        // Only one of this process's account, as it makes them.
        Fd sub(openat(top.get(), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!sub.ok() || fstat(sub.get(), &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 07777) != 0700 ||
            flock(sub.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        trusted_detail::RemoveAside(sub.get(), aside, &budget, src);
        if (budget <= 0)
            break;
    }
    closedir(d);
}

// Opens name.path with O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC and checks the
// descriptor.  A link, FIFO or file that fails a check is refused and
// logged; with name.replace it is removed and the file made anew with
// O_EXCL.  Returns the descriptor; *made (when given) is true when this
// call made the file.  On failure it returns -1 with 0x0900 recorded under
// name.src and errno of the call that failed; *refused (when given) is true
// when the failure is a refusal of what stands at the name.
inline Fd OpenTrusted(const TrustedName &name, bool *refused = nullptr, bool *made = nullptr,
                      int line = __builtin_LINE())
{
    constexpr int kAlways = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    const int access = name.flags & O_ACCMODE;
    const bool create = (name.flags & O_CREAT) || name.replace;
    if (refused)
        *refused = false;
    if (made)
        *made = false;
    char why[64];
    for (int round = 0; round < trusted_detail::kRounds; ++round) {
        Fd fd(open(name.path, access | kAlways));
        struct stat st;
        if (fd.ok()) {
            if (fstat(fd.get(), &st) != 0)
                return trusted_detail::Failed(name.src, line);
            // Removed or replaced right after the open: the name is looked at again.
            if (st.st_nlink == 0)
                continue;
            if (!TrustRefusal(st, name, why, sizeof why))
                return fd;
            fd.reset();
        } else if (errno == ENOENT) {
            if (!create)
                return trusted_detail::Failed(name.src, line);
            fd.reset(open(name.path, access | O_CREAT | O_EXCL | kAlways, name.mode));
            if (fd.ok() && fchmod(fd.get(), name.mode) == 0) {
                if (made)
                    *made = true;
                return fd;
            }
            if (fd.ok()) {
                const int err = errno;
                unlink(name.path);
                errno = err;
                return trusted_detail::Failed(name.src, line);
            }
            if (errno == EEXIST)
                continue; // planted meanwhile: looked at again
            return trusted_detail::Failed(name.src, line);
        } else if (!trusted_detail::RefusedName(name.path, st, why, sizeof why)) {
            return trusted_detail::Failed(name.src, line);
        }
        if (refused)
            *refused = true;
        if (!name.replace) {
            syslog(LOG_ERR, "%s:%d [%s] is %s: refused", name.src, line, name.path, why);
            errno = EPERM;
            return trusted_detail::Failed(name.src, line);
        }
        // Only what was refused: another process may have made the file anew.
        struct stat now;
        if (lstat(name.path, &now) == 0 && (now.st_dev != st.st_dev || now.st_ino != st.st_ino))
            continue;
        if (!RemoveName(name.path, name.src)) {
            syslog(LOG_ERR, "%s:%d [%s] is %s: cannot be removed, errno=[%d/%m]", name.src, line, name.path, why,
                   errno);
            return trusted_detail::Failed(name.src, line);
        }
        syslog(LOG_ERR, "%s:%d [%s] is %s: removed", name.src, line, name.path, why);
    }
    errno = EEXIST;
    return trusted_detail::Failed(name.src, line);
}

// Reads the whole file at name.path, opened as OpenTrusted opens it (a
// refusal logged), into bytes and its status into st: false with 0x0900
// (it cannot be opened or is refused), 0x2700 (its status) or 0x0A00 (a
// read) recorded under name.src.
inline bool ReadTrusted(const TrustedName &name, std::string &bytes, struct stat &st, int line = __builtin_LINE())
{
    Fd fd = OpenTrusted(name, nullptr, nullptr, line);
    if (!fd.ok())
        return false;
    if (fstat(fd.get(), &st) != 0) {
        SLIBErrorSetEx(SLIB_ERR_STAT, name.src, line);
        return false;
    }
    bytes.clear();
    char buf[4096];
    for (ssize_t n; (n = read(fd.get(), buf, sizeof buf)) != 0;) {
        if (n > 0)
            bytes.append(buf, static_cast<size_t>(n));
        else if (errno != EINTR) {
            SLIBErrorSetEx(SLIB_ERR_READ, name.src, line);
            return false;
        }
    }
    return true;
}

// How long OpenLocked waits for a flock that another process holds: it
// tries at once, and after each failed try it pauses pauseMs and tries
// again, until the tries run out.
struct LockTries {
    int lockOp = LOCK_EX; // LOCK_SH or LOCK_EX; LOCK_NB is always added
    int opens = 1;        // how many times the name is opened at most
    // How many times the flock is tried on one open file before the open
    // fails. With 0, a lock that is refused closes the file instead, and
    // the next try opens the name again (it counts as one of opens).
    int locks = 0;
    int pauseMs = 1000; // the pause after a failed try
};
enum class LockedOpen { kHeld, kMissing, kRefused, kOpen, kLock };

// Opens name as OpenTrusted does and takes its flock within tries. When
// the file at the name was replaced while this process waited (the locked
// file's device and inode are no longer those that lstat of the name
// gives), the lock is released and the name opened again.
// Returns the locked descriptor, with *why kHeld. On failure it returns -1,
// *why names the step that failed, and errno is that of the last call that
// failed; only a failed open records a code (0x0900, under name.src).
inline Fd OpenLocked(const TrustedName &name, const LockTries &tries, LockedOpen *why, int line = __builtin_LINE())
{
    int opens = 0, locks = 0;
    for (;;) {
        bool refused = false;
        Fd fd = OpenTrusted(name, &refused, nullptr, line);
        if (!fd.ok()) {
            const bool creates = (name.flags & O_CREAT) || name.replace;
            if (refused || (errno == ENOENT && !creates)) {
                *why = refused ? LockedOpen::kRefused : LockedOpen::kMissing;
                return fd;
            }
            if (++opens >= tries.opens) {
                *why = LockedOpen::kOpen;
                return fd;
            }
            trusted_detail::Pause(tries.pauseMs);
            continue;
        }
        bool locked = flock(fd.get(), tries.lockOp | LOCK_NB) == 0;
        if (tries.locks > 0) {
            while (!locked && ++locks < tries.locks) {
                trusted_detail::Pause(tries.pauseMs);
                locked = flock(fd.get(), tries.lockOp | LOCK_NB) == 0;
            }
            if (!locked) {
                *why = LockedOpen::kLock;
                return Fd();
            }
        } else if (!locked) {
            const int err = errno;
            fd.reset();
            errno = err;
            if (++opens >= tries.opens) {
                *why = LockedOpen::kLock;
                return fd;
            }
            trusted_detail::Pause(tries.pauseMs);
            continue;
        }
        struct stat held, now;
        if (fstat(fd.get(), &held) == 0 && lstat(name.path, &now) == 0 && held.st_dev == now.st_dev &&
            held.st_ino == now.st_ino) {
            *why = LockedOpen::kHeld;
            return fd;
        }
        // Replaced while this process waited: the file at the name is the one now.
        const int err = errno;
        flock(fd.get(), LOCK_UN);
        fd.reset();
        errno = err;
        if (++opens >= tries.opens) {
            *why = LockedOpen::kOpen;
            return fd;
        }
    }
}

} // namespace slib
