#include "model/sorted_match.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

// The build defines VOZIDU_HAVE_DIVSUFSORT as 1 where it links the
// suffix-sorting library; any other build sorts by its own means alone.
#ifndef VOZIDU_HAVE_DIVSUFSORT
#define VOZIDU_HAVE_DIVSUFSORT 0
#endif
#if VOZIDU_HAVE_DIVSUFSORT
#include <divsufsort.h>
#endif

#include "common/byte_order.h"
#include "model/match_model.h"

namespace vozidu {

namespace {

// Readable bytes before window[0]: a key load reads the 8 bytes that end at
// a key byte, and the oldest key byte read is window[1] (the first context,
// 65, as far back as mode 5 looks), so loads reach back to window[-6].
constexpr size_t MARGIN = 8;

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

// Ranges this small are sorted by comparison instead of by another pass.
// Larger ones cost the comparison sort more wrongly guessed branches than
// a counting pass costs.
constexpr uint32_t SMALL_RANGE = 256;

// Buckets of the first pass: one per pair of leading key bytes.
constexpr uint32_t PAIR_BUCKETS = 1u << 16;
// Buckets a thread takes at a time when several sort them.
constexpr uint32_t BUCKETS_A_TURN = 64;
// Most threads a sort starts besides the caller's.
constexpr unsigned MAX_SORT_HELPERS = 7;

// After the sort the entry of a key of the second set keeps its index in
// bits 0..23 and takes the pass's results above it: the better of its two
// nearest older neighbours in the second set (0 for none) and the agreement
// with it, and the agreement with the nearest held key of the window before
// the stretch on the smaller side (the lower bound of the key's gap).
constexpr uint32_t BEST_SHIFT = 24;
constexpr uint32_t BEST_LENGTH_SHIFT = 48;
constexpr uint32_t LOW_LENGTH_SHIFT = 56;

inline uint32_t index_of(uint64_t e) { return static_cast<uint32_t>(e & INDEX_MASK); }

// The 8 key bytes window[x - 7..x] as one word, window[x] the most
// significant: two words order as their keys do from x backwards.
inline uint64_t key_word(const uint8_t* w, uint32_t x) { return load_le64(w + x - 7); }

// The entry of the key at x for its bytes from `depth` on (depth < limit).
inline uint64_t entry_at(const uint8_t* w, uint32_t x, uint32_t depth, uint32_t limit) {
    uint64_t key = key_word(w, x - depth) >> KEY_SHIFT << KEY_SHIFT;
    const uint32_t left = limit - depth;
    if (left < CHUNK) key &= ~uint64_t{0} << (64 - 8 * left);
    return key | x;
}

// The sort: the window, the compared length (M + 1), the entries, and
// where the agreement of each entry with the one before it goes.
struct KeySort {
    const uint8_t* w;
    uint32_t limit;
    uint64_t* e;
    uint8_t* agree;
};

void sort_range(const KeySort& s, uint32_t lo, uint32_t hi, uint32_t depth, uint32_t shift);

// Ranges of at most this many keys whose bytes agree up to some depth are
// finished by comparing whole keys, eight bytes at a time, instead of by
// further rounds: most ranges left after the first rounds are pairs and
// other tiny ones, each a round of cache misses and a call for a few keys.
constexpr uint32_t DIRECT_RANGE = 8;

// How the keys at x and y compare from `depth` on (their bytes before it
// agree): their agreement, at most the compared length, and whether x's
// key is the smaller.
struct Order {
    uint32_t agreement;
    bool smaller;
};

inline Order compare_keys(const uint8_t* w, uint32_t limit, uint32_t x, uint32_t y, uint32_t depth) {
    for (uint32_t k = depth; k < limit; k += 8) {
        uint64_t a = key_word(w, x - k), b = key_word(w, y - k);
        // Bytes past the compared length go out of both words.
        if (limit - k < 8) {
            const uint64_t keep = ~uint64_t{0} << (64 - 8 * (limit - k));
            a &= keep;
            b &= keep;
        }
        if (a != b) return Order{k + static_cast<uint32_t>(__builtin_clzll(a ^ b)) / 8, a < b};
    }
    return Order{limit, x < y};
}

// Sorts e[lo..hi) (2 to DIRECT_RANGE keys that agree before `depth`) by key
// and then index by insertion, and writes agree[] for every entry but the
// first. Each key is compared with at most DIRECT_RANGE others over at most
// the compared length, so the work stays linear in the keys.
void sort_direct(const KeySort& s, uint32_t lo, uint32_t hi, uint32_t depth) {
    uint32_t x[DIRECT_RANGE] = {};
    const uint32_t n = hi - lo;
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t v = index_of(s.e[lo + i]);
        uint32_t j = i;
        while (j > 0 && compare_keys(s.w, s.limit, v, x[j - 1], depth).smaller) {
            x[j] = x[j - 1];
            j--;
        }
        x[j] = v;
    }
    s.e[lo] = x[0];
    for (uint32_t i = 1; i < n; i++) {
        s.e[lo + i] = x[i];
        s.agree[lo + i] = static_cast<uint8_t>(compare_keys(s.w, s.limit, x[i - 1], x[i], depth).agreement);
    }
}

// e[lo..hi) (at least 2) agree in their key bytes up to depth + CHUNK: the
// next five are loaded and sorted, or, past the compared length, the keys
// are equal and go in index order. A range whose next five bytes agree too
// goes on at once, without a pass over each byte: runs and short periods
// keep whole ranges together for many rounds.
void next_chunk(const KeySort& s, uint32_t lo, uint32_t hi, uint32_t depth) {
    uint64_t* const e = s.e;
    if (hi - lo <= DIRECT_RANGE) {
        sort_direct(s, lo, hi, std::min(depth + CHUNK, s.limit));
        return;
    }
    for (;;) {
        depth += CHUNK;
        if (depth >= s.limit) {
            for (uint32_t i = lo; i < hi; i++) e[i] &= INDEX_MASK;
            // Ranges sorted by comparison come in index order already.
            if (!std::is_sorted(e + lo, e + hi)) std::sort(e + lo, e + hi);
            for (uint32_t i = lo + 1; i < hi; i++) s.agree[i] = static_cast<uint8_t>(s.limit);
            return;
        }
        // The keys' bytes lie all over the window: fetch them a few ahead.
        for (uint32_t i = lo; i < hi; i++) {
            if (i + PREFETCH_AHEAD < hi) __builtin_prefetch(s.w + index_of(e[i + PREFETCH_AHEAD]) - depth - 7);
            e[i] = entry_at(s.w, index_of(e[i]), depth, s.limit);
        }
        const uint64_t key = e[lo] >> KEY_SHIFT;
        uint32_t i = lo + 1;
        while (i < hi && e[i] >> KEY_SHIFT == key) i++;
        if (i < hi) {
            sort_range(s, lo, hi, depth, 64 - 8);
            return;
        }
    }
}

// Sorts e[lo..hi), whose keys agree before `depth` and whose entries agree
// above bit shift + 8, by key and then index, and writes agree[] for every
// entry but the first (the caller knows that one). Counting passes on the
// byte at `shift` (56 for the first of the entry's five, down to 24), each
// permuting the range in place.
void sort_range(const KeySort& s, uint32_t lo, uint32_t hi, uint32_t depth, uint32_t shift) {
    uint64_t* const e = s.e;
    for (;;) {
        const uint32_t n = hi - lo;
        if (n < 2) return;
        if (shift < KEY_SHIFT) {
            next_chunk(s, lo, hi, depth);
            return;
        }
        if (n <= SMALL_RANGE) {
            std::sort(e + lo, e + hi);
            uint32_t begin = lo;
            for (uint32_t i = lo + 1; i <= hi; i++) {
                if (i < hi) {
                    const uint64_t diff = (e[i] ^ e[i - 1]) & ~INDEX_MASK;
                    if (diff == 0) continue;
                    // Bytes past the compared length are 0 in both, so the
                    // first difference lies before it.
                    s.agree[i] = static_cast<uint8_t>(depth + static_cast<uint32_t>(__builtin_clzll(diff)) / 8);
                }
                if (i - begin > 1) next_chunk(s, begin, i, depth);
                begin = i;
            }
            return;
        }
        uint32_t count[256] = {};
        for (uint32_t i = lo; i < hi; i++) count[(e[i] >> shift) & 0xFF]++;
        if (count[(e[lo] >> shift) & 0xFF] == n) {
            shift -= 8;
            continue;
        }
        uint32_t start[257];
        uint32_t next[256];
        for (uint32_t b = 0, sum = lo; b < 256; b++) {
            start[b] = next[b] = sum;
            sum += count[b];
        }
        start[256] = hi;
        // In place: each bucket is filled from its start, every entry taken
        // out carried on to its own bucket until one belongs where it was.
        for (uint32_t b = 0; b < 256; b++) {
            while (next[b] < start[b + 1]) {
                uint64_t v = e[next[b]];
                uint32_t d = (v >> shift) & 0xFF;
                while (d != b) {
                    std::swap(v, e[next[d]++]);
                    d = (v >> shift) & 0xFF;
                }
                e[next[b]++] = v;
            }
        }
        const uint8_t split = static_cast<uint8_t>(depth + (64 - 8 - shift) / 8);
        bool first = true;
        for (uint32_t b = 0; b < 256; b++) {
            if (count[b] == 0) continue;
            if (!first) s.agree[start[b]] = split;
            first = false;
            if (count[b] > 1) sort_range(s, start[b], start[b + 1], depth, shift - 8);
        }
        return;
    }
}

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
    uint32_t first;  // the stretch's first new position
    // table[h]: the newest position whose newest bytes hash to h (0 for
    // none); a candidate is checked byte by byte before it counts.
    uint32_t* table;
    // The distance followed and its streak: how many bytes up to the last
    // position equal the byte `distance` places before them without a
    // break. Keys equal when it reaches the compared length.
    uint32_t distance = 0, distance_streak = 0;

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

