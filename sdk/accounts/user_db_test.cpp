/*
 * Exercises the user account store, which keeps five cache files built from the four account text
 * files and writes those text files back on a dump. Each test writes the text files, opens a
 * handle through OpenFixture or userdb::Open, and reads records back through Record, RawRecord and
 * UidRecords. VAKOUserDBCheckAndRebuild may replace a handle, so the handle is released into a raw
 * pointer, passed by address, and reset into the DbPtr from whatever the call leaves there. Caches
 * are removed between loop cases so each case builds afresh, and forked children report their
 * results through exit codes and pipes. The round-trip tests turn each Shape into an rt::Row
 * through RowOf and pass it to rt::Run. Failures are checked through SLIBErrorGet,
 * SLIBErrorGetFile and the captured syslog.
 */
#include "vako/user_db.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "slib/error.h"
#include "vako/user_op.h"
#include "vako/user_set.h"
#include "vakotest/accountroundtrip.h"
#include "vakotest/accounts.h"
#include "vakotest/flockhold.h"
#include "vakotest/fsyncfault.h"
#include "vakotest/groupdb.h"
#include "vakotest/paths.h"
#include "vakotest/testkit.h"
#include "vakotest/userdb.h"
#include "vakotest/words.h"

using userdb::DbPtr;
using userdb::Fixture;
using userdb::Marked;
using userdb::Record;
using vakotest::AccountFiles;
using vakotest::kAccountsMtime;

