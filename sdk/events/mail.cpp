// The mail settings, the SMTP request made of them, and the sending in a
// child of its own.
#include "vako/mail.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "mail_internal.h"
#include "slib/conf_read.h"
#include "slib/error.h"
#include "slib/lock.h"
#include "slib/szhash.h"
#include "slibcxx/border.h"
#include "vako/event_log.h"
#include "vako/info.h"

namespace {

using mail_internal::CopyCut;
using mail_internal::HostPart;
using mail_internal::kDefaultMailFrom;
using mail_internal::kValueSize;

// Room for the mail language read from the information file, terminator included; a failed or
// empty read falls back to kDefaultLang.
constexpr int kLangSize = 8;
constexpr int kMailFromSize = 512;
constexpr int kSenderNameSize = 128;
constexpr const char *kDefaultLang = "enu";
// Extra header lines handed to the SMTP library as they are; the loopback test shows them sent as
// CRLF lines after the Subject line.
constexpr const char *kHeaderLines = "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n";
// Event code that VAKOMailSMTPErrorCallBack records at level 3; the tests expect this exact value
// in the system log.
constexpr uint32_t kEventMailFailed = 0x11100800;
// The source files whose names head the log lines and go with the codes.
constexpr const char *kSrcSend = "mail_send_message";
constexpr const char *kSrcGet = "mail_get";
constexpr const char *kSrcFill = "mail_fill_smtp_struct";
constexpr const char *kSrcCallBack = "mail_smtp_error_call_back";

// A heap copy, or NULL (also for NULL).
char *Dup(const char *s) { return s ? strdup(s) : nullptr; }

// Makes one zeroed list node, so pNext starts NULL; name and address are heap copies, and either
// may be NULL. Returns NULL only when the node itself cannot be allocated.
PVAKOSMTPADDR NewAddr(const char *name, const char *addr)
{
    auto *a = static_cast<PVAKOSMTPADDR>(calloc(1, sizeof(VAKOSMTPADDR)));
    if (!a)
        return nullptr;
    a->szName = Dup(name);
    a->szAddr = Dup(addr);
    return a;
}

// NULL and "" both count as absent. This decides whether a server, an override recipient or a
// configured address is used.
bool NonEmpty(const char *s) { return s && *s; }

// The SMTP library, loaded in the child.
struct SmtpLib {
    // Each pointer stays NULL until Load sets it; the child's cleanup checks release and handle,
    // so a failed load never calls or closes what was not obtained.
    void *handle = nullptr;
    PFN_VAKOSMTP_SEND send = nullptr;
    PFN_VAKOSMTP_FREE release = nullptr;
    PFN_SZBASE64_ENCODE encode = nullptr;

