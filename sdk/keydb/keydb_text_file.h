// The text file that a dump rewrites from the cache, and the reads of the
// cache that a dump makes (not part of the C interface).
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "slibcxx/replace.h"
#include "vako/keydb.h"

// Not exported, nor is a type that holds one of these: the library's own
// C++, not part of the C interface.
#pragma GCC visibility push(hidden)

namespace keydb_internal {

// True when something (a file, a link, a directory) stands at path.
inline bool PathExists(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

// The value of key (stored with its NUL) in bdb: 1 (*pWhole when it is
// one text and its NUL), 0 absent, -1 a failed read (its code recorded).
int ReadValue(VAKOBDB *bdb, const std::string &key, std::string &value, bool *pWhole);
// True when a stored line is one of key: its name field (before its first
// ':') upper-cased into cbKey bytes is the key.
bool KeyedBy(const std::string &line, const std::string &key, int cbKey);

// A record that a dump writes into a text file: its key and its line as the
// cache holds it; asBuilt, when given, is the value that the build made of
// the file's line of that key where it stored the line in another form.
struct DumpRecord {
    std::string key;
    std::string value;
    std::optional<std::string> asBuilt;
};

// The text file that a dump replaces, as it stands: each line taken by the
// build as the record of a key, or kept as it stands (comments, lines the
// cache cannot hold, later lines of a key). A dump writes its records in
// its own order: the line of a record that nothing changed as it stood
// (its CR and its missing last line feed too), a changed one as value and
// "\n"; after each record the kept lines that followed its line, and the
// kept lines before the first record first. So no line the cache does not
// hold is lost, and a file in the dump's order comes back as it was.
class TextFile {
public:
    // What the build makes of a line (its content, without line end): 1
    // taken as the record of key, 0 kept as it stands, -1 a failure (its
    // code recorded).
    using Rule = std::function<int(std::string_view content, std::string &key)>;
    // What the cache holds for a key the records leave out: 1 (into rec),
    // 0 nothing (the account or group is gone), -1 a failed read.
    using Lookup = std::function<int(const std::string &key, DumpRecord &rec)>;

    // Reads path, each line through keyOf: false (logged, the reader's
    // code recorded with src) when it cannot be read whole.
    bool Read(const char *path, const Rule &keyOf, const char *src);
    // True when a line of the file was taken for key.
    bool Holds(const std::string &key) const { return index_.count(key) != 0; }
    // Writes the new file into out: the records in their order, as above.
    // A line taken for a key that the records leave out stays where it
    // stood, as lookup gives its record, or goes when lookup finds none
    // (the next record then takes its place when it has no line of its
    // own, as a renamed one).
    // False when a write or a lookup failed (its code recorded).
    bool Write(slib::FileReplacer &out, const std::vector<DumpRecord> &records, const Lookup &lookup) const;

private:
    struct Line {
        std::string raw; // line end included
        std::string key; // "" kept as it stands
    };
    std::vector<Line> lines_;
    std::unordered_map<std::string, size_t> index_; // key -> its line
};

} // namespace keydb_internal

#pragma GCC visibility pop
