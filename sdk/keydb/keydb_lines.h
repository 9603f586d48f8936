// How a build reads the lines of an account or group text file: fields,
// ids, names, and the lines it takes or keeps as they stand (not part of
// the C interface).
#pragma once

#include <stddef.h>

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

// Not exported, nor is a type that holds one of these: the library's own
// C++, not part of the C interface.
#pragma GCC visibility push(hidden)

namespace keydb_internal {

// The fields of text split at every one of delims (empty ones too): 0, or
// -1 with the splitter's code (0x0200 for its list recorded with src, when
// given).
int Split(const char *text, const char *delims, std::vector<std::string> &fields, const char *src = nullptr);

// An id field of an account or group line: decimal digits only (no sign,
// no blank), at most 4294967295; *pId gets its 32 bits as a signed number.
bool ParseId(std::string_view field, int *pId);

// The fields of a text line at every ':' (empty ones too), as views into it.
std::vector<std::string_view> Fields(std::string_view line);

// Why a build keeps a line of an account or group file as it stands, for
// its log line: kComment (not logged), or the lines' own reasons below.
extern const char kComment[];
// A comment (an empty line, or '#' first) or a line holding a NUL byte:
// the reason it is kept, or nullptr.
const char *Unreadable(std::string_view content);

// The names that a build takes, each once: a name (the text of a line
// before its first ':') upper-cased into a key of fewer than cbKey bytes,
// for the first line that gives it, as the C library's readers take such
// a file. Claim: 1 (key), 0 kept (*why: no name, not UTF-8 text, too long,
// met before), -1 the upper-caser failed otherwise (its code recorded).
class Names {
public:
    explicit Names(int cbKey) : cbKey_(cbKey) {}
    int Claim(std::string_view name, std::string &key, const char **why);

private:
    int cbKey_;
    std::unordered_set<std::string> seen_;
};

// The format error of a line: too few fields, or no separator.
extern const char kFormatError[];

// The shape of the lines of one account or group text file that its build
// takes as records: at least minFields fields at ':' (at most maxFields,
// when not 0), a number of an id in the third field when idWhy is given
// (else the reason), fields that check (when given) finds sound (else its
// reason), and a name before the first sep.
struct LineShape {
    const char *sep;
    size_t minFields;
    size_t maxFields;
    const char *idWhy;
    int cbKey;
    const char *(*check)(const std::vector<std::string_view> &fields);
};

// The rule of a build for the lines of one text file: a record is a line
// that is no comment, holds no NUL byte, has its shape and a name that no
// earlier line took (Names); any other line is kept as it stands.
class KeyedLines {
public:
    explicit KeyedLines(const LineShape &shape) : shape_(shape), names_(shape.cbKey) {}
    // 1 taken (key, and the id when the shape has one), 0 kept (*why), -1
    // the upper-caser failed.
    int Take(std::string_view content, std::string &key, int *pId, const char **why);
    // The same rule, for a dump's reading of the file (TextFile).
    std::function<int(std::string_view, std::string &)> Rule() const;

private:
    LineShape shape_;
    Names names_;
};

// How a build reads one text file: its source name (recorded with the
// codes, heading the log lines), the file, the shape of its lines, and its
// messages: of a line's format error (its arguments: src, line, file, the
// line as "%.*s"), and of a read that stops before the end ("%s:%d ...
// errno=%d/%m").
struct LinesRead {
    const char *src;
    const char *file;
    LineShape shape;
    const char *formatError;
    const char *endFailed;
};
// Reads the file as its build takes it: each line taken goes to taken
// (content, key, id); each kept line is logged (a comment is not; any other
// reason with the line number and the line's start) and goes to kept, when
// given. 0, or -1: 0x0900 (the file) or 0x0A00 (a read error) recorded with
// src, the upper-caser's code (logged), or a callback's failure.
int ReadLines(const LinesRead &r, const std::function<int(std::string_view, const std::string &, int)> &taken,
              const std::function<int(std::string_view)> &kept);

} // namespace keydb_internal

#pragma GCC visibility pop
