/*
 * Tests the share enumeration against a fixture smb.conf that each test writes for itself. They
 * check which names each kind mask selects and in what order, and that another process can take
 * the lock again after each path out. They also check that a read failing in mid-walk fails the
 * call, and how VAKOShareDBEnumInternal calls a filter's init, match and finish. The counting
 * filter keeps its counts in globals that start at zero and are reset between the filter test's
 * cases.
 */
#include "vako/share_op.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "slib/error.h"
#include "vakotest/files.h"
#include "vakotest/lockhold.h"
#include "vakotest/paths.h"
#include "vakotest/sharedb.h"

using sharedb::kGlobal;

namespace {

// By ShareIsUsbName and ShareIsSataName, "usbshare1", "USBShare" and "usbbackup" are USB and
// "satashare" is SATA. "data", "usbshare1a" and "satashare2" are normal, because a USB name allows
// only digits after its prefix and the SATA names must match exactly.
const char *const kShares[] = {"data", "usbshare1", "USBShare", "usbshare1a", "usbbackup", "satashare", "satashare2"};

void WriteShares()
{
    std::string text = kGlobal;
    for (const char *name : kShares)
        text += std::string("[") + name + "]\npath=/volume1/" + name + "\n";
    sharedb::WriteFixture(text);
}

// The names VAKOShareEnum appends after one item already in the list.
std::vector<std::string> Enum(int mask, int *pResult = nullptr)
{
    // The list already holds one item, which shows that the enumeration appends rather than
    // replaces; the appended names are read from index 1 on.
    PSLIBSZLIST list = PslSLIBSzListAlloc(512);
    SLIBSzListPush(&list, "first");
    int r = VAKOShareEnum(&list, mask);
    if (pResult)
        *pResult = r;
    std::vector<std::string> names;
    for (int i = 1; i < list->nItem; i++)
        names.emplace_back(SLIBSzListGet(list, i));
    SLIBSzListFree(list);
    // On success the return is the count of names appended, so it must equal the number of items
    // after "first".
    if (r >= 0) {
        EXPECT_EQ(r, static_cast<int>(names.size()));
    }
    return names;
}

TEST(ShareEnum, KindsByName)
{
    WriteShares();
    // The expected order is neither the order of the sections nor plain byte order: it is that of
    // the names compared without letter case ("usbbackup", "USBShare", "usbshare1"), which is the
    // order the walk over the database gives.
    EXPECT_EQ(Enum(2), (std::vector<std::string>{"usbbackup", "USBShare", "usbshare1"}));
    EXPECT_EQ(Enum(4), std::vector<std::string>{"satashare"});
    // Mask 1 keeps every name that neither pattern matches, including the near misses "satashare2"
    // and "usbshare1a".
    EXPECT_EQ(Enum(1), (std::vector<std::string>{"data", "satashare2", "usbshare1a"}));
    EXPECT_EQ(Enum(6), (std::vector<std::string>{"satashare", "usbbackup", "USBShare", "usbshare1"}));
    EXPECT_EQ(Enum(7), (std::vector<std::string>{"data", "satashare", "satashare2", "usbbackup", "USBShare",
                                                 "usbshare1", "usbshare1a"}));
    // For a mask outside 1 to 7, each share's match records the bad-parameter code and is skipped.
    // The walk therefore ends with no names and the call returns 0, and VAKOShareEnum records the
    // bad-parameter code again over the code left by the walk's end.
    for (int mask : {0, 8, -1}) {
        SCOPED_TRACE(mask);
        int r = -2;
        EXPECT_TRUE(Enum(mask, &r).empty());
        EXPECT_EQ(r, 0);
        EXPECT_EQ(SLIBErrorGet(), 0x0D00);
    }
    EXPECT_TRUE(vakotest::OtherProcessCanLock(0x46));
}

TEST(ShareEnum, OnlyReservedSections)
{
    // With only the global section there is no share record, so the result is 0 with an empty
    // list, not a failure.
    sharedb::WriteFixture(kGlobal);
    int r = -2;
    EXPECT_TRUE(Enum(7, &r).empty());
    EXPECT_EQ(r, 0);
}

TEST(ShareEnum, TheLockIsReleasedOnEveryPath)
{
    sharedb::WriteFixture();
    // Without smb.conf the call fails with -1, and the lock it took is still released on that
    // path.
    vakotest::RemoveFile(vakotest::kSmbConf);
    int r = 0;
    SLIBErrorSet(0);
    Enum(7, &r);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(SLIBErrorGet(), 0x0900);
    EXPECT_TRUE(vakotest::OtherProcessCanLock(0x46));

    sharedb::WriteFixture();
    // While another process holds the lock, Take fails, and the call returns -1 with the code
    // recorded under the enumeration's own source name.
    vakotest::OtherLockHolder holder(0x46);
    SLIBErrorSet(0);
    Enum(7, &r);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(SLIBErrorGet(), 0x0400);
    EXPECT_STREQ(SLIBErrorGetFile(), "share_enum");
}

TEST(ShareEnum, AFailedReadIsNoEnd)
{
    WriteShares();
    {
        sharedb::DbPtr db = sharedb::Open();
        ASSERT_NE(db, nullptr);
        // A damaged record between the shares.
        ASSERT_EQ(VAKOBDbSet(db->pDb, "MEDIA", 6, "damaged", 8), 0);
    }
    int r = 0;
    SLIBErrorSet(0);
    // The cursor read fails on the damaged record rather than at the end, so WalkShares returns
    // -1. The call fails instead of returning the shares around that record, it keeps the read's
    // code, and it still releases the lock.
    Enum(7, &r);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(SLIBErrorGet(), 0x4000);
    EXPECT_TRUE(vakotest::OtherProcessCanLock(0x46));
}

TEST(ShareEnum, NamePatterns)
{
    const struct {
        const char *name;
        int usb, sata;
    } cases[] = {
        {"usbshare", 1, 0},   {"USBShare12", 1, 0}, {"usbshare1a", 0, 0}, {"usbshare-1", 0, 0},
        {"usbbackup", 1, 0},  {"UsbBackup", 0, 0},  {"usbshar", 0, 0},    {"satashare", 0, 1},
        {"satabackup", 0, 1}, {"SATAshare", 0, 0},  {"satashare1", 0, 0}, {nullptr, 0, 0},
    };
    // "usbshare" with no digits counts as USB and its prefix ignores letter case. "usbbackup" and
    // both SATA names must match with their exact case, and null is neither.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "NULL");
        EXPECT_EQ(ShareIsUsbName(c.name), c.usb);
        EXPECT_EQ(ShareIsSataName(c.name), c.sata);
    }
}

