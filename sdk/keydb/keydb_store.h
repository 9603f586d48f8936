// The records of the keyed files as the databases on them read and write
// them: owners of lists and hashes, the growing buffer, one record looked
// up, stored or removed, one file opened (not part of the C interface).
#pragma once

#include <string.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "slib/szhash.h"
#include "slib/szlist.h"
#include "slibcxx/raii.h"
#include "vako/keydb.h"

// Not exported, nor is a type that holds one of these: the library's own
// C++, not part of the C interface.
#pragma GCC visibility push(hidden)

namespace keydb_internal {

// The source name that the store's get records its codes under, a read
// of a reserved word's too.
constexpr const char *kSrcGet = "bdb_get";

using ListPtr = slib::OwnedPtr<SLIBSZLIST, SLIBSzListFree>;
using HashPtr = slib::OwnedPtr<SLIBSZHASH, SLIBSzHashFree>;

// A growing buffer of the keyed layer, freed on every path.
struct Buf {
    void *p = nullptr;
    int cb = 0;
    Buf() = default;
    Buf(const Buf &) = delete;
    Buf &operator=(const Buf &) = delete;
    ~Buf() { VAKOBDbDataFree(p); }
    const char *str() const { return static_cast<const char *>(p); }
};

// A stored value as text: up to its NUL, never past its length.
inline std::string Stored(const Buf &b)
{
    return b.p ? std::string(b.str(), strnlen(b.str(), static_cast<size_t>(b.cb))) : std::string();
}

// Looks key up, its bytes into *value when given: 1 found, 0 absent
// (nothing recorded: callers for whom absence is the everyday case need
// no backtrace of it), or -1 with the store's get's code.
int Find(VAKOBDB *bdb, const void *key, int cbKey, std::string *value);

// As VAKOBDbSet into a file without duplicates, where a store replaces the
// record of its key: without the removal first that keeps a reserved key
// single in a file with duplicates.
int PutUnique(VAKOBDB *bdb, const void *key, int cbKey, const void *data, int cbData);

// The name of the line stored under key (CopyNameField of its text, up to
// its NUL) into out: 1 copied, 0 absent or no name that fits (nothing
// recorded), -1 a failed read (the store's code recorded).
int FindName(VAKOBDB *bdb, const void *key, int cbKey, char *out, int cbOut);

// Stores text with its NUL.
inline int Put(VAKOBDB *bdb, const void *key, int cbKey, const std::string &value)
{
    return VAKOBDbSet(bdb, key, cbKey, value.c_str(), static_cast<int>(value.size()) + 1);
}

// What CopyNameField found.
enum class NameField { Copied, NoSeparator, TooLong };
// The text of a stored line before its first ':' into out (cbOut > 0
// bytes, with its NUL): Copied; NoSeparator (out ""); TooLong (out untouched).
inline NameField CopyNameField(std::string_view line, char *out, int cbOut)
{
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
        *out = '\0';
        return NameField::NoSeparator;
    }
    if (colon >= static_cast<size_t>(cbOut))
        return NameField::TooLong;
    memcpy(out, line.data(), colon);
    out[colon] = '\0';
    return NameField::Copied;
}

// Opens path as VAKOBDbOpen does, a new file made with mode, which the
// file found there must not exceed either.
VAKOBDB *OpenDb(const char *path, int oflags, int bDup, mode_t mode);

// Removes from a file with duplicate keys only the records of key whose
// value is the text value, keeping the others of that key: 0 (also when
// there was none), or -1 with the store's code.
int DeleteDupRecord(VAKOBDB *bdb, const char *key, int cbKey, const std::string &value);

// As DeleteDupRecord, the number of records removed (before a failure too)
// into *pRemoved.
int DeleteDupRecords(VAKOBDB *bdb, const char *key, int cbKey, const std::string &value, int *pRemoved);

} // namespace keydb_internal

#pragma GCC visibility pop
