// The account operations: reads under the shared account lock, password
// hashes under the exclusive one, and the account daemon's signal.
#include "vako/user_op.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include <new>
#include <string>
#include <vector>

#include "keydb/keydb_keys.h"
#include "keydb/keydb_lock.h"
#include "slib/conf_read.h"
#include "keydb/keydb_ids.h"
#include "keydb/keydb_lines.h"
#include "keydb/keydb_store.h"
#include "slib/error.h"
#include "slib/lock.h"
#include "slib/proc.h"
#include "slibcxx/border.h"
#include "slibcxx/raii.h"
#include "user_internal.h"
#include "vako/info.h"
#include "vako/user_db.h"
#include "vako/user_list.h"

namespace {

using keydb_internal::Buf;
using keydb_internal::kIdKeySize;
using keydb_internal::Put;
using keydb_internal::Stored;

// The operations' own source names: log prefixes and the file recorded with
// an error code.
constexpr const char *kSrcGet = "user_get";
constexpr const char *kSrcGetByUid = "user_get_by_uid";
constexpr const char *kSrcGetSmbPasswd = "user_get_smb_passwd";
constexpr const char *kSrcEnum = "user_enum";
constexpr const char *kSrcTotalNum = "user_total_num";
constexpr const char *kSrcLocalInfoEnum = "local_user_info_enum";
constexpr const char *kSrcSetPasswd = "user_set_passwd";
constexpr const char *kSrcGuestSupport = "guest_support_get";
constexpr const char *kSrcRemainNum = "user_remain_num_get";

// Records the code with the operation's source name and the line where the macro is written, since
// __LINE__ expands at each use.
#define USER_ERR(src, code) SLIBErrorSetEx((code), (src), __LINE__)

using user_internal::kShadowFields;
using user_internal::kSmbFields;
using user_internal::kSmbHashText;
// These are the sizes of the buffers that receive the guestsupport and maxaccounts values, each
// counting the terminating NUL; kListSize is the starting size handed to PslSLIBSzListAlloc.
constexpr int kGuestValueSize = 32;
constexpr int kMaxAccountsSize = 33;
constexpr int kListSize = 512;
constexpr char kMaxAccountsKey[] = "maxaccounts";

using keydb_internal::ListPtr;
using UserDbPtr = slib::OwnedPtr<VAKOUSERDB, VAKOUserDBClose>;

// The account lock, released only when this call took it.
class AccountLock : public keydb_internal::LockHold {
public:
    explicit AccountLock(const char *src) : LockHold(src, VAKO_USER_LOCK_RELEASE) {}
    // The timeout is fixed here, so callers choose only between VAKO_USER_LOCK_READ and
    // VAKO_USER_LOCK_WRITE.
    int Take(int request) { return LockHold::Take(request, VAKO_USER_LOCK_TIMEOUT); }
};

// The frame of the reading operations: the shared lock, the database open
// for work(db), closed, the lock released.
template <class Work> int WithUserDb(const char *src, Work work)
{
    // The lock is taken before the database is opened; a failed take returns -1 without opening
    // anything.
    AccountLock lock(src);
    if (lock.Take(VAKO_USER_LOCK_READ) != 0)
        return -1;
    int result;
    {
        // The inner block closes the database before Release runs, so the database is not left
        // open after the lock is given up.
        UserDbPtr db(VAKOUserDBOpen());
        if (!db) {
            // A failed open that is already recorded as out of memory keeps that code; any other
            // failure is recorded as SLIB_ERR_OPEN.
            if (!slib::OutOfMemory())
                USER_ERR(src, SLIB_ERR_OPEN);
            result = -1;
        } else {
            result = work(db.get());
        }
    }
    // Release is handed the work's result, and its return is what the caller gets.
    return lock.Release(result);
}

// A name upper-cased into a key (VAKO_BDB_NAME_KEY_SIZE bytes): true, or
// false with message logged under src, and 0x1D00 recorded under src when
// it does not fit, for such a name cannot be an account's.
bool UpperKeyLoggedOrNotFound(const char *src, const char *name, char *key, const char *message)
{
    // UpperKeyLogged reports failure with a negative value; zero and positive values both count as
    // a key that was made.
    return keydb_internal::UpperKeyLogged(src, name, key, VAKO_BDB_NAME_KEY_SIZE, VAKO_ERR_USER_NOT_FOUND, message) >=
           0;
}

// The uid field of a stored passwd line (after its second ':'), as a
// 32-bit value; false when the line holds fewer fields.
bool LineUid(const std::string &line, std::string &name, int *pUid, int *pGid)
{
    // For example, in "alice:x:1026:100:..." c1 is 5 and c2 is 7, so strtoll reads 1026 and stops
    // at the next ':'. The gid is read after the third ':' as 100.
    size_t c1 = line.find(':');
    size_t c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string::npos)
        return false;
    name = line.substr(0, c1);
    *pUid = static_cast<int>(static_cast<uint32_t>(strtoll(line.c_str() + c2 + 1, nullptr, 10)));
    if (pGid) {
        size_t c3 = line.find(':', c2 + 1);
        size_t c4 = c3 == std::string::npos ? c3 : line.find(':', c3 + 1);
        if (c4 == std::string::npos)
            return false;
        *pGid = static_cast<int>(static_cast<uint32_t>(strtoll(line.c_str() + c3 + 1, nullptr, 10)));
    }
    return true;
}

