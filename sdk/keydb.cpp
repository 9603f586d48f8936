// Keyed database files over Berkeley DB's 1.85 interface.
#include "vako/keydb.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "keydb_internal.h"
#include "slib/error.h"
#include "slib/proc.h"
#include "slib/str.h"
#include "slib/szlist.h"
#include "slib/unicode.h"
#include "slibcxx/border.h"
#include "slibcxx/fields.h"
#include "slibcxx/lines.h"
#include "slibcxx/raii.h"
#include "slibcxx/trusted.h"
#include "vako/service.h"

namespace {

// The operations' own source names: log prefixes and the file recorded with
// an error code.
constexpr const char *kSrcOpen = "bdb_open";
constexpr const char *kSrcClose = "bdb_close";
constexpr const char *kSrcGet = "bdb_get";
constexpr const char *kSrcSet = "bdb_set";
constexpr const char *kSrcDelete = "bdb_delete";
constexpr const char *kSrcCursorGet = "bdb_cursor_get";
constexpr const char *kSrcCursorSetType = "bdb_cursor_set_type";
constexpr const char *kSrcCopyout = "bdb_dbt_copyout";
constexpr const char *kSrcDbtSet = "bdb_dbt_set";
constexpr const char *kSrcSyncTimeSet = "bdb_conf_sync_time_set";
constexpr const char *kSrcSyncTimeGet = "bdb_conf_sync_time_get";
constexpr const char *kSrcIsNeedToRebuild = "bdb_is_need_to_rebuild";
constexpr const char *kSrcDeprecatedSet = "bdb_deprecated_set";
constexpr const char *kSrcDeprecatedGet = "bdb_deprecated_get";
constexpr const char *kSrcExpireTimeSet = "bdb_domain_expire_time_set";
constexpr const char *kSrcExpireTimeGet = "bdb_domain_expire_time_get";
constexpr const char *kSrcDomainRebuild = "bdb_domain_is_need_to_rebuild";
constexpr const char *kSrcPack = "list_db_pack";
constexpr const char *kSrcUnpack = "list_db_unpack";
constexpr const char *kSrcListSet = "list_db_set";
constexpr const char *kSrcRealloc = "bsd_check_and_realloc";

// Records code with src and the line where the macro is used, because __LINE__ expands at each use
// and not here.
#define BDB_ERR(src, code) SLIBErrorSetEx((code), (src), __LINE__)

// Every reserved word record is exactly this many bytes; ReadWord treats a record of any other
// size as malformed.
constexpr int kWordSize = 4;
// Before the key of a name or id that a kept text line holds.
constexpr char kHeldPrefix[] = "#VAKO@HELD@";

// What a keyed file must be to be opened: a regular file of this account's
// (or root's), its only name, within the mode it is made with.
constexpr unsigned kCacheChecks = slib::kTrustOwnFile | slib::kTrustNoOtherWrite | slib::kTrustModeWithin;

// Store flags of the cursor types 1..5.
constexpr unsigned kSeqFlag[] = {0, R_CURSOR, R_FIRST, R_LAST, R_NEXT, R_PREV};

// Sets only the pointer and the size: the buffer is neither copied nor owned, so it must outlive
// each store call that the DBT is passed to. The const is cast away only because the DBT's data
// field is not const.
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
    // A failed read has no out-of-space case: any errno but EIO or EINTR, ENOSPC included, maps to
    // the general get code.
    return err == EIO ? VAKO_ERR_BDB_IO : err == EINTR ? VAKO_ERR_BDB_INTERRUPTED : VAKO_ERR_BDB_GET;
}

// other is the caller's fallback. VAKOBDbClose passes 0 but calls this only for EIO, EINTR and
// ENOSPC, so it never gets the 0 back.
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
    // A delete with flags 0 removes every record of the key, so in a file that allows duplicates
    // all of them go at once.
    DBT k = Dbt(key, cbKey);
    int r = bdb->db->del(bdb->db, &k, 0);
    if (r < 0) {
        int err = errno;
        syslog(LOG_ERR, "%s:%d errno=%d/%m, db->del failed.", src, __LINE__, err);
        // With record false, a failure is only logged, and whatever code the caller records
        // afterwards is not overwritten here.
        if (record)
            BDB_ERR(src, WriteCode(err, VAKO_ERR_BDB_DEL));
        return -1;
    }
    // The store reports a key it does not hold as a positive status; that becomes 1 here, which
    // VAKOBDbDelete turns into SLIB_ERR_NOT_FOUND and VAKOBDbSet ignores.
    return r == 0 ? 0 : 1;
}

