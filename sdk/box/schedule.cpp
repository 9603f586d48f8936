/*
 * Keeps one crontab line per scheduled command. VAKOScheduleSet builds a VAKOSCHEDULE into a
 * tab-separated line, VAKOScheduleGet parses such a line back into the struct, and
 * VAKOScheduleRemove deletes it. Set and Remove both go through CrontabUpdateCrontab, which finds
 * the line by the command text, then replaces, appends or deletes it, and sends SIGHUP to the pid
 * read from crond's pid file. The line is minute, hours, two '*' fields, week days, the user root
 * and the command; the hours field is either one hour or start-end/interval. Failures are recorded
 * with SLIBErrorSetEx under a per-function source name and logged to syslog.
 */
#include "vako/schedule.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include <memory>
#include <string>

#include "slib/conf_read.h"
#include "slib/conf_write.h"
#include "slib/error.h"
#include "slib/str.h"
#include "slib/szlist.h"
#include "slibcxx/border.h"
#include "slibcxx/raii.h"

namespace {

// Bounds both the line read back in Get and the line built in Set; a built line of 1024 characters
// or more is refused rather than cut.
constexpr int kLineSize = 1024;
// The existence test before a set reads the matching line into this much.
constexpr int kProbeSize = 128;
// Week-days and hours fields: 19 characters at most.
constexpr size_t kFieldMax = 19;
// The shell reads the pid file through backticks and all output is discarded; system() returns
// non-zero when the kill fails, as it does when no process holds that pid.
constexpr const char *kHupCrond = "/bin/kill -HUP `/bin/cat " SZF_CROND_PID "` > /dev/null 2>&1";
// The source files that go with the codes; the writer's also head its log lines.
constexpr const char *kSrcGet = "crontab_schedule_get";
constexpr const char *kSrcSet = "crontab_schedule_set";
constexpr const char *kSrcRemove = "crontab_schedule_remove";
constexpr const char *kSrcUpdate = "crontab_update_crontab";

using ListPtr = slib::OwnedPtr<SLIBSZLIST, SLIBSzListFree>;

// The unsigned cast turns negatives into large values, so one comparison keeps 0 to 23; -1 fails
// just as 24 does.
bool InHours(int h) { return static_cast<unsigned>(h) <= 23; }

// The week-days field: '*' for exactly every day, else the days in rising order.
std::string WeekDaysField(int weekdays)
{
    if (weekdays == VAKO_SCHEDULE_EVERY_DAY)
        return "*";
    std::string f;
    // Bit d stands for day d. Bits 7 and up are never listed, so 0x2A (bits 1, 3, 5) gives
    // "1,3,5", and 0xFF, which is not the every-day value, lists all seven days.
    for (int d = 0; d <= 6; d++) {
        if (!(weekdays & (1 << d)))
            continue;
        if (!f.empty())
            f += ',';
        f += std::to_string(d);
    }
    return f;
}

std::string HoursField(const VAKOSCHEDULE &s)
{
    // An interval of 0 or equal ends drop the range: start 4, end 20, interval 0 gives "4", and
    // 5-5/2 gives "5"; otherwise 1, 13, 4 gives "1-13/4".
    if (s.interval == 0 || s.startHour == s.endHour)
        return std::to_string(s.startHour);
    return std::to_string(s.startHour) + "-" + std::to_string(s.endHour) + "/" + std::to_string(s.interval);
}

// A command that would write nothing, or lines of its own, into the crontab.
bool BadCommand(const char *cmd) { return !*cmd || strpbrk(cmd, "\r\n") != nullptr; }

// The week-days field of a crontab line into the bit mask; false when the
// list cannot be made.
bool ParseWeekDays(const char *field, int *weekdays)
{
    *weekdays = 0;
    if (strcmp(field, "*") == 0) {
        *weekdays = VAKO_SCHEDULE_EVERY_DAY;
        return true;
    }
    ListPtr list(PslSLIBSzListAlloc(512));
    if (!list)
        return false;
    // SLIBStrTok takes the list by address, so the owner gives it up for the call and takes back
    // whatever pointer l then holds.
    PSLIBSZLIST l = list.release();
    int n = SLIBStrTok(field, ",", &l);
    list.reset(l);
    if (n < 0)
        return false;
    for (int i = 0; i < list->nItem; i++) {
        int d = atoi(SLIBSzListGet(list.get(), i));
        // The unsigned cast sends negatives past 7 as well. Such days are logged under
        // VAKOScheduleGet's name, since this runs for it, and are skipped. A 7 passes the check
        // but sets no bit.
        if (static_cast<unsigned>(d) > 7) {
            syslog(LOG_ERR, "%s(%d): wday field exceeded. : %d", "VAKOScheduleGet", __LINE__, d);
            continue;
        }
        if (d <= 6)
            *weekdays |= 1 << d;
    }
    return true;
}

} // namespace

