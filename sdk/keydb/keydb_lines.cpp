// How a build reads the lines of an account or group text file.
#include "keydb_lines.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <syslog.h>

#include <algorithm>

#include "keydb_keys.h"
#include "slib/error.h"
#include "slib/str.h"
#include "slib/szlist.h"
#include "slibcxx/fields.h"
#include "slibcxx/lines.h"
#include "slibcxx/raii.h"

#define BDB_ERR(src, code) SLIBErrorSetEx((code), (src), __LINE__)

namespace keydb_internal {

using slib::LineReader;

// SLIBStrSep gets the bare pointer through &raw and may change it. reset then owns whatever
// pointer it leaves, on failure too, so that list is the one freed.
int Split(const char *text, const char *delims, std::vector<std::string> &fields, const char *src)
{
    using ListPtr = slib::OwnedPtr<SLIBSZLIST, SLIBSzListFree>;
    ListPtr list(PslSLIBSzListAlloc(512));
    if (!list) {
        if (src)
            BDB_ERR(src, SLIB_ERR_OUT_OF_MEMORY);
        else
            SLIB_ERR(SLIB_ERR_OUT_OF_MEMORY);
        return -1;
    }
    PSLIBSZLIST raw = list.release();
    int n = SLIBStrSep(text, delims, &raw);
    list.reset(raw);
    // On failure, fields is left as it was.
    if (n < 0)
        return -1;
    fields.clear();
    fields.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        fields.emplace_back(SLIBSzListGet(list.get(), i));
    return 0;
}

bool ParseId(std::string_view field, int *pId)
{
    uint32_t id;
    if (!slib::DecimalU32(field, &id))
        return false;
    *pId = static_cast<int>(id);
    return true;
}

std::vector<std::string_view> Fields(std::string_view line) { return slib::ColonFields(line); }

const char kComment[] = "is a comment";

// Callers tell a comment from other reasons by comparing pointers with kComment. A comment must
// therefore return kComment itself.
const char *Unreadable(std::string_view content)
{
    if (content.empty() || content[0] == '#')
        return kComment;
    return content.find('\0') == std::string_view::npos ? nullptr : "holds a NUL byte";
}

// Returns 1 for a name not claimed before, whose key it gives, and 0 with why for a line to keep
// as it stands. It returns -1 only when the upper-caser fails for a reason other than text that is
// not UTF-8. "root" and then "ROOT" both give the key "ROOT", so the second line is kept as it
// stands.
int Names::Claim(std::string_view name, std::string &key, const char **why)
{
    if (name.empty()) {
        *why = "has no name";
        return 0;
    }
    std::vector<char> upper(static_cast<size_t>(cbKey_));
    int n = UpperKey(std::string(name).c_str(), upper.data(), cbKey_);
    // This is tested before n < 0 because kKeyTooLong is itself negative.
    if (n == kKeyTooLong) {
        *why = "has a name too long for a key";
        return 0;
    }
    if (n < 0) {
        if (SLIBErrorGet() != SLIB_ERR_UNICODE)
            return -1;
        *why = "has a name that is not UTF-8 text";
        return 0;
    }
    key.assign(upper.data(), static_cast<size_t>(n));
    if (!seen_.insert(key).second) {
        *why = "repeats the name of an earlier line";
        return 0;
    }
    return 1;
}

const char kFormatError[] = "format error";

// Checks run in order, and the first failing one gives why. The name is claimed last, so a line
// refused for its format does not claim its name, and a later well-formed line can still take it.
int KeyedLines::Take(std::string_view content, std::string &key, int *pId, const char **why)
{
    if ((*why = Unreadable(content)))
        return 0;
    std::vector<std::string_view> f = Fields(content);
    size_t at = content.find(shape_.sep);
    if (f.size() < shape_.minFields || at == std::string_view::npos) {
        *why = kFormatError;
        return 0;
    }
    if (shape_.maxFields && f.size() > shape_.maxFields) {
        *why = "has more fields than its format";
        return 0;
    }
    int id = 0;
    // The id is the third field and is parsed only when the shape names a reason for a bad id;
    // otherwise it stays 0.
    if (shape_.idWhy && !ParseId(f[2], &id)) {
        *why = shape_.idWhy;
        return 0;
    }
    if (shape_.check && (*why = shape_.check(f)))
        return 0;
    if (pId)
        *pId = id;
    return names_.Claim(content.substr(0, at), key, why);
}

// The lambda holds its own copy of this object, its set of claimed names included. Calls of the
// returned function share that copy, and the copy is separate from this object's.
std::function<int(std::string_view, std::string &)> KeyedLines::Rule() const
{
    return [self = *this](std::string_view content, std::string &key) mutable {
        const char *why;
        return self.Take(content, key, nullptr, &why);
    };
}

namespace {

// A line that a build keeps, in the log unless a comment.
void LogKept(const LinesRead &r, int lineNo, std::string_view content, const char *why)
{
    // Of a line that is no record, the log shows its start.
    constexpr size_t kLogged = 80;
    if (why == kComment)
        return;
    // formatError is a format given src, the line, the file and the whole content; only the other
    // reasons cut the content to kLogged bytes.
    if (why == kFormatError)
        syslog(LOG_ERR, r.formatError, r.src, __LINE__, r.file, static_cast<int>(content.size()), content.data());
    else
        syslog(LOG_ERR, "%s:%d %s line %d %s, kept as it stands: %.*s", r.src, __LINE__, r.file, lineNo, why,
               static_cast<int>(std::min(content.size(), kLogged)), content.data());
}

} // namespace

// Each line goes either to taken, with its key and id, or to kept, which may be empty. The first
// -1 from either stops the read, and nothing done before is taken back here. lineNo counts every
// line, comments included, from 1.
int ReadLines(const LinesRead &r, const std::function<int(std::string_view, const std::string &, int)> &taken,
              const std::function<int(std::string_view)> &kept)
{
    LineReader in(r.file, r.src);
    if (!in.ok())
        return -1;
    KeyedLines rule(r.shape);
    for (int lineNo = 1; in.Next(); lineNo++) {
        std::string_view content = in.content();
        std::string key;
        int id = 0;
        const char *why;
        int took = rule.Take(content, key, &id, &why);
        if (took < 0) {
            syslog(LOG_ERR, "%s:%d SLIBUnicodeUTF8StrUpper failed [%.*s]", r.src, __LINE__,
                   static_cast<int>(content.size()), content.data());
            return -1;
        }
        if (took == 0)
            LogKept(r, lineNo, content, why);
        if (took == 0 ? kept && kept(content) != 0 : taken(content, key, id) != 0)
            return -1;
    }
    // Next gives no line both at the end and on a read error. AtEnd tells the two apart, so a
    // short read fails instead of passing as a whole file.
    if (!in.AtEnd()) {
        syslog(LOG_ERR, r.endFailed, r.src, __LINE__, errno);
        BDB_ERR(r.src, SLIB_ERR_READ);
        return -1;
    }
    return 0;
}

} // namespace keydb_internal
