// Network interfaces and MTU: what the kernel reports, and the MTU setting.
#include "vako/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "slib/conf_write.h"
#include "slib/error.h"
#include "slib/lock.h"
#include "slibcxx/border.h"
#include "slibcxx/lines.h"
#include "slibcxx/raii.h"
#include "vako/info.h"

namespace {

// The first two lines of this file are headers, which ReadInterfaceNames skips.
constexpr const char *kProcNetDev = "/proc/net/dev";
// The number of seconds VAKONetConfSetMTUValue waits for the lock.
constexpr int kLockTimeoutSec = 5;
// "<if>_mtu" plus its NUL must fit, so interface names of up to 7 characters are accepted:
// "bond012" gives the 11-character "bond012_mtu".
constexpr int kMtuKeyRoom = 12; // the key holds at most 11 characters
// Only a link that reports this speed has its interface MTU changed by VAKONetSetMTUValue.
constexpr unsigned kGigabit = 1000;
// The pause taken after setting the interface MTU and before the setting is recorded.
constexpr unsigned kMtuSettleSec = 5;

// The operations' own source names: log prefixes and the file recorded
// with an error code.
constexpr const char *kSrcInterfaceInfo = "net_get_interface_info";
constexpr const char *kSrcEthInfo = "net_get_eth_info";
constexpr const char *kSrcMtuSetting = "net_get_mtu_setting";
constexpr const char *kSrcSetMtuEth = "net_set_mtu_eth";
constexpr const char *kSrcConfSetMtu = "net_conf_set_mtu_value";
constexpr const char *kSrcSetMtu = "net_set_mtu_value";
constexpr const char *kSrcIsIPAddr = "net_is_ip_addr";
constexpr const char *kSrcSepIP = "net_sep_ip";

// Records the code together with the operation's source name and line, which tests read back
// through SLIBErrorGet and SLIBErrorGetFile.
#define NET_ERR(src, code) SLIBErrorSetEx((code), (src), __LINE__)

// The socket that the interface requests go through.
slib::Fd Socket() { return slib::Fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }

// Names longer than this are refused outright.
constexpr size_t kIfNameMax = 16;
// strnlen stops at 17, so a long name is never scanned to its end. 17 or more characters is too
// long, and a 16-character name passes here and is left to FitsIfName.
bool IsTooLong(const char *szIf) { return strnlen(szIf, kIfNameMax + 1) > kIfNameMax; }

// A name that fits the request's name field with its NUL.  A 16-character
// name would be cut by the kernel and address another interface: no
// interface can carry it, so the request is answered as the kernel answers
// an unknown name.
bool FitsIfName(const char *szIf) { return strnlen(szIf, VAKO_IFNAME_SIZE) < VAKO_IFNAME_SIZE; }

// The request is zeroed and the name is copied without its last byte slot, so ifr_name always ends
// in NUL. Each caller that sends it checks FitsIfName first or uses names that ReadInterfaceNames
// has already limited.
struct ifreq MakeRequest(const char *szIf)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, szIf, strnlen(szIf, IFNAMSIZ - 1));
    return ifr;
}

// The interface names of /proc/net/dev in file order; -1 on a read error.
int ReadInterfaceNames(std::vector<std::string> &names)
{
    slib::LineReader in(kProcNetDev);
    if (!in.ok())
        return -1;
    int lineNo = 0;
    while (const char *line = in.Next()) {
        if (++lineNo <= 2)
            continue;
        const char *colon = strchr(line, ':');
        if (!colon)
            continue;
        const char *start = line + strspn(line, " \t");
        if (start >= colon)
            continue;
        std::string name(start, colon);
        if (name.size() >= VAKO_IFNAME_SIZE)
            continue;
        names.push_back(std::move(name));
    }
    // A read error after some lines fails the whole call, and the names already collected are not
    // used.
    return in.Failed() ? -1 : 0;
}

// Only 10, 100 and 1000 pass through. Any other speed, for example 2500 or the 10000 that veth
// reports, becomes -1.
int SpeedOf(uint32_t speed)
{
    switch (speed) {
    case SPEED_10:
    case SPEED_100:
    case SPEED_1000:
        return static_cast<int>(speed);
    default:
        return -1;
    }
}

// Any duplex other than half or full becomes -1.
int DuplexOf(uint8_t duplex)
{
    switch (duplex) {
    case DUPLEX_HALF:
        return 0;
    case DUPLEX_FULL:
        return 1;
    default:
        return -1;
    }
}

