// The set of cache files of a database opened together, made anew and
// built when one is missing (not part of the C interface).
#pragma once

#include <stdlib.h>
#include <sys/types.h>

#include <functional>
#include <vector>

#include "slib/error.h"
#include "slibcxx/raii.h"
#include "vako/keydb.h"
#include "vako/keydb_cache.h"

// Not exported, nor is a type that holds one of these: the library's own
// C++, not part of the C interface.
#pragma GCC visibility push(hidden)

namespace keydb_internal {

// One cache file of a set being opened: its name after the set's prefix
// (or "" for a set of one file), duplicates flag, mode and the field of
// the set's record that receives its handle.
struct SetFile {
    const char *suffix;
    int bDup;
    mode_t mode;
    VAKOBDB **handle;
};
// Opens each file prefix + suffix of a set in order (0x0D00 for a path of
// 4096 bytes or more), a missing one created empty and marked current,
// as is one that the open refused (replaced; 0x0300: not this account's to
// replace, the open fails). When one was created the files that existed are made empty too
// (marked replaced for their holders first), so that a build never adds to
// records an interrupted one left; build fills them, and all are opened
// again so that everything the build wrote is in the files. 0 all existed,
// 1 built, -1 (logged with src; the build's or the open's code): the
// handles opened stay in their fields for the caller to close, and a set
// made anew that was not built whole is removed.
int OpenFileSet(const char *src, const char *prefix, const std::vector<SetFile> &files,
                const std::function<int()> &build);

// Opens a database whose record Rec holds n files, the handle of file i in
// fileOf(record, i): prefix + suffix[i] with cache[i]'s duplicates flag, as
// OpenFileSet (build fills a new set). On success a record in *ppDb is
// closed and replaced: 0 or 1; -1 leaves *ppDb as it was.
template <class Rec>
int OpenRecord(const char *src, Rec **ppDb, const char *prefix, int n, const char *const *suffix,
               const VAKOBDBCACHEFILE *cache, VAKOBDB *&(*fileOf)(Rec *, int), int (*build)(Rec *),
               void (*close)(Rec *))
{
    if (!ppDb || !prefix) {
        SLIBErrorSetEx(SLIB_ERR_BAD_PARAMETER, src, __LINE__);
        return -1;
    }
    // Closed with what it holds on every path but success, an exception's
    // too.
    slib::ReleasedBy<Rec> db(static_cast<Rec *>(calloc(1, sizeof(Rec))), close);
    if (!db) {
        SLIBErrorSetEx(SLIB_ERR_OUT_OF_MEMORY, src, __LINE__);
        return -1;
    }
    std::vector<SetFile> files;
    for (int i = 0; i < n; i++)
        files.push_back({suffix[i], cache[i].bDup, cache[i].mode, &fileOf(db.get(), i)});
    int r = OpenFileSet(src, prefix, files, [&] { return build(db.get()); });
    if (r < 0)
        return -1;
    close(*ppDb);
    *ppDb = db.release();
    return r;
}

} // namespace keydb_internal

#pragma GCC visibility pop
