#include "model/match_model.h"

#include "model/large_pages.h"

#include <cstdlib>
#include <cstring>

namespace vozidu {

namespace {

// Bytes allocated before window[0]: a context load reads the 8 bytes that end
// at an index, and the lowest such index is 65 - 64 (the root, as far back as
// mode 5 looks), so loads reach back to window[-6].
constexpr size_t LOAD_MARGIN = 8;

size_t node_count(const MatchModel& m) { return size_t{m.window_size} + WINDOW_BASE; }

// The 8 context bytes window[x - 7..x] as one little-endian word: window[x] is
// the most significant byte, window[x - 1] the next, and so on. Two such words
// therefore order as their contexts do from the byte at x backwards, and the
// first differing byte is the highest nonzero byte of their XOR.
inline uint64_t context_word(const uint8_t* w, uint32_t x) {
    uint64_t v;
    std::memcpy(&v, w + x - 7, sizeof v);
    return v;
}

// Compares the contexts of `p` and `node`, known to agree in their first
// `known` bytes, and returns how many leading bytes agree, at least `limit`
// (= max_match + 1) when all of them do; bytes past `limit` that a word load
// brings in do not count. `greater` tells whether p's context is the greater
// one when they differ within `limit`.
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
    return diff == 0 ? k + 8 : k + static_cast<uint32_t>(__builtin_clzll(diff)) / 8;
}

// Prefix lengths of the entry levels of each mode. Level 0 is always the two
// newest bytes; the last level is the whole compared context, whose entry is
// the one node that agrees in full, so a context that recurs in full needs
// no descent at all.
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

// Hashes of the shortcut prefixes, rolled from one position to the next.
// Level i's hash of x's context is the sum over its k bytes, newest first,
// of window[x - j] * HASH_SPREAD * HASH_ROLL^j, mod 2^64; its top bits pick
// the slot. Spreading each byte first lets even the newest one reach the
// top bits. The hashes change only which slot a prefix takes, never a
// prediction: every slot is checked before use.
constexpr uint64_t HASH_SPREAD = 0x9E3779B97F4A7C15ull;
constexpr uint64_t HASH_ROLL = 0xC2B2AE3D27D4EB4Full;

// HASH_SPREAD * HASH_ROLL^k: the weight of a byte k places back, which has
// just left a prefix of k bytes.
constexpr uint64_t hash_drop_weight(uint32_t k) {
    uint64_t v = HASH_SPREAD;
    for (uint32_t i = 0; i < k; i++) v *= HASH_ROLL;
    return v;
}

// The levels of one mode as the descent uses them.
struct LevelTable {
    uint32_t length[ENTRY_LEVELS_MAX + 1];  // past the last level a length that no agreement reaches
    uint64_t drop[ENTRY_LEVELS_MAX];        // hash_drop_weight of each length
};

constexpr LevelTable level_table(uint8_t mode) {
    LevelTable t{};
    const EntryPlan& plan = ENTRY_PLAN[mode];
    for (uint32_t i = 0; i <= ENTRY_LEVELS_MAX; i++) t.length[i] = i < plan.levels ? plan.length[i] : UINT32_MAX;
    for (uint32_t i = 0; i < plan.levels; i++) t.drop[i] = hash_drop_weight(plan.length[i]);
    return t;
}

constexpr LevelTable LEVELS[6] = {level_table(0), level_table(1), level_table(2),
                                  level_table(3), level_table(4), level_table(5)};

// Level 0 needs no hash (see entry_slots); the others' hashes of x's context,
// from the window.
void compute_entry_hashes(const MatchModel& m, uint32_t x, uint64_t* hash) {
    for (uint32_t i = 1; i < ENTRY_PLAN[m.mode].levels; i++) {
        uint64_t h = 0;
        for (uint32_t j = LEVELS[m.mode].length[i]; j-- > 0;) h = h * HASH_ROLL + m.window[x - j] * HASH_SPREAD;
        hash[i] = h;
    }
}

// From the hashes of x - 1's context to those of x's: every byte moves one
// place back, the byte k places back leaves and window[x] comes in.
template <uint8_t mode>
inline void roll_entry_hashes(const MatchModel& m, uint32_t x, uint64_t* hash) {
    const uint8_t* w = m.window;
    const uint64_t incoming = w[x] * HASH_SPREAD;
    for (uint32_t i = 1; i < ENTRY_PLAN[mode].levels; i++) {
        hash[i] = hash[i] * HASH_ROLL - w[x - LEVELS[mode].length[i]] * LEVELS[mode].drop[i] + incoming;
    }
}

// Orders the contexts of a and b, known to agree in their first `from`
// bytes, over their first `limit` bytes: negative, 0 or positive.
inline int compare_from(const uint8_t* w, uint32_t a, uint32_t b, uint32_t from, uint32_t limit) {
    for (uint32_t k = from; k < limit; k += 8) {
        const uint64_t x = context_word(w, a - k);
        const uint64_t y = context_word(w, b - k);
        if (x == y) continue;
        // The first differing byte is the highest one of the XOR.
        if (k + static_cast<uint32_t>(__builtin_clzll(x ^ y)) / 8 >= limit) return 0;
        return x < y ? -1 : 1;
    }
    return 0;
}

// Whether the contexts of a and b agree in their first k bytes: the check of
// every shortcut lookup. compare_from would answer it too, but on this path
// a plain equality of the masked words measured a few per cent faster.
inline bool prefix_equal(const uint8_t* w, uint32_t a, uint32_t b, uint32_t k) {
    uint32_t i = 0;
    for (; i + 8 <= k; i += 8) {
        if (context_word(w, a - i) != context_word(w, b - i)) return false;
    }
    if (i == k) return true;
    // Only the k - i newest bytes of the last word count: the top ones.
    return ((context_word(w, a - i) ^ context_word(w, b - i)) >> (64 - 8 * (k - i))) == 0;
}

// The slots of x's prefixes, one per level, into slot[]. Level i's table
// starts at entries + (i << entry_max_bits); the top entry_hash_bits of a
// prefix's hash pick its slot there.
template <uint8_t mode>
inline void entry_slots(const MatchModel& m, uint32_t x, uint32_t** slot) {
    // The pairs of one first byte lie side by side, where the cache keeps
    // them together; a table of fewer than 16 bits folds the high bits onto
    // the low ones.
    const uint32_t bits = m.entry_hash_bits;
    const uint32_t pair = static_cast<uint32_t>(context_word(m.window, x) >> 48);
    slot[0] = m.entries + ((pair ^ (pair >> bits)) & ((1u << bits) - 1));
    const size_t stride = size_t{1} << m.entry_max_bits;
    uint32_t* table = m.entries;
    for (uint32_t i = 1; i < ENTRY_PLAN[mode].levels; i++) {
        table += stride;
        slot[i] = table + (m.entry_hash[i] >> (64 - bits));
    }
}

void clear_entries(MatchModel& m) {
    for (uint32_t i = 0; i < ENTRY_PLAN[m.mode].levels; i++) {
        std::memset(m.entries + (size_t{i} << m.entry_max_bits), 0, sizeof(uint32_t) << m.entry_hash_bits);
    }
}

// The tables grow once the window holds four times as many bytes as a
// table has slots, until they reach their full size.
void set_entry_size(MatchModel& m, uint32_t bits) {
    m.entry_hash_bits = bits;
    m.entry_grow_at = bits < m.entry_max_bits ? WINDOW_BASE + (4u << bits) : UINT32_MAX;
}

void grow_entries(MatchModel& m) {
    clear_entries(m);  // the slots of the smaller tables mean nothing in the larger ones
    set_entry_size(m, m.entry_hash_bits + 1);
}

// Every node below the nearest ancestor whose context was smaller than p's
// (agreeing in `low` bytes) and the nearest one whose context was greater
// (agreeing in `high` bytes) lies between those two contexts, so it agrees
// with p's in at least min(low, high) bytes: a comparison that gets past
// the first word goes on from there.
// The node whose byte the last slide replaced breaks this: it was placed
// under its old byte, and its subtree lies between its new context's
// neighbours instead, so at that node the bounds start again from zero.
inline uint32_t known_agreement(uint32_t node, uint32_t replaced, uint32_t& low, uint32_t& high) {
    if (node == replaced) low = high = 0;
    return low < high ? low : high;
}

// After a node that agreed in `length` bytes: it becomes the nearest smaller
// ancestor when p's context was greater, else the nearest greater one.
inline void narrow_bounds(bool greater, uint32_t length, uint32_t& low, uint32_t& high) {
    if (greater) {
        low = length;
    } else {
        high = length;
    }
}

// Descends from the root (or from the entry of the longest prefix it knows)
// and links p below the last node visited, or not at all when a node's
// context agrees in all max_match + 1 bytes (that node ends the descent). It
// remembers the node that agrees longest (ties go to the later, deeper node)
// and leaves the byte that followed it in `predicted_byte` and the agreement
// in `best_length`. Specialised per mode, so the levels and the compared
// length are constants.
template <uint8_t mode>
void tree_insert(MatchModel& m, uint32_t p) {
    const uint8_t* w = m.window;
    uint32_t* const children = m.children;
    constexpr uint32_t limit = MATCH_MAX_LENGTH[mode] + 1;
    constexpr uint32_t levels = ENTRY_PLAN[mode].levels;
    constexpr const LevelTable& level = LEVELS[mode];
    const uint32_t replaced = m.replaced_node;

    // Look the prefixes of p's context up at every level at once (the loads
    // do not depend on each other), then start at the longest one that
    // checks out. Levels below it keep the entries they have.
    uint32_t* slot[ENTRY_LEVELS_MAX];
    uint32_t found[ENTRY_LEVELS_MAX];
    entry_slots<mode>(m, p, slot);
    for (uint32_t i = 0; i < levels; i++) {
        found[i] = *slot[i];
        __builtin_prefetch(w + found[i] - 8);
    }
    uint32_t node = WINDOW_BASE;
    uint32_t first_unknown = 0;  // the levels from here on learn their entries below
    for (uint32_t i = levels; i-- > 0;) {
        if (found[i] != 0 && prefix_equal(w, p, found[i], level.length[i])) {
            node = found[i];
            first_unknown = i + 1;
            break;
        }
    }
    // The last level is the whole context: its entry agrees in full and ends
    // the descent at once, and p stays out of the tree. Most bytes of text end
    // here in the smaller modes; leaving the loop skips waiting for the
    // node's children, which the loop fetches before it compares.
    if (first_unknown == levels && level.length[levels - 1] == limit) {
        m.best_length = limit;
        m.predicted_byte = w[node + 1];
        return;
    }
    uint32_t entry[ENTRY_LEVELS_MAX];
    uint32_t next_level = first_unknown;  // levels before this have met their entry

    uint32_t best = 0;
    uint8_t predicted = 0;
    uint32_t low = 0;
    uint32_t high = 0;
    bool linked = false;
    for (;;) {
        const uint32_t* pair = &children[2 * size_t{node}];
        // Where the tree is not deep the descent waits on memory: start
        // fetching what either child will need while this node is compared.
        __builtin_prefetch(&children[2 * size_t{pair[0]}]);
        __builtin_prefetch(&children[2 * size_t{pair[1]}]);
        __builtin_prefetch(w + pair[0] - 8);
        __builtin_prefetch(w + pair[1] - 8);
        bool greater;
        const uint32_t length =
            agreement(w, p, node, known_agreement(node, replaced, low, high), limit, greater);
        // The first node that agrees in a level's length is that prefix's entry.
        while (length >= level.length[next_level]) entry[next_level++] = node;
        if (length != 0 && length >= best) {
            best = length;
            predicted = w[node + 1];
        }
        if (length >= limit) {  // the whole context recurs: p is not linked in
            best = limit;
            break;
        }
        narrow_bounds(greater, length, low, high);
        // The way down is a branch on purpose: where the tree is deep the
        // descent mostly keeps its direction, and a predicted branch lets the
        // processor fetch the next node before this comparison ends.
        const uint32_t child = greater ? pair[1] : pair[0];
        if (child == 0) {
            children[2 * size_t{node} + greater] = p;
            linked = true;
            break;
        }
        node = child;
    }
    // The sentinel length stops next_level at `levels`; saying so lets the
    // compiler see that every slot written was looked up.
    if (next_level > levels) __builtin_unreachable();
    for (uint32_t i = first_unknown; i < next_level; i++) *slot[i] = entry[i];
    // A prefix that no node on the way had is p's own: every later context
    // with it comes down the same way to p.
    if (linked) {
        for (uint32_t i = next_level; i < levels; i++) *slot[i] = p;
    }
    m.best_length = best;
    m.predicted_byte = predicted;
}

// Marks an index in the slide's sorted order whose context equals the one
// before it; indices stay below 2^23, so the top bit is free.
constexpr uint32_t REPEATED = 1u << 31;
// Buckets this small are sorted by insertion instead of by another pass.
constexpr uint32_t SMALL_BUCKET = 32;

// Sorts keys[lo..hi), indices whose contexts agree in their first `depth`
// bytes, by context over the first `limit` bytes, stably, and marks each
// index whose context equals its predecessor's with REPEATED. Counting sort
// on one byte per pass; `aux` has room for the same range.
void sort_contexts(const uint8_t* w, uint32_t limit, uint32_t* keys, uint32_t* aux, uint32_t lo,
                   uint32_t hi, uint32_t depth) {
    for (;;) {
        const uint32_t n = hi - lo;
        if (n < 2) return;
        if (depth >= limit) {  // all equal: the first in index order stands for them
            for (uint32_t i = lo + 1; i < hi; i++) keys[i] |= REPEATED;
            return;
        }
        if (n <= SMALL_BUCKET) {
            for (uint32_t i = lo + 1; i < hi; i++) {
                uint32_t v = keys[i];
                uint32_t j = i;
                int order = 1;
                // Equal contexts stop the shift, which keeps the sort stable.
                while (j > lo && (order = compare_from(w, v, keys[j - 1] & ~REPEATED, depth, limit)) < 0) {
                    keys[j] = keys[j - 1];
                    j--;
                }
                if (j > lo && order == 0) v |= REPEATED;
                keys[j] = v;
            }
            return;
        }
        // One table per level of recursion (at most `limit` levels, 1 KiB
        // each): first the bucket sizes, then where each bucket starts, and
        // after the scatter where each one ends.
        uint32_t next[256] = {};
        for (uint32_t i = lo; i < hi; i++) next[w[keys[i] - depth]]++;
        if (next[w[keys[lo] - depth]] == n) {  // one byte for all: no pass needed
            depth++;
            continue;
        }
        for (uint32_t b = 0, sum = lo; b < 256; b++) {
            const uint32_t size = next[b];
            next[b] = sum;
            sum += size;
        }
        for (uint32_t i = lo; i < hi; i++) aux[next[w[keys[i] - depth]]++] = keys[i];
        std::memcpy(keys + lo, aux + lo, n * sizeof(uint32_t));
        for (uint32_t b = 0, begin = lo; b < 256; begin = next[b++]) {
            if (next[b] - begin > 1) sort_contexts(w, limit, keys, aux, begin, next[b], depth + 1);
        }
        return;
    }
}

// Shortest periods whose repeats the slide recognises before sorting.
constexpr uint32_t SHORT_PERIODS = 8;

// Writes to keys, in index order, the positions 65 .. 65 + nodes - 1 that the
// slide must sort, and returns how many there are. A position whose context
// equals that of the position q bytes before it (q = 1..8, that position
// being 65 or later) is left out: it would not be linked, the older one
// standing for both. Long runs and short periods are mostly such positions,
// and in a sort they would split off a few at a time over every byte of
// their contexts.
uint32_t gather_slide_positions(const uint8_t* w, uint32_t limit, uint32_t nodes, uint32_t* keys) {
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
        if (!repeat) keys[count++] = x;
    }
    return count;
}

