/*
 * Tests the keyed store operations against a real share database file. Each test opens the file
 * through ShareDbFile and calls the public VAKOShareDB functions. It then reads raw keys and
 * values back through the lower key-value layer to see exactly what was stored, moved or left
 * alone. Record keys are the upper-cased name with its NUL, which Key builds. StoreFault fails one
 * get, put or delete on a named key, so the tests can show that a failed call changes no record
 * and no place.
 */
#include "vako/share_db.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "slib/error.h"
#include "slib/szlist.h"
#include "vako/keydb.h"
#include "vakotest/files.h"
#include "vakotest/logs.h"
#include "vakotest/sharedb.h"
#include "vakotest/storefault.h"
#include "vakotest/szblocks.h"
#include "vakotest/words.h"

namespace {

using vakotest::NativeWord;
using vakotest::NativeWords;

using Share = sharedb::SharePtr;
using sharedb::Info;
using sharedb::Make;
using sharedb::Packed;

// The share database file of the appliance, opened as its openers leave it.
class ShareDbFile {
public:
    // fresh: the file removed first; else the file as an earlier handle left it.
    explicit ShareDbFile(bool fresh = true)
    {
        // Every test shares the one database path, so a fresh handle removes the file first. The
        // walk test passes false to reopen what an earlier handle stored there.
        if (fresh)
            vakotest::RemoveFile(SZF_VAKO_SHARE_DB);
        // calloc leaves every field of the handle zero but pDb. VAKOShareDBClose frees the handle
        // with free, so it must come from the C allocator and not from new.
        db_ = static_cast<VAKOSHAREDB *>(calloc(1, sizeof(VAKOSHAREDB)));
        db_->pDb = VAKOBDbOpen(SZF_VAKO_SHARE_DB, O_RDWR | O_CREAT, 0);
        // EXPECT rather than ASSERT, since gtest's fatal assertions cannot return out of a
        // constructor. After a failed open the error word is shown in hex, and the calls that
        // follow fail their own check of a null pDb.
        EXPECT_NE(db_->pDb, nullptr) << std::hex << SLIBErrorGet();
    }
    // Close also closes pDb when it is set, so the file is released on every exit from a test, a
    // failed ASSERT included.
    ~ShareDbFile() { VAKOShareDBClose(db_); }
    ShareDbFile(const ShareDbFile &) = delete;
    ShareDbFile &operator=(const ShareDbFile &) = delete;
    VAKOSHAREDB *get() const { return db_; }

