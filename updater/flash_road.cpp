// Flash patch and rollback on the normal road.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "flash.h"
#include "slibcxx/raii.h"

namespace {

// Each partition write or restore gets up to this many attempts; images are copied in 16 KiB
// blocks and verified in 8 KiB blocks.
constexpr int kAttempts = UPDT_ATTEMPTS;
constexpr int kCopyBlock = 16384;
constexpr int kVerifyBlock = 8192;
// The partition name under which the directory's own dump and entry are looked up.
constexpr const char *kDirectory = "FIS Directory";

// The rows whose partition the last patch began to change (region set).
bool gTouched[UPDT_MAX_PARTITIONS];

// The row's image file inside the package directory; false when the joined path does not fit the
// buffer.
bool ImagePath(const PATCHINFO &row, char *szPath, int cbPath)
{
    return UPDTPathIn(gszUpdateDir, row.file, szPath, cbPath) >= 0;
}

// An attempt erases before it copies: a row whose image cannot be read
// would be left erased, so every image is checked before any is written.
bool ImagesReadable()
{
    // Only rows marked for update are checked; an image must open read-only and be a non-empty
    // regular file, and the first row that fails stops the whole patch before any erase.
    for (int r = 0; r < gPartitionCount; ++r) {
        const PATCHINFO &row = gPatchInfo[r];
        if (!row.fneedupdate)
            continue;
        char szPath[UPDT_PATH_ROOM];
        struct stat st;
        slib::Fd fd;
        bool ok = ImagePath(row, szPath, sizeof(szPath)) && (fd.reset(open(szPath, O_RDONLY | O_CLOEXEC)), fd.ok()) &&
                  fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
        if (!ok) {
            syslog(LOG_ERR, "%s(%d): image [%s] of partition [%s] is missing, unreadable or empty", "UPDTDoPatch",
                   __LINE__, row.file, row.part);
            return false;
        }
    }
    return true;
}

// Unlock, erase, write and verify one partition; the progress falls back
// to the row's starting value before each attempt.
bool WritePartition(int r, const char *szDev)
{
    const PATCHINFO &row = gPatchInfo[r];
    char szPath[UPDT_PATH_ROOM];
    if (!ImagePath(row, szPath, sizeof(szPath)))
        return false;
    for (int k = 0; k < kAttempts; ++k) {
        // Progress is rebuilt from scratch on every attempt, so a failed attempt's partial bytes
        // are dropped. Each earlier updated row counts twice its data length (copy plus verify).
        // With rows 0 and 1 updated at 1 MiB each, row 2 starts at 4 MiB done.
        gullProgressDone = 0;
        for (int i = 0; i < r; ++i) {
            if (gPatchInfo[i].fneedupdate == 1)
                gullProgressDone += static_cast<uint64_t>(static_cast<int32_t>(2u * gPatchInfo[i].datalen));
        }
        UPDTSetCopyProgress();
        // Steps run in the order unlock, erase, copy, verify; any failure skips to the next
        // attempt, so the partition may be left erased or partly written after the last one.
        if (VAKOMTDUnlockPartition(szDev) < 0) {
            syslog(LOG_ERR, "%s: unlock [%s] fail", "UPDTDoPatch", szDev);
            continue;
        }
        syslog(LOG_ERR, "%s:%d(%s) Try to Erase MTD Partition(%s), [%d/%d]...", UPDT_SOURCE_FILE, __LINE__,
               "UPDTDoPatch", szDev, k, kAttempts);
        if (VAKOMTDErasePartition(szDev) < 0) {
            syslog(LOG_ERR, "%s: VAKOMTDErasePartition() fail", "UPDTDoPatch");
            continue;
        }
        syslog(LOG_ERR, "%s:%d(%s) Try to Write MTD Partition(%s), [%d/%d]...", UPDT_SOURCE_FILE, __LINE__,
               "UPDTDoPatch", szDev, k, kAttempts);
        if (UPDTCopyFile(szPath, szDev, row.datalen, kCopyBlock) < 0)
            continue;
        syslog(LOG_ERR, "%s:%d(%s) Try to Verify MTD Partition(%s), [%d/%d]...", UPDT_SOURCE_FILE, __LINE__,
               "UPDTDoPatch", szDev, k, kAttempts);
        if (UPDTVerifyFile(szPath, szDev, row.datalen, kVerifyBlock) < 0)
            continue;
        return true;
    }
    syslog(LOG_ERR, "%s:%d(%s) Try to Update [%s] %d counts failed ...", UPDT_SOURCE_FILE, __LINE__, "UPDTDoPatch",
           szDev, kAttempts);
    return false;
}

// The partition's device, its region set in the kernel; NULL on failure.
const char *SetRegion(const char *szFunc, const char *szPart, uint32_t start, uint32_t size)
{
    // The kernel's region for the partition is moved first, so the write that follows lands at the
    // new start and size.
    const char *szDev = SzUPDTGetDeviceByName(szPart);
    if (!szDev) {
        syslog(LOG_ERR, "%s(%d): fail to get device path", szFunc, __LINE__);
        return nullptr;
    }
    if (VAKOMTDModifyPartitionSize(szDev, start, size) < 0) {
        syslog(LOG_ERR, "%s: VAKOMTDModifyPartitionSize() fail", szFunc);
        return nullptr;
    }
    return szDev;
}

bool SetFISEntry(const char *szFunc, const char *szName, uint32_t start, uint32_t size, uint32_t datalen)
{
    VAKOFISENTRYINFO info;
    // The entry is written to the directory partition's device, which the layout selection sets.
    VAKOFISEntryInfoSet(&info, szName, start, size, datalen);
    if (VAKOMTDModifyFISEntry(gszDevMtdPartition, &info) < 0) {
        syslog(LOG_ERR, "%s: VAKOMTDModifyFISEntry() fail", szFunc);
        return false;
    }
    return true;
}

// How a partition goes back to its dump.
enum class Restore {
    kRollBack, // rewritten, then its old directory entry set
    kRecover,  // rewritten only when it differs; the directory comes whole from its own dump
};

// The partition `old` describes, back at its old region with its dump, up to
// three attempts; true when done.
bool RestorePartition(const char *szFunc, const VAKOFISENTRY &old, Restore how)
{
    char szName[VAKO_FIS_NAME_SIZE + 1];
    VAKOFISEntryGetName(&old, szName);
    const char *szDev = SzUPDTGetDeviceByName(szName);
    char szDump[UPDT_QUOTED_ROOM], szQuotedDev[UPDT_QUOTED_ROOM], szCmd[UPDT_CMD_ROOM];
    if (!szDev) {
        syslog(LOG_ERR, "%s(%d): fail to get device path", szFunc, __LINE__);
        return false;
    }
    // The dd command is built once, before any attempt; a dump path, device or command too long
    // for its buffer fails the restore without touching the flash.
    if (UPDTQuoteBackupPath(szName, szDump, sizeof(szDump)) < 0 ||
        UPDTShellQuote(szDev, szQuotedDev, sizeof(szQuotedDev)) < 0 ||
        UPDTFormatCommand(szCmd, sizeof(szCmd), UPDT_BIN_DD " if=%s of=%s bs=131072", szDump, szQuotedDev) < 0)
        return false;
    for (int k = 0; k < kAttempts; ++k) {
        // Every attempt puts the kernel region back to the old start and size, because the patch
        // may have moved or resized it.
        if (VAKOMTDModifyPartitionSize(szDev, old.flash_base, old.size) < 0) {
            syslog(LOG_ERR, "%s: VAKOMTDModifyPartitionSize() fail", szFunc);
            continue;
        }
        // When recovering, a partition already equal to its dump is left alone, which saves an
        // erase and a write.
        if (how == Restore::kRecover && UPDTVerifyDump(szName, szDev) == 0)
            return true;
        if (VAKOMTDUnlockPartition(szDev) < 0) {
            syslog(LOG_ERR, "%s: unlock [%s] fail", szFunc, szDev);
            continue;
        }
        syslog(LOG_ERR, "%s:%d(%s) VAKOMTDErasePartition(%s)...", UPDT_SOURCE_FILE, __LINE__, szFunc, szDev);
        if (VAKOMTDErasePartition(szDev) < 0) {
            syslog(LOG_ERR, "%s: VAKOMTDErasePartition() fail", szFunc);
            continue;
        }
        syslog(LOG_ERR, "%s(%d): command=[%s]", szFunc, __LINE__, szCmd);
        // The copy counts only once the device reads back equal to the dump.
        if (UPDTExecute(szCmd) < 0 || UPDTVerifyDump(szName, szDev) < 0)
            continue;
        // Only a rollback sets the old directory entry; a recovery restores the directory
        // partition whole from its own dump instead.
        if (how == Restore::kRollBack && !SetFISEntry(szFunc, szName, old.flash_base, old.size, old.data_length))
            continue;
        return true;
    }
    syslog(LOG_ERR, "%s(%d): fail to restore [%s] after %d attempts", szFunc, __LINE__, szName, kAttempts);
    return false;
}

bool Overlap(uint32_t aStart, uint32_t aSize, uint32_t bStart, uint32_t bSize)
{
    // Half-open ranges widened to 64 bits, so a start plus size past 4 GiB does not wrap. A range
    // of size zero overlaps nothing. Example: 0x1000+0x1000 against a range starting at 0x2000
    // gives 0x2000 < 0x2000, false, so no overlap.
    return aStart < uint64_t{bStart} + bSize && bStart < uint64_t{aStart} + aSize;
}

// The rows to roll back: those the patch changed, and those whose old
// region a changed row now covers (a grown row overwrites its neighbour).
int RowsToRestore(const VAKOFISENTRY *pList, int count, int *pIdx, bool *pRestore)
{
    int n = 0;
    for (int r = 0; r < gPartitionCount; ++r) {
        // A touched row is restored even when it is missing from the list; that row then has index
        // -1 and the caller reports it as a failure.
        pRestore[r] = gTouched[r];
        pIdx[r] = GetIdxByName(gPatchInfo[r].part, pList, count);
        // An untouched row joins when its old region, taken from the list, overlaps the new region
        // of any touched row.
        for (int t = 0; t < gPartitionCount && !pRestore[r] && pIdx[r] >= 0; ++t)
            pRestore[r] = gTouched[t] && Overlap(pList[pIdx[r]].flash_base, pList[pIdx[r]].size, gPatchInfo[t].start,
                                                 gPatchInfo[t].size);
        n += pRestore[r] ? 1 : 0;
    }
    return n;
}

// The directory as the backup holds it: the entries of its dump.
bool ReadOldDirectory(std::vector<VAKOFISENTRY> &list)
{
    char szPath[UPDT_PATH_ROOM];
    slib::Fd fd(UPDTBackupPath(kDirectory, szPath, sizeof(szPath)) < 0 ? -1 : open(szPath, O_RDONLY | O_CLOEXEC));
    unsigned char raw[VAKO_FIS_ENTRY_SIZE];
    // Fixed-size records are read until one whose first byte is 0xFF; a short read, an open
    // failure or an empty list all count as an unreadable dump.
    while (fd.ok() && read(fd.get(), raw, sizeof(raw)) == static_cast<ssize_t>(sizeof(raw))) {
        if (raw[0] == 0xFF)
            return !list.empty();
        VAKOFISENTRY entry;
        VAKOFISEntryDecode(raw, &entry);
        list.push_back(entry);
    }
    syslog(LOG_ERR, "%s(%d): the dump of the directory cannot be read", "UPDTRecoverFromBackup", __LINE__);
    return false;
}

} // namespace

