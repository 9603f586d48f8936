/*
 * Exercises the auto-block interface: adding addresses to the deny list one at a time or as a
 * batch, expiry and holes in that list, the list's mode and owner, refusing planted files and
 * lists locked by others, the mapped walk with its operations and bad requests, and reading and
 * writing the settings with the signal to the FTP daemon. Before each test, the AutoBlock fixture
 * sets the host name and writes the settings, the defaults file and the mail template. Rec builds
 * the 8-byte records and Entries decodes them. The walk tests share kWalkFile and the globals that
 * Count fills, so each test resets those globals before it calls the walk.
 */
#include "vako/autoblock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "slib/error.h"
#include "slib/str.h"
#include "slib/szlist.h"
#include "vakotest/eventlog.h"
#include "vakotest/flockhold.h"
#include "vakotest/lockhold.h"
#include "vakotest/newfault.h"
#include "vakotest/planted.h"
#include "vakotest/sleeps.h"
#include "vakotest/smtp.h"
#include "vakotest/testkit.h"

using vakotest::ReadFile;
using vakotest::WriteFile;
namespace smtp = vakotest::smtp;

namespace {

// The deny list under test, the settings file that Settings rewrites and VAKOAutoBlockConfGet
// reads, and the mail template that SetUp writes.
constexpr const char *kList = "/etc/vakoIPs.deny";
constexpr const char *kInfo = "/etc/vakoinfo.conf";
constexpr const char *kTemplate = "/usr/vako/vakoman/webman/texts/enu/mails";
// Expiry days times this give seconds. With 2 days (172800 s), a record at now - 3 * kDay has
// expired and one at now - kDay has not.
constexpr uint32_t kDay = 86400;

// inet_aton also takes octal parts ("012" is 10) and returns the address in network byte order. A
// parse failure fails the test without stopping it.
uint32_t Addr(const char *ip)
{
    struct in_addr in;
    EXPECT_NE(inet_aton(ip, &in), 0) << ip;
    return in.s_addr;
}

// One record: the time in this processor's own byte order, the address
// as inet_aton stores it.
std::string Rec(uint32_t time, uint32_t addr)
{
    // The bytes are laid out exactly as the library stores them, so a list written from these
    // strings compares byte for byte with the one the library writes.
    std::string r(8, '\0');
    memcpy(r.data(), &time, 4);
    memcpy(r.data() + 4, &addr, 4);
    return r;
}
std::string Rec(uint32_t time, const char *ip) { return Rec(time, Addr(ip)); }

// Decoded record with a defaulted ==, so failed comparisons print times and dotted text instead of
// raw bytes.
struct Entry {
    uint32_t time;
    std::string ip;
    bool operator==(const Entry &) const = default;
};

// Only whole 8-byte records are decoded, and a shorter tail is ignored: 29 bytes give 3 entries.
// inet_ntoa's text is copied into the std::string as each entry is built.
std::vector<Entry> Entries(const std::string &b)
{
    std::vector<Entry> v;
    for (size_t at = 0; at + 8 <= b.size(); at += 8) {
        uint32_t t, a;
        memcpy(&t, b.data() + at, 4);
        memcpy(&a, b.data() + at + 4, 4);
        struct in_addr in;
        in.s_addr = a;
        v.push_back({t, inet_ntoa(in)});
    }
    return v;
}

// Cut to 32 bits, like the time word of a record.
uint32_t Now() { return static_cast<uint32_t>(time(nullptr)); }

// Files in /etc named after the list or the settings file plus a dot. Each test expects none to be
// left behind after a call.
std::vector<std::string> EtcTemps()
{
    std::vector<std::string> v;
    for (const std::string &n : vakotest::ListDir("/etc"))
        if (n.starts_with("vakoIPs.deny.") || n.starts_with("vakoinfo.conf."))
            v.push_back(n);
    return v;
}

// SetUp's defaults are 10 attempts, 5 minutes, no expiry (0 days) and no mail. A test that needs
// other values calls Settings again.
class AutoBlock : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("USERNAME", "u", 1);
        ASSERT_EQ(sethostname("nas1", 4), 0);
        Settings(10, 5, 0, "no");
        WriteFile("/etc.defaults/vakoinfo.conf", "mailfrom=\"Harbox Inc\"\n");
        // The mail test expects a body of "… : 10 in 5", so the attempts and minutes placeholders
        // are filled from the settings.
        WriteFile(kTemplate, "[AutoBlockAdd]\nSubject: Blocked %CLIENT_IP%\n"
                             "%CLIENT_IP% at %AUTOBLOCK_TIME%: %AUTOBLOCK_ATTEMPTS% in %AUTOBLOCK_ATTEMPT_MIN%\n");
    }
    // Rewrites the whole settings file each time, so keys from an earlier call never survive. The
    // key name autoblock_expriedday is the one SettingsAreRead shows the library reading.
    static void Settings(int attempts, int minutes, int days, const char *notify)
    {
        WriteFile(kInfo, "eventsmtp=\"127.0.0.1\"\neventmail1=\"admin@example.com\"\nautoblock_attempts=\"" +
                             std::to_string(attempts) + "\"\nautoblock_attempt_min=\"" + std::to_string(minutes) +
                             "\"\nautoblock_expriedday=\"" + std::to_string(days) + "\"\nautoblock_notify=\"" + notify +
                             "\"\n");
    }
};

