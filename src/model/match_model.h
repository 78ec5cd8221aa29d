// Suffix match model: the last 1 to 5 MiB of the data, indexed in a binary
// search tree keyed by each position's context read backwards (the byte at
// the position, then the bytes before it). After every byte it predicts the
// byte that followed the longest earlier match of the newest context.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vozidu {

// Shortcut levels into the tree (see MatchModel). Each level's table grows
// from 2^ENTRY_FIRST_BITS to 2^ENTRY_HASH_BITS slots as the window fills, so
// that a small input touches a few pages only. The full size is a trade:
// larger tables lose fewer entries but miss the cache more often, and more
// levels start descents deeper but cost more lookups; these values measured
// best on text and executables. At full size the tables take 0.5 MiB in mode
// 1, 0.625 in mode 2, 0.875 in mode 3 and 1.125 in modes 4 and 5.
constexpr uint32_t ENTRY_LEVELS_MAX = 9;
constexpr uint32_t ENTRY_FIRST_BITS = 10;
constexpr uint32_t ENTRY_HASH_BITS = 15;

// Index of the tree's root; input bytes are stored from the index after it.
// Indices 0..65 hold the bytes 0..65 and are the context before the first
// input byte.
constexpr uint32_t WINDOW_BASE = 65;

// Window layout and tree invariants:
// - window[0..65] = 0..65, never written after configuration; window[66..]
//   holds input bytes in order, the newest at `position`. Every index read is
//   at most 64 bytes behind an index of at least 65, so reads stay inside.
// - children[2x] is the node whose context compared smaller than x's,
//   children[2x + 1] the greater one; 0 means none (0 is never a node). The
//   two children of one node share a cache line.
// - A child's index is greater than its parent's, so a descent visits each
//   index once and ends.
// - A position whose context equals a visited node's in all max_match + 1
//   bytes is never linked in.
struct MatchModel {
    uint8_t mode = 0;          // match mode 1..5; 0 when the model is off
    uint32_t window_size = 0;  // S; 0 when the model is off
    uint32_t max_match = 0;    // M; a comparison looks at M + 1 bytes
    uint8_t* window = nullptr;     // S + 65 bytes
    uint32_t* children = nullptr;  // 2 * (S + 65) entries
    uint8_t* window_block = nullptr;  // allocation behind `window`, which
                                      // starts a few bytes into it
    uint32_t position = WINDOW_BASE;  // index of the newest byte
    uint8_t predicted_byte = 0;       // prediction for the coming byte
    uint32_t best_length = 0;         // longest agreement of the last search
    // The index whose byte the last slide replaced with the new byte (0 before
    // the first slide). It stays linked where its old byte placed it.
    uint32_t replaced_node = 0;

    // Shortcuts into the tree. All descents of contexts that begin with the
    // same k bytes follow one path until the first node whose context begins
    // with those bytes too (only such a node can order two of them apart);
    // that node is the prefix's entry, and every node before it agrees in
    // fewer than k bytes, so a descent may start there instead of at the
    // root: it finds the same best node and the same link. Each level keeps
    // entries for prefixes of one length (fixed per mode) in a table indexed
    // by a hash of the prefix. A slot holds 0 or the entry of the prefix its
    // node has now; a descent uses a slot only after checking that prefix
    // against its own, so a slot lost to another prefix only costs time, and
    // emptying a table is always safe. Entries stay entries as leaves are
    // added; the slide empties the tables, and so does each growth of them.
    uint64_t entry_hash[ENTRY_LEVELS_MAX] = {};  // per level: hash of the newest position's prefix
    uint32_t* entries = nullptr;  // level i at entries + (i << entry_max_bits)
    uint32_t entry_max_bits = 0;   // each level has room for 2^entry_max_bits slots
    uint32_t entry_hash_bits = 0;  // of which 2^entry_hash_bits are in use
    uint32_t entry_grow_at = 0;    // the position at which the tables grow next
};

// How many bytes into a run the window and the tree are given large pages.
// A descent's accesses to the tree are spread over all of it, so once it is
// larger than the address cache covers, nearly every node it visits costs a
// page walk on small pages. Runs shorter than this never pay for zeroing
// whole large pages. It is below every window size, so the new byte's index
// passes WINDOW_BASE + this once, before the first slide, and never again:
// a slide leaves the index at half the window or more.
constexpr uint32_t MATCH_LARGE_PAGES_AFTER = 1u << 17;

// Window size and maximum match length of each match mode (0 = off).
constexpr uint32_t MATCH_WINDOW_SIZE[6] = {0, 1u << 20, 2u << 20, 3u << 20, 4u << 20, 5u << 20};
constexpr uint32_t MATCH_MAX_LENGTH[6] = {0, 4, 8, 16, 32, 64};
static_assert(WINDOW_BASE + MATCH_LARGE_PAGES_AFTER < MATCH_WINDOW_SIZE[1] / 2 + WINDOW_BASE,
              "the large-page index must come before the first slide and never after one");

// Configures the model for `match_mode` (0..5), allocating the window, the
// tree and the shortcut tables for modes 1..5. `entry_hash_bits` (1..16) is
// the full size of each table as a power of 2; it changes speed only, never
// a prediction. Returns false when memory is short (nothing is left
// allocated then).
bool match_configure(MatchModel& m, uint8_t match_mode, uint32_t entry_hash_bits = ENTRY_HASH_BITS);
void match_free(MatchModel& m);

// Appends one byte (sliding the window first when it is full), links the new
// position into the tree and leaves the prediction in `predicted_byte`.
void match_update(MatchModel& m, uint8_t byte);

// The input index (from 0) of the byte whose match_update runs the slide
// numbered `k` (from 0) in `match_mode` (1..5): the first on the S-th byte,
// then one every S/2 + 1 bytes.
constexpr uint64_t match_slide_at(uint8_t match_mode, uint64_t k) {
    return uint64_t{MATCH_WINDOW_SIZE[match_mode]} - 1 + k * (MATCH_WINDOW_SIZE[match_mode] / 2 + 1);
}

// Puts a configured model (any state) where a run stands just before a slide:
// a full window whose newest S/2 bytes are recent[0..S/2), the input bytes
// right before the byte that slides. A slide rebuilds everything from those
// bytes alone, so the next match_update slides and from then on the model
// predicts what a model that ran over the whole input would. This lets the
// stretches between slides be run apart from one another.
void match_prime_for_slide(MatchModel& m, const uint8_t* recent);

// match_update for in[0..size), in order, writing the prediction after each
// byte to predictions[i]. For callers that know the bytes ahead (the
// encoder): the model depends on the bytes alone, and a loop of its own
// keeps its state in registers, apart from the other models'.
void match_update_run(MatchModel& m, const uint8_t* in, size_t size, uint8_t* predictions);

}  // namespace vozidu
