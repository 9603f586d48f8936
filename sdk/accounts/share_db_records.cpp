// A share section's record: made of the section's pairs, its user lists
// checked against the accounts and groups, and the words of smb.conf that
// give its permissions.
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <syslog.h>

#include <string>
#include <string_view>
#include <vector>

#include "keydb/keydb_store.h"
#include "share_conf_internal.h"
#include "share_db_internal.h"
#include "share_internal.h"
#include "slib/error.h"
#include "slib/szhash.h"
#include "slib/szlist.h"
#include "slibcxx/border.h"
#include "slibcxx/raii.h"
#include "vako/share.h"
#include "vako/share_db.h"

namespace {

using namespace share_db_internal;
using keydb_internal::HashPtr;

// The operations' own source names: log prefixes and the file recorded with
// an error code.
constexpr const char *kSrcTypeGet = "share_section_type_get";
constexpr const char *kSrcGetFromConf = "share_fType_get_from_conf";
constexpr const char *kSrcSetToConf = "share_fType_set_to_conf";
constexpr const char *kSrcRemoveSame = "share_remove_same_users";

constexpr int kSameUsersSize = 1024;
constexpr const char *kReserved[] = {"global", "home", "printers"};
constexpr char kUsersEntry[] = "@users";

// Calls fn(entry) for each entry of a comma list, empty ones too, until it
// returns true: true when it did.
template <class Fn> bool AnyEntry(std::string_view list, Fn fn)
{
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string_view::npos)
            end = list.size();
        if (fn(list.substr(start, end - start)))
            return true;
        start = end + 1;
    }
    return false;
}

// True when the comma list holds entry as a whole entry.
bool HasEntry(std::string_view list, std::string_view entry)
{
    return AnyEntry(list, [&](std::string_view e) { return e == entry; });
}

// A list as the file gives it, of its items as the file server reads them
// (ListItems), without the "nobody" entries that every list the dump writes
// holds: what the record's list is compared with when a call set the share,
// so that a list the validation changed (a name no longer there, another
// letter case) is written anew then.
std::string Literal(const std::vector<std::string> &items)
{
    std::string out;
    for (const std::string &item : items)
        if (strcasecmp(item.c_str(), "nobody") != 0)
            out.append(out.empty() ? "" : ",").append(item);
    return out;
}

// The names of a list's items as the validation takes them, joined by
// ','. An item holding a comma (quoted) is one name to the file server, and
// no account or group has it: it must not become two.
std::string Names(const std::vector<std::string> &items)
{
    std::string out;
    for (const std::string &item : items)
        if (item.find(',') == std::string::npos)
            out.append(out.empty() ? "" : ",").append(item);
    return out;
}

} // namespace

VAKOSHARE *share_db_internal::AllocFromConf(const char *name, const SectionPairs &value, Validators &dbs,
                                            ShareOwner *literal)
{
    if (!name) {
        SHARE_ERR(kSrcAllocFromConf, SLIB_ERR_BAD_PARAMETER);
        return nullptr;
    }
    if (dbs.Open() != 0)
        return nullptr;
    using K = SectionPairs;
    const K::Key listKey[3] = {K::kInvalidUsers, K::kWriteList, K::kReadList};
    std::string validated[3];
    // Each list read once, for its names and for its text as the file gives
    // it.
    std::vector<std::string> items[3];
    for (int i = 0; i < 3; i++) {
        const char *v = value[listKey[i]];
        if (v)
            items[i] = share_conf::ListItems(v);
        size_t need;
        int r = v ? dbs.valid().ValidList(Names(items[i]), &validated[i], &need) : -1;
        if (r != 0) {
            syslog(LOG_NOTICE, "%s:%d VAKOUserGetValidUserList2 error. sz[%d]=[%s]", kSrcAllocFromConf, __LINE__, i,
                   v ? v : "(null)");
            // A list that is there but could not be read must never count as
            // empty: an empty deny list would let its users in.
            if (v)
                return nullptr;
            validated[i].clear();
            continue;
        }
    }
    // "@users" as a whole entry: "@users_ro" is another group.
    constexpr int kListType[3] = {VAKO_SHARE_NO_ACCESS, VAKO_SHARE_READ_WRITE, VAKO_SHARE_READ_ONLY};
    int fType = 0;
    for (int i = 0; i < 3 && !fType; i++)
        if (HasEntry(validated[i], kUsersEntry))
            fType = kListType[i];
    if (!fType) {
        const char *guestOk = value[K::kGuestOk], *writeable = value[K::kWriteable];
        fType = ShareFTypeGetFromConf(guestOk, writeable);
        if (fType < 0) {
            syslog(LOG_ERR, "%s:%d errno=%d unknown error!! guest ok = %s, writeable = %s", kSrcAllocFromConf, __LINE__,
                   SLIBErrorGet(), guestOk ? guestOk : "NULL", writeable ? writeable : "NULL");
            // Words outside the table (none, "no"/"yes", "No"/"No") grant
            // guests nothing: read-only would open a private share to them
            // at the next dump.
            fType = VAKO_SHARE_NO_ACCESS;
        }
    }
    const char *browseable = value[K::kBrowseable];
    int ftpFlags = 0;
    const struct {
        K::Key key;
        int flag;
    } ftp[] = {{K::kFtpList, VAKO_SHARE_FTP_NO_LIST},
               {K::kFtpModify, VAKO_SHARE_FTP_NO_MODIFY},
               {K::kFtpDownload, VAKO_SHARE_FTP_NO_DOWNLOAD}};
    for (const auto &f : ftp) {
        const char *v = value[f.key];
        if (v && strcmp(v, kYes) == 0)
            ftpFlags |= f.flag;
    }
    VAKOSHAREINFO info = {name,
                          value[K::kComment],
                          value[K::kPath],
                          validated[0].c_str(),
                          validated[1].c_str(),
                          validated[2].c_str(),
                          fType,
                          browseable && strcmp(browseable, kNo) == 0 ? 0 : 1,
                          ftpFlags};
    ShareOwner record(VAKOShareAlloc(&info));
    if (record && literal) {
        std::string lists[3];
        for (int i = 0; i < 3; i++)
            lists[i] = Literal(items[i]);
        if (lists[0] == validated[0] && lists[1] == validated[1] && lists[2] == validated[2])
            return record.release();
        info.szInvalidUsers = lists[0].c_str();
        info.szWriteList = lists[1].c_str();
        info.szReadList = lists[2].c_str();
        literal->reset(VAKOShareAlloc(&info));
        if (!*literal)
            return nullptr;
    }
    return record.release();
}

