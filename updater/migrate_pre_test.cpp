/*
 * Tests for the pre-patch migrations, run on the real system paths the migrations use (/etc,
 * /var/services/NetBackup). Each test writes its fixture files with the vakotest helpers, clears
 * the captured syslog, runs one migration, and then compares whole files, modes, owners and the
 * updater's log lines. Failures are forced by bind-mounting a file over itself (Pin), by putting
 * directories where files are expected, by a tiny tmpfs, or by an injected fsync failure.
 * Parameterized suites use each case's name field as the test name and print it through PrintTo.
 * The PrePatchFlags fixture zeroes the global migration flags before and after each of its tests.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "migrate.h"
#include "slib/error.h"
#include "vako/backup_set.h"
#include "vakotest/accounts.h"
#include "vakotest/digest.h"
#include "vakotest/files.h"
#include "vakotest/fsyncfault.h"
#include "vakotest/hashorder.h"
#include "vakotest/logs.h"
#include "vakotest/paths.h"
#include "vakotest/run.h"

namespace {

using vakotest::FileExists;
using vakotest::FileGid;
using vakotest::FileMode;
using vakotest::FileUid;
using vakotest::ReadFile;
using vakotest::SyslogCount;
using vakotest::SyslogMatches;
using vakotest::WriteFile;

using vakotest::kCrontab;
using vakotest::kGroupFile;
using vakotest::kInfoDefaultsFile;
using vakotest::kInfoFile;
using vakotest::kLocalBkpConf;
using vakotest::kNetBackupDir;
using vakotest::kNetBkpConf;
using vakotest::kRsyncdConf;
using vakotest::kRsyncdSecrets;
using vakotest::kSmbConf;

// The temporary file the secrets step writes beside the real one; after every run it must be gone,
// unless a test put a directory there.
const std::string kSecretsTmp = std::string(kRsyncdSecrets) + ".tmp";

// The updater's own messages at `level` (any by default).
int UpdaterMessages(int level = vakotest::kAnyLevel) { return SyslogCount("updater{*}", level); }

// All captured syslog texts as one printable value. Appending it to an expectation shows what was
// logged when the expectation fails.
std::string Logged() { return testing::PrintToString(vakotest::SyslogTexts()); }

// A file that cannot be replaced: a mount point cannot be renamed over.
void Pin(const char *szPath) { ASSERT_EQ(mount(szPath, szPath, nullptr, MS_BIND, nullptr), 0) << szPath; }

// Like Pin, an ASSERT here ends only this helper. A caller that must stop afterwards checks
// HasFatalFailure, as the secrets failure test does after arrange.
void Own(const char *szPath, uid_t uid, gid_t gid) { ASSERT_EQ(chown(szPath, uid, gid), 0) << szPath; }

// ---- FTP passive ports ----

struct PortCase {
    // Used as the generated test's name suffix and as what PrintTo prints.
    const char *name;
    // The whole info file written before the run and the whole file expected after it.
    std::string before, after;
};
// gtest finds this overload by argument lookup, so a failing case is shown by its name rather than
// as raw bytes.
void PrintTo(const PortCase &c, std::ostream *os) { *os << c.name; }

// 55000..55127 is 128 ports inclusive and stays. 55128 would make 129, so the high port is cut to
// 55000+127 = 55127. A missing low port counts as 0, so a high port of 55000 becomes 0+127 = 127.
// A high port below the low one is left alone.
const PortCase kPortCases[] = {
    {"PortsUpTo128Stay", "ftplowport=\"55000\"\nftphighport=\"55127\"\n",
     "ftplowport=\"55000\"\nftphighport=\"55127\"\n"},
    {"OneMoreIsCut", "ftplowport=\"55000\"\nftphighport=\"55128\"\nhostname=\"nas\"\n",
     "ftplowport=\"55000\"\nftphighport=\"55127\"\nhostname=\"nas\"\n"},
    {"NoLowPortCountsAsZero", "hostname=\"nas\"\nftphighport=\"55000\"\n", "hostname=\"nas\"\nftphighport=\"127\"\n"},
    {"NoPortKeys", "hostname=\"nas\"\n", "hostname=\"nas\"\n"},
    {"HighBelowLow", "ftplowport=\"60000\"\nftphighport=\"50000\"\n", "ftplowport=\"60000\"\nftphighport=\"50000\"\n"},
};

class FTPPortRange : public testing::TestWithParam<PortCase> {};

// Every case here, including the unchanged ones, must return 0 and log nothing.
TEST_P(FTPPortRange, CutTo128Ports)
{
    WriteFile(kInfoFile, GetParam().before);
    // Cleared after the fixture is written, so only what the migration itself logs is counted.
    vakotest::SyslogClear();
    EXPECT_EQ(UpdateFTPPassivePortRange(), 0);
    EXPECT_EQ(ReadFile(kInfoFile), GetParam().after);
    // Counts the updater's messages of any level, so even a debug line would fail the case.
    EXPECT_EQ(UpdaterMessages(), 0) << Logged();
}

// The lambda turns each case's name into the suffix, e.g.
// Each/FTPPortRange.CutTo128Ports/OneMoreIsCut.
INSTANTIATE_TEST_SUITE_P(Each, FTPPortRange, testing::ValuesIn(kPortCases),
                         [](const testing::TestParamInfo<PortCase> &p) { return std::string(p.param.name); });

// A port key longer than its room cannot be read: the migration fails
// (the update ends) and nothing is written.
TEST(FTPPortRangeFailure, UnreadableKeyOrUnwritableFileFails)
{
    // 128 digits, longer than the room the step reads a port value into, so the read is refused
    // rather than cut.
    const std::string tooLong(128, '5');
    struct Case {
        std::string info;
        // True when the info file is bind-mounted over itself, so writing its replacement fails
        // while reading still works.
        bool pin;
        const char *message;
    } cases[] = {
        {"ftplowport=\"" + tooLong + "\"\nftphighport=\"60000\"\n", false,
         "updater:{L}(UpdateFTPPassivePortRange) SLIBFileGetKeyValue(SZF_VAKO_INFO, SZK_FTP_LOW_PORT) fail"},
        {"ftplowport=\"55000\"\nftphighport=\"" + tooLong + "\"\n", false,
         "updater:{L}(UpdateFTPPassivePortRange) SLIBFileGetKeyValue(SZF_VAKO_INFO, SZK_FTP_HIGH_PORT) fail"},
        {"ftplowport=\"55000\"\nftphighport=\"60000\"\n", true,
         "updater:{L}(UpdateFTPPassivePortRange) VAKOINFOSetKeyValue(SZK_FTP_HIGH_PORT, szBuf=[55127]) fail"},
    };
    // All cases run in one test. Each rewrites the info file, and SCOPED_TRACE tags any failure
    // with the message the case expects.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        WriteFile(kInfoFile, c.info);
        if (c.pin)
            Pin(kInfoFile);
        vakotest::SyslogClear();
        // -1 is the failure result that makes the whole update stop (see
        // FailedPortRangeEndsWith21).
        EXPECT_EQ(UpdateFTPPassivePortRange(), -1);
        EXPECT_TRUE(SyslogMatches(c.message)) << Logged();
        // Byte-for-byte comparison: neither a read failure nor a refused write may leave a partly
        // changed file.
        EXPECT_EQ(ReadFile(kInfoFile), c.info);
        if (c.pin) {
            // The bind mount is undone before the next case rewrites the file. The ASSERT stops
            // the test if it cannot be undone, since every later write would then fail.
            ASSERT_EQ(umount(kInfoFile), 0);
        }
    }
}

// ---- rsync configuration ----

const std::string kSecretsLines = "root:abcdefghijklm|QUJD\n";

struct RsyncdConfCase {
    const char *name;
    // Optional so that one case can run with no configuration file at all.
    std::optional<std::string> before, after; // none: no file
};
void PrintTo(const RsyncdConfCase &c, std::ostream *os) { *os << c.name; }

// The line is added right after the first "lock file" line only; the one inside [backup] gets
// none. A commented "use chroot = no" does not count as present. A last line without its end gains
// one before the added line. An indented existing setting counts as present. With no "lock file"
// line or no file at all, nothing is written or created.
const RsyncdConfCase kRsyncdConfCases[] = {
    {"InsertedAfterTheFirstLockFileLine",
     "uid = root\nlock file = /var/run/rsyncd.lock\n[backup]\nlock file = /tmp/x\n",
     "uid = root\nlock file = /var/run/rsyncd.lock\nuse chroot = no\n[backup]\nlock file = /tmp/x\n"},
    {"ACommentDoesNotCount", "# use chroot = no\nlock file = /var/run/rsyncd.lock",
     "# use chroot = no\nlock file = /var/run/rsyncd.lock\nuse chroot = no\n"},
    {"AlreadyThere", "lock file = /var/run/rsyncd.lock\n\tuse chroot = no\n",
     "lock file = /var/run/rsyncd.lock\n\tuse chroot = no\n"},
    {"NoLockFileLine", "uid = root\n", "uid = root\n"},
    {"NoConfiguration", std::nullopt, std::nullopt},
};

class RsyncdConf : public testing::TestWithParam<RsyncdConfCase> {};

// The configuration gains the line and mode 0644; the secrets file gets
// mode 0640, owner 0, group 25 in every case.
TEST_P(RsyncdConf, ChrootOffAndTheFilesModes)
{
    const RsyncdConfCase &c = GetParam();
    // Written with mode 0600, so the change to 0644 is something the step did.
    if (c.before)
        WriteFile(kRsyncdConf, *c.before, 0600);
    // Mode 0644 and owner 7:8 on purpose, so the step's change to 0640 and 0:25 can be seen.
    WriteFile(kRsyncdSecrets, kSecretsLines, 0644);
    Own(kRsyncdSecrets, 7, 8);
    vakotest::SyslogClear();

    UpdateRsyncdConf();
    if (c.after) {
        // Expected only when the case has a file; the NoConfiguration case instead checks that
        // none was created.
        EXPECT_EQ(ReadFile(kRsyncdConf), *c.after);
        EXPECT_EQ(FileMode(kRsyncdConf), 0644u);
    } else {
        EXPECT_FALSE(FileExists(kRsyncdConf));
    }
    // The secrets step's content is not touched by this migration, only its mode and owners.
    EXPECT_EQ(ReadFile(kRsyncdSecrets), kSecretsLines);
    EXPECT_EQ(FileMode(kRsyncdSecrets), 0640u);
    EXPECT_EQ(FileUid(kRsyncdSecrets), 0u);
    EXPECT_EQ(FileGid(kRsyncdSecrets), 25u);
    // Even the cases that change nothing must log nothing.
    EXPECT_EQ(UpdaterMessages(), 0) << Logged();
}

INSTANTIATE_TEST_SUITE_P(Each, RsyncdConf, testing::ValuesIn(kRsyncdConfCases),
                         [](const testing::TestParamInfo<RsyncdConfCase> &p) { return std::string(p.param.name); });

// The configuration keeps its content and mode (a line holding the setting
// too long to read gains no second one after it); the secrets file is
// restricted all the same.
TEST(RsyncdConfFailure, TheConfigurationStaysTheSecretsAreRestricted)
{
    struct Case {
        std::string conf;
        bool pin;
        // Checked with SyslogMatches; {L} stands in the pattern for the source line number.
        const char *message;
    } cases[] = {
        {"lock file = /var/run/rsyncd.lock\n", true,
         "updater UpdateRsyncdConf({L}) : SLIBFileAddLine(szFile=[/etc/rsyncd.conf] szKey=[lock file =] "
         "szLine=[use chroot = no] flag=OP_FIND_PREFIX) fail"},
        {"lock file = /var/run/rsyncd.lock\nuse chroot = no # " + std::string(60, 'c') + "\n", false,
         "updater UpdateRsyncdConf({L}) : the line holding [use chroot = no] in /etc/rsyncd.conf is longer than 63 "
         "characters; left as it is"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // Mode 0600 here, so the 0600 expected afterwards shows that the failed step left the mode
        // as it was.
        WriteFile(kRsyncdConf, c.conf, 0600);
        WriteFile(kRsyncdSecrets, kSecretsLines, 0644);
        // Pinned, the configuration cannot be replaced, so adding the line fails.
        if (c.pin)
            Pin(kRsyncdConf);
        vakotest::SyslogClear();

        UpdateRsyncdConf();
        EXPECT_TRUE(SyslogMatches(c.message)) << Logged();
        EXPECT_EQ(ReadFile(kRsyncdConf), c.conf);
        // Neither failure changes the configuration's mode to 0644.
        EXPECT_EQ(FileMode(kRsyncdConf), 0600u);
        // The secrets file is restricted even when the configuration step fails first.
        EXPECT_EQ(FileMode(kRsyncdSecrets), 0640u);
        EXPECT_EQ(FileGid(kRsyncdSecrets), 25u);
        if (c.pin) {
            // Undone before the next case, which rewrites the same file.
            ASSERT_EQ(umount(kRsyncdConf), 0);
        }
    }
}

// ---- rsync secrets ----

// Stored base64 stays; any other value becomes the base64 of its bytes and
// its NUL (the NUL drops out when it would start a group of three); lines
// are trimmed; a line without '|' goes.
const std::string kSecretsBefore = "root:abcdefghijklm|QUJD\n"
                                   "  rsync:nopqrstuvwxyz|secret  \n"
                                   "backup1:zzzzzzzzzzzzz|abc=\n"
                                   "bob:xxxxxxxxxxxxx|pa$$\n"
                                   "no bar here\n"
                                   "carol:yyyyyyyyyyyyy|\n"
                                   "\n"
                                   "dave:wwwwwwwwwwwww|a|b";
// The rsync line is trimmed and "secret" (6 bytes) is encoded: two full groups, and the NUL would
// start a third, so it drops and gives 8 characters. "pa$$" is 4 bytes plus its NUL, 5 bytes,
// giving 8 characters with one '='. "a|b" (3 bytes) keeps its second '|', because only the first
// one splits, and gives 4 characters. The line without '|' and the blank line go. The last line
// gains its end.
const std::string kSecretsAfter = "root:abcdefghijklm|QUJD\n"
                                  "rsync:nopqrstuvwxyz|c2VjcmV0\n"
                                  "backup1:zzzzzzzzzzzzz|abc=\n"
                                  "bob:xxxxxxxxxxxxx|cGEkJAA=\n"
                                  "carol:yyyyyyyyyyyyy|\n"
                                  "dave:wwwwwwwwwwwww|YXxi\n";

TEST(RsyncdSecrets, ValuesThatAreNotBase64AreEncoded)
{
    // Readable by all (0644), so the 0640 expected afterwards comes from the step.
    WriteFile(kRsyncdSecrets, kSecretsBefore, 0644);
    // A file an earlier run left: replaced, never written into.
    WriteFile(kSecretsTmp, "stale\n", 0666);
    // Records the mode of each file that was fsynced during the run.
    vakotest::gFsyncModes.clear();
    vakotest::SyslogClear();

    // No return value to check; the file, its mode, its owners and the log show the outcome.
    CheckAndUpdateRsyncdSecrets();
    EXPECT_EQ(ReadFile(kRsyncdSecrets), kSecretsAfter);
    EXPECT_EQ(FileMode(kRsyncdSecrets), 0640u);
    EXPECT_EQ(FileUid(kRsyncdSecrets), 0u);
    EXPECT_EQ(FileGid(kRsyncdSecrets), 25u);
    // Together with the stale file written above, this shows the temporary file was replaced and
    // then renamed away.
    EXPECT_FALSE(FileExists(kSecretsTmp));
    // On disk with its final mode before it took the old file's place.
    EXPECT_EQ(vakotest::gFsyncModes, std::vector<unsigned>{0640u});
    // The secrets show only in debug lines.
    EXPECT_EQ(UpdaterMessages(LOG_ERR) + UpdaterMessages(LOG_WARNING), 0) << Logged();
    // One debug pair per value: the text read and its length, then its encoded or decoded form. A
    // stored base64 value is decoded, while a plain one is encoded.
    EXPECT_TRUE(SyslogMatches("updater (CheckAndUpdateRsyncdSecrets):{L} szPtr=secret, len=6", LOG_DEBUG));
    EXPECT_TRUE(SyslogMatches("updater (CheckAndUpdateRsyncdSecrets):{L} szEncodePass=c2VjcmV0, len=8", LOG_DEBUG));
    EXPECT_TRUE(SyslogMatches("updater (CheckAndUpdateRsyncdSecrets):{L} szPtr=QUJD, len=4", LOG_DEBUG));
    EXPECT_TRUE(SyslogMatches("updater (CheckAndUpdateRsyncdSecrets):{L} szDecodePass=ABC, len=3", LOG_DEBUG));
}

TEST(RsyncdSecrets, AValueTooLongToEncodeIsDropped)
{
    // 512 groups of three bytes: one more than the encoder's text holds.
    WriteFile(kRsyncdSecrets, "eve:hash|" + std::string(1534, '#') + "\nroot:abcdefghijklm|QUJD\n", 0640);
    // The file starts at mode 0640, unlike the other secrets test.
    vakotest::SyslogClear();
    CheckAndUpdateRsyncdSecrets();
    // The line that cannot be encoded is dropped whole, and the following line is still written.
    EXPECT_EQ(ReadFile(kRsyncdSecrets), "root:abcdefghijklm|QUJD\n");
    // The error names only the line's user and hash part, never the value.
    EXPECT_TRUE(SyslogMatches(
        "updater (CheckAndUpdateRsyncdSecrets):{L} SzBase64EncodeOneLine() failed! inputBuf(auth:secret) = [eve:hash]",
        LOG_ERR))
        << Logged();
}

// Secrets larger than half the tmpfs holding /etc leave no room for a copy.
void SmallEtc()
{
    // A 64 KiB tmpfs over /etc hides the real files. The loop below fills at least 40000 bytes, so
    // there is less than 24 KiB left, while the encoded copy, being larger, needs more than 40000.
    ASSERT_EQ(mount("tmpfs", "/etc", "tmpfs", 0, "size=64k"), 0);
    std::string lines;
    // Each line is about 85 bytes ("userN:hash|not base64 " plus 60 'p' and its end), so roughly
    // 470 lines are written before the loop stops.
    for (int i = 0; lines.size() < 40000; ++i)
        lines += "user" + std::to_string(i) + ":hash|not base64 " + std::string(60, 'p') + "\n";
    WriteFile(kRsyncdSecrets, lines, 0640);
}

struct SecretsFailure {
    const char *name;
    // Prepares the failure. It may hold an ASSERT (through Pin), which the test checks with
    // HasFatalFailure.
    std::function<void()> arrange;
    const char *message;
    // The syslog level the message must be logged at: errors for most cases, a warning when only
    // the rename fails.
    int level;
};
void PrintTo(const SecretsFailure &c, std::ostream *os) { *os << c.name; }

// Missing: no secrets file at all. TemporaryNotCreatable: a directory holding a subdirectory sits
// at the temporary path, so it can be neither opened as a file nor removed. DiskFull: the small
// tmpfs. SyncFails: the next fsync returns an I/O error. NotReplaceable: the pinned secrets file
// cannot be renamed over.
const SecretsFailure kSecretsFailures[] = {
    {"Missing", [] {},
     "updater (CheckAndUpdateRsyncdSecrets):{L} fail to open [/etc/rsyncd.secrets]! errno=2/No such file or directory",
     LOG_ERR},
    {"TemporaryNotCreatable",
     [] {
         WriteFile(kRsyncdSecrets, kSecretsBefore, 0640);
         // Making sub under the temporary path first makes the temporary path itself a directory.
         vakotest::MakeDirs(kSecretsTmp + "/sub");
     },
     "updater (CheckAndUpdateRsyncdSecrets):{L} fail to open [/etc/rsyncd.secrets]! errno=21/Is a directory", LOG_ERR},
    {"DiskFull", SmallEtc,
     "updater (CheckAndUpdateRsyncdSecrets):{L} write /etc/rsyncd.secrets.tmp file failed! errno=28/No space left on "
     "device",
     LOG_ERR},
    {"SyncFails",
     [] {
         WriteFile(kRsyncdSecrets, kSecretsBefore, 0640);
         // Makes the next fsync after the current count fail, which is the one the step makes on
         // its temporary file.
         vakotest::gFsyncFailAt = vakotest::gFsyncCalls + 1;
     },
     "updater (CheckAndUpdateRsyncdSecrets):{L} write /etc/rsyncd.secrets.tmp file failed! errno=5/Input/output error",
     LOG_ERR},
    {"NotReplaceable",
     [] {
         WriteFile(kRsyncdSecrets, kSecretsBefore, 0640);
         // A mount point cannot be renamed over, so only the final rename fails, after the copy
         // was written and synced.
         Pin(kRsyncdSecrets);
     },
     "updater (CheckAndUpdateRsyncdSecrets):{L} rename /etc/rsyncd.secrets.tmp file failed! errno=16/Device or "
     "resource busy",
     LOG_WARNING},
};

class RsyncdSecretsFailure : public testing::TestWithParam<SecretsFailure> {};

TEST_P(RsyncdSecretsFailure, KeepsTheOldFile)
{
    // Runs the case's setup, which writes its own secrets file or deliberately writes none.
    GetParam().arrange();
    // An ASSERT failing inside arrange ends only the lambda, so the test must stop here itself.
    ASSERT_FALSE(HasFatalFailure());
    // Whether a secrets file existed before decides what "kept" means: the same content and mode,
    // or still no file.
    bool fOld = FileExists(kRsyncdSecrets);
    std::string before = fOld ? ReadFile(kRsyncdSecrets) : "";
    vakotest::SyslogClear();

    CheckAndUpdateRsyncdSecrets();
    // Reset right after the call, so the injected fsync failure cannot reach a later test.
    vakotest::gFsyncFailAt = 0;
    EXPECT_TRUE(SyslogMatches(GetParam().message, GetParam().level)) << Logged();
    // A failed run neither creates nor deletes the secrets file.
    EXPECT_EQ(FileExists(kRsyncdSecrets), fOld);
    if (fOld) {
        EXPECT_EQ(ReadFile(kRsyncdSecrets), before);
        // 0640 here comes from the fixture; the check shows the failure did not change the old
        // file's mode.
        EXPECT_EQ(FileMode(kRsyncdSecrets), 0640u);
    }
    // The temporary file is removed after any failure. A directory is allowed only because
    // TemporaryNotCreatable put one there.
    EXPECT_TRUE(!FileExists(kSecretsTmp) || vakotest::IsDirectory(kSecretsTmp));
}

INSTANTIATE_TEST_SUITE_P(Each, RsyncdSecretsFailure, testing::ValuesIn(kSecretsFailures),
                         [](const testing::TestParamInfo<SecretsFailure> &p) { return std::string(p.param.name); });

// ---- mail group ----

struct SmmspCase {
    const char *name;
    // Only the smmsp line; GroupFile puts the other lines around it.
    std::string before, after;
};
void PrintTo(const SmmspCase &c, std::ostream *os) { *os << c.name; }

// When there is no "nobody", admin is appended after a comma, so an empty list becomes ",admin".
// Otherwise the last "nobody" is removed and ",admin,nobody" is appended: "nobody,mail,nobody"
// becomes "nobody,mail,admin,nobody". A lone "nobody" becomes "admin,nobody". "nobody2" is not
// nobody. Both "admin" and "administrator" leave the line unchanged.
const SmmspCase kSmmspCases[] = {
    {"NoMembers", "smmsp:x:25:", "smmsp:x:25:,admin"},
    {"MembersWithoutNobody", "smmsp:x:25:mail,www", "smmsp:x:25:mail,www,admin"},
    {"NobodyLast", "smmsp:x:25:mail,nobody", "smmsp:x:25:mail,admin,nobody"},
    {"NobodyAroundTheList", "smmsp:x:25:nobody,mail,nobody", "smmsp:x:25:nobody,mail,admin,nobody"},
    {"NobodyAlone", "smmsp:x:25:nobody", "smmsp:x:25:admin,nobody"},
    {"NobodyFirst", "smmsp:x:25:nobody,mail", "smmsp:x:25:mail,admin,nobody"},
    {"NobodyInTheMiddle", "smmsp:x:25:mail,nobody,www", "smmsp:x:25:mail,www,admin,nobody"},
    {"ALongerNameIsNoNobody", "smmsp:x:25:nobody2", "smmsp:x:25:nobody2,admin"},
    {"AdminThere", "smmsp:x:25:admin,nobody", "smmsp:x:25:admin,nobody"},
    {"AdminInALongerName", "smmsp:x:25:administrator", "smmsp:x:25:administrator"},
};

// Puts the smmsp line between others. "xsmmsp" merely ends in the key, and a second "smmsp:" line
// follows. Only the first line starting with "smmsp:" may change.
std::string GroupFile(const std::string &smmsp)
{
    return "root:x:0:\nxsmmsp:x:99:\n" + smmsp + "\nusers:x:100:\nsmmsp:x:26:later\n";
}

class SmmspGroup : public testing::TestWithParam<SmmspCase> {};

TEST_P(SmmspGroup, AdminJoinsBeforeNobody)
{
    WriteFile(kGroupFile, GroupFile(GetParam().before), 0644);
    // Group 3 and mode 0644, so the test can check that rewriting the line keeps the file's group
    // and mode.
    Own(kGroupFile, 0, 3);
    vakotest::SyslogClear();
    CheckAndUpdateSmmspGroup();
    // The whole file is compared, so the neighbouring lines, including the later smmsp line, must
    // come out unchanged.
    EXPECT_EQ(ReadFile(kGroupFile), GroupFile(GetParam().after));
    EXPECT_EQ(FileMode(kGroupFile), 0644u);
    EXPECT_EQ(FileGid(kGroupFile), 3u);
    EXPECT_EQ(UpdaterMessages(), 0) << Logged();
}

INSTANTIATE_TEST_SUITE_P(Each, SmmspGroup, testing::ValuesIn(kSmmspCases),
                         [](const testing::TestParamInfo<SmmspCase> &p) { return std::string(p.param.name); });

TEST(SmmspGroup, TheLineOfACrlfFileGetsAdminToo)
{
    // The line written anew ends as the step writes lines; the others stay.
    const struct {
        // The smmsp line of a CRLF file, and the whole line expected after the step.
        const char *smmsp, *after;
    } cases[] = {{"smmsp:x:25:mail,nobody\r\n", "smmsp:x:25:mail,admin,nobody\n"},
                 {"smmsp:x:25:\r\n", "smmsp:x:25:,admin\n"},
                 {"smmsp:x:25:admin\r\n", "smmsp:x:25:admin\r\n"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.smmsp);
        // Every line ends in CR LF; only the changed smmsp line loses its CR.
        WriteFile(kGroupFile, std::string("root:x:0:\r\n") + c.smmsp + "users:x:100:\r\n", 0644);
        vakotest::SyslogClear();
        CheckAndUpdateSmmspGroup();
        // Where admin is already a member, the line is not rewritten and keeps its CR.
        EXPECT_EQ(ReadFile(kGroupFile), std::string("root:x:0:\r\n") + c.after + "users:x:100:\r\n");
        EXPECT_EQ(UpdaterMessages(), 0) << Logged();
    }
}

TEST(SmmspGroupFailure, TheFileStaysAsItWas)
{
    struct Case {
        std::string group;
        // Pinned, the group file cannot be replaced, so only the write fails.
        bool pin;
        const char *message;
    } cases[] = {
        {"root:x:0:\nusers:x:100:\n", false,
         "updater (CheckAndUpdateSmmspGroup):{L} SLIBFileGetLine() failed! file=[/etc/group] key=[smmsp:] "
         "errno=[0x2000]"},
        // Longer than the line buffer: refused whole, never cut.
        {"smmsp:x:25:" + std::string(1100, 'm') + "\n", false,
         "updater (CheckAndUpdateSmmspGroup):{L} SLIBFileGetLine() failed! file=[/etc/group] key=[smmsp:] "
         "errno=[0x0100]"},
        {"smmsp:x\n", false,
         "updater (CheckAndUpdateSmmspGroup):{L} the line of group smmsp has no member list: [smmsp:x]"},
        {"smmsp:x:25:mail\n", true,
         "updater (CheckAndUpdateSmmspGroup):{L} SLIBFileSetLine() write /etc/group failed! key=[smmsp:] "
         "errno=[0x2800]"},
    };
    // Each case must log exactly one message and leave the group file byte for byte as it was.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        WriteFile(kGroupFile, c.group);
        if (c.pin)
            Pin(kGroupFile);
        vakotest::SyslogClear();
        CheckAndUpdateSmmspGroup();
        EXPECT_TRUE(SyslogMatches(c.message)) << Logged();
        // Exactly one message: the failure stops the step without further noise.
        EXPECT_EQ(UpdaterMessages(), 1) << Logged();
        EXPECT_EQ(ReadFile(kGroupFile), c.group);
        if (c.pin) {
            // Undone before the next case writes the same file.
            ASSERT_EQ(umount(kGroupFile), 0);
        }
    }
}

// ---- USB backup ----

const std::string kUsbSchedule = "30\t2\t*\t*\t1,3,5\troot\t/usr/vako/bin/vakousbbkp -b\n";
// A schedule line that is not the USB backup's; it must survive every case.
const std::string kOtherSchedule = "15 4 * * * root /usr/vako/bin/other\n";
// Same time fields as the USB line, and root as before. Only the command changes, to the local
// backup of MyBackupSet, and the old "-b" argument is not carried over.
const std::string kMovedSchedule = "30\t2\t*\t*\t1,3,5\troot\t/usr/vako/bin/vakolocalbkp -a \"MyBackupSet\"\n";

// The local set as the migration writes it.
std::string LocalSet(const std::string &shares, const std::string &id, const std::string &time,
                     const std::string &result)
{
    // Starts with an empty line before the section. The keys follow in the order given here, as
    // the set file is expected to hold them.
    return "\n[MyBackupSet]\n" + vakotest::BackupSetLines({{"dest_type", "usbbkp"},
                                                           {"dest_share", "usbbackup"},
                                                           {"bkp_shares", shares},
                                                           {"bkp_apps", ""},
                                                           {"last_bkp_time", time},
                                                           {"last_bkp_result", result},
                                                           {"dest_id", id},
                                                           {"incrbkp", "0"}});
}

class UsbBackup : public testing::Test {
protected:
    void SetUp() override
    {
        // maxshares 32 gives the share list room for 32 names.
        WriteFile(kInfoDefaultsFile, "unique=\"vakora_powerpc_demo\"\nmaxshares=\"32\"\n");
        // The USB schedule comes before the other line. After the move the new line is expected at
        // the end.
        WriteFile(kCrontab, "SHELL=/bin/sh\n" + kUsbSchedule + kOtherSchedule);
    }
    // Runs the migration on these settings.
    void Migrate(const std::string &info)
    {
        // Clears the log after writing, so each test sees only the migration's own messages.
        WriteFile(kInfoFile, info);
        vakotest::SyslogClear();
        UpdateUSBBackupToLocalBackup();
    }
    // Nothing was written.
    void ExpectUnchanged(const std::string &info)
    {
        // The info file and crontab as written, and no local set file, show the migration stopped
        // before its first write.
        EXPECT_EQ(ReadFile(kInfoFile), info);
        EXPECT_EQ(ReadFile(kCrontab), "SHELL=/bin/sh\n" + kUsbSchedule + kOtherSchedule);
        EXPECT_FALSE(FileExists(kLocalBkpConf));
    }
};

// A line that only names a key elsewhere is no line of that key: it stays.
const std::string kUsbInfo = "hostname=\"nas\"\n"
                             "usb_note=\"the usbbkpid of the last disk\"\n"
                             "usbbkpshares=\"photo,music\"\n"
                             "usbbkpid=\"20080131235959-0001\"\n"
                             "usbbkpresult=\"ok\"\n"
                             "codepage=\"950\"\n";
// The three usbbkp lines are removed. The note line is kept, though it contains "usbbkpid".
const std::string kUsbInfoAfter = "hostname=\"nas\"\n"
                                  "usb_note=\"the usbbkpid of the last disk\"\n"
                                  "codepage=\"950\"\n";

TEST_F(UsbBackup, BecomesTheLocalSetWithItsSchedule)
{
    // Everything starts from the fixture's crontab and defaults plus this info file.
    Migrate(kUsbInfo);
    // "20080131235959-0001" gives "2008/01/31 23:59": the seconds are read but not printed.
    EXPECT_EQ(ReadFile(kLocalBkpConf), LocalSet("photo,music", "20080131235959-0001", "2008/01/31 23:59", "ok"));
    EXPECT_EQ(ReadFile(kInfoFile), kUsbInfoAfter);
    // The USB line is removed and the new line appended after the other schedule.
    EXPECT_EQ(ReadFile(kCrontab), "SHELL=/bin/sh\n" + kOtherSchedule + kMovedSchedule);
}

// No share list: every ordinary share, in the order of the share database.
TEST_F(UsbBackup, NoShareListTakesTheLocalShares)
{
    // The share database checks its lists against the accounts and groups.
    vakotest::WriteAccountFiles(vakotest::MadeUpAccounts(1));
    // Group files with only root and users, enough for the share database's checks.
    vakotest::WriteGroupFiles({"root:x:0:\nusers:x:100:\n", ""});
    // Five shares besides [global]. Only public and photo end up in the list; the USB, SATA and
    // usbbackup shares do not.
    WriteFile(kSmbConf, "[global]\n\tworkgroup=WORKGROUP\n"
                        "[public]\n\tpath=/volume1/public\n"
                        "[usbshare1]\n\tpath=/volumeUSB1/usbshare\n"
                        "[photo]\n\tpath=/volume1/photo\n"
                        "[satashare]\n\tpath=/volumeSATA/satashare\n"
                        "[usbbackup]\n\tpath=/volumeUSB1/usbbackup\n");
    // usbbkpshares is present but empty, which starts the share enumeration.
    Migrate("usbbkpshares=\"\"\nusbbkpid=\"20080131235959-0001\"\nusbbkpresult=\"ok\"\n");
    EXPECT_EQ(ReadFile(kLocalBkpConf), LocalSet("photo,public", "20080131235959-0001", "2008/01/31 23:59", "ok"));
    // All three keys are removed, so the info file ends up empty.
    EXPECT_EQ(ReadFile(kInfoFile), "");
    EXPECT_EQ(UpdaterMessages(), 0) << Logged();
}

TEST_F(UsbBackup, NoShareAtAllGivesAnEmptyList)
{
    vakotest::WriteAccountFiles(vakotest::MadeUpAccounts(1));
    vakotest::WriteGroupFiles({"root:x:0:\nusers:x:100:\n", ""});
    // No share but [global], so the enumeration finds nothing and the list stays empty, without an
    // error.
    WriteFile(kSmbConf, "[global]\n\tworkgroup=WORKGROUP\n");
    Migrate("hostname=\"nas\"\n");
    // No id gives no last backup time, and no result an empty one; the set is written all the
    // same.
    EXPECT_EQ(ReadFile(kLocalBkpConf), LocalSet("", "", "", ""));
    EXPECT_EQ(ReadFile(kInfoFile), "hostname=\"nas\"\n");
    // The schedule still moves, since it depends only on the crontab.
    EXPECT_EQ(ReadFile(kCrontab), "SHELL=/bin/sh\n" + kOtherSchedule + kMovedSchedule);
    EXPECT_EQ(UpdaterMessages(), 0) << Logged();
}

// Without a share count the list still has room for one share's name.
TEST_F(UsbBackup, NoShareCountStillReadsOneName)
{
    // Without maxshares the room is one name, 493 bytes, so a 400-character list still fits.
    WriteFile(kInfoDefaultsFile, "unique=\"vakora_powerpc_demo\"\n");
    Migrate("usbbkpshares=\"" + std::string(400, 's') + "\"\n");
    EXPECT_EQ(ReadFile(kLocalBkpConf), LocalSet(std::string(400, 's'), "", "", ""));
    // The single usbbkpshares key was the whole file, and it is removed.
    EXPECT_EQ(ReadFile(kInfoFile), "");
}

TEST_F(UsbBackup, TheLocalSetsExistAlready)
{
    // Any existing local set file means the migration already ran, so everything stays as it is.
    WriteFile(kLocalBkpConf, "[other]\n");
    WriteFile(kInfoFile, kUsbInfo);
    UpdateUSBBackupToLocalBackup();
    EXPECT_EQ(ReadFile(kLocalBkpConf), "[other]\n");
    EXPECT_EQ(ReadFile(kInfoFile), kUsbInfo);
    EXPECT_EQ(ReadFile(kCrontab), "SHELL=/bin/sh\n" + kUsbSchedule + kOtherSchedule);
}

TEST_F(UsbBackup, NoScheduleToMove)
{
    // No USB line: the set is written and the keys removed, but the crontab is left alone.
    WriteFile(kCrontab, kOtherSchedule);
    Migrate(kUsbInfo);
    EXPECT_EQ(ReadFile(kCrontab), kOtherSchedule);
    EXPECT_EQ(ReadFile(kInfoFile), kUsbInfoAfter);
    EXPECT_TRUE(FileExists(kLocalBkpConf));
}

// A value longer than its room is not taken cut: the migration stops
// before anything is written.
TEST_F(UsbBackup, AKeyThatCannotBeReadStopsIt)
{
    struct Case {
        std::string defaults, info;
        const char *message;
    } cases[] = {
        {"maxshares=\"" + std::string(40, '9') + "\"\n", kUsbInfo,
         "updater:{L} SLIBFileGetKeyValue() failed!! szFile=[/etc.defaults/vakoinfo.conf], szKey=[maxshares], "
         "vakoerr=[0x0100]"},
        {"maxshares=\"1\"\n", "usbbkpshares=\"" + std::string(493, 's') + "\"\nusbbkpid=\"x\"\n",
         "updater:{L} SLIBFileGetKeyValue() failed!! szFile=[/etc/vakoinfo.conf], szKey=[usbbkpshares], "
         "vakoerr=[0x0100]"},
        {"maxshares=\"32\"\n", "usbbkpshares=\"photo\"\nusbbkpid=\"20080131235959-" + std::string(13, '0') + "\"\n",
         "updater:{L} SLIBFileGetKeyValue() failed!! szFile=[/etc/vakoinfo.conf], szKey=[usbbkpid], "
         "vakoerr=[0x0100]"},
        {"maxshares=\"32\"\n", "usbbkpshares=\"photo\"\nusbbkpresult=\"" + std::string(64, 'r') + "\"\n",
         "updater:{L} SLIBFileGetKeyValue() failed!! szFile=[/etc/vakoinfo.conf], szKey=[usbbkpresult], "
         "vakoerr=[0x0100]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        WriteFile(kInfoDefaultsFile, c.defaults);
        Migrate(c.info);
        EXPECT_TRUE(SyslogMatches(c.message)) << Logged();
        // Nothing may have been written in any of these cases.
        ExpectUnchanged(c.info);
    }
}

// The keys go only once the set is written.
TEST_F(UsbBackup, ASetThatCannotBeWrittenKeepsTheKeys)
{
    // A link to nowhere: not there for the check, no file to write either.
    ASSERT_EQ(symlink("/nowhere/vakolocalbkp.conf", kLocalBkpConf), 0);
    // The dangling link makes stat fail, so the "exists already" check passes and the write that
    // follows fails.
    WriteFile(kInfoFile, kUsbInfo);
    vakotest::SyslogClear();
    UpdateUSBBackupToLocalBackup();
    EXPECT_TRUE(SyslogMatches("updater:{L} VAKOLocalBkpConfSetOne() failed!! vakoerr=[0x0900]")) << Logged();
    EXPECT_EQ(ReadFile(kInfoFile), kUsbInfo);
    // Neither the keys nor the schedule moved, since both steps come only after the set is
    // written.
    EXPECT_EQ(ReadFile(kCrontab), "SHELL=/bin/sh\n" + kUsbSchedule + kOtherSchedule);
}

// The old line goes only once the new one is written.
TEST_F(UsbBackup, AScheduleThatCannotBeSetStays)
{
    // VAKOScheduleSet refuses this line's hour field, so the schedule cannot be set for the new
    // command.
    const std::string odd = "30\t5-3/1\t*\t*\t*\troot\t/usr/vako/bin/vakousbbkp\n";
    WriteFile(kCrontab, odd);
    Migrate(kUsbInfo);
    EXPECT_TRUE(SyslogMatches("updater:{L} VAKOScheduleSet() failed!! szCmd=[/usr/vako/bin/vakolocalbkp -a "
                              "\"MyBackupSet\"], errno=[0x0D00]"))
        << Logged();
    // The old line stays, because it is removed only after the new one was set.
    EXPECT_EQ(ReadFile(kCrontab), odd);
    // The keys are gone anyway: the set was written before the schedule step.
    EXPECT_EQ(ReadFile(kInfoFile), kUsbInfoAfter);
    EXPECT_TRUE(FileExists(kLocalBkpConf));
}

// ---- network backup sets ----

const std::string kNetSetsBefore = "[office]\n"
                                   "\tbkp_server=\"nas2\"\n"
                                   "\tbkp_ip=\"10.0.0.2\"\n"
                                   "\tserver_pass=\"p1\"\n"
                                   "\tbkp_shares=\"music\"\n"
                                   "\tssh=\"1\"\n"
                                   "\tfuture_key=\"kept\"\n"
                                   "[home]\n"
                                   "\tbkp_auth_user=\"backup\"\n";

// A set re-saved: its section's pairs, then the record's, each key in its
// first place.
std::string SavedSet(const std::string &name, const vakotest::Pairs &section, const vakotest::Pairs &record)
{
    // The section's own pairs come first, then the record's. A key already in the section keeps
    // its first place.
    vakotest::Pairs sets = section;
    sets.insert(sets.end(), record.begin(), record.end());
    return "[" + name + "]\n" + vakotest::BackupSetLines(sets);
}

// What the record of a set read from the file writes: its nine texts, then
// its five numbers.
vakotest::Pairs NetRecord(const std::string &server, const std::string &ip, const std::string &user,
                          const std::string &pass, const std::string &shares, const std::string &ssh)
{
    // Fourteen pairs in a fixed order. The unset texts are empty and the numbers get their
    // defaults (-1, 0, 1).
    return {{"bkp_server", server},    {"bkp_ip", ip},         {"bkp_auth_user", user},
            {"server_pass", pass},     {"last_bkp_time", ""},  {"bkp_module", ""},
            {"server_pass2", ""},      {"bkp_shares", shares}, {"bkp_apps", ""},
            {"last_bkp_status", "-1"}, {"ssh", ssh},           {"server_type", "1"},
            {"blockbkp", "0"},         {"incrbkp", "0"}};
}

// office keeps future_key and its section's pairs, and its record writes bkp_shares as "office".
// home had only one key, so its record fills in the rest, with ssh 0 and bkp_shares "home".
const std::string kNetSetsAfter = SavedSet("office",
                                           {{"bkp_server", "nas2"},
                                            {"bkp_ip", "10.0.0.2"},
                                            {"server_pass", "p1"},
                                            {"bkp_shares", "music"},
                                            {"ssh", "1"},
                                            {"future_key", "kept"}},
                                           NetRecord("nas2", "10.0.0.2", "", "p1", "office", "1")) +
                                  SavedSet("home", {{"bkp_auth_user", "backup"}},
                                           NetRecord("", "", "backup", "", "home", "0"));

// Set directories: one whose name no shell would take as one word, one with
// its "@app" already, one without a saved configuration, a plain file.
const std::string kOddName = "it's $(touch pwned); `x` \"y\"";

void WriteNetBackupDirs()
{
    const std::string dir = kNetBackupDir;
    // A set with a saved file and no "@app", so the step has to make the directory.
    WriteFile(dir + "/office/configbackup.dss", "office cfg", 0600);
    WriteFile(dir + "/" + kOddName + "/configbackup.dss", "odd cfg", 0600);
    // home's "@app" already exists with mode 0750, which must not change.
    vakotest::MakeDirs(dir + "/home/@app", 0750);
    WriteFile(dir + "/home/configbackup.dss", "home cfg", 0600);
    // A set folder without a saved file: nothing is made or moved there.
    vakotest::MakeDirs(dir + "/empty");
    // A plain file among the set folders: opening it as a directory fails and it is skipped
    // without a message.
    WriteFile(dir + "/notes.txt", "x");
    // "@app" is a file here, so clash's saved file stays where it is and one error is logged.
    WriteFile(dir + "/clash/@app", "a file");
    WriteFile(dir + "/clash/configbackup.dss", "clash cfg");
}

void ExpectNetBackupDirsMoved()
{
    const std::string dir = kNetBackupDir;
    // The three moved sets each keep only "@app", which holds only the saved file.
    for (const std::string &set : {std::string("office"), kOddName, std::string("home")}) {
        SCOPED_TRACE(set);
        EXPECT_EQ(vakotest::ListDir(dir + "/" + set), std::vector<std::string>{"@app"});
        EXPECT_EQ(vakotest::ListDir(dir + "/" + set + "/@app"), std::vector<std::string>{"configbackup.dss"});
        // The rename keeps the file itself, so its 0600 mode survives.
        EXPECT_EQ(FileMode(dir + "/" + set + "/@app/configbackup.dss"), 0600u);
    }
    EXPECT_EQ(ReadFile(dir + "/office/@app/configbackup.dss"), "office cfg");
    EXPECT_EQ(ReadFile(dir + "/" + kOddName + "/@app/configbackup.dss"), "odd cfg");
    EXPECT_EQ(ReadFile(dir + "/home/@app/configbackup.dss"), "home cfg");
    // Made whatever the process mask; one that existed keeps its mode.
    EXPECT_EQ(FileMode(dir + "/office/@app"), 0777u);
    EXPECT_EQ(FileMode(dir + "/home/@app"), 0750u);
    // The empty set must not even gain an "@app".
    EXPECT_TRUE(vakotest::ListDir(dir + "/empty").empty());
    EXPECT_EQ(vakotest::ListDir(dir + "/clash"), (std::vector<std::string>{"@app", "configbackup.dss"}));
    // No "pwned" file in the working directory: the odd name never went through a shell.
    EXPECT_FALSE(FileExists("pwned"));
    EXPECT_TRUE(SyslogMatches("updater:{L} [/var/services/NetBackup/clash/@app] is not a directory")) << Logged();
}

TEST(NetBackupSets, EachSetBacksUpItsOwnNameAndItsConfigurationMoves)
{
    WriteFile(kNetBkpConf, kNetSetsBefore, 0600);
    WriteNetBackupDirs();
    // A 022 mask would make a plain mkdir yield 0755, so the 0777 expected later comes from the
    // explicit chmod.
    mode_t old = umask(022);
    vakotest::SyslogClear();
    UpdateNetBackupSets();
    umask(old);
    // The set file after the one rewrite, and below, its mode, which stays 0600.
    EXPECT_EQ(ReadFile(kNetBkpConf), kNetSetsAfter);
    EXPECT_EQ(FileMode(kNetBkpConf), 0600u);
    ExpectNetBackupDirsMoved();
    // The clash message is the only one logged.
    EXPECT_EQ(UpdaterMessages(), 1) << Logged();
}

TEST(NetBackupSets, UnreadableSetsStillMoveTheConfigurations)
{
    // A directory in place of the set file makes reading the sets fail. The step then goes on with
    // no sets and still moves the saved files.
    vakotest::MakeDirs(kNetBkpConf);
    WriteNetBackupDirs();
    vakotest::SyslogClear();
    UpdateNetBackupSets();
    EXPECT_TRUE(
        SyslogMatches("updater:{L} VAKOBackupConfGetAll() failed!! bkptype=[BACKUP_TYPE_NETBKP], vakoerr=[0x0A00]"))
        << Logged();
    ExpectNetBackupDirsMoved();
}

// Each set that cannot be written is logged and the next one follows.
TEST(NetBackupSets, ASetThatCannotBeWrittenIsLogged)
{
    WriteFile(kNetBkpConf, kNetSetsBefore, 0600);
    // Pinned, the single rewrite fails, and every set gets a nonzero code.
    Pin(kNetBkpConf);
    vakotest::SyslogClear();
    UpdateNetBackupSets();
    EXPECT_TRUE(SyslogMatches("updater:{L} VAKONetBkpConfSetOne() failed!! szOldBkpset=[office], vakoerr=[0x2800]"))
        << Logged();
    EXPECT_TRUE(SyslogMatches("updater:{L} VAKONetBkpConfSetOne() failed!! szOldBkpset=[home], vakoerr=[0x2800]"))
        << Logged();
    // The set file is not changed at all.
    EXPECT_EQ(ReadFile(kNetBkpConf), kNetSetsBefore);
}

// The set folders are their backup accounts' own: whatever link such an
// account made there is never followed, the step logs it and goes on with
// the next set.
struct NetBackupTrap {
    const char *name;
    // Returns false when planting failed, which fails the test's ASSERT.
    std::function<bool()> plant; // run as the set's account, in the set's folder
    // {D} is replaced with the set folder's path before matching.
    const char *message;         // {D}: the set's folder
};
void PrintTo(const NetBackupTrap &t, std::ostream *os) { *os << t.name; }

// The set's account plants each of these in its own folder: "@app" as a link to a root folder, as
// a link to a folder that does not exist, or as a FIFO, or the saved file replaced by a link to a
// root file.
const NetBackupTrap kNetBackupTraps[] = {
    {"AppLinkToARootFolder", [] { return symlink("/etc/victim.d", "@app") == 0; },
     "updater:{L} [{D}/@app] is a symbolic link, not followed"},
    {"AppLinkToAMissingFolder", [] { return symlink("/etc/made", "@app") == 0; },
     "updater:{L} [{D}/@app] is a symbolic link, not followed"},
    {"AppFifo", [] { return mkfifo("@app", 0666) == 0; }, "updater:{L} [{D}/@app] is not a directory"},
    {"ConfigurationLinkToARootFile",
     [] { return unlink("configbackup.dss") == 0 && symlink("/etc/shadow", "configbackup.dss") == 0; },
     "updater:{L} [{D}/configbackup.dss] is not a regular file, not moved"},
};

class NetBackupTraps : public testing::TestWithParam<NetBackupTrap> {};

TEST_P(NetBackupTraps, ALinkInASetsFolderIsNotFollowed)
{
    const NetBackupTrap &t = GetParam();
    // Two sets. office gets the planted object, and zeta, a normal set, must still be moved.
    const std::string dir = kNetBackupDir, office = dir + "/office";
    WriteFile(office + "/configbackup.dss", "office cfg", 0600);
    WriteFile(dir + "/zeta/configbackup.dss", "zeta cfg", 0600);
    WriteFile("/etc/shadow", "root:x:::::::\n", 0600);
    vakotest::MakeDirs("/etc/victim.d");
    // The folder and its saved file belong to the unprivileged account, so it can plant there.
    for (const std::string &p : {office, office + "/configbackup.dss"})
        Own(p.c_str(), vakotest::kNoRightsUid, vakotest::kNoRightsUid);
    // chdir into the set's folder first, so plant's relative names land there.
    ASSERT_TRUE(vakotest::RunAs(vakotest::kNoRightsUid, [&] { return chdir(office.c_str()) == 0 && t.plant(); }));
    // The folder as the account left it, compared again after the step.
    const std::vector<std::string> left = vakotest::ListDir(office);
    vakotest::SyslogClear();
    UpdateNetBackupConfigPath();
    std::string message = t.message;
    // Puts the real set folder path where the pattern has {D}.
    message.replace(message.find("{D}"), 3, office);
    EXPECT_TRUE(SyslogMatches(message)) << Logged();
    // Exactly one message, for the planted object; zeta's move logs nothing.
    EXPECT_EQ(UpdaterMessages(), 1) << Logged();
    // None of the link targets was created, written or changed.
    EXPECT_TRUE(vakotest::ListDir("/etc/victim.d").empty());
    EXPECT_FALSE(FileExists("/etc/made"));
    EXPECT_EQ(ReadFile("/etc/shadow"), "root:x:::::::\n");
    EXPECT_EQ(FileMode("/etc/shadow"), 0600u);
    // The set stays as its account left it.
    EXPECT_EQ(vakotest::ListDir(office), left);
    // The next set is moved as usual.
    EXPECT_EQ(ReadFile(dir + "/zeta/@app/configbackup.dss"), "zeta cfg");
}

INSTANTIATE_TEST_SUITE_P(Each, NetBackupTraps, testing::ValuesIn(kNetBackupTraps),
                         [](const testing::TestParamInfo<NetBackupTrap> &info) { return info.param.name; });

// ---- every network set saved in one rewrite: the bytes of one save per set ----

// The sets saved as the old builds saved them, one rewrite of the file per
// set: what the step must leave, byte for byte.
void SaveSetBySet()
{
    void **arr = nullptr;
    // The sets as read from the file, which the reference changes one by one.
    int n = VAKOBackupConfGetAll(&arr, BACKUP_TYPE_NETBKP);
    if (n < 0) {
        syslog(LOG_ERR, "%s:%d VAKOBackupConfGetAll() failed!! bkptype=[BACKUP_TYPE_NETBKP], vakoerr=[0x%04X]",
               "updater", __LINE__, SLIBErrorGet());
        // Carries on with no sets, as the step under test does.
        n = 0;
    }
    for (int i = 0; i < n; ++i) {
        auto *set = static_cast<VAKONETBKPCONF *>(arr[i]);
        free(set->bkp_shares);
        set->bkp_shares = strdup(set->szName);
        // Each call rewrites the whole file for one set, so a set refused midway leaves the
        // earlier saves in place.
        if (VAKONetBkpConfSetOne(set->szName, set) < 0)
            syslog(LOG_ERR, "%s:%d VAKONetBkpConfSetOne() failed!! szOldBkpset=[%s], vakoerr=[0x%04X]", "updater",
                   __LINE__, set->szName, SLIBErrorGet());
    }
    // The reference frees the array itself, the way NetSets does for the step.
    VAKOBackupConfFreeAll(arr, n, BACKUP_TYPE_NETBKP);
}

// A few hundred sets as old files hold them: text before the first
// section, sections named twice and three times, sections without key
// lines, comments, lines that are no pairs and a line that only begins like
// a header inside sections, headers with blanks or CR after them, a
// section "[]", keys given twice, a last line without its end, and sets
// that cannot be saved (a value holding a CR, a name longer than a name may
// be): the saves fail midway.
std::string ManySets()
{
    std::string t = "text before the first section\n# a comment\n";
    // 300 sections. The name and the extra lines depend on the index.
    for (int i = 0; i < 300; i++) {
        char name[16];
        // Some indexes reuse an earlier name: i=5 gives "set004" again and i=8 gives "set006". For
        // i=83 (83%50=33, 83%75=8) it is "set081".
        snprintf(name, sizeof name, "set%03d", i % 50 == 5 ? i - 1 : i % 75 == 8 ? i - 2 : i);
        // Indexes 4, 37, 70 and so on get a header with blanks and a CR after it.
        if (i % 33 == 4)
            t += std::string("[") + name + "]  \t\r\n";
        else if (i == 100)
            t += "[" + std::string(200, 'n') + "]\n";
        else if (i == 150)
            t += "[]\n";
        else if (i == 170)
            t += "[odd]name]\n";
        else
            t += std::string("[") + name + "]\n";
        // Indexes 9, 49, 89 and so on give sections with no key lines.
        if (i % 40 == 9)
            continue;
        t += "\tbkp_server=\"server" + std::to_string(i) + "\"\n";
        t += "\tbkp_ip = 10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "\n";
        // Indexes 2, 22, 42 and so on gain a comment, a line that is no pair, a line that only
        // starts like a header, and another comment.
        if (i % 20 == 2)
            t += "# keep me\n\tno pair here\n[not a header\n; keep me too\n";
        t += "\tssh=\"" + std::to_string(i % 2) + "\"\n";
        // Every seventh set holds bkp_shares twice.
        if (i % 7 == 0)
            t += "\tbkp_shares=\"old\"\n\tbkp_shares=\"older\"\n";
        // i=13 (set013) and every 60 after it get a value with a CR, which the save refuses.
        if (i % 60 == 13)
            t += "\tbkp_module=\"a\rb\"\n";
        t += "\tfuture_key" + std::to_string(i % 3) + "=\"kept\"\n";
    }
    // Goes into the last section's text with no line end.
    t += "\tlast=\"no line end\"";
    return t;
}

struct SavedSets {
    // The file after the run and the log without source line numbers, so that two different
    // callers can be compared.
    std::string file, logged;
    mode_t mode = 0;
};

SavedSets SaveAll(const std::function<void()> &save)
{
    // The same fixture is written before each run, so both runs start from identical bytes.
    WriteFile(kNetBkpConf, ManySets(), 0600);
    vakotest::SyslogClear();
    save();
    // Read right after the run, before anything else touches the file.
    return {ReadFile(kNetBkpConf), vakotest::SyslogWithoutLines(), FileMode(kNetBkpConf)};
}

TEST(NetBackupSets, TheFileIsThatOfOneSavePerSet)
{
    // The set-by-set saves first, then the step on a fresh copy of the same file.
    const SavedSets reference = SaveAll(SaveSetBySet);
    const SavedSets saved = SaveAll(UpdateNetBackupSets);
    // The single rewrite must leave the same bytes, the same log and the same mode as one save per
    // set.
    EXPECT_EQ(saved.file, reference.file);
    EXPECT_EQ(saved.logged, reference.logged);
    EXPECT_EQ(saved.mode, reference.mode);
    // The digest of what one save per set left, taken once.
    EXPECT_EQ(vakotest::DigestText(saved.file + saved.logged), "f141421d7149b1f6");
    // The fixture shows what it is for: a set refused, a set appended.
    EXPECT_TRUE(SyslogMatches("updater:{L} VAKONetBkpConfSetOne() failed!! szOldBkpset=[set013], vakoerr=[0x0D00]"))
        << Logged();
    // The section with 200 'n's is a name too long to save, and is logged the same way.
    EXPECT_TRUE(SyslogMatches("updater:{L} VAKONetBkpConfSetOne() failed!! szOldBkpset=[" + std::string(200, 'n') +
                              "], vakoerr=[0x0D00]"))
        << Logged();
}

// A set's folder that is itself a link (only root can make one there) is
// not followed either.
TEST(NetBackupSets, ASetFolderThatIsALinkIsNotFollowed)
{
    vakotest::MakeDirs(kNetBackupDir);
    WriteFile("/etc/configbackup.dss", "etc cfg", 0600);
    // Only root could make this link in the NetBackup folder.
    ASSERT_EQ(symlink("/etc", (std::string(kNetBackupDir) + "/office").c_str()), 0);
    vakotest::SyslogClear();
    UpdateNetBackupConfigPath();
    // Opening the set without following links fails, and the check after it finds a link.
    EXPECT_TRUE(SyslogMatches("updater:{L} [/var/services/NetBackup/office] is a symbolic link, not followed"))
        << Logged();
    // No "@app" was made in /etc, and the file there was not moved.
    EXPECT_FALSE(FileExists("/etc/@app"));
    EXPECT_EQ(ReadFile("/etc/configbackup.dss"), "etc cfg");
}

// With neither the set file nor the NetBackup directory present, the missing directory is silent
// and nothing is created.
TEST(NetBackupSets, NoSetsAndNoDirectory)
{
    vakotest::SyslogClear();
    UpdateNetBackupSets();
    EXPECT_FALSE(FileExists(kNetBkpConf));
    EXPECT_FALSE(FileExists(kNetBackupDir));
    EXPECT_EQ(UpdaterMessages(), 0) << Logged();
}

// ---- code pages ----

struct CodepageCase {
    const char *name;
    // Written between the hostname and lang lines.
    std::optional<std::string> value; // none: no key
    std::string after;                // the file after
};
void PrintTo(const CodepageCase &c, std::ostream *os) { *os << c.name; }

// Puts the code page line between two others. When the line is empty, the step appends its key
// after them, as NoKeyIsEnu expects.
std::string CodepageInfo(const std::string &line) { return "hostname=\"nas\"\n" + line + "lang=\"x\"\n"; }
std::string Codepage(const std::string &value) { return "codepage=\"" + value + "\"\n"; }

// Known numbers map to their codes, and any other value to "enu". The leading number counts, so
// "950x" gives "cht", but "-950" gives "enu". A code already there stays, so a second run changes
// nothing.
const CodepageCase kCodepageCases[] = {
    {"Chs", "936", CodepageInfo(Codepage("chs"))},
    {"Cht", "950", CodepageInfo(Codepage("cht"))},
    {"Krn", "949", CodepageInfo(Codepage("krn"))},
    {"Trk", "1254", CodepageInfo(Codepage("trk"))},
    {"Rus", "866", CodepageInfo(Codepage("rus"))},
    {"Jpn", "932", CodepageInfo(Codepage("jpn"))},
    {"Plk", "852", CodepageInfo(Codepage("plk"))},
    {"WesternIsEnu", "850", CodepageInfo(Codepage("enu"))},
    {"OtherNumberIsEnu", "437", CodepageInfo(Codepage("enu"))},
    {"NotANumberIsEnu", "abc", CodepageInfo(Codepage("enu"))},
    {"NegativeIsEnu", "-950", CodepageInfo(Codepage("enu"))},
    {"LeadingNumberCounts", "950x", CodepageInfo(Codepage("cht"))},
    {"NoKeyIsEnu", std::nullopt, CodepageInfo("") + Codepage("enu")},
    // An update run again (its flash patch failed) finds the key converted.
    {"ConvertedAlready", "cht", CodepageInfo(Codepage("cht"))},
};

class CodepageKey : public testing::TestWithParam<CodepageCase> {};

TEST_P(CodepageKey, NumberBecomesLanguageCode)
{
    const CodepageCase &c = GetParam();
    WriteFile(kInfoFile, CodepageInfo(c.value ? Codepage(*c.value) : ""));
    vakotest::SyslogClear();
    // Converts only the named key; the other lines keep their places.
    UpdateCodepageKey("codepage");
    EXPECT_EQ(ReadFile(kInfoFile), c.after);
    EXPECT_EQ(UpdaterMessages(), 0) << Logged();
}

INSTANTIATE_TEST_SUITE_P(Each, CodepageKey, testing::ValuesIn(kCodepageCases),
                         [](const testing::TestParamInfo<CodepageCase> &p) { return std::string(p.param.name); });

TEST(CodepageKeys, BothKeysConvertedAndTheAppleKeyGone)
{
    // Two codepage_apple lines and two keys to convert.
    WriteFile(kInfoFile, "codepage=\"950\"\ncodepage_apple=\"10000\"\nhostname=\"nas\"\n"
                         "codepage_mediaservice=\"932\"\ncodepage_apple=\"10001\"\n");
    UpdateCodepageKeys();
    // Both codepage_apple lines are removed and the two other keys converted in place.
    EXPECT_EQ(ReadFile(kInfoFile), "codepage=\"cht\"\nhostname=\"nas\"\ncodepage_mediaservice=\"jpn\"\n");
}

// A value longer than its room is left as it is, never read cut.
TEST(CodepageKeys, AValueTooLongStays)
{
    // Eight characters, one more than the seven the message names.
    const std::string info = "codepage=\"95000000\"\n";
    WriteFile(kInfoFile, info);
    vakotest::SyslogClear();
    UpdateCodepageKey("codepage");
    EXPECT_EQ(ReadFile(kInfoFile), info);
    EXPECT_TRUE(SyslogMatches("updater ({L}) The value of key [codepage] is longer than 7 characters; left as it is"))
        << Logged();
}

TEST(CodepageKeys, AFailedWriteIsLogged)
{
    const std::string info = "codepage=\"950\"\n";
    WriteFile(kInfoFile, info);
    // Pinned, so the new value cannot be written.
    Pin(kInfoFile);
    vakotest::SyslogClear();
    UpdateCodepageKey("codepage");
    EXPECT_TRUE(SyslogMatches("updater ({L}) Failed to set key [codepage] to value [cht]")) << Logged();
    // The failure leaves the file as it was.
    EXPECT_EQ(ReadFile(kInfoFile), info);
}

// ---- the order and the flags ----

class PrePatchFlags : public testing::Test {
protected:
    void SetUp() override { Clear(); }
    void TearDown() override { Clear(); }
    // Zeroed before and after each test, so flags set by one test never reach another.
    static void Clear()
    {
        for (int *f : {&gfRecoverFISDir, &gfLimitFTPPortRange, &gfUpdateRsyncdConf, &gfUpdateRsyncdSecrets,
                       &gfUpdateSmmspGroup, &gfConvertUSBBackup, &gfConvertNetBackup, &gfConvertCodepage})
            *f = 0;
    }
};

TEST_F(PrePatchFlags, NoFlagNoChange)
{
    // Values that each migration would change if its flag were set.
    const std::string info = "ftplowport=\"1000\"\nftphighport=\"9000\"\ncodepage=\"950\"\n";
    WriteFile(kInfoFile, info);
    WriteFile(kGroupFile, "smmsp:x:25:\n");
    EXPECT_EQ(UPDTRunPrePatchMigrations(), 0);
    EXPECT_EQ(ReadFile(kInfoFile), info);
    EXPECT_EQ(ReadFile(kGroupFile), "smmsp:x:25:\n");
}

// The FTP port range must succeed: its failure ends the road before the
// migrations after it.
TEST_F(PrePatchFlags, FailedPortRangeEndsWith21)
{
    // 200 digits are too long to read, so the port range step fails.
    const std::string info = "ftplowport=\"" + std::string(200, '1') + "\"\ncodepage=\"950\"\n";
    WriteFile(kInfoFile, info);
    gfLimitFTPPortRange = gfConvertCodepage = 1;
    // 21 is the run's result when the port range step fails. The codepage step, whose flag is also
    // set, never runs.
    EXPECT_EQ(UPDTRunPrePatchMigrations(), 21);
    EXPECT_EQ(ReadFile(kInfoFile), info);
}

// The other migrations only log: the road goes on.
TEST_F(PrePatchFlags, OtherFailuresAreOnlyLogged)
{
    // Both keys need converting, so the codepage step's work shows even after the two steps before
    // it.
    WriteFile(kInfoFile, "codepage=\"950\"\ncodepage_mediaservice=\"932\"\n");
    gfUpdateSmmspGroup = gfUpdateRsyncdSecrets = gfConvertCodepage = 1;
    // Whatever the group and secrets steps meet, the run returns 0 and the codepage step after
    // them still runs.
    EXPECT_EQ(UPDTRunPrePatchMigrations(), 0);
    EXPECT_EQ(ReadFile(kInfoFile), "codepage=\"cht\"\ncodepage_mediaservice=\"jpn\"\n");
}

} // namespace
