// The sorts behind the encoder's match predictions (sorted_match.h): the
// keys of a window's positions (each position's byte and the M before it,
// read backwards) in key order, ties by index, with each key's agreement
// with the one before it (agree[i]: leading bytes that keys i - 1 and i
// share, up to the compared length M + 1; agree[0] = 0). The window is
// read only, through 8-byte loads that may reach 7 bytes before a key's
// oldest byte: window[-7..-1] must be readable (the window copy keeps a
// margin). Nothing here allocates but the suffix-sorting library, which
// takes its counts for each sort and may fail; then its caller sorts by
// the other means.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/byte_order.h"
#include "common/hot_path.h"
#include "model/match_model.h"

// The build defines VOZIDU_HAVE_DIVSUFSORT as 1 where it links the
// suffix-sorting library; any other build sorts by its own means alone.
#ifndef VOZIDU_HAVE_DIVSUFSORT
#define VOZIDU_HAVE_DIVSUFSORT 0
#endif

namespace vozidu::sorted_keys {

// A sort entry: bits 24..63 carry five key bytes from some depth on (the
// byte at that depth highest; bytes at or past the compared length 0), bits
// 0..23 the key's index (indices stay below 2^23). Ordering entries as
// integers orders them by those bytes and then by index, which is the
// tie-break the passes want.
constexpr uint32_t KEY_SHIFT = 24;
constexpr uint64_t INDEX_MASK = (uint64_t{1} << KEY_SHIFT) - 1;
constexpr uint32_t CHUNK = (64 - KEY_SHIFT) / 8;
static_assert(MATCH_WINDOW_SIZE[5] + WINDOW_BASE <= INDEX_MASK, "indices must fit their field");

// How many keys ahead the loops that read the window or the predictions at
// random, in key order, fetch what they will need.
constexpr uint32_t PREFETCH_AHEAD = 16;

// Buckets of the radix sort's first pass: one per pair of leading key bytes.
constexpr uint32_t PAIR_BUCKETS = 1u << 16;

inline uint32_t index_of(uint64_t e) { return static_cast<uint32_t>(e & INDEX_MASK); }

// The 8 key bytes window[x - 7..x] as one word, window[x] the most
// significant: two words order as their keys do from x backwards.
inline uint64_t key_word(const uint8_t* w, uint32_t x) { return load_le64(w + x - 7); }

// The sort: the window, the compared length (M + 1), the entries, and
// where the agreement of each entry with the one before it goes.
struct KeySort {
    const uint8_t* w;
    uint32_t limit;
    uint64_t* e;
    uint8_t* agree;
};

// Entries of the table that finds earlier occurrences of a position's
// newest bytes, as a power of 2.
constexpr uint32_t REPEAT_TABLE_BITS = 16;

// Finds, position by position in index order, keys equal to the key of an
// earlier position, at a distance that the newest earlier occurrence of its
// newest bytes suggests (for a run or a short period, the period). Such a
// key is never the first of its run of equal keys, so it takes no part in
// the passes: it predicts what its run's holder gives, and that is known
// from the earlier position. Long runs, short periods and long repeated
// strings are mostly such keys, and in a sort they would stay together over
// every byte of their keys. Which keys it finds changes the work only,
// never a prediction; the same positions in the same order find the same.
struct Repeats {
    uint32_t limit;
    uint32_t first;  // the stretch's first new position, never left out
    // table[h]: the newest position whose newest bytes hash to h (0 for
    // none); a candidate is checked byte by byte before it counts.
    uint32_t* table;
    // The distance followed and its streak: how many bytes up to the last
    // position equal the byte `distance` places before them without a
    // break. Keys equal when it reaches the compared length.
    uint32_t distance = 0, distance_streak = 0;
    // When not null, only the new positions are looked at, and a bit for
    // each old one (x - WINDOW_BASE, below `first`) says whether its key is
    // kept: a new key is found equal to an old one only if that one is, and
    // the kept old ones are noted beforehand (note_kept_old). Else every
    // position is looked at in turn.
    const uint64_t* old_kept = nullptr;

