// The keyed operations on an open group database: store and delete a
// group, existence of a name, the walk over the groups, a free group id.
#include "vako/group_db.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "keydb/keydb_changes.h"
#include "keydb/keydb_held.h"
#include "keydb/keydb_ids.h"
#include "keydb/keydb_keys.h"
#include "keydb/keydb_store.h"
#include "slib/error.h"
#include "slibcxx/border.h"
#include "slibcxx/raii.h"
#include "vako/user.h"

namespace {

using keydb_internal::Buf;
using keydb_internal::kIdKeySize;
using keydb_internal::Put;
using keydb_internal::Stored;

// The operations' own source names: log prefixes and the file recorded with
// an error code.
constexpr const char *kSrcSet = "group_db_set";
constexpr const char *kSrcDelete = "group_db_delete";
constexpr const char *kSrcCheckExists = "group_db_check_exists";
constexpr const char *kSrcGetByCursor = "group_db_get_by_cursor";
constexpr const char *kSrcFreeGid = "group_get_free_gid";

using GroupPtr = slib::OwnedPtr<VAKOGROUP, VAKOGroupFree>;

bool IsSystemGid(int gid) { return static_cast<uint32_t>(gid) <= VAKO_GID_SYSTEM_MAX; }

bool Open(const VAKOGROUPDB *db) { return db && db->pGRPName && db->pGRPGID && db->pGRPDesc; }

// A group's .name record unpacked: 0, or -1 (absent or unreadable: 0x1800
// from src; the unpack's code, logged).
int ReadGroup(VAKOGROUPDB *db, const std::string &key, GroupPtr &group, std::string &line, const char *src)
{
    Buf value;
    if (VAKOBDbGet(db->pGRPName, key.c_str(), static_cast<int>(key.size()) + 1, &value.p, &value.cb) != 0) {
        SLIB_ERR_IN(src, VAKO_ERR_GROUP_NOT_FOUND);
        return -1;
    }
    line = Stored(value);
    PVAKOGROUP raw = nullptr;
    int r = VAKOGroupDBUnpack(line.c_str(), &raw);
    group.reset(raw);
    if (r != 0) {
        syslog(LOG_ERR, "%s:%d VAKOGroupDBUnpack failed. vakoerr=0x%04X", src, __LINE__, SLIBErrorGet());
        return -1;
    }
    return 0;
}

// Removes one record, an absent one included: 0, or -1.
int DeleteIfThere(VAKOBDB *bdb, const std::string &key)
{
    if (VAKOBDbDelete(bdb, key.c_str(), static_cast<int>(key.size()) + 1) == 0)
        return 0;
    return SLIBErrorGet() == SLIB_ERR_NOT_FOUND ? 0 : -1;
}

std::string IdKeyOf(int gid)
{
    char key[kIdKeySize];
    keydb_internal::IdKey(gid, key);
    return key;
}

// The next record of the name file that is no reserved one, unpacked.
int NextGroup(VAKOGROUPDB *db, PVAKOGROUP *ppGroup, std::string &key)
{
    Buf k, v;
    if (VAKOBDbCursorGet(db->pGRPName, 1, &k.p, &k.cb, &v.p, &v.cb) != 0) {
        if (SLIBErrorGet() != SLIB_ERR_END_OF_ENUM)
            SLIB_ERR_IN(kSrcGetByCursor, VAKO_ERR_GROUP_NOT_FOUND);
        return -1;
    }
    key = Stored(k);
    if (VAKOGroupDBUnpack(Stored(v).c_str(), ppGroup) != 0) {
        syslog(LOG_ERR, "%s:%d VAKOGroupDBUnpack failed. vakoerr=0x%04X", kSrcGetByCursor, __LINE__, SLIBErrorGet());
        return -1;
    }
    return 0;
}

// The group that a store replaces, read before anything is stored.
struct OldGroup {
    GroupPtr group; // NULL for a new group
    std::string key;
    bool sameKey = false; // the new name has the old key
    bool keepId = false;  // a system group: its id record stays
    bool hasDesc = false; // it has a description, carried to the new name
    std::string desc;     // that description under the new name
};

// The old group of szOldKey (cbOldKey bytes, up to a NUL) and the refusals
// of its change into the group newName of key; they and their codes are
// the delete's (0x1800 no old group, 0xB700 renaming a system group or
// changing "users"; a domain key, no code), and 0x4000 for a description
// without ':'. 0, or -1.
int CheckOldGroup(VAKOGROUPDB *db, const char *szOldKey, int cbOldKey, const std::string &key, const char *newName,
                  OldGroup &old)
{
    old.key.assign(szOldKey, static_cast<size_t>(cbOldKey));
    old.key.resize(strlen(old.key.c_str()));
    old.sameKey = old.key == key;
    Buf desc;
    bool descRead = VAKOBDbGet(db->pGRPDesc, old.key.c_str(), static_cast<int>(old.key.size()) + 1, &desc.p,
                               &desc.cb) == 0;
    if (!descRead && SLIBErrorGet() != SLIB_ERR_NOT_FOUND)
        return -1;
    // Domain groups are never stored here.
    if (old.key.find('\\') != std::string::npos)
        return -1;
    std::string oldLine;
    if (ReadGroup(db, old.key, old.group, oldLine, kSrcDelete) != 0)
        return -1;
    if (IsSystemGid(old.group->gid)) {
        // A system group keeps its name and id records; "users" is never changed.
        if (!old.sameKey || strcasecmp(old.key.c_str(), SZ_GROUP_USERS) == 0) {
            SLIB_ERR_IN(kSrcDelete, VAKO_ERR_SYSTEM_GROUP);
            return -1;
        }
        old.keepId = true;
    }
    if (descRead) {
        std::string d = Stored(desc);
        size_t colon = d.find(':');
        if (colon == std::string::npos) {
            SLIB_ERR_IN(kSrcSet, VAKO_ERR_BAD_FORMAT);
            return -1;
        }
        old.hasDesc = true;
        old.desc = std::string(newName) + d.substr(colon);
    }
    return 0;
}

// The whole new line of the group before any store, so that a member list
// that cannot be made changes nothing: 0, or -1 (logged; the codes of
// VAKOGroupToUnixGroup and VAKOGroupDBPackFromUnix).
int MakeGroupLine(PVAKOGROUP pGroup, std::string &line)
{
    struct group gr;
    if (VAKOGroupToUnixGroup(pGroup, &gr) != 0) {
        syslog(LOG_ERR, "%s:%d VAKOGroupToUnixGroup failed. vakoerr=0x%04X", kSrcSet, __LINE__, SLIBErrorGet());
        return -1;
    }
    char *packed = nullptr;
    int cbPacked = 0;
    int cbLine = VAKOGroupDBPackFromUnix(&gr, &packed, &cbPacked);
    slib::HeapPtr<char> packedOwner(packed);
    if (cbLine < 0) {
        syslog(LOG_ERR, "%s:%d VAKOGroupDBPackFromUnix failed. vakoerr=0x%04X", kSrcSet, __LINE__, SLIBErrorGet());
        return -1;
    }
    line = packed;
    return 0;
}

// A new name must be no group's: stored over another group, the new line
// would leave that group's id record naming it, and the next dump would
// write it twice. A name that a line of /etc/group holds which the cache
// keeps out is no new group's either. 0, or -1 (0x1700 taken; a failed
// lookup's code).
int CheckNameFree(VAKOGROUPDB *db, const std::string &key)
{
    int held = keydb_internal::IsHeld(db->pGRPName, key);
    if (held < 0)
        return -1;
    if (held == 1 || VAKOGroupDBCheckExists(db, key.c_str(), static_cast<int>(key.size()), nullptr, 0)) {
        SLIB_ERR_IN(kSrcSet, VAKO_ERR_GROUP_EXISTS);
        return -1;
    }
    // A check that could not be made for want of memory found nothing.
    return slib::OutOfMemory() ? -1 : 0;
}

// Stores the group's line (and the old description) under key and its id
// record for gid, then removes the records of old that they do not
// replace: each group is whole in every file, or a failure takes back what
// was stored and the files are as they were. 0, or -1 (the store's).
int StoreGroup(VAKOGROUPDB *db, const std::string &key, const std::string &line, int gid, const OldGroup &old)
{
    keydb_internal::Changes changes;
    if (changes.Put(db->pGRPName, key, line) != 0) {
        syslog(LOG_ERR, "%s:%d VAKOBDbSet pGRPName failed, str=%s. vakoerr=0x%04X", kSrcSet, __LINE__, key.c_str(),
               SLIBErrorGet());
        return -1;
    }
    if (old.hasDesc && changes.Put(db->pGRPDesc, key, old.desc) != 0)
        return -1;
    bool sameId = old.group && (old.keepId || (old.sameKey && old.group->gid == gid));
    if (!sameId && changes.Add(db->pGRPGID, IdKeyOf(gid), key) != 0) {
        syslog(LOG_ERR, "%s:%d VAKOBDbSet pGRPGID failed. vakoerr=0x%04X", kSrcSet, __LINE__, SLIBErrorGet());
        return -1;
    }
    // Of the old gid only the old group's own record goes.
    if (old.group && !sameId && changes.RemoveDup(db->pGRPGID, IdKeyOf(old.group->gid), old.key) != 0)
        return -1;
    if (old.group && !old.sameKey &&
        (changes.Remove(db->pGRPName, old.key) != 0 || changes.Remove(db->pGRPDesc, old.key) != 0))
        return -1;
    changes.Keep();
    return 0;
}

} // namespace

