// Suffix match model: the last 1 to 5 MiB of the data, with each position's
// context (the byte at the position, then the bytes before it, max_match + 1
// bytes in all) kept in key order. After every byte it predicts the byte that
// followed the earlier context that agrees longest with the newest one.
//
// Which earlier context that is follows from the key order alone, so the
// order is kept in search trees of depth O(log S), and every byte costs
// O(log S) key comparisons (averaged over the bytes: the trees are scapegoat
// trees, in which a subtree that grows lopsided is rebuilt at a cost that
// its insertions have paid), whatever the data:
// - Between slides the contexts form one ordered set P of distinct keys, each
//   held by its oldest position (the root index 65 among them). A new key
//   equal to one of P predicts that key's next byte and is not added.
//   Otherwise its two neighbours in P compete: the one agreeing in more
//   leading bytes wins, on a tie the newer index; it predicts when it agrees
//   in at least one byte, else the prediction is 0. Then the key joins P.
// - A slide rebuilds P from the copied positions before the replaced index
//   r = S/2 + 64. Unless r's old key (the byte copied there) equals a key of
//   P, r then starts a second set R = {r, under its new key}, reached from
//   the gap of P its old key fell in, and from the gap its new key falls in
//   when that is another one (the new key equal to a key of P, or in the
//   first gap, opens no second gap). Until the next slide a new key strictly
//   inside one of these gaps goes to R: its neighbours in R (B) compete with
//   the gap's bounds in P (A) and B wins ties. No key of P can enter the
//   gaps, so a key is in a gap exactly when its neighbours in P are the
//   gap's bounds.
//
// The path of one byte, match_update (match_model.cpp unless named):
// 1. When the window is full, the slide (match_slide.cpp) comes first: it
//    empties the shortcut tables, copies the newer half of the window down,
//    orders the copied positions' keys and builds P over them as a balanced
//    tree. When the owner allows a second thread, that thread has sorted
//    all but the last few percent of the keys while the stretch was
//    written, and the slide sorts only those and merges; else it sorts them
//    all. It stores
//    each two-byte prefix's shallowest node in level 0 of the shortcut
//    tables as it goes. A search for the old key of the replaced index r
//    then finds the first gap into R, and the byte is stored at r. If P
//    holds r's old key there is no R, and r's new key goes on as any other
//    (3); else add_replaced_key searches P for it, predicts, opens the
//    second gap and makes R = {r}: the byte is done.
// 2. Otherwise the byte is stored at the next index (the window and the
//    tree asking for large pages once, at MATCH_LARGE_PAGES_AFTER). A byte
//    that completes a piece of the keys the next slide sorts hands the
//    piece to the helper, if there is one (`piece_due`).
// 3. add_key finds the new key's neighbours in P:
//    a. from the guesses (neighbours_from_guesses, match_trees.h): the
//       positions right after the last key's neighbours, confirmed by their
//       threads; a guess on a position whose key was held stands for its
//       holder. Most bytes stop here, with no search. They are tried only
//       when one of them holds the new byte, and after a few keys in a row
//       whose guesses failed they are skipped, until a search ends at one
//       of them.
//    b. else by search_main_tree: the hashes of the key's prefixes pick a
//       slot per level of the shortcut tables (match_shortcuts.h), and the
//       descent (descend, match_trees.h) starts at the node of the longest
//       prefix that checks out, or at the root; a descent from a node is
//       completed by settle_from_entry, or run again from the root. The
//       slots learn the first node met at each level.
// 4. A key that P (or, in a gap, R) holds predicts from its holder, which
//    also gives the next guesses, and is not added; a holder in P is kept
//    in the position's unused entry.
// 5. Otherwise the better neighbour predicts and the neighbours give the
//    next guesses. A key outside the gaps into R is linked into P between
//    its neighbours (insert_between, match_trees.cpp) and takes the slots
//    of the levels whose prefix no node had; inside a gap, R is searched
//    too, its better neighbour competes with P's and the key joins R.
// 6. An insertion deeper than the tree's depth limit, log base 4/3 of its
//    size, rebuilds one subtree into a balanced one (restore_depth,
//    match_trees.cpp): the scapegoat rule with alpha = 3/4.
// The prediction is left in `predicted_byte` and `best_length`.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vozidu {

