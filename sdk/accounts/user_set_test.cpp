/*
 * Tests of VAKOUserSet and UserSetBatch that check each place an account's name or password
 * reaches when it is stored: the account, group and share files, the FTP chroot list, home
 * folders, the network-backup configuration, the AFP guest switch and the signals sent to other
 * processes. Each test first rebuilds the same appliance with WriteAppliance, then makes records
 * with Stored (a copy of a stored account) or NewUser, calls the set and compares the files with
 * fixtures edited by Replace. Syslog lines are cleared during setup, so ExpectMessages sees only
 * what the set itself logged. A ScemdStandIn must exist before the call for its Signals() to
 * record what the set sends.
 */
#include "vako/user_set.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <crypt.h>

#include <regex>
#include <string>
#include <vector>

#include "slib/base64.h"
#include "slib/error.h"
#include "vako/cipher.h"
#include "vako/user_op.h"
#include "vakotest/accounts.h"
#include "vakotest/cryptfault.h"
#include "vakotest/files.h"
#include "vakotest/fsyncfault.h"
#include "vakotest/lockhold.h"
#include "vakotest/logs.h"
#include "vakotest/paths.h"
#include "vakotest/run.h"
#include "vakotest/scemd.h"
#include "vakotest/sharedb.h"

using sharedb::Section;
using userdb::UserPtr;
using vakotest::AccountFiles;
using vakotest::FileExists;
using vakotest::ReadFile;
using vakotest::WriteFile;

