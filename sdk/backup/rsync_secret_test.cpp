/*
 * Exercises the backup-account functions against files at fixed paths: each test writes
 * /etc/rsyncd.conf and the secrets file, calls VAKONetBackupSetServerPasswd,
 * VAKONetBackupGetServerPasswd, VAKONetBkpCryptPass, VAKONetBkpIsReservedName or
 * NetBackupDelSecret, and compares the files, the recorded script calls and the syslog with what
 * the code writes. The fixture's tests record the stop-start pause instead of sleeping it, so the
 * delay is checked as a number. RsyncService starts a real rsync daemon on loopback over the
 * written files, so the last change tests show that the service itself lets each account in or
 * refuses it.
 */
#include "vako/rsync_secret.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vakotest/logs.h"
#include "vakotest/cryptfault.h"
#include "vakotest/sleeps.h"
#include "vakotest/testkit.h"

using vakotest::FileExists;
using vakotest::ReadFile;
using vakotest::WriteFile;

namespace {

// The files the code under test reads and writes; the tests expect SZF_RSYNCD_CONF and
// SZF_RSYNCD_SECRETS to name these paths.
constexpr char kConf[] = "/etc/rsyncd.conf";
constexpr char kSecrets[] = "/etc/rsyncd.secrets";
// Each run of the service script is expected to add one line here, as kStopAndStart shows for a
// full change: one stop, then one start.
constexpr char kCalls[] = "/.sandbox/calls";
constexpr char kStopAndStart[] = "S84rsyncd.sh stop\nS84rsyncd.sh start\n";
// The line VAKONetBackupSetServerPasswd appends to the configuration when no such line is found,
// so every successful change expects it at the end or already present.
constexpr char kSecretsLine[] = "secrets file = /etc/rsyncd.secrets\n";
constexpr char kConfHead[] = "uid = root\nlock file = /var/run/rsyncd.lock\n";

// Empty when no script ran at all, which the refusal tests compare against.
std::string Calls() { return FileExists(kCalls) ? ReadFile(kCalls) : ""; }

// The stored value of user, or "<-1>".
std::string Get(const char *user, int cbOut = 3074)
{
    // Prefilled with 'Z' so that only the NUL the call writes ends the string: a value stored
    // without its terminator would show as trailing Z's.
    std::string out(static_cast<size_t>(cbOut), 'Z');
    if (VAKONetBackupGetServerPasswd(user, out.data(), cbOut) != 0)
        return "<-1>";
    // c_str stops at the first NUL, dropping the rest of the buffer.
    return out.c_str();
}

// The mode, owner and group the code gives the secrets file after each successful write; files set
// up at 0600 show that the change, not the setup, made them 0640.
void ExpectSecretsProtected()
{
    EXPECT_EQ(vakotest::FileMode(kSecrets), 0640u);
    EXPECT_EQ(vakotest::FileUid(kSecrets), 0u);
    EXPECT_EQ(vakotest::FileGid(kSecrets), 25u);
}

// The pause between stopping and starting the service is noted, not slept.
class NetBackupSetServerPasswd : public testing::Test {
protected:
    vakotest::SleepLog pauses_{vakotest::Pauses::Skipped};
};

// ---- Changing accounts ----

TEST_F(NetBackupSetServerPasswd, AddAdminWritesRootWithTheServiceStopped)
{
    WriteFile(kConf, std::string(kConfHead) + "auth users = rsync\n");
    // AuthName maps "admin" to "root" before either file is touched, so both files gain root.
    WriteFile(kSecrets, "rsync:R\n", 0600);
    ASSERT_EQ(VAKONetBackupSetServerPasswd(nullptr, "admin", "V", NETBKP_PASSWD_ADD), 0);
    // The name joins the end of the list and, as the configuration had no "secrets file" line,
    // that line is appended after it.
    EXPECT_EQ(ReadFile(kConf), std::string(kConfHead) + "auth users = rsync,root\n" + kSecretsLine);
    EXPECT_EQ(ReadFile(kSecrets), "rsync:R\nroot:V\n");
    ExpectSecretsProtected();
    EXPECT_EQ(Calls(), kStopAndStart);
    // Two seconds between them.
    EXPECT_EQ(pauses_.Micros(), std::vector<int64_t>{2000000});
    // Stopped before the first change, started after the last.
    EXPECT_EQ(ReadFile("/.sandbox/rsyncd.secrets.at-stop"), "rsync:R\n");
    // Copies of the files as they stood when the script ran: the configuration still unchanged at
    // stop shows the stop came before the first change.
    EXPECT_EQ(ReadFile("/.sandbox/rsyncd.conf.at-stop"), std::string(kConfHead) + "auth users = rsync\n");
    EXPECT_EQ(ReadFile("/.sandbox/rsyncd.secrets.at-start"), "rsync:R\nroot:V\n");
    // Reading admin also goes through AuthName, so both names return root's value.
    EXPECT_EQ(Get("admin"), "V");
    EXPECT_EQ(Get("root"), "V");
}

TEST_F(NetBackupSetServerPasswd, ChangeRsyncIntoAdmin)
{
    WriteFile(kConf, std::string("auth users = rsync,other\n") + kSecretsLine);
    WriteFile(kSecrets, "other:O\nrsync:R\nrsync2:X\n");
    // MODIFY renames in place: SLIBSzListSet puts root at rsync's index, keeping the order, and
    // the key "rsync:" leaves the "rsync2:X" line alone.
    ASSERT_EQ(VAKONetBackupSetServerPasswd("rsync", "admin", "V2", NETBKP_PASSWD_MODIFY), 0);
    EXPECT_EQ(ReadFile(kConf), std::string("auth users = root,other\n") + kSecretsLine);
    EXPECT_EQ(ReadFile(kSecrets), "other:O\nroot:V2\nrsync2:X\n");
    ExpectSecretsProtected();
    EXPECT_EQ(Calls(), kStopAndStart);
}

TEST_F(NetBackupSetServerPasswd, ChangeOfAnUnlistedNameAddsIt)
{
    WriteFile(kConf, "auth users = other\n");
    WriteFile(kSecrets, "other:O\n");
    // The old name is absent from the list, so MODIFY appends the new one; no "rsync:" line exists
    // either, so ReplaceSecret returns 0 and the secret is appended.
    ASSERT_EQ(VAKONetBackupSetServerPasswd("rsync", "rsync", "N", NETBKP_PASSWD_MODIFY), 0);
    EXPECT_EQ(ReadFile(kConf), std::string("auth users = other,rsync\n") + kSecretsLine);
    EXPECT_EQ(ReadFile(kSecrets), "other:O\nrsync:N\n");
}

TEST_F(NetBackupSetServerPasswd, DeleteNames)
{
    struct Case {
        const char *authBefore;
        const char *name;
        const char *authAfter;
    } cases[] = {
        {"auth users = root,rsync", "rsync", "auth users = root"},
        {"auth users = root,RSYNC,rsync", "rsync", "auth users = root,rsync"},
        {"auth users = rsync", "rsync", "auth users ="},
        {"auth users = root", "admin", "auth users ="},
        {"auth users = root", "rsync", "auth users = root"}, // not listed: logged, unchanged
    };
    // Second case: the case-insensitive find removes the first match, "RSYNC", keeping the later
    // "rsync". Third and fourth: an emptied list drops its last character, the blank after '=',
    // leaving "auth users =". Last case: rsync is not listed, so the removal is logged and the
    // unchanged list is written back, while its secrets line still goes.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.authBefore);
        WriteFile(kConf, std::string(c.authBefore) + "\n" + kSecretsLine);
        WriteFile(kSecrets, "root:A\nrsync:B\n");
        vakotest::RemoveFile(kCalls);
        ASSERT_EQ(VAKONetBackupSetServerPasswd(c.name, nullptr, nullptr, NETBKP_PASSWD_DELETE), 0);
        EXPECT_EQ(ReadFile(kConf), std::string(c.authAfter) + "\n" + kSecretsLine);
        // Deleting admin removes root's line through AuthName; deleting rsync removes only its own
        // line.
        EXPECT_EQ(ReadFile(kSecrets), strcmp(c.name, "rsync") == 0 ? "root:A\n" : "rsync:B\n");
        ExpectSecretsProtected();
        EXPECT_EQ(Calls(), kStopAndStart);
    }
    // Logged by the last case only, the one where rsync is not in the list.
    EXPECT_TRUE(vakotest::SyslogMatches("netbkp_set_server_passwd NetBackupSetAuthUser({L}): SzSLIBSzListRemove() "
                                        "failed!! szOldName=rsync"));
}

