/*
 * Tests the C interface that reads backup sets from the network and local configuration files and
 * saves them back. Most tests write a file's text with WriteFile, call the interface, then compare
 * the file's text, its mode, the recorded error code and source name, or syslog lines against what
 * they expect. Net() and Local() build records, and NetPairs() and LocalText() spell out, in
 * written order, the text those records save as. Sets reads every set of one type and frees the
 * records when it leaves scope. Every test works on the same two fixed paths, so a test sets up
 * the file text it depends on before calling in.
 */
#include "vako/backup_set.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "vakotest/logs.h"
#include "slib/error.h"
#include "vakotest/testkit.h"

using vakotest::FileExists;
using vakotest::FileMode;
using vakotest::ReadFile;
using vakotest::WriteFile;

namespace {

// The paths the interface works on: the log line checked in NewSetOfAnExistingNameFails names
// kNet, and the checks read these files back byte for byte.
constexpr char kNet[] = "/etc/vakonetbkp.conf";
constexpr char kLocal[] = "/etc/vakolocalbkp.conf";

// Key lines as the sets are written: a tab, key="value".
std::string Lines(const std::vector<std::pair<std::string, std::string>> &pairs)
{
    // An empty value is still written as key="", as bkp_apps shows, so the expected text has one
    // line per pair.
    std::string s;
    for (const auto &[k, v] : pairs)
        s += "\t" + k + "=\"" + v + "\"\n";
    return s;
}

// Most fields differ from what a set with no keys reads, so a read-back shows they came from the
// file: for example ssh 1 and server_type 2, where section a in SectionsBecomeRecordsWithDefaults
// reads 0 and 1.
VAKONETBKPCONF Net(const char *name)
{
    VAKONETBKPCONF c{};
    c.szName = const_cast<char *>(name);
    c.last_bkp_status = -1;
    c.ssh = 1;
    c.blockbkp = 0;
    c.incrbkp = 1;
    c.server_type = 2;
    c.bkp_server = const_cast<char *>("nas2");
    c.bkp_ip = const_cast<char *>("10.0.0.2");
    c.bkp_auth_user = const_cast<char *>("backup");
    c.server_pass = const_cast<char *>("p1");
    c.last_bkp_time = const_cast<char *>("2010-01-02 03:04");
    c.bkp_module = const_cast<char *>("NetBackup");
    c.server_pass2 = const_cast<char *>("p2");
    c.bkp_shares = const_cast<char *>("music,photo");
    c.bkp_apps = const_cast<char *>("");
    return c;
}

// The pairs of Net() in the order of the section's string hash (31 slots,
// each key at the sum of its big-endian 4-byte groups modulo 31, the next
// free slot on a collision).
std::vector<std::pair<std::string, std::string>> NetPairs()
{
    // Tests patch entries by position: index 5 is last_bkp_status and index 11 is bkp_ip, so
    // reordering this list breaks FirstSaveCreatesThePrivateFile and
    // ReplaceKeepsUnknownKeysAndComments.
    return {{"last_bkp_time", "2010-01-02 03:04"},
            {"blockbkp", "0"},
            {"server_pass2", "p2"},
            {"bkp_apps", ""},
            {"server_type", "2"},
            {"last_bkp_status", "-1"},
            {"bkp_auth_user", "backup"},
            {"bkp_module", "NetBackup"},
            {"bkp_shares", "music,photo"},
            {"ssh", "1"},
            {"server_pass", "p1"},
            {"bkp_ip", "10.0.0.2"},
            {"bkp_server", "nas2"},
            {"incrbkp", "1"}};
}

// destType is saved as a word: 3 is written "usbbkp", and 7 is written as an empty value. The null
// bkp_apps and last_bkp_result are written as empty values too, as LocalText shows.
VAKOLOCALBKPCONF Local(const char *name, int32_t destType)
{
    VAKOLOCALBKPCONF c{};
    c.szName = const_cast<char *>(name);
    c.dest_type = destType;
    c.incrbkp = 0;
    c.dest_id = const_cast<char *>("usb-1234");
    c.dest_share = const_cast<char *>("usbbackup");
    c.bkp_shares = const_cast<char *>("photo");
    c.bkp_apps = nullptr;
    c.last_bkp_time = const_cast<char *>("2010/01/02 03:04");
    c.last_bkp_result = nullptr;
    return c;
}

// The whole section Local() saves as, header included; the caller passes the destination word
// because Local() takes the number.
std::string LocalText(const std::string &name, const std::string &destWord)
{
    return "[" + name + "]\n" +
           Lines({{"last_bkp_time", "2010/01/02 03:04"},
                  {"dest_id", "usb-1234"},
                  {"dest_share", "usbbackup"},
                  {"last_bkp_result", ""},
                  {"bkp_apps", ""},
                  {"bkp_shares", "photo"},
                  {"dest_type", destWord},
                  {"incrbkp", "0"}});
}

// Reads every set of the type; the records are freed by the caller.
struct Sets {
    // n is whatever VAKOBackupConfGetAll returns, and the destructor hands n and arr to
    // VAKOBackupConfFreeAll unchanged, so a failing ASSERT on n still frees what was read.
    explicit Sets(int type) : type(type) { n = VAKOBackupConfGetAll(&arr, type); }
    ~Sets() { VAKOBackupConfFreeAll(arr, n, type); }
    // Copying is deleted so that two objects never free the same records.
    Sets(const Sets &) = delete;
    Sets &operator=(const Sets &) = delete;
    // arr holds untyped pointers: net() is right only for a Sets built with BACKUP_TYPE_NETBKP,
    // and local() only for one built with BACKUP_TYPE_LOCALBKP.
    VAKONETBKPCONF *net(int i) const { return static_cast<VAKONETBKPCONF *>(arr[i]); }
    VAKOLOCALBKPCONF *local(int i) const { return static_cast<VAKOLOCALBKPCONF *>(arr[i]); }
    int type;
    void **arr = nullptr;
    int n = -1;
};

// ---- Reading ----

TEST(BackupConfGetAll, SectionsBecomeRecordsWithDefaults)
{
    // Section a has no pairs and must read every default; b has all of NetPairs plus an unknown
    // key, which must not stop the read. The leading blank line comes before any section.
    WriteFile(kNet, "\n[a]\n[b]\n" + Lines(NetPairs()) + "\tfuture_key=\"x\"\n");
    Sets sets(BACKUP_TYPE_NETBKP);
    ASSERT_EQ(sets.n, 2);
    const VAKONETBKPCONF *a = sets.net(0), *b = sets.net(1);
    EXPECT_STREQ(a->szName, "a");
    EXPECT_EQ(a->last_bkp_status, -1);
    EXPECT_EQ(a->ssh, 0);
    EXPECT_EQ(a->blockbkp, 0);
    EXPECT_EQ(a->incrbkp, 0);
    EXPECT_EQ(a->server_type, 1);
    for (const char *s : {a->bkp_server, a->bkp_ip, a->bkp_auth_user, a->server_pass, a->last_bkp_time, a->bkp_module,
                          a->server_pass2, a->bkp_shares, a->bkp_apps})
        EXPECT_STREQ(s, "");
    EXPECT_STREQ(b->szName, "b");
    EXPECT_EQ(b->last_bkp_status, -1);
    EXPECT_EQ(b->ssh, 1);
    EXPECT_EQ(b->incrbkp, 1);
    EXPECT_EQ(b->server_type, 2);
    EXPECT_STREQ(b->bkp_server, "nas2");
    EXPECT_STREQ(b->bkp_ip, "10.0.0.2");
    EXPECT_STREQ(b->bkp_auth_user, "backup");
    EXPECT_STREQ(b->server_pass, "p1");
    EXPECT_STREQ(b->last_bkp_time, "2010-01-02 03:04");
    EXPECT_STREQ(b->bkp_module, "NetBackup");
    EXPECT_STREQ(b->server_pass2, "p2");
    EXPECT_STREQ(b->bkp_shares, "music,photo");
    EXPECT_STREQ(b->bkp_apps, "");
}

TEST(BackupConfGetAll, IntegersAreLeadingDecimalNumbers)
{
    // A value reads as its leading decimal number, with an optional sign and with quotes and a
    // leading blank allowed: "12abc" gives 12, "yes" and "" give 0, and numbers past the int range
    // clamp to INT_MAX or INT_MIN.
    struct Case {
        const char *line;
        int32_t ssh;
    } cases[] = {
        {"ssh = 1", 1},
        {"ssh = yes", 0},
        {"ssh=\"12abc\"", 12},
        {"ssh = -7", -7},
        {"ssh = +3", 3},
        {"ssh = \"\"", 0},
        {"ssh = \" 5\"", 5},
        {"ssh = 99999999999", INT_MAX},
        {"ssh = -99999999999", INT_MIN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // Each case rewrites the whole file, so no value carries over from the case before.
        WriteFile(kNet, std::string("[s]\n") + c.line + "\n");
        Sets sets(BACKUP_TYPE_NETBKP);
        ASSERT_EQ(sets.n, 1);
        EXPECT_EQ(sets.net(0)->ssh, c.ssh);
    }
}

TEST(BackupConfGetAll, OddLinesAreSkippedOrIgnored)
{
    std::string longName(300, 'L');
    // The file holds, in order: a pair before any header, an empty "[]" section, section s with a
    // padded pair, a non-pair, "=5", a blank line and a second bkp_ip, then a 300-character header
    // with trailing blanks.
    WriteFile(kNet, "ssh=1\n[]\nssh=2\n[s]\n  bkp_ip =  \"1.2.3.4\"  \nnot a pair\n=5\n\n"
                    "bkp_ip=5.6.7.8\n[" +
                        longName + "]  \nbkp_module=m\n");
    // Cleared so that the matches below can only find lines logged by this read.
    vakotest::SyslogClear();
    Sets sets(BACKUP_TYPE_NETBKP);
    ASSERT_EQ(sets.n, 2);
    EXPECT_STREQ(sets.net(0)->szName, "s");
    EXPECT_STREQ(sets.net(0)->bkp_ip, "5.6.7.8");          // the later line of a key wins
    EXPECT_EQ(sets.net(0)->ssh, 0);                        // lines before the first set and in "[]" are no set's
    EXPECT_EQ(std::string(sets.net(1)->szName), longName); // whole: cut short, it would be another set's name
    EXPECT_STREQ(sets.net(1)->bkp_module, "m");
    // The two malformed lines are logged, yet the read still succeeds with both sets.
    EXPECT_TRUE(vakotest::SyslogMatches("backup_conf_get_all:{L} SLIBStrSepPair [not a pair] failed!! errno=[0x0D00]"));
    EXPECT_TRUE(vakotest::SyslogMatches("backup_conf_get_all:{L} SLIBStrSepPair [=5] failed!! errno=[0x0D00]"));
}

TEST(BackupConfGetAll, ASetOfALongerNameIsNeverSavedAsAnother)
{
    // Read and saved again, as the update's migration does with every set:
    // the long name is refused, and no second set is made.
    const std::string longName(300, 'L');
    // Only the section of the 300-character name is checked for change; section s may be rewritten
    // by its own save.
    const std::string before = "[" + longName + "]\n\tbkp_server=\"nas2\"\n[s]\n\tssh=\"1\"\n";
    WriteFile(kNet, before);
    {
        Sets sets(BACKUP_TYPE_NETBKP);
        ASSERT_EQ(sets.n, 2);
        // Return values are ignored here: the check is only that the long set's section stays byte
        // for byte and still reads back under its full name.
        for (int i = 0; i < sets.n; i++)
            VAKONetBkpConfSetOne(sets.net(i)->szName, sets.net(i));
    }
    std::string after = ReadFile(kNet);
    EXPECT_EQ(after.substr(0, before.find("[s]")), before.substr(0, before.find("[s]")));
    Sets sets(BACKUP_TYPE_NETBKP);
    ASSERT_EQ(sets.n, 2);
    EXPECT_EQ(std::string(sets.net(0)->szName), longName);
    EXPECT_STREQ(sets.net(0)->bkp_server, "nas2");
    EXPECT_STREQ(sets.net(1)->szName, "s");
}

TEST(BackupConfGetAll, LocalDestinationWords)
{
    // Words match exactly and by case: "USB", "" and "7" all give -1, while incrbkp still reads 1,
    // so an unknown word does not stop the rest of the section.
    struct Case {
        const char *word;
        int32_t type;
    } cases[] = {{"internal", 0}, {"usb", 1},  {"esata", 2}, {"usbbkp", 3},
                 {"esatabkp", 4}, {"USB", -1}, {"", -1},     {"7", -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.word);
        WriteFile(kLocal, std::string("[s]\n\tdest_type=\"") + c.word + "\"\n\tincrbkp=\"1\"\n");
        Sets sets(BACKUP_TYPE_LOCALBKP);
        ASSERT_EQ(sets.n, 1);
        EXPECT_EQ(sets.local(0)->dest_type, c.type);
        EXPECT_EQ(sets.local(0)->incrbkp, 1);
    }
    // A section with no keys gives dest_type -1 and empty strings for the missing texts, not null
    // pointers.
    WriteFile(kLocal, "[s]\n");
    Sets sets(BACKUP_TYPE_LOCALBKP);
    ASSERT_EQ(sets.n, 1);
    EXPECT_EQ(sets.local(0)->dest_type, -1);
    EXPECT_STREQ(sets.local(0)->dest_id, "");
    EXPECT_STREQ(sets.local(0)->last_bkp_result, "");
}

TEST(BackupConfGetAll, MissingFileHasNoSets)
{
    // arr starts non-null, pointing at itself, so the check below proves that the call sets it to
    // null.
    void **arr = reinterpret_cast<void **>(&arr);
    EXPECT_EQ(VAKOBackupConfGetAll(&arr, BACKUP_TYPE_LOCALBKP), 0);
    EXPECT_EQ(arr, nullptr);
    EXPECT_EQ(VAKOBackupConfSectionCount(kLocal), 0);
    // A null out-pointer is refused, and 0x0D00 is recorded against the get-all source name.
    EXPECT_EQ(VAKOBackupConfGetAll(nullptr, 0), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x0D00);
    EXPECT_STREQ(SLIBErrorGetFile(), "backup_conf_get_all");
}

TEST(BackupConfGetAll, UnreadableFileFails)
{
    // A directory opens but gives a read error: no set may pass for read.
    vakotest::MakeDirs(kNet);
    // Cleared first so that the 0x0A00 checked below can only come from this call.
    SLIBErrorSet(0);
    EXPECT_EQ(VAKOBackupConfSectionCount(kNet), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x0A00);
    EXPECT_STREQ(SLIBErrorGetFile(), "backup_conf_section_count");
    vakotest::SyslogClear();
    void **arr = reinterpret_cast<void **>(&arr);
    EXPECT_EQ(VAKOBackupConfGetAll(&arr, BACKUP_TYPE_NETBKP), -1);
    EXPECT_EQ(arr, nullptr);
    EXPECT_TRUE(
        vakotest::SyslogMatches("backup_conf_get_all:{L} VAKOBackupConfSectionCount() failed!! errno=[0x0A00]"));
}

TEST(BackupConfSectionCount, CountsHeaderLines)
{
    // Seven header-like variants: trailing text, a leading blank, a trailing tab, empty brackets,
    // brackets inside a value, and an unclosed last line with no line end. The expected 3 pins
    // down which of them count, and any change to header parsing must keep that result.
    WriteFile(kLocal, "[a]\n[b] x\n [c]\n[d]  \t\n[]\nk=[v]\n[e");
    EXPECT_EQ(VAKOBackupConfSectionCount(kLocal), 3);
    EXPECT_EQ(VAKOBackupConfSectionCount(nullptr), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x0D00);
    EXPECT_STREQ(SLIBErrorGetFile(), "backup_conf_section_count");
}

TEST(BackupConfAlloc, RefusesMissingNameOrPairs)
{
    // A real hash, so that the name checks are tested with a valid pairs argument; it is freed at
    // the end.
    PSLIBSZHASH h = SLIBSzHashAlloc(512);
    ASSERT_NE(h, nullptr);
    for (const char *name : {static_cast<const char *>(nullptr), ""}) {
        SLIBErrorSet(0);
        EXPECT_EQ(VAKONetBkpConfAlloc(name, h), nullptr);
        EXPECT_EQ(SLIBErrorGet(), 0x0D00);
        EXPECT_STREQ(SLIBErrorGetFile(), "netbkp_conf_alloc");
        SLIBErrorSet(0);
        EXPECT_EQ(VAKOLocalBkpConfAlloc(name, h), nullptr);
        EXPECT_EQ(SLIBErrorGet(), 0x0D00);
        EXPECT_STREQ(SLIBErrorGetFile(), "localbkp_conf_alloc");
    }
    EXPECT_EQ(VAKONetBkpConfAlloc("s", nullptr), nullptr);
    EXPECT_EQ(VAKOLocalBkpConfAlloc("s", nullptr), nullptr);
    SLIBSzHashFree(h);
}

TEST(BackupConfFreeAll, BadTypeIsLoggedAndFreesNothing)
{
    void *arr[1] = {nullptr};
    vakotest::SyslogClear();
    VAKOBackupConfFreeAll(arr, 1, 2); // a stack array: freeing it would crash
    EXPECT_TRUE(vakotest::SyslogMatches("backup_conf_free_all:{L} Failed to free backup conf struct due to bad "
                                        "backup type [2]!"));
    // Null arrays, zero counts and null records must each return without a crash.
    VAKOBackupConfFreeAll(nullptr, 3, 0);
    VAKOBackupConfFreeAll(arr, 0, 0);
    VAKONetBkpConfArrayFree(nullptr, 1);
    VAKOLocalBkpConfArrayFree(nullptr, 1);
    VAKONetBkpConfFree(nullptr);
    VAKOLocalBkpConfFree(nullptr);
}

// ---- Writing ----

TEST(NetBkpConfSetOne, FirstSaveCreatesThePrivateFile)
{
    // Mask 0 lets a lax mode through, so the 0600 check proves the save itself restricts the
    // network file.
    mode_t old = umask(0);
    VAKONETBKPCONF daily = Net("Daily"), weekly = Net("Weekly");
    weekly.last_bkp_status = 12;
    // A null or an empty old name adds a set. The first save also starts the file with a blank
    // line, as the expected text shows.
    EXPECT_EQ(VAKONetBkpConfSetOne(nullptr, &daily), 0);
    EXPECT_EQ(VAKONetBkpConfSetOne("", &weekly), 0);
    umask(old);
    std::vector<std::pair<std::string, std::string>> weeklyPairs = NetPairs();
    weeklyPairs[5].second = "12";
    EXPECT_EQ(ReadFile(kNet), "\n[Daily]\n" + Lines(NetPairs()) + "[Weekly]\n" + Lines(weeklyPairs));
    EXPECT_EQ(FileMode(kNet), 0600u); // server passwords, whatever the umask

    Sets sets(BACKUP_TYPE_NETBKP);
    ASSERT_EQ(sets.n, 2);
    EXPECT_EQ(sets.net(0)->last_bkp_status, -1);
    EXPECT_EQ(sets.net(1)->last_bkp_status, 12);
}

// A settings file, no program: 0644, or tighter as the umask says.
TEST(LocalBkpConfSetOne, FirstSaveCreatesTheFile)
{
    // The mode is 0644 less the umask's bits: 022 and 0 both give 0644, and 077 gives 0600.
    const std::pair<mode_t, unsigned> cases[] = {{022, 0644u}, {0, 0644u}, {077, 0600u}};
    for (auto [mask, mode] : cases) {
        SCOPED_TRACE(mask);
        // Removed so that each case tests the file's creation.
        vakotest::RemoveFile(kLocal);
        mode_t old = umask(mask);
        VAKOLOCALBKPCONF set = Local("MyBackupSet", 3);
        EXPECT_EQ(VAKOLocalBkpConfSetOne(nullptr, &set), 0);
        umask(old);
        EXPECT_EQ(ReadFile(kLocal), "\n" + LocalText("MyBackupSet", "usbbkp"));
        EXPECT_EQ(FileMode(kLocal), mode);
    }
}

// A file of an older build may be executable, or writable by others: each
// save gives it 0644 less the umask, the set added, replaced or renamed.
TEST(LocalBkpConfSetOne, EachSaveGivesTheFileItsMode)
{
    struct Case {
        const char *what, *oldName, *newName;
        mode_t before, mask;
        unsigned after;
    } cases[] = {
        {"added", nullptr, "Second", 0755, 022, 0644u},
        {"replaced", "MyBackupSet", "MyBackupSet", 0755, 022, 0644u},
        {"renamed", "MyBackupSet", "Renamed", 0777, 022, 0644u},
        {"added, mask 077", nullptr, "Second", 0755, 077, 0600u},
        {"replaced, mask 0", "MyBackupSet", "MyBackupSet", 0775, 0, 0644u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The file starts with the case's lax mode, and the save must leave it with 0644 less the
        // umask whether it adds, replaces or renames.
        WriteFile(kLocal, "\n" + LocalText("MyBackupSet", "usbbkp"), c.before);
        mode_t old = umask(c.mask);
        VAKOLOCALBKPCONF set = Local(c.newName, 3);
        EXPECT_EQ(VAKOLocalBkpConfSetOne(c.oldName, &set), 0);
        umask(old);
        EXPECT_EQ(FileMode(kLocal), c.after);
        Sets sets(BACKUP_TYPE_LOCALBKP);
        // Replacing or renaming leaves one set, and adding makes two.
        EXPECT_EQ(sets.n, c.oldName ? 1 : 2);
    }
}

TEST(LocalBkpConfSetOne, UnknownDestinationIsWrittenEmpty)
{
    // An existing empty file, not a missing one; the saved text still begins with a blank line.
    WriteFile(kLocal, "");
    VAKOLOCALBKPCONF set = Local("s", 7);
    EXPECT_EQ(VAKOLocalBkpConfSetOne(nullptr, &set), 0);
    EXPECT_EQ(ReadFile(kLocal), "\n" + LocalText("s", ""));
    Sets sets(BACKUP_TYPE_LOCALBKP);
    ASSERT_EQ(sets.n, 1);
    EXPECT_EQ(sets.local(0)->dest_type, -1);
}

TEST(NetBkpConfSetOne, ReplaceKeepsUnknownKeysAndComments)
{
    struct Case {
        const char *newName;
    } cases[] = {{"Daily"}, {"Nightly"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.newName);
        // Daily is replaced under its own name, and then renamed to Nightly. Either way,
        // future_key comes first in written order, "# note" stays after the pairs, the blank line
        // after it is dropped, and the file keeps 0640.
        WriteFile(kNet,
                  "\n[Daily]\n\tbkp_server=\"old\"\n\tbkp_ip=\"1.2.3.4\"\n\tfuture_key=\"kept\"\n# note\n\n"
                  "[Other]\n\tssh=\"1\"\n",
                  0640);
        VAKONETBKPCONF set = Net(c.newName);
        set.bkp_ip = nullptr; // keeps its old value
        ASSERT_EQ(VAKONetBkpConfSetOne("Daily", &set), 0);
        std::vector<std::pair<std::string, std::string>> pairs = NetPairs();
        pairs[11].second = "1.2.3.4";
        pairs.insert(pairs.begin(), {"future_key", "kept"});
        EXPECT_EQ(ReadFile(kNet),
                  std::string("\n[") + c.newName + "]\n" + Lines(pairs) + "# note\n[Other]\n\tssh=\"1\"\n");
        EXPECT_EQ(FileMode(kNet), 0640u);
    }
}

TEST(NetBkpConfSetOne, SectionWithoutKeysIsReplacedInPlace)
{
    const std::string rest = "[b]\n\tssh=\"1\"\n";
    WriteFile(kNet, "\n[a]\n" + rest);
    VAKONETBKPCONF set = Net("a");
    ASSERT_EQ(VAKONetBkpConfSetOne("a", &set), 0);
    // A section with no keys gets its pairs straight after its header, before the next section.
    EXPECT_EQ(ReadFile(kNet), "\n[a]\n" + Lines(NetPairs()) + rest);

    WriteFile(kLocal, "[a]\n[b]\n");
    VAKOLOCALBKPCONF local = Local("a", 0);
    ASSERT_EQ(VAKOLocalBkpConfSetOne("a", &local), 0);
    // A local file with no leading blank line gets none from a replace.
    EXPECT_EQ(ReadFile(kLocal), LocalText("a", "internal") + "[b]\n");
}

TEST(NetBkpConfSetOne, OldNameOfNoSectionAppends)
{
    // The file has no final line end. An old name with no section appends the set, and a line end
    // is added before the new header.
    WriteFile(kNet, "[a]\n\tssh=\"0\"");
    VAKONETBKPCONF set = Net("n");
    ASSERT_EQ(VAKONetBkpConfSetOne("absent", &set), 0);
    EXPECT_EQ(ReadFile(kNet), "[a]\n\tssh=\"0\"\n[n]\n" + Lines(NetPairs()));
}

TEST(NetBkpConfSetOne, OldNameWithoutFileFails)
{
    VAKONETBKPCONF set = Net("n");
    // Naming an old set when there is no file fails with 0x0900, and no file is created.
    EXPECT_EQ(VAKONetBkpConfSetOne("n", &set), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x0900);
    EXPECT_FALSE(FileExists(kNet));
}

TEST(NetBkpConfSetOne, NewSetOfAnExistingNameFails)
{
    const std::string before = "\n[Daily]\n\tssh=\"0\"\n";
    WriteFile(kNet, before);
    vakotest::SyslogClear();
    VAKONETBKPCONF set = Net("Daily");
    // A new set may not reuse an existing name: the file is unchanged and the add is logged.
    EXPECT_EQ(VAKONetBkpConfSetOne(nullptr, &set), -1);
    EXPECT_EQ(ReadFile(kNet), before);
    EXPECT_TRUE(vakotest::SyslogMatches("netbkp_conf_set_one:{L} ErrSLIBFileAddSection() failed!! "
                                        "szFile=[/etc/vakonetbkp.conf], section=[Daily], errno=[0x{*}]"));
}

TEST(NetBkpConfSetOne, RenameOntoAnotherSetFails)
{
    const std::string before = "[a]\n\tssh=\"0\"\n[b]\n\tssh=\"1\"\n";
    WriteFile(kNet, before);
    vakotest::SyslogClear();
    VAKONETBKPCONF set = Net("b");
    // A rename onto another existing set fails with 0x0D00 and leaves the file unchanged.
    EXPECT_EQ(VAKONetBkpConfSetOne("a", &set), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x0D00);
    EXPECT_EQ(ReadFile(kNet), before);
    EXPECT_TRUE(vakotest::SyslogMatches("netbkp_conf_set_one:{L} ErrSLIBFileSetSection() failed!! "
                                        "szFile=[/etc/vakonetbkp.conf], old_section=[a], new_section=[b], "
                                        "errno=[0x0D00]"));
}

TEST(BackupConfSetOne, RefusesNamesAndValuesThatWouldBreakLines)
{
    const std::string before = "[a]\n\tssh=\"0\"\n";
    // name194 is the longest name that reads back whole, and name195 must be refused.
    const std::string name194(194, 'n'), name195(195, 'n');
    struct Case {
        const char *old;
        const char *name;
        const char *value;
    } cases[] = {
        {nullptr, "x\ny", "v"},
        {nullptr, "x\ry", "v"},
        {nullptr, "", "v"},
        {nullptr, nullptr, "v"},
        {nullptr, name195.c_str(), "v"},
        {nullptr, "x", "v\n[evil]"},
        {nullptr, "x", "v\r"},
        {"a\nb", "x", "v"},
        {"a", "a\n", "v"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "NULL");
        WriteFile(kNet, before);
        WriteFile(kLocal, before);
        // Net(nullptr) gives a null name. Each bad case is tried on both files, and neither file's
        // text may change.
        VAKONETBKPCONF net = Net(c.name);
        net.server_pass = const_cast<char *>(c.value);
        SLIBErrorSet(0);
        EXPECT_EQ(VAKONetBkpConfSetOne(c.old, &net), -1);
        EXPECT_EQ(SLIBErrorGet(), 0x0D00);
        EXPECT_STREQ(SLIBErrorGetFile(), "netbkp_conf_set_one");
        VAKOLOCALBKPCONF local = Local(c.name, 1);
        local.last_bkp_result = const_cast<char *>(c.value);
        SLIBErrorSet(0);
        EXPECT_EQ(VAKOLocalBkpConfSetOne(c.old, &local), -1);
        EXPECT_EQ(SLIBErrorGet(), 0x0D00);
        EXPECT_STREQ(SLIBErrorGetFile(), "localbkp_conf_set_one");
        EXPECT_EQ(ReadFile(kNet), before);
        EXPECT_EQ(ReadFile(kLocal), before);
    }
    SLIBErrorSet(0);
    EXPECT_EQ(VAKONetBkpConfSetOne(nullptr, nullptr), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x0D00);
    EXPECT_EQ(VAKOLocalBkpConfSetOne("a", nullptr), -1);

    // The longest name that reads back whole; '=', ':', ']' and '%' are plain text.
    for (const std::string &name : {name194, std::string("a=b:c]d%s")}) {
        VAKONETBKPCONF set = Net(name.c_str());
        // The value holds '=', ':', '%' and quotes, and must read back unchanged.
        set.server_pass = const_cast<char *>("x=y:z%n\"q\"");
        // The new set follows [a], so it reads back at index 1.
        ASSERT_EQ(VAKONetBkpConfSetOne(nullptr, &set), 0);
        Sets sets(BACKUP_TYPE_NETBKP);
        ASSERT_EQ(sets.n, 2);
        EXPECT_EQ(std::string(sets.net(1)->szName), name);
        EXPECT_STREQ(sets.net(1)->server_pass, "x=y:z%n\"q\"");
        ASSERT_EQ(VAKONetBkpConfSetOne(name.c_str(), &set), 0); // found again by its name
        // Restores the one-set file so that the next name starts from the same text.
        WriteFile(kNet, before);
    }
}

} // namespace
