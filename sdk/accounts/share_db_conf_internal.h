// smb.conf as the share database reads and writes it: its lines as the build
// and the dump read them, the places of its sections as the database stores
// them, and its sections as the dump writes them.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "share_conf_internal.h"
#include "share_db_internal.h"
#include "slib/conf_read.h"
#include "slibcxx/lines.h"
#include "slibcxx/replace.h"

#pragma GCC visibility push(hidden)

namespace share_db_internal {

using slib::LineReader;

// ---- smb.conf, line by line ----

// The size and FNV-1a hash of a file's bytes: whether smb.conf is still the
// file that the places of its sections were taken from.
struct Fingerprint {
    uint64_t size = 0;
    uint64_t hash = 14695981039346656037ULL;
    void Add(std::string_view bytes)
    {
        constexpr uint64_t kPrime = 1099511628211ULL;
        const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
        size_t n = bytes.size(), i = 0;
        // Four bytes a turn: the same hash, fewer turns of the loop.
        for (; i + 4 <= n; i += 4) {
            uint64_t h = (hash ^ p[i]) * kPrime;
            h = (h ^ p[i + 1]) * kPrime;
            h = (h ^ p[i + 2]) * kPrime;
            hash = (h ^ p[i + 3]) * kPrime;
        }
        for (; i < n; i++)
            hash = (hash ^ p[i]) * kPrime;
        size += n;
    }
    bool operator==(const Fingerprint &) const = default;
};

// smb.conf as the build and the dump both read it: each line whole (its line
// end and NUL bytes kept), the sections counted, the bytes fingerprinted.
class ConfLines {
public:
    explicit ConfLines(FILE *fp) : in_(fp) {}
    // The next line; false at the end of the file or at a read error.
    bool Next()
    {
        if (!in_.Next())
            return false;
        print_.Add(in_.view());
        nul_ = in_.HoldsNul();
        header_ = IsSectionLine();
        if (header_)
            ordinal_++;
        return true;
    }
    LineReader &in() { return in_; }
    // The line begins a section.
    bool header() const { return header_; }
    // The line holds a NUL byte.
    bool nul() const { return nul_; }
    // The section the line belongs to (0 before the first).
    Ordinal ordinal() const { return ordinal_; }
    const Fingerprint &print() const { return print_; }

private:
    // A header holding a NUL is judged by all its bytes: it begins a section
    // of its own (kept as it is) rather than joining the one before.
    bool IsSectionLine() const
    {
        if (!nul_)
            return SLIBFileIsSectionLine(in_.line(), static_cast<int>(std::min<size_t>(in_.len(), INT32_MAX))) == 1;
        std::string_view v = in_.view();
        size_t end = v.find_last_not_of(" \t\n\v\f\r");
        return v[0] == '[' && end != std::string_view::npos && end > 0 && v[end] == ']';
    }

