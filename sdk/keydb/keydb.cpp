// Keyed database files over Berkeley DB's 1.85 interface: one file opened,
// read, written, walked and closed, and the records of the store that the
// databases on them read and write.
#include "vako/keydb.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "keydb_store.h"
#include "slib/error.h"
#include "slib/str.h"
#include "slibcxx/border.h"
#include "slibcxx/raii.h"
#include "slibcxx/trusted.h"

namespace {

// The operations' own source names: log prefixes and the file recorded with
// an error code.
constexpr const char *kSrcOpen = "bdb_open";
constexpr const char *kSrcClose = "bdb_close";
using keydb_internal::kSrcGet;
constexpr const char *kSrcSet = "bdb_set";
constexpr const char *kSrcDelete = "bdb_delete";
constexpr const char *kSrcCursorGet = "bdb_cursor_get";
constexpr const char *kSrcCursorSetType = "bdb_cursor_set_type";
constexpr const char *kSrcCopyout = "bdb_dbt_copyout";
constexpr const char *kSrcDbtSet = "bdb_dbt_set";
constexpr const char *kSrcRealloc = "bsd_check_and_realloc";

#define BDB_ERR(src, code) SLIBErrorSetEx((code), (src), __LINE__)

// What a keyed file must be to be opened: a regular file of this account's
// (or root's), its only name, within the mode it is made with.
constexpr unsigned kCacheChecks = slib::kTrustOwnFile | slib::kTrustNoOtherWrite | slib::kTrustModeWithin;

// Store flags of the cursor types 1..5.
constexpr unsigned kSeqFlag[] = {0, R_CURSOR, R_FIRST, R_LAST, R_NEXT, R_PREV};

DBT Dbt(const void *data, int size)
{
    DBT d;
    d.data = const_cast<void *>(data);
    d.size = static_cast<size_t>(size);
    return d;
}

// The codes of a failed get or seq, put, del and close.
int GetCode(int err)
{
    return err == EIO ? VAKO_ERR_BDB_IO : err == EINTR ? VAKO_ERR_BDB_INTERRUPTED : VAKO_ERR_BDB_GET;
}

int WriteCode(int err, int other)
{
    switch (err) {
    case EIO:
        return VAKO_ERR_BDB_IO;
    case EINTR:
        return VAKO_ERR_BDB_INTERRUPTED;
    case ENOSPC:
        return VAKO_ERR_BDB_NO_SPACE;
    default:
        return other;
    }
}

// The store's delete of every record of key: 0, 1 absent, -1 failed (logged
// with src, code recorded when code is non-zero).
int StoreDelete(VAKOBDB *bdb, const void *key, int cbKey, const char *src, bool record)
{
    DBT k = Dbt(key, cbKey);
    int r = bdb->db->del(bdb->db, &k, 0);
    if (r < 0) {
        int err = errno;
        syslog(LOG_ERR, "%s:%d errno=%d/%m, db->del failed.", src, __LINE__, err);
        if (record)
            BDB_ERR(src, WriteCode(err, VAKO_ERR_BDB_DEL));
        return -1;
    }
    return r == 0 ? 0 : 1;
}

// The code of a failed open (of the name or by the store), recorded; the
// errno that no row names is logged.
void OpenFailed(int err)
{
    switch (err) {
    case EINVAL:
        BDB_ERR(kSrcOpen, VAKO_ERR_BDB_OPEN_ARGS);
        break;
    case EACCES:
        BDB_ERR(kSrcOpen, VAKO_ERR_BDB_ACCESS);
        break;
    case ENOENT:
        BDB_ERR(kSrcOpen, VAKO_ERR_BDB_NO_FILE);
        break;
    case ENOSPC:
        BDB_ERR(kSrcOpen, VAKO_ERR_BDB_NO_SPACE);
        break;
    default:
        syslog(LOG_NOTICE, "%s:%d errno=%d/%m, dbopen failed.", kSrcOpen, __LINE__, err);
        BDB_ERR(kSrcOpen, SLIB_ERR_OPEN);
        break;
    }
}

} // namespace

