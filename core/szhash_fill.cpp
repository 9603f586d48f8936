// The filler of a string hash map: many pairs stored as the plain insert
// would, the slots found through an index of the map's keys.
#include "szhash_fill.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <bit>
#include <new>

#include "slibcxx/raii.h"
#include "szhash_map.h"

using szhash::At;
using szhash::FreeSlots;
using szhash::IFindSlot;
using szhash::IKey;
using szhash::ISet;
using szhash::Live;
using szhash::NewKeySlot;
using szhash::PlainFinder;

namespace {

// A hash of the key's bytes with well-mixed bits, for the filler's index.
uint64_t KeyHash(const char *key)
{
    uint64_t x = 0xcbf29ce484222325u;
    for (auto *p = reinterpret_cast<const unsigned char *>(key); *p; p++)
        x = (x ^ *p) * 0x100000001b3u;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdu;
    return x ^ x >> 33;
}

// The slot of every live key of a map, in an open-addressed table of its
// own: a key's cell is found from the top bits of its KeyHash. A cell holds
// the slot + 1 in its low bits and, above them, low bits of the hash that
// spare most key comparisons (a map's block is under 2 GiB, so nSlot < 2^28
// and 4 such bits at least); 0 is empty. The table has more cells than the
// map has slots, so a search always ends. A rebuilt map's keys are gathered
// first and put in the table in the order of their cells, which writes it
// from start to end instead of at random.
class KeyIndex {
public:
    // An empty table for a map of nSlot slots, with room to gather `gather`
    // keys; false when there is no memory for the table.
    bool Reset(int nSlot, int gather)
    {
        slotBits_ = 1;
        while ((uint32_t{1} << slotBits_) <= static_cast<uint32_t>(nSlot))
            slotBits_++;
        bits_ = std::max(slotBits_, 4);
        cells_.reset(static_cast<uint32_t *>(calloc(size_t{1} << bits_, sizeof(uint32_t))));
        gathered_.reset(static_cast<uint64_t *>(malloc(static_cast<size_t>(gather) * sizeof(uint64_t) + 1)));
        room_ = gathered_ ? gather : 0;
        count_ = 0;
        return cells_ != nullptr;
    }
    int Find(PSLIBSZHASH h, const char *key, uint64_t hash) const
    {
        const uint32_t *cells = cells_.get();
        uint32_t slotMask = (uint32_t{1} << slotBits_) - 1, tag = Tag(hash);
        for (uint32_t i = Home(hash);; i = (i + 1) & Mask()) {
            uint32_t c = cells[i];
            if (c == 0)
                return -1;
            int slot = static_cast<int>(c & slotMask) - 1;
            if ((c & ~slotMask) == tag && strcmp(At(h, h->slot[slot].pszKey), key) == 0)
                return slot;
        }
    }
    const uint32_t *Cell(uint64_t hash) const { return cells_.get() + Home(hash); }
    void Add(uint64_t hash, int slot) { Put(Home(hash), Cell(hash, slot)); }
    // Gathers for Build while there is room, else adds at once.
    void Gather(uint64_t hash, int slot)
    {
        if (count_ < room_)
            gathered_.get()[count_++] = (hash >> 32 << 32) | Cell(hash, slot);
        else
            Add(hash, slot);
    }
    // Adds the gathered keys, first sorted by the top bits of their hash.
    void Build()
    {
        constexpr int kSortBits = 11;
        const uint64_t *g = gathered_.get();
        int shift = 64 - std::min(bits_, kSortBits);
        size_t buckets = size_t{1} << (64 - shift);
        slib::HeapPtr<uint32_t> start(static_cast<uint32_t *>(calloc(buckets + 1, sizeof(uint32_t))));
        slib::HeapPtr<uint64_t> sorted(
            static_cast<uint64_t *>(malloc(static_cast<size_t>(count_) * sizeof(uint64_t) + 1)));
        if (start && sorted) {
            uint32_t *at = start.get();
            for (int k = 0; k < count_; k++)
                at[(g[k] >> shift) + 1]++;
            for (size_t b = 1; b <= buckets; b++)
                at[b] += at[b - 1];
            for (int k = 0; k < count_; k++)
                sorted.get()[at[g[k] >> shift]++] = g[k];
            gathered_ = std::move(sorted);
            g = gathered_.get();
        }
        for (int k = 0; k < count_; k++)
            Put(static_cast<uint32_t>(g[k] >> (64 - bits_)), static_cast<uint32_t>(g[k]));
        count_ = room_ = 0;
        gathered_.reset();
    }

private:
    uint32_t Mask() const { return (uint32_t{1} << bits_) - 1; }
    uint32_t Home(uint64_t hash) const { return static_cast<uint32_t>(hash >> (64 - bits_)); }
    uint32_t Tag(uint64_t hash) const { return static_cast<uint32_t>(hash) << slotBits_; }
    uint32_t Cell(uint64_t hash, int slot) const { return Tag(hash) | static_cast<uint32_t>(slot + 1); }
    void Put(uint32_t i, uint32_t cell)
    {
        uint32_t *cells = cells_.get();
        while (cells[i] != 0)
            i = (i + 1) & Mask();
        cells[i] = cell;
    }

