// The throwaway appliance seen from inside: what the runner set up, the
// system-log stand-in's records, and the test kit and fixture builder.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "common/siblings.h"
#include "vakotest/chips.h"
#include "vakotest/fixture.h"
#include "vakotest/kstub.h"
#include "vakotest/files.h"
#include "vakotest/logs.h"
#include "vakotest/nested.h"
#include "vakotest/paths.h"
#include "vakotest/run.h"

using vakotest::ReadFile;
using vakotest::SyslogLine;

namespace {

// Started with VAKOTEST_SYSINFO set, this binary prints what sysinfo()
// reports as the uptime and the boot-time clock around it (both within one
// second), then ends before any test runs.
const int gSysinfoProbe = [] {
    // Runs during static initialisation, before GoogleTest's main, so the probe can answer and
    // leave before any test is registered or run. The loop retries until both clock readings fall
    // in the same whole second, so sysinfo() is known to have read that second: readings of 1000.3
    // and 1000.4 are kept, while 1000.9 and 1001.0 are read again.
    if (getenv("VAKOTEST_SYSINFO")) {
        struct sysinfo si;
        struct timespec before, after;
        do {
            clock_gettime(CLOCK_BOOTTIME, &before);
            // A failed call prints -1, which can never equal a whole second of zero or more plus 0
            // or 1, so the uptime test fails rather than comparing garbage.
            if (sysinfo(&si) != 0)
                si.uptime = -1;
            clock_gettime(CLOCK_BOOTTIME, &after);
        } while (before.tv_sec != after.tv_sec);
        // Nanoseconds are padded to nine digits so that sscanf's "%ld.%ld" reads them back as a
        // count; an uptime of 299.5 prints as "300 299.500000000" or a little later.
        printf("%ld %ld.%09ld\n", si.uptime, static_cast<long>(before.tv_sec), before.tv_nsec);
        fflush(stdout);
        // _exit does not flush stdio, hence the fflush first; it also skips static destructors and
        // keeps GoogleTest from ever starting.
        _exit(0);
    }
    return 0;
}();

// What fd gives until its end, or until nothing came for two minutes (a
// guard against a hang, never a measure): the text, and whether it ended.
std::pair<std::string, bool> ReadToEnd(int fd)
{
    // The two-minute limit restarts with each chunk, so a slow but steady writer is read to its
    // end however long it takes in total.
    std::string text;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // A timeout or a poll error returns what came so far, marked as not ended.
        if (poll(&p, 1, 120 * 1000) <= 0)
            return {text, false};
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        // Only a read of zero bytes counts as the end; a read error also stops, but reports false.
        if (n <= 0)
            return {text, n == 0};
        text.append(buf, static_cast<size_t>(n));
    }
}

// A command run in a sibling of this appliance: why it could not start,
// or what it wrote, its status, and whether both came to their end.
struct SiblingEnd {
    // When error is set the other fields stay empty; status is the text the runner sent on the
    // connection, not a parsed number.
    std::string error, out, status;
    bool ended = false;
};
SiblingEnd RunSibling(const std::vector<std::string> &argv)
{
    SiblingEnd end;
    // The returned sibling carries two descriptors, one for the command's output and one for the
    // connection that brings its status; both are closed here once read.
    vakotest::Sibling sibling = vakotest::StartSibling(argv);
    end.error = sibling.error;
    if (!end.error.empty())
        return end;
    // The output is read to its end before the status is read, and each read has its own
    // two-minute limit.
    auto [out, outEnded] = ReadToEnd(sibling.out);
    auto [status, answered] = ReadToEnd(sibling.conn);
    close(sibling.out);
    close(sibling.conn);
    end.out = out;
    end.status = status;
    // A timeout on either stream leaves ended false while keeping whatever text had arrived.
    end.ended = outEnded && answered;
    return end;
}

// Started with VAKOTEST_ASK_SIBLING set, this binary runs that shell
// command in a sibling of its appliance, prints what it wrote and ends with
// its status, before any test runs.
const int gSiblingProbe = [] {
    // Runs at static initialisation after the sysinfo probe, since both are defined in this file
    // and it comes second. Exit 125 stands for a sibling that could not start or did not finish;
    // otherwise the status text becomes the exit code, so a sibling that ends with "3" makes this
    // binary exit 3.
    if (const char *command = getenv("VAKOTEST_ASK_SIBLING")) {
        SiblingEnd sibling = RunSibling({"sh", "-c", command});
        if (!sibling.error.empty()) {
            fprintf(stderr, "%s\n", sibling.error.c_str());
            _exit(125);
        }
        fputs(sibling.out.c_str(), stdout);
        fflush(stdout);
        _exit(sibling.ended ? atoi(sibling.status.c_str()) : 125);
    }
    return 0;
}();

// Slack for a loaded machine: how much later than asked a child may start.
constexpr double kSlack = 30;

// The runner program's path, taken from a build-time definition; tests start it to run a second,
// nested appliance.
constexpr const char *kSandbox = VAKO_SANDBOX_PROGRAM;