// ctime_r writes at most 26 characters ending in a newline, so 64 bytes is enough. The trim
// removes the newline so the text matches the time in the event and the mail.
std::string CtimeText(uint32_t t)
{
    time_t tt = t;
    char buf[64];
    ctime_r(&tt, buf);
    SLIBStrTrimSpace(buf, nullptr);
    return buf;
}

// Many adds at once leave what the same adds one after the other leave on
// that second: the list, the events, each address's code.
struct ManyAddsCase {
    const char *name;
    std::vector<const char *> ips;
};
// Makes gtest print only the case's name, not its address list.
void PrintTo(const ManyAddsCase &c, std::ostream *os) { *os << c.name; }

// The other cases: the zero address first, one address twice, two texts that are no address (one
// with an octet over 255), and an empty batch.
const ManyAddsCase kManyAdds[] = {
    // An octal spelling of an address added before, a listed one, no
    // address, the zero address midway (a hole the next add drops) and last.
    {"Mixed", {"10.0.0.3", "0.0.0.0", "10.0.0.1", "012.0.0.3", "nope", "10.0.0.4", "300.1.1.1", "0.0.0.0"}},
    {"ZeroFirst", {"0.0.0.0", "10.0.0.9"}},
    {"ListedTwice", {"10.0.0.2", "10.0.0.2"}},
    {"NoAddress", {"nope", "10.0.0.256"}},
    {"None", {}},
};

class AutoBlockMany : public AutoBlock, public testing::WithParamInterface<ManyAddsCase> {
protected:
    // The list's bytes, the log text, one code per address (0 on success, else SLIBErrorGet), and
    // the number of successful adds.
    struct Outcome {
        std::string list, events;
        std::vector<int> codes;
        int result = 0;
    };
    static Outcome Run(const std::vector<const char *> &ips, bool together)
    {
        const uint32_t now = 1700000000;
        Settings(10, 5, 2, "no");
        WriteFile(kList,
                  Rec(now - 3 * kDay, "10.0.0.7") + Rec(0, "10.0.0.8") + Rec(now - 9, "10.0.0.1") +
                      Rec(now - 8, uint32_t{0}) + Rec(now - 7, "10.0.0.2"),
                  0644);
        // Only this run's event lines end up in events.
        vakotest::RemoveFile("/var/log/vakosys.log");
        Outcome o;
        // Both runs see the same now, so the times written into the two lists agree byte for byte.
        vakotest::FixedTime clock(now);
        if (together) {
            // The batch path. Codes start at -1, so an entry the call never sets shows up as a
            // mismatch. The call's return value is compared with the count of successes from the
            // other path.
            PSLIBSZLIST l = PslSLIBSzListAlloc(512);
            for (const char *ip : ips)
                SLIBSzListPush(&l, ip);
            o.codes.assign(ips.size(), -1);
            o.result = VAKOAutoBlockIPAddList(l, o.codes.data());
            SLIBSzListFree(l);
        } else {
            // The one-at-a-time path. ok adds 1 to result for each success.
            for (const char *ip : ips) {
                bool ok = VAKOAutoBlockIPAdd(ip) == 0;
                o.codes.push_back(ok ? 0 : SLIBErrorGet());
                o.result += ok;
            }
        }
        o.list = ReadFile(kList);
        // When no add logs an event the file may not exist; that counts as empty text.
        o.events = vakotest::FileExists("/var/log/vakosys.log") ? ReadFile("/var/log/vakosys.log") : "";
        return o;
    }
};

TEST_P(AutoBlockMany, LeaveWhatTheAddsOneByOneLeave)
{
    const std::vector<const char *> &ips = GetParam().ips;
    const Outcome one = Run(ips, false), all = Run(ips, true);
    // Decoded entries are compared first for a readable diff, then the raw bytes.
    EXPECT_EQ(Entries(all.list), Entries(one.list));
    EXPECT_EQ(all.list, one.list);
    EXPECT_EQ(all.events, one.events);
    EXPECT_EQ(all.codes, one.codes);
    EXPECT_EQ(all.result, one.result);
    EXPECT_TRUE(EtcTemps().empty());
}

// Names each instance after its case, such as Each/AutoBlockMany.Mixed.
INSTANTIATE_TEST_SUITE_P(Each, AutoBlockMany, testing::ValuesIn(kManyAdds),
                         [](const testing::TestParamInfo<ManyAddsCase> &p) { return std::string(p.param.name); });