// Accounts that the enumerations list.
bool Listed(const std::string &name, int uid)
{
    // Names holding a backslash, the form the enumerations treat as domain accounts, are listed
    // whatever their uid, and so is uid -1.
    if (name.find('\\') != std::string::npos || uid == -1)
        return true;
    if (static_cast<uint32_t>(uid) < VAKO_UID_FIRST)
        return false;
    // Of the uids at or above VAKO_UID_FIRST, only the guest's depends on a setting.
    if (uid != VAKO_UID_GUEST)
        return true;
    // A setting that cannot be read for want of memory ends the walk.
    int guest = 0;
    // Throwing stops the walk at once, rather than listing or hiding the guest on a setting that
    // was never read.
    if (slib::StepOutOfMemory([&] { guest = VAKOGuestSupportGet(); }))
        throw std::bad_alloc();
    return guest != 0;
}

// Walks the name file in key order, handing each record to fn: 0 at the
// end of the file, -1 (0x9800) when a read fails, or fn's -1.
template <class Fn> int WalkNames(const char *src, VAKOUSERDB *db, Fn fn)
{
    Buf key, value;
    // A nonzero return from fn stops the walk at once, and the code it recorded is left as it is.
    while (VAKOBDbCursorGet(db->pPWDName, 1, &key.p, &key.cb, &value.p, &value.cb) == 0)
        if (fn(Stored(key), Stored(value)) != 0)
            return -1;
    // The cursor ends by failing with SLIB_ERR_END_OF_ENUM recorded. Any other code means a read
    // failed part way, and the records already handed to fn stay handed.
    if (SLIBErrorGet() != SLIB_ERR_END_OF_ENUM) {
        USER_ERR(src, VAKO_ERR_USER_ENUM);
        return -1;
    }
    return 0;
}

// A text that the account files hold between ':' and line ends.
bool SafeField(const char *s) { return !strpbrk(s, ":\r\n"); }