    // The distance to an earlier position with the key at x (positions
    // taken in order from 65), 0 when it is kept. A new position looks back
    // only to new positions, whose predictions are at hand when it is
    // resolved.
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

    uint32_t next(const uint8_t* w, uint32_t x) {
        const uint32_t oldest = x < first ? WINDOW_BASE : first;
        const uint32_t h = slot(w, x);
        if (distance != 0 && x - distance >= oldest && w[x] == w[x - distance]) {
            distance_streak++;
        } else {
            distance = distance_streak = 0;
            const uint32_t y = table[h];
            if (y >= oldest && y != 0) {
                distance = x - y;
                distance_streak = agreement_back(w, x, y);
            }
        }
        table[h] = x;
        return distance_streak >= limit ? distance : 0;
    }
};

// A key of at most five bytes (mode 1) fits its entry whole, so the
// entries are sorted as integers above their index by a few counting
// passes from the lowest digit up, each stable; the entries come in index
// order, so equal keys stay in index order. The work is the same on any
// bytes. `scratch` has room for n entries, `counts` for the counts of
// every digit (PAIR_BUCKETS at the most).
// Few keys take small digits, whose counts cost little to clear; many
// keys take fewer passes over larger ones.
constexpr uint32_t FEW_KEYS = 1u << 14;
constexpr uint32_t FEW_KEYS_DIGITS[] = {8, 8, 8, 8, 8};
constexpr uint32_t MANY_KEYS_DIGITS[] = {14, 13, 13};
static_assert(5 * 8 == 64 - KEY_SHIFT && 14 + 13 + 13 == 64 - KEY_SHIFT, "the digits cover the key bits");
static_assert((1u << 14) + 2 * (1u << 13) <= PAIR_BUCKETS, "the counts fit the buckets");

template <size_t passes>
void sort_whole_keys(uint64_t* e, uint64_t* scratch, uint32_t n, uint32_t* counts, const uint32_t (&digits)[passes]) {
    uint32_t* count[passes];
    uint32_t shift[passes];
    static_assert(passes > 0);
    for (size_t p = 0, used = 0, bits = KEY_SHIFT; p < passes; p++) {
        count[p] = counts + used;
        shift[p] = static_cast<uint32_t>(bits);
        used += size_t{1} << digits[p];
        bits += digits[p];
    }
    std::memset(counts, 0, static_cast<size_t>(count[passes - 1] - counts + (1u << digits[passes - 1])) * sizeof(uint32_t));
    for (uint32_t i = 0; i < n; i++) {
        for (size_t p = 0; p < passes; p++) count[p][(e[i] >> shift[p]) & ((1u << digits[p]) - 1)]++;
    }
    uint64_t* from = e;
    uint64_t* to = scratch;
    for (size_t p = 0; p < passes; p++) {
        const uint32_t mask = (1u << digits[p]) - 1;
        uint32_t* const c = count[p];
        // A digit that every key shares moves nothing.
        if (c[(from[0] >> shift[p]) & mask] == n) continue;
        for (uint32_t d = 0, sum = 0; d <= mask; d++) {
            const uint32_t k = c[d];
            c[d] = sum;
            sum += k;
        }
        for (uint32_t i = 0; i < n; i++) to[c[(from[i] >> shift[p]) & mask]++] = from[i];
        std::swap(from, to);
    }
    if (from != e) std::memcpy(e, from, size_t{n} * sizeof(uint64_t));
}

// The positions whose keys a sort takes, in index order: one or two ranges
// [begin, end) of the window.
struct Positions {
    uint32_t begin[2] = {0, 0};
    uint32_t end[2] = {0, 0};
    uint32_t count() const { return end[0] - begin[0] + end[1] - begin[1]; }
};

