// What the backup-set sources share (not part of the C interface): the
// checks and the pairs of one network set's save.
#pragma once

#include "slib/szhash.h"
#include "slibcxx/raii.h"
#include "vako/backup_set.h"

// The library's own C++ (not part of the C interface): never exported.
#pragma GCC visibility push(hidden)

namespace backup_internal {

constexpr const char *kSrcNetSet = "netbkp_conf_set_one";
constexpr const char *kKeyLineFormat = "\t%s=\"%s\"\n";
constexpr int kHashSize = 1024;

// The set's name and texts can be saved under its name: else its save
// logs the refusal and records 0x0D00, as a save of that set alone would.
bool NetSetSavable(const VAKONETBKPCONF *conf);

// The record's settings put into hash over the section's pairs, in the
// order a save writes them; false when a store fails.
bool FillNetPairs(const VAKONETBKPCONF *conf, slib::HeapPtr<SLIBSZHASH> &hash);

} // namespace backup_internal

#pragma GCC visibility pop
