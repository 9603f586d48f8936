// The names of a Windows domain in a name file.
#include "keydb_domain.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include <vector>

#include "keydb_keys.h"
#include "keydb_store.h"
#include "slib/error.h"
#include "slib/proc.h"
#include "slibcxx/lines.h"
#include "vako/service.h"

namespace keydb_internal {

using slib::LineReader;

void DomainFailEvent(const char *src, int line)
{
    // Started without a shell: the event is all that is asked of it.
    static constexpr char kEventLogProgram[] = "/usr/vako/bin/vakologset1";
    static constexpr char kDomainFailEvent[] = "0x1180050A";
    if (SLIBProcExec(kEventLogProgram, "sys", "err", kDomainFailEvent, nullptr) < 0)
        syslog(LOG_ERR, "%s:%d %s sys err %s failed. errno=%d/%m", src, line, kEventLogProgram, kDomainFailEvent,
               errno);
}

// Asks WINS first and leaves the database untouched when this is no domain member. It then stores
// one record per line that has a colon, and sets the domain's expiry time only after the whole
// file has been read. A failure part way returns -1, and the records already stored stay without
// an expiry set.
int DomainNamesBuild(VAKOBDB *pNameDb, const DomainNames &names)
{
    if (!pNameDb) {
        SLIBErrorSetEx(SLIB_ERR_BAD_PARAMETER, names.src, __LINE__);
        return -1;
    }
    std::vector<char> workgroup(static_cast<size_t>(names.cbWorkgroup));
    int isDomain = 0, isSamba = 0;
    // Only isSamba decides whether isDomain counts. With a failed query, isSamba 0, or isSamba 1
    // and isDomain 0, the build returns 0 and the file is never opened. With isSamba 2, the names
    // load whatever isDomain says.
    if (VAKOWinsQuery1(workgroup.data(), names.cbWorkgroup, &isDomain, &isSamba) != 0 || !isSamba ||
        (isSamba == 1 && !isDomain))
        return 0;
    LineReader in(names.path);
    if (!in.ok()) {
        syslog(LOG_ERR, "%s:%d fopen(%s) failed. errno=%s", names.src, __LINE__, names.path, strerror(errno));
        SLIBErrorSetEx(SLIB_ERR_OPEN, names.src, __LINE__);
        return -1;
    }
    std::vector<char> key(static_cast<size_t>(names.cbKey));
    Buf value;
    int loaded = 0;
    while (char *line = in.Next()) {
        // The name is everything before the last colon, so a line "a:b:c" gives the name "a:b". A
        // line with no colon is passed over and not counted.
        char *last = strrchr(line, ':');
        if (!last)
            continue;
        *last = '\0';
        // A name that gives no key ends the build; the records put before it stay.
        int cbKey = UpperKeyLogged(names.src, line, key.data(), names.cbKey, names.keyTooLongCode,
                                   "%s:%d SLIBUnicodeUTF8StrUpper failed [%s]");
        if (cbKey < 0)
            return -1;
        // The value is the name, the suffix and a NUL, so a 5-byte name with a 3-byte suffix needs
        // 9 bytes. The bound keeps the size within the int that the reallocation takes.
        size_t need = strlen(line) + strlen(names.suffix) + 1;
        if (need > INT_MAX || VAKOCheckAndRealloc(&value.p, &value.cb, static_cast<int>(need)) != 0) {
            syslog(LOG_ERR, "%s:%d VAKOCheckAndRealloc() failed! vakoerr=0x%04X", names.src, __LINE__, SLIBErrorGet());
            return -1;
        }
        snprintf(static_cast<char *>(value.p), need, "%s%s", line, names.suffix);
        // cbKey + 1 stores the key with its NUL.
        if (Put(pNameDb, key.data(), cbKey + 1, value.str()) != 0) {
            syslog(LOG_ERR, "%s:%d VAKOBDbSet() failed! vakoerr=0x%04X", names.src, __LINE__, SLIBErrorGet());
            return -1;
        }
        loaded++;
    }
    // A file that names nobody is still a success; it is only logged.
    if (loaded == 0)
        syslog(LOG_ERR, "%s:%d %s", names.src, __LINE__, names.none);
    VAKOBDbDomainExpireTimeSet(pNameDb);
    return 0;
}

} // namespace keydb_internal
