// smb.conf line by line as the share database's build and dump read it, and
// the places of its sections as the database stores them.
#include <stdint.h>
#include <string.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "share_db_conf_internal.h"
#include "slib/error.h"
#include "slib/str.h"
#include "vako/keydb.h"

namespace share_db_internal {

using share_internal::packed::GetWord;
using share_internal::packed::kWord;
using share_internal::packed::PutWord;

// ---- smb.conf, line by line ----

std::string Trimmed(std::string text)
{
    SLIBStrTrimSpace(text.data(), nullptr);
    // The trim leaves a NUL where the trimmed text ends, so the size is cut back to it with
    // strlen. A NUL byte already in text cuts the string there too.
    text.resize(strlen(text.c_str()));
    return text;
}

namespace {

// text without a NUL byte as Trimmed gives it, a view into it.
std::string_view TrimmedView(std::string_view text)
{
    // Only tab, line feed, carriage return and space count as blanks here, so a vertical tab or
    // form feed at either end stays.
    auto blank = [](char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; };
    size_t begin = 0, end = text.size();
    while (begin < end && blank(text[begin]))
        begin++;
    while (end > begin && blank(text[end - 1]))
        end--;
    // A quote pair is removed only when at least two characters remain. For example, "\"a b\""
    // gives "a b", while a lone "\"" stays as it is.
    if (end - begin > 1 && text[begin] == '"' && text[end - 1] == '"') {
        begin++;
        end--;
    }
    return text.substr(begin, end - begin);
}

} // namespace

bool ParsePair(std::string_view content, std::string_view &key, std::string_view &value, std::string_view *list)
{
    // Only the bytes before the first NUL are parsed, so nothing after a NUL can become a key or a
    // value.
    std::string_view line = TrimmedView(content.substr(0, content.find('\0')));
    if (line.empty() || line[0] == '#' || line[0] == ';')
        return false;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos)
        return false;
    // The key and the value are each trimmed and unquoted on their own. For example, "  path =
    // \"/x y\" " gives the key "path" and the value "/x y".
    key = TrimmedView(line.substr(0, eq));
    value = TrimmedView(line.substr(eq + 1));
    if (list) {
        constexpr char kBlanks[] = " \t\r\n";
        // The list is taken from the trimmed line after '=', with its blanks removed but its
        // quotes kept. For example, "read list = \"a b\", c" gives "\"a b\", c". An empty right
        // side gives an empty view.
        size_t begin = line.find_first_not_of(kBlanks, eq + 1);
        size_t end = line.find_last_not_of(kBlanks);
        *list = begin == std::string_view::npos || end < begin ? std::string_view()
                                                               : line.substr(begin, end - begin + 1);
    }
    // A line such as "= x" returns false for its empty key, yet key and value have already been
    // assigned.
    return !key.empty();
}

bool ParsePair(std::string_view content, std::string &key, std::string &value)
{
    std::string_view k, v;
    if (!ParsePair(content, k, v))
        return false;
    key = k;
    value = v;
    return true;
}

std::string ReservedKey(const char *name)
{
    std::string key = "#";
    // Bytes outside a-z, including non-ASCII ones, are copied unchanged. For example, "global"
    // gives "#GLOBAL".
    for (const char *p = name; *p; p++)
        key += *p >= 'a' && *p <= 'z' ? static_cast<char>(*p - 'a' + 'A') : *p;
    return key;
}

// ---- records of the database as bytes ----

std::string Bytes(const Buf &b)
{
    // A null pointer gives an empty string whatever cb holds.
    return b.p ? std::string(static_cast<const char *>(b.p), static_cast<size_t>(b.cb)) : std::string();
}

int ReadValue(VAKOBDB *bdb, const std::string &key, std::string &out)
{
    Buf v;
    // The key's length counts its terminating NUL, so the stored key includes it. Absent and
    // failed reads are told apart by the error code.
    if (VAKOBDbGet(bdb, key.c_str(), static_cast<int>(key.size()) + 1, &v.p, &v.cb) != 0)
        return SLIBErrorGet() == SLIB_ERR_NOT_FOUND ? 0 : -1;
    out = Bytes(v);
    return 1;
}