TEST_F(AutoBlock, FirstAddressIsListedLoggedAndMailed)
{
    Settings(10, 5, 0, "yes");
    // t0 and t1 bracket the call, so the stored time must lie between them.
    uint32_t t0 = Now();
    ASSERT_EQ(VAKOAutoBlockIPAdd("203.0.113.5"), 0);
    uint32_t t1 = Now();
    // Mail goes out after the call returns, so this waits before checking what was sent.
    smtp::WaitForSenders();
    std::string b = ReadFile(kList);
    ASSERT_EQ(b.size(), 8u);
    std::vector<Entry> e = Entries(b);
    EXPECT_GE(e[0].time, t0);
    EXPECT_LE(e[0].time, t1);
    EXPECT_EQ(b, Rec(e[0].time, "203.0.113.5"));
    // A new list is made 0644 and owned by uid 0.
    EXPECT_EQ(vakotest::FileMode(kList), 0644u);
    EXPECT_EQ(vakotest::FileUid(kList), 0u);
    EXPECT_TRUE(EtcTemps().empty());

    std::vector<evtest::Rec> events = evtest::Live(ReadFile("/var/log/vakosys.log"));
    ASSERT_EQ(events.size(), 1u);
    // One event for a first-time address: the address, the stored time as ctime text, and two
    // single-space strings.
    EXPECT_EQ(events[0].level, 2);
    EXPECT_EQ(events[0].event, 0x12A00003u);
    EXPECT_EQ(events[0].s[0], "203.0.113.5");
    EXPECT_EQ(events[0].s[1], CtimeText(e[0].time));
    EXPECT_EQ(events[0].s[2], " ");
    EXPECT_EQ(events[0].s[3], " ");

    std::vector<smtp::Mail> mails = smtp::Sent();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].body, "203.0.113.5 at " + CtimeText(e[0].time) + ": 10 in 5\n");
}

// An empty list file is read as a list with no records, not as an error.
TEST_F(AutoBlock, EmptyListWithoutNotifyIsLoggedOnly)
{
    WriteFile(kList, "");
    ASSERT_EQ(VAKOAutoBlockIPAdd("10.1.2.3"), 0);
    smtp::WaitForSenders();
    EXPECT_EQ(Entries(ReadFile(kList)).size(), 1u);
    EXPECT_EQ(evtest::Live(ReadFile("/var/log/vakosys.log")).size(), 1u);
    EXPECT_TRUE(smtp::Sent().empty());
}

TEST_F(AutoBlock, ListedAddressMovesToTheEndWithoutEventOrMail)
{
    Settings(10, 5, 0, "yes");
    uint32_t now = Now();
    WriteFile(kList, Rec(now - 100, "10.0.0.1") + Rec(now - 90, "10.0.0.2") + Rec(now - 80, "10.0.0.3"), 0666);
    ASSERT_EQ(VAKOAutoBlockIPAdd("10.0.0.2"), 0);
    smtp::WaitForSenders();
    std::vector<Entry> e = Entries(ReadFile(kList));
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0], (Entry{now - 100, "10.0.0.1"}));
    EXPECT_EQ(e[1], (Entry{now - 80, "10.0.0.3"}));
    EXPECT_EQ(e[2].ip, "10.0.0.2");
    EXPECT_GE(e[2].time, now);
    EXPECT_FALSE(vakotest::FileExists("/var/log/vakosys.log"));
    EXPECT_TRUE(smtp::Sent().empty());
}

TEST_F(AutoBlock, ExpiredHolesAndShortTailAreDropped)
{
    uint32_t now = Now();
    // Traced with a 2-day expiry: now - 3 days expires, time 0 and address 0 are holes, now - kDay
    // stays, 0xFFFFFF00 stays because the sum is taken in 64 bits, and the 5-byte tail is dropped.
    // That leaves 3 records, or 24 bytes.
    std::string list = Rec(now - 3 * kDay, "10.0.0.1") + Rec(0, "10.0.0.2") + Rec(now, 0u) +
                       Rec(now - kDay, "10.0.0.4") +
                       // Far in the future: time + expiry is past 32 bits.
                       Rec(0xFFFFFF00u, "10.0.0.5") + std::string("\x01\x02\x03\x04\x05", 5);
    Settings(10, 5, 2, "no");
    WriteFile(kList, list);
    ASSERT_EQ(VAKOAutoBlockIPAdd("10.0.0.9"), 0);
    std::vector<Entry> e = Entries(ReadFile(kList));
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0], (Entry{now - kDay, "10.0.0.4"}));
    EXPECT_EQ(e[1], (Entry{0xFFFFFF00u, "10.0.0.5"}));
    EXPECT_EQ(e[2].ip, "10.0.0.9");
    EXPECT_EQ(ReadFile(kList).size(), 24u);

    // Days so many that the expiry is past 32 bits too: nothing expires.
    Settings(10, 5, 60000, "no");
    // 60000 × 86400 = 5184000000, which is above 4294967295. The 3-day-old record is kept, so 2
    // records remain.
    WriteFile(kList, Rec(now - 3 * kDay, "10.0.0.1"));
    ASSERT_EQ(VAKOAutoBlockIPAdd("10.0.0.9"), 0);
    EXPECT_EQ(Entries(ReadFile(kList)).size(), 2u);

    // No expiry at all.
    Settings(10, 5, 0, "no");
    // Time 1 is the oldest nonzero time. With 0 days it stays, since 0 disables expiry.
    WriteFile(kList, Rec(1, "10.0.0.1"));
    ASSERT_EQ(VAKOAutoBlockIPAdd("10.0.0.9"), 0);
    EXPECT_EQ(Entries(ReadFile(kList)).size(), 2u);
}

