#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "migrate.h"
#include "slib/conf_read.h"
#include "slib/conf_write.h"
#include "slib/error.h"
#include "slib/szlist.h"
#include "vako/autoblock.h"
#include "vako/ftp_list.h"
#include "vako/user_op.h"
#include "vakotest/accounts.h"
#include "vakotest/autoblock.h"
#include "vakotest/digest.h"
#include "vakotest/files.h"
#include "vakotest/logs.h"
#include "vakotest/newfault.h"
#include "vakotest/paths.h"

namespace {

using vakotest::FileExists;
using vakotest::ReadFile;
using vakotest::SyslogCount;
using vakotest::SyslogMatches;
using vakotest::WriteFile;

using vakotest::kAutoBlockList;
using vakotest::kHostsDeny;
using vakotest::kInfoFile;
using vakotest::kSmbConf;
using vakotest::kSqueezeErrmsgSys;
using vakotest::kSqueezeErrmsgTxt;
using vakotest::kSystemErrmsgSys;
using vakotest::kSystemErrmsgTxt;
using vakotest::LinkTarget;

constexpr const char *kSmbConfTmp = "/usr/vako/etc/smb.conf.tmp";

// No message of the updater's own.
bool NoUpdaterMessage() { return SyslogCount("updater{*}") == 0; }

// ---- "ftp write only" ----

// A line longer than any line buffer: kept whole.
const std::string kLongLine = "\tcomment=" + std::string(5000, 'c') + "\n";

// Every kind of line that holds the words: only option lines whose key they
// are, and comment lines, change.  The last line has no line end.
const std::string kSmbBefore = "[global]\n"
                               "\tworkgroup=WORKGROUP\n"
                               "[ftp write only]\n"
                               "\tpath=/volume1/ftp write only\n"
                               "\tcomment=\"ftp write only = yes\"\n"
                               "\tftp write only=yes\n"
                               "[b]\n"
                               "\tpath=/volume1/b\n"
                               "\tftp write only = no\n"
                               "# ftp write only = yes\n"
                               "; ftp write only=yes\n"
                               "# no ftp write only here\n"
                               "[c]\n" +
                               kLongLine +
                               "\tftp write only=Yes\n"
                               "  ftp write only = \"yes\"  \n"
                               "\tftp write only=yes";
const std::string kDisabled = "\tftp disable list=yes\n\tftp disable modify=yes\n\tftp disable download=yes\n";
const std::string kSmbAfter = "[global]\n"
                              "\tworkgroup=WORKGROUP\n"
                              "[ftp write only]\n"
                              "\tpath=/volume1/ftp write only\n"
                              "\tcomment=\"ftp write only = yes\"\n" +
                              kDisabled +
                              "[b]\n"
                              "\tpath=/volume1/b\n" +
                              kDisabled + kDisabled + "[c]\n" + kLongLine + kDisabled + kDisabled;

TEST(ConvertFTPWriteOnlyFlag, OnlyOptionLinesOfTheOldKeyChange)
{
    WriteFile(kSmbConf, kSmbBefore, 0640);
    ASSERT_EQ(chown(kSmbConf, 12, 34), 0);
    vakotest::SyslogClear();

    EXPECT_EQ(ConvertFTPWriteOnlyFlag(), 0);
    EXPECT_EQ(ReadFile(kSmbConf), kSmbAfter);
    EXPECT_EQ(vakotest::FileMode(kSmbConf), 0640u);
    EXPECT_EQ(vakotest::FileUid(kSmbConf), 12u);
    EXPECT_EQ(vakotest::FileGid(kSmbConf), 34u);
    EXPECT_FALSE(FileExists(kSmbConfTmp));
    EXPECT_TRUE(NoUpdaterMessage());
}

// How each failure shows, and that smb.conf stays as it was.
struct SmbFailure {
    const char *name;
    void (*arrange)();
    const char *message;
};
void PrintTo(const SmbFailure &c, std::ostream *os) { *os << c.name; }

// A file system too small for a second copy of smb.conf.
void SmallFileSystem()
{
    ASSERT_EQ(mount("tmpfs", "/usr/vako/etc", "tmpfs", 0, "size=64k"), 0);
    WriteFile(kSmbConf, kSmbBefore + "\n" + std::string(40000, '#') + "\n");
}

const SmbFailure kSmbFailures[] = {
    {"Missing", [] {}, "updater ({L}) Failed to open /usr/vako/etc/smb.conf (No such file or directory)"},
    {"Unreadable", [] { vakotest::MakeDirs(kSmbConf); },
     "updater ({L}) Failed to read /usr/vako/etc/smb.conf (Is a directory)"},
    {"TemporaryNotCreatable",
     [] {
         WriteFile(kSmbConf, kSmbBefore);
         vakotest::MakeDirs(std::string(kSmbConfTmp) + "/sub");
     },
     "updater ({L}) Failed to open /usr/vako/etc/smb.conf.tmp (Is a directory)"},
    {"DiskFull", SmallFileSystem, "updater ({L}) Failed to write /usr/vako/etc/smb.conf.tmp (No space left on device)"},
    {"NotReplaceable",
     [] {
         // A mount point cannot be renamed over.
         WriteFile(kSmbConf, kSmbBefore);
         ASSERT_EQ(mount(kSmbConf, kSmbConf, nullptr, MS_BIND, nullptr), 0);
     },
     "updater ({L}) Failed to replace /usr/vako/etc/smb.conf (Device or resource busy)"},
};

class SmbConfFailure : public testing::TestWithParam<SmbFailure> {};

TEST_P(SmbConfFailure, KeepsTheOldFile)
{
    vakotest::MakeDirs("/usr/vako/etc");
    GetParam().arrange();
    ASSERT_FALSE(HasFatalFailure());
    bool fFile = FileExists(kSmbConf) && !vakotest::IsDirectory(kSmbConf);
    std::string before = fFile ? ReadFile(kSmbConf) : "";
    vakotest::SyslogClear();

    EXPECT_EQ(ConvertFTPWriteOnlyFlag(), -1);
    EXPECT_TRUE(SyslogMatches(GetParam().message)) << testing::PrintToString(vakotest::SyslogTexts());
    EXPECT_EQ(SyslogCount("updater{*}"), 1);
    if (fFile) {
        EXPECT_EQ(ReadFile(kSmbConf), before);
    }
    EXPECT_TRUE(!FileExists(kSmbConfTmp) || vakotest::IsDirectory(kSmbConfTmp));
}

INSTANTIATE_TEST_SUITE_P(Each, SmbConfFailure, testing::ValuesIn(kSmbFailures),
                         [](const testing::TestParamInfo<SmbFailure> &p) { return std::string(p.param.name); });

// ---- FTP deny list into the auto-block list ----

std::string Rec(uint32_t time, const char *ip) { return vakotest::AutoBlockRecord(time, ip); }

uint32_t Now() { return static_cast<uint32_t>(time(nullptr)); }

const std::string kDenyBefore = "# deny list\n"
                                "in.ftpd: 10.0.0.9\n"
                                "ALL: 192.168.1.20\n"
                                "sshd: 10.0.0.2 : deny\n"
                                "in.ftpd: 10.0.0.0/8\n"
                                "in.ftpd: ALL\n";
const std::string kDenyAfter = "# deny list\n"
                               "in.ftpd: 10.0.0.0/8\n"
                               "in.ftpd: ALL\n";
// Byte order of the addresses.
const char *const kMoved[] = {"10.0.0.2", "10.0.0.9", "192.168.1.20"};

std::string Info(const char *autoDeny, int attempts, int days)
{
    std::string text = "hostname=\"nas\"\n";
    if (autoDeny)
        text += std::string("ftpipautodeny=\"") + autoDeny + "\"\n";
    return text + "autoblock_attempts=\"" + std::to_string(attempts) +
           "\"\n"
           "autoblock_attempt_min=\"10\"\n"
           "autoblock_expriedday=\"" +
           std::to_string(days) +
           "\"\n"
           "autoblock_notify=\"no\"\n";
}

class FTPBlockIP : public testing::Test {
protected:
    void SetUp() override
    {
        WriteFile(kHostsDeny, kDenyBefore);
        old_ = Now() - 100;
        WriteFile(kAutoBlockList, Rec(old_, "172.16.0.1"), 0666);
        vakotest::SyslogClear();
    }
    // The list after a move at t0..t1: the old record, then the moved ones.
    void ExpectMoved(uint32_t t0, uint32_t t1)
    {
        std::string list = ReadFile(kAutoBlockList);
        std::string expected = Rec(old_, "172.16.0.1");
        for (size_t i = 0; i < std::size(kMoved); i++) {
            uint32_t t = vakotest::AutoBlockTime(list, i + 1);
            EXPECT_GE(t, t0);
            EXPECT_LE(t, t1);
            expected += Rec(t, kMoved[i]);
        }
        EXPECT_EQ(list, expected);
    }
    uint32_t old_ = 0;
};

// The old automatic FTP block (ftpipautodeny "yes" in any letter case)
// becomes the auto-block settings, of which only those that differ are
// rewritten; the key goes in every case.
struct AutoDenyCase {
    const char *autoDeny;
    int attempts, days;
};

TEST_F(FTPBlockIP, AddressesMoveAndTheSettingsFollowTheOldAutomaticBlock)
{
    const AutoDenyCase cases[] = {{"yes", 5, 0}, {"YES", 5, 0}, {"no", 3, 7}, {nullptr, 3, 7}};
    for (const AutoDenyCase &c : cases) {
        SCOPED_TRACE(c.autoDeny ? c.autoDeny : "absent");
        SetUp();
        WriteFile(kInfoFile, Info(c.autoDeny, 3, 7));
        uint32_t t0 = Now();
        EXPECT_EQ(AutoBlockConvertFTPBlockIP(), 0);
        uint32_t t1 = Now();

        ExpectMoved(t0, t1);
        EXPECT_EQ(ReadFile(kHostsDeny), kDenyAfter);
        EXPECT_EQ(ReadFile(kInfoFile), Info(nullptr, c.attempts, c.days));
        EXPECT_TRUE(NoUpdaterMessage());
    }
}

TEST_F(FTPBlockIP, NoAddressToMoveChangesNothing)
{
    for (const std::string deny : {"", "# nothing\nin.ftpd: ALL\nALL: 10.0.0.0/8\n"}) {
        SCOPED_TRACE(deny);
        WriteFile(kHostsDeny, deny);
        WriteFile(kInfoFile, Info("yes", 3, 7));
        EXPECT_EQ(AutoBlockConvertFTPBlockIP(), 0);
        EXPECT_EQ(ReadFile(kHostsDeny), deny);
        EXPECT_EQ(ReadFile(kInfoFile), Info("yes", 3, 7));
        EXPECT_EQ(ReadFile(kAutoBlockList), Rec(old_, "172.16.0.1"));
        EXPECT_TRUE(NoUpdaterMessage());
    }
}

TEST_F(FTPBlockIP, AddressesThatCannotBeBlockedStayDenied)
{
    WriteFile(kInfoFile, Info("yes", 3, 7));
    // A list that cannot be mapped: every add fails.
    ASSERT_EQ(mount("/sys/kernel/uevent_seqnum", kAutoBlockList, nullptr, MS_BIND, nullptr), 0);

    EXPECT_EQ(AutoBlockConvertFTPBlockIP(), 0);
    EXPECT_EQ(ReadFile(kHostsDeny), kDenyBefore);
    for (const char *ip : kMoved)
        EXPECT_TRUE(
            SyslogMatches(std::string("updater:{L} VAKOAutoBlockIPAdd() failed!! szIP=[") + ip + "], vakoerr=[0x3D00]"))
            << ip;
    EXPECT_EQ(SyslogCount("updater{*}"), 3);
}

TEST_F(FTPBlockIP, UnreadableOrUnprunableDenyListFails)
{
    WriteFile(kInfoFile, Info("yes", 3, 7));
    vakotest::RemoveFile(kHostsDeny);
    EXPECT_EQ(AutoBlockConvertFTPBlockIP(), -1);
    EXPECT_TRUE(SyslogMatches("updater:{L} Failed to get FTP blocked ip list."));
    EXPECT_EQ(ReadFile(kInfoFile), Info("yes", 3, 7));
    EXPECT_EQ(ReadFile(kAutoBlockList), Rec(old_, "172.16.0.1"));

    // Moved, but the deny list cannot be rewritten.
    WriteFile(kHostsDeny, kDenyBefore);
    vakotest::MakeDirs("/etc/hosts.deny.tmp/sub");
    vakotest::SyslogClear();
    uint32_t t0 = Now();
    EXPECT_EQ(AutoBlockConvertFTPBlockIP(), -1);
    uint32_t t1 = Now();
    EXPECT_TRUE(SyslogMatches("updater:{L} Failed to delete FTP blocked hosts. vakoerr=[0x0900]"));
    ExpectMoved(t0, t1);
    EXPECT_EQ(ReadFile(kHostsDeny), kDenyBefore);
}

// ---- the deny list moved whole: the bytes of the move address by address ----

// The move as the old builds made it, one add (one rewrite of the list) per
// address: what the step must leave, byte for byte.
int MoveOneByOne()
{
    PSLIBSZLIST list = PslSLIBSzListAlloc(1024);
    SLIBSzListSort(list, SLIB_SZLIST_SORT);
    int count = ConnSecurityDenyIPEnum(&list);
    if (count <= 0) {
        SLIBSzListFree(list);
        return count;
    }
    if (SLIBFileCheckKeyValue(kInfoFile, "ftpipautodeny", "yes", 0) != 0) {
        VAKOAUTOBLOCKCONF conf = {.attempts = 5, .attemptMin = 10, .expireDays = 0, .notify = 0};
        if (VAKOAutoBlockConfSet(&conf) < 0)
            syslog(LOG_ERR, "%s:%d Failed to set autoblock config.", "updater", __LINE__);
    }
    (void)SLIBFileRemoveKey(kInfoFile, "ftpipautodeny");
    bool all = true;
    for (int i = 0; i < list->nItem; i++) {
        const char *ip = SLIBSzListGet(list, i);
        if (VAKOAutoBlockIPAdd(ip) < 0) {
            syslog(LOG_ERR, "%s:%d VAKOAutoBlockIPAdd() failed!! szIP=[%s], vakoerr=[0x%04X]", "updater", __LINE__, ip,
                   SLIBErrorGet());
            all = false;
        }
    }
    int r = 0;
    if (all && ConnSecurityDenyIPDelete(list) < 0) {
        syslog(LOG_ERR, "%s:%d Failed to delete FTP blocked hosts. vakoerr=[0x%04X]", "updater", __LINE__,
               SLIBErrorGet());
        r = -1;
    }
    SLIBSzListFree(list);
    return r;
}

constexpr time_t kMoveTime = 1700000000; // Tue Nov 14 22:13:20 2023 UTC
constexpr uint32_t kDay = 86400;

// A few hundred deny lines, out of order: duplicates (the same text, and
// the same address written in octal), addresses the list holds already,
// lines that name no address, and with `invalid` two that pass for
// addresses in the deny list but not for the auto-block list, midway.
std::string ManyDenyLines(bool invalid)
{
    std::string t = "# the FTP deny list\n\nin.ftpd: ALL\nin.ftpd: 10.0.0.0/8\nno colon on this line\n";
    for (int i = 0; i < 300; i++) {
        const std::string tail = "." + std::to_string((i * 37) % 250 + 1) + "." + std::to_string(i % 5 + 1);
        t += "in.ftpd: 10." + std::to_string(i / 100) + tail + "\n";
        if (i % 10 == 3)
            t += "sshd: 10." + std::to_string(i / 100) + tail + " : deny\n";
        if (i % 25 == 7)
            t += "ALL: 01" + std::to_string(i / 100) + tail + "\n"; // octal: the same address
        if (i % 30 == 11)
            t += "in.ftpd: 172.16.0." + std::to_string(i / 30 + 1) + "\n";
        if (invalid && i == 150)
            t += "in.ftpd: 10. 7.7.7\nin.ftpd: 10.7.7.+7\n";
    }
    return t;
}

// The list before: live records (some older than two days), a hole of
// each kind, one address the deny list does not name.
std::string ListBefore()
{
    const uint32_t now = static_cast<uint32_t>(kMoveTime);
    std::string l;
    for (uint32_t j = 1; j <= 12; j++)
        l += Rec(now - j * kDay / 2, ("172.16.0." + std::to_string(j)).c_str());
    l += Rec(0, "172.16.0.99") + Rec(now - 5, "0.0.0.0") + Rec(now - 10, "192.168.5.5");
    return l;
}

// The list as lines "time address", the same text on every processor.
std::string ListText(const std::string &list)
{
    std::string t;
    for (size_t at = 0; at + 8 <= list.size(); at += 8) {
        uint32_t time;
        struct in_addr in;
        memcpy(&time, list.data() + at, 4);
        memcpy(&in.s_addr, list.data() + at + 4, 4);
        t += std::to_string(time) + " " + inet_ntoa(in) + "\n";
    }
    return t;
}

struct MoveOutcome {
    int result = 0;
    std::string list, deny, info, events, logged;
    bool operator==(const MoveOutcome &) const = default;
    // What a digest is taken of: the list as text, the rest as bytes.
    std::string Portable() const
    {
        return std::to_string(result) + "\n" + ListText(list) + deny + info + events + logged;
    }
};

struct MoveCase {
    const char *name;
    const char *autoDeny;
    int expireDays;
    bool invalid;
    const char *digest; // of the outcome, as the move address by address left it
};
void PrintTo(const MoveCase &c, std::ostream *os) { *os << c.name; }

const MoveCase kMoveCases[] = {
    // The old automatic block: the settings change, the key goes; an
    // address that cannot be added keeps every deny line.
    {"AnAddFailsMidway", "yes", 7, true, "087621524766ea84"},
    // The settings stay; records older than two days go with the first add.
    {"EveryAddressMoves", nullptr, 2, false, "acfd5c568fc527d2"},
};

class FTPBlockIPWhole : public testing::TestWithParam<MoveCase> {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC0", 1);
        tzset();
        unsetenv("USERNAME"); // as the updater runs: records name the effective uid's account
        vakotest::AccountFiles accounts = vakotest::MadeUpAccounts(3, 1024);
        vakotest::AccountLines root = vakotest::MadeUpAccount("root", 0);
        accounts.passwd = root.passwd + "\n" + accounts.passwd;
        accounts.shadow = root.shadow + "\n" + accounts.shadow;
        accounts.smbpasswd = root.smb + "\n" + accounts.smbpasswd;
        vakotest::WriteAccountFiles(accounts);
        WriteFile("/etc/vakolog.conf", "syslogfile=\"/var/log/vakosys.log\"\nsyslogfilesize_MAX=\"1048576\"\n");
        // The user caches are there before either move, as an update finds them.
        PVAKOUSER user = nullptr;
        ASSERT_EQ(VAKOUserGetByUID(0, &user), 0);
        VAKOUserFree(user);
    }
    static MoveOutcome Run(const MoveCase &c, const std::function<int()> &move)
    {
        WriteFile(kHostsDeny, ManyDenyLines(c.invalid));
        WriteFile(kInfoFile, Info(c.autoDeny, 3, c.expireDays));
        WriteFile(kAutoBlockList, ListBefore(), 0644);
        vakotest::RemoveFile("/var/log/vakosys.log");
        vakotest::SyslogClear();
        MoveOutcome o;
        {
            vakotest::FixedTime clock(kMoveTime);
            o.result = move();
        }
        o.list = ReadFile(kAutoBlockList);
        o.deny = ReadFile(kHostsDeny);
        o.info = ReadFile(kInfoFile);
        o.events = ReadFile("/var/log/vakosys.log");
        o.logged = vakotest::SyslogWithoutLines();
        return o;
    }
};

