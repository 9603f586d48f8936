/*
 * Keeps string keys and values in one calloc'd block made of a header, a slot array and a string
 * area; slots hold offsets into the area, which At turns into pointers. Lookups probe linearly
 * from the key's home slot given by IKey. Allocate sizes and zeroes the block and sets the free
 * byte count and the next-string offset; RemoveAll resets both so the area is used again. Setting
 * a value goes through ISet with a PlainFinder.
 */
#include "slib/szhash.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "slib/error.h"
#include "szhash_map.h"

using szhash::Allocate;
using szhash::AreaStart;
using szhash::At;
using szhash::IFindSlot;
using szhash::IKey;
using szhash::ISet;
using szhash::KeyIs;
using szhash::kSrcSetValue;
using szhash::Live;
using szhash::NeverUsed;
using szhash::PlainFinder;

namespace {

constexpr int kSlots = 31;
constexpr int kMinArea = 512;

// The operations' own source names, recorded with their error codes: every
// block, the rebuilt ones too, comes from the allocator.
constexpr const char *kSrcAllocator = "sz_hash_allocator";

// Returns -1 at a never-used slot, or once the probe wraps back to home, so a full table without
// the key still ends. With 31 slots and home 30, the order is 30, 0, 1, ...
int IFind(PSLIBSZHASH h, const char *key)
{
    int home = IKey(key, h->nSlot);
    for (int i = home;;) {
        if (NeverUsed(h, i))
            return -1;
        if (KeyIs(h, i, key))
            return i;
        i = (i + 1) % h->nSlot;
        if (i == home)
            return -1;
    }
}

} // namespace

namespace szhash {

PSLIBSZHASH Allocate(int64_t nSlot, int64_t cb)
{
    // Computed in 64 bits so each part and the sum can be checked against INT32_MAX before being
    // narrowed into the int fields.
    int64_t size = AreaStart(nSlot) + cb;
    if (nSlot > INT32_MAX || cb > INT32_MAX || size > INT32_MAX) {
        SLIB_ERR_IN(kSrcAllocator, SLIB_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    // calloc zeroes the whole block, so all slots and the item count start at 0.
    auto *h = static_cast<PSLIBSZHASH>(calloc(1, static_cast<size_t>(size)));
    if (!h) {
        SLIB_ERR_IN(kSrcAllocator, SLIB_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    h->cbTotal = h->cbFree = static_cast<int>(cb);
    h->nSlot = static_cast<int>(nSlot);
    h->pszNext = static_cast<unsigned>(AreaStart(nSlot));
    return h;
}

// True only if the slot count is the same, the last slot was never used, and every slot is either
// live or never used.
bool KeepsSlots(PSLIBSZHASH old, int64_t nSlot)
{
    if (nSlot != old->nSlot || !NeverUsed(old, old->nSlot - 1))
        return false;
    for (int i = 0; i < old->nSlot; i++)
        if (!Live(old, i) && !NeverUsed(old, i))
            return false;
    return true;
}

} // namespace szhash

PSLIBSZHASH SLIBSzHashAllocator(int nSlot, int cb)
{
    if (nSlot < 1 || cb < 0) {
        SLIB_ERR_IN(kSrcAllocator, SLIB_ERR_BAD_PARAMETER);
        return nullptr;
    }
    return Allocate(nSlot, cb);
}

// A cb below the minimum is raised to it: cb 100 gives 31 slots and a 512-byte area.
PSLIBSZHASH SLIBSzHashAlloc(int cb) { return Allocate(kSlots, cb < kMinArea ? kMinArea : cb); }

void SLIBSzHashFree(PSLIBSZHASH pHash) { free(pHash); }

const char *SzSLIBSzHashGetValue(PSLIBSZHASH pHash, const char *szKey)
{
    if (!pHash || !szKey)
        return nullptr;
    int idx = IFind(pHash, szKey);
    return idx < 0 ? nullptr : At(pHash, pHash->slot[idx].pszValue);
}

int SLIBSzHashSetValue(PSLIBSZHASH *ppHash, const char *szKey, const char *szValue)
{
    if (!ppHash) {
        SLIB_ERR_IN(kSrcSetValue, SLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    PlainFinder plain;
    return ISet(ppHash, szKey, szValue, plain);
}

char *SzSLIBSzHashRemoveKey(PSLIBSZHASH pHash, const char *szKey)
{
    if (!pHash || !szKey)
        return nullptr;
    int idx = IFind(pHash, szKey);
    if (idx < 0)
        return nullptr;
    // Only the key offset is cleared; the value's bytes stay in the area, so the returned pointer
    // still points into the block and cbFree does not grow.
    pHash->slot[idx].pszKey = 0;
    pHash->nItem--;
    return At(pHash, pHash->slot[idx].pszValue);
}

void SLIBSzHashRemoveAll(PSLIBSZHASH pHash)
{
    if (!pHash)
        return;
    for (int i = 0; i < pHash->nSlot; i++)
        pHash->slot[i].pszKey = 0;
    pHash->nItem = 0;
    pHash->cbFree = pHash->cbTotal;
    pHash->pszNext = static_cast<unsigned>(AreaStart(pHash->nSlot));
}

int SLIBSzHashEnumKey(PSLIBSZHASH pHash, PSLIBSZLIST *ppList)
{
    if (!pHash)
        return -1;
    // An empty table returns 0 without touching ppList.
    if (pHash->nItem == 0)
        return 0;
    int n = 0;
    for (int i = 0; i < pHash->nSlot; i++) {
        if (!Live(pHash, i))
            continue;
        n++;
        // A failed push returns -1 and leaves the keys pushed so far in the list.
        if (ppList && SLIBSzListPush(ppList, At(pHash, pHash->slot[i].pszKey)) < 0)
            return -1;
    }
    return n;
}

const char *SLIBSzHashSlotKey(PSLIBSZHASH pHash, int idx)
{
    if (!pHash || idx < 0 || idx >= pHash->nSlot || !Live(pHash, idx))
        return nullptr;
    return At(pHash, pHash->slot[idx].pszKey);
}

const char *SLIBSzHashSlotValue(PSLIBSZHASH pHash, int idx)
{
    if (!pHash || idx < 0 || idx >= pHash->nSlot || !Live(pHash, idx))
        return nullptr;
    return At(pHash, pHash->slot[idx].pszValue);
}