namespace match_detail {
struct SlideAhead;
}

// Most shortcut levels of a mode, and the largest table of a level as a
// power of 2 (level 0, the two-byte prefixes, has twice that; see
// match_shortcuts.h). At full size the tables take 0.625 MiB in mode 1, 0.75
// in mode 2, 1 in mode 3 and 1.25 in modes 4 and 5.
constexpr uint32_t ENTRY_LEVELS_MAX = 9;
constexpr uint32_t ENTRY_HASH_BITS = 15;
constexpr size_t MATCH_ENTRY_BYTES_MAX = (size_t{ENTRY_LEVELS_MAX + 1} << ENTRY_HASH_BITS) * sizeof(uint32_t);

// Index of the first context (the fixed prefix's last byte); input bytes are
// stored from the index after it. Indices 0..65 hold the bytes 0..65 and are
// the context before the first input byte.
constexpr uint32_t WINDOW_BASE = 65;

// A gap of P: the indices of its smaller and greater bounds (0 for an open
// end), or no gap at all when `used` is false.
struct MatchGap {
    uint32_t low = 0;
    uint32_t high = 0;
    bool used = false;
};

// One ordered set of keys as a search tree over the child arrays: its root
// (0 when empty), its number of nodes, and the depth no node may exceed,
// which grows with the size as log base 4/3: a scapegoat tree with
// alpha = 3/4 (see match_trees.h).
struct MatchTree {
    uint32_t root = 0;
    uint32_t size = 0;
    uint32_t depth_limit = 0;
    bool in_r = false;  // the nodes carry the R flag
};

// Window layout and tree invariants:
// - window[0..65] = 0..65, never written after configuration; window[66..]
//   holds input bytes in order, the newest at `position`. Every index read is
//   at most 64 bytes behind an index of at least 65, so reads stay inside.
// - children[2x] is x's smaller side, children[2x + 1] its greater side. The
//   low 23 bits of each hold an index (indices stay below 2^23); with the top
//   bit set it is no child but x's neighbour in key order on that side (0 for
//   none), so every node's neighbours are at hand when it has no child there.
//   Bits 23..30 of the smaller side hold x's depth, bit 30 of the greater side
//   marks the nodes of R. The smaller side is 0 exactly for positions in no
//   tree, whose greater side is 0 or the node of P that held their key when
//   they came.
//   The two sides of one node share a cache line.
// - P (`main_tree`) and R (`replaced_tree`) are search trees over those
//   links, ordered by key, with every node at most depth_limit deep: a
//   deeper insertion rebuilds the subtree that grew lopsided. A node is in at
//   most one of them; positions whose key was already held are in neither.
// - `entries` holds one table per entry level (see match_shortcuts.h): slots
//   of 0 or a node of P whose key began with the slot's prefix when it was
//   stored, with a tag of that prefix's hash above the node's index (bits
//   23..31). Only nodes of P are written there, every slot is checked against
//   the prefix before use, a search from a slot's node is checked against the
//   node's threads, and the slide empties the tables (refilling level 0
//   only with nodes of the P it builds), so a lost, crowded or stale slot
//   costs time only.
// - `guesses` are positions that may be the next key's neighbours in P; each
//   is checked before use, so any value is safe. `failed_guesses` counts the
//   last keys whose guesses failed, up to the point where the guesses are
//   skipped; it only decides whether they are tried.
struct MatchModel {
    uint8_t mode = 0;          // match mode 1..5; 0 when the model is off
    uint32_t window_size = 0;  // S, even; 0 when the model is off
    uint32_t max_match = 0;    // M; a comparison looks at M + 1 bytes
    uint8_t* window = nullptr;     // S + 65 bytes
    uint32_t* children = nullptr;  // 2 * (S + 65) entries
    uint8_t* window_block = nullptr;  // allocation behind `window`, which
                                      // starts a few bytes into it
    uint32_t position = WINDOW_BASE;  // index of the newest byte
    uint8_t predicted_byte = 0;       // prediction for the coming byte
    uint32_t best_length = 0;         // agreement of the predicting key, 0..M + 1

