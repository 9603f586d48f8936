// smb.conf's user lists as the file server reads them, through the share
// database's build, a change and its dump; testparm judges every file
// written.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "slib/error.h"
#include "slib/szhash.h"
#include "slib/szlist.h"
#include "vako/group_op.h"
#include "vako/keydb.h"
#include "vako/share_db.h"
#include "vako/user_list.h"
#include "vakotest/files.h"
#include "vakotest/logs.h"
#include "vakotest/paths.h"
#include "vakotest/run.h"
#include "vakotest/sharedb.h"
#include "vakotest/smbconf_roundtrip.h"
#include "vakotest/testparm.h"

namespace {

using smbconf::ReplaceAll;
using vakotest::AccountFiles;

const std::string kGlobal = "[global]\n\tworkgroup=WORKGROUP\n\tsecurity=user\n";

// The accounts of the fixture, and two more: "john smith" (a blank in his
// name, as the account rule allows) and dave.
AccountFiles Accounts()
{
    AccountFiles f = userdb::Fixture();
    f.passwd += "john smith:x:1028:100::/var/services/homes/john smith:/bin/csh\n"
                "dave:x:1029:100::/var/services/homes/dave:/bin/csh\n";
    f.shadow += "john smith:$1$Bb$5lG8yGdLMGwHzHpyKyQ7B.:15001:::7:::\n"
                "dave:$1$Bb$5lG8yGdLMGwHzHpyKyQ7B.:15001:::7:::\n";
    f.smbpasswd += "john smith:1028:E52CAC67419A9A224A3B108F3FA6CB6D:8846F7EAEE8FB117AD06BDD830B7586C:[U          "
                   "]:LCT-5F5E1000:\n"
                   "dave:1029:E52CAC67419A9A224A3B108F3FA6CB6D:8846F7EAEE8FB117AD06BDD830B7586C:[U          "
                   "]:LCT-5F5E1000:\n";
    return f;
}

// The accounts with bob's lines gone, or renamed `to`.
AccountFiles AccountsWithoutBob(const std::string &to)
{
    AccountFiles f = Accounts();
    for (std::string *text : {&f.passwd, &f.shadow, &f.vakouserConf, &f.smbpasswd}) {
        std::string kept;
        size_t at = 0;
        while (at < text->size()) {
            size_t end = text->find('\n', at) + 1;
            std::string line = text->substr(at, end - at);
            if (line.starts_with("bob:"))
                kept += to.empty() ? "" : ReplaceAll(line, "bob", to);
            else
                kept += line;
            at = end;
        }
        *text = kept;
    }
    return f;
}

enum class Change {
    kNone,        // built and dumped
    kSetShare,    // the admin sets the share `target` with the comment "changed"
    kAddShare,    // the admin adds the share "added", its write list "john smith,bob"
    kRenameUser,  // bob becomes `target`
    kRemoveUser,  // bob is removed
    kRenameGroup, // staff becomes engineering
    kRenameDev,   // dev becomes developers
};

// A list as the file server reads it after the change.
struct Read {
    std::string section, key;
    std::vector<std::string> items;
};

struct Row {
    const char *name;
    std::string before;
    Change change;
    std::string target;
    std::string after;
    std::vector<Read> read;
};
void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

// The change of a row on the appliance built of row.before: its result.
int Apply(const Row &row)
{
    vakotest::RemoveFile(vakotest::kShareDb);
    groupdb::WriteFixture();
    vakotest::WriteAccountFiles(Accounts());
    sharedb::WriteSmbConf(row.before);
    sharedb::DbPtr db = sharedb::Open();
    if (!db)
        return -2;
    switch (row.change) {
    case Change::kNone:
        return VAKOShareDBDump(db.get());
    case Change::kSetShare:
        return smbconf::ChangeComment(db.get(), row.target) == 0 ? VAKOShareDBDump(db.get()) : -2;
    case Change::kAddShare: {
        sharedb::SharePtr added = sharedb::Make(
            {"added", "", "/volume1/added", "", "john smith,bob", "", VAKO_SHARE_NO_ACCESS, 1, 0});
        return added && VAKOShareDBSet(db.get(), nullptr, added.get()) == 0 ? VAKOShareDBDump(db.get()) : -2;
    }
    case Change::kRenameUser:
    case Change::kRemoveUser: {
        // As the user set does it: the account files first, then the lists.
        db.reset();
        std::string to = row.change == Change::kRenameUser ? row.target : "";
        vakotest::WriteAccountFiles(AccountsWithoutBob(to), vakotest::kAccountsMtime + 1);
        PSLIBSZHASH map = SLIBSzHashAlloc(1024);
        SLIBSzHashSetValue(&map, "BOB", to.c_str());
        int r = VAKOUserModifySmbConf(map);
        SLIBSzHashFree(map);
        return r;
    }
    case Change::kRenameGroup:
    case Change::kRenameDev: {
        db.reset();
        bool staff = row.change == Change::kRenameGroup;
        char name[32];
        snprintf(name, sizeof name, "%s", staff ? "engineering" : "developers");
        char alice[] = "alice", bob[] = "bob";
        char *members[] = {alice, bob, nullptr};
        char *devMembers[] = {bob, nullptr};
        VAKOGROUP g = {name, staff ? 65536 : 65537, staff ? members : devMembers, VAKO_GROUP_TYPE_LOCAL, 0};
        return VAKOGroupSet(staff ? "staff" : "dev", &g);
    }
    }
    return -2;
}

const std::string kData = "[data]\n\tpath=/volume1/data\n";

// The share kAddShare adds, as the dump writes it.
sharedb::Section Added()
{
    // "valid users" in the string hash's key order, each name that holds a
    // blank in quotes.
    std::string order = sharedb::HashOrder({"john smith", "bob"});
    std::string valid = order == "bob,john smith" ? "bob,\"john smith\"" : "\"john smith\",bob";
    sharedb::Section s("added", "", valid, "", "/volume1/added");
    s.guestOk = "no";
    s.writeable = "no";
    s.write = "\"john smith\",bob";
    return s;
}

std::vector<Row> Rows()
{
    static const char kNulSec[] = "[nulsec]\n\tpath=/volume1/n\0x\n\tguest ok = yes\n\twriteable = yes\n"
                                  "\twrite list = bob\n";
    const std::string nulsec(kNulSec, sizeof kNulSec - 1);
    const std::string twoSections = "[One]\n\tpath=/volume1/one\n\twrite list = @dev\n"
                                    "[Two]\n\tpath=/volume1/two\n\twrite list = @USERS, ghost\n";
    const std::string quoted = kData + "\twrite list = \"john smith\", bob\n";
    return {
        // Items as people write them: blanks after the commas, ';', quotes.
        {"BlanksAfterCommas",
         kGlobal + kData + "\twrite list = admin, bob\n",
         Change::kNone,
         "",
         kGlobal + kData + "\twrite list = admin, bob\n",
         {{"data", "write list", {"admin", "bob"}}}},
        {"BlanksAfterCommasOfAShareTheAdminSets",
         kGlobal + kData + "\tvalid users = admin, bob\n\twrite list = admin, bob\n",
         Change::kSetShare,
         "data",
         kGlobal + kData + "\tvalid users = admin, bob\n\twrite list = admin, bob\n\tcomment=\"changed\"\n",
         {{"data", "write list", {"admin", "bob"}}, {"data", "valid users", {"admin", "bob"}}}},
        {"Semicolons",
         kGlobal + kData + "\tread list = alice;bob\n\tinvalid users = dave ; @dev\n",
         Change::kNone,
         "",
         kGlobal + kData + "\tread list = alice;bob\n\tinvalid users = dave ; @dev\n",
         {{"data", "read list", {"alice", "bob"}}, {"data", "invalid users", {"dave", "@dev"}}}},
        {"AQuotedNameWithABlank",
         kGlobal + quoted,
         Change::kNone,
         "",
         kGlobal + quoted,
         {{"data", "write list", {"john smith", "bob"}}}},
        // A name the file server reads as one item, and no account has.
        {"AQuotedCommaIsNoTwoNames",
         kGlobal + kData + "\twrite list = \"admin,bob\"\n",
         Change::kNone,
         "",
         kGlobal + kData + "\twrite list = \"admin,bob\"\n",
         {{"data", "write list", {"admin,bob"}}}},
        // A share the admin adds: a name with a blank written in quotes.
        {"ANameWithABlankWritten",
         kGlobal + kData,
         Change::kAddShare,
         "",
         kGlobal + Added().Text() + kData,
         {{"added", "write list", {"nobody", "john smith", "bob", "nobody"}}}},

        // Renames change names only, in place, in every spelling of the
        // keys and every kind of section.
        {"RenameInEverySpelling",
         kGlobal + kData + "\tWrite List = bob\n\tReadList=alice,BOB\n\t INVALID  users = \"bob\"\n",
         Change::kRenameUser,
         "robert",
         kGlobal + kData + "\tWrite List = robert\n\tReadList=alice,robert\n\t INVALID  users = robert\n",
         {{"data", "write list", {"robert"}},
          {"data", "read list", {"alice", "robert"}},
          {"data", "invalid users", {"robert"}}}},
        {"RenameKeepsAHandWrittenValidUsers",
         kGlobal + kData + "\tvalid users = dave,@staff\n\twrite list = @staff\n",
         Change::kRenameGroup,
         "",
         kGlobal + kData + "\tvalid users = dave,@engineering\n\twrite list = @engineering\n",
         {{"data", "valid users", {"dave", "@engineering"}}, {"data", "write list", {"@engineering"}}}},
        {"RenameAddsNoValidUsers",
         kGlobal + kData + "\twrite list = bob\n",
         Change::kRenameUser,
         "robert",
         kGlobal + kData + "\twrite list = robert\n",
         {{"data", "write list", {"robert"}}, {"data", "valid users", {}}}},
        {"RenameToANameWithABlank",
         kGlobal + kData + "\twrite list = admin, bob\n",
         Change::kRenameUser,
         "bob jones",
         kGlobal + kData + "\twrite list = admin, \"bob jones\"\n",
         {{"data", "write list", {"admin", "bob jones"}}}},
        {"RenameInTheLinesTheDumpWrote",
         kGlobal + sharedb::Section("data", "bob", "alice,bob", "", "/volume1/data").Text(),
         Change::kRenameUser,
         "robert",
         kGlobal + sharedb::Section("data", "robert", "alice,robert", "", "/volume1/data").Text(),
         {{"data", "invalid users", {"nobody", "robert", "nobody"}},
          {"data", "valid users", {"nobody", "alice", "robert", "nobody"}}}},
        {"RenameInAKeptSectionOfAnotherLetterCase",
         kGlobal + "[public]\n\tpath=/volume1/public\n\twrite list = bob\n[PUBLIC]\n\tpath=/volume1/other\n"
                   "\twrite list = bob\n",
         Change::kRenameUser,
         "robert",
         kGlobal + "[public]\n\tpath=/volume1/public\n\twrite list = robert\n[PUBLIC]\n\tpath=/volume1/other\n"
                   "\twrite list = robert\n",
         {{"PUBLIC", "write list", {"robert"}}}},
        {"RenameInAKeptSectionHoldingANul",
         kGlobal + nulsec + kData,
         Change::kRenameUser,
         "robert",
         kGlobal + ReplaceAll(nulsec, "bob", "robert") + kData,
         {{"nulsec", "write list", {"robert"}}}},
        {"RenameInAReservedSection",
         kGlobal + "\tinvalid users = bob\n" + kData,
         Change::kRenameUser,
         "robert",
         kGlobal + "\tinvalid users = robert\n" + kData,
         {{"global", "invalid users", {"robert"}}}},
        {"RenameOfAGroupWrittenWithPlus",
         kGlobal + kData + "\tread list = +staff, @STAFF, staff\n",
         Change::kRenameGroup,
         "",
         kGlobal + kData + "\tread list = +engineering, @engineering, staff\n",
         {{"data", "read list", {"+engineering", "@engineering", "staff"}}}},
        {"RemovalLeavesEveryOtherEntry",
         kGlobal + kData + "\twrite list = alice, bob,dave\n\tread list = bob, alice\n",
         Change::kRemoveUser,
         "",
         kGlobal + kData + "\twrite list = alice,dave\n\tread list = alice\n",
         {{"data", "write list", {"alice", "dave"}}, {"data", "read list", {"alice"}}}},
        // A line ending in '\\' goes on in the next, to the file server as
        // to the edit; a comment's does not.
        {"RenameAndRemovalInAContinuedList",
         kGlobal + kData +
             "\twrite list = alice, \\\n\t\tbob\n\tread list = bob, \\ \r\n\t\talice\n"
             "# bob \\\n\tinvalid users = bob\n",
         Change::kRemoveUser,
         "",
         kGlobal + kData + "\twrite list = alice\n\tread list = alice\n# bob \\\n\tinvalid users = \n",
         {{"data", "write list", {"alice"}}, {"data", "read list", {"alice"}}, {"data", "invalid users", {}}}},
        {"AContinuedListIsOneList",
         kGlobal + kData + "\twrite list = alice, \\\n\t\tbob\n",
         Change::kNone,
         "",
         kGlobal + kData + "\twrite list = alice, \\\n\t\tbob\n",
         {{"data", "write list", {"alice", "bob"}}}},
        // The comment's line goes whole, with the line it goes on in.
        {"AContinuedLineTheAdminSets",
         kGlobal + kData + "\tcomment = old \\\n\tread list = dave\n",
         Change::kSetShare,
         "data",
         kGlobal + kData + "\tcomment=\"changed\"\n",
         {{"data", "read list", {}}}},
        // Empty, the list would let every account in.
        {"RemovalOfTheLastValidUser",
         kGlobal + kData + "\tvalid users = bob\n\twrite list = bob\n",
         Change::kRemoveUser,
         "",
         kGlobal + kData + "\tvalid users = nobody\n\twrite list = \n",
         {{"data", "valid users", {"nobody"}}, {"data", "write list", {}}}},

        // Shares no call set stay as they are, whatever the build's
        // validation made of their lists.
        {"UntouchedSharesOfAPlainDump",
         kGlobal + twoSections,
         Change::kNone,
         "",
         kGlobal + twoSections,
         {{"Two", "write list", {"@USERS", "ghost"}}, {"Two", "valid users", {}}}},
        {"UntouchedSharesOfARenameElsewhere",
         kGlobal + twoSections,
         Change::kRenameDev,
         "",
         kGlobal + ReplaceAll(twoSections, "@dev", "@developers"),
         {{"Two", "write list", {"@USERS", "ghost"}}}},
        // Set by the admin: its changed lines as the dump writes them.
        {"AShareTheAdminSetsIsValidated",
         kGlobal + twoSections,
         Change::kSetShare,
         "Two",
         kGlobal + "[One]\n\tpath=/volume1/one\n\twrite list = @dev\n[Two]\n\tpath=/volume1/two\n"
                   "\twrite list=nobody,@users,nobody\n\tvalid users=nobody,@users,nobody\n\tcomment=\"changed\"\n",
         {{"Two", "write list", {"nobody", "@users", "nobody"}}}},
    };
}

class SmbConfLists : public testing::TestWithParam<Row> {};

// The file as the change leaves it, byte for byte; the file server reads
// each list as the row says and each share's lists as its record holds
// them.
TEST_P(SmbConfLists, AsTheFileServerReadsThem)
{
    const Row &row = GetParam();
    EXPECT_EQ(Apply(row), 0) << std::hex << SLIBErrorGet();
    EXPECT_EQ(smbconf::Difference(row.after, vakotest::ReadFile(vakotest::kSmbConf)), "");
    vakotest::SambaConf samba = vakotest::Testparm(vakotest::kSmbConf);
    ASSERT_TRUE(samba.loaded) << samba.log;
    for (const Read &r : row.read)
        EXPECT_EQ(samba.List(r.section, r.key), r.items) << r.section << " " << r.key;
    EXPECT_EQ(vakotest::SambaReadsTheRecords(vakotest::kSmbConf), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, SmbConfLists, testing::ValuesIn(Rows()),
                         [](const testing::TestParamInfo<Row> &i) { return std::string(i.param.name); });

// A name that a section kept as it is holds, in any letter case, is taken:
// the file server would merge a share of that name into it. So is the name
// of a reserved section.
TEST(ShareConfNames, ANameAKeptSectionHoldsIsTaken)
{
    static const char kNulSec[] = "[nulsec]\n\tpath=/volume1/n\0x\n\tguest ok = yes\n\twriteable = yes\n";
    const std::string text = kGlobal + std::string(kNulSec, sizeof kNulSec - 1) +
                             "[secret]\n\tpath=/volume1/secret\n\tguest ok = no\n\twriteable = no\n";
    struct Case {
        const char *oldName, *name;
    } cases[] = {
        {nullptr, "nulsec"}, {nullptr, "NulSec"}, {"secret", "nulsec"}, {nullptr, "Global"}, {"secret", "printers"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vakotest::RemoveFile(vakotest::kShareDb);
        sharedb::DbPtr db = sharedb::OpenFixture(text);
        ASSERT_NE(db, nullptr);
        sharedb::SharePtr s = sharedb::Make(sharedb::Info(c.name, "/volume1/other"));
        SLIBErrorSet(0);
        EXPECT_EQ(VAKOShareDBSet(db.get(), c.oldName, s.get()), -1);
        EXPECT_EQ(SLIBErrorGet(), 0x1300);
        EXPECT_EQ(sharedb::Names(db.get()), std::vector<std::string>{"secret"});
        ASSERT_EQ(VAKOShareDBDump(db.get()), 0);
        EXPECT_EQ(vakotest::ReadFile(vakotest::kSmbConf), text);
    }
    // Another name is free.
    sharedb::DbPtr db = sharedb::Open();
    ASSERT_NE(db, nullptr);
    sharedb::SharePtr s = sharedb::Make(sharedb::Info("nulsec2", "/volume1/other"));
    EXPECT_EQ(VAKOShareDBSet(db.get(), nullptr, s.get()), 0);
}

// A rename needs only the text of smb.conf: one edited behind the database
// (within the second its check sees) is renamed all the same, as it is now.
TEST(ShareConfRename, ReachesASmbConfEditedBehindTheDatabase)
{
    sharedb::DbPtr db = sharedb::OpenFixture();
    ASSERT_NE(db, nullptr);
    db.reset();
    const std::string edited = sharedb::Fixture() + "[zeta]\n\tpath=/volume1/zeta\n\tread list = bob\n";
    sharedb::WriteSmbConf(edited);
    vakotest::WriteAccountFiles(AccountsWithoutBob("robert"), vakotest::kAccountsMtime + 1);
    PSLIBSZHASH map = SLIBSzHashAlloc(1024);
    SLIBSzHashSetValue(&map, "BOB", "robert");
    EXPECT_EQ(VAKOUserModifySmbConf(map), 0);
    SLIBSzHashFree(map);
    EXPECT_EQ(vakotest::ReadFile(vakotest::kSmbConf), ReplaceAll(edited, "read list = bob", "read list = robert"));
    db = sharedb::Open();
    ASSERT_NE(db, nullptr);
    EXPECT_STREQ(sharedb::Get(db.get(), "ZETA")->szReadList, "robert");
}

// Only a smb.conf that is gone is out of step with the database; one that
// cannot be opened now fails the dump with its own code, and the database
// is not built anew of it.
TEST(ShareConfDump, ASmbConfThatCannotBeOpenedIsNotOutOfStep)
{
    // Gone: out of step; no database can be built of it, and the next open
    // builds one afresh.
    sharedb::DbPtr db = sharedb::OpenFixture();
    ASSERT_NE(db, nullptr);
    vakotest::RemoveFile(vakotest::kSmbConf);
    SLIBErrorSet(0);
    EXPECT_EQ(VAKOShareDBDump(db.get()), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x4100);
    EXPECT_FALSE(vakotest::FileExists(vakotest::kShareDb));
    EXPECT_FALSE(vakotest::FileExists(vakotest::kSmbConf));
    db.reset();

    // A name that loops.
    vakotest::RemoveFile(vakotest::kShareDb);
    db = sharedb::OpenFixture();
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(VAKOShareDBDelete(db.get(), "public"), 0);
    vakotest::RemoveFile(vakotest::kSmbConf);
    ASSERT_EQ(symlink(vakotest::kSmbConf, vakotest::kSmbConf), 0);
    SLIBErrorSet(0);
    EXPECT_EQ(VAKOShareDBDump(db.get()), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x0900);
    EXPECT_EQ(VAKOBDbDeprecatedGet(db->pDb), 0);
    EXPECT_FALSE(vakotest::FileExists(SZF_SMB_CONF_TMP));
    db.reset();

    // No descriptor left for it.
    vakotest::RemoveFile(vakotest::kSmbConf);
    vakotest::RemoveFile(vakotest::kShareDb);
    db = sharedb::OpenFixture();
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(VAKOShareDBDelete(db.get(), "public"), 0);
    pid_t child = vakotest::ForkChild([&] {
        // One descriptor more: the dump's temporary file takes it.
        int free = dup(0);
        close(free);
        struct rlimit lim = {static_cast<rlim_t>(free) + 1, static_cast<rlim_t>(free) + 1};
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
            return 10;
        SLIBErrorSet(0);
        if (VAKOShareDBDump(db.get()) != -1)
            return 11;
        if (SLIBErrorGet() != 0x0900)
            return 12;
        return VAKOBDbDeprecatedGet(db->pDb) == 0 ? 0 : 13;
    });
    EXPECT_EQ(vakotest::WaitChild(child), 0);
    EXPECT_EQ(vakotest::ReadFile(vakotest::kSmbConf), sharedb::Fixture());
    EXPECT_FALSE(vakotest::FileExists(SZF_SMB_CONF_TMP));
}

// A reserved section's line holding a line end would be lines of their own
// to the file server: the dump refuses it and writes nothing.
TEST(ShareConfDump, AReservedLineHoldingALineEndIsRefused)
{
    for (const char *line : {"workgroup = W\n[evil]\npath = /", "workgroup = W\rguest ok = yes"}) {
        SCOPED_TRACE(line);
        vakotest::RemoveFile(vakotest::kShareDb);
        sharedb::DbPtr db = sharedb::OpenFixture();
        ASSERT_NE(db, nullptr);
        PSLIBSZLIST lines = PslSLIBSzListAlloc(512);
        SLIBSzListPush(&lines, "global");
        SLIBSzListPush(&lines, line);
        ASSERT_EQ(VAKOListDBSet(db->pDb, "global", lines), 0);
        SLIBSzListFree(lines);
        vakotest::SyslogClear();
        SLIBErrorSet(0);
        EXPECT_EQ(VAKOShareDBDump(db.get()), -1);
        EXPECT_EQ(SLIBErrorGet(), 0x0D00);
        EXPECT_TRUE(
            vakotest::SyslogMatches("share_db_dump:{L} a line end in line 1 of reserved section [global] is refused."));
        EXPECT_EQ(vakotest::ReadFile(vakotest::kSmbConf), sharedb::Fixture());
        EXPECT_FALSE(vakotest::FileExists(SZF_SMB_CONF_TMP));
    }
}

} // namespace