    slib::HeapPtr<uint32_t> cells_;
    int bits_ = 0, slotBits_ = 0;
    slib::HeapPtr<uint64_t> gathered_;
    int room_ = 0, count_ = 0;
};

} // namespace

// The filler's finder: the map's keys through KeyIndex, the slot of a new
// key through FreeSlots; the plain probe for a small map, or when the index
// could not be had.
// Pairs wait in a short queue, so that the index cell of each is fetched
// from memory while the ones before it are stored.
struct slib::SzHashFiller::Impl {
    // In a map of fewer slots the runs stay short: probing it costs less
    // than keeping the index.
    static constexpr int kIndexFrom = 32768;
    static constexpr int kQueue = 8;
    static constexpr size_t kLongest = 4096; // a longer pair is stored at once
    struct Pending {
        char *text = nullptr; // key, NUL, value, NUL
        size_t cap = 0;
        size_t keyLen = 0;
    };

    PSLIBSZHASH map = nullptr; // the map the index describes
    bool indexed = false;
    KeyIndex keys;
    FreeSlots room;
    uint64_t hash = 0; // of the key last given to Slot
    Pending queue[kQueue];
    int head = 0, waiting = 0;

    ~Impl()
    {
        for (Pending &p : queue)
            free(p.text);
    }
    // Indexes a map as the caller gave it.
    void Start(PSLIBSZHASH h)
    {
        Rebuilding(h, h->nItem);
        for (int i = 0; i < h->nSlot; i++)
            if (Live(h, i))
                Placed(At(h, h->slot[i].pszKey), i);
        Rebuilt();
    }
    FreeSlots &Rebuilding(PSLIBSZHASH h, int pairs)
    {
        map = h;
        indexed = h->nSlot >= kIndexFrom && keys.Reset(h->nSlot, pairs);
        room.Reset(h);
        return room;
    }
    // The pairs keep their slots in the new block h.
    void Moved(PSLIBSZHASH h)
    {
        map = h;
        room.Moved(h);
    }
    void Placed(const char *key, int idx)
    {
        if (indexed)
            keys.Gather(KeyHash(key), idx);
    }
    void Rebuilt()
    {
        if (indexed)
            keys.Build();
    }
    int Slot(PSLIBSZHASH h, const char *key)
    {
        if (!indexed)
            return IFindSlot(h, key);
        hash = KeyHash(key);
        int idx = keys.Find(h, key, hash);
        return idx >= 0 ? idx : NewKeySlot(h, room, IKey(key, h->nSlot));
    }
    void Stored(int idx)
    {
        if (indexed)
            keys.Add(hash, idx);
    }

    // Copies the pair to the end of the queue, which has room; false when
    // the map is not indexed, for a pair too long to wait there, and
    // without memory for the copy.
    bool Push(const char *key, const char *value)
    {
        if (!indexed)
            return false;
        Pending &p = queue[(head + waiting) % kQueue];
        size_t kl = strlen(key), vl = strlen(value), need = kl + vl + 2;
        if (need > kLongest)
            return false;
        if (need > p.cap) {
            char *text = static_cast<char *>(realloc(p.text, need));
            if (!text)
                return false;
            p.text = text;
            p.cap = need;
        }
        memcpy(p.text, key, kl + 1);
        memcpy(p.text + kl + 1, value, vl + 1);
        p.keyLen = kl;
        waiting++;
        __builtin_prefetch(keys.Cell(KeyHash(key)));
        return true;
    }
    // Stores the first waiting pair; -1 when the store failed.
    int Pop(PSLIBSZHASH *pp)
    {
        Pending &p = queue[head];
        head = (head + 1) % kQueue;
        waiting--;
        return ISet(pp, p.text, p.text + p.keyLen + 1, *this);
    }
};

slib::SzHashFiller::SzHashFiller(PSLIBSZHASH *ppHash) : pp_(ppHash), impl_(new (std::nothrow) Impl) {}

slib::SzHashFiller::~SzHashFiller() { Flush(); }

int slib::SzHashFiller::Set(const char *szKey, const char *szValue)
{
    if (failed_)
        return -1;
    if (!impl_ || !*pp_ || !szKey || !szValue) {
        if (Flush() < 0)
            return -1;
        PlainFinder plain;
        return ISet(pp_, szKey, szValue, plain) < 0 ? -1 : 0;
    }
    Impl &x = *impl_;
    if (x.map != *pp_)
        x.Start(*pp_);
    if (x.waiting == Impl::kQueue && x.Pop(pp_) < 0)
        return Fail();
    if (x.Push(szKey, szValue))
        return 0;
    // The pair is stored now, after those before it.
    if (Flush() < 0 || ISet(pp_, szKey, szValue, x) < 0)
        return Fail();
    return 0;
}

int slib::SzHashFiller::Flush()
{
    if (failed_)
        return -1;
    while (impl_ && impl_->waiting > 0)
        if (impl_->Pop(pp_) < 0)
            return Fail();
    return 0;
}

int slib::SzHashFiller::Fail()
{
    failed_ = true;
    impl_->waiting = 0;
    return -1;
}