extern "C" {

int CrontabUpdateCrontab(const char *szCommand, const char *szLine)
{
    // When a file call fails, the error code it left stands and -1 comes back; a failing SIGHUP is
    // only logged, and the update still returns 0.
    return slib::Guarded(kSrcUpdate, -1, [&] {
        // An empty pattern matches every line: the first one would go.
        if (!szCommand || !*szCommand) {
            SLIBErrorSetEx(SLIB_ERR_BAD_PARAMETER, kSrcUpdate, __LINE__);
            return -1;
        }
        // With a line, the command's line is replaced or added. With none, it is deleted, and a
        // count of 0 (no matching line) still counts as success, so removing twice succeeds.
        if (szLine) {
            char probe[kProbeSize];
            // Only whether a line exists matters here, so a small probe is enough; a result above
            // 0 means a line holding the command was found.
            int found = SLIBFileGetLine(SZF_CRONTAB, szCommand, probe, sizeof probe, 0);
            // A matching line too long for the probe is there all the same.
            if (found < 0 && SLIBErrorGet() == SLIB_ERR_BUFFER_SMALL)
                found = 1;
            if (found < 0) {
                syslog(LOG_ERR, "%s (%d) Failed to get line in crontab (0x%x)", kSrcUpdate, __LINE__, SLIBErrorGet());
                return -1;
            }
            // Replacing keeps the line where it stood, and a count of 0 from the replace counts as
            // failure; a command with no line gets a new line after the existing ones.
            if (found > 0) {
                if (SLIBFileSetLine(SZF_CRONTAB, szCommand, szLine, 0) <= 0) {
                    syslog(LOG_ERR, "%s (%d) Failed to set line in crontab (0x%x)", kSrcUpdate, __LINE__,
                           SLIBErrorGet());
                    return -1;
                }
            } else if (SLIBFileAddLine(SZF_CRONTAB, nullptr, szLine, OP_FIND_PREFIX) <= 0) {
                syslog(LOG_ERR, "%s (%d) Failed to add line in crontab (0x%x)", kSrcUpdate, __LINE__, SLIBErrorGet());
                return -1;
            }
        } else if (SLIBFileSetLine(SZF_CRONTAB, szCommand, nullptr, 0) < 0) {
            syslog(LOG_ERR, "%s (%d) Failed to remove line in crontab (0x%x)", kSrcUpdate, __LINE__, SLIBErrorGet());
            return -1;
        }
        if (system(kHupCrond) != 0)
            syslog(LOG_ERR, "%s (%d) Failed to hup crond", kSrcUpdate, __LINE__);
        return 0;
    });
}

// Returns 1 with *pSchedule filled, and 0 with NOT_FOUND recorded and the struct untouched when no
// line holds the command. It returns -1 when the line cannot be read or a field is bad; fields
// written before the failure stay written.
int VAKOScheduleGet(const char *szCommand, PVAKOSCHEDULE pSchedule)
{
    if (!szCommand || !pSchedule) {
        SLIBErrorSetEx(SLIB_ERR_BAD_PARAMETER, kSrcGet, __LINE__);
        return -1;
    }
    char line[kLineSize] = {};
    int r = SLIBFileGetLine(SZF_CRONTAB, szCommand, line, sizeof line, 0);
    if (r < 0) {
        syslog(LOG_ERR, "%s(%d): fail to get schedule line from /etc/crontab", __func__, __LINE__);
        return -1;
    }
    if (r == 0) {
        SLIBErrorSetEx(SLIB_ERR_NOT_FOUND, kSrcGet, __LINE__);
        return 0;
    }
    // One byte more than a field may hold, to tell a long field from a full one.
    char hours[kFieldMax + 2] = {}, wdays[kFieldMax + 2] = {};
    // Whitespace in the format matches any run of blanks, and %s stops at the first blank. So only
    // the command's first word is kept: "/usr/bin/backup --task 7" comes back as
    // "/usr/bin/backup". Fields that fail to match leave their buffers empty, which the next
    // checks catch.
    sscanf(line, "%d\t%20s\t*\t*\t%20s\troot\t%1023s", &pSchedule->minute, hours, wdays, pSchedule->szCommand);
    if (strlen(hours) > kFieldMax || strlen(wdays) > kFieldMax) {
        syslog(LOG_ERR, "%s(%d): wday or hours field from /etc/crontab is too long", __func__, __LINE__);
        return -1;
    }
    if (!*hours || !*wdays) {
        syslog(LOG_ERR, "%s(%d): wday or hours field from /etc/crontab is empty ", __func__, __LINE__);
        return -1;
    }
    if (!ParseWeekDays(wdays, &pSchedule->weekdays))
        return -1;
    // Only the range form with both '-' and '/', or a value of one or two characters, is taken.
    // "1-5" and "1,5" fall to the format error, and "*" goes through atoi as hour 0.
    if (strchr(hours, '-') && strchr(hours, '/')) {
        sscanf(hours, "%d-%d/%d", &pSchedule->startHour, &pSchedule->endHour, &pSchedule->interval);
    } else if (strlen(hours) <= 2) {
        pSchedule->startHour = pSchedule->endHour = atoi(hours);
        pSchedule->interval = 0;
    } else {
        syslog(LOG_ERR, "%s(%d): hour field format error. : %s", __func__, __LINE__, hours);
        return -1;
    }
    if (!InHours(pSchedule->startHour) || !InHours(pSchedule->endHour) || !InHours(pSchedule->interval)) {
        syslog(LOG_ERR, "%s(%d): hour field exceeded. : ", __func__, __LINE__);
        return -1;
    }
    // Worked example: 1-13/4 gives (13 - 1) / 4 + 1 = 4 runs. Start above end is not refused here,
    // so 20-2/3 gives (2 - 20) / 3 + 1 = -5.
    pSchedule->runsPerDay = pSchedule->interval == 0
                                ? 1
                                : (pSchedule->endHour - pSchedule->startHour) / pSchedule->interval + 1;
    return 1;
}

// Returns 0 once the line is written, and -1 with BAD_PARAMETER recorded for a null or invalid
// schedule. It returns -1 with no new error code of its own when the crontab update fails.
int VAKOScheduleSet(PVAKOSCHEDULE pSchedule)
{
    // fn: this function's name (a lambda's own is "operator()")
    return slib::Guarded(kSrcSet, -1, [&, fn = __func__] {
        if (!pSchedule) {
            SLIBErrorSetEx(SLIB_ERR_BAD_PARAMETER, kSrcSet, __LINE__);
            syslog(LOG_ERR, "%s(%d): PVAKOSCHEDULE is NULL", fn, __LINE__);
            return -1;
        }
        const VAKOSCHEDULE &s = *pSchedule;
        const char *cmd = s.szCommand;
        // The command must end inside its array, or the %s below would read past it.
        bool terminated = memchr(cmd, '\0', sizeof s.szCommand) != nullptr;
        char line[kLineSize];
        // The weekday mask needs at least one bit in common with the every-day value, the minute
        // is kept to 0 to 59 by the same unsigned cast as the hours, and start may not exceed end.
        bool ok = terminated && (s.weekdays & VAKO_SCHEDULE_EVERY_DAY) != 0 && InHours(s.startHour) &&
                  InHours(s.endHour) && s.startHour <= s.endHour && InHours(s.interval) &&
                  static_cast<unsigned>(s.minute) <= 59 && !BadCommand(cmd);
        // A line that would be cut would run another command.
        if (ok) {
            int n = snprintf(line, sizeof line, "%d\t%s\t*\t*\t%s\troot\t%s", s.minute, HoursField(s).c_str(),
                             WeekDaysField(s.weekdays).c_str(), cmd);
            // snprintf returns the length it needed, so n at or above the buffer size means the
            // line was cut. With the 16-character prefix "30\t3\t*\t*\t*\troot\t", a
            // 1007-character command gives n = 1023 and passes, while 1008 gives 1024 and is
            // refused.
            ok = n > 0 && n < static_cast<int>(sizeof line);
        }
        if (!ok) {
            SLIBErrorSetEx(SLIB_ERR_BAD_PARAMETER, kSrcSet, __LINE__);
            // The values are logged in the order start, minute, interval, end; %.* keeps the print
            // inside the array even when the command is unterminated.
            syslog(LOG_ERR, "%s(%d): time or command error %d,%d,%d,%d,%.*s", fn, __LINE__, s.startHour, s.minute,
                   s.interval, s.endHour, static_cast<int>(sizeof s.szCommand), cmd);
            return -1;
        }
        // The command itself is the search pattern, so the first line whose text contains it is
        // the one replaced.
        if (CrontabUpdateCrontab(cmd, line) < 0) {
            syslog(LOG_ERR, "%s(%d): fail to set the schedule to /etc/crontab", fn, __LINE__);
            return -1;
        }
        return 0;
    });
}

int VAKOScheduleRemove(const char *szCommand)
{
    // fn: this function's name (a lambda's own is "operator()")
    return slib::Guarded(kSrcRemove, -1, [&, fn = __func__] {
        if (!szCommand) {
            SLIBErrorSetEx(SLIB_ERR_BAD_PARAMETER, kSrcRemove, __LINE__);
            return -1;
        }
        // An empty command is refused inside the update with BAD_PARAMETER.
        if (CrontabUpdateCrontab(szCommand, nullptr) < 0) {
            syslog(LOG_ERR, "%s(%d): fail to remove schedule to /etc/crontab", fn, __LINE__);
            return -1;
        }
        return 0;
    });
}

} // extern "C"
