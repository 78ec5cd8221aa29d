/*
 * Tallies bytes over one or more calls, positions running on from the counter's total, then sorts
 * all 256 values into a ranking.
 */
#include "model/symbol_order.h"

#include <algorithm>

namespace vozidu {

void symbol_count(SymbolCounter& counter, const uint8_t* data, size_t size) {
    uint64_t position = counter.total;
    for (size_t i = 0; i < size; i++) {
        counter.counts[data[i]]++;
        counter.last_seen[data[i]] = ++position;
    }
    counter.total = position;
}

SymbolOrder symbol_order_of(const SymbolCounter& counter) {
    uint8_t values[256];
    for (int i = 0; i < 256; i++) values[i] = static_cast<uint8_t>(i);
    std::sort(values, values + 256, [&](uint8_t a, uint8_t b) {
        if (counter.counts[a] != counter.counts[b]) return counter.counts[a] > counter.counts[b];
        // Unseen bytes all hold last_seen 0, so their values must break the tie.
        if (counter.counts[a] == 0) return a < b;
        // No two seen bytes share a position: after "abba", b (3) precedes a (4).
        return counter.last_seen[a] < counter.last_seen[b];
    });
    SymbolOrder order;
    std::copy(values, values + 256, order.bytes);
    return order;
}

}  // namespace vozidu
