// The validation of lists of account and group names that the user list
// operations and the builds of the group and share caches share (not part
// of the C interface).
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vako/group_db.h"
#include "vako/user_db.h"

#pragma GCC visibility push(hidden)

namespace user_list_internal {

// Validates lists of names against open user and group databases as
// VAKOUserGetValidUserList2 does, each name as written upper-cased and
// looked up once for all the lists it validates: a build validates
// thousands of lists that name the same accounts and groups. The
// databases must not change while it is in use.
class ListValidator {
public:
    // groupDb NULL: a "@group" entry fails the list with 0x4000.
    ListValidator(VAKOGROUPDB *groupDb, VAKOUSERDB *userDb) : groupDb_(groupDb), userDb_(userDb) {}
    ListValidator(const ListValidator &) = delete;
    ListValidator &operator=(const ListValidator &) = delete;

    // The canonical list of names into *out, and the size that its
    // growing buffer needs into *pNeed: 0, or -1 (code recorded).
    int Valid(const std::vector<std::string_view> &names, std::string *out, size_t *pNeed);
    // As Valid, of the entries of a comma list (empty ones too).
    int ValidList(std::string_view list, std::string *out, size_t *pNeed);

private:
    // What a name as written stands for.
    struct Name {
        enum class Kind { kSkipped, kNoKey, kKeyed } kind = Kind::kSkipped;
        std::string key;     // upper-cased
        bool looked = false; // present and text known
        bool present = false;
        std::string text; // as the list writes it
    };
    // The name's entry, made at its first use: nullptr (code recorded)
    // when its upper-casing failed.
    Name *Find(std::string_view name);
    class Seen;
    // Adds the name to the list in *out unless it names nothing or was
    // met before: 0, or -1 (code recorded).
    int Add(std::string_view written, Seen &seen, std::string *out, size_t *pNeed);
    // Looks the name up: false (code recorded) when memory ran out.
    bool Look(std::string_view name, Name &n);
    // The domain state, learnt at the first domain name: most lists hold none.
    void Learn();

    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    };
    VAKOGROUPDB *groupDb_;
    VAKOUSERDB *userDb_;
    std::unordered_map<std::string, Name, Hash, std::equal_to<>> names_;
    Name nobody_; // skipped
    bool learnt_ = false, groupsStale_ = false, usersStale_ = false;
    int isDomain_ = 0, isSamba_ = 0;
};

} // namespace user_list_internal

#pragma GCC visibility pop
