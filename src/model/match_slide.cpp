#include "model/match_slide.h"

#include "model/match_internal.h"
#include "model/match_trees.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

namespace vozidu {
namespace match_detail {

namespace {

// The slide sorts its positions by key in 64-bit entries that carry five key
// bytes beside the position: bits 24..63 hold the key's bytes depth ..
// depth + 4 (the one at depth highest, bytes at or past the compared length
// as 0), bit 23 marks a repeat, bits 0..22 hold the position (indices stay
// below 2^23). A pass over the bytes of an entry then reads the entries in
// order instead of the window at random, which is what a sort by key spends
// most of its time on; the window is read once per five bytes of depth.
constexpr uint32_t SORT_KEY_SHIFT = 24;
constexpr uint32_t SORT_CHUNK_BYTES = (64 - SORT_KEY_SHIFT) / 8;
constexpr uint64_t SORT_REPEATED = uint64_t{1} << 23;
constexpr uint64_t SORT_POSITION = SORT_REPEATED - 1;
// Ranges this small are sorted by comparison instead of by another pass.
constexpr uint32_t SMALL_BUCKET = 32;
// How many nodes ahead the slide's tree build fetches the entries it writes.
constexpr uint32_t BUILD_PREFETCH = 16;
// Parts a counting pass over a range of SORT_WAYS_FROM entries or more
// splits it into (smaller ranges take one, the tables costing more there).
constexpr uint32_t SORT_WAYS = 4;
constexpr uint32_t SORT_WAYS_FROM = 4096;

// The entry of position x for the key bytes from `depth` on (depth < limit).
inline uint64_t sort_entry(const uint8_t* w, uint32_t x, uint32_t depth, uint32_t limit) {
    uint64_t key = context_word(w, x - depth) >> SORT_KEY_SHIFT << SORT_KEY_SHIFT;
    const uint32_t left = limit - depth;
    if (left < SORT_CHUNK_BYTES) key &= ~uint64_t{0} << (64 - 8 * left);
    return key | x;
}

inline uint64_t entry_key(uint64_t e) { return e >> SORT_KEY_SHIFT; }

// The slide's sort: the window, the compared length and a scratch range as
// large as the one sorted.
struct ContextSort {
    const uint8_t* w;
    uint32_t limit;
    uint64_t* aux;
};

void sort_entries(const ContextSort& s, uint64_t* e, uint32_t lo, uint32_t hi, uint32_t shift,
                  uint32_t depth);

// e[lo..hi) (at least 2) agree in all the key bytes their entries hold,
// from `depth` on: either their keys are equal, and every entry after the
// first, the oldest position, is marked a repeat, or the next five bytes are
// loaded and sorted.
void sort_group(const ContextSort& s, uint64_t* e, uint32_t lo, uint32_t hi, uint32_t depth) {
    const uint32_t next = depth + SORT_CHUNK_BYTES;
    if (next >= s.limit) {
        for (uint32_t i = lo + 1; i < hi; i++) e[i] |= SORT_REPEATED;
        return;
    }
    for (uint32_t i = lo; i < hi; i++) e[i] = sort_entry(s.w, static_cast<uint32_t>(e[i] & SORT_POSITION), next, s.limit);
    sort_entries(s, e, lo, hi, 64 - 8, next);
}

// Sorts e[lo..hi) by the entry byte at `shift`, keeping the order of equal
// bytes, through aux, and leaves where each byte's entries start in
// start[0..255] (start[256] = hi); or returns true, moving nothing, when all
// entries have the same byte there. The range is counted and scattered as
// `ways` parts side by side, each with its own table: consecutive entries
// often fall in one bucket, and a single table would make every increment
// wait for the one before. Part k's entries of a bucket follow part k - 1's,
// which keeps the order. The last part takes what the division leaves.
template <uint32_t ways>
bool scatter_by_byte(uint64_t* e, uint64_t* aux, uint32_t lo, uint32_t hi, uint32_t shift, uint32_t* start) {
    const uint32_t n = hi - lo;
    uint32_t next[ways][256] = {};  // first the counts, then where each part's entries go
    const uint32_t part = n / ways;
    for (uint32_t i = 0; i < part; i++) {
        for (uint32_t k = 0; k < ways; k++) next[k][(e[lo + k * part + i] >> shift) & 0xFF]++;
    }
    for (uint32_t i = lo + ways * part; i < hi; i++) next[ways - 1][(e[i] >> shift) & 0xFF]++;
    const uint32_t first = (e[lo] >> shift) & 0xFF;
    uint32_t first_count = 0;
    for (uint32_t k = 0; k < ways; k++) first_count += next[k][first];
    if (first_count == n) return true;
    for (uint32_t b = 0, sum = lo; b < 256; b++) {
        start[b] = sum;
        for (uint32_t k = 0; k < ways; k++) {
            const uint32_t size = next[k][b];
            next[k][b] = sum;
            sum += size;
        }
    }
    start[256] = hi;
    for (uint32_t i = 0; i < part; i++) {
        for (uint32_t k = 0; k < ways; k++) {
            const uint64_t v = e[lo + k * part + i];
            aux[next[k][(v >> shift) & 0xFF]++] = v;
        }
    }
    for (uint32_t i = lo + ways * part; i < hi; i++) aux[next[ways - 1][(e[i] >> shift) & 0xFF]++] = e[i];
    std::memcpy(e + lo, aux + lo, n * sizeof(uint64_t));
    return false;
}

// Sorts e[lo..hi), entries whose keys agree before `depth` and whose key
// bits above shift + 8 agree too, by key over the compared length; equal
// keys stay in position order and all but the oldest are marked repeats.
// Counting sort on the entry byte at `shift` (56 for the top byte, down to
// 24), keeping the order of equal bytes.
void sort_entries(const ContextSort& s, uint64_t* e, uint32_t lo, uint32_t hi, uint32_t shift,
                  uint32_t depth) {
    for (;;) {
        const uint32_t n = hi - lo;
        if (n < 2) return;
        if (shift < SORT_KEY_SHIFT) {
            sort_group(s, e, lo, hi, depth);
            return;
        }
        if (n <= SMALL_BUCKET) {
            // The positions in the low bits order equal keys by age.
            std::sort(e + lo, e + hi);
            for (uint32_t begin = lo; begin < hi;) {
                uint32_t end = begin + 1;
                while (end < hi && entry_key(e[end]) == entry_key(e[begin])) end++;
                if (end - begin > 1) sort_group(s, e, begin, end, depth);
                begin = end;
            }
            return;
        }
        if (shift == 64 - 8) {
            // Freshly loaded: long shared contexts are common, and a range
            // whose five bytes all agree needs no pass over them.
            uint32_t i = lo + 1;
            while (i < hi && entry_key(e[i]) == entry_key(e[lo])) i++;
            if (i == hi) {
                sort_group(s, e, lo, hi, depth);
                return;
            }
        }
        uint32_t start[257];
        const bool one_byte = n >= SORT_WAYS_FROM ? scatter_by_byte<SORT_WAYS>(e, s.aux, lo, hi, shift, start)
                                                  : scatter_by_byte<1>(e, s.aux, lo, hi, shift, start);
        if (one_byte) {
            shift -= 8;  // one byte for all: no pass needed
            continue;
        }
        for (uint32_t b = 0; b < 256; b++) {
            if (start[b + 1] - start[b] > 1) sort_entries(s, e, start[b], start[b + 1], shift - 8, depth);
        }
        return;
    }
}

// Ranges this large are worth a second thread.
constexpr uint32_t SORT_SPLIT_FROM = 1u << 16;

// Sorts e[0..count) as sort_entries does from the first byte on. With
// `helper` a large range is split by its first byte, and this thread and a
// second one take the buckets in turn, the largest first, so that one large
// bucket goes on beside the others: the buckets share no entries (nor their
// scratch range), and the window is only read. When no thread can be
// started, this one sorts all.
void sort_slide_entries(const ContextSort& s, uint64_t* e, uint32_t count, bool helper) {
    uint32_t start[257];
    if (!helper || count < SORT_SPLIT_FROM || scatter_by_byte<SORT_WAYS>(e, s.aux, 0, count, 64 - 8, start)) {
        sort_entries(s, e, 0, count, 64 - 8, 0);
        return;
    }
    uint8_t by_size[256];
    for (uint32_t b = 0; b < 256; b++) by_size[b] = static_cast<uint8_t>(b);
    std::sort(by_size, by_size + 256, [&start](uint8_t a, uint8_t b) {
        return start[a + 1] - start[a] > start[b + 1] - start[b];
    });
    std::atomic<uint32_t> taken{0};  // buckets of by_size handed out
    auto sort_buckets = [&] {
        for (uint32_t i; (i = taken.fetch_add(1)) < 256;) {
            const uint32_t b = by_size[i];
            if (start[b + 1] - start[b] > 1) sort_entries(s, e, start[b], start[b + 1], 64 - 16, 0);
        }
    };
    std::thread other;
    try {
        other = std::thread(sort_buckets);
    } catch (const std::system_error&) {
    }
    sort_buckets();
    if (other.joinable()) other.join();
}

// Shortest periods whose repeats the slide recognises before sorting.
constexpr uint32_t SHORT_PERIODS = 8;

// Writes to e, in index order, the entries (at depth 0) of the positions
// 65 .. 65 + nodes - 1 that the slide must sort, and returns how many there
// are. A position whose context equals that of the position q bytes before
// it (q = 1..8, that position being 65 or later) is left out: it would not
// be linked, the older one standing for both. Long runs and short periods
// are mostly such positions, and in a sort they would split off a few at a
// time over every byte of their contexts.
uint32_t gather_slide_positions(const uint8_t* w, uint32_t limit, uint32_t nodes, uint64_t* e) {
    // streak[q - 1]: how many bytes up to x equal the byte q places before
    // them, without a break; x's context equals x - q's when it is `limit`.
    uint32_t streak[SHORT_PERIODS] = {};
    uint32_t count = 0;
    for (uint32_t x = WINDOW_BASE; x < WINDOW_BASE + nodes; x++) {
        bool repeat = false;
        for (uint32_t q = 1; q <= SHORT_PERIODS; q++) {
            // Streaks count from the root on, so they never overstate; the
            // older position must be a node itself, 65 or later.
            streak[q - 1] = w[x] == w[x - q] ? streak[q - 1] + 1 : 0;
            if (streak[q - 1] >= limit && x - q >= WINDOW_BASE) repeat = true;
        }
        if (!repeat) e[count++] = sort_entry(w, x, 0, limit);
    }
    return count;
}

}  // namespace

template <uint8_t mode>
void build_main_tree(MatchModel& m, uint32_t nodes, uint64_t* sorted) {
    constexpr uint32_t limit = MATCH_MAX_LENGTH[mode] + 1;
    uint32_t* const children = m.children;
    const size_t upper = 2 * size_t{WINDOW_BASE + nodes + 1};
    const ContextSort sort{m.window, limit, reinterpret_cast<uint64_t*>(children)};
    const uint32_t gathered = gather_slide_positions(m.window, limit, nodes, sorted);
    sort_slide_entries(sort, sorted, gathered, m.sort_helper);
    std::memset(children, 0, upper * sizeof(uint32_t));
    // The positions of the distinct keys, in key order, packed into the
    // front of the same range: the i-th lands in the first half of entry i
    // or earlier, never in an entry still to be read.
    uint32_t* const keys = reinterpret_cast<uint32_t*>(sorted);
    uint32_t distinct = 0;
    for (uint32_t i = 0; i < gathered; i++) {
        const uint64_t e = sorted[i];
        if ((e & SORT_REPEATED) == 0) keys[distinct++] = static_cast<uint32_t>(e & SORT_POSITION);
    }
    // The build writes each node's entries in key order, all over the
    // arrays: fetch them a few nodes ahead.
    uint32_t next = 0;
    auto take = [&] {
        if (next + BUILD_PREFETCH < distinct) __builtin_prefetch(&children[2 * size_t{keys[next + BUILD_PREFETCH]}], 1);
        return keys[next++];
    };
    BuildState s;
    m.main_tree = MatchTree{0, distinct, 0, false};
    m.main_tree.root = build_balanced(children, take, distinct, 0, s);
    set_link(children, s.pending, true, 0, true);
    raise_depth_limit(m.main_tree);
}

template <uint8_t mode>
void slide(MatchModel& m) {
    constexpr uint32_t limit = MATCH_MAX_LENGTH[mode] + 1;
    const uint32_t size = m.window_size;
    const uint32_t count = size / 2 - 1;  // bytes copied
    const uint32_t nodes = count;         // the root and the copies before r
    uint32_t* const children = m.children;
    std::memset(m.entries, 0, sizeof(uint32_t) * m.entry_slots);
    std::memcpy(m.window + WINDOW_BASE + 1, m.window + size / 2 + WINDOW_BASE, count);

    // The old trees are dead from here on, so the sort runs in the child
    // arrays: its entries past the last node of the rebuilt tree (nodes end
    // below r), its scratch range from the start. Both hold up to `nodes`
    // entries of 8 bytes and end before the arrays do; `upper` is even, so
    // the entries are 8-byte aligned. Everything from `upper` on is cleared
    // after the build.
    const size_t upper = 2 * size_t{WINDOW_BASE + nodes + 1};
    build_main_tree<mode>(m, nodes, reinterpret_cast<uint64_t*>(children + upper));
    std::memset(children + upper, 0, (2 * node_count(m) - upper) * sizeof(uint32_t));

    const uint32_t r = WINDOW_BASE + count;
    m.position = r;
    const Neighbours d = descend<limit>(m.window, children, m.main_tree.root, r);
    m.gaps[0] = MatchGap{d.low, d.high, d.equal == 0};
    m.gaps[1] = MatchGap{};
    m.replaced_node = d.equal == 0 ? r : 0;
    m.replaced_tree = MatchTree{};
    m.guesses[0] = m.guesses[1] = 0;
}

// One of each for the modes, which match_model.cpp calls.
template void build_main_tree<1>(MatchModel&, uint32_t, uint64_t*);
template void build_main_tree<2>(MatchModel&, uint32_t, uint64_t*);
template void build_main_tree<3>(MatchModel&, uint32_t, uint64_t*);
template void build_main_tree<4>(MatchModel&, uint32_t, uint64_t*);
template void build_main_tree<5>(MatchModel&, uint32_t, uint64_t*);
template void slide<1>(MatchModel&);
template void slide<2>(MatchModel&);
template void slide<3>(MatchModel&);
template void slide<4>(MatchModel&);
template void slide<5>(MatchModel&);

}  // namespace match_detail
}  // namespace vozidu
