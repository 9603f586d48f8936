// What a run left, in a form two runs (or two machines) can compare: a
// digest of bytes, and the system log with its source lines taken out.
// Header only.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "vakotest/logs.h"

namespace vakotest {

// FNV-1a, 64 bits: the same number for the same bytes on every processor.
inline uint64_t Digest(const std::string &bytes)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

inline std::string DigestText(const std::string &bytes)
{
    char buf[20];
    snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(Digest(bytes)));
    return buf;
}

// The system log so far, one line per record in byte order, each leading
// source position ("file:123 ", "file(123): ") made "file:L": two builds of
// one step that say the same things, in whatever order, compare equal.
inline std::string SyslogWithoutLines()
{
    static const std::regex position("^([A-Za-z0-9_.]+) ?[:(]([0-9]+)\\)?:?");
    std::vector<std::string> lines;
    for (const std::string &t : SyslogTexts())
        lines.push_back(std::regex_replace(t, position, "$1:L", std::regex_constants::format_first_only));
    std::sort(lines.begin(), lines.end());
    std::string all;
    for (const std::string &l : lines)
        all += l + "\n";
    return all;
}

} // namespace vakotest
