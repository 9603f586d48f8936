// The one file replacer of the libraries and the updater (not part of the C
// interface): a new file written beside its target under a temporary name
// and put in the target's place whole; and the sync of a file written in
// place or of a name. A rename, fsync or writing fopen anywhere else in the
// product is a writer of its own and says why (scripts/check.sh holds it
// to that). Header-only; the libraries build with
// -fvisibility-inlines-hidden, so that none of it is exported.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

#include "slib/error.h"
#include "slibcxx/raii.h"

namespace slib {

// Owns the name of a temporary file: when the TempPath goes, the file at
// that name is removed, unless Release() handed it on first. The removal
// leaves errno as it found it, so that a failure told just before stands.
class TempPath {
public:
    TempPath() = default;
    explicit TempPath(std::string path) : path_(std::move(path)) {}
    ~TempPath()
    {
        int e = errno;
        (void)Remove(); // nobody is left to tell
        errno = e;
    }
    TempPath(const TempPath &) = delete;
    TempPath &operator=(const TempPath &) = delete;

    const char *c_str() const { return path_.c_str(); }
    bool empty() const { return path_.empty(); }
    // Removes the file of the name held so far (if any), then holds path
    // instead; an empty path holds none.
    void reset(std::string path = {})
    {
        (void)Remove();
        path_ = std::move(path);
    }
    // Removes the file now: true when nothing stands at the name any more,
    // else false with errno. The name is no longer held either way.
    [[nodiscard]] bool Remove()
    {
        if (path_.empty())
            return true;
        bool gone = unlink(path_.c_str()) == 0 || errno == ENOENT;
        path_.clear();
        return gone;
    }
    // The file stays: moving or removing it is someone else's now.
    void Release() { path_.clear(); }

private:
    std::string path_;
};

// Syncs what stands at path, opened read-only with flags (O_DIRECTORY for
// a directory): false with errno when it cannot be opened or synced.
[[nodiscard]] inline bool SyncPath(const char *path, int flags = 0)
{
    int fd = open(path, O_RDONLY | flags | O_CLOEXEC);
    bool ok = fd >= 0 && fsync(fd) == 0;
    int e = errno;
    if (fd >= 0)
        close(fd);
    errno = e;
    return ok;
}

// Syncs the directory that holds path, so that a name made, replaced or
// removed there survives a power cut: false with errno when it cannot.
// Nothing is allocated: it follows a rename, which memory running out must
// not make a failure.
[[nodiscard]] inline bool SyncDirectoryOf(const char *path)
{
    const char *slash = strrchr(path, '/');
    if (!slash)
        return SyncPath(".", O_DIRECTORY);
    char dir[PATH_MAX];
    size_t n = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (n >= sizeof dir) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(dir, path, n);
    dir[n] = '\0';
    return SyncPath(dir, O_DIRECTORY);
}

// Completes a file written in place through fp (an append): flushed (a
// write that failed before fails here), synced and closed once whatever
// fails. False with errno of the first call that failed.
[[nodiscard]] inline bool CloseSynced(FILE *fp)
{
    bool ok = !ferror(fp) && fflush(fp) == 0 && fsync(fileno(fp)) == 0;
    int e = errno;
    if (fclose(fp) != 0 && ok)
        return false;
    errno = e;
    return ok;
}

// A file's bytes and status, read whole (never waiting on a FIFO): 1, 0
// when it does not exist (no code), -1 with the code recorded under src
// (0x0900 it cannot be opened or is no regular file, 0x2700 its status,
// 0x0A00 a read).
[[nodiscard]] inline int ReadWholeFile(const char *path, std::string &bytes, struct stat &st, const char *src)
{
    Fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.ok()) {
        if (errno == ENOENT)
            return 0;
        SLIB_ERR_IN(src, SLIB_ERR_OPEN);
        return -1;
    }
    if (fstat(fd.get(), &st) != 0) {
        SLIB_ERR_IN(src, SLIB_ERR_STAT);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        SLIB_ERR_IN(src, SLIB_ERR_OPEN);
        return -1;
    }
    bytes.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            SLIB_ERR_IN(src, SLIB_ERR_READ);
            return -1;
        }
        if (n == 0)
            return 1;
        bytes.append(buf, static_cast<size_t>(n));
    }
}

