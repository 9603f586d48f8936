/*
 * Drives the whole cycle of the share database against smb.conf on disk. A build reads the file
 * into share records, reserved-section records and place records; the store calls change shares; a
 * dump writes the file back. The tests check what records a build makes of many section shapes.
 * They check that a dump returns every line no call touched byte for byte. They also check that
 * open, check and dump refuse, or rebuild, when the file, the database or the account databases do
 * not agree. Most tests open through OpenFixture on a text and read the dumped file back with
 * SmbConf.
 */
#include "vako/share_db.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "slib/error.h"
#include "slib/szhash.h"
#include "vakotest/files.h"
#include "vakotest/logs.h"
#include "vakotest/paths.h"
#include "vakotest/run.h"
#include "vakotest/sharedb.h"
#include "vakotest/smbconf_roundtrip.h"
#include "vakotest/testparm.h"

using sharedb::DbPtr;
using sharedb::Fixture;
using sharedb::kGlobal;
using sharedb::OpenFixture;
using sharedb::Section;
using sharedb::SharePtr;

namespace {

// Reads the whole file the dump wrote, so a comparison covers every byte, line ends and the final
// newline included.
std::string SmbConf() { return vakotest::ReadFile(vakotest::kSmbConf); }

void RemoveCaches()
{
    // Removes the share database and every account cache file, so no database left by an earlier
    // step is reused.
    for (const char *f : {vakotest::kShareDb, vakotest::kGroupDbName, vakotest::kGroupDbId, vakotest::kGroupDbDesc,
                          vakotest::kUserDbName, vakotest::kUserDbMisc, vakotest::kUserDbShadow, vakotest::kUserDbSmb,
                          vakotest::kUserDbUid})
        vakotest::RemoveFile(f);
}

// A record's fields but its name.
struct Fields {
    // The defaulted operator== compares every field, so a single EXPECT_EQ covers the whole
    // record.
    std::string comment, path, invalid, read, write;
    int fType, browseable, ftp;
    bool operator==(const Fields &) const = default;
};
// gtest finds this PrintTo by argument-dependent lookup and uses it in failure messages, so a
// mismatch prints as one line of fields.
void PrintTo(const Fields &f, std::ostream *os)
{
    *os << "{" << f.comment << "|" << f.path << "|" << f.invalid << "|" << f.read << "|" << f.write << "|" << f.fType
        << "|" << f.browseable << "|" << f.ftp << "}";
}
Fields Of(const SharePtr &s)
{
    // A missing record becomes a Fields that no expected value can equal. The failure then prints
    // <no record> instead of dereferencing null.
    if (!s)
        return {"<no record>", "", "", "", "", 0, 0, 0};
    return {s->szComment,   s->szPath, s->szInvalidUsers, s->szReadList,
            s->szWriteList, s->fType,  s->fBrowseable,    s->ftpFlags};
}

// The items of the reserved section's record "#GLOBAL".
std::vector<std::string> GlobalLines(VAKOSHAREDB *db)
{
    void *p = nullptr;
    int cb = 0;
    std::vector<std::string> items;
    // The key is #GLOBAL and its NUL, eight bytes.
    if (VAKOBDbGet(db->pDb, "#GLOBAL", 8, &p, &cb) != 0)
        return {"<no record>"};
    // The list is unpacked before the raw buffer is freed, and each item is copied out before the
    // list is freed.
    PSLIBSZLIST lines = VAKOListDBUnpack(p, cb);
    VAKOBDbDataFree(p);
    // A value that does not unpack gives an empty vector, which differs from any expected one.
    for (int i = 0; lines && i < lines->nItem; i++)
        items.emplace_back(SLIBSzListGet(lines, i));
    SLIBSzListFree(lines);
    return items;
}

// smb.conf as the build and the dump make it of text.
std::string RoundTrip(const std::string &text)
{
    // The database is removed first, so the open must build it from this text rather than reuse
    // the file the previous case left.
    vakotest::RemoveFile(vakotest::kShareDb);
    DbPtr db = OpenFixture(text);
    if (!db)
        return "<no database>";
    // A failed dump returns a marker string, so the comparison with the text fails and shows the
    // marker.
    if (VAKOShareDBDump(db.get()) != 0)
        return "<dump failed>";
    return SmbConf();
}

TEST(ShareDbBuild, RecordsOfTheSections)
{
    DbPtr db = OpenFixture();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(sharedb::Names(db.get()), (std::vector<std::string>{"everyone", "public", "team"}));
    // Lookups go by the upper-cased key, and the fields are compared whole.
    EXPECT_EQ(Of(sharedb::Get(db.get(), "TEAM")),
              (Fields{"Team", "/volume1/team", "@dev", "alice", "@staff", 4, 0, 5}));
    EXPECT_EQ(sharedb::Get(db.get(), "PUBLIC")->fType, 2);
    EXPECT_EQ(sharedb::Get(db.get(), "EVERYONE")->fType, 2);
    // The reserved section as its lines, item 0 its name.
    EXPECT_EQ(GlobalLines(db.get()), (std::vector<std::string>{"global", "workgroup=WORKGROUP", "security=user"}));
}

TEST(ShareDbDump, WritesSmbConfBackByteForByte)
{
    // The fixture's text must come back unchanged after a build and a dump.
    EXPECT_EQ(RoundTrip(Fixture()), Fixture());
    // After the dump the database is current: no rebuild.
    DbPtr db = sharedb::Open();
    ASSERT_NE(db, nullptr);
    // CheckAndRebuild takes the handle by address. Ownership leaves the smart pointer for the call
    // and comes back with whatever handle the call leaves; 0 reports that no rebuild took place.
    VAKOSHAREDB *p = db.release();
    EXPECT_EQ(VAKOShareDBCheckAndRebuild(&p), 0);
    db.reset(p);
}

TEST(ShareDbDump, ReservedSectionsAndTheTextBeforeThemStayAsTheyWere)
{
    // The text mixes text before the first section, surrounding spaces, a CR LF line end, a blank
    // line, a comment, a quoted word and a reserved section at the end. All of these must survive
    // the round trip.
    const std::string text = "; before any section\n"
                             "[Global]\n"
                             "  workgroup = WORKGROUP  \r\n"
                             "\n"
                             "# a comment\n"
                             "security=user\n"
                             "\"quoted\"\n" +
                             Section("data", "", "", "", "/volume1/data").Text() + "[printers]\n\tload printers = no";
    EXPECT_EQ(RoundTrip(text), text);
    // The record holds the trimmed lines, as its readers know them.
    DbPtr db = sharedb::Open();
    ASSERT_NE(db, nullptr);
    // Item 0 is the header's name as written. Each later item is its line with outer white space,
    // the CR and the quotes taken off; the blank line stays as an empty item.
    EXPECT_EQ(GlobalLines(db.get()), (std::vector<std::string>{"Global", "workgroup = WORKGROUP", "", "# a comment",
                                                               "security=user", "quoted"}));
}

TEST(ShareDbBuild, ShareSectionsAreReadAsBeforeAndWrittenAsTheyAreUntilTheShareIsSet)
{
    const std::string text = std::string(kGlobal) + "[Media]\n"
                                                    "  path = \"/volume1/media\"\n"
                                                    "\n"
                                                    "comment=old\n"
                                                    "comment = \"Films and music\"\n"
                                                    "valid users = anything\n"
                                                    "hosts allow = 10.0.0.0/8\n"
                                                    "read list = nobody,ALICE,ghost,alice,@STAFF\n"
                                                    "write list = bob,Bob\n"
                                                    "invalid users = \n"
                                                    "guest ok = no\n"
                                                    "writeable = no\n"
                                                    "browseable = No\n"
                                                    "ftp disable list = Yes\n"
                                                    "ftp disable modify = yes\n";
    DbPtr db = OpenFixture(text);
    ASSERT_NE(db, nullptr);
    // The record holds the validated lists. nobody and ghost are dropped, ALICE and alice merge
    // into one, @STAFF is lower-cased, and the write list keeps a single bob. browseable = No
    // stays 1 and ftp disable list = Yes adds nothing, as the flags test below shows for words not
    // in lower case. ftp disable modify = yes gives the 2.
    EXPECT_EQ(Of(sharedb::Get(db.get(), "MEDIA")),
              (Fields{"Films and music", "/volume1/media", "", "alice,@staff", "bob", 4, 1, 2}));
    db.reset();
    // No call set the share: whatever the validation made of its lists, its
    // lines stay as they are.
    EXPECT_EQ(RoundTrip(text), text);
    // Set: the lists the validation changed are written as the dump writes
    // them (their "valid users" with them), and what the call changed;
    // every other line stays.
    db = sharedb::Open();
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(smbconf::ChangeComment(db.get(), "Media"), 0);
    ASSERT_EQ(VAKOShareDBDump(db.get()), 0);
    // Only the lines the dump writes carry a leading tab. The new comment line goes after the old
    // one rather than replacing it. Each written list is framed by nobody at both ends. valid
    // users gathers the names of both lists in hash-slot order, so HashOrder computes that order
    // instead of fixing it in the test.
    EXPECT_EQ(SmbConf(), std::string(kGlobal) +
                             "[Media]\n"
                             "  path = \"/volume1/media\"\n"
                             "\n"
                             "comment=old\n"
                             "\tcomment=\"changed\"\n"
                             "\tvalid users=nobody," +
                             sharedb::HashOrder({"alice", "@staff", "bob"}) +
                             ",nobody\n"
                             "hosts allow = 10.0.0.0/8\n"
                             "\tread list=nobody,alice,@staff,nobody\n"
                             "\twrite list=nobody,bob,nobody\n"
                             "invalid users = \n"
                             "guest ok = no\n"
                             "writeable = no\n"
                             "browseable = No\n"
                             "ftp disable list = Yes\n"
                             "ftp disable modify = yes\n");
}

TEST(ShareDbBuild, SectionsOfWhichNoShareCanBeMadeAreKeptAsTheyAre)
{
    // These arrays hold NUL bytes inside, so each string is sized from its array less the final
    // NUL. Built from the pointer alone, it would stop at the first NUL.
    static const char kNul[] = "[bad]\npath=/volume1/mu\0sic\n";
    static const char kNulName[] = "[b\0ad]\npath=/volume1/bad\n";
    const struct {
        const char *what;
        std::string section;
        std::string logged;
    } cases[] = {
        {"no path", "[bad]\ncomment=x\n", "share_db_build:{L} ShareAllocFromConf [bad] failed. vakoerr=0x0D00"},
        {"a relative path", "[bad]\npath=volume1/bad\n",
         "share_db_build:{L} ShareAllocFromConf [bad] failed. vakoerr=0x9900"},
        {"a bad name", "[-x]\npath=/volume1/bad\n",
         "share_db_build:{L} ShareAllocFromConf [-x] failed. vakoerr=0x1200"},
        {"no name", "[]\npath=/volume1/bad\n", "share_db_build:{L} ShareAllocFromConf [] failed. vakoerr=0x1200"},
        {"a Latin-1 name", "[caf\xe9]\npath=/volume1/bad\n",
         "share_db_build:{L} ShareAllocFromConf [caf\xe9] failed. vakoerr=0x1200"},
        {"a carriage return in a value", "[bad]\npath=/volume1/bad\ncomment=a\rpath=/\n",
         "share_db_build:{L} ShareAllocFromConf [bad] failed. vakoerr=0x0D00"},
        {"a name of 100 KB", "[" + std::string(100 * 1024, 'n') + "]\npath=/volume1/bad\n",
         "share_db_build:{L} ShareAllocFromConf [" + std::string(494, 'n') + "] failed. vakoerr=0x1200"},
        {"no line at all", "[bad]\n", "share_db_build:{L} ShareDBSetOne() failed! vakoerr={*}"},
        // A path cut at the NUL would name another folder.
        {"a NUL byte in a value", std::string(kNul, sizeof kNul - 1),
         "share_db_build:{L} a line of section [bad] holds a NUL byte: the section is kept in "
         "/usr/vako/etc/smb.conf as it is."},
        {"a NUL byte in the name", std::string(kNulName, sizeof kNulName - 1),
         "share_db_build:{L} the header of section [b] holds a NUL byte: the section is kept in "
         "/usr/vako/etc/smb.conf as it is."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        vakotest::SyslogClear();
        // Each bad section stands between the reserved section and a good share. The text must
        // round-trip unchanged, the log must give the reason, and only the good share becomes a
        // record.
        const std::string text = std::string(kGlobal) + c.section + Section("good", "", "", "", "/volume1/good").Text();
        EXPECT_EQ(RoundTrip(text), text);
        EXPECT_TRUE(vakotest::SyslogMatches(c.logged));
        DbPtr db = sharedb::Open();
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(sharedb::Names(db.get()), std::vector<std::string>{"good"});
    }
}

TEST(ShareDbBuild, LinesThatAreNoKeyAndValueStayInTheirShare)
{
    const struct {
        const char *what;
        std::string line;
    } cases[] = {
        {"a comment", "# note = path=/elsewhere\n"},  {"a comment of ';'", "\t; path = /elsewhere\n"},
        {"words without '='", "just words\n"},        {"an empty key", " = x\n"},
        {"a section line begun", "[not a section\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // comment=x follows the odd line, so the test also shows that parsing resumes after it
        // within the same section.
        const std::string text = std::string(kGlobal) + "[data]\npath=/volume1/data\n" + c.line + "comment=x\n";
        EXPECT_EQ(RoundTrip(text), text);
        DbPtr db = sharedb::Open();
        ASSERT_NE(db, nullptr);
        // None of the odd lines counts as a key. The record takes its path and comment from the
        // real lines only, and 4, 1, 0 are what a section without permission, browse or ftp words
        // gets.
        EXPECT_EQ(Of(sharedb::Get(db.get(), "DATA")), (Fields{"x", "/volume1/data", "", "", "", 4, 1, 0}));
    }
}

TEST(ShareDbBuild, TwoSectionsOfOneNameStoreTheFirstAndKeepTheSecond)
{
    vakotest::SyslogClear();
    Section first{"Data", "", "", "first", "/volume1/data"};
    // [DATA] differs from [Data] only in letter case, so both map to one key. The build stores the
    // first; the second is refused as existing and kept in smb.conf as text.
    const std::string text = std::string(kGlobal) + first.Text() + "[DATA]\npath=/volume1/other\n";
    EXPECT_EQ(RoundTrip(text), text);
    EXPECT_TRUE(vakotest::SyslogMatches("share_db_build:{L} VAKOShareDBSet failed. vakoerr=0x1300"));
    DbPtr db = sharedb::Open();
    ASSERT_NE(db, nullptr);
    EXPECT_STREQ(sharedb::Get(db.get(), "DATA")->szComment, "first");
}

TEST(ShareDbBuild, LongLines)
{
    const std::string big(100 * 1024, 'x');
    Section s{"big", "", "", big, "/volume1/big"};
    // Lines of 100 KB appear before any section, as a reserved-section value and as a share's
    // comment. The whole comment must be stored and dumped back.
    const std::string text = big + "\n" + "[global]\n\tworkgroup=" + big + "\n" + s.Text();
    EXPECT_EQ(RoundTrip(text), text);
    DbPtr db = sharedb::Open();
    ASSERT_NE(db, nullptr);
    sharedb::SharePtr share = sharedb::Get(db.get(), "BIG");
    ASSERT_NE(share, nullptr);
    EXPECT_EQ(share->szComment, big);
}

TEST(ShareDbBuild, PermissionsFromUsersEntriesAndTheTwoWords)
{
    // A group whose name begins with "users".
    vakotest::GroupFiles groups = groupdb::Fixture();
    // A list naming @users_ro must be read as that group, not as @users with a suffix.
    groups.group += "users_ro:x:65540:alice\n";
    const struct {
        const char *what;
        std::string lines;
        int fType;
    } cases[] = {
        {"@users denied", "invalid users = nobody,@users,nobody\nguest ok = yes\nwriteable = yes\n", 4},
        {"@users writes", "write list = @users\nread list = @users\nguest ok = no\nwriteable = no\n", 2},
        {"@users reads", "read list = alice,@users\nguest ok = yes\nwriteable = yes\n", 1},
        {"@users_ro is another group", "write list = @users_ro\nguest ok = no\nwriteable = no\n", 4},
        {"words read-only", "guest ok = yes\nwriteable = no\n", 1},
        // Words outside the table grant guests nothing.
        {"words in capitals", "guest ok = YES\nwriteable = yes\n", 4},
        {"no and no in capitals", "guest ok = No\nwriteable = No\n", 4},
        {"no words", "", 4},
        {"no and yes", "guest ok = no\nwriteable = yes\nvalid users = bob\n", 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case writes fresh group files and a smb.conf holding one share, and removes the
        // database so that the open builds it. It then reads the share's permission field.
        vakotest::RemoveFile(vakotest::kShareDb);
        groupdb::WriteFixture(groups);
        sharedb::WriteSmbConf("[s]\npath=/volume1/s\n" + c.lines);
        DbPtr db = sharedb::Open();
        ASSERT_NE(db, nullptr);
        SharePtr s = sharedb::Get(db.get(), "S");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->fType, c.fType);
    }
    // The no-and-yes pair and the missing words are each logged. Even so, both cases give the
    // share 4 rather than failing the build.
    EXPECT_TRUE(vakotest::SyslogMatches(
        "share_alloc_from_conf:{L} errno=32768 unknown error!! guest ok = no, writeable = yes"));
    EXPECT_TRUE(vakotest::SyslogMatches("share_alloc_from_conf:{L} errno=3328 unknown error!! guest ok = NULL, "
                                        "writeable = NULL"));
}

TEST(ShareDbBuild, BrowseAndFtpFlagsTakeExactWordsOnly)
{
    const struct {
        std::string lines;
        int browseable, ftp;
    } cases[] = {
        {"browseable = No\nftp disable list = Yes\n", 1, 0},
        {"browseable = no\nftp disable list = yes\nftp disable modify = yes\nftp disable download = yes\n", 0, 7},
        {"", 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lines);
        vakotest::RemoveFile(vakotest::kShareDb);
        DbPtr db = OpenFixture("[s]\npath=/volume1/s\n" + c.lines);
        ASSERT_NE(db, nullptr);
        SharePtr s = sharedb::Get(db.get(), "S");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->fBrowseable, c.browseable);
        EXPECT_EQ(s->ftpFlags, c.ftp);
    }
}

TEST(ShareDbBuild, AnAccountDatabaseThatCannotOpenFailsTheBuild)
{
    // Without /etc/group_desc no group database can be built.
    RemoveCaches();
    sharedb::WriteFixture();
    vakotest::RemoveFile(vakotest::kGroupDescFile);
    SLIBErrorSet(0);
    EXPECT_EQ(sharedb::Open(), nullptr);
    EXPECT_EQ(SLIBErrorGet(), 0x0900);
    EXPECT_FALSE(vakotest::FileExists(vakotest::kShareDb));

    // Current group caches, but no user database.
    RemoveCaches();
    groupdb::DbPtr groups = groupdb::OpenFixture();
    ASSERT_NE(groups, nullptr);
    // The group database is built and closed first, so only the user side is missing.
    groups.reset();
    for (const char *f : {vakotest::kUserDbName, vakotest::kUserDbMisc, vakotest::kUserDbShadow, vakotest::kUserDbSmb,
                          vakotest::kUserDbUid})
        vakotest::RemoveFile(f);
    vakotest::RemoveFile(vakotest::kShadowFile);
    sharedb::WriteSmbConf(Fixture());
    SLIBErrorSet(0);
    EXPECT_EQ(sharedb::Open(), nullptr);
    EXPECT_EQ(SLIBErrorGet(), 0x0900);
    EXPECT_FALSE(vakotest::FileExists(vakotest::kShareDb));
    // A build that fails must leave smb.conf untouched.
    EXPECT_EQ(SmbConf(), Fixture());

    // A smb.conf that cannot be read.
    RemoveCaches();
    sharedb::WriteFixture();
    vakotest::RemoveFile(vakotest::kSmbConf);
    SLIBErrorSet(0);
    EXPECT_EQ(sharedb::Open(), nullptr);
    EXPECT_EQ(SLIBErrorGet(), 0x0900);
}

TEST(ShareDbCheck, SizeSyncTimeAndOtherProcessesRebuilds)
{
    DbPtr db = OpenFixture();
    ASSERT_NE(db, nullptr);
    // No build writes MARK. Whether it survives an open tells a reused file from a rebuilt one.
    ASSERT_EQ(VAKOBDbSet(db->pDb, "MARK", 5, "m", 2), 0);
    db.reset();
    struct stat st;
    ASSERT_EQ(stat(vakotest::kShareDb, &st), 0);
    // The built file is at least 8192 bytes. Further on, a file one byte short of that is rebuilt.
    ASSERT_GE(st.st_size, 8192);
    db = sharedb::Open();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(groupdb::Record(db->pDb, "MARK"), "m"); // current: kept
    db.reset();

    // Another process rebuilds after smb.conf changed: the holder reopens.
    db = sharedb::Open();
    ASSERT_NE(db, nullptr);
    // smb.conf is rewritten with one more share, and a child process opens the database, which
    // rebuilds it from the new file.
    sharedb::WriteSmbConf(Fixture() + Section("zeta", "", "", "", "/volume1/zeta").Text(), 1700000000);
    pid_t other = vakotest::ForkChild([] {
        sharedb::DbPtr o = sharedb::Open();
        return o ? 0 : 1;
    });
    ASSERT_EQ(vakotest::WaitChild(other), 0);
    VAKOSHAREDB *p = db.release();
    // The holder's check sees its file replaced and returns 1 with a handle on the rebuilt
    // database. ZETA is there, and MARK is gone with the old file.
    EXPECT_EQ(VAKOShareDBCheckAndRebuild(&p), 1);
    db.reset(p);
    EXPECT_NE(sharedb::Get(db.get(), "ZETA"), nullptr);
    EXPECT_EQ(groupdb::Record(db->pDb, "MARK"), groupdb::kAbsent);
    db.reset();

    // A file of 8191 bytes is rebuilt.
    ASSERT_EQ(truncate(vakotest::kShareDb, 8191), 0);
    db = sharedb::Open();
    ASSERT_NE(db, nullptr);
    EXPECT_NE(sharedb::Get(db.get(), "ZETA"), nullptr);
}

TEST(ShareDbDump, AddChangeRenameRemoveAndReadBack)
{
    DbPtr db = OpenFixture();
    ASSERT_NE(db, nullptr);
    // Four changes go before a single dump: Docs is added, public is changed in place, team is
    // renamed crew, and EveryOne is removed by another letter case.
    SharePtr added = sharedb::Make({"Docs", "Documents", "/volume1/docs", "bob", "alice", "", 1, 1, 2});
    ASSERT_NE(added, nullptr);
    ASSERT_EQ(VAKOShareDBSet(db.get(), nullptr, added.get()), 0);
    SharePtr changed = sharedb::Make({"public", "Open to all", "/volume1/pub", "", "", "alice", 2, 0, 0});
    ASSERT_EQ(VAKOShareDBSet(db.get(), "PUBLIC", changed.get()), 0);
    SharePtr renamed = sharedb::Make({"crew", "Team", "/volume1/team", "@dev", "@staff", "alice", 4, 0, 5});
    ASSERT_EQ(VAKOShareDBSet(db.get(), "team", renamed.get()), 0);
    ASSERT_EQ(VAKOShareDBDelete(db.get(), "EveryOne"), 0);
    ASSERT_EQ(VAKOShareDBDump(db.get()), 0);

    // fType 1 writes writeable = no, ftp flags 2 write ftp disable modify = yes, and browseable 0
    // writes browseable = no, as the Section fields set here show.
    Section docs{"Docs", "bob", "alice", "Documents", "/volume1/docs"};
    docs.writeable = "no";
    docs.ftpModify = "yes";
    docs.write = "alice";
    Section pub{"public", "", "alice", "Open to all", "/volume1/pub"};
    pub.browseable = "no";
    pub.read = "alice";
    Section crew = sharedb::Team();
    crew.name = "crew";
    // The renamed share keeps its place; the new one goes before the first
    // share whose key sorts after its own.
    EXPECT_EQ(SmbConf(), std::string(kGlobal) + docs.Text() + pub.Text() + crew.Text());
    db.reset();
    // Read back: the same file again.
    EXPECT_EQ(RoundTrip(SmbConf()), std::string(kGlobal) + docs.Text() + pub.Text() + crew.Text());
}

TEST(ShareDbDump, ValidUsersAndPermissionWords)
{
    DbPtr db = OpenFixture(kGlobal);
    ASSERT_NE(db, nullptr);
    // Lists as stored, not validated: the hash of 31 slots orders bob before ann.
    SharePtr a = sharedb::Make({"a", "", "/v", "", "bob", "ann,bob", 6, 1, 0});
    ASSERT_EQ(VAKOShareDBSet(db.get(), nullptr, a.get()), 0);
    ASSERT_EQ(VAKOShareDBDump(db.get()), 0);
    // fType 6 writes guest ok = no and writeable = no, as the table of the two directions below
    // also shows. valid users holds the names of both lists.
    Section s{"a", "", "bob,ann", "", "/v"};
    s.guestOk = "no";
    s.writeable = "no";
    s.read = "ann,bob";
    s.write = "bob";
    EXPECT_EQ(SmbConf(), std::string(kGlobal) + s.Text());

    // An fType of none of the three bits: nothing is written.
    const std::string before = SmbConf();
    // Set stores an fType of 8 without complaint; only the dump refuses it.
    SharePtr bad = sharedb::Make({"b", "", "/v", "", "", "", 8, 1, 0});
    ASSERT_EQ(VAKOShareDBSet(db.get(), nullptr, bad.get()), 0);
    vakotest::SyslogClear();
    SLIBErrorSet(0);
    EXPECT_EQ(VAKOShareDBDump(db.get()), -1);
    EXPECT_EQ(SLIBErrorGet(), 0xB600);
    // A dump that fails leaves smb.conf as it was, and no temporary file remains.
    EXPECT_EQ(SmbConf(), before);
    EXPECT_FALSE(vakotest::FileExists(SZF_SMB_CONF_TMP));
    EXPECT_TRUE(vakotest::SyslogMatches(
        "share_db_dump:{L} ShareFTypeSetToConf() failed! vakoerror=0xB600, session[b], fType=8"));
}

TEST(ShareDbDump, AFailedRenameFailsTheDump)
{
    DbPtr db = OpenFixture();
    ASSERT_NE(db, nullptr);
    // A mount point cannot be renamed over.
    ASSERT_EQ(mount(vakotest::kSmbConf, vakotest::kSmbConf, nullptr, MS_BIND, nullptr), 0);
    SLIBErrorSet(0);
    EXPECT_EQ(VAKOShareDBDump(db.get()), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x2800);
    EXPECT_FALSE(vakotest::FileExists(SZF_SMB_CONF_TMP));
    ASSERT_EQ(umount(vakotest::kSmbConf), 0);
    EXPECT_EQ(SmbConf(), Fixture());
    // The database is as the file still is: not stamped by the failed dump.
    sharedb::WriteSmbConf(Fixture());
    VAKOSHAREDB *p = db.release();
    EXPECT_EQ(VAKOShareDBCheckAndRebuild(&p), 0);
    db.reset(p);
}

// Each failing step records its operation's own source name.
TEST(ShareDbSourceNames, MissingArguments)
{
    DbPtr db = OpenFixture(kGlobal);
    ASSERT_NE(db, nullptr);
    VAKOSHAREDB *none = nullptr;
    char word[4];
    struct Case {
        const char *src;
        std::function<bool()> call; // true when the call reports failure
    } cases[] = {
        {"share_db_open", [] { return VAKOShareDBOpenFile(nullptr, vakotest::kShareDb) == -1; }},
        {"share_db_check_and_rebuild", [] { return VAKOShareDBCheckAndRebuild(nullptr) == -1; }},
        {"share_db_check_and_rebuild", [&] { return VAKOShareDBCheckAndRebuild(&none) == -1; }},
        {"share_db_build", [&] { return ShareDBBuild(nullptr, db.get()) == -1; }},
        {"share_db_build", [&] { return ShareDBSetOne(db.get(), nullptr, nullptr, "x", 0) == -1; }},
        {"share_parse_section_name", [&] { return VAKOShareParseSectionName(nullptr, word, 4) == -1; }},
        {"share_section_type_get", [] { return VAKOShareSectionTypeGet(nullptr) == -1; }},
        {"share_alloc_from_conf", [] { return ShareAllocFromConf(nullptr, nullptr) == nullptr; }},
        {"share_fType_get_from_conf", [] { return ShareFTypeGetFromConf(nullptr, "yes") == -1; }},
        {"share_fType_set_to_conf", [&] { return ShareFTypeSetToConf(1, nullptr, word, 4, 4) == -1; }},
        {"share_remove_same_users", [] { return RemoveSameUsers(nullptr) == -1; }},
        {"share_db_dump", [] { return VAKOShareDBDump(nullptr) == -1; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.src);
        SLIBErrorSet(0);
        // Each entry point gets a missing argument and must record the same code under its own
        // source name.
        EXPECT_TRUE(c.call());
        EXPECT_EQ(SLIBErrorGet(), 0x0D00);
        EXPECT_STREQ(SLIBErrorGetFile(), c.src);
    }
    // CheckAndRebuild given a pointer to null must leave it null.
    EXPECT_EQ(none, nullptr);
}

TEST(ShareTextFormat, TheTwoDirections)
{
    // guest ok and writeable read as a pair: yes/yes gives 2, yes/no 1, no/no 4. no/yes has no
    // entry and fails with its own code.
    EXPECT_EQ(ShareFTypeGetFromConf("yes", "yes"), 2);
    EXPECT_EQ(ShareFTypeGetFromConf("yes", "no"), 1);
    EXPECT_EQ(ShareFTypeGetFromConf("no", "no"), 4);
    SLIBErrorSet(0);
    EXPECT_EQ(ShareFTypeGetFromConf("no", "yes"), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x8000);
    EXPECT_EQ(ShareFTypeGetFromConf(nullptr, "yes"), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x0D00);

    const struct {
        int fType;
        const char *guest, *write;
    } words[] = {{1, "yes", "no"}, {2, "yes", "yes"}, {3, "yes", "yes"}, {4, "no", "no"}, {6, "no", "no"}};
    for (const auto &w : words) {
        SCOPED_TRACE(w.fType);
        char g[4], wr[32];
        ASSERT_EQ(ShareFTypeSetToConf(w.fType, g, wr, sizeof g, sizeof wr), 0);
        EXPECT_STREQ(g, w.guest);
        EXPECT_STREQ(wr, w.write);
    }
    char g[4], wr[4];
    SLIBErrorSet(0);
    // 8 carries none of the known values and 0 fails with another code. A guest buffer of 3 bytes
    // cannot hold yes and its NUL.
    EXPECT_EQ(ShareFTypeSetToConf(8, g, wr, 4, 4), -1);
    EXPECT_EQ(SLIBErrorGet(), 0xB600);
    EXPECT_EQ(ShareFTypeSetToConf(0, g, wr, 4, 4), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x0D00);
    EXPECT_EQ(ShareFTypeSetToConf(1, g, wr, 3, 4), -1);

    // GLOBAL and Printers are reserved in any letter case; homes is not.
    EXPECT_EQ(VAKOShareSectionTypeGet("GLOBAL"), 1);
    EXPECT_EQ(VAKOShareSectionTypeGet("Printers"), 1);
    EXPECT_EQ(VAKOShareSectionTypeGet("homes"), 0);
    EXPECT_EQ(VAKOShareSectionTypeGet(nullptr), -1);
}

TEST(ShareTextFormat, RemoveSameUsers)
{
    // The list holds repeats, an empty item and a case twin. Bob stays apart from bob, the empty
    // item and the repeats go, and the call returns 1.
    char list[] = "ann,bob,,ann,Bob,bob";
    EXPECT_EQ(RemoveSameUsers(list), 1);
    // The keys in the order of the string hash's slots.
    PSLIBSZHASH hash = SLIBSzHashAlloc(1024);
    for (const char *n : {"ann", "bob", "Bob"})
        SLIBSzHashSetValue(&hash, n, "");
    PSLIBSZLIST keys = PslSLIBSzListAlloc(512);
    ASSERT_EQ(SLIBSzHashEnumKey(hash, &keys), 3);
    std::string expected = std::string(SLIBSzListGet(keys, 0)) + "," + SLIBSzListGet(keys, 1) + "," +
                           SLIBSzListGet(keys, 2);
    SLIBSzListFree(keys);
    SLIBSzHashFree(hash);
    EXPECT_EQ(std::string(list), expected);
    char empty[] = "";
    // An empty list returns 0, not the 1 that a list with repeats gave.
    EXPECT_EQ(RemoveSameUsers(empty), 0);
    SLIBErrorSet(0);
    EXPECT_EQ(RemoveSameUsers(nullptr), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x0D00);
}

TEST(ShareDbSetOne, SectionsOfEachType)
{
    DbPtr db = OpenFixture(kGlobal);
    ASSERT_NE(db, nullptr);
    PSLIBSZLIST lines = PslSLIBSzListAlloc(512);
    PSLIBSZHASH pairs = SLIBSzHashAlloc(1024);
    // Without a path pair the share section fails, and a reserved section of type 1 without lines
    // fails too.
    EXPECT_EQ(ShareDBSetOne(db.get(), lines, pairs, "empty", 0), -1); // no pair
    EXPECT_EQ(ShareDBSetOne(db.get(), lines, pairs, "home", 1), -1);  // no line
    SLIBSzHashSetValue(&pairs, "path", "/volume1/x");
    EXPECT_EQ(ShareDBSetOne(db.get(), lines, pairs, "x", 0), 0);
    SLIBErrorSet(0);
    // A type of 2 is refused with its own code.
    EXPECT_EQ(ShareDBSetOne(db.get(), lines, pairs, "x", 2), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x2200);
    // Reset with 0 empties the pairs; with 1, below, it empties the lines.
    ShareDBSectionReset(lines, pairs, 0);
    EXPECT_EQ(pairs->nItem, 0);
    // A reserved section's lines begin with its name, as item 0 of the #GLOBAL record does.
    SLIBSzListPush(&lines, "home");
    SLIBSzListPush(&lines, "path = /home");
    EXPECT_EQ(ShareDBSetOne(db.get(), lines, pairs, "home", 1), 0);
    ShareDBSectionReset(lines, pairs, 1);
    EXPECT_EQ(lines->nItem, 0);
    SLIBSzListFree(lines);
    SLIBSzHashFree(pairs);
    ASSERT_EQ(VAKOShareDBDump(db.get()), 0);
    // No permission words: no access.
    Section x("x", "", "", "", "/volume1/x");
    x.guestOk = "no";
    x.writeable = "no";
    // The reserved section comes back with its line tab-indented. x is written with guest ok and
    // writeable no, since its section had neither word.
    EXPECT_EQ(SmbConf(), std::string(kGlobal) + "[home]\n\tpath = /home\n" + x.Text());
}

// ---- smb.conf as appliances hold it, through open, one change and dump ----

using smbconf::Change;

// A file after bob was renamed robert: each entry that names him renamed in
// place, whatever section holds it, and nothing else.
std::string Robert(const std::string &text) { return smbconf::ReplaceAll(text, "bob", "robert"); }

// Shares enough for a large appliance; fewer where the sanitizers or an
// emulator slow every step down.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kManyShares = 20000;
#elif defined(VAKO_TEST_EMULATED)
constexpr int kManyShares = 5000;
#else
constexpr int kManyShares = 50000;
#endif

std::vector<std::string> ManyNames(int n)
{
    std::vector<std::string> names;
    for (int i = 0; i < n; i++)
        names.push_back(smbconf::ManyName(i));
    return names;
}

// The rows, with `many` shares in the row of many.
std::vector<smbconf::Row> RoundTripRows(int many)
{
    using namespace smbconf;
    const std::string alpha = "[alpha]\n\tpath=/volume1/alpha\n\tguest ok = no\n\twriteable = yes\n";
    const std::string beta = "[beta]\n\tpath=/volume1/beta\n\tguest ok = No\n\twriteable = No\n";
    static const char kMusic[] = "[music]\n\tpath=/volume1/mu\0sic\n\twrite list = bob\n";
    const std::string music(kMusic, sizeof kMusic - 1);
    // Each row gives a name, the file before, the change, the share it changes, the whole expected
    // file after the dump, and the shares the database must hold.
    return {
        {"PrivateSharesBesideAChangedOne",
         PrivateShares(),
         Change::kChangeShare,
         "gamma",
         std::string(kGlobal) + alpha + "\tvalid users = bob\n\twrite list = bob\n" + beta +
             "[gamma]\n\tpath=/volume1/gamma\n\tcomment=\"changed\"\n",
         {"alpha", "beta", "gamma"}},
        {"APrivateShareOfARenamedUser",
         PrivateShares(),
         Change::kRenameUser,
         "",
         Robert(PrivateShares()),
         {"alpha", "beta", "gamma"}},
        {"CommentsAndLinesWithoutKeys", ShareComments(), Change::kRenameUser, "", Robert(ShareComments()), {"data"}},
        // The section that differs only in letter case is kept as it is,
        // its list renamed all the same.
        {"NamesNoShareCanHave", OddNames(), Change::kRenameUser, "", Robert(OddNames()), {"public"}},
        {"PathsNoShareCanHave",
         OddPaths(),
         Change::kRemoveShare,
         "data",
         std::string(kGlobal) + "[rel]\n\tpath=volume1/rel\n\twrite list = bob\n[nopath]\n\tcomment=no path\n" + music,
         {}},
        {"PathsNoShareCanHaveOfARenamedUser", OddPaths(), Change::kRenameUser, "", Robert(OddPaths()), {"data"}},
        // A "valid users" of its own keeps every name the rename did not
        // change.
        {"KeysNoRecordHolds", UnknownKeys(), Change::kRenameUser, "", Robert(UnknownKeys()), {"media"}},
        {"CrLf", Crlf(), Change::kRenameUser, "", Robert(Crlf()), {"data", "team"}},
        {"NoFinalLineFeed", NoFinalLineFeed(), Change::kRenameUser, "", Robert(NoFinalLineFeed()), {"data", "team"}},
        {"NoFinalLineFeedAndAShareAfterIt",
         NoFinalLineFeed(),
         Change::kAddShare,
         "zeta",
         NoFinalLineFeed() + "\n" + AddedShare("zeta").Text(),
         {"data", "team", "zeta"}},
        {"LongLines", LongLines(), Change::kRenameUser, "", Robert(LongLines()), {"big"}},
        {"ReservedSections",
         ReservedSections(),
         Change::kAddShare,
         "added",
         "; before any section\n[Global]\n  workgroup = WORKGROUP  \n\n# a comment\nsecurity=user\n\"quoted\"\n" +
             AddedShare("added").Text() +
             "[data]\n\tpath=/volume1/data\n[printers]\n\tload printers = no\n[global]\n\tserver string = again\n",
         {"added", "data"}},
        {"ManyShares", ManyShares(many), Change::kRenameUser, "", ManyShares(many, "robert"), ManyNames(many)},
    };
}

// The rows hold megabytes: made when a test of them runs, not at every start
// of this binary, which names them after rows without the many shares.
const smbconf::Row &RoundTripRow(size_t i)
{
    // Function-local statics are initialised once, on first use, even across threads, so the full
    // rows are built at most once per run.
    static const std::vector<smbconf::Row> rows = RoundTripRows(kManyShares);
    return rows.at(i);
}
const std::vector<smbconf::Row> &RoundTripNames()
{
    // The same rows without the many shares are cheap to build. They serve only for names when the
    // suite is instantiated and printed.
    static const std::vector<smbconf::Row> rows = RoundTripRows(0);
    return rows;
}

// A row by its place in the table, printed by its name.
struct RoundTripCase {
    // Only the index is the parameter, so gtest never copies or prints the large rows.
    size_t row;
};
// Prints the row's name, not its index, in failure messages.
void PrintTo(const RoundTripCase &c, std::ostream *os) { *os << RoundTripNames()[c.row].name; }

class SmbConfRoundTrip : public testing::TestWithParam<RoundTripCase> {};

// Every line the change did not touch comes back byte for byte, the touched
// ones as the dump writes them, and the file holds every share it held.
TEST_P(SmbConfRoundTrip, KeepsEveryLineTheChangeDidNotTouch)
{
    const smbconf::Row &row = RoundTripRow(GetParam().row);
    smbconf::Result r = smbconf::RoundTrip(row);
    EXPECT_EQ(r.dumped, 0) << std::hex << SLIBErrorGet();
    EXPECT_EQ(smbconf::Difference(row.after, r.text), "");
    EXPECT_EQ(r.shares, row.shares);
    // The file server reads each list as the records hold it; a file it
    // refused before the change (a line it cannot parse, a section without
    // a name) it refuses after it alike.
    constexpr char kBefore[] = "/tmp/smb.conf.before";
    vakotest::WriteFile(kBefore, row.before);
    if (vakotest::Testparm(kBefore).loaded)
        EXPECT_EQ(vakotest::SambaReadsTheRecords(vakotest::kSmbConf), "");
    else
        EXPECT_FALSE(vakotest::Testparm(vakotest::kSmbConf).loaded);
}

std::vector<RoundTripCase> RoundTripCases()
{
    std::vector<RoundTripCase> cases;
    for (size_t i = 0; i < RoundTripNames().size(); ++i)
        cases.push_back({i});
    return cases;
}

// Test names come from the cheap rows, so listing or filtering the tests never builds the row of
// many shares.
INSTANTIATE_TEST_SUITE_P(Shapes, SmbConfRoundTrip, testing::ValuesIn(RoundTripCases()),
                         [](const testing::TestParamInfo<RoundTripCase> &i) {
                             return std::string(RoundTripNames()[i.param.row].name);
                         });

TEST(ShareDbDump, ASmbConfChangedSinceTheBuildIsNotWrittenOver)
{
    DbPtr db = OpenFixture();
    ASSERT_NE(db, nullptr);
    // Edited behind the database, within the second that the check sees.
    const std::string edited = Fixture() + "[zeta]\n\tpath=/volume1/zeta\n";
    sharedb::WriteSmbConf(edited);
    VAKOSHAREDB *p = db.release();
    // The check after the edit still reports no rebuild. The handle keeps its database of the old
    // file, so only the dump's own comparison can find the edit.
    ASSERT_EQ(VAKOShareDBCheckAndRebuild(&p), 0);
    db.reset(p);
    ASSERT_EQ(VAKOShareDBDelete(db.get(), "public"), 0);
    vakotest::SyslogClear();
    SLIBErrorSet(0);
    EXPECT_EQ(VAKOShareDBDump(db.get()), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x4100);
    EXPECT_TRUE(vakotest::SyslogMatches(
        "share_db_dump:{L} /usr/vako/etc/smb.conf changed since the share database was built from it."));
    // The dump refuses and logs the reason. The edited file stays, and no temporary file remains.
    EXPECT_EQ(SmbConf(), edited);
    EXPECT_FALSE(vakotest::FileExists(SZF_SMB_CONF_TMP));
    // The database is built anew of the file as it is, at once; the
    // handle's file is marked replaced for its holders.
    EXPECT_EQ(VAKOBDbDeprecatedGet(db->pDb), 1);
    db.reset();
    db = sharedb::Open();
    ASSERT_NE(db, nullptr);
    // A new open builds from the edited file. zeta appears, and the removal of public, made only
    // in the replaced database, is lost.
    EXPECT_EQ(sharedb::Names(db.get()), (std::vector<std::string>{"everyone", "public", "team", "zeta"}));
}

TEST(ShareDbDump, PlacesThatDoNotHoldWriteNothing)
{
    // The database is writable by every account: what it says of smb.conf
    // is checked before a line is written.
    const struct {
        const char *what;
        std::string key, value;
        const char *logged;
    } cases[] = {
        {"a place too short", "#VAKO@SMB@S@PUBLIC", "ab", "the place of a section"},
        {"a kept section that is a share's", "#VAKO@SMB@KEPT", std::string("\1\0\0\0\3\0\0\0", 8),
         "two records in one section"},
        {"a file record too short", "#VAKO@SMB@FILE", "abc", "the size and hash of the file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        vakotest::RemoveFile(vakotest::kShareDb);
        DbPtr db = OpenFixture();
        ASSERT_NE(db, nullptr);
        std::string value = c.value;
        if (c.key == "#VAKO@SMB@KEPT") {
            // Section 3 of the fixture is public's: the words in this
            // processor's byte order.
            uint32_t words[2] = {1, 3};
            // The kept record is written as two native 32-bit words, since the literal in the
            // table suits little-endian processors only.
            value.assign(reinterpret_cast<const char *>(words), sizeof words);
        }
        ASSERT_EQ(VAKOBDbSet(db->pDb, c.key.c_str(), static_cast<int>(c.key.size()) + 1, value.data(),
                             static_cast<int>(value.size())),
                  0);
        vakotest::SyslogClear();
        SLIBErrorSet(0);
        // Each forged record makes the dump refuse with the same code before any line of smb.conf
        // is written.
        EXPECT_EQ(VAKOShareDBDump(db.get()), -1);
        EXPECT_EQ(SLIBErrorGet(), 0x4000);
        EXPECT_TRUE(vakotest::SyslogMatches(std::string("share_db_dump:{L} the places of the sections of "
                                                        "/usr/vako/etc/smb.conf in the share database do not hold (") +
                                            c.logged + ")."));
        EXPECT_EQ(SmbConf(), Fixture());
        // Built anew at once: the forged record is gone.
        EXPECT_EQ(VAKOBDbDeprecatedGet(db->pDb), 1);
        db = sharedb::Open();
        ASSERT_NE(db, nullptr);
        void *p = nullptr;
        int cb = 0;
        std::string now = VAKOBDbGet(db->pDb, c.key.c_str(), static_cast<int>(c.key.size()) + 1, &p, &cb) == 0
                              ? std::string(static_cast<char *>(p), static_cast<size_t>(cb))
                              : "";
        VAKOBDbDataFree(p);
        // The open rebuilds the record from smb.conf, so the forged bytes are gone, and a dump now
        // succeeds and writes the fixture unchanged.
        EXPECT_NE(now, value);
        EXPECT_EQ(VAKOShareDBDump(db.get()), 0);
        EXPECT_EQ(SmbConf(), Fixture());
    }
}

TEST(ShareDbOpen, ADatabaseWithoutPlacesIsRebuiltAndNeverDumped)
{
    // smb.conf in no key order, as an older appliance may have left it.
    const std::string text = Section("zeta", "", "", "", "/volume1/zeta").Text() + "# kept\n" + kGlobal +
                             Section("alpha", "", "", "", "/volume1/alpha").Text();
    DbPtr db = OpenFixture(text);
    ASSERT_NE(db, nullptr);
    // As an older build made it: no places.
    ASSERT_EQ(VAKOBDbDelete(db->pDb, "#VAKO@SMB@FILE", 15), 0);
    // MARK tells whether the next open reused this file or rebuilt it.
    ASSERT_EQ(VAKOBDbSet(db->pDb, "MARK", 5, "m", 2), 0);
    db.reset();
    // The open builds it anew.
    vakotest::SyslogClear();
    db = sharedb::Open();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(groupdb::Record(db->pDb, "MARK"), groupdb::kAbsent);
    EXPECT_NE(groupdb::Record(db->pDb, "#VAKO@SMB@FILE"), groupdb::kAbsent);
    EXPECT_TRUE(vakotest::SyslogMatches("share_db_check_and_rebuild:{L} /tmp/.db.vakoshare.0966 holds no places of "
                                        "the sections of /usr/vako/etc/smb.conf, so rebuild db."));

    // A handle on such a database never dumps it: it would lose what no
    // record holds. The database is built anew at once.
    ASSERT_EQ(VAKOBDbDelete(db->pDb, "#VAKO@SMB@FILE", 15), 0);
    ASSERT_EQ(VAKOShareDBDelete(db.get(), "alpha"), 0);
    SLIBErrorSet(0);
    EXPECT_EQ(VAKOShareDBDump(db.get()), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x4100);
    EXPECT_TRUE(vakotest::SyslogMatches("share_db_dump:{L} the share database holds no places of the sections of "
                                        "/usr/vako/etc/smb.conf: nothing written."));
    EXPECT_EQ(SmbConf(), text);
    EXPECT_EQ(VAKOBDbDeprecatedGet(db->pDb), 1);
    db = sharedb::Open();
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(VAKOShareDBDelete(db.get(), "alpha"), 0);
    ASSERT_EQ(VAKOShareDBDump(db.get()), 0);
    // After the rebuild the dump keeps the file's own order: zeta first, then the kept text and
    // the reserved section, with alpha gone.
    EXPECT_EQ(SmbConf(), Section("zeta", "", "", "", "/volume1/zeta").Text() + "# kept\n" + kGlobal);
}

// The records of a share database as text, whatever the processor's byte
// order: each key, and its value word by word where it holds words.
std::vector<std::string> RecordsText(VAKOSHAREDB *db)
{
    // A packed share: its twelve words, then its string area.
    auto packed = [](std::string_view v) {
        // The first 48 bytes are read as twelve words through WordAt, so the text is the same in
        // either byte order. The rest is made printable.
        std::string out;
        for (size_t at = 0; at < 48; at += 4)
            out += userdb::WordAt(v, at) + " ";
        return out + "| " + userdb::Printable(v.size() > 48 ? v.substr(48) : "");
    };
    // A list-db value: its items.
    auto list = [](std::string_view v) {
        PSLIBSZLIST l = VAKOListDBUnpack(v.data(), static_cast<int>(v.size()));
        std::string out = l ? std::to_string(l->nItem) + ":" : "<no list>";
        for (int i = 0; l && i < l->nItem; i++)
            out += std::string(" [") + SLIBSzListGet(l, i) + "]";
        SLIBSzListFree(l);
        return out;
    };
    std::vector<std::string> text;
    for (const auto &[key, value] : userdb::AllRecords(db->pDb)) {
        std::string_view k = key, v = value;
        std::string shown;
        if (k.starts_with("#VAKO@SMB@S@")) {
            // Its ordinal, the share as stored, then as its section gives it.
            uint32_t n = 0;
            if (v.size() >= 8)
                memcpy(&n, v.data() + 4, 4);
            // n is checked against the bytes after the two words, and a value shorter than 8 is
            // shown as a bad place. The substr calls below therefore never start past the end.
            if (v.size() < 8 || n > v.size() - 8)
                shown = "<bad place>";
            else
                shown = "at " + userdb::WordAt(v, 0) + " " + packed(v.substr(8, n)) + " / as read " +
                        packed(v.substr(8 + n));
        } else if (k.starts_with("#VAKO@SMB@R@")) {
            // A reserved section's place: its ordinal word, then its packed list.
            shown = "at " + userdb::WordAt(v, 0) + " " + list(v.substr(4));
        } else if (k.starts_with("#VAKO@")) {
            // Other reserved records are shown word by word.
            for (size_t at = 0; at < v.size(); at += 4)
                shown += userdb::WordAt(v, at) + " ";
        } else {
            // Keys that begin with # but not #VAKO@ hold the reserved sections' lists; every other
            // key holds a packed share.
            shown = k.starts_with("#") ? list(v) : packed(v);
        }
        text.push_back(userdb::Printable(k) + " = " + shown);
    }
    return text;
}

// What a build makes of many kinds of sections, record for record: every
// share, every reserved section, the place of each in smb.conf and the
// names that sections kept as they are hold (a later share of such a name
// kept too).
const char kManySections[] = "; text before the first section\n"
                             "[global]\n"
                             "\tworkgroup = WORKGROUP\n"
                             "\t# a comment\n"
                             "[Data]\n"
                             "\tpath = /volume1/data\n"
                             "\tcomment = \"first\"\n"
                             "\tread list = nobody,ALICE,@Staff,ghost,@nogroup,alice,,Bob,nobody\n"
                             "\twrite list = admin,@DEV, bob,\\dom\\x\n"
                             "\tinvalid users = guest,@users\n"
                             "[DATA]\n"
                             "\tpath = /volume1/other\n"
                             "[media]\n"
                             "path=/volume1/media\n"
                             "guest ok = no\n"
                             "writeable = no\n"
                             "browseable = no\n"
                             "ftp disable list = yes\n"
                             "ftp disable download = yes\n"
                             "a note without its equals sign\n"
                             "write list = @users,bob\n"
                             "[home]\n"
                             "\tx = 1\n"
                             "[bad]\n"
                             "\tcomment=x\n"
                             "[nul]\n"
                             "\tpath=/volume1/mu\0sic\n"
                             "[team]\n"
                             "\tpath=/volume1/team\n"
                             "\tread list=alice\n"
                             "\tread list=bob,bob,BOB,@staff,@STAFF\n"
                             "[global]\n"
                             "\tworkgroup = OTHER\n"
                             "[caf\xc3\xa9]\n"
                             "\tpath = /volume1/caf\xc3\xa9\n"
                             "\tread list = r\xc3\xa9mi,@d\xc3\xa9v,ADMIN\n"
                             "[Zeta]\n"
                             "\tpath = \"/volume1/zeta\"\n"
                             "\tguest ok = yes\n"
                             "\twriteable = no\n"
                             "[Lost]\n"
                             "\tpath=/volume1/lo\0st\n"
                             "[quoted]\n"
                             "\tpath = /volume1/quoted\n"
                             "\tRead  List = \"john smith\" , alice;bob\t\"a,b\",nobody\n"
                             "\tWRITELIST=admin, bob\n"
                             "\tvalid users = dave\n"
                             "\tGuest OK = yes\n"
                             "\tWrite Able = yes\n"
                             "\tBrowse_able = no\n"
                             "[LOST]\n"
                             "\tpath = /volume1/lost\n"
                             "[solo]\n"
                             "\tpath = /volume1/solo\n"
                             "\tinvalid users = \"@users\"\n"
                             "[SOLO]\n"
                             "\tpath = /volume1/so\0lo\n";

// The records that today's build makes of kManySections, on any processor.
const std::vector<std::string> kManySectionsRecords = {
    "#GLOBAL\\0 = 2: [global] [workgroup = OTHER]",
    "#HOME\\0 = 2: [home] [x = 1]",
    "#VAKO@DEPRECATED\\0 = 0 ",
    "#VAKO@SMB@FILE\\0 = 1080 0 1159918637 115371007 2 ",
    "#VAKO@SMB@H@BAD\\0 = 6 ",
    "#VAKO@SMB@H@DATA\\0 = 3 ",
    "#VAKO@SMB@H@LOST\\0 = 14 ",
    "#VAKO@SMB@H@NUL\\0 = 7 ",
    "#VAKO@SMB@H@SOLO\\0 = 16 ",
    "#VAKO@SMB@KEPT\\0 = 7 3 6 7 1 12 14 16 ",
    "#VAKO@SMB@R@GLOBAL\\0 = at 9 2: [global] [workgroup = OTHER]",
    "#VAKO@SMB@R@HOME\\0 = at 5 2: [home] [x = 1]",
    "#VAKO@SMB@S@CAF\\xC3\\x89\\0 = at 10 0 65 70 50 70 70 44 4 1 0 75 71 | "
    "admin\\0/volume1/caf\\xC3\\xA9\\0caf\\xC3\\xA9\\0 / as read 0 77 82 62 82 82 44 4 1 0 87 83 | "
    "r\\xC3\\xA9mi,@d\\xC3\\xA9v,ADMIN\\0/volume1/caf\\xC3\\xA9\\0caf\\xC3\\xA9\\0",
    "#VAKO@SMB@S@DATA\\0 = at 2 0 109 103 89 76 61 44 4 1 0 118 114 | "
    "alice,@staff,bob\\0admin,@dev,bob\\0guest,@users\\0/volume1/data\\0first\\0Data\\0 / as read 0 137 131 117 104 82 "
    "44 4 1 0 146 142 | "
    "ALICE,@Staff,ghost,@nogroup,alice,Bob\\0admin,@DEV,bob,\\x5Cdom\\x5Cx\\0guest,@users\\0/volume1/"
    "data\\0first\\0Data\\0",
    "#VAKO@SMB@S@MEDIA\\0 = at 4 0 70 75 55 75 44 75 2 0 5 80 76 | @users,bob\\0/volume1/media\\0media\\0 / as read 0 "
    "70 75 55 75 44 75 2 0 5 80 76 | @users,bob\\0/volume1/media\\0media\\0",
    "#VAKO@SMB@S@QUOTED\\0 = at 13 0 80 86 64 86 54 44 2 1 0 91 87 | "
    "alice,bob\\0admin,bob\\0/volume1/quoted\\0quoted\\0 / as read 0 95 101 79 101 69 44 2 1 0 106 102 | john "
    "smith,alice,bob,a,b\\0admin,bob\\0/volume1/quoted\\0quoted\\0",
    "#VAKO@SMB@S@SOLO\\0 = at 15 0 65 69 51 44 69 69 4 1 0 74 70 | @users\\0/volume1/solo\\0solo\\0 / as read 0 65 69 "
    "51 44 69 69 4 1 0 74 70 | @users\\0/volume1/solo\\0solo\\0",
    "#VAKO@SMB@S@TEAM\\0 = at 8 0 69 73 55 73 73 44 4 1 0 78 74 | bob,@staff\\0/volume1/team\\0team\\0 / as read 0 84 "
    "88 70 88 88 44 4 1 0 93 89 | bob,bob,BOB,@staff,@STAFF\\0/volume1/team\\0team\\0",
    "#VAKO@SMB@S@ZETA\\0 = at 11 0 58 62 44 62 62 62 1 1 0 67 63 | /volume1/zeta\\0Zeta\\0 / as read 0 58 62 44 62 62 "
    "62 1 1 0 67 63 | /volume1/zeta\\0Zeta\\0",
    "#VAKO@SYNC@TIME = 1600000000 ",
    "CAF\\xC3\\x89\\0 = 0 65 70 50 70 70 44 4 1 0 75 71 | admin\\0/volume1/caf\\xC3\\xA9\\0caf\\xC3\\xA9\\0",
    "DATA\\0 = 0 109 103 89 76 61 44 4 1 0 118 114 | "
    "alice,@staff,bob\\0admin,@dev,bob\\0guest,@users\\0/volume1/data\\0first\\0Data\\0",
    "MEDIA\\0 = 0 70 75 55 75 44 75 2 0 5 80 76 | @users,bob\\0/volume1/media\\0media\\0",
    "QUOTED\\0 = 0 80 86 64 86 54 44 2 1 0 91 87 | alice,bob\\0admin,bob\\0/volume1/quoted\\0quoted\\0",
    "SOLO\\0 = 0 65 69 51 44 69 69 4 1 0 74 70 | @users\\0/volume1/solo\\0solo\\0",
    "TEAM\\0 = 0 69 73 55 73 73 44 4 1 0 78 74 | bob,@staff\\0/volume1/team\\0team\\0",
    "ZETA\\0 = 0 58 62 44 62 62 62 1 1 0 67 63 | /volume1/zeta\\0Zeta\\0",
};

TEST(ShareDbBuild, EveryRecordOfManyKindsOfSections)
{
    // The text holds NUL bytes, so the string is sized from the array.
    const std::string text(kManySections, sizeof kManySections - 1);
    DbPtr db = OpenFixture(text);
    ASSERT_NE(db, nullptr);
    std::vector<std::string> built = RecordsText(db.get());
    // The records are compared whole and in key order, so any change to what a build stores shows
    // up here.
    EXPECT_EQ(built, kManySectionsRecords);

    // A build into a file that it did not make itself stores the same.
    constexpr const char *kOther = "/tmp/.db.vakoshare.other";
    vakotest::RemoveFile(kOther);
    // This handle is set up by hand on a second path, and the build is called directly on an open
    // smb.conf stream. It must store the same records as the open did.
    sharedb::DbPtr other(static_cast<VAKOSHAREDB *>(calloc(1, sizeof(VAKOSHAREDB))));
    other->pDb = VAKOBDbOpen(kOther, O_RDWR | O_CREAT, 0);
    ASSERT_NE(other->pDb, nullptr);
    // Marked not deprecated first, so that its deprecated record matches the one the open's build
    // left.
    ASSERT_EQ(VAKOBDbDeprecatedSet(other->pDb, 0), 0);
    // The "e" in the mode opens the stream close-on-exec, a glibc extension.
    FILE *conf = fopen(vakotest::kSmbConf, "re");
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(ShareDBBuild(conf, other.get()), 0);
    fclose(conf);
    EXPECT_EQ(RecordsText(other.get()), built);
}

} // namespace
