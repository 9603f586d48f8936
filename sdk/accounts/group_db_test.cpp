/*
 * Tests how the group database's three cache files (name, gid, description) are built from the
 * group and group description text files, reused, rebuilt and dumped back. An open keeps caches
 * whose stamps match the text files' times and rebuilds all three whole otherwise, and a marker
 * record that no build writes shows which of the two happened. Domain groups are loaded only where
 * the configuration marks a domain member with the service running, and they are never dumped.
 * Round-trip tests run one change per unusual file shape through the public group calls, each row
 * naming the lines it is expected to touch. A last test fixes every record a build makes from a
 * varied input.
 */
#include "vako/group_db.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "slib/error.h"
#include "vako/group_op.h"
#include "vakotest/accounts.h"
#include "vakotest/files.h"
#include "vakotest/accountroundtrip.h"
#include "vakotest/groupdb.h"
#include "vakotest/logs.h"
#include "vakotest/paths.h"
#include "vakotest/run.h"
#include "vakotest/words.h"

using groupdb::DbPtr;
using groupdb::Fixture;
using groupdb::IdRecords;
using groupdb::kAbsent;
using groupdb::OpenFixture;
using groupdb::Record;
using vakotest::GroupFiles;
using vakotest::kAccountsMtime;

namespace {

namespace rt = accountroundtrip;

// staff with alice alone.
int StaffWithAlice()
{
    PVAKOGROUP raw = nullptr;
    // Reads staff through the public lookup; a failed lookup returns -1 before anything is stored.
    if (VAKOGroupGet("staff", &raw) != 0)
        return -1;
    groupdb::GroupPtr g(raw);
    // Keeps the stored name and gid and replaces the members with alice alone. GroupPtr owns the
    // record read above.
    groupdb::Group staff(g->szName, g->gid, {"alice"});
    return VAKOGroupSet("staff", staff.get());
}

// dev renamed devs.
int DevRenamed()
{
    PVAKOGROUP raw = nullptr;
    if (VAKOGroupGet("dev", &raw) != 0)
        return -1;
    groupdb::GroupPtr g(raw);
    // Same gid and members, new name, so only the name changes across both files.
    groupdb::Group devs("devs", g->gid, groupdb::Members(g.get()));
    return VAKOGroupSet("dev", devs.get());
}

// The three cache files. Removing them makes the next open build from the text files.
constexpr const char *kCacheFiles[] = {vakotest::kGroupDbName, vakotest::kGroupDbId, vakotest::kGroupDbDesc};

void RemoveCaches()
{
    for (const char *f : kCacheFiles)
        vakotest::RemoveFile(f);
}

// A record that no build writes: it survives only while nothing is rebuilt.
void Mark(VAKOGROUPDB *db) { ASSERT_EQ(VAKOBDbSet(db->pGRPName, "MARK", 5, "m", 2), 0); }
// The key "MARK" is stored with its NUL (length 5), matching how Record looks keys up.
bool Marked(VAKOGROUPDB *db) { return Record(db->pGRPName, "MARK") == "m"; }

// The raw bytes of a record, or "<absent>".
std::string RawRecord(VAKOBDB *bdb, const char *key, int cbKey)
{
    void *p = nullptr;
    int cb = 0;
    std::string v = kAbsent;
    // Unlike Record, this keeps the full length the store returns, so words and trailing NULs show
    // up byte for byte.
    if (VAKOBDbGet(bdb, key, cbKey, &p, &cb) == 0)
        v.assign(static_cast<char *>(p), static_cast<size_t>(cb));
    // The data is freed on both paths; on a miss p is still null.
    VAKOBDbDataFree(p);
    return v;
}

TEST(GroupDbOpen, BuildsTheThreeCachesFromTheTextFiles)
{
    DbPtr db = OpenFixture();
    ASSERT_NE(db, nullptr);
    // Keys are the upper-cased names, and values are the text lines without their line end.
    EXPECT_EQ(Record(db->pGRPName, "STAFF"), "staff:x:65536:alice,bob");
    EXPECT_EQ(Record(db->pGRPName, "ROOT"), "root:x:0:");
    EXPECT_EQ(Record(db->pGRPName, "SMMSP"), "smmsp:x:25:admin");
    EXPECT_EQ(IdRecords(db.get(), 65536), std::vector<std::string>{"STAFF"});
    EXPECT_EQ(IdRecords(db.get(), 100), std::vector<std::string>{"USERS"});
    EXPECT_EQ(Record(db->pGRPDesc, "STAFF"), "staff:Staff: all of it");
    // root has no description line, so it has no description record.
    EXPECT_EQ(Record(db->pGRPDesc, "ROOT"), kAbsent);
    // Reserved records: words in this processor's byte order.
    EXPECT_EQ(RawRecord(db->pGRPGID, "#CURRENT_GID", 12), vakotest::NativeWord(65537));
    for (VAKOBDB *f : {db->pGRPName, db->pGRPGID, db->pGRPDesc}) {
        // Each file carries the text files' time as its sync stamp and a deprecated word of 0.
        EXPECT_EQ(RawRecord(f, "#VAKO@SYNC@TIME", 15), vakotest::NativeWord(static_cast<int32_t>(kAccountsMtime)));
        EXPECT_EQ(RawRecord(f, "#VAKO@DEPRECATED", 17), vakotest::NativeWord(0));
    }
    // No domain groups where the appliance is no domain member.
    EXPECT_EQ(RawRecord(db->pGRPName, "#VAKO@EXPIRE@TIME", 17), kAbsent);
    // Dumped back, the files are what they were.
    ASSERT_EQ(VAKOGroupDBDump(db.get()), 0);
    // Dumping an unchanged build gives back the text files byte for byte.
    EXPECT_EQ(vakotest::ReadGroupFiles(), Fixture());
}

TEST(GroupDbOpen, CurrentCachesAreKeptAndStaleOnesRebuiltWhole)
{
    DbPtr db = OpenFixture();
    ASSERT_NE(db, nullptr);
    Mark(db.get());
    db.reset();
    db = groupdb::Open();
    ASSERT_NE(db, nullptr);
    // The marker survives, so the current caches were opened, not rebuilt.
    EXPECT_TRUE(Marked(db.get()));
    // After a dump the stamps are the new files' times: still current.
    ASSERT_EQ(VAKOGroupDBDump(db.get()), 0);
    db.reset();
    db = groupdb::Open();
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(Marked(db.get()));
    db.reset();

    struct Case {
        const char *what;
        void (*spoil)();
    } cases[] = {
        {"group touched", [] { vakotest::SetMtime(vakotest::kGroupFile, kAccountsMtime + 60); }},
        {"group_desc touched", [] { vakotest::SetMtime(vakotest::kGroupDescFile, kAccountsMtime - 60); }},
        {"desc cache removed", [] { vakotest::RemoveFile(vakotest::kGroupDbDesc); }},
        {"id cache small", [] { ASSERT_EQ(truncate(vakotest::kGroupDbId, 8191), 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        db = OpenFixture();
        ASSERT_NE(db, nullptr);
        Mark(db.get());
        db.reset();
        // The text files change without their times: only the spoiling tells.
        GroupFiles changed = Fixture();
        changed.group += "qa:x:65540:alice\n";
        changed.groupDesc += "qa:Quality\n";
        vakotest::WriteGroupFiles(changed);
        // The text changes first and the spoiling follows, so the qa records can appear only
        // through a full rebuild.
        c.spoil();
        db = groupdb::Open();
        ASSERT_NE(db, nullptr);
        // The missing marker and the new qa records in all three files show that the whole cache
        // was rebuilt.
        EXPECT_FALSE(Marked(db.get()));
        EXPECT_EQ(Record(db->pGRPName, "QA"), "qa:x:65540:alice");
        EXPECT_EQ(Record(db->pGRPDesc, "QA"), "qa:Quality");
        EXPECT_EQ(IdRecords(db.get(), 65540), std::vector<std::string>{"QA"});
        VAKOGROUPDB *p = db.release();
        // The check takes the handle by address and may replace it, so ownership is released
        // around the call. On a current cache it returns 0.
        EXPECT_EQ(VAKOGroupDBCheckAndRebuild(&p), 0);
        db.reset(p);
        db.reset();
        RemoveCaches();
    }
}

TEST(GroupDbOpen, AnotherProcessesRebuildIsReopened)
{
    DbPtr db = OpenFixture();
    ASSERT_NE(db, nullptr);
    GroupFiles changed = Fixture();
    changed.group += "qa:x:65540:\n";
    vakotest::WriteGroupFiles(changed);
    // A child process rebuilds the caches while this process still holds the old handle.
    pid_t other = vakotest::ForkChild([] { return VAKOGroupDBRebuild() == 0 ? 0 : 1; });
    ASSERT_EQ(vakotest::WaitChild(other), 0);
    // The rebuild flags the old files as deprecated, and the open handle sees it.
    EXPECT_EQ(VAKOBDbDeprecatedGet(db->pGRPName), 1);
    VAKOGROUPDB *p = db.release();
    // A return of 1 means the handle was replaced by one on the rebuilt files, which hold qa.
    EXPECT_EQ(VAKOGroupDBCheckAndRebuild(&p), 1);
    db.reset(p);
    EXPECT_EQ(Record(db->pGRPName, "QA"), "qa:x:65540:");
}

TEST(GroupDbOpen, AMissingDescriptionFileFailsBuildsButNotTheOpenOfCurrentFiles)
{
    DbPtr db = OpenFixture();
    ASSERT_NE(db, nullptr);
    db.reset();
    vakotest::RemoveFile(vakotest::kGroupDescFile);
    // The check cannot read the file: it fails, the open keeps its handle.
    db = groupdb::Open();
    ASSERT_NE(db, nullptr);
    VAKOGROUPDB *p = db.release();
    SLIBErrorSet(0);
    // The check must read that file's time, so it fails; the handle it was given stays usable and
    // is freed below.
    EXPECT_EQ(VAKOGroupDBCheckAndRebuild(&p), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x0600);
    db.reset(p);
    db.reset();
    // No build can be made without it.
    RemoveCaches();
    SLIBErrorSet(0);
    // With no caches left, the build needs the description file and fails, leaving no cache file
    // behind.
    EXPECT_EQ(groupdb::Open(), nullptr);
    EXPECT_EQ(SLIBErrorGet(), 0x0900);
    for (const char *f : kCacheFiles)
        EXPECT_FALSE(vakotest::FileExists(f));
}

TEST(GroupDbBuild, MembersAreStoredValidated)
{
    GroupFiles groups = Fixture();
    // nobody and ghost are no accounts and are dropped, ALICE and alice collapse to one, Bob is
    // lower-cased and the empty entry goes, which gives alice,bob,admin.
    groups.group += "qa:x:65540:nobody,ghost,ALICE,alice,Bob,,admin\n";
    DbPtr db = OpenFixture(groups);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(Record(db->pGRPName, "QA"), "qa:x:65540:alice,bob,admin");
    // Unchanged, its line stays as it stood; changed, it is written with
    // its members as the accounts have them.
    ASSERT_EQ(VAKOGroupDBDump(db.get()), 0);
    // An unchanged group's line is written back as it stood in the text, unvalidated members
    // included.
    EXPECT_EQ(vakotest::ReadGroupFiles(), groups);
    groupdb::Group qa("qa", 65540, {"admin", "bob"});
    ASSERT_EQ(VAKOGroupDBSet(db.get(), "QA", 2, qa.get()), 0);
    ASSERT_EQ(VAKOGroupDBDump(db.get()), 0);
    // Once set, the line is written with the members as stored.
    EXPECT_EQ(vakotest::ReadGroupFiles().group, Fixture().group + "qa:x:65540:admin,bob\n");
}

TEST(GroupDbBuild, OddLines)
{
    GroupFiles groups = Fixture();
    groups.group += "# a comment\n"
                    "two:colons:only\n"
                    "zero:x:0:\n"
                    "pw:secret:65545:bob";
    groups.groupDesc += "# a comment\n"
                        "no separator\n"
                        "pw:last line";
    vakotest::SyslogClear();
    DbPtr db = OpenFixture(groups);
    ASSERT_NE(db, nullptr);
    // Comments and lines with too few fields make no record.
    EXPECT_EQ(Record(db->pGRPName, "TWO"), kAbsent);
    EXPECT_EQ(Record(db->pGRPName, "# A COMMENT"), kAbsent);
    // A second group with gid 0 is listed under gid 0 beside root.
    EXPECT_EQ(IdRecords(db.get(), 0), (std::vector<std::string>{"ROOT", "ZERO"}));
    // The password field as written; the last lines without their line end.
    EXPECT_EQ(Record(db->pGRPName, "PW"), "pw:secret:65545:bob");
    EXPECT_EQ(Record(db->pGRPDesc, "PW"), "pw:last line");
    // A description line without a separator is logged and skipped.
    EXPECT_TRUE(vakotest::SyslogMatches("group_db_build:{L} /etc/group_desc format error, group name = no separator"));
}

TEST(GroupDbBuild, OddLinesAreKeptOutOfTheCache)
{
    // A line the cache cannot hold is logged and left out; the others work,
    // and a dump writes the line back as it stood.
    const struct {
        const char *what;
        std::string line;
        const char *key; // the record the line must not make
        const char *why;
    } cases[] = {
        {"gid no number", "qa:x:abc:", "QA", "has a gid that is not a number of a gid"},
        {"gid empty", "qa:x::", "QA", "has a gid that is not a number of a gid"},
        {"name twice", "STAFF:x:65540:", nullptr, "repeats the name of an earlier line"},
        {"a group as a member", "qa:x:65540:@staff", "QA", "has a member list that is no list of accounts"},
        {"name longer than a key", std::string(129, 'q') + ":x:65540:", nullptr, "has a name too long for a key"},
        {"a name that is no UTF-8 text", "caf\xe9:x:65540:bob", nullptr, "has a name that is not UTF-8 text"},
        {"five fields", "qa:x:65540:alice,bob:", "QA", "has more fields than its format"},
        {"a NUL byte among the members", accountroundtrip::WithNul("qa:x:65540:alice,b", "ob"), "QA",
         "holds a NUL byte"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        GroupFiles groups = Fixture();
        // Inserting before the dev line makes the odd line the sixth line of the file (marker,
        // root, smmsp, users, staff), which the log message names.
        groups.group.insert(groups.group.find("dev:"), c.line + "\n");
        vakotest::SyslogClear();
        DbPtr db = OpenFixture(groups);
        ASSERT_NE(db, nullptr);
        // Rows with a null key check no name record: a duplicate, an over-long name and a
        // non-UTF-8 name would have no usable key of their own.
        if (c.key) {
            EXPECT_EQ(Record(db->pGRPName, c.key), kAbsent);
        }
        EXPECT_EQ(Record(db->pGRPName, "STAFF"), "staff:x:65536:alice,bob");
        // No row's line gives gid 65540 a record.
        EXPECT_EQ(IdRecords(db.get(), 65540), std::vector<std::string>{});
        EXPECT_TRUE(vakotest::SyslogMatches("group_db_build:{L} /etc/group line 6 " + std::string(c.why) +
                                            ", kept as it stands: {*}"));
        ASSERT_EQ(VAKOGroupDBDump(db.get()), 0);
        // The dump writes the kept line back unchanged.
        EXPECT_EQ(vakotest::ReadGroupFiles(), groups);
        db.reset();
        RemoveCaches();
    }
}

TEST(GroupDbBuild, LastGidMarker)
{
    const struct {
        const char *what;
        std::string first;
        int current;
    } cases[] = {
        {"marker", "#$_@GID__INDEX@_$70000$\n", 70000},
        {"below the range", "#$_@GID__INDEX@_$100$\n", 65537},
        {"above the range", "#$_@GID__INDEX@_$95537$\n", 65537},
        {"no marker line", "", 65537},
        {"marker within a line", "x #$_@GID__INDEX@_$65600$ y\n", 65600},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        GroupFiles groups = Fixture();
        // The first line of the text is replaced by the row's marker line, or by nothing.
        groups.group = c.first + groups.group.substr(groups.group.find('\n') + 1);
        RemoveCaches();
        DbPtr db = OpenFixture(groups);
        ASSERT_NE(db, nullptr);
        // A marker outside 65536–95536, or no marker at all, falls back to 65537, the largest
        // local gid in the fixture.
        EXPECT_EQ(groupdb::CurrentGid(db.get()), c.current);
        // The next dump writes the marker line in any case, every group kept.
        ASSERT_EQ(VAKOGroupDBDump(db.get()), 0);
        GroupFiles expected = Fixture();
        // Every dump writes the marker line first, with the current gid.
        expected.group = "#$_@GID__INDEX@_$" + std::to_string(c.current) + "$\n" +
                         expected.group.substr(expected.group.find('\n') + 1);
        EXPECT_EQ(vakotest::ReadGroupFiles(), expected);
    }
    // Without local groups above the system ones the largest gid is taken.
    RemoveCaches();
    DbPtr db = OpenFixture({"root:x:0:\nnogroup:x:65534:\n", ""});
    ASSERT_NE(db, nullptr);
    // With no gid in the local range, the largest gid present is used, even though it is below the
    // range.
    EXPECT_EQ(groupdb::CurrentGid(db.get()), 65534);
}

void DomainMember(bool sambaRuns)
{
    vakotest::WriteFile(vakotest::kSmbConf, "[global]\nsecurity=domain\nworkgroup=CORP\n");
    vakotest::WriteFile(vakotest::kInfoFile, sambaRuns ? "runsamba=\"yes\"\n" : "runsamba=\"no\"\n");
}

TEST(GroupDbDomain, GroupsOfTheDomainList)
{
    DomainMember(true);
    vakotest::WriteFile(vakotest::kDomainGroupFile, "CORP\\Domain Users:513\nCORP\\a:b:1\nno separator\n");
    time_t before = time(nullptr);
    DbPtr db = OpenFixture();
    ASSERT_NE(db, nullptr);
    // A domain group is stored with gid -1 and no members.
    EXPECT_EQ(Record(db->pGRPName, "CORP\\DOMAIN USERS"), "CORP\\Domain Users:x:-1:");
    // The name is split at its last colon, so "CORP\a:b" keeps the colon that is part of the name.
    EXPECT_EQ(Record(db->pGRPName, "CORP\\A:B"), "CORP\\a:b:x:-1:");
    // Domain groups get no gid record.
    EXPECT_EQ(IdRecords(db.get(), -1), std::vector<std::string>{});
    int32_t stamp;
    ASSERT_EQ(VAKOBDbWordGet(db->pGRPName, "#VAKO@EXPIRE@TIME", 17, &stamp), 0);
    // The expire stamp is the time of the build, so it is at least the time taken before opening.
    EXPECT_GE(stamp, static_cast<int32_t>(before));
    // Never written back.
    ASSERT_EQ(VAKOGroupDBDump(db.get()), 0);
    // Domain groups are never written to the text files.
    EXPECT_EQ(vakotest::ReadGroupFiles(), Fixture());
}

TEST(GroupDbDomain, NotLoadedWhereTheServiceDoesNotRunAndAFailedListIsOnlyReported)
{
    DomainMember(false);
    vakotest::WriteFile(vakotest::kDomainGroupFile, "CORP\\g:1\n");
    DbPtr db = OpenFixture();
    ASSERT_NE(db, nullptr);
    // With the service marked as not running, the domain list is not read.
    EXPECT_EQ(Record(db->pGRPName, "CORP\\G"), kAbsent);
    db.reset();

    RemoveCaches();
    DomainMember(true);
    vakotest::RemoveFile(vakotest::kDomainGroupFile);
    vakotest::SyslogClear();
    db = OpenFixture();
    ASSERT_NE(db, nullptr);
    // A missing domain list fails only the domain part of the build; the local groups are built.
    EXPECT_EQ(Record(db->pGRPName, "STAFF"), "staff:x:65536:alice,bob");
    EXPECT_TRUE(vakotest::SyslogMatches("group_db_domain_build:{L} fopen(/usr/vako/etc/private/domain_group) failed. "
                                        "errno=No such file or directory"));
    EXPECT_TRUE(vakotest::SyslogMatches("group_db_build:{L} GroupDBDomainBuild() failed! vakoerr=0x0900"));
    // The failure is also reported through the logging command, which the test records in a file.
    EXPECT_NE(vakotest::ReadFile(vakotest::kStandinCalls).find("vakologset1 sys err 0x1180050A\n"), std::string::npos);
}

TEST(GroupDbDomain, ANameTooLongForAKeyIsNeverStoredUnderAnEmptyOne)
{
    DomainMember(true);
    vakotest::WriteFile(vakotest::kDomainGroupFile, "CORP\\ok:1\nCORP\\" + std::string(300, 'g') + ":2\n");
    vakotest::SyslogClear();
    DbPtr db = OpenFixture();
    ASSERT_NE(db, nullptr);
    // The groups before the over-long one are kept.
    EXPECT_EQ(Record(db->pGRPName, "CORP\\OK"), "CORP\\ok:x:-1:");
    // The over-long name stops the domain build with the same code that refuses long names on set,
    // and nothing is stored under an empty key.
    EXPECT_EQ(Record(db->pGRPName, ""), kAbsent);
    EXPECT_TRUE(vakotest::SyslogMatches("group_db_build:{L} GroupDBDomainBuild() failed! vakoerr=0x1600"));
    ASSERT_EQ(VAKOGroupDBDump(db.get()), 0);
    EXPECT_EQ(vakotest::ReadGroupFiles(), Fixture());
}

TEST(GroupDbDump, AFailedDumpLeavesTheTextFilesAsTheyWere)
{
    DbPtr db = OpenFixture();
    ASSERT_NE(db, nullptr);
    // A gid record whose group has no name record.
    ASSERT_EQ(VAKOBDbSet(db->pGRPGID, "070000", 7, "GHOST", 6), 0);
    ASSERT_EQ(VAKOBDbSet(db->pGRPName, "EXTRA", 6, "extra:x:65541:", 15), 0);
    ASSERT_EQ(VAKOBDbSet(db->pGRPGID, "065541", 7, "EXTRA", 6), 0);
    vakotest::SyslogClear();
    SLIBErrorSet(0);
    EXPECT_EQ(VAKOGroupDBDump(db.get()), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x2000);
    EXPECT_STREQ(SLIBErrorGetFile(), "group_db_dump");
    EXPECT_TRUE(vakotest::SyslogMatches("group_db_dump:{L} SzSLIBSzHashGetValue(GHOST) failed"));
    // The text files are not touched at all: their content and their time stay the same.
    EXPECT_EQ(vakotest::ReadGroupFiles(), Fixture());
    struct stat st;
    ASSERT_EQ(stat(vakotest::kGroupFile, &st), 0);
    EXPECT_EQ(st.st_mtime, kAccountsMtime);
    db.reset();

    // A gid file without groups cannot be dumped.
    RemoveCaches();
    // The gid file holds only the marker and no group.
    db = OpenFixture({"#$_@GID__INDEX@_$65536$\n", ""});
    ASSERT_NE(db, nullptr);
    SLIBErrorSet(0);
    EXPECT_EQ(VAKOGroupDBDump(db.get()), -1);
    // The dump fails with the code the cursor gives when it runs out, and writes nothing.
    EXPECT_EQ(SLIBErrorGet(), 0xB500);
    EXPECT_EQ(vakotest::ReadGroupFiles(), (GroupFiles{"#$_@GID__INDEX@_$65536$\n", ""}));
}

TEST(GroupDbDump, ARecordTheDumpCannotReadFailsItAndTheCacheIsRebuilt)
{
    struct Case {
        const char *what;
        std::function<void(VAKOGROUPDB *)> damage;
        const char *log;
        int code;
    } cases[] = {
        {"a group line lost", [](VAKOGROUPDB *db) { ASSERT_EQ(VAKOBDbDelete(db->pGRPName, "STAFF", 6), 0); },
         "group_db_dump:{L} SzSLIBSzHashGetValue(STAFF) failed", 0x2000},
        {"a group line of another name",
         [](VAKOGROUPDB *db) { ASSERT_EQ(VAKOBDbSet(db->pGRPName, "STAFF", 6, "staft:x:65536:alice", 20), 0); },
         "group_db_dump:{L} the group line of [STAFF] is damaged: the cache is rebuilt", 0x4000},
        {"a group line of another gid",
         [](VAKOGROUPDB *db) { ASSERT_EQ(VAKOBDbSet(db->pGRPName, "STAFF", 6, "staff:x:65539:alice", 20), 0); },
         "group_db_dump:{L} the group line of [STAFF] is damaged: the cache is rebuilt", 0x4000},
        {"a description lost", [](VAKOGROUPDB *db) { ASSERT_EQ(VAKOBDbDelete(db->pGRPDesc, "DEV", 4), 0); },
         "group_db_dump:{L} the description of [DEV] is damaged: the cache is rebuilt", 0x2000},
        {"a group named twice", [](VAKOGROUPDB *db) { ASSERT_EQ(VAKOBDbSet(db->pGRPGID, "070000", 7, "STAFF", 6), 0); },
         "group_db_dump:{L} a record of pGRPGID [070000] is damaged: the cache is rebuilt", 0x4000},
    };
    vakotest::WriteFile(vakotest::kSmbConf, "[global]\n\tworkgroup=WORKGROUP\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RemoveCaches();
        DbPtr db = OpenFixture();
        ASSERT_NE(db, nullptr);
        c.damage(db.get());
        vakotest::SyslogClear();
        SLIBErrorSet(0);
        EXPECT_EQ(VAKOGroupDBDump(db.get()), -1);
        EXPECT_EQ(SLIBErrorGet(), c.code);
        EXPECT_TRUE(vakotest::SyslogMatches(c.log));
        // A failed dump leaves the text files as they were and removes its temporary file.
        EXPECT_EQ(vakotest::ReadGroupFiles(), Fixture());
        EXPECT_FALSE(vakotest::FileExists(SZF_GROUP_TMP));
        // Its holder is told to reopen; the files at the live names are new.
        EXPECT_EQ(VAKOBDbDeprecatedGet(db->pGRPName), 1);
        db.reset();
        db = groupdb::Open();
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(Record(db->pGRPName, "STAFF"), "staff:x:65536:alice,bob");
        EXPECT_EQ(Record(db->pGRPDesc, "DEV"), "dev:Developers");
        db.reset();
        // A change made after the rebuild is dumped on its own.
        ASSERT_EQ(StaffWithAlice(), 0);
        GroupFiles after = Fixture();
        after.group = rt::Inserted(after.group, "staff:", "staff:x:65536:alice\n");
        // Inserting the new staff line and erasing the old 24-character one
        // ("staff:x:65536:alice,bob\n") gives the expected file.
        after.group.erase(after.group.find("staff:x:65536:alice,bob\n"), 24);
        EXPECT_EQ(vakotest::ReadGroupFiles(), after);
    }
}

TEST(GroupDbDump, TheTemporaryFiles)
{
    DbPtr db = OpenFixture();
    ASSERT_NE(db, nullptr);
    // Left by an earlier failed dump: overwritten, then moved.
    vakotest::WriteFile(SZF_GROUP_TMP, "stale\n");
    vakotest::WriteFile(SZF_GROUP_DESC_TMP, "stale\n");
    // Stale temporary files do not stop a dump: they are overwritten and moved into place.
    ASSERT_EQ(VAKOGroupDBDump(db.get()), 0);
    EXPECT_EQ(vakotest::ReadGroupFiles(), Fixture());
    EXPECT_FALSE(vakotest::FileExists(SZF_GROUP_TMP));
    EXPECT_FALSE(vakotest::FileExists(SZF_GROUP_DESC_TMP));

    // A target that no rename can replace: the one before it stays moved.
    vakotest::RemoveFile(vakotest::kGroupDescFile);
    // The description target becomes a directory, so renaming onto it fails.
    vakotest::MakeDirs(vakotest::kGroupDescFile);
    vakotest::WriteFile(SZF_GROUP_TMP, "new group\n");
    vakotest::WriteFile(SZF_GROUP_DESC_TMP, "new desc\n");
    vakotest::SyslogClear();
    SLIBErrorSet(0);
    EXPECT_EQ(GROUPIRenameTempFiles(), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x2800);
    EXPECT_STREQ(SLIBErrorGetFile(), "group_rename_temp_files");
    // The group file was renamed before the failure and stays in place.
    EXPECT_EQ(vakotest::ReadFile(vakotest::kGroupFile), "new group\n");
    EXPECT_TRUE(vakotest::SyslogMatches(
        "group_rename_temp_files:{L} Rename [/etc/group_desc.tmp]->[/etc/group_desc] fail, errno=21/Is a directory"));
    // Removing the temporary files clears what the failed rename left.
    EXPECT_EQ(GROUPIRemoveTempFiles(), 0);
    EXPECT_FALSE(vakotest::FileExists(SZF_GROUP_DESC_TMP));
    // Nothing to move or remove.
    EXPECT_EQ(GROUPIRenameTempFiles(), 0);
    EXPECT_EQ(GROUPIRemoveTempFiles(), 0);
}

TEST(GroupDbOpenFile, RefusedArguments)
{
    // Static, so that the capture-free lambdas below, which must convert to plain function
    // pointers, can name it.
    static VAKOGROUPDB *db = nullptr;
    // Each refusal recorded with the source name of its operation.
    const struct {
        const char *src;
        int (*call)();
    } cases[] = {
        {"group_db_open", [] { return VAKOGroupDBOpenFile(nullptr, SZF_GROUP_DB_PREFIX); }},
        {"group_db_open", [] { return VAKOGroupDBOpenFile(&db, nullptr); }},
        {"group_db_check_and_rebuild", [] { return VAKOGroupDBCheckAndRebuild(nullptr); }},
        {"group_db_check_and_rebuild", [] { return VAKOGroupDBCheckAndRebuild(&db); }},
        {"group_db_dump", [] { return VAKOGroupDBDump(nullptr); }},
        {"group_db_dump", [] { return GroupDBLoadHash(nullptr, nullptr); }},
        {"group_db_build", [] { return VAKOGroupDBBuild(nullptr); }},
        {"group_db_domain_build", [] { return GroupDBDomainBuild(nullptr); }},
        {"group_db_conf_sync_time_set", [] { return GroupDbConfSyncTimeSet(nullptr, nullptr, nullptr); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.src);
        SLIBErrorSet(0);
        // Each call rejects a null argument with the null-argument code, recorded under its own
        // source.
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(SLIBErrorGet(), 0x0D00);
        EXPECT_STREQ(SLIBErrorGetFile(), c.src);
    }
    // A refused open writes nothing through its handle pointer.
    EXPECT_EQ(db, nullptr);
    VAKOGroupDBClose(nullptr);
}

// ---- Round trips: the group files as old appliances hold them ----

// One shape of the files: made from the fixture (or from base).
struct Shape {
    const char *name;
    std::function<void(GroupFiles &)> make;
    // Most shapes start from the fixture; a shape can supply another base.
    std::function<GroupFiles()> base = [] { return Fixture(); };
};

// 50,000 groups after the fixture's, each with alice, with descriptions.
GroupFiles ManyGroups()
{
    GroupFiles f = Fixture();
    // Names grp0 to grp49999 with gids 70000 to 119999, all above the fixture's gids.
    for (int i = 0; i < 50000; i++) {
        std::string name = "grp" + std::to_string(i);
        f.group += name + ":x:" + std::to_string(70000 + i) + ":alice\n";
        f.groupDesc += name + ":Group " + std::to_string(i) + "\n";
    }
    return f;
}

// Shapes both group files can have: CRLF lines, the last one without its
// line feed, a 100 kB line, 50,000 groups.
void AddCommonShapes(std::vector<Shape> &shapes, std::string GroupFiles::*file, const std::string &longLine)
{
    // The lambdas capture the member pointer, so one list of shapes serves either file. "CRLF in
    // both" ignores it.
    shapes.push_back({"CRLF", [file](GroupFiles &f) { f.*file = rt::Crlf(f.*file); }});
    shapes.push_back({"CRLF in both", [](GroupFiles &f) {
                          f.group = rt::Crlf(f.group);
                          f.groupDesc = rt::Crlf(f.groupDesc);
                      }});
    shapes.push_back({"no last line feed", [file](GroupFiles &f) { f.*file = rt::WithoutLastNewline(f.*file); }});
    shapes.push_back({"a 100 kB line", [file, longLine](GroupFiles &f) { f.*file += longLine; }});
    shapes.push_back({"a 100 kB comment", [file](GroupFiles &f) {
                          f.*file = rt::Inserted(f.*file, "staff:", "#" + std::string(100000, 'c') + "\n");
                      }});
    // Starts from ManyGroups, not the fixture, and puts a comment before grp25000.
    shapes.push_back({"50,000 groups and a comment",
                      [file](GroupFiles &f) { f.*file = rt::Inserted(f.*file, "grp25000:", "# the middle\n"); },
                      ManyGroups});
}

rt::Row RowOf(const Shape &shape, bool rename)
{
    GroupFiles files = shape.base();
    shape.make(files);
    rt::Row row{shape.name, userdb::Fixture(), files, {}, {}};
    // A rename touches the dev line of both files; a member change touches only the staff line of
    // the group file.
    if (rename) {
        row.change = DevRenamed;
        row.touched = {{rt::File::kGroup, rt::LineOf(files.group, "dev:"), "devs:x:65537:bob\n"},
                       {rt::File::kGroupDesc, rt::LineOf(files.groupDesc, "dev:"), "devs:Developers\n"}};
    } else {
        row.change = StaffWithAlice;
        row.touched = {{rt::File::kGroup, rt::LineOf(files.group, "staff:"), "staff:x:65536:alice\n"}};
    }
    return row;
}

TEST(GroupDbRoundTrip, Group)
{
    vakotest::WriteFile(vakotest::kSmbConf, "[global]\n\tworkgroup=WORKGROUP\n");
    std::vector<Shape> shapes = {
        {"a name twice", [](GroupFiles &f) { f.group = rt::Inserted(f.group, "dev:", "STAFF:x:65540:bob\n"); }},
        {"gid abc", [](GroupFiles &f) { f.group = rt::Inserted(f.group, "dev:", "qa:x:abc:bob\n"); }},
        {"a Latin-1 name", [](GroupFiles &f) { f.group = rt::Inserted(f.group, "dev:", "caf\xe9:x:65541:bob\n"); }},
        {"a NUL among the members",
         [](GroupFiles &f) { f.group = rt::Inserted(f.group, "dev:", rt::WithNul("qa:x:65542:alice,b", "ob\n")); }},
        {"five fields", [](GroupFiles &f) { f.group = rt::Inserted(f.group, "dev:", "qa:x:65543:alice,bob:\n"); }},
        {"members with blanks",
         [](GroupFiles &f) {
             // A qa line with gid 100 and blanks around its members, and a staff line with a
             // leading blank. Both inserted before staff, so two lines named staff stand in the
             // file.
             f.group = rt::Inserted(f.group, "staff:", "qa:x:100:alice , bob\n");
             f.group = rt::Inserted(f.group, "staff:", "staff:x:65536: alice, bob\n");
         }},
        {"a group as a member", [](GroupFiles &f) { f.group = rt::Inserted(f.group, "dev:", "qa:x:65545:@staff\n"); }},
        {"members that are no accounts", [](GroupFiles &f) { f.group += "qa:x:65546:ghost,nobody,ALICE,,alice\n"; }},
        {"comments", [](GroupFiles &f) { f.group = rt::Inserted(f.group, "dev:", "# old groups\n\n"); }},
        {"too few fields", [](GroupFiles &f) { f.group = rt::Inserted(f.group, "dev:", "two:colons\n"); }},
        {"no marker line", [](GroupFiles &f) { f.group = f.group.substr(f.group.find('\n') + 1); }},
    };
    std::string many;
    // 20,000 alice entries, about 120 kB in one member field.
    for (int i = 0; i < 20000; i++)
        many += i ? ",alice" : "alice";
    AddCommonShapes(shapes, &GroupFiles::group, "big:x:65547:" + many + "\n");
    for (const Shape &shape : shapes) {
        SCOPED_TRACE(shape.name);
        rt::Row row = RowOf(shape, false);
        // Without a marker line, the dump writes one first.
        if (std::string(shape.name) == "no marker line")
            row.groups.group = "#$_@GID__INDEX@_$65537$\n" + row.groups.group;
        rt::Run(row);
    }
}

TEST(GroupDbRoundTrip, GroupDesc)
{
    vakotest::WriteFile(vakotest::kSmbConf, "[global]\n\tworkgroup=WORKGROUP\n");
    std::vector<Shape> shapes = {
        {"a name twice", [](GroupFiles &f) { f.groupDesc += "DEV:the other developers\n"; }},
        {"a NUL", [](GroupFiles &f) { f.groupDesc = rt::Inserted(f.groupDesc, "dev:", rt::WithNul("qa:Q", "A\n")); }},
        {"no separator", [](GroupFiles &f) { f.groupDesc = rt::Inserted(f.groupDesc, "dev:", "nodesc\n"); }},
        {"a Latin-1 name", [](GroupFiles &f) { f.groupDesc = rt::Inserted(f.groupDesc, "dev:", "caf\xe9:Caf\n"); }},
        {"no group's", [](GroupFiles &f) { f.groupDesc = rt::Inserted(f.groupDesc, "dev:", "ghost:Nobody's\n"); }},
        {"comments", [](GroupFiles &f) { f.groupDesc = "# descriptions\n" + f.groupDesc + "#\n"; }},
    };
    AddCommonShapes(shapes, &GroupFiles::groupDesc, "qa:" + std::string(100000, 'q') + "\n");
    for (const Shape &shape : shapes) {
        SCOPED_TRACE(shape.name);
        rt::Run(RowOf(shape, true));
    }
}

// The records of the group database's three files as text, whatever the
// processor's byte order.
std::vector<std::string> RecordsText(VAKOGROUPDB *db)
{
    const struct {
        const char *name;
        VAKOBDB *bdb;
    } files[] = {{"name", db->pGRPName}, {"id", db->pGRPGID}, {"desc", db->pGRPDesc}};
    std::vector<std::string> text;
    for (const auto &f : files) {
        for (const auto &[key, value] : userdb::AllRecords(f.bdb)) {
            std::string_view k = key;
            // Words are printed as numbers read from the value, so the expected text is the same
            // on either byte order.
            bool word = k.starts_with("#VAKO@SYNC@TIME") || k.starts_with("#VAKO@DEPRECATED") ||
                        k.starts_with("#CURRENT_GID");
            text.push_back(std::string(f.name) + " " + userdb::Printable(key) + " = " +
                           (word ? userdb::WordAt(value, 0) : userdb::Printable(value)));
        }
    }
    return text;
}

// What a build makes of many kinds of group lines, record for record.
const GroupFiles kManyGroups = {
    "#$_@GID__INDEX@_$65538$\n"
    "root:x:0:\n"
    "users:x:100:\n"
    "staff:x:65536:ALICE, bob ,nobody,ghost,alice,,Bob\n"
    "dev:x:65537:bob\n"
    "DEV:x:65539:alice\n"
    "ops:x:65538:@staff\n"
    "bad:x:x1:\n"
    "# a comment\n"
    "short:x:65540\n"
    "caf\xc3\xa9:x:65541:admin,r\xc3\xa9mi\r\n"
    "lonely:x:65542:",
    "users:All local users\n"
    "staff:Staff: all of it\n"
    "no separator\n"
    "DEV:second dev\n"
    "dev:Developers\n"
    "caf\xc3\xa9:Caf\xc3\xa9\n",
};

// The records that today's build makes of kManyGroups, on any processor.
const std::vector<std::string> kManyGroupsRecords = {
    "name #VAKO@BUILT@CAF\\xC3\\x89\\0 = caf\\xC3\\xA9:x:65541:admin\\0",
    "name #VAKO@BUILT@STAFF\\0 = staff:x:65536:alice,bob\\0",
    "name #VAKO@DEPRECATED\\0 = 0",
    "name #VAKO@HELD@BAD\\0 = 1\\0",
    "name #VAKO@HELD@DEV\\0 = 1\\0",
    "name #VAKO@HELD@OPS\\0 = 1\\0",
    "name #VAKO@HELD@SHORT\\0 = 1\\0",
    "name #VAKO@SYNC@TIME = 1600000000",
    "name CAF\\xC3\\x89\\0 = caf\\xC3\\xA9:x:65541:admin\\0",
    "name DEV\\0 = dev:x:65537:bob\\0",
    "name LONELY\\0 = lonely:x:65542:\\0",
    "name ROOT\\0 = root:x:0:\\0",
    "name STAFF\\0 = staff:x:65536:alice,bob\\0",
    "name USERS\\0 = users:x:100:\\0",
    "id #CURRENT_GID = 65538",
    "id #VAKO@DEPRECATED\\0 = 0",
    "id #VAKO@HELD@065538\\0 = 1\\0",
    "id #VAKO@HELD@065539\\0 = 1\\0",
    "id #VAKO@SYNC@TIME = 1600000000",
    "id 000000\\0 = ROOT\\0",
    "id 000100\\0 = USERS\\0",
    "id 065536\\0 = STAFF\\0",
    "id 065537\\0 = DEV\\0",
    "id 065541\\0 = CAF\\xC3\\x89\\0",
    "id 065542\\0 = LONELY\\0",
    "desc #VAKO@DEPRECATED\\0 = 0",
    "desc #VAKO@SYNC@TIME = 1600000000",
    "desc CAF\\xC3\\x89\\0 = caf\\xC3\\xA9:Caf\\xC3\\xA9\\0",
    "desc DEV\\0 = DEV:second dev\\0",
    "desc STAFF\\0 = staff:Staff: all of it\\0",
    "desc USERS\\0 = users:All local users\\0",
};

TEST(GroupDbBuild, EveryRecordOfManyKindsOfLines)
{
    // The input mixes duplicates in different case, members to validate, a group as member, a bad
    // gid, a comment, too few fields, UTF-8 with CRLF and a last line without a line end.
    DbPtr db = OpenFixture(kManyGroups);
    ASSERT_NE(db, nullptr);
    std::vector<std::string> built = RecordsText(db.get());
    // staff's members become alice,bob. café loses rémi and its CR. Kept-out lines hold their
    // names, and DEV and ops also hold their gids. The earlier DEV description is the one stored
    // under DEV. #CURRENT_GID comes from the marker, 65538.
    EXPECT_EQ(built, kManyGroupsRecords);
}

} // namespace