TEST_F(AutoBlock, TextThatIsNoAddressChangesNothing)
{
    std::string list = Rec(Now(), "10.0.0.1");
    WriteFile(kList, list);
    for (const char *bad : {"300.1.1.1", "no address", "", "1.2.3.4.5"}) {
        EXPECT_EQ(VAKOAutoBlockIPAdd(bad), -1) << bad;
        EXPECT_EQ(SLIBErrorGet(), 0x1000) << bad;
        EXPECT_STREQ(SLIBErrorGetFile(), "autoblock_ip_add") << bad;
    }
    EXPECT_EQ(VAKOAutoBlockIPAdd(nullptr), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x0D00);
    EXPECT_EQ(ReadFile(kList), list);
    EXPECT_TRUE(EtcTemps().empty());
    EXPECT_FALSE(vakotest::FileExists("/var/log/vakosys.log"));
}

TEST_F(AutoBlock, FullFileSystemKeepsTheOldList)
{
    // /etc on a small file system, filled up before the add.
    ASSERT_EQ(mount("tmpfs", "/etc", "tmpfs", 0, "size=64k"), 0);
    Settings(10, 5, 0, "no");
    std::string list;
    // 100 records of 10.0.0.i (800 bytes), written with mode 0666.
    for (uint32_t i = 1; i <= 100; i++)
        list += Rec(Now(), htonl(0x0A000000u + i));
    WriteFile(kList, list, 0666);
    int fill = open("/etc/filler", O_WRONLY | O_CREAT, 0600);
    std::string block(4096, 'f');
    // Writes whole blocks, then single bytes, until the file system has no room left for a new
    // list.
    while (write(fill, block.data(), block.size()) > 0) {
    }
    while (write(fill, block.data(), 1) > 0) {
    }
    close(fill);
    // The add fails with 0x0B00 and leaves the old list byte for byte, with no leftover file.
    EXPECT_EQ(VAKOAutoBlockIPAdd("10.9.9.9"), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x0B00);
    EXPECT_EQ(ReadFile(kList), list);
    EXPECT_TRUE(EtcTemps().empty());
}

TEST_F(AutoBlock, UnreadableListIsAnErrorNotAnEmptyList)
{
    // A file that cannot be mapped stands where the list is.
    WriteFile(kList, "");
    // Bind-mounts a kernel file over the list. The walk fails with 0x3D00, and the add logs the
    // failure before returning -1.
    ASSERT_EQ(mount("/sys/kernel/uevent_seqnum", kList, nullptr, MS_BIND, nullptr), 0);
    vakotest::SyslogClear();
    EXPECT_EQ(VAKOAutoBlockIPAdd("10.9.9.9"), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x3D00);
    EXPECT_TRUE(EtcTemps().empty());
    bool logged = false;
    for (const std::string &t : vakotest::SyslogTexts())
        logged |= std::regex_match(
            t, std::regex(R"(autoblock_ip_add:\d+ AutoBlockIMmapProcess\(\) failed, vakoerr=\[0x3D00\])"));
    EXPECT_TRUE(logged);
    // Unmounting shows the empty list underneath is untouched.
    umount(kList);
    EXPECT_EQ(ReadFile(kList), "");
}

TEST_F(AutoBlock, SettingsUnreadableKeepTheList)
{
    std::string list = Rec(Now(), "10.0.0.1");
    WriteFile(kList, list);
    // Holds the same lock number that the settings tests check. Pauses are skipped so the retries
    // take no real time. The add fails with 0x0400 before touching the list.
    vakotest::OtherLockHolder holder(0x806);
    vakotest::SleepLog pauses(vakotest::Pauses::Skipped);
    EXPECT_EQ(VAKOAutoBlockIPAdd("10.9.9.9"), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x0400);
    EXPECT_EQ(ReadFile(kList), list);
    EXPECT_TRUE(EtcTemps().empty());
}

// The new list keeps the mode its owner gave the old one, less any write
// for others; a missing list is made 0644.
TEST_F(AutoBlock, TheListKeepsItsOwnersModeWithoutWriteForOthers)
{
    // -1 means no list exists. 0666 loses write for others and becomes 0644, while 0644, 0640 and
    // 0600 are kept.
    const struct {
        int before; // -1: no list
        unsigned after;
    } cases[] = {{-1, 0644}, {0666, 0644}, {0644, 0644}, {0640, 0640}, {0600, 0600}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.before);
        vakotest::RemoveFile(kList);
        if (c.before >= 0) {
            WriteFile(kList, Rec(Now(), "10.0.0.1"));
            ASSERT_EQ(chmod(kList, static_cast<mode_t>(c.before)), 0);
        }
        // With the mask at 0, the expected mode can only come from the library itself.
        umask(0);
        ASSERT_EQ(VAKOAutoBlockIPAdd("10.0.0.9"), 0);
        EXPECT_EQ(vakotest::FileMode(kList), c.after);
        EXPECT_EQ(vakotest::FileUid(kList), 0u);
        EXPECT_EQ(Entries(ReadFile(kList)).back().ip, "10.0.0.9");
    }
}

