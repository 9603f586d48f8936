// Names and ids that the lines a build keeps as they stand hold.
#include "keydb_held.h"

#include <string>
#include <vector>

#include "keydb_ids.h"
#include "keydb_keys.h"
#include "keydb_lines.h"
#include "keydb_store.h"
#include "slib/error.h"

namespace {

// Before the key of a name or id that a kept text line holds.
constexpr char kHeldPrefix[] = "#VAKO@HELD@";

} // namespace

namespace keydb_internal {

int HoldLine(VAKOBDB *nameDb, VAKOBDB *idDb, std::string_view content, int cbKey)
{
    if (content.empty() || content[0] == '#')
        return 0;
    std::vector<std::string_view> f = Fields(content);
    std::string_view name = f[0];
    if (f.size() > 1 && !name.empty() && name.find('\0') == std::string_view::npos) {
        std::vector<char> upper(static_cast<size_t>(cbKey));
        int n = UpperKey(std::string(name).c_str(), upper.data(), cbKey);
        if (n < 0 && n != kKeyTooLong && SLIBErrorGet() != SLIB_ERR_UNICODE)
            return -1;
        if (n > 0 && Hold(nameDb, std::string_view(upper.data(), static_cast<size_t>(n))) != 0)
            return -1;
    }
    int id;
    if (f.size() > 3 && ParseId(f[2], &id)) {
        char key[kIdKeySize];
        IdKey(id, key);
        if (Hold(idDb, key) != 0)
            return -1;
    }
    return 0;
}

namespace {

// The reserved key of a held name or id, with its NUL.
std::string HeldKey(std::string_view key) { return std::string(kHeldPrefix).append(key); }

} // namespace

int Hold(VAKOBDB *bdb, std::string_view key)
{
    std::string held = HeldKey(key);
    return Put(bdb, held.c_str(), static_cast<int>(held.size()) + 1, "1");
}

int IsHeld(VAKOBDB *bdb, std::string_view key)
{
    std::string held = HeldKey(key);
    Buf value;
    if (VAKOBDbGet(bdb, held.c_str(), static_cast<int>(held.size()) + 1, &value.p, &value.cb) == 0)
        return 1;
    return SLIBErrorGet() == SLIB_ERR_NOT_FOUND ? 0 : -1;
}

} // namespace keydb_internal
