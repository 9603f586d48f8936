// The names of a Windows domain in a name file (not part of the C
// interface).
#pragma once

#include "vako/keydb.h"

// Not exported, nor is a type that holds one of these: the library's own
// C++, not part of the C interface.
#pragma GCC visibility push(hidden)

namespace keydb_internal {

// The domain's names of path (one line each, the name all before its last
// colon) stored under their upper-cased key with the name and suffix as
// value; only while WINS says this is a domain member. A name that gives no
// key fails the build, logged (UpperKeyLogged, keyTooLongCode).  0, or -1: 0x0D00 (no database) or 0x0900 (path
// unreadable) recorded with src, else the failed step's code; none is
// logged when path names nobody.
struct DomainNames {
    const char *src;
    const char *path;
    const char *suffix;
    const char *none;
    int cbKey;
    int cbWorkgroup;
    int keyTooLongCode;
};
int DomainNamesBuild(VAKOBDB *pNameDb, const DomainNames &names);
// Tells the appliance's event log that the domain's names could not be
// loaded; the program's result is not looked at, a failed start is logged
// with src and line.
void DomainFailEvent(const char *src, int line);

} // namespace keydb_internal

#pragma GCC visibility pop
