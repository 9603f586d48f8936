// smb.conf as the share database's dump writes it: a share's section of its
// record, a reserved section of its lines, the rewrite of a share's section
// that keeps every line a change did not touch, and the dump that edits the
// user lists of every section for a rename or a removal.
#include <string.h>
#include <syslog.h>

#include <string>
#include <string_view>
#include <vector>

#include "share_conf_internal.h"
#include "share_db_conf_internal.h"
#include "slib/error.h"
#include "slib/szlist.h"
#include "slibcxx/border.h"
#include "slibcxx/raii.h"
#include "vako/keydb.h"
#include "vako/share_db.h"

namespace share_db_internal {

namespace {

constexpr int kWordSize = 32;

} // namespace

bool PartLines(const VAKOSHARE *share, PartText &lines)
{
    std::string valid;
    if (*share->szReadList && *share->szWriteList)
        valid = std::string(share->szReadList) + "," + share->szWriteList;
    else
        valid = *share->szReadList ? share->szReadList : share->szWriteList;
    if (RemoveSameUsers(valid.data()) < 0) {
        syslog(LOG_ERR, "%s:%d RemoveSameUsers() failed! vakoerr=0x%04X, szUserList=[%s]", kSrcDump, __LINE__,
               SLIBErrorGet(), valid.c_str());
        return false;
    }
    valid.resize(strlen(valid.c_str()));
    char guestOk[kWordSize], writeable[kWordSize];
    if (ShareFTypeSetToConf(share->fType, guestOk, writeable, sizeof guestOk, sizeof writeable) != 0) {
        syslog(LOG_ERR, "%s:%d ShareFTypeSetToConf() failed! vakoerror=0x%04X, session[%s], fType=%d", kSrcDump,
               __LINE__, SLIBErrorGet(), share->szName, share->fType);
        return false;
    }
    // An empty list gives "nobody,nobody"; a name holding a blank is quoted,
    // or the file server would read two.
    auto list = [](const char *l) {
        return std::string("nobody,") + share_conf::QuotedList(l) + (*l ? "," : "") + "nobody";
    };
    auto yes = [](bool b) { return std::string(b ? kYes : kNo); };
    const std::string value[kPartLines] = {
        {},
        list(share->szInvalidUsers),
        list(valid.c_str()),
        std::string("\"") + share->szComment + "\"",
        share->szPath,
        guestOk,
        yes(share->fBrowseable != 0),
        yes(share->ftpFlags & VAKO_SHARE_FTP_NO_LIST),
        yes(share->ftpFlags & VAKO_SHARE_FTP_NO_MODIFY),
        yes(share->ftpFlags & VAKO_SHARE_FTP_NO_DOWNLOAD),
        list(share->szReadList),
        list(share->szWriteList),
        writeable,
    };
    lines[0] = std::string("[") + share->szName + "]\n";
    for (int k = 1; k < kPartLines; k++)
        lines[k] = std::string("\t") + kPartKey[k] + "=" + value[k] + "\n";
    return true;
}

bool ReservedPart(const std::string &value, std::string &text)
{
    if (value.empty()) {
        SHARE_ERR(kSrcDump, SLIB_ERR_BAD_PARAMETER);
        return false;
    }
    ListPtr lines(VAKOListDBUnpack(value.data(), static_cast<int>(value.size())));
    if (!lines) {
        syslog(LOG_ERR, "%s:%d errno=%d VAKOListDBUnpack() failed!!", kSrcDump, __LINE__, SLIBErrorGet());
        return false;
    }
    for (int i = 0; i < lines->nItem; i++) {
        const char *item = SLIBSzListGet(lines.get(), i);
        // The file server would take what follows a line end as lines of
        // their own (a share's record refuses them alike).
        if (strpbrk(item, "\r\n")) {
            syslog(LOG_ERR, "%s:%d a line end in line %d of reserved section [%s] is refused.", kSrcDump, __LINE__, i,
                   SLIBSzListGet(lines.get(), 0));
            SHARE_ERR(kSrcDump, SLIB_ERR_BAD_PARAMETER);
            return false;
        }
        text += i == 0 ? std::string("[") + item + "]\n" : std::string("\t") + item + "\n";
    }
    return true;
}

bool WriteChanged(ConfOut &out, const std::vector<ReadLine> &lines, const PartText &was, const PartText &now)
{
    size_t last[kPartLines] = {};
    size_t lastPair = 0;
    for (size_t j = 1; j < lines.size(); j++) {
        std::string key, value;
        if (!ParsePair(share_conf::Joined(lines[j].Content()), key, value))
            continue;
        lastPair = j;
        for (int k = 1; k < kPartLines; k++)
            if (share_conf::KeyIs(key, kPartKey[k]))
                last[k] = j;
    }
    std::vector<int> partOf(lines.size(), 0);
    bool present[kPartLines] = {};
    for (int k = 1; k < kPartLines; k++) {
        present[k] = last[k] != 0;
        if (present[k])
            partOf[last[k]] = k;
    }
    auto changed = [&](int k) { return was[k] != now[k]; };
    auto missing = [&] {
        for (int k = 1; k < kPartLines; k++)
            if (!present[k] && changed(k) && !out.Line(now[k]))
                return false;
        return true;
    };
    if (!out.Line(changed(0) ? now[0] : lines[0].whole) || (lastPair == 0 && !missing()))
        return false;
    for (size_t j = 1; j < lines.size(); j++) {
        int k = partOf[j];
        if (!out.Write(k > 0 && changed(k) ? now[k] : lines[j].whole) || (j == lastPair && !missing()))
            return false;
    }
    return true;
}

} // namespace share_db_internal

namespace {

using namespace share_db_internal;

} // namespace

int share_internal::DumpEdited(VAKOSHAREDB *db, const share_conf::Edit &edit)
{
    return slib::Guarded(kSrcDump, -1, [&] {
        int r = DumpTo(db, &edit);
        // smb.conf changed behind the database, which the dump has built anew
        // of it: the edit, which needs only the file's text, is made there.
        if (r != 0 && SLIBErrorGet() == VAKO_ERR_SHARE_OUT_OF_STEP) {
            slib::OwnedPtr<VAKOSHAREDB, VAKOShareDBClose> again(VAKOShareDBOpen());
            if (again)
                r = DumpTo(again.get(), &edit);
        }
        return r;
    });
}