// Rebuilds the tree over the newer half of the window when it is full: the
// bytes at S/2 + 65 .. S + 63 move to 66 .. S/2 + 64 and are linked in again
// in order. The byte at the last index is not copied, and the new byte will
// overwrite the copy written last, at S/2 + 64.
//
// Linking the positions one by one into an empty tree gives the one search
// tree whose every node is older than its descendants, over the distinct
// contexts, each represented by its oldest position (a later equal one meets
// it and is not linked). So the slide sorts the contexts instead and builds
// that tree in one pass over the sorted order, a stack holding its right
// spine. The sort runs in the upper half of the child arrays, which the
// rebuilt tree does not reach (its nodes end at S/2 + 64). The shortcut
// tables start empty and fill again as descents pass.
void slide(MatchModel& m) {
    const uint32_t size = m.window_size;
    const uint32_t count = size / 2 - 1;
    const uint32_t nodes = count + 1;  // the root and the copies
    uint32_t* const children = m.children;
    std::memset(children, 0, 2 * node_count(m) * sizeof(uint32_t));
    clear_entries(m);
    std::memcpy(m.window + WINDOW_BASE + 1, m.window + size / 2 + WINDOW_BASE, count);

    uint32_t* const keys = children + 2 * size_t{WINDOW_BASE + nodes};
    uint32_t* const aux = keys + nodes;  // ends at the end of the child arrays
    const uint32_t sorted = gather_slide_positions(m.window, m.max_match + 1, nodes, keys);
    sort_contexts(m.window, m.max_match + 1, keys, aux, 0, sorted, 0);

    uint32_t* const spine = aux;  // older nodes below newer ones
    uint32_t top = 0;
    for (uint32_t i = 0; i < sorted; i++) {
        const uint32_t x = keys[i];
        if (x & REPEATED) continue;
        // Spine nodes newer than x have smaller contexts (they came before
        // it in the sorted order) and must lie below it: its smaller subtree.
        uint32_t below = 0;
        while (top > 0 && spine[top - 1] > x) below = spine[--top];
        children[2 * size_t{x}] = below;
        if (top > 0) children[2 * size_t{spine[top - 1]} + 1] = x;
        spine[top++] = x;
    }
    std::memset(keys, 0, 2 * size_t{nodes} * sizeof(uint32_t));
    m.position = WINDOW_BASE + count;
    m.replaced_node = m.position;
}

}  // namespace

