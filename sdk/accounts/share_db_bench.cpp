// Writes the account, group and share files and the caches under /tmp: run
// it inside vako-sandbox. n shares, whose lists name accounts and groups
// (1,000 accounts, 10,000 groups), built from smb.conf with the places of
// its sections; the same records loaded into a new file by Berkeley DB's
// own db5.3_load (package db5.3-util); smb.conf written back.
//
// Instructions of one build, under callgrind (n = 100, 1000, 10000):
//   vako-sandbox -- valgrind --tool=callgrind --callgrind-out-file=/dev/null --collect-atstart=no
//     --toggle-collect='*BuildShareDbOnce*' vako_bench --benchmark_filter='ShareDbBuild/1000$'
//     --benchmark_min_time=0.000001
// and of the load (the whole db5.3_load process):
//   vako-sandbox -- sh -c 'vako_bench --benchmark_filter="ShareDbLoad/1000$" --benchmark_min_time=0.000001 &&
//     rm /tmp/share.load && valgrind --tool=callgrind --callgrind-out-file=/dev/null
//     db5.3_load -f /tmp/share.dump /tmp/share.load'
//
// Instructions (millions; before: every list split into items a character
// at a time, twice, and validated name by name through the databases, each
// key compared through folded copies of it, each share stored through the
// undo journal of a change):
//   n        build before   build now   db5.3_load   now / load   before / load
//   100          26.08         6.95         7.00        0.99          3.73
//   1,000       261.27        63.27        46.34        1.37          5.64
//   10,000     2686.89       530.27       448.83        1.18          5.99
// The build grows x9.1 and x8.4 a decade (db5.3_load, process start
// included: x6.6 and x9.7).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vakotest/accounts.h"
#include "vakotest/bench.h"
#include "vakotest/groupdb.h"
#include "vakotest/paths.h"
#include "vakotest/sharedb.h"
#include "vakotest/userdb.h"

namespace {

constexpr int kAccounts = 1000;
constexpr int kGroups = 10000;

std::string User(int i) { return groupdb::MadeUpUser(i, kAccounts); }
std::string Group(int i) { return groupdb::MadeUpGroup(i % kGroups); }

// n shares whose lists name accounts and groups.
std::string MadeUpSmbConf(int n)
{
    std::string text = sharedb::kGlobal;
    for (int i = 0; i < n; i++) {
        sharedb::Section s("share" + std::to_string(i), "@" + Group(i * 7), "", "Share number " + std::to_string(i),
                           "/volume1/share" + std::to_string(i));
        s.read = User(i) + ",@" + Group(i);
        s.write = User(i + 1) + "," + User(i + 2) + ",@" + Group(i + 1);
        text += s.Text();
    }
    return text;
}

// n shares beside the accounts and groups, whose caches are built. The
// modification times are each size's own: a run after another size's in
// the same appliance finds the caches out of step and builds them.
void WriteShares(int n)
{
    vakotest::WriteAccountFiles(vakotest::MadeUpAccounts(kAccounts, groupdb::kMadeUpFirstUid),
                                vakotest::kAccountsMtime + n);
    vakotest::WriteGroupFiles(groupdb::MadeUpGroups(kGroups, kAccounts), vakotest::kAccountsMtime + n);
    sharedb::WriteSmbConf(MadeUpSmbConf(n), vakotest::kAccountsMtime + n);
    userdb::Open();
    groupdb::Open();
}

// The build alone, a function of its own for callgrind's --toggle-collect.
__attribute__((noinline)) sharedb::DbPtr BuildShareDbOnce() { return sharedb::Open(); }

// The work was done: a record of each share.
bool Built(VAKOSHAREDB *db, int n) { return db && static_cast<int>(sharedb::Names(db).size()) == n; }

// The files of n shares written and their database built once, outside
// the timed loop: the database, or none (the bench failed).
sharedb::DbPtr BuiltBefore(benchmark::State &state, int n)
{
    WriteShares(n);
    sharedb::DbPtr db = vakotest::RemoveAll({vakotest::kShareDb}) ? BuildShareDbOnce() : nullptr;
    if (!Built(db.get(), n)) {
        state.SkipWithError("build failed");
        return nullptr;
    }
    return db;
}

// Open of a missing share database: built from smb.conf, every list
// validated against the account and group caches.
void BM_ShareDbBuild(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    WriteShares(n);
    for (auto _ : state) {
        state.PauseTiming();
        if (!vakotest::RemoveAll({vakotest::kShareDb}))
            state.SkipWithError("did no work: the database of an earlier build stays");
        state.ResumeTiming();
        sharedb::DbPtr db = BuildShareDbOnce();
        state.PauseTiming();
        if (!Built(db.get(), n))
            state.SkipWithError("did no work: the shares are not in the database");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ShareDbBuild)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

const std::vector<std::string> kDump = {"/tmp/share.dump"};
const std::vector<std::string> kLoaded = {"/tmp/share.load"};

// The records of the share database that a build makes, loaded into a new
// file by db5.3_load (process start included).
void BM_ShareDbLoad(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    sharedb::DbPtr db = BuiltBefore(state, n);
    if (!db)
        return;
    vakotest::LoadEach(state, {vakotest::kShareDb}, kDump, kLoaded);
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ShareDbLoad)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// smb.conf written back from the share database.
void BM_ShareDbDump(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    sharedb::DbPtr db = BuiltBefore(state, n);
    if (!db)
        return;
    for (auto _ : state)
        if (VAKOShareDBDump(db.get()) != 0)
            state.SkipWithError("dump failed");
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ShareDbDump)->Arg(1000)->Unit(benchmark::kMillisecond);

} // namespace
