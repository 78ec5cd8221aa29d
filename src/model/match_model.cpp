#include "model/match_model.h"

#include "model/large_pages.h"
#include "model/match_internal.h"
#include "model/match_shortcuts.h"
#include "model/match_slide.h"
#include "model/match_trees.h"
#include "model/setting_dispatch.h"

#include <cstdlib>
#include <cstring>

namespace vozidu {

namespace match_detail {

void advise_model_pages(MatchModel& m) {
    advise_large_pages(m.children, 2 * node_count(m) * sizeof(uint32_t));
    advise_large_pages(m.window_block, LOAD_MARGIN + node_count(m));
}

}  // namespace match_detail

using namespace match_detail;

namespace {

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

// How many keys in a row must have failed their guesses before the next
// keys skip them.
constexpr uint8_t GUESS_FAILURES_BEFORE_SKIPPING = 4;

// Whether the neighbours (or the holder) that a search found include one of
// the guesses, which then might have spared the search.
inline bool guesses_found(const uint32_t* guesses, const Neighbours& d) {
    for (uint32_t i = 0; i < 2; i++) {
        const uint32_t g = guesses[i];
        if (g != 0 && (g == d.equal || g == d.low || g == d.high)) return true;
    }
    return false;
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
        probe_touch(slot[i], sizeof(uint32_t));
        // The prefix check reads the node's key, and a search from the node
        // its links: fetch both lines now rather than one after the other.
        if (found[i] != 0) {
            __builtin_prefetch(w + found[i] - 7);
            __builtin_prefetch(&c[2 * size_t{found[i]}]);
        }
    }
    uint32_t first_unknown = 0;
    uint32_t start = m.main_tree.root;
    for (uint32_t i = levels; i-- > 0;) {
        if (found[i] != 0) probe_touch(w + found[i] - level.length[i] + 1, level.length[i]);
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

    // Most keys are found from the guesses, the others by a search. After
    // a run of keys whose guesses all failed (random or compressed data,
    // where they almost never work) the guesses are skipped: checking them
    // costs a few dependent cache misses before the search can start. They
    // are tried again as soon as a search ends where they would have led.
    Neighbours d;
    uint32_t* slot[ENTRY_LEVELS_MAX];
    EntryTrail trail;
    trail.next_level = levels;  // no slots to fill unless a search runs
    const bool skip_guesses = m.failed_guesses >= GUESS_FAILURES_BEFORE_SKIPPING;
    // A guess whose byte is not the new one is rarely a neighbour: checking
    // it costs its child entries and a thread's target, one dependent miss
    // after another. Unless one holds the new byte, the search goes at
    // once; that is no failed guess, as nothing was fetched for it. (A
    // guess is an index at most p, so its byte is in the window.)
    const uint8_t byte = w[p];
    const bool may_hold = !skip_guesses && ((m.guesses[0] != 0 && w[m.guesses[0]] == byte) ||
                                            (m.guesses[1] != 0 && w[m.guesses[1]] == byte));
    if (may_hold && neighbours_from_guesses<limit>(w, c, m.guesses, m.replaced_node, p, d)) {
        m.failed_guesses = 0;
        probe_guessed();
    } else {
        probe_search_begin();
        d = search_main_tree<mode>(m, p, slot, trail);
        probe_search_end();
        if (skip_guesses && guesses_found(m.guesses, d)) {
            m.failed_guesses = 0;
        } else if (may_hold) {
            m.failed_guesses++;
        }
    }
    if (d.equal != 0) {
        // p stays out of the trees; its unused entry remembers the holder.
        if (!in_r(c, d.equal)) c[2 * size_t{p} + 1] = d.equal;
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
    m.failed_guesses = 0;
    m.position = WINDOW_BASE;
    m.predicted_byte = 0;
    m.best_length = 0;
    ahead_reset(m);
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
void match_free(MatchModel& m) {
    ahead_free(m);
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
    if (p == m.piece_due) hand_ahead_piece(m);
    add_key<mode>(m, p);
}

}  // namespace

void match_update(MatchModel& m, uint8_t byte) {
    with_match_mode(m.mode, [&](auto mode) { match_update_for<mode()>(m, byte); });
}

}  // namespace vozidu
