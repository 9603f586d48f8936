// The share database's dump: smb.conf written anew from the database, each
// section at its place and every line that no change touched kept as it is.
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "keydb/keydb_store.h"
#include "share_conf_internal.h"
#include "share_db_conf_internal.h"
#include "share_internal.h"
#include "slib/error.h"
#include "slibcxx/border.h"
#include "slibcxx/lines.h"
#include "slibcxx/raii.h"
#include "slibcxx/replace.h"
#include "vako/keydb_cache.h"
#include "vako/service.h"
#include "vako/share_db.h"

namespace {

using namespace share_db_internal;
using slib::SavedError;

// One record of the database and where its section stands in smb.conf.
struct Entry {
    std::string key; // a share's key, or a reserved section's upper-cased name
    bool placed = false;
    bool written = false;
};

// Which record a section of smb.conf holds.
struct Claim {
    enum class Kind { Kept, Share, Reserved } kind;
    size_t index;
};

// Writes the database into smb.conf's temporary file: each section that a
// record was made of at its place, the lines of what changed as the dump
// writes them and every other line as smb.conf holds it; a section kept as
// it is, as it is; a share's section whose share is gone, not at all; the
// reserved sections and shares that smb.conf does not place, as the dump
// writes them, the reserved ones before the first other section and the
// shares before the first placed share whose key sorts after theirs (at
// the end when none does). A database without places (made by an older
// build) writes nothing.
class Dump {
public:
    Dump(VAKOSHAREDB *db, slib::FileReplacer &file, const share_conf::Edit *edit) : db_(db), out_(file, edit) {}

    bool Write()
    {
        if (!Walk())
            return false;
        if (damage_ || !Claims())
            return Damaged();
        if (!hasFile_)
            return Unplaced();
        return WriteFromFile() && WriteReserved(true) && WriteShares(nullptr) && out_.Flush();
    }

    // The file written holds the bytes of smb.conf as they were.
    bool Unchanged() const { return out_.print() == file_; }

    // Once the whole file is written, before it takes smb.conf's place:
    // the keys and values of the places of its sections, so that storing
    // them once it is in place needs no memory of its own.
    void PreparePlaces()
    {
        for (const auto &[key, at] : sharePlace_)
            if (!Holds(shares_, key))
                gone_.push_back(place::ShareKey(key));
        for (const auto &[name, at] : reservedPlace_)
            if (!Holds(reserved_, name))
                gone_.push_back(place::kReservedPrefix + name);
        last_ = {{place::kKeptKey, KeptValue(kept_)}, {place::kFileKey, FileValue(out_.print())}};
    }

    // Once the new smb.conf is in place: the places of its sections, the
    // file's own last.
    bool StorePlaces()
    {
        VAKOBDB *bdb = db_->pDb;
        bool ok = true;
        for (const auto &[key, value] : puts_)
            ok = ok && WriteValue(bdb, key, value);
        for (const std::string &key : gone_)
            ok = ok && RemoveValue(bdb, key);
        for (const auto &[key, value] : last_)
            ok = ok && WriteValue(bdb, key, value);
        if (ok)
            return true;
        syslog(LOG_ERR, "%s:%d the places of the sections of %s cannot be stored. vakoerr=0x%04X", kSrcDump, __LINE__,
               SZF_SMB_CONF, SLIBErrorGet());
        SavedError saved;
        VAKOBDbDelete(bdb, place::kFileKey, sizeof place::kFileKey);
        saved.Restore();
        return false;
    }

private:
    // The keys are in the walk's order, the store's bytewise order.
    static bool Holds(const std::vector<Entry> &entries, const std::string &key)
    {
        auto it = std::lower_bound(entries.begin(), entries.end(), key,
                                   [](const Entry &e, const std::string &k) { return e.key < k; });
        return it != entries.end() && it->key == key;
    }

