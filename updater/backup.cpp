// Partition backup, copy and verify.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "slibcxx/raii.h"
#include "slibcxx/replace.h"

#include <memory>
#include <string>

#include "flash.h"

namespace {

// Block size for both the dd dumps and their verification.
constexpr int kDumpBlock = 16384;

using slib::Fd;

using Buffer = slib::HeapPtr<unsigned char>;

// Retries only reads interrupted by a signal; errno is cleared first so a short or zero count logs
// errno 0 rather than a stale value. The count may be short.
ssize_t ReadRetry(int fd, void *buf, size_t n)
{
    ssize_t got;
    do {
        errno = 0;
        got = read(fd, buf, n);
    } while (got < 0 && errno == EINTR);
    return got;
}

// Reads szSrc block by block to its end and hands each block to onBlock
// (device descriptor, file bytes, count, scratch buffer, offset) with the
// device opened by devFlags; onBlock logs its own failures.
template <class OnBlock>
int StreamFile(const char *szFunc, const char *szSrc, const char *szDev, int64_t len, int blockSize, int devFlags,
               bool fScratch, bool fProgress, OnBlock onBlock)
{
    // Refuses null paths and a non-positive length or block size before opening anything.
    if (!szSrc || !szDev || len <= 0 || blockSize <= 0)
        return -1;
    Fd src(open(szSrc, O_RDONLY | O_CLOEXEC));
    if (src.get() <= 0) {
        syslog(LOG_ERR, "%s:%d(%s) open [%s] error: (%d) %s.", UPDT_SOURCE_FILE, __LINE__, szFunc, szSrc, errno,
               strerror(errno));
        return -1;
    }
    Fd dev(open(szDev, devFlags | O_CLOEXEC));
    if (dev.get() <= 0) {
        syslog(LOG_ERR, "%s:%d(%s) open [%s] error: (%d) %s.", UPDT_SOURCE_FILE, __LINE__, szFunc, szDev, errno,
               strerror(errno));
        return -1;
    }
    // The scratch buffer is allocated only for comparing, where it receives the device's bytes.
    Buffer data(static_cast<unsigned char *>(malloc(blockSize)));
    Buffer scratch(fScratch ? static_cast<unsigned char *>(malloc(blockSize)) : nullptr);
    if (!data || (fScratch && !scratch)) {
        syslog(LOG_ERR, "%s:%d(%s) malloc [%d] fail: (%d) %s.", UPDT_SOURCE_FILE, __LINE__, szFunc, blockSize, errno,
               strerror(errno));
        return -1;
    }
    uint64_t done = 0;
    for (;;) {
        ssize_t n = ReadRetry(src.get(), data.get(), blockSize);
        if (n == 0)
            break;
        if (n < 0) {
            syslog(LOG_ERR, "%s:%d(%s) read file [%s] error: (%d) %s.", UPDT_SOURCE_FILE, __LINE__, szFunc, szSrc,
                   errno, strerror(errno));
            return -1;
        }
        // onBlock gets the offset of the block's first byte, so done is advanced only after it
        // accepts the block; any refusal ends the stream with -1.
        if (!onBlock(dev.get(), data.get(), n, scratch.get(), done))
            return -1;
        done += n;
        // Copy and verify both add to gullProgressDone, so one total can cover writing and
        // checking.
        if (fProgress) {
            gullProgressDone += n;
            UPDTSetCopyProgress();
        }
    }
    // A file that ends before or after len bytes is only logged; the call still returns 0, so
    // success means no open, allocation, read or block failure.
    if (done != static_cast<uint64_t>(len))
        syslog(LOG_ERR, "%s:%d(%s) read file [%s] only %llu bytes, %llu bytes needed: (%d) %s.", UPDT_SOURCE_FILE,
               __LINE__, szFunc, szSrc, static_cast<unsigned long long>(done), static_cast<unsigned long long>(len),
               errno, strerror(errno));
    return 0;
}

// Reads the device beside the file and compares them block by block.
int Compare(const char *szFunc, const char *szSrc, const char *szDev, int64_t len, int blockSize, bool fProgress)
{
    return StreamFile(szFunc, szSrc, szDev, len, blockSize, O_RDONLY, true, fProgress,
                      [&](int dev, const unsigned char *data, ssize_t n, unsigned char *onDev, uint64_t offset) {
                          // The device is read sequentially beside the file, so each block
                          // compares the same offsets; a short device read is a failure, and
                          // device bytes past the file's end are never read. E.g. a 20000-byte
                          // dump at 16384 compares 16384 then 3616 bytes.
                          if (ReadRetry(dev, onDev, n) != n) {
                              syslog(LOG_ERR, "%s:%d(%s) read file [%s] error: (%d) %s.", UPDT_SOURCE_FILE, __LINE__,
                                     szFunc, szDev, errno, strerror(errno));
                              return false;
                          }
                          if (memcmp(data, onDev, n) != 0) {
                              syslog(LOG_ERR, "%s:%d(%s) compare file [%s] vs [%s] error at offset 0x%llX",
                                     UPDT_SOURCE_FILE, __LINE__, szFunc, szSrc, szDev,
                                     static_cast<unsigned long long>(offset));
                              return false;
                          }
                          return true;
                      });
}

// The mark's first line names the road it was made on; a mark is accepted only by the same road.
constexpr const char *kSecondRoad = "second", *kNormalRoad = "normal";

// The mark's text: the road, then "<bytes> <partition name>" per dump.
bool MarkText(const VAKOFISENTRY *pList, int count, bool fSecondRoad, std::string &text)
{
    text = std::string(fSecondRoad ? kSecondRoad : kNormalRoad) + "\n";
    for (int k = 0; k < count; ++k) {
        char szName[VAKO_FIS_NAME_SIZE + 1], szDump[UPDT_PATH_ROOM];
        VAKOFISEntryGetName(&pList[k], szName);
        struct stat st;
        // The dump reaches the disk before the mark can say it is there.
        if (UPDTBackupPath(szName, szDump, sizeof(szDump)) < 0 || stat(szDump, &st) != 0 || !S_ISREG(st.st_mode) ||
            !slib::SyncPath(szDump)) {
            syslog(LOG_ERR, "%s(%d): dump of [%s] cannot be read or flushed, errno = %d", "UPDTMarkBackup", __LINE__,
                   szName, errno);
            return false;
        }
        text += std::to_string(static_cast<long long>(st.st_size)) + " " + szName + "\n";
    }
    return true;
}

// The message that says where the backup of a flash not known good is kept.
void KeptBackupMessage(char *szDir, size_t cbDir, char *szText, size_t cbText)
{
    // If the full path does not fit, the message names the backup directory by its bare name.
    if (UPDTBackupPath(nullptr, szDir, static_cast<int>(cbDir)) < 0)
        snprintf(szDir, cbDir, "%s", UPDT_BACKUP_DIR);
    snprintf(szText, cbText, "The flash could not be restored. Its backup is kept in %s.", szDir);
}

} // namespace

