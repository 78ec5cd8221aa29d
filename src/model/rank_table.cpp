#include "model/rank_table.h"

#include <cstdlib>
#include <cstring>

namespace vozidu {

bool rank_table_allocate(SymbolRankTable& table) {
    // calloc of a block this large comes straight from the system as zero
    // pages, so nothing is touched until a context is used.
    // One word of padding lets a load read four bytes at the last triple.
    table.slots = static_cast<uint8_t*>(std::calloc(3 * RANK_TABLE_TRIPLES + 4, 1));
    return table.slots != nullptr;
}

void rank_table_free(SymbolRankTable& table) {
    std::free(table.slots);
    table.slots = nullptr;
}

void rank_table_reset(SymbolRankTable& table, const uint8_t* order, bool fresh) {
    if (!fresh) std::memset(table.slots, 0, 3 * RANK_TABLE_TRIPLES);
    table.base = order ? pack_triple(SlotTriple{order[0], order[1], order[2]}) : 0;
}

}  // namespace vozidu