    // Every record in key order, the '#' keys included: true when the walk
    // reached the end of the database.
    bool Walk()
    {
        VAKOBDB *bdb = db_->pDb;
        if (VAKOBDbCursorSetType(bdb, VAKO_BDB_CURSOR_FIRST) != 0) {
            syslog(LOG_ERR, "%s:%d VAKOBDbCursorSetType() failed, vakoerr=0x%04X", kSrcDump, __LINE__, SLIBErrorGet());
            return false;
        }
        Buf key, value;
        bool first = true;
        const std::string_view sharePrefix = place::kSharePrefix, reservedPrefix = place::kReservedPrefix;
        while (VAKOBDbCursorGet(bdb, 0, &key.p, &key.cb, &value.p, &value.cb) == 0) {
            if (first) {
                first = false;
                if (VAKOBDbCursorSetType(bdb, VAKO_BDB_CURSOR_NEXT) != 0) {
                    syslog(LOG_ERR, "%s:%d VAKOBDbCursorSetType() failed, vakoerr=0x%04X", kSrcDump, __LINE__,
                           SLIBErrorGet());
                    return false;
                }
            }
            std::string k = keydb_internal::Stored(key);
            if (k.empty()) {
                syslog(LOG_WARNING, "%s:%d VAKOBDbCursorGet() get a NULL key!", kSrcDump, __LINE__);
                continue;
            }
            if (k[0] != '#') {
                shares_.push_back({k});
                continue;
            }
            std::string v = Bytes(value);
            Ordinal at;
            std::string_view stored, literal;
            if (k == place::kFileKey) {
                hasFile_ = true;
                if (!ReadFileValue(v, file_))
                    damage_ = "the size and hash of the file";
            } else if (k == place::kKeptKey) {
                if (!ReadKeptValue(v, keptRead_))
                    damage_ = "the sections kept as they are";
            } else if (k.starts_with(sharePrefix) || k.starts_with(reservedPrefix)) {
                bool share = k.starts_with(sharePrefix);
                if (share ? !ReadSharePlace(v, at, stored, literal) : !ReadPlace(v, at, stored))
                    damage_ = "the place of a section";
                else
                    (share ? sharePlace_
                           : reservedPlace_)[k.substr(share ? sharePrefix.size() : reservedPrefix.size())] = at;
            } else if (IsReservedName(k.c_str() + 1)) {
                reserved_.push_back({k.substr(1)});
            }
        }
        return SLIBErrorGet() == SLIB_ERR_END_OF_ENUM;
    }

    // The record of each section by its ordinal: false when two claim one.
    bool Claims()
    {
        auto claim = [&](Ordinal at, Claim c) {
            if (at != 0 && claims_.emplace(at, c).second)
                return true;
            damage_ = "two records in one section";
            return false;
        };
        for (Ordinal at : keptRead_)
            if (!claim(at, {Claim::Kind::Kept, 0}))
                return false;
        for (size_t i = 0; i < shares_.size(); i++) {
            auto it = sharePlace_.find(shares_[i].key);
            shares_[i].placed = it != sharePlace_.end();
            if (shares_[i].placed && !claim(it->second, {Claim::Kind::Share, i}))
                return false;
        }
        for (size_t i = 0; i < reserved_.size(); i++) {
            auto it = reservedPlace_.find(reserved_[i].key);
            reserved_[i].placed = it != reservedPlace_.end();
            if (reserved_[i].placed && !claim(it->second, {Claim::Kind::Reserved, i}))
                return false;
        }
        return true;
    }

    // In each of these nothing is written, and the database is rebuilt
    // from smb.conf at once.
    // The places do not hold.
    bool Damaged()
    {
        syslog(LOG_ERR, "%s:%d the places of the sections of %s in the share database do not hold (%s).", kSrcDump,
               __LINE__, SZF_SMB_CONF, damage_);
        SHARE_ERR(kSrcDump, VAKO_ERR_SHARE_BAD_VALUE);
        return Rebuild();
    }