// The "auth users" line is the first that begins with it, blanks before it
// allowed: found and replaced alike, its indentation kept.  A line that only
// holds the words elsewhere is no such line.
TEST_F(NetBackupSetServerPasswd, AuthUsersLineIsFoundAndReplacedAlike)
{
    const std::string secrets = kSecretsLine;
    struct Case {
        const char *what;
        const char *oldName, *newName;
        int op;
        std::string before, after;
    } cases[] = {
        {"add under blanks", nullptr, "root", NETBKP_PASSWD_ADD, "[backup]\n  auth users = rsync\n" + secrets,
         "[backup]\n  auth users = rsync,root\n" + secrets},
        {"add under a tab", nullptr, "root", NETBKP_PASSWD_ADD, "\tauth users = rsync\n" + secrets,
         "\tauth users = rsync,root\n" + secrets},
        {"change", "rsync", "admin", NETBKP_PASSWD_MODIFY, " \t auth users = rsync,other\n" + secrets,
         " \t auth users = root,other\n" + secrets},
        {"delete", "rsync", nullptr, NETBKP_PASSWD_DELETE, "    auth users = root,rsync\n" + secrets,
         "    auth users = root\n" + secrets},
        {"the words inside another line first", nullptr, "root", NETBKP_PASSWD_ADD,
         "comment = no auth users = here\n  auth users = rsync\n" + secrets,
         "comment = no auth users = here\n  auth users = rsync,root\n" + secrets},
        // None: one is appended at the end.
        {"the words only inside another line", nullptr, "root", NETBKP_PASSWD_ADD,
         "comment = no auth users = here\n" + secrets,
         "comment = no auth users = here\n" + secrets + "auth users = root\n"},
        {"a comment first", nullptr, "root", NETBKP_PASSWD_ADD, "  # auth users = old\n auth users = rsync\n" + secrets,
         "  # auth users = old\n auth users = rsync,root\n" + secrets},
    };
    // The indent before the line, blanks or a tab, is copied into the rebuilt line. "comment = no
    // auth users = here" is a parameter named comment, so ReadConfLine passes it over; with no
    // other line, got is 0 and SLIBFileAddLine appends a fresh line after the secrets line.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(kConf, c.before);
        WriteFile(kSecrets, "rsync:R\n");
        vakotest::SyslogClear();
        EXPECT_EQ(VAKONetBackupSetServerPasswd(c.oldName, c.newName, c.newName ? "V" : nullptr, c.op), 0);
        EXPECT_EQ(ReadFile(kConf), c.after);
        // No error from the auth-users step in any case: each line is found, or added when none
        // exists.
        EXPECT_FALSE(vakotest::SyslogMatches("netbkp_set_server_passwd NetBackupSetAuthUser({*}"));
    }
}