extern "C" {

int UPDTDoPatch(const VAKOFISENTRY *pList, int count)
{
    // Cleared before the parameter check, so a rollback after any failure here never acts on flags
    // left by an earlier call.
    std::fill(std::begin(gTouched), std::end(gTouched), false);
    if (!pList || count <= 0) {
        syslog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    // Resizing happens only when some row is in deficit, and the new layout is checked against the
    // directory before anything is written.
    if (HasNegativeBalance(gPatchInfo, gPartitionCount) == 1) {
        syslog(LOG_ERR, "%s(%d): NEED RESIZE THE PARTITION", __func__, __LINE__);
        if (ErrUPDTAdjustPartitionSize(gPatchInfo, gPartitionCount) < 0 ||
            UPDTCheckResizedLayout(gPatchInfo, gPartitionCount, pList, count) < 0) {
            syslog(LOG_ERR, "%s(%d): fail to resize", __func__, __LINE__);
            return -1;
        }
    }
    // Checked before the progress total is built and before any partition is touched.
    if (!ImagesReadable())
        return -1;

    // The total is twice the sum of the data lengths of the rows to update, for copy plus verify:
    // rows of 3 MiB and 1 MiB give 8 MiB.
    for (int r = 0; r < gPartitionCount; ++r) {
        if (gPatchInfo[r].fneedupdate == 1)
            gullProgressTotal += static_cast<uint64_t>(static_cast<int32_t>(gPatchInfo[r].datalen));
    }
    gullProgressTotal *= 2;

    for (int r = 0; r < gPartitionCount; ++r) {
        const PATCHINFO &row = gPatchInfo[r];
        if (!row.fneedupdate) {
            syslog(LOG_ERR, "%s: skip updating [%s]", __func__, row.part);
            continue;
        }
        // Marked before the region changes, so a failure at any later step of this row still
        // brings it into the rollback.
        gTouched[r] = true;
        const char *szDev = SetRegion(__func__, row.part, row.start, row.size);
        // The first row that fails stops the patch; later rows keep their old contents and
        // regions.
        if (!szDev || !WritePartition(r, szDev))
            return -1;
        // The new entry is written only after the data has verified, so a failed write leaves the
        // old entry in the directory.
        if (!SetFISEntry(__func__, row.part, row.start, row.size, row.datalen))
            return -1;
        syslog(LOG_ERR, "%s: Finish updating [%s]", __func__, row.part);
    }
    return 0;
}

int UPDTRollBack(const VAKOFISENTRY *pList, int count)
{
    if (!pList || count <= 0) {
        syslog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    int idx[UPDT_MAX_PARTITIONS];
    bool restore[UPDT_MAX_PARTITIONS];
    // Nothing touched and nothing overlapped means the flash still matches its old state.
    if (RowsToRestore(pList, count, idx, restore) == 0) {
        syslog(LOG_ERR, "%s(%d): the patch changed no partition: nothing to roll back", __func__, __LINE__);
        return 0;
    }
    // Every row is tried: one that cannot be restored stops no other.
    int result = 0;
    // Rows that were neither touched nor overlapped are logged and skipped.
    for (int r = 0; r < gPartitionCount; ++r) {
        const PATCHINFO &row = gPatchInfo[r];
        if (!restore[r]) {
            syslog(LOG_ERR, "%s: skip recoverying [%s]", __func__, row.part);
            continue;
        }
        // A row with no entry in the list has no old region to go back to, so it counts as a
        // failure.
        if (idx[r] < 0) {
            syslog(LOG_ERR, "%s(%d): get idx of partition %d [%s] fail", __func__, __LINE__, r, row.part);
            result = -1;
        } else if (!RestorePartition(__func__, pList[idx[r]], Restore::kRollBack)) {
            result = -1;
        }
    }
    return result;
}

int UPDTRecoverFromBackup(void)
{
    std::vector<VAKOFISENTRY> list;
    // The old layout comes from the directory's dump, not from the flash, which an interrupted
    // patch may have left half written.
    if (!ReadOldDirectory(list))
        return -1;
    int dir = GetIdxByName(kDirectory, list.data(), static_cast<int>(list.size()));
    if (dir < 0)
        return -1;
    // The directory first: it holds every old entry, so none is set apart.
    int result = RestorePartition(__func__, list[dir], Restore::kRecover) ? 0 : -1;
    // Every other entry of the old directory is restored, including ones outside the patch table;
    // a failure marks the result but stops no other entry.
    for (size_t i = 0; i < list.size(); ++i) {
        if (static_cast<int>(i) != dir && !RestorePartition(__func__, list[i], Restore::kRecover))
            result = -1;
    }
    return result;
}

} // extern "C"
