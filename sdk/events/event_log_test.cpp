#include "vako/event_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "slib/error.h"
#include "vakotest/eventlog.h"
#include "vakotest/accounts.h"
#include "vakotest/flockhold.h"
#include "vakotest/fsyncfault.h"
#include "vakotest/paths.h"
#include "vakotest/planted.h"
#include "vakotest/sleeps.h"
#include "vako/event_log_size.h"
#include "vakotest/testkit.h"

using evtest::Be16;
using evtest::Be32;
using evtest::Events;
using evtest::Get16;
using evtest::Get32;
using evtest::Header;
using evtest::Live;
using evtest::Rec;
using vakotest::FileExists;
using vakotest::ReadFile;
using vakotest::WriteFile;

namespace {

constexpr const char *kLog = "/var/log/test.log";
constexpr const char *kVictims = "/var/log/victims";
constexpr const char *kVictim = "/var/log/victims/victim";

class EventLog : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("USERNAME", "u", 1);
        LogSizeLimitSet(65536);
    }
};

// Writes a record of exactly len bytes (event id ev) with the library.
int Put(uint32_t ev, size_t len, const char *path = kLog)
{
    size_t text = len - 24 - evtest::Source().size() - 1;
    return LogWriteRecord(path, 1, ev, std::string(text, 'a').c_str(), "", "", "");
}

// A record as the library writes it for this program and user "u".
Rec Expected(uint16_t level, uint32_t ev, uint32_t time, std::vector<std::string> s)
{
    Rec r;
    r.level = level;
    r.time = time;
    r.source = evtest::Source();
    r.user = "u";
    r.event = ev;
    for (int i = 0; i < 4; i++)
        r.s[i] = s[static_cast<size_t>(i)];
    return r;
}

TEST_F(EventLog, FirstRecordIntoAMissingFile)
{
    uint32_t t0 = static_cast<uint32_t>(time(nullptr));
    ASSERT_EQ(LogWriteRecord(kLog, 3, 0x11100800, "disk full", "b", "", "dd"), 0);
    uint32_t t1 = static_cast<uint32_t>(time(nullptr));
    std::string b = ReadFile(kLog);
    ASSERT_GE(b.size(), 40u);
    uint32_t t = Get32(b, 16 + 4);
    EXPECT_GE(t, t0);
    EXPECT_LE(t, t1);
    std::string rec = evtest::Encode(Expected(3, 0x11100800, t, {"disk full", "b", "", "dd"}));
    // The head spelled out: length, level, time, source and user lengths, event, four lengths.
    std::string head = Be16(static_cast<uint16_t>(rec.size())) + Be16(3) + Be32(t) +
                       Be16(static_cast<uint16_t>(evtest::Source().size())) + Be16(1) +
                       std::string("\x11\x10\x08\x00", 4) + Be16(9) + Be16(1) + Be16(0) + Be16(2);
    EXPECT_EQ(rec.substr(0, 24), head);
    EXPECT_EQ(b, std::string("VAKO") + std::string(4, '\0') + Be32(16) + Be32(16 + static_cast<uint32_t>(rec.size())) +
                     rec);
    EXPECT_EQ(vakotest::FileMode(kLog), 0600u);
}