bool match_configure(MatchModel& m, uint8_t match_mode, uint32_t entry_hash_bits) {
    match_free(m);
    m.position = WINDOW_BASE;
    m.predicted_byte = 0;
    m.best_length = 0;
    m.replaced_node = 0;
    m.mode = 0;
    m.window_size = MATCH_WINDOW_SIZE[match_mode];
    m.max_match = MATCH_MAX_LENGTH[match_mode];
    if (match_mode == 0) return true;
    // Zeroed memory from the system costs nothing until it is touched. Only
    // the fixed prefix needs its values: every later index is written with an
    // input byte before it is first read. The margin stays zero.
    m.window_block = static_cast<uint8_t*>(std::calloc(LOAD_MARGIN + node_count(m), 1));
    m.children = static_cast<uint32_t*>(std::calloc(2 * node_count(m), sizeof(uint32_t)));
    m.mode = match_mode;
    m.entry_max_bits = entry_hash_bits;
    set_entry_size(m, entry_hash_bits < ENTRY_FIRST_BITS ? entry_hash_bits : ENTRY_FIRST_BITS);
    m.entries = static_cast<uint32_t*>(
        std::calloc(size_t{ENTRY_PLAN[match_mode].levels} << entry_hash_bits, sizeof(uint32_t)));
    if (m.window_block == nullptr || m.children == nullptr || m.entries == nullptr) {
        match_free(m);
        return false;
    }
    m.window = m.window_block + LOAD_MARGIN;
    for (uint32_t i = 0; i <= WINDOW_BASE; i++) m.window[i] = static_cast<uint8_t>(i);
    compute_entry_hashes(m, WINDOW_BASE, m.entry_hash);
    return true;
}

