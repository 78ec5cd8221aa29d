#include "model/match_trees.h"

namespace vozidu {
namespace match_detail {

namespace {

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
// rebuilds the subtree of a scapegoat, an ancestor whose child on z's side
// holds more than 3/4 of its subtree (the bound says z has one): going up
// from z, the first one and the ones right above it that are lopsided too,
// the highest of them. Taking the highest flattens at once the long runs of lopsided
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

}  // namespace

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

}  // namespace match_detail
}  // namespace vozidu
