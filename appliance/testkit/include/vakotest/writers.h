// The table of the file writers of the libraries and the updater (needs
// testkit/fsyncfault.cpp in the test binary): each writer runs once clean
// and then once for every sync, write and rename it made of a file in its
// targets' directories, with that one failing. Clean, every target it
// writes is on the disk before it is in place, and a durable one's name
// too, synced after its rename; failed, it says so, its targets are as they
// were and no temporary file is left in their directories. Only a failed
// sync of the names comes after the renames: the targets are then the new
// files (or as they were, for a writer that can take a new one back).
#pragma once

#include <ctype.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "vakotest/files.h"
#include "vakotest/fsyncfault.h"
#include "vakotest/newfault.h"

namespace vakotest {

// What a power cut right after a writer's success may leave of its targets,
// said once per file in its row (the replacer's policy of the same name).
enum Durability {
    // The old file or the new one, whole.
    kAtomic,
    // The new one: its name is synced after the rename.
    kDurable,
};

struct WriterCase {
    const char *name;
    Durability durability;
    // The files the writer puts in place.
    std::vector<std::string> targets;
    // Writes the appliance's files that the writer starts from, anew.
    std::function<void()> setup;
    // Runs the writer: true when it reports success.
    std::function<bool()> write;
    // False for a writer that moves several files one by one: a failed
    // rename leaves the files not yet moved behind, by its contract.
    bool renamesAtomic = true;
    // A writer that moves several files one by one: what must hold whichever
    // of its renames fails, checked after each in turn fails (none: its
    // renames are not failed).
    std::function<void()> holdsAfterFailedRename = nullptr;
    // Files and directories that its targets vouch for, made by others: on
    // the disk (their names too) before any target is in place, and no
    // target in place when one of their syncs fails.
    std::vector<std::string> vouchedFor = {};
};

// gtest prints a row by its name.
inline void PrintTo(const WriterCase &c, std::ostream *os) { *os << c.name; }

// A row's name as a test's name: what is no letter or digit becomes '_'.
inline std::string WriterRowName(const testing::TestParamInfo<WriterCase> &info)
{
    std::string name;
    for (const char *p = info.param.name; *p; p++)
        name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

namespace writers {

// A target as it stands: its bytes and mode, or missing.
inline std::string State(const std::string &path)
{
    if (!FileExists(path))
        return "<missing>";
    if (IsDirectory(path))
        return "<directory>";
    return std::to_string(FileMode(path)) + ":" + ReadFile(path);
}

inline std::vector<std::string> Dirs(const std::vector<std::string> &targets)
{
    std::vector<std::string> dirs;
    for (const std::string &t : targets) {
        std::string d = t.substr(0, t.rfind('/'));
        if (std::find(dirs.begin(), dirs.end(), d) == dirs.end())
            dirs.push_back(d);
    }
    return dirs;
}

// The directories of its targets and of what they vouch for.
inline std::vector<std::string> Dirs(const WriterCase &c)
{
    std::vector<std::string> all = c.targets;
    all.insert(all.end(), c.vouchedFor.begin(), c.vouchedFor.end());
    return Dirs(all);
}

// The targets and the names in their directories.
inline std::vector<std::string> Snapshot(const std::vector<std::string> &targets)
{
    std::vector<std::string> s;
    for (const std::string &t : targets)
        s.push_back(t + " = " + State(t));
    for (const std::string &d : Dirs(targets))
        for (const std::string &name : ListDir(d))
            s.push_back(d + "/" + name);
    return s;
}
inline std::vector<std::string> Snapshot(const WriterCase &c) { return Snapshot(c.targets); }

// Synced, and not written after its last sync.
inline bool Synced(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return false;
    return std::find(gFsyncFiles.begin(), gFsyncFiles.end(), std::pair{st.st_dev, st.st_ino}) != gFsyncFiles.end() &&
           !WrittenSinceSync(st.st_dev, st.st_ino);
}

} // namespace writers

// Runs one row of the table.
inline void RunWriter(const WriterCase &c)
{
    using writers::Snapshot;
    // A failed run that got past its renames is compared with the clean
    // run's bytes: both must write the same stamps (a record's change time),
    // even when a busy machine lets a second pass between them.
    const FixedTime clock;
    const std::vector<std::string> dirs = writers::Dirs(c);
    c.setup();
    gFsyncFiles.clear();
    WatchDirs(dirs);
    ASSERT_TRUE(c.write()) << c.name << ": the clean run";
    int calls[] = {WatchedCalls(Watched::kFsync), WatchedCalls(Watched::kWrite), WatchedCalls(Watched::kRename)};
    WatchDirs({});
    const std::vector<std::string> written = Snapshot(c);
    for (const std::string &t : c.targets)
        EXPECT_TRUE(writers::Synced(t)) << t << " is in place, but not all of it was synced";
    if (c.durability == kDurable) {
        for (const std::string &d : writers::Dirs(c.targets))
            EXPECT_TRUE(writers::Synced(d)) << "the names in " << d << " were not synced after the renames";
    }
    for (const std::string &v : c.vouchedFor)
        EXPECT_TRUE(writers::Synced(v)) << v << " is vouched for, but was never synced";
    EXPECT_GE(calls[0], static_cast<int>(c.targets.size()));

    const struct {
        Watched kind;
        const char *what;
    } knobs[] = {{Watched::kFsync, "fsync"}, {Watched::kWrite, "write"}, {Watched::kRename, "rename"}};
    for (const auto &knob : knobs) {
        const bool fMovesOneByOne = knob.kind == Watched::kRename && !c.renamesAtomic;
        if (fMovesOneByOne && !c.holdsAfterFailedRename)
            continue;
        for (int n = 1; n <= calls[static_cast<int>(knob.kind)]; n++) {
            SCOPED_TRACE(std::string(c.name) + ": " + knob.what + " " + std::to_string(n) + " fails");
            c.setup();
            std::vector<std::string> before = Snapshot(c);
            WatchDirs(dirs);
            FailWatched(knob.kind, n);
            bool ok = c.write();
            bool names = FailedDirectorySync();
            WatchDirs({});
            EXPECT_FALSE(ok) << "the failure was not reported";
            if (fMovesOneByOne) {
                c.holdsAfterFailedRename();
                continue;
            }
            if (names && Snapshot(c) == written)
                continue;
            EXPECT_EQ(Snapshot(c), before);
        }
    }
}

} // namespace vakotest
