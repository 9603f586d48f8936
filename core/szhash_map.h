// The string hash map's block and its insert, shared by the map's own
// operations and the filler (not part of the C interface).
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <bit>

#include "block_arg.h"
#include "slib/error.h"
#include "slib/szhash.h"
#include "slibcxx/raii.h"

// The library's own C++ (not part of the C interface): never exported.
#pragma GCC visibility push(hidden)

namespace szhash {

constexpr int kHeader = static_cast<int>(sizeof(SLIBSZHASH)); // five 32-bit words
static_assert(kHeader == 20 && sizeof(SLIBSZHASHSLOT) == 8, "the map's layout is the same on every CPU");

// The source name of the insert, recorded with its error codes.
constexpr const char *kSrcSetValue = "sz_hash_set_value";

inline char *Base(PSLIBSZHASH h) { return reinterpret_cast<char *>(h); }
inline char *At(PSLIBSZHASH h, unsigned off) { return Base(h) + off; }
inline int64_t AreaStart(int64_t nSlot) { return kHeader + nSlot * int64_t{sizeof(SLIBSZHASHSLOT)}; }
inline int64_t BlockSize(PSLIBSZHASH h) { return AreaStart(h->nSlot) + h->cbTotal; }

inline bool Live(PSLIBSZHASH h, int i) { return h->slot[i].pszKey != 0; }
inline bool NeverUsed(PSLIBSZHASH h, int i) { return h->slot[i].pszKey == 0 && h->slot[i].pszValue == 0; }
inline bool KeyIs(PSLIBSZHASH h, int i, const char *key)
{
    return Live(h, i) && strcmp(At(h, h->slot[i].pszKey), key) == 0;
}

// Sum of the key's 4-byte groups read big-endian (a short last group fills
// the high bytes), modulo nSlot. The order of lines in files written from a
// map depends on it, so it must not depend on the CPU.
inline int IKey(const char *key, int nSlot)
{
    if (!key || nSlot <= 0)
        return -1;
    auto *p = reinterpret_cast<const unsigned char *>(key);
    size_t n = strlen(key), i = 0;
    uint32_t sum = 0;
    for (; i + 4 <= n; i += 4)
        sum += uint32_t{p[i]} << 24 | uint32_t{p[i + 1]} << 16 | uint32_t{p[i + 2]} << 8 | p[i + 3];
    uint32_t rest = 0;
    for (int shift = 24; i < n; i++, shift -= 8)
        rest |= uint32_t{p[i]} << shift;
    sum += rest;
    return static_cast<int>(sum % static_cast<uint32_t>(nSlot));
}

// The slot of key, or the slot a new pair of key goes to. A tombstone in
// the home slot itself is not taken (only those met after it).
inline int IFindSlot(PSLIBSZHASH h, const char *key)
{
    int home = IKey(key, h->nSlot);
    if (NeverUsed(h, home) || KeyIs(h, home, key))
        return home;
    int remembered = -1;
    for (int i = (home + 1) % h->nSlot; i != home; i = (i + 1) % h->nSlot) {
        if (KeyIs(h, i, key))
            return i;
        if (!Live(h, i) && remembered < 0)
            remembered = i;
        if (NeverUsed(h, i))
            return remembered;
    }
    // Every other slot is live (only in a map of a few slots): the home
    // tombstone is better than failing.
    return remembered >= 0 ? remembered : (Live(h, home) ? -1 : home);
}

// The first slot at or after a position that is not live, in a map whose
// slots only ever become live (one being filled or rebuilt). The slots are
// taken in groups of eight; a bit per group, set once the group was seen
// all live, and a bit per 64 groups, set once all of them are, let a search
// pass a long run of live slots without reading it again. Without memory
// for the bits, the slots are walked one by one.
class FreeSlots {
public:
    void Reset(PSLIBSZHASH h)
    {
        h_ = h;
        groups_ = (h->nSlot + kGroup - 1) / kGroup;
        words_ = groups_ / 64 + 1;
        full_.reset(static_cast<uint64_t *>(
            calloc(static_cast<size_t>(words_) + static_cast<size_t>(words_) / 64 + 1, sizeof(uint64_t))));
    }
    // The slots, and so the bits, are the same in the block h.
    void Moved(PSLIBSZHASH h) { h_ = h; }
    // nSlot when every slot from i on is live.
    int At(int i)
    {
        int n = h_->nSlot;
        while (i < n) {
            int g = i / kGroup, end = std::min(n, (g + 1) * kGroup);
            bool whole = i == g * kGroup;
            for (; i < end; i++)
                if (!Live(h_, i))
                    return i;
            if (!full_)
                continue;
            if (whole)
                MarkFull(g);
            i = std::min(NextOpen(g + 1), groups_) * kGroup;
        }
        return n;
    }

private:
    static constexpr int kGroup = 8;

