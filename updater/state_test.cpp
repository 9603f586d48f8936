/*
 * Checks two helpers from state.cpp against tables of cases. For SzUPDTResultWord, it checks the
 * word each result code maps to, including codes that share a word, and the null returned outside
 * 0 to 24. For UPDTPathIn, it checks the join of a directory and a name, where a path that does
 * not fit gives -1.
 */
#include <gtest/gtest.h>

#include <utility>

#include "updater.h"

namespace {

TEST(ResultWords, Table)
{
    // Only the first and last codes of the shared 14 to 22 range are listed.
    const std::pair<int, const char *> words[] = {
        {0, "upgrade_success"},       {1, "error_dirop"},          {2, "error_dirop"},
        {3, "error_dirop"},           {4, "error_bootmediaop"},    {5, "error_bootmediaop"},
        {6, "error_read_ver"},        {7, "error_read_patch_ver"}, {8, "error_read_mod"},
        {9, "error_read_patch_mod"},  {10, "error_version"},       {11, "error_model"},
        {12, "error_company"},        {13, "error_patch"},         {14, "error_update_unknown"},
        {22, "error_update_unknown"}, {23, "error_memory"},        {24, "error_reboot"}};
    for (auto [code, word] : words)
        EXPECT_STREQ(SzUPDTResultWord(code), word) << code;
    // The codes just outside each end of the table both give null.
    EXPECT_EQ(SzUPDTResultWord(-1), nullptr);
    EXPECT_EQ(SzUPDTResultWord(25), nullptr);
}

// A file of a directory fits its buffer whole or is refused: a path cut
// short could name another file.
TEST(PathIn, NamesTheFileWholeOrRefusesIt)
{
    struct Row {
        const char *dir, *name;
        int cb;
        int want;
        const char *path; // when it fits
    };
    // /volume1/upd@te is 15 characters, so it fits 16 bytes with its NUL and is refused at 15; a
    // size of 0 or less is refused before anything is formatted.
    const Row rows[] = {
        {"/volume1", "upd@te", 16, 15, "/volume1/upd@te"},
        {"/volume1", "upd@te", 64, 15, "/volume1/upd@te"},
        {"/volume1/upd@te", "b@ckup.mark", 28, 27, "/volume1/upd@te/b@ckup.mark"},
        {"/volume1", "upd@te", 15, -1, nullptr},
        {"/volume1", "upd@te", 1, -1, nullptr},
        {"/volume1", "upd@te", 0, -1, nullptr},
        {"/volume1", "upd@te", -1, -1, nullptr},
    };
    for (const Row &row : rows) {
        char out[64] = "untouched";
        EXPECT_EQ(UPDTPathIn(row.dir, row.name, out, row.cb), row.want) << row.dir << " " << row.cb;
        if (row.path) {
            EXPECT_STREQ(out, row.path) << row.cb;
        }
    }
    EXPECT_EQ(UPDTPathIn("/volume1", "upd@te", nullptr, 16), -1);
}

} // namespace
