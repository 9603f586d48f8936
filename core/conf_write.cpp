/*
 * Edits line-based configuration files of key=value lines by rewriting them. Each public operation
 * checks its arguments and opens the target through Rewriter. It copies the file line by line with
 * its change into new content and ends with Commit. Only SLIBFileAddLine's prefix append writes
 * into the file in place. Errors are recorded under each operation's source name, through
 * SLIB_ERR_IN or Fail, and Guarded wraps each body with -1 as the fallback result. OpenTarget
 * decides which targets are acceptable, more strictly in shared directories such as /tmp. FindLine
 * locates a line before any rewrite begins, so a pattern that matches nothing starts no rewrite.
 */
#include "slib/conf_write.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "conf_file.h"
#include "conf_write_internal.h"
#include "slib/error.h"
#include "slib/str.h"
#include "slibcxx/border.h"
#include "slibcxx/lines.h"
#include "slibcxx/raii.h"
#include "slibcxx/replace.h"

using conf_write::Fail;
using conf_write::Format;
using conf_write::kDefaultFormat;
using conf_write::OneLine;
using conf_write::Rewriter;
using conf_write::SafeKey;
using conf_write::SafePairs;
using slib::Guarded;
using slib::LineReader;

namespace {

// A directory where anyone may put names, such as /tmp: a name found
// there may have been planted by another user.
bool InSharedDirectory(const char *file)
{
    const char *slash = strrchr(file, '/');
    // "/tmp/a.conf" gives "/tmp", "/a.conf" gives "/", and "a.conf" gives ".".
    std::string dir = !slash ? "." : slash == file ? "/" : std::string(file, static_cast<size_t>(slash - file));
    struct stat st;
    // A failed stat counts as not shared.
    return stat(dir.c_str(), &st) == 0 && (st.st_mode & S_ISVTX) && (st.st_mode & S_IWOTH);
}

// The target as the writers take it: a regular file, so that no read or
// write of it waits on a FIFO or reaches a device; in a shared directory
// also no link, and a file of the caller's own with one name, checked on
// the descriptor that is then used.
bool Acceptable(const struct stat &st, bool shared)
{
    // In a shared directory, the owner must be the effective user and the link count 1, so another
    // user's file, or a second name of a file elsewhere, is refused.
    return S_ISREG(st.st_mode) && (!shared || (st.st_uid == geteuid() && st.st_nlink == 1));
}

} // namespace

namespace conf_write {

bool SafePairs(PSLIBSZHASH h)
{
    // A null hash has no pairs to refuse.
    if (!h)
        return true;
    // Slots without a key are empty; every filled slot needs a SafeKey key and a one-line value,
    // so no pair can add lines of its own.
    for (int i = 0; i < h->nSlot; i++)
        if (const char *k = SLIBSzHashSlotKey(h, i))
            if (!SafeKey(k) || !OneLine(SLIBSzHashSlotValue(h, i)))
                return false;
    return true;
}

// Only %s and %% are converted: the first %s takes key, every later %s value, and %% gives %.
// Example: "%s = %s\n" with a and 9 gives "a = 9\n"; a lone trailing % is copied.
std::string Format(const char *fmt, const char *key, const char *value)
{
    std::string out;
    int n = 0;
    for (const char *p = fmt; *p; p++) {
        if (p[0] == '%' && p[1] == 's') {
            out += n++ == 0 ? key : value;
            p++;
        } else if (p[0] == '%' && p[1] == '%') {
            out += '%';
            p++;
        } else {
            out += *p;
        }
    }
    return out;
}

FilePtr OpenTarget(const char *src, const char *file, const char *mode, struct stat *st, bool *missing)
{
    *missing = false;
    const bool shared = InSharedDirectory(file);
    // O_NONBLOCK keeps open from waiting on a FIFO; in a shared directory O_NOFOLLOW refuses a
    // symlink as the last component.
    int flags = O_NONBLOCK | O_CLOEXEC | (shared ? O_NOFOLLOW : 0);
    // "w" creates, and in a shared directory O_EXCL refuses a name already there instead of
    // truncating it; "r+" reads and writes, any other mode only reads.
    if (mode[0] == 'w')
        flags |= O_WRONLY | O_CREAT | (shared ? O_EXCL : O_TRUNC);
    else
        flags |= mode[1] == '+' ? O_RDWR : O_RDONLY;
    slib::Fd fd(open(file, flags, 0666));
    if (!fd.ok()) {
        *missing = errno == ENOENT && mode[0] != 'w';
        if (!*missing)
            SLIB_ERR_IN(src, SLIB_ERR_OPEN);
        return nullptr;
    }
    // The checks run on the open descriptor, so a name swapped after open cannot change what is
    // judged.
    if (fstat(fd.get(), st) != 0) {
        SLIB_ERR_IN(src, SLIB_ERR_STAT);
        return nullptr;
    }
    if (!Acceptable(*st, shared)) {
        SLIB_ERR_IN(src, SLIB_ERR_OPEN);
        return nullptr;
    }
    // mode must agree with the open flags chosen above.
    FilePtr fp(fdopen(fd.get(), mode));
    if (!fp) {
        SLIB_ERR_IN(src, SLIB_ERR_OPEN);
        return nullptr;
    }
    fd.release(); // the stream owns it now
    return fp;
}

bool CreateWith(const char *src, const char *file, const std::string &content)
{
    slib::FileReplacer out(src, kDurability);
    // Only a name already taken at the create step is recorded here, as the open error; other
    // failures return false with nothing recorded here.
    if (!out.CreateNew(file, 0666)) {
        if (out.failed() == slib::FileReplacer::Step::kCreate && errno == EEXIST)
            SLIB_ERR_IN(src, SLIB_ERR_OPEN);
        return false;
    }
    // The content reaches file only if Write and then Commit succeed; && stops at the first
    // failure.
    return out.Write(content) && out.Commit(file);
}

// Records code under src and hands back result, so a caller fails in one return statement.
int Fail(const char *src, int code, int result)
{
    SLIB_ERR_IN(src, code);
    return result;
}

} // namespace conf_write