extern "C" {

// Byte counts for the copy and verify phases; UPDTSetCopyProgress maps them onto 60 to 100.
uint64_t gullProgressTotal;
uint64_t gullProgressDone;

void UPDTSetCopyProgress(void)
{
    // With no total set nothing is reported. E.g. total 1000 and done 250 report P at 60 + 250 *
    // 40 / 1000 = 70.
    if (gullProgressTotal == 0)
        return;
    UPDTSetProgress('P', static_cast<int>(60 + gullProgressDone * 40 / gullProgressTotal));
}

int UPDTBackupPath(const char *szName, char *szOut, int cbOut)
{
    // Returns the written length, or -1 for bad arguments or a path that does not fit. A null name
    // gives the backup directory itself; a name such as vendor gives its dump, mtd_vendor inside
    // that directory.
    if (!szOut || cbOut <= 0)
        return -1;
    if (!szName)
        return UPDTPathIn(gszUpdateDir, UPDT_BACKUP_DIR, szOut, cbOut);
    int n = snprintf(szOut, cbOut, "%s/%s/mtd_%s", gszUpdateDir, UPDT_BACKUP_DIR, szName);
    return n >= 0 && n < cbOut ? n : -1;
}

int UPDTQuoteBackupPath(const char *szName, char *szOut, int cbOut)
{
    char szPath[UPDT_PATH_ROOM];
    if (UPDTBackupPath(szName, szPath, sizeof(szPath)) < 0)
        return -1;
    // The quoted form is for building shell commands.
    return UPDTShellQuote(szPath, szOut, cbOut);
}

int64_t UPDTDumpSize(const char *szName)
{
    // -1 for a null name, a path that does not fit, or a dump that is missing or not a regular
    // file; an empty dump gives 0.
    char szPath[UPDT_PATH_ROOM];
    struct stat st;
    if (!szName || UPDTBackupPath(szName, szPath, sizeof(szPath)) < 0 || stat(szPath, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return st.st_size;
}

int UPDTVerifyDump(const char *szName, const char *szDev)
{
    char szPath[UPDT_PATH_ROOM];
    int64_t size = UPDTDumpSize(szName);
    // An empty dump counts as none, so a zero-length dump can never verify.
    if (size <= 0 || UPDTBackupPath(szName, szPath, sizeof(szPath)) < 0) {
        syslog(LOG_ERR, "%s(%d): no dump of [%s]", __func__, __LINE__, szName ? szName : "");
        return -1;
    }
    // Compared without touching the progress counters.
    return Compare(__func__, szPath, szDev, size, kDumpBlock, false);
}

int UPDTMarkBackup(const VAKOFISENTRY *pList, int count, int fSecondRoad)
{
    if (!pList || count <= 0) {
        syslog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    std::string text;
    char szDir[UPDT_PATH_ROOM], szMark[UPDT_PATH_ROOM], szNew[UPDT_PATH_ROOM];
    // Every dump and the backup directory are flushed before the mark is written, so a mark never
    // names data still only in cache.
    if (!MarkText(pList, count, fSecondRoad, text) || UPDTBackupPath(nullptr, szDir, sizeof(szDir)) < 0 ||
        !slib::SyncPath(szDir, O_DIRECTORY) || UPDTPathIn(gszUpdateDir, UPDT_BACKUP_MARK, szMark, sizeof(szMark)) < 0 ||
        UPDTPathIn(gszUpdateDir, UPDT_BACKUP_MARK ".new", szNew, sizeof(szNew)) < 0) {
        syslog(LOG_ERR, "%s(%d): the backup cannot be made safe, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    // Whole or not at all: written aside, flushed, renamed, the rename
    // flushed; a rollback after a power cut finds it. The updater's steps
    // record no codes.
    slib::FileReplacer out(nullptr, slib::Durability::kDurable);
    if (out.CreateFixed(szNew, 0600) && out.Write(text) && out.Commit(szMark))
        return 0;
    syslog(LOG_ERR, "%s(%d): fail to write [%s], errno = %d", __func__, __LINE__, szMark, errno);
    // A mark that is not known to be on the disk names nothing.
    unlink(szMark);
    return -1;
}

int UPDTCheckBackupMark(int fSecondRoad)
{
    // Returns 0 with no mark, 1 for a mark that agrees with the dumps, -1 for a mark that cannot
    // be read or disagrees.
    char szMark[UPDT_PATH_ROOM];
    if (UPDTPathIn(gszUpdateDir, UPDT_BACKUP_MARK, szMark, sizeof(szMark)) < 0)
        return -1;
    slib::FilePtr fp(fopen(szMark, "re"));
    if (!fp) {
        if (errno == ENOENT)
            return 0;
        syslog(LOG_ERR, "%s(%d): fail to read [%s], errno = %d", __func__, __LINE__, szMark, errno);
        return -1;
    }
    char szLine[256];
    const char *szRoad = fSecondRoad ? kSecondRoad : kNormalRoad;
    // The first line must be the road word alone: a mark made by the other road, or "second"
    // followed by more text, is refused.
    if (!fgets(szLine, sizeof(szLine), fp.get()) || strcspn(szLine, "\n") != strlen(szRoad) ||
        strncmp(szLine, szRoad, strlen(szRoad)) != 0) {
        syslog(LOG_ERR, "%s(%d): [%s] is not a mark of the %s road", __func__, __LINE__, szMark, szRoad);
        return -1;
    }
    int dumps = 0;
    while (fgets(szLine, sizeof(szLine), fp.get())) {
        szLine[strcspn(szLine, "\n")] = '\0';
        char *szName = nullptr;
        // Each later line is a positive size, one space and a name: "40960 vendor" checks that
        // mtd_vendor holds exactly 40960 bytes, while "40960vendor" or "0 vendor" is refused.
        long long size = strtoll(szLine, &szName, 10);
        if (szName == szLine || *szName != ' ' || size <= 0 || UPDTDumpSize(szName + 1) != size) {
            syslog(LOG_ERR, "%s(%d): the dump [%s] is not as the mark [%s] says", __func__, __LINE__, szLine, szMark);
            return -1;
        }
        ++dumps;
    }
    // A mark with only its road line names no dump and is refused.
    if (dumps == 0) {
        syslog(LOG_ERR, "%s(%d): the mark [%s] names no dump", __func__, __LINE__, szMark);
        return -1;
    }
    return 1;
}

void UPDTRemoveBackupMark(void)
{
    // A missing mark is no error; the directory is flushed only after an actual unlink.
    char szMark[UPDT_PATH_ROOM];
    // The removal synced where it can be; it stands either way, and its
    // callers have nothing else to do.
    if (UPDTPathIn(gszUpdateDir, UPDT_BACKUP_MARK, szMark, sizeof(szMark)) >= 0 && unlink(szMark) == 0)
        (void)slib::SyncPath(gszUpdateDir, O_DIRECTORY);
}

void UPDTKeepBackup(const char *szFunc)
{
    // The log and the message name the same directory, built by KeptBackupMessage.
    char szDir[UPDT_PATH_ROOM], szText[UPDT_PATH_ROOM + 128];
    KeptBackupMessage(szDir, sizeof(szDir), szText, sizeof(szText));
    syslog(LOG_ERR, "%s(%d): the flash is not restored; its backup is kept in [%s]", szFunc, __LINE__, szDir);
    UPDTWriteMessage(szText);
}

void UPDTForgetKeptBackup(void)
{
    // Rebuilds exactly the text UPDTKeepBackup writes, with the same helper, and passes it to
    // UPDTDropMessage.
    char szDir[UPDT_PATH_ROOM], szText[UPDT_PATH_ROOM + 128];
    KeptBackupMessage(szDir, sizeof(szDir), szText, sizeof(szText));
    UPDTDropMessage(szText);
}

int UPDTBackupOldPartition(const VAKOFISENTRY *pList, int count)
{
    if (!pList || count <= 0) {
        syslog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    char szMark[UPDT_PATH_ROOM];
    // An existing mark, or a mark path that does not fit, refuses the backup before the old dumps
    // are removed.
    if (UPDTPathIn(gszUpdateDir, UPDT_BACKUP_MARK, szMark, sizeof(szMark)) < 0 || access(szMark, F_OK) == 0) {
        // The only good copy of a flash that an update left changed.
        syslog(LOG_ERR, "%s(%d): the backup of an interrupted update is kept, not replaced", __func__, __LINE__);
        return -1;
    }
    char szDir[UPDT_QUOTED_ROOM], szCmd[UPDT_CMD_ROOM];
    // The directory is emptied by removing and recreating it; paths are shell-quoted before going
    // into the command.
    if (UPDTQuoteBackupPath(nullptr, szDir, sizeof(szDir)) < 0 ||
        UPDTFormatCommand(szCmd, sizeof(szCmd), UPDT_BIN_RM " -rf %s; " UPDT_BIN_MKDIR " -p %s", szDir, szDir) < 0)
        return -1;
    syslog(LOG_ERR, "szCmd=[%s]", szCmd);
    if (UPDTExecute(szCmd) < 0)
        return -1;

    for (int k = 0; k < count; ++k) {
        char szName[VAKO_FIS_NAME_SIZE + 1];
        VAKOFISEntryGetName(&pList[k], szName);
        // Each entry's device is looked up by its name; the dump is a raw dd copy of the whole
        // device in 16384-byte blocks.
        const char *szDev = SzUPDTGetDeviceByName(szName);
        if (!szDev) {
            syslog(LOG_ERR, "%s(%d): fail to get device path", __func__, __LINE__);
            return -1;
        }
        char szQuotedDev[UPDT_QUOTED_ROOM], szDump[UPDT_QUOTED_ROOM];
        if (UPDTShellQuote(szDev, szQuotedDev, sizeof(szQuotedDev)) < 0 ||
            UPDTQuoteBackupPath(szName, szDump, sizeof(szDump)) < 0 ||
            UPDTFormatCommand(szCmd, sizeof(szCmd), UPDT_BIN_DD " if=%s of=%s bs=%d", szQuotedDev, szDump, kDumpBlock) <
                0)
            return -1;
        syslog(LOG_ERR, "%s(%d): command=[%s]", __func__, __LINE__, szCmd);
        if (UPDTExecute(szCmd) < 0)
            return -1;
        // Progress steps by 5 from 30: eight entries report 30, 35, and so on up to 65.
        UPDTSetProgress('P', 30 + 5 * k);
    }
    return 0;
}

int UPDTCopyFile(const char *szSrc, const char *szDev, int64_t len, int blockSize)
{
    // The device is opened write-only without truncation; a short write fails the copy.
    return StreamFile(__func__, szSrc, szDev, len, blockSize, O_WRONLY, false, true,
                      [&](int dev, const unsigned char *data, ssize_t n, unsigned char *, uint64_t) {
                          if (write(dev, data, n) == n)
                              return true;
                          syslog(LOG_ERR, "%s:%d(%s) write file [%s] error: (%d) %s.", UPDT_SOURCE_FILE, __LINE__,
                                 "UPDTCopyFile", szDev, errno, strerror(errno));
                          return false;
                      });
}

int UPDTVerifyFile(const char *szSrc, const char *szDev, int64_t len, int blockSize)
{
    // Unlike UPDTVerifyDump this counts toward the copy progress.
    return Compare(__func__, szSrc, szDev, len, blockSize, true);
}

void UPDTRemoveBackupDir(void)
{
    // The mark goes first: it never names a backup that is not whole.
    UPDTRemoveBackupMark();
    char szQuoted[UPDT_QUOTED_ROOM], szCmd[UPDT_CMD_ROOM];
    // If the quoting or command does not fit, the mark is already gone and the directory stays.
    if (UPDTQuoteBackupPath(nullptr, szQuoted, sizeof(szQuoted)) < 0 ||
        UPDTFormatCommand(szCmd, sizeof(szCmd), UPDT_BIN_RM " -rf %s", szQuoted) < 0)
        return;
    syslog(LOG_ERR, "szCmd=[%s]", szCmd);
    UPDTExecute(szCmd);
}

} // extern "C"
