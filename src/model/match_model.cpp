#include "model/match_model.h"

#include "common/byte_order.h"
#include "model/large_pages.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

namespace vozidu {

namespace {

// Bytes allocated before window[0]: a context load reads the 8 bytes that end
// at an index, and the lowest such index is 65 - 64 (the first context, as
// far back as mode 5 looks), so loads reach back to window[-6].
constexpr size_t LOAD_MARGIN = 8;

size_t node_count(const MatchModel& m) { return size_t{m.window_size} + WINDOW_BASE; }

// Large pages for the window and the tree (see MATCH_LARGE_PAGES_AFTER),
// asked for once a run is long enough to pay for them.
void advise_model_pages(MatchModel& m) {
    advise_large_pages(m.children, 2 * node_count(m) * sizeof(uint32_t));
    advise_large_pages(m.window_block, LOAD_MARGIN + node_count(m));
}

// The 8 context bytes window[x - 7..x] as one little-endian word: window[x] is
// the most significant byte, window[x - 1] the next, and so on. Two such words
// therefore order as their contexts do from the byte at x backwards, and the
// first differing byte is the highest nonzero byte of their XOR.
inline uint64_t context_word(const uint8_t* w, uint32_t x) {
    return load_le64(w + x - 7);
}

// Compares the keys of `p` and `node`, known to agree in their first `known`
// bytes, and returns how many leading bytes agree, at least `limit`
// (= max_match + 1) when all of them do; bytes past `limit` that a word load
// brings in do not count. `greater` tells whether p's key is the greater one
// when they differ within `limit`.
//
// The first word is always the newest eight bytes: its address depends on the
// node alone, so the processor can load it as soon as it follows the
// (predicted) way down, without waiting for the comparison before. Only when
// those eight bytes agree does the known agreement say where to go on.
inline uint32_t agreement(const uint8_t* w, uint32_t p, uint32_t node, uint32_t known,
                          uint32_t limit, bool& greater) {
    uint64_t a = context_word(w, p);
    uint64_t b = context_word(w, node);
    uint32_t k = 0;
    if (a == b && limit > 8) {
        k = known > 8 ? known : 8;
        for (;;) {
            a = context_word(w, p - k);
            b = context_word(w, node - k);
            if (a != b || k + 8 >= limit) break;
            k += 8;
        }
    }
    greater = a > b;
    const uint64_t diff = a ^ b;
    const uint32_t length = diff == 0 ? k + 8 : k + static_cast<uint32_t>(__builtin_clzll(diff)) / 8;
    return length < limit ? length : limit;
}

// ---- Shortcuts into the tree ----
//
// Entry levels of each mode: prefix lengths of the key. A level's table maps
// a hash of the first `length` bytes of a key to a node of P whose key began
// with them when it was stored there (the first such node a search met, or
// the new node when none did). A search for a key starts at the node of the
// longest prefix it finds, which skips the top of the tree. The last level is
// the whole key: its node is the one that holds that key, so a key that
// recurs in full needs no search at all.
struct EntryPlan {
    uint32_t levels;
    uint32_t length[ENTRY_LEVELS_MAX];
};
constexpr EntryPlan ENTRY_PLAN[6] = {
    {0, {}},
    {4, {2, 3, 4, 5}},
    {5, {2, 3, 4, 6, 9}},
    {7, {2, 3, 4, 6, 8, 12, 17}},
    {9, {2, 3, 4, 6, 8, 12, 16, 24, 33}},
    {9, {2, 3, 4, 6, 8, 12, 16, 32, 65}},
};
static_assert(ENTRY_PLAN[1].length[3] == MATCH_MAX_LENGTH[1] + 1 && ENTRY_PLAN[2].length[4] == MATCH_MAX_LENGTH[2] + 1 &&
                  ENTRY_PLAN[3].length[6] == MATCH_MAX_LENGTH[3] + 1 &&
                  ENTRY_PLAN[4].length[8] == MATCH_MAX_LENGTH[4] + 1 &&
                  ENTRY_PLAN[5].length[8] == MATCH_MAX_LENGTH[5] + 1,
              "the last level of each mode is the whole key");

// Hashes of the prefixes, made from the key's words when a search needs its
// slots: most keys are found from the guesses and never look at the tables,
// so they pay nothing for them. Level 0's is pair_hash; a longer prefix is
// folded a word at a time (the newest eight bytes first), each word mixed
// into the running value by an odd factor, and a last word of fewer than
// eight bytes brought down to its low bits first. The hash's top bits pick
// the slot. The hashes change only which slot a prefix takes, never a
// prediction: every slot is checked before use.
constexpr uint64_t HASH_MIX = 0x9E3779B97F4A7C15ull;

// The levels of one mode as the search uses them.
struct LevelTable {
    uint32_t length[ENTRY_LEVELS_MAX + 1];  // past the last level a length that no agreement reaches
};

constexpr LevelTable level_table(uint8_t mode) {
    LevelTable t{};
    const EntryPlan& plan = ENTRY_PLAN[mode];
    for (uint32_t i = 0; i <= ENTRY_LEVELS_MAX; i++) t.length[i] = i < plan.levels ? plan.length[i] : UINT32_MAX;
    return t;
}

constexpr LevelTable LEVELS[6] = {level_table(0), level_table(1), level_table(2),
                                  level_table(3), level_table(4), level_table(5)};

// Level 0's hash: its two bytes as the top 16 bits, mixed by an odd factor,
// which is a one-to-one map of 16 bits. A table of 2^16 slots therefore
// gives every two-byte prefix a slot of its own; a smaller one (the small
// windows of tests) still spreads them.
inline uint64_t pair_hash(const uint8_t* w, uint32_t x) {
    const uint32_t pair = uint32_t{w[x]} << 8 | w[x - 1];
    return uint64_t{(pair * 0x9E37u) & 0xFFFFu} << 48;
}

// Every level's hash of x's key. The levels grow in length, so one pass
// over the words serves them all: `folded` holds the hash of the first
// 8 * words bytes. The words lie within the key's bytes, which a comparison
// reads too. A mode's lengths are constants, so both loops unroll into a
// straight line that loads each word once.
template <uint8_t mode>
inline void prefix_hashes(const uint8_t* w, uint32_t x, uint64_t* hash) {
    constexpr uint32_t levels = ENTRY_PLAN[mode].levels;
    constexpr const LevelTable& level = LEVELS[mode];
    hash[0] = pair_hash(w, x);
    uint64_t folded = 0;
    uint32_t words = 0;
#pragma GCC unroll 16
    for (uint32_t i = 1; i < levels; i++) {
        const uint32_t length = level.length[i];
#pragma GCC unroll 16
        for (; 8 * (words + 1) <= length; words++) folded = (folded ^ context_word(w, x - 8 * words)) * HASH_MIX;
        const uint32_t rest = length - 8 * words;  // 0..7 bytes of the next word
        hash[i] = rest == 0 ? folded : (folded ^ (context_word(w, x - 8 * words) >> (64 - 8 * rest))) * HASH_MIX;
    }
}

// The slot of level i for a key of that hash.
inline uint32_t* entry_slot(const MatchModel& m, uint32_t i, uint64_t hash) {
    return m.entries + m.entry_start[i] + (hash >> (64 - m.entry_bits[i]));
}

// A slot holds a node's index in its low 23 bits and, above them, a tag: 9
// bits of the prefix's hash (bits 32..40, below the 16 or fewer that pick
// the slot). A node is stored under the hash of its own prefix, so a lookup
// whose tag differs from the slot's has another prefix and is turned away
// without reading the node's bytes in the window; only a matching tag costs
// the prefix check. A slide's tables of empty slots (0) match no tag but 0,
// and then hold no node.
constexpr uint32_t ENTRY_TAG_SHIFT = 23;
constexpr uint32_t ENTRY_NODE = (1u << ENTRY_TAG_SHIFT) - 1;
static_assert(MATCH_WINDOW_SIZE[5] + WINDOW_BASE <= ENTRY_NODE, "a slot's node must fit below its tag");
static_assert(ENTRY_HASH_BITS + 1 <= 64 - 41, "the tag's bits must lie below every slot's");

// The tag of a key of that hash, in place above the node.
inline uint32_t entry_tag(uint64_t hash) { return static_cast<uint32_t>(hash >> 9) & ~ENTRY_NODE; }

// Table sizes for a window, as powers of 2. The base is 2^15 slots from
// windows of 512 KiB on, fewer for the small windows of tests, about one
// slot per 16 window bytes; a larger table misses the cache more often than
// it finds more entries. Level 0 has twice the base, which at full size is
// one slot for each two-byte prefix: on data whose prefixes spread (random,
// compressed, much of an executable) half of them would share a slot, and a
// lost slot there means a search from the root: on random data some 20 to
// 25 nodes instead of 6 to 8.
uint32_t entry_bits_for(uint32_t window_size, uint32_t level) {
    uint32_t bits = 0;
    while ((2u << bits) <= window_size) bits++;  // floor(log2(window_size))
    bits = bits > 4 ? bits - 4 : 0;
    bits = bits < 6 ? 6 : bits > ENTRY_HASH_BITS ? ENTRY_HASH_BITS : bits;
    return level == 0 ? bits + 1 : bits;
}

// Whether the keys of a and b agree in their first k bytes: the check of
// every shortcut lookup.
inline bool prefix_equal(const uint8_t* w, uint32_t a, uint32_t b, uint32_t k) {
    uint32_t i = 0;
    for (; i + 8 <= k; i += 8) {
        if (context_word(w, a - i) != context_word(w, b - i)) return false;
    }
    if (i == k) return true;
    // Only the k - i newest bytes of the last word count: the top ones.
    return ((context_word(w, a - i) ^ context_word(w, b - i)) >> (64 - 8 * (k - i))) == 0;
}

// ---- The slide's sort ----
//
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

// ---- Threaded search trees over the child arrays ----
//
// Entry layout (see MatchModel): children[2x] is x's smaller side,
// children[2x + 1] its greater side. The low 23 bits hold an index; with
// THREAD set it is not a child but x's neighbour in key order on that side
// (0 for none), so a node's in-order neighbour is one load away whenever it
// has no child on that side. The smaller entry carries x's depth in bits
// 23..30, the greater one IN_R for the nodes of R. A position that is in no
// tree has both entries 0; every node has a nonzero one (a thread flag at
// least).
constexpr uint32_t INDEX_MASK = (1u << 23) - 1;
constexpr uint32_t THREAD = 1u << 31;
constexpr uint32_t IN_R = 1u << 30;
constexpr uint32_t DEPTH_SHIFT = 23;
static_assert(MATCH_WINDOW_SIZE[5] + WINDOW_BASE <= INDEX_MASK, "indices must fit their field");

inline uint32_t child(const uint32_t* c, uint32_t x, bool greater) {
    const uint32_t e = c[2 * size_t{x} + greater];
    return (e & THREAD) != 0 ? 0 : e & INDEX_MASK;
}
inline uint32_t depth_of(const uint32_t* c, uint32_t x) { return (c[2 * size_t{x}] >> DEPTH_SHIFT) & 0xFF; }
inline bool in_a_tree(const uint32_t* c, uint32_t x) { return (c[2 * size_t{x}] | c[2 * size_t{x} + 1]) != 0; }
inline bool in_r(const uint32_t* c, uint32_t x) { return (c[2 * size_t{x} + 1] & IN_R) != 0; }

// Points x's side `greater` at `target`, a child or (thread) a neighbour,
// keeping x's depth and tree flag.
inline void set_link(uint32_t* c, uint32_t x, bool greater, uint32_t target, bool thread) {
    uint32_t& e = c[2 * size_t{x} + greater];
    e = (e & ~(INDEX_MASK | THREAD)) | target | (thread ? THREAD : 0);
}

// The in-order neighbour of x on side `greater` (0 at the end): the thread,
// or the nearest node of the subtree on that side.
inline uint32_t neighbour(const uint32_t* c, uint32_t x, bool greater) {
    const uint32_t e = c[2 * size_t{x} + greater];
    if ((e & THREAD) != 0) return e & INDEX_MASK;
    uint32_t y = e & INDEX_MASK;
    for (uint32_t next; (next = child(c, y, !greater)) != 0;) y = next;
    return y;
}

// Depth bounds: (4/3)^d for d = 0..MAX_DEPTH_LIMIT + 1. The trees' shapes
// never change a prediction, so rounding here is harmless.
constexpr uint32_t MAX_DEPTH_LIMIT = 60;
struct DepthBounds {
    double size[MAX_DEPTH_LIMIT + 2];
};
constexpr DepthBounds depth_bounds() {
    DepthBounds b{};
    b.size[0] = 1;
    for (uint32_t d = 1; d <= MAX_DEPTH_LIMIT + 1; d++) b.size[d] = b.size[d - 1] * (4.0 / 3.0);
    return b;
}
constexpr DepthBounds DEPTH_BOUNDS = depth_bounds();

// Depth bound of a tree of n nodes: the largest d with (4/3)^d <= n, about
// 2.4 log2(n): 54 for the largest window. A node deeper than this has an
// ancestor with a child holding more than 3/4 of its subtree (else each step
// down would shrink the subtree by a quarter, and d steps would leave less
// than one node). A looser bound than a tighter balance would give: the
// trees get a little deeper, but they are rebuilt far less often on data
// that arrives in key order.
inline void raise_depth_limit(MatchTree& t) {
    while (t.depth_limit < MAX_DEPTH_LIMIT && DEPTH_BOUNDS.size[t.depth_limit + 1] <= double(t.size)) {
        t.depth_limit++;
    }
}

// Builds a balanced tree over `count` nodes that `take()` hands out in key
// order and returns its root: each range's middle node is its root, so no
// node lies deeper than depth + log2(count). `prev` is the in-order node
// before the first one (0 for none); the last node's greater thread is left
// for the caller in `pending`. The node that take() returns may still be
// linked in an old tree: its smaller side is written as soon as it is
// taken, its greater side only after every node after it in its range.
struct BuildState {
    uint32_t prev = 0;     // the node taken last
    uint32_t pending = 0;  // a node whose greater thread waits for the next node
};

template <typename Take>
uint32_t build_balanced(uint32_t* c, Take& take, uint32_t count, uint32_t depth, BuildState& s) {
    if (count == 0) return 0;
    const uint32_t left_count = (count - 1) / 2;
    const uint32_t left = build_balanced(c, take, left_count, depth + 1, s);
    const uint32_t x = take();
    if (s.pending != 0) {
        set_link(c, s.pending, true, x, true);
        s.pending = 0;
    }
    c[2 * size_t{x}] = (left != 0 ? left : THREAD | s.prev) | (depth << DEPTH_SHIFT);
    s.prev = x;
    const uint32_t right = build_balanced(c, take, count - 1 - left_count, depth + 1, s);
    if (right != 0) {
        set_link(c, x, true, right, false);
    } else {
        s.pending = x;
    }
    return x;
}

// The number of nodes in the subtree of x (0 for none), counted up to
// `cap`: the result is the size when that is below cap, else cap.
uint32_t subtree_size(const uint32_t* c, uint32_t x, uint32_t cap) {
    if (x == 0 || cap == 0) return 0;
    const uint32_t smaller = subtree_size(c, child(c, x, false), cap - 1);
    if (smaller + 1 >= cap) return cap;
    return 1 + smaller + subtree_size(c, child(c, x, true), cap - 1 - smaller);
}

// Rebuilds the subtree of `top` (`count` nodes, hanging from `parent` on
// side `side`, or the tree's root when parent is 0) into a balanced one over
// the same nodes. The key order does not change, so the threads from
// outside, which can only point at the subtree's first and last nodes, stay
// right.
void rebuild_subtree(uint32_t* c, MatchTree& t, uint32_t top, uint32_t count, uint32_t parent, bool side) {
    uint32_t first = top;
    for (uint32_t next; (next = child(c, first, false)) != 0;) first = next;
    uint32_t last = top;
    for (uint32_t next; (next = child(c, last, true)) != 0;) last = next;
    const uint32_t after = c[2 * size_t{last} + 1] & INDEX_MASK;  // a thread
    BuildState s;
    s.prev = c[2 * size_t{first}] & INDEX_MASK;  // a thread
    // Hands out the old subtree in order; each node's successor is found
    // before the node's own entries are rewritten.
    uint32_t cur = first;
    auto take = [&] {
        const uint32_t x = cur;
        cur = neighbour(c, x, true);
        return x;
    };
    const uint32_t root = build_balanced(c, take, count, depth_of(c, top), s);
    if (s.pending != 0) set_link(c, s.pending, true, after, true);
    if (parent != 0) {
        set_link(c, parent, side, root, false);
    } else {
        t.root = root;
    }
}

// After z was linked deeper than the depth bound: walks down to z again and
// rebuilds a lopsided subtree, one whose child on z's side holds more than
// 3/4 of it (the bound says z has such an ancestor): going up from z, the
// first one and the ones right above it that are lopsided too, the highest
// of them. Taking the highest flattens at once the long runs of lopsided
// nodes that keys arriving in key order grow, where rebuilding only the
// lowest would rebuild again a few insertions later. Costs the size of that
// subtree, which had to receive a good part of its nodes since it was last
// balanced, so O(log S) per insertion on average.
void restore_depth(const uint8_t* w, uint32_t* c, MatchTree& t, uint32_t z, uint32_t limit) {
    uint32_t path[MAX_DEPTH_LIMIT + 2];
    bool sides[MAX_DEPTH_LIMIT + 2];
    uint32_t k = 0;
    uint32_t low_length = 0, high_length = 0;  // as in descend
    for (uint32_t node = t.root; node != z && k < MAX_DEPTH_LIMIT + 2; k++) {
        bool greater;
        const uint32_t length =
            agreement(w, z, node, low_length < high_length ? low_length : high_length, limit, greater);
        (greater ? low_length : high_length) = length;
        path[k] = node;
        sides[k] = greater;
        node = child(c, node, greater);
    }
    uint32_t size = 1;
    uint32_t found = k;  // the scapegoat's place on the path, k for none yet
    uint32_t found_size = 0;
    for (uint32_t i = k; i-- > 0;) {
        // Above a lopsided ancestor only whether this one is lopsided too
        // matters: 4 size > 3 (size + 1 + other) needs other < size / 3, so
        // the count can stop there. Below, the sizes must be exact.
        const uint32_t cap = found != k ? size / 3 + 1 : UINT32_MAX;
        const uint32_t other = subtree_size(c, child(c, path[i], !sides[i]), cap);
        const uint32_t total = size + 1 + other;
        const bool lopsided = other < cap && 4 * uint64_t{size} > 3 * uint64_t{total};
        if (lopsided) {
            found = i;
            found_size = total;
        } else if (found != k) {
            break;
        }
        size = total;
    }
    if (found != k) {
        rebuild_subtree(c, t, path[found], found_size, found > 0 ? path[found - 1] : 0,
                        found > 0 && sides[found - 1]);
    }
}

// Links z into tree t between its neighbours `low` and `high` there (0 for
// none; not both, t is not empty). Neighbours in key order are parent and
// descendant, so exactly one of them has no child on the side facing the
// other: z becomes that child, a leaf with threads to both.
void insert_between(const uint8_t* w, uint32_t* c, MatchTree& t, uint32_t low, uint32_t high, uint32_t z,
                    uint32_t limit) {
    const bool below_low = low != 0 && (c[2 * size_t{low} + 1] & THREAD) != 0;
    const uint32_t parent = below_low ? low : high;
    const uint32_t depth = depth_of(c, parent) + 1;
    c[2 * size_t{z}] = THREAD | low | (depth << DEPTH_SHIFT);
    c[2 * size_t{z} + 1] = THREAD | high | (t.in_r ? IN_R : 0);
    set_link(c, parent, below_low, z, false);
    t.size++;
    raise_depth_limit(t);
    if (depth > t.depth_limit) restore_depth(w, c, t, z, limit);
}

// Where a search ended: the nearest smaller and greater keys in the tree
// and how far they agree with the searched key, or the node whose key
// equals it.
struct Neighbours {
    uint32_t low = 0, high = 0;  // 0 when there is none on that side
    uint32_t low_length = 0, high_length = 0;
    uint32_t equal = 0;  // the node holding p's key, or 0
};

// What a search learns for the shortcut tables: for each level from the one
// it started below, the first node it met whose key agrees with the searched
// one in that level's length.
struct EntryTrail {
    const uint32_t* length;  // the mode's LevelTable lengths
    uint32_t next_level;     // the levels before this have their node
    uint32_t node[ENTRY_LEVELS_MAX];
    uint32_t tag[ENTRY_LEVELS_MAX];  // each level's entry_tag for the searched key
};

// Searches the subtree of `start` for p's key, comparing limit = M + 1
// bytes. A search tree's path passes both neighbours of the key, so from the
// root `low` and `high` end as its neighbours in the tree; from another node
// they are its neighbours in that subtree (see settle_from_entry).
//
// Every node below the nearest smaller key met so far (agreeing in
// low_length bytes) and the nearest greater one (high_length) lies between
// the two, so it agrees with p's key in at least the smaller of the two
// lengths: a comparison that gets past the first word goes on from there.
template <uint32_t limit>
Neighbours descend(const uint8_t* w, const uint32_t* children, uint32_t start, uint32_t p,
                   EntryTrail* trail = nullptr) {
    Neighbours d;
    uint32_t node = start;
    while (node != 0) {
        const uint32_t* pair = &children[2 * size_t{node}];
        const uint32_t a = (pair[0] & THREAD) != 0 ? 0 : pair[0] & INDEX_MASK;
        const uint32_t b = (pair[1] & THREAD) != 0 ? 0 : pair[1] & INDEX_MASK;
        // The descent mostly waits on memory: start fetching what either
        // child will need while this node is compared.
        __builtin_prefetch(&children[2 * size_t{a}]);
        __builtin_prefetch(&children[2 * size_t{b}]);
        __builtin_prefetch(w + a - 7);
        __builtin_prefetch(w + b - 7);
        const uint32_t known = d.low_length < d.high_length ? d.low_length : d.high_length;
        bool greater;
        const uint32_t length = agreement(w, p, node, known, limit, greater);
        if (trail != nullptr) {
            // A sentinel length past the last level stops this.
            while (length >= trail->length[trail->next_level]) trail->node[trail->next_level++] = node;
        }
        if (length >= limit) {
            d.equal = node;
            return d;
        }
        if (greater) {
            d.low = node;
            d.low_length = length;
        } else {
            d.high = node;
            d.high_length = length;
        }
        node = greater ? b : a;
    }
    return d;
}

// After a search from a node other than the root: the subtree need not hold
// both of p's neighbours. The search ended at a node whose side towards p's
// key is a thread to that node's neighbour in the whole tree; when the
// search turned both ways, that neighbour is the other node found, and the
// two are p's neighbours. Otherwise the thread leads out of the subtree: its
// target is p's other neighbour if p's key lies before it (or it is 0, the
// end of the tree), and the result is not usable when not (returns false).
template <uint32_t limit>
bool settle_from_entry(const uint8_t* w, const uint32_t* c, uint32_t p, Neighbours& d) {
    if (d.equal != 0 || (d.low != 0 && d.high != 0)) return true;
    const bool towards_greater = d.high == 0;  // the side the search kept taking
    const uint32_t last = towards_greater ? d.low : d.high;
    const uint32_t other = c[2 * size_t{last} + towards_greater] & INDEX_MASK;  // a thread
    if (other == 0) return true;
    bool greater;
    const uint32_t length = agreement(w, p, other, 0, limit, greater);
    if (length >= limit) {
        d.equal = other;
        return true;
    }
    if (greater == towards_greater) return false;  // p's key lies beyond it too
    if (towards_greater) {
        d.high = other, d.high_length = length;
    } else {
        d.low = other, d.low_length = length;
    }
    return true;
}

// A guessed neighbour of p's key in P and how it compares with that key.
struct Guess {
    uint32_t node = 0;  // 0 when the guess is no node of P
    uint32_t length = 0;
    bool below = false;  // the node's key is smaller than p's
};

template <uint32_t limit>
inline Guess weigh_guess(const uint8_t* w, const uint32_t* c, uint32_t guess, uint32_t replaced, uint32_t p) {
    Guess g;
    if (guess == 0 || guess == replaced || !in_a_tree(c, guess) || in_r(c, guess)) return g;
    g.node = guess;
    g.length = agreement(w, p, guess, 0, limit, g.below);
    return g;
}

// Neighbours of p's key from the guess g, which lies on its `below` side,
// and g's own neighbour towards p's key when g's thread points at it: they
// are p's neighbours when p's key lies between them. (Walking down to the
// neighbour when g has a child there measured slower than a search: each
// step is a cache miss.)
template <uint32_t limit>
bool neighbours_beside(const uint8_t* w, const uint32_t* c, const Guess& g, uint32_t p, Neighbours& d) {
    const uint32_t e = c[2 * size_t{g.node} + g.below];
    if ((e & THREAD) == 0) return false;
    const uint32_t other = e & INDEX_MASK;
    uint32_t other_length = 0;
    if (other != 0) {
        bool other_below;
        other_length = agreement(w, p, other, 0, limit, other_below);
        if (other_length >= limit) {
            d.equal = other;
            return true;
        }
        if (other_below == g.below) return false;  // p's key lies beyond the other one too
    }
    if (g.below) {
        d.low = g.node, d.low_length = g.length, d.high = other, d.high_length = other_length;
    } else {
        d.high = g.node, d.high_length = g.length, d.low = other, d.low_length = other_length;
    }
    return true;
}

// Tries to find the neighbours of p's key in P from the two guesses without
// a search. Successive keys are related (p's key is the new byte followed by
// the key before it), so the positions right after the last key's
// neighbours are often the new key's neighbours: both of them, which their
// threads confirm at once, or one, whose neighbour in key order is then the
// other. Returns false, leaving `d` unusable, when neither guess works out.
template <uint32_t limit>
bool neighbours_from_guesses(const uint8_t* w, const uint32_t* c, const uint32_t* guesses,
                             uint32_t replaced, uint32_t p, Neighbours& d) {
    const Guess g[2] = {weigh_guess<limit>(w, c, guesses[0], replaced, p),
                        weigh_guess<limit>(w, c, guesses[1], replaced, p)};
    for (const Guess& one : g) {
        if (one.node != 0 && one.length >= limit) {
            d.equal = one.node;
            return true;
        }
    }
    // Most often the two are the neighbours: on either side of p's key, and
    // one's thread points at the other.
    if (g[0].node != 0 && g[1].node != 0 && g[0].below != g[1].below) {
        const Guess& low = g[0].below ? g[0] : g[1];
        const Guess& high = g[0].below ? g[1] : g[0];
        if (c[2 * size_t{low.node} + 1] == (THREAD | high.node) ||
            (c[2 * size_t{high.node}] & (THREAD | INDEX_MASK)) == (THREAD | low.node)) {
            d.low = low.node, d.low_length = low.length, d.high = high.node, d.high_length = high.length;
            return true;
        }
    }
    for (const Guess& one : g) {
        if (one.node != 0 && neighbours_beside<limit>(w, c, one, p, d)) return true;
    }
    return false;
}

// ---- The prediction rule ----

// The better of a key's two neighbours: the one agreeing in more bytes, on
// a tie the newer index (a missing one agrees in 0 bytes and has index 0).
inline void better_neighbour(const Neighbours& d, uint32_t& best, uint32_t& best_length) {
    if (d.low_length > d.high_length || (d.low_length == d.high_length && d.low > d.high)) {
        best = d.low;
        best_length = d.low_length;
    } else {
        best = d.high;
        best_length = d.high_length;
    }
}

inline void predict_from(MatchModel& m, uint32_t node, uint32_t length) {
    m.best_length = length;
    m.predicted_byte = length != 0 ? m.window[node + 1] : 0;
}

inline bool in_gap(const MatchGap& g, const Neighbours& d) {
    return g.used && g.low == d.low && g.high == d.high;
}

// A key held by `node`: predicts from it and guesses the next key's
// neighbours from it.
inline void predict_held(MatchModel& m, uint32_t node) {
    predict_from(m, node, m.max_match + 1);
    m.guesses[0] = node + 1;
    m.guesses[1] = 0;
}

// Searches P for p's key when the guesses failed: from the node of the
// longest prefix the shortcut tables hold (checked), else from the root.
// Tells the tables what the search met; `slot` keeps the slots for the
// levels it did not learn (from `trail.next_level` on) to take p if p joins P.
template <uint8_t mode>
Neighbours search_main_tree(MatchModel& m, uint32_t p, uint32_t** slot, EntryTrail& trail) {
    constexpr uint32_t limit = MATCH_MAX_LENGTH[mode] + 1;
    constexpr uint32_t levels = ENTRY_PLAN[mode].levels;
    constexpr const LevelTable& level = LEVELS[mode];
    const uint8_t* w = m.window;
    const uint32_t* c = m.children;
    // Look the prefixes up at every level at once (the loads do not depend on
    // each other), then start at the longest one that checks out. Only nodes
    // of P are ever stored; the flag test keeps even a stray R node out.
    uint32_t found[ENTRY_LEVELS_MAX];
    uint64_t hash[ENTRY_LEVELS_MAX];
    prefix_hashes<mode>(w, p, hash);
    for (uint32_t i = 0; i < levels; i++) {
        slot[i] = entry_slot(m, i, hash[i]);
        trail.tag[i] = entry_tag(hash[i]);
        // With equal tags the XOR leaves the node alone, else a value above
        // every node.
        const uint32_t entry = *slot[i] ^ trail.tag[i];
        found[i] = entry <= ENTRY_NODE ? entry : 0;
        if (found[i] != 0) __builtin_prefetch(w + found[i] - 7);
    }
    uint32_t first_unknown = 0;
    uint32_t start = m.main_tree.root;
    for (uint32_t i = levels; i-- > 0;) {
        if (found[i] != 0 && prefix_equal(w, p, found[i], level.length[i])) {
            if (in_r(c, found[i])) break;
            start = found[i];
            first_unknown = i + 1;
            break;
        }
    }
    trail.length = level.length;
    trail.next_level = first_unknown;
    Neighbours d;
    if (first_unknown == levels) {  // the whole key: its holder
        d.equal = start;
    } else {
        d = descend<limit>(w, c, start, p, &trail);
        if (start != m.main_tree.root && !settle_from_entry<limit>(w, c, p, d)) {
            first_unknown = 0;
            trail.next_level = 0;
            d = descend<limit>(w, c, m.main_tree.root, p, &trail);
        }
    }
    // The sentinel length stops next_level at `levels`; saying so lets the
    // compiler see that every slot written was looked up.
    if (trail.next_level > levels) __builtin_unreachable();
    for (uint32_t i = first_unknown; i < trail.next_level; i++) *slot[i] = trail.node[i] | trail.tag[i];
    return d;
}

// Adds p's key and predicts the next byte, between slides (see the rules in
// match_model.h). Specialised per mode, so the compared length is a constant.
template <uint8_t mode>
void add_key(MatchModel& m, uint32_t p) {
    constexpr uint32_t limit = MATCH_MAX_LENGTH[mode] + 1;
    constexpr uint32_t levels = ENTRY_PLAN[mode].levels;
    const uint8_t* w = m.window;
    uint32_t* const c = m.children;

    // Most keys are found from the guesses, the others by a search.
    Neighbours d;
    uint32_t* slot[ENTRY_LEVELS_MAX];
    EntryTrail trail;
    trail.next_level = levels;  // no slots to fill unless a search runs
    if (!neighbours_from_guesses<limit>(w, c, m.guesses, m.replaced_node, p, d)) {
        d = search_main_tree<mode>(m, p, slot, trail);
    }
    if (d.equal != 0) {
        predict_held(m, d.equal);
        return;
    }
    m.guesses[0] = d.low != 0 ? d.low + 1 : 0;
    m.guesses[1] = d.high != 0 ? d.high + 1 : 0;
    uint32_t a, a_length;
    better_neighbour(d, a, a_length);
    if (m.replaced_node == 0 || !(in_gap(m.gaps[0], d) || in_gap(m.gaps[1], d))) {
        predict_from(m, a, a_length);
        insert_between(w, c, m.main_tree, d.low, d.high, p, limit);
        // A prefix that no node on the way had is p's own.
        for (uint32_t i = trail.next_level; i < levels; i++) *slot[i] = p | trail.tag[i];
        return;
    }
    // Inside a gap that leads into R: its neighbours there compete with the
    // gap's bounds, and win a tie.
    const Neighbours r = descend<limit>(w, c, m.replaced_tree.root, p);
    if (r.equal != 0) {
        predict_held(m, r.equal);
        return;
    }
    uint32_t b, b_length;
    better_neighbour(r, b, b_length);
    if (b_length != 0 && b_length >= a_length) {
        predict_from(m, b, b_length);
    } else {
        predict_from(m, a, a_length);
    }
    insert_between(w, c, m.replaced_tree, r.low, r.high, p, limit);
}

// The byte that slides, stored at the replaced index r = m.position: its key
// is searched in P, never added to it, and r starts R. See the rules in
// match_model.h.
template <uint8_t mode>
void add_replaced_key(MatchModel& m, uint32_t r) {
    constexpr uint32_t limit = MATCH_MAX_LENGTH[mode] + 1;
    const Neighbours d = descend<limit>(m.window, m.children, m.main_tree.root, r);
    m.gaps[1] = MatchGap{};
    if (d.equal != 0) {
        predict_from(m, d.equal, limit);
    } else if (in_gap(m.gaps[0], d)) {
        predict_from(m, r, limit);  // the search meets r itself, under its old key
    } else {
        uint32_t a, a_length;
        better_neighbour(d, a, a_length);
        predict_from(m, a, a_length);
        m.gaps[1] = MatchGap{d.low, d.high, true};
    }
    m.children[2 * size_t{r}] = THREAD;
    m.children[2 * size_t{r} + 1] = THREAD | IN_R;
    m.replaced_tree = MatchTree{r, 1, 0, true};
    m.guesses[0] = m.guesses[1] = 0;
}

// Makes P the set of the distinct keys of the positions 65 .. 65 + nodes - 1,
// each held by its oldest position, as a balanced tree: what the model holds
// between slides follows from those keys alone. The window must hold the
// positions' bytes. The sort's scratch range is the child arrays' start, up
// to `upper` = 2 (66 + nodes) entries, which covers the positions' own child
// entries and is cleared for the tree once the sort is done; whatever the
// entries there held is lost. `sorted` has room for `nodes` 8-byte entries and
// lies past `upper` (or apart from the arrays): the build writes the nodes'
// entries while it reads the packed positions from there, and the caller
// clears or frees it afterwards. Specialised per mode: the gathering loop
// wants the compared length as a constant.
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

// Rebuilds P over the newer half of the window when it is full: the bytes at
// S/2 + 65 .. S + 63 move to 66 .. S/2 + 64. The byte at the last index is not
// copied, and the new byte will overwrite the copy written last, at the
// replaced index r = S/2 + 64.
//
// P holds the distinct keys of the root and the copies before r, each by its
// oldest position, so the slide sorts those keys and builds a balanced tree
// over them in one pass. Then r's old key opens the first gap into R, unless P
// holds it already.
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

// Puts a configured model whose child arrays and key tables are all zero
// where a run starts: the first context alone, a leaf at depth 0 with no
// neighbours, and nothing predicted.
void start_run(MatchModel& m) {
    m.children[2 * WINDOW_BASE] = THREAD;
    m.children[2 * WINDOW_BASE + 1] = THREAD;
    m.main_tree = MatchTree{WINDOW_BASE, 1, 0, false};
    m.replaced_tree = MatchTree{};
    m.replaced_node = 0;
    m.gaps[0] = m.gaps[1] = MatchGap{};
    m.guesses[0] = m.guesses[1] = 0;
    m.position = WINDOW_BASE;
    m.predicted_byte = 0;
    m.best_length = 0;
}

}  // namespace

bool match_configure(MatchModel& m, uint8_t match_mode, uint32_t window_size) {
    match_free(m);
    m.position = WINDOW_BASE;
    m.predicted_byte = 0;
    m.best_length = 0;
    m.main_tree = MatchTree{};
    m.replaced_tree = MatchTree{};
    m.replaced_node = 0;
    m.gaps[0] = m.gaps[1] = MatchGap{};
    m.guesses[0] = m.guesses[1] = 0;
    m.mode = 0;
    m.window_size = 0;
    m.max_match = 0;
    if (match_mode > 5) return false;
    if (match_mode == 0) return true;
    if (window_size == 0) window_size = MATCH_WINDOW_SIZE[match_mode];
    if (window_size % 2 != 0 || window_size < MATCH_MIN_WINDOW || window_size > MATCH_WINDOW_SIZE[5]) {
        return false;
    }
    m.window_size = window_size;
    m.max_match = MATCH_MAX_LENGTH[match_mode];
    // Zeroed memory from the system costs nothing until it is touched. Only
    // the fixed prefix needs its values: every later index is written with an
    // input byte before it is first read. The margin stays zero.
    m.window_block = static_cast<uint8_t*>(std::calloc(LOAD_MARGIN + node_count(m), 1));
    m.children = static_cast<uint32_t*>(std::calloc(2 * node_count(m), sizeof(uint32_t)));
    m.entry_slots = 0;
    for (uint32_t i = 0; i < ENTRY_PLAN[match_mode].levels; i++) {
        m.entry_bits[i] = entry_bits_for(window_size, i);
        m.entry_start[i] = m.entry_slots;
        m.entry_slots += 1u << m.entry_bits[i];
    }
    m.entries = static_cast<uint32_t*>(std::calloc(m.entry_slots, sizeof(uint32_t)));
    if (m.window_block == nullptr || m.children == nullptr || m.entries == nullptr) {
        match_free(m);
        m.window_size = 0;
        m.max_match = 0;
        return false;
    }
    m.mode = match_mode;
    m.window = m.window_block + LOAD_MARGIN;
    for (uint32_t i = 0; i <= WINDOW_BASE; i++) m.window[i] = static_cast<uint8_t>(i);
    start_run(m);
    return true;
}
void match_prime_for_slide(MatchModel& m, const uint8_t* recent) {
    // A model that starts at a slide stands where a run has long passed the
    // point where large pages pay; a new one has not touched its arrays yet,
    // so the slide's clearing takes them on large pages at once.
    advise_model_pages(m);
    const uint32_t half = m.window_size / 2;
    std::memcpy(m.window + half + WINDOW_BASE, recent, half);
    m.position = m.window_size + WINDOW_BASE - 1;
}

void match_free(MatchModel& m) {
    std::free(m.window_block);
    std::free(m.children);
    std::free(m.entries);
    m.entries = nullptr;
    m.window_block = nullptr;
    m.window = nullptr;
    m.children = nullptr;
}

namespace {

template <uint8_t mode>
void match_update_for(MatchModel& m, uint8_t byte) {
    if (m.position + 1 == m.window_size + WINDOW_BASE) {
        slide<mode>(m);
        const uint32_t r = m.position;
        m.window[r] = byte;
        if (m.replaced_node != 0) {
            add_replaced_key<mode>(m, r);
        } else {
            add_key<mode>(m, r);
        }
        return;
    }
    const uint32_t p = ++m.position;
    if (p == WINDOW_BASE + MATCH_LARGE_PAGES_AFTER) advise_model_pages(m);
    m.window[p] = byte;
    add_key<mode>(m, p);
}

template <uint8_t mode>
void match_update_run_for(MatchModel& m, const uint8_t* in, size_t size, uint8_t* predictions) {
    for (size_t i = 0; i < size; i++) {
        match_update_for<mode>(m, in[i]);
        predictions[i] = m.predicted_byte;
    }
}

}  // namespace

void match_update(MatchModel& m, uint8_t byte) {
    switch (m.mode) {
        case 1: match_update_for<1>(m, byte); break;
        case 2: match_update_for<2>(m, byte); break;
        case 3: match_update_for<3>(m, byte); break;
        case 4: match_update_for<4>(m, byte); break;
        default: match_update_for<5>(m, byte); break;
    }
}

void match_update_run(MatchModel& m, const uint8_t* in, size_t size, uint8_t* predictions) {
    switch (m.mode) {
        case 1: match_update_run_for<1>(m, in, size, predictions); break;
        case 2: match_update_run_for<2>(m, in, size, predictions); break;
        case 3: match_update_run_for<3>(m, in, size, predictions); break;
        case 4: match_update_run_for<4>(m, in, size, predictions); break;
        default: match_update_run_for<5>(m, in, size, predictions); break;
    }
}

bool match_prime_at(MatchModel& m, const uint8_t* in, uint32_t count) {
    const uint32_t nodes = count;  // the root and every primed byte but the last
    // A fresh model's arrays are still zero, and untouched: they cost no
    // memory until the run reaches them.
    const bool fresh = m.position == WINDOW_BASE;
    if (count > MATCH_LARGE_PAGES_AFTER) advise_model_pages(m);
    if (!fresh) {
        std::memset(m.children, 0, 2 * node_count(m) * sizeof(uint32_t));
        std::memset(m.entries, 0, sizeof(uint32_t) * m.entry_slots);
    }
    start_run(m);
    if (count == 0) return true;
    std::memcpy(m.window + WINDOW_BASE + 1, in, count - 1);
    if (nodes > 1) {
        // The sort's scratch range is the nodes' own child entries, which
        // only the build writes, after the sort; its entries lie above them
        // when they fit there (up to half the window), else apart.
        uint32_t* const upper = m.children + 2 * size_t{WINDOW_BASE + nodes + 1};
        uint64_t* sorted = reinterpret_cast<uint64_t*>(upper);
        uint64_t* apart = nullptr;
        if (count > match_prime_in_place(m.window_size)) {  // 4 nodes + 132 > 2 (S + 65)
            apart = static_cast<uint64_t*>(std::malloc(size_t{nodes} * sizeof(uint64_t)));
            if (apart == nullptr) {
                m.position = WINDOW_BASE + 1;  // not a fresh model: the next priming clears it
                return false;
            }
            sorted = apart;
        }
        switch (m.mode) {
            case 1: build_main_tree<1>(m, nodes, sorted); break;
            case 2: build_main_tree<2>(m, nodes, sorted); break;
            case 3: build_main_tree<3>(m, nodes, sorted); break;
            case 4: build_main_tree<4>(m, nodes, sorted); break;
            default: build_main_tree<5>(m, nodes, sorted); break;
        }
        if (apart != nullptr) {
            std::free(apart);
        } else {
            std::memset(upper, 0, 2 * size_t{nodes} * sizeof(uint32_t));
        }
    }
    // The last primed byte goes through the model as in a run, which leaves
    // its prediction and the hints the next byte starts from.
    m.position = WINDOW_BASE + count - 1;
    match_update(m, in[count - 1]);
    return true;
}

}  // namespace vozidu
