// Literal rank lists: for each order-2 literal context (the last two bytes)
// a list of all 256 byte values; a literal is coded by its rank there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vozidu {

constexpr size_t LITERAL_CONTEXTS = 65536;
constexpr size_t LITERAL_LIST_SIZE = 256;

// Lists are filled lazily: `ready[ctx]` is 0 until the list of `ctx` is first
// used, and the list is then copied from `initial` (the identity, or the
// symbol order). A reset clears 64 KiB of flags instead of writing 16 MiB,
// and a small file touches only the lists it uses.
struct LiteralLists {
    uint8_t* entries = nullptr;  // LITERAL_CONTEXTS * 256, list of ctx at ctx * 256
    uint8_t* ready = nullptr;    // LITERAL_CONTEXTS flags
    uint8_t initial[LITERAL_LIST_SIZE];
    uint32_t remembered_rank = 0;  // rank found by the last lookup
};

bool literal_lists_allocate(LiteralLists& lists);
void literal_lists_free(LiteralLists& lists);

// Every list becomes the identity (no order) or the order.
void literal_lists_reset(LiteralLists& lists, const uint8_t* order);

// The list of `ctx`, filled from the reset value on first use.
inline uint8_t* literal_list(LiteralLists& lists, uint32_t ctx) {
    uint8_t* list = lists.entries + size_t{ctx} * LITERAL_LIST_SIZE;
    if (!lists.ready[ctx]) {
        std::memcpy(list, lists.initial, LITERAL_LIST_SIZE);
        lists.ready[ctx] = 1;
    }
    return list;
}

// Rank of `byte` in the list of `ctx`, remembered for the fallback: a byte
// missing from the list (possible only when a stream's stored order is not a
// permutation) gets the previously remembered rank.
inline uint32_t literal_rank(LiteralLists& lists, uint32_t ctx, uint8_t byte) {
    const uint8_t* list = literal_list(lists, ctx);
    for (uint32_t r = 0; r < LITERAL_LIST_SIZE; r++) {
        if (list[r] == byte) {
            lists.remembered_rank = r;
            return r;
        }
    }
    return lists.remembered_rank;
}

inline uint8_t literal_symbol(LiteralLists& lists, uint32_t ctx, uint32_t rank) {
    return literal_list(lists, ctx)[rank];
}

// Moves the entry at `rank` to rank / 2; the entries in between move back one.
inline void literal_update(LiteralLists& lists, uint32_t ctx, uint32_t rank) {
    if (rank == 0) return;
    uint8_t* list = literal_list(lists, ctx);
    uint8_t x = list[rank];
    uint32_t half = rank / 2;
    std::memmove(list + half + 1, list + half, rank - half);
    list[half] = x;
}

inline uint32_t next_literal_context(uint32_t ctx, uint8_t byte) {
    return ((ctx << 8) | byte) & 0xFFFF;
}

}  // namespace vozidu
