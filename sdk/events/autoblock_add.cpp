// The adds of addresses to the auto-block list: one walk of the old list
// and one rewrite for any number of them, then the event and the mail of
// each newly listed address.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "autoblock_internal.h"
#include "slib/error.h"
#include "slib/str.h"
#include "slib/szhash.h"
#include "slib/szlist.h"
#include "slibcxx/border.h"
#include "slibcxx/raii.h"
#include "slibcxx/replace.h"
#include "vako/autoblock.h"
#include "vako/event_log.h"
#include "vako/mail.h"
#include "vako/net.h"

namespace {

using autoblock_internal::Dead;
using autoblock_internal::ForEachWindow;
using autoblock_internal::kListMode;
using autoblock_internal::NoUmask;
using autoblock_internal::RecordAddr;

constexpr int64_t kSecPerDay = 86400;
// The source file whose name heads the log lines of the adds and goes with
// their codes.
constexpr const char *kSrcIPAdd = "autoblock_ip_add";

using HashPtr = slib::OwnedPtr<SLIBSZHASH, SLIBSzHashFree>;

// A record of the two words, as RecordTime and RecordAddr read them.
void MakeRecord(unsigned char rec[AUTOBLOCK_RECORD_SIZE], uint32_t time, uint32_t addr)
{
    memcpy(rec, &time, sizeof time);
    memcpy(rec + 4, &addr, sizeof addr);
}

// The time text of the event and the mail.
void TimeText(time_t now, char *out, size_t cbOut)
{
    char text[1024] = {};
    if (ctime_r(&now, text) && SLIBStrTrimSpace(text, nullptr) >= 0) {
        snprintf(out, cbOut, "%s", text);
        return;
    }
    syslog(LOG_ERR, "%s:%d SLIBStrTrimSpace() failed! szInput[%s], vakoerr=[0x%04X]", kSrcIPAdd, __LINE__, text,
           SLIBErrorGet());
    snprintf(out, cbOut, "%s", "00:00:00");
}

// The event and, when asked for, the mail of a newly listed address; when
// is the time text of the add. The mail's table is made only for a mail:
// without one the event does not wait on memory for it.
void Announce(const char *szIP, const char *when, const VAKOAUTOBLOCKCONF &conf)
{
    HashPtr hash(conf.notify ? SLIBSzHashAlloc(512) : nullptr);
    if (conf.notify && !hash)
        return;
    VAKOLogSet1(VAKOLOG_CLASS_SYS, 2, AUTOBLOCK_EVENT_ADD, szIP, when, "", "");
    if (!conf.notify)
        return;
    char attempts[16], minutes[16];
    snprintf(attempts, sizeof attempts, "%d", conf.attempts);
    snprintf(minutes, sizeof minutes, "%d", conf.attemptMin);
    PSLIBSZHASH h = hash.release();
    bool ok = SLIBSzHashSetValue(&h, "%AUTOBLOCK_TIME%", when) >= 0 &&
              SLIBSzHashSetValue(&h, "%CLIENT_IP%", szIP) >= 0 &&
              SLIBSzHashSetValue(&h, "%AUTOBLOCK_ATTEMPTS%", attempts) >= 0 &&
              SLIBSzHashSetValue(&h, "%AUTOBLOCK_ATTEMPT_MIN%", minutes) >= 0;
    hash.reset(h);
    if (ok)
        VAKOMailSend(AUTOBLOCK_MAIL_TAG, &h);
}

// The adds of n addresses one after the other, on one second, made in one
// walk of the old list and one rewrite: an add drops the holes, the expired
// records and the record of its own address and appends its own, so what
// stays of the old list is its live records of addresses not added, then
// each address at the place of its last add (a zero address only when it
// was the last: the next add drops it as a hole). An address is new when no
// live record of the old list nor an earlier add held it.
class ManyAdds {
public:
    // ips are parsed; codes[i] gets 0x1000 for what is not an address.
    ManyAdds(const char *const *ips, size_t n, int *codes, slib::FileReplacer &out)
        : n_(n), codes_(codes), out_(out), addrs_(n)
    {
        for (size_t i = 0; i < n; i++) {
            struct in_addr in;
            if (!ips[i])
                codes[i] = SLIB_ERR_BAD_PARAMETER;
            else
                codes[i] = inet_aton(ips[i], &in) != 0 ? 0 : VAKO_ERR_NOT_IP_ADDR;
            if (codes[i] == 0) {
                addrs_[i] = in.s_addr;
                sorted_.push_back(in.s_addr);
                last_ = i;
                valid_++;
            }
        }
        std::sort(sorted_.begin(), sorted_.end());
        sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
        listed_.assign(sorted_.size(), false);
    }
    size_t valid() const { return valid_; }