namespace {

// The operations' own source names, recorded with their error codes and
// printed in their messages.
constexpr const char *kSrcSetKeyValue = "file_set_key_value";
constexpr const char *kSrcSetKeys = "file_set_keys";
constexpr const char *kSrcRemoveKey = "file_remove_key";
constexpr const char *kSrcSetLine = "file_set_line";
constexpr const char *kSrcAddLine = "file_add_line";
constexpr const char *kSrcReplaceSubStr = "file_replace_sub_str";

// Number (from 1) of the line that matches pattern: the first, or the last
// with OP_FIND_LAST; 0 for none, -1 (0x0A00 under src) when the read fails.
int FindLine(const char *src, FILE *fp, const char *pattern, int flags)
{
    LineReader r(fp);
    int n = 0, found = 0;
    while (r.Next()) {
        n++;
        // Lines "a=1", "b=2", "a=3" with pattern "a" give 1, or 3 with OP_FIND_LAST.
        if (SLIBFileLineMatch(r.line(), pattern, flags)) {
            found = n;
            if (!(flags & OP_FIND_LAST))
                break;
        }
    }
    if (r.Failed()) {
        SLIB_ERR_IN(src, SLIB_ERR_READ);
        return -1;
    }
    // Rewinding on success lets the caller copy the same stream from its first line.
    rewind(fp);
    return found;
}

} // namespace

// Accepts a %s, then an '=' after it, then a second %s, then a newline after that, with %% as the
// only other conversion. "%s=%s\n" gives 1; "%s: %s\n" (no '='), "%s=%s" (no newline) and
// "%s=%d\n" give 0; null gives 1, and the writers put their default in its place before calling.
int FileHashLineFormatCheck(const char *szFmt)
{
    if (!szFmt)
        return 1;
    const char *first = strstr(szFmt, "%s");
    const char *eq = first ? strchr(first + 2, '=') : nullptr;
    const char *second = eq ? strstr(eq + 1, "%s") : nullptr;
    if (!second || !strchr(second + 2, '\n'))
        return 0;
    // Key and value are the only arguments: any other conversion would read
    // what is not there.
    int n = 0;
    for (const char *p = szFmt; *p; p++) {
        if (*p != '%')
            continue;
        if (p[1] == 's')
            n++;
        else if (p[1] != '%')
            return 0;
        p++;
    }
    // Exactly two %s: "%s=%s=%s\n" passes the order checks above and fails here.
    return n == 2;
}