// The path of the running test binary, so that it can be started again with a probe variable set.
std::string Self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// The datagram socket only serves as a handle for the interface ioctl; the MTU is -1 when the
// ioctl fails.
int Mtu(const char *name)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", name);
    int r = ioctl(s, SIOCGIFMTU, &ifr);
    close(s);
    return r == 0 ? ifr.ifr_mtu : -1;
}

// Raising eth0 to 9000 and then finding eth1 still at 1500 shows that the two ends of the pair
// keep separate MTUs.
TEST(Appliance, LoopbackAndVethPairAreUpAndTakeAnMtu)
{
    for (const char *name : {"lo", "eth0", "eth1"}) {
        SCOPED_TRACE(name);
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", name);
        // ASSERT stops the test at the first missing interface, so later MTU checks never run
        // against a name that does not exist.
        ASSERT_EQ(ioctl(s, SIOCGIFFLAGS, &ifr), 0);
        EXPECT_TRUE(ifr.ifr_flags & IFF_UP);
        close(s);
    }
    EXPECT_EQ(Mtu("eth0"), 1500);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "eth0");
    ifr.ifr_mtu = 9000;
    ASSERT_EQ(ioctl(s, SIOCSIFMTU, &ifr), 0);
    close(s);
    EXPECT_EQ(Mtu("eth0"), 9000);
    EXPECT_EQ(Mtu("eth1"), 1500);
}