TEST_F(EventLog, AppendsAfterTheEndAndKeepsTheReservedWord)
{
    WriteFile(kLog, Header(16, 16, 0x01020304), 0644);
    ASSERT_EQ(Put(1, 60), 0);
    ASSERT_EQ(Put(2, 70), 0);
    std::string b = ReadFile(kLog);
    EXPECT_EQ(b.substr(0, 16), Header(16, 146, 0x01020304));
    EXPECT_EQ(Events(Live(b)), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(vakotest::FileMode(kLog), 0600u);
}

TEST_F(EventLog, RecordsLongerThan65535BytesAreRefused)
{
    char *rec = reinterpret_cast<char *>(1);
    std::string big(65535 - 24 - evtest::Source().size() - 1, 'x');
    EXPECT_EQ(LogRecordBuild(&rec, 1, 1, big.c_str(), "", "", ""), 65535);
    free(rec);
    EXPECT_EQ(LogRecordBuild(&rec, 1, 1, big.c_str(), "y", "", ""), 0);
    EXPECT_EQ(rec, nullptr);
    EXPECT_EQ(SLIBErrorGet(), 0x0D00);
    EXPECT_EQ(LogWriteRecord(kLog, 1, 1, big.c_str(), "", "", "y"), -1);
    std::string b = ReadFile(kLog);
    EXPECT_EQ(b, Header(16, 16));
}

// Where the ring puts a record, and what it drops for it: the log as it
// stands (its bytes, then the records the library wrote into it), one more
// record written, then the header, the live records and the end marker.
struct Write {
    uint32_t event;
    size_t len;
    int result = 0;
};

struct Ring {
    const char *name;
    uint32_t limit;
    std::string log = {};           // the file's bytes first ("": no file)
    std::vector<Write> before = {}; // records written next, each with its result
    Write put;                      // the record written last
    // After it, each looked at when given: start and end offsets, the live
    // records' events, an end marker's offset, the first 16 bytes, the
    // file's size, a message of the system log; keepsLog: the bytes of log
    // stay as they were.
    uint32_t start = 0, end = 0;
    std::optional<std::vector<uint32_t>> events = std::nullopt;
    size_t marker = 0;
    std::string head = {};
    size_t size = 0;
    const char *logged = nullptr;
    bool keepsLog = false;
};

void PrintTo(const Ring &r, std::ostream *os) { *os << r.name; }

std::vector<Ring> Rings()
{
    using V = std::vector<uint32_t>;
    const std::string bad = evtest::Encode(evtest::Sized(100, 1));
    return {
        // 16 + 4 x 60 = 256, and 256 + 70 + 2 > 300: the marker at 256, records
        // 1 and 2 dropped (120 > 70), the record at 16.
        {.name = "NoRoomBeforeTheLimitDropsTheOldestAndWrapsToTheHeader",
         .limit = 300,
         .before = {{1, 60}, {2, 60}, {3, 60}, {4, 60}},
         .put = {5, 70},
         .start = 136,
         .end = 86,
         .events = V{3, 4, 5},
         .marker = 256},
        {.name = "ExactlyTheRoomLeftBeforeTheMarkerFits",
         .limit = 16 + 60 + 2,
         .put = {1, 60},
         .start = 16,
         .end = 76,
         .events = V{1}},
        // Wrapped: start 136, end 86; the gap 50 > 40 takes the record.
        {.name = "WrappedRingWritesIntoTheGap",
         .limit = 300,
         .before = {{1, 60}, {2, 60}, {3, 60}, {4, 60}, {5, 70}},
         .put = {6, 40},
         .start = 136,
         .end = 126,
         .events = V{3, 4, 5, 6}},
        // Then a gap of 10: record 3 dropped (gap 70 > 50), the record at 126.
        {.name = "WrappedRingDropsWhenTheGapIsTooSmall",
         .limit = 300,
         .before = {{1, 60}, {2, 60}, {3, 60}, {4, 60}, {5, 70}, {6, 40}},
         .put = {7, 50},
         .start = 196,
         .end = 176,
         .events = V{4, 5, 6, 7}},
        // Older part: one record at 200 (up to the marker at 260); newer part
        // 16..100. Gap 100 + 60 = 160 <= 170: the older part is gone;
        // 400 - 100 - 2 > 170: written at 100.
        {.name = "WrappedRingWhoseOlderPartRunsOutContinuesAfterTheEnd",
         .limit = 400,
         .log = Header(200, 100) + evtest::Encode(evtest::Sized(84, 1)) + std::string(100, 'z') +
                evtest::Encode(evtest::Sized(60, 3)) + Be16(0),
         .put = {4, 170},
         .start = 16,
         .end = 270,
         .events = V{1, 4}},
        // Newer part 16..200 (records 1, 2, 3); older part: record 9 at 220
        // and the marker at 260. Gap 20 + 40 <= 100 and 280 - 200 - 2 < 100:
        // marker at 200, records 1 and 2 dropped (120 > 100), written at 16.
        {.name = "WrappedRingWithoutRoomAfterTheEndWrapsAgain",
         .limit = 280,
         .log = Header(220, 200) + evtest::Encode(evtest::Sized(60, 1)) + evtest::Encode(evtest::Sized(60, 2)) +
                evtest::Encode(evtest::Sized(64, 3)) + std::string(20, 'z') + evtest::Encode(evtest::Sized(40, 9)) +
                Be16(0),
         .put = {4, 100},
         .start = 136,
         .end = 116,
         .events = V{3, 4},
         .marker = 200},
        // Newer part 16..100 (records 1 and 2), older part record 3 at 200.
        // Every record dropped leaves 160 < 200 free: the ring is empty, and
        // 16 + 200 + 2 <= 280.
        {.name = "WrappedRingThatEmptiesWhileWrappingAgainStartsAtTheHeader",
         .limit = 280,
         .log = Header(200, 100) + evtest::Encode(evtest::Sized(40, 1)) + evtest::Encode(evtest::Sized(44, 2)) +
                std::string(100, 'z') + evtest::Encode(evtest::Sized(60, 3)) + Be16(0),
         .put = {4, 200},
         .start = 16,
         .end = 216,
         .events = V{4}},
        // 116 + 120 + 2 > 200, and dropping record 1 frees only 100: the ring
        // is empty then, and 16 + 120 + 2 <= 200.
        {.name = "RecordThatFitsOnlyAfterTheRingEmptiedGoesToTheHeader",
         .limit = 200,
         .before = {{1, 100}},
         .put = {2, 120},
         .start = 16,
         .end = 136,
         .events = V{2}},
        // 16 + 183 + 2 > 200: the marker goes to 16, nothing can make room.
        {.name = "RecordLargerThanTheRingIsRefused",
         .limit = 200,
         .put = {1, 183, -1},
         .marker = 16,
         .head = Header(16, 16)},
        {.name = "RecordOneByteSmallerFitsTheRing",
         .limit = 200,
         .before = {{1, 183, -1}},
         .put = {2, 182},
         .start = 16,
         .end = 198,
         .events = V{2}},
        // End already beyond the limit: the room is negative, never a huge
        // number; nothing is written past the old end but its marker.
        {.name = "EndPastALoweredLimitIsNoRoom",
         .limit = 100,
         .log = Header(16, 156) + evtest::Encode(evtest::Sized(70, 1)) + evtest::Encode(evtest::Sized(70, 2)),
         .put = {3, 50},
         .start = 86,
         .end = 66,
         .events = V{2, 3},
         .size = 158},
        // End at 100 but nothing readable at the header: the ring is not sound.
        {.name = "WrappedRingWithAnEmptyNewerPartFails",
         .limit = 280,
         .log = Header(200, 100) + std::string(184, '\0') + evtest::Encode(evtest::Sized(60, 3)) + Be16(0),
         .put = {4, 170, -1},
         .logged = "sdk/vakolog1 : lline 150"},
        // Bad records met while dropping fail the write; the header and the
        // records stay as they were (the end marker may follow them).
        {.name = "ZeroLengthWhileDroppingFails",
         .limit = 200,
         .log = Header(16, 176) + std::string(60, '\0') + bad,
         .put = {2, 120, -1},
         .keepsLog = true},
        {.name = "RecordCutShortWhileDroppingFails",
         .limit = 200,
         .log = Header(16, 176) + bad.substr(0, 1),
         .put = {2, 120, -1},
         .keepsLog = true},
        {.name = "LengthPastTheEndWhileDroppingFails",
         .limit = 200,
         .log = Header(16, 116) + Be16(150) + bad.substr(2),
         .put = {2, 120, -1},
         .keepsLog = true},
        // A header cut short, or offsets outside the records: the ring starts
        // afresh.
        {.name = "HeaderCutShortStartsAfresh",
         .limit = 65536,
         .log = std::string("VAKO\0\0", 6),
         .put = {7, 40},
         .start = 16,
         .end = 56,
         .events = V{7}},
        {.name = "StartInsideTheHeaderStartsAfresh",
         .limit = 65536,
         .log = Header(4, 16),
         .put = {7, 40},
         .start = 16,
         .end = 56,
         .events = V{7}},
        {.name = "EndInsideTheHeaderStartsAfresh",
         .limit = 65536,
         .log = Header(16, 0),
         .put = {7, 40},
         .start = 16,
         .end = 56,
         .events = V{7}},
        {.name = "EndPastTheFileStartsAfresh",
         .limit = 65536,
         .log = Header(16, 1u << 30),
         .put = {7, 40},
         .start = 16,
         .end = 56,
         .events = V{7}},
        {.name = "StartPastTheFileStartsAfresh",
         .limit = 65536,
         .log = Header(0xFFFFFFF0, 16) + std::string(40, 'r'),
         .put = {7, 40},
         .start = 16,
         .end = 56,
         .events = V{7}},
        // A wrong magic: a fresh header, the reserved bytes kept.
        {.name = "CorruptMagicGetsAFreshHeaderAndKeepsTheReservedBytes",
         .limit = 65536,
         .log = std::string("XAKOrsvd") + Be32(500) + Be32(900) + std::string(40, 'q'),
         .put = {1, 40},
         .events = V{1},
         .head = std::string("VAKOrsvd") + Be32(16) + Be32(56)},
    };
}

class EventLogRing : public EventLog, public testing::WithParamInterface<Ring> {};

TEST_P(EventLogRing, TheRecordGoesWhereTheRingHasRoom)
{
    const Ring &r = GetParam();
    LogSizeLimitSet(r.limit);
    if (!r.log.empty())
        WriteFile(kLog, r.log);
    for (const Write &w : r.before)
        ASSERT_EQ(Put(w.event, w.len), w.result);
    EXPECT_EQ(Put(r.put.event, r.put.len), r.put.result);
    const std::string b = ReadFile(kLog);
    if (r.start) {
        EXPECT_EQ(Get32(b, 8), r.start);
    }
    if (r.end) {
        EXPECT_EQ(Get32(b, 12), r.end);
    }
    if (r.events) {
        EXPECT_EQ(Events(Live(b)), *r.events);
    }
    if (r.marker) {
        EXPECT_EQ(Get16(b, r.marker), 0u) << "no end marker at " << r.marker;
    }
    if (!r.head.empty()) {
        EXPECT_EQ(b.substr(0, 16), r.head);
    }
    if (r.size) {
        EXPECT_EQ(b.size(), r.size);
    }
    if (r.logged) {
        EXPECT_TRUE(vakotest::SyslogHas(r.logged));
    }
    if (r.keepsLog) {
        EXPECT_EQ(b.substr(0, r.log.size()), r.log);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, EventLogRing, testing::ValuesIn(Rings()),
                         [](const testing::TestParamInfo<Ring> &p) { return std::string(p.param.name); });

TEST_F(EventLog, TextsAreStoredAsGivenByTheWriterAndBlankedByTheClassCall)
{
    WriteFile("/etc/vakolog.conf", "syslogfile=\"/var/log/vakosys.log\"\n");
    ASSERT_EQ(VAKOLogSet1(1, 2, 0x12A00003, nullptr, "", "x", "yz"), 0);
    std::vector<Rec> recs = Live(ReadFile("/var/log/vakosys.log"));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].s[0], "");
    EXPECT_EQ(recs[0].s[1], " ");
    EXPECT_EQ(recs[0].s[2], "x");
    EXPECT_EQ(recs[0].s[3], "yz");
    EXPECT_EQ(recs[0].level, 2);
    EXPECT_EQ(recs[0].event, 0x12A00003u);
}

