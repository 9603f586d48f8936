// The text file that a dump rewrites from the cache.
#include "keydb_text_file.h"

#include <errno.h>
#include <stdint.h>
#include <syslog.h>

#include "keydb_keys.h"
#include "keydb_store.h"
#include "slib/error.h"
#include "slibcxx/lines.h"

#define BDB_ERR(src, code) SLIBErrorSetEx((code), (src), __LINE__)

namespace keydb_internal {

using slib::LineReader;

int ReadValue(VAKOBDB *bdb, const std::string &key, std::string &value, bool *pWhole)
{
    Buf v;
    if (VAKOBDbGet(bdb, key.c_str(), static_cast<int>(key.size()) + 1, &v.p, &v.cb) != 0)
        return SLIBErrorGet() == SLIB_ERR_NOT_FOUND ? 0 : -1;
    value = Stored(v);
    *pWhole = value.size() + 1 == static_cast<size_t>(v.cb);
    return 1;
}

bool KeyedBy(const std::string &line, const std::string &key, int cbKey)
{
    size_t colon = line.find(':');
    if (colon == std::string::npos)
        return false;
    std::vector<char> upper(static_cast<size_t>(cbKey));
    int n = UpperKey(line.substr(0, colon).c_str(), upper.data(), cbKey);
    return n >= 0 && key.compare(0, std::string::npos, upper.data(), static_cast<size_t>(n)) == 0;
}

bool TextFile::Read(const char *path, const Rule &keyOf, const char *src)
{
    lines_.clear();
    index_.clear();
    LineReader in(path);
    if (!in.ok()) {
        // A file that is not there holds no line to keep.
        if (errno == ENOENT)
            return true;
        syslog(LOG_ERR, "%s:%d fopen(%s) failed. errno=%d/%m", src, __LINE__, path, errno);
        BDB_ERR(src, SLIB_ERR_OPEN);
        return false;
    }
    while (in.Next()) {
        Line line{std::string(in.view()), {}};
        int taken = keyOf(in.content(), line.key);
        if (taken < 0)
            return false;
        if (taken == 0)
            line.key.clear();
        else
            index_.emplace(line.key, lines_.size());
        lines_.push_back(std::move(line));
    }
    if (!in.AtEnd()) {
        syslog(LOG_ERR, "%s:%d read %s failed. errno=%d/%m", src, __LINE__, path, errno);
        BDB_ERR(src, SLIB_ERR_READ);
        return false;
    }
    return true;
}

bool TextFile::Write(slib::FileReplacer &out, const std::vector<DumpRecord> &records, const Lookup &lookup) const
{
    // What follows each record (index + 1; 0 the head): the kept lines, and
    // the lines of keys that the records leave out but the cache still holds.
    struct Item {
        size_t line;
        DumpRecord rec; // key empty: the line as it stands
    };
    std::unordered_map<std::string, size_t> order;
    for (size_t i = 0; i < records.size(); i++)
        order.emplace(records[i].key, i + 1);
    std::vector<std::vector<Item>> after(records.size() + 1);
    std::vector<size_t> lineOf(records.size() + 1, SIZE_MAX);
    size_t anchor = 0;
    for (size_t i = 0; i < lines_.size(); i++) {
        const Line &l = lines_[i];
        if (l.key.empty()) {
            after[anchor].push_back({i, {}});
            continue;
        }
        auto it = order.find(l.key);
        if (it != order.end()) {
            anchor = it->second;
            lineOf[anchor] = i;
            continue;
        }
        DumpRecord rec;
        int found = lookup(l.key, rec);
        if (found < 0)
            return false;
        if (found == 1) {
            rec.key = l.key;
            after[anchor].push_back({i, std::move(rec)});
        } else if (anchor < records.size() && !Holds(records[anchor].key)) {
            // The line's account or group is gone; the record that follows
            // and has no line of its own (a renamed one) takes its place.
            anchor++;
        }
    }

    // A line written as it stood may lack its last line feed: it gets one
    // only when more follows.
    bool open = false;
    auto put = [&](std::string_view bytes) {
        if (open && !out.Write("\n"))
            return false;
        open = !bytes.ends_with('\n');
        return out.Write(bytes);
    };
    auto putRecord = [&](size_t line, const DumpRecord &rec) {
        if (line != SIZE_MAX) {
            std::string_view raw = lines_[line].raw;
            std::string_view text = raw.ends_with('\n') ? raw.substr(0, raw.size() - 1) : raw;
            if (text.ends_with('\r'))
                text.remove_suffix(1);
            if (rec.value == text || (rec.asBuilt && rec.value == *rec.asBuilt))
                return put(raw);
        }
        return put(rec.value + "\n");
    };
    auto putAfter = [&](size_t at) {
        for (const Item &item : after[at])
            if (!(item.rec.key.empty() ? put(lines_[item.line].raw) : putRecord(item.line, item.rec)))
                return false;
        return true;
    };
    if (!putAfter(0))
        return false;
    for (size_t i = 0; i < records.size(); i++)
        if (!putRecord(lineOf[i + 1], records[i]) || !putAfter(i + 1))
            return false;
    return true;
}

} // namespace keydb_internal