    // The old list's window: its live records of addresses not added go to
    // the new list as they lie, runs at a time, straight from the mapping.
    int KeepWindow(const unsigned char *window, int64_t size, int64_t tNow, int64_t secExpire)
    {
        if (sorted_.size() == 1) { // one address, a daemon's add: no search
            const uint32_t one = sorted_[0];
            return KeepRuns(window, size, tNow, secExpire, [&](uint32_t a) {
                if (a != one)
                    return false;
                listed_[0] = true;
                return true;
            });
        }
        return KeepRuns(window, size, tNow, secExpire, [&](uint32_t a) {
            const size_t k = Slot(a);
            if (k == sorted_.size() || sorted_[k] != a)
                return false;
            listed_[k] = true;
            return true;
        });
    }
    // The new records after the old ones; which adds were of new addresses.
    bool PutNew(uint32_t now, std::vector<bool> &isNew)
    {
        std::vector<bool> later(sorted_.size(), false); // added again after
        std::vector<bool> appended(n_, false);
        for (size_t i = n_; i-- > 0;) {
            if (codes_[i] != 0)
                continue;
            size_t k = Slot(addrs_[i]);
            appended[i] = !later[k] && (addrs_[i] != 0 || i == last_);
            later[k] = true;
        }
        isNew.assign(n_, false);
        std::vector<bool> seen = listed_;
        for (size_t i = 0; i < n_; i++) {
            if (codes_[i] != 0)
                continue;
            size_t k = Slot(addrs_[i]);
            isNew[i] = addrs_[i] == 0 || !seen[k];
            seen[k] = true;
            if (appended[i]) {
                unsigned char rec[AUTOBLOCK_RECORD_SIZE];
                MakeRecord(rec, now, addrs_[i]);
                if (!Put(rec, sizeof rec))
                    return false;
            }
        }
        return true;
    }

private:
    size_t Slot(uint32_t a) const
    {
        return static_cast<size_t>(std::lower_bound(sorted_.begin(), sorted_.end(), a) - sorted_.begin());
    }
    // The runs of the window's records that stay: neither dead nor of an
    // address added again (added(address) says so, and remembers it).
    template <class Added>
    int KeepRuns(const unsigned char *window, int64_t size, int64_t tNow, int64_t secExpire, Added added)
    {
        const size_t count = static_cast<size_t>(size) / AUTOBLOCK_RECORD_SIZE;
        size_t run = 0; // the first record of the run being kept
        for (size_t i = 0; i < count; i++) {
            const unsigned char *rec = window + i * AUTOBLOCK_RECORD_SIZE;
            if (!Dead(rec, tNow, secExpire) && !added(RecordAddr(rec)))
                continue;
            if (!Put(window + run * AUTOBLOCK_RECORD_SIZE, (i - run) * AUTOBLOCK_RECORD_SIZE))
                return -1;
            run = i + 1;
        }
        return Put(window + run * AUTOBLOCK_RECORD_SIZE, (count - run) * AUTOBLOCK_RECORD_SIZE) ? 0 : -1;
    }
    bool Put(const unsigned char *records, size_t n)
    {
        return out_.Write({reinterpret_cast<const char *>(records), n});
    }
    size_t n_;
    int *codes_;
    slib::FileReplacer &out_;
    std::vector<uint32_t> addrs_, sorted_;
    std::vector<bool> listed_;
    size_t last_ = 0, valid_ = 0;
};

// The number of addresses added, or -1 with the failing step's code
// recorded (codes[i] of an address stays 0 then).
int AddAddresses(const char *const *ips, size_t n, int *codes)
{
    const time_t now = time(nullptr);
    NoUmask mask;
    // A power cut soon after may take the list back to what it was, whole:
    // the adds are then not made.
    slib::FileReplacer out(kSrcIPAdd, slib::Durability::kAtomic);
    ManyAdds adds(ips, n, codes, out);
    if (adds.valid() == 0)
        return 0;

    // A unique temporary beside the list: two adds never share one.
    if (!out.CreateUniqueFrom(SZF_AUTOBLOCK_DENY_TMP)) {
        syslog(LOG_ERR, "%s:%d Fail to open [%s], errno=[%d/%m]", kSrcIPAdd, __LINE__, SZF_AUTOBLOCK_DENY_TMP, errno);
        SLIBErrorSetEx(SLIB_ERR_OPEN, kSrcIPAdd, __LINE__);
        return -1;
    }
    // Unlocked and closed on every way out, a failed allocation's included.
    struct ListHold {
        int fd = -1;
        ~ListHold() { AutoBlockFileClose(fd); }
    } hold;
    int &list = hold.fd;
    auto fail = [&](int code) {
        if (code)
            SLIBErrorSetEx(code, kSrcIPAdd, __LINE__);
        (void)out.Discard(); // before the lock goes; one left behind harms no later add
        return -1;
    };

    VAKOAUTOBLOCKCONF conf;
    if (VAKOAutoBlockConfGet(&conf) < 0) {
        syslog(LOG_ERR, "%s:%d Fail to get original auto block configuration from /etc/vakoinfo.conf, vakoerr=[0x%04X]",
               kSrcIPAdd, __LINE__, SLIBErrorGet());
        return fail(0);
    }
    // The list stays locked until the new one has replaced it, so that no
    // other add reads it meanwhile; a missing one is created empty to have
    // something to lock.
    list = AutoBlockFileOpen(SZF_AUTOBLOCK_DENY, O_RDONLY | O_CREAT, LOCK_EX | LOCK_NB);
    if (list < 0)
        return fail(0);
    struct stat st;
    if (fstat(list, &st) != 0) {
        syslog(LOG_ERR, "%s:%d Fail to stat [%s], errno=[%d/%m]", kSrcIPAdd, __LINE__, SZF_AUTOBLOCK_DENY, errno);
        return fail(SLIB_ERR_STAT);
    }
    // The new list keeps the mode its owner gave the old one, without write
    // for others (old builds made it 0666).
    if (!out.SetMode(st.st_mode & kListMode)) {
        syslog(LOG_ERR, "%s:%d Fail to open [%s], errno=[%d/%m]", kSrcIPAdd, __LINE__, out.path(), errno);
        return fail(SLIB_ERR_OPEN);
    }
    if (st.st_size > 0) {
        if (st.st_size > INT_MAX) {
            syslog(LOG_ERR, "%s:%d [%s] is too large", kSrcIPAdd, __LINE__, SZF_AUTOBLOCK_DENY);
            return fail(SLIB_ERR_READ);
        }
        AUTOBLOCKMMAPREQ req = {};
        req.prot = PROT_READ;
        req.mapFlags = MAP_SHARED;
        req.op = AUTOBLOCK_OP_PROCESS;
        req.lockOp = LOCK_EX | LOCK_NB;
        req.openFlags = O_RDONLY;
        req.cbFile = static_cast<int>(st.st_size);
        req.offStart = 0;
        req.tNow = static_cast<int64_t>(now);
        req.secExpire = conf.expireDays > 0 ? conf.expireDays * kSecPerDay : 0;
        req.szPath = SZF_AUTOBLOCK_DENY;
        // The list is open and locked already: the walk goes on its descriptor.
        int r = ForEachWindow(list, req, [&](const unsigned char *window, int64_t size, int64_t) {
            return adds.KeepWindow(window, size, req.tNow, req.secExpire);
        });
        if (r < 0 && out.failed() == slib::FileReplacer::Step::kNone) {
            syslog(LOG_ERR, "%s:%d AutoBlockIMmapProcess() failed, vakoerr=[0x%04X]", kSrcIPAdd, __LINE__,
                   SLIBErrorGet());
            return fail(0);
        }
    }
    std::vector<bool> isNew;
    if (out.failed() != slib::FileReplacer::Step::kNone || !adds.PutNew(static_cast<uint32_t>(now), isNew) ||
        !out.Finish()) {
        const char *what = out.failed() == slib::FileReplacer::Step::kClose ? "close" : "write";
        syslog(LOG_ERR, "%s:%d Fail to %s [%s], errno=[%d/%m]", kSrcIPAdd, __LINE__, what, out.path(), errno);
        return fail(SLIB_ERR_WRITE);
    }
    if (!out.Commit(SZF_AUTOBLOCK_DENY)) {
        syslog(LOG_ERR, "%s:%d Fail to rename [%s], errno=[%d/%m]", kSrcIPAdd, __LINE__, out.path(), errno);
        return fail(SLIB_ERR_RENAME);
    }
    AutoBlockFileClose(list);
    list = -1;
    // After the list's lock is given up: the mail's child must not hold it.
    // One second, one time text for every event.
    char when[1024];
    bool timed = false;
    for (size_t i = 0; i < n; i++) {
        if (!isNew[i])
            continue;
        if (!timed)
            TimeText(now, when, sizeof when);
        timed = true;
        Announce(ips[i], when, conf);
    }
    return static_cast<int>(adds.valid());
}
} // namespace