    // RTLD_NOW resolves every symbol at open time, so a broken library fails here and not in the
    // middle of sending. Lookup stops at the first missing symbol, leaving later pointers NULL.
    bool Load()
    {
        handle = dlopen(SZF_VAKOSMTP_LIB, RTLD_NOW | RTLD_GLOBAL);
        if (!handle) {
            syslog(LOG_ERR, "%s:%d dlopen failed. (%s)\n", kSrcSend, __LINE__, dlerror());
            return false;
        }
        return Sym("VAKOSMTPSendEmail", send) && Sym("VAKOSMTPFreeVAKOSMTP", release) && Sym("SzBase64Encode", encode);
    }
    // dlerror is cleared first and read afterwards, because a symbol may resolve to NULL, so
    // dlsym's return alone cannot show a failure.
    template <class F> bool Sym(const char *name, F &out)
    {
        dlerror();
        void *p = dlsym(handle, name);
        const char *err = dlerror();
        if (err) {
            syslog(LOG_ERR, "%s:%d dlsym failed. (%s)", kSrcSend, __LINE__, err);
            return false;
        }
        out = reinterpret_cast<F>(p);
        return true;
    }
};

// The child's work: everything after the fork.
void SendInChild(const char *szTag, PSLIBSZHASH *ppHash, const char *szTo, PVAKOMAILSETTING pSetting)
{
    // Both records are zeroed so the cleanup can free them from any exit path: freeing NULL fields
    // is harmless.
    VAKOSMTP smtp;
    memset(&smtp, 0, sizeof smtp);
    VAKOMAILSETTING own;
    memset(&own, 0, sizeof own);
    SmtpLib lib;
    // The one cleanup for every path. own is freed even when the caller's settings are used, since
    // it then holds only NULL fields.
    auto end = [&] {
        VAKOMailSettingFree(&own);
        if (lib.release)
            lib.release(&smtp);
        if (lib.handle)
            dlclose(lib.handle);
    };
    // With no settings from the caller, the child reads them itself into own, which it owns and
    // frees.
    if (!pSetting) {
        if (VAKOMailGet(&own) < 0) {
            syslog(LOG_ERR, "%s:%d Failed to get mail setting.", kSrcSend, __LINE__);
            return end();
        }
        pSetting = &own;
    }
    // No server or no first address ends the child quietly, with no log line; a test expects an
    // empty syslog in these cases.
    if (!NonEmpty(pSetting->szServer) || !NonEmpty(pSetting->szMail1))
        return end();
    char lang[kLangSize] = {};
    // A result of 0 or less (missing, empty or unreadable) selects English, and the log line
    // carries the library's error code.
    if (SLIBFileGetKeyValue(SZF_VAKO_INFO, "maillang", lang, sizeof lang, 0) <= 0) {
        syslog(LOG_ERR, "%s:%d Failed to get maillang, use enu instead. vakoerr=[0x%04X]", kSrcSend, __LINE__,
               SLIBErrorGet());
        snprintf(lang, sizeof lang, "%s", kDefaultLang);
    }
    char subject[VAKO_MAIL_SUBJECT_SIZE], body[VAKO_MAIL_BODY_SIZE];
    // Subject and body come from the szTag section of the language's template, with ppHash's
    // placeholders filled in; a failure sends nothing.
    if (VAKOMailReadByTagAndConvert(lang, szTag, subject, sizeof subject, body, sizeof body, ppHash) < 0) {
        syslog(LOG_ERR, "%s:%d Failed to get mail content.", kSrcSend, __LINE__);
        return end();
    }
    char mailFrom[kMailFromSize] = {};
    if (SLIBFileGetKeyValue(SZF_VAKO_INFO_DEFAULTS, "mailfrom", mailFrom, sizeof mailFrom, 0) <= 0)
        snprintf(mailFrom, sizeof mailFrom, "%s", kDefaultMailFrom);
    char name[kSenderNameSize];
    // Sender name is the host's first part, " - ", and the mail-from name; for example host part
    // "nas1" and mail-from "X Inc" give "nas1 - X Inc", cut to at most 127 bytes on a UTF-8
    // boundary.
    std::string sender = HostPart() + " - " + mailFrom;
    CopyCut(name, sizeof name, sender.c_str(), sender.size());
    if (VAKOMailFillSmtpStruct(&smtp, pSetting, name, szTo) < 0) {
        syslog(LOG_ERR, "%s:%d Failed to fill SMTP struct.", kSrcSend, __LINE__);
        return end();
    }
    // Both checks also catch an address whose heap copy failed and was left NULL.
    if (!smtp.pTo || !smtp.pTo->szAddr) {
        syslog(LOG_ERR, "%s:%d There is no to email.", kSrcSend, __LINE__);
        return end();
    }
    if (!smtp.pFrom || !smtp.pFrom->szAddr) {
        syslog(LOG_ERR, "%s:%d There is no from email.", kSrcSend, __LINE__);
        return end();
    }
    // The library is opened only after the mail is fully built, so a mail that cannot be built
    // never loads it; Load logs its own failure.
    if (!lib.Load())
        return end();
    // The subject is base64-encoded by the library's encoder so that UTF-8 text can travel in the
    // header as an encoded word.
    const char *encoded = lib.encode(subject, static_cast<int>(strlen(subject)));
    if (!encoded) {
        syslog(LOG_ERR, "%s:%d Failed to do base64 encode on subject.", kSrcSend, __LINE__);
        return end();
    }
    // Allocated to fit: an encoded word cut short would not decode.
    smtp.szSubject = Dup(("=?UTF-8?B?" + std::string(encoded) + "?=").c_str());
    smtp.szBody = Dup(body);
    smtp.szHeader = Dup(kHeaderLines);
    // Errors the library reports are passed to VAKOMailSMTPErrorCallBack, which records the event
    // and the syslog line.
    lib.send(&smtp, VAKOMailSMTPErrorCallBack);
    end();
}

} // namespace