// What a power cut right after a successful Commit may leave, chosen once
// per file when its replacer is made.
enum class Durability {
    // The old file or the new one, whole: the new one is on the disk before
    // it takes the target's name, but the rename itself may be lost. For a
    // file whose last change may be lost so long as it is lost whole.
    kAtomic,
    // The new file: the directory is synced after the rename as well. For a
    // file whose old content must not come back (accounts, shares, the
    // configuration writer's files, the backup mark).
    kDurable,
};

// Writes a new file and puts it in place of its target whole. Its life:
//
//   make     FileReplacer out(src, Durability::kDurable);
//            out.CreateUnique(target)   (or CreateFixed, CreateUniqueFrom,
//                                        CreateNew; SetMode/SetOwnerAndMode
//                                        before the first byte)
//   write    out.Write(bytes), or through out.stream() or out.fd()
//   commit   out.Commit(target): flushed, synced, given the attributes
//            asked for when whole, closed, renamed over target, and with
//            kDurable the directory synced; true only when all of it was
//   or drop  return: the replacer going closes and removes the temporary,
//            as Discard does at once
//
// Until Commit renames it the target is untouched, and the temporary is
// removed on every path that does not put it in place. Commit refuses a
// temporary that is not open or whole: never made, a step of it failed,
// discarded, committed or released already; nothing is renamed then. A
// writer that replaces several files at once finishes each first (Finish),
// so that none moves until all are on the disk, then commits them in
// order; one that hands its file to a mover by name (a command, an export
// that renames the temporaries it finds) finishes it and releases it.
//
// Every write, the flush, the sync and the close are checked. Each failing
// step records its code under src, the writer's source name (errno stays
// that of the failing call, and failed() names the step): 0x0900 the
// temporary or its stream cannot be made, 0x0B00 its attributes, a write,
// the flush, a sync or the close, 0x2700 its status, 0x2800 the rename or
// a Commit refused. A writer without a source name (src NULL) records no
// code at all: its callers never saw any.
class FileReplacer {
public:
    enum class Step { kNone, kCreate, kStream, kAttributes, kWrite, kSync, kStat, kClose, kPlace, kSyncDirectory };

    FileReplacer(const char *src, Durability durability) : src_(src), durability_(durability) {}
    ~FileReplacer()
    {
        int e = errno;
        if (fp_)
            fclose(fp_);
        (void)temp_.Remove(); // nobody is left to tell
        errno = e;
    }
    FileReplacer(const FileReplacer &) = delete;
    FileReplacer &operator=(const FileReplacer &) = delete;

    // ---- make ----

