#include "vako/ftp_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "vakotest/logs.h"
#include "slib/error.h"
#include "vakotest/testkit.h"

using vakotest::FileExists;
using vakotest::FileMode;
using vakotest::ReadFile;
using vakotest::WriteFile;

namespace {

constexpr char kChroot[] = "/usr/vako/etc/ftpchroot.conf";
constexpr char kChrootDir[] = "/usr/vako/etc";
constexpr char kDeny[] = "/etc/hosts.deny";
constexpr char kDenyTmp[] = "/etc/hosts.deny.tmp";
constexpr char kInfo[] = "/etc/vakoinfo.conf";
constexpr uid_t kNobody = 65534;

// A string list owned by the test.
struct List {
    // The type is set before the pushes, so a caseless sorted list places each item in order as it
    // is pushed. Push results are not checked.
    explicit List(std::initializer_list<const char *> items, int type = SLIB_SZLIST_UNSORTED)
    {
        p = PslSLIBSzListAlloc(1024);
        p->type = type;
        for (const char *s : items)
            SLIBSzListPush(&p, s);
    }
    ~List() { SLIBSzListFree(p); }
    List(const List &) = delete;
    List &operator=(const List &) = delete;
    // Items are copied in list order, so comparisons also check the order.
    std::vector<std::string> Items() const
    {
        std::vector<std::string> v;
        for (int i = 0; i < p->nItem; i++)
            v.emplace_back(SLIBSzListGet(p, i));
        return v;
    }
    // The pointer is public because the functions under test take it directly, and the push and
    // enum calls take its address.
    PSLIBSZLIST p;
};

using Names = std::vector<std::string>;

// Files left in the list's directory besides the list itself.
Names Leftovers(const char *dir, const std::string &prefix)
{
    // Counts names that start with the prefix but are not the list itself. For example,
    // "ftpchroot.conf.tmp" is counted and "ftpchroot.conf" is not.
    Names left;
    for (const std::string &name : vakotest::ListDir(dir))
        if (name.compare(0, prefix.size(), prefix) == 0 && name != prefix)
            left.push_back(name);
    return left;
}

// fn run as an unprivileged user in a child: its result.
int AsNobody(const std::function<int()> &fn)
{
    // setgid must come before setuid, because after dropping to the unprivileged user, changing
    // the group is refused. The status 99 keeps a failed drop apart from the 0 and 1 results.
    return vakotest::WaitChild(vakotest::ForkChild([&] {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0)
            return 99;
        return fn();
    }));
}

// ---- Chroot list ----

TEST(FTPAddChrootUser, AddsMissingNamesAndKeepsTheMode)
{
    // Bob and DAVE match existing lines without regard to case, so they are removed from the copy.
    // The rewrite drops the comment and the blank line, ends "dave" with a newline, and then
    // appends carol and erin.
    WriteFile(kChroot, "bob\n#comment\n\ndave", 0604);
    List users({"Bob", "carol", "DAVE", "erin"});
    ASSERT_EQ(VAKOFTPAddChrootUser(users.p), 0);
    EXPECT_EQ(ReadFile(kChroot), "bob\ndave\ncarol\nerin\n");
    EXPECT_EQ(users.Items(), (Names{"carol", "erin"}));
    // The rewritten list takes its mode from the old file.
    EXPECT_EQ(FileMode(kChroot), 0604u);
    EXPECT_EQ(Leftovers(kChrootDir, "ftpchroot.conf"), Names{});
}

TEST(FTPAddChrootUser, CaselessSortedListIsSearchedToo)
{
    WriteFile(kChroot, "bob\n");
    // The caseless search must also find BOB when the caller's list is sorted.
    List users({"carol", "BOB"}, SLIB_SZLIST_SORT_CASE);
    ASSERT_EQ(VAKOFTPAddChrootUser(users.p), 0);
    EXPECT_EQ(ReadFile(kChroot), "bob\ncarol\n");
    EXPECT_EQ(users.Items(), Names{"carol"});
}

TEST(FTPAddChrootUser, MissingListIsCreatedWithTheNames)
{
    // The new list is created with mode 0666, so umask 022 gives the 0644 checked below.
    mode_t old = umask(022);
    List users({"x", "CORP\\y"});
    ASSERT_EQ(VAKOFTPAddChrootUser(users.p), 0);
    umask(old);
    // A created list holds the names in the caller's order, domain names included. The caller's
    // list is unchanged because nothing was removed from it.
    EXPECT_EQ(ReadFile(kChroot), "x\nCORP\\y\n");
    EXPECT_EQ(FileMode(kChroot), 0644u);
    EXPECT_EQ(users.Items(), (Names{"x", "CORP\\y"}));
    EXPECT_EQ(VAKOFTPAddChrootUser(nullptr), -1);
}

