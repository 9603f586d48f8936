// For the benchmark programs (<area>_bench.cpp) that run inside the
// throwaway appliance.
#pragma once

#include <benchmark/benchmark.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "vakotest/files.h"

extern char **environ;

namespace vakotest {

// A field of this process's /proc/self/status in kB ("VmHWM:"); -1 when missing.
inline long StatusKB(const char *key)
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0)
            return atol(line.c_str() + strlen(key));
    return -1;
}

// Runs argv (argv[0] a path) with this environment and waits: true when it
// exited with 0.  Its standard error goes to /dev/null.
inline bool Spawn(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Berkeley DB's own dumper and loader (package db5.3-util): a cache's build
// is weighed against db5.3_load of the very records that the build stored.
inline constexpr const char *kDbDump = "/usr/bin/db5.3_dump";
inline constexpr const char *kDbLoad = "/usr/bin/db5.3_load";

// The records of each cache file dumped by db5.3_dump into the file beside
// it in dumps: true when every dump was made.
inline bool DumpRecords(const std::vector<std::string> &caches, const std::vector<std::string> &dumps)
{
    for (size_t i = 0; i < caches.size(); i++)
        if (!Spawn({kDbDump, "-f", dumps[i], caches[i]}))
            return false;
    return true;
}

// Each dump loaded by db5.3_load into the file beside it in loaded, which
// must not be there yet (a load adds to a file it finds): true when every
// load ended well.
inline bool LoadRecords(const std::vector<std::string> &dumps, const std::vector<std::string> &loaded)
{
    for (size_t i = 0; i < dumps.size(); i++)
        if (!Spawn({kDbLoad, "-f", dumps[i], loaded[i]}))
            return false;
    return true;
}

// Removes each of the files named: true when none is left (a build that
// found one could skip its work).
inline bool RemoveAll(const std::vector<std::string> &paths)
{
    bool gone = true;
    for (const std::string &p : paths)
        gone = (unlink(p.c_str()) == 0 || errno == ENOENT) && gone;
    return gone;
}

// True when every file named is there.
inline bool AllThere(const std::vector<std::string> &paths)
{
    for (const std::string &p : paths)
        if (access(p.c_str(), F_OK) != 0)
            return false;
    return true;
}

// The timed loop of a comparison with db5.3_load: the records of the cache
// files that a build made dumped once, then loaded into new files at each
// iteration (process starts included). Fails the bench when a load did no
// work or failed.
inline void LoadEach(benchmark::State &state, const std::vector<std::string> &caches,
                     const std::vector<std::string> &dumps, const std::vector<std::string> &loaded)
{
    if (access(kDbLoad, X_OK) != 0) {
        state.SkipWithError("no db5.3_load: install db5.3-util");
        return;
    }
    if (!DumpRecords(caches, dumps)) {
        state.SkipWithError("dump failed");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        if (!RemoveAll(loaded))
            state.SkipWithError("did no work: the files of an earlier load stay");
        state.ResumeTiming();
        if (!LoadRecords(dumps, loaded) || !AllThere(loaded))
            state.SkipWithError("load failed");
    }
}

// main() of a benchmark program: runs what it registered inside vako-sandbox,
// refuses (125) anywhere else.
inline int SandboxedBenchmarkMain(int argc, char **argv)
{
    if (!InSandbox()) {
        fprintf(stderr, "%s: run me through vako-sandbox\n", argv[0]);
        return 125;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace vakotest