    uint64_t *Summary() const { return full_.get() + words_; }
    void MarkFull(int g)
    {
        uint64_t &w = full_.get()[g / 64];
        w |= uint64_t{1} << (g % 64);
        if (w == ~uint64_t{0})
            Summary()[g / 64 / 64] |= uint64_t{1} << (g / 64 % 64);
    }
    // The first group from g on not known to be all live (groups_ if none).
    int NextOpen(int g) const
    {
        const uint64_t *full = full_.get(), *summary = Summary();
        while (g < groups_) {
            int w = g / 64;
            if (uint64_t open = ~full[w] >> (g % 64))
                return g + std::countr_zero(open);
            for (w++; w < words_;) {
                if (uint64_t open = ~summary[w / 64] >> (w % 64)) {
                    w += std::countr_zero(open);
                    break;
                }
                w = (w / 64 + 1) * 64;
            }
            g = w * 64;
        }
        return groups_;
    }

    PSLIBSZHASH h_ = nullptr;
    int groups_ = 0, words_ = 0;
    slib::HeapPtr<uint64_t> full_; // a bit per group, then a bit per word of those
};

// Where IFindSlot puts a key that the map does not hold, found without
// comparing keys: the home slot when never used, else the first slot after
// it that is not live (wrapping), else a home tombstone; -1 when full.
inline int NewKeySlot(PSLIBSZHASH h, FreeSlots &room, int home)
{
    if (NeverUsed(h, home))
        return home;
    int i = room.At(home + 1);
    if (i < h->nSlot)
        return i;
    i = room.At(0);
    if (i < home)
        return i;
    return Live(h, home) ? -1 : home;
}

inline void IStore(PSLIBSZHASH h, int idx, const char *key, const char *value)
{
    size_t kl = strlen(key) + 1, vl = strlen(value) + 1;
    memcpy(At(h, h->pszNext), key, kl);
    memcpy(At(h, h->pszNext + static_cast<unsigned>(kl)), value, vl);
    h->slot[idx].pszKey = h->pszNext;
    h->slot[idx].pszValue = h->pszNext + static_cast<unsigned>(kl);
    h->pszNext += static_cast<unsigned>(kl + vl);
    h->cbFree -= static_cast<int>(kl + vl);
    h->nItem++;
}

// A block of nSlot slots and cb bytes for the pairs: NULL (0x0200) when
// it cannot be had.
PSLIBSZHASH Allocate(int64_t nSlot, int64_t cb);

// A finder tells where IFindSlot would end for a key (Slot) and learns how
// the map changes: a rebuild into the block h begins (Rebuilding, which
// hands out the FreeSlots for it), keeps every pair in its slot (Moved),
// puts a key in a slot (Placed) or ends (Rebuilt); a new pair was stored
// (Stored). SLIBSzHashSetValue's finder probes the map.
struct PlainFinder {
    FreeSlots room; // for the rebuild