template <typename F>
inline void for_each_position(const Positions& at, F&& f) {
    for (uint32_t r = 0; r < 2; r++) {
        for (uint32_t x = at.begin[r]; x < at.end[r]; x++) f(x);
    }
}

// Sorts the keys of the positions `at` into e[0..) and returns how many it
// kept: all of them, or with `repeats` those it does not find equal to an
// earlier one. The first pass goes by the keys' first two bytes straight
// from the window, reading it in order and writing each entry once into its
// bucket (65536 of them, counted in `buckets` first), so the positions of a
// bucket stay in index order; the buckets, mostly small enough for the
// cache, are then sorted one by one from their third byte. `kept` has a
// byte per position for the two passes. The buckets are sorted on `helpers`
// more threads too (started and joined here). Keys that fit their entries
// whole are sorted by sort_whole_keys instead, in `scratch` (room for the
// positions' entries) and `buckets`.
uint32_t sort_keys(const KeySort& s, const Positions& at, Repeats* repeats, uint32_t* buckets, uint8_t* kept,
                   uint64_t* scratch, unsigned helpers) {
    const uint8_t* const w = s.w;
    auto keep = [&](uint32_t x) { return repeats == nullptr || repeats->next(w, x) == 0; };
    if (s.limit <= CHUNK || at.count() < PAIR_BUCKETS) {
        uint32_t n = 0;
        for_each_position(at, [&](uint32_t x) {
            if (keep(x)) s.e[n++] = entry_at(w, x, 0, s.limit);
        });
        s.agree[0] = 0;
        if (s.limit > CHUNK) {
            // Fewer keys than buckets: one sort from the first byte.
            sort_range(s, 0, n, 0, 64 - 8);
            return n;
        }
        if (n >= FEW_KEYS) {
            sort_whole_keys(s.e, scratch, n, buckets, MANY_KEYS_DIGITS);
        } else {
            sort_whole_keys(s.e, scratch, n, buckets, FEW_KEYS_DIGITS);
        }
        for (uint32_t i = 1; i < n; i++) {
            // Bytes past the compared length are 0 in both entries.
            const uint64_t diff = (s.e[i] ^ s.e[i - 1]) & ~INDEX_MASK;
            s.agree[i] = static_cast<uint8_t>(diff == 0 ? s.limit : static_cast<uint32_t>(__builtin_clzll(diff)) / 8);
        }
        return n;
    }
    std::memset(buckets, 0, (PAIR_BUCKETS + 1) * sizeof(uint32_t));
    auto pair = [w](uint32_t x) { return uint32_t{w[x]} << 8 | w[x - 1]; };
    uint32_t j = 0;
    for_each_position(at, [&](uint32_t x) {
        const bool k = keep(x);
        kept[j++] = k;
        buckets[pair(x) + 1] += k;
    });
    for (uint32_t b = 0; b < PAIR_BUCKETS; b++) buckets[b + 1] += buckets[b];
    const uint32_t n = buckets[PAIR_BUCKETS];
    // buckets[b] now counts up as bucket b fills; afterwards it is where
    // bucket b + 1 starts.
    j = 0;
    for_each_position(at, [&](uint32_t x) {
        if (kept[j++]) s.e[buckets[pair(x)]++] = entry_at(w, x, 0, s.limit);
    });
    s.agree[0] = 0;
    uint32_t start = 0;
    uint32_t previous = PAIR_BUCKETS;
    for (uint32_t b = 0; b < PAIR_BUCKETS; b++) {
        const uint32_t bucket_end = buckets[b];
        if (bucket_end == start) continue;
        if (start > 0) s.agree[start] = static_cast<uint8_t>(previous >> 8 == b >> 8 ? 1 : 0);
        previous = b;
        start = bucket_end;
    }
    // The buckets share no entries and no agreements, and the window and
    // the bucket ends are only read: this thread and its helpers take runs
    // of buckets in turn.
    std::atomic<uint32_t> taken{0};
    auto sort_buckets = [&] {
        for (uint32_t from; (from = taken.fetch_add(BUCKETS_A_TURN)) < PAIR_BUCKETS;) {
            for (uint32_t b = from; b < from + BUCKETS_A_TURN; b++) {
                const uint32_t begin = b == 0 ? 0 : buckets[b - 1];
                if (buckets[b] - begin > 1) sort_range(s, begin, buckets[b], 0, 64 - 24);
            }
        }
    };
    // A helper that cannot start leaves its share to the others.
    std::thread others[MAX_SORT_HELPERS];
    for (unsigned t = 0; t < std::min(helpers, MAX_SORT_HELPERS); t++) {
        try {
            others[t] = std::thread(sort_buckets);
        } catch (const std::system_error&) {
            break;
        }
    }
    sort_buckets();
    for (std::thread& t : others) {
        if (t.joinable()) t.join();
    }
    return n;
}

// The predictions of the new positions left out of the sort, in index
// order: the key q before one is in the same run of equal keys, so it
// predicts that position's next byte when that position holds the run
// (bit y - first of `holds`), else what that position predicts.
void resolve_repeats(const uint8_t* w, uint32_t limit, uint32_t first, uint32_t end, const uint64_t* holds,
                     uint32_t* repeat_table, uint8_t* predictions) {
    Repeats repeats(limit, first, repeat_table);
    for (uint32_t x = WINDOW_BASE; x < end; x++) {
        const uint32_t q = repeats.next(w, x);
        if (q == 0 || x < first) continue;
        const uint32_t y = x - q;
        const uint32_t k = y - first;
        predictions[x - first] = (holds[k / 64] >> (k % 64) & 1) != 0 ? w[y + 1] : predictions[k];
    }
}

// A range of the sorted keys between two neighbouring held keys of the
// window before the stretch (exclusive ranks; -1 and n for open ends), and
// the indices of those two keys (0 for an open end).
struct Gap {
    int64_t low_rank = 0, high_rank = 0;
    uint32_t low = 0, high = 0;
    bool used = false;
};

inline bool in_gap(const Gap& g, int64_t rank) { return g.used && rank > g.low_rank && rank < g.high_rank; }

// The stretch: keys 65..end - 1 are sorted; those from `first` on are its
// new positions, the others the window it starts from. After a slide that
// opens the second set, `replaced` is its first index r (else 0), `stale`
// the byte that stood after r before the slide, and gaps[] lead into it.
struct Plan {
    uint32_t first = 0, end = 0;
    uint32_t replaced = 0;
    uint8_t stale = 0;
    Gap gaps[2];
};

enum class Set : uint8_t { none, main, second };

// An earlier key that may predict: its index and agreement, length -1 for
// none.
struct Pick {
    uint32_t index = 0;
    int length = -1;
};

// The longer agreement wins, on a tie the newer index.
inline Pick better(Pick a, Pick b) {
    return b.length > a.length || (b.length == a.length && b.index > a.index) ? b : a;
}