TEST_F(EventLog, UserName)
{
    struct Case {
        const char *env; // nullptr: unset
        std::string want;
    };
    const Case cases[] = {
        {"bob", "bob"},
        {"root", "admin"},
        {"", ""},
    };
    for (const Case &c : cases) {
        if (c.env)
            setenv("USERNAME", c.env, 1);
        else
            unsetenv("USERNAME");
        EXPECT_EQ(LogCurrentUserName(), c.want) << (c.env ? c.env : "(unset)");
    }
    setenv("USERNAME", std::string(300, 'n').c_str(), 1);
    EXPECT_EQ(LogCurrentUserName(), std::string(255, 'n'));
}

TEST_F(EventLog, UserNameOfTheEffectiveUid)
{
    // The tests run with the effective uid 0.
    unsetenv("USERNAME");
    struct Case {
        const char *what;
        const char *passwd, *shadow;
        std::string want;
    } cases[] = {
        {"root", "root:x:0:0:root:/root:/bin/sh\n", "root:*:15000:0:99999:7:::\n", "admin"},
        {"another name", "sysop:x:0:0::/root:/bin/sh\n", "sysop:*:15000:0:99999:7:::\n", "sysop"},
        {"no account of the uid", "bob:x:1026:100::/:/bin/sh\n", "bob:*:15000:0:99999:7:::\n", ""},
        {"no shadow record", "root:x:0:0:root:/root:/bin/sh\n", "", ""},
    };
    time_t mtime = vakotest::kAccountsMtime;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new modification time: the user database is rebuilt from these.
        vakotest::WriteAccountFiles({c.passwd, c.shadow, "", ""}, mtime++);
        EXPECT_EQ(LogCurrentUserName(), c.want);
    }
}

