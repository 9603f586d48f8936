// Lists of account names: validation, rename propagation into the shares
// and the groups, and the domain accounts that the shares name.
#include "vako/user_list.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <syslog.h>

#include <array>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "keydb/keydb_keys.h"
#include "keydb/keydb_lines.h"
#include "keydb/keydb_store.h"
#include "share_conf_internal.h"
#include "share_internal.h"
#include "user_list_internal.h"
#include "slib/error.h"
#include "slib/szhash.h"
#include "slib/szlist.h"
#include "slibcxx/border.h"
#include "slibcxx/raii.h"
#include "vako/group_op.h"
#include "vako/service.h"
#include "vako/share_db.h"
#include "vako/user_op.h"

namespace {

using keydb_internal::kKeyTooLong;

// The source's own name: log prefix and the file recorded with an error code.
constexpr const char *kSrc = "user_list";

#define LIST_ERR(code) SLIBErrorSetEx((code), kSrc, __LINE__)

constexpr int kWinsSize = 1024;
constexpr char kNobody[] = "nobody";
constexpr char kDomainUsers[] = "\\domain users";

using keydb_internal::ListPtr;
using ShareDbPtr = slib::OwnedPtr<VAKOSHAREDB, VAKOShareDBClose>;
using GroupDbPtr = slib::OwnedPtr<VAKOGROUPDB, VAKOGroupDBClose>;
using UserDbPtr = slib::OwnedPtr<VAKOUSERDB, VAKOUserDBClose>;
using GroupOwner = slib::OwnedPtr<VAKOGROUP, VAKOGroupFree>;

// What the upper-casing of one name in a list gave.
enum class Upper { Ok, NoKey, Failed };

// A name upper-cased for a lookup. A name that the upper-caser refuses as
// text, or whose upper-cased form does not fit a key, names nothing that
// is stored: it is told apart from a failure of the upper-caser itself.
Upper UpperName(const char *name, char *key, int cb, const char *message)
{
    int n = keydb_internal::UpperKey(name, key, cb);
    if (n >= 0)
        return Upper::Ok;
    syslog(LOG_ERR, message, kSrc, __LINE__, name);
    if (n == kKeyTooLong || SLIBErrorGet() == SLIB_ERR_UNICODE)
        return Upper::NoKey;
    return Upper::Failed;
}

// The list joined into the caller's growing buffer of at least need bytes.
int CopyOut(const std::string &text, size_t need, char **ppOut, int *pcbOut)
{
    if (need > INT32_MAX ||
        VAKOCheckAndRealloc(reinterpret_cast<void **>(ppOut), pcbOut, static_cast<int>(need)) != 0) {
        syslog(LOG_ERR, "%s:%d VAKOCheckAndRealloc() failed. vakoerr=0x%04X", kSrc, __LINE__, SLIBErrorGet());
        return -1;
    }
    memcpy(*ppOut, text.c_str(), text.size() + 1);
    return 0;
}

// Joins entries with ',' into the caller's growing buffer (at least 1 byte).
int Join(const std::vector<std::string> &entries, char **ppOut, int *pcbOut)
{
    size_t need = 1;
    for (const std::string &e : entries)
        need += e.size() + 1;
    std::string text;
    text.reserve(need);
    for (const std::string &e : entries) {
        if (!text.empty())
            text += ',';
        text += e;
    }
    return CopyOut(text, need, ppOut, pcbOut);
}

// The names of a list (validate: the validator's Valid or ValidList),
// validated into the caller's growing buffer.
template <class Validate>
int UserValidListBuild(char **ppOut, int *pcbOut, VAKOGROUPDB *pGroupDb, VAKOUSERDB *pUserDb, Validate validate)
{
    if (!ppOut || !pcbOut || !pUserDb) {
        LIST_ERR(SLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    user_list_internal::ListValidator validator(pGroupDb, pUserDb);
    std::string text;
    size_t need;
    if (validate(validator, &text, &need) != 0)
        return -1;
    return CopyOut(text, need, ppOut, pcbOut);
}

// The entries of a comma list, empty ones too.
int SplitList(const char *list, std::vector<std::string> &entries) { return keydb_internal::Split(list, ",", entries); }

// Each entry of a list as a NULL-terminated array of pointers into entries.
std::vector<char *> Array(std::vector<std::string> &entries)
{
    std::vector<char *> array;
    array.reserve(entries.size() + 1);
    for (std::string &e : entries)
        array.push_back(e.data());
    array.push_back(nullptr);
    return array;
}

// Pushes a domain account's name once: 1 pushed, 0 not, -1.
int UserPushDUser(const char *szName, PSLIBSZLIST *ppList, std::unordered_set<std::string> &seen)
{
    if (!szName || !ppList) {
        LIST_ERR(SLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    if (!strchr(szName, '\\') || !seen.insert(szName).second)
        return 0;
    if (SLIBSzListPush(ppList, szName) < 0) {
        syslog(LOG_ERR, "%s:%d ListPush %s fail", kSrc, __LINE__, szName);
        return -1;
    }
    return 1;
}

// Pushes every name of a list with UserPushDUser: the number pushed, or -1.
int PushEach(PSLIBSZLIST names, PSLIBSZLIST *ppList, std::unordered_set<std::string> &seen)
{
    int count = 0;
    for (int i = 0; i < names->nItem; i++) {
        int r = UserPushDUser(SLIBSzListGet(names, i), ppList, seen);
        if (r < 0)
            return -1;
        count += r;
    }
    return count;
}

} // namespace

namespace user_list_internal {

void ListValidator::Learn()
{
    if (learnt_)
        return;
    learnt_ = true;
    groupsStale_ = groupDb_ && VAKOBDbDomainIsNeedToRebuild(groupDb_->pGRPName) == 1;
    usersStale_ = VAKOBDbDomainIsNeedToRebuild(userDb_->pPWDName) == 1;
    char workgroup[kWinsSize];
    // Flags that the query does not set count as 0, but a query that fails
    // for want of memory ends the operation.
    if (slib::StepOutOfMemory([&] { VAKOWinsQuery1(workgroup, sizeof workgroup, &isDomain_, &isSamba_); }))
        throw std::bad_alloc();
}

ListValidator::Name *ListValidator::Find(std::string_view written)
{
    // Every list the dump writes holds it twice: known without a look.
    if (written.size() == sizeof kNobody - 1 && strncasecmp(written.data(), kNobody, written.size()) == 0)
        return &nobody_;
    auto it = names_.find(written);
    if (it != names_.end())
        return &it->second;
    std::string name(written);
    Name n;
    // "nobody" is in every list the dump writes; a domain's names count
    // only on a domain member whose SMB service runs.
    bool skipped = strcasecmp(name.c_str(), kNobody) == 0;
    if (!skipped && name.find('\\') != std::string::npos) {
        Learn();
        skipped = !(isDomain_ && isSamba_);
    }
    if (!skipped) {
        // A name that cannot be upper-cased into a key names nothing
        // stored (logged at each use); the upper-caser's own failure ends
        // the list.
        char key[keydb_internal::kListKeySize];
        int r = keydb_internal::UpperKey(name.c_str(), key, sizeof key);
        if (r >= 0) {
            n.kind = Name::Kind::kKeyed;
            n.key.assign(key, static_cast<size_t>(r));
        } else if (r == kKeyTooLong || SLIBErrorGet() == SLIB_ERR_UNICODE) {
            n.kind = Name::Kind::kNoKey;
        } else {
            syslog(LOG_ERR, "%s:%d SLIBUnicodeUTF8StrUpper failed, str=%s", kSrc, __LINE__, name.c_str());
            return nullptr;
        }
    }
    return &names_.emplace(std::move(name), std::move(n)).first->second;
}

bool ListValidator::Look(std::string_view name, Name &n)
{
    bool isDomain = name.find('\\') != std::string_view::npos;
    char stored[keydb_internal::kListKeySize];
    if (!name.empty() && name[0] == '@') {
        if (isDomain && (Learn(), groupsStale_)) {
            n.present = true;
            n.text = name;
        } else {
            // As VAKOGroupDBCheckExists finds it; a group not looked up for
            // want of memory is not left out.
            int r = keydb_internal::FindName(groupDb_->pGRPName, n.key.c_str() + 1, static_cast<int>(n.key.size()),
                                             stored, sizeof stored);
            if (r < 0 && slib::OutOfMemory())
                return false;
            n.present = r == 1;
            if (n.present)
                n.text = std::string("@") + stored;
        }
    } else if (isDomain && (Learn(), usersStale_)) {
        n.present = true;
        n.text = name;
    } else {
        // As VAKOUserDBCheckExists finds it.
        int r = keydb_internal::FindName(userDb_->pPWDName, n.key.c_str(), static_cast<int>(n.key.size()) + 1, stored,
                                         sizeof stored);
        if (r < 0 && slib::OutOfMemory())
            return false;
        n.present = r == 1;
        if (n.present)
            n.text = stored;
    }
    n.looked = true;
    return true;
}

// The names of one list: its keys met so far, compared one by one while
// they are few.
class ListValidator::Seen {
public:
    bool Insert(const std::string &key)
    {
        if (many_.empty() && n_ < few_.size()) {
            for (size_t i = 0; i < n_; i++)
                if (*few_[i] == key)
                    return false;
            few_[n_++] = &key;
            return true;
        }
        if (many_.empty())
            for (size_t i = 0; i < n_; i++)
                many_.insert(*few_[i]);
        return many_.insert(key).second;
    }

private:
    std::array<const std::string *, 16> few_;
    size_t n_ = 0;
    std::unordered_set<std::string_view> many_;
};

int ListValidator::Add(std::string_view written, Seen &seen, std::string *out, size_t *pNeed)
{
    Name *n = Find(written);
    if (!n)
        return -1;
    if (n->kind == Name::Kind::kNoKey)
        syslog(LOG_ERR, "%s:%d SLIBUnicodeUTF8StrUpper failed, str=%.*s", kSrc, __LINE__,
               static_cast<int>(written.size()), written.data());
    if (n->kind != Name::Kind::kKeyed || !seen.Insert(n->key))
        return 0;
    if (!written.empty() && written[0] == '@' && !groupDb_) {
        LIST_ERR(VAKO_ERR_BAD_FORMAT);
        return -1;
    }
    if (!n->looked && !Look(written, *n))
        return -1;
    if (!n->present)
        return 0;
    if (!out->empty())
        *out += ',';
    *out += n->text;
    *pNeed += n->text.size() + 1;
    return 0;
}

int ListValidator::Valid(const std::vector<std::string_view> &names, std::string *out, size_t *pNeed)
{
    out->clear();
    *pNeed = 1;
    Seen seen;
    for (std::string_view written : names)
        if (Add(written, seen, out, pNeed) != 0)
            return -1;
    return 0;
}

int ListValidator::ValidList(std::string_view list, std::string *out, size_t *pNeed)
{
    out->clear();
    *pNeed = 1;
    Seen seen;
    for (size_t at = 0;;) {
        size_t comma = list.find(',', at);
        if (Add(list.substr(at, comma == std::string_view::npos ? comma : comma - at), seen, out, pNeed) != 0)
            return -1;
        if (comma == std::string_view::npos)
            return 0;
        at = comma + 1;
    }
}

} // namespace user_list_internal

extern "C" {

int VAKOUserGetValidUserList(char **ppszNames, char **ppOut, int *pcbOut)
{
    return slib::Guarded(kSrc, -1, [&] {
        if (!ppszNames) {
            LIST_ERR(SLIB_ERR_BAD_PARAMETER);
            return -1;
        }
        UserDbPtr db(VAKOUserDBOpen());
        if (!db) {
            if (!slib::OutOfMemory())
                LIST_ERR(SLIB_ERR_OPEN);
            return -1;
        }
        std::vector<std::string_view> names;
        for (char **p = ppszNames; *p; p++)
            names.emplace_back(*p);
        return UserValidListBuild(ppOut, pcbOut, nullptr, db.get(),
                                  [&](auto &v, std::string *text, size_t *need) { return v.Valid(names, text, need); });
    });
}

int VAKOUserGetValidUserList2(const char *szList, char **ppOut, int *pcbOut, VAKOGROUPDB *pGroupDb, VAKOUSERDB *pUserDb)
{
    return slib::Guarded(kSrc, -1, [&] {
        if (!szList || !ppOut || !pUserDb) {
            LIST_ERR(SLIB_ERR_BAD_PARAMETER);
            return -1;
        }
        return UserValidListBuild(ppOut, pcbOut, pGroupDb, pUserDb, [&](auto &v, std::string *text, size_t *need) {
            return v.ValidList(szList, text, need);
        });
    });
}

int VAKOUserModifyListConfig(const char *szList, char **ppOut, int *pcbOut, PSLIBSZHASH pRenameMap)
{
    return slib::Guarded(kSrc, -1, [&] {
        if (!szList || !ppOut || !pcbOut || !pRenameMap) {
            LIST_ERR(SLIB_ERR_BAD_PARAMETER);
            return -1;
        }
        if (!*szList) {
            *ppOut = const_cast<char *>(szList);
            *pcbOut = 1;
            return 0;
        }
        // A comma list always splits: only memory can fail it, and its code (0x0200) stays.
        std::vector<std::string> entries;
        if (SplitList(szList, entries) != 0)
            return -1;
        bool changed = false;
        for (std::string &entry : entries) {
            char key[keydb_internal::kListKeySize];
            Upper u = UpperName(entry.c_str(), key, sizeof key, "%s:%d SLIBUnicodeUTF8StrUpper failed [%s]");
            if (u == Upper::Failed)
                return -1;
            if (u == Upper::NoKey)
                continue;
            if (const char *renamed = SzSLIBSzHashGetValue(pRenameMap, key)) {
                entry = renamed;
                changed = true;
            }
        }
        if (!changed) {
            *ppOut = const_cast<char *>(szList);
            *pcbOut = static_cast<int>(strlen(szList)) + 1;
            return 0;
        }
        std::vector<std::string> kept;
        for (std::string &entry : entries)
            if (!entry.empty())
                kept.push_back(std::move(entry));
        return Join(kept, ppOut, pcbOut) == 0 ? 1 : -1;
    });
}

int VAKOUserModifySmbConf(PSLIBSZHASH pRenameMap)
{
    return slib::Guarded(kSrc, -1, [&] {
        if (!pRenameMap) {
            LIST_ERR(SLIB_ERR_BAD_PARAMETER);
            return -1;
        }
        ShareDbPtr db(VAKOShareDBOpen());
        if (!db) {
            if (!slib::OutOfMemory())
                LIST_ERR(SLIB_ERR_OPEN);
            return -1;
        }
        // A rename changes names only: each user list of smb.conf that
        // names an account of the map, a share's or a section's kept as it
        // is, has that entry renamed (or removed) in place, every other
        // entry and line as it was, and the share records are made anew of
        // the file.
        if (share_internal::DumpEdited(db.get(), share_conf::AccountRenames(pRenameMap)) != 0) {
            syslog(LOG_ERR, "%s:%d VAKOShareDBDump failed. vakoerr=0x%04X", kSrc, __LINE__, SLIBErrorGet());
            return -1;
        }
        return 0;
    });
}

int VAKOUserModifyGroup(PSLIBSZHASH pRenameMap)
{
    return slib::Guarded(kSrc, -1, [&] {
        if (!pRenameMap) {
            LIST_ERR(SLIB_ERR_BAD_PARAMETER);
            return -1;
        }
        GroupDbPtr db(VAKOGroupDBOpen());
        if (!db) {
            if (!slib::OutOfMemory())
                LIST_ERR(SLIB_ERR_OPEN);
            return -1;
        }
        std::unordered_set<std::string> handled;
        PVAKOGROUP raw = nullptr;
        bool stored = false;
        // System groups too: a renamed account keeps its memberships.
        while (VAKOGroupDBGetByCursor(db.get(), &raw, VAKO_GROUP_TYPE_LOCAL, 1) == 0) {
            GroupOwner group(raw);
            raw = nullptr;
            char key[VAKO_BDB_NAME_KEY_SIZE];
            int n = keydb_internal::UpperKeyLogged(kSrc, group->szName, key, sizeof key, VAKO_ERR_GROUP_BAD_NAME,
                                                   "%s:%d SLIBUnicodeUTF8StrUpper [%s] failed");
            if (n < 0)
                return -1;
            // Every account is a member of "users", whose record never changes.
            if (!handled.insert(key).second || strcmp(group->szName, SZ_GROUP_USERS) == 0) {
                raw = group.release();
                continue;
            }
            std::vector<std::string> members;
            bool changed = false;
            for (char **m = group->ppMembers; *m; m++) {
                members.emplace_back(*m);
                if (!**m)
                    continue;
                char memberKey[keydb_internal::kListKeySize];
                Upper u = UpperName(*m, memberKey, sizeof memberKey, "%s:%d SLIBUnicodeUTF8StrUpper failed, str=%s");
                if (u == Upper::Failed)
                    return -1;
                const char *renamed = u == Upper::Ok ? SzSLIBSzHashGetValue(pRenameMap, memberKey) : nullptr;
                if (renamed) {
                    members.back() = renamed;
                    changed = true;
                }
            }
            if (changed) {
                std::vector<char *> array = Array(members);
                VAKOGROUP record = {group->szName, group->gid, array.data(), group->type, 0};
                if (VAKOGroupDBSet(db.get(), key, n, &record) != 0) {
                    syslog(LOG_ERR, "%s:%d VAKOGroupDBSet %s failed. vakoerr=0x%04X", kSrc, __LINE__, group->szName,
                           SLIBErrorGet());
                    return -1;
                }
                stored = true;
            }
            raw = group.release();
        }
        VAKOGroupFree(raw);
        if (SLIBErrorGet() != SLIB_ERR_END_OF_ENUM) {
            syslog(LOG_ERR, "%s:%d VAKOGroupDBGetByCursor() error. vakoerr=0x%04X", kSrc, __LINE__, SLIBErrorGet());
            return -1;
        }
        if (stored && VAKOGroupDBDump(db.get()) != 0) {
            syslog(LOG_ERR, "%s:%d VAKOGroupDBDump failed. vakoerr=0x%04X", kSrc, __LINE__, SLIBErrorGet());
            return -1;
        }
        return 0;
    });
}

int VAKOUserPushDUserUsed(PSLIBSZLIST *ppList)
{
    return slib::Guarded(kSrc, -1, [&] {
        if (!ppList || !*ppList) {
            LIST_ERR(SLIB_ERR_BAD_PARAMETER);
            return -1;
        }
        ShareDbPtr db(VAKOShareDBOpen());
        if (!db) {
            if (!slib::OutOfMemory())
                LIST_ERR(SLIB_ERR_OPEN);
            return -1;
        }
        ListPtr names(PslSLIBSzListAlloc(512));
        if (!names) {
            LIST_ERR(SLIB_ERR_OUT_OF_MEMORY);
            return -1;
        }
        std::unordered_set<std::string> seen;
        int count = 0;
        int end = share_internal::WalkShares(db.get(), kSrc, [&](VAKOSHARE *share) {
            std::vector<std::string> entries;
            if (SplitList(share->szWriteList, entries) != 0) {
                syslog(LOG_ERR, "%s:%d SLIBStrSep failed", kSrc, __LINE__);
                return -1;
            }
            for (const std::string &entry : entries) {
                if (entry[0] != '@') {
                    int pushed = UserPushDUser(entry.c_str(), ppList, seen);
                    if (pushed < 0)
                        return -1;
                    count += pushed;
                    continue;
                }
                SLIBSzListRemoveAll(names.get());
                PSLIBSZLIST list = names.release();
                bool all = entry.find(kDomainUsers) != std::string::npos;
                int got = all ? VAKOUserEnum(&list, VAKO_USER_ENUM_DOMAIN)
                              : VAKOGroupListMember(entry.c_str() + 1, &list);
                names.reset(list);
                // A group removed since the list was written has no members.
                if (got < 0 && (all || SLIBErrorGet() != VAKO_ERR_GROUP_NOT_FOUND))
                    return -1;
                int pushed = got < 0 ? 0 : PushEach(names.get(), ppList, seen);
                if (pushed < 0)
                    return -1;
                count += pushed;
                // Every loaded domain account is in: nothing more can be found.
                if (all)
                    return 1;
            }
            return 0;
        });
        if (end != 0)
            return -1;
        return count;
    });
}

} // extern "C"