inline uint8_t predict(const uint8_t* w, Pick p) { return p.length >= 1 ? w[p.index + 1] : 0; }

// Two stacks in one array of n entries: the main set's grows from the
// bottom, the second set's from the top, and together they never hold more
// than the n keys. An entry is a key's index in bits 0..23, below the top
// the least agreement between it and the entry above it in bits 24..31, and
// the key's rank in key order in bits 32..63.
struct Stack {
    uint64_t* base;
    ptrdiff_t step;  // +1 or -1
    size_t size = 0;
    uint64_t& at(size_t k) const { return base[step * static_cast<ptrdiff_t>(k)]; }
};

constexpr uint32_t STACK_GAP_SHIFT = 24;
constexpr uint32_t STACK_RANK_SHIFT = 32;

inline uint32_t stack_index(uint64_t v) { return static_cast<uint32_t>(v & INDEX_MASK); }
inline uint32_t stack_gap(uint64_t v) { return static_cast<uint32_t>(v >> STACK_GAP_SHIFT) & 0xFF; }
inline uint32_t stack_rank(uint64_t v) { return static_cast<uint32_t>(v >> STACK_RANK_SHIFT); }

// Takes the top entry off the stack; its nearest older key on the smaller
// side is the one below it, with the agreement stored there when the top
// was pushed.
inline uint64_t pop_key(Stack& st, Pick& left) {
    const uint64_t top = st.at(--st.size);
    left = Pick{};
    if (st.size > 0) {
        const uint64_t below = st.at(st.size - 1);
        left = Pick{stack_index(below), static_cast<int>(stack_gap(below))};
    }
    return top;
}

// Pushes the key at x (rank `rank`), whose agreement with the stack's top is
// `gap`. The stack's indices rise from the bottom, so the keys it pops are
// the newer ones above x, and x is the first key after each of them in key
// order with a smaller index: their nearest older key on the greater side.
// Each popped key is done then, `done(entry, left, right)`; a key that no
// later one pops has none on that side (pop_all).
template <typename Done>
inline void push_key(Stack& st, uint32_t x, uint32_t rank, uint32_t gap, Done&& done) {
    while (st.size > 0 && stack_index(st.at(st.size - 1)) > x) {
        Pick left;
        const uint64_t top = pop_key(st, left);
        done(top, left, Pick{x, static_cast<int>(gap)});
        if (left.length >= 0) gap = std::min(gap, static_cast<uint32_t>(left.length));
    }
    if (st.size > 0) {
        uint64_t& top = st.at(st.size - 1);
        top = (top & ~(uint64_t{0xFF} << STACK_GAP_SHIFT)) | uint64_t{gap} << STACK_GAP_SHIFT;
    }
    st.at(st.size++) = x | uint64_t{rank} << STACK_RANK_SHIFT;
}

// Pushes a key older than every key that still predicts (a held key of the
// window before the stretch), popping the whole stack: it is the nearest
// older key of every key on it, and no later key can see past it to an
// older one, since every key that predicts is newer.
template <typename Done>
inline void reset_to(Stack& st, uint32_t x, uint32_t rank, uint32_t gap, Done&& done) {
    while (st.size > 0) {
        Pick left;
        const uint64_t top = pop_key(st, left);
        done(top, left, Pick{x, static_cast<int>(gap)});
        if (left.length >= 0) gap = std::min(gap, static_cast<uint32_t>(left.length));
    }
    st.at(st.size++) = x | uint64_t{rank} << STACK_RANK_SHIFT;
}

template <typename Done>
inline void pop_all(Stack& st, Done&& done) {
    while (st.size > 0) {
        Pick left;
        const uint64_t top = pop_key(st, left);
        done(top, left, Pick{});
    }
}

inline bool is_repeat(const uint8_t* agree, uint32_t limit, uint32_t i) { return i > 0 && agree[i] == limit; }

inline Set set_of(const Plan& plan, uint32_t x, int64_t rank, bool repeat) {
    if (x == plan.replaced && x != 0) return Set::second;
    if (repeat) return Set::none;
    if (x >= plan.first && (in_gap(plan.gaps[0], rank) || in_gap(plan.gaps[1], rank))) return Set::second;
    return Set::main;
}

// Whether the key at x is smaller (-1), equal (0) or greater (1) than the
// replaced index's old key: `old_byte`, then the bytes before r.
int compare_old(const uint8_t* w, uint32_t limit, uint32_t r, uint8_t old_byte, uint32_t x) {
    if (w[x] != old_byte) return w[x] < old_byte ? -1 : 1;
    for (uint32_t k = 1; k < limit; k++) {
        if (w[x - k] != w[r - k]) return w[x - k] < w[r - k] ? -1 : 1;
    }
    return 0;
}

// The gap between the held keys of the window before the stretch (indices
// below `first`) nearest to a point of the key order: the lower bound is the
// first such key at rank `below` or under, the upper one the first at rank
// `above` or over.
Gap gap_between(const uint64_t* e, const uint8_t* agree, uint32_t limit, uint32_t n, uint32_t first,
                int64_t below, int64_t above) {
    auto held = [&](int64_t i) {
        return index_of(e[i]) < first && !is_repeat(agree, limit, static_cast<uint32_t>(i));
    };
    Gap g;
    g.used = true;
    g.low_rank = below;
    while (g.low_rank >= 0 && !held(g.low_rank)) g.low_rank--;
    g.high_rank = above;
    while (g.high_rank < n && !held(g.high_rank)) g.high_rank++;
    g.low = g.low_rank >= 0 ? index_of(e[g.low_rank]) : 0;
    g.high = g.high_rank < n ? index_of(e[g.high_rank]) : 0;
    return g;
}

