// Writes the account and group files and the caches under /tmp: run it
// inside vako-sandbox. n groups of four members each (among 1,000
// accounts) built into the group caches from /etc/group and
// /etc/group_desc; the same records loaded into new files by Berkeley DB's
// own db5.3_load (package db5.3-util); the two files written back.
//
// Instructions of one build, under callgrind (n = 100, 1000, 10000):
//   vako-sandbox -- valgrind --tool=callgrind --callgrind-out-file=/dev/null --collect-atstart=no
//     --toggle-collect='*BuildGroupDbOnce*' vako_bench --benchmark_filter='GroupDbBuild/1000$'
//     --benchmark_min_time=0.000001
// and of the three loads (whole db5.3_load processes, added up):
//   vako-sandbox -- sh -c 'vako_bench --benchmark_filter="GroupDbLoad/1000$" --benchmark_min_time=0.000001 &&
//     for f in name id desc; do rm /tmp/group.$f.load && valgrind --tool=callgrind
//     --callgrind-out-file=/dev/null db5.3_load -f /tmp/group.$f.dump /tmp/group.$f.load; done'
//
// Instructions (millions; before: each account looked up and upper-cased
// through ICU for every group it is a member of):
//   n        build before   build now   db5.3_load   now / load   before / load
//   100           6.52         3.50         9.72        0.36          0.67
//   1,000        55.44        27.35        25.57        1.07          2.17
//   10,000      553.78       223.23       185.12        1.21          2.99
// The build grows x7.8 and x8.2 a decade (db5.3_load, process start
// included: x2.6 and x7.2).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vakotest/accounts.h"
#include "vakotest/bench.h"
#include "vakotest/groupdb.h"
#include "vakotest/paths.h"
#include "vakotest/userdb.h"

namespace {

constexpr int kAccounts = 1000;

// Modification times of each size's own: a run after another size's in the
// same appliance finds the caches out of step and builds them.
void WriteFiles(int n)
{
    vakotest::WriteAccountFiles(vakotest::MadeUpAccounts(kAccounts, groupdb::kMadeUpFirstUid),
                                vakotest::kAccountsMtime + n);
    vakotest::WriteGroupFiles(groupdb::MadeUpGroups(n, kAccounts), vakotest::kAccountsMtime + n);
    userdb::Open(); // the accounts' caches are there before the group build
}

const std::vector<std::string> kCaches = {vakotest::kGroupDbName, vakotest::kGroupDbId, vakotest::kGroupDbDesc};

// The build alone, a function of its own for callgrind's --toggle-collect.
__attribute__((noinline)) groupdb::DbPtr BuildGroupDbOnce() { return groupdb::Open(); }

// The work was done: the last group is in the name and id files.
bool Built(VAKOGROUPDB *db, int n)
{
    std::vector<std::string> ids = groupdb::IdRecords(db, groupdb::kMadeUpFirstGid + n - 1);
    return ids.size() == 1 && groupdb::Record(db->pGRPName, ids[0]).rfind(groupdb::MadeUpGroup(n - 1) + ":", 0) == 0;
}

// The files of n groups written and their caches built once, outside the
// timed loop: the caches, or none (the bench failed).
groupdb::DbPtr BuiltBefore(benchmark::State &state, int n)
{
    WriteFiles(n);
    groupdb::DbPtr db = vakotest::RemoveAll(kCaches) ? BuildGroupDbOnce() : nullptr;
    if (!db || !Built(db.get(), n)) {
        state.SkipWithError("build failed");
        return nullptr;
    }
    return db;
}

// Open of missing group caches: created and built from the two text files.
void BM_GroupDbBuild(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    WriteFiles(n);
    for (auto _ : state) {
        state.PauseTiming();
        if (!vakotest::RemoveAll(kCaches))
            state.SkipWithError("did no work: the caches of an earlier build stay");
        state.ResumeTiming();
        groupdb::DbPtr db = BuildGroupDbOnce();
        state.PauseTiming();
        if (!db || !Built(db.get(), n))
            state.SkipWithError("did no work: the groups are not in the caches");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_GroupDbBuild)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

const std::vector<std::string> kDumps = {"/tmp/group.name.dump", "/tmp/group.id.dump", "/tmp/group.desc.dump"};
const std::vector<std::string> kLoaded = {"/tmp/group.name.load", "/tmp/group.id.load", "/tmp/group.desc.load"};

// The records of the three files that a build makes, loaded into new files
// by db5.3_load (process starts included).
void BM_GroupDbLoad(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    groupdb::DbPtr db = BuiltBefore(state, n);
    if (!db)
        return;
    vakotest::LoadEach(state, kCaches, kDumps, kLoaded);
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_GroupDbLoad)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// /etc/group and /etc/group_desc written back from the caches.
void BM_GroupDbDump(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    groupdb::DbPtr db = BuiltBefore(state, n);
    if (!db)
        return;
    for (auto _ : state)
        if (VAKOGroupDBDump(db.get()) != 0)
            state.SkipWithError("dump failed");
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_GroupDbDump)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace
