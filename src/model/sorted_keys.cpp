#include "model/sorted_keys.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#if VOZIDU_HAVE_DIVSUFSORT
#include <divsufsort.h>
#endif

namespace vozidu::sorted_keys {

namespace {

// Ranges this small are sorted by comparison instead of by another pass.
// Larger ones cost the comparison sort more wrongly guessed branches than
// a counting pass costs.
constexpr uint32_t SMALL_RANGE = 256;

// Buckets a thread takes at a time when several sort them.
constexpr uint32_t BUCKETS_A_TURN = 64;
// Most threads a sort starts besides the caller's.
constexpr unsigned MAX_SORT_HELPERS = 7;

// The entry of the key at x for its bytes from `depth` on (depth < limit).
inline uint64_t entry_at(const uint8_t* w, uint32_t x, uint32_t depth, uint32_t limit) {
    uint64_t key = key_word(w, x - depth) >> KEY_SHIFT << KEY_SHIFT;
    const uint32_t left = limit - depth;
    if (left < CHUNK) key &= ~uint64_t{0} << (64 - 8 * left);
    return key | x;
}

void sort_range(const KeySort& s, uint32_t lo, uint32_t hi, uint32_t depth, uint32_t shift);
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

// How many leading bytes the keys at x and y share, up to the compared
// length: compare_keys' agreement from depth 0, with the first four words
// compared without a branch. Neighbours in key order agree in a dozen or so
// bytes, more or fewer at random, so a loop that stops at the first word
// that differs would be guessed wrong about once a key.
inline uint32_t leading_agreement(const uint8_t* w, uint32_t limit, uint32_t x, uint32_t y) {
    constexpr uint32_t WORDS = 4;
    uint64_t diff[WORDS + 1];
    uint32_t differ = uint32_t{1} << WORDS;  // bit k: word k differs
    for (uint32_t k = 0; k < WORDS; k++) {
        diff[k] = key_word(w, x - 8 * k) ^ key_word(w, y - 8 * k);
        // Bytes past the compared length go out of the word.
        if (limit < 8 * (k + 1)) diff[k] &= limit <= 8 * k ? 0 : ~uint64_t{0} << (64 - 8 * (limit - 8 * k));
        differ |= static_cast<uint32_t>(diff[k] != 0) << k;
    }
    const uint32_t k = static_cast<uint32_t>(__builtin_ctz(differ));
    if (k < WORDS) return 8 * k + static_cast<uint32_t>(__builtin_clzll(diff[k])) / 8;
    return limit <= 8 * WORDS ? limit : compare_keys(w, limit, x, y, 8 * WORDS).agreement;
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

// Permutes e[0..n) in place into the buckets of their byte at `shift`, of
// the sizes `count`; start[b] is where bucket b begins then (start[256] =
// n). Each bucket is filled from its start, every entry taken out carried
// on to its own bucket until one belongs where it was.
void permute_into_buckets(uint64_t* e, uint32_t n, uint32_t shift, const uint32_t (&count)[256],
                          uint32_t (&start)[257]) {
    uint32_t next[256];
    for (uint32_t b = 0, sum = 0; b < 256; b++) {
        start[b] = next[b] = sum;
        sum += count[b];
    }
    start[256] = n;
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
        permute_into_buckets(e + lo, n, shift, count, start);
        const uint8_t split = static_cast<uint8_t>(depth + (64 - 8 - shift) / 8);
        bool first = true;
        for (uint32_t b = 0; b < 256; b++) {
            if (count[b] == 0) continue;
            if (!first) s.agree[lo + start[b]] = split;
            first = false;
            if (count[b] > 1) sort_range(s, lo + start[b], lo + start[b + 1], depth, shift - 8);
        }
        return;
    }
}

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

template <typename F>
inline void for_each_position(const Positions& at, F&& f) {
    for (uint32_t x = at.begin[0]; x < at.end[0]; x++) f(x);
    for (uint32_t k = 0; k < at.listed; k++) f(at.list[k]);
    for (uint32_t x = at.begin[1]; x < at.end[1]; x++) f(x);
}

#if VOZIDU_HAVE_DIVSUFSORT
// Runs of keys equal in every compared byte come out of the suffix sort in
// the order of their older bytes; they go in index order. The entries are
// plain indices by then, all different.

// Sorts plain indices by insertion: the fewest moves for a handful.
void insert_indices(uint64_t* e, uint32_t n) {
    for (uint32_t i = 1; i < n; i++) {
        const uint64_t v = e[i];
        uint32_t j = i;
        while (j > 0 && e[j - 1] > v) {
            e[j] = e[j - 1];
            j--;
        }
        e[j] = v;
    }
}

// Sorts n plain indices that agree above bit shift + 8 by counting passes on
// eight bits at a time from bit `shift` down, each permuting in place, a
// range of a few finished by comparison.
void sort_indices(uint64_t* e, uint32_t n, uint32_t shift) {
    if (n <= 16) {
        insert_indices(e, n);
        return;
    }
    if (n <= 64) {
        std::sort(e, e + n);
        return;
    }
    uint32_t count[256] = {};
    for (uint32_t i = 0; i < n; i++) count[(e[i] >> shift) & 0xFF]++;
    uint32_t start[257];
    permute_into_buckets(e, n, shift, count, start);
    if (shift == 0) return;
    const uint32_t lower = shift >= 8 ? shift - 8 : 0;
    for (uint32_t b = 0; b < 256; b++) {
        if (count[b] > 1) sort_indices(e + start[b], count[b], lower);
    }
}

// A run spread over at most this many bitmap words a key is sorted by
// marking its indices in a bitmap and reading them back in order: a long
// run (the same string many times over the window) takes a few word reads a
// key instead of a sort's many compares.
constexpr uint64_t BITMAP_WORDS_A_KEY = 16;

// Sorts the n plain indices e[0..n) (n >= 2). `bitmap`, when not null, has
// room for a bit for every index below the window's end; it is cleared on
// its first use (`cleared` says whether it was) and left all zero.
void sort_equal_run(uint64_t* e, uint32_t n, uint64_t* bitmap, size_t bitmap_words, bool& cleared) {
    if (n <= 16) {
        insert_indices(e, n);
        return;
    }
    uint64_t lo = e[0], hi = e[0];
    for (uint32_t i = 1; i < n; i++) {
        lo = std::min(lo, e[i]);
        hi = std::max(hi, e[i]);
    }
    const uint64_t words = hi / 64 - lo / 64 + 1;
    if (bitmap != nullptr && words <= BITMAP_WORDS_A_KEY * n) {
        if (!cleared) std::memset(bitmap, 0, bitmap_words * sizeof(uint64_t));
        cleared = true;
        uint64_t* const bits = bitmap + lo / 64;
        const uint64_t base = lo / 64 * 64;
        for (uint32_t i = 0; i < n; i++) bits[(e[i] - base) / 64] |= uint64_t{1} << ((e[i] - base) % 64);
        uint32_t o = 0;
        for (uint64_t k = 0; k < words; k++) {
            for (uint64_t b = bits[k]; b != 0; b &= b - 1) {
                e[o++] = base + 64 * k + static_cast<uint32_t>(__builtin_ctzll(b));
            }
            bits[k] = 0;
        }
        return;
    }
    // The indices agree above their highest differing bit.
    const uint32_t top = 63 - static_cast<uint32_t>(__builtin_clzll(lo ^ hi));
    sort_indices(e, n, top >= 7 ? top - 7 : 0);
}
#endif

}  // namespace

uint32_t sort_keys(const KeySort& s, const Positions& at, Repeats* repeats, uint32_t* buckets, uint8_t* kept,
                   uint64_t* scratch, unsigned helpers) {
    const uint8_t* const w = s.w;
    // A position left out goes down from the top of the positions' room,
    // above every kept one.
    uint64_t* const top = s.e + at.count();
    uint32_t left = 0;
    auto keep = [&](uint32_t x) {
        const uint32_t q = repeats == nullptr ? 0 : repeats->distance_to_equal(w, x);
        if (q == 0) return true;
        *(top - 1 - left++) = uint64_t{x} << 32 | (x - q);
        return false;
    };
    if (s.limit <= CHUNK || at.count() < PAIR_BUCKETS) {
        uint32_t n = 0;
        if (repeats == nullptr) {
            for_each_position(at, [&](uint32_t x) { s.e[n++] = entry_at(w, x, 0, s.limit); });
        } else {
            for_each_position(at, [&](uint32_t x) {
                if (keep(x)) s.e[n++] = entry_at(w, x, 0, s.limit);
            });
        }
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

bool suffix_sort_keys(const uint8_t* w, uint32_t limit, uint32_t lo, uint32_t end, uint64_t* out, uint8_t* agree,
                      uint64_t* bitmap) {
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
            // The words compared at once span up to two cache lines.
            __builtin_prefetch(w + out[i + PREFETCH_AHEAD] - 7);
            __builtin_prefetch(w + out[i + PREFETCH_AHEAD] - std::min(limit, 32u) + 1);
        }
        agree[i] = static_cast<uint8_t>(
            leading_agreement(w, limit, static_cast<uint32_t>(out[i - 1]), static_cast<uint32_t>(out[i])));
    }
    bool cleared = false;
    for (uint32_t i = 1; i < m;) {
        if (agree[i] != limit) {
            i++;
            continue;
        }
        uint32_t j = i;
        while (j < m && agree[j] == limit) j++;
        sort_equal_run(out + i - 1, j - i + 1, bitmap, end / 64 + 1, cleared);
        i = j;
    }
    return true;
#else
    (void)w, (void)limit, (void)lo, (void)end, (void)out, (void)agree, (void)bitmap;
    return false;
#endif
}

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

bool mostly_repeats(const uint8_t* w, uint32_t limit, uint32_t end, uint32_t* table) {
    Repeats repeats(limit, WINDOW_BASE, table);
    // The answer is whether found > share * looked at the end, share being
    // 7/8 in mode 1 and 1/2 elsewhere: once the positions still to look at
    // cannot change it, the look ends.
    const uint64_t share_num = limit <= CHUNK ? 7 : 1, share_den = limit <= CHUNK ? 8 : 2;
    uint64_t to_look = 0;
    for (uint32_t b = WINDOW_BASE + (REPEATS_EVERY - 1) * REPEATS_BLOCK; b < end; b += REPEATS_EVERY * REPEATS_BLOCK) {
        to_look += std::min(REPEATS_BLOCK, end - b);
    }
    const uint64_t needed = to_look * share_num / share_den;  // found must exceed it
    uint64_t found = 0, looked = 0;
    for (uint32_t block = WINDOW_BASE; block < end; block += REPEATS_BLOCK) {
        const uint32_t block_end = std::min(end, block + REPEATS_BLOCK);
        if ((block - WINDOW_BASE) / REPEATS_BLOCK % REPEATS_EVERY != REPEATS_EVERY - 1) {
            for (uint32_t x = block; x < block_end; x++) repeats.skip(w, x);
            continue;
        }
        for (uint32_t x = block; x < block_end; x++) found += repeats.next(w, x) != 0;
        looked += block_end - block;
        if (found > needed) return true;
        if (found + (to_look - looked) <= needed) return false;
    }
    return found > needed;
}

uint32_t keep_copied(uint64_t* e, uint8_t* agree, uint32_t n, uint32_t from, uint32_t to, uint32_t shift,
                     uint32_t limit, uint32_t& repeats) {
    uint32_t kept = 0, least = 0, equal = 0;
    // Without a branch on each key, which one the order cannot foretell:
    // every key is written where the next kept one goes, at or below where
    // it was read, and counts only if kept.
    for (uint32_t i = 0; i < n; i++) {
        least = std::min<uint32_t>(least, agree[i]);
        const uint32_t x = index_of(e[i]);
        const bool copied = x - from < to - from;
        const bool repeat = kept > 0 && least == limit;
        agree[kept] = static_cast<uint8_t>(least);
        e[kept] = x - shift;
        equal += copied && repeat;
        const bool keep = copied && !repeat;
        kept += keep;
        least = keep ? limit : least;
    }
    repeats = equal;
    if (kept > 0) agree[0] = 0;
    return kept;
}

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

template void merge_orders<uint32_t>(const uint8_t*, uint32_t, uint64_t*, uint8_t*, uint32_t, const uint32_t*,
                                     const uint8_t*, uint32_t);
template void merge_orders<uint64_t>(const uint8_t*, uint32_t, uint64_t*, uint8_t*, uint32_t, const uint64_t*,
                                     const uint8_t*, uint32_t);

}  // namespace vozidu::sorted_keys