// After a slide: unless r's old key is held already, the gaps that lead
// into the second set (see match_model.h), r being its first key. Returns
// true when r's own prediction is the stale byte: its new key lies inside
// the first gap.
bool plan_slide(Plan& plan, const uint8_t* w, const uint64_t* e, const uint8_t* agree, uint32_t limit,
                uint32_t n, uint8_t old_byte) {
    const uint32_t r = plan.first;
    // The first rank whose key is not smaller than r's old key.
    uint32_t lo = 0, hi = n;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (compare_old(w, limit, r, old_byte, index_of(e[mid])) < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    // Equal keys go by age, so the first of them is their holder; held
    // before the stretch, it holds r's old key too.
    if (lo < n && index_of(e[lo]) < r && compare_old(w, limit, r, old_byte, index_of(e[lo])) == 0) return false;
    plan.replaced = r;
    plan.gaps[0] = gap_between(e, agree, limit, n, r, int64_t{lo} - 1, lo);
    uint32_t rank_r = 0;
    while (index_of(e[rank_r]) != r) rank_r++;
    // A new key equal to a held one, or inside the first gap, opens no
    // second gap.
    if (is_repeat(agree, limit, rank_r)) return false;
    if (in_gap(plan.gaps[0], rank_r)) return true;
    plan.gaps[1] = gap_between(e, agree, limit, n, r, int64_t{rank_r} - 1, int64_t{rank_r} + 1);
    return false;
}

// The pass over the sorted keys, writing predictions[x - first] for every
// new position x (but r when r predicts the stale byte). A key of the main
// set predicts once its neighbours on both sides are known, when it leaves
// its stack. A key of the second set leaves its better neighbour in the
// second set in its entry, beside its agreement with the lower bound of its
// gap, and finish_second_set weighs it against the gap's bounds.
void run_pass(const Plan& plan, const uint8_t* w, uint64_t* e, const uint8_t* agree, uint32_t limit, uint32_t n,
              uint64_t* stack_room, uint8_t* predictions, size_t& stack_peak) {
    const uint32_t first = plan.first;
    Stack main_stack{stack_room, 1};
    Stack second_stack{stack_room + n - 1, -1};
    auto main_done = [&](uint64_t entry, Pick left, Pick right) {
        const uint32_t x = stack_index(entry);
        if (x >= first) predictions[x - first] = predict(w, better(left, right));
    };
    auto second_done = [&](uint64_t entry, Pick left, Pick right) {
        const Pick b = better(left, right);
        if (b.length >= 0) {
            e[stack_rank(entry)] |= uint64_t{b.index} << BEST_SHIFT | uint64_t(b.length) << BEST_LENGTH_SHIFT;
        }
    };
    // The least agreement from the newest key of each stack, and from the
    // nearest held key before the stretch, to the key at hand.
    uint32_t main_gap = limit, second_gap = limit, bound_gap = limit;
    uint32_t holder = 0;
    size_t peak = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (i + PREFETCH_AHEAD < n) {
            // A key's prediction is written, and the byte after it read,
            // mostly soon after it is pushed.
            const uint32_t ahead = index_of(e[i + PREFETCH_AHEAD]);
            if (ahead >= first) __builtin_prefetch(predictions + (ahead - first), 1);
            __builtin_prefetch(w + ahead + 1);
        }
        const uint32_t a = i == 0 ? 0 : agree[i];
        main_gap = std::min(main_gap, a);
        second_gap = std::min(second_gap, a);
        bound_gap = std::min(bound_gap, a);
        const uint32_t x = index_of(e[i]);
        const bool repeat = is_repeat(agree, limit, i);
        if (!repeat) holder = x;
        // A key equal to an earlier one predicts its holder's next byte.
        if (repeat && x >= first) predictions[x - first] = w[holder + 1];
        const Set set = set_of(plan, x, i, repeat);
        if (set == Set::main) {
            if (x < first) {
                reset_to(main_stack, x, i, main_gap, main_done);
            } else {
                push_key(main_stack, x, i, main_gap, main_done);
            }
            main_gap = limit;
        } else if (set == Set::second) {
            e[i] = x | uint64_t{bound_gap} << LOW_LENGTH_SHIFT;
            push_key(second_stack, x, i, second_gap, second_done);
            second_gap = limit;
        }
        peak = std::max(peak, main_stack.size + second_stack.size);
        if (x < first && !repeat) bound_gap = limit;
    }
    pop_all(main_stack, main_done);
    pop_all(second_stack, second_done);
    stack_peak = std::max(stack_peak, peak);
}

// The predictions of the second set's keys, gap by gap (the gaps hold no
// held key of the window before the stretch, so each is a range of ranks
// of the second set and of repeats): the better neighbour in the second set
// against the gap's bounds, whose agreement with the upper one is the least
// agreement from the key up to it.
void finish_second_set(const Plan& plan, const uint8_t* w, const uint64_t* e, const uint8_t* agree, uint32_t limit,
                       uint32_t n, bool r_is_stale, uint8_t* predictions) {
    const uint32_t first = plan.first;
    const uint32_t r = plan.replaced;
    for (const Gap& g : plan.gaps) {
        if (!g.used) continue;
        uint32_t high_gap = limit;
        for (int64_t rank = g.high_rank - 1; rank > g.low_rank; rank--) {
            const uint32_t i = static_cast<uint32_t>(rank);
            high_gap = std::min(high_gap, i + 1 < n ? uint32_t{agree[i + 1]} : 0u);
            const uint64_t entry = e[i];
            const uint32_t x = index_of(entry);
            const bool repeat = is_repeat(agree, limit, i);
            if (set_of(plan, x, i, repeat) != Set::second) continue;
            const int low_length = static_cast<int>(entry >> LOW_LENGTH_SHIFT);
            const Pick high = g.high == 0 ? Pick{} : Pick{g.high, static_cast<int>(high_gap)};
            const Pick low = g.low == 0 ? Pick{} : Pick{g.low, low_length};
            if (x != r) {
                const uint32_t b_index = static_cast<uint32_t>((entry >> BEST_SHIFT) & INDEX_MASK);
                const Pick b_pick =
                    b_index == 0 ? Pick{} : Pick{b_index, static_cast<int>((entry >> BEST_LENGTH_SHIFT) & 0xFF)};
                const Pick a_pick = better(low, high);
                // The second set wins a tie against the gap's bounds.
                predictions[x - first] = b_pick.length >= 1 && b_pick.length >= a_pick.length ? w[b_pick.index + 1]
                                                                                               : predict(w, a_pick);
            } else if (!repeat) {
                // Inside the first gap r predicts the stale byte; outside
                // it, the bounds of its own gap compete.
                predictions[0] = r_is_stale ? plan.stale : predict(w, better(low, high));
            }
        }
    }
}

bool reserve(SortedMatch& s, size_t window_bytes, size_t keys) {
    if (window_bytes > s.window_room || keys > s.key_room) s.order_end = 0;  // the order is of the old memory
    if (window_bytes > s.window_room) {
        std::free(s.window);
        s.window = static_cast<uint8_t*>(std::malloc(MARGIN + window_bytes));
        s.window_room = s.window != nullptr ? window_bytes : 0;
        if (s.window == nullptr) return false;
    }
    if (s.buckets == nullptr) {
        s.buckets = static_cast<uint32_t*>(std::malloc((PAIR_BUCKETS + 1) * sizeof(uint32_t)));
        if (s.buckets == nullptr) return false;
    }
    if (s.repeat_table == nullptr) {
        s.repeat_table = static_cast<uint32_t*>(std::malloc((size_t{1} << REPEAT_TABLE_BITS) * sizeof(uint32_t)));
        if (s.repeat_table == nullptr) return false;
    }
    if (keys > s.key_room) {
        std::free(s.entries);
        std::free(s.agreements);
        std::free(s.stack);
        s.entries = static_cast<uint64_t*>(std::malloc(keys * sizeof(uint64_t)));
        s.agreements = static_cast<uint8_t*>(std::malloc(keys));
        // Untouched pages of the stack cost nothing: on real data only its
        // first few are ever used.
        s.stack = static_cast<uint64_t*>(std::malloc(keys * sizeof(uint64_t)));
        s.key_room = s.entries && s.agreements && s.stack ? keys : 0;
        if (s.key_room == 0) return false;
    }
    return true;
}

