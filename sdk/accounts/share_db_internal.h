// What the share database's sources share (not part of the C interface):
// the names of its operations, the record that a share section of smb.conf
// makes, and the build of the database from smb.conf.
#pragma once

#include <stdio.h>
#include <syslog.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "keydb/keydb_store.h"
#include "share_conf_internal.h"
#include "share_internal.h"
#include "slib/error.h"
#include "slibcxx/border.h"
#include "slibcxx/raii.h"
#include "user_list_internal.h"
#include "vako/group_db.h"
#include "vako/share_db.h"
#include "vako/user_db.h"

#define SHARE_ERR(src, code) SLIBErrorSetEx((code), (src), __LINE__)

#pragma GCC visibility push(hidden)

namespace share_db_internal {

using keydb_internal::Buf;
using keydb_internal::ListPtr;
using share_internal::IsReservedName;
using share_internal::UpperKeyLoggedOrBufferSmall;
namespace place = share_internal::place;
using Ordinal = place::Ordinal;

// The operations' own source names: log prefixes and the file recorded with
// an error code.
constexpr const char *kSrcBuild = "share_db_build";
constexpr const char *kSrcAllocFromConf = "share_alloc_from_conf";
constexpr const char *kSrcDump = "share_db_dump";

constexpr char kYes[] = "yes";
constexpr char kNo[] = "no";

using ShareOwner = slib::OwnedPtr<VAKOSHARE, VAKOShareFree>;
using GroupDbPtr = slib::OwnedPtr<VAKOGROUPDB, VAKOGroupDBClose>;
using UserDbPtr = slib::OwnedPtr<VAKOUSERDB, VAKOUserDBClose>;

// The group and user databases that validate a build's user lists, opened
// at the first share section and kept for the rest of the build.
class Validators {
public:
    // 0, or -1 with 0x0900 or 0x0200.
    int Open()
    {
        if (!groups_)
            groups_.reset(VAKOGroupDBOpen());
        if (groups_ && !users_)
            users_.reset(VAKOUserDBOpen());
        if (groups_ && users_) {
            if (!valid_)
                valid_ = std::make_unique<user_list_internal::ListValidator>(groups_.get(), users_.get());
            return 0;
        }
        syslog(LOG_ERR, "%s:%d the %s database cannot be opened. vakoerr=0x%04X", kSrcAllocFromConf, __LINE__,
               groups_ ? "user" : "group", SLIBErrorGet());
        if (!slib::OutOfMemory())
            SHARE_ERR(kSrcAllocFromConf, SLIB_ERR_OPEN);
        return -1;
    }
    // Each account and group looked up once, however many lists name it.
    user_list_internal::ListValidator &valid() { return *valid_; }

private:
    GroupDbPtr groups_;
    UserDbPtr users_;
    std::unique_ptr<user_list_internal::ListValidator> valid_;
};

// The values of a share section's keys that make its record (a later line
// of a key replacing the value of an earlier one), and whether it has any
// pair at all.
class SectionPairs {
public:
    enum Key {
        kComment,
        kPath,
        kInvalidUsers,
        kWriteList,
        kReadList,
        kGuestOk,
        kWriteable,
        kBrowseable,
        kFtpList,
        kFtpModify,
        kFtpDownload,
        kKeys
    };
    static constexpr std::string_view kName[kKeys] = {
        "comment",
        "path",
        "invalid users",
        "write list",
        "read list",
        "guest ok",
        "writeable",
        "browseable",
        "ftp disable list",
        "ftp disable modify",
        "ftp disable download",
    };

    // The pairs of a string hash.
    explicit SectionPairs(PSLIBSZHASH hash)
    {
        for (int k = 0; k < kKeys; k++)
            if (const char *v = SzSLIBSzHashGetValue(hash, std::string(kName[k]).c_str()))
                Set(k, v);
        any_ = hash->nItem > 0;
    }
    SectionPairs() = default;

    // A line's pair: its key as the file server takes it (letter case and
    // blanks aside), a list's value with its quotes (list), any other's
    // trimmed of them (value).
    void Set(std::string_view key, std::string_view value, std::string_view list)
    {
        any_ = true;
        int k = 0;
        // The dump writes each key as the table does.
        while (k < kKeys && key != kName[k])
            k++;
        for (int i = 0; k == kKeys && i < kKeys; i++)
            if (share_conf::KeyIs(key, kName[i]))
                k = i;
        if (k == kKeys)
            return;
        Set(k, k == kInvalidUsers || k == kWriteList || k == kReadList ? list : value);
    }
    // The value of a key, NULL when the section has none.
    const char *operator[](Key k) const { return has_[k] ? values_[k].c_str() : nullptr; }
    bool empty() const { return !any_; }
    void Reset()
    {
        any_ = false;
        has_ = {};
    }

private:
    void Set(int k, std::string_view value)
    {
        values_[k].assign(value);
        has_[k] = true;
    }
    std::array<std::string, kKeys> values_;
    std::array<bool, kKeys> has_ = {};
    bool any_ = false;
};

// With literal, also the record with the lists as the file gives them
// (Literal) into *literal; none there when they are the validated ones,
// the everyday case, where it is the record itself.
VAKOSHARE *AllocFromConf(const char *name, const SectionPairs &value, Validators &dbs, ShareOwner *literal = nullptr);

// With fresh, db is a file that the build made itself and holds no share.
int Build(FILE *fp, VAKOSHAREDB *db, bool fresh);

} // namespace share_db_internal

#pragma GCC visibility pop
