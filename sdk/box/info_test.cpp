/*
 * Tests for the appliance information calls: writing a key into /etc/vakoinfo.conf under the lock
 * table's hold, reading the RAID factory key through /bin/get_key_value, and deciding the junior
 * model from the unique identifier and a kernel file. Each test prepares files with the vakotest
 * helpers, calls one function, and then checks the return value, the recorded error code and
 * source name, the file contents, and whether another process can still take the lock.
 * Table-driven cases run under SCOPED_TRACE, so a failing case names its input.
 */
#include "vako/info.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "slib/error.h"
#include "slib/lock.h"
#include "vakotest/files.h"
#include "vakotest/lockhold.h"
#include "vakotest/logs.h"
#include "vakotest/run.h"
#include "vakotest/sleeps.h"

using vakotest::FileExists;
using vakotest::ForkChild;
using vakotest::MonotonicMs;
using vakotest::ReadFile;
using vakotest::WaitChild;
using vakotest::WriteFile;

namespace {

// Three write paths run in order: creating the missing file, appending an absent key, and
// collapsing duplicate lines. Each value is written quoted, as key="value" followed by a newline.
TEST(InfoSetKeyValue, WritesKeyLines)
{
    // Missing file: created.
    ASSERT_EQ(VAKOINFOSetKeyValue("first", "1"), 0);
    EXPECT_EQ(ReadFile("/etc/vakoinfo.conf"), "first=\"1\"\n");
    // Absent key: appended.
    ASSERT_EQ(VAKOINFOSetKeyValue("supportMTU", "yes"), 0);
    EXPECT_EQ(ReadFile("/etc/vakoinfo.conf"), "first=\"1\"\nsupportMTU=\"yes\"\n");
    // Present twice: one line left, where the first was.
    WriteFile("/etc/vakoinfo.conf", "eth0_mtu=\"1500\"\nother=\"x\"\neth0_mtu=\"9000\"\n");
    // The key appears twice, on lines one and three. The result keeps a single line where the
    // first one stood and drops the later one, so "other" ends the file.
    ASSERT_EQ(VAKOINFOSetKeyValue("eth0_mtu", "4000"), 0);
    EXPECT_EQ(ReadFile("/etc/vakoinfo.conf"), "eth0_mtu=\"4000\"\nother=\"x\"\n");
    // Released after each write.
    EXPECT_TRUE(vakotest::OtherProcessCanLock(0x806));
}

TEST(InfoSetKeyValue, NullArgumentsTakeNoLock)
{
    // The file is removed first, so the last check proves that a refused call creates nothing.
    vakotest::RemoveFile("/etc/vakoinfo.conf");
    EXPECT_EQ(VAKOINFOSetKeyValue(nullptr, "v"), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x0D00);
    EXPECT_STREQ(SLIBErrorGetFile(), "info_set_key_value");
    // Clearing the code between calls shows that the null value records its own code rather than
    // leaving the earlier one in place.
    SLIBErrorSet(0);
    EXPECT_EQ(VAKOINFOSetKeyValue("k", nullptr), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x0D00);
    EXPECT_STREQ(SLIBErrorGetFile(), "info_set_key_value");
    // Neither the lock directory nor the info file appears, so the arguments are checked before
    // any lock is taken.
    EXPECT_FALSE(FileExists("/tmp/lock"));
    EXPECT_FALSE(FileExists("/etc/vakoinfo.conf"));
}

TEST(InfoSetKeyValue, HeldLockTimesOutAndWritesNothing)
{
    WriteFile("/etc/vakoinfo.conf", "k=\"old\"\n");
    // Another process holds the lock for the whole test, so every attempt made by the call fails.
    vakotest::OtherLockHolder other(0x806);
    vakotest::SleepLog sleeps;
    // Wall time is measured as well as the logged pauses, so pauses that were only logged and
    // never taken would fail the bound below: 101 pauses of 50 ms make 5050 ms, and at least 4950
    // ms must pass.
    int64_t t0 = MonotonicMs();
    EXPECT_EQ(VAKOINFOSetKeyValue("k", "new"), -1);
    int64_t spent = MonotonicMs() - t0;
    EXPECT_EQ(SLIBErrorGet(), 0x0400);
    // The lock's 5 seconds: 101 attempts, a pause of 50 ms after each.
    EXPECT_EQ(sleeps.Micros(), std::vector<int64_t>(101, 50000));
    EXPECT_GE(spent, 4950);
    // The old value survives: a lock that times out means no write at all.
    EXPECT_EQ(ReadFile("/etc/vakoinfo.conf"), "k=\"old\"\n");
}

TEST(InfoSetKeyValue, FailedWriteReleasesTheLock)
{
    WriteFile("/etc/vakoinfo.conf", "k=\"old\"\n");
    // A value with a line end would add a line of its own: the writer refuses it.
    EXPECT_EQ(VAKOINFOSetKeyValue("k", "a\ninjected=\"1\""), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x0D00);
    EXPECT_EQ(ReadFile("/etc/vakoinfo.conf"), "k=\"old\"\n");
    // The refused value still leaves the lock free for another process afterwards.
    EXPECT_TRUE(vakotest::OtherProcessCanLock(0x806));

    // A directory in place of the file makes the write itself fail after the lock has been taken.
    vakotest::RemoveFile("/etc/vakoinfo.conf");
    vakotest::MakeDirs("/etc/vakoinfo.conf");
    EXPECT_EQ(VAKOINFOSetKeyValue("k", "v"), -1);
    // The code must differ from the timeout's, which shows that the failure came from writing and
    // not from locking.
    EXPECT_NE(SLIBErrorGet(), 0x0400);
    EXPECT_TRUE(vakotest::OtherProcessCanLock(0x806));
}

TEST(InfoSetKeyValue, NestsInACallersHold)
{
    // The test takes the lock first, and the call made inside that hold must still succeed and
    // write.
    ASSERT_EQ(ErrSLIBFileLock(0x806, 5), 0);
    EXPECT_EQ(VAKOINFOSetKeyValue("k", "v"), 0);
    EXPECT_EQ(ReadFile("/etc/vakoinfo.conf"), "k=\"v\"\n");
    // The caller's hold is still in force.
    EXPECT_FALSE(vakotest::OtherProcessCanLock(0x805));
    // Only the caller's own release frees the lock for another process.
    EXPECT_EQ(ErrSLIBFileUnlock(0x800), 0);
    EXPECT_TRUE(vakotest::OtherProcessCanLock(0x806));
}

TEST(SupportRaid, AnswersFromTheFactoryKey)
{
    // Any value whose first three letters are yes, in any case, answers 1. "ye", an empty value or
    // a missing key answers 0.
    struct Case {
        const char *conf;
        int raid;
    } cases[] = {
        {"supportraid=\"yes\"\n", 1}, {"supportraid=\"YES\"\n", 1},
        {"supportraid=\"yEs\"\n", 1}, {"supportraid=\"yessir, with a long tail\"\n", 1},
        {"supportraid=\"no\"\n", 0},  {"supportraid=\"ye\"\n", 0},
        {"supportraid=\"\"\n", 0},    {"unique=\"vakora_powerpc_m88_1hd\"\n", 0},
    };
    // The writable copy says yes. Every case that answers 0 therefore shows that only
    // /etc.defaults is read.
    WriteFile("/etc/vakoinfo.conf", "supportraid=\"yes\"\n"); // never consulted
    for (const Case &c : cases) {
        SCOPED_TRACE(c.conf);
        WriteFile("/etc.defaults/vakoinfo.conf", c.conf);
        EXPECT_EQ(VAKOConfSupportRaid(), c.raid);
    }
    // Each command run is logged to /.sandbox/calls: exactly one get_key_value run per case, with
    // the factory file and the key as its arguments.
    std::string calls;
    for (size_t i = 0; i < std::size(cases); ++i)
        calls += "get_key_value /etc.defaults/vakoinfo.conf supportraid\n";
    EXPECT_EQ(ReadFile("/.sandbox/calls"), calls);
}

TEST(SupportRaid, OnlyTheFirstOutputLineCounts)
{
    // A program of this test's own in place of the stand-in prints exactly this.
    struct Case {
        const char *out;
        int raid;
    } cases[] = {
        {"Yes\n", 1}, {"yes", 1}, {"no\nyes\n", 0}, {"\nyes\n", 0}, {"", 0}, {" yes\n", 0},
    };
    // Only the first output line counts, compared without case. An empty first line or a leading
    // space answers 0, and "yes" without a newline still answers 1.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.out);
        WriteFile("/tmp/gkv.out", c.out);
        // The script is rewritten for each case and only prints /tmp/gkv.out, so the call reads
        // exactly that text.
        WriteFile("/bin/get_key_value", "#!/bin/sh\nexec cat /tmp/gkv.out\n", 0755);
        EXPECT_EQ(VAKOConfSupportRaid(), c.raid);
    }
}

