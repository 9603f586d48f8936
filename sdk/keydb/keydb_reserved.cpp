// The records that the keyed layer reserves in every file (words, the
// synchronisation time, the replaced flag, the domain expiry stamp) and
// the list-db values.
#include "vako/keydb.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>

#include "keydb_store.h"
#include "slib/error.h"
#include "slib/szlist.h"
#include "slibcxx/raii.h"

namespace {

// The operations' own source names: log prefixes and the file recorded with
// an error code.
using keydb_internal::kSrcGet;
// Each operation records its codes and starts its log lines with its own name. A failure found by
// a shared reader is then reported under the public call that was made.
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

// Records the code with the operation's name and the line where the macro is used.
#define BDB_ERR(src, code) SLIBErrorSetEx((code), (src), __LINE__)

constexpr int kWordSize = 4;

// Absent: the store reported not-found. Malformed: the record is there but is not 4 bytes. Failed:
// no handle, or any other failure of the get. Callers split Absent and Malformed from Failed
// differently.
enum class Word { Ok, Absent, Malformed, Failed };

// A reserved 32-bit value: exactly 4 bytes in this processor's byte order.
Word ReadWord(VAKOBDB *bdb, const void *key, int cbKey, int32_t *pValue, const char *src)
{
    if (!bdb) {
        BDB_ERR(src, SLIB_ERR_BAD_PARAMETER);
        return Word::Failed;
    }
    // The get starts with p null and cb 0, so it allocates a fresh buffer for this read. owner
    // frees that buffer on every return.
    void *p = nullptr;
    int cb = 0;
    int r = VAKOBDbGet(bdb, key, cbKey, &p, &cb);
    slib::HeapPtr<void> owner(p);
    // Absent only when the code the get left is not-found. Any other code stays recorded and gives
    // Failed.
    if (r != 0)
        return SLIBErrorGet() == SLIB_ERR_NOT_FOUND ? Word::Absent : Word::Failed;
    // For example, a 5-byte value is logged with its key and both sizes and recorded as
    // VAKO_ERR_BDB_GET, and *pValue is not written.
    if (cb != kWordSize) {
        syslog(LOG_ERR, "%s:%d reserved record [%.*s] holds %d bytes, not %d.", src, __LINE__, cbKey,
               static_cast<const char *>(key), cb, kWordSize);
        BDB_ERR(src, VAKO_ERR_BDB_GET);
        return Word::Malformed;
    }
    // The bytes are copied in the order VAKOBDbWordSet stored them: this processor's.
    memcpy(pValue, p, kWordSize);
    return Word::Ok;
}

// The 4 stored bytes of a reserved time into the caller's buffer.
int GetWordBytes(VAKOBDB *bdb, const char *key, int cbKey, void **ppValue, const char *src)
{
    if (!bdb || !ppValue) {
        BDB_ERR(src, SLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    int32_t v;
    if (ReadWord(bdb, key, cbKey, &v, src) != Word::Ok)
        return -1;
    // The block is allocated only after a good read, so a failed read leaves a null *ppValue null.
    // A non-null *ppValue is reused and must hold 4 bytes.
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
    // Checked here so that the failure is recorded under the operation's own name before the store
    // is reached.
    if (!bdb) {
        BDB_ERR(src, SLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    return VAKOBDbWordSet(bdb, key, cbKey, value);
}

} // namespace

extern "C" {

int VAKOBDbWordGet(VAKOBDB *bdb, const void *key, int cbKey, int32_t *pValue)
{
    // Checked first because ReadWord writes the value through pValue.
    if (!pValue) {
        BDB_ERR(kSrcGet, SLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    return ReadWord(bdb, key, cbKey, pValue, kSrcGet) == Word::Ok ? 0 : -1;
}

int VAKOBDbWordSet(VAKOBDB *bdb, const void *key, int cbKey, int32_t value)
{
    // Always exactly kWordSize bytes in this processor's order, which is what ReadWord's length
    // check expects.
    unsigned char bytes[kWordSize];
    memcpy(bytes, &value, kWordSize);
    return VAKOBDbSet(bdb, key, cbKey, bytes, kWordSize);
}

int VAKOBDbConfSyncTimeSet(VAKOBDB *bdb, time_t t)
{
    // Keeps only the low 32 bits of t. VAKOBDbIsNeedToRebuild compares the same 32 bits.
    return SetWord(bdb, SZK_BDB_SYNC_TIME, CB_BDB_SYNC_TIME, static_cast<int32_t>(t), kSrcSyncTimeSet);
}

int VAKOBDbConfSyncTimeGet(VAKOBDB *bdb, void **ppValue)
{
    return GetWordBytes(bdb, SZK_BDB_SYNC_TIME, CB_BDB_SYNC_TIME, ppValue, kSrcSyncTimeGet);
}

int VAKOBDbIsNeedToRebuild(VAKOBDB *bdb, time_t mtime)
{
    int32_t stored;
    if (ReadWord(bdb, SZK_BDB_SYNC_TIME, CB_BDB_SYNC_TIME, &stored, kSrcIsNeedToRebuild) != Word::Ok)
        return -1;
    // Stored 1000: mtime 1000 gives 0 and 1001 gives 1. A missing or malformed word gives -1.
    return static_cast<uint32_t>(stored) != static_cast<uint32_t>(mtime) ? 1 : 0;
}

int VAKOBDbDeprecatedSet(VAKOBDB *bdb, int flag)
{
    return SetWord(bdb, SZK_BDB_DEPRECATED, CB_BDB_DEPRECATED, flag, kSrcDeprecatedSet);
}

int VAKOBDbDeprecatedGet(VAKOBDB *bdb)
{
    int32_t flag;
    // The stored word itself is the result, so a stored -1 cannot be told apart from a failure.
    return ReadWord(bdb, SZK_BDB_DEPRECATED, CB_BDB_DEPRECATED, &flag, kSrcDeprecatedGet) == Word::Ok ? flag : -1;
}

int VAKOBDbDomainExpireTimeSet(VAKOBDB *bdb)
{
    // The stamp is the current time truncated to 32 bits. Any nonzero result of the set becomes
    // -1.
    return SetWord(bdb, SZK_BDB_EXPIRE_TIME, CB_BDB_EXPIRE_TIME, static_cast<int32_t>(time(nullptr)),
                   kSrcExpireTimeSet) == 0
               ? 0
               : -1;
}

int VAKOBDbDomainExpireTimeGet(VAKOBDB *bdb, void **ppValue)
{
    return GetWordBytes(bdb, SZK_BDB_EXPIRE_TIME, CB_BDB_EXPIRE_TIME, ppValue, kSrcExpireTimeGet);
}

int VAKOBDbDomainIsNeedToRebuild(VAKOBDB *bdb)
{
    // A null handle answers 0, meaning no rebuild, with the argument error recorded.
    time_t now = time(nullptr);
    if (!bdb) {
        BDB_ERR(kSrcDomainRebuild, SLIB_ERR_BAD_PARAMETER);
        return 0;
    }
    int32_t stamp;
    switch (ReadWord(bdb, SZK_BDB_EXPIRE_TIME, CB_BDB_EXPIRE_TIME, &stamp, kSrcDomainRebuild)) {
    // now 1000 and stamp 1001 give 0xFFFFFFFF, at or past the limit, so 1. A stamp 5000 seconds
    // old gives a difference of 5000.
    case Word::Ok:
        // Unsigned: a stamp from the future is stale too.
        return static_cast<uint32_t>(now) - static_cast<uint32_t>(stamp) >= VAKO_BDB_DOMAIN_STALE_SEC ? 1 : 0;
    // An absent or wrongly sized stamp proves nothing, so the domain is rebuilt.
    case Word::Absent:
    case Word::Malformed:
        return 1;
    // Any other read failure answers 0, and the get's code stays recorded.
    case Word::Failed:
        break;
    }
    return 0;
}

void *VAKOListDBPack(PSLIBSZLIST list, int cb)
{
    // The size must be the list's whole block, so a stored value always carries the full header
    // and every string.
    if (!list || cb <= 0 || cb != list->cbSize) {
        BDB_ERR(kSrcPack, SLIB_ERR_BAD_PARAMETER);
        return nullptr;
    }
    // The caller owns the copy and frees it with free().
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

PSLIBSZLIST VAKOListDBUnpack(const void *value, int cb)
{
    if (!value || cb <= 0) {
        BDB_ERR(kSrcUnpack, SLIB_ERR_BAD_PARAMETER);
        return nullptr;
    }
    // The check and every later use work on this private heap copy, so later changes to the stored
    // bytes cannot reach them. The copy is freed on refusal.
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
    // The caller receives a heap block of exactly cb bytes, which it frees and grows as an
    // ordinary list.
    return list.release();
}

int VAKOListDBSet(VAKOBDB *bdb, const char *section, PSLIBSZLIST list)
{
    if (!bdb || !section || !list) {
        BDB_ERR(kSrcListSet, SLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    // The key is '#' plus the section with its NUL, for example "global" → "#GLOBAL\0", cbKey 8.
    size_t len = strlen(section);
    slib::HeapPtr<char> key(static_cast<char *>(malloc(len + 2)));
    if (!key) {
        BDB_ERR(kSrcListSet, SLIB_ERR_OUT_OF_MEMORY);
        return -1;
    }
    key.get()[0] = '#';
    // i runs to len so the section's NUL is copied too. Only a-z change, so bytes of 0x80 and
    // above stay as they are.
    for (size_t i = 0; i <= len; i++) {
        char ch = section[i];
        key.get()[i + 1] = ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
    }
    int cbKey = static_cast<int>(len) + 2;
    // Packing at the list's own size passes Pack's check. The packed copy is freed when the
    // function returns.
    slib::HeapPtr<void> value(VAKOListDBPack(list, list->cbSize));
    if (!value) {
        // The number logged as errno is the library code recorded by the failed call.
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