bool share_internal::IsReservedName(const char *name)
{
    for (const char *r : kReserved)
        if (strcasecmp(name, r) == 0)
            return true;
    return false;
}

extern "C" {

int VAKOShareSectionTypeGet(const char *name)
{
    if (!name) {
        SHARE_ERR(kSrcTypeGet, SLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    return IsReservedName(name) ? VAKO_SHARE_SECTION_RESERVED : VAKO_SHARE_SECTION_SHARE;
}

VAKOSHARE *ShareAllocFromConf(const char *name, PSLIBSZHASH pairs)
{
    return slib::Guarded(kSrcAllocFromConf, static_cast<VAKOSHARE *>(nullptr), [&] {
        if (!name || !pairs) {
            SHARE_ERR(kSrcAllocFromConf, SLIB_ERR_BAD_PARAMETER);
            return static_cast<VAKOSHARE *>(nullptr);
        }
        Validators dbs;
        return AllocFromConf(name, SectionPairs(pairs), dbs);
    });
}

int ShareFTypeGetFromConf(const char *guestOk, const char *writeable)
{
    if (!guestOk || !writeable) {
        SHARE_ERR(kSrcGetFromConf, SLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    bool guest = strcmp(guestOk, kYes) == 0, write = strcmp(writeable, kYes) == 0;
    if (guest && write)
        return VAKO_SHARE_READ_WRITE;
    if (guest && strcmp(writeable, kNo) == 0)
        return VAKO_SHARE_READ_ONLY;
    if (strcmp(guestOk, kNo) == 0 && strcmp(writeable, kNo) == 0)
        return VAKO_SHARE_NO_ACCESS;
    SHARE_ERR(kSrcGetFromConf, VAKO_ERR_SHARE_PERMISSION);
    return -1;
}

int ShareFTypeSetToConf(int fType, char *guestOk, char *writeable, int cbGuestOk, int cbWriteable)
{
    if (fType <= 0 || !guestOk || !writeable || cbGuestOk < 4 || cbWriteable < 4) {
        SHARE_ERR(kSrcSetToConf, SLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    const char *g, *w;
    if (fType & VAKO_SHARE_NO_ACCESS) {
        g = kNo;
        w = kNo;
    } else if (fType & VAKO_SHARE_READ_WRITE) {
        g = kYes;
        w = kYes;
    } else if (fType & VAKO_SHARE_READ_ONLY) {
        g = kYes;
        w = kNo;
    } else {
        SHARE_ERR(kSrcSetToConf, VAKO_ERR_SHARE_FTYPE);
        return -1;
    }
    snprintf(guestOk, static_cast<size_t>(cbGuestOk), "%s", g);
    snprintf(writeable, static_cast<size_t>(cbWriteable), "%s", w);
    return 0;
}

int RemoveSameUsers(char *list)
{
    return slib::Guarded(kSrcRemoveSame, -1, [&] {
        if (!list) {
            syslog(LOG_ERR, "%s:%d szUserList is NULL!!\n", kSrcRemoveSame, __LINE__);
            SHARE_ERR(kSrcRemoveSame, SLIB_ERR_BAD_PARAMETER);
            return -1;
        }
        if (!*list)
            return 0;
        HashPtr names(SLIBSzHashAlloc(kSameUsersSize));
        ListPtr keys(PslSLIBSzListAlloc(kSameUsersSize));
        if (!names || !keys) {
            SHARE_ERR(kSrcRemoveSame, SLIB_ERR_OUT_OF_MEMORY);
            return -1;
        }
        // The caller's list is rewritten only once the new one is whole: a
        // failure leaves it as it was.
        bool failed = AnyEntry(list, [&](std::string_view item) {
            if (item.empty())
                return false;
            std::string name(item);
            PSLIBSZHASH raw = names.release();
            int r = SLIBSzHashSetValue(&raw, name.c_str(), "");
            names.reset(raw);
            return r < 0;
        });
        if (failed) {
            if (!slib::OutOfMemory())
                SHARE_ERR(kSrcRemoveSame, SLIB_ERR_OUT_OF_MEMORY);
            return -1;
        }
        PSLIBSZLIST raw = keys.release();
        int n = SLIBSzHashEnumKey(names.get(), &raw);
        keys.reset(raw);
        if (n < 0)
            return -1;
        // The distinct names are never longer than the list they came from.
        std::string joined;
        for (int i = 0; i < keys->nItem; i++) {
            if (i)
                joined += ',';
            joined += SLIBSzListGet(keys.get(), i);
        }
        memcpy(list, joined.c_str(), joined.size() + 1);
        return 1;
    });
}

} // extern "C"