// What is not a regular file of root's with one name is refused at once,
// never read or written through, and left in place.
TEST_F(AutoBlock, WhatIsNoListOfItsOwnIsRefusedAtOnce)
{
    // For each kind of plant at the list's path, the add must fail with 0x0900. It must not pause,
    // must leave the victim files and their 0600 mode as they were, and must log why it refused.
    for (vakotest::Plant plant : vakotest::kEveryPlant) {
        SCOPED_TRACE(vakotest::PlantName(plant));
        // The files it points at in /etc: a hard link stays on its file system.
        vakotest::Planted planted(plant, kList, "/etc/victims");
        vakotest::SyslogClear();
        vakotest::SleepLog pauses(vakotest::Pauses::Skipped);
        // Runs the add guarded and turns "-1 with 0x0900" into 0, so any other outcome fails the
        // expectation.
        EXPECT_EQ(vakotest::RunGuarded(
                      [] { return VAKOAutoBlockIPAdd("10.0.0.9") == -1 && SLIBErrorGet() == 0x0900 ? 0 : 1; }),
                  0);
        EXPECT_TRUE(pauses.Micros().empty());
        EXPECT_TRUE(planted.VictimsUntouched());
        EXPECT_EQ(vakotest::FileMode("/etc/victims/victim"), 0600u);
        EXPECT_TRUE(EtcTemps().empty());
        const std::string why = vakotest::RefusalText(plant);
        EXPECT_TRUE(vakotest::SyslogMatches("autoblock_file_open:{L} [/etc/vakoIPs.deny] is " + why + ": refused"))
            << testing::PrintToString(vakotest::SyslogTexts());
        // A file owned by another user keeps its foreign content.
        if (plant == vakotest::Plant::kFileOfAnotherUser) {
            EXPECT_EQ(ReadFile(kList), vakotest::Planted::kForeignContent);
        }
    }
    vakotest::RemoveFile(kList);
    // A directory at the list's path is refused with the same code and left in place.
    vakotest::MakeDirs(kList);
    EXPECT_EQ(VAKOAutoBlockIPAdd("10.0.0.9"), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x0900);
    EXPECT_TRUE(vakotest::IsDirectory(kList));
}

TEST_F(AutoBlock, ListLockedLongerThanThirtySecondsFailsTheAdd)
{
    std::string list = Rec(Now(), "10.0.0.1");
    WriteFile(kList, list);
    vakotest::FlockHolder holder(kList);
    vakotest::SyslogClear();
    vakotest::SleepLog pauses(vakotest::Pauses::Skipped);
    // Thirty tries need 29 pauses of one second between them. The log line names the try count and
    // the error number.
    EXPECT_EQ(VAKOAutoBlockIPAdd("10.9.9.9"), -1);
    // Thirty tries, a second apart.
    EXPECT_EQ(pauses.Micros(), std::vector<int64_t>(29, 1000000));
    EXPECT_EQ(SLIBErrorGet(), 0x0400);
    bool logged = false;
    for (const std::string &t : vakotest::SyslogTexts())
        logged |= std::regex_match(
            t,
            std::regex(
                R"(autoblock_file_open:\d+ Open and lock \[/etc/vakoIPs\.deny\] failed exceeds try count for 11\(.*\))"));
    EXPECT_TRUE(logged);
    EXPECT_EQ(ReadFile(kList), list);
    EXPECT_TRUE(EtcTemps().empty());
}

TEST_F(AutoBlock, AnAddWaitingForTheLockReadsTheListThatReplacedIt)
{
    std::string list = Rec(Now(), "10.0.0.1");
    WriteFile(kList, list);
    // Another add holds the old list, then renames a new one over it.
    WriteFile("/etc/other", list + Rec(Now(), "10.0.0.2"));
    vakotest::FlockHolder holder(kList, "/etc/other");
    // The add's first try opens the old list (and finds it locked).
    int watch = inotify_init1(IN_CLOEXEC);
    // The child's first open of the list raises this event, so the lock is released only after the
    // add is already waiting.
    ASSERT_GE(inotify_add_watch(watch, kList, IN_OPEN), 0);
    pid_t add = vakotest::ForkChild([] { return VAKOAutoBlockIPAdd("10.0.0.3") == 0 ? 0 : 1; });
    struct pollfd p = {watch, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 60000), 1);
    close(watch);
    EXPECT_EQ(holder.Release(), 0);
    EXPECT_EQ(vakotest::WaitChild(add), 0);
    std::vector<Entry> e = Entries(ReadFile(kList));
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[1].ip, "10.0.0.2");
    EXPECT_EQ(e[2].ip, "10.0.0.3");
}

// --- the walk ---

constexpr const char *kWalkFile = "/tmp/walk";

// The request is zeroed first, so offStart, tNow, secExpire and pfnProcess start at 0 or null.
// MAP_SHARED lets a zeroing walk reach the file, and cb caps how many bytes are walked.
AUTOBLOCKMMAPREQ Req(int op, int cb, int prot = PROT_READ, int openFlags = O_RDONLY)
{
    AUTOBLOCKMMAPREQ r;
    memset(&r, 0, sizeof r);
    r.prot = prot;
    r.mapFlags = MAP_SHARED;
    r.op = op;
    r.lockOp = LOCK_EX | LOCK_NB;
    r.openFlags = openFlags;
    r.cbFile = cb;
    r.szPath = kWalkFile;
    return r;
}

