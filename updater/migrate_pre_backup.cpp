// Pre-patch migrations of the backup settings: the old USB backup becomes a
// local backup set, and each network backup set gets its own name as share
// list and its saved configuration file moved into its "@app" directory.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "migrate.h"
#include "slib/conf_read.h"
#include "slib/conf_write.h"
#include "slib/error.h"
#include "slib/str.h"
#include "slib/szlist.h"
#include "slibcxx/raii.h"
#include "vako/backup_set.h"
#include "vako/info.h"
#include "vako/schedule.h"
#include "vako/share_op.h"

#define UPDT_USBBKP_CMD   "/usr/vako/bin/vakousbbkp"
#define UPDT_LOCALBKP_CMD "/usr/vako/bin/vakolocalbkp"
#define UPDT_NETBKP_DIR   "/var/services/NetBackup"

namespace {

using migrate_pre::LeadingNumber;

constexpr const char *kInfo = SZF_VAKO_INFO;

using ListPtr = slib::OwnedPtr<SLIBSZLIST, SLIBSzListFree>;

// ---- USB backup ----

constexpr const char *kMaxShares = "maxshares";
constexpr const char *kUsbShares = "usbbkpshares";
constexpr const char *kUsbId = "usbbkpid";
constexpr const char *kUsbResult = "usbbkpresult";
constexpr const char *kUsbSetName = "MyBackupSet";
constexpr const char *kUsbDestShare = "usbbackup";
constexpr int32_t kDestUsbBkp = 3;
constexpr int kMaxSharesRoom = 32;
constexpr int kShareNameRoom = 493; // a share name and its separator
constexpr int kUsbIdRoom = 28;
constexpr int kUsbResultRoom = 64;
constexpr int kEnumListSize = 512;

void LogKeyFailed(int line, const char *szFile, const char *szKey)
{
    syslog(LOG_ERR, "%s:%d SLIBFileGetKeyValue() failed!! szFile=[%s], szKey=[%s], vakoerr=[0x%04X]", UPDT_SOURCE_FILE,
           line, szFile, szKey, SLIBErrorGet());
}

// The room for the share list: maxshares names; a count that is missing,
// not positive or beyond any allocation still gives room for one.
int ShareListRoom(const char *szMax)
{
    int64_t n = LeadingNumber(szMax);
    if (n < 1)
        n = 1;
    if (n > INT_MAX / kShareNameRoom)
        n = INT_MAX / kShareNameRoom;
    return static_cast<int>(n) * kShareNameRoom;
}

// Every local share, joined with ',' into buf (which may grow); on failure
// (logged) buf holds an empty list or is NULL.
void JoinLocalShares(slib::HeapPtr<char> &buf, int &cbBuf)
{
    ListPtr list(PslSLIBSzListAlloc(kEnumListSize));
    if (!list) {
        syslog(LOG_ERR, "%s:%d Out of memory!! size=[%d]", UPDT_SOURCE_FILE, __LINE__, kEnumListSize);
        return;
    }
    PSLIBSZLIST raw = list.release(); // the enumeration may move the list
    int n = VAKOShareEnum(&raw, VAKO_SHARE_KIND_NORMAL);
    list.reset(raw);
    if (n < 0) {
        syslog(LOG_ERR, "%s:%d Fail to enum local shares!! vakoerr=[0x%04X]", UPDT_SOURCE_FILE, __LINE__,
               SLIBErrorGet());
        return;
    }
    // No share: the list stays empty (nothing to join is no failure).
    if (list->nItem == 0)
        return;
    std::vector<char *> items;
    for (int i = 0; i < list->nItem; ++i)
        items.push_back(const_cast<char *>(SLIBSzListGet(list.get(), i)));
    char *out = buf.release();
    int r = SLIBStrJoin(items.data(), static_cast<int>(items.size()), ",", &out, &cbBuf);
    buf.reset(out);
    if (r < 0) {
        syslog(LOG_ERR, "%s:%d SLIBStrJoin() failed!! vakoerr=[0x%04X]", UPDT_SOURCE_FILE, __LINE__, SLIBErrorGet());
        if (buf)
            buf.get()[0] = '\0';
    }
}

// "YYYY/MM/DD hh:mm" from an identifier that begins "YYYYMMDDhhmmss-";
// numbers not found are 0.
std::string LastBackupTime(const char *szId)
{
    int t[6] = {0, 0, 0, 0, 0, 0};
    (void)sscanf(szId, "%04d%02d%02d%02d%02d%02d-", &t[0], &t[1], &t[2], &t[3], &t[4], &t[5]);
    char szTime[64];
    snprintf(szTime, sizeof(szTime), "%04d/%02d/%02d %02d:%02d", t[0], t[1], t[2], t[3], t[4]);
    return szTime;
}

// Moves the old USB backup's schedule to the new set: set first, so that
// the schedule is never lost.
void MoveUsbSchedule()
{
    VAKOSCHEDULE sched;
    memset(&sched, 0, sizeof(sched));
    int r = VAKOScheduleGet(UPDT_USBBKP_CMD, &sched);
    if (r < 0) {
        syslog(LOG_ERR, "%s:%d Failed to get backup schedule. szCmd=[%s] errno=[0x%04X]", UPDT_SOURCE_FILE, __LINE__,
               UPDT_USBBKP_CMD, SLIBErrorGet());
        return;
    }
    if (r == 0)
        return;
    snprintf(sched.szCommand, sizeof(sched.szCommand), "%s -a \"%s\"", UPDT_LOCALBKP_CMD, kUsbSetName);
    if (VAKOScheduleSet(&sched) < 0) {
        syslog(LOG_ERR, "%s:%d VAKOScheduleSet() failed!! szCmd=[%s], errno=[0x%04X]", UPDT_SOURCE_FILE, __LINE__,
               sched.szCommand, SLIBErrorGet());
        return;
    }
    if (VAKOScheduleRemove(UPDT_USBBKP_CMD) < 0)
        syslog(LOG_ERR, "%s:%d VAKOScheduleRemove() failed!! szCmd=[%s], vakoerr=[0x%04X]", UPDT_SOURCE_FILE, __LINE__,
               UPDT_USBBKP_CMD, SLIBErrorGet());
}

// ---- network backup ----

constexpr const char *kConfigBackup = "configbackup.dss";
constexpr const char *kAppDir = "@app";
constexpr mode_t kAppDirMode = 0777;

using DirPtr = slib::OwnedPtr<DIR, closedir>;

// Frees what VAKOBackupConfGetAll handed out.
struct NetSets {
    void **arr = nullptr;
    int n = 0;
    ~NetSets() { VAKOBackupConfFreeAll(arr, n, BACKUP_TYPE_NETBKP); }
};

// The set's "@app" directory, opened under the set's own descriptor and
// made when missing; -1 (logged) for a link or anything but a directory:
// the set's account owns the folder and may have put anything there.
slib::Fd AppDir(int set, const std::string &app)
{
    struct stat st;
    if (fstatat(set, kAppDir, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            syslog(LOG_ERR, "%s:%d Failed to stat [%s], errno=[%d/%m]", UPDT_SOURCE_FILE, __LINE__, app.c_str(), errno);
            return slib::Fd();
        }
        if (mkdirat(set, kAppDir, kAppDirMode) != 0) {
            syslog(LOG_ERR, "%s:%d Failed to mkdir!! szPath=[%s], errno=[%d/%m]", UPDT_SOURCE_FILE, __LINE__,
                   app.c_str(), errno);
            return slib::Fd();
        }
        slib::Fd made(openat(set, kAppDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // The mode of mkdir is cut by the process mask.
        if (made.ok() && fchmod(made.get(), kAppDirMode) != 0)
            syslog(LOG_ERR, "%s:%d Failed to chmod!! szPath=[%s], errno=[%d/%m]", UPDT_SOURCE_FILE, __LINE__,
                   app.c_str(), errno);
        if (made.ok())
            return made;
    } else if (S_ISLNK(st.st_mode)) {
        syslog(LOG_ERR, "%s:%d [%s] is a symbolic link, not followed", UPDT_SOURCE_FILE, __LINE__, app.c_str());
        return slib::Fd();
    } else if (!S_ISDIR(st.st_mode)) {
        syslog(LOG_ERR, "%s:%d [%s] is not a directory", UPDT_SOURCE_FILE, __LINE__, app.c_str());
        return slib::Fd();
    } else if (slib::Fd dir{openat(set, kAppDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)}; dir.ok()) {
        return dir;
    }
    // Swapped for something else since it was looked at.
    syslog(LOG_ERR, "%s:%d [%s] changed while it was opened, errno=[%d/%m]", UPDT_SOURCE_FILE, __LINE__, app.c_str(),
           errno);
    return slib::Fd();
}

// One set's saved configuration file into its "@app" directory: every step
// under the descriptors of the set's folder and of "@app", so that no link
// the set's account made there leads the move anywhere else.
void MoveConfigBackup(int top, const char *name)
{
    const std::string setDir = std::string(UPDT_NETBKP_DIR) + "/" + name;
    const std::string file = setDir + "/" + kConfigBackup, app = setDir + "/" + kAppDir;
    slib::Fd set(openat(top, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!set.ok()) {
        struct stat st;
        if (fstatat(top, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            syslog(LOG_ERR, "%s:%d [%s] is a symbolic link, not followed", UPDT_SOURCE_FILE, __LINE__, setDir.c_str());
        return;
    }
    struct stat st;
    if (fstatat(set.get(), kConfigBackup, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (!S_ISREG(st.st_mode)) {
        syslog(LOG_ERR, "%s:%d [%s] is not a regular file, not moved", UPDT_SOURCE_FILE, __LINE__, file.c_str());
        return;
    }
    slib::Fd appDir = AppDir(set.get(), app);
    if (!appDir.ok())
        return;
    // The directory names are the sets' names: moved by the system call,
    // never through a shell.
    const std::string target = app + "/" + kConfigBackup;
    // own writer: the set's saved file moved as it stands, not written
    if (renameat(set.get(), kConfigBackup, appDir.get(), kConfigBackup) != 0)
        syslog(LOG_ERR, "%s:%d Failed to move [%s] to [%s], errno=[%d/%m]", UPDT_SOURCE_FILE, __LINE__, file.c_str(),
               target.c_str(), errno);
}
} // namespace

extern "C" {

void UpdateUSBBackupToLocalBackup(void)
{
    struct stat st;
    if (stat(SZF_LOCALBKP_CONF, &st) == 0)
        return;

    char szMax[kMaxSharesRoom] = "";
    if (SLIBFileGetKeyValue(SZF_VAKO_INFO_DEFAULTS, kMaxShares, szMax, sizeof(szMax), 0) < 0) {
        LogKeyFailed(__LINE__, SZF_VAKO_INFO_DEFAULTS, kMaxShares);
        return;
    }
    int cbShares = ShareListRoom(szMax);
    slib::HeapPtr<char> shares(static_cast<char *>(calloc(static_cast<size_t>(cbShares), 1)));
    if (!shares) {
        syslog(LOG_ERR, "%s:%d out of memory!! size=[%d]", UPDT_SOURCE_FILE, __LINE__, cbShares);
        return;
    }
    // A list longer than the room is refused by the reader, never cut.
    if (SLIBFileGetKeyValue(kInfo, kUsbShares, shares.get(), cbShares, 0) < 0) {
        LogKeyFailed(__LINE__, kInfo, kUsbShares);
        return;
    }
    if (!shares.get()[0])
        JoinLocalShares(shares, cbShares);

    char szId[kUsbIdRoom] = "", szResult[kUsbResultRoom] = "";
    if (SLIBFileGetKeyValue(kInfo, kUsbId, szId, sizeof(szId), 0) < 0) {
        LogKeyFailed(__LINE__, kInfo, kUsbId);
        return;
    }
    if (SLIBFileGetKeyValue(kInfo, kUsbResult, szResult, sizeof(szResult), 0) < 0) {
        LogKeyFailed(__LINE__, kInfo, kUsbResult);
        return;
    }
    std::string lastTime = szId[0] ? LastBackupTime(szId) : "";

    VAKOLOCALBKPCONF conf;
    memset(&conf, 0, sizeof(conf));
    conf.dest_type = kDestUsbBkp;
    conf.incrbkp = 0;
    conf.szName = const_cast<char *>(kUsbSetName);
    conf.dest_id = szId;
    conf.dest_share = const_cast<char *>(kUsbDestShare);
    conf.bkp_shares = shares ? shares.get() : const_cast<char *>("");
    conf.bkp_apps = const_cast<char *>("");
    conf.last_bkp_time = lastTime.data();
    conf.last_bkp_result = szResult;
    if (VAKOLocalBkpConfSetOne(nullptr, &conf) < 0) {
        syslog(LOG_ERR, "%s:%d VAKOLocalBkpConfSetOne() failed!! vakoerr=[0x%04X]", UPDT_SOURCE_FILE, __LINE__,
               SLIBErrorGet());
        return;
    }
    // The keys' own lines, found by key: a line that only mentions a key's
    // name elsewhere stays.
    for (const char *szKey : {kUsbShares, kUsbId, kUsbResult})
        if (SLIBFileRemoveKey(kInfo, szKey) < 0)
            syslog(LOG_ERR, "%s:%d File to remove the line [%s]!! szFile=[%s],  vakoerr=[0x%04X]", UPDT_SOURCE_FILE,
                   __LINE__, szKey, kInfo, SLIBErrorGet());
    MoveUsbSchedule();
}

void UpdateNetBackupSets(void)
{
    NetSets sets;
    sets.n = VAKOBackupConfGetAll(&sets.arr, BACKUP_TYPE_NETBKP);
    if (sets.n < 0) {
        syslog(LOG_ERR, "%s:%d VAKOBackupConfGetAll() failed!! bkptype=[BACKUP_TYPE_NETBKP], vakoerr=[0x%04X]",
               UPDT_SOURCE_FILE, __LINE__, SLIBErrorGet());
        sets.n = 0;
    }
    // Each set backs up its own name; all saved in one rewrite of the file.
    std::vector<VAKONETBKPCONF *> ready;
    for (int i = 0; i < sets.n; ++i) {
        auto *set = static_cast<VAKONETBKPCONF *>(sets.arr[i]);
        char *szShares = strdup(set->szName);
        if (!szShares) {
            syslog(LOG_ERR, "%s:%d out of memory!! szOldBkpset=[%s]", UPDT_SOURCE_FILE, __LINE__, set->szName);
            continue;
        }
        free(set->bkp_shares);
        set->bkp_shares = szShares;
        ready.push_back(set);
    }
    std::vector<int> codes(ready.size());
    (void)VAKONetBkpConfSetEach(ready.data(), static_cast<int>(ready.size()), codes.data());
    for (size_t i = 0; i < ready.size(); ++i)
        if (codes[i] != 0)
            syslog(LOG_ERR, "%s:%d VAKONetBkpConfSetOne() failed!! szOldBkpset=[%s], vakoerr=[0x%04X]",
                   UPDT_SOURCE_FILE, __LINE__, ready[i]->szName, codes[i]);
    UpdateNetBackupConfigPath();
}

void UpdateNetBackupConfigPath(void)
{
    DirPtr dir(opendir(UPDT_NETBKP_DIR));
    if (!dir) {
        if (errno != ENOENT)
            syslog(LOG_ERR, "%s:%d Failed to open [%s], errno=[%d/%m]", UPDT_SOURCE_FILE, __LINE__, UPDT_NETBKP_DIR,
                   errno);
        return;
    }
    // The names first: the moves change the directories under the walk.
    std::vector<std::string> names;
    while (const dirent *e = readdir(dir.get()))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    for (const std::string &name : names)
        MoveConfigBackup(dirfd(dir.get()), name.c_str());
}
} // extern "C"