// strtol as on the appliance's 32-bit long: out-of-range values clamp.
int ReadPart(const char *p, char **pEnd)
{
    // Base 0 accepts "0x0A" as 10 and "010" as 8, as well as leading blanks and a sign.
    // "4294967306" becomes INT_MAX instead of wrapping.
    long v = strtol(p, pEnd, 0);
    return static_cast<int>(std::clamp<long>(v, INT_MIN, INT_MAX));
}

} // namespace

extern "C" {

// qsort comparator: orders entries by strcmp of their names, so "eth0" < "eth1" < "va0".
int NetIfNameCmp(const void *a, const void *b)
{
    return strcmp(static_cast<const VAKONETIFINFO *>(a)->szName, static_cast<const VAKONETIFINFO *>(b)->szName);
}

int VAKONetGetInterfaceInfo(VAKONETIFINFO *pOut, int max, int kind)
{
    return slib::Guarded(kSrcInterfaceInfo, -1, [&] {
        // Only kinds 0 and 4 are refused. Any other kind passes, and only VAKO_NET_IF_NO_MASTER
        // and VAKO_NET_IF_NO_SLAVE add a flag to skip, so kind 3 keeps both masters and slaves.
        if (max < 0 || kind == 0 || kind == 4) {
            NET_ERR(kSrcInterfaceInfo, SLIB_ERR_BAD_PARAMETER);
            return -1;
        }
        // A max of 0 answers 0 before anything is read, even with a null pOut.
        if (max == 0)
            return 0;
        // Loopback and point-to-point interfaces, such as tun devices, are left out whatever the
        // kind.
        int skip = IFF_LOOPBACK | IFF_POINTOPOINT;
        if (kind == VAKO_NET_IF_NO_MASTER)
            skip |= IFF_MASTER;
        else if (kind == VAKO_NET_IF_NO_SLAVE)
            skip |= IFF_SLAVE;

        std::vector<std::string> names;
        if (ReadInterfaceNames(names) < 0)
            return -1;
        slib::Fd sock = Socket();
        if (!sock.ok())
            return -1;

        int count = 0;
        for (const std::string &name : names) {
            // The limit applies in /proc/net/dev order, before sorting. With max 1 the caller gets
            // the first up interface in file order, not the smallest name.
            if (count >= max)
                break;
            struct ifreq ifr = MakeRequest(name.c_str());
            // An interface whose flags cannot be read, for example one removed after the file was
            // read, is skipped without an error.
            if (ioctl(sock.get(), SIOCGIFFLAGS, &ifr) < 0)
                continue;
            int flags = ifr.ifr_flags; // a short: sign-extended
            if (!(flags & IFF_UP) || (flags & skip))
                continue;
            // With a null pOut the loop only counts up to max, so a caller can size an array
            // before a second call.
            if (pOut) {
                VAKONETIFINFO &e = pOut[count];
                snprintf(e.szName, sizeof(e.szName), "%s", name.c_str());
                e.flags = flags;
                // An interface that is up but not running is listed with link 0.
                e.link = (flags & IFF_RUNNING) ? VAKO_NET_LINK_UP : 0;
                // The request is rebuilt before each ioctl because the kernel's answer overwrote
                // the union in it. If the hardware or IPv4 query fails, mac and szIP keep whatever
                // the caller's entry held.
                ifr = MakeRequest(name.c_str());
                if (ioctl(sock.get(), SIOCGIFHWADDR, &ifr) == 0)
                    memcpy(e.mac, ifr.ifr_hwaddr.sa_data, sizeof(e.mac));
                ifr = MakeRequest(name.c_str());
                if (ioctl(sock.get(), SIOCGIFADDR, &ifr) == 0) {
                    struct sockaddr_in sin;
                    memcpy(&sin, &ifr.ifr_addr, sizeof(sin));
                    inet_ntop(AF_INET, &sin.sin_addr, e.szIP, sizeof(e.szIP));
                }
            }
            ++count;
        }
        // Only the count entries that were filled are sorted.
        if (pOut)
            qsort(pOut, count, sizeof(*pOut), NetIfNameCmp);
        return count;
    });
}

int VAKONetGetMTUSetting(const char *szIf)
{
    if (!szIf) {
        NET_ERR(kSrcMtuSetting, SLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    // A name that is too long is only logged. No error code is recorded, unlike the null case
    // above.
    if (IsTooLong(szIf)) {
        syslog(LOG_ERR, "%s:%d interface name is too long", kSrcMtuSetting, __LINE__);
        return -1;
    }
    slib::Fd sock = Socket();
    if (!sock.ok())
        return -1;
    struct ifreq ifr = MakeRequest(szIf);
    // A 16-character name and an unknown interface both answer 0, so 0 means no such interface,
    // while -1 means a bad argument or no socket.
    if (!FitsIfName(szIf) || ioctl(sock.get(), SIOCGIFMTU, &ifr) < 0)
        return 0;
    return ifr.ifr_mtu;
}

int VAKONetGetEthInfo(VAKOETHINFO *pInfo, const char *szIf)
{
    if (!pInfo || !szIf || IsTooLong(szIf)) {
        NET_ERR(kSrcEthInfo, SLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    slib::Fd sock = Socket();
    // A 16-character name fails here without recording a code.
    if (!sock.ok() || !FitsIfName(szIf))
        return -1;
    struct ethtool_cmd cmd;
    memset(&cmd, 0, sizeof(cmd));
    cmd.cmd = ETHTOOL_GSET;
    struct ifreq ifr = MakeRequest(szIf);
    ifr.ifr_data = reinterpret_cast<char *>(&cmd);
    // A driver without link settings answers EOPNOTSUPP. The caller's speed and duplex are then
    // kept and the MTU is still read. Any other failure returns before the MTU is read, leaving
    // pInfo->mtu untouched.
    if (ioctl(sock.get(), SIOCETHTOOL, &ifr) == 0) {
        pInfo->speed = SpeedOf(ethtool_cmd_speed(&cmd));
        pInfo->duplex = DuplexOf(cmd.duplex);
    } else if (errno != EOPNOTSUPP) {
        return -1;
    }
    // VAKONetGetMTUSetting answers 0 for an unknown interface, so any result of 0 or less fails
    // the call with mtu set to -1.
    pInfo->mtu = VAKONetGetMTUSetting(szIf);
    if (pInfo->mtu <= 0) {
        pInfo->mtu = -1;
        return -1;
    }
    return 0;
}

int VAKONetSetMTUEth(const char *szMtu, const char *szIf)
{
    if (!szMtu || !szIf || IsTooLong(szIf)) {
        NET_ERR(kSrcSetMtuEth, SLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    slib::Fd sock = Socket();
    if (!sock.ok() || !FitsIfName(szIf))
        return -1;
    struct ifreq ifr = MakeRequest(szIf);
    // atoi turns non-numeric text into 0. The kernel decides whether the value is accepted, and it
    // refuses values below its minimum, such as 10.
    ifr.ifr_mtu = atoi(szMtu);
    return ioctl(sock.get(), SIOCSIFMTU, &ifr) < 0 ? -1 : 0;
}

int VAKONetConfSetMTUValue(const char *szMtu, const char *szIf)
{
    return slib::Guarded(kSrcConfSetMtu, -1, [&] {
        char szKey[kMtuKeyRoom];
        // A cut key would name another interface's setting.
        if (!szMtu || !szIf || snprintf(szKey, sizeof(szKey), "%s_mtu", szIf) >= static_cast<int>(sizeof(szKey))) {
            NET_ERR(kSrcConfSetMtu, SLIB_ERR_BAD_PARAMETER);
            return -1;
        }
        // If the lock cannot be had within 5 seconds, nothing is written and the code is logged.
        if (ErrSLIBFileLock(SLIB_LOCK_VAKOINFO | SLIB_LOCK_EX, kLockTimeoutSec) < 0) {
            syslog(LOG_ERR, "%s (%d) Failed to lock vakoinfo(%X)", kSrcConfSetMtu, __LINE__, SLIBErrorGet());
            return -1;
        }
        // After a failed write the call still goes on to unlock, so the lock is released on every
        // path once it has been taken.
        int result = 0;
        if (SLIBFileSetKeyValue(SZF_VAKO_INFO, szKey, szMtu, "%s=\"%s\"\n") < 0) {
            syslog(LOG_ERR, "%s (%d) Failed to set MTU value(%X)", kSrcConfSetMtu, __LINE__, SLIBErrorGet());
            result = -1;
        }
        // A failed unlock makes the call fail even when the write succeeded.
        if (ErrSLIBFileUnlock(SLIB_LOCK_VAKOINFO) < 0) {
            syslog(LOG_ERR, "%s (%d) Failed to unlock vakoinfo(%X)", kSrcConfSetMtu, __LINE__, SLIBErrorGet());
            result = -1;
        }
        return result;
    });
}

int VAKONetSetMTUValue(const char *szMtu, const char *szIf)
{
    return slib::Guarded(kSrcSetMtu, -1, [&] {
        if (!szMtu || !szIf) {
            NET_ERR(kSrcSetMtu, SLIB_ERR_BAD_PARAMETER);
            return -1;
        }
        int result = 0;
        // If the query fails, speed is forced to 100 so the interface is left alone. The setting
        // is still recorded, but the call returns -1.
        VAKOETHINFO info = {0, 0, 0};
        if (VAKONetGetEthInfo(&info, szIf) < 0) {
            syslog(LOG_ERR, "%s:%d Can not get EthInfo(%X).", kSrcSetMtu, __LINE__, SLIBErrorGet());
            info.speed = 100;
            result = -1;
        }
        // Only a speed of exactly 1000 sets the interface. -1, 10, 100, or the 0 that stays when
        // the driver has no link settings, all skip it.
        if (info.speed == static_cast<int>(kGigabit)) {
            if (VAKONetSetMTUEth(szMtu, szIf) < 0) {
                syslog(LOG_ERR, "%s:%d Failed to ifconfig MTU Value(0x%04X)", kSrcSetMtu, __LINE__, SLIBErrorGet());
                result = -1;
            }
            // The pause is taken even when setting the interface failed.
            sleep(kMtuSettleSec);
        }
        // The setting is recorded whatever happened before, so the file can hold a value that the
        // interface refused.
        if (VAKONetConfSetMTUValue(szMtu, szIf) < 0) {
            syslog(LOG_ERR, "%s:%d Failed to ifconfig MTU Value(0x%04X)", kSrcSetMtu, __LINE__, SLIBErrorGet());
            result = -1;
        }
        return result;
    });
}

int SLIBNetIfAddrGet(const char *szIf, uint32_t *pAddr, uint32_t *pMask)
{
    // The answer is 1 only when both queries succeed. Bad arguments and 16-character names answer
    // 0 without recording a code.
    if (!szIf || !pAddr || !pMask || !FitsIfName(szIf))
        return 0;
    slib::Fd sock = Socket();
    if (!sock.ok())
        return 0;
    bool ok = true;
    struct sockaddr_in sin;
    struct ifreq ifr = MakeRequest(szIf);
    if (ioctl(sock.get(), SIOCGIFADDR, &ifr) == 0) {
        memcpy(&sin, &ifr.ifr_addr, sizeof(sin));
        *pAddr = sin.sin_addr.s_addr;
    } else {
        ok = false;
    }
    ifr = MakeRequest(szIf);
    // A failed address query does not stop the mask query. Each output is written only when its
    // own query succeeds, so a result of 0 may still have changed one of them.
    if (ioctl(sock.get(), SIOCGIFNETMASK, &ifr) == 0) {
        memcpy(&sin, &ifr.ifr_netmask, sizeof(sin));
        *pMask = sin.sin_addr.s_addr;
    } else {
        ok = false;
    }
    return ok ? 1 : 0;
}

int VAKONetSepIP(const char *sz, int part[4])
{
    if (!sz || !part) {
        NET_ERR(kSrcSepIP, SLIB_ERR_BAD_PARAMETER);
        return 0;
    }
    char buf[32];
    // At most 31 characters are copied, so anything after them is never seen by the parse.
    snprintf(buf, sizeof(buf), "%s", sz);
    char *p = buf;
    // The return value is the number of parts parsed before the failure. Part i is stored before
    // its check, so for "1.2" part[1] is 2 but the result is 1.
    for (int i = 0; i < 3; ++i) {
        char *end;
        part[i] = ReadPart(p, &end);
        // For an empty part, as in "1..2.3", strtol reads nothing and gives 0, and since a '.'
        // follows, the part is accepted as 0.
        if (*end != '.') {
            NET_ERR(kSrcSepIP, VAKO_ERR_NOT_IP_ADDR);
            return i;
        }
        p = end + 1;
    }
    char *end;
    part[3] = ReadPart(p, &end);
    if (*end != '\0') {
        NET_ERR(kSrcSepIP, VAKO_ERR_NOT_IP_ADDR);
        return 3;
    }
    return 4;
}

int VAKONetIsIPAddr(const char *sz)
{
    int part[4];
    if (VAKONetSepIP(sz, part) != 4)
        return 0;
    // The cast to unsigned makes a negative part huge, so it fails the upper bound.
    auto within = [](int v, unsigned hi) { return static_cast<unsigned>(v) <= hi; };
    // The first part must be 1 to 223 and not 127, and the last at most 254, so x.x.x.255 is
    // refused while x.x.x.0 is accepted. A clamped INT_MAX fails too.
    if (part[0] < 1 || part[0] > 223 || part[0] == 127 || !within(part[1], 255) || !within(part[2], 255) ||
        !within(part[3], 254)) {
        NET_ERR(kSrcIsIPAddr, VAKO_ERR_NOT_IP_ADDR);
        return 0;
    }
    return 1;
}

} // extern "C"
