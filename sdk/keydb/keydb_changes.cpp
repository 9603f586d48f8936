// The journal of one change of an account or a group in its database.
#include "keydb_changes.h"

#include "keydb_store.h"
#include "slibcxx/border.h"

namespace keydb_internal {

int Changes::Read(VAKOBDB *bdb, const std::string &key, std::string &old)
{
    // Keys are passed with their terminating NUL counted in the length; callers read the result as
    // below zero for an error, 1 when the key was found (its value copied into old) and 0 when it
    // was absent.
    return Find(bdb, key.c_str(), static_cast<int>(key.size()) + 1, &old);
}

int Changes::Put(VAKOBDB *bdb, const std::string &key, const std::string &value)
{
    // The stored value includes its terminating NUL.
    return PutBytes(bdb, key, std::string_view(value.c_str(), value.size() + 1));
}

int Changes::PutBytes(VAKOBDB *bdb, const std::string &key, std::string_view value)
{
    Room();
    Step step{Kind::kPut, bdb, key, {}, false, {}, 0};
    // The old value is captured before the write so the journal can later restore it, or delete
    // the key if it had none.
    int had = Read(bdb, key, step.old);
    if (had < 0)
        return -1;
    step.had = had == 1;
    // Taken back even when the store fails: a '#' key's old record is
    // removed before the new one is written.
    steps_.push_back(std::move(step));
    return VAKOBDbSet(bdb, key.c_str(), static_cast<int>(key.size()) + 1, value.data(),
                      static_cast<int>(value.size())) == 0
               ? 0
               : -1;
}

int Changes::Remove(VAKOBDB *bdb, const std::string &key)
{
    Room();
    Step step{Kind::kRemove, bdb, key, {}, false, {}, 0};
    int had = Read(bdb, key, step.old);
    if (had < 0)
        return -1;
    // An absent key means nothing changes, so no step is journaled and the call succeeds.
    if (had == 0)
        return 0;
    if (VAKOBDbDelete(bdb, key.c_str(), static_cast<int>(key.size()) + 1) != 0)
        return -1;
    // The step is journaled only once the delete has succeeded.
    step.had = true;
    steps_.push_back(std::move(step));
    return 0;
}

int Changes::Add(VAKOBDB *bdb, const std::string &key, const std::string &value)
{
    Room();
    Step step{Kind::kAdd, bdb, key, value, false, {}, 0};
    // No old value is needed: undoing an add removes one record that matches this value.
    if (keydb_internal::Put(bdb, key.c_str(), static_cast<int>(key.size()) + 1, value) != 0)
        return -1;
    steps_.push_back(std::move(step));
    return 0;
}

int Changes::RemoveDup(VAKOBDB *bdb, const std::string &key, const std::string &value)
{
    Room();
    Step step{Kind::kRemoveDup, bdb, key, value, false, {}, 0};
    // Records removed before a failure are taken back too.
    int r = DeleteDupRecords(bdb, key.c_str(), static_cast<int>(key.size()) + 1, value, &step.removed);
    // The removed count says how many copies must be put back.
    if (step.removed > 0)
        steps_.push_back(std::move(step));
    return r;
}

Changes::~Changes()
{
    // When kept_ is set, the changes stay as they are.
    if (kept_)
        return;
    slib::SavedError saved;
    // Steps are undone newest first, so a key written twice ends at its first old value: writing
    // A=1 over A=0 and then A=2 is undone to 1 and then to 0.
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
        const char *key = it->key.c_str();
        int cbKey = static_cast<int>(it->key.size()) + 1;
        switch (it->kind) {
        case Kind::kPut:
            if (it->had)
                VAKOBDbSet(it->bdb, key, cbKey, it->old.data(), static_cast<int>(it->old.size()));
            else
                VAKOBDbDelete(it->bdb, key, cbKey);
            break;
        case Kind::kRemove:
            VAKOBDbSet(it->bdb, key, cbKey, it->old.data(), static_cast<int>(it->old.size()));
            break;
        case Kind::kAdd:
            DeleteDupRecord(it->bdb, key, cbKey, it->value);
            break;
        case Kind::kRemoveDup:
            // Each removed copy is put back once, so three removed records lead to three puts.
            for (int i = 0; i < it->removed; i++)
                keydb_internal::Put(it->bdb, key, cbKey, it->value);
            break;
        }
    }
    // The undo calls can fail, so the error state saved on entry is put back here.
    saved.Restore();
}

} // namespace keydb_internal