    // smb.conf is not the file the places were taken from.
    bool OutOfStep()
    {
        syslog(LOG_ERR, "%s:%d %s changed since the share database was built from it.", kSrcDump, __LINE__,
               SZF_SMB_CONF);
        SHARE_ERR(kSrcDump, VAKO_ERR_SHARE_OUT_OF_STEP);
        return Rebuild();
    }

    // Without the places of smb.conf's sections, the lines of the file
    // that no record holds would be lost.
    bool Unplaced()
    {
        syslog(LOG_ERR, "%s:%d the share database holds no places of the sections of %s: nothing written.", kSrcDump,
               __LINE__, SZF_SMB_CONF);
        SHARE_ERR(kSrcDump, VAKO_ERR_SHARE_OUT_OF_STEP);
        return Rebuild();
    }

    bool Rebuild()
    {
        SavedError saved;
        VAKOBDbCacheRebuildDamaged(&gVakoShareDbCache, db_);
        saved.Restore();
        return false;
    }

    bool WriteFromFile()
    {
        slib::FilePtr fp(fopen(SZF_SMB_CONF, "re"));
        if (!fp) {
            int e = errno;
            syslog(LOG_ERR, "%s:%d fopen(%s) failed. errno=%d/%m", kSrcDump, __LINE__, SZF_SMB_CONF, e);
            // Only a file that is gone is out of step; one that cannot be
            // opened now (descriptors, rights, the disk) is not rebuilt of.
            if (e == ENOENT)
                return OutOfStep();
            SHARE_ERR(kSrcDump, e == ENOMEM ? SLIB_ERR_OUT_OF_MEMORY : SLIB_ERR_OPEN);
            return false;
        }
        ConfLines conf(fp.get());
        while (conf.Next()) {
            LineReader &in = conf.in();
            if (conf.header() && (!EndSection() || !BeginSection(conf.ordinal())))
                return false;
            bool ok = true;
            if (act_ == Act::Raw)
                ok = conf.header() ? out_.Line(in.view()) : out_.Write(in.view());
            else if (act_ == Act::Merge)
                Merge(in, conf.header());
            if (!ok)
                return false;
        }
        if (!EndSection())
            return false;
        if (!conf.in().AtEnd()) {
            syslog(LOG_ERR, "%s:%d Fail to read the end of the file. errno=%d/%m", kSrcDump, __LINE__, errno);
            SHARE_ERR(kSrcDump, SLIB_ERR_READ);
            return false;
        }
        return conf.print() == file_ || OutOfStep();
    }

    // A line of a section whose record changed; one that goes on in the
    // next is one with it.
    void Merge(const LineReader &in, bool header)
    {
        if (!header && !lines_.empty() && share_conf::Continues(lines_.back().Content())) {
            lines_.back().content = lines_.back().whole.size() + in.content().size();
            lines_.back().whole.append(in.view());
        } else {
            lines_.push_back({std::string(in.view()), in.content().size()});
        }
    }

    bool BeginSection(Ordinal at)
    {
        act_ = Act::Drop;
        auto it = claims_.find(at);
        // No claim: the section of a share removed since.
        if (it == claims_.end())
            return true;
        const Claim &c = it->second;
        if (c.kind != Claim::Kind::Reserved && !WriteReserved(false))
            return false;
        if (c.kind == Claim::Kind::Reserved)
            return BeginReserved(reserved_[c.index]);
        if (c.kind == Claim::Kind::Share)
            return BeginShare(shares_[c.index]);
        kept_.push_back(out_.Section());
        act_ = Act::Raw;
        return true;
    }

    bool EndSection()
    {
        bool ok = act_ != Act::Merge || WriteChanged(out_, lines_, was_, now_);
        lines_.clear();
        act_ = Act::Drop;
        return ok;
    }