TEST_P(FTPBlockIPWhole, TheListAndTheEventsAreThoseOfTheMoveAddressByAddress)
{
    const MoveCase &c = GetParam();
    const MoveOutcome reference = Run(c, MoveOneByOne);
    const MoveOutcome moved = Run(c, AutoBlockConvertFTPBlockIP);
    EXPECT_EQ(moved.result, reference.result);
    EXPECT_EQ(ListText(moved.list), ListText(reference.list));
    EXPECT_EQ(moved.list, reference.list);
    EXPECT_EQ(moved.deny, reference.deny);
    EXPECT_EQ(moved.info, reference.info);
    EXPECT_EQ(moved.events, reference.events);
    EXPECT_EQ(moved.logged, reference.logged);
    // The digest of what the move address by address left, taken once.
    EXPECT_EQ(vakotest::DigestText(moved.Portable()), c.digest);
    // The fixture shows what it is for.
    EXPECT_GT(std::count(moved.events.begin(), moved.events.end(), '\0'), 0);
    EXPECT_EQ(moved.deny == ManyDenyLines(c.invalid), c.invalid);
}

INSTANTIATE_TEST_SUITE_P(Each, FTPBlockIPWhole, testing::ValuesIn(kMoveCases),
                         [](const testing::TestParamInfo<MoveCase> &p) { return std::string(p.param.name); });