// The name is looked up once for the account files as they are: records
// that follow do not open the user database again (its caches, removed,
// stay away) until a file changes.
TEST_F(EventLog, UserNameLookedUpOncePerStateOfTheAccountFiles)
{
    unsetenv("USERNAME");
    vakotest::WriteAccountFiles({"root:x:0:0:root:/root:/bin/sh\n", "root:*:15000:0:99999:7:::\n", "", ""});
    EXPECT_EQ(LogCurrentUserName(), std::string("admin"));
    ASSERT_TRUE(FileExists(vakotest::kUserDbUid));
    vakotest::RemoveFile(vakotest::kUserDbName);
    vakotest::RemoveFile(vakotest::kUserDbUid);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(LogCurrentUserName(), std::string("admin"));
    EXPECT_FALSE(FileExists(vakotest::kUserDbUid));

    vakotest::WriteAccountFiles({"sysop:x:0:0::/root:/bin/sh\n", "sysop:*:15000:0:99999:7:::\n", "", ""},
                                vakotest::kAccountsMtime + 1);
    EXPECT_EQ(LogCurrentUserName(), std::string("sysop"));
    vakotest::SetMtime(vakotest::kShadowFile, vakotest::kAccountsMtime + 2);
    vakotest::RemoveFile(vakotest::kUserDbUid);
    EXPECT_EQ(LogCurrentUserName(), std::string("sysop"));
    EXPECT_TRUE(FileExists(vakotest::kUserDbUid));
}

TEST_F(EventLog, ClassesWithoutAFile)
{
    vakotest::SyslogClear();
    EXPECT_EQ(VAKOLogSet1(4, 1, 1, "a", "b", "c", "d"), -1);
    EXPECT_TRUE(vakotest::SyslogTexts().empty());
    for (int cls : {0, 9, -1}) {
        vakotest::SyslogClear();
        EXPECT_EQ(VAKOLogSet1(cls, 1, 1, "a", "b", "c", "d"), -1);
        EXPECT_EQ(vakotest::SyslogLines(), (std::vector<vakotest::SyslogLine>{{LOG_ERR, "logclass error!"}}));
    }
    EXPECT_FALSE(FileExists("/etc/vakolog.conf"));
}