// Sets szKey to szValue: the key's first line is rewritten in szFmt, keeping its own key text;
// later lines of the key are dropped, and an absent key is appended. A missing file is created
// with the one line. Returns 1, or -1 with an error recorded.
int SLIBFileSetKeyValue(const char *szFile, const char *szKey, const char *szValue, const char *szFmt)
{
    return Guarded(kSrcSetKeyValue, -1, [&] {
        if (!szFmt)
            szFmt = kDefaultFormat;
        if (!szFile || !szKey || !szValue || !SafeKey(szKey) || !OneLine(szValue) || !FileHashLineFormatCheck(szFmt))
            return Fail(kSrcSetKeyValue, SLIB_ERR_BAD_PARAMETER, -1);
        Rewriter rw(kSrcSetKeyValue, szFile);
        // A nonzero result, whatever OpenOrCreate made of a missing or unopenable file, is the
        // call's result; zero means the file is open for the copy.
        if (int created = rw.OpenOrCreate("r", Format(szFmt, szKey, szValue)))
            return created;
        if (!rw.Begin())
            return -1;
        LineReader r(rw.in());
        std::string copy;
        bool done = false;
        while (r.Next()) {
            // KeyMatch takes a char *, so it gets a writable copy, and the original line stays as
            // it was for copying out.
            copy.assign(r.line());
            char *rest;
            if (!conf::KeyMatch(copy.data(), szKey, &rest)) {
                if (!rw.Put(r.line(), static_cast<size_t>(r.len())))
                    return -1;
                continue;
            }
            if (done)
                continue; // later lines of the key are dropped
            done = true;
            // The line keeps its own key text: blanks and quotes as they stand.
            std::string own = rest ? std::string(r.line(), static_cast<size_t>(rest - copy.data() - 1))
                                   : std::string(r.line(), strcspn(r.line(), "\n"));
            if (!rw.Put(Format(szFmt, own.c_str(), szValue)))
                return -1;
        }
        if (!done && !(rw.EndLine() && rw.Put(Format(szFmt, szKey, szValue))))
            return -1;
        // SLIB_ERR_WRITE is the code Commit records if the copy's read had failed.
        return rw.Commit(SLIB_ERR_WRITE) ? 1 : -1;
    });
}

// Rewrites the first line of each key in pSet and drops the first line of each key in pRemove. It
// copies the rest and then appends the keys of pSet not found; a missing file is written from pSet
// alone. Both hashes lose each key handled. Returns how many lines were removed, replaced and
// appended, or -1. Example: "a=1\nb=2\n" with set {a:9, c:3} and remove {b} becomes "a=9\nc=3\n"
// and returns 3.
int SLIBFileSetKeys(const char *szFile, PSLIBSZHASH pSet, PSLIBSZHASH pRemove, const char *szFmt)
{
    return Guarded(kSrcSetKeys, -1, [&] {
        if (!szFmt)
            szFmt = kDefaultFormat;
        if (!szFile || !pSet || !SafePairs(pSet) || !FileHashLineFormatCheck(szFmt))
            return Fail(kSrcSetKeys, SLIB_ERR_BAD_PARAMETER, -1);
        Rewriter rw(kSrcSetKeys, szFile);
        // kFailed ends the call; a missing file leaves in() null, so only the appending below
        // writes.
        if (rw.Open("r") == Rewriter::kFailed || !rw.Begin())
            return -1;
        int count = 0;
        auto failed = [&](const char *line) {
            syslog(LOG_ERR, "%s:%d SLIBILineKeyMoveHash2File() failed! szBuf=%s, szFormat=%s", kSrcSetKeys, __LINE__,
                   line, szFmt);
            return -1;
        };
        if (rw.in()) {
            LineReader r(rw.in());
            std::string t, k;
            while (r.Next()) {
                t.assign(r.line());
                SLIBStrTrimSpace(t.data(), nullptr);
                char *key = nullptr;
                // After trimming, blank lines and those starting with # or ; have no key and are
                // copied as they stand.
                if (t[0] && t[0] != '#' && t[0] != ';' && t[0] != '\n') {
                    // The key as the readers see it: the first piece before
                    // '=' of the line itself, trimmed, so that '"key"=old' is
                    // the line of key (trimming the whole line first would
                    // leave 'key"').
                    k.assign(r.line());
                    char *cursor = k.data();
                    key = SLIBStrSepSkipEmpty(&cursor, "=");
                    if (key)
                        SLIBStrTrimSpace(key, nullptr);
                }
                // pRemove wins over pSet, so a key in both loses its line; once the key leaves
                // pRemove, a later line of it is judged against pSet or copied.
                if (key && pRemove && SzSLIBSzHashGetValue(pRemove, key)) {
                    if (!SzSLIBSzHashRemoveKey(pRemove, key))
                        syslog(LOG_ERR, "%s:%d SzSLIBSzHashRemoveKey() szKey=%s", kSrcSetKeys, __LINE__, key);
                    count++;
                    continue;
                }
                const char *value = key ? SzSLIBSzHashGetValue(pSet, key) : nullptr;
                if (value) {
                    if (!rw.Put(Format(szFmt, key, value)))
                        return failed(r.line());
                    // Taking the key out of pSet makes any later line of it copied unchanged and
                    // keeps it out of the appending below.
                    if (!SzSLIBSzHashRemoveKey(pSet, key))
                        syslog(LOG_ERR, "%s:%d SzSLIBSzHashRemoveKey() szKey=%s", kSrcSetKeys, __LINE__, key);
                    count++;
                    continue;
                }
                if (!rw.Put(r.line(), static_cast<size_t>(r.len())))
                    return failed(r.line());
            }
        }
        // The list goes to SLIBSzHashEnumKey by address; whatever pointer comes back is owned
        // again through reset.
        slib::OwnedPtr<SLIBSZLIST, SLIBSzListFree> keys(PslSLIBSzListAlloc(1024));
        PSLIBSZLIST l = keys.release();
        // A failed allocation counts as a failed enumeration.
        int n = l ? SLIBSzHashEnumKey(pSet, &l) : -1;
        keys.reset(l);
        if (n < 0) {
            syslog(LOG_ERR, "%s:%d SLIBSzHashEnumKey() failed!", kSrcSetKeys, __LINE__);
            return -1;
        }
        for (int i = 0; i < l->nItem; i++) {
            const char *key = SLIBSzListGet(l, i);
            if (!*key)
                continue;
            if (!rw.EndLine() || !rw.Put(Format(szFmt, key, SzSLIBSzHashGetValue(pSet, key))))
                return -1;
            count++;
        }
        return rw.Commit(SLIB_ERR_WRITE) ? count : -1;
    });
}