// The line is found in every spelling the rsync service reads it (blanks
// or none around '=', blanks before it and inside its name, any letter
// case; '#' and ';' lines are comments, a line that goes on from a line
// ending in '\' is part of that one) and written back as "auth users = ",
// its blanks before it and its line end kept.  The service reads only the
// last such line of a module: the first takes the names of all of them and
// the others go, none dropped, and the module then has that one line.
TEST_F(NetBackupSetServerPasswd, AuthUsersInEverySpellingTheServiceReads)
{
    const std::string secrets = kSecretsLine;
    struct Case {
        const char *what;
        std::string before, after;
    } cases[] = {
        {"no blanks", "auth users=a,b\n", "auth users = a,b,carl\n"},
        {"letter case and blanks", "  AUTH Users\t=  a ,b  \n", "  auth users = a,b,carl\n"},
        {"blanks inside the name", "\tauthusers = a\n", "\tauth users = a,carl\n"},
        {"names split at blanks", "auth  users = a b\tc\n", "auth users = a,b,c,carl\n"},
        {"a CRLF line", "auth users=a\r\nx = 1\r\n", "auth users = a,carl\r\nx = 1\r\n"},
        {"comments", "# auth users = x\n ;auth users = y\nauth users=a\n",
         "# auth users = x\n ;auth users = y\nauth users = a,carl\n"},
        {"a continued line", "comment = one \\\nauth users = x\nauth users = a\n",
         "comment = one \\\nauth users = x\nauth users = a,carl\n"},
        {"two in one module", "[m]\nauth users = a\npath = /m\nAuth Users = b,a,A\n",
         "[m]\nauth users = a,b,A,carl\npath = /m\n"},
        {"three, carl listed", "[m]\nauth users=carl\nauth users=a\nauth users=b\n[n]\nauth users = z\n",
         "[m]\nauth users = carl,a,b\n[n]\nauth users = z\n"},
        {"one in each module", "[m]\nauth users = a\n[n]\nauth users = b\n",
         "[m]\nauth users = a,carl\n[n]\nauth users = b\n"},
    };
    // For "two in one module" the names read are a, then b, a, A: the second a is a duplicate and
    // dropped, A differs in case and stays, carl goes last and the second line goes. For "three,
    // carl listed" carl is already present, but three lines exist, so the file is still rewritten
    // without carl added twice. The [n] section ends the scan once a line of [m] has been found.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(kConf, c.before + secrets);
        WriteFile(kSecrets, "a:A\n");
        vakotest::SyslogClear();
        // In "a continued line" the first auth users line is read as the rest of the comment
        // parameter, so the line after it is the one rewritten.
        EXPECT_EQ(VAKONetBackupSetServerPasswd(nullptr, "carl", "C", NETBKP_PASSWD_ADD), 0);
        EXPECT_EQ(ReadFile(kConf), c.after + secrets);
        EXPECT_EQ(ReadFile(kSecrets), "a:A\ncarl:C\n");
    }
    // Removed from the module's lines, every one.
    WriteFile(kConf, "[m]\nauth users = a,carl\nauth users = carl\n" + secrets);
    WriteFile(kSecrets, "a:A\ncarl:C\n");
    // Both lines list carl; the rebuilt list comes from their merged names, so removing its one
    // entry clears carl from the module and the second line is dropped.
    EXPECT_EQ(VAKONetBackupSetServerPasswd("carl", nullptr, nullptr, NETBKP_PASSWD_DELETE), 0);
    EXPECT_EQ(ReadFile(kConf), "[m]\nauth users = a\n" + secrets);
}

// A line that goes on in the next cannot be rewritten as one: the change
// stops, the files as they were.
TEST_F(NetBackupSetServerPasswd, AContinuedAuthUsersLineStopsTheChange)
{
    // In the second text the continued line is the module's second "auth users"; the blank after
    // its backslash still counts, as Continued skips trailing blanks. Read returns -1 before
    // anything is written.
    for (const std::string conf : {"auth users = a,\\\n  b\n", "auth users = a\nauth users = b \\ \n c\n"}) {
        SCOPED_TRACE(conf);
        WriteFile(kConf, conf + kSecretsLine);
        WriteFile(kSecrets, "a:A\n");
        vakotest::SyslogClear();
        EXPECT_EQ(VAKONetBackupSetServerPasswd(nullptr, "carl", "C", NETBKP_PASSWD_ADD), -1);
        EXPECT_TRUE(vakotest::SyslogMatches("netbkp_set_server_passwd NetBackupSetAuthUser({L}): SLIBFileGetLine("
                                            "szStrFile=[/etc/rsyncd.conf], szKey=[auth users]) failed"));
        EXPECT_EQ(ReadFile(kConf), conf + kSecretsLine);
        EXPECT_EQ(ReadFile(kSecrets), "a:A\n");
    }
}