TEST(SupportRaid, MissingProgramAnswersNo)
{
    WriteFile("/etc.defaults/vakoinfo.conf", "supportraid=\"yes\"\n");
    // Without the program the answer is 0, even though the factory file says yes.
    vakotest::RemoveFile("/bin/get_key_value");
    EXPECT_EQ(VAKOConfSupportRaid(), 0);
}

TEST(SupportRaid, CommandThatCannotStartIsLogged)
{
    WriteFile("/etc.defaults/vakoinfo.conf", "supportraid=\"yes\"\n");
    // LOG_NDELAY opens the syslog connection now, so the error can still be sent once no
    // descriptors are left.
    openlog(nullptr, LOG_NDELAY, LOG_USER); // connected before the descriptors run out
    struct rlimit old;
    getrlimit(RLIMIT_NOFILE, &old);
    // The soft limit drops to 64 so the loop below runs out of descriptors quickly. The hard limit
    // stays, so the old limit can be restored.
    struct rlimit low = {64, old.rlim_max};
    setrlimit(RLIMIT_NOFILE, &low);
    std::vector<int> fds;
    // dup of descriptor 0 repeats until it fails, leaving no descriptor free for popen.
    for (int fd; (fd = dup(0)) >= 0;)
        fds.push_back(fd);
    int raid = VAKOConfSupportRaid();
    // The descriptors and the limit are restored before any check, so gtest's own output has
    // descriptors to use.
    for (int fd : fds)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(raid, 0);
    std::vector<vakotest::SyslogLine> lines = vakotest::SyslogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LOG_ERR);
    // Exactly one error line names the function, the full command and the errno text for running
    // out of descriptors.
    EXPECT_TRUE(vakotest::LogPatternMatches("conf_support_raid:{L} Failed to popen cmd = '/bin/get_key_value "
                                            "/etc.defaults/vakoinfo.conf supportraid', errno=Too many open files",
                                            lines[0].text))
        << lines[0].text;
}