    // A temporary of a unique name beside target (target + ".XXXXXX", made
    // by mkstemp: mode 0600 until set).
    [[nodiscard]] bool CreateUnique(const char *target)
    {
        return CreateUniqueFrom((std::string(target) + ".XXXXXX").c_str());
    }
    // A temporary of a unique name made from pattern, a path whose last six
    // characters are "XXXXXX" (mkstemp: mode 0600 until set).
    [[nodiscard]] bool CreateUniqueFrom(const char *pattern)
    {
        std::string name = pattern;
        int fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0)
            return Fail(Step::kCreate, SLIB_ERR_OPEN);
        temp_.reset(std::move(name));
        return Open(fd);
    }
    // The temporary at the fixed name path: whatever stands there removed
    // first (a file left behind could have any mode), then made anew,
    // exclusively and never through a link, with mode less the umask.
    [[nodiscard]] bool CreateFixed(const char *path, mode_t mode)
    {
        if (unlink(path) != 0 && errno != ENOENT)
            return Fail(Step::kCreate, SLIB_ERR_OPEN);
        return CreateAt(path, mode, false);
    }
    // A file that does not exist yet, written at target itself (exclusively,
    // never through a link, mode less the umask): it stays once Commit(target)
    // has completed it, and is removed on every other path. False with errno
    // EEXIST and no code when something stands at target.
    [[nodiscard]] bool CreateNew(const char *target, mode_t mode)
    {
        if (!CreateAt(target, mode, true))
            return false;
        inPlace_ = true;
        return true;
    }

    // Before the first byte: the permission bits, or the owner and then the
    // bits (a change of owner may clear bits). Too late once a byte went
    // out (EINVAL): the bytes would have been readable under other ones.
    [[nodiscard]] bool SetMode(mode_t mode)
    {
        return Attribute(fp_ && !wrote_ && fchmod(fileno(fp_), mode & 07777) == 0);
    }
    [[nodiscard]] bool SetOwnerAndMode(uid_t uid, gid_t gid, mode_t mode)
    {
        return Attribute(fp_ && !wrote_ && fchown(fileno(fp_), uid, gid) == 0) && SetMode(mode);
    }
    // The other way: attributes that Finish gives the temporary once it is
    // whole, right after the sync (the owner first, then the bits). Until
    // then the temporary keeps the mode it was made with; one of a unique
    // name is 0600, readable by its owner alone. Do not use these for bits
    // that let fewer accounts read than the mode it was made with: the
    // bytes were readable under that mode while they were written.
    void ModeWhenWhole(mode_t mode) { whole_ = {.mode = true, .bits = mode & 07777}; }
    void OwnerAndModeWhenWhole(uid_t uid, gid_t gid, mode_t mode)
    {
        whole_ = {.owner = true, .mode = true, .uid = uid, .gid = gid, .bits = mode & 07777};
    }

    // ---- write ----

    [[nodiscard]] bool Write(std::string_view s)
    {
        wrote_ = true;
        if (!Writable())
            return false;
        return s.empty() || fwrite(s.data(), 1, s.size(), fp_) == s.size() || Fail(Step::kWrite, SLIB_ERR_WRITE);
    }
    // The stream, for a writer that takes one: a write that fails on it
    // fails Finish. NULL when there is no open temporary.
    [[nodiscard]] FILE *stream()
    {
        wrote_ = true;
        return fp_;
    }
    // The descriptor, for a writer that writes at offsets rather than
    // through the stream (never both): its writes are its own to check;
    // Finish syncs and closes. -1 when there is no open temporary.
    [[nodiscard]] int fd()
    {
        wrote_ = true;
        return fp_ ? fileno(fp_) : -1;
    }

    // ---- commit ----

    // Completes the open temporary without moving it: flushed (a write that
    // failed before fails here), synced, given the attributes asked for when
    // whole, its status into *st when asked, closed once whatever the step
    // that failed. Refused, as Commit is, after a failed step.
    [[nodiscard]] bool Finish(struct stat *st = nullptr)
    {
        if (failed_ != Step::kNone)
            return Refused();
        if (!Writable())
            return false;
        FILE *fp = fp_;
        fp_ = nullptr;
        bool ok = true;
        if (ferror(fp) || fflush(fp) != 0)
            ok = Fail(Step::kWrite, SLIB_ERR_WRITE);
        else if (fsync(fileno(fp)) != 0)
            ok = Fail(Step::kSync, SLIB_ERR_WRITE);
        else if ((whole_.owner && fchown(fileno(fp), whole_.uid, whole_.gid) != 0) ||
                 (whole_.mode && fchmod(fileno(fp), whole_.bits) != 0))
            ok = Fail(Step::kAttributes, SLIB_ERR_WRITE);
        else if (st && fstat(fileno(fp), st) != 0)
            ok = Fail(Step::kStat, SLIB_ERR_STAT);
        int e = errno;
        if (fclose(fp) != 0 && ok)
            ok = Fail(Step::kClose, SLIB_ERR_WRITE);
        else
            errno = e;
        finished_ = ok;
        return ok;
    }
    // Puts the temporary in place of target: Finish when it is still open,
    // the rename over target (a file made by CreateNew is in place already:
    // target is its name), and with kDurable the sync of target's directory.
    // False when any of it fails or the temporary is not open or whole (see
    // above); the target is untouched unless the rename was made, which only
    // a failed sync of the directory follows (Step::kSyncDirectory: target
    // is the new file, not known to be on the disk by its name).
    [[nodiscard]] bool Commit(const char *target)
    {
        if (failed_ != Step::kNone)
            return Refused();
        if (fp_ && !Finish())
            return false;
        if (!finished_ || (inPlace_ && strcmp(target, temp_.c_str()) != 0)) {
            errno = finished_ ? EINVAL : EBADF;
            return Fail(Step::kPlace, SLIB_ERR_RENAME);
        }
        if (!inPlace_ && rename(temp_.c_str(), target) != 0)
            return Fail(Step::kPlace, SLIB_ERR_RENAME);
        temp_.Release();
        finished_ = false;
        if (durability_ == Durability::kDurable && !SyncDirectoryOf(target))
            return Fail(Step::kSyncDirectory, SLIB_ERR_WRITE);
        return true;
    }
    // Closes and removes the temporary now: false (errno; no code) when it
    // stays behind.
    [[nodiscard]] bool Discard()
    {
        if (fp_)
            fclose(fp_);
        fp_ = nullptr;
        finished_ = false;
        return temp_.Remove();
    }
    // A whole temporary (Finish succeeded) is no longer removed: a mover by
    // name takes it (the durability is then the mover's). One that is not
    // whole is not let go: it is removed still.
    void Release()
    {
        if (!finished_)
            return;
        temp_.Release();
        finished_ = false;
    }

    // The temporary's name while this replacer holds it, else "".
    [[nodiscard]] const char *path() const { return temp_.c_str(); }
    [[nodiscard]] Step failed() const { return failed_; }

