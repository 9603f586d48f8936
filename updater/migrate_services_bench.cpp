// Step 17 of the configuration update, the FTP deny list moved into the
// auto-block list, for 100, 1,000 and 10,000 deny lines, beside its floor:
// a program that does only what the step must for those lines (reads
// /etc/hosts.deny once, appends one event record per address, writes the
// auto-block list once with its fsync and rename). Writes /etc and
// /var/log: run it inside vako-sandbox, e.g.
//   build/default/appliance/vako-sandbox -- $PWD/build/default/updater/updater_bench --benchmark_filter=FtpDeny
// Instructions of one step, and of the floor, under callgrind:
//   vako-sandbox -- valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*MoveOnce*'
//     updater_bench --benchmark_filter='FtpDenyMove/10000$' --benchmark_min_time=0.000001
//   vako-sandbox -- valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*FloorOnce*'
//     updater_bench --benchmark_filter='FtpDenyFloor/10000$' --benchmark_min_time=0.000001
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "migrate.h"
#include "vako/event_log.h"
#include "vakotest/caches.h"
#include "vakotest/files.h"
#include "vakotest/paths.h"

namespace {

// n deny lines of n addresses, and the settings of an update that finds
// them (records name the effective uid's account, as the updater's do).
bool WriteFiles(benchmark::State &state, int n)
{
    if (!vakotest::InSandbox()) {
        state.SkipWithError("writes /etc: run me through vako-sandbox");
        return false;
    }
    unsetenv("USERNAME");
    // The accounts of an appliance, their caches built, as an update finds them.
    if (!vakotest::WriteAccountsWithCache(100)) {
        state.SkipWithError("no account of uid 0");
        return false;
    }
    std::string deny = "# FTP deny list\n";
    for (int i = 0; i < n; i++)
        deny += "in.ftpd: 10." + std::to_string(i / 62500 + 1) + "." + std::to_string(i / 250 % 250) + "." +
                std::to_string(i % 250 + 1) + "\n";
    vakotest::WriteFile(vakotest::kHostsDeny, deny);
    vakotest::WriteFile(vakotest::kInfoFile, "ftpipautodeny=\"yes\"\nautoblock_attempts=\"5\"\n");
    vakotest::WriteFile("/etc/vakolog.conf", "syslogfile=\"/var/log/vakosys.log\"\nsyslogfilesize_MAX=\"8388608\"\n");
    vakotest::RemoveFile(vakotest::kAutoBlockList);
    vakotest::RemoveFile("/var/log/vakosys.log");
    return true;
}

// The work was done: n records listed, the deny lines gone.
void CheckMoved(benchmark::State &state, int n)
{
    struct stat st;
    if (stat(vakotest::kAutoBlockList, &st) != 0 || st.st_size != static_cast<off_t>(n) * 8)
        state.SkipWithError("did no work: the auto-block list does not hold every address");
    else if (vakotest::ReadFile(vakotest::kHostsDeny) != "# FTP deny list\n")
        state.SkipWithError("did no work: the deny lines are still there");
}

// The step alone, a function of its own for callgrind's --toggle-collect.
__attribute__((noinline)) int MoveOnce() { return AutoBlockConvertFTPBlockIP(); }

// The floor: what the step must do for n addresses and nothing else.
__attribute__((noinline)) bool FloorOnce()
{
    std::string deny = vakotest::ReadFile(vakotest::kHostsDeny);
    std::vector<uint32_t> addrs;
    std::vector<std::string> ips;
    for (size_t at = 0; at < deny.size();) {
        size_t end = deny.find('\n', at);
        std::string line = deny.substr(at, end - at);
        at = end == std::string::npos ? deny.size() : end + 1;
        size_t colon = line.find(": ");
        struct in_addr in;
        if (line[0] == '#' || colon == std::string::npos || inet_aton(line.c_str() + colon + 2, &in) == 0)
            continue;
        addrs.push_back(in.s_addr);
        ips.push_back(line.substr(colon + 2));
    }
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    std::string list;
    for (uint32_t a : addrs) {
        char rec[8];
        memcpy(rec, &now, 4);
        memcpy(rec + 4, &a, 4);
        list.append(rec, 8);
    }
    int fd = open("/etc/vakoIPs.deny.tmp", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool ok = fd >= 0 && write(fd, list.data(), list.size()) == static_cast<ssize_t>(list.size()) && fsync(fd) == 0;
    ok = fd >= 0 && close(fd) == 0 && ok && rename("/etc/vakoIPs.deny.tmp", vakotest::kAutoBlockList) == 0;
    char when[64];
    time_t t = now;
    ctime_r(&t, when);
    when[strcspn(when, "\n")] = '\0';
    for (const std::string &ip : ips)
        ok = VAKOLogSet1(1, 2, 0x12A00003, ip.c_str(), when, "", "") == 0 && ok;
    vakotest::WriteFile(vakotest::kHostsDeny, "# FTP deny list\n");
    return ok;
}

// The step (or its floor) for n deny lines.
void Move(benchmark::State &state, bool floor)
{
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        if (!WriteFiles(state, n))
            return;
        state.ResumeTiming();
        if (floor ? !FloorOnce() : MoveOnce() != 0)
            state.SkipWithError("step failed");
        state.PauseTiming();
        CheckMoved(state, n);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_FtpDenyMove(benchmark::State &state) { Move(state, false); }
BENCHMARK(BM_FtpDenyMove)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_FtpDenyFloor(benchmark::State &state) { Move(state, true); }
BENCHMARK(BM_FtpDenyFloor)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace
