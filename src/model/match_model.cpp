#include "model/match_model.h"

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

// Compares the contexts of `p` and `node`, known to agree in their first `k`
// bytes, and returns how many leading bytes agree, at least `limit`
// (= max_match + 1) when all of them do; bytes past `limit` that a word load
// brings in do not count. `greater` tells whether p's context is the greater
// one when they differ within `limit`.
inline uint32_t agreement(const uint8_t* w, uint32_t p, uint32_t node, uint32_t k, uint32_t limit,
                          bool& greater) {
    uint64_t a = context_word(w, p - k);
    uint64_t b = context_word(w, node - k);
    while (a == b && k + 8 < limit) {  // only where the bound was short
        k += 8;
        a = context_word(w, p - k);
        b = context_word(w, node - k);
    }
    greater = a > b;
    const uint64_t diff = a ^ b;
    return diff == 0 ? k + 8 : k + static_cast<uint32_t>(__builtin_clzll(diff)) / 8;
}

// `mask` is all ones or all zeros: picks `if_set` or `if_clear` without a
// branch.
inline uint32_t select(uint32_t mask, uint32_t if_set, uint32_t if_clear) {
    return (if_set & mask) | (if_clear & ~mask);
}

// Every node below the nearest ancestor whose context was smaller than p's
// (agreeing in `low` bytes) and the nearest one whose context was greater
// (agreeing in `high` bytes) lies between those two contexts, so it agrees
// with p's in at least min(low, high) bytes: each comparison starts there.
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
    const uint32_t side = 0u - static_cast<uint32_t>(greater);
    low = select(side, length, low);
    high = select(side, high, length);
}

// Descends from the root and links p below the last node visited, or not at
// all when a node's context agrees in all max_match + 1 bytes (that node ends
// the descent). On the way it remembers the node that agrees longest (ties go
// to the later, deeper node) and leaves the byte that followed it in
// `predicted_byte`.
void insert_predicting(MatchModel& m, uint32_t p) {
    const uint8_t* w = m.window;
    uint32_t* const children = m.children;
    const uint32_t limit = m.max_match + 1;
    const uint32_t replaced = m.replaced_node;
    uint32_t best = 0;
    uint8_t predicted = 0;
    uint32_t low = 0;
    uint32_t high = 0;
    uint32_t node = WINDOW_BASE;
    for (;;) {
        const uint32_t* pair = &children[2 * size_t{node}];
        // The descent is bound by memory latency: start fetching what either
        // child will need while this node is compared.
        __builtin_prefetch(&children[2 * size_t{pair[0]}]);
        __builtin_prefetch(&children[2 * size_t{pair[1]}]);
        __builtin_prefetch(w + pair[0] - 8);
        __builtin_prefetch(w + pair[1] - 8);
        bool greater;
        const uint32_t length =
            agreement(w, p, node, known_agreement(node, replaced, low, high), limit, greater);
        // Selections by mask, not branches: the outcome is data, and a
        // mispredicted branch here costs more than the whole comparison.
        const uint32_t take = 0u - static_cast<uint32_t>((length != 0) & (length >= best));
        best = select(take, length, best);
        predicted = static_cast<uint8_t>(select(take, w[node + 1], predicted));
        if (length >= limit) {  // the whole context recurs: p is not linked in
            best = limit;
            break;
        }
        narrow_bounds(greater, length, low, high);
        const uint32_t child = pair[greater];
        if (child == 0) {
            children[2 * size_t{node} + greater] = p;
            break;
        }
        node = child;
    }
    m.best_length = best;
    m.predicted_byte = predicted;
}

// Links the positions first..last in ascending order without predictions,
// exactly as one insert after the other would, but with several descents in
// flight at once so that their memory accesses and comparisons overlap.
// A descent that only read occupied slots took the same way it would have
// taken after every older position was linked, because a slot, once set,
// keeps its value and every byte it compares is in place. A descent that
// reads an empty slot waits there until it is the oldest one running; then
// the slot is read again, and if an older position was linked there in the
// meantime the descent goes on below it.
struct Lane {
    uint32_t p;     // position being linked in, 0 when the lane is idle
    uint32_t node;  // next node to visit, 0 while waiting at `slot`
    uint32_t low;
    uint32_t high;
    size_t slot;    // the child slot read last
};

// Gives the lane the next position, or leaves it idle when none is left.
// Returns the number of descents started (0 or 1).
inline uint32_t lane_start(Lane& l, uint32_t& next, uint32_t last) {
    if (next > last) {
        l = Lane{0, 0, 0, 0, 0};
        return 0;
    }
    l = Lane{next++, WINDOW_BASE, 0, 0, 0};
    return 1;
}

void insert_run(MatchModel& m, uint32_t first, uint32_t last) {
    constexpr uint32_t LANES = 8;
    const uint8_t* w = m.window;
    uint32_t* const children = m.children;
    const uint32_t limit = m.max_match + 1;
    const uint32_t replaced = m.replaced_node;
    Lane lane[LANES];
    uint32_t next = first;
    uint32_t running = 0;
    for (Lane& l : lane) running += lane_start(l, next, last);
    while (running != 0) {
        for (Lane& l : lane) {
            if (l.node == 0) {
                if (l.p == 0) continue;
                uint32_t oldest = l.p;
                for (const Lane& o : lane)
                    if (o.p != 0 && o.p < oldest) oldest = o.p;
                if (oldest != l.p) continue;
                l.node = children[l.slot];
                if (l.node == 0) {
                    children[l.slot] = l.p;
                    running = running - 1 + lane_start(l, next, last);
                    continue;
                }
            }
            bool greater;
            const uint32_t length = agreement(w, l.p, l.node,
                                              known_agreement(l.node, replaced, l.low, l.high),
                                              limit, greater);
            if (length >= limit) {  // recurs in full: not linked
                running = running - 1 + lane_start(l, next, last);
                continue;
            }
            narrow_bounds(greater, length, l.low, l.high);
            l.slot = 2 * size_t{l.node} + greater;
            l.node = children[l.slot];
            __builtin_prefetch(&children[2 * size_t{l.node}]);
            __builtin_prefetch(w + l.node - 8);
        }
    }
}

// Rebuilds the tree over the newer half of the window when it is full: the
// bytes at S/2 + 65 .. S + 63 move to 66 .. S/2 + 64 and are linked in again
// in order. The byte at the last index is not copied, and the new byte will
// overwrite the copy written last, at S/2 + 64. Copying all bytes before
// linking changes nothing, since a descent reads no byte after its position.
void slide(MatchModel& m) {
    const uint32_t size = m.window_size;
    const uint32_t count = size / 2 - 1;
    std::memset(m.children, 0, 2 * node_count(m) * sizeof(uint32_t));
    std::memcpy(m.window + WINDOW_BASE + 1, m.window + size / 2 + WINDOW_BASE, count);
    insert_run(m, WINDOW_BASE + 1, WINDOW_BASE + count);
    m.position = WINDOW_BASE + count;
    m.replaced_node = m.position;
}

}  // namespace

bool match_configure(MatchModel& m, uint8_t match_mode) {
    match_free(m);
    m.position = WINDOW_BASE;
    m.predicted_byte = 0;
    m.best_length = 0;
    m.replaced_node = 0;
    m.window_size = MATCH_WINDOW_SIZE[match_mode];
    m.max_match = MATCH_MAX_LENGTH[match_mode];
    if (match_mode == 0) return true;
    // Zeroed memory from the system costs nothing until it is touched. Only
    // the fixed prefix needs its values: every later index is written with an
    // input byte before it is first read. The margin stays zero.
    m.window_block = static_cast<uint8_t*>(std::calloc(LOAD_MARGIN + node_count(m), 1));
    m.children = static_cast<uint32_t*>(std::calloc(2 * node_count(m), sizeof(uint32_t)));
    if (m.window_block == nullptr || m.children == nullptr) {
        match_free(m);
        return false;
    }
    m.window = m.window_block + LOAD_MARGIN;
    for (uint32_t i = 0; i <= WINDOW_BASE; i++) m.window[i] = static_cast<uint8_t>(i);
    return true;
}

void match_free(MatchModel& m) {
    std::free(m.window_block);
    std::free(m.children);
    m.window_block = nullptr;
    m.window = nullptr;
    m.children = nullptr;
}

void match_update(MatchModel& m, uint8_t byte) {
    uint32_t p;
    if (m.position + 1 == m.window_size + WINDOW_BASE) {
        slide(m);
        p = m.position;
    } else {
        p = ++m.position;
    }
    m.window[p] = byte;
    insert_predicting(m, p);
}

}  // namespace vozidu
