// The set of cache files of a database opened together.
#include "keydb_file_set.h"

#include <errno.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "keydb_store.h"
#include "slib/error.h"
#include "slibcxx/border.h"

#define BDB_ERR(src, code) SLIBErrorSetEx((code), (src), __LINE__)

namespace keydb_internal {

namespace {

// A new empty file of mode marked current: the handle, or NULL (logged).
VAKOBDB *CreateEmpty(const char *src, const std::string &path, int bDup, mode_t mode)
{
    VAKOBDB *bdb = OpenDb(path.c_str(), O_RDWR | O_CREAT, bDup, mode);
    if (bdb && VAKOBDbDeprecatedSet(bdb, 0) != 0) {
        VAKOBDbClose(bdb);
        bdb = nullptr;
    }
    if (!bdb)
        syslog(LOG_ERR, "%s:%d VAKOBDbOpen [%s] failed. vakoerr=0x%04X", src, __LINE__, path.c_str(), SLIBErrorGet());
    return bdb;
}

} // namespace

int OpenFileSet(const char *src, const char *prefix, const std::vector<SetFile> &files,
                const std::function<int()> &build)
{
    constexpr size_t kPathSize = 4096;
    std::vector<std::string> paths;
    for (const SetFile &file : files) {
        paths.push_back(std::string(prefix) + file.suffix);
        if (paths.back().size() >= kPathSize) {
            BDB_ERR(src, SLIB_ERR_BAD_PARAMETER);
            return -1;
        }
    }
    std::vector<bool> created(files.size(), false);
    bool any = false;
    for (size_t i = 0; i < files.size(); i++) {
        VAKOBDB *&f = *files[i].handle;
        f = OpenDb(paths[i].c_str(), O_RDWR, files[i].bDup, files[i].mode);
        if (f)
            continue;
        // Another account's file that this one may not open is not its to
        // replace.
        if (SLIBErrorGet() == VAKO_ERR_BDB_ACCESS) {
            syslog(LOG_ERR, "%s:%d VAKOBDbOpen [%s] failed. vakoerr=0x%04X", src, __LINE__, paths[i].c_str(),
                   SLIBErrorGet());
            return -1;
        }
        f = CreateEmpty(src, paths[i], files[i].bDup, files[i].mode);
        if (!f)
            return -1;
        created[i] = any = true;
    }
    if (!any)
        return 0;
    // Holders of the old files are told to reopen.
    for (size_t i = 0; i < files.size(); i++) {
        if (created[i])
            continue;
        VAKOBDB *&f = *files[i].handle;
        VAKOBDbDeprecatedSet(f, 1);
        VAKOBDbClose(f);
        f = nullptr;
        if (unlink(paths[i].c_str()) != 0 && errno != ENOENT) {
            syslog(LOG_ERR, "%s:%d unlink(%s) failed. errno=%d/%m", src, __LINE__, paths[i].c_str(), errno);
            BDB_ERR(src, SLIB_ERR_OPEN);
            return -1;
        }
        f = CreateEmpty(src, paths[i], files[i].bDup, files[i].mode);
        if (!f)
            return -1;
    }
    // A set made anew that is not built whole goes again (for want of memory
    // too): left there, the next open would take it for the cache, a group
    // database without its groups for one, whose members would then pass
    // every deny list that names them.
    auto takeBack = [&] {
        slib::SavedError saved;
        for (size_t i = 0; i < files.size(); i++) {
            VAKOBDbClose(*files[i].handle);
            *files[i].handle = nullptr;
            if (unlink(paths[i].c_str()) != 0 && errno != ENOENT)
                syslog(LOG_ERR, "%s:%d unlink(%s) failed. errno=%d/%m", src, __LINE__, paths[i].c_str(), errno);
        }
        saved.Restore();
        return -1;
    };
    if (build() != 0)
        return takeBack();
    for (size_t i = 0; i < files.size(); i++) {
        VAKOBDB *&f = *files[i].handle;
        VAKOBDbClose(f);
        f = OpenDb(paths[i].c_str(), O_RDWR, files[i].bDup, files[i].mode);
        if (!f) {
            syslog(LOG_ERR, "%s:%d VAKOBDbOpen [%s] failed. vakoerr=0x%04X", src, __LINE__, paths[i].c_str(),
                   SLIBErrorGet());
            return takeBack();
        }
    }
    return 1;
}

} // namespace keydb_internal
