// smb.conf's lines as the file server reads them: the keys it compares
// without regard to letter case and blanks, the lists of accounts and
// groups it splits at blanks and commas (a quoted name one item), and the
// in-place edit of those lists that carries a rename or a removal of
// accounts or a group into every section of the file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "slib/szhash.h"
#include "vako/share_db.h"

namespace share_conf {

#pragma GCC visibility push(hidden)

// key names the parameter name: compared as the file server compares them,
// letter case and blanks aside ("Write  List" and "writelist" are "write
// list"; "write_list" is not).
bool KeyIs(std::string_view key, std::string_view name);

// A line, without its line end, that goes on in the next, as the file
// server reads it: its last byte that is no blank is a '\\'. A comment or a
// section line never does.
bool Continues(std::string_view line);

// Lines that go on in the next (each with its line end, the last without)
// as the file server reads them: each '\\', the blanks around it and the
// line end one blank.
std::string Joined(std::string_view lines);

// One of the four lists of accounts and groups: "invalid users", "valid
// users", "read list", "write list".
bool IsUserListKey(std::string_view key);

// The items of a list's value as the file server reads them: separated by
// blanks, tabs, commas and ';', a double-quoted stretch part of its item
// (the quotes dropped); no empty item.
std::vector<std::string> ListItems(std::string_view value);

// An item as it is written into a list: in double quotes when it holds a
// separator, so that it stays one item.
std::string Quoted(std::string_view item);

// The comma list of a record as written into a line: each entry Quoted.
std::string QuotedList(std::string_view commaList);

// What a rename does to an item of a list: its new text, "" when the item
// goes, nothing when it stays. May throw std::bad_alloc.
using Edit = std::function<std::optional<std::string>(const std::string &item)>;

// The items naming a renamed or removed account (the map of the user set:
// upper-cased old name to new name, "" for a removal), in any letter case;
// group entries stay.
Edit AccountRenames(PSLIBSZHASH map);
// The group entries ('@' or '+' first) naming group oldName, in any letter
// case, renamed newName.
Edit GroupRename(const std::string &oldName, const std::string &newName);

// One line of smb.conf, its line end included: when it is a user-list line
// ("key = value", the key one of the four), each item edit changes is
// replaced (or removed) in place, every other byte of the line kept. A
// "valid users" line left without an item names "nobody" instead: empty, it
// would let everyone in. Text after a NUL byte is no part of the value (the
// file server reads no further). A line that goes on in the next is
// edited with it, the lines as they are joined (Continues). True when the
// line changed.
bool EditLine(std::string &line, const Edit &edit);

#pragma GCC visibility pop

} // namespace share_conf

namespace share_internal {

#pragma GCC visibility push(hidden)

// smb.conf rewritten as VAKOShareDBDump writes it, with every user-list line
// it writes passed through edit; the database is then built anew of the
// written file. smb.conf is left untouched when no line changes. 0, or -1
// as the dump (smb.conf as it was).
int DumpEdited(VAKOSHAREDB *db, const share_conf::Edit &edit);

#pragma GCC visibility pop

} // namespace share_internal