    // Writes the bytes under the key exactly as given, with no upper-casing and no NUL added.
    // Tests use it to forge values and place records that the store functions would never write.
    // Callers pass Key to include the NUL.
    void PutRaw(const std::string &key, const std::string &value)
    {
        ASSERT_EQ(VAKOBDbSet(db_->pDb, key.data(), static_cast<int>(key.size()), value.data(),
                             static_cast<int>(value.size())),
                  0);
    }
    // The value stored under key (its NUL included), or "<absent>".
    std::string GetRaw(const std::string &key)
    {
        void *p = nullptr;
        int cb = 0;
        // Any failed get, not only an absent key, reads as "<absent>". A comparison with a stored
        // value therefore also fails when the read itself fails.
        std::string v = VAKOBDbGet(db_->pDb, key.data(), static_cast<int>(key.size()), &p, &cb) == 0
                            ? std::string(static_cast<char *>(p), static_cast<size_t>(cb))
                            : "<absent>";
        VAKOBDbDataFree(p);
        return v;
    }
    // Every key of the file in order, reserved ones too (moves the cursor).
    std::vector<std::string> Keys()
    {
        std::vector<std::string> keys;
        void *k = nullptr, *v = nullptr;
        int ck = 0, cv = 0;
        VAKOBDbCursorSetType(db_->pDb, VAKO_BDB_CURSOR_FIRST);
        while (VAKOBDbCursorGet(db_->pDb, 0, &k, &ck, &v, &cv) == 0) {
            keys.emplace_back(static_cast<char *>(k), static_cast<size_t>(ck));
            VAKOBDbCursorSetType(db_->pDb, VAKO_BDB_CURSOR_NEXT);
        }
        // The loop must have ended at the end of the walk and not at a read error; otherwise a
        // short key list would pass for a missing record.
        EXPECT_EQ(SLIBErrorGet(), SLIB_ERR_END_OF_ENUM);
        VAKOBDbDataFree(k);
        VAKOBDbDataFree(v);
        return keys;
    }

private:
    VAKOSHAREDB *db_ = nullptr;
};

// Set and Delete pass the key length plus one, so stored keys carry their NUL and raw lookups need
// the same byte. Key("PUBLIC") is the seven bytes PUBLIC and NUL.
std::string Key(const std::string &upper) { return upper + std::string(1, '\0'); }

TEST(ShareDBSet, StoresUnderTheUpperCasedNameAndRefusesACaseTwin)
{
    ShareDbFile db;
    VAKOSHAREINFO info = {"Public", "all", "/volume1/public", nullptr, "@admins", nullptr, VAKO_SHARE_READ_WRITE, 1, 0};
    Share pub = Make(info);
    ASSERT_NE(pub, nullptr);
    ASSERT_EQ(VAKOShareDBSet(db.get(), nullptr, pub.get()), 0);
    // The twelve header words are compared as they stand, in native byte order. The string area
    // holds only the set strings, in the reverse of the field order: write list first, name last.
    // The two null lists take no bytes: 7 + 15 + 3 + 6 characters and four NULs make the 35.
    std::string expect = NativeWords({0, 72, 68, 52, 78, 44, 78, 2, 1, 0, 83, 79}) +
                         std::string("@admins\0/volume1/public\0all\0Public\0", 35);
    EXPECT_EQ(db.GetRaw(Key("PUBLIC")), expect);

    // PUBLIC differs from Public only in letter case, so both upper-case to the same key.
    Share twin = Make(Info("PUBLIC"));
    SLIBErrorSet(0);
    // With no old name, Set's taken check finds the key and records VAKO_ERR_SHARE_EXISTS before
    // it stores anything, so the stored bytes stay as they were.
    EXPECT_EQ(VAKOShareDBSet(db.get(), nullptr, twin.get()), -1);
    EXPECT_EQ(SLIBErrorGet(), VAKO_ERR_SHARE_EXISTS);
    EXPECT_EQ(db.GetRaw(Key("PUBLIC")), expect);

    // With the old name it replaces the record under the same key.
    ASSERT_EQ(VAKOShareDBSet(db.get(), "PUBLIC", twin.get()), 0);
    // With an old name the taken check is skipped. Old and new keys are equal, so this is no
    // rename: the record is overwritten in place and the file still holds one key.
    EXPECT_EQ(db.Keys(), std::vector<std::string>{Key("PUBLIC")});
    EXPECT_EQ(db.GetRaw(Key("PUBLIC")), Packed(twin.get()));
}

TEST(ShareDBSet, RenamesAndStoresWhenTheOldNameIsAbsent)
{
    ShareDbFile db;
    Share docs = Make(Info("docs")), music = Make(Info("Music"));
    ASSERT_EQ(VAKOShareDBSet(db.get(), nullptr, docs.get()), 0);
    // DOCS differs from MUSIC, so this is a rename. MUSIC is stored first and DOCS removed after
    // it, which leaves MUSIC as the only key.
    ASSERT_EQ(VAKOShareDBSet(db.get(), "docs", music.get()), 0);
    EXPECT_EQ(db.Keys(), std::vector<std::string>{Key("MUSIC")});
    EXPECT_EQ(db.GetRaw(Key("MUSIC")), Packed(music.get()));

    Share film = Make(Info("film"));
    // An old name that was never stored still makes a rename. Removing its absent key does not
    // fail the call, and the new share is simply added beside MUSIC.
    ASSERT_EQ(VAKOShareDBSet(db.get(), "never stored", film.get()), 0);
    EXPECT_EQ(db.Keys(), (std::vector<std::string>{Key("FILM"), Key("MUSIC")}));
}

TEST(ShareDBSet, AnInvalidRecordChangesNothing)
{
    ShareDbFile db;
    Share docs = Make(Info("docs"));
    ASSERT_EQ(VAKOShareDBSet(db.get(), nullptr, docs.get()), 0);
    const std::string stored = db.GetRaw(Key("DOCS"));
    struct Case {
        const char *what;
        std::function<void(VAKOSHARE &)> change;
        int code;
    } cases[] = {
        {"invalid name", [](VAKOSHARE &s) { s.szName = const_cast<char *>(" docs2"); }, 0x1200},
        {"line end in the comment", [](VAKOSHARE &s) { s.szComment = const_cast<char *>("a\nb"); }, 0x0D00},
        {"relative path", [](VAKOSHARE &s) { s.szPath = const_cast<char *>("v/docs"); }, 0x9900},
        {"negative ftp flags", [](VAKOSHARE &s) { s.ftpFlags = -2; }, 0x0D00},
    };
    // Each case renames docs to a record that cannot be stored. The call fails before its first
    // store, so the key list and the DOCS bytes are checked after every case, not only after the
    // last.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Share s = Make(Info("docs2"));
        c.change(*s);
        SLIBErrorSet(0);
        // A rename rather than an add also shows that the old record is not removed when the new
        // one is refused.
        EXPECT_EQ(VAKOShareDBSet(db.get(), "docs", s.get()), -1);
        EXPECT_EQ(SLIBErrorGet(), c.code);
        EXPECT_EQ(db.Keys(), std::vector<std::string>{Key("DOCS")});
        EXPECT_EQ(db.GetRaw(Key("DOCS")), stored);
    }
}

