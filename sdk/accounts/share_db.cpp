// The share database as a cache of smb.conf: opened, built from the text
// file when it is new, checked and rebuilt through the shared cache procedure.
#include "vako/share_db.h"

#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>

#include <string>

#include "keydb/keydb_file_set.h"
#include "share_db_conf_internal.h"
#include "share_db_internal.h"
#include "slib/error.h"
#include "slibcxx/border.h"
#include "slibcxx/raii.h"
#include "vako/keydb.h"
#include "vako/keydb_cache.h"
#include "vako/service.h"

namespace {

using namespace share_db_internal;
using slib::SavedError;

// The operations' own source names: log prefixes and the file recorded with
// an error code.
constexpr const char *kSrcOpen = "share_db_open";
constexpr const char *kSrcCheck = "share_db_check_and_rebuild";

int OpenSet(void **ppDb, int bTmp)
{
    VAKOSHAREDB *db = static_cast<VAKOSHAREDB *>(*ppDb);
    int r = VAKOShareDBOpenFile(&db, bTmp ? SZF_VAKO_SHARE_DB_TMP : SZF_VAKO_SHARE_DB);
    *ppDb = db;
    return r;
}

void CloseSet(void *pDb)
{
    if (pDb)
        VAKOShareDBClose(static_cast<VAKOSHAREDB *>(pDb));
}

VAKOBDB *FileAt(void *pDb, int) { return pDb ? static_cast<VAKOSHAREDB *>(pDb)->pDb : nullptr; }

// Readable as smb.conf is.
constexpr VAKOBDBCACHEFILE kCacheFile = {SZF_VAKO_SHARE_DB, SZF_VAKO_SHARE_DB_TMP, SZF_SMB_CONF, 0, VAKO_BDB_MODE};

} // namespace

extern "C" {

// The share database's check builds and renames its new file itself: its
// codes, rebuild's included, are the check's.
const VAKOBDBCACHE gVakoShareDbCache = {
    .nFile = 1,
    .rgFile = &kCacheFile,
    .bMarkOldSet = 0,
    .pfnOpenSet = OpenSet,
    .pfnCloseSet = CloseSet,
    .pfnFile = FileAt,
    .szRebuildLock = VAKO_SHARE_DB_REBUILD_LOCK,
    .szSrcOpen = kSrcOpen,
    .szSrcCheck = "share_db_check_and_rebuild",
    .szSrcRebuild = "share_db_check_and_rebuild",
    .rgFlagOrder = nullptr,
    .rgRenameOrder = nullptr,
    .szLogRebuildFailed = nullptr,
    .szLogReopenFailed = nullptr,
    .szLogOldSetFailed = nullptr,
    .szLogRenameFailed = nullptr,
    .reopenFailCode = SLIB_ERR_OPEN,
};

} // extern "C"

namespace {

// A database without the places of smb.conf's sections in their present form
// (made by an older build) is rebuilt: a dump of it would lose the file's lines that no
// record holds. 0 when it has them; 1 rebuilt (*pp replaced, the old file
// marked replaced for its other holders); -1 when the rebuild failed (*pp
// closed and NULL, as after a failed check). Memory that runs out before
// the rebuild ends it with *pp as it was (an exception).
int RebuildWithoutPlaces(VAKOSHAREDB **pp)
{
    std::string file;
    int r = ReadValue((*pp)->pDb, place::kFileKey, file);
    slib::ThrowIfOutOfMemory(r);
    Fingerprint print;
    if (r < 0 || (r == 1 && ReadFileValue(file, print)))
        return 0;
    syslog(LOG_NOTICE, "%s:%d %s holds no places of the sections of %s, so rebuild db.", kSrcCheck, __LINE__,
           SZF_VAKO_SHARE_DB, SZF_SMB_CONF);
    if (VAKOBDbCacheRebuildDamaged(&gVakoShareDbCache, *pp) == 0 && VAKOShareDBOpenFile(pp, SZF_VAKO_SHARE_DB) >= 0)
        return 1;
    SavedError saved;
    VAKOShareDBClose(*pp);
    *pp = nullptr;
    saved.Restore();
    return -1;
}

} // namespace

extern "C" {

VAKOSHAREDB *VAKOShareDBOpen(void)
{
    return slib::Guarded(kSrcOpen, static_cast<VAKOSHAREDB *>(nullptr), [&]() -> VAKOSHAREDB * {
        using Handle = slib::OwnedPtr<VAKOSHAREDB, VAKOShareDBClose>;
        Handle db(static_cast<VAKOSHAREDB *>(VAKOBDbCacheOpen(&gVakoShareDbCache)));
        if (!db)
            return nullptr;
        VAKOSHAREDB *raw = db.get();
        int r = RebuildWithoutPlaces(&raw);
        // The rebuild closed the handle it replaced.
        if (raw != db.get()) {
            (void)db.release();
            db = Handle(raw);
        }
        return r < 0 ? nullptr : db.release();
    });
}

int VAKOShareDBOpenFile(VAKOSHAREDB **pp, const char *path)
{
    return slib::Guarded(kSrcOpen, -1, [&] {
        if (!pp || !path) {
            SHARE_ERR(kSrcOpen, SLIB_ERR_BAD_PARAMETER);
            return -1;
        }
        auto *db = static_cast<VAKOSHAREDB *>(calloc(1, sizeof(VAKOSHAREDB)));
        if (!db) {
            SHARE_ERR(kSrcOpen, SLIB_ERR_OUT_OF_MEMORY);
            return -1;
        }
        slib::OwnedPtr<VAKOSHAREDB, VAKOShareDBClose> handle(db);
        auto build = [db] {
            slib::FilePtr conf(fopen(SZF_SMB_CONF, "re"));
            if (!conf) {
                SHARE_ERR(kSrcOpen, SLIB_ERR_OPEN);
                return -1;
            }
            return slib::Guarded(kSrcBuild, -1, [&] { return Build(conf.get(), db, true); });
        };
        int result = keydb_internal::OpenFileSet(kSrcOpen, path, {{"", kCacheFile.bDup, kCacheFile.mode, &db->pDb}},
                                                 build);
        if (result < 0)
            return -1;
        if (*pp)
            VAKOShareDBClose(*pp);
        *pp = handle.release();
        return result;
    });
}

int VAKOShareDBCheckAndRebuild(VAKOSHAREDB **pp)
{
    return slib::Guarded(kSrcCheck, -1, [&] {
        if (!pp || !*pp) {
            SHARE_ERR(kSrcCheck, SLIB_ERR_BAD_PARAMETER);
            return -1;
        }
        void *db = *pp;
        int r = VAKOBDbCacheCheckAndRebuild(&gVakoShareDbCache, &db);
        *pp = static_cast<VAKOSHAREDB *>(db);
        if (r == 0)
            r = RebuildWithoutPlaces(pp);
        return r;
    });
}

} // extern "C"