void match_prime_for_slide(MatchModel& m, const uint8_t* recent) {
    const uint32_t half = m.window_size / 2;
    std::memcpy(m.window + half + WINDOW_BASE, recent, half);
    m.position = m.window_size + WINDOW_BASE - 1;
    // Past every growth point: the tables are at their full size, as they
    // are by the time a sequential run reaches its first slide.
    if (m.entry_hash_bits != m.entry_max_bits) {
        clear_entries(m);
        set_entry_size(m, m.entry_max_bits);
    }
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
    const bool sliding = m.position + 1 == m.window_size + WINDOW_BASE;
    uint32_t p;
    if (sliding) {
        slide(m);
        p = m.position;
    } else {
        p = ++m.position;
    }
    if (p >= m.entry_grow_at) grow_entries(m);
    if (p == WINDOW_BASE + MATCH_LARGE_PAGES_AFTER) {
        advise_large_pages(m.children, 2 * node_count(m) * sizeof(uint32_t));
        advise_large_pages(m.window_block, LOAD_MARGIN + node_count(m));
    }
    m.window[p] = byte;
    // The slide moved every byte, so the hashes start again from the window.
    if (sliding) {
        compute_entry_hashes(m, p, m.entry_hash);
    } else {
        roll_entry_hashes<mode>(m, p, m.entry_hash);
    }
    tree_insert<mode>(m, p);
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

}  // namespace vozidu