// Globals, because the callback receives only the int argument, the record and one pointer. Count
// returns its argument, so the test's argument decides whether the walk stops.
int g_calls;
std::vector<uint32_t> g_seen;
int Count(int arg, void *rec, void *)
{
    g_calls++;
    uint32_t a;
    memcpy(&a, static_cast<char *>(rec) + 4, 4);
    g_seen.push_back(a);
    return arg;
}

TEST(AutoBlockWalk, WindowsOfSixtyFourKilobytes)
{
    std::string b;
    // 8192 records make 65536 bytes, one full window. The 4-byte tail makes a second window with
    // no whole record in it, so a cbFile of 65540 yields 8192 calls.
    for (uint32_t i = 1; i <= 8192; i++)
        b += Rec(1, i);
    b += "\x01\x02\x03\x04";
    WriteFile(kWalkFile, b);
    AUTOBLOCKMMAPREQ r = Req(AUTOBLOCK_OP_PROCESS, 65540);
    r.pfnProcess = Count;
    g_calls = 0;
    EXPECT_EQ(AutoBlockIMmapProcess(&r, 0, nullptr), 0);
    EXPECT_EQ(g_calls, 8192);
    // Past the file's end: only what is there.
    r.cbFile = 1 << 30;
    g_calls = 0;
    EXPECT_EQ(AutoBlockIMmapProcess(&r, 0, nullptr), 0);
    EXPECT_EQ(g_calls, 8192);
    // Records ending before offStart are passed over, and so is a whole window.
    r.offStart = 65536 + 1;
    g_calls = 0;
    EXPECT_EQ(AutoBlockIMmapProcess(&r, 0, nullptr), 0);
    EXPECT_EQ(g_calls, 0);
    r.offStart = 17;
    g_calls = 0;
    EXPECT_EQ(AutoBlockIMmapProcess(&r, 0, nullptr), 0);
    EXPECT_EQ(g_calls, 8190);
    // A 1 stops the walk at once.
    r.offStart = 0;
    g_calls = 0;
    // The first callback returns 1, so the walk stops after one call and returns 1.
    EXPECT_EQ(AutoBlockIMmapProcess(&r, 1, nullptr), 1);
    EXPECT_EQ(g_calls, 1);
}

TEST(AutoBlockWalk, ExpiryAndHoles)
{
    // Besides the expired first record, time 0 and address 0 are holes. 2000 + 1500 = 3500 > 2500,
    // so address 4 stays.
    WriteFile(kWalkFile, Rec(1000, 1u) + Rec(0, 2u) + Rec(1000, 0u) + Rec(2000, 4u) + Rec(0xFFFFFFFFu, 5u));
    AUTOBLOCKMMAPREQ r = Req(AUTOBLOCK_OP_PROCESS, 40);
    r.pfnProcess = Count;
    r.tNow = 2500;
    r.secExpire = 1500;
    g_seen.clear();
    EXPECT_EQ(AutoBlockIMmapProcess(&r, 0, nullptr), 0);
    // 1000 + 1500 <= 2500: expired; 0xFFFFFFFF + 1500 is not.
    EXPECT_EQ(g_seen, (std::vector<uint32_t>{4, 5}));
}