extern "C" {

int VAKOAutoBlockIPAdd(const char *szIP)
{
    return slib::Guarded(kSrcIPAdd, -1, [&] {
        if (!szIP) {
            SLIBErrorSetEx(SLIB_ERR_BAD_PARAMETER, kSrcIPAdd, __LINE__);
            return -1;
        }
        int code = 0;
        int added = AddAddresses(&szIP, 1, &code);
        if (added == 1)
            return 0;
        if (added == 0) // not an address: nothing else recorded it
            SLIBErrorSetEx(code, kSrcIPAdd, __LINE__);
        return -1;
    });
}

int VAKOAutoBlockIPAddList(const struct _tag_SLIBSZLIST_ *pList, int *pCodes)
{
    if (!pList || pList->nItem < 0 || (!pCodes && pList->nItem > 0)) {
        SLIBErrorSetEx(SLIB_ERR_BAD_PARAMETER, kSrcIPAdd, __LINE__);
        return -1;
    }
    const size_t n = static_cast<size_t>(pList->nItem);
    std::fill_n(pCodes, n, 0);
    int added = slib::Guarded(kSrcIPAdd, -1, [&] {
        std::vector<const char *> ips(n);
        for (size_t i = 0; i < n; i++)
            ips[i] = SLIBSzListGet(const_cast<PSLIBSZLIST>(pList), static_cast<int>(i));
        return AddAddresses(ips.data(), n, pCodes);
    });
    // A failure fails every address with its code, memory running out
    // midway included; what is no address keeps its own.
    if (added < 0)
        std::replace(pCodes, pCodes + n, 0, SLIBErrorGet());
    return added;
}

} // extern "C"