// ---- message files of the media server ----

class ErrmsgLinks : public testing::Test {
protected:
    void SetUp() override
    {
        WriteFile(kSystemErrmsgSys, "system sys\n");
        WriteFile(kSystemErrmsgTxt, "system txt\n");
        vakotest::MakeDirs("/var/packages/SqueezeCenter/target/MySQL");
        vakotest::SyslogClear();
    }
    static bool IsLink(const char *path)
    {
        struct stat st;
        return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
    }
};

TEST_F(ErrmsgLinks, CopiesBecomeLinksToTheSystemCopies)
{
    WriteFile(kSqueezeErrmsgSys, "package sys\n");
    WriteFile(kSqueezeErrmsgTxt, "package txt\n");
    EXPECT_EQ(UPDTLinkSqueezeCenterErrmsg(), 0);
    EXPECT_EQ(LinkTarget(kSqueezeErrmsgSys), kSystemErrmsgSys);
    EXPECT_EQ(LinkTarget(kSqueezeErrmsgTxt), kSystemErrmsgTxt);
    EXPECT_EQ(vakotest::ListDir("/var/packages/SqueezeCenter/target/MySQL"),
              (std::vector<std::string>{"errmsg.sys", "errmsg.txt"}));
    EXPECT_TRUE(NoUpdaterMessage());
}

