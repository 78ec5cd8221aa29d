// Symbol rank table: per context, the three bytes most recently promoted
// there (slot 0 most recent).
#pragma once

#include "common/byte_order.h"
#include "common/hot_path.h"
#include "common/vector_paths.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vozidu {

constexpr uint32_t RANK_TABLE_BITS = 24;
constexpr size_t RANK_TABLE_TRIPLES = size_t{1} << RANK_TABLE_BITS;

struct SlotTriple {
    uint8_t s0, s1, s2;
};

// The table is stored relative to its reset value: a stored triple is the
// packed triple (below) XOR `base`, the packed reset triple: (0, 0, 0) after
// a one-pass reset, the first three bytes of the symbol order after a
// two-pass reset. Memory
// handed out zeroed by the system is therefore already "as reset", and a
// reset touches no page of the 48 MiB table; a small file pays only for the
// pages it uses.
struct SymbolRankTable {
    uint8_t* slots = nullptr;  // 3 * RANK_TABLE_TRIPLES bytes (+ padding), zero = as reset
    uint32_t base = 0;  // packed reset triple
};

// Allocates the table zeroed. Returns false when memory is short.
bool rank_table_allocate(SymbolRankTable& table);
void rank_table_free(SymbolRankTable& table);

// Resets every triple to (0, 0, 0) without an order, or to (order[0],
// order[1], order[2]) with one. `fresh` says the table is still zero as
// allocated, in which case no memory is touched.
void rank_table_reset(SymbolRankTable& table, const uint8_t* order, bool fresh);

// The byte loops keep a triple packed in one word: slot 0 in bits 0-7,
// slot 1 in bits 8-15, slot 2 in bits 16-23, bits 24-31 zero. In the table
// a triple's three bytes are slot 0, 1, 2 (of the stored word), so the
// packed word is their little-endian load on every machine.
inline uint32_t pack_triple(SlotTriple t) {
    return uint32_t{t.s0} | uint32_t{t.s1} << 8 | uint32_t{t.s2} << 16;
}
inline SlotTriple unpack_triple(uint32_t w) {
    return SlotTriple{static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8),
                      static_cast<uint8_t>(w >> 16)};
}
VOZIDU_HOT uint8_t slot_of(uint32_t w, int k) { return static_cast<uint8_t>(w >> (8 * k)); }

// The triple of `context_hash`, packed. One 4-byte read: the allocation has
// room past the last triple, and the fourth byte is dropped.
VOZIDU_HOT uint32_t rank_table_load_packed(const SymbolRankTable& table, uint32_t context_hash) {
    const uint32_t stored = load_le32(table.slots + size_t{3} * context_hash);
    return (stored ^ table.base) & 0xFFFFFF;
}

// rank_table_load_packed reading the triple's own three bytes and no more:
// for threads that share the table, each working on its own triples, where
// the fourth byte belongs to a triple another thread may be writing.
VOZIDU_HOT uint32_t rank_table_load_exact(const SymbolRankTable& table, uint32_t context_hash) {
    const uint8_t* p = table.slots + size_t{3} * context_hash;
    return ((uint32_t{p[2]} << 16 | load_le16(p)) ^ table.base) & 0xFFFFFF;
}

VOZIDU_HOT void rank_table_store_packed(SymbolRankTable& table, uint32_t context_hash, uint32_t w) {
    uint8_t* p = table.slots + size_t{3} * context_hash;
    const uint32_t stored = w ^ table.base;
    store_le16(p, static_cast<uint16_t>(stored));
    p[2] = static_cast<uint8_t>(stored >> 16);
}

inline SlotTriple rank_table_load(const SymbolRankTable& table, uint32_t context_hash) {
    return unpack_triple(rank_table_load_packed(table, context_hash));
}

inline void rank_table_store(SymbolRankTable& table, uint32_t context_hash, SlotTriple t) {
    rank_table_store_packed(table, context_hash, pack_triple(t));
}

// Hints the cache that the triple of `context_hash` is wanted soon. A triple
// can straddle two cache lines, so both ends are named.
VOZIDU_HOT void rank_table_prefetch(const SymbolRankTable& table, uint32_t context_hash) {
    const uint8_t* p = table.slots + size_t{3} * context_hash;
    __builtin_prefetch(p);
    __builtin_prefetch(p + 2);
}

// Over the first bytes of a run most contexts are new: the encoder and the
// decoder touch each triple (rank_table_touch) before they read it while
// they have stepped fewer bytes than this.
constexpr uint64_t TOUCH_FIRST_BYTES = 65536;

// Makes the first access to the memory of a triple a write. Zeroed memory is
// mapped on first use: a first read maps a shared page of zeros and the
// first write then faults again for a private page, so a table page first
// read and then written costs two faults; a write that leaves the bytes as
// they are costs one. Worth it while most triples are new (the start of a
// run, which is all of a small file). A no-op where the instruction is not
// available.
VOZIDU_HOT void rank_table_touch(SymbolRankTable& table, uint32_t context_hash) {
#if VOZIDU_X86_ASM
    uint8_t* p = table.slots + size_t{3} * context_hash;
    // OR with zero: one read-modify-write instruction, which faults as a write.
    asm volatile("orb $0, %0" : "+m"(p[0]));
    asm volatile("orb $0, %0" : "+m"(p[2]));
#else
    (void)table;
    (void)context_hash;
#endif
}

// Flags, in bit 7 of each of the low three bytes, the slots of the packed
// triple `w` that hold `x`. The lowest flag is the lowest equal slot (a
// borrow can only carry into the bytes above a byte that matched).
VOZIDU_HOT uint32_t equal_slots(uint32_t w, uint8_t x) {
    const uint32_t diff = w ^ (uint32_t{x} * 0x010101u);
    return (diff - 0x010101u) & ~diff & 0x808080u;
}

// Promotes byte x into the packed triple. The tests run in the order slot 1,
// slot 2, slot 0, which decides the result when the triple holds a byte
// twice:
//   x equals s1             -> (x, s0, s2)
//   else x equals s2        -> (x, s0, s1)
//   else x equals s0        -> unchanged
//   else (x in no slot)     -> (x, s0, s1)
VOZIDU_HOT uint32_t promote_packed(uint32_t w, uint8_t x) {
    if (slot_of(w, 1) == x) return (w & 0xFF0000u) | (w & 0xFFu) << 8 | x;
    if (slot_of(w, 0) == x && slot_of(w, 2) != x) return w;
    return (w << 8 & 0xFFFF00u) | x;
}

inline void promote(SlotTriple& t, uint8_t x) { t = unpack_triple(promote_packed(pack_triple(t), x)); }

// Hash of the context that follows `byte`, for context lengths 0..6.
VOZIDU_HOT uint32_t next_context_hash(uint32_t h, uint8_t b, uint8_t context_length) {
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
