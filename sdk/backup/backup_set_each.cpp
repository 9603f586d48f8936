// Every network set saved under its own name in one rewrite of the file:
// the saves one after the other, made on the file's lines in memory.
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backup_set_internal.h"
#include "slib/conf_read.h"
#include "slib/conf_write.h"
#include "slib/error.h"
#include "slib/str.h"
#include "slib/szlist.h"
#include "slibcxx/border.h"
#include "slibcxx/lines.h"
#include "slibcxx/raii.h"
#include "slibcxx/replace.h"
#include "vako/backup_set.h"

namespace {

using backup_internal::kHashSize;
using backup_internal::kKeyLineFormat;
using backup_internal::kSrcNetSet;

constexpr const char *kFile = SZF_NETBKP_CONF;

using HashPtr = slib::HeapPtr<SLIBSZHASH>;
using ListPtr = slib::HeapPtr<SLIBSZLIST>;

#define BKP_ERR(code) SLIBErrorSetEx((code), kSrcNetSet, __LINE__)

bool IsComment(const std::string &line) { return !line.empty() && (line[0] == '#' || line[0] == ';'); }

bool IsHeader(const std::string &line)
{
    return SLIBFileIsSectionLine(line.c_str(), static_cast<int>(line.size())) == 1;
}

// The one name a header line matches ("[name]" and blanks), or false.
bool HeaderName(const std::string &line, std::string &name)
{
    std::string_view v(line.c_str(), strnlen(line.c_str(), line.size()));
    while (!v.empty() && isspace(static_cast<unsigned char>(v.back())))
        v.remove_suffix(1);
    if (v.size() < 2 || v.front() != '[' || v.back() != ']')
        return false;
    name.assign(v.substr(1, v.size() - 2));
    return SLIBFileMatchSection(line.c_str(), static_cast<int>(line.size()), name.c_str()) == 1;
}

// A pair line's key and value as the section reader takes them; false for
// a line that is no pair.
bool Pair(const std::string &line, ListPtr &pair)
{
    SLIBSzListRemoveAll(pair.get());
    PSLIBSZLIST l = pair.release();
    int r = SLIBStrSepPair(line.c_str(), &l);
    pair.reset(l);
    return r >= 0;
}

// A pair that would make lines of its own or move its '=' is refused by
// the section writer.
bool SafePairs(PSLIBSZHASH h)
{
    for (int i = 0; i < h->nSlot; i++)
        if (const char *k = SLIBSzHashSlotKey(h, i))
            if (strpbrk(k, "\r\n=") || strpbrk(SLIBSzHashSlotValue(h, i), "\r\n"))
                return false;
    return true;
}

// The header and the pairs of the hash as the section writer writes them.
bool PairsText(const char *name, PSLIBSZHASH hash, std::string &text)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *mem = open_memstream(&buf, &len);
    if (!mem)
        return false;
    bool ok = SLIBFileHash2File(mem, name, hash, kKeyLineFormat) >= 0;
    ok = fclose(mem) == 0 && ok;
    const slib::HeapPtr<char> owned(buf); // freed also when the copy throws
    if (ok)
        text.assign(buf, len);
    return ok;
}

// Splits text after each line end.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(at, end - at));
        at = end;
    }
    return lines;
}

// The file as sections: the lines, and where each header is.
class SetFile {
public:
    bool Read()
    {
        slib::LineReader in(kFile, kSrcNetSet);
        if (!in.ok())
            return false;
        if (fstat(fileno(in.stream()), &st_) != 0) {
            BKP_ERR(SLIB_ERR_STAT);
            return false;
        }
        std::string name;
        while (in.Next()) {
            lines_.emplace_back(in.line(), in.len());
            if (IsHeader(lines_.back())) {
                heads_.push_back(lines_.size() - 1);
                if (HeaderName(lines_.back(), name))
                    named_[name].blocks.push_back(heads_.size() - 1);
            }
        }
        return in.CheckEnd();
    }

    // The pairs a save of the set name reads, into hash: the first
    // section of that name as it stands now. False when a store fails.
    bool ReadSection(const std::string &name, HashPtr &hash, bool *found)
    {
        auto it = named_.find(name);
        *found = it != named_.end();
        if (!*found)
            return true;
        ListPtr pair(PslSLIBSzListAlloc(512));
        if (!pair)
            return false;
        const Named &n = it->second;
        std::vector<std::string> saved;
        if (n.saved)
            saved = Lines(n.text);
        size_t b = n.blocks.front();
        size_t from = n.saved ? 1 : heads_[b] + 1, to = n.saved ? saved.size() : BlockEnd(b);
        for (size_t i = from; i < to; i++) {
            const std::string &line = n.saved ? saved[i] : lines_[i];
            if (line[0] == '[')
                break;
            if (IsComment(line) || !Pair(line, pair))
                continue;
            PSLIBSZHASH h = hash.release();
            const int r = SLIBSzHashSetValue(&h, SLIBSzListGet(pair.get(), 0), SLIBSzListGet(pair.get(), 1));
            hash.reset(h);
            if (r < 0)
                return false;
        }
        // Past the pairs of a section saved before come its comments only.
        return true;
    }

    // Every section of the name now holds text, then its own comments.
    void Save(const std::string &name, std::string text)
    {
        Named &n = named_[name];
        n.saved = true;
        n.text = std::move(text);
        changed_ = true;
    }