// Drops every line of szKey and returns how many; a missing file gives -1, and a file without the
// key gives 0 with SLIB_ERR_NOT_FOUND recorded and nothing committed.
int SLIBFileRemoveKey(const char *szFile, const char *szKey)
{
    return Guarded(kSrcRemoveKey, -1, [&] {
        if (!szFile || !szKey)
            return Fail(kSrcRemoveKey, SLIB_ERR_BAD_PARAMETER, -1);
        Rewriter rw(kSrcRemoveKey, szFile);
        if (rw.Open("r") != Rewriter::kOpen || !rw.Begin())
            return -1;
        LineReader r(rw.in());
        std::string copy;
        int count = 0;
        while (r.Next()) {
            copy.assign(r.line());
            if (conf::KeyMatch(copy.data(), szKey, nullptr))
                count++;
            else if (!rw.Put(r.line(), static_cast<size_t>(r.len())))
                return -1;
        }
        // After a failed read, a zero count may only mean the copy stopped early, so Commit
        // reports the failure instead of not found.
        if (count == 0 && !rw.ReadFailed())
            return Fail(kSrcRemoveKey, SLIB_ERR_NOT_FOUND, 0);
        return rw.Commit(SLIB_ERR_WRITE) ? count : -1;
    });
}

// Replaces the line FindLine picks with szNewLine, or removes it when szNewLine is null; a missing
// file is created holding szNewLine, or empty when it is null. Returns 1, 0 with
// SLIB_ERR_NOT_FOUND when nothing matches, or -1.
int SLIBFileSetLine(const char *szFile, const char *szPattern, const char *szNewLine, int flags)
{
    return Guarded(kSrcSetLine, -1, [&] {
        // Negative flags are the line matcher's to refuse: no line matches them.
        if (!szFile || !szPattern || (szNewLine && !OneLine(szNewLine)))
            return Fail(kSrcSetLine, SLIB_ERR_BAD_PARAMETER, -1);
        Rewriter rw(kSrcSetLine, szFile);
        if (int created = rw.OpenOrCreate("r", szNewLine ? std::string(szNewLine) + "\n" : ""))
            return created;
        int target = FindLine(kSrcSetLine, rw.in(), szPattern, flags);
        if (target <= 0)
            return target < 0 ? -1 : Fail(kSrcSetLine, SLIB_ERR_NOT_FOUND, 0);
        if (!rw.Begin())
            return -1;
        LineReader r(rw.in());
        for (int n = 1; r.Next(); n++) {
            // Target 2 of "a", "b", "c" with szNewLine "x" writes a, x, c; with null, a, c.
            bool ok = n != target ? rw.Put(r.line(), static_cast<size_t>(r.len()))
                                  : !szNewLine || rw.PutLine(szNewLine);
            if (!ok)
                return -1;
        }
        return rw.Commit(SLIB_ERR_READ) ? 1 : -1;
    });
}