TEST_F(EventLog, MissingConfigurationIsWrittenAndTheClassDefaultUsedOnce)
{
    ASSERT_EQ(VAKOLogSet1(1, 1, 1, "a", "b", "c", "d"), 0);
    EXPECT_EQ(ReadFile("/etc/vakolog.conf"), "syslogfile\t=\t\"/var/log/vakosys.log\"\n"
                                             "syslogfilesize_MAX\t=\t\"65536\"\n"
                                             "manlogfile\t=\t\"/var/log/vakoman1.log\"\n"
                                             "manlogfilesize_MAX\t=\t\"65536\"\n"
                                             "connlogfile\t=\t\"/var/log/vakoconn.log\"\n"
                                             "connlogfilesize_MAX\t=\t\"65536\"\n"
                                             "bkplogfile\t=\t\"/var/log/vakobackup.log\"\n"
                                             "bkplogfilesize_MAX\t=\t\"65536\"\n"
                                             "copylogfile\t=\t\"/var/log/vakocopy.log\"\n"
                                             "copylogfilesize_MAX\t=\t\"65536\"\n"
                                             "netbkplogfile\t=\t\"/var/log/vakonetbkp.log\"\n"
                                             "netbkplogfilesize_MAX\t=\t\"65536\"\n"
                                             "surlogfile\t=\t\"/var/log/vakosur.log\"\n"
                                             "surlogfilesize_MAX\t=\t\"65536\"\n");
    EXPECT_EQ(LogSizeLimitGet(), 131072u);
    EXPECT_EQ(Live(ReadFile("/var/log/vakosys.log")).size(), 1u);
    ASSERT_EQ(VAKOLogSet1(2, 1, 2, "a", "b", "c", "d"), 0);
    EXPECT_EQ(LogSizeLimitGet(), 65536u);
    EXPECT_EQ(Live(ReadFile("/var/log/vakosys.log")).size(), 2u);
}

// The default settings are written whole under another name and put in
// place: root's and 0644 whatever the process's mask, never through a link
// at the name, and nothing at all where the disk is full (a file cut short
// would exist, and so never be written again).
TEST_F(EventLog, DefaultConfigurationIsPutInPlaceWhole)
{
    const std::string whole = "syslogfile\t=\t\"/var/log/vakosys.log\"\nsyslogfilesize_MAX\t=\t\"65536\"\n";
    mode_t mask = umask(077);
    ASSERT_EQ(LogSetLogConf(), 0);
    umask(mask);
    EXPECT_EQ(vakotest::FileMode("/etc/vakolog.conf"), 0644u);
    EXPECT_EQ(vakotest::FileUid("/etc/vakolog.conf"), 0u);
    EXPECT_EQ(ReadFile("/etc/vakolog.conf").substr(0, whole.size()), whole);
    for (const std::string &n : vakotest::ListDir("/etc"))
        EXPECT_FALSE(n.starts_with("vakolog.conf.")) << n;

    // A link at the name is replaced, its target left as it was.
    vakotest::RemoveFile("/etc/vakolog.conf");
    ASSERT_EQ(symlink("/etc/victim.conf", "/etc/vakolog.conf"), 0);
    ASSERT_EQ(VAKOLogSet1(1, 1, 1, "a", "", "", ""), 0);
    EXPECT_FALSE(FileExists("/etc/victim.conf"));
    EXPECT_EQ(vakotest::LinkTarget("/etc/vakolog.conf"), "<no link>");
    EXPECT_EQ(ReadFile("/etc/vakolog.conf").substr(0, whole.size()), whole);

    // No room: nothing is left at the name, and the next call writes it.
    vakotest::MountSmallVolume("/etc", 4096);
    vakotest::FillVolume("/etc");
    EXPECT_EQ(VAKOLogSet1(1, 1, 2, "a", "", "", ""), -1);
    EXPECT_FALSE(FileExists("/etc/vakolog.conf"));
    EXPECT_EQ(vakotest::ListDir("/etc"), std::vector<std::string>{"fill"});
    ASSERT_EQ(unlink("/etc/fill"), 0);
    ASSERT_EQ(VAKOLogSet1(1, 1, 3, "a", "", "", ""), 0);
    EXPECT_EQ(ReadFile("/etc/vakolog.conf").substr(0, whole.size()), whole);
}