TEST_F(NetBackupSetServerPasswd, AddIgnoresLetterCaseOfListedNames)
{
    const std::string conf = std::string("auth users = root,RSYNC\n") + kSecretsLine;
    WriteFile(kConf, conf);
    WriteFile(kSecrets, "root:A\n");
    // RSYNC matches rsync in the case-insensitive find and the module has a single line, so
    // nothing is rewritten and the configuration stays byte for byte; the secrets step still
    // appends rsync's line.
    ASSERT_EQ(VAKONetBackupSetServerPasswd(nullptr, "rsync", "B", NETBKP_PASSWD_ADD), 0);
    EXPECT_EQ(ReadFile(kConf), conf);
    EXPECT_EQ(ReadFile(kSecrets), "root:A\nrsync:B\n");
}

TEST_F(NetBackupSetServerPasswd, EmptiedListGainsOnlyTheNewName)
{
    // An empty value after '=' gives no names, so the rebuilt list holds just root.
    WriteFile(kConf, std::string("auth users =\n") + kSecretsLine);
    WriteFile(kSecrets, "");
    ASSERT_EQ(VAKONetBackupSetServerPasswd(nullptr, "root", "A", NETBKP_PASSWD_ADD), 0);
    EXPECT_EQ(ReadFile(kConf), std::string("auth users = root\n") + kSecretsLine);
    EXPECT_EQ(ReadFile(kSecrets), "root:A\n");
}

TEST_F(NetBackupSetServerPasswd, MissingLinesAreAdded)
{
    WriteFile(kConf, "uid = root"); // no line end either
    // With no auth users line got is 0, so ADD appends one; with no secrets file CreateSecrets
    // writes it.
    ASSERT_EQ(VAKONetBackupSetServerPasswd(nullptr, "root", "A", NETBKP_PASSWD_ADD), 0);
    EXPECT_EQ(ReadFile(kConf), std::string("uid = root\nauth users = root\n") + kSecretsLine);
    EXPECT_EQ(ReadFile(kSecrets), "root:A\n");
    ExpectSecretsProtected();

    // Deleting adds no "auth users" line.
    WriteFile(kConf, "uid = root\n");
    // For DELETE with no auth users line the step returns 0 at once; the secrets line is still
    // appended, and root's secret is removed from the file the first half left.
    ASSERT_EQ(VAKONetBackupSetServerPasswd("root", nullptr, nullptr, NETBKP_PASSWD_DELETE), 0);
    EXPECT_EQ(ReadFile(kConf), std::string("uid = root\n") + kSecretsLine);
    EXPECT_EQ(ReadFile(kSecrets), "");
}

TEST_F(NetBackupSetServerPasswd, ChangeCreatesAMissingSecretsFile)
{
    WriteFile(kConf, std::string("auth users = rsync\n") + kSecretsLine);
    // With umask 0 nothing narrows the create mode, so the 0640 checked below comes from the
    // code's own setting.
    mode_t old = umask(0);
    ASSERT_EQ(VAKONetBackupSetServerPasswd("rsync", "rsync", "S", NETBKP_PASSWD_MODIFY), 0);
    umask(old);
    EXPECT_EQ(ReadFile(kSecrets), "rsync:S\n");
    ExpectSecretsProtected();
}

TEST_F(NetBackupSetServerPasswd, AddReplacesALeftoverLineOfTheName)
{
    WriteFile(kConf, std::string("auth users = root\n") + kSecretsLine);
    WriteFile(kSecrets, "rsync:OLD\nroot:A\n");
    // ADD passes no old name, so ReplaceSecret looks for "rsync:" and overwrites the leftover line
    // in place; an appended second line would never be read, as reads take the first match.
    ASSERT_EQ(VAKONetBackupSetServerPasswd(nullptr, "rsync", "NEW", NETBKP_PASSWD_ADD), 0);
    EXPECT_EQ(ReadFile(kSecrets), "rsync:NEW\nroot:A\n");
    EXPECT_EQ(Get("rsync"), "NEW");
}

TEST_F(NetBackupSetServerPasswd, LongNamesKeepTheirColon)
{
    // other extends name15 by one letter, so a prefix match without the ':' would mix up the two
    // accounts. The final list line is 13 + 16 + 1 + 15 + 1 + 64 = 110 characters, under the limit
    // of 128.
    const std::string name15 = "rsyncrsyncrsync", other = name15 + "X", name64(64, 'n');
    WriteFile(kConf, std::string("auth users = ") + other + "\n" + kSecretsLine);
    WriteFile(kSecrets, other + ":THEIRS\n");
    // Only "rsyncrsyncrsyncX:" is in the file; the character after the name there is 'X', not ':',
    // so the read fails.
    EXPECT_EQ(Get(name15.c_str()), "<-1>");
    ASSERT_EQ(VAKONetBackupSetServerPasswd(name15.c_str(), name15.c_str(), "MINE", NETBKP_PASSWD_MODIFY), 0);
    EXPECT_EQ(ReadFile(kSecrets), other + ":THEIRS\n" + name15 + ":MINE\n");
    ASSERT_EQ(VAKONetBackupSetServerPasswd(nullptr, name64.c_str(), "SIXTY-FOUR", NETBKP_PASSWD_ADD), 0);
    EXPECT_EQ(ReadFile(kSecrets), other + ":THEIRS\n" + name15 + ":MINE\n" + name64 + ":SIXTY-FOUR\n");
    EXPECT_EQ(ReadFile(kConf), "auth users = " + other + "," + name15 + "," + name64 + "\n" + kSecretsLine);
    EXPECT_EQ(Get(name15.c_str()), "MINE");
    EXPECT_EQ(Get(name64.c_str()), "SIXTY-FOUR");
    ASSERT_EQ(VAKONetBackupSetServerPasswd(name15.c_str(), nullptr, nullptr, NETBKP_PASSWD_DELETE), 0);
    EXPECT_EQ(ReadFile(kSecrets), other + ":THEIRS\n" + name64 + ":SIXTY-FOUR\n");
    EXPECT_EQ(Get(other.c_str()), "THEIRS");
}