namespace {

// The in-place append of SLIBFileAddLine; closes fp, whose close is part
// of the append.
int AppendInPlace(FILE *fp, const char *line)
{
    bool needNewline = false;
    // A file ending without '\n' gets one first so the new line stands alone; on an empty file the
    // seek to -1 fails and none is added.
    if (fseek(fp, -1, SEEK_END) == 0) {
        int c = fgetc(fp);
        needNewline = c != '\n' && c != EOF;
    }
    // The seek to the end also separates the read above from the writes, which a stream opened for
    // update requires.
    bool ok = fseek(fp, 0, SEEK_END) == 0 && (!needNewline || fputs("\n", fp) >= 0) && fputs(line, fp) >= 0 &&
              fputs("\n", fp) >= 0;
    // Either way fp is closed here; as the file is written in place, a failure may leave part of
    // the appended text in it.
    ok = ok ? slib::CloseSynced(fp) : (fclose(fp), false);
    if (!ok) {
        SLIB_ERR_IN(kSrcAddLine, SLIB_ERR_WRITE);
        return -1;
    }
    return 1;
}

} // namespace

int SLIBFileAddLine(const char *szFile, const char *szPattern, const char *szLine, int flags)
{
    return Guarded(kSrcAddLine, -1, [&] {
        if (!szFile || !szLine || flags < 0 || !OneLine(szLine))
            return Fail(kSrcAddLine, SLIB_ERR_BAD_PARAMETER, -1);
        Rewriter rw(kSrcAddLine, szFile);
        // "r+" lets the in-place append write through the same stream.
        if (int created = rw.OpenOrCreate("r+", std::string(szLine) + "\n"))
            return created;
        if (!szPattern && (flags & OP_FIND_PREFIX))
            return AppendInPlace(rw.ReleaseIn(), szLine);
        // With lines a, b, c and a pattern matching b (2), szLine goes before b; with
        // OP_FIND_PREFIX, pos 3 puts it before c. A match on c gives pos 4, past the last line, so
        // the append below places it after c.
        int pos = 1;
        if (szPattern) {
            pos = FindLine(kSrcAddLine, rw.in(), szPattern, flags);
            if (pos <= 0)
                return pos < 0 ? -1 : Fail(kSrcAddLine, SLIB_ERR_NOT_FOUND, 0);
            if (flags & OP_FIND_PREFIX)
                pos++;
        }
        if (!rw.Begin())
            return -1;
        LineReader r(rw.in());
        int n = 0;
        while (r.Next()) {
            if (++n == pos && !rw.PutLine(szLine))
                return -1;
            if (!rw.Put(r.line(), static_cast<size_t>(r.len())))
                return -1;
        }
        // A pos beyond the lines read, as with an empty file and no pattern, appends at the end.
        if (pos > n && !(rw.EndLine() && rw.PutLine(szLine)))
            return -1;
        return rw.Commit(SLIB_ERR_READ) ? 1 : -1;
    });
}

// Replaces every occurrence of szOld by szNew within each line and returns the count; an
// occurrence spanning a newline is not seen, and a missing file fails.
int SLIBFileReplaceSubStr(const char *szFile, const char *szOld, const char *szNew)
{
    return Guarded(kSrcReplaceSubStr, -1, [&] {
        // An empty szOld would match at every position without end.
        if (!szFile || !szOld || !szNew || !*szOld)
            return Fail(kSrcReplaceSubStr, SLIB_ERR_BAD_PARAMETER, -1);
        Rewriter rw(kSrcReplaceSubStr, szFile);
        if (!rw.OpenExisting() || !rw.Begin())
            return -1;
        LineReader r(rw.in());
        size_t oldLen = strlen(szOld);
        std::string line;
        int count = 0;
        while (r.Next()) {
            line.assign(r.line(), static_cast<size_t>(r.len()));
            // The search resumes after the inserted text, so an szNew containing szOld is not
            // replaced again: "aa" with a to aa becomes "aaaa" with count 2.
            for (size_t at = line.find(szOld); at != std::string::npos; at = line.find(szOld, at + strlen(szNew))) {
                line.replace(at, oldLen, szNew);
                count++;
            }
            if (!rw.Put(line))
                return -1;
        }
        // As in SLIBFileRemoveKey, a failed read leaves the outcome to Commit.
        if (count == 0 && !rw.ReadFailed())
            return Fail(kSrcReplaceSubStr, SLIB_ERR_NOT_FOUND, 0);
        return rw.Commit(SLIB_ERR_READ) ? count : -1;
    });
}

// Not Guarded, and no SLIB error is recorded: null gives -1 with EINVAL, anything else unlink's
// own result and errno.
int SLIBFileRemove(const char *szPath)
{
    if (!szPath) {
        errno = EINVAL;
        return -1;
    }
    return unlink(szPath);
}