TEST(FTPAddChrootUser, RefusesNamesThatAreNoLine)
{
    // The bad names are a line break, a carriage return, an empty name and a comment. They are
    // refused before the file is opened, whether or not the list exists.
    for (const char *bad : {"a\nb", "a\r", "", "#a"}) {
        SCOPED_TRACE(bad);
        WriteFile(kChroot, "bob\n");
        List users({"ok", bad});
        SLIBErrorSet(0);
        EXPECT_EQ(VAKOFTPAddChrootUser(users.p), -1);
        // This is the code and source recorded by FTP_ERR for a refused name.
        EXPECT_EQ(SLIBErrorGet(), 0x0D00);
        EXPECT_STREQ(SLIBErrorGetFile(), "ftputil_chroot_user_add");
        EXPECT_EQ(ReadFile(kChroot), "bob\n");
        EXPECT_EQ(users.Items(), (Names{"ok", bad}));
        vakotest::RemoveFile(kChroot);
        EXPECT_EQ(VAKOFTPAddChrootUser(users.p), -1);
        EXPECT_FALSE(FileExists(kChroot));
    }
}

TEST(FTPDeleteChrootUser, RemovesNamesInAnyCase)
{
    // Both Bob and bob match BOB, zed is absent and ignored, and the last line gains a newline.
    WriteFile(kChroot, "alice\n#c\nBob\nbob\ncarol", 0640);
    List users({"BOB", "zed"});
    ASSERT_EQ(VAKOFTPDeleteChrootUser(users.p), 0);
    EXPECT_EQ(ReadFile(kChroot), "alice\ncarol\n");
    EXPECT_EQ(FileMode(kChroot), 0640u);
    EXPECT_EQ(users.Items(), (Names{"BOB", "zed"}));
    EXPECT_EQ(Leftovers(kChrootDir, "ftpchroot.conf"), Names{});

    vakotest::RemoveFile(kChroot);
    // Deleting from a missing list succeeds and creates nothing.
    EXPECT_EQ(VAKOFTPDeleteChrootUser(users.p), 0);
    EXPECT_FALSE(FileExists(kChroot));
    EXPECT_EQ(VAKOFTPDeleteChrootUser(nullptr), -1);
}

TEST(FTPChrootList, UnreadableListIsAnErrorAndStays)
{
    // Writable but not readable: only a missing list may be made anew.
    WriteFile(kChroot, "bob\n", 0222);
    vakotest::SyslogClear();
    auto outcome = [](int r) { return r == -1 && SLIBErrorGet() == 0x0900 ? 0 : 1; };
    // Opening fails with a permission error, not ENOENT, so the add call must not create a new
    // list over the unreadable one.
    EXPECT_EQ(AsNobody([&] {
                  List users({"carol"});
                  return outcome(VAKOFTPAddChrootUser(users.p));
              }),
              0);
    EXPECT_EQ(AsNobody([&] {
                  List users({"bob"});
                  return outcome(VAKOFTPDeleteChrootUser(users.p));
              }),
              0);
    EXPECT_EQ(AsNobody([&] {
                  List list({});
                  return outcome(VAKOFTPEnumChrootUser(&list.p));
              }),
              0);
    EXPECT_EQ(ReadFile(kChroot), "bob\n");
    // The delete call logs its own function name, while the enum call logs kSrcEnum. {L} stands in
    // the place of __LINE__.
    EXPECT_TRUE(vakotest::SyslogMatches("VAKOFTPDeleteChrootUser({L}) fopen failed!! err=[Permission denied]\n"));
    EXPECT_TRUE(vakotest::SyslogMatches("ftputil_chroot_user_enum({L}) fopen failed!! err=[Permission denied]\n"));
}

