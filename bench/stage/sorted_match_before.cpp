#include "stage/sorted_match_before.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/byte_order.h"
#include "model/match_model.h"

namespace vozidu::before {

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

// After the sort an entry keeps its index in bits 0..23 and takes the left
// pass's results above it: the nearest earlier key of its set on the
// smaller side (0 for none) and the agreement with it, and the agreement
// with the nearest held key of the window before the stretch on that side
// (the lower bound of the key's gap, if it lies in one).
constexpr uint32_t LEFT_SHIFT = 24;
constexpr uint32_t LEFT_LENGTH_SHIFT = 48;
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
    uint32_t next(const uint8_t* w, uint32_t x) {
        const uint32_t oldest = x < first ? WINDOW_BASE : first;
        // The hash covers the newest min(limit, 8) bytes, which any key
        // equal to x's shares.
        const uint64_t newest = key_word(w, x) >> (limit < 8 ? 64 - 8 * limit : 0);
        const uint32_t h = static_cast<uint32_t>((newest * 0x9E3779B97F4A7C15ull) >> (64 - REPEAT_TABLE_BITS));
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

// Sorts the kept keys of positions 65..end - 1 of the window into e[0..) and
// returns their count. The first pass goes by the keys' first two bytes
// straight from the window, reading it in order and writing each entry once
// into its bucket (65536 of them, counted in `buckets` first), so the
// positions of a bucket stay in index order; the buckets, mostly small
// enough for the cache, are then sorted one by one from their third byte.
// `kept` has a byte per position for the two passes. The buckets are
// sorted on `helpers` more threads too (started and joined here).
uint32_t sort_keys(const KeySort& s, uint32_t first, uint32_t end, uint32_t* buckets, uint32_t* repeat_table,
                   uint8_t* kept, unsigned helpers) {
    const uint8_t* const w = s.w;
    if (end - WINDOW_BASE < PAIR_BUCKETS) {
        // Fewer keys than buckets: one sort from the first byte.
        Repeats repeats(s.limit, first, repeat_table);
        uint32_t n = 0;
        for (uint32_t x = WINDOW_BASE; x < end; x++) {
            if (repeats.next(w, x) == 0) s.e[n++] = entry_at(w, x, 0, s.limit);
        }
        s.agree[0] = 0;
        sort_range(s, 0, n, 0, 64 - 8);
        return n;
    }
    std::memset(buckets, 0, (PAIR_BUCKETS + 1) * sizeof(uint32_t));
    auto pair = [w](uint32_t x) { return uint32_t{w[x]} << 8 | w[x - 1]; };
    Repeats repeats(s.limit, first, repeat_table);
    for (uint32_t x = WINDOW_BASE; x < end; x++) {
        const bool keep = repeats.next(w, x) == 0;
        kept[x - WINDOW_BASE] = keep;
        buckets[pair(x) + 1] += keep;
    }
    for (uint32_t b = 0; b < PAIR_BUCKETS; b++) buckets[b + 1] += buckets[b];
    const uint32_t n = buckets[PAIR_BUCKETS];
    // buckets[b] now counts up as bucket b fills; afterwards it is where
    // bucket b + 1 starts.
    for (uint32_t x = WINDOW_BASE; x < end; x++) {
        if (kept[x - WINDOW_BASE]) s.e[buckets[pair(x)]++] = entry_at(w, x, 0, s.limit);
    }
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
// than the n keys. An entry is a key's index in bits 0..23 and, below the
// top, the least agreement between it and the entry above it in bits 24..31.
struct Stack {
    uint32_t* base;
    ptrdiff_t step;  // +1 or -1
    size_t size = 0;
    uint32_t& at(size_t k) const { return base[step * static_cast<ptrdiff_t>(k)]; }
};

// The nearest key below the stack's top with a smaller index than x, and
// its agreement with x given `gap`, the top's agreement with x; then x goes
// on the stack. Every popped key has a larger index than x, so no later key
// can see past x to it.
inline Pick nearest_older(Stack& st, uint32_t x, uint32_t gap) {
    while (st.size > 0 && (st.at(st.size - 1) & INDEX_MASK) > x) {
        st.size--;
        if (st.size > 0) gap = std::min(gap, st.at(st.size - 1) >> 24);
    }
    Pick p;
    if (st.size > 0) {
        uint32_t& top = st.at(st.size - 1);
        p = Pick{top & static_cast<uint32_t>(INDEX_MASK), static_cast<int>(gap)};
        top = (top & static_cast<uint32_t>(INDEX_MASK)) | gap << 24;
    }
    st.at(st.size++) = x;
    return p;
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

// The two passes over the sorted keys, writing predictions[x - first] for
// every new position x (but r when r predicts the stale byte).
void run_passes(const Plan& plan, const uint8_t* w, uint64_t* e, const uint8_t* agree, uint32_t limit, uint32_t n,
                uint32_t* stack_room, bool r_is_stale, uint8_t* predictions, size_t& stack_peak) {
    const uint32_t first = plan.first;
    const uint32_t r = plan.replaced;
    Stack main_stack{stack_room, 1};
    Stack second_stack{stack_room + n - 1, -1};
    // The least agreement from the newest key of each stack, and from the
    // nearest held key before the stretch, to the key at hand.
    uint32_t main_gap = limit, second_gap = limit, bound_gap = limit;
    uint32_t holder = 0;
    size_t peak = 0;
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t a = i == 0 ? 0 : agree[i];
        main_gap = std::min(main_gap, a);
        second_gap = std::min(second_gap, a);
        bound_gap = std::min(bound_gap, a);
        const uint32_t x = index_of(e[i]);
        const bool repeat = is_repeat(agree, limit, i);
        if (!repeat) holder = x;
        uint64_t result = x;
        if (x >= first) {
            // A key equal to an earlier one predicts its holder's next byte.
            if (repeat) predictions[x - first] = w[holder + 1];
            result |= uint64_t{bound_gap} << LOW_LENGTH_SHIFT;
        }
        const Set set = set_of(plan, x, i, repeat);
        Pick left;
        if (set == Set::main) {
            left = nearest_older(main_stack, x, main_gap);
            main_gap = limit;
        } else if (set == Set::second) {
            left = nearest_older(second_stack, x, second_gap);
            second_gap = limit;
        }
        peak = std::max(peak, main_stack.size + second_stack.size);
        if (left.length >= 0) {
            result |= uint64_t{left.index} << LEFT_SHIFT | uint64_t(left.length) << LEFT_LENGTH_SHIFT;
        }
        if (x < first && !repeat) bound_gap = limit;
        e[i] = result;
    }
    main_stack.size = second_stack.size = 0;
    main_gap = second_gap = bound_gap = limit;
    for (uint32_t i = n; i-- > 0;) {
        if (i >= PREFETCH_AHEAD) {
            const uint64_t ahead = e[i - PREFETCH_AHEAD];
            const uint32_t x = index_of(ahead);
            if (x >= first) __builtin_prefetch(predictions + (x - first), 1);
            __builtin_prefetch(w + ((ahead >> LEFT_SHIFT) & INDEX_MASK) + 1);
        }
        const uint32_t a = i + 1 < n ? agree[i + 1] : 0;
        main_gap = std::min(main_gap, a);
        second_gap = std::min(second_gap, a);
        bound_gap = std::min(bound_gap, a);
        const uint64_t entry = e[i];
        const uint32_t x = index_of(entry);
        const bool repeat = is_repeat(agree, limit, i);
        const Set set = set_of(plan, x, i, repeat);
        const uint32_t left_index = static_cast<uint32_t>((entry >> LEFT_SHIFT) & INDEX_MASK);
        const Pick left = left_index == 0 ? Pick{} : Pick{left_index, static_cast<int>((entry >> LEFT_LENGTH_SHIFT) & 0xFF)};
        const int low_length = static_cast<int>(entry >> LOW_LENGTH_SHIFT);
        if (set == Set::main) {
            const Pick right = nearest_older(main_stack, x, main_gap);
            main_gap = limit;
            if (x >= first && x != r) predictions[x - first] = predict(w, better(left, right));
        } else if (set == Set::second) {
            const Pick right = nearest_older(second_stack, x, second_gap);
            second_gap = limit;
            if (x != r) {
                const Gap& g = in_gap(plan.gaps[0], i) ? plan.gaps[0] : plan.gaps[1];
                const Pick low = g.low == 0 ? Pick{} : Pick{g.low, low_length};
                const Pick high = g.high == 0 ? Pick{} : Pick{g.high, static_cast<int>(bound_gap)};
                const Pick a_pick = better(low, high);
                const Pick b_pick = better(left, right);
                // The second set wins a tie against the gap's bounds.
                predictions[x - first] = b_pick.length >= 1 && b_pick.length >= a_pick.length ? w[b_pick.index + 1]
                                                                                               : predict(w, a_pick);
            } else if (!repeat) {
                if (r_is_stale) {
                    predictions[0] = plan.stale;
                } else {
                    // Outside the first gap: the bounds of its own gap in
                    // the window before the stretch compete.
                    const Gap& g = plan.gaps[1];
                    const Pick low = g.low == 0 ? Pick{} : Pick{g.low, low_length};
                    const Pick high = g.high == 0 ? Pick{} : Pick{g.high, static_cast<int>(bound_gap)};
                    predictions[0] = predict(w, better(low, high));
                }
            }
        }
        if (x < first && !repeat) bound_gap = limit;
    }
    stack_peak = std::max(stack_peak, peak);
}

bool reserve(SortedMatch& s, size_t window_bytes, size_t keys) {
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
        s.stack = static_cast<uint32_t*>(std::malloc(keys * sizeof(uint32_t)));
        s.key_room = s.entries && s.agreements && s.stack ? keys : 0;
        if (s.key_room == 0) return false;
    }
    return true;
}

uint32_t window_of(uint8_t match_mode, uint32_t window_size) {
    return window_size != 0 ? window_size : MATCH_WINDOW_SIZE[match_mode];
}

// Sorts the keys 65..plan.end - 1 of s.window and runs the passes.
void predict_stretch(SortedMatch& s, uint8_t match_mode, Plan& plan, bool after_slide, uint8_t old_byte,
                     uint8_t* predictions) {
    const uint32_t limit = MATCH_MAX_LENGTH[match_mode] + 1;
    const uint8_t* const w = s.window + MARGIN;
    uint64_t* const e = s.entries;
    const uint32_t n = sort_keys(KeySort{w, limit, e, s.agreements}, plan.first, plan.end, s.buckets,
                                 s.repeat_table, s.agreements, s.sort_helpers);
    const bool stale = after_slide && plan_slide(plan, w, e, s.agreements, limit, n, old_byte);
    run_passes(plan, w, e, s.agreements, limit, n, s.stack, stale, predictions, s.stack_peak);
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
    // The window copy, the entries, the agreements, and a bit a key of the
    // stack's room for the positions that hold their run.
    return MARGIN + WINDOW_BASE + keys + keys * (sizeof(uint64_t) + 1) + keys / 8 + TYPICAL_STACK * sizeof(uint32_t) +
           (PAIR_BUCKETS + 1 + (size_t{1} << REPEAT_TABLE_BITS)) * sizeof(uint32_t);
}

bool sorted_match_reserve(SortedMatch& s, uint8_t match_mode, uint32_t window_size) {
    // A stretch after a slide holds the most keys: 65 .. S + 63 for S - 1
    // of them, its window reaching index S + 64; the first stretch ends
    // below that.
    const uint32_t window = window_of(match_mode, window_size);
    return reserve(s, window + WINDOW_BASE, window);
}

bool sorted_match_first(SortedMatch& s, uint8_t match_mode, uint32_t window_size, const uint8_t* in,
                        uint32_t from, uint32_t to, uint8_t* predictions) {
    if (from >= to) return true;
    const uint32_t end = WINDOW_BASE + 1 + to;
    if (!reserve(s, end, end - WINDOW_BASE)) return false;
    (void)window_size;
    uint8_t* const w = s.window + MARGIN;
    fill_prefix(w);
    std::memcpy(w + WINDOW_BASE + 1, in, to);
    Plan plan;
    plan.first = WINDOW_BASE + 1 + from;
    plan.end = end;
    predict_stretch(s, match_mode, plan, false, 0, predictions);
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
    if (!reserve(s, end, end - WINDOW_BASE)) return false;
    uint8_t* const w = s.window + MARGIN;
    fill_prefix(w);
    std::memcpy(w + WINDOW_BASE + 1, recent, half - 2);
    std::memcpy(w + r, in, size);
    Plan plan;
    plan.first = r;
    plan.end = end;
    plan.stale = recent[0];
    predict_stretch(s, match_mode, plan, true, recent[half - 2], predictions);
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

}  // namespace vozidu::before
