// Literal rank lists: for each order-2 literal context (the last two bytes)
// a list of all 256 byte values; a literal is coded by its rank there.
#pragma once

#include "common/hot_path.h"
#include "common/vector_paths.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vozidu {

constexpr size_t LITERAL_CONTEXTS = 65536;
constexpr size_t LITERAL_LIST_SIZE = 256;

// Lists are filled lazily: `ready[ctx]` is 0 until the list of `ctx` is first
// used, and the list is then copied from `initial` (the identity, or the
// symbol order). A reset clears 64 KiB of flags instead of writing 16 MiB,
// and a small file touches only the lists it uses. Every list starts on a
// 64-byte boundary, so its first 64 ranks share one cache line.
//
// The record itself is a few pointers and the remembered rank, so the byte
// loops can work on a copy held in registers and store it back afterwards.
struct LiteralLists {
    uint8_t* entries = nullptr;  // LITERAL_CONTEXTS * 256, list of ctx at ctx * 256
    uint8_t* ready = nullptr;    // LITERAL_CONTEXTS flags
    uint8_t* initial = nullptr;  // 256 entries: every list as reset
    uint8_t* block = nullptr;    // allocation behind `initial` and `entries`
    uint32_t remembered_rank = 0;  // rank found by the last lookup
};

bool literal_lists_allocate(LiteralLists& lists);
void literal_lists_free(LiteralLists& lists);

// Every list becomes the identity (no order) or the order. `fresh` says the
// flags are still zero as allocated, in which case they are not touched.
void literal_lists_reset(LiteralLists& lists, const uint8_t* order, bool fresh = false);

// The memory of the list of `ctx`, filled or not.
VOZIDU_HOT uint8_t* literal_list_memory(const LiteralLists& lists, uint32_t ctx) {
    return lists.entries + size_t{ctx} * LITERAL_LIST_SIZE;
}

// The list of `ctx`, filled from the reset value on first use.
VOZIDU_HOT uint8_t* literal_list(LiteralLists& lists, uint32_t ctx) {
    uint8_t* list = literal_list_memory(lists, ctx);
    if (!lists.ready[ctx]) {
        std::memcpy(list, lists.initial, LITERAL_LIST_SIZE);
        lists.ready[ctx] = 1;
    }
    return list;
}

// Fetches all four cache lines of a list. A byte's rank is not known ahead,
// and the search reads every line up to it: on data whose literals stand
// deep in their lists (random or packed data) a line left out costs a full
// memory round trip on most bytes, while lines already cached cost next to
// nothing.
VOZIDU_HOT void literal_list_prefetch_lines(const uint8_t* list) {
    for (size_t line = 0; line < LITERAL_LIST_SIZE; line += 64) __builtin_prefetch(list + line);
}

// Hints the cache that the list of `ctx` is wanted soon.
VOZIDU_HOT void literal_list_prefetch(const LiteralLists& lists, uint32_t ctx) {
    literal_list_prefetch_lines(literal_list_memory(lists, ctx));
    __builtin_prefetch(lists.ready + ctx);
}

// First rank of `byte` in a 256-entry list, or LITERAL_LIST_SIZE when it is
// not there. `list` is 16-byte aligned.
VOZIDU_HOT uint32_t find_in_list(const uint8_t* list, uint8_t byte) {
#if VOZIDU_SSE2
    const __m128i needle = _mm_set1_epi8(static_cast<char>(byte));
    for (uint32_t r = 0; r < LITERAL_LIST_SIZE; r += 16) {
        const __m128i chunk = _mm_load_si128(reinterpret_cast<const __m128i*>(list + r));
        const uint32_t hits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, needle)));
        if (hits != 0) return r + static_cast<uint32_t>(__builtin_ctz(hits));
    }
    return LITERAL_LIST_SIZE;
#else
    for (uint32_t r = 0; r < LITERAL_LIST_SIZE; r++) {
        if (list[r] == byte) return r;
    }
    return LITERAL_LIST_SIZE;
#endif
}

// Rank of `byte` in `list`, the list of the current literal context as
// literal_list gives it, remembered for the fallback: a byte missing from the
// list (possible only when a stream's stored order is not a permutation)
// gets the previously remembered rank.
VOZIDU_HOT uint32_t literal_rank_in(LiteralLists& lists, const uint8_t* list, uint8_t byte) {
    const uint32_t r = find_in_list(list, byte);
    if (r < LITERAL_LIST_SIZE) lists.remembered_rank = r;
    return lists.remembered_rank;
}

// Rank of `byte` in the list of `ctx`, as literal_rank_in.
VOZIDU_HOT uint32_t literal_rank(LiteralLists& lists, uint32_t ctx, uint8_t byte) {
    return literal_rank_in(lists, literal_list(lists, ctx), byte);
}

VOZIDU_HOT uint8_t literal_symbol(LiteralLists& lists, uint32_t ctx, uint32_t rank) {
    return literal_list(lists, ctx)[rank];
}