    LineReader in_;
    Fingerprint print_;
    bool header_ = false;
    bool nul_ = false;
    Ordinal ordinal_ = 0;
};

// text trimmed as the configuration reader trims: blanks, tabs and line
// ends at both ends, then one pair of enclosing double quotes.
std::string Trimmed(std::string text);

// One body line of a share section, without its line end, as a key and a
// value: false for a line that is none and stays as it is (empty, a comment
// with '#' or ';' first, no '=', an empty key). With list, the value with
// its blanks trimmed only, as the file server reads a list (a quoted name
// keeps its quotes, which hold its blanks).
bool ParsePair(std::string_view content, std::string_view &key, std::string_view &value,
               std::string_view *list = nullptr);
bool ParsePair(std::string_view content, std::string &key, std::string &value);

// The key of a reserved section's lines: '#' and its name upper-cased as in
// the C locale (only a-z change).
std::string ReservedKey(const char *name);

// ---- records of the database as bytes ----

std::string Bytes(const Buf &b);

// The value stored under a text key into out: 1, 0 when absent, -1 when the
// read failed (its code recorded).
int ReadValue(VAKOBDB *bdb, const std::string &key, std::string &out);
bool WriteValue(VAKOBDB *bdb, const std::string &key, const std::string &value);
// The record of key gone; one that is not there is no failure.
bool RemoveValue(VAKOBDB *bdb, const std::string &key);

std::string Words(std::initializer_list<uint32_t> words);

// A reserved section's place: its ordinal, then the value of its record as
// it was when the section was read or written.
std::string PlaceValue(Ordinal at, std::string_view stored);

// A share's place: its ordinal, then the value of its record as it was
// stored when the section was read or written (whether a call set the
// share since), then the record with its lists as the section gives them
// (which of its lines a call changed).
std::string SharePlace(Ordinal at, std::string_view built, std::string_view literal);
bool ReadSharePlace(std::string_view v, Ordinal &at, std::string_view &built, std::string_view &literal);
bool ReadPlace(std::string_view v, Ordinal &at, std::string_view &stored);

// The size and hash of smb.conf as the places were taken of it.
std::string FileValue(const Fingerprint &f);
bool ReadFileValue(std::string_view v, Fingerprint &f);

// The kept sections: their number, then their ordinals.
std::string KeptValue(const std::vector<Ordinal> &kept);
bool ReadKeptValue(std::string_view v, std::vector<Ordinal> &kept);

// ---- smb.conf as the dump writes it ----

// A share's section as the dump writes it: 0 the header, 1 to 12 the lines
// of these keys, each line with its line end.
constexpr int kPartLines = 13;
using PartText = std::array<std::string, kPartLines>;
constexpr const char *kPartKey[kPartLines] = {
    nullptr,
    "invalid users",
    "valid users",
    "comment",
    "path",
    "guest ok",
    "browseable",
    "ftp disable list",
    "ftp disable modify",
    "ftp disable download",
    "read list",
    "write list",
    "writeable",
};

// A share's record as those lines.
bool PartLines(const VAKOSHARE *share, PartText &lines);

// A reserved section's lines as the dump writes them of its value: "[%s]"
// of item 0 and "\t%s" of each further item.
bool ReservedPart(const std::string &value, std::string &text);

// The dump's temporary file: the bytes written fingerprinted, the sections
// of the new file counted; with an edit, each user-list line edited.
class ConfOut {
public:
    ConfOut(slib::FileReplacer &file, const share_conf::Edit *edit) : file_(file), edit_(edit) {}
    bool Write(std::string_view bytes)
    {
        if (!edit_)
            return Put(bytes);
        while (!bytes.empty()) {
            size_t end = bytes.find('\n');
            end = end == std::string_view::npos ? bytes.size() : end + 1;
            std::string_view line = bytes.substr(0, end);
            pending_.append(line);
            bytes.remove_prefix(end);
            // A line that goes on in the next is edited with it.
            if (!line.ends_with('\n') || !share_conf::Continues(line.substr(0, line.size() - 1))) {
                if (!Flush())
                    return false;
            }
        }
        return true;
    }
    // The lines held for the edit written: at the end of the file.
    bool Flush()
    {
        if (pending_.empty())
            return true;
        share_conf::EditLine(pending_, *edit_);
        bool ok = Put(pending_);
        pending_.clear();
        return ok;
    }
    // Text that begins a line of its own: a line end is added to a last line
    // written without one.
    bool Line(std::string_view text) { return (endsLine_ || Write("\n")) && Write(text); }
    // A section begins: its ordinal in the new file.
    Ordinal Section() { return ++ordinal_; }
    const Fingerprint &print() const { return print_; }

private:
    bool Put(std::string_view bytes)
    {
        if (bytes.empty())
            return true;
        print_.Add(bytes);
        endsLine_ = bytes.back() == '\n';
        return file_.Write(bytes);
    }

    slib::FileReplacer &file_;
    const share_conf::Edit *edit_;
    std::string pending_;
    Fingerprint print_;
    bool endsLine_ = true;
    Ordinal ordinal_ = 0;
};

// A line of a section read whole, with the lines it goes on in, and the
// length of its text without its last line end.
struct ReadLine {
    std::string whole;
    size_t content;
    std::string_view Content() const { return std::string_view(whole).substr(0, content); }
};

// A share's section whose record changed: the lines of what changed as the
// dump writes them (a key's last line, which is the one read), a changed
// key the section lacks after its last "key = value" line, and every other
// line as it was.
bool WriteChanged(ConfOut &out, const std::vector<ReadLine> &lines, const PartText &was, const PartText &now);

// The dump, each user-list line written passed through edit when there is
// one; memory that runs out ends it at its guard, the temporary file
// removed with its owner.
int DumpTo(VAKOSHAREDB *db, const share_conf::Edit *edit);

} // namespace share_db_internal

#pragma GCC visibility pop
