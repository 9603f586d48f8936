// Keys of names: a name upper-cased as the databases on the keyed files
// key it (not part of the C interface).
#pragma once

#include "vako/keydb.h"

// Not exported, nor is a type that holds one of these: the library's own
// C++, not part of the C interface.
#pragma GCC visibility push(hidden)

namespace keydb_internal {

// Room of an upper-cased name in the walks of the name lists and in the
// build from /etc/passwd: a byte more than VAKO_BDB_NAME_KEY_SIZE.
constexpr int kListKeySize = VAKO_BDB_NAME_KEY_SIZE + 1;

// name upper-cased into key (cb bytes) as SLIBUnicodeUTF8StrUpper does it,
// with its result and codes.
int UpperText(const char *name, char *key, int cb);

// What UpperKey returns for a name whose upper-cased form does not fit: the
// upper-caser then leaves the buffer empty, and an empty key names nothing.
constexpr int kKeyTooLong = -2;
// name upper-cased into key (cb bytes): its length without the NUL; -1 when
// the upper-caser failed (its code recorded); kKeyTooLong (no code).
int UpperKey(const char *name, char *key, int cb);
// UpperKey for a step of source src that fails when the name gives no key:
// the key's length, or -1 with message (a format of src, the line and the
// name) logged, and tooLongCode recorded under src when the key does not
// fit (a failed upper-caser keeps its own code).
int UpperKeyLogged(const char *src, const char *name, char *key, int cb, int tooLongCode, const char *message);

} // namespace keydb_internal

#pragma GCC visibility pop