TEST_F(ErrmsgLinks, MissingFilesAndLinksAreLeftAlone)
{
    ASSERT_EQ(symlink("/elsewhere/errmsg.txt", kSqueezeErrmsgTxt), 0);
    EXPECT_EQ(UPDTLinkSqueezeCenterErrmsg(), 0);
    EXPECT_FALSE(IsLink(kSqueezeErrmsgSys));
    EXPECT_FALSE(FileExists(kSqueezeErrmsgSys));
    EXPECT_EQ(LinkTarget(kSqueezeErrmsgTxt), "/elsewhere/errmsg.txt");
    EXPECT_TRUE(NoUpdaterMessage());
}

TEST_F(ErrmsgLinks, ACopyThatCannotBeReplacedStays)
{
    // No link can be made beside errmsg.sys; errmsg.txt is a directory.
    WriteFile(kSqueezeErrmsgSys, "package sys\n");
    vakotest::MakeDirs(std::string(kSqueezeErrmsgSys) + ".tmp/sub");
    vakotest::MakeDirs(std::string(kSqueezeErrmsgTxt) + "/sub");

    EXPECT_EQ(UPDTLinkSqueezeCenterErrmsg(), -1);
    EXPECT_EQ(ReadFile(kSqueezeErrmsgSys), "package sys\n");
    EXPECT_TRUE(vakotest::IsDirectory(std::string(kSqueezeErrmsgTxt) + "/sub"));
    EXPECT_FALSE(FileExists(std::string(kSqueezeErrmsgTxt) + ".tmp"));
    EXPECT_TRUE(SyslogMatches("updater({L}) Failed to link errmsg.sys in Squeeze Center from system."));
    EXPECT_TRUE(SyslogMatches("updater({L}) Failed to remove errmsg.txt in Squeeze Center."));
    EXPECT_EQ(SyslogCount("updater{*}"), 2);
}