// Moves the entry at `rank` to rank / 2; the entries in between move back one.
VOZIDU_HOT void move_to_half_rank(uint8_t* list, uint32_t rank) {
#if !VOZIDU_SSE2
    if (rank == 0) return;
#endif
    // With vectors rank 0 takes the path of the ranks below 31 (it stores
    // the first 16 entries unchanged): a test for it would go either way
    // from one literal to the next.
    const uint32_t half = rank / 2;
    const uint32_t moved = rank - half;  // entries that lose one rank
#if VOZIDU_SSE2
    if (moved < 16) {
        // The 16 entries from `half` hold the whole change: shift them up by
        // one, put the promoted entry in front, and keep the entries past
        // `rank` as they were. rank <= 30 and half <= 15 here, so the 16
        // bytes stay inside the list.
        uint8_t* at = list + half;
        const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i shifted =
            _mm_or_si128(_mm_slli_si128(old, 1), _mm_cvtsi32_si128(list[rank]));
        const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        const __m128i take_shifted =
            _mm_cmplt_epi8(index, _mm_set1_epi8(static_cast<char>(moved + 1)));
        const __m128i merged = _mm_or_si128(_mm_and_si128(take_shifted, shifted),
                                            _mm_andnot_si128(take_shifted, old));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at), merged);
        return;
    }
#endif
    const uint8_t x = list[rank];
#if VOZIDU_SSE2
    // 16 to 128 entries move back one: in 16-byte pieces from the top down,
    // each loaded before any store can reach it (a store covers the piece
    // above the next one loaded), then the lowest 16, loaded first since
    // the piece above it may overlap them. No call and no length tests
    // beside the loop's.
    uint8_t* const from = list + half;
    const __m128i lowest = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    for (int at = static_cast<int>(moved) - 16; at > 0; at -= 16) {
        const __m128i piece = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(from + at + 1), piece);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(from + 1), lowest);
#else
    std::memmove(list + half + 1, list + half, moved);
#endif
    list[half] = x;
}

#if VOZIDU_SSE2
// Byte masks for moving the entry at rank r (0..15) to rank r / 2 within a
// list's first 16 entries: KEEP marks the entries that stay (below r / 2 and
// above r), SHIFT those that move back one (r / 2 + 1 to r), PUT rank r / 2.
// Rank 0 keeps every entry.
struct HeadMoveMasks {
    alignas(16) uint8_t keep[16][16];
    alignas(16) uint8_t shift[16][16];
    alignas(16) uint8_t put[16][16];
};

constexpr HeadMoveMasks make_head_move_masks() {
    HeadMoveMasks m{};
    for (int r = 0; r < 16; r++) {
        for (int k = 0; k < 16; k++) {
            const bool put = k == r / 2;
            const bool shift = k > r / 2 && k <= r;
            m.put[r][k] = put ? 0xFF : 0;
            m.shift[r][k] = shift ? 0xFF : 0;
            m.keep[r][k] = put || shift ? 0 : 0xFF;
        }
    }
    return m;
}

inline constexpr HeadMoveMasks HEAD_MOVE_MASKS = make_head_move_masks();
#endif

// literal_rank_in followed by move_to_half_rank for the rank found, in one
// pass over the list: the rank of `byte` in `list` (remembered; the
// remembered rank when the byte is missing), and the list afterwards as the
// update with that rank leaves it. Most bytes stand in the first 16 entries,
// whose one vector both finds the byte and, shifted by one entry, holds the
// moved list. Rank 0, the most common, takes the same path (its update
// stores the entries unchanged): a test for it would go either way from
// byte to byte and cost more in mispredicted branches than it saves.
VOZIDU_HOT uint32_t literal_rank_and_update(LiteralLists& lists, uint8_t* list, uint8_t byte) {
#if VOZIDU_SSE2
    const __m128i needle = _mm_set1_epi8(static_cast<char>(byte));
    __m128i* const head_at = reinterpret_cast<__m128i*>(list);
    const __m128i head = _mm_load_si128(head_at);
    const uint32_t hits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(head, needle)));
    if (hits != 0) {
        // Rank 0..15; rank 0 stores the entries unchanged. The entry that
        // moves to rank / 2 is the byte itself, so the needle supplies it.
        const uint32_t rank = static_cast<uint32_t>(__builtin_ctz(hits));
        const auto mask = [rank](const uint8_t (&table)[16][16]) {
            return _mm_load_si128(reinterpret_cast<const __m128i*>(table[rank]));
        };
        const __m128i moved = _mm_or_si128(
            _mm_and_si128(head, mask(HEAD_MOVE_MASKS.keep)),
            _mm_or_si128(_mm_and_si128(_mm_slli_si128(head, 1), mask(HEAD_MOVE_MASKS.shift)),
                         _mm_and_si128(needle, mask(HEAD_MOVE_MASKS.put))));
        _mm_store_si128(head_at, moved);
        lists.remembered_rank = rank;
        return rank;
    }
#endif
    const uint32_t rank = literal_rank_in(lists, list, byte);
    move_to_half_rank(list, rank);
    return rank;
}

VOZIDU_HOT void literal_update(LiteralLists& lists, uint32_t ctx, uint32_t rank) {
    if (rank == 0) return;
    move_to_half_rank(literal_list(lists, ctx), rank);
}

VOZIDU_HOT uint32_t next_literal_context(uint32_t ctx, uint8_t byte) {
    return ((ctx << 8) | byte) & 0xFFFF;
}

}  // namespace vozidu