TEST_F(EventLog, EachClassWritesItsOwnFile)
{
    ASSERT_EQ(LogSetLogConf(), 0);
    const std::pair<int, const char *> files[] = {
        {1, "/var/log/vakosys.log"},    {2, "/var/log/vakosys.log"},  {3, "/var/log/vakoconn.log"},
        {5, "/var/log/vakobackup.log"}, {6, "/var/log/vakocopy.log"}, {7, "/var/log/vakonetbkp.log"},
        {8, "/var/log/vakosur.log"},
    };
    for (auto [cls, file] : files) {
        vakotest::SyslogClear();
        ASSERT_EQ(VAKOLogSet1(cls, 1, static_cast<uint32_t>(cls), "a", "", "", ""), 0) << cls;
        EXPECT_EQ(Events(Live(ReadFile(file))).back(), static_cast<uint32_t>(cls));
        std::vector<vakotest::SyslogLine> lines = vakotest::SyslogLines();
        vakotest::SyslogLine opened{LOG_INFO, "VAKO : log file /etc/vakolog.conf opened"};
        EXPECT_EQ(std::count(lines.begin(), lines.end(), opened), cls >= 3 ? 1 : 0) << cls;
    }
    // The limit of the last class read from the file.
    EXPECT_EQ(LogSizeLimitGet(), 65536u);
}

TEST_F(EventLog, LongPathFromTheConfigurationIsUsedWhole)
{
    std::string path = "/var/log/a-directory-with-a-long-name/connections-of-the-appliance.log";
    WriteFile("/etc/vakolog.conf", "connlogfile=\"" + path + "\"\nconnlogfilesize_MAX=\"4096\"\n");
    vakotest::MakeDirs("/var/log/a-directory-with-a-long-name");
    ASSERT_EQ(VAKOLogSet1(3, 1, 33, "a", "", "", ""), 0);
    EXPECT_EQ(Events(Live(ReadFile(path))), (std::vector<uint32_t>{33}));
    EXPECT_EQ(LogSizeLimitGet(), 4096u);
    EXPECT_EQ(vakotest::ListDir("/var/log/a-directory-with-a-long-name"),
              (std::vector<std::string>{"connections-of-the-appliance.log"}));
}

// A system log of 70000 bytes: 100-byte records from 16, end 69916.
std::string BigSystemLog()
{
    std::string b = Header(16, 16 + 699 * 100);
    for (uint32_t i = 0; i < 699; i++)
        b += evtest::Encode(evtest::Sized(100, i));
    b += std::string(70000 - b.size(), '\0');
    return b;
}

// Also when a failure before the call left 0x0200 recorded: a value that
// is no limit is no failure of the read.
TEST_F(EventLog, SizeSettingThatIsNoNumberKeepsTheLogAndUsesTheClassDefault)
{
    for (const char *value : {"", "0", "abc", "-5", "12x", "99999999999", "\"\""}) {
        SCOPED_TRACE(value);
        std::string conf = "syslogfile=\"/var/log/vakosys.log\"\n";
        if (*value)
            conf += std::string("syslogfilesize_MAX=") + value + "\n";
        WriteFile("/etc/vakolog.conf", conf);
        WriteFile("/var/log/vakosys.log", BigSystemLog());
        SLIBErrorSet(SLIB_ERR_OUT_OF_MEMORY);
        ASSERT_EQ(VAKOLogSet1(1, 1, 5000, "a", "", "", ""), 0);
        EXPECT_EQ(LogSizeLimitGet(), 131072u);
        std::vector<Rec> recs = Live(ReadFile("/var/log/vakosys.log"));
        ASSERT_EQ(recs.size(), 700u);
        EXPECT_EQ(recs.front().event, 0u);
        EXPECT_EQ(recs.back().event, 5000u);
    }
}

TEST_F(EventLog, SizeSettingShrinksTheLogBeforeTheWrite)
{
    WriteFile("/etc/vakolog.conf", "syslogfile=\"/var/log/vakosys.log\"\nsyslogfilesize_MAX=\"65536\"\n");
    WriteFile("/var/log/vakosys.log", BigSystemLog());
    ASSERT_EQ(VAKOLogSet1(1, 1, 5000, "a", "", "", ""), 0);
    EXPECT_EQ(LogSizeLimitGet(), 65536u);
    std::vector<Rec> recs = Live(ReadFile("/var/log/vakosys.log"));
    // 4464 bytes over: 45 records of 100 dropped; 654 kept, then the new one.
    ASSERT_EQ(recs.size(), 655u);
    EXPECT_EQ(recs.front().event, 45u);
    EXPECT_EQ(recs.back().event, 5000u);
}

