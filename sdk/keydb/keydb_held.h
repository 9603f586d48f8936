// Names and ids that the lines a build keeps as they stand hold (not part
// of the C interface).
#pragma once

#include <string_view>

#include "vako/keydb.h"

// Not exported, nor is a type that holds one of these: the library's own
// C++, not part of the C interface.
#pragma GCC visibility push(hidden)

namespace keydb_internal {

// Holds the name and the id (third field) of a kept line that has them, in
// the name file and the id file (names as Names upper-cases them with
// cbKey): 0, or -1 (the failed step's code).
int HoldLine(VAKOBDB *nameDb, VAKOBDB *idDb, std::string_view content, int cbKey);

// Names and ids that lines of a text file hold which the build keeps as
// they stand (a line the cache cannot hold as a record, or a later line of
// a name it took): the system may still read such a line as an account or
// a group, so no new account or group takes its name or id. Each is held
// by a reserved record: the upper-cased name in the name file, the "%06d"
// id key in the id file. Hold: 0, or -1 with the store's code. IsHeld: 1
// held, 0 not, -1 (a failed read, its code recorded).
int Hold(VAKOBDB *bdb, std::string_view key);
int IsHeld(VAKOBDB *bdb, std::string_view key);

} // namespace keydb_internal

#pragma GCC visibility pop