    bool changed() const { return changed_; }

    // The file after the saves.
    std::string Text() const
    {
        std::vector<const Named *> of(heads_.size(), nullptr);
        for (const auto &[name, n] : named_)
            if (n.saved)
                for (size_t b : n.blocks)
                    of[b] = &n;
        std::string out;
        size_t next = 0; // the next block
        for (size_t i = 0; i < lines_.size(); i++) {
            if (next < heads_.size() && heads_[next] == i) {
                const size_t b = next++;
                if (of[b]) {
                    out += of[b]->text;
                    for (size_t j = i + 1; j < BlockEnd(b); j++)
                        if (IsComment(lines_[j]))
                            out += lines_[j];
                    i = BlockEnd(b) - 1;
                    continue;
                }
            }
            out += lines_[i];
        }
        return out;
    }

    const struct stat &status() const { return st_; }

private:
    struct Named {
        std::vector<size_t> blocks; // the sections of the name, in file order
        bool saved = false;
        std::string text; // the header and pairs of its last save
    };
    size_t BlockEnd(size_t b) const { return b + 1 < heads_.size() ? heads_[b + 1] : lines_.size(); }

    std::vector<std::string> lines_;
    std::vector<size_t> heads_;
    std::map<std::string, Named> named_;
    struct stat st_ = {};
    bool changed_ = false;
};

void LogSaveFailed(const char *name)
{
    syslog(LOG_ERR,
           "%s:%d ErrSLIBFileSetSection() failed!! szFile=[%s], old_section=[%s], new_section=[%s], errno=[0x%04X]",
           kSrcNetSet, __LINE__, kFile, name, name, SLIBErrorGet());
}

constexpr int kOutOfMemory = -1;

// One set's save into the file in memory: 0, the code its save records, or
// kOutOfMemory (0x0200 recorded), which fails every save.
int SaveOne(SetFile &file, const VAKONETBKPCONF *conf)
{
    if (!backup_internal::NetSetSavable(conf))
        return SLIBErrorGet();
    HashPtr hash(SLIBSzHashAlloc(kHashSize));
    if (!hash) {
        BKP_ERR(SLIB_ERR_OUT_OF_MEMORY);
        return kOutOfMemory;
    }
    const std::string name = conf->szName;
    bool found = false;
    if (!file.ReadSection(name, hash, &found) || !backup_internal::FillNetPairs(conf, hash)) {
        BKP_ERR(SLIB_ERR_OUT_OF_MEMORY);
        return kOutOfMemory;
    }
    // A set read from the file has its section there: a save never adds one.
    if (!found || !SafePairs(hash.get())) {
        BKP_ERR(found ? SLIB_ERR_BAD_PARAMETER : SLIB_ERR_NOT_FOUND);
        LogSaveFailed(name.c_str());
        return SLIBErrorGet();
    }
    std::string text;
    if (!PairsText(name.c_str(), hash.get(), text)) {
        BKP_ERR(SLIB_ERR_OUT_OF_MEMORY);
        return kOutOfMemory;
    }
    file.Save(name, std::move(text));
    return 0;
}

// The new file in place of the old one: the old one's owner and mode, on
// disk before the rename.
bool Replace(const SetFile &file)
{
    const std::string text = file.Text();
    // As durable as the configuration writer's save of one set.
    slib::FileReplacer out(kSrcNetSet, slib::Durability::kDurable);
    const struct stat &st = file.status();
    return out.CreateUnique(kFile) && out.SetOwnerAndMode(st.st_uid, st.st_gid, st.st_mode) && out.Write(text) &&
           out.Commit(kFile);
}

} // namespace

extern "C" {

int VAKONetBkpConfSetEach(VAKONETBKPCONF *const *ppConf, int n, int *pCodes)
{
    return slib::Guarded(kSrcNetSet, -1, [&] {
        if (n < 0 || (n > 0 && (!ppConf || !pCodes))) {
            BKP_ERR(SLIB_ERR_BAD_PARAMETER);
            return -1;
        }
        for (int i = 0; i < n; i++)
            if (!ppConf[i]) {
                BKP_ERR(SLIB_ERR_BAD_PARAMETER);
                return -1;
            }
        auto failAll = [&] {
            const int code = SLIBErrorGet();
            for (int i = 0; i < n; i++)
                pCodes[i] = code;
            for (int i = 0; i < n; i++)
                LogSaveFailed(ppConf[i]->szName);
            return -1;
        };
        if (n == 0)
            return 0;
        SetFile file;
        if (!file.Read())
            return failAll();
        int saved = 0;
        for (int i = 0; i < n; i++) {
            pCodes[i] = SaveOne(file, ppConf[i]);
            if (pCodes[i] == kOutOfMemory)
                return failAll();
            saved += pCodes[i] == 0;
        }
        if (!file.changed())
            return saved;
        if (!Replace(file)) {
            // The saves that went through in memory failed with the file.
            const int code = SLIBErrorGet();
            for (int i = 0; i < n; i++)
                if (pCodes[i] == 0) {
                    pCodes[i] = code;
                    LogSaveFailed(ppConf[i]->szName);
                }
            return -1;
        }
        return saved;
    });
}

} // extern "C"