uint32_t window_of(uint8_t match_mode, uint32_t window_size) {
    return window_size != 0 ? window_size : MATCH_WINDOW_SIZE[match_mode];
}

// Whether suffix_sort_keys can sort at all: with the suffix-sorting
// library the build found.
constexpr bool HAVE_SUFFIX_SORT = VOZIDU_HAVE_DIVSUFSORT != 0;

// Sorts the keys of positions [lo, end) into out[0..end - lo) and agree by
// a suffix sort of the bytes w[lo - M..end) read backwards: a key is the
// first M + 1 bytes of its suffix, so the suffixes' order is the keys'
// order but among keys equal in all M + 1 bytes, which are then put in
// index order. The agreements are found by comparing neighbours. The sort
// runs in the room of its results: out has room for end - lo + M + 1
// entries and agree for end - lo + M bytes. Returns false, having written
// nothing of use, when the library cannot sort (memory short) or is
// missing.
bool suffix_sort_keys(const uint8_t* w, uint32_t limit, uint32_t lo, uint32_t end, uint64_t* out, uint8_t* agree) {
#if VOZIDU_HAVE_DIVSUFSORT
    const uint32_t length = end - lo + limit - 1;
    // The suffixes lie in the upper half of out's room, so that the entries
    // written in order from its start stay below the suffixes still to be
    // read (entry m is written after suffix m is read, 8 (m + 1) bytes up
    // to where suffix m + 1 begins at 4 length + 8 + 4 (m + 1)); the bytes
    // to sort lie in agree's room until the agreements are written.
    saidx_t* const suffixes = reinterpret_cast<saidx_t*>(reinterpret_cast<uint8_t*>(out) + 4 * size_t{length} + 8);
    uint8_t* const text = agree;
    for (uint32_t j = 0; j < length; j++) text[j] = w[end - 1 - j];
    if (divsufsort(text, suffixes, static_cast<saidx_t>(length)) != 0) return false;
    // Suffix j is the key at end - 1 - j; the last M suffixes are only
    // context.
    uint32_t m = 0;
    for (uint32_t k = 0; k < length; k++) {
        const uint32_t j = static_cast<uint32_t>(suffixes[k]);
        if (j < end - lo) out[m++] = end - 1 - j;
    }
    agree[0] = 0;
    for (uint32_t i = 1; i < m; i++) {
        if (i + PREFETCH_AHEAD < m) {
            // A key spans up to two cache lines.
            __builtin_prefetch(w + out[i + PREFETCH_AHEAD] - 7);
            __builtin_prefetch(w + out[i + PREFETCH_AHEAD] - (limit - 1));
        }
        agree[i] = static_cast<uint8_t>(
            compare_keys(w, limit, static_cast<uint32_t>(out[i - 1]), static_cast<uint32_t>(out[i]), 0).agreement);
    }
    for (uint32_t i = 1; i < m;) {
        if (agree[i] != limit) {
            i++;
            continue;
        }
        uint32_t j = i;
        while (j < m && agree[j] == limit) j++;
        std::sort(out + i - 1, out + j);
        i = j;
    }
    return true;
#else
    (void)w, (void)limit, (void)lo, (void)end, (void)out, (void)agree;
    return false;
#endif
}

// Keys of the fixed prefix's reach: the first context and the next M,
// whose keys read back into the prefix. At most the longest compared
// length.
constexpr uint32_t PREFIX_KEYS_MAX = MATCH_MAX_LENGTH[5] + 1;

// Sorts the keys of 65..65 + limit - 1 by insertion into out and agree.
void sort_prefix_keys(const uint8_t* w, uint32_t limit, uint64_t* out, uint8_t* agree) {
    for (uint32_t i = 0; i < limit; i++) {
        const uint32_t v = WINDOW_BASE + i;
        uint32_t j = i;
        while (j > 0 && compare_keys(w, limit, v, static_cast<uint32_t>(out[j - 1]), 0).smaller) {
            out[j] = out[j - 1];
            j--;
        }
        out[j] = v;
    }
    agree[0] = 0;
    for (uint32_t i = 1; i < limit; i++) {
        agree[i] = static_cast<uint8_t>(
            compare_keys(w, limit, static_cast<uint32_t>(out[i - 1]), static_cast<uint32_t>(out[i]), 0).agreement);
    }
}

// mostly_repeats looks for repeats at one position in REPEATS_EVERY, in
// blocks of REPEATS_BLOCK.
constexpr uint32_t REPEATS_BLOCK = 1u << 12;
constexpr uint32_t REPEATS_EVERY = 8;

// Whether most keys of the window are ones the repeat finder finds equal to
// earlier ones (runs, short periods, strings again): then leaving those out
// of the sort costs less than sorting them. It looks at a block of
// positions in every few, noting the others only as the newest of their
// bytes, so that repeats from anywhere in the window are found. Mode 1's
// counting passes cost the same for any key, so there it pays only when
// nearly all are left out. Only the work depends on it.
bool mostly_repeats(const uint8_t* w, uint32_t limit, uint32_t end, uint32_t* table) {
    Repeats repeats(limit, WINDOW_BASE, table);
    uint64_t found = 0, looked = 0;
    for (uint32_t x = WINDOW_BASE; x < end; x++) {
        if ((x - WINDOW_BASE) / REPEATS_BLOCK % REPEATS_EVERY != REPEATS_EVERY - 1) {
            repeats.skip(w, x);
        } else {
            found += repeats.next(w, x) != 0;
            looked++;
        }
    }
    return limit <= CHUNK ? found * 8 > looked * 7 : found * 2 > looked;
}

// Filters the order of every key of the last stretch's window, e[0..n) and
// agree[0..n), in place to the keys of indices [from, to), each moved down
// by `shift`: the order of those keys in the new window, where they have
// the same bytes. Between two that it keeps, their agreement is the least
// one over the keys it drops between them. Returns how many it keeps;
// `repeats` counts those equal to the one before.
uint32_t keep_copied(uint64_t* e, uint8_t* agree, uint32_t n, uint32_t from, uint32_t to, uint32_t shift,
                     uint32_t limit, uint32_t& repeats) {
    uint32_t kept = 0, least = 0;
    repeats = 0;
    for (uint32_t i = 0; i < n; i++) {
        least = std::min<uint32_t>(least, agree[i]);
        const uint32_t x = index_of(e[i]);
        if (x < from || x >= to) continue;
        agree[kept] = static_cast<uint8_t>(least);
        repeats += kept > 0 && least == limit;
        e[kept++] = x - shift;
        least = limit;
    }
    if (kept > 0) agree[0] = 0;
    return kept;
}