namespace {

// Files the set is expected to read or rewrite; tests overwrite, delete or turn them into
// directories to drive the error paths.
constexpr char kFtpChroot[] = "/usr/vako/etc/ftpchroot.conf";
constexpr char kAfpdConf[] = "/usr/vako/etc/afpd.conf";
constexpr char kAfpdConfTmp[] = "/usr/vako/etc/afpd.conf.tmp";
constexpr char kRsyncdConf[] = "/etc/rsyncd.conf";
constexpr char kRsyncdSecrets[] = "/etc/rsyncd.secrets";
constexpr char kSchedulerPid[] = "/var/run/scheduler.pid";

// The two AFP lines differ only in the guest module of the uam list, so a guest switch should
// change only that one word.
const std::string kAfpdGuest = "- -tcp -noddp -uamlist uams_dhx.so,uams_guest.so -nosavepassword\n";
const std::string kAfpdNoGuest = "- -tcp -noddp -uamlist uams_dhx.so,uams_noguest.so -nosavepassword\n";

// from is a regular expression and to a regex_replace format, so a literal dollar in to must be
// written "$$" and "$1" inserts the first group; e.g. "$$1$$xy" gives "$1$xy".
std::string Replace(const std::string &text, const std::string &from, const std::string &to)
{
    return std::regex_replace(text, std::regex(from), to);
}

std::string Home(const std::string &name) { return std::string(vakotest::kUserHomes) + "/" + name; }

// The accounts, groups and shares of the fixtures, alice in the FTP chroot
// list, homes for alice and bob, home folders enabled.
void WriteAppliance()
{
    // The fixture comes first because it writes the account and share files the later lines sit
    // beside; the syslog is cleared last so that setup leaves no lines for ExpectMessages to see.
    sharedb::WriteFixture();
    WriteFile(kFtpChroot, "alice\ncarol\n");
    WriteFile(vakotest::kInfoFile, "userHomeEnable=\"yes\"\n");
    WriteFile(Home("alice") + "/notes", "alice's\n");
    WriteFile(Home("bob") + "/notes", "bob's\n");
    vakotest::SyslogClear();
}

// An account as stored, renamed (the password left as its stored hash).
UserPtr Stored(const char *name, const char *newName)
{
    // If the lookup fails, the EXPECT records it and nullptr is returned, so callers ASSERT_NE
    // before they use the record; the stored record is freed by its UserPtr when this returns.
    PVAKOUSER u = nullptr;
    EXPECT_EQ(VAKOUserGet(name, &u), 0) << name;
    UserPtr stored(u);
    if (!u)
        return nullptr;
    PVAKOUSER copy = nullptr;
    EXPECT_EQ(VAKOUserAlloc(&copy, newName, u->szPasswd, u->uid, u->gid, u->szDesc, u->szHome, u->szShell, u->expire,
                            u->disabled, u->szMail, u->privilege),
              0);
    return UserPtr(copy);
}

// A new account's record: no home, shell, description or mail.
UserPtr NewUser(const char *name, const char *password, int uid = -1, int gid = -1)
{
    PVAKOUSER u = nullptr;
    // uid and gid of -1 leave the choice to the set: NewAccountsAndTheLastUidHandedOut gets uid
    // 1028 and gid 100 for carol this way.
    EXPECT_EQ(VAKOUserAlloc(&u, name, password, uid, gid, nullptr, nullptr, nullptr, -1, 0, nullptr, 0), 0);
    return UserPtr(u);
}

std::vector<std::string> Messages() { return vakotest::SyslogTextsFrom("user_set"); }

void ExpectMessages(const std::vector<std::string> &patterns)
{
    // SyslogMismatch returns an empty string when the user_set lines match the patterns in order,
    // so any mismatch text shows in the failure.
    EXPECT_EQ(vakotest::SyslogMismatch("user_set", patterns), "");
}

// An empty string when no external command was recorded, because the file only exists once one has
// been.
std::string Calls() { return FileExists(vakotest::kStandinCalls) ? ReadFile(vakotest::kStandinCalls) : ""; }

// The account files: passwd and vakouser.conf exactly, shadow and
// smbpasswd as log patterns, since a line written anew carries the day
// and the time it was written.
void ExpectAccounts(const AccountFiles &expected)
{
    AccountFiles now = vakotest::ReadAccountFiles();
    EXPECT_EQ(now.passwd, expected.passwd);
    EXPECT_EQ(now.vakouserConf, expected.vakouserConf);
    EXPECT_TRUE(vakotest::LogPatternMatches(expected.shadow, now.shadow)) << now.shadow;
    EXPECT_TRUE(vakotest::LogPatternMatches(expected.smbpasswd, now.smbpasswd)) << now.smbpasswd;
}

// The fixture's account files with alice renamed to alicia, her password kept.
AccountFiles AliceRenamed()
{
    // Each Replace finds alice by a pattern anchored on a leading newline, so it cannot also match
    // an account whose name only ends in alice; "{*}" in the shadow and smbpasswd texts is a
    // wildcard for LogPatternMatches.
    AccountFiles f = userdb::Fixture();
    f.passwd = Replace(f.passwd, "alice:x:1026:100:a;,b:/var/services/homes/alice:",
                       "alicia:x:1026:100:a;,b:/var/services/homes/alicia:");
    f.shadow = Replace(f.shadow, "\nalice:.*\n", "\nalicia:$$1$$xy$$GSi9DZ/itmn9/ge6aijPn/:{*}:0:99999:7::20000:\n");
    f.vakouserConf = Replace(f.vakouserConf, "\nalice:", "\nalicia:");
    // $1 keeps every smbpasswd field between the name and the change time, so only the name and
    // the LCT stamp are expected to differ.
    f.smbpasswd = Replace(f.smbpasswd, "\nalice:(.*):LCT-5F5E1000:", "\nalicia:$1:LCT-{*}:");
    return f;
}

TEST(UserSet, ARenameReachesEveryPlaceThatKnowsTheName)
{
    WriteAppliance();
    // Constructed before the set so that the signal it sends is recorded.
    vakotest::ScemdStandIn scemd;
    UserPtr alicia = Stored("alice", "alicia");
    ASSERT_NE(alicia, nullptr);
    // The stored home follows the name, whatever the record asks for.
    std::string elsewhere = "/volume1/elsewhere";
    alicia->szHome = elsewhere.data();
    // -1 asks the set to keep the stored ids; the EXPECTs below show it writes 1026 and 100 back
    // into the record.
    alicia->uid = -1;
    alicia->gid = -1;

    ASSERT_EQ(VAKOUserSet("alice", alicia.get()), 0);

    EXPECT_EQ(alicia->uid, 1026);
    EXPECT_EQ(alicia->gid, 100);
    EXPECT_EQ(alicia->szHome, elsewhere.data());
    ExpectAccounts(AliceRenamed());
    vakotest::GroupFiles groups = groupdb::Fixture();
    groups.group = Replace(groups.group, "staff:x:65536:alice,bob", "staff:x:65536:alicia,bob");
    EXPECT_EQ(vakotest::ReadGroupFiles(), groups);
    Section team = sharedb::Team();
    team.valid = sharedb::RenameEntry(team.valid, "alice", "alicia");
    team.read = "alicia";
    EXPECT_EQ(ReadFile(vakotest::kSmbConf),
              sharedb::kGlobal + sharedb::Everyone().Text() + sharedb::Public().Text() + team.Text());
    // The new name is written at the end of the list, after carol, and not where alice stood.
    EXPECT_EQ(ReadFile(kFtpChroot), "carol\nalicia\n");
    EXPECT_FALSE(FileExists(Home("alice")));
    EXPECT_EQ(ReadFile(Home("alicia") + "/notes"), "alice's\n");
    EXPECT_EQ(Calls(), ""); // no network-backup account
    EXPECT_EQ(scemd.Signals(), (std::vector<int>{47}));
    EXPECT_TRUE(Messages().empty());
    // The set must release lock 0x76 before it returns.
    EXPECT_TRUE(vakotest::OtherProcessCanLock(0x76));
}

TEST(UserSet, ACaseOnlyRenameIsARename)
{
    WriteAppliance();
    // A one-line chroot list so the case-only rename is the only change expected in it.
    WriteFile(kFtpChroot, "bob\n");
    UserPtr bob = Stored("bob", "Bob");
    ASSERT_EQ(VAKOUserSet("bob", bob.get()), 0);
    AccountFiles f = userdb::Fixture();
    EXPECT_EQ(vakotest::ReadAccountFiles().passwd, Replace(f.passwd, "bob:x:1027:100::/var/services/homes/bob:",
                                                           "Bob:x:1027:100::/var/services/homes/Bob:"));
    EXPECT_EQ(vakotest::ReadGroupFiles().group,
              Replace(Replace(groupdb::Fixture().group, "alice,bob", "alice,Bob"), "65537:bob", "65537:Bob"));
    EXPECT_EQ(ReadFile(kFtpChroot), "Bob\n");
    EXPECT_FALSE(FileExists(Home("bob")));
    EXPECT_EQ(ReadFile(Home("Bob") + "/notes"), "bob's\n");
    EXPECT_TRUE(Messages().empty());
}

// The fixture's vakouser.conf stores the last uid handed out as $1027$; a new account with no uid
// gets 1028 and the stored value becomes $1028$, while dave's given 2000 leaves it unchanged.
TEST(UserSet, NewAccountsAndTheLastUidHandedOut)
{
    WriteAppliance();
    UserPtr carol = NewUser("carol", "pw");
    ASSERT_EQ(VAKOUserSet(nullptr, carol.get()), 0);
    EXPECT_EQ(carol->uid, 1028);
    EXPECT_EQ(carol->gid, 100);
    // A uid given: the last uid handed out stays.
    UserPtr dave = NewUser("dave", "pw", 2000, 101);
    ASSERT_EQ(VAKOUserSet(nullptr, dave.get()), 0);

    AccountFiles f = userdb::Fixture();
    f.passwd += "carol:x:1028:100:::\ndave:x:2000:101:::\n";
    // "\\$" escapes the dollar in the pattern and "$$" writes a literal one in the replacement.
    f.vakouserConf = Replace(f.vakouserConf, "\\$1027\\$", "$$1028$$") + "carol:0:\ndave:0:\n";
    f.shadow += "carol:$1${*}:{*}:0:99999:7:::\ndave:$1${*}:{*}:0:99999:7:::\n";
    f.smbpasswd += "carol:1028:{*}:LCT-{*}:\ndave:2000:{*}:LCT-{*}:\n";
    ExpectAccounts(f);
    // An update that asks for the stored uid keeps it.
    UserPtr again = NewUser("carol", "pw2", -1, -1);
    // A call with an old name and uid -1 is an update: carol keeps 1028 and the counter does not
    // move again.
    ASSERT_EQ(VAKOUserSet("carol", again.get()), 0);
    EXPECT_EQ(again->uid, 1028);
    EXPECT_EQ(vakotest::ReadAccountFiles().vakouserConf, f.vakouserConf);

    // Home folders: the account's own, 0755.
    for (const char *name : {"carol", "dave"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(vakotest::IsDirectory(Home(name)));
        EXPECT_EQ(vakotest::FileMode(Home(name)), 0755u);
    }
    EXPECT_EQ(vakotest::FileUid(Home("carol")), 1028u);
    EXPECT_EQ(vakotest::FileGid(Home("carol")), 100u);
    EXPECT_EQ(vakotest::FileUid(Home("dave")), 2000u);
    EXPECT_EQ(vakotest::FileGid(Home("dave")), 101u);
    EXPECT_TRUE(Messages().empty());
}

TEST(UserSetBatch, EntriesFailOneByOne)
{
    WriteAppliance();
    vakotest::ScemdStandIn scemd;
    UserPtr alicia = Stored("alice", "alicia"), al = Stored("alice", "al"), bobAdmin = Stored("bob", "admin");
    UserPtr ghost = NewUser("ghost", "pw"), ghost2 = NewUser("ghost2", "pw"), carol = NewUser("Carol", "pw");
    UserPtr bigBob = NewUser("BOB", "pw"), bob = Stored("bob", "bob"), ghost3 = NewUser("ghost3", "pw");
    VAKOUSER empty = {};
    std::string none;
    empty.szName = none.data();
    // Paired with users: alice→alicia succeeds; new Carol succeeds with 1028; ALICE→al hits the
    // duplicate-key check; bob→admin names an existing account (0x1C00); ghost→ghost and
    // ghost→ghost2 name no stored account (0x1D00); a null record is skipped without a message;
    // new BOB clashes with bob (0x1C00); an empty name is rejected (0x1A00); bob→bob rewrites bob;
    // ""→ghost3 names nothing (0x1D00).
    const char *oldNames[] = {"alice", nullptr, "ALICE", "bob", "ghost", "ghost", nullptr, nullptr, nullptr, "bob", ""};
    PVAKOUSER users[] = {alicia.get(), carol.get(),  al.get(), bobAdmin.get(), ghost.get(), ghost2.get(),
                         nullptr,      bigBob.get(), &empty,   bob.get(),      ghost3.get()};
    // The batch returns 0 although most entries fail: each failure is logged and the entries that
    // succeed are written.
    ASSERT_EQ(UserSetBatch(oldNames, users, 11), 0);

    ExpectMessages({
        "user_set:{L} Duplicated key:[ALICE]",
        "user_set:{L} UserSetUpdate() failed. vakoerr=0x{*}",
        "user_set:{L} pUser->szName[admin] is EXIST.",
        "user_set:{L} UserSetUpdate() failed. vakoerr=0x1C00",
        "user_set:{L} szOldName=[ghost] is NOT EXIST.",
        "user_set:{L} UserSetUpdate() failed. vakoerr=0x1D00",
        "user_set:{L} szOldName=[ghost] is NOT EXIST.",
        "user_set:{L} UserSetUpdate() failed. vakoerr=0x1D00",
        "user_set:{L} pUser->szName[BOB] is EXIST.",
        "user_set:{L} UserSetNew() failed. vakoerr=0x1C00",
        "user_set:{L} pUser->szName[] is BAD.",
        "user_set:{L} UserSetNew() failed. vakoerr=0x1A00",
        // An empty old name names no account.
        "user_set:{L} szOldName=[] is NOT EXIST.",
        "user_set:{L} UserSetUpdate() failed. vakoerr=0x1D00",
    });
    AccountFiles f = AliceRenamed();
    // bob is written again as given.
    f.passwd += "Carol:x:1028:100:::\n";
    // bob appears in vakouser.conf and gets a fresh shadow and smbpasswd stamp only because he was
    // written again by the bob→bob entry.
    f.vakouserConf = Replace(f.vakouserConf, "\\$1027\\$", "$$1028$$") + "bob:0:\nCarol:0:\n";
    f.shadow = Replace(f.shadow, "\nbob:.*\n", "\nbob:$$1$$Bb$$5lG8yGdLMGwHzHpyKyQ7B.:{*}:99999:7:::\n") +
               "Carol:$1${*}:{*}:0:99999:7:::\n";
    f.smbpasswd = Replace(f.smbpasswd, "\nbob:(.*):LCT-5F5E1000:", "\nbob:$1:LCT-{*}:") + "Carol:1028:{*}:LCT-{*}:\n";
    ExpectAccounts(f);
    EXPECT_EQ(carol->uid, 1028);
    EXPECT_EQ(vakotest::ReadGroupFiles().group, Replace(groupdb::Fixture().group, "alice,bob", "alicia,bob"));
    EXPECT_EQ(ReadFile(kFtpChroot), "carol\nalicia\n");
    // bob saved under his own name is no rename: his home stays.
    EXPECT_EQ(ReadFile(Home("bob") + "/notes"), "bob's\n");
    EXPECT_TRUE(vakotest::IsDirectory(Home("Carol")));
    // One signal for the whole batch, not one for each entry.
    EXPECT_EQ(scemd.Signals(), (std::vector<int>{47}));
}

TEST(UserSetBatch, AnAccountThatCannotBeStoredWholeStaysAsItWas)
{
    WriteAppliance();
    // alice renamed with a new password that cannot be hashed; bob saved as he is.
    UserPtr alicia = Stored("alice", "alicia"), bob = Stored("bob", "bob");
    std::string password = "new password";
    alicia->szPasswd = password.data();
    const char *oldNames[] = {"alice", "bob"};
    PVAKOUSER users[] = {alicia.get(), bob.get()};
    // The crypt hook is set to fail only around the batch and reset before any EXPECT, so a failed
    // check cannot leave the next test hashing nothing.
    vakotest::gCryptFails = true;
    vakotest::gCryptResult = nullptr;
    int r = UserSetBatch(oldNames, users, 2);
    vakotest::gCryptFails = false;
    EXPECT_EQ(r, 0);
    // Only alice's entry fails; bob's still goes through, so the batch returns 0.
    ExpectMessages({"user_set:{L} UserSetUpdate() failed. vakoerr=0x{*}"});

    // alice as she was in every account file, bob written again as given.
    AccountFiles f = userdb::Fixture();
    f.vakouserConf += "bob:0:\n";
    f.shadow = Replace(f.shadow, "\nbob:.*\n", "\nbob:$$1$$Bb$$5lG8yGdLMGwHzHpyKyQ7B.:{*}:99999:7:::\n");
    f.smbpasswd = Replace(f.smbpasswd, "\nbob:(.*):LCT-5F5E1000:", "\nbob:$1:LCT-{*}:");
    ExpectAccounts(f);
    // The rename that did not happen reaches no group, share, list or folder.
    EXPECT_EQ(vakotest::ReadGroupFiles(), groupdb::Fixture());
    EXPECT_EQ(ReadFile(vakotest::kSmbConf), sharedb::Fixture());
    EXPECT_EQ(ReadFile(kFtpChroot), "alice\ncarol\n");
    EXPECT_EQ(ReadFile(Home("alice") + "/notes"), "alice's\n");
    EXPECT_FALSE(FileExists(Home("alicia")));
}

TEST(UserSetBatch, NothingToDoOrNothingDone)
{
    WriteAppliance();
    {
        vakotest::ScemdStandIn scemd;
        const char *oldNames[] = {nullptr};
        PVAKOUSER users[] = {nullptr};
        // n = 0 opens nothing, and the daemon still hears of it.
        EXPECT_EQ(UserSetBatch(oldNames, users, 0), 0);
        EXPECT_FALSE(FileExists(vakotest::kUserDbName));
        SLIBErrorSet(0);
        // A null oldNames array and a negative count are both rejected with 0x0D00 and a return of
        // -1.
        EXPECT_EQ(UserSetBatch(nullptr, users, 1), -1);
        EXPECT_EQ(SLIBErrorGet(), 0x0D00);
        EXPECT_EQ(UserSetBatch(oldNames, users, -1), -1);
        EXPECT_EQ(SLIBErrorGet(), 0x0D00);
        // Entries that all fail: the files are not rewritten.
        SLIBErrorSet(0);
        // A batch whose only entry is a null record fails as a whole with 0x0D00, unlike a batch
        // where one entry succeeds.
        EXPECT_EQ(UserSetBatch(oldNames, users, 1), -1);
        EXPECT_EQ(SLIBErrorGet(), 0x0D00);
        UserPtr admin = NewUser("admin", "pw");
        EXPECT_EQ(VAKOUserSet(nullptr, admin.get()), -1);
        EXPECT_EQ(SLIBErrorGet(), 0x1C00);
        // Five signals for the five calls above, the rejected ones included.
        EXPECT_EQ(scemd.Signals(), (std::vector<int>{47, 47, 47, 47, 47}));
    }
    EXPECT_EQ(vakotest::ReadAccountFiles(), userdb::Fixture());
    struct stat st;
    ASSERT_EQ(stat(vakotest::kPasswdFile, &st), 0);
    // The passwd file's mtime still equals the fixture's, so none of the failed calls rewrote it.
    EXPECT_EQ(st.st_mtime, vakotest::kAccountsMtime);
    // No record at all: nothing is done, not even the signal.
    vakotest::ScemdStandIn scemd;
    SLIBErrorSet(0);
    // Only a null record, with no batch, returns before any signal is sent.
    EXPECT_EQ(VAKOUserSet("alice", nullptr), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x0D00);
    EXPECT_TRUE(scemd.Signals().empty());
}

TEST(UserSetBatch, FailuresBeforeAnyEntry)
{
    WriteAppliance();
    UserPtr carol = NewUser("carol", "pw");
    {
        vakotest::ScemdStandIn scemd;
        // While another process holds lock 0x16 the set fails with 0x0400, yet still sends the
        // signal.
        vakotest::OtherLockHolder holder(0x16);
        SLIBErrorSet(0);
        EXPECT_EQ(VAKOUserSet(nullptr, carol.get()), -1);
        EXPECT_EQ(SLIBErrorGet(), 0x0400);
        EXPECT_EQ(scemd.Signals(), (std::vector<int>{47}));
    }
    // The account files cannot be read: the database does not open.
    vakotest::RemoveFile(vakotest::kPasswdFile);
    // A directory at the passwd path makes reading the account files fail, which the set reports
    // as 0x0900.
    vakotest::MakeDirs(vakotest::kPasswdFile);
    SLIBErrorSet(0);
    EXPECT_EQ(VAKOUserSet(nullptr, carol.get()), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x0900);
    // Even the failed open leaves lock 0x76 free for another process.
    EXPECT_TRUE(vakotest::OtherProcessCanLock(0x76));
}

TEST(UserSet, AFailedFtpChrootStepFailsTheSetAfterTheFilesAreWritten)
{
    WriteAppliance();
    vakotest::RemoveFile(kFtpChroot);
    // A directory at the chroot list's path, with something inside it, makes the list step fail.
    vakotest::MakeDirs(std::string(kFtpChroot) + "/sub");
    UserPtr alicia = Stored("alice", "alicia");
    // The set returns -1 only after the account files and the home folder have already been
    // renamed, as the next lines check.
    EXPECT_EQ(VAKOUserSet("alice", alicia.get()), -1);
    ExpectAccounts(AliceRenamed());
    EXPECT_FALSE(FileExists(Home("alice")));
    ExpectMessages({"user_set:{L} VAKOFTPEnumChrootUser failed!! vakoerr=0x{*}"});
}

// The value of a network-backup account's secrets line for password pw.
std::string Secret(const char *pw)
{
    // The buffer's full 769 bytes are base64-encoded, trailing bytes included, so the expected
    // value depends on the whole buffer and not only on the string in it.
    char cipher[769];
    EXPECT_EQ(VAKOStrCrypt(pw, cipher, sizeof cipher), 0);
    // The expected line is the crypt hash with salt "rydn", a "|", then the encoded cipher text.
    return std::string(crypt(pw, "rydn")) + "|" + SzBase64EncodeOneLine(cipher, sizeof cipher);
}

TEST(UserSet, NetworkBackupAccountsKeepTheirGroupAndSecret)
{
    WriteAppliance();
    // Home folders off, so no home step runs alongside the backup steps.
    WriteFile(vakotest::kInfoFile, "userHomeEnable=\"no\"\n");
    const std::string conf = "uid = root\nauth users = root\nsecrets file = /etc/rsyncd.secrets\n";
    WriteFile(kRsyncdConf, conf);
    WriteFile(kRsyncdSecrets, "root:ADMINSECRET\n", 0640);
    const std::string smmsp = "smmsp:x:25:admin\n";

    // A new "rsync" account joins the mail group and gets its secret.
    UserPtr rsync = NewUser("rsync", "pw");
    // A new account named rsync is expected to join the smmsp group, be added to auth users with
    // its secret, and make the rsyncd script stop and start.
    ASSERT_EQ(VAKOUserSet(nullptr, rsync.get()), 0);
    EXPECT_EQ(vakotest::ReadGroupFiles().group, Replace(groupdb::Fixture().group, smmsp, "smmsp:x:25:admin,rsync\n"));
    EXPECT_EQ(ReadFile(kRsyncdConf), Replace(conf, "auth users = root", "auth users = root,rsync"));
    const std::string rsyncLine = "rsync:" + Secret("pw") + "\n";
    EXPECT_EQ(ReadFile(kRsyncdSecrets), "root:ADMINSECRET\n" + rsyncLine);
    EXPECT_EQ(Calls(), "S84rsyncd.sh stop\nS84rsyncd.sh start\n");

    // admin renamed in its case only, its password kept: its secret is the
    // one stored for "root", and moves to the new name.
    vakotest::RemoveFile(vakotest::kStandinCalls);
    // admin's configuration lines are under the name root; the case-only rename replaces root with
    // ADMIN in auth users, in the secrets file and in smmsp.
    UserPtr admin = Stored("admin", "ADMIN");
    ASSERT_EQ(VAKOUserSet("admin", admin.get()), 0);
    EXPECT_EQ(vakotest::ReadGroupFiles().group, Replace(groupdb::Fixture().group, smmsp, "smmsp:x:25:ADMIN,rsync\n"));
    EXPECT_EQ(ReadFile(kRsyncdConf), Replace(conf, "auth users = root", "auth users = ADMIN,rsync"));
    EXPECT_EQ(ReadFile(kRsyncdSecrets), "ADMIN:ADMINSECRET\n" + rsyncLine);
    EXPECT_EQ(Calls(), "S84rsyncd.sh stop\nS84rsyncd.sh start\n");

    // rsync renamed to an ordinary name leaves both.
    vakotest::RemoveFile(vakotest::kStandinCalls);
    // Renaming rsync to an ordinary name removes it from the group, auth users and the secrets
    // file, and restarts the script once more.
    UserPtr backup = Stored("rsync", "backup");
    ASSERT_EQ(VAKOUserSet("rsync", backup.get()), 0);
    // Not kept in the group under its new name by the rename of the members.
    EXPECT_EQ(vakotest::ReadGroupFiles().group, Replace(groupdb::Fixture().group, smmsp, "smmsp:x:25:ADMIN\n"));
    EXPECT_EQ(ReadFile(kRsyncdConf), Replace(conf, "auth users = root", "auth users = ADMIN"));
    EXPECT_EQ(ReadFile(kRsyncdSecrets), "ADMIN:ADMINSECRET\n");
    EXPECT_EQ(Calls(), "S84rsyncd.sh stop\nS84rsyncd.sh start\n");
    EXPECT_EQ(Messages(), std::vector<std::string>{});
}

TEST(UserSet, ANetworkBackupAccountWithoutItsSecretStillLeaves)
{
    WriteAppliance();
    WriteFile(vakotest::kInfoFile, "userHomeEnable=\"no\"\n");
    WriteFile(kRsyncdConf, "uid = root\nauth users = root\nsecrets file = /etc/rsyncd.secrets\n");
    WriteFile(kRsyncdSecrets, "root:ADMINSECRET\n", 0640);
    UserPtr rsync = NewUser("rsync", "pw");
    ASSERT_EQ(VAKOUserSet(nullptr, rsync.get()), 0);
    // The secrets file is rewritten without rsync's line, so the lookup of its secret has nothing
    // to find.
    WriteFile(kRsyncdSecrets, "root:ADMINSECRET\n", 0640);
    vakotest::SyslogClear();

    // Its stored password: the secret is looked up although leaving needs none.
    UserPtr backup = Stored("rsync", "backup");
    // The rename still succeeds and rsync still leaves smmsp; the failed lookup is only logged.
    ASSERT_EQ(VAKOUserSet("rsync", backup.get()), 0);
    EXPECT_EQ(vakotest::ReadGroupFiles().group, groupdb::Fixture().group);
    ExpectMessages({"user_set:{L} VAKONetBackupGetServerPasswd() failed!! szOldName=[rsync], vakoerr=[0x{*}]"});
}

TEST(UserSet, TheGuestAccountSwitchesTheAfpGuestLogin)
{
    struct Case {
        const char *what;
        const char *before; // NULL: no configuration
        const char *password;
        const char *after;
        std::vector<std::string> messages;
        // Compared through the inode: a replaced file is a new inode put in place under the old
        // name.
        bool replaced; // false: the file stays the very one it was
    } cases[] = {
        {"empty password", kAfpdNoGuest.c_str(), "", kAfpdGuest.c_str(), {}, true},
        {"no password given", kAfpdNoGuest.c_str(), nullptr, kAfpdGuest.c_str(), {}, true},
        {"a password", kAfpdGuest.c_str(), "pw", kAfpdNoGuest.c_str(), {}, true},
        // cp's copy is never synced: one that changed nothing is not put in place.
        {"as wanted already", kAfpdGuest.c_str(), "", kAfpdGuest.c_str(), {}, false},
        {"no uam list", "- -tcp -noddp uams_guest.so\n", "pw", "- -tcp -noddp uams_guest.so\n", {}, false},
        {"no configuration", nullptr, "pw", nullptr, {"user_set:{L} /usr/vako/etc/afpd.conf not found!"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WriteAppliance();
        if (c.before)
            WriteFile(kAfpdConf, c.before, 0640);
        else
            vakotest::RemoveFile(kAfpdConf);
        struct stat before = {};
        if (c.before) {
            ASSERT_EQ(stat(kAfpdConf, &before), 0);
        }
        UserPtr guest = Stored("guest", "guest");
        guest->szPasswd = const_cast<char *>(c.password);
        // Watching the directory lets WrittenSinceSync say whether the directory entry was synced
        // after the set wrote to it.
        vakotest::WatchDirs({"/usr/vako/etc"});
        EXPECT_EQ(VAKOUserSet("guest", guest.get()), 0);
        vakotest::WatchDirs({});
        if (c.after) {
            EXPECT_EQ(ReadFile(kAfpdConf), c.after);
            EXPECT_EQ(vakotest::FileMode(kAfpdConf), 0640u);
            struct stat after = {};
            ASSERT_EQ(stat(kAfpdConf, &after), 0);
            // Equal inodes when nothing had to change prove the unchanged copy was discarded, not
            // put in place.
            EXPECT_EQ(after.st_ino != before.st_ino, c.replaced);
            // A switch told done survives a power cut: the new name too.
            struct stat dir = {};
            ASSERT_EQ(stat("/usr/vako/etc", &dir), 0);
            // The directory itself must be synced, or the new name could be lost after a power
            // cut.
            EXPECT_FALSE(vakotest::WrittenSinceSync(dir.st_dev, dir.st_ino));
        } else {
            EXPECT_FALSE(FileExists(kAfpdConf));
        }
        // The temporary copy is removed in every case, the failed ones included.
        EXPECT_FALSE(FileExists(kAfpdConfTmp));
        ExpectMessages(c.messages);
    }
    // Only the account named exactly "guest".
    WriteAppliance();
    WriteFile(kAfpdConf, kAfpdNoGuest);
    // Guest2 with an empty password must not switch the AFP guest login; only the name guest does.
    UserPtr other = NewUser("Guest2", "");
    ASSERT_EQ(VAKOUserSet(nullptr, other.get()), 0);
    EXPECT_EQ(ReadFile(kAfpdConf), kAfpdNoGuest);
}

TEST(UserSet, AnAfpGuestSwitchWhoseNameIsNotOnTheDiskIsAFailure)
{
    // The last sync of the switch is that of the new name: failed, the step
    // says so (and the user's change goes on).
    int syncs = 0;
    // false runs first: that pass counts the fsync calls so the failing pass can make the call
    // with that count fail.
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "the last sync fails" : "clean");
        WriteAppliance();
        WriteFile(kAfpdConf, kAfpdNoGuest, 0640);
        UserPtr guest = Stored("guest", "guest");
        guest->szPasswd = const_cast<char *>("");
        vakotest::WatchDirs({"/usr/vako/etc"});
        if (fail)
            vakotest::FailWatched(vakotest::Watched::kFsync, syncs);
        // The set still returns 0: the switch's failure is only logged, with 0x0B00.
        EXPECT_EQ(VAKOUserSet("guest", guest.get()), 0);
        if (!fail)
            syncs = vakotest::WatchedCalls(vakotest::Watched::kFsync);
        const bool names = vakotest::FailedDirectorySync();
        vakotest::WatchDirs({});
        EXPECT_EQ(ReadFile(kAfpdConf), kAfpdGuest);
        EXPECT_FALSE(FileExists(kAfpdConfTmp));
        if (fail) {
            EXPECT_TRUE(names);
            ExpectMessages({"user_set:{L} SDKISetGuestAfpd failed. vakoerr=0x0B00"});
        } else {
            ExpectMessages({});
        }
    }
}

TEST(UserSet, AnUnfinishedCopyOfTheAfpConfigurationIsNotPutInPlace)
{
    // Room for the configuration and the other files here, not for a second copy.
    ASSERT_EQ(mount("tmpfs", "/usr/vako/etc", "tmpfs", 0, "size=64k"), 0);
    WriteAppliance();
    const std::string conf = kAfpdNoGuest + std::string(40000, '#') + "\n";
    WriteFile(kAfpdConf, conf);
    UserPtr guest = Stored("guest", "guest");
    guest->szPasswd = const_cast<char *>("");
    EXPECT_EQ(VAKOUserSet("guest", guest.get()), 0);
    // The original file is left as it was, the partial copy is deleted, and the set still returns
    // 0.
    EXPECT_EQ(ReadFile(kAfpdConf), conf);
    EXPECT_FALSE(FileExists(kAfpdConfTmp));
    ExpectMessages({
        "user_set:{L} /bin/cp -Rf /usr/vako/etc/afpd.conf /usr/vako/etc/afpd.conf.tmp failed!",
        "user_set:{L} SDKISetGuestAfpd failed. vakoerr=0x2A00",
    });
}

TEST(UserSet, HomeFoldersOnlyWhenEnabled)
{
    WriteAppliance();
    WriteFile(vakotest::kInfoFile, "userHomeEnable=\"no\"\n");
    UserPtr carol = NewUser("carol", "pw");
    // With home folders off neither the new account gets a folder nor does the rename move
    // alice's.
    ASSERT_EQ(VAKOUserSet(nullptr, carol.get()), 0);
    UserPtr alicia = Stored("alice", "alicia");
    ASSERT_EQ(VAKOUserSet("alice", alicia.get()), 0);
    EXPECT_EQ(vakotest::ListDir(vakotest::kUserHomes), (std::vector<std::string>{"alice", "bob"}));
}

TEST(UserSet, AHomeFolderIsNeverMovedOntoAnother)
{
    WriteAppliance();
    // A folder already exists under the new name, with contents of its own.
    WriteFile(Home("robert") + "/notes", "robert's\n");
    UserPtr robert = Stored("bob", "robert");
    ASSERT_EQ(VAKOUserSet("bob", robert.get()), 0);
    // The account is renamed anyway; only the home move is skipped and logged.
    EXPECT_EQ(vakotest::ReadAccountFiles().passwd.find("\nbob:"), std::string::npos);
    EXPECT_EQ(vakotest::ListDir(Home("robert")), (std::vector<std::string>{"notes"}));
    EXPECT_EQ(ReadFile(Home("robert") + "/notes"), "robert's\n");
    EXPECT_EQ(ReadFile(Home("bob") + "/notes"), "bob's\n");
    ExpectMessages({"user_set:{L} /var/services/homes/robert exists already, /var/services/homes/bob not moved."});
}

TEST(UserSet, AMissingHomeFolderIsLoggedAsTheFailedMove)
{
    WriteAppliance();
    vakotest::RemoveFile(Home("bob") + "/notes");
    ASSERT_EQ(rmdir(Home("bob").c_str()), 0);
    UserPtr robert = Stored("bob", "robert");
    // The account is renamed and the set succeeds; the failed mv is only logged.
    ASSERT_EQ(VAKOUserSet("bob", robert.get()), 0);
    EXPECT_FALSE(FileExists(Home("robert")));
    ExpectMessages({"user_set:{L} cmd failed:mv '/var/services/homes/bob' '/var/services/homes/robert' > /dev/null "
                    "2>&1."});
}

TEST(UserSet, AnOldNameFromThePasswordFileNeverReachesAShell)
{
    // The shell would run in the directory the process is in.
    ASSERT_EQ(chdir("/tmp"), 0);
    // The quote and semicolon would end a quoted shell word and start a second command if the name
    // were pasted into a command line.
    const std::string name = "x';touch pwned;'";
    AccountFiles files = userdb::Fixture();
    vakotest::AccountLines lines = vakotest::MadeUpAccount(name, 1030);
    files.passwd += lines.passwd + "\n";
    files.shadow += lines.shadow + "\n";
    files.smbpasswd += lines.smb + "\n";
    WriteAppliance();
    // The odd account is written straight into the account files, next to the fixture's, with uid
    // 1030.
    vakotest::WriteAccountFiles(files);
    WriteFile(Home(name) + "/notes", "odd\n");
    UserPtr safe = Stored(name.c_str(), "safe");
    ASSERT_EQ(VAKOUserSet(name.c_str(), safe.get()), 0);
    EXPECT_FALSE(FileExists("/tmp/pwned"));
    // The home is still moved to the new name, so the rename itself went through.
    EXPECT_FALSE(FileExists(Home(name)));
    EXPECT_EQ(ReadFile(Home("safe") + "/notes"), "odd\n");
}

TEST(UserSet, DotNamesGetNoHomeFolder)
{
    WriteAppliance();
    struct stat before;
    // Home(".") is the homes folder itself and Home("..") is /var/services, so giving either one
    // to a new account would change the ownership of those folders, which the loop below compares.
    ASSERT_EQ(stat("/var/services", &before), 0);
    for (const char *name : {".", ".."}) {
        SCOPED_TRACE(name);
        UserPtr dot = NewUser(name, "pw");
        ASSERT_EQ(VAKOUserSet(nullptr, dot.get()), 0);
    }
    for (const char *dir : {"/var/services", "/var/services/homes"}) {
        SCOPED_TRACE(dir);
        EXPECT_EQ(vakotest::FileUid(dir), before.st_uid);
        EXPECT_EQ(vakotest::FileGid(dir), before.st_gid);
    }
    // Each dot name is logged once and the accounts are still created.
    ExpectMessages({"user_set:{L} no home folder for [.].", "user_set:{L} no home folder for [..]."});
}

TEST(UserSet, AHomeFolderThatCannotBeMadeEndsTheHomeStep)
{
    WriteAppliance();
    vakotest::RemoveFile(Home("alice") + "/notes");
    vakotest::RemoveFile(Home("bob") + "/notes");
    ASSERT_EQ(rmdir(Home("alice").c_str()), 0);
    ASSERT_EQ(rmdir(Home("bob").c_str()), 0);
    // With the homes folder gone, making carol's folder fails with ENOENT (errno 2).
    ASSERT_EQ(rmdir(vakotest::kUserHomes), 0);
    UserPtr carol = NewUser("carol", "pw"), dave = NewUser("dave", "pw");
    const char *oldNames[] = {nullptr, nullptr};
    PVAKOUSER users[] = {carol.get(), dave.get()};
    ASSERT_EQ(UserSetBatch(oldNames, users, 2), 0);
    // A single message for two accounts: after the first mkdir fails the home step ends and dave
    // is not tried, while the batch still returns 0.
    ExpectMessages({"user_set:{L} mkdir user home folder failed. errno:2, message:No such file or directory"});
}

// Runs fn as the first process (pid 1) of a new PID namespace, where a
// signal to pid 1 reaches it only through a handler it set: its exit status.
int RunAsPidOne(int (*fn)())
{
    // 101 and 102 mean the namespace or the inner fork failed; any other value is fn's exit
    // status, which WaitChild returns.
    return vakotest::WaitChild(vakotest::ForkChild([fn] {
        if (unshare(CLONE_NEWPID) != 0)
            return 101;
        pid_t init = fork();
        if (init == 0)
            _exit(fn());
        return init > 0 ? vakotest::WaitChild(init) : 102;
    }));
}

// Set only by the handler installed in the pid-1 process, so a nonzero value means a signal
// reached it.
volatile sig_atomic_t gSignalled = 0;

TEST(UserSet, SignalsTheDaemonAndTheSchedulerButNeverPidOne)
{
    struct Case {
        const char *supportDownload; // NULL: no key
        int schedulerStatus;         // the scheduler's end
    } cases[] = {{"yes", 128 + SIGUSR1}, {"YES", 128 + SIGUSR1}, {"no", 128 + SIGTERM}, {nullptr, 128 + SIGTERM}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.supportDownload ? c.supportDownload : "no key");
        WriteAppliance();
        WriteFile(vakotest::kInfoDefaultsFile,
                  c.supportDownload ? std::string("support_download=\"") + c.supportDownload + "\"\n" : "");
        // The scheduler child only waits in pause(), so the first signal that is not ignored ends
        // it.
        pid_t scheduler = vakotest::ForkChild([] {
            for (;;)
                pause();
            return 0;
        });
        WriteFile(kSchedulerPid, std::to_string(scheduler) + "\n");
        vakotest::ScemdStandIn scemd;
        UserPtr alicia = Stored("alice", "alicia");
        EXPECT_EQ(VAKOUserSet("alice", alicia.get()), 0);
        // Sent after the set, so a scheduler that was not signalled ends with SIGTERM's status.
        kill(scheduler, SIGTERM);
        EXPECT_EQ(vakotest::WaitChild(scheduler), c.schedulerStatus);
        EXPECT_EQ(scemd.Signals(), (std::vector<int>{47}));
    }

    WriteAppliance();
    WriteFile(vakotest::kInfoDefaultsFile, "support_download=\"yes\"\n");
    // Both pid files name pid 1, which in the new namespace is the test process itself.
    WriteFile(kSchedulerPid, "1\n");
    WriteFile(vakotest::kScemdPid, "1\n");
    int status = RunAsPidOne([] {
        struct sigaction sa = {};
        sa.sa_handler = [](int) { gSignalled = 1; };
        if (sigaction(SIGUSR1, &sa, nullptr) != 0 || sigaction(47, &sa, nullptr) != 0)
            return 103;
        PVAKOUSER u = nullptr;
        if (VAKOUserGet("alice", &u) != 0)
            return 104;
        int r = VAKOUserSet("alice", u);
        VAKOUserFree(u);
        // 103 to 105 mark setup or set failures; 106 means a signal reached pid 1, which must not
        // happen.
        return r != 0 ? 105 : gSignalled ? 106 : 0;
    });
    EXPECT_EQ(status, 0);
}

} // namespace