// A name whose upper-cased form does not fit the key buffer comes back from
// the upper-caser as an empty buffer; it must never turn into the key "".
TEST(ShareDBSet, ANameTooLongToUpperCaseFailsInsteadOfUsingAnEmptyKey)
{
    ShareDbFile db;
    // A record under the one-byte key "\0" is planted where a name upper-cased into an empty key
    // would land. Its survival at the end shows that no call reached it.
    db.PutRaw(std::string(1, '\0'), "under the empty key");
    Share docs = Make(Info("docs"));
    ASSERT_EQ(VAKOShareDBSet(db.get(), nullptr, docs.get()), 0);
    // VAKO_SHARE_KEY_SIZE characters and their NUL cannot fit a key buffer of VAKO_SHARE_KEY_SIZE
    // bytes.
    const std::string longName(VAKO_SHARE_KEY_SIZE, 'a');

    SLIBErrorSet(0);
    EXPECT_EQ(VAKOShareDBDelete(db.get(), longName.c_str()), -1);
    EXPECT_EQ(SLIBErrorGet(), SLIB_ERR_BUFFER_SMALL);
    EXPECT_TRUE(vakotest::SyslogMatches("share_db_delete:{L} SLIBUnicodeUTF8StrUpper [" + longName + "] failed."));

    Share film = Make(Info("film"));
    SLIBErrorSet(0);
    // Set upper-cases the old name under the delete source name. The recorded file is therefore
    // share_db_delete even though Set was called.
    EXPECT_EQ(VAKOShareDBSet(db.get(), longName.c_str(), film.get()), -1);
    EXPECT_EQ(SLIBErrorGet(), SLIB_ERR_BUFFER_SMALL);
    EXPECT_STREQ(SLIBErrorGetFile(), "share_db_delete");

    Share named = Make(Info("x"));
    named->szName = const_cast<char *>(longName.c_str());
    SLIBErrorSet(0);
    // Here the new name itself is too long. It is caught before any lookup and recorded under
    // share_db_set.
    EXPECT_EQ(VAKOShareDBSet(db.get(), nullptr, named.get()), -1);
    EXPECT_EQ(SLIBErrorGet(), SLIB_ERR_BUFFER_SMALL);
    EXPECT_STREQ(SLIBErrorGetFile(), "share_db_set");

    EXPECT_EQ(db.Keys(), (std::vector<std::string>{std::string(1, '\0'), Key("DOCS")}));
    EXPECT_EQ(db.GetRaw(std::string(1, '\0')), "under the empty key");
    // One byte shorter fits: the name is merely absent.
    SLIBErrorSet(0);
    // VAKO_SHARE_KEY_SIZE - 1 characters and the NUL fit exactly. The upper-caser succeeds, and
    // the delete fails only because no such key is stored.
    EXPECT_EQ(VAKOShareDBDelete(db.get(), longName.substr(1).c_str()), -1);
    EXPECT_EQ(SLIBErrorGet(), SLIB_ERR_NOT_FOUND);
}

