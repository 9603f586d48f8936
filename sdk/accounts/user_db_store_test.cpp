/*
 * Tests for the user database's lookup, store, rename, delete, existence and free-uid calls, run
 * against account files that OpenFixture writes before each open. The handle reaches several keyed
 * files (name, uid, shadow, SMB and misc), and the tests compare their records as exact text
 * through Record and UidRecords. Get and Make hand records to UserPtr, which frees them. Hooks
 * such as gCryptFails and StoreFault make one hash or one store step fail, so the tests can check
 * that a failed call leaves every file as it was. After each refused call, the tests check the
 * code that SLIBErrorGet returns.
 */
#include "vako/user_db.h"
#include "vako/user_op.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>
#include <time.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "slib/error.h"
#include "vakotest/accounts.h"
#include "vakotest/cryptfault.h"
#include "vakotest/files.h"
#include "vakotest/logs.h"
#include "vakotest/paths.h"
#include "vakotest/storefault.h"
#include "vakotest/userdb.h"

using userdb::DbPtr;
using userdb::Fixture;
using userdb::Record;
using userdb::UidRecords;
using userdb::UserPtr;
using vakotest::AccountFiles;

namespace {

// Hash strings compared against SMB lines. The tests pair the first two with the password
// "password" and the last two with an empty password.
constexpr char kLmPassword[] = "E5991052A854EFB93B16FA52F622F879";
constexpr char kNtPassword[] = "88710D362516B0F75D6E48043025A8D9";
constexpr char kLmEmpty[] = "AAD3B435B51404EEAAD3B435B51404EE";
constexpr char kNtEmpty[] = "31D6CFE0D16AE931B73C59D7E0C089C0";

// Each test opens a database built fresh from the fixture. The check is EXPECT rather than ASSERT,
// so each caller still decides what to do with a null handle.
DbPtr OpenFixture(const AccountFiles &files = Fixture())
{
    // The language whose code page the LAN Manager hash takes.
    vakotest::WriteFile(vakotest::kInfoFile, "codepage=\"enu\"\n");
    vakotest::WriteAccountFiles(files);
    DbPtr db = userdb::Open();
    EXPECT_NE(db, nullptr);
    return db;
}

// Returns the record for an upper-cased key, or null when VAKOUserDBGet fails. On failure,
// whatever u holds is passed to VAKOUserFree first, so a failed lookup leaves nothing allocated.
UserPtr Get(VAKOUSERDB *db, const char *key)
{
    VAKOUSER *u = nullptr;
    if (VAKOUserDBGet(db, key, &u) != 0) {
        VAKOUserFree(u);
        return nullptr;
    }
    return UserPtr(u);
}

// Builds a record with gid 100, home /var/services/homes/x and shell /bin/sh fixed, and the
// expected passwd lines below rely on these. An expire of -1 is the value Get reports for bob, who
// has none.
UserPtr Make(const char *name, const char *passwd, int uid, const char *desc = "", int expire = -1, int disabled = 0,
             const char *mail = "", int privilege = 0)
{
    VAKOUSER *u = nullptr;
    EXPECT_EQ(VAKOUserAlloc(&u, name, passwd, uid, 100, desc, "/var/services/homes/x", "/bin/sh", expire, disabled,
                            mail, privilege),
              0);
    return UserPtr(u);
}

// Days since the epoch, at 86400 seconds a day. The shadow lines record the day of the last change
// in this unit.
long Today() { return static_cast<long>(time(nullptr) / 86400); }

// regex_match must cover the whole record, so every pattern spells out the line to its end.
bool Matches(const std::string &text, const std::string &re) { return std::regex_match(text, std::regex(re)); }

bool StartsWith(const std::string &text, const std::string &head) { return text.compare(0, head.size(), head) == 0; }

// The time of an SMB line's "LCT-" field.
long Lct(const std::string &smb)
{
    size_t at = smb.find("LCT-");
    return at == std::string::npos ? -1 : strtol(smb.c_str() + at + 4, nullptr, 16);
}

TEST(UserDbGet, LocalAccounts)
{
    DbPtr db = OpenFixture();
    UserPtr alice = Get(db.get(), "ALICE");
    ASSERT_NE(alice, nullptr);
    // The key is the upper-cased name, while szName keeps the case the name was stored in.
    EXPECT_STREQ(alice->szName, "alice");
    EXPECT_STREQ(alice->szPasswd, "$1$xy$GSi9DZ/itmn9/ge6aijPn/");
    EXPECT_EQ(alice->uid, 1026);
    EXPECT_EQ(alice->gid, 100);
    EXPECT_STREQ(alice->szDesc, "a:b"); // decoded
    EXPECT_STREQ(alice->szHome, "/var/services/homes/alice");
    EXPECT_STREQ(alice->szShell, "/bin/csh");
    EXPECT_EQ(alice->expire, 20000);
    EXPECT_EQ(alice->disabled, 0);
    EXPECT_STREQ(alice->szMail, "alice@example.com");
    EXPECT_EQ(alice->privilege, 3);
    EXPECT_EQ(alice->type, 1);

    // No misc line; minimum and maximum empty: disabled.
    UserPtr bob = Get(db.get(), "BOB");
    ASSERT_NE(bob, nullptr);
    EXPECT_EQ(bob->privilege, 0);
    EXPECT_STREQ(bob->szMail, "");
    EXPECT_EQ(bob->disabled, 1);
    EXPECT_EQ(bob->expire, -1);

    UserPtr guest = Get(db.get(), "GUEST"); // minimum 100000 above maximum 99999
    ASSERT_NE(guest, nullptr);
    EXPECT_EQ(guest->disabled, 1);
    EXPECT_STREQ(guest->szPasswd, "!");

    // The admin account: privilege 31 whatever its line says; its mail kept.
    UserPtr admin = Get(db.get(), "ADMIN");
    ASSERT_NE(admin, nullptr);
    EXPECT_EQ(admin->privilege, 31);
    EXPECT_STREQ(admin->szMail, "admin@example.com");

    // Cleared first, so the check sees the code this lookup sets and not one left by an earlier
    // call.
    SLIBErrorSet(0);
    EXPECT_EQ(Get(db.get(), "NOBODY"), nullptr);
    EXPECT_EQ(SLIBErrorGet(), 0x1D00);
    EXPECT_EQ(Get(db.get(), "alice"), nullptr); // keys are upper-cased
}

// Each case overwrites a misc record directly and reads the account back. Everything after the
// second ':' is the mail, so "bob:7:a:b" gives mail "a:b", and ADMIN reads as 31 whatever its
// privilege field says.
TEST(UserDbGet, MiscRecords)
{
    DbPtr db = OpenFixture();
    struct Case {
        const char *key;
        const char *misc;
        int privilege;
        const char *mail;
    } cases[] = {
        {"BOB", "bob:3", 3, ""},    {"BOB", "bob:3:m", 3, "m"},      {"BOB", "bob:7:a:b", 7, "a:b"},
        {"ADMIN", "admin", 31, ""}, {"ADMIN", "admin:0:x", 31, "x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.misc);
        // Key and value are stored with their trailing NUL, hence strlen + 1 for both.
        ASSERT_EQ(VAKOBDbSet(db->pPWDVakoser, c.key, static_cast<int>(strlen(c.key)) + 1, c.misc,
                             static_cast<int>(strlen(c.misc)) + 1),
                  0);
        UserPtr u = Get(db.get(), c.key);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->privilege, c.privilege);
        EXPECT_STREQ(u->szMail, c.mail);
    }
    // For bob, a misc line holding only the name makes the lookup fail with 0x4000, while the same
    // shape for admin succeeded above.
    ASSERT_EQ(VAKOBDbSet(db->pPWDVakoser, "BOB", 4, "bob", 4), 0);
    EXPECT_EQ(Get(db.get(), "BOB"), nullptr);
    EXPECT_EQ(SLIBErrorGet(), 0x4000);
}

TEST(UserDbSet, NewAccount)
{
    DbPtr db = OpenFixture();
    long day = Today();
    // Wall-clock bounds taken around the store. The LCT time in the SMB line must fall between
    // them.
    long before = static_cast<long>(time(nullptr));
    UserPtr carol = Make("Carol", "password", 1030, "x:y;z");
    ASSERT_EQ(VAKOUserDBSet(db.get(), nullptr, 0, carol.get()), 0);
    long after = static_cast<long>(time(nullptr));
    // In the passwd line, the password field is "x", and the description's ':' and ';' become ";,"
    // and ";;", so "x:y;z" is stored as "x;,y;;z".
    EXPECT_EQ(Record(db->pPWDName, "CAROL"), "Carol:x:1030:100:x;,y;;z:/var/services/homes/x:/bin/sh");
    EXPECT_EQ(UidRecords(db.get(), 1030), std::vector<std::string>{"CAROL"});
    EXPECT_EQ(Record(db->pPWDVakoser, "CAROL"), "Carol:0:");
    std::string shadow = Record(db->pPWDShadow, "CAROL");
    // An MD5-crypt hash with a fresh two-character salt, followed by today's day number and then
    // 0, 99999 and 7 for an enabled account.
    EXPECT_TRUE(
        Matches(shadow, "Carol:\\$1\\$[./0-9A-Za-z]{2}\\$[./0-9A-Za-z]{22}:" + std::to_string(day) + ":0:99999:7:::"))
        << shadow;
    std::string smb = Record(db->pPWDSMB, "CAROL");
    // Dropping the last 13 characters strips "LCT-", the eight hex digits and the final ':', so
    // the rest of the line compares exactly.
    EXPECT_EQ(smb.substr(0, smb.size() - 13),
              std::string("Carol:1030:") + kLmPassword + ":" + kNtPassword + ":[U          ]:");
    EXPECT_TRUE(Matches(smb, ".*:LCT-[0-9A-F]{8}:")) << smb;
    EXPECT_GE(Lct(smb), before);
    EXPECT_LE(Lct(smb), after);
    // The caller's record is as it was; the stored one reads back.
    EXPECT_STREQ(carol->szDesc, "x:y;z");
    EXPECT_STREQ(carol->szPasswd, "password");
    UserPtr back = Get(db.get(), "CAROL");
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->szDesc, "x:y;z");
    // Characters 6 to 33 of the shadow line are the hash after "Carol:": "$1$", two salt
    // characters, "$" and 22 more, 28 in all.
    EXPECT_EQ(std::string(back->szPasswd), shadow.substr(6, 28));
}