// Merges two sorted runs of keys into one: b[0..nb) (agreements agree_b;
// entries or plain indices) and the one at out[nb..nb + na) (agreements at
// agree_out + nb), into out[0..na + nb) and agree_out. Every entry is
// written at or below where the second run's next entry is read, so the
// merge runs in place. The
// agreement of each run's next key with the key written last tells most
// steps apart without reading a key: the run whose next key agrees more
// with it goes first (both are no smaller than it), and only on equal
// agreements are the two keys compared, from there on.
template <typename Key>
void merge_orders(const uint8_t* w, uint32_t limit, uint64_t* out, uint8_t* agree_out, uint32_t na, const Key* b,
                  const uint8_t* agree_b, uint32_t nb) {
    const uint64_t* const a = out + nb;
    const uint8_t* const agree_a = agree_out + nb;
    uint32_t ia = 0, ib = 0, o = 0;
    uint32_t la = 0, lb = 0;
    while (ia < na && ib < nb) {
        // The keys compared lie all over the window: fetch each run's a
        // few ahead.
        if (ia + PREFETCH_AHEAD < na) __builtin_prefetch(w + index_of(a[ia + PREFETCH_AHEAD]) - 7);
        if (ib + PREFETCH_AHEAD < nb) __builtin_prefetch(w + index_of(b[ib + PREFETCH_AHEAD]) - 7);
        const uint32_t xa = index_of(a[ia]), xb = index_of(b[ib]);
        static_assert(sizeof(Key) == 4 || sizeof(Key) == 8, "indices or entries");
        bool take_a = la > lb;
        if (la == lb) {
            const Order order = compare_keys(w, limit, xa, xb, la);
            take_a = order.smaller;
            // The run not taken agrees with the key taken that far.
            (take_a ? lb : la) = order.agreement;
        }
        if (take_a) {
            agree_out[o] = static_cast<uint8_t>(la);
            out[o++] = xa;
            if (++ia < na) la = agree_a[ia];
        } else {
            agree_out[o] = static_cast<uint8_t>(lb);
            out[o++] = xb;
            if (++ib < nb) lb = agree_b[ib];
        }
    }
    if (ia < na) agree_out[o] = static_cast<uint8_t>(la);  // the rest of a is in place
    for (; ib < nb; ib++, o++) {
        out[o] = index_of(b[ib]);
        agree_out[o] = static_cast<uint8_t>(lb);
        if (ib + 1 < nb) lb = agree_b[ib + 1];
    }
    agree_out[0] = 0;
}

// Orders the keys 65..plan.end - 1 of s.window into s.entries and
// s.agreements and returns how many it kept. After a slide whose copied
// keys the last stretch ordered (`reuse`), their order is taken from it,
// and only the others are sorted and merged in: the fixed prefix's key and
// the first M copied ones, whose keys now reach into the prefix, and the
// stretch's new positions. Where most keys repeat earlier ones, they are
// left out of one sort of them all instead. Where the suffix-sorting
// library is there, a sort that leaves nothing out is a suffix sort: on
// text and executables it takes a third less time than the radix sort
// (on random bytes a tenth more).
uint32_t order_keys(SortedMatch& s, uint32_t limit, const Plan& plan, bool reuse) {
    const uint8_t* const w = s.window + MARGIN;
    uint64_t* const e = s.entries;
    uint8_t* const agree = s.agreements;
    bool leave_out = false;
    // Whole keys of mode 1 sort faster by counting; the sort's helper
    // threads make its own sort faster than the library's on one.
    const bool suffix_sort = HAVE_SUFFIX_SORT && limit > CHUNK && s.sort_helpers == 0;
    if (reuse) {
        // After a slide the copied keys stand half - 1 below their indices
        // in the last stretch's window.
        const uint32_t shift = plan.first - WINDOW_BASE;
        uint32_t repeats = 0;
        const uint32_t na = keep_copied(e, agree, s.order_keys, WINDOW_BASE + limit + shift, plan.first + shift,
                                        shift, limit, repeats);
        leave_out = repeats * 2 > na;
        if (!leave_out) {
            // The copied keys' order moves to the stack's room as indices
            // and agreements, and the new keys are sorted into the entries'
            // room above where it stood, to be merged down in place.
            uint32_t* const a_index = reinterpret_cast<uint32_t*>(s.stack);
            uint8_t* const a_agree = reinterpret_cast<uint8_t*>(a_index + na);
            for (uint32_t i = 0; i < na; i++) {
                a_index[i] = index_of(e[i]);
                a_agree[i] = agree[i];
            }
            Positions fresh;
            fresh.begin[0] = WINDOW_BASE;
            fresh.end[0] = WINDOW_BASE + limit;
            fresh.begin[1] = plan.first;
            fresh.end[1] = plan.end;
            const uint32_t nb = fresh.count();
            uint64_t* const b = e + na;
            uint8_t* const agree_b = agree + na;
            // The suffix sort takes the new positions, which are one range,
            // and the prefix's keys are merged in.
            if (suffix_sort && suffix_sort_keys(w, limit, plan.first, plan.end, b + limit, agree_b + limit)) {
                uint64_t prefix[PREFIX_KEYS_MAX];
                uint8_t prefix_agree[PREFIX_KEYS_MAX];
                sort_prefix_keys(w, limit, prefix, prefix_agree);
                merge_orders(w, limit, b, agree_b, plan.end - plan.first, prefix, prefix_agree, limit);
            } else {
                sort_keys(KeySort{w, limit, b, agree_b}, fresh, nullptr, s.buckets, a_agree + na, nullptr,
                          s.sort_helpers);
            }
            merge_orders(w, limit, e, agree, nb, a_index, a_agree, na);
            return na + nb;
        }
    } else {
        leave_out = mostly_repeats(w, limit, plan.end, s.repeat_table);
    }
    Positions all;
    all.begin[0] = WINDOW_BASE;
    all.end[0] = plan.end;
    const KeySort sort{w, limit, e, agree};
    if (!leave_out) {
        const uint32_t positions = plan.end - WINDOW_BASE;
        if (suffix_sort && suffix_sort_keys(w, limit, WINDOW_BASE, plan.end, e, agree)) return positions;
        return sort_keys(sort, all, nullptr, s.buckets, agree, s.stack, s.sort_helpers);
    }
    Repeats repeats(limit, plan.first, s.repeat_table);
    return sort_keys(sort, all, &repeats, s.buckets, agree, s.stack, s.sort_helpers);
}

