// The network backup sets of the pre-patch migration, 100 and 1,000 sets:
// each set's share list becomes its name. Writes /etc: run it inside
// vako-sandbox, e.g.
//   build/default/appliance/vako-sandbox -- $PWD/build/default/updater/updater_bench --benchmark_filter=NetBackupSets
// Instructions of one migration, under callgrind:
//   vako-sandbox -- valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*NetBackupSetsOnce*'
//     updater_bench --benchmark_filter='NetBackupSets/1000$' --benchmark_min_time=0.000001
#include <benchmark/benchmark.h>

#include <string>

#include "migrate.h"
#include "vakotest/files.h"
#include "vakotest/paths.h"

namespace {

std::string Sets(int n)
{
    std::string t;
    for (int i = 0; i < n; i++)
        t += "[set" + std::to_string(i) + "]\n\tbkp_server=\"nas" + std::to_string(i) +
             "\"\n\tbkp_ip=\"10.0.0.2\"\n\tbkp_shares=\"music\"\n\tssh=\"1\"\n";
    return t;
}

// Every set's share list is its name: the work was done.
bool EachBacksUpItsName(int n)
{
    const std::string file = vakotest::ReadFile(vakotest::kNetBkpConf);
    for (int i = 0; i < n; i++)
        if (file.find("bkp_shares=\"set" + std::to_string(i) + "\"\n") == std::string::npos)
            return false;
    return true;
}

// The migration alone, a function of its own for callgrind's --toggle-collect.
__attribute__((noinline)) void NetBackupSetsOnce() { UpdateNetBackupSets(); }

void BM_NetBackupSets(benchmark::State &state)
{
    if (!vakotest::InSandbox()) {
        state.SkipWithError("writes /etc: run me through vako-sandbox");
        return;
    }
    const int n = static_cast<int>(state.range(0));
    const std::string sets = Sets(n);
    for (auto _ : state) {
        state.PauseTiming();
        vakotest::WriteFile(vakotest::kNetBkpConf, sets, 0600);
        state.ResumeTiming();
        NetBackupSetsOnce();
        state.PauseTiming();
        if (!EachBacksUpItsName(n))
            state.SkipWithError("did no work: a set does not back up its name");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_NetBackupSets)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

} // namespace