    // A reserved section as it is while its record is what the section gave.
    bool BeginReserved(Entry &e)
    {
        e.written = true;
        std::string value, placed;
        Ordinal was;
        std::string_view stored;
        if (ReadValue(db_->pDb, "#" + e.key, value) != 1 ||
            ReadValue(db_->pDb, place::kReservedPrefix + e.key, placed) != 1) {
            if (!slib::OutOfMemory())
                SHARE_ERR(kSrcDump, VAKO_ERR_BDB_GET);
            return false;
        }
        if (!ReadPlace(placed, was, stored)) {
            damage_ = "the place of a section";
            return Damaged();
        }
        Ordinal at = out_.Section();
        if (stored == value) {
            act_ = Act::Raw;
        } else if (!WriteReservedPart(e, value)) {
            return false;
        }
        if (at != was || stored != value)
            puts_.emplace_back(place::kReservedPrefix + e.key, PlaceValue(at, value));
        return true;
    }

    bool WriteReservedPart(const Entry &e, const std::string &value)
    {
        std::string text;
        if (!ReservedPart(value, text) || !out_.Line(text)) {
            syslog(LOG_ERR, "%s:%d ReservedSectionDump() failed! key=%s, vakoerr=0x%04X", kSrcDump, __LINE__,
                   e.key.c_str(), SLIBErrorGet());
            return false;
        }
        return true;
    }

    // The reserved sections smb.conf does not place (all left with all).
    bool WriteReserved(bool all)
    {
        if (!all && unplacedDone_)
            return true;
        unplacedDone_ = true;
        for (Entry &e : reserved_) {
            if (e.written || (e.placed && !all))
                continue;
            e.written = true;
            std::string value;
            if (ReadValue(db_->pDb, "#" + e.key, value) != 1) {
                if (!slib::OutOfMemory())
                    SHARE_ERR(kSrcDump, VAKO_ERR_BDB_GET);
                return false;
            }
            if (!WriteReservedPart(e, value))
                return false;
            puts_.emplace_back(place::kReservedPrefix + e.key, PlaceValue(out_.Section(), value));
        }
        return true;
    }

    // The share stored under key, its value into value.
    ShareOwner Load(const std::string &key, std::string &value)
    {
        int r = ReadValue(db_->pDb, key, value);
        VAKOSHARE *raw = nullptr;
        if (r == 0)
            SHARE_ERR(kSrcDump, SLIB_ERR_NOT_FOUND);
        else if (r == 1 && value.empty())
            SHARE_ERR(kSrcDump, SLIB_ERR_BAD_PARAMETER);
        else if (r == 1 && VAKOShareDBUnPackBounded(value.data(), static_cast<int>(value.size()), &raw) != 0)
            syslog(LOG_ERR, "%s:%d VAKOShareDBUnPack() failed!! vakoerr=0x%04X", kSrcDump, __LINE__, SLIBErrorGet());
        ShareOwner share(raw);
        if (!share)
            syslog(LOG_ERR, "%s:%d GeneralSectionDump() failed!! key=%s, vakoerr=0x%04X", kSrcDump, __LINE__,
                   key.c_str(), SLIBErrorGet());
        return share;
    }

    // The section of the share stored under key as the dump writes it, its
    // value into value.
    bool Render(const std::string &key, std::string &value, PartText &lines)
    {
        ShareOwner share = Load(key, value);
        if (share && PartLines(share.get(), lines))
            return true;
        if (share)
            syslog(LOG_ERR, "%s:%d GeneralSectionDump() failed!! key=%s, vakoerr=0x%04X", kSrcDump, __LINE__,
                   key.c_str(), SLIBErrorGet());
        return false;
    }