private:
    // With quietExists, finding something already at path fails without
    // recording a code (CreateNew's callers look for that case).
    bool CreateAt(const char *path, mode_t mode, bool quietExists)
    {
        // The name is held before the file is made: memory running out
        // leaves nothing behind.
        std::string name = path;
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            if (quietExists && errno == EEXIST) {
                failed_ = Step::kCreate;
                errno_ = errno;
                return false;
            }
            return Fail(Step::kCreate, SLIB_ERR_OPEN);
        }
        temp_.reset(std::move(name));
        return Open(fd);
    }
    bool Open(int fd)
    {
        fp_ = fdopen(fd, "w");
        if (fp_)
            return true;
        int e = errno;
        close(fd);
        errno = e;
        return Fail(Step::kStream, SLIB_ERR_OPEN);
    }
    // A stream to write to: none (never made, or finished) fails the step.
    bool Writable()
    {
        if (fp_)
            return true;
        errno = EBADF;
        return Fail(Step::kWrite, SLIB_ERR_WRITE);
    }
    bool Attribute(bool ok)
    {
        if (!ok && wrote_)
            errno = EINVAL; // too late: bytes went out with other attributes
        return ok || Fail(Step::kAttributes, SLIB_ERR_WRITE);
    }
    bool Fail(Step step, int code)
    {
        failed_ = step;
        errno_ = errno;
        if (src_)
            SLIB_ERR_IN(src_, code);
        errno = errno_;
        return false;
    }
    // After a failed step: the failure stands as it was told (its step,
    // code and errno), nothing more is done.
    bool Refused()
    {
        errno = errno_;
        return false;
    }

    const char *src_;
    Durability durability_;
    TempPath temp_;
    FILE *fp_ = nullptr;
    bool wrote_ = false;
    bool inPlace_ = false;
    // The attributes given by Finish.
    struct {
        bool owner = false, mode = false;
        uid_t uid = 0;
        gid_t gid = 0;
        mode_t bits = 0;
    } whole_;
    // Finish completed the temporary, and it is still this replacer's.
    bool finished_ = false;
    Step failed_ = Step::kNone;
    int errno_ = 0;
};

} // namespace slib