// ---- eventtest ----

TEST(RemoveEventTest, EveryLineOfTheKeyGoes)
{
    WriteFile(kInfoFile, "eventtest=\"yes\"\nhostname=\"nas\"\neventtest=\"no\"\neventtest_x=\"1\"\n");
    vakotest::SyslogClear();
    EXPECT_EQ(UPDTRemoveEventTest(), 0);
    EXPECT_EQ(ReadFile(kInfoFile), "hostname=\"nas\"\neventtest_x=\"1\"\n");
    EXPECT_TRUE(NoUpdaterMessage());
}

TEST(RemoveEventTest, AnAbsentKeyIsLogged)
{
    WriteFile(kInfoFile, "hostname=\"nas\"\n");
    vakotest::SyslogClear();
    EXPECT_EQ(UPDTRemoveEventTest(), -1);
    EXPECT_EQ(ReadFile(kInfoFile), "hostname=\"nas\"\n");
    EXPECT_TRUE(SyslogMatches("updater:{L} Fail to remove key [eventtest] from /etc/vakoinfo.conf, vakoerr=[0x2000]"));
}

// ---- the four steps in the configuration update ----

TEST(ServiceSteps, RunByTheirFlagsAndTheirFailuresAreOnlyLogged)
{
    WriteFile("/etc/crontab", "");
    vakotest::MakeDirs("/usr/vako/etc/rc.d");
    WriteFile(kInfoFile, "hostname=\"nas\"\n");
    WriteFile(kHostsDeny, kDenyBefore);
    WriteFile(kSqueezeErrmsgSys, "package sys\n");
    vakotest::SyslogClear();

    // Flags clear: none runs.
    EXPECT_EQ(UPDTUpdateConfig(), 0);
    EXPECT_EQ(ReadFile(kHostsDeny), kDenyBefore);
    EXPECT_FALSE(LinkTarget(kSqueezeErrmsgSys) == kSystemErrmsgSys);
    EXPECT_TRUE(NoUpdaterMessage());

    // smb.conf missing, eventtest absent: both logged, the rest done.
    gfConvertFTPWriteOnly = gfConvertFTPBlockIP = gfLinkSqueezeCenterErrmsg = gfRemoveEventTest = 1;
    EXPECT_EQ(UPDTUpdateConfig(), 0);
    EXPECT_TRUE(SyslogMatches("updater ({L}) Failed to convert FTP write only flag"));
    EXPECT_TRUE(SyslogMatches("updater:{L} Fail to remove key [eventtest] from /etc/vakoinfo.conf, vakoerr=[0x2000]"));
    EXPECT_EQ(ReadFile(kHostsDeny), kDenyAfter);
    EXPECT_EQ(LinkTarget(kSqueezeErrmsgSys), kSystemErrmsgSys);

    // The deny list gone: the step's own line follows the reason.
    vakotest::RemoveFile(kHostsDeny);
    vakotest::SyslogClear();
    EXPECT_EQ(UPDTUpdateConfig(), 0);
    EXPECT_TRUE(SyslogMatches("updater:{L} AutoBlockConvertFTPBlockIP() failed!!"));
}

} // namespace
