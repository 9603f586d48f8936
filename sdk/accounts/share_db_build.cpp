// The share database built from smb.conf: each section read into its record
// and its place, a section no record can be made of kept as it is.
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "keydb/keydb_keys.h"
#include "keydb/keydb_store.h"
#include "share_db_conf_internal.h"
#include "share_db_internal.h"
#include "share_internal.h"
#include "slib/error.h"
#include "slib/szhash.h"
#include "slib/szlist.h"
#include "slibcxx/border.h"
#include "slibcxx/lines.h"
#include "slibcxx/raii.h"
#include "vako/keydb.h"
#include "vako/service.h"
#include "vako/share.h"
#include "vako/share_db.h"

namespace {

using namespace share_db_internal;
using share_internal::packed::GetWord;
using slib::SavedError;

constexpr int kSectionNameSize = 495;
constexpr int kListSize = 512;
constexpr int kNoSection = -1;

// How storing one section ended.
enum class Stored { Ok, Invalid, Failed };

// The codes with which a section is refused for what it holds; any other
// failure (memory, a database) is no fault of the section.
bool SectionFault(int code)
{
    return code == SLIB_ERR_BAD_PARAMETER || code == VAKO_ERR_SHARE_BAD_NAME || code == VAKO_ERR_SHARE_BAD_PATH ||
           code == VAKO_ERR_SHARE_EXISTS || code == SLIB_ERR_BUFFER_SMALL || code == SLIB_ERR_UNICODE;
}

// A record packed into out, as the database stores it.
bool PackInto(const VAKOSHARE *share, std::string &out)
{
    slib::HeapPtr<unsigned char> packed(static_cast<unsigned char *>(VAKOShareDBPack(share)));
    if (!packed)
        return false;
    out.assign(reinterpret_cast<const char *>(packed.get()),
               static_cast<size_t>(GetWord(packed.get() + share_internal::packed::kValueLength)));
    return true;
}

// The shares of a build into a file that it made itself: the file holds no
// other share, so a name is taken when it is among them or held by a
// section kept as it is. Their records and places go into the file once
// all are read, in key order, which the store takes fastest; a failed build
// removes the file, whatever it holds.
class FreshShares {
public:
    bool Taken(const std::string &key) const { return keys_.count(key) != 0 || held_.count(key) != 0; }
    // The upper-cased name of a section kept as it is.
    void Hold(std::string key) { held_.insert(std::move(key)); }
    // The record of a share whose name is not taken.
    void Add(const std::string &key, std::string value)
    {
        keys_.insert(key);
        shares_.push_back({key, std::move(value), {}});
    }
    // The place of the share added last.
    void Place(std::string value) { shares_.back().place = std::move(value); }
    // 0, or -1 (the store's code recorded).
    int Store(VAKOBDB *bdb)
    {
        // A place's key is the share's after a prefix that sorts before
        // every share's: the places in the shares' order, then the shares.
        std::vector<const Share *> order;
        order.reserve(shares_.size());
        for (const Share &s : shares_)
            order.push_back(&s);
        std::sort(order.begin(), order.end(), [](const Share *a, const Share *b) { return a->key < b->key; });
        for (const Share *s : order) {
            std::string key = place::ShareKey(s->key);
            if (!s->place.empty() && Put(bdb, key, s->place) != 0)
                return -1;
        }
        for (const Share *s : order)
            if (Put(bdb, s->key, s->record) != 0)
                return -1;
        return 0;
    }

private:
    struct Share {
        std::string key, record, place;
    };
    static int Put(VAKOBDB *bdb, const std::string &key, const std::string &value)
    {
        return keydb_internal::PutUnique(bdb, key.c_str(), static_cast<int>(key.size()) + 1, value.data(),
                                         static_cast<int>(value.size()));
    }
    std::unordered_set<std::string> keys_, held_;
    std::vector<Share> shares_;
};

// A new share, its record packed into value, that a build into a file it
// made itself stores, its key into *key: 0, or -1 (0x1300 when the name is
// taken, in any letter case).
int StoreNew(const char *name, const std::string &value, FreshShares &fresh, std::string *key)
{
    char upper[VAKO_SHARE_KEY_SIZE];
    int cch = UpperKeyLoggedOrBufferSmall(kSrcBuild, name, upper);
    if (cch < 0)
        return -1;
    key->assign(upper, static_cast<size_t>(cch));
    if (fresh.Taken(*key)) {
        SHARE_ERR(kSrcBuild, VAKO_ERR_SHARE_EXISTS);
        return -1;
    }
    fresh.Add(*key, value);
    return 0;
}

// With built and literal, a share's record as stored and with its lists as
// the file gives them, each packed, into *built and *literal; with fresh
// (and built), a share is stored by StoreNew, its key into *key.
Stored SetOne(VAKOSHAREDB *db, PSLIBSZLIST lines, const SectionPairs &pairs, const char *section, int type,
              Validators &dbs, std::string *built = nullptr, std::string *literal = nullptr,
              FreshShares *fresh = nullptr, std::string *key = nullptr)
{
    if (!db || !db->pDb || !lines || !section || ((fresh || literal) && !built)) {
        SHARE_ERR(kSrcBuild, SLIB_ERR_BAD_PARAMETER);
        return Stored::Failed;
    }
    if (type == VAKO_SHARE_SECTION_SHARE) {
        if (pairs.empty())
            return Stored::Invalid;
        ShareOwner asRead;
        ShareOwner record(AllocFromConf(section, pairs, dbs, literal ? &asRead : nullptr));
        if (!record) {
            syslog(LOG_ERR, "%s:%d ShareAllocFromConf [%s] failed. vakoerr=0x%04X", kSrcBuild, __LINE__, section,
                   SLIBErrorGet());
            return SectionFault(SLIBErrorGet()) ? Stored::Invalid : Stored::Failed;
        }
        // A fresh file's record is packed once, for the store and the place.
        bool set = fresh ? PackInto(record.get(), *built) && StoreNew(section, *built, *fresh, key) == 0
                         : VAKOShareDBSet(db, nullptr, record.get()) == 0;
        if (!set) {
            syslog(LOG_ERR, "%s:%d VAKOShareDBSet failed. vakoerr=0x%04X", kSrcBuild, __LINE__, SLIBErrorGet());
            return SectionFault(SLIBErrorGet()) ? Stored::Invalid : Stored::Failed;
        }
        if (built && !fresh && !PackInto(record.get(), *built))
            return Stored::Failed;
        // No record as read: the file's lists are the validated ones.
        if (literal && asRead && !PackInto(asRead.get(), *literal))
            return Stored::Failed;
        if (literal && !asRead)
            *literal = *built;
        return Stored::Ok;
    }
    if (type == VAKO_SHARE_SECTION_RESERVED) {
        if (lines->nItem == 0)
            return Stored::Invalid;
        if (VAKOListDBSet(db->pDb, section, lines) != 0) {
            syslog(LOG_ERR, "%s:%d VAKOListDBSet [%s] failed. vakoerr=0x%04X", kSrcBuild, __LINE__, section,
                   SLIBErrorGet());
            return Stored::Failed;
        }
        return Stored::Ok;
    }
    SHARE_ERR(kSrcBuild, VAKO_ERR_SHARE_SECTION_TYPE);
    syslog(LOG_ERR, "%s:%d section type is unexpected! iSecType=%d", kSrcBuild, __LINE__, type);
    return Stored::Invalid;
}

// The section the build is reading.
struct Reading {
    int type = kNoSection;
    bool refused = false; // kept as it is, whatever it holds
    Ordinal at = 0;
    char name[kSectionNameSize] = "";
};

// A section kept as it is: its ordinal into kept, and its name marked taken,
// in any letter case (the file server would merge a share of that name into
// it); with fresh, marked there too. A name that gives no key is no share's.
// False when the mark cannot be stored.
bool Keep(VAKOSHAREDB *db, const Reading &cur, std::vector<Ordinal> &kept, FreshShares *fresh)
{
    kept.push_back(cur.at);
    char key[VAKO_SHARE_KEY_SIZE];
    SavedError saved;
    int n = cur.name[0] ? keydb_internal::UpperKey(cur.name, key, sizeof key) : keydb_internal::kKeyTooLong;
    if (n == -1 && slib::OutOfMemory())
        return false;
    saved.Restore();
    if (n < 0)
        return true;
    std::string upper(key, static_cast<size_t>(n));
    if (WriteValue(db->pDb, place::kHeldPrefix + upper, Words({cur.at}))) {
        if (fresh)
            fresh->Hold(std::move(upper));
        return true;
    }
    syslog(LOG_ERR, "%s:%d the name of section [%s] cannot be marked taken. vakoerr=0x%04X", kSrcBuild, __LINE__,
           cur.name, SLIBErrorGet());
    return false;
}

// The section just read into the database with its place, or its ordinal
// into kept when no record can be made of it: false when the build must
// stop (logged, its code recorded). With fresh, a share's record and place
// go there.
bool StoreSection(VAKOSHAREDB *db, PSLIBSZLIST lines, const SectionPairs &pairs, const Reading &cur, Validators &dbs,
                  std::vector<Ordinal> &kept, FreshShares *fresh)
{
    if (cur.refused)
        return Keep(db, cur, kept, fresh);
    std::string recordKey, placeKey, earlier;
    if (cur.type == VAKO_SHARE_SECTION_RESERVED) {
        // A later section of the name takes the record; the earlier one is
        // kept as it is.
        recordKey = ReservedKey(cur.name);
        placeKey = place::kReservedPrefix + recordKey.substr(1);
        int r = ReadValue(db->pDb, placeKey, earlier);
        Ordinal at;
        std::string_view stored;
        if (r < 0)
            return false;
        if (r == 1 && ReadPlace(earlier, at, stored))
            kept.push_back(at);
    }
    std::string value, literal, shareKey;
    Stored s = SetOne(db, lines, pairs, cur.name, cur.type, dbs, &value, &literal, fresh, &shareKey);
    if (s != Stored::Ok) {
        syslog(LOG_ERR, "%s:%d ShareDBSetOne() failed! vakoerr=0x%04X", kSrcBuild, __LINE__, SLIBErrorGet());
        if (s == Stored::Failed)
            return false;
        syslog(LOG_NOTICE, "%s:%d section [%s] is kept in %s as it is, without a record.", kSrcBuild, __LINE__,
               cur.name, SZF_SMB_CONF);
        return Keep(db, cur, kept, fresh);
    }
    std::string placeValue;
    if (cur.type == VAKO_SHARE_SECTION_SHARE) {
        if (fresh) {
            fresh->Place(SharePlace(cur.at, value, literal));
            return true;
        }
        char key[VAKO_SHARE_KEY_SIZE];
        if (UpperKeyLoggedOrBufferSmall(kSrcBuild, cur.name, key) < 0)
            return false;
        placeKey = place::ShareKey(key);
        placeValue = SharePlace(cur.at, value, literal);
    } else if (ReadValue(db->pDb, recordKey, value) != 1) {
        return false;
    } else {
        placeValue = PlaceValue(cur.at, value);
    }
    // A file without duplicates: the store replaces a place there.
    if (keydb_internal::PutUnique(db->pDb, placeKey.c_str(), static_cast<int>(placeKey.size()) + 1, placeValue.data(),
                                  static_cast<int>(placeValue.size())) != 0) {
        syslog(LOG_ERR, "%s:%d the place of section [%s] cannot be stored. vakoerr=0x%04X", kSrcBuild, __LINE__,
               cur.name, SLIBErrorGet());
        return false;
    }
    return true;
}

} // namespace

