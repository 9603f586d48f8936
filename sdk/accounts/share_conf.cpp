// smb.conf's lines as the file server reads them: keys, lists of accounts
// and groups, and the in-place edit of those lists.
#include <ctype.h>
#include <string.h>

#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keydb/keydb_keys.h"
#include "share_conf_internal.h"
#include "slib/error.h"
#include "slib/szhash.h"
#include "slibcxx/border.h"

namespace {

constexpr const char *kUserListKeys[] = {"invalid users", "valid users", "read list", "write list"};
constexpr char kValidUsers[] = "valid users";
constexpr char kNobody[] = "nobody";

// The blanks that may follow a line's '\\' that goes on in the next.
constexpr char kBlanks[] = " \t\r\v\f";

// What the file server splits a list at.
bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == ',' || c == ';' || c == '\n' || c == '\r'; }

// Whether the '\\' at position at joins its line to the next.
bool ContinuesAt(std::string_view v, size_t at)
{
    if (v[at] != '\\')
        return false;
    size_t next = v.find_first_not_of(kBlanks, at + 1);
    return next != std::string_view::npos && v[next] == '\n';
}

bool SeparatorAt(std::string_view v, size_t at) { return IsSeparator(v[at]) || ContinuesAt(v, at); }

// Where the next character of a key that is no blank lies, from at on.
size_t NextFolded(std::string_view key, size_t at)
{
    while (at < key.size() && isspace(static_cast<unsigned char>(key[at])))
        at++;
    return at;
}

// One item of a list: where its text lies in the value and what it reads as.
struct Token {
    size_t begin, end;
    std::string item;
};

std::vector<Token> Tokens(std::string_view v)
{
    std::vector<Token> tokens;
    size_t i = 0;
    while (i < v.size()) {
        while (i < v.size() && SeparatorAt(v, i))
            i++;
        if (i == v.size())
            break;
        Token t{i, i, {}};
        bool quoted = false;
        // The text between quotes and separators is taken a stretch at a
        // time: a build reads thousands of lists.
        while (i < v.size() && (quoted || !SeparatorAt(v, i))) {
            size_t run = i;
            while (i < v.size() && v[i] != '"' && (quoted || !SeparatorAt(v, i)))
                i++;
            t.item.append(v.substr(run, i - run));
            if (i < v.size() && v[i] == '"') {
                quoted = !quoted;
                i++;
            }
        }
        t.end = i;
        tokens.push_back(std::move(t));
    }
    return tokens;
}

// name upper-cased for a comparison, or nothing for a name that gives no
// key (text the upper-caser refuses, too long); memory that runs out ends
// the operation.
std::optional<std::string> Upper(const std::string &name)
{
    char key[keydb_internal::kListKeySize];
    int n = keydb_internal::UpperKey(name.c_str(), key, sizeof key);
    if (n >= 0)
        return std::string(key, static_cast<size_t>(n));
    if (n == -1 && slib::OutOfMemory())
        throw std::bad_alloc();
    return std::nullopt;
}

// The length of the marks before a group's name ('@', '+', '&' as the file
// server reads them), 0 for an account's item or a netgroup's ('&' alone).
size_t GroupMarks(const std::string &item)
{
    size_t n = 0;
    while (n < item.size() && (item[n] == '@' || item[n] == '+' || item[n] == '&'))
        n++;
    std::string_view marks(item.data(), n);
    return marks.find_first_of("@+") == std::string_view::npos ? 0 : n;
}

} // namespace

