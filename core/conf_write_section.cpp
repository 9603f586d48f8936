// The section writers of the configuration files: a section's pairs
// written to a stream, appended to a file, or set in place of the old ones.
#include "slib/conf_write.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "conf_file.h"
#include "conf_write_internal.h"
#include "slib/conf_read.h"
#include "slib/error.h"
#include "slibcxx/border.h"
#include "slibcxx/lines.h"
#include "slibcxx/raii.h"

using conf::IsComment;
using conf_write::Fail;
using conf_write::FilePtr;
using conf_write::Format;
using conf_write::kDefaultFormat;
using conf_write::OneLine;
using conf_write::OpenTarget;
using conf_write::Rewriter;
using conf_write::SafePairs;
using slib::Guarded;
using slib::LineReader;

namespace {

// The operations' own source names, recorded with their error codes and
// printed in their messages.
constexpr const char *kSrcAddSection = "file_add_section";
constexpr const char *kSrcSetSection = "file_set_section";
constexpr const char *kSrcModifySection = "file_modify_section";
constexpr const char *kSrcHash2File = "file_hash2file";

bool ReadHeader(const char *line, ssize_t len, const char *section)
{
    int n = static_cast<int>(len);
    return SLIBFileIsSectionLine(line, n) && SLIBFileMatchSection(line, n, section) == 1;
}

// The header of section (when given) and the pairs of hash in slot order,
// as they are written.
std::string PairsText(const char *section, PSLIBSZHASH hash, const char *fmt)
{
    std::string text;
    if (section)
        text.append("[").append(section).append("]\n");
    for (int i = 0; hash && i < hash->nSlot; i++)
        if (const char *k = SLIBSzHashSlotKey(hash, i))
            text += Format(fmt, k, SLIBSzHashSlotValue(hash, i));
    return text;
}

int PutText(FILE *fp, const std::string &text)
{
    if (fputs(text.c_str(), fp) < 0) {
        SLIB_ERR_IN(kSrcHash2File, SLIB_ERR_WRITE);
        return -1;
    }
    return 0;
}

// The text is whole before any of it is written: a stream is never left
// with half a section for want of memory.
int WritePairs(FILE *fp, const char *section, PSLIBSZHASH hash, const char *fmt)
{
    return PutText(fp, PairsText(section, hash, fmt));
}

} // namespace

int SLIBFileHash2File(FILE *fp, const char *szSection, PSLIBSZHASH pHash, const char *szFmt)
{
    return Guarded(kSrcHash2File, -1, [&] {
        if (!szFmt)
            szFmt = kDefaultFormat;
        if (!fp || !FileHashLineFormatCheck(szFmt) || (szSection && !OneLine(szSection)) || !SafePairs(pHash)) {
            SLIB_ERR_IN(kSrcHash2File, SLIB_ERR_BAD_PARAMETER);
            return -1;
        }
        return WritePairs(fp, szSection, pHash, szFmt);
    });
}

int ErrSLIBFileAddSection(const char *szFile, const char *szSection, PSLIBSZHASH pHash, const char *szFmt)
{
    return Guarded(kSrcAddSection, -1, [&] {
        if (!szFmt)
            szFmt = kDefaultFormat;
        if (!szFile || !szSection || !pHash || !OneLine(szSection) || !SafePairs(pHash) ||
            !FileHashLineFormatCheck(szFmt))
            return Fail(kSrcAddSection, SLIB_ERR_BAD_PARAMETER, -1);
        struct stat st;
        bool missing;
        FilePtr fp = OpenTarget(kSrcAddSection, szFile, "r+", &st, &missing);
        if (!fp) {
            if (missing)
                SLIB_ERR_IN(kSrcAddSection, SLIB_ERR_OPEN);
            return -1;
        }
        // Made before anything is appended, so that memory running out
        // leaves the file as it was.
        const std::string pairs = PairsText(szSection, pHash, szFmt);
        FILE *raw = fp.get();
        LineReader r(raw);
        bool endsLine = false, empty = true;
        while (r.Next()) {
            if (ReadHeader(r.line(), r.len(), szSection))
                return 0;
            empty = false;
            endsLine = r.EndsInNewline();
        }
        if (r.Failed())
            return -1;
        if (fseek(raw, 0, SEEK_END) != 0 || ((empty || !endsLine) && fputs("\n", raw) < 0)) {
            SLIB_ERR_IN(kSrcAddSection, SLIB_ERR_WRITE);
            return -1;
        }
        if (PutText(raw, pairs) < 0)
            return -1;
        // A buffered write fails only here: that is a failure too.
        if (!slib::CloseSynced(fp.release())) {
            SLIB_ERR_IN(kSrcAddSection, SLIB_ERR_WRITE);
            return -1;
        }
        return 1;
    });
}

int ErrSLIBFileSetSection(const char *szFile, const char *szOldSection, const char *szNewSection, PSLIBSZHASH pHash,
                          const char *szFmt)
{
    return Guarded(kSrcSetSection, -1, [&] {
        if (!pHash)
            return Fail(kSrcSetSection, SLIB_ERR_BAD_PARAMETER, -1);
        return SLIBFileModifySection(szFile, szOldSection, szNewSection, pHash, 1, szFmt);
    });
}

int SLIBFileModifySection(const char *szFile, const char *szOldSection, const char *szNewSection, PSLIBSZHASH pHash,
                          int flags, const char *szFmt)
{
    return Guarded(kSrcModifySection, -1, [&] {
        if (!szFmt)
            szFmt = kDefaultFormat;
        if (!szFile || !szOldSection || (szNewSection && !OneLine(szNewSection)) || !SafePairs(pHash) ||
            !FileHashLineFormatCheck(szFmt))
            return Fail(kSrcModifySection, SLIB_ERR_BAD_PARAMETER, -1);
        Rewriter rw(kSrcModifySection, szFile);
        if (!rw.OpenExisting() || !rw.Begin())
            return -1;
        LineReader r(rw.in());
        bool found = false, inside = false;
        while (r.Next()) {
            const char *line = r.line();
            int len = static_cast<int>(r.len());
            if (ReadHeader(line, len, szOldSection)) {
                found = inside = true;
                if ((flags & 1) && WritePairs(rw.out(), szNewSection ? szNewSection : szOldSection, pHash, szFmt) < 0)
                    return -1;
                rw.Wrote('\n');
                continue;
            }
            if (inside && SLIBFileIsSectionLine(line, len))
                inside = false;
            // Inside the section only comments stay; they follow the new pairs.
            if (inside && !IsComment(line))
                continue;
            if (!rw.Put(line, static_cast<size_t>(len)))
                return -1;
        }
        if (!rw.Commit(SLIB_ERR_READ))
            return -1;
        return found ? 1 : Fail(kSrcModifySection, SLIB_ERR_NOT_FOUND, 0);
    });
}