TEST_F(EventLog, OffsetAccessorsAreBigEndian)
{
    WriteFile(kLog, Header(0x01020304, 0x0A0B0C0D));
    int fd = open(kLog, O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(LogHeaderCheck(fd), 4);
    EXPECT_EQ(LogStartOffsetGet(fd), 0x01020304);
    EXPECT_EQ(LogEndOffsetGet(fd), 0x0A0B0C0D);
    EXPECT_EQ(LogStartOffsetSet(fd, 0xA1B2C3D4), 4);
    EXPECT_EQ(LogEndOffsetSet(fd, 0x00000111), 4);
    EXPECT_EQ(LogTell(fd), 16);
    close(fd);
    EXPECT_EQ(ReadFile(kLog), Header(0xA1B2C3D4, 0x111));
    WriteFile(kLog, "VAKO1234567");
    fd = open(kLog, O_RDONLY);
    EXPECT_EQ(LogStartOffsetGet(fd), -1);
    EXPECT_EQ(LogEndOffsetGet(fd), -1);
    // A read-only descriptor: the write fails with its messages.
    vakotest::SyslogClear();
    EXPECT_EQ(LogStartOffsetSet(fd, 16), -1);
    EXPECT_EQ(
        vakotest::SyslogTexts(),
        (std::vector<std::string>{"VAKOLogWriteByte(): write() error!, input count is [4]", "sdk/vakolog1: line 160"}));
    close(fd);
}

// However the record finds its room, its bytes and the start it moved are
// on the disk before the end names them, or a power cut leaves an end past
// what was written: the end's write, the last of the append, fails, and
// nothing written before it waits for a sync.
struct Append {
    const char *name;
    uint32_t limit;
    std::vector<size_t> before; // the records put first
    size_t len;
};

const Append kAppends[] = {
    {"AfterTheEnd", 65536, {60}, 60},
    {"AtTheHeaderAfterDroppingTheOldest", 300, {60, 60, 60, 60}, 70},
    {"IntoTheGapOfAWrappedRing", 300, {60, 60, 60, 60, 70}, 40},
};

void PrintTo(const Append &a, std::ostream *os) { *os << a.name; }

class EventLogAppend : public EventLog, public testing::WithParamInterface<Append> {
protected:
    void PutBefore()
    {
        vakotest::RemoveFile(kLog);
        LogSizeLimitSet(GetParam().limit);
        uint32_t ev = 1;
        for (size_t len : GetParam().before)
            ASSERT_EQ(Put(ev++, len), 0);
    }
};

TEST_P(EventLogAppend, TheRecordIsSyncedBeforeTheEndNamesIt)
{
    PutBefore();
    vakotest::WatchDirs({"/var/log"});
    ASSERT_EQ(Put(99, GetParam().len), 0);
    const int writes = vakotest::WatchedCalls(vakotest::Watched::kWrite);
    vakotest::WatchDirs({});

    PutBefore();
    const std::string before = ReadFile(kLog);
    vakotest::WatchDirs({"/var/log"});
    vakotest::FailWatched(vakotest::Watched::kWrite, writes);
    EXPECT_EQ(Put(99, GetParam().len), -1);
    vakotest::WatchDirs({});
    struct stat st;
    ASSERT_EQ(stat(kLog, &st), 0);
    EXPECT_FALSE(vakotest::WrittenSinceSync(st.st_dev, st.st_ino));
    // The write that failed was the end's.
    EXPECT_EQ(Get32(ReadFile(kLog), 12), Get32(before, 12));
}

INSTANTIATE_TEST_SUITE_P(Table, EventLogAppend, testing::ValuesIn(kAppends),
                         [](const testing::TestParamInfo<Append> &p) { return std::string(p.param.name); });

TEST_F(EventLog, WriterWaitingForTheLockWritesIntoAFileRenamedOverTheLog)
{
    WriteFile(kLog, Header(16, 16));
    WriteFile("/var/log/new.log", Header(16, 16));
    vakotest::FlockHolder holder(kLog, "/var/log/new.log");
    pid_t writer = vakotest::ForkChild([] { return Put(9, 40) == 0 ? 0 : 1; });
    vakotest::WaitUntilOpen(writer, kLog);
    EXPECT_EQ(holder.Release(), 0);
    EXPECT_EQ(vakotest::WaitChild(writer), 0);
    EXPECT_EQ(Events(Live(ReadFile(kLog))), (std::vector<uint32_t>{9}));
}

TEST_F(EventLog, LockHeldLongerThanTheRetriesFailsTheWrite)
{
    WriteFile(kLog, Header(16, 16));
    vakotest::FlockHolder holder(kLog);
    vakotest::SyslogClear();
    vakotest::SleepLog pauses(vakotest::Pauses::Skipped);
    EXPECT_EQ(Put(9, 40), -1);
    // Ten more tries, a second apart.
    EXPECT_EQ(pauses.Micros(), std::vector<int64_t>(10, 1000000));
    EXPECT_TRUE(vakotest::SyslogHas("logfile /var/log/test.log lock error while writing!"));
    EXPECT_EQ(ReadFile(kLog), Header(16, 16));
}

TEST_F(EventLog, UnopenableLogIsReported)
{
    // A log that cannot be made on a read-only file system: ten more tries.
    ASSERT_EQ(mount("tmpfs", "/var/log", "tmpfs", MS_RDONLY, nullptr), 0);
    vakotest::SyslogClear();
    vakotest::SleepLog pauses(vakotest::Pauses::Skipped);
    EXPECT_EQ(Put(9, 40), -1);
    EXPECT_EQ(pauses.Micros(), std::vector<int64_t>(10, 1000000));
    EXPECT_TRUE(vakotest::SyslogHas("logfile /var/log/test.log open error while writing!"));
}

// What is not a regular file of its own with one name is refused at once,
// and nothing is written through it: a link's target, a file of another
// account or another name of a file keep their bytes and their mode.
TEST_F(EventLog, WhatIsNoLogOfItsOwnAtThePathIsRefused)
{
    for (vakotest::Plant plant : vakotest::kEveryPlant) {
        SCOPED_TRACE(vakotest::PlantName(plant));
        // The files it points at beside it: a hard link stays on its file system.
        vakotest::Planted planted(plant, kLog, kVictims);
        ASSERT_EQ(chmod(kVictim, 0644), 0);
        const bool foreign = plant == vakotest::Plant::kFileOfAnotherUser;
        vakotest::SyslogClear();
        vakotest::SleepLog pauses(vakotest::Pauses::Skipped);
        EXPECT_EQ(vakotest::RunGuarded([] { return Put(9, 40) == -1 ? 0 : 1; }), 0);
        EXPECT_TRUE(pauses.Micros().empty());
        EXPECT_TRUE(planted.VictimsUntouched());
        EXPECT_EQ(vakotest::FileMode(kVictim), 0644u);
        const std::string why = vakotest::RefusalText(plant);
        EXPECT_TRUE(vakotest::SyslogMatches("event_log.cpp:{L} [/var/log/test.log] is " + why + ": refused"))
            << testing::PrintToString(vakotest::SyslogTexts());
        EXPECT_TRUE(vakotest::SyslogHas("logfile /var/log/test.log open error while writing!"));
        if (foreign) {
            EXPECT_EQ(ReadFile(kLog), vakotest::Planted::kForeignContent);
            EXPECT_EQ(vakotest::FileMode(kLog), 0666u);
        }
    }
    // A directory, and a shrink of a link: refused the same way.
    vakotest::RemoveFile(kLog);
    vakotest::MakeDirs(kLog);
    EXPECT_EQ(Put(9, 40), -1);
    ASSERT_EQ(rmdir(kLog), 0);
    vakotest::Planted link(vakotest::Plant::kLinkToFile, kLog, kVictims);
    EXPECT_EQ(LogShrinkFile(100, kLog), -1);
    EXPECT_TRUE(link.VictimsUntouched());
    EXPECT_EQ(vakotest::LinkTarget(kLog), kVictim);
}

TEST_F(EventLog, ALogOfAnotherModeIsWrittenAndKeptToItsOwner)
{
    WriteFile(kLog, Header(16, 16), 0666);
    ASSERT_EQ(Put(9, 40), 0);
    EXPECT_EQ(Events(Live(ReadFile(kLog))), (std::vector<uint32_t>{9}));
    EXPECT_EQ(vakotest::FileMode(kLog), 0600u);
    EXPECT_EQ(vakotest::FileUid(kLog), 0u);
}

TEST_F(EventLog, ConfigurationThatIsADirectoryOrCannotBeWritten)
{
    vakotest::MakeDirs("/etc/vakolog.conf");
    // A directory: it exists, the keys are not readable, the defaults apply.
    ASSERT_EQ(VAKOLogSet1(5, 1, 1, "a", "", "", ""), 0);
    EXPECT_EQ(Live(ReadFile("/var/log/vakobackup.log")).size(), 1u);
    // Its status cannot be taken (a link to itself): the link is replaced
    // by the default settings, never followed.
    ASSERT_EQ(rmdir("/etc/vakolog.conf"), 0);
    ASSERT_EQ(symlink("/etc/vakolog.conf", "/etc/vakolog.conf"), 0);
    EXPECT_EQ(VAKOLogSet1(5, 1, 2, "a", "", "", ""), 0);
    EXPECT_EQ(vakotest::LinkTarget("/etc/vakolog.conf"), "<no link>");
    EXPECT_EQ(Live(ReadFile("/var/log/vakobackup.log")).size(), 2u);
    // Missing on a read-only file system: it cannot be created.
    ASSERT_EQ(unlink("/etc/vakolog.conf"), 0);
    ASSERT_EQ(mount("tmpfs", "/etc", "tmpfs", MS_RDONLY, nullptr), 0);
    EXPECT_EQ(LogSetLogConf(), -1);
    EXPECT_EQ(SLIBErrorGet(), 0x0900);
    EXPECT_EQ(VAKOLogSet1(1, 1, 1, "a", "", "", ""), -1);
}

} // namespace