    Repeats(uint32_t compared, uint32_t first_new, uint32_t* repeat_table)
        : limit(compared), first(first_new), table(repeat_table) {
        std::memset(table, 0, (size_t{1} << REPEAT_TABLE_BITS) * sizeof(uint32_t));
    }

    // How many of the newest bytes at x and at y agree, up to the compared
    // length.
    uint32_t agreement_back(const uint8_t* w, uint32_t x, uint32_t y) const {
        // Eight bytes at a time: the newest byte of each word is its
        // highest, so the leading zeros of the difference count the bytes
        // that agree.
        for (uint32_t k = 0; k < limit; k += 8) {
            const uint64_t diff = key_word(w, x - k) ^ key_word(w, y - k);
            if (diff != 0) return std::min(limit, k + static_cast<uint32_t>(__builtin_clzll(diff)) / 8);
        }
        return limit;
    }

    // The table slot of the newest min(limit, 8) bytes at x, which any key
    // equal to x's shares.
    uint32_t slot(const uint8_t* w, uint32_t x) const {
        const uint64_t newest = key_word(w, x) >> (limit < 8 ? 64 - 8 * limit : 0);
        return static_cast<uint32_t>((newest * 0x9E3779B97F4A7C15ull) >> (64 - REPEAT_TABLE_BITS));
    }

    // Notes position x as the newest of its bytes without looking for an
    // earlier one; the next call of next() starts afresh.
    void skip(const uint8_t* w, uint32_t x) {
        table[slot(w, x)] = x;
        distance = distance_streak = 0;
    }

    // The distance to an earlier position with the key at x (positions
    // taken in order from 65), 0 when it is kept. The stretch's first new
    // position is always kept: after a slide it is the replaced index,
    // which the passes must see.
    VOZIDU_HOT uint32_t next(const uint8_t* w, uint32_t x) {
        const uint32_t h = slot(w, x);
        // A distance that reaches an old key not kept is given up for the
        // table's candidate, or a run would follow it through every new
        // position.
        if (distance != 0 && w[x] == w[x - distance] && stands_for_kept(x - distance)) {
            distance_streak++;
        } else {
            distance = distance_streak = 0;
            const uint32_t y = table[h];
            if (y != 0) {
                distance = x - y;
                distance_streak = agreement_back(w, x, y);
            }
        }
        table[h] = x;
        return distance_streak >= limit && x != first && stands_for_kept(x - distance) ? distance : 0;
    }

    // Whether a key found equal to the one at y may be left out for it.
    VOZIDU_HOT bool stands_for_kept(uint32_t y) const {
        if (old_kept == nullptr || y >= first) return true;
        const uint32_t k = y - WINDOW_BASE;
        return (old_kept[k / 64] >> (k % 64) & 1) != 0;
    }

    // The distance to an earlier position with the key at x that the sort
    // may leave x out for, 0 when x goes into the sort.
    VOZIDU_HOT uint32_t distance_to_equal(const uint8_t* w, uint32_t x) {
        if (old_kept != nullptr && x < first) return 0;
        return next(w, x);
    }