    int Slot(PSLIBSZHASH h, const char *key) { return IFindSlot(h, key); }
    FreeSlots &Rebuilding(PSLIBSZHASH h, int)
    {
        room.Reset(h);
        return room;
    }
    void Moved(PSLIBSZHASH) {}
    void Placed(const char *, int) {}
    void Rebuilt() {}
    void Stored(int) {}
};

// True when rebuilding old with nSlot slots gives every pair its own slot
// again: the slot count stays, no pair was removed since the last rebuild
// (no tombstone) and no run of live slots wraps past the last slot. Then
// re-inserting the keys in slot order finds each one's run as it was.
bool KeepsSlots(PSLIBSZHASH old, int64_t nSlot);

// Rebuilds into a new block, telling finder where the pairs go; the old
// block is freed only on success.
template <class Finder> bool IRehash(PSLIBSZHASH *pp, int64_t nSlot, int64_t cbTotal, Finder &finder)
{
    PSLIBSZHASH old = *pp;
    PSLIBSZHASH h = Allocate(nSlot, cbTotal);
    if (!h)
        return false;
    if (KeepsSlots(old, nSlot)) {
        finder.Moved(h);
        for (int i = 0; i < old->nSlot; i++)
            if (Live(old, i))
                IStore(h, i, At(old, old->slot[i].pszKey), At(old, old->slot[i].pszValue));
    } else {
        // The keys are unique: each goes where the plain insert would put
        // it, without comparing it to any other. The pairs lie in the old
        // block, and go to the new one, in no useful order: the memory of
        // the ones a few slots on is asked for ahead.
        FreeSlots &room = finder.Rebuilding(h, old->nItem);
        constexpr int kAhead = 8;
        for (int i = 0; i < old->nSlot; i++) {
            if (i + 2 * kAhead < old->nSlot && Live(old, i + 2 * kAhead))
                __builtin_prefetch(At(old, old->slot[i + 2 * kAhead].pszKey));
            if (i + kAhead < old->nSlot && Live(old, i + kAhead))
                __builtin_prefetch(&h->slot[IKey(At(old, old->slot[i + kAhead].pszKey), h->nSlot)], 1);
            if (Live(old, i)) {
                const char *key = At(old, old->slot[i].pszKey);
                int idx = NewKeySlot(h, room, IKey(key, h->nSlot));
                IStore(h, idx, key, At(old, old->slot[i].pszValue));
                finder.Placed(key, idx);
            }
        }
    }
    free(old);
    *pp = h;
    finder.Rebuilt();
    return true;
}

// Makes room for `need` more bytes and keeps at least a quarter of the
// slots free. Sets *rebuilt when the map moved.
template <class Finder> bool IGrow(PSLIBSZHASH *pp, int64_t need, bool *rebuilt, Finder &finder)
{
    PSLIBSZHASH h = *pp;
    *rebuilt = false;
    bool more = 4 * (int64_t{h->nSlot} - h->nItem) < h->nSlot;
    int64_t nSlot = h->nSlot;
    if (more) {
        nSlot = nSlot * 4 - 5;
        if (nSlot <= h->nSlot) // maps of one slot, made by the allocator
            nSlot = h->nSlot + 1;
    }
    int64_t cbTotal = h->cbTotal;
    if (h->cbFree > need) {
        if (!more)
            return true;
    } else {
        int64_t avg = h->nItem ? h->cbTotal / h->nItem : need;
        cbTotal += (int64_t{h->nSlot} - h->nItem) * avg + need;
    }
    if (!IRehash(pp, nSlot, cbTotal, finder))
        return false;
    *rebuilt = true;
    return true;
}

// Insert or replace, with the slots that finder tells.
template <class Finder> int ISet(PSLIBSZHASH *ppHash, const char *szKey, const char *szValue, Finder &finder)
{
    PSLIBSZHASH h = *ppHash;
    if (!h || !szKey || !szValue)
        return -1;
    BlockArg key(szKey), value(szValue);
    if (!key.Detach(kSrcSetValue, h, BlockSize(h)) || !value.Detach(kSrcSetValue, h, BlockSize(h)))
        return -1;
    szKey = key.get();
    szValue = value.get();
    int64_t vl = static_cast<int64_t>(strlen(szValue)) + 1;
    // -1: every slot is live and none holds the key (a map made with a few
    // slots); the growth below makes room.
    int idx = finder.Slot(h, szKey);
    bool rebuilt;
    if (idx >= 0 && Live(h, idx)) {
        char *old = At(h, h->slot[idx].pszValue);
        if (vl <= static_cast<int64_t>(strlen(old)) + 1) {
            memmove(old, szValue, static_cast<size_t>(vl));
            return idx;
        }
        if (!IGrow(ppHash, vl, &rebuilt, finder))
            return -1;
        h = *ppHash;
        if (rebuilt)
            idx = finder.Slot(h, szKey);
        memcpy(At(h, h->pszNext), szValue, static_cast<size_t>(vl));
        h->slot[idx].pszValue = h->pszNext;
        h->pszNext += static_cast<unsigned>(vl);
        h->cbFree -= static_cast<int>(vl);
        return idx;
    }
    int64_t need = static_cast<int64_t>(strlen(szKey)) + 1 + vl;
    if (!IGrow(ppHash, need, &rebuilt, finder))
        return -1;
    h = *ppHash;
    if (rebuilt)
        idx = finder.Slot(h, szKey);
    if (idx < 0)
        return -1;
    IStore(h, idx, szKey, szValue);
    finder.Stored(idx);
    return idx;
}

} // namespace szhash

#pragma GCC visibility pop