TEST_F(NetBackupSetServerPasswd, RefusesBadArgumentsBeforeStopping)
{
    const std::string conf = std::string("auth users = root\n") + kSecretsLine, secrets = "root:A\n";
    // longest makes a line of "root:" plus 1018 characters, 1023 in all, exactly
    // RSYNCD_SERVICE_LINE_MAX; tooLong adds one character and SoundArguments refuses the
    // 1024-character line.
    const std::string longest(RSYNCD_SERVICE_LINE_MAX - 5, 'v'), tooLong = longest + "v";
    struct Case {
        const char *oldName;
        const char *newName;
        const char *value;
        int op;
    } cases[] = {
        {nullptr, nullptr, "v", 1},     {nullptr, "rsync", nullptr, 1},
        {nullptr, "rsync", "v", 2},     {"rsync", nullptr, "v", 2},
        {"rsync", "rsync", nullptr, 2}, {nullptr, nullptr, nullptr, 3},
        {nullptr, "rsync", "v", 4},     {nullptr, "rsync", "v", 0},
        {nullptr, "", "v", 1},          {nullptr, "a:b", "v", 1},
        {nullptr, "a,b", "v", 1},       {nullptr, "a b", "v", 1},
        {nullptr, "a\nb", "v", 1},      {nullptr, "#a", "v", 1},
        {nullptr, ";a", "v", 1},        {nullptr, "rsync", "v\nx:y", 1},
        {nullptr, "rsync", "v\r", 1},   {"a:b", "rsync", "v", 2},
        {"a\n", nullptr, nullptr, 3},   {nullptr, "root", tooLong.c_str(), 1},
        {nullptr, "a\tb", "v", 1},      {nullptr, "@rsync", "v", 1},
        {"rsync", "@a", "v", 2},        {"a b", nullptr, nullptr, 3},
    };
    // Each case fails one check of SoundArguments or NameRefused: a missing argument, an op it
    // does not accept, a name with a separator or with a comment or group mark first, a value with
    // a line end, or an overlong secret.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.newName ? c.newName : "NULL") << " op " << c.op);
        WriteFile(kConf, conf);
        WriteFile(kSecrets, secrets);
        vakotest::SyslogClear();
        EXPECT_EQ(VAKONetBackupSetServerPasswd(c.oldName, c.newName, c.value, c.op), -1);
        EXPECT_TRUE(
            vakotest::SyslogMatches("netbkp_set_server_passwd VAKONetBackupSetServerPasswd({L}) : bad parameters"));
        // Refused before RunScript("stop"), so no script call is recorded and both files keep
        // their bytes.
        EXPECT_EQ(Calls(), "");
        EXPECT_EQ(ReadFile(kConf), conf);
        EXPECT_EQ(ReadFile(kSecrets), secrets);
    }
    // The longest line the service reads: "root:" and 1018 characters.
    ASSERT_EQ(VAKONetBackupSetServerPasswd("admin", "admin", longest.c_str(), NETBKP_PASSWD_MODIFY), 0);
    EXPECT_EQ(ReadFile(kSecrets), "root:" + longest + "\n");
    EXPECT_EQ(Get("admin", 4000), longest);
}

// What is refused says why.
TEST_F(NetBackupSetServerPasswd, ARefusalSaysWhy)
{
    WriteFile(kConf, std::string("auth users = root\n") + kSecretsLine);
    WriteFile(kSecrets, "root:A\n");
    vakotest::SyslogClear();
    EXPECT_EQ(VAKONetBackupSetServerPasswd(nullptr, "carl smith", "v", NETBKP_PASSWD_ADD), -1);
    EXPECT_TRUE(vakotest::SyslogMatches(
        "netbkp_set_server_passwd VAKONetBackupSetServerPasswd({L}) : [carl smith] cannot be a backup account: "
        "\"auth users\" would not read it as one name (a blank, ',', ':' or line end in it, or '#', ';' or '@' first)",
        LOG_ERR));
    // A secret of 1022 characters after "rsync:" gives 5 + 1 + 1022 = 1028, over the 1023 the
    // service reads.
    const std::string secret(RSYNCD_SERVICE_LINE_MAX - 1, 's');
    EXPECT_EQ(VAKONetBackupSetServerPasswd(nullptr, "rsync", secret.c_str(), NETBKP_PASSWD_ADD), -1);
    EXPECT_TRUE(vakotest::SyslogMatches("netbkp_set_server_passwd VAKONetBackupSetServerPasswd({L}) : the secret of "
                                        "[rsync] makes a line of 1028 characters, the rsync service reads 1023",
                                        LOG_ERR));
    // Each refusal also logs the general message once, two in all.
    EXPECT_EQ(vakotest::SyslogCount("netbkp_set_server_passwd VAKONetBackupSetServerPasswd({L}) : bad parameters"), 2);
    EXPECT_EQ(Calls(), "");
}