// The code of a failed open (of the name or by the store), recorded; the
// errno that no row names is logged.
void OpenFailed(int err)
{
    // Four errnos get codes of their own and no log line; any other errno is logged and then
    // recorded as SLIB_ERR_OPEN. OpenFileSet reads VAKO_ERR_BDB_ACCESS (EACCES) as a file it must
    // not replace.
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

// Ok: the value was read. Absent: VAKOBDbGet recorded SLIB_ERR_NOT_FOUND. Malformed: the record is
// not 4 bytes. Failed: no handle, or a read error. VAKOBDbDomainIsNeedToRebuild handles Absent and
// Malformed one way and Failed another.
enum class Word { Ok, Absent, Malformed, Failed };

// A reserved 32-bit value: exactly 4 bytes in this processor's byte order.
Word ReadWord(VAKOBDB *bdb, const void *key, int cbKey, int32_t *pValue, const char *src)
{
    // A missing handle is recorded under the calling operation's src rather than under kSrcGet.
    if (!bdb) {
        BDB_ERR(src, SLIB_ERR_BAD_PARAMETER);
        return Word::Failed;
    }
    void *p = nullptr;
    int cb = 0;
    // p starts NULL, so VAKOBDbGet allocates it. owner frees it on every return, including when
    // the read fails.
    int r = VAKOBDbGet(bdb, key, cbKey, &p, &cb);
    slib::HeapPtr<void> owner(p);
    if (r != 0)
        return SLIBErrorGet() == SLIB_ERR_NOT_FOUND ? Word::Absent : Word::Failed;
    // For example, an 8-byte record under a reserved key is logged and recorded as
    // VAKO_ERR_BDB_GET. The caller gets Malformed, not Failed.
    if (cb != kWordSize) {
        syslog(LOG_ERR, "%s:%d reserved record [%.*s] holds %d bytes, not %d.", src, __LINE__, cbKey,
               static_cast<const char *>(key), cb, kWordSize);
        BDB_ERR(src, VAKO_ERR_BDB_GET);
        return Word::Malformed;
    }
    // The bytes are copied as stored, in this processor's order, so a file written on a machine
    // with the other byte order reads back as a different number.
    memcpy(pValue, p, kWordSize);
    return Word::Ok;
}

// The 4 stored bytes of a reserved time into the caller's buffer.
int GetWordBytes(VAKOBDB *bdb, const char *key, int cbKey, void **ppValue, const char *src)
{
    // If *ppValue is not NULL it must already hold at least 4 bytes. If it is NULL, a 4-byte block
    // is malloc'd here and belongs to the caller, who frees it, for instance with VAKOBDbDataFree.
    if (!bdb || !ppValue) {
        BDB_ERR(src, SLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    int32_t v;
    if (ReadWord(bdb, key, cbKey, &v, src) != Word::Ok)
        return -1;
    // A buffer is allocated only after the read succeeds, so an absent or failed record never
    // leaves a new allocation behind.
    if (!*ppValue) {
        *ppValue = malloc(kWordSize);
        if (!*ppValue) {
            BDB_ERR(src, SLIB_ERR_OUT_OF_MEMORY);
            return -1;
        }
    }
    memcpy(*ppValue, &v, kWordSize);
    return 0;
}

// Stores a reserved word; a missing handle is the calling operation's failure.
int SetWord(VAKOBDB *bdb, const char *key, int cbKey, int32_t value, const char *src)
{
    // The handle is checked here so that a missing one is recorded under this operation's src
    // rather than under kSrcSet.
    if (!bdb) {
        BDB_ERR(src, SLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    // The callers cast their time_t or flag to int32_t first, so only the low 32 bits are stored.
    return VAKOBDbWordSet(bdb, key, cbKey, value);
}

} // namespace

extern "C" {

// The file gets VAKO_BDB_MODE when it is created. bDup 1 asks for a B-tree that allows duplicate
// keys; OpenDb does all the checking and opening.
VAKOBDB *VAKOBDbOpen(const char *path, int oflags, int bDup)
{
    return slib::Guarded(kSrcOpen, static_cast<VAKOBDB *>(nullptr),
                         [&] { return keydb_internal::OpenDb(path, oflags, bDup, VAKO_BDB_MODE); });
}

// The handle is freed, and 0 returned, even when the store's close fails: that failure is only
// logged, and recorded for EROFS, EIO, EINTR and ENOSPC. The handle must never be used again,
// whatever happened.
int VAKOBDbClose(VAKOBDB *bdb)
{
    if (!bdb) {
        BDB_ERR(kSrcClose, SLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    // A handle whose store is already gone is just freed.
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

// On success *ppData is grown (or allocated, if NULL) to at least the record's size, *pcbData is
// set to that size, and the buffer stays the caller's. A zero-length record fails with
// SLIB_ERR_BAD_PARAMETER, because VAKOCheckAndRealloc refuses a size of 0.
int VAKOBDbGet(VAKOBDB *bdb, const void *key, int cbKey, void **ppData, int *pcbData)
{
    if (!bdb || !bdb->db || !key || cbKey <= 0 || !ppData || !pcbData) {
        BDB_ERR(kSrcGet, SLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    DBT k = Dbt(key, cbKey), v = Dbt(nullptr, 0);
    int r = bdb->db->get(bdb->db, &k, &v, 0);
    // An absent key records SLIB_ERR_NOT_FOUND with no log line. ReadWord, IsHeld, Find, ReadValue
    // and FreeId test for exactly this code to tell "absent" from "failed".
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
    // The store's record lives in the store's own memory, valid only until its next call, so it is
    // copied out at once.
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
    // Keys not starting with '#' go to PutUnique as they are, with no delete first; how a key
    // already present is treated is left to the store and the file's duplicate setting.
    return keydb_internal::PutUnique(bdb, key, cbKey, data, cbData);
}

// Every record of the key is removed. A key that is not there gives -1 with SLIB_ERR_NOT_FOUND
// recorded, so callers that only want the key gone must accept that code.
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

// Only the range is checked here. The type takes effect at the next VAKOBDbCursorGet, and stays
// until it is set again or a walk changes it.
int VAKOBDbCursorSetType(VAKOBDB *bdb, int type)
{
    if (!bdb || type < VAKO_BDB_CURSOR_SET || type > VAKO_BDB_CURSOR_PREV) {
        BDB_ERR(kSrcCursorSetType, SLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    bdb->cursorType = type;
    return 0;
}

// For the SET type, *ppKey and *pcbKey carry the search key in and are overwritten with the key
// found. For every type, both buffers are reused and only grown across calls, so one pair can
// serve a whole walk.
int VAKOBDbCursorGet(VAKOBDB *bdb, int bSkipSpecial, void **ppKey, int *pcbKey, void **ppData, int *pcbData)
{
    if (!bdb || !bdb->db || bdb->cursorType < VAKO_BDB_CURSOR_SET || bdb->cursorType > VAKO_BDB_CURSOR_PREV || !ppKey ||
        !pcbKey || !ppData || !pcbData) {
        BDB_ERR(kSrcCursorGet, SLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    for (;;) {
        DBT k = Dbt(nullptr, 0), v = Dbt(nullptr, 0);
        // A positioned read in a B-tree lands on the smallest key at or after the one given; a
        // NULL or empty key is handed over with size 0.
        if (bdb->cursorType == VAKO_BDB_CURSOR_SET)
            k = Dbt(*ppKey, *ppKey && *pcbKey > 0 ? *pcbKey : 0);
        // kSeqFlag is indexed by the type itself, so the types VAKO_BDB_CURSOR_SET through
        // VAKO_BDB_CURSOR_PREV must be the values 1 to 5.
        int r = bdb->db->seq(bdb->db, &k, &v, kSeqFlag[bdb->cursorType]);
        if (r == -1) {
            int err = errno;
            syslog(LOG_ERR, "%s:%d errno=%d/%m, db->seq failed.", kSrcCursorGet, __LINE__, err);
            BDB_ERR(kSrcCursorGet, GetCode(err));
            return -1;
        }
        // The end of the walk records SLIB_ERR_END_OF_ENUM; LargestIdKey reads this code as "the
        // file holds no id".
        if (r == 1) {
            BDB_ERR(kSrcCursorGet, SLIB_ERR_END_OF_ENUM);
            return -1;
        }
        // Any other status reads again with the same flag.
        if (r != 0)
            continue;
        // Keys that begin with '#' are reserved records, such as the held keys and the list
        // sections written in this file. The test is made on the store's key before the copy.
        bool special = k.size > 0 && *static_cast<const char *>(k.data) == '#';
        if (VAKOBDbDbtCopyout(&k, ppKey, pcbKey) != 0 || VAKOBDbDbtCopyout(&v, ppData, pcbData) != 0)
            return -1;
        // Only a bSkipSpecial of exactly 1 skips. A skipped record is still copied into the
        // buffers, and the next turn overwrites it. The changed cursor type outlasts this call: a
        // walk started with FIRST is left on NEXT.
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

// The DBT's bytes are copied into the caller's buffer, which is grown only when it is too small.
// *pcbBuf then holds the record's size, which can be less than the block really allocated.
int VAKOBDbDbtCopyout(const DBT *dbt, void **ppBuf, int *pcbBuf)
{
    if (!dbt || !ppBuf || !pcbBuf || dbt->size > static_cast<size_t>(INT_MAX) || (dbt->size > 0 && !dbt->data)) {
        BDB_ERR(kSrcCopyout, SLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    int size = static_cast<int>(dbt->size);
    // A zero-size DBT fails here, because VAKOCheckAndRealloc refuses a need of 0.
    if (VAKOCheckAndRealloc(ppBuf, pcbBuf, size) != 0) {
        syslog(LOG_ERR, "%s:%d VAKOCheckAndRealloc failed. vakoerr=0x%04X", kSrcCopyout, __LINE__, SLIBErrorGet());
        return -1;
    }
    memcpy(*ppBuf, dbt->data, dbt->size);
    *pcbBuf = size;
    return 0;
}

// Only the pointer and size are stored: data may be NULL, and it is not copied.
int VAKOBDbDbtSet(DBT *dbt, const void *data, int size)
{
    if (!dbt || size < 0) {
        BDB_ERR(kSrcDbtSet, SLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    *dbt = Dbt(data, size);
    return 0;
}

// Frees buffers that the get and copy-out functions allocated; NULL is allowed.
void VAKOBDbDataFree(void *p)
{
    if (p)
        free(p);
}

// If *ppData is NULL, a zeroed block of cbNeed bytes is made. Otherwise *pcbAlloc must be the
// block's size, and the block is grown only when that is smaller. Example: size 16, need 10
// returns 0 with the size still 16; need 32 reallocates and sets the size to 32.
int VAKOCheckAndRealloc(void **ppData, int *pcbAlloc, int cbNeed)
{
    // A block whose size is given as 0 is refused, since there is no size to compare the need
    // against.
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

// An absent record gives -1 with SLIB_ERR_NOT_FOUND, recorded by VAKOBDbGet. A record of the wrong
// size gives VAKO_ERR_BDB_GET. FreeId tells these two apart.
int VAKOBDbWordGet(VAKOBDB *bdb, const void *key, int cbKey, int32_t *pValue)
{
    if (!pValue) {
        BDB_ERR(kSrcGet, SLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    return ReadWord(bdb, key, cbKey, pValue, kSrcGet) == Word::Ok ? 0 : -1;
}

// The value's four native-order bytes are stored. Keys starting with '#' are replaced rather than
// duplicated, because of VAKOBDbSet.
int VAKOBDbWordSet(VAKOBDB *bdb, const void *key, int cbKey, int32_t value)
{
    unsigned char bytes[kWordSize];
    memcpy(bytes, &value, kWordSize);
    return VAKOBDbSet(bdb, key, cbKey, bytes, kWordSize);
}

// time_t is cut to 32 bits; VAKOBDbIsNeedToRebuild compares in the same width.
int VAKOBDbConfSyncTimeSet(VAKOBDB *bdb, time_t t)
{
    return SetWord(bdb, SZK_BDB_SYNC_TIME, CB_BDB_SYNC_TIME, static_cast<int32_t>(t), kSrcSyncTimeSet);
}

int VAKOBDbConfSyncTimeGet(VAKOBDB *bdb, void **ppValue)
{
    return GetWordBytes(bdb, SZK_BDB_SYNC_TIME, CB_BDB_SYNC_TIME, ppValue, kSrcSyncTimeGet);
}

// Returns 1 when the stored stamp differs from the low 32 bits of mtime, 0 when they match, and -1
// when no 4-byte stamp can be read, including when there is no stamp at all. Callers must handle
// -1 apart from "no rebuild".
int VAKOBDbIsNeedToRebuild(VAKOBDB *bdb, time_t mtime)
{
    int32_t stored;
    if (ReadWord(bdb, SZK_BDB_SYNC_TIME, CB_BDB_SYNC_TIME, &stored, kSrcIsNeedToRebuild) != Word::Ok)
        return -1;
    return static_cast<uint32_t>(stored) != static_cast<uint32_t>(mtime) ? 1 : 0;
}

// OpenFileSet stores 1 in a file it is about to unlink and 0 in each file it makes, so a process
// still holding the old file can see that it should reopen.
int VAKOBDbDeprecatedSet(VAKOBDB *bdb, int flag)
{
    return SetWord(bdb, SZK_BDB_DEPRECATED, CB_BDB_DEPRECATED, flag, kSrcDeprecatedSet);
}

// Gives the stored flag itself, or -1 when no 4-byte record can be read.
int VAKOBDbDeprecatedGet(VAKOBDB *bdb)
{
    int32_t flag;
    return ReadWord(bdb, SZK_BDB_DEPRECATED, CB_BDB_DEPRECATED, &flag, kSrcDeprecatedGet) == Word::Ok ? flag : -1;
}

// Stamps the current time, cut to 32 bits; VAKOBDbDomainIsNeedToRebuild measures the age from this
// stamp.
int VAKOBDbDomainExpireTimeSet(VAKOBDB *bdb)
{
    return SetWord(bdb, SZK_BDB_EXPIRE_TIME, CB_BDB_EXPIRE_TIME, static_cast<int32_t>(time(nullptr)),
                   kSrcExpireTimeSet) == 0
               ? 0
               : -1;
}

int VAKOBDbDomainExpireTimeGet(VAKOBDB *bdb, void **ppValue)
{
    return GetWordBytes(bdb, SZK_BDB_EXPIRE_TIME, CB_BDB_EXPIRE_TIME, ppValue, kSrcExpireTimeGet);
}

// The current time is read first. A missing handle or a failed read gives 0, meaning no rebuild; a
// missing or malformed stamp gives 1.
int VAKOBDbDomainIsNeedToRebuild(VAKOBDB *bdb)
{
    time_t now = time(nullptr);
    if (!bdb) {
        BDB_ERR(kSrcDomainRebuild, SLIB_ERR_BAD_PARAMETER);
        return 0;
    }
    int32_t stamp;
    switch (ReadWord(bdb, SZK_BDB_EXPIRE_TIME, CB_BDB_EXPIRE_TIME, &stamp, kSrcDomainRebuild)) {
    // Example: stamp 1000 and now 1000 + VAKO_BDB_DOMAIN_STALE_SEC give 1. A stamp 5 seconds ahead
    // wraps to 2^32 - 5, which is also 1.
    case Word::Ok:
        // Unsigned: a stamp from the future is stale too.
        return static_cast<uint32_t>(now) - static_cast<uint32_t>(stamp) >= VAKO_BDB_DOMAIN_STALE_SEC ? 1 : 0;
    case Word::Absent:
    case Word::Malformed:
        return 1;
    case Word::Failed:
        break;
    }
    return 0;
}

// cb must equal the list's own cbSize. The whole block is copied, because its contents are offsets
// from the block's start; the returned block is malloc'd and the caller frees it.
void *VAKOListDBPack(PSLIBSZLIST list, int cb)
{
    if (!list || cb <= 0 || cb != list->cbSize) {
        BDB_ERR(kSrcPack, SLIB_ERR_BAD_PARAMETER);
        return nullptr;
    }
    void *value = malloc(static_cast<size_t>(cb));
    if (!value) {
        BDB_ERR(kSrcPack, SLIB_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    // The list keeps its top, empty string and items as offsets from its
    // start, in this processor's byte order: the block is the value.
    memcpy(value, list, static_cast<size_t>(cb));
    return value;
}

// The value is copied into a new malloc'd block before it is checked, so the stored bytes are
// never used in place.
PSLIBSZLIST VAKOListDBUnpack(const void *value, int cb)
{
    if (!value || cb <= 0) {
        BDB_ERR(kSrcUnpack, SLIB_ERR_BAD_PARAMETER);
        return nullptr;
    }
    slib::HeapPtr<SLIBSZLIST> list(static_cast<PSLIBSZLIST>(malloc(static_cast<size_t>(cb))));
    if (!list) {
        BDB_ERR(kSrcUnpack, SLIB_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    memcpy(list.get(), value, static_cast<size_t>(cb));
    // The cache files are writable by everyone: every size and offset must
    // lie inside the value before the list is used.
    if (!SLIBSzListCheck(list.get(), cb)) {
        syslog(LOG_ERR, "%s:%d list-db value of %d bytes is not a sound list.", kSrcUnpack, __LINE__, cb);
        BDB_ERR(kSrcUnpack, SLIB_ERR_BAD_PARAMETER);
        return nullptr;
    }
    return list.release();
}

// The key is '#', then the section with ASCII a-z upper-cased and other bytes left as they are,
// then the NUL. Example: "users" gives "#USERS\0", with cbKey 5 + 2 = 7. Because of the '#',
// VAKOBDbSet replaces any earlier list of the section, and walks that skip reserved keys pass over
// it.
int VAKOListDBSet(VAKOBDB *bdb, const char *section, PSLIBSZLIST list)
{
    if (!bdb || !section || !list) {
        BDB_ERR(kSrcListSet, SLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    size_t len = strlen(section);
    slib::HeapPtr<char> key(static_cast<char *>(malloc(len + 2)));
    if (!key) {
        BDB_ERR(kSrcListSet, SLIB_ERR_OUT_OF_MEMORY);
        return -1;
    }
    key.get()[0] = '#';
    // The loop runs to len inclusive, so the NUL is copied too.
    for (size_t i = 0; i <= len; i++) {
        char ch = section[i];
        key.get()[i + 1] = ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
    }
    int cbKey = static_cast<int>(len) + 2;
    // The packed copy is owned by value and freed on every return.
    slib::HeapPtr<void> value(VAKOListDBPack(list, list->cbSize));
    if (!value) {
        syslog(LOG_ERR, "%s (%d): errno=%d, VAKOListDBPack() failed, section[%s]\n", kSrcListSet, __LINE__,
               SLIBErrorGet(), section);
        return -1;
    }
    if (VAKOBDbSet(bdb, key.get(), cbKey, value.get(), list->cbSize) != 0) {
        syslog(LOG_ERR, "%s (%d): errno=%d, VAKOBDbSet() failed, section[%s]\n", kSrcListSet, __LINE__, SLIBErrorGet(),
               section);
        return -1;
    }
    return 0;
}

} // extern "C"

namespace keydb_internal {

using slib::LineReader;

// Writes with flags 0. A positive status from put is also treated as failure, but no code is
// recorded for it.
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
    // A name that OpenTrusted refused is already reported, so only other failures are turned into
    // codes from errno.
    if (!checked.ok() || fstat(checked.get(), &want) != 0) {
        if (!refused)
            OpenFailed(errno);
        return nullptr;
    }
    BTREEINFO info;
    memset(&info, 0, sizeof info);
    // Duplicate keys are allowed only when bDup is exactly 1; otherwise the store's default B-tree
    // settings are used.
    info.flags = R_DUP;
    // The store opens by name: the file checked is the one it must find.
    // Nobody but its owner (this account, or root) can unlink or rename a
    // file of theirs in the sticky /tmp. An empty file just made is the
    // store's to lay out (told so, it does not first complain of its
    // format).
    bdb->db = dbopen(path, (oflags & ~O_EXCL) | (made ? O_TRUNC : 0), mode, DB_BTREE, bDup == 1 ? &info : nullptr);
    // The errno is kept before unlink can change it.
    if (!bdb->db) {
        const int err = errno;
        // No empty file of ours is left behind.
        if (made)
            unlink(path);
        OpenFailed(err);
        return nullptr;
    }
    struct stat got;
    // The store's descriptor must be the same device and inode as the descriptor that was checked.
    // If not, the name was swapped between the check and dbopen, and the store is closed and
    // refused.
    if (fstat(bdb->db->fd(bdb->db), &got) != 0 || got.st_dev != want.st_dev || got.st_ino != want.st_ino) {
        syslog(LOG_ERR, "%s:%d [%s] was replaced while it was opened: refused", kSrcOpen, __LINE__, path);
        // The close result is not looked at; the handle itself is freed by bdb's owner on return.
        bdb->db->close(bdb->db);
        BDB_ERR(kSrcOpen, SLIB_ERR_OPEN);
        return nullptr;
    }
    // New handles start with NEXT, so a walk begun without setting a type goes forward.
    bdb->cursorType = VAKO_BDB_CURSOR_NEXT;
    return bdb.release();
}

// Returns the length of the upper-cased name. Example: "alice" with cb 32 gives "ALICE" and 5 on
// the fast path. A name with any byte of 0x80 or above, one with no room for its NUL, an
// unreadable locale, or a tr, az or lt locale all go to SLIBUnicodeUTF8StrUpper, and its result is
// returned as it is.
int UpperText(const char *name, char *key, int cb)
{
    // A name of plain ASCII, the everyday one, upper-cases to A-Z and
    // nothing else in every locale but those with a dotted capital I: done
    // here, without the three conversions of the upper-caser.
    size_t n = 0;
    while (name && name[n] && static_cast<unsigned char>(name[n]) < 0x80)
        n++;
    const char *locale;
    if (!name || name[n] || cb <= 0 || n >= static_cast<size_t>(cb) || SLIBUnicodeGetLocale(0, &locale) < 0 ||
        strncmp(locale, "tr", 2) == 0 || strncmp(locale, "az", 2) == 0 || strncmp(locale, "lt", 2) == 0)
        return SLIBUnicodeUTF8StrUpper(name, key, cb);
    // The loop runs to n inclusive, so the NUL is copied as well.
    for (size_t i = 0; i <= n; i++)
        key[i] = name[i] >= 'a' && name[i] <= 'z' ? static_cast<char>(name[i] - 'a' + 'A') : name[i];
    return static_cast<int>(n);
}

// A result of cb or more leaves no room for the NUL; the key is emptied and kKeyTooLong returned
// instead. Negative results from the upper-caser pass through with its error code.
int UpperKey(const char *name, char *key, int cb)
{
    int n = UpperText(name, key, cb);
    if (n < 0)
        return -1;
    if (n >= cb) {
        if (cb > 0)
            *key = '\0';
        return kKeyTooLong;
    }
    return n;
}

// A code is recorded only for a key that is too long; other failures keep the upper-caser's code.
// message must take src, the line number and the name, in that order.
int UpperKeyLogged(const char *src, const char *name, char *key, int cb, int tooLongCode, const char *message)
{
    int n = UpperKey(name, key, cb);
    if (n >= 0)
        return n;
    if (n == kKeyTooLong)
        SLIBErrorSetEx(tooLongCode, src, __LINE__);
    syslog(LOG_ERR, message, src, __LINE__, name);
    return -1;
}

// fields is replaced only on success. The list is released to a raw pointer and taken back
// afterwards, because SLIBStrSep takes it by address and the pointer it leaves is the one to free.
int Split(const char *text, const char *delims, std::vector<std::string> &fields, const char *src)
{
    using ListPtr = slib::OwnedPtr<SLIBSZLIST, SLIBSzListFree>;
    ListPtr list(PslSLIBSzListAlloc(512));
    if (!list) {
        if (src)
            BDB_ERR(src, SLIB_ERR_OUT_OF_MEMORY);
        else
            SLIB_ERR(SLIB_ERR_OUT_OF_MEMORY);
        return -1;
    }
    PSLIBSZLIST raw = list.release();
    int n = SLIBStrSep(text, delims, &raw);
    list.reset(raw);
    if (n < 0)
        return -1;
    fields.clear();
    fields.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        fields.emplace_back(SLIBSzListGet(list.get(), i));
    return 0;
}

// The id file's last record in key order, passing over '#' keys, gives the largest id. A file with
// no such record gives 0. The key goes through atoi, so a key with no leading digits counts as 0.
int LargestIdKey(VAKOBDB *pIdDb, int *pId, const char *src)
{
    if (VAKOBDbCursorSetType(pIdDb, VAKO_BDB_CURSOR_LAST) != 0) {
        if (src)
            BDB_ERR(src, 0x8000);
        return -1;
    }
    Buf key, value;
    int r = VAKOBDbCursorGet(pIdDb, 1, &key.p, &key.cb, &value.p, &value.cb);
    // The cursor goes back to NEXT whatever the read returned, so later walks start as usual.
    VAKOBDbCursorSetType(pIdDb, VAKO_BDB_CURSOR_NEXT);
    if (r != 0) {
        if (SLIBErrorGet() == SLIB_ERR_END_OF_ENUM) {
            *pId = 0;
            return 0;
        }
        // With src NULL, the cursor read's own code is left in place; FreeId relies on this.
        if (src)
            BDB_ERR(src, VAKO_ERR_BDB_GET);
        return -1;
    }
    *pId = atoi(Stored(key).c_str());
    return 0;
}

// Records failures under this source file's name.
int LargestIdKey(VAKOBDB *pIdDb, int *pId) { return LargestIdKey(pIdDb, pId, __FILE_NAME__); }

// Looks for the first line holding "#$marker$N$". Example: marker "uid" and the line "#$uid$1027$"
// give 1027. If N lies in [first, last], it becomes the current id; otherwise the largest id key
// does. The result is stored as a word under curKey.
int LastIdBuild(VAKOBDB *pIdDb, const char *textFile, const char *marker, int first, int last, const char *curKey,
                int cbCurKey, const char *src)
{
    LineReader in(textFile);
    if (!in.ok()) {
        BDB_ERR(src, SLIB_ERR_OPEN);
        return -1;
    }
    const std::string head = std::string("#$") + marker + "$";
    long taken = 0;
    while (char *line = in.Next()) {
        const char *hash = strchr(line, '#');
        if (!hash || strncmp(hash, head.c_str(), head.size()) != 0)
            continue;
        char *end;
        // A marker line whose number is not followed by '$' leaves its number in taken and the
        // scan goes on; a later marker line overwrites it.
        taken = strtol(hash + head.size(), &end, 10);
        if (*end == '$')
            break;
    }
    int value;
    if (taken >= first && taken <= last)
        value = static_cast<int>(taken);
    else if (LargestIdKey(pIdDb, &value, src) != 0)
        return -1;
    if (VAKOBDbWordSet(pIdDb, curKey, cbCurKey, value) != 0) {
        BDB_ERR(src, VAKO_ERR_BDB_PUT);
        return -1;
    }
    return 0;
}

// True when the text from the first '#' onwards starts with "#$marker$", the head that LastIdBuild
// looks for.
bool MarkerLine(std::string_view content, const char *marker)
{
    size_t hash = content.find('#');
    return hash != std::string_view::npos && content.substr(hash).starts_with(std::string("#$") + marker + "$");
}

// Example: marker "uid" and id 1027 give "#$uid$1027$", a line that LastIdBuild reads back.
std::string MarkerLineOf(const char *marker, int32_t id)
{
    return std::string("#$") + marker + "$" + std::to_string(id) + "$";
}

// Starts one past the current id and walks the range once, wrapping at last. It returns the first
// id that has no record and is not held. Example: first 1000, last 1005, current 1005 gives a
// start of 1006, which lies outside the range, so the search starts at 1000.
int FreeId(VAKOBDB *pIdDb, const char *curKey, int cbCurKey, int first, int last, int noneCode, const char *src)
{
    int32_t current;
    int64_t start;
    if (VAKOBDbWordGet(pIdDb, curKey, cbCurKey, &current) == 0) {
        // The stored current id is widened before the +1, so a current of INT32_MAX gives a start
        // past the range, not a negative one.
        start = static_cast<int64_t>(current) + 1;
    } else if (SLIBErrorGet() == SLIB_ERR_NOT_FOUND) {
        int largest;
        // The read's own code tells why.
        if (LargestIdKey(pIdDb, &largest, nullptr) != 0)
            return -1;
        start = static_cast<int64_t>(largest) + 1;
    } else {
        BDB_ERR(src, VAKO_ERR_BDB_GET);
        return -1;
    }
    // A start outside [first, last] goes back to first.
    if (start < first || start > last)
        start = first;
    int candidate = static_cast<int>(start);
    Buf value;
    do {
        char key[kIdKeySize];
        if (VAKOBDbGet(pIdDb, key, IdKey(candidate, key), &value.p, &value.cb) != 0) {
            // Only an absent record is a free id; a failed read is no answer.
            if (SLIBErrorGet() != SLIB_ERR_NOT_FOUND)
                return -1;
            // An id that a kept line of the text file holds is no free one.
            int held = IsHeld(pIdDb, key);
            if (held != 1)
                return held == 0 ? candidate : -1;
        }
        // The walk wraps from last to first and stops when it comes back to start, so each id is
        // asked about once.
        candidate = candidate == last ? first : candidate + 1;
    } while (candidate != start);
    // Every id in the range is taken or held: the caller's noneCode is recorded.
    BDB_ERR(src, noneCode);
    return -1;
}

// Accepts what slib::DecimalU32 accepts, then casts it to int.
bool ParseId(std::string_view field, int *pId)
{
    uint32_t id;
    if (!slib::DecimalU32(field, &id))
        return false;
    *pId = static_cast<int>(id);
    return true;
}

std::vector<std::string_view> Fields(std::string_view line) { return slib::ColonFields(line); }

// LogKept compares by address, so Unreadable must hand back this very array and never a copy of
// its text.
const char kComment[] = "is a comment";

// Empty lines and lines starting with '#' count as comments; a line holding a NUL is unreadable;
// nullptr means the line may be parsed.
const char *Unreadable(std::string_view content)
{
    if (content.empty() || content[0] == '#')
        return kComment;
    return content.find('\0') == std::string_view::npos ? nullptr : "holds a NUL byte";
}

// Names are compared upper-cased, so "Alice" after "alice" counts as a repeat. Returns 1 with key
// set, 0 with why set, or -1 when upper-casing fails for any reason but SLIB_ERR_UNICODE. seen_
// keeps every key claimed earlier through this object.
int Names::Claim(std::string_view name, std::string &key, const char **why)
{
    if (name.empty()) {
        *why = "has no name";
        return 0;
    }
    std::vector<char> upper(static_cast<size_t>(cbKey_));
    int n = UpperKey(std::string(name).c_str(), upper.data(), cbKey_);
    if (n == kKeyTooLong) {
        *why = "has a name too long for a key";
        return 0;
    }
    if (n < 0) {
        if (SLIBErrorGet() != SLIB_ERR_UNICODE)
            return -1;
        *why = "has a name that is not UTF-8 text";
        return 0;
    }
    key.assign(upper.data(), static_cast<size_t>(n));
    if (!seen_.insert(key).second) {
        *why = "repeats the name of an earlier line";
        return 0;
    }
    return 1;
}

// Compared by address in LogKept, which logs a line rejected with this reason through the reader's
// own formatError text.
const char kFormatError[] = "format error";

// The checks run in order: readable, enough fields and a separator, not too many fields, the id,
// the shape's own check, and last the name. The name is the text before the first shape_.sep.
// Example, with ':' as the separator: "alice:x:1027:..." gives the name alice and the id 1027.
int KeyedLines::Take(std::string_view content, std::string &key, int *pId, const char **why)
{
    if ((*why = Unreadable(content)))
        return 0;
    std::vector<std::string_view> f = Fields(content);
    size_t at = content.find(shape_.sep);
    if (f.size() < shape_.minFields || at == std::string_view::npos) {
        *why = kFormatError;
        return 0;
    }
    if (shape_.maxFields && f.size() > shape_.maxFields) {
        *why = "has more fields than its format";
        return 0;
    }
    int id = 0;
    // The id is the third field, so a shape with idWhy set relies on minFields covering it.
    if (shape_.idWhy && !ParseId(f[2], &id)) {
        *why = shape_.idWhy;
        return 0;
    }
    if (shape_.check && (*why = shape_.check(f)))
        return 0;
    if (pId)
        *pId = id;
    return names_.Claim(content.substr(0, at), key, why);
}

// The lambda holds its own copy of this object, seen names included. Being mutable, it claims each
// name into that copy, so repeats are found across the calls of one rule but not against the
// original.
std::function<int(std::string_view, std::string &)> KeyedLines::Rule() const
{
    return [self = *this](std::string_view content, std::string &key) mutable {
        const char *why;
        return self.Take(content, key, nullptr, &why);
    };
}

namespace {

// A line that a build keeps, in the log unless a comment.
void LogKept(const LinesRead &r, int lineNo, std::string_view content, const char *why)
{
    // Of a line that is no record, the log shows its start.
    constexpr size_t kLogged = 80;
    // Comment lines are kept without a log line.
    if (why == kComment)
        return;
    if (why == kFormatError)
        syslog(LOG_ERR, r.formatError, r.src, __LINE__, r.file, static_cast<int>(content.size()), content.data());
    else
        syslog(LOG_ERR, "%s:%d %s line %d %s, kept as it stands: %.*s", r.src, __LINE__, r.file, lineNo, why,
               static_cast<int>(std::min(content.size(), kLogged)), content.data());
}

} // namespace

// Each accepted line goes to taken with its key and id. Each rejected line is logged and goes to
// kept, if kept is set. A non-zero result from either callback, a failed upper-casing, or a read
// error gives -1; the lines handed over before that stay handed over.
int ReadLines(const LinesRead &r, const std::function<int(std::string_view, const std::string &, int)> &taken,
              const std::function<int(std::string_view)> &kept)
{
    LineReader in(r.file, r.src);
    if (!in.ok())
        return -1;
    // One rule serves the whole file, so a name repeated on a later line is rejected and kept.
    KeyedLines rule(r.shape);
    for (int lineNo = 1; in.Next(); lineNo++) {
        std::string_view content = in.content();
        std::string key;
        int id = 0;
        const char *why;
        int took = rule.Take(content, key, &id, &why);
        if (took < 0) {
            syslog(LOG_ERR, "%s:%d SLIBUnicodeUTF8StrUpper failed [%.*s]", r.src, __LINE__,
                   static_cast<int>(content.size()), content.data());
            return -1;
        }
        if (took == 0)
            LogKept(r, lineNo, content, why);
        if (took == 0 ? kept && kept(content) != 0 : taken(content, key, id) != 0)
            return -1;
    }
    // Next stopping is not enough: only AtEnd tells a finished file from a failed read.
    if (!in.AtEnd()) {
        syslog(LOG_ERR, r.endFailed, r.src, __LINE__, errno);
        BDB_ERR(r.src, SLIB_ERR_READ);
        return -1;
    }
    return 0;
}

// Reserves the name and the id of a line that is kept but not loaded, so FreeId and name lookups
// do not hand them out again. The name is held only when the line has at least 2 fields, is not
// empty, has no NUL and upper-cases. The id is held only when there are more than 3 fields and the
// third is decimal. A name that is too long or not UTF-8 is simply not held.
int HoldLine(VAKOBDB *nameDb, VAKOBDB *idDb, std::string_view content, int cbKey)
{
    if (content.empty() || content[0] == '#')
        return 0;
    std::vector<std::string_view> f = Fields(content);
    std::string_view name = f[0];
    if (f.size() > 1 && !name.empty() && name.find('\0') == std::string_view::npos) {
        std::vector<char> upper(static_cast<size_t>(cbKey));
        int n = UpperKey(std::string(name).c_str(), upper.data(), cbKey);
        if (n < 0 && n != kKeyTooLong && SLIBErrorGet() != SLIB_ERR_UNICODE)
            return -1;
        if (n > 0 && Hold(nameDb, std::string_view(upper.data(), static_cast<size_t>(n))) != 0)
            return -1;
    }
    int id;
    if (f.size() > 3 && ParseId(f[2], &id)) {
        char key[kIdKeySize];
        IdKey(id, key);
        if (Hold(idDb, key) != 0)
            return -1;
    }
    return 0;
}

namespace {

// The reserved key of a held name or id, with its NUL.
std::string HeldKey(std::string_view key) { return std::string(kHeldPrefix).append(key); }

} // namespace

// Stores "1" under kHeldPrefix plus the key, with its NUL. The '#' start keeps the record single
// in VAKOBDbSet and lets walks skip it.
int Hold(VAKOBDB *bdb, std::string_view key)
{
    std::string held = HeldKey(key);
    return Put(bdb, held.c_str(), static_cast<int>(held.size()) + 1, "1");
}

// 1 held, 0 not held, -1 when the read fails for any reason but absence.
int IsHeld(VAKOBDB *bdb, std::string_view key)
{
    std::string held = HeldKey(key);
    Buf value;
    if (VAKOBDbGet(bdb, held.c_str(), static_cast<int>(held.size()) + 1, &value.p, &value.cb) == 0)
        return 1;
    return SLIBErrorGet() == SLIB_ERR_NOT_FOUND ? 0 : -1;
}

// The key is looked up with its NUL. The result is 1 found, 0 absent, -1 failed. *pWhole is true
// when the text taken is exactly one byte shorter than the record, as with a value stored with a
// single NUL at its end.
int ReadValue(VAKOBDB *bdb, const std::string &key, std::string &value, bool *pWhole)
{
    Buf v;
    if (VAKOBDbGet(bdb, key.c_str(), static_cast<int>(key.size()) + 1, &v.p, &v.cb) != 0)
        return SLIBErrorGet() == SLIB_ERR_NOT_FOUND ? 0 : -1;
    value = Stored(v);
    *pWhole = value.size() + 1 == static_cast<size_t>(v.cb);
    return 1;
}

// Example: "alice:x:..." is keyed by "ALICE". key must equal exactly the upper-cased text before
// the first colon. A line with no colon, or a name that fails to upper-case, gives false.
bool KeyedBy(const std::string &line, const std::string &key, int cbKey)
{
    size_t colon = line.find(':');
    if (colon == std::string::npos)
        return false;
    std::vector<char> upper(static_cast<size_t>(cbKey));
    int n = UpperKey(line.substr(0, colon).c_str(), upper.data(), cbKey);
    return n >= 0 && key.compare(0, std::string::npos, upper.data(), static_cast<size_t>(n)) == 0;
}

// Every line is kept byte for byte. Lines that keyOf accepts get their key and an index entry;
// emplace keeps the first line of a key it sees twice. A -1 from keyOf stops the read, with the
// lines read so far left in place.
bool TextFile::Read(const char *path, const Rule &keyOf, const char *src)
{
    lines_.clear();
    index_.clear();
    LineReader in(path);
    if (!in.ok()) {
        // A file that is not there holds no line to keep.
        if (errno == ENOENT)
            return true;
        syslog(LOG_ERR, "%s:%d fopen(%s) failed. errno=%d/%m", src, __LINE__, path, errno);
        BDB_ERR(src, SLIB_ERR_OPEN);
        return false;
    }
    while (in.Next()) {
        // view() is the raw line as read, end of line included, while keyOf is given content();
        // Write rebuilds from the raw text.
        Line line{std::string(in.view()), {}};
        int taken = keyOf(in.content(), line.key);
        if (taken < 0)
            return false;
        if (taken == 0)
            line.key.clear();
        else
            index_.emplace(line.key, lines_.size());
        lines_.push_back(std::move(line));
    }
    if (!in.AtEnd()) {
        syslog(LOG_ERR, "%s:%d read %s failed. errno=%d/%m", src, __LINE__, path, errno);
        BDB_ERR(src, SLIB_ERR_READ);
        return false;
    }
    return true;
}

// Records are written where their old lines stood, each followed by the lines that followed it. A
// record with no line is written right after the followers of the record before it. lookup gives 1
// with rec filled, 0 when the cache no longer has the key, or -1, which stops the write.
bool TextFile::Write(slib::FileReplacer &out, const std::vector<DumpRecord> &records, const Lookup &lookup) const
{
    // What follows each record (index + 1; 0 the head): the kept lines, and
    // the lines of keys that the records leave out but the cache still holds.
    struct Item {
        size_t line;
        DumpRecord rec; // key empty: the line as it stands
    };
    std::unordered_map<std::string, size_t> order;
    // Indexes run from 1, so an anchor of 0 means the lines before any record.
    for (size_t i = 0; i < records.size(); i++)
        order.emplace(records[i].key, i + 1);
    std::vector<std::vector<Item>> after(records.size() + 1);
    // SIZE_MAX marks a record with no line in the file; it is written from its value.
    std::vector<size_t> lineOf(records.size() + 1, SIZE_MAX);
    size_t anchor = 0;
    for (size_t i = 0; i < lines_.size(); i++) {
        const Line &l = lines_[i];
        if (l.key.empty()) {
            after[anchor].push_back({i, {}});
            continue;
        }
        auto it = order.find(l.key);
        if (it != order.end()) {
            anchor = it->second;
            lineOf[anchor] = i;
            continue;
        }
        DumpRecord rec;
        // A keyed line absent from records is rewritten from the cache when the cache still has
        // its key.
        int found = lookup(l.key, rec);
        if (found < 0)
            return false;
        if (found == 1) {
            rec.key = l.key;
            after[anchor].push_back({i, std::move(rec)});
        } else if (anchor < records.size() && !Holds(records[anchor].key)) {
            // The line's account or group is gone; the record that follows
            // and has no line of its own (a renamed one) takes its place.
            anchor++;
        }
    }

    // A line written as it stood may lack its last line feed: it gets one
    // only when more follows.
    bool open = false;
    // When the last chunk ended without a line feed, one is written before the next chunk, so two
    // lines never run together.
    auto put = [&](std::string_view bytes) {
        if (open && !out.Write("\n"))
            return false;
        open = !bytes.ends_with('\n');
        return out.Write(bytes);
    };
    // An old line is kept byte for byte, CRLF and a missing final line feed included, when its
    // text without the line feed and one CR equals the record's value or asBuilt. Example: raw
    // "alice:x\r\n" with the value "alice:x" is written as it stood.
    auto putRecord = [&](size_t line, const DumpRecord &rec) {
        if (line != SIZE_MAX) {
            std::string_view raw = lines_[line].raw;
            std::string_view text = raw.ends_with('\n') ? raw.substr(0, raw.size() - 1) : raw;
            if (text.ends_with('\r'))
                text.remove_suffix(1);
            if (rec.value == text || (rec.asBuilt && rec.value == *rec.asBuilt))
                return put(raw);
        }
        return put(rec.value + "\n");
    };
    auto putAfter = [&](size_t at) {
        for (const Item &item : after[at])
            if (!(item.rec.key.empty() ? put(lines_[item.line].raw) : putRecord(item.line, item.rec)))
                return false;
        return true;
    };
    // Lines before the first record come first.
    if (!putAfter(0))
        return false;
    for (size_t i = 0; i < records.size(); i++)
        if (!putRecord(lineOf[i + 1], records[i]) || !putAfter(i + 1))
            return false;
    return true;
}

namespace {

// A new empty file of mode marked current: the handle, or NULL (logged).
VAKOBDB *CreateEmpty(const char *src, const std::string &path, int bDup, mode_t mode)
{
    // This opens with O_CREAT and without O_EXCL, so OpenDb makes the file anew. The flag 0 marks
    // it as current.
    VAKOBDB *bdb = OpenDb(path.c_str(), O_RDWR | O_CREAT, bDup, mode);
    if (bdb && VAKOBDbDeprecatedSet(bdb, 0) != 0) {
        VAKOBDbClose(bdb);
        bdb = nullptr;
    }
    if (!bdb)
        syslog(LOG_ERR, "%s:%d VAKOBDbOpen [%s] failed. vakoerr=0x%04X", src, __LINE__, path.c_str(), SLIBErrorGet());
    return bdb;
}

} // namespace

// Returns 0 when every file opened as it was, and 1 after the whole set was made anew and built.
// As soon as one file has to be created, every other file is replaced too, so the set is always
// built together. Each path is the prefix plus the file's suffix.
int OpenFileSet(const char *src, const char *prefix, const std::vector<SetFile> &files,
                const std::function<int()> &build)
{
    constexpr size_t kPathSize = 4096;
    std::vector<std::string> paths;
    for (const SetFile &file : files) {
        paths.push_back(std::string(prefix) + file.suffix);
        if (paths.back().size() >= kPathSize) {
            BDB_ERR(src, SLIB_ERR_BAD_PARAMETER);
            return -1;
        }
    }
    std::vector<bool> created(files.size(), false);
    bool any = false;
    for (size_t i = 0; i < files.size(); i++) {
        VAKOBDB *&f = *files[i].handle;
        // The file is opened without O_CREAT here; creating is left to CreateEmpty.
        f = OpenDb(paths[i].c_str(), O_RDWR, files[i].bDup, files[i].mode);
        if (f)
            continue;
        // Another account's file that this one may not open is not its to
        // replace.
        if (SLIBErrorGet() == VAKO_ERR_BDB_ACCESS) {
            syslog(LOG_ERR, "%s:%d VAKOBDbOpen [%s] failed. vakoerr=0x%04X", src, __LINE__, paths[i].c_str(),
                   SLIBErrorGet());
            return -1;
        }
        f = CreateEmpty(src, paths[i], files[i].bDup, files[i].mode);
        if (!f)
            return -1;
        created[i] = any = true;
    }
    if (!any)
        return 0;
    // Holders of the old files are told to reopen.
    for (size_t i = 0; i < files.size(); i++) {
        if (created[i])
            continue;
        VAKOBDB *&f = *files[i].handle;
        // The deprecated flag is set before the close and the unlink, so a process still holding
        // the unlinked file reads it there; its result is not checked.
        VAKOBDbDeprecatedSet(f, 1);
        VAKOBDbClose(f);
        f = nullptr;
        if (unlink(paths[i].c_str()) != 0 && errno != ENOENT) {
            syslog(LOG_ERR, "%s:%d unlink(%s) failed. errno=%d/%m", src, __LINE__, paths[i].c_str(), errno);
            BDB_ERR(src, SLIB_ERR_OPEN);
            return -1;
        }
        f = CreateEmpty(src, paths[i], files[i].bDup, files[i].mode);
        if (!f)
            return -1;
    }
    // A set made anew that is not built whole goes again (for want of memory
    // too): left there, the next open would take it for the cache, a group
    // database without its groups for one, whose members would then pass
    // every deny list that names them.
    auto takeBack = [&] {
        // The build's error code is kept across the closes and unlinks, which may record codes of
        // their own, such as a close of a handle already NULL.
        slib::SavedError saved;
        for (size_t i = 0; i < files.size(); i++) {
            VAKOBDbClose(*files[i].handle);
            *files[i].handle = nullptr;
            if (unlink(paths[i].c_str()) != 0 && errno != ENOENT)
                syslog(LOG_ERR, "%s:%d unlink(%s) failed. errno=%d/%m", src, __LINE__, paths[i].c_str(), errno);
        }
        saved.Restore();
        return -1;
    };
    // build writes through the handles that the files point at.
    if (build() != 0)
        return takeBack();
    // Each file is closed, which writes it out, and opened again through OpenDb, so the handles
    // the caller keeps pass the same checks as any open.
    for (size_t i = 0; i < files.size(); i++) {
        VAKOBDB *&f = *files[i].handle;
        VAKOBDbClose(f);
        f = OpenDb(paths[i].c_str(), O_RDWR, files[i].bDup, files[i].mode);
        if (!f) {
            syslog(LOG_ERR, "%s:%d VAKOBDbOpen [%s] failed. vakoerr=0x%04X", src, __LINE__, paths[i].c_str(),
                   SLIBErrorGet());
            return takeBack();
        }
    }
    return 1;
}

// How many records were removed is dropped.
int DeleteDupRecord(VAKOBDB *bdb, const char *key, int cbKey, const std::string &value)
{
    int removed;
    return DeleteDupRecords(bdb, key, cbKey, value, &removed);
}

// A record matches when its bytes up to the first NUL equal value: a stored "abc\0" matches "abc".
// *pRemoved counts the removals, even those made before a failure.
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
        // A positioned read can land on a later key; the first key that differs ends the run. An
        // absent key ends the loop at once, with 0 removed.
        if (k.size != static_cast<size_t>(cbKey) || memcmp(k.data, key, k.size) != 0)
            break;
        if (strnlen(static_cast<const char *>(v.data), v.size) == value.size() &&
            memcmp(v.data, value.data(), value.size()) == 0) {
            // R_CURSOR deletes just the record under the cursor, and the R_NEXT read then goes on
            // from there.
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
    // A key with no matching record is not an error.
    return 0;
}

// 1 with *value set to the whole record, trailing NUL included; 0 absent; -1 failed. The fast path
// reads the store's memory straight, with no copy buffer; bad arguments and store errors go to
// VAKOBDbGet instead.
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

// The name field is taken from the record's text up to its first NUL. Returns 1 when CopyNameField
// copies it, or 0 when the key is absent or the field cannot be copied.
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
    // The store's status was neither found nor absent (or the arguments were refused), so Find
    // repeats the read; it logs and records the error.
    if (!line.data()) {
        int r = Find(bdb, key, cbKey, &got);
        if (r <= 0)
            return r;
        line = got;
    }
    line = line.substr(0, line.find('\0'));
    return CopyNameField(line, out, cbOut) == NameField::Copied ? 1 : 0;
}

// Keys are stored with their NUL, and the old value is read with its stored NUL, so undoing writes
// back the very bytes.
int Changes::Read(VAKOBDB *bdb, const std::string &key, std::string &old)
{
    return Find(bdb, key.c_str(), static_cast<int>(key.size()) + 1, &old);
}

int Changes::Put(VAKOBDB *bdb, const std::string &key, const std::string &value)
{
    return PutBytes(bdb, key, std::string_view(value.c_str(), value.size() + 1));
}

int Changes::PutBytes(VAKOBDB *bdb, const std::string &key, std::string_view value)
{
    Room();
    Step step{Kind::kPut, bdb, key, {}, false, {}, 0};
    // The old record is read before the write. A key that was absent is deleted on undo; one that
    // was there has its old bytes restored.
    int had = Read(bdb, key, step.old);
    if (had < 0)
        return -1;
    step.had = had == 1;
    // Taken back even when the store fails: a '#' key's old record is
    // removed before the new one is written.
    steps_.push_back(std::move(step));
    return VAKOBDbSet(bdb, key.c_str(), static_cast<int>(key.size()) + 1, value.data(),
                      static_cast<int>(value.size())) == 0
               ? 0
               : -1;
}

// An absent key makes no step and gives 0. A step is logged only once the delete has succeeded.
int Changes::Remove(VAKOBDB *bdb, const std::string &key)
{
    Room();
    Step step{Kind::kRemove, bdb, key, {}, false, {}, 0};
    int had = Read(bdb, key, step.old);
    if (had < 0)
        return -1;
    if (had == 0)
        return 0;
    if (VAKOBDbDelete(bdb, key.c_str(), static_cast<int>(key.size()) + 1) != 0)
        return -1;
    step.had = true;
    steps_.push_back(std::move(step));
    return 0;
}

// The step is logged only after the record was added.
int Changes::Add(VAKOBDB *bdb, const std::string &key, const std::string &value)
{
    Room();
    Step step{Kind::kAdd, bdb, key, value, false, {}, 0};
    if (keydb_internal::Put(bdb, key.c_str(), static_cast<int>(key.size()) + 1, value) != 0)
        return -1;
    steps_.push_back(std::move(step));
    return 0;
}

// Undone by adding the value back once for each record removed.
int Changes::RemoveDup(VAKOBDB *bdb, const std::string &key, const std::string &value)
{
    Room();
    Step step{Kind::kRemoveDup, bdb, key, value, false, {}, 0};
    // Records removed before a failure are taken back too.
    int r = DeleteDupRecords(bdb, key.c_str(), static_cast<int>(key.size()) + 1, value, &step.removed);
    if (step.removed > 0)
        steps_.push_back(std::move(step));
    return r;
}

// Unless kept_ is set, the steps are undone newest first, so a key changed twice ends as it was
// before the first change. Undo failures are ignored, and the error code of the failure that led
// here is restored.
Changes::~Changes()
{
    if (kept_)
        return;
    slib::SavedError saved;
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
        const char *key = it->key.c_str();
        int cbKey = static_cast<int>(it->key.size()) + 1;
        switch (it->kind) {
        case Kind::kPut:
            if (it->had)
                VAKOBDbSet(it->bdb, key, cbKey, it->old.data(), static_cast<int>(it->old.size()));
            else
                VAKOBDbDelete(it->bdb, key, cbKey);
            break;
        case Kind::kRemove:
            VAKOBDbSet(it->bdb, key, cbKey, it->old.data(), static_cast<int>(it->old.size()));
            break;
        case Kind::kAdd:
            DeleteDupRecord(it->bdb, key, cbKey, it->value);
            break;
        case Kind::kRemoveDup:
            for (int i = 0; i < it->removed; i++)
                keydb_internal::Put(it->bdb, key, cbKey, it->value);
            break;
        }
    }
    saved.Restore();
}

// line is the caller's line, so the log shows where the failure came from. A failure to start the
// program is only logged.
void DomainFailEvent(const char *src, int line)
{
    // Started without a shell: the event is all that is asked of it.
    static constexpr char kEventLogProgram[] = "/usr/vako/bin/vakologset1";
    static constexpr char kDomainFailEvent[] = "0x1180050A";
    if (SLIBProcExec(kEventLogProgram, "sys", "err", kDomainFailEvent, nullptr) < 0)
        syslog(LOG_ERR, "%s:%d %s sys err %s failed. errno=%d/%m", src, line, kEventLogProgram, kDomainFailEvent,
               errno);
}

// Names are loaded only when VAKOWinsQuery1 succeeds and reports isSamba non-zero, and not isSamba
// 1 with isDomain 0; otherwise the result is 0 with nothing loaded. Each line is cut at its last
// ':'. The key is the upper-cased text before the cut, stored with its NUL; the value is that text
// followed by names.suffix.
int DomainNamesBuild(VAKOBDB *pNameDb, const DomainNames &names)
{
    if (!pNameDb) {
        SLIBErrorSetEx(SLIB_ERR_BAD_PARAMETER, names.src, __LINE__);
        return -1;
    }
    std::vector<char> workgroup(static_cast<size_t>(names.cbWorkgroup));
    int isDomain = 0, isSamba = 0;
    if (VAKOWinsQuery1(workgroup.data(), names.cbWorkgroup, &isDomain, &isSamba) != 0 || !isSamba ||
        (isSamba == 1 && !isDomain))
        return 0;
    LineReader in(names.path);
    if (!in.ok()) {
        syslog(LOG_ERR, "%s:%d fopen(%s) failed. errno=%s", names.src, __LINE__, names.path, strerror(errno));
        SLIBErrorSetEx(SLIB_ERR_OPEN, names.src, __LINE__);
        return -1;
    }
    std::vector<char> key(static_cast<size_t>(names.cbKey));
    Buf value;
    int loaded = 0;
    while (char *line = in.Next()) {
        char *last = strrchr(line, ':');
        // A line with no ':' is skipped.
        if (!last)
            continue;
        *last = '\0';
        int cbKey = UpperKeyLogged(names.src, line, key.data(), names.cbKey, names.keyTooLongCode,
                                   "%s:%d SLIBUnicodeUTF8StrUpper failed [%s]");
        if (cbKey < 0)
            return -1;
        size_t need = strlen(line) + strlen(names.suffix) + 1;
        // need counts the NUL. A value that would not fit an int is refused before the buffer is
        // grown.
        if (need > INT_MAX || VAKOCheckAndRealloc(&value.p, &value.cb, static_cast<int>(need)) != 0) {
            syslog(LOG_ERR, "%s:%d VAKOCheckAndRealloc() failed! vakoerr=0x%04X", names.src, __LINE__, SLIBErrorGet());
            return -1;
        }
        snprintf(static_cast<char *>(value.p), need, "%s%s", line, names.suffix);
        if (Put(pNameDb, key.data(), cbKey + 1, value.str()) != 0) {
            syslog(LOG_ERR, "%s:%d VAKOBDbSet() failed! vakoerr=0x%04X", names.src, __LINE__, SLIBErrorGet());
            return -1;
        }
        loaded++;
    }
    // A file with no usable line is logged with names.none, but the call still succeeds.
    if (loaded == 0)
        syslog(LOG_ERR, "%s:%d %s", names.src, __LINE__, names.none);
    // The expiry stamp is set even when nothing was loaded, and its result is not checked, so the
    // next staleness check counts from now.
    VAKOBDbDomainExpireTimeSet(pNameDb);
    return 0;
}

} // namespace keydb_internal
