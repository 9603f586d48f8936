// Ids of accounts and groups in their id files: the keys, the last id
// handed out and the next free one (not part of the C interface).
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <string_view>

#include "vako/keydb.h"

// Not exported, nor is a type that holds one of these: the library's own
// C++, not part of the C interface.
#pragma GCC visibility push(hidden)

namespace keydb_internal {

// Room for the key "%06d" of any id.
constexpr int kIdKeySize = 16;
// The id files' key of an id: its length with the NUL.
inline int IdKey(int id, char *key) { return snprintf(key, kIdKeySize, "%06d", id) + 1; }

// The largest key of an id file ("%06d" keys, reserved ones passed over) as
// a number, 0 when the file holds none: 0, or -1: with src, 0x8000 (the
// cursor cannot be set) or 0xB200 (a read failed) recorded with src;
// without, the code that the failed step recorded. The cursor is left on
// "next".
int LargestIdKey(VAKOBDB *pIdDb, int *pId, const char *src);
// As above, the codes recorded with this layer's own file name.
int LargestIdKey(VAKOBDB *pIdDb, int *pId);

// True when the first '#' of a line starts "#$<marker>$": the line that
// gives the last id handed out (LastIdBuild).
bool MarkerLine(std::string_view content, const char *marker);
// The marker line "#$<marker>$<id>$" that a dump writes first.
std::string MarkerLineOf(const char *marker, int32_t id);
// The key under which a dump's rule takes a text file's marker line (no
// account's or group's key begins with '#').
constexpr char kMarkerKey[] = "#marker";

// Reads the last id handed out from the marker line "#$<marker>$<id>$" of
// a text file (the first '#' of a line; a number not followed by '$' lets
// later lines give another) and stores it as the 32-bit word curKey in the
// id file; a number outside first..last gives the largest id key instead.
// 0, or -1 (0x0900 the file, LargestIdKey's codes, 0xB300 the store),
// codes recorded with src.
int LastIdBuild(VAKOBDB *pIdDb, const char *textFile, const char *marker, int first, int last, const char *curKey,
                int cbCurKey, const char *src);

// The first id from the last one handed out (the word curKey, else the
// largest id key) + 1 upward without a record in the id file, wrapping from
// last to first (a start outside them is first): the id, or -1 with 0xB200
// (the start cannot be read), noneCode (none left) or a failed probe's
// code, recorded with src.
int FreeId(VAKOBDB *pIdDb, const char *curKey, int cbCurKey, int first, int last, int noneCode, const char *src);

} // namespace keydb_internal

#pragma GCC visibility pop
