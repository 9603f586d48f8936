/*
 * Tests the updater's block copy and verify of an image against a device, the partition dumps
 * taken before an update, and the mark that vouches for those dumps, reading back the syslog
 * capture and the progress file. CopyVerify zeroes the global progress counters before each test.
 * Backup points every device-table entry at a file of known size and pattern, and sets the package
 * directory to a name full of shell specials. The mark tests call UPDTBackupOldPartition, then
 * UPDTMarkBackup, then UPDTCheckBackupMark. They expect a new backup to be refused while a mark
 * stands, until UPDTRemoveBackupDir deletes the mark and then the directory.
 */
#include <gtest/gtest.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "flash.h"
#include "vakotest/files.h"
#include "vakotest/logs.h"
#include "vakotest/pattern.h"

namespace {

// Plain files stand in for the devices: copy, verify and the dumps need
// nothing of a flash device but reads and writes.
using vakotest::Pattern;

// Returns what the updater last wrote to its progress file; tests compare it whole, trailing
// spaces included.
std::string Progress() { return vakotest::ReadFile(UPDT_PROGRESS_FILE); }

class CopyVerify : public testing::Test {
protected:
    void SetUp() override
    {
        // Copy and verify both add to these globals, so without the reset one test's bytes would
        // carry into the next test's expected totals.
        gullProgressTotal = 0;
        gullProgressDone = 0;
        vakotest::SyslogClear();
    }
};

TEST_F(CopyVerify, ImageWithAShortLastBlockReachesTheDeviceExactly)
{
    // 40000 bytes in blocks of 16384 is two whole blocks and a last one of 7232; in blocks of 8192
    // for the verify, four whole blocks and 7232.
    const std::string image = Pattern(40000, 7);
    vakotest::WriteFile("/tmp/image", image);
    vakotest::WriteFile("/tmp/dev", std::string(65536, '\xFF'));
    ASSERT_EQ(UPDTCopyFile("/tmp/image", "/tmp/dev", 40000, 16384), 0);
    // The device keeps its 0xFF bytes past byte 40000, so the short last block is written at its
    // own length, not padded to a whole block.
    EXPECT_EQ(vakotest::ReadFile("/tmp/dev"), image + std::string(65536 - 40000, '\xFF'));
    EXPECT_EQ(UPDTVerifyFile("/tmp/image", "/tmp/dev", 40000, 8192), 0);
    // Copy and verify each add the bytes they handle: 40000 + 40000 = 80000.
    EXPECT_EQ(gullProgressDone, 80000u);
}

TEST_F(CopyVerify, CopyAndVerifyRunToTheEndOfTheFileNotToLen)
{
    const std::string image = Pattern(20000, 3);
    vakotest::WriteFile("/tmp/image", image);
    vakotest::WriteFile("/tmp/dev", std::string(32768, '\xFF'));
    // len asks 30000 bytes of a 20000-byte file: the copy still returns 0, writes all 20000 and
    // logs the shortfall, and device byte 20000 keeps its 0xFF.
    EXPECT_EQ(UPDTCopyFile("/tmp/image", "/tmp/dev", 30000, 16384), 0);
    EXPECT_EQ(vakotest::ReadFile("/tmp/dev").substr(0, 20001), image + '\xFF');
    EXPECT_TRUE(vakotest::SyslogMatches("updater:{L}(UPDTCopyFile) read file [/tmp/image] only 20000 bytes, 30000 "
                                        "bytes needed: (0) Success."));
    // With len below the file size the verify still compares all 20000 bytes, returns 0, and logs
    // the two sizes all the same.
    EXPECT_EQ(UPDTVerifyFile("/tmp/image", "/tmp/dev", 10000, 8192), 0);
    EXPECT_TRUE(vakotest::SyslogMatches("updater:{L}(UPDTVerifyFile) read file [/tmp/image] only 20000 bytes, 10000 "
                                        "bytes needed: (0) Success."));
}

// A device that differs from its source in one byte, wherever in its block:
// the check of a write (blocks of 8 KiB, from the image) and of a restore
// (blocks of 16 KiB, from the dump) fail on the block that holds it. The
// source is 30000 bytes: its last block is a partial one in both.
struct Difference {
    const char *name;
    bool fDump; // UPDTVerifyDump, else UPDTVerifyFile
    // Offset of the one flipped byte in the 30000-byte source.
    size_t at;
    const char *szBlock; // the offset of the block, as the message gives it
    uint64_t progress;   // the bytes verified before it
};

// Each block offset is at divided by the block size: 10000 / 8192 is block 1 at 0x2000 with 8192
// bytes verified before it, 29999 / 8192 is block 3 at 0x6000 after 24576, and 29999 / 16384 is
// block 1 at 0x4000.
const Difference kDifferences[] = {
    {"FileFirstByte", false, 0, "0x0", 0},
    {"FileMiddleOfABlock", false, 10000, "0x2000", 8192},
    {"FileLastByteOfAWholeBlock", false, 16383, "0x2000", 8192},
    {"FileLastByteOfThePartialBlock", false, 29999, "0x6000", 24576},
    // A restore's check moves no progress.
    {"DumpFirstByte", true, 0, "0x0", 0},
    {"DumpLastByteOfAWholeBlock", true, 16383, "0x0", 0},
    {"DumpLastByteOfThePartialBlock", true, 29999, "0x4000", 0},
};

// Lets gtest print a failing parameter by its name instead of its raw bytes.
void PrintTo(const Difference &d, std::ostream *os) { *os << d.name; }

class VerifyDifference : public CopyVerify, public testing::WithParamInterface<Difference> {};

TEST_P(VerifyDifference, FailsOnTheBlockHoldingIt)
{
    const Difference &d = GetParam();
    // UPDTVerifyDump finds the dump of zImage at <package dir>/b@ckup/mtd_zImage, which is where
    // the dump case writes its source.
    snprintf(gszUpdateDir, sizeof(gszUpdateDir), "%s", "/tmp/pkg");
    std::string image = Pattern(30000, 1);
    const std::string source = d.fDump ? "/tmp/pkg/b@ckup/mtd_zImage" : "/tmp/image";
    vakotest::WriteFile(source, image);
    // Flipping the top bit makes the device differ from the source in exactly that one byte.
    image[d.at] ^= 0x80;
    vakotest::WriteFile("/tmp/dev", image);
    EXPECT_EQ(d.fDump ? UPDTVerifyDump("zImage", "/tmp/dev") : UPDTVerifyFile("/tmp/image", "/tmp/dev", 30000, 8192),
              -1);
    EXPECT_TRUE(vakotest::SyslogMatches(std::string("updater:{L}(") + (d.fDump ? "UPDTVerifyDump" : "UPDTVerifyFile") +
                                        ") compare file [" + source + "] vs [/tmp/dev] error at offset " + d.szBlock));
    // Progress counts only the blocks that matched before the failing one; a dump's check adds
    // nothing.
    EXPECT_EQ(gullProgressDone, d.progress);
}

// Each table entry runs as its own test, named by the entry.
INSTANTIATE_TEST_SUITE_P(Table, VerifyDifference, testing::ValuesIn(kDifferences),
                         [](const testing::TestParamInfo<Difference> &p) { return std::string(p.param.name); });

TEST_F(CopyVerify, VerifyFailsWhenTheDeviceEndsFirst)
{
    vakotest::WriteFile("/tmp/image", Pattern(10000, 2));
    // The device is 1000 bytes shorter than the image, so a read of it comes up short; errno stays
    // 0, as the "(0) Success" in the message shows.
    vakotest::WriteFile("/tmp/dev", Pattern(9000, 2));
    EXPECT_EQ(UPDTVerifyFile("/tmp/image", "/tmp/dev", 10000, 8192), -1);
    EXPECT_TRUE(vakotest::SyslogMatches("updater:{L}(UPDTVerifyFile) read file [/tmp/dev] error: (0) Success."));
}

TEST_F(CopyVerify, RefusedArgumentsAndFailures)
{
    vakotest::WriteFile("/tmp/image", Pattern(100, 0));
    vakotest::WriteFile("/tmp/empty", "");
    vakotest::WriteFile("/tmp/dev", std::string(256, '\xFF'));
    // Zero length, zero block size and null paths are refused before anything is opened, and
    // without a log line, as the empty syslog below checks.
    EXPECT_EQ(UPDTCopyFile("/tmp/image", "/tmp/dev", 0, 16384), -1);
    EXPECT_EQ(UPDTCopyFile("/tmp/image", "/tmp/dev", 100, 0), -1);
    EXPECT_EQ(UPDTCopyFile(nullptr, "/tmp/dev", 100, 16384), -1);
    EXPECT_EQ(UPDTCopyFile("/tmp/image", nullptr, 100, 16384), -1);
    EXPECT_EQ(UPDTVerifyFile("/tmp/image", "/tmp/dev", 0, 8192), -1);
    EXPECT_TRUE(vakotest::SyslogTexts().empty());
    EXPECT_EQ(UPDTCopyFile("/tmp/missing", "/tmp/dev", 100, 16384), -1);
    EXPECT_TRUE(
        vakotest::SyslogMatches("updater:{L}(UPDTCopyFile) open [/tmp/missing] error: (2) No such file or directory."));
    EXPECT_EQ(UPDTCopyFile("/tmp/image", "/tmp/no/dev", 100, 16384), -1);
    EXPECT_TRUE(
        vakotest::SyslogMatches("updater:{L}(UPDTCopyFile) open [/tmp/no/dev] error: (2) No such file or directory."));
    EXPECT_EQ(UPDTVerifyFile("/tmp/image", "/tmp/no/dev", 100, 8192), -1);
    EXPECT_TRUE(vakotest::SyslogMatches(
        "updater:{L}(UPDTVerifyFile) open [/tmp/no/dev] error: (2) No such file or directory."));
    // /dev/full opens fine but fails every write with ENOSPC.
    EXPECT_EQ(UPDTCopyFile("/tmp/image", "/dev/full", 100, 16384), -1);
    EXPECT_TRUE(vakotest::SyslogMatches(
        "updater:{L}(UPDTCopyFile) write file [/dev/full] error: (28) No space left on device."));
    // None of the failed calls touched the device file.
    EXPECT_EQ(vakotest::ReadFile("/tmp/dev"), std::string(256, '\xFF'));
    // An empty source copies nothing and counts as success, though len asks for 100 bytes.
    EXPECT_EQ(UPDTCopyFile("/tmp/empty", "/tmp/dev", 100, 16384), 0);
}

TEST_F(CopyVerify, ProgressIsSixtyPlusFortiethsOfTheTotal)
{
    vakotest::WriteFile("/tmp/image", Pattern(50, 0));
    vakotest::WriteFile("/tmp/dev", std::string(50, '\xFF'));
    gullProgressTotal = 200;
    ASSERT_EQ(UPDTCopyFile("/tmp/image", "/tmp/dev", 50, 16384), 0);
    // Progress is 60 plus 40 times done over total: 60 + 40 * 50 / 200 = 70.
    EXPECT_EQ(Progress(), "P:70:      ");
    gullProgressTotal = 300;
    ASSERT_EQ(UPDTVerifyFile("/tmp/image", "/tmp/dev", 50, 8192), 0);
    // Done is now 100, copy and verify together, so 60 + 40 * 100 / 300 = 73.33, shown as 73.
    EXPECT_EQ(Progress(), "P:73:      ");
}

class Backup : public testing::Test {
protected:
    void SetUp() override
    {
        // Starts from the normal table each test, since the loop below repoints its entries.
        memcpy(gDeviceTable, gNormalDeviceTemplate, sizeof(gDeviceTable));
        // gDeviceTable keeps each string's c_str() pointer; without the reserve a reallocation
        // would move the short, inline-stored names and leave those pointers dangling.
        devices_.reserve(UPDT_MAX_PARTITIONS);
        for (int i = 0; i < UPDT_MAX_PARTITIONS; ++i) {
            devices_.push_back("/tmp/flash/mtd" + std::to_string(i));
            gDeviceTable[i].szDevice = devices_.back().c_str();
            // Device i is 4096 * (i + 1) bytes of pattern seed i, so every dump can be matched to
            // its device by size and content.
            vakotest::WriteFile(devices_.back(), Pattern(4096 * (i + 1), i));
        }
        snprintf(gszUpdateDir, sizeof(gszUpdateDir), "%s", kDir);
        vakotest::SyslogClear();
    }
    void AddEntry(const char *name)
    {
        VAKOFISENTRY e;
        memset(&e, 0, sizeof(e));
        // A name that fills the field is copied without a terminating NUL; readers bound it with
        // strnlen.
        memcpy(e.name, name, strnlen(name, sizeof(e.name)));
        list_.push_back(e);
    }
    // The quote, $(...) and backticks make any unquoted use of the directory in a shell command
    // show up.
    static constexpr const char *kDir = "/tmp/it's a $(pkg) `dir`";
    std::vector<std::string> devices_;
    std::vector<VAKOFISENTRY> list_;
};

TEST_F(Backup, DumpsEveryEntryIntoAFreshDirectoryWithProgress)
{
    const std::string dir = std::string(kDir) + "/b@ckup";
    // The stale file shows the backup directory is removed and made afresh, not added to.
    vakotest::WriteFile(dir + "/stale", "old");
    for (int i = 0; i < UPDT_MAX_PARTITIONS; ++i)
        AddEntry(gNormalDeviceTemplate[i].szPartition);
    // Overwrites "zImage" in place: the dump still holds that device's content, so the lookup does
    // not depend on case, while the file is named with the entry's own spelling.
    memcpy(list_[1].name, "ZIMAGE", 6); // spelled as the directory spells it
    ASSERT_EQ(UPDTBackupOldPartition(list_.data(), list_.size()), 0);
    EXPECT_FALSE(vakotest::FileExists(dir + "/stale"));
    for (int i = 0; i < UPDT_MAX_PARTITIONS; ++i) {
        std::string name(list_[i].name, strnlen(list_[i].name, 16));
        EXPECT_EQ(vakotest::ReadFile(dir + "/mtd_" + name), Pattern(4096 * (i + 1), i)) << name;
    }
    EXPECT_TRUE(vakotest::FileExists(dir + "/mtd_ZIMAGE"));
    EXPECT_EQ(Progress(), "P:65:      ");
    // Shell single quoting, each ' written as '\''; the closing quote is left off so a dump name
    // can follow inside the same quotes.
    const std::string quoted = "'/tmp/it'\\''s a $(pkg) `dir`/b@ckup";
    // Removal and re-creation of the directory run as one shell command line.
    EXPECT_TRUE(vakotest::SyslogHas("szCmd=[/bin/rm -rf " + quoted + "'; /bin/mkdir -p " + quoted + "']"));
    EXPECT_TRUE(vakotest::SyslogMatches("UPDTBackupOldPartition({L}): command=[/bin/dd if='/tmp/flash/mtd6' of=" +
                                        quoted + "/mtd_RedBoot Config' bs=16384]"));
}

TEST_F(Backup, UnknownNameStopsAndKeepsTheDumpsMade)
{
    const std::string dir = std::string(kDir) + "/b@ckup";
    AddEntry("RedBoot");
    AddEntry("zImage");
    AddEntry("swap");
    AddEntry("rd.gz");
    // "swap" is not in the device table: the loop stops there, keeping the two dumps already made
    // and never reaching rd.gz.
    EXPECT_EQ(UPDTBackupOldPartition(list_.data(), list_.size()), -1);
    EXPECT_TRUE(vakotest::FileExists(dir + "/mtd_RedBoot"));
    EXPECT_TRUE(vakotest::FileExists(dir + "/mtd_zImage"));
    EXPECT_FALSE(vakotest::FileExists(dir + "/mtd_rd.gz"));
    // 35 after two dumps, against 65 after all eight in the test above.
    EXPECT_EQ(Progress(), "P:35:      ");
    EXPECT_TRUE(vakotest::SyslogMatches("SzUPDTGetDeviceByName({L}): unknown partition name [swap]"));
    EXPECT_TRUE(vakotest::SyslogMatches("UPDTBackupOldPartition({L}): fail to get device path"));
}

// The longest package directory the updater takes, all quotes: each takes
// four characters once quoted, and the commands still fit.
TEST_F(Backup, PackageDirectoryOfQuotesUpToItsRoom)
{
    // 255 characters, one less than UPDT_UPDATE_DIR_ROOM; quoted, the 250 quotes alone take 1000
    // characters.
    std::string longDir = "/tmp/" + std::string(250, '\'');
    ASSERT_EQ(longDir.size(), UPDT_UPDATE_DIR_ROOM - 1u);
    snprintf(gszUpdateDir, sizeof(gszUpdateDir), "%s", longDir.c_str());
    vakotest::WriteFile(longDir + "/b@ckup/stale", "x");
    AddEntry("RedBoot Config");
    EXPECT_EQ(UPDTBackupOldPartition(list_.data(), list_.size()), 0);
    // Only the new dump remains: the stale file went with the old directory.
    EXPECT_EQ(vakotest::ListDir(longDir + "/b@ckup"), std::vector<std::string>{"mtd_RedBoot Config"});
    EXPECT_EQ(vakotest::ReadFile(longDir + "/b@ckup/mtd_RedBoot Config"), Pattern(4096 * 7, 6));
    EXPECT_FALSE(vakotest::SyslogMatches("{*}does not fit{*}"));
    UPDTRemoveBackupDir();
    EXPECT_FALSE(vakotest::FileExists(longDir + "/b@ckup"));
}

TEST_F(Backup, ParameterErrors)
{
    EXPECT_EQ(UPDTBackupOldPartition(nullptr, 1), -1);
    EXPECT_EQ(UPDTBackupOldPartition(list_.data(), 0), -1);
    // Each refused call logs one parameter error.
    EXPECT_EQ(vakotest::SyslogCount("UPDTBackupOldPartition({L}): parameter error "), 2);
}

TEST_F(Backup, MarkNamesTheRoadAndEveryDumpWithItsSize)
{
    const std::string dir = std::string(kDir) + "/b@ckup", mark = std::string(kDir) + "/b@ckup.mark";
    for (int i = 0; i < UPDT_MAX_PARTITIONS; ++i)
        AddEntry(gNormalDeviceTemplate[i].szPartition);
    ASSERT_EQ(UPDTBackupOldPartition(list_.data(), list_.size()), 0);
    // No mark yet gives 0, though every dump is there.
    EXPECT_EQ(UPDTCheckBackupMark(0), 0);
    ASSERT_EQ(UPDTMarkBackup(list_.data(), list_.size(), 0), 0);
    // The road's name, then one line per entry: the dump's size in bytes and the partition name.
    EXPECT_EQ(vakotest::ReadFile(mark), "normal\n4096 RedBoot\n8192 zImage\n12288 rd.gz\n16384 AllLib.tgz\n"
                                        "20480 vendor\n24576 vakocfg\n28672 RedBoot Config\n32768 FIS Directory\n");
    // 1: the mark exists and every dump it names has its recorded size.
    EXPECT_EQ(UPDTCheckBackupMark(0), 1);
    // A mark of the other road, a dump cut short or gone: not to be trusted.
    EXPECT_EQ(UPDTCheckBackupMark(1), -1);
    EXPECT_TRUE(
        vakotest::SyslogMatches("UPDTCheckBackupMark({L}): [{*}/b@ckup.mark] is not a mark of the second road"));
    // One byte short or one over: the size must match exactly.
    for (size_t size : {20479, 20481}) {
        vakotest::WriteFile(dir + "/mtd_vendor", Pattern(size, 4));
        EXPECT_EQ(UPDTCheckBackupMark(0), -1) << size;
        EXPECT_TRUE(
            vakotest::SyslogMatches("UPDTCheckBackupMark({L}): the dump [20480 vendor] is not as the mark {*}"));
    }
    vakotest::WriteFile(dir + "/mtd_vendor", Pattern(20480, 4));
    EXPECT_EQ(UPDTCheckBackupMark(0), 1);
    vakotest::RemoveFile(dir + "/mtd_zImage");
    // A dump that is gone makes the mark untrusted as well.
    EXPECT_EQ(UPDTCheckBackupMark(0), -1);

    // While the mark is there the backup is never replaced; it goes with the mark first.
    vakotest::SyslogClear();
    // With a mark present the backup refuses to start and leaves the old dumps in place.
    EXPECT_EQ(UPDTBackupOldPartition(list_.data(), list_.size()), -1);
    EXPECT_TRUE(vakotest::SyslogMatches(
        "UPDTBackupOldPartition({L}): the backup of an interrupted update is kept, not replaced"));
    EXPECT_TRUE(vakotest::FileExists(dir + "/mtd_RedBoot"));
    UPDTRemoveBackupDir();
    // UPDTRemoveBackupDir deletes the mark with the dumps, so the next check is back to 0.
    EXPECT_FALSE(vakotest::FileExists(mark));
    EXPECT_FALSE(vakotest::FileExists(dir));
    EXPECT_EQ(UPDTCheckBackupMark(0), 0);
}

// A mark that names no dump, or an empty one, vouches for no flash.
TEST_F(Backup, MarkOfNothingIsNotTrusted)
{
    const std::string dir = std::string(kDir) + "/b@ckup", mark = std::string(kDir) + "/b@ckup.mark";
    vakotest::WriteFile(dir + "/mtd_RedBoot", "");
    vakotest::WriteFile(mark, "normal\n");
    // A mark with only the road line is refused.
    EXPECT_EQ(UPDTCheckBackupMark(0), -1);
    EXPECT_TRUE(vakotest::SyslogMatches("UPDTCheckBackupMark({L}): the mark [{*}/b@ckup.mark] names no dump"));
    // A size of 0 is refused even though the dump really is empty.
    vakotest::WriteFile(mark, "normal\n0 RedBoot\n");
    EXPECT_EQ(UPDTCheckBackupMark(0), -1);
    EXPECT_TRUE(vakotest::SyslogMatches("UPDTCheckBackupMark({L}): the dump [0 RedBoot] is not as the mark {*}"));
}

// What stands at a dump's name must be a file: a directory is no dump.
TEST_F(Backup, ADumpThatIsNoFileIsNoDump)
{
    const std::string dump = std::string(kDir) + "/b@ckup/mtd_RedBoot", mark = std::string(kDir) + "/b@ckup.mark";
    AddEntry("RedBoot");
    vakotest::MakeDirs(dump);
    // Marking refuses a directory at the dump's name and writes no mark.
    EXPECT_EQ(UPDTMarkBackup(list_.data(), list_.size(), 0), -1);
    EXPECT_FALSE(vakotest::FileExists(mark));
    struct stat st;
    ASSERT_EQ(stat(dump.c_str(), &st), 0);
    ASSERT_GT(st.st_size, 0);
    // The mark carries the directory's own size, so the sizes agree and the refusal cannot rest on
    // a size mismatch.
    vakotest::WriteFile(mark, "normal\n" + std::to_string(st.st_size) + " RedBoot\n");
    EXPECT_EQ(UPDTCheckBackupMark(0), -1);
}

// The mark goes before the dumps it names: a run ended in between leaves
// no mark of a backup that is not whole.
TEST_F(Backup, TheMarkGoesBeforeTheBackup)
{
    AddEntry("RedBoot");
    ASSERT_EQ(UPDTBackupOldPartition(list_.data(), list_.size()), 0);
    ASSERT_EQ(UPDTMarkBackup(list_.data(), list_.size(), 0), 0);
    // Non-blocking, so the read loop ends once the queued events are drained instead of waiting
    // for more.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // A watch on the package directory reports only names deleted directly in it: the mark and
    // b@ckup, not the dumps inside.
    ASSERT_GE(inotify_add_watch(watch, kDir, IN_DELETE), 0);
    UPDTRemoveBackupDir();
    std::vector<std::string> gone;
    alignas(struct inotify_event) char buf[4096];
    for (ssize_t n; (n = read(watch, buf, sizeof buf)) > 0;) {
        // One read may return several events, each a header followed by len bytes of padded name.
        for (char *p = buf; p < buf + n;) {
            const auto *e = reinterpret_cast<const struct inotify_event *>(p);
            gone.emplace_back(e->len ? e->name : "");
            p += sizeof(struct inotify_event) + e->len;
        }
    }
    close(watch);
    // The mark goes first, so a run cut off between the two deletions leaves dumps without a mark
    // rather than a mark without dumps.
    EXPECT_EQ(gone, (std::vector<std::string>{"b@ckup.mark", "b@ckup"}));
}

TEST_F(Backup, MarkIsRefusedForADumpThatIsNotThere)
{
    AddEntry("RedBoot");
    AddEntry("zImage");
    // Only the first entry is dumped; the mark is then asked for both.
    ASSERT_EQ(UPDTBackupOldPartition(list_.data(), 1), 0);
    EXPECT_EQ(UPDTMarkBackup(list_.data(), list_.size(), 1), -1);
    EXPECT_TRUE(vakotest::SyslogMatches("UPDTMarkBackup({L}): dump of [zImage] cannot be read or flushed, errno = 2"));
    EXPECT_FALSE(vakotest::FileExists(std::string(kDir) + "/b@ckup.mark"));
    // A null list is refused as well.
    EXPECT_EQ(UPDTMarkBackup(nullptr, 1, 1), -1);
}

} // namespace