    // A share at its place: as it is while no call set its record since the
    // section was read or written (whatever the build's validation made of
    // its lists), else with the lines of what changed rewritten.
    bool BeginShare(Entry &e)
    {
        if (!WriteShares(&e.key))
            return false;
        e.written = true;
        std::string value, placed;
        Ordinal was;
        std::string_view built, stored;
        int r = ReadValue(db_->pDb, e.key, value);
        if (r == 1 && ReadValue(db_->pDb, place::ShareKey(e.key), placed) != 1)
            r = -1;
        if (r != 1) {
            if (r == 0 || !slib::OutOfMemory())
                SHARE_ERR(kSrcDump, r == 0 ? SLIB_ERR_NOT_FOUND : VAKO_ERR_BDB_GET);
            return false;
        }
        if (!ReadSharePlace(placed, was, built, stored)) {
            damage_ = "the place of a section";
            return Damaged();
        }
        Ordinal at = out_.Section();
        act_ = Act::Raw;
        if (built == value) {
            if (at != was)
                puts_.emplace_back(place::ShareKey(e.key), SharePlace(at, built, stored));
            return true;
        }
        puts_.emplace_back(place::ShareKey(e.key), SharePlace(at, value, value));
        VAKOSHARE *raw = nullptr;
        bool read = VAKOShareDBUnPackBounded(stored.data(), static_cast<int>(stored.size()), &raw) == 0;
        ShareOwner before(raw);
        // Memory that ran out is no damage of the record.
        if (!read && slib::OutOfMemory())
            return false;
        if (!Render(e.key, value, now_))
            return false;
        if (!read || !PartLines(before.get(), was_)) {
            if (slib::OutOfMemory())
                return false;
            damage_ = "the record a section gave";
            return Damaged();
        }
        if (was_ != now_)
            act_ = Act::Merge;
        return true;
    }

    // The shares smb.conf does not place whose keys sort before *before;
    // with no key, every share not written yet.
    bool WriteShares(const std::string *before)
    {
        auto write = [&](Entry &e) {
            e.written = true;
            std::string value;
            PartText lines;
            if (!Render(e.key, value, lines) || !out_.Line(lines[0]))
                return false;
            for (int k = 1; k < kPartLines; k++)
                if (!out_.Write(lines[k]))
                    return false;
            puts_.emplace_back(place::ShareKey(e.key), SharePlace(out_.Section(), value, value));
            return true;
        };
        if (before) {
            for (; next_ < shares_.size() && shares_[next_].key < *before; next_++) {
                Entry &e = shares_[next_];
                if (!e.placed && !e.written && !write(e))
                    return false;
            }
            return true;
        }
        for (Entry &e : shares_)
            if (!e.written && !write(e))
                return false;
        return true;
    }

    enum class Act { Raw, Merge, Drop };

    VAKOSHAREDB *db_;
    ConfOut out_;
    // What the walk found: records in key order, places as stored.
    std::vector<Entry> shares_, reserved_;
    std::map<std::string, Ordinal> sharePlace_, reservedPlace_;
    std::vector<Ordinal> keptRead_;
    bool hasFile_ = false;
    Fingerprint file_;
    const char *damage_ = nullptr;
    std::unordered_map<Ordinal, Claim> claims_;
    // The section being read.
    Act act_ = Act::Raw;
    std::vector<ReadLine> lines_;
    PartText was_, now_;
    bool unplacedDone_ = false;
    size_t next_ = 0;
    // The places of the new file.
    std::vector<std::pair<std::string, std::string>> puts_, last_;
    std::vector<std::string> gone_;
    std::vector<Ordinal> kept_;
};

// Removes the dump's temporary file after a failure, keeping its code:
// false (0x3900) when it stays behind.
bool RemoveTmp(slib::FileReplacer &out)
{
    SavedError saved;
    if (!out.Discard()) {
        syslog(LOG_ERR, "%s:%d unlink(%s) failed. errno=%d/%m", kSrcDump, __LINE__, SZF_SMB_CONF_TMP, errno);
        SHARE_ERR(kSrcDump, VAKO_ERR_TMP_REMOVE);
        return false;
    }
    saved.Restore();
    return true;
}

} // namespace

