// The journal of one change of an account or a group in the files of its
// database, taken back when the change is not kept (not part of the C
// interface).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vako/keydb.h"

// Not exported, nor is a type that holds one of these: the library's own
// C++, not part of the C interface.
#pragma GCC visibility push(hidden)

namespace keydb_internal {

// The records that one change of an account or a group makes in the files
// of its database, each taken back, last first, when the change is not
// kept: a change that fails part way leaves every file as it was, its code
// recorded. Keys are text stored with their NUL, values too but for
// PutBytes'; a value taken back gets its bytes as they were. Each step: 0,
// or -1 with the store's code.
class Changes {
public:
    Changes() = default;
    ~Changes();
    Changes(const Changes &) = delete;
    Changes &operator=(const Changes &) = delete;

    // key -> value in a file without duplicates.
    int Put(VAKOBDB *bdb, const std::string &key, const std::string &value);
    // key -> the bytes of value, as they are, in a file without duplicates.
    int PutBytes(VAKOBDB *bdb, const std::string &key, std::string_view value);
    // The record of key gone from a file without duplicates (none there too).
    int Remove(VAKOBDB *bdb, const std::string &key);
    // One more record key -> value in a file with duplicates.
    int Add(VAKOBDB *bdb, const std::string &key, const std::string &value);
    // The records key -> value gone from a file with duplicates, the others
    // of key kept (none there too).
    int RemoveDup(VAKOBDB *bdb, const std::string &key, const std::string &value);
    // The change is whole: nothing is taken back.
    void Keep() { kept_ = true; }

private:
    enum class Kind { kPut, kRemove, kAdd, kRemoveDup };
    struct Step {
        Kind kind;
        VAKOBDB *bdb;
        std::string key, value;
        bool had;        // kPut, kRemove: the key held the value old
        std::string old; // ...
        int removed;     // kRemoveDup: records removed
    };
    // The value stored under key into old: 1, 0 when absent, -1.
    static int Read(VAKOBDB *bdb, const std::string &key, std::string &old);
    // Room for one more step, made before the change it records: a change
    // made is never left out of the undo for want of memory.
    void Room() { steps_.reserve(steps_.size() + 1); }
    std::vector<Step> steps_;
    bool kept_ = false;
};

} // namespace keydb_internal

#pragma GCC visibility pop
