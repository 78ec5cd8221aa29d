// The match model's search trees: P and R threaded through the child arrays,
// their searches, the guesses that spare most searches, and the insertion.
// Internal to the model. The searches run for every byte, so they are
// defined here, as templates on the compared length; the rebuilding that
// keeps the trees shallow is in match_trees.cpp.
#pragma once

#include "model/match_internal.h"
#include "model/match_probe.h"
#include "model/match_shortcuts.h"

#include <cstddef>
#include <cstdint>

namespace vozidu {
namespace match_detail {
namespace {

// Entry layout (see MatchModel): children[2x] is x's smaller side,
// children[2x + 1] its greater side. The low 23 bits hold an index; with
// THREAD set it is not a child but x's neighbour in key order on that side
// (0 for none), so a node's in-order neighbour is one load away whenever it
// has no child on that side. The smaller entry carries x's depth in bits
// 23..30, the greater one IN_R for the nodes of R. Every node's smaller
// entry is nonzero (a thread flag or a child at least), and a position that
// is in no tree has a smaller entry of 0 and a greater one of 0 or, when its
// key was found held by a node of P, that holder's index: a guess that lands
// on it can use the holder.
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
inline bool in_a_tree(const uint32_t* c, uint32_t x) { return c[2 * size_t{x}] != 0; }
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
inline constexpr DepthBounds DEPTH_BOUNDS = depth_bounds();

// The trees are scapegoat trees with alpha = 3/4: no balance is kept per
// node, only each node's depth, and an insertion deeper than the bound
// below rebuilds one lopsided subtree whole (restore_depth). Nothing is
// ever deleted (a slide builds P anew), so the bound follows the size.
//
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

// Builds a balanced tree over `count` nodes that `take(d)` hands out in key
// order and returns its root: each range's middle node is its root, so no
// node lies deeper than depth + log2(count). The node taken goes at depth d. `prev` is the in-order node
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
    const uint32_t x = take(depth);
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

}  // namespace

// Links z into tree t between its neighbours `low` and `high` there (0 for
// none; not both, t is not empty). Neighbours in key order are parent and
// descendant, so exactly one of them has no child on the side facing the
// other: z becomes that child, a leaf with threads to both.
void insert_between(const uint8_t* w, uint32_t* c, MatchTree& t, uint32_t low, uint32_t high, uint32_t z,
                    uint32_t limit);

namespace {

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
        if constexpr (MATCH_PROBE) {
            probe_node();
            probe_touch(pair, 8);
            const uint32_t back = length < limit ? length : limit - 1;  // the deepest byte compared
            probe_touch(w + node - back - 7, back + 8);
        }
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
    if constexpr (MATCH_PROBE) {
        probe_node();
        probe_touch(&c[2 * size_t{last}], 8);
        probe_touch(w + other - 7, 8);
    }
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

// A position in no tree stands for its holder, when it has one (its key is
// the holder's, so the holder is as good a guess).
template <uint32_t limit>
inline Guess weigh_guess(const uint8_t* w, const uint32_t* c, uint32_t guess, uint32_t replaced, uint32_t p) {
    Guess g;
    if (guess != 0 && !in_a_tree(c, guess)) guess = c[2 * size_t{guess} + 1];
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

}  // namespace
}  // namespace match_detail
}  // namespace vozidu