namespace {

// The five cache file paths. Loops remove them between cases so the next open builds from the text
// files. The temporary-name checks strip "/tmp/.db.user" from each path, so every entry must start
// with that text.
constexpr const char *kCacheFiles[] = {vakotest::kUserDbName, vakotest::kUserDbMisc, vakotest::kUserDbShadow,
                                       vakotest::kUserDbSmb, vakotest::kUserDbUid};
// The four text files, in the order of AccountFiles' members. Texts fills an AccountFiles from
// this list by position, so reordering the list would swap its fields.
constexpr const char *kTextFiles[] = {vakotest::kPasswdFile, vakotest::kShadowFile, vakotest::kVakoUserConf,
                                      vakotest::kSmbPasswdFile};

// Returns -1 when stat fails, so a missing path never compares equal to a real time in a snapshot.
time_t Mtime(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 ? st.st_mtime : -1;
}

// Fetches a cache value's bytes unchanged, for records that hold native words rather than text.
// The key length is used as the caller gives it, so the caller decides whether the terminator
// counts.
std::string RawRecord(VAKOBDB *bdb, const char *key, int cbKey)
{
    void *p = nullptr;
    int cb = 0;
    std::string v = VAKOBDbGet(bdb, key, cbKey, &p, &cb) == 0 ? std::string(static_cast<char *>(p), cb) : "<absent>";
    // The buffer from VAKOBDbGet is released once its bytes are copied into v.
    VAKOBDbDataFree(p);
    return v;
}

// Writes the text files, the fixture by default, and then opens the set. The open builds any
// caches that are missing or stale.
DbPtr OpenFixture(const AccountFiles &files = Fixture())
{
    vakotest::WriteAccountFiles(files);
    return userdb::Open();
}

bool AnyTmpText()
{
    for (const char *f : kTextFiles)
        if (vakotest::FileExists(std::string(f) + ".tmp"))
            return true;
    return false;
}

TEST(UserDbOpen, BuildsTheFiveCachesFromTheTextFiles)
{
    // A fixed umask makes the cache modes checked below independent of the mask the test process
    // starts with.
    umask(022);
    DbPtr db = OpenFixture();
    ASSERT_NE(db, nullptr);
    VAKOUSERDB *d = db.get();
    // Name caches are keyed by the upper-case name. The value keeps the line as written, case
    // included.
    EXPECT_EQ(Record(d->pPWDName, "ALICE"), "alice:x:1026:100:a;,b:/var/services/homes/alice:/bin/csh");
    EXPECT_EQ(Record(d->pPWDName, "ROOT"), "root:x:0:0:root:/root:/bin/sh");
    EXPECT_EQ(Record(d->pPWDShadow, "ALICE"), "alice:$1$xy$GSi9DZ/itmn9/ge6aijPn/:15000:0:99999:7::20000:");
    EXPECT_EQ(Record(d->pPWDVakoser, "ADMIN"), "admin:5:admin@example.com");
    EXPECT_EQ(Record(d->pPWDVakoser, "BOB"), userdb::kAbsent);
    EXPECT_EQ(
        Record(d->pPWDSMB, "GUEST"),
        "guest:1025:AAD3B435B51404EEAAD3B435B51404EE:31D6CFE0D16AE931B73C59D7E0C089C0:[U          ]:LCT-5F5E1000:");
    // The uid cache maps a six-digit zero-padded uid to the upper-case name: uid 1026 is key
    // "001026", and uid 0 is "000000".
    EXPECT_EQ(Record(d->pPWDUID, "001026"), "ALICE");
    EXPECT_EQ(Record(d->pPWDUID, "000000"), "ROOT");
    // Comment lines are no records.
    EXPECT_EQ(Record(d->pPWDVakoser, "#$_@UID__INDEX@_$1027$"), userdb::kAbsent);
    // Reserved records: words in this processor's byte order.
    EXPECT_EQ(RawRecord(d->pPWDUID, "#CURRENT_UID", 12), vakotest::NativeWord(1027));
    // Each of the five caches carries the text files' modification time as its sync stamp, plus a
    // deprecated word of 0.
    for (VAKOBDB *f : {d->pPWDName, d->pPWDUID, d->pPWDShadow, d->pPWDVakoser, d->pPWDSMB}) {
        EXPECT_EQ(RawRecord(f, "#VAKO@SYNC@TIME", 15), vakotest::NativeWord(static_cast<int32_t>(kAccountsMtime)));
        EXPECT_EQ(RawRecord(f, "#VAKO@DEPRECATED", 17), vakotest::NativeWord(0));
    }
    // The password hashes for root alone, as in their text files.
    for (const char *f : kCacheFiles) {
        // The pointer comparison works because f comes from kCacheFiles, which holds these same
        // constants. The shadow and SMB caches must come out 0600, and the rest 0644.
        bool secret = f == vakotest::kUserDbShadow || f == vakotest::kUserDbSmb;
        EXPECT_EQ(vakotest::FileMode(f), secret ? 0600u : 0644u) << f;
    }
    // No domain accounts on this appliance: nothing stamped.
    EXPECT_EQ(RawRecord(d->pPWDName, "#VAKO@EXPIRE@TIME", 17), "<absent>");
}

TEST(UserDbOpen, CurrentCachesAreKept)
{
    DbPtr db = OpenFixture();
    ASSERT_NE(db, nullptr);
    // Mark leaves something in the open set that Marked can find later. That is how a kept set is
    // told apart from a rebuilt one.
    userdb::Mark(db.get());
    db.reset();
    for (const char *f : kCacheFiles) {
        struct stat st;
        ASSERT_EQ(stat(f, &st), 0);
        // After a build, every cache is at least 8192 bytes. The stale-cache test truncates one
        // cache to 8191 bytes, just below that size.
        EXPECT_GE(st.st_size, 8192) << f;
    }
    db = userdb::Open();
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(Marked(db.get()));
    // The handle is released because the call may swap the pointer; same keeps the old address for
    // the comparison.
    VAKOUSERDB *same = db.get(), *p = db.release();
    // A return of 0 means the caches were current and p comes back untouched.
    EXPECT_EQ(VAKOUserDBCheckAndRebuild(&p), 0);
    EXPECT_EQ(p, same);
    db.reset(p);
}

TEST(UserDbOpen, StaleCachesAreRebuiltWhole)
{
    // Each case spoils the set in one way: a text file's time moved later or earlier, a cache
    // removed, or a cache shortened by one byte.
    struct Case {
        const char *what;
        void (*spoil)();
    } cases[] = {
        {"shadow touched", [] { vakotest::SetMtime(vakotest::kShadowFile, kAccountsMtime + 60); }},
        {"passwd touched", [] { vakotest::SetMtime(vakotest::kPasswdFile, kAccountsMtime - 60); }},
        {"vakouser.conf touched", [] { vakotest::SetMtime(vakotest::kVakoUserConf, kAccountsMtime + 1); }},
        {"smbpasswd touched", [] { vakotest::SetMtime(vakotest::kSmbPasswdFile, kAccountsMtime + 1); }},
        {"smb cache removed", [] { vakotest::RemoveFile(vakotest::kUserDbSmb); }},
        {"misc cache small", [] { ASSERT_EQ(truncate(vakotest::kUserDbMisc, 8191), 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DbPtr db = OpenFixture();
        ASSERT_NE(db, nullptr);
        userdb::Mark(db.get());
        db.reset();
        // The text files change without their times: only the spoiling tells.
        AccountFiles changed = Fixture();
        // Carol exists only in the new text, so finding her proves the set was built from that
        // text.
        changed.passwd += "carol:x:1030:100::/h:/bin/sh\n";
        changed.shadow += "carol:h:1:0:99999:7:::\n";
        vakotest::WriteAccountFiles(changed);
        // The spoiling happens after the rewrite, so it is the only sign the open can go by.
        c.spoil();
        db = userdb::Open();
        ASSERT_NE(db, nullptr);
        // Unmarked means the open did not reuse the marked old files.
        EXPECT_FALSE(Marked(db.get()));
        EXPECT_EQ(Record(db->pPWDName, "CAROL"), "carol:x:1030:100::/h:/bin/sh");
        EXPECT_EQ(Record(db->pPWDShadow, "CAROL"), "carol:h:1:0:99999:7:::");
        // A single ALICE record for uid 1026 shows the build began from empty files rather than
        // adding to the old ones.
        EXPECT_EQ(userdb::UidRecords(db.get(), 1026), std::vector<std::string>{"ALICE"});
        VAKOUSERDB *p = db.release();
        EXPECT_EQ(VAKOUserDBCheckAndRebuild(&p), 0); // in step now
        db.reset(p);
        // The build's temporary files are named by kUserDbTmpPrefix plus each cache's suffix after
        // "/tmp/.db.user". All of them must have been renamed away.
        for (const char *f : kCacheFiles)
            EXPECT_FALSE(vakotest::FileExists(std::string(vakotest::kUserDbTmpPrefix) + (f + strlen("/tmp/.db.user"))));
        db.reset();
        // Removing the caches makes the next case build from scratch.
        for (const char *f : kCacheFiles)
            vakotest::RemoveFile(f);
    }
}

// Three steps share one handle in order: a missing cache, a rebuild that fails, and a source that
// cannot be read.
TEST(UserDbOpen, TheChecksOwnMessagesAndCodes)
{
    // A missing cache file: rebuilt.
    DbPtr db = OpenFixture();
    ASSERT_NE(db, nullptr);
    // Removing one cache makes the check's stat fail. The check answers by rebuilding and
    // returning 1.
    vakotest::RemoveFile(vakotest::kUserDbUid);
    vakotest::SyslogClear();
    VAKOUSERDB *p = db.release();
    EXPECT_EQ(VAKOUserDBCheckAndRebuild(&p), 1);
    db.reset(p);
    EXPECT_TRUE(vakotest::SyslogMatches("user_db_check_and_rebuild:{L} stat(/tmp/.db.user.uid.0966) failed, so "
                                        "rebuild db. (errno=No such file or directory)",
                                        LOG_ERR));

    // A new set that cannot be built (a text file is not there): the rebuild fails.
    vakotest::RemoveFile(vakotest::kUserDbSmb);
    // Removing the SMB cache forces a rebuild, and removing shadow makes that rebuild fail.
    vakotest::RemoveFile(vakotest::kShadowFile);
    vakotest::SyslogClear();
    // The error is cleared first, so the code read afterwards can only come from this call.
    SLIBErrorSet(0);
    p = db.release();
    EXPECT_EQ(VAKOUserDBCheckAndRebuild(&p), -1);
    EXPECT_EQ(p, nullptr); // out of step with the text files: not handed back
    EXPECT_EQ(SLIBErrorGet(), 0x0900);
    EXPECT_STREQ(SLIBErrorGetFile(), "user_db_rebuild");
    EXPECT_TRUE(
        vakotest::SyslogMatches("user_db_check_and_rebuild:{L} VAKOUserDBRebuild failed, vakoerr=0x0900", LOG_ERR));

    // A source that cannot be read: the check fails, the handle stays.
    vakotest::WriteAccountFiles(Fixture());
    db = userdb::Open();
    ASSERT_NE(db, nullptr);
    // Here the caches are present but one source is missing, so the check cannot read it. It
    // returns -1 and, unlike the failed rebuild above, leaves the handle as it was.
    vakotest::RemoveFile(vakotest::kSmbPasswdFile);
    SLIBErrorSet(0);
    p = db.release();
    VAKOUSERDB *same = p;
    EXPECT_EQ(VAKOUserDBCheckAndRebuild(&p), -1);
    db.reset(p);
    EXPECT_EQ(p, same);
    EXPECT_EQ(SLIBErrorGet(), 0x0600);
    EXPECT_STREQ(SLIBErrorGetFile(), "user_db_check_and_rebuild");
}

// A child process rebuilds after passwd gains dave, while this process still holds the set the
// child replaced.
TEST(UserDbOpen, AnotherProcessesRebuildIsReopened)
{
    DbPtr db = OpenFixture();
    ASSERT_NE(db, nullptr);
    AccountFiles changed = Fixture();
    changed.passwd += "dave:x:1031:100::/h:/bin/sh\n";
    vakotest::WriteAccountFiles(changed);
    // The child's exit status is 0 only when VAKOUserDBRebuild returned 0.
    pid_t other = vakotest::ForkChild([] { return VAKOUserDBRebuild() == 0 ? 0 : 1; });
    ASSERT_EQ(vakotest::WaitChild(other), 0);
    // The replaced name file carries the mark for its holders.
    EXPECT_EQ(VAKOBDbDeprecatedGet(db->pPWDName), 1);
    // old keeps the replaced handle's address. The check sees the mark, returns 1 and hands back a
    // different handle, whose name file holds dave and is not marked.
    VAKOUSERDB *p = db.release(), *old = p;
    EXPECT_EQ(VAKOUserDBCheckAndRebuild(&p), 1);
    db.reset(p);
    EXPECT_NE(p, old);
    EXPECT_EQ(Record(db->pPWDName, "DAVE"), "dave:x:1031:100::/h:/bin/sh");
    EXPECT_EQ(VAKOBDbDeprecatedGet(db->pPWDName), 0);
}

TEST(UserDbOpen, ABuildStartsFromEmptyFiles)
{
    DbPtr db = OpenFixture();
    ASSERT_NE(db, nullptr);
    // An interrupted build: records left in four files, the fifth missing.
    ASSERT_EQ(VAKOBDbSet(db->pPWDName, "GHOST", 6, "ghost:x:1500:100:::", 20), 0);
    ASSERT_EQ(VAKOBDbSet(db->pPWDUID, "001500", 7, "GHOST", 6), 0);
    db.reset();
    // Removing one cache makes the next open rebuild.
    vakotest::RemoveFile(vakotest::kUserDbSmb);
    db = userdb::Open();
    ASSERT_NE(db, nullptr);
    // GHOST being gone and a single record for 1026 show the rebuild emptied the files instead of
    // adding to the leftovers. The dump that follows then reproduces the fixture exactly.
    EXPECT_EQ(userdb::UidRecords(db.get(), 1026), std::vector<std::string>{"ALICE"});
    EXPECT_TRUE(userdb::UidRecords(db.get(), 1500).empty());
    EXPECT_EQ(Record(db->pPWDName, "GHOST"), userdb::kAbsent);
    ASSERT_EQ(VAKOUserDBDump(db.get()), 0);
    EXPECT_EQ(vakotest::ReadAccountFiles(), Fixture());
}

TEST(UserDbOpen, LeftoverTemporaryFilesAreNotBuiltOn)
{
    DbPtr db = OpenFixture();
    ASSERT_NE(db, nullptr);
    VAKOUSERDB *tmp = nullptr;
    // An open at the temporary prefix leaves files where a rebuild writes its new set; the call
    // returns 1 here.
    ASSERT_EQ(VAKOUserDBOpenFile(&tmp, SZF_USER_DB_TMP_PREFIX), 1);
    ASSERT_EQ(VAKOBDbSet(tmp->pPWDUID, "001026", 7, "ALICE", 6), 0); // a second record, as a second build adds
    VAKOUserDBClose(tmp);
    // Moving passwd's time by five seconds makes the check rebuild and return 1.
    vakotest::SetMtime(vakotest::kPasswdFile, kAccountsMtime + 5);
    VAKOUSERDB *p = db.release();
    EXPECT_EQ(VAKOUserDBCheckAndRebuild(&p), 1);
    db.reset(p);
    // A single ALICE record shows the rebuild did not add to the leftover temporary files.
    EXPECT_EQ(userdb::UidRecords(db.get(), 1026), std::vector<std::string>{"ALICE"});
}

TEST(UserDbDump, WritesTheTextFilesBackByteForByte)
{
    DbPtr db = OpenFixture();
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(VAKOUserDBDump(db.get()), 0);
    EXPECT_EQ(vakotest::ReadAccountFiles(), Fixture());
    EXPECT_FALSE(AnyTmpText());
    // The caches carry the new files' times: the next open keeps them.
    EXPECT_EQ(VAKOBDbIsNeedToRebuild(db->pPWDShadow, Mtime(vakotest::kShadowFile)), 0);
    EXPECT_NE(Mtime(vakotest::kShadowFile), kAccountsMtime);
    // The set is marked before reopening, so Marked afterwards proves the open kept the restamped
    // set instead of rebuilding.
    userdb::Mark(db.get());
    db.reset();
    db = userdb::Open();
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(Marked(db.get()));
}

TEST(UserDbDump, LocalAccountsInUidOrder)
{
    // Lines that are no account's stay after the line they followed; a line
    // that lacked its line feed gets one where more follows.
    AccountFiles files;
    // passwd lists uids 1026, 1024, 1025, with a comment after c and no final line feed. The dump
    // must reorder them to 1024, 1025, 1026 and keep the comment after c.
    files.passwd = "c:x:1026:100:::\n#comment\na:x:1024:100:::\nb:x:1025:100:::";
    files.shadow = "b:hb:1:0:99999:7:::\nc:hc:1:0:99999:7:::\na:ha:1:0:99999:7:::\n";
    // Only b and c have vakouser.conf lines, and a gets none on the dump. The dump puts the uid
    // marker and a format comment before them.
    files.vakouserConf = "c:0:\nb:0:\n";
    files.smbpasswd = "# no lines\n";
    // A domain-security smb.conf, runsamba "yes" and a one-line domain list make the build load
    // CORP\d into the name cache.
    vakotest::WriteFile(vakotest::kSmbConf, "[global]\nsecurity=domain\nworkgroup=CORP\n");
    vakotest::WriteFile(vakotest::kInfoFile, "runsamba=\"yes\"\n");
    vakotest::WriteFile(vakotest::kDomainUserFile, "CORP\\d:2000\n");
    DbPtr db = OpenFixture(files);
    ASSERT_NE(db, nullptr);
    // The value keeps the name's case while the key is upper-cased; uid and gid are -1.
    EXPECT_EQ(Record(db->pPWDName, "CORP\\D"), "CORP\\d:x:-1:-1:::");
    EXPECT_EQ(userdb::CurrentUid(db.get()), 1026); // no marker line: the largest uid
    ASSERT_EQ(VAKOUserDBDump(db.get()), 0);
    // The expected text has sorted lines, b now ending in a line feed, a marker recording 1026,
    // and CORP\d in no file.
    EXPECT_EQ(vakotest::ReadAccountFiles(),
              (AccountFiles{"a:x:1024:100:::\nb:x:1025:100:::\nc:x:1026:100:::\n#comment\n",
                            "a:ha:1:0:99999:7:::\nb:hb:1:0:99999:7:::\nc:hc:1:0:99999:7:::\n",
                            "#$_@UID__INDEX@_$1026$\n# record user misc, format "
                            "\"user_name:user_privilege:user_mail\"\nb:0:\nc:0:\n",
                            "# no lines\n"}));
}

TEST(UserDbDump, SecretFilesAreNeverReadableByOthers)
{
    // A umask of 0 lets the modes below show exactly what the dump asks for.
    umask(0);
    // The cases show the bits for others being dropped: 0644 becomes 0640, 0606 becomes 0600, 0640
    // stays, and with no old file the mode is 0600.
    struct Case {
        const char *what;
        unsigned oldMode; // 0: no old file
        unsigned newMode;
    } cases[] = {{"0640", 0640, 0640}, {"0644", 0644, 0640}, {"0606", 0606, 0600}, {"none", 0, 0600}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DbPtr db = OpenFixture();
        ASSERT_NE(db, nullptr);
        // Each secret file gets the case's old mode or is removed. A 0666 leftover .tmp is planted
        // beside it, so syncing that file as it stood would show up in the fsync modes.
        for (const char *f : {vakotest::kShadowFile, vakotest::kSmbPasswdFile}) {
            if (c.oldMode)
                ASSERT_EQ(chmod(f, c.oldMode), 0);
            else
                vakotest::RemoveFile(f);
            // Leftovers of an earlier dump that anyone could read.
            vakotest::WriteFile(std::string(f) + ".tmp", "stale\n", 0666);
        }
        // With passwd missing, its mode comes from the create alone: 0666 under a umask of 0.
        vakotest::RemoveFile(vakotest::kPasswdFile);
        // gFsyncModes collects the mode of each file as it is synced. Clearing it leaves only this
        // dump's four entries.
        vakotest::gFsyncModes.clear();
        ASSERT_EQ(VAKOUserDBDump(db.get()), 0);
        // As synced, before any rename: passwd, shadow, vakouser.conf, smbpasswd.
        EXPECT_EQ(vakotest::gFsyncModes, (std::vector<unsigned>{0666, 0600, 0666, 0600}));
        // Both secret files end with the case's newMode, and shadow's content is still the
        // fixture's.
        EXPECT_EQ(vakotest::FileMode(vakotest::kShadowFile), c.newMode);
        EXPECT_EQ(vakotest::FileMode(vakotest::kSmbPasswdFile), c.newMode);
        EXPECT_EQ(vakotest::FileMode(vakotest::kPasswdFile), 0666u); // a new file's mode
        EXPECT_EQ(vakotest::ReadAccountFiles().shadow, Fixture().shadow);
    }
}

// The text files whole, with their times.
struct TextState {
    // files holds the four texts and mtimes the matching times from Mtime, both in kTextFiles
    // order.
    AccountFiles files;
    std::vector<time_t> mtimes;
    bool operator==(const TextState &) const = default;
};
// A snapshot used to prove a failed dump changed neither the contents nor the times of the files.
TextState Texts()
{
    // A directory or a missing path gets a marker text instead of being read, because some fault
    // cases put a directory where a file is expected.
    auto read = [](const char *f) {
        return vakotest::IsDirectory(f) ? "<directory>" : vakotest::FileExists(f) ? vakotest::ReadFile(f) : "<missing>";
    };
    TextState s{{read(kTextFiles[0]), read(kTextFiles[1]), read(kTextFiles[2]), read(kTextFiles[3])}, {}};
    for (const char *f : kTextFiles)
        s.mtimes.push_back(Mtime(f));
    return s;
}

TEST(UserDbDump, AFailedDumpLeavesTheTextFilesAsTheyWere)
{
    // The path of vakouser.conf's temporary file, which one case blocks by making it a directory.
    const std::string confTmp = std::string(vakotest::kVakoUserConf) + ".tmp";
    // fault sets up the failure, undo clears it after the checks, and code is the error the dump
    // must report.
    struct Case {
        const char *what;
        std::function<void()> fault, undo;
        int code;
    } cases[] = {
        {"fsync of the third file fails", [] { vakotest::gFsyncFailAt = vakotest::gFsyncCalls + 3; }, [] {}, 0x0B00},
        {"fsync of the last file fails", [] { vakotest::gFsyncFailAt = vakotest::gFsyncCalls + 4; }, [] {}, 0x0B00},
        {"no room for the SMB file",
         [] {
             // A full file system under the SMB password file.
             ASSERT_EQ(mount("tmpfs", "/usr/vako/etc/private", "tmpfs", 0, "size=4k"), 0);
             // The mount holds 4k. A 4096-byte smbpasswd fills it, leaving no room to write its
             // replacement.
             vakotest::WriteFile(vakotest::kSmbPasswdFile, std::string(4096, 'x'), 0600);
         },
         [] { ASSERT_EQ(umount("/usr/vako/etc/private"), 0); }, 0x0B00},
        {"no temporary file", [&] { vakotest::WriteFile(confTmp + "/x", "x"); },
         [&] { std::filesystem::remove_all(confTmp); }, 0x0900},
        {"passwd cannot be read",
         [] {
             // passwd becomes a directory, so the dump cannot read it.
             vakotest::RemoveFile(vakotest::kPasswdFile);
             vakotest::WriteFile(std::string(vakotest::kPasswdFile) + "/x", "x");
         },
         [] { std::filesystem::remove_all(vakotest::kPasswdFile); }, 0x0A00},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DbPtr db = OpenFixture();
        ASSERT_NE(db, nullptr);
        // Changing alice's mail makes the dump's output differ from the files on disk, so an
        // unchanged snapshot means nothing was written over. The length 24 is the 23 characters
        // plus the terminator.
        ASSERT_EQ(VAKOBDbSet(db->pPWDVakoser, "ALICE", 6, "alice:4:new@example.com", 24), 0);
        // Faults are set before the snapshot, so the snapshot already includes the planted
        // directories and the fill file.
        c.fault();
        TextState before = Texts();
        SLIBErrorSet(0);
        EXPECT_EQ(VAKOUserDBDump(db.get()), -1);
        EXPECT_EQ(SLIBErrorGet(), c.code);
        // Cleared so that no later fsync fails, in this case or the next.
        vakotest::gFsyncFailAt = 0;
        // All four files must have equal contents and times. vakouser.conf.tmp is left out of the
        // check below because one case plants a directory there.
        EXPECT_TRUE(Texts() == before);
        // Removed on a failure before the renames.
        for (const char *f : {vakotest::kPasswdFile, vakotest::kShadowFile, vakotest::kSmbPasswdFile})
            EXPECT_FALSE(vakotest::FileExists(std::string(f) + ".tmp")) << f;
        // The stamps stay as they were.
        EXPECT_EQ(VAKOBDbIsNeedToRebuild(db->pPWDVakoser, kAccountsMtime), 0);
        // The stamps still hold the fixture time, so the caches still match the unchanged text
        // files. undo runs last so the next case starts with no fault in place.
        c.undo();
    }
}

TEST(UserDbDump, MovingAndRemovingTheTemporaryFiles)
{
    vakotest::WriteAccountFiles(Fixture());
    vakotest::WriteFile(std::string(vakotest::kPasswdFile) + ".tmp", "new:x:1:1:::\n");
    // Only .tmp files that exist are moved: passwd is replaced, shadow without one is untouched,
    // and afterwards no .tmp remains.
    ASSERT_EQ(UserRenameTmpFiles(), 0);
    EXPECT_EQ(vakotest::ReadFile(vakotest::kPasswdFile), "new:x:1:1:::\n");
    EXPECT_EQ(vakotest::ReadFile(vakotest::kShadowFile), Fixture().shadow);
    EXPECT_FALSE(AnyTmpText());
    // Returns 0 when there is nothing to remove.
    EXPECT_EQ(UserRemoveTmpFiles(), 0); // nothing to remove

    // A target that no rename can replace: found before any file moves.
    vakotest::WriteFile(std::string(vakotest::kShadowFile) + ".tmp", "s\n");
    // passwd becomes a directory holding a file, which rename cannot replace with a regular file.
    // shadow.tmp is ready to move at the same time.
    vakotest::RemoveFile(vakotest::kPasswdFile);
    vakotest::WriteFile(std::string(vakotest::kPasswdFile) + "/x", "x");
    vakotest::WriteFile(std::string(vakotest::kPasswdFile) + ".tmp", "new:x:1:1:::\n");
    vakotest::SyslogClear();
    SLIBErrorSet(0);
    // The call returns -1 while shadow is still the fixture's, so the failing target is found
    // before shadow.tmp moves.
    EXPECT_EQ(UserRenameTmpFiles(), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x2800);
    EXPECT_EQ(vakotest::ReadFile(vakotest::kShadowFile), Fixture().shadow);
    EXPECT_TRUE(vakotest::SyslogMatches("user_rename_tmp_files:{L} rename /etc/passwd.tmp file failed!", LOG_WARNING));
    // Removing the directory frees the passwd path. passwd.tmp and shadow.tmp stay behind for the
    // removal below.
    std::filesystem::remove_all(vakotest::kPasswdFile);

    // A directory with a file inside it, at smbpasswd.tmp, cannot be removed as a file.
    vakotest::WriteFile(std::string(vakotest::kSmbPasswdFile) + ".tmp/x", "x"); // cannot be removed
    vakotest::SyslogClear();
    SLIBErrorSet(0);
    // The call returns -1, yet shadow.tmp is removed all the same.
    EXPECT_EQ(UserRemoveTmpFiles(), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x3900);
    EXPECT_FALSE(vakotest::FileExists(std::string(vakotest::kShadowFile) + ".tmp"));
    EXPECT_TRUE(vakotest::SyslogMatches(
        "user_remove_tmp_files:{L} remove /usr/vako/etc/private/smbpasswd.tmp file failed!", LOG_WARNING));
}

TEST(UserDbBuild, OddLinesAreKeptOutOfTheCache)
{
    // A line the cache cannot hold is logged and left out; the others work,
    // and a dump writes the line back as it stood.
    struct Case {
        // key is nullptr where the odd name gives no key to look up; why is the phrase the log
        // must carry.
        const char *what;
        std::string passwdLine;
        const char *key; // the record the line must not make
        const char *why;
    } cases[] = {
        {"uid not a number", "x:x:abc:100:::", "X", "has a uid that is not a number of a uid"},
        {"uid with a tail", "x:x:12abc:100:::", "X", "has a uid that is not a number of a uid"},
        {"uid empty", "x:x::100:::", "X", "has a uid that is not a number of a uid"},
        {"uid negative", "x:x:-2:100:::", "X", "has a uid that is not a number of a uid"},
        {"uid out of range", "x:x:99999999999:100:::", "X", "has a uid that is not a number of a uid"},
        {"a name twice", "alice:x:1040:100:::", "ALICE", "repeats the name of an earlier line"},
        {"a name twice in another case", "ALICE:x:1040:100:::", "ALICE", "repeats the name of an earlier line"},
        {"a name too long for a key", std::string(600, 'n') + ":x:1040:100:::", nullptr,
         "has a name too long for a key"},
        {"a name that is no UTF-8 text", "caf\xe9:x:1040:100:::", nullptr, "has a name that is not UTF-8 text"},
        {"a NUL byte", accountroundtrip::WithNul("carol:x:1040:100:Ca", "rol:/h:/bin/sh"), "CAROL", "holds a NUL byte"},
        {"a NUL byte in the name", accountroundtrip::WithNul("car", "ol:x:1040:100:::"), "CAR", "holds a NUL byte"},
        {"a lookup entry", "+::::::", nullptr, "has a uid that is not a number of a uid"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AccountFiles files = Fixture();
        files.passwd.insert(files.passwd.find("bob:"), c.passwdLine + "\n");
        vakotest::SyslogClear();
        DbPtr db = OpenFixture(files);
        ASSERT_NE(db, nullptr);
        // In the duplicate cases the earlier alice line keeps its record. In the others, the odd
        // line's key, where it has one, must be absent.
        if (c.key && std::string(c.key) == "ALICE") {
            EXPECT_EQ(Record(db->pPWDName, "ALICE"), "alice:x:1026:100:a;,b:/var/services/homes/alice:/bin/csh");
        } else if (c.key) {
            EXPECT_EQ(Record(db->pPWDName, c.key), userdb::kAbsent);
        }
        // No case may leave a uid record for 1040.
        EXPECT_EQ(userdb::UidRecords(db.get(), 1040), std::vector<std::string>{});
        // bob's line, which comes after the odd line, still loads normally.
        EXPECT_EQ(Record(db->pPWDName, "BOB"), "bob:x:1027:100::/var/services/homes/bob:/bin/csh");
        EXPECT_TRUE(vakotest::SyslogMatches("user_db_build:{L} /etc/passwd line 6 " + std::string(c.why) +
                                            ", kept as it stands: {*}"));
        ASSERT_EQ(VAKOUserDBDump(db.get()), 0);
        // The dump reproduces every line byte for byte, the odd one included.
        EXPECT_EQ(vakotest::ReadAccountFiles(), files);
        db.reset();
        // The caches are removed so each case builds its own.
        for (const char *f : kCacheFiles)
            vakotest::RemoveFile(f);
    }
}

TEST(UserDbBuild, OddLinesRoundTrip)
{
    // Lines that load and are written back as they stand: nothing of them is lost.
    AccountFiles files = Fixture();
    // A 10,000-byte description, read back whole through VAKOUserDBGet below.
    std::string longDesc(10000, 'd');
    files.passwd += "long:x:1028:100:" + longDesc +
                    ":/h:/bin/sh\n"
                    "short:x:1029:100\n"         // too few fields to read, enough to keep
                    "high:x:4294967294:100:::\n" // the largest uid there is
                    "last:x:1030:100:::";        // no line end
    files.shadow += "long:h:1:0:99999:7:::\nshort:h:1\nhigh:h:1:0:99999:7:::\nlast:h";
    files.vakouserConf += "last:0:";
    files.smbpasswd += "last:1030:X:Y:[U          ]:LCT-00000000:";
    // The last lines of all four files have no line feed.
    DbPtr db = OpenFixture(files);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(Record(db->pPWDName, "LAST"), "last:x:1030:100:::");
    EXPECT_EQ(Record(db->pPWDShadow, "LAST"), "last:h");
    // 4294967294 is 2^32 − 2, which as a signed 32-bit uid is −2. That is the key its uid record
    // has.
    EXPECT_EQ(userdb::UidRecords(db.get(), -2), std::vector<std::string>{"HIGH"});
    // u takes raw only after the successful get below.
    userdb::UserPtr u;
    VAKOUSER *raw = nullptr;
    // short has too few fields to build an account, so the get fails while its line stays cached
    // and is dumped again.
    EXPECT_EQ(VAKOUserDBGet(db.get(), "SHORT", &raw), -1); // clear error on reading
    EXPECT_EQ(SLIBErrorGet(), 0x4000);
    ASSERT_EQ(VAKOUserDBGet(db.get(), "LONG", &raw), 0);
    u.reset(raw);
    EXPECT_EQ(u->szDesc, longDesc);
    ASSERT_EQ(VAKOUserDBDump(db.get()), 0);
    AccountFiles back = vakotest::ReadAccountFiles();
    // Every line is back, in uid order (the largest uid, stored as -2, first);
    // the last line as it stood, without its line end.
    EXPECT_EQ(back.passwd, "high:x:4294967294:100:::\n" + Fixture().passwd + "long:x:1028:100:" + longDesc +
                               ":/h:/bin/sh\nshort:x:1029:100\nlast:x:1030:100:::");
    EXPECT_EQ(back.shadow, "high:h:1:0:99999:7:::\n" + Fixture().shadow + "long:h:1:0:99999:7:::\nshort:h:1\nlast:h");
    EXPECT_EQ(back.vakouserConf, Fixture().vakouserConf + "last:0:");
    EXPECT_EQ(back.smbpasswd, Fixture().smbpasswd + "last:1030:X:Y:[U          ]:LCT-00000000:");
}

TEST(UserDbBuild, SkippedLinesAreLogged)
{
    AccountFiles files = Fixture();
    files.passwd += "two:fields\n";
    // shadow gets a line without ':' and a second alice line.
    files.shadow += "noseparator\nalice:second:1:0:99999:7:::\n"; // a name twice: the first line wins
    vakotest::SyslogClear();
    DbPtr db = OpenFixture(files);
    ASSERT_NE(db, nullptr);
    // The two-field passwd line makes no record.
    EXPECT_EQ(Record(db->pPWDName, "TWO"), userdb::kAbsent);
    EXPECT_EQ(Record(db->pPWDShadow, "ALICE"), "alice:$1$xy$GSi9DZ/itmn9/ge6aijPn/:15000:0:99999:7::20000:");
    EXPECT_TRUE(vakotest::SyslogMatches("user_db_build:{L} /etc/passwd format error, user name = two:fields"));
    EXPECT_TRUE(vakotest::SyslogMatches("user_db_build:{L} /etc/shadow format error, user name = noseparator"));
    EXPECT_TRUE(vakotest::SyslogMatches("user_db_build:{L} /etc/shadow line 8 repeats the name of an earlier line, "
                                        "kept as it stands: alice:second:1:0:99999:7:::"));
    // Both stay in the file.
    ASSERT_EQ(VAKOUserDBDump(db.get()), 0);
    // The dump gives back the input, skipped lines included.
    EXPECT_EQ(vakotest::ReadAccountFiles(), files);
}

TEST(UserDbBuild, LastUidMarker)
{
    struct Case {
        const char *what;
        std::string conf;
        std::string extraPasswd;
        int current;
    } cases[] = {
        {"marker", "#$_@UID__INDEX@_$1500$\n", "", 1500},
        {"marker out of range", "#$_@UID__INDEX@_$99$\n", "nobody:x:65534:65534:::\n", 65534},
        {"no marker", "alice:0:\n", "", 1027},
        {"marker after text", "x #$_@UID__INDEX@_$2000$\n", "", 2000},
        {"marker without its end, then another", "#$_@UID__INDEX@_$1500\n#$_@UID__INDEX@_$1600$\n", "", 1600},
        {"marker without its end", "#$_@UID__INDEX@_$1500\n", "", 1500},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AccountFiles files = Fixture();
        // Each case replaces vakouser.conf whole.
        files.vakouserConf = c.conf;
        files.passwd += c.extraPasswd;
        DbPtr db = OpenFixture(files);
        ASSERT_NE(db, nullptr);
        // Worked cases: marker 1500 gives 1500. Marker 99 with nobody at 65534 gives 65534. No
        // marker gives 1027, the fixture's largest uid. A marker after other text still counts. A
        // marker missing its closing '$' counts, but a later complete marker wins.
        EXPECT_EQ(userdb::CurrentUid(db.get()), c.current);
        db.reset();
        for (const char *f : kCacheFiles)
            vakotest::RemoveFile(f);
    }
}

TEST(UserDbBuild, EmptyAccountFiles)
{
    DbPtr db = OpenFixture(AccountFiles{});
    ASSERT_NE(db, nullptr);
    // With no accounts, the current uid is 0 and the first free uid is 1024.
    EXPECT_EQ(userdb::CurrentUid(db.get()), 0);
    EXPECT_EQ(VAKOUserGetFreeUid(db.get()), 1024);
    ASSERT_EQ(VAKOUserDBDump(db.get()), 0);
    // The dump writes the marker with 0 and the format comment even when there are no accounts.
    EXPECT_EQ(vakotest::ReadAccountFiles().vakouserConf,
              "#$_@UID__INDEX@_$0$\n# record user misc, format \"user_name:user_privilege:user_mail\"\n");
}

TEST(UserDbBuild, AMissingTextFileFailsTheOpen)
{
    for (const char *missing : kTextFiles) {
        SCOPED_TRACE(missing);
        vakotest::WriteAccountFiles(Fixture());
        // Each text file is removed in turn. The open returns no handle and sets 0x0900, the same
        // code the failed rebuild set.
        vakotest::RemoveFile(missing);
        SLIBErrorSet(0);
        EXPECT_EQ(userdb::Open(), nullptr);
        EXPECT_EQ(SLIBErrorGet(), 0x0900);
    }
}

// Sets the two settings the domain tests switch: domain security in smb.conf, and whether runsamba
// is "yes".
void DomainMember(bool sambaRuns)
{
    vakotest::WriteFile(vakotest::kSmbConf, "[global]\nsecurity=domain\nworkgroup=CORP\n");
    vakotest::WriteFile(vakotest::kInfoFile, sambaRuns ? "runsamba=\"yes\"\n" : "runsamba=\"no\"\n");
}

TEST(UserDbDomain, AccountsOfTheDomainList)
{
    DomainMember(true);
    // Four list lines: an ordinary one, one with two colons, one without a colon, and one starting
    // with '#'.
    vakotest::WriteFile(vakotest::kDomainUserFile, "CORP\\bob:1234\nCORP\\x:y:z\nno separator\n#CORP\\c:1\n");
    // Taken before the open, so the expire stamp written during the build can be no earlier.
    time_t before = time(nullptr);
    DbPtr db = OpenFixture();
    ASSERT_NE(db, nullptr);
    // The text after the last ':' is dropped: "CORP\bob:1234" gives name CORP\bob, and
    // "CORP\x:y:z" gives name CORP\x:y, keyed in upper case.
    EXPECT_EQ(Record(db->pPWDName, "CORP\\BOB"), "CORP\\bob:x:-1:-1:::");
    EXPECT_EQ(Record(db->pPWDName, "CORP\\X:Y"), "CORP\\x:y:x:-1:-1:::");
    EXPECT_EQ(Record(db->pPWDName, "#CORP\\C"), "#CORP\\c:x:-1:-1:::"); // no comments in this list
    int32_t stamp;
    // The stamp is read as a native word.
    ASSERT_EQ(VAKOBDbWordGet(db->pPWDName, "#VAKO@EXPIRE@TIME", 17, &stamp), 0);
    EXPECT_GE(stamp, static_cast<int32_t>(before));
    // Right after the build, the domain part needs no rebuild.
    EXPECT_EQ(VAKOBDbDomainIsNeedToRebuild(db->pPWDName), 0);
    // Domain accounts live in the name file only and are never written back.
    ASSERT_EQ(VAKOUserDBDump(db.get()), 0);
    EXPECT_EQ(vakotest::ReadAccountFiles(), Fixture());
    userdb::UserPtr u;
    VAKOUSER *raw = nullptr;
    ASSERT_EQ(VAKOUserDBGet(db.get(), "CORP\\BOB", &raw), 0);
    u.reset(raw);
    EXPECT_STREQ(u->szName, "CORP\\bob");
    EXPECT_EQ(u->type, 2);
    EXPECT_EQ(u->uid, -1);
    EXPECT_EQ(u->privilege, 3);
    EXPECT_STREQ(u->szPasswd, "");
}

TEST(UserDbDomain, NotLoadedWhereTheServiceDoesNotRun)
{
    DomainMember(false);
    vakotest::WriteFile(vakotest::kDomainUserFile, "CORP\\bob:1234\n");
    DbPtr db = OpenFixture();
    ASSERT_NE(db, nullptr);
    // With runsamba "no", neither the accounts nor the expire stamp are written.
    EXPECT_EQ(Record(db->pPWDName, "CORP\\BOB"), userdb::kAbsent);
    EXPECT_EQ(RawRecord(db->pPWDName, "#VAKO@EXPIRE@TIME", 17), "<absent>");
}

TEST(UserDbDomain, AFailedListIsLoggedAndTheBuildGoesOn)
{
    DomainMember(true);
    vakotest::SyslogClear();
    DbPtr db = OpenFixture();
    ASSERT_NE(db, nullptr);
    // alice being loaded shows the local build went on past the missing domain list.
    EXPECT_EQ(Record(db->pPWDName, "ALICE").substr(0, 6), "alice:");
    EXPECT_TRUE(vakotest::SyslogMatches("user_db_domain_build:{L} fopen(/usr/vako/etc/private/domain_user) failed. "
                                        "errno=No such file or directory"));
    EXPECT_TRUE(vakotest::SyslogMatches("user_db_build:{L} UserDBDomainBuild() failed! vakoerr=0x0900"));
    // The build also records a vakologset1 system error with this code in the calls file the test
    // kit reads.
    EXPECT_NE(vakotest::ReadFile(vakotest::kStandinCalls).find("vakologset1 sys err 0x1180050A\n"), std::string::npos);
}

TEST(UserDbRebuild, AProcessThatWaitedTakesTheOthersFilesInsteadOfBuilding)
{
    DbPtr db = OpenFixture();
    ASSERT_NE(db, nullptr);
    db.reset();
    // opened carries the child's 'y' or 'n' after its open. go holds the child back until the
    // parent holds the lock.
    int opened[2], go[2];
    ASSERT_EQ(pipe(opened), 0);
    ASSERT_EQ(pipe(go), 0);
    // The child opens while the caches are current, reports the result, and then pauses on go.
    pid_t waiter = vakotest::ForkChild([&] {
        VAKOUSERDB *mine = VAKOUserDBOpen();
        char c = mine ? 'y' : 'n';
        // Exit 2 for a broken pipe or a failed open. Exit 1 when the check did not return 1 or the
        // resulting set lacks the mark. Otherwise exit 0.
        if (write(opened[1], &c, 1) != 1 || read(go[0], &c, 1) != 1 || !mine)
            return 2;
        // Finds its caches stale and waits for the rebuild lock.
        int r = VAKOUserDBCheckAndRebuild(&mine);
        // Marked is true only if the child ended with the set this parent built and marked, not
        // one it built itself.
        bool marked = mine && Marked(mine);
        VAKOUserDBClose(mine);
        return r == 1 && marked ? 0 : 1;
    });
    char c;
    ASSERT_EQ(read(opened[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    // A new shadow time makes the child's check find the caches stale.
    vakotest::SetMtime(vakotest::kShadowFile, kAccountsMtime + 10);
    // The lock the open made.
    int lock = open(VAKO_USER_DB_REBUILD_LOCK, O_RDONLY | O_NOFOLLOW);
    ASSERT_GE(lock, 0);
    // Held exclusively, so the child blocks in flock until close(lock) below.
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    // It tries the lock while it has the file open.
    vakotest::WaitUntilOpen(waiter, VAKO_USER_DB_REBUILD_LOCK);
    // Meanwhile this process rebuilds, as another opener would: a new set
    // renamed into place, the old name file marked, and a record of its own.
    VAKOUSERDB *fresh = nullptr;
    // A fresh set is opened at the temporary prefix, marked, and closed before the renames.
    ASSERT_EQ(VAKOUserDBOpenFile(&fresh, SZF_USER_DB_TMP_PREFIX), 1);
    userdb::Mark(fresh);
    VAKOUserDBClose(fresh);
    // The old name file is opened before the renames, so the mark still reaches the file the child
    // holds.
    VAKOBDB *oldName = VAKOBDbOpen(vakotest::kUserDbName, O_RDWR, 0);
    ASSERT_NE(oldName, nullptr);
    // Each temporary file is renamed over the live name, with the path built as in the stale-cache
    // test.
    for (const char *f : kCacheFiles)
        ASSERT_EQ(rename((std::string(vakotest::kUserDbTmpPrefix) + (f + strlen("/tmp/.db.user"))).c_str(), f), 0);
    // Setting deprecated on the old name file tells its holders, the child among them, to reopen.
    ASSERT_EQ(VAKOBDbDeprecatedSet(oldName, 1), 0);
    VAKOBDbClose(oldName);
    // Closing the descriptor releases the lock and lets the child go on.
    close(lock);
    EXPECT_EQ(vakotest::WaitChild(waiter), 0);
}

TEST(UserDbRebuild, ManyProcessesFindingTheCachesStale)
{
    // Built once here; then passwd's time is moved so every child finds the set stale.
    DbPtr db = OpenFixture(vakotest::MadeUpAccounts(2000, 1024, 7));
    ASSERT_NE(db, nullptr);
    db.reset();
    vakotest::SetMtime(vakotest::kPasswdFile, kAccountsMtime + 20);
    std::vector<pid_t> children;
    // Six children open at once. Each must see a whole set: uid 2000 with exactly one record, and
    // USER3023's shadow record.
    for (int i = 0; i < 6; i++)
        children.push_back(vakotest::ForkChild([] {
            VAKOUSERDB *d = VAKOUserDBOpen();
            if (!d)
                return 1;
            bool whole = userdb::UidRecords(d, 2000) == std::vector<std::string>{"USER2000"} &&
                         Record(d->pPWDShadow, "USER3023").substr(0, 9) == "user3023:";
            VAKOUserDBClose(d);
            // Exit 1 for a failed open, and exit 2 for a set missing either record.
            return whole ? 0 : 2;
        }));
    for (pid_t pid : children)
        EXPECT_EQ(vakotest::WaitChild(pid), 0);
    db = userdb::Open();
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(VAKOUserDBDump(db.get()), 0);
    // The dump after all the children matches the made-up passwd, so no build lost or repeated a
    // line.
    EXPECT_EQ(vakotest::ReadAccountFiles().passwd, vakotest::MadeUpAccounts(2000).passwd);
}

TEST(UserDbOpenFile, RefusedArguments)
{
    // Each refusal is recorded under the operation's own source name.
    VAKOUSERDB *db = nullptr;
    struct Case {
        const char *what;
        std::function<int()> call;
        const char *src;
    } cases[] = {
        {"open without a pointer", [] { return VAKOUserDBOpenFile(nullptr, SZF_USER_DB_PREFIX); }, "user_db_open"},
        {"open without a prefix", [&] { return VAKOUserDBOpenFile(&db, nullptr); }, "user_db_open"},
        {"check", [] { return VAKOUserDBCheckAndRebuild(nullptr); }, "user_db_check_and_rebuild"},
        {"dump", [] { return VAKOUserDBDump(nullptr); }, "user_db_dump"},
        {"build", [] { return VAKOUserDBBuild(nullptr); }, "user_db_build"},
        {"line build", [] { return UserDBGetLineBuild(nullptr, "/etc/shadow", ":"); }, "user_db_build"},
        {"domain build", [] { return UserDBDomainBuild(nullptr); }, "user_db_domain_build"},
        {"stamps", [] { return UserDbConfSyncTimeSet(nullptr); }, "user_db_conf_sync_time_set"},
    };
    // Each call gets a null where a handle, pointer or prefix is needed. It must return -1, set
    // 0x0D00 and name its own source.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SLIBErrorSet(0);
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(SLIBErrorGet(), 0x0D00);
        EXPECT_STREQ(SLIBErrorGetFile(), c.src);
    }
    // Called with a null handle last; the test only needs it to return.
    VAKOUserDBClose(nullptr);
}

// ---- Round trips: the account files as old appliances hold them ----

namespace rt = accountroundtrip;

// The values the two changes write; RowOf puts them into the expected lines.
const std::string kNewDesc = "changed", kNewMail = "new@example.com", kNewHash = "$1$Nw$Zz9sRo/vB1WnRWhGbeBQd1",
                  kNewLm = "0123456789ABCDEF0123456789ABCDEF", kNewNt = "FEDCBA9876543210FEDCBA9876543210";

// An account as stored, nullptr when it cannot be read.
userdb::UserPtr Read(const std::string &name)
{
    // VAKOUserGet reads the account by name, and raw goes to the UserPtr only when the call
    // returns 0.
    PVAKOUSER raw = nullptr;
    userdb::UserPtr u(VAKOUserGet(name.c_str(), &raw) == 0 ? raw : nullptr);
    // On failure, raw is passed to VAKOUserFree instead.
    if (!u)
        VAKOUserFree(raw);
    return u;
}

// An account read and stored again with a new description and mail.
int SetAgain(const std::string &name)
{
    // Returns -1 when the account cannot be read.
    userdb::UserPtr u = Read(name);
    if (!u)
        return -1;
    PVAKOUSER copy = nullptr;
    // Every field is copied from u except the description and mail, which take kNewDesc and
    // kNewMail.
    if (VAKOUserAlloc(&copy, u->szName, u->szPasswd, u->uid, u->gid, kNewDesc.c_str(), u->szHome, u->szShell, u->expire,
                      u->disabled, kNewMail.c_str(), u->privilege) != 0)
        return -1;
    // changed owns copy, so it is freed after VAKOUserSet returns.
    userdb::UserPtr changed(copy);
    return VAKOUserSet(name.c_str(), copy);
}

// An account's password set to other hashes.
int NewPassword(const std::string &name)
{
    // Returns -1 when the account cannot be read.
    userdb::UserPtr u = Read(name);
    if (!u)
        return -1;
    PVAKOUSER users[] = {u.get()};
    // Local copies, because the call takes non-const char pointers.
    std::string hash = kNewHash, lm = kNewLm, nt = kNewNt;
    char *crypted[] = {hash.data()}, *lms[] = {lm.data()}, *nts[] = {nt.data()};
    // Passes arrays of one user and one of each hash, with a count of 1.
    return VAKOUserSetPasswd(users, crypted, lms, nts, 1);
}

// One shape of the files: made from the fixture (or from base), the change
// made on the account who.
struct Shape {
    // Labels the case in traces.
    const char *name;
    // Edits the text files after base has made them.
    std::function<void(AccountFiles &)> make;
    // Defaults to the fixture; the 50,000-account shape replaces it.
    std::function<AccountFiles()> base = Fixture;
    // The account the change is made on.
    std::string who = "alice";
};

// kSetAgain rewrites the description and mail; kNewPassword sets the shadow, LM and NT hashes.
enum class Change { kSetAgain, kNewPassword };

// The row of a shape: the change and the lines of who it writes, as the
// operations write them (the day and the time of a change as they come).
rt::Row RowOf(const Shape &shape, Change change)
{
    // The text files the case starts from: base first, then make.
    AccountFiles files = shape.base();
    shape.make(files);
    // key is who's name plus ':', which LineOf uses to find who's line in each file.
    const std::string who = shape.who, key = who + ":";
    // The group files are the group fixture; change and touched are filled in below.
    rt::Row row{shape.name, files, groupdb::Fixture(), {}, {}};
    if (change == Change::kSetAgain) {
        row.change = [who] { return SetAgain(who); };
        // Each entry gives a file, who's current line and the line expected after the change.
        // Fields count from 0: passwd's field 4 is the description and vakouser.conf's field 2 the
        // mail, while shadow's field 2 and smbpasswd's field 5 match any value.
        row.touched = {
            {rt::File::kPasswd, rt::LineOf(files.passwd, key),
             rt::WithField(rt::LineOf(files.passwd, key), 4, kNewDesc)},
            {rt::File::kShadow, rt::LineOf(files.shadow, key), rt::WithField(rt::LineOf(files.shadow, key), 2, "{*}")},
            {rt::File::kVakoUserConf, rt::LineOf(files.vakouserConf, key),
             rt::WithField(rt::LineOf(files.vakouserConf, key), 2, kNewMail)},
            {rt::File::kSmbPasswd, rt::LineOf(files.smbpasswd, key),
             rt::WithField(rt::LineOf(files.smbpasswd, key), 5, "LCT-{*}")},
        };
    } else {
        row.change = [who] { return NewPassword(who); };
        // The LM hash goes into field 2 first, and the NT hash then goes into field 3 of that
        // result.
        std::string smb = rt::WithField(rt::LineOf(files.smbpasswd, key), 2, kNewLm);
        // Only the shadow and smbpasswd lines change for a password.
        row.touched = {
            {rt::File::kShadow, rt::LineOf(files.shadow, key),
             rt::WithField(rt::LineOf(files.shadow, key), 1, kNewHash)},
            {rt::File::kSmbPasswd, rt::LineOf(files.smbpasswd, key), rt::WithField(smb, 3, kNewNt)},
        };
    }
    return row;
}

void RunAll(const std::vector<Shape> &shapes, Change change)
{
    // Each shape runs as its own row.
    for (const Shape &shape : shapes) {
        SCOPED_TRACE(shape.name);
        rt::Run(RowOf(shape, change));
    }
}

// Shapes every account file can have: its lines CRLF, the last one without
// its line feed, a 100 kB line, 50,000 accounts.
void AddCommonShapes(std::vector<Shape> &shapes, std::string AccountFiles::*file, const std::string &longLine)
{
    // file selects which text file the per-file shapes alter; "CRLF everywhere" alters all four.
    shapes.push_back({"CRLF", [file](AccountFiles &f) { f.*file = rt::Crlf(f.*file); }});
    shapes.push_back({"CRLF everywhere", [](AccountFiles &f) {
                          for (std::string *t : {&f.passwd, &f.shadow, &f.vakouserConf, &f.smbpasswd})
                              *t = rt::Crlf(*t);
                      }});
    shapes.push_back({"no last line feed", [file](AccountFiles &f) { f.*file = rt::WithoutLastNewline(f.*file); }});
    // longLine is appended as given.
    shapes.push_back({"a 100 kB line", [file, longLine](AccountFiles &f) { f.*file += longLine; }});
    // A 100,000-byte comment is inserted before guest's line.
    shapes.push_back({"a 100 kB comment", [file](AccountFiles &f) {
                          f.*file = rt::Inserted(f.*file, "guest:", "#" + std::string(100000, 'c') + "\n");
                      }});
    // This shape swaps the base for 50,000 made-up accounts, puts a comment before user30000's
    // line, and makes the change on user30000.
    shapes.push_back({"50,000 accounts and a comment",
                      [file](AccountFiles &f) { f.*file = rt::Inserted(f.*file, "user30000:", "# the middle\n"); },
                      [] { return vakotest::MadeUpAccounts(50000, 1024, 0, 51023); }, "user30000"});
}

TEST(UserDbRoundTrip, Passwd)
{
    // passwd shapes, each an odd line inserted before bob's line or appended at the end.
    std::vector<Shape> shapes = {
        {"a name twice in another case", [](AccountFiles &f) { f.passwd += "Bob:x:1031:100::/home/Bob:/bin/sh\n"; }},
        {"a name twice",
         [](AccountFiles &f) { f.passwd = rt::Inserted(f.passwd, "bob:", "alice:x:1040:100:2nd:/h:/bin/sh\n"); }},
        {"uid -2", [](AccountFiles &f) { f.passwd = rt::Inserted(f.passwd, "bob:", "neg:x:-2:100:::\n"); }},
        {"uid 99999999999",
         [](AccountFiles &f) { f.passwd = rt::Inserted(f.passwd, "bob:", "big:x:99999999999:100:::\n"); }},
        {"uid empty", [](AccountFiles &f) { f.passwd = rt::Inserted(f.passwd, "bob:", "empty:x::100:::\n"); }},
        {"uid no number", [](AccountFiles &f) { f.passwd = rt::Inserted(f.passwd, "bob:", "word:x:abc:100:::\n"); }},
        {"a Latin-1 name",
         [](AccountFiles &f) { f.passwd = rt::Inserted(f.passwd, "bob:", "caf\xe9:x:1041:100:::\n"); }},
        {"a 600-byte name",
         [](AccountFiles &f) {
             f.passwd = rt::Inserted(f.passwd, "bob:", std::string(600, 'n') + ":x:1042:100:::\n");
         }},
        {"a lookup entry", [](AccountFiles &f) { f.passwd += "+::::::\n"; }},
        {"a NUL in a field",
         [](AccountFiles &f) {
             f.passwd = rt::Inserted(f.passwd, "bob:", rt::WithNul("carol:x:1043:100:Ca", "rol:/home:/bin/sh\n"));
         }},
        {"a NUL in the name",
         [](AccountFiles &f) { f.passwd = rt::Inserted(f.passwd, "bob:", rt::WithNul("car", "ol:x:1044:100:::\n")); }},
        {"comments and an empty line",
         [](AccountFiles &f) { f.passwd = "# accounts\n" + rt::Inserted(f.passwd, "bob:", "\n#\n"); }},
        {"too few fields", [](AccountFiles &f) { f.passwd = rt::Inserted(f.passwd, "bob:", "short:x\n"); }},
        {"a domain name",
         [](AccountFiles &f) { f.passwd = rt::Inserted(f.passwd, "bob:", "CORP\\x:x:1045:100:::\n"); }},
    };
    // The common shapes are added with a 100,000-byte description as the long line. A description
    // change touches passwd, hence kSetAgain.
    AddCommonShapes(shapes, &AccountFiles::passwd, "long:x:1046:100:" + std::string(100000, 'd') + ":/h:/bin/sh\n");
    RunAll(shapes, Change::kSetAgain);
}

TEST(UserDbRoundTrip, Shadow)
{
    std::vector<Shape> shapes = {
        {"a name twice",
         [](AccountFiles &f) { f.shadow = rt::Inserted(f.shadow, "bob:", "alice:$1$zz$second:15000:0:99999:7:::\n"); }},
        {"a NUL",
         [](AccountFiles &f) { f.shadow = rt::Inserted(f.shadow, "bob:", rt::WithNul("carol:h", ":1:0:::::\n")); }},
        {"no separator", [](AccountFiles &f) { f.shadow = rt::Inserted(f.shadow, "bob:", "noseparator\n"); }},
        {"a Latin-1 name", [](AccountFiles &f) { f.shadow = rt::Inserted(f.shadow, "bob:", "caf\xe9:h:1:0:::::\n"); }},
        {"a 600-byte name",
         [](AccountFiles &f) { f.shadow = rt::Inserted(f.shadow, "bob:", std::string(600, 'n') + ":h:1:0:::::\n"); }},
        {"no account's",
         [](AccountFiles &f) { f.shadow = rt::Inserted(f.shadow, "bob:", "ghost:h:1:0:99999:7:::\n"); }},
        {"a comment", [](AccountFiles &f) { f.shadow = "# hashes\n" + f.shadow; }},
    };
    AddCommonShapes(shapes, &AccountFiles::shadow, "ghost:" + std::string(100000, 'h') + ":1:0:99999:7:::\n");
    // kNewPassword rewrites shadow's hash field, so every shadow shape is touched by the change.
    RunAll(shapes, Change::kNewPassword);
}

TEST(UserDbRoundTrip, VakouserConf)
{
    std::vector<Shape> shapes = {
        {"a second marker line", [](AccountFiles &f) { f.vakouserConf += "#$_@UID__INDEX@_$1500$\n"; }},
        {"a name twice", [](AccountFiles &f) { f.vakouserConf += "ALICE:9:second@example.com\n"; }},
        {"a NUL",
         [](AccountFiles &f) {
             f.vakouserConf = rt::Inserted(f.vakouserConf, "alice:", rt::WithNul("carol:0:c", "@example.com\n"));
         }},
        {"no separator", [](AccountFiles &f) { f.vakouserConf = rt::Inserted(f.vakouserConf, "alice:", "alone\n"); }},
        {"a Latin-1 name",
         [](AccountFiles &f) { f.vakouserConf = rt::Inserted(f.vakouserConf, "alice:", "caf\xe9:0:\n"); }},
        {"no account's",
         [](AccountFiles &f) { f.vakouserConf = rt::Inserted(f.vakouserConf, "alice:", "ghost:3:\n"); }},
        {"comments", [](AccountFiles &f) { f.vakouserConf = rt::Inserted(f.vakouserConf, "alice:", "# mails\n\n"); }},
    };
    AddCommonShapes(shapes, &AccountFiles::vakouserConf, "ghost:0:" + std::string(100000, 'm') + "\n");
    // kSetAgain rewrites vakouser.conf's mail field.
    RunAll(shapes, Change::kSetAgain);
}

TEST(UserDbRoundTrip, SmbPasswd)
{
    // The tail of an SMB line after the name, reused by several shapes under different names.
    const std::string smb = ":1029:AAD3B435B51404EEAAD3B435B51404EE:31D6CFE0D16AE931B73C59D7E0C089C0:[U          ]:"
                            "LCT-5F5E1000:\n";
    std::vector<Shape> shapes = {
        {"a name twice", [smb](AccountFiles &f) { f.smbpasswd = rt::Inserted(f.smbpasswd, "bob:", "Alice" + smb); }},
        {"a NUL",
         [smb](AccountFiles &f) { f.smbpasswd = rt::Inserted(f.smbpasswd, "bob:", rt::WithNul("ca", "rol") + smb); }},
        {"no separator", [](AccountFiles &f) { f.smbpasswd = rt::Inserted(f.smbpasswd, "bob:", "alone\n"); }},
        {"a Latin-1 name",
         [smb](AccountFiles &f) { f.smbpasswd = rt::Inserted(f.smbpasswd, "bob:", "caf\xe9" + smb); }},
        {"no account's", [smb](AccountFiles &f) { f.smbpasswd = rt::Inserted(f.smbpasswd, "bob:", "ghost" + smb); }},
        {"a comment", [](AccountFiles &f) { f.smbpasswd = "# SMB passwords\n" + f.smbpasswd; }},
    };
    AddCommonShapes(shapes, &AccountFiles::smbpasswd, "ghost:1029:" + std::string(100000, 'A') + ":X:[U]:LCT-0:\n");
    // kNewPassword rewrites smbpasswd's two hash fields.
    RunAll(shapes, Change::kNewPassword);
}

// 24 bytes of the values that a cache file holds changed, at places and
// to bytes of a seed: the records damaged, the store's own pages whole.
void Damage(const char *path, const std::string &lines, unsigned seed)
{
    // The cache file's bytes, whole.
    std::string bytes = vakotest::ReadFile(path);
    std::vector<size_t> places;
    // Every place where some line's text occurs in the cache bytes is a candidate, so only bytes
    // inside records change.
    for (std::string line : rt::Lines(lines)) {
        // Drops each line's last byte, the line feed, which the cached values do not hold.
        line.pop_back();
        // Every occurrence of the line is collected, not just the first.
        for (size_t at = bytes.find(line); at != std::string::npos; at = bytes.find(line, at + 1))
            for (size_t i = 0; i < line.size(); i++)
                places.push_back(at + i);
    }
    // If no line were found, there would be nothing to damage and the seed would test nothing.
    ASSERT_FALSE(places.empty());
    // Seeded, so each seed gives the same 24 changes on every run.
    std::mt19937 random(seed);
    for (int i = 0; i < 24; i++) {
        size_t at = places[random() % places.size()];
        // XOR with a value from 1 to 255 always changes the byte it hits. A place drawn twice is
        // changed twice.
        bytes[at] = static_cast<char>(bytes[at] ^ (1 + random() % 255));
    }
    // Written back with the file's own mode.
    vakotest::WriteFile(path, bytes, vakotest::FileMode(path));
}

// The names of a file's lines (the text before the first ':'), in order.
std::vector<std::string> Names(const std::string &text)
{
    // Lines without ':' give no name.
    std::vector<std::string> names;
    for (const std::string &l : rt::Lines(text))
        if (l.find(':') != std::string::npos)
            names.push_back(l.substr(0, l.find(':')));
    return names;
}

TEST(UserDbDump, ARecordTheDumpCannotReadFailsItAndTheCacheIsRebuilt)
{
    // damage spoils one record of the open set; log is the expected message and code the expected
    // error.
    struct Case {
        const char *what;
        std::function<void(VAKOUSERDB *)> damage;
        const char *log;
        int code;
    } cases[] = {
        {"a name record lost", [](VAKOUSERDB *db) { ASSERT_EQ(VAKOBDbDelete(db->pPWDName, "GUEST", 6), 0); },
         "user_db_dump:{L} VAKOBDbGet(pUserDb->pPWDName) [GUEST] failed. vakoerr=0x2000", 0x2000},
        {"a name record of another name",
         [](VAKOUSERDB *db) { ASSERT_EQ(VAKOBDbSet(db->pPWDName, "GUEST", 6, "guesx:x:1025:100:::", 20), 0); },
         "user_db_dump:{L} the record of pUserDb->pPWDName [GUEST] is damaged: the cache is rebuilt", 0x4000},
        {"a name record of another uid",
         [](VAKOUSERDB *db) { ASSERT_EQ(VAKOBDbSet(db->pPWDName, "GUEST", 6, "guest:x:1029:100:::", 20), 0); },
         "user_db_dump:{L} the record of pUserDb->pPWDName [GUEST] is damaged: the cache is rebuilt", 0x4000},
        {"a shadow record lost", [](VAKOUSERDB *db) { ASSERT_EQ(VAKOBDbDelete(db->pPWDShadow, "BOB", 4), 0); },
         "user_db_dump:{L} the record of pUserDb->pPWDShadow [BOB] is damaged: the cache is rebuilt", 0x2000},
        {"an SMB record lost", [](VAKOUSERDB *db) { ASSERT_EQ(VAKOBDbDelete(db->pPWDSMB, "GUEST", 6), 0); },
         "user_db_dump:{L} the record of pUserDb->pPWDSMB [GUEST] is damaged: the cache is rebuilt", 0x2000},
        {"a uid record of no account",
         [](VAKOUSERDB *db) { ASSERT_EQ(VAKOBDbSet(db->pPWDUID, "001030", 7, "GHOST", 6), 0); },
         "user_db_dump:{L} VAKOBDbGet(pUserDb->pPWDName) [GHOST] failed. vakoerr=0x2000", 0x2000},
        {"an account named twice", [](VAKOUSERDB *db) { ASSERT_EQ(VAKOBDbSet(db->pPWDUID, "001030", 7, "BOB", 4), 0); },
         "user_db_dump:{L} pUserDb->pPWDUID names [BOB] twice", 0x4000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A row built from the unchanged fixture, used for its text files and its change.
        rt::Row row = RowOf({c.what, [](AccountFiles &) {}}, Change::kSetAgain);
        // The caches are removed so Open builds a fresh set for each case.
        rt::RemoveCaches();
        vakotest::WriteAccountFiles(row.accounts);
        DbPtr db = userdb::Open();
        ASSERT_NE(db, nullptr);
        // The damage goes into the open caches directly.
        c.damage(db.get());
        vakotest::SyslogClear();
        SLIBErrorSet(0);
        // The dump fails, and the text files stay as row.accounts with no .tmp left behind.
        EXPECT_EQ(VAKOUserDBDump(db.get()), -1);
        EXPECT_EQ(SLIBErrorGet(), c.code);
        EXPECT_TRUE(vakotest::SyslogMatches(c.log));
        EXPECT_EQ(vakotest::ReadAccountFiles(), row.accounts);
        EXPECT_FALSE(AnyTmpText());
        // The holder of the damaged files is told to reopen; the files at the
        // live names are built anew.
        EXPECT_EQ(VAKOBDbDeprecatedGet(db->pPWDName), 1);
        // Reopening gives a newly built set: guest's record is whole, and there is no uid record
        // for 1030.
        db.reset();
        db = userdb::Open();
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(Record(db->pPWDName, "GUEST"), "guest:x:1025:100:Guest:/nonexist:/sbin/nologin");
        EXPECT_EQ(userdb::UidRecords(db.get(), 1030), std::vector<std::string>{});
        db.reset();
        // The change now succeeds on the rebuilt set.
        ASSERT_EQ(row.change(), 0);
        // The loop runs over a single pair, so only passwd is compared. Mismatch must find no
        // difference except the first touched line.
        for (const auto &[before, now] : {std::pair{row.accounts.passwd, vakotest::ReadAccountFiles().passwd}})
            EXPECT_EQ(rt::Mismatch(before, {&row.touched[0]}, now), "");
    }
}

TEST(UserDbDump, ADamagedCacheNeverLosesAnAccount)
{
    // 24 bytes of the name cache's records changed, for 40 seeds: whatever a
    // get+set of alice then gives, every account has its line in every
    // file, once.
    AccountFiles files = Fixture();
    // nobody at uid 65534 adds one more line for Damage to hit.
    files.passwd += "nobody:x:65534:65534:nobody:/:/sbin/nologin\n";
    // Counts the seeds whose dump reported a damaged or unreadable record.
    int rebuilt = 0;
    for (unsigned seed = 1; seed <= 40; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        rt::RemoveCaches();
        vakotest::WriteAccountFiles(files);
        // The returned handle is dropped at the end of the statement; only the built cache files
        // matter to Damage.
        ASSERT_NE(userdb::Open(), nullptr);
        Damage(vakotest::kUserDbName, files.passwd, seed);
        vakotest::SyslogClear();
        // The outcome of the change is not checked, because with damage it may fail.
        SetAgain("alice");
        // Either message marks a dump that met a damaged record.
        rebuilt += vakotest::SyslogCount("user_db_dump:{*} the cache is rebuilt") +
                   vakotest::SyslogCount("user_db_dump:{L} VAKOBDbGet(pUserDb->pPWDName) [{*}] failed. {*}");
        AccountFiles now = vakotest::ReadAccountFiles();
        // Each file keeps every name exactly once and in its order, whatever the dump did.
        EXPECT_EQ(Names(now.passwd), Names(files.passwd));
        EXPECT_EQ(Names(now.shadow), Names(files.shadow));
        EXPECT_EQ(Names(now.vakouserConf), Names(files.vakouserConf));
        EXPECT_EQ(Names(now.smbpasswd), Names(files.smbpasswd));
    }
    // Some damages are in records that the dump reads.
    EXPECT_GT(rebuilt, 0);
}

} // namespace