namespace share_conf {

// Compared in place, letters in lower case and blanks left out: a build
// compares every key of smb.conf with a table of them.
bool KeyIs(std::string_view key, std::string_view name)
{
    size_t i = NextFolded(key, 0), j = NextFolded(name, 0);
    for (; i < key.size() && j < name.size(); i = NextFolded(key, i + 1), j = NextFolded(name, j + 1))
        if (tolower(static_cast<unsigned char>(key[i])) != tolower(static_cast<unsigned char>(name[j])))
            return false;
    return i == key.size() && j == name.size();
}

bool Continues(std::string_view line)
{
    size_t first = line.find_first_not_of(" \t\r\n\v\f");
    size_t last = line.find_last_not_of(kBlanks);
    if (first == std::string_view::npos || line[first] == '#' || line[first] == ';' || line[first] == '[')
        return false;
    return line[last] == '\\';
}

std::string Joined(std::string_view lines)
{
    std::string out;
    size_t at = 0;
    for (size_t end; (end = lines.find('\n', at)) != std::string_view::npos; at = end + 1) {
        std::string_view line = lines.substr(at, end - at);
        size_t cut = line.find_last_not_of(kBlanks);
        if (cut == std::string_view::npos || line[cut] != '\\') {
            out.append(lines.substr(at, end + 1 - at));
            continue;
        }
        line = line.substr(0, cut);
        out.append(line.substr(0, line.find_last_not_of(kBlanks) + 1)).append(" ");
        size_t next = lines.find_first_not_of(kBlanks, end + 1);
        end = (next == std::string_view::npos ? lines.size() : next) - 1;
    }
    return out.append(lines.substr(at));
}

bool IsUserListKey(std::string_view key)
{
    for (const char *k : kUserListKeys)
        if (KeyIs(key, k))
            return true;
    return false;
}

std::vector<std::string> ListItems(std::string_view value)
{
    std::vector<std::string> items;
    for (Token &t : Tokens(value))
        if (!t.item.empty())
            items.push_back(std::move(t.item));
    return items;
}

std::string Quoted(std::string_view item)
{
    for (char c : item)
        if (IsSeparator(c))
            return std::string("\"").append(item).append("\"");
    return std::string(item);
}

std::string QuotedList(std::string_view commaList)
{
    std::string out;
    size_t start = 0;
    while (start <= commaList.size()) {
        size_t end = commaList.find(',', start);
        if (end == std::string_view::npos)
            end = commaList.size();
        if (start > 0)
            out += ',';
        out += Quoted(commaList.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

Edit AccountRenames(PSLIBSZHASH map)
{
    return [map](const std::string &item) -> std::optional<std::string> {
        if (item.empty() || item[0] == '@' || item[0] == '+' || item[0] == '&')
            return std::nullopt;
        std::optional<std::string> key = Upper(item);
        const char *renamed = key ? SzSLIBSzHashGetValue(map, key->c_str()) : nullptr;
        if (!renamed)
            return std::nullopt;
        return std::string(renamed);
    };
}

Edit GroupRename(const std::string &oldName, const std::string &newName)
{
    std::optional<std::string> oldKey = Upper(oldName);
    return [oldKey, newName](const std::string &item) -> std::optional<std::string> {
        size_t marks = GroupMarks(item);
        if (!oldKey || marks == 0)
            return std::nullopt;
        std::optional<std::string> key = Upper(item.substr(marks));
        if (!key || *key != *oldKey)
            return std::nullopt;
        return item.substr(0, marks) + newName;
    };
}

bool EditLine(std::string &line, const Edit &edit)
{
    size_t end = line.find('\0');
    if (end == std::string::npos)
        end = line.size();
    std::string_view text(line.data(), end);
    size_t first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos || text[first] == '#' || text[first] == ';' || text[first] == '[')
        return false;
    size_t eq = text.find('=');
    if (eq == std::string_view::npos || !IsUserListKey(text.substr(0, eq)))
        return false;
    size_t at = eq + 1;
    std::string_view value = text.substr(at);
    std::vector<Token> tokens = Tokens(value);
    std::string out(value.substr(0, tokens.empty() ? value.size() : tokens[0].begin));
    bool changed = false, kept = false;
    for (size_t i = 0; i < tokens.size(); i++) {
        const Token &t = tokens[i];
        std::optional<std::string> now = t.item.empty() ? std::nullopt : edit(t.item);
        changed = changed || now;
        if (now && now->empty())
            continue;
        // A kept item keeps the separator before it; the first kept one
        // takes none, so that a removed first item leaves no separator.
        if (kept)
            out.append(value.substr(tokens[i - 1].end, t.begin - tokens[i - 1].end));
        kept = true;
        out += now ? Quoted(*now) : std::string(value.substr(t.begin, t.end - t.begin));
    }
    if (!changed)
        return false;
    if (!kept && KeyIs(text.substr(0, eq), kValidUsers))
        out += kNobody;
    out.append(value.substr(tokens.back().end));
    line.replace(at, end - at, out);
    return true;
}

} // namespace share_conf
