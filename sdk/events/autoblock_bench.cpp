// Writes /etc/vakoIPs.deny: run it inside vako-sandbox, e.g.
//   build/default/appliance/vako-sandbox -- $PWD/build/default/sdk/vako_bench --benchmark_filter=AutoBlock
// Instructions of one add, and of its model (what an add must do and
// nothing else, below), under callgrind; the second argument is 0 for a new
// address, 1 for one listed already:
//   vako-sandbox -- valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*AddOnce*'
//     vako_bench --benchmark_filter='AutoBlockAddTo/10000/0$' --benchmark_min_time=0.000001
//   vako-sandbox -- valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*ModelAddOnce*'
//     vako_bench --benchmark_filter='AutoBlockModelAddTo/10000/0$' --benchmark_min_time=0.000001
// Both are measured in a process that has added once already: what the
// first add of a process pays once (the name of the account its events
// carry, looked up in the user database; the loader's binding of library
// calls) is no part of an add.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include "slib/lock.h"
#include "vako/autoblock.h"
#include "vako/event_log.h"
#include "vakotest/caches.h"
#include "vakotest/paths.h"
#include "vakotest/testkit.h"

namespace {

constexpr int kEntries = 10000;

bool Setup(benchmark::State &state)
{
    if (!vakotest::InSandbox()) {
        state.SkipWithError("writes /etc: run me through vako-sandbox");
        return false;
    }
    vakotest::WriteFile("/etc/vakoinfo.conf", "autoblock_attempts=\"10\"\nautoblock_attempt_min=\"5\"\n"
                                              "autoblock_expriedday=\"30\"\nautoblock_notify=\"no\"\n");
    vakotest::WriteFile("/etc/vakolog.conf", "syslogfile=\"/var/log/vakosys.log\"\n");
    // The accounts of an appliance and their caches, which the events'
    // records name the effective uid from.
    if (!vakotest::WriteAccountsWithCache(100)) {
        state.SkipWithError("no account of uid 0");
        return false;
    }
    // The lock files, as the appliance has them.
    return SLIBFileLockCheckDir() == 0;
}

std::string Ip(uint32_t i)
{
    struct in_addr in;
    in.s_addr = htonl(0x0A000000u + i);
    return inet_ntoa(in);
}

// A list of n live records, written directly.
std::string List(uint32_t n)
{
    std::string b;
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    for (uint32_t i = 1; i <= n; i++) {
        uint32_t addr = htonl(0x0A000000u + i);
        char rec[8];
        memcpy(rec, &now, 4);
        memcpy(rec + 4, &addr, 4);
        b.append(rec, 8);
    }
    return b;
}

// The work was done: the list holds n records.
void CheckListed(benchmark::State &state, uint32_t n)
{
    struct stat st;
    if (stat("/etc/vakoIPs.deny", &st) != 0 || st.st_size != static_cast<off_t>(n) * 8)
        state.SkipWithError("did no work: the list does not hold the records");
}

// The bytes of the open file fd, read whole with one read into a block of
// room more bytes: their count, or -1.
ssize_t ReadAll(int fd, std::unique_ptr<char[]> &bytes, size_t room = 0)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    const size_t n = static_cast<size_t>(st.st_size);
    bytes.reset(new char[n + room + 1]);
    return read(fd, bytes.get(), n) == static_cast<ssize_t>(n) ? static_cast<ssize_t>(n) : -1;
}

// The decimal value of key in the settings' lines ("key=\"value\"").
int Setting(std::string_view info, std::string_view key)
{
    for (size_t at = 0; at < info.size();) {
        size_t end = info.find('\n', at);
        std::string_view line = info.substr(at, end == std::string_view::npos ? end : end - at);
        if (line.starts_with(key) && line.substr(key.size()).starts_with("=\""))
            return atoi(std::string(line.substr(key.size() + 2)).c_str());
        at = end == std::string_view::npos ? info.size() : end + 1;
    }
    return 0;
}