TEST(UserDbSet, FieldsNotGivenTakeDefaults)
{
    DbPtr db = OpenFixture();
    // Value-initialized, so password, description, home, shell and mail all start null.
    VAKOUSER u{};
    char name[] = "Dan";
    u.szName = name;
    u.uid = 1031;
    u.gid = 100;
    u.expire = 20000;
    u.disabled = 1;
    ASSERT_EQ(VAKOUserDBSet(db.get(), nullptr, 0, &u), 0);
    // A null home is stored as /var/services/homes/<name> and a null shell as /bin/csh. The
    // caller's home and shell stay null, as the next checks show.
    EXPECT_EQ(Record(db->pPWDName, "DAN"), "Dan:x:1031:100::/var/services/homes/Dan:/bin/csh");
    EXPECT_EQ(u.szHome, nullptr);
    EXPECT_EQ(u.szShell, nullptr);
    // Password and mail stay in the record as stored: empty.
    ASSERT_NE(u.szPasswd, nullptr);
    EXPECT_STREQ(u.szPasswd, "");
    ASSERT_NE(u.szMail, nullptr);
    EXPECT_STREQ(u.szMail, "");
    EXPECT_EQ(Record(db->pPWDVakoser, "DAN"), "Dan:0:");
    std::string shadow = Record(db->pPWDShadow, "DAN");
    // A disabled account shows as a minimum of 100000, above the maximum of 99999. The expire
    // value 20000 lands in the eighth field, after the empty seventh.
    EXPECT_TRUE(Matches(shadow, "Dan:\\$1\\$[^:]+:" + std::to_string(Today()) + ":100000:99999:7::20000:")) << shadow;
    // A null password is hashed as the empty password.
    EXPECT_TRUE(StartsWith(Record(db->pPWDSMB, "DAN"), std::string("Dan:1031:") + kLmEmpty + ":" + kNtEmpty + ":"));
    UserPtr back = Get(db.get(), "DAN");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->disabled, 1);
    EXPECT_EQ(back->expire, 20000);
}