TEST_F(NetBackupSetServerPasswd, ServiceScriptFailuresAreOnlyLogged)
{
    WriteFile(kConf, std::string("auth users = root\n") + kSecretsLine);
    WriteFile(kSecrets, "root:A\n");
    // With the script set to fail, both failures are only logged and the change still completes.
    WriteFile("/.sandbox/S84rsyncd.sh.status", "1\n");
    vakotest::SyslogClear();
    ASSERT_EQ(VAKONetBackupSetServerPasswd("root", "root", "B", NETBKP_PASSWD_MODIFY), 0);
    EXPECT_EQ(ReadFile(kSecrets), "root:B\n");
    EXPECT_EQ(Calls(), kStopAndStart);
    EXPECT_TRUE(vakotest::SyslogMatches("netbkp_set_server_passwd VAKONetBackupSetServerPasswd({L}): failed to stop "
                                        "S84rsyncd.sh."));
    EXPECT_TRUE(vakotest::SyslogMatches("netbkp_set_server_passwd:{L}(VAKONetBackupSetServerPasswd): failed to start "
                                        "S84rsyncd.sh."));
}

TEST_F(NetBackupSetServerPasswd, OverlongAuthUsersLineStopsTheChange)
{
    // 128 characters cannot be read; a change that would pass 127 is refused.
    struct Case {
        std::string names;
        const char *added;
        const char *message;
    } cases[] = {
        {std::string(128 - 13, 'a'), "root",
         "NetBackupSetAuthUser({L}): SLIBFileGetLine(szStrFile=[/etc/rsyncd.conf], szKey=[auth users]) failed"},
        {std::string(127 - 13 - 5, 'a'), "rsync",
         "NetBackupSetAuthUser({L}): SLIBFileSetLine(szFile=[/etc/rsyncd.conf], szKey=[auth users]) failed"},
    };
    // First case: 13 + 115 = 128 characters, too long for Read, which returns -1. Second: 13 + 109
    // = 122 is readable, but ",rsync" would make 128, so the rebuilt line is refused before
    // writing. Both fail after the stop, so no start is recorded.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.added);
        const std::string conf = "auth users = " + c.names + "\n" + kSecretsLine;
        WriteFile(kConf, conf);
        WriteFile(kSecrets, "x:X\n");
        vakotest::RemoveFile(kCalls);
        vakotest::SyslogClear();
        EXPECT_EQ(VAKONetBackupSetServerPasswd(nullptr, c.added, "V", NETBKP_PASSWD_ADD), -1);
        EXPECT_TRUE(vakotest::SyslogMatches(std::string("netbkp_set_server_passwd ") + c.message));
        EXPECT_EQ(ReadFile(kConf), conf);
        EXPECT_EQ(ReadFile(kSecrets), "x:X\n");
        EXPECT_EQ(Calls(), "S84rsyncd.sh stop\n"); // stays stopped
    }
    // One name short of the limit fits: 127 characters.
    WriteFile(kConf, "auth users = " + std::string(127 - 13 - 5, 'a') + "\n");
    // ",root" makes 122 + 5 = 127, the longest line accepted.
    ASSERT_EQ(VAKONetBackupSetServerPasswd(nullptr, "root", "V", NETBKP_PASSWD_ADD), 0);
    EXPECT_EQ(ReadFile(kConf), "auth users = " + std::string(127 - 13 - 5, 'a') + ",root\n" + kSecretsLine);
}

TEST_F(NetBackupSetServerPasswd, MissingConfigurationFails)
{
    vakotest::SyslogClear();
    // ReadWholeFile fails on the absent configuration, so the change returns before either file is
    // created.
    EXPECT_EQ(VAKONetBackupSetServerPasswd(nullptr, "root", "V", NETBKP_PASSWD_ADD), -1);
    EXPECT_TRUE(vakotest::SyslogMatches("netbkp_set_server_passwd NetBackupSetAuthUser({L}): SLIBFileGetLine("
                                        "szStrFile=[/etc/rsyncd.conf], szKey=[auth users]) failed"));
    EXPECT_FALSE(FileExists(kConf));
    EXPECT_FALSE(FileExists(kSecrets));
    EXPECT_EQ(Calls(), "S84rsyncd.sh stop\n");
}

// ---- The rsync service itself ----

// This machine's rsync service on the appliance's loopback, reading
// /etc/rsyncd.conf and the secrets file as they stand when it starts.
class RsyncService {
public:
    RsyncService()
    {
        // The child execs the daemon in the foreground, bound to loopback only; 127 is its status
        // if exec returns.
        pid_ = vakotest::ForkChild([] {
            execlp("rsync", "rsync", "--daemon", "--no-detach", "--address=127.0.0.1", "--config=/etc/rsyncd.conf",
                   "--log-file=/tmp/rsyncd.log", static_cast<char *>(nullptr));
            return 127;
        });
        // A guard against a hang, never a measure.
        const int64_t deadline = vakotest::MonotonicMs() + 120000;
        // Polls a connect every 10 ms until the daemon accepts; at the deadline the failure is
        // recorded and the test goes on.
        while (!Listening()) {
            EXPECT_LT(vakotest::MonotonicMs(), deadline) << "the rsync service never listened";
            if (vakotest::MonotonicMs() >= deadline)
                break;
            usleep(10000);
        }
    }
    ~RsyncService()
    {
        // SIGTERM and then a wait, so the port is free before the next RsyncService starts.
        kill(pid_, SIGTERM);
        vakotest::WaitChild(pid_);
    }
    RsyncService(const RsyncService &) = delete;
    RsyncService &operator=(const RsyncService &) = delete;

