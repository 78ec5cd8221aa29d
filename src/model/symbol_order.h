// Symbol order pre-pass: the 256 byte values ranked by how often they occur,
// most frequent first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/format.h"

namespace vozidu {

// Ranking rule: descending count; among equal counts, the byte that reached
// that count earlier comes first; bytes that never occur follow in ascending
// order. A byte reaches its final count at its last occurrence, so the
// counter only needs each byte's count and the position of its last
// occurrence.
struct SymbolCounter {
    uint64_t counts[256] = {};
    uint64_t last_seen[256] = {};  // 1 + position of the last occurrence
    uint64_t total = 0;            // bytes counted so far
};

void symbol_count(SymbolCounter& counter, const uint8_t* data, size_t size);
SymbolOrder symbol_order_of(const SymbolCounter& counter);

}  // namespace vozidu