TEST(AutoBlockWalk, Operations)
{
    uint32_t a = Addr("10.0.0.1"), b = Addr("10.0.0.2"), c = Addr("10.0.0.3");
    std::string file = Rec(5, a) + Rec(6, b) + Rec(7, a) + Rec(8, c);
    WriteFile(kWalkFile, file);

    // 1: copies the others, 0 when the address was there.
    int out = open("/tmp/out", O_RDWR | O_CREAT | O_TRUNC, 0600);
    // COPY_IF_DIFFER writes each record with another address to the descriptor. It returns 0 when
    // the address was found and 1 when nothing was left out.
    AUTOBLOCKMMAPREQ r = Req(AUTOBLOCK_OP_COPY_IF_DIFFER, 32);
    EXPECT_EQ(AutoBlockIMmapProcess(&r, out, &a), 0);
    close(out);
    EXPECT_EQ(ReadFile("/tmp/out"), Rec(6, b) + Rec(8, c));
    uint32_t none = Addr("10.9.9.9");
    out = open("/tmp/out", O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(AutoBlockIMmapProcess(&r, out, &none), 1);
    close(out);
    EXPECT_EQ(ReadFile("/tmp/out"), file);

    // 2: copies all but the listed ones.
    uint32_t listed[] = {b, c, 0};
    // The list of addresses ends with 0. Both records of a are kept, in order.
    r = Req(AUTOBLOCK_OP_COPY_UNLISTED, 32);
    out = open("/tmp/out", O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(AutoBlockIMmapProcess(&r, out, listed), 0);
    close(out);
    EXPECT_EQ(ReadFile("/tmp/out"), Rec(5, a) + Rec(7, a));

    // 4: stops at the first match.
    r = Req(AUTOBLOCK_OP_MATCH, 32);
    // MATCH returns 1 at the first record with c and 0 when there is none.
    EXPECT_EQ(AutoBlockIMmapProcess(&r, 0, &c), 1);
    EXPECT_EQ(AutoBlockIMmapProcess(&r, 0, &none), 0);

    // 3: zeroes every matching record in place.
    r = Req(AUTOBLOCK_OP_ZERO_IF_MATCH, 32, PROT_READ | PROT_WRITE, O_RDWR);
    // Zeroing needs a writable shared mapping and O_RDWR. Both records of a become holes of eight
    // zero bytes that later walks pass over.
    EXPECT_EQ(AutoBlockIMmapProcess(&r, 0, &a), 0);
    EXPECT_EQ(ReadFile(kWalkFile), std::string(8, '\0') + Rec(6, b) + std::string(8, '\0') + Rec(8, c));
}

TEST(AutoBlockWalk, BadRequests)
{
    WriteFile(kWalkFile, Rec(5, 1u));
    uint32_t a = 1;
    struct Case {
        const char *name;
        AUTOBLOCKMMAPREQ r;
        int arg;
        void *p;
    };
    const Case cases[] = {
        {"no size", Req(AUTOBLOCK_OP_MATCH, 0), 0, &a},
        {"op 5", Req(5, 8), 0, &a},
        {"op -1", Req(-1, 8), 0, &a},
        {"copy without descriptor", Req(AUTOBLOCK_OP_COPY_IF_DIFFER, 8), -1, &a},
        {"copy without address", Req(AUTOBLOCK_OP_COPY_IF_DIFFER, 8), 1, nullptr},
        {"unlisted without list", Req(AUTOBLOCK_OP_COPY_UNLISTED, 8), 1, nullptr},
        {"match without address", Req(AUTOBLOCK_OP_MATCH, 8), 0, nullptr},
        // Zeroing through a read-only mapping would crash.
        {"zero read-only", Req(AUTOBLOCK_OP_ZERO_IF_MATCH, 8), 0, &a},
        {"process without function", Req(AUTOBLOCK_OP_PROCESS, 8), 0, nullptr},
    };
    // Each bad request returns -1 with 0x0D00 and logs exactly one "Bad parameters" line. A null
    // request is refused too, and the file is never changed.
    for (const Case &c : cases) {
        vakotest::SyslogClear();
        AUTOBLOCKMMAPREQ r = c.r;
        EXPECT_EQ(AutoBlockIMmapProcess(&r, c.arg, c.p), -1) << c.name;
        EXPECT_EQ(SLIBErrorGet(), 0x0D00) << c.name;
        std::vector<std::string> t = vakotest::SyslogTexts();
        ASSERT_EQ(t.size(), 1u) << c.name;
        EXPECT_TRUE(std::regex_match(t[0], std::regex(R"(autoblock_mmap_process:\d+ Bad parameters)"))) << t[0];
    }
    EXPECT_EQ(AutoBlockIMmapProcess(nullptr, 0, &a), -1);
    EXPECT_EQ(ReadFile(kWalkFile), Rec(5, 1u));
    // A missing file: 0x0700, no message.
    vakotest::SyslogClear();
    AUTOBLOCKMMAPREQ r = Req(AUTOBLOCK_OP_MATCH, 8);
    r.szPath = "/tmp/none";
    // A missing file fails in autoblock_file_open with 0x0700 and logs nothing.
    EXPECT_EQ(AutoBlockIMmapProcess(&r, 0, &a), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x0700);
    EXPECT_STREQ(SLIBErrorGetFile(), "autoblock_file_open");
    EXPECT_TRUE(vakotest::SyslogTexts().empty());
    // A null path, or a negative second or third argument, is refused.
    EXPECT_EQ(AutoBlockFileOpen(nullptr, 0, 6), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x0D00);
    EXPECT_EQ(AutoBlockFileOpen(kWalkFile, -1, 6), -1);
    EXPECT_EQ(AutoBlockFileOpen(kWalkFile, 0, -1), -1);
}

// --- settings ---

TEST_F(AutoBlock, SettingsAreRead)
{
    struct Case {
        std::string info;
        VAKOAUTOBLOCKCONF want;
    };
    const Case cases[] = {
        {"autoblock_attempts=\"10\"\nautoblock_attempt_min=\"5\"\nautoblock_expriedday=\"3\"\nautoblock_notify="
         "\"yes\"\n",
         {10, 5, 3, 1}},
        {"autoblock_notify=\"YES\"\n", {0, 0, 0, 0}},
        {"other=\"1\"\n", {0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        WriteFile(kInfo, c.info);
        // Fields start at -1, so the comparison shows that every field is written. "YES" reads as
        // 0, so only lowercase "yes" gives 1, and missing keys read as 0.
        VAKOAUTOBLOCKCONF got = {-1, -1, -1, -1};
        ASSERT_EQ(VAKOAutoBlockConfGet(&got), 0) << c.info;
        EXPECT_EQ(memcmp(&got, &c.want, sizeof got), 0) << c.info;
    }
    EXPECT_EQ(VAKOAutoBlockConfGet(nullptr), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x0D00);
    // The settings lock is free again after the read.
    EXPECT_TRUE(vakotest::OtherProcessCanLock(0x806));
}

TEST_F(AutoBlock, SettingsReadFailures)
{
    vakotest::RemoveFile(kInfo);
    vakotest::SyslogClear();
    VAKOAUTOBLOCKCONF got;
    // A missing settings file gives one log line with 0x0900. A held lock gives one with 0x0400.
    EXPECT_EQ(VAKOAutoBlockConfGet(&got), -1);
    std::vector<std::string> t = vakotest::SyslogTexts();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        t[0],
        std::regex(
            R"(autoblock_conf_get:\d+ SLIBFileGetKeys\(\) failed!! szFile=\[/etc/vakoinfo\.conf\], vakoerr=\[0x0900\])")))
        << t[0];
    EXPECT_TRUE(vakotest::OtherProcessCanLock(0x806));
    WriteFile(kInfo, "");
    vakotest::OtherLockHolder holder(0x806);
    vakotest::SyslogClear();
    vakotest::SleepLog pauses(vakotest::Pauses::Skipped);
    EXPECT_EQ(VAKOAutoBlockConfGet(&got), -1);
    t = vakotest::SyslogTexts();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        t[0],
        std::regex(
            R"(autoblock_conf_get:\d+ ErrSLIBFileLock\(\) failed!! file=\[/etc/vakoinfo\.conf\], vakoerr=\[0x0400\])")))
        << t[0];
}

