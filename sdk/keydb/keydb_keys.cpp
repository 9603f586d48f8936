// Keys of names: a name upper-cased as the databases key it.
#include "keydb_keys.h"

#include <string.h>
#include <syslog.h>

#include "slib/error.h"
#include "slib/unicode.h"

namespace keydb_internal {

int UpperText(const char *name, char *key, int cb)
{
    // A name of plain ASCII, the everyday one, upper-cases to A-Z and
    // nothing else in every locale but those with a dotted capital I: done
    // here, without the three conversions of the upper-caser.
    size_t n = 0;
    while (name && name[n] && static_cast<unsigned char>(name[n]) < 0x80)
        n++;
    const char *locale;
    if (!name || name[n] || cb <= 0 || n >= static_cast<size_t>(cb) || SLIBUnicodeGetLocale(0, &locale) < 0 ||
        strncmp(locale, "tr", 2) == 0 || strncmp(locale, "az", 2) == 0 || strncmp(locale, "lt", 2) == 0)
        return SLIBUnicodeUTF8StrUpper(name, key, cb);
    for (size_t i = 0; i <= n; i++)
        key[i] = name[i] >= 'a' && name[i] <= 'z' ? static_cast<char>(name[i] - 'a' + 'A') : name[i];
    return static_cast<int>(n);
}

int UpperKey(const char *name, char *key, int cb)
{
    int n = UpperText(name, key, cb);
    if (n < 0)
        return -1;
    if (n >= cb) {
        if (cb > 0)
            *key = '\0';
        return kKeyTooLong;
    }
    return n;
}

int UpperKeyLogged(const char *src, const char *name, char *key, int cb, int tooLongCode, const char *message)
{
    int n = UpperKey(name, key, cb);
    if (n >= 0)
        return n;
    if (n == kKeyTooLong)
        SLIBErrorSetEx(tooLongCode, src, __LINE__);
    syslog(LOG_ERR, message, src, __LINE__, name);
    return -1;
}

} // namespace keydb_internal
