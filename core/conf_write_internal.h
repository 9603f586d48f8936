// What the configuration writers share (not part of the C interface): the
// checks of what they write, the opening of a target and its safe rewrite.
#pragma once

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "slib/error.h"
#include "slib/szhash.h"
#include "slibcxx/raii.h"
#include "slibcxx/replace.h"

// The library's own C++ (not part of the C interface): never exported.
#pragma GCC visibility push(hidden)

namespace conf_write {

constexpr const char *kDefaultFormat = "%s=%s\n";

using slib::FilePtr;

// A text that stays one line, a key that stays one key.
inline bool OneLine(const char *s) { return !strpbrk(s, "\r\n"); }
inline bool SafeKey(const char *s) { return !strpbrk(s, "\r\n="); }

// A pair whose text would make lines of its own, or move the '=' of its
// line, is refused before anything is written.
bool SafePairs(PSLIBSZHASH h);

// fmt with its two "%s" replaced by key and value. Only fmt is read as a
// format; key and value are copied as they are.
std::string Format(const char *fmt, const char *key, const char *value);

// Opens the target with an fopen mode ("r", "r+" or "w", which creates it
// or empties it), never waiting; *st is its status.  NULL with *missing set
// (and no code) when it is missing and mode does not create it, else NULL
// with 0x0900 (cannot be opened, or not a file to write) or 0x2700 (no
// status), recorded under src.
FilePtr OpenTarget(const char *src, const char *file, const char *mode, struct stat *st, bool *missing);

// Every file the configuration writer makes or rewrites stays what the call
// made it through a power cut: the callers take a success for done.
constexpr slib::Durability kDurability = slib::Durability::kDurable;

// A target that does not exist yet, written in place (never through a
// link, and removed again when it cannot be written whole).
bool CreateWith(const char *src, const char *file, const std::string &content);

// Records code under src: result.
int Fail(const char *src, int code, int result);

// The safe rewrite: the new content goes to a temporary file beside the
// target (its owner and mode), which replaces the target by rename once it
// is complete and on disk. Until then, and after any failure, the target is
// untouched, and a temporary file that was not renamed is removed. Failures
// are recorded under src, the writer's source name.
class Rewriter {
public:
    Rewriter(const char *src, const char *target) : src_(src), target_(target), out_(src, kDurability) {}
    Rewriter(const Rewriter &) = delete;
    Rewriter &operator=(const Rewriter &) = delete;

    enum Opened { kOpen, kMissing, kFailed };
    // Opens the target for reading; a missing target records nothing.
    Opened Open(const char *mode)
    {
        bool missing;
        in_ = OpenTarget(src_, target_, mode, &st_, &missing);
        if (in_)
            return kOpen;
        return missing ? kMissing : kFailed;
    }
    // A missing target is created holding content: 1 when it was, -1 on
    // failure, 0 when the target is open for the rewrite.
    int OpenOrCreate(const char *mode, const std::string &content)
    {
        switch (Open(mode)) {
        case kFailed:
            return -1;
        case kMissing:
            return CreateWith(src_, target_, content) ? 1 : -1;
        case kOpen:
            break;
        }
        return 0;
    }
    // A missing target is an error too (0x0900).
    bool OpenExisting()
    {
        Opened o = Open("r");
        if (o == kMissing)
            SLIB_ERR_IN(src_, SLIB_ERR_OPEN);
        return o == kOpen;
    }
    FILE *in() const { return in_.get(); }
    FILE *ReleaseIn() { return in_.release(); }
    bool ReadFailed() const { return in_ && ferror(in_.get()); }

    // Creates the temporary file with the target's owner and mode (without
    // a target, the process's ids and mode 0644).
    bool Begin()
    {
        if (!in_) {
            st_.st_uid = getuid();
            st_.st_gid = getgid();
            st_.st_mode = 0644;
        }
        return out_.CreateUnique(target_) && out_.SetOwnerAndMode(st_.st_uid, st_.st_gid, st_.st_mode);
    }

    FILE *out() { return out_.stream(); }
    bool Put(const char *s, size_t n)
    {
        if (n == 0)
            return true;
        if (!out_.Write({s, n}))
            return false;
        Wrote(s[n - 1]);
        return true;
    }
    bool Put(const std::string &s) { return Put(s.data(), s.size()); }
    bool PutLine(const char *s) { return Put(s, strlen(s)) && Put("\n", 1); }
    // Before a line is appended after the last one: that line must end,
    // whatever its last byte (a crash can leave NUL bytes there).
    bool EndLine() { return !wrote_ || last_ == '\n' || Put("\n", 1); }
    void Wrote(char last)
    {
        wrote_ = true;
        last_ = last;
    }

    // Completes the rewrite; readError is the code of a failed read of the
    // target.
    bool Commit(int readError)
    {
        if (ReadFailed()) {
            SLIB_ERR_IN(src_, readError);
            return false;
        }
        return out_.Commit(target_);
    }

private:
    const char *src_;
    const char *target_;
    FilePtr in_;
    slib::FileReplacer out_;
    struct stat st_ = {};
    bool wrote_ = false;
    char last_ = '\0';
};

} // namespace conf_write

#pragma GCC visibility pop