// The new hash of one account into its shadow and SMB records: 1 written,
// 0 passed over, -1 failed.
int SetOnePasswd(VAKOUSERDB *db, PVAKOUSER user, const char *crypted, const char *lm, const char *nt)
{
    char key[VAKO_BDB_NAME_KEY_SIZE];
    // A name too long for a key cannot be stored, so it fails the whole batch with
    // VAKO_ERR_USER_NOT_FOUND recorded.
    if (!UpperKeyLoggedOrNotFound(kSrcSetPasswd, user->szName, key, "%s:%d SLIBUnicodeUTF8StrUpper failed [%s]"))
        return -1;
    // Keys are stored with their terminating NUL, so the size counts it.
    int cbKey = static_cast<int>(strlen(key)) + 1;
    Buf value;
    // An account with no shadow record is passed over rather than failed, so the rest of the batch
    // goes on.
    if (VAKOBDbGet(db->pPWDShadow, key, cbKey, &value.p, &value.cb) != 0) {
        syslog(LOG_NOTICE, "%s:%d VAKOBDbGet pPWDShadow [%s] failed. vakoerr=0x%04X", kSrcSetPasswd, __LINE__, key,
               SLIBErrorGet());
        return 0;
    }
    std::vector<std::string> f;
    // A split fails only for want of memory: no record to pass over.
    if (keydb_internal::Split(Stored(value).c_str(), ":", f) != 0)
        return -1;
    // A shadow line with a different field count is passed over untouched.
    if (f.size() != kShadowFields)
        return 0;
    // The new line keeps fields 0, 2, 3, 4 and 7 and puts the new hash in field 1. It writes 7
    // into field 5 and empties field 6 and the last field, whatever they held.
    std::string shadow = f[0] + ":" + crypted + ":" + f[2] + ":" + f[3] + ":" + f[4] + ":7::" + f[7] + ":";
    if (Put(db->pPWDShadow, key, cbKey, shadow) != 0) {
        syslog(LOG_ERR, "%s:%d VAKOBDbSet pPWDShadow failed. vakoerr=0x%04X", kSrcSetPasswd, __LINE__, SLIBErrorGet());
        return -1;
    }
    // The shadow record is written: the account files must follow it, also
    // when the SMB record is passed over.
    if (VAKOBDbGet(db->pPWDSMB, key, cbKey, &value.p, &value.cb) != 0) {
        syslog(LOG_NOTICE, "%s:%d VAKOBDbGet pPWDSMB [%s] failed. vakoerr=0x%04X", kSrcSetPasswd, __LINE__, key,
               SLIBErrorGet());
        return 1;
    }
    if (keydb_internal::Split(Stored(value).c_str(), ":", f) != 0)
        return -1;
    // An SMB line with a different field count is left as it is; the shadow change still counts,
    // so 1 is returned.
    if (f.size() != kSmbFields)
        return 1;
    // The SMB line keeps the name, field 1 and fields 4 and 5, and puts the LM and NT hashes in
    // fields 2 and 3.
    std::string smb = f[0] + ":" + f[1] + ":" + lm + ":" + nt + ":" + f[4] + ":" + f[5] + ":";
    if (Put(db->pPWDSMB, key, cbKey, smb) != 0) {
        syslog(LOG_ERR, "%s:%d VAKOBDbSet pPWDSMB failed. vakoerr=0x%04X", kSrcSetPasswd, __LINE__, SLIBErrorGet());
        return -1;
    }
    return 1;
}

// Takes the exclusive lock, writes each complete entry's hashes, and dumps the database to the
// account files once at the end. The caller has already checked the texts for ':' and line ends.
int SetPasswdLocked(PVAKOUSER *ppUsers, char **pszCrypted, char **pszLm, char **pszNt, int n)
{
    ListPtr list(PslSLIBSzListAlloc(kListSize));
    if (!list) {
        USER_ERR(kSrcSetPasswd, SLIB_ERR_OUT_OF_MEMORY);
        return -1;
    }
    AccountLock lock(kSrcSetPasswd);
    if (lock.Take(VAKO_USER_LOCK_WRITE) != 0)
        return -1;
    int result;
    {
        UserDbPtr db(VAKOUserDBOpen());
        if (!db) {
            if (!slib::OutOfMemory())
                USER_ERR(kSrcSetPasswd, SLIB_ERR_OPEN);
            return lock.Release(-1);
        }
        bool changed = false;
        result = 0;
        // The loop stops at the first failing entry. Records written before it stay in the
        // database, but no dump follows.
        for (int i = 0; i < n && result == 0; i++) {
            // An entry with a null user, name or hash text is skipped, and counts neither as a
            // change nor as a failure.
            if (!ppUsers[i] || !ppUsers[i]->szName || !pszLm[i] || !pszNt[i] || !pszCrypted[i])
                continue;
            int r = SetOnePasswd(db.get(), ppUsers[i], pszCrypted[i], pszLm[i], pszNt[i]);
            if (r < 0)
                result = -1;
            else if (r == 1)
                changed = true;
        }
        // A batch that changed nothing fails. For example, two entries, one with a null NT hash
        // and one with no shadow record, give -1.
        if (result == 0 && !changed)
            result = -1;
        // The dump runs once, after every record is written, so the account files are rewritten
        // once per batch.
        if (result == 0 && VAKOUserDBDump(db.get()) != 0) {
            syslog(LOG_ERR, "%s:%d VAKOUserDBDump failed. vakoerr=0x%04X", kSrcSetPasswd, __LINE__, SLIBErrorGet());
            result = -1;
        }
    }
    return lock.Release(result);
}

} // namespace