    // rsync's status when account lists the module with secret: 0 let in,
    // 5 refused.
    static int LogIn(const std::string &account, const std::string &secret)
    {
        // RSYNC_PASSWORD gives the secret without a prompt; listing the module needs the account's
        // login.
        return vakotest::Run({"rsync", "rsync://" + account + "@127.0.0.1/backup/"},
                             {.env = {"RSYNC_PASSWORD=" + secret}, .hangSeconds = 120})
            .status;
    }

private:
    static bool Listening()
    {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        // 873 is rsync's standard daemon port; the daemon is started without --port, so it listens
        // there.
        a.sin_port = htons(873);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
        close(s);
        return ok;
    }
    pid_t pid_;
};

// A module "backup" whose "auth users" lines are authUsers.
void BackupModule(const std::string &authUsers)
{
    WriteFile("/tmp/backup-module/file", "data\n");
    // The auth users lines come after the path and secrets lines inside [backup], so the code must
    // find them within the module.
    WriteFile(kConf, "use chroot = no\n[backup]\npath = /tmp/backup-module\n" + std::string(kSecretsLine) + authUsers);
}

// After an account is added, the service lets in every account listed
// before and the new one, each with its own secret, and nobody else.
TEST_F(NetBackupSetServerPasswd, TheServiceLetsInEachAccountAfterAnAdd)
{
    // Three spellings the service reads: no blanks, blanks as separators with mixed case, and two
    // lines of which the service itself would read only the last.
    for (const char *authUsers : {"auth users=a,b\n", "  Auth Users = a b\n", "auth users = a\nAUTH USERS=b\n"}) {
        SCOPED_TRACE(authUsers);
        BackupModule(authUsers);
        WriteFile(kSecrets, "a:secret-a\nb:secret-b\n");
        ASSERT_EQ(VAKONetBackupSetServerPasswd(nullptr, "carl", "secret-c", NETBKP_PASSWD_ADD), 0);
        RsyncService service;
        EXPECT_EQ(RsyncService::LogIn("a", "secret-a"), 0);
        EXPECT_EQ(RsyncService::LogIn("b", "secret-b"), 0);
        EXPECT_EQ(RsyncService::LogIn("carl", "secret-c"), 0);
        // A wrong secret and an unlisted name are both refused with status 5.
        EXPECT_EQ(RsyncService::LogIn("carl", "secret-a"), 5);
        EXPECT_EQ(RsyncService::LogIn("dave", "secret-c"), 5);
    }
}

// The service reads a secrets line of 1023 characters: the longest secret
// of an account is added and lets it in, one more is refused (a line the
// service would cut never lets it in).
TEST_F(NetBackupSetServerPasswd, ASecretIsAddedOnlyWhenTheServiceReadsItWhole)
{
    for (const std::string name : {"a", "root"}) {
        SCOPED_TRACE(name);
        // For "a" longest is 1023 - 1 - 1 = 1021 characters and for "root" 1018, each a
        // 1023-character line; tooLong is one past it.
        const std::string longest(RSYNCD_SERVICE_LINE_MAX - name.size() - 1, 's'), tooLong = longest + "s";
        BackupModule("auth users = " + name + "\n");
        WriteFile(kSecrets, "");
        ASSERT_EQ(VAKONetBackupSetServerPasswd(nullptr, name.c_str(), longest.c_str(), NETBKP_PASSWD_ADD), 0);
        // The modify is refused and the file keeps the longest secret.
        EXPECT_EQ(VAKONetBackupSetServerPasswd(name.c_str(), name.c_str(), tooLong.c_str(), NETBKP_PASSWD_MODIFY), -1);
        EXPECT_EQ(ReadFile(kSecrets), name + ":" + longest + "\n");
        {
            // The block ends this service so that the next one can bind the same port.
            RsyncService service;
            EXPECT_EQ(RsyncService::LogIn(name, longest), 0);
        }
        // What the refusal kept out: the service cannot match that secret.
        WriteFile(kSecrets, name + ":" + tooLong + "\n", 0600);
        RsyncService service;
        EXPECT_EQ(RsyncService::LogIn(name, tooLong), 5);
    }
}

// ---- Reading, hashing, names ----

TEST(NetBackupGetServerPasswd, FindsTheLineOfTheNameOnly)
{
    // Comment lines, a name that merely contains root, a value holding ':' and a bare "rsync" line
    // before a valid one exercise the matching rules.
    WriteFile(kSecrets, "#root:COMMENT\n;rsync:COMMENT\nxroot:OTHER\nroot:A:B|c\nrsync\nrsync:LATER\n"
                        "admin:ADMIN\n");
    vakotest::SyslogClear();
    EXPECT_EQ(Get("root"), "A:B|c");
    EXPECT_EQ(Get("admin"), "A:B|c"); // "admin" reads root's line
    // AuthName maps only the exact lowercase "admin", and the match is case-sensitive, so
    // "admin:ADMIN" does not count for "Admin".
    EXPECT_EQ(Get("Admin"), "<-1>");
    EXPECT_EQ(Get("oot"), "<-1>");
    EXPECT_EQ(Get(""), "<-1>");
    // Admin, oot and the empty name each failed the lookup once.
    EXPECT_EQ(vakotest::SyslogCount("netbkp_get_server_passwd({L}):can not get rsync server password! "), 3);
    // The bare "rsync" line comes first and counts as its line, so "rsync:LATER" is never reached.
    EXPECT_EQ(Get("rsync"), "<-1>"); // its first line has no ':'
    EXPECT_TRUE(vakotest::SyslogMatches("netbkp_get_server_passwd({L}): /etc/rsyncd.secrets format error! "));
    EXPECT_EQ(Get("xroot"), "OTHER");
}