    // Notes the kept old positions (old_kept), in index order.
    void note_kept_old(const uint8_t* w) {
        for (uint32_t word = 0; word < (first - WINDOW_BASE + 63) / 64; word++) {
            for (uint64_t bits = old_kept[word]; bits != 0; bits &= bits - 1) {
                skip(w, WINDOW_BASE + 64 * word + static_cast<uint32_t>(__builtin_ctzll(bits)));
            }
        }
    }
};

// The positions whose keys a sort takes, in index order: one or two ranges
// [begin, end) of the window, and between them the `listed` positions of
// `list`.
struct Positions {
    uint32_t begin[2] = {0, 0};
    uint32_t end[2] = {0, 0};
    const uint32_t* list = nullptr;
    uint32_t listed = 0;
    uint32_t count() const { return end[0] - begin[0] + listed + end[1] - begin[1]; }
};

// Sorts the keys of the positions `at` into e[0..) and returns how many it
// kept, n: all of them, or with `repeats` those it does not find equal to
// an earlier one. The ones left out follow in e[n..at.count()), the first
// of them last (index order from the top down), each as its index (bits
// 32..63) and the earlier position found equal (bits 0..31). The first
// pass goes by the keys' first two bytes straight from the window, reading
// it in order and writing each entry once into its bucket (65536 of them,
// counted in `buckets` first), so the positions of a bucket stay in index
// order; the buckets, mostly small enough for the cache, are then sorted
// one by one from their third byte. `kept` has a
// byte per position for the two passes (it may be s.agree: it is read
// before any agreement is written). The buckets are sorted on `helpers`
// more threads too (started and joined here). Keys that fit their entries
// whole are sorted by sort_whole_keys instead, in `scratch` (room for the
// positions' entries) and `buckets`.
uint32_t sort_keys(const KeySort& s, const Positions& at, Repeats* repeats, uint32_t* buckets, uint8_t* kept,
                   uint64_t* scratch, unsigned helpers);

// Whether suffix_sort_keys can sort at all: with the suffix-sorting
// library the build found.
constexpr bool HAVE_SUFFIX_SORT = VOZIDU_HAVE_DIVSUFSORT != 0;

// Sorts the keys of positions [lo, end) into out[0..end - lo) and agree by
// a suffix sort of the bytes w[lo - M..end) read backwards: a key is the
// first M + 1 bytes of its suffix, so the suffixes' order is the keys'
// order but among keys equal in all M + 1 bytes, which are then put in
// index order. The agreements are found by comparing neighbours. The sort
// runs in the room of its results: out has room for end - lo + M + 1
// entries and agree for end - lo + M bytes. `bitmap`, when not null, is
// room for end / 64 + 1 words (their contents need not be kept) in which
// long runs of equal keys are put in index order. Returns false, having
// written nothing of use, when the library cannot sort (memory short) or is
// missing.
bool suffix_sort_keys(const uint8_t* w, uint32_t limit, uint32_t lo, uint32_t end, uint64_t* out, uint8_t* agree,
                      uint64_t* bitmap);

// Keys of the fixed prefix's reach: the first context and the next M,
// whose keys read back into the prefix. At most the longest compared
// length.
constexpr uint32_t PREFIX_KEYS_MAX = MATCH_MAX_LENGTH[5] + 1;

// Sorts the keys of 65..65 + limit - 1 by insertion into out and agree.
void sort_prefix_keys(const uint8_t* w, uint32_t limit, uint64_t* out, uint8_t* agree);

// Whether most keys of the window are ones the repeat finder finds equal to
// earlier ones (runs, short periods, strings again): then leaving those out
// of the sort costs less than sorting them. It looks at a block of
// positions in every few, noting the others only as the newest of their
// bytes, so that repeats from anywhere in the window are found. Mode 1's
// counting passes cost the same for any key, so there it pays only when
// nearly all are left out. Only the work depends on it.
bool mostly_repeats(const uint8_t* w, uint32_t limit, uint32_t end, uint32_t* table);

// Filters the order of the keys the last stretch's window kept, e[0..n)
// and agree[0..n), in place to the keys of indices [from, to), each moved
// down by `shift`: the order of those keys in the new window, where they
// have the same bytes. A key equal to the one kept before it is dropped
// too and counted in `repeats`: it holds no run, and the passes pass over
// it. Between two that it keeps, their agreement is the least one over the
// keys it drops between them. Returns how many it keeps.
uint32_t keep_copied(uint64_t* e, uint8_t* agree, uint32_t n, uint32_t from, uint32_t to, uint32_t shift,
                     uint32_t limit, uint32_t& repeats);

// Merges two sorted runs of keys into one: b[0..nb) (agreements agree_b;
// entries or plain indices) and the one at out[nb..nb + na) (agreements at
// agree_out + nb), into out[0..na + nb) and agree_out. Every entry is
// written at or below where the second run's next entry is read, so the
// merge runs in place. The agreement of each run's next key with the key
// written last tells most steps apart without reading a key: the run whose
// next key agrees more with it goes first (both are no smaller than it),
// and only on equal agreements are the two keys compared, from there on.
template <typename Key>
void merge_orders(const uint8_t* w, uint32_t limit, uint64_t* out, uint8_t* agree_out, uint32_t na, const Key* b,
                  const uint8_t* agree_b, uint32_t nb);

}  // namespace vozidu::sorted_keys