TEST(FTPChrootList, ReadErrorKeepsTheOldListAndNoTemporary)
{
    // A directory opens but cannot be read.
    vakotest::MakeDirs(kChroot);
    List users({"bob"});
    SLIBErrorSet(0);
    EXPECT_EQ(VAKOFTPAddChrootUser(users.p), -1);
    // Add copies the new names back to the caller only after the rewrite succeeds, so the caller's
    // list keeps "bob".
    EXPECT_EQ(SLIBErrorGet(), 0x0A00);
    EXPECT_STREQ(SLIBErrorGetFile(), "ftputil_chroot_user_add");
    SLIBErrorSet(0);
    EXPECT_EQ(VAKOFTPDeleteChrootUser(users.p), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x0A00);
    EXPECT_STREQ(SLIBErrorGetFile(), "ftputil_chroot_user_delete");
    EXPECT_TRUE(vakotest::IsDirectory(kChroot));
    EXPECT_EQ(users.Items(), Names{"bob"});
    // Add and delete open the directory and fail while reading it, and this check requires that no
    // temporary is left behind.
    EXPECT_EQ(Leftovers(kChrootDir, "ftpchroot.conf"), Names{});
}

TEST(FTPChrootList, FailedRenameRemovesTheTemporary)
{
    // In a sticky directory another user cannot replace root's list.
    WriteFile(kChroot, "bob\n", 0644);
    // In a world-writable sticky directory, nobody can create the temporary, but renaming it over
    // root's list fails at Commit.
    ASSERT_EQ(chmod(kChrootDir, 01777), 0);
    EXPECT_EQ(AsNobody([] {
                  List users({"carol"});
                  int r = VAKOFTPAddChrootUser(users.p);
                  // nItem stays 1 because the caller's list is overwritten only after a successful
                  // rewrite.
                  return r == -1 && SLIBErrorGet() == 0x2800 && users.p->nItem == 1 ? 0 : 1;
              }),
              0);
    EXPECT_EQ(AsNobody([] {
                  List users({"bob"});
                  return VAKOFTPDeleteChrootUser(users.p) == -1 && SLIBErrorGet() == 0x2800 ? 0 : 1;
              }),
              0);
    EXPECT_EQ(ReadFile(kChroot), "bob\n");
    EXPECT_EQ(Leftovers(kChrootDir, "ftpchroot.conf"), Names{});
}

