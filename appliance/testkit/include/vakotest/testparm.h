// The file server's own reading of smb.conf, for the share database's tests:
// Debian's testparm (samba-common-bin) run on the file inside the
// appliance, which reads the file named and nothing of this machine's
// /etc/samba; and the share records set against the lists it read.
#pragma once

#include <ctype.h>

#include <map>
#include <string>
#include <vector>

#include "slib/error.h"
#include "vako/group_db.h"
#include "vako/share_db.h"
#include "vako/user_db.h"
#include "vako/user_list.h"
#include "vakotest/run.h"
#include "vakotest/sharedb.h"

namespace vakotest {

// One section as testparm prints it: its parameters by name, values as
// printed.
struct SambaSection {
    std::string name;
    std::map<std::string, std::string> params;
};

struct SambaConf {
    bool loaded = false;
    std::string log; // testparm's own messages
    std::vector<SambaSection> sections;
    // The first section of each name, lower-cased: a file of many shares
    // is looked up once per share.
    std::map<std::string, size_t> byName;

    static std::string Lower(std::string name)
    {
        for (char &c : name)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return name;
    }
    // The section of that name in any letter case (the file server merges
    // sections so named), or nullptr.
    const SambaSection *Find(const std::string &name) const
    {
        auto it = byName.find(Lower(name));
        return it == byName.end() ? nullptr : &sections[it->second];
    }
    // The items of a list parameter of a section; none when it is absent.
    std::vector<std::string> List(const std::string &section, const std::string &key) const;
};

// A list as testparm prints it: items separated by blanks, one that holds
// a blank in double quotes.
inline std::vector<std::string> SambaItems(const std::string &printed)
{
    std::vector<std::string> items;
    std::string item;
    bool quoted = false, any = false;
    for (char c : printed) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any)
                items.push_back(item);
            item.clear();
            any = false;
        } else {
            item += c;
            any = true;
        }
    }
    if (any)
        items.push_back(item);
    return items;
}

inline std::vector<std::string> SambaConf::List(const std::string &section, const std::string &key) const
{
    const SambaSection *s = Find(section);
    if (!s)
        return {};
    auto it = s->params.find(key);
    return it == s->params.end() ? std::vector<std::string>{} : SambaItems(it->second);
}

// testparm -s of path: its sections (loaded false when it refused the file).
inline SambaConf Testparm(const std::string &path)
{
    SambaConf conf;
    RunResult r = Run({"testparm", "-s", path}, {.hangSeconds = 600});
    conf.log = r.err;
    conf.loaded = r.status == 0 && r.err.find("Load smb config files from " + path + "\n") != std::string::npos;
    size_t at = 0;
    while (at < r.out.size()) {
        size_t end = r.out.find('\n', at);
        if (end == std::string::npos)
            end = r.out.size();
        std::string line = r.out.substr(at, end - at);
        at = end + 1;
        if (line.size() >= 2 && line[0] == '[' && line.back() == ']') {
            conf.sections.push_back({line.substr(1, line.size() - 2), {}});
            conf.byName.emplace(SambaConf::Lower(conf.sections.back().name), conf.sections.size() - 1);
        } else if (!conf.sections.empty() && line.size() > 1 && line[0] == '\t') {
            size_t eq = line.find(" = ");
            if (eq != std::string::npos)
                conf.sections.back().params[line.substr(1, eq - 1)] = line.substr(eq + 3);
        }
    }
    return conf;
}

// The names of items as the build validates a list: joined by ',' (an item
// that holds a comma names nothing), the accounts and groups that exist.
inline std::string Validated(const std::vector<std::string> &items, VAKOGROUPDB *groups, VAKOUSERDB *users)
{
    std::string joined;
    for (const std::string &i : items)
        if (i.find(',') == std::string::npos)
            joined += (joined.empty() ? "" : ",") + i;
    char *out = nullptr;
    int cb = 0;
    std::string v = VAKOUserGetValidUserList2(joined.c_str(), &out, &cb, groups, users) == 0 && out
                        ? out
                        : "<not validated: " + std::to_string(SLIBErrorGet()) + ">";
    free(out);
    return v;
}

// "" when the file server reads smb.conf's three user lists of each share
// of a database built anew of the file as the records hold them (its
// lists validated as the build validates lists); else each difference, a
// line each.
inline std::string SambaReadsTheRecords(const std::string &path)
{
    SambaConf conf = Testparm(path);
    if (!conf.loaded)
        return "testparm did not load " + path + ": " + conf.log;
    RemoveFile(kShareDb);
    sharedb::DbPtr db = sharedb::Open();
    VAKOGROUPDB *groups = VAKOGroupDBOpen();
    VAKOUSERDB *users = VAKOUserDBOpen();
    std::string diff;
    if (!db || !groups || !users)
        diff = "no database";
    for (const std::string &name : db ? sharedb::Names(db.get()) : std::vector<std::string>{}) {
        std::string key = name;
        for (char &c : key)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        sharedb::SharePtr s = sharedb::Get(db.get(), key);
        if (!conf.Find(name)) {
            diff += "[" + name + "] is no section of the file server's\n";
            continue;
        }
        const struct {
            const char *key, *record;
        } lists[] = {
            {"invalid users", s->szInvalidUsers}, {"write list", s->szWriteList}, {"read list", s->szReadList}};
        for (const auto &l : lists) {
            std::string read = Validated(conf.List(name, l.key), groups, users);
            if (read != l.record)
                diff += "[" + name + "] " + l.key + ": the file server reads [" + read + "], the record holds [" +
                        l.record + "]\n";
        }
    }
    if (groups)
        VAKOGroupDBClose(groups);
    if (users)
        VAKOUserDBClose(users);
    return diff;
}

} // namespace vakotest
