// Ids of accounts and groups in their id files.
#include "keydb_ids.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "keydb_held.h"
#include "keydb_store.h"
#include "slib/error.h"
#include "slibcxx/lines.h"

#define BDB_ERR(src, code) SLIBErrorSetEx((code), (src), __LINE__)

namespace keydb_internal {

using slib::LineReader;

// Sets the cursor to the last record and reads that one. The cursor is set back to "next" whatever
// the read gave, so later walks are not left on "last".
int LargestIdKey(VAKOBDB *pIdDb, int *pId, const char *src)
{
    if (VAKOBDbCursorSetType(pIdDb, VAKO_BDB_CURSOR_LAST) != 0) {
        if (src)
            BDB_ERR(src, 0x8000);
        return -1;
    }
    Buf key, value;
    int r = VAKOBDbCursorGet(pIdDb, 1, &key.p, &key.cb, &value.p, &value.cb);
    VAKOBDbCursorSetType(pIdDb, VAKO_BDB_CURSOR_NEXT);
    if (r != 0) {
        // An empty file ends the enumeration at once; that gives 0, not a failure.
        if (SLIBErrorGet() == SLIB_ERR_END_OF_ENUM) {
            *pId = 0;
            return 0;
        }
        if (src)
            BDB_ERR(src, VAKO_ERR_BDB_GET);
        return -1;
    }
    *pId = atoi(Stored(key).c_str());
    return 0;
}

int LargestIdKey(VAKOBDB *pIdDb, int *pId) { return LargestIdKey(pIdDb, pId, __FILE_NAME__); }

// Keeps the number of the first marker line whose digits end in '$'. If no marker line ends that
// way, the number of the last marker line seen is still used; with no marker line at all, taken
// stays 0.
int LastIdBuild(VAKOBDB *pIdDb, const char *textFile, const char *marker, int first, int last, const char *curKey,
                int cbCurKey, const char *src)
{
    LineReader in(textFile);
    if (!in.ok()) {
        BDB_ERR(src, SLIB_ERR_OPEN);
        return -1;
    }
    const std::string head = std::string("#$") + marker + "$";
    long taken = 0;
    while (char *line = in.Next()) {
        const char *hash = strchr(line, '#');
        if (!hash || strncmp(hash, head.c_str(), head.size()) != 0)
            continue;
        char *end;
        taken = strtol(hash + head.size(), &end, 10);
        if (*end == '$')
            break;
    }
    int value;
    // With first 1000 and last 60000, a marker of 1050 is stored as it is. A marker of 0, or one
    // outside that range, stores the largest id key instead.
    if (taken >= first && taken <= last)
        value = static_cast<int>(taken);
    else if (LargestIdKey(pIdDb, &value, src) != 0)
        return -1;
    if (VAKOBDbWordSet(pIdDb, curKey, cbCurKey, value) != 0) {
        BDB_ERR(src, VAKO_ERR_BDB_PUT);
        return -1;
    }
    return 0;
}

bool MarkerLine(std::string_view content, const char *marker)
{
    size_t hash = content.find('#');
    return hash != std::string_view::npos && content.substr(hash).starts_with(std::string("#$") + marker + "$");
}

std::string MarkerLineOf(const char *marker, int32_t id)
{
    return std::string("#$") + marker + "$" + std::to_string(id) + "$";
}

// Starts one past the last id handed out and probes each id in turn, wrapping from last to first.
// It stops when the probe is back at the start. With first 1000, last 1002 and a word of 1002,
// start is 1003, which is out of range, so it becomes 1000. The probes are then 1000, 1001 and
// 1002; the next id wraps to 1000, which is the start, so noneCode is recorded.
int FreeId(VAKOBDB *pIdDb, const char *curKey, int cbCurKey, int first, int last, int noneCode, const char *src)
{
    int32_t current;
    int64_t start;
    if (VAKOBDbWordGet(pIdDb, curKey, cbCurKey, &current) == 0) {
        // int64_t keeps a word of INT_MAX from overflowing when one is added.
        start = static_cast<int64_t>(current) + 1;
    } else if (SLIBErrorGet() == SLIB_ERR_NOT_FOUND) {
        int largest;
        // The read's own code tells why.
        if (LargestIdKey(pIdDb, &largest, nullptr) != 0)
            return -1;
        start = static_cast<int64_t>(largest) + 1;
    } else {
        BDB_ERR(src, VAKO_ERR_BDB_GET);
        return -1;
    }
    if (start < first || start > last)
        start = first;
    int candidate = static_cast<int>(start);
    Buf value;
    do {
        char key[kIdKeySize];
        // IdKey's result, the key's length with its NUL, is the length looked up.
        if (VAKOBDbGet(pIdDb, key, IdKey(candidate, key), &value.p, &value.cb) != 0) {
            // Only an absent record is a free id; a failed read is no answer.
            if (SLIBErrorGet() != SLIB_ERR_NOT_FOUND)
                return -1;
            // An id that a kept line of the text file holds is no free one.
            int held = IsHeld(pIdDb, key);
            if (held != 1)
                return held == 0 ? candidate : -1;
        }
        candidate = candidate == last ? first : candidate + 1;
    } while (candidate != start);
    BDB_ERR(src, noneCode);
    return -1;
}

} // namespace keydb_internal