extern "C" {

VAKOBDB *VAKOBDbOpen(const char *path, int oflags, int bDup)
{
    return slib::Guarded(kSrcOpen, static_cast<VAKOBDB *>(nullptr),
                         [&] { return keydb_internal::OpenDb(path, oflags, bDup, VAKO_BDB_MODE); });
}

int VAKOBDbClose(VAKOBDB *bdb)
{
    if (!bdb) {
        BDB_ERR(kSrcClose, SLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    if (bdb->db && bdb->db->close(bdb->db) != 0) {
        int err = errno;
        syslog(LOG_ERR, "%s:%d errno=%d/%m, db->close failed.", kSrcClose, __LINE__, err);
        if (err == EROFS)
            BDB_ERR(kSrcClose, VAKO_ERR_BDB_READ_ONLY);
        else if (err == EIO || err == EINTR || err == ENOSPC)
            BDB_ERR(kSrcClose, WriteCode(err, 0));
    }
    bdb->db = nullptr;
    free(bdb);
    return 0;
}

int VAKOBDbGet(VAKOBDB *bdb, const void *key, int cbKey, void **ppData, int *pcbData)
{
    if (!bdb || !bdb->db || !key || cbKey <= 0 || !ppData || !pcbData) {
        BDB_ERR(kSrcGet, SLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    DBT k = Dbt(key, cbKey), v = Dbt(nullptr, 0);
    int r = bdb->db->get(bdb->db, &k, &v, 0);
    if (r == 1) {
        BDB_ERR(kSrcGet, SLIB_ERR_NOT_FOUND);
        return -1;
    }
    if (r != 0) {
        int err = errno;
        syslog(LOG_ERR, "%s:%d errno=%d/%m, db->get failed.", kSrcGet, __LINE__, err);
        BDB_ERR(kSrcGet, GetCode(err));
        return -1;
    }
    return VAKOBDbDbtCopyout(&v, ppData, pcbData);
}

int VAKOBDbSet(VAKOBDB *bdb, const void *key, int cbKey, const void *data, int cbData)
{
    if (!bdb || !bdb->db || !key || cbKey <= 0 || !data || cbData <= 0) {
        BDB_ERR(kSrcSet, SLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    // Reserved records stay single, also in files that allow duplicates.
    if (*static_cast<const char *>(key) == '#' && StoreDelete(bdb, key, cbKey, kSrcSet, false) < 0)
        return -1;
    return keydb_internal::PutUnique(bdb, key, cbKey, data, cbData);
}

int VAKOBDbDelete(VAKOBDB *bdb, const void *key, int cbKey)
{
    if (!bdb || !bdb->db || !key || cbKey <= 0) {
        BDB_ERR(kSrcDelete, SLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    int r = StoreDelete(bdb, key, cbKey, kSrcDelete, true);
    if (r == 1)
        BDB_ERR(kSrcDelete, SLIB_ERR_NOT_FOUND);
    return r == 0 ? 0 : -1;
}

int VAKOBDbCursorSetType(VAKOBDB *bdb, int type)
{
    if (!bdb || type < VAKO_BDB_CURSOR_SET || type > VAKO_BDB_CURSOR_PREV) {
        BDB_ERR(kSrcCursorSetType, SLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    bdb->cursorType = type;
    return 0;
}

int VAKOBDbCursorGet(VAKOBDB *bdb, int bSkipSpecial, void **ppKey, int *pcbKey, void **ppData, int *pcbData)
{
    if (!bdb || !bdb->db || bdb->cursorType < VAKO_BDB_CURSOR_SET || bdb->cursorType > VAKO_BDB_CURSOR_PREV || !ppKey ||
        !pcbKey || !ppData || !pcbData) {
        BDB_ERR(kSrcCursorGet, SLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    for (;;) {
        DBT k = Dbt(nullptr, 0), v = Dbt(nullptr, 0);
        if (bdb->cursorType == VAKO_BDB_CURSOR_SET)
            k = Dbt(*ppKey, *ppKey && *pcbKey > 0 ? *pcbKey : 0);
        int r = bdb->db->seq(bdb->db, &k, &v, kSeqFlag[bdb->cursorType]);
        if (r == -1) {
            int err = errno;
            syslog(LOG_ERR, "%s:%d errno=%d/%m, db->seq failed.", kSrcCursorGet, __LINE__, err);
            BDB_ERR(kSrcCursorGet, GetCode(err));
            return -1;
        }
        if (r == 1) {
            BDB_ERR(kSrcCursorGet, SLIB_ERR_END_OF_ENUM);
            return -1;
        }
        if (r != 0)
            continue;
        bool special = k.size > 0 && *static_cast<const char *>(k.data) == '#';
        if (VAKOBDbDbtCopyout(&k, ppKey, pcbKey) != 0 || VAKOBDbDbtCopyout(&v, ppData, pcbData) != 0)
            return -1;
        if (bSkipSpecial != 1 || !special)
            return 0;
        // Passed over: go on in the walk's direction. A positioned read moves
        // on as well, or it would find the same record again.
        if (bdb->cursorType == VAKO_BDB_CURSOR_FIRST || bdb->cursorType == VAKO_BDB_CURSOR_SET)
            bdb->cursorType = VAKO_BDB_CURSOR_NEXT;
        else if (bdb->cursorType == VAKO_BDB_CURSOR_LAST)
            bdb->cursorType = VAKO_BDB_CURSOR_PREV;
    }
}

int VAKOBDbDbtCopyout(const DBT *dbt, void **ppBuf, int *pcbBuf)
{
    if (!dbt || !ppBuf || !pcbBuf || dbt->size > static_cast<size_t>(INT_MAX) || (dbt->size > 0 && !dbt->data)) {
        BDB_ERR(kSrcCopyout, SLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    int size = static_cast<int>(dbt->size);
    if (VAKOCheckAndRealloc(ppBuf, pcbBuf, size) != 0) {
        syslog(LOG_ERR, "%s:%d VAKOCheckAndRealloc failed. vakoerr=0x%04X", kSrcCopyout, __LINE__, SLIBErrorGet());
        return -1;
    }
    memcpy(*ppBuf, dbt->data, dbt->size);
    *pcbBuf = size;
    return 0;
}

int VAKOBDbDbtSet(DBT *dbt, const void *data, int size)
{
    if (!dbt || size < 0) {
        BDB_ERR(kSrcDbtSet, SLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    *dbt = Dbt(data, size);
    return 0;
}

void VAKOBDbDataFree(void *p)
{
    if (p)
        free(p);
}

int VAKOCheckAndRealloc(void **ppData, int *pcbAlloc, int cbNeed)
{
    if (!ppData || !pcbAlloc || cbNeed <= 0 || (*ppData && *pcbAlloc == 0)) {
        BDB_ERR(kSrcRealloc, SLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    if (!*ppData) {
        *ppData = calloc(static_cast<size_t>(cbNeed), 1);
        if (!*ppData) {
            // Logged before the code is recorded: recording may change errno.
            syslog(LOG_ERR, "%s:%d NULL == *ppData, NULL == malloc(%d). errno=%d/%m", kSrcRealloc, __LINE__, cbNeed,
                   errno);
            BDB_ERR(kSrcRealloc, SLIB_ERR_OUT_OF_MEMORY);
            return -1;
        }
    } else {
        if (cbNeed <= *pcbAlloc)
            return 0;
        *ppData = SLIBMemRealloc(*ppData, static_cast<size_t>(cbNeed));
        if (!*ppData) {
            syslog(LOG_ERR, "%s:%d NULL != *ppData, cbNeed=[%d] > *pcbAlloc=[%d]. errno=%d/%m", kSrcRealloc, __LINE__,
                   cbNeed, *pcbAlloc, errno);
            *pcbAlloc = 0;
            BDB_ERR(kSrcRealloc, SLIB_ERR_OUT_OF_MEMORY);
            return -1;
        }
    }
    *pcbAlloc = cbNeed;
    return 0;
}

} // extern "C"

namespace keydb_internal {

int PutUnique(VAKOBDB *bdb, const void *key, int cbKey, const void *data, int cbData)
{
    if (!bdb || !bdb->db || !key || cbKey <= 0 || !data || cbData <= 0) {
        BDB_ERR(kSrcSet, SLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    DBT k = Dbt(key, cbKey), v = Dbt(data, cbData);
    int r = bdb->db->put(bdb->db, &k, &v, 0);
    if (r == 0)
        return 0;
    if (r == -1) {
        int err = errno;
        syslog(LOG_ERR, "%s:%d errno=%d/%m, db->put failed.", kSrcSet, __LINE__, err);
        BDB_ERR(kSrcSet, WriteCode(err, VAKO_ERR_BDB_PUT));
    }
    return -1;
}

VAKOBDB *OpenDb(const char *path, int oflags, int bDup, mode_t mode)
{
    if (!path || !*path) {
        BDB_ERR(kSrcOpen, SLIB_ERR_BAD_PARAMETER);
        return nullptr;
    }
    slib::HeapPtr<VAKOBDB> bdb(static_cast<VAKOBDB *>(calloc(1, sizeof(VAKOBDB))));
    if (!bdb) {
        BDB_ERR(kSrcOpen, SLIB_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    // The name is looked at first, never followed nor waited on: what any
    // account could have put there (a link, a FIFO, a file of its own or
    // one it may write, another name of a file) is refused; one that is to
    // be created is made anew instead.
    const bool create = (oflags & O_CREAT) != 0;
    const slib::TrustedName name = {.path = path,
                                    .flags = (oflags & O_ACCMODE) | (create ? O_CREAT : 0),
                                    .mode = mode,
                                    .checks = kCacheChecks,
                                    .replace = create,
                                    .src = kSrcOpen};
    bool refused = false, made = false;
    slib::Fd checked = slib::OpenTrusted(name, &refused, &made);
    struct stat want;
    if (!checked.ok() || fstat(checked.get(), &want) != 0) {
        if (!refused)
            OpenFailed(errno);
        return nullptr;
    }
    BTREEINFO info;
    memset(&info, 0, sizeof info);
    info.flags = R_DUP;
    // The store opens by name: the file checked is the one it must find.
    // Nobody but its owner (this account, or root) can unlink or rename a
    // file of theirs in the sticky /tmp. An empty file just made is the
    // store's to lay out (told so, it does not first complain of its
    // format).
    bdb->db = dbopen(path, (oflags & ~O_EXCL) | (made ? O_TRUNC : 0), mode, DB_BTREE, bDup == 1 ? &info : nullptr);
    if (!bdb->db) {
        const int err = errno;
        // No empty file of ours is left behind.
        if (made)
            unlink(path);
        OpenFailed(err);
        return nullptr;
    }
    struct stat got;
    if (fstat(bdb->db->fd(bdb->db), &got) != 0 || got.st_dev != want.st_dev || got.st_ino != want.st_ino) {
        syslog(LOG_ERR, "%s:%d [%s] was replaced while it was opened: refused", kSrcOpen, __LINE__, path);
        bdb->db->close(bdb->db);
        BDB_ERR(kSrcOpen, SLIB_ERR_OPEN);
        return nullptr;
    }
    bdb->cursorType = VAKO_BDB_CURSOR_NEXT;
    return bdb.release();
}

int DeleteDupRecord(VAKOBDB *bdb, const char *key, int cbKey, const std::string &value)
{
    int removed;
    return DeleteDupRecords(bdb, key, cbKey, value, &removed);
}

int DeleteDupRecords(VAKOBDB *bdb, const char *key, int cbKey, const std::string &value, int *pRemoved)
{
    *pRemoved = 0;
    if (!bdb || !bdb->db || !key || cbKey <= 0) {
        SLIB_ERR(SLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    // Positioned on the first record of the key, each record of it whose
    // value matches is removed where the cursor stands.
    DBT k = Dbt(key, cbKey), v = Dbt(nullptr, 0);
    unsigned flag = R_CURSOR;
    for (;;) {
        int r = bdb->db->seq(bdb->db, &k, &v, flag);
        if (r == 1)
            break;
        if (r != 0) {
            int err = errno;
            syslog(LOG_ERR, "%s:%d errno=%d/%m, db->seq failed.", kSrcCursorGet, __LINE__, err);
            BDB_ERR(kSrcCursorGet, GetCode(err));
            return -1;
        }
        if (k.size != static_cast<size_t>(cbKey) || memcmp(k.data, key, k.size) != 0)
            break;
        if (strnlen(static_cast<const char *>(v.data), v.size) == value.size() &&
            memcmp(v.data, value.data(), value.size()) == 0) {
            if (bdb->db->del(bdb->db, &k, R_CURSOR) < 0) {
                int err = errno;
                syslog(LOG_ERR, "%s:%d errno=%d/%m, db->del failed.", kSrcDelete, __LINE__, err);
                BDB_ERR(kSrcDelete, WriteCode(err, VAKO_ERR_BDB_DEL));
                return -1;
            }
            ++*pRemoved;
        }
        flag = R_NEXT;
    }
    // The layer's walks start afresh from their own cursor type.
    bdb->cursorType = VAKO_BDB_CURSOR_NEXT;
    return 0;
}

int Find(VAKOBDB *bdb, const void *key, int cbKey, std::string *value)
{
    if (bdb && bdb->db && key && cbKey > 0) {
        DBT k = Dbt(key, cbKey), v = Dbt(nullptr, 0);
        int r = bdb->db->get(bdb->db, &k, &v, 0);
        if (r == 1)
            return 0;
        if (r == 0) {
            if (value)
                value->assign(static_cast<const char *>(v.data), v.size);
            return 1;
        }
    }
    // Anything else goes through the store's get, which logs and records it.
    Buf got;
    if (VAKOBDbGet(bdb, key, cbKey, &got.p, &got.cb) == 0) {
        if (value)
            value->assign(got.str(), static_cast<size_t>(got.cb));
        return 1;
    }
    return SLIBErrorGet() == SLIB_ERR_NOT_FOUND ? 0 : -1;
}

int FindName(VAKOBDB *bdb, const void *key, int cbKey, char *out, int cbOut)
{
    std::string_view line;
    std::string got;
    if (bdb && bdb->db && key && cbKey > 0) {
        // The store's own copy, read where it lies.
        DBT k = Dbt(key, cbKey), v = Dbt(nullptr, 0);
        int r = bdb->db->get(bdb->db, &k, &v, 0);
        if (r == 1)
            return 0;
        if (r == 0)
            line = std::string_view(static_cast<const char *>(v.data), v.size);
    }
    if (!line.data()) {
        int r = Find(bdb, key, cbKey, &got);
        if (r <= 0)
            return r;
        line = got;
    }
    line = line.substr(0, line.find('\0'));
    return CopyNameField(line, out, cbOut) == NameField::Copied ? 1 : 0;
}

} // namespace keydb_internal