extern "C" {

// Frees the five strings and NULLs each one, so a second call does nothing; port and flags keep
// their values, and a NULL argument is ignored.
void VAKOMailSettingFree(PVAKOMAILSETTING pSetting)
{
    if (!pSetting)
        return;
    for (char **p :
         {&pSetting->szServer, &pSetting->szUser, &pSetting->szPasswd, &pSetting->szMail1, &pSetting->szMail2}) {
        free(*p);
        *p = nullptr;
    }
}

int VAKOMailGet(PVAKOMAILSETTING pSetting)
{
    return slib::Guarded(kSrcGet, -1, [&] {
        if (!pSetting) {
            syslog(LOG_ERR, "%s (%d) Bad parameter.", kSrcGet, __LINE__);
            return -1;
        }
        // Zeroed first so a failure part-way can free the strings already copied while the rest
        // are still NULL.
        memset(pSetting, 0, sizeof *pSetting);
        // One row per key: text receives a string; otherwise number receives a value, parsed as
        // yes/no when flag is set and as an integer when it is not.
        struct Key {
            const char *key, *failure;
            char **text; // else a number or flag
            int *number;
            bool flag;
        };
        const Key keys[] = {
            {"eventsmtp", "%s (%d) Failed to get SMTP server setting.", &pSetting->szServer, nullptr, false},
            {"eventport", "%s (%d) Failed to get SMTP port setting.", nullptr, &pSetting->port, false},
            {"eventauth", "%s (%d) Failed to get SMTP auth setting.", nullptr, &pSetting->auth, true},
            {"eventuser", "%s (%d) Failed to get SMTP auth user.", &pSetting->szUser, nullptr, false},
            {"eventpass", "%s (%d) Failed to get SMTP auth pass.", &pSetting->szPasswd, nullptr, false},
            {"eventusessl", "%s (%d) Failed to get SMTP auth setting.", nullptr, &pSetting->useSSL, true},
            {"eventmail1", "%s (%d) Failed to get mail1 setting.", &pSetting->szMail1, nullptr, false},
            {"eventmail2", "%s (%d) Failed to get mail2 setting.", &pSetting->szMail2, nullptr, false},
        };
        for (const Key &k : keys) {
            char value[kValueSize] = {};
            int r = SLIBFileGetKeyValue(SZF_VAKO_INFO, k.key, value, sizeof value, 0);
            // r > 0 is a value, r == 0 a missing or empty key, and r < 0 a failure. Absent keys
            // give "", flag 0 or port 25; for example "0" gives 25, "587" gives 587, and "YES" or
            // "Yes" gives 1.
            bool ok = r >= 0;
            if (ok && k.text)
                ok = (*k.text = strdup(r > 0 ? value : "")) != nullptr;
            else if (ok && k.flag)
                *k.number = r > 0 && strcasecmp(value, "yes") == 0 ? 1 : 0;
            else if (ok)
                *k.number = r > 0 && atoi(value) != 0 ? atoi(value) : 25;
            // Any failing read, such as a value too long for the buffer or a missing file, frees
            // every string already copied and returns -1 with all strings NULL.
            if (!ok) {
                syslog(LOG_ERR, k.failure, kSrcGet, __LINE__);
                VAKOMailSettingFree(pSetting);
                return -1;
            }
        }
        return 0;
    });
}

// Copies every string it uses, so the record and the settings are freed separately. On failure,
// whatever was already allocated stays in pSmtp for the caller to release.
int VAKOMailFillSmtpStruct(PVAKOSMTP pSmtp, PVAKOMAILSETTING pSetting, const char *szName, const char *szTo)
{
    if (!pSmtp || !pSetting || !szName) {
        syslog(LOG_ERR, "%s (%d) Bad parameter.", kSrcFill, __LINE__);
        return -1;
    }
    if (!NonEmpty(pSetting->szServer)) {
        syslog(LOG_ERR, "%s (%d) SMTP server can't be empty.", kSrcFill, __LINE__);
        return -1;
    }
    pSmtp->szServer = Dup(pSetting->szServer);
    pSmtp->port = pSetting->port;
    pSmtp->auth = pSetting->auth;
    // User and password are copied only with auth set; otherwise they stay NULL in the record.
    if (pSetting->auth) {
        pSmtp->szUser = Dup(pSetting->szUser);
        pSmtp->szPasswd = Dup(pSetting->szPasswd);
    }
    pSmtp->useSSL = pSetting->useSSL;
    // From address is mail1 if set, else the override recipient, else NULL; the node is still
    // made, always with szName.
    const char *fromAddr = NonEmpty(pSetting->szMail1) ? pSetting->szMail1 : NonEmpty(szTo) ? szTo : nullptr;
    pSmtp->pFrom = NewAddr(szName, fromAddr);
    if (!pSmtp->pFrom) {
        syslog(LOG_ERR, "%s (%d) Failed to malloc pFrom.", kSrcFill, __LINE__);
        return -1;
    }
    // The first recipient node is always made; with neither an override nor mail1, its address
    // stays NULL.
    pSmtp->pTo = NewAddr(nullptr, nullptr);
    if (!pSmtp->pTo) {
        syslog(LOG_ERR, "%s (%d) Failed to malloc pTo.", kSrcFill, __LINE__);
        return -1;
    }
    // An override recipient replaces both configured addresses. Otherwise mail1 is used, and a set
    // mail2 is put in front, giving the order mail2, mail1.
    if (NonEmpty(szTo)) {
        pSmtp->pTo->szAddr = Dup(szTo);
    } else if (NonEmpty(pSetting->szMail1)) {
        pSmtp->pTo->szAddr = Dup(pSetting->szMail1);
        if (NonEmpty(pSetting->szMail2)) {
            PVAKOSMTPADDR second = NewAddr(nullptr, pSetting->szMail2);
            if (!second) {
                syslog(LOG_ERR, "%s (%d) Failed to calloc().", kSrcFill, __LINE__);
                return -1;
            }
            second->pNext = pSmtp->pTo;
            pSmtp->pTo = second;
        }
    }
    return 0;
}

// A NULL error text is logged as empty, both as a level-3 system event and as a syslog line.
void VAKOMailSMTPErrorCallBack(const char *szError)
{
    slib::Guarded(kSrcCallBack, [&] {
        const char *text = szError ? szError : "";
        VAKOLogSet1(VAKOLOG_CLASS_SYS, 3, kEventMailFailed, text, "", "", "");
        syslog(LOG_ERR, "%s (%d) Failed to send email. (%s)", kSrcCallBack, __LINE__, text);
    });
}

// Builds and sends the mail in a forked child. The parent returns at once without waiting, and the
// child never returns to the caller. An empty or NULL tag starts no child.
void VAKOMailSendMessage(const char *szTag, PSLIBSZHASH *ppHash, const char *szTo, PVAKOMAILSETTING pSetting)
{
    if (!szTag || !*szTag)
        return;
    pid_t pid = fork();
    if (pid < 0) {
        syslog(LOG_ERR, "%s:%d Failed to fork(). errno=[%d/%m]", kSrcSend, __LINE__, errno);
        return;
    }
    if (pid > 0)
        return;
    // The child: the parent's configuration locks stay the parent's.
    SLIBFileLockCloseAll();
    // The child's standard descriptors go to /dev/null so the library's output does not reach the
    // descriptors shared with the parent. If open returns 0 to 2, it is now one of those
    // descriptors and is kept open.
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (null > 2)
            close(null);
    }
    // Whatever ends the work, the child goes no further than here.
    slib::Guarded(kSrcSend, [&] { SendInChild(szTag, ppHash, szTo, pSetting); });
    // Not exit(): the parent's atexit handlers and stdio buffers are not the child's.
    _exit(0);
}

// Sends to szTo alone, with the settings read in the child.
void VAKOMailSendEx(const char *szTag, PSLIBSZHASH *ppHash, const char *szTo)
{
    VAKOMailSendMessage(szTag, ppHash, szTo, nullptr);
}

// Sends to the configured addresses, with the settings read in the child.
void VAKOMailSend(const char *szTag, PSLIBSZHASH *ppHash) { VAKOMailSendMessage(szTag, ppHash, nullptr, nullptr); }

} // extern "C"