TEST(IsJunior, FromTheModelIdentifier)
{
    // The kernel file says "not junior" throughout: the identifier decides.
    vakotest::MountKernelFile("/proc/sys/kernel/vako_hw_version", "4.1\n");
    // The identifier "sdkdebug", any identifier starting with it, or any ending in "_junior"
    // counts as junior. The match is case-sensitive, so the upper-case forms answer 0, as does a
    // file with no unique key.
    struct Case {
        const char *conf;
        int junior;
    } cases[] = {
        {"unique=\"sdkdebug\"\n", 1},
        {"unique=\"sdkdebug_anything\"\n", 1},
        {"unique=\"SDKDEBUG_x\"\n", 0},
        {"unique=\"vakora_powerpc_m88_1hd_junior\"\n", 1},
        {"unique=\"_junior\"\n", 1},
        {"unique=\"vakora_powerpc_m88_1hd_JUNIOR\"\n", 0},
        {"unique=\"vakora_powerpc_m88_1hd\"\n", 0},
        {"maxshares=\"256\"\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.conf);
        WriteFile("/etc.defaults/vakoinfo.conf", c.conf);
        EXPECT_EQ(VAKOIsJunior(), c.junior);
    }
    // With no factory file at all, the answer is 0.
    vakotest::RemoveFile("/etc.defaults/vakoinfo.conf");
    EXPECT_EQ(VAKOIsJunior(), 0);
}

TEST(IsJunior, FromTheKernelFile)
{
    // The identifier "_JUNIOR" answers 0 on its own terms, so the kernel file decides each case
    // below.
    WriteFile("/etc.defaults/vakoinfo.conf", "unique=\"vakora_powerpc_m88_1hd_JUNIOR\"\n");
    // The last character read is dropped. With 96 x's, "-j\n" fits in the 99 characters read, and
    // the newline is the character dropped. With 97 x's, the 99 characters end at "-j", the j is
    // dropped, and the answer is 0.
    struct Case {
        std::string line;
        int junior;
    } cases[] = {
        {"4.1-j\n", 1},
        {"4.1-J\n", 0},
        {"-j\n", 1},
        {"-j", 0}, // the dropped last character is the j
        {"4.1-j", 0},
        {"4.1-jj\n", 0},
        {"j\n", 0},
        {"4.1-j\nsecond line\n", 1},
        {"4.1\n4.1-j\n", 0},
        {"", 0},
        {std::string(96, 'x') + "-j\n", 1},
        {std::string(97, 'x') + "-j\n", 0}, // only 99 characters are read
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        vakotest::MountKernelFile("/proc/sys/kernel/vako_hw_version", c.line);
        EXPECT_EQ(VAKOIsJunior(), c.junior);
    }
    // With no kernel file the answer is 0.
    vakotest::RemoveFile("/proc/sys/kernel/vako_hw_version");
    EXPECT_EQ(VAKOIsJunior(), 0);
}

TEST(IsJunior, ShortOrOverlongIdentifierAnswersNo)
{
    vakotest::MountKernelFile("/proc/sys/kernel/vako_hw_version", "4.1-j\n");
    // A 5-character identifier and a 100-character one answer 0 even though the kernel file says
    // junior, while "abcdef" answers 1: identifiers outside some length range are refused before
    // either check.
    for (const std::string &unique : {std::string("abcde"), std::string(100, 'a')}) {
        SCOPED_TRACE(unique);
        WriteFile("/etc.defaults/vakoinfo.conf", "unique=\"" + unique + "\"\n");
        EXPECT_EQ(VAKOIsJunior(), 0);
    }
    WriteFile("/etc.defaults/vakoinfo.conf", "unique=\"abcdef\"\n");
    EXPECT_EQ(VAKOIsJunior(), 1);
}

} // namespace