int share_db_internal::DumpTo(VAKOSHAREDB *db, const share_conf::Edit *edit)
{
    if (!db || !db->pDb) {
        SHARE_ERR(kSrcDump, SLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    // The shares: once the dump has succeeded, a power cut must not bring
    // the old smb.conf back.
    slib::FileReplacer out(kSrcDump, slib::Durability::kDurable);
    if (!out.CreateFixed(SZF_SMB_CONF_TMP, 0666)) {
        syslog(LOG_ERR, "%s:%d fopen(%s) failed. errno=%d/%m", kSrcDump, __LINE__, SZF_SMB_CONF_TMP, errno);
        return -1;
    }
    Dump dump(db, out, edit);
    bool ok = dump.Write();
    // An edit that found no name to change leaves smb.conf as it is.
    if (ok && edit && dump.Unchanged())
        return RemoveTmp(out) ? 0 : -1;
    if (ok)
        dump.PreparePlaces();
    // Written out and on the disk before it replaces smb.conf: a file renamed
    // into place before its data could be lost whole by a power failure.
    struct stat st;
    if (ok && !out.Finish(&st)) {
        if (out.failed() == slib::FileReplacer::Step::kStat) {
            syslog(LOG_ERR, "%s:%d stat() [%s] failed, errno=%d/%m", kSrcDump, __LINE__, SZF_SMB_CONF, errno);
        } else {
            syslog(LOG_ERR, "%s:%d fflush failed!! errno=%d/%m", kSrcDump, __LINE__, errno);
            if (errno == ENOSPC)
                SHARE_ERR(kSrcDump, VAKO_ERR_BDB_NO_SPACE);
        }
        ok = false;
    }
    // smb.conf is replaced only by a whole file, and a dump whose file did
    // not take its place, or whose place is not known to be on the disk, has
    // failed.
    if (ok && !out.Commit(SZF_SMB_CONF)) {
        if (out.failed() == slib::FileReplacer::Step::kSyncDirectory)
            syslog(LOG_ERR, "%s:%d fsync of the directory of %s failed. errno=%d/%m", kSrcDump, __LINE__, SZF_SMB_CONF,
                   errno);
        else
            syslog(LOG_ERR, "%s:%d rename(%s, %s) failed. errno=%d/%m", kSrcDump, __LINE__, SZF_SMB_CONF_TMP,
                   SZF_SMB_CONF, errno);
        ok = false;
    }
    if (!ok) {
        RemoveTmp(out);
        return -1;
    }
    // smb.conf has been replaced: a failure from here on leaves the database
    // to be rebuilt from it at the next open.
    if (edit) {
        // The records are made anew of the lists as the file now names them;
        // one that cannot be leaves no database to be opened as it was.
        SavedError saved;
        if (VAKOBDbCacheRebuildDamaged(&gVakoShareDbCache, db) != 0)
            syslog(LOG_ERR, "%s:%d the share database is built anew of %s at its next open. vakoerr=0x%04X", kSrcDump,
                   __LINE__, SZF_SMB_CONF, SLIBErrorGet());
        saved.Restore();
        return 0;
    }
    if (!dump.StorePlaces())
        return -1;
    if (VAKOBDbConfSyncTimeSet(db->pDb, st.st_mtime) != 0) {
        syslog(LOG_ERR, "%s:%d VAKOBDbConfSyncTimeSet() failed!! vakoerr=0x%04X", kSrcDump, __LINE__, SLIBErrorGet());
        syslog(LOG_ERR, "%s:%d ShareDbConfSyncTimeSet() failed! vakoerr=0x%04X", kSrcDump, __LINE__, SLIBErrorGet());
        return -1;
    }
    return 0;
}

extern "C" {

int VAKOShareDBDump(VAKOSHAREDB *db)
{
    return slib::Guarded(kSrcDump, -1, [&] { return DumpTo(db, nullptr); });
}

} // extern "C"