// A filter that counts its calls.
struct Calls {
    int init = 0, match = 0, finish = 0;
};
Calls gCalls;
// What CountInit returns: a nonzero value makes VAKOShareDBEnumInternal fail before the walk
// starts.
int gInitResult = 0;

// Counts the call, then returns gInitResult through the comma expression.
int CountInit(const VAKOSHAREENUMFILTER *, void *) { return gCalls.init++, gInitResult; }
int CountMatch(const VAKOSHAREENUMFILTER *, const VAKOSHARE *share, int arg)
{
    gCalls.match++;
    return ShareDBEnumTypeMatched(share, arg);
}
void CountFinish(const VAKOSHAREENUMFILTER *) { gCalls.finish++; }

TEST(ShareDBEnumInternal, FilterAndFinish)
{
    WriteShares();
    sharedb::DbPtr db = sharedb::Open();
    ASSERT_NE(db, nullptr);
    PSLIBSZLIST list = PslSLIBSzListAlloc(512);
    const VAKOSHAREENUMFILTER full = {CountInit, CountMatch, CountFinish};
    // Mask 4 keeps only "satashare". Match runs once for each of the seven shares, init and finish
    // run once each, and the result is the one name pushed.
    EXPECT_EQ(VAKOShareDBEnumInternal(db.get(), &list, &full, nullptr, 4), 1);
    EXPECT_EQ(gCalls.init, 1);
    EXPECT_EQ(gCalls.match, 7);
    EXPECT_EQ(gCalls.finish, 1);
    EXPECT_STREQ(SLIBSzListGet(list, 0), "satashare");

    // Refused filters: finish is called all the same.
    gCalls = {};
    // noMatch lacks pfnMatch, and halfPair has finish without init; the call requires both init
    // and finish or neither.
    const VAKOSHAREENUMFILTER noMatch = {CountInit, nullptr, CountFinish};
    const VAKOSHAREENUMFILTER halfPair = {nullptr, CountMatch, CountFinish};
    for (const VAKOSHAREENUMFILTER *f : {&noMatch, &halfPair}) {
        SLIBErrorSet(0);
        EXPECT_EQ(VAKOShareDBEnumInternal(db.get(), &list, f, nullptr, 4), -1);
        EXPECT_EQ(SLIBErrorGet(), 0x0D00);
    }
    // A null database is the third refused call. Finish therefore reaches 3 while init never runs,
    // since every check comes before init.
    EXPECT_EQ(VAKOShareDBEnumInternal(nullptr, &list, &full, nullptr, 4), -1);
    EXPECT_STREQ(SLIBErrorGetFile(), "share_db_enum_internal");
    EXPECT_EQ(ShareDBEnumTypeMatched(nullptr, 1), -1);
    EXPECT_STREQ(SLIBErrorGetFile(), "share_db_enum_type_matched");
    EXPECT_EQ(gCalls.finish, 3);
    EXPECT_EQ(gCalls.init, 0);
    // A refusing init: no walk.
    gCalls = {};
    gInitResult = 1;
    // An init that returns nonzero fails the call before any match, but the Finish guard still
    // calls finish once.
    EXPECT_EQ(VAKOShareDBEnumInternal(db.get(), &list, &full, nullptr, 4), -1);
    EXPECT_EQ(gCalls.match, 0);
    EXPECT_EQ(gCalls.finish, 1);
    SLIBSzListFree(list);
}

} // namespace