// Orders the keys 65..plan.end - 1 of s.window and runs the pass.
void predict_stretch(SortedMatch& s, uint8_t match_mode, Plan& plan, bool after_slide, bool reuse, uint8_t old_byte,
                     uint8_t* predictions) {
    const uint32_t limit = MATCH_MAX_LENGTH[match_mode] + 1;
    const uint8_t* const w = s.window + MARGIN;
    uint64_t* const e = s.entries;
    const uint32_t n = order_keys(s, limit, plan, reuse);
    // With no key left out, the next stretch may take its copied keys'
    // order from this one.
    const bool all = n == plan.end - WINDOW_BASE;
    s.order_end = all ? plan.end : 0;
    s.order_keys = n;
    s.order_limit = limit;
    const bool stale = after_slide && plan_slide(plan, w, e, s.agreements, limit, n, old_byte);
    run_pass(plan, w, e, s.agreements, limit, n, s.stack, predictions, s.stack_peak);
    finish_second_set(plan, w, e, s.agreements, limit, n, stale, predictions);
    // Keys left out of the sort are resolved from the ones before them.
    if (all) return;
    // The stack's room is free now: which new positions hold their run.
    uint64_t* const holds = reinterpret_cast<uint64_t*>(s.stack);
    std::memset(holds, 0, (plan.end - plan.first + 63) / 64 * sizeof(uint64_t));
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t x = index_of(e[i]);
        if (x >= plan.first && !is_repeat(s.agreements, limit, i)) {
            holds[(x - plan.first) / 64] |= uint64_t{1} << ((x - plan.first) % 64);
        }
    }
    resolve_repeats(w, limit, plan.first, plan.end, holds, s.repeat_table, predictions);
}

void fill_prefix(uint8_t* w) {
    std::memset(w - MARGIN, 0, MARGIN);
    for (uint32_t i = 0; i <= WINDOW_BASE; i++) w[i] = static_cast<uint8_t>(i);
}

}  // namespace

void sorted_match_free(SortedMatch& s) {
    std::free(s.window);
    std::free(s.entries);
    std::free(s.agreements);
    std::free(s.stack);
    std::free(s.buckets);
    std::free(s.repeat_table);
    s = SortedMatch{};
}

size_t sorted_match_memory(uint8_t match_mode) {
    constexpr size_t TYPICAL_STACK = 1u << 14;
    const size_t keys = MATCH_WINDOW_SIZE[match_mode];
    const size_t limit = MATCH_MAX_LENGTH[match_mode] + 1;
    // The stack's room is the sorts' too: mode 1's counting passes take an
    // entry a key; after a slide the copied keys' order takes 5 bytes a
    // key of half the keys, and the new keys' sort a byte a key. Beside
    // that it holds the pass's stack and a bit a key for the positions that
    // hold their run.
    const size_t sorts = limit <= CHUNK ? keys * sizeof(uint64_t) : 6 * (keys / 2 + limit + 2);
    const size_t stack = std::max({sorts, TYPICAL_STACK * sizeof(uint64_t), keys / 8});
    // The suffix-sorting library's counts, which it takes for each sort.
    const size_t library = HAVE_SUFFIX_SORT && limit > CHUNK ? (256 + 256 * 256) * sizeof(int32_t) : 0;
    // The window copy, the entries and the agreements (with room for the
    // suffix sort), the stack's room as far as it is touched, the buckets
    // and the repeat finder's table.
    return MARGIN + WINDOW_BASE + keys + (keys + PREFIX_KEYS_MAX + 1) * (sizeof(uint64_t) + 1) + stack + library +
           (PAIR_BUCKETS + 1 + (size_t{1} << REPEAT_TABLE_BITS)) * sizeof(uint32_t);
}

bool sorted_match_reserve(SortedMatch& s, uint8_t match_mode, uint32_t window_size) {
    // A stretch after a slide holds the most keys: 65 .. S + 63 for S - 1
    // of them, its window reaching index S + 64; the first stretch ends
    // below that.
    const uint32_t window = window_of(match_mode, window_size);
    return reserve(s, window + WINDOW_BASE, window + PREFIX_KEYS_MAX + 1);
}

bool sorted_match_first(SortedMatch& s, uint8_t match_mode, uint32_t window_size, const uint8_t* in,
                        uint32_t from, uint32_t to, uint8_t* predictions) {
    if (from >= to) return true;
    const uint32_t end = WINDOW_BASE + 1 + to;
    if (!reserve(s, end, end - WINDOW_BASE + PREFIX_KEYS_MAX + 1)) return false;
    (void)window_size;
    uint8_t* const w = s.window + MARGIN;
    fill_prefix(w);
    std::memcpy(w + WINDOW_BASE + 1, in, to);
    Plan plan;
    plan.first = WINDOW_BASE + 1 + from;
    plan.end = end;
    predict_stretch(s, match_mode, plan, false, false, 0, predictions);
    return true;
}

bool sorted_match_after_slide(SortedMatch& s, uint8_t match_mode, uint32_t window_size, const uint8_t* recent,
                              const uint8_t* in, uint32_t size, uint8_t* predictions) {
    if (size == 0) return true;
    const uint32_t half = window_of(match_mode, window_size) / 2;
    // The slide keeps recent[0..half - 1) at 66.., the last of them at r,
    // where the stretch's first byte goes.
    const uint32_t r = WINDOW_BASE + half - 1;
    const uint32_t end = r + size;
    if (!reserve(s, end, end - WINDOW_BASE + PREFIX_KEYS_MAX + 1)) return false;
    uint8_t* const w = s.window + MARGIN;
    // The last stretch's order serves when it ordered all keys of a whole
    // window whose newer half held the bytes copied now. The new keys take
    // room in the stack's beside their sort (see order_keys): enough while
    // they are a small part more than half the keys.
    const uint32_t limit = MATCH_MAX_LENGTH[match_mode] + 1;
    // Mode 1's whole keys sort in a few passes, faster than a merge.
    const bool reuse = limit > CHUNK && s.order_end == 2 * half + WINDOW_BASE && s.order_limit == limit &&
                       half >= 4 * limit && std::memcmp(w + half + WINDOW_BASE, recent, half - 2) == 0;
    fill_prefix(w);
    std::memcpy(w + WINDOW_BASE + 1, recent, half - 2);
    std::memcpy(w + r, in, size);
    Plan plan;
    plan.first = r;
    plan.end = end;
    plan.stale = recent[0];
    predict_stretch(s, match_mode, plan, true, reuse, recent[half - 2], predictions);
    return true;
}

bool sorted_match_run(SortedMatch& s, uint8_t match_mode, uint32_t window_size, const uint8_t* in, size_t size,
                      uint8_t* predictions) {
    const uint32_t window = window_of(match_mode, window_size);
    const uint32_t half = window / 2;
    const size_t first = std::min<size_t>(size, window - 1);
    if (!sorted_match_first(s, match_mode, window, in, 0, static_cast<uint32_t>(first), predictions)) return false;
    for (size_t at = window - 1; at < size; at += half + 1) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(size - at, half + 1));
        if (!sorted_match_after_slide(s, match_mode, window, in + at - half, in + at, n, predictions + at)) {
            return false;
        }
    }
    return true;
}

}  // namespace vozidu