using vakotest::StoreFault;
using vakotest::StoreOp;

// A rename stores the new record before it removes the old one: a failure of
// either step leaves both shares as they were.
TEST(ShareDBSet, AFailedRenameChangesNothing)
{
    struct Case {
        const char *what;
        StoreOp op;
        std::string failKey;
        bool targetStored;
    } cases[] = {
        {"store fails, new name", StoreOp::Put, Key("MUSIC"), false},
        {"store fails, onto a stored share", StoreOp::Put, Key("MUSIC"), true},
        {"removal of the old name fails, new name", StoreOp::Del, Key("DOCS"), false},
        {"removal of the old name fails, onto a stored share", StoreOp::Del, Key("DOCS"), true},
        // The share's place in smb.conf moves with it, or nothing does.
        {"the place cannot be stored", StoreOp::Put, Key("#VAKO@SMB@S@MUSIC"), false},
        {"the place cannot be stored, onto a stored share", StoreOp::Put, Key("#VAKO@SMB@S@MUSIC"), true},
        {"the old place cannot be removed", StoreOp::Del, Key("#VAKO@SMB@S@DOCS"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ShareDbFile db;
        Share docs = Make(Info("docs")), oldMusic = Make(Info("music", "/volume2/music"));
        ASSERT_EQ(VAKOShareDBSet(db.get(), nullptr, docs.get()), 0);
        // A place for docs is planted so that the rename has one to move. Without it the place
        // branch would only remove MUSIC's place.
        db.PutRaw(Key("#VAKO@SMB@S@DOCS"), "docs' place");
        if (c.targetStored) {
            ASSERT_EQ(VAKOShareDBSet(db.get(), nullptr, oldMusic.get()), 0);
            db.PutRaw(Key("#VAKO@SMB@S@MUSIC"), "music's place");
        }
        const std::vector<std::string> keys = db.Keys();
        const std::string docsValue = db.GetRaw(Key("DOCS")), musicValue = db.GetRaw(Key("MUSIC"));
        Share music = Make(Info("music"));
        {
            // The fault is armed only inside this block, so the reads that follow it see the file
            // as it is.
            StoreFault fault(db.get()->pDb->db, c.op, c.failKey);
            SLIBErrorSet(0);
            EXPECT_EQ(VAKOShareDBSet(db.get(), "docs", music.get()), -1);
            EXPECT_EQ(SLIBErrorGet(), 0x6C00);
        }
        // Set calls Keep only after its last step. These checks show that a failure at any earlier
        // store or removal leaves every key and both values as before.
        EXPECT_EQ(db.Keys(), keys);
        EXPECT_EQ(db.GetRaw(Key("DOCS")), docsValue);
        EXPECT_EQ(db.GetRaw(Key("MUSIC")), musicValue);
    }
}

// Whether a name is taken is read, not guessed: a read that fails (a disk
// error) is no "absent", and nothing is stored over the share of that name
// or beside the section that holds it.
TEST(ShareDBSet, ANameThatCannotBeLookedUpIsNotTaken)
{
    struct Case {
        const char *what;
        std::string failKey;
        const char *oldName, *newName;
    } cases[] = {
        {"a new share whose name is stored", Key("DOCS"), nullptr, "Docs"},
        {"a new share whose name a kept section may hold", Key("#VAKO@SMB@H@FILMS"), nullptr, "films"},
        {"a rename onto a name a kept section may hold", Key("#VAKO@SMB@H@FILMS"), "music", "films"},
        {"a share stored again whose place may be its own", Key("DOCS"), "docs", "Docs"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ShareDbFile db;
        Share docs = Make(Info("docs")), music = Make(Info("music"));
        ASSERT_EQ(VAKOShareDBSet(db.get(), nullptr, docs.get()), 0);
        ASSERT_EQ(VAKOShareDBSet(db.get(), nullptr, music.get()), 0);
        db.PutRaw(Key("#VAKO@SMB@S@DOCS"), "docs' place");
        const std::vector<std::string> keys = db.Keys();
        const std::string docsValue = db.GetRaw(Key("DOCS")), musicValue = db.GetRaw(Key("MUSIC"));
        // The other path makes the new record differ from the stored ones, so any store that
        // slipped through would show in the compared bytes.
        Share other = Make(Info(c.newName, "/volume2/other"));
        {
            // A failing get makes the lookup in Set return an error. Set treats that as neither
            // present nor absent: it logs the failure and refuses the call.
            StoreFault fault(db.get()->pDb->db, StoreOp::Get, c.failKey);
            SLIBErrorSet(0);
            EXPECT_EQ(VAKOShareDBSet(db.get(), c.oldName, other.get()), -1);
            EXPECT_EQ(SLIBErrorGet(), 0x6C00);
        }
        EXPECT_EQ(db.Keys(), keys);
        EXPECT_EQ(db.GetRaw(Key("DOCS")), docsValue);
        EXPECT_EQ(db.GetRaw(Key("MUSIC")), musicValue);
        // The planted place must survive as well. Had the failed read of DOCS counted as absent,
        // the stored-again case would take the share for new and remove its place.
        EXPECT_EQ(db.GetRaw(Key("#VAKO@SMB@S@DOCS")), "docs' place");
    }
}

// Where a share's section stands in smb.conf is kept beside its record,
// for the dump: a rename takes it along, a removal takes it away, and a
// share new to the database never takes one another share left behind.
TEST(ShareDBSet, ThePlaceInSmbConfGoesWithTheShare)
{
    ShareDbFile db;
    Share docs = Make(Info("docs"));
    ASSERT_EQ(VAKOShareDBSet(db.get(), nullptr, docs.get()), 0);
    db.PutRaw(Key("#VAKO@SMB@S@DOCS"), "section 3");
    // Stored again under its name: the place stays.
    Share again = Make(Info("Docs", "/volume2/docs"));
    // Old and new keys are both DOCS and the share exists, so stored is true and the place branch
    // leaves DOCS's place alone.
    ASSERT_EQ(VAKOShareDBSet(db.get(), "docs", again.get()), 0);
    EXPECT_EQ(db.GetRaw(Key("#VAKO@SMB@S@DOCS")), "section 3");
    // Renamed: the place goes with it, over the place of a share it replaces.
    Share music = Make(Info("music")), files = Make(Info("files"));
    ASSERT_EQ(VAKOShareDBSet(db.get(), nullptr, music.get()), 0);
    db.PutRaw(Key("#VAKO@SMB@S@MUSIC"), "section 5");
    // DOCS has a place, so its bytes are stored under MUSIC over MUSIC's own, and DOCS's place is
    // removed. The old name given in upper case makes the same key as any other case would.
    ASSERT_EQ(VAKOShareDBSet(db.get(), "DOCS", music.get()), 0);
    EXPECT_EQ(db.GetRaw(Key("#VAKO@SMB@S@MUSIC")), "section 3");
    EXPECT_EQ(db.GetRaw(Key("#VAKO@SMB@S@DOCS")), "<absent>");
    // Renamed without a place: a place the new name had is not its own.
    ASSERT_EQ(VAKOShareDBSet(db.get(), nullptr, files.get()), 0);
    db.PutRaw(Key("#VAKO@SMB@S@EXTRA"), "left behind");
    Share extra = Make(Info("extra"));
    // FILES had no place, so the rename removes whatever stood under EXTRA's place key instead of
    // keeping it.
    ASSERT_EQ(VAKOShareDBSet(db.get(), "files", extra.get()), 0);
    EXPECT_EQ(db.GetRaw(Key("#VAKO@SMB@S@EXTRA")), "<absent>");
    // Removed: its place too.
    ASSERT_EQ(VAKOShareDBDelete(db.get(), "Music"), 0);
    EXPECT_EQ(db.GetRaw(Key("#VAKO@SMB@S@MUSIC")), "<absent>");
    // New, under the name of a share removed by another program: no place.
    db.PutRaw(Key("#VAKO@SMB@S@MUSIC"), "left behind");
    // With no old name, stored stays false, and the place key of the new share is removed before
    // Keep.
    ASSERT_EQ(VAKOShareDBSet(db.get(), nullptr, music.get()), 0);
    EXPECT_EQ(db.GetRaw(Key("#VAKO@SMB@S@MUSIC")), "<absent>");
}

TEST(ShareDBDelete, RemovesInAnyLetterCase)
{
    ShareDbFile db;
    Share pub = Make(Info("Public")), docs = Make(Info("docs"));
    ASSERT_EQ(VAKOShareDBSet(db.get(), nullptr, pub.get()), 0);
    ASSERT_EQ(VAKOShareDBSet(db.get(), nullptr, docs.get()), 0);
    EXPECT_EQ(VAKOShareDBDelete(db.get(), "pUBLIC"), 0);
    EXPECT_EQ(db.Keys(), std::vector<std::string>{Key("DOCS")});
    SLIBErrorSet(0);
    // The second delete finds no key. Delete returns the store's failure and leaves the store's
    // not-found code.
    EXPECT_EQ(VAKOShareDBDelete(db.get(), "public"), -1);
    EXPECT_EQ(SLIBErrorGet(), SLIB_ERR_NOT_FOUND);
}

TEST(ShareDBCheckExists, CopiesTheStoredNameWhenItFits)
{
    ShareDbFile db;
    Share pub = Make(Info("Public"));
    ASSERT_EQ(VAKOShareDBSet(db.get(), nullptr, pub.get()), 0);
    char out[16];
    // A null buffer with size 0 asks only whether the key is stored; the value is never parsed.
    EXPECT_EQ(VAKOShareDBCheckExists(db.get(), "PUBLIC", 6, nullptr, 0), 1);
    // Seven bytes hold Public and its NUL.
    EXPECT_EQ(VAKOShareDBCheckExists(db.get(), "PUBLIC", 6, out, 7), 1);
    EXPECT_STREQ(out, "Public");
    memset(out, 'z', sizeof out);
    // Six bytes cannot hold the NUL, so the copy loop runs out of buffer. It clears out and
    // reports the buffer too small rather than hand back a cut name.
    EXPECT_EQ(VAKOShareDBCheckExists(db.get(), "PUBLIC", 6, out, 6), 0);
    EXPECT_STREQ(out, "");
    // The key is taken as given: callers upper-case it.
    SLIBErrorSet(0);
    // No key matches. Memory is not short, so CheckExists records VAKO_ERR_SHARE_NO_VALUE and
    // returns 0.
    EXPECT_EQ(VAKOShareDBCheckExists(db.get(), "Public", 6, nullptr, 0), 0);
    EXPECT_EQ(SLIBErrorGet(), VAKO_ERR_SHARE_NO_VALUE);
}

TEST(ShareDBCheckExists, ANameNotEndingInTheValueIsRefused)
{
    ShareDbFile db;
    Share a = Make({"a", nullptr, "/v", nullptr, nullptr, nullptr, 2, 1, 0});
    // Each case splices native words into a copy of a valid packed value, or cuts it short. Each
    // copy breaks one of CheckExists's bounds on where the name may start and end.
    std::string value = Packed(a.get());
    struct Case {
        const char *what;
        std::string value;
    } cases[] = {
        {"name offset past the value", value.substr(0, 4) + NativeWord(60) + value.substr(8)},
        {"name offset into the header", value.substr(0, 4) + NativeWord(8) + value.substr(8)},
        {"no NUL", value.substr(0, 52) + "x"},
        {"length word past the value", value.substr(0, 40) + NativeWord(200) + value.substr(44, 8) + "ab"},
        {"short value", value.substr(0, 6)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // PutRaw overwrites the same key in every case, so each case starts from its own bytes.
        db.PutRaw(Key("A"), c.value);
        char out[64];
        memset(out, 'z', sizeof out);
        SLIBErrorSet(0);
        EXPECT_EQ(VAKOShareDBCheckExists(db.get(), "A", 1, out, sizeof out), 0);
        EXPECT_EQ(SLIBErrorGet(), VAKO_ERR_SHARE_BAD_VALUE);
        // out is cleared on every refusal, so a caller never reads part of a name.
        EXPECT_STREQ(out, "");
        // Without a buffer the value is not parsed, so the same broken record still counts as
        // existing.
        EXPECT_EQ(VAKOShareDBCheckExists(db.get(), "A", 1, nullptr, 0), 1);
    }
}

TEST(ShareDBCursorGet, WalksTheSharesInKeyOrderPastTheReservedRecords)
{
    // Only reserved records are written first: a deprecated mark, a sync time and a list record,
    // each through its own setter.
    vakotest::SzList global{"global", "workgroup = HOME"};
    {
        ShareDbFile db;
        ASSERT_EQ(VAKOBDbDeprecatedSet(db.get()->pDb, 0), 0);
        ASSERT_EQ(VAKOBDbConfSyncTimeSet(db.get()->pDb, 1700000000), 0);
        ASSERT_EQ(VAKOListDBSet(db.get()->pDb, "global", global.l), 0);
    }
    {
        // Only the reserved records: the walk ends at once.
        ShareDbFile db(false);
        VAKOSHARE *p = nullptr;
        SLIBErrorSet(0);
        // The walk passes over them and ends at once. It sets the end-of-walk code and leaves p
        // null.
        EXPECT_EQ(VAKOShareDBCursorGet(db.get(), &p), -1);
        EXPECT_EQ(SLIBErrorGet(), SLIB_ERR_END_OF_ENUM);
        EXPECT_EQ(p, nullptr);
        for (const char *name : {"public", "Data", "music", "zz"}) {
            Share s = Make(Info(name));
            ASSERT_EQ(VAKOShareDBSet(db.get(), nullptr, s.get()), 0);
        }
    }
    // A new handle on the same file walks what both earlier handles left there.
    ShareDbFile walker(false);
    std::vector<std::string> names;
    VAKOSHARE *p = nullptr;
    while (VAKOShareDBCursorGet(walker.get(), &p) == 0)
        names.push_back(p->szName);
    EXPECT_EQ(SLIBErrorGet(), SLIB_ERR_END_OF_ENUM);
    VAKOShareFree(p);
    // The keys sort as upper-cased names, DATA, MUSIC, PUBLIC, ZZ, while each record keeps its
    // name's own letter case.
    EXPECT_EQ(names, (std::vector<std::string>{"Data", "music", "public", "zz"}));
}

TEST(ShareDBCursorGet, AStoredValueLongerThanItsBytesIsRefused)
{
    ShareDbFile db;
    Share a = Make({"a", nullptr, "/v", nullptr, nullptr, nullptr, 2, 1, 0});
    std::string value = Packed(a.get());
    // Offsets that fit the length word but not the stored bytes.
    db.PutRaw(Key("A"), value.substr(0, 40) + NativeWord(400) + NativeWord(49) + "/v");
    VAKOSHARE *p = nullptr;
    SLIBErrorSet(0);
    // CursorGet unpacks with the count of bytes actually stored. A length word that claims more is
    // refused rather than read past, and p stays null.
    EXPECT_EQ(VAKOShareDBCursorGet(db.get(), &p), -1);
    EXPECT_EQ(SLIBErrorGet(), VAKO_ERR_SHARE_BAD_VALUE);
    EXPECT_EQ(p, nullptr);
}

TEST(ShareRecord, MissingArgumentsAreRefused)
{
    ShareDbFile db;
    Share s = Make(Info("docs"));
    VAKOSHARE *p = nullptr;
    char out[8];
    std::string value = Packed(s.get());
    Share stray = Make(Info("stray"));
    stray->szPath = const_cast<char *>("/outside/the/block");
    // Each failing step records its operation's own source name.
    struct Case {
        const char *src;
        const char *what;
        std::function<bool()> call; // true when the call reports failure
    } cases[] = {
        {"share_alloc", "alloc without description", [&] { return VAKOShareAlloc(nullptr) == nullptr; }},
        {"share_db_set", "set without db", [&] { return VAKOShareDBSet(nullptr, nullptr, s.get()) == -1; }},
        {"share_db_set", "set without share", [&] { return VAKOShareDBSet(db.get(), nullptr, nullptr) == -1; }},
        {"share_db_delete", "delete without db", [&] { return VAKOShareDBDelete(nullptr, "docs") == -1; }},
        {"share_db_delete", "delete without name", [&] { return VAKOShareDBDelete(db.get(), nullptr) == -1; }},
        {"share_db_check_exists", "exists without db",
         [&] { return VAKOShareDBCheckExists(nullptr, "A", 1, nullptr, 0) == 0; }},
        {"share_db_check_exists", "exists without key",
         [&] { return VAKOShareDBCheckExists(db.get(), nullptr, 0, nullptr, 0) == 0; }},
        {"share_db_check_exists", "exists with a size but no buffer",
         [&] { return VAKOShareDBCheckExists(db.get(), "A", 1, nullptr, 4) == 0; }},
        {"share_db_check_exists", "exists with a buffer of no size",
         [&] { return VAKOShareDBCheckExists(db.get(), "A", 1, out, 0) == 0; }},
        {"share_db_cursor_get", "cursor without db", [&] { return VAKOShareDBCursorGet(nullptr, &p) == -1; }},
        {"share_db_cursor_get", "cursor without record", [&] { return VAKOShareDBCursorGet(db.get(), nullptr) == -1; }},
        {"share_db_pack", "pack without record", [&] { return VAKOShareDBPack(nullptr) == nullptr; }},
        {"share_db_pack", "pack of a string outside the block",
         [&] { return VAKOShareDBPack(stray.get()) == nullptr; }},
        {"share_db_unpack", "unpack without value", [&] { return VAKOShareDBUnPack(nullptr, &p) == -1; }},
        {"share_db_unpack", "unpack without record", [&] { return VAKOShareDBUnPack(value.data(), nullptr) == -1; }},
        {"share_db_close", "close without db",
         [&] {
             // Close returns nothing, so this case checks only the recorded code and source name.
             VAKOShareDBClose(nullptr);
             return true;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SLIBErrorSet(0);
        EXPECT_TRUE(c.call());
        // Every case must record the same code, so a guard that reports some other failure shows
        // up here.
        EXPECT_EQ(SLIBErrorGet(), 0x0D00);
        EXPECT_STREQ(SLIBErrorGetFile(), c.src);
    }
    // No failing call may have written a record through p.
    EXPECT_EQ(p, nullptr);
}

} // namespace