int share_db_internal::Build(FILE *fp, VAKOSHAREDB *db, bool fresh)
{
    if (!fp || !db || !db->pDb) {
        SHARE_ERR(kSrcBuild, SLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    ListPtr lines(PslSLIBSzListAlloc(kListSize));
    SectionPairs pairs;
    if (!lines) {
        SHARE_ERR(kSrcBuild, SLIB_ERR_OUT_OF_MEMORY);
        return -1;
    }
    Validators dbs;
    Reading cur;
    std::vector<Ordinal> kept;
    FreshShares stored;
    // A section that cannot be stored for what it holds is kept as it is;
    // one that cannot be stored for any other reason fails the build.
    auto store = [&]() {
        bool ok = StoreSection(db, lines.get(), pairs, cur, dbs, kept, fresh ? &stored : nullptr);
        if (cur.type == VAKO_SHARE_SECTION_SHARE)
            pairs.Reset();
        else if (cur.type == VAKO_SHARE_SECTION_RESERVED && lines->nItem > 0)
            SLIBSzListRemoveAll(lines.get());
        return ok;
    };
    // A NUL byte would cut a value short (a path would name another
    // folder): the section is kept as it is, with no record made of it.
    auto refuse = [&](const char *what) {
        syslog(LOG_ERR, "%s:%d %s of section [%s] holds a NUL byte: the section is kept in %s as it is.", kSrcBuild,
               __LINE__, what, cur.name, SZF_SMB_CONF);
        cur.refused = true;
    };
    ConfLines conf(fp);
    // A share's line that goes on in the next: the lines read of it so far.
    std::string continued;
    auto pair = [&](std::string_view content) {
        std::string_view key, value, list;
        if (ParsePair(content, key, value, &list))
            pairs.Set(key, value, list);
    };
    // One that a section line or the end of the file ends is read as it is.
    auto endContinued = [&] {
        if (!continued.empty() && cur.type == VAKO_SHARE_SECTION_SHARE && !cur.refused)
            pair(share_conf::Joined(continued));
        continued.clear();
    };
    while (conf.Next()) {
        LineReader &in = conf.in();
        if (conf.header()) {
            endContinued();
            if (cur.type != kNoSection && !store())
                return -1;
            cur = Reading();
            cur.at = conf.ordinal();
            cur.type = VAKO_SHARE_SECTION_SHARE;
            std::string header(in.content());
            if (VAKOShareParseSectionName(header.c_str(), cur.name, sizeof cur.name) != 0) {
                syslog(LOG_ERR, "%s:%d Failed to parse section name[%s], vakoerr=0x%04X", kSrcBuild, __LINE__,
                       header.c_str(), SLIBErrorGet());
                cur.refused = true;
                continue;
            }
            if (conf.nul())
                refuse("the header");
            cur.type = VAKOShareSectionTypeGet(cur.name);
            if (cur.type == VAKO_SHARE_SECTION_RESERVED && !cur.refused) {
                PSLIBSZLIST raw = lines.release();
                int r = SLIBSzListPush(&raw, cur.name);
                lines.reset(raw);
                if (r < 0) {
                    syslog(LOG_ERR, "%s:%d SLIBSzListPush [%s] failed!! vakoerr=0x%04X", kSrcBuild, __LINE__,
                           header.c_str(), SLIBErrorGet());
                    return -1;
                }
            }
            continue;
        }
        if (cur.type == kNoSection || cur.refused)
            continue;
        if (conf.nul()) {
            refuse("a line");
            continued.clear();
            continue;
        }
        int r = 0;
        if (cur.type == VAKO_SHARE_SECTION_SHARE) {
            // Lines that are no "key = value" (comments, text without '=')
            // stay in the file as they are, and make no value.
            // A line that goes on in the next is read with it.
            std::string_view content = in.content();
            bool continues = share_conf::Continues(content);
            if (!continues && continued.empty()) {
                pair(content);
            } else if (continues) {
                continued.append(in.view());
            } else {
                continued.append(content);
                endContinued();
            }
            continue;
        } else {
            std::string line = Trimmed(std::string(in.content()));
            PSLIBSZLIST raw = lines.release();
            r = SLIBSzListPush(&raw, line.c_str());
            lines.reset(raw);
        }
        if (r < 0) {
            syslog(LOG_ERR, "%s:%d Failed to set section data. section[%s], vakoerr=0x%04X", kSrcBuild, __LINE__,
                   cur.name, SLIBErrorGet());
            return -1;
        }
    }
    endContinued();
    if (cur.type != kNoSection && !store())
        return -1;
    if (!conf.in().AtEnd()) {
        syslog(LOG_ERR, "%s:%d Fail to read the end of the file. errno=%d/%m", kSrcBuild, __LINE__, errno);
        SHARE_ERR(kSrcBuild, SLIB_ERR_READ);
        return -1;
    }
    if (fresh && stored.Store(db->pDb) != 0) {
        syslog(LOG_ERR, "%s:%d VAKOBDbSet() failed! vakoerr=0x%04X", kSrcBuild, __LINE__, SLIBErrorGet());
        return -1;
    }
    struct stat st;
    if (fstat(fileno(fp), &st) != 0) {
        syslog(LOG_ERR, "%s:%d fstat() failed!! errno=%d/%m", kSrcBuild, __LINE__, errno);
        SHARE_ERR(kSrcBuild, SLIB_ERR_STAT);
        return -1;
    }
    if (!WriteValue(db->pDb, place::kKeptKey, KeptValue(kept)) ||
        !WriteValue(db->pDb, place::kFileKey, FileValue(conf.print()))) {
        syslog(LOG_ERR, "%s:%d the places of the sections of %s cannot be stored. vakoerr=0x%04X", kSrcBuild, __LINE__,
               SZF_SMB_CONF, SLIBErrorGet());
        return -1;
    }
    if (VAKOBDbConfSyncTimeSet(db->pDb, st.st_mtime) != 0) {
        syslog(LOG_ERR, "%s:%d VAKOBDbConfSyncTimeSet() failed!! vakoerr=0x%04X", kSrcBuild, __LINE__, SLIBErrorGet());
        return -1;
    }
    return 0;
}

extern "C" {

int ShareDBBuild(FILE *smbconf, VAKOSHAREDB *db)
{
    return slib::Guarded(kSrcBuild, -1, [&] { return Build(smbconf, db, false); });
}

int ShareDBSetOne(VAKOSHAREDB *db, PSLIBSZLIST lines, PSLIBSZHASH pairs, const char *section, int type)
{
    return slib::Guarded(kSrcBuild, -1, [&] {
        if (!pairs) {
            SHARE_ERR(kSrcBuild, SLIB_ERR_BAD_PARAMETER);
            return -1;
        }
        Validators dbs;
        return SetOne(db, lines, SectionPairs(pairs), section, type, dbs) == Stored::Ok ? 0 : -1;
    });
}

void ShareDBSectionReset(PSLIBSZLIST lines, PSLIBSZHASH pairs, int type)
{
    if (!lines || !pairs || type < 0)
        return;
    if (type == VAKO_SHARE_SECTION_SHARE && pairs->nItem > 0)
        SLIBSzHashRemoveAll(pairs);
    else if (type == VAKO_SHARE_SECTION_RESERVED && lines->nItem > 0)
        SLIBSzListRemoveAll(lines);
}

} // extern "C"