TEST(FTPEnumChrootUser, LocalNamesSortedThenDomainNamesWhenHomesAreOn)
{
    // Local names come out in caseless order: alice, Bob, carol, Dave. Names containing a
    // backslash are added only when homes are on. They are sorted among themselves and placed
    // after the local names, so CORP\ann comes before corp\Zed.
    WriteFile(kChroot, "carol\nBob\n#x\n\nalice\ncorp\\Zed\nCORP\\ann\nDave");
    struct Case {
        const char *info;
        Names names;
    } cases[] = {
        {"", {"alice", "Bob", "carol", "Dave"}},
        {"enableduserhome=\"no\"\n", {"alice", "Bob", "carol", "Dave"}},
        {"enableduserhome=\"YES\"\n", {"alice", "Bob", "carol", "Dave", "CORP\\ann", "corp\\Zed"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.info);
        WriteFile(kInfo, c.info);
        List list({});
        EXPECT_EQ(VAKOFTPEnumChrootUser(&list.p), static_cast<int>(c.names.size()));
        EXPECT_EQ(list.Items(), c.names);
        // Enum sets the list back to unsorted after filling it.
        EXPECT_EQ(list.p->type, SLIB_SZLIST_UNSORTED);
    }
    // A domain name the caller's list holds already is not added again.
    WriteFile(kInfo, "enableduserhome=yes\n");
    // The local names are pushed into this sorted list and fall around CORP\ann. The merge then
    // skips CORP\ann, which is already present, so the count is 6.
    List list({"CORP\\ann"}, SLIB_SZLIST_SORT_CASE);
    EXPECT_EQ(VAKOFTPEnumChrootUser(&list.p), 6);
    EXPECT_EQ(list.Items(), (Names{"alice", "Bob", "carol", "CORP\\ann", "Dave", "corp\\Zed"}));
}

TEST(FTPEnumChrootUser, MissingListAndBadArguments)
{
    List list({"x"});
    // A missing list returns 0 even though the caller's list holds "x".
    EXPECT_EQ(VAKOFTPEnumChrootUser(&list.p), 0);
    EXPECT_EQ(VAKOFTPEnumChrootUser(nullptr), -1);
    PSLIBSZLIST none = nullptr;
    EXPECT_EQ(VAKOFTPEnumChrootUser(&none), -1);
}

// ---- Deny list ----

TEST(DenyIPEnum, ListsIPv4ClientFields)
{
    const std::string longLine = "in.ftpd: " + std::string(1100, 'h') + " x: 10.0.0.9\n";
    WriteFile(kDeny, "# ALL: 10.0.0.5\nALL: 10.0.0.1\nsshd: 10.0.0.2 : deny\nALL: 10.0.0.0/8\n"
                     "in.ftpd: ALL\n\nno colon here\n  ALL :\t10.0.0.3  \n" +
                         longLine + "ALL: 10.0.0.4:x\nALL: 127.0.0.1\nALL: 10.0.0.6");
    List list({"keep"});
    // The return value is the list's whole count, including the "keep" item that was already
    // there.
    EXPECT_EQ(ConnSecurityDenyIPEnum(&list.p), 6);
    EXPECT_EQ(list.Items(), (Names{"keep", "10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.6"}));
}

TEST(DenyIPEnum, MissingFileFails)
{
    List list({});
    vakotest::SyslogClear();
    // Unlike the chroot list, a missing deny file is an error.
    EXPECT_EQ(ConnSecurityDenyIPEnum(&list.p), -1);
    EXPECT_TRUE(vakotest::SyslogMatches("ftputil_conn_security_deny_ip_enum: ConnSecurityDenyIPEnum({L}) - "
                                        "fopen(/etc/hosts.deny) failed!! err=[No such file or directory]\n"));
    EXPECT_EQ(ConnSecurityDenyIPEnum(nullptr), -1);
    WriteFile(kDeny, "in.ftpd: ALL\n");
    PSLIBSZLIST none = nullptr;
    // The file exists here, so it is the null list that causes the failure.
    EXPECT_EQ(ConnSecurityDenyIPEnum(&none), -1);
}

TEST(DenyIPDelete, DropsEveryLineOfTheAddresses)
{
    WriteFile(kDeny,
              "# ALL: 10.0.0.1\n  #ALL: 10.0.0.1\nALL: 10.0.0.1\nsshd : 10.0.0.2 : deny\n"
              "ALL: 10.0.0.10\nno colon 10.0.0.1\n\nin.ftpd:10.0.0.1\n  ALL:  10.0.0.3  \nALL: 10.0.0.1",
              0640);
    List del({"10.0.0.1", "10.0.0.2"});
    EXPECT_EQ(ConnSecurityDenyIPDelete(del.p), 4);
    // Kept lines are written untrimmed, as they were read.
    EXPECT_EQ(ReadFile(kDeny), "# ALL: 10.0.0.1\n  #ALL: 10.0.0.1\nALL: 10.0.0.10\nno colon 10.0.0.1\n\n"
                               "  ALL:  10.0.0.3  \n");
    EXPECT_EQ(FileMode(kDeny), 0640u);
    EXPECT_FALSE(FileExists(kDenyTmp));
}

TEST(DenyIPDelete, NothingToDropLeavesTheFileAlone)
{
    const std::string text = "ALL: 10.0.0.1\n";
    WriteFile(kDeny, text, 0600);
    struct stat before;
    ASSERT_EQ(stat(kDeny, &before), 0);
    List del({"10.0.0.9"});
    EXPECT_EQ(ConnSecurityDenyIPDelete(del.p), 0);
    struct stat after;
    ASSERT_EQ(stat(kDeny, &after), 0);
    // The same inode shows that no rename took place when nothing was dropped.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(ReadFile(kDeny), text);
    EXPECT_FALSE(FileExists(kDenyTmp));
    List none({});
    EXPECT_EQ(ConnSecurityDenyIPDelete(none.p), 0);
}

TEST(DenyIPDelete, FailuresLeaveNoTemporary)
{
    List del({"10.0.0.1"});
    SLIBErrorSet(0);
    EXPECT_EQ(ConnSecurityDenyIPDelete(nullptr), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x0D00);
    EXPECT_STREQ(SLIBErrorGetFile(), "ftputil_conn_security_deny_ip_delete");

    vakotest::SyslogClear();
    // With the file missing, RewriteDeny fails, and the caller logs that failure.
    EXPECT_EQ(ConnSecurityDenyIPDelete(del.p), -1); // missing
    EXPECT_EQ(SLIBErrorGet(), 0x0900);
    EXPECT_STREQ(SLIBErrorGetFile(), "ftputil_conn_security_deny_ip_delete");
    EXPECT_TRUE(vakotest::SyslogMatches("ftputil_conn_security_deny_ip_delete:{L} NetBackupIModifyConf(&pshHashDel) "
                                        "failed"));

    // The fixed temporary is created before reading fails, and it must not remain.
    vakotest::MakeDirs(kDeny); // opens, but cannot be read
    EXPECT_EQ(ConnSecurityDenyIPDelete(del.p), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x0A00);
    EXPECT_TRUE(vakotest::IsDirectory(kDeny));
    EXPECT_FALSE(FileExists(kDenyTmp));
}

} // namespace