// Each refused add must also leave no uid record for 1040. "Bob" clashes because its key is BOB,
// which bob already holds.
TEST(UserDbSet, RefusedNewAccounts)
{
    DbPtr db = OpenFixture();
    struct Case {
        const char *what;
        UserPtr user;
        int code;
    } cases[] = {
        {"a name that exists in another case", Make("Bob", "p", 1040), 0x1C00},
        {"an invalid name", Make("a:b", "p", 1040), 0x1A00},
        {"a domain name", Make("CORP\\e", "p", 1040), 0x1A00},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        SLIBErrorSet(0);
        EXPECT_EQ(VAKOUserDBSet(db.get(), nullptr, 0, c.user.get()), -1);
        EXPECT_EQ(SLIBErrorGet(), c.code);
        EXPECT_TRUE(UidRecords(db.get(), 1040).empty());
    }
    // bob's line is exactly as it is in the fixture, so the clashing add did not touch it.
    EXPECT_EQ(Record(db->pPWDName, "BOB"), "bob:x:1027:100::/var/services/homes/bob:/bin/csh");
}

// Each case puts a line end or a ':' in a field, which would split a stored line or add a new one.
// Both an add and a change of alice must fail with 0x0D00. A ':' in the description alone is
// allowed, because it is escaped.
TEST(UserDbSet, FieldsThatWouldAddLinesAreRefused)
{
    DbPtr db = OpenFixture();
    struct Case {
        const char *what;
        const char *desc, *home, *shell, *mail;
    } cases[] = {
        {"shell with a line", "", "/h", "/bin/sh\nevil:x:0:0::/:/bin/sh", ""},
        {"shell with ':'", "", "/h", "/bin/sh:x", ""},
        {"home with ':'", "", "/h:/x", "/bin/sh", ""},
        {"home with a line end", "", "/h\r", "/bin/sh", ""},
        {"mail with ':'", "", "/h", "/bin/sh", "a:b"},
        {"mail with a line", "", "/h", "/bin/sh", "a\nevil:0:"},
        {"description with a line", "a\nb", "/h", "/bin/sh", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        VAKOUSER *raw = nullptr;
        ASSERT_EQ(VAKOUserAlloc(&raw, "eve", "p", 1041, 100, c.desc, c.home, c.shell, -1, 0, c.mail, 0), 0);
        UserPtr eve(raw);
        SLIBErrorSet(0);
        EXPECT_EQ(VAKOUserDBSet(db.get(), nullptr, 0, eve.get()), -1);
        EXPECT_EQ(SLIBErrorGet(), 0x0D00);
        EXPECT_EQ(Record(db->pPWDName, "EVE"), userdb::kAbsent);
        // A change is refused the same way, the account left as it was.
        ASSERT_EQ(VAKOUserAlloc(&raw, "alice", "p", 1026, 100, c.desc, c.home, c.shell, -1, 0, c.mail, 0), 0);
        // Released first: if VAKOUserAlloc left raw pointing at the same record, reset alone would
        // free the record it then holds.
        eve.release();
        eve.reset(raw);
        // The old key is passed without its NUL, as length 5.
        EXPECT_EQ(VAKOUserDBSet(db.get(), "ALICE", 5, eve.get()), -1);
        EXPECT_EQ(SLIBErrorGet(), 0x0D00);
        // alice's fixture line, with its description "a:b" stored as "a;,b".
        EXPECT_EQ(Record(db->pPWDName, "ALICE"), "alice:x:1026:100:a;,b:/var/services/homes/alice:/bin/csh");
    }
}

TEST(UserDbSet, ChangeWithTheStoredHashKeepsThePassword)
{
    DbPtr db = OpenFixture();
    UserPtr alice = Get(db.get(), "ALICE");
    ASSERT_NE(alice, nullptr);
    VAKOUSER *raw = alice.release();
    // The hash is copied into a std::string first, so the argument does not point into the record
    // that VAKOUserAlloc is handed.
    ASSERT_EQ(VAKOUserAlloc(&raw, "alice", std::string(raw->szPasswd).c_str(), 1026, 100, "new text", "/h", "/bin/sh",
                            20000, 0, "alice@example.com", 3),
              0);
    alice.reset(raw);
    long before = static_cast<long>(time(nullptr));
    // Passing the stored hash back as the password keeps it as it is. The shadow hash and the SMB
    // hashes stay those of the fixture, while the change day and the LCT time are refreshed.
    ASSERT_EQ(VAKOUserDBSet(db.get(), "ALICE", 5, alice.get()), 0);
    EXPECT_EQ(Record(db->pPWDShadow, "ALICE"),
              "alice:$1$xy$GSi9DZ/itmn9/ge6aijPn/:" + std::to_string(Today()) + ":0:99999:7::20000:");
    std::string smb = Record(db->pPWDSMB, "ALICE");
    EXPECT_EQ(smb.substr(0, smb.size() - 13),
              std::string("alice:1026:") + kLmPassword + ":" + kNtPassword + ":[U          ]:");
    EXPECT_GE(Lct(smb), before);
    EXPECT_EQ(Record(db->pPWDName, "ALICE"), "alice:x:1026:100:new text:/h:/bin/sh");
    // The uid index still maps 1026 to ALICE alone.
    EXPECT_EQ(UidRecords(db.get(), 1026), std::vector<std::string>{"ALICE"});
}

TEST(UserDbSet, NewPasswordKeepsTheSalt)
{
    DbPtr db = OpenFixture();
    UserPtr alice = Make("alice", "secret", 1026, "a:b", 20000, 0, "alice@example.com", 3);
    ASSERT_EQ(VAKOUserDBSet(db.get(), "ALICE", 5, alice.get()), 0);
    std::string shadow = Record(db->pPWDShadow, "ALICE");
    // The first 12 characters, "alice:$1$xy$", show that the old salt xy is reused, yet the
    // 34-character prefix that includes the hash must differ.
    EXPECT_EQ(shadow.substr(0, 12), "alice:$1$xy$");
    EXPECT_NE(shadow.substr(0, 34), "alice:$1$xy$GSi9DZ/itmn9/ge6aijPn/");
    std::string smb = Record(db->pPWDSMB, "ALICE");
    // The NT hash of the old password must no longer appear in the SMB line.
    EXPECT_EQ(smb.find(kNtPassword), std::string::npos);
    EXPECT_TRUE(Matches(smb, "alice:1026:[0-9A-F]{32}:[0-9A-F]{32}:\\[U          \\]:LCT-[0-9A-F]{8}:")) << smb;

    // An old hash with no usable salt ("!") gets a fresh one.
    UserPtr guest = Make("guest", "guestpw", 1025);
    ASSERT_EQ(VAKOUserDBSet(db.get(), "GUEST", 5, guest.get()), 0);
    EXPECT_TRUE(Matches(Record(db->pPWDShadow, "GUEST"), "guest:\\$1\\$[./0-9A-Za-z]{2}\\$[./0-9A-Za-z]{22}:.*"));
}

TEST(UserDbSet, PasswordWithoutALanManagerHash)
{
    DbPtr db = OpenFixture();
    std::string longPassword(200, 'p'); // more than the LAN Manager hash takes
    UserPtr carol = Make("carol", longPassword.c_str(), 1030);
    ASSERT_EQ(VAKOUserDBSet(db.get(), nullptr, 0, carol.get()), 0);
    // When the password is longer than the LAN Manager hash takes, its field holds 32 'X's, while
    // the NT hash is still written.
    EXPECT_TRUE(
        Matches(Record(db->pPWDSMB, "CAROL"), "carol:1030:X{32}:[0-9A-F]{32}:\\[U          \\]:LCT-[0-9A-F]{8}:"))
        << Record(db->pPWDSMB, "CAROL");
}

TEST(UserDbSet, CryptFailureFailsTheStore)
{
    DbPtr db = OpenFixture();
    UserPtr carol = Make("carol", "password", 1030);
    // The crypt hook fails and gives "*0" as its result. gCryptFails is reset right after the
    // call, so later steps hash normally.
    vakotest::gCryptFails = true;
    vakotest::gCryptResult = "*0";
    vakotest::SyslogClear();
    EXPECT_EQ(VAKOUserDBSet(db.get(), nullptr, 0, carol.get()), -1);
    vakotest::gCryptFails = false;
    // The log line names the source user_db_set and the code 0x0D00.
    EXPECT_TRUE(vakotest::SyslogMatches("user_db_set:{L} SzSDKIWrapMD5Encrypt failed. vakoerr=0x0D00"));
    // No shadow line holding the failure token; the caller does not dump.
    EXPECT_EQ(Record(db->pPWDShadow, "CAROL"), userdb::kAbsent);
    EXPECT_EQ(Record(db->pPWDSMB, "CAROL"), userdb::kAbsent);
}

TEST(UserDbSet, Rename)
{
    DbPtr db = OpenFixture();
    // Renaming ALICE to Alicia while keeping the stored hash. The records must move to the new key
    // in all four files, and the uid index must follow.
    UserPtr alicia = Make("Alicia", "$1$xy$GSi9DZ/itmn9/ge6aijPn/", 1026, "a:b", 20000, 0, "m", 3);
    ASSERT_EQ(VAKOUserDBSet(db.get(), "ALICE", 5, alicia.get()), 0);
    for (VAKOBDB *f : {db->pPWDName, db->pPWDShadow, db->pPWDVakoser, db->pPWDSMB})
        EXPECT_EQ(Record(f, "ALICE"), userdb::kAbsent);
    EXPECT_EQ(Record(db->pPWDName, "ALICIA"), "Alicia:x:1026:100:a;,b:/var/services/homes/x:/bin/sh");
    EXPECT_EQ(Record(db->pPWDVakoser, "ALICIA"), "Alicia:3:m");
    // The prefix is 36 characters: 7 for "Alicia:", 28 for the hash and 1 for the ':' after it.
    EXPECT_EQ(Record(db->pPWDShadow, "ALICIA").substr(0, 36), "Alicia:$1$xy$GSi9DZ/itmn9/ge6aijPn/:");
    EXPECT_TRUE(StartsWith(Record(db->pPWDSMB, "ALICIA"),
                           std::string("Alicia:1026:") + kLmPassword + ":" + kNtPassword + ":[U          ]:LCT-"));
    EXPECT_EQ(UidRecords(db.get(), 1026), std::vector<std::string>{"ALICIA"});
}

// Every record of the five files, reserved ones too, as text.
std::vector<std::string> Snapshot(VAKOUSERDB *db)
{
    std::vector<std::string> all;
    for (VAKOBDB *f : {db->pPWDName, db->pPWDUID, db->pPWDSMB, db->pPWDVakoser, db->pPWDShadow}) {
        void *k = nullptr, *v = nullptr;
        int cbK = 0, cbV = 0;
        VAKOBDbCursorSetType(f, VAKO_BDB_CURSOR_FIRST);
        while (VAKOBDbCursorGet(f, 0, &k, &cbK, &v, &cbV) == 0) {
            all.push_back(std::string(static_cast<char *>(k), static_cast<size_t>(cbK)) + " -> " +
                          std::string(static_cast<char *>(v), static_cast<size_t>(cbV)));
            VAKOBDbCursorSetType(f, VAKO_BDB_CURSOR_NEXT);
        }
        all.push_back("--");
        VAKOBDbDataFree(k);
        VAKOBDbDataFree(v);
    }
    return all;
}

// A rename stores the new records before it removes the old ones, and
// takes back what it stored when any step fails: every file as it was.
TEST(UserDbSet, AStoreThatFailsPartWayChangesNothing)
{
    using vakotest::StoreOp;
    // Keys as the files store them, NUL included: 7 bytes for ALICIA, 6 for ALICE and 7 for the
    // zero-padded uid.
    const std::string alicia("ALICIA", 7), alice("ALICE", 6), uid("001026", 7);
    struct Case {
        const char *what;
        // A pointer to a member of the handle, naming the file whose store is made to fail.
        VAKOBDB *VAKOUSERDB::*file;
        StoreOp op;
        std::string key;
        bool cryptFails;
    } cases[] = {
        {"the password cannot be hashed", &VAKOUSERDB::pPWDName, StoreOp::Put, "", true},
        {"the new name record", &VAKOUSERDB::pPWDName, StoreOp::Put, alicia, false},
        {"the new uid record", &VAKOUSERDB::pPWDUID, StoreOp::Put, uid, false},
        {"the new misc record", &VAKOUSERDB::pPWDVakoser, StoreOp::Put, alicia, false},
        {"the new shadow record", &VAKOUSERDB::pPWDShadow, StoreOp::Put, alicia, false},
        {"the new SMB record", &VAKOUSERDB::pPWDSMB, StoreOp::Put, alicia, false},
        {"removing the old uid record", &VAKOUSERDB::pPWDUID, StoreOp::Del, uid, false},
        {"removing the old name record", &VAKOUSERDB::pPWDName, StoreOp::Del, alice, false},
        {"removing the old shadow record", &VAKOUSERDB::pPWDShadow, StoreOp::Del, alice, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The cache built anew from the files: what an earlier case left goes.
        vakotest::WriteAccountFiles(Fixture());
        ASSERT_EQ(VAKOUserDBRebuild(), 0);
        DbPtr db = OpenFixture();
        ASSERT_NE(db, nullptr);
        // Taken before the call. The whole list, every file and record, must match again after the
        // failure.
        const std::vector<std::string> before = Snapshot(db.get());
        ASSERT_NE(Record(db->pPWDName, "ALICE"), userdb::kAbsent);
        UserPtr alicia = Make("alicia", "new password", 1026);
        vakotest::gCryptFails = c.cryptFails;
        vakotest::gCryptResult = nullptr;
        {
            // The fault lives only inside this block, so the Snapshot after it reads the files
            // without the fault.
            vakotest::StoreFault fault((db.get()->*c.file)->db, c.op, c.key);
            EXPECT_EQ(VAKOUserDBSet(db.get(), "ALICE", 5, alicia.get()), -1);
        }
        vakotest::gCryptFails = false;
        EXPECT_EQ(Snapshot(db.get()), before);
    }
}

TEST(UserDbSet, RefusedChanges)
{
    // Each change fails with its own code: renaming onto bob, renaming a system account, and
    // changing a key that has no record.
    DbPtr db = OpenFixture();
    struct Case {
        const char *what;
        const char *oldKey;
        UserPtr user;
        int code;
    } cases[] = {
        {"renamed onto another account", "ALICE", Make("bob", "p", 1026), 0x1C00},
        {"a system account renamed", "DAEMON", Make("daemon2", "*", 1000), 0xB800},
        {"no old account", "NOBODY", Make("nobody", "p", 1050), 0x1D00},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        SLIBErrorSet(0);
        // The old key is passed without its NUL.
        EXPECT_EQ(VAKOUserDBSet(db.get(), c.oldKey, static_cast<int>(strlen(c.oldKey)), c.user.get()), -1);
        EXPECT_EQ(SLIBErrorGet(), c.code);
    }
    // Nothing of either account changed.
    DbPtr fresh = std::move(db);
    // After the refusals, ALICE, BOB and DAEMON still have their name and shadow records and their
    // uid index entries, and no DAEMON2 exists.
    for (const char *key : {"ALICE", "BOB", "DAEMON"})
        for (VAKOBDB *f : {fresh->pPWDName, fresh->pPWDShadow})
            EXPECT_NE(Record(f, key), userdb::kAbsent) << key;
    EXPECT_NE(Record(fresh->pPWDSMB, "ALICE"), userdb::kAbsent);
    EXPECT_EQ(Record(fresh->pPWDName, "BOB"), "bob:x:1027:100::/var/services/homes/bob:/bin/csh");
    EXPECT_EQ(UidRecords(fresh.get(), 1026), std::vector<std::string>{"ALICE"});
    EXPECT_EQ(UidRecords(fresh.get(), 1027), std::vector<std::string>{"BOB"});
    EXPECT_EQ(UidRecords(fresh.get(), 1000), std::vector<std::string>{"DAEMON"});
    EXPECT_EQ(Record(fresh->pPWDName, "DAEMON2"), userdb::kAbsent);
}

TEST(UserDbSet, SystemAccountChangedInPlace)
{
    DbPtr db = OpenFixture();
    // A system account may be changed under its own name. Its line takes the new home and shell.
    UserPtr daemon = Make("daemon", "*", 1000);
    ASSERT_EQ(VAKOUserDBSet(db.get(), "DAEMON", 6, daemon.get()), 0);
    EXPECT_EQ(Record(db->pPWDName, "DAEMON"), "daemon:x:1000:100::/var/services/homes/x:/bin/sh");
    EXPECT_EQ(UidRecords(db.get(), 1000), std::vector<std::string>{"DAEMON"});
}

TEST(UserDbSet, MalformedOldSmbRecord)
{
    DbPtr db = OpenFixture();
    // An SMB record with too few fields makes the change of alice fail with 0x4000, and the uid
    // index still maps 1026 to ALICE.
    ASSERT_EQ(VAKOBDbSet(db->pPWDSMB, "ALICE", 6, "alice:1026:x", 13), 0);
    UserPtr alice = Make("alice", "p", 1026);
    EXPECT_EQ(VAKOUserDBSet(db.get(), "ALICE", 5, alice.get()), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x4000);
    EXPECT_EQ(UidRecords(db.get(), 1026), std::vector<std::string>{"ALICE"});
}

TEST(UserDbDelete, LocalAccount)
{
    DbPtr db = OpenFixture();
    // Deleting ALICE removes all four of its records and its uid index entry, but leaves BOB's
    // entry.
    ASSERT_EQ(VAKOUserDBDelete(db.get(), "ALICE"), 0);
    for (VAKOBDB *f : {db->pPWDName, db->pPWDShadow, db->pPWDVakoser, db->pPWDSMB})
        EXPECT_EQ(Record(f, "ALICE"), userdb::kAbsent);
    EXPECT_TRUE(UidRecords(db.get(), 1026).empty());
    EXPECT_EQ(UidRecords(db.get(), 1027), std::vector<std::string>{"BOB"});
    // Without a misc record too.
    EXPECT_EQ(VAKOUserDBDelete(db.get(), "BOB"), 0);
    SLIBErrorSet(0);
    // A second delete of the same key finds nothing and sets 0x1D00.
    EXPECT_EQ(VAKOUserDBDelete(db.get(), "BOB"), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x1D00);
    SLIBErrorSet(0);
    // A domain-style key fails while the error code stays 0.
    EXPECT_EQ(VAKOUserDBDelete(db.get(), "CORP\\BOB"), -1);
    EXPECT_EQ(SLIBErrorGet(), 0);
    EXPECT_EQ(VAKOUserDBDelete(nullptr, "X"), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x0D00);
}

TEST(UserDbDelete, SystemAccountsWithGuestSupport)
{
    DbPtr db = OpenFixture();
    // With guest support on, root, daemon, admin and guest are each refused with 0xB800 and kept.
    for (const char *key : {"ROOT", "DAEMON", "ADMIN", "GUEST"}) {
        SCOPED_TRACE(key);
        SLIBErrorSet(0);
        EXPECT_EQ(VAKOUserDBDelete(db.get(), key), -1);
        EXPECT_EQ(SLIBErrorGet(), 0xB800);
        EXPECT_NE(Record(db->pPWDName, key), userdb::kAbsent);
    }
}

TEST(UserDbDelete, GuestWithoutGuestSupport)
{
    // Written before the open, this turns guest support off. guest can then be deleted, while
    // admin is still refused.
    vakotest::WriteFile(vakotest::kInfoDefaultsFile, "guestsupport=\"no\"\n");
    DbPtr db = OpenFixture();
    EXPECT_EQ(VAKOGuestSupportGet(), 0);
    EXPECT_EQ(VAKOUserDBDelete(db.get(), "GUEST"), 0);
    EXPECT_EQ(VAKOUserDBDelete(db.get(), "ADMIN"), -1);
    EXPECT_EQ(SLIBErrorGet(), 0xB800);
}

TEST(UserDbDelete, AnAccountSharingItsUidKeepsIt)
{
    // carol shares alice's uid 1026, so the uid index lists both keys. Deleting ALICE must leave
    // CAROL under 1026.
    AccountFiles files = Fixture();
    files.passwd += "carol:x:1026:100:::\n";
    files.shadow += "carol:h:1:0:99999:7:::\n";
    DbPtr db = OpenFixture(files);
    EXPECT_EQ(UidRecords(db.get(), 1026), (std::vector<std::string>{"ALICE", "CAROL"}));
    ASSERT_EQ(VAKOUserDBDelete(db.get(), "ALICE"), 0);
    EXPECT_EQ(UidRecords(db.get(), 1026), std::vector<std::string>{"CAROL"});
    ASSERT_EQ(VAKOUserDBDump(db.get()), 0);
    // Searched with the leading newline, so a match must be a whole line.
    EXPECT_NE(vakotest::ReadFile(vakotest::kPasswdFile).find("\ncarol:x:1026:100:::\n"), std::string::npos);
}

TEST(UserDbCheckExists, NameAsStored)
{
    DbPtr db = OpenFixture();
    char out[16];
    // The stored name is copied into out in its original case.
    EXPECT_EQ(VAKOUserDBCheckExists(db.get(), "ALICE", 5, out, sizeof out), 1);
    EXPECT_STREQ(out, "alice");
    // A null buffer with size 0 only checks that the account exists.
    EXPECT_EQ(VAKOUserDBCheckExists(db.get(), "ALICE", 5, nullptr, 0), 1);
    EXPECT_EQ(VAKOUserDBCheckExists(db.get(), "ALICE", 5, out, 0), 0);
    // "alice" needs 6 bytes with its NUL.
    EXPECT_EQ(VAKOUserDBCheckExists(db.get(), "ALICE", 5, out, 5), 0); // no room for the NUL
    EXPECT_EQ(VAKOUserDBCheckExists(db.get(), "ALICE", 5, out, 6), 1);
    SLIBErrorSet(0);
    // A key that is only a prefix of ALICE does not match, and the call sets 0x1D00.
    EXPECT_EQ(VAKOUserDBCheckExists(db.get(), "ALIC", 4, out, sizeof out), 0);
    EXPECT_EQ(SLIBErrorGet(), 0x1D00);
    // A null buffer with a nonzero size is refused with 0x0D00.
    EXPECT_EQ(VAKOUserDBCheckExists(db.get(), "ALICE", 5, nullptr, 4), 0);
    EXPECT_EQ(SLIBErrorGet(), 0x0D00);

    // A 492-character name needs 493 bytes with its NUL: a buffer of 493 succeeds and one of 492
    // fails.
    std::string name(492, 'n'), key(492, 'N');
    std::string line = name + ":x:1060:100:::";
    ASSERT_EQ(VAKOBDbSet(db->pPWDName, key.c_str(), 493, line.c_str(), static_cast<int>(line.size()) + 1), 0);
    std::vector<char> big(493);
    EXPECT_EQ(VAKOUserDBCheckExists(db.get(), key.c_str(), 492, big.data(), 493), 1);
    EXPECT_EQ(std::string(big.data()), name);
    EXPECT_EQ(VAKOUserDBCheckExists(db.get(), key.c_str(), 492, big.data(), 492), 0);

    // A name record with no fields after the name makes the call fail with 0x4000 and leaves out
    // as an empty string.
    ASSERT_EQ(VAKOBDbSet(db->pPWDName, "ODD", 4, "odd", 4), 0);
    SLIBErrorSet(0);
    EXPECT_EQ(VAKOUserDBCheckExists(db.get(), "ODD", 3, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(SLIBErrorGet(), 0x4000);
}

// Makes uids taken or free in the uid file.
void Take(VAKOUSERDB *db, int uid)
{
    char key[16];
    // Uid keys are six zero-padded digits plus the NUL, 7 bytes in all. For example, 1501 gives
    // "001501". The value "X" only marks the uid as taken.
    snprintf(key, sizeof key, "%06d", uid);
    ASSERT_EQ(VAKOBDbSet(db->pPWDUID, key, 7, "X", 2), 0);
}
void Free(VAKOUSERDB *db, int uid)
{
    char key[16];
    snprintf(key, sizeof key, "%06d", uid);
    // The result is ignored, so freeing a uid that was never taken is harmless here.
    VAKOBDbDelete(db->pPWDUID, key, 7);
}
void SetCurrent(VAKOUSERDB *db, int32_t uid)
{
    // Stores the last uid handed out. The free-uid search starts just after it, so 1500 with 1501
    // and 1502 taken gives 1503.
    ASSERT_EQ(VAKOBDbWordSet(db->pPWDUID, SZK_BDB_CURRENT_UID, CB_BDB_CURRENT_UID, uid), 0);
}

TEST(UserDbFreeUid, SearchUpwardAndWrap)
{
    // Taken in the fixture: 0, 1000, 1024 to 1027.
    struct Case {
        const char *what;
        void (*setup)(VAKOUSERDB *);
        int uid;
    } cases[] = {
        {"after the last one handed out",
         [](VAKOUSERDB *db) {
             SetCurrent(db, 1500);
             Take(db, 1501);
             Take(db, 1502);
         },
         1503},
        {"wraps from 3072 to 1024",
         [](VAKOUSERDB *db) {
             // Starting after 3072, the top of the range, the search wraps to 1024 once 1024 has
             // been freed.
             SetCurrent(db, 3072);
             Free(db, 1024);
         },
         1024},
        {"wraps past taken ones",
         [](VAKOUSERDB *db) {
             // The search starts after 3071, but 3072 is taken. It wraps to 1024, and since 1024
             // to 1027 are taken, the result is 1028.
             SetCurrent(db, 3071);
             Take(db, 3072);
         },
         1028},
        {"a start out of range begins at 1024", [](VAKOUSERDB *db) { SetCurrent(db, 5000); }, 1028},
        {"the largest start there is", [](VAKOUSERDB *db) { SetCurrent(db, INT32_MAX); }, 1028},
        {"below the range", [](VAKOUSERDB *db) { SetCurrent(db, 100); }, 1028},
        {"no last uid: after the largest",
         [](VAKOUSERDB *db) {
             // Without a stored last uid, the search starts after the largest uid taken, here
             // 2000.
             ASSERT_EQ(VAKOBDbDelete(db->pPWDUID, SZK_BDB_CURRENT_UID, CB_BDB_CURRENT_UID), 0);
             Take(db, 2000);
         },
         2001},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DbPtr db = OpenFixture();
        c.setup(db.get());
        EXPECT_EQ(VAKOUserGetFreeUid(db.get()), c.uid);
        // The handle is closed before the cache files are removed, so the next case opens them
        // fresh from the fixture.
        db.reset();
        for (const char *f : {vakotest::kUserDbName, vakotest::kUserDbUid})
            vakotest::RemoveFile(f);
    }
}

TEST(UserDbFreeUid, NamesAndUidsOfKeptLinesAreNoNewAccounts)
{
    // Lines the cache keeps out, which the system may still read as
    // accounts: "Bob" beside bob, carol with a NUL byte in her description,
    // and a uid of a name that is no UTF-8 text.
    AccountFiles files = Fixture();
    files.passwd += "Bob:x:1028:100::/home/Bob:/bin/sh\n";
    // The NUL byte is appended as a separate char, since a string literal would end there.
    files.passwd += std::string("carol:x:1029:100:Ca") + '\0' + "rol:/home:/bin/sh\n";
    // The byte 0xE9 on its own is not valid UTF-8.
    files.passwd += "caf\xe9:x:1030:100:::\n";
    DbPtr db = OpenFixture(files);
    // The search starts after 1027. The kept lines hold 1028 to 1030, so the first free uid is
    // 1031.
    SetCurrent(db.get(), 1027);
    EXPECT_EQ(VAKOUserGetFreeUid(db.get()), 1031);
    // Bob's line gets no uid record in the cache, yet its uid 1028 is still skipped.
    EXPECT_TRUE(UidRecords(db.get(), 1028).empty());
    SLIBErrorSet(0);
    // "Carol" is refused because carol exists in the kept lines, even though the cache has no
    // CAROL key.
    EXPECT_EQ(VAKOUserDBSet(db.get(), nullptr, 0, Make("Carol", "p", 1031).get()), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x1C00);
    // Nor does a rename take such a name, or bob's once bob is gone.
    UserPtr alice = Get(db.get(), "ALICE");
    ASSERT_NE(alice, nullptr);
    UserPtr carol = Make("carol", alice->szPasswd, 1026);
    SLIBErrorSet(0);
    EXPECT_EQ(VAKOUserDBSet(db.get(), "ALICE", 5, carol.get()), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x1C00);
    ASSERT_EQ(VAKOUserDBDelete(db.get(), "BOB"), 0);
    SLIBErrorSet(0);
    // Even after BOB is deleted, "bob" is still refused, because the kept "Bob" line stands in the
    // files.
    EXPECT_EQ(VAKOUserDBSet(db.get(), nullptr, 0, Make("bob", "p", 1031).get()), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x1C00);
    EXPECT_EQ(Record(db->pPWDName, "CAROL"), userdb::kAbsent);
}

TEST(UserDbFreeUid, NoneLeft)
{
    DbPtr db = OpenFixture();
    // Together with the fixture's 1024 to 1027, this takes every uid up to 3072, so the search
    // finds none. A null handle also returns -1.
    for (int uid = 1028; uid <= 3072; uid++)
        Take(db.get(), uid);
    SetCurrent(db.get(), 2000);
    SLIBErrorSet(0);
    EXPECT_EQ(VAKOUserGetFreeUid(db.get()), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x1F00);
    EXPECT_EQ(VAKOUserGetFreeUid(nullptr), -1);
}

TEST(UserDbRecords, ChangeAddRemoveAndDump)
{
    // One change, one add at the first free uid, one delete and then a dump. The written files
    // must hold exactly the remaining accounts in the order shown, with bob gone.
    DbPtr db = OpenFixture();
    UserPtr alice = Get(db.get(), "ALICE");
    ASSERT_NE(alice, nullptr);
    VAKOUSER *raw = alice.release();
    ASSERT_EQ(VAKOUserAlloc(&raw, "alice", std::string(raw->szPasswd).c_str(), 1026, 100, "a:b",
                            "/var/services/homes/alice", "/bin/csh", 20000, 0, "new@example.com", 4),
              0);
    alice.reset(raw);
    ASSERT_EQ(VAKOUserDBSet(db.get(), "ALICE", 5, alice.get()), 0);
    // The first free uid after the fixture's 1027 is 1028.
    UserPtr carol = Make("carol", "password", VAKOUserGetFreeUid(db.get()), "C");
    ASSERT_EQ(carol->uid, 1028);
    ASSERT_EQ(VAKOUserDBSet(db.get(), nullptr, 0, carol.get()), 0);
    ASSERT_EQ(VAKOUserDBDelete(db.get(), "BOB"), 0);
    ASSERT_EQ(VAKOUserDBDump(db.get()), 0);

    AccountFiles f = vakotest::ReadAccountFiles();
    const std::string aliceShadow = Record(db->pPWDShadow, "ALICE"), carolShadow = Record(db->pPWDShadow, "CAROL");
    const std::string aliceSmb = Record(db->pPWDSMB, "ALICE"), carolSmb = Record(db->pPWDSMB, "CAROL");
    EXPECT_EQ(f.passwd, "root:x:0:0:root:/root:/bin/sh\n"
                        "daemon:x:1000:1:daemon:/:/sbin/nologin\n"
                        "admin:x:1024:100:System default user:/var/services/homes/admin:/bin/sh\n"
                        "guest:x:1025:100:Guest:/nonexist:/sbin/nologin\n"
                        "alice:x:1026:100:a;,b:/var/services/homes/alice:/bin/csh\n"
                        "carol:x:1028:100:C:/var/services/homes/x:/bin/sh\n");
    EXPECT_EQ(f.shadow, "root:$1$Rt$Ea9sRo/vB1WnRWhGbeBQd1:15000:0:99999:7:::\n"
                        "daemon:*:15000:0:99999:7:::\n"
                        "admin:$1$Ad$0.1Vy4C2TzX9HskzOZ2gi/:15000:0:99999:7:::\n"
                        "guest:!:15000:100000:99999:7:::\n" +
                            aliceShadow + "\n" + carolShadow + "\n");
    EXPECT_EQ(aliceShadow, "alice:$1$xy$GSi9DZ/itmn9/ge6aijPn/:" + std::to_string(Today()) + ":0:99999:7::20000:");
    // The misc file keeps its two header lines ahead of the name:privilege:mail lines. alice shows
    // her new privilege 4 and her new mail.
    EXPECT_EQ(f.vakouserConf, "#$_@UID__INDEX@_$1027$\n"
                              "# record user misc, format \"user_name:user_privilege:user_mail\"\n"
                              "root:0:\n"
                              "daemon:0:\n"
                              "admin:5:admin@example.com\n"
                              "guest:0:\n"
                              "alice:4:new@example.com\n"
                              "carol:0:\n");
    // Untouched SMB lines keep the fixture's LCT. The lines for alice and carol are compared with
    // the records read back.
    EXPECT_EQ(
        f.smbpasswd,
        "root:0:AAD3B435B51404EEAAD3B435B51404EE:31D6CFE0D16AE931B73C59D7E0C089C0:[U          ]:LCT-5F5E1000:\n"
        "admin:1024:E5991052A854EFB93B16FA52F622F879:88710D362516B0F75D6E48043025A8D9:[U          ]:LCT-5F5E1000:\n"
        "guest:1025:AAD3B435B51404EEAAD3B435B51404EE:31D6CFE0D16AE931B73C59D7E0C089C0:[U          ]:LCT-5F5E1000:\n" +
            aliceSmb + "\n" + carolSmb + "\n");
    EXPECT_TRUE(
        StartsWith(aliceSmb, std::string("alice:1026:") + kLmPassword + ":" + kNtPassword + ":[U          ]:LCT-"));
    // The next open finds the caches in step.
    userdb::Mark(db.get());
    db.reset();
    db = userdb::Open();
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(userdb::Marked(db.get()));
}

TEST(UserDbRecords, RefusedArguments)
{
    // Each refusal is recorded under the operation's own source name.
    DbPtr db = OpenFixture();
    // u stays null. The set case without a database passes it as its record.
    VAKOUSER *u = nullptr;
    char out[8];
    struct Case {
        const char *what;
        std::function<int()> call;
        int failed; // the result that tells a failure
        const char *src;
    } cases[] = {
        {"get without a database", [&] { return VAKOUserDBGet(nullptr, "ALICE", &u); }, -1, "user_db_get"},
        {"get without a key", [&] { return VAKOUserDBGet(db.get(), nullptr, &u); }, -1, "user_db_get"},
        {"get without a record", [&] { return VAKOUserDBGet(db.get(), "ALICE", nullptr); }, -1, "user_db_get"},
        {"set without a record", [&] { return VAKOUserDBSet(db.get(), nullptr, 0, nullptr); }, -1, "user_db_set"},
        {"set without a database", [&] { return VAKOUserDBSet(nullptr, nullptr, 0, u); }, -1, "user_db_set"},
        {"delete", [] { return VAKOUserDBDelete(nullptr, "ALICE"); }, -1, "user_db_delete"},
        {"exists without an output", [&] { return VAKOUserDBCheckExists(db.get(), "ALICE", 5, nullptr, 8); }, 0,
         "user_db_check_exists"},
        {"exists without a key", [&] { return VAKOUserDBCheckExists(db.get(), nullptr, 0, out, 8); }, 0,
         "user_db_check_exists"},
    };
    // CheckExists reports failure as 0 and the other calls as -1, hence a failed value for each
    // case.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SLIBErrorSet(0);
        EXPECT_EQ(c.call(), c.failed);
        EXPECT_EQ(SLIBErrorGet(), 0x0D00);
        EXPECT_STREQ(SLIBErrorGetFile(), c.src);
    }
}

} // namespace