TEST(NetBackupGetServerPasswd, ValueIsNeverCut)
{
    WriteFile(kSecrets, "root:12345\n");
    // The value needs one more byte for its NUL: 5 characters fit in 6, not in 5.
    EXPECT_EQ(Get("root", 6), "12345");
    EXPECT_EQ(Get("root", 5), "<-1>");
    char out[4];
    // Null pointers and a negative size are refused before the file is read.
    EXPECT_EQ(VAKONetBackupGetServerPasswd(nullptr, out, 4), -1);
    EXPECT_EQ(VAKONetBackupGetServerPasswd("root", nullptr, 4), -1);
    EXPECT_EQ(VAKONetBackupGetServerPasswd("root", out, -1), -1);
    // A line longer than 3089 characters cannot be read.
    WriteFile(kSecrets, "root:" + std::string(RSYNCD_SECRET_LINE_MAX - 4, 'v') + "\n");
    // The line is RSYNCD_SECRET_LINE_MAX + 1 characters, one past the longest accepted.
    EXPECT_EQ(Get("root", 4000), "<-1>");
    vakotest::RemoveFile(kSecrets);
    // An absent file fails like an absent name.
    EXPECT_EQ(Get("root"), "<-1>");
}

TEST(NetBkpCryptPass, TraditionalCryptWithTheFixedSalt)
{
    char out[769];
    // The 'Z' fill shows that every byte past the 13-character hash and its NUL is zeroed.
    memset(out, 'Z', sizeof out);
    ASSERT_EQ(VAKONetBkpCryptPass("secret", out, sizeof out), 0);
    EXPECT_STREQ(out, "ryRJ0piakuR1k");
    for (size_t i = 14; i < sizeof out; i++)
        ASSERT_EQ(out[i], '\0') << i;
    // 14 bytes is the smallest buffer that holds the hash and its NUL.
    ASSERT_EQ(VAKONetBkpCryptPass("admin pass", out, 14), 0);
    EXPECT_STREQ(out, "ryugv9Ca2W4iw");
    // A hash that does not fit is no hash.
    memset(out, 'Z', sizeof out);
    EXPECT_EQ(VAKONetBkpCryptPass("secret", out, 13), -1);
    // The buffer is zeroed before the size check, so a refusal still leaves it all NUL.
    for (int i = 0; i < 13; i++)
        EXPECT_EQ(out[i], '\0');
    EXPECT_EQ(VAKONetBkpCryptPass(nullptr, out, 14), -1);
    EXPECT_EQ(VAKONetBkpCryptPass("x", nullptr, 14), -1);
    EXPECT_EQ(VAKONetBkpCryptPass("x", out, -1), -1);
}

TEST(NetBkpCryptPass, FailedCryptFails)
{
    for (const char *result :
         {static_cast<const char *>(nullptr), "*0", "*", "", "ryRJ0piakuR1", "ryRJ0piakuR1kx", "*yRJ0piakuR1k"}) {
        SCOPED_TRACE(result ? result : "NULL");
        char out[32];
        memset(out, 'Z', sizeof out);
        vakotest::SyslogClear();
        // The injected results cover a null, results starting with '*', an empty string and
        // lengths 12 and 14; each fails the checks in VAKONetBkpCryptPass, leaves the buffer
        // zeroed and logs once.
        vakotest::gCryptFails = true;
        vakotest::gCryptResult = result;
        EXPECT_EQ(VAKONetBkpCryptPass("secret", out, sizeof out), -1);
        vakotest::gCryptFails = false;
        for (char b : out)
            EXPECT_EQ(b, '\0');
        EXPECT_EQ(vakotest::SyslogCount("VAKONetBkpCryptPass({L}): crypt() failed!!"), 1);
    }
}

// Matching uses strcasecmp, so any letter case of root, admin or rsync counts; null and the empty
// name are not reserved.
TEST(NetBkpIsReservedName, BackupAccountsInAnyCase)
{
    struct Case {
        const char *name;
        int reserved;
    } cases[] = {{"root", 1},  {"ROOT", 1},   {"admin", 1}, {"Admin", 1}, {"rsync", 1},
                 {"RSync", 1}, {"rsync1", 0}, {"roo", 0},   {"", 0},      {nullptr, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(VAKONetBkpIsReservedName(c.name), c.reserved) << (c.name ? c.name : "NULL");
}

TEST(NetBackupDelSecret, RemovesTheFirstLineOfTheName)
{
    WriteFile(kSecrets, "rsyncX:1\nrsync:2\nrsync:3\n", 0600);
    // The key "rsync:" skips "rsyncX:1" and removes only the first of the two rsync lines.
    ASSERT_EQ(NetBackupDelSecret("rsync"), 0);
    EXPECT_EQ(ReadFile(kSecrets), "rsyncX:1\nrsync:3\n");
    ExpectSecretsProtected();
    // No line removed still returns 0 and leaves the file untouched.
    ASSERT_EQ(NetBackupDelSecret("absent"), 0);
    EXPECT_EQ(ReadFile(kSecrets), "rsyncX:1\nrsync:3\n");
    EXPECT_EQ(NetBackupDelSecret(nullptr), -1);

    vakotest::RemoveFile(kSecrets);
    vakotest::SyslogClear();
    // Unlike the set path, which creates a missing secrets file, deleting from one is an error.
    EXPECT_EQ(NetBackupDelSecret("rsync"), -1);
    EXPECT_TRUE(vakotest::SyslogMatches("netbkp_del_secret NetBackupDelSecret({L}): stat(/etc/rsyncd.secrets) failed! "
                                        "error_code[2]=[No such file or directory]\n"));
}

} // namespace
