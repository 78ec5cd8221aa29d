// Shortcuts into the match model's tree: tables from hashes of key prefixes
// to nodes of P, which let a search start below the top of the tree.
// Internal to the model. The hashes and lookups run on every search, so they
// are defined here, inline.
#pragma once

#include "model/match_internal.h"

#include <cstdint>

namespace vozidu {
namespace match_detail {
namespace {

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
inline constexpr EntryPlan ENTRY_PLAN[6] = {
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

inline constexpr LevelTable LEVELS[6] = {level_table(0), level_table(1), level_table(2),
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

}  // namespace

// Table sizes for a window, as powers of 2. The base is 2^15 slots from
// windows of 512 KiB on, fewer for the small windows of tests, about one
// slot per 16 window bytes; a larger table misses the cache more often than
// it finds more entries. Level 0 has twice the base, which at full size is
// one slot for each two-byte prefix: on data whose prefixes spread (random,
// compressed, much of an executable) half of them would share a slot, and a
// lost slot there means a search from the root: on random data some 20 to
// 25 nodes instead of 6 to 8.
uint32_t entry_bits_for(uint32_t window_size, uint32_t level);

namespace {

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

}  // namespace
}  // namespace match_detail
}  // namespace vozidu