// A stand-in FTP daemon: a process named ftpd (a copy of sleep) that SIGHUP ends.
pid_t StartFtpd()
{
    // Runs a copy of sleep named ftpd for 600 s.
    WriteFile("/usr/sbin/ftpd", ReadFile("/bin/sleep"), 0755);
    pid_t pid = vakotest::ForkChild([] {
        execl("/usr/sbin/ftpd", "ftpd", "600", static_cast<char *>(nullptr));
        return 127;
    });
    // Named so once it runs the program.
    std::string comm = "/proc/" + std::to_string(pid) + "/comm";
    int64_t deadline = vakotest::MonotonicMs() + 60000;
    while (ReadFile(comm) != "ftpd\n" && vakotest::MonotonicMs() < deadline)
        usleep(1000);
    return pid;
}

TEST_F(AutoBlock, SettingsWriteWhatDiffersAndSignalTheFtpDaemon)
{
    // With {10, 7, 0, 1}: attempts is equal and stays in place, notify becomes "yes" in place,
    // attempt_min is added after z, and days 0 equals the missing key (read as 0) so it is not
    // written.
    WriteFile(kInfo, "a=\"1\"\nautoblock_attempts=\"10\"\nautoblock_notify=\"no\"\nz=\"2\"\n");
    pid_t ftpd = StartFtpd();
    VAKOAUTOBLOCKCONF conf = {10, 7, 0, 1};
    ASSERT_EQ(VAKOAutoBlockConfSet(&conf), 0);
    // The daemon ends from the hangup, so its status is 128 + SIGHUP.
    EXPECT_EQ(vakotest::WaitChild(ftpd), 128 + SIGHUP);
    std::string text = ReadFile(kInfo);
    EXPECT_EQ(text.substr(0, text.find("z=")), "a=\"1\"\nautoblock_attempts=\"10\"\nautoblock_notify=\"yes\"\n");
    EXPECT_NE(text.find("autoblock_attempt_min=\"7\"\n"), std::string::npos);
    EXPECT_EQ(text.find("autoblock_expriedday"), std::string::npos);
    VAKOAUTOBLOCKCONF back;
    ASSERT_EQ(VAKOAutoBlockConfGet(&back), 0);
    EXPECT_EQ(memcmp(&back, &conf, sizeof back), 0);

    // The same values again: nothing to write, and still a signal.
    ftpd = StartFtpd();
    ASSERT_EQ(VAKOAutoBlockConfSet(&conf), 0);
    EXPECT_EQ(vakotest::WaitChild(ftpd), 128 + SIGHUP);
    EXPECT_EQ(ReadFile(kInfo), text);
    conf.notify = 0;
    ASSERT_EQ(VAKOAutoBlockConfSet(&conf), 0);
    EXPECT_NE(ReadFile(kInfo).find("autoblock_notify=\"no\"\n"), std::string::npos);
    // A notify of 2 differs from the stored 1: its key is written.
    WriteFile(kInfo, "autoblock_notify=yes\n");
    // The stored unquoted yes reads as 1, and 2 differs from it. The key is written back as "yes".
    conf = {0, 0, 0, 2};
    ASSERT_EQ(VAKOAutoBlockConfSet(&conf), 0);
    EXPECT_EQ(ReadFile(kInfo), "autoblock_notify=\"yes\"\n");
    EXPECT_TRUE(vakotest::OtherProcessCanLock(0x806));
}

TEST_F(AutoBlock, NoFtpDaemonIsOnlyLogged)
{
    vakotest::SyslogClear();
    VAKOAUTOBLOCKCONF conf = {1, 2, 3, 0};
    // With no ftpd running, Set still returns 0 and logs one line.
    ASSERT_EQ(VAKOAutoBlockConfSet(&conf), 0);
    std::vector<std::string> t = vakotest::SyslogTexts();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_TRUE(std::regex_match(t[0], std::regex(R"(autoblock_services_hup:\d+ Failed to hup ftpd)"))) << t[0];
    EXPECT_EQ(VAKOAutoBlockConfSet(nullptr), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x0D00);
}

} // namespace
