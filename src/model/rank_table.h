// Symbol rank table: per context, the three bytes most recently promoted
// there (slot 0 most recent).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vozidu {

constexpr uint32_t RANK_TABLE_BITS = 24;
constexpr size_t RANK_TABLE_TRIPLES = size_t{1} << RANK_TABLE_BITS;

struct SlotTriple {
    uint8_t s0, s1, s2;
};

// The table is stored relative to its reset value: a stored slot k is the
// slot's byte XOR base[k], where base is (0, 0, 0) after a one-pass reset and
// the first three bytes of the symbol order after a two-pass reset. Memory
// handed out zeroed by the system is therefore already "as reset", and a
// reset touches no page of the 48 MiB table; a small file pays only for the
// pages it uses.
struct SymbolRankTable {
    uint8_t* slots = nullptr;  // 3 * RANK_TABLE_TRIPLES bytes, zero = as reset
    uint8_t base[3] = {0, 0, 0};
};

// Allocates the table zeroed. Returns false when memory is short.
bool rank_table_allocate(SymbolRankTable& table);
void rank_table_free(SymbolRankTable& table);

// Resets every triple to (0, 0, 0) without an order, or to (order[0],
// order[1], order[2]) with one. `fresh` says the table is still zero as
// allocated, in which case no memory is touched.
void rank_table_reset(SymbolRankTable& table, const uint8_t* order, bool fresh);

inline SlotTriple rank_table_load(const SymbolRankTable& table, uint32_t context_hash) {
    const uint8_t* p = table.slots + size_t{3} * context_hash;
    return SlotTriple{static_cast<uint8_t>(p[0] ^ table.base[0]),
                      static_cast<uint8_t>(p[1] ^ table.base[1]),
                      static_cast<uint8_t>(p[2] ^ table.base[2])};
}

inline void rank_table_store(SymbolRankTable& table, uint32_t context_hash, SlotTriple t) {
    uint8_t* p = table.slots + size_t{3} * context_hash;
    p[0] = t.s0 ^ table.base[0];
    p[1] = t.s1 ^ table.base[1];
    p[2] = t.s2 ^ table.base[2];
}

// Promotes byte x into the triple. The tests run in the order slot 1, slot 2,
// slot 0, which decides the result when the triple holds a byte twice.
inline void promote(SlotTriple& t, uint8_t x) {
    if (x == t.s1) {
        t.s1 = t.s0;
        t.s0 = x;
    } else if (x == t.s2) {
        t.s2 = t.s1;
        t.s1 = t.s0;
        t.s0 = x;
    } else if (x != t.s0) {
        t.s2 = t.s1;
        t.s1 = t.s0;
        t.s0 = x;
    }
}

// Hash of the context that follows `byte`, for context lengths 0..6.
inline uint32_t next_context_hash(uint32_t h, uint8_t b, uint8_t context_length) {
    switch (context_length) {
        case 0: return 0;
        case 1: return b;
        case 2: return ((h << 8) + b) & 0xFFFF;
        case 3: return ((h << 8) + b) & 0xFFFFFF;
        case 4: return ((h << 6) + (b & 63)) & 0xFFFFFF;
        case 5: return ((h << 5) + (b & 31)) & 0xFFFFFF;
        default: return ((h << 4) + (b & 15)) & 0xFFFFFF;
    }
}

}  // namespace vozidu