    MatchTree main_tree;      // P; holds WINDOW_BASE's key from configuration on
    MatchTree replaced_tree;  // R; empty while replaced_node is 0
    // The index whose byte the last slide replaced while R exists (0 when no
    // R: before the first slide, or when that index's old key equalled one of
    // P). R starts with it.
    uint32_t replaced_node = 0;
    MatchGap gaps[2];  // the gaps of P that lead into R
    uint32_t guesses[2] = {0, 0};
    uint8_t failed_guesses = 0;
    // Whether the slides' keys may be sorted on a second thread besides the
    // caller's (`ahead`, which lives until match_free; a slide that finds
    // its pieces not all sorted ahead splits its own sort with a thread of
    // its own). A choice of the owner, kept by match_configure; no result
    // depends on it.
    bool sort_helper = false;
    // With sort_helper, the thread that sorts ahead of the slides (see
    // match_slide.h) once started, and the index whose byte completes the
    // next piece it is to sort (UINT32_MAX for none this stretch). Neither
    // changes a prediction.
    match_detail::SlideAhead* ahead = nullptr;
    uint32_t piece_due = UINT32_MAX;

    uint32_t* entries = nullptr;  // level i's 2^entry_bits[i] slots at entries + entry_start[i]
    uint32_t entry_slots = 0;     // the slots of all levels
    uint32_t entry_bits[ENTRY_LEVELS_MAX] = {};
    uint32_t entry_start[ENTRY_LEVELS_MAX] = {};
};

// How many bytes into a run the window and the tree are given large pages.
// A descent's accesses to the tree are spread over all of it, so once it is
// larger than the address cache covers, nearly every node it visits costs a
// page walk on small pages. Runs shorter than this never pay for zeroing
// whole large pages. It is below every mode's window size, so the new byte's
// index passes WINDOW_BASE + this once, before the first slide, and never
// again: a slide leaves the index at half the window or more.
constexpr uint32_t MATCH_LARGE_PAGES_AFTER = 1u << 17;

// Window size and maximum match length of each match mode (0 = off).
constexpr uint32_t MATCH_WINDOW_SIZE[6] = {0, 1u << 20, 2u << 20, 3u << 20, 4u << 20, 5u << 20};
constexpr uint32_t MATCH_MAX_LENGTH[6] = {0, 4, 8, 16, 32, 64};
static_assert(WINDOW_BASE + MATCH_LARGE_PAGES_AFTER < MATCH_WINDOW_SIZE[1] / 2 + WINDOW_BASE,
              "the large-page index must come before the first slide and never after one");

// Smallest window a caller may ask for.
constexpr uint32_t MATCH_MIN_WINDOW = 16;

// Configures the model for `match_mode` (0..5), allocating the window, the
// trees and the key table for modes 1..5. `window_size` 0 takes the mode's
// own size (what the format uses); an even size from MATCH_MIN_WINDOW up to
// the largest mode's gives the same rules over a smaller window, for tests.
// Returns false when memory is short or the size is not allowed (nothing is
// left allocated then).
bool match_configure(MatchModel& m, uint8_t match_mode, uint32_t window_size = 0);
void match_free(MatchModel& m);

// Appends one byte (sliding the window first when it is full), adds the new
// position's key and leaves the prediction in `predicted_byte`.
void match_update(MatchModel& m, uint8_t byte);

// The input index (from 0) of the byte whose match_update runs the slide
// numbered `k` (from 0) in `match_mode` (1..5): the first on the S-th byte,
// then one every S/2 + 1 bytes.
constexpr uint64_t match_slide_at(uint8_t match_mode, uint64_t k) {
    return uint64_t{MATCH_WINDOW_SIZE[match_mode]} - 1 + k * (MATCH_WINDOW_SIZE[match_mode] / 2 + 1);
}

}  // namespace vozidu