// The model of an add: what the add of one address must do and nothing
// else, the plain way. The settings read under their lock (the lock
// directory and each lock file looked at first, as every lock request
// does); the list read under its lock; its holes, expired records and the
// address's own record dropped, the new record appended; the list written
// once through a temporary file, synced and renamed; a new address's event
// record, with the add's time text.
__attribute__((noinline)) bool ModelAdd(uint32_t addr, const char *ip)
{
    const time_t now = time(nullptr);
    struct stat st;
    bool ok = stat(vakotest::kLockDir, &st) == 0;
    char path[64];
    for (const char *name : vakotest::kLockFileNames) {
        snprintf(path, sizeof path, "%s/%s", vakotest::kLockDir, name);
        ok = lstat(path, &st) == 0 && ok;
    }
    std::unique_ptr<char[]> info;
    int lock = open("/tmp/lock/lock_vakoinfo", O_RDONLY);
    int conf = open("/etc/vakoinfo.conf", O_RDONLY);
    ssize_t cbInfo = lock >= 0 && flock(lock, LOCK_SH | LOCK_NB) == 0 && conf >= 0 ? ReadAll(conf, info) : -1;
    close(conf);
    close(lock);
    ok = cbInfo >= 0 && ok;
    const int64_t secExpire = ok ? int64_t{Setting({info.get(), static_cast<size_t>(cbInfo)}, "autoblock_expriedday")} *
                                       86400
                                 : 0;

    // The list's live records of other addresses moved up in place, the
    // new one after them.
    int fd = open("/etc/vakoIPs.deny", O_RDONLY | O_CREAT, 0644);
    std::unique_ptr<char[]> list;
    ssize_t cb = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? ReadAll(fd, list, 8) : -1;
    ok = cb >= 0 && ok;
    bool isNew = true;
    size_t kept = 0;
    for (size_t at = 0; ok && at + 8 <= static_cast<size_t>(cb); at += 8) {
        uint32_t t, a;
        memcpy(&t, list.get() + at, 4);
        memcpy(&a, list.get() + at + 4, 4);
        if (t == 0 || a == 0 || (secExpire > 0 && int64_t{t} + secExpire <= now))
            continue;
        if (a == addr) {
            isNew = false;
            continue;
        }
        if (kept != at)
            memcpy(list.get() + kept, list.get() + at, 8);
        kept += 8;
    }
    if (ok) {
        const uint32_t t = static_cast<uint32_t>(now);
        memcpy(list.get() + kept, &t, 4);
        memcpy(list.get() + kept + 4, &addr, 4);
        kept += 8;
    }
    int tmp = ok ? open("/etc/vakoIPs.deny.tmp", O_WRONLY | O_CREAT | O_TRUNC, 0644) : -1;
    ok = tmp >= 0 && write(tmp, list.get(), kept) == static_cast<ssize_t>(kept) && fsync(tmp) == 0;
    ok = tmp >= 0 && close(tmp) == 0 && ok && rename("/etc/vakoIPs.deny.tmp", "/etc/vakoIPs.deny") == 0;
    close(fd);
    if (ok && isNew) {
        char when[64];
        ctime_r(&now, when);
        when[strcspn(when, "\n")] = '\0';
        ok = VAKOLogSet1(1, 2, 0x12A00003, ip, when, "", "") == 0;
    }
    return ok;
}

// The model alone, a function of its own for callgrind's --toggle-collect.
__attribute__((noinline)) bool ModelAddOnce(uint32_t addr, const char *ip) { return ModelAdd(addr, ip); }

// The add alone, likewise.
__attribute__((noinline)) int AddOnce(const char *ip) { return VAKOAutoBlockIPAdd(ip); }

// One add (or its model) to a list of n (100, 1,000, 10,000): every record
// walked and copied, the new list synced and renamed; a new address
// (second argument 0) is also written to the event log, a known one (1)
// only gets its time.
void AddTo(benchmark::State &state, bool model)
{
    if (!Setup(state))
        return;
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    const bool known = state.range(1) != 0;
    const std::string list = List(n);
    const uint32_t i = known ? n / 2 : n + 1;
    const std::string ip = Ip(i);
    const uint32_t addr = htonl(0x0A000000u + i);
    auto add = [&](bool once) {
        if (model)
            return once ? ModelAddOnce(addr, ip.c_str()) : ModelAdd(addr, ip.c_str());
        return (once ? AddOnce(ip.c_str()) : VAKOAutoBlockIPAdd(ip.c_str())) == 0;
    };
    vakotest::WriteFile("/etc/vakoIPs.deny", list, 0666);
    if (!add(false)) // the process's first add, not measured
        state.SkipWithError("add failed");
    for (auto _ : state) {
        state.PauseTiming();
        vakotest::WriteFile("/etc/vakoIPs.deny", list, 0666);
        state.ResumeTiming();
        if (!add(true))
            state.SkipWithError("add failed");
        state.PauseTiming();
        CheckListed(state, known ? n : n + 1);
        state.ResumeTiming();
    }
}

void BM_AutoBlockAddTo(benchmark::State &state) { AddTo(state, false); }
BENCHMARK(BM_AutoBlockAddTo)->ArgsProduct({{100, 1000, kEntries}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_AutoBlockModelAddTo(benchmark::State &state) { AddTo(state, true); }
BENCHMARK(BM_AutoBlockModelAddTo)->ArgsProduct({{100, 1000, kEntries}, {0, 1}})->Unit(benchmark::kMillisecond);

// 10,000 addresses added one by one to an empty list.
void BM_AutoBlockBuild10000(benchmark::State &state)
{
    if (!Setup(state))
        return;
    for (auto _ : state) {
        state.PauseTiming();
        vakotest::RemoveFile("/etc/vakoIPs.deny");
        vakotest::RemoveFile("/var/log/vakosys.log");
        state.ResumeTiming();
        for (uint32_t i = 1; i <= kEntries; i++)
            if (VAKOAutoBlockIPAdd(Ip(i).c_str()) != 0)
                state.SkipWithError("add failed");
    }
    state.counters["adds/s"] = benchmark::Counter(kEntries, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_AutoBlockBuild10000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
