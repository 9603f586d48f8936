/*
 * Exercises group lookup, creation, rename, member listing and the mail group through the public
 * VAKOGroup calls, run against fixture group files, smb.conf and share database written into the
 * test paths. Each test writes its fixtures, calls one operation, then compares the group files
 * and smb.conf text with expected text made by regex replacement on the fixture text. Failure
 * cases reset the error first and then check both the code and the source name that the failing
 * call recorded. Several tests end by checking that another process can take lock 0x76, so a call
 * leaves no lock behind.
 */
#include "vako/group_op.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "slib/error.h"
#include "slib/lock.h"
#include "vakotest/accounts.h"
#include "vakotest/files.h"
#include "vakotest/lockhold.h"
#include "vakotest/logs.h"
#include "vakotest/paths.h"
#include "vakotest/sharedb.h"
#include "vakotest/smbconf_roundtrip.h"

using groupdb::Group;
using groupdb::GroupPtr;
using groupdb::Members;
using sharedb::kGlobal;
using sharedb::Section;
using vakotest::GroupFiles;

namespace {

// Returns an owned record, or nullptr when the lookup fails; on failure whatever the call left in
// g is handed to VAKOGroupFree first.
GroupPtr Get(const char *name)
{
    PVAKOGROUP g = nullptr;
    if (VAKOGroupGet(name, &g) != 0) {
        VAKOGroupFree(g);
        return nullptr;
    }
    return GroupPtr(g);
}

std::vector<std::string> ListMember(const char *group)
{
    // A sentinel item is pushed before the call and the loop starts at index 1, so the vector
    // holds only what VAKOGroupListMember put after it.
    PSLIBSZLIST list = PslSLIBSzListAlloc(512);
    SLIBSzListPush(&list, "first");
    std::vector<std::string> names;
    if (VAKOGroupListMember(group, &list) == 0)
        for (int i = 1; i < list->nItem; i++)
            names.emplace_back(SLIBSzListGet(list, i));
    else
        names.emplace_back("<failed>");
    SLIBSzListFree(list);
    return names;
}

std::string Replace(const std::string &text, const std::string &from, const std::string &to)
{
    // from is a regular expression, so callers escape characters such as '$' that must match
    // literally.
    return std::regex_replace(text, std::regex(from), to);
}

time_t Mtime(const char *path)
{
    struct stat st;
    // -1 when stat fails, so a missing file never compares equal to a recorded mtime.
    return stat(path, &st) == 0 ? st.st_mtime : -1;
}

TEST(GroupGet, LocalAndDomainGroups)
{
    // A domain workgroup with samba running, plus a domain group file, is the setup under which
    // the domain group entry is found below.
    vakotest::WriteFile(vakotest::kSmbConf, "[global]\nworkgroup=CORP\nsecurity=domain\n");
    vakotest::WriteFile(vakotest::kInfoFile, "runsamba=\"yes\"\n");
    vakotest::WriteFile(vakotest::kDomainGroupFile, "CORP\\Admins:512\n");
    groupdb::WriteFixture();
    // The lookup ignores case: "STAFF" finds the record stored as "staff", and the stored spelling
    // is what comes back.
    GroupPtr staff = Get("STAFF");
    ASSERT_NE(staff, nullptr);
    EXPECT_STREQ(staff->szName, "staff");
    EXPECT_EQ(staff->gid, 65536);
    EXPECT_EQ(Members(staff.get()), (std::vector<std::string>{"alice", "bob"}));
    GroupPtr admins = Get("corp\\admins");
    ASSERT_NE(admins, nullptr);
    EXPECT_STREQ(admins->szName, "CORP\\Admins");
    // A domain group comes back with gid -1 and no members.
    EXPECT_EQ(admins->gid, -1);
    EXPECT_TRUE(Members(admins.get()).empty());
    // Both an unknown name and a 200-character name fail the same way, with 0x1800 recorded under
    // group_get.
    for (const std::string &name : {std::string("ghost"), std::string(200, 'g')}) {
        SLIBErrorSet(0);
        EXPECT_EQ(Get(name.c_str()), nullptr);
        EXPECT_EQ(SLIBErrorGet(), 0x1800);
        EXPECT_STREQ(SLIBErrorGetFile(), "group_get");
    }
    EXPECT_TRUE(vakotest::OtherProcessCanLock(0x76));
}

TEST(GroupSet, NewGroupsGetAFreeGid)
{
    sharedb::WriteFixture();
    {
        groupdb::DbPtr db = groupdb::Open();
        ASSERT_NE(db, nullptr);
        // Sets the recorded last gid to 65540; the key length 12 is strlen("#CURRENT_GID") without
        // its NUL.
        ASSERT_EQ(VAKOBDbWordSet(db->pGRPGID, "#CURRENT_GID", 12, 65540), 0);
    }
    // Member spellings are folded to the stored account ("ALICE" becomes "alice") and the unknown
    // "ghost" is dropped, as the expected line shows.
    Group qa("qa", -1, {"ALICE", "ghost"});
    ASSERT_EQ(VAKOGroupSet(nullptr, qa.get()), 0);
    // The new group takes one past the recorded gid: 65540 + 1 = 65541.
    EXPECT_EQ(qa.record.gid, 65541);
    GroupFiles expected = groupdb::Fixture();
    expected.group = Replace(expected.group, "65537\\$", "65541$") + "qa:x:65541:alice\n";
    EXPECT_EQ(vakotest::ReadGroupFiles(), expected);
    // No share names the group: smb.conf is not touched.
    EXPECT_EQ(Mtime(vakotest::kSmbConf), vakotest::kAccountsMtime);

    // Every refused call must return -1, record the listed code and source, and leave the group
    // files exactly as the successful creation left them.
    const struct {
        const char *what;
        const char *oldName;
        const char *name;
        int code;
        const char *src;
    } refused[] = {
        {"new, in another case", nullptr, "STAFF", 0x1700, "group_set"},
        {"renamed onto another group", "staff", "Dev", 0x1700, "group_set"},
        {"old name missing", "ghost", "ghost", 0x1800, "group_set"},
        {"old name missing, new name free", "ghost", "ghost2", 0x1800, "group_set"},
        {"users changed", "users", "users", 0xB700, "group_db_delete"},
        {"users again", nullptr, "users", 0x1700, "group_set"},
        {"name too long for a key", nullptr, "x", 0x0D00, "group_set"},
    };
    std::string longName(200, 'x');
    for (const auto &c : refused) {
        SCOPED_TRACE(c.what);
        // Every case uses gid 65550 and no members; the case named "x" runs with the 200-character
        // longName.
        Group g(strcmp(c.name, "x") == 0 ? longName : c.name, 65550, {});
        SLIBErrorSet(0);
        EXPECT_EQ(VAKOGroupSet(c.oldName, g.get()), -1);
        EXPECT_EQ(SLIBErrorGet(), c.code);
        EXPECT_STREQ(SLIBErrorGetFile(), c.src);
        EXPECT_EQ(vakotest::ReadGroupFiles(), expected);
    }
    EXPECT_TRUE(vakotest::OtherProcessCanLock(0x76));
}

TEST(GroupSet, NoFreeGid)
{
    groupdb::DbPtr db = groupdb::OpenFixture();
    ASSERT_NE(db, nullptr);
    // Marks every gid from 65538 to 95536 as taken; keys are six-digit zero-padded, 7 bytes with
    // the NUL.
    for (int gid = 65538; gid <= 95536; gid++) {
        char key[16];
        snprintf(key, sizeof key, "%06d", gid);
        ASSERT_EQ(VAKOBDbSet(db->pGRPGID, key, 7, "X", 2), 0);
    }
    // The handle is released before the call, which opens the database on its own.
    db.reset();
    Group qa("qa", -1, {});
    SLIBErrorSet(0);
    // With every gid in that range taken, creation fails with 0x0D00 and the group files stay as
    // the fixture wrote them.
    EXPECT_EQ(VAKOGroupSet(nullptr, qa.get()), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x0D00);
    EXPECT_STREQ(SLIBErrorGetFile(), "group_set");
    EXPECT_EQ(vakotest::ReadGroupFiles(), groupdb::Fixture());
}

TEST(GroupSet, AFreeGidWithoutTheLastOneRecorded)
{
    sharedb::WriteFixture();
    {
        groupdb::DbPtr db = groupdb::Open();
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(VAKOBDbDelete(db->pGRPGID, "#CURRENT_GID", 12), 0);
    }
    // After the largest gid; the record is written anew.
    Group qa("qa", -1, {});
    ASSERT_EQ(VAKOGroupSet(nullptr, qa.get()), 0);
    // With no recorded last gid, the new group gets one past the fixture's largest gid 65537, and
    // the record is then written as 65538.
    EXPECT_EQ(qa.record.gid, 65538);
    groupdb::DbPtr db = groupdb::Open();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(groupdb::CurrentGid(db.get()), 65538);
    EXPECT_EQ(vakotest::ReadGroupFiles().group,
              Replace(groupdb::Fixture().group, "65537\\$", "65538$") + "qa:x:65538:\n");
}

TEST(GroupSet, ARenameIsCarriedIntoTheShareLists)
{
    vakotest::WriteFile(vakotest::kInfoFile, "runsamba=\"yes\"\n");
    // A domain group whose name ends in "@staff"; its "@CORP\x@staff" entries must survive the
    // rename of the local staff group.
    vakotest::WriteFile(vakotest::kDomainGroupFile, "CORP\\x@staff:1\n");
    const std::string global = "[global]\n\tworkgroup=CORP\n\tsecurity=domain\n";
    Section a("a", "@staff", "", "", "/volume1/a");
    // The write list names "@staff" twice; both copies are renamed in place, as the expected
    // a2.write shows.
    a.write = "@CORP\\x@staff,@staff,alice,@staff";
    a.valid = sharedb::HashOrder({"@CORP\\x@staff", "@staff", "alice"});
    Section b("b", "", "", "", "/volume1/b");
    b.read = "bob,@staff";
    b.valid = sharedb::HashOrder({"bob", "@staff"});
    sharedb::WriteFixture(global + a.Text() + b.Text());
    Group renamed("Staff", 65536, {"alice", "bob"});
    // Renaming from "staff" to "Staff" updates both group files and every share list that names
    // the group.
    ASSERT_EQ(VAKOGroupSet("staff", renamed.get()), 0);
    // Every entry that names the group, in place; the domain group whose
    // name ends alike is another.
    Section a2 = a, b2 = b;
    a2.invalid = "@Staff";
    a2.write = "@CORP\\x@staff,@Staff,alice,@Staff";
    a2.valid = sharedb::RenameEntry(a.valid, "@staff", "@Staff");
    b2.read = "bob,@Staff";
    b2.valid = sharedb::RenameEntry(b.valid, "@staff", "@Staff");
    EXPECT_EQ(vakotest::ReadFile(vakotest::kSmbConf), global + a2.Text() + b2.Text());
    EXPECT_EQ(vakotest::ReadGroupFiles().group, Replace(groupdb::Fixture().group, "staff:", "Staff:"));
    EXPECT_EQ(vakotest::ReadGroupFiles().groupDesc, Replace(groupdb::Fixture().groupDesc, "staff:", "Staff:"));

    // Members changed, name kept: smb.conf stays as it is.
    time_t before = Mtime(vakotest::kSmbConf);
    // smb.conf is dated 100 seconds back and the share database opened against that time, so any
    // rewrite of smb.conf would move its mtime.
    vakotest::SetMtime(vakotest::kSmbConf, before - 100);
    {
        sharedb::DbPtr db = sharedb::Open(); // in step with the older time
        ASSERT_NE(db, nullptr);
    }
    Group members("Staff", 65536, {"alice"});
    // The old name "STAFF" finds "Staff" whatever its case; with the name kept, only the members
    // change and smb.conf keeps the older mtime.
    ASSERT_EQ(VAKOGroupSet("STAFF", members.get()), 0);
    EXPECT_EQ(Mtime(vakotest::kSmbConf), before - 100);
    EXPECT_TRUE(vakotest::OtherProcessCanLock(0x76));
}

TEST(GroupSet, TheShareDatabaseIsBuiltBeforeTheGroupChanges)
{
    // smb.conf changed since the share database was built: the rename finds
    // it out of step and builds it while the old name still exists.
    sharedb::WriteFixture();
    ASSERT_NE(sharedb::Open(), nullptr);
    // smb.conf becomes newer than the share database, so the rename must rebuild the database from
    // it while "staff" still exists.
    sharedb::WriteSmbConf(sharedb::Fixture(), vakotest::kAccountsMtime + 1);
    Group crew("crew", 65536, {"alice", "bob"});
    ASSERT_EQ(VAKOGroupSet("staff", crew.get()), 0);
    Section team = sharedb::Team();
    team.write = "@crew";
    team.valid = sharedb::RenameEntry(team.valid, "@staff", "@crew");
    EXPECT_EQ(vakotest::ReadFile(vakotest::kSmbConf),
              kGlobal + sharedb::Everyone().Text() + sharedb::Public().Text() + team.Text());

    // A share that cannot be read: the rename fails, smb.conf stays as it was.
    {
        sharedb::DbPtr db = sharedb::Open();
        ASSERT_NE(db, nullptr);
        // An 8-byte value "damaged" under MEDIA cannot be dumped; the rename then fails, logs both
        // lines checked below and leaves smb.conf byte for byte.
        ASSERT_EQ(VAKOBDbSet(db->pDb, "MEDIA", 6, "damaged", 8), 0);
    }
    const std::string conf = vakotest::ReadFile(vakotest::kSmbConf);
    vakotest::SyslogClear();
    Group crew2("crew2", 65536, {"alice"});
    EXPECT_EQ(VAKOGroupSet("crew", crew2.get()), -1);
    EXPECT_EQ(vakotest::ReadFile(vakotest::kSmbConf), conf);
    EXPECT_TRUE(vakotest::SyslogMatches("group_set:{L} VAKOShareDBDump failed. vakoerr=0x4000"));
    EXPECT_TRUE(vakotest::SyslogMatches("group_set:{L} Rename group in smb.conf failed."));

    // A share database that cannot be opened: nothing is changed.
    vakotest::RemoveFile(vakotest::kShareDb);
    vakotest::RemoveFile(vakotest::kSmbConf);
    const GroupFiles groups = vakotest::ReadGroupFiles();
    Group dev("developers", 65537, {"bob"});
    SLIBErrorSet(0);
    EXPECT_EQ(VAKOGroupSet("dev", dev.get()), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x0900);
    EXPECT_EQ(vakotest::ReadGroupFiles(), groups);
}

TEST(GroupSet, AGroupAddedRenamedAndRemovedWithTheSharesThatNameIt)
{
    sharedb::WriteFixture();
    Group qa("qa", -1, {"bob"});
    // Creation with no recorded-gid setup takes 65538, one past the fixture's 65537.
    ASSERT_EQ(VAKOGroupSet(nullptr, qa.get()), 0);
    ASSERT_EQ(qa.record.gid, 65538);
    GroupFiles groups = groupdb::Fixture();
    groups.group = Replace(groups.group, "65537\\$", "65538$") + "qa:x:65538:bob\n";
    EXPECT_EQ(vakotest::ReadGroupFiles(), groups);

    // A share comes to name it.
    Section q("q", "@qa", "", "QA", "/volume1/q");
    q.read = "@qa,alice";
    q.valid = sharedb::HashOrder({"@qa", "alice"});
    // smb.conf is dated one second past the accounts fixture so the share database is rebuilt from
    // this text before the rename.
    sharedb::WriteSmbConf(kGlobal + q.Text(), vakotest::kAccountsMtime + 1);
    Group quality("Quality", 65538, {"bob", "alice"});
    // The old name "QA" matches "qa" without regard to case; the rename rewrites "@qa" in the q
    // section's invalid, read and valid lists.
    ASSERT_EQ(VAKOGroupSet("QA", quality.get()), 0);
    groups.group = Replace(groups.group, "qa:x:65538:bob", "Quality:x:65538:bob,alice");
    EXPECT_EQ(vakotest::ReadGroupFiles(), groups);
    q.invalid = "@Quality";
    q.read = "@Quality,alice";
    q.valid = sharedb::RenameEntry(q.valid, "@qa", "@Quality");
    EXPECT_EQ(vakotest::ReadFile(vakotest::kSmbConf), kGlobal + q.Text());

    // Removed: the group files at once; the share's lines as they are until
    // the share is set (the records drop the group at their next build).
    {
        // The group is deleted straight through the group database under the lock; the key
        // "QUALITY" of length 7 still finds "Quality".
        ASSERT_EQ(ErrSLIBFileLock(0x76, 5), 0);
        groupdb::DbPtr db = groupdb::Open();
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(VAKOGroupDBDelete(db.get(), "QUALITY", 7), 0);
        ASSERT_EQ(VAKOGroupDBDump(db.get()), 0);
        ASSERT_EQ(ErrSLIBFileUnlock(0x70), 0);
    }
    groups.group = Replace(groups.group, "Quality:x:65538:bob,alice\n", "");
    EXPECT_EQ(vakotest::ReadGroupFiles(), groups);
    // Dating smb.conf later forces a rebuild; dumping it then leaves the q section unchanged,
    // still naming "@Quality".
    vakotest::SetMtime(vakotest::kSmbConf, vakotest::kAccountsMtime + 2);
    sharedb::DbPtr db = sharedb::Open();
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(VAKOShareDBDump(db.get()), 0);
    EXPECT_EQ(vakotest::ReadFile(vakotest::kSmbConf), kGlobal + q.Text());
    // Only when the share is set again is its section rewritten: the removed group drops out of
    // invalid, read and valid users, and the comment changes.
    ASSERT_EQ(smbconf::ChangeComment(db.get(), "q"), 0);
    ASSERT_EQ(VAKOShareDBDump(db.get()), 0);
    q.invalid = "";
    q.read = "alice";
    q.valid = "alice";
    q.comment = smbconf::kChangedComment;
    EXPECT_EQ(vakotest::ReadFile(vakotest::kSmbConf), kGlobal + q.Text());
}

TEST(GroupSet, TheCallersHoldStays)
{
    sharedb::WriteFixture();
    // The caller takes lock 0x76 itself; failing and succeeding calls alike must leave that hold
    // in place.
    ASSERT_EQ(ErrSLIBFileLock(0x76, 5), 0);
    Group bad("a:b", 65550, {});
    EXPECT_EQ(VAKOGroupSet(nullptr, bad.get()), -1);
    EXPECT_EQ(VAKOGroupSet(nullptr, nullptr), -1);
    Group qa("qa", 65550, {});
    EXPECT_EQ(VAKOGroupSet(nullptr, qa.get()), 0);
    EXPECT_NE(Get("qa"), nullptr);
    // While the caller holds its lock another process cannot take 0x35; after the caller's unlock,
    // 0x76 is free again.
    EXPECT_FALSE(vakotest::OtherProcessCanLock(0x35));
    ASSERT_EQ(ErrSLIBFileUnlock(0x70), 0);
    EXPECT_TRUE(vakotest::OtherProcessCanLock(0x76));

    // With another process holding 0x35, creation fails with 0x0400.
    vakotest::OtherLockHolder holder(0x35);
    Group qb("qb", 65551, {});
    SLIBErrorSet(0);
    EXPECT_EQ(VAKOGroupSet(nullptr, qb.get()), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x0400);
}

TEST(GroupListMember, UsersStandsForEveryLocalAccount)
{
    groupdb::WriteFixture();
    vakotest::WriteFile(vakotest::kInfoDefaultsFile, "");
    const std::vector<std::string> all = {"admin", "alice", "bob", "guest"};
    // "users" in any case lists every local account; other groups list their stored members, and
    // "root" lists none.
    EXPECT_EQ(ListMember("users"), all);
    EXPECT_EQ(ListMember("USERS"), all);
    EXPECT_EQ(ListMember("Staff"), (std::vector<std::string>{"alice", "bob"}));
    EXPECT_EQ(ListMember("root"), std::vector<std::string>{});
    SLIBErrorSet(0);
    EXPECT_EQ(ListMember("ghost"), std::vector<std::string>{"<failed>"});
    EXPECT_EQ(SLIBErrorGet(), 0x1800);
    EXPECT_STREQ(SLIBErrorGetFile(), "group_get");
    PSLIBSZLIST list = nullptr;
    // A null group name fails with 0x0D00 recorded under group_list_member.
    EXPECT_EQ(VAKOGroupListMember(nullptr, &list), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x0D00);
    EXPECT_STREQ(SLIBErrorGetFile(), "group_list_member");
}

TEST(SmmspGroupSet, KeepsTheMailGroup)
{
    groupdb::WriteFixture();
    auto smmsp = [] { return Members(Get("smmsp").get()); };
    // Operation 1 adds a member; adding "ALICE" again leaves a single "alice".
    ASSERT_EQ(VAKOSmmspGroupSet(nullptr, "alice", 1), 0);
    EXPECT_EQ(smmsp(), (std::vector<std::string>{"admin", "alice"}));
    ASSERT_EQ(VAKOSmmspGroupSet(nullptr, "ALICE", 1), 0); // one entry of it
    EXPECT_EQ(smmsp(), (std::vector<std::string>{"admin", "alice"}));
    // Operation 2 swaps old for new, with the old name matched without regard to case; operation 3
    // removes the old name.
    ASSERT_EQ(VAKOSmmspGroupSet("Alice", "bob", 2), 0);
    EXPECT_EQ(smmsp(), (std::vector<std::string>{"admin", "bob"}));
    ASSERT_EQ(VAKOSmmspGroupSet("Admin", nullptr, 3), 0);
    EXPECT_EQ(smmsp(), std::vector<std::string>{"bob"});
    EXPECT_EQ(vakotest::ReadGroupFiles().group,
              Replace(groupdb::Fixture().group, "smmsp:x:25:admin", "smmsp:x:25:bob"));

    // Each case lacks a name its operation needs, or uses the unknown operation 4, and is refused
    // with 0x0D00 under group_smmsp_group_set.
    for (const auto &[oldName, newName, op] : {std::tuple<const char *, const char *, int>{nullptr, nullptr, 1},
                                               {"a", nullptr, 2},
                                               {nullptr, "a", 3},
                                               {"a", "b", 4}}) {
        SLIBErrorSet(0);
        EXPECT_EQ(VAKOSmmspGroupSet(oldName, newName, op), -1);
        EXPECT_EQ(SLIBErrorGet(), 0x0D00);
        EXPECT_STREQ(SLIBErrorGetFile(), "group_smmsp_group_set");
    }
    // Never created here.
    GroupFiles groups = groupdb::Fixture();
    groups.group = Replace(groups.group, "smmsp:x:25:admin\n", "");
    groupdb::WriteFixture(groups);
    // The group file is rewritten without the smmsp line and dated later than the fixture.
    vakotest::SetMtime(vakotest::kGroupFile, vakotest::kAccountsMtime + 1);
    SLIBErrorSet(0);
    // With no smmsp group, adding fails with 0x1800 and the group files are left as written: the
    // call does not create the group.
    EXPECT_EQ(VAKOSmmspGroupSet(nullptr, "alice", 1), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x1800);
    EXPECT_EQ(vakotest::ReadGroupFiles(), groups);
}

} // namespace