extern "C" {

int VAKOUserGet(const char *szName, PVAKOUSER *ppUser)
{
    return slib::Guarded(kSrcGet, -1, [&] {
        if (!szName || !ppUser) {
            USER_ERR(kSrcGet, SLIB_ERR_BAD_PARAMETER);
            return -1;
        }
        // The key is made before the lock is taken, so a name that cannot be a key fails without
        // touching the lock.
        char key[VAKO_BDB_NAME_KEY_SIZE];
        if (!UpperKeyLoggedOrNotFound(kSrcGet, szName, key, "%s:%d SLIBUnicodeUTF8StrUpper failed, str=%s"))
            return -1;
        return WithUserDb(kSrcGet, [&](VAKOUSERDB *db) { return VAKOUserDBGet(db, key, ppUser); });
    });
}

int VAKOUserGetByUID(int uid, PVAKOUSER *ppUser)
{
    return slib::Guarded(kSrcGetByUid, -1, [&] {
        if (!ppUser) {
            USER_ERR(kSrcGetByUid, SLIB_ERR_BAD_PARAMETER);
            return -1;
        }
        return WithUserDb(kSrcGetByUid, [&](VAKOUSERDB *db) {
            char uidKey[kIdKeySize];
            Buf name;
            // IdKey fills uidKey and returns its size. The uid file yields the account's name key,
            // which is then read the same way VAKOUserGet reads a name.
            if (VAKOBDbGet(db->pPWDUID, uidKey, keydb_internal::IdKey(uid, uidKey), &name.p, &name.cb) != 0) {
                USER_ERR(kSrcGetByUid, VAKO_ERR_USER_NOT_FOUND);
                return -1;
            }
            return VAKOUserDBGet(db, Stored(name).c_str(), ppUser);
        });
    });
}

int VAKOUserGetSmbPasswd(const char *szName, char *szLm, int cbLm, char *szNt, int cbNt)
{
    return slib::Guarded(kSrcGetSmbPasswd, -1, [&] {
        // Both sizes must equal kSmbHashText exactly; a larger buffer is refused too.
        if (!szName || !szLm || !szNt || cbLm != kSmbHashText || cbNt != kSmbHashText) {
            USER_ERR(kSrcGetSmbPasswd, SLIB_ERR_BAD_PARAMETER);
            return -1;
        }
        char key[VAKO_BDB_NAME_KEY_SIZE];
        if (!UpperKeyLoggedOrNotFound(kSrcGetSmbPasswd, szName, key, "%s:%d SLIBUnicodeUTF8StrUpper failed, str=%s"))
            return -1;
        return WithUserDb(kSrcGetSmbPasswd, [&](VAKOUSERDB *db) {
            Buf line;
            if (VAKOBDbGet(db->pPWDSMB, key, static_cast<int>(strlen(key)) + 1, &line.p, &line.cb) != 0) {
                USER_ERR(kSrcGetSmbPasswd, VAKO_ERR_USER_NOT_FOUND);
                return -1;
            }
            std::vector<std::string> f;
            if (keydb_internal::Split(Stored(line).c_str(), ":", f) != 0)
                return -1;
            if (f.size() != kSmbFields) {
                USER_ERR(kSrcGetSmbPasswd, VAKO_ERR_BAD_FORMAT);
                return -1;
            }
            // The buffers are exactly kSmbHashText bytes, so a longer stored field is cut to fit
            // along with its NUL.
            snprintf(szLm, static_cast<size_t>(cbLm), "%s", f[2].c_str());
            snprintf(szNt, static_cast<size_t>(cbNt), "%s", f[3].c_str());
            return 0;
        });
    });
}

int VAKOUserEnum(PSLIBSZLIST *ppList, int flags)
{
    return slib::Guarded(kSrcEnum, -1, [&] {
        constexpr int kKinds = VAKO_USER_ENUM_LOCAL | VAKO_USER_ENUM_DOMAIN | VAKO_USER_ENUM_DOMAIN_USED;
        // At least one of the three kinds must be asked for; flags holding only other bits are
        // refused.
        if (!ppList || !*ppList || !(flags & kKinds)) {
            USER_ERR(kSrcEnum, SLIB_ERR_BAD_PARAMETER);
            return -1;
        }
        int count = 0;
        // Domain accounts named in shares are pushed before the walk, so they come first in both
        // the list and the count.
        if (flags & VAKO_USER_ENUM_DOMAIN_USED) {
            count = VAKOUserPushDUserUsed(ppList);
            if (count < 0)
                return -1;
        }
        int walked = WithUserDb(kSrcEnum, [&](VAKOUSERDB *db) {
            return WalkNames(kSrcEnum, db, [&](const std::string &key, const std::string &line) {
                // A key's kind is chosen by whether it holds a backslash: CORP\A is domain and
                // ALICE is local. A kind not in flags is skipped.
                int kind = key.find('\\') != std::string::npos ? VAKO_USER_ENUM_DOMAIN : VAKO_USER_ENUM_LOCAL;
                std::string name;
                int uid;
                if (!(flags & kind) || !LineUid(line, name, &uid, nullptr) || !Listed(name, uid))
                    return 0;
                if (SLIBSzListPush(ppList, name.c_str()) < 0)
                    return -1;
                count++;
                return 0;
            });
        });
        // On a failed walk, the names already pushed stay in the list, but -1 is returned in place
        // of the count.
        return walked < 0 ? -1 : count;
    });
}

int VAKOUserTotalNum(int flags)
{
    return slib::Guarded(kSrcTotalNum, -1, [&] {
        if (!(flags & (VAKO_USER_ENUM_LOCAL | VAKO_USER_ENUM_DOMAIN))) {
            USER_ERR(kSrcTotalNum, SLIB_ERR_BAD_PARAMETER);
            return -1;
        }
        ListPtr list(PslSLIBSzListAlloc(kListSize));
        if (!list) {
            USER_ERR(kSrcTotalNum, SLIB_ERR_OUT_OF_MEMORY);
            return -1;
        }
        // VAKOUserEnum takes the list by address and its pushes may replace it, so the pointer is
        // handed over and then taken back to be freed whatever the result.
        PSLIBSZLIST raw = list.release();
        int n = VAKOUserEnum(&raw, flags);
        list.reset(raw);
        return n;
    });
}

int VAKOUserRemainNumGet(void)
{
    return slib::Guarded(kSrcRemainNum, -1, [&] {
        // Domain accounts that are only named in shares are not counted.
        int total = VAKOUserTotalNum(VAKO_USER_ENUM_LOCAL | VAKO_USER_ENUM_DOMAIN);
        if (total < 0)
            return -1;
        char value[kMaxAccountsSize] = "";
        int r = SLIBFileGetKeyValue(SZF_VAKO_INFO_DEFAULTS, kMaxAccountsKey, value, sizeof value, 0);
        if (r < 0)
            return -1;
        // A missing or empty maxaccounts gives 0. Otherwise, for example, a value of 100 with 98
        // accounts listed gives 2, and more accounts than the limit give a negative number.
        if (r == 0 || !*value)
            return 0;
        return atoi(value) - total;
    });
}

int VAKOLocalUserInfoEnum(VAKOLOCALUSERINFO **ppHead)
{
    return slib::Guarded(kSrcLocalInfoEnum, -1, [&] {
        if (!ppHead) {
            USER_ERR(kSrcLocalInfoEnum, SLIB_ERR_BAD_PARAMETER);
            return -1;
        }
        *ppHead = nullptr;
        // tail points at the link to fill next, so nodes join in walk order, which is key order.
        int count = 0;
        VAKOLOCALUSERINFO **tail = ppHead;
        // The records made so far are freed also when memory runs out part way.
        int r = slib::Guarded(kSrcLocalInfoEnum, -1, [&] {
            return WithUserDb(kSrcLocalInfoEnum, [&](VAKOUSERDB *db) {
                return WalkNames(kSrcLocalInfoEnum, db, [&](const std::string &key, const std::string &line) {
                    std::string name;
                    int uid, gid;
                    if (key.find('\\') != std::string::npos || !LineUid(line, name, &uid, &gid) || !Listed(name, uid))
                        return 0;
                    // calloc leaves pNext null, so the last node ends the list without a further
                    // write.
                    auto *node = static_cast<VAKOLOCALUSERINFO *>(calloc(1, sizeof(VAKOLOCALUSERINFO)));
                    if (!node || !(node->szName = strdup(name.c_str()))) {
                        free(node);
                        USER_ERR(kSrcLocalInfoEnum, SLIB_ERR_OUT_OF_MEMORY);
                        return -1;
                    }
                    node->uid = uid;
                    node->gid = gid;
                    *tail = node;
                    tail = &node->pNext;
                    count++;
                    return 0;
                });
            });
        });
        // On any failure the partial list is freed and *ppHead is reset to null.
        if (r < 0) {
            VAKOLocalUserInfoFree(ppHead);
            return -1;
        }
        return count;
    });
}

void VAKOLocalUserInfoFree(VAKOLOCALUSERINFO **ppHead)
{
    if (!ppHead)
        return;
    // next is read before the node is freed.
    for (VAKOLOCALUSERINFO *node = *ppHead; node;) {
        VAKOLOCALUSERINFO *next = node->pNext;
        free(node->szName);
        free(node);
        node = next;
    }
    *ppHead = nullptr;
}

int VAKOGuestSupportGet(void)
{
    // If the body fails, Guarded returns 1, meaning guests are supported.
    return slib::Guarded(kSrcGuestSupport, 1, [&] {
        // The value is read once per process and kept for later calls.
        static int kept = -1;
        if (kept < 0) {
            char value[kGuestValueSize] = "";
            int r = SLIBFileGetKeyValue(SZF_VAKO_INFO_DEFAULTS, "guestsupport", value, sizeof value, 0);
            // Not kept when it cannot be read for want of memory: the next
            // call reads it again.
            if (r < 0 && slib::OutOfMemory())
                return 1;
            // Only the exact text "no" turns guests off. A missing key, "No", or a failed read for
            // any reason other than memory all give 1, and that value is kept.
            kept = r > 0 && strcmp(value, "no") == 0 ? 0 : 1;
        }
        return kept;
    });
}

int VAKOUserSetPasswd(PVAKOUSER *ppUsers, char **pszCrypted, char **pszLm, char **pszNt, int n)
{
    return slib::Guarded(kSrcSetPasswd, -1, [&] {
        int result;
        // An n of 0 passes these checks and takes no lock: 0 is returned and the signal still
        // goes.
        if (!ppUsers || !pszCrypted || !pszLm || !pszNt || n < 0) {
            USER_ERR(kSrcSetPasswd, SLIB_ERR_BAD_PARAMETER);
            result = -1;
        } else {
            result = 0;
            // A ':' or a line end would add fields or lines to the account files.
            for (int i = 0; i < n && result == 0; i++) {
                // Null texts pass here; SetPasswdLocked skips their entries.
                for (const char *text : {pszCrypted[i], pszLm[i], pszNt[i]}) {
                    if (text && !SafeField(text)) {
                        syslog(LOG_ERR, "%s:%d a password text of entry %d holds ':' or a line end", kSrcSetPasswd,
                               __LINE__, i);
                        USER_ERR(kSrcSetPasswd, SLIB_ERR_BAD_PARAMETER);
                        result = -1;
                        break;
                    }
                }
            }
            // Also when memory runs out part way (0x0200): the signal below goes.
            if (result == 0 && n > 0)
                result = slib::Guarded(kSrcSetPasswd, -1,
                                       [&] { return SetPasswdLocked(ppUsers, pszCrypted, pszLm, pszNt, n); });
        }
        // The daemon is signalled whatever the result, bad parameters included.
        VAKOScemdSignal(VAKO_SCEMD_SIGNAL);
        return result;
    });
}

int VAKOScemdSignal(int sig)
{
    int pid = SLIBProcPidFileRead(SZF_SCEMD_PID);
    // 0 and 1 are no daemon of ours: kill(0) is this process group, 1 init.
    if (pid <= 1)
        return 0;
    // A failed kill gives -1 with no code recorded through SLIBError.
    return kill(pid, sig) == 0 ? 0 : -1;
}

} // extern "C"