extern "C" {

int VAKOGroupDBSet(VAKOGROUPDB *pDb, const char *szOldKey, int cbOldKey, PVAKOGROUP pGroup)
{
    return slib::Guarded(kSrcSet, -1, [&] {
        if (!Open(pDb) || !pGroup || (szOldKey && cbOldKey < 0)) {
            SLIB_ERR_IN(kSrcSet, SLIB_ERR_BAD_PARAMETER);
            return -1;
        }
        if (!VAKOGroupIsValidName(pGroup->szName)) {
            SLIB_ERR_IN(kSrcSet, VAKO_ERR_GROUP_BAD_NAME);
            return -1;
        }
        char upper[VAKO_GROUP_KEY_SIZE];
        int n = keydb_internal::UpperKeyLogged(kSrcSet, pGroup->szName, upper, sizeof upper, VAKO_ERR_GROUP_BAD_NAME,
                                               "%s:%d SLIBUnicodeUTF8StrUpper failed, str=%s.");
        if (n < 0)
            return -1;
        const std::string key(upper, static_cast<size_t>(n));
        OldGroup old;
        std::string line;
        if ((szOldKey && CheckOldGroup(pDb, szOldKey, cbOldKey, key, pGroup->szName, old) != 0) ||
            MakeGroupLine(pGroup, line) != 0 || (!old.sameKey && CheckNameFree(pDb, key) != 0))
            return -1;
        return StoreGroup(pDb, key, line, pGroup->gid, old);
    });
}

int VAKOGroupDBDelete(VAKOGROUPDB *pDb, const char *szKey, int cbKey)
{
    return slib::Guarded(kSrcDelete, -1, [&] {
        if (!Open(pDb) || !szKey || cbKey < 0) {
            SLIB_ERR_IN(kSrcDelete, SLIB_ERR_BAD_PARAMETER);
            return -1;
        }
        std::string key(szKey, strnlen(szKey, static_cast<size_t>(cbKey)));
        if (key.find('\\') != std::string::npos)
            return -1;
        GroupPtr group;
        std::string line;
        if (ReadGroup(pDb, key, group, line, kSrcDelete) != 0)
            return -1;
        if (IsSystemGid(group->gid)) {
            SLIB_ERR_IN(kSrcDelete, VAKO_ERR_SYSTEM_GROUP);
            return -1;
        }
        // Other groups may share the gid: only this group's record goes.
        std::string idKey = IdKeyOf(group->gid);
        if (keydb_internal::DeleteDupRecord(pDb->pGRPGID, idKey.c_str(), static_cast<int>(idKey.size()) + 1, key) != 0)
            return -1;
        if (DeleteIfThere(pDb->pGRPName, key) != 0 || DeleteIfThere(pDb->pGRPDesc, key) != 0)
            return -1;
        return 0;
    });
}

int VAKOGroupDBCheckExists(VAKOGROUPDB *pDb, const char *szKey, int cbKey, char *szOut, int cbOut)
{
    return slib::Guarded(kSrcCheckExists, 0, [&] {
        if (!Open(pDb) || !szKey || cbKey < 0 || (!szOut && cbOut != 0)) {
            SLIB_ERR_IN(kSrcCheckExists, SLIB_ERR_BAD_PARAMETER);
            return 0;
        }
        std::string key(szKey, strnlen(szKey, static_cast<size_t>(cbKey)));
        Buf value;
        if (VAKOBDbGet(pDb->pGRPName, key.c_str(), static_cast<int>(key.size()) + 1, &value.p, &value.cb) != 0) {
            SLIB_ERR_IN(kSrcCheckExists, VAKO_ERR_GROUP_NOT_FOUND);
            return 0;
        }
        if (!szOut)
            return 1;
        if (cbOut <= 0)
            return 0;
        keydb_internal::NameField got = keydb_internal::CopyNameField(Stored(value), szOut, cbOut);
        if (got == keydb_internal::NameField::NoSeparator)
            SLIB_ERR_IN(kSrcCheckExists, VAKO_ERR_BAD_FORMAT);
        return got == keydb_internal::NameField::Copied ? 1 : 0;
    });
}

int VAKOGroupDBGetByCursor(VAKOGROUPDB *pDb, PVAKOGROUP *ppGroup, int typeMask, int bAll)
{
    return slib::Guarded(kSrcGetByCursor, -1, [&] {
        if (!Open(pDb) || !ppGroup) {
            SLIB_ERR_IN(kSrcGetByCursor, SLIB_ERR_BAD_PARAMETER);
            return -1;
        }
        std::string key;
        for (;;) {
            if (NextGroup(pDb, ppGroup, key) != 0)
                return -1;
            int type = key.find('\\') != std::string::npos ? VAKO_GROUP_TYPE_DOMAIN : VAKO_GROUP_TYPE_LOCAL;
            if (!(typeMask & type))
                continue;
            const VAKOGROUP *g = *ppGroup;
            if (!bAll && (typeMask & VAKO_GROUP_TYPE_LOCAL) && !strchr(g->szName, '\\') && IsSystemGid(g->gid) &&
                strcmp(g->szName, SZ_GROUP_USERS) != 0)
                continue;
            return 0;
        }
    });
}

int VAKOGroupGetFreeGid(VAKOGROUPDB *pDb)
{
    return slib::Guarded(kSrcFreeGid, -1, [&] {
        if (!Open(pDb))
            return -1;
        return keydb_internal::FreeId(pDb->pGRPGID, SZK_BDB_CURRENT_GID, CB_BDB_CURRENT_GID, VAKO_GID_FIRST,
                                      VAKO_GID_LAST, VAKO_ERR_NO_FREE_GID, kSrcFreeGid);
    });
}

} // extern "C"
