/*
 * Runs the schedule calls against the real /etc/crontab. Each test sets the file's text, calls
 * Set, Get or Remove, and then checks the whole file, the returned fields, the recorded SLIB error
 * code and source name, and the syslog lines that vakotest captures. A forked child whose pid is
 * written to /var/run/crond.pid takes crond's place, so a test can check that an update sent
 * SIGHUP. Table-driven cases trace the line format, the refused schedules and the parsing edge
 * cases.
 */
#include "vako/schedule.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "slib/error.h"
#include "vakotest/testkit.h"

using vakotest::ReadFile;
using vakotest::SyslogHas;
using vakotest::WriteFile;

namespace {

constexpr const char *kCrontab = "/etc/crontab";
// A comment, a MAILTO setting and an unrelated job line. Tests append after it and expect it
// unchanged byte for byte, so any write that touches a non-matching line shows up.
constexpr const char *kHead = "# system crontab\nMAILTO=\"\"\n0\t1\t*\t*\t*\troot\t/usr/bin/other --x\n";

// Zeroes the whole struct first, so fields not passed, such as runsPerDay, start at 0. snprintf
// cuts an overlong command to fit and still ends it with '\0'.
VAKOSCHEDULE Schedule(int weekdays, int start, int end, int interval, int minute, const std::string &cmd)
{
    VAKOSCHEDULE s;
    memset(&s, 0, sizeof s);
    s.weekdays = weekdays;
    s.startHour = start;
    s.endHour = end;
    s.interval = interval;
    s.minute = minute;
    snprintf(s.szCommand, sizeof s.szCommand, "%s", cmd.c_str());
    return s;
}

// A crond stand-in: a process whose pid stands in /var/run/crond.pid and
// that SIGHUP ends.
pid_t StartCrond()
{
    // The child waits in pause() until a signal arrives; the default action of SIGHUP ends it.
    pid_t pid = vakotest::ForkChild([] {
        pause();
        return 0;
    });
    WriteFile("/var/run/crond.pid", std::to_string(pid) + "\n");
    return pid;
}

// Waits for the child and expects WaitChild to report an end by SIGHUP as 128 + SIGHUP.
void ExpectHupped(pid_t crond) { EXPECT_EQ(vakotest::WaitChild(crond), 128 + SIGHUP); }

TEST(Schedule, SetAppendsTheLineAndSignalsCrond)
{
    WriteFile(kCrontab, kHead);
    pid_t crond = StartCrond();
    // 0x7F is the every-day mask, so the week-days field becomes '*', and interval 0 gives the
    // hour "3".
    VAKOSCHEDULE s = Schedule(0x7F, 3, 3, 0, 30, "/usr/bin/backup --task 7");
    ASSERT_EQ(VAKOScheduleSet(&s), 0);
    // No line held the command, so the new line is appended after kHead.
    EXPECT_EQ(ReadFile(kCrontab), std::string(kHead) + "30\t3\t*\t*\t*\troot\t/usr/bin/backup --task 7\n");
    ExpectHupped(crond);
}

TEST(Schedule, LineFormats)
{
    struct Case {
        int weekdays, start, end, interval, minute;
        const char *line;
    };
    // 0x2A is days 1, 3 and 5. 0xFF is not the every-day value, so all seven days are listed and
    // bit 7 is ignored. 5-5/2 collapses to "5" because start equals end, and interval 0 turns 4-20
    // into "4".
    const Case cases[] = {
        {0x2A, 1, 13, 4, 0, "0\t1-13/4\t*\t*\t1,3,5\troot\t/bin/job"},
        {0xFF, 0, 23, 1, 59, "59\t0-23/1\t*\t*\t0,1,2,3,4,5,6\troot\t/bin/job"},
        {0x61, 5, 5, 2, 15, "15\t5\t*\t*\t0,5,6\troot\t/bin/job"},
        {0x7F, 4, 20, 0, 7, "7\t4\t*\t*\t*\troot\t/bin/job"},
    };
    for (const Case &c : cases) {
        // Emptied for each case, so the written line is the whole file.
        WriteFile(kCrontab, "");
        VAKOSCHEDULE s = Schedule(c.weekdays, c.start, c.end, c.interval, c.minute, "/bin/job");
        ASSERT_EQ(VAKOScheduleSet(&s), 0) << c.line;
        EXPECT_EQ(ReadFile(kCrontab), std::string(c.line) + "\n");
    }
}

TEST(Schedule, SetReplacesTheLineHoldingTheCommandInPlace)
{
    // The matching line sits between other lines; it must be rewritten at the same place, with the
    // lines after it kept.
    WriteFile(kCrontab,
              std::string(kHead) + "0\t2\t*\t*\t*\troot\t/usr/bin/backup --task 7\n5\t5\t*\t*\t*\troot\t/bin/last\n");
    // 0x01 is day 0 alone, written as "0".
    VAKOSCHEDULE s = Schedule(0x01, 6, 6, 0, 45, "/usr/bin/backup --task 7");
    ASSERT_EQ(VAKOScheduleSet(&s), 0);
    EXPECT_EQ(ReadFile(kCrontab),
              std::string(kHead) + "45\t6\t*\t*\t0\troot\t/usr/bin/backup --task 7\n5\t5\t*\t*\t*\troot\t/bin/last\n");
}

TEST(Schedule, BadSchedulesAreRefused)
{
    struct Case {
        VAKOSCHEDULE s;
        const char *message;
    };
    // Each case breaks one rule: 0x80 shares no bit with the every-day mask, minute 60, start 9
    // above end 8, hour 24, interval 24, a negative hour or minute, an empty command, or a CR or
    // LF in the command. The message lists start, minute, interval, end, so start 9, end 8,
    // interval 1 reads "9,0,1,8".
    const Case cases[] = {
        {Schedule(0x80, 1, 1, 0, 0, "/bin/job"), "time or command error 1,0,0,1,/bin/job"},
        {Schedule(0x7F, 1, 1, 0, 60, "/bin/job"), "time or command error 1,60,0,1,/bin/job"},
        {Schedule(0x7F, 9, 8, 1, 0, "/bin/job"), "time or command error 9,0,1,8,/bin/job"},
        {Schedule(0x7F, 24, 24, 0, 0, "/bin/job"), "time or command error 24,0,0,24,/bin/job"},
        {Schedule(0x7F, 1, 2, 24, 0, "/bin/job"), "time or command error 1,0,24,2,/bin/job"},
        {Schedule(0x7F, -1, 2, 0, 0, "/bin/job"), "time or command error -1,0,0,2,/bin/job"},
        {Schedule(0x7F, 1, 1, 0, -1, "/bin/job"), "time or command error 1,-1,0,1,/bin/job"},
        // Nothing to run, or a second line of its own.
        {Schedule(0x7F, 1, 1, 0, 0, ""), "time or command error 1,0,0,1,"},
        {Schedule(0x7F, 1, 1, 0, 0, "/bin/job\n* * * * * root /bin/evil"),
         "time or command error 1,0,0,1,/bin/job\n* * * * * root /bin/evil"},
        {Schedule(0x7F, 1, 1, 0, 0, "/bin/job\r"), "time or command error 1,0,0,1,/bin/job\r"},
    };
    // The crontab is written once and checked after the loop, so none of the refused schedules may
    // have changed it.
    WriteFile(kCrontab, kHead);
    for (const Case &c : cases) {
        vakotest::SyslogClear();
        VAKOSCHEDULE s = c.s;
        EXPECT_EQ(VAKOScheduleSet(&s), -1) << c.message;
        // Every refusal records the same code under the setter's source name, with exactly one
        // syslog line that begins with the function's own name rather than the lambda's.
        EXPECT_EQ(SLIBErrorGet(), 0x0D00);
        EXPECT_STREQ(SLIBErrorGetFile(), "crontab_schedule_set");
        std::vector<std::string> texts = vakotest::SyslogTexts();
        ASSERT_EQ(texts.size(), 1u) << c.message;
        EXPECT_TRUE(texts[0].starts_with("VAKOScheduleSet(")) << texts[0];
        EXPECT_TRUE(texts[0].ends_with(std::string("): ") + c.message)) << texts[0];
    }
    EXPECT_EQ(ReadFile(kCrontab), kHead);
    // A null schedule is refused with the same code.
    EXPECT_EQ(VAKOScheduleSet(nullptr), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x0D00);
}

TEST(Schedule, LineThatWouldBeCutIsRefused)
{
    WriteFile(kCrontab, kHead);
    // 1023 characters fit the line buffer; the command makes the line longer.
    std::string prefix = "30\t3\t*\t*\t*\troot\t";
    // The prefix is 16 characters, so 1002 'c's make a 1007-character command and a 1023-character
    // line, the longest that fits with its terminator.
    VAKOSCHEDULE fits = Schedule(0x7F, 3, 3, 0, 30, "/bin/" + std::string(1023 - prefix.size() - 5, 'c'));
    ASSERT_EQ(VAKOScheduleSet(&fits), 0);
    std::string content = ReadFile(kCrontab);
    // One more character makes 1024, which snprintf reports as cut, so Set refuses and the file
    // stays as it was.
    VAKOSCHEDULE cut = Schedule(0x7F, 3, 3, 0, 30, "/bin/" + std::string(1023 - prefix.size() - 4, 'd'));
    EXPECT_EQ(VAKOScheduleSet(&cut), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x0D00);
    EXPECT_EQ(ReadFile(kCrontab), content);
}

TEST(Schedule, GetReadsTheLineBack)
{
    WriteFile(kCrontab, std::string(kHead) + "0\t1-13/4\t*\t*\t1,3,5\troot\t/usr/bin/backup --task 7\n");
    VAKOSCHEDULE s = Schedule(0, 0, 0, 0, 0, "");
    // The pattern is found inside the line. Only the first word of the command comes back, and
    // runs per day is (13 - 1) / 4 + 1 = 4.
    ASSERT_EQ(VAKOScheduleGet("backup --task 7", &s), 1);
    EXPECT_EQ(s.weekdays, 0x2A);
    EXPECT_EQ(s.startHour, 1);
    EXPECT_EQ(s.endHour, 13);
    EXPECT_EQ(s.interval, 4);
    EXPECT_EQ(s.minute, 0);
    EXPECT_EQ(s.runsPerDay, 4);
    EXPECT_STREQ(s.szCommand, "/usr/bin/backup");
}

TEST(Schedule, GetFields)
{
    struct Case {
        const char *hours, *wdays;
        int weekdays, start, end, interval, runs;
    };
    // '*' in the hours reaches atoi and gives hour 0. "0,7,9" keeps only day 0: the 7 is dropped
    // without a log and the 9 with one. 2-20/6 runs (20 - 2) / 6 + 1 = 4 times, and 20-2/3 is
    // accepted with start above end and gives -5.
    const Case cases[] = {
        {"*", "*", 0x7F, 0, 0, 0, 1},         {"7", "0,7,9", 0x01, 7, 7, 0, 1},    {"23", "6", 0x40, 23, 23, 0, 1},
        {"2-20/6", "1,2", 0x06, 2, 20, 6, 4}, {"20-2/3", "3", 0x08, 20, 2, 3, -5},
    };
    for (const Case &c : cases) {
        WriteFile(kCrontab, std::string("15\t") + c.hours + "\t*\t*\t" + c.wdays + "\troot\t/bin/job arg\n");
        VAKOSCHEDULE s = Schedule(0, 0, 0, 0, 0, "");
        // Cleared before each Get, so the check after the loop sees only what the last case
        // logged.
        vakotest::SyslogClear();
        ASSERT_EQ(VAKOScheduleGet("/bin/job", &s), 1) << c.hours;
        EXPECT_EQ(s.weekdays, c.weekdays) << c.wdays;
        EXPECT_EQ(s.startHour, c.start) << c.hours;
        EXPECT_EQ(s.endHour, c.end) << c.hours;
        EXPECT_EQ(s.interval, c.interval) << c.hours;
        EXPECT_EQ(s.runsPerDay, c.runs) << c.hours;
        EXPECT_EQ(s.minute, 15);
    }
    EXPECT_TRUE(vakotest::SyslogTexts().empty());
    // 9 is reported and passed over.
    WriteFile(kCrontab, "15\t7\t*\t*\t0,7,9\troot\t/bin/job\n");
    VAKOSCHEDULE s = Schedule(0, 0, 0, 0, 0, "");
    vakotest::SyslogClear();
    // Exactly one log line, for day 9; it carries Get's name because ParseWeekDays logs under that
    // name.
    ASSERT_EQ(VAKOScheduleGet("/bin/job", &s), 1);
    std::vector<std::string> texts = vakotest::SyslogTexts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(texts[0].starts_with("VAKOScheduleGet(")) << texts[0];
    EXPECT_TRUE(texts[0].ends_with("): wday field exceeded. : 9")) << texts[0];
}

TEST(Schedule, GetRefusesBadFields)
{
    struct Case {
        std::string line;
        std::string message;
    };
    // "1-5" and "1,5" are longer than two characters without both '-' and '/'. Hour 24 and end
    // hour 30 fail the 0-to-23 check after parsing. A line that is only a command leaves both
    // fields empty. The long fields are 21 and 20 characters, past the 19 allowed.
    const Case cases[] = {
        {"15\t1-5\t*\t*\t*\troot\t/bin/job", "): hour field format error. : 1-5"},
        {"15\t1,5\t*\t*\t*\troot\t/bin/job", "): hour field format error. : 1,5"},
        {"15\t24\t*\t*\t*\troot\t/bin/job", "): hour field exceeded. : "},
        {"15\t1-30/2\t*\t*\t*\troot\t/bin/job", "): hour field exceeded. : "},
        {"/bin/job", "): wday or hours field from /etc/crontab is empty "},
        // Fields longer than 19 characters.
        {"15\t1-2/" + std::string(16, '0') + "1\t*\t*\t*\troot\t/bin/job",
         "): wday or hours field from /etc/crontab is too long"},
        {"15\t1\t*\t*\t" + std::string(20, '1') + "\troot\t/bin/job",
         "): wday or hours field from /etc/crontab is too long"},
    };
    for (const Case &c : cases) {
        WriteFile(kCrontab, c.line + "\n");
        VAKOSCHEDULE s = Schedule(0, 0, 0, 0, 0, "");
        vakotest::SyslogClear();
        EXPECT_EQ(VAKOScheduleGet("/bin/job", &s), -1) << c.line;
        std::vector<std::string> texts = vakotest::SyslogTexts();
        ASSERT_EQ(texts.size(), 1u) << c.line;
        EXPECT_TRUE(texts[0].starts_with("VAKOScheduleGet(")) << texts[0];
        EXPECT_TRUE(texts[0].ends_with(c.message)) << texts[0];
    }
}

TEST(Schedule, GetOfACommandThatStandsInNoLine)
{
    // Lines starting with '#' or ';' do not count as matches. So Get returns 0, records the
    // not-found code under its own source name and leaves the struct untouched.
    WriteFile(kCrontab, std::string(kHead) + "#0\t1\t*\t*\t*\troot\t/bin/job\n;0\t1\t*\t*\t*\troot\t/bin/job\n");
    VAKOSCHEDULE s = Schedule(0, 0, 0, 0, 0, "keep");
    EXPECT_EQ(VAKOScheduleGet("/bin/job", &s), 0);
    EXPECT_EQ(SLIBErrorGet(), 0x2000);
    EXPECT_STREQ(SLIBErrorGetFile(), "crontab_schedule_get");
    EXPECT_STREQ(s.szCommand, "keep");
    // Null arguments give -1, and a missing crontab is a read failure rather than a not-found.
    EXPECT_EQ(VAKOScheduleGet(nullptr, &s), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x0D00);
    EXPECT_EQ(VAKOScheduleGet("/bin/job", nullptr), -1);
    vakotest::RemoveFile(kCrontab);
    EXPECT_EQ(VAKOScheduleGet("/bin/job", &s), -1);
}

TEST(Schedule, LongLinesAndCommentsAroundTheSchedule)
{
    std::string longOther = "0\t1\t*\t*\t*\troot\t/bin/other " + std::string(5000, 'o');
    // A comment naming /bin/job and a 5000-character unrelated line come before the real one; Get
    // must pass over both to find hour 2.
    std::string crontab = "# /bin/job in a comment " + std::string(3000, '#') + "\n" + longOther + "\n" +
                          "0\t2\t*\t*\t*\troot\t/bin/job\n";
    WriteFile(kCrontab, crontab);
    VAKOSCHEDULE s = Schedule(0, 0, 0, 0, 0, "");
    ASSERT_EQ(VAKOScheduleGet("/bin/job", &s), 1);
    EXPECT_EQ(s.startHour, 2);
    // The schedule's own line too long to read: an error, the file as it was.
    std::string longJob = "0\t2\t*\t*\t*\troot\t/bin/job " + std::string(1100, 'j');
    // The matching line is longer than Get's 1024-byte buffer, so the read fails and Get returns
    // -1 without writing.
    WriteFile(kCrontab, crontab + longJob + "\n");
    std::string before = ReadFile(kCrontab);
    EXPECT_EQ(VAKOScheduleGet("/bin/job jjjjjjjjjj", &s), -1);
    EXPECT_EQ(ReadFile(kCrontab), before);
}

TEST(Schedule, MatchingLineTooLongForTheProbeIsReplaced)
{
    // 128 characters and more: found all the same, and replaced.
    std::string cmd = "/bin/job";
    // The old line is well over the 128-byte probe, so the existence test reports a small buffer.
    // That counts as found, and the line is replaced rather than a second one appended.
    std::string old = "0\t2\t*\t*\t*\troot\t/bin/job " + std::string(200, 'a');
    WriteFile(kCrontab, std::string(kHead) + old + "\n" + "1\t1\t*\t*\t*\troot\t/bin/z\n");
    VAKOSCHEDULE s = Schedule(0x7F, 4, 4, 0, 10, cmd);
    ASSERT_EQ(VAKOScheduleSet(&s), 0);
    EXPECT_EQ(ReadFile(kCrontab), std::string(kHead) + "10\t4\t*\t*\t*\troot\t/bin/job\n1\t1\t*\t*\t*\troot\t/bin/z\n");
}

TEST(Schedule, RemoveDropsTheLineOrFindsNone)
{
    // The pattern "/bin/job" is found inside "/bin/job -x", and removing it still signals crond.
    WriteFile(kCrontab, std::string(kHead) + "0\t2\t*\t*\t*\troot\t/bin/job -x\n");
    pid_t crond = StartCrond();
    ASSERT_EQ(VAKOScheduleRemove("/bin/job"), 0);
    EXPECT_EQ(ReadFile(kCrontab), kHead);
    ExpectHupped(crond);
    crond = StartCrond();
    // Nothing matches on the second call, yet it returns 0 and still sends SIGHUP.
    ASSERT_EQ(VAKOScheduleRemove("/bin/job"), 0);
    EXPECT_EQ(ReadFile(kCrontab), kHead);
    ExpectHupped(crond);
    // A null command is refused before any file access.
    EXPECT_EQ(VAKOScheduleRemove(nullptr), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x0D00);
    // An empty command would match the first line.
    EXPECT_EQ(VAKOScheduleRemove(""), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x0D00);
    EXPECT_EQ(ReadFile(kCrontab), kHead);
}

TEST(Schedule, MovingAScheduleToANewCommand)
{
    WriteFile(kCrontab, std::string(kHead) + "30\t4\t*\t*\t1,2\troot\t/usr/bin/usbbkp --old\n");
    VAKOSCHEDULE s = Schedule(0, 0, 0, 0, 0, "");
    // Get keeps only the first word of the command, so the full new command is written into the
    // struct before Set.
    ASSERT_EQ(VAKOScheduleGet("/usr/bin/usbbkp --old", &s), 1);
    snprintf(s.szCommand, sizeof s.szCommand, "%s", "/usr/bin/localbkp --task 1");
    ASSERT_EQ(VAKOScheduleSet(&s), 0);
    // Set appended a line because the new text matched no line; Remove then drops the old one,
    // leaving only the moved schedule.
    ASSERT_EQ(VAKOScheduleRemove("/usr/bin/usbbkp --old"), 0);
    EXPECT_EQ(ReadFile(kCrontab), std::string(kHead) + "30\t4\t*\t*\t1,2\troot\t/usr/bin/localbkp --task 1\n");
}

TEST(Schedule, NoCrondIsOnlyLogged)
{
    // No child is started here, so the kill fails; Set still returns 0 and logs only the SIGHUP
    // failure.
    WriteFile(kCrontab, kHead);
    vakotest::SyslogClear();
    VAKOSCHEDULE s = Schedule(0x7F, 1, 1, 0, 0, "/bin/job");
    ASSERT_EQ(VAKOScheduleSet(&s), 0);
    EXPECT_TRUE(vakotest::SyslogTexts().size() == 1 &&
                vakotest::SyslogTexts()[0].starts_with("crontab_update_crontab (") &&
                vakotest::SyslogTexts()[0].ends_with(") Failed to hup crond"));
}

TEST(Schedule, FileEngineFailuresAreReported)
{
    // No crontab: the existence test cannot read it.
    vakotest::SyslogClear();
    VAKOSCHEDULE s = Schedule(0x7F, 1, 1, 0, 0, "/bin/job");
    // The setter records no code of its own when the update fails, so the code left by the failed
    // read stands.
    EXPECT_EQ(VAKOScheduleSet(&s), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x0900);
    std::vector<std::string> texts = vakotest::SyslogTexts();
    // Two lines: first the update's, with the read error code in hex, then the setter's.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_TRUE(std::regex_match(
        texts[0], std::regex(R"(crontab_update_crontab \(\d+\) Failed to get line in crontab \(0x900\))")))
        << texts[0];
    EXPECT_TRUE(texts[1].starts_with("VAKOScheduleSet(") &&
                texts[1].ends_with("): fail to set the schedule to /etc/crontab"))
        << texts[1];
}

} // namespace