bool WriteValue(VAKOBDB *bdb, const std::string &key, const std::string &value)
{
    return VAKOBDbSet(bdb, key.c_str(), static_cast<int>(key.size()) + 1, value.data(),
                      static_cast<int>(value.size())) == 0;
}

bool RemoveValue(VAKOBDB *bdb, const std::string &key)
{
    return VAKOBDbDelete(bdb, key.c_str(), static_cast<int>(key.size()) + 1) == 0 ||
           SLIBErrorGet() == SLIB_ERR_NOT_FOUND;
}

std::string Words(std::initializer_list<uint32_t> words)
{
    // Each word takes kWord bytes, in the byte order that PutWord writes.
    std::string v(words.size() * kWord, '\0');
    auto *p = reinterpret_cast<unsigned char *>(v.data());
    for (uint32_t w : words) {
        PutWord(p, static_cast<int32_t>(w));
        p += kWord;
    }
    return v;
}

namespace {

uint32_t WordAt(std::string_view v, size_t i)
{
    return static_cast<uint32_t>(GetWord(reinterpret_cast<const unsigned char *>(v.data()) + i * kWord));
}

} // namespace

std::string PlaceValue(Ordinal at, std::string_view stored) { return Words({at}).append(stored); }

std::string SharePlace(Ordinal at, std::string_view built, std::string_view literal)
{
    // The layout is the ordinal word, the length word of built, the bytes of built, then literal
    // up to the end of the value.
    return Words({at, static_cast<uint32_t>(built.size())}).append(built).append(literal);
}

bool ReadSharePlace(std::string_view v, Ordinal &at, std::string_view &built, std::string_view &literal)
{
    // The size is checked first, so the subtraction cannot wrap. The length word must also fit in
    // what remains, so built never runs past the value.
    if (v.size() < 2 * kWord || WordAt(v, 1) > v.size() - 2 * kWord)
        return false;
    at = WordAt(v, 0);
    built = v.substr(2 * kWord, WordAt(v, 1));
    literal = v.substr(2 * kWord + built.size());
    return true;
}

bool ReadPlace(std::string_view v, Ordinal &at, std::string_view &stored)
{
    if (v.size() < kWord)
        return false;
    at = WordAt(v, 0);
    stored = v.substr(kWord);
    return true;
}

namespace {

// The form of the places: a database whose places have another (an
// earlier build's) is built anew.
constexpr uint32_t kPlacesForm = 2;

} // namespace

std::string FileValue(const Fingerprint &f)
{
    // The five words are the low and high halves of the size, the low and high halves of the hash,
    // and the form.
    return Words({static_cast<uint32_t>(f.size), static_cast<uint32_t>(f.size >> 32), static_cast<uint32_t>(f.hash),
                  static_cast<uint32_t>(f.hash >> 32), kPlacesForm});
}

bool ReadFileValue(std::string_view v, Fingerprint &f)
{
    // A value of any other size, or one written with another form, is refused, so places in an
    // earlier layout read as absent.
    if (v.size() != 5 * kWord || WordAt(v, 4) != kPlacesForm)
        return false;
    f.size = WordAt(v, 0) | uint64_t{WordAt(v, 1)} << 32;
    f.hash = WordAt(v, 2) | uint64_t{WordAt(v, 3)} << 32;
    return true;
}

std::string KeptValue(const std::vector<Ordinal> &kept)
{
    std::string v = Words({static_cast<uint32_t>(kept.size())});
    for (Ordinal o : kept)
        v += Words({o});
    return v;
}

bool ReadKeptValue(std::string_view v, std::vector<Ordinal> &kept)
{
    // The count word must equal the number of words that follow it; for example, three ordinals
    // take four words and the first is 3. Ordinals are appended to kept, which is not cleared.
    if (v.size() < kWord || v.size() % kWord != 0 || WordAt(v, 0) != v.size() / kWord - 1)
        return false;
    for (size_t i = 1; i < v.size() / kWord; i++)
        kept.push_back(WordAt(v, i));
    return true;
}

} // namespace share_db_internal