// /tmp must be world-writable with the sticky bit and start empty; /dev/console is expected as a
// regular file, while /dev/null stays a real character device.
TEST(Appliance, FreshTmpDevAndMarker)
{
    EXPECT_TRUE(vakotest::InSandbox());
    EXPECT_EQ(vakotest::FileMode("/tmp"), 01777u);
    EXPECT_EQ(vakotest::ListDir("/tmp"), std::vector<std::string>{});
    struct stat st;
    ASSERT_EQ(stat("/dev/console", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // A PID namespace of its own: only the runner's few helpers came before.
    EXPECT_LT(getpid(), 10);
}

TEST(Appliance, EnvironmentPreparesThePreloadAndSanitizers)
{
    // ASan's link-order check objects to a library preloaded ahead of its runtime, which
    // LD_PRELOAD does here, so the option must be present.
    const char *asan = getenv("ASAN_OPTIONS");
    ASSERT_NE(asan, nullptr);
    EXPECT_NE(std::string(asan).find("verify_asan_link_order=0"), std::string::npos);
    ASSERT_TRUE(vakotest::FileExists(vakotest::kstub::LibraryFile()));
    const char *preload = getenv("LD_PRELOAD");
    const char *dir = getenv("VAKO_KSTUB_DIR");
    ASSERT_NE(preload, nullptr);
    EXPECT_NE(std::string(preload).find(vakotest::kstub::LibraryPath()), std::string::npos);
    ASSERT_NE(dir, nullptr);
    EXPECT_STREQ(dir, vakotest::kstub::kSandboxDir);
}

TEST(Appliance, StandInsAreInPlace)
{
    EXPECT_EQ(vakotest::FileMode("/bin/get_key_value"), 0755u);
    // The key appears twice, so the expected "yes" shows that the first match wins; the quotes are
    // stripped and an unquoted value such as 2 is read as it stands.
    vakotest::WriteFile("/etc/t.conf", "a=\"1\"\nsupportraid=\"yes\"\nsupportraid=\"no\"\nb=2\n");
    auto r = vakotest::Run({"/bin/get_key_value", "/etc/t.conf", "supportraid"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "yes\n");
    EXPECT_EQ(vakotest::Run({"/bin/get_key_value", "/etc/t.conf", "b"}).out, "2\n");
    // A prefix of a key is not a key: "support" prints nothing, although "supportraid" exists.
    EXPECT_EQ(vakotest::Run({"/bin/get_key_value", "/etc/t.conf", "support"}).out, "");
    EXPECT_NE(ReadFile("/.sandbox/calls").find("get_key_value /etc/t.conf supportraid\n"), std::string::npos);
}

// Datagrams as the C library and other senders write them, and the record
// the stand-in must make of each.
struct RawCase {
    // One datagram exactly as it is written to the socket, including any header and trailing line
    // end.
    std::string datagram;
    SyslogLine want;
};

TEST(Syslog, StripsTheHeaderAndKeepsTheLevel)
{
    // The level is the priority modulo 8: <11> is 8+3 and gives 3, and <191> is 23*8+7 and gives
    // 7. Without a priority the level is 5. The text begins after the first "tag: " or "tag[pid]:
    // ", so a later colon stays in the text.
    const std::vector<RawCase> cases = {
        {"<11>Mar  5 14:07:09 updater[42]: main(12): Start", {3, "main(12): Start"}},
        {"<14>Mar 15 01:02:03 updater: no pid: colon kept", {6, "no pid: colon kept"}},
        {"<191>Jan  1 00:00:00 t: local7 debug", {7, "local7 debug"}},
        {"<8>Jan  1 00:00:00 : empty tag", {0, "empty tag"}},
        {"<27>: glibc without time", {3, "glibc without time"}},
        {"<13>no header at all", {5, "no header at all"}},
        {"bare text", {5, "bare text"}},
        {"<11>Mar  5 14:07:09 x: ends in a line end\n", {3, "ends in a line end\n"}},
        {"<11>Mar  5 14:07:09 x: back\\slash \\n", {3, "back\\slash \\n"}},
        {"<11>Mar  5 14:07:09 x: ", {3, ""}},
    };
    // Cleared first, so that the comparison below sees only these ten records and in the order
    // they were sent.
    vakotest::SyslogClear();
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, "/dev/log");
    for (const RawCase &c : cases)
        ASSERT_EQ(sendto(s, c.datagram.data(), c.datagram.size(), 0, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)),
                  static_cast<ssize_t>(c.datagram.size()));
    close(s);
    std::vector<SyslogLine> want;
    for (const RawCase &c : cases)
        want.push_back(c.want);
    // One record per datagram, kept in the order of sending.
    EXPECT_EQ(vakotest::SyslogLines(), want);
    // On disk: one line per record, the line end and the backslash escaped.
    std::string file = ReadFile("/.sandbox/syslog");
    // On disk each record is the level, a tab and the escaped text: a real line end becomes
    // backslash-n and a backslash is doubled, so "back\slash \n" and a text that truly ends in a
    // line end stay distinct.
    EXPECT_NE(file.find("3\tends in a line end\\n\n"), std::string::npos);
    EXPECT_NE(file.find("3\tback\\\\slash \\\\n\n"), std::string::npos);
    // An empty text still makes a line, holding the level and the tab.
    EXPECT_NE(file.find("3\t\n"), std::string::npos);
}

TEST(Syslog, RecordsOfTheCLibraryFromThisAndOtherProcesses)
{
    vakotest::SyslogClear();
    syslog(LOG_ERR, "%s(%d): plain", "main", 7);
    openlog("tagged", LOG_PID, LOG_DAEMON);
    syslog(LOG_WARNING, "with pid: and %s", "colon");
    closelog();
    // Embedded line ends stay in a single record rather than splitting it.
    syslog(LOG_DEBUG, "two\nlines\n");
    // A forked child writes to the same socket, so its record lands in the same store.
    pid_t p = fork();
    if (p == 0) {
        syslog(LOG_NOTICE, "from a child");
        _exit(0);
    }
    waitpid(p, nullptr, 0);
    std::vector<SyslogLine> want = {
        {3, "main(7): plain"}, {4, "with pid: and colon"}, {7, "two\nlines\n"}, {5, "from a child"}};
    EXPECT_EQ(vakotest::SyslogLines(), want);
    EXPECT_TRUE(vakotest::SyslogHas("from a child"));
    // SyslogHas compares whole texts, so a prefix of a record does not match.
    EXPECT_FALSE(vakotest::SyslogHas("from a"));
    EXPECT_EQ(vakotest::SyslogTexts().size(), 4u);
    vakotest::SyslogClear();
    EXPECT_TRUE(vakotest::SyslogLines().empty());
}

TEST(Syslog, PatternsStandForLineNumbersAndAnyTextAndNothingElse)
{
    // Pairs a pattern and a text with whether the whole text must match.
    struct Case {
        const char *pattern, *text;
        bool match;
    } cases[] = {
        {"main({L}): fail", "main(123): fail", true},
        {"main({L}): fail", "main(): fail", false},
        {"main({L}): fail", "main(12a): fail", false},
        {"a {*} b", "a x\ny b", true},
        {"a {*} b", "a  b", true},
        {"a.b [c] (d) $e^ *f+ ?|\\ {x}", "a.b [c] (d) $e^ *f+ ?|\\ {x}", true},
        {"a.b", "axb", false},
        {"text", "text and more", false},
        {"text", "more text", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vakotest::LogPatternMatches(c.pattern, c.text), c.match) << c.pattern << " | " << c.text;
    vakotest::SyslogClear();
    syslog(LOG_DEBUG, "raid.cpp:%d Failed", 42);
    // SyslogCount also filters by level, so the same record counts 1 at LOG_DEBUG and 0 at
    // LOG_ERR.
    EXPECT_EQ(vakotest::SyslogCount("raid.cpp:{L} Failed", LOG_DEBUG), 1);
    EXPECT_EQ(vakotest::SyslogCount("raid.cpp:{L} Failed", LOG_ERR), 0);
    EXPECT_TRUE(vakotest::SyslogMatches("raid.cpp:{L} {*}"));
}

TEST(UpdateLog, LinesWithoutTheirStampComeBackMarked)
{
    // The update log starts empty, or missing, in every fresh appliance.
    EXPECT_TRUE(vakotest::UpdateLogTexts().empty());
    // A stamp is accepted only in the two-digit form "YYYY/MM/DD HH:MM:SS" followed by a tab, and
    // only on a line that ends in a line end. Every other line is returned whole behind
    // "unstamped: ", as the month "1" and the unterminated last line show.
    vakotest::WriteFile(vakotest::kUpdateLog, "2024/01/02 03:04:05\tone\nno stamp\n2024/1/02 03:04:05\tshort\n"
                                              "2024/01/02 03:04:05\tlast without its line end");
    EXPECT_EQ(vakotest::UpdateLogTexts(),
              (std::vector<std::string>{"one", "unstamped: no stamp", "unstamped: 2024/1/02 03:04:05\tshort",
                                        "unstamped: 2024/01/02 03:04:05\tlast without its line end"}));
    EXPECT_EQ(vakotest::UpdateLogLines().front().stamp, "2024/01/02 03:04:05");
    EXPECT_TRUE(vakotest::UpdateLogHas("o{*}"));
    // The marked text carries its "unstamped: " prefix, so the bare line no longer matches as a
    // whole.
    EXPECT_FALSE(vakotest::UpdateLogHas("no stamp"));
}

TEST(Run, CapturesOutputStatusAndTakesCwdEnvAndEmptyStdin)
{
    // stdin is empty, so cat ends at once without adding output; stderr is captured apart from
    // stdout.
    auto r = vakotest::Run({"sh", "-c", "echo out; echo err >&2; pwd; echo \"$VAKO_X\"; cat; exit 3"},
                           {.cwd = "/etc", .env = {"VAKO_X=set", "HOME=/nowhere"}});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "out\n/etc\nset\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_EQ(vakotest::Run({"sh", "-c", "echo $HOME"}, {.env = {"HOME=/nowhere"}}).out, "/nowhere\n");
    // A child ended by a signal reports 128 plus the signal number, here 137 for SIGKILL.
    EXPECT_EQ(vakotest::Run({"sh", "-c", "kill -9 $$"}).status, 128 + 9);
    // A program that cannot be started reports 127.
    EXPECT_EQ(vakotest::Run({"/no/such/program"}).status, 127);
}

// Reads the first number of /proc/uptime, since strtod stops at the space; an empty text gives 0.
double ProcUptime(const std::string &text) { return strtod(text.c_str(), nullptr); }

TEST(Run, UptimeStartsAtTheGivenValue)
{
    // The uptime option sets where the child's boot clock starts; the reading may only be later,
    // by at most the slack.
    auto r = vakotest::Run({"cat", "/proc/uptime"}, {.uptime = 1000});
    ASSERT_EQ(r.status, 0);
    EXPECT_GE(ProcUptime(r.out), 1000.0);
    EXPECT_LT(ProcUptime(r.out), 1000.0 + kSlack);
    // sysinfo() sees the same clock and rounds a fraction of a second up.
    for (double uptime : {1000.0, 299.5}) {
        SCOPED_TRACE(uptime);
        // Reruns this binary as the sysinfo probe under the option, so sysinfo() and the boot
        // clock are seen from the same child.
        auto s = vakotest::Run({Self()}, {.env = {"VAKOTEST_SYSINFO=1"}, .uptime = uptime});
        long reported = -1, sec = -1, nsec = -1;
        ASSERT_EQ(sscanf(s.out.c_str(), "%ld %ld.%ld", &reported, &sec, &nsec), 3) << s.out << s.err;
        EXPECT_GE(sec + nsec / 1e9, uptime);
        EXPECT_LT(sec + nsec / 1e9, uptime + kSlack);
        // sysinfo() rounds any fraction up: a probe at 299.5 prints 300, and one exactly on a
        // whole second prints that second.
        EXPECT_EQ(reported, sec + (nsec > 0 ? 1 : 0));
    }
    auto low = vakotest::Run({"cat", "/proc/uptime"}, {.uptime = 0.25});
    EXPECT_GE(ProcUptime(low.out), 0.25);
    EXPECT_LT(ProcUptime(low.out), 0.25 + kSlack);
    // Without the option the child has the sandbox's own clock.
    double own = ProcUptime(ReadFile("/proc/uptime"));
    double child = ProcUptime(vakotest::Run({"cat", "/proc/uptime"}).out);
    EXPECT_GE(child, own);
    EXPECT_LT(child, own + kSlack);
}

TEST(KernelFiles, MaskTheirDirectoryAndKeepTheUsualSysctls)
{
    std::string ostype = ReadFile("/proc/sys/kernel/ostype");
    // The mounted file is visible at once to this process, with the given text exact, trailing
    // line end included.
    vakotest::MountKernelFile("/proc/sys/kernel/vako_hw_version", "hw-1-j\n");
    vakotest::MountKernelFile("/proc/sys/kernel/other", "x");
    EXPECT_EQ(ReadFile("/proc/sys/kernel/vako_hw_version"), "hw-1-j\n");
    EXPECT_EQ(ReadFile("/proc/sys/kernel/other"), "x");
    // A sysctl that was not replaced still reads as before.
    EXPECT_EQ(ReadFile("/proc/sys/kernel/ostype"), ostype);
    vakotest::MountKernelFile("/sys/block/md0/md/dev-sda1/state", "in_sync\n");
    vakotest::MountKernelFile("/sys/block/md0/md/dev-sda1/slot", "0\n");
    EXPECT_EQ(ReadFile("/sys/block/md0/md/dev-sda1/state"), "in_sync\n");
    // A mounted file masks its directory: /sys/block now lists only the md0 made here.
    EXPECT_EQ(vakotest::ListDir("/sys/block"), std::vector<std::string>{"md0"});
    // Only paths under the kernel's file trees are accepted; anything else throws.
    EXPECT_THROW(vakotest::MountKernelFile("/etc/x", ""), std::invalid_argument);
}

// Bonding files: /sys/class/net keeps its interfaces under the mask; the
// status files of /proc/net/bonding are the calling process's own.
TEST(KernelFiles, BondingFilesBesideTheRealOnes)
{
    vakotest::MountKernelFile("/sys/class/net/bond0/bonding/mode", "balance-alb 6\n");
    EXPECT_EQ(ReadFile("/sys/class/net/bond0/bonding/mode"), "balance-alb 6\n");
    EXPECT_TRUE(vakotest::FileExists("/sys/class/net/eth0/address"));
    // A child started by Run sees the sysfs bonding file too.
    EXPECT_EQ(vakotest::Run({"cat", "/sys/class/net/bond0/bonding/mode"}).out, "balance-alb 6\n");

    vakotest::MountKernelFile("/proc/net/bonding/bond0", "status\n");
    EXPECT_EQ(ReadFile("/proc/net/bonding/bond0"), "status\n");
    EXPECT_NE(ReadFile("/proc/net/dev").find("eth0:"), std::string::npos);
    // Unlike the sysfs file, the bonding status file is not seen by a child: cat fails there.
    EXPECT_NE(vakotest::Run({"cat", "/proc/net/bonding/bond0"}).status, 0);
}

TEST(Fixture, InstallsAnApplianceAtTheRealPaths)
{
    // The fixture's fields are written to the real paths by Install and may be changed and
    // installed again, as the second half does.
    vakotest::Appliance a;
    a.layout = vakotest::Layout::Junior;
    // Set replaces the value of an existing key in place, so buildnumber keeps its position among
    // the defaults.
    a.version.Set("buildnumber", "284");
    a.defaults.Set("unique", "vakora_powerpc_m88_1hd");
    a.info.Set("eth0_mtu", "9000");
    a.files["/etc/extra"] = "more";
    a.flash = vakotest::LayoutFlash(vakotest::Layout::Junior);
    vakotest::Install(a);
    // The Junior layout adds the "-j" suffix to the hardware version.
    EXPECT_EQ(ReadFile("/proc/sys/kernel/vako_hw_version"), "vako-hw-ppc-1-j\n");
    EXPECT_EQ(ReadFile("/etc.defaults/VERSION"),
              "majorversion=\"3\"\nminorversion=\"1\"\nbuildphase=\"0\"\nbuildnumber=\"284\"\n");
    // The defaults file keeps the set unique key first, followed by the default supportraid, while
    // the info file holds only what was set.
    EXPECT_EQ(ReadFile("/etc.defaults/vakoinfo.conf"), "unique=\"vakora_powerpc_m88_1hd\"\nsupportraid=\"no\"\n");
    EXPECT_EQ(ReadFile("/etc/vakoinfo.conf"), "eth0_mtu=\"9000\"\n");
    EXPECT_EQ(ReadFile("/etc/extra"), "more");
    EXPECT_TRUE(vakotest::IsDirectory("/initrd"));
    vakotest::kstub::Chip chip = vakotest::kstub::Load(vakotest::kstub::kSandboxDir);
    // The flash fixture loads as a chip with six windows whose image equals the fixture's own.
    EXPECT_EQ(chip.windows.size(), 6u);
    EXPECT_TRUE(chip.image == a.flash->chip.image);

    a.layout = vakotest::Layout::Normal;
    a.initrd = false;
    a.version.Erase("buildphase");
    // A second Install replaces the first: no "-j" suffix, no /initrd and no erased key.
    vakotest::Install(a);
    EXPECT_EQ(ReadFile("/proc/sys/kernel/vako_hw_version"), "vako-hw-ppc-1\n");
    EXPECT_FALSE(vakotest::FileExists("/initrd"));
    EXPECT_EQ(ReadFile("/etc.defaults/VERSION"), "majorversion=\"3\"\nminorversion=\"1\"\nbuildnumber=\"284\"\n");
}

TEST(Fixture, InstallsAPackage)
{
    vakotest::Package p;
    // The explicit length keeps the leading NUL byte, which a plain string literal would cut off.
    p.images["zImage"] = std::string("\0\x01kernel", 8);
    p.hda1 = "archive";
    p.withUpdater = false;
    vakotest::Install(p);
    EXPECT_EQ(ReadFile("/volume1/upd@te/VERSION"),
              "unique=\"vakora_powerpc_demo\"\nmajorversion=\"3\"\nminorversion=\"1\"\nbuildphase=\"0\"\n"
              "buildnumber=\"1001\"\nextractsize=\"1024\"\n");
    EXPECT_EQ(ReadFile("/volume1/upd@te/zImage"), std::string("\0\x01kernel", 8));
    EXPECT_EQ(ReadFile("/volume1/upd@te/hda1.tgz"), "archive");
    // With withUpdater off the directory holds only VERSION, the archive renamed to hda1.tgz and
    // the image.
    EXPECT_EQ(vakotest::ListDir("/volume1/upd@te"), (std::vector<std::string>{"VERSION", "hda1.tgz", "zImage"}));
    p.images["../escape"] = "";
    // An image name that would leave the update directory throws.
    EXPECT_THROW(vakotest::Install(p), std::invalid_argument);
}

// A tree made by the builder, run by a second runner inside this one: the
// runner's --fixture, --uptime, --cwd and --out from end to end.
TEST(Fixture, TreeRunsUnderTheRunner)
{
    vakotest::Appliance a;
    a.layout = vakotest::Layout::Junior;
    a.files["/tmp/seen"] = "in tmp";
    a.files["/bin/get_key_value"] = "#!/bin/sh\necho shadowed\n";
    a.flash = vakotest::LayoutFlash(vakotest::Layout::Junior);
    // Build writes the tree under /tmp/fx: root/ holds the files, while kernel/ holds kernel files
    // named by their flattened directory, such as sys-block for /sys/block.
    vakotest::Build(a, "/tmp/fx");
    // 0x200000 is 2097152 bytes, the count that wc -c prints inside the run below.
    EXPECT_EQ(vakotest::kstub::Load("/tmp/fx/root/.sandbox/kstub").size, 0x200000u);
    vakotest::WriteFile("/tmp/fx/kernel/sys-block/md0/md/dev-sda1/slot", "1\n");
    chmod("/tmp/fx/root/bin/get_key_value", 0755);
    vakotest::WriteFile("/tmp/fx/root/etc/secret", "s", 0600);
    // The mode and owner set here must appear unchanged inside the nested appliance.
    ASSERT_EQ(chown("/tmp/fx/root/etc/secret", 1234, 4321), 0);

    // Only /tmp is copied out, into /tmp/out, so /tmp/made comes back as /tmp/out/tmp/made and
    // nothing of /etc follows.
    auto r = vakotest::Run({kSandbox, "--fixture", "/tmp/fx", "--uptime", "500", "--cwd", "/etc.defaults", "--out",
                            "/tmp/out", "--out-path", "/tmp", "--", "sh", "-c",
                            "cat /proc/sys/kernel/vako_hw_version /sys/block/md0/md/dev-sda1/slot /tmp/seen; echo;"
                            "wc -c < /.sandbox/kstub/chip; get_key_value; stat -c '%a %u %g' /etc/secret;"
                            "stat -c '%a' /tmp; pwd; test -e /proc/sys/kernel/ostype && echo sysctls;"
                            "cut -d' ' -f1 /proc/uptime; echo made > /tmp/made; exit 4"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 4);
    std::string out = r.out;
    // Searching back from the second-to-last character skips the final line end and finds the
    // start of the last line: for "...sysctls\n500.12\n" the slice is "500.12\n".
    std::string uptime = out.substr(out.rfind('\n', out.size() - 2) + 1);
    EXPECT_EQ(out.substr(0, out.size() - uptime.size()),
              "vako-hw-ppc-1-j\n1\nin tmp\n2097152\nshadowed\n600 1234 4321\n1777\n/etc.defaults\nsysctls\n");
    EXPECT_GE(ProcUptime(uptime), 500.0);
    EXPECT_LT(ProcUptime(uptime), 500.0 + kSlack);
    EXPECT_EQ(ReadFile("/tmp/out/tmp/made"), "made\n");
    EXPECT_FALSE(vakotest::FileExists("/tmp/out/etc"));
    // Nothing of the inner run is left here.
    EXPECT_FALSE(vakotest::FileExists("/tmp/made"));
    for (const std::string &name : vakotest::ListDir("/tmp"))
        EXPECT_TRUE(name == "fx" || name == "out") << name;
    EXPECT_EQ(ReadFile("/bin/get_key_value").find("shadowed"), std::string::npos);
}

// A fixture tree's sys-class-net files, under the runner.
TEST(Fixture, TreeServesBondingFiles)
{
    // A tree with only a kernel part is enough for a fixture; sys-class-net maps to
    // /sys/class/net.
    vakotest::WriteFile("/tmp/fb/kernel/sys-class-net/bond0/bonding/slaves", "eth0 eth1\n");
    auto r = vakotest::Run({kSandbox, "--fixture", "/tmp/fb", "--", "sh", "-c",
                            "cat /sys/class/net/bond0/bonding/slaves;"
                            "test -e /sys/class/net/eth1/address && echo eth1"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // The real eth1 stays beside the fixture's bond0.
    EXPECT_EQ(r.out, "eth0 eth1\neth1\n");
}

// Counts matches that do not overlap, since each search resumes after the previous match: "aa"
// occurs twice in "aaaa".
size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Beside this appliance, not inside it: a fresh appliance, which may make
// one of its own (a third overlay inside this one the kernel refuses).
TEST(Siblings, RunACommandInAFreshApplianceBesideThisOne)
{
    vakotest::WriteFile("/etc/sibling-mark", "here\n");
    // A sibling starts fresh, so the mark written here is missing there, and it may start a runner
    // of its own.
    SiblingEnd sibling = RunSibling({"sh", "-c",
                                     std::string("test -e /etc/sibling-mark || echo fresh; ") + kSandbox +
                                         " -- echo nested; echo err >&2; exit 7"});
    ASSERT_EQ(sibling.error, "");
    // Its stderr comes through the same stream as its stdout, which is why "err" appears in the
    // output.
    EXPECT_EQ(sibling.out, "fresh\nnested\nerr\n");
    EXPECT_EQ(sibling.status, "7");
    EXPECT_TRUE(sibling.ended);
    EXPECT_EQ(ReadFile("/etc/sibling-mark"), "here\n");
}

// Made as this one was: the same fixture and uptime, and nothing of what
// was written in this one since.
TEST(Siblings, AreMadeAsTheirApplianceWas)
{
    vakotest::WriteFile("/tmp/fs/root/etc/fixture-mark", "from the fixture\n");
    vakotest::WriteFile("/tmp/fs/kernel/proc-sys-kernel/vako_hw_version", "hw-s\n");
    // The inner shell writes a mark in the nested appliance and then execs this binary with "$@";
    // the lone "sh" becomes $0, so this program's words start at $1.
    std::vector<std::string> argv = {kSandbox,   "--fixture", "/tmp/fs",
                                     "--uptime", "500",       "--",
                                     "sh",       "-c",        "echo x > /etc/inner-mark && exec \"$@\"",
                                     "sh"};
    for (std::string &word : vakotest::ThisProgramCommand())
        argv.push_back(word);
    vakotest::RunOptions opt;
    // The rerun binary acts as the sibling probe: the sibling must show the fixture's files and
    // hardware version, lack the inner mark and start at the fixture's uptime.
    opt.env = {"VAKOTEST_ASK_SIBLING=cat /etc/fixture-mark /proc/sys/kernel/vako_hw_version;"
               "test -e /etc/inner-mark || echo fresh; cut -d' ' -f1 /proc/uptime; exit 3"};
    vakotest::RunResult r = vakotest::Run(argv, opt);
    EXPECT_EQ(r.err, "");
    // The sibling's exit 3 returns as the probe's exit status, which the nested runner passes on.
    EXPECT_EQ(r.status, 3);
    std::string out = r.out;
    std::string uptime = out.substr(out.rfind('\n', out.size() - 2) + 1);
    EXPECT_EQ(out.substr(0, out.size() - uptime.size()), "from the fixture\nhw-s\nfresh\n");
    EXPECT_GE(ProcUptime(uptime), 500.0);
    EXPECT_LT(ProcUptime(uptime), 500.0 + kSlack);
}

// A command goes in one request of at most its room: one that fills it
// runs; one byte more the kit refuses before sending, with its size, and
// the runner runs nothing of such a request sent by another asker.
TEST(Siblings, ACommandLongerThanOneRequestIsRefused)
{
    const std::vector<std::string> bare = {"sh", "-c", "echo ran", ""};
    const size_t room = vakoappliance::kSiblingRequestMax;
    std::vector<std::string> fits = bare, over = bare;
    // The final argument is sized so that the request is exactly the room; one byte more makes the
    // second case.
    fits.back().assign(room - vakoappliance::SiblingRequest(bare).size(), 'x');
    over.back().assign(fits.back().size() + 1, 'x');
    ASSERT_EQ(vakoappliance::SiblingRequest(fits).size(), room);

    SiblingEnd sibling = RunSibling(fits);
    ASSERT_EQ(sibling.error, "");
    EXPECT_EQ(sibling.out, "ran\n");
    EXPECT_EQ(sibling.status, "0");
    EXPECT_TRUE(sibling.ended);

    // The kit checks the size itself and reports it as an error without starting anything.
    EXPECT_EQ(RunSibling(over).error, "a command of 65537 bytes is too long for a sibling (at most 65536)");

    // The request is sent by hand so that the runner's own check is reached.
    int conn = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", vakoappliance::kSiblingsSocket);
    ASSERT_EQ(connect(conn, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << strerror(errno);
    int pipe[2];
    ASSERT_EQ(pipe2(pipe, O_CLOEXEC), 0);
    // All three standard streams are the write end of a single pipe, so the pipe ends only when
    // the runner drops every copy.
    int stdio[3] = {pipe[1], pipe[1], pipe[1]};
    ASSERT_TRUE(vakoappliance::SendFds(conn, stdio, 3, vakoappliance::SiblingRequest(over))) << strerror(errno);
    // The local copy of the write end is closed, otherwise the pipe could never report its end.
    close(pipe[1]);
    auto [refusedOut, outEnded] = ReadToEnd(pipe[0]);
    auto [refusedStatus, connEnded] = ReadToEnd(conn);
    close(pipe[0]);
    close(conn);
    EXPECT_EQ(refusedOut, "");
    EXPECT_EQ(refusedStatus, "");
    // The runner closes both without writing anything and without sending a status.
    EXPECT_TRUE(outEnded && connEnded);
}

// A test binary whose runner of one test was killed leaves nothing running.
TEST(Siblings, AnAskerThatHangsUpEndsTheCommandAndItsAppliance)
{
    vakotest::Sibling sibling = vakotest::StartSibling({"sh", "-c", "sleep 1000 & echo started; wait; echo not ended"});
    ASSERT_EQ(sibling.error, "");
    char line[8] = {};
    // Waits for exactly "started\n", so the command is known to be running before the hang-up.
    ASSERT_EQ(read(sibling.out, line, sizeof line), 8);
    EXPECT_EQ(std::string(line, 8), "started\n");
    // Closing the connection is the hang-up; "not ended" must never appear, since the shell is
    // ended together with its background sleep.
    close(sibling.conn);
    // Its output ends when every process of the appliance has.
    auto [rest, ended] = ReadToEnd(sibling.out);
    close(sibling.out);
    EXPECT_EQ(rest, "");
    EXPECT_TRUE(ended);
}

// Tests for WholeRun, there only when VAKOTEST_WHOLE_PROBE is set: each of
// two finds no mark in its appliance and leaves one; a third is killed.
class WholeRunProbe : public testing::Test {
public:
    // killed_ selects the probe that sends SIGKILL to itself; a killed test binary exits with 137.
    explicit WholeRunProbe(bool killed) : killed_(killed) {}
    void TestBody() override
    {
        if (killed_)
            kill(getpid(), SIGKILL);
        // With repeats and shuffling, a shared appliance would let a later run find the mark left
        // by an earlier one.
        EXPECT_FALSE(vakotest::FileExists("/etc/whole-run-mark"));
        vakotest::WriteFile("/etc/whole-run-mark", "");
    }

private:
    bool killed_;
};
const int gWholeRunProbes = [] {
    // The probes are registered only when the variable is set, so an ordinary run never contains
    // them; each test gets a new object from the factory.
    if (getenv("VAKOTEST_WHOLE_PROBE")) {
        for (const char *name : {"LeavesAMark", "LeavesAMarkToo", "IsKilled"}) {
            bool killed = std::string(name) == "IsKilled";
            testing::RegisterTest("WholeRunProbe", name, nullptr, nullptr, __FILE__, __LINE__,
                                  [killed]() -> WholeRunProbe * { return new WholeRunProbe(killed); });
        }
    }
    return 0;
}();

// Run whole, in any order, a binary runs each test in an appliance of its
// own: no test finds what another left, a killed one fails alone, and the
// summary and status are GoogleTest's.
TEST(WholeRun, EachTestRunsInAnApplianceOfItsOwn)
{
    std::vector<std::string> self = vakotest::ThisProgramCommand();
    vakotest::RunOptions opt;
    opt.env = {"VAKOTEST_WHOLE_PROBE=1", "VAKOTEST_JOBS=2"};
    opt.hangSeconds = 600;
    // With two repeats, each probe must pass twice and each repeat must print its own summary of 2
    // tests, whether in order or shuffled.
    for (const char *order : {"--gtest_shuffle=0", "--gtest_shuffle=1"}) {
        SCOPED_TRACE(order);
        std::vector<std::string> argv = self;
        argv.insert(argv.end(), {"--gtest_filter=WholeRunProbe.LeavesAMark*", order, "--gtest_repeat=2"});
        vakotest::RunResult r = vakotest::Run(argv, opt);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(Count(r.out, "[       OK ] WholeRunProbe.LeavesAMark ("), 2u) << r.out;
        EXPECT_EQ(Count(r.out, "[       OK ] WholeRunProbe.LeavesAMarkToo ("), 2u) << r.out;
        EXPECT_EQ(Count(r.out, "[  PASSED  ] 2 tests.\n"), 2u) << r.out;
    }
    std::vector<std::string> argv = self;
    argv.push_back("--gtest_filter=WholeRunProbe.*");
    vakotest::RunResult r = vakotest::Run(argv, opt);
    // The killed probe alone fails: the run exits with 1, reports exit status 137 for that probe,
    // and still passes the other two.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.out.find("[ RUN      ] WholeRunProbe.IsKilled\n[  FAILED  ] WholeRunProbe.IsKilled (exit status 137)\n"),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("[  PASSED  ] 2 tests.\n[  FAILED  ] 1 test, listed below:\n"
                         "[  FAILED  ] WholeRunProbe.IsKilled\n\n  1 FAILED TEST\n"),
              std::string::npos)
        << r.out;
}

} // namespace
